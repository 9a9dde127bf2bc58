#pragma once
// The rules behind the account views' forms, without Qt: the text forms of
// their figures, how typed numbers are read, the allowed ranges of the
// limits an account trades under, and the checks of a new registration, of
// the per-account editor and of settings applied from the analyzer.
//
// Everything that reaches a live account record is read and range-checked
// here first, whole; only a form that passes is assigned, so a bad field
// never leaves a record half changed.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/common/json_file.h"
#include "app/trading/accounts/multi_account_manager.h"

namespace corvantis::gui {

using common::OrderedJson;

// ---------------------------------------------------------------------------
// Text forms

// "{:+,.Nf}": "+1,234.50", "-0.01", "+0"; -0.4 with no decimals is "-0".
std::string signed_thousands(double x, int decimals);
// "{:+.Nf}": "+1.6", "-0.7".
std::string signed_fixed(double x, int decimals);

// Division rounding toward minus infinity: floor_div(-199, 2) is -100.
int floor_div(int a, int b);
// Where a window of `size` goes to stand centred over its owner:
// owner_pos + floor((owner_size - size) / 2), raised to 0 when `clamp`.
int centred_position(int owner_pos, int owner_size, int size, bool clamp = true);

// Surrounding blanks (spaces, tabs, line breaks) removed.
std::string trim(std::string_view text);
std::string to_upper(std::string_view text);
bool iequals(std::string_view a, std::string_view b);

// ---------------------------------------------------------------------------
// Typed numbers. Blanks around the text are allowed; nothing else is
// guessed: no group separators ("10,000"), no decimal comma ("2,5"), no
// underscores, no "inf" or "nan".

// Decimal digits with an optional sign; none on overflow of 64 bits.
std::optional<std::int64_t> parse_whole_number(std::string_view text);
// A decimal number with an optional sign, fraction and exponent ("1.",
// ".5", "+1.5", "1.5e3"); finite only.
std::optional<double> parse_real_number(std::string_view text);
// Comma-separated pair names: each trimmed and upper-cased, empty pieces
// dropped, order and duplicates kept.
std::vector<std::string> parse_pair_list(std::string_view text);
// Whether a broker's symbol name, as the terminal spells it, is the pair's:
// the pair itself or the pair with a broker's mark before or after it
// ("EURUSD.r", "EURUSDm", "m.EURUSD", "EURUSDMicro"), never a longer ticker
// that merely holds its letters ("EURUSDT", "XEURUSD").
bool names_pair(std::string_view name, std::string_view pair);
// Why some of the typed pairs cannot be traded, or nothing when every one
// can. A pair is traded when it is one of `configured` (the pairs the engine
// scans, exact names) and the broker quotes it: one of its symbol names is
// the pair's (names_pair). Part of a name ("USD") or a broker's own name
// typed in full ("EURUSD.r", named as the terminal spells it) is no
// configured pair. `broker_symbols` null: the terminal could not be asked and
// only the first test is made. Each pair is named once, in the order typed.
std::optional<std::string> pairs_refusal(const std::vector<std::string>& pairs,
                                         const std::vector<std::string>& configured,
                                         const std::vector<std::string>* broker_symbols);

// ---------------------------------------------------------------------------
// Ranges of the account limits

struct LimitRule {
  const char* key;    // the record field or override key
  const char* label;  // as the forms show it
  bool whole;         // a whole number
  double min;
  bool min_inclusive;
  double max;
};

// The rule of a record field or override key ("max_daily_loss" is the
// analyzer's name of max_daily_loss_pct); null for a key without one.
const LimitRule* find_limit_rule(std::string_view key);
// The allowed range in words: "from 1 to 100", "above 0 and at most 100".
std::string limit_range_text(const LimitRule& rule);
// Why the value is not allowed ("0 must be from 1 to 100"), or none. Every
// refusal names the allowed range.
std::optional<std::string> check_limit(const LimitRule& rule, double value);
// Reads `text` by the rule's kind and checks its range; the error quotes
// the text and names the range ("'4.0' is not a whole number from 1 to
// 100"). An empty text is refused too.
std::variant<double, std::string> read_limit(const LimitRule& rule, std::string_view text);

// ---------------------------------------------------------------------------
// The per-account editor

// The eight number fields of the editor, in the order of the form. The
// record's positions per pair is not one of them: the bot opens one
// position a pair whatever it says, so the editor offers nothing that does
// not act.
const std::vector<std::string>& account_editor_keys();

// What a save of the editor assigns.
struct AccountEdit {
  double max_daily_loss_pct = 0;
  double max_daily_loss_usd = 0;
  int max_positions = 0;
  double min_lot_size = 0;
  double max_lot_size = 0;
  double account_leverage = 0;
  std::vector<std::string> enabled_pairs;
  double initial_equity = 0;
  double current_equity = 0;

  void apply_to(trading::AccountConfig& record) const;
};

// Reads the editor's texts (keyed by field; missing keys read as empty) and
// the pairs text. The error names the first field that fails, quoting it.
std::variant<AccountEdit, std::string> read_account_edit(const std::map<std::string, std::string>& texts,
                                                         std::string_view pairs_text);

// The texts the editor opens with.
std::map<std::string, std::string> account_editor_texts(const trading::AccountConfig& record);

// ---------------------------------------------------------------------------
// Settings applied from the analyzer (recommended or imported)

// The four keys written back to the account, read and checked. Other keys
// are ignored. Throws std::invalid_argument naming the key when a value is
// not a number of the right kind or out of range, or when the lot sizes
// would cross; then nothing may be assigned.
struct AccountRecommendation {
  std::optional<double> max_daily_loss;
  std::optional<int> max_positions;
  std::optional<double> min_lot_size;
  std::optional<double> max_lot_size;

  // Checks the lot sizes against the record's current ones, then assigns;
  // with a new daily loss and a current equity above 0, the dollar limit
  // follows. Throws std::invalid_argument before any assignment.
  void apply_to(trading::AccountConfig& record) const;
};
AccountRecommendation read_recommendation(const OrderedJson& recommended);

// What the analyzer is handed for an account: the account's eight keys and
// the keys of the `trading` section it does not already have.
OrderedJson account_analyzer_settings(const trading::AccountConfig& record, const OrderedJson& trading_section);
// The balance the analyzer grades: current equity when above 0, else the
// initial equity.
double account_analyzer_balance(const trading::AccountConfig& record);

// ---------------------------------------------------------------------------
// Registration of a new account

// The account of a successful connection test, as the terminal reported it.
struct TestedAccountInfo {
  std::string name;
  double balance = 0;
  double equity = 0;
  std::int64_t leverage = 0;
  std::string currency;
  std::string server;
  std::int64_t login = 0;
};

// The form's texts, read once when Register is pressed.
struct RegistrationSnapshot {
  std::string account_number;  // trimmed
  std::string broker;
  std::string server;          // trimmed
  std::string username;        // trimmed
  std::string password;        // as typed
  std::string equity;          // trimmed
  std::string pairs;           // trimmed
  std::string daily_loss;      // trimmed
  std::string max_positions;   // trimmed
  std::optional<TestedAccountInfo> tested;
};

// What is registered, and the limits written afterwards.
struct RegistrationPlan {
  std::int64_t account_number = 0;
  std::string broker_name;
  std::string server_name;
  std::string username;
  std::string password;
  double initial_equity = 0;  // 0: the broker's balance, read by the registration's own login
  std::vector<std::string> enabled_pairs;
  bool pairs_from_config = false;
  double max_daily_loss_pct = 2.0;
  int max_positions = 4;
};

// The registered accounts as (number, server) pairs, for the duplicate check.
using RegisteredAccounts = std::vector<std::pair<std::int64_t, std::string>>;

// Checks the form in the order the user reads the messages (required
// fields, number, duplicate, equity, limits), with the account editor's
// ranges for the equity and the limits, then fills in the defaults: an
// initial equity from a test of this same login and server when none above 0
// was typed (a tested balance of 0 or less counts as none), else 0, which
// the registration takes as "the broker's balance" (never a figure of our
// own); the pairs of the configuration's "symbols" (from `config_symbols`,
// called only when the form has none). The error is the status text without
// its "❌ ".
std::variant<RegistrationPlan, std::string> plan_registration(
    const RegistrationSnapshot& form, const RegisteredAccounts& registered,
    const std::function<std::vector<std::string>()>& config_symbols);

// ---------------------------------------------------------------------------
// Overrides of the unified account dialog

// The five override fields, in the order of the form: (key, label).
const std::vector<std::pair<std::string, std::string>>& override_fields();

// The overrides map of the typed texts (key -> text): an empty text leaves
// the key out; a text with a "." is a real number, any other a whole
// number; each value is range-checked. The error names the field and quotes
// the text; nothing is returned then.
std::variant<OrderedJson, std::string> read_overrides(const std::vector<std::pair<std::string, std::string>>& texts);
// How a stored override shows in its field: 1.5 -> "1.5", 3 -> "3", 3.0 -> "3.0".
std::string override_text(const OrderedJson& value);

}  // namespace corvantis::gui

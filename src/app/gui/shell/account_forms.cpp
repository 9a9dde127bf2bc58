/*
 * Converts between the text typed into account forms and checked values, and words the message
 * shown when a text is refused. Typed numbers go through trim, a strict parser and the range of a
 * LimitRule; read_limit joins these steps for the account editor and the registration form, while
 * the override reader picks its parser itself. Functions that read a form return a variant holding
 * either the value or one message, whereas the analyzer's functions throw std::invalid_argument.
 * Nothing is written to an account record until one of the apply_to methods is called with values
 * already read. The rule table and key lists are built once on first use and shared from then on.
 */
#include "app/gui/shell/account_forms.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "app/common/pytext.h"
#include "app/common/trading_settings.h"
#include "app/gui/model/settings_page.h"
#include "app/trading/market/data_fetcher.h"

namespace corvantis::gui {

// ---------------------------------------------------------------------------
// Text forms

std::string signed_thousands(double x, int decimals) {
  // Only a leading minus suppresses the plus, so zero also gets a sign: with two decimals 0 reads
  // "+0.00".
  std::string s = common::format_thousands(x, decimals);
  if (!s.empty() && s[0] != '-') s.insert(s.begin(), '+');
  return s;
}

std::string signed_fixed(double x, int decimals) {
  std::string s = common::format_fixed(x, decimals);
  if (!s.empty() && s[0] != '-') s.insert(s.begin(), '+');
  return s;
}

// Rounds towards minus infinity, where C++ division rounds towards zero: -7 / 2 is -3 with a
// remainder and unlike signs, so the result becomes -4. `b` must not be 0.
int floor_div(int a, int b) {
  int q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The offset is negative when the window is larger than its owner: owner at 100 and 300 wide with
// a window of 501 gives 100 + floor_div(-201, 2) = 100 - 101 = -1, which `clamp` raises to 0.
int centred_position(int owner_pos, int owner_size, int size, bool clamp) {
  const int pos = owner_pos + floor_div(owner_size - size, 2);
  return clamp ? std::max(0, pos) : pos;
}

namespace {
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The number in a message: 100 -> "100", 0.5 -> "0.5", 1e12 ->
// "1,000,000,000,000".
std::string bound_text(double v) {
  // Large whole bounds take the grouped form because {:g} keeps six significant digits and would
  // print 1e12 as "1e+12".
  if (v == std::floor(v) && std::fabs(v) >= 10000) return common::format_thousands(v, 0);
  return fmt::format("{:g}", v);
}
}  // namespace

// Two indexes close in from both ends, so a text of nothing but blanks ends with b == e and gives
// an empty string. The result is a copy and does not depend on the caller's buffer.
std::string trim(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && is_blank(text[b])) ++b;
  while (e > b && is_blank(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

std::string to_upper(std::string_view text) {
  std::string out(text);
  // std::toupper is undefined for negative values other than EOF, so the char goes through
  // unsigned char first. The conversion is byte by byte and never changes the length.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Typed numbers

std::optional<std::int64_t> parse_whole_number(std::string_view text) {
  // `s` below is a view into this copy, so `t` has to live as long as the parsing does.
  const std::string t = trim(text);
  std::string_view s(t);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // With the one sign removed only digits may remain, which refuses "", "-", "+-5", "1,000" and
  // "3.0". std::from_chars alone would stop at the first foreign character and report success for
  // what came before it.
  if (s.empty() || !std::all_of(s.begin(), s.end(), is_digit)) return std::nullopt;
  // Parsed with its sign so that the most negative value still fits.
  const std::string signed_digits = (negative ? "-" : "") + std::string(s);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), value);
  // A number too large for 64 bits is refused here through `ec`; it is not cut to the nearest
  // value.
  if (ec != std::errc() || end != signed_digits.data() + signed_digits.size()) return std::nullopt;
  return value;
}

// Checks the whole shape by hand before converting, because std::from_chars also reads "inf" and
// "nan" and does not take a leading plus. The plus is dropped and a minus is carried over into
// `body`: "+.5" is converted as ".5" and "-2e3" as "-2e3".
std::optional<double> parse_real_number(std::string_view text) {
  const std::string t = trim(text);
  std::string_view s(t);
  std::string body;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    if (s[0] == '-') body += '-';
    s.remove_prefix(1);
  }
  // digits [. digits] | . digits, then an optional exponent.
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough, so "5." and ".5" pass while "." and "-" do
  // not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    // An exponent mark needs digits after it; without this test "1e" would get as far as the
    // conversion.
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  body += s;
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // Well-formed text can still be out of range, such as "1e999", and is refused as if it were not
  // a number.
  if (ec != std::errc() || end != body.data() + body.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Splits at commas, trims and upper-cases: "eurusd, ,gbpusd" gives EURUSD and GBPUSD. Empty pieces
// are dropped, while order and duplicates are kept; pairs_refusal skips the repeats itself.
std::vector<std::string> parse_pair_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The test is <= so that an empty text or a trailing comma gives one last empty piece, which is
  // dropped. `start` then passes the end and the loop stops.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string piece = trim(text.substr(start, comma - start));
    if (!piece.empty()) out.push_back(to_upper(piece));
    start = comma + 1;
  }
  return out;
}

// Tells whether a broker's symbol name stands for a plain pair. What surrounds the pair must not
// look like more letters of a longer symbol: for EURUSD, "EURUSDm" and "EURUSD.x" match, but
// "XEURUSD" does not, since a capital stands right before it. A rest that begins with a capital is
// accepted only if it is one of COMMON_SUFFIXES. The comparison is case-sensitive, so `pair` is
// expected in capitals.
bool names_pair(std::string_view name, std::string_view pair) {
  if (pair.empty()) return false;
  const auto capital = [](char c) { return c >= 'A' && c <= 'Z'; };
  // Goes on from at + 1 after a failed match, because a later occurrence in the same name may have
  // acceptable neighbours.
  for (std::size_t at = name.find(pair); at != std::string_view::npos; at = name.find(pair, at + 1)) {
    const std::string_view before = name.substr(0, at), after = name.substr(at + pair.size());
    const bool suffix_ok =
        after.empty() || !capital(after.front()) ||
        std::find(trading::DataFetcher::COMMON_SUFFIXES.begin(), trading::DataFetcher::COMMON_SUFFIXES.end(), after) !=
            trading::DataFetcher::COMMON_SUFFIXES.end();
    if ((before.empty() || !capital(before.back())) && suffix_ok) return true;
  }
  return false;
}

// Sorts the typed pairs into three kinds of problem and joins them into one message; no value
// means that all pairs are accepted. `pairs` must already be in capitals, as parse_pair_list
// returns them, because they are matched exactly against the upper-cased configured list. A null
// `broker_symbols` skips the checks against the terminal, whereas an empty list makes every
// configured pair unknown.
std::optional<std::string> pairs_refusal(const std::vector<std::string>& pairs,
                                         const std::vector<std::string>& configured,
                                         const std::vector<std::string>* broker_symbols) {
  const auto listed = [](const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
  };
  const auto join = [](const std::vector<std::string>& list) {
    std::string text;
    for (const auto& p : list) text += (text.empty() ? "" : ", ") + p;
    return text;
  };
  std::vector<std::string> wanted;
  wanted.reserve(configured.size());
  for (const auto& pair : configured) wanted.push_back(to_upper(pair));
  const std::vector<std::string> none;
  // `none` is a named local so that this reference binds to an existing list in both cases and the
  // broker's list is not copied.
  const std::vector<std::string>& broker_names = broker_symbols ? *broker_symbols : none;
  // As the terminal spells its names: the engine finds a pair's symbol the
  // same way.
  const auto quoted = [&](const std::string& pair) {
    return std::any_of(broker_names.begin(), broker_names.end(),
                       [&](const std::string& name) { return names_pair(name, pair); });
  };

  std::vector<std::string> seen, not_configured, unknown, renamed;
  for (const auto& pair : pairs) {
    // A pair typed twice is reported once.
    if (listed(seen, pair)) continue;
    seen.push_back(pair);
    if (listed(wanted, pair)) {
      if (broker_symbols && !quoted(pair)) unknown.push_back(pair);
      continue;
    }
    // The broker's name of a configured pair, typed in full: the engine
    // knows the pair by its plain name.
    const std::string* terminal_name = nullptr;
    const std::string* named = nullptr;
    for (const auto& name : broker_names) {
      if (named) break;
      // Case is ignored because the typed text was upper-cased while the terminal keeps its own
      // spelling. Typing "EURUSDM" finds the terminal's "EURUSDm", and with EURUSD configured the
      // message asks for EURUSD.
      if (!iequals(name, pair)) continue;
      // The name must be longer than the configured pair, so only a pair with something added
      // counts as the broker's name for it. The two pointers refer into broker_names and wanted,
      // which both outlive the message built below.
      for (const auto& configured_pair : wanted)
        if (name.size() > configured_pair.size() && names_pair(name, configured_pair)) {
          terminal_name = &name;
          named = &configured_pair;
          break;
        }
    }
    if (named) renamed.push_back(*terminal_name + " is the terminal's name of " + *named + ": type " + *named);
    else not_configured.push_back(pair);
  }
  std::vector<std::string> reasons;
  if (!not_configured.empty())
    reasons.push_back(std::string(not_configured.size() == 1 ? "Not a configured pair" : "Not configured pairs") +
                      ": " + join(not_configured) +
                      (wanted.empty() ? std::string(" (no pair is ticked on the Settings page)")
                                      : " (the bot scans " + join(wanted) + ")"));
  for (auto& r : renamed) reasons.push_back(std::move(r));
  if (!unknown.empty())
    reasons.push_back(std::string(unknown.size() == 1 ? "Unknown pair" : "Unknown pairs") +
                      " on this terminal: " + join(unknown));
  if (reasons.empty()) return std::nullopt;
  std::string text;
  for (const auto& r : reasons) text += (text.empty() ? "" : "; ") + r;
  return text;
}

// ---------------------------------------------------------------------------
// Ranges

namespace {
constexpr double kMoneyMax = 1e12;

// A field that holds a trading setting takes that setting's range from the
// settings table, so that the form, a settings import and the engine allow
// the same values.
LimitRule from_table(const char* key, const char* label, const char* setting) {
  // The lookup is dereferenced directly, so each setting name passed in must exist in the settings
  // table. The lower bound is inclusive for every rule made this way.
  const common::TradingSetting& row = *common::find_trading_setting(setting);
  return {key, label, row.kind == common::SettingKind::Integer, row.min, true, row.max};
}

const std::vector<LimitRule>& rules() {
  // Built on the first call and never changed afterwards, which keeps the pointers handed out by
  // find_limit_rule valid. `key` is the form's name of the field and may differ from the setting
  // behind it: max_daily_loss_pct and max_daily_loss share one setting and so one range.
  static const std::vector<LimitRule> all = {
      from_table("risk_per_trade", "Risk Per Trade (%)", "risk_per_trade"),
      // The account's daily loss is the analyzer's and the engine's max_daily_loss.
      from_table("max_daily_loss_pct", "Max Daily Loss (%)", "max_daily_loss"),
      from_table("max_daily_loss", "Max Daily Loss (%)", "max_daily_loss"),
      from_table("max_daily_loss_usd", "Max Daily Loss ($)", "max_daily_loss_usd"),
      from_table("max_positions", "Max Positions", "max_positions"),
      from_table("max_positions_per_pair", "Max Positions/Pair", "max_positions_per_pair"),
      from_table("min_lot_size", "Min Lot Size", "min_lot_size"),
      from_table("max_lot_size", "Max Lot Size", "max_lot_size"),
      {"account_leverage", "Leverage (1:X)", false, 1.0, true, 10000.0},
      {"initial_equity", "Initial Equity ($)", false, 0.0, true, kMoneyMax},
      {"current_equity", "Current Equity ($)", false, 0.0, true, kMoneyMax},
  };
  return all;
}
}  // namespace

// Gives null for an unknown key. The readers below dereference the result at once, so a key added
// to account_editor_keys or override_fields needs a rule in the table as well.
const LimitRule* find_limit_rule(std::string_view key) {
  for (const auto& rule : rules())
    if (key == rule.key) return &rule;
  return nullptr;
}

std::string limit_range_text(const LimitRule& rule) {
  if (rule.min_inclusive) return "from " + bound_text(rule.min) + " to " + bound_text(rule.max);
  return "above " + bound_text(rule.min) + " and at most " + bound_text(rule.max);
}

std::optional<std::string> check_limit(const LimitRule& rule, double value) {
  // A value that is not finite counts as whole here so that its message is about the range and not
  // about a fraction. It is still refused by the isfinite test two lines down.
  const bool whole_ok = !std::isfinite(value) || !rule.whole || value == std::floor(value);
  const bool low_ok = rule.min_inclusive ? value >= rule.min : value > rule.min;
  if (std::isfinite(value) && whole_ok && low_ok && value <= rule.max) return std::nullopt;
  // Whole values are shown without a fraction ("5", not "5.0"). From 1e15 on, and for fractions,
  // the text comes from float_repr.
  const std::string shown = std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15
                                ? fmt::format("{:.0f}", value)
                                : common::float_repr(value);
  if (!whole_ok) return shown + " is not a whole number " + limit_range_text(rule);
  return shown + " must be " + limit_range_text(rule);
}

namespace {
// Why a typed text is not a value of the rule: it names what is allowed.
std::string unreadable(const LimitRule& rule, const std::string& trimmed) {
  const std::string kind = rule.whole ? "a whole number " : "a number ";
  if (trimmed.empty()) return "nothing entered; enter " + kind + limit_range_text(rule);
  return "'" + trimmed + "' is not " + kind + limit_range_text(rule);
}
}  // namespace

// The kind of rule picks the parser, so a whole-number rule refuses "3.0" as unreadable although
// its value is whole. Text that cannot be read and a value out of range give different messages,
// and both name the allowed range.
std::variant<double, std::string> read_limit(const LimitRule& rule, std::string_view text) {
  const std::string t = trim(text);
  double value = 0;
  if (rule.whole) {
    auto v = parse_whole_number(t);
    if (!v) return unreadable(rule, t);
    value = static_cast<double>(*v);
  } else {
    auto v = parse_real_number(t);
    if (!v) return unreadable(rule, t);
    value = *v;
  }
  if (auto error = check_limit(rule, value)) return *error;
  return value;
}

namespace {
// "Min Lot Size (0.5) is above Max Lot Size (0.1)", or none.
std::optional<std::string> crossed_lots(double min_lot, double max_lot) {
  // Equal sizes are allowed, which lets an account trade one fixed lot size.
  if (min_lot <= max_lot) return std::nullopt;
  return "Min Lot Size (" + common::float_repr(min_lot) + ") is above Max Lot Size (" + common::float_repr(max_lot) +
         ")";
}
}  // namespace

// ---------------------------------------------------------------------------
// Editor

const std::vector<std::string>& account_editor_keys() {
  static const std::vector<std::string> keys = {"max_daily_loss_pct", "max_daily_loss_usd", "max_positions",
                                                "min_lot_size",       "max_lot_size",       "account_leverage",
                                                "initial_equity",     "current_equity"};
  return keys;
}

// Overwrites all nine editable fields at once and leaves the rest of the record alone. No check is
// made here; the values are expected to come from read_account_edit.
void AccountEdit::apply_to(trading::AccountConfig& r) const {
  r.max_daily_loss_pct = max_daily_loss_pct;
  r.max_daily_loss_usd = max_daily_loss_usd;
  r.max_positions = max_positions;
  r.min_lot_size = min_lot_size;
  r.max_lot_size = max_lot_size;
  r.account_leverage = account_leverage;
  r.enabled_pairs = enabled_pairs;
  r.initial_equity = initial_equity;
  r.current_equity = current_equity;
}

std::variant<AccountEdit, std::string> read_account_edit(const std::map<std::string, std::string>& texts,
                                                         std::string_view pairs_text) {
  std::map<std::string, double> values;
  for (const auto& key : account_editor_keys()) {
    const LimitRule* rule = find_limit_rule(key);
    auto it = texts.find(key);
    // A key missing from `texts` is read as empty text, which read_limit refuses with "nothing
    // entered". A field that was not supplied therefore never turns into a silent 0.
    auto read = read_limit(*rule, it == texts.end() ? std::string() : it->second);
    if (auto* error = std::get_if<std::string>(&read)) return std::string(rule->label) + ": " + *error;
    values[key] = std::get<double>(read);
  }
  // Compared only after every field has passed its own range, since the rule for one lot size
  // knows nothing of the other.
  if (auto error = crossed_lots(values["min_lot_size"], values["max_lot_size"])) return *error;
  AccountEdit edit;
  edit.max_daily_loss_pct = values["max_daily_loss_pct"];
  edit.max_daily_loss_usd = values["max_daily_loss_usd"];
  edit.max_positions = static_cast<int>(values["max_positions"]);
  edit.min_lot_size = values["min_lot_size"];
  edit.max_lot_size = values["max_lot_size"];
  edit.account_leverage = values["account_leverage"];
  edit.enabled_pairs = parse_pair_list(trim(pairs_text));
  edit.initial_equity = values["initial_equity"];
  edit.current_equity = values["current_equity"];
  return edit;
}

// Produces the texts that read_account_edit takes back, with the pairs joined by ", " as
// parse_pair_list splits them. Lot sizes and the loss percentage use float_repr so that small
// fractions survive, while money is shown with two decimals.
std::map<std::string, std::string> account_editor_texts(const trading::AccountConfig& r) {
  std::string pairs;
  for (const auto& p : r.enabled_pairs) pairs += (pairs.empty() ? "" : ", ") + p;
  // Truncated first because {:.0f} alone would round 100.7 up to 101. A leverage that is not
  // finite becomes "0", which lies below the field's minimum of 1 and is refused on saving until
  // it is corrected.
  const double leverage = std::isfinite(r.account_leverage) ? std::trunc(r.account_leverage) : 0.0;
  return {
      {"max_daily_loss_pct", common::float_repr(r.max_daily_loss_pct)},
      {"max_daily_loss_usd", common::format_fixed(r.max_daily_loss_usd, 2)},
      {"max_positions", std::to_string(r.max_positions)},
      {"min_lot_size", common::float_repr(r.min_lot_size)},
      {"max_lot_size", common::float_repr(r.max_lot_size)},
      {"account_leverage", fmt::format("{:.0f}", leverage)},
      {"enabled_pairs", pairs},
      {"initial_equity", common::format_fixed(r.initial_equity, 2)},
      {"current_equity", common::format_fixed(r.current_equity, 2)},
  };
}

// ---------------------------------------------------------------------------
// Analyzer

namespace {
// The key must be present in the object and have a rule. A number sent as a string is refused, not
// converted. The replace handler lets dump() put invalid UTF-8 into the message, where the default
// handler would throw an error of its own.
double recommended_number(const OrderedJson& recommended, const char* key) {
  const OrderedJson& v = recommended.at(key);
  const LimitRule& rule = *find_limit_rule(key);
  if (!v.is_number())
    throw std::invalid_argument(std::string(key) + ": " +
                                v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace) + " is not " +
                                (rule.whole ? "a whole number " : "a number ") + limit_range_text(rule));
  const double value = v.get<double>();
  if (auto error = check_limit(rule, value)) throw std::invalid_argument(std::string(key) + ": " + *error);
  return value;
}
}  // namespace

// Each of the four settings is optional: an absent key leaves its optional empty, and apply_to
// then keeps the record's value. Other keys are ignored. A key that is present with a bad value
// throws, so a recommendation is not accepted in part.
AccountRecommendation read_recommendation(const OrderedJson& recommended) {
  if (!recommended.is_object()) throw std::invalid_argument("the settings are not a map of keys to values");
  AccountRecommendation out;
  if (recommended.contains("max_daily_loss")) out.max_daily_loss = recommended_number(recommended, "max_daily_loss");
  if (recommended.contains("max_positions"))
    out.max_positions = static_cast<int>(recommended_number(recommended, "max_positions"));
  if (recommended.contains("min_lot_size")) out.min_lot_size = recommended_number(recommended, "min_lot_size");
  if (recommended.contains("max_lot_size")) out.max_lot_size = recommended_number(recommended, "max_lot_size");
  return out;
}

void AccountRecommendation::apply_to(trading::AccountConfig& r) const {
  // Tested before the first assignment, so a refusal leaves the record unchanged. A missing side
  // comes from the record: a recommended minimum of 0.5 against a recorded maximum of 0.1 is
  // refused.
  if (auto error = crossed_lots(min_lot_size.value_or(r.min_lot_size), max_lot_size.value_or(r.max_lot_size)))
    throw std::invalid_argument(*error);
  if (max_daily_loss) r.max_daily_loss_pct = *max_daily_loss;
  if (max_positions) r.max_positions = *max_positions;
  if (min_lot_size) r.min_lot_size = *min_lot_size;
  if (max_lot_size) r.max_lot_size = *max_lot_size;
  // The dollar limit follows a new percentage: 4 percent of an equity of 10000 gives 400. Without
  // a positive equity the old dollar limit stays, as the product would be 0 or less.
  if (max_daily_loss && r.current_equity > 0) r.max_daily_loss_usd = r.current_equity * (r.max_daily_loss_pct / 100.0);
}

OrderedJson account_analyzer_settings(const trading::AccountConfig& r, const OrderedJson& trading_section) {
  OrderedJson s = OrderedJson::object();
  // Taken as half of the daily loss limit, so a limit of 4 percent gives a risk of 2 percent per
  // trade.
  s["risk_per_trade"] = r.max_daily_loss_pct / 2.0;
  s["max_daily_loss"] = r.max_daily_loss_pct;
  s["max_positions"] = r.max_positions;
  s["max_positions_per_pair"] = r.max_positions_per_pair;
  s["min_lot_size"] = r.min_lot_size;
  s["max_lot_size"] = r.max_lot_size;
  s["account_leverage"] = r.account_leverage;
  s["enabled_pairs"] = r.enabled_pairs;
  // The general section only fills gaps. Keys set from the account above win, including the
  // derived risk_per_trade, and a section that is not an object adds nothing.
  if (trading_section.is_object())
    for (auto it = trading_section.begin(); it != trading_section.end(); ++it)
      if (!s.contains(it.key())) s[it.key()] = it.value();
  return s;
}

double account_analyzer_balance(const trading::AccountConfig& r) {
  return model::account_balance(r.current_equity, r.initial_equity);
}

// ---------------------------------------------------------------------------
// Registration

std::variant<RegistrationPlan, std::string> plan_registration(
    const RegistrationSnapshot& form, const RegisteredAccounts& registered,
    const std::function<std::vector<std::string>()>& config_symbols) {
  // Missing fields are collected and named together, while the later checks each return at their
  // first problem.
  std::vector<std::string> missing;
  if (form.account_number.empty()) missing.push_back("Account Number");
  if (form.server.empty()) missing.push_back("Server");
  if (form.password.empty()) missing.push_back("Password");
  if (!missing.empty()) {
    std::string names;
    for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
    return "Missing required fields: " + names;
  }

  // Parsed into a number before the duplicate test, so "0123" and "123" count as the same account.
  // The same number on a different server is not a duplicate.
  auto number = parse_whole_number(form.account_number);
  if (!number) return std::string("Account number must be numeric");

  for (const auto& [n, server] : registered)
    if (n == *number && iequals(server, form.server))
      return "Account #" + form.account_number + " on server '" + form.server + "' is already registered.";

  // The same ranges as the account editor, which edits these values later.
  double typed_equity = 0;
  // An empty optional field is skipped, but one holding only blanks is not empty and read_limit
  // refuses it as "nothing entered".
  if (!form.equity.empty()) {
    const LimitRule& rule = *find_limit_rule("initial_equity");
    auto read = read_limit(rule, form.equity);
    if (auto* error = std::get_if<std::string>(&read)) return std::string(rule.label) + ": " + *error;
    typed_equity = std::get<double>(read);
  }

  RegistrationPlan plan;
  if (!form.daily_loss.empty()) {
    auto read = read_limit(*find_limit_rule("max_daily_loss_pct"), form.daily_loss);
    if (auto* error = std::get_if<std::string>(&read)) return "Daily Loss Limit (%): " + *error;
    plan.max_daily_loss_pct = std::get<double>(read);
  }
  if (!form.max_positions.empty()) {
    auto read = read_limit(*find_limit_rule("max_positions"), form.max_positions);
    if (auto* error = std::get_if<std::string>(&read)) return "Max Positions: " + *error;
    plan.max_positions = static_cast<int>(std::get<double>(read));
  }

  // A test counts only for the account it logged in to, and a balance that
  // is not above 0 would switch the account's daily loss limit off.
  const bool tested_here = form.tested && form.tested->login == *number && iequals(form.tested->server, form.server);
  // A typed 0 counts as nothing typed. With no typed equity and a matching test that saw 2500, the
  // plan starts at 2500; a typed 1000 would win over that.
  if (typed_equity > 0)
    plan.initial_equity = typed_equity;
  else if (tested_here && form.tested->balance > 0)
    plan.initial_equity = form.tested->balance;
  // Else 0: the registration takes the broker's balance.

  plan.enabled_pairs = parse_pair_list(form.pairs);
  // config_symbols is called only when no pair was typed, and the function object itself may be
  // empty. pairs_from_config is set only if the call returned something, so it stays false when
  // both sources are empty.
  if (plan.enabled_pairs.empty() && config_symbols) {
    plan.enabled_pairs = config_symbols();
    plan.pairs_from_config = !plan.enabled_pairs.empty();
  }

  plan.account_number = *number;
  plan.broker_name = form.broker;
  plan.server_name = form.server;
  // Without a user name the account number is used as typed, not as parsed.
  plan.username = form.username.empty() ? form.account_number : form.username;
  plan.password = form.password;
  return plan;
}

// ---------------------------------------------------------------------------
// Overrides

const std::vector<std::pair<std::string, std::string>>& override_fields() {
  static const std::vector<std::pair<std::string, std::string>> fields = {
      {"risk_per_trade", "Risk Per Trade (%)"},
      {"max_daily_loss_usd", "Max Daily Loss (USD)"},
      {"max_positions", "Max Positions"},
      {"min_lot_size", "Min Lot Size"},
      {"max_lot_size", "Max Lot Size"},
  };
  return fields;
}

// Reads the fields in the order of override_fields and returns the first error. A missing or blank
// text leaves its key out of the result, which keeps "no override" distinct from an override of 0.
std::variant<OrderedJson, std::string> read_overrides(const std::vector<std::pair<std::string, std::string>>& texts) {
  OrderedJson out = OrderedJson::object();
  for (const auto& [key, label] : override_fields()) {
    auto it = std::find_if(texts.begin(), texts.end(), [&key = key](const auto& kv) { return kv.first == key; });
    if (it == texts.end()) continue;
    const std::string t = trim(it->second);
    if (t.empty()) continue;
    const LimitRule* rule = find_limit_rule(key);
    OrderedJson value;
    double number = 0;
    // The point decides the stored JSON type: "1" becomes an integer and "1.0" a float. An
    // exponent is read only together with a point, so "1.0e2" is a number and "1e2" is refused.
    // The range check works on the double in either case.
    if (t.find('.') != std::string::npos) {
      auto v = parse_real_number(t);
      if (!v) return label + ": " + unreadable(*rule, t);
      number = *v;
      value = *v;
    } else {
      auto v = parse_whole_number(t);
      if (!v) return label + ": " + unreadable(*rule, t);
      number = static_cast<double>(*v);
      value = *v;
    }
    if (auto error = check_limit(*rule, number)) return label + ": " + *error;
    out[key] = value;
  }
  // The two lot sizes are compared only when both are overridden, since the account's own values
  // are not known to this function.
  if (out.contains("min_lot_size") && out.contains("max_lot_size"))
    if (auto error = crossed_lots(out["min_lot_size"].get<double>(), out["max_lot_size"].get<double>())) return *error;
  return out;
}

std::string override_text(const OrderedJson& value) {
  // Floats go through float_repr and other values through py_str, so that an integer override is
  // shown without a decimal point.
  if (value.is_number_float()) return common::float_repr(value.get<double>());
  return common::py_str(value);
}

}  // namespace corvantis::gui

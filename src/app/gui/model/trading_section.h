#pragma once
// The `trading` section of the GUI configuration file and the traded pairs,
// as the views read them. Every default, range and pair list comes from the
// one table of trading settings (app/common/trading_settings.h), so that
// what a page shows for a key it did not find is what the engine trades
// with, and saving a page whose value the user left alone never changes what
// the engine does.
//
// The dialog's sliders, its two lot-size entries, its check boxes and its
// two mode choices are described here as data (TRADING_SECTION_KEYS,
// SLIDER_ROWS), with the rules by which a slider's value label is written.
#include <optional>
#include <string>
#include <vector>

#include "app/common/json_file.h"

namespace corvantis::gui::model {

using common::OrderedJson;

// The default of every key a trading-section reader takes a default for, in
// the configuration dialog's order (then the page's and the start settings'
// own keys). Whole numbers are JSON integers and fractional values JSON
// floats: the difference shows in the first text of a value label.
const OrderedJson& TRADING_DEFAULTS();
// The default of `key`; null for a key the table does not hold.
OrderedJson trading_default(const std::string& key);

// The pairs the settings page lets the user trade, and the three it shows
// disabled.
const std::vector<std::string>& APPROVED_PAIRS();
const std::vector<std::string>& DISABLED_PAIRS();
// The pairs traded when the configuration names none: the first three
// approved pairs.
const std::vector<std::string>& DEFAULT_SYMBOLS();
// Whether a dialog shows a control for the key: false for the switches and
// sliders whose value no part of the engine acts on.
bool has_control(const std::string& key);

// The `trading` section of a configuration document; an empty object when
// it is missing or not an object.
OrderedJson trading_section(const OrderedJson& config);
// The stored value of `key` in the trading section when present (null
// included), else its default.
OrderedJson trading_value(const OrderedJson& config, const std::string& key);
// The value the start hands the engine for `key` of the trading section:
// the stored one when the row can use it, else the row's default.
OrderedJson acting_value(const OrderedJson& config, const std::string& key);
// The section's numeric value of `key` as it acts: the default when the key
// is absent or holds a value the row cannot use.
double trading_number(const OrderedJson& config, const std::string& key);

// What the confidence scaling does (the Risk tab's note, the analyzer's
// rationale): it sizes the hard dollar stop, not the position.
inline constexpr const char* CONFIDENCE_SCALING_TEXT =
    "Sizes the hard dollar stop by the signal's confidence: 1.5x the room at 55-65%, 1.2x at 65-75%, 1x at "
    "75-85%, 0.9x from 85% and half below 55%. The lot size does not change.";
// Merges the members of `settings` into the document's trading section
// (created when missing; its other keys kept).
void merge_trading_section(OrderedJson& config, const OrderedJson& settings);
// A decimal number as a user types it: blanks around it and a leading "+"
// allowed, nothing after it ("0,1" is no number). Infinities and NaN parse;
// callers that send numbers refuse them.
std::optional<double> parse_number_text(std::string text);
// The top-level "symbols" list when present (only its texts), else
// DEFAULT_SYMBOLS. A present empty list stays empty.
std::vector<std::string> configured_symbols(const OrderedJson& config);

// ---------------------------------------------------------------------------
// The section the configuration dialog writes

enum class SectionType { Integer, Number, Boolean, Text };
enum class SectionControl { Slider, Entry, CheckBox, Choice };

struct SectionKey {
  std::string key;
  SectionType type;
  SectionControl control;
  // The name of the variable of a check box or choice ("trading_mode_var").
  std::string variable;
};

// The keys of TradingSection the dialog can write, in their stored order
// (the dialog writes those it shows a control for).
const std::vector<SectionKey>& TRADING_SECTION_KEYS();

struct SliderRow {
  std::string key;      // the TradingSection key of its value
  std::string row_key;  // slider_<row_key>, label_<row_key> (friday_close for friday_close_hour)
  std::string label;    // caption
  double from = 0, to = 1, step = 1;
  bool fractional = false;   // a bound written with a decimal point, or a step below 1
  std::string suffix;        // after the number while the slider moves
  std::string load_suffix;   // after the number when loaded or reset
  std::string tab;           // the tab's title
};

// The words an entry's messages name it by ("Min lot size").
std::string entry_caption(const std::string& key);

// The daily loss limits as the engine's gate reads them: the
// configuration's, and the registered account's own where it has them
// (the stricter of each acts).
struct DailyLossLimits {
  double percent = 0.0;  // of the balance
  double dollars = 0.0;
  std::optional<double> account_percent;
  std::optional<double> account_dollars;  // none when the account has no dollar limit of its own
  double risk_per_trade = 0.0;  // the most one trade loses at its stop, in % of the balance
};

// The Risk tab's note under the two daily loss limits: both stop new trades;
// on a known balance it names the one a losing day reaches first, and it
// says when one trade stopped out at the risk per trade loses more than the
// day's limit. A dollar limit the settings refuse is named as refused, never
// written out.
// $0 in a daily dollar limit sets no dollar limit at its level, in the
// trading configuration as in an account record; the percentage limit
// still stops trading. The note says so beside the configuration's field,
// DAILY_LOSS_USD_ZERO_ACCOUNT beside an account's.
std::string daily_loss_note(const DailyLossLimits& limits, std::optional<double> balance);
inline constexpr const char* DAILY_LOSS_USD_ZERO_ACCOUNT = "$0: no dollar limit of its own (the configuration's applies)";

// The slider rows in the order loading visits them (hidden ones included).
const std::vector<SliderRow>& SLIDER_ROWS();
const SliderRow* find_slider_row(const std::string& key);

// Number of slider intervals: (to - from) / step with its fraction dropped,
// at least 1.
int slider_intervals(double from, double to, double step);
// The value of interval position `index` of a row.
double slider_position_value(const SliderRow& row, int index);
// The position nearest to `value` (clamped to the row's range).
int slider_position_of(const SliderRow& row, double value);
// The label of a moved slider: one decimal on a fractional row, the whole
// part otherwise, then the row's own suffix.
std::string moved_slider_label(const SliderRow& row, double value);
// The label after loading or resetting: one decimal for a fractional number
// with a non-zero fraction, the whole part otherwise, then `suffix`.
std::string loaded_slider_label(const OrderedJson& value, const std::string& suffix);
// The first label of a row: the default's plain text (2.0, 8) and the suffix.
std::string initial_slider_label(const OrderedJson& value, const std::string& suffix);

}  // namespace corvantis::gui::model

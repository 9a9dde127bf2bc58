/*
 * Reads and writes the "trading" section of the configuration document and prepares what a dialog
 * shows of it. Reads come in layers: trading_section copies the section, trading_value adds
 * defaults for absent keys, acting_value also replaces values that fail their check, and
 * trading_number reduces the result to a finite double. Slider rows join the captions kept here
 * with ranges from the common settings table, and slider_intervals gives both directions of the
 * position conversion the same grid. The label functions and daily_loss_note turn values into
 * text. Only merge_trading_section changes a document; the tables are built once.
 */
#include "app/gui/model/trading_section.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <string>

#include "app/common/pytext.h"
#include "app/common/trading_settings.h"

namespace corvantis::gui::model {

// These accessors pass on the common tables, so the dialog works with the same defaults and pairs
// as other users of those tables.
const OrderedJson& TRADING_DEFAULTS() { return common::TRADING_SETTING_DEFAULTS(); }

OrderedJson trading_default(const std::string& key) { return common::trading_setting_default(key); }

const std::vector<std::string>& APPROVED_PAIRS() { return common::APPROVED_PAIRS(); }
const std::vector<std::string>& DISABLED_PAIRS() { return common::DISABLED_PAIRS(); }
const std::vector<std::string>& DEFAULT_SYMBOLS() { return common::DEFAULT_PAIRS(); }

bool has_control(const std::string& key) {
  const common::TradingSetting* row = common::find_trading_setting(key);
  // An unknown key answers false, just like a hidden setting.
  return row && !row->hidden;
}

// Returns a copy, and an empty object when the document or its section is missing or of another
// kind, so callers can search it without checks. Changing the copy does not touch the document;
// merge_trading_section does that.
OrderedJson trading_section(const OrderedJson& config) {
  if (config.is_object()) {
    auto it = config.find("trading");
    if (it != config.end() && it->is_object()) return *it;
  }
  return OrderedJson::object();
}

OrderedJson trading_value(const OrderedJson& config, const std::string& key) {
  // The copy needs a name that lives to the end of the function, because the iterator points into
  // it.
  const OrderedJson section = trading_section(config);
  auto it = section.find(key);
  // Only an absent key gets the default. A stored null or a wrong value is returned as it stands,
  // which is the difference from acting_value.
  return it == section.end() ? trading_default(key) : *it;
}

OrderedJson acting_value(const OrderedJson& config, const std::string& key) {
  const OrderedJson section = trading_section(config);
  auto it = section.find(key);
  // The value is checked in an object of its own, so a fault in another setting cannot push this
  // one back to its default.
  if (it == section.end() || it->is_null() || !common::setting_faults(OrderedJson{{key, *it}}).empty())
    return trading_default(key);
  return *it;
}

double trading_number(const OrderedJson& config, const std::string& key) {
  const OrderedJson v = acting_value(config, key);
  if (v.is_number() && !v.is_boolean()) {
    const double d = v.get<double>();
    // An infinite or NaN value falls through to the default, which keeps it out of the caller's
    // arithmetic.
    if (std::isfinite(d)) return d;
  }
  const OrderedJson d = trading_default(key);
  // A setting whose default is no number, such as a text or a switch, reads as 0.
  return d.is_number() ? d.get<double>() : 0.0;
}

void merge_trading_section(OrderedJson& config, const OrderedJson& settings) {
  // A document that is not an object is replaced by an empty one, and what it held is dropped.
  if (!config.is_object()) config = OrderedJson::object();
  OrderedJson section = trading_section(config);
  if (settings.is_object())
    for (const auto& [k, v] : settings.items()) section[k] = v;
  // The section was edited as a copy, so it has to be stored back.
  config["trading"] = section;
}

std::optional<double> parse_number_text(std::string text) {
  // Blanks and a leading plus are removed by hand because std::from_chars accepts neither.
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
  if (!text.empty() && text[0] == '+') text.erase(0, 1);
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: "2.5" is read, while "2,5" and "2.5 %" give none, as does a
  // number too large for a double. The words "inf" and "nan" do parse, so a caller that needs a
  // finite number has to test for it.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The defaults stand in only when "symbols" is absent or not an array. An empty array stays an
// empty list, and entries that are not strings are skipped.
std::vector<std::string> configured_symbols(const OrderedJson& config) {
  if (config.is_object()) {
    auto it = config.find("symbols");
    if (it != config.end() && it->is_array()) {
      std::vector<std::string> out;
      for (const auto& s : *it)
        if (s.is_string()) out.push_back(s.get<std::string>());
      return out;
    }
  }
  return DEFAULT_SYMBOLS();
}

// ---------------------------------------------------------------------------

const std::vector<SectionKey>& TRADING_SECTION_KEYS() {
  using T = SectionType;
  using C = SectionControl;
  // The last column is filled for check boxes and choices and empty for sliders and entries. Each
  // key marked as a slider here also has a caption in SLIDER_ROWS, so a new slider needs both.
  static const std::vector<SectionKey> keys{
      {"trading_mode", T::Text, C::Choice, "trading_mode_var"},
      {"auto_mode_switch", T::Boolean, C::CheckBox, "auto_mode_var"},
      {"circuit_breaker_enabled", T::Boolean, C::CheckBox, "circuit_breaker_var"},
      {"failure_threshold", T::Integer, C::Slider, ""},
      {"heartbeat_interval_mins", T::Integer, C::Slider, ""},
      {"risk_per_trade", T::Number, C::Slider, ""},
      {"max_daily_loss", T::Number, C::Slider, ""},
      {"max_daily_loss_usd", T::Number, C::Entry, ""},
      {"max_trades_per_day", T::Integer, C::Slider, ""},
      {"max_positions", T::Integer, C::Slider, ""},
      {"max_positions_per_pair", T::Integer, C::Slider, ""},
      {"min_lot_size", T::Number, C::Entry, ""},
      {"max_lot_size", T::Number, C::Entry, ""},
      {"confidence_scaling", T::Boolean, C::CheckBox, "confidence_scaling_var"},
      {"enable_daily_circuit_breaker", T::Boolean, C::CheckBox, "circuit_breaker_loss_var"},
      {"enable_hard_usd_stop", T::Boolean, C::CheckBox, "hard_usd_stop_var"},
      {"sl_atr_multiplier", T::Number, C::Slider, ""},
      {"tp_atr_multiplier", T::Number, C::Slider, ""},
      {"min_stop_pips", T::Integer, C::Slider, ""},
      {"max_stop_pips", T::Integer, C::Slider, ""},
      {"emergency_sl_pips", T::Integer, C::Slider, ""},
      {"enable_trailing", T::Boolean, C::CheckBox, "trailing_var"},
      {"trailing_start", T::Integer, C::Slider, ""},
      {"trailing_distance", T::Integer, C::Slider, ""},
      {"enable_breakeven", T::Boolean, C::CheckBox, "breakeven_var"},
      {"breakeven_trigger", T::Integer, C::Slider, ""},
      {"breakeven_lock", T::Integer, C::Slider, ""},
      {"enable_partial_close", T::Boolean, C::CheckBox, "partial_close_var"},
      {"partial_close_pct", T::Integer, C::Slider, ""},
      {"partial_trigger", T::Integer, C::Slider, ""},
      {"enable_profit_lock", T::Boolean, C::CheckBox, "profit_lock_var"},
      {"start_hour", T::Integer, C::Slider, ""},
      {"end_hour", T::Integer, C::Slider, ""},
      {"close_friday", T::Boolean, C::CheckBox, "close_friday_var"},
      {"friday_close_hour", T::Integer, C::Slider, ""},
      {"allow_overnight", T::Boolean, C::CheckBox, "overnight_var"},
      {"overnight_max_positions", T::Integer, C::Slider, ""},
      {"ml_enabled", T::Boolean, C::CheckBox, "ml_enabled_var"},
      {"ml_confidence_threshold", T::Integer, C::Slider, ""},
      {"ml_high_confidence", T::Integer, C::Slider, ""},
      {"ml_only_threshold", T::Integer, C::Slider, ""},
      {"block_ml_contradictions", T::Boolean, C::CheckBox, "block_contradictions_var"},
      {"adaptive_sizing_enabled", T::Boolean, C::CheckBox, "adaptive_sizing_var"},
      {"base_risk_percent", T::Number, C::Slider, ""},
      {"min_risk_percent", T::Number, C::Slider, ""},
      {"max_risk_percent", T::Number, C::Slider, ""},
      {"drawdown_protection", T::Boolean, C::CheckBox, "drawdown_protection_var"},
      {"news_filter_enabled", T::Boolean, C::CheckBox, "news_filter_var"},
      {"news_blackout_before", T::Integer, C::Slider, ""},
      {"news_blackout_after", T::Integer, C::Slider, ""},
      {"enable_pic", T::Boolean, C::CheckBox, "enable_pic_var"},
      {"pic_integration_mode", T::Text, C::Choice, "pic_mode_var"},
      {"pic_confidence_threshold", T::Number, C::Slider, ""},
      {"pic_weight", T::Number, C::Slider, ""},
  };
  return keys;
}

// Built on the first call and kept for the life of the program, so pointers from find_slider_row
// stay valid.
const std::vector<SliderRow>& SLIDER_ROWS() {
  // Captions and suffixes are the dialog's; the range and step of each row
  // are the table's.
  static const std::vector<SliderRow> rows = [] {
    struct Caption {
      const char* key;
      const char* row_key;
      const char* label;
      const char* suffix;
      const char* load_suffix;
      const char* tab;
    };
    // The row key equals the setting's key except for friday_close_hour, whose row is
    // "friday_close". The first suffix goes with a slider being moved and the second with a loaded
    // value, so a risk of 2.5 reads "2.5% of the balance" with one and "2.5%" with the other.
    const Caption captions[] = {
      {"failure_threshold", "failure_threshold", "Failure threshold:", " failures", " fails", "🤖 Bot Mode"},
      {"heartbeat_interval_mins", "heartbeat_interval_mins", "Heartbeat interval:", " mins", " mins", "🤖 Bot Mode"},
      {"risk_per_trade", "risk_per_trade", "Position Loss %:", "% of the balance", "%", "💰 Risk"},
      {"max_daily_loss", "max_daily_loss", "Max Daily Loss:", "% of the balance", "%", "💰 Risk"},
      {"max_trades_per_day", "max_trades_per_day", "Max trades/day:", " trades", " trades", "💰 Risk"},
      {"max_positions", "max_positions", "Max concurrent:", " positions", " positions", "💰 Risk"},
      {"max_positions_per_pair", "max_positions_per_pair", "Max per pair:", " positions", " positions", "💰 Risk"},
      {"sl_atr_multiplier", "sl_atr_multiplier", "Stop Loss (ATR mult):", "x", "x", "🎯 SL/TP"},
      {"tp_atr_multiplier", "tp_atr_multiplier", "Take Profit (ATR mult):", "x", "x", "🎯 SL/TP"},
      {"min_stop_pips", "min_stop_pips", "Min stop loss:", " pips", " pips", "🎯 SL/TP"},
      {"max_stop_pips", "max_stop_pips", "Max stop loss:", " pips", " pips", "🎯 SL/TP"},
      {"emergency_sl_pips", "emergency_sl_pips", "Emergency SL:", " pips", " pips", "🎯 SL/TP"},
      {"trailing_start", "trailing_start", "Start trailing at:", " pips profit", " pips profit", "🎯 SL/TP"},
      {"trailing_distance", "trailing_distance", "Trail distance:", " pips", " pips", "🎯 SL/TP"},
      {"breakeven_trigger", "breakeven_trigger", "Breakeven trigger:", " pips", " pips", "📈 Position Mgmt"},
      {"breakeven_lock", "breakeven_lock", "Lock profit:", " pips", " pips", "📈 Position Mgmt"},
      {"partial_close_pct", "partial_close_pct", "Close percentage:", "%", "%", "📈 Position Mgmt"},
      {"partial_trigger", "partial_trigger", "Trigger at profit:", " pips", " pips", "📈 Position Mgmt"},
      {"start_hour", "start_hour", "Start trading:", ":00 UTC", ":00 UTC", "⏰ Hours"},
      {"end_hour", "end_hour", "End trading:", ":00 UTC", ":00 UTC", "⏰ Hours"},
      {"friday_close_hour", "friday_close", "Friday close at:", ":00 UTC", ":00 UTC", "⏰ Hours"},
      {"overnight_max_positions", "overnight_max_positions", "Overnight max positions:", " positions", " positions", "⏰ Hours"},
      {"ml_confidence_threshold", "ml_confidence_threshold", "Min confidence:", "%", "%", "🧠 ML/Sizing"},
      {"ml_high_confidence", "ml_high_confidence", "High confidence:", "%", "%", "🧠 ML/Sizing"},
      {"ml_only_threshold", "ml_only_threshold", "ML-only threshold:", "%", "%", "🧠 ML/Sizing"},
      {"base_risk_percent", "base_risk_percent", "Base risk %:", "%", "%", "🧠 ML/Sizing"},
      {"min_risk_percent", "min_risk_percent", "Min risk %:", "%", "%", "🧠 ML/Sizing"},
      {"max_risk_percent", "max_risk_percent", "Max risk %:", "%", "%", "🧠 ML/Sizing"},
      {"news_blackout_before", "news_blackout_before", "Blackout before:", " mins", " mins", "🧠 ML/Sizing"},
      {"news_blackout_after", "news_blackout_after", "Blackout after:", " mins", " mins", "🧠 ML/Sizing"},
      {"pic_confidence_threshold", "pic_confidence_threshold", "Min confidence to apply PIC:", " (40-80%)", "", "🔍 PIC"},
      {"pic_weight", "pic_weight", "PIC influence weight:", " (0.0-1.0)", "", "🔍 PIC"},
    };
    std::vector<SliderRow> out;
    for (const Caption& c : captions) {
      // The pointer is used without a test, so each caption's key must exist in the common
      // settings table.
      const common::TradingSetting* setting = common::find_trading_setting(c.key);
      SliderRow r;
      r.key = c.key;
      r.row_key = c.row_key;
      r.label = c.label;
      r.from = setting->control.from;
      r.to = setting->control.to;
      r.step = setting->control.step;
      // A bound written with a decimal point or a step below 1.
      r.fractional = setting->kind == common::SettingKind::Number || r.step < 1;
      r.suffix = c.suffix;
      r.load_suffix = c.load_suffix;
      r.tab = c.tab;
      out.push_back(std::move(r));
    }
    return out;
  }();
  return rows;
}

// Searches by the setting's key, not the row key: "friday_close_hour" finds its row and
// "friday_close" gives null.
const SliderRow* find_slider_row(const std::string& key) {
  for (const auto& r : SLIDER_ROWS())
    if (r.key == key) return &r;
  return nullptr;
}

int slider_intervals(double from, double to, double step) {
  // Written as negated comparisons so that NaN also ends here. The result is at least 1, which
  // lets slider_position_value divide by it.
  if (!(step > 0) || !(to > from)) return 1;
  // Only whole steps count: 1 to 10 in steps of 2 gives 4.5 and so 4 intervals, which
  // slider_position_value then spreads evenly from end to end.
  const double n = std::trunc((to - from) / step);
  // The cap is applied while the count is still a double, because a huge one would not fit an int.
  return n < 1 ? 1 : static_cast<int>(std::min(n, 1e6));
}

// Position 0 is the lower end and position n the upper one; an index outside them is moved to the
// nearer end. From 0 to 10 in steps of 0.5 there are 20 intervals, so index 3 gives 1.5.
double slider_position_value(const SliderRow& row, int index) {
  const int n = slider_intervals(row.from, row.to, row.step);
  index = std::clamp(index, 0, n);
  const double v = row.from + (row.to - row.from) * index / n;
  // Ten decimals are far below any step, and keep 0.30000000000000004 out
  // of the stored file.
  return common::py_round(v, 10);
}

// The inverse of slider_position_value, rounded to the nearest position: on a row from 0 to 10 in
// steps of 0.5, 1.6 lies at 3.2 and gives position 3. The row's upper end must lie above its lower
// one, since their difference is a divisor.
int slider_position_of(const SliderRow& row, double value) {
  const int n = slider_intervals(row.from, row.to, row.step);
  // NaN would pass through the clamp below unchanged, so values that are not finite go to the
  // lower end first.
  if (!std::isfinite(value)) return 0;
  // Clamped before rounding: a value far off the slider (1e308 from a
  // file) sits at its end instead of wrapping through an integer.
  const double f = std::clamp((value - row.from) / (row.to - row.from) * n, 0.0, static_cast<double>(n));
  return static_cast<int>(std::lround(f));
}

namespace {

// A fraction with one decimal, or two where one would change it (0.55,
// 0.25 are steps of their rows).
std::string fraction_text(double d) {
  const std::string one = common::format_fixed(d, 1);
  // The short text is read back and compared: "2.0" stands for 2, but one decimal cannot hold
  // 0.55, so that gets two. The tolerance keeps 0.30000000000000004 at "0.3".
  return std::fabs(std::stod(one) - d) < 1e-9 ? one : common::format_fixed(d, 2);
}

// A whole number of any size: 1e308 from a file is written out, not wrapped
// through an integer into "-9223372036854775808".
std::string whole_text(double d) { return common::format_fixed(std::trunc(d) + 0.0, 0); }

// The number and its unit, the unit in the singular for exactly one
// ("1 position", "1 pip profit").
std::string with_unit(const std::string& number, double value, const std::string& suffix) {
  std::string unit = suffix;
  // Only a blank followed by a letter starts a word that can lose its s; "%", "x", ":00 UTC" and "
  // (40-80%)" stay as they are.
  if (value == 1.0 && unit.size() > 2 && unit[0] == ' ' && std::isalpha(static_cast<unsigned char>(unit[1]))) {
    // For " pips profit" the first word ends before the second blank, giving " pip profit". With a
    // single word the search finds nothing, and the minimum turns that into the end of the text.
    const std::size_t word_end = std::min(unit.find(' ', 1), unit.size());
    if (unit[word_end - 1] == 's') unit.erase(word_end - 1, 1);
  }
  return number + unit;
}

}  // namespace

// The row decides the format, not the value: 2 reads "2.0x" on a fractional row, while 5 reads "5
// pips" on a whole one.
std::string moved_slider_label(const SliderRow& row, double value) {
  if (row.fractional) return with_unit(fraction_text(value), value, row.suffix);
  return with_unit(whole_text(value), value, row.suffix);
}

// Here the value decides the format: 2.5 keeps its fraction, and 2.0 is shown as 2. The value must
// be a number, because get throws on a string.
std::string loaded_slider_label(const OrderedJson& value, const std::string& suffix) {
  const double d = value.get<double>();
  if (value.is_number_float() && d != std::trunc(d)) return with_unit(fraction_text(d), d, suffix);
  return with_unit(whole_text(d), d, suffix);
}

std::string initial_slider_label(const OrderedJson& value, const std::string& suffix) {
  // A value that is no number is shown as its text, and the 0.0 passed for it keeps the unit in
  // the plural.
  return with_unit(common::py_str(value), value.is_number() ? value.get<double>() : 0.0, suffix);
}

// Covers the three settings that TRADING_SECTION_KEYS marks as entries; any other key comes back
// unchanged.
std::string entry_caption(const std::string& key) {
  if (key == "min_lot_size") return "Min lot size";
  if (key == "max_lot_size") return "Max lot size";
  if (key == "max_daily_loss_usd") return "Max daily loss ($)";
  return key;
}

// Checks the dollar limit, picks the stricter limit of each kind, and compares the two in money
// when the balance is known. With 5% and $300 on a balance of 10000, the percentage is worth 500,
// so the dollar limit acts first.
std::string daily_loss_note(const DailyLossLimits& limits, std::optional<double> balance) {
  const std::string opening = "New trades stop for the day once the day's losses reach ";
  if (const common::TradingSetting* row = common::find_trading_setting("max_daily_loss_usd")) {
    // The finite test comes before the range check, so infinity and NaN get a message of their
    // own.
    const std::string why = std::isfinite(limits.dollars) ? common::check_setting_value(*row, limits.dollars)
                                                          : std::string("must be a number");
    // A dollar limit that fails its check ends the note without amounts, since there is no valid
    // one to compare.
    if (!why.empty()) return opening + "either limit; " + entry_caption("max_daily_loss_usd") + " " + why + ".";
  }
  // The stricter of each, and whose it is.
  const bool own_percent = limits.account_percent && *limits.account_percent < limits.percent;
  // $0 sets no dollar limit, here and in an account record.
  const bool own_dollars = limits.account_dollars && *limits.account_dollars > 0 &&
                           (limits.dollars == 0 || *limits.account_dollars < limits.dollars);
  // An account limit wins only when strictly lower, so equal limits are not labelled as the
  // account's own. Against a setting of $0, any positive account limit wins, because 0 means no
  // limit rather than the lowest one.
  const double percent = own_percent ? *limits.account_percent : limits.percent;
  const double dollars = own_dollars ? *limits.account_dollars : limits.dollars;
  const std::string pct = common::format_fixed(percent, 1) + "%";
  // Still 0 here only when neither the setting nor the account sets a dollar limit, which leaves
  // the percentage alone.
  if (dollars == 0)
    return "New trades stop for the day once the day's losses reach " + pct + " of the balance. $0 sets no dollar limit.";
  const std::string usd = common::money_text(dollars);
  const std::string pct_name = (own_percent ? "the account's own " : "the ") + pct + " limit";
  const std::string usd_name = (own_dollars ? "the account's own " : "the ") + usd + " limit";
  std::string text = opening + pct + (own_percent ? " (the account's own)" : "") + " of the balance or " + usd +
                     (own_dollars ? " (the account's own)" : "");
  const double risk = limits.risk_per_trade;
  const std::string risk_pct = common::format_fixed(risk, 1) + "%";
  // The negated comparison also catches NaN. Without a usable balance the two limits cannot be
  // compared in money, so the warning below sets risk against the percentage limit alone.
  if (!balance || !(*balance > 0) || !std::isfinite(*balance)) {
    text += ", whichever comes first.";
    if (risk > percent)
      text += " One trade stopped out at the " + risk_pct + " risk per trade loses more than the day's " + pct +
              ": the day can end past its limit.";
    return text;
  }
  // The percentage in money on this balance, in cents, as the limits compare.
  const double pct_money = common::py_round(*balance * percent / 100.0, 2);
  text += ". On the balance of " + common::money_text(*balance) + ", " + pct + " is " + common::money_text(pct_money);
  if (pct_money < dollars)
    text += ": " + pct_name + " acts first.";
  else if (pct_money > dollars)
    text += ": " + usd_name + " acts first.";
  else
    text += ": both limits act at the same loss.";
  // The lower amount is the one that stops the day, whichever kind of limit it comes from.
  const double day_money = std::min(pct_money, dollars);
  // Rounded to cents in the same way as the percentage limit, so equal percentages give equal
  // amounts and no warning. On 10000 with limits of 5% and $300, a 4% risk is 400: below the
  // percentage's 500 but above the day's 300, so the warning is added.
  const double risk_money = common::py_round(*balance * risk / 100.0, 2);
  if (risk_money > day_money)
    text += " One trade stopped out at the " + risk_pct + " risk per trade loses " + common::money_text(risk_money) +
            ", more than the day's " + common::money_text(day_money) + ": the day can end past its limit.";
  return text;
}

}  // namespace corvantis::gui::model

/*
 * Converts the regime records to JSON and reads the safeguards back from it. The regime names come
 * from to_string alone, which serves both the writers and parse_market_regime, so changing a name
 * there changes what is written and what is accepted. Reading safeguards is lenient: a field of
 * the wrong kind keeps its default and is reported as text instead of thrown.
 */
#include "app/trading/market/regime_records.h"

#include <cmath>

#include <fmt/format.h>

#include "app/common/pytext.h"

namespace corvantis::trading {

const char* to_string(MarketRegime regime) {
  switch (regime) {
    case MarketRegime::TRENDING_UP: return "trending_up";
    case MarketRegime::TRENDING_DOWN: return "trending_down";
    case MarketRegime::RANGING: return "ranging";
    case MarketRegime::VOLATILE: return "volatile";
    case MarketRegime::QUIET: return "quiet";
    case MarketRegime::UNKNOWN: break;
  }
  return "unknown";
}

// Matches exactly, case included, by comparing with each name from to_string. Unrecognised text
// gives nothing rather than UNKNOWN, so the caller can tell the two apart.
std::optional<MarketRegime> parse_market_regime(std::string_view text) {
  for (MarketRegime r : kAllMarketRegimes)
    if (text == to_string(r)) return r;
  return std::nullopt;
}

common::OrderedJson RegimeIndicators::to_json() const {
  common::OrderedJson j = common::OrderedJson::object();
  j["adx"] = adx;
  j["di_plus"] = di_plus;
  j["di_minus"] = di_minus;
  j["atr"] = atr;
  j["atr_ratio"] = atr_ratio;
  j["bb_width"] = bb_width;
  j["bb_width_ratio"] = bb_width_ratio;
  j["close"] = close;
  j["ema_8"] = ema_8;
  j["ema_21"] = ema_21;
  j["sma_50"] = sma_50;
  j["sma_200"] = sma_200;
  j["bullish_alignment"] = bullish_alignment;
  j["bearish_alignment"] = bearish_alignment;
  return j;
}

namespace {

common::OrderedJson indicators_json(const std::optional<RegimeIndicators>& ind) {
  // Absent indicators become an empty object, not null, so the field keeps the same JSON kind
  // either way.
  return ind ? ind->to_json() : common::OrderedJson::object();
}

}  // namespace

common::OrderedJson RegimeState::to_dict() const {
  common::OrderedJson j = common::OrderedJson::object();
  j["regime"] = to_string(regime);
  j["confidence"] = confidence;
  j["duration_bars"] = duration_bars;
  // A regime without a start time writes null here, unlike the indicators, which fall back to an
  // empty object.
  j["started_at"] = started_at ? common::OrderedJson(common::iso_local(*started_at)) : nullptr;
  j["indicators"] = indicators_json(indicators);
  return j;
}

// Begins with the defaults and overwrites a field only when its stored value is usable. `problems`
// may be null; otherwise messages are appended to whatever it already holds, parted by "; ".
SafeguardsConfig SafeguardsConfig::from_json(const nlohmann::json& entry, std::string* problems) {
  SafeguardsConfig s;
  auto note = [&](const std::string& text) {
    if (!problems) return;
    if (!problems->empty()) *problems += "; ";
    *problems += text;
  };
  // A null entry means plain defaults and is not reported, while a list or a text in its place is.
  if (entry.is_null()) return s;
  if (!entry.is_object()) {
    note("\"safeguards\" is not a mapping");
    return s;
  }
  // Switches follow the truth value of whatever is stored, as a flag would be
  // tested anywhere else in the program.
  auto flag = [&](const char* key, bool& field) {
    auto it = entry.find(key);
    // A stored null counts as absent and keeps the default. Switches add no message, since a value
    // of any kind has a truth value.
    if (it != entry.end() && !it->is_null()) field = common::truthy(*it);
  };
  auto number = [&](const char* key, double& field) {
    auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) return;
    // Whole numbers are accepted too and widened to double. A JSON true is not a number, so it is
    // reported and the default stays.
    if (it->is_number()) field = it->get<double>();
    else note(fmt::format("{} is not a number", key));
  };
  auto whole = [&](const char* key, int& field) {
    auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) return;
    if (it->is_number_integer()) {
      // Integers are taken directly; a float passes only when truncating leaves it unchanged, so
      // 5.0 is read as 5 while 5.5 is reported and the default kept.
      field = it->get<int>();
    } else if (it->is_number_float() && std::trunc(it->get<double>()) == it->get<double>()) {
      field = static_cast<int>(it->get<double>());
    } else {
      note(fmt::format("{} is not a whole number", key));
    }
  };
  flag("direction_blocking_enabled", s.direction_blocking_enabled);
  flag("use_confidence_reduction", s.use_confidence_reduction);
  number("max_confidence_reduction", s.max_confidence_reduction);
  number("max_size_reduction", s.max_size_reduction);
  flag("allow_counter_trend_trades", s.allow_counter_trend_trades);
  flag("allow_trades_in_unknown_regime", s.allow_trades_in_unknown_regime);
  whole("minimum_allowed_trades_per_day", s.minimum_allowed_trades_per_day);
  flag("panic_kill_switch", s.panic_kill_switch);
  return s;
}

// The keys must stay the same as those from_json looks up; one renamed only here would be ignored
// on reading and silently give the default.
common::OrderedJson SafeguardsConfig::to_dict() const {
  common::OrderedJson j = common::OrderedJson::object();
  j["direction_blocking_enabled"] = direction_blocking_enabled;
  j["use_confidence_reduction"] = use_confidence_reduction;
  j["max_confidence_reduction"] = max_confidence_reduction;
  j["max_size_reduction"] = max_size_reduction;
  j["allow_counter_trend_trades"] = allow_counter_trend_trades;
  j["allow_trades_in_unknown_regime"] = allow_trades_in_unknown_regime;
  j["minimum_allowed_trades_per_day"] = minimum_allowed_trades_per_day;
  j["panic_kill_switch"] = panic_kill_switch;
  return j;
}

common::OrderedJson RegimeChangeRecord::to_json() const {
  common::OrderedJson j = common::OrderedJson::object();
  j["timestamp"] = common::iso_local(timestamp);
  // The explicit wrap makes the empty case a JSON null; with the bare text pointer, nullptr would
  // become a null char pointer instead.
  j["from_regime"] = from_regime ? common::OrderedJson(to_string(*from_regime)) : nullptr;
  j["to_regime"] = to_string(to_regime);
  j["confidence"] = confidence;
  j["indicators"] = indicators_json(indicators);
  return j;
}

}  // namespace corvantis::trading

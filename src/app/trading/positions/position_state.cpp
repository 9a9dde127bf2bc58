/*
 * Reads the exit tables of the settings from JSON into typed rows, and writes decided position
 * changes out as JSON. The parsers go through two small helpers, which throw std::invalid_argument
 * with the offending JSON in the message, so a malformed table is refused whole instead of losing
 * a row. Each PositionAction factory fills just the fields its kind uses, and to_json prints the
 * optional ones that are set; a field left unset therefore never shows up as a zero.
 */
#include "app/trading/positions/position_state.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "app/common/pytext.h"

namespace corvantis::trading {

namespace {

// Keeps the JSON text beside the value, since 15 and 15.0 are the same double but must print
// differently. A quoted "15" is a string and is refused.
TableNumber table_number(const nlohmann::json& v, const char* what) {
  if (!v.is_number()) throw std::invalid_argument(std::string(what) + " is not a number: " + v.dump());
  return {v.get<double>(), v.dump()};
}

// The result refers into `level`, so it is valid only while the caller's JSON lives.
const nlohmann::json& level_key(const nlohmann::json& level, const char* key, const char* setting) {
  if (!level.is_object() || !level.contains(key))
    throw std::invalid_argument(std::string(setting) + " entry without '" + key + "': " + level.dump());
  return level.at(key);
}

}  // namespace

std::string to_string(PositionActionType type) {
  switch (type) {
    case PositionActionType::MODIFY_SL: return "MODIFY_SL";
    case PositionActionType::CLOSE_PARTIAL: return "CLOSE_PARTIAL";
    case PositionActionType::CLOSE_LOSS_LIMIT: return "CLOSE_LOSS_LIMIT";
    case PositionActionType::CLOSE_DAILY_LIMIT: return "CLOSE_DAILY_LIMIT";
    case PositionActionType::CLOSE_PEAK_REVERSAL: return "CLOSE_PEAK_REVERSAL";
    case PositionActionType::CLOSE_TIRED_PROFIT: return "CLOSE_TIRED_PROFIT";
    case PositionActionType::CLOSE_TIMEOUT: return "CLOSE_TIMEOUT";
  }
  // Reached only by a value outside the enumeration, as every enumerator returns above.
  return "MODIFY_SL";
}

std::optional<PositionActionType> parse_position_action_type(const std::string& text) {
  // Tries each enumerator against to_string, so the two directions cannot drift apart. This relies
  // on the values running from 0 without gaps and on CLOSE_TIMEOUT being the last: an enumerator
  // added after it would not be found.
  for (int i = 0; i <= static_cast<int>(PositionActionType::CLOSE_TIMEOUT); ++i) {
    auto t = static_cast<PositionActionType>(i);
    if (to_string(t) == text) return t;
  }
  return std::nullopt;
}

PositionAction PositionAction::close(PositionActionType type, std::int64_t ticket, std::string reason) {
  PositionAction a;
  a.action = type;
  a.reason = std::move(reason);
  a.ticket = ticket;
  return a;
}

// Sets no ticket; the enclosing PositionManagerDecision carries it.
PositionAction PositionAction::modify_sl(double new_sl, std::string reason) {
  PositionAction a;
  a.action = PositionActionType::MODIFY_SL;
  a.reason = std::move(reason);
  a.new_sl = new_sl;
  return a;
}

PositionAction PositionAction::partial(double volume, std::string reason, std::optional<double> remaining_volume) {
  PositionAction a;
  a.action = PositionActionType::CLOSE_PARTIAL;
  a.reason = std::move(reason);
  a.volume = volume;
  a.remaining_volume = remaining_volume;
  return a;
}

PositionAction PositionAction::timeout(std::string reason, double pnl) {
  PositionAction a;
  a.action = PositionActionType::CLOSE_TIMEOUT;
  a.reason = std::move(reason);
  a.pnl = pnl;
  return a;
}

// An ordered_json keeps insertion order, so the order of these statements is the order of the keys
// in the output.
nlohmann::ordered_json PositionAction::to_json() const {
  nlohmann::ordered_json j;
  j["action"] = to_string(action);
  if (ticket) j["ticket"] = *ticket;
  if (new_sl) j["new_sl"] = *new_sl;
  if (volume) j["volume"] = *volume;
  j["reason"] = reason;
  if (remaining_volume) j["remaining_volume"] = *remaining_volume;
  if (pnl) j["pnl"] = *pnl;
  return j;
}

nlohmann::ordered_json PositionManagerDecision::to_json() const {
  nlohmann::ordered_json j;
  j["ticket"] = ticket;
  // Set before the loop so that a decision without changes still has "changes": [] and not a
  // missing key.
  j["changes"] = nlohmann::ordered_json::array();
  for (const auto& c : changes) j["changes"].push_back(c.to_json());
  return j;
}

// Accepts an object keyed by lot size or a list of pairs, and returns the rows by ascending lots.
// Object keys "10" and "2" arrive in that text order and leave as 2, 10. Rows of equal size keep
// the order they came in.
std::vector<PipStopEntry> parse_pip_stops_by_lot(const nlohmann::json& j) {
  std::vector<PipStopEntry> out;
  auto lots_of = [](const std::string& key) {
    char* end = nullptr;
    double v = std::strtod(key.c_str(), &end);
    // strtod stops at the first character it cannot use, so "0.5x" leaves `end` short of the key's
    // end and is refused. An empty key needs its own test, because there `end` already equals the
    // end.
    if (key.empty() || end != key.c_str() + key.size())
      throw std::invalid_argument("pip_stops_by_lot key is not a lot size: '" + key + "'");
    return v;
  };
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it)
      out.push_back({lots_of(it.key()), table_number(it.value(), "pip_stops_by_lot value")});
  } else if (j.is_array()) {
    // [[lots, pips], ...] keeps the order the user wrote.
    for (const auto& e : j) {
      if (!e.is_array() || e.size() != 2) throw std::invalid_argument("pip_stops_by_lot entry: " + e.dump());
      out.push_back({table_number(e[0], "pip_stops_by_lot lot size").value, table_number(e[1], "pip_stops_by_lot value")});
    }
  } else {
    throw std::invalid_argument("pip_stops_by_lot is not a table: " + j.dump());
  }
  // A map's keys come sorted as text; order them by size so that a tie
  // between two sizes goes to the smaller one, as in the default table.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.lots < b.lots; });
  return out;
}

// Rows stay in the order of the list, with no sorting as for the pip stops; an empty list gives an
// empty table.
std::vector<ProfitLockLevel> parse_profit_lock_levels(const nlohmann::json& j) {
  if (!j.is_array()) throw std::invalid_argument("profit_lock_levels is not a list: " + j.dump());
  std::vector<ProfitLockLevel> out;
  for (const auto& level : j)
    out.push_back({table_number(level_key(level, "trigger_pips", "profit_lock_levels"), "trigger_pips"),
                   table_number(level_key(level, "lock_pips", "profit_lock_levels"), "lock_pips")});
  return out;
}

std::vector<SmartPartialLevel> parse_smart_partial_levels(const nlohmann::json& j) {
  if (!j.is_array()) throw std::invalid_argument("smart_partial_levels is not a list: " + j.dump());
  std::vector<SmartPartialLevel> out;
  for (const auto& level : j)
    out.push_back({table_number(level_key(level, "trigger_pips", "smart_partial_levels"), "trigger_pips"),
                   table_number(level_key(level, "close_pct", "smart_partial_levels"), "close_pct")});
  return out;
}

nlohmann::json to_json(const std::vector<ProfitLockLevel>& levels) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& l : levels)
    out.push_back({{"trigger_pips", nlohmann::json::parse(l.trigger_pips.text)},
                   {"lock_pips", nlohmann::json::parse(l.lock_pips.text)}});
  return out;
}

}  // namespace corvantis::trading

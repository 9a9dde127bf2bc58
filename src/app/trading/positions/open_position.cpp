/*
 * Converts an open position between three forms: the terminal's own struct, the engine's record,
 * and JSON. Each conversion starts from fresh values and shares no state with the others. Reading
 * JSON is lenient where a field is missing or of the wrong kind, with the opening time as the
 * strict exception.
 */
#include "app/trading/positions/open_position.h"

#include <stdexcept>

#include "platform/mt5/terminal.h"

namespace corvantis::trading {

OpenPosition OpenPosition::from_terminal(const mt5::TradePosition& position) {
  OpenPosition p;
  p.ticket = static_cast<std::int64_t>(position.ticket);
  p.symbol = position.symbol;
  p.type = position.type == mt5::POSITION_TYPE_BUY ? "BUY" : "SELL";
  p.volume = position.volume;
  p.entry = position.price_open;
  p.current = position.price_current;
  p.sl = position.sl;
  p.tp = position.tp;
  p.pnl = position.profit;
  p.swap = position.swap;
  // The terminal's seconds since 1970-01-01 are a UTC instant.
  p.time = common::TimePoint(std::chrono::seconds(position.time));
  return p;
}

nlohmann::ordered_json OpenPosition::to_json() const {
  nlohmann::ordered_json j;
  j["ticket"] = ticket;
  j["symbol"] = symbol;
  j["type"] = type;
  j["volume"] = volume;
  j["entry"] = entry;
  j["current"] = current;
  j["sl"] = sl;
  j["tp"] = tp;
  j["pnl"] = pnl;
  j["swap"] = swap;
  // The key is written even without a time: a default-constructed JSON value is null, which
  // from_json reads back as absent.
  j["time"] = time ? nlohmann::ordered_json(common::iso_utc(*time)) : nlohmann::ordered_json();
  return j;
}

OpenPosition OpenPosition::from_json(const nlohmann::json& j) {
  OpenPosition p;
  // Leaves `out` untouched unless the value is a number, so "volume": "0.1" (text) keeps 0.0 while
  // an integer 1 becomes 1.0.
  auto num = [&](const char* key, double& out) {
    auto it = j.find(key);
    if (it != j.end() && it->is_number()) out = it->get<double>();
  };
  if (auto it = j.find("ticket"); it != j.end() && it->is_number()) p.ticket = it->get<std::int64_t>();
  if (auto it = j.find("symbol"); it != j.end() && it->is_string()) p.symbol = it->get<std::string>();
  if (auto it = j.find("type"); it != j.end() && it->is_string()) p.type = it->get<std::string>();
  num("volume", p.volume);
  num("entry", p.entry);
  num("current", p.current);
  num("sl", p.sl);
  num("tp", p.tp);
  num("pnl", p.pnl);
  num("swap", p.swap);
  // Null and empty text both mean no time. Other text must parse, since a wrong opening time would
  // falsify the position's age, whereas an absent one is visible as such.
  if (auto it = j.find("time"); it != j.end() && !it->is_null()) {
    if (it->is_string()) {
      const auto& text = it->get_ref<const std::string&>();
      if (!text.empty()) {
        auto parsed = common::parse_iso(text, common::ZonelessAs::Utc);
        if (!parsed) throw std::invalid_argument("Invalid isoformat string: '" + text + "'");
        p.time = parsed->time;
      }
    } else if (it->is_number()) {
      p.time = common::from_seconds(it->get<double>());
    } else {
      throw std::invalid_argument("position time is neither text nor a number");
    }
  }
  return p;
}

}  // namespace corvantis::trading

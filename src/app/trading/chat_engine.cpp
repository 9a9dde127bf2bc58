/*
 * Converts bot modes to their lower-case texts and back, and an account snapshot to an ordered
 * JSON object. The parser has no table of its own: it compares with the texts the writer returns,
 * so a new mode must join both the switch and the parser's list to survive the round trip.
 */
#include "app/trading/chat_engine.h"

#include "app/trading/bot_mode.h"

namespace corvantis::trading {

const char* to_string(BotMode mode) {
  switch (mode) {
    case BotMode::STARTING: return "starting";
    case BotMode::TRADING: return "trading";
    case BotMode::MONITORING: return "monitoring";
    case BotMode::OVERNIGHT: return "overnight";
    case BotMode::WEEKEND: return "weekend";
    case BotMode::HOLIDAY: return "holiday";
    case BotMode::MAINTENANCE: return "maintenance";
    case BotMode::PAUSED: return "paused";
    case BotMode::ERROR: return "error";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "error";
}

std::optional<BotMode> parse_bot_mode(std::string_view text) {
  for (BotMode mode : {BotMode::STARTING, BotMode::TRADING, BotMode::MONITORING, BotMode::OVERNIGHT,
                       BotMode::WEEKEND, BotMode::HOLIDAY, BotMode::MAINTENANCE, BotMode::PAUSED,
                       BotMode::ERROR})
    if (text == to_string(mode)) return mode;
  return std::nullopt;
}

// Keys keep their insertion order here, so the order of these assignments is the order in the
// output.
nlohmann::ordered_json AccountSnapshot::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["login"] = login;
  j["balance"] = balance;
  j["equity"] = equity;
  j["profit"] = profit;
  j["margin"] = margin;
  j["margin_free"] = margin_free;
  j["margin_level"] = margin_level;
  j["leverage"] = leverage;
  j["currency"] = currency;
  j["server"] = server;
  j["name"] = name;
  return j;
}

}  // namespace corvantis::trading

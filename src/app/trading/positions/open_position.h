#pragma once
// One open position of the trading account as the engine reads it from the
// terminal and hands it to the views, the chat-bot client and position
// management.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/common/time.h"

namespace corvantis::mt5 {
struct TradePosition;
}

namespace corvantis::trading {

struct OpenPosition {
  std::int64_t ticket = 0;
  std::string symbol;   // the broker's symbol name
  std::string type;     // "BUY" or "SELL"
  double volume = 0.0;  // lots
  double entry = 0.0;   // open price
  double current = 0.0; // current price; 0 when not known
  double sl = 0.0;      // stop-loss price, 0 when none
  double tp = 0.0;      // take-profit price, 0 when none
  double pnl = 0.0;     // floating profit in the deposit currency
  double swap = 0.0;
  // Opening time. The terminal gives seconds since 1970-01-01 UTC; the record
  // keeps that instant (never a local wall time, so ages measured against the
  // UTC clock are right in every time zone). Absent only in hand-made records.
  std::optional<common::TimePoint> time;

  bool is_buy() const { return type == "BUY"; }

  // The record of a terminal position: type 0 is a buy, anything else a sell.
  static OpenPosition from_terminal(const mt5::TradePosition& position);

  // The eleven keys in order; "time" as ISO-8601 UTC text with "+00:00"
  // (null when absent).
  nlohmann::ordered_json to_json() const;
  // Reads the same keys; a missing key keeps its default. "time" may be
  // ISO-8601 text (a zone-less text is UTC) or seconds since the epoch.
  // Throws std::invalid_argument for a "time" that is neither.
  static OpenPosition from_json(const nlohmann::json& j);
};

}  // namespace corvantis::trading

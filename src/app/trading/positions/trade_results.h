#pragma once
// Outcomes of the engine's position operations, as the views and the
// chat-bot client receive them.
#include <cstdint>
#include <string>

#include "app/common/json_file.h"

namespace corvantis::trading {

// Closing one position, whole or in part. On success `ticket`, `volume`,
// `price` and `profit` describe the close; otherwise `error` says why ("Not
// connected to MT5", "Position 123 not found", "Close failed: ...").
struct CloseResult {
  bool success = false;
  std::int64_t ticket = 0;
  double volume = 0.0;
  double price = 0.0;
  double profit = 0.0;
  std::string error;

  // {"success", "ticket", "volume", "price", "profit"} or {"success", "error"}.
  common::OrderedJson to_json() const;
};

// Outcome of closing every open position: counts and the summed profit of
// the successful closes.
struct CloseAllResult {
  int closed = 0;
  int failed = 0;
  double total_pnl = 0.0;
};

// Outcome of a stop-loss / take-profit change.
struct ModifyResult {
  bool success = false;
  std::string error;
  // On success: the ticket and the two prices sent.
  std::int64_t ticket = 0;
  double sl = 0.0;
  double tp = 0.0;
};

}  // namespace corvantis::trading

#pragma once
// Outcomes of the engine's position operations, as the views and the
// chat-bot client receive them.
#include <cstdint>
#include <string>

#include "app/common/json_file.h"

namespace corvantis::trading {

// Closing one position, whole or in part. On success `ticket`, `volume`,
// `price` and `profit` describe the close; otherwise `error` says why.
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

}  // namespace corvantis::trading

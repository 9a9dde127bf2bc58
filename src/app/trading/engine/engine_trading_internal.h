#pragma once
// Helpers shared by the sources of the engine's trading work.
#include <cstdint>
#include <optional>
#include <string>

#include "app/common/json_file.h"
#include "platform/mt5/terminal.h"

namespace corvantis::trading {
class TradingEngine;
}

namespace corvantis::trading::engine_detail {

// The magic number of the engine's orders: how it knows its own positions.
inline constexpr std::int64_t kOrderMagic = 123456;

// A market order as the engine sends it: a deal at `price`, 20 points of
// slippage allowed, good till cancelled, with the engine's magic number.
mt5::TradeRequest market_order(const std::string& symbol, double volume, int type, double price,
                               const std::string& comment);

// A trade event with the time it happened ("timestamp", UTC).
common::OrderedJson stamped(common::OrderedJson event);

// While alive on a thread, orders sent from that thread by `engine` must go
// to the account `login` (the account the pass works on). The outermost scope
// wins: a symbol analysis inside a pass keeps the pass's account.
class PassAccountScope {
 public:
  PassAccountScope(const TradingEngine& engine, std::optional<std::int64_t> login);
  ~PassAccountScope();
  PassAccountScope(const PassAccountScope&) = delete;
  PassAccountScope& operator=(const PassAccountScope&) = delete;

 private:
  bool active_;
};

// The account of the pass that `engine` runs on this thread; none outside one.
std::optional<std::int64_t> pass_login(const TradingEngine& engine);

}  // namespace corvantis::trading::engine_detail

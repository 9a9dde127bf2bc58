#pragma once
// A market order sent straight to a terminal, as by hand (magic 0).
#include <cstdint>
#include <string>

#include "platform/mt5/terminal.h"

namespace corvantis::testsupport {

// In the first filling mode the symbol takes: the new position's ticket (or,
// closing `position`, the order's), or 0 when refused.
inline std::uint64_t market_order(mt5::Terminal& terminal, const std::string& symbol, int type, double volume,
                                  std::uint64_t position = 0) {
  mt5::TradeRequest r;
  r.action = mt5::TRADE_ACTION_DEAL;
  r.symbol = symbol;
  r.type = type;
  r.volume = volume;
  r.position = position;
  r.deviation = 20;
  for (int filling : {mt5::ORDER_FILLING_FOK, mt5::ORDER_FILLING_IOC, mt5::ORDER_FILLING_RETURN}) {
    r.type_filling = filling;
    const auto res = terminal.order_send(r);
    if (res && res->retcode == mt5::TRADE_RETCODE_DONE) return res->order;
  }
  return 0;
}

}  // namespace corvantis::testsupport

// A member pointer, called through std::invoke.
#include <functional>

#include "platform/mt5/terminal.h"

void by_pointer(corvantis::mt5::Terminal& t, const corvantis::mt5::TradeRequest& r) {
  const auto send = &corvantis::mt5::Terminal::order_send;
  (void)std::invoke(send, t, r);
}

// The one file of the cases that may send.
#include "platform/mt5/terminal.h"

std::optional<corvantis::mt5::OrderSendResult> road(corvantis::mt5::Terminal& t,
                                                    const corvantis::mt5::TradeRequest& r) {
  return t.order_send(r);
}

// A call split over two lines.
#include "platform/mt5/terminal.h"

// clang-format off
void split(corvantis::mt5::Terminal& t, const corvantis::mt5::TradeRequest& r) {
  (void)t.
      order_send(r);
}
// clang-format on

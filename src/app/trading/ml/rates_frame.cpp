/*
 * Assembles a bar table by moving the time index and the candle columns into it, in a fixed column
 * order, and filling in a volume where none is given.
 */
#include "app/trading/ml/rates_frame.h"

#include <utility>

namespace corvantis::trading::ml {

RatesFrame make_rates_frame(TimeIndex time, Column open, Column high, Column low, Column close,
                            std::optional<Column> tick_volume,
                            std::optional<Column> spread_points) {
  RatesFrame frame(std::move(time));
  // Taken from the frame because `time` has already been moved from.
  const std::size_t n = frame.rows();
  frame.set("open", std::move(open));
  frame.set("high", std::move(high));
  frame.set("low", std::move(low));
  frame.set("close", std::move(close));
  frame.set("volume", tick_volume ? std::move(*tick_volume) : ta::constant(n, 1.0));
  if (spread_points) frame.set("spread_points", std::move(*spread_points));
  return frame;
}

}  // namespace corvantis::trading::ml

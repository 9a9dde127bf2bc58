#pragma once
// The bar table of one pair (`RatesFrame`) and the feature table built from
// it: a table of the indicator library with one row per bar, oldest first,
// and the bar times as its index.
//
// The bar times are the terminal's: whole seconds since 1970 on the broker's
// clock. Hours, weekdays and months are read from them as they stand, with no
// time-zone conversion, because the models were trained on broker-time hours.
#include <optional>

#include "platform/ta/table.h"

namespace corvantis::trading::ml {

using Column = ta::Column;
using TimeIndex = ta::TimeIndex;
using RatesFrame = ta::Table;
// The feature table is the bar table with the feature columns appended.
using FeatureTable = ta::Table;

// A bar table from the candle fields: `open`, `high`, `low`, `close`, then
// `volume` (the tick volume, or 1.0 on every row when the candles carry
// none), then `spread_points` only when the candles carry a spread. Throws
// std::invalid_argument when a field's length differs from the times'.
RatesFrame make_rates_frame(TimeIndex time, Column open, Column high, Column low, Column close,
                            std::optional<Column> tick_volume = std::nullopt,
                            std::optional<Column> spread_points = std::nullopt);

}  // namespace corvantis::trading::ml

#pragma once
// The indicator columns of TA-Lib's reference table for a file of bars, so
// that any bar file can be checked against what TA-Lib computes for it.
#include <string>
#include <vector>

#include "platform/ta/table.h"

namespace corvantis::ta {

// Column names in order: ema_8, ema_21, sma_50, sma_200, rsi_14, stochf_k_14,
// stochf_d_14_3, macd_12_26, macd_signal_9, macd_hist, roc_5, roc_10, roc_20,
// cci_20, willr_14, atr_14, bb_upper_20_2, bb_middle_20, bb_lower_20_2,
// adx_14, plus_di_14, minus_di_14, obv, mfi_14, donchian_upper_20,
// donchian_lower_20, awesome_osc_5_34.
const std::vector<std::string>& reference_column_names();

// `bars` holds columns "high", "low", "close" and "tick_volume" (or
// "volume"); the result has the columns above and the time index of `bars`.
// Throws std::invalid_argument naming a missing column.
Table reference_columns(const Table& bars);

}  // namespace corvantis::ta

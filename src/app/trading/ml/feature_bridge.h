#pragma once
// Lets models trained under other feature names find their columns in the
// feature table: copies of engine columns under their training names, and
// derived ratios the engine does not compute. Names serve stored models, so
// they are used exactly.
#include <array>
#include <string_view>
#include <utility>

#include "app/trading/ml/rates_frame.h"

namespace corvantis::trading::ml {

// Training name -> feature-engine column, walked in this order. Several map
// by role rather than by equal definition (ema_9 reads the 8-bar EMA, ema_50
// the 50-bar simple average, lower_high reads lower_low, higher_low reads
// higher_high, momentum_divergence reads rsi_divergence).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 18> FEATURE_ALIASES = {{
    {"adx_14", "adx"},
    {"atr_14", "atr"},
    {"di_plus_14", "di_plus"},
    {"di_minus_14", "di_minus"},
    {"rsi_14", "rsi"},
    {"williams_r_14", "williams_r"},
    {"macd_histogram", "macd_hist"},
    {"bb_position", "bb_pct"},
    {"ema_9", "ema_8"},
    {"ema_50", "sma_50"},
    {"high_20", "resistance_20"},
    {"low_20", "support_20"},
    {"momentum_1", "return_1"},
    {"momentum_5", "return_5"},
    {"momentum_divergence", "rsi_divergence"},
    {"lower_high", "lower_low"},
    {"higher_low", "higher_high"},
    {"price_above_sma200", "price_vs_sma200"},
}};

// Adds the alias columns, then the 18 derived columns, each only when it is
// absent and all its inputs are present; never changes an existing column.
// Divisions treat a zero divisor as missing and then fill the missing values
// of the new column with its neutral value. Returns `df` itself. Failures of
// the table operations reach the caller.
FeatureTable& _apply_feature_bridge(FeatureTable& df);

}  // namespace corvantis::trading::ml

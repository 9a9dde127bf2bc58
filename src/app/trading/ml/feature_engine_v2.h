#pragma once
// The model features of one pair: turns its bar table into the feature table
// the classifiers were trained on. The catalogue names, their order and every
// window and constant of the feature groups are a contract with the stored
// model files; changing any of them changes what the models are fed.
#include <array>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/trading/ml/rates_frame.h"

namespace corvantis::trading::ml {

// The 106 feature names in the order the models were trained on. The engine
// computes 97 of them (86 without the time group); the nine multi-timeframe
// names are computed by nothing and reach a model as 0.0. Consumers select
// feature columns by name, never by their position in the feature table,
// whose column order differs from this one.
inline constexpr std::array<std::string_view, 106> ML_FEATURES_V2 = {
    // trend
    "ema_8", "ema_21", "sma_50", "sma_200", "trend_direction", "ma_spread", "price_vs_sma200",
    "ema_crossover", "ma_alignment",
    // momentum
    "rsi", "rsi_ma", "rsi_slope", "rsi_divergence", "stoch_k", "stoch_d", "stoch_crossover", "macd",
    "macd_signal", "macd_hist", "macd_hist_slope", "roc_5", "roc_10", "roc_20", "momentum_10",
    "momentum_20", "cci", "williams_r", "awesome_osc",
    // volatility
    "atr", "atr_pct", "atr_ratio", "atr_slope", "bb_upper", "bb_lower", "bb_width", "bb_pct",
    "bb_squeeze", "keltner_upper", "keltner_lower", "keltner_width", "volatility_20",
    "volatility_50", "vol_ratio", "vol_regime", "donchian_upper", "donchian_lower",
    "donchian_width",
    // volume
    "volume_ratio", "volume_spike", "volume_trend", "obv_slope", "mfi",
    // price action
    "candle_body_pct", "upper_wick_pct", "lower_wick_pct", "bullish_candle", "doji", "engulfing",
    "consecutive_bullish", "consecutive_bearish", "higher_high", "lower_low", "inside_bar",
    // support/resistance
    "price_position", "distance_to_resistance", "distance_to_support", "pivot_distance",
    "range_position",
    // time
    "hour", "day_of_week", "month", "is_london", "is_ny", "is_asian", "is_overlap",
    "session_progress", "minutes_to_close", "is_monday", "is_friday",
    // lagged returns
    "return_1", "return_5", "return_10", "return_20", "high_return_5", "low_return_5",
    // ADX
    "adx", "di_plus", "di_minus", "di_diff", "adx_slope",
    // multi-timeframe (never computed)
    "H1_trend", "H1_roc", "H1_position", "H4_trend", "H4_roc", "H4_position", "D1_trend",
    "D1_roc", "D1_position",
    // cross-pair
    "dxy_proxy", "dxy_proxy_ma",
    // spread
    "spread_pct", "spread_ratio",
    // regime
    "regime_trend", "regime_volatility", "regime_momentum"};

inline constexpr const auto& ML_FEATURES = ML_FEATURES_V2;

struct TimeOfDay {
  int hour = 0;
  int minute = 0;
};

class FeatureEngineV2 {
 public:
  explicit FeatureEngineV2(bool include_time_features = true);

  bool include_time_features() const { return include_time_features_; }
  // Trading sessions by name: "asian" 00:00-08:00, "london" 07:00-16:00,
  // "ny" 12:00-21:00, "overlap" 12:00-16:00. Informational: the time group
  // uses the same hours as constants of its own.
  const std::map<std::string, std::pair<TimeOfDay, TimeOfDay>>& sessions() const {
    return sessions_;
  }

  // The feature table of a bar table: a new table with the same rows and
  // index, holding the input columns less `spread_points`, a `volume` column
  // (1.0 when the input had none), then the columns of the feature groups.
  // Missing values stay missing and no cell is infinite. Throws
  // std::invalid_argument "Missing required column: <name>" when open, high,
  // low or close is absent; any failure of a group reaches the caller. The
  // input is never modified.
  FeatureTable calculate_all_features(const RatesFrame& df) const;

  // The catalogue names that are columns of `df`, in catalogue order.
  std::vector<std::string> get_feature_names(const FeatureTable& df) const;

  // The twelve feature groups, in the order calculate_all_features runs them.
  // Each appends its columns to `df` (a working table with the five price and
  // volume columns); later groups read columns of earlier ones.
  void _calculate_trend_features(FeatureTable& df) const;
  void _calculate_momentum_features(FeatureTable& df) const;
  void _calculate_volatility_features(FeatureTable& df) const;
  void _calculate_volume_features(FeatureTable& df) const;
  void _calculate_price_action_features(FeatureTable& df) const;
  void _calculate_support_resistance_features(FeatureTable& df) const;
  void _calculate_adx_features(FeatureTable& df) const;
  void _calculate_regime_features(FeatureTable& df) const;
  void _calculate_time_features(FeatureTable& df) const;
  void _calculate_lagged_features(FeatureTable& df) const;
  void _calculate_cross_pair_features(FeatureTable& df) const;
  void _calculate_spread_features(FeatureTable& df) const;

 private:
  // The spread group with the broker spread held apart from the table
  // (nullptr: none), so that the wide feature table never has a column
  // removed from its middle.
  void spread_features(FeatureTable& df, const Column* spread_points) const;

  bool include_time_features_;
  std::map<std::string, std::pair<TimeOfDay, TimeOfDay>> sessions_;
};

using FeatureEngine = FeatureEngineV2;

// A crossing of `fast` over `slow` on each row: 1 when fast > slow now and
// fast <= slow on the row before, -1 when fast < slow now and fast >= slow
// before, else 0 (also on row 0 and wherever a value is missing). Leaving
// equality counts as a crossing; staying equal does not.
Column crossover_flags(const Column& fast, const Column& slow);

}  // namespace corvantis::trading::ml

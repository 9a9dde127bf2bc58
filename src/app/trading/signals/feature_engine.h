#pragma once
// The simple feature source the engine falls back on when the machine-
// learning package's feature engine is not in use: one pair's candles and
// last-bar indicator set become a fixed-order vector of 17 values (9 without
// the regime group). The model loader's technical fallback reads the vector
// by position (0 rsi, 1 macd, 5 trend, 7 momentum, 9 adx, 10 di_plus,
// 11 di_minus), so the order is part of the contract.
//
// Kept in its own namespace: the machine-learning package has a feature
// engine of its own.
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/trading/market/data_fetcher.h"
#include "app/trading/market/market_regime.h"

namespace corvantis::trading::placeholder {

struct Features {
  // Name and value, in the order they were computed.
  std::vector<std::pair<std::string, double>> all_features;
  // The engine's own list, shared by every record it makes.
  std::shared_ptr<const std::vector<std::string>> feature_names;
  // One value per name of feature_names, 0.0 for a name not computed.
  std::vector<double> feature_values;

  std::optional<double> get(std::string_view name) const;
};

class FeatureEngine {
 public:
  explicit FeatureEngine(bool include_regime_features = true);

  bool include_regime_features() const noexcept { return include_regime_features_; }
  const std::vector<std::string>& feature_names() const noexcept { return *feature_names_; }

  // Nothing (with a warning) for fewer than 20 candles; nothing (with an
  // error) when the features cannot be computed.
  std::optional<Features> extract_features(const RatesArray& rates, const IndicatorSet& indicators) const;
  std::optional<Features> extract_features(const std::optional<RatesArray>& rates,
                                           const IndicatorSet& indicators) const;

  // Directional index of the last window of `period` bars from simple means,
  // each value clipped to 0..100; ADX 20 with both indicators at 25 for fewer
  // than period + 2 bars.
  static DirectionalIndex calculate_adx(std::span<const double> high, std::span<const double> low,
                                        std::span<const double> close, std::size_t period = 14);
  // Exponential average over the last `period` values only, started at the
  // oldest of them (not at a simple mean); the last value when there are
  // fewer; 0.0 for none.
  static double calculate_ema(std::span<const double> data, std::size_t period);
  // Mean of the last `period` values; the last value when there are fewer;
  // 0.0 for none.
  static double calculate_sma(std::span<const double> data, std::size_t period);

 private:
  bool include_regime_features_;
  std::shared_ptr<const std::vector<std::string>> feature_names_;
};

}  // namespace corvantis::trading::placeholder

#pragma once
// Trend and volatility regime of recent price action for the position
// analysis: a least-squares slope over the last 20 closes, a closes-only
// range-per-bar measure against a 50-bar baseline, a range test and a fixed
// decision table. Not the market-analysis subsystem's regime analyzer.
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/common/time.h"

namespace corvantis::trading::position_intelligence {

enum class MarketRegime { TRENDING, RANGING, TRANSITIONING, VOLATILE, CHOPPY };
enum class TrendDirection { UP, DOWN, NEUTRAL };

std::string to_string(MarketRegime regime);       // "trending", ...
std::string to_string(TrendDirection direction);  // "up", "down", "neutral"

struct RegimeMetrics {
  MarketRegime regime = MarketRegime::RANGING;
  double confidence = 0.0;
  TrendDirection trend_direction = TrendDirection::NEUTRAL;
  double trend_strength = 0.0;
  std::optional<double> support_level;
  std::optional<double> resistance_level;
  double atr_expansion_ratio = 1.0;
  common::TimePoint last_updated;
};

// "extreme" (> 2.0), "expanding" (> 1.5), "elevated" (> 1.2), "compressed"
// (< 0.7) or "normal": the volatility state of an expansion ratio.
std::string volatility_state_name(double ratio);

class RegimeDetector {
 public:
  // Regime changes kept in `regime_history`; the oldest go first, so a
  // detector shared by positions on different symbols cannot grow without end.
  static constexpr std::size_t kMaxRegimeHistory = 1000;
  static constexpr std::size_t kMaxAtrHistory = 100;

  explicit RegimeDetector(int lookback_bars = 100) : lookback_bars_(lookback_bars) {}

  // Throws std::invalid_argument when highs or lows are empty while there are
  // 30 or more closes.
  RegimeMetrics analyze(const std::vector<double>& closes, const std::vector<double>& highs,
                        const std::vector<double>& lows, std::optional<double> atr = std::nullopt);
  std::string get_regime_description() const;

  static std::pair<double, TrendDirection> _analyze_trend(const std::vector<double>& closes);
  // Appends to the ratio history when there are 50 or more closes.
  std::pair<double, std::string> _analyze_volatility(const std::vector<double>& closes,
                                                     std::optional<double> atr);
  static double _calculate_atr(const double* begin, const double* end);
  static std::pair<std::optional<double>, std::optional<double>> _find_levels(
      const std::vector<double>& highs, const std::vector<double>& lows, std::size_t lookback = 50);
  static std::pair<bool, double> _detect_range(const std::vector<double>& closes,
                                               const std::vector<double>& highs,
                                               const std::vector<double>& lows, std::size_t lookback = 30);
  static std::pair<MarketRegime, double> _determine_regime(double trend_strength, bool is_ranging,
                                                           double atr_expansion,
                                                           const std::string& volatility_state);

  int lookback_bars() const { return lookback_bars_; }
  MarketRegime current_regime() const;
  std::vector<std::pair<MarketRegime, common::TimePoint>> regime_history() const;
  std::vector<double> atr_history() const;

 private:
  std::pair<double, std::string> analyze_volatility_locked(const std::vector<double>& closes,
                                                           std::optional<double> atr);

  const int lookback_bars_;
  mutable std::mutex mutex_;
  MarketRegime current_regime_ = MarketRegime::RANGING;
  std::deque<std::pair<MarketRegime, common::TimePoint>> regime_history_;
  std::deque<double> atr_history_;
};

// The process-wide detector; the argument counts only for the first call.
RegimeDetector& get_regime_detector(int lookback = 100);

}  // namespace corvantis::trading::position_intelligence

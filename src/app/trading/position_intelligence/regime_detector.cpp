/*
 * Classifies recent price action into a market regime with a confidence. A full analysis measures
 * trend, volatility, levels and range in turn, then feeds the results to a decision table whose
 * first matching rule wins. Price lists must run from oldest to newest, because the windows are
 * taken from their ends. One mutex guards the current regime and both histories, and a full
 * analysis holds it from start to finish.
 */
#include "app/trading/position_intelligence/regime_detector.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "app/common/logging.h"
#include "app/common/pytext.h"

namespace corvantis::trading::position_intelligence {

namespace {

const char* kLogger = "app.trading.position_intelligence.regime_detector";

// The last `n` values of a list (all of it when shorter).
const double* tail(const std::vector<double>& v, std::size_t n) {
  // The size check keeps the unsigned subtraction from wrapping on a short list. The pointer is
  // valid only while the vector is left unchanged.
  return v.data() + (v.size() > n ? v.size() - n : 0);
}

// For an empty range max_element returns the end pointer, which must not be dereferenced, so this
// throws and names the list instead.
double max_of(const double* b, const double* e, const char* what) {
  if (b == e) throw std::invalid_argument(std::string("max() of an empty ") + what + " list");
  return *std::max_element(b, e);
}

double min_of(const double* b, const double* e, const char* what) {
  if (b == e) throw std::invalid_argument(std::string("min() of an empty ") + what + " list");
  return *std::min_element(b, e);
}

const double* end_of(const std::vector<double>& v) { return v.data() + v.size(); }

}  // namespace

std::string to_string(MarketRegime regime) {
  switch (regime) {
    case MarketRegime::TRENDING: return "trending";
    case MarketRegime::RANGING: return "ranging";
    case MarketRegime::TRANSITIONING: return "transitioning";
    case MarketRegime::VOLATILE: return "volatile";
    case MarketRegime::CHOPPY: return "choppy";
  }
  return "ranging";
}

std::string to_string(TrendDirection direction) {
  switch (direction) {
    case TrendDirection::UP: return "up";
    case TrendDirection::DOWN: return "down";
    case TrendDirection::NEUTRAL: return "neutral";
  }
  return "neutral";
}

// The comparisons are strict: exactly 1.5 is "elevated" and exactly 0.7 is "normal". The decision
// table compares these names as text, so a renamed state must be changed there too.
std::string volatility_state_name(double ratio) {
  if (ratio > 2.0) return "extreme";
  if (ratio > 1.5) return "expanding";
  if (ratio > 1.2) return "elevated";
  if (ratio < 0.7) return "compressed";
  return "normal";
}

RegimeMetrics RegimeDetector::analyze(const std::vector<double>& closes, const std::vector<double>& highs,
                                      const std::vector<double>& lows, std::optional<double> atr) {
  // Too little data for a trend gives a fixed low-confidence answer, with levels from the last 10
  // values at most. It touches no shared state, so it needs no lock, and current_regime() keeps
  // its earlier value.
  if (closes.size() < 20) {
    RegimeMetrics m;
    m.regime = MarketRegime::RANGING;
    m.confidence = 0.3;
    m.trend_direction = TrendDirection::NEUTRAL;
    m.trend_strength = 0.0;
    if (!lows.empty()) m.support_level = *std::min_element(tail(lows, 10), end_of(lows));
    if (!highs.empty()) m.resistance_level = *std::max_element(tail(highs, 10), end_of(highs));
    m.atr_expansion_ratio = 1.0;
    m.last_updated = common::now();
    return m;
  }
  // The mutex is not recursive, so the volatility step below must be the _locked variant; the
  // public one would lock again. If the range test throws on empty highs or lows, the regime and
  // its history stay as they were, though a volatility ratio may already have been appended.
  std::lock_guard lock(mutex_);
  auto [strength, direction] = _analyze_trend(closes);
  auto [ratio, state] = analyze_volatility_locked(closes, atr);
  auto [support, resistance] = _find_levels(highs, lows, 50);
  bool ranging = _detect_range(closes, highs, lows, 30).first;
  auto [regime, confidence] = _determine_regime(strength, ranging, ratio, state);

  RegimeMetrics m{regime, confidence, direction, strength, support, resistance, ratio, common::now()};
  // Only a change of regime is stored and logged, so repeated analyses with the same result add
  // nothing. The first full analysis is always recorded, even when it finds the initial RANGING.
  if (regime_history_.empty() || regime_history_.back().first != regime) {
    regime_history_.emplace_back(regime, common::now());
    if (regime_history_.size() > kMaxRegimeHistory) regime_history_.pop_front();
    common::get_logger(kLogger)->info("[REGIME] {} (confidence: {}%)", to_string(regime),
                                      common::format_fixed(confidence * 100, 0));
  }
  current_regime_ = regime;
  return m;
}

// Strength is the size of the fitted slope relative to a twentieth of the window's price range,
// capped at 1. Closes of 1 to 20 give slope 1 and range 19, so 1 / 0.95 is capped to 1.0. The
// direction threshold is a tenth of that same unit, 0.095 here, so a strength of about 0.1 or less
// goes with NEUTRAL. Flat prices give strength 0 and NEUTRAL.
std::pair<double, TrendDirection> RegimeDetector::_analyze_trend(const std::vector<double>& closes) {
  const double* recent = tail(closes, 20);
  std::size_t n = static_cast<std::size_t>(end_of(closes) - recent);
  if (n == 0) return {0.0, TrendDirection::NEUTRAL};
  double x_mean = (static_cast<double>(n) - 1) / 2;
  double y_mean = 0;
  for (std::size_t i = 0; i < n; ++i) y_mean += recent[i];
  y_mean /= static_cast<double>(n);
  double num = 0, den = 0;
  for (std::size_t i = 0; i < n; ++i) {
    double dx = static_cast<double>(i) - x_mean;
    num += dx * (recent[i] - y_mean);
    den += dx * dx;
  }
  // A single close leaves no spread along the x axis, so the denominator is zero.
  double slope = den == 0 ? 0.0 : num / den;
  double range = *std::max_element(recent, recent + n) - *std::min_element(recent, recent + n);
  double strength = range == 0 ? 0.0 : std::min(1.0, std::fabs(slope) / (range / 20));
  double threshold = range / (20 * 10);
  TrendDirection dir = slope > threshold    ? TrendDirection::UP
                       : slope < -threshold ? TrendDirection::DOWN
                                            : TrendDirection::NEUTRAL;
  return {strength, dir};
}

std::pair<double, std::string> RegimeDetector::_analyze_volatility(const std::vector<double>& closes,
                                                                   std::optional<double> atr) {
  std::lock_guard lock(mutex_);
  return analyze_volatility_locked(closes, atr);
}

// The caller must hold the mutex, since this appends to the ratio history. If the last 20 closes
// span 4 and the last 50 span 5, the ratio is 0.2 / 0.1 = 2.0, which is "expanding". Without a
// supplied atr the ratio cannot exceed 2.5, because the short window lies inside the long one. A
// supplied atr has no such bound and must be in price units per bar to compare with the baseline.
std::pair<double, std::string> RegimeDetector::analyze_volatility_locked(const std::vector<double>& closes,
                                                                         std::optional<double> atr) {
  if (closes.size() < 50) return {1.0, "normal"};
  double current = atr ? *atr : _calculate_atr(tail(closes, 20), end_of(closes));
  double baseline = _calculate_atr(tail(closes, 50), end_of(closes));
  // A flat baseline counts as normal volatility rather than dividing by zero.
  double ratio = baseline == 0 ? 1.0 : current / baseline;
  atr_history_.push_back(ratio);
  if (atr_history_.size() > kMaxAtrHistory) atr_history_.pop_front();
  return {ratio, volatility_state_name(ratio)};
}

// Divides the window's whole span by its number of closes, so it is not an average of per-bar
// ranges.
double RegimeDetector::_calculate_atr(const double* begin, const double* end) {
  if (begin == end) return 0.0;
  auto [lo, hi] = std::minmax_element(begin, end);
  return (*hi - *lo) / static_cast<double>(end - begin);
}

// Support comes first in the pair and resistance second; both have the same type, so a swap would
// compile unnoticed. If either list is shorter than the lookback, neither level is given.
std::pair<std::optional<double>, std::optional<double>> RegimeDetector::_find_levels(
    const std::vector<double>& highs, const std::vector<double>& lows, std::size_t lookback) {
  if (highs.size() < lookback || lows.size() < lookback) return {std::nullopt, std::nullopt};
  double resistance = *std::max_element(tail(highs, lookback), end_of(highs));
  double support = *std::min_element(tail(lows, lookback), end_of(lows));
  return {support, resistance};
}

// Compares the standard deviation of the closes with the high-low width. Closes spread evenly
// across the width, as in a steady trend, give about 0.29 and fail; a deviation of 1.2 in a width
// of 10 gives 0.12 and passes. Highs and lows shorter than the lookback are used as they are, but
// empty ones throw.
std::pair<bool, double> RegimeDetector::_detect_range(const std::vector<double>& closes,
                                                      const std::vector<double>& highs,
                                                      const std::vector<double>& lows, std::size_t lookback) {
  if (closes.size() < lookback) return {false, 0.0};
  const double* rc = tail(closes, lookback);
  std::size_t n = static_cast<std::size_t>(end_of(closes) - rc);
  double high = max_of(tail(highs, lookback), end_of(highs), "highs");
  double low = min_of(tail(lows, lookback), end_of(lows), "lows");
  double width = high - low;
  double mean = 0;
  for (std::size_t i = 0; i < n; ++i) mean += rc[i];
  mean /= static_cast<double>(n);
  if (mean == 0) return {false, width};
  double variation = 0;
  for (std::size_t i = 0; i < n; ++i) variation += (rc[i] - mean) * (rc[i] - mean);
  double std_dev = std::sqrt(variation / static_cast<double>(n));
  // With no positive width the deviation itself is tested, which avoids a division by zero.
  double oscillation = width > 0 ? std_dev / width : std_dev / 1.0;
  return {oscillation < 0.15, width};
}

// Rule order matters: an expansion above 2.0 is VOLATILE with confidence 1.0, however strong the
// trend. A strength of 0.45 is TRANSITIONING when the state is "expanding", but falls to the last
// line when it is "normal".
std::pair<MarketRegime, double> RegimeDetector::_determine_regime(double strength, bool ranging, double expansion,
                                                                  const std::string& state) {
  if (state == "extreme" || expansion > 2.0) return {MarketRegime::VOLATILE, std::min(1.0, expansion / 2.0)};
  if (strength < 0.2 && state == "compressed") return {MarketRegime::CHOPPY, 0.8};
  if (state == "expanding" && strength >= 0.3 && strength < 0.6) return {MarketRegime::TRANSITIONING, 0.7};
  if (strength > 0.6 && !ranging) return {MarketRegime::TRENDING, std::min(1.0, strength)};
  if (strength < 0.4 && ranging) return {MarketRegime::RANGING, 0.8};
  // Catches what no rule claimed, such as a strong trend that also passes the range test, hence
  // the lower confidence.
  return {MarketRegime::RANGING, 0.5};
}

// Works on a copy of the regime, so the lock is already released here. Before any full analysis it
// describes RANGING.
std::string RegimeDetector::get_regime_description() const {
  switch (current_regime()) {
    case MarketRegime::TRENDING: return "📈 Strong directional momentum - Follow trend";
    case MarketRegime::RANGING: return "\u2194\uFE0F Oscillating in range - Mean reversion possible";
    case MarketRegime::TRANSITIONING: return "🔄 Regime change in progress - Caution";
    case MarketRegime::VOLATILE: return "⚡ Extreme volatility - Reduce size";
    case MarketRegime::CHOPPY: return "🌊 Choppy/noisy - Avoid trading";
  }
  return "";
}

MarketRegime RegimeDetector::current_regime() const {
  std::lock_guard lock(mutex_);
  return current_regime_;
}

std::vector<std::pair<MarketRegime, common::TimePoint>> RegimeDetector::regime_history() const {
  std::lock_guard lock(mutex_);
  // The copy is made under the lock, so later analyses do not alter the caller's list.
  return {regime_history_.begin(), regime_history_.end()};
}

std::vector<double> RegimeDetector::atr_history() const {
  std::lock_guard lock(mutex_);
  return {atr_history_.begin(), atr_history_.end()};
}

// Callers share one instance, so current_regime() reflects the latest full analysis by any of
// them.
RegimeDetector& get_regime_detector(int lookback) {
  static RegimeDetector detector(lookback);
  return detector;
}

}  // namespace corvantis::trading::position_intelligence

/*
 * Scales a base leverage by how good the signal and the account look, and keeps a short history of
 * the results. Five independent factors, each from its own metrics, are multiplied and the product
 * is clamped to the configured range. record_metrics runs that calculation and stores its result,
 * from which the statistics are drawn. The leverage kept per symbol is separate: it holds only
 * what update_leverage_history was given.
 */
#include "app/trading/risk/leverage_optimizer.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "app/common/logging.h"
#include "app/common/pytext.h"

namespace corvantis::trading {

namespace {

spdlog::logger& logger() {
  static auto log = common::get_logger("app.trading.leverage_optimizer");
  return *log;
}

}  // namespace

// These values rise with volatility, while _volatility_factor falls with it; calculate_leverage
// uses the latter, so the two are not interchangeable.
double value_of(VolatilityLevel level) {
  switch (level) {
    case VolatilityLevel::VERY_LOW: return 0.8;
    case VolatilityLevel::LOW: return 0.9;
    case VolatilityLevel::NORMAL: return 1.0;
    case VolatilityLevel::HIGH: return 1.1;
    case VolatilityLevel::VERY_HIGH: return 1.2;
  }
  return 1.0;
}

double value_of(ConfidenceLevel level) {
  switch (level) {
    case ConfidenceLevel::VERY_LOW: return 0.15;
    case ConfidenceLevel::LOW: return 0.5;
    case ConfidenceLevel::MEDIUM: return 0.75;
    case ConfidenceLevel::HIGH: return 1.25;
    case ConfidenceLevel::VERY_HIGH: return 1.5;
  }
  return 1.0;
}

nlohmann::ordered_json LeverageRecord::to_json() const {
  nlohmann::ordered_json m;
  m["signal_confidence"] = metrics.signal_confidence;
  m["account_volatility"] = metrics.account_volatility;
  m["current_drawdown"] = metrics.current_drawdown;
  m["win_rate"] = metrics.win_rate;
  m["trade_count"] = metrics.trade_count;
  m["streak_wins"] = metrics.streak_wins;
  m["streak_losses"] = metrics.streak_losses;
  m["daily_pnl_pct"] = metrics.daily_pnl_pct;
  nlohmann::ordered_json j;
  j["timestamp"] = common::iso_naive_utc(timestamp);
  j["metrics"] = std::move(m);
  j["leverage"] = leverage;
  return j;
}

nlohmann::ordered_json LeverageStats::to_json() const {
  nlohmann::ordered_json j;
  j["total_calculations"] = total_calculations;
  // With no records only the count is written; the other keys are absent, not zero.
  if (total_calculations == 0) return j;
  j["avg_leverage"] = avg_leverage.value_or(0.0);
  j["min_leverage"] = min_leverage.value_or(0.0);
  j["max_leverage"] = max_leverage.value_or(0.0);
  j["last_leverage"] = last_leverage.value_or(0.0);
  return j;
}

LeverageOptimizer::LeverageOptimizer(std::optional<LeverageConfig> config) : config_(config.value_or(LeverageConfig{})) {
  logger().info("[LeverageOptimizer] Initialized with base leverage 1:{}", common::float_repr(config_.base_leverage));
}

// Two straight slopes meet at 1.0 on confidence_neutral: halfway from confidence_min to neutral
// gives 0.75, halfway from neutral to confidence_max gives 1.25. If two neighbouring bounds are
// equal, the band between them is empty and its division is never reached.
double LeverageOptimizer::_confidence_multiplier(double c) const {
  const auto& k = config_;
  if (c < k.confidence_min) return 0.5;
  if (c < k.confidence_neutral) return 0.5 + (c - k.confidence_min) / (k.confidence_neutral - k.confidence_min) * 0.5;
  if (c >= k.confidence_max) return 1.5;
  return 1.0 + (c - k.confidence_neutral) / (k.confidence_max - k.confidence_neutral) * 0.5;
}

// Calm accounts get more leverage: the factor slides from 1.2 at volatility_low to 0.8 at
// volatility_high, with 1.0 midway.
double LeverageOptimizer::_volatility_factor(double v) const {
  const auto& k = config_;
  if (v <= k.volatility_low) return 1.2;
  if (v >= k.volatility_high) return 0.8;
  return 1.2 - (v - k.volatility_low) / (k.volatility_high - k.volatility_low) * 0.4;
}

// A deeper drawdown is a lower number, so the emergency level must lie below the threshold. With
// bounds of -10 and -20, a drawdown of -15 gives -5 / -10 = 0.5 and a factor of 0.75.
double LeverageOptimizer::_drawdown_safety_factor(double d) const {
  const auto& k = config_;
  if (d >= k.drawdown_safety_threshold) return 1.0;
  if (d <= k.drawdown_emergency_level) return 0.5;
  return 1.0 - (d - k.drawdown_safety_threshold) / (k.drawdown_emergency_level - k.drawdown_safety_threshold) * 0.5;
}

double LeverageOptimizer::_win_rate_boost(double w, int trade_count) const {
  const auto& k = config_;
  // Too few trades say little about the win rate, so the factor stays neutral.
  if (trade_count < k.min_trades_for_wr) return 1.0;
  if (w < 45.0) return 0.95;
  // The win rate is in percent. With a threshold of 55, a rate of 50 gives 0.95 + 5/10 x 0.05 =
  // 0.975, and 65 gives 1.0 + 10/20 x 0.1 = 1.05.
  if (w < k.wr_boost_threshold) return 0.95 + (w - 45.0) / (k.wr_boost_threshold - 45.0) * 0.05;
  if (w >= 75.0) return 1.1;
  return 1.0 + (w - k.wr_boost_threshold) / (75.0 - k.wr_boost_threshold) * 0.1;
}

// The count of wins is ignored: a winning streak never raises leverage, while two or three losses
// give 0.95 and four or more 0.85.
double LeverageOptimizer::_streak_safety_factor(int, int streak_losses) const {
  if (streak_losses >= 4) return 0.85;
  if (streak_losses >= 2) return 0.95;
  return 1.0;
}

double LeverageOptimizer::calculate_leverage(const LeverageMetrics& m) const {
  // The throw below is caught in this same method, so a metric that is not finite yields the base
  // leverage and an error in the log, not an exception for the caller.
  try {
    // A value that is no number would otherwise slip through the clamp
    // (every comparison with NaN is false) and come out as the maximum.
    for (double v : {m.signal_confidence, m.account_volatility, m.current_drawdown, m.win_rate})
      if (!std::isfinite(v)) throw std::invalid_argument("metrics value is not a finite number: " + common::float_repr(v));
    double conf = _confidence_multiplier(m.signal_confidence);
    double vol = _volatility_factor(m.account_volatility);
    double dd = _drawdown_safety_factor(m.current_drawdown);
    double wr = _win_rate_boost(m.win_rate, m.trade_count);
    double streak = _streak_safety_factor(m.streak_wins, m.streak_losses);
    // With base 100, confidence 1.5, volatility 1.2, win rate 1.1 and the rest at 1.0, the product
    // is 198 before the clamp.
    double effective = config_.base_leverage * conf * vol * dd * wr * streak;
    effective = std::max(config_.min_leverage, std::min(config_.max_leverage, effective));
    if ((conf != 1.0 || vol != 1.0 || dd != 1.0) && logger().should_log(spdlog::level::debug)) {
      using common::format_fixed;
      logger().debug("[Leverage] Base:{} \u00d7 Conf:{} \u00d7 Vol:{} \u00d7 DD:{} \u00d7 WR:{} \u00d7 Streak:{} = {}",
                     format_fixed(config_.base_leverage, 0), format_fixed(conf, 2), format_fixed(vol, 2),
                     format_fixed(dd, 2), format_fixed(wr, 2), format_fixed(streak, 2), format_fixed(effective, 0));
    }
    return effective;
  } catch (const std::exception& e) {
    logger().error("[LeverageOptimizer] Error calculating leverage: {}", e.what());
    return config_.base_leverage;
  }
}

double LeverageOptimizer::calculate_lot_size(double base_lot, double leverage) const {
  // Floating-point division would quietly give infinity or NaN here, so a zero base is refused
  // with an exception.
  if (config_.base_leverage == 0) throw std::domain_error("float division by zero");
  // Base 100 and leverage 150 turn 0.10 lots into 0.15; the result is not rounded to a lot step.
  return base_lot * (leverage / config_.base_leverage);
}

void LeverageOptimizer::update_leverage_history(const std::string& symbol, double leverage) {
  leverage_history_[symbol] = leverage;
}

std::optional<double> LeverageOptimizer::get_current_leverage(const std::string& symbol) const {
  auto it = leverage_history_.find(symbol);
  if (it == leverage_history_.end()) return std::nullopt;
  return it->second;
}

void LeverageOptimizer::record_metrics(const LeverageMetrics& metrics) {
  metrics_history_.push_back({common::now(), metrics, calculate_leverage(metrics)});
  // Trimming goes past the limit down to the newest HISTORY_KEEP records, so it does not run on
  // every call. HISTORY_KEEP must not exceed HISTORY_LIMIT, or the end of the erased range would
  // fall before its start.
  if (metrics_history_.size() > HISTORY_LIMIT)
    metrics_history_.erase(metrics_history_.begin(), metrics_history_.end() - HISTORY_KEEP);
}

LeverageStats LeverageOptimizer::get_optimization_stats() const {
  LeverageStats stats;
  // Counts the records held now, so it drops after a trim, while the average, minimum and maximum
  // cover at most the newest STATS_WINDOW.
  stats.total_calculations = metrics_history_.size();
  // The code below reads the first and last records and divides by their number, so an empty
  // history must leave here.
  if (metrics_history_.empty()) return stats;
  auto first = metrics_history_.size() > STATS_WINDOW ? metrics_history_.end() - STATS_WINDOW : metrics_history_.begin();
  double sum = 0.0, lo = first->leverage, hi = first->leverage;
  std::size_t n = 0;
  for (auto it = first; it != metrics_history_.end(); ++it, ++n) {
    sum += it->leverage;
    lo = std::min(lo, it->leverage);
    hi = std::max(hi, it->leverage);
  }
  stats.avg_leverage = sum / static_cast<double>(n);
  stats.min_leverage = lo;
  stats.max_leverage = hi;
  stats.last_leverage = metrics_history_.back().leverage;
  return stats;
}

}  // namespace corvantis::trading

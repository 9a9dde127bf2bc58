#pragma once
// Turns signal quality and account condition into an effective leverage
// between a configured minimum and maximum, by multiplying a base leverage with
// five factors: signal confidence, market volatility, drawdown, win rate and
// losing streak. Lot sizes are scaled by the leverage over the base.
// Used on the trading thread only.
#include <deque>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/common/time.h"

namespace corvantis::trading {

// Metrics for leverage calculation.
struct LeverageMetrics {
  double signal_confidence;   // percent 0-100
  double account_volatility;  // ratio to normal, 1.0 normal
  double current_drawdown;    // percent, negative below the equity peak
  double win_rate;            // percent
  int trade_count;
  int streak_wins;
  int streak_losses;
  double daily_pnl_pct;  // stored with the metrics; the calculation does not use it
};

// Configuration for leverage optimizer.
struct LeverageConfig {
  double base_leverage = 50.0;
  double min_leverage = 50.0;
  double max_leverage = 500.0;
  double confidence_min = 30.0;
  double confidence_neutral = 50.0;
  double confidence_max = 85.0;
  double volatility_low = 0.8;
  double volatility_high = 1.2;
  double drawdown_safety_threshold = -2.0;
  double drawdown_emergency_level = -5.0;
  int min_trades_for_wr = 20;
  double wr_boost_threshold = 55.0;
};

// Market volatility classification.
enum class VolatilityLevel { VERY_LOW, LOW, NORMAL, HIGH, VERY_HIGH };
double value_of(VolatilityLevel level);  // 0.8, 0.9, 1.0, 1.1, 1.2
// Signal confidence tiers.
enum class ConfidenceLevel { VERY_LOW, LOW, MEDIUM, HIGH, VERY_HIGH };
double value_of(ConfidenceLevel level);  // 0.15, 0.5, 0.75, 1.25, 1.5

struct LeverageRecord {
  common::TimePoint timestamp;  // UTC
  LeverageMetrics metrics;
  double leverage;
  // "timestamp" as zone-less UTC ISO text, "metrics", "leverage".
  nlohmann::ordered_json to_json() const;
};

struct LeverageStats {
  std::size_t total_calculations = 0;
  // Over the newest 100 records; absent without records.
  std::optional<double> avg_leverage, min_leverage, max_leverage, last_leverage;
  nlohmann::ordered_json to_json() const;
};

class LeverageOptimizer {
 public:
  static constexpr std::size_t HISTORY_LIMIT = 1000;
  static constexpr std::size_t HISTORY_KEEP = 500;
  static constexpr std::size_t STATS_WINDOW = 100;

  explicit LeverageOptimizer(std::optional<LeverageConfig> config = std::nullopt);

  // The clamped effective leverage; base_leverage when the metrics hold a
  // value that is not a finite number.
  double calculate_leverage(const LeverageMetrics& metrics) const;
  double _confidence_multiplier(double confidence) const;
  double _volatility_factor(double volatility) const;
  double _drawdown_safety_factor(double current_drawdown) const;
  double _win_rate_boost(double win_rate, int trade_count) const;
  double _streak_safety_factor(int streak_wins, int streak_losses) const;

  // base_lot x leverage / base_leverage, unrounded. Throws std::domain_error
  // when base_leverage is 0.
  double calculate_lot_size(double base_lot, double leverage) const;

  void update_leverage_history(const std::string& symbol, double leverage);
  std::optional<double> get_current_leverage(const std::string& symbol) const;
  void record_metrics(const LeverageMetrics& metrics);
  LeverageStats get_optimization_stats() const;

  const LeverageConfig& config() const { return config_; }
  const std::deque<LeverageRecord>& metrics_history() const { return metrics_history_; }

 private:
  LeverageConfig config_;
  std::map<std::string, double> leverage_history_;
  std::deque<LeverageRecord> metrics_history_;
};

}  // namespace corvantis::trading

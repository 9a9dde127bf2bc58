#pragma once
// How well an open position uses the capital it ties up, 0.0 (trapped) to 1.0
// (excellent): a fixed weighted sum of five piecewise curves over return on
// margin, holding time, profit kept, volatility and margin share.
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace corvantis::trading::position_intelligence {

struct CapitalMetrics {
  double position_size_lots = 0.0;
  double entry_price = 0.0;
  double current_price = 0.0;
  double current_pnl_pips = 0.0;
  double position_age_seconds = 0.0;
  double margin_locked = 0.0;
  double total_account_margin = 0.0;
  double max_profit_seen_pips = 0.0;
  double max_loss_seen_pips = 0.0;
  double time_positive_seconds = 0.0;
  double time_negative_seconds = 0.0;
  std::string direction = "BUY";
  double volatility_expansion_ratio = 1.0;  // 1.0 = normal
};

// The five components and the score, each rounded to 3 places.
struct EfficiencyBreakdown {
  double roi_score = 0.0;
  double time_efficiency = 0.0;
  double risk_reward = 0.0;
  double volatility_impact = 0.0;
  double margin_utilization = 0.0;
  double final_efficiency = 0.0;
};

class CapitalEfficiencyCalculator {
 public:
  CapitalEfficiencyCalculator() = default;

  // The unrounded score (0..1) and its breakdown; both are remembered.
  std::pair<double, EfficiencyBreakdown> compute_efficiency_score(const CapitalMetrics& metrics);

  static double _compute_roi_score(const CapitalMetrics& metrics);
  static double _compute_time_efficiency(const CapitalMetrics& metrics);
  static double _compute_risk_reward(const CapitalMetrics& metrics);
  static double _compute_volatility_impact(const CapitalMetrics& metrics);
  static double _compute_margin_utilization(const CapitalMetrics& metrics);

  static std::string get_efficiency_recommendation(double efficiency_score);

  double last_score() const;
  std::optional<EfficiencyBreakdown> last_breakdown() const;

 private:
  mutable std::mutex mutex_;
  double last_score_ = 0.0;
  std::optional<EfficiencyBreakdown> last_breakdown_;
};

CapitalEfficiencyCalculator& get_efficiency_calculator();

}  // namespace corvantis::trading::position_intelligence

/*
 * Rates an open position's use of capital by blending five piecewise curves. The curve functions
 * are static and read only the metrics passed in; `compute_efficiency_score` weights their
 * results, clamps the sum and stores it under a mutex. The getters return the last stored result,
 * so on the shared instance they reflect whichever caller computed most recently.
 */
#include "app/trading/position_intelligence/capital_efficiency.h"

#include <algorithm>

#include "app/common/pytext.h"

namespace corvantis::trading::position_intelligence {

namespace {

double clamp01(double x) { return std::max(std::min(x, 1.0), 0.0); }

}  // namespace

std::pair<double, EfficiencyBreakdown> CapitalEfficiencyCalculator::compute_efficiency_score(
    const CapitalMetrics& m) {
  double roi = _compute_roi_score(m);
  double time = _compute_time_efficiency(m);
  double rr = _compute_risk_reward(m);
  double vol = _compute_volatility_impact(m);
  double margin = _compute_margin_utilization(m);
  // The weights add up to 1.0 and the components stay within 0 to 1, so the clamp only trims
  // floating-point excess. Rounding happens afterwards and does not feed into the score.
  double score = clamp01(0.25 * roi + 0.30 * time + 0.25 * rr + 0.10 * vol + 0.10 * margin);
  using common::py_round;
  EfficiencyBreakdown b{py_round(roi, 3), py_round(time, 3),   py_round(rr, 3),
                        py_round(vol, 3), py_round(margin, 3), py_round(score, 3)};
  // Score and breakdown are stored together, but each getter locks separately, so two reads in a
  // row may straddle a newer computation.
  std::lock_guard lock(mutex_);
  last_score_ = score;
  last_breakdown_ = b;
  return {score, b};
}

double CapitalEfficiencyCalculator::_compute_roi_score(const CapitalMetrics& m) {
  if (m.margin_locked <= 0) return 0.0;
  // A pip is valued at 10 units of money per lot, for every pair.
  double profit = m.current_pnl_pips * m.position_size_lots * 10;
  // 20 pips on 0.1 lots make a profit of 20; on a margin of 1000 that is 2 percent, which scores
  // 0.75.
  double roi = profit / m.margin_locked * 100;
  if (roi < 0) return 0.05;
  double score;
  if (roi <= 2.0)
    score = roi / 2.0 * 0.75;
  else if (roi <= 5.0)
    score = 0.75 + (roi - 2.0) / 3.0 * 0.25;
  else
    score = 1.0;
  return std::min(score, 1.0);
}

double CapitalEfficiencyCalculator::_compute_time_efficiency(const CapitalMetrics& m) {
  double age = m.position_age_seconds / 60;
  double score;
  if (age < 5)
    score = 0.3 + age / 5 * 0.3;
  else if (age <= 30)
    score = 0.6 + (age - 5) / 25 * 0.4;
  else if (age <= 120)
    score = 1.0 - (age - 30) / 90 * 0.6;
  else
    score = 0.1;
  // Adds up to 0.15 for the share of time spent in profit; the test avoids dividing by a zero age.
  // At 10 minutes with half of them in profit: 0.68 + 0.075 = 0.755.
  if (m.position_age_seconds > 0)
    score = std::min(score + m.time_positive_seconds / m.position_age_seconds * 0.15, 1.0);
  return clamp01(score);
}

double CapitalEfficiencyCalculator::_compute_risk_reward(const CapitalMetrics& m) {
  double base;
  // Both must be positive for the ratio to mean a share of the peak. A profit without a recorded
  // peak falls through to 0.3, like break-even.
  if (m.current_pnl_pips > 0 && m.max_profit_seen_pips > 0) {
    double kept = m.current_pnl_pips / m.max_profit_seen_pips;
    base = kept > 0.8 ? 0.8 : kept > 0.5 ? 0.6 : 0.4;
  } else if (m.current_pnl_pips < 0) {
    base = 0.1;
  } else {
    base = 0.3;
  }
  // A normal ratio of 1.0 already costs 0.1, and the cap is reached at 2.0.
  double penalty = std::min(m.volatility_expansion_ratio * 0.1, 0.2);
  return clamp01(base - penalty);
}

// Falls from 1.0 to 0.5 at a ratio of 1.5 and to 0.2 at 2.0, then slowly to the floor of 0.05,
// reached at 5.0.
double CapitalEfficiencyCalculator::_compute_volatility_impact(const CapitalMetrics& m) {
  double v = m.volatility_expansion_ratio;
  double score;
  if (v <= 1.0)
    score = 1.0;
  else if (v <= 1.5)
    score = 1.0 - (v - 1.0) * 1.0;
  else if (v <= 2.0)
    score = 0.5 - (v - 1.5) * 0.6;
  else
    score = std::max(0.2 - (v - 2.0) * 0.05, 0.05);
  return clamp01(score);
}

double CapitalEfficiencyCalculator::_compute_margin_utilization(const CapitalMetrics& m) {
  // With no account margin there is no share to compute, so the middle value is returned.
  // Otherwise a share of 12.5 percent, for example, gives 1.0 - 0.1 = 0.9.
  if (m.total_account_margin <= 0) return 0.5;
  double share = m.margin_locked / m.total_account_margin * 100;
  if (share < 5) return 1.0;
  if (share <= 20) return 1.0 - (share - 5) / 15 * 0.2;
  if (share <= 40) return 0.8 - (share - 20) / 20 * 0.2;
  if (share <= 60) return 0.6 - (share - 40) / 20 * 0.3;
  if (share <= 80) return 0.3 - (share - 60) / 20 * 0.2;
  return 0.1;
}

std::string CapitalEfficiencyCalculator::get_efficiency_recommendation(double s) {
  if (s >= 0.8) return "🟢 EXCELLENT - Hold and let profit run";
  if (s >= 0.6) return "🟢 GOOD - Position performing well";
  if (s >= 0.4) return "🟡 FAIR - Consider timing to exit";
  if (s >= 0.2) return "🟠 WEAK - Consider closing";
  return "🔴 POOR - Close position and free capital";
}

double CapitalEfficiencyCalculator::last_score() const {
  std::lock_guard lock(mutex_);
  return last_score_;
}

std::optional<EfficiencyBreakdown> CapitalEfficiencyCalculator::last_breakdown() const {
  std::lock_guard lock(mutex_);
  return last_breakdown_;
}

CapitalEfficiencyCalculator& get_efficiency_calculator() {
  static CapitalEfficiencyCalculator calculator;
  return calculator;
}

}  // namespace corvantis::trading::position_intelligence

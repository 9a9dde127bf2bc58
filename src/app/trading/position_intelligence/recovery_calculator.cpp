/*
 * Scores a losing position's chance of recovery and turns that score into text or a decision. The
 * compute call scores the elapsed time, scales it by alignment, applies the remaining terms and
 * clamps the sum to 0..1. It then stores the factors and the time under a mutex. The status
 * message and the decision are static and read none of that stored state, so the caller passes the
 * probability and times to them. Times come in as seconds and are shown as minutes.
 */
#include "app/trading/position_intelligence/recovery_calculator.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "app/common/logging.h"
#include "app/common/pytext.h"

namespace corvantis::trading::position_intelligence {

namespace {

const char* kLogger = "app.trading.position_intelligence.recovery_calculator";

}  // namespace

// The doubled braces are format escapes that print one literal brace each.
std::string RecoveryBreakdown::to_text() const {
  using common::float_repr;
  return fmt::format(
      "{{'time_decay': {}, 'alignment_penalty': {}, 'support_bonus': {}, 'volatility_penalty': {}, "
      "'ml_bonus': {}, 'attempt_penalty': {}, 'final_probability': {}}}",
      float_repr(time_decay), float_repr(alignment_penalty), float_repr(support_bonus),
      float_repr(volatility_penalty), float_repr(ml_bonus), float_repr(attempt_penalty),
      float_repr(final_probability));
}

// With a limit of 1800 s, 720 s is x = 0.4 and scores the peak of 0.65. Just under 1260 s the
// floor still gives 0.1, while at 1260 s (x = 0.7) the bare curve gives about 0.029.
double RecoveryProbabilityCalculator::_compute_time_decay(double t, double limit) {
  if (t <= 0) return 0.3;
  if (t >= limit) return 0.0;  // also every positive t when the limit is 0 or less
  double x = t / limit;
  double score = 0.65 * std::exp(-((x - 0.4) * (x - 0.4)) / 0.0288);
  // A floor while the position is young enough to come back; none from 70 %
  // of the allowed time on, so the score can fall away towards the limit.
  if (x < 0.7) score = std::max(score, 0.1);
  return score;
}

std::pair<double, RecoveryBreakdown> RecoveryProbabilityCalculator::compute_recovery_probability(
    const RecoveryFactors& f) {
  double time_decay = _compute_time_decay(f.time_in_negative_seconds, f.max_recovery_time_allowed_seconds);
  double alignment = 1.0 - f.tf_alignment_score * 0.3;
  double support = (f.is_near_support_level || f.has_structural_support) ? 0.15 : 0.0;
  // Only volatility above normal costs anything: a ratio of 2.0 takes off 0.15, the cap of 0.2 is
  // reached near 2.33, and a ratio below 1.0 earns no bonus.
  double volatility = std::max(std::min((f.volatility_ratio - 1.0) * 0.15, 0.2), 0.0);
  double ml_bonus = 0.0;
  // Sentiment only opens the gate; confidence sets the size, so 0.8 adds 0.08.
  if (f.ml_confidence > 0.6 && f.ml_sentiment_score > 0.3) ml_bonus = std::min(f.ml_confidence * 0.1, 0.1);
  double attempts = f.recovery_attempts * 0.15;

  // At the time peak with alignment 0, support and one attempt, this is 0.65 + 0.15 - 0.15 = 0.65.
  // Past attempts can push the sum below zero, hence the clamp.
  double probability = time_decay * alignment - volatility + support + ml_bonus - attempts;
  probability = std::max(std::min(probability, 1.0), 0.0);

  using common::py_round;
  // Filled by position, so the order must match the fields of RecoveryBreakdown.
  RecoveryBreakdown b{py_round(time_decay, 3), py_round(alignment, 3), py_round(support, 3),
                      py_round(volatility, 3), py_round(ml_bonus, 3),  py_round(attempts, 3),
                      py_round(probability, 3)};
  {
    // One lock covers both writes, but the two getters lock separately, so a pair read through
    // them may come from different calls.
    std::lock_guard lock(mutex_);
    last_computed_factors_ = f;
    last_computed_time_ = common::now();
  }
  auto log = common::get_logger(kLogger);
  if (log->should_log(spdlog::level::debug)) log->debug("Recovery probability: {}", b.to_text());
  return {probability, b};
}

std::string RecoveryProbabilityCalculator::get_recovery_status_message(double p, double t) {
  std::string percent = common::format_percent(p, 0);
  std::string minutes = common::format_fixed(t / 60.0, 0);
  if (p > 0.6) return fmt::format("🟢 STRONG recovery setup ({} prob) - Hold {}min", percent, minutes);
  if (p > 0.45) return fmt::format("🟡 MODERATE recovery prob ({}) - Monitor {}min", percent, minutes);
  if (p > 0.3) return fmt::format("🟠 WEAK recovery chance ({}) - Consider exit {}min", percent, minutes);
  return fmt::format("🔴 CRITICAL - Recovery prob {}, exit NOW", percent);
}

// The first matching rule wins, so a position past its limit exits however high its probability.
// The exit branches rely on allow_recovery starting as false. A probability of exactly 0.45 with
// alignment 0.3 is a HOLD.
RecoveryDecision RecoveryProbabilityCalculator::get_recovery_decision(double p, double t, double limit,
                                                                      double tf_alignment) {
  RecoveryDecision d;
  d.recovery_probability = p;
  d.time_in_negative_minutes = common::py_round(t / 60.0, 1);
  if (t > limit) {
    d.reasoning = "Time limit exceeded";
    d.suggested_action = "EXIT";
  } else if (p < 0.25) {
    d.reasoning = "Recovery probability too low";
    d.suggested_action = "EXIT";
  } else if (tf_alignment < 0.3) {
    d.reasoning = "Multi-timeframe alignment broken";
    d.suggested_action = "EXIT";
  } else if (p < 0.45) {
    d.allow_recovery = true;
    d.reasoning = "Weak recovery signal, monitor closely";
    d.suggested_action = "MONITOR";
  } else {
    d.allow_recovery = true;
    d.reasoning = "Recovery probability strong enough";
    d.suggested_action = "HOLD";
  }
  return d;
}

std::optional<RecoveryFactors> RecoveryProbabilityCalculator::last_computed_factors() const {
  std::lock_guard lock(mutex_);
  return last_computed_factors_;
}

std::optional<common::TimePoint> RecoveryProbabilityCalculator::last_computed_time() const {
  std::lock_guard lock(mutex_);
  return last_computed_time_;
}

RecoveryProbabilityCalculator& get_recovery_calculator() {
  static RecoveryProbabilityCalculator calculator;
  return calculator;
}

}  // namespace corvantis::trading::position_intelligence

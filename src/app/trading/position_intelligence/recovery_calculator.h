#pragma once
// How likely a losing position is to come back: a bell curve over the time
// spent in the negative (peak at 40 % of the allowed time, zero at the limit),
// adjusted by timeframe alignment, support, volatility, sentiment and the
// recovery attempts already made.
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/common/time.h"

namespace corvantis::trading::position_intelligence {

struct RecoveryFactors {
  double time_in_negative_seconds = 0.0;
  double max_recovery_time_allowed_seconds = 1800.0;
  double tf_alignment_score = 0.0;
  bool has_structural_support = true;
  bool is_near_support_level = false;
  double volatility_ratio = 1.0;   // 1.0 = normal volatility
  double ml_sentiment_score = 0.0; // -1.0 .. +1.0
  double ml_confidence = 0.0;      // 0 .. 1
  // Carried with the record; the probability does not read them.
  double drawdown_pips = 0.0;
  double max_profit_ever_seen = 0.0;
  int recovery_attempts = 0;
  int max_recovery_attempts = 2;
};

// The components of one probability, each rounded to 3 places.
struct RecoveryBreakdown {
  double time_decay = 0.0;
  double alignment_penalty = 0.0;
  double support_bonus = 0.0;
  double volatility_penalty = 0.0;
  double ml_bonus = 0.0;
  double attempt_penalty = 0.0;
  double final_probability = 0.0;

  // "{'time_decay': 0.3, 'alignment_penalty': 1.0, ...}"
  std::string to_text() const;
};

struct RecoveryDecision {
  bool allow_recovery = false;
  double recovery_probability = 0.0;
  std::string reasoning;
  std::string suggested_action;  // "EXIT", "MONITOR" or "HOLD"
  double time_in_negative_minutes = 0.0;
};

class RecoveryProbabilityCalculator {
 public:
  RecoveryProbabilityCalculator() = default;

  // The unrounded probability (0..1) and its breakdown; remembers the factors
  // and the time of the call.
  std::pair<double, RecoveryBreakdown> compute_recovery_probability(const RecoveryFactors& factors);

  static double _compute_time_decay(double time_in_negative_seconds, double max_time_allowed_seconds);
  static std::string get_recovery_status_message(double probability, double time_in_negative_seconds);
  static RecoveryDecision get_recovery_decision(double probability, double time_in_negative_seconds,
                                                double max_allowed_time_seconds, double tf_alignment);

  std::optional<RecoveryFactors> last_computed_factors() const;
  std::optional<common::TimePoint> last_computed_time() const;

 private:
  mutable std::mutex mutex_;
  std::optional<RecoveryFactors> last_computed_factors_;
  std::optional<common::TimePoint> last_computed_time_;
};

RecoveryProbabilityCalculator& get_recovery_calculator();

}  // namespace corvantis::trading::position_intelligence

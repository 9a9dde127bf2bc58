#pragma once
// Technical sentiment of an open position's market: thirteen technical and
// performance features in, (sentiment -1..+1, confidence) out, from a fixed
// weighted heuristic. The hook for an outside model answers with the same
// heuristic: no trained model is attached.
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/common/time.h"

namespace corvantis::trading::position_intelligence {

struct MLFeatures {
  double rsi_1m = 50.0;
  double rsi_15m = 50.0;
  double rsi_1h = 50.0;
  double rsi_4h = 50.0;
  bool close_above_sma_20 = false;
  bool close_above_sma_50 = false;
  bool close_above_ema_200 = false;
  double atr_expansion_ratio = 1.0;
  int hour_of_day = 0;   // 0-23
  int day_of_week = 0;   // Monday 0 .. Sunday 6
  double recent_pnl_pips = 0.0;
  double win_rate_recent = 0.5;
  int consecutive_losses = 0;
};

struct SentimentPrediction {
  double sentiment = 0.0;
  double confidence = 0.0;
  common::TimePoint timestamp;
  struct Summary {
    double rsi_1h = 0.0;
    double atr_expansion = 0.0;
    double win_rate = 0.0;
  } features_summary;
};

struct SentimentPredictionStats {
  double avg_sentiment = 0.0;
  double avg_confidence = 0.0;
  std::size_t predictions_count = 0;
  std::string recent_bias;  // "bullish" or "bearish"
};

class MLSentimentValidator {
 public:
  static constexpr std::size_t kMaxHistory = 1000;
  static constexpr std::size_t kStatsWindow = 100;

  MLSentimentValidator() = default;

  // (sentiment, confidence), recorded in the history.
  std::pair<double, double> compute_sentiment(const MLFeatures& features, bool use_external_model = false);
  static std::pair<double, double> _fallback_technical_model(const MLFeatures& features);
  static std::pair<double, double> _call_external_model(const MLFeatures& features);

  static std::string get_sentiment_description(double sentiment);
  static bool should_confirm_recovery(double ml_sentiment, double ml_confidence, double recovery_probability);
  static double get_entry_confidence(double ml_sentiment, double ml_confidence, double multi_tf_alignment);
  // Nothing while the history is empty.
  std::optional<SentimentPredictionStats> get_prediction_stats() const;

  bool model_available() const { return false; }
  bool use_fallback_model() const { return true; }
  std::optional<SentimentPrediction> last_prediction() const;
  std::size_t history_size() const;

 private:
  mutable std::mutex mutex_;
  std::optional<SentimentPrediction> last_prediction_;
  std::deque<SentimentPrediction> prediction_history_;
};

MLSentimentValidator& get_ml_validator();

}  // namespace corvantis::trading::position_intelligence

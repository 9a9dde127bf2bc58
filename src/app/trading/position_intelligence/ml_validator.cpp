/*
 * Scores market features with fixed thresholds and weights, and turns such scores into
 * descriptions, recovery confirmations and entry confidences. compute_sentiment is the stateful
 * entry: it scores, then stores the result as the latest prediction and in a bounded history, both
 * under one mutex. The statistics and getters read that state under the same mutex, while the
 * scoring and judging methods depend on their arguments alone.
 */
#include "app/trading/position_intelligence/ml_validator.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "app/common/logging.h"
#include "app/common/pytext.h"

namespace corvantis::trading::position_intelligence {

namespace {

const char* kLogger = "app.trading.position_intelligence.ml_validator";

double clamp(double x, double lo, double hi) { return std::max(lo, std::min(hi, x)); }

}  // namespace

std::pair<double, double> MLSentimentValidator::compute_sentiment(const MLFeatures& f, bool use_external_model) {
  auto [sentiment, confidence] =
      (use_external_model && model_available()) ? _call_external_model(f) : _fallback_technical_model(f);
  SentimentPrediction p{sentiment, confidence, common::now(), {f.rsi_1h, f.atr_expansion_ratio, f.win_rate_recent}};
  {
    // The lock covers both updates, so the latest prediction and the end of the history change
    // together; logging happens after its release.
    std::lock_guard lock(mutex_);
    last_prediction_ = p;
    prediction_history_.push_back(p);
    // One entry is added per call, so dropping one is enough to hold the limit.
    if (prediction_history_.size() > kMaxHistory) prediction_history_.pop_front();
  }
  auto log = common::get_logger(kLogger);
  if (log->should_log(spdlog::level::debug)) {
    std::string s = common::format_fixed(sentiment, 2);
    // Gives values without a minus an explicit plus, as in "+0.45".
    if (s[0] != '-') s.insert(0, "+");
    log->debug("ML sentiment: {} (confidence: {})", s, common::format_percent(confidence, 0));
  }
  return {sentiment, confidence};
}

// Example: RSI average 65 (0.4), all three trend flags (1.0), win rate 0.5 with flat pips (0.0)
// and hour 10 (0.1) sum to 0.12 + 0.3 + 0.005 = 0.425. Divided by 0.95 that is a sentiment of
// about 0.45, and with an ATR ratio of 1.0 the confidence is about 0.68.
std::pair<double, double> MLSentimentValidator::_fallback_technical_model(const MLFeatures& f) {
  double rsi_avg = (f.rsi_1m + f.rsi_15m + f.rsi_1h + f.rsi_4h) / 4;
  // A high RSI counts as upward momentum, not as overbought. Lower bounds are inclusive: 30 gives
  // -0.4 and 70 gives 0.8.
  double rsi_signal = rsi_avg < 30 ? -0.8 : rsi_avg < 40 ? -0.4 : rsi_avg < 60 ? 0.0 : rsi_avg < 70 ? 0.4 : 0.8;

  int trend_count = int(f.close_above_ema_200) + int(f.close_above_sma_50) + int(f.close_above_sma_20);
  // Counts 0, 1, 2 and 3 map to -1, -0.33, 0.33 and 1.
  double trend_signal = clamp((trend_count - 1.5) / 1.5, -1.0, 1.0);

  // Volatility gives no direction; through its weight it only pulls the
  // mean towards zero, and it chooses the confidence formula below.
  double volatility_signal = 0.0;

  // Together with the pip adjustment this stays within -0.5 to 0.5.
  double perf_signal = f.win_rate_recent > 0.6 ? 0.3 : f.win_rate_recent > 0.4 ? 0.0 : -0.3;
  if (f.recent_pnl_pips > 50) perf_signal += 0.2;
  else if (f.recent_pnl_pips < -50) perf_signal -= 0.2;

  double time_signal = (f.hour_of_day >= 8 && f.hour_of_day <= 16) ? 0.1 : -0.1;

  const std::array<double, 5> signals{rsi_signal, trend_signal, volatility_signal, perf_signal, time_signal};
  // The weights add up to 0.95, hence the division below. With the signal limits above, the
  // sentiment can reach about 0.65 either way.
  const std::array<double, 5> weights{0.3, 0.3, 0.15, 0.15, 0.05};
  double total_weight = 0, weighted = 0;
  for (std::size_t i = 0; i < signals.size(); ++i) {
    total_weight += weights[i];
    weighted += signals[i] * weights[i];
  }
  if (total_weight == 0) return {0.0, 0.3};
  double sentiment = clamp(weighted / total_weight, -1.0, 1.0);
  double strength = std::fabs(sentiment);
  // Strong volatility lowers both base and slope: strength 0.5 gives 0.55 instead of 0.70. This
  // feeds the 0.55 threshold in should_confirm_recovery.
  double confidence = f.atr_expansion_ratio > 1.5 ? 0.4 + 0.3 * strength : 0.5 + 0.4 * strength;
  return {sentiment, confidence};
}

std::pair<double, double> MLSentimentValidator::_call_external_model(const MLFeatures& f) {
  common::get_logger(kLogger)->warn("External ML model not configured, using fallback");
  return _fallback_technical_model(f);
}

std::string MLSentimentValidator::get_sentiment_description(double s) {
  // Bounds are strict, so exactly 0.6 is still a bias and exactly -0.3 is already a sell bias.
  if (s > 0.6) return "🟢 STRONG BUY signal";
  if (s > 0.3) return "🟢 BUY bias";
  if (s > -0.3) return "⚪ NEUTRAL";
  if (s > -0.6) return "🔴 SELL bias";
  return "🔴 STRONG SELL signal";
}

// Confidence and probability are hard gates. Past them, a sentiment above 0.2 suffices, a middling
// one needs a probability over 0.55, and -0.2 or lower refuses. At confidence 0.6 and probability
// 0.5, sentiment 0.3 confirms but 0.1 does not.
bool MLSentimentValidator::should_confirm_recovery(double sentiment, double confidence, double probability) {
  if (confidence < 0.55) return false;
  if (probability < 0.40) return false;
  if (sentiment > 0.2) return true;
  if (sentiment > -0.2) return probability > 0.55;
  return false;
}

// Sentiment 0.5, confidence 0.7 and alignment 0.8 give 0.85 * 0.7 = 0.595 and 0.48, so 0.238 +
// 0.288 = 0.526. Alignment is scaled twice and contributes at most 0.36 for inputs up to 1.
double MLSentimentValidator::get_entry_confidence(double sentiment, double confidence, double alignment) {
  double ml_component = sentiment < -0.4 ? 0.3 : sentiment < -0.1 ? 0.5 : 0.7 + 0.3 * sentiment;
  double ml_weighted = ml_component * confidence;
  double alignment_weighted = alignment * 0.6;
  return clamp(0.4 * ml_weighted + 0.6 * alignment_weighted, 0.0, 1.0);
}

std::optional<SentimentPredictionStats> MLSentimentValidator::get_prediction_stats() const {
  std::lock_guard lock(mutex_);
  if (prediction_history_.empty()) return std::nullopt;
  // The averages and the bias cover this window, whereas predictions_count reports the whole
  // history held.
  std::size_t n = std::min(kStatsWindow, prediction_history_.size());
  double sum_s = 0, sum_c = 0;
  for (auto it = prediction_history_.end() - static_cast<std::ptrdiff_t>(n); it != prediction_history_.end(); ++it) {
    sum_s += it->sentiment;
    sum_c += it->confidence;
  }
  SentimentPredictionStats s;
  s.avg_sentiment = sum_s / static_cast<double>(n);
  s.avg_confidence = sum_c / static_cast<double>(n);
  s.predictions_count = prediction_history_.size();
  // A sum of exactly zero reads as "bearish".
  s.recent_bias = sum_s > 0 ? "bullish" : "bearish";
  return s;
}

std::optional<SentimentPrediction> MLSentimentValidator::last_prediction() const {
  std::lock_guard lock(mutex_);
  return last_prediction_;
}

std::size_t MLSentimentValidator::history_size() const {
  std::lock_guard lock(mutex_);
  return prediction_history_.size();
}

MLSentimentValidator& get_ml_validator() {
  // Created on first use, with thread-safe initialisation; all callers share its history.
  static MLSentimentValidator validator;
  return validator;
}

}  // namespace corvantis::trading::position_intelligence

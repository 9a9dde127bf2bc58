/*
 * Answers whether to open or close a trade from what the model manager predicts for one pair. Both
 * methods start from a refusal that carries the prediction's confidence and details, and turn it
 * into a yes once their checks pass. Opening uses the filtered signal, while closing uses the
 * plain ensemble prediction and applies its own threshold.
 */
#include "app/trading/ml/ml_signal_generator.h"

#include <algorithm>
#include <cctype>

namespace corvantis::trading::ml {

namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}
}  // namespace

MLSignalGeneratorV2::MLSignalGeneratorV2(std::optional<std::filesystem::path> model_dir, double confidence_threshold,
                                         double high_confidence_threshold, int consistency_required, bool use_ensemble)
    : model_manager_(std::make_unique<ModelManagerV2>(std::move(model_dir), confidence_threshold,
                                                      high_confidence_threshold)),
      consistency_required_(consistency_required),
      use_ensemble_(use_ensemble) {}

TradeAnswer MLSignalGeneratorV2::get_trading_signal(std::string_view pair, const RatesFrame& df,
                                                    const std::optional<std::string>& current_position,
                                                    bool require_high_confidence) {
  auto f = model_manager_->get_filtered_signal(pair, df, require_high_confidence, consistency_required_);
  // The details are moved out of the result here, so later code must write to answer.details and
  // not read f.details.
  TradeAnswer answer{false, std::nullopt, f.confidence, std::move(f.details)};
  if (!f.signal) return answer;
  // An empty position text counts as no position. With "BUY" held and a "buy" signal the answer
  // stays a refusal and action stays empty.
  if (current_position && !current_position->empty() && lower(*current_position) == lower(*f.signal)) {
    answer.details.note = "Already in position";
    return answer;
  }
  answer.should_trade = true;
  answer.action = f.signal;
  return answer;
}

CloseAnswer MLSignalGeneratorV2::should_close_position(std::string_view pair, const RatesFrame& df,
                                                       std::string_view current_position) {
  auto p = model_manager_->get_ensemble_prediction(pair, df);
  CloseAnswer answer{false, p.confidence, std::move(p.details)};
  const std::string held = lower(current_position);
  // Held text other than buy or sell matches neither side, so it leads to no close.
  const bool opposing = (held == "buy" && p.signal == "sell") || (held == "sell" && p.signal == "buy");
  if (opposing && p.confidence >= model_manager_->high_confidence_threshold()) {
    answer.details.close_reason = "Strong opposing signal";
    answer.should_close = true;
  }
  return answer;
}

}  // namespace corvantis::trading::ml

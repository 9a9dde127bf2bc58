#pragma once
// Turns a model manager's predictions into two trading answers for one pair:
// whether to open a trade (taking the position already held into account),
// and whether an open position should be closed because the models predict
// the opposite direction with high confidence.
//
// No program path calls it yet: the engine's machine-learning signals come
// through the signal generator (signals/), which asks the model manager
// itself. It is kept, tested, for a host that wants the trade and close
// answers of one pair without the rest of the signal pipeline.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/trading/ml/model_manager_v2.h"

namespace corvantis::trading::ml {

struct TradeAnswer {
  bool should_trade = false;
  std::optional<std::string> action;  // "buy" or "sell" when should_trade
  double confidence = 0.0;
  MLDetails details;
};

struct CloseAnswer {
  bool should_close = false;
  double confidence = 0.0;
  MLDetails details;
};

class MLSignalGeneratorV2 {
 public:
  // Builds its own manager with the folder and the two thresholds.
  explicit MLSignalGeneratorV2(std::optional<std::filesystem::path> model_dir = std::nullopt,
                               double confidence_threshold = 0.45, double high_confidence_threshold = 0.55,
                               int consistency_required = 2, bool use_ensemble = true);

  // The filtered signal (agreement of the pair's last `consistency_required`
  // predictions); no trade when it is withheld or when the position held is
  // already in its direction ("note": "Already in position").
  TradeAnswer get_trading_signal(std::string_view pair, const RatesFrame& df,
                                 const std::optional<std::string>& current_position = std::nullopt,
                                 bool require_high_confidence = false);
  // Close a held "buy" (or "sell", any case) when the unfiltered ensemble
  // predicts the opposite at or above the high-confidence threshold
  // ("close_reason": "Strong opposing signal").
  CloseAnswer should_close_position(std::string_view pair, const RatesFrame& df, std::string_view current_position);

  ModelManagerV2& model_manager() { return *model_manager_; }
  int consistency_required() const { return consistency_required_; }
  bool use_ensemble() const { return use_ensemble_; }

 private:
  std::unique_ptr<ModelManagerV2> model_manager_;
  int consistency_required_;
  bool use_ensemble_;
};

using MLSignalGenerator = MLSignalGeneratorV2;

}  // namespace corvantis::trading::ml

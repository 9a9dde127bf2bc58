#pragma once
// Checks a fresh signal's direction against the trends of the H1, H4 and D1
// timeframes of the same pair and scales its confidence by how many agree.
// The direction itself is never changed.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "app/common/settings.h"
#include "app/trading/market/data_fetcher.h"

namespace corvantis::trading {

enum class TimeframeAlignment { CONTRARY = 0, WEAK = 1, MODERATE = 2, STRONG = 3, PERFECT = 4 };

// The member name: "PERFECT", "STRONG", ...
const char* to_string(TimeframeAlignment level);
// 1.3, 1.15, 1.0, 0.9, 0.8 from PERFECT down to CONTRARY.
double alignment_multiplier(TimeframeAlignment level);

struct ValidatedSignal {
  std::string direction;
  double confidence = 0.0;  // percent; may exceed 100
};

class MultiFrameValidator {
 public:
  // `feature_engine` is any feature engine; only whether there is one
  // matters. Settings read once, here: "enable_multiframe_validation",
  // "multiframe_min_bars" and "multiframe_min_multiplier".
  explicit MultiFrameValidator(std::shared_ptr<DataFetcher> data_fetcher = nullptr,
                               std::shared_ptr<const void> feature_engine = nullptr,
                               common::EngineSettings settings = nullptr);

  // The base direction with its confidence times the alignment multiplier
  // (never below min_multiplier); unchanged when switched off or on failure.
  // `current_price` is not used.
  ValidatedSignal validate_signal(const std::string& symbol, const std::string& base_signal_direction,
                                  double base_confidence, double current_price);

  // "buy", "sell" or nothing for one timeframe of the pair.
  std::optional<std::string> get_signal(const std::string& symbol, const std::string& timeframe) const;
  std::optional<std::string> calculate_trend_direction(std::span<const double> closes,
                                                       const std::string& symbol,
                                                       const std::string& timeframe) const;

  // Exponential average seeded with the simple mean of the oldest `period`
  // values, then run over every later value; the mean of all values when
  // there are fewer than `period`.
  static double calculate_ema(std::span<const double> data, std::size_t period);
  // (matching frames, frames with a direction); a verdict matches only when
  // its text equals the base direction exactly.
  static std::pair<int, int> count_alignment(const std::string& base_direction,
                                             const std::optional<std::string>& h1,
                                             const std::optional<std::string>& h4,
                                             const std::optional<std::string>& d1);
  static TimeframeAlignment get_alignment_level(std::pair<int, int> match_count_and_total);
  // A bare match count is taken out of three frames.
  static TimeframeAlignment get_alignment_level(int match_count);

  bool enabled() const noexcept { return enabled_; }
  int min_bars() const noexcept { return min_bars_; }
  double min_multiplier() const noexcept { return min_multiplier_; }
  const common::EngineSettings& settings() const noexcept { return settings_; }

 private:
  void log_alignment(const std::string& symbol, const std::string& base_direction, double base_confidence,
                     const std::optional<std::string>& h1, const std::optional<std::string>& h4,
                     const std::optional<std::string>& d1, TimeframeAlignment level, double multiplier,
                     double adjusted_confidence) const;

  std::shared_ptr<DataFetcher> data_fetcher_;
  std::shared_ptr<const void> feature_engine_;
  common::EngineSettings settings_;
  // Read from the settings as the validator is built.
  bool enabled_ = false;
  int min_bars_ = 0;
  double min_multiplier_ = 0.0;
};

// The entry point for signals: unchanged without a validator or when it is
// switched off.
ValidatedSignal apply_multiframe_validation(MultiFrameValidator* validator, const std::string& symbol,
                                            const std::string& signal_direction, double signal_confidence,
                                            double current_price);

std::shared_ptr<MultiFrameValidator> create_multiframe_validator(std::shared_ptr<DataFetcher> data_fetcher,
                                                                 std::shared_ptr<const void> feature_engine,
                                                                 common::EngineSettings settings = nullptr);

}  // namespace corvantis::trading

#pragma once
// Helpers of the signal generator's tests: candle series with a known shape,
// a stand-in for the prediction package, and a generator built on a fresh
// process-wide regime analyzer.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/common/pytext.h"
#include "app/common/settings.h"
#include "app/common/time.h"
#include "app/trading/market/market_regime.h"
#include "app/trading/signals/signal_generator.h"

namespace corvantis::trading::testing {

// Tuesday 2024-06-18 12:00:00 UTC, market open.
inline constexpr std::int64_t kTuesdayNoon = 1718712000;

// Candles on the given closes, one hour apart, high and low `half_range`
// around the close, the previous close as open.
inline RatesArray bars(const std::vector<double>& closes, double half_range = 0.0005,
                       std::int64_t step_seconds = 3600, std::int64_t first = kTuesdayNoon) {
  RatesArray out;
  for (std::size_t i = 0; i < closes.size(); ++i) {
    mt5::Rate r;
    r.time = first + static_cast<std::int64_t>(i) * step_seconds;
    r.open = i ? closes[i - 1] : closes[i];
    r.close = closes[i];
    r.high = closes[i] + half_range;
    r.low = closes[i] - half_range;
    r.tick_volume = 100;
    r.spread = 12;
    out.push_back(r);
  }
  return out;
}

inline std::vector<double> line(std::size_t n, double start, double step) {
  std::vector<double> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back(start + step * static_cast<double>(i));
  return v;
}

// A steady trend of `n` closes (`step` per bar) whose last 14 bars pull back
// against it by `pullback` per bar: the basic scoring sees RSI at its
// extreme against the trend while price, MACD and EMAs still follow it.
inline std::vector<double> trend_with_pullback(std::size_t n, double step, double pullback) {
  std::vector<double> v = line(n - 14, 1.1, step);
  for (std::size_t i = 0; i < 14; ++i) v.push_back(v.back() - pullback);
  return v;
}

// The prediction package answering what the test says.
class FakePredictionModels final : public PredictionModels {
 public:
  explicit FakePredictionModels(ml::MLPrediction answer, bool ensemble = true)
      : answer(std::move(answer)), ensemble(ensemble) {}

  bool offers_ensemble_prediction() const override { return ensemble; }
  ml::MLPrediction get_ensemble_prediction(const std::string& pair, const ml::RatesFrame& df) override {
    return ask(pair, df);
  }
  ml::MLPrediction predict(const std::string& pair, const ml::RatesFrame& df) override { return ask(pair, df); }

  ml::MLPrediction answer;
  bool ensemble;
  bool fail = false;
  int calls = 0;
  std::size_t last_rows = 0;

 private:
  ml::MLPrediction ask(const std::string&, const ml::RatesFrame& df) {
    ++calls;
    last_rows = df.rows();
    if (fail) throw std::out_of_range("no column: volume");
    return answer;
  }
};

// An ensemble answer with `members` model predictions in its details.
inline ml::MLPrediction ensemble_answer(const std::string& signal, double confidence, int members = 3) {
  ml::MLPrediction p;
  p.signal = signal;
  p.confidence = confidence;
  ml::EnsembleDetails& d = p.details.ensemble.emplace();
  d.pair = "EURUSD";
  d.regime = "trend";
  d.ensemble_probabilities = {0.1, 0.2, 0.7};
  const char* types[] = {"trend", "range", "volatility"};
  for (int i = 0; i < members; ++i) d.model_predictions[types[i]] = {signal, confidence, 0.4};
  d.confidence_level = "high";
  return p;
}

// Every test starts from a new process-wide regime analyzer (which the first
// generator then creates with its settings) in a scratch home folder.
class SignalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_regime_analyzer();
    common::set_time_source(clock);
  }
  void TearDown() override {
    reset_regime_analyzer();
    common::set_time_source(nullptr);
  }

  std::unique_ptr<SignalGenerator> generator(ModelObject models, nlohmann::json settings = nlohmann::json::object(),
                                             std::shared_ptr<DataFetcher> fetcher = nullptr,
                                             std::shared_ptr<const placeholder::FeatureEngine> features = nullptr) {
    if (!settings.contains("enable_multiframe_validation")) settings["enable_multiframe_validation"] = false;
    this->settings = common::make_settings(settings);
    return std::make_unique<SignalGenerator>(std::move(models), std::move(features), std::move(fetcher),
                                             this->settings);
  }

  std::unique_ptr<SignalGenerator> basic_generator(nlohmann::json settings = nlohmann::json::object()) {
    auto g = generator(std::shared_ptr<ModelLoader>{}, std::move(settings));
    g->set_trading_mode(TradingMode::BASIC);
    return g;
  }

  std::shared_ptr<common::ManualTimeSource> clock =
      std::make_shared<common::ManualTimeSource>(common::from_seconds(kTuesdayNoon));
  common::EngineSettings settings;
};

}  // namespace corvantis::trading::testing

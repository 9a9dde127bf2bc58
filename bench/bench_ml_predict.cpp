// One machine-learning scan of one pair: the feature table of 500 bars, the
// regime choice, the three regime models of the fixture folder (an ensemble
// of a LightGBM and an XGBoost model, an XGBoost model, a two-class LightGBM
// model) and the weighted vote. Models are loaded before timing starts, as
// after the engine's first scan.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "app/common/logging.h"
#include "app/trading/ml/model_manager_v2.h"
#include "platform/ta/csv.h"

namespace {

using namespace corvantis::trading::ml;

RatesFrame fixture_bars(std::size_t rows) {
  const auto t = corvantis::ta::read_csv_file(std::string(CORVANTIS_FIXTURES) + "/ta/eurusd_m15.csv");
  const std::size_t begin = t.rows() - rows;
  auto cut = [&](const char* name) {
    const auto& c = t[name];
    return Column(c.begin() + static_cast<std::ptrdiff_t>(begin), c.end());
  };
  TimeIndex time(t.time_index().begin() + static_cast<std::ptrdiff_t>(begin), t.time_index().end());
  return make_rates_frame(std::move(time), cut("open"), cut("high"), cut("low"), cut("close"), cut("tick_volume"),
                          cut("spread"));
}

void BM_EnsemblePrediction(benchmark::State& state) {
  corvantis::common::set_log_level(spdlog::level::err);
  ModelManagerV2 manager(std::filesystem::path(CORVANTIS_FIXTURES) / "models");
  const RatesFrame bars = fixture_bars(500);
  auto first = manager.get_ensemble_prediction("EURUSD", bars);
  if (first.is_refusal() || first.details.ensemble->model_predictions.size() != 3)
    throw std::runtime_error("the fixture models did not all answer");
  for (auto _ : state) {
    auto p = manager.get_ensemble_prediction("EURUSD", bars);
    benchmark::DoNotOptimize(p.confidence);
  }
}
BENCHMARK(BM_EnsemblePrediction)->Unit(benchmark::kMicrosecond);

// The single-model prediction of the same scan: the feature table, its
// checks and the "all" model.
void BM_SingleModelPrediction(benchmark::State& state) {
  corvantis::common::set_log_level(spdlog::level::err);
  ModelManagerV2 manager(std::filesystem::path(CORVANTIS_FIXTURES) / "models", 0.45, 0.55, false);
  const RatesFrame bars = fixture_bars(500);
  if (manager.predict("EURUSD", bars).is_refusal()) throw std::runtime_error("no prediction");
  for (auto _ : state) {
    auto p = manager.predict("EURUSD", bars);
    benchmark::DoNotOptimize(p.confidence);
  }
}
BENCHMARK(BM_SingleModelPrediction)->Unit(benchmark::kMicrosecond);

}  // namespace

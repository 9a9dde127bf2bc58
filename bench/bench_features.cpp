// The feature table of one pair as every scan builds it: 500 bars of the
// reference EURUSD file through all twelve feature groups, then the feature
// bridge. Also the groups alone, to show where the time goes.
#include <benchmark/benchmark.h>

#include <vector>

#include "app/common/logging.h"
#include "app/trading/ml/feature_bridge.h"
#include "app/trading/ml/feature_engine_v2.h"
#include "platform/ta/csv.h"

namespace ml = corvantis::trading::ml;

namespace {

// The spread group's debug line would measure the terminal, not the features.
void quiet() { corvantis::common::set_log_level(spdlog::level::info); }

// The last `n` bars of the reference file, with tick volume and spread.
ml::RatesFrame reference_bars(std::size_t n) {
  const auto all = corvantis::ta::read_csv_file(CORVANTIS_FIXTURES "/ta/eurusd_m15.csv");
  const std::size_t from = all.rows() - n;
  auto tail = [&](const std::vector<double>& c) {
    return std::vector<double>(c.begin() + static_cast<long>(from), c.end());
  };
  ml::TimeIndex time(all.time_index().begin() + static_cast<long>(from), all.time_index().end());
  return ml::make_rates_frame(time, tail(all["open"]), tail(all["high"]), tail(all["low"]),
                              tail(all["close"]), tail(all["tick_volume"]), tail(all["spread"]));
}

void BM_FeaturesAndBridge500(benchmark::State& state) {
  quiet();
  const ml::RatesFrame bars = reference_bars(500);
  const ml::FeatureEngineV2 engine;
  for (auto _ : state) {
    ml::FeatureTable t = engine.calculate_all_features(bars);
    benchmark::DoNotOptimize(ml::_apply_feature_bridge(t));
  }
}
BENCHMARK(BM_FeaturesAndBridge500)->Unit(benchmark::kMicrosecond);

void BM_FeatureGroups500(benchmark::State& state) {
  quiet();
  const ml::RatesFrame bars = reference_bars(500);
  const ml::FeatureEngineV2 engine;
  for (auto _ : state) benchmark::DoNotOptimize(engine.calculate_all_features(bars));
}
BENCHMARK(BM_FeatureGroups500)->Unit(benchmark::kMicrosecond);

}  // namespace

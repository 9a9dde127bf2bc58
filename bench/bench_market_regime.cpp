// Market regime analysis of one pair in its steady state: the same candles
// every call, so after the first call the persistence filter keeps the regime
// and each call updates the stored state in place (no history write). The
// "per_bar" counter is the time per bar.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "app/trading/market/market_regime.h"

namespace trading = corvantis::trading;
namespace fs = std::filesystem;

namespace {

// A seeded random walk of EURUSD-like hourly terminal rows.
std::vector<corvantis::mt5::Rate> rates(std::size_t n) {
  std::mt19937_64 rng(7);
  std::normal_distribution<double> step(0.0, 3e-4);
  std::uniform_real_distribution<double> wick(0.0, 4e-4);
  std::vector<corvantis::mt5::Rate> out;
  double price = 1.085;
  for (std::size_t i = 0; i < n; ++i) {
    corvantis::mt5::Rate r;
    r.time = 1'700'000'000 + 3600 * static_cast<std::int64_t>(i);
    r.open = price;
    price += step(rng);
    r.close = price;
    r.high = std::max(r.open, price) + wick(rng);
    r.low = std::min(r.open, price) - wick(rng);
    r.tick_volume = 500;
    out.push_back(r);
  }
  return out;
}

trading::MarketRegimeAnalyzer& analyzer() {
  static const fs::path dir = fs::temp_directory_path() / "corvantis-bench-market-regime";
  static trading::MarketRegimeAnalyzer a(dir / "regime_history.json");
  return a;
}

void set_per_bar(benchmark::State& state) {
  state.counters["per_bar"] = benchmark::Counter(
      static_cast<double>(state.range(0)),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_analyze_rates(benchmark::State& state) {
  const auto rows = rates(static_cast<std::size_t>(state.range(0)));
  auto& a = analyzer();
  a.analyze(rows, "EURUSD");  // first state of the pair: recorded once
  for (auto _ : state) benchmark::DoNotOptimize(a.analyze(rows, "EURUSD"));
  set_per_bar(state);
}
BENCHMARK(BM_analyze_rates)->Arg(500)->Arg(5000);

void BM_analyze_table(benchmark::State& state) {
  const auto table = trading::MarketRegimeAnalyzer::convert_to_dataframe(
      rates(static_cast<std::size_t>(state.range(0))));
  auto& a = analyzer();
  a.analyze(*table, "GBPUSD");
  for (auto _ : state) benchmark::DoNotOptimize(a.analyze(*table, "GBPUSD"));
  set_per_bar(state);
}
BENCHMARK(BM_analyze_table)->Arg(500)->Arg(5000);

void BM_convert_rates(benchmark::State& state) {
  const auto rows = rates(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(trading::MarketRegimeAnalyzer::convert_to_dataframe(rows));
  set_per_bar(state);
}
BENCHMARK(BM_convert_rates)->Arg(500);

}  // namespace

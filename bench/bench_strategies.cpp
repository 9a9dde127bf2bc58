// One analysis of one pair from 200 M15 candles, for a trend (EURUSD), a
// range (USDCAD) and a breakout (GBPUSD) strategy, on the simulated terminal:
// candles, rules, entry, stops, volume and the four-hour trend. The clock is
// set to the first quarter hour (from Tuesday 2024-01-09, 10:00 UTC) at which
// the strategy proposes a trade, so every call goes the whole way. The models
// are off (their prediction is measured by bench_ml_predict) and the minimum
// confidence is 0. BM_generate_signal is the rules alone on those candles.
//
// The counter "proposals" is the share of calls that returned a proposal.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "app/common/logging.h"
#include "app/common/time.h"
#include "app/trading/strategies/strategy_factory.h"
#include "platform/mt5/simulated_terminal.h"

namespace mt5 = corvantis::mt5;
namespace common = corvantis::common;
namespace strategies = corvantis::trading::strategies;

namespace {

// Tuesday 2024-01-09, 10:00 UTC: the London session.
constexpr double kLondonMorning = 1704794400.0;

struct Market {
  Market() {
    common::set_log_level(spdlog::level::warn);
    common::set_time_source(clock);
    mt5::SimulatorOptions options;
    options.use_secret_store = false;
    broker = std::make_shared<mt5::SimulatedBroker>(options);
    auto terminal = std::make_shared<mt5::SimulatedTerminal>(broker);
    terminal->initialize();
    mt5::set_terminal(terminal);
  }
  std::shared_ptr<common::ManualTimeSource> clock =
      std::make_shared<common::ManualTimeSource>(common::from_seconds(kLondonMorning));
  std::shared_ptr<mt5::SimulatedBroker> broker;
};

std::unique_ptr<strategies::BaseStrategy> strategy(const std::string& pair) {
  static Market market;
  market.clock->set(common::from_seconds(kLondonMorning));
  auto s = strategies::StrategyFactory::get_strategy(pair, std::nullopt, 0.02, false);
  s->min_confidence = 0.0;
  for (int step = 0; step < 5000 && !s->analyze(); ++step) market.clock->advance(std::chrono::minutes(15));
  return s;
}

void BM_analyze(benchmark::State& state, const std::string& pair) {
  auto s = strategy(pair);
  std::int64_t proposals = 0;
  for (auto _ : state) {
    auto signal = s->analyze();
    proposals += signal.has_value();
    benchmark::DoNotOptimize(signal);
  }
  state.counters["proposals"] = benchmark::Counter(static_cast<double>(proposals), benchmark::Counter::kAvgIterations);
}

void BM_generate_signal(benchmark::State& state, const std::string& pair) {
  auto s = strategy(pair);
  const strategies::StrategyFrame bars = *s->get_data();
  for (auto _ : state) {
    strategies::StrategyFrame df = bars;
    benchmark::DoNotOptimize(s->generate_signal(df));
  }
}

}  // namespace

BENCHMARK_CAPTURE(BM_analyze, trend_EURUSD, std::string("EURUSD"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_analyze, range_USDCAD, std::string("USDCAD"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_analyze, breakout_GBPUSD, std::string("GBPUSD"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_generate_signal, trend_EURUSD, std::string("EURUSD"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_generate_signal, range_USDCAD, std::string("USDCAD"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_generate_signal, breakout_GBPUSD, std::string("GBPUSD"))->Unit(benchmark::kMicrosecond);

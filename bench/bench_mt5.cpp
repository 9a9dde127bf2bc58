// Speed of the simulated terminal on the calls the trading loop makes most.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "app/common/time.h"
#include "platform/mt5/simulated_terminal.h"

using namespace corvantis;
using namespace corvantis::mt5;

namespace {

constexpr double kTuesdayNoon = 1718712000.0;  // 2024-06-18 12:00 UTC

struct Setup {
  explicit Setup(std::filesystem::path state_file = {}) {
    clock = std::make_shared<common::ManualTimeSource>(common::from_seconds(kTuesdayNoon));
    common::set_time_source(clock);
    SimulatorOptions opt;
    opt.use_secret_store = false;
    opt.state_file = std::move(state_file);
    // Millions of round trips each pay the spread: an account that can afford them.
    opt.demo_balance = 1e12;
    broker = std::make_shared<SimulatedBroker>(opt);
    term = std::make_shared<SimulatedTerminal>(broker);
    term->initialize();
  }
  ~Setup() {
    term.reset();
    broker.reset();
    common::set_time_source(nullptr);
  }
  std::shared_ptr<common::ManualTimeSource> clock;
  std::shared_ptr<SimulatedBroker> broker;
  std::shared_ptr<SimulatedTerminal> term;
};

TradeRequest request(int type, std::uint64_t position = 0) {
  TradeRequest r;
  r.action = TRADE_ACTION_DEAL;
  r.symbol = "EURUSD";
  r.volume = 0.01;
  r.type = type;
  r.type_filling = ORDER_FILLING_IOC;
  r.deviation = 20;
  r.magic = 123456;
  r.comment = "bench";
  r.position = position;
  return r;
}

// One order_send that opens a position and one that closes it.
void round_trips(benchmark::State& state, Setup& s) {
  for (auto _ : state) {
    auto opened = s.term->order_send(request(ORDER_TYPE_BUY));
    auto closed = s.term->order_send(request(ORDER_TYPE_SELL, opened->order));
    benchmark::DoNotOptimize(closed);
    if (closed->retcode != TRADE_RETCODE_DONE) {
      state.SkipWithError(("order refused: " + std::to_string(opened->retcode) + " " + std::to_string(closed->retcode)).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * 2);
}

void BM_OrderSendRoundTrip(benchmark::State& state) {
  Setup s;
  round_trips(state, s);
}
BENCHMARK(BM_OrderSendRoundTrip);

// The same with the state file written behind the calls (a history that grows
// by two deals per iteration).
void BM_OrderSendRoundTripWithStateFile(benchmark::State& state) {
  const auto file = std::filesystem::temp_directory_path() / "corvantis_bench_mt5_state.json";
  std::filesystem::remove(file);
  {
    Setup s(file);
    round_trips(state, s);
  }
  std::filesystem::remove(file);
}
BENCHMARK(BM_OrderSendRoundTripWithStateFile)->Iterations(2000);

// 500 M15 bars at a fixed time: finished bars come from the cache.
void BM_CopyRates500M15(benchmark::State& state) {
  Setup s;
  s.term->copy_rates_from_pos("EURUSD", TIMEFRAME_M15, 0, 500);
  for (auto _ : state) benchmark::DoNotOptimize(s.term->copy_rates_from_pos("EURUSD", TIMEFRAME_M15, 0, 500));
}
BENCHMARK(BM_CopyRates500M15);

// The trading loop's pattern: the clock moves on between calls.
void BM_CopyRates500M15ClockMoving(benchmark::State& state) {
  Setup s;
  for (auto _ : state) {
    s.clock->advance(std::chrono::seconds(30));
    benchmark::DoNotOptimize(s.term->copy_rates_from_pos("EURUSD", TIMEFRAME_M15, 0, 500));
  }
}
BENCHMARK(BM_CopyRates500M15ClockMoving);

// The first call for a symbol: every bar computed from its minutes.
void BM_CopyRates500M15Cold(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto s = std::make_unique<Setup>();
    state.ResumeTiming();
    benchmark::DoNotOptimize(s->term->copy_rates_from_pos("EURUSD", TIMEFRAME_M15, 0, 500));
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CopyRates500M15Cold)->Iterations(20);

void BM_SymbolInfoTick(benchmark::State& state) {
  Setup s;
  for (auto _ : state) {
    s.clock->advance(std::chrono::milliseconds(250));
    benchmark::DoNotOptimize(s.term->symbol_info_tick("EURUSD"));
  }
}
BENCHMARK(BM_SymbolInfoTick);

}  // namespace

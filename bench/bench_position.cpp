// One position through the management pass, as the trading loop runs it on
// every pass for every open position.
#include <benchmark/benchmark.h>

#include "app/common/logging.h"
#include "app/common/settings.h"
#include "app/common/time.h"
#include "app/trading/positions/position_manager.h"

using namespace corvantis;

namespace {

struct Setup {
  Setup() { common::set_log_level(spdlog::level::off); }
};

trading::OpenPosition make_position(double entry, double current, double pnl, double age_minutes) {
  trading::OpenPosition p;
  p.ticket = 123456789;
  p.symbol = "EURUSD";
  p.type = "BUY";
  p.volume = 0.1;
  p.entry = entry;
  p.current = current;
  p.sl = entry - 0.002;
  p.tp = entry + 0.006;
  p.pnl = pnl;
  p.time = common::now() - std::chrono::seconds(static_cast<long>(age_minutes * 60));
  return p;
}

// A mature position a few pips up: the hard stop, the detectors and the stop
// rules run, nothing is due.
void BM_ManagePosition_Quiet(benchmark::State& state) {
  static Setup setup;
  trading::PositionManager pm(common::make_settings(), 25000);
  auto p = make_position(1.1, 1.1004, 4.0, 90);
  for (auto _ : state) {
    auto d = pm.manage_position(p, p.current);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_ManagePosition_Quiet);

// A winner whose price moves every pass: the trailing stop follows it.
void BM_ManagePosition_Trailing(benchmark::State& state) {
  static Setup setup;
  trading::PositionManager pm(common::make_settings(), 25000);
  auto p = make_position(1.1, 1.1030, 30.0, 90);
  double step = 0.00001;
  for (auto _ : state) {
    p.current += step;
    if (p.current > 1.1060 || p.current < 1.1030) step = -step;
    auto d = pm.manage_position(p, p.current);
    if (!d.changes.empty() && d.changes.back().new_sl) p.sl = *d.changes.back().new_sl;
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_ManagePosition_Trailing);

// A young loser: both loss exits ask the maturation gate, which holds it.
void BM_ManagePosition_HeldByTheGate(benchmark::State& state) {
  static Setup setup;
  trading::PositionManager pm(common::make_settings(), 25000);
  auto p = make_position(1.1, 1.0990, -100.0, 5);
  for (auto _ : state) {
    auto d = pm.manage_position(p, p.current);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_ManagePosition_HeldByTheGate);

}  // namespace

// Market-data hot paths of one trading pass: naming a known pair the broker's
// way, and the last-bar indicator set of 500 candles.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "app/common/logging.h"
#include "app/common/time.h"
#include "app/trading/market/data_fetcher.h"
#include "platform/mt5/simulated_terminal.h"

// Every heap allocation of the program is counted, so a benchmark can report
// how many one call makes.
namespace {
// Times symbol lookup and indicator calculation on one simulated market that the benchmarks share.
// market() builds it on first use: a fixed clock, a broker, a terminal, and then 500 candles kept
// in rates. The global operator new is replaced to count into this atomic, which allocations from
// several threads may raise at once, and the lookup benchmark turns the count into allocations per
// call.
std::atomic<long long> g_allocations{0};
}

// The replacements pair malloc with free; GCC cannot see that and warns.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  ++g_allocations;
  // malloc(0) may return null, but operator new has to return a usable pointer even for size zero,
  // so one byte is requested instead.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// The sized form must be replaced too, since its memory also comes from malloc; free needs no
// size.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace corvantis;

struct Market {
  Market() {
    common::set_log_level(spdlog::level::info);
    // Set before the broker is created, so the simulated market stands at the same moment in every
    // run.
    common::set_time_source(std::make_shared<common::ManualTimeSource>(common::from_seconds(1718712000.0)));
    mt5::SimulatorOptions opt;
    opt.use_secret_store = false;
    // Makes the broker's names differ from the plain pair names, so a lookup has something to
    // translate.
    opt.symbol_suffix = ".m";
    auto broker = std::make_shared<mt5::SimulatedBroker>(opt);
    auto term = std::make_shared<mt5::SimulatedTerminal>(broker);
    term->initialize();
    // The fetcher member is already constructed when this body runs and is never handed the
    // terminal, so the terminal is installed globally before the fetcher's first calls.
    mt5::set_terminal(term);
    fetcher.discover_broker_symbols();
    rates = *fetcher.fetch_candles("EURUSD", "M15", 500);
  }
  trading::DataFetcher fetcher;
  trading::RatesArray rates;
};

Market& market() {
  static Market m;
  return m;
}

void BM_ResolveKnownPair(benchmark::State& state) {
  auto& f = market().fetcher;
  const std::string pair = "GBPUSD";
  // Read after the set-up, so only allocations from here on count: 3000 of them over 1000
  // iterations would be reported as 3.
  long long before = g_allocations;
  for (auto _ : state) benchmark::DoNotOptimize(f.resolve_symbol(pair));
  state.counters["allocs/call"] =
      benchmark::Counter(static_cast<double>(g_allocations - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ResolveKnownPair);

void BM_CalculateIndicatorsDefault500(benchmark::State& state) {
  auto& m = market();
  for (auto _ : state) benchmark::DoNotOptimize(m.fetcher.calculate_indicators(m.rates));
}
BENCHMARK(BM_CalculateIndicatorsDefault500);

void BM_CalculateIndicatorsAll500(benchmark::State& state) {
  auto& m = market();
  const std::vector<std::string> all = {"RSI", "MACD", "BB", "ATR"};
  for (auto _ : state) benchmark::DoNotOptimize(m.fetcher.calculate_indicators(m.rates, all));
}
BENCHMARK(BM_CalculateIndicatorsAll500);

}  // namespace

namespace {
void BM_OneIndicator500(benchmark::State& state, const char* name) {
  auto& m = market();
  const std::vector<std::string> one = {name};
  for (auto _ : state) benchmark::DoNotOptimize(m.fetcher.calculate_indicators(m.rates, one));
}
BENCHMARK_CAPTURE(BM_OneIndicator500, RSI, "RSI");
BENCHMARK_CAPTURE(BM_OneIndicator500, MACD, "MACD");
BENCHMARK_CAPTURE(BM_OneIndicator500, BB, "BB");
BENCHMARK_CAPTURE(BM_OneIndicator500, ATR, "ATR");
// This name is not in the list of four above, which gives a figure to compare the single
// indicators with.
BENCHMARK_CAPTURE(BM_OneIndicator500, none, "none");
}  // namespace

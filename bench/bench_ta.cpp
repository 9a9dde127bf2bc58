// Indicators and column operations over 500 and 100,000 bars; the "per_bar"
// counter is the time per bar (the "n" suffix reads as nanoseconds).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <random>

#include "platform/ta/ta.h"

namespace ta = corvantis::ta;

namespace {

struct Bars {
  ta::Column high, low, close, volume;
};

// A seeded random walk of EURUSD-like 15-minute bars.
const Bars& bars(std::size_t n) {
  static std::map<std::size_t, Bars> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  std::mt19937_64 rng(42);
  std::normal_distribution<double> step(0.0, 3e-4);
  std::uniform_real_distribution<double> wick(0.0, 4e-4);
  std::uniform_int_distribution<int> ticks(100, 900);
  Bars b;
  double price = 1.085;
  for (std::size_t i = 0; i < n; ++i) {
    const double open = price;
    price += step(rng);
    b.close.push_back(price);
    b.high.push_back(std::max(open, price) + wick(rng));
    b.low.push_back(std::min(open, price) - wick(rng));
    b.volume.push_back(ticks(rng));
  }
  return cache.emplace(n, std::move(b)).first->second;
}

template <class F>
void run(benchmark::State& state, F f) {
  const Bars& b = bars(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(f(b));
  state.counters["per_bar"] = benchmark::Counter(static_cast<double>(state.range(0)),
                                                 benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

#define TA_BENCH(name, expr)                                                    \
  void BM_##name(benchmark::State& state) { run(state, [](const Bars& b) { return expr; }); } \
  BENCHMARK(BM_##name)->Arg(500)->Arg(100000)

TA_BENCH(sma_50, ta::sma(b.close, 50));
TA_BENCH(ema_21, ta::ema(b.close, 21));
TA_BENCH(rsi_14, ta::rsi(b.close, 14));
TA_BENCH(stochastic_14_3, ta::stochastic(b.high, b.low, b.close, 14, 3));
TA_BENCH(macd_12_26_9, ta::macd(b.close, 12, 26, 9));
TA_BENCH(roc_10, ta::roc(b.close, 10));
TA_BENCH(cci_20, ta::cci(b.high, b.low, b.close, 20));
TA_BENCH(williams_r_14, ta::williams_r(b.high, b.low, b.close, 14));
TA_BENCH(awesome_oscillator, ta::awesome_oscillator(b.high, b.low));
TA_BENCH(atr_14, ta::atr(b.high, b.low, b.close, 14));
TA_BENCH(bollinger_20_2, ta::bollinger(b.close, 20, 2.0));
TA_BENCH(keltner_20, ta::keltner(b.high, b.low, b.close, 20));
TA_BENCH(donchian_20, ta::donchian(b.high, b.low, 20));
TA_BENCH(adx_14, ta::adx(b.high, b.low, b.close, 14));
TA_BENCH(obv, ta::obv(b.close, b.volume));
TA_BENCH(mfi_14, ta::mfi(b.high, b.low, b.close, b.volume, 14));

TA_BENCH(rolling_mean_20, ta::rolling_mean(b.close, 20));
TA_BENCH(rolling_std_20, ta::rolling_std(b.close, 20));
TA_BENCH(rolling_max_20, ta::rolling_max(b.high, 20));
TA_BENCH(rolling_percentile_rank_100, ta::rolling_percentile_rank(b.close, 100));
TA_BENCH(ewm_mean_adjusted_21, ta::ewm_mean_adjusted(b.close, ta::alpha_from_span(21)));
TA_BENCH(pct_change_5, ta::pct_change(b.close, 5));
TA_BENCH(reference_columns, ([&b] {
           ta::Table t(b.close.size());
           t.set("high", b.high);
           t.set("low", b.low);
           t.set("close", b.close);
           t.set("volume", b.volume);
           return ta::reference_columns(t).rows();
         }()));

}  // namespace

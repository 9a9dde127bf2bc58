// Indicators and column operations over 500 and 100,000 bars; the "per_bar"
// counter is the time per bar (the "n" suffix reads as nanoseconds).
//
// Every call gets bars it has not seen on the call before, as the
// application does (a repeated series would train the branch predictor and
// flatter branchy code): the 500-bar runs cycle through 256 different
// windows of one long random walk, the 100,000-bar runs through 4 series.
//
// The indicators that are compared with TA-Lib come in both forms: the
// column form (`BM_ema_21`), which allocates its result, and the buffer
// form (`BM_ema_21_into`), which writes into buffers the caller keeps, as
// TA-Lib's functions do. The parameters are those of that comparison: EMA
// 21, SMA 200, RSI 14, fast stochastic 14/3, MACD 12/26/9, CCI 20, Williams
// %R 14, ATR 14, Bollinger 20/2, ADX 14, MFI 14, OBV and the rolling maximum
// of 20 bars.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "platform/ta/ta.h"

namespace ta = corvantis::ta;

namespace {

struct Bars {
  ta::Column high, low, close, volume;
};

// Seeded random walks of EURUSD-like 15-minute bars: 256 windows of 500
// bars, or 4 series of 100,000.
const std::vector<Bars>& pool(std::size_t n) {
  static std::map<std::size_t, std::vector<Bars>> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  std::mt19937_64 rng(42);
  std::normal_distribution<double> step(0.0, 3e-4);
  std::uniform_real_distribution<double> wick(0.0, 4e-4);
  std::uniform_int_distribution<int> ticks(100, 900);
  std::vector<Bars> out(n <= 1000 ? 256 : 4);
  double price = 1.085;
  for (Bars& b : out) {
    for (std::size_t i = 0; i < n; ++i) {
      const double open = price;
      price += step(rng);
      b.close.push_back(price);
      b.high.push_back(std::max(open, price) + wick(rng));
      b.low.push_back(std::min(open, price) - wick(rng));
      b.volume.push_back(ticks(rng));
    }
  }
  return cache.emplace(n, std::move(out)).first->second;
}

// pandas 1.5.3's roll_var (window/aggregations.pyx) as written there, for
// fixed windows of `window` rows with min_periods = window: the baseline of
// the rolling variance's benchmark.
struct PlainVar {
  double nobs = 0, mean_x = 0, ssqdm_x = 0, compensation_add = 0, compensation_remove = 0, prev_value = 0;
  long num_consecutive_same_value = 0;
};
void plain_add_var(double val, double& nobs, double& mean_x, double& ssqdm_x, double& compensation,
                   long& num_consecutive_same_value, double& prev_value) {
  if (val != val) return;
  nobs = nobs + 1;
  if (val == prev_value) {
    num_consecutive_same_value += 1;
  } else {
    num_consecutive_same_value = 1;
  }
  prev_value = val;
  const double prev_mean = mean_x - compensation;
  const double y = val - compensation;
  const double t = y - mean_x;
  compensation = t + mean_x - y;
  const double delta = t;
  if (nobs != 0) {
    mean_x = mean_x + delta / nobs;
  } else {
    mean_x = 0;
  }
  ssqdm_x = ssqdm_x + (val - prev_mean) * (val - mean_x);
}
void plain_remove_var(double val, double& nobs, double& mean_x, double& ssqdm_x, double& compensation) {
  if (val == val) {
    nobs = nobs - 1;
    if (nobs != 0) {
      const double prev_mean = mean_x - compensation;
      const double y = val - compensation;
      const double t = y - mean_x;
      compensation = t + mean_x - y;
      const double delta = t;
      mean_x = mean_x - delta / nobs;
      ssqdm_x = ssqdm_x - (val - prev_mean) * (val - mean_x);
    } else {
      mean_x = 0;
      ssqdm_x = 0;
    }
  }
}
void plain_roll_var(const ta::Column& values, std::size_t window, int ddof, ta::Column& output) {
  const auto n = static_cast<long>(values.size()), w = static_cast<long>(window);
  PlainVar v;
  long prev_start = 0, prev_end = 0;
  for (long i = 0; i < n; ++i) {
    const long s = std::max(0L, i + 1 - w), e = i + 1;
    if (i == 0 || s >= prev_end) {
      v = PlainVar{};
      v.prev_value = values[static_cast<std::size_t>(s)];
      for (long j = s; j < e; ++j)
        plain_add_var(values[static_cast<std::size_t>(j)], v.nobs, v.mean_x, v.ssqdm_x, v.compensation_add,
                      v.num_consecutive_same_value, v.prev_value);
    } else {
      for (long j = prev_start; j < s; ++j)
        plain_remove_var(values[static_cast<std::size_t>(j)], v.nobs, v.mean_x, v.ssqdm_x, v.compensation_remove);
      for (long j = prev_end; j < e; ++j)
        plain_add_var(values[static_cast<std::size_t>(j)], v.nobs, v.mean_x, v.ssqdm_x, v.compensation_add,
                      v.num_consecutive_same_value, v.prev_value);
    }
    prev_start = s;
    prev_end = e;
    double result;
    if (v.nobs >= static_cast<double>(w) && v.nobs > ddof) {
      if (v.nobs == 1 || static_cast<double>(v.num_consecutive_same_value) >= v.nobs) {
        result = 0;
      } else {
        result = v.ssqdm_x / (v.nobs - static_cast<double>(ddof));
      }
    } else {
      result = ta::kNaN;
    }
    output[static_cast<std::size_t>(i)] = result;
  }
}

// Buffers that live across calls, for the buffer forms.
struct Outputs {
  ta::Column a, b, c, d, e;
  explicit Outputs(std::size_t n) : a(n), b(n), c(n), d(n), e(n) {}
};

template <class F>
void run(benchmark::State& state, F f) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<Bars>& bars = pool(n);
  Outputs o(n);
  std::size_t k = 0;
  for (auto _ : state) {
    f(bars[k], o);
    benchmark::ClobberMemory();
    if (++k == bars.size()) k = 0;
  }
  state.counters["per_bar"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                                             benchmark::Counter::kInvert);
}

#define TA_BENCH(name, expr)                                                                              \
  void BM_##name(benchmark::State& state) {                                                               \
    run(state, [](const Bars& b, Outputs& o) {                                                            \
      (void)o;                                                                                            \
      benchmark::DoNotOptimize(expr);                                                                     \
    });                                                                                                   \
  }                                                                                                       \
  BENCHMARK(BM_##name)->Arg(500)->Arg(100000)

#define TA_BENCH_INTO(name, stmt)                                                                         \
  void BM_##name##_into(benchmark::State& state) {                                                        \
    run(state, [](const Bars& b, Outputs& o) { stmt; });                                                  \
  }                                                                                                       \
  BENCHMARK(BM_##name##_into)->Arg(500)->Arg(100000)

// The indicators compared with TA-Lib, in both forms.
TA_BENCH(ema_21, ta::ema(b.close, 21));
TA_BENCH_INTO(ema_21, ta::ema_into(b.close, 21, o.a));
TA_BENCH(sma_200, ta::sma(b.close, 200));
TA_BENCH_INTO(sma_200, ta::sma_into(b.close, 200, o.a));
TA_BENCH(rsi_14, ta::rsi(b.close, 14));
TA_BENCH_INTO(rsi_14, ta::rsi_into(b.close, 14, o.a));
TA_BENCH(stochastic_14_3, ta::stochastic(b.high, b.low, b.close, 14, 3));
TA_BENCH_INTO(stochastic_14_3, ta::stochastic_into(b.high, b.low, b.close, 14, 3, o.a, o.b));
TA_BENCH(macd_12_26_9, ta::macd(b.close, 12, 26, 9));
TA_BENCH_INTO(macd_12_26_9, ta::macd_into(b.close, 12, 26, 9, o.a, o.b, o.c));
TA_BENCH(cci_20, ta::cci(b.high, b.low, b.close, 20));
TA_BENCH_INTO(cci_20, ta::cci_into(b.high, b.low, b.close, 20, 0.015, o.a));
TA_BENCH(williams_r_14, ta::williams_r(b.high, b.low, b.close, 14));
TA_BENCH_INTO(williams_r_14, ta::williams_r_into(b.high, b.low, b.close, 14, o.a));
TA_BENCH(atr_14, ta::atr(b.high, b.low, b.close, 14));
TA_BENCH_INTO(atr_14, ta::atr_into(b.high, b.low, b.close, 14, o.a));
TA_BENCH(bollinger_20_2, ta::bollinger(b.close, 20, 2.0));
TA_BENCH_INTO(bollinger_20_2, ta::bollinger_into(b.close, 20, 2.0, o.a, o.b, o.c, o.d, o.e));
TA_BENCH(adx_14, ta::adx(b.high, b.low, b.close, 14));
TA_BENCH_INTO(adx_14, ta::adx_into(b.high, b.low, b.close, 14, o.a, o.b, o.c));
TA_BENCH(mfi_14, ta::mfi(b.high, b.low, b.close, b.volume, 14));
TA_BENCH_INTO(mfi_14, ta::mfi_into(b.high, b.low, b.close, b.volume, 14, o.a));
TA_BENCH(obv, ta::obv(b.close, b.volume));
TA_BENCH_INTO(obv, ta::obv_into(b.close, b.volume, o.a));
TA_BENCH(rolling_max_20, ta::rolling_max(b.high, 20));
TA_BENCH_INTO(rolling_max_20, ta::rolling_max_into(b.high, 20, o.a));

// The rolling statistics the feature table takes with pandas' steps, in the
// buffer form: one column, the two means of one group side by side (as the
// feature table asks for them), the deviation and the variance. Beside them
// pandas' own variance update written plainly in C++ (fixed windows, its
// checks for missing values on every value), the cost the library's must
// not exceed.
TA_BENCH_INTO(rolling_sum_20, ta::rolling_sum_into(b.close, 20, o.a));
TA_BENCH_INTO(rolling_mean_20, ta::rolling_mean_into(b.close, 20, o.a));
TA_BENCH_INTO(rolling_means_20_50, ([&b, &o] {
                const ta::RollingMeanJob jobs[] = {{b.close, 20, o.a}, {b.close, 50, o.b}};
                ta::rolling_means_into(jobs);
              }()));
TA_BENCH_INTO(rolling_std_20, ta::rolling_std_into(b.close, 20, 1, o.a));
TA_BENCH_INTO(rolling_var_20, ta::rolling_var_into(b.close, 20, 1, o.a));
TA_BENCH_INTO(pandas_roll_var_plain_20, plain_roll_var(b.close, 20, 1, o.a));
// With divisor n, TA-Lib's STDDEV and VAR: sums of the values and their
// squares, not pandas' update; its cost is TA-Lib's at most.
TA_BENCH_INTO(rolling_std_20_divisor_n, ta::rolling_std_into(b.close, 20, 0, o.a));
TA_BENCH_INTO(rolling_var_20_divisor_n, ta::rolling_var_into(b.close, 20, 0, o.a));
// A window of 200 on 500 bars: the first window's sums are two fifths of the
// work, so work done for no row shows.
TA_BENCH_INTO(rolling_var_200_divisor_n, ta::rolling_var_into(b.close, 200, 0, o.a));

// The other indicators and column operations.
TA_BENCH(sma_50, ta::sma(b.close, 50));
TA_BENCH(roc_10, ta::roc(b.close, 10));
TA_BENCH(awesome_oscillator, ta::awesome_oscillator(b.high, b.low));
TA_BENCH(keltner_20, ta::keltner(b.high, b.low, b.close, 20));
TA_BENCH(donchian_20, ta::donchian(b.high, b.low, 20));
TA_BENCH(rolling_mean_20, ta::rolling_mean(b.close, 20));
TA_BENCH(rolling_std_20, ta::rolling_std(b.close, 20));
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

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <span>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ta/csv.h"
#include "platform/ta/indicators.h"
#include "platform/ta/reference.h"
#include "platform/ta/rolling.h"

namespace ta = corvantis::ta;

namespace {

constexpr double N = ta::kNaN;

const std::string kFixtures = std::string(CORVANTIS_FIXTURES) + "/ta/";

const ta::Table& bars() {
  static const ta::Table t = ta::read_csv_file(kFixtures + "eurusd_m15.csv");
  return t;
}

bool close_rel(double a, double b, double rel) {
  return std::fabs(a - b) <= rel * std::max(std::fabs(a), std::fabs(b));
}

void expect_column(const ta::Column& got, const ta::Column& want, double tol, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << what << " row " << i << " is " << got[i];
    } else {
      EXPECT_NEAR(got[i], want[i], tol) << what << " row " << i;
    }
  }
}

// Every column TA-Lib computed for the fixture bars: the same warm-up rows
// and, on every row it fills, the same value to 1e-9 relative. Exponential
// and Wilder averages are seeded as TA-Lib seeds them, so they match from
// their first row too.
TEST(Indicators, MatchTaLibOnTheFixtureBars) {
  const ta::Table want = ta::read_csv_file(kFixtures + "eurusd_m15.talib.csv");
  const ta::Table got = ta::reference_columns(bars());
  ASSERT_EQ(got.names(), want.names());
  ASSERT_EQ(got.names(), ta::reference_column_names());
  ASSERT_EQ(got.time_index(), want.time_index());
  for (const auto& name : want.names()) {
    const ta::Column& g = got[name];
    const ta::Column& w = want[name];
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < w.size(); ++i) {
      const bool ok = std::isnan(w[i]) ? std::isnan(g[i]) : close_rel(g[i], w[i], 1e-9);
      if (!ok && mismatches++ < 3) ADD_FAILURE() << name << " row " << i << ": " << g[i] << " vs TA-Lib " << w[i];
    }
    EXPECT_EQ(mismatches, 0u) << name;
    EXPECT_FALSE(std::isnan(g.back())) << name;
  }
}

// The deviation with divisor n is TA-Lib's STDDEV: on the fixture bars, two
// of it from TA-Lib's middle band is its upper band, to 1e-9 relative (the
// tolerance of the bands themselves).
TEST(Indicators, TheDeviationWithDivisorNIsTaLibs) {
  const ta::Table want = ta::read_csv_file(kFixtures + "eurusd_m15.talib.csv");
  const ta::Column sd = ta::rolling_std(bars()["close"], 20, 0);
  const ta::Column& upper = want["bb_upper_20_2"];
  const ta::Column& middle = want["bb_middle_20"];
  ASSERT_EQ(sd.size(), upper.size());
  std::size_t compared = 0;
  for (std::size_t i = 0; i < sd.size(); ++i) {
    if (std::isnan(upper[i])) {
      EXPECT_TRUE(std::isnan(sd[i])) << i;
      continue;
    }
    EXPECT_TRUE(close_rel(middle[i] + 2.0 * sd[i], upper[i], 1e-9)) << i << ": " << sd[i];
    ++compared;
  }
  EXPECT_GT(compared, 100u);
}

// The choices the standard leaves open, each on bars whose answer is known.
TEST(Indicators, StatedChoicesOfTheOpenParameters) {
  // Keltner: EMA(20) of the close ± 2 × ATR(10). Constant close 1.0 inside a
  // constant 0.002 range: ATR 0.002, bands at ± 0.004 from row 19.
  const std::size_t n = 40;
  const ta::Column one(n, 1.0), hi(n, 1.001), lo(n, 0.999);
  const ta::Keltner kc = ta::keltner(hi, lo, one);
  EXPECT_TRUE(std::isnan(kc.upper[18]));
  EXPECT_NEAR(kc.middle[19], 1.0, 1e-15);
  EXPECT_NEAR(kc.upper[19], 1.004, 1e-12);
  EXPECT_NEAR(kc.lower[39], 0.996, 1e-12);

  // CCI constant 0.015: typical prices 1, 2, 3 have mean 2 and mean deviation
  // 2/3, so (3 - 2) / (0.015 × 2/3) = 100.
  const ta::Column tp{1, 2, 3};
  EXPECT_NEAR(ta::cci(tp, tp, tp, 3)[2], 100.0, 1e-9);

  // Awesome oscillator 5/34 of the median price: on a median rising by 1 per
  // bar, SMA(5) - SMA(34) = (t - 2) - (t - 16.5) = 14.5, from row 33.
  ta::Column rising(50);
  for (std::size_t i = 0; i < rising.size(); ++i) rising[i] = static_cast<double>(i);
  const ta::Column ao = ta::awesome_oscillator(ta::add(rising, 0.5), ta::sub(rising, 0.5));
  EXPECT_TRUE(std::isnan(ao[32]));
  EXPECT_NEAR(ao[33], 14.5, 1e-12);

  // Bollinger width as a fraction of the middle band; population σ. Closes
  // alternating 1 and 3: middle 2, σ 1, bands 4 and 0, width 2, %B of a
  // close of 3 is 0.75.
  ta::Column alt(20);
  for (std::size_t i = 0; i < alt.size(); ++i) alt[i] = i % 2 ? 3.0 : 1.0;
  const ta::Bollinger bb = ta::bollinger(alt);
  EXPECT_NEAR(bb.middle[19], 2.0, 1e-15);
  EXPECT_NEAR(bb.upper[19], 4.0, 1e-12);
  EXPECT_NEAR(bb.lower[19], 0.0, 1e-12);
  EXPECT_NEAR(bb.width[19], 2.0, 1e-12);
  EXPECT_NEAR(bb.percent_b[19], 0.75, 1e-12);
}

TEST(Indicators, FirstFilledRows) {
  const ta::Table& b = bars();
  const ta::Column &h = b["high"], &l = b["low"], &c = b["close"];
  auto first = [](const ta::Column& col) {
    std::size_t i = 0;
    while (i < col.size() && std::isnan(col[i])) ++i;
    return i;
  };
  EXPECT_EQ(first(ta::ema(c, 8)), 7u);
  EXPECT_EQ(first(ta::rsi(c, 14)), 14u);
  EXPECT_EQ(first(ta::stochastic(h, l, c, 14, 3).k), 15u);
  EXPECT_EQ(first(ta::macd(c).macd), 33u);
  EXPECT_EQ(first(ta::keltner(h, l, c).upper), 19u);
  EXPECT_EQ(first(ta::keltner(h, l, c, 5, 10).upper), 10u);
  EXPECT_EQ(first(ta::true_range(h, l, c)), 1u);
  EXPECT_EQ(first(ta::adx(h, l, c, 14).adx), 27u);
  EXPECT_EQ(first(ta::donchian(h, l).middle), 19u);
}

TEST(Indicators, FlatPricesGiveMissingNeverInfinite) {
  const std::size_t n = 60;
  const ta::Column p(n, 1.1), vol(n, 100.0);
  struct Case {
    std::string name;
    ta::Column got;
    double last;  // value of the last row, NaN for missing
  };
  const ta::Stochastic st = ta::stochastic(p, p, p);
  const ta::Bollinger bb = ta::bollinger(p);
  const ta::Adx dx = ta::adx(p, p, p);
  const Case cases[] = {
      {"rsi (no loss is 100)", ta::rsi(p), 100.0},
      {"stochastic k", st.k, N},
      {"stochastic d", st.d, N},
      {"williams %r", ta::williams_r(p, p, p), N},
      {"cci", ta::cci(p, p, p), N},
      {"roc", ta::roc(p, 5), 0.0},
      {"atr", ta::atr(p, p, p), 0.0},
      {"bollinger width", bb.width, 0.0},
      {"bollinger %b", bb.percent_b, N},
      {"+di", dx.plus_di, N},
      {"-di", dx.minus_di, N},
      {"adx", dx.adx, 0.0},
      {"mfi", ta::mfi(p, p, p, vol), N},
      {"macd", ta::macd(p).histogram, 0.0},
      {"awesome", ta::awesome_oscillator(p, p), 0.0},
  };
  for (const auto& c : cases) {
    for (double v : c.got) EXPECT_FALSE(std::isinf(v)) << c.name;
    if (std::isnan(c.last)) {
      EXPECT_TRUE(std::isnan(c.got.back())) << c.name << " is " << c.got.back();
    } else {
      EXPECT_NEAR(c.got.back(), c.last, 1e-12) << c.name;
    }
  }
  // A zero previous close has no rate of change.
  EXPECT_TRUE(std::isnan(ta::roc(ta::Column{0, 1}, 1)[1]));
  // Money flow on one side only: all rising is 100, all falling 0.
  ta::Column up(20), down(20);
  for (std::size_t i = 0; i < 20; ++i) {
    up[i] = 1.0 + 0.01 * static_cast<double>(i);
    down[i] = 2.0 - 0.01 * static_cast<double>(i);
  }
  const ta::Column v20(20, 5.0);
  EXPECT_DOUBLE_EQ(ta::mfi(up, up, up, v20).back(), 100.0);
  EXPECT_DOUBLE_EQ(ta::mfi(down, down, down, v20).back(), 0.0);
  EXPECT_DOUBLE_EQ(ta::rsi(down).back(), 0.0);
}

// A missing bar splits the series: rows before it are untouched, the bar
// itself is missing, and each indicator warms up again after it.
TEST(Indicators, MissingInputSplitsTheSeries) {
  const ta::Table clean = ta::reference_columns(bars());
  for (const char* input : {"close", "high", "tick_volume"}) {
    ta::Table broken = bars();
    broken.get(input)[500] = N;
    const ta::Table got = ta::reference_columns(broken);
    for (const auto& name : got.names()) {
      const ta::Column &g = got[name], &c = clean[name];
      for (std::size_t i = 0; i < 500; ++i) {
        if (std::isnan(c[i])) {
          EXPECT_TRUE(std::isnan(g[i])) << name << " row " << i;
        } else {
          EXPECT_EQ(g[i], c[i]) << name << " row " << i;
        }
      }
      for (double v : g) EXPECT_FALSE(std::isinf(v)) << name;
      EXPECT_FALSE(std::isnan(g.back())) << input << " missing: " << name << " never recovers";
    }
  }
  // The restart is a fresh series: an EMA after the gap is seeded anew.
  const ta::Column x{1, 2, 3, 4, N, 6, 7, 8, 9};
  expect_column(ta::ema(x, 3), {N, N, 2, 3, N, N, N, 7, 8}, 1e-15, "ema after a gap");
  expect_column(ta::obv(ta::Column{1, 2, N, 3, 2}, ta::Column{10, 20, 30, 40, 50}), {10, 30, N, 40, -10}, 0,
                "obv after a gap");
  const double inf = INFINITY;
  expect_column(ta::sma(ta::Column{1, inf, 3, 5}, 2), {N, N, N, 4}, 0, "sma after an infinity");
}

// The averages notice a bad value from their running value alone, wherever
// it stands (first row, in the seed, right after it, last row): the rows on
// either side are the averages of those stretches on their own. Finite
// values whose sum overflows are no bad value.
TEST(Indicators, AveragesSplitAtABadValueAnywhere) {
  const ta::Column& close = bars()["close"];
  const ta::Column x(close.begin(), close.begin() + 40);
  const std::size_t window = 5;
  const double inf = INFINITY;
  for (double bad : {N, inf, -inf}) {
    for (std::size_t at : {std::size_t{0}, std::size_t{2}, window - 1, window, x.size() - 1}) {
      ta::Column broken = x;
      broken[at] = bad;
      const ta::Column before(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(at));
      const ta::Column after(x.begin() + static_cast<std::ptrdiff_t>(at) + 1, x.end());
      for (auto f : {&ta::sma, &ta::ema}) {
        ta::Column want = f(before, window);
        want.push_back(N);
        for (double v : f(after, window)) want.push_back(v);
        expect_column(f(broken, window), want, 0, "bad value at row " + std::to_string(at));
      }
    }
  }
  const ta::Column overflowing = ta::sma(ta::Column{1e308, 1e308, 1, 1}, 2);
  EXPECT_TRUE(std::isnan(overflowing[0]));
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(overflowing[i], inf) << "overflowing sma row " << i;
}

TEST(Indicators, ShortAndMalformedInput) {
  const ta::Column empty;
  EXPECT_TRUE(ta::rsi(empty).empty());
  EXPECT_TRUE(ta::adx(empty, empty, empty).adx.empty());
  EXPECT_TRUE(ta::macd(empty).signal.empty());
  EXPECT_TRUE(ta::obv(empty, empty).empty());

  // Fewer bars than the warm-up: all missing, right length.
  const ta::Column few{1, 2, 3, 4, 5};
  for (const ta::Column& c : {ta::sma(few, 6), ta::ema(few, 6), ta::rsi(few, 5), ta::atr(few, few, few, 5),
                              ta::macd(few).histogram, ta::mfi(few, few, few, few, 5),
                              ta::adx(few, few, few, 3).adx, ta::cci(few, few, few, 6)}) {
    ASSERT_EQ(c.size(), few.size());
    for (double v : c) EXPECT_TRUE(std::isnan(v));
  }

  const ta::Column four{1, 2, 3, 4};
  EXPECT_THROW(ta::stochastic(few, four, few), std::invalid_argument);
  EXPECT_THROW(ta::mfi(few, few, few, four), std::invalid_argument);
  EXPECT_THROW(ta::keltner(few, few, four), std::invalid_argument);
  EXPECT_THROW(ta::sma(few, 0), std::invalid_argument);
  EXPECT_THROW(ta::stochastic(few, few, few, 14, 0), std::invalid_argument);
  EXPECT_THROW(ta::macd(few, 26, 12), std::invalid_argument);
  EXPECT_THROW(ta::awesome_oscillator(few, few, 34, 5), std::invalid_argument);
}

// The buffer forms give the column forms' values bit for bit, write every
// row of a buffer that held something else (here: another call's results),
// and refuse a buffer of the wrong length.
TEST(Indicators, BufferFormsMatchTheColumnForms) {
  ta::Table t = bars();
  t.get("close")[300] = N;  // a split stretch as well
  t.get("high")[700] = INFINITY;
  const ta::Column &h = t["high"], &l = t["low"], &c = t["close"], &v = t["tick_volume"];
  const std::size_t n = c.size();
  struct Case {
    std::string name;
    std::vector<ta::Column> want;
    std::function<void(std::vector<std::span<double>>)> into;
  };
  const ta::Stochastic st = ta::stochastic(h, l, c, 14, 3);
  const ta::Macd md = ta::macd(c, 12, 26, 9);
  const ta::Bollinger bb = ta::bollinger(c, 20, 2.0);
  const ta::Keltner kc = ta::keltner(h, l, c, 20, 10, 2.0);
  const ta::Donchian dc = ta::donchian(h, l, 20);
  const ta::Adx ax = ta::adx(h, l, c, 14);
  const Case cases[] = {
      {"sma", {ta::sma(c, 50)}, [&](auto o) { ta::sma_into(c, 50, o[0]); }},
      {"ema", {ta::ema(c, 21)}, [&](auto o) { ta::ema_into(c, 21, o[0]); }},
      {"rsi", {ta::rsi(c, 14)}, [&](auto o) { ta::rsi_into(c, 14, o[0]); }},
      {"stochastic", {st.k, st.d}, [&](auto o) { ta::stochastic_into(h, l, c, 14, 3, o[0], o[1]); }},
      {"macd", {md.macd, md.signal, md.histogram}, [&](auto o) { ta::macd_into(c, 12, 26, 9, o[0], o[1], o[2]); }},
      {"roc", {ta::roc(c, 10)}, [&](auto o) { ta::roc_into(c, 10, o[0]); }},
      {"cci", {ta::cci(h, l, c, 20)}, [&](auto o) { ta::cci_into(h, l, c, 20, 0.015, o[0]); }},
      {"williams", {ta::williams_r(h, l, c, 14)}, [&](auto o) { ta::williams_r_into(h, l, c, 14, o[0]); }},
      {"awesome", {ta::awesome_oscillator(h, l)}, [&](auto o) { ta::awesome_oscillator_into(h, l, 5, 34, o[0]); }},
      {"true range", {ta::true_range(h, l, c)}, [&](auto o) { ta::true_range_into(h, l, c, o[0]); }},
      {"atr", {ta::atr(h, l, c, 14)}, [&](auto o) { ta::atr_into(h, l, c, 14, o[0]); }},
      {"bollinger",
       {bb.upper, bb.middle, bb.lower, bb.width, bb.percent_b},
       [&](auto o) { ta::bollinger_into(c, 20, 2.0, o[0], o[1], o[2], o[3], o[4]); }},
      {"keltner", {kc.upper, kc.middle, kc.lower}, [&](auto o) { ta::keltner_into(h, l, c, 20, 10, 2.0, o[0], o[1], o[2]); }},
      {"donchian", {dc.upper, dc.middle, dc.lower}, [&](auto o) { ta::donchian_into(h, l, 20, o[0], o[1], o[2]); }},
      {"adx", {ax.adx, ax.plus_di, ax.minus_di}, [&](auto o) { ta::adx_into(h, l, c, 14, o[0], o[1], o[2]); }},
      {"obv", {ta::obv(c, v)}, [&](auto o) { ta::obv_into(c, v, o[0]); }},
      {"mfi", {ta::mfi(h, l, c, v, 14)}, [&](auto o) { ta::mfi_into(h, l, c, v, 14, o[0]); }},
      {"rolling mean", {ta::rolling_mean(c, 20)}, [&](auto o) { ta::rolling_mean_into(c, 20, o[0]); }},
      {"rolling std", {ta::rolling_std(c, 20)}, [&](auto o) { ta::rolling_std_into(c, 20, 1, o[0]); }},
      {"rolling max", {ta::rolling_max(h, 20)}, [&](auto o) { ta::rolling_max_into(h, 20, o[0]); }},
      {"rolling min", {ta::rolling_min(l, 20)}, [&](auto o) { ta::rolling_min_into(l, 20, o[0]); }},
  };
  std::vector<ta::Column> buffers(5, ta::Column(n, 12345.0));
  for (const auto& k : cases) {
    std::vector<std::span<double>> out(buffers.begin(), buffers.begin() + static_cast<long>(k.want.size()));
    k.into(out);
    for (std::size_t j = 0; j < k.want.size(); ++j) {
      for (std::size_t i = 0; i < n; ++i) {
        const double g = buffers[j][i], w = k.want[j][i];
        if (std::isnan(w) ? !std::isnan(g) : std::memcmp(&g, &w, sizeof g) != 0) {
          ADD_FAILURE() << k.name << " output " << j << " row " << i << ": " << g << " vs " << w;
          break;
        }
      }
    }
    std::vector<std::span<double>> short_out;
    for (auto& b : buffers) short_out.emplace_back(b.data(), n - 1);
    short_out.resize(k.want.size());
    EXPECT_THROW(k.into(short_out), std::invalid_argument) << k.name;
  }
}

}  // namespace

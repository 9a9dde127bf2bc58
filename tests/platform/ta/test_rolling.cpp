#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ta/rolling.h"

namespace ta = corvantis::ta;

namespace {

constexpr double N = ta::kNaN;
constexpr double Inf = std::numeric_limits<double>::infinity();

void expect_near_column(const ta::Column& got, const ta::Column& want, double tol, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << what << " row " << i << " is " << got[i];
    } else if (std::isinf(want[i])) {
      EXPECT_EQ(got[i], want[i]) << what << " row " << i;
    } else {
      EXPECT_NEAR(got[i], want[i], tol) << what << " row " << i;
    }
  }
}

struct Case {
  std::string name;
  std::function<ta::Column(const ta::Column&)> op;
  ta::Column in;
  ta::Column want;
};

TEST(Rolling, WindowStatisticsWithWarmUpAndMissingValues) {
  const ta::Column x{1, 2, 3, 4, N, 6, 7, 8};
  const double s12 = std::sqrt(0.5), s3 = 1.0;  // sample std of {1,2}, {1,2,3}
  const Case cases[] = {
      {"sum 3", [](const ta::Column& c) { return ta::rolling_sum(c, 3); }, x, {N, N, 6, 9, N, N, N, 21}},
      {"mean 3", [](const ta::Column& c) { return ta::rolling_mean(c, 3); }, x, {N, N, 2, 3, N, N, N, 7}},
      {"mean 1", [](const ta::Column& c) { return ta::rolling_mean(c, 1); }, x, x},
      {"std 2", [](const ta::Column& c) { return ta::rolling_std(c, 2); }, x,
       {N, s12, s12, s12, N, N, s12, s12}},
      {"std 3", [](const ta::Column& c) { return ta::rolling_std(c, 3); }, x, {N, N, s3, s3, N, N, N, s3}},
      {"population std 2", [](const ta::Column& c) { return ta::rolling_std(c, 2, 0); }, x,
       {N, 0.5, 0.5, 0.5, N, N, 0.5, 0.5}},
      {"var 3", [](const ta::Column& c) { return ta::rolling_var(c, 3); }, x, {N, N, 1, 1, N, N, N, 1}},
      {"std of one value", [](const ta::Column& c) { return ta::rolling_std(c, 1); }, ta::Column{1, 2},
       {N, N}},
      {"min 3", [](const ta::Column& c) { return ta::rolling_min(c, 3); }, ta::Column{3, 1, 2, 5, 4, N, 1, 2, 3},
       {N, N, 1, 1, 2, N, N, N, 1}},
      {"max 3", [](const ta::Column& c) { return ta::rolling_max(c, 3); }, ta::Column{3, 1, 2, 5, 4, N, 1, 2, 3},
       {N, N, 3, 5, 5, N, N, N, 3}},
      {"max with ties", [](const ta::Column& c) { return ta::rolling_max(c, 2); }, ta::Column{2, 2, 2, 1},
       {N, 2, 2, 2}},
      {"window longer than column", [](const ta::Column& c) { return ta::rolling_mean(c, 5); },
       ta::Column{1, 2, 3}, {N, N, N}},
      {"empty column", [](const ta::Column& c) { return ta::rolling_max(c, 3); }, ta::Column{}, {}},
      {"sum with infinity", [](const ta::Column& c) { return ta::rolling_sum(c, 2); }, ta::Column{1, Inf, 1, 1, -Inf, Inf},
       {N, Inf, Inf, 2, -Inf, N}},
      {"var with infinity", [](const ta::Column& c) { return ta::rolling_var(c, 2); }, ta::Column{1, Inf, 1, 3},
       {N, N, N, 2}},
      {"max with infinity", [](const ta::Column& c) { return ta::rolling_max(c, 2); }, ta::Column{1, Inf, 1, 3},
       {N, Inf, Inf, 3}},
  };
  for (const auto& c : cases) expect_near_column(c.op(c.in), c.want, 1e-12, c.name);
}

TEST(Rolling, WindowOfZeroThrows) {
  const ta::Column x{1, 2};
  EXPECT_THROW(ta::rolling_mean(x, 0), std::invalid_argument);
  EXPECT_THROW(ta::rolling_std(x, 0), std::invalid_argument);
  EXPECT_THROW(ta::rolling_min(x, 0), std::invalid_argument);
  EXPECT_THROW(ta::rolling_percentile_rank(x, 0), std::invalid_argument);
  EXPECT_THROW(ta::rolling_apply(x, 0, [](std::span<const double>) { return 0.0; }), std::invalid_argument);
}

TEST(Rolling, RepeatedValuesGiveExactMeanAndZeroSpread) {
  // 1.08495 summed 20 times and divided by 20 is not 1.08495 in binary; the
  // mean of a flat window must still be the price itself and its spread 0.
  ta::Column flat(40, 1.08495);
  flat[5] = 1.2;
  const ta::Column mean = ta::rolling_mean(flat, 20);
  const ta::Column sd = ta::rolling_std(flat, 20);
  for (std::size_t i = 25; i < flat.size(); ++i) {
    EXPECT_EQ(mean[i], 1.08495) << i;
    EXPECT_EQ(sd[i], 0.0) << i;
  }
  EXPECT_GT(sd[24], 0.0);
}

TEST(Rolling, StatisticsStayAccurateOverLongSeries) {
  // A random walk far from zero: running sums and the running variance must
  // agree with a fresh two-pass computation at the end of 100,000 rows.
  std::mt19937_64 rng(7);
  std::normal_distribution<double> step(0.0, 1e-4);
  ta::Column x(100000);
  double p = 1000.0;
  for (double& v : x) v = (p += step(rng));
  const std::size_t w = 50;
  const ta::Column mean = ta::rolling_mean(x, w), sd = ta::rolling_std(x, w);
  const ta::Column lo = ta::rolling_min(x, w), hi = ta::rolling_max(x, w);
  for (std::size_t end : {std::size_t{w - 1}, std::size_t{54321}, x.size() - 1}) {
    const auto first = x.begin() + static_cast<std::ptrdiff_t>(end + 1 - w);
    const auto last = x.begin() + static_cast<std::ptrdiff_t>(end + 1);
    const double m = std::accumulate(first, last, 0.0) / w;
    double ss = 0.0;
    for (auto it = first; it != last; ++it) ss += (*it - m) * (*it - m);
    const double s = std::sqrt(ss / (w - 1));
    EXPECT_NEAR(mean[end], m, 1e-12 * m) << end;
    EXPECT_NEAR(sd[end], s, 1e-9 * s) << end;
    EXPECT_EQ(lo[end], *std::min_element(first, last)) << end;
    EXPECT_EQ(hi[end], *std::max_element(first, last)) << end;
  }
}

TEST(Rolling, MeansSideBySideEqualSingleMeansBitForBit) {
  // Columns of mixed kinds and lengths in one call: random walks, a flat
  // stretch, negative values near zero, missing and infinite values (the
  // single-column path), windows longer than the column, more columns than
  // run side by side.
  std::mt19937_64 rng(11);
  std::normal_distribution<double> step(0.0, 1e-3);
  auto walk = [&](std::size_t n, double start) {
    ta::Column x(n);
    for (double& v : x) v = (start += step(rng));
    return x;
  };
  ta::Column flat = walk(300, 1.1);
  std::fill(flat.begin() + 100, flat.begin() + 160, 1.08495);
  ta::Column missing = walk(300, 1.3);
  missing[37] = N;
  ta::Column infinite = walk(300, 1.3);
  infinite[200] = Inf;
  const ta::Column near_zero = walk(300, 0.0);
  // An indicator's warm-up: missing rows only at the start, or also later.
  ta::Column warm_up = walk(300, 1.4);
  std::fill(warm_up.begin(), warm_up.begin() + 14, N);
  ta::Column warm_up_and_gap = warm_up;
  warm_up_and_gap[150] = N;
  const ta::Column all_missing(300, N);
  const ta::Column a = walk(300, 1.2), b = walk(300, 50.0), shorter = walk(120, 2.0);
  const struct {
    const ta::Column* x;
    std::size_t window;
  } cases[] = {{&a, 5},       {&a, 20},     {&flat, 20},      {&missing, 10},  {&b, 50},
               {&shorter, 30}, {&near_zero, 7}, {&infinite, 3}, {&b, 400},      {&shorter, 1},
               {&a, 300},     {&flat, 50},     {&warm_up, 50},  {&warm_up, 5},   {&warm_up_and_gap, 20},
               {&all_missing, 3}, {&warm_up, 10}};
  std::vector<ta::Column> outs;
  std::vector<ta::RollingMeanJob> jobs;
  for (const auto& c : cases) outs.emplace_back(c.x->size(), 123.0);
  for (std::size_t k = 0; k < std::size(cases); ++k) jobs.push_back({*cases[k].x, cases[k].window, outs[k]});
  ta::rolling_means_into(jobs);
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const ta::Column want = ta::rolling_mean(*cases[k].x, cases[k].window);
    ASSERT_EQ(std::memcmp(outs[k].data(), want.data(), want.size() * sizeof(double)), 0) << "job " << k;
  }

  // Every job is checked before any output is written.
  ta::Column good(a.size(), 7.0), short_out(3);
  const ta::RollingMeanJob bad_size[] = {{a, 5, good}, {a, 5, short_out}};
  EXPECT_THROW(ta::rolling_means_into(bad_size), std::invalid_argument);
  EXPECT_EQ(good[10], 7.0);
  const ta::RollingMeanJob bad_window[] = {{a, 5, good}, {a, 0, good}};
  EXPECT_THROW(ta::rolling_means_into(bad_window), std::invalid_argument);
  EXPECT_EQ(good[10], 7.0);
}

TEST(Rolling, ApplyGetsEachFullWindow) {
  const ta::Column x{1, 2, 3, N, 5, 6, 7};
  const ta::Column got = ta::rolling_apply(x, 2, [](std::span<const double> w) { return w[1] - w[0] * 10; });
  expect_near_column(got, {N, -8, -17, N, N, -44, -53}, 0, "apply");
}

TEST(Rolling, PercentileRankSharesTiedRanks) {
  const Case cases[] = {
      {"distinct", [](const ta::Column& c) { return ta::rolling_percentile_rank(c, 4); },
       ta::Column{3, 1, 4, 2, 5, 0}, {N, N, N, 0.5, 1.0, 0.25}},
      {"ties", [](const ta::Column& c) { return ta::rolling_percentile_rank(c, 4); }, ta::Column{2, 2, 2, 2, 1, 2},
       {N, N, N, 0.625, 0.25, 0.75}},
      {"missing in window", [](const ta::Column& c) { return ta::rolling_percentile_rank(c, 2); },
       ta::Column{1, N, 2, 3}, {N, N, N, 1.0}},
  };
  for (const auto& c : cases) expect_near_column(c.op(c.in), c.want, 1e-15, c.name);
  // A flat column: 100 tied values all rank 50.5.
  const ta::Column flat(120, 0.0);
  EXPECT_DOUBLE_EQ(ta::rolling_percentile_rank(flat, 100)[119], 0.505);

  // Windows of every shape the counting takes (whole steps of eight, pairs
  // and a last single value) on values with many ties: the counts of a
  // plain loop, exactly.
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> level(0, 6);
  ta::Column x(300);
  for (double& v : x) v = level(rng) * 0.5;
  for (const std::size_t window : {1, 3, 8, 9, 15, 16, 17, 100, 255}) {
    const ta::Column got = ta::rolling_percentile_rank(x, window);
    for (std::size_t i = window - 1; i < x.size(); ++i) {
      double below = 0, equal = 0;
      for (std::size_t j = i + 1 - window; j <= i; ++j) {
        below += x[j] < x[i] ? 1 : 0;
        equal += x[j] == x[i] ? 1 : 0;
      }
      ASSERT_EQ(got[i], (below + (equal + 1.0) / 2.0) / static_cast<double>(window)) << window << " " << i;
    }
  }
}

TEST(Rolling, ShiftDiffAndPercentageChange) {
  const ta::Column x{2, 4, N, 8, 0, 5};
  const Case cases[] = {
      {"shift 1", [](const ta::Column& c) { return ta::shift(c); }, x, {N, 2, 4, N, 8, 0}},
      {"shift 2", [](const ta::Column& c) { return ta::shift(c, 2); }, x, {N, N, 2, 4, N, 8}},
      {"shift -1", [](const ta::Column& c) { return ta::shift(c, -1); }, x, {4, N, 8, 0, 5, N}},
      {"shift past end", [](const ta::Column& c) { return ta::shift(c, 9); }, x, {N, N, N, N, N, N}},
      {"diff", [](const ta::Column& c) { return ta::diff(c); }, x, {N, 2, N, N, -8, 5}},
      {"diff 3", [](const ta::Column& c) { return ta::diff(c, 3); }, x, {N, N, N, 6, -4, N}},
      {"pct_change", [](const ta::Column& c) { return ta::pct_change(c); }, x, {N, 1, N, N, -1, Inf}},
      {"cumsum", [](const ta::Column& c) { return ta::cumsum(c); }, x, {2, 6, N, 14, 14, 19}},
  };
  for (const auto& c : cases) expect_near_column(c.op(c.in), c.want, 1e-15, c.name);
}

TEST(Rolling, ExponentialMeansInBothForms) {
  const ta::Column x{1, 2, 3};
  const ta::Column gap{N, 1, N, 3};
  const Case cases[] = {
      // weights 1, 1/2, 1/4 on the newest, normalised by their sum
      {"adjusted", [](const ta::Column& c) { return ta::ewm_mean_adjusted(c, 0.5); }, x,
       {1, 2.5 / 1.5, 4.25 / 1.75}},
      {"recursive", [](const ta::Column& c) { return ta::ewm_mean_recursive(c, 0.5); }, x, {1, 1.5, 2.25}},
      // A missing row repeats the mean and ages the older weight.
      {"adjusted over a gap", [](const ta::Column& c) { return ta::ewm_mean_adjusted(c, 0.5); }, gap,
       {N, 1, 1, 3.25 / 1.25}},
      {"recursive over a gap", [](const ta::Column& c) { return ta::ewm_mean_recursive(c, 0.5); }, gap,
       {N, 1, 1, 1.75 / 0.75}},
      {"min_periods", [](const ta::Column& c) { return ta::ewm_mean_recursive(c, 0.5, 2); }, x, {N, 1.5, 2.25}},
      {"alpha 1 follows the input", [](const ta::Column& c) { return ta::ewm_mean_adjusted(c, 1.0); }, x, x},
  };
  for (const auto& c : cases) expect_near_column(c.op(c.in), c.want, 1e-15, c.name);

  EXPECT_DOUBLE_EQ(ta::alpha_from_span(9), 0.2);
  EXPECT_DOUBLE_EQ(ta::alpha_from_com(13), 1.0 / 14.0);
  EXPECT_THROW(ta::ewm_mean_adjusted(x, 0.0), std::invalid_argument);
  EXPECT_THROW(ta::ewm_mean_recursive(x, 1.5), std::invalid_argument);
  EXPECT_THROW(ta::alpha_from_span(0.5), std::invalid_argument);
}

TEST(Rolling, AdjustedFormWeighsTheWholeHistory) {
  // The adjusted mean at row t is sum (1-a)^k x_{t-k} / sum (1-a)^k.
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(1.0, 2.0);
  ta::Column x(60);
  for (double& v : x) v = u(rng);
  const double a = ta::alpha_from_span(21);
  const ta::Column got = ta::ewm_mean_adjusted(x, a);
  double num = 0.0, den = 0.0, w = 1.0;
  for (std::size_t k = 0; k < x.size(); ++k, w *= 1.0 - a) {
    num += w * x[x.size() - 1 - k];
    den += w;
  }
  EXPECT_NEAR(got.back(), num / den, 1e-13);
}

}  // namespace

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <sstream>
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
      // An infinity counts as missing, as in pandas.
      {"sum with infinity", [](const ta::Column& c) { return ta::rolling_sum(c, 2); }, ta::Column{1, Inf, 1, 1, -Inf, Inf},
       {N, N, N, 2, N, N}},
      {"mean with infinity", [](const ta::Column& c) { return ta::rolling_mean(c, 2); }, ta::Column{1, Inf, 1, 3},
       {N, N, N, 2}},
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
  // agree with a fresh two-pass computation at the end of 100,000 rows. The
  // deviation is pandas' running update, whose rounding at a level three
  // million times the deviation stays near 1e-12 of the level (a few parts
  // per million of the deviation) and does not grow with the rows.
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
    EXPECT_NEAR(sd[end], s, 1e-11 * m) << end;
    EXPECT_EQ(lo[end], *std::min_element(first, last)) << end;
    EXPECT_EQ(hi[end], *std::max_element(first, last)) << end;
  }
}

TEST(Rolling, MeansAndDeviationsSideBySideEqualSingleColumnsBitForBit) {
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
  // The deviations of the same columns, sample and population ones (a window
  // of one row, one not longer than ddof).
  std::vector<ta::RollingStdJob> std_jobs;
  for (auto& o : outs) std::fill(o.begin(), o.end(), 123.0);
  for (std::size_t k = 0; k < std::size(cases); ++k) std_jobs.push_back({*cases[k].x, cases[k].window, k % 3 == 2 ? 0u : 1u, outs[k]});
  ta::rolling_stds_into(std_jobs);
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const ta::Column want = ta::rolling_std(*cases[k].x, cases[k].window, std_jobs[k].ddof);
    ASSERT_EQ(std::memcmp(outs[k].data(), want.data(), want.size() * sizeof(double)), 0) << "deviation job " << k;
  }

  // Every job is checked before any output is written.
  ta::Column good(a.size(), 7.0), short_out(3);
  const ta::RollingMeanJob bad_size[] = {{a, 5, good}, {a, 5, short_out}};
  EXPECT_THROW(ta::rolling_means_into(bad_size), std::invalid_argument);
  EXPECT_EQ(good[10], 7.0);
  const ta::RollingMeanJob bad_window[] = {{a, 5, good}, {a, 0, good}};
  EXPECT_THROW(ta::rolling_means_into(bad_window), std::invalid_argument);
  EXPECT_EQ(good[10], 7.0);
  const ta::RollingStdJob bad_deviation[] = {{a, 5, 1, good}, {a, 5, 1, short_out}};
  EXPECT_THROW(ta::rolling_stds_into(bad_deviation), std::invalid_argument);
  EXPECT_EQ(good[10], 7.0);
}

bool same_bits(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

// The fixture's columns by name, empty fields as missing.
std::map<std::string, ta::Column> read_columns(const std::string& path) {
  std::ifstream in(path);
  std::string line, field;
  std::getline(in, line);
  std::vector<std::string> names;
  for (std::stringstream header(line); std::getline(header, field, ',');) names.push_back(field);
  std::map<std::string, ta::Column> columns;
  while (std::getline(in, line)) {
    std::stringstream row(line);
    for (const std::string& name : names) {
      std::getline(row, field, ',');
      columns[name].push_back(field.empty() ? N : std::strtod(field.c_str(), nullptr));
    }
  }
  return columns;
}

// pandas 1.5.3's rolling(n).sum(), .mean(), .var() and .std() of price, RSI,
// volume and return series (flat stretches, an indicator's warm-up, a gap,
// values of both signs) at windows 5 to 200: the features the models were
// trained on, so every cell must be the same double. The fixture's script
// says how it was made.
TEST(Rolling, SumMeanAndDeviationEqualPandasBitForBit) {
  const auto columns = read_columns(std::string(CORVANTIS_FIXTURES) + "/ta/pandas_rolling.csv");
  const std::function<ta::Column(const ta::Column&, std::size_t)> stats[] = {
      [](const ta::Column& x, std::size_t w) { return ta::rolling_sum(x, w); },
      [](const ta::Column& x, std::size_t w) { return ta::rolling_mean(x, w); },
      [](const ta::Column& x, std::size_t w) { return ta::rolling_var(x, w); },
      [](const ta::Column& x, std::size_t w) { return ta::rolling_std(x, w); },
  };
  const char* const stat_names[] = {"sum", "mean", "var", "std"};
  std::size_t compared = 0;
  std::vector<ta::RollingMeanJob> jobs;
  std::vector<std::string> job_names;
  std::vector<ta::Column> side_by_side;
  side_by_side.reserve(16);
  for (const char* series : {"price", "rsi", "volume", "return"}) {
    const ta::Column& x = columns.at(series);
    ASSERT_EQ(x.size(), 300u);
    for (const std::size_t window : {5, 20, 50, 200}) {
      for (std::size_t k = 0; k < std::size(stats); ++k) {
        const std::string name = std::string(series) + "." + stat_names[k] + "." + std::to_string(window);
        const ta::Column& want = columns.at(name);
        const ta::Column got = stats[k](x, window);
        std::size_t differ = 0;
        for (std::size_t i = 0; i < want.size(); ++i) {
          if (!same_bits(got[i], want[i]) && differ++ < 3)
            ADD_FAILURE() << name << " row " << i << ": " << got[i] << " vs pandas " << want[i];
        }
        EXPECT_EQ(differ, 0u) << name;
        compared += want.size();
      }
      side_by_side.emplace_back(x.size());
      jobs.push_back({x, window, side_by_side.back()});
      job_names.push_back(std::string(series) + ".mean." + std::to_string(window));
    }
  }
  EXPECT_EQ(compared, 4u * 4 * 4 * 300);
  // The feature table's means and deviations computed side by side give the
  // same bits.
  std::vector<ta::Column> deviations(jobs.size());
  std::vector<ta::RollingStdJob> std_jobs;
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    deviations[k].resize(jobs[k].x.size());
    std_jobs.push_back({jobs[k].x, jobs[k].window, 1, deviations[k]});
  }
  ta::rolling_stds_into(std_jobs);
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    std::string name = job_names[k];
    name.replace(name.find(".mean."), 6, ".std.");
    const ta::Column& want = columns.at(name);
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_TRUE(same_bits(deviations[k][i], want[i])) << name << " row " << i;
  }
  ta::rolling_means_into(jobs);
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    const ta::Column& want = columns.at(job_names[k]);
    for (std::size_t i = 0; i < want.size(); ++i)
      ASSERT_TRUE(same_bits(jobs[k].out[i], want[i])) << job_names[k] << " row " << i;
  }
}

// pandas' own rules where rounding would say otherwise, each as pandas 1.5.3
// answers: a mean of values of one sign keeps that sign (0 where rounding
// flips it; the sum keeps the rounded value), a window of one repeated value
// sums to n times it. One departure: where pandas' running variance of
// nearly equal values rounds below 0 (row 5 of `near`: -6.8e-21), the
// variance is 0, as pandas' own deviation takes it.
TEST(Rolling, PandasRulesForOneSignAndOneRepeatedValue) {
  const ta::Column negative{-0.1, -10.0, -10.0, -1000.0, -3e16, -3.0, -0.03, -0.001};
  ta::Column positive(negative.size());
  std::transform(negative.begin(), negative.end(), positive.begin(), [](double v) { return -v; });
  const ta::Column flat{1.08495, 1.08495, 1.08495, 1.08495, 1.08495, 0.1, 0.1, 0.1};
  const ta::Column near{1000000.000000002, 1000000.000000002, 1000000.000000001, 1000000.000000001,
                        1000000.0,         1000000.0,         1000000.000000002, 1000000.000000002};
  const Case cases[] = {
      {"mean of negatives", [](const ta::Column& c) { return ta::rolling_mean(c, 3); }, negative,
       {N, N, -6.7, -340.0, -1.0000000000000336e+16, -1.0000000000000334e+16, -1e+16, 0.0}},
      {"mean of positives", [](const ta::Column& c) { return ta::rolling_mean(c, 3); }, positive,
       {N, N, 6.7, 340.0, 1.0000000000000336e+16, 1.0000000000000334e+16, 1e+16, 0.0}},
      {"sum of negatives", [](const ta::Column& c) { return ta::rolling_sum(c, 3); }, negative,
       {N, N, -20.1, -1020.0, -3.000000000000101e+16, -3.0000000000001004e+16, -3e+16, 0.969}},
      {"sum of a repeated value", [](const ta::Column& c) { return ta::rolling_sum(c, 3); }, flat,
       {N, N, 3.2548500000000002, 3.2548500000000002, 3.2548500000000002, 2.2699000000000003, 1.28495,
        0.30000000000000004}},
      {"variance never below 0", [](const ta::Column& c) { return ta::rolling_var(c, 3); }, near,
       {N, N, 2.710505431213761e-19, 2.1006417091906648e-19, 1.1519648082658485e-19, 0.0, 1.145188544687814e-18,
        1.5043305143236374e-18}},
      {"deviation of nearly equal values", [](const ta::Column& c) { return ta::rolling_std(c, 3); }, near,
       {N, N, 5.206251464550825e-10, 4.583275803604519e-10, 3.3940607069789553e-10, 0.0, 1.0701348254719187e-09,
        1.226511522295505e-09}},
      {"mean 1 keeps negative zero", [](const ta::Column& c) { return ta::rolling_mean(c, 1); },
       ta::Column{-0.0, 2.0, N}, {-0.0, 2.0, N}},
  };
  for (const auto& c : cases) {
    const ta::Column got = c.op(c.in);
    for (std::size_t i = 0; i < c.want.size(); ++i)
      EXPECT_TRUE(same_bits(got[i], c.want[i])) << c.name << " row " << i << ": " << got[i] << " vs " << c.want[i];
  }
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

  // Windows of every shape the counting takes (steps of sixteen, then of
  // four, then single values) on values with many ties: the counts of a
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

// Divisor n is TA-Lib's STDDEV and VAR, its sums of the values and their
// squares: on a walk at a yen pair's level, with flat stretches and a
// warm-up, longer than the stretch after which the sums are added up afresh,
// every window is the exact population variance and deviation (two passes
// in long double) to 1e-9 relative, or to 1e-11 (a hundred-millionth of the
// price's tick) where a window is nearly flat and the price's own digits are
// all it has; TA-Lib's own sums miss by 1e-5 on this series. A window of one
// repeated value is exactly 0.
TEST(Rolling, DivisorNIsThePopulationForm) {
  std::mt19937_64 rng(11);
  std::normal_distribution<double> step(0.0, 0.02);
  ta::Column x(6000);
  double p = 157.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (i % 1500 >= 1250) {
      x[i] = x[i - 1];  // a flat stretch longer than the window
      continue;
    }
    p += step(rng);
    x[i] = std::round(p * 1000.0) / 1000.0;
  }
  for (std::size_t i = 0; i < 13; ++i) x[i] = N;  // an indicator's warm-up
  for (const std::size_t window : {2, 20, 200}) {
    const ta::Column var = ta::rolling_var(x, window, 0), sd = ta::rolling_std(x, window, 0);
    std::size_t zeros = 0;
    for (std::size_t end = 0; end < x.size(); ++end) {
      if (end < 13 + window - 1) {
        ASSERT_TRUE(std::isnan(var[end]) && std::isnan(sd[end])) << window << " row " << end;
        continue;
      }
      long double mean = 0, m2 = 0;
      for (std::size_t j = end + 1 - window; j <= end; ++j) mean += x[j];
      mean /= static_cast<long double>(window);
      for (std::size_t j = end + 1 - window; j <= end; ++j) m2 += (x[j] - mean) * (x[j] - mean);
      const long double exact = m2 / static_cast<long double>(window);
      if (exact == 0) {
        ASSERT_EQ(var[end], 0.0) << window << " row " << end;
        ASSERT_EQ(sd[end], 0.0) << window << " row " << end;
        ++zeros;
        continue;
      }
      const double want_sd = std::sqrt(static_cast<double>(exact)), sd_tolerance = 1e-9 * want_sd + 1e-11;
      ASSERT_NEAR(sd[end], want_sd, sd_tolerance) << window << " row " << end;
      ASSERT_NEAR(var[end], static_cast<double>(exact), 1e-9 * static_cast<double>(exact) + 2 * want_sd * 1e-11)
          << window << " row " << end;
    }
    EXPECT_GT(zeros, 0u) << window;
  }
}

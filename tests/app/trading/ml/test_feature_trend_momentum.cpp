// Trend and momentum features on bar tables worked out by hand. On the
// linear series close = 100 + t (high/low +-0.5) every average lags its close
// by (n - 1) / 2, so the expected values have closed forms.
#include <gtest/gtest.h>

#include "app/trading/ml/feature_engine_v2.h"
#include "feature_test_bars.h"

using namespace corvantis::trading::ml;
using namespace feature_test;

TEST(TrendFeatures, LinearSeries) {
  const FeatureTable t = features(linear_bars(250));
  const auto close = [](double i) { return 100.0 + i; };
  // Exponential averages seeded with the simple average of their first window.
  expect_from(t, "ema_8", 7, [&](double i) { return close(i) - 3.5; });
  expect_from(t, "ema_21", 20, [&](double i) { return close(i) - 10.0; });
  expect_from(t, "sma_50", 49, [&](double i) { return close(i) - 24.5; });
  expect_from(t, "sma_200", 199, [&](double i) { return close(i) - 99.5; });
  expect_from(t, "ma_spread", 49, [&](double i) { return 14.5 / close(i) * 100.0; });
  expect_from(t, "price_vs_sma200", 199, [&](double i) { return 99.5 / close(i) * 100.0; });

  // ema_21 > sma_50 once both exist; 0 while one is missing.
  EXPECT_TRUE(all_equal(t["trend_direction"], 0, 49, 0.0));
  EXPECT_TRUE(all_equal(t["trend_direction"], 49, 250, 1.0));
  // The 8-bar EMA is above the 21-bar one from its first row: no crossing.
  EXPECT_TRUE(all_equal(t["ema_crossover"], 0, 250, 0.0));
  // One more true comparison as each average comes in.
  const Column& align = t["ma_alignment"];
  for (auto [row, want] : std::vector<std::pair<std::size_t, double>>{
           {0, -2}, {6, -2}, {7, -1}, {19, -1}, {20, 0}, {48, 0}, {49, 1}, {198, 1}, {199, 2},
           {249, 2}}) {
    EXPECT_EQ(align[row], want) << row;
  }
}

TEST(TrendFeatures, FallingSeriesGivesMinusOneAndFlatGivesZero) {
  std::vector<double> closes;
  for (int i = 0; i < 60; ++i) closes.push_back(200.0 - i);
  const FeatureTable t = features(bars_at(closes));
  EXPECT_EQ(t["trend_direction"][59], -1.0);
  EXPECT_EQ(t["ma_alignment"][59], -2.0);

  // Equal averages: neither above nor below.
  const FeatureTable flat = features(flat_bars(60, 1.25));
  EXPECT_EQ(flat["trend_direction"][59], 0.0);
  EXPECT_EQ(flat["ma_spread"][59], 0.0);
  EXPECT_EQ(flat["ema_crossover"][59], 0.0);
}

TEST(TrendFeatures, CrossingRowsOfTheAverages) {
  // Falling for 40 bars (ema_8 below ema_21), then a jump that lifts the fast
  // average over the slow one on row 40 only.
  std::vector<double> up;
  for (int i = 0; i < 40; ++i) up.push_back(100.0 - i);
  up.push_back(1000.0);
  up.push_back(1000.0);
  const Column cross_up = features(bars_at(up))["ema_crossover"];
  EXPECT_TRUE(all_equal(cross_up, 0, 40, 0.0));
  EXPECT_EQ(cross_up[40], 1.0);
  EXPECT_EQ(cross_up[41], 0.0);

  std::vector<double> down;
  for (int i = 0; i < 40; ++i) down.push_back(100.0 + i);
  down.push_back(10.0);
  const Column cross_down = features(bars_at(down))["ema_crossover"];
  EXPECT_TRUE(all_equal(cross_down, 0, 40, 0.0));
  EXPECT_EQ(cross_down[40], -1.0);
}

TEST(TrendFeatures, CrossoverRuleAtEqualityAndGaps) {
  const Column fast = {1, 1, 2, 2, 1, 1, NaN, 2, 1, 0.5, 2};
  const Column slow = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  // Leaving equality counts (rows 2, 9), staying equal does not (row 5), a
  // missing value on this or the previous row gives 0 (rows 6, 7).
  const Column want = {0, 0, 1, 0, 0, 0, 0, 0, 0, -1, 1};
  EXPECT_EQ(crossover_flags(fast, slow), want);
  EXPECT_THROW(crossover_flags(Column{1}, Column{1, 2}), std::invalid_argument);
}

TEST(MomentumFeatures, LinearSeries) {
  const FeatureTable t = features(linear_bars(250));
  const auto close = [](double i) { return 100.0 + i; };
  const auto constant = [](double v) { return [v](double) { return v; }; };
  // Only gains: RSI 100.
  expect_from(t, "rsi", 14, constant(100.0));
  expect_from(t, "rsi_ma", 18, constant(100.0));
  expect_from(t, "rsi_slope", 17, constant(0.0));
  // Price up, RSI flat (sign 1 against 0) or not yet known: always 1.
  EXPECT_TRUE(all_equal(t["rsi_divergence"], 0, 250, 1.0));
  // Close 13.5 above the 14-bar low in a 14-wide range; %K and %D start together.
  expect_from(t, "stoch_k", 15, constant(100.0 * 13.5 / 14.0));
  expect_from(t, "stoch_d", 15, constant(100.0 * 13.5 / 14.0));
  EXPECT_TRUE(all_equal(t["stoch_crossover"], 0, 250, 0.0));
  // EMA(12) - EMA(26) = (close - 5.5) - (close - 12.5).
  expect_from(t, "macd", 33, constant(7.0));
  expect_from(t, "macd_signal", 33, constant(7.0));
  expect_from(t, "macd_hist", 33, constant(0.0));
  expect_from(t, "macd_hist_slope", 36, constant(0.0));
  expect_from(t, "roc_5", 5, [&](double i) { return (close(i) / close(i - 5) - 1.0) * 100.0; });
  expect_from(t, "roc_10", 10, [&](double i) { return (close(i) / close(i - 10) - 1.0) * 100.0; });
  expect_from(t, "roc_20", 20, [&](double i) { return (close(i) / close(i - 20) - 1.0) * 100.0; });
  EXPECT_DOUBLE_EQ(t["roc_20"][20], 20.0);
  // Price differences, not percentages.
  expect_from(t, "momentum_10", 10, constant(10.0));
  expect_from(t, "momentum_20", 20, constant(20.0));
  // Typical price 9.5 above its mean, mean absolute deviation 5, constant 0.015.
  expect_from(t, "cci", 19, constant(9.5 / (0.015 * 5.0)));
  expect_from(t, "williams_r", 13, constant(-100.0 * 0.5 / 14.0));
  // SMA(5) - SMA(34) of the median price: 16.5 - 2.
  expect_from(t, "awesome_osc", 33, constant(14.5));
}

TEST(MomentumFeatures, DivergenceFollowsTheSignsOfFiveBarChanges) {
  std::vector<double> closes;
  for (int i = 0; i < 30; ++i) closes.push_back(100.0 + i);  // rows 0-29
  // Row 30 drops below row 25: price and RSI both fall.
  for (double c : {120.0, 121.0, 122.0, 123.0, 124.0, 120.0}) closes.push_back(c);
  const FeatureTable t = features(bars_at(closes));
  const Column& div = t["rsi_divergence"];
  EXPECT_TRUE(all_equal(div, 0, 5, 1.0));
  EXPECT_EQ(div[29], 1.0);  // price up, RSI flat at 100
  EXPECT_EQ(div[30], 0.0);  // both down
  // Row 35: no five-bar price change (120 against 120) while RSI moved.
  EXPECT_EQ(closes[35], closes[30]);
  EXPECT_NE(t["rsi"][35], t["rsi"][30]);
  EXPECT_EQ(div[35], 1.0);
}

// The slope is the three-bar change divided by 3, in that order: multiplying
// by 1/3 differs in the last bit for about a third of the values, which is
// enough to send a row to the other side of a model's split.
TEST(MomentumFeatures, RsiSlopeDividesTheThreeBarChange) {
  std::vector<double> closes;
  for (int i = 0; i < 120; ++i) closes.push_back(100.0 + 3.0 * std::sin(i * 0.37) + 0.01 * (i % 7));
  const FeatureTable t = features(bars_at(closes));
  const Column& rsi = t["rsi"];
  const Column& slope = t["rsi_slope"];
  for (std::size_t i = 17; i < closes.size(); ++i) {
    ASSERT_EQ(slope[i], (rsi[i] - rsi[i - 3]) / 3.0) << "row " << i;
  }
  EXPECT_TRUE(all_missing(slope, 0, 17));
}

TEST(MomentumFeatures, StochasticCrossing) {
  // Falling closes keep %K at the bottom of its range, a sharp drop on row 39
  // puts it below %D, and the jump on row 40 takes it above.
  std::vector<double> closes;
  for (int i = 0; i < 39; ++i) closes.push_back(100.0 - i);
  for (double c : {50.0, 1000.0, 1000.0}) closes.push_back(c);
  const FeatureTable t = features(bars_at(closes));
  EXPECT_LT(t["stoch_k"][39], t["stoch_d"][39]);
  EXPECT_EQ(t["stoch_crossover"][40], 1.0);
  EXPECT_EQ(t["stoch_crossover"][41], 0.0);
}

// Support/resistance, ADX, regime, time, lagged-return, cross-pair and spread
// features on bar tables worked out by hand.
#include <cmath>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "app/common/logging.h"
#include "app/trading/ml/feature_engine_v2.h"
#include "feature_test_bars.h"

using namespace corvantis::trading::ml;
using namespace feature_test;

namespace {

// Gives all four required prices one constant value, because the time features depend on the index
// alone.
RatesFrame at_times(const TimeIndex& times) {
  RatesFrame df(times);
  for (const char* c : {"open", "high", "low", "close"}) df.set(c, Column(times.size(), 1.1));
  return df;
}

}  // namespace

// Highs and lows lie 0.5 from the close, and the close rises by 1 per bar. On row 19 the close is
// 119, the highest high 119.5 and the lowest low 99.5, so the position is 19.5 / 20 = 0.975. Row
// 19 is the first with a full 20-bar window.
TEST(SupportResistanceFeatures, LinearSeries) {
  const FeatureTable t = features(linear_bars(40));
  const auto close = [](double i) { return 100.0 + i; };
  expect_from(t, "resistance_20", 19, [&](double i) { return close(i) + 0.5; });
  expect_from(t, "support_20", 19, [&](double i) { return close(i) - 19.5; });
  expect_from(t, "price_position", 19, [](double) { return 19.5 / (20.0 + 1e-10); });
  expect_from(t, "distance_to_resistance", 19, [&](double i) { return 0.5 / close(i) * 100.0; });
  expect_from(t, "distance_to_support", 19, [&](double i) { return 19.5 / close(i) * 100.0; });
  // The previous bar's (high + low + close) / 3 is its close.
  expect_from(t, "pivot", 1, [&](double i) { return close(i - 1); });
  // The close is one above the pivot, and the distance is given as a percentage of the current
  // close.
  expect_from(t, "pivot_distance", 1, [&](double i) { return 1.0 / close(i) * 100.0; });
}

// A range of zero must not divide by zero: the 1e-10 added to the divisor turns 0 / 0 into 0. Rows
// with an incomplete window stay missing, so a 0 here is a computed value.
TEST(SupportResistanceFeatures, FlatBarsAndACloseAtResistance) {
  const FeatureTable flat = features(flat_bars(20));
  EXPECT_TRUE(all_missing(flat["price_position"], 0, 19));
  EXPECT_EQ(flat["price_position"][19], 0.0);  // 0 / 1e-10
  EXPECT_EQ(flat["distance_to_resistance"][19], 0.0);
  EXPECT_EQ(flat["distance_to_support"][19], 0.0);
  EXPECT_TRUE(std::isnan(flat["pivot_distance"][0]));
  EXPECT_TRUE(all_equal(flat["pivot_distance"], 1, 20, 0.0));

  RatesFrame df = linear_bars(25);
  // Lowering the last high to 124 still leaves it the window's maximum, as the high before it is
  // 123.5. The lowest low is 104.5, so the position is 19.5 / (19.5 + 1e-10), a hair under 1,
  // which is why the checks below use bounds and not equality.
  df.get("high")[24] = df["close"][24];  // closes at the top of its range
  const FeatureTable t = features(df);
  EXPECT_EQ(t["distance_to_resistance"][24], 0.0);
  EXPECT_LT(t["price_position"][24], 1.0);
  EXPECT_GT(t["price_position"][24], 1.0 - 1e-9);
  // range_position is a copy, missing values included.
  const Column &a = t["price_position"], &b = t["range_position"];
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_TRUE(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i]))) << i;
  }
}

// The start rows build on each other: the DI lines begin on row 14, ADX averages 14 further values
// and begins on row 27, and its slope begins five rows later, on row 32.
TEST(AdxFeatures, SteadyRise) {
  // +DM 1 and -DM 0 on every bar, true range 1.5: +DI 200/3, -DI 0, ADX 100.
  const FeatureTable t = features(linear_bars(60));
  expect_from(t, "di_plus", 14, [](double) { return 200.0 / 3.0; });
  expect_from(t, "di_minus", 14, [](double) { return 0.0; });
  expect_from(t, "di_diff", 14, [](double) { return 200.0 / 3.0; });
  expect_from(t, "adx", 27, [](double) { return 100.0; });
  expect_from(t, "adx_slope", 32, [](double) { return 0.0; });
  // While ADX is missing the comparison with the threshold is false, so the regime is 0 and not
  // missing.
  EXPECT_TRUE(all_equal(t["regime_trend"], 0, 27, 0.0));
  EXPECT_TRUE(all_equal(t["regime_trend"], 27, 60, 1.0));
}

// Runs two groups by hand, in the engine's order. The columns set here are those the regime group
// reads besides adx; without high the ADX group cannot compute and writes constants instead of
// throwing.
TEST(AdxFeatures, AFailedIndicatorGivesNeutralConstants) {
  FeatureEngineV2 engine;
  FeatureTable df = linear_bars(30);
  df.set("atr_pct", Column(30, 1.0));
  df.set("rsi", Column(30, 50.0));
  df.set("macd_hist", Column(30, 0.0));
  df.drop("high");
  engine._calculate_adx_features(df);
  EXPECT_EQ(df["adx"], Column(30, 25.0));
  EXPECT_EQ(df["di_plus"], Column(30, 25.0));
  EXPECT_EQ(df["di_minus"], Column(30, 25.0));
  EXPECT_EQ(df["di_diff"], Column(30, 0.0));
  EXPECT_EQ(df["adx_slope"], Column(30, 0.0));
  engine._calculate_regime_features(df);
  EXPECT_EQ(df["regime_trend"], Column(30, 0.0));  // 25 is not above 25
}

// Each threshold is tried with a value exactly on it and values to either side, since turning >
// into >= would relabel bars the models were trained on.
TEST(RegimeFeatures, StrictThresholds) {
  // atr_pct: 48 rows of 4, then 5.2 and 2.8 (mean 4 on row 49: 2.8 is exactly
  // 0.7 x the mean), then 20 (above 1.5 x) and 0.5 (below 0.7 x).
  Column atr_pct(48, 4.0);
  // The last two rows move the mean along with them: row 50 has mean 4.32 and limit 6.48, which 20
  // exceeds; row 51 has mean 4.25 and lower limit 2.975, which 0.5 undercuts.
  for (double v : {5.2, 2.8, 20.0, 0.5}) atr_pct.push_back(v);
  const std::size_t n = atr_pct.size();
  Column adx(n, 20.0), rsi(n, 50.0), hist(n, 0.0);
  adx[0] = NaN;
  adx[1] = 25.0;
  adx[2] = 25.5;
  // Pairs of rsi and macd_hist. State 2 needs rsi above 60 and a positive histogram, state 0 needs
  // rsi below 40 and a negative one; anything else, a missing value included, is the neutral 1. So
  // {65, 0} and {60, 1} both stay at 1.
  const std::vector<std::pair<double, double>> momentum = {
      {65, 0}, {35, -1}, {65, 0.1}, {60, 1}, {40, -1}, {NaN, 1}, {61, NaN}, {39, -0.5}};
  // The pairs overwrite the first eight rows; the others keep the neutral 50 and 0.
  for (std::size_t i = 0; i < momentum.size(); ++i) std::tie(rsi[i], hist[i]) = momentum[i];

  FeatureTable df(n);
  df.set("adx", adx);
  df.set("atr_pct", atr_pct);
  df.set("rsi", rsi);
  df.set("macd_hist", hist);
  FeatureEngineV2()._calculate_regime_features(df);

  const Column& trend = df["regime_trend"];
  EXPECT_EQ(trend[0], 0.0);
  EXPECT_EQ(trend[1], 0.0);
  EXPECT_EQ(trend[2], 1.0);
  const Column& vol = df["regime_volatility"];
  EXPECT_TRUE(all_equal(vol, 0, 49, 1.0));  // no 50-row mean yet
  EXPECT_EQ(vol[49], 1.0);
  EXPECT_EQ(vol[50], 2.0);
  EXPECT_EQ(vol[51], 0.0);
  const Column want_momentum = {1, 0, 2, 1, 1, 1, 1, 0};
  for (std::size_t i = 0; i < want_momentum.size(); ++i) EXPECT_EQ(df["regime_momentum"][i], want_momentum[i]) << i;

  // atr_pct exactly 1.5 x its mean: 48 rows of 2, then 1 and 3 (mean 2).
  Column at15(48, 2.0);
  at15.push_back(1.0);
  at15.push_back(3.0);
  FeatureTable df15(50);
  df15.set("adx", Column(50, 20.0));
  df15.set("atr_pct", at15);
  df15.set("rsi", Column(50, 50.0));
  df15.set("macd_hist", Column(50, 0.0));
  FeatureEngineV2()._calculate_regime_features(df15);
  EXPECT_EQ(df15["regime_volatility"][49], 1.0);
}

// Sessions include their first hour and exclude their last: asian still holds at 07:59 and has
// ended at 08:59.
TEST(TimeFeatures, EveryHourOfTheDay) {
  // Bars stamped hh:59 on a Monday: the whole hour counts, minutes ignored.
  TimeIndex times;
  for (int h = 0; h < 24; ++h) times.push_back(kMonday + h * kHour + 59 * 60);
  const FeatureTable t = features(at_times(times));
  struct Row {
    int asian, london, ny, overlap;
    double progress, to_close;
  };
  // London and New York both last nine hours, so one hour is a step of 1/9.
  const double x = 1.0 / 9.0;
  // London takes precedence for progress: hour 12 gives 5/9 counted from 7, not 0 counted from 12,
  // and New York counts once London has ended (hour 16 gives 4/9). Asian hours on their own get
  // the same neutral 0.5 as hours outside all sessions. The last two numbers add up to 1 in each
  // row.
  const Row rows[24] = {
      {1, 0, 0, 0, 0.5, 0.5},      {1, 0, 0, 0, 0.5, 0.5},      {1, 0, 0, 0, 0.5, 0.5},
      {1, 0, 0, 0, 0.5, 0.5},      {1, 0, 0, 0, 0.5, 0.5},      {1, 0, 0, 0, 0.5, 0.5},
      {1, 0, 0, 0, 0.5, 0.5},      {1, 1, 0, 0, 0.0, 1.0},      {0, 1, 0, 0, 1 * x, 8 * x},
      {0, 1, 0, 0, 2 * x, 7 * x},  {0, 1, 0, 0, 3 * x, 6 * x},  {0, 1, 0, 0, 4 * x, 5 * x},
      {0, 1, 1, 1, 5 * x, 4 * x},  {0, 1, 1, 1, 6 * x, 3 * x},  {0, 1, 1, 1, 7 * x, 2 * x},
      {0, 1, 1, 1, 8 * x, 1 * x},  {0, 0, 1, 0, 4 * x, 5 * x},  {0, 0, 1, 0, 5 * x, 4 * x},
      {0, 0, 1, 0, 6 * x, 3 * x},  {0, 0, 1, 0, 7 * x, 2 * x},  {0, 0, 1, 0, 8 * x, 1 * x},
      {0, 0, 0, 0, 0.5, 0.5},      {0, 0, 0, 0, 0.5, 0.5},      {0, 0, 0, 0, 0.5, 0.5},
  };
  for (int h = 0; h < 24; ++h) {
    const Row& r = rows[h];
    EXPECT_NEAR(t["hour"][h], h / 23.0, 1e-15) << h;
    EXPECT_EQ(t["is_asian"][h], r.asian) << h;
    EXPECT_EQ(t["is_london"][h], r.london) << h;
    EXPECT_EQ(t["is_ny"][h], r.ny) << h;
    EXPECT_EQ(t["is_overlap"][h], r.overlap) << h;
    EXPECT_NEAR(t["session_progress"][h], r.progress, 1e-12) << h;
    EXPECT_NEAR(t["minutes_to_close"][h], r.to_close, 1e-12) << h;
    EXPECT_EQ(t["day_of_week"][h], 0.0);
    EXPECT_EQ(t["is_monday"][h], 1.0);
    EXPECT_EQ(t["is_friday"][h], 0.0);
    EXPECT_EQ(t["month"][h], 0.0);  // January
  }
}

// Weekdays are divided by 4 and months by 11, each counted from 0: Wednesday is 2 / 4 = 0.5,
// Sunday 6 / 4 = 1.5, June 5 / 11 and December 1.
TEST(TimeFeatures, WeekdaysAndMonths) {
  TimeIndex times;
  for (int d = 0; d < 7; ++d) times.push_back(kMonday + d * 24 * kHour + 3 * kHour);
  times.push_back(1749945600);  // 2025-06-15
  times.push_back(1764547200);  // 2025-12-01
  const FeatureTable t = features(at_times(times));
  // Friday 1.0; the weekend goes on past it, unclipped.
  EXPECT_EQ(t["day_of_week"], (Column{0, 0.25, 0.5, 0.75, 1.0, 1.25, 1.5, 1.5, 0.0}));
  EXPECT_EQ(t["is_monday"], (Column{1, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(t["is_friday"], (Column{0, 0, 0, 0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(t["month"][6], 0.0);
  EXPECT_NEAR(t["month"][7], 5.0 / 11.0, 1e-15);
  EXPECT_EQ(t["month"][8], 1.0);
}

// Changes are percentages, not fractions: from 100 to 200 is 100.0. The high and low variants
// still divide by an earlier close, not by an earlier high or low.
TEST(LaggedFeatures, PercentChanges) {
  const FeatureTable t = features(bars_at({100, 200, 100, 100, 100, 125}));
  EXPECT_TRUE(std::isnan(t["return_1"][0]));
  EXPECT_DOUBLE_EQ(t["return_1"][1], 100.0);
  EXPECT_DOUBLE_EQ(t["return_1"][2], -50.0);
  EXPECT_TRUE(all_missing(t["return_5"], 0, 5));
  EXPECT_DOUBLE_EQ(t["return_5"][5], 25.0);
  // Against the close five bars earlier: high 125.5 and low 124.5.
  EXPECT_TRUE(all_missing(t["high_return_5"], 0, 5));
  EXPECT_DOUBLE_EQ(t["high_return_5"][5], 25.5);
  EXPECT_DOUBLE_EQ(t["low_return_5"][5], 24.5);

  // The base is the first close, 100, so a rise of 10 or 20 points is the same number in percent.
  const FeatureTable lin = features(linear_bars(21));
  EXPECT_TRUE(all_missing(lin["return_10"], 0, 10));
  EXPECT_NEAR(lin["return_10"][10], 10.0, 1e-12);
  EXPECT_TRUE(all_missing(lin["return_20"], 0, 20));
  EXPECT_NEAR(lin["return_20"][20], 20.0, 1e-12);
}

// The position runs from -50 at the bottom of the range to just under 50 at the top. Flat bars
// have no range and count as the bottom, so -50 is a real value while 0 marks rows filled for lack
// of history.
TEST(CrossPairFeatures, PositionInTheTwentyBarRange) {
  const FeatureTable flat = features(flat_bars(30));
  EXPECT_TRUE(all_equal(flat["dxy_proxy"], 0, 19, 0.0));
  EXPECT_TRUE(all_equal(flat["dxy_proxy"], 19, 30, -50.0));
  // The five-row mean is taken before the fill. Averaging filled zeros would give -40 on row 22,
  // where 0 is expected.
  EXPECT_TRUE(all_equal(flat["dxy_proxy_ma"], 0, 23, 0.0));
  EXPECT_TRUE(all_equal(flat["dxy_proxy_ma"], 23, 30, -50.0));

  // At the top of a rising range: just under 50.
  const FeatureTable lin = features(linear_bars(30));
  // The range is that of the closes, 19 over 20 bars, unlike price_position, which uses highs and
  // lows and a range of 20.
  const double top = (19.0 / (19.0 + 1e-10) - 0.5) * 100.0;
  EXPECT_DOUBLE_EQ(lin["dxy_proxy"][29], top);
  EXPECT_LT(lin["dxy_proxy"][29], 50.0);
  EXPECT_DOUBLE_EQ(lin["dxy_proxy_ma"][29], top);
}

// Captures the log, because the choice between the broker's spread and the ATR estimate is also
// reported there. The sink writes into log_ by reference, so log_ is declared first and outlives
// it.
class SpreadFeatures : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    corvantis::common::add_log_sink(sink_);
    // The messages checked below are logged at debug level and would be filtered out otherwise.
    corvantis::common::set_log_level(spdlog::level::debug);
  }
  // Must run before log_ is destroyed, or the logger would keep a sink that writes into a dead
  // stream.
  void TearDown() override { corvantis::common::remove_log_sink(sink_); }
  static RatesFrame with_spread(RatesFrame df, Column points) {
    df.set("spread_points", std::move(points));
    return df;
  }
  std::ostringstream log_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// One point counts as 10 in spread_pct, so 15 points give 150. The ratio divides by the 20-row
// mean plus 1e-10, which is why it ends just below 1 even for a constant spread, and it is 1 until
// that mean exists.
TEST_F(SpreadFeatures, FromTheBrokerSpread) {
  const FeatureTable t = features(with_spread(linear_bars(30), Column(30, 15.0)));
  EXPECT_TRUE(all_equal(t["spread_pct"], 0, 30, 150.0));
  EXPECT_TRUE(all_equal(t["spread_ratio"], 0, 19, 1.0));
  EXPECT_TRUE(all_equal(t["spread_ratio"], 19, 30, 150.0 / (150.0 + 1e-10)));
  EXPECT_LT(t["spread_ratio"][19], 1.0);
  EXPECT_FALSE(t.has("spread_points"));
  EXPECT_NE(log_.str().find(
                "DEBUG - [SPREAD] Using real MT5 spread data: avg=150.00 basis points"),
            std::string::npos)
      << log_.str();

  // A spread far above its average is capped at 5; missing points count 1.
  Column points(25, 15.0);
  // The spike is part of its own mean: (19 * 150 + 10000) / 20 = 642.5, a ratio of about 15.6
  // before the cap.
  points[19] = 1000.0;
  points[21] = NaN;
  const FeatureTable spike = features(with_spread(linear_bars(25), points));
  EXPECT_EQ(spike["spread_ratio"][19], 5.0);
  EXPECT_EQ(spike["spread_pct"][21], 10.0);
  // A column of missing values still is the broker's spread.
  const FeatureTable none = features(with_spread(linear_bars(5), Column(5, NaN)));
  EXPECT_TRUE(all_equal(none["spread_pct"], 0, 5, 10.0));

  // The group on its own reads and removes the column too.
  FeatureTable alone = with_spread(linear_bars(5), Column(5, 15.0));
  FeatureEngineV2()._calculate_spread_features(alone);
  EXPECT_FALSE(alone.has("spread_points"));
  EXPECT_EQ(alone["spread_pct"], Column(5, 150.0));
  EXPECT_EQ(alone.names().back(), "spread_ratio");
}

// True range is 1.5 on each bar, so the estimate is that ATR as a percentage of the close, about
// 1.316 on row 14 at a close of 114.
TEST_F(SpreadFeatures, FromTheAtrWithoutBrokerSpread) {
  const FeatureTable t = features(linear_bars(40));
  const auto approx = [](double i) { return 1.5 / (100.0 + i) * 100.0; };
  // No ATR yet: 0.
  EXPECT_TRUE(all_equal(t["spread_pct"], 0, 14, 0.0));
  for (std::size_t i = 14; i < 40; ++i) EXPECT_NEAR(t["spread_pct"][i], approx(i), 1e-12) << i;
  // The 20-row average needs ATR values on rows 14-33.
  EXPECT_TRUE(all_equal(t["spread_ratio"], 0, 33, 1.0));
  // Rebuilds the mean over rows 20 to 39, the window that ends on the last row.
  double mean = 0;
  for (int i = 20; i <= 39; ++i) mean += approx(i);
  mean /= 20.0;
  EXPECT_NEAR(t["spread_ratio"][39], approx(39) / (mean + 1e-10), 1e-9);
  EXPECT_NE(log_.str().find("[SPREAD] No MT5 spread data - using ATR approximation: avg="),
            std::string::npos);

  // No rows, no number: "nan".
  features(with_spread(linear_bars(0), Column{}));
  EXPECT_NE(log_.str().find("Using real MT5 spread data: avg=nan basis points"), std::string::npos)
      << log_.str();
}

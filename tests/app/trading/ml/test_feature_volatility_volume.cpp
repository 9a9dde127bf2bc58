// Volatility, volume and price-action features on bar tables worked out by
// hand.
#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "app/trading/ml/feature_engine_v2.h"
#include "feature_test_bars.h"

using namespace corvantis::trading::ml;
using namespace feature_test;

namespace {

RatesFrame with_volume(RatesFrame df, Column volume) {
  df.set("volume", std::move(volume));
  return df;
}

}  // namespace

TEST(VolatilityFeatures, LinearSeries) {
  const FeatureTable t = features(linear_bars(250));
  const auto close = [](double i) { return 100.0 + i; };
  // Every true range is 1.5 (high 1.5 above the previous close).
  expect_from(t, "atr", 14, [](double) { return 1.5; });
  expect_from(t, "atr_pct", 14, [&](double i) { return 1.5 / close(i) * 100.0; });
  expect_from(t, "atr_ma", 63, [](double) { return 1.5; });
  expect_from(t, "atr_ratio", 63, [](double) { return 1.5 / (1.5 + 1e-10); });
  expect_from(t, "atr_slope", 19, [](double) { return 0.0; });

  // Bollinger: middle close - 9.5, population deviation of 20 steps sqrt(33.25).
  const double sd = std::sqrt(33.25);
  expect_from(t, "bb_upper", 19, [&](double i) { return close(i) - 9.5 + 2 * sd; });
  expect_from(t, "bb_lower", 19, [&](double i) { return close(i) - 9.5 - 2 * sd; });
  expect_from(t, "bb_width", 19, [&](double i) { return 4 * sd / (close(i) - 9.5); });
  expect_from(t, "bb_pct", 19, [&](double) { return (9.5 + 2 * sd) / (4 * sd); });
  // Keltner: EMA(20) of the close +- 2 x ATR(10).
  expect_from(t, "keltner_upper", 19, [&](double i) { return close(i) - 9.5 + 3.0; });
  expect_from(t, "keltner_lower", 19, [&](double i) { return close(i) - 12.5; });
  expect_from(t, "keltner_width", 19, [&](double i) { return 6.0 / close(i); });
  // The Bollinger bands are wider than the channel here.
  EXPECT_TRUE(all_equal(t["bb_squeeze"], 0, 250, 0.0));
  expect_from(t, "donchian_upper", 19, [&](double i) { return close(i) + 0.5; });
  expect_from(t, "donchian_lower", 19, [&](double i) { return close(i) - 19.5; });
  expect_from(t, "donchian_width", 19, [&](double i) { return 20.0 / close(i); });

  // Sample deviation of n consecutive steps: sqrt(n (n + 1) / 12).
  const auto v20 = [&](double i) { return std::sqrt(35.0) / (close(i) - 9.5); };
  const auto v50 = [&](double i) { return std::sqrt(212.5) / (close(i) - 24.5); };
  expect_from(t, "volatility_20", 19, v20);
  expect_from(t, "volatility_50", 49, v50);
  expect_from(t, "vol_ratio", 49, [&](double i) { return v20(i) / (v50(i) + 1e-10); });
  // volatility_20 falls on every row: the newest is the smallest of its 100
  // (percentile 0.01) once 100 values exist, from row 118 on.
  EXPECT_TRUE(all_equal(t["vol_regime"], 0, 118, 1.0));
  EXPECT_TRUE(all_equal(t["vol_regime"], 118, 250, 0.0));
}

TEST(VolatilityFeatures, ConstantClosesTieAndSqueeze) {
  // Closes fixed at 100 inside bars two wide: no deviation, an ATR of 2.
  const FeatureTable t = features(bars(std::vector<Bar>(160, Bar{100.0, 101.0, 99.0, 100.0})));
  EXPECT_TRUE(all_equal(t["volatility_20"], 19, 160, 0.0));
  EXPECT_TRUE(all_equal(t["volatility_50"], 49, 160, 0.0));
  EXPECT_TRUE(all_equal(t["vol_ratio"], 49, 160, 0.0));
  // 100 tied values rank 50.5 each: percentile 0.505, regime 1.
  EXPECT_TRUE(all_equal(t["vol_regime"], 0, 160, 1.0));
  // Bands of zero width lie strictly inside the channel 100 +- 4.
  EXPECT_TRUE(all_equal(t["bb_squeeze"], 0, 19, 0.0));
  EXPECT_TRUE(all_equal(t["bb_squeeze"], 19, 160, 1.0));
  EXPECT_TRUE(all_equal(t["keltner_width"], 19, 160, 0.08));
  // Zero ATR against a zero average: 0, not missing.
  const FeatureTable flat = features(flat_bars(80));
  EXPECT_TRUE(all_equal(flat["atr"], 14, 80, 0.0));
  EXPECT_TRUE(all_equal(flat["atr_ratio"], 63, 80, 0.0));
  EXPECT_TRUE(all_equal(flat["atr_slope"], 19, 80, 0.0));
  // Bollinger and Keltner lower bands equal: no squeeze.
  EXPECT_TRUE(all_equal(flat["bb_squeeze"], 0, 80, 0.0));
}

TEST(VolatilityFeatures, RegimeFromTheRankOfTheLast100) {
  // Rising closes up to 159 on row 59, then flat: volatility_20 is exactly 0
  // from row 78 on and lower than every earlier value. The zeros share their
  // ranks.
  std::vector<double> closes;
  for (int i = 0; i < 60; ++i) closes.push_back(100.0 + i);
  closes.resize(160, 159.0);
  const Column regime = features(bars_at(closes))["vol_regime"];
  EXPECT_EQ(regime[117], 1.0);  // not 100 values yet
  EXPECT_EQ(regime[134], 0.0);  // 57 zeros: percentile 0.29
  EXPECT_EQ(regime[135], 0.0);  // 58 zeros: 0.295
  EXPECT_EQ(regime[136], 1.0);  // 59 zeros: exactly 0.3, not below it
  EXPECT_EQ(regime[137], 1.0);

  // Swings that widen on every bar: the newest volatility is the largest.
  std::vector<double> widening;
  for (int i = 0; i < 150; ++i) widening.push_back(100.0 + (i % 2 ? 1 : -1) * (1.0 + 0.05 * i));
  const Column high_regime = features(bars_at(widening))["vol_regime"];
  EXPECT_TRUE(all_equal(high_regime, 0, 118, 1.0));
  EXPECT_TRUE(all_equal(high_regime, 118, 150, 2.0));
}

TEST(VolumeFeatures, ZeroVolumeCountsOneTickPerBar) {
  for (const Column& volume : {Column(40, 0.0), [] {
                                 Column v(40, 0.0);
                                 v[3] = NaN;
                                 return v;
                               }()}) {
    const FeatureTable t = features(with_volume(linear_bars(40), volume));
    EXPECT_EQ(t["volume"], Column(40, 1.0));
    expect_from(t, "volume_ma", 19, [](double) { return 1.0; });
    expect_from(t, "volume_ratio", 19, [](double) { return 1.0 / (1.0 + 1e-10); });
    EXPECT_LT(t["volume_ratio"][19], 1.0);
    EXPECT_TRUE(all_equal(t["volume_spike"], 0, 40, 0.0));
    expect_from(t, "volume_trend", 29, [](double) { return 1.0 / (1.0 + 1e-10); });
    // The first bar's volume, then one more for every higher close.
    expect_from(t, "obv", 0, [](double i) { return 1.0 + i; });
    expect_from(t, "obv_ma", 19, [](double i) { return 1.0 + i - 9.5; });
    expect_from(t, "obv_slope", 5, [](double i) { return 5.0 / ((i - 4.0) + 1e-10); });
    // Typical prices only rise: all money flow is positive.
    expect_from(t, "mfi", 14, [](double) { return 100.0; });
  }
}

TEST(VolumeFeatures, SpikeAndObvSlopeFromZero) {
  Column volume(25, 1.0);
  volume[19] = 100.0;
  const FeatureTable t = features(with_volume(linear_bars(25), volume));
  EXPECT_TRUE(all_missing(t["volume_ratio"], 0, 19));
  EXPECT_NEAR(t["volume_ratio"][19], 100.0 / (119.0 / 20.0), 1e-9);
  EXPECT_EQ(t["volume_spike"][19], 1.0);
  EXPECT_TRUE(all_equal(t["volume_spike"], 0, 19, 0.0));
  EXPECT_TRUE(all_missing(t["volume_trend"], 0, 25));  // needs 30 rows

  // OBV: 10, then 0 after a lower close, then +10 per higher close.
  const FeatureTable z =
      features(with_volume(bars_at({100, 99, 100, 101, 102, 103, 104}), Column(7, 10.0)));
  EXPECT_EQ(z["obv"], (Column{10, 0, 10, 20, 30, 40, 50}));
  EXPECT_TRUE(all_missing(z["obv_slope"], 0, 5));
  EXPECT_DOUBLE_EQ(z["obv_slope"][5], 30.0 / (10.0 + 1e-10));
  // From an OBV of 0: very large, but finite.
  EXPECT_DOUBLE_EQ(z["obv_slope"][6], 50.0 / 1e-10);
}

TEST(VolumeFeatures, FailedMoneyFlowIsNeutral) {
  // Without highs the money-flow index cannot be built; the rest of the
  // group needs only closes and volumes.
  FeatureTable df = linear_bars(30);
  df.drop("high");
  FeatureEngineV2()._calculate_volume_features(df);
  EXPECT_EQ(df["mfi"], Column(30, 50.0));
  EXPECT_NEAR(df["volume_ratio"][29], 1.0, 1e-9);
  EXPECT_TRUE(df.has("obv_slope"));
}

TEST(PriceActionFeatures, CandlesWorkedByHand) {
  const FeatureTable t = features(bars({
      {1.0, 1.5, 0.5, 1.2},    // 0 bullish, body 0.2 of range 1
      {1.3, 1.4, 0.6, 1.0},    // 1 bearish, larger body after a bull: -1; inside bar
      {1.0, 1.6, 0.4, 1.5},    // 2 bullish, larger body after a bear: 1; higher high, lower low
      {1.5, 1.6, 0.4, 1.55},   // 3 small body: doji; equal high: not higher, not inside
      {1.2, 1.2, 1.2, 1.2},    // 4 flat: doji, not bullish; inside bar
      {1.3, 1.5, 1.0, 1.0},    // 5 bearish after a non-bull: 0
      {1.0, 1.5, 1.0, 1.3},    // 6 bullish, body equal to the one before: 0
      {1.3, 1.6, 1.2, 1.5},    // 7 bullish
      {1.5, 1.7, 1.4, 1.6},    // 8 bullish: three in a row
  }));
  const double e = 1e-9;
  const std::vector<double> body_pct = {0.2, 0.3 / 0.8, 0.5 / 1.2, 0.05 / 1.2, 0.0,
                                        0.6, 0.6,       0.5,       0.1 / 0.3};
  const std::vector<double> upper = {0.3, 0.1 / 0.8, 0.1 / 1.2, 0.05 / 1.2, 0.0,
                                     0.4, 0.4,       0.25,      0.1 / 0.3};
  const std::vector<double> lower = {0.5, 0.4 / 0.8, 0.6 / 1.2, 1.1 / 1.2, 0.0,
                                     0.0, 0.0,       0.25,      0.1 / 0.3};
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_NEAR(t["candle_body_pct"][i], body_pct[i], e) << i;
    EXPECT_NEAR(t["upper_wick_pct"][i], upper[i], e) << i;
    EXPECT_NEAR(t["lower_wick_pct"][i], lower[i], e) << i;
  }
  EXPECT_EQ(t["bullish_candle"], (Column{1, 0, 1, 1, 0, 0, 1, 1, 1}));
  EXPECT_EQ(t["doji"], (Column{0, 0, 0, 1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(t["engulfing"], (Column{0, -1, 1, 0, 0, 0, 0, 0, 0}));
  const Column& bulls = t["consecutive_bullish"];
  const Column& bears = t["consecutive_bearish"];
  EXPECT_TRUE(all_missing(bulls, 0, 2));
  EXPECT_TRUE(all_missing(bears, 0, 2));
  EXPECT_EQ(Column(bulls.begin() + 2, bulls.end()), (Column{2, 2, 2, 1, 1, 2, 3}));
  EXPECT_EQ(Column(bears.begin() + 2, bears.end()), (Column{1, 1, 1, 2, 2, 1, 0}));
  EXPECT_EQ(t["higher_high"], (Column{0, 0, 1, 0, 0, 1, 0, 1, 1}));
  EXPECT_EQ(t["lower_low"], (Column{0, 0, 1, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(t["inside_bar"], (Column{0, 1, 0, 0, 1, 0, 0, 0, 0}));
}

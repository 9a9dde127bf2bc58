/*
 * Checks how candles and an optional set of indicator values become a named list of features. The
 * candles are built from chosen closes, so each expected number can be worked out by hand. A
 * feature whose indicator is missing falls back to a fixed value or to one taken from the candles,
 * and fewer than 20 candles give no result at all. Two orders matter: the one of all_features, and
 * the one of feature_names, which feature_values follows by index. The averages and the ADX
 * calculation are also called directly for their edge cases.
 */
#include "app/trading/signals/feature_engine.h"

#include <gtest/gtest.h>

#include <cmath>

#include "captured_log.h"

using namespace corvantis;
using trading::IndicatorSet;
using trading::RatesArray;
using trading::placeholder::FeatureEngine;

namespace {

// Makes one candle per close, oldest first, with open equal to close. High minus low is twice
// half_range, so 0.5 gives a range of 1.0 and 0 gives a candle with a single price.
RatesArray bars(const std::vector<double>& close, double half_range = 0.001, std::int64_t volume = 100) {
  RatesArray out;
  for (double c : close) {
    mt5::Rate r;
    r.close = c;
    r.open = c;
    r.high = c + half_range;
    r.low = c - half_range;
    r.tick_volume = volume;
    out.push_back(r);
  }
  return out;
}

}  // namespace

TEST(PlaceholderFeatures, TooFewCandles) {
  testsupport::CapturedLog log;
  FeatureEngine engine;
  // 19 candles are one short of the minimum. Missing candles take the same way out, hence the two
  // equal log lines.
  EXPECT_FALSE(engine.extract_features(bars(std::vector<double>(19, 1.1)), {}));
  EXPECT_FALSE(engine.extract_features(std::nullopt, {}));
  EXPECT_EQ(log.count("Insufficient data for feature extraction"), 2u);
}

TEST(PlaceholderFeatures, TwentyCandlesWithoutIndicators) {
  // Closes 1 .. 1 then 10: the last 8 start the average at 1 and end on 10.
  std::vector<double> close(19, 1.0);
  close.push_back(10.0);
  testsupport::CapturedLog log;
  FeatureEngine engine;
  auto f = engine.extract_features(bars(close, 0.5), IndicatorSet{});
  ASSERT_TRUE(f);

  std::vector<std::string> names;
  for (const auto& [name, value] : f->all_features) names.push_back(name);
  // This order differs from feature_names below: bb_width comes fifth here but thirteenth there.
  // An index into feature_values must not be taken from this list.
  EXPECT_EQ(names, (std::vector<std::string>{"rsi", "macd", "bb_upper", "bb_lower", "bb_width", "atr", "trend",
                                             "volatility", "momentum", "volume_ma_ratio", "adx", "di_plus",
                                             "di_minus", "ema_8", "ema_21", "sma_50", "sma_200"}));
  EXPECT_EQ(*f->feature_names, engine.feature_names());
  // The result points to the engine's own list of names and holds no copy of it, so the addresses
  // are equal.
  EXPECT_EQ(f->feature_names.get(), &engine.feature_names());
  EXPECT_EQ(engine.feature_names(), (std::vector<std::string>{
                                        "rsi", "macd", "bb_upper", "bb_lower", "atr", "trend", "volatility",
                                        "momentum", "volume_ma_ratio", "adx", "di_plus", "di_minus",
                                        "bb_width", "ema_8", "ema_21", "sma_50", "sma_200"}));
  ASSERT_EQ(f->feature_values.size(), 17u);
  // With no RSI given the feature is 0.5, the middle of a scale on which an RSI of 70 becomes 0.7.
  EXPECT_EQ(f->feature_values[0], 0.5);   // rsi
  EXPECT_EQ(f->feature_values[1], 0.0);   // macd
  EXPECT_EQ(f->feature_values[2], 10.0);  // bb_upper = newest close
  EXPECT_EQ(f->feature_values[3], 10.0);
  EXPECT_EQ(f->feature_values[4], 1.0);   // atr = mean of high - low
  EXPECT_EQ(f->feature_values[5], 1.0);   // trend: 10 above the mean
  EXPECT_DOUBLE_EQ(f->feature_values[7], 9.0);  // momentum (10 - 1) / 1
  EXPECT_EQ(f->feature_values[8], 1.0);   // volume ratio
  EXPECT_EQ(f->feature_values[12], 0.02);  // bb_width
  // The weight for 8 periods is 2 / (8 + 1). Only the last step moves the average: 20/9 + 7/9 = 3.
  EXPECT_DOUBLE_EQ(f->feature_values[13], 3.0);  // ema_8 = 10 * 2/9 + 1 * 7/9
  EXPECT_EQ(f->feature_values[14], 10.0);  // ema_21: fewer than 21 closes
  // With 20 closes neither the 50 nor the 200 average can be formed, so both give the newest
  // close.
  EXPECT_EQ(f->feature_values[15], 10.0);
  EXPECT_EQ(f->feature_values[16], 10.0);
  EXPECT_TRUE(log.contains("Features extracted: ['rsi', 'macd', 'bb_upper', 'bb_lower', 'bb_width', 'atr', "
                           "'trend', 'volatility', 'momentum', 'volume_ma_ratio', 'adx', 'di_plus', "
                           "'di_minus', 'ema_8', 'ema_21', 'sma_50', 'sma_200']"));
}

TEST(PlaceholderFeatures, IndicatorSetValues) {
  FeatureEngine engine;
  // The closes are all 1.2, unlike the band values 1.25 and 1.15, so a fallback to the newest
  // close cannot pass for a given value.
  const RatesArray rows = bars(std::vector<double>(30, 1.2));
  IndicatorSet set;
  set.rsi = 70.0;
  set.macd = trading::MacdValues{0.0012, 0.001, 0.0002};
  set.bb = trading::BollingerValues{1.25, 1.2, 1.15, 0.5, 8.3};
  set.atr = 0.0042;
  auto f = engine.extract_features(rows, set);
  ASSERT_TRUE(f);
  EXPECT_DOUBLE_EQ(*f->get("rsi"), 0.7);
  // The feature is the first of the three MACD values, passed on unscaled, whereas the RSI is
  // divided by 100.
  EXPECT_EQ(*f->get("macd"), 0.0012);
  EXPECT_EQ(*f->get("bb_upper"), 1.25);
  EXPECT_EQ(*f->get("bb_lower"), 1.15);
  EXPECT_EQ(*f->get("bb_width"), (1.25 - 1.15) / 1.2);
  EXPECT_EQ(*f->get("atr"), 0.0042);

  // A middle band of 0 gives no width: the whole band group falls back.
  set.bb->middle = 0.0;
  f = engine.extract_features(rows, set);
  // The upper band of 1.25 is still in the set but goes unused: both bands become the newest close
  // and the width its fixed 0.02, so the three never mix sources.
  EXPECT_EQ(*f->get("bb_upper"), 1.2);
  EXPECT_EQ(*f->get("bb_lower"), 1.2);
  EXPECT_EQ(*f->get("bb_width"), 0.02);
}

TEST(PlaceholderFeatures, WindowsOfTheBaseFeatures) {
  // 100 before the window, then 20 closes alternating 1, 2: returns +1 and -0.5.
  std::vector<double> close = {100.0};
  // Odd steps give 2, so the newest close is 2. With the 100 in front there are 21 candles, one
  // more than the window.
  for (int i = 0; i < 20; ++i) close.push_back(i % 2 ? 2.0 : 1.0);
  RatesArray rows = bars(close);
  for (auto& r : rows) r.tick_volume = 100;
  rows.back().tick_volume = 300;
  auto f = FeatureEngine().extract_features(rows, {});
  ASSERT_TRUE(f);
  // 20 closes give 19 returns, ten of +1 and nine of -0.5. Their sum is 10 - 4.5 = 5.5 and the sum
  // of their squares 10 + 2.25 = 12.25. The step from 100 down to 1 would spoil both sums if it
  // were counted.
  const double mean = 5.5 / 19, mean_sq = 12.25 / 19;
  EXPECT_NEAR(*f->get("volatility"), std::sqrt(mean_sq - mean * mean), 1e-12);
  // The mean includes the newest candle: (19 * 100 + 300) / 20 = 110.
  EXPECT_DOUBLE_EQ(*f->get("volume_ma_ratio"), 300.0 / 110.0);
  EXPECT_EQ(*f->get("trend"), 1.0);  // 2 above the mean 1.5

  // A newest close equal to the 20-close mean is not above it; no volume gives 1.0.
  f = FeatureEngine().extract_features(bars(std::vector<double>(25, 1.3), 0.001, 0), {});
  // The trend has no neutral value here: a tie gives -1, the same as a close below the mean.
  EXPECT_EQ(*f->get("trend"), -1.0);
  EXPECT_EQ(*f->get("volume_ma_ratio"), 1.0);
  EXPECT_EQ(*f->get("momentum"), 0.0);
}

TEST(PlaceholderFeatures, WithoutTheRegimeGroup) {
  FeatureEngine engine(false);
  auto f = engine.extract_features(bars(std::vector<double>(20, 1.1)), {});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->feature_values.size(), 9u);
  // Nine values but ten named features: bb_width is still computed and can be looked up, but it
  // enters feature_values only together with the regime group.
  EXPECT_EQ(f->all_features.size(), 10u);
  EXPECT_TRUE(f->get("bb_width"));
  EXPECT_FALSE(f->get("adx"));
}

TEST(PlaceholderFeatures, AdxEdgeCases) {
  auto adx = [](const RatesArray& r) {
    auto h = trading::high_column(r), l = trading::low_column(r), c = trading::close_column(r);
    return FeatureEngine::calculate_adx(h, l, c);
  };
  struct Case {
    const char* what;
    RatesArray rows;
    // With no range at all both DI values default to 25, and their equal size makes the ADX 0.
    // With a range but no moves both are 0, and the ADX takes its default of 20. With 15 bars
    // nothing is computed and all three defaults come back.
    double adx, di_plus, di_minus;
  } cases[] = {
      {"one price everywhere", bars(std::vector<double>(30, 1.1), 0.0), 0.0, 25.0, 25.0},
      {"same range, no moves", bars(std::vector<double>(30, 1.1), 0.001), 20.0, 0.0, 0.0},
      {"15 bars", bars(std::vector<double>(15, 1.1), 0.0), 20.0, 25.0, 25.0},
  };
  for (const Case& c : cases) {
    auto d = adx(c.rows);
    EXPECT_NEAR(d.adx, c.adx, 1e-12) << c.what;
    EXPECT_NEAR(d.di_plus, c.di_plus, 1e-12) << c.what;
    EXPECT_NEAR(d.di_minus, c.di_minus, 1e-12) << c.what;
  }

  // Closes above their highs (bad data): +DM 1 against TR 0.1 is clipped to 100.
  RatesArray odd;
  for (int i = 0; i < 20; ++i) {
    mt5::Rate r;
    r.high = r.low = i;
    // The previous close is i - 0.1, so the true range is 0.1 while the high rises by 1.
    // Unclipped, the ratio would be 1000.
    r.close = i + 0.9;
    odd.push_back(r);
  }
  auto d = adx(odd);
  EXPECT_EQ(d.di_plus, 100.0);
  EXPECT_EQ(d.di_minus, 0.0);
  EXPECT_EQ(d.adx, 100.0);
}

TEST(PlaceholderFeatures, AveragesOfTheirOwn) {
  const std::vector<double> v = {1, 2, 3, 4};
  // With fewer values than the period, both averages return the newest value, here 4; with no
  // values they return 0.
  EXPECT_EQ(FeatureEngine::calculate_ema(v, 5), 4.0);
  EXPECT_EQ(FeatureEngine::calculate_ema({}, 3), 0.0);
  // Starts at 2 (three places from the end): 2 -> 2.5 -> 3.25.
  EXPECT_DOUBLE_EQ(FeatureEngine::calculate_ema(v, 3), 3.25);
  EXPECT_EQ(FeatureEngine::calculate_sma(v, 5), 4.0);
  EXPECT_EQ(FeatureEngine::calculate_sma(v, 2), 3.5);
  EXPECT_EQ(FeatureEngine::calculate_sma({}, 2), 0.0);
}

// The feature bridge: training-name aliases and derived ratios, added only
// where absent, with zero divisors treated as missing and neutral fills.
#include "app/trading/ml/feature_bridge.h"

#include <cmath>

#include <gtest/gtest.h>

#include "app/trading/ml/feature_engine_v2.h"
#include "feature_test_bars.h"

using namespace corvantis::trading::ml;
using namespace feature_test;

namespace {

bool same(const Column& a, const Column& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))) return false;
  }
  return true;
}

bool same(const FeatureTable& a, const FeatureTable& b) {
  if (a.names() != b.names()) return false;
  for (const auto& n : a.names()) {
    if (!same(a[n], b[n])) return false;
  }
  return true;
}

// 30 rows: close 100 + i, high/low +-1, and the engine columns the derived
// ratios read, with a few zero and missing cells.
FeatureTable crafted() {
  const std::size_t n = 30;
  FeatureTable df(n);
  Column close(n), high(n), low(n), ema8(n), ema21(n), bbu(n), bbl(n), r5(n, 2.0), r10(n, 4.0),
      res(n), atr(n), atr_ratio(n), ku(n), kl(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double c = 100.0 + static_cast<double>(i);
    close[i] = c;
    high[i] = c + 1;
    low[i] = c - 1;
    ema8[i] = c - 1;
    ema21[i] = c - 2;
    bbu[i] = c + 3;
    bbl[i] = c - 3;
    res[i] = c + 4;
    atr[i] = 1.0 + 0.1 * static_cast<double>(i);
    atr_ratio[i] = 0.5 * static_cast<double>(i);
    ku[i] = c + 2;
    kl[i] = c - 4;
  }
  ema8[3] = 0.0;
  bbu[5] = NaN;
  r10[7] = 0.0;
  r10[8] = NaN;
  atr_ratio[0] = NaN;
  for (auto& [name, col] : std::vector<std::pair<std::string, Column>>{
           {"close", close}, {"high", high}, {"low", low}, {"ema_8", ema8}, {"ema_21", ema21},
           {"bb_upper", bbu}, {"bb_lower", bbl}, {"return_5", r5}, {"return_10", r10},
           {"resistance_20", res}, {"atr", atr}, {"atr_ratio", atr_ratio},
           {"keltner_upper", ku}, {"keltner_lower", kl}}) {
    df.set(name, col);
  }
  return df;
}

}  // namespace

TEST(FeatureBridge, AddsAliasesThenDerivedColumnsInOrder) {
  FeatureTable t = FeatureEngineV2().calculate_all_features(linear_bars(60));
  const std::vector<std::string> before = t.names();
  FeatureTable& back = _apply_feature_bridge(t);
  EXPECT_EQ(&back, &t);

  const std::vector<std::string> added(t.names().begin() + static_cast<long>(before.size()),
                                       t.names().end());
  const std::vector<std::string> expected = {
      "adx_14", "atr_14", "di_plus_14", "di_minus_14", "rsi_14", "williams_r_14",
      "macd_histogram", "bb_position", "ema_9", "ema_50", "high_20", "low_20", "momentum_1",
      "momentum_5", "momentum_divergence", "lower_high", "higher_low", "price_above_sma200",
      "bb_middle", "close_to_ema9_ratio", "ema9_ema21_ratio", "daily_range", "daily_range_pct",
      "high_low_ratio", "momentum_ratio", "price_to_sma10", "price_to_sma20", "price_to_high_20",
      "n_periods_high_20", "n_periods_low_20", "recent_high_ratio", "recent_low_ratio",
      "atr_ratio_change", "atr_expansion", "range_expansion", "price_to_kc_mid"};
  EXPECT_EQ(added, expected);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), t.names().begin()));
  // Copies, missing values included.
  for (const auto& [training, engine] : FEATURE_ALIASES) {
    EXPECT_TRUE(same(t[training], t[engine])) << training;
  }
  EXPECT_TRUE(std::isnan(t["price_above_sma200"][10]));

  // A second run adds and changes nothing.
  const FeatureTable once = t;
  _apply_feature_bridge(t);
  EXPECT_TRUE(same(t, once));
}

TEST(FeatureBridge, NeverOverwritesAndSkipsMissingInputs) {
  FeatureTable t = crafted();
  t.set("adx_14", Column(30, -7.0));
  t.set("price_to_kc_mid", Column(30, 42.0));
  t.set("daily_range", Column(30, 1000.0));  // other content: range_expansion ignores it
  _apply_feature_bridge(t);
  EXPECT_EQ(t["adx_14"], Column(30, -7.0));
  EXPECT_EQ(t["price_to_kc_mid"], Column(30, 42.0));
  EXPECT_EQ(t["daily_range"], Column(30, 1000.0));
  EXPECT_EQ(t["range_expansion"], Column(30, 1.0));  // 2 / mean 2, or the 1.0 fill
  // Engine columns that are absent: no alias.
  for (const char* n : {"atr_14", "rsi_14", "di_plus_14", "high_20", "momentum_1"}) {
    EXPECT_EQ(t.has(n), std::string(n) == "atr_14" || std::string(n) == "high_20") << n;
  }

  // Only close, high and low: the ratios that need nothing else.
  FeatureTable bare = linear_bars(25);
  _apply_feature_bridge(bare);
  for (const char* n : {"bb_middle", "close_to_ema9_ratio", "ema9_ema21_ratio", "momentum_ratio",
                        "price_to_high_20", "atr_ratio_change", "atr_expansion",
                        "price_to_kc_mid", "adx_14"}) {
    EXPECT_FALSE(bare.has(n)) << n;
  }
  for (const char* n : {"daily_range", "daily_range_pct", "high_low_ratio", "price_to_sma10",
                        "price_to_sma20", "n_periods_high_20", "n_periods_low_20",
                        "recent_high_ratio", "recent_low_ratio", "range_expansion"}) {
    EXPECT_TRUE(bare.has(n)) << n;
  }
}

TEST(FeatureBridge, DerivedValuesAndFills) {
  FeatureTable t = crafted();
  _apply_feature_bridge(t);
  const double e = 1e-12;
  const auto c = [](std::size_t i) { return 100.0 + static_cast<double>(i); };

  // A missing band stays missing.
  EXPECT_TRUE(std::isnan(t["bb_middle"][5]));
  EXPECT_EQ(t["bb_middle"][6], c(6));
  // close / ema_8; a zero average is missing, then filled with 1.0.
  EXPECT_NEAR(t["close_to_ema9_ratio"][10], c(10) / (c(10) - 1), e);
  EXPECT_EQ(t["close_to_ema9_ratio"][3], 1.0);
  EXPECT_NEAR(t["ema9_ema21_ratio"][10], (c(10) - 1) / (c(10) - 2), e);
  EXPECT_EQ(t["ema9_ema21_ratio"][3], 0.0);  // 0 / 101: a real zero
  EXPECT_EQ(t["daily_range"][4], 2.0);
  EXPECT_NEAR(t["daily_range_pct"][4], 2.0 / c(4), e);  // a fraction, not percent
  EXPECT_NEAR(t["high_low_ratio"][4], (c(4) + 1) / (c(4) - 1), e);
  EXPECT_EQ(t["momentum_ratio"][6], 0.5);
  EXPECT_EQ(t["momentum_ratio"][7], 0.0);  // return_10 of 0
  EXPECT_EQ(t["momentum_ratio"][8], 0.0);  // return_10 missing

  // Incomplete windows fill with 1.0 (ratios) or compare unequal (0.0).
  EXPECT_TRUE(all_equal(t["price_to_sma10"], 0, 9, 1.0));
  EXPECT_NEAR(t["price_to_sma10"][9], 109.0 / 104.5, e);
  EXPECT_TRUE(all_equal(t["price_to_sma20"], 0, 19, 1.0));
  EXPECT_NEAR(t["price_to_sma20"][19], 119.0 / 109.5, e);
  EXPECT_NEAR(t["price_to_high_20"][4], c(4) / (c(4) + 4), e);
  // Rising highs: every high is its 20-bar maximum; a rising low never is the minimum.
  EXPECT_TRUE(all_equal(t["n_periods_high_20"], 0, 19, 0.0));
  EXPECT_TRUE(all_equal(t["n_periods_high_20"], 19, 30, 1.0));
  EXPECT_TRUE(all_equal(t["n_periods_low_20"], 0, 30, 0.0));
  EXPECT_TRUE(all_equal(t["recent_high_ratio"], 0, 19, 1.0));
  EXPECT_NEAR(t["recent_high_ratio"][25], c(25) / (c(25) + 1), e);
  EXPECT_TRUE(all_equal(t["recent_low_ratio"], 0, 19, 1.0));
  EXPECT_NEAR(t["recent_low_ratio"][25], c(25) / (c(25) - 20), e);
  // Previous-row difference; the first row and a missing neighbour give 0.0.
  EXPECT_EQ(t["atr_ratio_change"][0], 0.0);
  EXPECT_EQ(t["atr_ratio_change"][1], 0.0);
  EXPECT_EQ(t["atr_ratio_change"][2], 0.5);
  EXPECT_TRUE(all_equal(t["atr_expansion"], 0, 19, 1.0));
  EXPECT_NEAR(t["atr_expansion"][19], 2.9 / 1.95, 1e-9);
  EXPECT_NEAR(t["price_to_kc_mid"][4], c(4) / (c(4) - 1), e);
}

TEST(FeatureBridge, ZeroDivisorsAndTheEmaFallback) {
  FeatureTable z = bars({{1, 2, 0, 1}, {1, 1, 0.5, 0}, {2, 3, 1, 2}});
  _apply_feature_bridge(z);
  EXPECT_EQ(z["high_low_ratio"], (Column{1.0, 2.0, 3.0}));  // low 0: filled
  EXPECT_EQ(z["daily_range_pct"], (Column{2.0, 0.0, 1.0}));  // close 0: filled

  // Only the 21-bar EMA: it stands in for the 8-bar one in the close ratio,
  // and the EMA ratio is not added.
  FeatureTable t = crafted();
  t.drop("ema_8");
  _apply_feature_bridge(t);
  EXPECT_NEAR(t["close_to_ema9_ratio"][10], 110.0 / 108.0, 1e-12);
  EXPECT_FALSE(t.has("ema9_ema21_ratio"));
  EXPECT_FALSE(t.has("ema_9"));

  // Equal highs: the 20th row on is at its maximum.
  FeatureTable flat = flat_bars(25);
  _apply_feature_bridge(flat);
  EXPECT_TRUE(all_equal(flat["n_periods_high_20"], 0, 19, 0.0));
  EXPECT_TRUE(all_equal(flat["n_periods_high_20"], 19, 25, 1.0));
  EXPECT_TRUE(all_equal(flat["n_periods_low_20"], 19, 25, 1.0));
}

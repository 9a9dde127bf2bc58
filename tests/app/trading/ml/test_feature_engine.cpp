// The feature engine as a whole: catalogue, validation, the column layout of
// the feature table, what it leaves alone, and the indicator wiring checked
// against TA-Lib's values.
#include "app/trading/ml/feature_engine_v2.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "feature_test_bars.h"
#include "platform/ta/csv.h"

using namespace corvantis::trading::ml;
using namespace feature_test;

namespace {

// Nine catalogue names that no test here expects from a single bar table. They account for the
// step from 106 catalogue names to the 97 the engine computes.
const std::vector<std::string> kMultiTimeframe = {"H1_trend",    "H1_roc",   "H1_position",
                                                  "H4_trend",    "H4_roc",   "H4_position",
                                                  "D1_trend",    "D1_roc",   "D1_position"};
// The eleven names that disappear together when time features are switched off or the table has no
// time index, which takes the count from 97 to 86.
const std::vector<std::string> kTimeColumns = {
    "hour",  "day_of_week", "month",   "is_asian",         "is_london", "is_ny",
    "is_overlap", "session_progress", "minutes_to_close", "is_monday", "is_friday"};

// Filters the catalogue and keeps its order. get_feature_names also answers in catalogue order, so
// the two lists can be compared with plain equality.
std::vector<std::string> catalogue_without(const std::vector<std::string>& skip) {
  std::vector<std::string> out;
  for (std::string_view n : ML_FEATURES_V2) {
    if (std::find(skip.begin(), skip.end(), n) == skip.end()) out.emplace_back(n);
  }
  return out;
}

// Rejects infinities of either sign but accepts NaN, because a missing value is a legal result and
// an infinite one is not.
bool no_infinity(const FeatureTable& t) {
  for (const auto& name : t.names()) {
    for (double v : t[name]) {
      if (std::isinf(v)) return false;
    }
  }
  return true;
}

}  // namespace

// Models read their inputs by position, so the size, the uniqueness and the order are all pinned.
// The set collapses duplicates, so a repeated name would leave it with fewer than 106 entries.
TEST(FeatureCatalogue, HoldsTheTrainedNamesInOrder) {
  ASSERT_EQ(ML_FEATURES_V2.size(), 106u);
  EXPECT_EQ(std::set<std::string_view>(ML_FEATURES_V2.begin(), ML_FEATURES_V2.end()).size(), 106u);
  // Family boundaries (positions counted from 1).
  const std::vector<std::pair<std::size_t, std::string_view>> anchors = {
      {1, "ema_8"},           {9, "ma_alignment"},   {10, "rsi"},           {28, "awesome_osc"},
      {29, "atr"},            {37, "bb_squeeze"},    {38, "keltner_upper"}, {44, "vol_regime"},
      {47, "donchian_width"}, {48, "volume_ratio"},  {52, "mfi"},           {53, "candle_body_pct"},
      {63, "inside_bar"},     {64, "price_position"}, {68, "range_position"}, {69, "hour"},
      {72, "is_london"},      {74, "is_asian"},      {79, "is_friday"},     {80, "return_1"},
      {85, "low_return_5"},   {86, "adx"},           {90, "adx_slope"},     {91, "H1_trend"},
      {99, "D1_position"},    {100, "dxy_proxy"},    {102, "spread_pct"},   {104, "regime_trend"},
      {106, "regime_momentum"}};
  for (const auto& [pos, name] : anchors) EXPECT_EQ(ML_FEATURES_V2[pos - 1], name) << pos;
  // Comparing addresses shows that both names refer to the same storage, so the two lists cannot
  // drift apart as separate copies could.
  EXPECT_EQ(&ML_FEATURES[0], &ML_FEATURES_V2[0]);
}

// Pins the session hours that the time flags are built on. The overlap, 12 to 16, is exactly where
// london (7 to 16) and ny (12 to 21) intersect, so a change to either of those needs a matching
// change here.
TEST(FeatureEngine, SessionTable) {
  FeatureEngineV2 engine;
  EXPECT_TRUE(engine.include_time_features());
  const auto& s = engine.sessions();
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s.at("asian").first.hour, 0);
  EXPECT_EQ(s.at("asian").second.hour, 8);
  EXPECT_EQ(s.at("london").first.hour, 7);
  EXPECT_EQ(s.at("london").second.hour, 16);
  EXPECT_EQ(s.at("ny").first.hour, 12);
  EXPECT_EQ(s.at("ny").second.hour, 21);
  EXPECT_EQ(s.at("overlap").first.hour, 12);
  EXPECT_EQ(s.at("overlap").second.hour, 16);
  EXPECT_FALSE(FeatureEngine(false).include_time_features());
}

// When several columns are absent, the message names the first in the order open, high, low,
// close. Dropping open and close together therefore reports open, and dropping high and low
// reports high.
TEST(FeatureEngine, RejectsAMissingPriceColumnNamingTheFirst) {
  const struct {
    std::vector<std::string> drop;
    std::string message;
  } cases[] = {
      {{"close"}, "Missing required column: close"},
      {{"high", "low"}, "Missing required column: high"},
      {{"open", "close"}, "Missing required column: open"},
  };
  for (const auto& c : cases) {
    RatesFrame df = linear_bars(30);
    for (const auto& d : c.drop) df.drop(d);
    try {
      FeatureEngineV2().calculate_all_features(df);
      // Reached when nothing was thrown. An exception of another type is not caught below and
      // fails the test by itself.
      ADD_FAILURE() << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// Compares the complete name list, so an added, lost or moved column fails. The order of the
// groups matters beyond layout: the regime group reads adx, atr_pct, rsi and macd_hist, and the
// spread group falls back on the ATR, so these must be written first.
TEST(FeatureEngine, WritesTheGroupsInTheirFixedOrder) {
  RatesFrame df = linear_bars(250);
  df.set("custom", Column(250, 7.0));  // an extra input column passes through
  FeatureTable out = FeatureEngineV2().calculate_all_features(df);
  const std::vector<std::string> expected = {
      "open", "high", "low", "close", "volume", "custom",
      // trend
      "ema_8", "ema_21", "sma_50", "sma_200", "trend_direction", "ma_spread", "price_vs_sma200",
      "ema_crossover", "ma_alignment",
      // momentum
      "rsi", "rsi_ma", "rsi_slope", "rsi_divergence", "stoch_k", "stoch_d", "stoch_crossover",
      "macd", "macd_signal", "macd_hist", "macd_hist_slope", "roc_5", "roc_10", "roc_20",
      "momentum_10", "momentum_20", "cci", "williams_r", "awesome_osc",
      // volatility
      "atr", "atr_pct", "atr_ma", "atr_ratio", "atr_slope", "bb_upper", "bb_lower", "bb_width",
      "bb_pct", "keltner_upper", "keltner_lower", "keltner_width", "bb_squeeze", "donchian_upper",
      "donchian_lower", "donchian_width", "volatility_20", "volatility_50", "vol_ratio",
      "vol_regime",
      // volume
      "volume_ma", "volume_ratio", "volume_spike", "volume_trend", "obv", "obv_ma", "obv_slope",
      "mfi",
      // price action
      "candle_body_pct", "upper_wick_pct", "lower_wick_pct", "bullish_candle", "doji",
      "engulfing", "consecutive_bullish", "consecutive_bearish", "higher_high", "lower_low",
      "inside_bar",
      // support/resistance
      "resistance_20", "support_20", "price_position", "range_position",
      "distance_to_resistance", "distance_to_support", "pivot", "pivot_distance",
      // ADX, regime
      "adx", "di_plus", "di_minus", "di_diff", "adx_slope", "regime_trend", "regime_volatility",
      "regime_momentum",
      // time
      "hour", "day_of_week", "month", "is_asian", "is_london", "is_ny", "is_overlap",
      "session_progress", "minutes_to_close", "is_monday", "is_friday",
      // lagged, cross-pair, spread
      "return_1", "return_5", "return_10", "return_20", "high_return_5", "low_return_5",
      "dxy_proxy", "dxy_proxy_ma", "spread_pct", "spread_ratio"};
  EXPECT_EQ(out.names(), expected);
  EXPECT_EQ(out.rows(), 250u);
  EXPECT_EQ(out.time_index(), df.time_index());
  EXPECT_EQ(out["custom"], Column(250, 7.0));
}

// The output holds more columns than the catalogue, such as the raw prices, and get_feature_names
// keeps just the catalogued ones. The counts follow by subtraction: 106 - 9 = 97 with time
// features and 97 - 11 = 86 without.
TEST(FeatureEngine, ComputesNinetySevenOrEightySixCatalogueNames) {
  const RatesFrame df = linear_bars(250);
  FeatureEngineV2 engine;
  EXPECT_EQ(engine.get_feature_names(engine.calculate_all_features(df)),
            catalogue_without(kMultiTimeframe));
  EXPECT_EQ(catalogue_without(kMultiTimeframe).size(), 97u);

  std::vector<std::string> no_time = kMultiTimeframe;
  no_time.insert(no_time.end(), kTimeColumns.begin(), kTimeColumns.end());
  const auto expected86 = catalogue_without(no_time);
  ASSERT_EQ(expected86.size(), 86u);

  FeatureTable without = FeatureEngineV2(false).calculate_all_features(df);
  EXPECT_EQ(engine.get_feature_names(without), expected86);
  for (const auto& n : kTimeColumns) EXPECT_FALSE(without.has(n)) << n;

  // A plain row-number index: the time group adds nothing, the rest runs.
  RatesFrame plain(250);
  // Volume is not copied, so this table also relies on the engine to supply that column.
  for (const char* c : {"open", "high", "low", "close"}) plain.set(c, df[c]);
  FeatureTable plain_out = engine.calculate_all_features(plain);
  EXPECT_EQ(engine.get_feature_names(plain_out), expected86);
  EXPECT_FALSE(plain_out.has_time_index());
}

// Raw bars hold no catalogue name, hence the empty result. In the second table regime_trend is set
// before ema_8 but comes back after it: the catalogue decides the order, not the order of
// insertion.
TEST(FeatureEngine, NamesOfATableWithoutFeaturesAreEmpty) {
  EXPECT_TRUE(FeatureEngineV2().get_feature_names(linear_bars(5)).empty());
  RatesFrame some(3);
  some.set("regime_trend", Column(3, 0.0));
  some.set("ema_8", Column(3, 0.0));
  EXPECT_EQ(FeatureEngineV2().get_feature_names(some),
            (std::vector<std::string>{"ema_8", "regime_trend"}));
}

// The engine has to work on its own copy. The input lacks volume and carries a spread column and a
// missing close, so adding a column, dropping one or filling a gap in place would each show up in
// the comparison with the saved copy.
TEST(FeatureEngine, LeavesTheInputAloneAndDropsTheSpread) {
  RatesFrame df = linear_bars(60);
  df.drop("volume");
  df.set("spread_points", Column(60, 12.0));
  df.get("close")[30] = NaN;
  // Taken after the edits above, so that it holds the NaN and the spread column too.
  const RatesFrame before = df;

  FeatureTable out = FeatureEngineV2().calculate_all_features(df);

  ASSERT_EQ(df.names(), before.names());
  for (const auto& name : df.names()) {
    const Column &a = df[name], &b = before[name];
    for (std::size_t i = 0; i < a.size(); ++i) {
      // NaN is unequal to itself, so a pair of missing cells needs its own test; a plain
      // comparison would fail on row 30.
      EXPECT_TRUE(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i]))) << name << i;
    }
  }
  EXPECT_FALSE(df.has("volume"));
  EXPECT_FALSE(out.has("spread_points"));
  // Without tick volume each bar counts as one tick. The column lands right behind the four
  // prices.
  EXPECT_EQ(out["volume"], Column(60, 1.0));
  EXPECT_EQ(out.names()[4], "volume");
}

// Dividing a nonzero distance by a zero close gives an infinity, which has to leave the engine as
// a missing value. The low is set to 0 as well, so the close stays inside its bar's range.
TEST(FeatureEngine, ClearsInfinitiesFromAZeroClose) {
  RatesFrame df = linear_bars(80);
  df.get("close")[70] = 0.0;
  df.get("low")[70] = 0.0;
  FeatureTable out = FeatureEngineV2().calculate_all_features(df);
  EXPECT_TRUE(no_infinity(out));
  for (const char* c : {"ma_spread", "atr_pct", "keltner_width", "donchian_width",
                        "distance_to_resistance", "pivot_distance"}) {
    EXPECT_TRUE(std::isnan(out[c][70])) << c;
  }
  // The row after divides by that zero close.
  EXPECT_TRUE(std::isnan(out["return_1"][71]));
  // Row 69 divides by the close of row 68, so the damage does not reach backwards.
  EXPECT_FALSE(std::isnan(out["return_1"][69]));
}

// With 199 rows, one fewer than the longest average needs, sma_200 and what is derived from it
// stay missing throughout instead of being computed from a shorter window.
TEST(FeatureEngine, ShortTablesLeaveLongWindowsMissing) {
  FeatureTable out = FeatureEngineV2().calculate_all_features(linear_bars(199));
  EXPECT_TRUE(all_missing(out["sma_200"], 0, 199));
  EXPECT_TRUE(all_missing(out["price_vs_sma200"], 0, 199));
  // A 50-row window is first full on row 49.
  EXPECT_TRUE(all_numbers(out["sma_50"], 49, 199));
  // The ATR starts on row 14 and its own 50-row average needs 49 more rows, so the ratio starts on
  // row 63.
  EXPECT_TRUE(all_numbers(out["atr_ratio"], 63, 199));
  EXPECT_EQ(out["ma_alignment"][198], 1.0);  // sma_50 > sma_200 counts 0

  // A table with no rows gives a feature table with no rows.
  FeatureTable empty = FeatureEngineV2().calculate_all_features(linear_bars(0));
  EXPECT_EQ(empty.rows(), 0u);
  EXPECT_TRUE(empty.has("spread_ratio"));
}

// A gap may affect just the rows whose window or lag touches it. With close 100 + i and row 60
// missing, return_1 loses row 60 itself and row 61, which divides by it, and is back on row 62.
TEST(FeatureEngine, AMissingCloseStaysLocal) {
  RatesFrame df = linear_bars(120);
  df.get("close")[60] = NaN;
  FeatureTable out = FeatureEngineV2().calculate_all_features(df);
  EXPECT_TRUE(std::isnan(out["return_1"][60]));
  EXPECT_TRUE(std::isnan(out["return_1"][61]));
  EXPECT_DOUBLE_EQ(out["return_1"][62], (162.0 / 161.0 - 1.0) * 100.0);
  // Row 70 looks back ten rows to the gap; row 71 reads row 61 and gives 171 - 161 = 10.
  EXPECT_TRUE(std::isnan(out["momentum_10"][70]));
  EXPECT_DOUBLE_EQ(out["momentum_10"][71], 10.0);
  // The 20-row windows ending on rows 60 to 79 contain the gap. The one ending on row 80 starts on
  // row 61 and is the first without it.
  EXPECT_TRUE(all_missing(out["volatility_20"], 60, 80));
  EXPECT_FALSE(std::isnan(out["volatility_20"][80]));
  // Filled features stay filled; flags stay whole numbers.
  EXPECT_EQ(out["dxy_proxy"][70], 0.0);
  // A comparison with a missing close is false, so the flag becomes 0 and not NaN.
  EXPECT_EQ(out["bullish_candle"][60], 0.0);
  EXPECT_EQ(out["higher_high"][61], 1.0);  // from the highs, which are intact
}

// The indicator columns come from the indicator library with the windows the
// models were trained on: on the reference bars they equal TA-Lib's values.
TEST(FeatureEngine, IndicatorColumnsMatchTaLib) {
  // The bars and the reference values are separate files matched by row number, so they must stay
  // aligned row for row.
  const auto bars = corvantis::ta::read_csv_file(std::string(CORVANTIS_FIXTURES) + "/ta/eurusd_m15.csv");
  const auto ref = corvantis::ta::read_csv_file(std::string(CORVANTIS_FIXTURES) + "/ta/eurusd_m15.talib.csv");
  const RatesFrame df = make_rates_frame(bars.time_index(), bars["open"], bars["high"],
                                         bars["low"], bars["close"], bars["tick_volume"],
                                         bars["spread"]);
  const FeatureTable out = FeatureEngineV2().calculate_all_features(df);
  // Each pair is an engine column and its reference column. The reference names carry the window
  // lengths, so a changed window in the engine shows up as a mismatch here.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"ema_8", "ema_8"},          {"ema_21", "ema_21"},
      {"sma_50", "sma_50"},        {"sma_200", "sma_200"},
      {"rsi", "rsi_14"},           {"stoch_k", "stochf_k_14"},
      {"stoch_d", "stochf_d_14_3"}, {"macd", "macd_12_26"},
      {"macd_signal", "macd_signal_9"}, {"macd_hist", "macd_hist"},
      {"roc_5", "roc_5"},          {"roc_10", "roc_10"},
      {"roc_20", "roc_20"},        {"cci", "cci_20"},
      {"williams_r", "willr_14"},  {"awesome_osc", "awesome_osc_5_34"},
      {"atr", "atr_14"},           {"bb_upper", "bb_upper_20_2"},
      {"bb_lower", "bb_lower_20_2"}, {"obv", "obv"},
      {"mfi", "mfi_14"},           {"donchian_upper", "donchian_upper_20"},
      {"donchian_lower", "donchian_lower_20"}, {"adx", "adx_14"},
      {"di_plus", "plus_di_14"},   {"di_minus", "minus_di_14"}};
  for (const auto& [ours, theirs] : pairs) {
    // Rows far beyond the longest window of 200, so that both sides have values to compare.
    for (std::size_t row : {500u, 750u, 999u}) {
      const double want = ref[theirs][row];
      // The tolerance is relative for large values and absolute below 1: a reference of 5000
      // allows 5e-6, one of 0.2 allows 1e-9. A purely relative bound would become impossibly tight
      // near zero.
      EXPECT_NEAR(out[ours][row], want, 1e-9 * std::max(1.0, std::abs(want))) << ours << " " << row;
    }
  }
  // The real spread is used: 10 points is 100 basis points.
  EXPECT_DOUBLE_EQ(out["spread_pct"][0], bars["spread"][0] * 10.0);
  // Checks all columns and rows, not just the sampled ones above.
  EXPECT_TRUE(no_infinity(out));
}

// Leaves out the two optional columns first: volume is then filled with ones, while the spread
// column is not created at all. The engine depends on that difference, since the mere presence of
// spread_points selects the broker's spread.
TEST(RatesFrameTest, BuiltFromCandleFields) {
  const TimeIndex t = quarter_hours(3);
  const RatesFrame plain = make_rates_frame(t, {1, 2, 3}, {2, 3, 4}, {0, 1, 2}, {1.5, 2.5, 3.5});
  EXPECT_EQ(plain.names(), (std::vector<std::string>{"open", "high", "low", "close", "volume"}));
  EXPECT_EQ(plain["volume"], Column(3, 1.0));  // no tick volume: one tick per bar
  EXPECT_EQ(plain.time_index(), t);

  const RatesFrame full =
      make_rates_frame(t, {1, 2, 3}, {2, 3, 4}, {0, 1, 2}, {1.5, 2.5, 3.5}, Column{7, 8, 9},
                       Column{10, 12, 11});
  EXPECT_EQ(full["volume"], (Column{7, 8, 9}));
  EXPECT_EQ(full.names().back(), "spread_points");
  EXPECT_EQ(full["spread_points"], (Column{10, 12, 11}));

  // Two opens against three times: unequal lengths are refused instead of being padded or cut.
  EXPECT_THROW(make_rates_frame(t, {1, 2}, {2, 3, 4}, {0, 1, 2}, {1.5, 2.5, 3.5}),
               std::invalid_argument);
}

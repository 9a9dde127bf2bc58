/*
 * Checks the market regime analyzer from price table to trading advice. Indicators are taken from
 * a table or worked out, a fixed order of rules turns them into a detection, and a filter with one
 * counter per regime decides when a pair's current regime changes. Changes go to a history file,
 * and the current regime then drives the strategy adjustments, the trade permission and the
 * summaries; the safeguards limit how far adjustments may cut size and confidence. The fixture
 * supplies a hand-moved clock, a folder per test and a HOME of its own, so states, timestamps and
 * files can be compared exactly.
 */
#include "app/trading/market/market_regime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/common/paths.h"
#include "captured_log.h"

using namespace corvantis;
using namespace std::chrono_literals;
using trading::MarketRegime;
using trading::MarketRegimeAnalyzer;
using trading::RegimeIndicators;
using trading::RegimeState;
namespace fs = std::filesystem;

namespace {

// Rows whose high and low sit `half_range` around the close.
ta::Table candles(const std::vector<double>& close, double half_range = 0.0005) {
  ta::Column high, low;
  for (double c : close) {
    high.push_back(c + half_range);
    low.push_back(c - half_range);
  }
  // No ADX, ATR or band width column is set, so the analyzer has to work those out from these
  // three.
  ta::Table t;
  t.set("high", high);
  t.set("low", low);
  t.set("close", close);
  return t;
}

// High, low and close are equal, so there is no true range and no directional movement; this
// drives the zero-division fallbacks.
ta::Table flat(std::size_t rows, double price = 1.1) { return candles(std::vector<double>(rows, price), 0.0); }

// A flat table whose own ADX columns make the detection what a test wants:
// RANGING (ADX 10, confidence 0.8), TRENDING_UP or TRENDING_DOWN (ADX 22,
// rule 6/7, confidence 0.5).
ta::Table detecting(MarketRegime r) {
  // 50 rows is the smallest table that gets classified. Prices stay flat, so ATR and band width
  // ratios are 1.0 and neither the volatile nor the quiet rule can fire before the ADX rules.
  ta::Table t = flat(50);
  double adx = 10, plus = 25, minus = 25;
  if (r == MarketRegime::TRENDING_UP) adx = 22, plus = 30, minus = 20;
  if (r == MarketRegime::TRENDING_DOWN) adx = 22, plus = 20, minus = 30;
  t.set("adx", ta::Column(50, adx));
  t.set("di_plus", ta::Column(50, plus));
  t.set("di_minus", ta::Column(50, minus));
  return t;
}

// Returns the raw text, so tests can check layout and tokens that a JSON parser would hide.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class RegimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The start time is given in local time and the expected texts are local too, so the results
    // do not depend on the machine's time zone. Time moves only when a test calls advance.
    clock = std::make_shared<common::ManualTimeSource>(
        common::from_local(common::DateTime{2026, 3, 5, 14, 30, 0}));
    common::set_time_source(clock);
    // The test's name is part of the path, so tests do not see each other's history; whatever an
    // earlier run left there is removed first.
    dir = fs::path(CORVANTIS_TEST_TMP) / ("regime-" + std::string(::testing::UnitTest::GetInstance()
                                                                       ->current_test_info()
                                                                       ->name()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    // The default history path is derived from HOME. Pointing it into the test folder keeps the
    // user's real history out of reach.
    setenv("HOME", (dir / "home").c_str(), 1);
    // The history folder is deliberately not created here: several tests check when, and whether,
    // the analyzer makes it.
    file = dir / "history" / "regime_history.json";
  }
  void TearDown() override {
    // The shared analyzer outlives a test unless it is dropped here; the next test would otherwise
    // get its states, settings and file path.
    trading::reset_regime_analyzer();
    setenv("HOME", old_home.c_str(), 1);
    common::set_time_source(nullptr);
  }

  // Every analyzer made in one test uses the same file but keeps its own regimes and counters. The
  // file is read at construction, so an analyzer made later starts with the history written so
  // far.
  MarketRegimeAnalyzer make(nlohmann::json settings = nlohmann::json::object()) {
    return MarketRegimeAnalyzer(file, common::make_settings(settings));
  }

  std::shared_ptr<common::ManualTimeSource> clock;
  fs::path dir, file;
  std::string old_home;
};

// The two alignments share four comparisons and so add up to 4: a bullish value of 1 means a
// bearish value of 3. The default ratios of 1.0 keep the volatile and quiet rules out of a case
// that is about trend or range.
RegimeIndicators with(double adx, double di_plus, double di_minus, int bullish, double atr_ratio = 1.0,
                      double bb_ratio = 1.0) {
  RegimeIndicators i;
  i.adx = adx;
  i.di_plus = di_plus;
  i.di_minus = di_minus;
  i.bullish_alignment = bullish;
  i.bearish_alignment = 4 - bullish;
  i.atr_ratio = atr_ratio;
  i.bb_width_ratio = bb_ratio;
  return i;
}

}  // namespace

// ---------------------------------------------------------------------------
// Records

TEST(RegimeRecords, NotClassifiedStateAndTimeText) {
  // The whole text is compared because key order and the null start time are part of the format.
  // Indicators that were never worked out appear as an empty object, not as zeros.
  EXPECT_EQ(RegimeState::not_classified().to_dict().dump(),
            R"({"regime":"unknown","confidence":0.0,"duration_bars":0,"started_at":null,"indicators":{}})");

  RegimeState s;
  s.regime = MarketRegime::TRENDING_DOWN;
  s.started_at = common::from_local(common::DateTime{2026, 3, 5, 14, 30, 0});
  EXPECT_EQ(s.to_dict()["started_at"], "2026-03-05T14:30:00");
  // The fraction is written only when it is not zero, and then with six digits.
  s.started_at = *s.started_at + 123456us;
  EXPECT_EQ(s.to_dict()["started_at"], "2026-03-05T14:30:00.123456");
  s.indicators = RegimeIndicators{};
  std::vector<std::string> keys;
  // The copy is needed: to_dict returns a temporary, and iterating over a part of it directly
  // would leave the loop with a dangling reference.
  const common::OrderedJson indicators = s.to_dict()["indicators"];
  for (auto& [k, v] : indicators.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"adx", "di_plus", "di_minus", "atr", "atr_ratio", "bb_width",
                                            "bb_width_ratio", "close", "ema_8", "ema_21", "sma_50",
                                            "sma_200", "bullish_alignment", "bearish_alignment"}));
  // The alignments are counts and have to stay integers in JSON, or they would be written as 4.0.
  EXPECT_TRUE(s.to_dict()["indicators"]["bullish_alignment"].is_number_integer());

  // Every regime must survive the way to text and back, since the text form is what the records
  // hold. The match is case-sensitive, as the next check shows.
  for (MarketRegime r : trading::kAllMarketRegimes) EXPECT_EQ(trading::parse_market_regime(to_string(r)), r);
  EXPECT_FALSE(trading::parse_market_regime("TRENDING_UP"));
}

TEST(RegimeRecords, SafeguardsFromSettings) {
  EXPECT_EQ(trading::SafeguardsConfig{}.to_dict().dump(),
            R"({"direction_blocking_enabled":false,"use_confidence_reduction":true,)"
            R"("max_confidence_reduction":0.15,"max_size_reduction":0.15,"allow_counter_trend_trades":true,)"
            R"("allow_trades_in_unknown_regime":true,"minimum_allowed_trades_per_day":2,"panic_kill_switch":false})");

  std::string problems;
  // Reading is lenient per key: 1 counts as true and 3.0 as 3, a text where a number belongs keeps
  // the default of 0.15 and is reported, and an unknown key is passed over without a report.
  auto s = trading::SafeguardsConfig::from_json(
      {{"max_size_reduction", 0.3}, {"panic_kill_switch", 1}, {"minimum_allowed_trades_per_day", 3.0},
       {"max_confidence_reduction", "lots"}, {"unrelated", 5}},
      &problems);
  EXPECT_DOUBLE_EQ(s.max_size_reduction, 0.3);
  EXPECT_TRUE(s.panic_kill_switch);
  EXPECT_EQ(s.minimum_allowed_trades_per_day, 3);
  EXPECT_DOUBLE_EQ(s.max_confidence_reduction, 0.15);
  EXPECT_EQ(problems, "max_confidence_reduction is not a number");

  problems.clear();
  trading::SafeguardsConfig::from_json(nlohmann::json::array(), &problems);
  EXPECT_EQ(problems, "\"safeguards\" is not a mapping");
}

// ---------------------------------------------------------------------------
// Detection rules

TEST(RegimeDetection, RuleTableAtItsBoundaries) {
  // The rules are tried in order and the first match wins: volatile, quiet, strong trend, weak
  // trend, ranging, then ranging at 0.4 for what is left. That is why the volatile and quiet cases
  // carry ADX 30 and alignment 4, which alone would be a strong trend. The strong trend figures
  // follow 0.5 + 0.01 × (ADX - 25) + 0.05 × alignment, at most 0.9: ADX 27 with alignment 3 gives
  // 0.67. Ranging follows 0.5 + 0.02 × (20 - ADX), at most 0.8. The limits themselves (1.3, 0.6,
  // 25, 20) do not count as crossed.
  struct Case {
    const char* what;
    RegimeIndicators in;
    MarketRegime regime;
    double confidence;
  } cases[] = {
      {"volatile 1.5", with(30, 40, 10, 4, 1.5), MarketRegime::VOLATILE, 0.66},
      {"volatile capped", with(30, 40, 10, 4, 2.3), MarketRegime::VOLATILE, 0.9},
      {"atr ratio 1.3 is not volatile", with(10, 25, 25, 0, 1.3), MarketRegime::RANGING, 0.7},
      {"quiet", with(30, 40, 10, 4, 0.5, 0.5), MarketRegime::QUIET, 0.7},
      {"quiet capped", with(30, 40, 10, 4, 0.0, 0.5), MarketRegime::QUIET, 0.85},
      {"squeeze exactly 0.6 is not quiet", with(30, 40, 10, 4, 0.5, 0.6), MarketRegime::TRENDING_UP, 0.75},
      {"strong up, alignment 4", with(30, 40, 10, 4), MarketRegime::TRENDING_UP, 0.75},
      {"strong up, alignment 3", with(30, 40, 10, 3), MarketRegime::TRENDING_UP, 0.7},
      {"strong up capped", with(60, 40, 10, 4), MarketRegime::TRENDING_UP, 0.9},
      {"alignment 2 drops to weak trend", with(30, 40, 10, 2), MarketRegime::TRENDING_UP, 0.5},
      {"adx exactly 25 is weak", with(25, 40, 10, 4), MarketRegime::TRENDING_UP, 0.5},
      {"strong down", with(30, 10, 40, 0), MarketRegime::TRENDING_DOWN, 0.75},
      {"strong down, alignment 3", with(27, 10, 40, 1), MarketRegime::TRENDING_DOWN, 0.67},
      {"weak down", with(22, 10, 40, 4), MarketRegime::TRENDING_DOWN, 0.5},
      {"ranging 15", with(15, 40, 10, 4), MarketRegime::RANGING, 0.6},
      {"ranging 5", with(5, 25, 25, 0), MarketRegime::RANGING, 0.8},
      {"ranging 0 capped", with(0, 25, 25, 0), MarketRegime::RANGING, 0.8},
      {"adx exactly 20", with(20, 40, 10, 4), MarketRegime::RANGING, 0.4},
      {"adx 22, equal DIs", with(22, 25, 25, 4), MarketRegime::RANGING, 0.4},
      {"not a number", with(std::nan(""), 25, 10, 4, std::nan(""), std::nan("")), MarketRegime::RANGING, 0.4},
  };
  for (const Case& c : cases) {
    auto [regime, confidence] = MarketRegimeAnalyzer::detect_regime(c.in);
    EXPECT_EQ(regime, c.regime) << c.what;
    EXPECT_NEAR(confidence, c.confidence, 1e-12) << c.what;
  }
}

// ---------------------------------------------------------------------------
// Indicators

TEST(RegimeIndicatorsTest, FlatPricesAreRanging) {
  // With no true range the divisions have nothing to divide by, so the neutral values appear: DIs
  // of 25 and ratios of 1.0.
  RegimeIndicators i = MarketRegimeAnalyzer::extract_indicators(flat(60));
  EXPECT_EQ(i.adx, 0.0);
  EXPECT_EQ(i.di_plus, 25.0);
  EXPECT_EQ(i.di_minus, 25.0);
  EXPECT_EQ(i.atr, 0.0);
  EXPECT_EQ(i.atr_ratio, 1.0);
  EXPECT_EQ(i.bb_width, 0.0);
  EXPECT_EQ(i.bb_width_ratio, 1.0);
  // All averages equal the close. A comparison counts as bullish only when strictly greater, so
  // four ties make four bearish points.
  EXPECT_EQ(i.bearish_alignment, 4);
  auto [regime, confidence] = MarketRegimeAnalyzer::detect_regime(i);
  EXPECT_EQ(regime, MarketRegime::RANGING);
  EXPECT_DOUBLE_EQ(confidence, 0.8);
}

TEST(RegimeIndicatorsTest, SteadyRiseFromOwnCalculations) {
  // Every bar: close +0.01, range ±0.005, so TR 0.015 and +DM 0.01.
  std::vector<double> close;
  // 210 rows are enough for the 200-row average and leave ten older rows that it must ignore.
  for (int i = 0; i < 210; ++i) close.push_back(1.0 + 0.01 * i);
  ta::Table t = candles(close, 0.005);
  RegimeIndicators i = MarketRegimeAnalyzer::extract_indicators(t);
  // The true range is 0.015, not the bar's own 0.01, because it reaches from the previous close to
  // the new high. With no downward movement the minus DI is 0 and ADX is at its maximum of 100.
  EXPECT_NEAR(i.di_plus, 100.0 * 0.01 / 0.015, 1e-9);
  EXPECT_EQ(i.di_minus, 0.0);
  EXPECT_NEAR(i.adx, 100.0, 1e-9);
  EXPECT_NEAR(i.atr, 0.015, 1e-12);
  EXPECT_EQ(i.atr_ratio, 1.0);
  // Sample deviation of 20 evenly spaced closes (step 0.01): 0.01 * sqrt(35).
  const double middle = 1.0 + 0.01 * (190 + 209) / 2.0;
  // The bands lie two deviations either side of the middle, so their width is four deviations,
  // divided by the middle. The middle is the mean of rows 190 to 209.
  EXPECT_NEAR(i.bb_width, 4 * 0.01 * std::sqrt(35.0) / middle, 1e-12);
  EXPECT_NEAR(i.sma_50, 1.0 + 0.01 * (160 + 209) / 2.0, 1e-12);
  EXPECT_NEAR(i.sma_200, 1.0 + 0.01 * (10 + 209) / 2.0, 1e-12);
  EXPECT_EQ(i.bullish_alignment, 4);

  // The adjusted mean over every row, summed directly.
  for (double span : {8.0, 21.0}) {
    // Each step back in time multiplies the weight by 1 - alpha, with alpha = 2 / (span + 1); for
    // span 8 that is 7/9. Dividing by the sum of the weights is what makes the mean adjusted: the
    // oldest row gets no extra weight as a starting value.
    const double w = 1.0 - 2.0 / (span + 1.0);
    double num = 0, den = 0, wk = 1;
    for (std::size_t k = 0; k < close.size(); ++k, wk *= w) {
      num += wk * close[close.size() - 1 - k];
      den += wk;
    }
    EXPECT_NEAR(span == 8.0 ? i.ema_8 : i.ema_21, num / den, 1e-12);
  }

  auto [regime, confidence] = MarketRegimeAnalyzer::detect_regime(i);
  EXPECT_EQ(regime, MarketRegime::TRENDING_UP);
  // 0.5 + 0.75 + 0.2 would be 1.45; the cap holds it at 0.9.
  EXPECT_DOUBLE_EQ(confidence, 0.9);
}

TEST(RegimeIndicatorsTest, SmaOf200OnlyFrom200Rows) {
  std::vector<double> close;
  for (int i = 0; i < 199; ++i) close.push_back(2.0 - 0.001 * i);
  RegimeIndicators i = MarketRegimeAnalyzer::extract_indicators(candles(close));
  // One row short of 200, the close stands in for the average. This is why the last alignment
  // comparison, between the 50-row and the 200-row average, compares with the close here.
  EXPECT_EQ(i.sma_200, i.close);
  // Falling prices: close < ema8 < ema21 < sma50, and sma50 > close counts bullish.
  EXPECT_EQ(i.bullish_alignment, 1);
  EXPECT_EQ(i.bearish_alignment, 3);
}

TEST(RegimeIndicatorsTest, AdjustedEwmSkipsMissingValuesButAgesWeights) {
  const double nan = std::nan("");
  // Span 3: alpha 0.5. Values 1, missing, 3: weights 0.25 and 1.
  EXPECT_DOUBLE_EQ(trading::adjusted_ewm_last(std::vector<double>{1, nan, 3}, 3), (0.25 * 1 + 3) / 1.25);
  EXPECT_TRUE(std::isnan(trading::adjusted_ewm_last(std::vector<double>{nan, nan}, 3)));
}

TEST(RegimeIndicatorsTest, PrecomputedColumnsWin) {
  ta::Table t = flat(50);
  ta::Column atr(50, 1.0);
  // The last value is part of its own mean, so 1.5 alone would not do: x = 1.5 × (19 + x) / 20
  // gives x = 28.5 / 18.5.
  atr.back() = 28.5 / 18.5;  // 1.5 times the mean of the last 20 values
  // A missing value at the start, as indicators have while warming up, lies outside the last 20
  // rows and must not spoil the ratio.
  atr[0] = std::nan("");
  t.set("atr", atr);
  t.set("adx", ta::Column(50, 31.0));
  RegimeIndicators i = MarketRegimeAnalyzer::extract_indicators(t);
  EXPECT_EQ(i.adx, 31.0);
  // ADX comes from its column, but the DI columns are absent and get the neutral 25 instead of
  // being worked out from the prices.
  EXPECT_EQ(i.di_plus, 25.0);
  EXPECT_EQ(i.di_minus, 25.0);
  EXPECT_NEAR(i.atr_ratio, 1.5, 1e-12);
  auto [regime, confidence] = MarketRegimeAnalyzer::detect_regime(i);
  // ADX 31 does not matter here: the volatile rule comes first.
  EXPECT_EQ(regime, MarketRegime::VOLATILE);
  EXPECT_NEAR(confidence, 0.66, 1e-12);

  ta::Column bb(50, 0.02);
  bb.back() = 0.0;
  t.set("bb_width", bb);
  t.set("atr", ta::Column(50, 0.0));  // average 0: ratio 1.0
  i = MarketRegimeAnalyzer::extract_indicators(t);
  EXPECT_EQ(i.atr_ratio, 1.0);
  EXPECT_NEAR(i.bb_width_ratio, 0.0, 1e-12);
}

TEST(RegimeIndicatorsTest, CalculatorsFallBackWhenColumnsAreMissing) {
  ta::Table t;
  t.set("close", ta::Column(60, 1.0));
  auto d = MarketRegimeAnalyzer::calculate_adx(t);
  EXPECT_EQ(d.adx, 20.0);
  EXPECT_EQ(d.di_plus, 25.0);
  EXPECT_EQ(MarketRegimeAnalyzer::calculate_atr(t), 0.001);
  ta::Table no_close;
  no_close.set("high", ta::Column(60, 1.0));
  EXPECT_EQ(MarketRegimeAnalyzer::calculate_bb_width(no_close), 0.02);
}

// ---------------------------------------------------------------------------
// analyze and the persistence filter

TEST_F(RegimeTest, TooFewRowsAreNotClassified) {
  auto a = make();
  RegimeState s = a.analyze(flat(49), "eurusd");
  // Below 50 rows nothing is stored: neither a current regime nor counters exist for the pair
  // afterwards, so a short table cannot influence later calls.
  EXPECT_EQ(s.to_dict(), RegimeState::not_classified().to_dict());
  EXPECT_FALSE(a.current_regime("EURUSD"));
  EXPECT_FALSE(a.regime_counters("EURUSD"));
  EXPECT_EQ(a.analyze(std::nullopt).regime, MarketRegime::UNKNOWN);
  // The same row limit holds for terminal rows, whatever they contain.
  EXPECT_EQ(a.analyze(std::vector<mt5::Rate>(49)).regime, MarketRegime::UNKNOWN);

  // The first detection for a pair is taken over at once, without waiting for the filter. The pair
  // is stored in capitals, so "eurusd" is found as "EURUSD".
  s = a.analyze(flat(50), "eurusd");
  EXPECT_EQ(s.regime, MarketRegime::RANGING);
  EXPECT_EQ(s.duration_bars, 1);
  EXPECT_EQ(s.started_at, clock->now());
  ASSERT_TRUE(a.current_regime("EURUSD"));
  // Without a pair name the state is kept under "UNKNOWN".
  a.analyze(flat(50));
  EXPECT_TRUE(a.current_regime("UNKNOWN"));
}

TEST_F(RegimeTest, TerminalRowsGiveTheSameStateAsTheirTable) {
  std::vector<mt5::Rate> rates;
  for (int i = 0; i < 120; ++i) {
    mt5::Rate r;
    r.time = 1'700'000'000 + 3600 * i;
    r.close = 1.1 + 0.002 * std::sin(i / 7.0) + 0.0001 * i;
    r.open = r.close - 0.0003;
    r.high = r.close + 0.0007;
    r.low = r.close - 0.0009;
    r.tick_volume = 100 + i;
    rates.push_back(r);
  }
  // The time becomes the index rather than a column, and the tick volume appears as "volume"; the
  // last row has 100 + 119 = 219.
  auto table = MarketRegimeAnalyzer::convert_to_dataframe(rates);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->names(), (std::vector<std::string>{"open", "high", "low", "close", "volume"}));
  EXPECT_EQ(table->time_index().front(), 1'700'000'000);
  EXPECT_EQ(table->get("volume").back(), 219.0);

  auto a = make();
  auto b = make();
  // The start times are equal as well, because the clock stands still between the two calls.
  EXPECT_EQ(a.analyze(rates, "gbpusd").to_dict(), b.analyze(*table, "gbpusd").to_dict());
}

// A table handed again (every account of a cycle is handed the same) is
// classified as a fresh copy of it would be, each call moving the pair's
// state on; another table, or another pair, is worked out anew.
TEST_F(RegimeTest, ASharedTableGivesTheStatesOfItsCopies) {
  auto shared = make();
  auto copies = make();
  const auto ranging = std::make_shared<const ta::Table>(detecting(MarketRegime::RANGING));
  const auto up = std::make_shared<const ta::Table>(detecting(MarketRegime::TRENDING_UP));
  // The order covers a table repeated for the same pair, the same table for another pair, and a
  // return to an earlier table. The second analyzer gets a new copy each time, so it cannot
  // recognise a table it has seen.
  for (const auto& [table, pair] : std::vector<std::pair<std::shared_ptr<const ta::Table>, std::string>>{
           {up, "EURUSD"}, {up, "EURUSD"}, {ranging, "EURUSD"}, {ranging, "GBPUSD"}, {up, "EURUSD"},
           {ranging, "EURUSD"}, {ranging, "EURUSD"}})
    EXPECT_EQ(shared.analyze(table, pair).to_dict(), copies.analyze(ta::Table(*table), pair).to_dict()) << pair;
  EXPECT_EQ(shared.current_regime("EURUSD")->duration_bars, copies.current_regime("EURUSD")->duration_bars);
  EXPECT_EQ(shared.regime_counters("EURUSD"), copies.regime_counters("EURUSD"));
  // A null pointer is treated like missing data, not as an error.
  EXPECT_EQ(shared.analyze(std::shared_ptr<const ta::Table>(), "EURUSD").regime, MarketRegime::UNKNOWN);
}

TEST_F(RegimeTest, TableWithoutCloseFailsAndChangesNothing) {
  auto a = make();
  a.analyze(detecting(MarketRegime::RANGING), "EURUSD");
  ta::Table broken = detecting(MarketRegime::TRENDING_UP);
  broken.drop("close");
  // The ADX columns are still there, so a regime could be detected, but the missing close must
  // throw before the filter is touched. The duration and counter checked below are those of the
  // first call.
  EXPECT_THROW(a.analyze(broken, "EURUSD"), std::out_of_range);
  EXPECT_EQ(a.current_regime("EURUSD")->duration_bars, 1);
  EXPECT_EQ((*a.regime_counters("EURUSD"))[static_cast<int>(MarketRegime::RANGING)], 1);
}

// Each detection adds one to its own regime's counter and takes one from the others; a regime
// other than the current one takes over when its counter reaches 8.
TEST_F(RegimeTest, NewRegimeNeedsEightNetDetections) {
  auto a = make();
  RegimeState first = a.analyze(detecting(MarketRegime::TRENDING_UP), "EURUSD");
  EXPECT_EQ(first.regime, MarketRegime::TRENDING_UP);
  const auto started = *first.started_at;
  // Moving the clock makes the start time of the old regime differ from that of the new one, so
  // the checks below can tell them apart.
  clock->advance(1min);

  for (int call = 1; call <= 7; ++call) {
    RegimeState s = a.analyze(detecting(MarketRegime::RANGING), "EURUSD");
    EXPECT_EQ(s.regime, MarketRegime::TRENDING_UP);
    // The duration counts calls since the regime took over, even those that detected something
    // else. Only the confidence follows the latest detection: 0.5 + 0.02 × (20 - 10) = 0.7.
    EXPECT_EQ(s.duration_bars, 1 + call);
    EXPECT_DOUBLE_EQ(s.confidence, 0.7);  // the ranging detection's
    EXPECT_EQ(s.started_at, started);
  }
  RegimeState changed = a.analyze(detecting(MarketRegime::RANGING), "EURUSD");
  EXPECT_EQ(changed.regime, MarketRegime::RANGING);
  EXPECT_EQ(changed.duration_bars, 1);
  EXPECT_EQ(changed.started_at, clock->now());
  // Taking over sets the new regime's counter back to 0.
  EXPECT_EQ((*a.regime_counters("EURUSD"))[static_cast<int>(MarketRegime::RANGING)], 0);

  auto history = a.regime_history()["EURUSD"];
  // Only changes are recorded: the first classification and this one, not the seven calls in
  // between.
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1]["from_regime"], "trending_up");
  EXPECT_EQ(history[1]["to_regime"], "ranging");
}

// Each detection undoes what the other one gained, so neither counter gets near 8 in 80 calls. The
// current regime stays, although it is not detected again, and its duration reaches 1 + 80.
TEST_F(RegimeTest, AlternatingDetectionsNeverConfirm) {
  auto a = make();
  a.analyze(detecting(MarketRegime::TRENDING_UP), "EURUSD");
  for (int i = 0; i < 40; ++i) {
    a.analyze(detecting(MarketRegime::RANGING), "EURUSD");
    EXPECT_EQ(a.analyze(detecting(MarketRegime::TRENDING_DOWN), "EURUSD").regime, MarketRegime::TRENDING_UP);
  }
  EXPECT_EQ(a.current_regime("EURUSD")->duration_bars, 81);
}

TEST_F(RegimeTest, PreviousRegimeComesBackAtOnceWhileItsCounterHolds) {
  auto a = make();
  // The counter of the current regime goes on growing, here to 30. Eight ranging detections take
  // it down to 22, still above the eight needed, so a single new detection is enough to switch
  // back.
  for (int i = 0; i < 30; ++i) a.analyze(detecting(MarketRegime::TRENDING_UP), "EURUSD");
  for (int i = 0; i < 8; ++i) a.analyze(detecting(MarketRegime::RANGING), "EURUSD");
  EXPECT_EQ(a.current_regime("EURUSD")->regime, MarketRegime::RANGING);
  EXPECT_EQ((*a.regime_counters("EURUSD"))[static_cast<int>(MarketRegime::TRENDING_UP)], 22);
  RegimeState back = a.analyze(detecting(MarketRegime::TRENDING_UP), "EURUSD");
  EXPECT_EQ(back.regime, MarketRegime::TRENDING_UP);
  EXPECT_EQ(back.duration_bars, 1);
}

// ---------------------------------------------------------------------------
// History file

TEST_F(RegimeTest, FirstChangeCreatesTheFileAndFolder) {
  testsupport::CapturedLog log;
  auto a = make();
  EXPECT_EQ(log.texts(spdlog::level::info),
            std::vector<std::string>{"[REGIME] Initialized with safeguards: direction_blocking=False, "
                                     "max_conf_reduction=15%, max_size_reduction=15%"});
  // With a path passed in, construction creates nothing; the folder appears with the first
  // recorded change.
  EXPECT_FALSE(fs::exists(file.parent_path()));

  a.analyze(flat(50), "EURUSD");
  EXPECT_TRUE(log.contains("📊 Regime change for EURUSD: NONE -> ranging (conf: 0.80)"));
  const std::string text = read_text(file);
  // The layout is fixed: two spaces of indentation, a null for the regime before the first one,
  // and no newline at the end.
  const std::string head =
      "{\n  \"EURUSD\": [\n    {\n      \"timestamp\": \"2026-03-05T14:30:00\",\n"
      "      \"from_regime\": null,\n      \"to_regime\": \"ranging\",\n      \"confidence\": 0.8,\n"
      "      \"indicators\": {\n        \"adx\": 0.0,\n";
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_NE(text.back(), '\n');

  // A new analyzer reads it back.
  auto b = make();
  EXPECT_EQ(b.regime_history(), a.regime_history());
}

TEST_F(RegimeTest, MissingIndicatorValuesSurviveTheFile) {
  ta::Table t = flat(50);
  t.set("adx", ta::Column(50, std::nan("")));
  auto a = make();
  EXPECT_EQ(a.analyze(t, "EURUSD").regime, MarketRegime::RANGING);  // NaN fails every rule
  // NaN is not valid standard JSON, but it is written as a bare token and read back as NaN, so a
  // missing indicator is not mistaken for 0 or null.
  EXPECT_NE(read_text(file).find("\"adx\": NaN,"), std::string::npos);
  auto b = make();
  EXPECT_TRUE(std::isnan(b.regime_history()["EURUSD"][0]["indicators"]["adx"].get<double>()));
}

TEST_F(RegimeTest, HistoryKeepsTheNewestHundredPerPair) {
  common::OrderedJson doc = common::OrderedJson::object();
  for (int i = 0; i < 150; ++i)
    doc["GBPUSD"].push_back({{"timestamp", std::to_string(i)}, {"to_regime", "ranging"}});
  for (int i = 0; i < 100; ++i)
    doc["EURUSD"].push_back({{"timestamp", std::to_string(i)}, {"to_regime", "ranging"}});
  // Entries are numbered by age, so the check below can tell which one was dropped. EURUSD starts
  // exactly at the limit of 100: one more record pushes out "0" and leaves "1" as the oldest.
  common::write_json_atomic(file, doc);

  auto a = make();
  a.analyze(flat(50), "EURUSD");
  auto h = a.regime_history();
  EXPECT_EQ(h["GBPUSD"].size(), 150u);  // untouched until it changes
  ASSERT_EQ(h["EURUSD"].size(), 100u);
  EXPECT_EQ(h["EURUSD"][0]["timestamp"], "1");
  EXPECT_EQ(h["EURUSD"][99]["to_regime"], "ranging");
  EXPECT_EQ(common::load_json_file(file).doc, h);
}

// A file that does not parse is renamed before the first save, so its content is kept byte for
// byte, while the new file starts with just the pair analyzed here.
TEST_F(RegimeTest, MalformedHistoryIsSetAsideNotOverwritten) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "{\"EURUSD\": [";
  testsupport::CapturedLog log;
  auto a = make();
  EXPECT_TRUE(log.mentions("Could not load regime history: "));
  EXPECT_TRUE(a.regime_history().empty());
  a.analyze(flat(50), "EURUSD");

  int aside = 0;
  for (auto& e : fs::directory_iterator(file.parent_path()))
    if (e.path().filename().string().rfind("regime_history.json.corrupt-", 0) == 0) {
      ++aside;
      EXPECT_EQ(read_text(e.path()), "{\"EURUSD\": [");
    }
  EXPECT_EQ(aside, 1);
  EXPECT_EQ(common::load_json_file(file).doc.size(), 1u);
}

// The text parses, but a list cannot hold pairs. Unlike broken JSON it is not moved away: the save
// is refused with a warning, and the history goes on in memory only.
TEST_F(RegimeTest, HistoryThatIsNotAMappingIsLeftAlone) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "[1, 2]";
  testsupport::CapturedLog log;
  auto a = make();
  a.analyze(flat(50), "EURUSD");
  EXPECT_TRUE(log.mentions("Could not load regime history: "));
  EXPECT_TRUE(log.mentions("Could not save regime history: "));
  EXPECT_EQ(read_text(file), "[1, 2]");
  EXPECT_EQ(a.regime_history()["EURUSD"].size(), 1u);  // kept in memory
}

// No file yet is the normal state at a first start, so it must not raise a warning.
TEST_F(RegimeTest, MissingHistoryIsQuiet) {
  testsupport::CapturedLog log;
  auto a = make();
  EXPECT_TRUE(a.regime_history().empty());
  EXPECT_EQ(log.texts(spdlog::level::warn), std::vector<std::string>{});
}

TEST_F(RegimeTest, DefaultFileLivesInAPrivateLogsFolder) {
  MarketRegimeAnalyzer a;
  const fs::path logs = dir / "home" / ".corvantis" / "logs";
  EXPECT_EQ(a.history_file(), logs / "regime_history.json");
  // The default folder is made at construction, unlike the folder of a path passed in, and only
  // its owner may enter it. The mask leaves out the special mode bits, which are not part of the
  // check.
  ASSERT_TRUE(fs::is_directory(logs));
  EXPECT_EQ(fs::status(logs).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(RegimeTest, HomeThatCannotHoldTheFolderDoesNotStopConstruction) {
  std::ofstream(dir / "plain-file") << "x";
  // HOME now names a regular file, so no folder can be made below it. Neither construction nor
  // analysis may fail for that; the history is simply not saved, with a warning at each of the two
  // points.
  setenv("HOME", (dir / "plain-file").c_str(), 1);
  testsupport::CapturedLog log;
  std::shared_ptr<MarketRegimeAnalyzer> a;
  ASSERT_NO_THROW(a = trading::get_regime_analyzer());
  EXPECT_TRUE(log.mentions("Could not create the regime history folder"));
  EXPECT_EQ(a->analyze(flat(50), "EURUSD").regime, MarketRegime::RANGING);
  EXPECT_TRUE(log.mentions("Could not save regime history: "));
}

TEST_F(RegimeTest, SharedAnalyzerKeepsItsFirstSettings) {
  testsupport::CapturedLog log;
  auto on = common::make_settings({{"safeguards", {{"direction_blocking_enabled", true}, {"max_size_reduction", 0.3}}}});
  auto first = trading::get_regime_analyzer(on);
  EXPECT_TRUE(log.contains("[REGIME] Initialized with safeguards: direction_blocking=True, "
                           "max_conf_reduction=15%, max_size_reduction=30%"));
  first->analyze(flat(50), "EURUSD");
  // Settings count only for the call that creates the shared analyzer. Later calls return the same
  // object and ignore theirs until it is reset.
  auto again = trading::get_regime_analyzer(common::make_settings({{"safeguards", {{"direction_blocking_enabled", false}}}}));
  EXPECT_EQ(again, first);
  EXPECT_TRUE(again->safeguards().direction_blocking_enabled);

  // The pointer in first keeps the old analyzer alive across the reset, so the new one cannot get
  // the same address and the comparison means something.
  trading::reset_regime_analyzer();
  auto fresh = trading::get_regime_analyzer();
  EXPECT_NE(fresh, first);
  EXPECT_FALSE(fresh->safeguards().direction_blocking_enabled);
  // The current regimes live in memory and start empty; the recorded history comes back from the
  // file.
  EXPECT_TRUE(fresh->current_regimes().empty());
  EXPECT_EQ(fresh->regime_history()["EURUSD"].size(), 1u);
}

// ---------------------------------------------------------------------------
// Adjustments, permission, summaries, safeguards

TEST_F(RegimeTest, AdjustmentsTable) {
  auto a = make();
  struct Row {
    MarketRegime regime;
    double conf, size, sl, tp;
    std::optional<double> override_;
    std::vector<std::string> directions;
    std::optional<int> cap;
    bool breakout;
    const char* message;
  } rows[] = {
      {MarketRegime::TRENDING_UP, 1.0, 1.0, 1.2, 1.5, {}, {"buy"}, {}, false,
       "📈 TRENDING UP: Only buy signals, wider stops/TP"},
      {MarketRegime::TRENDING_DOWN, 1.0, 1.0, 1.2, 1.5, {}, {"sell"}, {}, false,
       "📉 TRENDING DOWN: Only sell signals, wider stops/TP"},
      {MarketRegime::RANGING, 1.0, 0.7, 0.8, 0.8, {}, {"buy", "sell"}, 5, false,
       "\u2194\ufe0f RANGING: Reduced size (0.7x), tighter stops, max 5 trades"},
      {MarketRegime::VOLATILE, 0.95, 0.5, 1.5, 1.5, 0.5, {"buy", "sell"}, 3, false,
       "⚡ VOLATILE: Reduced size (0.5x), wide stops, max 3 trades, min 55% conf"},
      {MarketRegime::QUIET, 1.0, 1.0, 0.8, 1.2, {}, {"buy", "sell"}, {}, true,
       "🔇 QUIET: Waiting for breakout, normal size"},
      {MarketRegime::UNKNOWN, 0.95, 0.7, 1.0, 1.0, 0.5, {"buy", "sell"}, {}, false,
       "❓ UNKNOWN: Slightly reduced exposure"},
  };
  for (const Row& r : rows) {
    RegimeState s;
    s.regime = r.regime;
    // 0.7 is the limit at which a trend's confidence boost does not apply yet, so the table shows
    // the plain multipliers. Just above it, at 0.71 below, the multiplier becomes 1.1.
    s.confidence = 0.7;
    auto adj = a.get_strategy_adjustments(s);
    SCOPED_TRACE(to_string(r.regime));
    EXPECT_EQ(adj.confidence_multiplier, r.conf);
    EXPECT_EQ(adj.position_size_multiplier, r.size);
    EXPECT_EQ(adj.stop_loss_multiplier, r.sl);
    EXPECT_EQ(adj.take_profit_multiplier, r.tp);
    EXPECT_EQ(adj.min_confidence_override, r.override_);
    EXPECT_EQ(adj.allowed_directions, r.directions);
    EXPECT_EQ(adj.max_trades_per_day, r.cap);
    EXPECT_EQ(adj.prefer_breakout, r.breakout);
    EXPECT_EQ(adj.message, r.message);
    // The allowed directions are advice as long as this flag is off, whatever the message says;
    // should_trade reads them differently once it is on.
    EXPECT_FALSE(adj.direction_blocking_enabled);
  }

  RegimeState up;
  up.regime = MarketRegime::TRENDING_DOWN;
  up.confidence = 0.71;
  EXPECT_EQ(a.get_strategy_adjustments(up).confidence_multiplier, 1.1);

  RegimeState ranging;
  ranging.regime = MarketRegime::RANGING;
  EXPECT_EQ(a.get_strategy_adjustments(ranging).to_dict().dump(-1, ' ', true),
            R"({"confidence_multiplier":1.0,"position_size_multiplier":0.7,"stop_loss_multiplier":0.8,)"
            R"("take_profit_multiplier":0.8,"min_confidence_override":null,"allowed_directions":["buy","sell"],)"
            R"("max_trades_per_day":5,"prefer_breakout":false,)"
            R"("message":"\u2194\ufe0f RANGING: Reduced size (0.7x), tighter stops, max 5 trades",)"
            R"("direction_blocking_enabled":false})");
}

TEST_F(RegimeTest, ShouldTradeAdjustsButBlocksOnlyWhenSwitchedOn) {
  auto open = make();
  auto blocking = make({{"safeguards", {{"direction_blocking_enabled", true}}}});
  // Both analyzers see the same regimes, so any difference in the answers comes from the switch
  // alone.
  for (auto* a : {&open, &blocking}) {
    a->analyze(detecting(MarketRegime::TRENDING_UP), "EURUSD");
    a->analyze(detecting(MarketRegime::RANGING), "GBPUSD");
  }
  // Pair and direction are matched whatever their case, while the reason repeats the direction as
  // the caller wrote it. With blocking on, a sell against an upward trend is refused; a direction
  // outside the list in a ranging market, or a pair without a regime, still passes.
  struct Case {
    MarketRegimeAnalyzer* a;
    const char* pair;
    const char* direction;
    bool allowed;
    const char* reason;
  } cases[] = {
      {&open, "eurusd", "BUY", true, "Trade allowed in trending_up regime"},
      {&open, "EURUSD", "sell", true, "Direction sell okay in trending_up regime (reduced risk)"},
      {&blocking, "EURUSD", "Sell", false, "Direction Sell not recommended in trending_up regime"},
      {&blocking, "GBPUSD", "hold", true, "Direction hold okay in ranging regime (reduced risk)"},
      {&blocking, "USDJPY", "sell", true, "No regime data, allowing trade"},
  };
  for (const Case& c : cases) {
    auto p = c.a->should_trade(c.pair, c.direction);
    EXPECT_EQ(p.allowed, c.allowed) << c.reason;
    EXPECT_EQ(p.reason, c.reason);
  }
}

TEST_F(RegimeTest, Summaries) {
  auto a = make();
  EXPECT_EQ(a.get_regime_summary(), common::OrderedJson::object());
  a.analyze(detecting(MarketRegime::TRENDING_UP), "gbpusd");
  a.analyze(detecting(MarketRegime::RANGING), "eurusd");

  auto all = a.get_regime_summary("");
  ASSERT_EQ(all.size(), 2u);
  // Pairs appear in the order in which they were first analyzed, not sorted.
  EXPECT_EQ(all.begin().key(), "GBPUSD");
  EXPECT_EQ(all["EURUSD"]["regime"], "ranging");

  auto one = a.get_regime_summary("gbpusd");
  // Asked for one pair, the summary adds its adjustments beside the state. A pair without a state
  // gives null and no adjustments.
  EXPECT_EQ(one["GBPUSD"]["regime"], "trending_up");
  EXPECT_EQ(one["adjustments"]["allowed_directions"], common::OrderedJson({"buy"}));
  EXPECT_EQ(a.get_regime_summary("usdjpy").dump(), R"({"USDJPY":null})");
}

TEST_F(RegimeTest, SafeguardsLiftTheSizeFloor) {
  auto a = make();
  trading::StrategyAdjustments volatile_row;
  volatile_row.position_size_multiplier = 0.5;
  testsupport::CapturedLog log;
  auto r = a.apply_safeguards("EURUSD", 72.4, 0.10, volatile_row);
  // The multiplier may not fall below 1 - 0.15 = 0.85, so the 0.5 is lifted and 0.10 × 0.85 =
  // 0.085. The confidence is rounded in the reason only.
  EXPECT_NEAR(r.size, 0.085, 1e-15);
  EXPECT_EQ(r.confidence, 72.4);
  EXPECT_EQ(r.reason, "Safeguards applied: conf=72%, size_mult=0.85");
  EXPECT_EQ(log.texts(spdlog::level::warn),
            std::vector<std::string>{"[SAFEGUARD] EURUSD: Size reduction capped at 15% (mult: 0.50 -> 0.85)"});

  auto wide = make({{"safeguards", {{"max_size_reduction", 0.5}}}});
  log.clear();
  r = wide.apply_safeguards("EURUSD", 60, 0.10, volatile_row);
  // With a permitted reduction of 0.5 the floor equals the multiplier: nothing is lifted, and
  // nothing is logged.
  EXPECT_EQ(r.size, 0.05);
  EXPECT_TRUE(log.texts(spdlog::level::warn).empty());
}

TEST_F(RegimeTest, ConfidenceFloorsAndTheDailyWindow) {
  auto a = make({{"safeguards", {{"max_confidence_reduction", 0.5}}}});
  trading::StrategyAdjustments plain;
  testsupport::CapturedLog log;

  // Without a reference the confidence is its own reference: nothing moves.
  EXPECT_EQ(a.apply_safeguards("EURUSD", 30, 1, plain).confidence, 30);
  log.clear();

  // Reduced from 80 to 30: capped at 40; first of the day for "eurusd": relaxed to 68.
  auto r = a.apply_safeguards("eurusd", 30, 1, plain, 80);
  EXPECT_DOUBLE_EQ(r.confidence, 68);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "[SAFEGUARD] eurusd: Confidence reduction capped at 50% (80% -> 40%)",
                             "[SAFEGUARD] eurusd: Daily min not met (1/2) - relaxing confidence (80% -> 68%)"}));
  // Second call for "EURUSD" meets its minimum of 2: only the cap.
  EXPECT_DOUBLE_EQ(a.apply_safeguards("EURUSD", 30, 1, plain, 80).confidence, 40);
  // A whole day after the window began every count starts again.
  clock->advance(24h);
  EXPECT_DOUBLE_EQ(a.apply_safeguards("EURUSD", 30, 1, plain, 80).confidence, 68);
}

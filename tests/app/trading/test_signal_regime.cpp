// The regime step: its table of effects over regimes and safeguards, and its
// use of the shared regime analyzer (switched off, short input, a stored
// trend that blocks, an analyzer that fails).
#include <gtest/gtest.h>

#include <cmath>

#include "captured_log.h"
#include "signal_test_support.h"

using namespace corvantis;
using namespace corvantis::trading;
using namespace corvantis::trading::testing;

namespace {

// Checks the regime step on two levels. The helper step() calls the free function with a regime
// state made by hand, so each expected number follows from that regime and its safeguards. The
// fixture tests further down go through the generator instead, where the shared analyzer
// classifies real bars and remembers the result per pair. There the order of calls counts: the
// first call stores the trend that a later call in the other direction is judged against.
constexpr double kEntry = 1.10000;
// Distances are compared in pips: 20 pips from the entry are 0.0020.
constexpr double kPip = 0.0001;

struct Step {
  RegimeStepResult result;
  double confidence;  // as the step left it
};

// The step for a BUY (or SELL) at `confidence` with the stop 20 pips and the
// target 30 pips away, in `regime` as an analyzer with `safeguards` adjusts it.
Step step(MarketRegime regime, double regime_confidence, double confidence, const SafeguardsConfig& safeguards = {},
          SignalType type = SignalType::BUY, bool allowed = true, double stop = 0, double target = 0) {
  // The safeguards travel through their own dictionary and its text into the settings, because the
  // analyzer reads them from there. What to_dict leaves out would not reach it.
  auto settings = common::make_settings({{"safeguards", nlohmann::json::parse(safeguards.to_dict().dump())}});
  MarketRegimeAnalyzer analyzer(std::filesystem::path(CORVANTIS_TEST_TMP) / "regime_step_history.json", settings);
  RegimeState state;
  state.regime = regime;
  state.confidence = regime_confidence;
  const bool buy = type == SignalType::BUY;
  // 0 means "not given" and picks a stop on the correct side for the direction. A test that wants
  // prices on the wrong side passes them in.
  if (stop == 0) stop = buy ? kEntry - 20 * kPip : kEntry + 20 * kPip;
  if (target == 0) target = buy ? kEntry + 30 * kPip : kEntry - 30 * kPip;
  double c = confidence;
  // The adjustments and the safeguards that bound them come from the same analyzer, so they cannot
  // disagree. Whether the direction is allowed is the caller's word and is not worked out here.
  auto r = adjust_signal_for_regime("EURUSD", type, c, stop, target, kEntry, state,
                                    analyzer.get_strategy_adjustments(state), allowed, analyzer.safeguards());
  return {r, c};
}

}  // namespace

// Each row starts from a buy at 80 with 20 pips of stop and 30 of target. A trend gives 80 x 1.1 =
// 88, 20 x 1.2 = 24 and 30 x 1.5 = 45; a volatile market gives 80 x 0.95 = 76 with both distances
// x 1.5. The boost does not look at the direction: a buy in TRENDING_DOWN gets it too.
TEST(SignalRegimeStep, EffectsOfEachRegimeWithDefaultSafeguards) {
  struct Case {
    MarketRegime regime;
    double regime_confidence;
    double confidence, size, sl_pips, tp_pips;
  } cases[] = {
      {MarketRegime::TRENDING_UP, 0.8, 88.0, 1.0, 24, 45},
      {MarketRegime::TRENDING_UP, 0.7, 80.0, 1.0, 24, 45},  // x1.1 only above 0.7
      {MarketRegime::TRENDING_DOWN, 0.9, 88.0, 1.0, 24, 45},
      {MarketRegime::RANGING, 0.8, 80.0, 0.85, 16, 24},
      {MarketRegime::VOLATILE, 0.8, 76.0, 0.85, 30, 45},
      {MarketRegime::QUIET, 0.8, 80.0, 1.0, 16, 36},
      {MarketRegime::UNKNOWN, 0.0, 76.0, 0.85, 20, 30},
  };
  for (const auto& c : cases) {
    const Step s = step(c.regime, c.regime_confidence, 80.0);
    const char* name = to_string(c.regime);
    // Later lines assume the signal went through; a refused one would hold the unadjusted prices.
    ASSERT_EQ(s.result.signal_type, SignalType::BUY) << name;
    EXPECT_NEAR(s.result.confidence, c.confidence, 1e-9) << name;
    EXPECT_DOUBLE_EQ(s.result.adjustments.position_size_multiplier, c.size) << name;
    EXPECT_NEAR((kEntry - s.result.stop_loss) / kPip, c.sl_pips, 1e-6) << name;
    EXPECT_NEAR((s.result.take_profit - kEntry) / kPip, c.tp_pips, 1e-6) << name;
    EXPECT_EQ(s.result.regime_state.regime, c.regime) << name;
  }
  // No upper bound: 95 in a confident trend leaves at 104.5.
  EXPECT_NEAR(step(MarketRegime::TRENDING_UP, 0.8, 95.0).result.confidence, 104.5, 1e-9);
}

TEST(SignalRegimeStep, SafeguardsBoundTheReductions) {
  testsupport::CapturedLog logs;

  // The size floor 0.85 is logged; a larger allowed reduction keeps 0.7.
  Step s = step(MarketRegime::RANGING, 0.8, 80.0);
  // Ranging asks for 0.70 of the size, but the default safeguards allow a reduction of 0.15 at
  // most.
  EXPECT_TRUE(logs.contains("[SAFEGUARD] EURUSD: Size reduction capped - 0.70 -> 0.85"));
  logs.clear();
  SafeguardsConfig wide;
  // Allows the size to fall to 0.5. The 0.7 that ranging asks for lies above that, so it stands
  // and nothing is logged.
  wide.max_size_reduction = 0.5;
  s = step(MarketRegime::RANGING, 0.8, 80.0, wide);
  EXPECT_DOUBLE_EQ(s.result.adjustments.position_size_multiplier, 0.7);
  EXPECT_FALSE(logs.mentions("Size reduction capped"));

  // A confidence reduction larger than allowed stops at the floor.
  SafeguardsConfig tight;
  tight.max_confidence_reduction = 0.02;
  s = step(MarketRegime::VOLATILE, 0.8, 80.0, tight);
  // A reduction of 0.02 at most leaves 80 x 0.98 = 78.4 where the volatile regime alone would give
  // 76.
  EXPECT_NEAR(s.result.confidence, 78.4, 1e-9);
  EXPECT_TRUE(logs.contains("[SAFEGUARD] EURUSD: Confidence reduction capped - 80% -> 78%"));

  // Under the preferred minimum the signal is only noted, never refused.
  logs.clear();
  s = step(MarketRegime::VOLATILE, 0.8, 45.0);
  ASSERT_EQ(s.result.signal_type, SignalType::BUY);
  // 45 x 0.95 = 42.75, which the message rounds to 43%. The preferred minimum of 50 only writes a
  // line.
  EXPECT_NEAR(s.result.confidence, 42.75, 1e-9);
  EXPECT_TRUE(
      logs.contains("[REGIME] EURUSD: Conf 43% below preferred min 50%, but trade still allowed (low risk)"));
}

// A direction marked as not allowed has three outcomes: refused when blocking is on, passed with a
// note when counter-trend trades are allowed, and passed with a lower confidence when they are
// not.
TEST(SignalRegimeStep, DirectionIsBlockedOnlyWhenBlockingIsOn) {
  testsupport::CapturedLog logs;
  SafeguardsConfig blocking;
  blocking.direction_blocking_enabled = true;
  Step s = step(MarketRegime::TRENDING_UP, 0.8, 70.0, blocking, SignalType::SELL, false);
  EXPECT_FALSE(s.result.signal_type);
  // A refusal hands back confidence and prices as they came in, so the caller can still report
  // them.
  EXPECT_EQ(s.result.confidence, 70.0);
  EXPECT_DOUBLE_EQ(s.result.stop_loss, kEntry + 20 * kPip);
  EXPECT_DOUBLE_EQ(s.result.take_profit, kEntry - 30 * kPip);
  EXPECT_TRUE(logs.contains("[BLOCKED] EURUSD: SELL blocked in trending_up regime"));

  // Refused by a stored regime the adjustments do not block: allowed by the
  // safeguard, or reduced by a quarter when counter-trend trades are not.
  s = step(MarketRegime::UNKNOWN, 0.0, 80.0, {}, SignalType::SELL, false);
  // The only cut here is the one of the unknown regime, 80 x 0.95 = 76.
  EXPECT_EQ(s.result.signal_type, SignalType::SELL);
  EXPECT_NEAR(s.result.confidence, 76.0, 1e-9);
  EXPECT_TRUE(logs.contains("[REGIME] EURUSD: sell not preferred in unknown but allowed by safeguard"));
  SafeguardsConfig no_counter;
  no_counter.allow_counter_trend_trades = false;
  s = step(MarketRegime::UNKNOWN, 0.0, 80.0, no_counter, SignalType::SELL, false);
  EXPECT_NEAR(s.result.confidence, 80.0 * 0.75 * 0.95, 1e-9);  // the floor keeps the counter-trend cut
  // Logged between the two cuts: 80 x 0.75 = 60 is the figure in the message, and the regime then
  // takes it to 57.
  EXPECT_TRUE(logs.contains("[REGIME] EURUSD: Counter-trend sell - confidence reduced to 60%"));
}

// Only the distance from the entry is taken from the prices given; the direction decides the side.
// In a quiet market 20 x 0.8 = 16 pips and 30 x 1.2 = 36 pips.
TEST(SignalRegimeStep, StopAndTargetLandOnTheSideOfTheDirection) {
  // Prices handed in on the wrong side still come back on the right one.
  Step s = step(MarketRegime::QUIET, 0.8, 60.0, {}, SignalType::BUY, true, kEntry + 20 * kPip, kEntry - 30 * kPip);
  EXPECT_NEAR((kEntry - s.result.stop_loss) / kPip, 16, 1e-6);
  EXPECT_NEAR((s.result.take_profit - kEntry) / kPip, 36, 1e-6);
  s = step(MarketRegime::QUIET, 0.8, 60.0, {}, SignalType::SELL, true, kEntry - 20 * kPip, kEntry + 30 * kPip);
  EXPECT_NEAR((s.result.stop_loss - kEntry) / kPip, 16, 1e-6);
  EXPECT_NEAR((kEntry - s.result.take_profit) / kPip, 36, 1e-6);
}

// ---------------------------------------------------------------------------
// With the shared analyzer

class SignalRegimeAnalyzerTest : public SignalTest {};

TEST_F(SignalRegimeAnalyzerTest, SwitchedOffAnalysesNothing) {
  auto g = basic_generator({{"enable_market_regime", false}});
  // The same bars are classed as trending_up in the blocking test below, so the unknown state here
  // comes from the switch and not from the data.
  const auto rates = bars(line(120, 1.1, 0.0005));
  const auto r = g->_apply_regime_adjustments("EURUSD", SignalType::BUY, 80, 1.098, 1.103, 1.1, rates);
  // Compared exactly, since the values must pass through without any arithmetic.
  EXPECT_EQ(r.signal_type, SignalType::BUY);
  EXPECT_EQ(r.confidence, 80);
  EXPECT_EQ(r.stop_loss, 1.098);
  EXPECT_EQ(r.take_profit, 1.103);
  EXPECT_EQ(r.regime_state.regime, MarketRegime::UNKNOWN);
  EXPECT_EQ(r.adjustments.to_dict(), StrategyAdjustments{}.to_dict());
  EXPECT_FALSE(g->get_current_regime("EURUSD"));
}

TEST_F(SignalRegimeAnalyzerTest, ShortInputIsUnknownAndNotStored) {
  auto g = basic_generator();
  testsupport::CapturedLog logs;
  const auto r = g->_apply_regime_adjustments("EURUSD", SignalType::BUY, 80, kEntry - 20 * kPip, kEntry + 30 * kPip,
                                              kEntry, bars(line(49, 1.1, 0.0001)));
  // The same effects as the UNKNOWN row of the table above: 80 x 0.95 = 76, the size at its floor
  // of 0.85, and stop and target left where they were.
  EXPECT_NEAR(r.confidence, 76.0, 1e-9);
  EXPECT_DOUBLE_EQ(r.adjustments.position_size_multiplier, 0.85);
  EXPECT_NEAR((kEntry - r.stop_loss) / kPip, 20, 1e-6);
  EXPECT_NEAR((r.take_profit - kEntry) / kPip, 30, 1e-6);
  EXPECT_TRUE(logs.contains("[SAFEGUARD] EURUSD: Size reduction capped - 0.70 -> 0.85"));
  // A state that rests on too few bars is used for this one call only; nothing is kept that a
  // later signal could be judged by.
  EXPECT_FALSE(g->get_current_regime("EURUSD"));
}

// The first call classifies the bars and stores the trend; the second finds it and is refused. The
// first uses a lower-case pair name and the second upper case, so this also shows that both reach
// the same stored state.
TEST_F(SignalRegimeAnalyzerTest, StoredTrendBlocksTheOppositeDirectionWhenAsked) {
  auto g = basic_generator({{"safeguards", {{"direction_blocking_enabled", true}}}});
  const auto rates = bars(line(120, 1.1, 0.0005));
  const auto buy = g->_apply_regime_adjustments("eurusd", SignalType::BUY, 70, 1.0, 1.2, 1.1, rates);
  ASSERT_EQ(buy.regime_state.regime, MarketRegime::TRENDING_UP);
  EXPECT_EQ(buy.signal_type, SignalType::BUY);
  ASSERT_TRUE(g->get_current_regime("eurusd"));

  testsupport::CapturedLog logs;
  const auto sell = g->_apply_regime_adjustments("EURUSD", SignalType::SELL, 70, 1.2, 1.0, 1.1, rates);
  EXPECT_FALSE(sell.signal_type);
  EXPECT_EQ(sell.confidence, 70);
  EXPECT_TRUE(logs.contains("[BLOCKED] EURUSD: SELL blocked in trending_up regime"));

  // The summary of the pair carries its state and adjustments.
  const auto summary = g->get_regime_summary("eurusd");
  // Asked for in lower case, the summary still lists the pair under its upper-case name.
  EXPECT_EQ(summary["EURUSD"]["regime"], "trending_up");
  EXPECT_TRUE(summary.contains("adjustments"));
}

// An exception during the analysis is logged and the signal goes on as if the step were switched
// off: the same direction, confidence and prices, a size multiplier of 1.0 and an unknown regime.
// An error here therefore never stops a trade.
TEST_F(SignalRegimeAnalyzerTest, FailingAnalysisLeavesTheSignalAlone) {
  auto g = basic_generator();
  // A table of 60 rows with a "high" column and no "close", so the analysis fails on the missing
  // column and not on the length.
  ml::RatesFrame no_close(60);
  no_close.set("high", ta::Column(60, 1.1));
  testsupport::CapturedLog logs;
  const auto r = g->_apply_regime_adjustments("EURUSD", SignalType::SELL, 80, 1.102, 1.097, 1.1, no_close);
  EXPECT_EQ(r.signal_type, SignalType::SELL);
  EXPECT_EQ(r.confidence, 80);
  EXPECT_EQ(r.stop_loss, 1.102);
  EXPECT_EQ(r.take_profit, 1.097);
  EXPECT_EQ(r.adjustments.position_size_multiplier, 1.0);
  EXPECT_EQ(r.regime_state.regime, MarketRegime::UNKNOWN);
  EXPECT_TRUE(logs.contains("Error applying regime adjustments for EURUSD: no column: close"));
}

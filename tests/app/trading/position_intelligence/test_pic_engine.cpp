// The PIC engine: snapshots tick by tick, the heavy analysis cadence, the
// equity protection tiers, the verdicts and what a failed or late tick leaves.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/trading/captured_log.h"
#include "pic_test_support.h"
#include "app/common/time.h"
#include "app/trading/position_intelligence/pic_engine.h"

using namespace corvantis;
using testsupport::at_utc;

namespace {
// Forwards to the shared helper so that the cases below can call bars() unqualified; the default
// spread applies to every series built here.
trading::position_intelligence::OhlcSeries bars(const std::vector<double>& closes, double spread = 0.0002) {
  return testsupport::bars(closes, spread);
}
}  // namespace
using namespace corvantis::trading::position_intelligence;
using std::chrono::seconds;

namespace {

const common::TimePoint kOpen = at_utc(2026, 3, 2, 12);

// A EURUSD position opened at 1.1000 at kOpen; `pips` is its profit.
PicTickInput tick(const std::string& id, double pips, double after_seconds, const std::string& direction = "BUY",
                  const std::string& symbol = "EURUSD") {
  PicTickInput t;
  t.ticket_id = id;
  t.symbol = symbol;
  t.direction = direction;
  // A pip is 0.01 for a symbol containing "JPY" and 0.0001 otherwise, and the entry price follows
  // the same split, so `pips` means the same profit on either kind of pair.
  double pip = symbol.find("JPY") != std::string::npos ? 0.01 : 0.0001;
  t.entry_price = symbol.find("JPY") != std::string::npos ? 150.0 : 1.1;
  // Profit is signed by side: -5 pips on EURUSD gives 1.0995 for a BUY and 1.1005 for a SELL. Any
  // text other than "BUY" takes the sell formula, which lets the bad-input test pass a malformed
  // direction through.
  t.current_price = direction == "BUY" ? t.entry_price + pips * pip : t.entry_price - pips * pip;
  t.entry_time = kOpen;
  t.position_size = 0.1;
  // Going through a floating-point duration keeps fractions of a second, which the 1800.5 s tick
  // at the time limit depends on.
  t.timestamp = kOpen + std::chrono::duration_cast<common::Clock::duration>(std::chrono::duration<double>(after_seconds));
  return t;
}

// 40 bars that hold a floor near 1.1000 and then fall through it.
OhlcSeries broken_floor() {
  std::vector<double> closes;
  for (int i = 0; i < 35; ++i) closes.push_back(1.1000 + 0.0001 * (i % 3));
  // The closes cycle through 1.1000, 1.1001 and 1.1002 for 35 bars, then drop to 1.0990 and slide
  // to 1.0982, so the last five all lie at least 10 pips below the earlier lowest close.
  for (int i = 0; i < 5; ++i) closes.push_back(1.0990 - 0.0002 * i);
  return bars(closes);
}

// 40 bars that hold their range.
OhlcSeries steady() {
  std::vector<double> closes;
  for (int i = 0; i < 40; ++i) closes.push_back(1.1000 + 0.0001 * (i % 3));
  return bars(closes);
}

// Gives each test a manual clock and a log capture. The manual clock stays at kOpen; time passes
// for the engine through the timestamps that tick() writes, so ages and cadences are set by
// `after_seconds`.
class PicEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<common::ManualTimeSource>(kOpen);
    common::set_time_source(clock_);
  }
  // The time source is process-wide, so it has to be cleared or the next test would inherit this
  // one's clock, including the racing clock of the deadline test.
  void TearDown() override { common::set_time_source(nullptr); }
  std::shared_ptr<common::ManualTimeSource> clock_;
  testsupport::CapturedLog log_;
};

TEST_F(PicEngineTest, APlainTickDescribesThePositionAndHolds) {
  PositionIntelligenceCrawler engine;
  auto d = engine.process_tick(tick("101", 10, 750));
  EXPECT_EQ(d.action, "HOLD");
  EXPECT_EQ(d.reason, "");
  // 750 s after entry is 750 / 60 = 12.5 minutes.
  EXPECT_EQ(d.position_age_minutes, 12.5);
  EXPECT_EQ(d.pnl_pips, 10.0);
  EXPECT_EQ(d.state, "in_profit");
  EXPECT_EQ(d.recovery_prob, 0.0);
  EXPECT_EQ(d.epl_tier, "normal");
  EXPECT_TRUE(log_.contains("[PIC] 101: HOLD | "));
  // Comparing the dumped text fixes the key order as well as the values. The capital efficiency is
  // filled in from the decision itself, so only its place in the record is checked, not its
  // number.
  EXPECT_EQ(d.to_json().dump(),
            R"({"action":"HOLD","reason":"","position_age_minutes":12.5,"pnl_pips":10.0,"state":"in_profit",)"
            R"("recovery_prob":0.0,"capital_efficiency":)" +
                nlohmann::json(d.capital_efficiency).dump() + R"(,"epl_tier":"normal"})");

  // At exactly zero pips the position counts as neither winning nor losing: the state stays "open"
  // and the recovery probability is an even 0.5, where the winner above had 0.
  auto flat = engine.process_tick(tick("102", 0, 60, "SELL", "USDJPY"));
  EXPECT_EQ(flat.recovery_prob, 0.5);
  EXPECT_EQ(flat.state, "open");
  EXPECT_EQ(engine.decisions_made(), 2u);
  EXPECT_EQ(engine.decision("101")->action, "HOLD");
}

// The time between two ticks is credited to the side the position was on at the earlier one. The
// step from +8 to -4 therefore still adds 60 s of profit, and only the step from -4 to -6 counts
// as loss.
TEST_F(PicEngineTest, SnapshotTracksTheBestTheWorstAndTheTimeOnEachSide) {
  PositionIntelligenceCrawler engine;
  engine.process_tick(tick("7", 5, 0));
  engine.process_tick(tick("7", 8, 60));    // 60 s in profit
  engine.process_tick(tick("7", -4, 120));  // 60 s in profit
  engine.process_tick(tick("7", -6, 150));  // 30 s in loss
  auto s = *engine.snapshot("7");
  EXPECT_NEAR(s.max_profit_seen_pips, 8, 1e-9);
  // The worst loss is kept as a positive size, so -6 pips is stored as 6. The tolerance absorbs
  // the floating-point error of working back from prices to pips.
  EXPECT_NEAR(s.max_loss_seen_pips, 6, 1e-9);
  EXPECT_EQ(s.time_positive_seconds, 120);
  EXPECT_EQ(s.time_negative_seconds, 30);
  EXPECT_EQ(s.time_in_negative_seconds, 30);  // the losing stretch began at 120 s
  // A winning tick ends the losing stretch: its start is cleared and its length falls back to 0. A
  // later loss would start counting afresh.
  engine.process_tick(tick("7", 1, 200));
  EXPECT_FALSE(engine.snapshot("7")->negative_since);
  EXPECT_EQ(engine.snapshot("7")->time_in_negative_seconds, 0);
}

TEST_F(PicEngineTest, ALosingPositionGoesThroughMonitorRecoveryAndExit) {
  // The second argument turns the sentiment analysis off, so the probabilities in the table come
  // from the time in loss and the fixed shares alone.
  PositionIntelligenceCrawler engine(std::nullopt, false);
  struct Step {
    double at;  // seconds since the loss began
    const char* action;
    const char* reason_start;
  } steps[] = {
      {0, "HOLD", "Weak recovery signal, monitor closely"},   // 0.3 + 0.15, a hair under 0.45
      {30, "HOLD", "Weak recovery signal, monitor closely"},  // 0.1 + 0.15 = 0.25
      {540, "RECOVERY", "Recovery probability strong enough"}, // 0.459 + 0.15: first attempt
      {600, "RECOVERY", "Recovery probability strong enough"}, // still recovering: no second attempt
      {1300, "EXIT", "Recovery probability too low"},          // past 70 % of the allowed time
  };
  for (const auto& s : steps) {
    // The first tick, 100 s after entry, is already losing and so starts the loss. The step times
    // are counted from there, not from the entry.
    auto d = engine.process_tick(tick("9", -5, 100 + s.at));
    EXPECT_EQ(d.action, s.action) << s.at;
    // rfind with position 0 can match only at the very start, which makes this a prefix check; the
    // numbers that follow in the reason are left open.
    EXPECT_EQ(d.reason.rfind(s.reason_start, 0), 0u) << d.reason;
  }
  // Two ticks were answered with RECOVERY but only the change into recovery counts, both on the
  // position's own counter and on the engine's total.
  EXPECT_EQ(engine.snapshot("9")->recovery_attempts, 1);
  EXPECT_EQ(engine.recovery_attempts(), 1u);
  EXPECT_EQ(engine.exits_recommended(), 1u);
  EXPECT_EQ(engine.decision("9")->state, "exit_signaled");
  // 1300 s in loss is 21.67 minutes, printed as 21.7.
  EXPECT_EQ(engine.decision("9")->reason, "Recovery probability too low (21.7 min in loss, recovery 2%)");

  // Past the allowed time the limit itself is the reason.
  auto late = engine.process_tick(tick("10", -5, 0));
  // The tick at 0 starts the loss, and this one comes half a second past 30 minutes. That is
  // 30.008 minutes, which the reason prints as 30.0.
  late = engine.process_tick(tick("10", -5, 1800.5));
  EXPECT_EQ(late.reason.rfind("Time limit exceeded (30.0 min in loss", 0), 0u) << late.reason;
}

// One losing stretch is one recovery attempt, also when its probability,
// lowered by that attempt, dips into monitoring and back between two ticks
// 30 s apart; a later stretch is a new attempt.
TEST_F(PicEngineTest, OneLosingStretchIsOneRecoveryAttempt) {
  PositionIntelligenceCrawler engine(std::nullopt, false);
  // The winning tick at 700 splits the table into two losing stretches, so the second one is timed
  // from 710: the step at 1310 is 600 s into it, although `at` goes on counting from the first
  // loss.
  struct Step {
    double at;  // seconds since the loss began
    double pips;
    const char* action;
    const char* reason_start;
  } steps[] = {
      {0, -5, "HOLD", "Weak recovery signal"},
      {450, -5, "HOLD", "Weak recovery signal"},
      {480, -5, "RECOVERY", "Recovery probability strong enough (50%), attempt 1 of 2"},
      {510, -5, "HOLD", "Weak recovery signal"},  // 0.405 + 0.15 - 0.15 for the attempt
      {540, -5, "RECOVERY", "Recovery probability strong enough (46%), attempt 1 of 2"},
      {570, -5, "RECOVERY", "Recovery probability strong enough (51%), attempt 1 of 2"},
      {700, 5, "HOLD", ""},
      {710, -5, "HOLD", "Weak recovery signal"},
      {1310, -5, "RECOVERY", "Recovery probability strong enough (56%), attempt 2 of 2"},
  };
  for (const auto& s : steps) {
    auto d = engine.process_tick(tick("11", s.pips, 100 + s.at));
    EXPECT_EQ(d.action, s.action) << s.at;
    EXPECT_EQ(d.reason.rfind(s.reason_start, 0), 0u) << s.at << ": " << d.reason;
  }
  // Four ticks were answered with RECOVERY, three in the first stretch and one in the second, yet
  // each stretch adds a single attempt.
  EXPECT_EQ(engine.snapshot("11")->recovery_attempts, 2);
  EXPECT_EQ(engine.recovery_attempts(), 2u);
}

// Without market data there is no sentiment to read: its defaults would
// favour every losing sell.
TEST_F(PicEngineTest, WithoutMarketDataNoSentimentFavoursEitherSide) {
  PositionIntelligenceCrawler engine;
  engine.process_tick(tick("b", -5, 0));
  engine.process_tick(tick("s", -5, 0, "SELL"));
  const auto buy = engine.process_tick(tick("b", -5, 720));
  const auto sell = engine.process_tick(tick("s", -5, 720, "SELL"));
  // Twelve minutes into the loss the probability is 0.65 + 0.15 = 0.8 for both sides. A sentiment
  // share for either one would make the two differ.
  EXPECT_EQ(buy.recovery_prob, 0.8);
  EXPECT_EQ(sell.recovery_prob, 0.8);
  EXPECT_EQ(engine.snapshot("s")->ml_confidence, 0.0);
  EXPECT_EQ(engine.snapshot("s")->ml_sentiment_score, 0.0);
}

TEST_F(PicEngineTest, HeavyAnalysisRunsAtMostOnceAMinutePerPosition) {
  PositionIntelligenceCrawler engine;
  // Takes the tick by value, so the flag is set on a copy; it marks the tick as carrying inputs
  // for the sentiment analysis.
  auto with_inputs = [](PicTickInput t) {
    t.market.technical_inputs = true;
    return t;
  };
  engine.process_tick(with_inputs(tick("1", 3, 0)));
  EXPECT_EQ(*engine.snapshot("1")->ml_last_update, kOpen);
  // 59 s after the last analysis is too early and exactly 60 s is enough. The recorded time is the
  // tick's own timestamp, since the fixture's clock never leaves kOpen.
  engine.process_tick(with_inputs(tick("1", 3, 59)));
  EXPECT_EQ(*engine.snapshot("1")->ml_last_update, kOpen);
  engine.process_tick(with_inputs(tick("2", 3, 59)));  // another position has its own cadence
  EXPECT_EQ(*engine.snapshot("2")->ml_last_update, kOpen + seconds(59));
  engine.process_tick(with_inputs(tick("1", 3, 60)));
  EXPECT_EQ(*engine.snapshot("1")->ml_last_update, kOpen + seconds(60));

  PositionIntelligenceCrawler no_ml(std::nullopt, false);
  no_ml.process_tick(tick("1", 3, 0));
  EXPECT_FALSE(no_ml.snapshot("1")->ml_last_update);
  EXPECT_FALSE(no_ml.ml_enabled());
}

TEST_F(PicEngineTest, SentimentHelpsTheRecoveryOfAPositionItFavoursOnly) {
  PositionIntelligenceCrawler engine;
  auto bullish = [](PicTickInput t) {
    t.market.technical_inputs = true;
    t.market.rsi_1m = t.market.rsi_15m = t.market.rsi_1h = t.market.rsi_4h = 75;
    t.market.close_above_sma_20 = t.market.close_above_sma_50 = t.market.close_above_ema_200 = true;
    t.market.win_rate_recent = 0.7;
    t.market.recent_avg_pnl_pips = 60;
    return t;
  };
  // The first pair of ticks only starts the two losses; the probabilities are read from the second
  // pair, 720 s later.
  engine.process_tick(bullish(tick("buy", -5, 0)));
  engine.process_tick(bullish(tick("sell", -5, 0, "SELL")));
  auto buy = engine.process_tick(bullish(tick("buy", -5, 720)));
  auto sell = engine.process_tick(bullish(tick("sell", -5, 720, "SELL")));
  // The score describes the market, not the position: it is strongly bullish on the sell's
  // snapshot too. The direction then decides whether it adds to the recovery.
  EXPECT_GT(engine.snapshot("sell")->ml_sentiment_score, 0.6);
  // Both 12 minutes into their loss: 0.65 + 0.15, plus 0.076 for the buy only.
  EXPECT_EQ(sell.recovery_prob, 0.8);
  // 0.65 + 0.15 + 0.076 = 0.876, which the decision reports rounded to two decimals.
  EXPECT_EQ(buy.recovery_prob, 0.88);
}

TEST_F(PicEngineTest, RegimeVolatilityReachesTheSnapshot) {
  PositionIntelligenceCrawler engine(std::nullopt, false);
  PicTickInput t = tick("3", 2, 0);
  std::vector<double> closes;
  // The closes climb by 0.00001 a bar, so the last 50 span only 0.00049. Against that an ATR of
  // 0.01 is about a thousand times the range per bar.
  for (int i = 0; i < 60; ++i) closes.push_back(1.1 + 0.00001 * i);
  t.market.closes = closes;
  t.market.highs = closes;
  t.market.lows = closes;
  t.market.atr = 0.01;  // far above the 50-bar range per bar
  engine.process_tick(t);
  auto s = *engine.snapshot("3");
  EXPECT_GT(s.volatility_expansion_ratio, 2.0);
  EXPECT_EQ(s.volatility_state, "extreme");
}

TEST_F(PicEngineTest, BreakFlagsBelongToThePositionThatBroke) {
  PositionIntelligenceCrawler engine;
  PicTickInput a = tick("A", -3, 0);
  a.market.ohlc_data = OhlcData{{}, {}, broken_floor(), {}};
  PicTickInput b = tick("B", -3, 80, "BUY", "GBPUSD");
  b.market.ohlc_data = OhlcData{{}, {}, steady(), {}};
  auto da = engine.process_tick(a);
  EXPECT_EQ(da.action, "EXIT");
  EXPECT_EQ(da.reason, "Structural break on 1H+ - Thesis invalidated");
  EXPECT_TRUE(log_.mentions("[PIC] A: structural break on 1H+"));
  EXPECT_EQ(engine.snapshot("A")->break_events, 1);

  // B asks after A's analysis and before its own next one.
  PicTickInput b_without_data = tick("B", -3, 10, "BUY", "GBPUSD");
  // The ticks of A and B are interleaved out of time order on purpose of the check: B reaches 80 s
  // before A's tick at 20 s. Only the timestamps within one position need to rise.
  EXPECT_NE(engine.process_tick(b_without_data).reason, "Structural break on 1H+ - Thesis invalidated");
  EXPECT_NE(engine.process_tick(b).reason, "Structural break on 1H+ - Thesis invalidated");
  EXPECT_EQ(engine.snapshot("B")->break_flags, BreakFlags{});
  // Shows that B's analysis really ran, so its empty break flags are a finding and not merely the
  // initial value.
  EXPECT_TRUE(engine.snapshot("B")->alignment_known);
  // A's break stands until A's own next analysis.
  EXPECT_EQ(engine.process_tick(tick("A", -3, 20)).action, "EXIT");
  // 61 s after A's first analysis the next one is due, and the steady bars replace the old break.
  PicTickInput a_healed = tick("A", -3, 61);
  a_healed.market.ohlc_data = OhlcData{{}, {}, steady(), {}};
  EXPECT_NE(engine.process_tick(a_healed).reason, "Structural break on 1H+ - Thesis invalidated");
}

TEST_F(PicEngineTest, EquityProtectionTiersAndTheirVerdicts) {
  PositionIntelligenceCrawler engine(std::nullopt, false);
  // The account fields are balance, equity, floating profit, margin used and margin available.
  // Drawdown shows through either the equity or the floating loss. The margin share is taken of
  // used plus available: 900 of 900 + 100 is 90 %, an emergency, although it is only 9 % of the
  // equity.
  struct Case {
    PICAccountState account;
    const char* tier;
  } cases[] = {
      {{10000, 9850, -150, 1000, 8850}, "normal"},
      {{10000, 9800, 0, 0, 0}, "caution"},          // 2 % drawdown by equity
      {{10000, 10000, -400, 0, 0}, "defensive"},     // 4 % by floating profit
      {{10000, 10000, 0, 7500, 2500}, "defensive"},  // 75 % of the margin in use
      {{10000, 9300, 0, 0, 0}, "emergency"},
      {{10000, 10000, 0, 900, 100}, "emergency"},
      {{0, 0, -500, 0, 0}, "normal"},  // no balance, no drawdown to measure
  };
  double at = 0;
  for (const auto& c : cases) {
    // All cases run on one position and one engine, each a second later, so the tier moves from
    // case to case. The transitions expected in the log depend on the order of the table.
    PicTickInput t = tick("E", 4, at += 1);
    t.account_state = c.account;
    EXPECT_EQ(engine.process_tick(t).epl_tier, c.tier) << c.tier;
  }
  EXPECT_TRUE(log_.contains("[EPL] Tier transition: normal -> caution (drawdown 2.00%, margin n/a)"));
  EXPECT_TRUE(log_.contains("[EPL] Tier transition: caution -> defensive (drawdown 4.00%, margin n/a)"));

  auto with = [](PicTickInput t, PICAccountState a) {
    t.account_state = a;
    return t;
  };
  // Drawdowns of 10 %, 5 % and 2.5 %, one for each tier that restricts positions.
  PICAccountState emergency{10000, 9000, 0, 0, 0}, defensive{10000, 9500, 0, 0, 0}, caution{10000, 9750, 0, 0, 0};
  // Emergency: every losing position goes, winners stay.
  EXPECT_EQ(engine.process_tick(with(tick("W", 4, 100), emergency)).action, "HOLD");
  auto cut = engine.process_tick(with(tick("L", -4, 100), emergency));
  EXPECT_EQ(cut.action, "EXIT");
  EXPECT_EQ(cut.reason, "EPL emergency: losing position let go to protect equity (drawdown 10.00%)");
  // Defensive: a loss stays only with a strong recovery, and none is granted.
  engine.process_tick(with(tick("D", -4, 0), defensive));
  // 30 s into the loss the probability is 0.1 + 0.15 = 25 %, too weak for this tier; without the
  // account state the same tick would only be monitored.
  auto weak = engine.process_tick(with(tick("D", -4, 30), defensive));
  EXPECT_EQ(weak.action, "EXIT");
  EXPECT_EQ(weak.reason, "EPL defensive: recovery probability 25% too weak to hold a loss");
  // At 720 s the probability has risen to 0.65 + 0.15 = 80 %, enough to keep the loss. The verdict
  // is still HOLD rather than RECOVERY.
  auto strong = engine.process_tick(with(tick("D", -4, 720), defensive));
  EXPECT_EQ(strong.action, "HOLD");
  EXPECT_EQ(strong.reason, "");
  // Caution: no recovery is granted even where it would be.
  engine.process_tick(with(tick("C", -4, 0), caution));
  // 540 s into a loss gives 0.459 + 0.15, which earned RECOVERY in the normal tier.
  EXPECT_EQ(engine.process_tick(with(tick("C", -4, 540), caution)).action, "HOLD");
  EXPECT_EQ(engine.snapshot("C")->recovery_attempts, 0);
}

TEST_F(PicEngineTest, ClosingKeepsTheSnapshotAndCanBeRepeated) {
  PositionIntelligenceCrawler engine;
  // An unknown ticket is answered with false and leaves no info line, while a repeated close of a
  // known one succeeds and is logged again.
  EXPECT_FALSE(engine.close_position("404"));
  EXPECT_TRUE(log_.texts(spdlog::level::info).empty());
  engine.process_tick(tick("7", -12.5, 30));
  EXPECT_TRUE(engine.close_position("7"));
  EXPECT_TRUE(engine.close_position("7"));
  EXPECT_EQ(log_.count("[CLOSED] 7 | Final P&L: -12.5pip"), 2u);
  auto s = *engine.snapshot("7");
  EXPECT_EQ(s.state, PicPositionState::CLOSED);
  EXPECT_EQ(s.state_reason, "Position closed by execution layer");
  // Closing does not refresh the metrics, so the position is still counted here. The next tick,
  // for ticket 8, recounts: 8 comes in and 7 drops out, which leaves 1 again.
  EXPECT_EQ(engine.epl_metrics().open_positions, 1);
  engine.process_tick(tick("8", 1, 40));
  EXPECT_EQ(engine.epl_metrics().open_positions, 1);  // the closed one no longer counts
}

TEST_F(PicEngineTest, ATickPastItsDeadlineLeavesNothingBehind) {
  PositionIntelligenceCrawler engine;
  engine.process_tick(tick("5", 3, 0));
  // A copy taken before the failing tick, so the later comparison is against the old values.
  auto before = *engine.snapshot("5");
  // The deadline lies 10 ms ahead while the clock is given 50 ms steps, so the time runs out while
  // the tick is being processed. One late tick is for a known ticket and one for a new ticket,
  // which must not gain a snapshot.
  common::set_time_source(std::make_shared<testsupport::RacingClock>(kOpen, std::chrono::milliseconds(50)));
  auto deadline = common::now() + std::chrono::milliseconds(10);
  EXPECT_THROW(engine.process_tick(tick("5", -9, 90), deadline), PicTickOverrun);
  EXPECT_THROW(engine.process_tick(tick("6", -9, 90), deadline), PicTickOverrun);
  EXPECT_EQ(engine.snapshot("5")->pnl_pips, before.pnl_pips);
  EXPECT_EQ(engine.snapshot("5")->last_update, before.last_update);
  EXPECT_FALSE(engine.snapshot("6"));
  EXPECT_EQ(engine.decisions_made(), 1u);
  // Without a deadline the same tick runs.
  EXPECT_NO_THROW(engine.process_tick(tick("5", -9, 90)));
}

TEST_F(PicEngineTest, BadInputFailsAndChangesNothing) {
  PositionIntelligenceCrawler engine;
  // Directions are matched by exact case, so "buy" is refused.
  EXPECT_THROW(engine.process_tick(tick("1", 3, 0, "buy")), std::invalid_argument);
  PicTickInput t = tick("1", 3, 0);
  // Five values in the first array and none in the other two: a series whose arrays differ in
  // length is refused as a whole, before a snapshot or decision is recorded.
  t.market.ohlc_data = OhlcData{{}, {}, OhlcSeries{{1.1, 1.1, 1.1, 1.1, 1.1}, {}, {}}, {}};
  EXPECT_THROW(engine.process_tick(t), std::invalid_argument);
  EXPECT_EQ(engine.snapshot_count(), 0u);
  EXPECT_EQ(engine.decisions_made(), 0u);
}

TEST_F(PicEngineTest, SnapshotsNoTickHasTouchedForADayAreDropped) {
  PositionIntelligenceCrawler engine;
  engine.process_tick(tick("old", 1, 0));
  // Exactly 86400 s after its last tick the old snapshot is still kept; one second more and it
  // goes. The tick of another position does the clearing, and age is measured against that tick's
  // timestamp.
  engine.process_tick(tick("new", 1, 86400));
  EXPECT_TRUE(engine.snapshot("old"));
  engine.process_tick(tick("new", 1, 86401));
  EXPECT_FALSE(engine.snapshot("old"));
  EXPECT_EQ(engine.snapshot_count(), 1u);
}

TEST(PicRecords, AccountStateReadsEitherNamingAndRefusesNonMappings) {
  auto a = PICAccountState::from_json(
      {{"balance", 1000.0}, {"equity", 990.0}, {"profit", -10.0}, {"margin", 30.0}, {"margin_free", 960.0}});
  EXPECT_EQ(a.floating_pnl, -10.0);
  EXPECT_EQ(a.margin_used, 30.0);
  EXPECT_EQ(a.margin_available, 960.0);
  // The share is 30 / (30 + 960), about 3.03 %. With no margin figures there is nothing to divide
  // by, and the result is empty rather than 0.
  EXPECT_NEAR(*a.margin_share_pct(), 30.0 / 990 * 100, 1e-12);
  // When both names are present the record's own `floating_pnl` wins over `profit`.
  auto own = PICAccountState::from_json({{"floating_pnl", -5.0}, {"profit", -10.0}});
  EXPECT_EQ(own.floating_pnl, -5.0);
  EXPECT_FALSE(own.margin_share_pct());
  // A JSON null reads as an account of zeros, whereas an array is an error.
  EXPECT_EQ(PICAccountState::from_json(nullptr).balance, 0.0);
  EXPECT_THROW(PICAccountState::from_json(nlohmann::json::array()), std::invalid_argument);

  auto c = EplConfig::from_json({{"max_recovery_time_allowed_seconds", 600}, {"caution_margin_pct", 40}});
  EXPECT_EQ(c.max_recovery_time_allowed_seconds, 600);
  EXPECT_EQ(c.caution_margin_pct, 40);
  EXPECT_EQ(c.emergency_drawdown_pct, EplConfig{}.emergency_drawdown_pct);
}

// The first call creates the shared engine and later arguments are ignored. The test must
// therefore make the first call in its process; any earlier use of get_pic_engine() would fix
// other settings.
TEST(PicRecords, TheSharedEngineKeepsItsFirstSettings) {
  EplConfig first;
  first.max_recovery_time_allowed_seconds = 900;
  auto& engine = get_pic_engine(first, false);
  EXPECT_EQ(&get_pic_engine(), &engine);
  EXPECT_FALSE(get_pic_engine(EplConfig{}, true).ml_enabled());
}

}  // namespace

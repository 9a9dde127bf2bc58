// The integration bridge: updates in, decisions kept and counted per ticket,
// and exits that are reported only once a close was really done.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/trading/captured_log.h"
#include "app/common/time.h"
#include "app/trading/position_intelligence/integration_bridge.h"
#include "pic_test_support.h"

using namespace corvantis;
using namespace corvantis::trading::position_intelligence;
using testsupport::at_utc;
using nlohmann::json;

namespace {

// The fixture's clock starts five minutes after this, so a position built below already has an age
// when its first update arrives.
const common::TimePoint kOpen = at_utc(2026, 3, 2, 12);

// `pips` is signed as profit for the side held, so a SELL gains as the price falls: 12.5 pips on a
// BUY give 1.10125, and 2 pips on a SELL give 1.0998. Only the exact text "BUY" takes the first
// branch, so "sell" is priced as a SELL. `pnl` is not derived from `pips`; a caller building a
// loss must pass both as negative, as exit_for does.
CorvantisPosition position(std::int64_t ticket, double pips, double pnl = 12.5, const std::string& type = "BUY") {
  CorvantisPosition p;
  p.ticket = ticket;
  p.symbol = "EURUSD";
  p.type = type;
  p.volume = 0.1;
  p.open_price = 1.1;
  p.open_time = kOpen;
  p.current_price = type == "BUY" ? 1.1 + pips * 0.0001 : 1.1 - pips * 0.0001;
  p.pnl = pnl;
  return p;
}

// An account deep enough in loss that every losing position is let go.
const json kEmergency = {{"balance", 10000.0}, {"equity", 9000.0}};

// The bridge works on a raw pointer to the engine, so `engine_` is declared before `bridge_` and
// therefore destroyed after it. `log_` is a member rather than something made in SetUp, so it is
// already capturing when the bridge logs its start message.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The manual clock goes in before the bridge is built, so uptime starts at exactly zero and
    // moves only when a test advances it.
    clock_ = std::make_shared<common::ManualTimeSource>(kOpen + std::chrono::minutes(5));
    common::set_time_source(clock_);
    engine_ = std::make_unique<PositionIntelligenceCrawler>(std::nullopt, false);
    bridge_ = std::make_unique<CorvantisIntegrationBridge>(engine_.get());
  }
  // The time source was set outside the fixture's own members, so it has to be taken out again, or
  // a later test could run on this one's stopped clock.
  void TearDown() override { common::set_time_source(nullptr); }
  // Losing 8 pips while equity stands 10% under balance (9000 against 10000) is enough for the
  // engine to answer EXIT, which the exit test asserts before it relies on it.
  PICDecision exit_for(std::int64_t ticket) {
    return bridge_->process_position_update(position(ticket, -8, -8.0), kEmergency, json::object());
  }

  std::shared_ptr<common::ManualTimeSource> clock_;
  testsupport::CapturedLog log_;
  std::unique_ptr<PositionIntelligenceCrawler> engine_;
  std::unique_ptr<CorvantisIntegrationBridge> bridge_;
};

TEST_F(BridgeTest, UpdatesAreKeptPerTicketAndCounted) {
  EXPECT_TRUE(log_.contains("Corvantis Integration Bridge initialized"));
  auto fresh = bridge_->get_bridge_stats();
  EXPECT_EQ(fresh.uptime_minutes, 0.0);
  // The counters are unsigned, so one sum of zero shows that each of the three is zero.
  EXPECT_EQ(fresh.positions_processed + fresh.decisions_generated + fresh.active_positions, 0u);
  EXPECT_TRUE(bridge_->get_active_decisions().empty());

  bridge_->process_position_update(position(123, 5), json::object(), json::object());
  // The 90 seconds between the two updates become the uptime of 1.5 minutes checked below.
  clock_->advance(std::chrono::seconds(90));
  auto d = bridge_->process_position_update(position(123, 12.5), json::object(), json::object());
  EXPECT_EQ(d.ticket_id, "123");
  EXPECT_EQ(d.action, "HOLD");
  EXPECT_EQ(d.confidence, 0.8);
  EXPECT_FALSE(d.suggested_exit_price);
  EXPECT_EQ(d.recovery_probability, 0.0);
  EXPECT_TRUE(log_.contains("[BRIDGE] EURUSD [123]: HOLD (+12.50 pnl) - "));
  bridge_->process_position_update(position(124, -3, -3.0), json::object(), json::object());
  EXPECT_TRUE(log_.mentions("[BRIDGE] EURUSD [124]: HOLD (-3.00 pnl) - "));

  auto s = bridge_->get_bridge_stats();
  // Two updates for ticket 123 and one for 124 make three processed and three decided, but only
  // two active, since a newer decision replaces the older one of the same ticket.
  EXPECT_EQ(s.positions_processed, 3u);
  EXPECT_EQ(s.decisions_generated, 3u);
  EXPECT_EQ(s.active_positions, 2u);
  EXPECT_EQ(s.exits_executed + s.recoveries_initiated, 0u);
  EXPECT_EQ(s.uptime_minutes, 1.5);
  auto all = bridge_->get_active_decisions();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].ticket_id, "123");  // first-decided order, the newest decision
  // The engine holds the second price, not the first: (1.10125 - 1.1) / 0.0001 is 12.5. The
  // tolerance absorbs the rounding of that subtraction and division.
  EXPECT_NEAR(engine_->snapshot("123")->pnl_pips, 12.5, 1e-9);
}

TEST_F(BridgeTest, EveryKeywordReachesTheEngineWithItsDefault) {
  bridge_->process_position_update(position(5, 2, 2.0, "SELL"), json::object(), json::object());
  // Dereferencing the snapshot is valid only because the update just above made the engine know
  // ticket 5.
  auto s = *engine_->snapshot("5");
  EXPECT_EQ(s.direction, "SELL");
  EXPECT_TRUE(s.alignment_known);  // empty candle data still counts as given
  EXPECT_NEAR(s.multi_tf_alignment_score, 0.3, 1e-12);
  // A lower-case type is accepted and reaches the engine as "SELL", so callers need not normalise
  // it.
  bridge_->process_position_update(position(6, 2, 2.0, "sell"), json::object(), json::object());
  EXPECT_EQ(engine_->snapshot("6")->direction, "SELL");

  // With both objects empty, each value checked here is a default, so a changed default shows up
  // in this block.
  auto m = market_keywords(json::object(), json::object(), 0.0);
  ASSERT_TRUE(m.ohlc_data && m.closes);
  EXPECT_TRUE(m.closes->empty() && m.highs.empty() && m.lows.empty());
  EXPECT_FALSE(m.atr);
  EXPECT_EQ(m.rsi_1m + m.rsi_15m + m.rsi_1h + m.rsi_4h, 200.0);
  EXPECT_FALSE(m.close_above_sma_20 || m.close_above_sma_50 || m.close_above_ema_200);
  EXPECT_EQ(m.margin_locked, 0.0);
  EXPECT_EQ(m.total_margin, 0.0);
  EXPECT_EQ(m.win_rate_recent, 0.5);
  EXPECT_EQ(m.consecutive_losses, 0);

  // Only the "1h" candles and a few figures are given, to show that keys left out keep their
  // defaults beside keys that are set. The integer 1 for close_above_sma_50 is read as true.
  json market = {{"ohlc_data", {{"1h", {{"closes", {1.0, 2.0}}}}}},
                 {"atr", 0.002},
                 {"close_above_sma_50", 1},
                 {"margin_for_position", 120.0},
                 {"win_rate_recent", 0.7}};
  // The account's own "margin" of 800 wins over the third argument of 1000, which is used only
  // when the account has no such key, as the empty-account call below shows.
  auto given = market_keywords(market, {{"margin", 800.0}}, 1000.0);
  EXPECT_EQ(given.ohlc_data->h1.closes.size(), 2u);
  EXPECT_TRUE(given.ohlc_data->m1.closes.empty());
  EXPECT_EQ(*given.atr, 0.002);
  EXPECT_TRUE(given.close_above_sma_50);
  EXPECT_EQ(given.margin_locked, 120.0);
  EXPECT_EQ(given.total_margin, 800.0);
  EXPECT_EQ(market_keywords(json::object(), json::object(), 1000.0).total_margin, 1000.0);
  // A value of the wrong type throws instead of quietly falling back to its default, and so does a
  // market that is not an object.
  EXPECT_THROW(market_keywords({{"rsi_1h", "high"}}, json::object(), 0.0), std::exception);
  EXPECT_THROW(market_keywords(json::array(), json::object(), 0.0), std::invalid_argument);
}

TEST_F(BridgeTest, AnExitIsReportedOnlyWhenTheCloseWasDone) {
  auto d = exit_for(123);
  ASSERT_EQ(d.action, "EXIT");
  // The exit is counted when it is decided, before any close is tried. That is why the figure is
  // still 1 after two successful closes at the end of this test.
  EXPECT_EQ(bridge_->get_bridge_stats().exits_executed, 1u);

  // No closer: nothing sent, nothing recorded, the engine still sees it open.
  EXPECT_FALSE(bridge_->execute_decision(d, nullptr));
  EXPECT_TRUE(log_.mentions("[NOT EXECUTED] 123"));
  EXPECT_TRUE(bridge_->closed_positions().empty());
  EXPECT_NE(engine_->snapshot("123")->state, PicPositionState::CLOSED);
  EXPECT_FALSE(log_.mentions("[EXECUTED]"));

  // A closer that fails or throws: the same.
  EXPECT_FALSE(bridge_->execute_decision(d, [](std::int64_t, const std::string&) { return false; }));
  // The closer's exception does not leave execute_decision: it is logged with its text and turned
  // into false, like a plain refusal.
  EXPECT_FALSE(bridge_->execute_decision(
      d, [](std::int64_t, const std::string&) -> bool { throw std::runtime_error("terminal gone"); }));
  EXPECT_TRUE(log_.contains("Failed to close 123: terminal gone"));
  EXPECT_TRUE(bridge_->closed_positions().empty());

  std::vector<std::int64_t> closed;
  auto closer = [&](std::int64_t ticket, const std::string&) {
    closed.push_back(ticket);
    return true;
  };
  // Repeats are not filtered: the same decision calls the closer again and adds a second record,
  // so a caller that wants one close must not execute the decision twice.
  EXPECT_TRUE(bridge_->execute_decision(d, closer));
  EXPECT_TRUE(bridge_->execute_decision(d, closer));
  EXPECT_EQ(closed, (std::vector<std::int64_t>{123, 123}));
  EXPECT_TRUE(log_.contains("Closing ticket 123: " + d.reason));
  EXPECT_TRUE(log_.contains("[EXECUTED] 123: EXIT - " + d.reason));
  auto records = bridge_->closed_positions();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].ticket_id, 123);
  EXPECT_EQ(records[0].close_time, common::now());
  EXPECT_EQ(engine_->snapshot("123")->state, PicPositionState::CLOSED);
  auto s = bridge_->get_bridge_stats();
  EXPECT_EQ(s.exits_executed, 1u);
  EXPECT_EQ(s.pending_exits, 1u);  // the decision stays until the next update replaces it
  EXPECT_EQ(s.closed_positions, 2u);

  // An exit for a ticket the engine does not know still closes.
  PICDecision stray{"999", "EXIT", "manual", 0.8, std::nullopt, 0.0};
  // The engine is told of the close after the fact, so a ticket it has never seen does not turn a
  // done close into a failure.
  EXPECT_TRUE(bridge_->execute_decision(stray, closer));
}

TEST_F(BridgeTest, RecoveryAndHoldNeedNothingAndBadTicketsFail) {
  PICDecision recovery{"77", "RECOVERY", "r", 0.8, std::nullopt, 0.47};
  EXPECT_TRUE(bridge_->execute_decision(recovery, nullptr));
  EXPECT_TRUE(log_.contains("[RECOVERY] 77: Allowing recovery attempt (prob: 47%)"));
  // Clearing first lets the next check prove that HOLD logs nothing, without the recovery line in
  // the way.
  log_.clear();
  EXPECT_TRUE(bridge_->execute_decision(PICDecision{"78", "HOLD", "", 0.8, std::nullopt, 0.0}, nullptr));
  EXPECT_TRUE(log_.texts().empty());
  // The whole ticket text must be a number; reading "12a" as 12 could close someone else's
  // position. Unlike a closer's exception, this one reaches the caller, and no record is kept.
  EXPECT_THROW(bridge_->execute_decision(PICDecision{"12a", "EXIT", "", 0.8, std::nullopt, 0.0},
                                         [](std::int64_t, const std::string&) { return true; }),
               std::invalid_argument);
  EXPECT_TRUE(bridge_->closed_positions().empty());
}

TEST_F(BridgeTest, TrackedTicketsAreBounded) {
  // One ticket more than the limit is fed in, so exactly one must go: ticket 1, the first decided,
  // which leaves "2" at the front.
  for (std::int64_t t = 1; t <= static_cast<std::int64_t>(CorvantisIntegrationBridge::kMaxTrackedTickets) + 1; ++t)
    bridge_->process_position_update(position(t, 1), json::object(), json::object());
  auto s = bridge_->get_bridge_stats();
  EXPECT_EQ(s.active_positions, CorvantisIntegrationBridge::kMaxTrackedTickets);
  EXPECT_EQ(bridge_->get_active_decisions().front().ticket_id, "2");
}

TEST(BridgeSingleton, TheFirstEngineStays) {
  // The shared bridge keeps the first engine's address beyond this test, so both engines are
  // static and outlive the test body.
  static PositionIntelligenceCrawler a, b;
  auto& bridge = get_integration_bridge(&a);
  EXPECT_EQ(&get_integration_bridge(&b), &bridge);
  EXPECT_EQ(&bridge.pic_engine(), &a);
}

}  // namespace

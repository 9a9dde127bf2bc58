// The position manager's set-up, its bookkeeping and the management pass.
#include <gtest/gtest.h>

#include "platform/mt5/terminal.h"
#include "position_manager_fixture.h"

using namespace corvantis;
using trading::OpenPosition;
using trading::PositionActionType;
using trading::PositionManager;

// Feeds hand-built positions through PositionManager passes and compares the decisions, tracking
// records and log lines that come back. kinds() reduces a decision to its action names in order,
// so one comparison covers both which changes were made and their sequence. buy() fixes the entry
// at 1.1, which lets pips be read off the price: 1.1021 is 21 pips up. Construction-time settings
// must be set before the manager is built, and time moves through advance_seconds(), which the
// age, hold and day-roll cases rely on.
class ManagerTest : public test_support::PositionManagerTest {
 protected:
  std::vector<std::string> kinds(const trading::PositionManagerDecision& d) {
    std::vector<std::string> out;
    for (const auto& c : d.changes) out.push_back(to_string(c.action));
    return out;
  }
  // Price and pnl are independent inputs, so a test can pair a price in profit with a loss in
  // money. The stop sits 20 pips below the entry, so breakeven and trailing stops above it count
  // as tightening.
  OpenPosition buy(double current, double pnl = 10.0, double volume = 0.1) {
    OpenPosition p = position("BUY", 1.1, current, volume, pnl);
    p.sl = 1.098;
    return p;
  }
  using Kinds = std::vector<std::string>;
};

// NaN needs its own row because a plain "equity <= 0" test is false for it and would let it
// through. The managers are built directly here, since the constructor's exception is what is
// being checked.
TEST_F(ManagerTest, RefusesAnEquityThatCannotSizeTheStops) {
  struct Case {
    std::optional<double> equity;
    const char* shown;
  } cases[] = {{0.0, "(got 0.0)"}, {-50.0, "(got -50.0)"}, {std::nullopt, "(got None)"},
               {NAN, "(got nan)"}, {INFINITY, "(got inf)"}};
  for (const auto& c : cases) {
    try {
      PositionManager pm(settings, c.equity);
      ADD_FAILURE() << c.shown;
    } catch (const std::invalid_argument& e) {
      // rfind with position 0 can match only at the start of the text, so this is a prefix test
      // and the wording after the value stays free.
      EXPECT_EQ(std::string(e.what()).rfind(std::string("PositionManager REQUIRES account_equity > 0 ") + c.shown, 0),
                0u)
          << e.what();
    }
  }
}

// An equity of 12345.67 falls in the micro tier: 1.5 % gives a hard stop of 185.19 and 7 % a daily
// limit of 864.20, which the log shows as $185 and $864.
TEST_F(ManagerTest, ConstructionLogsAndReadsTwoSettingsOnce) {
  settings->set("position_timeout_hours", 12);
  PositionManager pm(settings, 12345.67);
  std::string text = logs();
  auto at = [&](const char* line) { return text.find(line); };
  auto profile = at("INFO - Position Manager initialized (HARDSTOP ACCOUNT-SIZED): AccountRiskProfile(equity=$12,346, "
                    "tier=micro, hardstop=$185, daily_limit=$864)");
  auto breaker = at("INFO - Daily circuit breaker initialized: $864 loss limit");
  auto gate = at("INFO - Trade maturation gate initialized: MODERATE level (30min)");
  ASSERT_NE(profile, std::string::npos) << text;
  ASSERT_NE(breaker, std::string::npos);
  ASSERT_NE(gate, std::string::npos);
  // Offsets in the captured text stand for the order in which the lines were logged.
  EXPECT_LT(profile, breaker);
  EXPECT_LT(breaker, gate);
  EXPECT_EQ(pm.max_signal_age_minutes(), 60);
  EXPECT_EQ(pm.position_timeout_hours(), 12);
  // The manager was given this same settings object, so a getter that read it again would now
  // return 48.
  settings->set("position_timeout_hours", 48);
  EXPECT_EQ(pm.position_timeout_hours(), 12);
  EXPECT_EQ(pm.maturation_gate().min_age_minutes, 30);
}

// Moving from 5000 to 30000 changes the tier to mini, whose 6 % makes the daily limit 1800. The
// profile and the breaker's limit must change together, and a refused update must leave both as
// they were.
TEST_F(ManagerTest, EquityUpdatesReplaceTheProfileButNeverWithNothing) {
  auto& pm = manager(5000);
  pm.record_position_closed(-100);
  pm.update_account_equity(30000);
  EXPECT_EQ(pm.risk_profile().tier(), trading::AccountTier::MINI);
  EXPECT_DOUBLE_EQ(pm.circuit_breaker().daily_loss_limit(), 1800);
  EXPECT_EQ(pm.circuit_breaker().realized_losses(), 100.0);  // the day's counters stay
  EXPECT_TRUE(logged("Account equity updated: AccountRiskProfile(equity=$30,000, tier=mini"));
  for (double bad : {0.0, -100.0, static_cast<double>(NAN)}) {
    pm.update_account_equity(bad);
    EXPECT_EQ(pm.risk_profile().equity(), 30000.0) << bad;
    EXPECT_DOUBLE_EQ(pm.circuit_breaker().daily_loss_limit(), 1800);
  }
  EXPECT_TRUE(logged("WARNING - [WARN] Account equity update to -100.0 refused"));
}

// For 5000 the nano tier gives 8 % = 400 a day; a loss of 120 leaves 280 and a ratio of 0.3.
// Comparing the dumped text also fixes the key order, which is not alphabetical, so to_json() must
// build an order-keeping JSON type.
TEST_F(ManagerTest, StatusRecords) {
  auto& pm = manager(5000);
  pm.record_position_closed(-120);
  auto status = pm.get_circuit_breaker_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->to_json().dump(),
            R"({"enabled":true,"daily_limit":400.0,"net_daily_loss":120.0,"realized_loss":120.0,)"
            R"("realized_profit":0.0,"remaining_budget":280.0,"loss_ratio":0.3,"is_paused":false,)"
            R"("is_hard_stopped":false,"positions_closed_today":1})");
  EXPECT_EQ(pm.get_risk_profile_info()->to_json().dump(),
            R"({"account_equity":5000.0,"account_tier":"nano","position_hardstop":125.0,"daily_loss_limit":400.0,)"
            R"("max_positions":2,"position_loss_pct":0.025,"daily_loss_pct":0.08})");
  // This switch is read at the time of the call, unlike the timeout: turning it off empties the
  // status of a manager that already exists.
  settings->set("enable_daily_circuit_breaker", false);
  EXPECT_FALSE(pm.get_circuit_breaker_status());
}

// An account can be attached only to a position that is already tracked. The first call therefore
// fails and must not create a record; the same call succeeds after a pass.
TEST_F(ManagerTest, PerAccountBookkeeping) {
  auto& pm = manager();
  EXPECT_FALSE(pm.set_position_account(1001, "A"));
  EXPECT_FALSE(pm.get_position_account(1001));
  EXPECT_TRUE(pm.position_states().empty());
  pm.manage_position(buy(1.1), 1.1);
  // The addresses are compared: without an account the getter hands out the tracking map itself,
  // not a copy.
  EXPECT_EQ(&pm.get_positions_for_account(), &pm.position_states());
  EXPECT_FALSE(pm.get_position_account(1001));
  EXPECT_TRUE(pm.get_positions_for_account("A").empty());
  EXPECT_EQ(pm.count_open_positions("A"), 0);
  EXPECT_TRUE(pm.set_position_account(1001, "A"));
  EXPECT_EQ(pm.get_position_account(1001), "A");
  EXPECT_EQ(pm.get_positions_for_account("A").count(1001), 1u);
  EXPECT_EQ(pm.count_open_positions(), 1);
  EXPECT_EQ(pm.calculate_total_pnl("A"), 0.0);
}

// Entry price and open time are frozen by the first pass, the confidence follows the latest value
// given, and the high and low widen with the price. The ratio of 2.0 is 30 over 15.
TEST_F(ManagerTest, TrackingRecordKeepsWhatItFirstSaw) {
  auto& pm = manager();
  OpenPosition p = buy(1.1005);
  p.time.reset();  // no open time: the first pass's time
  pm.manage_position(p, 1.1005, 0.7, std::nullopt, "trending", 30.0, 15.0);
  // Held by reference, so the checks after later passes see what those passes changed in the
  // record.
  auto& s = pm.position_states().at(1001);
  EXPECT_EQ(s.position_opened_time, now());
  EXPECT_EQ(s.entry_regime, "trending");
  EXPECT_EQ(s.risk_reward_ratio, 2.0);
  EXPECT_TRUE(s.ever_favorable);  // measured at the record's current price
  advance_seconds(60);
  p.entry = 1.2;
  // The position still says 1.1005 as its current price; the new low of 1.0990 comes from the
  // price argument.
  pm.manage_position(p, 1.0990, 0.8);
  EXPECT_EQ(s.entry_price, 1.1);
  EXPECT_EQ(s.position_opened_time, now() - std::chrono::seconds(60));
  EXPECT_EQ(s.signal_confidence, 0.8);
  EXPECT_EQ(s.highest_price, 1.1005);
  EXPECT_EQ(s.lowest_price, 1.0990);
  pm.manage_position(p, 1.0995);
  EXPECT_EQ(s.signal_confidence, 0.8);  // no confidence given: kept
}

// The stop climbs from 1.098 to 1.1001 (entry plus 1 pip) and then to 1.1017 (4 pips behind the
// price). Each step has to compare with the stop set earlier in the same pass, not with the one
// the position came in with.
TEST_F(ManagerTest, StopsNeverLoosenWithinOnePass) {
  auto& pm = manager();
  OpenPosition p = buy(1.1021);
  p.tp = 1.106;
  auto d = pm.manage_position(p, 1.1021);
  ASSERT_EQ(kinds(d), (Kinds{"CLOSE_PARTIAL", "MODIFY_SL", "MODIFY_SL"}));
  // The smart ladder's first step (25 % from 15 pips, in whole steps of
  // 0.01 lots); the switch the user sets closes no fixed half on top.
  EXPECT_EQ(*d.changes[0].volume, 0.02);
  EXPECT_NEAR(*d.changes[1].new_sl, 1.1001, 1e-12);
  EXPECT_EQ(d.changes[1].reason, "Breakeven lock (21 pips)");
  EXPECT_NEAR(*d.changes[2].new_sl, 1.1017, 1e-12);
  // The level-1 lock (1.10100) lies behind the trailing stop: not sent, but taken.
  EXPECT_EQ(pm.position_states().at(1001).profit_lock_level, 1);
  EXPECT_EQ(d.to_json()["ticket"], 1001);
}

// The peak is 21.06 pips. Falling back to 1.102 leaves 20 pips and closes; 1.10199 leaves 19.9 and
// does not.
TEST_F(ManagerTest, PeakReversalClosesFromTwentyPips) {
  for (double second : {1.102, 1.10199}) {
    // Drops the previous round's manager, so its peak and its record for ticket 1001 do not carry
    // over.
    pm.reset();
    auto& m = manager();
    m.manage_position(buy(1.102106), 1.102106);
    clear_logs();
    auto d = m.manage_position(buy(second), second);
    bool closed = !d.changes.empty() && d.changes[0].action == PositionActionType::CLOSE_PEAK_REVERSAL;
    if (second == 1.102) {
      ASSERT_TRUE(closed);
      EXPECT_EQ(d.changes.size(), 1u);
      EXPECT_EQ(d.changes[0].reason, "Peak reversal: 20p profit protected before retracement");
      EXPECT_TRUE(logged("WARNING - Position 1001: Exiting on peak reversal - captured 20p before 1p loss"));
    } else {
      // Detection and closing are separate steps: below 20 pips the reversal is still logged but
      // does not close the position.
      EXPECT_FALSE(closed);
      EXPECT_TRUE(logged("Peak reversal detected!"));
    }
  }
}

TEST_F(ManagerTest, TiredProfitClosesFromFifteenPips) {
  // The stop moves would act at these profits too.
  settings->merge({{"enable_breakeven", false}, {"enable_trailing", false}});
  auto& pm = manager();
  pm.manage_position(buy(1.1017), 1.1017);  // stamps the time in profit
  advance_seconds(660);
  // Staying in profit at 14 pips must not restart the timer; the next pass runs at the same clock
  // time and still reports 11 minutes.
  auto held = pm.manage_position(buy(1.1014), 1.1014);
  EXPECT_TRUE(held.changes.empty());  // tired at 14 pips: the pass goes on and finds nothing due
  auto d = pm.manage_position(buy(1.1017), 1.1017);
  ASSERT_EQ(kinds(d), (Kinds{"CLOSE_TIRED_PROFIT"}));
  EXPECT_EQ(d.changes[0].reason, "Tired profit: 17p after 11 min hold");
  EXPECT_EQ(d.changes[0].ticket, 1001);
}

TEST_F(ManagerTest, ExactGatesOfThePass) {
  // The inner braces make one object inside the array, so the ladder has a single step at 10 pips.
  // It replaces the default ladder, which starts at 15.
  settings->set("smart_partial_levels", nlohmann::json::array({{{"trigger_pips", 10}, {"close_pct", 50}}}));
  settings->set("pip_stops_by_lot", nlohmann::json{{"0.1", 0}});
  // With the dollar stop off, the loss exit at the end has to come from the pip stop.
  settings->set("enable_hard_usd_stop", false);
  settings->merge({{"enable_breakeven", false}, {"enable_trailing", false}});
  auto& pm = manager();
  // Just under 10 pips: no smart partial; just over: one.
  EXPECT_TRUE(pm.manage_position(buy(1.101), 1.101).changes.empty());
  // 1.101 minus 1.1 comes out slightly below 0.001 in binary doubles, so the previous price misses
  // the gate; 1.10101 is about 10.1 pips and clears it.
  EXPECT_EQ(kinds(pm.manage_position(buy(1.10101), 1.10101)), (Kinds{"CLOSE_PARTIAL"}));
  // A pip stop of 0 closes any loss, but at exactly 0 pips it does not run.
  EXPECT_TRUE(pm.manage_position(buy(1.1, 0.0), 1.1).changes.empty());
  EXPECT_EQ(kinds(pm.manage_position(buy(1.09999, -0.1), 1.09999)), (Kinds{"CLOSE_LOSS_LIMIT"}));
}

// The hard stop for 5000 is 2.5 %, or $125, so a loss of $200 is past it although the price is in
// profit.
TEST_F(ManagerTest, LossExitsEndThePassBeforeTheTimeInProfit) {
  auto& pm = manager(5000);
  // 12 pips up but $200 down (costs): the hard stop closes it first.
  auto d = pm.manage_position(buy(1.1012, -200.0), 1.1012);
  ASSERT_EQ(kinds(d), (Kinds{"CLOSE_LOSS_LIMIT"}));
  EXPECT_FALSE(pm.position_states().at(1001).time_in_profit);
  // Deciding to close does not book the result; the day's counters move through
  // record_position_closed().
  EXPECT_EQ(pm.circuit_breaker().positions_closed(), 0);
}

// The signal is 120 minutes old against a limit of 60, yet the loss of 130 is past the $125 stop
// and must still close the position.
TEST_F(ManagerTest, AnOldSignalKeepsEveryStop) {
  auto& pm = manager(5000);
  auto d = pm.manage_position(buy(1.095, -130.0), 1.095, 0.8, ago_seconds(2 * 3600));
  ASSERT_EQ(kinds(d), (Kinds{"CLOSE_LOSS_LIMIT"}));
  EXPECT_TRUE(logged("Signal too old (120.0 min > 60 min), not executing"));
}

// The text value does no harm at construction; it fails when the trailing step needs a number. The
// partial close and the breakeven stop come earlier in the pass and are still returned.
TEST_F(ManagerTest, AnErrorKeepsTheChangesGatheredSoFar) {
  settings->set("trailing_distance", "four");
  auto& pm = manager();
  auto d = pm.manage_position(buy(1.1021), 1.1021);
  EXPECT_EQ(kinds(d), (Kinds{"CLOSE_PARTIAL", "MODIFY_SL"}));
  EXPECT_TRUE(logged("ERROR - Error managing position 1001: "));
}

TEST_F(ManagerTest, TheDayRollsOnTheFirstPassOfANewTradingDay) {
  auto& pm = manager(5000);
  pm.record_position_closed(-100);
  pm.manage_position(buy(1.1), 1.1);
  EXPECT_EQ(pm.circuit_breaker().realized_losses(), 100.0);
  advance_seconds(24 * 3600);
  // The pass itself performs the reset when it finds a new day, before anything is closed or
  // recorded.
  pm.manage_position(buy(1.1), 1.1);
  EXPECT_EQ(pm.circuit_breaker().realized_losses(), 0.0);
  EXPECT_TRUE(logged("Daily circuit breaker reset. Limit: $400"));
}

TEST_F(ManagerTest, TimeoutAfterTheLimit) {
  auto& pm = manager();
  OpenPosition old = position("BUY", 1.1, 1.1012, 0.1, 12.0, "EURUSD", 25 * 60);
  auto d = pm.manage_position(old, 1.1012);
  ASSERT_EQ(kinds(d), (Kinds{"CLOSE_TIMEOUT"}));
  // Fields that do not apply to this action, such as the new stop and the volume, are left out of
  // the JSON rather than written as null.
  EXPECT_EQ(d.changes[0].to_json().dump(),
            R"({"action":"CLOSE_TIMEOUT","reason":"position_open_25.0_hours","pnl":12.0})");
  EXPECT_TRUE(pm.position_states().empty());  // decided before any tracking
}

// Swap stays a field of its own: pnl remains -6.66 and is not netted to -6.76. The unset stop is
// written as 0.0.
TEST(OpenPositionRecord, FromTheTerminalAndAsJson) {
  mt5::TradePosition t;
  t.ticket = 42;
  t.symbol = "USDJPY";
  t.type = mt5::POSITION_TYPE_SELL;
  t.volume = 0.05;
  t.price_open = 150.0;
  t.price_current = 150.2;
  t.tp = 151;
  t.profit = -6.66;
  t.swap = -0.1;
  t.time = 1740830400;
  auto p = OpenPosition::from_terminal(t);
  EXPECT_EQ(p.type, "SELL");
  EXPECT_FALSE(p.is_buy());
  EXPECT_EQ(p.to_json().dump(),
            R"({"ticket":42,"symbol":"USDJPY","type":"SELL","volume":0.05,"entry":150.0,"current":150.2,"sl":0.0,)"
            R"("tp":151.0,"pnl":-6.66,"swap":-0.1,"time":"2025-03-01T12:00:00+00:00"})");
  auto back = OpenPosition::from_json(nlohmann::json::parse(p.to_json().dump()));
  EXPECT_EQ(back.time, p.time);
  EXPECT_EQ(back.pnl, -6.66);
  // A time may be given as epoch seconds or as ISO text, and text without an offset is read as
  // UTC. Other text throws instead of leaving the time empty. The remaining keys may be absent.
  EXPECT_EQ(OpenPosition::from_json({{"time", 1740830400}}).time, p.time);
  EXPECT_EQ(OpenPosition::from_json({{"time", "2025-03-01T12:00:00"}}).time, p.time);
  EXPECT_THROW(OpenPosition::from_json({{"time", "noon"}}), std::invalid_argument);
}

// The effective hard stop and the loss exits: hard dollar stop, daily-limit
// protection and the lot-size pip stop, each behind the maturation gate.
#include <gtest/gtest.h>

#include "app/common/trading_settings.h"
#include "position_manager_fixture.h"

using namespace corvantis;
using trading::calculate_confidence_scaled_hardstop;
using trading::OpenPosition;
using trading::PositionActionType;
using trading::PositionState;

class HardStopTest : public test_support::PositionManagerTest {};

// High confidence tightens the stop and lower confidence widens it, up to 1.5 at 0.55; below that
// the factor drops to 0.5. Two confidences are averaged: 0.9 and 0.6 give 0.75 and so 1.0. One
// alone stands for itself, and none means no scaling.
TEST(ConfidenceScaledHardstop, Bands) {
  struct Case {
    std::optional<double> signal, ml;
    double factor;
  } cases[] = {{0.9, std::nullopt, 0.9},  {0.85, std::nullopt, 0.9},  {0.84, std::nullopt, 1.0},
               {0.75, std::nullopt, 1.0}, {0.65, std::nullopt, 1.2},  {0.6, std::nullopt, 1.5},
               {0.55, std::nullopt, 1.5}, {0.5499, std::nullopt, 0.5}, {0.9, 0.6, 1.0},
               {std::nullopt, 0.7, 1.2},  {std::nullopt, std::nullopt, 1.0}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(calculate_confidence_scaled_hardstop(100, c.signal, c.ml), 100 * c.factor);
  EXPECT_EQ(calculate_confidence_scaled_hardstop(100, 0.4, std::nullopt, false), 100.0);
}

TEST_F(HardStopTest, SignalFreshnessBands) {
  auto& pm = manager();
  // Each band includes its lower end: 899 s is still 1.0, 900 s is 0.9. The full hour is still
  // accepted at 0.5, and one second more gives an empty result, which means the signal is not to
  // be executed.
  struct Case {
    double age_seconds;
    std::optional<double> factor;
  } cases[] = {{0, 1.0},         {899, 1.0},  {900, 0.9},  {1799, 0.9}, {1800, 0.7},
               {2700, 0.5},      {3600, 0.5}, {3601, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(pm.get_signal_freshness_multiplier(ago_seconds(c.age_seconds)), c.factor) << c.age_seconds;
  EXPECT_TRUE(logged("WARNING - Signal too old (60.0 min > 60 min), not executing"));
  // Here a missing timestamp is rated like an old signal and gets 0.5; the hard stop below treats
  // the same case differently.
  EXPECT_EQ(pm.get_signal_freshness_multiplier(std::nullopt), 0.5);
  // Without a timestamp the hard stop applies no age factor at all.
  EXPECT_EQ(pm.get_effective_hardstop(0), 125.0);
  EXPECT_EQ(pm.get_effective_hardstop(0, std::nullopt, ago_seconds(1800)), 125.0 * 0.7);
  EXPECT_EQ(pm.get_effective_hardstop(0, std::nullopt, ago_seconds(4000)), 125.0);  // too old: no factor
}

TEST_F(HardStopTest, LifecycleScheduleBySizeBand) {
  auto& pm = manager();
  // Size stretches both the schedule and the 0.9 factor. The pairs 650/670 and 770/790 seconds lie
  // around 660 and 780, that is 600 times 1.1 for 0.03 lots and times 1.3 for 0.2; in the same way
  // 0.9 grows to 0.99 and 1.17. For 0.05 lots it is 1.2, hence 1.08.
  struct Case {
    double volume, age;
    double factor;
  } cases[] = {
      {0.01, 200, 1.2}, {0.01, 400, 0.9},  {0.01, 700, 1.0},  {0.01, 1300, 0.6}, {0.01, 2000, 0.4},
      {0.03, 400, 0.99}, {0.03, 650, 0.99}, {0.03, 670, 1.0}, {0.05, 700, 1.08}, {0.05, 2100, 0.6},
      {0.2, 770, 1.17}, {0.2, 790, 1.0},   {0.2, 2300, 0.6},  {0.2, 2400, 0.4},
  };
  for (const auto& c : cases) {
    // Losing and never in profit: the price sits at the entry.
    OpenPosition p = position("BUY", 1.1, 1.1, c.volume, -5.0);
    PositionState s;
    s.entry_price = 1.1;
    s.position_opened_time = ago_seconds(c.age);
    EXPECT_NEAR(pm.get_position_lifecycle_multiplier(s, p), c.factor, 1e-12) << c.volume << " lots at " << c.age;
    EXPECT_FALSE(s.ever_favorable);
  }
  // Age alone does not tighten the stop: at break-even or better the factor stays 1.0 even after
  // 5000 s.
  OpenPosition flat = position("BUY", 1.1, 1.1, 0.01, 0.0);
  PositionState old;
  old.entry_price = 1.1;
  old.position_opened_time = ago_seconds(5000);
  EXPECT_EQ(pm.get_position_lifecycle_multiplier(old, flat), 1.0);  // pnl >= 0
  PositionState none;
  EXPECT_EQ(pm.get_position_lifecycle_multiplier(none, flat), 1.0);  // no open time
}

TEST_F(HardStopTest, LifecycleMeasuresTheRecordsCurrentPrice) {
  auto& pm = manager();
  PositionState s;
  s.entry_price = 1.1;
  s.position_opened_time = ago_seconds(5);
  // Three pips in favour within the first seconds: favourable for good.
  OpenPosition p = position("BUY", 1.1, 1.1003, 0.01, 3.0);
  // Called for what it writes into the state, not for its result. The position is 5 s old, so the
  // first move is recorded too; the sell below is first seen at 60 s and gets no initial
  // direction.
  pm.get_position_lifecycle_multiplier(s, p);
  EXPECT_TRUE(s.ever_favorable);
  EXPECT_NEAR(s.max_favorable_pips, 3.0, 1e-9);
  EXPECT_EQ(s.initial_direction, "with_signal");
  EXPECT_NEAR(s.initial_spike_pips, 3.0, 1e-9);
  // Later losing: the favourable schedule applies.
  p.current = 1.0995;
  p.pnl = -5.0;
  // The age is now 705 s, and later 1305 s. A position that was once in profit gets 0.95 and 0.85
  // here, against 1.0 and 0.6 for 0.01 lots at about those ages in the test above.
  advance_seconds(700);
  EXPECT_EQ(pm.get_position_lifecycle_multiplier(s, p), 0.95);
  advance_seconds(600);
  EXPECT_EQ(pm.get_position_lifecycle_multiplier(s, p), 0.85);
  EXPECT_NEAR(s.max_favorable_pips, 3.0, 1e-9);

  // A sell on a JPY pair uses 0.01 pips.
  PositionState j;
  j.entry_price = 150.0;
  j.position_opened_time = ago_seconds(60);
  // The broker's suffix must not hide the JPY pair: (150.0 - 149.9) / 0.01 is 10 pips, while a pip
  // of 0.0001 would make it 1000.
  OpenPosition sell = position("SELL", 150.0, 149.9, 0.01, 6.7, "USDJPY.m");
  pm.get_position_lifecycle_multiplier(j, sell);
  EXPECT_NEAR(j.max_favorable_pips, 10.0, 1e-9);
  EXPECT_FALSE(j.initial_direction);  // first seen older than 10 s
}

TEST_F(HardStopTest, FloorAfterEveryFactor) {
  auto& pm = manager(1000);  // nano: max(25, 50) = 50, daily limit 80
  pm.record_position_closed(-72);  // loss ratio 0.9: budget factor 0.2
  OpenPosition p = position("BUY", 1.1, 1.1, 0.01, -10.0);
  PositionState s;
  s.entry_price = 1.1;
  s.position_opened_time = ago_seconds(2000);  // lifecycle 0.4
  // The factors multiply: 50 * 0.5 for confidence * 0.5 for the signal's age * 0.2 * 0.4 = 1.00,
  // which the floor lifts to 20.
  double stop = pm.get_effective_hardstop(-10, 0.5, ago_seconds(50 * 60), &p, &s);
  EXPECT_EQ(stop, 20.0);
  EXPECT_TRUE(logged("Hardstop multipliers reduced to $1.00 (< $20 minimum). Using minimum to prevent micro-stops. "
                     "(favorable=False )"));
  clear_logs();
  settings->set("enable_daily_circuit_breaker", false);
  settings->set("enable_position_lifecycle", false);
  settings->set("enable_confidence_scaling", false);
  // With the three switches off one factor remains: 50 * 0.5 = 25, above the floor. Without a
  // timestamp that one goes as well.
  EXPECT_EQ(pm.get_effective_hardstop(-10, 0.5, ago_seconds(50 * 60), &p, &s), 25.0);  // age factor only
  EXPECT_EQ(pm.get_effective_hardstop(-10, 0.5), 50.0);
  EXPECT_FALSE(logged("reduced"));
}

TEST_F(HardStopTest, HardStopTriggersAtEqualityAndRecordsNothingWhenDecided) {
  auto& pm = manager(5000);  // hard stop 125, daily limit 400
  OpenPosition p = position("BUY", 1.1, 1.095, 0.1, -125.0);
  // A loss equal to the stop is enough, while a cent less below is not. The call only decides: the
  // breaker's counters do not move until record_position_closed is called, so a close that was
  // never carried out is not charged to the day.
  auto close = pm._check_hard_usd_stop(p.ticket, p, -125.0, -50);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->action, PositionActionType::CLOSE_LOSS_LIMIT);
  EXPECT_EQ(close->ticket, 1001);
  EXPECT_EQ(close->reason, "Hard USD stop (loss: $125.00 >= $125.00)");
  EXPECT_TRUE(logged("Position 1001: Hard USD stop triggered. Loss: $125.00 >= Hardstop: $125.00 (equity-aware, scaled "
                     "by signal confidence, freshness, and position lifecycle)\n"));
  EXPECT_EQ(close->to_json().dump(),
            R"j({"action":"CLOSE_LOSS_LIMIT","ticket":1001,"reason":"Hard USD stop (loss: $125.00 >= $125.00)"})j");
  EXPECT_FALSE(pm._check_hard_usd_stop(p.ticket, p, -124.99, -50));
  // The budget counts a close when the caller reports it done.
  EXPECT_EQ(pm.circuit_breaker().positions_closed(), 0);
  pm.record_position_closed(-125.0);
  EXPECT_EQ(pm.circuit_breaker().realized_losses(), 125.0);

  PositionState never;
  clear_logs();
  auto with_state = pm._check_hard_usd_stop(p.ticket, p, -130.0, -50, std::nullopt, std::nullopt, &never);
  ASSERT_TRUE(with_state);
  EXPECT_TRUE(logged("position lifecycle) (trade never moved in our favor, lifecycle triggered)"));
}

TEST_F(HardStopTest, GateHoldsYoungLosersByPipsNotDollars) {
  auto& pm = manager(5000);
  // Young and 20 pips down, $500 lost: held, with the suggestion logged.
  OpenPosition young = position("BUY", 1.1, 1.098, 2.5, -500.0, "EURUSD", 5);
  EXPECT_FALSE(pm._check_hard_usd_stop(young.ticket, young, -500.0, -20.0));
  EXPECT_TRUE(logged("INFO - Position 1001: Hardstop BLOCKED - Position immature (5min, need 30min). Loss 20p "
                     "protected. Use TIGHTEN_SL instead of closing. (Level=MODERATE)"));
  EXPECT_TRUE(logged("INFO - Position 1001: Suggested action: TIGHTEN_SL"));
  // 31 pips down is beyond the gate's extreme loss, whatever the dollars.
  auto through = pm._check_hard_usd_stop(young.ticket, young, -500.0, -31.0);
  ASSERT_TRUE(through);
  // The loss passes both the hard stop of 125 and the day's 400; the daily check comes first, so
  // its action is the one returned.
  EXPECT_EQ(through->action, PositionActionType::CLOSE_DAILY_LIMIT);  // $500 is beyond the $400 day
  EXPECT_EQ(pm.circuit_breaker().positions_closed(), 0);
}

TEST_F(HardStopTest, DailyLimitProtectionComesFirstAndOnlyForLosers) {
  auto& pm = manager(5000);
  // 350 of the day's 400 is gone, so the open loss of 60 would make 410. With the breaker switched
  // off at the end, neither this budget nor its factor applies, and 60 stays below the full hard
  // stop of 125.
  pm.record_position_closed(-350);
  OpenPosition p = position("BUY", 1.1, 1.0994, 0.1, -60.0);
  auto close = pm._check_hard_usd_stop(p.ticket, p, -60.0, -6.0);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->action, PositionActionType::CLOSE_DAILY_LIMIT);
  EXPECT_EQ(close->reason, "Daily loss limit protection (would exceed $400)");
  EXPECT_TRUE(logged("Position 1001: Would breach daily loss limit. Current limit: $400, Remaining: $50"));
  EXPECT_EQ(pm.circuit_breaker().positions_closed(), 1);
  // A winning position never uses up the day's budget.
  OpenPosition winner = position("BUY", 1.1, 1.106, 0.1, 60.0);
  EXPECT_FALSE(pm._check_hard_usd_stop(winner.ticket, winner, 60.0, 60.0));
  settings->set("enable_daily_circuit_breaker", false);
  EXPECT_FALSE(pm._check_hard_usd_stop(p.ticket, p, -60.0, -6.0));
}

TEST_F(HardStopTest, PipStopNearestLot) {
  auto& pm = manager();
  // The nearest lot size in the table decides. Sizes beyond its ends take the end values and are
  // not extrapolated: 0.0 gets 15 like 0.01, and 3.0 gets 5 like 1.0.
  struct Case {
    double volume;
    double pips;
  } cases[] = {{0.0, 15}, {0.001, 15}, {0.005, 15}, {0.01, 15}, {0.02, 12}, {0.04, 12}, {0.07, 10}, {0.075, 10},
               {0.08, 8},  {0.15, 8},   {0.3, 6},    {0.35, 6},  {0.4, 5},   {1.0, 5},   {3.0, 5}};
  for (const auto& c : cases) EXPECT_EQ(pm.get_dynamic_pip_stop(c.volume).value, c.pips) << c.volume;
  // The keys are text and need no order. 0.05 lies 0.03 from 0.02 and 0.05 from 0.1, so it takes
  // 20; the text keeps the setting's own "20.0".
  settings->set("pip_stops_by_lot", nlohmann::json{{"0.1", 9}, {"0.02", 20.0}});
  EXPECT_EQ(pm.get_dynamic_pip_stop(0.05).value, 20.0);
  EXPECT_EQ(pm.get_dynamic_pip_stop(0.05).text, "20.0");
  // An empty table falls back to default_pip_stop, first at its built-in value and then at the 11
  // set below.
  settings->set("pip_stops_by_lot", nlohmann::json::object());
  EXPECT_EQ(pm.get_dynamic_pip_stop(0.05).value, common::find_trading_setting("default_pip_stop")->default_value);
  settings->set("default_pip_stop", 11);
  EXPECT_EQ(pm.get_dynamic_pip_stop(0.05).value, 11.0);
  // A key that is no number raises an error rather than being passed over.
  settings->set("pip_stops_by_lot", nlohmann::json{{"tiny", 9}});
  EXPECT_THROW(pm.get_dynamic_pip_stop(0.05), std::invalid_argument);
}

TEST_F(HardStopTest, PipStopBehindTheGate) {
  auto& pm = manager();
  OpenPosition p = position("BUY", 1.1, 1.0985, 0.01, -1.5);
  auto close = pm._check_dynamic_pip_stop(p.ticket, p, -15.0, 0.01);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->reason, "Dynamic pip stop (15p >= 15p for 0.01 lots)");
  EXPECT_TRUE(logged("WARNING - Position 1001: Dynamic pip stop triggered (loss: 15p >= 15p for 0.01 lots)"));
  EXPECT_FALSE(pm._check_dynamic_pip_stop(p.ticket, p, -14.9, 0.01));

  OpenPosition young = position("BUY", 1.1, 1.098, 0.01, -2.0, "EURUSD", 10);
  EXPECT_FALSE(pm._check_dynamic_pip_stop(young.ticket, young, -20.0, 0.01));
  EXPECT_TRUE(logged("INFO - Position 1001: Dynamic pip stop BLOCKED - Position immature (10min"));
  // The gate that held a loss of 20 pips at 10 minutes of age lets 31 through, as it does for the
  // dollar stop.
  EXPECT_TRUE(pm._check_dynamic_pip_stop(young.ticket, young, -31.0, 0.01));
}

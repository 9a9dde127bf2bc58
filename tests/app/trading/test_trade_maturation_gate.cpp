/*
 * Checks the gate that decides whether a losing position is old enough to be closed, or should
 * have its stop tightened instead. A position's age in minutes, measured against the fixture's
 * clock, and its profit in pips go into the exit decision, the suggested action and the debug
 * record. The expected reasons and log lines are compared as text, so rewording one breaks a test.
 */
#include "app/trading/risk/trade_maturation_gate.h"

#include <gtest/gtest.h>

#include "position_test_support.h"

using namespace corvantis;
using trading::MaturityPosition;
using trading::TradeMaturationGate;

class MaturationGateTest : public test_support::ClockAndLogTest {
 protected:
  // Leaves entry_time unset, so the age is read from time. Fractions count: 12.4 minutes is 744
  // seconds back.
  MaturityPosition aged(double minutes, std::optional<double> profit) {
    MaturityPosition p;
    p.time = ago_seconds(minutes * 60);
    p.profit_pips = profit;
    return p;
  }
};

TEST_F(MaturationGateTest, DefaultIsModerateThirtyMinutes) {
  TradeMaturationGate gate;
  EXPECT_EQ(gate.min_age_minutes, 30);
  EXPECT_TRUE(logged("TradeMaturationGate initialized: Level=MODERATE, Min Age=30min"));
  gate.update_config(trading::TradeMaturationConfig::dormant());
  EXPECT_EQ(gate.min_age_minutes, 90);
  EXPECT_TRUE(logged("TradeMaturationGate config updated: Level=DORMANT, Min Age=90min"));
}

TEST_F(MaturationGateTest, RuleOrder) {
  TradeMaturationGate gate;
  // The extreme-loss rule comes first: 31 pips down passes even with is_losing false. Its limit is
  // exclusive, as -30.0 is still blocked while -30.4 passes, though printed as 30p. Next, a false
  // flag or a profit that is zero or absent lets the exit through, and only then does age count,
  // with exactly 30 minutes being mature.
  struct Case {
    std::optional<double> age;  // absent: no time at all
    std::optional<double> profit;
    bool is_losing;
    bool allowed;
    const char* reason;
  } cases[] = {
      {std::nullopt, -8.0, true, false,
       "Position immature (0min, need 30min). Loss 8p protected. Use TIGHTEN_SL instead of closing. (Level=MODERATE)"},
      {12.4, -30.0, true, false,
       "Position immature (12min, need 30min). Loss 30p protected. Use TIGHTEN_SL instead of closing. (Level=MODERATE)"},
      {2.0, -30.4, true, true, "Extreme loss (30p) overrides maturation"},
      {2.0, -31.0, false, true, "Extreme loss (31p) overrides maturation"},
      {2.0, 0.0, true, true, "Position winning/breakeven, maturation not a factor"},
      {2.0, -10.0, false, true, "Position winning/breakeven, maturation not a factor"},
      {2.0, std::nullopt, true, true, "Position winning/breakeven, maturation not a factor"},
      {30.0, -10.0, true, true, "Position mature (30min >= 30min)"},
  };
  for (const auto& c : cases) {
    MaturityPosition p;
    if (c.age) p = aged(*c.age, c.profit);
    // Set again here because a row without an age skips aged() and would lose its profit.
    p.profit_pips = c.profit;
    auto d = gate.should_allow_phase1_exit(p, "HARDSTOP", c.is_losing);
    EXPECT_EQ(d.allowed, c.allowed) << c.reason;
    EXPECT_EQ(d.reason, c.reason);
  }
}

TEST_F(MaturationGateTest, AgeFromEntryTimeElseTimeInEveryForm) {
  TradeMaturationGate gate;
  MaturityPosition p;
  p.time = std::string("2025-03-01T10:00:00Z");
  EXPECT_DOUBLE_EQ(gate._get_position_age_minutes(p), 120.0);
  p.time = std::string("2025-03-01T12:00:00+02:00");
  EXPECT_DOUBLE_EQ(gate._get_position_age_minutes(p), 120.0);
  // Without an offset the text is read as UTC, so all three forms name the same instant.
  p.time = std::string("2025-03-01T10:00:00");
  EXPECT_DOUBLE_EQ(gate._get_position_age_minutes(p), 120.0);
  p.entry_time = std::string("");  // empty: "time" is read
  EXPECT_DOUBLE_EQ(gate._get_position_age_minutes(p), 120.0);
  p.entry_time = std::string("2025-03-01T11:30:00Z");
  EXPECT_DOUBLE_EQ(gate._get_position_age_minutes(p), 30.0);

  clear_logs();
  p.entry_time = now() + std::chrono::hours(1);  // in the future
  EXPECT_EQ(gate._get_position_age_minutes(p), 0.0);
  EXPECT_FALSE(logged("Failed to calculate position age"));
  // Read as epoch seconds this would be 10:00 UTC, an age of 120; the gate warns and returns 0
  // instead, so the position counts as new.
  p.entry_time = 1740823200.0;  // seconds since the epoch are not a date-time
  EXPECT_EQ(gate._get_position_age_minutes(p), 0.0);
  EXPECT_TRUE(logged("WARNING - Failed to calculate position age:"));
}

TEST_F(MaturationGateTest, SuggestionAndDebugRecord) {
  TradeMaturationGate gate;
  auto s = gate.get_suggested_action_if_blocked(aged(12.4, -30.0), "HARDSTOP");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->action, "TIGHTEN_SL");
  EXPECT_EQ(s->reason, "Cannot HARDSTOP yet (immature). Tightening SL instead for protection.");
  EXPECT_EQ(s->wait_until_minutes, 30);
  // 30 - 12.4 = 17.6 minutes left.
  EXPECT_NEAR(s->min_wait_remaining, 17.6, 1e-9);
  EXPECT_EQ(s->to_json().begin().key(), "action");
  EXPECT_FALSE(gate.get_suggested_action_if_blocked(aged(12.4, 3.0), "HARDSTOP"));
  EXPECT_FALSE(gate.get_suggested_action_if_blocked(aged(31, -3.0), "HARDSTOP"));

  auto young = gate.get_debug_info(MaturityPosition{});
  EXPECT_FALSE(young.position_id);
  EXPECT_EQ(young.profit_pips, 0.0);
  EXPECT_FALSE(young.is_losing);
  EXPECT_EQ(young.time_remaining_minutes, 30.0);
  auto old = gate.get_debug_info(aged(45, -2.0)).to_json();
  // 30 - 45 would be -15; the remaining time stops at zero.
  EXPECT_EQ(old["time_remaining_minutes"], 0.0);
  EXPECT_EQ(old["is_losing"], true);
  EXPECT_EQ(old["extreme_loss_threshold_pips"], -30);
  EXPECT_EQ(old["config_level"], "MODERATE");
}

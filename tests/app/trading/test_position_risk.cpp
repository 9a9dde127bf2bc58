// Account risk tiers, the risk profile and the daily loss budget.
#include "app/trading/risk/account_risk.h"

#include <cmath>

#include <gtest/gtest.h>

#include "position_test_support.h"
#include "support/local_zone.h"

using namespace corvantis;
using trading::AccountRiskProfile;
using trading::AccountTier;
using trading::DailyCircuitBreaker;

// Checks how equity maps to a tier, how the tier sets the dollar limits, and how the daily breaker
// measures closed results against its limit. A tier's lower edge belongs to it: 9999.99 is nano
// and 10000 is micro. Negative and NaN equities fit none of the bounded ranges and end in the last
// tier, so a caller must reject them before building a profile.
TEST(AccountRiskProfile, TierEdges) {
  struct Case {
    double equity;
    AccountTier tier;
  } cases[] = {{9999.99, AccountTier::NANO},      {10000, AccountTier::MICRO},
               {24999.99, AccountTier::MICRO},    {25000, AccountTier::MINI},
               {99999.99, AccountTier::MINI},     {100000, AccountTier::STANDARD},
               {499999.99, AccountTier::STANDARD}, {500000, AccountTier::PROFESSIONAL},
               {10000000, AccountTier::PROFESSIONAL}, {0, AccountTier::NANO},
               {-100, AccountTier::PROFESSIONAL}, {NAN, AccountTier::PROFESSIONAL}};
  for (const auto& c : cases) EXPECT_EQ(AccountRiskProfile(c.equity).tier(), c.tier) << c.equity;
  EXPECT_EQ(trading::parse_account_tier("mini"), AccountTier::MINI);
  EXPECT_EQ(trading::to_string(AccountTier::PROFESSIONAL), "professional");
}

// Limits are a percentage of equity set by the tier, so crossing an edge can lower them: the hard
// stop is about 250 at 9999.99 but 150 at 10000. The text rounds to whole dollars, which is why
// 9999.99 prints as $10,000 while still being nano. Equity gets thousands separators; the two
// limits do not.
TEST(AccountRiskProfile, LimitsAndTextForm) {
  struct Case {
    double equity;
    double hardstop, daily;
    int max_positions;
    const char* text;
  } cases[] = {
      {12345.67, 185.18505, 864.1969, 3,
       "AccountRiskProfile(equity=$12,346, tier=micro, hardstop=$185, daily_limit=$864)"},
      {10000, 150, 700, 3, "AccountRiskProfile(equity=$10,000, tier=micro, hardstop=$150, daily_limit=$700)"},
      {9999.99, 249.99975, 799.9992, 2,
       "AccountRiskProfile(equity=$10,000, tier=nano, hardstop=$250, daily_limit=$800)"},
      {2000, 50, 160, 2, "AccountRiskProfile(equity=$2,000, tier=nano, hardstop=$50, daily_limit=$160)"},
      {24999, 374.985, 1749.93, 3,
       "AccountRiskProfile(equity=$24,999, tier=micro, hardstop=$375, daily_limit=$1750)"},
      {100000, 800, 5000, 5, "AccountRiskProfile(equity=$100,000, tier=standard, hardstop=$800, daily_limit=$5000)"},
      {500000, 3000, 20000, 6,
       "AccountRiskProfile(equity=$500,000, tier=professional, hardstop=$3000, daily_limit=$20000)"},
  };
  for (const auto& c : cases) {
    AccountRiskProfile p(c.equity);
    EXPECT_NEAR(p.get_position_hardstop(), c.hardstop, 1e-9) << c.equity;
    EXPECT_NEAR(p.get_daily_loss_limit(), c.daily, 1e-9) << c.equity;
    EXPECT_EQ(p.get_max_positions(), c.max_positions);
    EXPECT_EQ(p.to_string(), c.text);
  }
  // 2.5 % of 1000 would be 25, so the floor of 50 applies; at 5000 the percentage gives 125 and
  // the floor has no effect.
  EXPECT_EQ(AccountRiskProfile(1000).get_position_hardstop(), 50.0);  // the tier's floor
  EXPECT_EQ(AccountRiskProfile(5000).get_position_hardstop(), 125.0);
}

// The breaker takes its day from the clock and reports through the log, so its tests need both
// under control.
class DailyBreakerTest : public test_support::ClockAndLogTest {};

// Net loss is losses minus profits: in the third row 600 - 100 = 500, a ratio of 0.5. That ratio
// already halves the multiplier, 0.75 pauses trading and 1.0 stops it, each edge included. A net
// profit raises the budget above the limit (1200 of 1000), while a loss beyond the limit leaves it
// at 0.
TEST_F(DailyBreakerTest, RatiosBudgetAndMultipliers) {
  struct Case {
    std::vector<double> closes;
    double net, ratio, budget, multiplier;
    bool pause, hard_stop;
  } cases[] = {
      {{}, 0, 0.0, 1000, 1.0, false, false},
      {{-300, -200, 100}, 400, 0.4, 600, 1.0, false, false},
      {{-300, -200, 100, -100}, 500, 0.5, 500, 0.5, false, false},
      {{-750}, 750, 0.75, 250, 0.3, true, false},
      {{-900}, 900, 0.9, 100, 0.2, true, false},
      {{-1000}, 1000, 1.0, 0, 0.2, true, true},
      {{-1200}, 1200, 1.2, 0, 0.2, true, true},
      {{-100, 300}, -200, -0.2, 1200, 1.0, false, false},
  };
  for (const auto& c : cases) {
    DailyCircuitBreaker b(1000);
    for (double pnl : c.closes) b.record_position_closed(pnl);
    SCOPED_TRACE(c.net);
    EXPECT_DOUBLE_EQ(b.get_daily_net_loss(), c.net);
    EXPECT_DOUBLE_EQ(b.get_loss_ratio(), c.ratio);
    EXPECT_DOUBLE_EQ(b.get_remaining_budget(), c.budget);
    EXPECT_EQ(b.get_adaptive_hardstop_multiplier(), c.multiplier);
    EXPECT_EQ(b.should_pause_trading(), c.pause);
    EXPECT_EQ(b.should_hard_stop_trading(), c.hard_stop);
    EXPECT_EQ(b.positions_closed(), static_cast<int>(c.closes.size()));
  }
}

TEST_F(DailyBreakerTest, RecordingAndTheWouldExceedTest) {
  DailyCircuitBreaker b(1000);
  // The possible loss is passed as a positive amount, unlike record_position_closed(), where a
  // loss is negative.
  EXPECT_TRUE(b.should_close_for_daily_limit(1000));  // equality counts
  EXPECT_FALSE(b.should_close_for_daily_limit(999.99));
  // A break-even close raises the count but adds to neither the losses nor the profits.
  b.record_position_closed(0);
  EXPECT_EQ(b.positions_closed(), 1);
  EXPECT_EQ(b.realized_losses(), 0.0);
  EXPECT_EQ(b.realized_profits(), 0.0);

  b.record_position_closed(-30);
  b.record_position_closed(8);
  b.record_position_closed(-12.25);
  EXPECT_TRUE(logged("DEBUG - Position closed: $-12.25 | Daily: -42 / +8"));
  // Losses are now 30 + 12.25 + 365.75 = 408 and profits 8, hence the net of 400. Another 600 then
  // reaches the limit of 1000 exactly.
  b.record_position_closed(-365.75);  // net loss now 400
  EXPECT_NEAR(b.get_daily_net_loss(), 400, 1e-9);
  clear_logs();
  EXPECT_TRUE(b.should_close_for_daily_limit(600));
  EXPECT_TRUE(logged("WARNING - Daily loss limit would be exceeded: $400 + $600 >= $1000"));

  // A limit of 0 must not be divided by: the ratio is reported as 0, so nothing pauses. The
  // would-exceed test does no division, and 0 + 0 >= 0 holds.
  DailyCircuitBreaker zero(0);
  EXPECT_EQ(zero.get_loss_ratio(), 0.0);
  EXPECT_EQ(zero.get_adaptive_hardstop_multiplier(), 1.0);
  EXPECT_FALSE(zero.should_pause_trading());
  EXPECT_EQ(zero.get_remaining_budget(), 0.0);
  EXPECT_TRUE(zero.should_close_for_daily_limit(0));
}

TEST_F(DailyBreakerTest, DayRollsAtMidnightUtcBothWaysAndKeepsTheLimit) {
  DailyCircuitBreaker b(400);
  b.record_position_closed(-120);
  EXPECT_FALSE(b.is_new_day());
  advance_seconds(24 * 3600);
  EXPECT_TRUE(b.is_new_day());
  // is_new_day() just reports the change; the caller has to call reset_daily(), or yesterday's
  // losses keep counting.
  EXPECT_EQ(b.realized_losses(), 120.0);  // nothing resets by itself
  b.reset_daily();
  EXPECT_FALSE(b.is_new_day());
  EXPECT_EQ(b.realized_losses(), 0.0);
  EXPECT_EQ(b.positions_closed(), 0);
  EXPECT_EQ(b.daily_loss_limit(), 400.0);
  EXPECT_TRUE(logged("INFO - Daily circuit breaker reset. Limit: $400"));
  // The stored day is compared for being different, not for being earlier, so a clock moved back
  // also calls for a reset.
  advance_seconds(-48 * 3600);  // a clock set back counts too
  EXPECT_TRUE(b.is_new_day());
}

// The budget's day is the daily limit's, whatever the computer's zone: east
// of UTC the local date turns hours before the trading day does.
TEST_F(DailyBreakerTest, TheDayIsTheTradingDayInEveryZone) {
  // Each zone catches a different mistake: with local dates Tokyo would report a new day too
  // early, at the first check, and New York would miss it at the second.
  for (const char* zone : {"Asia/Tokyo", "America/New_York", "UTC"}) {
    SCOPED_TRACE(zone);
    testsupport::LocalZone in(zone);
    // The previous round left the clock at 00:30 UTC. Starting from there, the next 12.5 hours
    // would end at 13:00 on the same day and the last check would fail.
    clock_->set(test_support::test_epoch());  // 12:00 UTC
    DailyCircuitBreaker b(400);
    b.record_position_closed(-120);
    advance_seconds(11.5 * 3600);  // 23:30 UTC: 08:30 the next day in Tokyo
    EXPECT_FALSE(b.is_new_day());
    advance_seconds(3600);  // 00:30 UTC: 19:30 the day before in New York
    EXPECT_TRUE(b.is_new_day());
  }
}

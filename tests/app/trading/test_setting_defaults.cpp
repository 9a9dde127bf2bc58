// With nothing stored, every reader of a setting acts at its row's one
// default: the position manager's pass and the rules it calls, the
// pre-trade risk check and the failure breaker.
#include <gtest/gtest.h>

#include "app/common/trading_settings.h"
#include "app/trading/positions/position_manager.h"
#include "app/trading/risk/circuit_breaker.h"
#include "app/trading/risk/risk_validator.h"
#include "position_manager_fixture.h"

using namespace corvantis;
using trading::OpenPosition;

namespace {

// The key must name a row of the settings table, since the result of the lookup is dereferenced
// unchecked.
double row_default(const char* key) { return common::find_trading_setting(key)->default_value.get<double>(); }

class SettingDefaultsTest : public test_support::PositionManagerTest {};

}  // namespace

TEST_F(SettingDefaultsTest, StopMovesStartAtTheRowsProfitThroughTheWholePass) {
  struct Case {
    const char* key;
    const char* reason;
  } cases[] = {{"breakeven_trigger", "Breakeven lock"}, {"trailing_start", "Trailing stop"}};
  for (const auto& c : cases) {
    const double trigger = row_default(c.key);
    // Half a pip under the trigger must not move the stop; a hundredth over it must. The small
    // margin keeps binary fractions in the price from deciding the case.
    for (const double pips : {trigger - 0.5, trigger + 0.01}) {
      // A new manager for each distance keeps anything remembered from one pass out of the next.
      trading::PositionManager pm(settings, 5000);
      const double price = 1.1 + pips * 0.0001;
      const OpenPosition p = position("BUY", 1.1, price, 0.1, pips);
      bool moved = false;
      // A pass may return several changes, so each is searched for a reason that begins with the
      // expected words; what follows them is left open.
      for (const auto& change : pm.manage_position(p, price).changes)
        moved = moved || change.reason.rfind(c.reason, 0) == 0;
      EXPECT_EQ(moved, pips > trigger) << c.key << " at " << pips << " pips";
    }
  }
}

TEST_F(SettingDefaultsTest, TheRiskCheckRefusesAStopBeyondTheRowsLongest) {
  const trading::RiskValidator validator(settings);
  const double longest = row_default("max_stop_pips");
  // With a longest stop of 25 pips these are 24.6 and 25.6, one on each side.
  for (const double pips : {longest - 0.4, longest + 0.6}) {
    // The target lies three stop distances away, a ratio of 3, so the reward test does not
    // interfere.
    const trading::RiskSignal signal{"EURUSD", 1.1, 1.1 - pips * 0.0001, 1.1 + 3 * pips * 0.0001};
    const auto verdict = validator.validate_trade(signal, {1000.0, 1000.0}, 0, {});
    EXPECT_EQ(verdict.reason.find("exceeds max") != std::string::npos, pips > longest) << pips << ": " << verdict.reason;
  }
}

TEST_F(SettingDefaultsTest, TheFailureBreakerTripsAtTheRowsThreshold) {
  const int threshold = static_cast<int>(row_default("failure_threshold"));
  trading::CircuitBreaker breaker(settings);
  // Counting from 1 records one failure fewer than the threshold, so the breaker must still allow
  // trading; the next failure trips it.
  for (int i = 1; i < threshold; ++i) breaker.record_trade(false);
  EXPECT_TRUE(breaker.can_trade()) << threshold - 1 << " failures";
  breaker.record_trade(false);
  EXPECT_FALSE(breaker.can_trade()) << threshold << " failures";
}

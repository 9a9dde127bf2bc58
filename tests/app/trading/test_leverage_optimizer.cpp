/*
 * Checks how one set of signal and account metrics becomes a leverage: first each factor alone,
 * then their product with the base, the clamp to the configured range and the fallback to the base
 * for a value that is not finite. The last test follows the result onward into the lot size, the
 * leverage remembered per key and the statistics over recorded metrics. The expected numbers rest
 * on a default base and minimum of 50.
 */
#include "app/trading/risk/leverage_optimizer.h"

#include <cmath>

#include <gtest/gtest.h>

#include "position_test_support.h"

using namespace corvantis;
using trading::LeverageConfig;
using trading::LeverageMetrics;
using trading::LeverageOptimizer;

class LeverageTest : public test_support::ClockAndLogTest {
 protected:
  // With these values every factor is 1.0 and the leverage is the base, 50, so a test that changes
  // one field sees that field's effect alone.
  static LeverageMetrics neutral() { return {50, 1.0, 0, 50, 0, 0, 0, 0}; }
};

TEST_F(LeverageTest, FactorsWithTheDefaults) {
  LeverageOptimizer o;
  EXPECT_TRUE(logged("[LeverageOptimizer] Initialized with base leverage 1:50.0"));
  // Straight lines through 30 → 0.5, 50 → 1.0 and 85 → 1.5, held level outside: 60 gives 1 + 10 ×
  // 0.5 / 35 = 1.142857143.
  const std::pair<double, double> confidence[] = {{20, 0.5},        {30, 0.5}, {40, 0.75}, {50, 1.0},
                                                  {60, 1.142857143}, {75, 1.357142857}, {85, 1.5}, {90, 1.5}};
  for (auto [c, f] : confidence) EXPECT_NEAR(o._confidence_multiplier(c), f, 1e-9) << c;
  const std::pair<double, double> volatility[] = {{0.5, 1.2}, {0.8, 1.2}, {0.9, 1.1}, {1.0, 1.0},
                                                  {1.1, 0.9}, {1.2, 0.8}, {1.5, 0.8}};
  for (auto [v, f] : volatility) EXPECT_NEAR(o._volatility_factor(v), f, 1e-9) << v;
  // Full leverage down to -2, then a straight fall to 0.5 at -5: -3 gives 1 - 0.5 / 3 =
  // 0.833333333.
  const std::pair<double, double> drawdown[] = {{3, 1.0},        {0, 1.0},  {-2, 1.0},          {-3, 0.833333333},
                                                {-3.5, 0.75},    {-4, 0.666666667}, {-5, 0.5}, {-6, 0.5}};
  for (auto [d, f] : drawdown) EXPECT_NEAR(o._drawdown_safety_factor(d), f, 1e-9) << d;
  const std::pair<double, double> win_rate[] = {{40, 0.95}, {45, 0.95}, {50, 0.975}, {55, 1.0},
                                                {65, 1.05}, {75, 1.1},  {80, 1.1}};
  for (auto [w, f] : win_rate) {
    EXPECT_NEAR(o._win_rate_boost(w, 20), f, 1e-9) << w;
    // Under 20 trades the win rate says too little, so the factor stays 1.0.
    EXPECT_EQ(o._win_rate_boost(w, 19), 1.0);
  }
  const std::pair<int, double> streak[] = {{0, 1.0}, {1, 1.0}, {2, 0.95}, {3, 0.95}, {4, 0.85}, {7, 0.85}};
  for (auto [s, f] : streak) EXPECT_EQ(o._streak_safety_factor(10, s), f) << s;
}

TEST_F(LeverageTest, ProductClampAndDebugLine) {
  LeverageOptimizer o;
  // 50 × 1.357143 × 1.1 × 0.833333 × 1.05 × 0.95 = 62.05; the log line rounds each factor for
  // display only.
  EXPECT_NEAR(o.calculate_leverage({75, 0.9, -3, 65, 30, 0, 2, 0}), 62.05, 0.005);
  EXPECT_TRUE(logged("[Leverage] Base:50 \u00d7 Conf:1.36 \u00d7 Vol:1.10 \u00d7 DD:0.83 \u00d7 WR:1.05 \u00d7 "
                     "Streak:0.95 = 62"));
  EXPECT_EQ(o.calculate_leverage({20, 1.0, 0, 50, 0, 0, 0, 0}), 50.0);  // 25 clamped up
  EXPECT_NEAR(o.calculate_leverage({90, 0.7, -1, 80, 25, 0, 0, 0}), 99.0, 1e-9);

  clear_logs();
  // 50 × 1.1 × 0.85 = 46.75, lifted to the minimum of 50.
  EXPECT_EQ(o.calculate_leverage({50, 1.0, 0, 80, 30, 0, 5, 0}), 50.0);
  EXPECT_FALSE(logged("[Leverage]"));  // only the win-rate and streak factors moved

  LeverageConfig narrow;
  narrow.min_leverage = 10;
  narrow.max_leverage = 60;
  LeverageOptimizer n(narrow);
  // The same 25 now lies inside the range and is kept, while 50 × 1.5 × 1.2 = 90 below is cut to
  // 60.
  EXPECT_EQ(n.calculate_leverage({20, 1.0, 0, 50, 0, 0, 0, 0}), 25.0);
  EXPECT_EQ(n.calculate_leverage({85, 0.8, 0, 50, 0, 0, 0, 0}), 60.0);
}

TEST_F(LeverageTest, AValueThatIsNoNumberGivesTheBase) {
  LeverageOptimizer o;
  auto m = neutral();
  m.signal_confidence = NAN;
  EXPECT_EQ(o.calculate_leverage(m), 50.0);  // not the 500 a NaN would slip through the clamp as
  EXPECT_TRUE(logged("ERROR - [LeverageOptimizer] Error calculating leverage: "));
  m = neutral();
  m.account_volatility = INFINITY;
  EXPECT_EQ(o.calculate_leverage(m), 50.0);
}

TEST_F(LeverageTest, LotsHistoryAndStats) {
  LeverageOptimizer o;
  // The lot is scaled by leverage over base, 0.01 × 99 / 50, which is why a base of 0 must throw.
  EXPECT_NEAR(o.calculate_lot_size(0.01, 99), 0.0198, 1e-15);
  LeverageConfig zero;
  zero.base_leverage = 0;
  EXPECT_THROW(LeverageOptimizer(zero).calculate_lot_size(0.01, 50), std::domain_error);

  // Keys are matched literally: "*" does not stand for other pairs.
  o.update_leverage_history("*", 62.0);
  EXPECT_EQ(o.get_current_leverage("*"), 62.0);
  EXPECT_FALSE(o.get_current_leverage("EURUSD"));

  EXPECT_EQ(o.get_optimization_stats().to_json().dump(), R"({"total_calculations":0})");
  for (int i = 0; i < 1001; ++i) {
    auto m = neutral();
    m.signal_confidence = 50 + (i % 2) * 35;  // leverage 50 and 75 alternate
    o.record_metrics(m);
  }
  // The 500 newest records remain, half at 50 and half at 75, hence the average of 62.5.
  ASSERT_EQ(o.metrics_history().size(), 500u);
  auto stats = o.get_optimization_stats();
  EXPECT_EQ(stats.total_calculations, 500u);
  EXPECT_EQ(*stats.min_leverage, 50.0);
  EXPECT_EQ(*stats.max_leverage, 75.0);
  EXPECT_EQ(*stats.last_leverage, 50.0);  // the 1001st record had confidence 50
  EXPECT_DOUBLE_EQ(*stats.avg_leverage, 62.5);
  auto record = o.metrics_history().back().to_json();
  EXPECT_EQ(record["timestamp"], "2025-03-01T12:00:00");
  EXPECT_EQ(record["metrics"]["signal_confidence"], 50.0);
}

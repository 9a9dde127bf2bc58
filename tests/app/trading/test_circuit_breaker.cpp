/*
 * Plays short strings of won and lost trades into the breaker and compares its status, its
 * permission to trade and its log lines. Time is a manual clock that starts at 08:00:00 on 2 March
 * 2026 and moves when a test advances it, so recovery can be checked to the second. The two
 * queries differ: can_trade carries out a recovery that is due, while get_status only reports.
 * Tests that need the state before recovery must therefore read the status first.
 */
#include "app/trading/risk/circuit_breaker.h"

#include <gtest/gtest.h>

#include "captured_log.h"

using namespace corvantis;
using namespace std::chrono_literals;
using trading::CircuitBreaker;

namespace {

class CircuitBreakerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock = std::make_shared<common::ManualTimeSource>(
        common::from_utc(common::DateTime{2026, 3, 2, 8, 0, 0}));
    common::set_time_source(clock);
  }
  // Runs after a failed assertion too, so the stopped clock does not outlive its test.
  void TearDown() override { common::set_time_source(nullptr); }

  // Plays "F" (failure) and "S" (success) events.
  static void play(CircuitBreaker& b, const std::string& events) {
    // Any character other than 'S' is recorded as a failure, so a mistyped event string counts as
    // lost trades.
    for (char e : events) b.record_trade(e == 'S');
  }

  std::shared_ptr<common::ManualTimeSource> clock;
};

}  // namespace

TEST_F(CircuitBreakerTest, EventSequences) {
  struct Case {
    const char* events;
    bool broken;
    int failures;
    int successes;
  } cases[] = {
      {"FF", false, 2, 0},
      {"FFF", true, 3, 0},
      {"FFSFF", false, 2, 0},       // the success restarted the run
      {"SSSS", false, 0, 4},        // successes while closed only count
      {"FFFFF", true, 5, 0},        // failures while tripped still count
      {"FFFSS", true, 0, 2},
      {"FFFSSS", false, 0, 0},      // three successes recover and clear the counts
      {"FFFSSFSS", true, 0, 2},     // a failure restarts the success run
      {"FFFSSFSSS", false, 0, 0},
  };
  // In FFFSSFSS three failures trip the breaker, two successes bring the run to 2, the failure
  // puts it back to 0 and the last two end at 2, one short of recovery. Each success also clears
  // the failure count.
  for (const auto& c : cases) {
    CircuitBreaker b(common::make_settings({{"failure_threshold", 3}}));
    play(b, c.events);
    auto st = b.get_status();
    EXPECT_EQ(st.is_broken, c.broken) << c.events;
    EXPECT_EQ(st.failure_count, c.failures) << c.events;
    EXPECT_EQ(st.success_count, c.successes) << c.events;
    EXPECT_EQ(b.can_trade(), !c.broken) << c.events;
  }
}

TEST_F(CircuitBreakerTest, TripsOnceAndKeepsItsStartTime) {
  testsupport::CapturedLog logs;
  CircuitBreaker b(common::make_settings({{"failure_threshold", 3}}));
  play(b, "FFF");
  auto tripped_at = common::now();
  // Moves time so that a second trip would show: broken_since would then read 08:05 instead of
  // 08:00.
  clock->advance(5min);
  play(b, "FF");
  EXPECT_EQ(logs.count("CIRCUIT BREAKER TRIPPED: 3 consecutive failures"), 1u);
  EXPECT_EQ(logs.texts(spdlog::level::err).size(), 1u);
  EXPECT_EQ(b.get_status().broken_since, tripped_at);
}

TEST_F(CircuitBreakerTest, RecoversByItselfAfterRecoveryMinutes) {
  CircuitBreaker b(common::make_settings({{"failure_threshold", 3}}));
  play(b, "FFF");
  clock->advance(10min);
  auto st = b.get_status();
  ASSERT_TRUE(st.minutes_until_auto_recovery);
  EXPECT_DOUBLE_EQ(*st.minutes_until_auto_recovery, 20.0);

  clock->advance(19min + 59s);
  EXPECT_FALSE(b.can_trade());

  // Capture starts after the trip, because the exact list below must hold the recovery lines
  // alone.
  testsupport::CapturedLog logs;
  clock->advance(1s);  // exactly 30 minutes
  EXPECT_TRUE(b.can_trade());
  EXPECT_EQ(logs.texts(), (std::vector<std::string>{"Auto-recovery after 30 minutes", "CIRCUIT BREAKER RECOVERED"}));
  st = b.get_status();
  EXPECT_FALSE(st.is_broken);
  EXPECT_EQ(st.failure_count, 0);
  EXPECT_FALSE(st.broken_since);
  EXPECT_FALSE(st.minutes_until_auto_recovery);
}

TEST_F(CircuitBreakerTest, StatusNeverRecoversAndReportsZeroWhenOverdue) {
  CircuitBreaker b(common::make_settings({{"failure_threshold", 3}}));
  play(b, "FFF");
  clock->advance(45min);
  auto st = b.get_status();
  EXPECT_TRUE(st.is_broken);
  // 45 minutes is 15 past the default 30, and the remainder stops at 0 instead of going to -15.
  EXPECT_EQ(*st.minutes_until_auto_recovery, 0.0);
  EXPECT_TRUE(b.get_status().is_broken);
  auto j = st.to_json();
  EXPECT_EQ(j["broken_since"], "2026-03-02T08:00:00");
  EXPECT_EQ(j.size(), 5u);
  EXPECT_EQ(CircuitBreaker(common::make_settings()).get_status().to_json().dump(),
            R"({"is_broken":false,"failure_count":0,"success_count":0,"broken_since":null})");
}

TEST_F(CircuitBreakerTest, SettingsAreReadAtEachUse) {
  auto settings = common::make_settings({{"failure_threshold", 1}, {"recovery_minutes", 0}});
  CircuitBreaker b(settings);
  testsupport::CapturedLog logs;
  play(b, "F");
  // Read before can_trade, which recovers the breaker as soon as 0 minutes have passed.
  EXPECT_TRUE(b.get_status().is_broken) << "threshold 1: the first failure trips";
  EXPECT_TRUE(b.can_trade()) << "recovery_minutes 0 recovers at once";
  EXPECT_TRUE(logs.contains("Auto-recovery after 0 minutes"));

  // The breaker shares this settings object, so it follows the new values without being rebuilt:
  // two failures trip it and 7 minutes plus 30 seconds reach the 7.5.
  settings->merge({{"failure_threshold", 2}, {"recovery_minutes", 7.5}});
  play(b, "FF");
  clock->advance(7min);
  EXPECT_FALSE(b.can_trade());
  clock->advance(30s);
  EXPECT_TRUE(b.can_trade());
  EXPECT_TRUE(logs.contains("Auto-recovery after 7.5 minutes"));
}

TEST_F(CircuitBreakerTest, NonNumericThresholdFailsAfterTheCountsMoved) {
  auto settings = common::make_settings({{"failure_threshold", "three"}});
  CircuitBreaker b(settings);
  // The count is raised before the threshold is read, so the failure stays counted although the
  // call throws and the breaker stays closed.
  EXPECT_THROW(b.record_trade(false), common::SettingsTypeError);
  EXPECT_EQ(b.get_status().failure_count, 1);
  EXPECT_FALSE(b.get_status().is_broken);
}

/*
 * Checks the rules that decide when a trade is old enough to be closed, first on the settings and
 * then on the validator built from them. The settings tests cover the minimum age of each level
 * and the order those ages must keep. The validator tests build positions of a chosen age and
 * profit, ask whether an exit is allowed or the position is dormant, and read the log to see which
 * rule decided. Ages are measured against the fixture's clock.
 */
#include "server/trade_maturation_config.h"

#include <gtest/gtest.h>

#include "app/trading/position_test_support.h"

using namespace corvantis;
using server::MaturationLevel;
using server::MaturityPosition;
using server::TradeMaturationConfig;
using server::TradeMaturityValidator;

TEST(TradeMaturationConfig, LevelsAgesAndNames) {
  TradeMaturationConfig c;
  EXPECT_EQ(c.get_minimum_age_minutes(), 30);
  EXPECT_EQ(c.get_level_name(), "MODERATE");
  struct Case {
    TradeMaturationConfig config;
    int minutes;
    const char* name;
  } cases[] = {{TradeMaturationConfig::aggressive(), 15, "AGGRESSIVE"},
               {TradeMaturationConfig::moderate(), 30, "MODERATE"},
               {TradeMaturationConfig::patient(), 60, "PATIENT"},
               {TradeMaturationConfig::dormant(), 90, "DORMANT"}};
  for (const auto& k : cases) {
    EXPECT_EQ(k.config.get_minimum_age_minutes(), k.minutes) << k.name;
    EXPECT_EQ(k.config.get_level_name(), k.name);
    EXPECT_EQ(server::parse_maturation_level(k.name), k.config.level);
  }
  auto d = TradeMaturationConfig::dormant();
  EXPECT_EQ(d.dormancy_check_interval_min, 15);
  EXPECT_EQ(d.dormancy_profit_threshold_pips, 5.0);
  EXPECT_EQ(d.dormancy_action, "EXTEND_TP");

  TradeMaturationConfig own;
  own.level = MaturationLevel::PATIENT;
  own.min_age_patient_minutes = 45;
  // An age of 45 passes because it still lies between the moderate 30 and the dormant age.
  EXPECT_EQ(TradeMaturationConfig::make(own).get_minimum_age_minutes(), 45);

  // A value that is no member takes the moderate age and has no name.
  TradeMaturationConfig odd;
  odd.level = static_cast<MaturationLevel>(7);
  EXPECT_EQ(odd.get_minimum_age_minutes(), 30);
  EXPECT_THROW(odd.get_level_name(), std::invalid_argument);
  // An unknown number such as 0 gives an empty result here, whereas get_level_name() throws for a
  // level it does not know.
  EXPECT_EQ(server::maturation_level_from_value(2), MaturationLevel::MODERATE);
  EXPECT_FALSE(server::maturation_level_from_value(0));
}

TEST(TradeMaturationConfig, AgesMustRiseStrictlyAndTheFirstBadPairIsNamed) {
  // Returns the text of the exception, or an empty string when make() accepts the settings.
  auto message = [](TradeMaturationConfig c) -> std::string {
    try {
      TradeMaturationConfig::make(c);
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "";
  };
  // Patient 30 against moderate 30: equal ages are refused as well as falling ones.
  TradeMaturationConfig equal;
  equal.min_age_patient_minutes = 30;
  EXPECT_EQ(message(equal), "Moderate age must be < Patient age");
  // Both ends are out of order here, 100 above the moderate 30 and a dormant 50 below the patient
  // age. The pairs are checked from the youngest level up, so the aggressive one is reported.
  TradeMaturationConfig two_bad;
  two_bad.min_age_aggressive_minutes = 100;
  two_bad.min_age_dormant_minutes = 50;
  EXPECT_EQ(message(two_bad), "Aggressive age must be < Moderate age");
  TradeMaturationConfig last;
  last.min_age_dormant_minutes = 60;
  EXPECT_EQ(message(last), "Patient age must be < Dormant age");
  // Only the order of the ages is checked, not their sign: -5 is below 30 and passes.
  TradeMaturationConfig negative;
  negative.min_age_aggressive_minutes = -5;
  EXPECT_EQ(message(negative), "");
}

class MaturityValidatorTest : public test_support::ClockAndLogTest {
 protected:
  // Builds a position entered age_minutes ago; fractions count, so 29.9 becomes 1794 seconds. The
  // default id of 7 is the one the expected log lines name.
  MaturityPosition at(double age_minutes, std::optional<double> profit, std::optional<std::int64_t> id = 7) {
    MaturityPosition p;
    p.entry_time = ago_seconds(age_minutes * 60);
    p.profit_pips = profit;
    p.id = id;
    return p;
  }
};

TEST_F(MaturityValidatorTest, Phase1HardstopRuleOrder) {
  TradeMaturityValidator v(TradeMaturationConfig{});
  // The extreme loss must be passed, not just reached: -30.0 is still blocked at 10 minutes, while
  // -30.5 gets through. The message shows whole pips, so -30.5 is logged as -30.
  EXPECT_FALSE(v.should_allow_phase1_hardstop(at(10, -30.0)));
  EXPECT_TRUE(logged("Position 7: Immature, blocking Phase 1 hardstop"));
  EXPECT_TRUE(v.should_allow_phase1_hardstop(at(10, -30.5)));
  EXPECT_TRUE(logged("Position 7: Extreme loss -30p, allowing hardstop override"));
  EXPECT_TRUE(v.should_allow_phase1_hardstop(at(30, -5.0)));  // exactly the minimum age is mature

  // Age 1 and -10 pips are neither mature nor extreme, so only the override can allow this exit.
  // The logs are cleared first because the calls above already wrote "Immature".
  TradeMaturationConfig override_on;
  override_on.enable_hardstop_override = true;
  clear_logs();
  EXPECT_TRUE(TradeMaturityValidator(override_on).should_allow_phase1_hardstop(at(1, -10.0)));
  EXPECT_FALSE(logged("Immature"));

  // A loss of -99 would also pass as extreme; the absent log line shows that the switch is decided
  // before the loss is looked at.
  TradeMaturationConfig not_applied;
  not_applied.apply_to_phase_1_hardstop = false;
  clear_logs();
  EXPECT_TRUE(TradeMaturityValidator(not_applied).should_allow_phase1_hardstop(at(1, -99.0)));
  EXPECT_FALSE(logged("Extreme loss"));
}

TEST_F(MaturityValidatorTest, Phases2And3FollowMaturityUnlessSwitchedOff) {
  TradeMaturityValidator v(TradeMaturationConfig{});
  EXPECT_FALSE(v.should_allow_phase2_direction_exit(at(29.9, 0)));
  EXPECT_TRUE(v.should_allow_phase3_exit(at(30, 0)));
  EXPECT_TRUE(logged("Position 7: age 30min >= min 30min? True"));
  // At age 0 both exits would be blocked by maturity, so a true answer can only come from the
  // switches.
  TradeMaturationConfig off;
  off.apply_to_phase_2_direction_shift = false;
  off.apply_to_phase_3_all_decisions = false;
  TradeMaturityValidator w(off);
  EXPECT_TRUE(w.should_allow_phase2_direction_exit(at(0, 0)));
  EXPECT_TRUE(w.should_allow_phase3_exit(at(0, 0)));
}

TEST_F(MaturityValidatorTest, Dormancy) {
  EXPECT_EQ(TradeMaturityValidator(TradeMaturationConfig{}).check_dormancy(at(100, 0)).reason,
            "Dormancy checking disabled (not in DORMANT level)");
  TradeMaturityValidator v(TradeMaturationConfig::dormant());
  // Both limits are inclusive, 15 minutes of age and 5 pips either way. The loss counts by its
  // size, which is why the log shows 5p for -5.0.
  auto dormant = v.check_dormancy(at(15.0, -5.0));
  EXPECT_TRUE(dormant.is_dormant);
  EXPECT_EQ(dormant.action, "EXTEND_TP");
  EXPECT_EQ(dormant.reason, "Dormant: P&L flat (\u00b15p threshold)");
  EXPECT_TRUE(logged("Position 7: Dormant detected (P&L 5p within \u00b15p). Action: EXTEND_TP"));
  auto young = v.check_dormancy(at(14.9, 0));
  EXPECT_FALSE(young.is_dormant);
  EXPECT_EQ(young.reason, "Position too young for dormancy check (15min)");
  // At 40 minutes the position is below the dormant level's minimum age of 90 and is still judged
  // on profit, since this check goes by the 15-minute interval instead.
  auto active = v.check_dormancy(at(40, 6.2));
  EXPECT_FALSE(active.action);
  EXPECT_EQ(active.reason, "Position active (P&L 6p > threshold)");
}

TEST_F(MaturityValidatorTest, AgeReadsEntryTimeOnlyAndDebugRecord) {
  TradeMaturityValidator v(TradeMaturationConfig{});
  MaturityPosition only_time;
  // An hour-old `time` alone still gives age 0, as it does not stand in for a missing entry_time.
  only_time.time = ago_seconds(3600);
  EXPECT_EQ(v._get_position_age_minutes(only_time), 0.0);

  MaturityPosition text;
  // These ages hold with the clock at 12:00 UTC that day; 12:00+02:00 is the same instant as
  // 10:00Z, so both give 120 minutes.
  text.entry_time = std::string("2025-03-01T10:00:00Z");
  EXPECT_DOUBLE_EQ(v._get_position_age_minutes(text), 120.0);
  text.entry_time = std::string("2025-03-01T12:00:00+02:00");
  EXPECT_DOUBLE_EQ(v._get_position_age_minutes(text), 120.0);
  text.entry_time = std::string("2025-03-01T11:00:00");  // zone-less: UTC
  EXPECT_DOUBLE_EQ(v._get_position_age_minutes(text), 60.0);
  text.entry_time = std::string("yesterday");
  EXPECT_EQ(v._get_position_age_minutes(text), 0.0);
  EXPECT_TRUE(logged("Failed to calculate position age"));

  auto info = v.get_debug_info(at(45, std::nullopt, std::nullopt)).to_json();
  // The whole dump is compared, so key order and number form count too: the age prints as 45.0,
  // the minimum as 30. The last piece needs the j delimiter because its text contains a
  // parenthesis followed by a quote, which would end a plain raw string.
  EXPECT_EQ(info.dump(),
            R"({"position_id":null,"age_minutes":45.0,"min_required_minutes":30,"config_level":"MODERATE",)"
            R"("is_mature":true,"profit_pips":null,"extreme_loss_threshold":-30.0,"dormancy_check":)"
            R"j({"is_dormant":false,"action":null,"reason":"Dormancy checking disabled (not in DORMANT level)"}})j");
}

TEST(MaturityPosition, FromJsonKeepsEachKindOfTime) {
  auto p = MaturityPosition::from_json({{"entry_time", "2025-03-01T10:00:00Z"}, {"time", 1700000000}, {"id", 3}});
  EXPECT_EQ(std::get<std::string>(p.entry_time), "2025-03-01T10:00:00Z");
  // An integer in the JSON is held as a double, while a string stays unparsed text.
  EXPECT_EQ(std::get<double>(p.time), 1700000000.0);
  EXPECT_EQ(p.id, 3);
  EXPECT_FALSE(p.profit_pips);
  EXPECT_THROW(MaturityPosition::from_json({{"profit_pips", "ten"}}), std::invalid_argument);
}

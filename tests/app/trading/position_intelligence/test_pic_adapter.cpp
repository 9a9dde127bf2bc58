// The integration adapter: what reaches the PIC engine, the merge by mode and
// hard constraints, the decision log and the statistics, and the fallbacks.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/trading/captured_log.h"
#include "pic_test_support.h"
#include "app/common/paths.h"
#include "app/common/time.h"
#include "app/trading/position_intelligence/pic_corvantis_adapter.h"

using namespace corvantis;
using testsupport::at_utc;
using testsupport::lines_of;
using namespace corvantis::trading;
using namespace corvantis::trading::position_intelligence;
namespace fs = std::filesystem;

namespace {

// Half an hour before the noon at which the fixture's clock starts.
const common::TimePoint kOpen = at_utc(2026, 3, 2, 11, 30);

// Entry 1.1 and current 1.1005 put a BUY 5 pips in profit. Tests also pass a tick price as a
// separate argument, and for a SELL they pass one that suits that side.
OpenPosition position(std::int64_t ticket = 12345, const std::string& type = "BUY") {
  OpenPosition p;
  p.ticket = ticket;
  p.symbol = "EURUSD";
  p.type = type;
  p.volume = 0.1;
  p.entry = 1.1;
  p.current = 1.1005;
  p.time = kOpen;
  return p;
}

// Each listed type becomes a change built with PositionAction::close, even MODIFY_SL. Neither
// should_close nor action is set here, so a decision with changes reads as MODIFY and one without
// as HOLD; a test that wants EXIT sets the flag itself.
PmDecision pm_with(std::vector<PositionActionType> changes = {}) {
  PositionManagerDecision d;
  d.ticket = 12345;
  for (auto c : changes) d.changes.push_back(PositionAction::close(c, 12345, "rule"));
  return PmDecision(d);
}

// A ready-made answer lets the merge tests choose action and confidence freely, without an engine
// run, whose plain verdict carries a confidence of 0.5.
PICRecommendation recommendation(const std::string& action, double confidence) {
  PICRecommendation r;
  r.pic_available = true;
  r.pic_action = action;
  r.pic_reason = "because";
  r.pic_confidence = confidence;
  return r;
}

// The adapters made here fetch the engine through a callback and write their logs below `dir_`.
// Both the engine and the folder belong to the fixture, so an adapter must not be used once the
// test has ended.
class AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The odd microseconds are there to appear in the logged timestamps, which print a fraction
    // only when there is one.
    clock_ = std::make_shared<common::ManualTimeSource>(at_utc(2026, 3, 2, 12, 0, 0, 123456));
    common::set_time_source(clock_);
    // The folder carries the test's name, so tests of this fixture do not see each other's log
    // files.
    dir_ = fs::path(CORVANTIS_TEST_TMP) / ("pic_adapter_" + std::string(::testing::UnitTest::GetInstance()
                                                                             ->current_test_info()
                                                                             ->name()));
    // Files left by a run that never reached TearDown would upset the line counts, so the folder
    // is emptied before the test too.
    fs::remove_all(dir_);
    engine_ = std::make_unique<PositionIntelligenceCrawler>(std::nullopt, false);
  }
  void TearDown() override {
    common::set_time_source(nullptr);
    // With an error code the removal reports failure instead of throwing, so cleanup cannot fail a
    // test that passed.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The log folder must be redirected here, because an adapter without a configuration writes
  // below the user's home folder.
  PICIntegrationConfig config() {
    PICIntegrationConfig c;
    c.log_directory = dir_.string();
    return c;
  }
  // The callback reads `engine_` at the time of the call rather than copying the pointer when the
  // adapter is built.
  PICCorvantisAdapter::EngineSource source() {
    return [this] { return engine_.get(); };
  }
  std::unique_ptr<PICCorvantisAdapter> adapter(PICIntegrationConfig c) {
    return std::make_unique<PICCorvantisAdapter>(c, source());
  }
  // The date in the name is the fixture clock's start day; a test that moves the clock past
  // midnight has to name the next file itself.
  fs::path todays_log() const { return dir_ / "pic_corvantis_decisions_2026-03-02.jsonl"; }

  std::shared_ptr<common::ManualTimeSource> clock_;
  fs::path dir_;
  std::unique_ptr<PositionIntelligenceCrawler> engine_;
  testsupport::CapturedLog log_;
};

// ------------------------------------------------------------- the entry

TEST_F(AdapterTest, SwitchedOffReturnsTheDecisionAndTouchesNothing) {
  auto c = config();
  c.enable_pic_analysis = false;
  // Counting the calls shows that a switched-off adapter does not even ask for the engine.
  int loads = 0;
  PICCorvantisAdapter a(c, [&] {
    ++loads;
    return engine_.get();
  });
  auto pm = pm_with({PositionActionType::CLOSE_LOSS_LIMIT});
  auto r = a.enhance_position_management(position(), 1.1005, pm, std::nullopt);
  EXPECT_FALSE(r.merged());
  EXPECT_EQ(r.entries.decision.to_json(), pm.decision.to_json());
  EXPECT_EQ(loads, 0);
  // A switched-off call is no decision for the statistics either, so the rates describe only calls
  // that were analysed.
  EXPECT_EQ(a.get_integration_stats().to_json()["total_decisions"], 0);
  EXPECT_FALSE(fs::exists(todays_log()));
  EXPECT_TRUE(log_.contains("PIC analysis disabled in config"));
}

TEST_F(AdapterTest, AnUnobtainableEngineFallsBackAndIsTriedAgain) {
  // The source fails in both ways it can: the first call throws and the second returns null. From
  // the third on it works, so `calls` tells how often the adapter really asked.
  int calls = 0;
  bool works = false;
  PICCorvantisAdapter a(config(), [&]() -> PositionIntelligenceCrawler* {
    ++calls;
    if (works) return engine_.get();
    if (calls == 1) throw std::runtime_error("no engine today");
    return nullptr;
  });
  for (int i = 0; i < 2; ++i) {
    auto r = a.enhance_position_management(position(), 1.1005, pm_with(), std::nullopt);
    EXPECT_FALSE(r.merged());
  }
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(log_.contains("PIC Engine not available: no engine today"));
  EXPECT_EQ(log_.count("PIC not available, using PM decision"), 2u);
  // A throwing source and a null engine end in the same fallback, and each is counted once.
  EXPECT_EQ(a.get_integration_stats().stats.pic_unavailable_fallbacks, 2u);
  EXPECT_FALSE(a.pic_available());
  works = true;
  EXPECT_TRUE(a.enhance_position_management(position(), 1.1005, pm_with(), std::nullopt).merged());
  EXPECT_TRUE(log_.contains("PIC Engine loaded successfully"));
  EXPECT_TRUE(a.pic_available());
  a.enhance_position_management(position(), 1.1005, pm_with(), std::nullopt);
  EXPECT_EQ(calls, 3);  // a loaded engine is kept
}

TEST_F(AdapterTest, ThePositionAndTheAccountReachTheEngineUnderItsNames) {
  auto a = adapter(config());
  // Set to noon sharp, without the fixture's microseconds, so the age comes to exactly 1800
  // seconds.
  clock_->set(kOpen + std::chrono::minutes(30));
  // The fields are positional: balance, equity, floating result, margin used and margin free. The
  // drawdown below follows from the first two: (10000 - 9900) / 10000 is 1.0 percent.
  AccountFigures account{10000, 9900, -100, 500, 9400};
  a->enhance_position_management(position(1, "SELL"), 1.0990, pm_with(), account);
  auto s = *engine_->snapshot("1");
  EXPECT_EQ(s.direction, "SELL");
  EXPECT_EQ(s.entry_price, 1.1);
  EXPECT_EQ(s.position_size, 0.1);
  EXPECT_EQ(s.age_seconds, 1800);  // open time and tick time both in UTC
  auto m = engine_->epl_metrics().account;
  EXPECT_EQ(m.floating_pnl, -100);
  EXPECT_EQ(m.margin_used, 500);
  EXPECT_EQ(m.margin_available, 9400);
  EXPECT_EQ(engine_->epl_metrics().drawdown_pct, 1.0);

  // An empty type, a zero volume and a missing open time each get a substitute (BUY, 0.01 and the
  // current time) instead of making the tick fail.
  OpenPosition bare = position(2, "");
  bare.volume = 0;
  bare.time.reset();
  a->enhance_position_management(bare, 1.1005, pm_with(), std::nullopt);
  s = *engine_->snapshot("2");
  EXPECT_EQ(s.direction, "BUY");
  EXPECT_EQ(s.position_size, 0.01);
  EXPECT_EQ(s.age_seconds, 0);  // no open time: taken as now
  // The account figures of the earlier call do not linger: a tick without an account leaves the
  // balance at zero.
  EXPECT_EQ(engine_->epl_metrics().account.balance, 0.0);
}

TEST_F(AdapterTest, TheVerdictHasNoConfidenceSoTheDefaultThresholdKeepsThePmDecision) {
  auto a = adapter(config());
  // The plain verdict comes with a confidence of 0.5, which is below the default threshold, so the
  // merge keeps the PM decision and leaves the PIC side without influence.
  auto r = a->enhance_position_management(position(), 1.1005, pm_with(), std::nullopt);
  EXPECT_EQ(r.reason_for_pm, "PIC not available or low confidence");
  EXPECT_FALSE(*r.pic_influenced);
  // Asking for the recommendation directly shows the confidence and details that the merged result
  // above does not carry.
  auto rec = a->_get_pic_decision("12345", "EURUSD", position(), 1.1005, std::nullopt);
  EXPECT_TRUE(rec.pic_available);
  EXPECT_EQ(rec.pic_confidence, 0.5);
  EXPECT_EQ(rec.pic_reason, "");  // a plain hold keeps its empty reason
  ASSERT_TRUE(rec.pic_analysis && rec.pic_analysis->pic_details);
  EXPECT_EQ(rec.pic_analysis->pic_details->state, "in_profit");

  auto c = config();
  // The threshold is inclusive: a confidence of exactly 0.5 passes a minimum of 0.5, and the same
  // tick is now merged.
  c.min_pic_confidence = 0.5;
  auto counted = adapter(c)->enhance_position_management(position(), 1.1005, pm_with(), std::nullopt);
  EXPECT_EQ(counted.final_action, "HOLD");
  EXPECT_EQ(counted.merge_reason, "Both PM and PIC agree on HOLD");
}

TEST_F(AdapterTest, AFailingTickIsMergedAsAHoldWithoutConfidence) {
  auto a = adapter(config());
  // "LONG" is handed on unchanged and the engine rejects it, which makes the tick fail inside the
  // analysis and not in the adapter's own checks.
  auto r = a->enhance_position_management(position(3, "LONG"), 1.1005, pm_with(), std::nullopt);
  EXPECT_TRUE(log_.contains("_run_pic_analysis error: direction must be BUY or SELL, not 'LONG'"));
  ASSERT_TRUE(r.merged());
  auto history = a->decision_history();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].pic_action, "HOLD");
  // Zero confidence keeps a failed tick below the default threshold, so its HOLD cannot override
  // the position manager, yet it is still recorded and counted.
  EXPECT_EQ(history[0].pic_confidence, 0.0);
  EXPECT_EQ(a->get_integration_stats().stats.total_decisions, 1u);
  auto rec = a->_get_pic_decision("3", "EURUSD", position(3, "LONG"), 1.1, std::nullopt);
  EXPECT_EQ(rec.pic_reason, "PIC error: direction must be BUY or SELL, not 'LONG'");
  // An engine that failed on one tick still counts as available; this case is not one of the
  // unavailable fallbacks.
  EXPECT_TRUE(rec.pic_available);
}

TEST_F(AdapterTest, ATickOverItsBudgetIsAbandonedAndThePmDecisionStands) {
  auto a = adapter(config());
  // This clock moves in steps of 200 ms, twice the 0.1 s budget named in the log line below, so
  // the tick overruns without any real waiting. The fixture's own clock is no longer in use from
  // here on.
  common::set_time_source(std::make_shared<testsupport::RacingClock>(kOpen, std::chrono::milliseconds(200)));
  auto pm = pm_with({PositionActionType::CLOSE_TIMEOUT});
  auto r = a->enhance_position_management(position(), 1.1005, pm, std::nullopt);
  EXPECT_FALSE(r.merged());
  EXPECT_EQ(r.entries.decision.to_json(), pm.decision.to_json());
  EXPECT_TRUE(log_.mentions("PIC tick for 12345 abandoned after its 0.1 s budget"));
  // Running out of budget has its own message and must not pass through the general error path.
  EXPECT_FALSE(log_.mentions("Error in enhance_position_management"));
  // An abandoned tick leaves nothing behind: no snapshot in the engine, no history entry and no
  // count.
  EXPECT_FALSE(engine_->snapshot("12345"));
  EXPECT_TRUE(a->decision_history().empty());
  EXPECT_EQ(a->get_integration_stats().stats.total_decisions, 0u);

  auto c = config();
  c.pic_time_budget_seconds = 0;  // no limit
  // The racing clock is still installed, so a merged result shows that a budget of zero really
  // switches the limit off.
  EXPECT_TRUE(adapter(c)->enhance_position_management(position(), 1.1005, pm, std::nullopt).merged());
}

TEST(AdapterTime, ParsesEveryAcceptedFormAndFallsBackToNow) {
  auto clock = std::make_shared<common::ManualTimeSource>(at_utc(2026, 3, 2, 12));
  common::set_time_source(clock);
  testsupport::CapturedLog log;
  using A = PICCorvantisAdapter;
  const auto now = common::now();
  // A time without a zone is taken as UTC, the same as one ending in Z. An offset is subtracted:
  // 14:34:56 at +02:00 is 12:34:56 UTC.
  EXPECT_EQ(A::_parse_time(std::string("2024-05-01T12:34:56")), at_utc(2024, 5, 1, 12, 34, 56));
  EXPECT_EQ(A::_parse_time(std::string("2024-05-01T12:34:56Z")), at_utc(2024, 5, 1, 12, 34, 56));
  EXPECT_EQ(A::_parse_time(std::string("2024-05-01T14:34:56+02:00")), at_utc(2024, 5, 1, 12, 34, 56));
  // The form with a space also takes fields without leading zeros.
  EXPECT_EQ(A::_parse_time(std::string("2024-5-1 1:2:3")), at_utc(2024, 5, 1, 1, 2, 3));
  // Numbers are seconds since the Unix epoch. A floating value keeps its fraction, so .5 becomes
  // 500000 microseconds.
  EXPECT_EQ(A::_parse_time(std::int64_t{1714567890}), at_utc(2024, 5, 1, 12, 51, 30));
  EXPECT_EQ(A::_parse_time(1714567890.5), at_utc(2024, 5, 1, 12, 51, 30, 500000));
  EXPECT_EQ(A::_parse_time(at_utc(2020, 1, 1, 0)), at_utc(2020, 1, 1, 0));
  EXPECT_TRUE(log.texts().empty());
  // An absent time gives the current time in silence, since having none is normal; the unreadable
  // ones further down give the same result but leave a log line.
  EXPECT_EQ(A::_parse_time(std::monostate{}), now);
  EXPECT_TRUE(log.texts().empty());
  EXPECT_EQ(A::_parse_time(std::string("yesterday")), now);
  // The text has the right form but names no real day, so it falls back too instead of rolling
  // over into March.
  EXPECT_EQ(A::_parse_time(std::string("2024-2-30 1:2:3")), now);
  EXPECT_TRUE(log.contains("Could not parse time string: yesterday"));
  // Far more seconds than a time point can hold, so the value must be refused before it is
  // converted.
  EXPECT_EQ(A::_parse_time(1e300), now);
  EXPECT_TRUE(log.contains("Could not parse timestamp: 1e+300"));
  // This test does not use the fixture, so it must take its clock out itself.
  common::set_time_source(nullptr);
}

TEST_F(AdapterTest, TheSharedAdapterKeepsItsFirstConfigurationUntilReset) {
  // The shared adapter lives on between tests, so an earlier one could still be in place and its
  // configuration would win.
  reset_adapter();
  auto c = config();
  c.min_pic_confidence = 0.9;
  auto first = get_pic_corvantis_adapter(c);
  auto other = config();
  other.min_pic_confidence = 0.1;
  // The second configuration is ignored while an adapter exists; a change of settings takes effect
  // only after reset_adapter.
  EXPECT_EQ(get_pic_corvantis_adapter(other), first);
  EXPECT_EQ(first->config().min_pic_confidence, 0.9);
  reset_adapter();
  auto fresh = get_pic_corvantis_adapter(other);
  EXPECT_NE(fresh, first);
  EXPECT_EQ(fresh->config().min_pic_confidence, 0.1);
  EXPECT_EQ(fresh->get_integration_stats().stats.total_decisions, 0u);
  // Left in place, the shared adapter would carry this test's log folder, which TearDown deletes,
  // into later tests.
  reset_adapter();

  // The default log folder lies under ~/.corvantis, owner-only.
  PICCorvantisAdapter defaults(std::nullopt, source());
  // No decision goes through this adapter, yet its folder must already exist for the mode check
  // below.
  EXPECT_EQ(defaults.decision_log_dir(), common::user_dir() / "logs/pic_integration");
  struct stat st {};
  ASSERT_EQ(::stat(defaults.decision_log_dir().c_str(), &st), 0);
  // The mask drops the file type bits of st_mode, leaving only the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// ------------------------------------------------------------------- the merge

TEST_F(AdapterTest, PrimaryActionOfThePmDecision) {
  using A = PICCorvantisAdapter;
  EXPECT_EQ(A::_extract_pm_action(pm_with()), "HOLD");
  // Even a change of a closing type counts as MODIFY; changes alone never make an EXIT here, that
  // takes should_close or the action text.
  EXPECT_EQ(A::_extract_pm_action(pm_with({PositionActionType::CLOSE_LOSS_LIMIT})), "MODIFY");
  auto close = pm_with();
  close.should_close = true;
  EXPECT_EQ(A::_extract_pm_action(close), "EXIT");
  auto lower = pm_with();
  // The comparison is case-sensitive: "exit" is not recognised and, with no changes present, the
  // result stays HOLD.
  lower.action = "exit";
  EXPECT_EQ(A::_extract_pm_action(lower), "HOLD");
  lower.action = "EXIT";
  EXPECT_EQ(A::_extract_pm_action(lower), "EXIT");
}

// One row gives the mode, both sides' actions, the confidence and the weight, followed by what the
// merge must return.
struct MergeCase {
  IntegrationMode mode;
  std::string pm, pic;
  double confidence, weight;
  const char* action;  // merged "action"; "" = absent
  // C is the PM decision kept for lack of confidence, D the weighted merge, E agreement and F
  // disagreement where both must agree. The letter selects the checks in the switch below.
  char path;           // 'C', 'D', 'E', 'F'
  // An override is counted only when PIC changed the outcome, so rows with equal actions, or with
  // the PM side winning, are influenced without being counted.
  bool influenced, override_counted;
};

TEST_F(AdapterTest, MergeTableOverModesActionsConfidenceAndWeight) {
  const auto E = IntegrationMode::PIC_ENHANCED, F = IntegrationMode::PIC_FALLBACK,
             B = IntegrationMode::BOTH_MUST_AGREE;
  std::vector<MergeCase> cases = {
      // enhanced, weight >= 0.5: PIC wins every disagreement once confident enough
      {E, "HOLD", "HOLD", 0.6, 0.7, "HOLD", 'D', true, false},
      {E, "HOLD", "EXIT", 0.6, 0.7, "EXIT", 'D', true, true},
      {E, "HOLD", "RECOVERY", 0.9, 0.5, "RECOVERY", 'D', true, true},
      {E, "MODIFY", "HOLD", 0.7, 0.7, "HOLD", 'D', true, true},
      {E, "MODIFY", "EXIT", 0.7, 0.7, "EXIT", 'D', true, true},
      {E, "MODIFY", "RECOVERY", 0.7, 0.7, "RECOVERY", 'D', true, true},
      {E, "EXIT", "HOLD", 0.7, 0.7, "HOLD", 'D', true, true},
      {E, "EXIT", "EXIT", 0.7, 0.7, "EXIT", 'D', true, false},
      {E, "EXIT", "RECOVERY", 0.7, 0.7, "RECOVERY", 'D', true, true},
      // weight below 0.5: the position manager wins, still "influenced"
      {E, "HOLD", "EXIT", 0.7, 0.49, "HOLD", 'D', true, false},
      {E, "MODIFY", "RECOVERY", 0.7, 0.49, "MODIFY", 'D', true, false},
      {E, "EXIT", "HOLD", 0.7, 0.49, "EXIT", 'D', true, false},
      // below the threshold: path C
      {E, "MODIFY", "EXIT", 0.59, 0.7, "", 'C', false, false},
      {E, "HOLD", "HOLD", 0.5, 0.7, "", 'C', false, false},
      // the fallback mode merges the same way
      {F, "MODIFY", "EXIT", 0.7, 0.7, "EXIT", 'D', true, true},
      {F, "HOLD", "EXIT", 0.1, 0.7, "", 'C', false, false},
      // both must agree: no threshold, no weight
      {B, "HOLD", "HOLD", 0.0, 0.0, "HOLD", 'E', true, false},
      {B, "EXIT", "EXIT", 0.1, 0.7, "EXIT", 'E', true, false},
      {B, "HOLD", "EXIT", 0.9, 0.7, "HOLD", 'F', false, false},
      {B, "MODIFY", "HOLD", 0.9, 0.7, "HOLD", 'F', false, false},
      {B, "MODIFY", "RECOVERY", 0.9, 0.7, "HOLD", 'F', false, false},
      {B, "EXIT", "RECOVERY", 0.9, 0.7, "HOLD", 'F', false, false},
  };
  for (const auto& c : cases) {
    auto cfg = config();
    cfg.integration_mode = c.mode;
    cfg.pic_decision_weight = c.weight;
    // A new adapter per row keeps the override counter at 0 or 1, so a row cannot inherit a count
    // from the one before.
    auto a = adapter(cfg);
    // The three PM actions are produced the way the adapter reads them: a change makes MODIFY,
    // should_close makes EXIT, and neither makes HOLD.
    PmDecision pm = c.pm == "MODIFY" ? pm_with({PositionActionType::MODIFY_SL}) : pm_with();
    if (c.pm == "EXIT") pm.should_close = true;
    auto m = a->_merge_decisions(pm, recommendation(c.pic, c.confidence), position());
    std::string label = to_string(c.mode) + " " + c.pm + "/" + c.pic;
    // On path C the merge sets no action, and these PM decisions have none of their own, so the
    // field stays absent and compares as "".
    EXPECT_EQ(m.entries.action.value_or(""), c.action) << label;
    EXPECT_EQ(*m.pic_influenced, c.influenced) << label;
    EXPECT_EQ(a->get_integration_stats().stats.pic_overrides, c.override_counted ? 1u : 0u) << label;
    EXPECT_TRUE(m.merge_timestamp && m.merger_version == "1.0") << label;
    EXPECT_FALSE(m.constraint_blocked) << label;
    switch (c.path) {
      case 'C':
        EXPECT_EQ(m.reason_for_pm, "PIC not available or low confidence") << label;
        // The agreement is left unset rather than false, because below the threshold the two
        // actions are not compared.
        EXPECT_FALSE(m.agreement || m.final_action || m.merge_mode || m.pm_action) << label;
        break;
      case 'D':
        EXPECT_EQ(m.final_action, m.entries.action) << label;
        EXPECT_EQ(*m.agreement, c.pm == c.pic) << label;
        EXPECT_EQ(m.pm_action, c.pm) << label;
        EXPECT_EQ(m.pic_action, c.pic) << label;
        EXPECT_EQ(m.pic_confidence, c.confidence) << label;
        // The fallback-mode row takes this path as well, so merge_mode reads "pic_enhanced" for it
        // too and does not tell the two modes apart.
        EXPECT_EQ(m.merge_mode, "pic_enhanced") << label;
        // Two checks in one: no fallback reason is given, and should_close still has the value the
        // position manager gave it.
        EXPECT_FALSE(m.reason_for_pm || m.entries.should_close.value_or(false) != (c.pm == "EXIT")) << label;
        break;
      case 'E':
        EXPECT_EQ(m.merge_reason, "Both agree on " + c.pm) << label;
        EXPECT_TRUE(*m.agreement);
        EXPECT_EQ(m.merge_mode, "both_must_agree");
        EXPECT_FALSE(m.final_action || m.pm_action || m.pic_confidence) << label;
        break;
      case 'F':
        EXPECT_EQ(m.merge_reason, "Disagreement (PM: " + c.pm + ", PIC: " + c.pic + ") - holding") << label;
        EXPECT_FALSE(*m.agreement);
        // Disagreement clears should_close even where the position manager asked to exit, as in
        // the EXIT/RECOVERY row.
        EXPECT_EQ(m.entries.should_close, false) << label;
        EXPECT_FALSE(m.final_action || m.pm_action || m.pic_confidence) << label;
        break;
    }
  }
}

TEST_F(AdapterTest, MergeReasonsAndTheUnavailableSide) {
  auto a = adapter(config());
  auto over = a->_merge_decisions(pm_with({PositionActionType::MODIFY_SL}), recommendation("EXIT", 0.7), position());
  EXPECT_EQ(over.merge_reason, "PIC overrides PM: EXIT (confidence: 0.70)");
  auto agree = a->_merge_decisions(pm_with(), recommendation("HOLD", 0.7), position());
  EXPECT_EQ(agree.merge_reason, "Both PM and PIC agree on HOLD");
  auto cfg = config();
  cfg.pic_decision_weight = 0.3;
  auto pm_wins = adapter(cfg)->_merge_decisions(pm_with(), recommendation("EXIT", 0.7), position());
  EXPECT_EQ(pm_wins.merge_reason, "PM takes precedence: HOLD");
  auto weighted = recommendation("EXIT", 0.7);
  // A weight of 0.5 on the recommendation replaces the configured 0.3 and reaches the 0.5 limit,
  // so the same pair that the PM side just won now goes to PIC.
  weighted.pic_decision_weight = 0.5;  // the recommendation's own weight rules
  EXPECT_EQ(adapter(cfg)->_merge_decisions(pm_with(), weighted, position()).final_action, "EXIT");

  cfg = config();
  cfg.integration_mode = IntegrationMode::BOTH_MUST_AGREE;
  // Nothing but the error is set, so the missing PIC action prints as "None". In this mode that
  // counts as disagreement and ends in HOLD, not in the PM's MODIFY.
  PICRecommendation unavailable;
  unavailable.error = "PIC not available";
  auto m = adapter(cfg)->_merge_decisions(pm_with({PositionActionType::MODIFY_SL}), unavailable, position());
  EXPECT_EQ(m.entries.action, "HOLD");
  EXPECT_EQ(m.entries.should_close, false);
  EXPECT_EQ(m.merge_reason, "Disagreement (PM: MODIFY, PIC: None) - holding");
}

TEST_F(AdapterTest, HardConstraintsWinInEveryModeAndOwnActionsSurviveWhereTheMergeSetsNone) {
  for (auto mode : {IntegrationMode::PIC_ENHANCED, IntegrationMode::PM_PRIMARY, IntegrationMode::BOTH_MUST_AGREE,
                    IntegrationMode::PIC_FALLBACK}) {
    auto cfg = config();
    cfg.integration_mode = mode;
    auto a = adapter(cfg);
    auto pm = pm_with();
    // The block alone triggers the constraint. The PM's EXIT must then survive a PIC HOLD at 0.9,
    // which would otherwise clear the threshold.
    pm.blocked_by_maturation = true;
    pm.action = "EXIT";
    auto m = a->_merge_decisions(pm, recommendation("HOLD", 0.9), position());
    EXPECT_TRUE(*m.constraint_blocked);
    EXPECT_FALSE(*m.pic_influenced);
    EXPECT_EQ(m.entries.action, "EXIT");
    // A constrained result is returned before the merge proper, so it carries none of the merge's
    // stamps.
    EXPECT_FALSE(m.merge_timestamp || m.merger_version || m.merge_mode);
    EXPECT_EQ(a->get_integration_stats().stats.pm_constraint_blocks, 1u);
  }
  // The captured log spans the whole loop, so the line appears once for each of the four modes.
  EXPECT_EQ(log_.count("Hard constraint active (CB/MG) - using PM decision"), 4u);

  auto cfg = config();
  // With the switch off, a broken circuit no longer holds the merge back, and the confident EXIT
  // goes through.
  cfg.respect_pm_circuit_breaker = false;
  auto pm = pm_with();
  pm.circuit_broken = true;
  auto m = adapter(cfg)->_merge_decisions(pm, recommendation("EXIT", 0.9), position());
  EXPECT_FALSE(m.constraint_blocked);
  EXPECT_EQ(m.final_action, "EXIT");

  // A decision's own "action" stands on PM_PRIMARY and below the threshold.
  cfg = config();
  cfg.integration_mode = IntegrationMode::PM_PRIMARY;
  auto own = pm_with();
  // A text that is none of the known actions makes it plain whether the field was passed through
  // or rewritten by the merge.
  own.action = "CUSTOM";
  auto primary = adapter(cfg)->_merge_decisions(own, recommendation("EXIT", 0.9), position());
  EXPECT_EQ(primary.entries.action, "CUSTOM");
  EXPECT_FALSE(*primary.pic_influenced);
  EXPECT_FALSE(primary.merge_mode);
  EXPECT_EQ(adapter(config())->_merge_decisions(own, recommendation("EXIT", 0.1), position()).entries.action,
            "CUSTOM");
  // At 0.9 the threshold is cleared and the merge writes its own action over "CUSTOM"; at 0.1,
  // just above, it does not.
  EXPECT_EQ(adapter(config())->_merge_decisions(own, recommendation("EXIT", 0.9), position()).entries.action,
            "EXIT");
}

// ------------------------------------------------------- log and statistics

TEST_F(AdapterTest, EachDecisionIsOneAsciiJsonLineInTheDaysFile) {
  auto a = adapter(config());
  // This overload takes ticket and symbol as text, and the decision before the price, the reverse
  // of the shorter one.
  a->enhance_position_management("12345", "EURUSD", position(), pm_with(), 1.1005, std::nullopt);
  auto lines = lines_of(todays_log());
  ASSERT_EQ(lines.size(), 1u);
  // The agreement is null because a confidence of 0.5 stays below the default threshold. The line
  // is compared as a whole, so key order and spacing are part of the format.
  EXPECT_EQ(lines[0],
            R"({"timestamp": "2026-03-02T12:00:00.123456", "ticket_id": "12345", "pm_action": "HOLD", )"
            R"("pic_action": "HOLD", "final_action": "HOLD", "agreement": null, "pic_confidence": 0.5, )"
            R"("pic_influenced": false, "changes": [], "pic_reason": ""})");
  struct stat st {};
  ASSERT_EQ(::stat(todays_log().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto trailing = PmDecision(PositionManagerDecision{12345, {PositionAction::modify_sl(1.1, "Trailing")}});
  a->_log_decision("é7", trailing, recommendation("EXIT", 0.75),
                   a->_merge_decisions(trailing, recommendation("EXIT", 0.75), position()));
  EXPECT_EQ(lines_of(todays_log())[1],
            R"({"timestamp": "2026-03-02T12:00:00.123456", "ticket_id": "\u00e97", "pm_action": "MODIFY", )"
            R"("pic_action": "EXIT", "final_action": "EXIT", "agreement": false, "pic_confidence": 0.75, )"
            R"("pic_influenced": true, "changes": ["MODIFY_SL"], "pic_reason": "because"})");

  // Records go to the file of the UTC day they are made in.
  clock_->set(at_utc(2026, 3, 2, 23, 59, 59));
  a->enhance_position_management(position(), 1.1005, pm_with(), std::nullopt);
  clock_->set(at_utc(2026, 3, 3, 0, 0, 1));
  a->enhance_position_management(position(), 1.1005, pm_with(), std::nullopt);
  // Two records from before plus the one made a second before midnight; the one made a second
  // after it goes to the next file.
  EXPECT_EQ(lines_of(todays_log()).size(), 3u);
  auto next_day = lines_of(dir_ / "pic_corvantis_decisions_2026-03-03.jsonl");
  ASSERT_EQ(next_day.size(), 1u);
  // rfind with position 0 can match only at the start, so this tests the prefix. At a whole second
  // the timestamp has no fraction.
  EXPECT_EQ(next_day[0].rfind(R"({"timestamp": "2026-03-03T00:00:01", )", 0), 0u);
}

// The log keeps its last days: the files of older days go when the day turns,
// other files stay.
TEST_F(AdapterTest, TheDecisionLogKeepsABoundedNumberOfDays) {
  auto c = config();
  // The current day counts as one of the three, so on 2 March the files of 28 February and 1 March
  // stay and that of 27 February goes.
  c.decision_log_days = 3;
  auto a = adapter(c);
  fs::create_directories(dir_);
  // The last two names each miss one half of the pattern, one the date and the other the prefix,
  // so cleaning up must leave them alone.
  for (const char* name : {"pic_corvantis_decisions_2026-02-27.jsonl", "pic_corvantis_decisions_2026-02-28.jsonl",
                           "pic_corvantis_decisions_2026-03-01.jsonl", "pic_corvantis_decisions_notes.jsonl",
                           "other_2026-01-01.jsonl"})
    std::ofstream(dir_ / name) << "{}\n";
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  };
  a->enhance_position_management(position(), 1.1005, pm_with(), std::nullopt);
  EXPECT_EQ(names(), (std::set<std::string>{"pic_corvantis_decisions_2026-02-28.jsonl",
                                            "pic_corvantis_decisions_2026-03-01.jsonl",
                                            "pic_corvantis_decisions_2026-03-02.jsonl",
                                            "pic_corvantis_decisions_notes.jsonl", "other_2026-01-01.jsonl"}));
  // One second into 3 March the window moves on by a day, and the file of 28 February, kept until
  // now, falls out.
  clock_->set(at_utc(2026, 3, 3, 0, 0, 1));
  a->enhance_position_management(position(), 1.1005, pm_with(), std::nullopt);
  EXPECT_FALSE(fs::exists(dir_ / "pic_corvantis_decisions_2026-02-28.jsonl"));
  EXPECT_TRUE(fs::exists(dir_ / "pic_corvantis_decisions_2026-03-01.jsonl"));
  EXPECT_TRUE(fs::exists(dir_ / "pic_corvantis_decisions_2026-03-03.jsonl"));
}

TEST_F(AdapterTest, StatisticsRatesAndRunningMean) {
  auto a = adapter(config());
  auto fresh = a->get_integration_stats();
  // With no decisions the rates are 0.0, so the division by the total has to be avoided. The dump
  // also fixes the order of the keys.
  EXPECT_EQ(fresh.to_json().dump(),
            R"({"timestamp":"2026-03-02T12:00:00.123456","total_decisions":0,"agreements":0,"disagreements":0,)"
            R"("pic_overrides":0,"pm_constraint_blocks":0,"pic_unavailable_fallbacks":0,)"
            R"("average_pic_confidence":0.0,"agreement_rate":0.0,"disagreement_rate":0.0,"decision_history_size":0})");
  // Merging and counting without the engine lets the test pick each confidence; the PM side is a
  // plain HOLD throughout.
  auto count = [&](const std::string& pic, double confidence) {
    auto r = recommendation(pic, confidence);
    a->_update_stats(r, a->_merge_decisions(pm_with(), r, position()));
  };
  count("HOLD", 0.5);   // below the threshold: no agreement evaluated, a disagreement
  count("HOLD", 0.8);
  // (0.5 + 0.8) / 2 is 0.65: the mean takes in recommendations below the threshold too. The
  // comparison allows for rounding in the running mean.
  EXPECT_DOUBLE_EQ(a->get_integration_stats().stats.average_pic_confidence, 0.65);
  count("HOLD", 0.9);
  count("HOLD", 0.9);
  auto s = a->get_integration_stats();
  EXPECT_EQ(s.stats.agreements, 3u);
  EXPECT_EQ(s.stats.disagreements, 1u);
  // Three agreements out of four decisions; the one that was never compared makes up the remaining
  // quarter.
  EXPECT_EQ(s.agreement_rate, 0.75);
  EXPECT_EQ(s.disagreement_rate, 0.25);
}

TEST_F(AdapterTest, LoggingOffStillCountsAndTheHistoryIsBounded) {
  auto c = config();
  // This switch governs the history in memory as well as the file, while the statistics go on
  // counting.
  c.log_all_decisions = false;
  auto quiet = adapter(c);
  quiet->enhance_position_management(position(), 1.1005, pm_with(), std::nullopt);
  EXPECT_TRUE(quiet->decision_history().empty());
  EXPECT_FALSE(fs::exists(todays_log()));
  EXPECT_EQ(quiet->get_integration_stats().stats.total_decisions, 1u);

  c = config();
  c.max_decision_history = 3;
  auto bounded = adapter(c);
  for (int i = 1; i <= 5; ++i)
    bounded->enhance_position_management(std::to_string(i), "EURUSD", position(i), pm_with(), 1.1005, std::nullopt);
  auto h = bounded->decision_history();
  ASSERT_EQ(h.size(), 3u);
  // Five decisions with room for three drop the oldest two, so the history starts at ticket 3.
  EXPECT_EQ(h.front().ticket_id, "3");
  EXPECT_EQ(bounded->get_integration_stats().decision_history_size, 3u);
  // The limit applies to the history in memory only; the file has a line for each of the five.
  EXPECT_EQ(lines_of(todays_log()).size(), 5u);
}

TEST_F(AdapterTest, AnUnwritableLogCostsALineAndNothingElse) {
  auto a = adapter(config());
  // create_directory makes no parent folders, so this depends on the adapter having created its
  // log folder when it was built.
  fs::create_directory(todays_log());  // a folder in the file's place: no user can append to it
  // Two rounds show that a failed write is not remembered: the next decision tries again and logs
  // its own error.
  for (int i = 0; i < 2; ++i) {
    auto r = a->enhance_position_management(position(), 1.1005, pm_with(), std::nullopt);
    EXPECT_TRUE(r.merged());
  }
  EXPECT_EQ(log_.texts(spdlog::level::err).size(), 2u);
  EXPECT_TRUE(log_.mentions("Failed to write decision log: cannot write "));
  // The history and the counters do not depend on the write, so both decisions are there although
  // neither reached the file.
  EXPECT_EQ(a->decision_history().size(), 2u);
  EXPECT_EQ(a->get_integration_stats().stats.total_decisions, 2u);
}

}  // namespace

// The standalone PIC adapter: one merge rule with a weighted exit override,
// and a daily JSON-lines audit file.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/common/paths.h"
#include "app/common/pytext.h"
#include "app/common/time.h"
#include "app/trading/standalone/pic_corvantis_adapter.h"
#include "captured_log.h"
#include "position_intelligence/pic_test_support.h"

using namespace corvantis;
using namespace corvantis::trading;
using standalone::PICCorvantisAdapter;
using standalone::PICIntegrationConfig;
using nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace pi = corvantis::trading::position_intelligence;
using testsupport::at_utc;
using testsupport::lines_of;

namespace {

// One engine for the whole program: the process-wide bridge keeps the
// engine it was first given.
pi::PositionIntelligenceCrawler& engine() {
  // Built on the first call and kept until the program ends, so what one test feeds in stays
  // visible to the next. Tests that read a snapshot back therefore use tickets of their own, such
  // as 901 to 904 or 930.
  static pi::PositionIntelligenceCrawler e(std::nullopt, false);
  return e;
}

// A null ticket or type stands for a record that lacks the key altogether. The open time is one
// hour before the fixture's clock.
ordered_json position(const ordered_json& ticket, const ordered_json& type = "BUY") {
  ordered_json p{{"ticket", ticket}, {"symbol", "EURUSD"}, {"type", type},
                 {"entry", 1.1},     {"time", "2026-03-01T11:00:00Z"}, {"volume", 0.1}};
  if (ticket.is_null()) p.erase("ticket");
  if (type.is_null()) p.erase("type");
  return p;
}

// No close flag and an empty change list: the adapter reads this as HOLD. A non-empty list turns
// it into MODIFY, as MergePaths shows.
ordered_json hold_pm() { return ordered_json{{"ticket", 1}, {"changes", ordered_json::array()}}; }

ordered_json pic(const std::string& action, const std::string& reason = "r") {
  return ordered_json{{"pic_available", true}, {"pic_action", action}, {"pic_reason", reason}, {"pic_confidence", 0.8}};
}

class StandaloneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests need a clock that stands still: record timestamps, audit file names and the
    // fallback of _parse_time follow it. The pointer is kept so that a test can move the time
    // later.
    clock_ = std::make_shared<common::ManualTimeSource>(at_utc(2026, 3, 1, 12));
    common::set_time_source(clock_);
    dir_ = fs::path(CORVANTIS_TEST_TMP) /
           ("pic_standalone_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what an aborted run may have left. The folder is not created here, so a test can tell
    // from its existence whether the adapter wrote a file.
    fs::remove_all(dir_);
  }
  void TearDown() override {
    common::set_time_source(nullptr);
    fs::remove_all(dir_);
  }
  PICIntegrationConfig config() {
    PICIntegrationConfig c;
    c.audit_trail_path = dir_.string() + "/";
    return c;
  }
  std::unique_ptr<PICCorvantisAdapter> adapter(PICIntegrationConfig c) {
    return std::make_unique<PICCorvantisAdapter>(c, [] { return &engine(); });
  }
  fs::path audit(const std::string& date) const { return dir_ / ("pic_decisions_" + date + ".jsonl"); }

  std::shared_ptr<common::ManualTimeSource> clock_;
  fs::path dir_;
  testsupport::CapturedLog log_;
};

TEST_F(StandaloneTest, WeightsAreMadeOneAndShownAtStart) {
  auto c = config();
  // The constructor overwrites pic_decision_weight with pic_weight. A caller's 0.3 in the first
  // field alone comes back as the default 0.7, while 0.3 in pic_weight comes through and is logged
  // as 30%.
  c.pic_decision_weight = 0.3;
  EXPECT_EQ(adapter(c)->config().pic_decision_weight, 0.7);
  c = config();
  c.pic_weight = 0.3;
  auto a = adapter(c);
  EXPECT_EQ(a->config().pic_decision_weight, 0.3);
  EXPECT_TRUE(log_.contains("✅ PIC Engine integration available"));
  EXPECT_TRUE(log_.contains(
      "PIC-Corvantis Adapter initialized\n  - PIC Available: True\n  - Decisions Enabled: True\n  - PIC Weight: 30%"));
}

TEST_F(StandaloneTest, WithoutPicOrSwitchedOffTheDecisionComesBackUntouched) {
  // PicPackageUnavailable from the callback means the engine is absent: the constructor catches
  // it, warns and carries on. The logic_error further down passes through, so another fault is not
  // mistaken for a missing package.
  PICCorvantisAdapter gone(config(), []() -> pi::PositionIntelligenceCrawler* {
    throw standalone::PicPackageUnavailable("no package");
  });
  EXPECT_TRUE(log_.contains("⚠️ PIC not available: no package. Using PositionManager only."));
  EXPECT_FALSE(gone.pic_available());
  // The result must equal this whole object, so not even a pic_available entry may be added.
  auto pm = ordered_json{{"ticket", 1}, {"changes", {"x"}}, {"reason", "kept"}};
  EXPECT_EQ(gone.enhance_position_management(position(1), 1.1, pm, ordered_json::object(), ordered_json::object()),
            pm);
  EXPECT_EQ(gone.get_integration_stats()["total_decisions"], 0);
  EXPECT_THROW(PICCorvantisAdapter(config(), []() -> pi::PositionIntelligenceCrawler* {
                 throw std::logic_error("broken");
               }),
               std::logic_error);

  auto c = config();
  c.enable_pic_analysis = false;
  auto off = adapter(c);
  EXPECT_EQ(off->enhance_position_management(position(1), 1.1, pm, ordered_json::object(), ordered_json::object()),
            pm);
  EXPECT_TRUE(off->decision_history().empty());
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(StandaloneTest, ThePositionReachesTheEngine) {
  auto a = adapter(config());
  auto none = ordered_json::object();
  // A missing ticket has two names: the engine is keyed by the Python-style text of null, "None",
  // while the adapter's own record says "unknown".
  a->enhance_position_management(position(nullptr), 1.1, hold_pm(), none, none);
  EXPECT_TRUE(engine().snapshot("None"));
  EXPECT_EQ(a->decision_history().back()["ticket_id"], "unknown");

  struct Case {
    ordered_json ticket, type;
    const char* direction;
  } cases[] = {{901, 0, "BUY"}, {902, 1, "SELL"}, {903, "SELL", "SELL"}, {904, nullptr, "BUY"}};
  // Numeric types follow the MT5 codes, 0 for buy and 1 for sell; text is passed on as it is, and
  // a missing type counts as BUY. The engine's key is the ticket as text.
  for (const auto& c : cases) {
    a->enhance_position_management(position(c.ticket, c.type), 1.1, hold_pm(), none, none);
    EXPECT_EQ(engine().snapshot(common::py_str(c.ticket))->direction, c.direction) << c.ticket;
  }
  EXPECT_EQ(engine().snapshot("901")->entry_time, at_utc(2026, 3, 1, 11));

  using A = PICCorvantisAdapter;
  EXPECT_EQ(A::_parse_time(1700000000), at_utc(2023, 11, 14, 22, 13, 20));
  EXPECT_EQ(A::_parse_time("2024-05-01T10:00:00Z"), at_utc(2024, 5, 1, 10));
  EXPECT_EQ(A::_parse_time("2024-05-01T10:00:00"), at_utc(2024, 5, 1, 10));  // zone-less: UTC
  // Text that is no date and null both fall back to the current time. The comparison can be exact
  // because the manual clock does not advance between the two calls.
  EXPECT_EQ(A::_parse_time("yesterday"), common::now());
  EXPECT_EQ(A::_parse_time(nullptr), common::now());
}

TEST_F(StandaloneTest, AFailingEngineGivesPathUAndARecordWithoutPic) {
  auto a = adapter(config());
  auto none = ordered_json::object();
  // "LONG" is passed on as it is and the engine rejects it. The adapter catches the error, adds
  // nothing but pic_available = false and still keeps a record, but the decision is not counted in
  // the statistics.
  auto merged = a->enhance_position_management(position(910, "LONG"), 1.1, hold_pm(), none, none);
  EXPECT_EQ(merged["pic_available"], false);
  EXPECT_EQ(merged.size(), hold_pm().size() + 1);
  EXPECT_TRUE(log_.contains("PIC decision failed: direction must be BUY or SELL, not 'LONG'"));
  auto record = a->decision_history().back();
  EXPECT_EQ(record["pic_action"], "N/A");
  EXPECT_EQ(record["pic_reason"], "");
  EXPECT_EQ(a->get_integration_stats()["total_decisions"], 0);
}

TEST_F(StandaloneTest, MergePaths) {
  auto a = adapter(config());
  auto pos = position(1);

  auto agree = a->_merge_decisions(hold_pm(), pic("HOLD"), pos);
  EXPECT_EQ(agree["agreement"], true);
  EXPECT_EQ(agree["confidence_boost"], 0.1);
  EXPECT_EQ(agree["pic_decision"], pic("HOLD"));
  EXPECT_TRUE(log_.contains("[AGREEMENT] PM & PIC both recommend HOLD (confidence: 80%)"));

  // At the default weight of 0.7 an EXIT overrides a HOLD and its reason is taken over. Without a
  // reason the text is built from the action.
  auto exit = a->_merge_decisions(hold_pm(), pic("EXIT", "Structural break on 1H+ - Thesis invalidated"), pos);
  EXPECT_EQ(exit["action"], "EXIT");
  EXPECT_EQ(exit["reason"], "Structural break on 1H+ - Thesis invalidated");
  EXPECT_EQ(exit["pic_influenced"], true);
  ordered_json no_reason = pic("EXIT");
  no_reason.erase("pic_reason");
  EXPECT_EQ(a->_merge_decisions(hold_pm(), no_reason, pos)["reason"], "PIC: EXIT");

  ordered_json pm_exit{{"ticket", 1}, {"should_close", true}, {"changes", ordered_json::array()}};
  auto kept = a->_merge_decisions(pm_exit, pic("HOLD"), pos);
  EXPECT_EQ(kept.size(), pm_exit.size() + 2);  // only "pic_available" and "pic_decision"
  EXPECT_FALSE(kept.contains("action"));

  EXPECT_EQ(a->get_integration_stats()["agreements"], 1);
  EXPECT_EQ(a->get_integration_stats()["disagreements"], 3);

  auto c = config();
  // At weight 0.5 the EXIT does not override the manager's MODIFY; it is attached as pic_analysis
  // and logged as a warning. pic_influenced is true all the same, so that flag does not prove that
  // the action changed.
  c.pic_weight = 0.5;
  auto watch = adapter(c)->_merge_decisions(ordered_json{{"changes", {"m"}}}, pic("EXIT", "why"), pos);
  EXPECT_FALSE(watch.contains("action"));
  EXPECT_EQ(watch["pic_influenced"], true);
  EXPECT_EQ(watch["pic_analysis"], pic("EXIT", "why"));
  EXPECT_TRUE(log_.contains("[PIC WARNING] PIC flagged exit (why), but PM says MODIFY - monitoring."));

  c = config();
  c.require_both_confirmation = true;
  auto both = adapter(c)->_merge_decisions(pm_exit, pic("RECOVERY"), pos);
  EXPECT_EQ(both["action"], "HOLD");
  EXPECT_EQ(both["agreement"], false);
  EXPECT_EQ(both["should_close"], true);  // the decision's own entries stay
}

TEST_F(StandaloneTest, HardFlagsStopTheMergeWithoutCounting) {
  auto a = adapter(config());
  // The manager's flag ends the merge early, before the counters and pic_available. The reason is
  // a fixed prefix plus the manager's own reason, which is missing here and leaves the trailing
  // space.
  ordered_json broken{{"ticket", 1}, {"circuit_broken", true}};
  auto m = a->_merge_decisions(broken, pic("EXIT"), position(1));
  EXPECT_EQ(m["reason"], "PM circuit breaker active. ");
  EXPECT_EQ(m["pic_influenced"], false);
  EXPECT_FALSE(m.contains("pic_available"));
  EXPECT_TRUE(log_.contains("PM circuit breaker triggered - respecting over PIC. (PM: HOLD, PIC: EXIT)"));
  // The flag is 1 rather than true, so it has to be tested for truthiness and not for being a
  // boolean.
  ordered_json young{{"blocked_by_maturation", 1}, {"reason", "3 min old"}};
  EXPECT_EQ(a->_merge_decisions(young, pic("EXIT"), position(1))["reason"], "Maturation gate active. 3 min old");
  EXPECT_EQ(a->get_integration_stats()["total_decisions"], 0);

  auto c = config();
  c.respect_pm_circuit_breaker = false;
  EXPECT_EQ(adapter(c)->_merge_decisions(broken, pic("EXIT"), position(1))["action"], "EXIT");
}

TEST_F(StandaloneTest, AuditFileOneLinePerDecisionSplitAtUtcMidnight) {
  auto a = adapter(config());
  // Two seconds apart but on two UTC days. The file name comes from the clock at the moment of
  // logging, so the second call starts a new file.
  clock_->set(at_utc(2026, 3, 1, 23, 59, 59));
  a->_log_decision("5", hold_pm(), pic("HOLD", ""), a->_merge_decisions(hold_pm(), pic("HOLD", ""), position(5)));
  clock_->set(at_utc(2026, 3, 2, 0, 0, 1));
  a->_log_decision("6", hold_pm(), pic("EXIT", "é"), a->_merge_decisions(hold_pm(), pic("EXIT", "é"), position(6)));
  // Whole lines are compared, which fixes the key order, the blanks after colons and commas, the
  // timestamp without a zone, and the escape for non-ASCII text in the second file.
  EXPECT_EQ(lines_of(audit("2026-03-01")),
            std::vector<std::string>{R"({"timestamp": "2026-03-01T23:59:59", "ticket_id": "5", "pm_action": "HOLD", )"
                                     R"("pic_action": "HOLD", "final_action": "HOLD", "pic_reason": "", "pm_reason": ""})"});
  EXPECT_EQ(lines_of(audit("2026-03-02")),
            std::vector<std::string>{R"({"timestamp": "2026-03-02T00:00:01", "ticket_id": "6", "pm_action": "HOLD", )"
                                     R"("pic_action": "EXIT", "final_action": "EXIT", "pic_reason": "\u00e9", "pm_reason": ""})"});
  auto stats = a->get_integration_stats();
  EXPECT_EQ(stats["agreement_rate"], "50.0%");
  EXPECT_EQ(stats["decision_history_length"], 2);
}

TEST_F(StandaloneTest, RecordingSwitchesAndStatistics) {
  auto c = config();
  // This switch silences both the history and the file, while save_decision_audit_trail below
  // stops the file alone.
  c.log_all_decisions = false;
  auto quiet = adapter(c);
  auto none = ordered_json::object();
  quiet->enhance_position_management(position(920), 1.1, hold_pm(), none, none);
  EXPECT_TRUE(quiet->decision_history().empty());
  EXPECT_FALSE(fs::exists(dir_));

  c = config();
  c.save_decision_audit_trail = false;
  auto memory_only = adapter(c);
  // With no decision counted yet there is nothing to divide by, so the rate is a text.
  EXPECT_EQ(memory_only->get_integration_stats()["agreement_rate"], "N/A");
  memory_only->enhance_position_management(position(921), 1.1, hold_pm(), none, none);
  EXPECT_EQ(memory_only->decision_history().size(), 1u);
  EXPECT_FALSE(fs::exists(dir_));
  auto stats = memory_only->get_integration_stats();
  EXPECT_EQ(stats["last_pic_decision"]["action"], "HOLD");
  // Together with the HOLD the engine itself gave for 921, these two merges make 2 agreements out
  // of 3, hence 66.7%.
  memory_only->_merge_decisions(hold_pm(), pic("HOLD"), position(1));
  memory_only->_merge_decisions(hold_pm(), pic("EXIT"), position(1));
  EXPECT_EQ(memory_only->get_integration_stats()["agreement_rate"], "66.7%");

  // From the trading engine's own records, into the default folder.
  const fs::path default_file = common::user_dir() / "logs/pic_decisions/pic_decisions_2026-03-01.jsonl";
  // This folder lies outside the one that SetUp and TearDown clear, so lines of an earlier run
  // must be removed here or the count of 1 fails.
  fs::remove(default_file);
  PICCorvantisAdapter defaults(std::nullopt, [] { return &engine(); });
  OpenPosition p;
  p.ticket = 930;
  p.symbol = "EURUSD";
  p.type = "SELL";
  p.entry = 1.1;
  p.volume = 0.2;
  p.time = at_utc(2026, 3, 1, 11, 30);
  PositionManagerDecision pm;
  pm.ticket = 930;
  auto merged = defaults.enhance_position_management(p, 1.1, pm, none, none);
  EXPECT_EQ(merged["pic_available"], true);
  EXPECT_EQ(engine().snapshot("930")->age_seconds, 1800);
  EXPECT_EQ(lines_of(default_file).size(), 1u);
}

TEST_F(StandaloneTest, TheSharedAdapterKeepsItsFirstConfiguration) {
  auto c = config();
  c.require_both_confirmation = true;
  auto first = standalone::get_pic_corvantis_adapter(c);
  // The second configuration does not ask for confirmation by both sides, yet it is ignored. The
  // test depends on no other test in the process having asked for the shared adapter before it.
  EXPECT_EQ(standalone::get_pic_corvantis_adapter(config()), first);
  EXPECT_TRUE(first->config().require_both_confirmation);
}

}  // namespace

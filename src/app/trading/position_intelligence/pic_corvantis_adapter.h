#pragma once
// The integration adapter between the trading engine's position management
// and the position-intelligence engine. For each open position in a pass the
// engine hands it the position manager's decision; the adapter runs one PIC
// tick for the position on the calling thread (within a time budget), merges
// the PIC verdict with the decision by the integration mode and the position
// manager's hard constraints, logs the merged decision to a daily JSON-lines
// file, counts it, and returns it. It sends no order and changes no position.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/common/time.h"
#include "app/trading/position_intelligence/pic_engine.h"
#include "app/trading/positions/open_position.h"
#include "app/trading/positions/position_state.h"

namespace corvantis::trading::position_intelligence {

enum class IntegrationMode { PIC_ENHANCED, PM_PRIMARY, BOTH_MUST_AGREE, PIC_FALLBACK };
// "pic_enhanced", "pm_primary", "both_agree", "pic_fallback"
std::string to_string(IntegrationMode mode);
std::optional<IntegrationMode> parse_integration_mode(const std::string& text);

enum class DecisionAction { HOLD, EXIT, MODIFY, UNKNOWN };
std::string to_string(DecisionAction action);  // "HOLD", "EXIT", "MODIFY", "UNKNOWN"

struct PICIntegrationConfig {
  bool enable_pic_analysis = true;
  bool enable_pic_decisions = true;  // kept from the settings; no behaviour reads it
  bool log_all_decisions = true;
  bool respect_pm_circuit_breaker = true;
  bool respect_maturation_gate = true;
  bool respect_existing_safeguards = true;  // no behaviour reads it
  IntegrationMode integration_mode = IntegrationMode::PIC_ENHANCED;
  double pic_decision_weight = 0.7;
  double pm_decision_weight = 0.3;   // no behaviour reads it
  double min_pic_confidence = 0.6;
  double agreement_threshold = 0.75; // no behaviour reads it
  bool log_disagreements = true;     // no behaviour reads it
  bool track_statistics = true;
  bool fallback_on_error = true;
  // Folder of the decision log; a relative folder lies under ~/.corvantis.
  std::string log_directory = "logs/pic_integration";
  // One file per UTC day: the date goes before the extension
  // ("pic_corvantis_decisions_2026-03-01.jsonl").
  std::string decision_log_file = "pic_corvantis_decisions.jsonl";
  int max_decision_history = 10000;
  int decision_retention_hours = 24;  // no behaviour reads it
  // Days of decision log files kept, today's included; older files are
  // removed as the day turns. 0 or less: every file is kept.
  int decision_log_days = 30;
  // The longest one PIC tick may take on the trading thread; a tick that runs
  // longer is abandoned and the position manager's decision stands. 0 or less:
  // no limit.
  double pic_time_budget_seconds = 0.1;
};

// The pass's account snapshot, by the terminal's names for its figures.
struct AccountFigures {
  double balance = 0.0;
  double equity = 0.0;
  double profit = 0.0;       // floating profit of the open positions
  double margin = 0.0;       // margin in use
  double margin_free = 0.0;

  // Reads the keys of the same names (absent: 0).
  static AccountFigures from_json(const nlohmann::json& account);
  // The figures under the names the PIC engine reads.
  PICAccountState to_pic_account_state() const;
};

// The position manager's decision as the merge reads it: the decision itself
// ("ticket", "changes") and the entries a decision may carry besides (none
// of which the position manager sets today).
struct PmDecision {
  PositionManagerDecision decision;
  std::optional<bool> should_close;
  std::optional<std::string> action;
  std::optional<bool> circuit_broken;
  std::optional<bool> blocked_by_maturation;
  std::optional<std::string> reason;

  PmDecision() = default;
  PmDecision(PositionManagerDecision d) : decision(std::move(d)) {}  // NOLINT: a decision is a PmDecision
};

// The PIC side of one call, as the analysis step reports it.
struct PICAnalysisResult {
  std::string action = "HOLD";
  std::string reason;
  double confidence = 0.0;
  std::optional<PICTickDecision> pic_details;  // absent in the reduced forms
};

struct PICRecommendation {
  bool pic_available = false;
  std::optional<std::string> pic_action;
  std::optional<std::string> pic_reason;
  double pic_confidence = 0.0;
  std::optional<PICAnalysisResult> pic_analysis;
  std::optional<std::string> error;                // unavailable form only
  std::optional<double> pic_decision_weight;       // overrides the configured weight when set
};

// The adapter's answer for one position. `entries` holds the position
// manager's decision; a merge replaces its "action" and "should_close" on the
// paths that set them. The other members are the merge's own entries, absent
// where the path does not set them. A decision returned unchanged (analysis
// off, PIC unavailable, a failure, an abandoned tick) has no merge entry.
struct MergedDecision {
  MergedDecision() = default;
  explicit MergedDecision(PmDecision pm) : entries(std::move(pm)) {}

  PmDecision entries;
  std::optional<std::string> final_action;
  std::optional<bool> pic_influenced;
  std::optional<bool> agreement;
  std::optional<std::string> pm_action;
  std::optional<std::string> pic_action;
  std::optional<double> pic_confidence;
  std::optional<std::string> merge_reason;
  std::optional<std::string> merge_mode;
  std::optional<std::string> reason_for_pm;
  std::optional<bool> constraint_blocked;
  std::optional<std::string> merge_timestamp;
  std::optional<std::string> merger_version;

  // True when a merge took place (false for the decision handed back as it came).
  bool merged() const { return pic_influenced.has_value(); }
};

struct IntegrationStats {
  common::TimePoint timestamp;  // when counting began
  std::uint64_t total_decisions = 0;
  std::uint64_t agreements = 0;
  std::uint64_t disagreements = 0;
  std::uint64_t pic_overrides = 0;
  std::uint64_t pm_constraint_blocks = 0;
  std::uint64_t pic_unavailable_fallbacks = 0;
  double average_pic_confidence = 0.0;
};

// The statistics with their rates.
struct IntegrationStatsSnapshot {
  IntegrationStats stats;
  double agreement_rate = 0.0;
  double disagreement_rate = 0.0;
  std::size_t decision_history_size = 0;

  // Keys in order; "timestamp" as zone-less UTC ISO text.
  nlohmann::ordered_json to_json() const;
};

// What was decided for one position in one pass.
struct IntegrationDecisionRecord {
  std::string timestamp;  // zone-less UTC ISO text
  std::string ticket_id;
  // The position manager's action: the decision's own "action" entry, else
  // the primary action its changes make ("EXIT", "MODIFY", "HOLD").
  std::optional<std::string> pm_action;
  std::optional<std::string> pic_action;
  // The action that stands: the merged "action", else the position
  // manager's action when its decision was kept as it came.
  std::optional<std::string> final_action;
  std::optional<bool> agreement;
  double pic_confidence = 0.0;
  bool pic_influenced = false;
  std::vector<std::string> changes;      // the position manager's changes ("MODIFY_SL", ...)
  std::optional<std::string> pic_reason; // the PIC verdict's reason

  nlohmann::ordered_json to_json() const;
};

// An open time in any of the forms the adapter accepts.
using TimeValue = std::variant<std::monostate, common::TimePoint, std::string, std::int64_t, double>;

class PICCorvantisAdapter {
 public:
  // Where the PIC engine comes from: the process-wide engine unless a test
  // gives another. It may throw or give nothing; the load is then retried at
  // the next call.
  using EngineSource = std::function<PositionIntelligenceCrawler*()>;

  // Creates the log folder; throws std::runtime_error when it cannot.
  explicit PICCorvantisAdapter(std::optional<PICIntegrationConfig> config = std::nullopt,
                               EngineSource engine_source = {});

  // One position of the pass. Blocks until the answer is ready; throws only
  // when `fallback_on_error` is off.
  MergedDecision enhance_position_management(const std::string& ticket_id, const std::string& symbol,
                                             const OpenPosition& position, const PmDecision& pm_actions,
                                             double current_price,
                                             const std::optional<AccountFigures>& account_info);
  // The same with the ticket text and symbol taken from the position.
  MergedDecision enhance_position_management(const OpenPosition& position, double current_price,
                                             const PmDecision& pm_decision,
                                             const std::optional<AccountFigures>& account_state);

  const PICIntegrationConfig& config() const { return config_; }
  bool pic_available() const;
  IntegrationStatsSnapshot get_integration_stats() const;
  std::vector<IntegrationDecisionRecord> decision_history() const;
  const std::filesystem::path& decision_log_dir() const { return log_dir_; }
  // The decision log file of the UTC day of `when`.
  std::filesystem::path decision_log_path(common::TimePoint when) const;

  // The steps of a call, in the order the entry runs them.
  void _ensure_pic_engine_loaded();
  PICRecommendation _get_pic_decision(const std::string& ticket_id, const std::string& symbol,
                                      const OpenPosition& position, double current_price,
                                      const std::optional<AccountFigures>& account_info);
  // Throws PicTickOverrun when the tick ran past its budget.
  PICAnalysisResult _run_pic_analysis(const std::string& ticket_id, const std::string& symbol,
                                      const OpenPosition& position, double current_price,
                                      const std::optional<AccountFigures>& account_info);
  MergedDecision _merge_decisions(const PmDecision& pm_decision, const PICRecommendation& pic_decision,
                                  const OpenPosition& position);
  bool _check_hard_constraints(const PmDecision& pm_decision) const;
  static std::string _extract_pm_action(const PmDecision& pm_decision);
  MergedDecision _merge_pic_enhanced(const PmDecision& pm_decision, const PICRecommendation& pic_decision,
                                     const std::string& pm_action, const std::optional<std::string>& pic_action);
  static MergedDecision _merge_both_must_agree(const PmDecision& pm_decision, const std::string& pm_action,
                                               const std::optional<std::string>& pic_action);
  void _log_decision(const std::string& ticket_id, const PmDecision& pm_decision,
                     const PICRecommendation& pic_decision, const MergedDecision& merged_decision);
  void _update_stats(const PICRecommendation& pic_decision, const MergedDecision& merged_decision);
  // A date-time as it is; ISO text ("Z" read as UTC, zone-less text as UTC),
  // else "YYYY-M-D H:M:S" text; seconds since the epoch; otherwise (nothing,
  // or text or a number that is no time, with a warning) the current time.
  static common::TimePoint _parse_time(const TimeValue& time_value);

 private:
  PICIntegrationConfig config_;
  EngineSource engine_source_;
  std::filesystem::path log_dir_;

  mutable std::mutex mutex_;
  PositionIntelligenceCrawler* pic_engine_ = nullptr;
  bool pic_available_ = false;
  std::deque<IntegrationDecisionRecord> decision_history_;
  IntegrationStats stats_;
  std::string pruned_on_;  // the UTC date old decision log files were last removed
};

// The process-wide adapter; `config` counts only for the call that creates it.
std::shared_ptr<PICCorvantisAdapter> get_pic_corvantis_adapter(
    std::optional<PICIntegrationConfig> config = std::nullopt);
// Drops the process-wide adapter; the next getter call builds a fresh one.
void reset_adapter();

}  // namespace corvantis::trading::position_intelligence

// The adapter's record of its merged decisions: a bounded history, a daily
// JSON-lines log file and the running statistics.
#include "app/common/logging.h"
#include "app/trading/position_intelligence/json_lines.h"
#include "app/trading/position_intelligence/pic_corvantis_adapter.h"

namespace corvantis::trading::position_intelligence {

namespace {

// Keeps what the adapter decided in three places: a bounded history in memory, one log file per
// UTC day, and counters with a running mean. The two writing steps run inside the entry's call,
// under the mutex it already holds, and take no lock themselves. The two readers lock it and
// return copies, so their callers can work on them while new decisions come in. History and
// counters have separate switches, so the history size and the total need not match.
const char* kLogger = "app.trading.position_intelligence.pic_corvantis_adapter";

// Writes an absent value as null instead of dropping its key, so every log line has the same keys.
template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// The braces become a JSON object because each element is a pair that starts with a string; one
// element of another shape would turn the whole into an array.
nlohmann::ordered_json IntegrationDecisionRecord::to_json() const {
  return {{"timestamp", timestamp},
          {"ticket_id", ticket_id},
          {"pm_action", or_null(pm_action)},
          {"pic_action", or_null(pic_action)},
          {"final_action", or_null(final_action)},
          {"agreement", or_null(agreement)},
          {"pic_confidence", pic_confidence},
          {"pic_influenced", pic_influenced},
          {"changes", changes},
          {"pic_reason", or_null(pic_reason)}};
}

nlohmann::ordered_json IntegrationStatsSnapshot::to_json() const {
  return {{"timestamp", common::iso_naive_utc(stats.timestamp)},
          {"total_decisions", stats.total_decisions},
          {"agreements", stats.agreements},
          {"disagreements", stats.disagreements},
          {"pic_overrides", stats.pic_overrides},
          {"pm_constraint_blocks", stats.pm_constraint_blocks},
          {"pic_unavailable_fallbacks", stats.pic_unavailable_fallbacks},
          {"average_pic_confidence", stats.average_pic_confidence},
          {"agreement_rate", agreement_rate},
          {"disagreement_rate", disagreement_rate},
          {"decision_history_size", decision_history_size}};
}

void PICCorvantisAdapter::_log_decision(const std::string& ticket_id, const PmDecision& pm,
                                        const PICRecommendation& pic, const MergedDecision& merged) {
  if (!config_.log_all_decisions) return;
  // One reading of the clock serves the record, the file name and the pruning, so a call around
  // midnight cannot put a record in another day's file.
  common::TimePoint now = common::now();
  const std::string pm_action = pm.action.value_or(_extract_pm_action(pm));
  IntegrationDecisionRecord record{common::iso_naive_utc(now),
                                   ticket_id,
                                   pm_action,
                                   pic.pic_action,
                                   merged.entries.action ? merged.entries.action : std::optional(pm_action),
                                   merged.agreement,
                                   pic.pic_confidence,
                                   merged.pic_influenced.value_or(false),
                                   {},
                                   pic.pic_reason};
  for (const auto& change : pm.decision.changes) record.changes.push_back(to_string(change.action));
  decision_history_.push_back(record);
  // A bound of 0 or less becomes 0, and the record just added is dropped again: the history stays
  // empty while the file is still written.
  std::size_t bound = config_.max_decision_history > 0 ? static_cast<std::size_t>(config_.max_decision_history) : 0;
  while (decision_history_.size() > bound) decision_history_.pop_front();
  // A failed write costs the log line but not the decision, which the entry still returns.
  try {
    append_line(decision_log_path(now), json_line(record.to_json()));
  } catch (const std::exception& e) {
    common::get_logger(kLogger)->error("Failed to write decision log: {}", e.what());
  }
  // Once a day: the files of days past the kept number go.
  const std::string today = common::iso_date(common::to_utc(now));
  // pruned_on_ starts empty, so the first decision logged by a new adapter prunes as well. The
  // date is stored before the removal, so it is tried once per day.
  if (config_.decision_log_days > 0 && today != pruned_on_) {
    pruned_on_ = today;
    const std::size_t removed = prune_daily_files(log_dir_, config_.decision_log_file, config_.decision_log_days, now);
    if (removed > 0)
      common::get_logger(kLogger)->info("Removed {} decision log file(s) older than {} days", removed,
                                        config_.decision_log_days);
  }
}

void PICCorvantisAdapter::_update_stats(const PICRecommendation& pic, const MergedDecision& merged) {
  ++stats_.total_decisions;
  // An agreement the merge left unset counts as a disagreement, so the two counters add up to the
  // total.
  if (merged.agreement.value_or(false)) ++stats_.agreements;
  else ++stats_.disagreements;
  double n = static_cast<double>(stats_.total_decisions);
  // Updates the mean without keeping the old values, and needs the total already raised. With a
  // mean of 0.6 over three decisions and a new confidence of 0.9, n is 4 and the result is (0.6 *
  // 3 + 0.9) / 4 = 0.675.
  stats_.average_pic_confidence = (stats_.average_pic_confidence * (n - 1) + pic.pic_confidence) / n;
}

IntegrationStatsSnapshot PICCorvantisAdapter::get_integration_stats() const {
  std::lock_guard lock(mutex_);
  IntegrationStatsSnapshot s;
  s.stats = stats_;
  // Before the first counted decision the rates stay 0, where 0 / 0 would give NaN. With 3
  // agreements in 4 decisions they are 0.75 and 0.25.
  if (stats_.total_decisions > 0) {
    double n = static_cast<double>(stats_.total_decisions);
    s.agreement_rate = static_cast<double>(stats_.agreements) / n;
    s.disagreement_rate = static_cast<double>(stats_.disagreements) / n;
  }
  s.decision_history_size = decision_history_.size();
  return s;
}

// Copied under the lock, oldest record first.
std::vector<IntegrationDecisionRecord> PICCorvantisAdapter::decision_history() const {
  std::lock_guard lock(mutex_);
  return {decision_history_.begin(), decision_history_.end()};
}

}  // namespace corvantis::trading::position_intelligence

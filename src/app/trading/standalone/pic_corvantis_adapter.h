#pragma once
// A self-contained form of the PIC integration adapter, on plain mappings:
// one open position, the position manager's decision for it, the account and
// the market data go in; the PIC engine's verdict is merged by one rule (a
// weighted exit override, or a hold when both must confirm) and every merged
// decision goes to a history and a daily JSON-lines audit file under
// ~/.corvantis. The trading engine uses the adapter of the position-
// intelligence package instead; nothing in the program calls this one.
// It is kept, tested, for a host without a position manager of its own
// (README.md).
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "app/common/time.h"
#include "app/trading/position_intelligence/integration_bridge.h"
#include "app/trading/position_intelligence/pic_engine.h"
#include "app/trading/positions/open_position.h"
#include "app/trading/positions/position_state.h"

namespace corvantis::trading::standalone {

struct PICIntegrationConfig {
  bool enable_pic_analysis = true;
  bool enable_pic_decisions = true;      // shown in the start-up line only
  bool enable_recovery_logic = true;     // not consulted
  bool enable_structural_breaks = true;  // not consulted
  double pic_decision_weight = 0.7;      // above 0.5 the PIC may force an exit
  double pic_weight = 0.7;               // rules: copied into pic_decision_weight
  double pic_confidence_threshold = 0.6; // not consulted
  bool respect_pm_circuit_breaker = true;
  bool respect_maturation_gate = true;
  bool require_both_confirmation = false;  // a disagreement holds the position
  std::string integration_mode = "PIC_ENHANCED";  // not consulted
  bool epl_tier_override_enabled = true;          // not consulted
  int max_additional_recovery_time = 300;         // not consulted
  bool log_all_decisions = true;
  bool log_pic_disagreements = true;  // not consulted
  bool save_decision_audit_trail = true;
  // Folder of the daily audit files; a relative folder lies under ~/.corvantis.
  std::string audit_trail_path = "logs/pic_decisions/";
  bool audit_trail_enabled = true;         // not consulted
  bool enable_statistics_tracking = true;  // not consulted
  bool enforce_circuit_breaker = true;     // not consulted
  bool enforce_maturation_gate = true;     // not consulted

  // Makes the two weights one: pic_decision_weight takes pic_weight's value.
  void sync_weights() {
    if (pic_weight != pic_decision_weight) pic_decision_weight = pic_weight;
  }
};

// What an engine source throws when position intelligence cannot be had at
// all; the adapter then runs on the position manager alone.
class PicPackageUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PICCorvantisAdapter {
 public:
  static constexpr std::size_t kMaxDecisionHistory = 10000;
  using EngineSource = std::function<position_intelligence::PositionIntelligenceCrawler*()>;

  // Obtains the engine (the process-wide one unless a source is given) and
  // the process-wide bridge bound to it.
  explicit PICCorvantisAdapter(std::optional<PICIntegrationConfig> config = std::nullopt,
                               EngineSource engine_source = {});

  // The merged decision, or the position manager's decision itself when PIC
  // is off or unavailable or the merge fails. `position` needs the keys
  // "ticket", "type" (0/1 or "BUY"/"SELL"), "symbol", "entry", "time",
  // "volume"; `account_state` "margin"; `market_data` the market keywords.
  nlohmann::ordered_json enhance_position_management(const nlohmann::ordered_json& position, double current_price,
                                                     const nlohmann::ordered_json& corvantis_pm_decision,
                                                     const nlohmann::ordered_json& account_state,
                                                     const nlohmann::ordered_json& market_data);
  // The same from the trading engine's records.
  nlohmann::ordered_json enhance_position_management(const OpenPosition& position, double current_price,
                                                     const PositionManagerDecision& pm_decision,
                                                     const nlohmann::ordered_json& account_state,
                                                     const nlohmann::ordered_json& market_data);

  nlohmann::ordered_json _get_pic_decision(const nlohmann::ordered_json& position, double current_price,
                                           const nlohmann::ordered_json& account_state,
                                           const nlohmann::ordered_json& market_data);
  nlohmann::ordered_json _merge_decisions(const nlohmann::ordered_json& pm_decision,
                                          const nlohmann::ordered_json& pic_decision,
                                          const nlohmann::ordered_json& position);
  static std::string _extract_pm_action(const nlohmann::ordered_json& pm_decision);
  // A time as it is; ISO text ("Z" as UTC, zone-less text as UTC); seconds
  // since the epoch; anything else, or text that is no time, the current time.
  static common::TimePoint _parse_time(const nlohmann::ordered_json& time_val);
  void _log_decision(const std::string& ticket_id, const nlohmann::ordered_json& pm_decision,
                     const nlohmann::ordered_json& pic_decision, const nlohmann::ordered_json& merged_decision);
  nlohmann::ordered_json get_integration_stats() const;

  const PICIntegrationConfig& config() const { return config_; }
  bool pic_available() const { return pic_available_; }
  std::deque<nlohmann::ordered_json> decision_history() const;

 private:
  PICIntegrationConfig config_;
  bool pic_available_ = false;
  position_intelligence::PositionIntelligenceCrawler* pic_engine_ = nullptr;
  position_intelligence::CorvantisIntegrationBridge* integration_bridge_ = nullptr;

  mutable std::mutex mutex_;
  std::optional<nlohmann::ordered_json> last_pic_decision_;
  std::deque<nlohmann::ordered_json> decision_history_;
  std::size_t agreement_count_ = 0;
  std::size_t disagreement_count_ = 0;
};

// The process-wide standalone adapter; `config` counts only for the call
// that creates it.
std::shared_ptr<PICCorvantisAdapter> get_pic_corvantis_adapter(std::optional<PICIntegrationConfig> config = std::nullopt);

}  // namespace corvantis::trading::standalone

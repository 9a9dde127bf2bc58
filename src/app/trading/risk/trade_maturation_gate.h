#pragma once
// Keeps young losing positions open: the position manager asks the gate before
// its hard dollar stop or its pip stop closes a losing position. A losing
// position younger than the level's minimum age whose loss is at most 30 pips
// is held, and the gate suggests tightening the stop instead; a loss of more
// than 30 pips always lets the exit through.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "server/trade_maturation_config.h"

namespace corvantis::trading {

using server::MaturityPosition;
using server::TradeMaturationConfig;

struct MaturationGateDecision {
  bool allowed = true;
  std::string reason;
};

struct BlockedExitSuggestion {
  std::string action = "TIGHTEN_SL";
  std::string reason;
  double sl_adjustment = 0.75;
  int wait_until_minutes = 0;
  double min_wait_remaining = 0.0;
  nlohmann::ordered_json to_json() const;
};

struct MaturationDebugInfo {
  std::optional<std::int64_t> position_id;
  double age_minutes = 0.0;
  int min_required_minutes = 0;
  bool is_mature = false;
  std::string config_level;
  double profit_pips = 0.0;
  bool is_losing = false;
  int extreme_loss_threshold_pips = -30;
  double time_remaining_minutes = 0.0;
  nlohmann::ordered_json to_json() const;
};

class TradeMaturationGate {
 public:
  // The extreme-loss limit is fixed in the gate, whatever the configuration says.
  static constexpr double EXTREME_LOSS_PIPS = 30.0;

  // Without a configuration: TradeMaturationConfig::moderate() (30 minutes).
  explicit TradeMaturationGate(std::optional<TradeMaturationConfig> maturation_config = std::nullopt);

  // `exit_reason` names the rule that wants to close ("HARDSTOP",
  // "DYNAMIC_PIP_STOP"); it does not change the decision.
  MaturationGateDecision should_allow_phase1_exit(const MaturityPosition& position, const std::string& exit_reason,
                                                  bool is_losing = false) const;
  std::optional<BlockedExitSuggestion> get_suggested_action_if_blocked(const MaturityPosition& position,
                                                                       const std::string& original_exit_reason) const;
  MaturationDebugInfo get_debug_info(const MaturityPosition& position) const;
  void update_config(const TradeMaturationConfig& new_config);

  // Age from "entry_time", else "time"; 0.0 when neither can be read.
  double _get_position_age_minutes(const MaturityPosition& position) const;

  TradeMaturationConfig config;
  int min_age_minutes = 30;
};

}  // namespace corvantis::trading

#pragma once
// The position manager's per-ticket exit-tracking record, the changes it
// decides for a position, and its default tables.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/common/time.h"

namespace corvantis::trading {

// What the manager saw when it first met a position, how the trade has
// behaved since, and which one-shot exit steps it has taken. Not the
// position-intelligence layer's state enumeration.
struct PositionState {
  // Identity and entry.
  std::int64_t ticket = 0;
  std::optional<std::string> account_id;
  double entry_price = 0.0;
  std::optional<common::TimePoint> entry_time;  // the record's open time as first seen
  double highest_price = 0.0;
  double lowest_price = 0.0;
  std::optional<double> signal_confidence;  // fraction 0-1
  std::optional<double> ml_confidence;
  // Signal context at entry.
  std::string entry_regime = "unknown";
  std::optional<double> take_profit_pips;
  std::optional<double> stop_loss_pips;
  std::optional<double> risk_reward_ratio;
  // Lifecycle.
  std::optional<common::TimePoint> position_opened_time;  // UTC
  std::optional<std::string> initial_direction;  // "with_signal", "against_signal", "sideways"
  double initial_spike_pips = 0.0;
  double max_favorable_pips = 0.0;
  bool ever_favorable = false;
  // Exit steps taken.
  bool breakeven_triggered = false;
  bool partial_triggered = false;
  bool profit_lock_triggered = false;
  int profit_lock_level = 0;
  // Peak tracking.
  double peak_price_seen = 0.0;
  double peak_price_pips = 0.0;
  std::optional<common::TimePoint> peak_price_time;
  bool price_reversing = false;
  double reversal_pips_down = 0.0;
  // Momentum and time in profit. `last_price` holds pips, not a price.
  double last_price = 0.0;
  std::string momentum_direction = "unknown";
  int momentum_changes = 0;
  std::optional<common::TimePoint> time_in_profit;
  // Smart partial closes: triggers decided and the lots of each.
  std::optional<std::vector<double>> partial_closes_completed;
  std::optional<std::vector<double>> volumes_closed;
  // Volatility (carried; no rule reads them).
  std::optional<double> last_atr;
  std::string volatility_mode = "normal";
};

enum class PositionActionType {
  MODIFY_SL,
  CLOSE_PARTIAL,
  CLOSE_LOSS_LIMIT,
  CLOSE_DAILY_LIMIT,
  CLOSE_PEAK_REVERSAL,
  CLOSE_TIRED_PROFIT,
  CLOSE_TIMEOUT,
};

std::string to_string(PositionActionType type);
std::optional<PositionActionType> parse_position_action_type(const std::string& text);

// One change decided for a position. Every change but MODIFY_SL and
// CLOSE_PARTIAL asks that the whole position be closed.
struct PositionAction {
  PositionActionType action = PositionActionType::MODIFY_SL;
  std::string reason;
  std::optional<std::int64_t> ticket;         // the close actions except CLOSE_TIMEOUT
  std::optional<double> new_sl;               // MODIFY_SL
  std::optional<double> volume;               // CLOSE_PARTIAL: lots to close, a whole number of volume steps
  std::optional<double> remaining_volume;     // CLOSE_PARTIAL: lots left open once it is done
  std::optional<double> pnl;                  // CLOSE_TIMEOUT: the position's open profit

  static PositionAction close(PositionActionType type, std::int64_t ticket, std::string reason);
  static PositionAction modify_sl(double new_sl, std::string reason);
  static PositionAction partial(double volume, std::string reason,
                                std::optional<double> remaining_volume = std::nullopt);
  static PositionAction timeout(std::string reason, double pnl);

  bool closes_position() const {
    return action != PositionActionType::MODIFY_SL && action != PositionActionType::CLOSE_PARTIAL;
  }
  // The keys of the action's kind, in order ("action", ..., "reason", ...).
  nlohmann::ordered_json to_json() const;
};

struct PositionManagerDecision {
  std::int64_t ticket = 0;
  std::vector<PositionAction> changes;
  nlohmann::ordered_json to_json() const;
};

// A number of a settings table together with its text as given, so that
// messages print 15 as "15" and 15.0 as "15.0".
struct TableNumber {
  double value = 0.0;
  std::string text;
};

struct PipStopEntry {
  double lots;
  TableNumber pips;
};

struct ProfitLockLevel {
  TableNumber trigger_pips;
  TableNumber lock_pips;
};

struct SmartPartialLevel {
  TableNumber trigger_pips;
  TableNumber close_pct;
};

// The module's tables as the settings hold them (their defaults are the
// rows' of the table of settings). Throw std::invalid_argument (with the
// key) for an entry of the wrong shape.
std::vector<PipStopEntry> parse_pip_stops_by_lot(const nlohmann::json& j);
std::vector<ProfitLockLevel> parse_profit_lock_levels(const nlohmann::json& j);
std::vector<SmartPartialLevel> parse_smart_partial_levels(const nlohmann::json& j);
nlohmann::json to_json(const std::vector<ProfitLockLevel>& levels);

}  // namespace corvantis::trading

#pragma once
// Trade maturation: a losing position must have been open for a minimum time
// before an exit rule may close it. Machine-learning entries validated on the
// H1, H4 and D1 charts are of high quality, but the market needs 15 to 60
// minutes to confirm their direction; closing them earlier cuts trades that
// would have come back.
//
// Exit phases: phase 1 is the desktop position manager's exit rules (its hard
// stop in particular), phase 2 the entry validation's exit on a shift of the
// market direction, phase 3 the intelligent exit's decisions, where protective
// actions (tightening the stop) are told apart from aggressive exits.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/common/time.h"

namespace spdlog {
class logger;
}

namespace corvantis::server {

enum class MaturationLevel : int { AGGRESSIVE = 1, MODERATE = 2, PATIENT = 3, DORMANT = 4 };

// "AGGRESSIVE", "MODERATE", "PATIENT", "DORMANT"; throws std::invalid_argument
// for a value that is no member.
std::string to_string(MaturationLevel level);
// By member name (exact) or by number; nothing when no member matches.
std::optional<MaturationLevel> parse_maturation_level(std::string_view name);
std::optional<MaturationLevel> maturation_level_from_value(int value);

struct TradeMaturationConfig {
  MaturationLevel level = MaturationLevel::MODERATE;
  int min_age_aggressive_minutes = 15;
  int min_age_moderate_minutes = 30;  // also the age of a level that is no member
  int min_age_patient_minutes = 60;
  int min_age_dormant_minutes = 90;
  // DORMANT only: no dormancy check before this age; a profit within
  // +/- the threshold counts as dormant and reports the action.
  int dormancy_check_interval_min = 15;
  double dormancy_profit_threshold_pips = 5.0;
  std::string dormancy_action = "EXTEND_TP";  // "EXTEND_TP" or "HOLD"
  // A profit below this lets the phase-1 hard stop close a position of any age.
  double extreme_loss_threshold_pips = -30.0;
  bool enable_hardstop_override = false;  // true: the phase-1 hard stop ignores maturity
  bool apply_to_phase_1_hardstop = true;
  bool apply_to_phase_1_circuit_breaker = true;  // carried; no check consults it
  bool apply_to_phase_2_direction_shift = true;
  bool apply_to_phase_3_all_decisions = true;

  // The minimum ages must rise strictly from aggressive to dormant. Throws
  // std::invalid_argument naming the first pair out of order.
  void validate() const;
  // `fields` checked with validate(): the way to build a configuration from
  // chosen fields.
  static TradeMaturationConfig make(const TradeMaturationConfig& fields);

  static TradeMaturationConfig aggressive();
  static TradeMaturationConfig moderate();  // the system's default
  static TradeMaturationConfig patient();
  static TradeMaturationConfig dormant();

  int get_minimum_age_minutes() const;
  std::string get_level_name() const;
};

// An entry time as a position record carries it: absent, ISO-8601 text, a
// date-time, or a bare number (seconds since the epoch are not accepted as an
// entry time: such a record counts as brand-new, with a warning).
using EntryTimeValue = std::variant<std::monostate, std::string, common::TimePoint, double>;

// What the maturity checks read of a position.
struct MaturityPosition {
  EntryTimeValue entry_time;
  EntryTimeValue time;  // the gate falls back to it when entry_time is absent or empty
  std::optional<double> profit_pips;  // negative for a loss; absent counts as 0
  std::optional<std::int64_t> id;

  // From a position map with the keys "entry_time", "time", "profit_pips" and
  // "id". Throws std::invalid_argument when "profit_pips" is not a number.
  static MaturityPosition from_json(const nlohmann::json& j);
};

bool is_absent_or_empty(const EntryTimeValue& value);

// Minutes from `value` to the current UTC time: 0.0 when absent or empty or in
// the future; 0.0 with the warning "Failed to calculate position age: ..." when
// the value cannot be read as a date and time. Zone-less text is UTC.
double position_age_minutes(const EntryTimeValue& value, spdlog::logger& log);

// Dormancy verdict for one position.
struct DormancyCheck {
  bool is_dormant = false;
  std::optional<std::string> action;
  std::string reason;
  nlohmann::ordered_json to_json() const;
};

struct MaturityDebugInfo {
  std::optional<std::int64_t> position_id;
  double age_minutes = 0.0;
  int min_required_minutes = 0;
  std::string config_level;
  bool is_mature = false;
  std::optional<double> profit_pips;
  double extreme_loss_threshold = 0.0;
  DormancyCheck dormancy_check;
  nlohmann::ordered_json to_json() const;
};

// Applies the whole configuration to one position: maturity, the three phase
// switches, the extreme-loss threshold, the hard-stop override and dormancy.
class TradeMaturityValidator {
 public:
  explicit TradeMaturityValidator(TradeMaturationConfig config);

  const TradeMaturationConfig& config() const { return config_; }

  bool is_position_mature(const MaturityPosition& position) const;
  bool should_allow_phase1_hardstop(const MaturityPosition& position) const;
  bool should_allow_phase2_direction_exit(const MaturityPosition& position) const;
  bool should_allow_phase3_exit(const MaturityPosition& position) const;
  // `last_check_time` is accepted for callers that track it; it is not consulted.
  DormancyCheck check_dormancy(const MaturityPosition& position,
                               std::optional<common::TimePoint> last_check_time = std::nullopt) const;
  MaturityDebugInfo get_debug_info(const MaturityPosition& position) const;

  // Reads "entry_time" only.
  double _get_position_age_minutes(const MaturityPosition& position) const;

 private:
  TradeMaturationConfig config_;
};

}  // namespace corvantis::server

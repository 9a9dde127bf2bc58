/*
 * Decides whether an open position is old enough for an exit rule to close it, and whether an
 * older one has gone flat. A position record is read from JSON, its entry time becomes an age in
 * minutes, and that age is compared with the minimum the configured level selects. The phase
 * checks look at their configuration switch before the age, so a phase that is switched off lets
 * the exit through. An absent or unreadable entry time gives age 0, which leaves the position
 * immature under a positive minimum. The validator holds nothing but its configuration, so its
 * checks may be called in any order.
 */
#include "server/trade_maturation_config.h"

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "app/common/logging.h"
#include "app/common/pytext.h"

namespace corvantis::server {

namespace {

spdlog::logger& logger() {
  static auto log = common::get_logger("server.trade_maturation_config");
  return *log;
}

// Tests for presence, not for zero: id 0 prints as "0", a missing id as "?".
std::string id_text(const MaturityPosition& p) { return p.id ? std::to_string(*p.id) : "?"; }

}  // namespace

std::string to_string(MaturationLevel level) {
  switch (level) {
    case MaturationLevel::AGGRESSIVE: return "AGGRESSIVE";
    case MaturationLevel::MODERATE: return "MODERATE";
    case MaturationLevel::PATIENT: return "PATIENT";
    case MaturationLevel::DORMANT: return "DORMANT";
  }
  // Reached by a number cast to the enum without a check: its underlying type is int, so 7 is a
  // legal value of it and ends here.
  throw std::invalid_argument(fmt::format("{} is not a maturation level", static_cast<int>(level)));
}

std::optional<MaturationLevel> maturation_level_from_value(int value) {
  // The range is tested before the cast, because the cast itself accepts any int and the bad level
  // would surface only later, in to_string().
  if (value >= 1 && value <= 4) return static_cast<MaturationLevel>(value);
  return std::nullopt;
}

std::optional<MaturationLevel> parse_maturation_level(std::string_view name) {
  // The bounds match the enum's values, so to_string() cannot throw here. A fifth level needs them
  // raised here, in the digit test below and in maturation_level_from_value().
  for (int v = 1; v <= 4; ++v) {
    auto level = static_cast<MaturationLevel>(v);
    if (to_string(level) == name) return level;
  }
  // One digit exactly: "3" gives PATIENT, while "03", " 3" and "5" give nothing.
  if (name.size() == 1 && name[0] >= '1' && name[0] <= '4') return maturation_level_from_value(name[0] - '0');
  return std::nullopt;
}

void TradeMaturationConfig::validate() const {
  // Equal ages are refused too. Comparing neighbours is enough: if each is below the next, all
  // four are in order.
  if (min_age_aggressive_minutes >= min_age_moderate_minutes)
    throw std::invalid_argument("Aggressive age must be < Moderate age");
  if (min_age_moderate_minutes >= min_age_patient_minutes)
    throw std::invalid_argument("Moderate age must be < Patient age");
  if (min_age_patient_minutes >= min_age_dormant_minutes)
    throw std::invalid_argument("Patient age must be < Dormant age");
}

TradeMaturationConfig TradeMaturationConfig::make(const TradeMaturationConfig& fields) {
  fields.validate();
  return fields;
}

namespace {
// Changes the level alone. The ages keep their defaults 15, 30, 60 and 90, which already satisfy
// validate(), so the check is not run.
TradeMaturationConfig at_level(MaturationLevel level) {
  TradeMaturationConfig c;
  c.level = level;
  return c;
}
}  // namespace

TradeMaturationConfig TradeMaturationConfig::aggressive() { return at_level(MaturationLevel::AGGRESSIVE); }
TradeMaturationConfig TradeMaturationConfig::moderate() { return at_level(MaturationLevel::MODERATE); }
TradeMaturationConfig TradeMaturationConfig::patient() { return at_level(MaturationLevel::PATIENT); }
TradeMaturationConfig TradeMaturationConfig::dormant() { return at_level(MaturationLevel::DORMANT); }

int TradeMaturationConfig::get_minimum_age_minutes() const {
  switch (level) {
    case MaturationLevel::AGGRESSIVE: return min_age_aggressive_minutes;
    case MaturationLevel::MODERATE: return min_age_moderate_minutes;
    case MaturationLevel::PATIENT: return min_age_patient_minutes;
    case MaturationLevel::DORMANT: return min_age_dormant_minutes;
  }
  // For a level that is no member this falls back to the moderate age, whereas get_level_name()
  // throws for the same value.
  return min_age_moderate_minutes;
}

std::string TradeMaturationConfig::get_level_name() const { return to_string(level); }

MaturityPosition MaturityPosition::from_json(const nlohmann::json& j) {
  MaturityPosition p;
  auto time_value = [&](const char* key) -> EntryTimeValue {
    auto it = j.find(key);
    // A missing key and an explicit null are treated alike.
    if (it == j.end() || it->is_null()) return std::monostate{};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number()) return it->get<double>();
    // Any other kind is no date and time; an unreadable text says so.
    return std::string(it->dump());
  };
  p.entry_time = time_value("entry_time");
  p.time = time_value("time");
  if (auto it = j.find("profit_pips"); it != j.end() && !it->is_null()) {
    // Only a missing or null profit may count as 0 later; a text such as "5" is refused here
    // instead of passing for a flat position.
    if (!it->is_number()) throw std::invalid_argument("profit_pips is not a number: " + it->dump());
    p.profit_pips = it->get<double>();
  }
  // An id that is not a whole number is dropped without an error, since the checks use it only to
  // label log lines and debug output.
  if (auto it = j.find("id"); it != j.end() && it->is_number_integer()) p.id = it->get<std::int64_t>();
  return p;
}

// A number or a date-time is never empty, not even the number 0.
bool is_absent_or_empty(const EntryTimeValue& value) {
  if (std::holds_alternative<std::monostate>(value)) return true;
  if (auto* s = std::get_if<std::string>(&value)) return s->empty();
  return false;
}

double position_age_minutes(const EntryTimeValue& value, spdlog::logger& log) {
  if (is_absent_or_empty(value)) return 0.0;
  common::TimePoint entry;
  if (auto* s = std::get_if<std::string>(&value)) {
    auto parsed = common::parse_iso(*s, common::ZonelessAs::Utc);
    if (!parsed) {
      log.warn("Failed to calculate position age: Invalid isoformat string: '{}'", *s);
      return 0.0;
    }
    entry = parsed->time;
  } else if (auto* t = std::get_if<common::TimePoint>(&value)) {
    entry = *t;
  } else {
    log.warn("Failed to calculate position age: entry time {} is a number, not a date and time",
             common::float_repr(std::get<double>(value)));
    return 0.0;
  }
  // Fractions are kept: 90 seconds give 1.5 minutes.
  double minutes = std::chrono::duration<double>(common::now() - entry).count() / 60.0;
  return minutes > 0.0 ? minutes : 0.0;
}

nlohmann::ordered_json DormancyCheck::to_json() const {
  nlohmann::ordered_json j;
  j["is_dormant"] = is_dormant;
  // The key is written even without an action, with the value null.
  j["action"] = action ? nlohmann::ordered_json(*action) : nlohmann::ordered_json();
  j["reason"] = reason;
  return j;
}

nlohmann::ordered_json MaturityDebugInfo::to_json() const {
  nlohmann::ordered_json j;
  j["position_id"] = position_id ? nlohmann::ordered_json(*position_id) : nlohmann::ordered_json();
  j["age_minutes"] = age_minutes;
  j["min_required_minutes"] = min_required_minutes;
  j["config_level"] = config_level;
  j["is_mature"] = is_mature;
  j["profit_pips"] = profit_pips ? nlohmann::ordered_json(*profit_pips) : nlohmann::ordered_json();
  j["extreme_loss_threshold"] = extreme_loss_threshold;
  j["dormancy_check"] = dormancy_check.to_json();
  return j;
}

TradeMaturityValidator::TradeMaturityValidator(TradeMaturationConfig config) : config_(std::move(config)) {}

double TradeMaturityValidator::_get_position_age_minutes(const MaturityPosition& position) const {
  return position_age_minutes(position.entry_time, logger());
}

bool TradeMaturityValidator::is_position_mature(const MaturityPosition& position) const {
  double age = _get_position_age_minutes(position);
  int minimum = config_.get_minimum_age_minutes();
  // The unrounded age is compared: 29.6 minutes against 30 is immature, although the log line
  // shows no decimals.
  bool mature = age >= minimum;
  logger().debug("Position {}: age {}min >= min {}min? {}", id_text(position), common::format_fixed(age, 0),
                 minimum, common::py_bool(mature));
  return mature;
}

bool TradeMaturityValidator::should_allow_phase1_hardstop(const MaturityPosition& position) const {
  if (!config_.apply_to_phase_1_hardstop) return true;
  double profit = position.profit_pips.value_or(0.0);
  // Tested ahead of the override so that an extreme loss is logged even when the override would
  // allow the stop anyway. The limit itself is not extreme: with the default, -30.0 goes on to the
  // next tests and -30.1 returns here.
  if (profit < config_.extreme_loss_threshold_pips) {
    logger().warn("Position {}: Extreme loss {}p, allowing hardstop override", id_text(position),
                  common::format_fixed(profit, 0));
    return true;
  }
  if (config_.enable_hardstop_override) return true;
  if (is_position_mature(position)) return true;
  logger().info("Position {}: Immature, blocking Phase 1 hardstop", id_text(position));
  return false;
}

bool TradeMaturityValidator::should_allow_phase2_direction_exit(const MaturityPosition& position) const {
  if (!config_.apply_to_phase_2_direction_shift) return true;
  // The size of the loss plays no part: a position 5 minutes old at -40 pips under the MODERATE
  // defaults passes phase 1 as an extreme loss but is held back here.
  return is_position_mature(position);
}

bool TradeMaturityValidator::should_allow_phase3_exit(const MaturityPosition& position) const {
  if (!config_.apply_to_phase_3_all_decisions) return true;
  return is_position_mature(position);
}

DormancyCheck TradeMaturityValidator::check_dormancy(const MaturityPosition& position,
                                                     std::optional<common::TimePoint>) const {
  if (config_.level != MaturationLevel::DORMANT)
    return {false, std::nullopt, "Dormancy checking disabled (not in DORMANT level)"};
  double age = _get_position_age_minutes(position);
  // This is a separate age from the level's minimum: with the defaults a position 20 minutes old
  // can be reported dormant while it is still immature at 90.
  if (age < config_.dormancy_check_interval_min)
    return {false, std::nullopt,
            fmt::format("Position too young for dormancy check ({}min)", common::format_fixed(age, 0))};
  // The sign is dropped, so gains and losses are judged alike and the texts below give the
  // magnitude. With a threshold of 5, both 5.0 and -5.0 are dormant and -5.1 is active; a missing
  // profit counts as 0 and is therefore dormant.
  double profit = std::fabs(position.profit_pips.value_or(0.0));
  double threshold = config_.dormancy_profit_threshold_pips;
  if (profit <= threshold) {
    logger().info("Position {}: Dormant detected (P&L {}p within \u00b1{}p). Action: {}", id_text(position),
                  common::format_fixed(profit, 0), common::format_fixed(threshold, 0), config_.dormancy_action);
    return {true, config_.dormancy_action,
            fmt::format("Dormant: P&L flat (\u00b1{}p threshold)", common::format_fixed(threshold, 0))};
  }
  return {false, std::nullopt, fmt::format("Position active (P&L {}p > threshold)", common::format_fixed(profit, 0))};
}

MaturityDebugInfo TradeMaturityValidator::get_debug_info(const MaturityPosition& position) const {
  MaturityDebugInfo info;
  info.position_id = position.id;
  // The age is measured again inside is_position_mature() and, at level DORMANT, inside
  // check_dormancy(), so the verdicts rest on readings taken moments apart.
  info.age_minutes = _get_position_age_minutes(position);
  info.min_required_minutes = config_.get_minimum_age_minutes();
  info.config_level = config_.get_level_name();
  info.is_mature = is_position_mature(position);
  info.profit_pips = position.profit_pips;
  info.extreme_loss_threshold = config_.extreme_loss_threshold_pips;
  info.dormancy_check = check_dormancy(position);
  return info;
}

}  // namespace corvantis::server

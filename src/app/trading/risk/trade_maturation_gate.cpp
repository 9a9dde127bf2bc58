/*
 * Decides whether a losing position is old enough to be closed, and offers a tighter stop when it
 * is not. The decision, the suggestion and the debug record all take the age from one helper and
 * compare it with min_age_minutes, a copy of the minimum held by the configuration. That copy is
 * refreshed in the constructor and in update_config; assigning the public config field directly
 * leaves it at the old minimum.
 */
#include "app/trading/risk/trade_maturation_gate.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "app/common/logging.h"
#include "app/common/pytext.h"

namespace corvantis::trading {

namespace {

spdlog::logger& logger() {
  static auto log = common::get_logger("app.trading.trade_maturation_gate");
  return *log;
}

}  // namespace

// Keys come out in the order they are assigned, since ordered_json keeps insertion order.
nlohmann::ordered_json BlockedExitSuggestion::to_json() const {
  nlohmann::ordered_json j;
  j["action"] = action;
  j["reason"] = reason;
  j["sl_adjustment"] = sl_adjustment;
  j["wait_until_minutes"] = wait_until_minutes;
  j["min_wait_remaining"] = min_wait_remaining;
  return j;
}

nlohmann::ordered_json MaturationDebugInfo::to_json() const {
  nlohmann::ordered_json j;
  // A position without an id is written as null, so the key is present either way.
  j["position_id"] = position_id ? nlohmann::ordered_json(*position_id) : nlohmann::ordered_json();
  j["age_minutes"] = age_minutes;
  j["min_required_minutes"] = min_required_minutes;
  j["is_mature"] = is_mature;
  j["config_level"] = config_level;
  j["profit_pips"] = profit_pips;
  j["is_losing"] = is_losing;
  j["extreme_loss_threshold_pips"] = extreme_loss_threshold_pips;
  j["time_remaining_minutes"] = time_remaining_minutes;
  return j;
}

// The minimum age is read from the config member, which works because config is declared before
// min_age_minutes and so is initialized first.
TradeMaturationGate::TradeMaturationGate(std::optional<TradeMaturationConfig> maturation_config)
    : config(maturation_config ? *maturation_config : TradeMaturationConfig::moderate()),
      min_age_minutes(config.get_minimum_age_minutes()) {
  logger().info("TradeMaturationGate initialized: Level={}, Min Age={}min", config.get_level_name(), min_age_minutes);
}

void TradeMaturationGate::update_config(const TradeMaturationConfig& new_config) {
  config = new_config;
  min_age_minutes = config.get_minimum_age_minutes();
  logger().info("TradeMaturationGate config updated: Level={}, Min Age={}min", config.get_level_name(),
                min_age_minutes);
}

double TradeMaturationGate::_get_position_age_minutes(const MaturityPosition& position) const {
  // Only an absent or empty entry_time gives way to time. An age that ends up as 0.0 counts as
  // young under any positive minimum.
  const auto& value = server::is_absent_or_empty(position.entry_time) ? position.time : position.entry_time;
  return server::position_age_minutes(value, logger());
}

MaturationGateDecision TradeMaturationGate::should_allow_phase1_exit(const MaturityPosition& position,
                                                                     const std::string&, bool is_losing) const {
  double age = _get_position_age_minutes(position);
  bool mature = age >= min_age_minutes;
  double profit = position.profit_pips.value_or(0.0);
  double loss = profit < 0 ? -profit : 0.0;
  // Tested before age, so a position opened a minute ago can still leave at a loss of 31 pips. The
  // comparison is strict: exactly 30 pips is not extreme and goes on to the age test.
  if (loss > EXTREME_LOSS_PIPS)
    return {true, fmt::format("Extreme loss ({}p) overrides maturation", common::format_fixed(loss, 0))};
  // Holding needs both the caller's flag and negative pips. A missing profit_pips was read as 0
  // above, so such a position is let through here.
  if (!is_losing || profit >= 0) return {true, "Position winning/breakeven, maturation not a factor"};
  if (mature)
    return {true, fmt::format("Position mature ({}min >= {}min)", common::format_fixed(age, 0), min_age_minutes)};
  // Reached only by a flagged loss of at most 30 pips below the minimum age. With a minimum of 30,
  // a position at -18 pips is refused at 12 minutes and allowed from 30 minutes on.
  return {false, fmt::format("Position immature ({}min, need {}min). Loss {}p protected. Use TIGHTEN_SL instead of "
                             "closing. (Level={})",
                             common::format_fixed(age, 0), min_age_minutes, common::format_fixed(loss, 0),
                             config.get_level_name())};
}

// Meant for use after should_allow_phase1_exit has refused. It looks only at the sign of the pips
// and the age, not at the extreme-loss limit or the caller's losing flag, so a suggestion by
// itself does not prove that the exit was blocked.
std::optional<BlockedExitSuggestion> TradeMaturationGate::get_suggested_action_if_blocked(
    const MaturityPosition& position, const std::string& original_exit_reason) const {
  double age = _get_position_age_minutes(position);
  double profit = position.profit_pips.value_or(0.0);
  if (!(profit < 0 && age < min_age_minutes)) return std::nullopt;
  // The action and sl_adjustment keep their struct defaults, TIGHTEN_SL and 0.75. At age 12 with a
  // minimum of 30, the wait remaining is 18 minutes.
  BlockedExitSuggestion s;
  s.reason = fmt::format("Cannot {} yet (immature). Tightening SL instead for protection.", original_exit_reason);
  s.wait_until_minutes = min_age_minutes;
  s.min_wait_remaining = min_age_minutes - age;
  return s;
}

MaturationDebugInfo TradeMaturationGate::get_debug_info(const MaturityPosition& position) const {
  MaturationDebugInfo info;
  double age = _get_position_age_minutes(position);
  info.position_id = position.id;
  info.age_minutes = age;
  info.min_required_minutes = min_age_minutes;
  info.is_mature = age >= min_age_minutes;
  info.config_level = config.get_level_name();
  info.profit_pips = position.profit_pips.value_or(0.0);
  // Taken from the sign of the pips, whereas the exit decision also needs the flag its caller
  // passes.
  info.is_losing = info.profit_pips < 0;
  // Clamped so that a position past the minimum shows 0 rather than a negative wait.
  info.time_remaining_minutes = std::max(0.0, min_age_minutes - age);
  return info;
}

}  // namespace corvantis::trading

/*
 * Keeps one table that ties each bot mode to its text and its rule, so the lookups by mode and the
 * search by text read the same rows. The clock rule does not use the table: it tests the calendar
 * in a fixed order and returns the first mode that fits, with its reason.
 */
#include "app/trading/config/bot_mode.h"

#include <array>

namespace corvantis::trading {

namespace {

struct BotModeRow {
  BotMode mode;
  const char* value;
  BotModeRule rule;
};

// The rows must stand in the enum's order, since row() uses the enum value as the index; a mode
// added or moved in one place only would pick up another mode's rule.
constexpr std::array<BotModeRow, 9> kBotModes{{
    {BotMode::STARTING, "starting", {false, false, 5}},
    {BotMode::TRADING, "trading", {true, true, 30}},
    {BotMode::MONITORING, "monitoring", {false, true, 60}},
    {BotMode::OVERNIGHT, "overnight", {false, true, 60}},
    {BotMode::WEEKEND, "weekend", {false, false, 300}},
    {BotMode::HOLIDAY, "holiday", {false, false, 300}},
    {BotMode::MAINTENANCE, "maintenance", {false, false, 60}},
    {BotMode::PAUSED, "paused", {false, true, 30}},
    {BotMode::ERROR, "error", {false, false, 60}},
}};

const BotModeRow& row(BotMode mode) { return kBotModes[static_cast<std::size_t>(mode)]; }

}  // namespace

const char* to_string(BotMode mode) { return row(mode).value; }

std::optional<BotMode> parse_bot_mode(std::string_view text) {
  for (const auto& r : kBotModes)
    if (text == r.value) return r.mode;
  return std::nullopt;
}

std::pair<BotMode, std::string> clock_mode(const common::DateTime& t, const TradingHours& hours) {
  // Weekdays count from Monday as 0. The first match wins: 25 December on a Saturday is WEEKEND,
  // not HOLIDAY.
  if (t.weekday >= 5) return {BotMode::WEEKEND, "Market closed (weekend)"};
  if (t.weekday == 4 && hours.close_friday && t.hour >= hours.friday_close_hour)
    return {BotMode::MONITORING, "Friday close - no new trades"};
  if ((t.month == 1 && t.day == 1) || (t.month == 12 && t.day == 25)) return {BotMode::HOLIDAY, "Market closed (holiday)"};
  if (hours.start_hour <= t.hour && t.hour < hours.end_hour) return {BotMode::TRADING, "Active trading hours"};
  if (hours.allow_overnight) return {BotMode::OVERNIGHT, "Overnight session"};
  return {BotMode::MONITORING, "Outside trading hours"};
}

common::OrderedJson BotModeRule::to_json() const {
  common::OrderedJson j = common::OrderedJson::object();
  j["can_trade"] = can_trade;
  j["can_manage"] = can_manage;
  j["interval"] = interval;
  return j;
}

const BotModeRule& BOT_MODE_CONFIG(BotMode mode) { return row(mode).rule; }

}  // namespace corvantis::trading

#pragma once
// The engine's bot modes: what the engine does on its trading passes.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/common/json_file.h"
#include "app/common/time.h"

namespace corvantis::trading {

enum class BotMode { STARTING, TRADING, MONITORING, OVERNIGHT, WEEKEND, HOLIDAY, MAINTENANCE, PAUSED, ERROR };

// "starting", "trading", "monitoring", "overnight", "weekend", "holiday",
// "maintenance", "paused", "error".
const char* to_string(BotMode mode);
// The member of a value text, exact and case-sensitive; nothing otherwise.
std::optional<BotMode> parse_bot_mode(std::string_view text);

// What a mode allows, and how long the trading pass waits between passes.
struct BotModeRule {
  bool can_trade = false;   // new trades may be opened
  bool can_manage = false;  // open positions are managed
  int interval = 60;        // seconds

  common::OrderedJson to_json() const;  // {"can_trade", "can_manage", "interval"}
};

const BotModeRule& BOT_MODE_CONFIG(BotMode mode);

// The trading hours of the clock rule, as the engine's settings give them
// ("start_hour", "end_hour", "close_friday", "friday_close_hour",
// "allow_overnight"), with the engine's defaults.
struct TradingHours {
  int start_hour = 8;
  int end_hour = 21;
  bool close_friday = false;
  int friday_close_hour = 21;
  bool allow_overnight = true;
};

// The mode the clock gives at a UTC time, with its reason: weekend, the
// Friday close, the two holidays, trading from start_hour until end_hour,
// overnight (or monitoring) outside them. The engine follows it whenever no
// manual mode or run of failures overrides it; the dashboard's market
// banner shows the same rule.
std::pair<BotMode, std::string> clock_mode(const common::DateTime& utc, const TradingHours& hours);

}  // namespace corvantis::trading

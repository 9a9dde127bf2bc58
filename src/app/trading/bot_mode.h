#pragma once
// The engine's bot modes: what the engine does on its trading passes.
#include <optional>
#include <string_view>

#include "app/common/json_file.h"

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

}  // namespace corvantis::trading

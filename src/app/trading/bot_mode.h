#pragma once
// The engine's bot modes: what the engine does on its trading passes.
#include <optional>
#include <string_view>

namespace corvantis::trading {

enum class BotMode { STARTING, TRADING, MONITORING, OVERNIGHT, WEEKEND, HOLIDAY, MAINTENANCE, PAUSED, ERROR };

// "starting", "trading", "monitoring", "overnight", "weekend", "holiday",
// "maintenance", "paused", "error".
const char* to_string(BotMode mode);
// The member of a value text, exact and case-sensitive; nothing otherwise.
std::optional<BotMode> parse_bot_mode(std::string_view text);

}  // namespace corvantis::trading

// The engine's performance tracker: built by initialization, read by the
// chat bot's summary.
#include "app/trading/chat_engine.h"
#include "app/trading/engine.h"

namespace corvantis::trading {

void TradingEngine::build_performance_tracker() {}

std::optional<TrackerStats> TradingEngine::tracker_stats() const { return std::nullopt; }

}  // namespace corvantis::trading

// The engine's side of the chat-bot client: starting it, and the
// notifications the engine sends through it.
#include "app/trading/engine.h"
#include "app/trading/engine_internal.h"

namespace corvantis::trading {

void TradingEngine::relay_send_error_alert(const std::string&) {}
void TradingEngine::relay_send_mode_change(const std::string&, const std::string&) {}
void TradingEngine::relay_stop() {}
void TradingEngine::merge_relay_config(const common::OrderedJson&) {}
void TradingEngine::start_relay_for_initialize() {}
void TradingEngine::register_relay_session() {}

}  // namespace corvantis::trading

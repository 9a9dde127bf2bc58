#pragma once
// How the views reach the trading engine: the process's one engine, which
// the dashboard creates when it is built. The views never create it.
#include <memory>

namespace corvantis::trading {
class TradingEngine;
}

namespace corvantis::gui {

// The engine when one exists; null before the dashboard has made it.
std::shared_ptr<trading::TradingEngine> current_engine();

}  // namespace corvantis::gui

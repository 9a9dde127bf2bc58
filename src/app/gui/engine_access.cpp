#include "app/gui/engine_access.h"

#include "app/trading/engine.h"

namespace corvantis::gui {

std::shared_ptr<trading::TradingEngine> current_engine() { return trading::engine_instance(); }

}  // namespace corvantis::gui

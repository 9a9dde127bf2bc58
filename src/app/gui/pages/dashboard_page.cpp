/*
 * Lets another view reach the page's engine without holding the page: the page is held weakly and
 * asked at each call, so a destroyed one reads as having no engine. The returned callables share
 * ownership of the engine they captured.
 */
#include "app/gui/pages/dashboard_page.h"

#include <QPointer>

#include "app/trading/engine/engine.h"

namespace corvantis::gui {

EngineSource engine_view_source(const DashboardPage* page) {
  QPointer<const DashboardPage> guard(page);
  return [guard]() -> std::optional<EngineAccountView> {
    std::shared_ptr<trading::TradingEngine> engine = guard ? guard->trading_engine() : nullptr;
    if (!engine) return std::nullopt;
    EngineAccountView view;
    view.is_connected = [engine] { return engine->is_connected(); };
    view.get_account_info = [engine] {
      auto snapshot = engine->get_account_info();
      return snapshot ? snapshot->to_json() : common::OrderedJson::object();
    };
    return view;
  };
}

}  // namespace corvantis::gui

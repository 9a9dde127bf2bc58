#pragma once
// What the main window and the foundation ask of the "Dashboard" page: it
// holds the trading engine and the account selector, and it answers the
// window's account and connection events. The dashboard view
// (DashboardFrame, dashboard.h) derives from this class; tests put
// recording pages in its place.
#include <memory>
#include <optional>
#include <string>

#include <QString>

#include "app/common/json_file.h"
#include "app/gui/shell/account_selector.h"
#include "app/gui/shell/app_page.h"

namespace corvantis::trading {
class TradingEngine;
}

namespace corvantis::gui {

class DashboardPage : public AppPage {
  Q_OBJECT
 public:
  using AppPage::AppPage;

  // The trading engine the page holds (the only holder of the program), or
  // null while it has none.
  virtual std::shared_ptr<trading::TradingEngine> trading_engine() const { return nullptr; }
  // The page's account selector, or null when it has none.
  virtual AccountSelectorFrame* account_selector() const { return nullptr; }

  // Whether the page is running the engine.
  virtual bool is_trading() const { return false; }
  // Stops trading (and the engine) with the reason shown in the signal log.
  virtual void stop_trading(const std::string& reason) { (void)reason; }
  // A line of the page's signal log; `log_type` is "info", "warning", ...
  virtual void add_signal_log(const std::string& message, const std::string& log_type = "info") {
    (void)message;
    (void)log_type;
  }
  // "disconnected", "changed" or "updated", with the event's data.
  virtual void handle_account_change(const std::string& event_type, const common::OrderedJson& account_data) {
    (void)event_type;
    (void)account_data;
  }
  // Paints the terminal indicator (and, with an account record, the cards).
  virtual void set_connected(bool connected, const std::optional<common::OrderedJson>& account_info) {
    (void)connected;
    (void)account_info;
  }
  // Starts one check of the terminal connection on a worker.
  virtual void check_mt5_connection_status() {}
  // The terminal indicator's dot colour and text.
  virtual void set_connection_indicator(const QString& dot_colour, const QString& text) {
    (void)dot_colour;
    (void)text;
  }
  // Rebuilds the live market scanner's rows from the configuration's
  // "symbols" (the Settings page calls it after each save).
  virtual void reinit_symbol_table() {}
  // The login the terminal indicator shows; none clears it.
  virtual void set_current_mt5_login(const std::optional<std::string>& login) { (void)login; }
};

// What the account selector's balance fetch needs of the page's engine,
// read from the page at each fetch (none while the page has no engine).
EngineSource engine_view_source(const DashboardPage* page);

}  // namespace corvantis::gui

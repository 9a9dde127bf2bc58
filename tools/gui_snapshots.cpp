// Renders every view of the program to PNG files, so that anyone can look at
// each page and dialog without clicking through the program:
//
//     build/tools/gui_snapshots OUT_DIR [--scale 2]
//
// It runs on the offscreen platform (no display needed) in a private home
// folder seeded with two registered accounts and a configuration, on the
// simulated terminal, and never touches the user's own ~/.corvantis.
//
// Adding a view: append an entry to views() below: a file name and a
// function that brings the view up and returns the widget to picture.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QComboBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QThread>
#include <QVBoxLayout>

#include "app/common/json_file.h"
#include "app/gui/shell/app_page.h"
#include "app/gui/shell/auto_updater.h"
#include "app/gui/dialogs/bot_interface_multi_account.h"
#include "app/gui/shell/constants.h"
#include "app/gui/shell/corvantis_app.h"
#include "app/gui/dialogs/mt5_account_dialog.h"
#include "app/gui/pages/dashboard.h"
#include "app/gui/dialogs/manual_trade_dialog.h"
#include "app/gui/dialogs/position_dialog.h"
#include "app/gui/pages/reports_frame.h"
#include "app/gui/dialogs/settings_analyzer_ui.h"
#include "app/gui/pages/settings_frame.h"
#include "app/gui/pages/signals_dashboard.h"
#include "app/gui/dialogs/telegram_dialog.h"
#include "app/gui/dialogs/trading_config.h"
#include "app/gui/dialogs/trading_history_dialog.h"
#include "app/gui/shell/theme.h"
#include "app/gui/dialogs/unified_account_dialog.h"
#include "app/gui/shell/utils.h"
#include "app/trading/config/config_manager.h"
#include "app/trading/engine/engine.h"
#include "app/trading/accounts/multi_account_manager.h"
#include "platform/mt5/simulated_terminal.h"
#include "platform/secrets/secret_store.h"
#include "app/gui/model/deals_terminal.h"
#include "support/market_order.h"
#include "support/two_days_of_deals.h"

namespace fs = std::filesystem;
using namespace corvantis;
using namespace corvantis::gui;

namespace {

void settle(int ms = 150) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QThread::msleep(2);
  }
}

// Two registered accounts and a configuration that shows every part of the
// foundation.
void seed_home() {
  const fs::path accounts = CONFIG_DIR() / "accounts";
  common::OrderedJson registry = common::OrderedJson::object();
  struct Seed {
    const char* id;
    std::int64_t number;
    const char* broker;
    double equity;
    double pnl;
  };
  for (const Seed& s : {Seed{"ACC_001", 5012345, "Demo Broker", 10250.5, 125.4},
                        Seed{"ACC_002", 5012346, "Prime FX", 980.0, -12.5}}) {
    trading::AccountConfig r;
    r.account_id = s.id;
    r.account_number = s.number;
    r.broker_name = s.broker;
    r.server_name = std::string(s.broker) + "-Demo";
    r.username = "trader";
    r.initial_equity = s.equity;
    r.current_equity = s.equity;
    r.account_leverage = 100;
    r.daily_pnl = s.pnl;
    r.daily_pnl_pct = s.pnl / s.equity * 100.0;
    r.status = trading::AccountStatus::CONNECTED;
    r.complete();
    registry[s.id] = r.to_json();
  }
  common::write_json_atomic(accounts / "account_registry.json", registry);
  // The simulated terminal holds both accounts, their passwords are in the
  // secret store: the dashboard trades them for real on the simulator.
  mt5::SimulatorOptions options;
  options.use_secret_store = false;
  options.write_behind = false;
  auto broker = std::make_shared<mt5::SimulatedBroker>(options);
  for (const Seed& s : {Seed{"ACC_001", 5012345, "Demo Broker", 10250.5, 125.4},
                        Seed{"ACC_002", 5012346, "Prime FX", 980.0, -12.5}}) {
    mt5::AccountSpec spec;
    spec.login = s.number;
    spec.password = std::string("Snapshot-") + s.id;
    spec.server = std::string(s.broker) + "-Demo";
    spec.name = s.broker;
    spec.balance = s.equity;
    broker->add_account(spec);
    secrets::get_secret_store()->store(trading::terminal_password_key(s.number, spec.server), spec.password);
  }
  mt5::set_terminal(std::make_shared<mt5::SimulatedTerminal>(broker));
  save_config(common::OrderedJson::parse(R"({
    "trading": {"trading_mode": "hybrid", "ml_confidence_threshold": 65, "max_positions": 5},
    "symbols": ["EURUSD", "GBPUSD", "USDJPY"]})"));
}

common::OrderedJson sample_update() {
  return common::OrderedJson{
      {"update_available", true},
      {"latest_version", "3.3.0"},
      {"force_update", false},
      {"release_notes", "Faster start-up, clearer account summaries and a safer installer download."},
      {"download_url", ""},
      {"checksum_sha256", ""},
      {"file_size_mb", 48.6}};
}

// What a live signal service sends: three signals, the outlook, the bias of
// five pairs and the last day's history.
model::SignalServiceReply sample_signals() {
  model::SignalServiceReply r;
  r.signals = common::OrderedJson::parse(R"([
    {"symbol": "EURUSD", "action": "BUY", "entry": 1.08542, "stop_loss": 1.08242, "take_profit": 1.08992,
     "confidence": 0.81, "quality_score": "A+", "regime": "Trending Up",
     "reasoning": ["ML confidence strong", "Technical alignment"], "timestamp": "2026-12-17T14:05:00Z"},
    {"symbol": "USDJPY", "action": "SELL", "entry": 148.512, "stop_loss": 148.812, "take_profit": 148.062,
     "confidence": 0.72, "quality_score": "A", "regime": {"regime": "Ranging"}, "timestamp": "2026-12-17T13:40:00Z"},
    {"symbol": "AUDUSD", "action": "BUY", "entry": 0.65521, "stop_loss": 0.65271, "take_profit": 0.65921,
     "confidence": 0.66, "quality_score": "B+", "regime": "Trending Down", "timestamp": "2026-12-17T12:15:00Z"}])");
  r.outlook = common::OrderedJson::parse(
      R"({"session": "London/NY Overlap", "high_quality_signals": 2, "overall_bias": "BULLISH",
          "service_mode": "live", "ml_available": true})");
  r.bias = common::OrderedJson::parse(R"([
    {"symbol": "EURUSD", "bias": "BULLISH", "strength": 0.72}, {"symbol": "USDJPY", "bias": "BEARISH", "strength": 0.64},
    {"symbol": "AUDUSD", "bias": "NEUTRAL", "strength": 0.51}, {"symbol": "USDCAD", "bias": "BEARISH", "strength": 0.58},
    {"symbol": "NZDUSD", "bias": "BULLISH", "strength": 0.61}])");
  r.history = common::OrderedJson{{"signals", r.signals}};
  return r;
}

SignalsDashboardFrame* signals_page(CorvantisApp* window) {
  window->show_frame("Signals");
  auto* p = dynamic_cast<SignalsDashboardFrame*>(window->page("Signals"));
  if (!p) return nullptr;
  p->toggle_auto_refresh(false);
  p->content_frame->show();
  return p;
}

SettingsFrame* settings_page(CorvantisApp* window) {
  window->show_frame("Settings");
  return dynamic_cast<SettingsFrame*>(window->page("Settings"));
}

struct Context {
  CorvantisApp* window = nullptr;
  // Run after the picture is taken: puts back what the view changed.
  std::vector<std::function<void()>> undo;
};

// The Reports page loaded again, with the given tab in front.
ReportsFrame* loaded(ReportsFrame* page, int tab) {
  bool applied = false;
  auto c = QObject::connect(page, &ReportsFrame::history_applied, [&applied] { applied = true; });
  page->load_trading_history();
  QElapsedTimer timer;
  timer.start();
  while (!applied && timer.elapsed() < 10000) settle(50);
  QObject::disconnect(c);
  settle(50);
  page->tabview()->setCurrentIndex(tab);
  return page;
}

// The Reports page over the given deals, loaded, with the given tab in front.
ReportsFrame* reports_with(Context& c, int tab, std::vector<mt5::TradeDeal> history, double balance, double equity) {
  auto deals = std::make_shared<testsupport::DealsTerminal>();
  deals->deals = std::move(history);
  deals->account = testsupport::account_with(balance, equity);
  const auto previous = mt5::terminal();
  mt5::set_terminal(deals);
  c.undo.push_back([previous] { mt5::set_terminal(previous); });
  c.window->show_frame("Reports");
  auto* page = dynamic_cast<ReportsFrame*>(c.window->page("Reports"));
  if (!page) return nullptr;
  // The deals are the terminal's own account's: the registered accounts
  // stay out of these pictures.
  const auto registry = page->accounts;
  page->accounts = nullptr;
  c.undo.push_back([page, registry] { page->accounts = registry; });
  return loaded(page, tab);
}

// A year of 400 trades on six pairs.
ReportsFrame* reports_with_a_year(Context& c, int tab) {
  return reports_with(c, tab, testsupport::simulated_year(400, common::now()), 25000, 25310.25);
}

// The three hand-worked days: deposits, a withdrawal and a position open at
// the end, on the clock of their last evening.
ReportsFrame* reports_of_three_days(Context& c) {
  using testsupport::ThreeDaysOfDeals;
  const auto previous = common::time_source();
  common::set_time_source(std::make_shared<common::ManualTimeSource>(ThreeDaysOfDeals::at(ThreeDaysOfDeals::kDay3, 20)));
  c.undo.push_back([previous] { common::set_time_source(previous); });
  return reports_with(c, 0, ThreeDaysOfDeals::deals(), ThreeDaysOfDeals::kBalance, ThreeDaysOfDeals::kEquity);
}

// Both registered accounts trade on the simulated terminal (two round trips
// of the first, one of the second, on a Tuesday's clock), and the Reports
// page reads them: all of them, or the one at `choice` (1: the first).
ReportsFrame* reports_of_two_accounts(Context& c, int choice) {
  const auto previous = common::time_source();
  auto clock = std::make_shared<common::ManualTimeSource>(common::from_seconds(1718712000));
  common::set_time_source(clock);
  c.undo.push_back([previous] { common::set_time_source(previous); });
  struct Trip {
    std::int64_t login;
    const char* password;
    const char* server;
    const char* symbol;
    int type;
    double lots;
    int minutes;
  };
  static bool traded = false;
  if (!traded) {
    traded = true;
    auto term = mt5::terminal();
    for (const Trip& t :
         {Trip{5012345, "Snapshot-ACC_001", "Demo Broker-Demo", "EURUSD", mt5::ORDER_TYPE_BUY, 0.5, 25},
          Trip{5012345, "Snapshot-ACC_001", "Demo Broker-Demo", "GBPUSD", mt5::ORDER_TYPE_SELL, 0.3, 50},
          Trip{5012346, "Snapshot-ACC_002", "Prime FX-Demo", "USDJPY", mt5::ORDER_TYPE_SELL, 0.2, 35}}) {
      auto side = term ? term->open_session() : nullptr;
      mt5::InitializeParams p;
      p.login = t.login;
      p.password = t.password;
      p.server = t.server;
      if (!side || !side->initialize(p)) return nullptr;
      testsupport::market_order(*side, t.symbol, t.type, t.lots);
      const auto open = side->positions_get();
      clock->advance(std::chrono::minutes(t.minutes));
      if (open && !open->empty())
        testsupport::market_order(*side, t.symbol,
                                  t.type == mt5::ORDER_TYPE_BUY ? mt5::ORDER_TYPE_SELL : mt5::ORDER_TYPE_BUY, t.lots,
                                  open->front().ticket);
      side->shutdown();
    }
  }
  // The afternoon after the trips, whichever picture traded them.
  clock->set(common::from_seconds(1718712000 + 4 * 3600));
  c.window->show_frame("Reports");
  auto* page = dynamic_cast<ReportsFrame*>(c.window->page("Reports"));
  if (!page || !loaded(page, 0)) return nullptr;
  QComboBox* accounts = page->account_choice();
  if (choice >= accounts->count()) return nullptr;
  accounts->setCurrentIndex(choice);
  Q_EMIT accounts->activated(choice);
  settle(100);
  return page;
}

struct View {
  std::string file;
  std::function<QWidget*(Context&)> show;
  // A first start: the window's manager holds no account, so the bot
  // trades the simulated broker's demo account the terminal is logged in to.
  bool first_start = false;
  // The keyring is locked while the window starts, and stays locked when
  // asked to unlock: the accounts' passwords cannot be read.
  bool locked_keyring = false;
};

std::vector<View> views() {
  auto page = [](const char* name) {
    return [name](Context& c) -> QWidget* {
      c.window->show_frame(name);
      return c.window;
    };
  };
  auto account_tab = [](const char* tab) {
    return [tab](Context& c) -> QWidget* {
      c.window->show_multi_accounts();
      auto* d = qobject_cast<MT5AccountDialog*>(c.window->multi_account_dialog.data());
      if (d) d->select_tab(tab);
      return d;
    };
  };
  auto unified_dialog = [](bool multi, int tab) {
    return [multi, tab](Context& c) -> QWidget* {
      // The document lives as long as the program: the dialog edits it in place.
      static AppConfig single = common::OrderedJson::parse(
          R"({"mt5_account": {"login": "5012345", "password": {"secret_store": "mt5/Demo Broker-Demo/5012345/password"},
                              "server": "Demo Broker-Demo", "type": "demo"}})");
      static AppConfig several = common::OrderedJson::parse(R"({"accounts": [
          {"id": 1, "name": "Main account", "login": 5012345, "server": "Demo Broker-Demo", "type": "demo",
           "status": "connected", "overrides": {"risk_per_trade": 1.5, "max_positions": 3}},
          {"id": 2, "name": "Prop challenge", "login": 5012346, "server": "Prime FX-Live", "type": "live"}]})");
      auto* d = new UnifiedAccountSettingsDialog(c.window, multi ? &several : &single);
      d->tabview->setCurrentIndex(tab);
      return d;
    };
  };
  auto trading_dashboard = [](Context& c) -> DashboardFrame* {
    c.window->show_frame("Dashboard");
    auto* d = static_cast<DashboardFrame*>(c.window->dashboard());
    if (!d->is_trading()) d->toggle_trading();
    auto engine = d->trading_engine();
    QElapsedTimer timer;
    timer.start();
    while (engine && !engine->is_running() && d->is_trading() && timer.elapsed() < 20000) settle(100);
    // Three positions on the account the terminal is logged in to, one in
    // gold (quoted with two digits).
    static bool opened = false;
    if (auto t = mt5::terminal(); t && !opened) {
      opened = true;
      for (auto [symbol, type] : {std::pair{"EURUSD", mt5::ORDER_TYPE_BUY}, std::pair{"GBPUSD", mt5::ORDER_TYPE_SELL},
                                  std::pair{"XAUUSD", mt5::ORDER_TYPE_BUY}}) {
        const auto tick = t->symbol_info_tick(symbol);
        if (!tick) continue;
        const double room = std::string(symbol) == "XAUUSD" ? 5.0 : 0.002;
        mt5::TradeRequest r;
        r.action = mt5::TRADE_ACTION_DEAL;
        r.symbol = symbol;
        r.volume = 0.1;
        r.type = type;
        r.price = type == mt5::ORDER_TYPE_BUY ? tick->ask : tick->bid;
        r.sl = type == mt5::ORDER_TYPE_BUY ? tick->bid - room : tick->ask + room;
        r.deviation = 20;
        for (int filling : {mt5::ORDER_FILLING_IOC, mt5::ORDER_FILLING_FOK, mt5::ORDER_FILLING_RETURN}) {
          r.type_filling = filling;
          if (const auto result = t->order_send(r); result && result->retcode == mt5::TRADE_RETCODE_DONE) break;
        }
      }
    }
    d->refresh_bot_state();
    settle(1500);
    return d;
  };
  std::vector<View> list{
      {"main_dashboard", page("Dashboard")},
      {"main_dashboard_trading",
       [trading_dashboard](Context& c) -> QWidget* {
         trading_dashboard(c);
         return c.window;
       }},
      {"dialog_positions",
       [trading_dashboard](Context& c) -> QWidget* {
         DashboardFrame* d = trading_dashboard(c);
         d->open_position_manager();
         settle(1500);
         auto dialogs = c.window->findChildren<PositionManagementDialog*>();
         return dialogs.isEmpty() ? nullptr : dialogs.back();
       }},
      {"dialog_manual_trade",
       [trading_dashboard](Context& c) -> QWidget* {
         DashboardFrame* d = trading_dashboard(c);
         return d->_show_manual_trade_dialog(common::OrderedJson::parse(
             R"({"symbol": "EURUSD", "action": "BUY", "entry": 1.08542, "stop_loss": 1.08242,
                 "take_profit": 1.08992, "confidence": 0.76, "regime": "trending"})"));
       }},
      {"main_signals",
       [](Context& c) -> QWidget* {
         SignalsDashboardFrame* p = signals_page(c.window);
         if (!p) return nullptr;
         p->update_display(sample_signals(), true);
         return c.window;
       }},
      {"main_signals_demo",
       [](Context& c) -> QWidget* {
         SignalsDashboardFrame* p = signals_page(c.window);
         if (!p) return nullptr;
         p->update_with_demo_data("service unreachable");
         return c.window;
       }},
      {"main_settings", page("Settings")},
      // The page's lower cards: the pairs and the chat bot's account server.
      {"main_settings_lower",
       [](Context& c) -> QWidget* {
         c.window->show_frame("Settings");
         SettingsFrame* p = settings_page(c.window);
         if (!p) return nullptr;
         for (auto* area : p->findChildren<QScrollArea*>())
           if (auto* bar = area->verticalScrollBar()) bar->setValue(bar->maximum());
         settle(200);
         return c.window;
       }},
      {"main_reports", page("Reports")},
      {"dialog_telegram",
       [](Context& c) -> QWidget* {
         SettingsFrame* p = settings_page(c.window);
         return p ? p->configure_telegram() : nullptr;
       }},
      {"reports_summary", [](Context& c) -> QWidget* { return reports_with_a_year(c, 0) ? c.window : nullptr; }},
      {"reports_summary_three_days",
       [](Context& c) -> QWidget* { return reports_of_three_days(c) ? c.window : nullptr; }},
      {"reports_daily_stats", [](Context& c) -> QWidget* { return reports_with_a_year(c, 1) ? c.window : nullptr; }},
      {"reports_performance", [](Context& c) -> QWidget* { return reports_with_a_year(c, 2) ? c.window : nullptr; }},
      {"reports_export", [](Context& c) -> QWidget* { return reports_with_a_year(c, 3) ? c.window : nullptr; }},
      {"reports_two_accounts_all",
       [](Context& c) -> QWidget* { return reports_of_two_accounts(c, 0) ? c.window : nullptr; }},
      {"reports_two_accounts_second",
       [](Context& c) -> QWidget* { return reports_of_two_accounts(c, 2) ? c.window : nullptr; }},
      {"dialog_trading_history_two_accounts",
       [](Context& c) -> QWidget* {
         ReportsFrame* page = reports_of_two_accounts(c, 0);
         if (!page) return nullptr;
         page->show_history_dialog();
         settle();
         return page->findChild<TradingHistoryDialog*>();
       }},
      {"dialog_trading_history",
       [](Context& c) -> QWidget* {
         ReportsFrame* page = reports_with_a_year(c, 0);
         if (!page) return nullptr;
         page->show_history_dialog();
         settle();
         return page->findChild<TradingHistoryDialog*>();
       }},
      {"dialog_settings_analyzer",
       [](Context& c) -> QWidget* {
         // Settings of a larger account opened for a small one: errors,
         // warnings and the key settings that the tier would change.
         auto settings = common::OrderedJson::parse(R"({
           "risk_per_trade": 3.0, "max_positions": 12, "max_daily_loss_usd": 150,
           "ml_confidence_threshold": 55, "use_trailing_stop": true, "trailing_start": 8, "max_trades_per_day": 40,
           "pip_stop_enabled": true, "max_lot_size": 2.0, "trading_mode": "hybrid"})");
         auto* dialog = new SettingsAnalyzerDialog(c.window, settings, 1250.0, [](const common::OrderedJson&) {});
         settle();
         return dialog;
       }},
      {"main_update_banner",
       [](Context& c) -> QWidget* {
         c.window->show_frame("Dashboard");
         c.window->auto_updater->update_info = sample_update();
         c.window->auto_updater->_show_update_banner();
         return c.window;
       }},
      {"dialog_update_download",
       [](Context& c) -> QWidget* {
         c.window->auto_updater->update_info = sample_update();
         c.window->auto_updater->_open_download_dialog();
         settle(300);  // the download finds no address; the picture shows a download under way
         QDialog* d = c.window->auto_updater->download_dialog;
         if (!d) return nullptr;
         d->findChild<QProgressBar*>()->setValue(250);
         d->findChild<QLabel*>(QStringLiteral("update_status"))
             ->setText(QString::fromStdString(AutoUpdater::progress_text(13107200, 52428800)));
         return d;
       }},
      {"main_dashboard_two_accounts",
       [](Context& c) -> QWidget* {
         // A pass of the cycle over both registered accounts, as the engine
         // reports it: their sum, and whose it is.
         c.window->show_frame("Dashboard");
         auto* d = static_cast<DashboardFrame*>(c.window->dashboard());
         settle(800);
         trading::RunningStatus pass;
         pass.account = trading::RunningAccount{{{5012345, 5012346}}, 11230.5, 11262.25, std::nullopt};
         trading::OpenPosition p;
         p.ticket = 100000007;
         p.symbol = "EURUSD";
         p.type = "BUY";
         p.volume = 0.1;
         p.entry = 1.08412;
         p.current = 1.08729;
         p.pnl = 31.75;
         pass.positions = {p};
         pass.mode = trading::BotMode::TRADING;
         pass.can_trade = pass.warmup_complete = true;
         // Each account's own limits, summed: 4 + 3 positions, 20 trades a
         // day each; the pairs either of them trades.
         pass.max_positions = 7;
         pass.daily_trades = 3;
         pass.max_trades_per_day = 40;
         pass.daily_pl = 112.9;
         pass.symbols = {"EURUSD", "GBPUSD", "USDJPY"};
         pass.multi_account = true;
         pass.account_count = 2;
         // An opening whose answer was lost, waiting for the broker's books.
         pass.orders_in_flight = {
             "Account 5012346: GBPUSD SELL 0.05 lots: no answer since 12:00:05 UTC; counted until the broker's books "
             "show it (00:00 UTC at most)"};
         d->_update_from_engine(trading::StatusUpdate{"running", std::nullopt, pass, std::nullopt});
         // A fill of the cycle, in the feed with its account.
         DashboardFrame::post_trade(QPointer<QObject>(d),
                                    trading::TradeEvent{5012346,
                                                        common::OrderedJson{{"type", "trade_executed"},
                                                                            {"symbol", "USDJPY"},
                                                                            {"action", "SELL"},
                                                                            {"volume", 0.05},
                                                                            {"entry", 148.512},
                                                                            {"confidence", 0.74}},
                                                        2});
         settle(300);
         return c.window;
       }},
      {"main_dashboard_first_start",
       [](Context& c) -> QWidget* {
         c.window->show_frame("Dashboard");
         settle(1500);  // the terminal check names the account and its balance
         return c.window;
       },
       true},
      {"accounts_first_start",
       [account_tab](Context& c) -> QWidget* {
         QWidget* d = account_tab(MT5AccountDialog::TAB_ACCOUNTS)(c);
         settle(800);  // the terminal's account, read on a worker
         return d;
       },
       true},
      {"accounts_active",
       [account_tab](Context& c) -> QWidget* {
         // The bot has read the first account today (a loss past the 2 %
         // that flags it); the second is not read yet.
         if (const auto& m = c.window->multi_account_manager)
           m->update_account_metrics("ACC_001", 10040.2,
                                     trading::AccountDay{trading::utc_day(common::now()), -210.3, 10250.5}, 2, 410.0,
                                     9630.2, 10195.5);
         return account_tab(MT5AccountDialog::TAB_ACCOUNTS)(c);
       }},
      {"accounts_paper",
       [](Context& c) -> QWidget* {
         c.window->show_multi_accounts();
         auto* d = qobject_cast<MT5AccountDialog*>(c.window->multi_account_dialog.data());
         if (!d) return nullptr;
         d->select_tab(MT5AccountDialog::TAB_ADD);
         return d->_use_demo_account();
       }},
      {"accounts_locked_keyring",
       [account_tab](Context& c) -> QWidget* {
         QWidget* d = account_tab(MT5AccountDialog::TAB_ACCOUNTS)(c);
         settle(800);  // the window's refresh shows the keyring's answers
         return d;
       },
       false, true},
      {"main_dashboard_login_failed",
       [](Context& c) -> QWidget* {
         // A start whose account's password the locked keyring keeps back,
         // as the engine reports it.
         c.window->show_frame("Dashboard");
         auto* d = static_cast<DashboardFrame*>(c.window->dashboard());
         settle(800);
         // The engine marks the account not connected, and reports why.
         c.window->multi_account_manager->set_account_status("ACC_001", trading::AccountStatus::CREATED,
                                                             "Login failed");
         trading::StatusUpdate failed{"login_failed", std::nullopt, std::nullopt, std::nullopt};
         failed.detail =
             "MT5 login not attempted for account 5012345@Demo Broker-Demo: the keyring is locked: "
             "unlock it and start again";
         d->_update_from_engine(failed);
         settle(300);
         return c.window;
       },
       false, true},
      {"accounts_add", account_tab(MT5AccountDialog::TAB_ADD)},
      {"accounts_risk", account_tab(MT5AccountDialog::TAB_RISK)},
      {"accounts_details",
       [](Context& c) -> QWidget* {
         c.window->show_multi_accounts();
         auto* d = qobject_cast<MT5AccountDialog*>(c.window->multi_account_dialog.data());
         return d ? d->_show_account_details("ACC_001") : nullptr;
       }},
      {"accounts_editor",
       [](Context& c) -> QWidget* {
         c.window->show_multi_accounts();
         auto* d = qobject_cast<MT5AccountDialog*>(c.window->multi_account_dialog.data());
         return d ? d->_edit_account_settings("ACC_002") : nullptr;
       }},
      {"monitor_panel",
       [](Context& c) -> QWidget* {
         // A window of its own, owned by the main window.
         auto* host = new QWidget(c.window, Qt::Window);
         host->resize(900, 620);
         auto* layout = new QVBoxLayout(host);
         layout->setContentsMargins(0, 0, 0, 0);
         auto* panel = new BotInterfaceMultiAccountMonitor(host, c.window->multi_account_manager);
         layout->addWidget(panel);
         host->setStyleSheet(QStringLiteral("background: %1;").arg(QLatin1String(BRAND_DARK)));
         host->show();
         settle();
         panel->_update_status_display();
         return host;
       }},
      {"unified_single", unified_dialog(false, 0)},
      {"unified_multi_credentials", unified_dialog(true, 0)},
      {"unified_multi_overrides", unified_dialog(true, 1)},
      {"unified_multi_connection", unified_dialog(true, 2)},
      {"toast",
       [](Context& c) -> QWidget* {
         c.window->show_notification(QStringLiteral("✅ MT5 account 5012345 configured"));
         auto toasts = c.window->findChildren<QWidget*>(QStringLiteral("toast"));
         return toasts.isEmpty() ? nullptr : toasts.back();
       }},
  };
  // Each tab of the trading configuration dialog.
  static const char* const tab_files[] = {"bot_mode", "risk", "sl_tp", "positions", "hours", "ml_sizing", "pic"};
  for (int i = 0; i < 7; ++i)
    list.push_back({std::string("dialog_trading_config_") + tab_files[i], [i](Context& c) -> QWidget* {
                      SettingsFrame* p = settings_page(c.window);
                      TradingConfigDialog* d = p ? p->configure_trading() : nullptr;
                      if (!d || i >= d->tabview->count()) return nullptr;
                      d->tabview->setCurrentIndex(i);
                      return d;
                    }});
  // The dialog over a file holding values the start cannot use.
  list.push_back({"dialog_trading_config_unreadable", [](Context& c) -> QWidget* {
                    const common::OrderedJson kept = load_config();
                    common::OrderedJson bad = kept;
                    bad["trading"]["enable_hard_usd_stop"] = "yes";
                    bad["trading"]["trailing_start"] = 8.5;
                    save_config(bad);
                    SettingsFrame* p = settings_page(c.window);
                    TradingConfigDialog* d = p ? p->configure_trading() : nullptr;
                    save_config(kept);
                    if (d) d->tabview->setCurrentIndex(3);
                    return d;
                  }});
  return list;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: gui_snapshots OUT_DIR [--scale N]\n";
    return 2;
  }
  const fs::path out = fs::absolute(argv[1]);
  // The environment is set here, before any thread starts.
  for (int i = 2; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--scale") ::setenv("QT_SCALE_FACTOR", argv[i + 1], 1);  // NOLINT(concurrency-mt-unsafe)
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);  // NOLINT(concurrency-mt-unsafe)
  char home_template[] = "/tmp/corvantis-snapshots-XXXXXX";
  const char* home = ::mkdtemp(home_template);
  if (!home) {
    std::cerr << "cannot create a private home folder\n";
    return 1;
  }
  ::setenv("HOME", home, 1);  // NOLINT(concurrency-mt-unsafe): before any thread, as above
  const auto keyring = std::make_shared<secrets::MemorySecretStore>();
  secrets::set_secret_store(keyring);
  fs::create_directories(out);

  int qt_argc = 1;
  char name[] = "gui_snapshots";
  char* qt_argv[] = {name, nullptr};
  CorvantisApplication app(qt_argc, qt_argv);
  apply_theme(app);
  register_default_pages();
  seed_home();

  int failures = 0;
  for (const View& view : views()) {
    // A fresh window per view, so that one view's state never shows in another's.
    CorvantisApp::Options options;
    options.ready_delay_ms = -1;
    options.api_url = "https://127.0.0.1:9";
    if (view.first_start)
      options.multi_account_manager =
          std::make_shared<trading::MultiAccountManager>(fs::path(home) / "first-start-accounts");
    WorkerPool::instance().reopen();
    if (view.locked_keyring) keyring->set_locked(true);
    auto window = std::make_unique<CorvantisApp>(options);
    window->move(0, 0);
    window->show();
    settle();
    Context context;
    context.window = window.get();
    QWidget* target = view.show(context);
    settle();
    const fs::path file = out / (view.file + ".png");
    if (!target || !target->grab().save(QString::fromStdString(file.string()))) {
      std::cerr << "could not render " << view.file << "\n";
      ++failures;
    } else {
      std::cout << file.string() << "\n";
    }
    for (auto& undo : context.undo) undo();
    window.reset();
    keyring->set_locked(false);
  }
  std::error_code ec;
  fs::remove_all(home, ec);
  return failures ? 1 : 0;
}

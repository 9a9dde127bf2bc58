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
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QTabWidget>
#include <QThread>

#include "app/common/json_file.h"
#include "app/gui/app_page.h"
#include "app/gui/auto_updater.h"
#include "app/gui/constants.h"
#include "app/gui/corvantis_app.h"
#include "app/gui/reports_frame.h"
#include "app/gui/settings_analyzer_ui.h"
#include "app/gui/trading_history_dialog.h"
#include "app/gui/theme.h"
#include "app/gui/utils.h"
#include "app/trading/multi_account_manager.h"
#include "platform/secrets/secret_store.h"
#include "app/gui/model/deals_terminal.h"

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
    r.status = trading::AccountStatus::CONNECTED;
    r.complete();
    registry[s.id] = r.to_json();
  }
  common::write_json_atomic(accounts / "account_registry.json", registry);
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

struct Context {
  CorvantisApp* window = nullptr;
  // Run after the picture is taken: puts back what the view changed.
  std::vector<std::function<void()>> undo;
};

// The Reports page over a year of 400 trades on six pairs, loaded, with the
// given tab in front.
ReportsFrame* reports_with_a_year(Context& c, int tab) {
  auto deals = std::make_shared<testsupport::DealsTerminal>();
  deals->deals = testsupport::simulated_year(400, common::now());
  deals->account = testsupport::account_with(25000, 25310.25);
  const auto previous = mt5::terminal();
  mt5::set_terminal(deals);
  c.undo.push_back([previous] { mt5::set_terminal(previous); });
  c.window->show_frame("Reports");
  auto* page = dynamic_cast<ReportsFrame*>(c.window->page("Reports"));
  if (!page) return nullptr;
  QElapsedTimer timer;
  timer.start();
  while (page->trade_history()->empty() && timer.elapsed() < 5000) settle(50);
  page->tabview()->setCurrentIndex(tab);
  return page;
}

struct View {
  std::string file;
  std::function<QWidget*(Context&)> show;
};

std::vector<View> views() {
  auto page = [](const char* name) {
    return [name](Context& c) -> QWidget* {
      c.window->show_frame(name);
      return c.window;
    };
  };
  return {
      {"main_dashboard", page("Dashboard")},
      {"main_signals", page("Signals")},
      {"main_settings", page("Settings")},
      {"main_reports", page("Reports")},
      {"reports_summary", [](Context& c) -> QWidget* { return reports_with_a_year(c, 0) ? c.window : nullptr; }},
      {"reports_daily_stats", [](Context& c) -> QWidget* { return reports_with_a_year(c, 1) ? c.window : nullptr; }},
      {"reports_performance", [](Context& c) -> QWidget* { return reports_with_a_year(c, 2) ? c.window : nullptr; }},
      {"reports_export", [](Context& c) -> QWidget* { return reports_with_a_year(c, 3) ? c.window : nullptr; }},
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
      {"dialog_accounts",
       [](Context& c) -> QWidget* {
         c.window->show_multi_accounts();
         return c.window->multi_account_dialog;
       }},
      {"toast",
       [](Context& c) -> QWidget* {
         c.window->show_notification(QStringLiteral("✅ MT5 account 5012345 configured"));
         auto toasts = c.window->findChildren<QWidget*>(QStringLiteral("toast"));
         return toasts.isEmpty() ? nullptr : toasts.back();
       }},
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: gui_snapshots OUT_DIR [--scale N]\n";
    return 2;
  }
  const fs::path out = fs::absolute(argv[1]);
  for (int i = 2; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--scale") ::setenv("QT_SCALE_FACTOR", argv[i + 1], 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  char home_template[] = "/tmp/corvantis-snapshots-XXXXXX";
  const char* home = ::mkdtemp(home_template);
  if (!home) {
    std::cerr << "cannot create a private home folder\n";
    return 1;
  }
  ::setenv("HOME", home, 1);
  secrets::set_secret_store(std::make_shared<secrets::MemorySecretStore>());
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
    WorkerPool::instance().reopen();
    auto window = std::make_unique<CorvantisApp>(options);
    window->move(0, 0);
    window->show();
    settle();
    Context context{window.get()};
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
  }
  std::error_code ec;
  fs::remove_all(home, ec);
  return failures ? 1 : 0;
}

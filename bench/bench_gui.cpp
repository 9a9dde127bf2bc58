// Start-up of the main window: from construction to its first painted frame
// (offscreen), the same from the start of the process for the first window,
// and the resident memory once the window stands.
//
//     build/bench/bench_gui
//
// Runs in a private home folder; the user's ~/.corvantis is not touched.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <QCoreApplication>
#include <QEvent>
#include <QThread>

#include <benchmark/benchmark.h>

#include "app/gui/shell/app_page.h"
#include "app/gui/shell/corvantis_app.h"
#include "app/gui/pages/dashboard.h"
#include "app/trading/engine/engine_events.h"
#include "app/gui/shell/constants.h"
#include "app/common/time.h"
#include "app/gui/shell/theme.h"
#include "app/gui/shell/utils.h"
#include "platform/secrets/secret_store.h"

using namespace corvantis;
using namespace corvantis::gui;

namespace {

// Seconds since this process started, from /proc.
double process_age_seconds() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long start_ticks = 0;
  for (int i = 3; i <= 22 && fields >> field; ++i)
    if (i == 22) start_ticks = std::stoull(field);
  std::ifstream uptime("/proc/uptime");
  double up = 0;
  uptime >> up;
  return up - static_cast<double>(start_ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  unsigned long long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

class FirstPaint : public QObject {
 public:
  bool painted = false;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) painted = true;
    return false;
  }
};

QApplication& application() {
  static std::unique_ptr<CorvantisApplication> app = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static char home_template[] = "/tmp/corvantis-bench-XXXXXX";
    if (const char* home = ::mkdtemp(home_template)) {
      ::setenv("HOME", home, 1);
      std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(home_template, ec);
      });
    }
    secrets::set_secret_store(std::make_shared<secrets::MemorySecretStore>());
    static int argc = 1;
    static char name[] = "bench_gui";
    static char* argv[] = {name, nullptr};
    auto a = std::make_unique<CorvantisApplication>(argc, argv);
    apply_theme(*a);
    register_default_pages();
    return a;
  }();
  return *app;
}

// Builds and shows a window and runs the event loop until it has painted.
std::unique_ptr<CorvantisApp> open_window() {
  CorvantisApp::Options options;
  options.ready_delay_ms = -1;  // no update check: no network in a benchmark
  WorkerPool::instance().reopen();
  auto window = std::make_unique<CorvantisApp>(options);
  FirstPaint probe;
  window->installEventFilter(&probe);
  window->show();
  while (!probe.painted) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::usleep(100);
  }
  window->removeEventFilter(&probe);
  return window;
}

void BM_MainWindowToFirstPaint(benchmark::State& state) {
  application();
  // The first window of the process, measured from the process's start
  // (once; every run reports it).
  static const std::pair<double, double> first = [] {
    auto window = open_window();
    return std::make_pair(process_age_seconds() * 1000.0, resident_mb());
  }();
  state.counters["process_start_to_first_paint_ms"] = first.first;
  state.counters["resident_mb_after_first_window"] = first.second;
  for (auto _ : state) {
    auto window = open_window();
    benchmark::DoNotOptimize(window.get());
    state.PauseTiming();
    window.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    state.ResumeTiming();
  }
  state.counters["resident_mb"] = resident_mb();
}
BENCHMARK(BM_MainWindowToFirstPaint)->Unit(benchmark::kMillisecond);

// What one heartbeat costs the GUI thread while trading: a "running" report
// with 20 open positions and scanner values for 10 pairs (positions moved,
// rows updated in place), then the beat's scanner tick and chip check.
void BM_DashboardHeartbeatWhileTrading(benchmark::State& state) {
  application();
  common::OrderedJson config = common::OrderedJson::object();
  const char* pairs[] = {"EURUSD", "GBPUSD", "USDJPY", "USDCAD", "AUDUSD",
                         "NZDUSD", "EURJPY", "GBPJPY", "EURGBP", "USDCHF"};
  config["symbols"] = common::OrderedJson::array();
  for (const char* p : pairs) config["symbols"].push_back(p);
  save_config(config);
  auto window = open_window();
  auto* page = static_cast<DashboardFrame*>(window->dashboard());
  // The program's clock moves two seconds a beat, so every report passes
  // the scanner's one-per-second limit: the worst case.
  auto clock = std::make_shared<common::ManualTimeSource>(common::now());
  common::set_time_source(clock);
  auto report = [&](int step) {
    trading::RunningStatus data;
    data.account = trading::RunningAccount{{{1}}, 10000.0, 10050.0 + step, std::nullopt};
    data.mode = trading::BotMode::TRADING;
    data.daily_trades = 3;
    data.max_trades_per_day = 20;
    data.symbols.assign(std::begin(pairs), std::end(pairs));
    for (int i = 0; i < 20; ++i) {
      trading::OpenPosition p;
      p.ticket = 1000 + i;
      p.symbol = pairs[i % 10];
      p.type = i % 2 ? "SELL" : "BUY";
      p.volume = 0.1;
      p.entry = 1.1;
      p.current = 1.1 + step * 1e-5;
      p.pnl = i - 10.0 + step;
      data.positions.push_back(p);
    }
    for (const char* p : pairs) {
      trading::ScannerSymbolData line;
      line.bid = 1.1 + step * 1e-5;
      line.ask = 1.1002;
      line.indicators = trading::QuickIndicators{45.0 + step % 20, 0.0012, "UP", 0, "WAIT"};
      data.symbols_data.emplace_back(p, line);
    }
    return trading::StatusUpdate{"running", std::nullopt, std::move(data), std::nullopt};
  };
  page->_update_from_engine(report(0));
  int step = 0;
  for (auto _ : state) {
    ++step;
    clock->advance(std::chrono::seconds(2));
    page->_update_from_engine(report(step));
    page->_heartbeat();
  }
  window.reset();
  common::set_time_source(nullptr);
}
BENCHMARK(BM_DashboardHeartbeatWhileTrading)->Unit(benchmark::kMillisecond);

}  // namespace

#pragma once
// Helpers of the GUI tests: waiting for the event loop without sleeping
// blindly, the program's clock under the test's control, and a fresh
// configuration folder per test.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <vector>
#include <sstream>
#include <memory>
#include <optional>
#include <string>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "app/common/json_file.h"
#include "app/common/logging.h"
#include "app/common/time.h"
#include "app/gui/shell/constants.h"
#include "app/gui/shell/engine_access.h"

namespace corvantis::gui::testing {

// Runs the event loop until `done` holds or `timeout_ms` pass; true when it holds.
inline bool wait_until(const std::function<bool()>& done, int timeout_ms = 5000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QThread::msleep(1);
  }
  return true;
}

// Whether the event loop, run until then, handles a timer event while
// `holds` is true: the GUI thread was free at that moment.
inline bool event_handled_while(const std::function<bool()>& holds) {
  QObject context;
  std::optional<bool> held;
  QTimer::singleShot(0, &context, [&] { held = holds(); });
  return wait_until([&] { return held.has_value(); }) && *held;
}

// Runs the event loop for `ms` milliseconds of real time.
inline void pump(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QThread::msleep(1);
  }
}

// Installs a manual clock for the test's lifetime.
struct ManualClock {
  // Tuesday 2026-03-10, 09:00 UTC: the same instant, and so the same prices
  // of the simulated market, in whatever zone the suite runs.
  std::shared_ptr<common::ManualTimeSource> clock =
      std::make_shared<common::ManualTimeSource>(common::from_utc(common::DateTime{2026, 3, 10, 9, 0, 0}));
  ManualClock() { common::set_time_source(clock); }
  ~ManualClock() { common::set_time_source(nullptr); }
  void advance(std::chrono::milliseconds d) { clock->advance(d); }
  common::TimePoint now() const { return clock->now(); }
};

// Captures what the program logs while it lives.
struct CapturedLog {
  std::ostringstream out;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  CapturedLog() { common::add_log_sink(sink); }
  ~CapturedLog() { common::remove_log_sink(sink); }
  std::string text() {
    sink->flush();
    return out.str();
  }
};

// Every test starts without a configuration folder, with an empty cache and
// without the symbols' digits a terminal of an earlier test told.
class GuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    std::filesystem::remove_all(CONFIG_DIR(), ec);
    invalidate_config_cache();
    forget_price_digits();
  }
  void TearDown() override { invalidate_config_cache(); }
};

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A running engine as the views see it: what they hand it is recorded (the
// views call it from workers, hence the lock), and its answers are set by
// the test. Installed as the current engine while it lives.
class FakeEngine : public EngineLink {
 public:
  std::mutex mutex;
  bool connected = false;
  std::map<std::string, EngineQuote> quotes;
  std::optional<double> balance;
  bool ml_models = false;
  std::vector<common::OrderedJson> reloads;
  std::vector<std::string> modes;
  std::vector<ManualOrder> orders;
  ManualOrderResult order_result{true, 4242, 1.23456, ""};

  bool is_connected() override {
    std::lock_guard lock(mutex);
    return connected;
  }
  std::optional<EngineQuote> quote(const std::string& symbol) override {
    std::lock_guard lock(mutex);
    const auto it = quotes.find(symbol);
    return it == quotes.end() ? std::nullopt : std::optional<EngineQuote>(it->second);
  }
  std::optional<double> account_balance() override {
    std::lock_guard lock(mutex);
    return balance;
  }
  bool predicts_with_ml() override {
    std::lock_guard lock(mutex);
    return ml_models;
  }
  void reload_settings(const common::OrderedJson& settings) override {
    std::lock_guard lock(mutex);
    reloads.push_back(settings);
  }
  void set_trading_mode(const std::string& mode) override {
    std::lock_guard lock(mutex);
    modes.push_back(mode);
  }
  ManualOrderResult send_market_order(const ManualOrder& order) override {
    std::lock_guard lock(mutex);
    orders.push_back(order);
    return order_result;
  }
  template <class F>
  auto locked(F f) {
    std::lock_guard lock(mutex);
    return f();
  }
};

// Installs a fresh FakeEngine as the current engine for its lifetime.
struct InstalledEngine {
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  InstalledEngine() {
    set_engine_provider([e = engine] { return std::static_pointer_cast<EngineLink>(e); });
  }
  ~InstalledEngine() { set_engine_provider({}); }
};

}  // namespace corvantis::gui::testing

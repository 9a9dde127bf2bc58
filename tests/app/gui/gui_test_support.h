#pragma once
// Helpers of the GUI tests: waiting for the event loop without sleeping
// blindly, the program's clock under the test's control, and a fresh
// configuration folder per test.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <memory>
#include <string>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "app/common/json_file.h"
#include "app/common/logging.h"
#include "app/common/time.h"
#include "app/gui/constants.h"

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
  std::shared_ptr<common::ManualTimeSource> clock =
      std::make_shared<common::ManualTimeSource>(common::from_local(common::DateTime{2026, 3, 10, 9, 0, 0}));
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

// Every test starts without a configuration folder and with an empty cache.
class GuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    std::filesystem::remove_all(CONFIG_DIR(), ec);
    invalidate_config_cache();
  }
  void TearDown() override { invalidate_config_cache(); }
};

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace corvantis::gui::testing

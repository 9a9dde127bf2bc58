#pragma once
// Helpers of the engine's tests: a simulated broker with a test account on
// the manual clock, placeholder machine learning (fast), and a recorder of
// everything the engine reports through its callbacks.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

#include "app/common/time.h"
#include "app/trading/engine/engine.h"
#include "app/trading/signals/imports.h"
#include "platform/mt5/simulated_terminal.h"
#include "support/simulated_broker.h"

namespace corvantis::trading::testing {

using testsupport::kTuesdayNoonUtc;

inline common::TimePoint utc(int year, int month, int day, int hour, int minute = 0, int second = 0) {
  common::DateTime d;
  d.year = year;
  d.month = month;
  d.day = day;
  d.hour = hour;
  d.minute = minute;
  d.second = second;
  return common::from_utc(d);
}

// Everything the engine reported, in order, from any thread.
class Reports {
 public:
  using Status = StatusUpdate;

  EngineArgs args(common::EngineSettings settings = nullptr) {
    EngineArgs a;
    a.settings = std::move(settings);
    a.on_status_change = [this](const StatusUpdate& s) {
      {
        std::unique_lock lock(mutex_);
        statuses_.push_back(s);
        cv_.notify_all();
        if (hold_running_pass_ && s.status == "running" && s.running) {
          held_ = true;
          cv_.notify_all();
          cv_.wait(lock, [this] { return !hold_running_pass_; });
          held_ = false;
        }
      }
    };
    a.on_trade = [this](const TradeEvent& t) {
      std::lock_guard lock(mutex_);
      trades_.push_back(t);
    };
    a.on_error = [this](const EngineError& e) {
      std::lock_guard lock(mutex_);
      errors_.push_back(e.error);
      cv_.notify_all();
    };
    a.on_mode_change = [this](const ModeChange& m) {
      std::lock_guard lock(mutex_);
      modes_.push_back(std::string(to_string(m.mode)) + " | " + m.reason);
    };
    return a;
  }

  std::vector<Status> statuses() const {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  std::vector<std::string> status_names() const {
    std::vector<std::string> out;
    for (const auto& s : statuses()) out.push_back(s.status);
    return out;
  }
  std::vector<TradeEvent> trades() const {
    std::lock_guard lock(mutex_);
    return trades_;
  }
  std::vector<std::string> errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  std::vector<std::string> modes() const {
    std::lock_guard lock(mutex_);
    return modes_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    statuses_.clear();
    errors_.clear();
    modes_.clear();
    trades_.clear();
  }

  // Waits (real time, bounded) until `n` statuses named `name` arrived.
  bool wait_for_status(const std::string& name, std::size_t n = 1,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
      std::size_t c = 0;
      for (const auto& s : statuses_) c += s.status == name;
      return c >= n;
    });
  }

  bool wait_for_errors(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return errors_.size() >= n; });
  }

  // While held, the trading thread stops inside its next "running" report:
  // a pass that takes as long as the test wants.
  void hold_running_pass(bool hold) {
    {
      std::lock_guard lock(mutex_);
      hold_running_pass_ = hold;
    }
    cv_.notify_all();
  }
  bool wait_until_held(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [this] { return held_; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Status> statuses_;
  std::vector<TradeEvent> trades_;
  std::vector<std::string> errors_;
  std::vector<std::string> modes_;
  bool hold_running_pass_ = false;
  bool held_ = false;
};

// A simulated broker with one test account (demo unless told otherwise),
// installed as the process's terminal; the manual clock at Tuesday noon
// UTC; the placeholder models.
class EngineTest : public ::testing::Test {
 public:
  static constexpr std::int64_t kLogin = 7001234;
  static constexpr const char* kPassword = "Engine-Test-Pw-4471";
  static constexpr const char* kServer = "Corvantis-Demo";

  void SetUp() override {
    clock = std::make_shared<common::ManualTimeSource>(common::from_seconds(kTuesdayNoonUtc));
    common::set_time_source(clock);
    // What the engines write under the user's folder (performance history,
    // known positions) stays inside the test, and starts empty: a process
    // id comes round again, and with it an earlier run's folder.
    std::filesystem::remove_all(home());
    ::setenv("HOME", home().c_str(), 1);
    broker = testsupport::make_test_broker();
    testsupport::add_test_account(*broker, kLogin, kPassword, 10000.0, "Engine Test");
    terminal = testsupport::install_terminal(broker);
    set_imports_for_testing(ImportsResult{});
  }

  void TearDown() override {
    broker->set_call_delay(std::chrono::milliseconds(0));
    mt5::reset_terminal();
    reset_imports();
    common::set_time_source(nullptr);
  }

  // Moves the clock on in `step`s until `n` statuses named `name` arrived:
  // the trading thread computes its waits from the clock at its own pace,
  // so a single jump could land before its wait began.
  bool advance_until_status(const std::string& name, std::size_t n,
                            std::chrono::milliseconds step = std::chrono::seconds(1)) {
    return advance_until([&] { return reports.wait_for_status(name, n, std::chrono::milliseconds(2)); }, step);
  }
  bool advance_until(const std::function<bool()>& done, std::chrono::milliseconds step = std::chrono::seconds(1)) {
    for (int i = 0; i < 20000; ++i) {
      if (done()) return true;
      clock->advance(step);
    }
    return false;
  }

  std::string home() const {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name)
      if (c == '/') c = '_';
    return (std::filesystem::temp_directory_path() / ("corvantis-engine-" + std::to_string(::getpid())) / name)
        .string();
  }

  common::EngineSettings credentials(common::OrderedJson extra = common::OrderedJson::object()) {
    common::OrderedJson s = {{"mt5_login", kLogin}, {"mt5_password", kPassword}, {"mt5_server", kServer}};
    for (const auto& [k, v] : extra.items()) s[k] = v;
    return common::make_settings(nlohmann::json(s));
  }

  std::shared_ptr<common::ManualTimeSource> clock;
  std::shared_ptr<mt5::SimulatedBroker> broker;
  std::shared_ptr<mt5::SimulatedTerminal> terminal;
  Reports reports;
};

}  // namespace corvantis::trading::testing

/*
 * Tests built on this fixture run with the process-wide time source on a manual clock and with log
 * output copied into a string stream. SetUp installs both and TearDown removes both, so a derived
 * class that overrides either has to call the base version too.
 */
#pragma once
// Shared by the position-management tests: a manual clock and a log capture.
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "app/common/logging.h"
#include "app/common/time.h"

namespace corvantis::test_support {

// 2025-03-01 12:00:00 UTC: noon keeps the local date away from midnight in
// every zone a test machine might use.
inline common::TimePoint test_epoch() {
  common::DateTime d;
  d.year = 2025;
  d.month = 3;
  d.day = 1;
  d.hour = 12;
  return common::from_utc(d);
}

class ClockAndLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<common::ManualTimeSource>(test_epoch());
    common::set_time_source(clock_);
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    common::add_log_sink(sink_);
    common::set_log_level(spdlog::level::debug);
  }
  void TearDown() override {
    // The sink writes into this fixture's own stream, so it must leave the logger before the
    // fixture is destroyed; otherwise later log lines would go to a dead stream.
    common::remove_log_sink(sink_);
    common::set_time_source(nullptr);
  }

  common::TimePoint now() const { return clock_->now(); }
  void advance_seconds(double s) {
    clock_->advance(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::duration<double>(s)));
  }
  common::TimePoint ago_seconds(double s) const {
    return clock_->now() - std::chrono::duration_cast<common::Clock::duration>(std::chrono::duration<double>(s));
  }
  std::string logs() {
    sink_->flush();
    return log_.str();
  }
  bool logged(const std::string& text) { return logs().find(text) != std::string::npos; }
  void clear_logs() {
    // str("") drops the captured text, while clear() only resets the stream's error flags.
    log_.str("");
    log_.clear();
  }

  std::shared_ptr<common::ManualTimeSource> clock_;

 private:
  std::ostringstream log_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace corvantis::test_support

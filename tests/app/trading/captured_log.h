/*
 * Attaches a spdlog sink when a CapturedLog is constructed and detaches it in the destructor, so
 * capture lasts exactly as long as the object. Every logged line is appended to the sink's list
 * under a mutex. The queries work on a copy taken under that mutex, so they can run while other
 * threads log.
 */
#pragma once
// Records what the program logs while a test runs, so a test can check the
// exact lines (logger, level, text) a behaviour produces.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "app/common/logging.h"

namespace corvantis::testsupport {

struct LogLine {
  std::string logger;
  spdlog::level::level_enum level;
  std::string text;
};

class CapturedLog {
 public:
  CapturedLog() : sink_(std::make_shared<Sink>()) {
    common::add_log_sink(sink_);
    common::set_log_level(spdlog::level::debug);
  }
  ~CapturedLog() { common::remove_log_sink(sink_); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<LogLine> lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
  }
  // Texts at `level` (all levels when omitted), in order.
  std::vector<std::string> texts(spdlog::level::level_enum level = spdlog::level::off) const {
    // The level off serves as the mark for "all levels".
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (level == spdlog::level::off || l.level == level) out.push_back(l.text);
    return out;
  }
  bool contains(const std::string& text) const {
    auto all = texts();
    return std::find(all.begin(), all.end(), text) != all.end();
  }
  // True when some line contains `fragment`.
  bool mentions(const std::string& fragment) const {
    for (const auto& t : texts())
      if (t.find(fragment) != std::string::npos) return true;
    return false;
  }
  std::size_t count(const std::string& text) const {
    auto all = texts();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), text));
  }
  void clear() {
    std::lock_guard lock(sink_->lines_mutex);
    sink_->lines.clear();
  }

 private:
  // base_sink holds its own mutex while it calls sink_it_, but lines() and clear() come in from
  // outside it, so the list needs lines_mutex as well.
  struct Sink final : spdlog::sinks::base_sink<std::mutex> {
    std::mutex lines_mutex;
    std::vector<LogLine> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(lines_mutex);
      // The message only refers to its name and text for the duration of the call, so both are
      // copied.
      lines.push_back({std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                       std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace corvantis::testsupport

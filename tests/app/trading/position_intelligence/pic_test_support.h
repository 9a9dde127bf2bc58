#pragma once
// Times and clocks shared by the position-intelligence tests.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/common/time.h"
#include "app/trading/position_intelligence/multi_timeframe_analyzer.h"

namespace corvantis::testsupport {

inline common::TimePoint at_utc(int y, int mo, int d, int h, int mi = 0, int s = 0, int us = 0) {
  common::DateTime dt;
  dt.year = y, dt.month = mo, dt.day = d, dt.hour = h, dt.minute = mi, dt.second = s, dt.microsecond = us;
  return common::from_utc(dt);
}

// Bars whose highs and lows lie `spread` above and below their closes.
inline trading::position_intelligence::OhlcSeries bars(const std::vector<double>& closes, double spread) {
  trading::position_intelligence::OhlcSeries s;
  s.closes = closes;
  for (double c : closes) {
    s.highs.push_back(c + spread);
    s.lows.push_back(c - spread);
  }
  return s;
}

// The lines of a text file.
inline std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A clock that moves on by `step` each time it is read, so any deadline
// passes within a read or two.
class RacingClock final : public common::TimeSource {
 public:
  RacingClock(common::TimePoint start, std::chrono::milliseconds step)
      : now_(start.time_since_epoch().count()),
        step_(std::chrono::duration_cast<common::Clock::duration>(step).count()) {}
  common::TimePoint now() const override { return common::TimePoint(common::Clock::duration(now_ += step_)); }

 private:
  mutable std::atomic<common::Clock::rep> now_;
  common::Clock::rep step_;
};

}  // namespace corvantis::testsupport

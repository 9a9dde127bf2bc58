#pragma once
// Stops new trading after a run of failed trades and lets it resume after a
// run of successes or a fixed time on the program's clock (UTC).
#include <optional>

#include "app/common/json_file.h"
#include "app/common/settings.h"
#include "app/common/time.h"

namespace corvantis::trading {

struct FailureBreakerStatus {
  bool is_broken = false;
  int failure_count = 0;
  int success_count = 0;
  std::optional<common::TimePoint> broken_since;
  // Only while tripped: minutes left until `can_trade` recovers by itself,
  // never below 0.
  std::optional<double> minutes_until_auto_recovery;

  // broken_since as zone-less UTC ISO text, or null.
  common::OrderedJson to_json() const;
};

class CircuitBreaker {
 public:
  // Thresholds are read from the engine's settings at each use.
  explicit CircuitBreaker(common::EngineSettings settings);

  void record_trade(bool success);
  // True when a trade may be attempted now; ends a trip whose time has run out.
  bool can_trade();
  // Never recovers the breaker, even when its time has run out.
  FailureBreakerStatus get_status() const;

 private:
  void trip();
  void recover();
  double minutes_since_trip() const;

  common::EngineSettings settings_;
  int failure_count_ = 0;
  int success_count_ = 0;
  bool is_broken_ = false;
  std::optional<common::TimePoint> broken_since_;
};

}  // namespace corvantis::trading

#pragma once
// An event flag (set, clear, wait with a time-out) whose time-outs run on the
// program's injected clock: a wait of 30 s ends when common::now() has moved
// 30 s on, so a test that moves a manual clock ends it without sleeping, and
// set() ends every wait at once.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "app/common/time.h"

namespace corvantis::common {

class Event {
 public:
  void set();
  void clear();
  bool is_set() const;
  // Waits until the event is set or `timeout` has passed on the injected
  // clock; true when the event is set.
  bool wait(std::chrono::duration<double> timeout);
  // Waits until the event is set or the injected clock reaches `deadline`.
  bool wait_until(TimePoint deadline);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Waits on `cv` (with `lock` held on entry and exit) until `done()` holds or
// the injected clock reaches `deadline`; returns done(). The system clock is
// waited on directly; another clock, which moves without notice, is looked
// at every few milliseconds.
bool wait_on_clock(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline,
                   const std::function<bool()>& done);

}  // namespace corvantis::common

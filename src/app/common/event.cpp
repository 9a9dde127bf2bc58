#include "app/common/event.h"

#include <algorithm>
#include <functional>

namespace corvantis::common {

bool wait_on_clock(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline,
                   const std::function<bool()>& done) {
  // A manual clock gives no notice when a test moves it on.
  constexpr auto kManualClockPoll = std::chrono::milliseconds(2);
  const bool system_clock = dynamic_cast<const SystemTimeSource*>(time_source().get()) != nullptr;
  while (!done()) {
    const TimePoint current = now();
    if (current >= deadline) return done();
    auto slice = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - current);
    if (!system_clock) slice = std::min<std::chrono::nanoseconds>(slice, kManualClockPoll);
    cv.wait_for(lock, slice);
  }
  return true;
}

void Event::set() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  cv_.notify_all();
}

void Event::clear() {
  std::lock_guard lock(mutex_);
  set_ = false;
}

bool Event::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

bool Event::wait(std::chrono::duration<double> timeout) {
  if (!(timeout.count() > 0)) return is_set();
  // Beyond a year is "until set" for every caller; it also keeps the
  // deadline inside the clock's range.
  const double seconds = std::min(timeout.count(), 366.0 * 24 * 3600);
  return wait_until(now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
}

bool Event::wait_until(TimePoint deadline) {
  std::unique_lock lock(mutex_);
  return wait_on_clock(cv_, lock, deadline, [this] { return set_; });
}

}  // namespace corvantis::common

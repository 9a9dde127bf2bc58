#pragma once
// The process's local time zone (the TZ variable) set for as long as the
// object lives, and the zone the process had given back afterwards. Tests
// whose expected days were worked out in one zone pin it, so that they pass
// in whatever zone the suite runs. Make it before the test starts threads:
// the C library reads TZ without a lock.
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace corvantis::testsupport {

class LocalZone {
 public:
  explicit LocalZone(const char* zone) {
    if (const char* before = std::getenv("TZ")) before_ = before;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (before_)
      ::setenv("TZ", before_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;

 private:
  std::optional<std::string> before_;
};

}  // namespace corvantis::testsupport

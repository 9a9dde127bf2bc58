#pragma once
// Time for every rule of the program: one injectable clock (tests set the
// time instead of sleeping), UTC and local views, and ISO-8601 text in the
// forms the stored files use.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace corvantis::common {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;
using Micros = std::chrono::microseconds;

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual TimePoint now() const = 0;
};

class SystemTimeSource final : public TimeSource {
 public:
  TimePoint now() const override { return Clock::now(); }
};

// A clock that only moves when told to; thread-safe.
class ManualTimeSource final : public TimeSource {
 public:
  explicit ManualTimeSource(TimePoint start = TimePoint{}) : now_(start) {}
  TimePoint now() const override;
  void set(TimePoint t);
  void advance(std::chrono::microseconds d);

 private:
  mutable std::mutex mutex_;
  TimePoint now_;
};

// The process-wide clock. Tests install a ManualTimeSource and restore the
// system clock afterwards (nullptr restores it).
void set_time_source(std::shared_ptr<TimeSource> source);
std::shared_ptr<TimeSource> time_source();
TimePoint now();

// Broken-down time. `weekday` is Monday 0 .. Sunday 6; `utc_offset_seconds`
// is the zone offset of a local view (0 for UTC).
struct DateTime {
  int year = 1970, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0, microsecond = 0;
  int weekday = 3;
  long utc_offset_seconds = 0;
};

DateTime to_utc(TimePoint t);
DateTime to_local(TimePoint t);
// Fields read as UTC / as local wall time (the local zone of the process).
TimePoint from_utc(const DateTime& d);
TimePoint from_local(const DateTime& d);

// "2026-12-17T05:58:18.123456+00:00" (microseconds left out when zero).
std::string iso_utc(TimePoint t);
// Zone-less local time: "2026-12-17T06:58:18.123456".
std::string iso_local(TimePoint t);
// Zone-less UTC wall time: "2026-12-17T05:58:18".
std::string iso_naive_utc(TimePoint t);
// Formats fields as ISO text; `with_offset` appends "+HH:MM".
std::string iso_format(const DateTime& d, bool with_offset);
// "YYYY-MM-DD" of the broken-down time.
std::string iso_date(const DateTime& d);

// iso_local of many instants, appended to a buffer (a report writes two per
// trade): the zone's offset is looked up once per hour of UTC, not once per
// instant, as a zone changes its offset at most once in an hour. One writer
// serves one batch of writing: it does not see a later change of the
// process's time zone.
class LocalIsoWriter {
 public:
  void append(std::string& out, TimePoint t);

 private:
  struct Hour {
    long long hour = 0;
    long offset = 0;
    bool known = false;   // offset holds for hour
    bool steady = false;  // the offset does not change within the hour
  };
  Hour hours_[8];  // the last hours seen (entries and exits interleave)
};

struct ParsedTime {
  TimePoint time;
  bool has_zone = false;
};
enum class ZonelessAs { Utc, Local };
// Reads "YYYY-MM-DD", "YYYY-MM-DDTHH:MM[:SS[.fff[fff]]]" with "T" or a space,
// and an optional "Z" or "+HH:MM"/"-HH:MM". A zone-less text is taken as
// `zoneless`. Returns nothing for text that is not such a time.
std::optional<ParsedTime> parse_iso(const std::string& text, ZonelessAs zoneless = ZonelessAs::Utc);

inline double to_seconds(TimePoint t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}
inline TimePoint from_seconds(double s) {
  return TimePoint(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)));
}

}  // namespace corvantis::common

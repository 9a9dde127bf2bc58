/*
 * Converts between clock time points, calendar fields and ISO 8601 text, and supplies the current
 * time from a source that can be replaced. On the way out a time point is split into whole seconds
 * and microseconds, broken into calendar fields and written as text. parse_iso goes the other way
 * and refuses what the clock or the calendar cannot hold. Local conversions follow the process's
 * time zone, and LocalIsoWriter remembers offsets by the hour to spare zone lookups.
 */
#include "app/common/time.h"

#include <cstdio>
#include <ctime>
#include <iterator>

#include <fmt/format.h>

namespace corvantis::common {

namespace {
std::mutex g_source_mutex;
// Null means the system clock; read and replaced under g_source_mutex.
std::shared_ptr<TimeSource> g_source;

std::shared_ptr<TimeSource> system_source() {
  static auto s = std::make_shared<SystemTimeSource>();
  return s;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long days_from_civil(long long y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day falls at the end of the year; January and February
  // belong to the year before. 2000-01-01 becomes year 1999, era 4, yoe 399, doy 306, doe 146037,
  // and the result is 10957.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down and keep yoe
  // within 0 to 399.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// The civil date of a count of days since 1970-01-01 (proleptic Gregorian).
void civil_from_days(long long z, long long& y, unsigned& m, unsigned& d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. The last term matters on the final day of an
  // era: doe 146096 gives 145999 / 365 = 399, where without it the result would be 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March as 0, so 10 and 11 are January and February, and the next line
  // moves those two into the following year.
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<long long>(yoe) + era * 400 + (m <= 2);
}

long local_offset(std::time_t secs) {
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm.tm_gmtoff;
}

DateTime from_tm(const std::tm& tm, long long micros, long offset) {
  DateTime d;
  d.year = tm.tm_year + 1900;
  d.month = tm.tm_mon + 1;
  d.day = tm.tm_mday;
  d.hour = tm.tm_hour;
  d.minute = tm.tm_min;
  d.second = tm.tm_sec;
  d.microsecond = static_cast<int>(micros);
  // tm_wday has Sunday as 0; this makes Monday 0 and Sunday 6.
  d.weekday = (tm.tm_wday + 6) % 7;
  d.utc_offset_seconds = offset;
  return d;
}

// True when whole second `secs` (and the second after it, for the
// microseconds) lies within the clock's range.
bool holds(long long secs) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  constexpr long long lo = duration_cast<seconds>(Clock::duration::min()).count();
  constexpr long long hi = duration_cast<seconds>(Clock::duration::max()).count();
  return secs > lo && secs < hi;
}

// Rounds the seconds down so that micros stays within 0 to 999999 before 1970 too: -1 microsecond
// becomes second -1 with 999999 microseconds.
void split(TimePoint t, std::time_t& secs, long long& micros) {
  auto us = std::chrono::duration_cast<Micros>(t.time_since_epoch()).count();
  long long s = us / 1000000;
  long long rem = us % 1000000;
  if (rem < 0) {
    rem += 1000000;
    s -= 1;
  }
  secs = static_cast<std::time_t>(s);
  micros = rem;
}
}  // namespace

TimePoint ManualTimeSource::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}
void ManualTimeSource::set(TimePoint t) {
  std::lock_guard lock(mutex_);
  now_ = t;
}
void ManualTimeSource::advance(std::chrono::microseconds d) {
  std::lock_guard lock(mutex_);
  now_ += std::chrono::duration_cast<Clock::duration>(d);
}

// A null source brings the system clock back.
void set_time_source(std::shared_ptr<TimeSource> source) {
  std::lock_guard lock(g_source_mutex);
  g_source = std::move(source);
}

// Returns a shared pointer, so a source replaced meanwhile stays alive for the caller, and its
// now() runs outside the lock.
std::shared_ptr<TimeSource> time_source() {
  std::lock_guard lock(g_source_mutex);
  return g_source ? g_source : system_source();
}

TimePoint now() { return time_source()->now(); }

DateTime to_utc(TimePoint t) {
  std::time_t secs;
  long long micros;
  split(t, secs, micros);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return from_tm(tm, micros, 0);
}

DateTime to_local(TimePoint t) {
  std::time_t secs;
  long long micros;
  split(t, secs, micros);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return from_tm(tm, micros, tm.tm_gmtoff);
}

// Takes the fields as UTC and ignores utc_offset_seconds. Days past the end of a month run on into
// the next one, which parse_iso relies on to detect them.
TimePoint from_utc(const DateTime& d) {
  long long days = days_from_civil(d.year, static_cast<unsigned>(d.month), static_cast<unsigned>(d.day));
  long long secs = days * 86400 + d.hour * 3600LL + d.minute * 60LL + d.second;
  return TimePoint(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(secs) + Micros(d.microsecond)));
}

TimePoint from_local(const DateTime& d) {
  std::tm tm{};
  tm.tm_year = d.year - 1900;
  tm.tm_mon = d.month - 1;
  tm.tm_mday = d.day;
  tm.tm_hour = d.hour;
  tm.tm_min = d.minute;
  tm.tm_sec = d.second;
  // A negative value leaves it to mktime to decide whether daylight saving time applies on that
  // date.
  tm.tm_isdst = -1;
  std::time_t secs = mktime(&tm);
  return TimePoint(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(secs) + Micros(d.microsecond)));
}

std::string iso_date(const DateTime& d) { return fmt::format("{:04d}-{:02d}-{:02d}", d.year, d.month, d.day); }

namespace {
// Writes v (0-99) as two digits.
char* two_digits(char* p, long v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}
}  // namespace

std::string iso_format(const DateTime& d, bool with_offset) {
  // Written digit by digit (reports write two of these per trade); fields
  // outside their usual widths take the general path below.
  auto fits = [](long v, long top) { return v >= 0 && v <= top; };
  // The size of the offset without its sign, so that -05:30 splits into 5 hours and 30 minutes;
  // the sign is written separately.
  const long off = d.utc_offset_seconds < 0 ? -d.utc_offset_seconds : d.utc_offset_seconds;
  if (fits(d.year, 9999) && fits(d.month, 99) && fits(d.day, 99) && fits(d.hour, 99) && fits(d.minute, 99) &&
      fits(d.second, 99) && fits(d.microsecond, 999999) && fits(off / 3600, 99)) {
    // The longest text is 32 characters: 19 for date and time, 7 for the fraction and 6 for the
    // offset.
    char buf[40];
    char* p = two_digits(two_digits(buf, d.year / 100), d.year % 100);
    *p++ = '-';
    p = two_digits(p, d.month);
    *p++ = '-';
    p = two_digits(p, d.day);
    *p++ = 'T';
    p = two_digits(p, d.hour);
    *p++ = ':';
    p = two_digits(p, d.minute);
    *p++ = ':';
    p = two_digits(p, d.second);
    // Zero microseconds are left out altogether, so the length of the text varies between times.
    if (d.microsecond) {
      *p++ = '.';
      // Written in pairs: 123456 gives 12, 34 and 56.
      p = two_digits(two_digits(two_digits(p, d.microsecond / 10000), d.microsecond / 100 % 100), d.microsecond % 100);
    }
    if (with_offset) {
      *p++ = d.utc_offset_seconds < 0 ? '-' : '+';
      p = two_digits(p, off / 3600);
      *p++ = ':';
      p = two_digits(p, (off % 3600) / 60);
    }
    return std::string(buf, p);
  }
  std::string s = fmt::format("{}T{:02d}:{:02d}:{:02d}", iso_date(d), d.hour, d.minute, d.second);
  if (d.microsecond) s += fmt::format(".{:06d}", d.microsecond);
  if (with_offset) {
    long off = d.utc_offset_seconds;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    s += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return s;
}

// Appends the same text as iso_local, but looks up the zone offset once per UTC hour and slot
// instead of on each call.
void LocalIsoWriter::append(std::string& out, TimePoint t) {
  std::time_t secs;
  long long micros;
  split(t, secs, micros);
  // Rounds down for times before 1970: second -1 belongs to hour -1, not hour 0.
  const long long hour = secs >= 0 ? secs / 3600 : (secs - 3599) / 3600;
  // Hours that share a slot replace each other; the unsigned cast keeps the index in range for
  // negative hours.
  Hour& h = hours_[static_cast<unsigned long long>(hour) % std::size(hours_)];
  if (!h.known || h.hour != hour) {
    h.hour = hour;
    h.known = true;
    h.offset = local_offset(static_cast<std::time_t>(hour * 3600));
    // Compares the offset at the first and last second of the hour. If they differ, no single
    // offset fits the hour and the slower path is taken.
    h.steady = h.offset == local_offset(static_cast<std::time_t>(hour * 3600 + 3599));
  }
  // Shifted by the offset, the count can be cut into days and seconds as if it were UTC, which
  // yields the local date and time.
  const long long local = static_cast<long long>(secs) + h.offset;
  long long y;
  unsigned m, d;
  const long long days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  civil_from_days(days, y, m, d);
  if (!h.steady || y < 0 || y > 9999) {
    out += iso_local(t);  // an hour with a change of offset, or a year of other width
    return;
  }
  const long long in_day = local - days * 86400;
  char buf[32];
  char* p = two_digits(two_digits(buf, static_cast<int>(y / 100)), static_cast<int>(y % 100));
  *p++ = '-';
  p = two_digits(p, static_cast<int>(m));
  *p++ = '-';
  p = two_digits(p, static_cast<int>(d));
  *p++ = 'T';
  p = two_digits(p, static_cast<int>(in_day / 3600));
  *p++ = ':';
  p = two_digits(p, static_cast<int>(in_day / 60 % 60));
  *p++ = ':';
  p = two_digits(p, static_cast<int>(in_day % 60));
  if (micros) {
    *p++ = '.';
    const int us = static_cast<int>(micros);
    p = two_digits(two_digits(two_digits(p, us / 10000), us / 100 % 100), us % 100);
  }
  out.append(buf, p);
}

std::string iso_utc(TimePoint t) { return iso_format(to_utc(t), true); }
std::string iso_local(TimePoint t) { return iso_format(to_local(t), false); }
std::string iso_naive_utc(TimePoint t) { return iso_format(to_utc(t), false); }

// Accepts a date alone, or a date with hours and minutes and optionally seconds, a fraction and a
// zone. Malformed text gives nullopt and does not throw.
std::optional<ParsedTime> parse_iso(const std::string& text, ZonelessAs zoneless) {
  const char* p = text.c_str();
  const char* end = p + text.size();
  // Reads exactly n digits; on failure neither the position nor `out` changes.
  auto digits = [&](int n, int& out) {
    if (end - p < n) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      if (p[i] < '0' || p[i] > '9') return false;
      v = v * 10 + (p[i] - '0');
    }
    out = v;
    p += n;
    return true;
  };
  auto lit = [&](char c) {
    if (p < end && *p == c) {
      ++p;
      return true;
    }
    return false;
  };
  DateTime d;
  if (!digits(4, d.year) || !lit('-') || !digits(2, d.month) || !lit('-') || !digits(2, d.day))
    return std::nullopt;
  bool has_zone = false;
  long offset = 0;
  if (p < end && (*p == 'T' || *p == ' ')) {
    ++p;
    if (!digits(2, d.hour) || !lit(':') || !digits(2, d.minute)) return std::nullopt;
    if (lit(':')) {
      if (!digits(2, d.second)) return std::nullopt;
      if (lit('.')) {
        const char* start = p;
        int frac = 0, n = 0;
        while (p < end && *p >= '0' && *p <= '9') {
          // Digits after the sixth are dropped without rounding. Shorter fractions are filled up
          // with zeros below, so ".5" means 500000 microseconds.
          if (n < 6) frac = frac * 10 + (*p - '0'), ++n;
          ++p;
        }
        const long ndig = p - start;
        if (ndig == 0) return std::nullopt;
        while (n < 6) frac *= 10, ++n;
        d.microsecond = frac;
      }
    }
    if (lit('Z')) {
      has_zone = true;
    } else if (p < end && (*p == '+' || *p == '-')) {
      int sign = *p == '-' ? -1 : 1;
      ++p;
      int hh = 0, mm = 0;
      if (!digits(2, hh) || !lit(':') || !digits(2, mm)) return std::nullopt;
      // The sign covers hours and minutes alike: "-05:30" gives -19800 seconds.
      offset = sign * (hh * 3600L + mm * 60L);
      has_zone = true;
    }
  }
  // Text left over after the last part makes the whole input invalid.
  if (p != end) return std::nullopt;
  if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > 31 || d.hour > 23 || d.minute > 59 ||
      d.second > 59)
    return std::nullopt;
  // The clock counts nanoseconds in 64 bits (about 1677 to 2262): a time
  // outside that range cannot be held and is refused, never wrapped. A day
  // of margin covers any zone offset.
  const long long secs =
      days_from_civil(d.year, static_cast<unsigned>(d.month), static_cast<unsigned>(d.day)) * 86400;
  if (!holds(secs - 86400) || !holds(secs + 2LL * 86400)) return std::nullopt;
  {
    // Reject dates such as February 30th that the arithmetic would roll over.
    DateTime check = to_utc(from_utc(d));
    // 2023-02-30 comes back as March 2, so the mismatch shows a day its month does not have.
    if (check.day != d.day || check.month != d.month) return std::nullopt;
  }
  ParsedTime out;
  out.has_zone = has_zone;
  if (has_zone) {
    // The fields are local to the written zone, so the offset is subtracted to reach UTC:
    // 12:00+02:00 is 10:00 UTC.
    out.time = from_utc(d) - std::chrono::seconds(offset);
  } else {
    // The caller's choice counts only for text without a zone; a written zone takes precedence.
    out.time = zoneless == ZonelessAs::Utc ? from_utc(d) : from_local(d);
  }
  return out;
}

}  // namespace corvantis::common

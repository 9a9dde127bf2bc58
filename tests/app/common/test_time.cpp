/*
 * Checks the ISO text written for instants, the parsing of such text back into instants, and the
 * replaceable clock behind now(). Expected instants are built from UTC fields, so they do not move
 * with the zone under test. Where local time matters, a guard sets the process's TZ for the length
 * of a scope, and the zone rules are spelled out in POSIX form.
 */
#include "app/common/time.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

using namespace corvantis::common;
using namespace std::chrono;

namespace {
// Both ends call tzset because localtime_r need not reread TZ by itself; without the call a
// changed variable could go unnoticed.
struct TzGuard {
  explicit TzGuard(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TzGuard() {
    unsetenv("TZ");
    tzset();
  }
};
TimePoint at(int y, int mo, int d, int h, int mi, int s, int us = 0) {
  DateTime dt;
  dt.year = y, dt.month = mo, dt.day = d, dt.hour = h, dt.minute = mi, dt.second = s, dt.microsecond = us;
  return from_utc(dt);
}
}  // namespace

TEST(IsoText, StoredForms) {
  // POSIX offsets count westward, so CET-1 lies one hour ahead of UTC. December adds 3600 seconds,
  // and July, in summer time, adds 7200, which carries 22:30 into the next day.
  TzGuard tz("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(iso_utc(at(2026, 12, 17, 5, 58, 18)), "2026-12-17T05:58:18+00:00");
  EXPECT_EQ(iso_utc(at(2026, 12, 17, 5, 58, 18, 123456)), "2026-12-17T05:58:18.123456+00:00");
  EXPECT_EQ(iso_naive_utc(at(2026, 1, 2, 3, 4, 5, 600)), "2026-01-02T03:04:05.000600");
  EXPECT_EQ(iso_local(at(2026, 12, 17, 5, 58, 18)), "2026-12-17T06:58:18");
  EXPECT_EQ(iso_local(at(2026, 7, 1, 22, 30, 0)), "2026-07-02T00:30:00");
  EXPECT_EQ(to_local(at(2026, 7, 1, 22, 30, 0)).utc_offset_seconds, 7200);
}

// Every field at the ends of its width, and values past them (which take
// the general formatting path).
TEST(IsoText, FieldsAtAndPastTheirWidths) {
  auto dt = [](int y, int mo, int d, int h, int mi, int s, int us, long off) {
    DateTime x;
    x.year = y, x.month = mo, x.day = d, x.hour = h, x.minute = mi, x.second = s, x.microsecond = us;
    x.utc_offset_seconds = off;
    return x;
  };
  struct Case {
    DateTime d;
    const char* with_offset;
  };
  // Offsets are in seconds east of UTC: 50400 is +14:00 and -34200 is -09:30. An offset of -1
  // keeps its sign though its minutes are zero, the year -1 counts its sign in the four places,
  // and 1000000 microseconds print as seven digits without carrying into the seconds.
  const Case cases[] = {
      {dt(1, 1, 1, 0, 0, 0, 0, 0), "0001-01-01T00:00:00+00:00"},
      {dt(9999, 12, 31, 23, 59, 59, 999999, 50400), "9999-12-31T23:59:59.999999+14:00"},
      {dt(2026, 3, 9, 7, 5, 4, 1, -34200), "2026-03-09T07:05:04.000001-09:30"},
      {dt(2026, 11, 28, 19, 48, 37, 654321, 19800), "2026-11-28T19:48:37.654321+05:30"},
      {dt(1970, 10, 10, 10, 10, 10, 100000, -1), "1970-10-10T10:10:10.100000-00:00"},
      {dt(10000, 1, 1, 0, 0, 0, 0, 0), "10000-01-01T00:00:00+00:00"},
      {dt(-1, 1, 1, 0, 0, 0, 0, 0), "-001-01-01T00:00:00+00:00"},
      {dt(2026, 1, 1, 0, 0, 0, 1000000, 0), "2026-01-01T00:00:00.1000000+00:00"},
      {dt(2026, 1, 1, 0, 0, 0, 0, 100 * 3600), "2026-01-01T00:00:00+100:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(iso_format(c.d, true), c.with_offset);
    const std::string plain = c.with_offset;
    // The offset's sign is the last plus or minus in the text, after the dashes of the date, so
    // cutting there leaves the form without an offset.
    EXPECT_EQ(iso_format(c.d, false), plain.substr(0, plain.find_last_of("+-")));
  }
}

// The report's batch writer gives iso_local's text for every instant: each
// minute around the changes of a summer-time zone, of one with half-hour
// offsets and of one whose summer time adds half an hour, instants before
// 1970 and with microseconds, entries and exits interleaved.
TEST(IsoText, BatchOfLocalTimesAsIsoLocalWritesThem) {
  for (const char* zone : {"CET-1CEST,M3.5.0,M10.5.0/3", "NST3:30NDT,M3.2.0,M11.1.0",
                           "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", "UTC0"}) {
    // The guard comes before the writer, and each zone gets a new writer, so nothing from one zone
    // reaches the next.
    TzGuard tz(zone);
    LocalIsoWriter writer;
    std::string batch, expected;
    auto both = [&](TimePoint t) {
      writer.append(batch, t);
      batch += '|';
      expected += iso_local(t) + "|";
    };
    for (const TimePoint base : {at(2026, 3, 29, 0, 0, 0), at(2026, 10, 25, 0, 0, 0), at(2026, 3, 8, 4, 0, 0),
                                 at(2026, 11, 1, 3, 0, 0), at(2026, 4, 4, 14, 0, 0), at(2026, 10, 3, 15, 0, 0),
                                 at(1969, 12, 31, 23, 0, 0)})
      for (int minute = 0; minute < 6 * 60; minute += 7) {
        // Every third step carries microseconds: minute 21 adds 31501. The largest, at minute 357,
        // is 535501, still under a second.
        both(base + minutes(minute) + microseconds(minute % 3 ? 0 : 1500 * minute + 1));
        // Instants do not simply rise: each goes 45 minutes ahead, and the next step falls back
        // 38.
        both(base + minutes(minute + 45));
      }
    EXPECT_EQ(batch, expected) << zone;
  }
}

TEST(IsoText, ParsesWhatPythonReadsAndRejectsTheRest) {
  struct Case {
    const char* text;
    TimePoint want;
    bool zone;
  } ok[] = {
      {"2026-12-17T05:58:18+00:00", at(2026, 12, 17, 5, 58, 18), true},
      {"2026-12-17T05:58:18Z", at(2026, 12, 17, 5, 58, 18), true},
      {"2026-12-17T07:58:18.5+02:00", at(2026, 12, 17, 5, 58, 18, 500000), true},
      {"2026-12-17T05:58:18.123456", at(2026, 12, 17, 5, 58, 18, 123456), false},
      {"2026-12-17 05:58", at(2026, 12, 17, 5, 58, 0), false},
      {"2026-12-17", at(2026, 12, 17, 0, 0, 0), false},
      {"2024-02-29T00:00:00", at(2024, 2, 29, 0, 0, 0), false},
  };
  for (const auto& c : ok) {
    auto p = parse_iso(c.text);
    ASSERT_TRUE(p) << c.text;
    EXPECT_EQ(p->time, c.want) << c.text;
    EXPECT_EQ(p->has_zone, c.zone) << c.text;
  }
  // Day 29 of February passes above for 2024 and fails here for 2025; an offset without its colon
  // and a dot without digits fail too.
  for (const char* bad : {"", "2026-13-01", "2026-02-30", "2025-02-29", "2026-12-17T25:00", "yesterday",
                          "2026-12-17T05:58:18.", "2026-12-17T05:58:18+0100", "2026-12-17T05:58:18 junk"})
    EXPECT_FALSE(parse_iso(bad)) << bad;
}

TEST(IsoText, TimesTheClockCannotHoldAreRefused) {
  // The clock counts nanoseconds in 64 bits: 1677-09-21 to 2262-04-11.
  for (const char* text : {"8229-06-18T10:00:00", "9999-12-31", "0001-01-01T00:00:00Z", "1677-01-01",
                           "2262-12-31T00:00:00+14:00"}) {
    EXPECT_FALSE(parse_iso(text)) << text;
    EXPECT_FALSE(parse_iso(text, ZonelessAs::Local)) << text;
  }
  // These two lie just inside the clock's range, so the refusals above cannot come from a limit
  // drawn much too tight.
  auto early = parse_iso("1678-01-01T00:00:00");
  ASSERT_TRUE(early);
  EXPECT_EQ(early->time, at(1678, 1, 1, 0, 0, 0));
  auto late = parse_iso("2262-04-01T00:00:00Z");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->time, at(2262, 4, 1, 0, 0, 0));
}

TEST(IsoText, ZonelessTextCanBeLocal) {
  TzGuard tz("EST5EDT,M3.2.0,M11.1.0");
  auto p = parse_iso("2026-12-17T00:00:00", ZonelessAs::Local);
  ASSERT_TRUE(p);
  // EST is five hours behind UTC in December, so local midnight is 05:00 UTC.
  EXPECT_EQ(p->time, at(2026, 12, 17, 5, 0, 0));
}

TEST(Clock, ManualSourceDrivesNow) {
  auto manual = std::make_shared<ManualTimeSource>(at(2026, 12, 18, 7, 59, 59));
  set_time_source(manual);
  EXPECT_EQ(iso_utc(now()), "2026-12-18T07:59:59+00:00");
  EXPECT_EQ(to_utc(now()).weekday, 4);  // Friday
  manual->advance(seconds(1));
  EXPECT_EQ(to_utc(now()).hour, 8);
  // The source set above serves every later call of now(), so a null puts the real clock back;
  // otherwise later tests in this process would see the frozen time.
  set_time_source(nullptr);
  EXPECT_GT(now(), at(2020, 1, 1, 0, 0, 0));
}

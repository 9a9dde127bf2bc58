/*
 * Checks when news events stop trading in a symbol, by loading small JSON calendars into a filter
 * and asking it about chosen instants. A refusal leaves an end time recorded for the symbol, and
 * later calls answer from that record until it runs out, so the order of calls within a test
 * matters. Settings are shared with the filter by pointer and may be changed between calls. The
 * upcoming-events query takes no instant, so its test installs a manual clock instead.
 */
#include "app/trading/market/news_filter.h"

#include <gtest/gtest.h>

#include "captured_log.h"

using namespace corvantis;
using namespace std::chrono_literals;
using trading::NewsFilter;

namespace {

// The default day matches the 2026-03-04 used in the calendar strings, so utc(13, 30) is half an
// hour before an event at 14:00.
common::TimePoint utc(int h, int m, int s = 0, int day = 4) {
  return common::from_utc(common::DateTime{2026, 3, day, h, m, s});
}

// Importance defaults to "high", the level that blocks even when no importance filter is set.
nlohmann::json event(const char* time, const char* symbol, const char* title, const char* importance = "high") {
  return {{"time", time}, {"symbol", symbol}, {"title", title}, {"importance", importance}};
}

class NewsFilterTest : public ::testing::Test {
 protected:
  // The time source is global: without this reset the manual clock of UpcomingEvents would outlive
  // its test.
  void TearDown() override { common::set_time_source(nullptr); }
  // Must stay declared before the filter, which is constructed from it; members are initialised in
  // declaration order.
  common::EngineSettings settings = common::make_settings();
  NewsFilter filter{settings};
};

}  // namespace

TEST_F(NewsFilterTest, BlackoutWindowIsInclusiveAtBothEnds) {
  filter.update_calendar(nlohmann::json::array({event("2026-03-04T14:00:00", "EURUSD", "ECB rate decision")}));
  struct Step {
    common::TimePoint at;
    bool allowed;
    const char* reason;
  } steps[] = {
      {utc(13, 29, 59), true, ""},
      {utc(13, 30), false, "High impact event: ECB rate decision"},
      {utc(14, 10), false, "Trading blocked until 2026-03-04 14:30:00"},
      {utc(14, 30), false, "High impact event: ECB rate decision"},  // expired entry, window still holds
      {utc(14, 30) + 1us, true, ""},
  };
  // The steps share one filter and must run in time order. The refusal at 13:30 records a block
  // until 14:30, which is why 14:10 gives the "blocked until" reason instead of naming the event.
  for (const Step& s : steps) {
    auto v = filter.can_trade("EURUSD", s.at);
    EXPECT_EQ(v.allowed, s.allowed) << s.reason;
    EXPECT_EQ(v.reason, s.reason);
  }
  // The last step, a microsecond past the window, also dropped the expired record.
  EXPECT_TRUE(filter.blocked_until().empty());
  EXPECT_TRUE(filter.can_trade("eurusd", utc(14, 0)).allowed);  // symbols match exactly
}

TEST_F(NewsFilterTest, BlackoutSettings) {
  filter.update_calendar(nlohmann::json::array({event("2026-03-04 14:00", "EURUSD", "NFP")}));
  // The older name of a trading configuration file is not read: 45 minutes
  // before the event lies outside the default 30.
  settings->merge({{"block_minutes_before", 60}});
  EXPECT_TRUE(filter.can_trade("EURUSD", utc(13, 15)).allowed);
  // The existing filter picks up the new values: 10 minutes before 14:00 makes 13:50 the first
  // blocked instant, and the fractional 5.5 minutes after ends the block at 14:05:30.
  settings->merge({{"news_blackout_before", 10}, {"news_blackout_after", 5.5}});
  EXPECT_TRUE(filter.can_trade("EURUSD", utc(13, 49, 59)).allowed);
  EXPECT_FALSE(filter.can_trade("EURUSD", utc(13, 50)).allowed);
  EXPECT_EQ(filter.blocked_until().at("EURUSD"), utc(14, 5, 30));

  // A new filter is needed because the first one still holds a block until 14:05:30, which would
  // refuse 13:59:59.
  NewsFilter other(settings);
  other.update_calendar(nlohmann::json::array({event("2026-03-04T14:00:00", "EURUSD", "NFP")}));
  // Zero is a real value, not "unset": the window opens at the event itself, whereas the default
  // of 30 would already block 13:59:59.
  settings->merge({{"news_blackout_before", 0}});
  EXPECT_TRUE(other.can_trade("EURUSD", utc(13, 59, 59)).allowed);
  EXPECT_FALSE(other.can_trade("EURUSD", utc(14, 0)).allowed);

  NewsFilter broken(settings);
  broken.update_calendar(nlohmann::json::array({event("2026-03-04T14:00:00", "EURUSD", "NFP")}));
  settings->merge({{"news_blackout_after", "half an hour"}});
  EXPECT_TRUE(broken.can_trade("GBPUSD", utc(14, 0)).allowed);  // no event measured
  EXPECT_THROW(broken.can_trade("EURUSD", utc(14, 0)), common::SettingsTypeError);
}

TEST_F(NewsFilterTest, FilterSwitchedOffKeepsRecordedBlocks) {
  filter.update_calendar(nlohmann::json::array({event("2026-03-04T14:00:00", "EURUSD", "CPI")}));
  EXPECT_FALSE(filter.can_trade("EURUSD", utc(14, 0)).allowed);
  // The number 0 switches the filter off just as false would.
  settings->merge({{"news_filter_enabled", 0}});
  auto v = filter.can_trade("EURUSD", utc(14, 1));
  EXPECT_TRUE(v.allowed);
  EXPECT_EQ(v.reason, "");
  settings->merge({{"news_filter_enabled", true}});
  // The reason shows that the block recorded at 14:00 survived the switch-off; a fresh measurement
  // would have named the event.
  EXPECT_EQ(filter.can_trade("EURUSD", utc(14, 2)).reason, "Trading blocked until 2026-03-04 14:30:00");
}

TEST_F(NewsFilterTest, ImportanceLevels) {
  // Levels match by exact spelling. "Medium" acts like the absent setting and blocks only high,
  // while "medium" blocks medium too. An entry without importance counts as medium, so "high" lets
  // it pass. Unknown levels such as "critical" do not block even under "all".
  struct Case {
    nlohmann::json filter;  // null: setting absent
    const char* importance;  // nullptr: entry without importance
    bool blocks;
  } cases[] = {
      {nullptr, "high", true},        {nullptr, "medium", false},   {"Medium", "medium", false},
      {"Medium", "high", true},       {"medium", "medium", true},   {"medium", "low", false},
      {"all", "low", true},           {"all", "critical", false},   {"all", nullptr, true},
      {"medium", nullptr, true},      {"high", nullptr, false},     {"high", "HIGH", false},
  };
  for (const Case& c : cases) {
    // Fresh settings and a fresh filter per case, so that no recorded block carries over into the
    // next one.
    auto s = common::make_settings();
    if (!c.filter.is_null()) s->set("filter_importance", c.filter);
    NewsFilter f(s);
    nlohmann::json e = event("2026-03-04T14:00:00", "EURUSD", "X");
    if (c.importance) e["importance"] = c.importance;
    else e.erase("importance");
    f.update_calendar(nlohmann::json::array({e}));
    EXPECT_EQ(!f.can_trade("EURUSD", utc(14, 0)).allowed, c.blocks)
        << c.filter << " / " << (c.importance ? c.importance : "(none)");
  }
}

TEST_F(NewsFilterTest, OverlappingEventsFirstInCalendarDecides) {
  filter.update_calendar(nlohmann::json::array({
      event("not a time", "EURUSD", "Broken"),
      event("2026-03-04T14:00:00", "EURUSD", "Late"),
      event("2026-03-04T13:45:00", "EURUSD", "Early"),
  }));
  // Both windows hold at 14:00 (Late 13:30 to 14:30, Early 13:15 to 14:15). Calendar order
  // decides, not event time, and the entry with the unreadable time is passed over.
  EXPECT_EQ(filter.can_trade("EURUSD", utc(14, 0)).reason, "High impact event: Late");
  EXPECT_EQ(filter.blocked_until().at("EURUSD"), utc(14, 30));
  // After the first block ends, only the other window could hold; here none does.
  EXPECT_TRUE(filter.can_trade("EURUSD", utc(14, 30) + 1us).allowed);

  // Going back to 14:25 works only because the call just above left no block standing; a calendar
  // update does not clear one. At 14:45 Late's block has ended, and Later's window (13:50 to
  // 14:50) takes over.
  filter.update_calendar(nlohmann::json::array({event("2026-03-04T14:00:00", "EURUSD", "Late"),
                                                event("2026-03-04T14:20:00", "EURUSD", "Later")}));
  EXPECT_EQ(filter.can_trade("EURUSD", utc(14, 25)).reason, "High impact event: Late");
  EXPECT_EQ(filter.can_trade("EURUSD", utc(14, 45)).reason, "High impact event: Later");
}

TEST_F(NewsFilterTest, CalendarUpdates) {
  testsupport::CapturedLog log;
  filter.update_calendar(nlohmann::json::array({event("2026-03-04T14:00:00", "EURUSD", "A")}));
  EXPECT_FALSE(filter.can_trade("EURUSD", utc(14, 0)).allowed);

  // An update is all or nothing: the entry 7 is not an object, so the valid event B is dropped
  // too, A stays, and no "Calendar updated" line is logged.
  EXPECT_THROW(filter.update_calendar(nlohmann::json::array({event("2026-03-04T15:00:00", "GBPUSD", "B"), 7})),
               std::invalid_argument);
  ASSERT_EQ(filter.events().size(), 1u);
  EXPECT_EQ(filter.events()[0].title, "A");

  // An empty object is accepted, with no time and the default importance.
  filter.update_calendar(nlohmann::json::array({nlohmann::json::object()}));
  EXPECT_FALSE(filter.events()[0].time);
  EXPECT_EQ(filter.events()[0].importance, "medium");

  filter.update_calendar(nlohmann::json::array());
  EXPECT_EQ(log.texts(spdlog::level::info),
            (std::vector<std::string>{"Calendar updated with 1 events", "Calendar updated with 1 events",
                                      "Calendar updated with 0 events"}));
  // The calendar is empty by now, yet the block recorded from event A still holds.
  EXPECT_EQ(filter.can_trade("EURUSD", utc(14, 10)).reason, "Trading blocked until 2026-03-04 14:30:00");
}

TEST_F(NewsFilterTest, UpcomingEvents) {
  // With now at 12:00 and 24 hours ahead, both ends count: 12:00:00 today and tomorrow are in,
  // 11:59:59 and 12:00:01 are out.
  common::set_time_source(std::make_shared<common::ManualTimeSource>(utc(12, 0)));
  filter.update_calendar(nlohmann::json::array({
      event("2026-03-04T12:00:00", "EURUSD", "Now", "low"),
      event("2026-03-04T11:59:59", "EURUSD", "Past"),
      event("2026-03-05T12:00:00", "EURUSD", "Cutoff", "medium"),
      event("2026-03-05T12:00:01", "EURUSD", "Too late"),
      event("2026-03-04T13:00:00", "GBPUSD", "Other pair"),
      event("2026-03-04T13:00", "EURUSD", "Short form"),
  }));
  auto titles = [&](double hours) {
    std::vector<std::string> out;
    for (const auto& e : filter.get_upcoming_events("EURUSD", hours)) out.push_back(e.title);
    return out;
  };
  // Results keep calendar order, so tomorrow's Cutoff precedes today's 13:00 event, and low and
  // medium events are listed whatever the blocking filter says.
  EXPECT_EQ(titles(24), (std::vector<std::string>{"Now", "Cutoff", "Short form"}));
  EXPECT_EQ(titles(0), std::vector<std::string>{"Now"});
  // A negative span puts the cutoff at 11:00, before now, so nothing can match.
  EXPECT_TRUE(titles(-1).empty());
  // Compared as text, so key order counts. The time stays as the calendar wrote it, without
  // seconds, and the symbol is left out.
  EXPECT_EQ(filter.get_upcoming_events("EURUSD")[2].to_json().dump(),
            R"({"time":"2026-03-04T13:00","title":"Short form","importance":"high"})");
}

// Whole seconds print no fraction; otherwise six digits follow, so 1500 microseconds become
// .001500.
TEST(NewsFilterText, EndTimeText) {
  EXPECT_EQ(trading::naive_utc_text(utc(9, 5, 7)), "2026-03-04 09:05:07");
  EXPECT_EQ(trading::naive_utc_text(utc(9, 5, 7) + 1500us), "2026-03-04 09:05:07.001500");
}

/*
 * Drives a PerformanceTracker through its public calls and compares its counters, log lines and
 * files with exact expected values. The fixture pins a time zone and a manual clock and gives each
 * test its own folder, so local dates, saved times and file contents can be predicted. Recording a
 * trade updates the counters and rewrites the history, which a second tracker on the same path
 * loads in its constructor. That is why many tests build another tracker to see what reached the
 * disk, and why a log capture must exist before the tracker whose loading it watches.
 */
#include "app/trading/positions/performance_tracker.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/common/paths.h"
#include "captured_log.h"
#include "platform/mt5/terminal.h"

using namespace corvantis;
using namespace std::chrono;
namespace fs = std::filesystem;
using trading::PerformanceTracker;
using Trade = trading::performance_tracker::Trade;

namespace {

// Central European time: local dates differ from UTC dates around midnight.
struct TzGuard {
  // The rule puts local time one hour ahead of UTC, and two hours ahead from the last Sunday of
  // March to the last Sunday of October. In 2025 summer time starts on 30 March, so the tests
  // around 31 March and 1 April run at two hours. tzset makes the C library take up the changed
  // variable.
  TzGuard() {
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  ~TzGuard() {
    unsetenv("TZ");
    tzset();
  }
};

// Reads the fields as wall time in the zone in force at the call, so a TzGuard must be alive for
// results to match the expected dates.
common::TimePoint local(int y, int mo, int d, int h, int mi, int s = 0) {
  common::DateTime dt;
  dt.year = y, dt.month = mo, dt.day = d, dt.hour = h, dt.minute = mi, dt.second = s;
  return common::from_local(dt);
}

// The default open time, the epoch, stands for "not given" and becomes 30 minutes before the
// close, giving a duration of 1800 seconds. Profit is given in dollars and turned into Money here.
Trade trade(const std::string& symbol, double profit, common::TimePoint close,
            common::TimePoint open = common::TimePoint{}) {
  if (open == common::TimePoint{}) open = close - minutes(30);
  return Trade(symbol, "BUY", 1.1, 1.2, 0.1, common::Money::from_dollars(profit), open, close);
}

// Binary mode keeps line endings as they are, which the CSV comparison with its "\r\n" relies on.
// A file that cannot be opened reads as an empty string.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the parent folder first, because tests remove the history's folder between cases. The
// stream is a temporary, closed at the end of the statement, so a tracker built on the next line
// reads the full text.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class TrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder named after the running test keeps one test's history from being loaded by another.
    // It is cleared at the start, not the end, so leftovers of an earlier run do no harm and the
    // files can be looked at afterwards.
    dir = fs::path(CORVANTIS_TEST_TMP) /
          ("tracker_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The logs folder is not created here: a test that writes no history itself leaves that to the
    // tracker's first save.
    path = dir / "logs" / "performance_history.json";
    // Noon on 14 March 2025, far from midnight, so the default "today" is the day most trades
    // close on. The test keeps a shared pointer to the source and can move the time after it is
    // installed.
    clock = std::make_shared<common::ManualTimeSource>(local(2025, 3, 14, 12, 0, 0));
    common::set_time_source(clock);
  }
  // The time source is set outside the fixture object, so it has to be taken out here or later
  // tests would run on this one's clock.
  void TearDown() override { common::set_time_source(nullptr); }

  // Finds copies by the ".corrupt-" part of their names, since the rest varies. The history's
  // folder must exist: directory_iterator throws otherwise.
  std::vector<fs::path> asides() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(path.parent_path()))
      if (e.path().filename().string().find(".corrupt-") != std::string::npos) out.push_back(e.path());
    return out;
  }

  // As a member it is built before SetUp runs, which already needs the zone for the clock's
  // starting time.
  TzGuard tz;
  fs::path dir, path;
  std::shared_ptr<common::ManualTimeSource> clock;
};

}  // namespace

// Two rules for a trade of nothing meet here. Profits of 10, -5 and 0 give the day, the symbol and
// the runs one win and two losses, while the overall statistics count one win, one loss and a
// third trade that is neither.
TEST_F(TrackerTest, RecordingCountsDaysRunsAndStatistics) {
  testsupport::CapturedLog log;
  PerformanceTracker t(path);
  for (double p : {10.0, -5.0, 0.0}) t.record_closed_trade(trade("EURUSD", p, local(2025, 3, 14, 10, 0)));

  auto days = t.daily_stats();
  ASSERT_EQ(days.size(), 1u);
  const auto& d = days.begin()->second;
  EXPECT_EQ(days.begin()->first, year{2025} / March / 14);
  EXPECT_EQ(d.trades, 3);
  EXPECT_EQ(d.wins, 1);
  EXPECT_EQ(d.losses, 2);  // the zero-profit trade counts as a loss here
  EXPECT_DOUBLE_EQ(d.pnl.dollars(), 5.0);
  EXPECT_EQ(t.win_streak(), 0);
  EXPECT_EQ(t.loss_streak(), 2);
  EXPECT_EQ(t.max_win_streak(), 1);
  EXPECT_EQ(t.max_loss_streak(), 2);

  auto s = t.get_stats();  // ... and as neither here
  EXPECT_EQ(s.total_trades, 3);
  EXPECT_EQ(s.winning_trades, 1);
  EXPECT_EQ(s.losing_trades, 1);
  // The zero trade still counts in the divisor: one win of three trades, not of two.
  EXPECT_DOUBLE_EQ(s.win_rate, 100.0 / 3.0);
  EXPECT_DOUBLE_EQ(s.total_pnl.dollars(), 5.0);
  EXPECT_DOUBLE_EQ(s.avg_win, 10.0);
  EXPECT_DOUBLE_EQ(s.avg_loss, -5.0);
  // Sum won over sum lost, as a positive number: 10 / 5 = 2.
  EXPECT_DOUBLE_EQ(s.profit_factor, 2.0);
  EXPECT_DOUBLE_EQ(s.largest_win.dollars(), 10.0);
  EXPECT_DOUBLE_EQ(s.largest_loss.dollars(), -5.0);

  auto sym = t.get_symbol_stats("EURUSD");
  EXPECT_EQ(sym.trades, 3);
  EXPECT_EQ(sym.wins, 1);
  EXPECT_EQ(sym.losses, 2);
  EXPECT_DOUBLE_EQ(sym.total_pnl.dollars(), 5.0);
  EXPECT_DOUBLE_EQ(sym.avg_pnl, 5.0 / 3.0);
  // Symbols are matched with their case. An unknown one answers with just its name and a count of
  // zero, without rates or sums.
  EXPECT_EQ(t.get_symbol_stats("eurusd").to_json().dump(), R"({"symbol":"eurusd","trades":0})");

  // The sign is always printed in these lines, also for zero, which shows as +0.00.
  auto lines = log.texts(spdlog::level::info);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Trade recorded: EURUSD BUY +10.00"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Trade recorded: EURUSD BUY -5.00"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Trade recorded: EURUSD BUY +0.00"), lines.end());
}

// A history written while profits were summed in doubles holds a trade that
// made nothing as -2.8e-17 and 0.30 as 0.30000000000000004: read back to the
// cent, the first is no loss (and no divisor of the profit factor).
TEST_F(TrackerTest, ProfitsAreReadAndCountedInCents) {
  // Doubled braces are literal braces to fmt; the single pairs take the profit, as raw text so
  // that its digits reach the file unrounded, and the minute. No duration is stored, and the
  // record must load without it.
  auto record = [](const char* profit, int minute) {
    return fmt::format(R"({{"symbol":"EURUSD","action":"BUY","entry":1.1,"exit":1.2,"size":0.1,"profit":{},)"
                       R"("open_time":"2025-03-14T09:00:00","close_time":"2025-03-14T09:{:02d}:00"}})",
                       profit, minute);
  };
  write(path, "{\"trades\":[" + record("5.0", 1) + "," + record("-2.7755575615628914e-17", 2) + "," +
                  record("0.30000000000000004", 3) + "]}");
  PerformanceTracker t(path);
  const auto s = t.get_stats();
  EXPECT_EQ(s.total_trades, 3);
  EXPECT_EQ(s.winning_trades, 2);
  EXPECT_EQ(s.losing_trades, 0);
  EXPECT_EQ(s.profit_factor, 0.0) << "no loss: nothing to divide by";
  // 500 + 0 + 30 cents; the comparison is exact because Money is compared, not doubles.
  EXPECT_EQ(s.total_pnl, common::Money::from_cents(530));
  EXPECT_EQ(s.to_json().dump().find("e-17"), std::string::npos);
  const auto day = t.get_daily_summary(year{2025} / March / 14);
  EXPECT_EQ(day.losses, 1);  // on the day's count a trade of nothing is no win
  EXPECT_EQ(day.pnl, common::Money::from_cents(530));

  // Recording saves the whole history again, so the two loaded odd values must now appear in the
  // file as 0.0 and 0.3.
  t.record_closed_trade(trade("EURUSD", 1.0, local(2025, 3, 14, 10, 0)));
  const std::string saved = read(path);
  EXPECT_NE(saved.find("\"profit\": 0.0,"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"profit\": 0.3,"), std::string::npos) << saved;
}

// Each row lists the profits in recording order, then the expected totals and runs. In the last
// row wins add up to 9 and losses to 3, so the factor is 3 and the average loss -1.5; the runs go
// loss, two wins, loss, win, leaving a current win run of 1 and a longest of 2.
TEST_F(TrackerTest, OverallStatisticsByProfitSequence) {
  struct Case {
    std::vector<double> profits;
    int wins, losses;
    double win_rate, profit_factor, avg_loss, largest_win, largest_loss;
    int win_run, loss_run, max_win, max_loss;
  } cases[] = {
      {{}, 0, 0, 0.0, 0.0, 0.0, 0.0, 0.0, 0, 0, 0, 0},
      {{3.0, 7.0}, 2, 0, 100.0, 0.0, 0.0, 7.0, 0.0, 2, 0, 2, 0},           // no loss: factor 0, not infinite
      {{-3.0, -7.0}, 0, 2, 0.0, 0.0, -5.0, 0.0, -7.0, 0, 2, 0, 2},
      {{1.0, 2.0, 3.0, 0.0}, 3, 0, 75.0, 0.0, 0.0, 3.0, 0.0, 0, 1, 3, 1},  // zero ends the win run
      {{-1.0, 4.0, 4.0, -2.0, 1.0}, 3, 2, 60.0, 3.0, -1.5, 4.0, -2.0, 1, 0, 2, 1},
  };
  for (const auto& c : cases) {
    // The cases share one path, so without this the next tracker would load the previous case's
    // trades and runs.
    fs::remove_all(path.parent_path());
    PerformanceTracker t(path);
    // The trades close at the same moment, so only the order of recording can shape the runs.
    for (double p : c.profits) t.record_closed_trade(trade("GBPUSD", p, local(2025, 3, 14, 9, 0)));
    auto s = t.get_overall_stats();
    SCOPED_TRACE(::testing::PrintToString(c.profits));
    EXPECT_EQ(s.total_trades, static_cast<int>(c.profits.size()));
    EXPECT_EQ(s.winning_trades, c.wins);
    EXPECT_EQ(s.losing_trades, c.losses);
    EXPECT_DOUBLE_EQ(s.win_rate, c.win_rate);
    EXPECT_DOUBLE_EQ(s.profit_factor, c.profit_factor);
    EXPECT_DOUBLE_EQ(s.avg_loss, c.avg_loss);
    EXPECT_DOUBLE_EQ(s.largest_win.dollars(), c.largest_win);
    EXPECT_DOUBLE_EQ(s.largest_loss.dollars(), c.largest_loss);
    EXPECT_EQ(t.win_streak(), c.win_run);
    EXPECT_EQ(t.loss_streak(), c.loss_run);
    EXPECT_EQ(t.max_win_streak(), c.max_win);
    EXPECT_EQ(t.max_loss_streak(), c.max_loss);
  }
}

// A trade belongs to the local day and month of its close, not of its opening. 00:10 on 1 April is
// 22:10 UTC on 31 March, so grouping by UTC date would put it in the wrong day and also the wrong
// month.
TEST_F(TrackerTest, DaysAndMonthsFollowTheLocalCalendar) {
  PerformanceTracker t(path);
  // Closed at 00:10 local time on the 1st of April, opened the day before.
  t.record_closed_trade(trade("USDJPY", 4.0, local(2025, 4, 1, 0, 10), local(2025, 3, 31, 22, 0)));
  // Recorded second though it closed first: days and months must not depend on the order of
  // recording.
  t.record_closed_trade(trade("USDJPY", -1.0, local(2025, 3, 31, 23, 50)));

  auto april1 = t.get_daily_summary(year{2025} / April / 1);
  EXPECT_EQ(april1.to_json().dump(),
            R"({"date":"2025-04-01","trades":1,"wins":1,"losses":0,"win_rate":100.0,"pnl":4.0})");
  // Taken before asking about a day without trades, to show that the query does not insert an
  // empty entry into the day map.
  auto days_before = t.daily_stats().size();
  EXPECT_EQ(t.get_daily_summary(year{2025} / May / 2).to_json().dump(),
            R"({"date":"2025-05-02","trades":0,"wins":0,"losses":0,"win_rate":0.0,"pnl":0.0})");
  EXPECT_EQ(t.daily_stats().size(), days_before);  // asking added no day
  // With no date given the summary takes today from the time source, one minute before local
  // midnight, and so finds just the losing trade of 31 March.
  clock->set(local(2025, 3, 31, 23, 59));
  EXPECT_EQ(t.get_daily_summary().date, "2025-03-31");
  EXPECT_EQ(t.get_daily_summary().trades, 1);

  EXPECT_EQ(t.get_monthly_summary(2025, 4).to_json().dump(),
            R"({"year":2025,"month":4,"trades":1,"wins":1,"losses":0,"win_rate":100.0,"total_pnl":4.0})");
  EXPECT_EQ(t.get_monthly_summary(2025, 3).losses, 1);
  // A month without trades leaves out wins, rate and sum, unlike an empty day, which lists them as
  // zeros.
  EXPECT_EQ(t.get_monthly_summary(2024, 4).to_json().dump(), R"({"year":2024,"month":4,"trades":0})");
  // 13 and 0 lie just outside the valid months on either side; they are refused with an exception,
  // not answered as empty months.
  EXPECT_THROW(t.get_monthly_summary(2025, 13), std::invalid_argument);
  EXPECT_THROW(t.get_monthly_summary(2025, 0), std::invalid_argument);
}

TEST_F(TrackerTest, HistoryFileIsWrittenExactlyAndReadBack) {
  {
    PerformanceTracker t(path);
    // From 09:05:07 to 10:00:00.25 is 54 minutes and 53.25 seconds, hence the 3293.25 stored as
    // duration.
    t.record_closed_trade(Trade("EURUSD", "BUY", 1.0825, 1.0850, 0.1, common::Money::from_dollars(25.0), local(2025, 3, 14, 9, 5, 7),
                                local(2025, 3, 14, 10, 0, 0) + microseconds(250000)));
    // Moves the clock between the two saves, so saved_at in the file proves that the second
    // recording wrote it anew.
    clock->set(local(2025, 3, 14, 12, 0, 0) + microseconds(5));
    t.record_closed_trade(Trade("GBP\xC2\xA3", "SELL", 1.27, 1.28, 1.0, common::Money::from_dollars(-10.0), local(2025, 3, 14, 11, 0, 0),
                                local(2025, 3, 14, 11, 30, 0)));
  }
  // The exact text is the file format: keys in this order, two-space indents, whole amounts with
  // ".0", non-ASCII letters escaped, local times without a zone and no final newline. Fractions of
  // a second take six digits and are left out when zero, as the two close times show.
  EXPECT_EQ(read(path),
            "{\n"
            "  \"trades\": [\n"
            "    {\n"
            "      \"symbol\": \"EURUSD\",\n"
            "      \"action\": \"BUY\",\n"
            "      \"entry\": 1.0825,\n"
            "      \"exit\": 1.085,\n"
            "      \"size\": 0.1,\n"
            "      \"profit\": 25.0,\n"
            "      \"open_time\": \"2025-03-14T09:05:07\",\n"
            "      \"close_time\": \"2025-03-14T10:00:00.250000\",\n"
            "      \"duration_seconds\": 3293.25\n"
            "    },\n"
            "    {\n"
            "      \"symbol\": \"GBP\\u00a3\",\n"
            "      \"action\": \"SELL\",\n"
            "      \"entry\": 1.27,\n"
            "      \"exit\": 1.28,\n"
            "      \"size\": 1.0,\n"
            "      \"profit\": -10.0,\n"
            "      \"open_time\": \"2025-03-14T11:00:00\",\n"
            "      \"close_time\": \"2025-03-14T11:30:00\",\n"
            "      \"duration_seconds\": 1800.0\n"
            "    }\n"
            "  ],\n"
            "  \"streaks\": {\n"
            "    \"current_win\": 0,\n"
            "    \"current_loss\": 1,\n"
            "    \"max_win\": 1,\n"
            "    \"max_loss\": 1\n"
            "  },\n"
            "  \"saved_at\": \"2025-03-14T12:00:00.000005\"\n"
            "}");

  testsupport::CapturedLog log;
  PerformanceTracker again(path);
  EXPECT_TRUE(log.contains("Loaded 2 trades from disk"));
  auto trades = again.closed_trades();
  ASSERT_EQ(trades.size(), 2u);
  EXPECT_EQ(trades[0].close_time, local(2025, 3, 14, 10, 0, 0) + microseconds(250000));
  EXPECT_EQ(trades[1].symbol, "GBP\xC2\xA3");
  // The second trade lost, so the run of one loss comes back from the stored streaks.
  EXPECT_EQ(again.loss_streak(), 1);
  EXPECT_EQ(again.get_daily_summary(year{2025} / March / 14).trades, 2);

  // The next trade is added after the loaded ones, with the runs carried on.
  again.record_closed_trade(trade("EURUSD", 5.0, local(2025, 3, 14, 13, 0)));
  // A third tracker checks the file rather than memory: the win ended the loss run and began a win
  // run of 1, while the longest loss run stayed at 1.
  PerformanceTracker third(path);
  EXPECT_EQ(third.closed_trades().size(), 3u);
  EXPECT_EQ(third.closed_trades()[2].profit, common::Money::from_cents(500));
  EXPECT_EQ(third.win_streak(), 1);
  EXPECT_EQ(third.max_loss_streak(), 1);
}

// Separates two kinds of bad record. A missing field, an unparsable time text or a profit given as
// text costs only that record; a time given as a number, or a record that is no object, ends the
// load with a warning. The trades read before that point stay, but the later ones and the stored
// runs are not taken. Either way the file is copied aside.
TEST_F(TrackerTest, LoadingToleratesWhatItCan) {
  // The stored duration is wrong on purpose; the last check of the test depends on it.
  const std::string ok1 =
      R"({"symbol":"EURUSD","action":"BUY","entry":1.1,"exit":1.2,"size":0.1,"profit":3.0,"open_time":"2025-03-14T09:00:00","close_time":"2025-03-14T09:30:00","duration_seconds":99999})";
  // Its open time has a space instead of the "T" between date and time, which must be accepted
  // too.
  const std::string ok2 =
      R"({"symbol":"GBPUSD","action":"SELL","entry":1.3,"exit":1.2,"size":0.2,"profit":-1.0,"open_time":"2025-03-14 10:00:00","close_time":"2025-03-14T11:00:00"})";
  const std::string no_profit =
      R"({"symbol":"X","action":"BUY","entry":1,"exit":1,"size":1,"open_time":"2025-03-14T09:00:00","close_time":"2025-03-14T09:30:00"})";
  const std::string bad_time =
      R"({"symbol":"X","action":"BUY","entry":1,"exit":1,"size":1,"profit":1,"open_time":"2025-03-14T09:00:00","close_time":"yesterday"})";
  const std::string numeric_time =
      R"({"symbol":"X","action":"BUY","entry":1,"exit":1,"size":1,"profit":1,"open_time":"2025-03-14T09:00:00","close_time":1741940000})";
  const std::string text_profit =
      R"({"symbol":"X","action":"BUY","entry":1,"exit":1,"size":1,"profit":"12","open_time":"2025-03-14T09:00:00","close_time":"2025-03-14T09:30:00"})";
  // These runs do not follow from the trades in the cases, so a tracker that worked them out again
  // would be told apart from one that restores them. Without this block the runs start at zero,
  // even after a winning trade.
  const std::string streaks = R"("streaks":{"current_win":2,"current_loss":0,"max_win":7,"max_loss":4})";

  struct Case {
    const char* name;
    std::string file;
    std::size_t trades;
    int win_run, max_win;
    const char* debug_line;    // "" when none
    bool warning;              // "Failed to load performance data: ..."
    bool copy_kept;            // the file is kept beside the history
  } cases[] = {
      {"empty list, stored runs", "{\"trades\":[]," + streaks + "}", 0, 2, 7, "", false, false},
      {"no streaks", "{\"trades\":[" + ok1 + "]}", 1, 0, 0, "", false, false},
      {"runs restored as stored", "{\"trades\":[" + ok1 + "," + ok2 + "]," + streaks + "}", 2, 2, 7, "", false,
       false},
      {"missing profit skipped", "{\"trades\":[" + ok1 + "," + no_profit + "," + ok2 + "]}", 2, 0, 0,
       "Skipping malformed trade record: 'profit'", false, true},
      {"unparsable time skipped", "{\"trades\":[" + bad_time + "," + ok1 + "]}", 1, 0, 0,
       "Skipping malformed trade record: Invalid isoformat string: 'yesterday'", false, true},
      {"text profit skipped", "{\"trades\":[" + text_profit + "]}", 0, 0, 0,
       "Skipping malformed trade record: 'profit' is not a number", false, true},
      {"numeric time ends the load", "{\"trades\":[" + ok1 + "," + numeric_time + "," + ok2 + "]," + streaks + "}",
       1, 0, 0, "", true, true},
      {"number record ends the load", "{\"trades\":[" + ok1 + ",5," + ok2 + "]," + streaks + "}", 1, 0, 0, "",
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Also removes the copies set aside by the previous case, which would upset the count of
    // copies below.
    fs::remove_all(path.parent_path());
    write(path, c.file);
    testsupport::CapturedLog log;
    PerformanceTracker t(path);
    EXPECT_EQ(t.closed_trades().size(), c.trades);
    EXPECT_EQ(t.win_streak(), c.win_run);
    EXPECT_EQ(t.max_win_streak(), c.max_win);
    if (*c.debug_line) {
      EXPECT_TRUE(log.contains(c.debug_line)) << ::testing::PrintToString(log.texts());
    }
    bool warned = false;
    for (const auto& line : log.texts(spdlog::level::warn))
      warned |= line.rfind("Failed to load performance data: ", 0) == 0;
    EXPECT_EQ(warned, c.warning);
    // The closing "Loaded" line is expected only of a load that reached the end, and it counts the
    // records kept, not those in the file.
    if (!c.warning) {
      EXPECT_TRUE(log.contains("Loaded " + std::to_string(c.trades) + " trades from disk"));
    }
    auto kept = asides();
    ASSERT_EQ(kept.size(), c.copy_kept ? 1u : 0u);
    if (c.copy_kept) {
      // The copy holds the whole original text, including the records that did load, and is in
      // place before anything is recorded.
      EXPECT_EQ(read(kept[0]), c.file);
      // Recording writes what the tracker holds; the copy keeps the rest.
      t.record_closed_trade(trade("EURUSD", 1.0, local(2025, 3, 14, 12, 0)));
      EXPECT_EQ(read(kept[0]), c.file);
      // One more than was loaded: the save wrote the kept trades and the new one, and none of the
      // bad records came back into the history.
      EXPECT_EQ(PerformanceTracker(path).closed_trades().size(), c.trades + 1);
    }
  }
  // A loaded trade's duration follows its times, not the stored number.
  write(path, "{\"trades\":[" + ok1 + "]}");
  // 09:00 to 09:30 is 1800 seconds, against the 99999 in the record.
  EXPECT_DOUBLE_EQ(PerformanceTracker(path).closed_trades()[0].duration, 1800.0);
}

TEST_F(TrackerTest, DamagedOrUnreadableHistoryIsNeverWrittenOver) {
  // Not JSON: set aside, the tracker starts empty and writes a new file.
  write(path, "{\"trades\": [");
  {
    testsupport::CapturedLog log;
    PerformanceTracker t(path);
    EXPECT_TRUE(t.closed_trades().empty());
    EXPECT_TRUE(log.mentions("Failed to load performance data: "));
    t.record_closed_trade(trade("EURUSD", 2.0, local(2025, 3, 14, 12, 0)));
  }
  ASSERT_EQ(asides().size(), 1u);
  EXPECT_EQ(read(asides()[0]), "{\"trades\": [");
  // The replacement file is a valid history holding just the trade recorded after the failed load.
  EXPECT_EQ(PerformanceTracker(path).closed_trades().size(), 1u);

  // Something in the file's place that cannot be read stays as it is.
  fs::remove_all(path.parent_path());
  // Puts a folder with content at the history's own path, so the path exists but can be neither
  // read nor replaced as a file.
  fs::create_directories(path / "inside");
  {
    testsupport::CapturedLog log;
    PerformanceTracker t(path);
    t.record_closed_trade(trade("EURUSD", 2.0, local(2025, 3, 14, 12, 0)));
    EXPECT_EQ(t.closed_trades().size(), 1u);  // still recorded in memory
    EXPECT_TRUE(log.mentions("Failed to persist performance data: "));
  }
  EXPECT_TRUE(fs::is_directory(path / "inside"));
}

TEST_F(TrackerTest, DefaultHistoryLivesInThePrivateUserFolder) {
  PerformanceTracker t;
  EXPECT_EQ(t.persist_path(), common::user_dir() / "logs" / "performance_history.json");
  // Removed after the tracker is built, so the file whose permissions are checked below is one
  // that this save created.
  fs::remove(t.persist_path());
  t.record_closed_trade(trade("EURUSD", 1.0, local(2025, 3, 14, 12, 0)));
  ASSERT_TRUE(fs::exists(t.persist_path()));
  // The mask keeps the read, write and execute bits of owner, group and others and drops special
  // bits. The file must be 0600 and its folder 0700.
  EXPECT_EQ(fs::status(t.persist_path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(t.persist_path().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  // The default path lies outside the test's own folder, so the trade must be taken out or a later
  // run would load it.
  fs::remove(t.persist_path());
}

TEST_F(TrackerTest, SaveFailureKeepsTheTradeAndIsReported) {
  // A plain file stands where the history's folder would be, so the folder cannot be made and the
  // save must fail. Recording must not throw; it keeps the trade and logs a warning.
  write(dir / "blocker", "a file where a folder should be");
  testsupport::CapturedLog log;
  PerformanceTracker t(dir / "blocker" / "history.json");
  t.record_closed_trade(trade("EURUSD", 1.0, local(2025, 3, 14, 12, 0)));
  EXPECT_EQ(t.closed_trades().size(), 1u);
  bool warned = false;
  for (const auto& line : log.texts(spdlog::level::warn))
    warned |= line.rfind("Failed to persist performance data: ", 0) == 0;
  EXPECT_TRUE(warned);
}

TEST_F(TrackerTest, TradeCsvExport) {
  PerformanceTracker t(path);
  // An export without trades succeeds and writes the header alone.
  EXPECT_TRUE(t.export_trades_csv(dir / "empty.csv"));
  EXPECT_EQ(read(dir / "empty.csv"), "symbol,action,entry,exit,size,profit,open_time,close_time,duration_seconds\r\n");

  // The comma in the symbol forces quotes around that field, while the negative profit stays a
  // plain number.
  t.record_closed_trade(Trade("EUR,USD", "BUY", 1.1, 1.25, 1.0, common::Money::from_dollars(-7.5), local(2025, 3, 14, 9, 0),
                              local(2025, 3, 14, 9, 0, 30)));
  // A symbol starting with "=" would be run as a formula by a spreadsheet, so it gets a leading
  // apostrophe, and its inner quotes are doubled. The close is a minute before the opening, and
  // the duration is exported as -60.0, not cut to zero.
  t.record_closed_trade(Trade("=HYPERLINK(\"x\")", "SELL", 1e-05, 2.0, 0.01, common::Money::from_dollars(3.0), local(2025, 3, 14, 9, 0),
                              local(2025, 3, 14, 8, 59)));
  ASSERT_TRUE(t.export_trades_csv(dir / "trades.csv"));
  EXPECT_EQ(read(dir / "trades.csv"),
            "symbol,action,entry,exit,size,profit,open_time,close_time,duration_seconds\r\n"
            "\"EUR,USD\",BUY,1.1,1.25,1.0,-7.5,2025-03-14T09:00:00,2025-03-14T09:00:30,30.0\r\n"
            "\"'=HYPERLINK(\"\"x\"\")\",SELL,1e-05,2.0,0.01,3.0,2025-03-14T09:00:00,2025-03-14T08:59:00,-60.0\r\n");

  testsupport::CapturedLog log;
  // The export does not create missing folders: it returns false, logs the error and leaves
  // nothing behind.
  EXPECT_FALSE(t.export_trades_csv(dir / "no" / "such" / "folder.csv"));
  EXPECT_FALSE(fs::exists(dir / "no"));
  EXPECT_TRUE(log.mentions("Export error: "));
}

// Size, exit, profit and close time come from the arguments, the rest from the position. Needs no
// fixture, as its times are counted from the epoch and do not depend on a zone.
TEST(ClosedTradeFromPosition, TakesSideOpeningAndRealisedMoney) {
  mt5::TradePosition p;
  p.symbol = "EURUSD.m";
  p.type = mt5::POSITION_TYPE_SELL;
  p.price_open = 1.0850;
  p.time = 1741940000;
  // Differs from the whole-second time by 123 ms, to show which of the two is used: 3600 s less
  // 0.123 s gives the 3599.877 checked below.
  p.time_msc = 1741940000123;
  auto close = common::TimePoint(seconds(1741943600));
  auto t = trading::performance_tracker::closed_trade_from_position(p, 0.05, 1.0800, common::Money::from_cents(1250), close);
  EXPECT_EQ(t.symbol, "EURUSD.m");
  EXPECT_EQ(t.action, "SELL");
  EXPECT_EQ(t.entry, 1.0850);
  EXPECT_EQ(t.exit, 1.0800);
  EXPECT_EQ(t.size, 0.05);
  EXPECT_EQ(t.profit, common::Money::from_cents(1250));
  EXPECT_DOUBLE_EQ(t.duration, 3599.877);
  p.type = mt5::POSITION_TYPE_BUY;
  EXPECT_EQ(trading::performance_tracker::closed_trade_from_position(p, 0.05, 1.08, common::Money(), close).action, "BUY");
}

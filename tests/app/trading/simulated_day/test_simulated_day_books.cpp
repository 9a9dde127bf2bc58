// A day of simulated trading reconciled with the broker: the day's P/L the
// engine reports to the dashboard and the chat is equity less the day's
// starting equity after every pass, and once the day is flat the reports'
// net for the day (page and report files alike) is the change of the
// broker's balance. Replay a seed with SIMULATED_DAY_SEED=<n>.
#include <gtest/gtest.h>

#include "app/gui/model/reports_model.h"
#include "app/ledger/day.h"
#include "app/reports/generator.h"
#include "simulated_day_harness.h"

using namespace corvantis;
using namespace corvantis::trading;
using namespace corvantis::trading::testing;
using common::OrderedJson;
using common::TimePoint;

TEST_F(SimulatedDayTest, TheDaysFiguresReconcileWithTheBroker) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  auto engine = start_engine(day_settings("hybrid"));
  const auto opening = sim->account_info();
  ASSERT_TRUE(opening);
  ASSERT_TRUE(sim->positions_get()->empty());
  const double start_equity = opening->equity;  // nothing open: the balance

  std::size_t checked = 0;
  auto check = [&] {
    // Every pass's report carries the account and the day's P/L of one moment.
    const auto statuses = reports.statuses();
    for (; checked < statuses.size(); ++checked) {
      const auto& s = statuses[checked];
      if (!s.running || !s.running->account) continue;
      ASSERT_TRUE(s.running->daily_pl);
      const double equity = s.running->account->equity;
      EXPECT_NEAR(*s.running->daily_pl, equity - start_equity, 0.005) << "at " << s.running->timestamp;
    }
  };
  run_until(*engine, kDayEnd - 1800, check);
  EXPECT_GT(events_of("trade_executed"), 0u) << "passes " << passes;

  // The day ends flat.
  engine->close_all_positions();
  ASSERT_TRUE(sim->positions_get()->empty());
  run_until(*engine, kDayEnd, check);
  EXPECT_NEAR(engine->daily_pnl().value_or(-1e9), sim->account_info()->equity - start_equity, 0.005) << "what the chat shows";

  const auto closing = sim->account_info();
  const auto load = gui::model::load_history();
  ASSERT_TRUE(load.ok) << load.message;
  const auto books = gui::model::export_books(*load.history, "1", "", "", common::now());
  EXPECT_GT(books.trades.size(), 0u);
  EXPECT_EQ(books.initial_balance, common::Money::from_dollars(opening->balance));
  EXPECT_EQ(books.final_balance, common::Money::from_dollars(closing->balance));
  EXPECT_EQ(books.net, common::Money::from_dollars(closing->balance) - common::Money::from_dollars(opening->balance))
      << "the day's net is the balance's change";

  const auto page = gui::model::compute_trade_history_stats(books);
  EXPECT_EQ(page.net_profit, books.net);
  const reports::ReportGenerator files(books.trades, books.initial_balance, books.final_balance);
  EXPECT_EQ(files.summary().net_profit, books.net);
  EXPECT_EQ(files.summary().total_trades, page.total_trades);
  EXPECT_DOUBLE_EQ(files.summary().win_rate, page.win_rate);
  EXPECT_EQ(files.summary().final_balance, common::Money::from_dollars(closing->balance));
}

// Positions held over midnight: after every pass, on both days, the day's
// P/L the engine reports to the dashboard and the chat is equity less the
// equity at that day's UTC midnight, with the money paid in or out since
// taken out. It holds across a restart after midnight, and after a start
// that did not see midnight at all (the figure is then worked out from the
// prices at 00:00).
TEST_F(SimulatedDayTest, OverMidnightTheDayIsEquityAgainstItsMidnight) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  const std::int64_t midnight = kDayStart - kDayStart % 86400 + 86400;
  clock->set(common::from_seconds(static_cast<double>(midnight - 3600)));
  // Trading hours up to midnight: a trade by hand, like the engine's own,
  // waits for them.
  OrderedJson settings = day_settings("hybrid");
  settings["end_hour"] = 24;
  auto engine = start_engine(settings);
  run_until(*engine, midnight - 1800);
  // The chat bot's trades, half an hour before midnight.
  manual_trade(*engine, "EURUSD", "BUY", 0.15);
  manual_trade(*engine, "USDJPY", "SELL", 0.10);
  manual_trade(*engine, "EURJPY", "BUY", 0.10);

  // The account opened on the first day: its day began with nothing.
  std::map<std::string, double> start_of;
  start_of[common::iso_date(common::to_utc(clock->now()))] = 0.0;
  std::size_t checked = 0;
  int checks = 0;
  auto check = [&] {
    const TimePoint now = clock->now();
    const std::string day = common::iso_date(common::to_utc(now));
    ASSERT_TRUE(start_of.count(day)) << day;
    double moved = 0.0;
    for (const auto& d : deals_of(*sim))
      if (!is_trade(d) && common::from_seconds(static_cast<double>(d.time)) >= ledger::trading_day_start(now))
        moved += money_of(d);
    const auto statuses = reports.statuses();
    std::optional<double> last;
    for (; checked < statuses.size(); ++checked) {
      const auto& s = statuses[checked];
      if (!s.running || !s.running->account) continue;
      const double equity = s.running->account->equity;
      last = s.running->daily_pl;
      EXPECT_NEAR(*last, equity - start_of[day] - moved, 0.005) << "at " << s.running->timestamp;
      ++checks;
    }
    if (last) {
      EXPECT_EQ(engine->daily_pnl(), last) << "/stats says what the dashboard shows";
    }
  };
  run_until(*engine, midnight, check);
  // The engine's pass comes at midnight: the broker's equity then is the
  // new day's start.
  ASSERT_LT(common::to_seconds(clock->now()) - static_cast<double>(midnight), 0.002);
  ASSERT_FALSE(own_positions().empty()) << "positions are held over midnight";
  start_of[common::iso_date(common::to_utc(clock->now()))] = sim->account_info()->equity;

  run_until(*engine, midnight + 1800, check);
  ASSERT_TRUE(broker->deposit(kLogin, 300.0));
  run_until(*engine, midnight + 3600, check);
  ASSERT_TRUE(broker->deposit(kLogin, -100.0));
  run_until(*engine, midnight + 5400, check);

  // A restart: the day's start as it was recorded at midnight.
  engine->disconnect();
  engine = start_engine(settings);
  run_until(*engine, midnight + 7200, check);
  // A start after a night the program did not run: worked out from the
  // prices at 00:00.
  engine->disconnect();
  std::filesystem::remove(ledger::day_start_equity_path());
  engine = start_engine(settings);
  run_until(*engine, midnight + 9000, check);
  EXPECT_GT(checks, 100);
}

// A day of simulated trading reconciled with the broker: the day's P/L the
// engine reports to the dashboard and the chat is equity less the day's
// starting equity after every pass, and once the day is flat the reports'
// net for the day (page and report files alike) is the change of the
// broker's balance. Replay a seed with SIMULATED_DAY_SEED=<n>.
#include <gtest/gtest.h>

#include "app/gui/model/reports_model.h"
#include "app/reports/generator.h"
#include "simulated_day_harness.h"

using namespace corvantis;
using namespace corvantis::trading;
using namespace corvantis::trading::testing;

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
      if (s.status != "running" || !s.data.contains("account")) continue;
      ASSERT_TRUE(s.data.contains("daily_pl"));
      const double equity = s.data["account"]["equity"].get<double>();
      EXPECT_NEAR(s.data["daily_pl"].get<double>(), equity - start_equity, 0.005)
          << "at " << s.data.value("timestamp", std::string());
    }
  };
  run_until(*engine, kDayEnd - 1800, check);
  EXPECT_GT(events_of("trade_executed"), 0u) << "passes " << passes;

  // The day ends flat.
  engine->close_all_positions();
  ASSERT_TRUE(sim->positions_get()->empty());
  run_until(*engine, kDayEnd, check);
  EXPECT_NEAR(engine->daily_pnl(), sim->account_info()->equity - start_equity, 0.005) << "what the chat shows";

  const auto closing = sim->account_info();
  const auto load = gui::model::load_history();
  ASSERT_TRUE(load.ok) << load.message;
  const auto books = gui::model::export_books(*load.history, "1", "", "", common::now());
  EXPECT_GT(books.trades.size(), 0u);
  EXPECT_NEAR(books.initial_balance, opening->balance, 0.005);
  EXPECT_NEAR(books.final_balance, closing->balance, 0.005);
  EXPECT_NEAR(books.net, closing->balance - opening->balance, 0.005) << "the day's net is the balance's change";

  const auto page = gui::model::compute_trade_history_stats(books);
  EXPECT_NEAR(page.net_profit, books.net, 1e-9);
  const reports::ReportGenerator files(books.trades, books.initial_balance, books.final_balance);
  EXPECT_NEAR(files.summary().net_profit, books.net, 1e-9);
  EXPECT_EQ(files.summary().total_trades, page.total_trades);
  EXPECT_DOUBLE_EQ(files.summary().win_rate, page.win_rate);
  EXPECT_NEAR(files.summary().final_balance, closing->balance, 0.005);
}

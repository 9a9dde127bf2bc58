// Report summary statistics, trades from the deal history, and the CSV and
// JSON report files.
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <regex>

#include <gtest/gtest.h>

#include "app/common/pytext.h"
#include "app/reports/reports.h"
#include "platform/mt5/simulated_terminal.h"
#include "report_test_support.h"
#include "support/two_days_of_deals.h"

using namespace corvantis;
using namespace corvantis::reports;
using namespace corvantis::reports::testing;
using namespace std::chrono;
using common::Money;
using namespace common::money_literals;

namespace {
// Expected profit factor when trades exist but none of them lost money, even if none won either;
// with no trades at all the expected factor is 0.
constexpr double kInf = std::numeric_limits<double>::infinity();
}

// ---------------------------------------------------------------------------
// Summary

TEST_F(ReportTest, SummaryOfTheWorkedExample) {
  // The balance curve runs 10000, 10100, 10050, 10050, 10080. The trade with zero profit counts in
  // total_trades but as neither a win nor a loss, so the win rate is 2 of 4 and not 2 of 3.
  ReportGenerator g(trades_with({100, -50, 0, 30}));
  const auto& s = g.summary();
  EXPECT_EQ(s.period_start, local(2025, 3, 1, 9));
  EXPECT_EQ(s.period_end, local(2025, 3, 1, 13));
  EXPECT_EQ(s.total_trades, 4);
  EXPECT_EQ(s.winning_trades, 2);
  EXPECT_EQ(s.losing_trades, 1);
  EXPECT_DOUBLE_EQ(s.win_rate, 50.0);
  EXPECT_DOUBLE_EQ(s.total_profit.dollars(), 130.0);
  EXPECT_DOUBLE_EQ(s.gross_profit.dollars(), 130.0);
  // Losses are reported as positive amounts: total_loss, average_loss and largest_loss are all 50
  // here, although the trade's profit is -50. Net profit is therefore 130 - 50 = 80 and the profit
  // factor 130 / 50 = 2.6.
  EXPECT_DOUBLE_EQ(s.total_loss.dollars(), 50.0);
  EXPECT_DOUBLE_EQ(s.net_profit.dollars(), 80.0);
  EXPECT_DOUBLE_EQ(s.profit_factor, 2.6);
  EXPECT_DOUBLE_EQ(s.average_win, 65.0);
  EXPECT_DOUBLE_EQ(s.average_loss, 50.0);
  EXPECT_DOUBLE_EQ(s.largest_win.dollars(), 100.0);
  EXPECT_DOUBLE_EQ(s.largest_loss.dollars(), 50.0);
  EXPECT_DOUBLE_EQ(s.max_drawdown.dollars(), 50.0);  // from the peak 10100, not from 10000
  EXPECT_DOUBLE_EQ(s.max_drawdown_percent, 50.0 / 10100.0 * 100.0);
  // Returns 0.01, -0.005, 0, 0.003: mean 0.002, sample deviation
  // sqrt(1.18e-4 / 3), as the reports page and a spreadsheet's STDEV take it.
  EXPECT_NEAR(s.sharpe_ratio, 0.002 / std::sqrt(1.18e-4 / 3) * std::sqrt(252.0), 1e-9);
  // The same ratio as a plain number, so an error shared by the formula above and the code would
  // still show up. Each return is a trade's money over the initial balance, not over the running
  // one: 30 / 10000 = 0.003 for the last trade.
  EXPECT_NEAR(s.sharpe_ratio, 5.06, 0.005);
  EXPECT_DOUBLE_EQ(s.initial_balance.dollars(), 10000.0);
  EXPECT_DOUBLE_EQ(s.final_balance.dollars(), 10080.0);
  EXPECT_DOUBLE_EQ(s.return_percent, 0.8);
}

TEST_F(ReportTest, DeepestFallInMoneyDecidesTheDrawdownPercent) {
  // Dips of 100 (1.0 % of 10000) and 101 (0.92 % of 11000): the larger money
  // fall wins with its own percentage.
  const auto s = ReportGenerator(trades_with({-100, 1100, -101})).summary();
  // The curve runs 10000, 9900, 11000, 10899. The peak moves up to 11000 before the second dip, so
  // that dip is measured from there.
  EXPECT_DOUBLE_EQ(s.max_drawdown.dollars(), 101.0);
  EXPECT_DOUBLE_EQ(s.max_drawdown_percent, 101.0 / 11000.0 * 100.0);
  // A rising curve has no drawdown.
  const auto up = ReportGenerator(trades_with({1, 2, 3})).summary();
  EXPECT_EQ(up.max_drawdown.dollars(), 0.0);
  EXPECT_EQ(up.max_drawdown_percent, 0.0);
}

TEST_F(ReportTest, SummaryEdgeCases) {
  // One row per input, with losses and drawdown as positive amounts. In "no winning trade" the
  // curve falls 10000, 9990, 9960, which gives a drawdown of 40 or 0.4 %, an average loss of 20
  // and a largest loss of 30.
  struct Case {
    const char* name;
    std::vector<double> profits;
    int wins, losses;
    double win_rate, profit_factor, average_win, average_loss, largest_win, largest_loss;
    // A negative sharpe marks a row whose ratio is not checked. The rows that expect 0 are those
    // without a usable deviation: fewer than two returns, or returns that are all equal, where a
    // division by the deviation would have no finite result.
    double max_drawdown, max_drawdown_percent, sharpe, final_balance, return_percent;
  } cases[] = {
      {"empty", {}, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10000, 0},
      {"only zero profits", {0, 0}, 0, 0, 0, kInf, 0, 0, 0, 0, 0, 0, 0, 10000, 0},
      {"no losing trade", {10, 30}, 2, 0, 100, kInf, 20, 0, 30, 0, 0, 0, -1, 10040, 0.4},
      {"no winning trade", {-10, -30}, 0, 2, 0, 0, 0, 20, 0, 30, 40, 0.4, -1, 9960, -0.4},
      {"one loss", {-200}, 0, 1, 0, 0, 0, 200, 0, 200, 200, 2.0, 0, 9800, -2.0},
      {"equal profits", {5, 5, 5}, 3, 0, 100, kInf, 5, 0, 5, 0, 0, 0, 0, 10015, 0.15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = ReportGenerator(trades_with(c.profits)).summary();
    EXPECT_EQ(s.total_trades, static_cast<int>(c.profits.size()));
    EXPECT_EQ(s.winning_trades, c.wins);
    EXPECT_EQ(s.losing_trades, c.losses);
    EXPECT_DOUBLE_EQ(s.win_rate, c.win_rate);
    // Compared exactly because kInf is among the expected values: EXPECT_DOUBLE_EQ allows a few
    // units in the last place and would take the largest finite double for infinity.
    EXPECT_EQ(s.profit_factor, c.profit_factor);
    EXPECT_DOUBLE_EQ(s.average_win, c.average_win);
    EXPECT_DOUBLE_EQ(s.average_loss, c.average_loss);
    EXPECT_DOUBLE_EQ(s.largest_win.dollars(), c.largest_win);
    EXPECT_DOUBLE_EQ(s.largest_loss.dollars(), c.largest_loss);
    EXPECT_DOUBLE_EQ(s.max_drawdown.dollars(), c.max_drawdown);
    EXPECT_DOUBLE_EQ(s.max_drawdown_percent, c.max_drawdown_percent);
    if (c.sharpe >= 0) {
      EXPECT_EQ(s.sharpe_ratio, c.sharpe);
    }
    EXPECT_DOUBLE_EQ(s.initial_balance.dollars(), 10000.0);
    EXPECT_DOUBLE_EQ(s.final_balance.dollars(), c.final_balance);
    EXPECT_DOUBLE_EQ(s.return_percent, c.return_percent);
  }
  // The empty summary's period is the current time.
  const auto empty = ReportGenerator({}).summary();
  // Exact equality works because the fixture's clock moves only when a test moves it, so the time
  // read inside summary() and the time read here are the same.
  EXPECT_EQ(empty.period_start, clock->now());
  EXPECT_EQ(empty.period_end, clock->now());
}

// Trades are sorted by entry time, and trades with equal entry times keep the order in which the
// caller gave them. Here d stands before c in the list and both enter on 3 March at 9, so ticket 4
// comes before ticket 3.
TEST_F(ReportTest, TradesAreHeldInStableEntryOrder) {
  auto a = make_trade(1, 10, local(2025, 3, 2, 9), local(2025, 3, 9, 9));  // exits last of all
  auto b = make_trade(2, 20, local(2025, 3, 1, 9));
  auto c = make_trade(3, 30, local(2025, 3, 3, 9));
  auto d = make_trade(4, 40, local(2025, 3, 3, 9));  // same entry time as c
  std::vector<Trade> given = {d, a, c, b};
  ReportGenerator g(given);
  std::vector<std::uint64_t> order;
  for (const auto& t : g.trades()) order.push_back(t.ticket);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{2, 1, 4, 3}));
  // The generator sorts its own copy; ticket 4 is still first in the caller's vector.
  EXPECT_EQ(given.front().ticket, 4u);  // the caller's list is untouched
  // The period ends at the exit of the last-entered trade, not the latest exit.
  EXPECT_EQ(g.summary().period_end, c.exit_time);
}

TEST_F(ReportTest, ATradesMoneyCountsItsSwapAndCommission) {
  // Profits 12.5, -3 and 1; swap -0.25 and commission -1.50 on each: the
  // third trade's profit does not cover its costs.
  auto trades = trades_with({12.5, -3.0, 1.0});
  // With costs of 1.75 on each, the trades' money becomes 10.75, -4.75 and -0.75. Whether a trade
  // is a win or a loss follows from this sum, which turns the third trade from a gain of 1 into a
  // loss.
  for (auto& t : trades) {
    t.swap = -0.25_usd;
    t.commission = -1.50_usd;
  }
  const auto s = ReportGenerator(trades).summary();
  EXPECT_EQ(s.winning_trades, 1);
  EXPECT_EQ(s.losing_trades, 2);
  EXPECT_DOUBLE_EQ(s.net_profit.dollars(), 10.75 - 4.75 - 0.75);
  EXPECT_DOUBLE_EQ(s.total_profit.dollars(), 10.75);
  // Both losing trades count: 4.75 + 0.75 = 5.5. They follow each other without a new peak between
  // them, so the drawdown below is the same amount.
  EXPECT_DOUBLE_EQ(s.total_loss.dollars(), 5.5);
  EXPECT_DOUBLE_EQ(s.largest_loss.dollars(), 4.75);
  EXPECT_DOUBLE_EQ(s.final_balance.dollars(), 10005.25);
  EXPECT_DOUBLE_EQ(s.max_drawdown.dollars(), 5.5);  // from 10010.75 to 10005.25
}

TEST_F(ReportTest, BalancesOfThePeriod) {
  // The broker's final balance stands as given (deposits and positions still
  // open make it differ from the curve's end); the return is the trades'.
  const auto s = ReportGenerator(trades_with({-200}), 5000_usd, 7000_usd).summary();
  // The return is -200 / 5000 = -4 %. Derived from the two balances it would be +40 %, since 7000
  // includes money that no trade earned.
  EXPECT_DOUBLE_EQ(s.initial_balance.dollars(), 5000.0);
  EXPECT_DOUBLE_EQ(s.final_balance.dollars(), 7000.0);
  EXPECT_DOUBLE_EQ(s.return_percent, -4.0);
  EXPECT_DOUBLE_EQ(s.max_drawdown_percent, 4.0);
  // The given final balance also stands when there are no trades to build a curve from.
  EXPECT_EQ(ReportGenerator({}, 5000_usd, 5100_usd).summary().final_balance, 5100_usd);
  // An account that held nothing: no returns to measure, no failure.
  const auto zero = ReportGenerator(trades_with({10, -4}), Money()).summary();
  // Returns and percentages divide by the initial balance, so a balance of zero has to give 0
  // instead of infinity or NaN. The curve itself still works: 0 + 10 - 4 = 6.
  EXPECT_EQ(zero.sharpe_ratio, 0.0);
  EXPECT_EQ(zero.return_percent, 0.0);
  EXPECT_DOUBLE_EQ(zero.final_balance.dollars(), 6.0);
}

// ---------------------------------------------------------------------------
// CSV and JSON files

TEST_F(ReportTest, CsvReportExactly) {
  // The trades' money is 0.70, 0.50 and -10.00. That makes two wins of three (66.7 %), a net
  // profit of -8.80, a profit factor of 1.20 / 10 = 0.12 and a drawdown of 10 from the peak
  // 10001.20, which prints as 0.1 %.
  auto t1 = make_trade(7, 2.0, local(2025, 3, 14, 9, 5, 7), local(2025, 3, 14, 10, 0, 0));
  t1.volume = 1.0;
  t1.entry_price = 1.25;
  t1.exit_price = 1.3;
  t1.swap = -0.30_usd;
  t1.commission = -1.00_usd;
  // The comma and the quotes force the field into quotes, with each inner quote doubled.
  t1.comment = "tp, \"hit\"";
  auto t2 = make_trade(8, 0.5, local(2025, 3, 14, 11, 0, 0));
  t2.symbol = "=1+2";  // would run as a formula in a spreadsheet program
  t2.trade_type = "SELL";
  t2.entry_price = 150.0;
  t2.exit_price = 1.02;
  // Prices are written with the trade's own number of decimals, padded with zeros: 150.000 and
  // 1.020 here, against 1.25000 for the trade above.
  t2.digits = 3;  // as the terminal quotes it
  auto t3 = make_trade(9, -10.0, local(2025, 3, 14, 12, 0, 0));
  // Like the "=" in the symbol above, a leading "@" gets an apostrophe in front, so a spreadsheet
  // shows the text as it is. Negative numbers such as -10.00 start with a sign but must stay
  // numbers, so they get none.
  t3.comment = "@SUM(A1)";
  ReportGenerator g({t1, t2, t3}, 10000_usd, 10512.50_usd);

  // The test creates neither "out" nor "sub", so the export has to make the missing folders. It
  // returns the path without the "." step, and the file is read back through that returned path.
  const auto written = g.export_csv((dir / "out" / "sub" / "." / "report.csv").string());
  EXPECT_EQ(written, (dir / "out" / "sub" / "report.csv").string());
  // The whole file is compared byte for byte, including the CRLF line ends and the empty line
  // before the summary. The final balance is the one given to the constructor, not the curve's end
  // of 9991.20.
  EXPECT_EQ(read_file(written),
            "Ticket,Symbol,Type,Volume,Entry Price,Exit Price,Entry Time,Exit Time,Profit,Swap,Commission,Comment\r\n"
            "7,EURUSD,BUY,1.0,1.25000,1.30000,2025-03-14 09:05:07,2025-03-14 10:00:00,2.00,-0.30,-1.00,\"tp, \"\"hit\"\"\"\r\n"
            "8,'=1+2,SELL,0.1,150.000,1.020,2025-03-14 11:00:00,2025-03-14 12:00:00,0.50,0.00,0.00,\r\n"
            "9,EURUSD,BUY,0.1,1.10000,1.20000,2025-03-14 12:00:00,2025-03-14 13:00:00,-10.00,0.00,0.00,'@SUM(A1)\r\n"
            "\r\n"
            "=== SUMMARY ===\r\n"
            "Total Trades,3\r\n"
            "Win Rate,66.7%\r\n"
            "Net Profit,-$8.80\r\n"
            "Profit Factor,0.12\r\n"
            "Max Drawdown,0.1%\r\n"
            "Initial Balance,$10000.00\r\n"
            "Deposits,$0.00\r\n"
            "Withdrawals,$0.00\r\n"
            "Booked on Open Positions,$0.00\r\n"
            "Booked Before the Period,$0.00\r\n"
            "Final Balance,$10512.50\r\n");
}

TEST_F(ReportTest, CsvSummaryRows) {
  // The first row shows that a report without trades still has every summary line. The second
  // shows an infinite profit factor written as "inf" and amounts above a thousand written without
  // a separator, which would split the CSV field.
  struct Case {
    std::vector<double> profits;
    const char* rows;
  } cases[] = {
      {{}, "Total Trades,0\r\nWin Rate,0.0%\r\nNet Profit,$0.00\r\nProfit Factor,0.00\r\nMax Drawdown,0.0%\r\n"
           "Initial Balance,$10000.00\r\nDeposits,$0.00\r\nWithdrawals,$0.00\r\nBooked on Open Positions,$0.00\r\n"
           "Booked Before the Period,$0.00\r\nFinal Balance,$10000.00\r\n"},
      {{1000, 234.5}, "Total Trades,2\r\nWin Rate,100.0%\r\nNet Profit,$1234.50\r\nProfit Factor,inf\r\n"
                      "Max Drawdown,0.0%\r\nInitial Balance,$10000.00\r\nDeposits,$0.00\r\nWithdrawals,$0.00\r\n"
                      "Booked on Open Positions,$0.00\r\nBooked Before the Period,$0.00\r\nFinal Balance,$11234.50\r\n"},
  };
  for (const auto& c : cases) {
    auto path = ReportGenerator(trades_with(c.profits)).export_csv((dir / "s.csv").string());
    auto text = read_file(path);
    auto at = text.find("=== SUMMARY ===\r\n");
    // ASSERT rather than EXPECT: if the marker were missing, npos + 17 would wrap around to 16 and
    // the check below would compare unrelated text.
    ASSERT_NE(at, std::string::npos);
    // 17 is the length of the marker line: 15 characters and the CRLF.
    EXPECT_EQ(text.substr(at + 17), c.rows);
    if (c.profits.empty()) {
      // The column header is written even when no trade follows it.
      EXPECT_EQ(text.substr(0, text.find("\r\n")).find("Ticket"), 0u);
    }
  }
}

TEST_F(ReportTest, JsonReportExactly) {
  // The extra 1500 microseconds show up as ".001500" in exit_time, always six digits. Times on a
  // whole second are written without a fraction.
  auto t1 = make_trade(7, 25.0, local(2025, 3, 14, 9, 5, 7), local(2025, 3, 14, 10, 0, 0) + microseconds(1500));
  t1.symbol = "EUR\xC3\xA9";
  t1.volume = 1.0;
  t1.comment = "not written";
  auto t2 = make_trade(8, 0.5, local(2025, 3, 14, 11, 0, 0));  // the swap eats the profit: neither win nor loss
  t2.trade_type = "SELL";
  // 0.50 - 0.50 leaves exactly zero, so the trade lowers the win rate to 50 % but adds no loss,
  // and the profit factor is infinite.
  t2.swap = -0.50_usd;
  ReportGenerator g({t1, t2});
  const auto path = g.export_json((dir / "r.json").string());
  // The number types are part of the format: a default balance or a drawdown that never occurred
  // is an integer (10000, 0), a computed amount is a float (25.0). Infinity is written as Python's
  // json module writes it. The Sharpe ratio comes from the returns 0.0025 and 0: mean 0.00125 over
  // the deviation 0.0025 / sqrt(2), times sqrt(252). The file ends at the closing brace without a
  // newline.
  EXPECT_EQ(read_file(path),
            "{\n"
            "  \"generated_at\": \"2025-03-31T18:30:15\",\n"
            "  \"summary\": {\n"
            "    \"period_start\": \"2025-03-14T09:05:07\",\n"
            "    \"period_end\": \"2025-03-14T12:00:00\",\n"
            "    \"total_trades\": 2,\n"
            "    \"winning_trades\": 1,\n"
            "    \"losing_trades\": 0,\n"
            "    \"win_rate\": 50.0,\n"
            "    \"net_profit\": 25.0,\n"
            "    \"profit_factor\": Infinity,\n"
            "    \"max_drawdown\": 0,\n"
            "    \"max_drawdown_percent\": 0,\n"
            "    \"sharpe_ratio\": 11.224972160321826,\n"
            "    \"initial_balance\": 10000,\n"
            "    \"deposits\": 0.0,\n"
            "    \"withdrawals\": 0.0,\n"
            "    \"booked_on_open_positions\": 0.0,\n"
            "    \"booked_before_period\": 0.0,\n"
            "    \"final_balance\": 10025.0,\n"
            "    \"return_percent\": 0.25\n"
            "  },\n"
            "  \"trades\": [\n"
            "    {\n"
            "      \"ticket\": 7,\n"
            "      \"symbol\": \"EUR\\u00e9\",\n"
            "      \"type\": \"BUY\",\n"
            "      \"volume\": 1.0,\n"
            "      \"entry_price\": 1.1,\n"
            "      \"exit_price\": 1.2,\n"
            "      \"entry_time\": \"2025-03-14T09:05:07\",\n"
            "      \"exit_time\": \"2025-03-14T10:00:00.001500\",\n"
            "      \"profit\": 25.0,\n"
            "      \"swap\": 0.0,\n"
            "      \"commission\": 0.0\n"
            "    },\n"
            "    {\n"
            "      \"ticket\": 8,\n"
            "      \"symbol\": \"EURUSD\",\n"
            "      \"type\": \"SELL\",\n"
            "      \"volume\": 0.1,\n"
            "      \"entry_price\": 1.1,\n"
            "      \"exit_price\": 1.2,\n"
            "      \"entry_time\": \"2025-03-14T11:00:00\",\n"
            "      \"exit_time\": \"2025-03-14T12:00:00\",\n"
            "      \"profit\": 0.5,\n"
            "      \"swap\": -0.5,\n"
            "      \"commission\": 0.0\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST_F(ReportTest, JsonOfNoTradesUsesIntegerZerosAndAnEmptyList) {
  const auto path = ReportGenerator({}).export_json((dir / "empty.json").string());
  // Statistics that no trade contributed to are the integer 0, while the four amounts from
  // deposits to booked_before_period remain floats. Both ends of the period equal generated_at,
  // because all three come from the same unmoved clock.
  EXPECT_EQ(read_file(path),
            "{\n"
            "  \"generated_at\": \"2025-03-31T18:30:15\",\n"
            "  \"summary\": {\n"
            "    \"period_start\": \"2025-03-31T18:30:15\",\n"
            "    \"period_end\": \"2025-03-31T18:30:15\",\n"
            "    \"total_trades\": 0,\n"
            "    \"winning_trades\": 0,\n"
            "    \"losing_trades\": 0,\n"
            "    \"win_rate\": 0,\n"
            "    \"net_profit\": 0,\n"
            "    \"profit_factor\": 0,\n"
            "    \"max_drawdown\": 0,\n"
            "    \"max_drawdown_percent\": 0,\n"
            "    \"sharpe_ratio\": 0,\n"
            "    \"initial_balance\": 10000,\n"
            "    \"deposits\": 0.0,\n"
            "    \"withdrawals\": 0.0,\n"
            "    \"booked_on_open_positions\": 0.0,\n"
            "    \"booked_before_period\": 0.0,\n"
            "    \"final_balance\": 10000,\n"
            "    \"return_percent\": 0\n"
            "  },\n"
            "  \"trades\": []\n"
            "}");
  // A balance given by the caller is a floating-point number.
  auto other = read_file(ReportGenerator({}, 2500_usd).export_json((dir / "other.json").string()));
  // The comma in the searched text ends the number, so a longer one such as 2500.01 would not
  // match.
  EXPECT_NE(other.find("\"initial_balance\": 2500.0,"), std::string::npos);
}

// A period's books in the files: the money moved and the money booked on
// open positions between the balances, every amount in cents, whatever
// float noise the sums carry.
TEST_F(ReportTest, APeriodsBooksAddUpInTheTextReports) {
  using testsupport::ThreeDaysOfDeals;
  // The history begins 72 hours before the first point of the third day. The books below start at
  // that same moment, so nothing is booked before the period and that line of the report stays at
  // $0.00.
  const auto history = ledger::make_history(ThreeDaysOfDeals::deals(), ThreeDaysOfDeals::kBalance,
                                            ThreeDaysOfDeals::kEquity, ThreeDaysOfDeals::at(ThreeDaysOfDeals::kDay3, 0) -
                                                hours(72), ThreeDaysOfDeals::at(ThreeDaysOfDeals::kDay3, 20));
  // TimePoint::max() leaves the end of the period open, so no deal is cut off by an upper limit.
  auto books = ledger::period_books(history, history.from, common::TimePoint::max());
  const auto g = ReportGenerator::from_books(books);
  // Withdrawals keep their negative sign, so the books add up by plain addition: 10000 + 1250 -
  // 500 + 33.25 + 154.98 = 10938.23, the final balance expected in both files below.
  EXPECT_EQ(g.summary().deposits.dollars(), 1250.0);
  EXPECT_EQ(g.summary().withdrawals.dollars(), -500.0);
  EXPECT_EQ(g.summary().booked_on_open.dollars(), 33.25);

  const std::string json = read_file(g.export_json((dir / "books.json").string()));
  // Commission is the last member of a trade, so a newline follows it and not a comma. JSON prices
  // drop trailing zeros (157.2), where the CSV below pads to the symbol's three decimals
  // (157.200).
  for (const char* line : {"\"net_profit\": 154.98,", "\"initial_balance\": 10000.0,", "\"deposits\": 1250.0,",
                           "\"withdrawals\": -500.0,", "\"booked_on_open_positions\": 33.25,",
                           "\"final_balance\": 10938.23,", "\"commission\": -7.0\n", "\"entry_price\": 157.2,",
                           "\"exit_price\": 157.06,", "\"exit_price\": 1.0804,"})
    EXPECT_NE(json.find(line), std::string::npos) << line << "\n" << json;

  const std::string csv = read_file(g.export_csv((dir / "books.csv").string()));
  EXPECT_NE(csv.find("105,USDJPY,SELL,0.5,157.200,157.060,"), std::string::npos) << csv;
  EXPECT_NE(csv.find("Net Profit,$154.98\r\nProfit Factor,14.59\r\nMax Drawdown,0.1%\r\nInitial Balance,$10000.00\r\n"
                     "Deposits,$1250.00\r\nWithdrawals,-$500.00\r\nBooked on Open Positions,$33.25\r\n"
                     "Booked Before the Period,$0.00\r\nFinal Balance,$10938.23\r\n"),
            std::string::npos)
      << csv;
}

// Every number of the JSON report is Python's shortest text of the value the
// file holds: money in cents, prices to their symbol's digits, lots without
// the noise of sums, whatever their size and sign.
TEST_F(ReportTest, JsonNumbersAreTheShortestTextOfTheRoundedValues) {
  // A fixed seed repeats the same trades on every run, so a failure at some index can be
  // reproduced with the same standard library.
  std::mt19937_64 rng(5);
  std::uniform_int_distribution<long long> cents_of(-2000000000, 2000000000);
  std::vector<Trade> trades;
  for (int i = 0; i < 3000; ++i) {
    // Amounts reach 20 million dollars either way, and every seventh is divided by 10000 to get
    // small ones and fractions of a cent. Entries are one minute apart, so sorting by entry leaves
    // the order as it is and index i means the same trade in the file and in this vector.
    auto t = make_trade(static_cast<std::uint64_t>(i), static_cast<double>(cents_of(rng)) / 100.0 / (i % 7 ? 1 : 1e4),
                        local(2025, 3, 1) + minutes(i));
    // The remainder lies between -999 and 999, which gives swaps up to 9.99 either way. The added
    // 1e-12 imitates the noise of summed floats and must not reach the file.
    t.swap = Money::from_dollars(static_cast<double>(cents_of(rng) % 1000) / 100.0 + 1e-12 * (i % 3));
    t.commission = Money::from_dollars(-0.35 * static_cast<double>(i % 5));
    t.digits = i % 4 == 0 ? 3 : i % 4 == 1 ? 2 : 5;
    // Dividing by 7 gives long fractions, so nearly every price really has to be rounded to its
    // digits.
    t.entry_price = 0.5 + static_cast<double>(rng() % 10000000) / 7.0;
    // Rounding can carry upwards or wipe the price out: 0.00099 becomes 0.001 with three digits
    // and 0.0 with two. Python switches to an exponent below 0.0001, so 0.00001 has to appear as
    // 1e-05.
    t.exit_price = static_cast<double>(rng() % 100) / 1e5;  // down to 0.00001, below Python's positional range
    // Some of these sums are inexact: for i = 1, 0.1 + 0.2 gives 0.30000000000000004, which the
    // file should show as 0.3.
    t.volume = 0.1 * static_cast<double>(i % 13) + 0.2;
    trades.push_back(t);
  }
  const std::string json = read_file(ReportGenerator(trades).export_json((dir / "numbers.json").string()));
  std::map<std::string, std::vector<std::string>> written;
  // The quotes around the names keep net_profit and profit_factor of the summary out of the
  // matches. A value ends at a comma or, for the last member of a trade, at the newline. The raw
  // string needs its own delimiter because the pattern contains a parenthesis followed by a quote,
  // which would end a plain one.
  static const std::regex member(R"re("(volume|entry_price|exit_price|profit|swap|commission)": ([^,\n]+))re");
  for (std::sregex_iterator it(json.begin(), json.end(), member), end; it != end; ++it)
    written[(*it)[1]].push_back((*it)[2]);
  // Stops the test here if the number of trades differs, since the loop below reads these lists by
  // index.
  ASSERT_EQ(written["profit"].size(), trades.size());
  // In entry order, as the file lists them (the trades were made in it).
  for (std::size_t i = 0; i < trades.size(); ++i) {
    const Trade& t = trades[i];
    SCOPED_TRACE(i);
    // The expected text is built with the same rounding helpers, so this loop checks that the
    // report applies them to each member and prints the result in Python's form. It does not check
    // the helpers' own rounding.
    EXPECT_EQ(written["volume"][i], common::float_repr(ledger::clean_volume(t.volume)));
    EXPECT_EQ(written["entry_price"][i], common::float_repr(ledger::round_price(t.entry_price, t.digits)));
    EXPECT_EQ(written["exit_price"][i], common::float_repr(ledger::round_price(t.exit_price, t.digits)));
    EXPECT_EQ(written["profit"][i], common::float_repr(t.profit.dollars()));
    EXPECT_EQ(written["swap"][i], common::float_repr(t.swap.dollars()));
    EXPECT_EQ(written["commission"][i], common::float_repr(t.commission.dollars()));
  }
}

TEST_F(ReportTest, FileErrorsReachTheCallerAndKeepTheEarlierFile) {
  ReportGenerator g(trades_with({1, 2}));
  // The temporary stream is closed at the end of the statement, so "blocker" exists as a plain
  // file before the exports try to use it as a folder.
  std::ofstream(dir / "blocker") << "a file where a folder should be";
  EXPECT_THROW(g.export_csv((dir / "blocker" / "r.csv").string()), std::exception);
  EXPECT_THROW(g.export_json((dir / "blocker" / "r.json").string()), std::exception);
  // A path that is a folder cannot be replaced; nothing in it is touched.
  fs::create_directories(dir / "taken.csv" / "inside");
  EXPECT_THROW(g.export_csv((dir / "taken.csv").string()), std::exception);
  EXPECT_TRUE(fs::exists(dir / "taken.csv" / "inside"));
  // An existing report is replaced whole.
  auto path = g.export_csv((dir / "r.csv").string());
  ReportGenerator({}).export_csv(path);
  // The summary's own $10000.00 cannot match, because no comma follows directly after a "1000" in
  // it.
  EXPECT_EQ(read_file(path).find("1000,"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Trades from the deal history

namespace {

// Answers the deal history with a fixed list; everything else is unused.
class DealsTerminal final : public mt5::Terminal {
 public:
  // No value means that the terminal gave no answer, which is different from an answer with an
  // empty list. Tests set both.
  std::optional<std::vector<mt5::TradeDeal>> deals;
  bool init_ok = true;
  // Filter of the latest history query; it stays empty until the first one, so a test can tell
  // whether the terminal was asked at all.
  std::optional<mt5::DealFilter> asked;

  bool initialize(const mt5::InitializeParams&) override { return init_ok; }
  bool login(std::int64_t, const std::string&, const std::string&, std::optional<int>) override { return false; }
  void shutdown() override {}
  std::optional<mt5::TerminalInfo> terminal_info() override { return std::nullopt; }
  mt5::LastError last_error() override { return {}; }
  std::optional<mt5::AccountInfo> account_info() override { return std::nullopt; }
  std::optional<std::vector<mt5::TradePosition>> positions_get(const mt5::PositionFilter&) override {
    return std::nullopt;
  }
  using mt5::Terminal::history_deals_get;
  // The using declaration above keeps the base class's other overloads of this name callable,
  // which this override would otherwise hide. The filter is recorded but not applied: the list
  // comes back whole, whatever range was asked for.
  std::optional<std::vector<mt5::TradeDeal>> history_deals_get(const mt5::DealFilter& f) override {
    asked = f;
    return deals;
  }
  std::optional<std::vector<mt5::SymbolInfo>> symbols_get(const std::string&) override { return std::nullopt; }
  std::optional<mt5::SymbolInfo> symbol_info(const std::string&) override { return std::nullopt; }
  bool symbol_select(const std::string&, bool) override { return false; }
  std::optional<mt5::Tick> symbol_info_tick(const std::string&) override { return std::nullopt; }
  std::optional<std::vector<mt5::Rate>> copy_rates_from_pos(const std::string&, int, int, int) override {
    return std::nullopt;
  }
  std::optional<mt5::OrderSendResult> order_send(const mt5::TradeRequest&) override { return std::nullopt; }
};

// Position 0 stands for a cash movement, without symbol, swap or commission. Every other deal
// costs 0.25 swap and 0.5 commission, so a trade's totals reveal how many deals were added up in
// it.
mt5::TradeDeal deal(std::uint64_t position, std::int64_t time, int type, int entry, double volume, double price,
                    double profit, const std::string& comment = "") {
  mt5::TradeDeal d;
  d.position_id = position;
  d.time = time;
  d.type = type;
  d.entry = entry;
  d.volume = volume;
  d.price = price;
  d.profit = profit;
  d.swap = position == 0 ? 0.0 : -0.25;
  d.commission = position == 0 ? 0.0 : -0.5;
  d.symbol = position == 0 ? "" : "EURUSD";
  d.comment = comment;
  return d;
}

class DealHistoryTest : public ReportTest {
 protected:
  // The base fixture is set up first and torn down last. The installed terminal is shared by the
  // whole process, so TearDown takes it out again before another test can meet it. Keeping term
  // here lets a test change the answers after installing it.
  void SetUp() override {
    ReportTest::SetUp();
    term = std::make_shared<DealsTerminal>();
    mt5::set_terminal(term);
  }
  void TearDown() override {
    mt5::reset_terminal();
    ReportTest::TearDown();
  }
  std::shared_ptr<DealsTerminal> term;
};

}  // namespace

TEST_F(DealHistoryTest, DealsOfAPositionBecomeOneTrade) {
  using namespace mt5;
  // 14 March 2025, 08:13:20 UTC. All times below are seconds relative to it.
  const std::int64_t t0 = 1741940000;
  term->deals = std::vector<TradeDeal>{
      deal(0, t0 - 100, DEAL_TYPE_BALANCE, DEAL_ENTRY_IN, 0, 0, 5000.0, "Deposit"),
      deal(20, t0 + 50, DEAL_TYPE_SELL, DEAL_ENTRY_IN, 0.3, 1.2600, 0.0, "second position"),
      // Position 10: opening, partial close and final close, listed out of time order.
      deal(10, t0 + 600, DEAL_TYPE_SELL, DEAL_ENTRY_OUT, 0.5, 1.0900, 30.0),
      deal(10, t0, DEAL_TYPE_BUY, DEAL_ENTRY_IN, 1.0, 1.0850, 0.0, "entry"),
      deal(0, t0 + 700, DEAL_TYPE_BALANCE, DEAL_ENTRY_IN, 0, 0, -200.0, "Withdrawal"),
      deal(10, t0 + 300, DEAL_TYPE_SELL, DEAL_ENTRY_OUT, 0.5, 1.0870, 10.0),
      deal(20, t0 + 50, DEAL_TYPE_BUY, DEAL_ENTRY_OUT, 0.3, 1.2650, -15.0, "same second, listed later"),
      deal(30, t0 + 60, DEAL_TYPE_BUY, DEAL_ENTRY_IN, 0.1, 1.3, 0.0, "still open"),
  };
  auto trades = load_trades_from_mt5_history(local(2025, 3, 1), local(2025, 3, 31));
  ASSERT_TRUE(term->asked.has_value());
  EXPECT_EQ(term->asked->date_from, local(2025, 3, 1));
  EXPECT_EQ(term->asked->date_to, local(2025, 3, 31));

  // Position 20 closes at t0 + 50 and position 10 at t0 + 600, so 20 comes first although 10 was
  // opened earlier.
  ASSERT_EQ(trades.size(), 2u);  // neither the cash movements nor the open position
  const auto& a = trades[0];     // in order of exit
  EXPECT_EQ(a.ticket, 20u);
  // Direction and comment come from the opening deal. The deal that closes a SELL is a BUY, so
  // reading the type from it would reverse the trade.
  EXPECT_EQ(a.trade_type, "SELL");
  EXPECT_EQ(a.entry_price, 1.2600);
  EXPECT_EQ(a.exit_price, 1.2650);
  EXPECT_EQ(a.comment, "second position");
  const auto& b = trades[1];
  EXPECT_EQ(b.ticket, 10u);
  EXPECT_EQ(b.symbol, "EURUSD");
  EXPECT_EQ(b.trade_type, "BUY");
  // The opened volume, not the sum over all deals, which would be 2.0.
  EXPECT_EQ(b.volume, 1.0);
  EXPECT_EQ(b.entry_price, 1.0850);
  // (0.5 * 1.0870 + 0.5 * 1.0900) / 1.0 = 1.0885.
  EXPECT_DOUBLE_EQ(b.exit_price, 1.0885);  // both closes, by volume
  EXPECT_EQ(b.entry_time, common::TimePoint(seconds(t0)));
  // The trade lasts until its final close at t0 + 600; the partial close at t0 + 300 does not end
  // it.
  EXPECT_EQ(b.exit_time, common::TimePoint(seconds(t0 + 600)));
  EXPECT_DOUBLE_EQ(b.profit.dollars(), 40.0);
  // Three deals at -0.25 each: the opening deal's costs count as well as those of both closes. The
  // same holds for commission, 3 * -0.5, and so the trade's money is 40 - 0.75 - 1.5 = 37.75.
  EXPECT_DOUBLE_EQ(b.swap.dollars(), -0.75);
  EXPECT_DOUBLE_EQ(b.commission.dollars(), -1.5);
  EXPECT_EQ(b.money(), 37.75_usd);
  EXPECT_EQ(b.comment, "entry");
}

TEST_F(DealHistoryTest, DefaultsAndEmptyAnswers) {
  term->deals = std::vector<mt5::TradeDeal>{};
  EXPECT_TRUE(load_trades_from_mt5_history().empty());
  ASSERT_TRUE(term->asked.has_value());
  // Without arguments the query covers the 30 days up to now.
  EXPECT_EQ(term->asked->date_from, clock->now() - hours(24 * 30));
  EXPECT_EQ(term->asked->date_to, clock->now());

  term->deals.reset();  // the terminal answers none
  EXPECT_TRUE(load_trades_from_mt5_history().empty());
  // A complete position, opened and closed, so that the empty result below can only come from the
  // failed initialize() and not from missing deals.
  term->deals = std::vector<mt5::TradeDeal>{deal(1, 1, mt5::DEAL_TYPE_BUY, mt5::DEAL_ENTRY_IN, 1, 1, 0),
                                            deal(1, 2, mt5::DEAL_TYPE_SELL, mt5::DEAL_ENTRY_OUT, 1, 1, 0)};
  term->init_ok = false;
  EXPECT_TRUE(load_trades_from_mt5_history().empty());
  // Having no terminal installed also gives an empty list instead of an exception or a crash.
  mt5::set_terminal(nullptr);
  EXPECT_TRUE(load_trades_from_mt5_history().empty());
}

TEST_F(DealHistoryTest, ClosedPositionOnTheSimulatedTerminal) {
  clock->set(common::from_seconds(1718712000.0));  // a Tuesday noon, market open
  mt5::SimulatorOptions opt;
  opt.use_secret_store = false;
  auto broker = std::make_shared<mt5::SimulatedBroker>(opt);
  auto sim = std::make_shared<mt5::SimulatedTerminal>(broker);
  // Takes the place of the DealsTerminal that SetUp installed; TearDown resets whichever terminal
  // is set.
  mt5::set_terminal(sim);
  clock->advance(minutes(5));
  ASSERT_TRUE(sim->initialize());

  // Builds a market order. With position 0 it opens a new position; with a ticket and the opposite
  // type it closes that much of the named one.
  auto market = [](const std::string& symbol, int type, double volume, std::uint64_t position = 0) {
    mt5::TradeRequest r;
    r.action = mt5::TRADE_ACTION_DEAL;
    r.symbol = symbol;
    r.type = type;
    r.volume = volume;
    r.position = position;
    r.type_filling = mt5::ORDER_FILLING_FOK;
    r.deviation = 20;
    return r;
  };
  auto opened = sim->order_send(market("EURUSD", mt5::ORDER_TYPE_BUY, 0.2));
  ASSERT_TRUE(opened && opened->retcode == mt5::TRADE_RETCODE_DONE);
  auto positions = sim->positions_get({});
  ASSERT_TRUE(positions && positions->size() == 1);
  const auto ticket = positions->front().ticket;
  clock->advance(minutes(30));
  // Half of the 0.2 lots is closed now and the other half 30 minutes later, so the history holds
  // three deals for one position and the last close comes an hour after the opening.
  ASSERT_EQ(sim->order_send(market("EURUSD", mt5::ORDER_TYPE_SELL, 0.1, ticket))->retcode,
            mt5::TRADE_RETCODE_DONE);
  clock->advance(minutes(30));
  ASSERT_EQ(sim->order_send(market("EURUSD", mt5::ORDER_TYPE_SELL, 0.1, ticket))->retcode,
            mt5::TRADE_RETCODE_DONE);
  // Puts the final close clearly before the end of the time range used by both queries below.
  clock->advance(minutes(1));

  auto all = sim->history_deals_get(common::TimePoint{}, clock->now());
  ASSERT_TRUE(all.has_value());
  // The expected values are added up from the raw deals, independently of the loader. Profit and
  // costs stay apart because the trade's profit must not contain the costs, while money() must.
  double closing_profit = 0.0, costs = 0.0;
  for (const auto& d : *all)
    if (d.position_id == ticket) closing_profit += d.profit, costs += d.commission + d.swap + d.fee;

  auto trades = load_trades_from_mt5_history(common::TimePoint{}, clock->now());
  ASSERT_EQ(trades.size(), 1u);  // the initial deposit is no trade
  EXPECT_EQ(trades[0].ticket, ticket);
  EXPECT_EQ(trades[0].trade_type, "BUY");
  // The two closes of 0.1 do not add to the opened 0.2.
  EXPECT_DOUBLE_EQ(trades[0].volume, 0.2);
  EXPECT_DOUBLE_EQ(trades[0].profit.dollars(), closing_profit);
  EXPECT_EQ(trades[0].money(), Money::from_dollars(closing_profit + costs));
  EXPECT_LT(costs, 0.0);  // the opening and both closing deals' commissions
  EXPECT_EQ(trades[0].exit_time - trades[0].entry_time, hours(1));
}

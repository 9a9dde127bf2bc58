// The Reports page's figures without widgets: loading the deal history, the
// summary, the period table, symbol performance, the history filters and
// the export's books, file name and JSON document.
#include "app/gui/model/reports_model.h"

#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "deals_terminal.h"
#include "platform/mt5/terminal.h"
#include "support/local_zone.h"
#include "support/split_deals.h"
#include "support/two_days_of_deals.h"

using namespace corvantis;
using namespace corvantis::gui::model;
using testsupport::TwoDaysOfDeals;
using common::Money;

namespace {

// The expected figures were worked out in UTC: the trades' times are local
// times, the reports' days are UTC days and a record shows its times in
// local time. This file runs in UTC, whatever zone the suite runs in.
const testsupport::LocalZone utc_days("UTC");

// Reads its arguments as local time, so the process's zone at the moment of the call decides the
// instant. Inside a ZoneScope the same arguments would mean another time; the test that changes
// the zone takes its times from its deals fixture instead.
common::TimePoint at(int y, int mo, int d, int h = 12, int mi = 0, int s = 0) {
  return common::from_local({y, mo, d, h, mi, s, 0});
}

// A trade that made `money` (all of it profit) and closed at `exit`.
Trade trade(double money, common::TimePoint exit, std::string symbol = "EURUSD", std::string type = "BUY") {
  // The counter lives as long as the process, so tickets start at 1001 and differ between trades,
  // but a trade's number depends on which tests ran before. Tests that compare tickets set their
  // own.
  static std::uint64_t ticket = 1000;
  Trade t;
  t.ticket = ++ticket;
  t.symbol = std::move(symbol);
  t.trade_type = std::move(type);
  t.volume = 0.1;
  // Prices and volume are fixed and unrelated to `money`: the figures under test come from the
  // trade's money, not from a price move.
  t.entry_price = 1.0845;
  t.exit_price = 1.0850;
  t.profit = Money::from_dollars(money);
  // The hour is subtracted from the exit, so a trade closed before 01:00 was opened on the
  // previous day.
  t.entry_time = exit - std::chrono::hours(1);
  t.exit_time = exit;
  return t;
}

// Trades closed one hour apart on 2024-03-05 from 09:00, with the given money.
std::vector<Trade> day_of(std::initializer_list<double> money) {
  std::vector<Trade> out;
  // Fifteen values fill the day, the last one closing at 23:00; a sixteenth would ask for hour 24.
  int hour = 9;
  for (double m : money) out.push_back(trade(m, at(2024, 3, 5, hour++)));
  return out;
}

// The trades of positions whose deals split their money (support/split_deals.h).
std::vector<Trade> split(const std::vector<testsupport::Split>& positions) {
  // Unlike trade(), which takes one finished amount, this sends the parts through the ledger's own
  // pairing and adding. The first deal time is 09:00 on 2024-03-05, in whole seconds since the
  // epoch.
  return ledger::trades_from_deals(testsupport::split_deals(positions, static_cast<std::int64_t>(common::to_seconds(at(2024, 3, 5, 9)))));
}
using testsupport::kNetsToNothing;

// Sets just the trades and the two balances. Deposits, withdrawals and the net stay at their
// defaults, so the caller has to pass balances that fit the trades.
PeriodBooks books_of(std::vector<Trade> trades, double initial, double final_balance) {
  PeriodBooks b;
  b.trades = std::move(trades);
  b.initial_balance = Money::from_dollars(initial);
  b.final_balance = Money::from_dollars(final_balance);
  return b;
}

// A linear search, as the texts are an ordered list of pairs. A missing key yields a marker with
// its name, so the comparison fails with a readable message instead of reading past the end.
std::string text_of(const SummaryTexts& texts, const std::string& key) {
  for (const auto& [k, v] : texts)
    if (k == key) return v;
  return "<missing " + key + ">";
}

// The process's time zone for one scope.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    // The value is copied into a string before setenv, because the pointer from getenv may no
    // longer be valid once the variable changes.
    if (const char* tz = std::getenv("TZ")) previous_ = tz;
    setenv("TZ", zone, 1);
    // The C library keeps the zone it last read, so it must be told to read TZ again; without this
    // the conversions could stay in the old zone.
    tzset();
  }
  ~ZoneScope() {
    // An unset TZ is put back as unset. Setting it to an empty string would be a different state
    // from having no variable.
    if (previous_) setenv("TZ", previous_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  // Empty when TZ was not set at construction, which the destructor has to tell apart from a TZ
  // that was set to an empty text.
  std::optional<std::string> previous_;
};

// The two fixture days as a loaded history: the balance and equity are those at the end, the range
// starts 300 days before day 1 and ends on day 2 at 20:00. Opening balances are worked back from
// that final balance.
DealHistory two_days() {
  return ledger::make_history(TwoDaysOfDeals::deals(), TwoDaysOfDeals::kBalance, TwoDaysOfDeals::kEquity,
                              TwoDaysOfDeals::at(TwoDaysOfDeals::kDay1, 0) - std::chrono::hours(24 * 300),
                              TwoDaysOfDeals::at(TwoDaysOfDeals::kDay2, 20));
}

}  // namespace

TEST(ReportsSummary, FiguresAndTheirTexts) {
  // Each case names just the keys it is about. Drawdown is measured from the highest balance so
  // far: 1,000 rises to 1,100 and falls to 880, and 220 / 1,100 is 20.0%. The Sharpe figure is
  // mean over sample deviation times the root of 252: 10, -5 and 20 have mean 8.33 and deviation
  // 12.58, which gives 10.51. With one trade, or with no spread between the profits, it is 0.00.
  struct Case {
    const char* name;
    PeriodBooks books;
    // Key and expected text. A profit factor without losses is the infinity sign, even when
    // nothing was won either, while 30 won against 5 lost gives 6.00.
    std::vector<std::pair<std::string, std::string>> expected;
  } cases[] = {
      {"only winners", books_of(day_of({10, 5}), 1000, 1015),
       {{"total_trades", "2"}, {"win_rate", "100.0%"}, {"net_profit", "$15.00"}, {"profit_factor", "\u221e"},
        {"avg_win", "$7.50"}, {"avg_loss", "$0.00"}, {"max_drawdown", "0.0%"}, {"initial_balance", "$1,000.00"},
        {"final_balance", "$1,015.00"}, {"total_return", "1.5%"}, {"period", "03/05/24"}}},
      {"only losers", books_of(day_of({-2.5, -1}), 1000, 996.5),
       {{"win_rate", "0.0%"}, {"net_profit", "-$3.50"}, {"profit_factor", "0.00"}, {"avg_win", "$0.00"},
        {"avg_loss", "$1.75"}, {"final_balance", "$996.50"}}},
      {"only zero profits", books_of(day_of({0, 0}), 1000, 1000),
       {{"win_rate", "0.0%"}, {"profit_factor", "\u221e"}, {"avg_win", "$0.00"}, {"avg_loss", "$0.00"}, {"sharpe", "0.00"}}},
      {"a single trade", books_of(day_of({12}), 1000, 1012), {{"sharpe", "0.00"}, {"win_rate", "100.0%"}}},
      {"equal profits", books_of(day_of({0.1, 0.1, 0.1}), 3, 3.3), {{"sharpe", "0.00"}}},
      {"sharpe of three returns", books_of(day_of({10, -5, 20}), 1000, 1025),
       {{"sharpe", "10.51"}, {"win_rate", "66.7%"}, {"profit_factor", "6.00"}}},
      {"rise, fall, higher rise", books_of(day_of({100, -220, 500}), 1000, 1380), {{"max_drawdown", "20.0%"}}},
      {"an account that held nothing", books_of(day_of({30, -20}), 0, 10),
       {{"sharpe", "0.00"}, {"total_return", "0.0%"}, {"initial_balance", "$0.00"}}},
      {"thousands", books_of(day_of({12345.5, 1000}), 100000, 114345.5),
       {{"net_profit", "$13,345.50"}, {"final_balance", "$114,345.50"}, {"avg_win", "$6,672.75"}}},
      // Deals whose doubles do not add up to their cents.
      {"a trade that nets to nothing beside a winner", books_of(split({kNetsToNothing, {0, 5.00, 0, 0}}), 1000, 1005),
       {{"win_rate", "50.0%"}, {"profit_factor", "\u221e"}, {"avg_loss", "$0.00"}, {"net_profit", "$5.00"}}},
      {"three trades of 0.30 from different splits",
       books_of(split({{0, 0.10, 0.20, 0}, {0, 0.30, 0, 0}, {-0.10, 0.70, -0.20, -0.10}}), 1000, 1000.9),
       {{"sharpe", "0.00"}, {"net_profit", "$0.90"}, {"win_rate", "100.0%"}}},
  };
  for (const auto& c : cases) {
    // The texts are compared rather than the numbers, so rounding, the thousands separator and the
    // place of the minus sign are tested too.
    const auto texts = compute_trade_history_stats(c.books).texts();
    for (const auto& [key, text] : c.expected) EXPECT_EQ(text_of(texts, key), text) << c.name << " / " << key;
  }
}

TEST(ReportsSummary, TheTwoDaysWorkedByHand) {
  // The cards must add up: 10,000.00 at the start + 1,000.00 deposited + 18.60 booked on open
  // positions + 113.90 net = 11,132.50. The return is the net over the initial balance, 113.90 /
  // 10,000 = 1.1%, so the deposit does not count as a gain.
  const DealHistory h = two_days();
  const auto texts = compute_trade_history_stats(loaded_books(h)).texts();
  const std::pair<const char*, const char*> expected[] = {
      {"total_trades", "3"},          {"win_rate", "66.7%"},          {"net_profit", "$113.90"},
      {"profit_factor", "10.99"},     {"avg_win", "$62.65"},          {"avg_loss", "$11.40"},
      {"max_drawdown", "0.1%"},       {"sharpe", "11.58"},            {"initial_balance", "$10,000.00"},
      {"deposits", "$1,000.00"},      {"withdrawals", "$0.00"},       {"booked_on_open", "$18.60"},
      {"final_balance", "$11,132.50"}, {"total_return", "1.1%"},      {"period", "06/17/24 - 06/18/24"}};
  for (const auto& [key, text] : expected) EXPECT_EQ(text_of(texts, key), text) << key;

  // Day 2 as an export period: trades 102 and 104, the balance at midnight
  // and the broker's balance at the end.
  const auto day2 = export_books(h, "custom", "2024-06-18", "2024-06-18", TwoDaysOfDeals::at(TwoDaysOfDeals::kDay2, 20));
  // Fatal on purpose: the figures below mean nothing if the period picked other trades.
  ASSERT_EQ(day2.trades.size(), 2u);
  // 92.30 won less 11.40 lost, in whole cents. The same two amounts give the profit factor below,
  // 92.30 / 11.40 = 8.10.
  EXPECT_EQ(day2.net, Money::from_cents(8090));
  // 10,000.00 plus the 33.00 of the trade closed on day 1, less 1.75 already booked that day for a
  // trade that closed later. The 1.75 is therefore in this opening balance and also in day 2's
  // net.
  EXPECT_NEAR(day2.initial_balance.dollars(), 10031.25, 1e-9);
  EXPECT_NEAR(day2.final_balance.dollars(), 11132.50, 1e-9);
  const auto day2_texts = compute_trade_history_stats(day2).texts();
  EXPECT_EQ(text_of(day2_texts, "win_rate"), "50.0%");
  EXPECT_EQ(text_of(day2_texts, "profit_factor"), "8.10");
}

// The three days on a computer nine hours ahead of UTC: the cards add up,
// and every day is the UTC day of the daily limits, not the local date.
TEST(ReportsSummary, TheThreeDaysAddUpAndKeepUtcDays) {
  using testsupport::ThreeDaysOfDeals;
  // POSIX zone strings count westwards, so "JST-9" is nine hours ahead of UTC. The scope has to be
  // open before any figure or text is made, and it restores the zone when the test ends, also
  // after a failed check.
  ZoneScope tokyo("JST-9");
  constexpr auto kDay3 = ThreeDaysOfDeals::kDay3;
  const DealHistory h = ledger::make_history(ThreeDaysOfDeals::deals(), ThreeDaysOfDeals::kBalance,
                                             ThreeDaysOfDeals::kEquity, ThreeDaysOfDeals::at(kDay3, 0) - std::chrono::hours(24 * 300),
                                             ThreeDaysOfDeals::at(kDay3, 20));
  // Again the cards add up: 10,000.00 + 1,250.00 - 500.00 + 33.25 + 154.98 = 10,938.23.
  // Withdrawals carry their minus sign, so they are added like the rest.
  const auto texts = compute_trade_history_stats(loaded_books(h)).texts();
  const std::pair<const char*, const char*> expected[] = {
      {"total_trades", "4"},            {"win_rate", "75.0%"},         {"net_profit", "$154.98"},
      {"profit_factor", "14.59"},       {"avg_win", "$55.46"},         {"avg_loss", "$11.40"},
      {"max_drawdown", "0.1%"},         {"sharpe", "14.47"},           {"initial_balance", "$10,000.00"},
      {"deposits", "$1,250.00"},        {"withdrawals", "-$500.00"},   {"booked_on_open", "$33.25"},
      {"final_balance", "$10,938.23"},  {"total_return", "1.5%"},      {"period", "06/17/24 - 06/19/24"}};
  for (const auto& [key, text] : expected) EXPECT_EQ(text_of(texts, key), text) << key;

  // Trade 104 closed at 16:00 UTC, 01:00 of the next day in Tokyo.
  auto keys = [](const std::vector<PeriodRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.key + "=" + std::to_string(r.stats.trades));
    return out;
  };
  // Rows come newest first. Grouped by the local date, trade 104 would leave 2024-06-18 and that
  // day would show one trade instead of two.
  EXPECT_EQ(keys(period_rows(h.trades, PeriodView::Daily)),
            (std::vector<std::string>{"2024-06-19=1", "2024-06-18=2", "2024-06-17=1"}));
  // A week is named by its Monday, and 2024-06-17 is one, so the three days share a single row.
  EXPECT_EQ(keys(period_rows(h.trades, PeriodView::Weekly)), (std::vector<std::string>{"2024-06-17=4"}));

  // "Today" at 08:30 UTC (17:30 in Tokyo) began at midnight UTC: no trade
  // yet, the withdrawal of 08:00, not the last 24 hours' trades 102 and 104.
  const auto morning = ThreeDaysOfDeals::at(kDay3, 8, 30);
  auto deals = ThreeDaysOfDeals::deals();
  // The history is built from whatever deals it is given, so those after 08:30 are taken out first
  // to show the account as it stood in the morning.
  std::erase_if(deals, [&](const mt5::TradeDeal& d) { return ledger::deal_time(d) > morning; });
  const DealHistory at_morning =
      ledger::make_history(deals, 10632.50, std::nullopt, morning - std::chrono::hours(24 * 365), morning);
  const auto today = export_books(at_morning, "1", "", "", morning);
  EXPECT_TRUE(today.trades.empty());
  // Worked back from the balance at 08:30: 10,632.50 with the withdrawal of 500.00 undone is
  // 11,132.50, which is also the balance at the end of day 2.
  EXPECT_EQ(today.initial_balance.dollars(), 11132.50);
  EXPECT_EQ(today.withdrawals.dollars(), -500.00);
  EXPECT_EQ(today.final_balance.dollars(), 10632.50);
  // 20:00 UTC on day 3 is 05:00 on June 20 in Tokyo, yet the name carries June 19: the date in the
  // file name is the UTC day as well.
  EXPECT_EQ(suggested_report_name("1", "", "", ThreeDaysOfDeals::at(kDay3, 20)), "Corvantis_Report_Today_20240619");

  // A custom day is the same UTC day.
  const auto day2 = export_books(h, "custom", "2024-06-18", "2024-06-18", ThreeDaysOfDeals::at(kDay3, 20));
  std::vector<std::uint64_t> tickets;
  for (const auto& t : day2.trades) tickets.push_back(t.ticket);
  EXPECT_EQ(tickets, (std::vector<std::uint64_t>{102, 104}));
  const auto day2_texts = compute_trade_history_stats(day2).texts();
  // Here the net and the opening balance share 1.75, so booked_before gives it back once:
  // 10,031.25 + 80.90 + 1,000.00 + 18.60 + 1.75 = 11,132.50. Without that card the sum would fall
  // short of the final balance.
  for (const auto& [key, text] : std::vector<std::pair<const char*, const char*>>{
           {"initial_balance", "$10,031.25"}, {"net_profit", "$80.90"}, {"deposits", "$1,000.00"},
           {"booked_on_open", "$18.60"}, {"booked_before", "$1.75"}, {"final_balance", "$11,132.50"}, {"period", "06/18/24"}})
    EXPECT_EQ(text_of(day2_texts, key), text) << key;
}

TEST(ReportsSummary, CurveAndPeriodFollowTheExits) {
  // Listed newest first: in order of exit the curve rises to 1100 and falls
  // back to 1000 (9.1 %); in the listed order it would fall first (10.0 %).
  const auto s = compute_trade_history_stats(books_of({trade(-100, at(2024, 3, 28)), trade(100, at(2024, 1, 5))}, 1000, 1000));
  const auto texts = s.texts();
  EXPECT_EQ(text_of(texts, "max_drawdown"), "9.1%");
  EXPECT_EQ(text_of(texts, "period"), "01/05/24 - 03/28/24");
  std::vector<std::string> keys;
  for (const auto& [k, v] : texts) keys.push_back(k);
  // The order matters as well as the names: the texts come in the order of SUMMARY_KEYS.
  EXPECT_EQ(keys, std::vector<std::string>(SUMMARY_KEYS.begin(), SUMMARY_KEYS.end()));
}

TEST(ReportsSummary, NoDataTexts) {
  // The reason for having no data takes the place of the period. The zeros also differ from
  // computed ones: "0%" has no decimal here, and the profit factor is 0.00 instead of the infinity
  // sign.
  const auto texts = no_data_texts("MT5 not connected");
  const std::pair<const char*, const char*> expected[] = {
      {"total_trades", "0"},        {"win_rate", "0%"},       {"net_profit", "$0.00"},  {"profit_factor", "0.00"},
      {"avg_win", "$0.00"},         {"avg_loss", "$0.00"},    {"max_drawdown", "0%"},   {"sharpe", "0.00"},
      {"initial_balance", "$0.00"}, {"deposits", "$0.00"},    {"withdrawals", "$0.00"}, {"booked_on_open", "$0.00"},
      {"booked_before", "$0.00"},   {"final_balance", "$0.00"},   {"total_return", "0%"},   {"period", "MT5 not connected"}};
  // The loop below runs over SUMMARY_KEYS and indexes `expected` with the same number, so a key
  // added there without a row here must stop the build.
  static_assert(std::size(expected) == SUMMARY_KEYS.size());
  for (std::size_t i = 0; i < SUMMARY_KEYS.size(); ++i) {
    // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(texts[i].first, expected[i].first);
    EXPECT_EQ(texts[i].second, expected[i].second);
  }
}

TEST(ReportsPeriods, RowsPerDayWeekAndMonth) {
  const auto one_day = period_rows(day_of({10.0, -4.5, 0.0}), PeriodView::Daily);
  ASSERT_EQ(one_day.size(), 1u);
  // Columns are day, trades, wins, losses, net and win rate. The trade of 0.0 counts among the
  // three trades but is neither a win nor a loss, so the rate is 1 of 3.
  EXPECT_EQ(one_day[0].texts(), (std::array<std::string, 6>{"2024-03-05", "3", "1", "1", "$5.50", "33%"}));
  // One win of eight is 12.5%, an exact half, which goes to the even neighbour 12 and not up to
  // 13.
  EXPECT_EQ(period_rows(day_of({1, 0, 0, 0, 0, 0, 0, 0}), PeriodView::Daily)[0].texts()[5], "12%");
  EXPECT_EQ(period_rows(day_of({1, 1, -1}), PeriodView::Daily)[0].texts()[5], "67%");
  EXPECT_EQ(period_rows(day_of({-4, -0.5}), PeriodView::Daily)[0].texts()[4], "-$4.50");
  // A sum of exactly zero is written without a minus sign.
  EXPECT_EQ(period_rows(day_of({4.5, -4.5}), PeriodView::Daily)[0].texts()[4], "$0.00");
  const auto nothing = period_rows(split({kNetsToNothing, {0, 1.00, 0, 0}}), PeriodView::Daily);
  // The first position's parts cancel out in cents. Judged on a sum of doubles, a tiny remainder
  // could have made it a win or a loss.
  EXPECT_EQ(nothing[0].stats.wins, 1);
  EXPECT_EQ(nothing[0].stats.losses, 0) << "a trade that made nothing lost nothing";
  EXPECT_EQ(period_rows(day_of({1500, 1}), PeriodView::Daily)[0].texts()[4], "$1,501.00");
  // A trade counts on the day it closed, with its costs.
  auto charged = trade(10, at(2024, 3, 6, 0, 30));
  // Opened at 22:00 on March 5 and closed at 00:30 on March 6, so the row's key shows which of the
  // two times decides the day.
  charged.entry_time = at(2024, 3, 5, 22);
  // 10 of profit less 11 of commission is -1.00, so the trade counts as a loss although its profit
  // is positive.
  charged.commission = Money::from_dollars(-11);
  const auto rows = period_rows({charged}, PeriodView::Daily);
  EXPECT_EQ(rows[0].texts(), (std::array<std::string, 6>{"2024-03-06", "1", "0", "1", "-$1.00", "0%"}));

  // 2025-01-01 is a Wednesday: its week began on Monday 2024-12-30.
  const std::vector<Trade> turn = {trade(1, at(2024, 12, 29, 23)), trade(2, at(2024, 12, 30, 0, 0, 1)),
                                   trade(3, at(2025, 1, 1, 9)), trade(4, at(2025, 1, 5, 22))};
  // Joins key and trade count into one string, so a single comparison checks the grouping, the
  // counts and the order of the rows.
  auto keys = [](const std::vector<PeriodRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.key + "=" + std::to_string(r.stats.trades));
    return out;
  };
  // The trade of Sunday December 29 still belongs to the week of December 23. The one closed a
  // second after midnight on Monday starts the next week, which keeps its trades together across
  // the new year.
  EXPECT_EQ(keys(period_rows(turn, PeriodView::Weekly)), (std::vector<std::string>{"2024-12-30=3", "2024-12-23=1"}));
  // Months split the same four trades differently: two in December and two in January.
  EXPECT_EQ(keys(period_rows(turn, PeriodView::Monthly)), (std::vector<std::string>{"2025-01=2", "2024-12=2"}));
  EXPECT_EQ(keys(period_rows(turn, PeriodView::Daily)),
            (std::vector<std::string>{"2025-01-05=1", "2025-01-01=1", "2024-12-30=1", "2024-12-29=1"}));
  EXPECT_EQ(parse_period_view("Daily"), PeriodView::Daily);
  EXPECT_EQ(parse_period_view("Weekly"), PeriodView::Weekly);
  // A name that is neither of the two above, such as "Yearly", falls back to Monthly and raises no
  // error.
  EXPECT_EQ(parse_period_view("Yearly"), PeriodView::Monthly);

  std::vector<Trade> forty;
  // One trade a day for 40 days from January 1, so the last one closes on February 9.
  for (int d = 0; d < 40; ++d) forty.push_back(trade(1, at(2024, 1, 1) + std::chrono::hours(24 * d)));
  const auto newest = period_rows(forty, PeriodView::Daily);
  // The table stops at 30 rows and drops the oldest: days 1 to 10 of January go, which leaves
  // January 11 as the last row.
  ASSERT_EQ(newest.size(), 30u);
  EXPECT_EQ(newest.front().key, "2024-02-09");
  EXPECT_EQ(newest.back().key, "2024-01-11");
}

TEST(ReportsPerformance, SymbolsBestWorstAndStreaks) {
  // Listed out of exit order; in order of exit the money runs
  // +10, 0, +5, -3, 0, -2, +1.
  const std::vector<Trade> trades = {
      trade(-2, at(2024, 3, 6), "CADJPY"), trade(10, at(2024, 3, 1), "AUDUSD"), trade(0, at(2024, 3, 2), "CADJPY"),
      trade(5, at(2024, 3, 3), "CADJPY"),  trade(1, at(2024, 3, 7), "NZDUSD"),  trade(-3, at(2024, 3, 4), "AUDUSD"),
      trade(0, at(2024, 3, 5), "NZDUSD"),
  };
  // The function has to sort by exit itself: in the listed order the streaks below would come out
  // differently.
  const auto p = compute_performance(trades);
  std::vector<std::array<std::string, 4>> rows;
  for (const auto& s : p.symbols) rows.push_back(s.texts());
  // Symbols are ranked by their total, highest first: AUDUSD 10 - 3 = 7, CADJPY 0 + 5 - 2 = 3,
  // NZDUSD 0 + 1 = 1. A zero trade still counts in the win rate, hence 1 of 3 for CADJPY.
  EXPECT_EQ(rows, (std::vector<std::array<std::string, 4>>{{"AUDUSD", "2 trades", "$7.00", "50% win"},
                                                           {"CADJPY", "3 trades", "$3.00", "33% win"},
                                                           {"NZDUSD", "2 trades", "$1.00", "50% win"}}));
  EXPECT_EQ(p.best_trade, "AUDUSD +$10.00");
  EXPECT_EQ(p.worst_trade, "AUDUSD -$3.00");
  // A trade of zero neither extends nor ends a streak: +10, 0, +5 are two wins in a row, and -3,
  // 0, -2 are two losses.
  EXPECT_EQ(p.best_win_streak, 2);
  EXPECT_EQ(p.worst_loss_streak, 2);

  // Ties: the first of the highest is best, the last of the lowest worst;
  // equal totals keep the order of first appearance.
  const auto tie = compute_performance({trade(5, at(2024, 3, 1), "GBPUSD"), trade(-5, at(2024, 3, 2), "EURUSD"),
                                        trade(5, at(2024, 3, 3), "EURUSD"), trade(-5, at(2024, 3, 4), "GBPUSD")});
  EXPECT_EQ(tie.best_trade, "GBPUSD +$5.00");
  EXPECT_EQ(tie.worst_trade, "GBPUSD -$5.00");
  // Both symbols total zero, so the sort has to be stable for GBPUSD, which appeared first, to
  // stay in front.
  EXPECT_EQ(tie.symbols[0].symbol, "GBPUSD");
  EXPECT_EQ(tie.symbols[1].texts()[2], "$0.00");

  // Costs decide: a profit of 3 that paid 4 in commission lost.
  auto costly = trade(3, at(2024, 3, 1));
  costly.commission = Money::from_dollars(-4);
  const auto single = compute_performance({costly});
  EXPECT_EQ(single.symbols[0].texts(), (std::array<std::string, 4>{"EURUSD", "1 trade", "-$1.00", "0% win"}));
  // With a single trade, best and worst are the same one. A losing trade can be the best, and it
  // then shows its minus sign where a winner shows a plus.
  EXPECT_EQ(single.best_trade, "EURUSD -$1.00");
  EXPECT_EQ(single.worst_trade, "EURUSD -$1.00");
  EXPECT_EQ(single.best_win_streak, 0);
  EXPECT_EQ(single.worst_loss_streak, 1);

  // The fields are symbol, trades, profit and wins: five wins of eight, with a total of -2.50.
  SymbolPerformance rate{"X", 8, Money::from_cents(-250), 5};
  // Halves go to the even number in both directions: 5 of 8 is 62.5% and becomes 62, while 7 of 8
  // is 87.5% and becomes 88 below.
  EXPECT_EQ(rate.texts()[3], "62% win");
  EXPECT_EQ(rate.texts()[2], "-$2.50");
  rate.wins = 7;
  rate.profit = Money::from_dollars(1234.5);
  EXPECT_EQ(rate.texts()[3], "88% win");
  EXPECT_EQ(rate.texts()[2], "$1,234.50");
  EXPECT_TRUE(compute_performance({}).symbols.empty());
}

TEST(ReportsHistory, FiltersCombineAndSearchTheWholeRecord) {
  std::vector<Trade> trades = {
      trade(12.5, at(2024, 3, 1, 9, 30), "EURUSD", "BUY"), trade(-4, at(2024, 3, 2), "EURUSD", "SELL"),
      trade(0, at(2024, 3, 3), "GBPUSD", "SELL"),          trade(-1.5, at(2024, 3, 4), "GBPUSD", "BUY"),
      trade(2, at(2024, 3, 5), "GBPUSD", "SELL"),
  };
  trades[1].comment = "Trailing stop hit";
  trades[4].commission = Money::from_dollars(-2.5);  // its profit does not cover its commission: a loss
  // Returns the positions of the trades that pass. The search text is lowered here, before the
  // call, while the filter's own text is passed as typed; that "TRAILING" finds trade 1 shows that
  // passes_filter lowers its side.
  auto listed = [&](TradeHistoryFilter f) {
    std::vector<int> out;
    for (std::size_t i = 0; i < trades.size(); ++i)
      if (passes_filter(trades[i], lower_ascii(to_search_text(trades[i])), f)) out.push_back(static_cast<int>(i));
    return out;
  };
  // The filter's fields are symbol, type, result and search text, and a default filter lets
  // everything through. The trade of zero is listed under neither Profit nor Loss. The search
  // covers the record's field names too, so "symbol" and "prof" match each trade. It is not
  // trimmed: " buy" with its leading space finds nothing.
  struct Case {
    TradeHistoryFilter filter;
    std::vector<int> expected;
  } cases[] = {
      {{}, {0, 1, 2, 3, 4}},
      {{"EURUSD", "All", "Loss", ""}, {1}},
      {{"All", "SELL", "All", ""}, {1, 2, 4}},
      {{"All", "All", "Profit", ""}, {0}},
      {{"All", "All", "Loss", ""}, {1, 3, 4}},
      {{"All", "All", "All", "symbol"}, {0, 1, 2, 3, 4}},
      {{"All", "All", "All", "prof"}, {0, 1, 2, 3, 4}},
      {{"All", "All", "All", "BUY"}, {0, 3}},
      {{"All", "All", "All", "TRAILING"}, {1}},
      {{"All", "All", "All", "2024-03-01 09:30"}, {0}},
      {{"All", "All", "All", "12.5"}, {0}},
      {{"All", "All", "All", " buy"}, {}},
      {{"GBPUSD", "BUY", "Loss", "gbp"}, {3}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(listed(c.filter), c.expected) << c.filter.symbol << "/" << c.filter.trade_type << "/" << c.filter.result
                                            << "/'" << c.filter.search << "'";
  EXPECT_EQ(distinct_symbols(trades), (std::vector<std::string>{"EURUSD", "GBPUSD"}));

  // The 59 seconds are cut off and not rounded up: the row shows 09:30, the time of the exit.
  Trade row = trade(-2.5, at(2024, 3, 1, 9, 30, 59), "EURUSD", "SELL");
  row.ticket = 123456;
  row.swap = Money::from_dollars(-0.35);
  row.commission = Money::from_dollars(-1.4);
  row.exit_price = 1.08395;
  // The comment is cut to 20 characters, counted as characters and not bytes: each accented letter
  // takes two bytes in UTF-8, so a cut at 20 bytes would end two letters earlier.
  row.comment = "Corvantis \u00e9t\u00e9 trailing stop hit";
  // Profit, swap and commission stand in columns of their own, so the profit shown is -2.50
  // without the costs.
  EXPECT_EQ(history_row_texts(row),
            (std::array<std::string, 11>{"123456", "2024-03-01 09:30", "EURUSD", "SELL", "0.10", "1.08450", "1.08395",
                                         "-$2.50", "-$0.35", "-$1.40", "Corvantis \u00e9t\u00e9 traili"}));
  // A yen pair's prices have its three digits.
  Trade yen = trade(1, at(2024, 3, 1), "USDJPY");
  // No digits are set on this trade, so the number of decimals follows from the symbol's name:
  // 150.1234 becomes 150.123, and 150.5 is filled up to 150.500.
  yen.entry_price = 150.1234;
  yen.exit_price = 150.5;
  EXPECT_EQ(history_row_texts(yen)[5], "150.123");
  EXPECT_EQ(history_row_texts(yen)[6], "150.500");
  Trade gold = trade(1, at(2024, 3, 1), "XAUUSD");
  gold.digits = 2;  // the terminal's, which the name would not tell
  gold.entry_price = 2345.678;
  EXPECT_EQ(history_row_texts(gold)[5], "2345.68");
  EXPECT_EQ(total_pl_text(-8.2), "Total P/L: -$8.20");
  EXPECT_EQ(total_pl_text(1234), "Total P/L: $1,234.00");
}

TEST(ReportsExport, PeriodsCutOffsAndCustomRanges) {
  const auto now = at(2024, 3, 5, 9);
  // Exactly 365 times 24 hours before `now`, because February 29, 2024 lies in between. That is
  // why "365" and "all" give the same start below.
  const auto loaded_from = at(2023, 3, 6, 9);
  auto range = [&](const std::string& period, const std::string& from = "", const std::string& to = "") {
    return export_range(period, from, to, now, loaded_from);
  };
  using common::TimePoint;
  EXPECT_EQ(range("1"), std::make_pair(common::from_utc({2024, 3, 5, 0, 0, 0, 0}), TimePoint::max()));  // today
  EXPECT_EQ(range("7"), std::make_pair(at(2024, 2, 27, 9), TimePoint::max()));  // the last 7 x 24 hours
  EXPECT_EQ(range("365"), std::make_pair(at(2023, 3, 6, 9), TimePoint::max()));
  EXPECT_EQ(range("all"), std::make_pair(loaded_from, TimePoint::max()));
  // The end is the midnight after the last day, so that day is included in full.
  EXPECT_EQ(range("custom", "2024-03-01", "2024-03-05"), std::make_pair(at(2024, 3, 1, 0), at(2024, 3, 6, 0)));
  // Month and day may come without a leading zero. A range whose end lies before its start is
  // accepted as it is, and it selects no trades.
  EXPECT_EQ(range("custom", "2024-3-4", "2024-2-29"), std::make_pair(at(2024, 3, 4, 0), at(2024, 3, 1, 0)));

  // One broken rule each: empty dates, a day that does not exist, a year of two digits, slashes, a
  // trailing space, a month of three digits and a month 13.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"2024-02-30", "2024-03-01"}, {"2024-03-01", "24-03-01"}, {"2024/03/01", "2024-03-02"},
           {"2024-03-01 ", "2024-03-02"}, {"2024-003-01", "2024-03-02"}, {"2024-03-01", "2024-13-01"}})
    EXPECT_THROW(range("custom", from, to), std::invalid_argument) << from << " " << to;
  // An unknown period throws, unlike an unknown view name in parse_period_view, which falls back
  // to Monthly.
  EXPECT_THROW(range("weekly"), std::invalid_argument);
  EXPECT_TRUE(parse_report_date("2024-02-29").has_value());
  EXPECT_FALSE(parse_report_date("2023-02-29").has_value());

  // Trades by the time they closed: the cut-off itself is in.
  const auto h = two_days();
  const auto day2_end = TwoDaysOfDeals::at(TwoDaysOfDeals::kDay2, 20);
  std::vector<std::uint64_t> tickets;
  // `now` is set to seven days after 09:00 on day 2, which puts the cut-off at exactly that hour
  // and leaves the trade of day 1 out.
  for (const auto& t : export_books(h, "7", "", "", TwoDaysOfDeals::at(TwoDaysOfDeals::kDay2, 9) + std::chrono::hours(24 * 7)).trades)
    tickets.push_back(t.ticket);
  EXPECT_EQ(tickets, (std::vector<std::uint64_t>{102, 104}));
  EXPECT_EQ(export_books(h, "all", "", "", day2_end).trades.size(), 3u);
  // The reversed range gives an empty export and no error.
  EXPECT_TRUE(export_books(h, "custom", "2024-06-19", "2024-06-17", day2_end).trades.empty());

  EXPECT_EQ(suggested_report_name("30", "", "", now), "Corvantis_Report_Last30Days_20240305");
  EXPECT_EQ(suggested_report_name("1", "", "", now), "Corvantis_Report_Today_20240305");
  EXPECT_EQ(suggested_report_name("all", "", "", now), "Corvantis_Report_AllTime_20240305");
  EXPECT_EQ(suggested_report_name("custom", "", "", now), "Corvantis_Report__to__20240305");
  // A date that cannot be read leaves its place in the name empty, so the slashes and dots typed
  // there do not end up in the file name.
  EXPECT_EQ(suggested_report_name("custom", "2024-03-01", "../../etc/x", now), "Corvantis_Report_2024-03-01_to__20240305");
}

TEST(ReportsExport, JsonDocumentByteForByte) {
  std::vector<Trade> trades = {trade(10.0, at(2024, 3, 5, 9, 30)), trade(-2.5, at(2024, 3, 4, 17, 5, 9), "XAU\u20ACUSD", "SELL")};
  trades[0].ticket = 101;
  trades[0].commission = Money::from_dollars(-0.7);
  trades[0].swap = Money::from_dollars(-0.1 - 0.2);  // -0.30000000000000004: written in cents
  // Gives 0.30000000000000004 as a double; the document must show 0.3.
  trades[0].volume = 0.1 + 0.2;
  trades[1].ticket = 102;
  trades[1].volume = 1.0;
  // Applies to both prices of this trade: the entry of 1.0845 is written as 1.08 and the exit of
  // 2345.6789 as 2345.68.
  trades[1].digits = 2;  // as the terminal quotes the symbol
  trades[1].exit_price = 2345.6789;
  // Deposits, withdrawals and the two booked sums are left out here. The document adds them as 0
  // and puts them between the two balances.
  OrderedJson summary = {{"total_trades", 2},         {"win_rate", 50.0},      {"net_profit", 6.8},
                         {"profit_factor", std::numeric_limits<double>::infinity()},
                         {"initial_balance", 1000.0}, {"final_balance", 1006.8}};
  // Fixes the order of the keys, the indent of two spaces, the escaped euro sign and the bare word
  // Infinity. The trades keep the order they were given in, and "time" repeats the exit time.
  EXPECT_EQ(report_json_text(report_json_document(trades, summary)),
            "{\n"
            "  \"summary\": {\n"
            "    \"total_trades\": 2,\n"
            "    \"win_rate\": 50.0,\n"
            "    \"net_profit\": 6.8,\n"
            "    \"profit_factor\": Infinity,\n"
            "    \"initial_balance\": 1000.0,\n"
            "    \"deposits\": 0,\n"
            "    \"withdrawals\": 0,\n"
            "    \"booked_on_open_positions\": 0,\n"
            "    \"booked_before_period\": 0,\n"
            "    \"final_balance\": 1006.8\n"
            "  },\n"
            "  \"trades\": [\n"
            "    {\n"
            "      \"ticket\": 101,\n"
            "      \"symbol\": \"EURUSD\",\n"
            "      \"type\": \"BUY\",\n"
            "      \"volume\": 0.3,\n"
            "      \"entry_price\": 1.0845,\n"
            "      \"exit_price\": 1.085,\n"
            "      \"entry_time\": \"2024-03-05T08:30:00\",\n"
            "      \"exit_time\": \"2024-03-05T09:30:00\",\n"
            "      \"profit\": 10.0,\n"
            "      \"time\": \"2024-03-05T09:30:00\",\n"
            "      \"swap\": -0.3,\n"
            "      \"commission\": -0.7\n"
            "    },\n"
            "    {\n"
            "      \"ticket\": 102,\n"
            "      \"symbol\": \"XAU\\u20acUSD\",\n"
            "      \"type\": \"SELL\",\n"
            "      \"volume\": 1.0,\n"
            "      \"entry_price\": 1.08,\n"
            "      \"exit_price\": 2345.68,\n"
            "      \"entry_time\": \"2024-03-04T16:05:09\",\n"
            "      \"exit_time\": \"2024-03-04T17:05:09\",\n"
            "      \"profit\": -2.5,\n"
            "      \"time\": \"2024-03-04T17:05:09\",\n"
            "      \"swap\": 0.0,\n"
            "      \"commission\": 0.0\n"
            "    }\n"
            "  ]\n"
            "}");
  // Whole numbers stay whole: 0 is written as 0, while the 50.0 above kept its decimal. Without
  // trades the list closes on the same line.
  OrderedJson zeros = {{"total_trades", 0}, {"win_rate", 0}, {"net_profit", 0}, {"profit_factor", 0}};
  EXPECT_EQ(report_json_text(report_json_document({}, zeros)),
            "{\n  \"summary\": {\n    \"total_trades\": 0,\n    \"win_rate\": 0,\n    \"net_profit\": 0,\n"
            "    \"profit_factor\": 0,\n    \"initial_balance\": 0,\n    \"deposits\": 0,\n    \"withdrawals\": 0,\n"
            "    \"booked_on_open_positions\": 0,\n    \"booked_before_period\": 0,\n    \"final_balance\": 0\n  },\n"
            "  \"trades\": []\n}");
}

// Gives each loading test a fixed clock and a scripted terminal in place of the program's own.
// Both are global to the process, so they are installed before the test and taken out after it.
class ReportsLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock = std::make_shared<common::ManualTimeSource>(at(2024, 6, 18, 12));
    common::set_time_source(clock);
    term = std::make_shared<testsupport::DealsTerminal>();
    mt5::set_terminal(term);
  }
  void TearDown() override {
    // Runs also after a failed assertion, so the next test does not load from this test's terminal
    // or read its stopped clock.
    mt5::reset_terminal();
    common::set_time_source(nullptr);
  }
  std::shared_ptr<common::ManualTimeSource> clock;
  // Shared with the program, so a test can change the answers between two loads by setting its
  // fields.
  std::shared_ptr<testsupport::DealsTerminal> term;
};

TEST_F(ReportsLoadTest, ReadsTheYearWithTheBalance) {
  term->deals = TwoDaysOfDeals::deals();
  term->account = testsupport::account_with(TwoDaysOfDeals::kBalance, TwoDaysOfDeals::kEquity);
  const auto load = load_history();
  ASSERT_TRUE(load.ok);
  ASSERT_TRUE(load.history);
  // The terminal returned eleven deals; those that open or close positions pair up into the three
  // trades below.
  EXPECT_EQ(load.history->deals.size(), 11u);  // cash deals too: they make the balances
  EXPECT_EQ(load.history->trades.size(), 3u);
  EXPECT_EQ(load.history->balance, TwoDaysOfDeals::kBalance);
  // The fake terminal records the range it was asked for but does not apply it, so the request has
  // to be checked separately from the deals that came back.
  ASSERT_TRUE(term->last_filter);
  EXPECT_EQ(*term->last_filter->date_to, clock->now());
  EXPECT_EQ(*term->last_filter->date_from, clock->now() - std::chrono::hours(24 * 365));
}

TEST_F(ReportsLoadTest, FailuresBecomeThePeriodMessage) {
  term->connects = false;
  EXPECT_EQ(load_history().message, "MT5 not connected");
  term->connects = true;
  // 70 characters, longer than the message has room for: the text after "Error: " is cut to 50.
  term->fail_with = std::string(70, 'x');
  const auto failed = load_history();
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.message, "Error: " + std::string(50, 'x'));
  // Without a text to throw, the terminal answers with an empty list of deals, which is a
  // successful load and not a failure.
  term->fail_with.clear();
  const auto none = load_history();  // no deals and no account record
  EXPECT_TRUE(none.ok);
  EXPECT_TRUE(none.history->trades.empty());
  // An account that could not be read leaves the balance empty; a zero would look like a real
  // balance.
  EXPECT_FALSE(none.history->balance);
  // Having no terminal at all gives a message of its own, apart from a terminal that refuses to
  // connect.
  mt5::set_terminal(nullptr);
  EXPECT_EQ(load_history().message, "MT5 not available");
}

TEST_F(ReportsLoadTest, ASimulatedYear) {
  // The latest possible opening still fits the year: a close lies at most 365 days less one hour
  // back, and its opening half an hour earlier. No account record is set, so the figures must work
  // without a known balance.
  term->deals = testsupport::simulated_year(300, clock->now());
  const auto load = load_history();
  // 600 deals make 300 trades, because each closing deal carries the position id of its opening
  // deal.
  ASSERT_EQ(load.history->trades.size(), 300u);
  const auto texts = compute_trade_history_stats(loaded_books(*load.history)).texts();
  EXPECT_EQ(text_of(texts, "total_trades"), "300");
  // Trades spread over a year cover far more than 30 days, so this is the row limit at work on
  // realistic data.
  EXPECT_LE(period_rows(load.history->trades, PeriodView::Daily).size(), 30u);
  EXPECT_EQ(compute_performance(load.history->trades).symbols.size(), 6u);
}

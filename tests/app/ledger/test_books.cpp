// Trades and balances from the broker's deals: the two hand-worked days,
// what the deals alone can tell without the broker's balance, histories
// with gaps, and reads from the simulated terminal.
#include "app/ledger/books.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "app/ledger/statistics.h"
#include "platform/mt5/simulated_terminal.h"
#include "support/split_deals.h"
#include "support/two_days_of_deals.h"

using namespace corvantis;
using namespace corvantis::ledger;
using namespace corvantis::common::money_literals;
using testsupport::TwoDaysOfDeals;
using namespace std::chrono;

namespace {

constexpr auto kDay1 = TwoDaysOfDeals::kDay1;
constexpr auto kDay2 = TwoDaysOfDeals::kDay2;
TimePoint at(std::int64_t day, int hour) { return TwoDaysOfDeals::at(day, hour); }

DealHistory two_days(bool with_balance = true) {
  return make_history(TwoDaysOfDeals::deals(), with_balance ? std::optional<double>(TwoDaysOfDeals::kBalance) : std::nullopt,
                      with_balance ? std::optional<double>(TwoDaysOfDeals::kEquity) : std::nullopt, at(kDay1, 0),
                      at(kDay2, 20));
}

std::vector<std::uint64_t> tickets(const std::vector<Trade>& trades) {
  std::vector<std::uint64_t> out;
  for (const auto& t : trades) out.push_back(t.ticket);
  return out;
}

}  // namespace

TEST(Ledger, PositionsBecomeTrades) {
  const auto trades = trades_from_deals(TwoDaysOfDeals::deals());
  ASSERT_EQ(tickets(trades), (std::vector<std::uint64_t>{101, 102, 104}));  // 103 is still open

  const Trade& partial = trades[0];
  EXPECT_EQ(partial.symbol, "EURUSD");
  EXPECT_EQ(partial.trade_type, "BUY");  // the opening side, not the closing one
  EXPECT_DOUBLE_EQ(partial.volume, 1.0);
  EXPECT_DOUBLE_EQ(partial.entry_price, 1.08);
  EXPECT_NEAR(partial.exit_price, 1.0804, 1e-12);  // 0.40 at 1.0825 and 0.60 at 1.0790
  EXPECT_EQ(partial.entry_time, at(kDay1, 8));
  EXPECT_EQ(partial.exit_time, at(kDay1, 14));
  EXPECT_EQ(partial.profit, 40.00_usd);
  EXPECT_EQ(partial.commission, -7.00_usd);
  EXPECT_EQ(partial.money(), 33.00_usd);
  EXPECT_EQ(partial.comment, "Corvantis ML");

  const Trade& overnight = trades[1];
  EXPECT_EQ(overnight.trade_type, "SELL");
  EXPECT_EQ(overnight.entry_time, at(kDay1, 12));
  EXPECT_EQ(overnight.exit_time, at(kDay2, 9));
  EXPECT_DOUBLE_EQ(overnight.exit_price, 1.268);
  EXPECT_EQ(overnight.swap, -4.20_usd);
  EXPECT_EQ(overnight.money(), 92.30_usd);

  EXPECT_EQ(trades[2].money(), -11.40_usd);
  EXPECT_EQ(trades[2].comment, "Corvantis stop");  // no opening comment: the close's
}

TEST(Ledger, BalancesAndPeriods) {
  for (bool with_balance : {true, false}) {
    SCOPED_TRACE(with_balance ? "from the broker's balance" : "from the deals alone");
    const DealHistory h = two_days(with_balance);
    EXPECT_EQ(balance_before(h, at(kDay2, 0)), 10031.25_usd);
    EXPECT_EQ(balance_before(h, at(kDay2, 11)), 10125.30_usd);  // the deposit at 11:00 not yet
    EXPECT_EQ(balance_before(h, at(kDay2, 20)), 11132.50_usd);

    const PeriodBooks day2 = period_books(h, at(kDay2, 0), at(kDay2 + 86400, 0));
    EXPECT_EQ(tickets(day2.trades), (std::vector<std::uint64_t>{102, 104}));
    EXPECT_EQ(day2.net, 80.90_usd);
    EXPECT_EQ(day2.initial_balance, 10031.25_usd);
    EXPECT_EQ(day2.final_balance, 11132.50_usd);
    EXPECT_EQ(day2.cash_moved, 1000.00_usd);

    // Nothing in the account at midnight: the day starts with what was paid
    // in before its first trade.
    const PeriodBooks day1 = period_books(h, at(kDay1, 0), at(kDay2, 0));
    EXPECT_EQ(tickets(day1.trades), (std::vector<std::uint64_t>{101}));
    EXPECT_EQ(day1.net, 33.00_usd);
    EXPECT_EQ(day1.initial_balance, 10000.00_usd);
    EXPECT_EQ(day1.final_balance, 10031.25_usd);
    EXPECT_EQ(day1.cash_moved, 0.0_usd);

    const PeriodBooks both = period_books(h, at(kDay1, 0), TimePoint::max());
    EXPECT_EQ(both.trades.size(), 3u);
    EXPECT_EQ(both.net, 113.90_usd);
    EXPECT_EQ(both.initial_balance, 10000.00_usd);
    EXPECT_EQ(both.final_balance, 11132.50_usd);
  }
}

// The third day's edges: every period of the hand-worked table adds up,
// initial + net + deposits + withdrawals + booked on open positions = final,
// from the broker's balance and from the deals alone.
TEST(Ledger, PeriodsWithMoneyAtTheirEdges) {
  using testsupport::ThreeDaysOfDeals;
  constexpr auto kDay3 = ThreeDaysOfDeals::kDay3;
  struct Case {
    const char* name;
    TimePoint from, until;
    std::vector<std::uint64_t> trades;
    Money initial, net, deposits, withdrawals, open, before, final_balance;
  } cases[] = {
      // 103 booked -1.05 and +19.65; 102's opening commission of day 1 was
      // booked before the period, not on a position open at its end.
      {"day 2", at(kDay2, 0), at(kDay3, 0), {102, 104}, 10031.25_usd, 80.90_usd, 1000_usd, 0_usd, 18.60_usd, 1.75_usd,
       11132.50_usd},
      {"day 3", at(kDay3, 0), at(kDay3 + 86400, 0), {105}, 11132.50_usd, 41.08_usd, 250_usd, -500.00_usd, 14.65_usd,
       0_usd, 10938.23_usd},
      {"days 1-3", at(kDay1, 0), TimePoint::max(), {101, 102, 104, 105}, 10000_usd, 154.98_usd, 1250_usd,
       -500.00_usd, 33.25_usd, 0_usd, 10938.23_usd},
      {"day 3 until 08:30", at(kDay3, 0), at(kDay3, 8) + minutes(30), {}, 11132.50_usd, 0_usd, 0_usd, -500.00_usd,
       0_usd, 0_usd, 10632.50_usd},
      {"a range that ends before it starts", at(kDay3, 0), at(kDay2, 0), {}, 11132.50_usd, 0_usd, 0_usd, 0_usd,
       0_usd, 0_usd, 11132.50_usd},
  };
  for (bool with_balance : {true, false}) {
    const DealHistory h = make_history(ThreeDaysOfDeals::deals(),
                                       with_balance ? std::optional<double>(ThreeDaysOfDeals::kBalance) : std::nullopt,
                                       std::nullopt, at(kDay1, 0), at(kDay3, 20));
    EXPECT_EQ(balance_before(h, at(kDay3, 0)), Money::from_dollars(ThreeDaysOfDeals::kMidnightBalance));
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (with_balance ? "" : ", from the deals alone"));
      const PeriodBooks b = period_books(h, c.from, c.until);
      EXPECT_EQ(tickets(b.trades), c.trades);
      EXPECT_EQ(b.initial_balance, c.initial);
      EXPECT_EQ(b.net, c.net);
      EXPECT_EQ(b.deposits, c.deposits);
      EXPECT_EQ(b.withdrawals, c.withdrawals);
      EXPECT_EQ(b.cash_moved, c.deposits + c.withdrawals);
      EXPECT_EQ(b.booked_on_open, c.open);
      EXPECT_EQ(b.booked_before, c.before);
      EXPECT_EQ(b.final_balance, c.final_balance);
    }
  }
  const DealHistory h = make_history(ThreeDaysOfDeals::deals(), ThreeDaysOfDeals::kBalance, ThreeDaysOfDeals::kEquity,
                                     at(kDay1, 0), at(kDay3, 20));
  EXPECT_EQ(tickets(h.trades), (std::vector<std::uint64_t>{101, 102, 104, 105}));
  const Trade& yen = h.trades.back();
  EXPECT_EQ(yen.trade_type, "SELL");
  EXPECT_NEAR(yen.exit_price, 157.06, 1e-9);
  EXPECT_EQ(yen.money(), 41.08_usd);

  // Any period, whole hours or not, adds up to the cent.
  for (TimePoint from = at(kDay1, 0); from < at(kDay3, 21); from += minutes(90))
    for (TimePoint until = from - hours(3); until < at(kDay3, 23); until += minutes(150)) {
      const PeriodBooks b = period_books(h, from, until);
      ASSERT_EQ(b.initial_balance + b.net + b.deposits + b.withdrawals + b.booked_on_open + b.booked_before,
                b.final_balance)
          << common::to_seconds(from) << " - " << common::to_seconds(until);
    }
}

// The drawdown and the Sharpe ratio that the page and every file show.
TEST(Ledger, DrawdownAndSharpeRatio) {
  auto trade = [](double money, int entry_hour, int exit_hour) {
    Trade t;
    t.profit = Money::from_dollars(money);
    t.entry_time = at(kDay1, entry_hour);
    t.exit_time = at(kDay1, exit_hour);
    return t;
  };
  // Listed by entry; the second trade closes first: in order of exit the
  // balance falls 100 from 1,000 and then rises; in the listed order it
  // would rise to 1,200 first and fall 100 from there.
  const std::vector<Trade> overlapping = {trade(200, 8, 12), trade(-100, 9, 10)};
  EXPECT_EQ(equity_curve(1000_usd, overlapping), (std::vector<Money>{1000_usd, 900_usd, 1100_usd}));
  const Drawdown dd = max_drawdown(1000_usd, overlapping);
  EXPECT_EQ(dd.money, 100_usd);
  EXPECT_DOUBLE_EQ(dd.percent, 10.0);
  // The deepest fall in money, with its own percentage: 101 from 11,000
  // beats 100 from 10,000.
  const Drawdown deepest = max_drawdown(10000_usd, {trade(-100, 1, 1), trade(1100, 2, 2), trade(-101, 3, 3)});
  EXPECT_EQ(deepest.money, 101_usd);
  EXPECT_DOUBLE_EQ(deepest.percent, 101.0 / 11000 * 100);
  EXPECT_TRUE(max_drawdown(1000_usd, {trade(1, 1, 1), trade(2, 2, 2)}).money.is_zero());

  struct Case {
    const char* name;
    std::vector<double> money;
    double balance, sharpe;
  } cases[] = {
      // Returns 0.01, -0.005, 0, 0.003: mean 0.002, sample deviation
      // sqrt(3.9333e-5).
      {"four returns", {100, -50, 0, 30}, 10000, 0.002 / std::sqrt(1.18e-4 / 3) * std::sqrt(252.0)},
      {"two", {25, 0}, 10000, std::sqrt(126.0)},
      {"one trade", {12}, 1000, 0},
      {"equal returns", {0.1, 0.1, 0.1}, 3, 0},
      {"no balance", {10, -4}, 0, 0},
  };
  for (const auto& c : cases) {
    std::vector<Trade> trades;
    for (double m : c.money) trades.push_back(trade(m, 1, static_cast<int>(trades.size()) + 1));
    EXPECT_NEAR(sharpe_ratio(trades, Money::from_dollars(c.balance)), c.sharpe, 1e-9) << c.name;
  }
}

// Trades whose deals split their money so that doubles do not add up to the
// cents: each trade's money, the split into winners and losers and the
// statistics over them are those of the cents.
TEST(Ledger, TradesAndTheirStatisticsCountWholeCentsWhateverTheSplit) {
  using testsupport::kNetsToNothing;
  using testsupport::Split;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::vector<Split> positions;
    std::vector<const char*> money;  // each trade's, in order of exit
    int wins, losses;
    double win_rate, profit_factor, sharpe;
  } cases[] = {
      {"a trade that nets to nothing beside a winner", {kNetsToNothing, {0, 5.00, 0, 0}}, {"0.00", "5.00"}, 1, 0,
       50.0, kInf, std::sqrt(126.0)},
      {"beside a loser", {kNetsToNothing, {0, -2.00, 0, 0}}, {"0.00", "-2.00"}, 0, 1, 0.0, 0.0, -std::sqrt(126.0)},
      {"only trades that net to nothing", {kNetsToNothing, kNetsToNothing}, {"0.00", "0.00"}, 0, 0, 0.0, kInf, 0.0},
      // 0.30000000000000004, 0.3 and 0.29999999999999993 as doubles.
      {"three trades of 0.30 from different splits",
       {{0, 0.10, 0.20, 0}, {0, 0.30, 0, 0}, {-0.10, 0.70, -0.20, -0.10}},
       {"0.30", "0.30", "0.30"}, 3, 0, 100.0, kInf, 0.0},
      {"86.15 from 86.10 and a swap of 0.05, and a loss of 13.85",
       {{0, 86.10, 0.05, 0}, {-0.70, -12.50, -0.15, -0.50}}, {"86.15", "-13.85"}, 1, 1, 50.0, 86.15 / 13.85,
       (86.15 - 13.85) / 2 / std::sqrt((2 * 50.0 * 50.0) / 1) * std::sqrt(252.0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto trades = trades_from_deals(testsupport::split_deals(c.positions));
    ASSERT_EQ(trades.size(), c.money.size());
    for (std::size_t i = 0; i < trades.size(); ++i) EXPECT_EQ(trades[i].money().plain_text(), c.money[i]) << i;
    const Tally t = tally(trades);
    EXPECT_EQ(t.wins, c.wins);
    EXPECT_EQ(t.losses, c.losses);
    EXPECT_DOUBLE_EQ(t.win_rate(), c.win_rate);
    EXPECT_DOUBLE_EQ(t.profit_factor(), c.profit_factor);
    EXPECT_NEAR(sharpe_ratio(trades, 10000_usd), c.sharpe, 1e-9);
    // The closes of each trade book exactly its money.
    Money closes;
    for (const auto& [deal, money] : close_money(testsupport::split_deals(c.positions))) closes += money;
    EXPECT_EQ(closes, t.net);
  }
}

TEST(Ledger, HistoriesWithGaps) {
  using namespace mt5;
  auto deal = [](std::uint64_t position, int entry, int type, double volume, double price, double profit) {
    TradeDeal d;
    d.position_id = position;
    d.entry = entry;
    d.type = type;
    d.volume = volume;
    d.price = price;
    d.profit = profit;
    d.time = 1718600000 + static_cast<std::int64_t>(position);
    d.symbol = "USDJPY";
    return d;
  };
  // A close whose opening deal lies before the history: a SELL closed by a
  // BUY; a close by the opposite position counts like any close; a close of
  // 0.1 of 0.3 lots leaves the position open.
  const auto trades = trades_from_deals({deal(1, DEAL_ENTRY_OUT, DEAL_TYPE_BUY, 0.2, 150.1, 5),
                                         deal(2, DEAL_ENTRY_IN, DEAL_TYPE_BUY, 0.1, 150.0, 0),
                                         deal(3, DEAL_ENTRY_OUT_BY, DEAL_TYPE_SELL, 0.1, 150.2, 2),
                                         deal(2, DEAL_ENTRY_OUT_BY, DEAL_TYPE_SELL, 0.1, 150.2, 3),
                                         deal(4, DEAL_ENTRY_IN, DEAL_TYPE_SELL, 0.3, 150.0, 0),
                                         deal(4, DEAL_ENTRY_OUT, DEAL_TYPE_BUY, 0.1, 149.9, 1)});
  ASSERT_EQ(tickets(trades), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(trades[0].trade_type, "SELL");
  EXPECT_DOUBLE_EQ(trades[0].volume, 0.2);
  EXPECT_EQ(trades[0].entry_time, trades[0].exit_time);
  EXPECT_EQ(trades[1].trade_type, "BUY");
  EXPECT_EQ(trades[1].money(), 3_usd);

  // Three lots closed as 0.1 + 0.2 in floating point still close.
  auto a = deal(5, DEAL_ENTRY_IN, DEAL_TYPE_BUY, 0.3, 150.0, 0);
  auto b = deal(5, DEAL_ENTRY_OUT, DEAL_TYPE_SELL, 0.1, 150.1, 1);
  auto c = deal(5, DEAL_ENTRY_OUT, DEAL_TYPE_SELL, 0.2, 150.1, 2);
  EXPECT_EQ(trades_from_deals({a, b, c}).size(), 1u);
}

namespace {

class SimulatedBooks : public ::testing::Test {
 protected:
  void SetUp() override {
    clock = std::make_shared<common::ManualTimeSource>(common::from_seconds(1718712000.0));  // Tuesday noon UTC
    common::set_time_source(clock);
    mt5::SimulatorOptions opt;
    opt.use_secret_store = false;
    opt.write_behind = false;
    opt.commission_per_lot = 7.0;
    opt.create_demo_account = false;
    broker = std::make_shared<mt5::SimulatedBroker>(opt);
    mt5::AccountSpec spec;
    spec.login = 5550001;
    spec.password = "Books-Test-Pw-1";
    spec.balance = 10000.0;
    ASSERT_EQ(broker->add_account(spec), spec.login);
    sim = std::make_shared<mt5::SimulatedTerminal>(broker);
    mt5::InitializeParams p;
    p.login = spec.login;
    p.password = spec.password;
    p.server = broker->options().server;
    ASSERT_TRUE(sim->initialize(p));
  }
  void TearDown() override { common::set_time_source(nullptr); }

  std::uint64_t market(int type, double volume, std::uint64_t position = 0) {
    mt5::TradeRequest r;
    r.action = mt5::TRADE_ACTION_DEAL;
    r.symbol = "EURUSD";
    r.type = type;
    r.volume = volume;
    r.position = position;
    r.type_filling = mt5::ORDER_FILLING_FOK;
    r.deviation = 20;
    const auto res = sim->order_send(r);
    EXPECT_TRUE(res && res->retcode == mt5::TRADE_RETCODE_DONE);
    return res ? res->order : 0;
  }

  std::shared_ptr<common::ManualTimeSource> clock;
  std::shared_ptr<mt5::SimulatedBroker> broker;
  std::shared_ptr<mt5::SimulatedTerminal> sim;
};

}  // namespace

TEST_F(SimulatedBooks, AWindowThatStartsInsideAPositionStillBooksItWhole) {
  const double start = sim->account_info()->balance;
  const auto first = market(mt5::ORDER_TYPE_BUY, 0.5);
  clock->advance(hours(2));
  const TimePoint window = clock->now();
  clock->advance(minutes(30));
  market(mt5::ORDER_TYPE_SELL, 0.2, first);  // partial close
  const auto second = market(mt5::ORDER_TYPE_SELL, 0.4);
  clock->advance(minutes(45));
  market(mt5::ORDER_TYPE_SELL, 0.3, first);  // final close
  clock->advance(minutes(10));

  const auto history = read_history(*sim, window, clock->now());
  ASSERT_TRUE(history);
  ASSERT_EQ(history->trades.size(), 1u);
  const Trade& t = history->trades.front();
  EXPECT_EQ(t.ticket, first);
  EXPECT_EQ(t.trade_type, "BUY");
  EXPECT_DOUBLE_EQ(t.volume, 0.5);
  EXPECT_LT(t.entry_time, window);
  EXPECT_EQ(t.commission, -7.0_usd);  // 0.5 lots in and 0.5 out at 7.00 a lot

  // The books of the window add up to the broker's balance: the trade's
  // money, less what it booked before the window, and the still-open
  // position's opening commission.
  const auto account = sim->account_info();
  const PeriodBooks books = period_books(*history, window, TimePoint::max());
  EXPECT_EQ(books.final_balance, Money::from_dollars(account->balance));
  EXPECT_EQ(books.initial_balance, Money::from_dollars(start) - 3.50_usd);
  EXPECT_EQ(books.final_balance - books.initial_balance, books.net + 3.50_usd - 2.80_usd);
  EXPECT_EQ(books.booked_on_open, -2.80_usd) << "the open position's opening commission";
  EXPECT_EQ(books.booked_before, 3.50_usd) << "the trade's own, booked before the window";
  EXPECT_TRUE(books.cash_moved.is_zero());
  EXPECT_EQ(books.initial_balance + books.net + books.booked_on_open + books.booked_before, books.final_balance);
  // From before the account existed: it starts with its deposit, and the
  // open position's commission is what stands between the trades and the
  // balance.
  const auto whole = read_history(*sim, clock->now() - hours(24 * 30), clock->now());
  ASSERT_TRUE(whole);
  const PeriodBooks all = period_books(*whole, whole->from, TimePoint::max());
  EXPECT_EQ(all.initial_balance, Money::from_dollars(start));
  EXPECT_EQ(all.booked_on_open, -2.80_usd);
  EXPECT_EQ(all.initial_balance + all.net + all.cash_moved + all.booked_on_open, Money::from_dollars(account->balance));

  // The day: equity against the day's start (the account opened today and
  // held nothing at midnight), the money paid in taken out.
  const auto day = read_day_pl(*sim, clock->now());
  ASSERT_TRUE(day);
  EXPECT_NEAR(*day, account->equity - start, 1e-6);
  EXPECT_EQ(second, sim->positions_get()->front().ticket);
}

TEST_F(SimulatedBooks, TradesCarryTheDigitsTheTerminalQuotesIn) {
  auto send = [&](const char* symbol, int type, std::uint64_t position) {
    mt5::TradeRequest r;
    r.action = mt5::TRADE_ACTION_DEAL;
    r.symbol = symbol;
    r.type = type;
    r.volume = 0.1;
    r.position = position;
    r.type_filling = mt5::ORDER_FILLING_FOK;
    r.deviation = 50;
    const auto res = sim->order_send(r);
    EXPECT_TRUE(res && res->retcode == mt5::TRADE_RETCODE_DONE) << symbol;
    return res ? res->order : 0;
  };
  const TimePoint start = clock->now();
  const auto gold = send("XAUUSD", mt5::ORDER_TYPE_BUY, 0);
  const auto euro = market(mt5::ORDER_TYPE_BUY, 0.1);
  clock->advance(minutes(20));
  send("XAUUSD", mt5::ORDER_TYPE_SELL, gold);
  market(mt5::ORDER_TYPE_SELL, 0.1, euro);
  const auto history = read_history(*sim, start, clock->now());
  ASSERT_TRUE(history);
  ASSERT_EQ(history->trades.size(), 2u);
  for (const Trade& t : history->trades) {
    // Gold is quoted with 2 decimals, which its name would not tell.
    EXPECT_EQ(t.digits, t.symbol == "XAUUSD" ? 2 : 5) << t.symbol;
    EXPECT_EQ(t.price_digits(), t.digits);
  }
  Trade unknown;
  unknown.symbol = "USDJPY.pro";
  EXPECT_EQ(unknown.price_digits(), 3);  // not told: as a pair of its name is quoted
}

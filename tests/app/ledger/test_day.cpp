// The day's figures: what each close books for its trade, the day's P/L
// against the equity at midnight, and that equity worked out from the
// simulated terminal's bars for positions held over midnight, in the
// account's currency and in another.
#include "app/ledger/day.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>

#include "app/common/json_file.h"
#include "app/ledger/books.h"
#include "platform/mt5/simulated_terminal.h"
#include "support/forwarding_terminal.h"
#include "support/market_order.h"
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

mt5::TradeDeal deal(std::uint64_t ticket, std::uint64_t position, int entry, std::int64_t time, double profit,
                    double commission) {
  mt5::TradeDeal d;
  d.ticket = ticket;
  d.position_id = position;
  d.entry = entry;
  d.type = entry == mt5::DEAL_ENTRY_IN ? mt5::DEAL_TYPE_BUY : mt5::DEAL_TYPE_SELL;
  d.time = time;
  d.volume = 1.0;
  d.profit = profit;
  d.commission = commission;
  d.symbol = "EURUSD";
  return d;
}

}  // namespace

TEST(LedgerDay, EachCloseBooksItsTradesMoneyAndTheOpeningCostsOnce) {
  const auto deals = TwoDaysOfDeals::deals();
  const auto money = close_money(deals);
  // Closing deals only: the partial and final closes of 101, the closes of
  // 102 and 104, the partial close of 103 (still open).
  EXPECT_EQ(money.size(), 5u);
  EXPECT_EQ(money.at(3), 98.60_usd - 3.50_usd) << "101's first close carries its opening commission";
  EXPECT_EQ(money.at(5), -62.10_usd) << "and its final close only its own money";
  EXPECT_EQ(money.at(6), 94.05_usd - 1.75_usd) << "102 opened the day before";
  EXPECT_EQ(money.at(10), -10.70_usd - 0.70_usd);
  EXPECT_EQ(money.at(11), 19.65_usd - 1.05_usd) << "a partial close of a position still open";
  // The closes of every trade add up to the trade's money.
  for (const auto& t : trades_from_deals(deals)) {
    common::Money sum;
    for (const auto& d : deals)
      if (d.position_id == t.ticket && money.count(d.ticket)) sum += money.at(d.ticket);
    EXPECT_EQ(sum, t.money()) << t.ticket;
  }

  // A close whose position's opening is not among the deals books its own.
  std::vector<mt5::TradeDeal> day2;
  for (const auto& d : deals)
    if (d.time >= kDay2) day2.push_back(d);
  EXPECT_EQ(close_money(day2).at(6), 94.05_usd);

  // A trade that earned less than its two commissions lost money, though
  // its closing deal alone booked a gain.
  const auto small = close_money({deal(1, 7, mt5::DEAL_ENTRY_IN, kDay1, 0, -3.50),
                                  deal(2, 7, mt5::DEAL_ENTRY_OUT, kDay1 + 60, 5.00, -3.50)});
  EXPECT_EQ(small.at(2), -2.00_usd);
}

TEST(LedgerDay, TheDaysPlIsEquityAgainstMidnightWithoutTheMoneyMoved) {
  const auto deals = TwoDaysOfDeals::deals();
  // Day 2 began with 10,031.25 on the balance and 102 (sold 0.50 GBPUSD at
  // 1.27000) open; say it stood at +54.20 with its -4.20 swap then: equity
  // 10,081.25. Since then 1,000.00 was paid in, and equity is 11,150.50.
  EXPECT_NEAR(day_pl(deals, at(kDay2, 0), TwoDaysOfDeals::kEquity, 10081.25), 69.25, 1e-9);
  // From noon on, the deposit is the day's before: nothing moved since.
  EXPECT_NEAR(cash_moved_since(deals, at(kDay2, 12)), 0.0, 1e-9);
  EXPECT_NEAR(cash_moved_since(deals, at(kDay2, 0)), 1000.0, 1e-9);
  EXPECT_EQ(trading_day_start(at(kDay2, 0) + hours(23) + minutes(59)), at(kDay2, 0));
  EXPECT_EQ(trading_day_start(at(kDay2, 0)), at(kDay2, 0));

  // The third day of the shared fixture, worked by hand beside it: a
  // position floating +18.00 at midnight, a withdrawal and a deposit, closes
  // and a partial close.
  using testsupport::ThreeDaysOfDeals;
  const TimePoint day3 = ThreeDaysOfDeals::at(ThreeDaysOfDeals::kDay3, 0);
  EXPECT_NEAR(day_pl(ThreeDaysOfDeals::deals(), day3, ThreeDaysOfDeals::kEquity, ThreeDaysOfDeals::kMidnightEquity),
              ThreeDaysOfDeals::kDayPl, 1e-9);
}

// One base for the day's percentage: the equity the day began with, never
// the money paid in since, nor what the account was first funded with.
TEST(LedgerDay, TheDaysPercentageIsOfTheEquityTheDayBeganWith) {
  struct Case {
    const char* name;
    double start_equity, cash_moved, pl;
    std::optional<double> percent;
  } cases[] = {
      {"the day began with what the account was funded with", 10000, 0, -300, -3.0},
      {"an account grown since", 20000, 0, -300, -1.5},
      {"money paid in today", 10000, 5000, -300, -3.0},
      {"funded only today: of the money paid in", 0, 5000, -100, -2.0},
      {"nothing to measure against", 0, 0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DayFigures f;
    f.start_equity = c.start_equity;
    f.cash_moved = c.cash_moved;
    f.pl = c.pl;
    EXPECT_EQ(day_pl_percent(f), c.percent);
  }
}

// ---------------------------------------------------------------------------
// Positions held over midnight on the simulated terminal

namespace {

// Monday 2024-06-17 and Tuesday 2024-06-18, 00:00 UTC.
constexpr std::int64_t kMonday = 1718582400;
constexpr std::int64_t kTuesday = kMonday + 86400;

// A terminal that gives no bars (a terminal without M1 history).
class NoBars final : public testsupport::ForwardingTerminal {
 public:
  using ForwardingTerminal::ForwardingTerminal;
  std::optional<std::vector<mt5::Rate>> copy_rates_from_pos(const std::string&, int, int, int) override {
    return std::nullopt;
  }
};

struct HeldOverMidnight {
  const char* currency;
  std::uint64_t seed;
};

void PrintTo(const HeldOverMidnight& h, std::ostream* os) { *os << h.currency << " account, seed " << h.seed; }

class DayStart : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    home_ = std::filesystem::temp_directory_path() / ("corvantis-ledger-day-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home_.c_str(), 1);
    clock = std::make_shared<common::ManualTimeSource>(common::from_seconds(kMonday + 18 * 3600));
    common::set_time_source(clock);
  }
  void TearDown() override {
    common::set_time_source(nullptr);
    ::setenv("HOME", old_home_.c_str(), 1);
    std::filesystem::remove_all(home_);
  }

  // An account of `currency` opened Monday 18:00 on a broker of `seed`.
  void open_account(const std::string& currency, std::uint64_t seed) {
    mt5::SimulatorOptions opt;
    opt.seed = seed;
    opt.use_secret_store = false;
    opt.write_behind = false;
    opt.create_demo_account = false;
    broker = std::make_shared<mt5::SimulatedBroker>(opt);
    mt5::AccountSpec spec;
    spec.login = 5550002;
    spec.password = "Day-Test-Pw-2";
    spec.currency = currency;
    spec.balance = 10000.0;
    ASSERT_EQ(broker->add_account(spec), spec.login);
    sim = std::make_shared<mt5::SimulatedTerminal>(broker);
    mt5::InitializeParams p;
    p.login = spec.login;
    p.password = spec.password;
    p.server = broker->options().server;
    ASSERT_TRUE(sim->initialize(p));
  }

  void at_time(std::int64_t t) { clock->set(common::from_seconds(static_cast<double>(t))); }

  std::uint64_t market(const std::string& symbol, int type, double volume, std::uint64_t position = 0) {
    const auto ticket = testsupport::market_order(*sim, symbol, type, volume, position);
    EXPECT_NE(ticket, 0u) << symbol << " " << volume << " refused";
    return ticket;
  }

  // The day: positions bought and sold on Monday evening, some closed in
  // part before midnight and after it, one closed after it, one opened after
  // it, and money paid in and taken out on Tuesday. Returns the broker's
  // equity at Tuesday 00:00.
  double hold_over_midnight() {
    at_time(kMonday + 20 * 3600);
    market("EURUSD", mt5::ORDER_TYPE_BUY, 0.50);
    market("USDJPY", mt5::ORDER_TYPE_SELL, 0.30);
    market("AUDNZD", mt5::ORDER_TYPE_BUY, 0.20);  // NZD profit: through the dollar for a euro account
    market("XAUUSD", mt5::ORDER_TYPE_SELL, 0.05);
    const auto aud = market("AUDUSD", mt5::ORDER_TYPE_SELL, 0.40);
    const auto gbp = market("GBPUSD", mt5::ORDER_TYPE_BUY, 0.20);
    at_time(kMonday + 21 * 3600);
    market("AUDUSD", mt5::ORDER_TYPE_BUY, 0.10, aud);
    at_time(kTuesday);
    const double midnight = sim->account_info()->equity;  // the rollover's swaps charged
    at_time(kTuesday + 1 * 3600);
    market("NZDUSD", mt5::ORDER_TYPE_BUY, 0.10);
    at_time(kTuesday + 2 * 3600);
    market("AUDUSD", mt5::ORDER_TYPE_BUY, 0.15, aud);
    at_time(kTuesday + 3 * 3600);
    market("GBPUSD", mt5::ORDER_TYPE_SELL, 0.20, gbp);
    at_time(kTuesday + 5 * 3600);
    EXPECT_TRUE(broker->deposit(5550002, 500.0));
    at_time(kTuesday + 6 * 3600);
    EXPECT_TRUE(broker->deposit(5550002, -200.0));
    at_time(kTuesday + 10 * 3600);
    return midnight;
  }

  std::shared_ptr<common::ManualTimeSource> clock;
  std::shared_ptr<mt5::SimulatedBroker> broker;
  std::shared_ptr<mt5::SimulatedTerminal> sim;
  std::filesystem::path home_;
  std::string old_home_;
};

class HeldAtMidnight : public DayStart, public ::testing::WithParamInterface<HeldOverMidnight> {};

}  // namespace

TEST_P(HeldAtMidnight, WorkedOutFromTheBarsItIsTheBrokersEquityAtMidnight) {
  open_account(GetParam().currency, GetParam().seed);
  const double midnight = hold_over_midnight();
  ASSERT_GT(sim->positions_get()->size(), 4u);

  const auto worked_out = work_out_day_start_equity(*sim, common::from_seconds(kTuesday), clock->now());
  ASSERT_TRUE(worked_out);
  EXPECT_NEAR(*worked_out, midnight, 0.005);

  const auto day = read_day(*sim, clock->now());
  ASSERT_TRUE(day);
  EXPECT_NEAR(day->start_equity, midnight, 0.005);
  EXPECT_NEAR(day->cash_moved, 300.0, 1e-9);
  EXPECT_NEAR(day->pl, sim->account_info()->equity - midnight - 300.0, 0.005);
  // Recorded: a terminal without bars now reads the same day.
  NoBars no_bars(sim);
  const auto again = read_day(no_bars, clock->now());
  ASSERT_TRUE(again);
  EXPECT_NEAR(again->start_equity, day->start_equity, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Accounts, HeldAtMidnight,
                         ::testing::Values(HeldOverMidnight{"USD", 20240101}, HeldOverMidnight{"USD", 7},
                                           HeldOverMidnight{"EUR", 20240101}, HeldOverMidnight{"EUR", 31}),
                         [](const auto& info) {
                           return std::string(info.param.currency) + "_" + std::to_string(info.param.seed);
                         });

TEST_F(DayStart, WithoutBarsTheDayIsKnownOnlyFromItsRollAndARecordThatNoLongerFitsIsMadeAgain) {
  open_account("USD", 20240101);
  at_time(kMonday + 20 * 3600);
  market("EURUSD", mt5::ORDER_TYPE_BUY, 1.00);
  NoBars no_bars(sim);

  // Not read at the roll: without the price at midnight it cannot be told,
  // and no guess stands in for it.
  at_time(kTuesday + 3600);
  EXPECT_FALSE(read_day(no_bars, clock->now()));

  // Read in the first seconds of the day, the account's equity then is the
  // day's start; it is kept for the rest of the day.
  std::filesystem::remove_all(home_ / ".corvantis");
  at_time(kTuesday + 2);
  const double at_roll = sim->account_info()->equity;
  ASSERT_TRUE(read_day(no_bars, clock->now()));
  at_time(kTuesday + 4 * 3600);
  ASSERT_TRUE(broker->deposit(5550002, 250.0));
  const auto day = read_day(no_bars, clock->now());
  ASSERT_TRUE(day);
  EXPECT_NEAR(day->start_equity, at_roll, 1e-9);
  EXPECT_NEAR(day->pl, sim->account_info()->equity - at_roll - 250.0, 1e-6);

  // A record made on another balance (another account of the same number, a
  // deal the terminal had not shown yet) is not used: the day is worked out
  // again from the prices.
  const auto path = day_start_equity_path();
  auto doc = common::load_json_file(path).doc;
  doc["5550002"]["balance"] = doc["5550002"]["balance"].get<double>() + 10.0;
  common::write_json_atomic(path, doc);
  EXPECT_FALSE(read_day(no_bars, clock->now()));
  const auto worked_out = read_day(*sim, clock->now());
  ASSERT_TRUE(worked_out);
  EXPECT_NEAR(worked_out->start_equity, *work_out_day_start_equity(*sim, common::from_seconds(kTuesday), clock->now()),
              1e-9);
  EXPECT_EQ(common::load_json_file(path).doc["5550002"]["read"], "from the prices");

  // The record is read again whenever the file changes: gone, the day
  // cannot be told again without the bars.
  std::filesystem::remove(path);
  EXPECT_FALSE(read_day(no_bars, clock->now()));
}

TEST_F(DayStart, ADamagedRecordIsWorkedOutAgain) {
  open_account("USD", 20240101);
  const double midnight = hold_over_midnight();
  for (const char* text : {"not json {", "[]", R"({"5550002": 5})",
                           R"({"5550002": {"server": "Corvantis-Demo", "day": "2024-06-18", "balance": "x", "equity": 1}})",
                           R"({"5550002": {"server": "Other", "day": "2024-06-18", "balance": 0, "equity": 1}})"}) {
    SCOPED_TRACE(text);
    std::filesystem::create_directories(day_start_equity_path().parent_path());
    std::ofstream(day_start_equity_path(), std::ios::trunc) << text;
    const auto day = read_day(*sim, clock->now());
    ASSERT_TRUE(day);
    EXPECT_NEAR(day->start_equity, midnight, 0.005);
    EXPECT_EQ(common::load_json_file(day_start_equity_path()).doc["5550002"]["read"], "from the prices");
  }

  // A record of the right day and balance whose equity is no number (NaN,
  // as another tool may write it) is no record: the day's P/L would be NaN
  // all day and no loss would ever show.
  auto doc = common::load_json_file(day_start_equity_path()).doc;
  doc["5550002"]["equity"] = std::numeric_limits<double>::quiet_NaN();
  doc["5550002"]["read"] = "at the roll";
  common::JsonWriteOptions bare;
  bare.bare_nonfinite = true;
  common::write_json_atomic(day_start_equity_path(), doc, bare);
  const auto day = read_day(*sim, clock->now());
  ASSERT_TRUE(day);
  EXPECT_NEAR(day->start_equity, midnight, 0.005);
  EXPECT_TRUE(std::isfinite(day->pl));
  EXPECT_EQ(common::load_json_file(day_start_equity_path()).doc["5550002"]["read"], "from the prices");
}

// A deal dated at the very instant of midnight (a stop filled at 00:00:00
// after a weekend's gap) belongs to the day it begins, whether the day's
// start is read at the roll or worked out from the prices later: the start
// is the same to the cent, without that close's commission.
TEST_F(DayStart, ADealAtTheInstantOfMidnightIsTheNewDaysBothWays) {
  open_account("USD", 20240101);
  at_time(kMonday + 20 * 3600);
  const auto stopped = market("EURUSD", mt5::ORDER_TYPE_BUY, 2.00);
  market("GBPUSD", mt5::ORDER_TYPE_SELL, 0.50);
  at_time(kTuesday);
  const double before_the_close = sim->account_info()->equity;
  market("EURUSD", mt5::ORDER_TYPE_SELL, 2.00, stopped);
  ASSERT_LT(sim->account_info()->equity, before_the_close - 1.0) << "the close pays a commission";

  const auto at_roll = read_day(*sim, clock->now());
  ASSERT_TRUE(at_roll);
  EXPECT_EQ(common::load_json_file(day_start_equity_path()).doc["5550002"]["read"], "at the roll");
  std::filesystem::remove(day_start_equity_path());
  at_time(kTuesday + 3600);
  const auto from_prices = read_day(*sim, clock->now());
  ASSERT_TRUE(from_prices);
  EXPECT_EQ(common::load_json_file(day_start_equity_path()).doc["5550002"]["read"], "from the prices");
  EXPECT_NEAR(at_roll->start_equity, from_prices->start_equity, 0.005);
  EXPECT_NEAR(at_roll->start_equity, before_the_close, 0.005);
}

// A day's start is worked out and recorded only from a history that can be
// trusted. A read the caller's books doubt, one that comes back empty while
// the day's record says the balance moved, or one whose deals of a position
// closed today come back empty: the day is not known, and the record stays
// as it was; nor from two reads of the day that tell another balance at its
// start. A trusted read then gives the equity at midnight.
TEST_F(DayStart, AStartIsNotWorkedOutFromAHistoryThatCannotBeTrusted) {
  class Reads final : public testsupport::ForwardingTerminal {
   public:
    using ForwardingTerminal::ForwardingTerminal;
    bool all_empty = false, by_position_empty = false, later_reads_short = false;
    int day_reads = 0;
    using Terminal::history_deals_get;
    std::optional<std::vector<mt5::TradeDeal>> history_deals_get(const mt5::DealFilter& f) override {
      if (all_empty || (by_position_empty && f.position)) return std::vector<mt5::TradeDeal>{};
      auto deals = ForwardingTerminal::history_deals_get(f);
      // After the first read of the day, the history trails its last deal.
      if (deals && !deals->empty() && !f.position && !f.ticket && later_reads_short && day_reads++ > 0)
        deals->pop_back();
      return deals;
    }
  };
  struct Case {
    const char* name;
    bool recorded;  // a record of the day made before (on the true deals)
    bool believed;
    bool all_empty, by_position_empty, later_reads_short;
  };
  const std::vector<Case> cases{
      {"the caller's books doubt the history", false, false, false, false, false},
      {"empty, while the day's record says the balance moved", true, true, true, false, false},
      {"the deals of a position closed today come back empty", false, true, false, true, false},
      {"a second read of the day short of its last deal", false, true, false, false, true},
  };
  open_account("USD", 20240101);
  const double midnight = hold_over_midnight();
  const auto path = day_start_equity_path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    if (c.recorded) {
      ASSERT_TRUE(read_day(*sim, clock->now()));
    }
    const auto before = common::load_json_file(path);
    Reads reads(sim);
    reads.all_empty = c.all_empty;
    reads.by_position_empty = c.by_position_empty;
    reads.later_reads_short = c.later_reads_short;
    EXPECT_FALSE(read_day(reads, clock->now(), c.believed));
    const auto after = common::load_json_file(path);
    EXPECT_EQ(after.ok(), before.ok());
    if (before.ok()) {
      EXPECT_EQ(after.doc, before.doc) << "the record stays as it was";
    }
    const auto day = read_day(*sim, clock->now());
    ASSERT_TRUE(day);
    EXPECT_NEAR(day->start_equity, midnight, 0.005);
  }
}

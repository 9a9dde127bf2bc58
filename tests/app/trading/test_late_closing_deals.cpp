// Closing deals that reach the broker's history after the position left its
// list: the engine's close whose answer was lost, a stop-out, a partial close
// and then the rest. Until the history shows the deal the position stays in
// the books and the account's day is not known (nothing opens, the day's P/L
// and its start record wait); then each deal is booked once, with its own
// money, and the day's dollar limit acts on it, across a Stop/Start or a new
// engine on the same home. And a start whose first history comes back empty
// while a known position of ours closed overnight.
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "app/common/money.h"
#include "app/ledger/day.h"
#include "app/trading/positions/known_positions.h"
#include "app/trading/positions/performance_tracker.h"
#include "support/late_closing_deals_terminal.h"
#include "trading_test_support.h"

namespace corvantis::trading::testing {
namespace {

using common::Money;
using testsupport::LateClosingDealsTerminal;

// One pair the engine scans, a $1 limit of the day's losses.
const common::OrderedJson kLimits = {
    {"symbols", {"EURUSD"}}, {"max_daily_loss_usd", 1.0}, {"max_daily_loss", 100.0}, {"max_lot_size", 2.0}};

Money money_of(const mt5::TradeDeal& d) {
  return Money::from_dollars(d.profit) + Money::from_dollars(d.swap) + Money::from_dollars(d.commission) +
         Money::from_dollars(d.fee);
}
bool is_close(const mt5::TradeDeal& d) { return d.entry == mt5::DEAL_ENTRY_OUT || d.entry == mt5::DEAL_ENTRY_OUT_BY; }

class LateClosingDealsTest : public TradingTest {
 public:
  void SetUp() override {
    TradingTest::SetUp();
    fresh_account();
  }

  // A broker and a home folder of their own, the terminal in front of it.
  void fresh_account() {
    std::filesystem::remove_all(home());
    broker = testsupport::make_test_broker();
    testsupport::add_test_account(*broker, kLogin, kPassword, 10000.0, "Engine Test");
    terminal = std::make_shared<mt5::SimulatedTerminal>(broker);
    ASSERT_TRUE(terminal->initialize());
    ASSERT_TRUE(terminal->login(kLogin, kPassword, kServer));
    late = std::make_shared<LateClosingDealsTerminal>(terminal);
    mt5::set_terminal(late);
  }

  // Started (the day read from the deals at the start) and stopped at once:
  // the test runs its passes. It sends no signal of its own and leaves the
  // positions alone: what opens and closes is the test's.
  std::unique_ptr<TradingEngine> start_engine() {
    auto engine = make_engine(kLimits);
    engine->signal_source = [](const std::string&) { return std::optional<EngineSignal>(); };
    engine->decision_source = [](const OpenPosition&) { return PositionManagerDecision{}; };
    engine->start();
    engine->stop();
    engine->stop_event.clear();
    return engine;
  }

  // Thirty seconds on, and a pass.
  void pass(TradingEngine& engine) {
    clock->advance(std::chrono::seconds(30));
    engine._run_pass();
  }

  // The broker's closing deals since `from` (as the broker holds them, read
  // past the terminal that trails), with what each books for its trade: its
  // own money and, on the position's first close, what the opening cost.
  std::map<std::uint64_t, Money> broker_closes(common::TimePoint from) {
    std::map<std::uint64_t, Money> out;
    for (const auto& d :
         terminal->history_deals_get(from, common::now() + std::chrono::hours(1)).value_or(std::vector<mt5::TradeDeal>{})) {
      if (!is_close(d) || out.count(d.ticket)) continue;
      mt5::DealFilter f;
      f.position = d.position_id;
      auto deals = terminal->history_deals_get(f).value_or(std::vector<mt5::TradeDeal>{});
      std::sort(deals.begin(), deals.end(), [](const auto& a, const auto& b) { return a.time_msc < b.time_msc; });
      Money opening;
      for (const auto& p : deals) {
        if (!is_close(p)) {
          opening += money_of(p);
        } else {
          if (p.time_msc >= d.time_msc - 1 && !out.count(p.ticket)) out[p.ticket] = money_of(p) + opening;
          opening = Money();
        }
      }
    }
    return out;
  }

  // The broker's closing deals one to one with the performance history and
  // the day's books, to the cent.
  void expect_books_agree_with_broker(TradingEngine& engine) {
    const auto closes = broker_closes(ledger::trading_day_start(common::now()));
    std::map<std::uint64_t, Money> booked;
    int twice = 0;
    for (const auto& t : engine.performance_tracker()->closed_trades()) {
      ASSERT_TRUE(t.deal) << "a close booked without its deal";
      twice += booked.count(*t.deal) > 0;
      booked[*t.deal] += t.profit;
    }
    EXPECT_EQ(twice, 0) << "a closing deal booked twice";
    EXPECT_EQ(booked, closes) << "the performance history against the broker's closing deals";
    Money losses, profits;
    for (const auto& [deal, money] : closes) (money.is_negative() ? losses : profits) += money.abs();
    const DayTally day = engine.books_for(kLogin)->tally();
    EXPECT_TRUE(day.known) << engine.books_for(kLogin)->waiting_for();
    EXPECT_EQ(day.closes, static_cast<int>(closes.size()));
    EXPECT_EQ(day.losses, losses);
    EXPECT_EQ(day.profits, profits);
  }

  // While a closing deal is awaited: the day is not known, the books say
  // which, and no opening passes (the user's neither).
  void expect_waiting_for(TradingEngine& engine, std::uint64_t position) {
    expect_waiting_for(engine, "the closing deal of position " + std::to_string(position));
  }
  void expect_waiting_for(TradingEngine& engine, const std::string& what) {
    const TradeResult r = engine.execute_manual_trade("EURUSD", "BUY", 0.05);
    EXPECT_FALSE(r.success);
    EXPECT_THAT(r.error, ::testing::HasSubstr("until its books are known"));
    EXPECT_THAT(r.error, ::testing::HasSubstr(what));
    const auto books = engine.books_for(kLogin);
    EXPECT_FALSE(books->tally().known);
    EXPECT_THAT(books->waiting_for(), ::testing::HasSubstr(what));
    EXPECT_FALSE(engine.trades_today(kLogin)) << "the day's figures are not known";
  }

  // The day's dollar limit stops the next opening.
  void expect_day_limit_refuses(TradingEngine& engine) {
    const TradeResult r = engine.execute_manual_trade("EURUSD", "BUY", 0.05);
    EXPECT_FALSE(r.success);
    EXPECT_THAT(r.error, ::testing::StartsWith("Daily USD loss $1.00 reached ("));
  }

  std::string record_text() {
    std::ifstream in(ledger::day_start_equity_path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The overnight close, then the start whose first reads come back empty.
  void start_after_an_overnight_close(bool day_reads_only);

  std::shared_ptr<LateClosingDealsTerminal> late;
};

// ---------------------------------------------------------------------------

TEST_F(LateClosingDealsTest, AClosingDealShownLateIsBookedOnceWithItsOwnMoneyAndTheDayWaitsForIt) {
  enum class Close { ENGINES_ANSWER_LOST, STOP_OUT, PART_THEN_REST };
  enum class Restart { NONE, STOP_START, NEW_ENGINE };
  struct Case {
    const char* name;
    Close close;
    int lag_s;
    Restart restart;  // right after the (first) close
  };
  const std::vector<Case> cases{
      {"engine's close, answer lost, 10 s", Close::ENGINES_ANSWER_LOST, 10, Restart::NONE},
      {"engine's close, answer lost, 45 s, Stop/Start", Close::ENGINES_ANSWER_LOST, 45, Restart::STOP_START},
      {"engine's close, answer lost, 130 s, new engine", Close::ENGINES_ANSWER_LOST, 130, Restart::NEW_ENGINE},
      {"engine's close, answer lost, 600 s, new engine", Close::ENGINES_ANSWER_LOST, 600, Restart::NEW_ENGINE},
      {"stop-out, 10 s", Close::STOP_OUT, 10, Restart::NONE},
      {"stop-out, 45 s, new engine", Close::STOP_OUT, 45, Restart::NEW_ENGINE},
      {"stop-out, 130 s, Stop/Start", Close::STOP_OUT, 130, Restart::STOP_START},
      {"stop-out, 600 s", Close::STOP_OUT, 600, Restart::NONE},
      {"half, then the rest, 45 s, Stop/Start", Close::PART_THEN_REST, 45, Restart::STOP_START},
      {"half, then the rest, 130 s, new engine", Close::PART_THEN_REST, 130, Restart::NEW_ENGINE},
      {"half, then the rest, 600 s", Close::PART_THEN_REST, 600, Restart::NONE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock->set(common::from_seconds(kTuesdayNoonUtc));
    fresh_account();
    auto engine = start_engine();
    pass(*engine);  // the day's start recorded
    const std::string record = record_text();
    ASSERT_FALSE(record.empty());

    const TradeResult opened = open_order(*engine, "EURUSD", "BUY", 0.4);
    ASSERT_TRUE(opened.success) << opened.error;
    const std::uint64_t ticket = *opened.ticket;
    late->close_lag = std::chrono::seconds(c.lag_s);
    if (c.close == Close::STOP_OUT) {
      // Little free margin left, then the price falls 100 pips: the broker
      // closes the position itself.
      const auto account = terminal->account_info();
      ASSERT_TRUE(broker->deposit(kLogin, -(account->margin_free - 100.0)));
      const auto tick = terminal->symbol_info_tick("EURUSD");
      mt5::Tick now = *tick, fallen = *tick;
      now.time_msc = static_cast<std::int64_t>(common::to_seconds(common::now()) * 1000);
      fallen.time_msc = now.time_msc + 1000;
      fallen.bid -= 0.0100;
      fallen.ask -= 0.0100;
      ASSERT_TRUE(broker->script_ticks("EURUSD", {now, fallen}));
      clock->advance(std::chrono::seconds(2));
      ASSERT_TRUE(open_positions().empty()) << "stopped out";
      mt5::DealFilter f;
      f.position = ticket;
      ASSERT_EQ(terminal->history_deals_get(f)->back().reason, mt5::DEAL_REASON_SO);
      broker->clear_script("EURUSD");
    } else {
      late->lose_close_answers = 1;
      const CloseResult closed = c.close == Close::PART_THEN_REST
                                     ? engine->partial_close(static_cast<std::int64_t>(ticket), 50.0)
                                     : engine->close_position(static_cast<std::int64_t>(ticket));
      ASSERT_TRUE(closed.success) << "the list shows it done: " << closed.error;
    }
    const common::TimePoint closed_at = common::now();
    if (c.restart == Restart::STOP_START) {
      engine->start();
      engine->stop();
      engine->stop_event.clear();
    } else if (c.restart == Restart::NEW_ENGINE) {
      engine.reset();
      engine = start_engine();
    }
    // The engine knows at once (its own close, or a look at the list before
    // the next opening).
    expect_waiting_for(*engine, ticket);

    // The rest of a position closed in part is closed by the engine two
    // passes on; its own deal trails as much.
    std::optional<common::TimePoint> rest_at;
    if (c.close != Close::PART_THEN_REST) rest_at = closed_at;
    while (!rest_at || common::now() < *rest_at + std::chrono::seconds(c.lag_s + 60)) {
      pass(*engine);
      if (!rest_at && common::now() >= closed_at + std::chrono::seconds(60)) {
        const CloseResult rest = engine->close_position(static_cast<std::int64_t>(ticket));
        ASSERT_TRUE(rest.success) << rest.error;
        rest_at = common::now();
      }
      if (common::now() < closed_at + std::chrono::seconds(c.lag_s)) {
        expect_waiting_for(*engine, ticket);
        EXPECT_FALSE(engine->read_day()) << "the day's P/L is not known while a close is missing";
        EXPECT_EQ(record_text(), record) << "the day's start record stays as it was";
      }
    }
    EXPECT_TRUE(open_positions().empty());
    expect_books_agree_with_broker(*engine);
    const DayTally day = engine->books_for(kLogin)->tally();
    EXPECT_EQ(day.closes, c.close == Close::PART_THEN_REST ? 2 : 1);
    EXPECT_GT(day.losses, Money::from_dollars(1.0)) << "the close lost more than the day's limit";
    expect_day_limit_refuses(*engine);
    EXPECT_TRUE(engine->read_day()) << "the day's P/L is known again";
    // A new engine on the same home books nothing again.
    engine.reset();
    engine = start_engine();
    pass(*engine);
    expect_books_agree_with_broker(*engine);
    expect_day_limit_refuses(*engine);
    EXPECT_TRUE(load_known_positions(kLogin).value_or(KnownPositions{{1, {}}}).empty());
  }
}

// A position of ours held overnight closes at 02:00 UTC while no program
// runs; at 08:00 the start's first history reads come back empty (all of
// them, or those of the day while the position's own deals show its close).
// The known position that is gone contradicts them: nothing opens, the
// user's trade neither, and no start of the day is recorded from them, until
// a read shows the deals. Then the day holds the loss, its limit stops the
// next opening, and the day's start is the equity at midnight.
TEST_F(LateClosingDealsTest, AnEmptyHistoryAtStartWhileAKnownPositionClosedOvernightKeepsTheDayUnknown) {
  for (const bool day_reads_only : {false, true}) {
    SCOPED_TRACE(day_reads_only ? "the day's reads empty" : "every read empty");
    start_after_an_overnight_close(day_reads_only);
  }
}

void LateClosingDealsTest::start_after_an_overnight_close(bool day_reads_only) {
  // Monday 20:00 UTC, within the trading hours; the account opened then.
  clock->set(common::from_seconds(kTuesdayNoonUtc - 16 * 3600));
  fresh_account();
  std::uint64_t buy = 0, sell = 0;
  {
    auto engine = start_engine();
    const TradeResult b = open_order(*engine, "USDJPY", "BUY", 0.4);
    const TradeResult s = open_order(*engine, "USDJPY", "SELL", 0.4);
    ASSERT_TRUE(b.success && s.success) << b.error << s.error;
    buy = *b.ticket;
    sell = *s.ticket;
    pass(*engine);
  }
  // Midnight: what the account was worth when the day began.
  const auto midnight = ledger::trading_day_start(common::from_seconds(kTuesdayNoonUtc));
  clock->set(midnight);
  const double equity_at_midnight = terminal->account_info()->equity;
  // 02:00: the losing side closed (by hand, or the broker's stop).
  clock->set(midnight + std::chrono::hours(2));
  std::uint64_t loser = 0;
  double worst = 0.0;
  for (const auto& p : open_positions())
    if (p.profit < worst) {
      worst = p.profit;
      loser = p.ticket;
    }
  ASSERT_TRUE(loser == buy || loser == sell);
  ASSERT_NE(testsupport::send_market_order(*terminal, "USDJPY",
                                           loser == buy ? mt5::ORDER_TYPE_SELL : mt5::ORDER_TYPE_BUY, 0.4, loser),
            0u);

  // 08:00: the start, its history empty for a while.
  clock->set(midnight + std::chrono::hours(8));
  (day_reads_only ? late->empty_day_reads : late->empty_reads) = 1000000;
  auto engine = start_engine();
  for (int i = 0; i < 3; ++i) {
    pass(*engine);
    if (day_reads_only) expect_waiting_for(*engine, "the account's deals of the day");
    else expect_waiting_for(*engine, loser);
    EXPECT_FALSE(engine->read_day()) << "the day's P/L is not known";
  }
  EXPECT_TRUE(record_text().find(common::iso_date(common::to_utc(midnight))) == std::string::npos)
      << "no start of the day recorded from the empty reads:\n"
      << record_text();

  late->empty_reads = 0;
  late->empty_day_reads = 0;
  pass(*engine);
  expect_books_agree_with_broker(*engine);
  ASSERT_EQ(engine->books_for(kLogin)->tally().closes, 1);
  expect_day_limit_refuses(*engine);
  const auto day = engine->read_day();
  ASSERT_TRUE(day);
  EXPECT_NEAR(day->start_equity, equity_at_midnight, 0.005);
}

}  // namespace
}  // namespace corvantis::trading::testing

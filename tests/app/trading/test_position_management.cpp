// Open positions on the simulated terminal: closes whole and partial, stop
// changes, the management pass carrying out the position manager's changes in
// their order, the plain stops without a manager, the bookkeeping of every
// close (also those the broker made), and the smart reversal.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "app/common/paths.h"
#include "app/trading/position_intelligence/pic_corvantis_adapter.h"
#include "app/trading/positions/known_positions.h"
#include "app/trading/positions/performance_tracker.h"
#include "app/trading/positions/position_manager.h"
#include "app/trading/risk/circuit_breaker.h"
#include "app/trading/risk/risk_validator.h"
#include "captured_log.h"
#include "support/forwarding_terminal.h"
#include "support/market_order.h"
#include "trading_test_support.h"

using namespace corvantis;
using namespace corvantis::trading;
using namespace corvantis::trading::testing;
using corvantis::testsupport::CapturedLog;
using common::OrderedJson;

namespace {

std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class ManagementTest : public TradingTest {
 public:
  // The fixtures' positions are opened through the engine's order road: its
  // limits stay out of their way (the management under test is not gated).
  std::unique_ptr<TradingEngine> make_engine(common::OrderedJson extra = common::OrderedJson::object()) {
    common::OrderedJson settings = open_limits();
    settings["max_lot_size"] = 100.0;
    settings["risk_percent"] = 100.0;
    for (const auto& [k, v] : extra.items()) settings[k] = v;
    return TradingTest::make_engine(settings);
  }
  // Opens a position through the engine and returns its terminal record.
  mt5::TradePosition open(TradingEngine& e, const std::string& symbol, const std::string& side, double lots,
                          std::optional<double> sl = std::nullopt, std::optional<double> tp = std::nullopt) {
    const TradeResult r = open_order(e, symbol, side, lots, sl, tp);
    EXPECT_TRUE(r.success) << r.error;
    mt5::PositionFilter f;
    f.ticket = r.ticket.value_or(0);
    return terminal->positions_get(f).value_or(std::vector<mt5::TradePosition>{mt5::TradePosition{}}).at(0);
  }
  OpenPosition record(std::uint64_t ticket) {
    mt5::PositionFilter f;
    f.ticket = ticket;
    return OpenPosition::from_terminal(terminal->positions_get(f)->at(0));
  }
  // A trade's money: every deal of the position so far, its opening
  // commission too.
  double trade_money(std::uint64_t position) {
    mt5::DealFilter f;
    f.position = position;
    double sum = 0;
    // The deals are held here: a loop over `*history_deals_get(f)` would run
    // over the vector of a temporary destroyed before the loop starts.
    const auto deals = terminal->history_deals_get(f);
    for (const auto& d : deals.value()) sum += d.profit + d.swap + d.commission + d.fee;
    return sum;
  }
  // The position's closing deals are the performance history's trades and
  // the position manager's day, each once, and together they hold the
  // trade's money.
  void expect_closes_booked(TradingEngine& engine, std::uint64_t position, int closes) {
    const auto stats = engine.performance_tracker()->get_stats();
    EXPECT_EQ(stats.total_trades, closes);
    EXPECT_NEAR(stats.total_pnl.dollars(), trade_money(position), 1e-9);
    const auto budget = engine.position_manager()->get_circuit_breaker_status();
    ASSERT_TRUE(budget);
    EXPECT_EQ(budget->positions_closed_today, closes);
    EXPECT_NEAR(budget->realized_profit - budget->realized_loss, trade_money(position), 1e-6);
  }
};

TEST_F(ManagementTest, ClosesReportTheMoneyTheyRealisedOnceToEveryRecord) {
  auto engine = make_engine();
  const auto p = open(*engine, "EURUSD", "BUY", 0.10);
  clock->advance(std::chrono::minutes(7));
  events.clear();

  // Half of 0.10 lots, then the rest.
  const CloseResult half = engine->partial_close(static_cast<std::int64_t>(p.ticket), 50.0);
  ASSERT_TRUE(half.success) << half.error;
  EXPECT_EQ(half.volume, 0.05);
  EXPECT_EQ(open_positions().at(0).volume, 0.05);
  const double first = trade_money(p.ticket);
  EXPECT_DOUBLE_EQ(half.profit, first) << "the share realised, not the whole position's floating profit";
  const CloseResult rest = engine->close_position(static_cast<std::int64_t>(p.ticket));
  ASSERT_TRUE(rest.success);
  EXPECT_TRUE(open_positions().empty());
  EXPECT_NEAR(half.profit + rest.profit, trade_money(p.ticket), 1e-9);

  const auto closed = events.of("position_closed");
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_EQ(closed[0]["action"], "BUY");
  EXPECT_EQ(closed[0]["volume"], 0.05);
  std::vector<std::string> keys;
  for (const auto& [k, v] : closed[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "symbol", "ticket", "action", "volume", "price", "profit",
                                            "remaining_volume", "timestamp"}));
  EXPECT_EQ(closed[0]["remaining_volume"], 0.05) << "a partial close says what stays open";
  EXPECT_FALSE(closed[1].contains("remaining_volume"));

  const auto stats = engine->performance_tracker()->get_stats();
  EXPECT_EQ(stats.total_trades, 2);
  EXPECT_NEAR(stats.total_pnl.dollars(), trade_money(p.ticket), 1e-9);
  const auto budget = engine->position_manager()->get_circuit_breaker_status();
  ASSERT_TRUE(budget);
  EXPECT_NEAR(budget->realized_profit - budget->realized_loss, trade_money(p.ticket), 1e-6);

  // A reconcile afterwards finds nothing new to record.
  engine->_reconcile_closed_positions(kLogin);
  EXPECT_EQ(engine->performance_tracker()->get_stats().total_trades, 2);
}

// Two trades on the test's own prices that earned less than their
// commissions (3.50 a lot on each deal): each is a loss in every record,
// though its closing deals alone booked gains, and the opening commission
// counts once however many closes the position took.
TEST_F(ManagementTest, ATradeThatEarnedLessThanItsCommissionsIsALossInEveryRecord) {
  const std::int64_t t0 = kTuesdayNoonUtc;
  auto tick = [](std::int64_t t, double bid, double ask) {
    mt5::Tick k;
    k.time = t;
    k.time_msc = t * 1000;
    k.bid = bid;
    k.ask = ask;
    return k;
  };
  ASSERT_TRUE(broker->script_ticks("EURUSD", {tick(t0, 1.08000, 1.08001), tick(t0 + 60, 1.08006, 1.08007)}));
  auto engine = make_engine();
  const auto whole = open(*engine, "EURUSD", "BUY", 1.00);
  const auto parts = open(*engine, "EURUSD", "BUY", 1.00);
  clock->advance(std::chrono::minutes(2));
  // +5.00 on the lot, less 3.50 to open and 3.50 to close: -2.00.
  const CloseResult closed = engine->close_position(static_cast<std::int64_t>(whole.ticket));
  ASSERT_TRUE(closed.success) << closed.error;
  EXPECT_NEAR(closed.profit, -2.00, 1e-9);
  // Half: +2.50 less 1.75 to close and the 3.50 to open; then the rest:
  // +2.50 less 1.75.
  const CloseResult half = engine->partial_close(static_cast<std::int64_t>(parts.ticket), 50.0);
  ASSERT_TRUE(half.success) << half.error;
  const CloseResult rest = engine->close_position(static_cast<std::int64_t>(parts.ticket));
  ASSERT_TRUE(rest.success) << rest.error;
  EXPECT_NEAR(half.profit, -2.75, 1e-9);
  EXPECT_NEAR(rest.profit, 0.75, 1e-9);

  std::vector<double> recorded;
  for (const auto& t : engine->performance_tracker()->closed_trades()) recorded.push_back(t.profit.dollars());
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_NEAR(recorded[0], -2.00, 1e-9);
  EXPECT_NEAR(recorded[1], -2.75, 1e-9);
  EXPECT_NEAR(recorded[2], 0.75, 1e-9);
  const auto stats = engine->performance_tracker()->get_stats();
  EXPECT_EQ(stats.winning_trades, 1);
  EXPECT_EQ(stats.losing_trades, 2);
  EXPECT_NEAR(stats.total_pnl.dollars(), trade_money(whole.ticket) + trade_money(parts.ticket), 1e-9);
  EXPECT_NEAR(stats.total_pnl.dollars(), -4.00, 1e-9);
  // The day's loss limits, in the account's books: the gate's, the position
  // manager's budget.
  EXPECT_EQ(engine->books_for(kLogin)->tally().losses, common::Money::from_cents(475));
  const auto budget = engine->position_manager()->get_circuit_breaker_status();
  ASSERT_TRUE(budget);
  EXPECT_NEAR(budget->realized_loss, 4.75, 1e-9);
  EXPECT_NEAR(budget->realized_profit, 0.75, 1e-9);
  // A new start builds the same day from the deals.
  auto again = make_engine();
  again->_reconcile_closed_positions(kLogin);
  EXPECT_EQ(again->books_for(kLogin)->tally().losses, common::Money::from_cents(475));
  EXPECT_NEAR(again->position_manager()->get_circuit_breaker_status()->realized_loss, 4.75, 1e-9);
  EXPECT_EQ(again->performance_tracker()->closed_trades().size(), 3u);
}

// A partial close whose answer was lost: the broker's deal is found, nothing
// more is closed, and each closing deal of the position is booked once.
TEST_F(ManagementTest, APartialCloseWhoseAnswerWasLostClosesOnceAndIsBooked) {
  auto engine = make_engine();
  const auto p = open(*engine, "EURUSD", "BUY", 0.10);
  const auto t = static_cast<std::int64_t>(p.ticket);
  clock->advance(std::chrono::minutes(7));
  auto recording = std::make_shared<RecordingTerminal>(terminal);
  mt5::set_terminal(recording);
  recording->lose_answers = 1;
  const CloseResult half = engine->partial_close(t, 50.0);
  ASSERT_TRUE(half.success) << half.error;
  EXPECT_EQ(recording->sent.size(), 1u) << "sent once";
  ASSERT_EQ(open_positions().size(), 1u);
  EXPECT_EQ(open_positions()[0].volume, 0.05);
  EXPECT_DOUBLE_EQ(half.profit, trade_money(p.ticket));
  ASSERT_TRUE(engine->close_position(t).success);
  mt5::set_terminal(terminal);

  expect_closes_booked(*engine, p.ticket, 2);
}

// A part closed elsewhere (by hand in the terminal) is booked when the engine
// closes the rest, though the engine never saw it happen.
TEST_F(ManagementTest, EveryClosingDealIsBookedWhoeverMadeIt) {
  auto engine = make_engine();
  const auto p = open(*engine, "EURUSD", "BUY", 0.10);
  clock->advance(std::chrono::minutes(3));
  mt5::TradeRequest by_hand;
  by_hand.action = mt5::TRADE_ACTION_DEAL;
  by_hand.symbol = p.symbol;
  by_hand.volume = 0.04;
  by_hand.type = mt5::ORDER_TYPE_SELL;
  by_hand.position = p.ticket;
  ASSERT_EQ(terminal->order_send(by_hand)->retcode, mt5::TRADE_RETCODE_DONE);
  clock->advance(std::chrono::minutes(3));
  ASSERT_TRUE(engine->close_position(static_cast<std::int64_t>(p.ticket)).success);

  expect_closes_booked(*engine, p.ticket, 2);
}

// A close writes the performance history and the known positions; the
// process may die after either, or before both. Whatever it left on disk,
// the next engine books the close exactly once.
TEST_F(ManagementTest, AStopBetweenTheSavesOfACloseLosesAndDoublesNothing) {
  const auto history = common::user_subdir("logs") / "performance_history.json";
  const auto known = known_positions_path();
  auto read = [](const std::filesystem::path& f) {
    std::ifstream in(f, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::uint64_t ticket = 0;
  std::string history_before, known_before, history_after, known_after;
  {
    auto engine = make_engine();
    ticket = open(*engine, "EURUSD", "BUY", 0.10).ticket;
    engine->_reconcile_closed_positions(kLogin);
    clock->advance(std::chrono::minutes(5));
    history_before = read(history);
    known_before = read(known);
    ASSERT_TRUE(engine->close_position(static_cast<std::int64_t>(ticket)).success);
    history_after = read(history);
    known_after = read(known);
  }
  ASSERT_NE(known_before, known_after);
  ASSERT_NE(history_before, history_after);
  for (const bool history_written : {false, true})
    for (const bool known_written : {false, true}) {
      SCOPED_TRACE(std::string("history ") + (history_written ? "written" : "not written") + ", known positions " +
                   (known_written ? "written" : "not written"));
      auto write = [](const std::filesystem::path& f, const std::string& text) {
        if (text.empty()) {
          std::filesystem::remove(f);
          return;
        }
        std::ofstream(f, std::ios::binary | std::ios::trunc) << text;
      };
      write(history, history_written ? history_after : history_before);
      write(known, known_written ? known_after : known_before);
      for (int restart = 0; restart < 2; ++restart) {
        auto engine = make_engine();
        engine->_reconcile_closed_positions(kLogin);
        const auto stats = engine->performance_tracker()->get_stats();
        EXPECT_EQ(stats.total_trades, 1) << "restart " << restart;
        EXPECT_NEAR(stats.total_pnl.dollars(), trade_money(ticket), 1e-9) << "restart " << restart;
      }
    }
}

// The broker's close at a stop or a target is booked once, and the feed
// says it once, when it is booked; the engine's own close says itself once.
class BrokerCloseTest : public ManagementTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BrokerCloseTest, ABrokerCloseIsRecordedAndSaidOnceOnTheNextPass) {
  const bool at_stop = GetParam();
  auto engine = make_engine();
  const auto tick = terminal->symbol_info_tick("EURUSD");
  // A level one pip away: the simulated market crosses it soon.
  const auto p = at_stop ? open(*engine, "EURUSD", "BUY", 0.10, tick->bid - 0.0001, tick->ask + 0.0100)
                         : open(*engine, "EURUSD", "BUY", 0.10, tick->bid - 0.0100, tick->ask + 0.0001);
  engine->_reconcile_closed_positions(kLogin);
  for (int i = 0; i < 240 && !open_positions().empty(); ++i) clock->advance(std::chrono::minutes(1));
  ASSERT_TRUE(open_positions().empty()) << "the level was never reached";
  events.clear();
  engine->_reconcile_closed_positions(kLogin);
  engine->_reconcile_closed_positions(kLogin);
  const auto stats = engine->performance_tracker()->get_stats();
  EXPECT_EQ(stats.total_trades, 1);
  EXPECT_NEAR(stats.total_pnl.dollars(), trade_money(p.ticket), 1e-9);
  const auto said = events.of("position_closed");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0]["ticket"], p.ticket);
  EXPECT_EQ(said[0]["closed_by"], at_stop ? "its stop loss" : "its take profit");
  EXPECT_NEAR(said[0]["profit"].get<double>(), trade_money(p.ticket), 1e-9);
  EXPECT_EQ(said[0]["volume"], 0.10);

  const auto q = open(*engine, "EURUSD", "BUY", 0.10);
  events.clear();
  ASSERT_TRUE(engine->close_position(static_cast<std::int64_t>(q.ticket)).success);
  engine->_reconcile_closed_positions(kLogin);
  ASSERT_EQ(events.of("position_closed").size(), 1u);
  EXPECT_FALSE(events.of("position_closed")[0].contains("closed_by"));
}

INSTANTIATE_TEST_SUITE_P(AtTheTargetAndAtTheStop, BrokerCloseTest, ::testing::Bool());

// The connection drops right after the deals were read: a loss found then is
// still counted in percent of the balance it was made on, as the books know
// it, not left out of the day's loss limit.
TEST_F(ManagementTest, ALossFoundWhileTheAccountCannotBeReadCountsInPercent) {
  // Answers the reconciliation's first look at the account, then no more.
  class DropsAfterALook final : public testsupport::ForwardingTerminal {
   public:
    using ForwardingTerminal::ForwardingTerminal;
    std::optional<mt5::AccountInfo> account_info() override {
      if (looked_) return std::nullopt;
      looked_ = true;
      return ForwardingTerminal::account_info();
    }

   private:
    bool looked_ = false;
  };
  auto engine = make_engine();
  const auto p = open(*engine, "EURUSD", "BUY", 0.10);
  const double before = terminal->account_info()->balance;
  mt5::TradeRequest by_hand;  // closed at once, across the spread: a loss
  by_hand.action = mt5::TRADE_ACTION_DEAL;
  by_hand.symbol = p.symbol;
  by_hand.volume = p.volume;
  by_hand.type = mt5::ORDER_TYPE_SELL;
  by_hand.position = p.ticket;
  ASSERT_EQ(terminal->order_send(by_hand)->retcode, mt5::TRADE_RETCODE_DONE);
  const double loss = -trade_money(p.ticket);
  ASSERT_GT(loss, 0.0);

  mt5::set_terminal(std::make_shared<DropsAfterALook>(terminal));
  engine->_reconcile_closed_positions(kLogin);
  mt5::set_terminal(terminal);
  const auto day = engine->books_for(kLogin)->tally();
  EXPECT_NEAR(day.losses.dollars(), loss, 0.005);
  EXPECT_NEAR(day.loss_pct, loss / before * 100.0, 1e-6);
}

// The history cannot be read right after a close (the connection dropped):
// the close is booked from the broker's deal on the next pass, to the cent,
// and not from the position's floating profit.
TEST_F(ManagementTest, ACloseWhoseDealCannotBeReadIsBookedFromTheDealLater) {
  class NoHistory final : public testsupport::ForwardingTerminal {
   public:
    using ForwardingTerminal::ForwardingTerminal;
    using Terminal::history_deals_get;
    std::optional<std::vector<mt5::TradeDeal>> history_deals_get(const mt5::DealFilter& f) override {
      if (down) return std::nullopt;
      return ForwardingTerminal::history_deals_get(f);
    }
    bool down = false;
  };
  auto engine = make_engine();
  const auto p = open(*engine, "EURUSD", "BUY", 0.10);
  const auto t = static_cast<std::int64_t>(p.ticket);
  clock->advance(std::chrono::minutes(7));
  ASSERT_TRUE(engine->partial_close(t, 50.0).success);
  clock->advance(std::chrono::minutes(5));
  auto flaky = std::make_shared<NoHistory>(terminal);
  mt5::set_terminal(flaky);
  flaky->down = true;
  ASSERT_TRUE(engine->close_position(t).success);
  flaky->down = false;
  for (int pass = 0; pass < 2; ++pass) {
    engine->_reconcile_closed_positions(kLogin);
    expect_closes_booked(*engine, p.ticket, 2);
  }
  mt5::set_terminal(terminal);
  // Nor does the next start book it again.
  engine = make_engine();
  engine->_reconcile_closed_positions(kLogin);
  EXPECT_EQ(engine->performance_tracker()->get_stats().total_trades, 2);
  EXPECT_NEAR(engine->performance_tracker()->get_stats().total_pnl.dollars(), trade_money(p.ticket), 1e-9);
}

// The engine stops; the broker closes the position at its target before the
// next engine starts: that engine records the close on its first pass, and
// neither it nor any later engine records it (or the partial close the first
// engine made) again.
TEST_F(ManagementTest, ABrokerCloseWhileNoEngineRunsIsRecordedOnceByTheNextEngine) {
  mt5::TradePosition p;
  {
    auto engine = make_engine();
    const auto tick = terminal->symbol_info_tick("EURUSD");
    p = open(*engine, "EURUSD", "BUY", 0.10, tick->bid - 0.0100, tick->ask + 0.0001);
    ASSERT_TRUE(engine->partial_close(static_cast<std::int64_t>(p.ticket), 50.0).success);
    ASSERT_EQ(engine->performance_tracker()->get_stats().total_trades, 1);
  }
  for (int i = 0; i < 240 && !open_positions().empty(); ++i) clock->advance(std::chrono::minutes(1));
  ASSERT_TRUE(open_positions().empty()) << "the target was never reached";

  for (int restart = 0; restart < 2; ++restart) {
    auto engine = make_engine();
    engine->_reconcile_closed_positions(kLogin);
    engine->_reconcile_closed_positions(kLogin);
    const auto stats = engine->performance_tracker()->get_stats();
    EXPECT_EQ(stats.total_trades, 2) << "restart " << restart;
    EXPECT_NEAR(stats.total_pnl.dollars(), trade_money(p.ticket), 1e-9) << "restart " << restart;
  }
}

// The program dies after the broker confirms an opening but before the
// position is saved among the known ones; the broker closes it at its
// target while the program is down, and the program starts again the next
// day: that start books the close (with its opening commission), the next
// does not book it again, and the new day's figures leave it out. A position
// opened and closed by hand meanwhile is not the engine's to book.
TEST_F(ManagementTest, AnUnknownPositionClosedWhileTheProgramWasDownIsBookedByAStartOnALaterDay) {
  std::uint64_t ticket = 0;
  {
    auto engine = make_engine();
    const auto earlier = open(*engine, "GBPUSD", "BUY", 0.05);
    clock->advance(std::chrono::minutes(3));
    ASSERT_TRUE(engine->close_position(static_cast<std::int64_t>(earlier.ticket)).success);
    const auto tick = terminal->symbol_info_tick("EURUSD");
    ticket = open(*engine, "EURUSD", "BUY", 0.10, tick->bid - 0.0100, tick->ask + 0.0001).ticket;
    save_known_positions(kLogin, {});  // the kill came before this save
  }
  const auto by_hand = testsupport::market_order(*terminal, "USDJPY", mt5::ORDER_TYPE_SELL, 0.02);
  ASSERT_NE(by_hand, 0u);
  for (int i = 0; i < 240 && open_positions().size() > 1; ++i) clock->advance(std::chrono::minutes(1));
  ASSERT_EQ(open_positions().size(), 1u) << "the target was never reached";
  ASSERT_NE(testsupport::market_order(*terminal, "USDJPY", mt5::ORDER_TYPE_BUY, 0.02, by_hand), 0u);

  // Thursday at midnight UTC: a later day in every zone (the position
  // manager's day is the computer's local one, the limits' the UTC day).
  clock->set(common::from_seconds(static_cast<double>(kTuesdayNoonUtc + 36 * 3600)));
  for (int restart = 0; restart < 2; ++restart) {
    SCOPED_TRACE("restart " + std::to_string(restart));
    CapturedLog log;
    auto engine = make_engine();
    engine->_reconcile_closed_positions(kLogin);
    const auto trades = engine->performance_tracker()->closed_trades();
    ASSERT_EQ(trades.size(), 2u);
    EXPECT_EQ(trades[1].symbol, "EURUSD");
    EXPECT_NEAR(trades[1].profit.dollars(), trade_money(ticket), 1e-9);
    EXPECT_EQ(log.mentions("not in the history, booked now"), restart == 0);
    EXPECT_EQ(engine->position_manager()->get_circuit_breaker_status()->positions_closed_today, 0);
    EXPECT_TRUE(engine->books_for(kLogin)->tally().losses.is_zero());
  }
}

// Saved positions that the account's history does not know as they were (a
// file from another broker whose tickets mean other positions) are dropped
// without a record.
TEST_F(ManagementTest, SavedPositionsOfAnotherHistoryAreNotRecorded) {
  std::uint64_t ticket = 0;
  {
    auto engine = make_engine();
    ticket = open(*engine, "EURUSD", "BUY", 0.01).ticket;
    ASSERT_TRUE(engine->close_position(static_cast<std::int64_t>(ticket)).success);
  }
  KnownPosition stranger;
  stranger.position.ticket = ticket;
  stranger.position.symbol = "GBPUSD";
  stranger.position.volume = 0.5;
  stranger.position.time = 1000;
  save_known_positions(kLogin, {{ticket, stranger}});
  CapturedLog log;
  auto engine = make_engine();
  engine->_reconcile_closed_positions(kLogin);
  EXPECT_EQ(engine->performance_tracker()->get_stats().total_trades, 1);
  EXPECT_TRUE(log.mentions("is not in account 7001234's history"));
  EXPECT_EQ(load_known_positions(kLogin).value_or(KnownPositions{{1, {}}}).size(), 0u);
}

TEST_F(ManagementTest, OperationsOnPositionsAnswerLikeTheTerminal) {
  auto engine = make_engine();
  const auto sell = open(*engine, "GBPUSD", "SELL", 0.01);
  auto recording = std::make_shared<RecordingTerminal>(terminal);
  mt5::set_terminal(recording);
  const auto t = static_cast<std::int64_t>(sell.ticket);

  EXPECT_EQ(engine->close_position(424242).error, "Position 424242 not found");
  EXPECT_EQ(engine->modify_position(424242, 1.0, std::nullopt).error, "Position 424242 not found");

  // A stop change keeps what it does not name.
  const double sl = sell.price_open + 0.0050;
  const ModifyResult m = engine->modify_position(t, sl, std::nullopt);
  ASSERT_TRUE(m.success) << m.error;
  EXPECT_EQ(m.ticket, t);
  EXPECT_EQ(m.sl, sl);
  EXPECT_EQ(recording->sent.back().action, mt5::TRADE_ACTION_SLTP);
  EXPECT_TRUE(engine->_modify_position_sl_tp(t, sl - 0.0010));
  EXPECT_TRUE(engine->_modify_sl(t, sl - 0.0020));
  recording->scripted = {mt5::TRADE_RETCODE_INVALID_STOPS};
  // The refusal says on which side of the price the stop must stand.
  const std::string refused = engine->modify_position(t, 0.5, std::nullopt).error;
  EXPECT_EQ(refused.rfind("Modify failed: Invalid stops (the stop loss 0.50000 of a SELL must be above the ask ", 0),
            0u)
      << refused;
  recording->scripted = {std::nullopt};
  EXPECT_FALSE(engine->_modify_sl(t, sl));

  // Closing a sell buys at the ask; more lots than held is the terminal's
  // refusal.
  const CloseResult too_much = engine->close_position(t, 5.0);
  EXPECT_FALSE(too_much.success);
  EXPECT_EQ(too_much.error.rfind("Close failed: ", 0), 0u);
  recording->sent.clear();
  const CloseResult all = engine->close_position(t, 0.0);
  ASSERT_TRUE(all.success) << all.error;
  EXPECT_EQ(recording->sent.at(0).type, mt5::ORDER_TYPE_BUY);
  EXPECT_EQ(recording->sent.at(0).comment, "Corvantis Close");
  EXPECT_EQ(recording->sent.at(0).volume, 0.01);

  // Close all goes on past a failure.
  mt5::set_terminal(terminal);
  open(*engine, "EURUSD", "BUY", 0.01);
  open(*engine, "USDCAD", "BUY", 0.01);
  open(*engine, "AUDUSD", "BUY", 0.01);
  recording->scripted = {std::nullopt, mt5::TRADE_RETCODE_REJECT};
  recording->scripted.clear();
  int calls = 0;
  recording->before_send = [&] {
    if (++calls == 2) recording->scripted.push_back(mt5::TRADE_RETCODE_REJECT);
  };
  mt5::set_terminal(recording);
  const CloseAllResult r = engine->close_all_positions();
  EXPECT_EQ(r.closed, 2);
  EXPECT_EQ(r.failed, 1);
  EXPECT_EQ(open_positions().size(), 1u);
  mt5::set_terminal(terminal);
}

TEST_F(ManagementTest, PartialCloseLotsRoundAndFallBackToAWholeClose) {
  struct Case {
    double volume, percent, closed_lots;
    bool whole;
  };
  for (const Case& c : {Case{0.10, 50, 0.05, false}, Case{0.01, 50, 0.01, true}, Case{0.10, 100, 0.10, true},
                        Case{1.0, 0, 0.01, false}, Case{0.03, 25, 0.01, false}}) {
    SCOPED_TRACE(c.percent);
    EXPECT_EQ(partial_close_lots(c.volume, c.percent), c.closed_lots);
    auto engine = make_engine();
    const auto p = open(*engine, "EURUSD", "BUY", c.volume);
    const CloseResult r = engine->partial_close(static_cast<std::int64_t>(p.ticket), c.percent);
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.volume, c.whole ? c.volume : c.closed_lots);
    EXPECT_EQ(open_positions().empty(), c.whole);
    for (const auto& left : open_positions()) engine->close_position(static_cast<std::int64_t>(left.ticket));
  }
}

// The management pass carries out the decision's changes in their order.
TEST_F(ManagementTest, ThePassCarriesOutEachChangeInOrderAndReportsIt) {
  auto engine = make_engine();
  const auto p = open(*engine, "EURUSD", "BUY", 0.03, std::nullopt, std::nullopt);
  const auto t = static_cast<std::int64_t>(p.ticket);
  engine->signal_source = [&](const std::string&) -> std::optional<EngineSignal> { return std::nullopt; };
  const double stop = p.price_open - 0.0030;
  engine->decision_source = [&](const OpenPosition& position) {
    PositionManagerDecision d;
    d.ticket = position.ticket;
    d.changes = {PositionAction::modify_sl(stop, "Trailing stop (8 pips)"),
                 PositionAction::modify_sl(stop - 0.0010, "Trailing stop (looser)"),
                 PositionAction::partial(0.0075, "Partial close at +10 pips"),
                 PositionAction::close(PositionActionType::CLOSE_LOSS_LIMIT, t, "Hard USD stop (loss: $9.00 >= $8.00)"),
                 PositionAction::modify_sl(stop + 0.0010, "never reached")};
    return d;
  };
  events.clear();
  CapturedLog log;
  engine->_manage_positions({record(p.ticket)}, account(*engine));

  EXPECT_EQ(events.types(), (std::vector<std::string>{"position_modified", "position_closed", "partial_close",
                                                      "position_closed", "loss_limit_close"}));
  EXPECT_EQ(events.of("position_modified")[0]["new_sl"], stop);
  EXPECT_EQ(events.of("partial_close")[0]["volume"], 0.0075) << "the lots the change named";
  EXPECT_EQ(events.of("position_closed")[0]["volume"], 0.01) << "the lots closed";
  EXPECT_EQ(events.of("position_closed")[0]["remaining_volume"], 0.02) << "a partial close says what stays open";
  EXPECT_FALSE(events.of("position_closed")[1].contains("remaining_volume")) << "the full close leaves nothing";
  EXPECT_TRUE(log.contains("Position " + std::to_string(t) + ": Partial close 0.0075 lots (Partial close at +10 pips)"));
  EXPECT_TRUE(log.contains("Position " + std::to_string(t) + ": Loss limit close (Hard USD stop (loss: $9.00 >= $8.00))"));
  EXPECT_TRUE(open_positions().empty());
  EXPECT_EQ(engine->performance_tracker()->get_stats().total_trades, 2);
}

TEST_F(ManagementTest, EveryCloseDecisionClosesTheWholePosition) {
  for (const auto kind : {PositionActionType::CLOSE_DAILY_LIMIT, PositionActionType::CLOSE_PEAK_REVERSAL,
                          PositionActionType::CLOSE_TIRED_PROFIT, PositionActionType::CLOSE_TIMEOUT}) {
    SCOPED_TRACE(to_string(kind));
    auto engine = make_engine();
    const auto p = open(*engine, "EURUSD", "SELL", 0.02);
    engine->signal_source = [&](const std::string&) -> std::optional<EngineSignal> { return std::nullopt; };
    engine->decision_source = [&](const OpenPosition& position) {
      PositionManagerDecision d;
      d.ticket = position.ticket;
      d.changes = {kind == PositionActionType::CLOSE_TIMEOUT
                       ? PositionAction::timeout("Position open 24.0h", position.pnl)
                       : PositionAction::close(kind, position.ticket, "rule")};
      return d;
    };
    events.clear();
    const int before = engine->performance_tracker()->get_stats().total_trades;
    engine->_manage_positions({record(p.ticket)}, account(*engine));
    EXPECT_TRUE(open_positions().empty());
    EXPECT_EQ(events.types(), std::vector<std::string>{"position_closed"});
    EXPECT_EQ(engine->performance_tracker()->get_stats().total_trades, before + 1);
  }
}

TEST_F(ManagementTest, PlainStopsWithoutAManagerOnlyEverTighten) {
  auto engine = make_engine();
  engine->replace_position_manager(nullptr);
  const auto p = open(*engine, "EURUSD", "BUY", 0.01);
  const auto t = static_cast<std::int64_t>(p.ticket);
  auto at = [&](double current, double sl) {
    OpenPosition r = record(p.ticket);
    r.entry = 1.10000;
    r.current = current;
    r.sl = sl;
    return r;
  };
  auto recording = std::make_shared<RecordingTerminal>(terminal);
  recording->scripted = {mt5::TRADE_RETCODE_DONE, mt5::TRADE_RETCODE_DONE, mt5::TRADE_RETCODE_DONE};
  mt5::set_terminal(recording);
  struct Case {
    double current, sl;
    std::vector<double> sent;
  };
  const std::vector<Case> cases{
      {1.10060, 1.09800, {1.10010}},           // 6 pips: breakeven only
      {1.10100, 1.09800, {1.10010, 1.10060}},  // 10 pips: breakeven, then the trail above it
      {1.10100, 1.10080, {}},                  // a tighter stop stays where it is
      {1.10030, 1.09800, {}},                  // 3 pips: nothing due
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current);
    recording->sent.clear();
    recording->scripted = {mt5::TRADE_RETCODE_DONE, mt5::TRADE_RETCODE_DONE};
    engine->_manage_positions({at(c.current, c.sl)}, account(*engine));
    std::vector<double> sent;
    for (const auto& r : recording->sent) {
      EXPECT_EQ(r.position, static_cast<std::uint64_t>(t));
      sent.push_back(r.sl);
    }
    ASSERT_EQ(sent.size(), c.sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_NEAR(sent[i], c.sent[i], 1e-9);
  }
  mt5::set_terminal(terminal);
}

// ---------------------------------------------------------------------------
// Smart reversal

TEST_F(ManagementTest, SmartReversalDeclinesForItsReasonsAndTradesTheOtherWay) {
  auto engine = make_engine();
  // The reversal's own size stands when the lot limits allow it.
  engine->settings()->set("min_lot_size", 0.01);
  double confidence = 0.65;
  std::string side = "SELL";
  bool rejected = false;
  engine->signal_source = [&](const std::string& s) -> std::optional<EngineSignal> {
    auto sig = make_signal(*terminal, s, side, confidence);
    sig.rejected = rejected;
    return sig;
  };
  CapturedLog log;
  auto r = engine->_check_smart_reversal("EURUSD", "BUY");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->action, "SELL");
  EXPECT_EQ(r->volume, 0.02);
  EXPECT_EQ(r->reasoning, "Smart reversal after BUY close: test");
  EXPECT_TRUE(log.contains("EURUSD: Smart reversal triggered - SELL @ 65% confidence, 0.02 lots"));

  confidence = 0.59;
  EXPECT_FALSE(engine->_check_smart_reversal("EURUSD", "BUY"));
  EXPECT_TRUE(log.contains("EURUSD: Reversal signal confidence too low (59% < 60%)"));
  confidence = 0.60;
  EXPECT_TRUE(engine->_check_smart_reversal("EURUSD", "BUY"));
  side = "BUY";
  EXPECT_FALSE(engine->_check_smart_reversal("EURUSD", "BUY")) << "the same side never reverses";
  EXPECT_TRUE(engine->_check_smart_reversal("EURUSD", "SELL"));
  rejected = true;
  EXPECT_FALSE(engine->_check_smart_reversal("EURUSD", "SELL"));
  rejected = false;

  engine->set_mode(BotMode::MONITORING, "test");
  EXPECT_FALSE(engine->_check_smart_reversal("EURUSD", "SELL"));
  engine->set_mode(BotMode::TRADING, "test");

  // Executed: a trade of the day like every order of ours, with its own
  // cooldown, and the pair's as every opening of ours starts it (a restart
  // restores it from the opening deal).
  events.clear();
  ASSERT_TRUE(engine->_execute_reversal(*engine->_check_smart_reversal("EURUSD", "SELL")));
  EXPECT_EQ(events.types(), std::vector<std::string>{"reversal"});
  EXPECT_EQ(engine->daily_trades(), 1);
  EXPECT_EQ(engine->books_for(kLogin)->last_opening("EURUSD"), common::now());
  clock->advance(std::chrono::seconds(10));
  log.clear();
  EXPECT_FALSE(engine->_check_smart_reversal("EURUSD", "SELL"));
  EXPECT_TRUE(log.contains("EURUSD: Reversal cooldown active (20s remaining)"));
  clock->advance(std::chrono::seconds(20));
  EXPECT_TRUE(engine->_check_smart_reversal("EURUSD", "SELL"));

  // A refused reversal leaves the cooldown alone.
  broker->refuse_next_orders(1, mt5::TRADE_RETCODE_REJECT, "Rejected");
  EXPECT_FALSE(engine->_execute_reversal(*engine->_check_smart_reversal("GBPUSD", "SELL")));
  EXPECT_EQ(engine->last_reversal_time.count({kLogin, "GBPUSD"}), 0u);

  engine->settings()->set("max_positions", 1);
  EXPECT_FALSE(engine->_check_smart_reversal("GBPUSD", "SELL")) << "one position open";
  engine->settings()->set("enable_smart_reversal", false);
  engine->settings()->set("max_positions", 5);
  EXPECT_FALSE(engine->_check_smart_reversal("GBPUSD", "SELL"));
}

TEST_F(ManagementTest, ALossLimitCloseOffersTheReversal) {
  auto engine = make_engine();
  engine->settings()->set("min_lot_size", 0.01);
  const auto p = open(*engine, "EURUSD", "BUY", 0.03);
  engine->signal_source = [&](const std::string& s) { return make_signal(*terminal, s, "SELL", 0.7); };
  engine->decision_source = [&](const OpenPosition& position) {
    PositionManagerDecision d;
    d.ticket = position.ticket;
    d.changes = {PositionAction::close(PositionActionType::CLOSE_LOSS_LIMIT, position.ticket, "Dynamic pip stop (x)")};
    return d;
  };
  events.clear();
  engine->_manage_positions({record(p.ticket)}, account(*engine));
  EXPECT_EQ(events.types(), (std::vector<std::string>{"position_closed", "loss_limit_close", "reversal"}));
  ASSERT_EQ(open_positions().size(), 1u);
  EXPECT_EQ(open_positions()[0].type, mt5::POSITION_TYPE_SELL);
  EXPECT_EQ(open_positions()[0].volume, 0.02);
}

// Position intelligence as the program runs it by default: the engine hands
// it no market data, so it reads no sentiment into a position's recovery;
// each decision it logs says what was decided; and its log keeps a bounded
// number of days.
TEST_F(ManagementTest, PositionIntelligenceReadsNoSentimentFromNoDataAndLogsWhatWasDecided) {
  namespace pic = position_intelligence;
  pic::reset_adapter();  // built under this test's home
  auto engine = make_engine({{"enable_pic", true}});
  ASSERT_TRUE(engine->pic_adapter());
  const auto dir = engine->pic_adapter()->decision_log_dir();
  auto day_file = [&](int days_ago) {
    return dir / ("pic_corvantis_decisions_" +
                  common::iso_date(common::to_utc(common::now() - std::chrono::hours(24) * days_ago)) + ".jsonl");
  };
  for (int days_ago : {30, 45, 29}) std::ofstream(day_file(days_ago)) << "{}\n";

  const auto buy = open(*engine, "EURUSD", "BUY", 0.10);
  const auto sell = open(*engine, "EURUSD", "SELL", 0.10);
  clock->advance(std::chrono::minutes(1));
  engine->_manage_positions({record(buy.ticket), record(sell.ticket)}, account(*engine));

  for (const auto ticket : {buy.ticket, sell.ticket}) {
    const auto snapshot = pic::get_pic_engine().snapshot(std::to_string(ticket));
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->ml_sentiment_score, 0.0);
    EXPECT_EQ(snapshot->ml_confidence, 0.0);
  }
  const auto lines = lines_of(day_file(0));
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    const auto record = nlohmann::json::parse(line);
    EXPECT_TRUE(record["pm_action"].is_string()) << line;
    EXPECT_TRUE(record["final_action"].is_string()) << line;
    EXPECT_TRUE(record["pic_action"].is_string()) << line;
    EXPECT_TRUE(record["changes"].is_array()) << line;
    EXPECT_EQ(record["final_action"], record["changes"].empty() ? "HOLD" : "MODIFY") << line;
  }
  EXPECT_FALSE(std::filesystem::exists(day_file(30)));
  EXPECT_FALSE(std::filesystem::exists(day_file(45)));
  EXPECT_TRUE(std::filesystem::exists(day_file(29)));
  pic::reset_adapter();
}

}  // namespace

// Every order through one gate against the bot mode and the account's
// books: each kind of opening against a full book, a hedge on the signal's
// own path; orders in flight settled by the broker's books alone, across
// restarts, whatever they wait; and a start whose books cannot be read or
// believed.
#include <gmock/gmock.h>

#include <filesystem>

#include "app/common/trading_settings.h"
#include "app/ledger/day.h"
#include "app/ledger/trades.h"
#include "app/trading/engine/order_road.h"
#include "app/trading/positions/performance_tracker.h"
#include "app/trading/market/data_fetcher.h"
#include "app/trading/signals/signal_generator.h"
#include "captured_log.h"
#include "support/lagging_books_terminal.h"
#include "support/recording_terminal.h"
#include "trading_test_support.h"

namespace corvantis::trading::testing {
namespace {

using common::OrderedJson;
using testsupport::CapturedLog;
using testsupport::LaggingBooksTerminal;
using testsupport::send_market_order;

class OrderRoadTest : public TradingTest {
 public:
  // A broker and a home folder of their own: a case starts with no deal,
  // no record and no known position.
  void fresh_account() {
    clock->set(common::from_seconds(testsupport::kTuesdayNoonUtc));
    std::filesystem::remove_all(home());
    broker = testsupport::make_test_broker();
    testsupport::add_test_account(*broker, kLogin, kPassword, 10000.0, "Engine Test");
    terminal = testsupport::install_terminal(broker);
    ASSERT_TRUE(terminal->initialize());
    ASSERT_TRUE(terminal->login(kLogin, kPassword, kServer));
  }
  // A position of ours opened (and closed, unless `keep`) at the terminal,
  // as an engine before this one would have left it.
  double our_trade(const std::string& symbol, double lots, bool keep = false) {
    const auto ticket = send_market_order(*terminal, symbol, mt5::ORDER_TYPE_BUY, lots, 0, 123456);
    EXPECT_NE(ticket, 0u);
    if (keep) return 0.0;
    EXPECT_NE(send_market_order(*terminal, symbol, mt5::ORDER_TYPE_SELL, lots, ticket, 123456), 0u);
    mt5::DealFilter f;
    f.position = ticket;
    double money = 0.0;
    for (const auto& d : terminal->history_deals_get(f).value_or(std::vector<mt5::TradeDeal>{}))
      money += d.profit + d.commission + d.swap;
    return money;
  }
  // Every closing deal of the broker in the performance history once, with
  // its money, and the day's books holding the day's openings of ours and
  // each of its closes: what the engine recorded, one to one with the deals.
  void expect_books_are_the_brokers(TradingEngine& engine) {
    const auto deals = terminal->history_deals_get(common::from_seconds(0), common::now() + std::chrono::hours(24));
    ASSERT_TRUE(deals);
    const auto money = ledger::close_money(*deals);
    const common::TimePoint today = ledger::trading_day_start(common::now());
    std::map<std::uint64_t, std::int64_t> closing, recorded;
    int openings = 0, closes = 0;
    std::int64_t net = 0;
    for (const auto& d : *deals) {
      const bool of_today = ledger::deal_time(d) >= today;
      if (d.entry == mt5::DEAL_ENTRY_IN && d.magic == 123456) openings += of_today;
      if (d.entry == mt5::DEAL_ENTRY_OUT || d.entry == mt5::DEAL_ENTRY_OUT_BY) {
        closing[d.ticket] = money.at(d.ticket).cents();
        if (!of_today) continue;
        ++closes;
        net += money.at(d.ticket).cents();
      }
    }
    for (const auto& t : engine.performance_tracker()->closed_trades()) {
      ASSERT_TRUE(t.deal) << "a trade booked without its deal";
      EXPECT_TRUE(recorded.emplace(*t.deal, t.profit.cents()).second) << "deal " << *t.deal << " booked twice";
    }
    EXPECT_EQ(recorded, closing) << "the performance history against the broker's closing deals";
    const DayTally day = engine.books_for(kLogin)->tally();
    EXPECT_TRUE(day.known);
    EXPECT_EQ(day.trades, openings) << "the day's trades against the day's opening deals";
    EXPECT_EQ(day.closes, closes);
    EXPECT_EQ((day.profits - day.losses).cents(), net) << "the day's money against the deals'";
  }
  int positions_on(const std::string& symbol) {
    int n = 0;
    for (const auto& p : open_positions()) n += p.symbol == symbol;
    return n;
  }
};

// ---------------------------------------------------------------------------
// One gate for every kind of opening

TEST_F(OrderRoadTest, EveryKindOfOpeningMeetsTheFullBook) {
  enum Kind { SIGNAL, REVERSAL, HEDGE, MANUAL };
  const char* kind_names[] = {"signal", "reversal", "hedge", "manual"};
  struct Book {
    const char* name;
    OrderedJson settings;
    std::function<void(OrderRoadTest&)> stage;
    std::string refusal;        // what the log names
    std::array<bool, 4> sent;   // signal, reversal, hedge, manual
  };
  const std::vector<Book> books{
      {"max positions", {{"max_positions", 1}}, [](OrderRoadTest& t) { t.our_trade("USDJPY", 0.01, true); },
       "Max positions 1 reached (1)", {false, false, false, false}},
      {"trades a day", {{"max_trades_per_day", 1}}, [](OrderRoadTest& t) { t.our_trade("USDJPY", 0.01); },
       "Max trades reached (1/1)", {false, false, false, false}},
      {"dollar loss of the day", {{"max_daily_loss_usd", 1.0}, {"max_daily_loss", 100.0}},
       [](OrderRoadTest& t) { ASSERT_LT(t.our_trade("USDJPY", 1.0), -1.0) << "the staged trade must lose"; },
       "Daily USD loss $1.00 reached (losing closes today $", {false, false, false, false}},
      // The signals wait out the pair's cooldown; a reversal has one of its
      // own, a hedge belongs to its trade, the user decides alone.
      {"the pair cooling down", OrderedJson::object(),
       [](OrderRoadTest& t) {
         t.our_trade("EURUSD", 0.01);
         t.clock->advance(std::chrono::minutes(10));
       },
       "Trade cooldown active for EURUSD", {false, true, true, true}},
  };
  for (const auto& book : books) {
    for (int kind = SIGNAL; kind <= MANUAL; ++kind) {
      SCOPED_TRACE(std::string(book.name) + " / " + kind_names[kind]);
      fresh_account();
      book.stage(*this);
      const int before = positions_on("EURUSD");
      // A start after the book filled up: the engine reads it from the deals.
      auto engine = make_engine(book.settings);
      CapturedLog log;
      bool sent = false;
      switch (kind) {
        case SIGNAL: sent = engine->_execute_trade("EURUSD", "BUY", 0.05).success; break;
        case REVERSAL: {
          ReversalTrade r;
          r.action = "BUY";
          r.symbol = "EURUSD";
          r.volume = 0.05;
          sent = engine->_execute_reversal(r);
          break;
        }
        case HEDGE:
          sent = engine->_execute_trade("EURUSD", "SELL", 0.05, std::nullopt, std::nullopt, std::nullopt,
                                        std::nullopt, std::nullopt, std::nullopt, OrderKind::HEDGE)
                     .success;
          break;
        case MANUAL: sent = engine->execute_manual_trade("EURUSD", "BUY", 0.05).success; break;
      }
      EXPECT_EQ(sent, book.sent[kind]);
      EXPECT_EQ(positions_on("EURUSD"), before + (book.sent[kind] ? 1 : 0));
      if (!book.sent[kind]) {
        EXPECT_TRUE(log.mentions(book.refusal)) << "the log names the limit";
        // Once, and with the lots the user asked for on a manual order.
        std::vector<std::string> refusals;
        for (const auto& line : log.texts())
          if (line.find(" not sent: ") != std::string::npos) refusals.push_back(line);
        ASSERT_EQ(refusals.size(), 1u) << ::testing::PrintToString(refusals);
        if (kind == MANUAL) {
          EXPECT_THAT(refusals[0], ::testing::StartsWith("Manual BUY EURUSD 0.05 lots not sent: "));
        }
      }
    }
  }
}

// A refusal after the lot is fitted names the lots as they would have gone
// out, to the broker's step: never the size asked before the fitting.
TEST_F(OrderRoadTest, ARefusedSignalNamesTheLotsItWouldHaveSent) {
  fresh_account();
  our_trade("USDJPY", 0.01, true);
  auto engine = make_engine({{"max_lot_size", 0.5}, {"max_positions", 1}});
  CapturedLog log;
  EXPECT_FALSE(engine->_execute_trade("EURUSD", "BUY", 1.272632142857143).success);
  std::vector<std::string> refusals;
  for (const auto& line : log.texts())
    if (line.find(" not sent: ") != std::string::npos) refusals.push_back(line);
  ASSERT_EQ(refusals.size(), 1u) << ::testing::PrintToString(refusals);
  EXPECT_THAT(refusals[0], ::testing::MatchesRegex(
                               "Signal BUY EURUSD 0\\.[0-9][0-9] lots not sent: Max positions 1 reached \\(1\\)"));
}

// The hedge on the signal's own path: after the entry, through the same
// gate, so that a hedge that would pass a limit is not sent.
TEST_F(OrderRoadTest, AHedgeThatWouldPassALimitIsNotSentAndTheLogNamesIt) {
  const OrderedJson eager = {{"hedge_ml_min", 0.0}, {"hedge_tech_max", 0.0}, {"hedge_disagreement", 0.0},
                             {"enable_stability_check", false}, {"min_lot_size", 0.01}};
  // A pair whose technical signal leans one way: the engine's signal goes
  // the other, and the hedge follows the technical one.
  auto probe = make_engine(eager);
  std::string pair, action;
  for (const auto& p : common::DEFAULT_PAIRS()) {
    const auto rates = probe->data_fetcher()->fetch_candles(p, "M15", 500);
    if (!rates || rates->size() < 200) continue;
    const auto indicators = probe->data_fetcher()->calculate_indicators(*rates, {"RSI", "MACD", "BB", "ATR"});
    const DualSignals dual = probe->signal_generator()->generate_dual_signals(p, *rates, indicators);
    const int tech = static_cast<int>(dual.tech_signal);
    if (tech == 0) continue;
    pair = p;
    action = tech > 0 ? "SELL" : "BUY";
    break;
  }
  ASSERT_FALSE(pair.empty()) << "no pair with a leaning technical signal";
  probe.reset();

  struct Case {
    const char* name;
    OrderedJson limits;
    bool pause_during_entry;  // the user clicks Pause while the entry is sent
    int positions;            // after the entry and the hedge
    std::string refusal;      // "" = the hedge is sent
  };
  const std::vector<Case> cases{
      {"no limit in the way", {{"max_positions", 5}}, false, 2, ""},
      {"max positions 1", {{"max_positions", 1}}, false, 1, "Max positions 1 reached (1)"},
      {"one trade a day", {{"max_positions", 5}, {"max_trades_per_day", 1}}, false, 1, "Max trades reached (1/1)"},
      {"a pause clicked while the entry is sent",
       {{"max_positions", 5}},
       true,
       1,
       "No new positions while the bot is in PAUSED mode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_account();
    OrderedJson settings = eager;
    for (const auto& [k, v] : c.limits.items()) settings[k] = v;
    auto engine = make_engine(settings);
    engine->signal_source = [&](const std::string& s) { return make_signal(*terminal, s, action, 0.9); };
    auto recording = std::make_shared<testsupport::RecordingTerminal>(terminal);
    if (c.pause_during_entry)
      recording->before_send = [&] {
        if (recording->sent.empty()) engine->pause("User paused from GUI");
      };
    mt5::set_terminal(recording);
    CapturedLog log;
    engine->_analyze_symbol(pair, account(*engine), {});
    mt5::set_terminal(terminal);
    EXPECT_EQ(static_cast<int>(open_positions().size()), c.positions);
    if (!c.refusal.empty()) {
      EXPECT_TRUE(log.mentions("Hedge of ")) << "the hedge was asked for";
      EXPECT_TRUE(log.mentions("not sent: " + c.refusal));
      EXPECT_EQ(engine->trades_today(kLogin), 1);
    }
  }
}

// The road's other calls open nothing: a stop change is a stop change, and
// a close names the position it closes.
TEST_F(OrderRoadTest, NoCallOfTheRoadOpensPastTheGate) {
  auto engine = make_engine();
  auto recording = std::make_shared<RecordingTerminal>(terminal);
  mt5::TradeRequest opening;
  opening.action = mt5::TRADE_ACTION_DEAL;
  opening.symbol = "EURUSD";
  opening.volume = 0.10;
  opening.type = mt5::ORDER_TYPE_BUY;
  EXPECT_THROW(engine->order_road().change_stops(*recording, opening), std::invalid_argument);
  EXPECT_THROW(engine->order_road().close(*recording, kLogin, opening, 0.10), std::invalid_argument);
  EXPECT_TRUE(recording->sent.empty());
  EXPECT_TRUE(open_positions().empty());
}

// ---------------------------------------------------------------------------
// Orders in flight, settled by the broker's books alone

// An order the broker carried out, its answer lost (or, for an opening,
// kept while the positions list it late), its books showing it 0.5 s to
// 10 minutes late, with the engine's passes every 30 s
// and, between the send and the books, nothing, a Stop and Start, or a new
// engine on the same home (as after a kill): one position or one close for
// one order, whatever the wait; the position manager's full close is sent
// again (it cannot double), its partial close is not; and the books end one
// to one with the broker's deals.
TEST_F(OrderRoadTest, BooksThatShowAnOrderLateSettleItOnceWhateverHappensInBetween) {
  enum Order { OPENING, OPENING_ANSWERED, PARTIAL_CLOSE, FULL_CLOSE };
  enum Between { NOTHING, STOP_START, NEW_ENGINE };
  const char* order_names[] = {"opening", "opening whose answer came", "partial close", "full close"};
  const char* between_names[] = {"nothing", "Stop and Start", "a new engine on the same home"};
  struct Case {
    Order order;
    std::chrono::milliseconds lag;
    Between between;
  };
  std::vector<Case> cases;
  for (Order order : {OPENING, OPENING_ANSWERED, PARTIAL_CLOSE, FULL_CLOSE})
    for (int lag_ms : {500, 2500, 8000, 45000, 130000, 600000})
      for (Between between : {NOTHING, STOP_START, NEW_ENGINE})
        cases.push_back({order, std::chrono::milliseconds(lag_ms), between});
  // One position at a time: an opening in flight holds every other pair
  // back as well as its own.
  const OrderedJson limits = {{"max_positions", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(order_names[c.order]) + ", " + std::to_string(c.lag.count()) + " ms late, " +
                 between_names[c.between] + " in between");
    fresh_account();
    auto lagging = std::make_shared<LaggingBooksTerminal>(terminal);
    mt5::set_terminal(lagging);
    std::unique_ptr<TradingEngine> engine;
    auto new_engine = [&] {
      engine.reset();
      engine = make_engine(limits);
      // The look's pauses pass on the program's clock; the positions are
      // left to the orders of the case.
      engine->order_road().set_pause([&](std::chrono::milliseconds d) { clock->advance(d); });
      engine->decision_source = [](const OpenPosition&) { return PositionManagerDecision{}; };
    };
    new_engine();
    std::uint64_t ticket = 0;
    const bool opening = c.order == OPENING || c.order == OPENING_ANSWERED;
    if (!opening) {
      const TradeResult opened = engine->_execute_trade("EURUSD", "BUY", 0.10);
      ASSERT_TRUE(opened.success) << opened.error;
      ticket = *opened.ticket;
      clock->advance(std::chrono::minutes(5));
    }
    auto ask = [&] {
      switch (c.order) {
        case OPENING:
        case OPENING_ANSWERED: {
          const bool sent = engine->_execute_trade("EURUSD", "BUY", 0.10).success;
          // Another pair, held back by the one in flight.
          engine->_execute_trade("GBPUSD", "BUY", 0.10);
          return sent;
        }
        case PARTIAL_CLOSE: return engine->partial_close(static_cast<std::int64_t>(ticket), 50.0).success;
        case FULL_CLOSE: return engine->close_position(static_cast<std::int64_t>(ticket)).success;
      }
      return false;
    };
    const int sends_before = lagging->sends();
    if (c.order == OPENING_ANSWERED) lagging->show_late(1, c.lag);
    else lagging->lose_answers(1, c.lag);
    const common::TimePoint sent_at = common::now();
    const bool done = ask();
    EXPECT_LE(common::now() - sent_at, std::chrono::seconds(2)) << "the terminal held at most ~2 s";
    EXPECT_EQ(done, c.order == OPENING_ANSWERED || c.lag < std::chrono::milliseconds(1750))
        << "answered, or found while looked for";
    if (!done || c.order == OPENING_ANSWERED) {
      const auto waiting = engine->order_road().waiting({kLogin});
      ASSERT_EQ(waiting.size(), 1u) << "the window and /status name the order";
      EXPECT_THAT(waiting[0], ::testing::HasSubstr(opening ? "EURUSD BUY 0.10 lots"
                                                           : "close of position " + std::to_string(ticket)));
    }
    if (c.between == STOP_START) {
      engine->set_thread_join_timeout(std::chrono::seconds(60));
      engine->start();
      engine->stop();
    } else if (c.between == NEW_ENGINE) {
      new_engine();
    }
    // The passes, every 30 s, asking again for the order while the books
    // do not show it (once they do, another close of a part would be a new
    // decision), until a minute after they do.
    int sends_while_hidden = lagging->sends() - sends_before;
    while (common::now() < sent_at + c.lag + std::chrono::minutes(1)) {
      clock->advance(std::chrono::seconds(30));
      engine->_reconcile_closed_positions(kLogin);
      if (common::now() < sent_at + c.lag) {
        ask();
        sends_while_hidden = lagging->sends() - sends_before;
      } else if (opening) {
        ask();
      }
    }
    engine->_reconcile_closed_positions(kLogin);
    const auto positions = open_positions();
    switch (c.order) {
      case OPENING:
      case OPENING_ANSWERED:
        EXPECT_EQ(lagging->sends(), sends_before + 1) << "one order sent, for EURUSD alone";
        ASSERT_EQ(positions.size(), 1u) << "one position for one order, and no second pair past max positions";
        EXPECT_EQ(positions[0].symbol, "EURUSD");
        EXPECT_DOUBLE_EQ(positions[0].volume, 0.10);
        EXPECT_TRUE(engine->books_for(kLogin)->last_opening("EURUSD")) << "its pair cools down";
        break;
      case PARTIAL_CLOSE:
        EXPECT_EQ(sends_while_hidden, 1) << "a part is never closed again before the books show the first";
        ASSERT_EQ(positions.size(), 1u);
        EXPECT_DOUBLE_EQ(positions[0].volume, 0.05) << "half closed, once";
        break;
      case FULL_CLOSE: EXPECT_TRUE(positions.empty()); break;
    }
    EXPECT_TRUE(engine->order_road().waiting({kLogin}).empty()) << "nothing waits any more";
    expect_books_are_the_brokers(*engine);
    mt5::set_terminal(terminal);
  }
}

// A close that never reached the broker holds back no close of the whole
// position: the user's Close and the hard stop send it again, for the
// volume the positions list (a close by ticket cannot close more than the
// position holds); a part lost so is not closed again before the books
// show it, and the whole close still goes.
TEST_F(OrderRoadTest, ACloseLostBeforeTheBrokerHoldsBackNoWholeClose) {
  struct Case {
    const char* name;
    bool partial_lost;  // else the whole close was lost
    bool hard_stop;     // the whole close asked by the hard stop of a pass, else by the user
  };
  const std::vector<Case> cases{
      {"a whole close lost, then the user's Close", false, false},
      {"a whole close lost, then the hard stop", false, true},
      {"a partial close lost, then the user's Close", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_account();
    auto lagging = std::make_shared<LaggingBooksTerminal>(terminal);
    mt5::set_terminal(lagging);
    auto engine = make_engine();
    engine->order_road().set_pause([&](std::chrono::milliseconds d) { clock->advance(d); });
    engine->signal_source = [](const std::string&) -> std::optional<EngineSignal> { return std::nullopt; };
    const TradeResult opened = engine->_execute_trade("EURUSD", "BUY", 0.10);
    ASSERT_TRUE(opened.success) << opened.error;
    const auto ticket = static_cast<std::int64_t>(*opened.ticket);
    clock->advance(std::chrono::minutes(5));
    lagging->lose_requests(1);
    const CloseResult lost = c.partial_lost ? engine->partial_close(ticket, 50.0) : engine->close_position(ticket);
    EXPECT_FALSE(lost.success);
    EXPECT_EQ(lost.error, "Close in flight: no answer from the terminal; not sent again");
    ASSERT_EQ(open_positions().size(), 1u);
    EXPECT_DOUBLE_EQ(open_positions()[0].volume, 0.10);
    const int sends = lagging->sends();
    if (c.partial_lost) {
      EXPECT_FALSE(engine->partial_close(ticket, 50.0).success);
      EXPECT_EQ(lagging->sends(), sends) << "no part closed again";
    }
    clock->advance(std::chrono::seconds(30));
    engine->_reconcile_closed_positions(kLogin);
    if (c.hard_stop) {
      engine->decision_source = [](const OpenPosition& p) {
        PositionManagerDecision d;
        d.ticket = p.ticket;
        d.changes = {PositionAction::close(PositionActionType::CLOSE_LOSS_LIMIT, p.ticket, "Hard USD stop (test)")};
        return d;
      };
      engine->_manage_positions(engine->get_positions(), account(*engine));
    } else {
      const CloseResult close = engine->close_position(ticket);
      EXPECT_TRUE(close.success) << close.error;
    }
    EXPECT_EQ(lagging->sends(), sends + 1);
    EXPECT_TRUE(open_positions().empty()) << "closed whole";
    EXPECT_TRUE(engine->order_road().waiting({kLogin}).empty()) << "every close of it settled by the broker's answer";
    engine->_reconcile_closed_positions(kLogin);
    expect_books_are_the_brokers(*engine);
    mt5::set_terminal(terminal);
  }
}

// An opening the books do not show ends only by the broker's evidence: its
// own record that it did not take the order, or the end of the order's
// trading day (UTC), after which it is logged as never seen. Until then it
// holds its pair, after a kill between its record and its send as well,
// and the window and /status say what waits. One that turns up after its
// day is adopted and booked once.
TEST_F(OrderRoadTest, AnOpeningTheBooksNeverShowWaitsForTheBrokersRecordOrItsDaysEnd) {
  enum Fault { REJECTED_RECORD, NO_RECORD, NO_ORDER_HISTORY, KILLED_BEFORE_SEND, SHOWN_AFTER_ITS_DAY };
  struct Case {
    const char* name;
    Fault fault;
    bool sent_again_the_same_day;  // the pair opens again before the day is over
  };
  const std::vector<Case> cases{
      {"the broker's record says rejected, 45 s later", REJECTED_RECORD, true},
      {"no record of it in a readable order history", NO_RECORD, false},
      {"a terminal that keeps no order history", NO_ORDER_HISTORY, false},
      {"a kill between its record and its send", KILLED_BEFORE_SEND, false},
      {"the books show it only after its day", SHOWN_AFTER_ITS_DAY, false},
  };
  // Every hour a trading hour: the day's end is the only bound.
  const OrderedJson hours = {{"start_hour", 0}, {"end_hour", 24}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_account();
    if (c.fault == SHOWN_AFTER_ITS_DAY) clock->advance(std::chrono::hours(11) + std::chrono::minutes(50));
    auto lagging = std::make_shared<LaggingBooksTerminal>(terminal);
    auto recording = std::make_shared<RecordingTerminal>(lagging);
    mt5::set_terminal(recording);
    auto engine = make_engine(hours);
    engine->order_road().set_pause([&](std::chrono::milliseconds d) { clock->advance(d); });
    switch (c.fault) {
      case REJECTED_RECORD: lagging->lose_requests(1, mt5::ORDER_STATE_REJECTED, std::chrono::seconds(45)); break;
      case NO_RECORD: lagging->lose_requests(1); break;
      case NO_ORDER_HISTORY:
        lagging->orders_unreadable = true;
        lagging->lose_requests(1);
        break;
      case KILLED_BEFORE_SEND:
        recording->before_send = [] { throw std::runtime_error("killed before the send"); };
        break;
      case SHOWN_AFTER_ITS_DAY: lagging->lose_answers(1, std::chrono::minutes(15)); break;
    }
    const common::TimePoint sent_at = common::now();
    EXPECT_FALSE(engine->_execute_trade("EURUSD", "BUY", 0.10).success);
    recording->before_send = nullptr;
    if (c.fault == KILLED_BEFORE_SEND) {
      EXPECT_TRUE(recording->sent.empty()) << "nothing reached the terminal";
      // The next process, on the same home.
      engine.reset();
      engine = make_engine(hours);
      reports.clear();
      engine->_run_pass();
      std::optional<RunningStatus> running;
      for (const auto& st : reports.statuses())
        if (st.running) running = st.running;
      ASSERT_TRUE(running);
      ASSERT_EQ(running->orders_in_flight.size(), 1u) << "the window says what waits";
      EXPECT_THAT(running->orders_in_flight[0],
                  ::testing::StartsWith("EURUSD BUY 0.10 lots: no answer since 12:00:00 UTC"));
      EXPECT_EQ(engine->chat_engine()->orders_in_flight(), running->orders_in_flight) << "and so does /status";
    }
    // The pair stays held until the broker's record or the day's end says
    // otherwise; asked again every 30 s for the first hour, then hourly.
    const common::TimePoint day_end = ledger::trading_day_start(sent_at) + std::chrono::hours(24);
    int sends = static_cast<int>(recording->sent.size());
    int opened_at_once = 0;
    while (common::now() < day_end - std::chrono::minutes(1)) {
      clock->advance(common::now() - sent_at < std::chrono::hours(1) ? std::chrono::seconds(30)
                                                                     : std::chrono::hours(1));
      if (common::now() >= day_end) break;
      engine->_reconcile_closed_positions(kLogin);
      opened_at_once += engine->_execute_trade("EURUSD", "BUY", 0.10).success;
    }
    EXPECT_EQ(opened_at_once, c.sent_again_the_same_day ? 1 : 0);
    if (c.fault == REJECTED_RECORD) {
      EXPECT_EQ(static_cast<int>(recording->sent.size()), sends + 1) << "sent again once the broker said not taken";
    } else {
      EXPECT_EQ(static_cast<int>(recording->sent.size()), sends) << "never sent again on its day";
      // The day is over: logged as never seen, and the pair is free.
      clock->set(day_end + std::chrono::seconds(30));
      CapturedLog log;
      engine->_reconcile_closed_positions(kLogin);
      EXPECT_TRUE(log.mentions("never seen in the broker's books by the end of its trading day"));
      EXPECT_TRUE(engine->order_road().waiting({kLogin}).empty());
      if (c.fault == SHOWN_AFTER_ITS_DAY) {
        // It turns up: the reconciliation adopts its position, and the
        // signal finds its pair held by it.
        clock->advance(std::chrono::minutes(10));
        engine->_reconcile_closed_positions(kLogin);
        EXPECT_FALSE(engine->_execute_trade("EURUSD", "BUY", 0.10).success);
        ASSERT_EQ(open_positions().size(), 1u);
        ASSERT_TRUE(engine->close_position(static_cast<std::int64_t>(open_positions()[0].ticket)).success);
      } else {
        EXPECT_TRUE(engine->_execute_trade("EURUSD", "BUY", 0.10).success) << "the next day's signal goes";
      }
    }
    engine->_reconcile_closed_positions(kLogin);
    EXPECT_LE(open_positions().size(), 1u);
    expect_books_are_the_brokers(*engine);
    mt5::set_terminal(terminal);
  }
}

// ---------------------------------------------------------------------------
// A start on books that cannot be read or believed

TEST_F(OrderRoadTest, NoOpeningOnAnAccountUntilItsBooksAreKnown) {
  const OrderedJson limits = {{"max_daily_loss_usd", 1.0}, {"max_daily_loss", 100.0}, {"max_lot_size", 2.0}};
  struct Case {
    const char* name;
    bool through_engine;  // the loss booked by an engine before (its history knows it)
    bool recorded;        // the day's start recorded before the loss
    int failing_reads, empty_reads;
    std::string waiting;  // what the refusal says the books wait for
  };
  const std::vector<Case> cases{
      {"the first read fails", false, false, 1000, 0, "the read failed"},
      {"an empty history the performance history contradicts", true, false, 0, 1000,
       "the history came back empty, but the performance history has closes of today"},
      {"an empty history the day's start record contradicts", false, true, 0, 1000,
       "the history came back empty, but the balance moved since the day began"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_account();
    if (c.recorded) {
      ASSERT_TRUE(ledger::read_day(*terminal, common::now()));
    }
    // The day lost more than its dollar limit.
    if (c.through_engine) {
      auto before = make_engine(limits);
      const TradeResult opened = open_order(*before, "USDJPY", "BUY", 0.4);
      ASSERT_TRUE(opened.success) << opened.error;
      ASSERT_TRUE(before->close_position(static_cast<std::int64_t>(*opened.ticket)).success);
      ASSERT_GT(before->books_for(kLogin)->tally().losses, common::Money::from_dollars(1.0));
    } else {
      ASSERT_LT(our_trade("USDJPY", 1.0), -1.0);
    }
    auto lagging = std::make_shared<LaggingBooksTerminal>(terminal);
    mt5::set_terminal(lagging);
    lagging->failing_reads = c.failing_reads;
    lagging->empty_reads = c.empty_reads;
    // The restart.
    auto engine = make_engine(limits);
    CapturedLog log;
    engine->_init_daily_trades_from_history();
    for (int attempt = 0; attempt < 2; ++attempt) {
      const TradeResult r = engine->execute_manual_trade("EURUSD", "BUY", 0.05);
      EXPECT_FALSE(r.success);
      EXPECT_THAT(r.error, ::testing::HasSubstr("until its books are known"));
      EXPECT_THAT(r.error, ::testing::HasSubstr(c.waiting));
    }
    EXPECT_TRUE(log.mentions("Account 7001234: the day")) << "the failed or empty read is logged";
    EXPECT_EQ(positions_on("EURUSD"), 0);
    // The reads come back: the day is what the deals say, its limit reached.
    lagging->failing_reads = 0;
    lagging->empty_reads = 0;
    const TradeResult r = engine->execute_manual_trade("EURUSD", "BUY", 0.05);
    EXPECT_FALSE(r.success);
    EXPECT_THAT(r.error, ::testing::StartsWith("Daily USD loss $1.00 reached (losing closes today $"));
    EXPECT_EQ(positions_on("EURUSD"), 0);
    mt5::set_terminal(terminal);
  }
}

// A trade by hand starts the pair's cooldown for the engine's signals, in a
// running engine as after a restart: one rule for both.
TEST_F(OrderRoadTest, ATradeByHandStartsThePairsCooldownRunningOrRestarted) {
  auto engine = make_engine({{"allow_multiple", true}});
  ASSERT_TRUE(engine->execute_manual_trade("EURUSD", "BUY", 0.05).success);
  clock->advance(std::chrono::minutes(10));
  CapturedLog log;
  EXPECT_FALSE(engine->_execute_trade("EURUSD", "BUY", 0.05).success) << "running";
  EXPECT_TRUE(log.mentions("Trade cooldown active for EURUSD, 50min remaining"));
  auto restarted = make_engine({{"allow_multiple", true}});
  EXPECT_FALSE(restarted->_execute_trade("EURUSD", "BUY", 0.05).success) << "restarted";
  clock->advance(std::chrono::minutes(51));
  EXPECT_TRUE(restarted->_execute_trade("EURUSD", "BUY", 0.05).success) << "after the hour";
  EXPECT_EQ(open_positions().size(), 2u);
}

}  // namespace
}  // namespace corvantis::trading::testing

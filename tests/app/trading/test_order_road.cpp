// Every order through one gate against the account's books: each kind of
// opening against a full book, a hedge on the signal's own path, answers
// lost while the books lag, and a start whose books cannot be read or
// believed.
#include <gmock/gmock.h>

#include <filesystem>

#include "app/common/trading_settings.h"
#include "app/ledger/day.h"
#include "app/trading/engine/order_road.h"
#include "app/trading/market/data_fetcher.h"
#include "app/trading/signals/signal_generator.h"
#include "captured_log.h"
#include "support/lagging_books_terminal.h"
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
    int positions;          // after the entry and the hedge
    std::string refusal;    // "" = the hedge is sent
  };
  const std::vector<Case> cases{
      {"no limit in the way", {{"max_positions", 5}}, 2, ""},
      {"max positions 1", {{"max_positions", 1}}, 1, "Max positions 1 reached (1)"},
      {"one trade a day", {{"max_positions", 5}, {"max_trades_per_day", 1}}, 1, "Max trades reached (1/1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_account();
    OrderedJson settings = eager;
    for (const auto& [k, v] : c.limits.items()) settings[k] = v;
    auto engine = make_engine(settings);
    engine->signal_source = [&](const std::string& s) { return make_signal(*terminal, s, action, 0.9); };
    CapturedLog log;
    engine->_analyze_symbol(pair, account(*engine), {});
    EXPECT_EQ(static_cast<int>(open_positions().size()), c.positions);
    if (!c.refusal.empty()) {
      EXPECT_TRUE(log.mentions("Hedge of ")) << "the hedge was asked for";
      EXPECT_TRUE(log.mentions("not sent: " + c.refusal));
      EXPECT_EQ(engine->trades_today(kLogin), 1);
    }
  }
}

// ---------------------------------------------------------------------------
// Lost answers

// The books show an order whose answer was lost 0.5, 2.5 or 8 s late: it is
// looked for a short while (the terminal held at most ~2 s), then it is in
// flight: nothing goes out again for it, and the next look adopts it.
TEST_F(OrderRoadTest, AnOrderWhoseAnswerIsLostIsInFlightUntilTheBooksShowItAndIsNeverSentAgain) {
  struct Case {
    const char* name;
    std::chrono::milliseconds lag;
    bool partial_close;
  };
  const std::vector<Case> cases{
      {"opening, 0.5 s", std::chrono::milliseconds(500), false},
      {"opening, 2.5 s", std::chrono::milliseconds(2500), false},
      {"opening, 8 s", std::chrono::milliseconds(8000), false},
      {"partial close, 0.5 s", std::chrono::milliseconds(500), true},
      {"partial close, 2.5 s", std::chrono::milliseconds(2500), true},
      {"partial close, 8 s", std::chrono::milliseconds(8000), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_account();
    auto lagging = std::make_shared<LaggingBooksTerminal>(terminal);
    mt5::set_terminal(lagging);
    auto engine = make_engine();
    // The look's pauses pass on the program's clock.
    engine->order_road().set_pause([&](std::chrono::milliseconds d) { clock->advance(d); });
    std::uint64_t ticket = 0;
    if (c.partial_close) {
      const TradeResult opened = engine->_execute_trade("EURUSD", "BUY", 0.10);
      ASSERT_TRUE(opened.success) << opened.error;
      ticket = *opened.ticket;
    }
    const int sends_before = lagging->sends();
    lagging->lose_answers(1, c.lag);
    const common::TimePoint sent_at = common::now();
    const bool done = c.partial_close ? engine->partial_close(static_cast<std::int64_t>(ticket), 50.0).success
                                      : engine->_execute_trade("EURUSD", "BUY", 0.10).success;
    EXPECT_LE(common::now() - sent_at, std::chrono::seconds(2)) << "the terminal held at most ~2 s";
    EXPECT_EQ(done, c.lag < std::chrono::milliseconds(1750)) << "found while looked for";
    // Asked again before the books show it: nothing is sent.
    if (!done) {
      EXPECT_FALSE(c.partial_close ? engine->partial_close(static_cast<std::int64_t>(ticket), 50.0).success
                                   : engine->_execute_trade("EURUSD", "BUY", 0.10).success);
      EXPECT_EQ(lagging->sends(), sends_before + 1) << "never sent again";
    }
    // The books show it; the next pass adopts it.
    clock->advance(c.lag);
    engine->_reconcile_closed_positions(kLogin);
    const auto positions = open_positions();
    ASSERT_EQ(positions.size(), 1u) << "one position for one order";
    if (c.partial_close) {
      EXPECT_DOUBLE_EQ(positions[0].volume, 0.05) << "half closed, once";
      EXPECT_EQ(engine->books_for(kLogin)->tally().closes, 1) << "the close booked once";
    } else {
      EXPECT_DOUBLE_EQ(positions[0].volume, 0.10);
      EXPECT_EQ(engine->trades_today(kLogin), 1) << "counted once";
      EXPECT_TRUE(engine->books_for(kLogin)->last_opening("EURUSD")) << "its pair cools down";
    }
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

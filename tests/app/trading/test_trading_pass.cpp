// The engine's way from a signal to a filled order on the simulated terminal:
// the entry gates, the lot size, the order with its filling fallback and
// volume rules, the account check, and the trading thread opening a position.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "app/common/trading_settings.h"
#include "app/trading/engine/orders_in_flight.h"
#include "app/trading/positions/known_positions.h"
#include "app/trading/positions/performance_tracker.h"
#include "app/trading/positions/position_manager.h"
#include "app/trading/risk/circuit_breaker.h"
#include "app/trading/risk/risk_validator.h"
#include "captured_log.h"
#include "chat_test_support.h"
#include "support/lagging_books_terminal.h"
#include "trading_test_support.h"

using namespace corvantis;
using namespace corvantis::trading;
using namespace corvantis::trading::testing;
using corvantis::testsupport::CapturedLog;
using common::OrderedJson;

namespace {

TEST_F(TradingTest, ASignalBecomesAFilledOrderWithItsRecordsAndEvents) {
  auto engine = make_engine({{"max_lot_size", 10}});
  engine->signal_source = [&](const std::string& s) { return make_signal(*terminal, s, "BUY", 0.72); };
  const auto snapshot = account(*engine);
  CapturedLog log;
  engine->_analyze_symbol("EURUSD", snapshot, {});

  const auto positions = open_positions();
  ASSERT_EQ(positions.size(), 1u);
  const auto& p = positions[0];
  EXPECT_EQ(p.symbol, "EURUSD");
  EXPECT_EQ(p.type, mt5::POSITION_TYPE_BUY);
  EXPECT_EQ(p.magic, 123456);
  EXPECT_EQ(p.comment, "Corvantis Dad");
  // 2 % of 10,000 over 20 pips at 10 USD a pip: 1 lot. The leverage factor
  // the optimizer gave for a 72 % signal asks for more; the risk per trade
  // caps it.
  EXPECT_GT(engine->current_leverage(), 50.0);
  EXPECT_DOUBLE_EQ(p.volume, 1.0);
  const auto signal = make_signal(*terminal, "EURUSD", "BUY", 0.72);
  EXPECT_NEAR(p.sl, *signal.stop_loss, 1e-4);
  EXPECT_NEAR(p.tp, *signal.take_profit, 1e-4);

  EXPECT_EQ(events.types(), (std::vector<std::string>{"signal_generated", "trade_executed"}));
  const OrderedJson done = events.of("trade_executed")[0];
  EXPECT_EQ(done["ticket"], p.ticket);
  EXPECT_EQ(done["entry"], p.price_open);
  EXPECT_EQ(done["volume"].get<double>() > 0, true);
  std::vector<std::string> keys;
  for (const auto& [k, v] : done.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "symbol", "action", "volume", "entry", "ticket", "sl", "tp",
                                            "confidence", "regime", "timestamp"}));
  EXPECT_EQ(engine->daily_trades(), 1);
  EXPECT_TRUE(log.contains("Trade executed: BUY EURUSD " + common::float_repr(done["volume"].get<double>()) +
                           " lots @ " + common::float_repr(p.price_open) + " (regime: trending_up)"))
      << "the lots as lots, the fill price as the price";
  EXPECT_EQ(engine->books_for(kLogin)->last_opening("EURUSD"), common::now());
  EXPECT_EQ(engine->books_for(kLogin)->tally().trades, 1);

  // The same pair again in the next pass: held, and cooling down.
  events.clear();
  std::vector<OpenPosition> held{OpenPosition::from_terminal(p)};
  engine->_analyze_symbol("EURUSD", snapshot, held);
  EXPECT_TRUE(events.all().empty());
  EXPECT_EQ(open_positions().size(), 1u);
}

TEST_F(TradingTest, ATradeAlertDoesNotHoldThePassWhileTheBotApiIsSilent) {
  // The Bot API answers only once the pass has returned: a pass that waited
  // for the chat would see its messages time out instead.
  testsupport::FakeBotApi api;
  std::promise<void> pass_returned;
  api.send_gate = pass_returned.get_future().share();
  auto engine = make_engine({{"telegram_direct_only", true},
                             {"telegram_token", testsupport::kBotToken},
                             {"telegram_chat_id", testsupport::kChatId},
                             {"telegram_api_url", api.url()}});
  const auto relay = engine->telegram_relay();
  ASSERT_TRUE(relay && relay->running());
  engine->signal_source = [&](const std::string& s) { return make_signal(*terminal, s, "BUY", 0.72); };
  engine->_analyze_symbol("EURUSD", account(*engine), {});
  ASSERT_EQ(open_positions().size(), 1u);
  pass_returned.set_value();
  ASSERT_TRUE(relay->flush());
  EXPECT_EQ(relay->outbox_stats().failed, 0);
  EXPECT_TRUE(api.wait_for_sent("<b>[TRADE] TRADE EXECUTED</b>"));
  engine->stop_helvobot_client();
}

// The entry gates in their order: each row sets the stage and tells whether
// an order goes out and which events come.
// Without model files, ML Validated trades what the placeholder models make
// of the indicators: the log says so (not that nothing will trade), and a
// signal's event names its source, which the views print as its label.
TEST_F(TradingTest, WithoutModelFilesTheLogAndTheSignalEventsSayIndicatorSignalsAreTraded) {
  CapturedLog log;
  auto engine = make_engine({{"symbols", {"EURUSD"}}});
  ASSERT_EQ(engine->trading_mode(), TradingMode::ML_VALIDATED);
  EXPECT_TRUE(log.mentions("ML Validated trades technical-indicator signals"));
  EXPECT_FALSE(log.mentions("will NOT generate signals"));
  // And the views are told, in the words of the mode in force.
  EXPECT_EQ(engine->signal_source_note(),
            "No ML model found: ML Validated trades technical-indicator signals (no model confirms them)");
  engine->set_trading_mode(TradingMode::BASIC);
  EXPECT_EQ(engine->signal_source_note(), "") << "Basic promises no model";
  engine->set_trading_mode(TradingMode::ML_VALIDATED);

  engine->signal_source = [&](const std::string& pair) {
    EngineSignal s = make_signal(*terminal, pair, "BUY", 0.8);
    s.source = "technical";
    return std::optional<EngineSignal>(s);
  };
  engine->_analyze_symbol("EURUSD", engine->get_account_info(), {});
  const auto generated = events.of("signal_generated");
  ASSERT_FALSE(generated.empty());
  EXPECT_EQ(generated.back()["signal_source"], "technical");
}

// The engine hands the generator the pair's indicator set to compute when a
// signal needs its stops: a machine-learning signal's stops are the ATR
// multiples of its candles' set.
TEST_F(TradingTest, TheModelsSignalTakesItsStopsFromTheIndicatorSetOfItsCandles) {
  testsupport::use_ml_models();
  auto engine = make_engine({{"symbols", {"EURUSD"}},
                             {"enable_market_regime", false},
                             {"enable_multiframe_validation", false},
                             {"ml_confidence_threshold", 0}});
  std::optional<EngineSignal> s;
  for (int quarter = 0; quarter < 32 && !s; ++quarter) {
    s = engine->_generate_signal("EURUSD");
    if (!s) clock->advance(std::chrono::minutes(15));
  }
  ASSERT_TRUE(s) << "the fixture models said hold for eight hours";
  const auto rates = engine->data_fetcher()->fetch_candles("EURUSD", "M15", 500);
  ASSERT_TRUE(rates);
  const auto atr = engine->data_fetcher()->calculate_indicators(*rates).atr;
  ASSERT_TRUE(atr);
  EXPECT_NEAR(std::abs(*s->entry - *s->stop_loss), 2 * *atr, 1e-12);
  EXPECT_NEAR(std::abs(*s->take_profit - *s->entry), 3 * *atr, 1e-12);
  // Both distances in pips, for the trade alert and the position's record.
  ASSERT_TRUE(s->stop_loss_pips && s->take_profit_pips);
  EXPECT_NEAR(*s->stop_loss_pips, 2 * *atr / 0.0001, 1e-6);
  EXPECT_NEAR(*s->take_profit_pips, 3 * *atr / 0.0001, 1e-6);
}

// An engine given no pairs trades the ones the Settings page shows ticked on
// a fresh install.
TEST_F(TradingTest, AnEngineGivenNoPairsScansTheSettingsPagesDefaultPairs) {
  auto engine = make_engine({{"startup_warmup_seconds", 0}});
  std::vector<std::string> scanned;
  engine->signal_source = [&](const std::string& pair) -> std::optional<EngineSignal> {
    scanned.push_back(pair);
    return std::nullopt;
  };
  engine->_run_pass();  // starts the warm-up (0 s): the next pass scans
  clock->advance(std::chrono::seconds(10));
  engine->_run_pass();
  EXPECT_EQ(scanned, common::DEFAULT_PAIRS());
}

TEST_F(TradingTest, EntryGatesStopTradesForTheirReasons) {
  struct Case {
    const char* name;
    OrderedJson settings;
    std::function<void(TradingTest&, TradingEngine&)> stage;
    std::function<std::optional<EngineSignal>(TradingTest&, const std::string&)> signal;
    std::vector<std::string> events;
    std::string reason;  // of the last signal_rejected, when one comes
    bool order;
  };
  auto buy = [](double c) {
    return [c](TradingTest& t, const std::string& s) -> std::optional<EngineSignal> {
      return make_signal(*t.terminal, s, "BUY", c);
    };
  };
  auto none = [](TradingTest&, const std::string&) -> std::optional<EngineSignal> { return std::nullopt; };
  auto nothing = [](TradingTest&, TradingEngine&) {};
  auto open_other = [](int n) {
    return [n](TradingTest&, TradingEngine& e) {
      const char* others[] = {"GBPUSD", "USDJPY", "AUDUSD", "NZDUSD", "USDCAD"};
      for (int i = 0; i < n; ++i) ASSERT_TRUE(e._execute_trade(others[i], "BUY", 0.01).success);
    };
  };
  const OrderedJson none_set = OrderedJson::object();
  const std::vector<Case> cases{
      {"passes", none_set, nothing, buy(0.72), {"signal_generated", "trade_executed"}, "", true},
      {"daily trades at the limit", {{"max_trades_per_day", 0}}, nothing, buy(0.72), {"signal_rejected"},
       "Max trades reached (0/0). Increase limit in Settings to continue.", false},
      {"daily limit without a signal", {{"max_trades_per_day", 0}}, nothing, none, {}, "", false},
      {"drawdown at the limit", {{"max_daily_loss", 0.0}}, nothing, buy(0.72), {"signal_rejected"},
       "Max daily loss reached (0.0%). Trading paused for today.", false},
      {"failure breaker tripped", none_set,
       [](TradingTest&, TradingEngine& e) {
         for (int i = 0; i < 5; ++i) e.circuit_breaker()->record_trade(false);
       },
       buy(0.72), {}, "", false},
      {"pair cooling down 59.6 min", none_set,
       [](TradingTest&, TradingEngine& e) {
         e.books_for(kLogin)->note_opening("EURUSD", common::now() - std::chrono::milliseconds(3576000));
       },
       buy(0.72), {}, "", false},
      {"pair cooled down after 60 min", none_set,
       [](TradingTest&, TradingEngine& e) {
         e.books_for(kLogin)->note_opening("EURUSD", common::now() - std::chrono::minutes(60));
       },
       buy(0.72), {"signal_generated", "trade_executed"}, "", true},
      {"five positions reach the default limit", none_set, open_other(5), buy(0.72), {}, "", false},
      {"four positions do not", none_set, open_other(4), buy(0.72), {"signal_generated", "trade_executed"}, "",
       true},
      {"rejected signal", none_set, nothing,
       [](TradingTest& t, const std::string& s) -> std::optional<EngineSignal> {
         auto sig = make_signal(*t.terminal, s, "SELL", 0.9);
         sig.rejected = true;
         sig.rejection_reason = "Regime blocks SELL";
         return sig;
       },
       {"signal_rejected"}, "Regime blocks SELL", false},
      {"confidence just below the threshold", none_set, nothing, buy(0.599), {"signal_generated", "signal_rejected"},
       "Confidence 60% below threshold 60%. Adjust in Settings > ML > Min confidence.", false},
      {"confidence at the threshold", none_set, nothing, buy(0.6), {"signal_generated", "trade_executed"}, "", true},
      {"risk validator's veto", {{"min_reward_risk_ratio", 3.0}}, nothing, buy(0.72),
       {"signal_generated", "signal_rejected"}, "R/R ratio 2.00 below 3.0", false},
      {"order refused by the broker", none_set,
       [](TradingTest& t, TradingEngine&) { t.broker->refuse_next_orders(1, mt5::TRADE_RETCODE_REJECT, "Rejected"); },
       buy(0.72), {"signal_generated", "signal_rejected"}, "MT5 execution failed: Order failed: 10006 - Rejected",
       false},
  };
  // The day's trades: every position of ours opened today, the earlier
  // cases' included.
  auto our_openings = [&] {
    common::DateTime midnight = common::to_utc(common::now());
    midnight.hour = midnight.minute = midnight.second = midnight.microsecond = 0;
    const auto deals = terminal->history_deals_get(common::from_utc(midnight), common::now());
    EXPECT_TRUE(deals) << "the deal history";
    int n = 0;
    if (deals)
      for (const auto& d : *deals) n += d.entry == mt5::DEAL_ENTRY_IN && d.magic == 123456;
    return n;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case's positions go, closed at the terminal (a losing close
    // through the engine would count with its breaker).
    for (const auto& p : open_positions()) {
      mt5::TradeRequest r;
      r.action = mt5::TRADE_ACTION_DEAL;
      r.symbol = p.symbol;
      r.volume = p.volume;
      r.position = p.ticket;
      r.type = p.type == mt5::POSITION_TYPE_BUY ? mt5::ORDER_TYPE_SELL : mt5::ORDER_TYPE_BUY;
      r.type_filling = terminal->symbol_info(p.symbol)->filling_mode & mt5::SYMBOL_FILLING_IOC ? mt5::ORDER_FILLING_IOC
                                                                                                : mt5::ORDER_FILLING_FOK;
      ASSERT_EQ(terminal->order_send(r)->retcode, mt5::TRADE_RETCODE_DONE);
    }
    // Nor does the next engine know them: it would book their closes (and
    // say them in the feed) before its first opening.
    std::filesystem::remove(known_positions_path());
    events.clear();
    // Each case past the cooldown the last one's order started (the books
    // of a new engine restore it from the deals).
    clock->advance(std::chrono::minutes(61));
    auto engine = make_engine(c.settings);
    c.stage(*this, *engine);
    std::vector<OpenPosition> held;
    for (const auto& p : open_positions()) held.push_back(OpenPosition::from_terminal(p));
    engine->signal_source = [&](const std::string& s) { return c.signal(*this, s); };
    const int before = our_openings();
    engine->_analyze_symbol("EURUSD", account(*engine), held);
    EXPECT_EQ(events.types(), c.events);
    if (!c.reason.empty()) {
      const auto rejected = events.of("signal_rejected");
      ASSERT_FALSE(rejected.empty());
      const std::string reason = rejected.back()["reason"].get<std::string>();
      EXPECT_EQ(reason.substr(0, c.reason.size()), c.reason);
    }
    bool ordered = false;
    for (const auto& p : open_positions()) ordered |= p.symbol == "EURUSD";
    EXPECT_EQ(ordered, c.order);
    EXPECT_EQ(our_openings(), before + (c.order ? 1 : 0));
    if (c.order) {
      EXPECT_EQ(engine->daily_trades(), our_openings());
    }
  }
}

TEST_F(TradingTest, FailedOrdersTripTheBreakerAndLeaveTheCountsAlone) {
  auto engine = make_engine({{"failure_threshold", 3}});
  engine->signal_source = [&](const std::string& s) { return make_signal(*terminal, s, "BUY", 0.8); };
  broker->refuse_next_orders(3, mt5::TRADE_RETCODE_NO_MONEY, "No money");
  for (const char* pair : {"EURUSD", "GBPUSD", "AUDUSD"}) engine->_analyze_symbol(pair, account(*engine), {});
  EXPECT_TRUE(engine->circuit_breaker()->get_status().is_broken);
  EXPECT_EQ(engine->daily_trades(), 0);
  for (const char* pair : {"EURUSD", "GBPUSD", "AUDUSD"})
    EXPECT_FALSE(engine->books_for(kLogin)->last_opening(pair)) << pair << ": no order, no cooldown";
  events.clear();
  engine->_analyze_symbol("USDCAD", account(*engine), {});
  EXPECT_TRUE(events.all().empty()) << "the tripped breaker holds every pair back";
  EXPECT_TRUE(open_positions().empty());
}

TEST_F(TradingTest, APauseClickedDuringTheScanHoldsForTheOrderInTheMakingAndThePairsAfterIt) {
  auto engine = make_engine({{"symbols", {"EURUSD", "GBPUSD", "AUDUSD"}}});
  std::vector<std::string> judged;
  engine->signal_source = [&](const std::string& s) {
    judged.push_back(s);
    // The click lands while the first pair's signal is worked out.
    if (judged.size() == 1) engine->pause("clicked");
    return make_signal(*terminal, s, "BUY", 0.8);
  };
  for (int pass = 0; pass < 20 && judged.empty(); ++pass) {
    engine->_run_pass();
    clock->advance(std::chrono::seconds(10));
  }
  EXPECT_EQ(judged, std::vector<std::string>{"EURUSD"}) << "the pairs after the click are not scanned";
  EXPECT_TRUE(open_positions().empty()) << "nothing is sent after the click";
  EXPECT_EQ(engine->current_mode(), BotMode::PAUSED);
}

TEST_F(TradingTest, OrdersFilledEarlierInTheScanCountAgainstTheLimits) {
  auto engine = make_engine({{"max_positions", 2}});
  engine->signal_source = [&](const std::string& s) { return make_signal(*terminal, s, "BUY", 0.8); };
  const auto snapshot = account(*engine);
  engine->_begin_scan();
  for (const char* pair : {"EURUSD", "GBPUSD", "AUDUSD", "NZDUSD"}) engine->_analyze_symbol(pair, snapshot, {});
  EXPECT_EQ(open_positions().size(), 2u) << "the snapshot of the pass held no position";

  // The next scan starts from a fresh snapshot.
  engine->_begin_scan();
  std::vector<OpenPosition> held;
  for (const auto& p : open_positions()) held.push_back(OpenPosition::from_terminal(p));
  engine->_analyze_symbol("USDCAD", snapshot, held);
  EXPECT_EQ(open_positions().size(), 2u);
}

TEST_F(TradingTest, SuffixedBrokerNamesAreThePair) {
  // A broker naming its pairs "EURUSD.m".
  broker = testsupport::make_test_broker(".m");
  testsupport::add_test_account(*broker, kLogin, kPassword);
  terminal = testsupport::install_terminal(broker);

  auto engine = make_engine({{"max_positions", 5}});
  engine->signal_source = [&](const std::string& s) { return make_signal(*terminal, s + ".m", "BUY", 0.8); };
  engine->_analyze_symbol("EURUSD", account(*engine), {});
  ASSERT_EQ(open_positions().size(), 1u);
  EXPECT_EQ(open_positions()[0].symbol, "EURUSD.m");
  std::vector<OpenPosition> held{OpenPosition::from_terminal(open_positions()[0])};
  EXPECT_TRUE(position_in_pair("EURUSD.m", "EURUSD"));
  clock->advance(std::chrono::minutes(61));  // past the pair's cooldown
  CapturedLog log;
  engine->_analyze_symbol("EURUSD", account(*engine), held);
  EXPECT_TRUE(log.contains("Already have position for EURUSD, skipping"));
  EXPECT_EQ(open_positions().size(), 1u);
}

// ---------------------------------------------------------------------------
// Orders

TEST_F(TradingTest, FillingModesAreTriedInTheSymbolsOrderOnlyWhileRefusedForTheMode) {
  struct Case {
    const char* name;
    int mask;
    std::deque<std::optional<int>> answers;
    std::vector<int> tried;
    std::string error;  // empty: filled
  };
  const int fill = mt5::TRADE_RETCODE_INVALID_FILL;
  const std::vector<Case> cases{
      {"mask 3 all refused", 3, {fill, fill, fill},
       {mt5::ORDER_FILLING_IOC, mt5::ORDER_FILLING_FOK, mt5::ORDER_FILLING_RETURN},
       "Order failed: 10030 - Unsupported filling mode"},
      {"mask 1", 1, {fill, fill, fill},
       {mt5::ORDER_FILLING_FOK, mt5::ORDER_FILLING_IOC, mt5::ORDER_FILLING_RETURN},
       "Order failed: 10030 - Unsupported filling mode"},
      {"mask 0", 0, {fill, fill, fill},
       {mt5::ORDER_FILLING_RETURN, mt5::ORDER_FILLING_FOK, mt5::ORDER_FILLING_IOC},
       "Order failed: 10030 - Unsupported filling mode"},
      {"mask 4", 4, {fill, fill, fill},
       {mt5::ORDER_FILLING_RETURN, mt5::ORDER_FILLING_FOK, mt5::ORDER_FILLING_IOC},
       "Order failed: 10030 - Unsupported filling mode"},
      {"other refusal ends it", 3, {mt5::TRADE_RETCODE_NO_MONEY}, {mt5::ORDER_FILLING_IOC},
       "Order failed: 10019 - No money"},
      // A lost answer is no refusal of the mode: the order is in flight and
      // goes out again with no other mode.
      {"no answer at all", 3, {std::nullopt, std::nullopt, std::nullopt}, {mt5::ORDER_FILLING_IOC},
       "Order in flight: no answer from the terminal; not sent again"},
      {"a refusal, then no answer", 3, {fill, std::nullopt, std::nullopt},
       {mt5::ORDER_FILLING_IOC, mt5::ORDER_FILLING_FOK}, "Order in flight: no answer from the terminal; not sent again"},
      {"second mode fills", 3, {fill}, {mt5::ORDER_FILLING_IOC, mt5::ORDER_FILLING_FOK}, ""},
      {"no answer and no deal made: never sent with the next mode", 3, {std::nullopt}, {mt5::ORDER_FILLING_IOC},
       "Order in flight: no answer from the terminal; not sent again"},
  };
  auto engine = make_engine(open_limits());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case's order in flight, forgotten (no broker's books would
    // ever settle a scripted answer).
    std::filesystem::remove(orders_in_flight_path());
    engine->order_road().reload();
    ASSERT_TRUE(broker->update_symbol("EURUSD", [&](mt5::sim::SymbolSpec& s) { s.filling_mode = c.mask; }));
    auto recording = std::make_shared<RecordingTerminal>(terminal);
    recording->scripted = c.answers;
    mt5::set_terminal(recording);
    const TradeResult r = open_order(*engine, "EURUSD", "BUY", 0.01);
    std::vector<int> tried;
    for (const auto& s : recording->sent) tried.push_back(s.type_filling);
    EXPECT_EQ(tried, c.tried);
    EXPECT_EQ(r.success, c.error.empty());
    EXPECT_EQ(r.error, c.error);
    mt5::set_terminal(terminal);
  }
}

// A send whose answer is lost may have been carried out: the engine asks the
// broker's deals before it sends anything again.
TEST_F(TradingTest, AnOrderWhoseAnswerWasLostIsLookedUpNotSentAgain) {
  auto engine = make_engine();
  auto recording = std::make_shared<RecordingTerminal>(terminal);
  mt5::set_terminal(recording);

  // Filled, the answer lost: found among the deals, one position, one trade.
  recording->lose_answers = 1;
  const TradeResult r = engine->_execute_trade("EURUSD", "BUY", 0.10);
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(recording->sent.size(), 1u);
  auto positions = open_positions();
  ASSERT_EQ(positions.size(), 1u);
  EXPECT_EQ(positions[0].volume, 0.10);
  EXPECT_EQ(r.ticket, positions[0].ticket);
  EXPECT_EQ(r.price, positions[0].price_open);
  EXPECT_EQ(engine->daily_trades(), 1);

  // Filled, the answer lost, and the deals cannot be read: the outcome is
  // unknown, so the order is in flight and nothing more is sent. The next
  // pass finds the position and counts it.
  recording->sent.clear();
  recording->lose_answers = 1;
  recording->deals_unreadable = true;
  const TradeResult unknown = engine->_execute_trade("GBPUSD", "SELL", 0.10);
  EXPECT_FALSE(unknown.success);
  EXPECT_EQ(unknown.error, "Order in flight: no answer from the terminal; not sent again");
  EXPECT_EQ(recording->sent.size(), 1u);
  EXPECT_EQ(open_positions().size(), 2u);
  recording->deals_unreadable = false;
  engine->_reconcile_closed_positions(kLogin);
  EXPECT_EQ(engine->daily_trades(), 2);
  mt5::set_terminal(terminal);
}

TEST_F(TradingTest, OpeningOrdersCarryTheHouseFieldsAndFittedVolumes) {
  auto engine = make_engine({{"min_lot_size", 0.01}});
  auto recording = std::make_shared<RecordingTerminal>(terminal);
  mt5::set_terminal(recording);
  const auto tick = terminal->symbol_info_tick("EURUSD");
  ASSERT_TRUE(engine->_execute_trade("EURUSD", "sell", 0.005, 0.0, std::nullopt).success);
  const mt5::TradeRequest& r = recording->sent.back();
  EXPECT_EQ(r.action, mt5::TRADE_ACTION_DEAL);
  EXPECT_EQ(r.type, mt5::ORDER_TYPE_SELL) << "anything but BUY sells";
  EXPECT_EQ(r.price, tick->bid);
  EXPECT_EQ(r.volume, 0.01);
  EXPECT_EQ(r.deviation, 20u);
  EXPECT_EQ(r.magic, 123456);
  EXPECT_EQ(r.comment, "Corvantis Dad");
  EXPECT_EQ(r.sl, 0.0);
  EXPECT_EQ(r.tp, 0.0);

  ASSERT_TRUE(broker->update_symbol("GBPUSD", [](mt5::sim::SymbolSpec& s) { s.visible = false; }));
  EXPECT_TRUE(engine->_execute_trade("GBPUSD", "BUY", 0.01).success) << "a hidden symbol is selected first";
  EXPECT_EQ(engine->_execute_trade("XXXYYY", "BUY", 0.01).error, "Symbol XXXYYY not found");

  struct V {
    double requested, vmin, vmax, step, sent;
  };
  for (const V& v : {V{0.005, 0.01, 100, 0.01, 0.01}, V{2.5, 1, 100, 1, 2.0}, V{3.5, 1, 100, 1, 4.0},
                     V{250, 0.01, 100, 0.01, 100}, V{0.123, 0.01, 100, 0, 0.12}, V{0.3, 0.1, 100, 0.1, 0.3},
                     V{0.0149, 0.01, 100, 0.01, 0.01}})
    EXPECT_EQ(normalize_order_volume(v.requested, v.vmin, v.vmax, v.step), v.sent) << v.requested << "/" << v.step;
}

TEST_F(TradingTest, NoOrderReachesAnAccountOtherThanTheOneItIsFor) {
  auto engine = make_engine();
  mt5::AccountSpec other;
  other.login = 7009999;
  other.password = "Other-Account-Pw-1";
  other.balance = 5000.0;
  ASSERT_EQ(broker->add_account(other), 7009999);
  // Something moves the shared connection to another account.
  ASSERT_TRUE(terminal->login(7009999, "Other-Account-Pw-1", kServer));
  CapturedLog log;
  const TradeResult r = engine->_execute_trade("EURUSD", "BUY", 0.01);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "Terminal is on account 7009999, not on account 7001234");
  EXPECT_TRUE(open_positions().empty());
  EXPECT_FALSE(engine->close_position(1).success);
  EXPECT_EQ(engine->close_all_positions().closed, 0);
  EXPECT_TRUE(log.mentions("Order refused: the terminal is on account 7009999"));
}

// Another thread (a view, the chat bot) moves the shared connection back and
// forth while the engine opens, changes and closes positions: every order is
// sent with the connection held on the account that was checked, so each one
// lands there or is refused, never on the other account.
TEST_F(TradingTest, OrdersLandOnTheCheckedAccountWhileAnotherThreadMovesTheConnection) {
  constexpr std::int64_t kOther = 7009999;
  const std::string other_password = "Other-Account-Pw-1";
  testsupport::add_test_account(*broker, kOther, other_password, 5000.0);
  auto recording = std::make_shared<RecordingTerminal>(terminal);
  mt5::set_terminal(recording);
  auto engine = make_engine(open_limits());

  // Inside every send of an order, a stop change and a close, the
  // connection's lock is held: no other thread can take it.
  int sends = 0, lock_free_during_send = 0;
  recording->before_send = [&] {
    ++sends;
    auto& session = recording->session_mutex();
    lock_free_during_send += std::async(std::launch::async, [&session] {
                               if (!session.try_lock()) return false;
                               session.unlock();
                               return true;
                             }).get();
  };
  {
    const TradeResult r = open_order(*engine, "EURUSD", "BUY", 0.01);
    ASSERT_TRUE(r.success) << r.error;
    const auto ticket = static_cast<std::int64_t>(*r.ticket);
    EXPECT_TRUE(engine->_modify_sl(ticket, terminal->symbol_info_tick("EURUSD")->bid - 0.01));
    EXPECT_TRUE(engine->close_position(ticket).success);
  }
  EXPECT_GE(sends, 3);
  EXPECT_EQ(lock_free_during_send, 0) << "another thread could have moved the connection during a send";
  recording->before_send = nullptr;

  std::atomic<int> moves{0};
  // Stopped by its destructor too, when an assertion ends the test early.
  // A pause after each move leaves the engine room to work on either
  // account; without it the mover takes the connection back at once. It
  // stays longer on the engine's account, so that an order, its stop change
  // and its close can go through between moves on a loaded machine too.
  std::jthread mover([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      const bool home = terminal->logged_in_account() == kLogin;
      terminal->login(home ? kOther : kLogin, home ? other_password : std::string(kPassword), kServer);
      ++moves;
      std::this_thread::sleep_for(home ? std::chrono::microseconds(200) : std::chrono::microseconds(2000));
    }
  });
  std::vector<std::uint64_t> opened, unclosed;
  int closed = 0, closed_while_moving = 0, modified = 0;
  auto close = [&](std::uint64_t ticket) {
    const bool moving = moves.load() > 0;
    if (!engine->close_position(static_cast<std::int64_t>(ticket)).success) return false;
    ++closed;
    closed_while_moving += moving;
    return true;
  };
  // At least 40 rounds, and on until a close went through after the mover's
  // first move: a login is slow, and the connection may stay on the other
  // account for many rounds. Bounded by the mover's moves.
  int rounds = 0;
  for (; rounds < 40 || (closed_while_moving == 0 && moves.load() < 20000 && rounds < 100000); ++rounds) {
    std::erase_if(unclosed, close);
    if (opened.size() >= 100) continue;
    const TradeResult r = open_order(*engine, "EURUSD", "BUY", 0.01);
    if (!r.success) {
      EXPECT_THAT(r.error, ::testing::StartsWith("Terminal is on account 7009999")) << r.error;
      // The mover, not this loop, gets the processor.
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      continue;
    }
    opened.push_back(*r.ticket);
    const auto ticket = static_cast<std::int64_t>(*r.ticket);
    modified += engine->_modify_sl(ticket, terminal->symbol_info_tick("EURUSD").value_or(mt5::Tick{}).bid - 0.01);
    if (!close(*r.ticket)) unclosed.push_back(*r.ticket);
  }
  mover.request_stop();
  mover.join();

  EXPECT_GT(moves.load(), 0);
  EXPECT_FALSE(opened.empty());
  EXPECT_GT(closed, 0);
  EXPECT_GT(closed_while_moving, 0) << "no close went through while the connection moved";
  // Every position opened lies on the checked account; the other account
  // never saw a deal.
  auto on = [&](std::int64_t login, const std::string& password) {
    auto session = terminal->open_session();
    mt5::InitializeParams p;
    p.login = login;
    p.password = password;
    p.server = kServer;
    EXPECT_TRUE(session->initialize(p));
    return session;
  };
  auto home = on(kLogin, kPassword);
  for (auto ticket : opened) {
    mt5::DealFilter f;
    f.position = ticket;
    EXPECT_FALSE(home->history_deals_get(f).value_or(std::vector<mt5::TradeDeal>{}).empty()) << ticket;
  }
  const auto elsewhere =
      on(kOther, other_password)->history_deals_get(common::now() - std::chrono::hours(24), common::now() + std::chrono::hours(1));
  ASSERT_TRUE(elsewhere);
  for (const auto& d : *elsewhere)
    EXPECT_FALSE(d.type == mt5::DEAL_TYPE_BUY || d.type == mt5::DEAL_TYPE_SELL)
        << "deal " << d.ticket << " reached the other account";
  // The engine's books count only what its account did.
  EXPECT_EQ(engine->performance_tracker()->get_stats().total_trades, closed + 1);
  (void)modified;
}

// A connection that another thread moves to another account at every
// position look-up made while the account is not held; and whose look-ups
// can be made to fail, as they do when the terminal hiccups.
class MovedAtLookUp final : public testsupport::ForwardingTerminal {
 public:
  MovedAtLookUp(std::shared_ptr<mt5::Terminal> inner, std::int64_t other, std::string password)
      : ForwardingTerminal(std::move(inner)), other_(other), password_(std::move(password)) {}

  int moves = 0;
  bool fail_look_ups = false;

  std::optional<std::vector<mt5::TradePosition>> positions_get(const mt5::PositionFilter& f) override {
    if (fail_look_ups) return std::nullopt;
    auto& session = session_mutex();
    moves += std::async(std::launch::async, [&] {
               std::unique_lock free(session, std::try_to_lock);
               return free && login(other_, password_, TradingTest::kServer, std::nullopt);
             }).get();
    return ForwardingTerminal::positions_get(f);
  }

 private:
  std::int64_t other_;
  std::string password_;
};

// Every operation on an open position reads it with the connection held on
// the checked account: another thread cannot make it look gone in between,
// and a stop change keeps the position's take profit.
TEST_F(TradingTest, PositionOperationsReadThePositionOnTheCheckedAccount) {
  constexpr std::int64_t kOther = 7009999;
  testsupport::add_test_account(*broker, kOther, "Other-Account-Pw-1", 5000.0);
  auto engine = make_engine({{"min_lot_size", 0.01}});
  const auto tick = *terminal->symbol_info_tick("EURUSD");
  const double tp = tick.ask + 0.02;
  const TradeResult opened = engine->_execute_trade("EURUSD", "BUY", 0.02, tick.bid - 0.01, tp);
  ASSERT_TRUE(opened.success) << opened.error;
  const auto ticket = static_cast<std::int64_t>(*opened.ticket);
  auto position = [&] {
    mt5::PositionFilter f;
    f.ticket = *opened.ticket;
    return terminal->positions_get(f).value_or(std::vector<mt5::TradePosition>{});
  };
  auto moving = std::make_shared<MovedAtLookUp>(terminal, kOther, "Other-Account-Pw-1");
  mt5::set_terminal(moving);

  struct Step {
    const char* name;
    std::function<std::string()> run;  // the error, empty on success
    double sl, volume;                  // the position after the step (volume 0: closed)
  };
  const double sl1 = tick.bid - 0.012, sl2 = tick.bid - 0.013;
  const std::vector<Step> steps{
      {"_modify_sl", [&] { return engine->_modify_sl(ticket, sl1) ? "" : std::string("refused"); }, sl1, 0.02},
      {"modify_position", [&] { return engine->modify_position(ticket, sl2, std::nullopt).error; }, sl2, 0.02},
      {"partial_close", [&] { return engine->partial_close(ticket, 50.0).error; }, sl2, 0.01},
      {"close_position", [&] { return engine->close_position(ticket).error; }, 0.0, 0.0},
  };
  auto read_held = [&](const char* name) {
    EXPECT_EQ(moving->moves, 0) << name << ": the position was read with the account free";
    EXPECT_EQ(terminal->logged_in_account(), kLogin) << name;
    if (moving->moves) {
      EXPECT_TRUE(terminal->login(kLogin, kPassword, kServer));
      moving->moves = 0;
    }
  };
  for (const Step& step : steps) {
    EXPECT_EQ(step.run(), "") << step.name;
    read_held(step.name);
    const auto now = position();
    if (step.volume == 0) {
      EXPECT_TRUE(now.empty()) << step.name;
      continue;
    }
    ASSERT_EQ(now.size(), 1u) << step.name;
    EXPECT_NEAR(now[0].sl, step.sl, 1e-9) << step.name;
    EXPECT_NEAR(now[0].tp, tp, 1e-9) << step.name << ": the take profit was lost";
    EXPECT_NEAR(now[0].volume, step.volume, 1e-9) << step.name;
    if (step.name == std::string("_modify_sl")) {
      // A look-up that fails sends no stop change: one sent blind would
      // clear the take profit.
      moving->fail_look_ups = true;
      EXPECT_FALSE(engine->_modify_sl(ticket, sl2)) << "a stop change for a position not read";
      moving->fail_look_ups = false;
      ASSERT_EQ(position().size(), 1u);
      EXPECT_NEAR(position()[0].tp, tp, 1e-9) << "a failed look-up cleared the take profit";
    }
  }
  mt5::set_terminal(terminal);
}

TEST_F(TradingTest, NothingIsSentWhileDisconnected) {
  TradingEngine engine(credentials());
  EXPECT_EQ(engine._execute_trade("EURUSD", "BUY", 0.1).error, "Not connected to MT5");
  EXPECT_EQ(engine.close_position(1).error, "Not connected to MT5");
  EXPECT_EQ(engine.modify_position(1, 1.0, std::nullopt).error, "Not connected to MT5");
  EXPECT_FALSE(engine._modify_sl(1, 1.0));
}

// ---------------------------------------------------------------------------
// Sizing

TEST_F(TradingTest, LotSizesFollowRiskStopAndAccountCurrencyPipValues) {
  auto engine = make_engine();
  EXPECT_DOUBLE_EQ(engine->_pip_value_per_lot("EURUSD"), 10.0);
  // A yen pair's pip on a USD account is 1000 JPY, about 6.7 USD at 150.
  const double usdjpy = terminal->symbol_info_tick("USDJPY")->bid;
  EXPECT_NEAR(engine->_pip_value_per_lot("usdjpy."), 1000.0 / usdjpy, 1e-6);
  EXPECT_DOUBLE_EQ(engine->_calculate_position_size("EURUSD", 10000, 1.5, 20), 0.75);
  EXPECT_DOUBLE_EQ(engine->_calculate_position_size("EURUSD", 10000, 1.5, 5), 3.0);
  EXPECT_DOUBLE_EQ(engine->_calculate_position_size("EURUSD", 10000, 1.5, 1), 10.0);
  EXPECT_DOUBLE_EQ(engine->_calculate_position_size("EURUSD", 10000, 1.5, 0), 0.0);
  EXPECT_DOUBLE_EQ(engine->_calculate_position_size("EURUSD", 0, 1.5, 20), 0.0);
  EXPECT_NEAR(engine->_calculate_position_size("USDJPY", 10000, 1.5, 20), common::py_round(150.0 / (20 * 1000.0 / usdjpy), 2),
              1e-12);
  // Risk in money matches whatever the pair: lots x pips x pip value.
  for (const char* pair : {"EURUSD", "USDJPY", "GBPJPY", "USDCAD"}) {
    const double lots = engine->_calculate_position_size(pair, 10000, 1.0, 25);
    EXPECT_NEAR(lots * 25 * engine->_pip_value_per_lot(pair), 100.0, 0.5 * 25 * engine->_pip_value_per_lot(pair) * 0.01 + 1e-9)
        << pair;
  }

  struct F {
    double x, factor;
  };
  for (const F& f : {F{0.3, 0.7}, F{0.31, 0.85}, F{0.55, 0.85}, F{0.56, 1.0}, F{0.75, 1.0}, F{0.76, 1.1},
                     F{0.85, 1.1}, F{0.86, 1.2}})
    EXPECT_EQ(confidence_size_factor(f.x), f.factor) << f.x;
  for (const F& f : {F{1.99, 1.0}, F{2.0, 0.85}, F{2.99, 0.85}, F{3.0, 0.7}, F{4.99, 0.7}, F{5.0, 0.5}})
    EXPECT_EQ(drawdown_size_factor(f.x), f.factor) << f.x;
  EXPECT_NEAR(engine->_calculate_adaptive_size(0.75, 0.9, 10000, 0.7, 1.5), 0.75 * 1.2 * 0.7 * 1.5, 1e-12);
  EXPECT_EQ(engine->_calculate_adaptive_size(0.0, 0.9, 10000), 0.01);
  EXPECT_EQ(engine->_calculate_adaptive_size(9.0, 0.9, 10000, 1.0, 2.0), 10.0);
  engine->settings()->set("adaptive_sizing_enabled", false);
  EXPECT_EQ(engine->_calculate_adaptive_size(10.0, 0.9, 10000, 1.0, 2.0), 20.0);
}

// ---------------------------------------------------------------------------
// Stability and confirmation

std::vector<mt5::Rate> candles(std::size_t n, const std::function<mt5::Rate(std::size_t)>& make) {
  std::vector<mt5::Rate> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(make(i));
  return out;
}

TEST_F(TradingTest, StabilityGateMeasuresChoppinessAndTheRangeEdges) {
  TradingEngine engine(credentials());
  auto bar = [](double close, double range) {
    mt5::Rate r;
    r.close = close;
    r.high = close + range / 2;
    r.low = close - range / 2;
    return r;
  };
  EXPECT_EQ(engine._validate_market_stability("X", std::nullopt), std::make_pair(true, std::string("Insufficient data")));
  EXPECT_EQ(engine._validate_market_stability("X", candles(49, [&](std::size_t) { return bar(1.0, 0.001); })).second,
            "Insufficient data");
  // Flat market: no spread of ranges, the price mid-range.
  EXPECT_EQ(engine._validate_market_stability("X", candles(50, [&](std::size_t) { return bar(1.0, 0.0); })).second,
            "✅ Market stable");
  // Even ranges for 30 bars, then ranges swinging around the same level.
  const auto choppy = engine._validate_market_stability("X", candles(50, [&](std::size_t i) {
    return bar(1.0, i < 30 ? 0.001 : (i % 2 ? 0.0001 : 0.0019));
  }));
  EXPECT_FALSE(choppy.first);
  EXPECT_EQ(choppy.second.rfind("🌊 Market choppy (", 0), 0u) << choppy.second;
  // Restless ranges long ago, an even 20-bar range now, the last close at a
  // given share of it.
  auto at = [&](double position) {
    return candles(50, [&, position](std::size_t i) {
      if (i < 30) return bar(1.005, i % 2 ? 0.002 : 0.04);
      mt5::Rate r;
      r.high = 1.01;
      r.low = 1.00;
      r.close = i == 49 ? 1.00 + 0.01 * position : 1.005;
      return r;
    });
  };
  EXPECT_EQ(engine._validate_market_stability("X", at(0.10)).second, "📍 Price near extremes (10.0% of recent range)");
  EXPECT_EQ(engine._validate_market_stability("X", at(0.90)).second, "📍 Price near extremes (90.0% of recent range)");
  EXPECT_TRUE(engine._validate_market_stability("X", at(0.5)).first);
  // Broken data never blocks.
  EXPECT_EQ(engine._validate_market_stability("X", candles(50, [&](std::size_t) { return bar(0.0, 0.001); })).second,
            "Stability check skipped");
}

TEST_F(TradingTest, ConfirmationCountsConsecutiveSightingsWithinThreeMinutes) {
  TradingEngine engine(credentials());
  struct Step {
    int advance_s;
    const char* type;
    int required;
    bool confirmed;
    const char* reason;
  };
  const std::vector<Step> steps{
      {0, "BUY", 1, true, "No confirmation required"},
      {0, "BUY", 3, false, "New signal (BUY), confirmation pending (0/3 bars)"},
      {30, "BUY", 3, false, "Pending confirmation (2/3 bars)"},
      {30, "BUY", 3, true, "Confirmed after 3 bars"},
      {30, "BUY", 3, false, "New signal (BUY), confirmation pending (0/3 bars)"},
      {179, "BUY", 2, true, "Confirmed after 2 bars"},
      {0, "BUY", 2, false, "New signal (BUY), confirmation pending (0/2 bars)"},
      {180, "BUY", 2, false, "Signal stale, counter reset"},
      {10, "SELL", 2, false, "New signal (SELL), confirmation pending (0/2 bars)"},
      {10, "SELL", 2, true, "Confirmed after 2 bars"},
  };
  for (const auto& s : steps) {
    clock->advance(std::chrono::seconds(s.advance_s));
    const auto [ok, reason] = engine._check_signal_confirmation("EURUSD", s.type, s.required);
    EXPECT_EQ(ok, s.confirmed) << s.reason;
    EXPECT_EQ(reason, s.reason);
  }
}

TEST_F(TradingTest, TechnicalGatesRunOnlyInTheirModes) {
  struct Case {
    const char* mode;
    int confirmation;
    std::vector<std::string> events;
  };
  // An unstable market (the price at the top of its range) and a
  // confirmation of two passes.
  const std::vector<Case> cases{
      {"ml_validated", 2, {"signal_generated", "trade_executed"}},
      {"hybrid", 2, {"signal_rejected"}},
      {"basic", 2, {"signal_rejected"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    events.clear();
    // The day's losses and the pair's cooldown of the cases before stay out
    // of the way of the gates under test (a new engine reads both from the
    // deals).
    clock->advance(std::chrono::minutes(61));
    auto engine = make_engine({{"trading_mode", c.mode},
                               {"multi_bar_confirmation", c.confirmation},
                               {"max_daily_loss", 100.0},
                               {"max_daily_loss_usd", 1e9}});
    ASSERT_TRUE(broker->script_rates("EURUSD", mt5::TIMEFRAME_M15, candles(100, [](std::size_t i) {
      mt5::Rate r;
      r.time = 1718000000 + static_cast<std::int64_t>(i) * 900;
      r.open = 1.08;
      r.high = 1.0810;
      r.low = 1.0800;
      r.close = i == 99 ? 1.0810 : 1.0805;
      return r;
    })));
    engine->signal_source = [&](const std::string& s) { return make_signal(*terminal, s, "BUY", 0.8); };
    engine->_analyze_symbol("EURUSD", account(*engine), {});
    EXPECT_EQ(events.types(), c.events);
    if (std::string(c.mode) != "ml_validated") {
      EXPECT_EQ(events.all().back()["reason"].get<std::string>().rfind(std::string("Market not stable for ") + c.mode, 0),
                0u);
    }
    broker->clear_script("EURUSD");
    for (const auto& p : open_positions()) EXPECT_TRUE(engine->close_position(static_cast<std::int64_t>(p.ticket)).success);
  }

  // Basic mode with a stable market waits for the confirmation; hybrid never does.
  for (const char* mode : {"basic", "hybrid"}) {
    events.clear();
    clock->advance(std::chrono::minutes(61));
    auto engine = make_engine({{"trading_mode", mode},
                               {"multi_bar_confirmation", 2},
                               {"enable_stability_check", false},
                               {"max_daily_loss", 100.0},
                               {"max_daily_loss_usd", 1e9}});
    engine->signal_source = [&](const std::string& s) { return make_signal(*terminal, s, "BUY", 0.8); };
    engine->_analyze_symbol("EURUSD", account(*engine), {});
    if (std::string(mode) == "basic") {
      EXPECT_EQ(events.types(), std::vector<std::string>{"signal_pending_confirmation"});
      engine->_analyze_symbol("EURUSD", account(*engine), {});
      EXPECT_EQ(events.types().back(), "trade_executed");
    } else {
      EXPECT_EQ(events.types().back(), "trade_executed");
    }
    for (const auto& p : open_positions()) EXPECT_TRUE(engine->close_position(static_cast<std::int64_t>(p.ticket)).success);
  }
}

// Before a scan the pass announces it to the views at most every 30 s, and a
// daily limit that holds is logged at most once a minute (the trades limit
// before the loss limit).
TEST_F(TradingTest, TheScanIsAnnouncedAndAHeldDailyLimitLoggedAtMostOnceAMinute) {
  struct Case {
    OrderedJson settings;
    const char* line;     // logged at 1 s and 62 s
    const char* not_seen;
    bool books_unread = false;  // the deal history fails: the day's trades are not known
  };
  const std::vector<Case> cases{
      {{{"max_trades_per_day", 0}}, "Max daily trades reached (0/0)", "Max daily loss reached"},
      {{{"max_daily_loss", 0}}, "Max daily loss reached (0.0%)", "Max daily trades reached"},
      {{{"max_trades_per_day", 0}, {"max_daily_loss", 0}}, "Max daily trades reached (0/0)", "Max daily loss reached"},
      {OrderedJson::object(), nullptr, "Max daily"},
      {OrderedJson::object(), nullptr, "Max daily", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.dump() + (c.books_unread ? ", books not read" : ""));
    auto books = std::make_shared<testsupport::LaggingBooksTerminal>(terminal);
    if (c.books_unread) books->failing_reads = 1000;
    mt5::set_terminal(books);
    OrderedJson settings = {{"startup_warmup_seconds", 0}, {"symbols", {"EURUSD", "GBPUSD"}}, {"max_positions", 4}};
    for (const auto& [k, v] : c.settings.items()) settings[k] = v;
    auto engine = make_engine(settings);
    engine->signal_source = [](const std::string&) { return std::optional<EngineSignal>{}; };
    const auto t0 = common::now();
    engine->_run_pass();  // the warm-up begins
    events.clear();
    CapturedLog log;
    for (int at : {1, 21, 46, 62}) {
      clock->set(t0 + std::chrono::seconds(at));
      engine->_run_pass();
    }
    if (c.line) {
      EXPECT_EQ(log.count(c.line), 2u);
    }
    EXPECT_FALSE(log.mentions(c.not_seen));
    const auto scans = events.of("scanning");
    ASSERT_EQ(scans.size(), 2u) << "at 1 s and 46 s";
    EXPECT_EQ(scans[1]["timestamp"], common::iso_utc(t0 + std::chrono::seconds(46)));
    OrderedJson first = scans[0];
    first.erase("timestamp");
    EXPECT_EQ(first.dump(), R"({"type":"scanning","symbols":["EURUSD","GBPUSD"],"positions":0,"max_positions":4,)"
                            R"("daily_trades":)" +
                                std::string(c.books_unread ? "null" : "0") + R"(,"max_trades":)" +
                                OrderedJson(settings.value("max_trades_per_day", 20)).dump() +
                                R"(,"mode":"trading","warmup_complete":true})");
    clock->set(t0);
    mt5::set_terminal(terminal);
  }
}

// A day's limit is said once for the pair, and again when it is news: on a
// new UTC day while it still stands, and when it comes back after it lifted
// (a drawdown made good by a deposit, then lost again).
TEST_F(TradingTest, ADayLimitIsSaidAgainOnANewDayAndWhenItComesBack) {
  struct Step {
    const char* what;
    double paid_in;  // into the account before the step's passes
    std::chrono::hours later;
    std::size_t said;  // refusals of the pair in the feed
  };
  struct Case {
    OrderedJson settings;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases{
      {{{"max_daily_loss", 2.0}},
       {{"2.1% withdrawn", -210, std::chrono::hours(0), 1},
        {"made good", 150, std::chrono::hours(0), 0},
        {"lost again", -150, std::chrono::hours(0), 1}}},
      {{{"max_trades_per_day", 0}},
       {{"the first day", 0, std::chrono::hours(0), 1}, {"the next day", 0, std::chrono::hours(13), 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    OrderedJson settings = {{"startup_warmup_seconds", 0}, {"symbols", {"EURUSD"}}, {"auto_mode_switch", false}};
    for (const auto& [k, v] : c.settings.items()) settings[k] = v;
    auto engine = make_engine(settings);
    engine->signal_source = [&](const std::string& s) { return make_signal(*terminal, s, "BUY", 0.8); };
    engine->_run_pass();  // the warm-up begins
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.what);
      if (step.paid_in != 0) {
        ASSERT_TRUE(broker->deposit(kLogin, step.paid_in));
      }
      clock->advance(step.later);
      events.clear();
      for (int pass = 0; pass < 3; ++pass) {
        clock->advance(std::chrono::minutes(2));  // past the scans' cooldown
        engine->_run_pass();
      }
      EXPECT_EQ(events.of("signal_rejected").size(), step.said);
    }
  }
}

// ---------------------------------------------------------------------------
// The trading thread, end to end

// A view may ask for an immediate scan: the trading thread scans at its next
// pass, and the answer says when, or why it will not.
TEST_F(TradingTest, AScanRequestIsAnsweredWithTheNextPassOrWhyNot) {
  auto engine = make_engine({{"startup_warmup_seconds", 0}, {"symbols", {"EURUSD"}}});
  engine->signal_source = [](const std::string&) { return std::optional<EngineSignal>{}; };
  EXPECT_EQ(engine->scan_markets(), "Trading is not running: no scan");
  engine->start();
  ASSERT_TRUE(reports.wait_for_status("running", 2)) << "the start's report and the first pass";
  EXPECT_EQ(engine->scan_markets(), "Warming up: the first scan follows the warm-up");
  ASSERT_TRUE(advance_until([&] {
    return reports.wait_for_status("never reported", 1, std::chrono::milliseconds(2)) || engine->warmup_complete();
  }));
  EXPECT_THAT(engine->scan_markets(), ::testing::MatchesRegex(R"(Market scan at the next pass \(in [0-9]+s\))"));
  engine->pause();
  EXPECT_EQ(engine->scan_markets(), "No scan while the bot is paused");
  engine->stop();
}

TEST_F(TradingTest, TheTradingThreadOpensAPositionOnTheSimulatedTerminal) {
  auto engine = make_engine({{"startup_warmup_seconds", 0}, {"symbols", {"EURUSD", "GBPUSD"}}});
  engine->signal_source = [&](const std::string& s) -> std::optional<EngineSignal> {
    if (s != "GBPUSD") return std::nullopt;
    return make_signal(*terminal, s, "SELL", 0.8);
  };
  engine->start();
  // The thread computes its waits from the clock at its own pace: a short
  // real-time wait for a report between two moves of the clock.
  ASSERT_TRUE(advance_until([&] {
    return reports.wait_for_status("never reported", 1, std::chrono::milliseconds(2)) ||
           !events.of("trade_executed").empty();
  }));
  engine->stop();
  const auto positions = open_positions();
  ASSERT_EQ(positions.size(), 1u);
  EXPECT_EQ(positions[0].symbol, "GBPUSD");
  EXPECT_EQ(positions[0].type, mt5::POSITION_TYPE_SELL);
  EXPECT_EQ(engine->daily_trades(), 1);
}

}  // namespace

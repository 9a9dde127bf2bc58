// The engine against the simulated terminal: initialization and its login,
// the account check, the queries, start and stop with the trading thread,
// the loop's status, error path and day roll-over.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include <unistd.h>

#include "app/trading/chatbot/helvo_bot_client.h"
#include "app/trading/market/data_fetcher.h"
#include "app/trading/signals/feature_engine.h"
#include "app/trading/ml/feature_engine_v2.h"
#include "app/trading/ml/model_manager_v2.h"
#include "app/trading/signals/model_loader.h"
#include "app/trading/market/multiframe_validator.h"
#include "app/trading/positions/position_manager.h"
#include "app/trading/risk/risk_validator.h"
#include "app/trading/signals/signal_generator.h"
#include "app/trading/accounts/multi_account_manager.h"
#include "captured_log.h"
#include "chat_test_support.h"
#include "engine_test_support.h"
#include "support/forwarding_terminal.h"
#include "ml/ml_test_models.h"

using namespace corvantis;
using namespace corvantis::trading;
using namespace corvantis::trading::testing;
using corvantis::testsupport::CapturedLog;
using common::OrderedJson;

namespace {

// A position opened straight at the terminal: by hand (magic 0), or as the
// engine's orders are (magic 123456).
constexpr std::int64_t kByHand = 0, kOurs = 123456;
// Sends a market deal straight to the terminal, past the engine and its checks, and returns the
// order ticket. The terminal must already be logged in. The check inside is an EXPECT because a
// fatal ASSERT cannot be used in a function that returns a value, so a refused order marks the
// test failed and the caller goes on with the ticket, or with 0 when there was no result.
std::uint64_t open_position(mt5::Terminal& t, const std::string& symbol, int type, double volume = 0.01,
                            std::int64_t magic = kByHand) {
  mt5::TradeRequest r;
  r.action = mt5::TRADE_ACTION_DEAL;
  r.magic = magic;
  r.symbol = symbol;
  r.volume = volume;
  r.type = type;
  r.type_filling = mt5::ORDER_FILLING_FOK;
  const auto result = t.order_send(r);
  EXPECT_TRUE(result && result->retcode == mt5::TRADE_RETCODE_DONE) << symbol;
  return result ? result->order : 0;
}

// A position is closed by a deal of the opposite type that names its ticket: one opened with BUY
// is closed with SELL. The volume is fixed at 0.01, so this fits positions opened with
// open_position's default volume. open_type is the type the position was opened with, not the type
// of the closing deal.
void close_position_at_terminal(mt5::Terminal& t, const std::string& symbol, std::uint64_t ticket, int open_type) {
  mt5::TradeRequest r;
  r.action = mt5::TRADE_ACTION_DEAL;
  r.symbol = symbol;
  r.volume = 0.01;
  r.position = ticket;
  r.type = open_type == mt5::ORDER_TYPE_BUY ? mt5::ORDER_TYPE_SELL : mt5::ORDER_TYPE_BUY;
  r.type_filling = mt5::ORDER_FILLING_FOK;
  const auto result = t.order_send(r);
  EXPECT_TRUE(result && result->retcode == mt5::TRADE_RETCODE_DONE);
}

// Forwards to another terminal but can make its account record say
// something else: a terminal that is not on the account it was asked for.
class RelabelledTerminal final : public testsupport::ForwardingTerminal {
 public:
  // Shares ownership of the wrapped terminal. The edit runs on each account record read through
  // this object, while the wrapped terminal keeps its own record unchanged.
  RelabelledTerminal(std::shared_ptr<mt5::Terminal> inner, std::function<void(mt5::AccountInfo&)> edit)
      : ForwardingTerminal(std::move(inner)), edit_(std::move(edit)) {}
  std::optional<mt5::AccountInfo> account_info() override {
    auto info = ForwardingTerminal::account_info();
    // A missing record is passed on as missing, so a terminal that cannot answer still looks that
    // way and the edit never receives an empty optional.
    if (info) edit_(*info);
    return info;
  }

 private:
  std::function<void(mt5::AccountInfo&)> edit_;
};

std::size_t count_of(const std::vector<std::string>& v, const std::string& x) {
  return static_cast<std::size_t>(std::count(v.begin(), v.end(), x));
}

// ---------------------------------------------------------------------------
// initialize

TEST_F(EngineTest, InitializeLogsInChecksTheAccountAndBuildsEveryComponent) {
  CapturedLog log;
  TradingEngine engine(reports.args(credentials()));
  ASSERT_TRUE(engine.initialize());
  EXPECT_TRUE(engine.is_connected());
  EXPECT_TRUE(engine.is_initialized());
  EXPECT_TRUE(engine.data_fetcher() && engine.signal_generator() && engine.risk_validator() &&
              engine.news_filter() && engine.circuit_breaker() && engine.config_manager() &&
              engine.leverage_optimizer() && engine.hedge_manager());
  // The model loader is a variant over the placeholder and the prediction package. No package was
  // set for this test, so it must hold the placeholder ModelLoader.
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<ModelLoader>>(engine.model_loader()));
  ASSERT_TRUE(engine.position_manager());
  // The equity read in the account check is handed to the position manager, which sizes its hard
  // stops from it. That is why the manager can only be built after a login.
  EXPECT_EQ(engine.position_manager()->get_risk_profile_info()->account_equity, 10000.0);
  // The settings object itself is shared, so a later settings()->set on the engine reaches the
  // generator without a rebuild.
  EXPECT_EQ(engine.signal_generator()->settings(), engine.settings()) << "components share the engine's map";

  EXPECT_TRUE(log.contains("Connecting to MT5... (account 7001234@Corvantis-Demo)"));
  EXPECT_TRUE(log.contains("Account Equity: $10,000.00 (will be used for account-sized hardstops)"));
  EXPECT_TRUE(log.contains("Symbol mapping: {'EURUSD': 'EURUSD', 'USDJPY': 'USDJPY', 'AUDUSD': 'AUDUSD'}"));
  EXPECT_TRUE(log.contains("   Mode: ml_validated | Connected: True"));
  // The order matters as well as the names: the second report, index 1 below, is the one that
  // carries the account.
  EXPECT_EQ(reports.status_names(), (std::vector<std::string>{"initializing", "connected"}));
  const auto account = reports.statuses()[1].account;
  ASSERT_TRUE(account);
  EXPECT_EQ(account->login, kLogin);
  EXPECT_EQ(account->balance, 10000.0);

  // A second initialize builds everything anew.
  const auto first_fetcher = engine.data_fetcher();
  ASSERT_TRUE(engine.initialize());
  // A component taken from the engine before a second initialize is no longer the engine's own, so
  // callers have to fetch it again.
  EXPECT_NE(engine.data_fetcher(), first_fetcher);
}

TEST_F(EngineTest, QueriesReadTheLoggedInAccountAndItsPositions) {
  TradingEngine engine(credentials());
  ASSERT_TRUE(engine.initialize());
  EXPECT_TRUE(engine.get_positions().empty());
  open_position(*terminal, "EURUSD", mt5::ORDER_TYPE_BUY);
  // GBPUSD is not among the three symbols these settings map, and neither position carries the
  // engine's magic. Both must still be listed, so the query filters by neither symbol nor magic.
  open_position(*terminal, "GBPUSD", mt5::ORDER_TYPE_SELL, 0.02);
  const auto positions = engine.get_positions();
  ASSERT_EQ(positions.size(), 2u);
  EXPECT_EQ(positions[0].type, "BUY");
  EXPECT_EQ(positions[1].type, "SELL");
  EXPECT_EQ(positions[1].volume, 0.02);
  // The order was sent without a stop loss, and that is reported as 0.0.
  EXPECT_EQ(positions[0].sl, 0.0);
  ASSERT_TRUE(positions[0].time);
  EXPECT_EQ(*positions[0].time, common::from_seconds(kTuesdayNoonUtc));
  const auto account = engine.get_account_info();
  ASSERT_TRUE(account);
  EXPECT_EQ(account->login, kLogin);
  EXPECT_EQ(account->server, kServer);

  // A terminal that is down shows up differently in the two queries: the account becomes nullopt,
  // the positions an empty list. An empty list alone therefore does not say that the account holds
  // no positions.
  broker->set_terminal_down(true);
  EXPECT_EQ(engine.get_account_info(), std::nullopt);
  EXPECT_TRUE(engine.get_positions().empty());
}

TEST_F(EngineTest, InitializeRefusesWhatItCannotTrustAndReportsWhy) {
  // In each case prepare changes the terminal or broker first, then settings builds what the
  // engine is given. The error is compared as a whole, so a change in wording has to be made here
  // too.
  struct Case {
    const char* name;
    std::function<common::EngineSettings(EngineTest&)> settings;
    std::function<void(EngineTest&)> prepare;
    std::string error;
  };
  const std::vector<Case> cases{
      {"wrong password",
       [](EngineTest& t) { return t.credentials({{"mt5_password", "not-it"}}); }, [](EngineTest&) {},
       "MT5 initialization failed: (-6, 'Terminal: Authorization failed')"},
      {"login that is no number",
       [](EngineTest& t) { return t.credentials({{"mt5_login", "abc"}}); }, [](EngineTest&) {},
       "MT5 initialization failed: invalid literal for int() with base 10: 'abc'"},
      {"terminal on another account than the one logged in to",
       [](EngineTest& t) { return t.credentials(); },
       [](EngineTest& t) {
         // The login itself succeeds, since number and password are right. Only reading the
         // account back reveals the mismatch, and the same login number on another server has to
         // be enough to refuse it.
         mt5::set_terminal(std::make_shared<RelabelledTerminal>(t.terminal, [](mt5::AccountInfo& a) {
           a.server = "Other-Broker";
         }));
       },
       "MT5 login could not be verified: the terminal is on 7001234@Other-Broker, expected account "
       "7001234@Corvantis-Demo"},
      {"no credentials and a live account in the terminal",
       [](EngineTest&) { return common::make_settings({{"symbols", {"EURUSD"}}}); },
       [](EngineTest& t) {
         // The terminal is logged in to a real-money account before the engine starts. With no
         // credentials in the settings the engine must not adopt that session, though the terminal
         // would accept its orders.
         mt5::AccountSpec live;
         live.login = 9100001;
         live.password = "live-password-55";
         live.trade_mode = mt5::ACCOUNT_TRADE_MODE_REAL;
         t.broker->add_account(live);
         mt5::InitializeParams p;
         p.login = live.login;
         p.password = live.password;
         ASSERT_TRUE(t.terminal->initialize(p));
       },
       "MT5 credentials not configured. Please configure in Settings."},
      {"no terminal client",
       [](EngineTest& t) { return t.credentials(); }, [](EngineTest&) { mt5::set_terminal(nullptr); },
       "MetaTrader5 module not installed. The program has no terminal client: start it with the simulated "
       "terminal (the default) or a MetaTrader 5 terminal backend."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The terminal is global to the process and two of the cases replace it, so each round starts
    // again from the fixture's own. The reports are shared between rounds too and are cleared for
    // the same reason.
    mt5::set_terminal(terminal);
    c.prepare(*this);
    reports.clear();
    TradingEngine engine(reports.args(c.settings(*this)));
    EXPECT_FALSE(engine.initialize());
    EXPECT_FALSE(engine.is_connected());
    EXPECT_FALSE(engine.is_initialized());
    EXPECT_EQ(reports.errors(), std::vector<std::string>{c.error});
    // A login that failed is said as failed: never "connected".
    const bool login_tried = c.name != std::string("no terminal client");
    // Even a login number that cannot be parsed ends in "login_failed". Only without a terminal
    // client does the sequence stop at "initializing", because no login was attempted.
    const std::vector<std::string> statuses = login_tried ? std::vector<std::string>{"initializing", "login_failed"}
                                                          : std::vector<std::string>{"initializing"};
    EXPECT_EQ(reports.status_names(), statuses);
    EXPECT_EQ(engine.position_manager(), nullptr);
  }
  // Nothing was built without a terminal client.
  TradingEngine engine(credentials());
  mt5::set_terminal(nullptr);
  engine.initialize();
  EXPECT_EQ(engine.data_fetcher(), nullptr);
}

// The counterpart of the refused live account above: the settings are the same and again hold no
// credentials, but the terminal offers the broker's demo account. The engine then connects and
// leaves a log message instead of reporting an error.
TEST_F(EngineTest, WithoutCredentialsOnlyTheTerminalsDemoAccountIsUsed) {
  CapturedLog log;
  TradingEngine engine(reports.args(common::make_settings({{"symbols", {"EURUSD"}}})));
  ASSERT_TRUE(engine.initialize());
  EXPECT_TRUE(engine.is_connected());
  const auto demo = broker->demo_credentials();
  ASSERT_TRUE(demo);
  EXPECT_EQ(engine.get_account_info()->login, demo->login);
  EXPECT_TRUE(log.mentions("MT5 credentials not configured - trading on the terminal's demo account"));
  EXPECT_TRUE(reports.errors().empty());
  EXPECT_EQ(reports.status_names().back(), "connected");
}

TEST_F(EngineTest, ALoginThatNeverAnswersIsGivenUpAfterTheTimeOutOnTheEnginesClock) {
  TradingEngine engine(reports.args(credentials({{"symbols", {"EURUSD"}}})));
  // The delay is set on the broker, so the login call enters the terminal and stays there until a
  // later set_call_delay releases it.
  broker->set_call_delay(mt5::kDelayForever);
  // initialize on a thread of its own while the clock is moved on until it
  // gives up: nothing sleeps.
  auto initialize_on_the_clock = [&] {
    // initialize blocks its caller until the simulated clock passes the time-out, so it needs its
    // own thread while this one moves the clock.
    auto result = std::async(std::launch::async, [&] { return engine.initialize(); });
    // Each round waits up to 5 ms of real time and then moves the clock by 500 ms. A time-out of
    // 20 s takes at least 40 rounds, about 0.2 s in reality. The cap of 2000 rounds, 1000
    // simulated seconds, ends the loop if initialize never gives up.
    for (int i = 0; i < 2000 && result.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready; ++i)
      clock->advance(std::chrono::milliseconds(500));
    EXPECT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return result.get();
  };
  const std::string timed_out = "MT5 initialization failed: (-10005, 'IPC timeout - MT5 not responding')";

  const auto started = common::now();
  EXPECT_FALSE(initialize_on_the_clock());
  // Only a lower bound is checked: the clock moves in half-second steps and may run on a little
  // before the engine's thread notices the time-out.
  EXPECT_GE(common::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(reports.errors(), std::vector<std::string>{timed_out});
  EXPECT_FALSE(engine.is_connected());

  // Asked again while the abandoned call still hangs: no second login on the
  // same connection, the same time-out.
  EXPECT_FALSE(initialize_on_the_clock());
  EXPECT_EQ(reports.errors(), (std::vector<std::string>{timed_out, timed_out}));

  // The terminal answers at last: the late call ends and a new login works.
  // The clock stands still here, so no time-out can fire.
  broker->set_call_delay(std::chrono::milliseconds(0));
  EXPECT_TRUE(engine.initialize());
  EXPECT_TRUE(engine.is_connected());
  // Still the two time-outs from before: neither the late answer of the abandoned call nor the new
  // login adds an error.
  EXPECT_EQ(reports.errors().size(), 2u);
  EXPECT_EQ(engine.get_account_info()->login, kLogin);
}

TEST_F(EngineTest, AnEngineClosedBeforeItsLoginReturnsWaitsForThatCall) {
  // The engine must not go away (nor the process end) while a login call it
  // stopped waiting for is still inside the terminal.
  CapturedLog log;
  const std::string waiting = "Waiting for the terminal's login call to return before closing the engine";
  // Declared outside the block because the engine's destructor runs at the block's closing brace,
  // and this thread has to be alive at that moment to let the terminal answer. It is joined only
  // after the engine is gone.
  std::thread terminal_answers_late;
  {
    TradingEngine engine(credentials({{"symbols", {"EURUSD"}}}));
    broker->set_call_delay(mt5::kDelayForever);
    auto result = std::async(std::launch::async, [&] { return engine.initialize(); });
    for (int i = 0; i < 2000 && result.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready; ++i)
      clock->advance(std::chrono::milliseconds(500));
    // The time-out makes initialize return false, but the login call is still inside the terminal.
    // That is the state the destructor has to deal with.
    EXPECT_FALSE(result.get());
    // The terminal answers once the engine is closing and waits for it.
    terminal_answers_late = std::thread([&] {
      bool closing = false;
      // The terminal is released only after the log shows that the engine is waiting; releasing it
      // earlier would let the call end before the wait was tested. After 20000 polls of 1 ms the
      // loop gives up and releases it anyway, so a missing log line fails the test instead of
      // hanging it.
      for (int i = 0; i < 20000 && !(closing = log.contains(waiting)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      EXPECT_TRUE(closing) << "the engine closed without waiting for its login call";
      broker->set_call_delay(std::chrono::milliseconds(0));
    });
  }
  terminal_answers_late.join();
  EXPECT_EQ(log.count(waiting), 1u);
}

TEST_F(EngineTest, InitializeCarriesOnPastTheFailuresItCanLiveWith) {
  // The package's constructor fails: both placeholders, never one of each.
  {
    CapturedLog log;
    // The package is announced as available, its feature engine can be built and only its model
    // manager throws. The engine must then drop the working half as well, since models and
    // features are replaced as a pair.
    ImportsResult imp;
    imp.status.ml_available = true;
    imp.ModelManager = []() -> std::shared_ptr<ml::ModelManagerV2> { throw std::runtime_error("no models"); };
    imp.FeatureEngine = [] { return std::make_shared<ml::FeatureEngineV2>(); };
    set_imports_for_testing(imp);
    TradingEngine engine(credentials({{"symbols", {"EURUSD"}}}));
    ASSERT_TRUE(engine.initialize());
    EXPECT_TRUE(std::holds_alternative<std::shared_ptr<ModelLoader>>(engine.model_loader()));
    EXPECT_TRUE(std::holds_alternative<std::shared_ptr<placeholder::FeatureEngine>>(engine.feature_engine()));
    EXPECT_TRUE(log.contains("Failed to initialize quandro ML: no models, using placeholders"));
    EXPECT_TRUE(log.contains("[WARN] Using placeholder ML (17 features) - signals based on technical indicators"));
    // The imports are global and outlive the engine. Resetting them keeps the scopes below, and
    // later tests, from meeting the throwing constructor.
    set_imports_for_testing(ImportsResult{});
  }
  // An account without equity: no position manager, the rest stands.
  {
    CapturedLog log;
    mt5::AccountSpec empty;
    empty.login = 7005555;
    empty.password = "empty-account-pw";
    // A zero balance leaves no equity to size hard stops from. The login is still valid, so
    // initialize succeeds and position_manager() stays null; code that uses it has to allow for
    // that.
    empty.balance = 0.0;
    broker->add_account(empty);
    TradingEngine engine(common::make_settings({{"mt5_login", "7005555"},
                                                {"mt5_password", "empty-account-pw"},
                                                {"mt5_server", kServer},
                                                {"symbols", {"NOSUCH"}}}));
    ASSERT_TRUE(engine.initialize());
    EXPECT_EQ(engine.position_manager(), nullptr);
    EXPECT_TRUE(log.mentions("Failed to initialize PositionManager with account equity: "));
    EXPECT_TRUE(log.contains("Could not auto-detect broker symbols, will resolve on-demand"));
  }
  // A trading mode that names no mode.
  {
    CapturedLog log;
    TradingEngine engine(credentials({{"trading_mode", "fast"}, {"symbols", {"EURUSD"}}}));
    ASSERT_TRUE(engine.initialize());
    EXPECT_TRUE(log.contains("  [WARN] Invalid trading_mode 'fast', defaulting to ML_VALIDATED"));
    EXPECT_EQ(engine.signal_generator()->trading_mode(), TradingMode::ML_VALIDATED);
  }
}

// The chat's model status says what the Signals page says: the package's
// models are machine learning, the technical-indicator stand-in is not.
TEST_F(EngineTest, TheChatsModelStatusCountsOnlyThePackagesModels) {
  // Builds a chat client on the engine's chat interface and runs the command directly, so what is
  // compared is the reply text a chat user would read.
  auto ml_status = [](TradingEngine& e) {
    HelvoBotClientOptions o;
    o.engine = e.chat_engine();
    o.config = testsupport::full_permissions();
    o.server_url = "https://unused.example";
    HelvoBotClient client(o);
    return client.process_command("/mlstatus").text;
  };
  for (const bool package : {false, true}) {
    SCOPED_TRACE(package ? "the package's models" : "the stand-in");
    if (package) testsupport::use_ml_models();
    TradingEngine engine(credentials({{"symbols", {"EURUSD"}}}));
    ASSERT_TRUE(engine.initialize());
    EXPECT_EQ(engine.predicts_with_ml(), package);
    EXPECT_NE(ml_status(engine).find(package ? "<b>Models:</b> [OK] Loaded" : "<b>Models:</b> [X] Not loaded"),
              std::string::npos);
    engine.disconnect();
  }
  set_imports_for_testing(ImportsResult{});
}

// On the prediction package's path the generator still gets a feature
// engine, so the higher timeframes are consulted and move the confidence.
TEST_F(EngineTest, ThePackagePathRunsTheMultiTimeframeCheck) {
  // Must come before the engine is initialized, because that is when it chooses between the
  // package and the placeholders.
  testsupport::use_ml_models();

  // EURUSD M15 from the fixture; H1, H4 and D1 rise steadily, so all three
  // say "buy".
  const RatesArray m15 = ml::testing::fixture_rates();
  ASSERT_TRUE(broker->script_rates("EURUSD", mt5::TIMEFRAME_M15, m15));
  // The walk covers the last 300 bars of M15, and the higher timeframes are laid out to end where
  // it begins. The fixture needs at least 300 bars, or the unsigned subtraction would wrap around.
  const std::int64_t walk_from = m15[m15.size() - 300].time;
  for (auto [tf, step] : {std::pair{mt5::TIMEFRAME_H1, 3600}, {mt5::TIMEFRAME_H4, 14400}, {mt5::TIMEFRAME_D1, 86400}}) {
    RatesArray up;
    for (int i = 0; i < 80; ++i) {
      mt5::Rate r;
      // Bar i opens 80 - i steps before the walk: the first 80 steps back, the last one step back.
      // The last H1 bar opens 3600 s before walk_from and so is complete when the walk starts.
      r.time = walk_from - static_cast<std::int64_t>(80 - i) * step;
      // The closes climb from 1.000 to 1.079. For i = 10 the close is 1.0100, the open 1.0095, the
      // high 1.0105 and the low 1.0090, so each bar is a rising one with consistent prices.
      r.close = 1.0 + 0.001 * i;
      r.open = r.close - 0.0005;
      r.high = r.close + 0.0005;
      r.low = r.open - 0.0005;
      r.tick_volume = 100;
      up.push_back(r);
    }
    ASSERT_TRUE(broker->script_rates("EURUSD", tf, up));
  }
  // Set before initialize, one minute into the first bar of the walk, so the engine starts at a
  // time that fits the scripted rates.
  clock->set(common::from_seconds(static_cast<double>(walk_from + 60)));

  TradingEngine engine(credentials({{"symbols", {"EURUSD"}}}));
  ASSERT_TRUE(engine.initialize());
  auto generator = engine.signal_generator();
  ASSERT_TRUE(generator->using_quandro_ml());
  ASSERT_TRUE(generator->multiframe_validator());

  int checked = 0;
  auto fetcher = engine.data_fetcher();
  // Tries every third bar, at most 100 positions, and stops after three usable signals. The clock
  // follows the bar at end, so each fetch sees the market as it stood one minute after that bar
  // opened.
  for (std::size_t end = m15.size() - 300; end < m15.size() && checked < 3; end += 3) {
    clock->set(common::from_seconds(static_cast<double>(m15[end].time + 60)));
    const auto rates = fetcher->fetch_candles("EURUSD", "M15", 500);
    ASSERT_TRUE(rates);
    const auto signal = generator->generate_signal("EURUSD", *rates, fetcher->calculate_indicators(*rates));
    // Having no signal, or a rejected one, is a normal outcome on a given bar and is not counted.
    // The check after the loop keeps the test from passing when nothing was examined.
    if (!signal || signal->rejected) continue;
    ++checked;
    EXPECT_NE(signal->reasoning.find("MultiFrame: "), std::string::npos) << signal->reasoning;
  }
  EXPECT_GT(checked, 0) << "the walk found no signal to check";
}

// ---------------------------------------------------------------------------
// The day's trades

// The day's trades are the positions of ours opened since UTC midnight, by
// one rule at start and while trading: every order of the engine counts (a
// view's or the chat's manual trade too), a trade made by hand in the
// terminal, yesterday's trade and a deposit never do.
TEST_F(EngineTest, TodaysTradesAreOurOpeningDealsOfTheDayAtStartAndLive) {
  // Room for the positions by hand beside the engine's.
  TradingEngine engine(credentials({{"symbols", {"EURUSD"}}, {"max_positions", 10}}));
  ASSERT_TRUE(engine.initialize());
  clock->set(utc(2024, 6, 17, 23, 59));  // yesterday
  open_position(*terminal, "EURUSD", mt5::ORDER_TYPE_BUY, 0.01, kOurs);
  clock->set(utc(2024, 6, 18, 10, 0));
  const auto t = open_position(*terminal, "EURUSD", mt5::ORDER_TYPE_BUY, 0.01, kOurs);
  close_position_at_terminal(*terminal, "EURUSD", t, mt5::ORDER_TYPE_BUY);
  open_position(*terminal, "GBPUSD", mt5::ORDER_TYPE_SELL, 0.01, kOurs);
  open_position(*terminal, "NZDUSD", mt5::ORDER_TYPE_SELL);  // by hand
  CapturedLog log;
  // Called directly instead of through start, so no trading thread can change the count. Today's
  // deals of ours are the EURUSD opening, its close and the GBPUSD opening; the close is not an
  // entry, which leaves 2.
  engine._init_daily_trades_from_history();
  EXPECT_EQ(engine.daily_trades(), 2) << "entries 0, 1, 0 of ours today; the rest do not count";
  EXPECT_TRUE(log.contains("[INFO] Loaded 2 trades from today's history"));

  // The running count goes from 2 to 3 with this trade and stays there when USDCAD is opened by
  // hand.
  ASSERT_TRUE(engine._execute_trade("AUDUSD", "BUY", 0.01).success);  // a manual trade from a view
  open_position(*terminal, "USDCAD", mt5::ORDER_TYPE_BUY);            // and another by hand
  EXPECT_EQ(engine.daily_trades(), 3);
  // The second engine has no memory of the first and counts from the terminal's history alone: the
  // openings of EURUSD, GBPUSD and AUDUSD, again 3.
  TradingEngine restarted(credentials({{"symbols", {"EURUSD"}}}));
  ASSERT_TRUE(restarted.initialize());
  restarted._init_daily_trades_from_history();
  EXPECT_EQ(restarted.daily_trades(), 3) << "a restart counts what the running engine counted";
}

// ---------------------------------------------------------------------------
// Start, stop and the trading thread

TEST_F(EngineTest, StartAndStopFollowTheirStateTable) {
  CapturedLog log;
  TradingEngine engine(reports.args(credentials({{"symbols", {"EURUSD"}}})));
  engine.start();
  EXPECT_TRUE(engine.is_running());
  ASSERT_TRUE(reports.wait_for_status("running", 2)) << "the start's report and the first pass";
  // A start while running is ignored: no second login, hence a single "initializing", and no
  // second thread.
  engine.start();
  EXPECT_EQ(count_of(reports.status_names(), "initializing"), 1u);
  EXPECT_TRUE(engine.trading_thread_alive());

  engine.stop();
  EXPECT_FALSE(engine.is_running());
  EXPECT_FALSE(engine.trading_thread_alive());
  EXPECT_TRUE(engine.is_connected()) << "stop keeps the connection";
  engine.stop();
  EXPECT_EQ(count_of(reports.status_names(), "stopped"), 1u);
  // The engine was already stopped, so disconnect adds only its own "disconnected" and does not
  // repeat "stopped".
  engine.disconnect();
  EXPECT_FALSE(engine.is_connected());
  EXPECT_EQ(count_of(reports.status_names(), "stopped"), 1u);
  EXPECT_EQ(reports.status_names().back(), "disconnected");
  EXPECT_EQ(log.count("Trading loop started"), 1u);
  EXPECT_EQ(log.count("Trading loop stopped"), 1u);

  // A start whose initialization fails starts nothing.
  reports.clear();
  // The engine reads its shared settings again at the next start, and after the disconnect that
  // start has to log in anew. The wrong password is therefore met without building another engine.
  engine.settings()->set("mt5_password", "wrong");
  engine.start();
  EXPECT_FALSE(engine.is_running());
  EXPECT_FALSE(engine.trading_thread_alive());
  EXPECT_EQ(reports.status_names(), (std::vector<std::string>{"initializing", "login_failed"}));
}

// A start means trading, whoever paused the bot before it was stopped.
TEST_F(EngineTest, AStartEndsThePauseLeftFromBeforeTheStop) {
  TradingEngine engine(reports.args(credentials({{"symbols", {"EURUSD"}}})));
  engine.start();
  engine.pause("User paused from GUI");
  engine.stop();
  EXPECT_EQ(engine.current_mode(), BotMode::PAUSED) << "a stop keeps the pause";
  engine.start();
  // pause had set a manual mode, which would outrank the mode chosen by the time of day. Both have
  // to be gone, or the first pass would go back to paused.
  EXPECT_EQ(engine.manual_mode(), std::nullopt);
  EXPECT_EQ(engine.current_mode(), BotMode::TRADING) << "Tuesday noon: trading hours";
  EXPECT_TRUE(engine.can_trade());
  engine.stop();

  // A pause set remotely without the manual override ends the same way,
  // also when the passes do not re-evaluate the mode.
  engine.settings()->set("auto_mode_switch", false);
  engine.set_mode(BotMode::PAUSED, "Changed via Telegram");
  engine.start();
  EXPECT_EQ(engine.current_mode(), BotMode::TRADING);
  engine.stop();
}

TEST_F(EngineTest, AStopDuringALongPassNeverLeavesTwoTradingThreads) {
  CapturedLog log;
  TradingEngine engine(reports.args(credentials({{"symbols", {"EURUSD"}}})));
  // stop waits this long for the trading thread. With 50 ms it returns while the held pass is
  // still going, which leaves the engine not running but its thread alive.
  engine.set_thread_join_timeout(std::chrono::milliseconds(50));
  // Holds the trading thread inside its own "running" report, which stands in for a pass that
  // takes long.
  reports.hold_running_pass(true);
  engine.start();
  ASSERT_TRUE(reports.wait_until_held());

  engine.stop();
  EXPECT_FALSE(engine.is_running());
  EXPECT_TRUE(engine.trading_thread_alive()) << "the pass is still running";
  engine.start();
  EXPECT_FALSE(engine.is_running()) << "refused while the old thread runs";
  EXPECT_EQ(reports.errors(), std::vector<std::string>{"Trading is still stopping. Please try again in a moment."});

  reports.hold_running_pass(false);
  // The old pass can end now, and the longer limit gives it time to do so. The next start must
  // find the old thread finished before it begins a new one, or two loops would trade at once.
  engine.set_thread_join_timeout(std::chrono::seconds(20));
  engine.start();
  EXPECT_TRUE(engine.is_running());
  // Two reports for each successful start, its own and that of its first pass; the refused start
  // adds none.
  ASSERT_TRUE(reports.wait_for_status("running", 4));
  EXPECT_EQ(log.count("Trading loop started"), 2u);
  EXPECT_EQ(log.count("Trading loop stopped"), 1u) << "the old loop ended before the new one began";
  engine.stop();
  EXPECT_FALSE(engine.trading_thread_alive());
}

TEST_F(EngineTest, EachPassPublishesItsStatusAndTheWarmUpHoldsTradingBack) {
  CapturedLog log;
  TradingEngine engine(reports.args(credentials({{"symbols", {"EURUSD", "USDJPY"}}, {"startup_warmup_seconds", 60}})));
  engine.start();
  ASSERT_TRUE(reports.wait_for_status("running", 2));
  // Not every status carries the details of a pass, so the first one that does is picked out.
  std::optional<RunningStatus> first;
  for (const auto& s : reports.statuses())
    if (s.running && !first) first = s.running;
  ASSERT_TRUE(first);
  EXPECT_EQ(first->mode, BotMode::TRADING);
  EXPECT_FALSE(first->can_trade);
  EXPECT_EQ(first->warmup_status(), "warming up");
  // Exactly 60 because the simulated clock has not moved since the start. The mode is already
  // TRADING here, so it is the warm-up alone that keeps can_trade false.
  EXPECT_EQ(first->warmup_remaining, 60.0);
  ASSERT_TRUE(first->account);
  EXPECT_EQ(first->account->of.logins, std::vector<std::int64_t>{kLogin}) << "one account's own figures";
  EXPECT_FALSE(first->multi_account);
  ASSERT_FALSE(first->symbols_data.empty());
  EXPECT_EQ(first->symbols_data[0].first, "EURUSD");
  EXPECT_GT(first->symbols_data[0].second.ask, first->symbols_data[0].second.bid);
  EXPECT_TRUE(log.contains("🔥 [STARTUP] Beginning 60s market warm-up"));

  const auto started = common::now();
  std::optional<RunningStatus> ready;
  ASSERT_TRUE(advance_until([&] {
    // Used as a short pause, so its result is ignored. The count asked for includes "initializing"
    // and "connected", for example 4 when only 2 reports are "running", so the call normally uses
    // up its 2 ms and gives the trading thread time to react.
    reports.wait_for_status("running", reports.statuses().size(), std::chrono::milliseconds(2));
    for (const auto& s : reports.statuses())
      if (s.running && s.running->warmup_complete) ready = s.running;
    return ready.has_value();
  }));
  EXPECT_GT(common::now() - started, std::chrono::seconds(60));
  EXPECT_TRUE(ready->can_trade);
  EXPECT_TRUE(log.mentions("✅ [STARTUP] Warm-up complete after "));
  engine.stop();
}

// The warm-up the log announces is the warm-up that runs, whatever the pass
// interval of the mode: overnight passes come every 60 s, and a 90 s warm-up
// must not wait for the pass at 120 s.
TEST_F(EngineTest, TheWarmUpEndsWhenTheLogSaysInEveryMode) {
  clock->set(utc(2024, 6, 18, 22));  // a Tuesday, after the trading hours: overnight
  CapturedLog log;
  TradingEngine engine(reports.args(credentials({{"symbols", {"EURUSD"}}, {"startup_warmup_seconds", 90}})));
  engine.start();
  ASSERT_TRUE(reports.wait_for_status("running", 2));
  const auto started = common::now();
  std::optional<RunningStatus> ready;
  ASSERT_TRUE(advance_until([&] {
    reports.wait_for_status("running", reports.statuses().size(), std::chrono::milliseconds(2));
    for (const auto& s : reports.statuses())
      if (s.running && s.running->warmup_complete && !ready) ready = s.running;
    return ready.has_value();
  }));
  EXPECT_EQ(ready->mode, BotMode::OVERNIGHT);
  EXPECT_EQ(ready->warmup_remaining, 0.0);
  // Takes the time from the report itself, because the clock may have been moved on again before
  // this thread saw it.
  const auto ready_at = common::parse_iso(ready->timestamp);
  ASSERT_TRUE(ready_at);
  // The 5 s of slack allow for the clock's steps and still tell a warm-up ending at 90 s from one
  // that waits for the pass at 120 s.
  EXPECT_LT(ready_at->time - started, std::chrono::seconds(95)) << "the warm-up ran past its 90 s";
  EXPECT_TRUE(log.contains("🔥 [STARTUP] Beginning 90s market warm-up"));
  engine.stop();
}

TEST_F(EngineTest, AFailingPassIsCountedReportedAndFollowedByAPause) {
  CapturedLog log;
  // A word where a number is expected: initialization gets through, and the trading pass fails
  // when it reads the setting.
  TradingEngine engine(reports.args(credentials({{"symbols", {"EURUSD"}}, {"failure_threshold", "five"}})));
  engine.start();
  // Only the start's own report can be awaited here, as the failing pass does not publish one.
  ASSERT_TRUE(reports.wait_for_status("running", 1));
  ASSERT_TRUE(reports.wait_for_errors(1));
  EXPECT_EQ(engine.consecutive_failures(), 1);
  ASSERT_EQ(reports.errors().size(), 1u);
  EXPECT_EQ(reports.errors()[0].rfind("Trading error: setting 'failure_threshold'", 0), 0u) << reports.errors()[0];
  EXPECT_TRUE(log.mentions("Error in trading loop: setting 'failure_threshold'"));
  ASSERT_TRUE(engine.last_error());

  // Mended, the next pass (30 s later) completes and clears the count.
  engine.settings()->set("failure_threshold", 5);
  const auto failed_at = common::now();
  // The second "running" is the first pass that completes. It must not come sooner than 30 s after
  // the failure, so that a lasting error does not make the loop spin.
  ASSERT_TRUE(advance_until_status("running", 2));
  EXPECT_GE(common::now() - failed_at, std::chrono::seconds(30));
  // Stopped before the count is read, so the trading thread has ended and cannot change it
  // meanwhile.
  engine.stop();
  EXPECT_EQ(engine.consecutive_failures(), 0);
  EXPECT_FALSE(engine.trading_thread_alive());
}

TEST_F(EngineTest, ANewTradingDayResetsTheDayFigures) {
  clock->set(utc(2024, 6, 18, 23, 58));
  // Logs in to the terminal directly, so the position exists before the engine does. The start
  // then finds it in the history and the day begins with one trade, which gives the roll-over
  // something to reset.
  mt5::InitializeParams login;
  login.login = kLogin;
  login.password = kPassword;
  ASSERT_TRUE(terminal->initialize(login));
  open_position(*terminal, "EURUSD", mt5::ORDER_TYPE_BUY, 0.01, kOurs);
  CapturedLog log;
  TradingEngine engine(reports.args(credentials({{"symbols", {"EURUSD"}}})));
  engine.start();
  ASSERT_TRUE(reports.wait_for_status("running", 2));
  EXPECT_EQ(engine.daily_trades(), 1);

  // Three minutes forward, across UTC midnight. The third "running" report awaited next belongs to
  // the first pass of the new day.
  clock->set(utc(2024, 6, 19, 0, 1));
  ASSERT_TRUE(advance_until_status("running", 3));
  EXPECT_EQ(engine.daily_trades(), 0);
  // Both figures restart from the account's balance, not its equity, as the position opened
  // yesterday is still open.
  EXPECT_EQ(engine.start_balance(), engine.get_account_info()->balance);
  EXPECT_EQ(engine.peak_balance(), engine.get_account_info()->balance);
  EXPECT_TRUE(log.contains("New trading day 2024-06-19: daily counters reset"));
  engine.stop();
}

}  // namespace

// ---------------------------------------------------------------------------
// Secrets

namespace {

// Reads every regular file under root whole and in binary, and returns one entry for each pair of
// file and secret found. root must exist, or the directory iterator throws.
std::vector<std::string> files_holding(const std::filesystem::path& root, const std::vector<std::string>& secrets) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const auto& s : secrets)
      if (content.find(s) != std::string::npos) found.push_back(entry.path().string() + " holds " + s);
  }
  return found;
}

TEST_F(EngineTest, NoPasswordOrTokenReachesTheLogOrAFileTheEngineWrites) {
  // The process id keeps test runs going on at the same time apart, and removing the directory
  // first clears what an earlier run with the same id left behind.
  const std::filesystem::path home =
      std::filesystem::path(CORVANTIS_TEST_TMP) / ("engine_secrets_" + std::to_string(::getpid()));
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home);
  const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home.c_str(), 1);

  testsupport::FakeAccountServer server;
  testsupport::FakeBotApi api;
  const std::string account_password = "Registry-Account-Secret-93";
  mt5::AccountSpec spec;
  spec.login = 7200001;
  spec.password = account_password;
  broker->add_account(spec);
  auto manager = std::make_shared<MultiAccountManager>();
  ASSERT_TRUE(manager->register_account(7200001, "Sim", kServer, "u", account_password, 10000).success);

  TradingEngine engine(reports.args(credentials({{"symbols", {"EURUSD"}},
                                                 {"account_key", testsupport::kAccountKey},
                                                 {"api_server_url", server.url()},
                                                 {"telegram_token", testsupport::kBotToken},
                                                 {"telegram_chat_id", testsupport::kChatId},
                                                 {"telegram_user_id", testsupport::kUserId},
                                                 {"telegram_api_url", api.url()}})));
  CapturedLog log;  // after construction, so the engine's debug lines are seen too
  engine.set_multi_account_manager(manager);
  engine.start();
  ASSERT_TRUE(reports.wait_for_status("running", 2));
  // A reload handles the secrets a second time, and the pass awaited next runs with the reloaded
  // settings, so log lines written on that path are searched too.
  engine.reload_settings({{"mt5_password", kPassword}, {"telegram_token", testsupport::kBotToken},
                          {"account_key", testsupport::kAccountKey}});
  ASSERT_TRUE(advance_until_status("running", 3));
  engine.report_error("MT5 initialization failed: (-6, 'Terminal: Authorization failed')");
  // Before HOME is put back, so whatever the engine writes while closing still lands in the
  // directory that is searched.
  engine.disconnect();
  ::setenv("HOME", old_home.c_str(), 1);

  const std::vector<std::string> secrets{kPassword, testsupport::kBotToken, testsupport::kAccountKey,
                                         account_password};
  for (const auto& line : log.texts())
    for (const auto& s : secrets) EXPECT_EQ(line.find(s), std::string::npos) << line;
  EXPECT_EQ(files_holding(home, secrets), std::vector<std::string>{});
  // Proves the search above had something to find: the account number, which is no secret, must
  // turn up. Without this, an engine that wrote elsewhere or not at all would pass.
  EXPECT_FALSE(files_holding(home, {"7200001"}).empty()) << "the registry was written";
}

}  // namespace

// The engine record without a terminal login: construction, the bot modes and
// their clock rules, the trading mode, the callbacks, the engine of the
// process and the settings reload.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/trading/chatbot/helvo_bot_client.h"
#include "app/trading/signals/signal_generator.h"
#include "captured_log.h"
#include "chat_test_support.h"
#include "engine_test_support.h"

using namespace corvantis;
using namespace corvantis::trading;
using namespace corvantis::trading::testing;
using corvantis::testsupport::CapturedLog;
using common::OrderedJson;

namespace {

// Three engines are built here: one without settings, one on a filled map that the test also
// holds, and one on an empty map. Changing the maps afterwards separates figures copied by the
// constructor from values still read through the map.
TEST_F(EngineTest, ConstructionTakesItsFiguresFromTheSettingsOnce) {
  CapturedLog log;
  TradingEngine plain;
  EXPECT_TRUE(log.contains("TradingEngine instance created"));
  EXPECT_EQ(plain.current_mode(), BotMode::STARTING);
  EXPECT_EQ(plain.trading_mode(), TradingMode::ML_VALIDATED);
  EXPECT_EQ(plain.startup_warmup_seconds(), 90);
  EXPECT_EQ(plain.market_scan_cooldown_seconds(), 5);
  EXPECT_EQ(plain.multi_bar_confirmation_required(), 1);
  EXPECT_TRUE(plain.enable_stability_check());
  EXPECT_EQ(plain.current_leverage(), 50.0);
  EXPECT_EQ(plain.loop_interval(), 5);
  // A new engine is in STARTING, and that mode alone forbids trading, whatever the trading mode
  // is.
  EXPECT_FALSE(plain.can_trade());

  // A non-empty map is the caller's own: later keys are seen. An empty one
  // is not shared.
  auto shared = common::make_settings({{"trading_mode", "hybrid"}, {"startup_warmup_seconds", 30}});
  TradingEngine with_map(shared);
  shared->set("late", 1);
  EXPECT_TRUE(with_map.settings()->contains("late"));
  EXPECT_EQ(with_map.trading_mode(), TradingMode::HYBRID);
  EXPECT_EQ(with_map.startup_warmup_seconds(), 30);
  // The map itself is live, so it now says 60, while the engine still answers with the 30 it
  // copied when it was built.
  shared->set("startup_warmup_seconds", 60);
  EXPECT_EQ(with_map.startup_warmup_seconds(), 30) << "taken once, at construction";

  auto empty = common::make_settings();
  TradingEngine own(empty);
  empty->set("late", 1);
  EXPECT_FALSE(own.settings()->contains("late"));

  // Names are matched exactly: upper case and a hyphen for the underscore are refused just like an
  // unknown word. Each falls back to ML_VALIDATED, the mode of an engine without settings, and
  // construction does not fail.
  for (const char* bad : {"BASIC", "ml-validated", "turbo"}) {
    TradingEngine e(common::make_settings({{"trading_mode", bad}}));
    EXPECT_EQ(e.trading_mode(), TradingMode::ML_VALIDATED) << bad;
  }
}

TEST_F(EngineTest, TradingModeSetterLogsOnlyRealChanges) {
  TradingEngine engine(common::make_settings({{"trading_mode", "hybrid"}}));
  // The capture begins after construction, so the constructor's own lines cannot break the check
  // for an empty log below.
  CapturedLog log;
  engine.set_trading_mode("hybrid");
  EXPECT_TRUE(log.texts().empty());
  // The engine is put in ML_VALIDATED first, so the fallback for "turbo" changes nothing. The
  // exact comparison of the log then shows that only the warning is written, with no line about a
  // changed mode.
  engine.set_trading_mode(TradingMode::ML_VALIDATED);
  log.clear();
  engine.set_trading_mode("turbo");
  EXPECT_EQ(log.texts(), std::vector<std::string>{"Invalid trading mode 'turbo', using ML_VALIDATED"});
  engine.set_trading_mode("basic");
  EXPECT_TRUE(log.contains("Trading mode changed: ml_validated -> basic (Uses RSI, ADX, MACD, EMA for signals. "
                           "Trades more frequently without ML validation.)"));
  engine.set_trading_mode("hybrid");
  const OrderedJson info = engine.get_trading_mode_info();
  // Comparing the dumped text rather than the single values also fixes the order of the keys.
  EXPECT_EQ(info.dump(), R"({"name":"Hybrid","description":"Uses both ML and technical signals. ML validates when )"
                         R"(possible, technical as backup.","icon":"⚡","value":"hybrid"})");
  EXPECT_EQ(engine.get_regime_status("EURUSD"), OrderedJson::object()) << "no signal generator yet";
}

TEST_F(EngineTest, ModePropertiesFollowTheModeAndChangesAreAnnouncedOnce) {
  TradingEngine engine(reports.args());
  engine.set_mode(BotMode::WEEKEND, "x");
  EXPECT_FALSE(engine.can_trade());
  EXPECT_FALSE(engine.can_manage_positions());
  // The pause between loop rounds depends on the mode: 300 here, 30 when paused further down, and
  // 5 in a newly built engine.
  EXPECT_EQ(engine.loop_interval(), 300);
  // Three requests for PAUSED follow one another, and just the first is a change. The later
  // reasons, "again" and "other reason", are therefore dropped, and the one report carries "User
  // requested", the reason pause() uses when none is given.
  engine.pause();
  engine.pause("again");
  engine.set_mode(BotMode::PAUSED, "other reason");
  // PAUSED stops new trades but still lets the engine look after open positions, whereas WEEKEND
  // above forbids both.
  EXPECT_TRUE(engine.can_manage_positions());
  EXPECT_FALSE(engine.can_trade());
  EXPECT_EQ(engine.loop_interval(), 30);
  EXPECT_EQ(reports.modes(), (std::vector<std::string>{"weekend | x", "paused | User requested"}));
  EXPECT_EQ(parse_bot_mode("paused"), BotMode::PAUSED);
  EXPECT_EQ(parse_bot_mode("Paused"), std::nullopt);
}

TEST_F(EngineTest, AFailingModeCallbackIsLoggedAndTheModeStands) {
  CapturedLog log;
  EngineArgs args;
  // The exception starts inside set_mode. It has to be caught there, because neither the new mode
  // nor its log line may depend on a view that still works.
  args.on_mode_change = [](const ModeChange&) { throw std::runtime_error("view gone"); };
  TradingEngine engine(std::move(args));
  engine.set_mode(BotMode::TRADING, "Active trading hours");
  EXPECT_EQ(engine.current_mode(), BotMode::TRADING);
  EXPECT_TRUE(log.contains("Mode changed: starting -> trading (Active trading hours)"));
  EXPECT_TRUE(log.contains("Error in mode change callback: view gone"));
}

// The clock rules in their order, on the manual clock.
TEST_F(EngineTest, BotModeFollowsTheUtcClockInRuleOrder) {
  struct Case {
    common::TimePoint when;
    OrderedJson settings;
    // Compared with failure_threshold, where reaching the threshold is enough: 5 failures give
    // ERROR under the default and 4 do not, and a threshold of 0 gives ERROR with no failure at
    // all.
    int failures;
    BotMode mode;
    const char* reason;
  };
  const OrderedJson none = OrderedJson::object();
  // Several rows match more than one rule and so fix the order. Five failures on a Saturday give
  // ERROR, so failures come first. 25 December 2027 is a Saturday and reads weekend, not holiday.
  // 25 December 2026 is a Friday past its close hour of 9 and reads monitoring, so the Friday
  // close comes before the holiday. Trading hours come last: 8:00 is inside the default window,
  // 21:00 is already outside it.
  const std::vector<Case> cases{
      {utc(2024, 6, 19, 7, 59), none, 0, BotMode::OVERNIGHT, "Overnight session"},  // Wednesday
      {utc(2024, 6, 19, 8, 0), none, 0, BotMode::TRADING, "Active trading hours"},
      {utc(2024, 6, 19, 20, 59), none, 0, BotMode::TRADING, "Active trading hours"},
      {utc(2024, 6, 19, 21, 0), none, 0, BotMode::OVERNIGHT, "Overnight session"},
      {utc(2024, 6, 19, 3, 0), {{"allow_overnight", false}}, 0, BotMode::MONITORING, "Outside trading hours"},
      {utc(2024, 6, 22, 12, 0), none, 0, BotMode::WEEKEND, "Market closed (weekend)"},   // Saturday
      {utc(2024, 6, 23, 23, 0), none, 0, BotMode::WEEKEND, "Market closed (weekend)"},   // Sunday late
      {utc(2024, 6, 21, 21, 0), none, 0, BotMode::OVERNIGHT, "Overnight session"},       // Friday, no close
      {utc(2024, 6, 21, 20, 0), {{"close_friday", true}, {"friday_close_hour", 20}}, 0, BotMode::MONITORING,
       "Friday close - no new trades"},
      {utc(2024, 6, 21, 19, 59), {{"close_friday", true}, {"friday_close_hour", 20}}, 0, BotMode::TRADING,
       "Active trading hours"},
      {utc(2029, 12, 25, 10, 0), none, 0, BotMode::HOLIDAY, "Market closed (holiday)"},  // Tuesday
      {utc(2027, 12, 25, 10, 0), none, 0, BotMode::WEEKEND, "Market closed (weekend)"},  // Saturday
      {utc(2026, 12, 25, 10, 0), {{"close_friday", true}, {"friday_close_hour", 9}}, 0, BotMode::MONITORING,
       "Friday close - no new trades"},
      {utc(2025, 1, 1, 10, 0), none, 0, BotMode::HOLIDAY, "Market closed (holiday)"},
      {utc(2024, 12, 24, 10, 0), none, 0, BotMode::TRADING, "Active trading hours"},
      {utc(2024, 12, 31, 10, 0), none, 0, BotMode::TRADING, "Active trading hours"},
      {utc(2024, 6, 19, 23, 0), {{"start_hour", 22}, {"end_hour", 6}}, 0, BotMode::OVERNIGHT, "Overnight session"},
      {utc(2024, 6, 19, 3, 0), {{"start_hour", 22}, {"end_hour", 6}}, 0, BotMode::OVERNIGHT, "Overnight session"},
      {utc(2024, 6, 22, 12, 0), none, 5, BotMode::ERROR, "Too many failures (5)"},
      {utc(2024, 6, 22, 12, 0), none, 4, BotMode::WEEKEND, "Market closed (weekend)"},
      {utc(2024, 6, 19, 12, 0), {{"failure_threshold", 0}}, 0, BotMode::ERROR, "Too many failures (0)"},
  };
  for (const auto& c : cases) {
    clock->set(c.when);
    // Every row gets its own engine and its own record of reports, so the step out of STARTING is
    // the single change each row may announce.
    Reports r;
    // A row without settings gets one key that no other row uses. The engine is thus handed a
    // non-empty map, since an empty one is the case it treats differently at construction.
    TradingEngine engine(r.args(common::make_settings(nlohmann::json(c.settings.empty() ? OrderedJson{{"x", 0}}
                                                                                         : c.settings))));
    engine.set_consecutive_failures(c.failures);
    engine._update_mode();
    EXPECT_EQ(engine.current_mode(), c.mode) << common::iso_utc(c.when) << " " << c.settings.dump();
    // This must be an ASSERT because the next line reads the first element.
    ASSERT_EQ(r.modes().size(), 1u) << common::iso_utc(c.when);
    EXPECT_EQ(r.modes()[0], std::string(to_string(c.mode)) + " | " + c.reason);
  }
}

TEST_F(EngineTest, AManualPauseBeatsTheClockAndErrorStreaksUntilResumed) {
  clock->set(utc(2024, 6, 19, 12, 0));
  TradingEngine engine(reports.args());
  // Ten failures at Wednesday noon would mean ERROR by the clock rules, so staying PAUSED after
  // _update_mode() shows that the manual pause is looked at before the failure count.
  engine.set_consecutive_failures(10);
  engine.pause();
  engine._update_mode();
  EXPECT_EQ(engine.current_mode(), BotMode::PAUSED);
  // The streak has to be cleared before resuming: resume() decides the mode again at once, and
  // with ten failures still counted it would land in ERROR instead of TRADING.
  engine.set_consecutive_failures(0);
  engine.resume();
  EXPECT_EQ(engine.current_mode(), BotMode::TRADING) << "resume re-evaluates at once";
  EXPECT_EQ(reports.modes(), (std::vector<std::string>{"paused | User requested", "trading | Active trading hours"}));

  // A setting of the wrong kind reaches the caller (the loop counts it).
  engine.settings()->set("start_hour", "eight");
  // resume() lets the exception from reading the settings pass through instead of keeping the old
  // mode silently, so callers must be ready for it.
  EXPECT_THROW(engine.resume(), common::SettingsTypeError);
}

TEST_F(EngineTest, APauseOrResumeClickedWhileAPassDecidesItsModeHolds) {
  // Tuesday noon: the clock alone says trading. A pass decides its mode on
  // the trading thread while a click lands on another; each round lets the
  // pass decide once, clicks at a slightly different moment of that
  // decision, and looks at the mode once the decision is done.
  TradingEngine engine(reports.args());
  // The two threads take turns through these counters: go holds the round the pass may decide,
  // done the last round it has decided. Both start at 0, so the first round is 1.
  std::atomic<int> go{0}, done{0};
  std::atomic<bool> finished{false};
  std::thread pass([&] {
    for (int round = 1;; ++round) {
      // The pass waits here without yielding, so that its decision starts as soon as the round is
      // released. This wait is also the thread's only way out, through the finished flag tested
      // inside it.
      while (go.load() < round)
        if (finished.load()) return;
      engine._update_mode();
      done.store(round);
    }
  });
  int round = 0;
  auto click_during_a_decision = [&](auto click) {
    const int mine = ++round;
    go.store(mine);
    std::atomic<int> spin{0};
    // The delay before the click grows by 37 turns a round and wraps at 4000: 37 in round 1, 3996
    // in round 108, 33 in round 109. The clicks thus sweep across the decision instead of hitting
    // the same moment each time.
    while (spin.fetch_add(1, std::memory_order_relaxed) < (mine * 37) % 4000) {
    }
    // After the click the round still waits for done, so the caller looks at the mode when both
    // the click and the decision are over. Looking earlier would miss a late write by the pass.
    click();
    while (done.load() < mine) std::this_thread::yield();
  };
  int lost_pauses = 0, lost_resumes = 0;
  // Pause and resume alternate, so every click asks for the opposite of the mode in force and a
  // stale decision would show. Losses are counted rather than checked one by one, so a failure
  // tells how often it happened.
  for (int i = 0; i < 1500; ++i) {
    click_during_a_decision([&] { engine.pause(); });
    if (engine.current_mode() != BotMode::PAUSED) ++lost_pauses;
    click_during_a_decision([&] { engine.resume(); });
    if (engine.current_mode() != BotMode::TRADING) ++lost_resumes;
  }
  // By now the last round is done and the thread is back in its wait, where it sees the flag.
  // Without it, join() would never return.
  finished = true;
  pass.join();
  EXPECT_EQ(lost_pauses, 0) << "a pause undone by a decision taken before it";
  EXPECT_EQ(lost_resumes, 0) << "a resume undone by a decision taken before it";
}

TEST_F(EngineTest, ReportsReachTheCallbacksAndTheirFailuresStayInside) {
  CapturedLog log;
  int status_calls = 0;
  std::vector<std::pair<std::string, std::string>> errors;
  EngineArgs args;
  args.on_status_change = [&](const StatusUpdate& u) {
    ++status_calls;
    // A plain update_status() carries just the text; the running figures, the account and the
    // settings version stay unset.
    EXPECT_FALSE(u.running || u.account || u.settings_version) << u.status;
    if (u.status == "stopped") throw std::runtime_error("view closed");
  };
  args.on_error = [&](const EngineError& e) { errors.emplace_back(e.error, e.exception ? "with failure" : "without"); };
  TradingEngine engine(std::move(args));
  engine.update_status("stopped");
  engine.update_status("stopped");
  EXPECT_EQ(status_calls, 2) << "a failing callback is called again next time";
  EXPECT_EQ(log.count("Error in status callback: view closed"), 2u);

  // The exception is really thrown and caught because std::current_exception() returns an empty
  // pointer outside a handler. The log line joins the message and the exception's own text, which
  // is why "division by zero" appears twice in it.
  try {
    throw std::runtime_error("division by zero");
  } catch (...) {
    engine.report_error("Trading error: division by zero", std::current_exception());
  }
  engine.report_error("MT5 credentials not configured. Please configure in Settings.");
  EXPECT_TRUE(log.contains("Trading error: division by zero: division by zero"));
  EXPECT_TRUE(log.contains("MT5 credentials not configured. Please configure in Settings."));
  EXPECT_EQ(errors, (std::vector<std::pair<std::string, std::string>>{
                        {"Trading error: division by zero", "with failure"},
                        {"MT5 credentials not configured. Please configure in Settings.", "without"}}));

  // Without callbacks: nothing for status and trades, the error is still logged.
  TradingEngine bare;
  // Clearing after the engine is built also drops its "instance created" line, which would
  // otherwise make the check for an empty log fail.
  log.clear();
  bare.update_status("running");
  bare.report_trade({{"type", "scanning"}});
  EXPECT_TRUE(log.texts().empty());
  bare.report_error("lonely error");
  EXPECT_TRUE(log.contains("lonely error"));
}

TEST_F(EngineTest, QueriesAreEmptyWhileNotConnected) {
  TradingEngine engine;
  EXPECT_EQ(engine.get_account_info(), std::nullopt);
  EXPECT_TRUE(engine.get_positions().empty());
}

TEST_F(EngineTest, TheEngineOfTheProcessKeepsItsSettingsAndTakesOnlyGivenCallbacks) {
  // The engine belongs to the process, so one left by an earlier test would bring its own settings
  // and callbacks; the test starts by dropping it.
  reset_trading_engine();
  std::vector<std::string> seen;
  EngineArgs first;
  first.settings = common::make_settings({{"marker", 1}});
  first.on_status_change = [&](const StatusUpdate& u) { seen.push_back("first:" + u.status); };
  first.on_trade = [&](const TradeEvent&) { seen.push_back("first:trade"); };
  auto engine = get_trading_engine(std::move(first));
  EXPECT_EQ(engine_instance(), engine);

  // The second request gives new settings and a status callback but no trade callback. The
  // existing engine ignores the settings, replaces the status callback and keeps the first trade
  // callback, as the marker and the seen list show below.
  EngineArgs second;
  second.settings = common::make_settings({{"marker", 2}});
  second.on_status_change = [&](const StatusUpdate& u) { seen.push_back("second:" + u.status); };
  EXPECT_EQ(get_trading_engine(std::move(second)), engine);
  // A request without arguments must not clear the callbacks already set; the reports further down
  // would be missing if it did.
  EXPECT_EQ(get_trading_engine(), engine);
  EXPECT_EQ(engine->settings()->get(common::SettingKey<int>("marker", 0)), 1);
  engine->update_status("running");
  engine->report_trade(OrderedJson::object());
  EXPECT_EQ(seen, (std::vector<std::string>{"second:running", "first:trade"}));

  reset_trading_engine();
  EXPECT_EQ(engine_instance(), nullptr);
  EXPECT_EQ(seen.back(), "second:disconnected") << "reset disconnects";
  auto fresh = get_trading_engine();
  EXPECT_NE(fresh, engine);
  reset_trading_engine();

  // The logger is set up once: one stderr handler plus the test captures.
  auto a = setup_logger("CorvantisPro");
  auto b = setup_logger("CorvantisPro");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->sinks().size(), 2u);
  EXPECT_EQ(a->level(), spdlog::level::info);
}

TEST_F(EngineTest, ReloadMergesRaisesTheVersionAndReports) {
  CapturedLog log;
  TradingEngine engine(reports.args(common::make_settings({{"max_positions", 3}, {"keep", "me"}})));
  // An empty object is a valid reload: it changes no value but still raises the version to 1 and
  // sends a status. Its log line shows 60%, the default confidence, and the 3 positions given at
  // construction.
  EXPECT_TRUE(engine.reload_settings(OrderedJson::object()));
  EXPECT_TRUE(engine.reload_settings({{"confidence_threshold", 0.55}, {"max_positions", 4}}));
  EXPECT_EQ(engine.settings_version(), 2);
  EXPECT_TRUE(log.contains("Settings reloaded (v1): confidence=60%, max_pos=3"));
  EXPECT_TRUE(log.contains("Settings reloaded (v2): confidence=55%, max_pos=4"));
  // The reload named other keys, so this one must survive: new values are merged into the map and
  // do not replace it.
  EXPECT_EQ(engine.settings()->get(common::SettingKey<std::string>("keep", "")), "me");
  const auto statuses = reports.statuses();
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].settings_version, 1);
  EXPECT_EQ(statuses[1].settings_version, 2);

  // Settings must be a JSON object. An array makes the reload return false and log the failure,
  // with the version left at 2.
  EXPECT_FALSE(engine.reload_settings(OrderedJson::array({1, 2})));
  EXPECT_TRUE(log.mentions("Failed to reload settings: "));
  EXPECT_EQ(engine.settings_version(), 2);
  EXPECT_EQ(reports.statuses().size(), 2u) << "no status after a failed reload";
}

TEST_F(EngineTest, ReadersNeverSeeAHalfMergedReload) {
  TradingEngine engine(common::make_settings({{"a", 0}, {"b", 0}}));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      // Both keys are read from one view. Two separate reads of the live settings could fall on
      // either side of a reload and differ without anything being torn.
      const auto view = engine.settings()->view();
      // The defaults differ on purpose: if both keys were missing, -1 and -2 would still count as
      // torn instead of passing as equal.
      if (view.get(common::SettingKey<int>("a", -1)) != view.get(common::SettingKey<int>("b", -2))) ++torn;
    }
  });
  for (int i = 1; i <= 2000; ++i) engine.reload_settings({{"a", i}, {"b", i}});
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(engine.settings_version(), 2000);
}

// Views switch the trading mode while the pass builds signals in it (run
// under ThreadSanitizer too: scripts/test --tsan).
TEST_F(EngineTest, TradingModeChangesFromViewsMeetPassesThatReadIt) {
  TradingEngine engine(reports.args(credentials({{"symbols", {"EURUSD", "GBPUSD"}}})));
  // The signal generator exists only after initialize(); the test needs it to compare its mode
  // with the engine's at the end.
  ASSERT_TRUE(engine.initialize());
  const auto generator = engine.signal_generator();
  ASSERT_TRUE(generator);
  std::atomic<bool> done{false};
  std::atomic<int> signals{0};
  std::thread pass([&] {
    for (int i = 0; !done; ++i) {
      const auto s = engine._generate_signal(i % 2 ? "EURUSD" : "GBPUSD");
      if (s) {
        // Whatever moment the mode was switched, a signal must name one valid mode. Having no
        // signal at all is allowed.
        EXPECT_TRUE(parse_trading_mode(s->trading_mode)) << s->trading_mode;
      }
      // This counts finished calls, including those that gave no signal, so the views' loop can
      // end even when the market offers nothing.
      ++signals;
    }
  });
  const TradingMode modes[] = {TradingMode::BASIC, TradingMode::HYBRID, TradingMode::ML_VALIDATED};
  auto view = [&](int offset) {
    // Each view switches at least 200 times and goes on until 20 calls have finished, so the
    // switches overlap with signal building even where that is slow. The offset makes the two
    // views ask for different modes at the same step.
    for (int i = 0; i < 200 || signals < 20; ++i) engine.set_trading_mode(modes[(i + offset) % 3]);
  };
  std::thread first(view, 0), second(view, 1);
  first.join();
  second.join();
  done = true;
  pass.join();
  // Compared only after all threads have ended. Two switches that interleaved badly could leave
  // the engine on one mode and its generator on the other.
  EXPECT_EQ(generator->trading_mode(), engine.trading_mode()) << "the engine and its generator agree";
}

}  // namespace

// ---------------------------------------------------------------------------
// The chat-bot client

namespace {

using testsupport::FakeAccountServer;
using testsupport::FakeBotApi;
using testsupport::kAccountKey;
using testsupport::kBotToken;
using testsupport::kChatId;
using testsupport::kUserId;

common::EngineSettings bot_settings(const FakeAccountServer& server, OrderedJson extra = OrderedJson::object()) {
  OrderedJson s = {{"account_key", kAccountKey}, {"api_server_url", server.url()}, {"telegram_user_id", kUserId}};
  // The extra keys are written last, so a test can replace the account key or the server address
  // as well as add settings.
  for (const auto& [k, v] : extra.items()) s[k] = v;
  return common::make_settings(nlohmann::json(s));
}

TEST_F(EngineTest, TheChatClientStartsInTheModeTheSettingsChoose) {
  FakeAccountServer server;
  FakeBotApi api;
  struct Case {
    OrderedJson settings;
    bool started;
    ConnectionMode mode;
  };
  // With no choice made the client is hybrid, and when both "only" settings are true, server wins
  // over direct. Direct mode without a token cannot start, yet the mode is still the one asked
  // for.
  const std::vector<Case> cases{
      {OrderedJson::object(), true, ConnectionMode::HYBRID},
      {{{"telegram_server_only", true}, {"telegram_direct_only", true}}, true, ConnectionMode::SERVER},
      {{{"telegram_direct_only", true}, {"telegram_token", kBotToken}, {"telegram_chat_id", kChatId}},
       true,
       ConnectionMode::DIRECT},
      {{{"telegram_direct_only", true}}, false, ConnectionMode::DIRECT},  // no bot token
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    OrderedJson s = c.settings;
    // Set for every row, so that bot calls go to the local fake server.
    s["telegram_api_url"] = api.url();
    TradingEngine engine(bot_settings(server, s));
    EXPECT_EQ(engine.start_helvobot_client(), c.started);
    const auto client = engine.telegram_relay();
    ASSERT_TRUE(client) << "the client is kept even when it could not start";
    EXPECT_EQ(client->mode(), c.mode);
    EXPECT_EQ(client->running(), c.started);
    EXPECT_EQ(client->engine(), engine.chat_engine());
    // The permissions a chat gets come from the settings, closed by default.
    EXPECT_FALSE(client->allow_start_stop());
    EXPECT_FALSE(client->allow_close());
    EXPECT_TRUE(client->allow_status());
  }
}

TEST_F(EngineTest, ARunningClientIsKeptAndOverlappingStartsBuildOne) {
  FakeAccountServer server;
  CapturedLog log;
  TradingEngine engine(bot_settings(server, {{"telegram_allow_control", true}}));
  std::vector<std::thread> starters;
  // Four threads ask at once while no client is running yet. Without a guard around the check and
  // the build, each could create a client and open a session of its own.
  for (int i = 0; i < 4; ++i) starters.emplace_back([&] { engine.start_helvobot_client(); });
  for (auto& t : starters) t.join();
  const auto client = engine.telegram_relay();
  ASSERT_TRUE(client && client->running());
  EXPECT_TRUE(client->allow_start_stop());
  // The session is opened on the client's own thread; its start message says it is done.
  for (std::size_t seen = server.server.requests().size(); server.server.requests_to("/api/telegram/helvo/send").empty();
       seen = server.server.requests().size())
    ASSERT_TRUE(server.server.wait_for_requests(seen + 1));
  EXPECT_EQ(server.bodies("/api/helvo/session").size(), 1u) << "one client, one session";
  EXPECT_EQ(log.count("[OK] Helvo Bot Client started independently (mode: hybrid)"), 1u);

  // A reload reaches the client's map but grants no permission by itself.
  engine.settings()->set("telegram_allow_close", true);
  EXPECT_TRUE(engine.reload_settings({{"allow_close_positions", true}, {"pnl_alert", 5}}));
  EXPECT_TRUE(client->config()->get(common::SettingKey<bool>("allow_close_positions", false)));
  // Permissions are copied when the client is built. The client sees the reloaded key in its map,
  // but what a chat may do stays as it was until a restart.
  EXPECT_FALSE(client->allow_close());
  // Starting again while a client runs reports success and keeps that same client, so callers need
  // not check first.
  EXPECT_TRUE(engine.start_helvobot_client());
  EXPECT_EQ(engine.telegram_relay(), client);

  // A restart builds a new client from the settings as they are now.
  EXPECT_TRUE(engine.restart_helvobot_client());
  EXPECT_TRUE(log.contains("Restarting Helvo Bot client..."));
  EXPECT_NE(engine.telegram_relay(), client);
  EXPECT_FALSE(client->running());
  // telegram_allow_close was set earlier and takes effect here because the new client reads its
  // permissions again.
  EXPECT_TRUE(engine.telegram_relay()->allow_close());
  engine.telegram_relay()->stop();
}

TEST_F(EngineTest, WithoutAnAccountKeyOrOwnBotNoClientIsBuilt) {
  CapturedLog log;
  // A token without a chat id is not enough to count as the user's own bot. With no account key
  // either, nothing is built and the relay stays null, unlike direct mode without a token, where
  // the stopped client is kept.
  TradingEngine engine(common::make_settings({{"account_key", ""}, {"telegram_token", kBotToken}}));
  EXPECT_FALSE(engine.start_helvobot_client());
  EXPECT_EQ(engine.telegram_relay(), nullptr);
  EXPECT_TRUE(log.mentions("Cannot start Helvo Bot: "));
}

TEST_F(EngineTest, TheUsersOwnBotStartsWithoutAnAccountKeyAndTheServerIsNotAsked) {
  FakeAccountServer server;
  FakeBotApi api;
  TradingEngine engine(common::make_settings({{"account_key", ""},
                                              {"api_server_url", server.url()},
                                              {"telegram_user_id", ""},
                                              {"telegram_token", kBotToken},
                                              {"telegram_chat_id", kChatId},
                                              {"telegram_api_url", api.url()}}));
  ASSERT_TRUE(engine.start_helvobot_client());
  const auto client = engine.telegram_relay();
  // The mode is still hybrid: having no account key leaves the server side unused but does not
  // turn the client into a direct one.
  EXPECT_EQ(client->mode(), ConnectionMode::HYBRID);
  EXPECT_TRUE(client->running());
  api.queue(testsupport::message_update(1, "/status"));
  EXPECT_TRUE(api.wait_for_sent("<b>[STATUS] Corvantis Dad Status</b>"));
  // The client is stopped before the requests are counted, so none can arrive after the check.
  engine.stop_helvobot_client();
  EXPECT_TRUE(server.server.requests().empty()) << "no account key: the account server is never asked";
}

TEST_F(EngineTest, TheChatClientSaysGoodbyeOnceWhenTheEngineGoesAway) {
  FakeAccountServer server;
  FakeBotApi api;
  {
    TradingEngine engine(bot_settings(server, {{"telegram_direct_only", true},
                                               {"telegram_token", kBotToken},
                                               {"telegram_chat_id", kChatId},
                                               {"telegram_api_url", api.url()}}));
    ASSERT_TRUE(engine.start_helvobot_client());
    ASSERT_TRUE(api.wait_for_sent("<b>[BOT] Corvantis Helvo Bot Online</b>"));
    // The client is stopped twice, here and by the engine's destructor at the end of the block.
    // The messages are read after the block, so a second goodbye would be counted.
    engine.stop_helvobot_client();
  }  // the engine's destructor stops the client again
  const auto texts = api.sent_texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "<b>[BOT] Corvantis Helvo Bot Offline</b>\n\nRemote control has stopped."), 1);
}

TEST_F(EngineTest, TheChatBotHearsModeChangesAndErrorsAndStopsWithTrading) {
  FakeAccountServer server;
  FakeBotApi api;
  TradingEngine engine(bot_settings(server, {{"telegram_direct_only", true},
                                             {"telegram_token", kBotToken},
                                             {"telegram_chat_id", kChatId},
                                             {"telegram_api_url", api.url()},
                                             {"telegram_allow_control", true}}));
  ASSERT_TRUE(engine.start_helvobot_client());
  // The engine answers the client's commands itself.
  EXPECT_NE(engine.telegram_relay()->process_command("/pause").text.find("Trading Paused"), std::string::npos);
  EXPECT_EQ(engine.current_mode(), BotMode::PAUSED);
  EXPECT_EQ(engine.manual_mode(), BotMode::PAUSED);
  engine.report_error("Trading error: boom");
  // Messages go out on their own time; flush() has to succeed before the sent texts are read, or
  // the last ones could be missing.
  ASSERT_TRUE(engine.telegram_relay()->flush());
  const auto texts = api.sent_texts();
  auto mentions = [&](const std::string& part) {
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(part) != t.npos; });
  };
  EXPECT_TRUE(mentions("paused"));
  EXPECT_TRUE(mentions("Trading error: boom"));
}

// The account server learns what its commands really did on the terminal: a
// close, a stop change or a mode change that failed is reported as failed.
TEST_F(EngineTest, RemoteCommandsReportWhatTheEngineReallyDid) {
  TradingEngine engine(reports.args(credentials()));
  ASSERT_TRUE(engine.initialize());
  // The position is opened directly on the terminal so that the commands below have a real ticket
  // to work on.
  mt5::TradeRequest buy;
  buy.action = mt5::TRADE_ACTION_DEAL;
  buy.magic = 123456;
  buy.symbol = "EURUSD";
  buy.volume = 0.01;
  buy.type = mt5::ORDER_TYPE_BUY;
  buy.type_filling = mt5::ORDER_FILLING_FOK;
  const auto opened = terminal->order_send(buy);
  ASSERT_TRUE(opened && opened->retcode == mt5::TRADE_RETCODE_DONE);
  const long long ticket = static_cast<long long>(opened->order);
  const double bid = terminal->symbol_info_tick("EURUSD")->bid;

  HelvoBotClientOptions o;
  o.engine = engine.chat_engine();
  // All permissions are granted, so a refusal below comes from carrying out the command and not
  // from a closed permission.
  o.config = testsupport::full_permissions();
  o.server_url = "https://unused.example";
  HelvoBotClient c(o);
  struct Case {
    nlohmann::json cmd;
    bool success;
    std::string message;  // its start
  };
  // The rows share one position, so their order matters. The failing commands come first and must
  // leave it open; a stop 0.01 above the bid is refused for a buy, while one 0.01 below is
  // accepted. "Close all" only asks for confirmation and so counts as not done. The last two rows
  // close the same ticket twice, and the second time must fail.
  const std::vector<Case> cases = {
      {{{"command", "close"}, {"args", {{"ticket", 999999}}}}, false, "[X] Failed to close #999999: "},
      {{{"command", "modify_sl"}, {"args", {{"ticket", ticket}, {"price", bid + 0.01}}}}, false, "[X] Failed: "},
      {{{"command", "modify_tp"}, {"args", {{"ticket", 999999}, {"price", 1.5}}}}, false, "[X] Failed: "},
      {{{"command", "mode"}, {"args", {{"mode", "weekend"}}}}, false, "[X] Unknown mode: weekend"},
      {{{"command", "close"}, {"args", {{"ticket", "all"}}}}, false, "<b>[!] Close All Positions?</b>"},
      {{{"command", "modify_sl"}, {"args", {{"ticket", ticket}, {"price", bid - 0.01}}}}, true,
       "[OK] Stop loss modified for #"},
      {{{"command", "mode"}, {"args", {{"mode", "monitoring"}}}}, true, "[OK] Mode changed to: MONITORING"},
      {{{"command", "close"}, {"args", {{"ticket", ticket}}}}, true, "[OK] Position #"},
      {{{"command", "close"}, {"args", {{"ticket", ticket}}}}, false, "[X] Failed to close #"},  // gone now
  };
  for (const auto& k : cases) {
    const CommandResult r = c.execute_server_command(k.cmd);
    EXPECT_EQ(r.success, k.success) << k.cmd << ": " << r.message;
    // Only the start of the message is compared, because the rest holds the ticket number or the
    // reason for the failure.
    EXPECT_EQ(r.message.substr(0, k.message.size()), k.message) << k.cmd;
  }
  EXPECT_TRUE(terminal->positions_get()->empty());
}

// ---------------------------------------------------------------------------
// The position-intelligence adapter, decided at construction

TEST_F(EngineTest, ThePositionIntelligenceAdapterFollowsItsSettingsOnce) {
  {
    // The capture must exist before the engine, since the adapter writes its line during
    // construction.
    CapturedLog log;
    TradingEngine engine(common::make_settings({{"pic_confidence_threshold", 0.65}}));
    EXPECT_TRUE(engine.pic_adapter());
    EXPECT_TRUE(log.contains("PIC adapter initialized: mode=IntegrationMode.PIC_ENHANCED, confidence_threshold=0.65"));
  }
  {
    CapturedLog log;
    TradingEngine engine(common::make_settings({{"enable_pic", false}}));
    EXPECT_FALSE(engine.pic_adapter());
    // Its debug line is dropped: the engine's logger runs at INFO.
    EXPECT_TRUE(log.texts(spdlog::level::err).empty());
  }
  {
    // This switch applies to the whole process, not to one engine. It is turned back on right
    // after construction so later tests find it as before; the engine has made its choice by then
    // and stays without an adapter.
    set_pic_available(false);
    CapturedLog log;
    TradingEngine engine;
    set_pic_available(true);
    EXPECT_FALSE(engine.pic_adapter());
    EXPECT_TRUE(log.texts(spdlog::level::err).empty());
  }
}

}  // namespace

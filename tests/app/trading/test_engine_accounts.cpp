// The engine with the multi-account registry: which accounts take part, the
// cycle over them on one terminal connection (schedule, totals, failed
// switches, a stop during the sync, each synced account scanning), a
// position manager per account, the engine's own account record and its
// daily metrics and loss limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>
#include <tuple>

#include "app/common/setting_keys.h"
#include "app/trading/accounts/multi_account_manager.h"
#include "app/trading/chatbot/helvo_bot_client.h"
#include "app/trading/ml/model_manager_v2.h"
#include "app/trading/signals/signal_generator.h"
#include "app/trading/positions/position_manager.h"
#include "captured_log.h"
#include "support/forwarding_terminal.h"
#include "support/market_order.h"
#include "support/simulated_broker.h"
#include "support/waiting_secret_store.h"
#include "trading_test_support.h"

using namespace corvantis;
using namespace corvantis::trading;
using namespace corvantis::trading::testing;
using corvantis::testsupport::CapturedLog;
using common::OrderedJson;

namespace {

class EngineAccountsTest : public EngineTest {
 public:
  void SetUp() override {
    EngineTest::SetUp();
    dir = std::filesystem::path(CORVANTIS_TEST_TMP) /
          ("engine_accounts_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir);
    manager = std::make_shared<MultiAccountManager>(dir);
  }

  // A broker account registered with the manager; its id.
  std::string account(std::int64_t login, double balance, AccountStatus status, const std::string& server = kServer) {
    mt5::AccountSpec spec;
    spec.login = login;
    spec.password = "pw-" + std::to_string(login);
    spec.balance = balance;
    spec.server = server;
    EXPECT_EQ(broker->add_account(spec), login);
    const auto r = manager->register_account(login, "Sim", server, "user", spec.password, balance);
    EXPECT_TRUE(r.success) << r.message;
    manager->set_account_status(r.record->account_id, status, "test");
    return r.record->account_id;
  }

  // An engine logged in to the test account, with the manager.
  std::unique_ptr<TradingEngine> connected_engine(OrderedJson extra = OrderedJson::object()) {
    if (!extra.contains("symbols")) extra["symbols"] = {"EURUSD"};
    auto e = std::make_unique<TradingEngine>(reports.args(credentials(extra)));
    EXPECT_TRUE(e->initialize());
    e->set_multi_account_manager(manager);
    reports.clear();
    return e;
  }

  // An engine in trading mode that trades from its second pass, every
  // account in every pass, with no hedge unless `extra` asks for them.
  std::unique_ptr<TradingEngine> trading_engine(const OrderedJson& extra = OrderedJson::object()) {
    OrderedJson settings = {{"startup_warmup_seconds", 0},
                            {"auto_mode_switch", false},
                            {"enable_pic", false},
                            {"mam_sync_interval", 1},
                            {"hedge_ml_min", 100.0}};
    for (const auto& [key, value] : extra.items()) settings[key] = value;
    auto e = connected_engine(settings);
    e->set_mode(BotMode::TRADING, "test");
    return e;
  }

  // The account's own pairs (none: every configured pair) and max positions,
  // saved as the account editor saves them.
  void own_limits(const std::string& id, std::vector<std::string> pairs, int max_positions) {
    AccountConfig record;
    {
      std::scoped_lock hold(manager->lock());
      record = *manager->get_account_status(id);
    }
    record.enabled_pairs = std::move(pairs);
    record.max_positions = max_positions;
    manager->update_account(record);
  }

  // A connection of its own to an account.
  std::shared_ptr<mt5::Terminal> session_on(std::int64_t login) {
    auto session = terminal->open_session();
    mt5::InitializeParams p;
    p.login = login;
    p.password = "pw-" + std::to_string(login);
    EXPECT_TRUE(session->initialize(p));
    return session;
  }
  // A position of 0.01 lots of EURUSD opened on an account, on a connection
  // of its own; that connection.
  std::shared_ptr<mt5::Terminal> buy_on(std::int64_t login) {
    auto session = session_on(login);
    mt5::TradeRequest r;
    r.action = mt5::TRADE_ACTION_DEAL;
    r.symbol = "EURUSD";
    r.volume = 0.01;
    r.type_filling = mt5::ORDER_FILLING_FOK;
    const auto sent = session->order_send(r);
    EXPECT_TRUE(sent && sent->retcode == mt5::TRADE_RETCODE_DONE);
    return session;
  }
  // The positions open on an account, read on a connection of its own.
  std::vector<mt5::TradePosition> open_on(std::int64_t login) {
    return session_on(login)->positions_get().value_or(std::vector<mt5::TradePosition>{});
  }
  std::size_t positions_of(std::int64_t login) { return open_on(login).size(); }

  std::vector<Reports::Status> running_reports() const {
    std::vector<Reports::Status> out;
    for (const auto& s : reports.statuses())
      if (s.status == "running") out.push_back(s);
    return out;
  }

  std::filesystem::path dir;
  std::shared_ptr<MultiAccountManager> manager;
};

TEST_F(EngineAccountsTest, OnlyTradingAndConnectedAccountsTakePartInRegistryOrder) {
  const auto a = account(7100001, 10000, AccountStatus::TRADING);
  const auto b = account(7100002, 5000, AccountStatus::CONNECTED);
  account(7100003, 5000, AccountStatus::PAUSED);
  const auto d = account(7100004, 5000, AccountStatus::TRADING);
  TradingEngine engine;
  EXPECT_TRUE(engine._get_trading_accounts().empty()) << "no manager, no cycle";
  engine.set_multi_account_manager(manager);
  std::vector<std::string> ids;
  for (const auto& r : engine._get_trading_accounts()) ids.push_back(r->account_id);
  EXPECT_EQ(ids, (std::vector<std::string>{a, b, d}));
}

TEST_F(EngineAccountsTest, TheCycleKeepsThePrimaryAndVisitsSecondariesOnSchedule) {
  const auto a = account(7100001, 10000, AccountStatus::CONNECTED);
  const auto b = account(7100002, 5000, AccountStatus::TRADING);
  const auto c = account(7100003, 2500, AccountStatus::TRADING);
  auto engine = connected_engine({{"max_positions", 5}});
  CapturedLog log;  // after construction: the engine's debug lines too

  for (int pass = 1; pass <= 6; ++pass) engine->_run_pass();

  EXPECT_EQ(log.count("[MAM] Syncing 2 secondary account(s) (first read)"), 1u) << "pass 1";
  EXPECT_EQ(log.count("[MAM] Syncing 2 secondary account(s) (periodic sync)"), 2u) << "passes 3 and 6";
  EXPECT_EQ(log.count("[MAM] PRIMARY " + a + ": bal=$10,000 eq=$10,000 pos=0 trades_today=0"), 6u);
  EXPECT_EQ(log.count("[MAM] SECONDARY " + b + ": bal=$5,000 eq=$5,000 pos=0 trades_today=0"), 3u);
  EXPECT_EQ(terminal->account_info()->login, 7100001) << "the connection is back on the primary";
  EXPECT_EQ(manager->get_account_status(a)->status, AccountStatus::TRADING);
  EXPECT_TRUE(log.contains("[Account " + a + "] Status: connected → trading (Primary — persistent connection)"));

  const auto running = running_reports();
  ASSERT_EQ(running.size(), 6u);
  // Every pass is the sum of the three accounts: read in the pass (1, 3, 6),
  // else as the cycle last read them, never the primary alone.
  for (const auto& r : running) {
    ASSERT_TRUE(r.running && r.running->account);
    const RunningAccount& sum = *r.running->account;
    EXPECT_EQ(sum.of.logins, (std::vector<std::int64_t>{7100001, 7100002, 7100003}));
    EXPECT_EQ(sum.balance, 17500.0);
    EXPECT_EQ(sum.equity, 17500.0);
    EXPECT_FALSE(sum.snapshot) << "a sum is no account's snapshot";
  }
  // Each account's own limit of 4 positions holds beside the configuration's 5.
  EXPECT_EQ(running[3].running->max_positions, 12);
  EXPECT_TRUE(running[3].running->multi_account);
  EXPECT_EQ(running[3].running->account_count, 3u);

  // Each account's hard stops are sized from its own equity.
  ASSERT_TRUE(engine->position_manager_for(7100002));
  EXPECT_EQ(engine->position_manager_for(7100002)->get_risk_profile_info()->account_equity, 5000.0);
  EXPECT_EQ(engine->position_manager_for(7100003)->get_risk_profile_info()->account_equity, 2500.0);
  EXPECT_EQ(engine->position_manager_for(7100001)->get_risk_profile_info()->account_equity, 10000.0);
  (void)c;
}

TEST_F(EngineAccountsTest, EveryPassSyncsWithIntervalOneAndPositionsComeFromEachAccount) {
  account(7100001, 10000, AccountStatus::TRADING);
  account(7100002, 5000, AccountStatus::TRADING);
  auto engine = connected_engine({{"mam_sync_interval", 1}});
  // A position on the secondary, opened on a connection of its own.
  const auto session = buy_on(7100002);

  engine->_run_pass();
  engine->_run_pass();
  const auto running = running_reports();
  ASSERT_EQ(running.size(), 2u);
  EXPECT_EQ(running[1].running->positions.size(), 1u);
  const auto metrics = manager->get_account_metrics(engine->_get_trading_accounts()[1]->account_id);
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->open_positions, 1);
  // The day of both accounts (both opened today), on the dashboard and in
  // the chat's /stats alike: the primary's nothing and what the secondary's
  // position made since.
  const double secondary_day = session->account_info()->equity - 5000.0;
  EXPECT_NE(secondary_day, 0.0);
  EXPECT_NEAR(running[1].running->daily_pl.value_or(0), secondary_day, 1e-9);
  EXPECT_NEAR(engine->daily_pnl().value_or(0), secondary_day, 1e-9);
}

// A terminal whose deal history can be made to fail.
class DealsThatFail final : public testsupport::ForwardingTerminal {
 public:
  using ForwardingTerminal::ForwardingTerminal;
  using Terminal::history_deals_get;
  std::optional<std::vector<mt5::TradeDeal>> history_deals_get(const mt5::DealFilter& f) override {
    if (fail) return std::nullopt;
    return ForwardingTerminal::history_deals_get(f);
  }
  std::atomic<bool> fail{false};
};

// The day's figure while the terminal cannot tell it: the one read earlier
// the same day stands; after midnight nothing stands for the new day until
// it is read: not on the dashboard (nor its trades), not in the chat's
// /stats, not in an account's loss flag. On the single account's pass and
// in the cycle.
TEST_F(EngineAccountsTest, AKeptDayEndsAtTheRollAndADayNotKnownSetsNoLimit) {
  for (const bool cycle : {false, true}) {
    SCOPED_TRACE(cycle ? "the multi-account cycle" : "one account");
    manager = std::make_shared<MultiAccountManager>(dir / (cycle ? "cycle" : "single"));
    clock->set(common::from_seconds(static_cast<double>(kTuesdayNoonUtc)));
    std::string secondary;
    if (cycle) {
      account(7100001 + 10, 10000, AccountStatus::TRADING);
      secondary = account(7100002 + 10, 5000, AccountStatus::TRADING);
    }
    auto engine = connected_engine({{"mam_sync_interval", 1}});
    auto deals = std::make_shared<DealsThatFail>(terminal);
    mt5::set_terminal(deals);
    auto last_day = [&] { return running_reports().back().running->daily_pl; };

    engine->_run_pass();
    const auto read = engine->daily_pnl();
    ASSERT_TRUE(read);
    EXPECT_EQ(last_day(), read);
    if (cycle) {
      // The secondary was read at a loss past its limit today.
      manager->record_day(secondary, AccountDay{utc_day(clock->now()), -150.0, 5000.0});
      EXPECT_TRUE(manager->get_account_status(secondary)->is_at_loss_limit);
    }

    deals->fail = true;
    clock->advance(std::chrono::hours(1));
    engine->_run_pass();
    EXPECT_TRUE(last_day()) << "the same day: the figure read stands";
    EXPECT_TRUE(engine->daily_pnl());
    if (cycle) {
      EXPECT_TRUE(manager->get_account_status(secondary)->is_at_loss_limit);
    }

    clock->advance(std::chrono::hours(12));  // 01:00 the next day
    engine->_run_pass();
    EXPECT_FALSE(last_day());
    EXPECT_FALSE(engine->daily_pnl());
    EXPECT_FALSE(running_reports().back().running->daily_trades) << "nor the day's trades";
    if (cycle) {
      EXPECT_FALSE(manager->get_account_metrics(secondary)->day);
      EXPECT_FALSE(manager->get_account_status(secondary)->is_at_loss_limit);
    }
    mt5::set_terminal(terminal);
  }
}

TEST_F(EngineAccountsTest, AnUnreachablePrimaryEndsThePassWithoutAReport) {
  const auto a = account(7100001, 10000, AccountStatus::TRADING);
  account(7100002, 5000, AccountStatus::TRADING);
  auto engine = connected_engine();
  {
    std::scoped_lock hold(manager->lock());
    manager->get_account_status(a)->password = "changed-at-the-broker";
  }
  CapturedLog log;
  engine->_run_pass();
  EXPECT_TRUE(log.contains("[MAM] Cannot connect to primary account #7100001@Corvantis-Demo"));
  EXPECT_TRUE(running_reports().empty());
  EXPECT_EQ(engine->_active_mt5_login, std::nullopt);
  EXPECT_EQ(engine->_mam_sync_counter, 0);
  EXPECT_FALSE(log.mentions("changed-at-the-broker"));
}

TEST_F(EngineAccountsTest, AFailedSecondarySwitchNeverLeavesTheConnectionOffThePrimary) {
  account(7100001, 10000, AccountStatus::TRADING);
  const auto b = account(7100002, 5000, AccountStatus::TRADING);
  const auto c = account(7100003, 2500, AccountStatus::TRADING);
  auto engine = connected_engine({{"mam_sync_interval", 1}});
  {
    std::scoped_lock hold(manager->lock());
    manager->get_account_status(c)->password = "wrong";
  }
  CapturedLog log;
  engine->_run_pass();
  EXPECT_TRUE(log.contains("[MAM] Skipping secondary " + c + " (#7100003): MT5 switch failed"));
  EXPECT_EQ(terminal->account_info()->login, 7100001);
  EXPECT_EQ(engine->_active_mt5_login, 7100001);
  const auto running = running_reports();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].running->account->balance, 15000.0) << "the skipped account adds nothing";
  EXPECT_EQ(running[0].running->account->of.logins, (std::vector<std::int64_t>{7100001, 7100002}));
  EXPECT_EQ(manager->get_account_metrics(c), nullptr);
  (void)b;
}

TEST_F(EngineAccountsTest, AStopDuringTheSyncStillReturnsToThePrimaryAndReports) {
  account(7100001, 10000, AccountStatus::TRADING);
  account(7100002, 5000, AccountStatus::TRADING);
  auto engine = connected_engine({{"mam_sync_interval", 1}});
  engine->stop_event.set();
  CapturedLog log;
  engine->_run_pass();
  EXPECT_FALSE(log.mentions("[MAM] SECONDARY"));
  EXPECT_EQ(running_reports().size(), 1u);
  EXPECT_EQ(terminal->account_info()->login, 7100001);
}

// A start reads the registry's passwords from the secret store on the
// manager's own thread, and a locked keyring holds them back: the cycle waits
// for them rather than log in with none, and a stop ends that wait.
TEST_F(EngineAccountsTest, TheCycleWaitsForPasswordsStillInTheSecretStore) {
  account(7100001, 10000, AccountStatus::TRADING);
  account(7100002, 5000, AccountStatus::TRADING);
  ASSERT_TRUE(manager->wait_for_secrets());
  const auto previous = secrets::get_secret_store();
  auto keyring = std::make_shared<testsupport::WaitingSecretStore>(previous);
  secrets::set_secret_store(keyring);
  manager = std::make_shared<MultiAccountManager>(dir);  // the program started again
  auto engine = connected_engine({{"mam_sync_interval", 1}});
  CapturedLog log;
  auto pass_meanwhile = [&](const std::function<void()>& meanwhile) {
    std::thread pass([&] { engine->_run_pass(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    meanwhile();
    pass.join();
  };

  pass_meanwhile([&] { engine->stop_event.set(); });
  EXPECT_EQ(keyring->waiting(), 1) << "the keyring answered before the stop";
  EXPECT_FALSE(log.mentions("[MAM] Cannot connect to primary account"));
  EXPECT_TRUE(running_reports().empty()) << "a stopped wait logs in to nothing";

  engine->stop_event.clear();
  pass_meanwhile([&] { keyring->release(); });
  secrets::set_secret_store(previous);
  EXPECT_FALSE(log.mentions("[MAM] Cannot connect to primary account"));
  EXPECT_FALSE(log.mentions("MT5 switch failed"));
  EXPECT_EQ(engine->_active_mt5_login, 7100001);
  ASSERT_EQ(running_reports().size(), 1u);
  EXPECT_EQ(running_reports()[0].running->account->balance, 15000.0) << "both accounts worked";
}

// After a cycle over a secondary the connection is back on the engine's own
// account: a close from the views, and the management of that account's
// positions once it trades alone, go to its own manager, never to the one
// sized for the account visited last.
TEST_F(EngineAccountsTest, ClosesAndManagementUseTheManagerOfTheirAccount) {
  const auto own = manager->register_account(kLogin, "Sim", kServer, "user", kPassword, 10000);
  ASSERT_TRUE(own.success) << own.message;
  manager->set_account_status(own.record->account_id, AccountStatus::TRADING, "test");
  const auto secondary = account(7100002, 5000, AccountStatus::TRADING);
  auto engine = connected_engine({{"mam_sync_interval", 1}});
  engine->_run_pass();
  ASSERT_EQ(terminal->account_info()->login, kLogin);
  const auto own_pm = engine->position_manager_for(kLogin);
  const auto other_pm = engine->position_manager_for(7100002);
  ASSERT_TRUE(own_pm && other_pm);
  EXPECT_EQ(engine->position_manager(), own_pm);

  // A close asked for by a view.
  const TradeResult opened = engine->_execute_trade("EURUSD", "BUY", 0.10);
  ASSERT_TRUE(opened.success) << opened.error;
  clock->advance(std::chrono::minutes(3));
  const CloseResult closed = engine->close_position(static_cast<std::int64_t>(*opened.ticket));
  ASSERT_TRUE(closed.success) << closed.error;
  EXPECT_EQ(own_pm->get_circuit_breaker_status()->positions_closed_today, 1);
  EXPECT_NEAR(own_pm->get_circuit_breaker_status()->realized_profit -
                  own_pm->get_circuit_breaker_status()->realized_loss,
              closed.profit, 1e-9);
  EXPECT_EQ(other_pm->get_circuit_breaker_status()->positions_closed_today, 0);

  // The secondary leaves the cycle: the own account's positions are managed
  // in single-account passes, by its own manager.
  manager->set_account_status(secondary, AccountStatus::PAUSED, "test");
  const TradeResult again = engine->execute_manual_trade("EURUSD", "SELL", 0.10);
  ASSERT_TRUE(again.success) << again.error;
  engine->_run_pass();
  EXPECT_TRUE(own_pm->position_states().count(static_cast<std::int64_t>(*again.ticket)));
  EXPECT_FALSE(other_pm->position_states().count(static_cast<std::int64_t>(*again.ticket)));
}

TEST_F(EngineAccountsTest, StartSwitchesCreatedAndConnectedAccountsToTrading) {
  const auto a = account(7100001, 10000, AccountStatus::CREATED);
  const auto b = account(7100002, 5000, AccountStatus::CONNECTED);
  const auto c = account(7100003, 5000, AccountStatus::PAUSED);
  const auto d = account(7100004, 5000, AccountStatus::DISABLED);
  TradingEngine engine(reports.args(credentials({{"symbols", {"EURUSD"}}})));
  engine.set_multi_account_manager(manager);
  CapturedLog log;
  engine.start();
  engine.stop();
  EXPECT_EQ(manager->get_account_status(a)->status, AccountStatus::TRADING);
  EXPECT_EQ(manager->get_account_status(b)->status, AccountStatus::TRADING);
  EXPECT_EQ(manager->get_account_status(c)->status, AccountStatus::PAUSED);
  EXPECT_EQ(manager->get_account_status(d)->status, AccountStatus::DISABLED);
  EXPECT_TRUE(log.contains("[Account " + b + "] Status: connected → trading (Bot started — multi-account trading)"));
  EXPECT_TRUE(log.contains("[MAM] Multi-account trading enabled for 4 account(s)"));
}

TEST_F(EngineAccountsTest, EveryAccountSyncedInACycleScansAndTheCooldownPacesWholeCycles) {
  account(7100001, 10000, AccountStatus::TRADING);
  account(7100002, 5000, AccountStatus::TRADING);
  auto engine = connected_engine({{"startup_warmup_seconds", 0}, {"auto_mode_switch", false}, {"enable_pic", false}});
  engine->set_mode(BotMode::TRADING, "test");
  // The accounts the pairs were scanned on, in order.
  std::vector<std::int64_t> scanned_on;
  engine->signal_source = [&](const std::string& s) {
    scanned_on.push_back(terminal->account_info()->login);
    return make_signal(*terminal, s, "BUY", 0.8);
  };
  CapturedLog log;

  engine->_run_pass();  // warming up: nothing scans; the secondary is read for the first time
  EXPECT_TRUE(scanned_on.empty());
  reports.clear();

  // Pass 2: the primary opens a trade, which syncs the secondary at once
  // (outside the periodic interval); the secondary scans in the same cycle,
  // moments after the primary's scan, and opens its own trade.
  clock->advance(std::chrono::seconds(10));
  engine->_run_pass();
  EXPECT_EQ(log.count("[MAM] Syncing 1 secondary account(s) (trade replication)"), 1u);
  EXPECT_EQ(scanned_on, (std::vector<std::int64_t>{7100001, 7100002}));
  EXPECT_EQ(positions_of(7100001), 1u);
  EXPECT_EQ(positions_of(7100002), 1u);
  EXPECT_EQ(running_reports().back().running->daily_trades, 2);
  // Each fill is reported with the account it went to.
  std::vector<std::optional<std::int64_t>> filled_on;
  for (const auto& t : reports.trades())
    if (t.type() == "trade_executed") filled_on.push_back(t.login);
  EXPECT_EQ(filled_on, (std::vector<std::optional<std::int64_t>>{7100001, 7100002}));

  // Pass 3, one second later: the periodic sync visits the secondary, but the
  // cooldown holds the whole cycle back, the secondary's scan included.
  clock->advance(std::chrono::seconds(1));
  engine->_run_pass();
  EXPECT_EQ(log.count("[MAM] Syncing 1 secondary account(s) (periodic sync)"), 1u);
  EXPECT_TRUE(log.mentions("[MAM] SECONDARY "));
  EXPECT_EQ(scanned_on.size(), 2u);
  EXPECT_EQ(terminal->account_info()->login, 7100001);
}

// The candles a pass asks the terminal for: (account, symbol, bars).
class CandleRequests final : public testsupport::ForwardingTerminal {
 public:
  using ForwardingTerminal::ForwardingTerminal;
  std::optional<std::vector<mt5::Rate>> copy_rates_from_pos(const std::string& s, int tf, int pos, int n) override {
    const auto info = account_info();
    asked.emplace_back(info ? info->login : 0, s, n);
    return ForwardingTerminal::copy_rates_from_pos(s, tf, pos, n);
  }
  std::size_t count(std::int64_t login, int bars) const {
    return static_cast<std::size_t>(std::count_if(asked.begin(), asked.end(), [&](const auto& a) {
      return std::get<0>(a) == login && std::get<1>(a) == "EURUSD" && std::get<2>(a) == bars;
    }));
  }
  std::vector<std::tuple<std::int64_t, std::string, int>> asked;
};

// The accounts of a cycle on one server share its candles: the first account
// fetches them, the next only checks the newest bar; an account on another
// server fetches its own, and the next cycle starts afresh. Every account
// still scans on its own login.
TEST_F(EngineAccountsTest, TheAccountsOfACycleShareTheCandlesOfTheirServer) {
  account(7100001, 10000, AccountStatus::TRADING);
  account(7100002, 5000, AccountStatus::TRADING);
  account(7100003, 5000, AccountStatus::TRADING, "Other-Live");
  auto engine = connected_engine({{"startup_warmup_seconds", 0},
                                  {"auto_mode_switch", false},
                                  {"enable_pic", false},
                                  {"mam_sync_interval", 1},
                                  {"confidence_threshold", 100.0}});
  engine->set_mode(BotMode::TRADING, "test");
  auto requests = std::make_shared<CandleRequests>(terminal);
  mt5::set_terminal(requests);
  engine->_run_pass();  // warming up: nothing scans
  for (int cycle = 1; cycle <= 2; ++cycle) {
    requests->asked.clear();
    clock->advance(std::chrono::seconds(10));
    engine->_run_pass();
    EXPECT_EQ(requests->count(7100001, 500), 1u) << cycle;
    EXPECT_EQ(requests->count(7100002, 500), 0u) << cycle;
    EXPECT_EQ(requests->count(7100002, 1), 1u) << cycle << ": the newest bar, checked on the account's own login";
    EXPECT_EQ(requests->count(7100003, 500), 1u) << cycle << ": another server";
    EXPECT_EQ(terminal->account_info()->login, 7100001);
  }
}

// Every account of a cycle gets the prediction of the model files as the
// cycle found them: a model file replaced between two cycles reaches every
// account of the next one. The accounts handed the same candles share one
// prediction, recorded once; another server's account gets its own. The files are looked at once per cycle, and a
// model type the pair has no file of is reported once, not for every
// account and pass.
TEST_F(EngineAccountsTest, EveryAccountOfACyclePredictsWithTheModelFilesAsTheCycleFoundThem) {
  namespace fs = std::filesystem;
  const fs::path fixture = fs::path(CORVANTIS_FIXTURES) / "models";
  const fs::path models = dir / "models", before = dir / "models-before";
  for (const fs::path& folder : {models, before}) {
    fs::create_directories(folder);
    fs::copy_file(fixture / "EURUSD_all.lgb.txt", folder / "EURUSD_all.lgb.txt");
    fs::copy_file(fixture / "EURUSD_all.json", folder / "EURUSD_all.json");
  }
  testsupport::use_ml_models(models);
  account(7100001, 10000, AccountStatus::TRADING);
  account(7100002, 5000, AccountStatus::TRADING);
  account(7100003, 5000, AccountStatus::TRADING, "Other-Live");
  auto engine = connected_engine({{"startup_warmup_seconds", 0},
                                  {"auto_mode_switch", false},
                                  {"enable_pic", false},
                                  {"mam_sync_interval", 1},
                                  {"trading_mode", "ml_validated"},
                                  {"timeframe", "H1"},
                                  {"confidence_threshold", 100.0}});
  engine->set_mode(BotMode::TRADING, "test");
  const auto manager = std::get<std::shared_ptr<ml::ModelManagerV2>>(engine->model_loader());
  // What a manager of its own reads from a folder, over the cycle's candles.
  auto answer_of = [&](const fs::path& folder) {
    ml::ModelManagerV2 own(folder);
    const auto rates = terminal->copy_rates_from_pos("EURUSD", mt5::TIMEFRAME_H1, 0, 500);
    return own.get_ensemble_prediction("EURUSD", *_mt5_rates_to_dataframe(*rates)).confidence;
  };
  CapturedLog log;
  std::size_t refusals = 0, rereads = 0;  // of the engine's manager
  auto count_lines = [&] {
    refusals += log.count("[ModelManager] No trend model metadata for EURUSD");
    for (const auto& t : log.texts(spdlog::level::info))
      rereads += t.ends_with("changed: the EURUSD all model is read again at its next use");
    log.clear();
  };
  engine->_run_pass();  // warming up: nothing scans
  for (int cycle = 1; cycle <= 2; ++cycle) {
    SCOPED_TRACE(cycle);
    clock->advance(std::chrono::seconds(10));
    if (cycle == 2) {
      fs::copy_file(fixture / "members/lgbm_binary.lgb.txt", models / "EURUSD_all.lgb.txt",
                    fs::copy_options::overwrite_existing);
    }
    const std::size_t earlier = manager->prediction_history("EURUSD").size();
    reports.clear();
    engine->_run_pass();
    count_lines();
    const auto history = manager->prediction_history("EURUSD");
    ASSERT_EQ(history.size(), earlier + 2) << "one look at each server's candles, whatever the number of accounts";
    const double expected = answer_of(models);
    if (cycle == 2) {
      EXPECT_NE(expected, answer_of(before)) << "the new file answers otherwise";
    }
    for (std::size_t i = earlier; i < history.size(); ++i) EXPECT_EQ(history[i].confidence, expected) << i;
    // Every account is told the signal of that prediction (here held back by
    // the threshold), the same for each.
    std::map<std::int64_t, double> told;
    for (const auto& t : reports.trades())
      if (t.data.value("type", "") == "signal_rejected" && t.login) told[*t.login] = t.data["confidence"].get<double>();
    ASSERT_EQ(told.size(), 3u);
    for (const auto& [login, confidence] : told) EXPECT_EQ(confidence, told.begin()->second) << login;
    log.clear();
  }
  EXPECT_EQ(refusals, 1u);
  EXPECT_EQ(rereads, 1u);
}

// A restart keeps each account's daily trade limit: the count of the day of
// every account comes from that account's own opening deals, not from zero.
TEST_F(EngineAccountsTest, EachAccountsTradesOfTheDayComeFromItsDealsAfterARestart) {
  account(7100001, 10000, AccountStatus::TRADING);
  account(7100002, 5000, AccountStatus::TRADING);
  const OrderedJson settings = {{"startup_warmup_seconds", 0}, {"auto_mode_switch", false}, {"enable_pic", false},
                                {"max_trades_per_day", 1}, {"allow_multiple", true}, {"mam_sync_interval", 1}};
  auto trade_a_day = [&](TradingEngine& engine) {
    engine.set_mode(BotMode::TRADING, "test");
    engine.signal_source = [&](const std::string& s) { return make_signal(*terminal, s, "BUY", 0.8); };
    engine._run_pass();  // warming up
    clock->advance(std::chrono::seconds(10));
    engine._run_pass();
  };
  {
    auto engine = connected_engine(settings);
    engine->start();
    engine->stop();
    engine->stop_event.clear();  // the passes below run here
    trade_a_day(*engine);
  }
  ASSERT_EQ(positions_of(7100001), 1u);
  ASSERT_EQ(positions_of(7100002), 1u);

  clock->advance(std::chrono::minutes(90));  // past the pair's cooldown
  auto engine = connected_engine(settings);
  engine->start();
  engine->stop();
  engine->stop_event.clear();
  trade_a_day(*engine);
  EXPECT_EQ(positions_of(7100001), 1u) << "the primary's limit of one trade held";
  EXPECT_EQ(positions_of(7100002), 1u) << "the secondary's limit of one trade held";
  EXPECT_EQ(engine->trades_today(7100001), 1);
  EXPECT_EQ(engine->trades_today(7100002), 1);
  EXPECT_EQ(running_reports().back().running->daily_trades, 2);
  // Every account of the cycle at its day's limit: the status names each.
  const std::string stopped = "ACC_001: Daily trade limit reached (1/1); ACC_002: Daily trade limit reached (1/1): no new "
                              "trades until 00:00 UTC";
  EXPECT_EQ(running_reports().back().running->daily_limit.value_or(""), stopped);
  EXPECT_EQ(engine->daily_limit_status(), stopped);
}

// A Stop and Start within the hour after a trade keeps each account's pair
// waiting: the cooldowns come back from each account's own opening deals.
TEST_F(EngineAccountsTest, EachAccountsPairCooldownsHoldAcrossAStopAndStart) {
  account(7100001, 10000, AccountStatus::TRADING);
  account(7100002, 5000, AccountStatus::TRADING);
  auto engine = connected_engine({{"startup_warmup_seconds", 0}, {"auto_mode_switch", false}, {"enable_pic", false},
                                  {"allow_multiple", true}, {"mam_sync_interval", 1}, {"symbols", {"EURUSD"}}});
  auto start_and_trade = [&] {
    engine->start();
    engine->stop();
    engine->stop_event.clear();  // the passes below run here
    engine->set_mode(BotMode::TRADING, "test");
    engine->signal_source = [&](const std::string& s) { return make_signal(*terminal, s, "BUY", 0.8); };
    engine->_run_pass();  // warming up
    clock->advance(std::chrono::seconds(10));
    engine->_run_pass();
  };
  start_and_trade();
  ASSERT_EQ(positions_of(7100001), 1u);
  ASSERT_EQ(positions_of(7100002), 1u);
  clock->advance(std::chrono::minutes(10));
  start_and_trade();
  EXPECT_EQ(positions_of(7100001), 1u) << "EURUSD traded 10 minutes before";
  EXPECT_EQ(positions_of(7100002), 1u) << "EURUSD traded 10 minutes before";
}

// The bar-confirmation gate counts one look at the market a cycle: the
// accounts on one server share each cycle's sighting and its answer, and an
// account on another server counts its own server's series. None trades
// before the third cycle, and every one of them trades then.
TEST_F(EngineAccountsTest, TheConfirmationGateCountsOneLookACycleWhateverTheNumberOfAccounts) {
  const std::vector<std::int64_t> logins{7100001, 7100002, 7100003, 7100004};
  for (const auto login : logins)
    account(login, 10000, AccountStatus::TRADING, login == 7100004 ? "Other-Live" : kServer);
  auto engine =
      trading_engine({{"trading_mode", "basic"}, {"multi_bar_confirmation", 3}, {"enable_stability_check", false}});
  engine->signal_source = [&](const std::string& s) { return make_signal(*terminal, s, "BUY", 0.8); };
  engine->_run_pass();  // warming up: nothing scans

  const std::string cycles[] = {"New signal (BUY), confirmation pending (0/3 bars)", "Pending confirmation (2/3 bars)",
                                ""};
  for (const std::string& pending : cycles) {
    SCOPED_TRACE(pending.empty() ? "confirmed" : pending);
    reports.clear();
    clock->advance(std::chrono::seconds(10));
    engine->_run_pass();
    std::map<std::int64_t, std::string> told;
    for (const auto& t : reports.trades())
      if (t.type() == "signal_pending_confirmation" && t.login) told[*t.login] = t.data["reason"].get<std::string>();
    for (const auto login : logins) {
      if (pending.empty()) {
        EXPECT_FALSE(told.count(login)) << login;
      } else {
        EXPECT_EQ(told[login], pending) << login;
      }
      EXPECT_EQ(positions_of(login), pending.empty() ? 1u : 0u) << login;
    }
  }
}

// Each account's hedges are its own: the second account hedges a pair the
// first one hedges, and a pair of its own; every hedge is watched on its
// account's turn and closed on its account, never looked for on another.
TEST_F(EngineAccountsTest, EachAccountsHedgesAreWatchedOnItsTurnAndClosedOnIt) {
  const auto a = account(7100001, 10000, AccountStatus::TRADING);
  const auto b = account(7100002, 10000, AccountStatus::TRADING);
  own_limits(a, {"EURUSD"}, 4);
  const std::vector<std::string> others{"GBPUSD", "USDJPY", "AUDUSD", "USDCAD", "NZDUSD"};
  std::vector<std::string> symbols{"EURUSD"};
  symbols.insert(symbols.end(), others.begin(), others.end());
  auto engine = trading_engine({{"symbols", symbols},
                                {"enable_stability_check", false},
                                {"confidence_threshold", 0.2},
                                {"min_lot_size", 0.01},
                                {"hedge_ml_min", 0.0},
                                {"hedge_tech_max", 0.0},
                                {"hedge_disagreement", 0.0}});
  // The engine's signal goes against the pair's technical vote, far from its
  // confidence; once `agree`, as sure as the vote: the hedges' signals have
  // realigned.
  bool agree = false;
  auto vote_of = [&](const std::string& s) {
    const auto rates = engine->data_fetcher()->fetch_candles(s, engine->settings()->get(common::keys::TIMEFRAME), 500);
    return engine->signal_generator()->_generate_technical_signal(s, *rates);
  };
  engine->signal_source = [&](const std::string& s) -> std::optional<EngineSignal> {
    const auto [vote, sure] = vote_of(s);
    if (vote == SignalType::NEUTRAL) return std::nullopt;
    const double confidence = agree ? sure / 100.0 : sure >= 65 ? 0.30 : 0.95;
    return make_signal(*terminal, s, vote == SignalType::BUY ? "SELL" : "BUY", confidence);
  };
  auto sides = [&](std::int64_t login) {
    std::map<std::string, int> out;  // "EURUSD BUY" -> positions
    for (const auto& p : open_on(login)) ++out[p.symbol + (p.type == mt5::POSITION_TYPE_BUY ? " BUY" : " SELL")];
    return out;
  };
  engine->_run_pass();  // warming up
  clock->advance(std::chrono::seconds(10));
  // The secondary's pair of its own: one whose technical vote leans now.
  ASSERT_NE(vote_of("EURUSD").first, SignalType::NEUTRAL);
  const auto own = std::find_if(others.begin(), others.end(),
                                [&](const std::string& p) { return vote_of(p).first != SignalType::NEUTRAL; });
  ASSERT_NE(own, others.end());
  own_limits(b, {"EURUSD", *own}, 4);
  engine->_run_pass();
  std::vector<std::pair<std::int64_t, std::string>> hedged;
  for (const auto& t : reports.trades())
    if (t.type() == "hedge_created") hedged.emplace_back(t.login.value_or(0), t.data["symbol"].get<std::string>());
  EXPECT_EQ(hedged, (std::vector<std::pair<std::int64_t, std::string>>{{7100001, "EURUSD"},
                                                                       {7100002, "EURUSD"},
                                                                       {7100002, *own}}));
  ASSERT_EQ(positions_of(7100001), 2u) << "the entry and its hedge";
  ASSERT_EQ(positions_of(7100002), 4u);
  auto entries = [&](std::int64_t login) {
    // The entry's side: the side of the first position of each pair.
    std::map<std::string, int> out;
    std::set<std::string> seen;
    for (const auto& p : open_on(login))
      if (seen.insert(p.symbol).second) ++out[p.symbol + (p.type == mt5::POSITION_TYPE_BUY ? " BUY" : " SELL")];
    return out;
  };
  const auto entries_a = entries(7100001), entries_b = entries(7100002);

  clock->advance(std::chrono::seconds(10));
  engine->_run_pass();
  EXPECT_EQ(positions_of(7100001), 2u) << "the signals still disagree";
  EXPECT_EQ(positions_of(7100002), 4u);

  agree = true;
  CapturedLog log;
  clock->advance(std::chrono::seconds(10));
  engine->_run_pass();
  EXPECT_EQ(sides(7100001), entries_a) << "its hedge closed on its own turn";
  EXPECT_EQ(sides(7100002), entries_b) << "both of its hedges closed on its own turn";
  EXPECT_FALSE(log.mentions("Failed to close hedge"));
  EXPECT_EQ(terminal->account_info()->login, 7100001);
}

// A reversal's cooldown is its own account's: after a loss-limit close on
// each of two accounts in one cycle, each of them reverses its position.
TEST_F(EngineAccountsTest, EachAccountReversesItsOwnPairWhateverAnotherReversed) {
  const std::vector<std::int64_t> logins{7100001, 7100002};
  for (const auto login : logins) account(login, 10000, AccountStatus::TRADING);
  auto engine = trading_engine({{"min_lot_size", 0.01}});
  for (const auto login : logins) {
    auto session = terminal->open_session();
    ASSERT_TRUE(session->initialize({login, "pw-" + std::to_string(login), std::string(kServer), std::nullopt}));
    ASSERT_NE(testsupport::send_market_order(*session, "EURUSD", mt5::ORDER_TYPE_BUY, 0.03, 0, 123456), 0u);
  }
  engine->signal_source = [&](const std::string& s) { return make_signal(*terminal, s, "SELL", 0.7); };
  engine->decision_source = [](const OpenPosition& position) {
    PositionManagerDecision d;
    d.ticket = position.ticket;
    d.changes = {PositionAction::close(PositionActionType::CLOSE_LOSS_LIMIT, position.ticket, "Dynamic pip stop (x)")};
    return d;
  };
  engine->_run_pass();
  for (const auto login : logins) {
    const auto open = open_on(login);
    ASSERT_EQ(open.size(), 1u) << login << ": the buy closed, the reversal open";
    EXPECT_EQ(open.front().type, mt5::POSITION_TYPE_SELL) << login;
  }
}

// With several accounts every event about a position names the position's
// account (the feed says "· account N" by it): the engine's closes, partial
// closes and stop changes on each account's turn, a close made at the broker,
// and a close asked between passes (the chat's /close, the position dialog),
// which goes to the cycle's primary whatever account the engine started on.
TEST_F(EngineAccountsTest, EveryEventAboutAPositionNamesItsAccount) {
  // The engine starts on the first registered account, which its user paused.
  const auto first = manager->register_account(kLogin, "Sim", kServer, "user", kPassword, 10000);
  ASSERT_TRUE(first.success) << first.message;
  manager->set_account_status(first.record->account_id, AccountStatus::PAUSED, "test");
  const std::vector<std::int64_t> logins{7100001, 7100002};
  for (const auto login : logins) account(login, 10000, AccountStatus::TRADING);
  auto engine = trading_engine({{"min_lot_size", 0.01}});
  engine->signal_source = [](const std::string&) { return std::optional<EngineSignal>(); };
  std::map<std::uint64_t, std::pair<std::int64_t, int>> owner;  // ticket -> its account, its place there
  for (const auto login : logins) {
    auto session = terminal->open_session();
    ASSERT_TRUE(session->initialize({login, "pw-" + std::to_string(login), std::string(kServer), std::nullopt}));
    for (int i = 0; i < 4; ++i) {
      const auto ticket = testsupport::send_market_order(*session, "EURUSD", mt5::ORDER_TYPE_BUY, 0.04, 0, 123456);
      ASSERT_NE(ticket, 0u);
      owner[ticket] = {login, i};
    }
  }
  auto ticket_of = [&](std::int64_t login, int place) {
    for (const auto& [ticket, o] : owner)
      if (o == std::pair{login, place}) return ticket;
    return std::uint64_t{0};
  };
  // On each account: the first position closed at its loss limit, half of
  // the second closed, the third's stop moved; the fourth is left alone.
  engine->decision_source = [&](const OpenPosition& position) {
    PositionManagerDecision d;
    d.ticket = position.ticket;
    const double pip = 0.0001;
    switch (owner.at(position.ticket).second) {
      case 0:
        d.changes = {PositionAction::close(PositionActionType::CLOSE_LOSS_LIMIT, position.ticket, "Loss limit")};
        break;
      case 1: d.changes = {PositionAction::partial(0.02, "Half")}; break;
      case 2: d.changes = {PositionAction::modify_sl(position.current - 30 * pip, "Trailing")}; break;
      default: break;
    }
    return d;
  };
  engine->_run_pass();
  engine->decision_source = nullptr;
  // The fourth closed by hand at the broker, found on each account's turn.
  for (const auto login : logins) {
    auto session = terminal->open_session();
    ASSERT_TRUE(session->initialize({login, "pw-" + std::to_string(login), std::string(kServer), std::nullopt}));
    const auto open = session->positions_get().value();
    const auto fourth = std::find_if(open.begin(), open.end(),
                                     [&](const mt5::TradePosition& p) { return p.ticket == ticket_of(login, 3); });
    ASSERT_NE(fourth, open.end());
    mt5::TradeRequest r;
    r.action = mt5::TRADE_ACTION_DEAL;
    r.symbol = fourth->symbol;
    r.volume = fourth->volume;
    r.type = mt5::ORDER_TYPE_SELL;
    r.position = fourth->ticket;
    r.type_filling = mt5::ORDER_FILLING_FOK;
    ASSERT_EQ(session->order_send(r)->retcode, mt5::TRADE_RETCODE_DONE);
  }
  clock->advance(std::chrono::seconds(10));
  engine->_run_pass();
  // Between passes, from another thread: the third of the primary.
  ASSERT_EQ(terminal->account_info()->login, logins.front());
  std::thread([&] { EXPECT_TRUE(engine->close_position(ticket_of(logins.front(), 2)).success); }).join();

  std::multiset<std::string> kinds;
  for (const auto& t : reports.trades()) {
    if (!t.data.contains("ticket")) continue;
    const auto ticket = t.data["ticket"].get<std::uint64_t>();
    SCOPED_TRACE(t.data.dump());
    ASSERT_TRUE(owner.count(ticket));
    const std::int64_t login = owner.at(ticket).first;
    kinds.insert(t.type() + (t.data.contains("closed_by") ? " by " + t.data["closed_by"].get<std::string>() : "") +
                 " #" + std::to_string(login));
    EXPECT_EQ(t.login, login);
    EXPECT_EQ(t.pass_accounts, 2u);
  }
  for (const auto login : logins)
    for (const std::string kind : {"loss_limit_close", "partial_close", "position_modified", "position_closed by hand"})
      EXPECT_TRUE(kinds.count(kind + " #" + std::to_string(login))) << kind << " on " << login;
  EXPECT_EQ(kinds.count("position_closed #" + std::to_string(logins.front())), 3u)
      << "the loss-limit close, the half and the close asked between passes";
}

// /stats and the dashboard's cards speak of the accounts of one report and
// say whose: in a cycle the day's trades and P/L are both the sum over its
// accounts; an account trading alone afterwards never shows the cycle's
// kept sum as its own day.
TEST_F(EngineAccountsTest, StatsAndTheKeptDayAreOfTheAccountsTheySayTheyAreOf) {
  account(7100001, 10000, AccountStatus::TRADING);
  const auto b = account(7100002, 5000, AccountStatus::TRADING);
  // The engine's own account is the cycle's primary: it trades alone after.
  auto engine = trading_engine({{"mt5_login", 7100001}, {"mt5_password", "pw-7100001"}});
  engine->signal_source = [&](const std::string& s) { return make_signal(*terminal, s, "BUY", 0.8); };
  HelvoBotClientOptions options;
  options.engine = engine->chat_engine();
  options.server_url = "https://unused.example";
  HelvoBotClient chat(options);
  auto stats_has = [&](const std::string& part) {
    const std::string stats = chat.cmd_stats();
    EXPECT_NE(stats.find(part), std::string::npos) << stats;
  };
  engine->_run_pass();  // warming up
  clock->advance(std::chrono::seconds(10));
  engine->_run_pass();  // each account opens a trade
  const RunningStatus sum = *running_reports().back().running;
  ASSERT_EQ(positions_of(7100002), 1u);
  ASSERT_EQ(sum.daily_trades, 2);
  ASSERT_TRUE(sum.daily_pl);
  stats_has("<b>Accounts:</b> sum of 7100001 + 7100002\n<b>Trades:</b> 2\n");
  EXPECT_EQ(engine->daily_pnl(), sum.daily_pl);

  // The secondary leaves the cycle; the primary's day cannot be read.
  manager->set_account_status(b, AccountStatus::PAUSED, "test");
  auto deals = std::make_shared<DealsThatFail>(terminal);
  deals->fail = true;
  mt5::set_terminal(deals);
  clock->advance(std::chrono::seconds(10));
  engine->_run_pass();
  const RunningStatus alone = *running_reports().back().running;
  ASSERT_TRUE(alone.account);
  EXPECT_EQ(alone.account->of.logins, std::vector<std::int64_t>{7100001});
  EXPECT_FALSE(alone.daily_pl) << "the two accounts' sum is not the primary's day";
  EXPECT_FALSE(engine->daily_pnl());
  ASSERT_TRUE(alone.daily_trades) << "its books read earlier today stand";
  stats_has("<b>Account:</b> 7100001\n<b>Trades:</b> " + std::to_string(*alone.daily_trades) + "\n<b>P/L:</b> —\n");
  mt5::set_terminal(terminal);
}

// A terminal whose deal history or position list fails while the connection
// is on one of the accounts named.
class ReadsThatFailOn final : public testsupport::ForwardingTerminal {
 public:
  using ForwardingTerminal::ForwardingTerminal;
  using Terminal::history_deals_get;
  std::optional<std::vector<mt5::TradeDeal>> history_deals_get(const mt5::DealFilter& f) override {
    if (on(no_deals)) return std::nullopt;
    return ForwardingTerminal::history_deals_get(f);
  }
  std::optional<std::vector<mt5::TradePosition>> positions_get(const mt5::PositionFilter& f) override {
    if (on(no_positions)) return std::nullopt;
    return ForwardingTerminal::positions_get(f);
  }
  std::set<std::int64_t> no_deals, no_positions;

 private:
  bool on(const std::set<std::int64_t>& logins) {
    const auto info = inner().account_info();
    return info && logins.count(info->login);
  }
};

// A sum with a part not known is not known: an account whose day's books
// cannot be read makes the cycle's trades and P/L "—" on the dashboard and
// in /stats, never the others' count; an account whose positions cannot be
// read is left out of the report, which says of how many accounts it is,
// rather than add no positions and its room for it.
TEST_F(EngineAccountsTest, ASumWithAnAccountNotToldIsNotKnownOrLeavesItOut) {
  account(7100001, 10000, AccountStatus::TRADING);
  account(7100002, 5000, AccountStatus::TRADING);
  account(7100003, 5000, AccountStatus::TRADING);
  auto engine = trading_engine();
  auto reads = std::make_shared<ReadsThatFailOn>(terminal);
  mt5::set_terminal(reads);
  engine->signal_source = [&](const std::string& s) { return make_signal(*terminal, s, "BUY", 0.8); };
  HelvoBotClientOptions options;
  options.engine = engine->chat_engine();
  options.server_url = "https://unused.example";
  HelvoBotClient chat(options);
  engine->_run_pass();  // warming up
  clock->advance(std::chrono::seconds(10));
  engine->_run_pass();  // each account opens a trade
  ASSERT_EQ(running_reports().back().running->daily_trades, 3);

  struct Step {
    const char* what;
    std::set<std::int64_t> no_deals, no_positions;
    std::vector<std::int64_t> of;
    std::optional<long long> trades;  // none: not known
    std::size_t positions;
    int max_positions;
    double balance;
  };
  const Step steps[] = {
      // The next day: the third account's books of it cannot be read.
      {"a day not told", {7100003}, {}, {7100001, 7100002, 7100003}, std::nullopt, 3, 12, 20000},
      {"positions not told", {}, {7100002}, {7100001, 7100003}, 0, 2, 8, 15000},
      {"the primary's positions not told", {}, {7100001}, {7100002, 7100003}, 0, 2, 8, 10000},
  };
  clock->advance(std::chrono::hours(13));
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    reads->no_deals = step.no_deals;
    reads->no_positions = step.no_positions;
    clock->advance(std::chrono::seconds(70));
    engine->_run_pass();
    const RunningStatus r = *running_reports().back().running;
    ASSERT_TRUE(r.account);
    EXPECT_EQ(r.account->of.logins, step.of);
    EXPECT_EQ(r.daily_trades, step.trades);
    EXPECT_EQ(r.positions.size(), step.positions);
    EXPECT_EQ(r.max_positions, step.max_positions);
    EXPECT_NEAR(r.account->balance, step.balance, 5.0);  // the spreads of three fills
    const std::string stats = chat.cmd_stats();
    const std::string trades = step.trades ? std::to_string(*step.trades) : "—";
    EXPECT_NE(stats.find("<b>Trades:</b> " + trades + "\n"), std::string::npos) << stats;
    if (!step.trades) {
      EXPECT_NE(stats.find("<b>P/L:</b> —\n"), std::string::npos) << stats;
    }
  }
  mt5::set_terminal(terminal);
}

// The chat's /balance and /positions say whose figures they are: in a cycle
// each account's own lines as its turn read them (the connection rests on
// the primary between passes), an account not read said as not read, never
// $0; a close asked between passes for another account's position says
// whose it is and leaves it open.
TEST_F(EngineAccountsTest, ChatBalanceAndPositionsAreEachAccountsOwn) {
  account(7100001, 10000, AccountStatus::TRADING);
  account(7100002, 5000, AccountStatus::TRADING);
  auto engine = connected_engine({{"mam_sync_interval", 1}});
  auto reads = std::make_shared<ReadsThatFailOn>(terminal);
  mt5::set_terminal(reads);
  const auto session = buy_on(7100002);
  const std::int64_t ticket = open_on(7100002).at(0).ticket;
  HelvoBotClientOptions options;
  options.engine = engine->chat_engine();
  options.server_url = "https://unused.example";
  options.config = common::make_settings({{"allow_balance", true}, {"allow_positions", true}});
  HelvoBotClient chat(options);
  // The part of a reply about one account: from its head to the next.
  auto part_of = [](const std::string& reply, std::int64_t login) {
    const auto from = reply.find("<b>Account " + std::to_string(login) + "</b>");
    if (from == std::string::npos) return std::string();
    return reply.substr(from, reply.find("<b>Account ", from + 1) - from);
  };

  engine->_run_pass();
  ASSERT_EQ(terminal->account_info()->login, 7100001) << "between passes the connection rests on the primary";
  const std::string balance = chat.cmd_balance();
  EXPECT_NE(balance.find("<b>Accounts:</b> 7100001 + 7100002\n"), std::string::npos) << balance;
  EXPECT_NE(part_of(balance, 7100001).find("<b>Balance:</b> $10,000.00\n"), std::string::npos) << balance;
  // The secondary's own balance as the broker keeps it (its fill paid a commission).
  const double secondary = session->account_info()->balance;
  ASSERT_LT(secondary, 5000.0);
  EXPECT_NE(part_of(balance, 7100002).find("<b>Balance:</b> $" + common::format_thousands(secondary, 2) + "\n"),
            std::string::npos)
      << balance;
  const std::string positions = chat.cmd_positions().text;
  EXPECT_NE(positions.find("Open Positions (1)"), std::string::npos) << positions;
  EXPECT_NE(positions.find("<b>Accounts:</b> 7100001 + 7100002\n"), std::string::npos) << positions;
  EXPECT_NE(part_of(positions, 7100001).find("No open positions"), std::string::npos) << positions;
  EXPECT_NE(part_of(positions, 7100002).find("#" + std::to_string(ticket)), std::string::npos) << positions;

  // The position dialog's and the chat's close reach the engine between
  // passes, on the primary's connection.
  const CloseResult close = engine->close_position(ticket);
  EXPECT_FALSE(close.success);
  EXPECT_EQ(close.error, "Position " + std::to_string(ticket) +
                             " belongs to account 7100002, not to account 7100001 that orders from here go to: it "
                             "cannot be closed from here");
  EXPECT_EQ(positions_of(7100002), 1u);

  // The secondary's positions not told: its figures are not read, and the
  // total of the positions is not known.
  reads->no_positions = {7100002};
  clock->advance(std::chrono::seconds(70));
  engine->_run_pass();
  const std::string unread = chat.cmd_balance();
  EXPECT_NE(part_of(unread, 7100002).find("[--] Not read yet"), std::string::npos) << unread;
  EXPECT_EQ(part_of(unread, 7100002).find("$"), std::string::npos) << unread;
  const std::string unread_positions = chat.cmd_positions().text;
  EXPECT_NE(unread_positions.find("Total P/L: —\n"), std::string::npos) << unread_positions;
  EXPECT_NE(part_of(unread_positions, 7100002).find("[--] Not read yet"), std::string::npos) << unread_positions;
  mt5::set_terminal(terminal);
}

// A run that drops from the cycle to one account works on the engine's own
// account again: the connection goes back from the cycle's primary, the
// pass reports that account's figures and its orders go to it.
TEST_F(EngineAccountsTest, ASinglePassAfterTheCycleWorksOnTheEnginesOwnAccount) {
  account(7100001, 10000, AccountStatus::TRADING);
  const auto b = account(7100002, 5000, AccountStatus::TRADING);
  auto engine = trading_engine();
  engine->signal_source = [&](const std::string& s) { return make_signal(*terminal, s, "BUY", 0.8); };
  engine->_run_pass();  // warming up
  ASSERT_EQ(terminal->account_info()->login, 7100001) << "the cycle rests on its primary";
  manager->set_account_status(b, AccountStatus::PAUSED, "test");
  clock->advance(std::chrono::seconds(10));
  engine->_run_pass();
  EXPECT_EQ(terminal->account_info()->login, kLogin);
  const RunningStatus alone = *running_reports().back().running;
  ASSERT_TRUE(alone.account);
  EXPECT_EQ(alone.account->of.logins, std::vector<std::int64_t>{kLogin});
  EXPECT_EQ(terminal->positions_get()->size(), 1u) << "the pass's opening went to its account";
  EXPECT_EQ(positions_of(7100001), 0u);
}

// A cycle's report counts each account's own limits: every pair one of its
// accounts trades, more than eight included, with its scanner line; the sum
// of each account's own max positions and of the day's trade limits; and a
// pair's cooldown only while every account that trades the pair waits.
TEST_F(EngineAccountsTest, TheReportCountsEachAccountsOwnPairsAndLimits) {
  const std::vector<std::string> nine{"EURUSD", "GBPUSD", "USDJPY", "USDCHF", "USDCAD",
                                      "AUDUSD", "NZDUSD", "EURGBP", "EURJPY"};
  own_limits(account(7100001, 10000, AccountStatus::TRADING), {"EURUSD"}, 4);
  own_limits(account(7100002, 5000, AccountStatus::TRADING), {}, 1);
  own_limits(account(7100003, 5000, AccountStatus::TRADING), {"EURUSD", "EURJPY"}, 3);
  auto engine = trading_engine({{"symbols", nine}, {"max_positions", 5}, {"max_trades_per_day", 20}});
  std::set<std::int64_t> opening;  // the accounts whose EURUSD signal comes
  engine->signal_source = [&](const std::string& s) -> std::optional<EngineSignal> {
    if (s != "EURUSD" || !opening.count(terminal->account_info()->login)) return std::nullopt;
    return make_signal(*terminal, s, "BUY", 0.8);
  };
  auto report = [&] { return *running_reports().back().running; };
  auto cooldown = [&](const RunningStatus& r) -> std::optional<double> {
    for (const auto& [pair, line] : r.symbols_data)
      if (pair == "EURUSD") return line.cooldown_minutes;
    ADD_FAILURE() << "no EURUSD line";
    return std::nullopt;
  };

  engine->_run_pass();
  const RunningStatus first = report();
  EXPECT_EQ(first.symbols, nine);
  std::vector<std::string> lines;
  for (const auto& [pair, line] : first.symbols_data) lines.push_back(pair);
  EXPECT_EQ(lines, nine) << "every pair traded has its scanner line";
  EXPECT_EQ(first.max_positions, 4 + 1 + 3);
  EXPECT_EQ(first.max_trades_per_day, 3 * 20);

  // The last account of the cycle opens EURUSD: the others may still.
  opening = {7100003};
  clock->advance(std::chrono::seconds(10));
  engine->_run_pass();
  ASSERT_EQ(positions_of(7100003), 1u);
  EXPECT_EQ(cooldown(report()), std::nullopt);
  EXPECT_EQ(report().daily_trades, 1);

  opening = {7100001, 7100002, 7100003};
  clock->advance(std::chrono::seconds(10));
  engine->_run_pass();
  ASSERT_EQ(positions_of(7100001), 1u);
  ASSERT_EQ(positions_of(7100002), 1u);
  EXPECT_EQ(cooldown(report()), 60.0) << "every account that trades it waits";
}

// A registered account whose day reached 2 % of its start opens nothing
// more that day though its own limit is 5 %: on the single account's pass
// (the account the terminal is on) and on its turn in the cycle, where the
// other account still opens. The stop names the limit that acted, and
// holds when the day recovers later.
TEST_F(EngineAccountsTest, ARegisteredAccountsDayAtTwoPercentOfItsStartStopsItsOpenings) {
  auto tick = [](std::int64_t t, double bid, double ask) {
    mt5::Tick k;
    k.time = t;
    k.time_msc = t * 1000;
    k.bid = bid;
    k.ask = ask;
    return k;
  };
  for (const bool cycle : {false, true}) {
    SCOPED_TRACE(cycle ? "the multi-account cycle" : "one account");
    manager = std::make_shared<MultiAccountManager>(dir / (cycle ? "cycle" : "single"));
    clock->set(common::from_seconds(static_cast<double>(kTuesdayNoonUtc)));
    // 1 lot of EURUSD bought at noon, 27 pips down a minute later, back at
    // noon plus two minutes.
    ASSERT_TRUE(broker->script_ticks("EURUSD", {tick(kTuesdayNoonUtc - 60, 1.08000, 1.08010),
                                                tick(kTuesdayNoonUtc + 60, 1.07740, 1.07750),
                                                tick(kTuesdayNoonUtc + 120, 1.08010, 1.08020)}));
    const std::int64_t loser = cycle ? 7100022 : 7100012, other = 7100021;
    if (cycle) account(other, 10000, AccountStatus::TRADING);
    const auto id = account(loser, 10000, AccountStatus::TRADING);
    {
      AccountConfig record;
      {
        std::scoped_lock hold(manager->lock());
        record = *manager->get_account_status(id);
      }
      record.max_daily_loss_pct = 5.0;
      record.max_daily_loss_usd = 500.0;
      manager->update_account(record);
    }
    {
      auto side = terminal->open_session();
      mt5::InitializeParams p;
      p.login = loser;
      p.password = "pw-" + std::to_string(loser);
      ASSERT_TRUE(side->initialize(p));
      ASSERT_NE(testsupport::market_order(*side, "EURUSD", mt5::ORDER_TYPE_BUY, 1.0), 0u);
    }
    OrderedJson settings = {{"symbols", {"GBPUSD"}}, {"max_daily_loss", 5.0}};
    if (!cycle) settings.update({{"mt5_login", loser}, {"mt5_password", "pw-" + std::to_string(loser)}});
    auto engine = trading_engine(settings);
    engine->signal_source = [&](const std::string& s) { return make_signal(*terminal, s, "BUY", 0.8); };
    engine->_run_pass();  // warming up

    const std::string stop = "Registered account's daily loss limit reached (-2.7% of the day's start, limit 2.0%)";
    for (const int minute : {1, 2}) {
      SCOPED_TRACE(minute == 1 ? "at -2.7 %" : "recovered");
      clock->set(common::from_seconds(static_cast<double>(kTuesdayNoonUtc + 60 * minute)));
      engine->_run_pass();
      EXPECT_EQ(positions_of(loser), 1u) << "its EURUSD only";
      if (cycle) {
        EXPECT_EQ(positions_of(other), 1u) << "the other account opens its GBPUSD";
      }
      const auto limit = running_reports().back().running->daily_limit;
      ASSERT_TRUE(limit);
      EXPECT_EQ(*limit, cycle ? id + ": " + stop + ": no new trades on " + id + " until 00:00 UTC"
                              : stop + ": no new trades until 00:00 UTC");
    }
    if (!cycle) {
      const auto manual = engine->execute_manual_trade("GBPUSD", "BUY", 0.01);
      EXPECT_FALSE(manual.success);
      EXPECT_NE(manual.error.find(stop), std::string::npos) << manual.error;
    }
    mt5::set_terminal(terminal);
  }
}

// The views save an account in place, under the manager's lock, while the
// cycle runs: the cycle reads what it needs of the records under that lock
// only (ThreadSanitizer watches the two threads here).
TEST_F(EngineAccountsTest, AnAccountSavedWhileTheCycleRunsIsReadOnlyUnderTheLock) {
  const auto a = account(7100001, 10000, AccountStatus::TRADING);
  const auto b = account(7100002, 5000, AccountStatus::TRADING);
  auto engine = connected_engine({{"mam_sync_interval", 1}});
  std::atomic<bool> done{false};
  std::thread editor([&] {
    while (!done)
      for (const auto& id : {a, b}) {
        AccountConfig edited;
        {
          std::scoped_lock hold(manager->lock());
          edited = *manager->get_account_status(id);
        }
        edited.max_lot_size = edited.max_lot_size == 0.5 ? 0.4 : 0.5;
        manager->update_account(edited);
      }
  });
  for (int pass = 0; pass < 4; ++pass) engine->_run_pass();
  done = true;
  editor.join();
  EXPECT_EQ(running_reports().size(), 4u);
}

// ---------------------------------------------------------------------------
// An engine built for one account of the registry

TEST_F(EngineAccountsTest, AnAccountsEngineLogsInWithTheRecordAndKeepsItsStatus) {
  const auto id = account(7100002, 5000, AccountStatus::CREATED);
  EngineArgs args = reports.args(common::make_settings({{"symbols", {"EURUSD"}}}));
  args.account_id = id;
  args.account_config = manager->get_account_status(id);
  TradingEngine engine(std::move(args));
  engine.set_multi_account_manager(manager);
  CapturedLog log;
  ASSERT_TRUE(engine.initialize());
  EXPECT_TRUE(log.contains("Using multi-account credentials for account: " + id));
  EXPECT_TRUE(log.contains("Connecting to MT5... (account 7100002@Corvantis-Demo)"));
  EXPECT_EQ(engine.get_account_info()->login, 7100002);
  EXPECT_EQ(manager->get_account_status(id)->status, AccountStatus::CONNECTED);
  EXPECT_FALSE(log.mentions("pw-7100002"));

  // Engine statuses map to account statuses, exactly.
  for (const auto& [text, status] : std::vector<std::pair<std::string, AccountStatus>>{
           {"trading", AccountStatus::TRADING},
           {"paused", AccountStatus::PAUSED},
           {"initializing", AccountStatus::CREATED},
           {"stopped", AccountStatus::DISABLED},
           {"CONNECTED", AccountStatus::DISABLED}}) {
    engine._update_account_status(text);
    EXPECT_EQ(manager->get_account_status(id)->status, status) << text;
  }
}

// The day's P/L of the engine's account is the day's one figure: equity
// against the equity at UTC midnight (not against the balance at Start),
// here with 0.01 lots of EURUSD bought on Monday evening and held over
// midnight on the test's own prices.
TEST_F(EngineAccountsTest, DailyMetricsAndTheLossLimitOfTheEnginesAccount) {
  const std::int64_t monday_evening = kTuesdayNoonUtc - 14 * 3600, midnight = kTuesdayNoonUtc - 12 * 3600;
  auto tick = [](std::int64_t t, double bid, double ask) {
    mt5::Tick k;
    k.time = t;
    k.time_msc = t * 1000;
    k.bid = bid;
    k.ask = ask;
    return k;
  };
  ASSERT_TRUE(broker->script_ticks("EURUSD", {tick(monday_evening, 1.07990, 1.08000), tick(midnight, 1.08100, 1.08110),
                                              tick(kTuesdayNoonUtc - 60, 1.07090, 1.07100),
                                              tick(kTuesdayNoonUtc + 1800, 1.07198, 1.07208)}));
  clock->set(common::from_seconds(static_cast<double>(monday_evening)));
  const auto id = account(7100002, 500, AccountStatus::TRADING);
  const auto record = manager->get_account_status(id);
  EngineArgs args = reports.args(common::make_settings({{"symbols", {"EURUSD"}}, {"min_lot_size", 0.01}}));
  args.account_id = id;
  args.account_config = record;
  TradingEngine engine(std::move(args));

  // No manager: nothing at all.
  engine.update_daily_metrics();
  engine.set_multi_account_manager(manager);
  ASSERT_TRUE(engine.initialize());
  // Bought as a pass trading overnight would.
  engine.set_mode(BotMode::TRADING, "test");
  ASSERT_TRUE(engine._execute_trade("EURUSD", "BUY", 0.01).success);
  // The engine runs at midnight: the equity then is the day's start.
  clock->set(common::from_seconds(static_cast<double>(midnight)));
  const double at_midnight = terminal->account_info()->equity;
  engine.get_daily_pnl();
  clock->set(common::from_seconds(static_cast<double>(kTuesdayNoonUtc)));
  // Its start balance (Start is now) says nothing of the day.
  record->starting_daily_equity = terminal->account_info()->balance;
  // Without a metrics entry nothing is written and nothing pauses.
  engine.update_daily_metrics();
  EXPECT_EQ(manager->get_account_metrics(id), nullptr);
  EXPECT_NE(engine.current_mode(), BotMode::PAUSED);

  // 101 pips down on 0.01 lots since midnight (up 1.00 then, down 9.10
  // now): -10.10, -2.0 % of the day's start (500.89); the swap charged at
  // midnight belongs to the day before.
  manager->update_account_metrics(id, 0, std::nullopt, 0, 0, 0);
  const auto [amount, percent] = engine.get_daily_pnl();
  EXPECT_NEAR(amount, -10.10, 1e-6);
  EXPECT_NEAR(percent, -10.10 / at_midnight * 100.0, 1e-9);
  EXPECT_NEAR(engine.read_day_pl().value_or(0), amount, 1e-9) << "the dashboard's and the chat's figure";
  engine.update_daily_metrics();
  const auto account_now = terminal->account_info();
  const auto m = manager->get_account_metrics(id);
  EXPECT_EQ(m->equity, account_now->equity);
  EXPECT_EQ(m->balance, account_now->balance);
  EXPECT_NEAR(m->daily_pnl, -10.10, 1e-6);
  EXPECT_NEAR(manager->get_account_status(id)->daily_pnl_pct, percent, 1e-9);
  EXPECT_EQ(engine.current_mode(), BotMode::PAUSED);
  ASSERT_FALSE(reports.modes().empty());
  EXPECT_EQ(reports.modes().back(), "paused | Daily loss limit hit: -2.0%");
  EXPECT_EQ(manager->get_account_status(id)->status, AccountStatus::PAUSED);

  // 90.2 pips down: -1.8 % does not pause.
  engine.resume();
  record->status = AccountStatus::TRADING;
  clock->set(common::from_seconds(static_cast<double>(kTuesdayNoonUtc + 1800)));
  EXPECT_NEAR(engine.get_daily_pnl().second, -9.02 / at_midnight * 100.0, 1e-9);
  engine.update_daily_metrics();
  EXPECT_NE(engine.current_mode(), BotMode::PAUSED);
}

TEST_F(EngineAccountsTest, WithoutAnAccountIdOrConnectionTheMetricsStayNeutral) {
  const auto id = account(7100002, 490, AccountStatus::TRADING);
  manager->update_account_metrics(id, 100, AccountDay{utc_day(common::now()), 5, 100}, 2, 10, 90);
  TradingEngine no_id;
  no_id.set_multi_account_manager(manager);
  CapturedLog log;
  no_id.update_daily_metrics();
  EXPECT_TRUE(log.texts().empty());
  EXPECT_EQ(manager->get_account_metrics(id)->equity, 100.0);

  EngineArgs args;
  args.account_id = id;
  TradingEngine not_connected(std::move(args));
  not_connected.set_multi_account_manager(manager);
  EXPECT_EQ(not_connected.get_daily_pnl(), (std::pair<double, double>{0.0, 0.0}));
  not_connected.update_daily_metrics();
  const auto m = manager->get_account_metrics(id);
  EXPECT_EQ(m->equity, 0.0);
  EXPECT_EQ(m->open_positions, 0);
  EXPECT_EQ(m->daily_pnl, 5.0) << "a day it cannot tell keeps the figure read today";
  EXPECT_EQ(m->margin_percentage, 10.0) << "kept";
}

}  // namespace

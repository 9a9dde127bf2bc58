// The simulated broker's state file: restarts, damaged files, credentials.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <cmath>

#include <nlohmann/json.hpp>

#include "platform/secrets/secret_store.h"
#include "sim_fixture.h"

namespace corvantis::mt5::testing {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A secret store that keeps its secrets "across runs" (for the test's life).
class LastingStore final : public secrets::SecretStore {
 public:
  bool store(const std::string& k, const std::string& v) override { return inner.store(k, v); }
  std::optional<std::string> lookup(const std::string& k) override { return inner.lookup(k); }
  bool remove(const std::string& k) override { return inner.remove(k); }
  bool persistent() const override { return true; }
  std::string backend_name() const override { return "test"; }
  secrets::MemorySecretStore inner;
};

class State : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    dir = fs::path(CORVANTIS_TEST_TMP) / ("mt5_state_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    file = dir / "broker_state.json";
  }
  void TearDown() override {
    SimTest::TearDown();
    secrets::set_secret_store(nullptr);
    fs::remove_all(dir);
  }
  SimulatorOptions options(bool write_behind = true) {
    SimulatorOptions o;
    o.state_file = file;
    o.write_behind = write_behind;
    o.use_secret_store = false;
    return o;
  }
  void restart(const SimulatorOptions& o) {
    term.reset();
    broker.reset();
    start(o);
  }
  fs::path dir, file;
};

TEST_F(State, BalancesPositionsAndHistorySurviveARestart) {
  start(options());
  const std::int64_t demo = term->account_info()->login;
  const Tick t = *term->symbol_info_tick("EURUSD");
  TradeRequest r = market("EURUSD", ORDER_TYPE_BUY, 0.3);
  r.sl = t.bid - 0.004;
  const std::uint64_t kept = send_ok(r).order;
  const std::uint64_t closed = send_ok(market("USDJPY", ORDER_TYPE_SELL, 0.2, ORDER_FILLING_IOC)).order;
  advance(600);
  send_ok(close_of(position(closed), 0.0, ORDER_FILLING_IOC));
  ASSERT_TRUE(term->symbol_select("EURCHF", true));
  const auto positions = *term->positions_get();
  const auto deals = *term->history_deals_get(common::from_seconds(0), common::from_seconds(4e9));
  const double balance = term->account_info()->balance;

  restart(options());
  EXPECT_EQ(term->account_info()->login, demo);
  EXPECT_EQ(term->account_info()->balance, balance);
  auto after = *term->positions_get();
  ASSERT_EQ(after.size(), positions.size());
  EXPECT_EQ(after[0].ticket, kept);
  EXPECT_EQ(after[0].sl, positions[0].sl);
  EXPECT_EQ(after[0].price_open, positions[0].price_open);
  EXPECT_EQ(after[0].time_msc, positions[0].time_msc);
  auto deals_after = *term->history_deals_get(common::from_seconds(0), common::from_seconds(4e9));
  ASSERT_EQ(deals_after.size(), deals.size());
  for (std::size_t i = 0; i < deals.size(); ++i) {
    EXPECT_EQ(deals_after[i].ticket, deals[i].ticket);
    EXPECT_EQ(deals_after[i].profit, deals[i].profit);
    EXPECT_EQ(deals_after[i].price, deals[i].price);
  }
  EXPECT_TRUE(term->symbol_info("EURCHF")->visible);
  // New tickets continue after the old ones.
  EXPECT_GT(send_ok(market("EURUSD", ORDER_TYPE_BUY, 0.1)).order, closed);

  // The file is for the user only. (With the secret store switched off, as
  // here, the demo password is kept in the file; with a store it is not.)
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto demo_creds = broker->demo_credentials();
  ASSERT_TRUE(demo_creds);
  SimulatedTerminal again(broker);
  InitializeParams p;
  p.login = demo_creds->login;
  p.password = demo_creds->password;
  p.server = demo_creds->server;
  EXPECT_TRUE(again.initialize(p)) << "the demo password works after a restart";
}

TEST_F(State, WritesEachChangeBeforeReturningWhenAsked) {
  start(options(false));
  const std::uint64_t ticket = send_ok(market("EURUSD", ORDER_TYPE_BUY, 0.1)).order;
  const auto doc = nlohmann::json::parse(read_all(file));
  ASSERT_EQ(doc["accounts"][0]["positions"].size(), 1u);
  EXPECT_EQ(doc["accounts"][0]["positions"][0]["ticket"], ticket);
}

TEST_F(State, StopsThatFireWhileTheProgramIsAwayAreApplied) {
  start(options());
  const Tick t = *term->symbol_info_tick("GBPUSD");
  TradeRequest r = market("GBPUSD", ORDER_TYPE_SELL, 0.1);
  r.sl = std::round((t.ask + 0.0008) * 1e5) / 1e5;
  const std::uint64_t ticket = send_ok(r).order;
  restart(options());
  advance(7 * kDay);
  restart(options());
  EXPECT_TRUE(term->positions_get()->empty());
  DealFilter f;
  f.position = ticket;
  EXPECT_EQ(term->history_deals_get(f)->back().reason, DEAL_REASON_SL);
}

TEST_F(State, DamagedFilesAreMovedAsideNotLost) {
  struct Case {
    const char* name;
    const char* content;
    const char* aside_marker;
  };
  for (const Case& c : {Case{"not JSON", "{ this is not json", ".corrupt-"},
                        Case{"not a state file", "{\"accounts\": 3}", ".invalid-"},
                        Case{"position on an unknown symbol",
                             R"({"format":"corvantis-simulated-broker","version":1,"terminal_login":1,"demo_login":1,
                                 "next_login":2,"next_order":1,"next_deal":1,"accounts":[{"login":1,"server":"S","name":"N",
                                 "currency":"USD","leverage":100,"trade_mode":0,"balance":5,"processed_until":0,
                                 "password":{"salt":"00","hash":"00","iterations":1},"deals":[],
                                 "positions":[{"ticket":1,"time_msc":0,"time_update_msc":0,"type":0,"magic":0,"identifier":1,
                                 "reason":0,"volume":1,"price_open":1,"sl":0,"tp":0,"swap":0,"symbol":"FOO","comment":""}]}]})",
                             ".invalid-"}}) {
    term.reset();
    broker.reset();
    fs::remove_all(dir);
    fs::create_directories(dir);
    { std::ofstream(file) << c.content; }
    start(options());
    bool kept = false;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().find(c.aside_marker) != std::string::npos) {
        kept = true;
        EXPECT_EQ(read_all(e.path()), c.content) << c.name;
      }
    }
    EXPECT_TRUE(kept) << c.name;
    EXPECT_EQ(term->account_info()->balance, 10000.0) << c.name << ": a fresh demo account";
    broker->flush();
    EXPECT_TRUE(fs::exists(file)) << c.name;
  }
}

TEST_F(State, AStateFileThatCannotBeReadIsNotWrittenOver) {
  fs::create_directories(file / "inner");  // a folder in the state file's place
  start(options(false));
  EXPECT_EQ(term->account_info()->balance, 10000.0);
  send_ok(market("EURUSD", ORDER_TYPE_BUY, 0.1));
  broker->flush();
  EXPECT_TRUE(fs::is_directory(file / "inner"));
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path(), file) << "nothing moved or written beside it";
}

TEST_F(State, EachInvalidFileMovedAsideKeepsItsOwnCopy) {
  for (const char* content : {"{\"accounts\": 1}", "{\"accounts\": 2}"}) {
    term.reset();
    broker.reset();
    { std::ofstream(file) << content; }
    start(options());
  }
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().find(".invalid-") != std::string::npos) kept.push_back(read_all(e.path()));
  }
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"{\"accounts\": 1}", "{\"accounts\": 2}"}));
}

TEST_F(State, DemoPasswordGoesToALastingSecretStore) {
  auto store = std::make_shared<LastingStore>();
  secrets::set_secret_store(store);
  SimulatorOptions o = options();
  o.use_secret_store = true;
  broker = std::make_shared<SimulatedBroker>(o);
  auto creds = broker->demo_credentials();
  ASSERT_TRUE(creds);
  broker->flush();
  EXPECT_EQ(read_all(file).find(creds->password), std::string::npos);
  EXPECT_EQ(store->lookup("mt5-simulator/" + std::to_string(creds->login) + "/password"), creds->password);
  broker.reset();

  // Without a lasting store the password stays in the owner-only file.
  secrets::set_secret_store(std::make_shared<secrets::MemorySecretStore>());
  fs::remove(file);
  broker = std::make_shared<SimulatedBroker>(o);
  creds = broker->demo_credentials();
  ASSERT_TRUE(creds);
  broker->flush();
  EXPECT_NE(read_all(file).find(creds->password), std::string::npos);
}

TEST_F(State, TheDefaultBackendKeepsItsStateInTheUsersFolder) {
  const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", dir.c_str(), 1);
  secrets::set_secret_store(std::make_shared<secrets::MemorySecretStore>());
  reset_terminal();
  auto t = terminal();
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->initialize());
  EXPECT_TRUE(t->account_info());
  EXPECT_TRUE(t->symbol_info("EURUSD.m")) << "broker names carry a suffix";
  const fs::path state = dir / ".corvantis" / "simulator" / "broker_state.json";
  ASSERT_TRUE(fs::exists(state));
  EXPECT_EQ(fs::status(state).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(state.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  reset_terminal();
  ::setenv("HOME", old_home.c_str(), 1);
}

}  // namespace
}  // namespace corvantis::mt5::testing

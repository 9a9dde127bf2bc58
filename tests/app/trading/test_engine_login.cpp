// The engine's logins when a password is known to be missing (a locked
// keyring, a registration whose new password was never kept): no login is
// tried with none, the failure reaches the views as "login_failed" once,
// and a later login that works reaches them as "connected".
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "app/trading/accounts/multi_account_manager.h"
#include "app/trading/config/config_manager.h"
#include "engine_test_support.h"
#include "platform/secrets/secret_store.h"
#include "support/forwarding_terminal.h"

using namespace corvantis;
using namespace corvantis::trading;
using namespace corvantis::trading::testing;
using common::OrderedJson;

namespace {

// Counts the logins the engine asks of the terminal, and those without a
// password.
class LoginCountingTerminal final : public testsupport::ForwardingTerminal {
 public:
  using ForwardingTerminal::ForwardingTerminal;
  bool initialize(const mt5::InitializeParams& p) override {
    ++logins;
    if (p.login && (!p.password || p.password->empty())) ++without_password;
    return ForwardingTerminal::initialize(p);
  }
  bool login(std::int64_t l, const std::string& pw, const std::string& s, std::optional<int> t) override {
    ++logins;
    if (pw.empty()) ++without_password;
    return ForwardingTerminal::login(l, pw, s, t);
  }
  std::atomic<int> logins{0};
  std::atomic<int> without_password{0};
};

class EngineLoginTest : public EngineTest {
 public:
  void SetUp() override {
    EngineTest::SetUp();
    dir = std::filesystem::path(home()) / "accounts";
    keyring = std::make_shared<secrets::MemorySecretStore>();
    secrets::set_secret_store(keyring);
    key = terminal_password_key(OrderedJson(kLogin), OrderedJson(kServer));
    counting = std::make_shared<LoginCountingTerminal>(terminal);
    mt5::set_terminal(counting);
  }
  void TearDown() override {
    manager.reset();
    secrets::set_secret_store(nullptr);
    EngineTest::TearDown();
  }

  // The test account in the registry (and `second`, when given, after it),
  // as a start finds them after an earlier run registered them; `pending`:
  // that run was killed before the keyring kept the test account's new
  // password.
  void registry_with_the_account(bool pending, std::optional<std::int64_t> second = std::nullopt) {
    auto entry = [](const char* id, std::int64_t login) {
      return OrderedJson{{"account_id", id},          {"account_number", login},  {"broker_name", "Sim"},
                         {"server_name", kServer},    {"username", "user"},       {"initial_equity", 10000.0},
                         {"current_equity", 10000.0}, {"account_leverage", 50.0}, {"status", "trading"}};
    };
    OrderedJson registry = {{"ACC_001", entry("ACC_001", kLogin)}};
    if (pending) registry["ACC_001"]["password_pending"] = true;
    if (second) registry["ACC_002"] = entry("ACC_002", *second);
    std::filesystem::create_directories(dir);
    common::write_json_atomic(dir / "account_registry.json", registry);
    manager = std::make_shared<MultiAccountManager>(dir);
    ASSERT_TRUE(manager->wait_for_secrets());
  }

  std::filesystem::path dir;
  std::shared_ptr<secrets::MemorySecretStore> keyring;
  std::string key;
  std::shared_ptr<LoginCountingTerminal> counting;
  std::shared_ptr<MultiAccountManager> manager;
};

TEST_F(EngineLoginTest, AStartNeverLogsInWithNoneForAPasswordItKnowsIsMissing) {
  const std::string locked = "the keyring is locked: unlock it and start again";
  struct Case {
    const char* name;
    bool registered;  // a registered account, its password the manager's; else the configuration's reference
    bool pending;     // the registry marks a newer password than the keyring's
    bool unlocks;     // the keyring holds the password and is unlocked when asked again
    std::string why;
  };
  for (const Case& c :
       {Case{"a registered account behind a locked keyring", true, false, true, locked},
        Case{"the configuration's password behind a locked keyring", false, false, true, locked},
        Case{"a registered account whose new password was never kept", true, true, false,
             "its last password was never kept: remove the account and add it again with its password"}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    keyring->set_locked(false);
    keyring->store(key, c.pending ? "an-older-password" : kPassword);
    keyring->set_locked(true);
    manager.reset();
    if (c.registered) registry_with_the_account(c.pending);
    // What the dashboard hands the engine: the record's password, empty
    // while the keyring kept it back, or the configuration's reference.
    const OrderedJson password = c.registered ? OrderedJson("") : OrderedJson{{SECRET_REF_MEMBER, key}};
    reports.clear();
    counting->logins = 0;
    TradingEngine engine(reports.args(common::make_settings(
        {{"mt5_login", kLogin}, {"mt5_password", password}, {"mt5_server", kServer}, {"symbols", {"EURUSD"}}})));
    if (manager) engine.set_multi_account_manager(manager);
    const int unlocks_asked = keyring->unlock_requests();

    EXPECT_FALSE(engine.initialize());
    const std::string error = "MT5 login not attempted for account 7001234@Corvantis-Demo: " + c.why;
    EXPECT_EQ(reports.errors(), std::vector<std::string>{error});
    EXPECT_EQ(reports.status_names(), (std::vector<std::string>{"initializing", "login_failed"}));
    EXPECT_EQ(reports.statuses().back().detail, error);
    EXPECT_EQ(counting->logins, 0) << "the terminal was asked to log in";
    EXPECT_FALSE(engine.is_connected());
    EXPECT_EQ(engine.last_error(), error);
    if (manager) {
      EXPECT_EQ(manager->get_account_status("ACC_001")->status, AccountStatus::CREATED)
          << "the registry still says the account is trading";
    }
    if (!c.unlocks) continue;
    EXPECT_GT(keyring->unlock_requests(), unlocks_asked) << "the start asked for the unlock again";

    // Unlocked when asked at the next start: the password comes in.
    keyring->set_locked(true, true);
    reports.clear();
    EXPECT_TRUE(engine.initialize());
    EXPECT_EQ(reports.status_names(), (std::vector<std::string>{"initializing", "connected"}));
    EXPECT_EQ(counting->without_password, 0);
  }
}

// In the multi-account cycle the same: the primary behind a locked keyring is
// not tried as none; its failure is told once however many passes try, and
// its first login that works is told as "connected".
TEST_F(EngineLoginTest, TheCycleToldOnceOfAFailedLoginAndAgainWhenItWorks) {
  constexpr std::int64_t kSecond = 7001299;
  testsupport::add_test_account(*broker, kSecond, "Second-Pw-2", 5000.0);
  keyring->store(key, kPassword);
  keyring->store(terminal_password_key(OrderedJson(kSecond), OrderedJson(kServer)), "Second-Pw-2");
  keyring->set_locked(true);
  registry_with_the_account(false, kSecond);
  TradingEngine engine(reports.args(credentials({{"symbols", {"EURUSD"}}})));
  ASSERT_TRUE(engine.initialize());
  engine.set_multi_account_manager(manager);
  reports.clear();
  counting->logins = 0;

  engine._run_pass();
  engine._run_pass();
  const std::string error = "MT5 login to account #7001234 failed: the keyring is locked: unlock it and start again";
  EXPECT_EQ(reports.errors(), std::vector<std::string>{error});
  EXPECT_EQ(reports.status_names(), std::vector<std::string>{"login_failed"}) << "no pass reported as running";
  EXPECT_EQ(counting->logins, 0);

  keyring->set_locked(true, true);
  manager->read_unread_passwords();
  ASSERT_TRUE(manager->wait_for_secrets());
  engine._run_pass();
  const auto names = reports.status_names();
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[1], "connected");
  EXPECT_EQ(names[2], "running");
  EXPECT_EQ(counting->without_password, 0);
}

}  // namespace

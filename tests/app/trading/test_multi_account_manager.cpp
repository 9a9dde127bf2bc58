/*
 * Exercises the multi-account manager through its public calls: the registry file, the passwords
 * in the secret store, registration over a test login, status changes, live metrics, loss limits
 * and the choice of an account for a trade. The fixture gives a test its own folder, an in-memory
 * secret store and a clock that moves when told, so file bytes, timestamps and day rolls can be
 * compared exactly. Secrets are handled behind the caller's back, so a test calls
 * wait_for_secrets() before it looks at stored passwords. Restarts are played by building a second
 * manager on the same folder. Fakes for the engine, the terminal and the keyring stand in where a
 * test must script an answer or hold a call open.
 */
#include "app/trading/accounts/multi_account_manager.h"

#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/common/time.h"
#include "app/trading/config/config_manager.h"
#include "support/waiting_secret_store.h"
#include "captured_log.h"
#include "platform/mt5/simulated_terminal.h"
#include "platform/secrets/secret_store.h"

using namespace corvantis;
using trading::AccountConfig;
using trading::AccountStatus;
using trading::MultiAccountManager;
using trading::OrderedJson;
namespace fs = std::filesystem;

namespace {

// 2025-03-14T09:26:53.589793 UTC.
common::TimePoint stamp_time() {
  // The odd microseconds are there so that a timestamp that drops or rounds its fraction shows up;
  // a whole second would print without one.
  common::DateTime d;
  d.year = 2025, d.month = 3, d.day = 14, d.hour = 9, d.minute = 26, d.second = 53, d.microsecond = 589793;
  return common::from_utc(d);
}
// The text account_timestamp() gives for stamp_time(). The two are compared in many tests, so a
// change to one needs the same change to the other.
constexpr const char* kStamp = "2025-03-14T09:26:53.589793";

// Binary mode keeps the bytes as they are, which the byte-exact comparisons rely on. A file that
// cannot be opened reads as empty text, so a test that must tell a missing file from an empty one
// asks fs::exists() as well.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// The temporary stream is closed at the end of the statement, so the text is on disk before a
// manager is built on it. Parent folders are not created here; callers make them first.
void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A registry entry with the required keys and the given extras.
OrderedJson entry(const std::string& id, std::int64_t number, OrderedJson extra = OrderedJson::object()) {
  // Eight keys a stored account must have. Keys left out here, such as status or
  // max_daily_loss_usd, take their defaults when the registry is loaded.
  OrderedJson e = {{"account_id", id},          {"account_number", number}, {"broker_name", "Broker"},
                   {"server_name", "Broker-Demo"}, {"username", "user"},     {"initial_equity", 10000.0},
                   {"current_equity", 10000.0},  {"account_leverage", 50.0}};
  // An extra with the same key replaces the value above, and a new key is added. This is how tests
  // pass a null, a wrong type or an unknown key into an otherwise good entry.
  for (auto it = extra.begin(); it != extra.end(); ++it) e[it.key()] = it.value();
  return e;
}

// An engine that reports a fixed list of positions.
struct FakeEngine : trading::AccountEngine {
  // Sets the symbol alone on each position; the other members keep their defaults, so tests built
  // on this engine can depend on which pairs are held but not on volume or profit.
  explicit FakeEngine(std::vector<std::string> symbols = {}) {
    for (auto& s : symbols) {
      trading::OpenPosition p;
      p.symbol = s;
      positions.push_back(p);
    }
  }
  std::vector<trading::OpenPosition> get_positions() override { return positions; }
  std::vector<trading::OpenPosition> positions;
};

// Shared ground for the tests here. The secret store, clock and terminal are process-wide
// settings, so SetUp installs the first two before any manager exists and TearDown takes them out
// again, or one test's state would leak into the next.
class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder carries the test's name, so tests of this fixture do not share files. It is
    // emptied at the start and not at the end, which leaves the files of a finished run in place
    // until the same test runs again.
    dir = fs::path(CORVANTIS_TEST_TMP) /
          ("accounts_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Installed before a manager is built, because a manager starts asking for passwords as soon
    // as it has loaded its registry. The fixture keeps its own pointer, so a test can look into
    // the store even while a waiting store is wrapped around it.
    store = std::make_shared<secrets::MemorySecretStore>();
    secrets::set_secret_store(store);
    // Time stands still until a test calls set() or advance(). Stamps can therefore be compared
    // for equality, and a day roll is one call.
    clock = std::make_shared<common::ManualTimeSource>(stamp_time());
    common::set_time_source(clock);
  }
  void TearDown() override {
    mt5::reset_terminal();
    secrets::set_secret_store(nullptr);
    common::set_time_source(nullptr);
  }

  fs::path registry() const { return dir / "accounts" / "account_registry.json"; }
  // Loads whatever the folder holds at the time of the call. Calling it again after a save, or
  // after rewriting the file, acts as a restart of the program on the same registry.
  std::shared_ptr<MultiAccountManager> manager() { return std::make_shared<MultiAccountManager>(dir / "accounts"); }
  void write_registry(const OrderedJson& doc) {
    fs::create_directories(dir / "accounts");
    write_file(registry(), doc.dump(2));
  }
  // Files beside the registry that hold a set-aside copy.
  std::vector<fs::path> aside_files() const {
    // The folder has to exist, since directory_iterator throws on a missing one. Files are picked
    // by the ".corrupt-" part of their name, so the registry itself is not counted.
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(dir / "accounts"))
      if (e.path().filename().string().find(".corrupt-") != std::string::npos) out.push_back(e.path());
    return out;
  }

  // A simulated broker in memory with two accounts, and the engine's own
  // connection logged in to the first.
  void start_broker() {
    // Must run before a test registers accounts with the broker's logins. The engine's terminal is
    // made the process-wide one at the end, so a registration opens its test login beside a
    // connection that is already in use.
    mt5::SimulatorOptions opt;
    opt.use_secret_store = false;
    opt.create_demo_account = false;
    opt.write_behind = false;
    broker = std::make_shared<mt5::SimulatedBroker>(opt);
    mt5::AccountSpec a;
    a.password = "engine-pass";
    engine_login = broker->add_account(a);
    mt5::AccountSpec b;
    b.password = "new-pass";
    // Differs from the 10,000 that tests give as initial equity, so a record that mixes up the
    // given figure and the broker's figure is caught.
    b.balance = 5000.0;
    new_login = broker->add_account(b);
    engine_term = std::make_shared<mt5::SimulatedTerminal>(broker);
    mt5::InitializeParams p;
    p.login = engine_login;
    p.password = "engine-pass";
    p.server = "Corvantis-Demo";
    // ASSERT_TRUE returns from the enclosing function, which therefore has to be void. It leaves
    // this helper, not the test that called it.
    ASSERT_TRUE(engine_term->initialize(p));
    mt5::set_terminal(engine_term);
  }

  fs::path dir;
  // The innermost store. Tests that put a WaitingSecretStore in front still read this one
  // directly, to see what has really arrived while the front one holds callers back.
  std::shared_ptr<secrets::MemorySecretStore> store;
  std::shared_ptr<common::ManualTimeSource> clock;
  std::shared_ptr<mt5::SimulatedBroker> broker;
  std::shared_ptr<mt5::SimulatedTerminal> engine_term;
  // Logins handed out by the broker in start_broker(); they stay 0 in tests that do not call it.
  std::int64_t engine_login = 0, new_login = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// Records

TEST_F(AccountsTest, RecordCompletionRules) {
  // The daily loss in money is derived when it is exactly 0.0: initial equity times the
  // percentage, so 10,000 at 3 % gives 300. A percentage of an initial equity of 0 gives 0, and a
  // negative amount counts as given and stays.
  struct Case {
    double initial, pct, usd, expected_usd;
  } cases[] = {
      {10000.0, 2.0, 0.0, 200.0},   // both limits left at their defaults
      {10000.0, 3.0, 0.0, 300.0},   // derived from the percentage given
      {10000.0, 2.0, 150.0, 150.0}, // a given amount stays
      {0.0, 2.0, 0.0, 0.0},
      {10000.0, 2.0, -5.0, -5.0},   // only exactly 0.0 is derived
  };
  for (const auto& c : cases) {
    AccountConfig r;
    r.initial_equity = c.initial;
    r.max_daily_loss_pct = c.pct;
    r.max_daily_loss_usd = c.usd;
    // complete() fills in what was left open, here the money limit and the creation time. The
    // record is built anew in each round, since an amount derived in one round would count as
    // given in the next.
    r.complete();
    EXPECT_DOUBLE_EQ(r.max_daily_loss_usd, c.expected_usd) << c.initial << " " << c.pct << " " << c.usd;
    EXPECT_EQ(r.created_at, kStamp) << "stamped with the UTC time, microseconds included";
  }
  // A creation time that is already set is not overwritten, so completing a record again, as a
  // load does, does not make an old account look new.
  AccountConfig given;
  given.created_at = "2024-01-02T03:04:05";
  given.complete();
  EXPECT_EQ(given.created_at, "2024-01-02T03:04:05");

  // Taking the 589,793 microseconds off lands on a whole second. The text then ends at the seconds
  // and has no ".000000", so readers of these stamps must accept both lengths.
  clock->set(stamp_time() - std::chrono::microseconds(589793));
  EXPECT_EQ(trading::account_timestamp(), "2025-03-14T09:26:53") << "no fraction when the microseconds are zero";

  trading::AccountMetrics m;
  // Compares the whole dump, which pins the order of the keys as well as the values. Times that
  // were not set are written as null, not as a text.
  EXPECT_EQ(m.to_json().dump(),
            R"({"account_id":"","equity":0.0,"balance":0.0,"margin_used":0.0,"margin_free":0.0,"margin_level":0.0,)"
            R"("open_positions":0,"open_volume":0.0,"daily_pnl":0.0,"daily_wins":0,"daily_losses":0,"win_rate":0.0,)"
            R"("last_trade_time":null,"daily_pnl_pct":0.0,"margin_percentage":0.0,"last_update":null})");
}

TEST_F(AccountsTest, StatusTexts) {
  // Each status must survive the way to text and back, because the registry stores the text and a
  // word it cannot read makes the whole load fail.
  for (auto s : {AccountStatus::CREATED, AccountStatus::CONNECTED, AccountStatus::TRADING, AccountStatus::PAUSED,
                 AccountStatus::DISABLED, AccountStatus::CLOSED})
    EXPECT_EQ(trading::parse_account_status(trading::to_string(s)), s);
  EXPECT_EQ(trading::parse_account_status("trading"), AccountStatus::TRADING);
  // Parsing is exact: a capital letter or a word outside the list throws instead of falling back
  // to some status.
  for (const char* bad : {"Trading", "active", ""})
    EXPECT_THROW(trading::parse_account_status(bad), std::invalid_argument) << bad;
}

// ---------------------------------------------------------------------------
// Registry

TEST_F(AccountsTest, NoRegistryStartsFreshAndWritesNothing) {
  // The log is captured before the manager is built, because the lines looked for are written
  // while it is being constructed.
  testsupport::CapturedLog log;
  auto m = manager();
  EXPECT_TRUE(fs::is_directory(dir / "accounts"));
  // The mask leaves the nine permission bits. Owner-only access, 0700 for the folder and 0600 for
  // the file below, keeps account data from other users of the machine.
  EXPECT_EQ(fs::status(dir / "accounts").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(registry()));
  EXPECT_TRUE(log.contains("[MultiAccountManager] No existing registry, starting fresh"));
  EXPECT_TRUE(log.contains("[MultiAccountManager] Initialized with 0 registered accounts"));
  EXPECT_TRUE(m->list_accounts().empty());
  // Starting up writes nothing, but an explicit save does, even with no accounts. The file then
  // holds an empty object, which loads again as a registry without entries.
  m->_save_registry();
  EXPECT_EQ(read_file(registry()), "{}");
  EXPECT_EQ(fs::status(registry()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// Loads a registry, saves it unchanged and compares the bytes. Any drift in key order, number
// format, escaping or line ends would rewrite users' files on the first save, and this is where it
// shows.
TEST_F(AccountsTest, RegistryRoundTripIsByteExactAndKeepsNoPassword) {
  // The exact form of a stored registry: two accounts in file order, every
  // real with a fraction, non-ASCII text escaped, no final newline.
  const std::string text = R"({
  "ACC_002": {
    "account_id": "ACC_002",
    "account_number": 87654321,
    "broker_name": "Soci\u00e9t\u00e9 FX",
    "server_name": "Societe-Live",
    "username": "trader",
    "initial_equity": 5000.0,
    "current_equity": 5120.5,
    "account_leverage": 50.0,
    "max_daily_loss_pct": 2.0,
    "max_daily_loss_usd": 100.0,
    "max_positions": 4,
    "max_positions_per_pair": 1,
    "enabled_pairs": [
      "EURUSD",
      "GBPUSD"
    ],
    "min_lot_size": 0.01,
    "max_lot_size": 0.5,
    "status": "paused",
    "created_at": "2024-01-02T03:04:05",
    "connected_at": "2024-01-02T03:05:00.000123",
    "last_sync": null,
    "daily_pnl": -250.0,
    "daily_pnl_pct": -5.0,
    "is_at_loss_limit": true
  },
  "ACC_001": {
    "account_id": "ACC_001",
    "account_number": 12345678,
    "broker_name": "Broker",
    "server_name": "Broker-Demo",
    "username": "user",
    "initial_equity": 10000.0,
    "current_equity": 10000.0,
    "account_leverage": 50.0,
    "max_daily_loss_pct": 2.0,
    "max_daily_loss_usd": 200.0,
    "max_positions": 4,
    "max_positions_per_pair": 1,
    "enabled_pairs": [],
    "min_lot_size": 0.01,
    "max_lot_size": 0.5,
    "status": "trading",
    "created_at": "2024-01-01T00:00:00",
    "connected_at": null,
    "last_sync": null,
    "daily_pnl": 0.0,
    "daily_pnl_pct": 0.0,
    "is_at_loss_limit": false
  }
})";
  fs::create_directories(dir / "accounts");
  write_file(registry(), text);
  // The key is built from the login and server of the entry, not from its account id. A password
  // is thus found again even if the same broker account is registered under another id.
  store->store(trading::terminal_password_key(OrderedJson(87654321), OrderedJson("Societe-Live")), "pw-2");

  testsupport::CapturedLog log;
  auto m = manager();
  EXPECT_TRUE(log.contains("[MultiAccountManager] Loaded 2 accounts from registry"));
  // The records are there as soon as the constructor returns, the passwords are not. Without this
  // wait the password checks below could run before the store has answered.
  ASSERT_TRUE(m->wait_for_secrets());
  auto list = m->list_accounts();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->account_id, "ACC_002") << "file order is kept";
  EXPECT_EQ(list[0]->broker_name, "Soci\xc3\xa9t\xc3\xa9 FX");
  EXPECT_EQ(list[0]->password, "pw-2") << "from the secret store, by server and login";
  EXPECT_EQ(list[1]->password, "") << "no stored secret: empty";
  EXPECT_EQ(list[0]->status, AccountStatus::PAUSED);
  EXPECT_TRUE(list[0]->is_at_loss_limit) << "daily figures are loaded, not reset";
  EXPECT_EQ(list[0]->daily_pnl_pct, -5.0);

  // Saved after the password of ACC_002 has been filled in, so the comparison also proves that a
  // password in memory does not reach the file.
  m->_save_registry();
  EXPECT_EQ(read_file(registry()), text);
  EXPECT_FALSE(list[0]->to_json().contains("password"));
}

// A null in the file is treated like a key that is absent: the creation time is stamped, the pairs
// are none and the password comes from the store. The money limit of 0.0 is derived again, 3 % of
// 10,000 being 300.
TEST_F(AccountsTest, EntryDefaultsOnLoad) {
  write_registry({{"ACC_001", entry("ACC_001", 1, {{"max_daily_loss_usd", 0.0}, {"max_daily_loss_pct", 3.0},
                                                   {"created_at", nullptr}, {"enabled_pairs", nullptr},
                                                   {"password", nullptr}})}});
  // Written out by hand instead of through terminal_password_key(), which pins the form of the
  // key. A change of that form would leave passwords that are already stored out of reach.
  store->store("mt5/Broker-Demo/1/password", "kept");
  auto m = manager();
  ASSERT_TRUE(m->wait_for_secrets());
  auto r = m->get_account_status("ACC_001");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, AccountStatus::CREATED) << "no status key";
  EXPECT_EQ(r->max_daily_loss_usd, 300.0) << "derived again from the percentage";
  EXPECT_EQ(r->created_at, kStamp) << "time of loading";
  EXPECT_TRUE(r->enabled_pairs.empty());
  EXPECT_EQ(r->password, "kept") << "a null password is no password: the stored one is used";
}

// Loading is all or nothing. If one entry fails, none is used and the file is moved aside, because
// a partly loaded registry would lose the other accounts for good at the next save.
TEST_F(AccountsTest, BadRegistryLoadsNothingAndIsKeptAside) {
  const OrderedJson good = entry("ACC_001", 1), good2 = entry("ACC_002", 2);
  // Texts that break at different depths: not an object at the top, cut off in the middle, an
  // unknown status after two good entries, an unknown key, required keys missing, and a text where
  // a number belongs. An unknown key is refused, not skipped.
  const std::string cases[] = {
      "",
      "[]",
      "null",
      "{\"ACC_001\": {",
      OrderedJson({{"ACC_001", good}, {"ACC_002", good2}, {"ACC_003", entry("ACC_003", 3, {{"status", "active"}})}})
          .dump(2),
      OrderedJson({{"ACC_001", good}, {"ACC_002", entry("ACC_002", 2, {{"colour", "red"}})}}).dump(2),
      OrderedJson({{"ACC_001", good}, {"ACC_002", OrderedJson{{"account_id", "ACC_002"}}}}).dump(2),
      OrderedJson({{"ACC_001", entry("ACC_001", 1, {{"initial_equity", "lots"}})}}).dump(2),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    // Clears the copies kept by earlier rounds; otherwise the count of exactly one set-aside file
    // would fail from the second round on.
    fs::remove_all(dir / "accounts");
    fs::create_directories(dir / "accounts");
    write_file(registry(), text);
    testsupport::CapturedLog log;
    auto m = manager();
    EXPECT_TRUE(m->list_accounts().empty()) << "entries read before the bad one are dropped too";
    EXPECT_TRUE(log.mentions("[MultiAccountManager] Failed to load registry: "));
    EXPECT_TRUE(log.contains("[MultiAccountManager] Initialized with 0 registered accounts"));
    auto aside = aside_files();
    ASSERT_EQ(aside.size(), 1u);
    // The kept copy must be the original bytes, not a parsed and rewritten form, since for several
    // of these cases no parse succeeds and the user has nothing else to repair from.
    EXPECT_EQ(read_file(aside[0]), text);
    // A later save writes the new registry and leaves the kept copy alone.
    m->_save_registry();
    EXPECT_EQ(read_file(registry()), "{}");
    EXPECT_EQ(read_file(aside[0]), text);
  }
}

// Unlike a registry with bad content, this one can be neither read nor set aside. The manager then
// refuses to save for as long as that holds, since writing would replace accounts it has not seen.
TEST_F(AccountsTest, RegistryThatCannotBeReadIsNeverReplaced) {
  fs::create_directories(registry());  // a folder where the file belongs: it cannot be read or moved
  testsupport::CapturedLog log;
  auto m = manager();
  EXPECT_TRUE(log.mentions("Failed to load registry"));
  EXPECT_FALSE(m->registry_writable());
  m->_save_registry();
  EXPECT_TRUE(log.mentions("[MultiAccountManager] Failed to save registry: "));
  EXPECT_TRUE(fs::is_directory(registry()));
}

// A registry may still carry a password in plain text. It is taken into memory, removed from the
// file during the load and handed to the secret store, whose answer may come later.
TEST_F(AccountsTest, PlainPasswordIsMovedToTheSecretStoreAtOnce) {
  write_registry({{"ACC_001", entry("ACC_001", 1234, {{"password", "s3cret-pass"}})}});
  {
    auto m = manager();
    EXPECT_EQ(m->get_account_status("ACC_001")->password, "s3cret-pass");
    // Read without waiting for the secret store on purpose: the file has to be free of the
    // password by the time the constructor returns, however slow the keyring is.
    const std::string text = read_file(registry());
    EXPECT_EQ(text.find("s3cret-pass"), std::string::npos) << "rewritten right after the load";
    // No password member stays; a mark that the keyring has yet to keep it
    // may, until the keyring answers.
    const auto saved = OrderedJson::parse(text);
    ASSERT_TRUE(saved.contains("ACC_001"));
    EXPECT_FALSE(saved["ACC_001"].contains("password")) << text;
    ASSERT_TRUE(m->wait_for_secrets());
    EXPECT_EQ(store->lookup("mt5/Broker-Demo/1234/password"), "s3cret-pass");
  }
  // The first manager is gone and the file has no password any more, so this one can get it from
  // the secret store alone.
  auto again = manager();
  ASSERT_TRUE(again->wait_for_secrets());
  EXPECT_EQ(again->get_account_status("ACC_001")->password, "s3cret-pass");
}

// Two rules at once. The manager's lock must be free while the secret store is being asked, or a
// keyring prompt would freeze trading and display; and a password typed in the meantime must not
// be overwritten by the older one that arrives later.
TEST_F(AccountsTest, TheSecretStoreIsAskedWithoutTheLockAndATypedPasswordWins) {
  write_registry({{"ACC_001", entry("ACC_001", 1234)}});
  const std::string key = "mt5/Broker-Demo/1234/password";
  store->store(key, "stored");
  // Holds its callers until release() or until the given 30 seconds are over, and counts those
  // that gave up. The long time keeps a slow machine from passing for a release.
  auto gate = std::make_shared<testsupport::WaitingSecretStore>(store, std::chrono::seconds(30));
  secrets::set_secret_store(gate);
  auto m = manager();
  // Unreleased, the keyring lets a caller on only by its giving up.
  EXPECT_EQ(gate->gave_up(), 0) << "the start waited for the keyring";

  // While the keyring waits, the user gives the account a new password.
  {
    // Tried, not waited for, so that a lock held by another thread fails the test at once instead
    // of hanging it. The mutex is recursive, so the manager's own calls inside this block can take
    // it again.
    std::unique_lock hold(m->lock(), std::try_to_lock);
    ASSERT_TRUE(hold.owns_lock()) << "the lock is held across a secret-store call";
    auto record = m->get_account_status("ACC_001");
    EXPECT_EQ(record->password, "") << "not read yet";
    // The change is made on a copy and handed over with update_account(), the way an edit from a
    // form comes in. That marks the password as newer than the read still under way.
    AccountConfig changed = *record;
    changed.password = "typed";
    m->update_account(changed);
  }
  // The gate is still closed, so the wait has to run out its 50 milliseconds and say so by
  // returning false.
  EXPECT_FALSE(m->wait_for_secrets(std::chrono::milliseconds(50)));
  gate->release();
  ASSERT_TRUE(m->wait_for_secrets());
  EXPECT_EQ(m->get_account_status("ACC_001")->password, "typed") << "the stored one arrived later but is older";
  // The typed password also has to replace "stored" in the store itself, or the old one would come
  // back at the next start.
  EXPECT_EQ(store->lookup(key), "typed");
}

// A new password is saved to the keyring after the registry has been written. The entry carries a
// password_pending mark until the keyring has confirmed, so that a stop in between is seen at the
// next start instead of passing for an account without a password.
TEST_F(AccountsTest, AStopBeforeTheKeyringKeepsANewPasswordLeavesTheAccountMarkedNotSilentlyWithout) {
  start_broker();
  using Keeping = MultiAccountManager::PasswordKeeping;
  auto gate = std::make_shared<testsupport::WaitingSecretStore>(store);
  secrets::set_secret_store(gate);
  auto m = manager();
  // Returns although the gate is closed: registering does not wait for the keyring to keep the
  // password.
  ASSERT_TRUE(m->register_account(new_login, "Broker", "Corvantis-Demo", "me", "new-pass", 10000.0).success);
  // What a kill leaves while the keyring still waits: the registry as
  // written, and a store without the password.
  const std::string cut = read_file(registry());
  EXPECT_EQ(OrderedJson::parse(cut)["ACC_001"].value("password_pending", false), true) << cut;
  EXPECT_EQ(m->password_keeping("ACC_001"), Keeping::Waiting);
  // Asks the inner store, not the gate, so the call returns at once and shows that nothing has
  // been kept yet.
  EXPECT_FALSE(store->lookup(trading::terminal_password_key(OrderedJson(new_login), OrderedJson("Corvantis-Demo"))));

  // The keyring answers: the mark goes from the file.
  gate->release();
  ASSERT_TRUE(m->wait_for_secrets());
  EXPECT_EQ(m->password_keeping("ACC_001"), Keeping::Kept);
  EXPECT_FALSE(OrderedJson::parse(read_file(registry()))["ACC_001"].contains("password_pending"));
  // Ends the first manager before its registry file is overwritten, so that two managers do not
  // work on one folder.
  m.reset();

  // Whatever the store holds for a marked account may be a password given
  // before the one the registry marks (the account removed and added again,
  // its password changed): none is taken, and the mark stays until a
  // password is given and kept.
  const std::string key = trading::terminal_password_key(OrderedJson(new_login), OrderedJson("Corvantis-Demo"));
  struct Restart {
    const char* name;
    const char* store_holds;  // nullptr: nothing
  };
  // Even the third case, where the store holds the right password, ends as Missing: from the file
  // alone it cannot be told apart from the second, where the password is outdated.
  for (const Restart& r :
       {Restart{"killed before the store kept it", nullptr}, Restart{"the store holds an older password", "old-pass"},
        Restart{"killed after the store kept it", "new-pass"}}) {
    SCOPED_TRACE(r.name);
    write_file(registry(), cut);
    // A fresh store for each round, so that what an earlier round left cannot answer for this one.
    auto keyring = std::make_shared<secrets::MemorySecretStore>();
    if (r.store_holds) keyring->store(key, r.store_holds);
    secrets::set_secret_store(keyring);
    auto restarted = manager();
    ASSERT_TRUE(restarted->wait_for_secrets());
    {
      std::scoped_lock hold(restarted->lock());
      EXPECT_EQ(restarted->get_account_status("ACC_001")->password, "");
    }
    EXPECT_EQ(restarted->password_keeping("ACC_001"), Keeping::Missing) << "what the window shows";
    EXPECT_TRUE(restarted->password_problem("ACC_001"));
    EXPECT_TRUE(OrderedJson::parse(read_file(registry()))["ACC_001"].contains("password_pending"))
        << "the mark stays until the password is kept";
  }
}

// A registry entry is known by its key: its record, its password's state and
// the file's next save all use that one name, also when the entry's
// "account_id" says another (or the same as another entry's).
TEST_F(AccountsTest, AnEntryIsKnownByItsKeyForItsPasswordAsForTheRest) {
  using Keeping = MultiAccountManager::PasswordKeeping;
  // Stored for login 1, the account under the key ACC_001. Its entry calls itself ACC_002, so if
  // the inner id were used the password or its state would land on the wrong record.
  store->store("mt5/Broker-Demo/1/password", "pw-1");
  // Three keys with the inner ids ACC_002, ACC_002 and ACC_001: one name is claimed twice and one
  // belongs to a different entry. ACC_002 also carries the pending mark, which must not wander to
  // ACC_001.
  write_registry({{"ACC_001", entry("ACC_002", 1)},
                  {"ACC_002", entry("ACC_002", 2, {{"password_pending", true}})},
                  {"ACC_003", entry("ACC_001", 3)}});
  testsupport::CapturedLog log;
  auto m = manager();
  ASSERT_TRUE(m->wait_for_secrets());
  EXPECT_TRUE(
      log.contains("[MultiAccountManager] Registry entry 'ACC_001' names itself 'ACC_002'; it is known as "
                   "'ACC_001'"));
  struct Case {
    const char* id;
    std::int64_t number;
    const char* password;
    Keeping keeping;
  };
  for (const Case& c : {Case{"ACC_001", 1, "pw-1", Keeping::Kept}, Case{"ACC_002", 2, "", Keeping::Missing},
                        Case{"ACC_003", 3, "", Keeping::Missing}}) {
    SCOPED_TRACE(c.id);
    const auto record = m->get_account_status(c.id);
    ASSERT_TRUE(record);
    // The password is filled in by the work that reads the secret store, so the fields are
    // compared under the manager's lock.
    std::scoped_lock hold(m->lock());
    EXPECT_EQ(record->account_id, c.id);
    EXPECT_EQ(record->account_number, c.number);
    EXPECT_EQ(record->password, c.password);
    EXPECT_EQ(m->password_keeping(record->account_id), c.keeping) << "asked by the record's own id, as a card does";
  }
  // The save writes the key into account_id, so a registry with mixed-up names is put in order the
  // first time it is saved.
  m->_save_registry();
  const auto saved = OrderedJson::parse(read_file(registry()));
  for (const char* id : {"ACC_001", "ACC_002", "ACC_003"}) EXPECT_EQ(saved[id]["account_id"], id);
  EXPECT_TRUE(saved["ACC_002"].value("password_pending", false)) << "the mark stays with its entry";
}

// Removing an account removes its password from the store, in order with the
// store's other writes: a registration of the same account right after keeps
// its new password, and an item another account logs in with stays.
TEST_F(AccountsTest, RemovingAnAccountRemovesItsPasswordInOrderWithTheWrites) {
  // Needs real logins, since registering an account tests the login with the broker before the
  // password goes to the store.
  start_broker();
  const std::string key = trading::terminal_password_key(OrderedJson(new_login), OrderedJson("Corvantis-Demo"));
  auto m = manager();
  ASSERT_TRUE(m->register_account(new_login, "Broker", "Corvantis-Demo", "me", "new-pass", 10000.0).success);
  ASSERT_TRUE(m->wait_for_secrets());
  ASSERT_EQ(store->lookup(key), "new-pass");
  ASSERT_TRUE(m->remove_account("ACC_001"));
  ASSERT_TRUE(m->wait_for_secrets());
  EXPECT_FALSE(store->lookup(key)) << "the removed account's password stayed";

  // Removed and registered again while the keyring waits for its user.
  ASSERT_TRUE(m->register_account(new_login, "Broker", "Corvantis-Demo", "me", "new-pass", 10000.0).success);
  ASSERT_TRUE(m->wait_for_secrets());
  // Closing the gate first makes both the removal and the new write wait behind it. Were they
  // carried out in the wrong order after the release, the removal would come last and the key
  // would be missing.
  auto gate = std::make_shared<testsupport::WaitingSecretStore>(store);
  secrets::set_secret_store(gate);
  ASSERT_TRUE(m->remove_account("ACC_001"));
  ASSERT_TRUE(m->register_account(new_login, "Broker", "Corvantis-Demo", "me", "new-pass", 10000.0).success);
  gate->release();
  ASSERT_TRUE(m->wait_for_secrets());
  EXPECT_EQ(store->lookup(key), "new-pass") << "the removal landed after the new password";
  // Takes the gate away again; the remaining steps need no waiting and talk to the plain store.
  secrets::set_secret_store(store);

  // Still used: by the configuration (the caller tells), or by another entry.
  ASSERT_TRUE(m->remove_account("ACC_001", [] { return true; }));
  ASSERT_TRUE(m->wait_for_secrets());
  EXPECT_EQ(store->lookup(key), "new-pass");
  // Both entries have login 7 on the same server and so share one password key. Removing the first
  // must not take the password from the second.
  write_registry({{"ACC_001", entry("ACC_001", 7)}, {"ACC_002", entry("ACC_002", 7)}});
  store->store("mt5/Broker-Demo/7/password", "shared");
  auto again = manager();
  ASSERT_TRUE(again->remove_account("ACC_001"));
  ASSERT_TRUE(again->wait_for_secrets());
  EXPECT_EQ(store->lookup("mt5/Broker-Demo/7/password"), "shared");
}

// A keyring that is locked at start is said to be locked, never "none is
// stored"; its unlock is asked for, and asked again when the passwords are
// read again (at a Start), so that an unlock in between brings them in.
TEST_F(AccountsTest, ALockedKeyringIsSaidAsLockedAndAskedToUnlock) {
  using Keeping = MultiAccountManager::PasswordKeeping;
  write_registry({{"ACC_001", entry("ACC_001", 1)}, {"ACC_002", entry("ACC_002", 2)}});
  store->store("mt5/Broker-Demo/1/password", "pw-1");
  // While locked, the store cannot say whether it holds a password. The manager has to report that
  // as its own state, because "missing" would send the user to type in a password that is already
  // stored.
  store->set_locked(true);

  // The gate freezes the read, so that the state Reading can be looked at before the answer is in.
  auto gate = std::make_shared<testsupport::WaitingSecretStore>(store, std::chrono::seconds(30));
  secrets::set_secret_store(gate);
  auto m = manager();
  EXPECT_EQ(m->password_keeping("ACC_001"), Keeping::Reading) << "no password yet is no password kept";
  gate->release();
  ASSERT_TRUE(m->wait_for_secrets());
  // Two accounts, two reads, two requests: a refusal for the first account does not stop the
  // manager from asking for the second.
  EXPECT_EQ(store->unlock_requests(), 2) << "each read asked for the unlock";
  for (const char* id : {"ACC_001", "ACC_002"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(m->password_keeping(id), Keeping::Locked);
    EXPECT_EQ(m->password_problem(id), "the keyring is locked: unlock it and start again");
  }
  // The pending mark stands for a password given but not yet kept. A failed read is not that, and
  // a mark here would make the next start ignore a perfectly good stored password.
  EXPECT_FALSE(OrderedJson::parse(read_file(registry()))["ACC_001"].contains("password_pending"))
      << "nothing newer than the store's was given";

  // The user unlocks when asked again.
  store->set_locked(true, true);
  m->read_unread_passwords();
  ASSERT_TRUE(m->wait_for_secrets());
  EXPECT_EQ(m->password_keeping("ACC_001"), Keeping::Kept);
  EXPECT_EQ(m->password_problem("ACC_001"), std::nullopt);
  EXPECT_EQ(m->password_keeping("ACC_002"), Keeping::Missing) << "unlocked, the keyring holds none for it";
  std::scoped_lock hold(m->lock());
  EXPECT_EQ(m->get_account_status("ACC_001")->password, "pw-1");
}

// The new id is the highest number in use plus one, written with at least three digits. Numbers
// are compared as numbers: of ACC_010 and ACC_9 the highest is 10, so 011 follows. Ids without a
// number after the prefix are passed over, while ACC_004_old still counts as 4.
TEST_F(AccountsTest, AccountIdGeneration) {
  struct Case {
    std::vector<std::string> ids;
    std::string next;
  } cases[] = {
      {{}, "ACC_001"},
      {{"ACC_001", "ACC_007"}, "ACC_008"},
      {{"ACC_999"}, "ACC_1000"},
      {{"ACC_010", "ACC_9"}, "ACC_011"},
      {{"MANUAL", "ACC_X1", "ACC_002"}, "ACC_003"},
      {{"ACC_004_old"}, "ACC_005"},
  };
  for (const auto& c : cases) {
    OrderedJson doc = OrderedJson::object();
    std::int64_t n = 1;
    // The account numbers differ from entry to entry, so the cases vary in their ids alone.
    for (const auto& id : c.ids) doc[id] = entry(id, n++);
    write_registry(doc);
    auto m = manager();
    // The call is made with the manager's lock held. The id depends on the accounts present, and
    // another thread adding one in between would make it stale.
    std::scoped_lock hold(m->lock());
    EXPECT_EQ(m->_generate_account_id(), c.next) << doc.dump();
  }
}

// A save that fails is logged but does not undo the change or turn the result to false. The
// running program goes on with the status it was given, and the file catches up at a later save
// that works.
TEST_F(AccountsTest, FailedSaveKeepsTheChangeInMemory) {
  write_registry({{"ACC_001", entry("ACC_001", 1)}});
  auto m = manager();
  fs::remove(registry());
  fs::create_directories(registry());  // the file cannot be replaced any more
  testsupport::CapturedLog log;
  EXPECT_TRUE(m->set_account_status("ACC_001", AccountStatus::TRADING, "go"));
  EXPECT_TRUE(log.mentions("[MultiAccountManager] Failed to save registry: "));
  EXPECT_EQ(m->get_account_status("ACC_001")->status, AccountStatus::TRADING);
}

// ---------------------------------------------------------------------------
// Registration

TEST_F(AccountsTest, RegistrationTestsTheLoginOnItsOwnSession) {
  // Two logins exist at the broker and the engine is connected with the first. Registering the
  // second must test its password on a separate session, without logging the engine out of its own
  // account.
  start_broker();
  testsupport::CapturedLog log;
  auto m = manager();
  auto [ok, message, record] =
      m->register_account(new_login, "Broker", "Corvantis-Demo", "me", "new-pass", 10000.0);
  ASSERT_TRUE(ok) << message;
  EXPECT_EQ(message, "Account registered successfully: ACC_001");
  // The same pointer, not an equal copy, so a caller who keeps the returned record sees later
  // changes to the account.
  EXPECT_EQ(record, m->get_account_status("ACC_001")) << "the stored record itself";
  // The given initial equity; what the account holds and its leverage are
  // the broker's, read by the test login, never figures of our own.
  EXPECT_EQ(record->initial_equity, 10000.0);
  EXPECT_EQ(record->current_equity, 5000.0);
  EXPECT_EQ(record->account_leverage, 100.0);
  EXPECT_EQ(record->max_daily_loss_usd, 200.0);
  EXPECT_EQ(record->max_daily_loss_pct, 2.0);
  EXPECT_TRUE(record->enabled_pairs.empty());
  EXPECT_EQ(record->status, AccountStatus::CREATED);
  EXPECT_FALSE(record->connected_at);
  EXPECT_FALSE(record->last_sync);
  EXPECT_TRUE(log.contains("[MultiAccountManager] Testing MT5 connection to Corvantis-Demo..."));
  EXPECT_TRUE(log.contains("[MultiAccountManager] Registered account ACC_001: Broker #" + std::to_string(new_login) +
                           ", equity=$10,000"));
  EXPECT_FALSE(log.mentions("new-pass"));

  // The engine's connection still trades on its own account.
  EXPECT_EQ(engine_term->account_info()->login, engine_login);
  mt5::TradeRequest r;
  r.action = mt5::TRADE_ACTION_DEAL;
  r.symbol = "EURUSD";
  r.volume = 0.1;
  // Knowing the login is not enough; a completed deal shows that the session still accepts orders
  // after the registration.
  auto sent = engine_term->order_send(r);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->retcode, mt5::TRADE_RETCODE_DONE);

  // The password is in the secret store, not in the file.
  ASSERT_TRUE(m->wait_for_secrets());
  EXPECT_EQ(store->lookup(trading::terminal_password_key(OrderedJson(new_login), OrderedJson("Corvantis-Demo"))),
            "new-pass");
  EXPECT_EQ(read_file(registry()).find("new-pass"), std::string::npos);
  // A second manager on the same folder shows that the registry and the secret store together are
  // enough to bring the account back with its password.
  auto reloaded = manager();
  ASSERT_TRUE(reloaded->wait_for_secrets());
  EXPECT_EQ(reloaded->get_account_status("ACC_001")->password, "new-pass");

  // The pairs are an optional last argument; left out, as in the first registration, the list is
  // empty. The limit is again 2 % of the given equity: 2,500 gives 50.
  auto second = m->register_account(engine_login, "Broker", "Corvantis-Demo", "me", "engine-pass", 2500.0,
                                    std::vector<std::string>{"EURUSD"});
  ASSERT_TRUE(second.success);
  EXPECT_EQ(second.record->account_id, "ACC_002");
  EXPECT_EQ(second.record->max_daily_loss_usd, 50.0);
  EXPECT_EQ(second.record->enabled_pairs, std::vector<std::string>{"EURUSD"});

  // No initial equity given (0): the broker's balance is the record's.
  m->remove_account("ACC_002");
  auto untold = m->register_account(engine_login, "Broker", "Corvantis-Demo", "me", "engine-pass", 0.0);
  ASSERT_TRUE(untold.success) << untold.message;
  // Compared with the live figures rather than fixed numbers, since the order sent above belongs
  // to this account and may have moved its equity away from its balance.
  const auto held = engine_term->account_info();
  EXPECT_EQ(untold.record->initial_equity, held->balance);
  EXPECT_EQ(untold.record->current_equity, held->equity);
  EXPECT_DOUBLE_EQ(untold.record->max_daily_loss_usd, held->balance * 0.02);
}

// A login the broker refuses must leave no trace: no record, no registry file, no password in the
// log, no change to the engine's session and no id used up.
TEST_F(AccountsTest, RefusedLoginStoresNothing) {
  start_broker();
  auto m = manager();
  testsupport::CapturedLog log;
  auto r = m->register_account(new_login, "Broker", "Corvantis-Demo", "me", "wr0ng-Pa55", 10000.0);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "MT5 connection failed: Terminal: Authorization failed (error -6)");
  EXPECT_FALSE(r.record);
  EXPECT_TRUE(log.contains("[MultiAccountManager] " + r.message));
  EXPECT_TRUE(m->list_accounts().empty());
  EXPECT_FALSE(fs::exists(registry()));
  EXPECT_FALSE(log.mentions("wr0ng-Pa55"));
  EXPECT_EQ(engine_term->account_info()->login, engine_login);
  // The same call with the right password succeeds afterwards, so the refused attempt does not
  // count as a registered account either.
  EXPECT_EQ(m->register_account(new_login, "Broker", "Corvantis-Demo", "me", "new-pass", 1.0).record->account_id,
            "ACC_001")
      << "a failed registration uses up no id";
}

// The server name differs from the stored one in its capitals and the stored account is closed,
// yet it is still a duplicate: the comparison ignores case and the status does not free a login.
TEST_F(AccountsTest, DuplicateAccountIsRefusedWithoutCallingTheTerminal) {
  write_registry({{"ACC_001", entry("ACC_001", 12345678, {{"server_name", "broker-demo"}, {"status", "closed"}})}});
  auto m = manager();
  // Without a terminal, the two messages below tell how far a registration got. The first stops at
  // the duplicate check, the second passes it and fails at the login.
  mt5::set_terminal(nullptr);  // any terminal call would fail with another message
  auto r = m->register_account(12345678, "B", "Broker-Demo", "u", "p", 1000.0);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "Account #12345678 on server 'Broker-Demo' is already registered (ID: ACC_001).");
  auto other = m->register_account(12345678, "B", "Other-Server", "u", "p", 1000.0);
  EXPECT_EQ(other.message, "Error: the MetaTrader 5 terminal client is not available")
      << "another server is no duplicate and goes on to the login";
}

namespace {
// A terminal whose second connections log in at once (or wait until
// released) and have no account information when told so.
struct ScriptedTerminal : mt5::Terminal {
  // State common to a terminal and the sessions opened from it. The manager makes and drops the
  // session itself, so the test sees what happened there through this block alone. The mutex and
  // condition variable let a test thread and a registering thread take turns.
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    bool hold = false, entered = false;
    bool account = true;
    int shutdowns = 0;
    mt5::InitializeParams seen;
  };
  explicit ScriptedTerminal(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
  // Records the parameters and reports that it was entered before it waits, so a test can be sure
  // the login is under way while it is held. With hold false it returns at once.
  bool initialize(const mt5::InitializeParams& p) override {
    std::unique_lock l(shared->m);
    shared->seen = p;
    shared->entered = true;
    shared->cv.notify_all();
    shared->cv.wait(l, [&] { return !shared->hold; });
    return true;
  }
  bool login(std::int64_t, const std::string&, const std::string&, std::optional<int>) override { return true; }
  void shutdown() override {
    std::lock_guard l(shared->m);
    ++shared->shutdowns;
  }
  std::optional<mt5::TerminalInfo> terminal_info() override { return std::nullopt; }
  mt5::LastError last_error() override { return {}; }
  // Reads the flag without taking the mutex, so a test has to set it before it starts a login and
  // leave it alone during one. No value stands for a login that worked but found no account.
  std::optional<mt5::AccountInfo> account_info() override {
    if (!shared->account) return std::nullopt;
    return mt5::AccountInfo{};
  }
  // A fixed number of blank positions, enough to check that they are counted.
  std::optional<std::vector<mt5::TradePosition>> positions_get(const mt5::PositionFilter&) override {
    return std::vector<mt5::TradePosition>(3);
  }
  // The empty braces make an empty optional, that is "no answer", not a list without deals. The
  // same goes for the optional results below.
  std::optional<std::vector<mt5::TradeDeal>> history_deals_get(const mt5::DealFilter&) override { return {}; }
  std::optional<std::vector<mt5::SymbolInfo>> symbols_get(const std::string&) override { return {}; }
  std::optional<mt5::SymbolInfo> symbol_info(const std::string&) override { return {}; }
  bool symbol_select(const std::string&, bool) override { return false; }
  std::optional<mt5::Tick> symbol_info_tick(const std::string&) override { return {}; }
  std::optional<std::vector<mt5::Rate>> copy_rates_from_pos(const std::string&, int, int, int) override { return {}; }
  std::optional<mt5::OrderSendResult> order_send(const mt5::TradeRequest&) override { return {}; }
  // The new terminal gets the same shared state, so its calls are counted together with those of
  // the first. A null result stands for a terminal that cannot open a second connection.
  std::shared_ptr<Terminal> open_session() override {
    return sessions ? std::make_shared<ScriptedTerminal>(shared) : nullptr;
  }
  std::shared_ptr<Shared> shared;
  // Belongs to the single terminal object, not to the shared block: switching it off on the
  // terminal that was set stops it from opening sessions.
  bool sessions = true;
};
}  // namespace

// Goes through the ways a registration can end once the terminal has been asked: no account behind
// the login, figures that cannot be used, and no second connection to test with.
TEST_F(AccountsTest, RegistrationOutcomesOfTheTestLogin) {
  auto shared = std::make_shared<ScriptedTerminal::Shared>();
  auto term = std::make_shared<ScriptedTerminal>(shared);
  mt5::set_terminal(term);
  auto m = manager();

  shared->account = false;
  auto none = m->register_account(42, "B", "Srv", "u", "p", 1000.0);
  EXPECT_EQ(none.message, "Account not found on broker");
  // The session has to be shut down even though the registration failed, or failed attempts would
  // pile up open connections.
  EXPECT_EQ(shared->shutdowns, 1) << "the test connection is ended";
  EXPECT_EQ(shared->seen.login, 42);
  EXPECT_EQ(shared->seen.server, "Srv");
  EXPECT_EQ(shared->seen.timeout_ms, 15000);
  EXPECT_TRUE(m->list_accounts().empty());

  shared->account = true;
  // The login itself works here; it is the initial equity that is not a number. The registration
  // must end with an error and store nothing, which also leaves login 42 free for the attempt
  // below.
  auto nan = m->register_account(42, "B", "Srv", "u", "p", std::nan(""));
  EXPECT_FALSE(nan.success);
  // rfind with start position 0 matches at the beginning of the text or not at all, so this is a
  // test for the prefix.
  EXPECT_EQ(nan.message.rfind("Error: ", 0), 0u);

  // The login test can be used without registering anything. The last argument asks for the number
  // of open positions as well, which the scripted terminal gives as 3.
  auto counted = trading::test_terminal_login(42, "p", "Srv", true);
  EXPECT_TRUE(counted.logged_in);
  EXPECT_EQ(counted.positions_count, 3);

  term->sessions = false;
  auto single = m->register_account(42, "B", "Srv", "u", "p", 1000.0);
  EXPECT_EQ(single.message, "Error: the terminal offers no second connection for a test login")
      << "never a test login over the connection the engine trades on";
}

// The test login can take many seconds, so the manager must not hold its lock during it. One
// thread is held inside the login while the main thread uses the manager.
TEST_F(AccountsTest, ManagerStaysUsableWhileATestLoginWaits) {
  auto shared = std::make_shared<ScriptedTerminal::Shared>();
  shared->hold = true;
  mt5::set_terminal(std::make_shared<ScriptedTerminal>(shared));
  auto m = manager();
  std::thread registering([&] { m->register_account(42, "B", "Srv", "u", "p", 1000.0); });
  {
    std::unique_lock l(shared->m);
    // Waits until the registration is really inside initialize(). Without this, the checks below
    // might run before the login has begun and would prove nothing.
    shared->cv.wait(l, [&] { return shared->entered; });
  }
  // The trading thread reports and the views list while the terminal is slow.
  {
    // The mutex is recursive but belongs to a thread, so this try fails if the registering thread
    // holds it. The checks here are EXPECT and not ASSERT: leaving early would destroy a thread
    // that has not been joined, which ends the process.
    std::unique_lock<std::recursive_mutex> probe(m->lock(), std::try_to_lock);
    EXPECT_TRUE(probe.owns_lock());
  }
  EXPECT_TRUE(m->update_account_metrics("ACC_001", 1.0, std::nullopt, 0, 0.0, 0.0));
  {
    std::lock_guard l(shared->m);
    // Changed under the mutex that the waiting login uses for its condition, so the wake-up that
    // follows cannot be missed.
    shared->hold = false;
  }
  shared->cv.notify_all();
  registering.join();
  // Registration finished normally after the wait, although the manager was used and given metrics
  // for the same id in the meantime.
  EXPECT_EQ(m->list_accounts().size(), 1u);
}

// ---------------------------------------------------------------------------
// Status

TEST_F(AccountsTest, StatusChangesStampAndSave) {
  // Starts from "created" so that the first change to connected is a real one; a change to the
  // status an account already has does nothing.
  write_registry({{"ACC_001", entry("ACC_001", 1, {{"status", "created"}})}});
  auto m = manager();
  auto r = m->get_account_status("ACC_001");
  testsupport::CapturedLog log;

  EXPECT_TRUE(m->set_account_status("ACC_001", AccountStatus::CONNECTED, "MT5 connected"));
  // r is the live record fetched before the change, so the new values can be read through it. Only
  // going to CONNECTED sets connected_at here; the change to trading below moves last_sync alone.
  EXPECT_EQ(r->connected_at, kStamp);
  EXPECT_EQ(r->last_sync, kStamp);
  EXPECT_NE(read_file(registry()).find("\"status\": \"connected\""), std::string::npos);

  clock->advance(std::chrono::seconds(60));
  const std::string later = trading::account_timestamp();
  EXPECT_TRUE(m->set_account_status("ACC_001", AccountStatus::TRADING, "User started trading"));
  EXPECT_TRUE(log.contains("[Account ACC_001] Status: connected → trading (User started trading)"));
  EXPECT_EQ(r->connected_at, kStamp);
  EXPECT_EQ(r->last_sync, later);

  // The same status again: nothing logged, stamped or saved.
  fs::remove(registry());
  log.clear();
  clock->advance(std::chrono::seconds(60));
  EXPECT_FALSE(m->set_account_status("ACC_001", AccountStatus::TRADING, "again"));
  EXPECT_TRUE(log.texts().empty());
  EXPECT_EQ(r->last_sync, later);
  EXPECT_FALSE(fs::exists(registry()));

  EXPECT_TRUE(m->set_account_status("ACC_001", AccountStatus::PAUSED));
  EXPECT_TRUE(log.contains("[Account ACC_001] Status: trading → paused ()"));

  // An unknown id is logged and answered with false, and no record is created for it.
  EXPECT_FALSE(m->set_account_status("ACC_404", AccountStatus::TRADING, "x"));
  EXPECT_TRUE(log.contains("[Account Status] Unknown account: ACC_404"));
  EXPECT_FALSE(m->get_account_status("ACC_404"));

  // An engine attached to a trading account: CONNECTED, connected_at now,
  // last_sync left; a second engine replaces the first.
  m->set_account_status("ACC_001", AccountStatus::TRADING);
  // Kept for comparison, because attaching an engine stamps connected_at but must not touch
  // last_sync, unlike a status change made through set_account_status().
  const auto sync = r->last_sync;
  clock->advance(std::chrono::seconds(5));
  auto e1 = std::make_shared<FakeEngine>(), e2 = std::make_shared<FakeEngine>();
  EXPECT_TRUE(m->add_engine("ACC_001", e1));
  EXPECT_EQ(r->status, AccountStatus::CONNECTED);
  EXPECT_EQ(r->connected_at, trading::account_timestamp());
  EXPECT_EQ(r->last_sync, sync);
  EXPECT_TRUE(log.contains("[MultiAccountManager] Engine added for ACC_001"));
  EXPECT_TRUE(m->add_engine("ACC_001", e2));
  {
    // engines() gives access to the manager's own map, so the lock is held for as long as it is
    // looked at.
    std::scoped_lock hold(m->lock());
    EXPECT_EQ(m->engines().at("ACC_001"), e2);
  }
  EXPECT_FALSE(m->add_engine("ACC_404", e1));
  EXPECT_TRUE(log.contains("[MultiAccountManager] Unknown account: ACC_404"));
}

// Covers who owns what: an update goes into the existing record, the list is a copy, and a removed
// record lives on for those who still hold it.
TEST_F(AccountsTest, UpdateRemoveAndList) {
  write_registry({{"ACC_001", entry("ACC_001", 1)}, {"ACC_002", entry("ACC_002", 2)}});
  auto m = manager();
  auto live = m->get_account_status("ACC_001");

  AccountConfig copy = *live;
  copy.max_positions = 7;
  copy.status = AccountStatus::TRADING;
  testsupport::CapturedLog log;
  // The values of the copy are written into the record already in the registry, not put in its
  // place. That is why "live", fetched earlier, shows them, and why the account keeps its position
  // in the list.
  m->update_account(copy);
  EXPECT_EQ(live->max_positions, 7) << "holders of the record see the update";
  EXPECT_EQ(m->list_accounts().front()->account_id, "ACC_001") << "keeps its place";
  EXPECT_TRUE(log.contains("Account ACC_001 updated: status=trading"));
  EXPECT_NE(read_file(registry()).find("\"max_positions\": 7"), std::string::npos);

  fs::remove(registry());
  log.clear();
  // An update for an id that is not registered is dropped without a log line or a save, and does
  // not add an account. Adding goes through registration alone in these tests.
  AccountConfig stranger = copy;
  stranger.account_id = "ACC_404";
  m->update_account(stranger);
  EXPECT_FALSE(m->get_account_status("ACC_404"));
  EXPECT_FALSE(fs::exists(registry()));
  EXPECT_TRUE(log.texts().empty());

  auto list = m->list_accounts();
  list.pop_back();
  EXPECT_EQ(m->list_accounts().size(), 2u) << "the returned list is the caller's";

  // Gives the account a metrics entry and an engine, so that the removal can be seen to clear both
  // and not just the registry entry.
  m->update_account_metrics("ACC_002", 1.0, std::nullopt, 0, 0.0, 0.0);
  m->add_engine("ACC_002", std::make_shared<FakeEngine>());
  auto removed = m->get_account_status("ACC_002");
  EXPECT_TRUE(m->remove_account("ACC_002"));
  // A second removal finds nothing and says so with false, so callers may repeat it without harm.
  EXPECT_FALSE(m->remove_account("ACC_002"));
  EXPECT_FALSE(m->get_account_metrics("ACC_002"));
  EXPECT_TRUE(m->engines().empty());
  EXPECT_EQ(removed->account_id, "ACC_002") << "a record held elsewhere stays valid";
  EXPECT_EQ(OrderedJson::parse(read_file(registry())).size(), 1u);
}

// ---------------------------------------------------------------------------
// Live metrics and loss limits

TEST_F(AccountsTest, MetricsReportsAndTheAccountLossLimit) {
  // ACC_001 has a limit of its own of 5 %, which must not decide here: the flag follows a fixed 2
  // % of the day's start. ACC_002 has an initial equity of 0.
  write_registry({{"ACC_001", entry("ACC_001", 1, {{"max_daily_loss_pct", 5.0}})},
                  {"ACC_002", entry("ACC_002", 2, {{"initial_equity", 0.0}})}});
  auto m = manager();
  // Taken before the first report and compared at the end. Reports come often, and they must
  // change the live figures without writing the file.
  const std::string stored = read_file(registry());
  auto a = m->get_account_status("ACC_001");
  EXPECT_FALSE(m->get_account_metrics("ACC_001"));

  // The percentage is of the equity the day began with, whatever the
  // account was registered with (10,000 here).
  const std::string day = trading::utc_day(clock->now());
  // The percentage is the day's result over what the day began with. A loss of 300 is -1.5 % of
  // 20,000 and -6 % of 5,000, so the flag differs for the same money. Exactly -2 % already counts
  // as at the limit, -1.99 % does not.
  struct Case {
    double pnl, day_start, pct;
    bool flagged;
  } cases[] = {{-250.0, 10000, -2.5, true},  {-150.0, 10000, -1.5, false}, {-200.0, 10000, -2.0, true},
               {-199.0, 10000, -1.99, false}, {50.0, 10000, 0.5, false},  {-300.0, 20000, -1.5, false},
               {-300.0, 5000, -6.0, true}};
  for (const auto& c : cases) {
    EXPECT_TRUE(m->update_account_metrics("ACC_001", 10250.0, trading::AccountDay{day, c.pnl, c.day_start}, 2, 500.0,
                                          1500.0, 10180.0));
    auto e = m->get_account_metrics("ACC_001");
    EXPECT_DOUBLE_EQ(e->daily_pnl_pct, c.pct) << c.pnl;
    EXPECT_EQ(a->daily_pnl, c.pnl);
    EXPECT_DOUBLE_EQ(a->daily_pnl_pct, c.pct);
    EXPECT_EQ(a->is_at_loss_limit, c.flagged) << c.pnl << " (the record's own 5 % limit does not enter)";
  }
  auto e = m->get_account_metrics("ACC_001");
  EXPECT_EQ(e, m->get_account_metrics("ACC_001")) << "the live entry, not a copy";
  EXPECT_EQ(e->equity, 10250.0);
  EXPECT_EQ(e->balance, 10180.0) << "its balance, not its equity";
  EXPECT_EQ(e->open_positions, 2);
  EXPECT_EQ(e->margin_free, 1500.0);
  // Margin used over used plus free: 500 of 2,000 is 25 %. With both at 0, as in the next report,
  // there is nothing to divide by and the last value stays.
  EXPECT_EQ(e->margin_percentage, 25.0);
  EXPECT_EQ(e->last_update, kStamp);
  m->update_account_metrics("ACC_001", 10250.0, std::nullopt, 0, 0.0, 0.0);
  EXPECT_EQ(e->margin_percentage, 25.0) << "no margin at all leaves the last share";
  EXPECT_EQ(e->balance, 10180.0) << "a report without the balance keeps the one told";
  EXPECT_EQ(a->daily_pnl, -300.0) << "a day not told keeps the figure read the same day";
  EXPECT_TRUE(a->is_at_loss_limit);

  // After the roll that figure is no longer the day's: not known, it sets
  // no limit.
  clock->advance(std::chrono::hours(24));
  m->update_account_metrics("ACC_001", 10250.0, std::nullopt, 0, 0.0, 0.0);
  EXPECT_FALSE(e->day);
  EXPECT_EQ(e->daily_pnl, 0.0);
  EXPECT_FALSE(a->day);
  EXPECT_FALSE(a->is_at_loss_limit);

  // A day without a base above 0 (nothing held at its start, nothing paid
  // in) has no percentage and sets no limit.
  m->update_account_metrics("ACC_002", 900.0, trading::AccountDay{trading::utc_day(clock->now()), -500.0, 0.0}, 0,
                            0.0, 0.0);
  EXPECT_EQ(m->get_account_metrics("ACC_002")->daily_pnl_pct, 0.0);
  EXPECT_EQ(m->get_account_status("ACC_002")->daily_pnl, -500.0);
  EXPECT_FALSE(m->get_account_status("ACC_002")->is_at_loss_limit);

  // An id the registry does not hold gets an entry and changes no record.
  EXPECT_TRUE(m->update_account_metrics("ACC_099", 100.0, trading::AccountDay{trading::utc_day(clock->now()), -50.0, 100.0},
                                        0, 0.0, 0.0));
  EXPECT_EQ(m->get_account_metrics("ACC_099")->daily_pnl_pct, -50.0);
  EXPECT_EQ(m->get_risk_summary().total_accounts, 2);
  EXPECT_EQ(read_file(registry()), stored) << "reports save nothing";
}

// The system's figures are sums over the accounts, and they exist once the day of every account is
// known. A missing day is reported as unknown, not counted as zero.
TEST_F(AccountsTest, SystemFiguresAndSummaries) {
  auto empty = manager();
  // With no accounts the figures are plain zeros and no limit is reached; the percentage must not
  // divide by an equity of 0.
  EXPECT_EQ(empty->get_system_daily_pnl(), std::make_pair(0.0, 0.0));
  EXPECT_FALSE(empty->check_system_loss_limit());
  EXPECT_EQ(empty->get_risk_summary().to_json().dump(),
            R"({"system_daily_pnl":0.0,"system_daily_pnl_pct":0.0,"system_at_loss_limit":false,)"
            R"("total_system_equity":0.0,"accounts_at_limit":[],"active_accounts":[],"total_accounts":0})");
  EXPECT_EQ(empty->get_system_metrics().to_json().dump(),
            R"({"total_accounts":0,"active_accounts":0,"total_equity":0.0,"total_positions":0,)"
            R"("system_daily_pnl":0.0,"is_at_loss_limit":false,"accounts":[]})");

  // Both entries carry daily figures, and one a loss flag, but a registry does not say which day
  // they belong to. This is what the checks after the load turn on.
  write_registry({{"ACC_001", entry("ACC_001", 1, {{"current_equity", 5000.0}, {"daily_pnl", -300.0},
                                                   {"status", "trading"}, {"is_at_loss_limit", true}})},
                  {"ACC_002", entry("ACC_002", 2, {{"current_equity", 5000.0}, {"daily_pnl", 50.0},
                                                   {"status", "paused"}})}});
  auto m = manager();
  // The figures the registry kept are of no day known now: not known, and
  // its loss flag raises nothing.
  EXPECT_FALSE(m->system_day());
  EXPECT_EQ(m->get_system_daily_pnl(), std::make_pair(0.0, 0.0));
  EXPECT_TRUE(m->get_risk_summary().accounts_at_limit.empty());
  EXPECT_EQ(m->days_not_known(), (std::vector<std::string>{"ACC_001", "ACC_002"}));
  const std::string today = trading::utc_day(clock->now());
  // One account's day alone makes no sum: the other may have lost anything,
  // and counting it as $0 would measure -600 against 10,000 (-6 %, past the
  // system's limit) on a guess.
  m->record_day("ACC_001", trading::AccountDay{today, -600.0, 5000.0});
  EXPECT_FALSE(m->system_day());
  EXPECT_FALSE(m->check_system_loss_limit());
  EXPECT_FALSE(m->get_risk_summary().system_day_known);
  EXPECT_FALSE(m->get_risk_summary().system_at_loss_limit);
  EXPECT_FALSE(m->get_system_metrics().system_day_known);
  EXPECT_EQ(m->get_system_metrics().system_daily_pnl, 0.0);
  EXPECT_EQ(m->get_risk_summary().days_not_known, std::vector<std::string>{"ACC_002"});
  m->record_day("ACC_001", trading::AccountDay{today, -300.0, 5000.0});
  m->record_day("ACC_002", trading::AccountDay{today, 50.0, 5000.0});
  // -300 and 50 make -250 of the 10,000 both accounts began with, -2.5 %. That is past the limit
  // of a single account but not past the system's.
  EXPECT_EQ(m->get_system_daily_pnl(), std::make_pair(-250.0, -2.5));
  EXPECT_FALSE(m->check_system_loss_limit());
  auto risk = m->get_risk_summary();
  // ACC_001 lost 300 of 5,000, which is 6 %, while ACC_002 is ahead. One account can be at its
  // limit while the system is not.
  EXPECT_EQ(risk.accounts_at_limit, std::vector<std::string>{"ACC_001"});
  EXPECT_EQ(risk.active_accounts, std::vector<std::string>{"ACC_001"}) << "a paused account counts in the sums only";
  EXPECT_EQ(risk.total_system_equity, 10000.0);
  {
    std::scoped_lock hold(m->lock());
    // Puts one position straight into the tracker, since total_positions is counted from there and
    // not from the reports.
    m->position_trackers()["ACC_001"].positions[7] = trading::OpenPosition{};
  }
  auto sys = m->get_system_metrics();
  EXPECT_EQ(sys.total_accounts, 2);
  EXPECT_EQ(sys.active_accounts, 1);
  EXPECT_EQ(sys.total_positions, 1);
  EXPECT_EQ(sys.system_daily_pnl, risk.system_daily_pnl);
  ASSERT_EQ(sys.accounts.size(), 2u);
  // Set on the live record so that the loop below has a password to find if one slipped into the
  // metrics under any key.
  m->get_account_status("ACC_001")->password = "hidden";
  for (const auto& a : m->get_system_metrics().accounts) {
    EXPECT_FALSE(a.contains("password"));
    EXPECT_EQ(a.dump().find("hidden"), std::string::npos);
  }

  // Of what the accounts began the day with (5,000 each), not of their
  // equity now.
  m->record_day("ACC_002", trading::AccountDay{today, -200.0, 5000.0});
  m->get_account_status("ACC_002")->current_equity = 4800.0;
  // -300 and -200 make -500 of 10,000, exactly -5 %, which reaches the system's limit. Measured on
  // equity now, 9,800, it would be about -5.1 %.
  EXPECT_EQ(m->get_system_daily_pnl(), std::make_pair(-500.0, -5.0));
  EXPECT_TRUE(m->check_system_loss_limit());
  EXPECT_TRUE(m->get_risk_summary().system_at_loss_limit);
  EXPECT_TRUE(m->get_system_metrics().is_at_loss_limit);

  // After the roll every flag and figure of yesterday is no day's: nothing
  // known, nothing at a limit.
  clock->advance(std::chrono::hours(24));
  EXPECT_TRUE(m->get_account_status("ACC_001")->is_at_loss_limit) << "the record keeps it until the next report";
  EXPECT_TRUE(m->get_risk_summary().accounts_at_limit.empty());
  EXPECT_FALSE(m->check_system_loss_limit());
}

// ---------------------------------------------------------------------------
// Choosing an account

namespace {
// One account of a choice table.
struct Acct {
  // By default an account is trading, has EURUSD assigned, has no metrics entry and no engine, and
  // is at no limit. A table row names what differs from that.
  std::string status = "trading";
  std::vector<std::string> pairs = {"EURUSD"};
  std::optional<double> margin_pct;    // metrics entry with this margin use
  std::optional<double> margin_level;  // metrics entry with this margin level
  bool at_limit = false;  // flagged today
  bool at_limit_yesterday = false;
  std::optional<std::vector<std::string>> engine;  // engine holding these symbols

  // These setters return a reference so that they can be chained on a temporary. It is copied into
  // the table within the same expression; a reference kept beyond it would dangle.
  Acct& in(std::string s) { status = std::move(s); return *this; }
  Acct& trades(std::vector<std::string> p) { pairs = std::move(p); return *this; }
  Acct& margin_use(double pct) { margin_pct = pct; return *this; }
  Acct& level(double l) { margin_level = l; return *this; }
  Acct& limit() { at_limit = true; return *this; }
  Acct& limit_yesterday() { at_limit_yesterday = true; return *this; }
  Acct& holding(std::vector<std::string> symbols) { engine = std::move(symbols); return *this; }
};

// Turns a table row into a manager: first a registry file, which gives ids by position (the first
// account is ACC_001), then the live state that no file carries, such as metrics, engines and the
// day's loss.
std::shared_ptr<MultiAccountManager> build(const fs::path& folder, const std::vector<Acct>& accounts) {
  fs::remove_all(folder);
  OrderedJson doc = OrderedJson::object();
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    const std::string id = fmt::format("ACC_{:03d}", i + 1);
    doc[id] = entry(id, static_cast<std::int64_t>(i + 1),
                    {{"status", accounts[i].status}, {"enabled_pairs", accounts[i].pairs},
                     {"is_at_loss_limit", accounts[i].at_limit}});
  }
  fs::create_directories(folder);
  write_file(folder / "account_registry.json", doc.dump());
  auto m = std::make_shared<MultiAccountManager>(folder);
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    const std::string id = fmt::format("ACC_{:03d}", i + 1);
    const auto& a = accounts[i];
    // Used and free margin always add up to 100, so the share worked out by the manager is the
    // given percentage itself.
    if (a.margin_pct) m->update_account_metrics(id, 1000.0, std::nullopt, 0, *a.margin_pct, 100.0 - *a.margin_pct);
    if (a.margin_level) {
      // The report creates the entry, with no margin, and the level is then written on the live
      // entry directly, which lets a table use any level without working back to an equity and a
      // margin.
      m->update_account_metrics(id, 1000.0, std::nullopt, 0, 0.0, 0.0);
      m->get_account_metrics(id)->margin_level = *a.margin_level;
    }
    if (a.engine) {
      // Remembered and put back, because attaching an engine makes the account CONNECTED, and the
      // row's own status is what the case is about.
      const auto status = m->get_account_status(id)->status;
      m->add_engine(id, std::make_shared<FakeEngine>(*a.engine));
      m->get_account_status(id)->status = status;  // attaching sets CONNECTED
    }
    // A loss of 3 % of the day's start, reported today or yesterday (after
    // the reports above, which set the day).
    const auto now = common::now();
    // A loss of 300 on 10,000 is -3 %, past the 2 % limit of an account, so the manager sets the
    // flag by its own rule.
    if (a.at_limit) m->record_day(id, trading::AccountDay{trading::utc_day(now), -300.0, 10000.0});
    if (a.at_limit_yesterday) {
      // Written on the record under the lock: a flag that is still set while its day is over, as
      // it stands after midnight until the next report.
      std::scoped_lock hold(m->lock());
      auto record = m->get_account_status(id);
      record->day = trading::AccountDay{trading::utc_day(now - std::chrono::hours(24)), -300.0, 10000.0};
      record->is_at_loss_limit = true;
    }
  }
  return m;
}
}  // namespace

TEST_F(AccountsTest, SignalRoutingTable) {
  struct Case {
    std::string name;
    std::vector<Acct> accounts;
    std::string symbol;
    double confidence;
    std::optional<std::string> chosen;
    std::string log;  // a line the choice writes
  } cases[] = {
      {"no accounts", {}, "EURUSD", 0.8, std::nullopt, "[Signal Route] No suitable account for EURUSD"},
      {"none trading", {Acct().in("connected"), Acct().in("paused")}, "EURUSD", 0.8, std::nullopt,
       "[Signal Route] No suitable account for EURUSD"},
      {"free margin wins", {Acct(), Acct().margin_use(20.0)}, "EURUSD", 0.8, "ACC_002",
       "[Signal Route] EURUSD → ACC_002 (score: 88)"},
      {"ties go to the first", {Acct(), Acct()}, "EURUSD", 0.5, "ACC_001", "[Signal Route] EURUSD → ACC_001 (score: 55)"},
      {"70 % is too much", {Acct().margin_use(70.0)}, "EURUSD", 0.8, std::nullopt,
       "[Signal Route] ACC_001 margin at 70%"},
      {"69.9 % still scores", {Acct().margin_use(69.9), Acct().in("paused")}, "EURUSD", 0.0, "ACC_001",
       "[Signal Route] EURUSD → ACC_001 (score: 30)"},
      {"no margin in use beats no entry", {Acct(), Acct().margin_use(0.0)}, "EURUSD", 0.8, "ACC_002",
       "[Signal Route] EURUSD → ACC_002 (score: 108)"},
      {"no entry beats over half in use at zero confidence", {Acct().margin_use(55.0), Acct()}, "EURUSD", 0.0, "ACC_002",
       "[Signal Route] EURUSD → ACC_002 (score: 50)"},
      {"loss limit", {Acct().margin_use(0.0).limit()}, "EURUSD", 0.8, std::nullopt,
       "[Signal Route] ACC_001 at daily loss limit"},
      {"a flag of yesterday", {Acct().margin_use(0.0).limit_yesterday()}, "EURUSD", 0.8, "ACC_001",
       "[Signal Route] EURUSD → ACC_001 (score: 108)"},
      {"no pairs", {Acct().trades({})}, "EURUSD", 0.8, std::nullopt, "[Signal Route] ACC_001 doesn't trade EURUSD"},
      {"pairs compare exactly", {Acct().trades({"EUR"})}, "EURUSD", 0.8, std::nullopt,
       "[Signal Route] ACC_001 doesn't trade EURUSD"},
      // An older registry's pairs are read as the pairs they name.
      {"saved in lower case", {Acct().trades({"eurusd"})}, "EURUSD", 0.8, "ACC_001", ""},
      {"saved under the broker's name", {Acct().trades({"EURUSD.r"})}, "EURUSD", 0.8, "ACC_001", ""},
      {"already in the pair", {Acct().holding({"EURUSD"})}, "EURUSD", 0.8, std::nullopt,
       "[Signal Route] ACC_001 already trading EURUSD"},
      {"another pair is free", {Acct().trades({"EURUSD", "GBPUSD"}).holding({"EURUSD"})}, "GBPUSD", 0.8, "ACC_001",
       ""},
      {"dotted name", {Acct().holding({"EUR.USD"})}, "EURUSD", 0.8, std::nullopt,
       "[Signal Route] ACC_001 already trading EURUSD"},
      {"suffixed broker name", {Acct().holding({"EURUSD.m"})}, "EURUSD", 0.8, std::nullopt,
       "[Signal Route] ACC_001 already trading EURUSD"},
      {"undotted suffix", {Acct().holding({"EURUSDm"})}, "EURUSD", 0.8, std::nullopt,
       "[Signal Route] ACC_001 already trading EURUSD"},
      {"prefix", {Acct().holding({"mEURUSD"})}, "EURUSD", 0.8, std::nullopt,
       "[Signal Route] ACC_001 already trading EURUSD"},
      {"another pair's decorated name", {Acct().holding({"EURGBP.m", "USDEUR.r"})}, "EURUSD", 0.8, "ACC_001", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = build(dir / std::to_string(n++), c.accounts);
    // Choosing an account is a question and must not write the registry. The existence check keeps
    // a missing file apart from a failed read.
    const std::string before = fs::exists(m->registry_file()) ? read_file(m->registry_file()) : "";
    testsupport::CapturedLog log;
    EXPECT_EQ(m->route_signal_to_account(c.symbol, c.confidence), c.chosen);
    // Rows without a log text are those where the choice alone matters.
    if (!c.log.empty()) {
      EXPECT_TRUE(log.contains(c.log));
    }
    EXPECT_EQ(fs::exists(m->registry_file()) ? read_file(m->registry_file()) : "", before);
  }
}

// The balancer takes the highest margin level among the accounts that may trade. A level that is
// not known, or is 0, counts as 1000, so an account without metrics beats one at 900 and loses to
// one at 1200. Unlike routing, it also accepts accounts that are created or connected but not
// trading.
TEST_F(AccountsTest, LoadBalancerTable) {
  struct Case {
    std::string name;
    std::vector<Acct> accounts;
    std::optional<std::string> chosen;
  } cases[] = {
      {"no accounts", {}, std::nullopt},
      {"ties go to the first", {Acct(), Acct()}, "ACC_001"},
      {"unknown level counts as 1000", {Acct().level(350.0), Acct()}, "ACC_002"},
      {"highest level", {Acct().level(800.0), Acct().level(1200.0)}, "ACC_002"},
      {"equal levels", {Acct().level(800.0), Acct().level(800.0)}, "ACC_001"},
      {"zero level counts as 1000", {Acct().level(900.0), Acct().level(0.0)}, "ACC_002"},
      {"loss limit", {Acct().limit(), Acct().level(10.0)}, "ACC_002"},
      {"all at their limit", {Acct().limit()}, std::nullopt},
      {"a flag of yesterday", {Acct().limit_yesterday()}, "ACC_001"},
      {"holds the pair", {Acct().holding({"EURUSD"}), Acct().level(10.0)}, "ACC_002"},
      {"engine without the pair", {Acct().holding({"GBPUSD"})}, "ACC_001"},
      {"not assigned the pair", {Acct().trades({"GBPUSD"}), Acct().level(10.0)}, "ACC_002"},
      {"closed, disabled, paused", {Acct().in("closed"), Acct().in("disabled"), Acct().in("paused")},
       std::nullopt},
      {"created and connected take trades", {Acct().in("created").level(10.0), Acct().in("connected")},
       "ACC_002"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    trading::LoadBalancer balancer(build(dir / std::to_string(n++), c.accounts));
    // Asked twice with different second arguments: the choice is the same for both, and the first
    // question must not change the answer to the second.
    EXPECT_EQ(balancer.select_best_account("EURUSD", 0.1), c.chosen);
    EXPECT_EQ(balancer.select_best_account("EURUSD", 0.9), c.chosen);
  }
}

// Sums here come from the records: 6,000 and 4,000 make 10,000, and -300 and -200 make -500, which
// is -5 % and puts the system at its limit. ACC_001 at exactly -2.0 % is listed and ACC_002 at
// -1.9 % is not, while the closed ACC_003 is listed too.
TEST_F(AccountsTest, RiskAggregator) {
  write_registry({{"ACC_001", entry("ACC_001", 1, {{"daily_pnl_pct", -2.0}, {"current_equity", 6000.0},
                                                   {"daily_pnl", -300.0}})},
                  {"ACC_002", entry("ACC_002", 2, {{"daily_pnl_pct", -1.9}, {"current_equity", 4000.0},
                                                   {"daily_pnl", -200.0}})},
                  {"ACC_003", entry("ACC_003", 3, {{"daily_pnl_pct", -3.5}, {"current_equity", 0.0},
                                                   {"status", "closed"}})}});
  trading::RiskAggregator agg(manager());
  auto r = agg.check_risk_limits();
  EXPECT_EQ(r.to_json().dump(),
            R"({"system_at_limit":true,"system_daily_pnl_pct":-5.0,"accounts_at_limit":["ACC_001","ACC_003"],)"
            R"("total_equity":10000.0,"total_daily_pnl":-500.0})");
  // The limit is a setting of the aggregator and is applied anew at each check. At 3 % the account
  // at -2.0 % drops out and the one at -3.5 % stays.
  agg.account_loss_limit_pct = 3.0;
  EXPECT_EQ(agg.check_risk_limits().accounts_at_limit, std::vector<std::string>{"ACC_003"});

  // An engine's own daily measure lands on the record.
  EXPECT_TRUE(agg.update_account_pnl("ACC_002", -310.0, -3.1));
  auto rec = agg.manager->get_account_status("ACC_002");
  EXPECT_EQ(rec->daily_pnl, -310.0);
  EXPECT_TRUE(rec->is_at_loss_limit);
  EXPECT_FALSE(agg.update_account_pnl("ACC_404", -1.0, -1.0));

  // A folder that does not exist yet gives a manager without accounts, and the check then answers
  // with zeros instead of dividing by an equity of 0.
  trading::RiskAggregator none(std::make_shared<MultiAccountManager>(dir / "empty"));
  EXPECT_EQ(none.check_risk_limits().to_json().dump(),
            R"({"system_at_limit":false,"system_daily_pnl_pct":0.0,"accounts_at_limit":[],)"
            R"("total_equity":0.0,"total_daily_pnl":0.0})");
}

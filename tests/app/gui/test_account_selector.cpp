// The account selector: where its accounts come from, what it shows, how a
// pick switches accounts, the background balances, the queries, and the
// day's P&L of a registered account.
#include <atomic>
#include <stdexcept>

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "support/simulated_broker.h"
#include "account_view_support.h"
#include "app/gui/dialogs/mt5_account_dialog.h"
#include "app/gui/shell/account_selector.h"
#include "app/gui/shell/utils.h"
#include "app/ledger/day.h"
#include "app/trading/accounts/multi_account_manager.h"
#include "gui_test_support.h"
#include "off_gui_terminal.h"

namespace fs = std::filesystem;
using namespace corvantis;
using namespace corvantis::gui;
using namespace corvantis::gui::testing;
using common::OrderedJson;
using trading::AccountStatus;

namespace {

// Every record starts from the same 10000 initial equity and 1:100 leverage, so a test varies only
// the id, the number, the broker and the equity. The status stays at the default unless a test
// sets it, and use_manager() calls complete() before the record is stored.
trading::AccountConfig record(const std::string& id, std::int64_t number, const std::string& broker,
                              double equity = 0.0) {
  trading::AccountConfig r;
  r.account_id = id;
  r.account_number = number;
  r.broker_name = broker;
  r.server_name = broker + "-Demo";
  r.username = "trader";
  r.initial_equity = 10000;
  r.current_equity = equity;
  r.account_leverage = 100;
  return r;
}

// Each test gets a selector inside a host widget that is never shown. Picks are collected in
// selections. Some tests call SetUp() again in their body to start over: the new host replaces the
// old one and its selector, but selections is not emptied, so an emptiness check there covers the
// earlier rounds too.
class Selector : public GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    // The pool is one instance shared by all tests, and TearDown() shuts it down, so it has to be
    // open before the selector can start a fetch.
    WorkerPool::instance().reopen();
    host = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(host.get());
    // The selection is stored before the throw, so a pick is recorded even when the callback
    // fails.
    selector = new AccountSelectorFrame(host.get(), nullptr, [this](const OrderedJson& s) {
      selections.push_back(s);
      if (throw_in_callback) throw std::runtime_error("dashboard failed");
    });
    layout->addWidget(selector);
  }
  void TearDown() override {
    // Deleting the host deletes the selector with it, so no selector is left to hand out work
    // while the pool closes. A second TearDown() finds a null host, and reset() then does nothing.
    host.reset();
    WorkerPool::instance().shutdown();
    WorkerPool::instance().reopen();
    GuiTest::TearDown();
  }

  // Writes the records as a registry file keyed by account id, then constructs the manager over
  // that directory, so the file is in place first. The selector only receives the manager here;
  // the test must still call load_accounts() to show the accounts.
  std::shared_ptr<trading::MultiAccountManager> use_manager(std::vector<trading::AccountConfig> records) {
    const fs::path dir = CONFIG_DIR() / "accounts";
    OrderedJson registry = OrderedJson::object();
    for (auto& r : records) {
      r.complete();
      registry[r.account_id] = r.to_json();
    }
    common::write_json_atomic(dir / "account_registry.json", registry);
    auto manager = std::make_shared<trading::MultiAccountManager>(dir);
    selector->multi_account_manager = manager;
    return manager;
  }

  // The index in this list is the index that _on_account_selected() takes.
  std::vector<std::string> options() const {
    std::vector<std::string> out;
    for (int i = 0; i < selector->dropdown->count(); ++i) out.push_back(selector->dropdown->itemText(i).toStdString());
    return out;
  }
  std::string details() const { return selector->account_details_label->text().toStdString(); }
  std::string status() const { return selector->account_status_label->text().toStdString(); }
  // The host is never shown, so isVisible() would be false in every case. isVisibleTo() tells
  // whether the selector would appear if the host did.
  bool shown() const { return selector->isVisibleTo(host.get()); }
  // Runs a balance fetch to its end.
  void fetch() {
    // Waiting for the workers is not enough, since their results still have to reach the GUI
    // thread; the pump after it gives the event loop time to deliver them. A failed wait leaves
    // only this helper, not the calling test.
    selector->_fetch_balances_async();
    ASSERT_TRUE(wait_until([] { return WorkerPool::instance().running() == 0; }));
    pump(20);
  }

  std::unique_ptr<QWidget> host;
  AccountSelectorFrame* selector = nullptr;
  std::vector<OrderedJson> selections;
  bool throw_in_callback = false;
};

// A terminal that is logged in to one account.
EngineSource engine_logged_in(std::string login, OrderedJson record, bool connected = true,
                              std::shared_ptr<std::atomic<int>> requests = nullptr) {
  // The lambdas copy what they need, so the source outlives this call. The counter is shared and
  // atomic because a fetch does its work in the pool while the test reads the count. The login is
  // added to the record as a number, so "5012346" becomes 5012346.
  return [=]() -> std::optional<EngineAccountView> {
    EngineAccountView view;
    view.is_connected = [connected] { return connected; };
    view.get_account_info = [=] {
      if (requests) ++*requests;
      OrderedJson r = record;
      r["login"] = std::stoll(login);
      return r;
    };
    return view;
  };
}

}  // namespace

TEST_F(Selector, ConfigurationDecidesModeVisibilityAndOptions) {
  struct Case {
    std::string config;
    std::string mode;
    bool shown;
    std::vector<std::string> options;
    std::string details;
  };
  // An empty configuration still shows the selector with a placeholder, while a single account
  // hides it. In the last case the entries have no id, so they are listed by place as "Account #1"
  // and "Account #2" although they have names.
  const Case cases[] = {
      {"{}", "multi_account_disabled", true, {"No accounts configured"}, "No account selected"},
      {R"({"mt5_account": {"login": "5012345"}, "accounts": [{"id": 7}]})", "single_account", false, {}, ""},
      {R"({"accounts": [{"id": 1, "name": "Main", "login": "111"}, {"id": 2, "name": "Hedge"}]})",
       "multi_account_enabled", true, {"Main", "Hedge"}, "Login: 111 | Type: DEMO | Status: Disconnected"},
      {R"({"accounts": [{"name": "A"}, {"name": "B"}]})", "multi_account_enabled", true, {"Account #1", "Account #2"},
       "Login: Unknown | Type: DEMO | Status: Disconnected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    SetUp();
    selector->load_accounts(OrderedJson::parse(c.config));
    EXPECT_EQ(selector->mode, c.mode);
    EXPECT_EQ(shown(), c.shown);
    // A hidden selector is not compared further, so the empty options and details of the second
    // case are never read.
    if (c.shown) {
      EXPECT_EQ(options(), c.options);
      EXPECT_EQ(details(), c.details);
    }
    EXPECT_TRUE(selections.empty()) << "the default choice tells nobody";
    TearDown();
  }
}

TEST_F(Selector, RegisteredAccountsShowTheBalancesTheBotRead) {
  auto manager = use_manager({record("ACC_001", 5012345, "Demo Broker"), record("ACC_002", 5012346, "Other FX", 980)});
  // The last argument is the balance the dropdown shows. The call for ACC_002 leaves it out, so
  // that account is listed without an amount.
  manager->update_account_metrics("ACC_001", 10250.5, std::nullopt, 0, 0, 0, 10250.5);
  manager->update_account_metrics("ACC_002", 0, std::nullopt, 0, 0, 0);
  selector->load_accounts(OrderedJson::object());
  EXPECT_EQ(selector->mode, "multi_account");
  EXPECT_TRUE(shown());
  // The record's equity is no balance the broker told: an account the bot
  // has not read shows none.
  EXPECT_EQ(options(), (std::vector<std::string>{"Demo Broker #5012345 - $10,250.50", "Other FX #5012346"}));
  // The current id of a registered account is its number as a JSON integer, not the registry key
  // "ACC_001".
  EXPECT_EQ(selector->current_account_id, OrderedJson(5012345));
  EXPECT_EQ(details(), "No account selected") << "registered accounts, but no configuration document";
  selector->_on_account_selected(1);
  EXPECT_TRUE(selections.empty()) << "without a configuration a pick switches nothing";

  // A fresh selector with one registered account: as with a single configured account, there is
  // nothing to choose, so it hides and holds no current id.
  SetUp();
  use_manager({record("ACC_001", 5012345, "Demo Broker")});
  selector->load_accounts(OrderedJson::object());
  EXPECT_EQ(selector->mode, "single_account");
  EXPECT_FALSE(shown());
  EXPECT_FALSE(selector->current_account_id.has_value());
}

TEST_F(Selector, APickSelectsByPlaceSoAccountsWithTheSameNameStayApart) {
  selector->load_accounts(OrderedJson::parse(
      R"({"trading": {"max_positions": 5}, "accounts": [{"id": 1, "name": "Main", "login": "111"},
                                                        {"id": 2, "name": "Main", "login": "222",
                                                         "overrides": {"max_positions": 2}}]})"));
  selector->_on_account_selected(0);
  EXPECT_TRUE(selections.empty()) << "picking the current account changes nothing";
  selector->_on_account_selected(1);
  ASSERT_EQ(selections.size(), 1u);
  const OrderedJson& s = selections[0];
  EXPECT_EQ(s["account_id"], 2);
  EXPECT_EQ(s["account_name"], "Main");
  EXPECT_EQ(s["login"], "222");
  // The general limit of 5 is overlaid by the account's own override of 2, and the callback
  // receives the merged result.
  EXPECT_EQ(s["account_config"]["max_positions"], 2);
  EXPECT_EQ(s["balance"], 0.0);
  // The document keeps its keys in insertion order, so this comparison fixes their order as well
  // as the exact set.
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"account_id", "account_name", "account_config", "login", "balance"}));
  EXPECT_EQ(details(), "Login: 222 | Type: DEMO | Status: Disconnected");

  throw_in_callback = true;
  CapturedLog log;
  // The callback throws during this pick. The selector catches the exception and logs it, and the
  // new id remains in place.
  selector->_on_account_selected(0);
  EXPECT_EQ(selector->current_account_id, OrderedJson(1)) << "the switch stands";
  EXPECT_NE(log.text().find("[AccountSelector] Callback error: dashboard failed"), std::string::npos);
  // Index 5 lies past the two entries, so the pick is ignored and the current account stays.
  selector->_on_account_selected(5);
  EXPECT_EQ(selector->current_account_id, OrderedJson(1));
}

TEST_F(Selector, RegisteredAccountSummaryAndStatus) {
  struct Case {
    double pnl;
    trading::AccountStatus status;
    std::string tail;
    std::string word;
  };
  // No bot runs: an account meant to trade says that the bot is stopped.
  const Case cases[] = {
      {-12.5, trading::AccountStatus::TRADING, " | P&L: -$12.50", "BOT STOPPED"},
      {12.5, trading::AccountStatus::PAUSED, " | P&L: +$12.50", "PAUSED"},
      {0.0, trading::AccountStatus::CREATED, "", "CREATED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    SetUp();
    auto a = record("ACC_001", 777001, "Demo Broker", 1234.5);
    // The leverage is cut to a whole number, not rounded: 33.7 shows as 1:33.
    a.account_leverage = 33.7;
    a.status = c.status;
    auto m = use_manager({a, record("ACC_002", 777002, "Other FX")});
    // A document with only an empty trading section counts as a configuration. With a wholly empty
    // object the details would stay at "No account selected".
    selector->load_accounts(OrderedJson{{"trading", OrderedJson::object()}});
    EXPECT_EQ(details(), "Login: 777001 | Broker: Demo Broker | Leverage: 1:33 | Balance: — (not read yet)")
        << "before the bot reads it, no balance of the record's own";
    // The last argument, 1234.5, is what appears as the balance, not the 1240.0 passed second. The
    // load that follows draws the new figures. A P&L of 0 adds no P&L part to the line at all.
    m->update_account_metrics("ACC_001", 1240.0, today(c.pnl, 1234.5), 0, 0, 1240.0, 1234.5);
    selector->load_accounts(OrderedJson{{"trading", OrderedJson::object()}});
    EXPECT_EQ(details(), "Login: 777001 | Broker: Demo Broker | Leverage: 1:33 | Balance: $1,234.50" + c.tail);
    EXPECT_EQ(status(), c.word);
    TearDown();
  }
}

TEST_F(Selector, AConfiguredAccountWithoutAnEntryUsesTheSingleAccountSection) {
  selector->load_accounts(OrderedJson::parse(R"({"accounts": [{"id": 1, "name": "A"}, {"id": 2, "name": "B"}],
                                                 "mt5_account": {"login": 5012345, "type": "live"}})"));
  // Entry 1 has no login of its own, so the line says Unknown even though the mt5_account section
  // has one. A known balance takes the place of the status in the line.
  selector->update_account_status(1, "connected", OrderedJson{{"balance", 2500.0}, {"equity", 2600.0}});
  EXPECT_EQ(details(), "Login: Unknown | Type: DEMO | Balance: $2,500.00");
  EXPECT_EQ(status(), "Connected");
  EXPECT_EQ((*selector->current_config)["accounts"][0]["equity"], 2600.0);
  selector->current_account_id = 9;  // an id no entry has
  selector->_update_account_details();
  // With no matching entry the mt5_account section is used: its type is shown in capitals and its
  // numeric login is returned as text.
  EXPECT_EQ(details(), "Login: 5012345 | Type: LIVE | Status: Disconnected");
  EXPECT_EQ(selector->_get_account_login(9), std::optional<std::string>("5012345"));
}

TEST_F(Selector, StatusAndBalanceUpdatesRedrawOnlyForTheSelectedAccount) {
  selector->update_account_status(1, "connected", OrderedJson{{"balance", 50.0}});
  EXPECT_TRUE(selector->account_balances.empty()) << "no configuration held: nothing changes";

  selector->load_accounts(OrderedJson::parse(R"({"accounts": [{"id": 1, "name": "A"}, {"id": 2, "name": "B"}]})"));
  // Every field passed along is written into the account's entry in the held configuration, and
  // the balance also goes into account_balances.
  selector->update_account_status(2, "connected", OrderedJson{{"balance", 900.0}, {"server", "X"}});
  EXPECT_EQ(selector->account_balances[2], 900.0);
  EXPECT_EQ((*selector->current_config)["accounts"][1]["status"], "connected");
  EXPECT_EQ((*selector->current_config)["accounts"][1]["server"], "X");
  EXPECT_EQ(options(), (std::vector<std::string>{"A", "B"})) << "another account: no redraw";
  // Account 1 is the selected one, so the whole list is redrawn, and the 900 stored earlier for B
  // appears only now.
  selector->update_account_balance(1, 10250.5);
  EXPECT_EQ(options(), (std::vector<std::string>{"A - $10,250.50", "B - $900.00"}));
  EXPECT_EQ(selector->get_current_account_balance(), 10250.5);
  EXPECT_EQ(selector->get_current_account_name(), "A");
  ASSERT_TRUE(selector->get_account_config().has_value());
}

// The name and the balance fall back to "Unknown" and 0.0, so a balance of 0.0 does not prove that
// one was read. The id, the configuration and the login come back as empty optionals.
TEST_F(Selector, QueriesWithNothingSelected) {
  EXPECT_FALSE(selector->get_current_account_id().has_value());
  EXPECT_EQ(selector->get_current_account_name(), "Unknown");
  EXPECT_EQ(selector->get_current_account_balance(), 0.0);
  EXPECT_FALSE(selector->get_account_config().has_value());
  EXPECT_FALSE(selector->_get_account_login(3).has_value());
}

TEST_F(Selector, ABalanceFetchUpdatesOnlyTheAccountTheTerminalIsLoggedInTo) {
  auto manager = use_manager({record("ACC_001", 5012345, "Demo Broker", 500), record("ACC_002", 5012346, "Demo Broker", 600)});
  selector->load_accounts(OrderedJson{{"trading", OrderedJson::object()}});
  // Lets events left over from the load run before the counting source is installed, so that the
  // one request counted below belongs to fetch().
  pump(30);
  auto requests = std::make_shared<std::atomic<int>>(0);
  selector->set_engine_source(engine_logged_in("5012346", OrderedJson{{"balance", 777.25}}, true, requests));
  fetch();
  // Uses count() because operator[] would insert a 0 for the missing account and hide the
  // difference between unread and zero.
  EXPECT_FALSE(selector->account_balances.count(5012345)) << "not read: no balance";
  EXPECT_EQ(selector->account_balances[5012346], 777.25);
  EXPECT_EQ(options()[1], "Demo Broker #5012346 - $777.25");
  EXPECT_EQ(requests->load(), 1) << "one terminal request per pass";

  selector->set_engine_source(engine_logged_in("5012345", OrderedJson::object()));
  fetch();
  EXPECT_EQ(selector->account_balances[5012345], 0.0) << "a record without a balance stores 0";

  // The record offers 1.0, but the terminal reports no connection, so the 777.25 from the first
  // pass must survive.
  selector->set_engine_source(engine_logged_in("5012346", OrderedJson{{"balance", 1.0}}, false));
  fetch();
  EXPECT_EQ(selector->account_balances[5012346], 777.25) << "not connected: nothing stored";
}

TEST_F(Selector, WithoutAnEngineAFetchStillRedrawsFromTheKnownBalances) {
  selector->load_accounts(OrderedJson::parse(R"({"accounts": [{"id": 1, "name": "A"}, {"id": 2, "name": "B"}]})"));
  // Writing to the map directly draws nothing; the redraw that ends the fetch is what brings the
  // amount into the list.
  selector->account_balances[1] = 42.0;  // known, not drawn yet
  fetch();
  EXPECT_EQ(options()[0], "A - $42.00");
}

TEST_F(Selector, RefreshButtonLocksForTwoSecondsAndReloads) {
  selector->load_accounts(OrderedJson::parse(R"({"accounts": [{"id": 1, "name": "A"}, {"id": 2, "name": "B"}]})"));
  (*selector->current_config)["accounts"].push_back(OrderedJson{{"id", 3}, {"name", "C"}});
  // click() runs the handler before it returns, so the lock and the reloaded list can be checked
  // at once. The third option is entry C, added to the held document above.
  selector->refresh_btn->click();
  EXPECT_FALSE(selector->refresh_btn->isEnabled());
  EXPECT_EQ(options().size(), 3u) << "the held document is loaded again";
  // The limit of 3000 ms leaves a second to spare beyond the two-second lock.
  ASSERT_TRUE(wait_until([&] { return selector->refresh_btn->isEnabled(); }, 3000));
}

TEST_F(Selector, AutomaticRefreshKeepsOneTickPendingAndStopsWithTheSelector) {
  EXPECT_TRUE(selector->auto_refresh_timer->isActive());
  EXPECT_EQ(selector->auto_refresh_timer->interval(), 30000);
  selector->load_accounts(OrderedJson::parse(R"({"accounts": [{"id": 1, "name": "A", "login": "1"}, {"id": 2}]})"));
  auto requests = std::make_shared<std::atomic<int>>(0);
  selector->set_engine_source(engine_logged_in("1", OrderedJson{{"balance", 5.0}}, true, requests));
  // Set before the start so the ticks come every 20 ms instead of every 30 seconds.
  selector->refresh_interval_ms = 20;
  selector->start_auto_refresh();
  selector->start_auto_refresh();
  ASSERT_TRUE(wait_until([&] { return requests->load() >= 3; }));
  selector->stop_auto_refresh();
  EXPECT_FALSE(selector->auto_refresh_timer->isActive());
  // A fetch already under way may still raise the counter after the stop, so the count is taken
  // only once the pool is idle.
  ASSERT_TRUE(wait_until([] { return WorkerPool::instance().running() == 0; }));
  const int after_stop = requests->load();
  // 80 ms is four intervals of 20 ms, long enough for a timer that still ran to show up in the
  // count.
  pump(80);
  EXPECT_EQ(requests->load(), after_stop);
}

// ---------------------------------------------------------------------------
// The day's P&L: one figure in every view

namespace {

// Puts the selector over a simulated terminal wrapped in a watcher that counts the calls made on
// the GUI thread. The wrapper is installed before the selector is built, so the selector's reads
// through the installed terminal are watched from the start.
class SelectorOnTheTerminal : public AccountViewTest {
 protected:
  void SetUp() override {
    AccountViewTest::SetUp();
    watch = std::make_shared<OffGuiTerminal>(engine_term);
    mt5::set_terminal(watch);
    host = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(host.get());
    selector = new AccountSelectorFrame(host.get(), nullptr);
    layout->addWidget(selector);
  }
  void TearDown() override {
    // The selector goes before the base fixture takes down what it relies on.
    host.reset();
    AccountViewTest::TearDown();
  }
  std::string details() const { return selector->account_details_label->text().toStdString(); }

  std::shared_ptr<OffGuiTerminal> watch;
  std::unique_ptr<QWidget> host;
  AccountSelectorFrame* selector = nullptr;
};

}  // namespace

// Both records still hold a P&L of an earlier day. The account the terminal
// is on shows the dashboard's day, read off the GUI thread; the other one
// what the bot last read for it; and each is the Accounts window's figure.
TEST_F(SelectorOnTheTerminal, ARegisteredAccountsPnLIsTheDayEveryViewShows) {
  ManualClock clock;  // a Tuesday: the simulated broker trades
  const std::uint64_t lost = testsupport::send_market_order(*engine_term, "EURUSD", mt5::ORDER_TYPE_BUY, 1.0);
  clock.advance(std::chrono::minutes(3));
  // The sell names the ticket of the first buy, three minutes later on the manual clock. The
  // GBPUSD order after it names no ticket.
  ASSERT_NE(testsupport::send_market_order(*engine_term, "EURUSD", mt5::ORDER_TYPE_SELL, 1.0, lost), 0u);
  ASSERT_NE(testsupport::send_market_order(*engine_term, "GBPUSD", mt5::ORDER_TYPE_BUY, 0.3), 0u);
  clock.advance(std::chrono::minutes(3));
  // The expected figure is read from engine_term directly, not through the watcher, so this read
  // on the GUI thread does not count against the check for zero such calls.
  const auto day = ledger::read_day_pl(*engine_term, common::now());
  ASSERT_TRUE(day);
  // A loss cannot be mistaken for the stale profit of 250.0 put into the record below.
  ASSERT_LT(*day, 0);
  const std::string pnl = common::signed_money_text(*day);

  auto traded = account("ACC_001", engine_login, AccountStatus::TRADING);
  traded.daily_pnl = 250.0;  // yesterday's
  auto other = account("ACC_002", other_login, AccountStatus::CONNECTED, 2500.5);
  other.daily_pnl = 41.0;
  auto manager = manager_with({traded, other});
  // The bot's reading of -12.50 replaces the 41.0 in the record, so seeing 41 anywhere would mean
  // the old figure was used.
  manager->update_account_metrics("ACC_002", 2600.0, today(-12.5, 2500.5), 1, 100, 900);
  selector->multi_account_manager = manager;

  selector->load_accounts(OrderedJson{{"trading", OrderedJson::object()}});
  // The day's figure arrives in the background after the load returns, so the details are checked
  // only once terminal_account is filled.
  ASSERT_TRUE(wait_until([&] { return selector->terminal_account.has_value(); }));
  EXPECT_NE(details().find(" | P&L: " + pnl), std::string::npos) << details();
  EXPECT_EQ(watch->calls_on_gui.load(), 0) << "the terminal was asked on the GUI thread";
  // Index 1 is ACC_002, which the terminal is not logged in to, so its figure comes from the
  // manager.
  selector->_on_account_selected(1);
  EXPECT_NE(details().find(" | P&L: -$12.50"), std::string::npos) << details();

  MT5AccountDialog window(nullptr, manager);
  ASSERT_TRUE(wait_until([&] { return window.terminal_account.has_value(); }));
  // From here on this lambda hides the today() helper used above. It finds an account's card by
  // object name and returns the text of its "day" label.
  auto today = [&](const char* id) {
    return label_text(window.findChild<QWidget*>(qtext(std::string("card_") + id)), "day");
  };
  // rfind() with position 0 matches only at the start of the text, so the label must begin with
  // this amount; what follows the bracket is left open.
  EXPECT_EQ(today("ACC_001").rfind("Today: " + pnl + " (", 0), 0u) << today("ACC_001");
  EXPECT_EQ(today("ACC_002").rfind("Today: -$12.50 (", 0), 0u) << today("ACC_002");
}

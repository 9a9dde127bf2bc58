// The Reports page and the history dialog with two registered accounts on the
// simulated terminal, while the real engine's cycle moves its connection
// between them: each account's figures are its own (as the broker's deals
// make them), "All accounts" adds them up, and every view and file says
// whose figures it shows.
#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>

#include "app/common/json_file.h"
#include "app/gui/dialogs/trading_history_dialog.h"
#include "app/gui/pages/reports_frame.h"
#include "app/ledger/books.h"
#include "app/trading/config/config_manager.h"
#include "platform/secrets/secret_store.h"
#include "account_view_support.h"
#include "saved_settings_engine.h"
#include "support/forwarding_terminal.h"

using namespace corvantis;
using namespace corvantis::gui;
using namespace corvantis::gui::testing;
using common::OrderedJson;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kFirst = 7104401, kSecond = 7104402;

class ReportsOfTwoAccounts : public SavedSettingsEngineTest {
 public:
  void SetUp() override {
    SavedSettingsEngineTest::SetUp();
    store = std::make_shared<secrets::MemorySecretStore>();
    secrets::set_secret_store(store);
    new_paper_account(kFirst, "First-Pass-1", {{"mam_sync_interval", 1}, {"symbols", {"EURUSD", "GBPUSD"}}});
    testsupport::add_test_account(*broker, kSecond, "Second-Pass-2", 5000.0, "Second Account");
    OrderedJson registry = OrderedJson::object();
    for (auto [id, login, password] :
         {std::tuple{"ACC_001", kFirst, "First-Pass-1"}, std::tuple{"ACC_002", kSecond, "Second-Pass-2"}}) {
      trading::AccountConfig r = account(id, login, trading::AccountStatus::TRADING);
      r.complete();
      registry[id] = r.to_json();
      store->store(trading::terminal_password_key(OrderedJson(login), kServer), password);
    }
    const fs::path dir = CONFIG_DIR() / "accounts";
    common::write_json_atomic(dir / "account_registry.json", registry);
    manager = std::make_shared<trading::MultiAccountManager>(dir);
    ASSERT_TRUE(manager->wait_for_secrets());
    engine = started(start_args(manager->list_accounts()), manager);
  }
  void TearDown() override {
    page.reset();
    engine.reset();
    manager.reset();
    SavedSettingsEngineTest::TearDown();
    secrets::set_secret_store(std::make_shared<secrets::MemorySecretStore>());
  }

  // A connection of its own logged in to the account.
  std::shared_ptr<mt5::Terminal> logged_in(std::int64_t login, const std::string& password) {
    auto side = terminal->open_session();
    mt5::InitializeParams p;
    p.login = login;
    p.password = password;
    p.server = kServer;
    EXPECT_TRUE(side->initialize(p));
    return side;
  }

  // A round trip on the second account, on a connection of its own.
  void trade_on_second(const char* symbol, double lots) {
    auto side = logged_in(kSecond, "Second-Pass-2");
    ASSERT_NE(testsupport::send_market_order(*side, symbol, mt5::ORDER_TYPE_SELL, lots), 0u);
    const auto open = side->positions_get();
    ASSERT_EQ(open->size(), 1u);
    clock->advance(std::chrono::minutes(20));
    ASSERT_NE(testsupport::send_market_order(*side, symbol, mt5::ORDER_TYPE_BUY, lots, open->front().ticket), 0u);
    side->shutdown();
  }

  // The account's own books as the broker's deals give them, read on a
  // connection logged in to it.
  ledger::PeriodBooks books_of(std::int64_t login, const std::string& password) {
    auto side = logged_in(login, password);
    const auto now = common::now();
    const auto history = ledger::read_history(*side, now - std::chrono::hours(24 * 365), now);
    side->shutdown();
    return model::loaded_books(*history);
  }

  ReportsFrame& open_page() {
    page = std::make_unique<ReportsFrame>(nullptr, nullptr);
    page->accounts = manager;
    QObject::connect(page.get(), &ReportsFrame::history_applied, [this] { ++applied; });
    EXPECT_TRUE(wait_until([this] { return applied >= 1; }, 20000));
    return *page;
  }
  void refresh() {
    const int before = applied;
    page->findChild<QPushButton*>(QStringLiteral("refresh"))->click();
    ASSERT_TRUE(wait_until([&] { return applied > before; }, 20000));
  }
  void choose(const QString& text) {
    QComboBox* c = page->account_choice();
    const int i = c->findText(text);
    ASSERT_GE(i, 0) << text.toStdString();
    c->setCurrentIndex(i);
    Q_EMIT c->activated(i);
  }
  std::string card(const char* key) { return page->summary_value(key)->text().toStdString(); }
  std::string whose() { return page->whose_label()->text().toStdString(); }

  std::shared_ptr<secrets::MemorySecretStore> store;
  std::shared_ptr<trading::MultiAccountManager> manager;
  std::shared_ptr<trading::TradingEngine> engine;
  std::unique_ptr<ReportsFrame> page;
  std::atomic<int> applied{0};
};

}  // namespace

TEST_F(ReportsOfTwoAccounts, EachAccountsFiguresAreItsOwnAndAllAddsThemUpWhileTheCycleMovesTheConnection) {
  // Two trades of the first account by the engine, one of the second.
  for (const char* pair : {"EURUSD", "GBPUSD"}) {
    const auto opened = open_past_the_lot_limits(*engine, pair, "BUY", 0.3);
    ASSERT_TRUE(opened.success) << opened.error;
    clock->advance(std::chrono::minutes(10));
    ASSERT_TRUE(engine->close_position(static_cast<std::int64_t>(*opened.ticket)).success);
  }
  trade_on_second("USDJPY", 0.7);
  clock->advance(std::chrono::minutes(1));
  const auto first = books_of(kFirst, "First-Pass-1");
  const auto second = books_of(kSecond, "Second-Pass-2");
  ASSERT_EQ(first.trades.size(), 2u);
  ASSERT_EQ(second.trades.size(), 1u);
  auto texts_of = [](const ledger::PeriodBooks& b) {
    std::map<std::string, std::string> t;
    for (const auto& [key, text] : model::compute_trade_history_stats(b).texts()) t[key] = text;
    return t;
  };

  // The cycle moves the connection between the accounts the whole time the
  // page reads them.
  std::atomic<bool> cycling{true};
  std::atomic<int> passes{0};
  std::thread cycle([&] {
    while (cycling) {
      engine->_run_pass();
      ++passes;
    }
  });
  struct Stop {
    std::atomic<bool>& flag;
    std::thread& t;
    ~Stop() {
      flag = false;
      if (t.joinable()) t.join();
    }
  } stop{cycling, cycle};

  auto& p = open_page();
  ASSERT_TRUE(wait_until([&] { return passes >= 2; }, 20000));
  const std::string first_name = "#" + std::to_string(kFirst) + " (Corvantis-Demo)";
  const std::string second_name = "#" + std::to_string(kSecond) + " (Corvantis-Demo)";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("load " + std::to_string(round));
    if (round > 0) refresh();
    EXPECT_TRUE(p.account_choice()->isVisibleTo(&p));
    ASSERT_EQ(p.account_choice()->count(), 3);  // all, and each account

    choose(QStringLiteral("All accounts"));
    EXPECT_EQ(whose(), "\U0001F4D2 Figures of: All 2 accounts: " + first_name + ", " + second_name);
    EXPECT_FALSE(p.not_read_label()->isVisibleTo(&p));
    EXPECT_EQ(card("total_trades"), "3");
    EXPECT_EQ(card("final_balance"), common::money_text((first.final_balance + second.final_balance).dollars()));
    EXPECT_EQ(card("net_profit"), common::money_text((first.net + second.net).dollars()));
    EXPECT_EQ(p.trade_history()->size(), 3u);

    for (auto [name, books] : {std::pair{first_name, &first}, std::pair{second_name, &second}}) {
      SCOPED_TRACE(name);
      choose(QString::fromStdString(name));
      EXPECT_EQ(whose(), "\U0001F4D2 Figures of: Account " + name);
      const auto expected = texts_of(*books);
      for (const char* key : {"total_trades", "net_profit", "initial_balance", "final_balance", "win_rate"})
        EXPECT_EQ(card(key), expected.at(key)) << key;
      std::set<std::uint64_t> tickets, shown;
      for (const auto& t : books->trades) tickets.insert(t.ticket);
      for (const auto& t : *p.trade_history()) shown.insert(t.ticket);
      EXPECT_EQ(shown, tickets);
    }
  }

  // The history dialog of all accounts: whose, and each trade's account.
  choose(QStringLiteral("All accounts"));
  p.findChild<QPushButton*>(QStringLiteral("view_history"))->click();
  auto* dialog = p.findChild<TradingHistoryDialog*>();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->whose_label()->text().toStdString(), "All 2 accounts: " + first_name + ", " + second_name);
  auto* rows = dialog->table_model();
  ASSERT_EQ(rows->columnCount(), 12);
  EXPECT_EQ(rows->headerData(11, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("Account"));
  ASSERT_EQ(rows->rowCount(), 3);
  for (int r = 0; r < 3; ++r) {
    const bool of_second = rows->trade_at(r).ticket == second.trades.front().ticket;
    EXPECT_EQ(rows->data(rows->index(r, 11), Qt::DisplayRole).toString().toStdString(),
              "#" + std::to_string(of_second ? kSecond : kFirst));
  }
  dialog->close();

  // One account's export holds its trades and says whose they are.
  choose(QString::fromStdString(second_name));
  const fs::path out = fs::path(CORVANTIS_TEST_TMP) / ("reports-accounts-" + std::to_string(::getpid()) + ".json");
  p.ask_save_path = [&](const QString&, const QString&, const QString&) {
    return QString::fromStdString(out.string());
  };
  p.findChild<QRadioButton*>(QStringLiteral("period_all"))->click();
  bool done = false;
  QObject::connect(&p, &ReportsFrame::export_finished, [&] { done = true; });
  p.findChild<QPushButton*>(QStringLiteral("export_json"))->click();
  ASSERT_TRUE(wait_until([&] { return done; }, 20000));
  const auto doc = common::load_json_file(out).doc;
  EXPECT_EQ(doc["summary"]["account"], "Account " + second_name);
  ASSERT_EQ(doc["trades"].size(), 1u);
  EXPECT_EQ(doc["trades"][0]["ticket"], second.trades.front().ticket);
  fs::remove(out);
}

// An account whose deals cannot be read (its password refused) is left out
// of "All accounts", and the page says so; chosen alone, its figures are
// not known.
TEST_F(ReportsOfTwoAccounts, AnAccountNotReadIsSaidAndNeverCountedAsNothing) {
  {
    std::scoped_lock hold(manager->lock());
    manager->get_account_status("ACC_002")->password = "wrong";
  }
  engine.reset();
  trade_on_second("USDJPY", 0.2);
  auto& p = open_page();
  ASSERT_EQ(p.account_choice()->count(), 3);
  choose(QStringLiteral("All accounts"));
  const std::string first_name = "#" + std::to_string(kFirst) + " (Corvantis-Demo)";
  EXPECT_EQ(whose(), "\U0001F4D2 Figures of: Accounts read: " + first_name);
  EXPECT_TRUE(p.not_read_label()->isVisibleTo(&p));
  EXPECT_NE(p.not_read_label()->text().toStdString().find("#" + std::to_string(kSecond)), std::string::npos)
      << p.not_read_label()->text().toStdString();
  choose(QString::fromStdString("#" + std::to_string(kSecond) + " (Corvantis-Demo)"));
  EXPECT_EQ(whose(), "Account #" + std::to_string(kSecond) + " (Corvantis-Demo): not read");
  EXPECT_EQ(card("total_trades"), "0");
  EXPECT_NE(card("period").find("could not log in"), std::string::npos) << card("period");
  EXPECT_TRUE(p.trade_history()->empty());
  // Nor is it exported as an account that never traded.
  bool asked = false;
  p.ask_save_path = [&](const QString&, const QString&, const QString&) {
    asked = true;
    return QString();
  };
  p.findChild<QPushButton*>(QStringLiteral("export_csv"))->click();
  EXPECT_FALSE(asked);
  EXPECT_EQ(p.export_status()->text().toStdString(), "\u274C Export failed: the account's deals could not be read");
}

// ---------------------------------------------------------------------------
// A terminal of one connection: the page moves it to the other account and
// back while the engine may be trading on it.

namespace {

constexpr std::int64_t kOn = 7104411, kOther = 7104412;

// One connection to the paper broker (no second one), whose deal history
// fails on `failing` (no list, or a throw), which refuses the next quick
// login to `refused` and, with `stays`, says done to a login to the other
// account without moving. It notes whether another thread could take the
// session while the other account's deals were read.
class OneConnection final : public testsupport::ForwardingTerminal {
 public:
  using ForwardingTerminal::ForwardingTerminal;
  std::shared_ptr<mt5::Terminal> open_session() override { return nullptr; }
  bool login(std::int64_t l, const std::string& pw, const std::string& s, std::optional<int> t) override {
    std::int64_t refusing = l;
    if (l != 0 && refused.compare_exchange_strong(refusing, 0)) return false;
    if (l == kOther && stays) return true;  // says done, still on its account
    return ForwardingTerminal::login(l, pw, s, t);
  }
  using Terminal::history_deals_get;
  std::optional<std::vector<mt5::TradeDeal>> history_deals_get(const mt5::DealFilter& f) override {
    const auto on = account_info();
    if (on && on->login == kOther) {
      std::thread other([&] {
        if (session_mutex().try_lock()) {
          open_to_others = true;
          session_mutex().unlock();
        }
      });
      other.join();
      if (on->login == failing && throws) throw std::runtime_error("the terminal dropped the read");
      if (on->login == failing) return std::nullopt;
    }
    return ForwardingTerminal::history_deals_get(f);
  }
  std::int64_t failing = 0;
  bool throws = false;
  std::atomic<std::int64_t> refused{0};
  bool stays = false;
  std::atomic<bool> open_to_others{false};
};

class ReportsOnOneConnection : public SavedSettingsEngineTest {};

}  // namespace

// However the read of the other account ends (its login refused or landing
// nowhere new, its deals failing or throwing, the quick login back
// refused), the connection ends on the account it was on, and was held from
// the move to the return; an account is read only once the connection is
// seen on it.
TEST_F(ReportsOnOneConnection, TheConnectionIsGivenBackToItsAccountHoweverTheReadEnds) {
  struct Case {
    const char* name;
    std::int64_t failing;
    bool throws;
    std::int64_t refused;
    bool stays;
    bool other_read;
  };
  for (const Case& c :
       {Case{"its deals read", 0, false, 0, false, true}, Case{"a read that throws", kOther, true, 0, false, false},
        Case{"a read that gives no list", kOther, false, 0, false, true},
        Case{"its login refused", 0, false, kOther, false, false},
        Case{"a login that says done and stays", 0, false, 0, true, false},
        Case{"the quick login back refused", 0, false, kOn, false, true}}) {
    SCOPED_TRACE(c.name);
    new_paper_account(kOn, "On-Pass-1", {});
    testsupport::add_test_account(*broker, kOther, "Other-Pass-2", 5000.0, "Other Account");
    auto one = std::make_shared<OneConnection>(terminal);
    mt5::InitializeParams p;
    p.login = kOn;
    p.password = "On-Pass-1";
    p.server = kServer;
    ASSERT_TRUE(one->initialize(p));
    mt5::set_terminal(one);
    one->failing = c.failing;
    one->throws = c.throws;
    one->refused = c.refused;
    one->stays = c.stays;

    const auto load = model::load_account_histories(
        {{kOn, kServer, "On-Pass-1", "ACC_001"}, {kOther, kServer, "Other-Pass-2", "ACC_002"}});
    ASSERT_TRUE(load.ok) << load.message;
    ASSERT_EQ(load.accounts.size(), 2u);
    EXPECT_TRUE(load.accounts[0].history);
    EXPECT_EQ(load.accounts[1].history != nullptr, c.other_read) << load.accounts[1].message;
    const auto now_on = one->account_info();
    ASSERT_TRUE(now_on);
    EXPECT_EQ(now_on->login, kOn) << "the connection is back on its account";
    EXPECT_FALSE(one->open_to_others) << "the session is held while the other account is read";
    mt5::reset_terminal();
  }
}

// The account management window over the multi-account manager and the
// simulated terminal: cards and their actions, the test and registration of
// new accounts while an engine trades another one, removal, the risk
// dashboard, the details window, the editor and the analyzer hook.
#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include <QComboBox>
#include <QTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include "support/forwarding_terminal.h"
#include "support/simulated_broker.h"
#include "support/waiting_secret_store.h"
#include "account_view_support.h"
#include "app/gui/dialogs/mt5_account_dialog.h"
#include "app/gui/dialogs/settings_analyzer_ui.h"
#include "app/gui/shell/paper_broker.h"
#include "app/ledger/books.h"
#include "app/trading/engine/engine.h"
#include "app/trading/signals/imports.h"

using namespace corvantis;
using namespace corvantis::gui;
using namespace corvantis::gui::testing;
using common::OrderedJson;
using trading::AccountStatus;

namespace {

class AccountDialog : public AccountViewTest {
 protected:
  MT5AccountDialog* open(std::shared_ptr<trading::MultiAccountManager> m) {
    manager = std::move(m);
    dialog = new MT5AccountDialog(nullptr, manager);
    dialog->show();
    return dialog;
  }
  QWidget* card(const std::string& id) const { return dialog->findChild<QWidget*>(qtext("card_" + id)); }
  std::vector<std::string> buttons(const std::string& id) const {
    std::vector<std::string> names;
    for (auto* b : card(id)->findChildren<QPushButton*>()) names.push_back(b->objectName().toStdString());
    return names;
  }
  void click(const std::string& id, const char* button) {
    card(id)->findChild<QPushButton*>(QLatin1String(button))->click();
  }
  AccountStatus status(const std::string& id) const {
    std::scoped_lock hold(manager->lock());
    return manager->get_account_status(id)->status;
  }
  std::string header() const { return dialog->system_metrics_label->text().toStdString(); }
  void fill(const std::string& number, const std::string& server, const std::string& password) {
    dialog->new_account_num->setText(qtext(number));
    dialog->new_server->setText(qtext(server));
    dialog->new_password->setText(qtext(password));
  }
  void engine_session_untouched() {
    EXPECT_EQ(engine_term->logged_in_account(), engine_login);
    auto info = engine_term->account_info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->login, engine_login);
  }

  std::shared_ptr<trading::MultiAccountManager> manager;
  QPointer<MT5AccountDialog> dialog;
};

// An engine tied to an account: its positions, and from which thread it
// was asked.
struct PositionsEngine : trading::AccountEngine {
  std::vector<trading::OpenPosition> positions;
  bool fail = false;
  std::atomic<bool> asked_off_gui{false};
  std::vector<trading::OpenPosition> get_positions() override {
    asked_off_gui = QThread::currentThread() != QCoreApplication::instance()->thread();
    if (fail) throw std::runtime_error("terminal gone");
    return positions;
  }
};

}  // namespace

TEST_F(AccountDialog, TheWindowKeepsRespondingWhileTheKeyringWaitsForTheUser) {
  auto known = account("ACC_001", 501, AccountStatus::CONNECTED);
  known.password = "pw-1";
  // Held until released: a thread that waited for it (or for a lock held
  // across a call to it) would get on only once a caller gave up.
  auto waiting = std::make_shared<testsupport::WaitingSecretStore>(store, std::chrono::seconds(30));
  const auto gui_thread = std::this_thread::get_id();
  secrets::set_secret_store(waiting);
  auto keyring_holds = [&] { return waiting->holds(); };

  // The GUI thread reads the manager on a timer, as the window's refresh
  // does; each read done while the keyring holds a caller shows the event
  // loop turning (and the manager readable) meanwhile.
  int reads_while_held = 0;
  QTimer tick;
  tick.setInterval(20);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    if (!dialog) return;
    dialog->_update_system_metrics();
    if (keyring_holds()) ++reads_while_held;
  });
  auto loop_turns_while_held = [&] {
    const int before = reads_while_held;
    return wait_until([&] { return reads_while_held > before; });
  };
  tick.start();

  // Start-up reads the stored password: the manager and the window are
  // there at once, the password follows when the keyring answers.
  open(manager_with({known}));
  EXPECT_EQ(waiting->gave_up(), 0) << "the window waited for the keyring to open";
  ASSERT_TRUE(wait_until([&] { return waiting->waiting() == 1; }));
  EXPECT_TRUE(loop_turns_while_held()) << "the GUI stopped while the keyring waited";

  // A registration stores the new password while the keyring still waits;
  // the editor and the card buttons take the manager's lock meanwhile, and
  // none of it may wait for the keyring either.
  dialog->select_tab(MT5AccountDialog::TAB_ADD);
  fill(std::to_string(other_login), kServer, "other-pass");
  dialog->_register_new_account();
  ASSERT_TRUE(wait_until([&] { return dialog->register_btn->isEnabled(); }));
  EXPECT_EQ(label_text(dialog, "add_status"), "✅ Account registered successfully: ACC_002");
  EXPECT_TRUE(keyring_holds()) << "the registration waited for the keyring";
  QDialog* editor = dialog->_edit_account_settings("ACC_001");
  ASSERT_NE(editor, nullptr);
  editor->findChild<QLineEdit*>(QStringLiteral("max_positions"))->setText(QStringLiteral("3"));
  editor->findChild<QPushButton*>(QStringLiteral("save"))->click();
  EXPECT_TRUE(keyring_holds()) << "the editor's save waited for the keyring";
  EXPECT_TRUE(wait_until([&] { return label_text(editor, "status") == "✅ Settings saved successfully!"; }))
      << label_text(editor, "status");
  click("ACC_001", "start");
  EXPECT_EQ(status("ACC_001"), AccountStatus::TRADING);
  EXPECT_TRUE(keyring_holds()) << "the start waited for the keyring";
  EXPECT_TRUE(loop_turns_while_held()) << "the GUI stopped while the keyring waited";
  EXPECT_FALSE(waiting->called_from(gui_thread));

  // Once the keyring answers, the stored password is in the record and the
  // new one is in the store.
  waiting->release();
  ASSERT_TRUE(manager->wait_for_secrets(std::chrono::seconds(5)));
  {
    std::scoped_lock hold(manager->lock());
    EXPECT_EQ(manager->get_account_status("ACC_001")->password, "pw-1");
  }
  EXPECT_EQ(store->lookup(trading::terminal_password_key(OrderedJson(other_login), OrderedJson(kServer))),
            "other-pass");
  EXPECT_FALSE(waiting->called_from(gui_thread));
}

TEST_F(AccountDialog, ACardSaysWhenNoPasswordIsKeptForItsAccount) {
  auto kept = account("ACC_001", 501, AccountStatus::CONNECTED);
  kept.password = "pw-1";
  open(manager_with({kept, account("ACC_002", 502, AccountStatus::CREATED)}));
  // The cards follow the secret store's answers at the window's next refresh.
  ASSERT_TRUE(wait_until(
      [&] { return card("ACC_002") && card("ACC_002")->findChild<QLabel*>(QStringLiteral("password")); }, 15000));
  EXPECT_EQ(card("ACC_001")->findChild<QLabel*>(QStringLiteral("password")), nullptr);
  EXPECT_EQ(label_text(card("ACC_002"), "password"),
            "🔑 Password still to be kept: none is stored for this account - remove it and add it again with its "
            "password");
}

TEST_F(AccountDialog, TheHeaderStatusFromAWorkerIsWrittenOnTheGuiThread) {
  open(manager_with({}));
  // The window's own first read of the terminal writes the header too: it
  // lands first, or a slow machine sees it overwrite the text under test.
  ASSERT_TRUE(wait_until([&] { return dialog->terminal_account.has_value(); }));
  // Called from a worker, the label must not be written there: the text
  // arrives once the GUI thread runs.
  std::thread worker([&] { dialog->_set_header_status(QStringLiteral("⏳ From a worker")); });
  worker.join();
  EXPECT_NE(header(), "⏳ From a worker") << "written from the worker itself";
  EXPECT_TRUE(wait_until([&] { return header() == "⏳ From a worker"; }));
}

TEST_F(AccountDialog, CardsShowEachStatusWithItsFiguresAndButtons) {
  auto created = account("ACC_001", 501, AccountStatus::CREATED, 10250);
  created.enabled_pairs = {"EURUSD", "GBPUSD", "USDJPY", "AUDUSD", "NZDUSD", "USDCAD", "USDCHF", "EURGBP", "EURJPY"};
  auto connected = account("ACC_002", 502, AccountStatus::CONNECTED);
  auto trading = account("ACC_003", 503, AccountStatus::TRADING);
  trading.is_at_loss_limit = true;  // the registry's flag, of no day known now
  trading.max_daily_loss_pct = 3.0;
  trading.max_daily_loss_usd = 1200;
  auto paused = account("ACC_004", 504, AccountStatus::PAUSED);
  paused.max_daily_loss_pct = 5.0;
  auto disabled = account("ACC_005", 505, AccountStatus::DISABLED);
  auto m = manager_with({created, connected, trading, paused, disabled});
  // Two positions float $68.60: the balance is the equity less what floats.
  m->update_account_metrics("ACC_002", 5000, today(-69.6, 10000), 2, 250, 750, 4931.40);
  // -2.5 % of the day's start: past the 2 % that flags an account, though
  // its own limit is 5 %.
  m->update_account_metrics("ACC_004", 9750, today(-250, 10000), 0, 0, 9750, 9750);
  open(m);

  EXPECT_EQ(label_text(dialog, "account_count"), "5 accounts");
  using V = std::vector<std::string>;
  EXPECT_EQ(buttons("ACC_001"), (V{"connect", "details", "edit", "analyze", "remove"}));
  EXPECT_EQ(buttons("ACC_002"), (V{"start", "disconnect", "details", "edit", "analyze", "remove"}));
  EXPECT_EQ(buttons("ACC_003"), (V{"pause", "disconnect", "details", "edit", "analyze", "remove"}));
  EXPECT_EQ(buttons("ACC_004"), (V{"resume", "disconnect", "details", "edit", "analyze", "remove"}));
  EXPECT_EQ(buttons("ACC_005"), (V{"details", "edit", "analyze", "remove"}));

  // Never read from the broker: the record's equity, said to be the
  // record's, and no balance, margin or positions made up; no "OK" of a
  // day not read.
  EXPECT_EQ(label_text(card("ACC_001"), "figures"), "Not read from the broker yet   |   Equity on record: $10,250.00");
  EXPECT_EQ(label_text(card("ACC_001"), "pairs"),
            "Pairs: EURUSD, GBPUSD, USDJPY, AUDUSD, NZDUSD, USDCAD, USDCHF, EURGBP +1 more");
  EXPECT_EQ(label_text(card("ACC_001"), "identity"), "🏦  ACC_001  ·  Pepperstone  ·  #501");
  EXPECT_EQ(label_text(card("ACC_001"), "risk"),
            "⏳ Today not read yet   |   Max daily loss: 2.0% or $205   |   Max positions: 4");
  EXPECT_EQ(label_text(card("ACC_001"), "day"), "Today: —");
  EXPECT_EQ(card("ACC_002")->findChild<QLabel*>(QStringLiteral("pairs")), nullptr);
  // With metrics: their figures (the balance the bot read, not the
  // equity) and the day from the metrics.
  EXPECT_EQ(label_text(card("ACC_002"), "figures"),
            "Balance: $4,931.40   |   Equity: $5,000.00   |   Margin: 25%   |   Positions: 2");
  EXPECT_EQ(label_text(card("ACC_002"), "day"), "Today: -$69.60 (-0.7%)");
  EXPECT_EQ(colour_of(card("ACC_002"), "day"), BRAND_DANGER);
  // A flag of an earlier day (here the registry's) stands beside no day:
  // the card shows none; the flag of today names the 2 % of the day's start
  // that raised it, not the account's own 5 %.
  EXPECT_EQ(label_text(card("ACC_003"), "day"), "Today: —");
  EXPECT_EQ(label_text(card("ACC_003"), "risk"),
            "⏳ Today not read yet   |   Max daily loss: 3.0% or $1,200 (flagged at 2.0% of the day's start)   |   "
            "Max positions: 4");
  EXPECT_EQ(label_text(card("ACC_004"), "risk"),
            "⚠️  AT DAILY LOSS LIMIT: -$250.00 today (-2.5%), past 2.0% of the day's start ($200.00)");
  EXPECT_EQ(colour_of(card("ACC_004"), "risk"), BRAND_DANGER);
  EXPECT_EQ(label_text(card("ACC_002"), "risk"),
            "🟢 Risk OK   |   Max daily loss: 2.0% or $200   |   Max positions: 4");

  // Border and badge colours by status; no bot runs: an account meant to
  // trade says so, not that it trades.
  EXPECT_EQ(card("ACC_002")->property("border_colour").toString(), BRAND_SUCCESS);
  EXPECT_EQ(card("ACC_004")->property("border_colour").toString(), "#333");
  EXPECT_EQ(colour_of(card("ACC_004"), "badge"), BRAND_WARNING);
  EXPECT_EQ(label_text(card("ACC_003"), "badge"), "● BOT STOPPED");
  EXPECT_EQ(colour_of(card("ACC_005"), "badge"), BRAND_DANGER);
  // The header adds up what the cards show (ACC_002's and ACC_004's live
  // figures, the other three's records, said so); the day of all is not
  // known while three are not read today.
  EXPECT_EQ(header(),
            "🏦 5 accounts  ·  🟢 0 active  ·  💰 $45,000 total (3 on record)  ·  📈 P&L: —  ·  ⏳ 3 not read today");
  dialog->select_tab(MT5AccountDialog::TAB_RISK);
  EXPECT_EQ(label_text(dialog, "daily_pnl"), "—");
  EXPECT_EQ(label_text(dialog, "loss_status"), "⏳ Not known");
}

TEST_F(AccountDialog, EmptyRegistryShowsTheEmptyStateAndTheHeaderWaitsForTheTick) {
  open(manager_with({}));
  EXPECT_EQ(label_text(dialog, "account_count"), "0 accounts");
  ASSERT_EQ(dialog->account_items.size(), 1u);
  EXPECT_TRUE(dialog->account_items.count("__empty__"));
  EXPECT_EQ(header(), "Loading...");
  EXPECT_TRUE(dialog->_refresh_job->isActive());
  EXPECT_EQ(dialog->_refresh_job->interval(), 5000);
  EXPECT_EQ(MT5AccountDialog::system_summary_text(3, 2, 25000.4, -120.6),
            "🏦 3 accounts  ·  🟢 2 active  ·  💰 $25,000 total  ·  📈 P&L: -$120.60");
  // A loss of cents is a loss.
  EXPECT_EQ(MT5AccountDialog::system_summary_text(1, 1, 980, -0.18),
            "🏦 1 account  ·  🟢 1 active  ·  💰 $980 total  ·  📈 P&L: -$0.18");
  dialog->findChild<QPushButton*>(QStringLiteral("go_add_account"))->click();
  EXPECT_EQ(dialog->current_tab(), MT5AccountDialog::TAB_ADD);
}

// The engine trades the account the terminal is logged in to, registered
// or not: the window shows it, live, and says the broker is the simulator.
TEST_F(AccountDialog, TheTerminalsAccountShowsLiveWithItsPositionsAndPaperMoney) {
  // The simulated broker takes no orders at the weekend: trade on a Tuesday.
  ManualClock clock;
  for (const char* symbol : {"EURUSD", "GBPUSD"}) {
    const auto tick = engine_term->symbol_info_tick(symbol);
    ASSERT_TRUE(tick);
    mt5::TradeRequest r;
    r.action = mt5::TRADE_ACTION_DEAL;
    r.symbol = symbol;
    r.volume = 0.1;
    r.type = mt5::ORDER_TYPE_BUY;
    r.price = tick->ask;
    r.deviation = 20;
    bool done = false;
    for (int filling : {mt5::ORDER_FILLING_IOC, mt5::ORDER_FILLING_FOK, mt5::ORDER_FILLING_RETURN}) {
      r.type_filling = filling;
      const auto result = engine_term->order_send(r);
      if (result && result->retcode == mt5::TRADE_RETCODE_DONE) done = true;
      if (done) break;
    }
    ASSERT_TRUE(done) << symbol;
  }
  const std::string login = std::to_string(engine_login);

  // Nothing registered: the header and the empty list name the account the
  // bot trades, never "0 accounts, $0".
  open(manager_with({}));
  ASSERT_TRUE(wait_until([&] { return header().find("Terminal #") != std::string::npos; })) << header();
  EXPECT_EQ(header().rfind("🏦 No registered accounts  ·  🖥️ Terminal #" + login + " (paper money)  ·  💰 $", 0), 0u)
      << header();
  EXPECT_NE(header().find("  ·  2 positions"), std::string::npos) << header();
  EXPECT_NE(dialog->account_items["__empty__"]->findChild<QLabel*>()->text().toStdString().find(
                "the bot trades the account the terminal is logged in to: #" + login +
                " (Simulated broker · paper money)"),
            std::string::npos);
  EXPECT_TRUE(dialog->paper_label->isVisibleTo(dialog));
  EXPECT_FALSE(dialog->use_demo_btn->isHidden()) << "offered on the add form";
  dialog->close();

  // Registered: its card shows the terminal's live figures, not the zero
  // positions of a manager that no pass has reported to.
  auto m = manager_with({account("ACC_001", engine_login, AccountStatus::TRADING)});
  open(m);
  ASSERT_TRUE(wait_until([&] { return label_text(card("ACC_001"), "figures").find("Positions: 2") != std::string::npos; }))
      << label_text(card("ACC_001"), "figures");
  const auto info = engine_term->account_info();
  EXPECT_EQ(label_text(card("ACC_001"), "figures").rfind("Balance: " + common::money_text(info->balance), 0), 0u);
}

// An account registered while the bot already trades the terminal's login
// keeps its CREATED record (the engine marks accounts at its start); the
// window says what acts: that the bot trades it.
TEST_F(AccountDialog, TheAccountTheRunningBotTradesShowsAsTrading) {
  ManualClock clock;  // a Tuesday morning: the bot's mode lets it trade
  trading::set_imports_for_testing(trading::ImportsResult{});
  trading::EngineArgs args;
  args.settings = common::make_settings(nlohmann::json{
      {"mt5_login", engine_login}, {"mt5_password", "engine-pass"}, {"mt5_server", kServer}});
  auto engine = trading::get_trading_engine(args);
  engine->start();
  ASSERT_TRUE(wait_until([&] { return engine->is_running(); }, 20000));

  auto m = manager_with({account("ACC_001", engine_login, AccountStatus::CREATED),
                         account("ACC_002", other_login, AccountStatus::CREATED)});
  open(m);
  ASSERT_TRUE(wait_until([&] { return label_text(card("ACC_001"), "badge") == "● TRADING"; }))
      << label_text(card("ACC_001"), "badge");
  EXPECT_EQ(label_text(card("ACC_002"), "badge"), "● CREATED") << "another login is not traded";
  EXPECT_NE(header().find("🟢 1 active"), std::string::npos) << header();
  EXPECT_EQ(m->get_account_status("ACC_001")->status, AccountStatus::CREATED) << "only the view says so";
  dialog->close();

  engine->stop();
  open(m);
  ASSERT_TRUE(wait_until([&] { return header().find("🟢 0 active") != std::string::npos; })) << header();
  EXPECT_EQ(label_text(card("ACC_001"), "badge"), "● CREATED");
  engine.reset();
  trading::reset_trading_engine();
  trading::reset_imports();
}

// On the simulated broker its demo account can be registered: one press
// fills the form (the password stays masked).
TEST_F(AccountDialog, TheDemoAccountOfTheSimulatedBrokerFillsTheForm) {
  mt5::SimulatorOptions opt;
  opt.use_secret_store = false;
  opt.write_behind = false;
  auto demo_broker = std::make_shared<mt5::SimulatedBroker>(opt);
  const auto demo = demo_broker->demo_credentials();
  ASSERT_TRUE(demo);
  auto demo_term = std::make_shared<mt5::SimulatedTerminal>(demo_broker);
  ASSERT_TRUE(demo_term->initialize());
  mt5::set_terminal(demo_term);
  open(manager_with({}));
  dialog->select_tab(MT5AccountDialog::TAB_ADD);
  ASSERT_TRUE(wait_until([&] { return dialog->use_demo_btn->isVisibleTo(dialog); }));
  EXPECT_EQ(dialog->new_broker_var->itemText(0).toStdString(), PAPER_BROKER_NAME);
  dialog->use_demo_btn->click();
  auto* window = dialog->findChild<QDialog*>(QStringLiteral("paper_account_window"));
  ASSERT_NE(window, nullptr);
  window->findChild<QPushButton*>(QStringLiteral("use_demo_account_of_broker"))->click();
  ASSERT_TRUE(wait_until([&] { return !dialog->new_password->text().isEmpty(); }));
  EXPECT_EQ(dialog->new_account_num->text().toStdString(), std::to_string(demo->login));
  EXPECT_EQ(dialog->new_server->text().toStdString(), demo->server);
  EXPECT_EQ(dialog->new_password->text().toStdString(), demo->password);
  EXPECT_EQ(dialog->new_password->echoMode(), QLineEdit::Password);
  EXPECT_EQ(dialog->new_broker_var->currentText().toStdString(), PAPER_BROKER_NAME);
  // Test Connection sits under the entries, not beside their labels.
  const int field_x = dialog->new_account_num->mapTo(dialog, QPoint(0, 0)).x();
  EXPECT_NEAR(dialog->test_conn_btn->mapTo(dialog, QPoint(0, 0)).x(), field_x, 10);
  // The filled form logs in.
  dialog->_test_connection();
  ASSERT_TRUE(wait_until([&] { return dialog->test_conn_btn->isEnabled(); }));
  EXPECT_EQ(label_text(dialog, "test_status").rfind("✅ Connected!", 0), 0u) << label_text(dialog, "test_status");
}

// As a broker opens demo accounts, the simulated broker opens paper
// accounts from the window, each with the number, balance and leverage
// asked for; each registers like any account and keeps its figures.
TEST_F(AccountDialog, PaperAccountsOpenFromTheWindowWithTheirOwnFigures) {
  open(manager_with({}));
  dialog->select_tab(MT5AccountDialog::TAB_ADD);
  ASSERT_TRUE(wait_until([&] { return dialog->use_demo_btn->isVisibleTo(dialog); }));
  struct Asked {
    const char* number;
    const char* balance;
    const char* leverage;
    std::string refusal;  // empty: opened
  };
  const Asked asked[] = {
      {"", "5000", "200", ""},
      {"7777777", "2500.50", "30", ""},
      {"7777777", "1000", "100",
       "❌ The simulated broker opened no account #7777777: the number is taken (leave it "
       "empty for a new one)"},
      {"", "0", "100", "❌ Balance ($): '0' is not a number from 1 to 1,000,000,000"},
      {"", "1000", "1:100", "❌ Leverage (1:X): '1:100' is not a whole number from 1 to 3000"},
      {"abc", "1000", "100", "❌ Account Number: 'abc' is not a whole number above 0"},
  };
  std::vector<std::int64_t> opened;
  for (const auto& a : asked) {
    SCOPED_TRACE(std::string(a.number) + " " + a.balance + " " + a.leverage);
    dialog->new_password->clear();
    QDialog* window = dialog->_use_demo_account();
    window->findChild<QLineEdit*>(QStringLiteral("paper_number"))->setText(QLatin1String(a.number));
    window->findChild<QLineEdit*>(QStringLiteral("paper_balance"))->setText(QLatin1String(a.balance));
    window->findChild<QLineEdit*>(QStringLiteral("paper_leverage"))->setText(QLatin1String(a.leverage));
    QPointer<QDialog> alive(window);
    window->findChild<QPushButton*>(QStringLiteral("open_paper_account"))->click();
    if (!a.refusal.empty()) {
      ASSERT_TRUE(wait_until([&] { return label_text(window, "paper_status").rfind("❌", 0) == 0; }));
      EXPECT_EQ(label_text(window, "paper_status"), a.refusal);
      window->close();
      continue;
    }
    ASSERT_TRUE(wait_until([&] { return !alive; })) << label_text(window, "paper_status");
    EXPECT_EQ(dialog->new_broker_var->currentText().toStdString(), PAPER_BROKER_NAME);
    const auto login = std::stoll(dialog->new_account_num->text().toStdString());
    if (a.number[0]) {
      EXPECT_EQ(login, std::stoll(a.number));
    }
    opened.push_back(login);
    dialog->_register_new_account();
    ASSERT_TRUE(wait_until([&] { return dialog->register_btn->isEnabled(); }));
    EXPECT_EQ(label_text(dialog, "add_status").rfind("✅ Account registered successfully", 0), 0u)
        << label_text(dialog, "add_status");
  }
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_NE(opened[0], opened[1]);
  // Each record holds the broker's figures of its paper account.
  const std::vector<std::pair<double, double>> figures = {{5000.0, 200.0}, {2500.5, 30.0}};
  for (std::size_t i = 0; i < opened.size(); ++i) {
    const auto record = manager->account_for(opened[i], kServer);
    ASSERT_TRUE(record) << opened[i];
    EXPECT_EQ(record->initial_equity, figures[i].first);
    EXPECT_EQ(record->account_leverage, figures[i].second);
  }
}

TEST_F(AccountDialog, StatusButtonsMoveTheAccountAndTheRegistryFollows) {
  open(manager_with({account("ACC_001", 501, AccountStatus::CONNECTED)}));
  click("ACC_001", "start");
  EXPECT_EQ(status("ACC_001"), AccountStatus::TRADING);
  pump(10);
  click("ACC_001", "pause");
  EXPECT_EQ(status("ACC_001"), AccountStatus::PAUSED);
  pump(10);
  click("ACC_001", "resume");
  EXPECT_EQ(status("ACC_001"), AccountStatus::TRADING);
  pump(10);
  click("ACC_001", "disconnect");
  EXPECT_EQ(status("ACC_001"), AccountStatus::CREATED);
  EXPECT_EQ(registry_file()["ACC_001"]["status"], "created");
  pump(10);
  EXPECT_EQ(buttons("ACC_001").front(), "connect");
  // The old cards are gone, not stacked under the new ones.
  EXPECT_EQ(dialog->findChildren<QWidget*>(QStringLiteral("card_ACC_001")).size(), 1);
}

TEST_F(AccountDialog, ConnectLogsInOnItsOwnConnection) {
  auto good = account("ACC_001", other_login, AccountStatus::CREATED, 1000);
  good.password = "other-pass";
  auto bad = account("ACC_002", engine_login, AccountStatus::CREATED);
  bad.password = "wrong";
  open(manager_with({good, bad}));

  click("ACC_001", "connect");
  EXPECT_EQ(header(), "⏳ Connecting ACC_001 to MT5...");
  ASSERT_TRUE(wait_until([&] { return status("ACC_001") == AccountStatus::CONNECTED; }));
  ASSERT_TRUE(wait_until([&] { return header().find("✅") == 0 || header().find("🏦") == 0; }));
  pump(50);
  {
    std::scoped_lock hold(manager->lock());
    auto r = manager->get_account_status("ACC_001");
    EXPECT_EQ(r->current_equity, 2500.5);
    EXPECT_EQ(r->account_leverage, 500.0);
    auto m = manager->get_account_metrics("ACC_001");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->equity, 2500.5);
    EXPECT_EQ(m->open_positions, 0);
  }
  EXPECT_EQ(registry_file()["ACC_001"]["status"], "connected");
  EXPECT_EQ(buttons("ACC_001").front(), "start");
  engine_session_untouched();

  click("ACC_002", "connect");
  ASSERT_TRUE(wait_until([&] { return header().find("❌") == 0; }));
  EXPECT_EQ(header(), "❌ MT5 connection failed for ACC_002: Terminal: Authorization failed (error -6)");
  EXPECT_EQ(status("ACC_002"), AccountStatus::CREATED);
  engine_session_untouched();
}

TEST_F(AccountDialog, ConnectWithoutTerminalChangesNothing) {
  open(manager_with({account("ACC_001", other_login, AccountStatus::CREATED)}));
  mt5::set_terminal(nullptr);
  click("ACC_001", "connect");
  ASSERT_TRUE(wait_until([&] { return header() == "❌ MetaTrader5 package not available"; })) << header();
  EXPECT_EQ(status("ACC_001"), AccountStatus::CREATED);
}

TEST_F(AccountDialog, RegistrationWhileAnEngineTradesAnotherAccount) {
  open(manager_with({}));
  dialog->select_tab(MT5AccountDialog::TAB_ADD);

  // A refused login registers nothing.
  fill(std::to_string(other_login), kServer, "bad-pass");
  dialog->_register_new_account();
  dialog->_register_new_account();  // a second press while one runs does nothing
  EXPECT_FALSE(dialog->register_btn->isEnabled());
  ASSERT_TRUE(wait_until([&] { return dialog->register_btn->isEnabled(); }));
  EXPECT_EQ(label_text(dialog, "add_status"), "❌ MT5 connection failed: Terminal: Authorization failed (error -6)");
  // The answer stands in Register's row: the form runs below the window's
  // edge, and wherever the user has scrolled to press the button, it shows.
  pump(20);
  auto* answer_line = dialog->findChild<QLabel*>(QStringLiteral("add_status"));
  const QRect line(answer_line->mapTo(dialog, QPoint(0, 0)), answer_line->size());
  const QRect button(dialog->register_btn->mapTo(dialog, QPoint(0, 0)), dialog->register_btn->size());
  EXPECT_TRUE(line.top() < button.bottom() && line.bottom() > button.top() && line.left() > button.right())
      << "answer at y " << line.top() << ".." << line.bottom() << ", Register at " << button.top() << ".." << button.bottom();
  EXPECT_TRUE(manager->list_accounts().empty());
  engine_session_untouched();
  // The answer is of the form as it stood: once the user changes the form,
  // it goes.
  QTest::keyClicks(dialog->new_password, "x");
  EXPECT_EQ(label_text(dialog, "add_status"), "");

  // A good one, tested first: the test fills the empty equity with the
  // tested balance.
  fill(" " + std::to_string(other_login) + " ", kServer, "other-pass");
  dialog->_test_connection();
  EXPECT_FALSE(dialog->test_conn_btn->isEnabled());
  ASSERT_TRUE(wait_until([&] { return dialog->test_conn_btn->isEnabled(); }));
  EXPECT_EQ(label_text(dialog, "test_status"),
            "✅ Connected! Name: Jane Trader | Balance: $2,500.50 | Equity: $2,500.50 | Leverage: 1:500");
  EXPECT_EQ(dialog->new_equity->text(), "2500.50");
  engine_session_untouched();

  dialog->new_daily_loss->setText(QStringLiteral("3"));
  dialog->new_pairs->setText(QStringLiteral(" eurusd, ,UsdJpy"));
  dialog->_register_new_account();
  ASSERT_TRUE(wait_until([&] { return dialog->register_btn->isEnabled(); }));
  EXPECT_EQ(label_text(dialog, "add_status"), "✅ Account registered successfully: ACC_001");
  auto record = manager->get_account_status("ACC_001");
  ASSERT_TRUE(record);
  {
    std::scoped_lock hold(manager->lock());
    EXPECT_EQ(record->initial_equity, 2500.5);
    EXPECT_EQ(record->max_daily_loss_pct, 3.0);
    EXPECT_DOUBLE_EQ(record->max_daily_loss_usd, 75.015);
    EXPECT_EQ(record->enabled_pairs, (std::vector<std::string>{"EURUSD", "USDJPY"}));
  }
  EXPECT_EQ(registry_file()["ACC_001"]["max_daily_loss_pct"], 3.0);
  // The form is reset, the card is there, and the list comes to the front.
  EXPECT_TRUE(dialog->new_account_num->text().isEmpty());
  EXPECT_EQ(dialog->new_daily_loss->text(), "2.0");
  EXPECT_FALSE(dialog->_test_account_info);
  EXPECT_NE(card("ACC_001"), nullptr);
  ASSERT_TRUE(wait_until([&] { return dialog->current_tab() == MT5AccountDialog::TAB_ACCOUNTS; }));
  engine_session_untouched();

  // Untested, no equity typed: the record takes the broker's figures at the
  // registration's own login, never an equity of our own.
  mt5::AccountSpec fresh;
  fresh.password = "fresh-pass";
  fresh.balance = 5000;
  fresh.leverage = 200;
  const auto fresh_login = broker->add_account(fresh);
  dialog->select_tab(MT5AccountDialog::TAB_ADD);
  fill(std::to_string(fresh_login), kServer, "fresh-pass");
  dialog->_register_new_account();
  ASSERT_TRUE(wait_until([&] { return dialog->register_btn->isEnabled(); }));
  EXPECT_EQ(label_text(dialog, "add_status"), "✅ Account registered successfully: ACC_002");
  {
    std::scoped_lock hold(manager->lock());
    const auto second = manager->get_account_status("ACC_002");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->initial_equity, 5000.0);
    EXPECT_EQ(second->current_equity, 5000.0);
    EXPECT_EQ(second->account_leverage, 200.0);
    EXPECT_DOUBLE_EQ(second->max_daily_loss_usd, 100.0);
  }
  // Until the bot reads it, its card says the figure is the record's.
  EXPECT_EQ(label_text(card("ACC_002"), "figures"), "Not read from the broker yet   |   Equity on record: $5,000.00");
}

// An account removed or registered elsewhere (another window, the chat)
// and the last one removed here: the list and the header agree.
TEST_F(AccountDialog, TheListAndTheHeaderFollowTheRegistry) {
  open(manager_with({account("ACC_001", 501, AccountStatus::CONNECTED)}));
  ASSERT_TRUE(wait_until([&] { return header().rfind("🏦 1 account  ·", 0) == 0; })) << header();
  auto next_tick = [&] {
    dialog->_refresh_job->start(0);
    pump(50);
  };

  manager->remove_account("ACC_001");
  next_tick();
  EXPECT_EQ(label_text(dialog, "account_count"), "0 accounts");
  EXPECT_EQ(card("ACC_001"), nullptr);
  EXPECT_EQ(header().find("1 account"), std::string::npos) << header();

  ASSERT_TRUE(manager->register_account(other_login, "Pepperstone", kServer, "jane", "other-pass", 0).success);
  next_tick();
  EXPECT_EQ(label_text(dialog, "account_count"), "1 account");
  EXPECT_NE(card("ACC_001"), nullptr);
  EXPECT_EQ(header().rfind("🏦 1 account  ·", 0), 0u) << header();

  click("ACC_001", "remove");
  ASSERT_TRUE(answer(QStringLiteral("Remove Account"), QMessageBox::Yes));
  EXPECT_EQ(label_text(dialog, "account_count"), "0 accounts");
  EXPECT_EQ(header().find("1 account"), std::string::npos) << "at once, not at the next tick: " << header();
}

TEST_F(AccountDialog, ConnectionTestOutcomes) {
  open(manager_with({}));
  fill("12a", kServer, "x");
  dialog->_test_connection();
  EXPECT_EQ(label_text(dialog, "test_status"), "❌ Account number must be numeric (MT5 login ID)");
  fill("", kServer, "x");
  dialog->_test_connection();
  EXPECT_EQ(label_text(dialog, "test_status"), "❌ Fill in account number, server, and password first");
  EXPECT_EQ(colour_of(dialog, "test_status"), BRAND_DANGER);

  // A typed equity stays; a failed test after a good one forgets it.
  fill(std::to_string(other_login), kServer, "other-pass");
  dialog->new_equity->setText(QStringLiteral("5000"));
  dialog->_test_connection();
  ASSERT_TRUE(wait_until([&] { return dialog->test_conn_btn->isEnabled(); }));
  EXPECT_TRUE(dialog->_test_account_info);
  EXPECT_EQ(dialog->new_equity->text(), "5000");
  fill(std::to_string(other_login), kServer, "wrong");
  dialog->_test_connection();
  ASSERT_TRUE(wait_until([&] { return dialog->test_conn_btn->isEnabled(); }));
  EXPECT_FALSE(dialog->_test_account_info);
  EXPECT_EQ(label_text(dialog, "test_status"), "❌ MT5 connection failed: Terminal: Authorization failed (error -6)");

  mt5::set_terminal(nullptr);
  fill(std::to_string(other_login), kServer, "other-pass");
  dialog->_test_connection();
  ASSERT_TRUE(wait_until([&] { return dialog->test_conn_btn->isEnabled(); }));
  EXPECT_EQ(label_text(dialog, "test_status"), "❌ MetaTrader5 package not installed");
}

TEST_F(AccountDialog, RemovalAsksRefusesWhileTradedAndForgetsTheUnusedPassword) {
  auto a = account("ACC_001", 501, AccountStatus::CREATED);
  a.password = "pw-1";
  auto b = account("ACC_002", 502, AccountStatus::TRADING);
  b.password = "pw-2";
  open(manager_with({a, b}));
  manager->add_engine("ACC_002", std::make_shared<PositionsEngine>());
  pump(10);
  const std::string key1 = trading::terminal_password_key(OrderedJson(501), OrderedJson(kServer));

  click("ACC_001", "remove");
  ASSERT_TRUE(answer(QStringLiteral("Remove Account"), QMessageBox::No));
  EXPECT_TRUE(manager->get_account_status("ACC_001"));

  click("ACC_001", "remove");
  ASSERT_TRUE(answer(QStringLiteral("Remove Account"), QMessageBox::Yes));
  EXPECT_FALSE(manager->get_account_status("ACC_001"));
  EXPECT_FALSE(registry_file().contains("ACC_001"));
  EXPECT_TRUE(wait_until([&] { return !store->lookup(key1); }));
  pump(10);
  EXPECT_EQ(card("ACC_001"), nullptr);

  // An account an engine trades stays.
  click("ACC_002", "remove");
  ASSERT_TRUE(answer(QStringLiteral("Remove Account"), QMessageBox::Yes));
  ASSERT_TRUE(answer(QStringLiteral("Account In Use"), QMessageBox::Ok));
  EXPECT_TRUE(manager->get_account_status("ACC_002"));
}

TEST_F(AccountDialog, RemovalKeepsAPasswordTheConfigurationStillUses) {
  auto a = account("ACC_001", 501, AccountStatus::CREATED);
  a.password = "pw-1";
  open(manager_with({a}));
  save_config(OrderedJson{{"mt5_account", {{"login", "501"}, {"password", "pw-1"}, {"server", kServer}}}});
  ASSERT_TRUE(secrets::wait_for_background_writes(std::chrono::seconds(5)));
  click("ACC_001", "remove");
  ASSERT_TRUE(answer(QStringLiteral("Remove Account"), QMessageBox::Yes));
  EXPECT_FALSE(manager->get_account_status("ACC_001"));
  pump(100);  // the removal's look at the secret store runs on a worker
  EXPECT_EQ(store->lookup(trading::terminal_password_key(OrderedJson(501), OrderedJson(kServer))), "pw-1");
}

TEST_F(AccountDialog, RiskDashboardFiguresAgainstHandWorkedOnes) {
  auto a = account("ACC_001", 501, AccountStatus::TRADING, 10000);
  auto b = account("ACC_002", 502, AccountStatus::PAUSED, 2345.6);
  b.daily_pnl = 45.5;
  b.is_at_loss_limit = true;  // the registry's, until the day below is reported
  auto c = account("ACC_003", 503, AccountStatus::CREATED, 0);
  auto m = manager_with({a, b, c});
  m->record_day("ACC_001", today(-300, 10000));  // the bot's reading of today, with no metrics
  m->update_account_metrics("ACC_002", 2400, today(0, 2400), 1, 504, 496);
  open(m);
  EXPECT_EQ(label_text(dialog, "total_equity"), "$0.00");  // before the first tick
  EXPECT_EQ(colour_of(dialog, "loss_status"), "white");
  dialog->select_tab(MT5AccountDialog::TAB_RISK);  // opening the tab fills it

  // The totals are the rows' figures: equity 10,000 + 2,400 (live) + 0, of
  // which two are the record's (nothing read from the broker yet).
  // ACC_003's day is not known: it could hold any loss, so neither the day
  // of all nor the system's limit is (not -$300 as if it made $0).
  EXPECT_EQ(label_text(dialog, "total_equity"), "$12,400.00 (2 on record)");
  EXPECT_EQ(label_text(dialog, "daily_pnl"), "—");
  EXPECT_EQ(colour_of(dialog, "daily_pnl"), "gray");
  EXPECT_EQ(label_text(dialog, "accounts"), "3 total / 0 active") << "no bot runs";
  EXPECT_EQ(label_text(dialog, "loss_status"), "⏳ Not known");
  EXPECT_FALSE(manager->get_risk_summary().system_day_known);
  EXPECT_EQ(manager->get_risk_summary().days_not_known, std::vector<std::string>{"ACC_003"});

  auto cells = [&](const char* id) {
    std::vector<std::string> out;
    auto* row = dialog->risk_table_body->findChild<QWidget*>(QLatin1String(id));
    for (auto* l : row->findChildren<QLabel*>()) out.push_back(l->text().toStdString() + " " + widget_colour(l).toStdString());
    return out;
  };
  using V = std::vector<std::string>;
  // -3.0 % of the day's start: past the -2.0 % limit.
  EXPECT_EQ(cells("risk_row_ACC_001"),
            (V{"ACC_001 white", std::string("BOT STOPPED ") + BRAND_WARNING, "$10,000.00 (record) white",
               std::string("-$300.00 ") + BRAND_DANGER, "0% white", std::string("⚠️ LIMIT ") + BRAND_DANGER}));
  // Live metrics win over the record, and the day they report clears the
  // registry's flag; margin 50.4 % shows 50 % as a warning.
  EXPECT_EQ(cells("risk_row_ACC_002"), (V{"ACC_002 white", std::string("PAUSED ") + BRAND_WARNING, "$2,400.00 white",
                                          std::string("+$0.00 ") + BRAND_SUCCESS, std::string("50% ") + BRAND_WARNING,
                                          std::string("✅ OK ") + BRAND_SUCCESS}));
  EXPECT_EQ(widget_colour(dialog->risk_table_body->findChild<QWidget*>(QStringLiteral("risk_row_ACC_002"))),
            "transparent");
  EXPECT_EQ(widget_colour(dialog->risk_table_body->findChild<QWidget*>(QStringLiteral("risk_row_ACC_003"))),
            "#1a1a2e");

  EXPECT_EQ(cells("risk_row_ACC_003"), (V{"ACC_003 white", std::string("CREATED ") + BRAND_WARNING,
                                          "$0.00 (record) white", "— gray", "0% white", "— gray"}));

  // An account removed between ticks leaves the table at the next one; the
  // day of the two left is known: -300 + 0 is -2.4 % of what they began the
  // day with (10,000 and 2,400).
  manager->remove_account("ACC_003");
  dialog->_update_risk_dashboard();
  pump(10);
  EXPECT_EQ(dialog->risk_table_body->findChild<QWidget*>(QStringLiteral("risk_row_ACC_003")), nullptr);
  EXPECT_EQ(label_text(dialog, "accounts"), "2 total / 0 active");
  EXPECT_EQ(label_text(dialog, "daily_pnl"), "-$300.00 (-2.4%)");
  EXPECT_EQ(colour_of(dialog, "daily_pnl"), BRAND_DANGER);
  EXPECT_EQ(label_text(dialog, "loss_status"), "🟢 OK");
}

// A day with a loss and a position still open on the terminal's account,
// whose record still holds the figures of its registration: the card, the
// header, the Risk Dashboard and the details all show the terminal's equity
// and the dashboard's day P/L, read off the GUI thread.
TEST_F(AccountDialog, EveryTabShowsTheTerminalsMoneyForTheAccountItIsOn) {
  ManualClock clock;  // a Tuesday: the simulated broker trades
  auto order = [&](const char* symbol, int type, double volume, std::uint64_t position) {
    const std::uint64_t ticket = testsupport::send_market_order(*engine_term, symbol, type, volume, position);
    EXPECT_NE(ticket, 0u) << symbol;
    return ticket;
  };
  const std::uint64_t lost = order("EURUSD", mt5::ORDER_TYPE_BUY, 1.0, 0);
  clock.advance(std::chrono::minutes(3));
  order("EURUSD", mt5::ORDER_TYPE_SELL, 1.0, lost);
  order("GBPUSD", mt5::ORDER_TYPE_BUY, 0.3, 0);
  clock.advance(std::chrono::minutes(3));
  const auto day = ledger::read_day_pl(*engine_term, common::now());
  const auto info = engine_term->account_info();
  ASSERT_TRUE(day && info);
  ASSERT_LT(*day, 0);
  ASSERT_NE(info->equity, 10000.0);
  const std::string equity = common::money_text(info->equity), pnl = common::signed_money_text(*day);
  // Of the equity the day began with (10,000), not of the 4,000 the
  // account was registered with before it grew.
  const std::string percent = signed_fixed(*day / 10000.0 * 100.0, 1) + "%";
  auto grown = account("ACC_001", engine_login, AccountStatus::TRADING, 4000);

  open(manager_with({grown, account("ACC_002", 502, AccountStatus::CREATED, 2000)}));
  ASSERT_TRUE(wait_until([&] { return dialog->terminal_account.has_value(); }));
  EXPECT_EQ(label_text(card("ACC_001"), "day"), "Today: " + pnl + " (" + percent + ")");
  EXPECT_NE(label_text(card("ACC_001"), "figures").find("Equity: " + equity), std::string::npos);
  // ACC_002 is not read: the day of both is not known, and the header says
  // whose is missing; its record's equity in the total is said to be that.
  EXPECT_EQ(header(), "🏦 2 accounts  ·  🟢 0 active  ·  💰 " + common::money_text(info->equity + 2000, 0) +
                          " total (1 on record)  ·  📈 P&L: —  ·  ⏳ today not read: ACC_002");

  dialog->select_tab(MT5AccountDialog::TAB_RISK);
  EXPECT_EQ(label_text(dialog, "total_equity"), common::money_text(info->equity + 2000) + " (1 on record)");
  EXPECT_EQ(label_text(dialog, "daily_pnl"), "—");
  std::vector<std::string> row;
  for (auto* l : dialog->risk_table_body->findChild<QWidget*>(QStringLiteral("risk_row_ACC_001"))->findChildren<QLabel*>())
    row.push_back(l->text().toStdString());
  ASSERT_EQ(row.size(), 6u);
  EXPECT_EQ(row[2], equity);
  EXPECT_EQ(row[3], pnl);

  QDialog* details = dialog->_show_account_details("ACC_001");
  ASSERT_NE(details, nullptr);
  EXPECT_EQ(label_text(details, "value_Current Equity"), equity);
  EXPECT_EQ(label_text(details, "value_Daily P&L"), pnl + " (" + percent + ")");
  EXPECT_EQ(label_text(details, "positions_heading"), "\n📊 Open Positions (1)");
  details->close();
}

// A terminal whose deal history cannot be read.
class NoDeals final : public testsupport::ForwardingTerminal {
 public:
  using ForwardingTerminal::ForwardingTerminal;
  using Terminal::history_deals_get;
  std::optional<std::vector<mt5::TradeDeal>> history_deals_get(const mt5::DealFilter&) override {
    return std::nullopt;
  }
};

// A day that cannot be told shows as not known: not the terminal's floating
// profit when its deals cannot be read, not the bot's figure of yesterday
// after the roll, and no percentage or total is made of either.
TEST_F(AccountDialog, ADayThatCannotBeToldIsShownAsNotKnown) {
  ManualClock clock;
  ASSERT_NE(testsupport::send_market_order(*engine_term, "GBPUSD", mt5::ORDER_TYPE_BUY, 0.3), 0u);
  clock.advance(std::chrono::minutes(3));
  ASSERT_NE(engine_term->account_info()->profit, 0.0);
  mt5::set_terminal(std::make_shared<NoDeals>(engine_term));

  auto m = manager_with({account("ACC_001", engine_login, AccountStatus::TRADING),
                         account("ACC_002", 502, AccountStatus::TRADING, 5000)});
  // The bot read ACC_002's day before midnight; it has not read it since.
  m->update_account_metrics("ACC_002", 5000, today(-50, 5000), 0, 0, 5000);
  clock.advance(std::chrono::hours(15));
  open(m);
  ASSERT_TRUE(wait_until([&] { return dialog->terminal_account.has_value(); }));
  EXPECT_EQ(label_text(card("ACC_001"), "day"), "Today: —");
  EXPECT_EQ(label_text(card("ACC_002"), "day"), "Today: —");
  EXPECT_NE(header().find("P&L: —  ·  ⏳ today not read: ACC_001, ACC_002"), std::string::npos) << header();
  dialog->select_tab(MT5AccountDialog::TAB_RISK);
  EXPECT_EQ(label_text(dialog, "daily_pnl"), "—");
  std::vector<std::string> row;
  for (auto* l : dialog->risk_table_body->findChild<QWidget*>(QStringLiteral("risk_row_ACC_002"))->findChildren<QLabel*>())
    row.push_back(l->text().toStdString());
  ASSERT_EQ(row.size(), 6u);
  EXPECT_EQ(row[3], "—");
  QDialog* details = dialog->_show_account_details("ACC_002");
  ASSERT_NE(details, nullptr);
  EXPECT_EQ(label_text(details, "value_Daily P&L"), "—");
  details->close();
}

TEST_F(AccountDialog, DetailsShowTheRecordAndThePositionsAskedOffTheGuiThread) {
  auto a = account("ACC_001", 501, AccountStatus::CONNECTED, 1000);
  a.initial_equity = 10000;  // what the registry was once told, not the account's day
  a.account_leverage = 500.0;
  a.max_daily_loss_usd = 200;
  a.created_at = "2026-03-10T08:05:09.123456";  // as the registry stores it: UTC, no zone
  auto m = manager_with({a, account("ACC_002", 502, AccountStatus::CREATED)});
  m->update_account_metrics("ACC_001", 1040, today(5.25, 1000), 2, 10, 990);
  auto engine = std::make_shared<PositionsEngine>();
  trading::OpenPosition buy;
  buy.symbol = "EURUSD.m";
  buy.type = "BUY";
  buy.volume = 0.1;
  buy.pnl = 0;
  trading::OpenPosition other;
  other.type = "SELL_STOP";
  other.volume = 1.25;
  other.pnl = -4;
  engine->positions = {buy, other};
  m->add_engine("ACC_001", engine);
  open(m);

  QDialog* details = dialog->_show_account_details("ACC_001");
  ASSERT_NE(details, nullptr);
  EXPECT_TRUE(wait_until([&] { return details->findChild<QLabel*>(QStringLiteral("paper_note"))->isVisibleTo(details); }))
      << "the simulated broker says so";
  // Times as the user's clock reads them, not the stored text.
  const common::DateTime created = common::to_local(common::from_utc(common::DateTime{2026, 3, 10, 8, 5, 9}));
  EXPECT_EQ(label_text(details, "value_Created"), fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", created.year,
                                                               created.month, created.day, created.hour, created.minute));
  EXPECT_TRUE(details->isModal() || details->windowModality() == Qt::ApplicationModal);
  EXPECT_EQ(details->windowTitle().toStdString(), "📊 Account Details — ACC_001");
  EXPECT_EQ(label_text(details, "value_Leverage"), "1:500");
  EXPECT_EQ(label_text(details, "value_Current Equity"), "$1,040.00");
  EXPECT_EQ(label_text(details, "value_Figures"), "As the bot last read them");
  EXPECT_EQ(label_text(details, "value_Daily P&L"), "+$5.25 (+0.5%)");
  // Each limit on its own base, with no sign: the percentage of the
  // account's own day start, the dollars of its own.
  EXPECT_EQ(label_text(details, "value_Max Daily Loss"), "2.0% of the day's start: $20.00 of $1,000.00");
  EXPECT_EQ(label_text(details, "value_Max Daily Loss ($)"), "$200.00");
  EXPECT_EQ(label_text(details, "value_Status"), "● CONNECTED");
  EXPECT_EQ(label_text(details, "value_Enabled Pairs"), "All");
  EXPECT_EQ(label_text(details, "value_Last Sync"), "Never");
  EXPECT_EQ(label_text(details, "positions_heading"), "\n📊 Open Positions (2)");
  ASSERT_TRUE(wait_until([&] { return details->findChildren<QWidget*>(QStringLiteral("position_line")).size() == 2; }));
  EXPECT_TRUE(engine->asked_off_gui);
  std::vector<std::string> lines;
  for (auto* line : details->findChildren<QWidget*>(QStringLiteral("position_line")))
    lines.push_back(line->findChild<QLabel*>()->text().toStdString() + " " +
                    widget_colour(line->findChild<QLabel*>()).toStdString());
  EXPECT_EQ(lines, (std::vector<std::string>{std::string("  EURUSD.m  |  BUY  |  Vol: 0.10  |  P&L: +$0.00 ") + BRAND_SUCCESS,
                                             std::string("  ?  |  SELL  |  Vol: 1.25  |  P&L: -$4.00 ") + BRAND_DANGER}));
  details->close();

  // An engine that fails: no line and no message; no metrics: no heading.
  engine->fail = true;
  details = dialog->_show_account_details("ACC_001");
  pump(100);
  EXPECT_TRUE(details->findChildren<QWidget*>(QStringLiteral("position_line")).isEmpty());
  details->close();
  details = dialog->_show_account_details("ACC_002");
  EXPECT_EQ(details->findChild<QLabel*>(QStringLiteral("positions_heading")), nullptr);
  details->close();

  EXPECT_EQ(dialog->_show_account_details("ACC_404"), nullptr);
  ASSERT_TRUE(answer(QStringLiteral("Error"), QMessageBox::Ok));
}

// The registry says 1:50, the broker 1:100: the window shows the broker's,
// and follows the account while it stays open.
TEST_F(AccountDialog, DetailsShowTheBrokersLeverageAndFollowTheAccount) {
  ManualClock clock;  // a Tuesday: the simulated broker trades
  auto a = account("ACC_001", engine_login, AccountStatus::TRADING);
  a.account_leverage = 50.0;
  open(manager_with({a}));
  QDialog* details = dialog->_show_account_details("ACC_001");
  ASSERT_NE(details, nullptr);
  ASSERT_TRUE(wait_until([&] { return label_text(details, "value_Leverage") == "1:100"; }, 15000))
      << label_text(details, "value_Leverage");
  EXPECT_EQ(label_text(details, "value_Current Equity"), common::money_text(engine_term->account_info()->equity));
  EXPECT_EQ(label_text(details, "value_Figures"), "The broker's, read now");

  ASSERT_NE(testsupport::send_market_order(*engine_term, "EURUSD", mt5::ORDER_TYPE_BUY, 1.0), 0u);
  const std::string moved = common::money_text(engine_term->account_info()->equity);
  ASSERT_NE(moved, "$10,000.00") << "the spread moves the equity";
  EXPECT_TRUE(wait_until([&] { return label_text(details, "value_Current Equity") == moved; }, 15000))
      << label_text(details, "value_Current Equity");
  details->close();
}

TEST_F(AccountDialog, EditorStoresAllOrNothing) {
  open(manager_with({account("ACC_001", 501, AccountStatus::TRADING)}));
  QDialog* editor = dialog->_edit_account_settings("ACC_001");
  ASSERT_NE(editor, nullptr);
  auto entry = [&](const char* key) { return editor->findChild<QLineEdit*>(QLatin1String(key)); };
  // The pairs are checked with the terminal on a worker before anything is stored.
  auto save = [&] {
    editor->findChild<QPushButton*>(QStringLiteral("save"))->click();
    wait_until([&] { return label_text(editor, "status").rfind("⏳", 0) != 0; });
  };
  EXPECT_EQ(entry("max_daily_loss_pct")->text(), "2.0");
  EXPECT_EQ(entry("enabled_pairs")->text(), "");
  // Nothing is offered that the bot does not act on: it opens one position
  // a pair whatever a record's positions per pair says.
  EXPECT_EQ(entry("max_positions_per_pair"), nullptr);
  EXPECT_EQ(label_text(editor, "limits_note").find("whatever Max Positions/Pair"), std::string::npos);
  const std::string before = registry_file().dump();

  entry("max_daily_loss_pct")->setText(QStringLiteral("3.0"));
  entry("max_positions")->setText(QStringLiteral("4.0"));
  save();
  EXPECT_EQ(label_text(editor, "status"), "❌ Invalid value: Max Positions: '4.0' is not a whole number from 1 to 100");
  EXPECT_EQ(colour_of(editor, "status"), BRAND_DANGER);
  {
    std::scoped_lock hold(manager->lock());
    EXPECT_EQ(manager->get_account_status("ACC_001")->max_daily_loss_pct, 2.0);  // nothing half-assigned
  }
  EXPECT_EQ(registry_file().dump(), before);

  entry("max_positions")->setText(QStringLiteral("6"));
  entry("enabled_pairs")->setText(QStringLiteral("eurusd, usdjpy"));
  save();
  EXPECT_EQ(label_text(editor, "status"), "✅ Settings saved successfully!");
  EXPECT_EQ(registry_file()["ACC_001"]["max_positions"], 6);
  EXPECT_EQ(registry_file()["ACC_001"]["max_daily_loss_pct"], 3.0);
  EXPECT_EQ(registry_file()["ACC_001"]["enabled_pairs"], OrderedJson::parse(R"(["EURUSD", "USDJPY"])"));
  EXPECT_EQ(registry_file()["ACC_001"]["max_positions_per_pair"], 1) << "the record keeps its own";
  EXPECT_TRUE(editor->isVisible());  // the editor stays open

  // A save after the account was removed elsewhere reports it.
  manager->remove_account("ACC_001");
  save();
  EXPECT_EQ(label_text(editor, "status"), "❌ Account ACC_001 is no longer registered: nothing was saved");
}

TEST_F(AccountDialog, AnalyzerGetsTheAccountAndItsApplyIsChecked) {
  auto a = account("ACC_001", 501, AccountStatus::CONNECTED, 10000);
  auto m = manager_with({a});
  open(m);

  // By default the settings analyzer grades the account's settings.
  dialog->_analyze_account("ACC_001");
  SettingsAnalyzerDialog* analyzer = nullptr;
  ASSERT_TRUE(wait_until([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<SettingsAnalyzerDialog*>(w); d && d->isVisible()) analyzer = d;
    return analyzer != nullptr;
  }));
  EXPECT_EQ(analyzer->current_settings()["max_positions"], 4);
  EXPECT_EQ(analyzer->account_balance(), 10000.0);
  analyzer->close();

  OrderedJson given;
  double balance = 0;
  std::function<void(const OrderedJson&)> apply;
  set_account_analyzer_opener([&](QWidget*, const OrderedJson& settings, double b,
                                  std::function<void(const OrderedJson&)> on_apply) {
    given = settings;
    balance = b;
    apply = std::move(on_apply);
  });
  save_config(OrderedJson{{"trading", {{"max_positions", 6}, {"trading_mode", "hybrid"}}}});
  dialog->_analyze_account("ACC_001");
  set_account_analyzer_opener(nullptr);
  ASSERT_TRUE(apply);
  EXPECT_EQ(given["max_positions"], 4);
  EXPECT_EQ(given["trading_mode"], "hybrid");
  EXPECT_EQ(balance, 10000.0);

  apply(OrderedJson{{"max_daily_loss", 3.0}, {"max_positions", 5}, {"enabled_pairs", {"XAUUSD"}}});
  EXPECT_EQ(registry_file()["ACC_001"]["max_daily_loss_pct"], 3.0);
  EXPECT_EQ(registry_file()["ACC_001"]["max_daily_loss_usd"], 300.0);
  EXPECT_EQ(registry_file()["ACC_001"]["max_positions"], 5);
  EXPECT_EQ(registry_file()["ACC_001"]["enabled_pairs"], OrderedJson::array());

  EXPECT_THROW(apply(OrderedJson{{"max_positions", 0}, {"max_daily_loss", 1.0}}), std::invalid_argument);
  EXPECT_EQ(registry_file()["ACC_001"]["max_daily_loss_pct"], 3.0);
}

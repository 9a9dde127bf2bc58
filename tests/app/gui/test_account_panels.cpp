// The multi-account monitor panel (cards, bulk and card actions, emergency
// halt) and the unified account settings dialog (modes, loading, overrides,
// connection test, saving and deleting, and the host's store behind it).
#include <atomic>
#include <stdexcept>
#include <thread>

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTabWidget>

#include "account_view_support.h"
#include "app/gui/dialogs/bot_interface_multi_account.h"
#include "app/gui/dialogs/mt5_account_dialog.h"
#include "app/gui/dialogs/unified_account_dialog.h"
#include "app/gui/shell/paper_broker.h"
#include "app/trading/engine/engine.h"
#include "app/trading/signals/imports.h"

using namespace corvantis;
using namespace corvantis::gui;
using namespace corvantis::gui::testing;
using common::OrderedJson;
using trading::AccountStatus;

namespace {

// An engine as the halt sees it: which of the two steps it offers, whether
// one of them fails, and from which thread it was asked.
struct HaltEngine : trading::AccountEngine {
  std::vector<trading::OpenPosition> get_positions() override { return {}; }
  // The halt calls the engine from another thread while the test reads these from its own, so they
  // are atomic.
  std::atomic<int> closed{0}, stopped{0};
  std::atomic<bool> on_gui_thread{false};
  bool fail_close = false;
  // Once set, the flag stays set, so a single call from the GUI thread is still visible after
  // later calls from elsewhere.
  void note() { on_gui_thread = on_gui_thread || QThread::currentThread() == QCoreApplication::instance()->thread(); }
};
struct ClosingAndStopping : HaltEngine, PositionClosingEngine, StoppableEngine {
  trading::CloseAllResult close_all_positions() override {
    note();
    // The call is counted before the possible throw, so the test can tell a close that failed from
    // one that was never tried.
    ++closed;
    if (fail_close) throw std::runtime_error("market closed");
    trading::CloseAllResult r;
    r.closed = 2;
    // A second kind of failure: the call returns normally but reports positions that are still
    // open.
    r.failed = fail_some;
    return r;
  }
  int fail_some = 0;
  void stop() override {
    note();
    ++stopped;
  }
};
struct StopOnly : HaltEngine, StoppableEngine {
  void stop() override {
    note();
    ++stopped;
  }
};
// Offers neither closing nor stopping, to show that the halt copes with an engine it can ask for
// nothing.
struct Neither : HaltEngine {};

class Panel : public AccountViewTest {
 protected:
  // The panel is a child of the host, and the host owns it. The test's own share of the manager
  // lets it change accounts behind the panel's back.
  BotInterfaceMultiAccountMonitor* open(std::shared_ptr<trading::MultiAccountManager> m) {
    manager = std::move(m);
    host = std::make_unique<QWidget>();
    panel = new BotInterfaceMultiAccountMonitor(host.get(), manager);
    host->resize(900, 700);
    host->show();
    return panel;
  }
  void TearDown() override {
    // cleanup() stops the refresh job while the panel still exists. The host, and the panel with
    // it, then goes before the base class takes down what they use.
    if (panel) panel->cleanup();
    host.reset();
    AccountViewTest::TearDown();
  }
  QWidget* card(const std::string& id) const { return panel->findChild<QWidget*>(qtext("card_" + id)); }
  // The names come in the order in which findChildren returns them, so the comparisons below also
  // fix the order of the buttons. The card must exist, as the pointer is used unchecked.
  std::vector<std::string> buttons(const std::string& id) const {
    std::vector<std::string> names;
    for (auto* b : card(id)->findChildren<QPushButton*>()) names.push_back(b->objectName().toStdString());
    return names;
  }
  AccountStatus status(const std::string& id) const {
    // The record is read under the manager's lock, because other threads may change it at the same
    // time, as the halt tests do.
    std::scoped_lock hold(manager->lock());
    return manager->get_account_status(id)->status;
  }
  // The flag and both buttons have to agree, so a bar that changed its state without updating its
  // buttons does not count as running.
  bool bar_running() const {
    return panel->is_bot_running && !panel->start_btn->isEnabled() && panel->pause_btn->isEnabled();
  }

  std::shared_ptr<trading::MultiAccountManager> manager;
  std::unique_ptr<QWidget> host;
  // A QPointer turns null when the host deletes the panel, so TearDown can test it even if a test
  // never opened one.
  QPointer<BotInterfaceMultiAccountMonitor> panel;
};

}  // namespace

// ---------------------------------------------------------------------------
// Monitor panel

TEST_F(Panel, CardsShowTheirStatusFiguresAndButtons) {
  auto paused = account("ACC_001", 501, AccountStatus::PAUSED, 2000);
  paused.daily_pnl = 12.4;
  paused.daily_pnl_pct = 1.18;
  auto created = account("ACC_002", 502, AccountStatus::CREATED, 1500);
  created.daily_pnl = -35.4;
  created.daily_pnl_pct = -2.36;
  created.is_at_loss_limit = true;  // the registry's flag, of no day known now
  auto disabled = account("ACC_003", 503, AccountStatus::DISABLED);
  auto m = manager_with({paused, created, disabled});
  // The expected figures follow from this call: 12.4 of a day's start of 2000 is 0.62%, shown as
  // +0.6% in place of the record's 1.18, and a margin of 500 beside 1500 free is 500 / 2000 = 25%.
  m->update_account_metrics("ACC_001", 2345, today(12.4, 2000), 2, 500, 1500);
  open(m);

  using V = std::vector<std::string>;
  // Only a paused account offers to resume. Created and disabled accounts have no trading to pause
  // or resume, so just the details button is left.
  EXPECT_EQ(buttons("ACC_001"), (V{"resume", "details"}));
  EXPECT_EQ(buttons("ACC_002"), (V{"details"}));
  EXPECT_EQ(buttons("ACC_003"), (V{"details"}));
  EXPECT_EQ(label_text(card("ACC_001"), "title"), "🏦  ACC_001 (Pepperstone) #501");
  EXPECT_EQ(label_text(card("ACC_001"), "status"), "◆ PAUSED");
  EXPECT_EQ(colour_of(card("ACC_001"), "status"), BRAND_WARNING);
  EXPECT_EQ(card("ACC_001")->property("border_colour").toString(), "#333");
  // Metrics: their equity, positions and margin; the day from the record
  // (the metrics update above also wrote the record's day).
  EXPECT_EQ(label_text(card("ACC_001"), "metrics"),
            "Equity: $2,345  |  P&L: +$12 (+0.6%)  |  Positions: 2  |  Margin: 25%");
  EXPECT_EQ(label_text(card("ACC_001"), "profit"), "+$12");
  EXPECT_EQ(colour_of(card("ACC_001"), "profit"), BRAND_SUCCESS);
  // No metrics: the record's equity, no positions, no margin, and no day:
  // the figure the registry kept is of no day known now.
  EXPECT_EQ(label_text(card("ACC_002"), "metrics"), "Equity: $1,500  |  P&L: —  |  Positions: 0  |  Margin: 0%");
  EXPECT_EQ(label_text(card("ACC_002"), "profit"), "—");
  EXPECT_EQ(label_text(card("ACC_002"), "risk"), "⏳ Today not read yet") << "a flag belongs to its day";
  // A flag of today names the share of the day's start that raised it.
  m->update_account_metrics("ACC_002", 1450, today(-50, 1500), 0, 0, 1450);
  // The day is now known: a loss of 50 on a start of 1500 is about 3.3%, above the 2.0% limit. The
  // refresh builds the cards anew, so the label is looked up again after pumping events.
  panel->_refresh_accounts_list();
  pump(10);
  EXPECT_EQ(label_text(card("ACC_002"), "risk"), "⚠️ AT LOSS LIMIT (2.0% of the day's start)");
  EXPECT_EQ(colour_of(card("ACC_003"), "status"), BRAND_DANGER);
  // The accounts trade on the simulated broker: the bar says so.
  EXPECT_TRUE(wait_until([&] { return panel->paper_label->isVisibleTo(panel); }));
  EXPECT_NE(panel->paper_label->text().indexOf(QString::fromUtf8(PAPER_MONEY_NOTE)), -1);
  // Nothing trades or is connected: the bar stays stopped.
  EXPECT_FALSE(panel->is_bot_running);
  EXPECT_TRUE(panel->start_btn->isEnabled());
  EXPECT_FALSE(panel->halt_btn->isEnabled());
}

TEST_F(Panel, StatusLinesAndTheirRefresh) {
  EXPECT_EQ(BotInterfaceMultiAccountMonitor::status_text(false, 0, 0, 0, 0, 0),
            "🔴 STOPPED  |  Accounts: 0/0 active  |  Equity: $0  |  P&L: +$0 (+0.0%)");
  // The figures are rounded for display: 2534.4 becomes $2,534, -41.6 becomes -$42 and -1.63
  // becomes -1.6%.
  EXPECT_EQ(BotInterfaceMultiAccountMonitor::status_text(true, 2, 3, 2534.4, -41.6, -1.63),
            "🟢 ACTIVE  |  Accounts: 2/3 active  |  Equity: $2,534  |  P&L: -$42 (-1.6%)");

  auto a = account("ACC_001", 501, AccountStatus::TRADING, 1000);
  auto b = account("ACC_002", 502, AccountStatus::CONNECTED, 1000);
  open(manager_with({a, b}));
  // No account's day known yet: no figure of the day, and none of its limit.
  panel->_update_status_display();
  // Only the trading account counts as active, while the equity adds up both accounts, 1000 +
  // 1000.
  EXPECT_EQ(label_text(panel, "status"), "🟢 ACTIVE  |  Accounts: 1/2 active  |  Equity: $2,000  |  P&L: —");
  EXPECT_EQ(label_text(panel, "loss_limit"), "Loss Limit: — / -5.0% max / 🟢 OK");
  // The day is recorded in the manager directly, without the panel, so the text changes only when
  // the display is next updated.
  manager->record_day("ACC_001", today(-60, 1000));  // the bot's reading of today
  EXPECT_TRUE(bar_running());  // a trading account puts the bar in its running state
  EXPECT_EQ(panel->_refresh_job->interval(), 3000);
  EXPECT_TRUE(panel->_refresh_job->isActive());
  // One account's day alone is no day of both: ACC_002 may have lost
  // anything, and its $0 would make -$60 of $2,000 a figure of the system.
  panel->_update_status_display();
  EXPECT_EQ(label_text(panel, "status"), "🟢 ACTIVE  |  Accounts: 1/2 active  |  Equity: $2,000  |  P&L: —");
  EXPECT_EQ(label_text(panel, "loss_limit"), "Loss Limit: — / -5.0% max / 🟢 OK");
  EXPECT_EQ(colour_of(panel, "loss_limit"), BRAND_SUCCESS);
  // Now both days are known: -60 and -50 make -110, which is 5.5% of $2,000 and past the 5.0%
  // limit, so the limit line changes its text and its colour.
  manager->record_day("ACC_002", today(-50, 1000));
  panel->_update_status_display();
  EXPECT_EQ(label_text(panel, "status"),
            "🟢 ACTIVE  |  Accounts: 1/2 active  |  Equity: $2,000  |  P&L: -$110 (-5.5%)");
  EXPECT_EQ(label_text(panel, "loss_limit"), "Loss Limit: -5.5% / 🔴 AT LIMIT");
  EXPECT_EQ(colour_of(panel, "loss_limit"), BRAND_DANGER);
  // Calling cleanup() twice must do no harm, since TearDown calls it once more after this test.
  panel->cleanup();
  panel->cleanup();
  EXPECT_FALSE(panel->_refresh_job->isActive());
}

TEST_F(Panel, EmptyRegistryAndRebuildsLeaveNoOldCards) {
  open(manager_with({}));
  // An empty registry is shown by one placeholder held in the same map as the cards, under the key
  // "__empty__". It has to disappear once a real account arrives.
  ASSERT_EQ(panel->account_cards.size(), 1u);
  EXPECT_TRUE(panel->account_cards.count("__empty__"));
  // START ALL with nothing to start still runs the bar.
  CapturedLog log;
  panel->start_btn->click();
  EXPECT_NE(log.text().find("[BotInterface] Started trading on 0 accounts"), std::string::npos);
  EXPECT_TRUE(bar_running());

  ASSERT_TRUE(manager->register_account(other_login, "Pepperstone", kServer, "u", "other-pass", 1000).success);
  // Two refreshes in a row, without events between them, must not leave two cards for one account.
  // The pump afterwards lets removed widgets really go before the children are counted.
  panel->_refresh_accounts_list();
  panel->_refresh_accounts_list();
  pump(20);
  EXPECT_EQ(panel->findChildren<QWidget*>(QStringLiteral("card_ACC_001")).size(), 1);
  EXPECT_EQ(panel->findChildren<QWidget*>(QStringLiteral("empty_state")).size(), 0);
}

// One account in each status, so a bulk action that reaches too far shows up in the account it
// should have left alone.
TEST_F(Panel, BulkAndCardActionsMoveOnlyTheirAccounts) {
  open(manager_with({account("ACC_001", 501, AccountStatus::CONNECTED), account("ACC_002", 502, AccountStatus::PAUSED),
                     account("ACC_003", 503, AccountStatus::CREATED), account("ACC_004", 504, AccountStatus::TRADING),
                     account("ACC_005", 505, AccountStatus::DISABLED)}));
  CapturedLog log;
  // Connected and paused accounts start. Created and disabled ones are passed over, and ACC_004
  // trades already and is not counted, which gives the 2 in the log.
  panel->_start_all_accounts();
  EXPECT_EQ(status("ACC_001"), AccountStatus::TRADING);
  EXPECT_EQ(status("ACC_002"), AccountStatus::TRADING);
  EXPECT_EQ(status("ACC_003"), AccountStatus::CREATED);
  EXPECT_EQ(status("ACC_005"), AccountStatus::DISABLED);
  EXPECT_NE(log.text().find("[BotInterface] Started trading on 2 accounts"), std::string::npos);
  // The new status is also in the registry file, not just in memory.
  EXPECT_EQ(registry_file()["ACC_002"]["status"], "trading");
  pump(10);

  // The card is looked up again before each click, because a change of status rebuilds the cards
  // and an old pointer would lead to a removed button.
  card("ACC_004")->findChild<QPushButton*>(QStringLiteral("pause"))->click();
  EXPECT_EQ(status("ACC_004"), AccountStatus::PAUSED);
  pump(10);
  card("ACC_004")->findChild<QPushButton*>(QStringLiteral("resume"))->click();
  EXPECT_EQ(status("ACC_004"), AccountStatus::TRADING);
  EXPECT_NE(log.text().find("[BotInterface] Resumed ACC_004"), std::string::npos);
  pump(10);
  EXPECT_EQ(buttons("ACC_004"), (std::vector<std::string>{"pause", "details"}));
  EXPECT_EQ(card("ACC_004")->property("border_colour").toString(), BRAND_SUCCESS);

  panel->_pause_all_accounts();
  for (const char* id : {"ACC_001", "ACC_002", "ACC_004"}) EXPECT_EQ(status(id), AccountStatus::PAUSED) << id;
  // The three are ACC_001, ACC_002 and ACC_004, all trading at this point. With none left trading
  // or connected, the bar stops and the halt button is disabled.
  EXPECT_NE(log.text().find("[BotInterface] Paused 3 accounts"), std::string::npos);
  EXPECT_FALSE(panel->is_bot_running);
  EXPECT_FALSE(panel->halt_btn->isEnabled());

  // A connected account left puts the bar straight back to running.
  manager->set_account_status("ACC_003", AccountStatus::CONNECTED, "test");
  // Pausing acts on trading accounts and leaves the connected one as it is, and that one is enough
  // to keep the bar running.
  panel->_pause_all_accounts();
  EXPECT_TRUE(bar_running());
}

TEST_F(Panel, EmergencyHaltClosesAndStopsEveryEngineOffTheGuiThread) {
  open(manager_with({account("ACC_001", 501, AccountStatus::TRADING), account("ACC_002", 502, AccountStatus::TRADING),
                     account("ACC_003", 503, AccountStatus::TRADING), account("ACC_004", 504, AccountStatus::CONNECTED),
                     account("ACC_005", 505, AccountStatus::TRADING)}));
  auto both = std::make_shared<ClosingAndStopping>();
  auto failing = std::make_shared<ClosingAndStopping>();
  failing->fail_close = true;
  auto stop_only = std::make_shared<StopOnly>();
  auto neither = std::make_shared<Neither>();
  manager->add_engine("ACC_001", both);
  manager->add_engine("ACC_002", failing);
  manager->add_engine("ACC_003", stop_only);
  // This engine closes 2 positions and reports 1 that failed, which is a different path from the
  // engine that throws.
  auto partly = std::make_shared<ClosingAndStopping>();
  partly->fail_some = 1;
  manager->add_engine("ACC_004", neither);
  manager->add_engine("ACC_005", partly);
  // Tying an engine marks the account connected; four of them trade.
  for (const char* id : {"ACC_001", "ACC_002", "ACC_003", "ACC_005"})
    manager->set_account_status(id, AccountStatus::TRADING, "test");
  CapturedLog log;

  // Declined: nothing at all.
  panel->halt_btn->click();
  // The dialog is found by its title and answered from the test. The pump after it gives a halt
  // started by mistake the time to show itself.
  ASSERT_TRUE(answer(QStringLiteral("Emergency Halt"), QMessageBox::No));
  pump(20);
  EXPECT_EQ(both->closed, 0);
  EXPECT_EQ(status("ACC_001"), AccountStatus::TRADING);
  EXPECT_EQ(log.text().find("EMERGENCY HALT"), std::string::npos);

  // The spy is connected before the click, so the signal cannot be missed however quickly the halt
  // ends.
  QSignalSpy finished(panel.data(), &BotInterfaceMultiAccountMonitor::halt_finished);
  panel->halt_btn->click();
  ASSERT_TRUE(answer(QStringLiteral("Emergency Halt"), QMessageBox::Yes));
  ASSERT_TRUE(wait_until([&] { return finished.count() == 1; }));
  // Positions closed and the engine stopped too, so it cannot reopen any;
  // a failing close still stops its engine and the others go on.
  EXPECT_EQ(both->closed, 1);
  EXPECT_EQ(both->stopped, 1);
  EXPECT_EQ(failing->closed, 1);
  EXPECT_EQ(failing->stopped, 1);
  EXPECT_EQ(stop_only->stopped, 1);
  for (auto* e : std::initializer_list<HaltEngine*>{both.get(), failing.get(), stop_only.get()})
    EXPECT_FALSE(e->on_gui_thread);
  const std::string text = log.text();
  // The log is read once, after the halt has finished, so all the checks below look at the same
  // text.
  EXPECT_NE(text.find("[BotInterface] EMERGENCY HALT initiated"), std::string::npos);
  EXPECT_NE(text.find("[BotInterface] Error halting ACC_002: market closed"), std::string::npos);
  // A position left open is no success.
  EXPECT_NE(text.find("[BotInterface] Error halting ACC_005: 1 position(s) could not be closed"), std::string::npos);
  EXPECT_EQ(text.find("[BotInterface] Halted engine for ACC_005"), std::string::npos);
  EXPECT_EQ(partly->stopped, 1);
  // ACC_004 can neither close nor stop, yet it is reported as halted: only an error or a position
  // left open keeps this line out of the log.
  for (const char* id : {"ACC_001", "ACC_003", "ACC_004"})
    EXPECT_NE(text.find(std::string("[BotInterface] Halted engine for ") + id), std::string::npos) << id;
  // The halt pauses the accounts that trade, including the one whose close failed. ACC_004 was
  // only connected, so the count is 4 and not 5.
  for (const char* id : {"ACC_001", "ACC_002", "ACC_003", "ACC_005"})
    EXPECT_EQ(status(id), AccountStatus::PAUSED) << id;
  EXPECT_NE(text.find("[BotInterface] Paused 4 accounts"), std::string::npos);
  // The button has its usual caption again once the halt is over.
  EXPECT_EQ(panel->halt_btn->text(), "⚠️  EMERGENCY HALT");
}

TEST_F(Panel, EmergencyHaltClosesTheRealEnginesPositionsAndStopsIt) {
  // A Tuesday noon, when the market is open; placeholder models (fast).
  common::set_time_source(std::make_shared<common::ManualTimeSource>(common::from_seconds(1718712000)));
  trading::set_imports_for_testing(trading::ImportsResult{});
  // The clock and the imports are global to the process. A destructor puts them back even when an
  // ASSERT leaves the test early, and being declared this early it runs after the engine and the
  // unlink guard are gone.
  struct Restore {
    ~Restore() {
      trading::reset_imports();
      common::set_time_source(nullptr);
    }
  } restore;
  auto record = account("ACC_001", engine_login, AccountStatus::TRADING);
  record.password = "engine-pass";
  open(manager_with({record}));
  trading::EngineArgs args;
  // The engine is set up for EURUSD only, which matters for the second position opened below.
  args.settings = common::make_settings({{"symbols", {"EURUSD"}}, {"enable_pic", false}});
  args.account_id = "ACC_001";
  args.account_config = manager->get_account_status("ACC_001");
  auto engine = std::make_shared<trading::TradingEngine>(std::move(args));
  engine->set_multi_account_manager(manager);
  // The engine and the manager hold each other: the link goes at the end,
  // so that the engine is destroyed and joins its login thread.
  struct Unlink {
    // The guard holds its own share of the engine, so the engine is still alive when the
    // destructor clears the link.
    std::shared_ptr<trading::TradingEngine> engine;
    ~Unlink() { engine->set_multi_account_manager(nullptr); }
  } unlink{engine};
  ASSERT_TRUE(engine->initialize());
  engine->start();
  // The orders go straight to the terminal and not through the engine. GBPUSD is outside the
  // engine's symbols, so the halt is shown to close positions of the account that the engine would
  // not trade itself.
  for (const char* symbol : {"EURUSD", "GBPUSD"}) {
    mt5::TradeRequest r;
    r.action = mt5::TRADE_ACTION_DEAL;
    r.symbol = symbol;
    r.volume = 0.1;
    r.type_filling = mt5::ORDER_FILLING_FOK;
    ASSERT_EQ(engine_term->order_send(r)->retcode, mt5::TRADE_RETCODE_DONE);
  }
  ASSERT_EQ(engine_term->positions_get()->size(), 2u);
  manager->add_engine("ACC_001", engine);
  // Adding the engine marked the account as connected, so trading is set again to let the halt
  // pause it.
  manager->set_account_status("ACC_001", AccountStatus::TRADING, "test");
  CapturedLog log;

  QSignalSpy finished(panel.data(), &BotInterfaceMultiAccountMonitor::halt_finished);
  panel->halt_btn->click();
  ASSERT_TRUE(answer(QStringLiteral("Emergency Halt"), QMessageBox::Yes));
  // The wait is much longer than in the other tests, because a real engine has to close its
  // positions and end its trading thread.
  ASSERT_TRUE(wait_until([&] { return finished.count() == 1; }, 20000));
  EXPECT_TRUE(engine_term->positions_get()->empty()) << "closed at the broker";
  EXPECT_FALSE(engine->is_running());
  EXPECT_FALSE(engine->trading_thread_alive());
  EXPECT_NE(log.text().find("[BotInterface] Halted engine for ACC_001"), std::string::npos);
  EXPECT_EQ(status("ACC_001"), AccountStatus::PAUSED);
}

TEST_F(Panel, DetailsAndSettingsOpenTheirWindows) {
  open(manager_with({account("ACC_001", 501, AccountStatus::PAUSED)}));
  // Each call opens a new window, even for an account that already has one open, so the two
  // pointers have to differ.
  QWidget* first = panel->_open_account_details("ACC_001");
  QWidget* second = panel->_open_account_details("ACC_001");
  ASSERT_TRUE(qobject_cast<MT5AccountDialog*>(first));
  ASSERT_TRUE(qobject_cast<MT5AccountDialog*>(second));
  EXPECT_NE(first, second);
  first->close();
  second->close();

  // SETTINGS edits the configuration file; its save reaches the file.
  save_config(OrderedJson{{"mt5_account", {{"login", "501"}, {"password", "pw"}, {"server", kServer}}}});
  // The file holds a single account and no "accounts" list, so the dialog opens in single mode.
  auto* dialog = qobject_cast<UnifiedAccountSettingsDialog*>(panel->_open_settings());
  ASSERT_TRUE(dialog);
  EXPECT_FALSE(dialog->is_multi_account);
  // Login and server equal the stored ones, so the password can stay empty and the save still
  // succeeds. Another login would end in the "Missing Info" box instead.
  dialog->login_entry->setText(QStringLiteral("501"));
  dialog->server_entry->setText(qtext(kServer));
  dialog->live_radio->click();
  dialog->_save_account();
  ASSERT_TRUE(answer(QStringLiteral("Success"), QMessageBox::Ok));
  EXPECT_EQ(load_config(true)["mt5_account"]["type"], "live");
}

// ---------------------------------------------------------------------------
// Unified account settings dialog

namespace {

class Unified : public AccountViewTest {
 protected:
  // The first callback counts the saves and keeps a copy of the document as it was handed over.
  // The second collects the id of each account change. The dialog works on the caller's config
  // through a pointer, so that object has to outlive it.
  UnifiedAccountSettingsDialog* open(AppConfig* config) {
    dialog = new UnifiedAccountSettingsDialog(nullptr, config, [this](AppConfig& c) {
      ++saves;
      saved = c;
    }, [this](const OrderedJson& id) { changed.push_back(id); });
    return dialog;
  }
  std::vector<std::string> tabs() const {
    std::vector<std::string> out;
    for (int i = 0; i < dialog->tabview->count(); ++i) out.push_back(dialog->tabview->tabText(i).toStdString());
    return out;
  }
  void credentials(const char* login, const char* password, const char* server) {
    dialog->login_entry->setText(QString::fromUtf8(login));
    dialog->password_entry->setText(QString::fromUtf8(password));
    dialog->server_entry->setText(QString::fromUtf8(server));
  }
  // Returns null for a key without a field, so tests must ask only for keys the dialog shows.
  QLineEdit* override_field(const std::string& key) const {
    for (auto& [k, e] : dialog->override_entries)
      if (k == key) return e;
    return nullptr;
  }

  // The dialog has no parent and deletes itself after closing. The QPointer then turns null, which
  // is how tests see that it has closed.
  QPointer<UnifiedAccountSettingsDialog> dialog;
  int saves = 0;
  AppConfig saved;
  std::vector<OrderedJson> changed;
};

// The entries cover the awkward shapes: two accounts with the same name, statuses that differ in
// case, an override key the dialog does not know, an extra "note", an id of 0 and an entry without
// an id. Each call parses a new document, so it also serves as the untouched original in
// comparisons.
AppConfig two_accounts() {
  return OrderedJson::parse(R"({
    "accounts": [
      {"id": 1, "name": "Main", "login": 501, "server": "Corvantis-Demo", "type": "demo", "status": "connected",
       "password": "pw-1", "overrides": {"risk_per_trade": 1.5, "max_positions": 3, "custom": 7}},
      {"id": 2, "name": "Main", "login": 502, "server": "Corvantis-Demo", "status": "Connected", "note": "keep"},
      {"id": 0, "name": "Zero"},
      {"name": "No id"}
    ]})");
}

}  // namespace

TEST_F(Unified, ModesAndLoadingAnAccount) {
  // No document: single mode, two tabs, an empty form.
  open(nullptr);
  EXPECT_FALSE(dialog->is_multi_account);
  EXPECT_EQ(tabs(), (std::vector<std::string>{"🔗 MT5 Setup", "🧪 Connection"}));
  // Picking and deleting an account make sense only with several of them, so in single mode these
  // widgets are not created at all, not merely hidden.
  EXPECT_EQ(dialog->account_dropdown, nullptr);
  EXPECT_EQ(dialog->findChild<QPushButton*>(QStringLiteral("delete")), nullptr);
  dialog->close();

  // One entry in "accounts" is still single mode, and the stored single
  // account opens in the form (its password never).
  AppConfig one = OrderedJson::parse(
      R"({"mt5_account": {"login": 77, "server": "S", "password": "pw", "type": "live"}, "accounts": [{"id": 1}]})");
  open(&one);
  EXPECT_FALSE(dialog->is_multi_account);
  // The login is stored as a number here and shown as text.
  EXPECT_EQ(dialog->login_entry->text(), "77");
  EXPECT_EQ(dialog->server_entry->text(), "S");
  EXPECT_EQ(dialog->type_var, "live");
  EXPECT_TRUE(dialog->live_radio->isChecked());
  EXPECT_TRUE(dialog->password_entry->text().isEmpty());
  // The field stays empty but tells the user that a password is stored, so an empty field is not
  // taken for a missing one.
  EXPECT_EQ(dialog->password_entry->placeholderText(), "Saved (leave empty to keep it)");
  dialog->close();

  AppConfig config = two_accounts();
  open(&config);
  ASSERT_TRUE(dialog->is_multi_account);
  EXPECT_EQ(tabs(), (std::vector<std::string>{"🔗 MT5 Setup", "⚙️ Overrides", "🧪 Connection"}));
  EXPECT_EQ(*dialog->current_account_id, 1);
  EXPECT_TRUE(changed.empty());  // the first load is no change
  EXPECT_EQ(label_text(dialog, "account_info"), "🟢 Login: 501 | Type: DEMO");
  EXPECT_EQ(dialog->login_entry->text(), "501");
  EXPECT_EQ(dialog->server_entry->text(), kServer);
  EXPECT_TRUE(dialog->password_entry->text().isEmpty());
  EXPECT_EQ(dialog->password_entry->echoMode(), QLineEdit::Password);
  EXPECT_EQ(override_field("risk_per_trade")->text(), "1.5");
  EXPECT_EQ(override_field("max_positions")->text(), "3");
  EXPECT_TRUE(override_field("min_lot_size")->text().isEmpty());
  // Both "Main" entries are listed and stay apart; "No id" takes its place.
  ASSERT_EQ(dialog->account_dropdown->count(), 4);
  // The entry without an id gets its position counted from 1, so index 3 becomes account 4.
  EXPECT_EQ(dialog->account_dropdown->itemText(3), "Account #4");

  // A password typed for one account never follows to another.
  dialog->password_entry->setText(QStringLiteral("typed-for-501"));
  // The argument is the index in the dropdown and not an id: index 1 is the account with id 2.
  dialog->_on_account_selected(1);
  EXPECT_EQ(*dialog->current_account_id, 2);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0], 2);
  // The status is compared exactly, so "Connected" with a capital does not count as connected. The
  // entry has no type: the label says so, while the form falls back to demo.
  EXPECT_EQ(label_text(dialog, "account_info"), "🔴 Login: 502 | Type: N/A");
  EXPECT_EQ(dialog->type_var, "demo");
  EXPECT_TRUE(dialog->password_entry->text().isEmpty());
  EXPECT_TRUE(override_field("risk_per_trade")->text().isEmpty());

  // Id 0 cannot be picked; an id no entry carries changes nothing shown.
  dialog->_on_account_selected(2);
  // Id 0 leaves the selection where it was.
  EXPECT_EQ(*dialog->current_account_id, 2);
  dialog->_on_account_selected(3);
  // Id 4 exists only as a position, so there is no entry to load and the form keeps 502. The
  // selection still changes, which is why a second change is reported.
  EXPECT_EQ(*dialog->current_account_id, 4);
  EXPECT_EQ(dialog->login_entry->text(), "502");
  EXPECT_EQ(changed.size(), 2u);
}

TEST_F(Unified, SingleAccountSaveWritesExactlyTheCredentials) {
  AppConfig config = OrderedJson::parse(
      R"({"mt5_account": {"login": "501", "password": "old", "server": "Corvantis-Demo", "extra": 1},
          "accounts": [{"id": 1, "login": 9}]})");
  open(&config);
  // Missing password for a new login: refused, nothing changes.
  credentials(" 777 ", "", " Corvantis-Demo ");
  dialog->_save_account();
  ASSERT_TRUE(answer(QStringLiteral("Missing Info"), QMessageBox::Ok));
  EXPECT_EQ(saves, 0);
  // The refused save left the document in memory alone too, not just the callback.
  EXPECT_EQ(config["mt5_account"]["password"], "old");

  // Same login and server with the password left empty keeps the stored one.
  credentials(" 501 ", "", "Corvantis-Demo");
  dialog->live_radio->click();
  dialog->_save_account();
  ASSERT_TRUE(answer(QStringLiteral("Success"), QMessageBox::Ok));
  EXPECT_EQ(saves, 1);
  // The section is written anew and not merged: the blanks around the login are gone, "extra" is
  // dropped and the chosen type is added. An "accounts" list beside it is not touched.
  EXPECT_EQ(config["mt5_account"], (OrderedJson{{"login", "501"}, {"password", "old"}, {"server", kServer},
                                                {"type", "live"}}));
  EXPECT_EQ(config["accounts"], OrderedJson::parse(R"([{"id": 1, "login": 9}])"));
  EXPECT_EQ(saved, config);
  // The dialog is deleted through the event loop and not inside the save, so the test waits for
  // the pointer to turn null.
  EXPECT_TRUE(wait_until([&] { return dialog.isNull(); }));  // closed after the save
}

TEST_F(Unified, ASingleAccountSavesAgainWithoutRetypingAnything) {
  // As the file stores it: a number for the login, the password in the
  // secret store.
  AppConfig config = OrderedJson::parse(R"({"mt5_account": {"login": 501, "password": {"secret_store": "mt5/k"},
                                                            "server": "Corvantis-Demo", "type": "live"}})");
  // Copied before the dialog opens, because the save rewrites the section it comes from. The
  // password is an object that refers to the secret store, and it must survive as that object, not
  // as text.
  const OrderedJson stored_password = config["mt5_account"]["password"];
  open(&config);
  dialog->_save_account();
  ASSERT_TRUE(answer(QStringLiteral("Success"), QMessageBox::Ok));
  // The numeric login comes back as the text "501". This must not make it look like a different
  // account, or the stored password would not be kept.
  EXPECT_EQ(config["mt5_account"], (OrderedJson{{"login", "501"}, {"password", stored_password},
                                                {"server", kServer}, {"type", "live"}}));

  // The server's case and blanks around the login do not make it another
  // account; another login does.
  open(&config);
  credentials(" 501 ", "", "corvantis-demo");
  dialog->_save_account();
  ASSERT_TRUE(answer(QStringLiteral("Success"), QMessageBox::Ok));
  EXPECT_EQ(config["mt5_account"]["password"], stored_password);
  open(&config);
  credentials("502", "", kServer);
  dialog->_save_account();
  ASSERT_TRUE(answer(QStringLiteral("Missing Info"), QMessageBox::Ok));
  // Only the first two saves went through; the third was refused for its missing password.
  EXPECT_EQ(saves, 2);
}

TEST_F(Unified, TheHostsStoreRunsOffTheGuiThreadAndItsFailureKeepsTheDialogOpen) {
  AppConfig config = OrderedJson::parse(R"({"mt5_account": {"login": "501", "password": "old", "server": "S"}})");
  // Both flags are shared between the test and the thread that runs the store, so they are atomic.
  std::atomic<bool> on_gui{false};
  std::atomic<bool> refuse{true};
  open(&config);
  // The lambda refers to locals of this test, so each save has to be answered before the test
  // returns.
  dialog->store_document = [&](const AppConfig& doc) {
    on_gui = QThread::currentThread() == QCoreApplication::instance()->thread();
    if (refuse) throw std::runtime_error("the keyring is locked");
    EXPECT_EQ(doc["mt5_account"]["password"], "new");
  };
  credentials("501", "new", "S");
  dialog->_save_account();
  EXPECT_FALSE(dialog->findChild<QPushButton*>(QStringLiteral("save"))->isEnabled()) << "one save at a time";
  ASSERT_TRUE(answer(QStringLiteral("Error"), QMessageBox::Ok));
  EXPECT_FALSE(on_gui);
  EXPECT_EQ(saves, 0) << "the host hears of a save only once it is stored";
  // After a failed store the dialog is still there and its save button works again, so the user
  // can retry.
  ASSERT_TRUE(dialog);
  EXPECT_TRUE(dialog->findChild<QPushButton*>(QStringLiteral("save"))->isEnabled());

  refuse = false;
  // The second save needs no new input: the typed password is still in the form, and the store
  // checks that it receives "new".
  dialog->_save_account();
  ASSERT_TRUE(answer(QStringLiteral("Success"), QMessageBox::Ok));
  EXPECT_FALSE(on_gui);
  EXPECT_EQ(saves, 1);
  EXPECT_TRUE(wait_until([&] { return dialog.isNull(); }));
}

TEST_F(Unified, MultiAccountSaveChecksOverridesFirst) {
  AppConfig config = two_accounts();
  open(&config);
  const AppConfig before = config;

  // Each bad override: an error, and the document keeps every old value.
  for (const char* bad : {"2,5", "1e-3", "1..2", "abc", "0", "-2"}) {
    // The credentials are valid and the password is new. If they were written before the overrides
    // were checked, "new-pw" would show up in the comparison with the old document.
    credentials("501", "new-pw", kServer);
    override_field("risk_per_trade")->setText(QString::fromUtf8(bad));
    dialog->_save_account();
    ASSERT_TRUE(answer(QStringLiteral("Error"), QMessageBox::Ok)) << bad;
    EXPECT_EQ(config, before) << bad;
  }
  EXPECT_EQ(saves, 0);

  // One field is changed with blanks around it, one is cleared, and two are new. Together they
  // show that the overrides are rebuilt from the fields and not merged into the old ones.
  override_field("risk_per_trade")->setText(QStringLiteral(" 0.5 "));
  override_field("max_positions")->setText(QString());
  override_field("max_lot_size")->setText(QStringLiteral("3.0"));
  override_field("max_daily_loss_usd")->setText(QStringLiteral("150"));
  dialog->_save_account();
  ASSERT_TRUE(answer(QStringLiteral("Success"), QMessageBox::Ok));
  // A reference into the document itself, taken after the save, so it shows what was written.
  const OrderedJson& entry = config["accounts"][0];
  EXPECT_EQ(entry["password"], "new-pw");
  EXPECT_EQ(entry["name"], "Main");
  EXPECT_EQ(entry["status"], "connected");
  // Cleared and foreign keys are gone; reals stay real, whole numbers whole.
  EXPECT_EQ(entry["overrides"].dump(), R"({"risk_per_trade":0.5,"max_daily_loss_usd":150,"max_lot_size":3.0})");
  // The neighbour has the same name, so this also shows that the entry is found by its id.
  EXPECT_EQ(config["accounts"][1], before["accounts"][1]);
  EXPECT_FALSE(config.contains("mt5_account"));
  EXPECT_EQ(saves, 1);
}

TEST_F(Unified, SavingOrDeletingAnAccountWithoutAnEntryIsAnError) {
  AppConfig config = two_accounts();
  open(&config);
  dialog->_on_account_selected(3);  // "No id": position 4, carried by no entry
  credentials("600", "pw", kServer);
  dialog->_save_account();
  ASSERT_TRUE(answer(QStringLiteral("Error"), QMessageBox::Ok));
  EXPECT_EQ(config, two_accounts());
  // The confirmation is asked first and the missing entry is reported after it, so two boxes have
  // to be answered in this order.
  dialog->_delete_account();
  ASSERT_TRUE(answer(QStringLiteral("Delete Account"), QMessageBox::Yes));
  ASSERT_TRUE(answer(QStringLiteral("Error"), QMessageBox::Ok));
  EXPECT_EQ(config, two_accounts());
  EXPECT_EQ(saves, 0);
  EXPECT_TRUE(dialog);
}

TEST_F(Unified, DeleteAsksAndRemovesEveryEntryOfTheAccount) {
  AppConfig config = two_accounts();
  // A second entry with id 1, so the document has five entries and two of them belong to the
  // selected account.
  config["accounts"].push_back(OrderedJson{{"id", 1}, {"name", "Duplicate"}});
  open(&config);
  dialog->_delete_account();
  ASSERT_TRUE(answer(QStringLiteral("Delete Account"), QMessageBox::No));
  EXPECT_EQ(config["accounts"].size(), 5u);
  dialog->_delete_account();
  ASSERT_TRUE(answer(QStringLiteral("Delete Account"), QMessageBox::Yes));
  ASSERT_TRUE(answer(QStringLiteral("Success"), QMessageBox::Ok));
  // 5 - 2 = 3 entries are left, in their old order.
  ASSERT_EQ(config["accounts"].size(), 3u);
  EXPECT_EQ(config["accounts"][0]["id"], 2);
  EXPECT_EQ(config["accounts"][1]["id"], 0);
  EXPECT_EQ(config["accounts"][2]["name"], "No id");
  EXPECT_EQ(saves, 1);
}

TEST_F(Unified, ConnectionTestLogsInOnItsOwnConnection) {
  open(nullptr);
  credentials(std::to_string(other_login).c_str(), "", kServer);
  dialog->_test_mt5_connection();
  // An empty password is refused before a connection is tried, so the status line still says it is
  // ready.
  ASSERT_TRUE(answer(QStringLiteral("Missing Info"), QMessageBox::Ok));
  EXPECT_EQ(label_text(dialog, "test_status"), "Ready to test");

  struct Case {
    std::string login, password;
    bool success;
    std::string result_start;
  };
  // The three cases take different paths: a good login with blanks around the number, a login the
  // broker refuses, and a text that is no number. The last two have different prefixes, so the
  // user can tell a refusal from a wrong entry.
  for (const Case& c : {Case{" " + std::to_string(other_login) + " ", "other-pass", true,
                             "✅ Connected\nAccount: Jane Trader\nBalance: $2,500.50\nEquity: $2,500.50"},
                        Case{std::to_string(other_login), "wrong", false, "Login failed: "},
                        Case{"abc", "x", false, "Error: "}}) {
    credentials(c.login.c_str(), c.password.c_str(), kServer);
    dialog->_test_mt5_connection();
    // This is checked before the event loop runs again, while the test is still under way. The
    // button coming back is then the sign that the result has arrived.
    EXPECT_FALSE(dialog->test_btn->isEnabled());
    EXPECT_EQ(dialog->test_btn->text(), "⏳ Testing...");
    ASSERT_TRUE(wait_until([&] { return dialog->test_btn->isEnabled(); })) << c.login;
    EXPECT_EQ(label_text(dialog, "test_status"), c.success ? "✅ Success" : "❌ Failed");
    // rfind with position 0 can match only at the start, so this tests for a prefix; the rest of
    // an error text may vary.
    EXPECT_EQ(label_text(dialog, "test_result").rfind(c.result_start, 0), 0u) << label_text(dialog, "test_result");
    // The one-letter password "x" could appear in any message by chance, so the search for a
    // leaked password is made only for longer ones.
    if (c.password.size() > 1) {
      EXPECT_EQ(label_text(dialog, "test_result").find(c.password), std::string::npos);
    }
    // The connection the engine trades on stays on its account.
    EXPECT_EQ(engine_term->logged_in_account(), engine_login);
  }
  // A result after the dialog closed is dropped.
  credentials(std::to_string(other_login).c_str(), "other-pass", kServer);
  dialog->_test_mt5_connection();
  // The dialog closes while the test may still be running. The pump at the end gives a late result
  // the chance to arrive, and it must not reach the deleted dialog.
  dialog->close();
  EXPECT_TRUE(wait_until([&] { return dialog.isNull(); }));
  pump(50);
}

TEST_F(Unified, TheHostsStoreKeepsPasswordsSecretAndReachesTheManager) {
  auto registered = account("ACC_001", 501, AccountStatus::TRADING);
  registered.password = "pw-1";
  auto manager = manager_with({registered});
  // Passwords are stored under a key made from login and server, not from the entry's id, so the
  // lookups below use the same two values as the entries.
  const std::string key501 = trading::terminal_password_key(OrderedJson(501), OrderedJson(kServer));
  const std::string key502 = trading::terminal_password_key(OrderedJson(502), OrderedJson(kServer));
  save_config(OrderedJson::parse(R"({"trading": {"max_positions": 5}, "accounts": [
      {"id": 1, "login": 501, "server": "Corvantis-Demo", "password": "pw-1"},
      {"id": 2, "login": 502, "server": "Corvantis-Demo", "password": "pw-2"}]})"));
  // Written here on the GUI thread: the keyring takes them behind it.
  ASSERT_TRUE(secrets::wait_for_background_writes(std::chrono::seconds(5)));
  EXPECT_EQ(store->lookup(key502), "pw-2");

  AppConfig edited = load_config(true);
  edited["accounts"][0]["password"] = "pw-1-new";
  edited["accounts"][0]["overrides"] = OrderedJson{{"max_positions", 2}, {"max_lot_size", 0.5}};
  // Index 1 is the account with login 502, whose password must leave the store together with the
  // entry.
  edited["accounts"].erase(1);
  save_account_settings(edited, manager.get());
  // The secret store is written in the background, so the checks have to wait for it or they might
  // still see the old password.
  ASSERT_TRUE(secrets::wait_for_background_writes(std::chrono::seconds(5)));

  // The file: other sections kept, no password in the clear.
  const std::string file = read_text(CONFIG_FILE());
  // "pw-1" is also the beginning of "pw-1-new", so this one search covers both the old and the new
  // password.
  EXPECT_EQ(file.find("pw-1"), std::string::npos);
  const AppConfig stored = load_config(true);
  EXPECT_EQ(stored["trading"]["max_positions"], 5);
  ASSERT_EQ(stored["accounts"].size(), 1u);
  EXPECT_EQ(store->lookup(key501), "pw-1-new");
  // The deleted account's password is no longer kept.
  EXPECT_FALSE(store->lookup(key502));
  // The engine trades the manager's record: it has the new limits.
  std::scoped_lock hold(manager->lock());
  auto record = manager->get_account_status("ACC_001");
  // The entry has id 1 and the record is ACC_001, so what links them is the login 501 and the
  // server they share.
  EXPECT_EQ(record->max_positions, 2);
  EXPECT_EQ(record->max_lot_size, 0.5);
  EXPECT_EQ(record->password, "pw-1-new");
}

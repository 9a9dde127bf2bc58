#pragma once
// What the tests of the account views share: a registry of accounts written
// before the manager starts, a simulated broker whose own connection stands
// for the engine's, and answering the message boxes the views open.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include "app/common/json_file.h"
#include "app/gui/dialogs/account_widgets.h"
#include "app/gui/shell/constants.h"
#include "app/gui/shell/utils.h"
#include "app/trading/accounts/multi_account_manager.h"
#include "app/trading/config/config_manager.h"
#include "gui_test_support.h"
#include "platform/mt5/simulated_terminal.h"
#include "platform/secrets/secret_store.h"

namespace corvantis::gui::testing {

inline constexpr const char* kServer = "Corvantis-Demo";

inline trading::AccountConfig account(const std::string& id, std::int64_t number, trading::AccountStatus status,
                                      double equity = 10000.0) {
  trading::AccountConfig r;
  r.account_id = id;
  r.account_number = number;
  r.broker_name = "Pepperstone";
  r.server_name = kServer;
  r.username = std::to_string(number);
  r.initial_equity = equity;
  r.current_equity = equity;
  r.account_leverage = 100;
  r.status = status;
  return r;
}

// An account's day of today as the engine reports it: its P/L and the
// equity the day began with.
inline trading::AccountDay today(double pnl, double day_start) {
  return {trading::utc_day(common::now()), pnl, day_start};
}

inline std::string label_text(const QWidget* root, const char* name) {
  auto* label = root->findChild<QLabel*>(QLatin1String(name));
  return label ? label->text().toStdString() : std::string("<no label ") + name + ">";
}

inline std::string colour_of(const QWidget* root, const char* name) {
  return widget_colour(root->findChild<QWidget*>(QLatin1String(name))).toStdString();
}

// The visible message box of that title, if one is open.
inline QMessageBox* message_box(const QString& title) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible() && box->windowTitle() == title) return box;
  return nullptr;
}

// Waits for the box and presses one of its buttons; false when none opened.
inline bool answer(const QString& title, QMessageBox::StandardButton button) {
  QMessageBox* box = nullptr;
  if (!wait_until([&] { return (box = message_box(title)) != nullptr; }, 2000)) return false;
  box->button(button)->click();
  wait_until([&] { return message_box(title) == nullptr; }, 2000);
  return true;
}

inline void close_boxes() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) box->close();
  pump(20);
}

// A private configuration folder per test, the worker pool open, and an
// in-memory broker whose first connection is logged in to `engine_login`
// (the engine's account) and is the process's terminal.
class AccountViewTest : public GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    WorkerPool::instance().reopen();
    secrets::set_secret_store(store);
    mt5::SimulatorOptions opt;
    opt.use_secret_store = false;
    opt.create_demo_account = false;
    opt.write_behind = false;
    broker = std::make_shared<mt5::SimulatedBroker>(opt);
    mt5::AccountSpec engine;
    engine.password = "engine-pass";
    engine_login = broker->add_account(engine);
    mt5::AccountSpec other;
    other.password = "other-pass";
    other.balance = 2500.5;
    other.name = "Jane Trader";
    other.leverage = 500;
    other_login = broker->add_account(other);
    engine_term = std::make_shared<mt5::SimulatedTerminal>(broker);
    mt5::InitializeParams p;
    p.login = engine_login;
    p.password = "engine-pass";
    p.server = kServer;
    ASSERT_TRUE(engine_term->initialize(p));
    mt5::set_terminal(engine_term);
  }
  void TearDown() override {
    close_boxes();
    for (QWidget* w : QApplication::topLevelWidgets()) w->close();
    pump(20);
    WorkerPool::instance().shutdown();
    WorkerPool::instance().reopen();
    mt5::reset_terminal();
    secrets::set_secret_store(std::make_shared<secrets::MemorySecretStore>());
    GuiTest::TearDown();
  }

  // The manager over a registry holding these records (and their passwords
  // in the secret store).
  std::shared_ptr<trading::MultiAccountManager> manager_with(std::vector<trading::AccountConfig> records) {
    const std::filesystem::path dir = CONFIG_DIR() / "accounts";
    common::OrderedJson registry = common::OrderedJson::object();
    for (auto& r : records) {
      r.complete();
      registry[r.account_id] = r.to_json();
      if (!r.password.empty())
        store->store(trading::terminal_password_key(common::OrderedJson(r.account_number), r.server_name), r.password);
    }
    if (!records.empty()) common::write_json_atomic(dir / "account_registry.json", registry);
    return std::make_shared<trading::MultiAccountManager>(dir);
  }

  // The registry file as it stands.
  common::OrderedJson registry_file() const {
    return common::OrderedJson::parse(read_text(CONFIG_DIR() / "accounts" / "account_registry.json"));
  }

  std::shared_ptr<secrets::MemorySecretStore> store = std::make_shared<secrets::MemorySecretStore>();
  std::shared_ptr<mt5::SimulatedBroker> broker;
  std::shared_ptr<mt5::SimulatedTerminal> engine_term;
  std::int64_t engine_login = 0, other_login = 0;
};

}  // namespace corvantis::gui::testing

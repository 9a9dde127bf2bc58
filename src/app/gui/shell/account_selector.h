#pragma once
// The account selector at the top of the dashboard: a dropdown of the
// trading accounts with their last known balances, a refresh button, a
// status dot and word, and a one-line summary of the chosen account.
//
// The accounts come from the window's multi-account manager (registered
// accounts, identified by their terminal login) or, without one, from the
// GUI configuration document (the `accounts` section, identified by each
// entry's "id", or the one account 1 of `mt5_account`). An account is chosen
// by its place in the dropdown, never by its display name, so two accounts
// with the same name stay apart.
//
// Balances refresh in the background every 30 s, on every load and on the
// refresh button: a worker asks the engine for the terminal's account record
// and hands the balance of the matching account back to the GUI thread,
// which alone keeps the selector's data. The same worker reads the
// terminal's account as the Accounts window does: a registered account's
// P&L for the day is that window's (account_figures.h), never a figure the
// registry kept from an earlier day.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QFrame>

#include "app/common/json_file.h"
#include "app/gui/shell/account_figures.h"

class QComboBox;
class QLabel;
class QPushButton;
class QTimer;

namespace corvantis::trading {
class MultiAccountManager;
struct AccountConfig;
}

namespace corvantis::gui {

class CorvantisApp;

// What the balance fetch needs of the trading engine. Both are called on a
// worker thread.
struct EngineAccountView {
  std::function<bool()> is_connected;
  // The terminal's record of the account it is logged in to ("login",
  // "balance", ...); an empty object when there is none.
  std::function<common::OrderedJson()> get_account_info;
};
// The engine of the page, asked on the GUI thread at each fetch; none while
// the page has no engine.
using EngineSource = std::function<std::optional<EngineAccountView>()>;

class AccountSelectorFrame : public QFrame {
  Q_OBJECT
 public:
  // An account id: the terminal login of a registered account, the "id" of
  // a configured one.
  using AccountId = common::OrderedJson;
  // Receives the AccountSelection {"account_id", "account_name",
  // "account_config", "login", "balance"} of every switch.
  using Callback = std::function<void(const common::OrderedJson& selection)>;

  // Whether the last balance fetch found the terminal to be the simulated
  // broker (the details line then says so).
  bool on_paper() const { return on_paper_; }

  AccountSelectorFrame(QWidget* parent, CorvantisApp* app, Callback on_account_changed = {},
                       EngineSource engine_source = {});
  ~AccountSelectorFrame() override;

  // Rebuilds the list from the manager (or the document) and shows or hides
  // the panel; a visible panel then fetches balances.
  void load_accounts(const common::OrderedJson& config);
  void _update_dropdown_options();
  void _update_account_details();
  // The user picked the dropdown entry at `index`.
  void _on_account_selected(int index);
  void _switch_account(const AccountId& account_id);

  // Background balances, refresh and queries.
  void _fetch_balances_async();
  void _refresh_accounts();
  void _refresh_btn_disable_temporarily();
  std::optional<std::string> _get_account_login(const AccountId& account_id) const;
  void start_auto_refresh();
  void _schedule_next_refresh();
  void stop_auto_refresh();
  void update_account_status(const AccountId& account_id, const std::string& status,
                             const std::optional<common::OrderedJson>& account_info = std::nullopt);
  void update_account_balance(const AccountId& account_id, double balance);
  std::optional<AccountId> get_current_account_id() const { return current_account_id; }
  std::string get_current_account_name() const;
  double get_current_account_balance() const;
  std::optional<common::OrderedJson> get_account_config() const;

  void set_engine_source(EngineSource source) { engine_source_ = std::move(source); }

  // --- state (GUI thread only)
  std::optional<common::OrderedJson> current_config;
  std::optional<AccountId> current_account_id;
  std::vector<AccountId> account_ids;
  std::map<AccountId, double> account_balances;
  std::string mode = "single_account";
  std::shared_ptr<trading::MultiAccountManager> multi_account_manager;
  std::map<AccountId, std::shared_ptr<trading::AccountConfig>> manager_accounts;
  // The terminal's account and what the bot does with the accounts, as the
  // last fetch read them.
  std::optional<TerminalAccount> terminal_account;
  BotAccounts bot_accounts;
  int refresh_interval_ms = 30000;

  // --- widgets
  QComboBox* dropdown = nullptr;
  QLabel* account_status_label = nullptr;
  QLabel* account_details_label = nullptr;
  QPushButton* refresh_btn = nullptr;
  QLabel* status_dot = nullptr;
  QTimer* auto_refresh_timer = nullptr;

  // "<broker_name> #<account_number>" or the configured name.
  std::string display_name(const AccountId& account_id) const;
  // The 14 fields a registered account hands to the dashboard.
  common::OrderedJson registered_account_config(const AccountId& account_id) const;

 private:
  void create_widgets();
  void _load_accounts_from_config(const common::OrderedJson& config);
  bool has_config() const;
  bool is_registered(const AccountId& account_id) const;
  double known_balance(const AccountId& account_id) const;
  void set_status(const char* colour, const QString& word);

  CorvantisApp* app_;
  Callback on_account_changed_;
  EngineSource engine_source_;
  bool on_paper_ = false;
};

}  // namespace corvantis::gui

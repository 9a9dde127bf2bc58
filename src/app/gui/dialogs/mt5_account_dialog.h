#pragma once
// The account management window: every terminal account of the
// multi-account manager as a card with the actions its status allows, a form
// that tests and registers a new account, each account's details, limits
// editor and analyzer, and a risk dashboard over all accounts.
//
// Threads. Widgets belong to the GUI thread. Terminal logins (connect, test,
// registration) run on workers of the WorkerPool, each on a connection of
// its own, so the connection a trading engine trades on is never touched;
// their outcomes come back as queued calls that are dropped once the window
// has gone. Engine queries (open positions) run on workers too. Manager
// records are read and written under the manager's lock.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <QDialog>
#include <QPointer>

#include "app/common/json_file.h"
#include "app/gui/shell/account_figures.h"
#include "app/gui/shell/account_forms.h"
#include "app/trading/accounts/multi_account_manager.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTimer;
class QVBoxLayout;

namespace corvantis::gui {

// How the analyzer window is opened for an account: its parent, the
// settings to grade, the balance, and what applying (or importing) calls.
using AccountAnalyzerOpener =
    std::function<void(QWidget* parent, const common::OrderedJson& current_settings, double account_balance,
                       std::function<void(const common::OrderedJson&)> on_apply)>;
// "Analyze" opens the settings analyzer window; another opener can take its
// place (null restores the analyzer).
void set_account_analyzer_opener(AccountAnalyzerOpener opener);

// Whether any account of the configuration document or of the manager still
// logs in with the password kept under that login and server.
bool terminal_password_in_use(std::int64_t login, const std::string& server, const common::OrderedJson& config,
                              const trading::MultiAccountManager* manager);

class MT5AccountDialog : public QDialog {
  Q_OBJECT
 public:
  // Opens over `parent` (the main window or a page) on the process's
  // manager; closing the window deletes it.
  MT5AccountDialog(QWidget* parent, std::shared_ptr<trading::MultiAccountManager> multi_account_manager);
  ~MT5AccountDialog() override;

  static constexpr int REFRESH_MS = 5000;

  // --- window state
  std::shared_ptr<trading::MultiAccountManager> manager;
  QPointer<QWidget> parent_app;
  QWidget* accounts_list_frame = nullptr;
  QLabel* account_count_label = nullptr;
  std::map<std::string, QPointer<QWidget>> account_items;  // "__empty__" while the list is empty
  std::map<std::string, QPointer<QLabel>> metrics_labels;
  QTimer* _refresh_job = nullptr;
  std::optional<TestedAccountInfo> _test_account_info;
  bool _is_registering = false;
  QPushButton* register_btn = nullptr;
  QLabel* system_metrics_label = nullptr;
  QTabWidget* tabview = nullptr;

  // --- add form
  QLineEdit* new_account_num = nullptr;
  QComboBox* new_broker_var = nullptr;
  QLineEdit* new_server = nullptr;
  QLineEdit* new_username = nullptr;
  QLineEdit* new_password = nullptr;
  QLineEdit* new_equity = nullptr;
  QLineEdit* new_daily_loss = nullptr;
  QLineEdit* new_max_positions = nullptr;
  QLineEdit* new_pairs = nullptr;
  QPushButton* test_conn_btn = nullptr;
  QLabel* test_conn_status = nullptr;
  QLabel* add_status_label = nullptr;

  // --- risk dashboard
  std::map<std::string, QLabel*> risk_cards;
  QWidget* risk_table_frame = nullptr;
  QWidget* risk_table_body = nullptr;

  static const char* const TAB_ACCOUNTS;  // "📋 Active Accounts"
  static const char* const TAB_ADD;       // "➕ Add Account"
  static const char* const TAB_RISK;      // "📈 Risk Dashboard"
  static const std::vector<std::string>& BROKERS();

  // --- header and refresh
  // Any thread (the caller keeps the window alive during the call); from a
  // worker the text reaches the label through the GUI thread.
  void _set_header_status(const QString& text);
  void _update_system_metrics();
  void select_tab(const char* title);
  QString current_tab() const;

  // --- Active Accounts tab
  void _refresh_accounts_list();

  // --- actions (GUI thread)
  void _connect_account(const std::string& account_id);
  void _disconnect_account(const std::string& account_id);
  void _start_trading_account(const std::string& account_id);
  void _pause_account(const std::string& account_id);
  void _resume_account(const std::string& account_id);
  void _remove_account(const std::string& account_id);

  // --- Add Account tab
  void _test_connection();
  void _on_test_complete(bool success, const std::string& error, const std::optional<TestedAccountInfo>& account);
  void _register_new_account();
  void _enable_register_btn();
  void _reset_add_form();
  void _set_add_status(const QString& text, const char* colour);

  // --- details, editor, analyzer: the window they open (null when the
  // account is unknown)
  QDialog* _show_account_details(const std::string& account_id);
  QDialog* _edit_account_settings(const std::string& account_id);
  void _analyze_account(const std::string& account_id);

  // --- Risk Dashboard tab
  void _update_risk_dashboard();

  // The header line of the system figures: `active` accounts the bot works
  // on, the day's P/L of all of them (not known while one's is not:
  // `day_not_known` names those), and how many of the accounts in the total
  // equity are the record's figures, not the broker's.
  static std::string system_summary_text(int total, int active, double equity, std::optional<double> daily_pnl,
                                         const std::vector<std::string>& day_not_known = {}, int on_record = 0);
  // "$11,020.20", or "$11,020.20 (1 on record)" while a part of it is not
  // read from the broker yet.
  static std::string total_equity_text(const AccountFigures& sum, int decimals = 2);

  // The account the terminal is logged in to, read on a worker at the
  // window's start and at every refresh: the engine trades it whether or not
  // it is registered here, so the window shows its live figures (the
  // registered card of that login, or the header when none is registered).
  using TerminalAccount = gui::TerminalAccount;
  // One account's money and counts, the one source of every tab
  // (account_figures.h).
  using AccountFigures = gui::AccountFigures;
  AccountFigures account_figures(const trading::AccountConfig& account) const;
  std::optional<TerminalAccount> terminal_account;
  // What the running bot does with the accounts, read with the terminal.
  BotAccounts bot_accounts;
  // The status the cards, the header and the Risk Dashboard show: the bot's
  // for an account it works on, else the record's, never TRADING for an
  // account the bot does not trade (card_status).
  CardStatus shown_status(const trading::AccountConfig& account) const;
  // Moves with every status an action writes in the header: a terminal read
  // that started before it does not replace that status with the summary.
  int header_status_generation_ = 0;
  void _refresh_terminal_account();
  void _on_terminal_account(const std::optional<TerminalAccount>& account, bool header_is_current,
                            const BotAccounts& bot = {});
  // The header line when no account is registered but the terminal trades one.
  static std::string terminal_summary_text(const TerminalAccount& account);
  // A card's figures line; the record's figures say that they are.
  static std::string figures_text(const AccountFigures& figures);
  // A card's risk line and its colour: the day's limit that stops the bot's
  // openings on the account, the loss flag of today, or the account's limits.
  static std::pair<std::string, const char*> risk_text(const trading::AccountConfig& account,
                                                       const AccountFigures& figures, const CardStatus& status);
  // Opens the window that makes a paper account on the simulated broker (a
  // number, a balance, a leverage) or takes its demo account, and fills the
  // add form with the one chosen.
  QDialog* _use_demo_account();
  QLabel* paper_label = nullptr;
  QPushButton* use_demo_btn = nullptr;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void _create_ui();
  void _create_accounts_tab();
  void _create_add_account_tab();
  void _create_risk_dashboard_tab();
  void _schedule_refresh();
  void refresh_task();
  void _create_account_card(const trading::AccountConfig& account);
  void _update_card_figures();
  void set_status(const std::string& account_id, trading::AccountStatus status, const char* reason);
  void remove_confirmed(const std::string& account_id);
  void update_selector();
  QWidget* _section_header(QVBoxLayout* column, const QString& text);
  QLineEdit* _form_field(QVBoxLayout* column, const QString& label, const QString& placeholder,
                         bool masked = false);

  QVBoxLayout* accounts_column_ = nullptr;
  QVBoxLayout* risk_rows_ = nullptr;
  std::set<std::string> connecting_;
  // What each card says of its password: the cards are made again when the
  // secret store's answer changes it.
  std::map<std::string, trading::MultiAccountManager::PasswordKeeping> password_shown_;
  // The accounts and their statuses the cards were built from: a change made
  // elsewhere (another window, the bot) rebuilds them at the next refresh.
  std::vector<std::pair<std::string, trading::AccountStatus>> cards_built_from_;
  std::vector<std::pair<std::string, trading::AccountStatus>> registry_now() const;
  QPointer<QObject> self_;  // made on the GUI thread, copied by workers
};

}  // namespace corvantis::gui

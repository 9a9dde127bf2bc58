#pragma once
// The multi-account control panel: a control bar (START ALL, PAUSE ALL,
// SETTINGS, EMERGENCY HALT) with the system's status and loss-limit lines,
// and one card per account of the multi-account manager with the buttons
// its status allows. A host embeds it and calls `cleanup` before it goes.
//
// No program path shows it yet: no window of the program embeds the panel.
// It is kept, tested on the offscreen platform and drawn by
// tools/gui_snapshots, for a window that wants every account's controls on
// one panel.
//
// Threads. The panel lives on the GUI thread; the status lines refresh
// every 3000 ms. The emergency halt closes positions and stops engines on a
// worker, so the window keeps answering while engines wind down.
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QFrame>
#include <QPointer>

class QLabel;
class QPushButton;
class QTimer;
class QVBoxLayout;

#include "app/trading/accounts/multi_account_manager.h"
#include "app/trading/engine/engine_controls.h"

namespace corvantis::gui {

using trading::PositionClosingEngine;
using trading::StoppableEngine;

// Halts one engine: closes its positions, then stops it, each as far as the
// engine can, and logs the outcome; positions that could not be closed count
// as a failure. Never throws.
void halt_engine(const std::string& account_id, const std::shared_ptr<trading::AccountEngine>& engine);

class BotInterfaceMultiAccountMonitor : public QFrame {
  Q_OBJECT
 public:
  BotInterfaceMultiAccountMonitor(QWidget* parent, std::shared_ptr<trading::MultiAccountManager> multi_account_manager);
  ~BotInterfaceMultiAccountMonitor() override;

  static constexpr int REFRESH_MS = 3000;

  std::shared_ptr<trading::MultiAccountManager> manager;
  bool is_bot_running = false;
  QTimer* _refresh_job = nullptr;
  QLabel* status_label = nullptr;
  QLabel* paper_label = nullptr;  // shown on the simulated broker
  QPushButton* start_btn = nullptr;
  QPushButton* pause_btn = nullptr;
  QPushButton* settings_btn = nullptr;
  QPushButton* halt_btn = nullptr;
  QLabel* loss_limit_label = nullptr;
  QWidget* accounts_container = nullptr;
  std::map<std::string, QPointer<QWidget>> account_cards;  // "__empty__" while there is none

  // One refresh of the status and loss-limit lines.
  void _update_status_display();
  // Stops the periodic refresh; safe to call more than once.
  void cleanup();

  // Rebuilds the cards; moves the bar to running when an account trades or
  // is connected.
  void _refresh_accounts_list();

  void _start_all_accounts();
  void _pause_all_accounts();
  // Asks, then halts every engine on a worker and pauses every account.
  void _emergency_halt();
  bool halt_in_progress() const { return halting_; }
  // Opens the unified account settings over the configuration file.
  QWidget* _open_settings();
  void _start_account(const std::string& account_id);
  void _pause_account(const std::string& account_id);
  void _resume_account(const std::string& account_id);
  // Opens the account management window.
  QWidget* _open_account_details(const std::string& account_id);

  // The status line: "🟢 ACTIVE  |  Accounts: 2/3 active  |  Equity: $2,534  |  P&L: $-42 (-1.6%)".
  // The bar's line; the P&L "—" while no account's day is known.
  static std::string status_text(bool running, int active, int total, double equity, std::optional<double> pnl,
                                 std::optional<double> pnl_pct);

 Q_SIGNALS:
  // The emergency halt has finished with every engine and paused the accounts.
  void halt_finished();

 private:
  void _create_ui();
  void _schedule_refresh();
  void _create_account_card(const trading::AccountConfig& account);
  void set_running(bool running);
  // Moves every account whose status is one of `from` to `to`; the count.
  int move_all(std::initializer_list<trading::AccountStatus> from, trading::AccountStatus to, const char* reason);
  void change_status(const std::string& account_id, trading::AccountStatus status, const char* reason, const std::string& log_line);
  void halt_confirmed();

  QVBoxLayout* cards_column_ = nullptr;
  bool halting_ = false;
};

}  // namespace corvantis::gui

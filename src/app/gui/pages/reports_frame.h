#pragma once
// The "Reports" page: a year of closing deals from the terminal, loaded on a
// worker 500 ms after the page is built and at each Refresh, shown in four
// tabs (summary cards; daily, weekly or monthly table; per-symbol
// performance with the best and worst trade and the streaks; export of a
// period as PDF, spreadsheet, CSV or JSON), and the history dialog.
//
// Accounts: every registered account's deals are read (each on a connection
// logged in to it, model::load_account_histories), and the terminal's own
// account when it is not registered. With more than one, a choice shows one
// account's figures or all of them added up; every tab, the history dialog
// and every file say whose figures they are.
//
// Loads are numbered: the result of a load that started before the one
// shown is dropped, so a slow old load never overwrites a newer one. The
// deal history and its trades are shared read-only with the export and the
// history dialog and replaced whole by each load.
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QString>

#include "app/gui/model/reports_model.h"
#include "app/gui/shell/app_page.h"

class QButtonGroup;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QTabWidget;
class QVBoxLayout;

namespace corvantis::trading {
class MultiAccountManager;
}

namespace corvantis::gui {

using TradeList = std::shared_ptr<const std::vector<model::Trade>>;
using ScopePtr = std::shared_ptr<const model::ReportScope>;

class ReportsFrame : public AppPage {
  Q_OBJECT
 public:
  // A save dialog: (suggested name without extension, file type filter,
  // default suffix) -> chosen path, or empty when cancelled. Tests replace it.
  using SavePathPrompt = std::function<QString(const QString&, const QString&, const QString&)>;

  ReportsFrame(QWidget* parent, CorvantisApp* app);

  // Starts one background load and returns at once.
  void load_trading_history();
  // Opens the history dialog over the deals shown now.
  void show_history_dialog();
  // "pdf", "excel", "csv" or "json": asks for the file, then writes it on a
  // worker; the status line tells the outcome.
  void export_report(const std::string& format);

  // The trades shown: of the account chosen, or of all, from the last load
  // that delivered deals (empty before).
  TradeList trade_history() const { return TradeList(scope_, &scope_->trades); }
  const ScopePtr& scope() const { return scope_; }
  // The registry whose accounts the page reports on: the window's (a test
  // sets its own before the first load). None: the terminal's account.
  std::shared_ptr<trading::MultiAccountManager> accounts;
  // "All accounts" and each account read; shown with more than one.
  QComboBox* account_choice() const { return account_choice_; }
  QLabel* whose_label() const { return whose_label_; }
  QLabel* not_read_label() const { return not_read_label_; }
  QTabWidget* tabview() const { return tabview_; }
  QLabel* summary_value(const std::string& key) const;
  QLabel* export_status() const { return export_status_; }
  SavePathPrompt ask_save_path;

 Q_SIGNALS:
  // A load's outcome (deals or a message) reached the page.
  void history_applied();
  // An export ended; the status line holds its outcome.
  void export_finished();

 private:
  void create_widgets();
  void _create_summary_tab();
  void _create_daily_stats_tab();
  void _create_performance_tab();
  void _create_export_tab();
  QFrame* _create_stat_card(QWidget* parent, const QString& title, const QString& value, const QString& color);

  void _apply_load(std::uint64_t generation, model::AccountsLoad load);
  void _fill_account_choice();
  void _show_scope();
  void _process_scope(ScopePtr scope);
  void _reset_tabs(const QString& placeholder);
  void _show_no_data(const QString& message);
  void _colour_cards(const model::TradeHistoryStats& stats);
  void _update_daily_stats(const std::vector<model::Trade>& trades);
  void _update_period_stats(const QString& period);
  void _render_period_rows(const std::vector<model::PeriodRow>& rows);
  void _update_performance(const std::vector<model::Trade>& trades);
  void _set_export_status(const QString& text, const char* color);

  std::vector<model::AccountHistory> loaded_;  // the last load that read an account
  ScopePtr scope_;
  std::string tabs_of_;  // whose figures the Daily Stats and Performance tabs show
  std::uint64_t loads_started_ = 0;
  std::uint64_t loads_applied_ = 0;

  QTabWidget* tabview_ = nullptr;
  QComboBox* account_choice_ = nullptr;
  QLabel* whose_label_ = nullptr;
  QLabel* not_read_label_ = nullptr;
  std::map<std::string, QLabel*> summary_cards_;  // card key -> its value label

  QButtonGroup* stats_period_ = nullptr;
  int selected_view_ = 0;  // 0 Daily, 1 Weekly, 2 Monthly
  QVBoxLayout* daily_stats_rows_ = nullptr;

  QVBoxLayout* symbol_perf_rows_ = nullptr;
  QLabel* best_trade_label_ = nullptr;
  QLabel* worst_trade_label_ = nullptr;
  QLabel* win_streak_label_ = nullptr;
  QLabel* loss_streak_label_ = nullptr;

  QButtonGroup* export_period_ = nullptr;
  std::vector<std::string> period_values_;  // button id -> period value
  QLineEdit* date_from_ = nullptr;
  QLineEdit* date_to_ = nullptr;
  QLabel* export_status_ = nullptr;
};

}  // namespace corvantis::gui

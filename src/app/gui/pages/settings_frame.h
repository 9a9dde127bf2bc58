#pragma once
// The "Settings" page: one scrolling column of cards (settings tools,
// accounts, the trading summary, the quick risk values, the trade-maturation
// level, the traded pairs, the chat bot) and, below it, one button that
// saves everything. It opens the trading configuration, chat-bot and account
// dialogs, launches the settings analyzer for the global settings or one
// account, and exports and imports settings files.
//
// A save writes the configuration file in one load-change-save, refreshes
// the views that show its values, hands the running engine the changed
// values on a worker, and tells the account server the maturation level. A
// write that fails is reported and never followed by a success message.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>

#include "app/common/json_file.h"
#include "app/gui/shell/app_page.h"

class QCheckBox;
class QComboBox;
class QDialog;
class QLabel;
class QPushButton;
class QSlider;

namespace corvantis::trading {
struct AccountConfig;
}

namespace corvantis::gui {

class TradingConfigDialog;
class TelegramConfigDialog;

// What the settings analyzer calls with the settings the user applies; it
// throws when they cannot be applied, and the analyzer reports that.
using AnalyzerApply = std::function<void(const common::OrderedJson& settings)>;
// Opens the settings analyzer over `settings` graded at `balance`.
using AnalyzerOpener = std::function<void(QWidget* parent, const common::OrderedJson& settings, double balance,
                                          AnalyzerApply on_apply)>;
// The settings analyzer's dialog registers its opener here at start-up.
void set_settings_analyzer_opener(AnalyzerOpener opener);

class SettingsFrame : public AppPage {
  Q_OBJECT
 public:
  SettingsFrame(QWidget* parent, CorvantisApp* app);

  // ---- widgets
  QLabel* mt5_status = nullptr;
  QLabel* trading_summary = nullptr;
  QSlider* risk_slider = nullptr;
  QLabel* risk_label = nullptr;
  QComboBox* max_positions = nullptr;
  QSlider* daily_loss_slider = nullptr;
  QLabel* daily_loss_label = nullptr;
  std::map<std::string, QPushButton*> maturation_buttons;
  QLabel* maturation_desc = nullptr;
  std::map<std::string, QCheckBox*> symbol_checkboxes;  // ticked = the pair's variable
  QLabel* symbol_count_label = nullptr;
  QPushButton* analyze_btn = nullptr;
  QPushButton* export_btn = nullptr;
  QPushButton* import_btn = nullptr;
  QPushButton* accounts_btn = nullptr;
  QPushButton* trading_btn = nullptr;
  QPushButton* telegram_btn = nullptr;
  QPushButton* save_btn = nullptr;
  QPointer<QDialog> picker;  // the account picker while it is open

  // ---- values
  // The level held by the level buttons ("MODERATE" while the page is built).
  std::string maturation_level_var = "MODERATE";
  // The quick risk values as loaded; a slider replaces its value only when
  // the user moves it.
  double risk_value = 2.0;
  double daily_loss_value = 5.0;
  int selected_max_positions() const;

  // ---- page operations
  void create_widgets();
  void load_mt5_status();
  void configure_mt5();
  void on_mt5_saved(const common::OrderedJson& account);
  void _on_symbol_changed();
  void _load_quick_risk_settings();
  // Ticks the approved pairs the document's "symbols" names, and no other.
  void _load_symbol_selection(const common::OrderedJson& config);
  void _update_trading_summary();
  TradingConfigDialog* configure_trading();
  TelegramConfigDialog* configure_telegram();
  void _set_maturation_level(const std::string& level);
  void _load_maturation_settings();
  void _sync_maturation_to_server(const std::string& level);
  // False (after an error message) when the file could not be written.
  bool save_settings();
  void _open_analyzer();
  void _open_account_analyzer_picker(const std::vector<std::shared_ptr<trading::AccountConfig>>& accounts);
  // Merges the settings into the trading section; reports a failure in a
  // message box (success is the caller's to tell) and returns whether it
  // was written.
  bool _apply_analyzer_settings(const common::OrderedJson& settings);
  void _export_settings();
  void _import_settings();

  // The running engine's account balance, or 100000 without a connected
  // engine; `done` gets it on the GUI thread (the engine is asked on a
  // worker).
  // The balance of the account the settings are for: the connected engine's
  // account, the balance the dashboard last showed for the chosen account,
  // the first registered account's equity, or the account the terminal is
  // on; nothing when none is known (never a made-up figure).
  void with_engine_balance(std::function<void(std::optional<double>)> done);
  void tell_balance_unknown(const QString& title);
  // The bearer token of the maturation message; the account-server client
  // holds none, so nothing is sent.
  static std::string maturation_sync_token();

 Q_SIGNALS:
  // After a save wrote the file (true) or failed (false).
  void settings_saved(bool ok);
  void exported(bool ok);
  void imported(bool ok);

 private:
  void open_analyzer(const common::OrderedJson& settings, double balance, AnalyzerApply on_apply);
  void analyze_account(const std::shared_ptr<trading::AccountConfig>& account);
  void analyze_global();
  // The analyzer over the trading section; a failure is shown in a box.
  void open_global_analyzer(const common::OrderedJson& settings, double balance);
  // Writes the settings into the trading section; the error text when it
  // cannot.
  std::optional<std::string> write_trading_settings(const common::OrderedJson& settings);
  void apply_to_account(const std::shared_ptr<trading::AccountConfig>& account, const common::OrderedJson& settings);
};

}  // namespace corvantis::gui

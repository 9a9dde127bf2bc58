#pragma once
// The trading configuration dialog: seven tabs of sliders, lot-size entries,
// check boxes and mode choices over the `trading` section of the GUI
// configuration file. Save stores the section (its other keys kept) and
// hands it to the running engine on a worker; Reset puts the controls back
// to the one table of defaults without storing; Cancel stores nothing.
//
// A slider keeps the exact value it was loaded with until the user moves
// it, so that saving never changes a value the user left alone, even one
// that lies off the slider's steps or range.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QDialog>

#include "app/common/json_file.h"
#include "app/gui/model/trading_section.h"

class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSlider;
class QTabWidget;
class QTimer;
class QVBoxLayout;
class QWidget;

namespace corvantis::trading {
class MultiAccountManager;
}

namespace corvantis::gui {

struct TradingModeInfo {
  const char* key;
  const char* icon;
  const char* name;
  const char* desc;
};
// basic, ml_validated, hybrid.
const std::vector<TradingModeInfo>& TRADING_MODES();
// TRADING ... MAINTENANCE: {key, icon, desc}.
const std::vector<TradingModeInfo>& BOT_MODES();
// The four integration modes of the position-intelligence layer.
const std::vector<std::string>& PIC_MODES();

class TradingConfigDialog : public QDialog {
  Q_OBJECT
 public:
  // `accounts`: the registered accounts, whose own daily loss limits stand
  // over the configuration's for the terminal's account (none: the
  // configuration's alone).
  explicit TradingConfigDialog(QWidget* parent, std::shared_ptr<trading::MultiAccountManager> accounts = nullptr);

  struct SliderWidgets {
    const model::SliderRow* row = nullptr;
    QSlider* slider = nullptr;
    QLabel* label = nullptr;
    double value = 0.0;  // what Save stores
  };

  QTabWidget* tabview = nullptr;
  QLabel* status_label = nullptr;
  // Says when a saved change reaches a running bot.
  QLabel* applies_label = nullptr;
  QPushButton* save_btn = nullptr;
  QPushButton* reset_btn = nullptr;
  QPushButton* cancel_btn = nullptr;
  QTimer* close_timer = nullptr;
  // By row key: "risk_per_trade", ..., "friday_close".
  std::map<std::string, SliderWidgets> sliders;
  // "min_lot_size", "max_lot_size", "max_daily_loss_usd".
  std::map<std::string, QLineEdit*> entries;
  // Under the two daily loss limits: which one stops trading first.
  QLabel* daily_loss_note = nullptr;
  // The balance of the terminal's account, once a worker has read it, and
  // the daily loss limits of its registered record, if it has one.
  std::optional<double> account_balance;
  std::optional<double> account_loss_percent;
  std::optional<double> account_loss_dollars;
  // By variable name: "trailing_var", "dynamic_hardstop_var", ...
  std::map<std::string, QCheckBox*> check_boxes;
  std::map<std::string, QRadioButton*> trading_mode_buttons;
  std::map<std::string, QRadioButton*> pic_mode_buttons;

  std::string trading_mode() const;
  void set_trading_mode(const std::string& mode);
  std::string pic_mode() const;
  void set_pic_mode(const std::string& mode);
  // The slider of a TradingSection key (friday_close_hour -> friday_close).
  SliderWidgets* slider_for(const std::string& key);
  // Moves a slider as the user would (its label follows).
  void move_slider(const std::string& key, int position);

  void create_widgets();
  void load_config();
  // Stores the section; false (with the reason in the status line) when an
  // entry holds no usable lot size or the file cannot be written.
  bool save_config();
  void reset_defaults();
  void _toggle_pic_controls() {}
  // Rewrites the daily loss note from the controls and the known balance.
  void update_daily_loss_note();

  // The keys the controls shown hold now, or the reason they cannot be
  // stored (a key without a control keeps its stored value).
  common::OrderedJson section_from_controls(std::string* error) const;

 Q_SIGNALS:
  // After a successful save, before the dialog closes itself.
  void saved();

 private:
  QVBoxLayout* _tab(const QString& title);
  void _create_bot_mode_tab();
  void _create_risk_tab();
  void _create_sltp_tab();
  void _create_position_tab();
  void _create_hours_tab();
  void _create_advanced_tab();
  void _create_pic_tab();
  void _create_slider_row(QVBoxLayout* parent, const std::string& key);
  void _create_entry_row(QVBoxLayout* parent, const QString& label, const std::string& key);
  QCheckBox* _check_box(QVBoxLayout* parent, const std::string& variable, const QString& text, bool on,
                        const char* color, int font_size = 0, bool bold = false);
  void set_slider_value(SliderWidgets& w, double value, const QString& label);
  // Reads the terminal's balance and its account's own limits on a worker
  // (only a terminal that runs).
  void read_account_balance();

  QButtonGroup* trading_mode_group_ = nullptr;
  QButtonGroup* pic_mode_group_ = nullptr;
  std::shared_ptr<trading::MultiAccountManager> accounts_;
};

}  // namespace corvantis::gui

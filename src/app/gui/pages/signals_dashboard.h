#pragma once
// The "Signals" page: a view over the remote signal service. It fetches the
// active signals, the market outlook, the bias per pair and the last day's
// history every 30 s (while its switch is on, also when another page is
// shown), one fetch at a time on a worker, and shows them as overview cells,
// signal cards updated in place, a bias grid and a history list. When the
// service cannot be reached it shows made-up demo data, marked as such, whose
// cards cannot be traded. It exports the shown signals as CSV and opens the
// manual trade dialog from a card.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include <QPointer>

#include "app/common/json_file.h"
#include "app/common/time.h"
#include "app/gui/model/remote_signals.h"
#include "app/gui/shell/app_page.h"

class QCheckBox;
class QFrame;
class QGridLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QTimer;
class QVBoxLayout;

namespace corvantis::http {
class Client;
}

namespace corvantis::gui {

class Card;
class ManualTradeDialog;

// The widgets of one signal card; the card frame owns them.
struct TrackedSignalCard {
  QPointer<Card> card;
  QLabel* symbol_label = nullptr;
  QLabel* action_label = nullptr;
  QLabel* entry_label = nullptr;
  QLabel* sl_label = nullptr;
  QLabel* tp_label = nullptr;
  QLabel* conf_label = nullptr;
  QLabel* regime_label = nullptr;
  QPushButton* trade_btn = nullptr;
  common::OrderedJson signal;  // the record the trade button opens
};

class SignalsDashboardFrame : public AppPage {
  Q_OBJECT
 public:
  struct Options {
    std::shared_ptr<http::Client> http;  // null: the shared client
    std::chrono::milliseconds request_timeout{10000};
    int first_load_delay_ms = 1000;       // negative: no load of its own
    std::optional<std::uint64_t> demo_seed;  // none: a random seed
  };

  SignalsDashboardFrame(QWidget* parent, CorvantisApp* app);
  SignalsDashboardFrame(QWidget* parent, CorvantisApp* app, Options options);
  ~SignalsDashboardFrame() override;

  // ---- state
  std::optional<std::string> account_key;  // taken from the window when built
  common::OrderedJson signals = common::OrderedJson::array();
  bool auto_refresh = true;
  int refresh_interval = 30000;  // ms
  std::optional<common::TimePoint> last_refresh;
  bool showing_demo = false;
  bool refresh_in_progress() const { return refresh_in_progress_->load(); }

  // ---- widgets
  QCheckBox* auto_refresh_switch = nullptr;
  QPushButton* refresh_btn = nullptr;
  QPushButton* export_btn = nullptr;
  QLabel* last_update_label = nullptr;
  // Shown, above everything else, while the page shows made-up demo data.
  QLabel* demo_banner = nullptr;
  QScrollArea* content_frame = nullptr;
  QLabel* session_value = nullptr;
  QLabel* active_signals_value = nullptr;
  QLabel* high_quality_value = nullptr;
  QLabel* overall_bias_value = nullptr;
  QLabel* signals_count_label = nullptr;
  QWidget* signals_container = nullptr;
  QLabel* no_signals_label = nullptr;
  QWidget* bias_container = nullptr;
  QLabel* history_count_label = nullptr;
  QWidget* history_container = nullptr;
  QLabel* no_history_label = nullptr;
  QLabel* service_status_label = nullptr;
  QTimer* refresh_timer = nullptr;         // the pending automatic refresh
  QTimer* refresh_unlock_timer = nullptr;  // gives the Refresh button back
  std::map<std::string, TrackedSignalCard> _signal_cards;
  QPointer<ManualTradeDialog> trade_dialog;  // the last one opened

  // ---- operations
  void create_widgets();
  void initial_load() override;
  void toggle_auto_refresh(bool on);
  void schedule_refresh();
  void manual_refresh();
  void refresh_data();
  void update_display(const model::SignalServiceReply& reply, bool ml_live);
  void update_with_demo_data(const std::string& error, bool ml_live = false);
  void _update_signal_badge(int count);
  void _update_signals_display(const common::OrderedJson& list);
  void _update_bias_display(const common::OrderedJson& bias_list);
  void _update_history_display(const common::OrderedJson& history);
  void export_signals();
  void _show_manual_trade_dialog(const common::OrderedJson& signal);
  void shutdown() override;

 Q_SIGNALS:
  // After every display pass (fetched or demo data).
  void displayed();
  // After an export was written (true) or failed (false).
  void exported(bool ok);

 private:
  QLabel* _create_overview_stat(QWidget* grid_parent, QGridLayout* grid, const QString& label, const QString& value,
                                int col);
  void _create_signal_card_tracked(const common::OrderedJson& signal);
  void _fill_card(TrackedSignalCard& card, const common::OrderedJson& signal);
  void _create_history_item(const common::OrderedJson& signal);
  QVBoxLayout* signals_layout_ = nullptr;
  QGridLayout* bias_grid_ = nullptr;
  QVBoxLayout* bias_layout_ = nullptr;
  QVBoxLayout* history_layout_ = nullptr;

  Options options_;
  std::shared_ptr<std::atomic<bool>> refresh_in_progress_ = std::make_shared<std::atomic<bool>>(false);
  std::mt19937_64 rng_;
};

}  // namespace corvantis::gui

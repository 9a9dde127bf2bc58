#pragma once
// The position management window: every open position of the account in a
// table refreshed every 1.5 s, with close, close half and close-all actions
// and a stop-loss / take-profit editor.
//
// The engine is asked on workers only; each action reports what the engine
// really did. Rows are keyed by ticket and updated in place, volume, stop
// and target included, so a partial close or a trailed stop shows at once
// and an edit always starts from the position's current levels.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <QDialog>
#include <QString>

#include "app/trading/positions/open_position.h"

class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace corvantis::trading {
class TradingEngine;
}

namespace corvantis::gui {

class PositionManagementDialog : public QDialog {
  Q_OBJECT
 public:
  // The Yes/Cancel question before closing everything; tests replace it.
  using Confirm = std::function<bool(QWidget* parent, const QString& title, const QString& question)>;
  static void set_confirm(Confirm confirm);

  PositionManagementDialog(QWidget* parent, std::shared_ptr<trading::TradingEngine> engine);
  ~PositionManagementDialog() override;

  // A refresh on a worker; the table follows when the positions come back.
  void refresh_positions();
  bool refresh_in_flight() const { return update_pending_; }
  // Applies one position list (GUI thread).
  void apply_positions(bool connected, const std::vector<trading::OpenPosition>& positions);
  // Ticket, price to 5 decimals, P/L to 2, volume and levels: two lists
  // with the same fingerprint show the same table.
  using Fingerprint = std::vector<std::tuple<std::int64_t, long long, long long, long long, long long, long long>>;
  static Fingerprint positions_fingerprint(const std::vector<trading::OpenPosition>& positions);
  // "EURUSD.." -> "EURUSD": one broker suffix ("..", ".", "_") is cut.
  static std::string display_symbol(const std::string& symbol);

  void close_position(std::int64_t ticket);
  void partial_close_position(std::int64_t ticket, double percent);
  void close_all_positions();
  void select_for_edit(std::int64_t ticket);
  void apply_modification();

  struct Row {
    QFrame* row = nullptr;
    QLabel *ticket = nullptr, *symbol = nullptr, *type = nullptr, *volume = nullptr, *entry = nullptr,
           *current = nullptr, *sl = nullptr, *tp = nullptr, *pnl = nullptr;
    QPushButton *close = nullptr, *half = nullptr, *edit = nullptr;
  };
  std::vector<std::pair<std::int64_t, Row>> position_widgets;

  QLabel *total_positions_label = nullptr, *total_volume_label = nullptr, *total_pnl_label = nullptr;
  QLabel* empty_label = nullptr;
  QLineEdit *ticket_entry = nullptr, *sl_entry = nullptr, *tp_entry = nullptr;
  QLabel* status_label = nullptr;

 private:
  void create_widgets();
  void create_position_row(const trading::OpenPosition& pos);
  void update_position_row(Row& row, const trading::OpenPosition& pos);
  void show_empty_state(const QString& message, const char* colour);
  void update_summary(std::size_t count, double total_volume, double total_pnl);
  void set_status(const QString& text, const char* colour);
  // The engine's operation on a worker, then `done` and a fresh refresh.
  template <class R>
  void run_action(std::function<R(trading::TradingEngine&)> action, std::function<void(const R&)> done);

  std::shared_ptr<trading::TradingEngine> engine_;
  std::optional<Fingerprint> last_fingerprint_;
  std::vector<trading::OpenPosition> positions_;
  bool update_pending_ = false;
  QTimer* refresh_timer_ = nullptr;
  QVBoxLayout* rows_layout_ = nullptr;
};

}  // namespace corvantis::gui

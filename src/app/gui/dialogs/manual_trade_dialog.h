#pragma once
// The manual trade dialog of the Signals page: one market order for the
// pair of a signal, with the stop loss, take profit and lot size the user
// confirms. The order goes to the engine on a worker, never on the GUI
// thread, after checks of the fields (numbers that are finite, a lot above
// 0, stops on the right side of the current price); the engine then holds
// it to the limits of every opening and says why when it sends nothing.
// Demo signals can never be traded.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QDialog>

#include "app/common/json_file.h"
#include "app/gui/shell/engine_access.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace corvantis::gui {

// The checks, then the order. Blocks: call on a worker.
ManualOrderResult place_manual_order(EngineLink& engine, const ManualOrder& order);

// The lot, stop-loss and take-profit texts as numbers, or why they cannot
// be sent ("❌ Invalid numeric values", ...).
struct ParsedOrderFields {
  double volume = 0, stop_loss = 0, take_profit = 0;
  std::string error;  // empty when the fields may be sent
};
ParsedOrderFields parse_order_fields(const std::string& lot, const std::string& stop_loss,
                                     const std::string& take_profit);

// What differs between the pages that open the dialog.
// The signal log's line of a filled manual order.
std::string manual_trade_log_line(const ManualOrder& order, const ManualOrderResult& result);

struct ManualTradeSetup {
  // The signal is made-up demo data: the dialog then sends nothing.
  bool demo = false;
  // The engine the order goes to, asked when Execute is pressed; empty: the
  // process's engine (current_engine()).
  std::function<std::shared_ptr<EngineLink>()> engine;
  // The status when there is no engine.
  QString no_engine_text = QStringLiteral("❌ Trading engine not initialized");
  int width = 450, height = 540;
  const char* sell_hover = "#8B0000";
  // Called on the GUI thread after a fill, with the order as sent and the
  // result whose price is the fill's or else the signal's entry (the
  // dashboard writes it to its signal log).
  std::function<void(const ManualOrder& order, const ManualOrderResult& result)> on_filled;
};

class ManualTradeDialog : public QDialog {
  Q_OBJECT
 public:
  // `demo`: the signal is made-up demo data; the dialog then sends nothing.
  ManualTradeDialog(QWidget* parent, common::OrderedJson signal, bool demo);
  ManualTradeDialog(QWidget* parent, common::OrderedJson signal, ManualTradeSetup setup);

  const common::OrderedJson& signal() const { return signal_; }

  void execute_trade();

  QLineEdit* entry_field = nullptr;
  QLineEdit* sl_field = nullptr;
  QLineEdit* tp_field = nullptr;
  QLineEdit* lot_field = nullptr;
  QLabel* status_label = nullptr;
  QPushButton* execute_btn = nullptr;
  QPushButton* cancel_btn = nullptr;
  QTimer* close_timer = nullptr;

 Q_SIGNALS:
  void order_finished(bool success);

 private:
  void set_status(const QString& text, const char* color);
  void on_result(const ManualOrder& order, const ManualOrderResult& result);

  common::OrderedJson signal_;
  ManualTradeSetup setup_;
  std::string symbol_;
  std::string action_;
  double entry_ = 0.0;
};

}  // namespace corvantis::gui

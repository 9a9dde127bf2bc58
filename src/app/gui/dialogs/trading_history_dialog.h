#pragma once
// The trading history dialog: every trade (closed position) the Reports page
// loaded, newest close first, under four filters (symbol, opening side,
// result, free-text search over the whole record), with the count and the
// total money (profit + swap + commission) of the trades listed. It works on
// the list it was opened with; a later refresh of the page does not reach it.
// Its header says whose trades they are; a list of several accounts has a
// column of each trade's account. Rows live in a table model, so a year of
// several thousand trades filters keystroke by keystroke.
#include <array>
#include <memory>
#include <string>
#include <vector>

#include <QAbstractTableModel>
#include <QDialog>
#include <QString>

#include "app/gui/model/reports_model.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QStackedWidget;
class QTableView;

namespace corvantis::gui {

class CorvantisApp;

class HistoryTableModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  // `accounts`: each trade's account ("#51234501"), or none for a list of
  // one account (no Account column).
  explicit HistoryTableModel(std::shared_ptr<const std::vector<model::Trade>> trades, QObject* parent = nullptr,
                             std::vector<QString> accounts = {});

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  // Lists the trades that pass, newest first (equal times keep their order).
  void apply(const model::TradeHistoryFilter& filter);
  const model::Trade& trade_at(int row) const;
  common::Money total_profit() const { return total_; }

 private:
  std::shared_ptr<const std::vector<model::Trade>> trades_;
  std::vector<std::string> search_texts_;  // lower-case text of each trade
  std::vector<std::array<QString, model::HISTORY_COLUMNS.size()>> row_texts_;  // the cells of each trade
  std::vector<std::size_t> newest_first_;
  std::vector<std::size_t> shown_;
  std::vector<QString> accounts_;  // of each trade, or empty
  common::Money total_;
};

class TradingHistoryDialog : public QDialog {
  Q_OBJECT
 public:
  TradingHistoryDialog(QWidget* parent, CorvantisApp* app, std::shared_ptr<const std::vector<model::Trade>> trades);
  // The trades of a scope, with whose they are.
  TradingHistoryDialog(QWidget* parent, CorvantisApp* app, std::shared_ptr<const model::ReportScope> scope);

  void _apply_filters();

  QComboBox* symbol_filter() const { return symbol_filter_; }
  QComboBox* type_filter() const { return type_filter_; }
  QComboBox* result_filter() const { return result_filter_; }
  QLineEdit* search_entry() const { return search_entry_; }
  QLabel* count_label() const { return count_label_; }
  QLabel* total_profit_label() const { return total_profit_label_; }
  QLabel* whose_label() const { return whose_label_; }
  HistoryTableModel* table_model() const { return model_; }
  bool shows_empty_notice() const;

 private:
  void create_widgets();
  void _display_trades();

  CorvantisApp* app_;
  std::shared_ptr<const std::vector<model::Trade>> trades_;
  std::shared_ptr<const model::ReportScope> scope_;  // null when opened with a bare list
  HistoryTableModel* model_ = nullptr;
  QLabel* whose_label_ = nullptr;
  QComboBox* symbol_filter_ = nullptr;
  QComboBox* type_filter_ = nullptr;
  QComboBox* result_filter_ = nullptr;
  QLineEdit* search_entry_ = nullptr;
  QLabel* count_label_ = nullptr;
  QStackedWidget* list_ = nullptr;
  QTableView* table_ = nullptr;
  QLabel* total_profit_label_ = nullptr;
};

}  // namespace corvantis::gui

/*
 * Shows a fixed list of trades in a filterable table with a count and a money total. The model
 * prepares each trade's cell texts, its search text and the newest-first order once, on
 * construction; a filter change then rebuilds only the list of row indices and the sum. The
 * dialog's boxes and search field lead to `_apply_filters`, which gives the filter to the model
 * and then has `_display_trades` redraw the count, the total and the empty notice from it. Indices
 * into the shared, const trade list tie the model's vectors together, so those must stay in step
 * with it.
 */
#include "app/gui/dialogs/trading_history_dialog.h"

#include <algorithm>
#include <array>
#include <numeric>

#include <QBrush>
#include <QColor>
#include <QComboBox>
#include <QFont>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableView>
#include <QVBoxLayout>

#include "app/common/pytext.h"
#include "app/gui/shell/constants.h"

namespace corvantis::gui {

namespace {

// Marks losing figures and also the side of trades that are not BUY.
const char* const LOSS_RED = "#E74C3C";
// The columns that each list has. The optional Account column comes right after them, so its index
// equals this number.
constexpr int kColumnCount = static_cast<int>(model::HISTORY_COLUMNS.size());
// Has to follow the order of HISTORY_COLUMNS, as do the literal column numbers 2, 3 and 4 to 9 in
// `data` and `headerData`.
constexpr int kProfitColumn = 7;

QString q(const std::string& s) { return QString::fromStdString(s); }

// Plain text format keeps Qt from reading markup in a text that comes from data. An empty colour
// sets no style sheet at all.
QLabel* make_label(const QString& text, int size, bool bold, const QString& color = {}) {
  auto* l = new QLabel(text);
  l->setTextFormat(Qt::PlainText);
  l->setFont(get_font(size, bold ? QStringLiteral("bold") : QStringLiteral("normal")));
  if (!color.isEmpty()) l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(color));
  return l;
}

}  // namespace

// ---------------------------------------------------------------------------
// Table model

HistoryTableModel::HistoryTableModel(std::shared_ptr<const std::vector<model::Trade>> trades, QObject* parent,
                                     std::vector<QString> accounts)
    : QAbstractTableModel(parent), trades_(std::move(trades)), accounts_(std::move(accounts)) {
  // A null list becomes an empty one, so the code from here on may dereference `trades_` without a
  // check.
  if (!trades_) trades_ = std::make_shared<const std::vector<model::Trade>>();
  // Accounts are looked up by trade index, so a list of another length cannot be matched and is
  // dropped whole: 3 accounts for 5 trades give a table without the Account column.
  if (accounts_.size() != trades_->size()) accounts_.clear();
  const auto& t = *trades_;
  search_texts_.reserve(t.size());
  row_texts_.reserve(t.size());
  for (const auto& d : t) {
    // Lowered once here instead of at each keystroke; `apply` passes this text to the filter along
    // with the trade.
    search_texts_.push_back(model::lower_ascii(model::to_search_text(d)));
    std::array<QString, model::HISTORY_COLUMNS.size()> cells;
    // The view asks `data` for its cells on each repaint, so the conversion to QString is done
    // ahead and painting only looks texts up.
    const auto texts = model::history_row_texts(d);
    for (std::size_t c = 0; c < texts.size(); ++c) cells[c] = q(texts[c]);
    row_texts_.push_back(std::move(cells));
  }
  newest_first_.resize(t.size());
  std::iota(newest_first_.begin(), newest_first_.end(), 0);
  // Sorts indices, not trades, latest exit first. With exit times 10, 30, 30 the indices 0, 1, 2
  // become 1, 2, 0; the stable sort is what keeps 1 ahead of 2.
  std::stable_sort(newest_first_.begin(), newest_first_.end(),
                   [&](std::size_t a, std::size_t b) { return t[a].exit_time > t[b].exit_time; });
  // Fills `shown_` and `total_` under a default filter. Until this has run the model has no rows.
  apply({});
}

// Cells of a table have no children, so a valid parent gets 0, as Qt expects of a flat model. The
// count is of the listed trades, not of the whole list.
int HistoryTableModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(shown_.size());
}

// The extra column exists only while there is an account for each trade; `data` relies on that
// when it reads `accounts_` without testing for an empty list.
int HistoryTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : kColumnCount + (accounts_.empty() ? 0 : 1);
}

// `at` throws for a row that is not listed, a negative one included, since the cast makes it huge.
// The reference points into the trade list, so it outlasts the next filter change, although the
// row may then mean another trade.
const model::Trade& HistoryTableModel::trade_at(int row) const { return (*trades_)[shown_.at(static_cast<std::size_t>(row))]; }

// A row is a position in `shown_`, and the index found there serves `trades_`, `row_texts_` and
// `accounts_` alike. With `shown_` holding 4, 1, row 0 paints trade 4 and row 1 trade 1.
QVariant HistoryTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const std::size_t i = shown_.at(static_cast<std::size_t>(index.row()));
  const auto& d = (*trades_)[i];
  switch (role) {
    case Qt::DisplayRole:
      // Has to come before the lookup below: the cell arrays hold `kColumnCount` texts, so this
      // column would read past their end.
      if (index.column() == kColumnCount) return accounts_[i];
      return row_texts_[i][static_cast<std::size_t>(index.column())];
    case Qt::ForegroundRole:
      if (index.column() == 3) return QBrush(QColor(d.trade_type == "BUY" ? BRAND_SUCCESS : LOSS_RED));
      // The colour of the figure painted: the Profit cell shows the gross
      // profit, so "$1.02" is green even when commission made the trade a
      // loss, and a break-even figure is plain, as in the report files.
      if (index.column() == kProfitColumn) {
        if (d.profit.is_positive()) return QBrush(QColor(BRAND_SUCCESS));
        if (d.profit.is_negative()) return QBrush(QColor(LOSS_RED));
      }
      return {};
    case Qt::TextAlignmentRole:
      // Numbers line up on their last digit.
      if (index.column() >= 4 && index.column() <= 9) return int(Qt::AlignRight | Qt::AlignVCenter);
      return {};
    case Qt::FontRole:
      if (index.column() == 2) {
        QFont f = get_font(13);
        f.setBold(true);
        return f;
      }
      return {};
    default:
      return {};
  }
}

QVariant HistoryTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || section < 0 || section >= columnCount()) return {};
  if (role == Qt::DisplayRole && section == kColumnCount) return QStringLiteral("Account");
  if (role == Qt::DisplayRole) return QString::fromLatin1(model::HISTORY_COLUMNS[static_cast<std::size_t>(section)]);
  // The same columns as in `data`, so that headings stand over their figures. The others fall back
  // to the left alignment the dialog sets on the header.
  if (role == Qt::TextAlignmentRole && section >= 4 && section <= 9) return int(Qt::AlignRight | Qt::AlignVCenter);
  return {};
}

// Starts again from all the trades instead of narrowing the present list, so loosening a filter
// brings rows back. Walking `newest_first_` gives the right order without another sort.
void HistoryTableModel::apply(const model::TradeHistoryFilter& filter) {
  // The row count changes between the begin and end calls, so both must enclose the whole rebuild;
  // attached views then drop the indices they hold.
  beginResetModel();
  shown_.clear();
  total_ = common::Money();
  for (std::size_t i : newest_first_) {
    if (!model::passes_filter((*trades_)[i], search_texts_[i], filter)) continue;
    shown_.push_back(i);
    // Adds the trade's whole money, not the figure in the Profit column: a profit of 1.02 with no
    // swap and a commission of -1.50 adds -0.48. The total may therefore differ from the sum of
    // that column.
    total_ += (*trades_)[i].money();
  }
  endResetModel();
}

// ---------------------------------------------------------------------------
// Dialog

TradingHistoryDialog::TradingHistoryDialog(QWidget* parent, CorvantisApp* app,
                                           std::shared_ptr<const std::vector<model::Trade>> trades)
    : QDialog(parent), app_(app), trades_(trades ? std::move(trades) : std::make_shared<const std::vector<model::Trade>>()) {
  setWindowTitle(QStringLiteral("Trading History"));
  resize(1140, 700);
  setMinimumSize(800, 500);
  create_widgets();
}

// A null scope becomes an empty one. `scope_` has to be set before `create_widgets`, which reads
// from it the header text and each trade's account.
TradingHistoryDialog::TradingHistoryDialog(QWidget* parent, CorvantisApp* app,
                                           std::shared_ptr<const model::ReportScope> scope)
    : QDialog(parent), app_(app), scope_(scope ? std::move(scope) : std::make_shared<const model::ReportScope>()) {
  // Points at the trades inside the scope while sharing ownership of the scope itself: nothing is
  // copied, and the scope stays alive as long as the dialog or its model holds the list.
  trades_ = std::shared_ptr<const std::vector<model::Trade>>(scope_, &scope_->trades);
  setWindowTitle(QStringLiteral("Trading History"));
  resize(1240, 700);
  setMinimumSize(800, 500);
  create_widgets();
}

void TradingHistoryDialog::create_widgets() {
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  auto* header = new QFrame;
  header->setStyleSheet(QStringLiteral("background: %1;").arg(BRAND_CARD));
  auto* hl = new QHBoxLayout(header);
  hl->setContentsMargins(20, 15, 20, 15);
  hl->addWidget(make_label(QStringLiteral("\U0001F4CB Trading History"), 20, true, BRAND_PRIMARY));
  hl->addStretch(1);
  // Whose trades: one account's, or every account's with a column that
  // says each trade's.
  whose_label_ = make_label(scope_ ? q(scope_->whose()) : QString(), 13, true, BRAND_TEXT);
  whose_label_->setObjectName(QStringLiteral("history_whose"));
  whose_label_->setVisible(!whose_label_->text().isEmpty());
  hl->addWidget(whose_label_);
  root->addWidget(header);

  auto* filters = new QHBoxLayout;
  filters->setContentsMargins(20, 10, 20, 10);
  // Adds one captioned filter box to the row. The callers keep the returned box, as
  // `_apply_filters` reads its current text.
  auto combo = [&](const char* label, QStringList values, int width, int left_gap) {
    filters->addSpacing(left_gap);
    filters->addWidget(make_label(QString::fromLatin1(label), 13, false));
    filters->addSpacing(6);  // the label does not touch its box
    auto* c = new QComboBox;
    c->addItems(values);
    c->setFixedWidth(width);
    // Connected after the items are added, because filling an empty box selects its first entry
    // and would already fire this signal.
    connect(c, &QComboBox::currentIndexChanged, this, [this] { _apply_filters(); });
    filters->addWidget(c);
    return c;
  };
  // The choices come from the whole list and are made once, so filtering never takes a symbol out
  // of the box. "All" stands first and is thus the initial choice.
  QStringList symbols{QStringLiteral("All")};
  for (const auto& s : model::distinct_symbols(*trades_)) symbols << q(s);
  symbol_filter_ = combo("Symbol:", symbols, 120, 0);
  type_filter_ = combo("Type:", {QStringLiteral("All"), QStringLiteral("BUY"), QStringLiteral("SELL")}, 100, 15);
  result_filter_ = combo("Result:", {QStringLiteral("All"), QStringLiteral("Profit"), QStringLiteral("Loss")}, 100, 15);
  filters->addSpacing(15);
  filters->addWidget(make_label(QStringLiteral("Search:"), 13, false));
  filters->addSpacing(6);
  search_entry_ = new QLineEdit;
  search_entry_->setFixedWidth(150);
  connect(search_entry_, &QLineEdit::textChanged, this, [this] { _apply_filters(); });
  filters->addWidget(search_entry_);
  filters->addStretch(1);
  count_label_ = make_label(q(common::count_text(static_cast<long long>(trades_->size()), "trade")), 12, false, BRAND_TEXT_DIM);
  filters->addWidget(count_label_);
  root->addLayout(filters);

  std::vector<QString> accounts;
  // `account_of` holds, per trade, a position in `accounts`. With logins 11 and 22 and
  // `account_of` 1, 0, 1 the texts are #22, #11, #22. A single account leaves the vector empty,
  // and so the column away.
  if (scope_ && scope_->accounts.size() > 1)
    for (std::size_t i : scope_->account_of) accounts.push_back(QStringLiteral("#%1").arg(scope_->accounts[i].login));
  // The dialog is the parent and owns the model, since a view does not take ownership of the model
  // it is given.
  model_ = new HistoryTableModel(trades_, this, std::move(accounts));
  table_ = new QTableView;
  table_->setModel(model_);
  table_->verticalHeader()->setVisible(false);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setShowGrid(false);
  table_->setAlternatingRowColors(false);
  table_->setStyleSheet(QStringLiteral("QTableView { background: transparent; border: none; }"
                                       "QTableView::item { background: %1; padding: 6px 5px; border-bottom: 2px solid %2; }"
                                       "QHeaderView::section { background: %3; color: white; font-weight: bold;"
                                       " padding: 8px 5px; border: none; }")
                            .arg(BRAND_CARD, BRAND_DARK, BRAND_PRIMARY));
  table_->horizontalHeader()->setStretchLastSection(true);
  table_->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  table_->verticalHeader()->setDefaultSectionSize(32);
  // Every ticket, symbol and amount in full: the columns take the width of
  // their widest text over all the trades (once: filtering only hides rows,
  // so the columns never jump while the user types).
  table_->horizontalHeader()->setResizeContentsPrecision(-1);
  table_->resizeColumnsToContents();
  // The dialog has width to spare: a gap between the amounts reads better.
  for (int c = 0; c + 1 < model_->columnCount(); ++c) table_->setColumnWidth(c, table_->columnWidth(c) + 12);

  auto* empty = make_label(QStringLiteral("No trades match filters"), 14, false, BRAND_TEXT_DIM);
  empty->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  empty->setContentsMargins(0, 50, 0, 50);
  // Page 0 is the table and page 1 the notice; `_display_trades` and `shows_empty_notice` count on
  // this order.
  list_ = new QStackedWidget;
  list_->addWidget(table_);
  list_->addWidget(empty);
  auto* list_box = new QHBoxLayout;
  list_box->setContentsMargins(20, 0, 20, 10);
  list_box->addWidget(list_);
  root->addLayout(list_box, 1);

  auto* footer = new QFrame;
  footer->setStyleSheet(QStringLiteral("background: %1;").arg(BRAND_CARD));
  auto* fl = new QHBoxLayout(footer);
  fl->setContentsMargins(20, 10, 20, 10);
  total_profit_label_ = make_label(QStringLiteral("Total P/L: $0.00"), 14, true);
  fl->addWidget(total_profit_label_);
  fl->addStretch(1);
  auto* close = new QPushButton(QStringLiteral("Close"));
  close->setFixedWidth(100);
  close->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 6px; padding: 6px; }"
                                      "QPushButton:hover { background: %2; }")
                           .arg(BRAND_ACCENT, BRAND_ACCENT_HOVER));
  connect(close, &QPushButton::clicked, this, &QDialog::close);
  fl->addWidget(close);
  root->addWidget(footer);

  _display_trades();
}

void TradingHistoryDialog::_apply_filters() {
  // The filter boxes are made before the model, so a change signalled while the widgets are being
  // built has nothing to filter yet.
  if (!model_) return;
  // Reads all four filters afresh each time, so it does not matter which one changed or in what
  // order they were set. The "All" entries go along as plain text.
  model::TradeHistoryFilter f;
  f.symbol = symbol_filter_->currentText().toStdString();
  f.trade_type = type_filter_->currentText().toStdString();
  f.result = result_filter_->currentText().toStdString();
  f.search = search_entry_->text().toStdString();
  model_->apply(f);
  _display_trades();
}

bool TradingHistoryDialog::shows_empty_notice() const { return list_->currentIndex() == 1; }

// Takes everything from the model's present state, so it must run after each `apply`; otherwise
// the count, total and page would still describe the former list.
void TradingHistoryDialog::_display_trades() {
  const int n = model_->rowCount();
  list_->setCurrentIndex(n == 0 ? 1 : 0);
  count_label_->setText(q(common::count_text(n, "trade")));
  const common::Money total = n == 0 ? common::Money() : model_->total_profit();
  total_profit_label_->setText(q(model::total_pl_text(total.dollars())));
  // Break-even, or nothing listed, is plain.
  const QString color = total.is_negative()   ? QString(LOSS_RED)
                        : total.is_positive() ? QString(BRAND_SUCCESS)
                                              : QString(BRAND_TEXT);
  total_profit_label_->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(color));
}

}  // namespace corvantis::gui

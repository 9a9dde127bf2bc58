/*
 * Shows trading results in four tabs and writes them to report files. A background load reads
 * every registered account's history; the newest result is kept in loaded_, and the account chosen
 * in the combo box narrows it to scope_, the immutable set of figures that the cards, the day and
 * symbol tables, the history dialog and the exports share. Widgets must exist before a load is
 * applied, since applying it only replaces texts, colours and rows. An export copies its choices
 * and the scope pointer into a job, writes the file on a worker and reports back in a status line.
 * Failures end as text on the page, not as exceptions.
 */
#include "app/gui/pages/reports_frame.h"

#include <filesystem>
#include <iterator>
#include <mutex>

#include <QButtonGroup>
#include <QComboBox>
#include <QFileDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayoutItem>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "app/common/json_file.h"
#include "app/common/time.h"
#include "app/gui/dialogs/trading_history_dialog.h"
#include "app/gui/shell/constants.h"
#include "app/gui/shell/corvantis_app.h"
#include "app/gui/shell/utils.h"
#include "app/reports/generator.h"
#include "app/trading/accounts/multi_account_manager.h"

namespace corvantis::gui {

namespace {

const char* const LOSS_RED = "#E74C3C";

QString q(const std::string& s) { return QString::fromStdString(s); }

// Replaces the label's whole style sheet, so the transparent background has to be given again each
// time or the row's fill would no longer show behind the text.
void set_color(QLabel* label, const QString& color) {
  label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(color));
}

// PlainText makes Qt show account names, symbols and error messages literally, even when they
// contain something that looks like markup. The label has no parent yet; the layout it is added to
// gives it one.
QLabel* make_label(const QString& text, int size, bool bold = false, const QString& color = {}) {
  auto* l = new QLabel(text);
  l->setFont(get_font(size, bold ? QStringLiteral("bold") : QStringLiteral("normal")));
  l->setTextFormat(Qt::PlainText);
  // Transparent even without a colour of its own, so that a row's fill
  // shows behind every cell, not the table's darker background.
  if (color.isEmpty()) l->setStyleSheet(QStringLiteral("background: transparent;"));
  else set_color(l, color);
  return l;
}

// The style is bound to the object name "panel" because QLabel is itself a QFrame: a bare QFrame
// rule would also round and fill the labels inside. A caller that renames the panel must therefore
// set a new style sheet under the new name, as the period rows, symbol rows and summary cards do.
QFrame* make_panel(const QString& background, int radius) {
  auto* f = new QFrame;
  f->setObjectName(QStringLiteral("panel"));
  f->setStyleSheet(QStringLiteral("QFrame#panel { background: %1; border-radius: %2px; }").arg(background).arg(radius));
  return f;
}

QPushButton* make_button(const QString& text, const QString& color, const QString& hover, int w, int h) {
  auto* b = new QPushButton(text);
  b->setFixedSize(w, h);
  b->setCursor(Qt::PointingHandCursor);
  b->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 6px; }"
                                  "QPushButton:hover { background: %2; }")
                       .arg(color, hover));
  return b;
}

// Empties a layout whose items are widgets, as the daily and symbol row lists are. takeAt returns
// null once nothing is left, which ends the loop. It does not descend into nested layouts, so a
// row list must hold its rows directly.
void clear_layout(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    // Detached at once, so the rebuilt list never shows or counts old rows.
    if (QWidget* w = item->widget()) {
      w->hide();
      w->setParent(nullptr);
      // Deletion waits for the event loop, so a widget is not destroyed while one of its own
      // events may still be running.
      w->deleteLater();
    }
    // takeAt hands over ownership of the layout item. Deleting the item does not delete the widget
    // it pointed to, hence the separate deleteLater above.
    delete item;
  }
}

// Green for a gain, red for a loss; break-even is plain (`plain`), as in
// the report files.
QString money_color(common::Money amount, const QString& plain = {}) {
  // With the default `plain` a zero amount gives an empty string, which make_label takes as "no
  // colour of its own".
  return amount.is_negative() ? QString(LOSS_RED) : amount.is_positive() ? QString(BRAND_SUCCESS) : plain;
}

QString trades_text(int n) { return QString::number(n) + (n == 1 ? QStringLiteral(" trade") : QStringLiteral(" trades")); }

// The summary of the generator as the JSON report shows it: integers where
// the generator has no value (no trades), +inf for a profit factor without
// losses, money in cents.
common::OrderedJson summary_for_json(const reports::ReportSummary& s, const std::string& whose) {
  using F = reports::SummaryField;
  // The choice is made per field, so a figure the summary marks as an integer is written as 0 and
  // not as 0.0. The cast drops decimals.
  auto value = [&](F f, double v) { return s.is_integer(f) ? common::OrderedJson(static_cast<long long>(v)) : common::OrderedJson(v); };
  auto money = [&](F f, common::Money v) {
    // Integer money is in whole dollars: 100000 cents become 1000. Otherwise the amount is written
    // as a decimal number of dollars.
    return s.is_integer(f) ? common::OrderedJson(static_cast<long long>(v.cents() / 100)) : common::OrderedJson(v.dollars());
  };
  // An ordered object keeps its keys in the order they are assigned, so the order of these lines
  // is the order in the file; "account" comes first when there is a name to give.
  common::OrderedJson j = common::OrderedJson::object();
  if (!whose.empty()) j["account"] = whose;
  j["total_trades"] = s.total_trades;
  j["win_rate"] = value(F::win_rate, s.win_rate);
  j["net_profit"] = money(F::net_profit, s.net_profit);
  j["profit_factor"] = value(F::profit_factor, s.profit_factor);
  j["initial_balance"] = money(F::initial_balance, s.initial_balance);
  j["deposits"] = s.deposits.dollars();
  j["withdrawals"] = s.withdrawals.dollars();
  j["booked_on_open_positions"] = s.booked_on_open.dollars();
  j["booked_before_period"] = s.booked_before.dollars();
  j["final_balance"] = money(F::final_balance, s.final_balance);
  return j;
}

// All that the worker needs, held by value, so that it reads no widget. The scope is a shared
// pointer to constant data: a refresh that puts a new scope on the page during an export neither
// changes nor frees the one being written. The path is filled in last, after the save prompt.
struct ExportJob {
  std::string path;
  std::string format;
  std::string period;
  std::string from_text;
  std::string to_text;
  common::TimePoint now;
  ScopePtr scope;
};

// How an export ended. The text goes to the status line in both cases; `ok` decides its colour.
struct ExportOutcome {
  bool ok = false;
  std::string text;
};

// The worker's part of an export. Two exports to the same file never write
// at once; every writer replaces the file only once it is complete.
void write_period(const ExportJob& job) {
  // Held until the function returns, so reading the books, formatting and writing are one step for
  // a given path. Exports to other paths take their own mutex through file_mutex.
  std::lock_guard lock(common::file_mutex(job.path));
  // The page and every file take the period's trades and balances from
  // the same books, and say whose they are.
  const auto books = model::export_books(*job.scope, job.period, job.from_text, job.to_text, job.now);
  auto generator = reports::ReportGenerator::from_books(books);
  const std::string whose = job.scope->whose();
  generator.set_account(whose);
  // The format keys are those of the export buttons and of the table in export_report; a new
  // format needs an entry in each. An unknown key throws, and write_report turns that into a
  // failure text.
  if (job.format == "csv") generator.export_csv(job.path);
  else if (job.format == "excel") generator.export_excel(job.path);
  else if (job.format == "pdf") generator.export_pdf(job.path);
  else if (job.format == "json")
    common::write_text_atomic(job.path, model::report_json_text(
                                            model::report_json_document(books.trades,
                                                                        summary_for_json(generator.summary(), whose))));
  else throw std::invalid_argument("unknown report format " + job.format);
}

// Runs on the worker and lets no exception out: whatever write_period throws becomes an outcome,
// so the page gets a result to show and can emit export_finished.
ExportOutcome write_report(const ExportJob& job) {
  // Once the books and the generator's copies are gone, a large export's
  // freed heap goes back to the system.
  struct GiveBack {
    // The guard is declared before the call to write_period, so it is destroyed after that
    // function's books and generator, on success and on failure alike. Calling this inside
    // write_period would come too early, while they still hold their memory.
    ~GiveBack() { reports::return_freed_heap(); }
  } give_back;
  try {
    write_period(job);
    return {true, "\u2705 Report saved to " + std::filesystem::path(job.path).filename().string()};
  } catch (const std::exception& e) {
    // Cut to 50 characters, because the text goes into a single status label.
    return {false, "\u274C Export failed: " + model::first_chars(e.what(), 50)};
  } catch (...) {
    return {false, "\u274C Export failed: unknown failure"};
  }
}

// Asks for the file to save to and blocks until the dialog is closed. An empty string means
// cancelled, which export_report takes as "do nothing". The default suffix is added when the user
// types a name without an extension.
QString default_save_prompt(QWidget* parent, const QString& name, const QString& filter, const QString& suffix) {
  QFileDialog dialog(parent);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setNameFilter(filter);
  dialog.setDefaultSuffix(suffix);
  dialog.selectFile(name);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().front();
}

}  // namespace

// scope_ starts as an empty scope and is never null, so the history dialog and the export can be
// used before the first load has arrived. Without an app `accounts` is not set here. The save
// prompt sits in a replaceable function, so the page can be driven without a real dialog.
ReportsFrame::ReportsFrame(QWidget* parent, CorvantisApp* app)
    : AppPage(parent, app), scope_(std::make_shared<const model::ReportScope>()) {
  if (app) accounts = app->multi_account_manager;
  ask_save_path = [this](const QString& name, const QString& filter, const QString& suffix) {
    return default_save_prompt(this, name, filter, suffix);
  };
  create_widgets();
}

// Gives null for a key without a card. The loops over computed texts test for that and skip such
// keys; the code that colours cards or sets tooltips uses the result directly and so relies on its
// keys being in the card table.
QLabel* ReportsFrame::summary_value(const std::string& key) const {
  auto it = summary_cards_.find(key);
  return it == summary_cards_.end() ? nullptr : it->second;
}

void ReportsFrame::create_widgets() {
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  auto* header = new QHBoxLayout;
  header->setContentsMargins(20, 20, 20, 10);
  header->addWidget(make_label(QStringLiteral("\U0001F4CA Trading Reports & Analytics"), 26, true, BRAND_PRIMARY));
  header->addStretch(1);
  auto* history = make_button(QStringLiteral("\U0001F4CB View History"), BRAND_PRIMARY, BRAND_ACCENT, 120, 32);
  history->setObjectName(QStringLiteral("view_history"));
  connect(history, &QPushButton::clicked, this, [this] { show_history_dialog(); });
  auto* refresh = make_button(QStringLiteral("\U0001F504 Refresh"), BRAND_ACCENT, BRAND_ACCENT_HOVER, 100, 32);
  refresh->setObjectName(QStringLiteral("refresh"));
  // A click starts another load even if one is still running; _apply_load sorts out which result
  // counts.
  connect(refresh, &QPushButton::clicked, this, [this] { load_trading_history(); });
  header->addWidget(history);
  header->addSpacing(10);
  header->addWidget(refresh);
  root->addLayout(header);

  // Whose figures every tab shows, and the choice of account when there is
  // more than one.
  auto* whose = new QHBoxLayout;
  whose->setContentsMargins(20, 0, 20, 0);
  whose_label_ = make_label(QString(), 13, true, BRAND_TEXT);
  whose_label_->setObjectName(QStringLiteral("report_whose"));
  whose_label_->setWordWrap(true);
  whose->addWidget(whose_label_, 1);
  account_choice_ = new QComboBox;
  account_choice_->setObjectName(QStringLiteral("report_account"));
  account_choice_->setMinimumWidth(260);
  // Hidden until _fill_account_choice finds more than one account.
  account_choice_->setVisible(false);
  // `activated` fires only when the user picks an entry, not when code changes the list.
  // Rebuilding the box after a load therefore does not redraw the page half way; _apply_load calls
  // _show_scope itself once the list is complete.
  connect(account_choice_, &QComboBox::activated, this, [this] { _show_scope(); });
  whose->addWidget(account_choice_);
  root->addLayout(whose);
  not_read_label_ = make_label(QString(), 11, false, BRAND_WARNING);
  not_read_label_->setObjectName(QStringLiteral("report_not_read"));
  not_read_label_->setWordWrap(true);
  not_read_label_->setContentsMargins(20, 4, 20, 0);
  not_read_label_->setVisible(false);
  root->addWidget(not_read_label_);

  tabview_ = new QTabWidget;
  tabview_->setObjectName(QStringLiteral("reports_tabs"));
  tabview_->setStyleSheet(QStringLiteral("QTabWidget::pane { background: %1; border: none; border-radius: 12px; }")
                              .arg(BRAND_CARD));
  // The order here fixes the tab positions that the _create_..._tab methods use.
  for (const char* name : {"\U0001F4C8 Summary", "\U0001F4C5 Daily Stats", "\U0001F4B9 Performance", "\U0001F4E4 Export"}) {
    auto* tab = new QWidget;
    // A style without a selector is inherited by all the widgets in the tab, which is why labels
    // and radio buttons ask for a transparent background of their own.
    tab->setStyleSheet(QStringLiteral("background: %1;").arg(BRAND_CARD));
    tabview_->addTab(tab, QString::fromUtf8(name));
  }
  auto* tabs = new QVBoxLayout;
  tabs->setContentsMargins(20, 10, 20, 10);
  tabs->addWidget(tabview_);
  root->addLayout(tabs, 1);

  _create_summary_tab();
  _create_daily_stats_tab();
  _create_performance_tab();
  _create_export_tab();

  // Until this load is applied the page shows its starting values and placeholders. With `this` as
  // context the call is dropped if the page is destroyed within the half second.
  QTimer::singleShot(500, this, [this] { load_trading_history(); });
}

// ---------------------------------------------------------------------------
// Summary tab

QFrame* ReportsFrame::_create_stat_card(QWidget* parent, const QString& title, const QString& value, const QString& color) {
  // Builds a dim title over a large value. The value label is named so that _create_summary_tab
  // can find it again inside the finished card.
  auto* card = make_panel(BRAND_DARK, 10);
  card->setParent(parent);
  auto* layout = new QVBoxLayout(card);
  layout->setContentsMargins(6, 10, 6, 10);
  layout->setSpacing(4);
  auto* t = make_label(title, 11, false, BRAND_TEXT_DIM);
  t->setAlignment(Qt::AlignCenter);
  auto* v = make_label(value, 20, true, color);
  v->setAlignment(Qt::AlignCenter);
  v->setObjectName(QStringLiteral("value_label"));
  layout->addWidget(t);
  layout->addWidget(v);
  return card;
}

// Lays out the cards and records each value label under its key. Those keys are the link to the
// computed figures: stats.texts() and no_data_texts() yield key and text pairs, and a card only
// changes when its key matches.
void ReportsFrame::_create_summary_tab() {
  struct Card {
    const char* key;
    const char* title;
    const char* initial;
    const char* color;
    int span;
  };
  // Rows of four; the third row, the card that opens the fourth and the net
  // profit add up to the current balance beside it. The Period card takes
  // two columns, so that a range of dates fits on one line.
  static const Card cards[] = {
      {"total_trades", "Total Trades", "0", BRAND_PRIMARY, 1},
      {"win_rate", "Win Rate", "0%", BRAND_TEXT_DIM, 1},
      {"net_profit", "Net Profit", "$0.00", BRAND_SUCCESS, 1},
      {"profit_factor", "Profit Factor", "0.00", BRAND_WARNING, 1},
      {"avg_win", "Avg Win", "$0.00", BRAND_TEXT_DIM, 1},
      {"avg_loss", "Avg Loss", "$0.00", BRAND_TEXT_DIM, 1},
      {"max_drawdown", "Max Drawdown", "0%", LOSS_RED, 1},
      {"sharpe", "Sharpe Ratio", "0.00", BRAND_ACCENT, 1},
      {"initial_balance", "Initial Balance", "$0.00", BRAND_TEXT_DIM, 1},
      {"deposits", "Deposits", "$0.00", BRAND_TEXT_DIM, 1},
      {"withdrawals", "Withdrawals", "$0.00", BRAND_TEXT_DIM, 1},
      {"booked_on_open", "Booked on Open Positions", "$0.00", BRAND_TEXT_DIM, 1},
      {"booked_before", "Booked Before the Period", "$0.00", BRAND_TEXT_DIM, 1},
      {"final_balance", "Current Balance", "$0.00", BRAND_PRIMARY, 1},
      {"total_return", "Total Return", "0%", BRAND_SUCCESS, 1},
      {"period", "Period", "N/A", BRAND_TEXT_DIM, 2},
  };
  // Compares counts only: adding a card without its summary key, or the reverse, stops the build,
  // but a misspelt key does not.
  static_assert(std::size(cards) == model::SUMMARY_KEYS.size());
  QWidget* tab = tabview_->widget(0);
  auto* grid = new QGridLayout(tab);
  grid->setContentsMargins(10, 10, 10, 10);
  grid->setHorizontalSpacing(10);
  grid->setVerticalSpacing(10);
  summary_cards_.clear();
  // Counts grid columns, not cards: the row is cell / 4 and the column cell % 4.
  int cell = 0;
  for (const Card& c : cards) {
    // Fifteen single cards fill cells 0 to 14, so Period arrives at cell 15. There 15 % 4 + 2 = 5
    // is more than 4, so one cell is skipped and the card starts at cell 16, which is row 4,
    // column 0.
    if (cell % 4 + c.span > 4) cell += 4 - cell % 4;  // a wide card that does not fit opens the next row
    QFrame* card = _create_stat_card(tab, c.title, c.initial, c.color);
    const QString name = QStringLiteral("card_") + c.key;
    card->setObjectName(name);
    // Its own name for the panel's look, which the name "panel" gave it.
    card->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border-radius: 10px; }").arg(name, BRAND_DARK));
    // The four columns share the width whatever a card says: a long text
    // (an error in the Period card) wraps inside its card instead of
    // widening it and the window; every card of a row takes its height.
    card->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
    card->setMinimumWidth(140);
    grid->addWidget(card, cell / 4, cell % 4, 1, c.span);
    cell += c.span;
    QLabel* value = card->findChild<QLabel*>(QStringLiteral("value_label"));
    value->setWordWrap(true);
    summary_cards_[c.key] = value;
  }
  // The tooltip is set on the value's parent, the card, so it appears over the title as well as
  // over the figure.
  summary_value("booked_on_open")
      ->parentWidget()
      ->setToolTip(QStringLiteral("Money booked in the period by positions still open at its end (commissions, "
                                  "partial closes)"));
  summary_value("booked_before")
      ->parentWidget()
      ->setToolTip(QStringLiteral("What the period's trades booked before it began (an opening commission of the "
                                  "day before), taken back: their money counts whole in the period they closed in"));
  for (int c = 0; c < 4; ++c) grid->setColumnStretch(c, 1);
  // Spare height goes to the empty row below the cards. After Period `cell` is 18, so the stretch
  // is on row 18 / 4 + 1 = 5, one below Period's row 4.
  grid->setRowStretch(cell / 4 + 1, 1);
}

// Recolours the cards whose meaning depends on the figures; the others keep the colour they were
// built with. It must run after each change of the texts, also when there is no data, or a card
// would keep the green or red of the figures before.
void ReportsFrame::_colour_cards(const model::TradeHistoryStats& s) {
  // A figure is green or red only when it has something to say.
  auto by_sign = [](common::Money v, const char* positive, const char* negative) {
    return QString::fromLatin1(v.is_positive() ? positive : v.is_negative() ? negative : BRAND_TEXT_DIM);
  };
  // An average of cents is shown to the nearest cent, and coloured so.
  auto cents_of = [](double average) { return common::Money::from_dollars(average); };
  // No trades is neutral, but trades with none won is red: a win rate of 0% then says something.
  const QString win_rate = s.total_trades == 0 ? QString(BRAND_TEXT_DIM)
                           : s.win_rate > 0    ? QString(BRAND_SUCCESS)
                                               : QString(LOSS_RED);
  // Total return takes its colour from the net profit's sign, so the two cards agree. The average
  // loss is red for either sign, and dim only at zero.
  const std::pair<const char*, QString> colours[] = {
      {"win_rate", win_rate},
      {"net_profit", money_color(s.net_profit, BRAND_TEXT_DIM)},
      {"total_return", money_color(s.net_profit, BRAND_TEXT_DIM)},
      {"avg_win", by_sign(cents_of(s.avg_win), BRAND_SUCCESS, LOSS_RED)},
      {"avg_loss", by_sign(cents_of(s.avg_loss), LOSS_RED, LOSS_RED)},
      {"deposits", by_sign(s.deposits, BRAND_SUCCESS, LOSS_RED)},
      {"withdrawals", by_sign(s.withdrawals, BRAND_SUCCESS, LOSS_RED)},
      {"booked_on_open", by_sign(s.booked_on_open, BRAND_SUCCESS, LOSS_RED)},
      {"booked_before", by_sign(s.booked_before, BRAND_SUCCESS, LOSS_RED)},
  };
  for (const auto& [key, colour] : colours) set_color(summary_value(key), colour);
}

// ---------------------------------------------------------------------------
// Daily stats tab

namespace {
// Net P/L is wide enough for six-figure amounts ("$-286,700.00").
const int kPeriodWidths[] = {150, 100, 100, 100, 150, 100};
}

// Builds the view selector, a fixed heading and an empty list for the rows. The heading lies
// outside that list, so clearing the rows leaves it in place.
void ReportsFrame::_create_daily_stats_tab() {
  QWidget* tab = tabview_->widget(1);
  auto* layout = new QVBoxLayout(tab);
  layout->setContentsMargins(10, 10, 10, 5);

  auto* bar = new QHBoxLayout;
  bar->addWidget(make_label(QStringLiteral("View:"), 14));
  stats_period_ = new QButtonGroup(this);
  stats_period_->setExclusive(true);
  // The ids 0, 1 and 2 are used as indexes into `views` in _update_daily_stats, so both lists must
  // keep the same order.
  int id = 0;
  for (const char* name : {"Daily", "Weekly", "Monthly"}) {
    auto* b = new QPushButton(QString::fromLatin1(name));
    b->setObjectName(QStringLiteral("view_") + QString::fromLatin1(name));
    b->setCheckable(true);
    b->setFixedHeight(28);
    b->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; padding: 0 14px; }"
                                    "QPushButton:checked { background: %3; color: white; }"
                                    "QPushButton:hover { background: %4; color: white; }")
                         .arg(BRAND_DARK, BRAND_TEXT, BRAND_PRIMARY, BRAND_ACCENT));
    stats_period_->addButton(b, id++);
    bar->addWidget(b);
  }
  stats_period_->button(0)->setChecked(true);  // runs nothing
  connect(stats_period_, &QButtonGroup::idClicked, this, [this](int view) {
    if (view == selected_view_) return;  // the segment already shown
    selected_view_ = view;
    // The button's caption is passed on and parsed back into a view, so it is more than a label: a
    // changed caption has to be one that parse_period_view knows.
    _update_period_stats(stats_period_->button(view)->text());
  });
  bar->addStretch(1);
  // Which "today": the dashboard's counts the open positions too.
  auto* rule = make_label(QStringLiteral("Each row: the trades closed that day (UTC)"), 10, false, BRAND_TEXT_DIM);
  rule->setObjectName(QStringLiteral("period_rule"));
  bar->addWidget(rule);
  layout->addLayout(bar);

  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setObjectName(QStringLiteral("daily_table"));
  scroll->setStyleSheet(QStringLiteral("QScrollArea#daily_table { background: %1; border: none; border-radius: 10px; }").arg(BRAND_DARK));
  auto* inner = new QWidget;
  inner->setObjectName(QStringLiteral("daily_table_body"));
  inner->setStyleSheet(QStringLiteral("QWidget#daily_table_body { background: %1; }").arg(BRAND_DARK));
  auto* inner_layout = new QVBoxLayout(inner);
  inner_layout->setContentsMargins(5, 5, 5, 5);
  inner_layout->setSpacing(2);

  auto* head = make_panel(BRAND_PRIMARY, 5);
  auto* head_layout = new QHBoxLayout(head);
  head_layout->setContentsMargins(0, 0, 0, 0);
  int col = 0;
  // The days of the daily limits, whatever the computer's time zone.
  for (const char* title : {"Date (UTC)", "Trades", "Wins", "Losses", "Net P/L", "Win Rate"}) {
    auto* l = make_label(QString::fromLatin1(title), 12, true, QStringLiteral("white"));
    // Heading and rows take their widths from the same table and use the same margins; that is
    // what keeps the columns aligned, since each row is a layout of its own.
    l->setFixedWidth(kPeriodWidths[col++]);
    l->setContentsMargins(8, 8, 8, 8);
    head_layout->addWidget(l);
  }
  head_layout->addStretch(1);
  inner_layout->addWidget(head);

  auto* rows = new QWidget;
  rows->setObjectName(QStringLiteral("daily_stats_container"));
  // The list that _render_period_rows and _reset_tabs empty and refill. The placeholder below is
  // its first entry and goes with the first clearing.
  daily_stats_rows_ = new QVBoxLayout(rows);
  daily_stats_rows_->setContentsMargins(0, 0, 0, 0);
  daily_stats_rows_->setSpacing(2);
  auto* placeholder = make_label(QStringLiteral("Loading trading history..."), 14, false, BRAND_TEXT_DIM);
  placeholder->setAlignment(Qt::AlignCenter);
  placeholder->setContentsMargins(0, 50, 0, 50);
  daily_stats_rows_->addWidget(placeholder);
  inner_layout->addWidget(rows);
  inner_layout->addStretch(1);
  scroll->setWidget(inner);
  layout->addWidget(scroll, 1);
}

// Replaces the rows shown with one row for each period, in the order given. Both the refresh and
// the view selector end here.
void ReportsFrame::_render_period_rows(const std::vector<model::PeriodRow>& rows) {
  clear_layout(daily_stats_rows_);
  for (const auto& r : rows) {
    auto* row = make_panel(BRAND_CARD, 5);
    row->setObjectName(QStringLiteral("period_row"));
    row->setStyleSheet(QStringLiteral("QFrame#period_row { background: %1; border-radius: 5px; }").arg(BRAND_CARD));
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    const auto texts = r.texts();
    // One colour for each column, in the order of the headings: wins green, losses red, Net P/L by
    // its sign. An empty entry leaves the text in the default colour.
    const QString colors[] = {QString(), QString(), BRAND_SUCCESS, LOSS_RED, money_color(r.stats.profit), QString()};
    for (int i = 0; i < 6; ++i) {
      auto* l = make_label(q(texts[i]), 13, false, colors[i]);
      l->setFixedWidth(kPeriodWidths[i]);
      l->setContentsMargins(8, 8, 8, 8);
      h->addWidget(l);
    }
    h->addStretch(1);
    daily_stats_rows_->addWidget(row);
  }
}

void ReportsFrame::_update_daily_stats(const std::vector<model::Trade>& trades) {
  // The rows follow the view the selector shows, so a refresh never puts
  // daily rows under "Weekly".
  static const model::PeriodView views[] = {model::PeriodView::Daily, model::PeriodView::Weekly, model::PeriodView::Monthly};
  _render_period_rows(model::period_rows(trades, views[selected_view_]));
}

// Redraws the table after a click on the selector, from the trades already in scope_, without a
// new load.
void ReportsFrame::_update_period_stats(const QString& period) {
  // Without trades the placeholder stays. The click is not lost: selected_view_ is already set,
  // and the next load draws its rows in that view.
  if (scope_->trades.empty()) return;
  _render_period_rows(model::period_rows(scope_->trades, model::parse_period_view(period.toStdString())));
}

// ---------------------------------------------------------------------------
// Performance tab

void ReportsFrame::_create_performance_tab() {
  QWidget* tab = tabview_->widget(2);
  auto* outer = new QVBoxLayout(tab);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget;
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(10, 10, 10, 10);
  layout->setSpacing(10);

  // Adds a titled panel to the page and returns its inner layout, so that the caller can put the
  // content under the heading.
  auto section = [&](const QString& title) {
    auto* panel = make_panel(BRAND_DARK, 10);
    auto* v = new QVBoxLayout(panel);
    v->setContentsMargins(15, 15, 15, 15);
    auto* heading = make_label(title, 16, true, BRAND_PRIMARY);
    v->addWidget(heading);
    layout->addWidget(panel);
    return v;
  };
  // `value_label` is a reference to a pointer: the new label is stored straight into the member
  // passed in, through which later loads change its text. The equal stretch gives the cards of a
  // row the same width.
  auto card = [&](QHBoxLayout* row, const QString& heading, const QString& heading_color, QLabel*& value_label,
                  const QString& initial, const QString& value_color) {
    auto* c = make_panel(BRAND_CARD, 8);
    auto* v = new QVBoxLayout(c);
    v->setContentsMargins(10, 10, 10, 10);
    auto* h = make_label(heading, 12, true, heading_color);
    h->setAlignment(Qt::AlignCenter);
    value_label = make_label(initial, 14, false, value_color);
    value_label->setAlignment(Qt::AlignCenter);
    v->addWidget(h);
    v->addWidget(value_label);
    row->addWidget(c, 1);
  };

  auto* breakdown = section(QStringLiteral("Performance Breakdown"));
  auto* rows = new QWidget;
  rows->setObjectName(QStringLiteral("symbol_perf_frame"));
  // Cleared and refilled by _update_performance; it holds only the loading note until then.
  symbol_perf_rows_ = new QVBoxLayout(rows);
  symbol_perf_rows_->setContentsMargins(0, 5, 0, 0);
  symbol_perf_rows_->setSpacing(4);
  symbol_perf_rows_->addWidget(make_label(QStringLiteral("Loading symbol performance..."), 12, false, BRAND_TEXT_DIM));
  breakdown->addWidget(rows);

  auto* notable = new QHBoxLayout;
  notable->setSpacing(10);
  section(QStringLiteral("Notable Trades"))->addLayout(notable);
  card(notable, QStringLiteral("\U0001F3C6 Best Trade"), BRAND_SUCCESS, best_trade_label_, QStringLiteral("N/A"), BRAND_TEXT);
  card(notable, QStringLiteral("\U0001F4C9 Worst Trade"), LOSS_RED, worst_trade_label_, QStringLiteral("N/A"), BRAND_TEXT);

  auto* streaks = new QHBoxLayout;
  streaks->setSpacing(10);
  section(QStringLiteral("Trading Streaks"))->addLayout(streaks);
  card(streaks, QStringLiteral("\U0001F525 Best Win Streak"), BRAND_TEXT, win_streak_label_, QStringLiteral("0 trades"), BRAND_SUCCESS);
  card(streaks, QStringLiteral("\u2744\uFE0F Worst Loss Streak"), BRAND_TEXT, loss_streak_label_, QStringLiteral("0 trades"), LOSS_RED);
  best_trade_label_->setObjectName(QStringLiteral("best_trade_label"));
  worst_trade_label_->setObjectName(QStringLiteral("worst_trade_label"));
  win_streak_label_->setObjectName(QStringLiteral("win_streak_label"));
  loss_streak_label_->setObjectName(QStringLiteral("loss_streak_label"));

  layout->addStretch(1);
  scroll->setWidget(content);
  outer->addWidget(scroll);
}

// Fills the symbol rows, the notable trades and the streaks from one computation over the trades,
// so they describe the same set. With no trades it changes nothing; _process_scope deals with that
// case before calling it.
void ReportsFrame::_update_performance(const std::vector<model::Trade>& trades) {
  if (trades.empty()) return;
  const auto perf = model::compute_performance(trades);
  clear_layout(symbol_perf_rows_);
  for (const auto& s : perf.symbols) {
    auto* row = make_panel(BRAND_CARD, 5);
    row->setObjectName(QStringLiteral("symbol_row"));
    row->setStyleSheet(QStringLiteral("QFrame#symbol_row { background: %1; border-radius: 5px; }").arg(BRAND_CARD));
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(10, 8, 10, 8);
    h->setSpacing(20);
    const auto texts = s.texts();
    for (int i = 0; i < 4; ++i) {
      // Column 0 is bold. Column 2 holds the money: it is coloured by the sign of the symbol's
      // profit and is wider than the others.
      auto* l = make_label(q(texts[i]), 13, i == 0, i == 2 ? money_color(s.profit) : QString());
      l->setFixedWidth(i == 2 ? 150 : 100);  // room for six-figure totals
      h->addWidget(l);
    }
    h->addStretch(1);
    symbol_perf_rows_->addWidget(row);
  }
  // Coloured by their sign: a best trade that lost money is no green.
  best_trade_label_->setText(q(perf.best_trade));
  set_color(best_trade_label_, money_color(perf.best_money, BRAND_TEXT));
  worst_trade_label_->setText(q(perf.worst_trade));
  set_color(worst_trade_label_, money_color(perf.worst_money, BRAND_TEXT));
  win_streak_label_->setText(trades_text(perf.best_win_streak));
  loss_streak_label_->setText(trades_text(perf.worst_loss_streak));
}

// ---------------------------------------------------------------------------
// Loading

namespace {

// Every account of the registry, with its password (held by the load only).
// Waits a little for the passwords the secret store is still reading.
std::vector<model::ReportAccount> registered_accounts(const std::shared_ptr<trading::MultiAccountManager>& manager) {
  // Copies plain values out of the registry, so that the slow reading of histories later runs
  // without the manager's lock. Without a manager the list is empty.
  std::vector<model::ReportAccount> out;
  if (!manager) return out;
  // The wait comes before the lock is taken; the other way round, the registry could be held for
  // up to five seconds.
  manager->wait_for_secrets(std::chrono::seconds(5));
  std::scoped_lock hold(manager->lock());
  for (const auto& r : manager->list_accounts())
    out.push_back({r->account_number, r->server_name, r->password, r->account_id});
  return out;
}

}  // namespace

// Starts a load and returns at once. The number drawn here travels with the load, so results can
// be put in order however long each takes. The worker gets its own copy of the manager pointer and
// does not touch the page; only the second callback does.
void ReportsFrame::load_trading_history() {
  const std::uint64_t generation = ++loads_started_;
  run_in_background<model::AccountsLoad>(
      this,
      [manager = accounts](std::stop_token) { return model::load_account_histories(registered_accounts(manager)); },
      [this, generation](model::AccountsLoad load) { _apply_load(generation, std::move(load)); });
}

// Takes in the result of one load. Failed loads count too: they advance loads_applied_, so an
// older success that arrives later does not replace a newer failure.
void ReportsFrame::_apply_load(std::uint64_t generation, model::AccountsLoad load) {
  // If loads 1 and 2 overlap and 2 finishes first, loads_applied_ is 2 when 1 arrives; 1 < 2, so
  // it is dropped without emitting history_applied.
  if (generation < loads_applied_) return;  // a newer load is already shown
  loads_applied_ = generation;
  // One account with a history is enough to show figures. Those that could not be read stay in the
  // list and are named in the "not read" line.
  const auto read = std::find_if(load.accounts.begin(), load.accounts.end(), [](const auto& a) { return a.history; });
  if (!load.ok || read == load.accounts.end()) {
    // Nothing read: the figures shown stay those of the last load, the
    // cards say why.
    const std::string why = !load.ok                ? load.message
                            : load.accounts.empty() ? std::string("No account to report on")
                                                    : load.accounts.front().message;
    // loaded_ and scope_ are left alone, so the history dialog and the export keep working on the
    // last load that was read.
    _show_no_data(q(why));
  } else {
    // The order matters: the choice list is built from loaded_, and _show_scope then reads the
    // choice to index loaded_.
    loaded_ = std::move(load.accounts);
    _fill_account_choice();
    _show_scope();
  }
  // Emitted for a failed load as well as for a good one, when the page already shows the outcome.
  Q_EMIT history_applied();
}

void ReportsFrame::_fill_account_choice() {
  // The choice made stays across a refresh, by account.
  const QString was_text = account_choice_->currentText();
  account_choice_->clear();
  // Each entry carries an index into loaded_ as its data, and -1 stands for all accounts. The
  // indexes are valid only for the load they were made from, which is why the list is rebuilt with
  // every load taken in.
  account_choice_->addItem(QStringLiteral("All accounts"), -1);
  for (std::size_t i = 0; i < loaded_.size(); ++i)
    account_choice_->addItem(q(model::account_name(loaded_[i].account)), static_cast<int>(i));
  // Entry 0, all accounts, is the fallback when the account chosen before is no longer in the
  // list.
  int keep = 0;
  for (int i = 1; i < account_choice_->count(); ++i)
    if (account_choice_->itemText(i) == was_text) keep = i;
  account_choice_->setCurrentIndex(keep);
  account_choice_->setVisible(loaded_.size() > 1);
}

// Turns the current choice into a scope and shows it. Called after a load and when the user picks
// an account; it works on loaded_ alone, so changing the account reads nothing again.
void ReportsFrame::_show_scope() {
  // With a single account the box is hidden and its choice is ignored: everything loaded is shown.
  const int chosen = loaded_.size() > 1 ? account_choice_->currentData().toInt() : -1;
  const std::optional<std::size_t> one = chosen >= 0 ? std::optional(static_cast<std::size_t>(chosen)) : std::nullopt;
  auto scope = std::make_shared<const model::ReportScope>(model::report_scope(loaded_, one));
  if (scope->accounts.empty()) {
    // The account chosen could not be read: its figures are not known.
    const auto& a = loaded_[one.value_or(0)];
    whose_label_->setText(q("Account " + model::account_name(a.account) + ": not read"));
    not_read_label_->setVisible(false);
    // The empty scope is stored on purpose. export_report recognises "no accounts in scope, yet
    // accounts loaded" by it and refuses, where keeping the old scope would export another
    // account's trades.
    scope_ = std::move(scope);
    _show_no_data(q(a.message));
    _reset_tabs(QStringLiteral("Not read"));
    return;
  }
  whose_label_->setText(q("📒 Figures of: " + scope->whose()));
  std::string missing;
  // Joined with "; " between names: two accounts give "first; second". An empty result hides the
  // line below.
  for (const auto& n : scope->not_read) missing += (missing.empty() ? "" : "; ") + n;
  not_read_label_->setText(q("⚠ Not in these figures (not read): " + missing));
  not_read_label_->setVisible(!missing.empty());
  _process_scope(std::move(scope));
}

// Makes the scope the page's current one and redraws the cards and tables from it. A null pointer
// is replaced by an empty scope, which keeps scope_ non-null for the code that dereferences it.
void ReportsFrame::_process_scope(ScopePtr scope) {
  scope_ = scope ? std::move(scope) : std::make_shared<const model::ReportScope>();
  const auto books = model::scope_loaded_books(*scope_);
  // Without trades the cards show the message. The tables are emptied only when tabs_of_ names a
  // different owner; rows that already belong to this one are left standing.
  if (books.trades.empty()) {
    _show_no_data(QStringLiteral("No trading history found"));
    // Rows of another account's figures never stand under these.
    if (tabs_of_ != scope_->whose()) _reset_tabs(QStringLiteral("No trading history found"));
    return;
  }
  const auto stats = model::compute_trade_history_stats(books);
  // Texts are matched to cards by key; a text without a card is skipped.
  for (const auto& [key, text] : stats.texts())
    if (QLabel* l = summary_value(key)) l->setText(q(text));
  _colour_cards(stats);
  _update_daily_stats(scope_->trades);
  _update_performance(scope_->trades);
  // Set last, once both tables hold this scope's rows, as it records whose rows are on show.
  tabs_of_ = scope_->whose();
}

// Puts the daily and performance tabs back to a note and neutral values. The summary cards are not
// touched; callers set those through _show_no_data.
void ReportsFrame::_reset_tabs(const QString& placeholder) {
  clear_layout(daily_stats_rows_);
  auto* rows_note = make_label(placeholder, 14, false, BRAND_TEXT_DIM);
  rows_note->setAlignment(Qt::AlignCenter);
  rows_note->setContentsMargins(0, 50, 0, 50);
  daily_stats_rows_->addWidget(rows_note);
  clear_layout(symbol_perf_rows_);
  symbol_perf_rows_->addWidget(make_label(placeholder, 12, false, BRAND_TEXT_DIM));
  for (QLabel* l : {best_trade_label_, worst_trade_label_}) {
    l->setText(QStringLiteral("N/A"));
    // The colour has to be reset along with the text, or "N/A" would keep the green or red of the
    // trade shown before.
    set_color(l, BRAND_TEXT);
  }
  win_streak_label_->setText(trades_text(0));
  loss_streak_label_->setText(trades_text(0));
  // The rows are gone, so no owner is recorded until _process_scope fills the tables again.
  tabs_of_.clear();
}

// Changes the summary cards only. The tables, scope_ and loaded_ stay as they are, and each caller
// decides what else has to go.
void ReportsFrame::_show_no_data(const QString& message) {
  for (const auto& [key, text] : model::no_data_texts(message.toStdString()))
    if (QLabel* l = summary_value(key)) l->setText(q(text));
  _colour_cards(model::TradeHistoryStats{});
}

// ---------------------------------------------------------------------------
// History dialog

void ReportsFrame::show_history_dialog() {
  // Opens on the trades in scope_, the same ones the page shows.
  auto* dialog = new TradingHistoryDialog(this, app_, scope_);
  // show() returns at once, so nothing here could delete the dialog afterwards; it deletes itself
  // when closed. Being application modal, it still blocks the windows behind it.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::ApplicationModal);
  dialog->show();
}

// ---------------------------------------------------------------------------
// Export tab

void ReportsFrame::_create_export_tab() {
  QWidget* tab = tabview_->widget(3);
  auto* layout = new QVBoxLayout(tab);
  layout->setContentsMargins(10, 10, 10, 10);
  layout->setSpacing(10);
  // Both states drawn, so that an option not chosen still reads as one.
  const QString radio_style =
      QStringLiteral("QRadioButton { background: transparent; }"
                     "QRadioButton::indicator { width: 12px; height: 12px;"
                     " border: 2px solid %3; background: transparent; border-radius: 8px; }"
                     "QRadioButton::indicator:checked { background: %1; border-color: %1; }"
                     "QRadioButton:hover { color: %2; }")
          .arg(BRAND_PRIMARY, BRAND_ACCENT, BRAND_TEXT_DIM);

  // Adds a titled panel to the tab and returns its inner layout for the content.
  auto panel = [&](const QString& heading) {
    auto* p = make_panel(BRAND_DARK, 10);
    auto* v = new QVBoxLayout(p);
    v->setContentsMargins(15, 15, 15, 15);
    v->setSpacing(10);
    v->addWidget(make_label(heading, 16, true, BRAND_PRIMARY));
    layout->addWidget(p);
    return v;
  };

  auto* period = panel(QStringLiteral("Report Period"));
  export_period_ = new QButtonGroup(this);
  auto* radios = new QHBoxLayout;
  // "Today" is the day since midnight UTC; the others count days back.
  const std::pair<const char*, const char*> periods[] = {{"Today", "1"},          {"Last 7 Days", "7"},
                                                         {"Last 30 Days", "30"},  {"Last 90 Days", "90"},
                                                         {"Last 365 Days", "365"}, {"All Time", "all"}};
  for (const auto& [text, value] : periods) {
    auto* r = new QRadioButton(QString::fromLatin1(text));
    r->setStyleSheet(radio_style);
    r->setObjectName(QStringLiteral("period_") + QString::fromLatin1(value));
    // The id is the size of period_values_ before the value is appended, so a button's id is
    // always the index of its value. The first six buttons get 0 to 5, and the custom range below
    // gets 6. Keep addButton ahead of push_back.
    export_period_->addButton(r, static_cast<int>(period_values_.size()));
    period_values_.push_back(value);
    radios->addWidget(r);
  }
  radios->addStretch(1);
  period->addLayout(radios);
  export_period_->button(2)->setChecked(true);  // "30"

  auto* custom = new QHBoxLayout;
  auto* custom_radio = new QRadioButton(QStringLiteral("Custom Range:"));
  custom_radio->setObjectName(QStringLiteral("period_custom"));
  custom_radio->setStyleSheet(radio_style);
  // Joins the same group, so choosing a range clears the fixed periods above and the other way
  // round, although the buttons stand in different rows.
  export_period_->addButton(custom_radio, static_cast<int>(period_values_.size()));
  period_values_.push_back("custom");
  custom->addWidget(custom_radio);
  date_from_ = new QLineEdit;
  date_to_ = new QLineEdit;
  for (auto [label, edit, name] : {std::tuple{"From:", date_from_, "date_from"}, std::tuple{"To:", date_to_, "date_to"}}) {
    custom->addSpacing(10);
    custom->addWidget(make_label(QString::fromLatin1(label), 13));
    edit->setPlaceholderText(QStringLiteral("YYYY-MM-DD"));
    edit->setFixedWidth(100);
    edit->setObjectName(QString::fromLatin1(name));
    custom->addWidget(edit);
  }
  custom->addStretch(1);
  period->addLayout(custom);

  auto* formats = panel(QStringLiteral("Export Format"));
  auto* buttons = new QHBoxLayout;
  struct Format {
    const char* text;
    const char* key;
    const char* color;
    const char* hover;
  };
  const Format fmts[] = {{"\U0001F4C4 PDF Report", "pdf", "#DC3545", "#BB2D3B"},
                         {"\U0001F4CA Excel", "excel", "#217346", "#1A5C38"},
                         {"\U0001F4CB CSV", "csv", BRAND_ACCENT, BRAND_ACCENT_HOVER},
                         {"\U0001F4C1 JSON", "json", "#6C757D", "#5A6268"}};
  for (const auto& f : fmts) {
    auto* b = make_button(QString::fromUtf8(f.text), f.color, f.hover, 140, 42);
    b->setObjectName(QStringLiteral("export_") + QString::fromLatin1(f.key));
    // A copy for the click handler, which runs long after this loop and its array are gone.
    const std::string key = f.key;
    connect(b, &QPushButton::clicked, this, [this, key] { export_report(key); });
    buttons->addWidget(b);
  }
  buttons->addStretch(1);
  formats->addLayout(buttons);

  export_status_ = make_label(QString(), 12);
  export_status_->setObjectName(QStringLiteral("export_status"));
  export_status_->setAlignment(Qt::AlignCenter);
  export_status_->setContentsMargins(0, 15, 0, 15);
  layout->addWidget(export_status_);

  layout->addStretch(1);
}

void ReportsFrame::_set_export_status(const QString& text, const char* color) {
  export_status_->setText(text);
  set_color(export_status_, QString::fromLatin1(color));
}

// Checks the choices, asks for a file and hands the writing to a worker. An unknown format or a
// cancelled prompt ends it silently, without a signal; a refusal, a failure and a finished file
// each set the status line and emit export_finished.
void ReportsFrame::export_report(const std::string& format) {
  struct Kind {
    const char* key;
    const char* filter;
    const char* suffix;
  };
  static const Kind kinds[] = {{"pdf", "PDF files (*.pdf)", "pdf"},
                               {"excel", "Excel files (*.xlsx)", "xlsx"},
                               {"csv", "CSV files (*.csv)", "csv"},
                               {"json", "JSON files (*.json)", "json"}};
  const Kind* kind = nullptr;
  for (const auto& k : kinds)
    if (format == k.key) kind = &k;
  if (!kind) return;

  ExportJob job;
  job.format = format;
  const int checked = export_period_->checkedId();
  // checkedId is -1 when no button is chosen; the period then falls back to 30 days, the one
  // preselected on the tab.
  job.period = checked >= 0 ? period_values_[static_cast<std::size_t>(checked)] : "30";
  job.from_text = date_from_->text().toStdString();
  job.to_text = date_to_->text().toStdString();
  // Taken once and used for the range check, the suggested name and the books, so an export that
  // runs past midnight still covers the period its name was made for.
  job.now = common::now();
  // Fixes the figures at the moment of the click. A refresh that ends while the save prompt is
  // open does not change what is exported.
  job.scope = scope_;

  // An account whose deals were not read has no report: an empty file
  // would read as an account that never traded.
  if (scope_->accounts.empty() && !loaded_.empty()) {
    _set_export_status(QStringLiteral("\u274C Export failed: the account's deals could not be read"), LOSS_RED);
    Q_EMIT export_finished();
    return;
  }
  // A range that is no range is refused before a file is asked for: an
  // export must never quietly hold other deals than the ones chosen.
  if (job.period == "custom") {
    try {
      // Called only for its exception; the range it returns is not used. The worker works out the
      // range again from the same texts and the same time.
      model::export_range(job.period, job.from_text, job.to_text, job.now, {});
    } catch (const std::exception& e) {
      _set_export_status(QStringLiteral("\u274C Export failed: ") + q(e.what()), LOSS_RED);
      Q_EMIT export_finished();
      return;
    }
  }

  const QString name = q(model::suggested_report_name(job.period, job.from_text, job.to_text, job.now));
  const QString path = ask_save_path(name, QString::fromLatin1(kind->filter), QString::fromLatin1(kind->suffix));
  // Cancelled: the status line keeps what it said before.
  if (path.isEmpty()) return;
  job.path = path.toStdString();

  _set_export_status(QStringLiteral("Generating report..."), BRAND_WARNING);
  // The job moves into the worker's function, so nothing is shared with the page but the constant
  // scope. The buttons stay active meanwhile: a second export may overlap, and the status line
  // then shows whichever finished last.
  run_in_background<ExportOutcome>(
      this, [job = std::move(job)](std::stop_token) { return write_report(job); },
      [this](ExportOutcome outcome) {
        _set_export_status(q(outcome.text), outcome.ok ? BRAND_SUCCESS : LOSS_RED);
        Q_EMIT export_finished();
      });
}

}  // namespace corvantis::gui

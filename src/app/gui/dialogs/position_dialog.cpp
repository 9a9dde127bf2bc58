/*
 * Shows the account's open positions as table rows keyed by ticket and sends close, partial close,
 * close-all and modify requests to the trading engine. A timer and a refresh button read the list
 * on a worker; the result goes to apply_positions, which compares fingerprints and then adds,
 * updates or deletes rows. Actions go through run_action, which reports the outcome and asks for a
 * new read. update_pending_ limits the reads to one at a time, last_fingerprint_ decides whether a
 * list is drawn, and positions_ keeps the last drawn list for the editor. The widgets must exist
 * before the first refresh.
 */
#include "app/gui/dialogs/position_dialog.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "app/common/money.h"
#include "app/common/pytext.h"
#include "app/gui/shell/utils.h"
#include "app/gui/shell/widget_kit.h"
#include "app/trading/engine/engine.h"

namespace corvantis::gui {

namespace {

// One hook for the whole process, created empty on first use. It is shared by every dialog, so a
// hook that is set stays in force for dialogs opened later until it is replaced.
PositionManagementDialog::Confirm& confirm_hook() {
  static PositionManagementDialog::Confirm hook;
  return hook;
}

// A hook, when set, answers in place of the message box. Otherwise the box runs its own event loop
// until a button is chosen, and only the destructive button counts as a yes; dismissing the box is
// a no.
bool ask_yes(QWidget* parent, const QString& title, const QString& question) {
  if (const auto& hook = confirm_hook()) return hook(parent, title, question);
  QMessageBox box(QMessageBox::Warning, title, question, QMessageBox::NoButton, parent);
  QPushButton* yes = box.addButton(QStringLiteral("Yes, Close All"), QMessageBox::DestructiveRole);
  QPushButton* cancel = box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
  // Cancel is the default, so pressing Enter by habit does not close every position.
  box.setDefaultButton(cancel);
  box.exec();
  return box.clickedButton() == yes;
}

std::string trimmed(const QString& text) { return text.trimmed().toStdString(); }

// Reads the whole string as a decimal ticket or returns nothing. from_chars stops at the first
// character it cannot use, so the end has to match the end of the string: "123" gives 123, "12a"
// stops before the "a" and is refused. A number too large for 64 bits comes back as an error code
// and is refused too.
std::optional<std::int64_t> parse_ticket(const std::string& s) {
  std::int64_t v = 0;
  // from_chars accepts a minus sign but no leading plus, so one plus is stepped over here.
  const char* begin = s.data() + (!s.empty() && s[0] == '+' ? 1 : 0);
  const auto [end, ec] = std::from_chars(begin, s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A price as typed: a finite decimal number ("nan" and "inf" are refused).
std::optional<double> parse_price(const std::string& s) {
  // Works as parse_ticket does, with the same check that nothing is left over. from_chars ignores
  // the locale: the decimal mark is a point, and "1,25" is refused because reading stops at the
  // comma.
  double v = 0;
  const char* begin = s.data() + (!s.empty() && s[0] == '+' ? 1 : 0);
  const auto [end, ec] = std::from_chars(begin, s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// A stop or target of zero means that none is set, so it is shown as dashes and not as a price.
std::string level_text(const std::string& symbol, double v) { return v > 0 ? price_text(symbol, v) : "--"; }

}  // namespace

// Passing an empty function brings the message box back, because ask_yes tests the hook before it
// calls it.
void PositionManagementDialog::set_confirm(Confirm confirm) { confirm_hook() = std::move(confirm); }

PositionManagementDialog::PositionManagementDialog(QWidget* parent, std::shared_ptr<trading::TradingEngine> engine)
    : QDialog(parent), engine_(std::move(engine)) {
  setObjectName(QStringLiteral("position_dialog"));
  // The dialog deletes itself when it is closed, so it must be created with new, and a pointer
  // kept by the caller dangles after that.
  setAttribute(Qt::WA_DeleteOnClose);
  setModal(false);
  setWindowTitle(QStringLiteral("📊 Position Management"));
  resize(750, 550);
  setMinimumSize(500, 400);
  setStyleSheet(QStringLiteral("QDialog#position_dialog { background: %1; }").arg(QLatin1String(BRAND_DARK)));
  if (parent) {
    const QRect g = parent->geometry();
    // Centres the dialog over its parent, using the same 750 by 550 as the resize above; change
    // them together. With a parent at x = 100 and 1250 wide, x becomes 100 + (1250 - 750) / 2 =
    // 350. A negative result is raised to 0, so the left and top edges do not start off the
    // screen.
    move(std::max(0, g.x() + (g.width() - 750) / 2), std::max(0, g.y() + (g.height() - 550) / 2));
  }
  // The widgets come before the first refresh: without an engine, refresh_positions calls
  // apply_positions at once, and that writes to the summary labels and the row layout.
  create_widgets();
  refresh_timer_ = new QTimer(this);
  connect(refresh_timer_, &QTimer::timeout, this, [this] { refresh_positions(); });
  refresh_timer_->start(1500);
  // Fills the table now instead of leaving it until the first timer tick 1.5 s later.
  refresh_positions();
}

PositionManagementDialog::~PositionManagementDialog() = default;

// Builds the window from top to bottom: header, summary, column titles, scrolling rows and the
// editor. It runs once, from the constructor, and sets the label, entry and layout pointers that
// the other methods use without a null check; empty_label is the exception, as it comes and goes.
void PositionManagementDialog::create_widgets() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(15, 10, 15, 10);
  outer->setSpacing(8);

  auto* header = new QHBoxLayout();
  header->addWidget(make_label(this, "📊 Open Positions", 16, true, BRAND_PRIMARY));
  header->addStretch(1);
  QPushButton* refresh = make_button(this, "🔄", 32, 28, 11, false, BRAND_ACCENT, BRAND_ACCENT_HOVER);
  QPushButton* close_all = make_button(this, "✖ Close All", 80, 28, 10, false, BRAND_ERROR, "#DC2626");
  close_all->setObjectName(QStringLiteral("close_all"));
  header->addWidget(refresh);
  header->addWidget(close_all);
  outer->addLayout(header);
  connect(refresh, &QPushButton::clicked, this, [this] {
    // Forgetting the fingerprint makes the next list count as new, so the table is drawn again
    // even when no position has changed.
    last_fingerprint_.reset();
    refresh_positions();
  });
  connect(close_all, &QPushButton::clicked, this, [this] { close_all_positions(); });

  QFrame* summary = make_card(this, "summary_frame", BRAND_CARD, 8);
  auto* sh = new QHBoxLayout(summary);
  sh->setContentsMargins(12, 8, 12, 8);
  total_positions_label = make_label(summary, "Positions: 0", 11, true);
  total_volume_label = make_label(summary, "Vol: 0.00", 11);
  total_pnl_label = make_label(summary, "P/L: $0.00", 12, true, BRAND_SUCCESS);
  sh->addWidget(total_positions_label);
  sh->addSpacing(20);
  sh->addWidget(total_volume_label);
  sh->addStretch(1);
  sh->addWidget(total_pnl_label);
  outer->addWidget(summary);

  QFrame* columns = make_card(this, "table_header", BRAND_ACCENT, 4);
  auto* ch = new QHBoxLayout(columns);
  ch->setContentsMargins(4, 4, 4, 4);
  // These widths are repeated cell by cell in create_position_row, in the same order. A column
  // changed in one place must be changed in the other, or the titles no longer stand above their
  // values.
  const std::pair<const char*, int> titles[] = {{"Ticket", 65}, {"Symbol", 70}, {"Type", 40}, {"Vol", 45},
                                                {"Entry", 70},  {"Current", 70}, {"SL", 60},  {"TP", 60},
                                                {"P/L", 65},    {"Actions", 110}};
  for (const auto& [t, w] : titles) {
    QLabel* l = make_label(columns, t, 9, true);
    l->setFixedWidth(w);
    ch->addWidget(l);
  }
  ch->addStretch(1);
  outer->addWidget(columns);

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setMinimumHeight(200);
  // Created without a parent; the scroll area takes ownership in setWidget below. Rows and the
  // empty label are later created on this widget, reached through rows_layout_->parentWidget().
  auto* inner = new QWidget();
  inner->setObjectName(QStringLiteral("positions_scroll"));
  rows_layout_ = new QVBoxLayout(inner);
  rows_layout_->setContentsMargins(0, 0, 0, 0);
  rows_layout_->setSpacing(2);
  empty_label = make_label(inner, "No open positions", 12, false, "gray");
  empty_label->setAlignment(Qt::AlignCenter);
  rows_layout_->addWidget(empty_label);
  // The stretch stays the last item and pushes the rows to the top. Rows are inserted in front of
  // it, by index, and not appended.
  rows_layout_->addStretch(1);
  scroll->setWidget(inner);
  outer->addWidget(scroll, 1);

  QFrame* edit = make_card(this, "edit_panel", BRAND_CARD, 8);
  auto* ev = new QVBoxLayout(edit);
  ev->setContentsMargins(12, 8, 12, 8);
  ev->addWidget(make_label(edit, "✏️ Modify Position", 12, true));
  auto* er = new QHBoxLayout();
  // Adds a caption and a line edit to the editor row and returns the edit. The order of the three
  // calls below is therefore the order on the screen.
  auto entry = [&](const char* label, const char* placeholder, int width) {
    er->addWidget(make_label(edit, label, 10));
    auto* e = new QLineEdit(edit);
    e->setPlaceholderText(QString::fromUtf8(placeholder));
    e->setFixedSize(width, 28);
    er->addWidget(e);
    return e;
  };
  ticket_entry = entry("Ticket:", "#", 80);
  sl_entry = entry("SL:", "0.00000", 85);
  tp_entry = entry("TP:", "0.00000", 85);
  QPushButton* apply = make_button(edit, "📝 Apply", 70, 28, 10, false, BRAND_SUCCESS, BRAND_SUCCESS_HOVER);
  apply->setObjectName(QStringLiteral("apply"));
  er->addWidget(apply);
  er->addStretch(1);
  ev->addLayout(er);
  status_label = make_label(edit, "", 10);
  status_label->setObjectName(QStringLiteral("status_label"));
  ev->addWidget(status_label);
  outer->addWidget(edit);
  connect(apply, &QPushButton::clicked, this, [this] { apply_modification(); });
}

// ---------------------------------------------------------------------------
// Refresh

PositionManagementDialog::Fingerprint PositionManagementDialog::positions_fingerprint(
    const std::vector<trading::OpenPosition>& positions) {
  // Each value is rounded to an integer at a fixed scale, so noise below that scale does not cause
  // a redraw: 1.08456 and 1.084561 both become 108456. A value shown in update_position_row has to
  // be part of this tuple, or a change in it alone would not reach the table.
  Fingerprint f;
  for (const auto& p : positions)
    f.emplace_back(p.ticket, std::llround(p.current * 1e5), std::llround(p.pnl * 100), std::llround(p.volume * 100),
                   std::llround(p.sl * 1e5), std::llround(p.tp * 1e5));
  // Sorted by ticket first, so the same positions delivered in another order give the same
  // fingerprint.
  std::sort(f.begin(), f.end());
  return f;
}

std::string PositionManagementDialog::display_symbol(const std::string& symbol) {
  // The two dots are tried before the single one. The other way round, "EURUSD.." would match "."
  // and keep one dot. The first match returns, so at most one suffix is cut, and a symbol without
  // one comes back unchanged.
  for (const char* suffix : {"..", ".", "_"}) {
    const std::string s(suffix);
    if (symbol.size() >= s.size() && symbol.compare(symbol.size() - s.size(), s.size(), s) == 0)
      return symbol.substr(0, symbol.size() - s.size());
  }
  return symbol;
}

void PositionManagementDialog::refresh_positions() {
  // At most one read is in flight. A timer tick, button press or finished action that arrives
  // meanwhile starts no second read, so a slow engine does not gather a queue of them.
  if (update_pending_) return;
  // The worker captures this copy of the shared pointer and not the dialog, so the engine stays
  // alive for the length of the read even if the dialog is closed first.
  auto engine = engine_;
  if (!engine) {
    // Without an engine the table shows the same state as without a connection, and it does so
    // directly, with no worker.
    apply_positions(false, {});
    return;
  }
  update_pending_ = true;
  using Read = std::pair<bool, std::vector<trading::OpenPosition>>;
  run_in_background<Read>(
      this,
      [engine](std::stop_token) -> Read {
        // The connection is asked about first, and the flag travels with the list. That is how
        // apply_positions tells "not connected" from "connected with no positions", as the list is
        // empty in both cases.
        if (!engine->is_connected()) return {false, {}};
        Read read{true, engine->get_positions()};
        std::vector<std::string> symbols;
        for (const auto& p : read.second) symbols.push_back(p.symbol);
        // Called on the worker, before the list is handed over, because the cells format prices
        // for these same symbols with price_text.
        learn_price_digits(symbols);
        return read;
      },
      [this](Read read) {
        // Cleared whatever the read returned. While it is set, each later call returns at the top
        // of refresh_positions and the table stands still.
        update_pending_ = false;
        apply_positions(read.first, read.second);
      });
}

// Brings the table in line with one list. A disconnected state clears everything, an unchanged
// fingerprint leaves the widgets alone, an empty list shows the message, and any other list is
// merged into the rows that exist. Rows that stay keep their widgets, so their buttons are not
// destroyed under the mouse every 1.5 s.
void PositionManagementDialog::apply_positions(bool connected, const std::vector<trading::OpenPosition>& positions) {
  if (!connected) {
    show_empty_state(QStringLiteral("⚠️ Not connected to MT5"), BRAND_WARNING);
    // Not read: no count and no P/L, rather than a zero the terminal never told.
    total_positions_label->setText(QStringLiteral("Pos: —"));
    total_volume_label->setText(QStringLiteral("Vol: —"));
    set_cell(total_pnl_label, {"P/L: —", "gray"});
    // Nothing is known now: the first list after reconnecting is drawn in full.
    last_fingerprint_.reset();
    // The editor must not offer levels from before the connection was lost: select_for_edit then
    // finds no position and leaves both price fields blank.
    positions_.clear();
    return;
  }
  const Fingerprint fingerprint = positions_fingerprint(positions);
  // An empty optional means that nothing has been drawn yet or that a redraw was asked for, so the
  // comparison is made only when a fingerprint is stored. An empty list has a fingerprint too, so
  // "No open positions" is set once and not at each tick.
  if (last_fingerprint_ && *last_fingerprint_ == fingerprint) return;
  last_fingerprint_ = fingerprint;
  positions_ = positions;
  if (positions.empty()) {
    show_empty_state(QStringLiteral("No open positions"), "gray");
    update_summary(0, 0, 0);
    return;
  }
  if (empty_label) {
    // Deleting the label also takes it out of the layout. Rows then start at index 0, which
    // create_position_row relies on when it computes where to insert. The pointer is cleared so
    // that show_empty_state knows it has to make a new label.
    delete empty_label;
    empty_label = nullptr;
  }
  // First drop the rows whose ticket is no longer in the list. This comes before any row is added,
  // so that position_widgets and the layout agree on the row count when new rows are inserted.
  for (auto it = position_widgets.begin(); it != position_widgets.end();) {
    const bool kept = std::any_of(positions.begin(), positions.end(),
                                  [&](const trading::OpenPosition& p) { return p.ticket == it->first; });
    if (kept) {
      ++it;
    } else {
      // Deleting the card destroys its labels and buttons with it, since they are its children.
      // erase returns the next entry, so the loop does not advance by itself here.
      delete it->second.row;
      it = position_widgets.erase(it);
    }
  }
  double volume = 0;
  // Each P/L is converted to Money before it is added, and only the finished total is turned back
  // into a double for the summary.
  common::Money pnl;
  for (const auto& p : positions) {
    volume += p.volume;
    pnl += common::Money::from_dollars(p.pnl);
    // A known ticket has its cells rewritten in place; an unknown one gets a new row at the end.
    // Rows therefore keep the order in which they first appeared, whatever order the engine
    // delivers.
    auto it = std::find_if(position_widgets.begin(), position_widgets.end(),
                           [&](const auto& r) { return r.first == p.ticket; });
    if (it != position_widgets.end())
      update_position_row(it->second, p);
    else
      create_position_row(p);
  }
  update_summary(positions.size(), volume, pnl.dollars());
}

void PositionManagementDialog::show_empty_state(const QString& message, const char* colour) {
  // The pointers in position_widgets dangle after this loop, so the vector is emptied before
  // anything else can use them.
  for (auto& [ticket, row] : position_widgets) delete row.row;
  position_widgets.clear();
  // The label is missing when rows were shown until now. It is put at index 0, in front of the
  // stretch; when it still exists, only its text and colour change.
  if (!empty_label) {
    empty_label = make_label(rows_layout_->parentWidget(), "", 14, false, colour);
    empty_label->setAlignment(Qt::AlignCenter);
    rows_layout_->insertWidget(0, empty_label);
  }
  empty_label->setText(message);
  set_text_colour(empty_label, colour);
}

void PositionManagementDialog::update_summary(std::size_t count, double total_volume, double total_pnl) {
  total_positions_label->setText(QStringLiteral("Pos: %1").arg(count));
  total_volume_label->setText(QString::fromStdString("Vol: " + common::format_fixed(total_volume, 2)));
  set_cell(total_pnl_label, {"P/L: " + common::signed_money_text(total_pnl), pnl_colour(total_pnl)});
}

// Builds the card for one position. Ticket, symbol, type and entry price are written once here;
// the cells that can change are made empty and filled by update_position_row, so their format is
// kept in one place.
void PositionManagementDialog::create_position_row(const trading::OpenPosition& p) {
  Row r;
  r.row = make_card(rows_layout_->parentWidget(), "position_row", BRAND_CARD, 4);
  auto* h = new QHBoxLayout(r.row);
  h->setContentsMargins(4, 2, 4, 2);
  auto cell = [&](const std::string& text, int size, bool bold, const char* colour, int width) {
    QLabel* l = make_label(r.row, text, size, bold, colour);
    l->setFixedWidth(width);
    h->addWidget(l);
    return l;
  };
  // Whatever is not exactly "BUY" gets the colour used for a sell.
  const bool buy = p.type == "BUY";
  r.ticket = cell(std::to_string(p.ticket), 9, false, "gray", 65);
  r.symbol = cell(p.symbol.empty() ? "N/A" : display_symbol(p.symbol), 10, true, "", 70);
  r.type = cell(p.type, 9, true, buy ? BRAND_SUCCESS : BRAND_ERROR, 40);
  r.volume = cell("", 9, false, "", 45);
  r.entry = cell(price_text(p.symbol, p.entry), 9, false, "gray", 70);
  r.current = cell("", 9, false, "", 70);
  r.sl = cell("", 9, false, "", 60);
  r.tp = cell("", 9, false, "", 60);
  r.pnl = cell("", 9, true, "", 65);
  auto* actions = new QWidget(r.row);
  actions->setFixedWidth(110);
  auto* ah = new QHBoxLayout(actions);
  ah->setContentsMargins(0, 0, 0, 0);
  ah->setSpacing(2);
  r.close = make_button(actions, "✖", 28, 22, 10, false, BRAND_ERROR, "#DC2626");
  r.half = make_button(actions, "50%", 30, 22, 9, false, BRAND_WARNING, "#D97706");
  r.edit = make_button(actions, "✏", 28, 22, 10, false, BRAND_ACCENT, BRAND_ACCENT_HOVER);
  for (QPushButton* b : {r.close, r.half, r.edit}) ah->addWidget(b);
  h->addWidget(actions);
  h->addStretch(1);
  // The buttons capture the ticket by value. The position belongs to a list that is gone by the
  // time of a click, and a Row may move when the vector grows, so neither may be captured by
  // reference.
  const std::int64_t ticket = p.ticket;
  connect(r.close, &QPushButton::clicked, this, [this, ticket] { close_position(ticket); });
  connect(r.half, &QPushButton::clicked, this, [this, ticket] { partial_close_position(ticket, 50); });
  connect(r.edit, &QPushButton::clicked, this, [this, ticket] { select_for_edit(ticket); });
  // The row count is the index just after the last row: with two rows the new one goes to index 2,
  // before the stretch. It must be read before the entry is added below.
  rows_layout_->insertWidget(static_cast<int>(position_widgets.size()), r.row);
  update_position_row(r, p);
  position_widgets.emplace_back(p.ticket, r);
}

// Rewrites the cells that can change during a position's life. It also serves new rows, so it must
// not rely on earlier text in the cells.
void PositionManagementDialog::update_position_row(Row& r, const trading::OpenPosition& p) {
  r.volume->setText(QString::fromStdString(common::format_fixed(p.volume, 2)));
  r.current->setText(QString::fromStdString(price_text(p.symbol, p.current)));
  set_cell(r.sl, {level_text(p.symbol, p.sl), p.sl > 0 ? BRAND_ERROR : "gray"});
  set_cell(r.tp, {level_text(p.symbol, p.tp), p.tp > 0 ? BRAND_SUCCESS : "gray"});
  set_cell(r.pnl, {common::signed_money_text(p.pnl), pnl_colour(p.pnl)});
}

// ---------------------------------------------------------------------------
// Actions

void PositionManagementDialog::set_status(const QString& text, const char* colour) {
  status_label->setText(text);
  set_text_colour(status_label, colour);
}

// Common path of the engine operations: the action runs on a worker with its own hold on the
// engine, then done receives the result and the table is read again. Without an engine neither
// function is called. The template can live in this source file because its callers are all here.
template <class R>
void PositionManagementDialog::run_action(std::function<R(trading::TradingEngine&)> action,
                                          std::function<void(const R&)> done) {
  auto engine = engine_;
  if (!engine) return;
  run_in_background<R>(
      this, [engine, action = std::move(action)](std::stop_token) { return action(*engine); },
      [this, done = std::move(done)](R result) {
        // The outcome is reported first. The fingerprint is then dropped, so the next list to
        // arrive is drawn in full, even when it comes from a read that was already under way and
        // the refresh below starts none.
        done(result);
        last_fingerprint_.reset();
        refresh_positions();
      });
}

void PositionManagementDialog::close_position(std::int64_t ticket) {
  // Tested before the status is set: run_action would do nothing without an engine, and the
  // "Closing" text would stay with no result to replace it. The other actions follow the same
  // rule.
  if (!engine_) return;
  set_status(QStringLiteral("⏳ Closing position %1...").arg(ticket), BRAND_WARNING);
  run_action<trading::CloseResult>([ticket](trading::TradingEngine& e) { return e.close_position(ticket); },
                                   [this, ticket](const trading::CloseResult& r) {
                                     if (r.success)
                                       set_status(QStringLiteral("✅ Position %1 closed successfully").arg(ticket),
                                                  BRAND_SUCCESS);
                                     else
                                       set_status(QString::fromStdString("❌ Failed to close " + std::to_string(ticket) +
                                                                         ": " + r.error),
                                                  BRAND_ERROR);
                                   });
}

// Closes a share of a position, given in percent, and reports the lots that were really closed.
// The worker returns the volume from before the close together with the engine's result, because
// the result alone does not show whether anything is left open.
void PositionManagementDialog::partial_close_position(std::int64_t ticket, double percent) {
  if (!engine_) return;
  set_status(QStringLiteral("⏳ Closing part of position %1...").arg(ticket), BRAND_WARNING);
  struct Partial {
    trading::CloseResult result;
    double volume_before = 0;
  };
  run_action<Partial>(
      [ticket, percent](trading::TradingEngine& e) {
        // The volume before the close tells the user whether the engine had
        // to close all of it (a position too small to split).
        Partial out;
        // If the ticket is not in the list, volume_before stays 0, and the report below leaves out
        // the share and the "of" part.
        for (const auto& p : e.get_positions())
          if (p.ticket == ticket) out.volume_before = p.volume;
        out.result = e.partial_close(ticket, percent);
        return out;
      },
      [this, ticket](const Partial& r) {
        // Three outcomes: refused, closed in full, closed in part. The small 1e-9 absorbs
        // floating-point error when the two volumes are meant to be equal. A 0.01 lot position
        // closed with 0.01 lots counts as full; 0.05 closed with 0.03 counts as part.
        if (!r.result.success) {
          set_status(QString::fromStdString("❌ Partial close failed: " + r.result.error), BRAND_ERROR);
        } else if (r.volume_before > 0 && r.result.volume + 1e-9 >= r.volume_before) {
          // Too small to split: the engine closed all of it, and says so.
          set_status(QString::fromStdString("✅ Position " + std::to_string(ticket) + " closed in full (" +
                                            common::format_fixed(r.result.volume, 2) + " lots could not be split)"),
                     BRAND_SUCCESS);
        } else {
          // The lots the broker closed, and their real share: half of 0.05
          // lots is 0.03 at a step of 0.01, 60 %.
          std::string share;
          // The test also keeps the division away from zero. With 0.05 lots closed out of 0.10 the
          // message reads "Closed 50% of position 7 (0.05 of 0.10 lots)".
          if (r.volume_before > 0)
            share = common::format_fixed(std::round(r.result.volume / r.volume_before * 100.0), 0) + "% of ";
          set_status(QString::fromStdString(
                         "✅ Closed " + share + "position " + std::to_string(ticket) + " (" +
                         common::format_fixed(r.result.volume, 2) +
                         (r.volume_before > 0 ? " of " + common::format_fixed(r.volume_before, 2) : std::string()) +
                         " lots)"),
                     BRAND_SUCCESS);
        }
      });
}

void PositionManagementDialog::close_all_positions() {
  if (!engine_) return;
  // Asked before any status is written, so a cancelled request leaves the status line as it was.
  if (!ask_yes(this, QStringLiteral("Confirm Close All"), QStringLiteral("⚠️ Close ALL open positions?"))) return;
  set_status(QStringLiteral("⏳ Closing all positions..."), BRAND_WARNING);
  run_action<trading::CloseAllResult>(
      [](trading::TradingEngine& e) { return e.close_all_positions(); },
      [this](const trading::CloseAllResult& r) {
        // No failure gives the success colour, also when there was nothing to close. Some closed
        // and some failed gives the warning colour, and failures alone the error colour. The cross
        // below appears only in that last case.
        const char* colour = r.failed == 0 ? BRAND_SUCCESS : r.closed > 0 ? BRAND_WARNING : BRAND_ERROR;
        set_status(QString::fromStdString((r.failed > 0 && r.closed == 0 ? "❌" : "✅") + std::string(" Closed ") +
                                          common::count_text(r.closed, "position") + ", " + std::to_string(r.failed) +
                                          " failed"),
                   colour);
      });
}

void PositionManagementDialog::select_for_edit(std::int64_t ticket) {
  // The levels the position has now (a trailed stop included), not those
  // of the moment its row was made.
  const auto it = std::find_if(positions_.begin(), positions_.end(),
                               [&](const trading::OpenPosition& p) { return p.ticket == ticket; });
  // The ticket is filled in even when the position is no longer in the list. The price fields are
  // emptied first, so levels of a position selected earlier cannot be applied to this one.
  ticket_entry->setText(QString::number(ticket));
  sl_entry->clear();
  tp_entry->clear();
  if (it != positions_.end()) {
    // A level that is not set leaves its field blank, and apply_modification reads a blank field
    // as "leave unchanged", not as zero.
    if (it->sl > 0) sl_entry->setText(QString::fromStdString(price_text(it->symbol, it->sl)));
    if (it->tp > 0) tp_entry->setText(QString::fromStdString(price_text(it->symbol, it->tp)));
  }
  set_status(QStringLiteral("📝 Selected position %1 for editing").arg(ticket), BRAND_ACCENT);
}

// Checks the three fields in turn and stops at the first bad one with its own message, so nothing
// reaches the engine unless the whole input is valid.
void PositionManagementDialog::apply_modification() {
  if (!engine_) return;
  const auto ticket = parse_ticket(trimmed(ticket_entry->text()));
  if (!ticket) {
    set_status(QStringLiteral("❌ Invalid ticket number"), BRAND_ERROR);
    return;
  }
  // An empty optional means the field was blank and the level stays as it is. A typed "0" is a
  // value and is passed on as zero.
  std::optional<double> sl, tp;
  if (const std::string s = trimmed(sl_entry->text()); !s.empty()) {
    sl = parse_price(s);
    if (!sl) {
      set_status(QStringLiteral("❌ Invalid SL value"), BRAND_ERROR);
      return;
    }
  }
  if (const std::string s = trimmed(tp_entry->text()); !s.empty()) {
    tp = parse_price(s);
    if (!tp) {
      set_status(QStringLiteral("❌ Invalid TP value"), BRAND_ERROR);
      return;
    }
  }
  // Both fields blank would ask the engine to change nothing, so the user is told and no request
  // is sent.
  if (!sl && !tp) {
    set_status(QStringLiteral("⚠️ Enter SL or TP to modify"), BRAND_WARNING);
    return;
  }
  set_status(QStringLiteral("⏳ Modifying position %1...").arg(*ticket), BRAND_WARNING);
  const std::int64_t t = *ticket;
  run_action<trading::ModifyResult>(
      [t, sl, tp](trading::TradingEngine& e) { return e.modify_position(t, sl, tp); },
      [this, t, sl, tp](const trading::ModifyResult& r) {
        if (!r.success) {
          // The engine's refusal already reads "Modify failed: <reason>".
          const std::string prefix = "Modify failed: ";
          // rfind with start position 0 can match only at the beginning, so this is a "starts
          // with" test. It keeps the prefix from appearing twice.
          const bool prefixed = r.error.rfind(prefix, 0) == 0;
          set_status(QString::fromStdString("❌ " + (prefixed ? r.error : prefix + r.error)), BRAND_ERROR);
          return;
        }
        // A zero level takes the stop or target away: it is reported so.
        auto said = [](const std::optional<double>& v) {
          // The order of the tests matters, as the value may be read only once it is known to
          // exist. With SL "0" and TP blank the message ends in "SL=removed, TP=unchanged".
          return !v ? std::string("unchanged") : *v == 0 ? std::string("removed") : common::float_repr(*v);
        };
        set_status(QString::fromStdString("✅ Position " + std::to_string(t) + " modified: SL=" + said(sl) +
                                          ", TP=" + said(tp)),
                   BRAND_SUCCESS);
      });
}

}  // namespace corvantis::gui

// The dashboard's live views: the signal log, the engine's callbacks and
// their dispatch, the market scanner, the positions panel and the signal
// badge.
#include <algorithm>
#include <cmath>
#include <set>

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

#include "app/common/trading_settings.h"
#include "app/common/logging.h"
#include "app/common/pytext.h"
#include "app/gui/shell/corvantis_app.h"
#include "app/gui/pages/dashboard.h"
#include "app/gui/pages/dashboard_text.h"
#include "app/gui/shell/widget_kit.h"
#include "app/gui/shell/engine_access.h"
#include "app/gui/dialogs/manual_trade_dialog.h"
#include "app/gui/dialogs/position_dialog.h"
#include "app/gui/shell/utils.h"
#include "app/trading/market/data_fetcher.h"
#include "app/trading/engine/engine.h"
#include "app/trading/positions/open_position.h"
#include "platform/mt5/terminal.h"

namespace corvantis::gui {

namespace {

std::shared_ptr<spdlog::logger> logger() { return common::get_logger("CorvantisPro"); }

// Maps a log tag to its text colour. A tag the list does not know falls through to the normal text
// colour, so a new tag still gives a readable line. "time" colours the clock in front of each
// line.
const char* tag_colour(const std::string& tag) {
  if (tag == "info") return "#9CA3AF";
  if (tag == "signal") return BRAND_PRIMARY;
  if (tag == "trade") return BRAND_SUCCESS;
  if (tag == "profit_lock") return "#FFD700";
  if (tag == "stoploss" || tag == "error") return BRAND_ERROR;
  if (tag == "warning") return BRAND_WARNING;
  if (tag == "time") return "#6B7280";
  return BRAND_TEXT;
}

// Reads the configuration anew on each call, so an edited pair list counts from the next call. A
// missing "symbols" entry gives the default pairs; an entry that is not an array gives an empty
// list, which callers must handle.
std::vector<std::string> configured_pairs() {
  const OrderedJson pairs = member_or(load_config(), "symbols", OrderedJson(common::DEFAULT_PAIRS()));
  std::vector<std::string> out;
  if (pairs.is_array())
    for (const auto& p : pairs) out.push_back(common::py_str(p));
  return out;
}

// Clock reading in seconds with its fraction. _update_symbol_analysis uses only the difference
// between two readings, for its throttle.
double seconds_now() {
  return std::chrono::duration<double>(common::now().time_since_epoch()).count();
}

// Broker names with a suffix ("EURUSD.r") match the pair's row.
bool symbol_matches(const std::string& row, const std::string& reported) {
  // Tested both ways round because either side may carry the longer name: row "EURUSD" is found in
  // reported "EURUSD.r", and a row "EURUSD.r" contains a reported "EURUSD".
  return reported.find(row) != std::string::npos || row.find(reported) != std::string::npos;
}

// Gives null once the page has been destroyed, so every caller tests the result. The static_cast
// checks nothing: the guard must have been made from a DashboardFrame.
DashboardFrame* page_of(const QPointer<QObject>& guard) { return static_cast<DashboardFrame*>(guard.data()); }

}  // namespace

// ---------------------------------------------------------------------------
// Signal log

void DashboardFrame::log_signal_line(const QString& time, const QString& message, const std::string& log_type) {
  // Writes through a cursor of its own on the document, so the box's visible cursor and any
  // selection the user made are not the ones being moved.
  QTextDocument* doc = signal_textbox->document();
  QTextCursor cursor(doc);
  cursor.movePosition(QTextCursor::End);
  // A cleared document still holds one empty block. The first line is written into that block; a
  // new block is started only when there is text already, otherwise the log would begin with a
  // blank line.
  if (doc->blockCount() > 1 || !doc->firstBlock().text().isEmpty()) cursor.insertBlock();
  if (!time.isEmpty()) {
    QTextCharFormat time_format;
    time_format.setForeground(QColor(QLatin1String(tag_colour("time"))));
    cursor.insertText(QStringLiteral("[%1] ").arg(time), time_format);
  }
  QTextCharFormat format;
  format.setForeground(QColor(QLatin1String(tag_colour(log_type))));
  // A line break in the message makes further lines, each counted against
  // the 50-line limit of the box.
  cursor.insertText(message, format);
}

// Adds a line with the local time and scrolls to it. While signal_log_has_content_ is false the
// box holds only placeholder text, so the first real line clears it before it is written.
void DashboardFrame::add_signal_log(const std::string& message, const std::string& log_type) {
  if (!signal_log_has_content_) {
    signal_textbox->clear();
    signal_log_has_content_ = true;
  }
  const common::DateTime t = common::to_local(common::now());
  const QString time = QStringLiteral("%1:%2:%3")
                           .arg(t.hour, 2, 10, QLatin1Char('0'))
                           .arg(t.minute, 2, 10, QLatin1Char('0'))
                           .arg(t.second, 2, 10, QLatin1Char('0'));
  log_signal_line(time, QString::fromStdString(message), log_type);
  // Runs after the insert, when the scroll bar's maximum already counts the new line. The view
  // jumps to the end on each entry, even if the user had scrolled up.
  signal_textbox->verticalScrollBar()->setValue(signal_textbox->verticalScrollBar()->maximum());
}

void DashboardFrame::clear_signal_log() {
  signal_textbox->clear();
  log_signal_line(QString(), QStringLiteral("Log cleared"), "info");
  // Stays false although a line is on show: "Log cleared" is a placeholder, and the next
  // add_signal_log wipes it instead of writing below it.
  signal_log_has_content_ = false;
}

// Gives one string per text block, not per entry: a message with a line break yields several
// strings, and an empty log yields one empty string.
QStringList DashboardFrame::signal_log_lines() const {
  QStringList out;
  for (QTextBlock b = signal_textbox->document()->firstBlock(); b.isValid(); b = b.next()) out << b.text();
  return out;
}

// One step of the demonstration feed, which arms its own timer for the next. Both early returns
// leave the timer unarmed, so once trading stops or the engine runs the feed ends, and it takes a
// new call to start it again.
void DashboardFrame::start_live_updates() {
  if (!is_trading_) return;
  if (trading_engine_ && trading_engine_->is_running()) return;
  const auto pairs = configured_pairs();
  ++demo_cycle_;
  // Simulated activity: every line says so.
  activity_label->setText(QStringLiteral("Demo mode | Scanning %1 pairs | Cycle #%2").arg(pairs.size()).arg(demo_cycle_));
  if (!pairs.empty()) {
    auto uniform = [this](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); };
    auto whole = [this](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); };
    // The upper bound size() - 1 is valid only inside the check for an empty list; with no pairs
    // the unsigned subtraction would wrap to a huge index.
    const std::string pair = pairs[std::uniform_int_distribution<std::size_t>(0, pairs.size() - 1)(rng_)];
    const std::string demo = "[Demo] ";
    // The four kinds of line take turns by the cycle number: cycle 5 gives 5 % 4 = 1, an RSI line,
    // cycle 6 a spread line, cycle 7 a strategy line and cycle 8 an ML line.
    switch (demo_cycle_ % 4) {
      case 0: {
        const int confidence = whole(45, 75);
        const char* trends[] = {"bullish", "bearish", "neutral"};
        add_signal_log(demo + "🤖 ML Analysis: " + pair + " trend=" + trends[whole(0, 2)] +
                       ", confidence=" + std::to_string(confidence) + "%");
        break;
      }
      case 1: {
        const double rsi = uniform(25.0, 75.0);
        const std::string r = common::format_fixed(rsi, 1);
        // The limits are tested on the unrounded value, not on the text: 34.96 is printed as
        // "35.0" and still counts as approaching oversold.
        if (rsi < 35) add_signal_log(demo + "📊 " + pair + ": RSI " + r + " - Approaching oversold zone", "signal");
        else if (rsi > 65) add_signal_log(demo + "📊 " + pair + ": RSI " + r + " - Approaching overbought zone", "signal");
        else add_signal_log(demo + "📈 " + pair + ": RSI " + r + " - Neutral zone, waiting...");
        break;
      }
      case 2:
        add_signal_log(demo + "📉 " + pair + ": Spread " + common::format_fixed(uniform(0.5, 2.5), 1) + " pips | ATR " +
                       common::format_fixed(uniform(0.0006, 0.0015), 5));
        break;
      default: {
        const char* strategies[] = {"Momentum", "Mean Reversion", "Trend Following", "Breakout"};
        add_signal_log(demo + "🔍 " + pair + ": " + strategies[whole(0, 3)] + " strategy score=" +
                       std::to_string(whole(40, 80)) + "%");
      }
    }
    // Comes on top of the cycle's regular line, in about 8 of 100 cycles. With a step every 4
    // seconds that is one simulated signal in roughly 50 seconds.
    if (uniform(0.0, 1.0) < 0.08) {
      const bool buy = whole(0, 1) == 0;
      add_signal_log(demo + (buy ? "🟢" : "🔴") + " Signal detected: " + pair + (buy ? " BUY" : " SELL") +
                         " (Conf: " + std::to_string(whole(62, 82)) + "%) - Validating...",
                     "signal");
    }
  }
  // Made once and owned by the page. Starting a single-shot timer that is already pending restarts
  // its wait, so a second call to start_live_updates cannot set two feeds going side by side.
  if (!update_timer_) {
    update_timer_ = new QTimer(this);
    update_timer_->setSingleShot(true);
    connect(update_timer_, &QTimer::timeout, this, [this] { start_live_updates(); });
  }
  update_timer_->start(4000);
}

// ---------------------------------------------------------------------------
// Engine callbacks: each only hands the event to the GUI thread.

void DashboardFrame::post_status(const QPointer<QObject>& page, const trading::StatusUpdate& update) {
  // The update is copied into the closure because the engine's object need not live until the GUI
  // thread gets to it. The page is looked up again when the closure runs, not when it is posted:
  // if it has gone by then, the event is dropped.
  post_to_gui(page, [page, update] {
    if (auto* p = page_of(page)) p->_update_from_engine(update);
  });
}

void DashboardFrame::post_error(const QPointer<QObject>& page, const trading::EngineError& error) {
  // Takes along only the error's text, the one part that is shown.
  post_to_gui(page, [page, text = error.error] {
    if (auto* p = page_of(page)) p->add_signal_log("❌ " + text, "error");
  });
}

void DashboardFrame::post_mode(const QPointer<QObject>& page, const trading::ModeChange& change) {
  // The mode is turned into a std::string here, so the closure owns its text.
  post_to_gui(page, [page, mode = std::string(trading::to_string(change.mode)), reason = change.reason] {
    if (auto* p = page_of(page)) p->_update_mode_display(mode, reason);
  });
}

// Turns one trade event into up to four separate GUI updates: the scanner mark, the log line, the
// notification and a fresh read of the account. The log line is posted for each event that could
// be formatted; the others depend on what the event holds.
void DashboardFrame::post_trade(const QPointer<QObject>& page, const trading::TradeEvent& event) {
  // Formatted on the reporting thread; a malformed event throws here and the
  // engine's reporter logs it.
  TradeEventLines lines = trade_event_lines(event.data);
  // With several accounts traded, each line says which one it is about.
  if (event.login && event.pass_accounts > 1) {
    const std::string whose = " · account " + std::to_string(*event.login);
    lines.line += whose;
    if (lines.toast) *lines.toast += whose;
  }
  // mark refers into the local lines object, so the closure captures the value itself; a captured
  // reference would dangle once this method returns.
  if (const auto& mark = lines.scanner_mark)
    post_to_gui(page, [page, mark = *mark] {
      if (auto* p = page_of(page)) p->_update_symbol_signal(mark.symbol, mark.action, mark.confidence);
    });
  post_to_gui(page, [page, line = lines.line, tag = lines.tag] {
    if (auto* p = page_of(page)) p->add_signal_log(line, tag);
  });
  if (lines.toast)
    post_to_gui(page, [page, toast = *lines.toast] {
      if (auto* p = page_of(page))
        if (p->app()) p->app()->show_notification(QString::fromStdString(toast));
    });
  // An order filled or a position closed: the cards and the positions list
  // are read again from the terminal together, not at the next pass.
  static const std::set<std::string> moves{"trade_executed", "position_closed", "partial_close", "loss_limit_close",
                                           "reversal"};
  if (moves.count(event.type()))
    post_to_gui(page, [page] {
      if (auto* p = page_of(page)) p->check_mt5_connection_status();
    });
}

// These four are the page's own entry points. Each passes guard_ instead of this, so nothing that
// is posted holds a bare pointer to the page.
void DashboardFrame::_on_engine_status(const trading::StatusUpdate& update) { post_status(guard_, update); }
void DashboardFrame::_on_engine_trade(const trading::TradeEvent& event) { post_trade(guard_, event); }
void DashboardFrame::_on_engine_error(const trading::EngineError& error) { post_error(guard_, error); }
void DashboardFrame::_on_mode_change(const trading::ModeChange& change) { post_mode(guard_, change); }

// Runs on the GUI thread and picks the display changes by the status text. A status that no branch
// knows is still recorded in _last_engine_status but changes nothing on screen. login_failure_ and
// engine_figures_of_ carry over from one report to the next and decide what later reports have to
// undo.
void DashboardFrame::_update_from_engine(const trading::StatusUpdate& update) {
  const std::string& status = update.status;
  _last_engine_status = status;
  if (status == "connected") {
    const std::string login = update.account ? std::to_string(update.account->login) : "Unknown";
    // Goes up whenever a report itself sets the connection display: here, on a failed login, on a
    // disconnect and on a stop that lost the connection. Ordinary running reports leave it alone.
    ++connection_reports_;
    // A login that failed before works now.
    const bool failed_before = login_failure_.has_value();
    // Must come after failed_before is read: once it is reset, nothing here would tell that the
    // bot status still shows "Login Failed". A paused bot does not get "Bot Running" back.
    login_failure_.reset();
    if (failed_before && is_trading_ && !is_paused) set_bot_status(BRAND_SUCCESS, QStringLiteral("Bot Running"));
    set_connected(true, update.account ? update.account->to_json() : OrderedJson::object());
    activity_label->setText(QString::fromStdString("Connected to MT5 (" + login + ")"));
    set_text_colour(activity_label, "gray");
    add_signal_log("✅ MT5 Connected: Account " + login);
  } else if (status == "login_failed") {
    // Never "running" or "connected" on a login that failed: the engine
    // trades nothing until its account logs in.
    ++connection_reports_;
    // Kept beyond this report: its presence tells a later "connected" report or running pass that
    // there is a failure display to take back.
    login_failure_ = update.detail;
    set_connection_indicator(BRAND_ERROR, QStringLiteral("MT5: Login failed"));
    activity_label->setText(QString::fromStdString("❌ " + update.detail));
    set_text_colour(activity_label, BRAND_ERROR);
    if (is_trading_) {
      set_bot_status(BRAND_ERROR, QStringLiteral("Login Failed"));
      // Written straight to the label, past _update_mode_display, because this is no mode of the
      // engine. The next mode change or running report replaces it.
      set_cell(bot_mode_label, {"[NOT TRADING]", BRAND_ERROR});
    }
    // The account's record no longer says it is connected: the account bar
    // shows that at once, not at its next refresh.
    if (account_selector_) account_selector_->_update_account_details();
  } else if (status == "running") {
    // The report that trading has started carries no pass: it says nothing
    // about balances, so the cards keep what they show.
    if (!update.running) {
      // login_failure_ is not touched on this path: only a report with a pass in it shows that the
      // login works.
      _update_mode_display("trading");
      check_market_status();
      return;
    }
    const trading::RunningStatus& running = *update.running;
    // A pass ran on the engine's account: its login works.
    if (login_failure_) {
      login_failure_.reset();
      if (is_trading_ && !is_paused) set_bot_status(BRAND_SUCCESS, QStringLiteral("Bot Running"));
      _check_mt5_connection_once();  // the chip names the terminal's account again
    }
    // The pairs the report's accounts trade, as the report says: the
    // engine's settings at this moment hold the limits of whichever
    // account the cycle is on.
    const std::size_t pairs = running.symbols.size();
    // A pass without account figures skips this whole block, so the cards, the positions list and
    // their caption keep the last values and go on matching one another. The activity line below
    // is still rewritten.
    if (const auto& account = running.account) {
      // The cards, their title and the list: all of the accounts the report
      // is of, from this one report.
      engine_figures_of_ = account->of.logins;
      // The day's P/L (booked today and floating); nothing, shown as not
      // known, when the engine cannot tell it.
      update_stats(account->balance, account->equity, static_cast<int>(running.positions.size()), running.daily_pl);
      // Not known while one account's books are not.
      show_trades_today(running.daily_trades, running.max_trades_per_day);
      _update_positions_display(running.positions);
      figures_source->setText(QString::fromStdString(figures_source_text(account->of.logins, running.account_count,
                                                                         FiguresFrom::ENGINE)));
    }
    // A bot that opens nothing says why: the warm-up, the hours, the
    // cooldowns, the day's limit.
    std::string activity = "Open positions: " + std::to_string(running.positions.size()) + "/" +
                           std::to_string(running.max_positions) + " | Scanning " + std::to_string(pairs) + " pairs";
    std::optional<std::string> waiting;
    // The reason is an extra: if it cannot be worked out, the pass still shows its counts, such as
    // "Open positions: 2/5 | Scanning 8 pairs". When there is one, it goes in front of that text.
    try {
      waiting = waiting_reason(running, trading_hours());
    } catch (const std::exception& e) {
      logger()->debug("Waiting reason unavailable: {}", e.what());
    }
    if (waiting) activity = *waiting + " | " + activity;
    // Each order that waits for the broker's books, on a line of its own.
    for (const auto& line : running.orders_in_flight) activity += "\n⏳ " + line;
    activity_label->setText(QString::fromStdString(activity));
    // The || binds before the ?:, so either a waiting reason or one order in flight is enough for
    // the warning colour.
    set_text_colour(activity_label, waiting || !running.orders_in_flight.empty() ? BRAND_WARNING : "gray");
    // Has to run before _update_symbol_analysis, which skips rows marked as not traded. The other
    // way round, a pair that has just come back would miss this report's values.
    _mark_untraded_rows(running.symbols);
    if (!running.symbols_data.empty()) _update_symbol_analysis(running.symbols_data);
    // No reason is passed, so the label is refreshed on each pass without a new line in the log.
    _update_mode_display(trading::to_string(running.mode));
    check_market_status();
  } else if (status == "initializing") {
    activity_label->setText(QStringLiteral("Initializing trading components..."));
  } else if (status == "stopped") {
    // From now on the cards show what the terminal reads again.
    engine_figures_of_.reset();
    // Stopping keeps the terminal connection: the chip changes only when the
    // engine has really lost it.
    if (!trading_engine_ || !trading_engine_->is_connected()) {
      ++connection_reports_;
      set_connected(false, std::nullopt);
    }
    activity_label->setText(QStringLiteral("Bot stopped"));
    // A stop the page did not ask for (a chat command, a failure): the
    // controls follow the engine instead of showing Running.
    if (is_trading_ && !start_in_flight_ && trading_engine_ && !trading_engine_->is_running()) {
      set_controls_stopped();
      activity_label->setText(QStringLiteral("Bot stopped"));
      add_signal_log("⏹️ Trading stopped by the engine", "warning");
    }
  } else if (status == "disconnected") {
    engine_figures_of_.reset();
    ++connection_reports_;
    // Only the connection and the source of the figures change here; is_trading_ and the controls
    // stay as they were.
    set_connected(false, std::nullopt);
    activity_label->setText(QStringLiteral("Disconnected from MT5"));
  }
}

void DashboardFrame::_update_mode_display(const std::string& mode, const std::string& reason) {
  std::string upper = mode;
  // Takes unsigned char because toupper is undefined for negative values. The colour is looked up
  // with the mode as it came, not with the capitals.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  set_cell(bot_mode_label, {"[" + upper + "]", mode_colour(mode)});
  if (!reason.empty()) add_signal_log("📊 Mode: " + upper + " - " + reason);
}

// ---------------------------------------------------------------------------
// Scanner

void DashboardFrame::_init_symbol_table() {
  // Empties only the list of pointers, not the row widgets on screen. To build the table a second
  // time, go through reinit_symbol_table, which deletes those widgets first.
  symbol_rows.clear();
  const auto pairs = configured_pairs();
  const auto& columns = scanner_columns();
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    auto* row = new QWidget(symbol_table_frame);
    row->setObjectName(QStringLiteral("scanner_row"));
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(3, 0, 3, 0);
    // Takes its width from the scanner_columns entry of the same index, so the indexes 0 to 5 used
    // below must keep the order of that table.
    auto cell = [&](std::size_t column, const std::string& text, int size, bool bold, const char* colour,
                    bool centred = true) {
      QLabel* l = make_label(row, text, size, bold, colour);
      l->setFixedWidth(columns[column].second);
      if (centred) l->setAlignment(Qt::AlignCenter);
      h->addWidget(l);
      return l;
    };
    cell(0, pairs[i], 10, true, BRAND_PRIMARY, false);
    SymbolTableRow r;
    r.price = cell(1, "-- / --", 9, false, "");
    // With a fixed-width font the price keeps its width while its digits change.
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    fixed.setPixelSize(11);
    r.price->setFont(fixed);
    r.rsi = cell(2, "--", 9, true, "");
    r.atr = cell(3, "--", 9, false, "gray");
    r.trend = cell(4, "--", 9, false, "");
    r.signal = cell(5, "● WAIT", 9, true, "gray");
    h->addStretch(1);
    symbol_layout_->addWidget(row);
    // The row keeps plain pointers to the labels; the labels belong to the row widget and die with
    // it.
    symbol_rows.emplace_back(pairs[i], r);
  }
  learn_scanner_digits();
}

// Draws from the stored numbers, so a price can be shown again with the right digits without a new
// tick. Zero means not known and leaves the text as it is. The demo values are never stored in the
// row, so a redraw does not touch them.
void DashboardFrame::draw_scanner_prices(const std::string& pair, SymbolTableRow& row) {
  if (row.bid != 0 && row.ask != 0) row.price->setText(QString::fromStdString(bid_ask_text(pair, row.bid, row.ask)));
  if (row.atr_value != 0) row.atr->setText(QString::fromStdString(price_text(pair, row.atr_value)));
}

void DashboardFrame::learn_scanner_digits() {
  std::vector<std::string> pairs;
  for (const auto& [name, row] : symbol_rows) pairs.push_back(name);
  // Walks the rows that exist when the digits arrive, not those that existed when they were asked
  // for, so a table rebuilt in between does no harm.
  learn_price_digits_in_background(this, pairs, [this] {
    for (auto& [name, row] : symbol_rows) draw_scanner_prices(name, row);
  });
}

void DashboardFrame::reinit_symbol_table() {
  // Direct children only: deleting a row also deletes its labels, and a recursive list would still
  // hold pointers to them. The stale label pointers in symbol_rows are dropped right after, before
  // anything can use them.
  for (QWidget* child : symbol_table_frame->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) delete child;
  symbol_rows.clear();
  _init_symbol_table();
}

// Chooses between three states: idle when not trading, a status line only when there is an engine,
// and simulated rows when there is none.
void DashboardFrame::_update_symbol_table_tick() {
  if (!is_trading_) {
    set_cell(scanner_status, {"● Idle", "gray"});
    for (auto& [name, row] : symbol_rows) {
      set_cell(row.signal, wait_cell());
      row.signal->setToolTip(QString());
      row.traded = true;  // the next run's reports say again what is scanned
    }
    return;
  }
  if (trading_engine_) {
    // Only the engine's own values are shown: until a report brings them the
    // rows keep what they have and the status says that data is awaited.
    const bool fed = trading_engine_->is_running() && scanner_fed_;
    set_cell(scanner_status, fed ? Cell{"● Scanning", BRAND_SUCCESS} : Cell{"● Waiting for market data", BRAND_WARNING});
    return;
  }
  // Demonstration mode (no engine): simulated values, marked as such.
  set_cell(scanner_status, {"● Demo data (simulated)", BRAND_WARNING});
  auto uniform = [this](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); };
  static const std::map<std::string, std::pair<double, double>> base = {
      {"EURUSD", {1.0848, 1.0852}}, {"GBPUSD", {1.2648, 1.2652}}, {"USDCAD", {1.3498, 1.3502}},
      {"USDJPY", {148.48, 148.52}}, {"AUDUSD", {0.6548, 0.6552}}, {"NZDUSD", {0.6148, 0.6152}},
      {"EURJPY", {160.5, 160.54}},  {"GBPJPY", {187.5, 187.54}}};
  for (auto& [name, row] : symbol_rows) {
    const auto it = base.find(name);
    // A pair without a base price starts from 1.0 / 1.0002. One offset is added to both sides
    // below, so the simulated spread stays that of the base.
    const auto [bid0, ask0] = it == base.end() ? std::pair{1.0, 1.0002} : it->second;
    const double offset = uniform(-0.0015, 0.0015);
    const double rsi = 50 + uniform(-30, 30);
    const double atr = uniform(0.0006, 0.0015);
    const double trend = uniform(-1, 1);
    row.price->setText(QString::fromStdString(bid_ask_text(name, bid0 + offset, ask0 + offset)));
    set_cell(row.rsi, {common::format_fixed(rsi, 1), rsi_colour(rsi)});
    row.atr->setText(QString::fromStdString(price_text(name, atr)));
    set_cell(row.trend, trend > 0.3 ? trend_cell("UP") : trend < -0.3 ? trend_cell("DOWN") : trend_cell("FLAT"));
    // The signal needs only the sign of the trend, while the trend cell needs more than 0.3. RSI
    // 28 with trend 0.2 shows FLAT and BUY; RSI 28 with trend -0.5 shows DOWN and only WATCH.
    if (rsi < 30 && trend > 0) set_cell(row.signal, {"🟢 BUY", BRAND_SUCCESS});
    else if (rsi > 70 && trend < 0) set_cell(row.signal, {"🔴 SELL", BRAND_ERROR});
    else if (rsi < 35 || rsi > 65) set_cell(row.signal, {"🟡 WATCH", BRAND_WARNING});
    else set_cell(row.signal, wait_cell());
  }
}

void DashboardFrame::_mark_untraded_rows(const std::vector<std::string>& scanned) {
  for (auto& [name, row] : symbol_rows) {
    const bool traded = std::any_of(scanned.begin(), scanned.end(),
                                    [&name = name](const std::string& pair) { return symbol_matches(name, pair); });
    // Acts only on a change. Without this, each pass would put the signal of every traded row back
    // to WAIT and wipe its cooldown or hint.
    if (traded == row.traded) continue;
    row.traded = traded;
    if (traded) {
      set_cell(row.signal, wait_cell());
      row.signal->setToolTip(QString());
      continue;
    }
    // What it showed came from scans that no longer run: none of it stays.
    row.bid = row.ask = row.atr_value = 0;
    // The stored numbers are zero by now, so a later redraw for new digits leaves these
    // placeholders standing.
    row.price->setText(QStringLiteral("-- / --"));
    set_cell(row.rsi, {"--", ""});
    row.atr->setText(QStringLiteral("--"));
    set_cell(row.trend, {"--", ""});
    set_cell(row.signal, {"○ NOT TRADED", "gray"});
    row.signal->setToolTip(QStringLiteral("The account's own pairs leave this pair out: the bot does not scan it"));
  }
}

void DashboardFrame::_update_symbol_analysis(
    const std::vector<std::pair<std::string, trading::ScannerSymbolData>>& symbols_data) {
  const double now = seconds_now();
  // At most one update a second; a report that comes sooner is dropped, not queued. After one
  // taken at 10.0, a report at 10.6 is skipped and one at 11.0 is taken.
  if (now - last_analysis_update_ < 1.0) return;
  last_analysis_update_ = now;
  learn_scanner_digits();
  for (const auto& [pair, d] : symbols_data) {
    const auto row_it = std::find_if(symbol_rows.begin(), symbol_rows.end(),
                                     [&pair = pair](const auto& r) { return symbol_matches(r.first, pair); });
    if (row_it == symbol_rows.end() || !row_it->second.traded) continue;
    SymbolTableRow& row = row_it->second;
    // Set only past the row check, so reports that match no traded row leave the status at waiting
    // for data.
    scanner_fed_ = true;
    // Both sides are taken together or not at all, so a row never pairs a new bid with an old ask.
    // A zero counts as missing and keeps the last price; RSI and ATR below follow the same rule.
    if (d.bid != 0 && d.ask != 0) row.bid = d.bid, row.ask = d.ask;
    const trading::QuickIndicators* q = d.indicators ? &*d.indicators : nullptr;
    if (q && q->rsi != 0) set_cell(row.rsi, {common::format_fixed(q->rsi, 1), rsi_colour(q->rsi)});
    if (q && q->atr != 0) row.atr_value = q->atr;
    draw_scanner_prices(row_it->first, row);
    if (q && !q->trend.empty()) set_cell(row.trend, trend_cell(q->trend));
    // A cooldown outranks the scan's hint, since no trade can follow from the hint while it lasts.
    // With neither, the cell keeps what it shows.
    if (d.cooldown_minutes) {
      set_cell(row.signal, cooldown_cell(*d.cooldown_minutes));
      row.signal->setToolTip(QStringLiteral("Traded recently: no new trade on this pair for %1 min")
                                 .arg(QString::fromStdString(common::format_fixed(*d.cooldown_minutes, 0))));
    } else if (q && !q->signal_hint.empty()) {
      set_cell(row.signal, hint_cell(q->signal_hint));
      row.signal->setToolTip(QString());
    }
  }
}

// Shows an event's signal ahead of the next scan. Neither mark is lasting: the next table tick
// rewrites the status, and the next hint or cooldown for the pair rewrites the cell.
void DashboardFrame::_update_symbol_signal(const std::string& symbol, const std::string& action, double confidence) {
  const auto row_it = std::find_if(symbol_rows.begin(), symbol_rows.end(),
                                   [&](const auto& r) { return symbol_matches(r.first, symbol); });
  if (row_it == symbol_rows.end()) return;
  set_cell(row_it->second.signal, signal_mark_cell(action, confidence));
  set_cell(scanner_status, {"● Signal: " + symbol, BRAND_SUCCESS});
}

// Reads prices and hourly candles from the terminal on a background thread and fills the rows on
// the GUI thread. RowValues carries plain values between the two, so the worker never touches a
// widget.
void DashboardFrame::_update_symbol_table_from_engine() {
  struct RowValues {
    std::string pair;
    bool has_tick = false;
    double bid = 0, ask = 0;
    std::optional<CandleIndicators> indicators;
  };
  std::vector<std::string> pairs;
  // The names are copied out because symbol_rows belongs to the GUI thread and may be rebuilt
  // while the worker runs.
  for (const auto& [name, row] : symbol_rows) pairs.push_back(name);
  // This shared pointer keeps the engine alive until the worker is done, even if the page lets go
  // of it.
  auto engine = trading_engine_;
  run_in_background<std::vector<RowValues>>(
      this,
      [pairs, engine](std::stop_token) {
        std::vector<RowValues> out;
        try {
          auto terminal = mt5::terminal();
          // An empty result leaves all rows as they are. An exception further down returns the
          // pairs read so far, and the remaining rows keep their values.
          if (!terminal || !terminal->terminal_info()) return out;
          const auto fetcher = engine ? engine->data_fetcher() : nullptr;
          learn_price_digits(*terminal, pairs);
          for (const auto& pair : pairs) {
            RowValues v;
            v.pair = pair;
            // The terminal is asked under the broker's name, but v.pair keeps the row's name,
            // which the GUI side uses to find the row again by exact match.
            const std::string broker = fetcher ? fetcher->resolve_symbol(pair) : pair;
            // MetaTrader delivers ticks only for symbols selected in its Market Watch, so this
            // comes before the tick is read.
            terminal->symbol_select(broker, true);
            const auto tick = terminal->symbol_info_tick(broker);
            if (tick) {
              v.has_tick = true;
              v.bid = tick->bid;
              v.ask = tick->ask;
              const auto rates = terminal->copy_rates_from_pos(broker, mt5::TIMEFRAME_H1, 0, 50);
              // With fewer than 14 candles the indicators stay empty: the row then shows its
              // price, dashes for the rest and WAIT.
              if (rates && rates->size() >= 14) {
                std::vector<double> close, high, low;
                for (const auto& r : *rates) {
                  close.push_back(r.close);
                  high.push_back(r.high);
                  low.push_back(r.low);
                }
                v.indicators = candle_indicators(close, high, low);
              }
            }
            out.push_back(v);
          }
        } catch (const std::exception& e) {
          logger()->debug("Symbol table update error: {}", e.what());
        }
        return out;
      },
      [this](std::vector<RowValues> values) {
        for (const auto& v : values) {
          const auto row_it = std::find_if(symbol_rows.begin(), symbol_rows.end(),
                                           [&](const auto& r) { return r.first == v.pair; });
          // The row may have been removed or marked as not traded since the read began; such a
          // result is dropped.
          if (row_it == symbol_rows.end() || !row_it->second.traded) continue;
          SymbolTableRow& row = row_it->second;
          if (!v.has_tick) {
            row.bid = row.ask = 0;
            row.price->setText(QStringLiteral("-- / --"));
            set_cell(row.signal, {"●  N/A", "gray"});
            continue;
          }
          row.bid = v.bid;
          row.ask = v.ask;
          draw_scanner_prices(v.pair, row);
          if (!v.indicators) {
            set_cell(row.rsi, {"--", "white"});
            row.atr_value = 0;
            row.atr->setText(QStringLiteral("--"));
            set_cell(row.trend, {"--", "gray"});
            set_cell(row.signal, hint_cell("WAIT"));
            continue;
          }
          const CandleIndicators& i = *v.indicators;
          set_cell(row.rsi, {common::format_fixed(i.rsi, 1), rsi_colour(i.rsi)});
          row.atr_value = i.atr;
          // Drawn a second time now that atr_value is from this reading. The first draw had to
          // come earlier, because a row without indicators leaves the loop before this point.
          draw_scanner_prices(v.pair, row);
          set_cell(row.trend, i.trend_pct > 0.1    ? trend_cell("UP")
                              : i.trend_pct < -0.1 ? trend_cell("DOWN")
                                                   : trend_cell("FLAT"));
          // As in the demo rows, the sign of the trend is enough here, while the cell above needs
          // more than 0.1 either way: RSI 72 with -0.05 shows FLAT and SELL, RSI 72 with 0.3 shows
          // UP and WATCH.
          if (i.rsi < 30 && i.trend_pct > 0) set_cell(row.signal, hint_cell("BUY"));
          else if (i.rsi > 70 && i.trend_pct < 0) set_cell(row.signal, hint_cell("SELL"));
          else if (i.rsi < 35 || i.rsi > 65) set_cell(row.signal, hint_cell("WATCH"));
          else set_cell(row.signal, hint_cell("WAIT"));
        }
      });
}

// ---------------------------------------------------------------------------
// Positions panel

void DashboardFrame::_update_positions_display(const std::vector<trading::OpenPosition>& positions) {
  // Kept so that the list can be drawn again without a new report. Rows are then matched by
  // ticket: those that have gone are deleted, known ones updated in place and new ones added at
  // the end.
  shown_positions = positions;
  // A symbol whose digits the terminal has not told yet shows the name's
  // guess until it has: then the list is drawn again.
  std::vector<std::string> symbols;
  symbols.reserve(positions.size());
  for (const auto& p : positions) symbols.push_back(p.symbol);
  learn_price_digits_in_background(this, symbols, [this] {
    // The call below assigns its argument to shown_positions, so it is given a copy and not the
    // very member it overwrites.
    const std::vector<trading::OpenPosition> again = shown_positions;
    _update_positions_display(again);
  });
  // Rows whose ticket has gone.
  for (auto it = position_row_widgets.begin(); it != position_row_widgets.end();) {
    const bool kept = std::any_of(positions.begin(), positions.end(),
                                  [&](const trading::OpenPosition& p) { return p.ticket == it->first; });
    if (kept) {
      ++it;
      continue;
    }
    // Deleting the frame takes its labels with it and removes it from the layout. The entry has to
    // go in the same step, as its label pointers are now stale.
    delete it->second.frame;
    it = position_row_widgets.erase(it);
  }
  QWidget* inner = positions_frame->widget();
  // After each call exactly one of positions_empty and pos_header_frame is set. That is why the
  // early return is enough when the label is already there: the header was removed when the label
  // was made.
  if (positions.empty()) {
    if (positions_empty) return;
    delete pos_header_frame;
    pos_header_frame = nullptr;
    positions_empty = make_label(inner, "No open positions", 10, false, "gray");
    positions_empty->setAlignment(Qt::AlignCenter);
    positions_layout_->insertWidget(0, positions_empty);
    return;
  }
  delete positions_empty;
  positions_empty = nullptr;
  if (!pos_header_frame) {
    auto* header = make_card(inner, "positions_header", BRAND_ACCENT, 6);
    // Laid out like a row (same margins, widths and stretch), so that each
    // title sits over its values; P/L is right-aligned at the end, as in
    // the rows.
    auto* h = new QHBoxLayout(header);
    h->setContentsMargins(5, 3, 8, 3);
    // These widths are repeated in the cell calls for the rows below; change them in both places
    // or the titles drift away from their values.
    const std::pair<const char*, int> titles[] = {{"Symbol", 84}, {"Type", 36}, {"Vol", 36},
                                                  {"Entry", 62}, {"Current", 62}};
    for (const auto& [t, w] : titles) {
      QLabel* l = make_label(header, t, 10, true);
      l->setFixedWidth(w);
      h->addWidget(l);
    }
    h->addStretch(1);
    QLabel* pnl_title = make_label(header, "P/L", 10, true);
    pnl_title->setMinimumWidth(64);
    pnl_title->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    h->addWidget(pnl_title);
    positions_layout_->insertWidget(0, header);
    pos_header_frame = header;
  }
  for (const auto& p : positions) {
    const Cell pnl{common::signed_money_text(p.pnl), pnl_colour(p.pnl)};
    auto it = std::find_if(position_row_widgets.begin(), position_row_widgets.end(),
                           [&](const auto& r) { return r.first == p.ticket; });
    if (it != position_row_widgets.end()) {
      // Updated in place: what moves (price, P/L) and what the engine may
      // change under the same ticket (a partial close's volume); the entry
      // only changes its digits, once the terminal has told them.
      it->second.entry->setText(QString::fromStdString(price_text(p.symbol, p.entry)));
      it->second.current->setText(QString::fromStdString(price_text(p.symbol, p.current)));
      it->second.volume->setText(QString::fromStdString(common::format_fixed(p.volume, 2)));
      set_cell(it->second.pnl, pnl);
      continue;
    }
    PositionPanelRow row;
    row.frame = make_card(inner, "position_row", BRAND_CARD, 6);
    auto* h = new QHBoxLayout(row.frame);
    h->setContentsMargins(5, 4, 8, 4);
    auto cell = [&](const std::string& text, int size, bool bold, const char* colour, int width) {
      QLabel* l = make_label(row.frame, text, size, bold, colour);
      l->setFixedWidth(width);
      h->addWidget(l);
      return l;
    };
    // Anything other than exactly "BUY" is drawn in the sell style.
    const bool buy = p.type == "BUY";
    row.symbol = cell(std::string(buy ? "🟢 " : "🔴 ") + (p.symbol.empty() ? "N/A" : p.symbol), 11, true, "", 84);
    row.type = cell(p.type, 10, false, buy ? BRAND_SUCCESS : "#FF6B6B", 36);
    row.volume = cell(common::format_fixed(p.volume, 2), 10, false, "", 36);
    row.entry = cell(price_text(p.symbol, p.entry), 10, false, "gray", 62);
    row.current = cell(price_text(p.symbol, p.current), 10, false, "", 62);
    h->addStretch(1);
    row.pnl = make_label(row.frame, pnl.text, 11, true, pnl.colour.c_str());
    row.pnl->setMinimumWidth(64);
    row.pnl->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    h->addWidget(row.pnl);
    // Counts the header and the rows already placed: with the header at 0 and two rows, the new
    // one goes to 0 + 1 + 2 = 3. It must be worked out before the emplace_back below, which raises
    // the count.
    const int index = positions_layout_->indexOf(pos_header_frame) + 1 + static_cast<int>(position_row_widgets.size());
    positions_layout_->insertWidget(index, row.frame);
    position_row_widgets.emplace_back(p.ticket, row);
  }
}

// The log line appears in any case; without a connected engine nothing is read after it and the
// list stays as it is.
void DashboardFrame::refresh_positions() {
  add_signal_log("🔄 Refreshing positions...");
  auto engine = trading_engine_;
  if (!engine || !engine->is_connected()) return;
  using Read = std::pair<std::optional<trading::AccountSnapshot>, std::vector<trading::OpenPosition>>;
  run_in_background<Read>(
      this, [engine](std::stop_token) { return Read{engine->get_account_info(), engine->get_positions()}; },
      [this](Read read) {
        // The list shows the account of the cards, never another one's.
        if (read.first && cards_take_terminal(read.first->login)) _update_positions_display(read.second);
      });
}

void DashboardFrame::open_position_manager() {
  if (!trading_engine_) {
    add_signal_log("⚠️ Trading engine not initialized", "warning");
    return;
  }
  QWidget* parent = app_ ? static_cast<QWidget*>(app_) : this;
  // Gets the engine the page holds at this moment, unlike the manual trade dialog, which looks it
  // up again for each order.
  auto* dialog = new PositionManagementDialog(parent, trading_engine_);
  dialog->show();
}

ManualTradeDialog* DashboardFrame::_show_manual_trade_dialog(const OrderedJson& signal) {
  // The callbacks hold a guarded pointer because the dialog keeps them for later: with the page
  // gone, the engine lookup gives null and a filled order writes no log line.
  const QPointer<DashboardFrame> page(this);
  ManualTradeSetup setup;
  setup.no_engine_text = QStringLiteral("❌ Trading engine not running");
  setup.width = 420;
  setup.height = 500;
  setup.sell_hover = BRAND_ERROR_HOVER;
  // The engine the page holds when Execute is pressed.
  setup.engine = [page]() -> std::shared_ptr<EngineLink> {
    return page ? make_engine_link(page->trading_engine()) : nullptr;
  };
  setup.on_filled = [page](const ManualOrder& order, const ManualOrderResult& result) {
    if (!page) return;
    page->add_signal_log(manual_trade_log_line(order, result), "trade");
  };
  auto* dialog = new ManualTradeDialog(this, signal, std::move(setup));
  // open() makes the dialog modal to its window and returns at once, so the caller gets a dialog
  // that is still on screen. The page is its parent and deletes it at the latest when it is
  // destroyed itself.
  dialog->open();
  return dialog;
}

// Shows at most 99, so a count of 150 reads "99"; zero or less hides the badge. Without an app
// window or a badge there is nothing to do.
void DashboardFrame::_update_signal_badge(int count) {
  if (!app_ || !app_->signal_badge) return;
  if (count > 0) {
    app_->signal_badge->setText(QString::number(std::min(count, 99)));
    app_->signal_badge->show();
  } else {
    app_->signal_badge->hide();
  }
}

}  // namespace corvantis::gui

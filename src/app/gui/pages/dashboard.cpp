// The Dashboard page: construction, layout, heartbeat, the engine, the
// trading controls, close-all, the bot-state refresh, account events, the
// market-hours banner, the chips and the statistics cards. The signal log,
// the engine callbacks, the scanner and the positions panel are in
// dashboard_views.cpp.
#include "app/gui/pages/dashboard.h"

#include <cmath>
#include <stdexcept>

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "account_server_client/account_server_client.h"
#include "app/common/setting_keys.h"
#include "app/common/trading_settings.h"
#include "app/common/logging.h"
#include "app/common/pytext.h"
#include "app/gui/shell/account_figures.h"
#include "app/gui/shell/account_selector.h"
#include "app/gui/shell/constants.h"
#include "app/gui/shell/corvantis_app.h"
#include "app/gui/pages/dashboard_text.h"
#include "app/gui/shell/widget_kit.h"
#include "app/gui/shell/engine_access.h"
#include "app/gui/shell/paper_broker.h"
#include "app/gui/shell/utils.h"
#include "app/ledger/books.h"
#include "app/trading/market/data_fetcher.h"
#include "app/trading/engine/engine.h"
#include "app/trading/chatbot/helvo_bot_client.h"
#include "app/trading/accounts/multi_account_manager.h"
#include "app/trading/positions/known_positions.h"
#include "platform/mt5/terminal.h"

namespace corvantis::gui {

namespace {

// Fetched on each call instead of being kept in a file-level variable, so nothing here depends on
// the order in which static objects are built before logging is set up.
std::shared_ptr<spdlog::logger> logger() { return common::get_logger("CorvantisPro"); }

// The holder is a function-local static returned by reference: it exists from the first call on,
// whichever of set_engine_factory or _init_trading_engine comes first, and the setter assigns
// straight into it. An empty factory tests false, and that is how _init_trading_engine knows to
// take the process's own engine.
DashboardFrame::EngineFactory& engine_factory() {
  static DashboardFrame::EngineFactory factory;
  return factory;
}

// Held in the same way as the engine factory. While it is empty, ask_text falls back to the real
// input dialog; a stored prompt answers in its place, so the typed confirmations can run without a
// modal window.
DashboardFrame::TextPrompt& text_prompt() {
  static DashboardFrame::TextPrompt prompt;
  return prompt;
}

// Keeps two answers apart: nullopt means the user cancelled, an empty string means OK was pressed
// on an empty field. Both typed confirmations hand the result to confirmation_refusal with that
// difference intact. The standard dialog is modal and runs its own event loop, so timers and
// queued worker results can still arrive while it is open.
std::optional<QString> ask_text(QWidget* parent, const QString& title, const QString& prompt) {
  if (const auto& custom = text_prompt()) return custom(parent, title, prompt);
  bool ok = false;
  const QString text = QInputDialog::getText(parent, title, prompt, QLineEdit::Normal, QString(), &ok);
  if (!ok) return std::nullopt;
  return text;
}

// Runs one heartbeat task; its failure is logged and stops only that task.
template <class F>
void guarded_task(const char* name, F&& task) {
  // The task runs synchronously on the caller's thread, and nothing it throws leaves this
  // function. That matters to _heartbeat, which re-arms its timer after its last task: an
  // exception passing through would skip that line and end the beats until the page is shown
  // again. The second handler catches what does not derive from std::exception, for which there is
  // no text to log.
  try {
    task();
  } catch (const std::exception& e) {
    logger()->warn("Dashboard {} failed: {}", name, e.what());
  } catch (...) {
    logger()->warn("Dashboard {} failed", name);
  }
}

// What the close-all worker hands back.
struct CloseAllOutcome {
  // This count and the error list are independent: a partly successful run fills both, and
  // _close_all_complete words its toast from the combination. Zero closed with no errors means
  // there was nothing to close.
  int closed = 0;
  std::vector<std::string> errors;
};

// Closes every position of the terminal account through the order road
// (used only without an engine).
CloseAllOutcome close_all_through_terminal() {
  CloseAllOutcome out;
  // An empty handle means there is no terminal to talk to. It is reported as an error line,
  // because an empty outcome would be shown as "No positions to close".
  auto terminal = mt5::terminal();
  if (!terminal) {
    out.errors.push_back("MT5 module not available");
    return out;
  }
  try {
    if (!terminal->initialize()) {
      // Nothing is known about the positions: say so rather than "nothing to close".
      out.errors.push_back("Failed to initialize MT5");
      return out;
    }
    // Through the order road, as every order of the program.
    auto closed = trading::OrderRoad::close_all_unattended(*terminal);
    out.closed = closed.closed;
    out.errors = std::move(closed.errors);
    terminal->shutdown();
  } catch (const std::exception& e) {
    out.errors.push_back(e.what());
  }
  return out;
}

// What the bot-state refresh worker hands back.
struct RefreshOutcome {
  // The GUI side reads these two at a time, text from the odd place and tag from the even one
  // before it: {"info", "✅ Helvo Bot reconnected"} gives one log line tagged info. Entries must be
  // added in pairs, since a last one without a partner is skipped.
  std::vector<std::string> bot_lines;  // (tag, text) pairs flattened: tag at even places
  // Set only when the terminal returned an account, not merely when it answered. While it is false
  // the login and the money fields still hold their zeros, so the receiver tests it before showing
  // them.
  bool mt5_connected = false;
  std::int64_t login = 0;
  double balance = 0.0, equity = 0.0;
  // Empty when the day's result cannot be told, which the card shows as a dash. A real 0.0 is a
  // known flat day and is shown as money.
  std::optional<double> daily_pl;
  std::vector<trading::OpenPosition> positions;
  // A text here makes the receiver log it and stop, so figures read before the failure are not
  // shown. The bot lines are logged first and survive it.
  std::optional<std::string> error;
};

}  // namespace

// The factory is read while a DashboardFrame is being constructed, so it has to be set before the
// page is made. Setting it later leaves the engine of an existing page as it is.
void DashboardFrame::set_engine_factory(EngineFactory factory) { engine_factory() = std::move(factory); }
void DashboardFrame::set_text_prompt(TextPrompt prompt) { text_prompt() = std::move(prompt); }

// ---------------------------------------------------------------------------
// Construction and heartbeat

DashboardFrame::DashboardFrame(QWidget* parent, CorvantisApp* app) : DashboardPage(parent, app) {
  // The order of construction matters. The trade limit is read first because a card prints it, the
  // account selector must exist before create_widgets puts it in the layout, and the widgets must
  // exist before the first heartbeat, which runs inside this constructor and writes to them.
  setObjectName(QStringLiteral("page_Dashboard"));
  // The engine callbacks copy this guarded pointer, so it must be set before _init_trading_engine
  // builds them. QPointer turns null when the page is destroyed, which lets a late engine event
  // find no page instead of a dangling one.
  guard_ = this;
  const AppConfig config = load_config();
  const OrderedJson trading = member_or(config, "trading", OrderedJson::object());
  // Used in two cases: when the key is missing, and when it is present but not a number, such as a
  // text or null. Both end at the limit from the shared settings table.
  const OrderedJson fallback = common::trading_setting_default("max_trades_per_day");
  const OrderedJson max_trades = member_or(trading, "max_trades_per_day", fallback);
  max_trades_per_day = max_trades.is_number() ? max_trades.get<int>() : fallback.get<int>();

  // The selection reaches this page before the application object is told of it, so the page's own
  // login and cards are already up to date when the application reacts. Without an application
  // object only the page follows.
  account_selector_ = new AccountSelectorFrame(
      this, app,
      [this](const OrderedJson& selection) {
        _on_account_changed(selection);
        if (app_) app_->_on_account_changed(selection);
      },
      engine_view_source(this));
  account_selector_->load_accounts(config);

  // Single-shot on purpose: each beat arms the next one when its work is done. A slow beat
  // therefore pushes the following one back, where a repeating timer would fire again as soon as
  // it could.
  heartbeat_timer_ = new QTimer(this);
  heartbeat_timer_->setSingleShot(true);
  connect(heartbeat_timer_, &QTimer::timeout, this, [this] { _heartbeat(); });

  // Runs while trading_engine_ is still null. The market check at the end of create_widgets
  // therefore takes the trading hours from the configuration, and the banner has a state before
  // any engine exists.
  create_widgets();
  _init_trading_engine();
  // Must be true before _start_heartbeat, which returns at once for a hidden page. With the
  // counter at 0 the beat started below is number 1, the one that also checks the terminal.
  visible_ = true;
  heartbeat_counter_ = 0;
  _start_heartbeat();
}

DashboardFrame::~DashboardFrame() = default;

// True between two beats and false once on_hidden or shutdown has stopped the timer. It is also
// false while a beat is running, because a single-shot timer is inactive from the moment it fires
// until it is started again.
bool DashboardFrame::heartbeat_pending() const { return heartbeat_timer_ && heartbeat_timer_->isActive(); }

void DashboardFrame::on_shown() {
  visible_ = true;
  // The trading hours may have been changed on the Settings page.
  check_market_status();
  // Beats immediately and not after two seconds, so the scanner is fresh when the page appears.
  // The counter goes on from where it stood, so the slower checks keep their places in the cycle.
  _start_heartbeat();
}

void DashboardFrame::on_hidden() {
  // The flag is cleared along with stopping the timer because _start_heartbeat and _heartbeat both
  // test it: a call that comes in while the page is hidden cannot start the chain again. The
  // market-hours timer is left running, so the banner stays current.
  visible_ = false;
  heartbeat_timer_->stop();
}

void DashboardFrame::shutdown() {
  // Stops the page's timers, not the engine. The market timer is used without a test because
  // create_widgets has made it by then; the live-update timer exists only in some states and is
  // null again after a stop.
  visible_ = false;
  heartbeat_timer_->stop();
  market_timer_->stop();
  if (update_timer_) update_timer_->stop();
  if (account_selector_) account_selector_->stop_auto_refresh();
}

void DashboardFrame::_start_heartbeat() {
  if (!visible_) return;
  // Drops a beat that is already waiting, so showing the page twice in a row leaves one chain of
  // beats and not two.
  heartbeat_timer_->stop();
  _heartbeat();
}

void DashboardFrame::_heartbeat() {
  if (!visible_) return;
  // With a beat every 2 s, the chat-bot check runs on beats 3, 6, 9 (each 6 s) and the Telegram
  // check on 15, 30, 45 (each 30 s). The terminal check runs on beat 1, then on 5, 20, 35, so
  // after the first ones it is also 30 s apart and never shares a beat with the Telegram request.
  const int c = ++heartbeat_counter_;
  guarded_task("scanner update", [this] { _update_symbol_table_tick(); });
  if (c % 3 == 0) guarded_task("chat-bot check", [this] { _check_helvobot_status_once(); });
  if (c % 15 == 0) guarded_task("Telegram check", [this] { _check_telegram_status_once(); });
  // The first beat checks at once, so that the account and its balance show
  // before trading starts.
  if (c == 1 || c % 15 == 5) guarded_task("terminal check", [this] { _check_mt5_connection_once(); });
  // Kept as the last step, so the two seconds count from the end of the work. The tasks above
  // cannot skip it by throwing, because guarded_task holds their exceptions.
  heartbeat_timer_->start(2000);
}

// ---------------------------------------------------------------------------
// Layout

void DashboardFrame::create_widgets() {
  // Builds the page from top to bottom. Parts that later code writes to are kept in members, the
  // rest belong to their Qt parents. The calls in between depend on the order: _init_symbol_table
  // needs symbol_layout_, the first log line needs signal_textbox, and check_market_status needs
  // both the banner and market_timer_.
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(15, 6, 15, 3);
  page->setSpacing(6);

  // Header: title and the three chips (the terminal chip rightmost).
  auto* header = new QHBoxLayout();
  header->addWidget(make_label(this, "Trading Dashboard", 20, true, BRAND_PRIMARY));
  header->addStretch(1);
  // Returns the text label, which the status checks rewrite. The icon label is handed out through
  // `dot` only where its colour changes later; the Telegram and chat-bot chips pass null because
  // their icons stay the same.
  auto chip = [this, header](const char* name, const char* icon, int icon_size, const char* icon_colour,
                             const char* text, int text_size, const char* text_colour, QLabel** dot) {
    QFrame* frame = make_card(this, name, BRAND_CARD, 6);
    auto* row = new QHBoxLayout(frame);
    row->setContentsMargins(8, 3, 8, 3);
    QLabel* icon_label = make_label(frame, icon, icon_size, false, icon_colour);
    QLabel* text_label = make_label(frame, text, text_size, false, text_colour);
    row->addWidget(icon_label);
    row->addWidget(text_label);
    header->addWidget(frame);
    if (dot) *dot = icon_label;
    return text_label;
  };
  telegram_status_text = chip("telegram_frame", "📱", 11, "", "Telegram: --", 9, "gray", nullptr);
  helvobot_status_text = chip("helvobot_frame", "🤖", 11, "", "Helvo Bot: --", 9, "gray", nullptr);
  connection_text = chip("connection_frame", "●", 12, BRAND_ERROR, "Disconnected", 10, "", &connection_dot);
  page->addLayout(header);

  // Created in the constructor, not here; the layout only gives it its place between the header
  // and the banner.
  page->addWidget(account_selector_);

  // Market-hours banner.
  status_banner = make_card(this, "status_banner", BRAND_ACCENT, 6);
  auto* banner = new QHBoxLayout(status_banner);
  banner->setContentsMargins(10, 6, 10, 6);
  status_banner_icon = make_label(status_banner, "⏰", 14);
  status_banner_text = make_label(status_banner, "Market Status: Checking...", 11);
  banner->addWidget(status_banner_icon);
  banner->addWidget(status_banner_text, 1);
  page->addWidget(status_banner);

  // Statistics cards.
  auto* cards = new QGridLayout();
  cards->setSpacing(8);
  // Each title is the caption, the object name and the key in `stats`. update_stats and
  // show_trades_today look the labels up by exactly these texts, so renaming a card means changing
  // it there as well.
  const std::pair<const char*, const char*> titles[] = {
      {"Balance", "💰"}, {"Equity", "📊"}, {"Positions", "📈"}, {"Today P/L", "💵"}, {"Trades Today", "🔢"}};
  int column = 0;
  for (const auto& [title, emoji] : titles) {
    QFrame* card = make_card(this, "stat_card", BRAND_CARD, 10);
    auto* v = new QVBoxLayout(card);
    v->setContentsMargins(4, 8, 4, 8);
    v->setSpacing(2);
    for (QLabel* l : {make_label(card, emoji, 24), make_label(card, title, 10, false, "gray")}) {
      l->setAlignment(Qt::AlignCenter);
      v->addWidget(l);
    }
    // What a card shows before the first figures arrive. With a limit of 10 the trades card opens
    // as "0/10"; update_stats later writes the same form.
    const std::string initial =
        std::string(title) == "Positions" ? "0"
        : std::string(title) == "Trades Today" ? "0/" + std::to_string(max_trades_per_day)
        : std::string(title) == "Today P/L"    ? "—"  // not known until an account's day is read
                                                : "$0.00";
    QLabel* value = make_label(card, initial, 18, true, BRAND_PRIMARY);
    value->setObjectName(QString::fromUtf8(title));
    value->setAlignment(Qt::AlignCenter);
    v->addWidget(value);
    if (std::string(title) == "Today P/L") {
      // Which "today": the reports page counts the trades closed today.
      QLabel* rule = make_label(card, "since 00:00 UTC, open positions included", 8, false, "gray");
      rule->setObjectName(QStringLiteral("today_rule"));
      rule->setAlignment(Qt::AlignCenter);
      rule->setWordWrap(true);
      v->addWidget(rule);
    }
    stats[title] = value;
    cards->addWidget(card, 0, column);
    cards->setColumnStretch(column, 1);
    ++column;
  }
  figures_source = make_label(this, "", 9, false, "gray");
  figures_source->setObjectName(QStringLiteral("figures_source"));
  figures_source->setAlignment(Qt::AlignCenter);
  // After the loop `column` equals the number of cards, here 5, so the line that names the source
  // of the figures spans the whole row under them.
  cards->addWidget(figures_source, 1, 0, 1, column);
  page->addLayout(cards);

  // Control panel.
  QFrame* control = make_card(this, "control_panel", BRAND_CARD, 10);
  auto* cv = new QVBoxLayout(control);
  cv->setContentsMargins(10, 10, 10, 10);
  cv->setSpacing(5);
  auto* status_line = new QHBoxLayout();
  status_line->addStretch(1);
  bot_status_dot = make_label(control, "●", 18, false, BRAND_ERROR);
  bot_status_text = make_label(control, "Bot Stopped", 14, true);
  bot_mode_label = make_label(control, "", 11, false, "gray");
  status_line->addWidget(bot_status_dot);
  status_line->addWidget(bot_status_text);
  status_line->addWidget(bot_mode_label);
  status_line->addStretch(1);
  cv->addLayout(status_line);
  activity_label = make_label(control, "", 10, false, "gray");
  activity_label->setAlignment(Qt::AlignCenter);
  cv->addWidget(activity_label);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  start_btn = make_button(control, "▶ Start", 100, 36, 13, true, BRAND_SUCCESS, BRAND_SUCCESS_HOVER);
  pause_btn = make_button(control, "⏸️ Pause", 80, 36, 12, false, BRAND_WARNING, "#D97706");
  close_all_btn = make_button(control, "✖ Close All", 90, 36, 11, false, BRAND_ERROR, "#DC2626");
  skip_today_btn = make_button(control, "⏭️ Skip", 70, 36, 11, false, "#7C3AED", "#6D28D9");
  refresh_btn = make_button(control, "🔄 Refresh", 90, 36, 11, false, BRAND_ACCENT, "#4B5563");
  // There is nothing to pause before a start. toggle_trading enables the button and
  // set_controls_stopped disables it again; pause_trading also returns early when the page is not
  // trading.
  pause_btn->setEnabled(false);
  for (QPushButton* b : {start_btn, pause_btn, close_all_btn, skip_today_btn, refresh_btn}) buttons->addWidget(b);
  buttons->addStretch(1);
  cv->addLayout(buttons);
  page->addWidget(control);
  connect(start_btn, &QPushButton::clicked, this, [this] { toggle_trading(); });
  connect(pause_btn, &QPushButton::clicked, this, [this] { pause_trading(); });
  connect(close_all_btn, &QPushButton::clicked, this, [this] { close_all_positions(); });
  connect(skip_today_btn, &QPushButton::clicked, this, [this] { skip_today(); });
  connect(refresh_btn, &QPushButton::clicked, this, [this] { refresh_bot_state(); });

  // Live market scanner.
  QFrame* scanner = make_card(this, "scanner_card", BRAND_CARD, 8);
  auto* sv = new QVBoxLayout(scanner);
  sv->setContentsMargins(8, 6, 8, 6);
  sv->setSpacing(2);
  auto* title_line = new QHBoxLayout();
  title_line->addWidget(make_label(scanner, "📊 Live Market Scanner", 13, true));
  title_line->addStretch(1);
  scanner_status = make_label(scanner, "● Idle", 10, false, "gray");
  title_line->addWidget(scanner_status);
  sv->addLayout(title_line);
  QFrame* columns = make_card(scanner, "scanner_header", BRAND_ACCENT, 4);
  auto* ch = new QHBoxLayout(columns);
  ch->setContentsMargins(3, 4, 3, 4);
  // Each title sits over its values: the pair's name is left-aligned in
  // the rows, every other cell centred.
  bool first_column = true;
  for (const auto& [name, width] : scanner_columns()) {
    QLabel* l = make_label(columns, name, 9, true);
    l->setFixedWidth(width);
    if (!first_column) l->setAlignment(Qt::AlignCenter);
    first_column = false;
    ch->addWidget(l);
  }
  ch->addStretch(1);
  sv->addWidget(columns);
  symbol_table_frame = new QWidget(scanner);
  symbol_layout_ = new QVBoxLayout(symbol_table_frame);
  symbol_layout_->setContentsMargins(0, 1, 0, 0);
  symbol_layout_->setSpacing(1);
  sv->addWidget(symbol_table_frame);
  page->addWidget(scanner);
  _init_symbol_table();

  // Signal activity and open positions side by side.
  auto* content = new QGridLayout();
  content->setSpacing(6);
  QFrame* log_card = make_card(this, "signal_card", BRAND_CARD, 8);
  log_card->setMinimumWidth(280);
  auto* lv = new QVBoxLayout(log_card);
  lv->setContentsMargins(8, 8, 8, 8);
  auto* log_header = new QHBoxLayout();
  log_header->addWidget(make_label(log_card, "📡 Signal Activity", 12, true));
  log_header->addStretch(1);
  clear_log_btn = make_button(log_card, "Clear", 45, 22, 9, false, "transparent", BRAND_ACCENT, "gray");
  log_header->addWidget(clear_log_btn);
  lv->addLayout(log_header);
  signal_textbox = new QPlainTextEdit(log_card);
  signal_textbox->setObjectName(QStringLiteral("signal_textbox"));
  signal_textbox->setReadOnly(true);
  // Qt removes the oldest blocks once the limit is passed, so a bot running for days keeps the 50
  // latest lines and the widget does not grow.
  signal_textbox->setMaximumBlockCount(50);
  signal_textbox->setWordWrapMode(QTextOption::WordWrap);
  signal_textbox->setFont(get_font(11));
  signal_textbox->setMinimumHeight(100);
  signal_textbox->setStyleSheet(
      QStringLiteral("QPlainTextEdit { background: transparent; color: %1; border: none; }").arg(BRAND_TEXT));
  lv->addWidget(signal_textbox, 1);
  connect(clear_log_btn, &QPushButton::clicked, this, [this] { clear_signal_log(); });
  // A hint for an empty log. The flag is set back to false right after it, so this line is not
  // counted as real content.
  log_signal_line(QString(), QStringLiteral("Start trading to see signal activity..."), "info");
  signal_log_has_content_ = false;

  QFrame* pos_card = make_card(this, "positions_card", BRAND_CARD, 8);
  pos_card->setMinimumWidth(280);
  auto* pv = new QVBoxLayout(pos_card);
  pv->setContentsMargins(8, 8, 8, 8);
  auto* pos_header = new QHBoxLayout();
  pos_header->addWidget(make_label(pos_card, "📈 Open Positions", 12, true));
  pos_header->addStretch(1);
  refresh_positions_btn = make_button(pos_card, "🔄", 28, 22, 10, false, BRAND_ACCENT, BRAND_ACCENT_HOVER);
  manage_positions_btn = make_button(pos_card, "⚙️ Manage", 60, 22, 9, false, BRAND_SUCCESS, BRAND_SUCCESS_HOVER);
  manage_positions_btn->setMinimumWidth(72);
  pos_header->addWidget(refresh_positions_btn);
  pos_header->addWidget(manage_positions_btn);
  pv->addLayout(pos_header);
  positions_frame = new QScrollArea(pos_card);
  positions_frame->setObjectName(QStringLiteral("positions_frame"));
  positions_frame->setWidgetResizable(true);
  positions_frame->setFrameShape(QFrame::NoFrame);
  positions_frame->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  positions_frame->setMinimumHeight(100);
  positions_frame->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  // Made without a parent because setWidget below hands it to the scroll area, which then owns and
  // deletes it. Its layout is installed first, as QScrollArea expects of a widget it is to show.
  auto* inner = new QWidget();
  inner->setObjectName(QStringLiteral("positions_inner"));
  inner->setStyleSheet(QStringLiteral("QWidget#positions_inner { background: transparent; }"));
  positions_layout_ = new QVBoxLayout(inner);
  positions_layout_->setContentsMargins(0, 0, 0, 0);
  positions_layout_->setSpacing(2);
  positions_empty = make_label(inner, "No open positions", 10, false, "gray");
  positions_empty->setAlignment(Qt::AlignCenter);
  positions_layout_->addWidget(positions_empty);
  // The stretch takes up the free height, so the rows stay at the top of the panel instead of
  // spreading over it.
  positions_layout_->addStretch(1);
  positions_frame->setWidget(inner);
  pv->addWidget(positions_frame, 1);
  connect(refresh_positions_btn, &QPushButton::clicked, this, [this] { refresh_positions(); });
  connect(manage_positions_btn, &QPushButton::clicked, this, [this] { open_position_manager(); });

  content->addWidget(log_card, 0, 0);
  content->addWidget(pos_card, 0, 1);
  content->setColumnStretch(0, 1);
  content->setColumnStretch(1, 1);
  content->setRowMinimumHeight(0, 120);
  page->addLayout(content, 1);

  // Not started here: check_market_status starts it at the end of each run. The timer must
  // therefore exist before the direct call two lines below.
  market_timer_ = new QTimer(this);
  connect(market_timer_, &QTimer::timeout, this, [this] { check_market_status(); });
  check_market_status();
}

// ---------------------------------------------------------------------------
// The engine and accounts

void DashboardFrame::_init_trading_engine() {
  // Leaves the page in one of two states: with an engine, or with trading_engine_ null. The second
  // is a working state and not a fatal one: toggle_trading then runs in demo mode, close-all goes
  // through the terminal, and the other methods test the pointer before they use it.
  try {
    std::shared_ptr<trading::TradingEngine> engine;
    // An installed factory replaces the whole branch below, so neither the callbacks nor the
    // engine provider is set up here for its engine. A factory that wants the page to receive
    // events has to wire them itself, and it is given the page for that.
    if (const auto& factory = engine_factory()) {
      engine = factory(*this);
    } else {
      // The callbacks run on the reporting thread: they hold only a guarded
      // pointer and hand the event to the GUI thread.
      const QPointer<QObject> guard = guard_;
      trading::EngineArgs args;
      args.on_status_change = [guard](const trading::StatusUpdate& update) { post_status(guard, update); };
      args.on_trade = [guard](const trading::TradeEvent& event) { post_trade(guard, event); };
      args.on_error = [guard](const trading::EngineError& error) { post_error(guard, error); };
      args.on_mode_change = [guard](const trading::ModeChange& change) { post_mode(guard, change); };
      // The other views (Signals, Settings, the configuration dialog) reach
      // the process's engine through the link; it answers null until the
      // next line has made the engine, and follows a re-made one.
      engine_provider_ = offer_engine_provider(process_engine_provider());
      engine = trading::get_trading_engine(std::move(args));
    }
    if (!engine) {
      logger()->warn("Trading engine import failed: no engine was created");
      return;
    }
    // Stored before the account manager is linked. If the linking throws, the handler below resets
    // it, so the page is not left with an engine that knows nothing of the registered accounts.
    trading_engine_ = engine;
    logger()->info("[OK] Trading engine initialized: is_connected={}, is_initialized={}",
                   common::py_bool(engine->is_connected()), common::py_bool(engine->is_initialized()));
    // The engine and the application share one manager, so the accounts listed by
    // registered_accounts are the same objects the engine works with.
    if (app_ && app_->multi_account_manager) {
      engine->set_multi_account_manager(app_->multi_account_manager);
      logger()->info("[OK] MultiAccountManager linked to engine ({} accounts)",
                     app_->multi_account_manager->list_accounts().size());
    }
  } catch (const std::exception& e) {
    logger()->error("Trading engine initialization error: {}", e.what());
    trading_engine_.reset();
  }
}

std::string DashboardFrame::_get_hardware_id() const {
  // Any failure gives an empty text, never an exception: the caller puts the value into the
  // chat-bot session settings, and a missing id should not stop the rest of them from being
  // merged.
  try {
    return account_server_client::get_account_server_client().hardware_id();
  } catch (...) {
    return "";
  }
}

std::vector<std::shared_ptr<trading::AccountConfig>> DashboardFrame::registered_accounts() const {
  // Without an application object or a manager the answer is an empty list, the same as for a user
  // with no registered accounts, so callers need no separate case.
  if (!app_ || !app_->multi_account_manager) return {};
  return app_->multi_account_manager->list_accounts();
}

std::optional<OrderedJson> DashboardFrame::_get_selected_mam_credentials() const {
  try {
    if (!app_ || !app_->multi_account_manager) return std::nullopt;
    if (const auto record = selected_record()) return account_credentials(*record);
    return std::nullopt;
  } catch (const std::exception& e) {
    logger()->warn("_get_selected_mam_credentials failed: {}", e.what());
    return std::nullopt;
  }
}

void DashboardFrame::_on_account_changed(const OrderedJson& info) {
  // An empty selection changes nothing: the previous login and figures stay on the page.
  if (!info.is_object() || info.empty()) return;
  const std::string name = common::py_str(member_or(info, "account_name", "Unknown Account"));
  const OrderedJson login = member_or(info, "login", "");
  const OrderedJson balance_value = member_or(info, "balance", 0);
  // Zero stands for "not known yet" here: a missing, non-numeric or zero balance appears in the
  // log line as "Loading...", not as an amount.
  const double balance = balance_value.is_number() ? balance_value.get<double>() : 0.0;
  current_mt5_login = login_text(login);
  add_signal_log("👁️ Viewing account: " + name + " (" + login_text(login) +
                 ") - Balance: " + (balance > 0 ? common::money_text(balance) : std::string("Loading...")));
  // While the engine reports, the cards keep its figures; else they show
  // the picked account as the bot last read it, until the terminal reads it.
  if (engine_figures_of_ || show_selected_record_figures()) return;
  update_stats(balance, balance, 0, std::nullopt, 0);  // a record's day is not known
  figures_source->setText(QString::fromStdString("Account " + login_text(login) + ", from its record"));
}

std::shared_ptr<trading::AccountConfig> DashboardFrame::selected_record() const {
  const auto accounts = registered_accounts();
  // The selector's id may be a JSON integer or a text, so 5012 and "5012" pick the same account.
  // Any other type counts as no selection, while a text that is no number gives null at once.
  std::optional<std::int64_t> selected;
  try {
    if (account_selector_ && account_selector_->current_account_id) {
      const OrderedJson& id = *account_selector_->current_account_id;
      if (id.is_number_integer()) selected = id.get<std::int64_t>();
      else if (id.is_string()) selected = std::stoll(id.get<std::string>());
    }
  } catch (const std::exception&) {
    return nullptr;
  }
  // Without a selection a single registered account is the obvious one. With two or more the
  // answer is null, because picking the first would show one account's money as if the user had
  // chosen it.
  if (!selected) return accounts.size() == 1 ? accounts.front() : nullptr;
  for (const auto& a : accounts)
    if (a->account_number == *selected) return a;
  // An id that matches no registered account, for example one removed since it was picked, is
  // treated as no record. It does not fall back to another account.
  return nullptr;
}

bool DashboardFrame::cards_take_terminal(std::int64_t login) const {
  // The comparison is with the whole list of accounts the engine's figures stand for. If that list
  // is {101}, terminal login 101 may fill the cards; if it is {101, 102} it may not, because the
  // cards then show a sum and one account's balance would replace it.
  if (engine_figures_of_) return *engine_figures_of_ == std::vector<std::int64_t>{login};
  const auto record = selected_record();
  // Without engine figures the user's choice decides: the terminal may fill the cards when it is
  // on the selected account, or when no account is selected at all.
  return !record || record->account_number == login;
}

bool DashboardFrame::show_selected_record_figures() {
  // Returns false without touching the cards when there is no record to show, so a caller can fall
  // back to other figures. True means that the cards, the positions list and the source line were
  // all replaced together.
  const auto record = selected_record();
  if (!record || !app_ || !app_->multi_account_manager) return false;
  const AccountFigures f = account_figures(*record, std::nullopt, *app_->multi_account_manager);
  // Tells figures the bot has read for this account from those merely stored in its record. The
  // source line under the cards is worded accordingly, so the user can judge how current the
  // numbers are.
  const bool read = f.from == AccountFigures::From::LAST_READ;
  update_stats(f.balance, f.equity, f.positions, f.day_pl, 0);
  // The terminal's list is of another account: the list shows none.
  _update_positions_display({});
  figures_source->setText(QString::fromStdString(figures_source_text(
      {record->account_number}, 1, read ? FiguresFrom::LAST_READ : FiguresFrom::RECORD)));
  return true;
}

// ---------------------------------------------------------------------------
// Trading controls

void DashboardFrame::set_bot_status(const char* dot_colour, const QString& text) {
  set_text_colour(bot_status_dot, dot_colour);
  bot_status_text->setText(text);
}

void DashboardFrame::set_controls_stopped() {
  // Puts the page back to its stopped look and nothing more: it does not tell the engine to stop
  // and does not invalidate a start still on its way. _stop_trading and _start_failed take care of
  // those parts themselves.
  is_trading_ = false;
  is_paused = false;
  start_btn->setText(QStringLiteral("▶ Start"));
  style_button(start_btn, BRAND_SUCCESS, BRAND_SUCCESS_HOVER);
  pause_btn->setEnabled(false);
  pause_btn->setText(QStringLiteral("⏸️ Pause"));
  set_bot_status(BRAND_ERROR, QStringLiteral("Bot Stopped"));
  bot_mode_label->setText(QString());
  set_text_colour(bot_mode_label, "gray");
  activity_label->setText(QString());
  set_text_colour(activity_label, "gray");
  if (update_timer_) update_timer_->stop();
}

void DashboardFrame::toggle_trading() {
  // One button both starts and stops, and the page's own flag decides which. The flag is set as
  // soon as a start is accepted, before the engine has answered, so a second click during a slow
  // login is a stop and not another start.
  if (is_trading_) {
    _stop_trading("User stopped trading");
    return;
  }
  // The weekday is taken in UTC, not in the user's time zone, and 5 and above are Saturday and
  // Sunday. Late on a Friday evening west of Greenwich this can therefore already refuse a start.
  if (common::to_utc(common::now()).weekday >= 5) {
    if (app_) app_->show_notification(QStringLiteral("❌ Cannot start - Markets closed (Weekend)"));
    return;
  }
  const AppConfig config = load_config();
  // Used only for the log lines about the pairs; the engine receives its settings from
  // engine_start_settings below.
  const OrderedJson pairs = member_or(config, "symbols", OrderedJson(common::DEFAULT_PAIRS()));
  const auto accounts = registered_accounts();

  // Everything the engine needs is worked out before anything changes, so a
  // bad value refuses the start instead of leaving the page "running".
  OrderedJson settings;
  std::vector<std::string> defaults_used;
  // Skipped without an engine, because demo mode needs no settings. `settings` then stays null and
  // is not read, since that path returns before the merge.
  if (trading_engine_) {
    try {
      settings =
          engine_start_settings(config, accounts, accounts.empty() ? _get_selected_mam_credentials() : std::nullopt,
                                app_ ? app_->account_key : std::nullopt, app_ ? app_->linked_telegram_id : std::nullopt,
                                &defaults_used);
    } catch (const std::exception& e) {
      logger()->error("Cannot start: {}", e.what());
      add_signal_log(std::string("❌ Cannot start: ") + e.what(), "error");
      if (app_) app_->show_notification(QStringLiteral("❌ Cannot start - check the trading settings"));
      return;
    }
  }

  is_trading_ = true;
  is_paused = false;
  // Clears what an earlier run left behind. The login failure matters most: _start_failed, the
  // terminal chip and the refresh all show it while it is set, so an old one would mark this new
  // start as failed.
  scanner_fed_ = false;
  login_failure_.reset();
  // Pressing Start takes back a skip that is in force, and the button offers a new skip again.
  if (skip_today_active) {
    skip_today_active = false;
    skip_today_btn->setText(QStringLiteral("⏭️ Skip Today"));
    style_button(skip_today_btn, "#7C3AED", "#6D28D9");
  }
  start_btn->setText(QStringLiteral("■ Stop"));
  style_button(start_btn, BRAND_ERROR, "#DC2626");
  pause_btn->setEnabled(true);
  pause_btn->setText(QStringLiteral("⏸️ Pause"));
  set_bot_status(BRAND_SUCCESS, QStringLiteral("Bot Running"));
  bot_mode_label->setText(QStringLiteral("[TRADING]"));
  set_text_colour(bot_mode_label, BRAND_SUCCESS);
  activity_label->setText(QStringLiteral("Initializing..."));
  // Repaints the scanner for the new state now, without waiting up to two seconds for the next
  // beat.
  _update_symbol_table_tick();

  if (accounts.size() >= 2) {
    add_signal_log("🚀 Bot started — Multi-Account Mode (" + std::to_string(accounts.size()) + " accounts)");
    for (const auto& a : accounts)
      add_signal_log("  📂 " + a->account_id + ": " + a->broker_name + " #" + std::to_string(a->account_number));
  } else {
    add_signal_log("🚀 Bot started - scanning for opportunities");
  }
  std::string names;
  if (pairs.is_array())
    for (const auto& p : pairs) names += (names.empty() ? "" : ", ") + common::py_str(p);
  add_signal_log("📊 Trading " + std::to_string(pairs.is_array() ? pairs.size() : 0) + " pairs: " + names);

  if (!trading_engine_) {
    // Demo mode: the page counts as running and can be stopped as usual, but no engine call is
    // made and no worker is started. Live updates stand in for the engine's reports.
    activity_label->setText(QStringLiteral("Scanning for signals... (Demo mode)"));
    start_live_updates();
    return;
  }
  // Done before the worker calls start, so the engine connects with this run's login and limits
  // and not with those of the last run. The settings were complete before the page changed, so
  // nothing is left half applied.
  trading_engine_->settings()->merge(settings);
  // The values the file holds but the engine could not use: their defaults act.
  for (const auto& line : defaults_used) {
    logger()->warn("{}", line);
    add_signal_log(line, "warning");
  }
  if (!defaults_used.empty() && app_)
    app_->show_notification(QStringLiteral("⚠️ Some settings could not be read: their defaults act (see the log)"));
  const std::string mode = common::py_str(settings["trading_mode"]);
  trading_engine_->set_trading_mode(std::string_view(mode));
  logger()->info("Engine settings: mode={}, max_positions={}, risk%={}, confidence={}%", mode,
                 common::py_str(settings["max_positions"]), common::py_str(settings["risk_percent"]),
                 common::py_str(settings["ml_confidence_threshold"]));
  const auto [icon, name] = trading_mode_display(mode);
  add_signal_log(icon + " Trading Mode: " + name);
  activity_label->setText(QStringLiteral("Connecting to MT5..."));

  // Starting connects and logs in to the terminal: on a worker. The outcome
  // is checked when it returns, so a start that failed never shows Running.
  const int generation = ++start_generation_;
  start_in_flight_ = true;
  // The lambdas hold their own shared pointer, so the engine stays alive until the call has
  // returned even if the page lets go of it meanwhile.
  auto engine = trading_engine_;
  engine_calls_.run<bool>(
      this, [engine](std::stop_token) {
        // The return of start is not taken as success. The worker asks is_running afterwards, and
        // that answer decides between the running page and _start_failed.
        engine->start();
        return engine->is_running();
      },
      [this, generation, engine](bool running) {
        // Tested before start_in_flight_ is cleared, so an outdated answer cannot clear the flag
        // while a newer start is still under way.
        if (generation != start_generation_) return;
        start_in_flight_ = false;
        if (!is_trading_) return;
        if (!running) {
          // The engine's own last error is preferred as the reason. The general sentence covers an
          // engine that stopped without leaving one, or left an empty text.
          const auto error = engine->last_error();
          _start_failed(error && !error->empty() ? *error : "the engine did not start");
          return;
        }
        // The mode's name promises models: say when none was found.
        if (const std::string note = engine->signal_source_note(); !note.empty()) add_signal_log("⚠️ " + note, "warning");
      });
}

void DashboardFrame::_start_failed(const std::string& reason) {
  // Comes first because it empties the activity label, which the lines below then fill with the
  // reason. In the other order the user would see a stopped bot and no explanation.
  set_controls_stopped();
  add_signal_log("❌ Trading did not start: " + reason, "error");
  // A refused login is written out in the label in the error colour, since the user has to correct
  // the account. Other reasons are in the signal log, and the label says only that the start
  // failed.
  if (login_failure_) {
    activity_label->setText(QString::fromStdString("❌ " + *login_failure_));
    set_text_colour(activity_label, BRAND_ERROR);
  } else {
    activity_label->setText(QStringLiteral("Start failed"));
  }
  if (app_) app_->show_notification(QStringLiteral("❌ Trading did not start"));
}

void DashboardFrame::_stop_trading(const std::string& reason) {
  // Raised before anything else, so a start still connecting can no longer report into the stopped
  // page.
  ++start_generation_;
  start_in_flight_ = false;
  set_controls_stopped();
  add_signal_log("⏹️ " + (reason.empty() ? std::string("Bot stopped") : reason));
  _update_symbol_table_tick();
  // set_controls_stopped has already stopped the timer; here it is also discarded, and the null
  // pointer is what the tests for update_timer_ elsewhere rely on. deleteLater leaves the deletion
  // to the event loop, which keeps this correct even when the stop comes from the timer's own
  // slot.
  if (update_timer_) {
    update_timer_->stop();
    update_timer_->deleteLater();
    update_timer_ = nullptr;
  }
  // Queued on the same runner as start, pause and resume, after the page has already changed. The
  // result is ignored because the page shows the stopped state without waiting for it.
  if (auto engine = trading_engine_)
    // The engine waits up to 5 s for its thread: never on the GUI thread.
    engine_calls_.run<bool>(this, [engine](std::stop_token) {
      engine->stop();
      return true;
    }, [](bool) {});
}

void DashboardFrame::pause_trading() {
  // A toggle, so callers must know the present state: skip_today checks is_paused before each
  // call, because an unneeded call would do the opposite of what it wants. The page changes at
  // once and the engine follows on the worker; without an engine only the page changes.
  if (!is_trading_) return;
  auto engine = trading_engine_;
  if (!is_paused) {
    is_paused = true;
    pause_btn->setText(QStringLiteral("▶️ Resume"));
    style_button(pause_btn, BRAND_SUCCESS, BRAND_SUCCESS_HOVER);
    bot_status_text->setText(QStringLiteral("Bot Paused"));
    bot_mode_label->setText(QStringLiteral("[PAUSED]"));
    set_text_colour(bot_mode_label, BRAND_WARNING);
    activity_label->setText(QStringLiteral("No new positions - managing existing trades"));
    add_signal_log("⏸️ Trading paused - position management continues", "warning");
    if (engine)
      engine_calls_.run<bool>(this, [engine](std::stop_token) {
        engine->pause("User paused from GUI");
        return true;
      }, [](bool) {});
  } else {
    is_paused = false;
    // Once trading is resumed, the pause no longer belongs to a skip. If the mark stayed set and
    // the user then paused by hand, undoing the skip would lift that pause too.
    skip_paused_ = false;
    pause_btn->setText(QStringLiteral("⏸️ Pause"));
    style_button(pause_btn, BRAND_WARNING, "#D97706");
    bot_status_text->setText(QStringLiteral("Bot Running"));
    bot_mode_label->setText(QStringLiteral("[TRADING]"));
    set_text_colour(bot_mode_label, BRAND_SUCCESS);
    activity_label->setText(QStringLiteral("Scanning for signals..."));
    add_signal_log("▶️ Trading resumed");
    if (engine)
      engine_calls_.run<bool>(this, [engine](std::stop_token) {
        engine->resume();
        return true;
      }, [](bool) {});
  }
}

void DashboardFrame::skip_today() {
  // The second press undoes the first. What the undo may touch depends on skip_paused_: only a
  // pause that the skip itself made is lifted.
  if (skip_today_active) {
    skip_today_active = false;
    skip_today_btn->setText(QStringLiteral("⏭️ Skip Today"));
    style_button(skip_today_btn, "#7C3AED", "#6D28D9");
    // The pause the skip made ends with it; a pause the user made before
    // stays, and the log says so rather than "trading enabled".
    if (skip_paused_ && is_trading_ && is_paused) pause_trading();
    // pause_trading clears this when it resumes; the line is for the other paths, such as a bot
    // stopped between the skip and its undo.
    skip_paused_ = false;
    if (is_trading_ && is_paused) {
      add_signal_log("↩️ Skip today cancelled - the bot is still paused: press Resume to trade again", "warning");
      if (app_) app_->show_notification(QStringLiteral("↩️ Skip cancelled - still paused, press Resume to trade"));
    } else {
      add_signal_log(is_trading_ ? "✅ Skip today cancelled - trading enabled"
                                 : "✅ Skip today cancelled - trading starts with the next Start");
      if (app_) app_->show_notification(QStringLiteral("✅ Skip cancelled"));
    }
    return;
  }
  skip_today_active = true;
  skip_today_btn->setText(QStringLiteral("↩️ Undo Skip"));
  style_button(skip_today_btn, BRAND_SUCCESS, BRAND_SUCCESS_HOVER);
  // Computes the next UTC midnight by cutting the time of day off and adding 24 hours: at 14:30
  // UTC on a Tuesday the fields become Tuesday 00:00 and the result is Wednesday 00:00. UTC has no
  // clock changes, so a day is always 24 hours here.
  common::DateTime d = common::to_utc(common::now());
  d.hour = d.minute = d.second = d.microsecond = 0;
  skip_until = common::from_utc(d) + std::chrono::hours(24);
  add_signal_log("⏭️ Skipping today - no new trades until " + common::iso_date(common::to_utc(*skip_until)) +
                     " 00:00 UTC",
                 "warning");
  if (app_) app_->show_notification(QStringLiteral("⏭️ Trading skipped for today"));
  // Recorded before pause_trading is called, since that call sets is_paused. The test also
  // protects the toggle: with the bot already paused by the user, calling it would resume trading
  // at the very moment the user asks to skip the day.
  skip_paused_ = is_trading_ && !is_paused;
  if (skip_paused_) pause_trading();
}

// ---------------------------------------------------------------------------
// Close all and the emergency stop

bool DashboardFrame::close_all_positions() {
  // Nothing happens before the phrase is typed. The return value tells only whether closing was
  // begun: false for a refused or cancelled prompt, true once the worker is queued. The outcome
  // comes later through _close_all_complete, and emergency_stop words its notification on that
  // basis.
  const auto answer = ask_text(this, QStringLiteral("⚠️ Confirm Close All Positions"),
                               QStringLiteral("Type 'CLOSE ALL' to confirm closing all positions:"));
  if (const auto refusal = confirmation_refusal(answer ? std::optional(answer->toStdString()) : std::nullopt,
                                                "CLOSE ALL", "Close all")) {
    if (app_) app_->show_notification(QString::fromStdString(*refusal));
    return false;
  }
  add_signal_log("🚫 Closing all positions...", "warning");
  activity_label->setText(QStringLiteral("Closing all positions..."));
  auto engine = trading_engine_;
  run_queued_worker<CloseAllOutcome>(
      this,
      [engine](std::stop_token) {
        // With an engine the closing goes through it; the direct terminal way is for a page that
        // has none. Both give the same outcome type, so the completion code does not need to know
        // which was used.
        if (!engine) return close_all_through_terminal();
        CloseAllOutcome out;
        try {
          const trading::CloseAllResult r = engine->close_all_positions();
          out.closed = r.closed;
          // The engine gives a number of failures and no texts, so they become one line that holds
          // the count.
          if (r.failed > 0) out.errors.push_back(std::to_string(r.failed) + " position(s) could not be closed");
        } catch (const std::exception& e) {
          out.errors.push_back(e.what());
        }
        return out;
      },
      [this](CloseAllOutcome out) { _close_all_complete(out.closed, out.errors); },
      // No time limit: the result comes when the closes are done.
      1e9);
  return true;
}

void DashboardFrame::_close_all_complete(int closed_count, const std::vector<std::string>& errors) {
  if (closed_count > 0) add_signal_log("✅ Closed " + count_text(closed_count, "position"), "trade");
  for (const auto& e : errors) add_signal_log("❌ Error: " + e, "error");
  // With nothing closed the label is emptied, which removes "Closing all positions..." after a
  // failure as well as after an empty account.
  activity_label->setText(closed_count ? QString::fromStdString("Closed " + count_text(closed_count, "position"))
                                       : QString());
  // Reads the positions again instead of deducting the count, so positions that could not be
  // closed remain listed.
  refresh_positions();
  // The log and the positions list are updated even without an application object; only the toast
  // needs one.
  if (!app_) return;
  // The toast says what happened: closes and failures alike.
  if (closed_count > 0 && errors.empty())
    app_->show_notification(QString::fromStdString("✅ Closed " + count_text(closed_count, "position")));
  else if (closed_count > 0)
    app_->show_notification(QString::fromStdString("⚠️ Closed " + count_text(closed_count, "position") + ", " +
                                                   count_text(static_cast<long long>(errors.size()), "error")));
  else if (!errors.empty())
    app_->show_notification(QString::fromStdString(
        "❌ Close all failed: " + count_text(static_cast<long long>(errors.size()), "error")));
  else
    app_->show_notification(QStringLiteral("No positions to close"));
}

void DashboardFrame::emergency_stop() {
  const auto answer = ask_text(this, QStringLiteral("🛑 EMERGENCY STOP"),
                               QStringLiteral("Type 'EMERGENCY' to confirm emergency stop.\n"
                                              "This will close all positions AND stop the bot!"));
  if (const auto refusal = confirmation_refusal(answer ? std::optional(answer->toStdString()) : std::nullopt,
                                                "EMERGENCY", "Emergency stop")) {
    if (app_) app_->show_notification(QString::fromStdString(*refusal));
    return;
  }
  // The bot is stopped before the second prompt, because close_all_positions asks for its own
  // phrase, 'CLOSE ALL'. A user who types EMERGENCY and then cancels still has the bot stopped,
  // and the notification says that the positions were left open.
  add_signal_log("🛑 EMERGENCY STOP ACTIVATED", "error");
  _stop_trading("EMERGENCY STOP");
  const bool closing = close_all_positions();
  if (app_)
    app_->show_notification(closing ? QStringLiteral("🛑 Emergency stop: trading stopped, closing all positions")
                                    : QStringLiteral("🛑 Trading stopped - positions left open"));
}

// ---------------------------------------------------------------------------
// Bot-state refresh and account events

void DashboardFrame::refresh_bot_state() {
  // Works in three steps: the chat-bot settings are merged on the GUI thread, a worker restarts
  // the chat bot and reads the terminal, and the GUI thread then shows the result. The button is
  // disabled for the duration, so a second refresh cannot be queued on top of the first.
  add_signal_log("🔄 Refreshing bot state & Helvo Bot...");
  activity_label->setText(QStringLiteral("Refreshing..."));
  refresh_btn->setEnabled(false);
  auto engine = trading_engine_;
  bool restart = false;
  if (engine) {
    try {
      OrderedJson session = OrderedJson::object();
      // With an application object its session settings are used as they are. Without one a
      // smaller set is built from the configuration, with a null account key; as it has no bot
      // token either, such a page merges the values but does not restart the chat bot.
      if (app_) {
        session = app_->bot_session_settings();
      } else {
        const AppConfig config = load_config();
        const OrderedJson telegram = member_or(config, "telegram", OrderedJson::object());
        session["account_key"] = OrderedJson();
        session["api_server_url"] = account_server_address(config);
        session["telegram_user_id"] =
            member_or(telegram, "user_id", OrderedJson(common::keys::TELEGRAM_USER_ID.held_fallback()));
        session["hardware_id"] = _get_hardware_id();
      }
      engine->settings()->merge(session);
      // The account key, or the user's own bot (token and chat id), is enough.
      auto set = [&](const char* k) { return session.contains(k) && common::truthy(session[k]); };
      restart = set("account_key") || (set("telegram_token") && set("telegram_chat_id"));
      if (!restart) add_signal_log("⚠️ No account key or own bot configured - Helvo Bot not restarted", "warning");
    } catch (const std::exception& e) {
      add_signal_log(std::string("⚠️ Helvo Bot error: ") + e.what(), "warning");
    }
  }
  run_queued_worker<RefreshOutcome>(
      this,
      [engine, restart](std::stop_token) {
        RefreshOutcome out;
        // The restart has its own handler, so a chat bot that fails leaves a warning line while
        // the terminal is still read and the figures are still refreshed.
        if (engine && restart) {
          try {
            const bool ok = engine->restart_helvobot_client();
            out.bot_lines = ok ? std::vector<std::string>{"info", "✅ Helvo Bot reconnected"}
                               : std::vector<std::string>{"warning", "⚠️ Helvo Bot restart failed"};
          } catch (const std::exception& e) {
            out.bot_lines = {"warning", std::string("⚠️ Helvo Bot error: ") + e.what()};
          }
        }
        auto terminal = mt5::terminal();
        if (!terminal) {
          out.error = "MT5 not available";
          return out;
        }
        try {
          // initialize is called only when the terminal does not already answer, so a connection
          // that is in use is left as it is.
          if (!terminal->terminal_info() && !terminal->initialize()) {
            out.error = "Failed to initialize MT5";
            return out;
          }
          if (const auto account = terminal->account_info()) {
            out.mt5_connected = true;
            out.login = account->login;
            out.balance = account->balance;
            out.equity = account->equity;
          }
          if (const auto positions = terminal->positions_get())
            for (const auto& p : *positions) out.positions.push_back(trading::OpenPosition::from_terminal(p));
          out.daily_pl = ledger::read_day_pl(*terminal, common::now(), trading::saved_closes_settled(*terminal));
        } catch (const std::exception& e) {
          out.error = e.what();
        }
        return out;
      },
      [this](RefreshOutcome out) {
        for (std::size_t i = 0; i + 1 < out.bot_lines.size(); i += 2) add_signal_log(out.bot_lines[i + 1], out.bot_lines[i]);
        // Done before the early returns below, so the button works again after a failed refresh
        // too.
        refresh_btn->setEnabled(true);
        if (out.error && !out.error->empty()) {
          add_signal_log("❌ Refresh error: " + *out.error, "error");
          activity_label->setText(QStringLiteral("Refresh failed"));
          return;
        }
        if (!out.mt5_connected) {
          add_signal_log("⚠️ MT5 not connected - please configure account", "warning");
          activity_label->setText(QStringLiteral("MT5 not connected"));
          return;
        }
        add_signal_log("✅ MT5 connection verified");
        // When the terminal is on another account than the cards stand for, its money and
        // positions are kept off the page. The log line at the end still gives them, with the
        // account number.
        if (cards_take_terminal(out.login)) {
          // Nothing: the day cannot be told, and is shown so.
          update_stats(out.balance, out.equity, static_cast<int>(out.positions.size()), out.daily_pl);
          _update_positions_display(out.positions);
          figures_source->setText(QString::fromStdString(figures_source_text({out.login}, 1, FiguresFrom::TERMINAL)));
        }
        // Paused is both flags: it is tested first.
        if (is_trading_ && login_failure_) {
          // The terminal answering is no login of the engine's account.
          set_bot_status(BRAND_ERROR, QStringLiteral("Login Failed"));
          activity_label->setText(QString::fromStdString("❌ " + *login_failure_));
        } else if (is_trading_ && is_paused) {
          set_bot_status(BRAND_WARNING, QStringLiteral("Bot Paused"));
          activity_label->setText(QStringLiteral("Refreshed - paused"));
        } else if (is_trading_) {
          set_bot_status(BRAND_SUCCESS, QStringLiteral("Bot Running"));
          activity_label->setText(QStringLiteral("Refreshed - scanning for signals..."));
        } else {
          set_bot_status("gray", QStringLiteral("Bot Ready"));
          activity_label->setText(QStringLiteral("Refreshed - ready to start"));
        }
        add_signal_log("✅ Refresh complete - " + count_text(static_cast<long long>(out.positions.size()), "position") +
                       ", Balance: " + common::money_text(out.balance) + " (account " + std::to_string(out.login) +
                       ")");
        // The half second lets the refreshed page settle before a scan is asked for. The page is
        // the context object of the call, so Qt drops it if the page is destroyed first. A paused
        // or stopped bot is not made to scan.
        if (is_trading_ && !is_paused) QTimer::singleShot(500, this, [this] { trigger_market_scan(); });
      },
      1e9);
}

void DashboardFrame::trigger_market_scan() {
  auto engine = trading_engine_;
  if (!engine) return;
  // Behind the start, pause or resume clicked before it: the scan is asked of
  // the engine the page shows.
  engine_calls_.run<std::pair<bool, std::string>>(
      this,
      [engine](std::stop_token) -> std::pair<bool, std::string> {
        // The flag in the pair tells a summary from an error text. Exceptions are turned into that
        // pair on the worker, so the GUI side needs only one receiver for both.
        try {
          return {true, engine->scan_markets()};
        } catch (const std::exception& e) {
          return {false, e.what()};
        }
      },
      [this](std::pair<bool, std::string> answer) {
        if (answer.first)
          add_signal_log("🔍 " + answer.second);
        else
          add_signal_log("Scan error: " + answer.second, "error");
      });
}

void DashboardFrame::handle_account_change(const std::string& event_type, const OrderedJson& account_data) {
  // Prefers "new_login" and falls back to "login" when it is missing, null or an empty text. An
  // event that carries {"new_login": "", "login": 5012} therefore gives 5012.
  auto login_of = [&]() {
    OrderedJson v = member_or(account_data, "new_login", nullptr);
    if (v.is_null() || (v.is_string() && v.get<std::string>().empty())) v = member_or(account_data, "login", nullptr);
    return login_text(v);
  };
  auto reset_views = [this] {
    update_stats(0, 0, 0, std::nullopt);  // no account: no day to tell
    _update_positions_display({});
    figures_source->clear();
  };
  // The three events differ in how much they clear. A disconnect empties the log, the cards and
  // the scanner, a change empties the log and the cards unless the bot is trading, and an update
  // only records the login. Any other event name is ignored.
  if (event_type == "disconnected") {
    current_mt5_login.reset();
    clear_signal_log();
    add_signal_log("🔌 MT5 account disconnected - Ready to configure new account");
    reset_views();
    // The fetcher guards its symbol state with its own lock, so forgetting
    // the old broker's names is safe beside a trading thread.
    if (trading_engine_)
      if (auto fetcher = trading_engine_->data_fetcher()) fetcher->reset_symbols();
    // The next broker may quote the same names with other digits.
    forget_price_digits();
    // The numbers kept in a row are reset along with its texts, so no price of the old broker is
    // left behind the dashes.
    for (auto& [name, row] : symbol_rows) {
      row.bid = row.ask = row.atr_value = 0;
      row.price->setText(QStringLiteral("-- / --"));
      set_cell(row.rsi, {"--", "white"});
      row.atr->setText(QStringLiteral("--"));
      set_cell(row.trend, {"--", "gray"});
      set_cell(row.signal, wait_cell());
    }
    scanner_status->setText(QStringLiteral("● Idle"));
    set_text_colour(scanner_status, "gray");
  } else if (event_type == "changed") {
    const std::string login = login_of();
    current_mt5_login = login;
    // While the bot trades, a change of the viewed account adds one log line and returns. Clearing
    // the log and the cards here would wipe the record and figures of the run in progress.
    if (is_trading_) {
      add_signal_log("🔄 Account view changed to " + login);
      return;
    }
    clear_signal_log();
    add_signal_log("🔄 Account changed to " + login);
    add_signal_log("Ready to start trading with new account");
    reset_views();
  } else if (event_type == "updated") {
    const std::string login = login_of();
    // Without a login there is nothing to announce, and the login already known is kept.
    if (login.empty()) return;
    current_mt5_login = login;
    add_signal_log("✅ Account " + login + " configured and ready");
  }
}

// ---------------------------------------------------------------------------
// Market-hours banner

trading::TradingHours DashboardFrame::trading_hours() const {
  // A running engine trades by its own settings; before a start, by the
  // configuration the next start hands it.
  if (trading_engine_ && trading_engine_->is_running()) {
    try {
      // If the engine cannot give its hours, the exception is only logged for debugging and the
      // function continues with the configuration, so the banner still gets an answer.
      return trading_engine_->trading_hours();
    } catch (const std::exception& e) {
      logger()->debug("Engine trading hours unreadable: {}", e.what());
    }
  }
  const AppConfig config = load_config();
  OrderedJson settings = OrderedJson::object();
  // Hours at the top level of the file are taken first and the trading section is laid over them,
  // so the section wins: a top-level start_hour of 7 with 8 in the section gives 8, while an hour
  // that only the top level holds still counts.
  for (const char* key : {"start_hour", "end_hour"})
    if (config.is_object() && config.contains(key)) settings[key] = config[key];
  const OrderedJson trading = member_or(config, "trading", OrderedJson::object());
  if (trading.is_object())
    for (auto it = trading.begin(); it != trading.end(); ++it) settings[it.key()] = it.value();
  return trading_hours_of(settings);
}

void DashboardFrame::check_market_status() {
  const MarketStatus s = market_status(common::to_utc(common::now()), trading_hours());
  set_market_status(s.state, s.message, s.colour);
  // Starting a running timer restarts its interval, so the next check comes 60 s after the latest
  // one, whether that was made by the timer, by showing the page or during construction.
  market_timer_->start(60000);
}

void DashboardFrame::set_market_status(const std::string& status_type, const std::string& message,
                                       const std::string& colour) {
  set_card_colour(status_banner, banner_background(status_type).c_str(), 6);
  status_banner_text->setText(QString::fromStdString(message));
  set_text_colour(status_banner_text, colour.c_str());
  status_banner_icon->setText(QString::fromStdString(banner_icon(status_type)));
}

// ---------------------------------------------------------------------------
// Chat-bot and Telegram chips

void DashboardFrame::_check_helvobot_status_once() {
  // The chip as it stays when there is no engine, or when reading the client's state throws. It is
  // built in full first and written once at the end, so the label never shows a half-decided
  // state.
  Cell chip{"Helvo Bot: --", "gray"};
  std::string tooltip;
  try {
    if (trading_engine_) {
      if (auto client = trading_engine_->telegram_relay()) {
        const bool running = client->running();
        const bool token = !client->session_token().empty();
        const bool connected = client->state().connected_to_server;
        // What keeps the chat from the bot, said where the trader looks.
        auto trouble = client->use_server() ? client->commands_trouble() : client->bot_api_trouble();
        // Commands may come in while the notifications are refused.
        const auto sending = client->sending_trouble();
        // The order of the tests is the order of importance. Trouble with commands comes before
        // refused messages, and both before the healthy states, so a client that holds a token and
        // a connection but cannot deliver messages shows the problem and not "Active". These tests
        // require a running client; a stopped one falls through to "Stopped".
        if (running && trouble)
          chip = trouble->refused ? Cell{client->use_server() ? "Helvo Bot: Key refused" : "Helvo Bot: Token refused",
                                         BRAND_ERROR}
                                  : Cell{"Helvo Bot: Retrying...", BRAND_WARNING};
        else if (running && sending)
          chip = {"Helvo Bot: Messages not sent", BRAND_ERROR};
        else if (running && token && connected) chip = {"Helvo Bot: ✓ Active", BRAND_SUCCESS};
        else if (running && token) chip = {"Helvo Bot: Connecting...", BRAND_WARNING};
        // The user's own bot alone: there is no session to wait for.
        else if (running && !client->uses_server_session()) chip = {"Helvo Bot: ✓ Direct", BRAND_SUCCESS};
        else if (running) chip = {"Helvo Bot: Registering...", BRAND_WARNING};
        else chip = {"Helvo Bot: Stopped", "gray"};
        // Follows the same order as the chip, so the explanation belongs to the state shown. A
        // stopped client gets no tooltip, even if an old problem is still recorded.
        tooltip = !running ? "" : trouble ? trouble->what : sending ? sending->what : "";
      } else {
        // The engine has no chat-bot client yet. A stored account key means one can be expected,
        // hence "Starting..."; without a key the chat bot counts as off.
        const auto key = trading_engine_->settings()->get_json("account_key");
        const bool has_key = key && key->is_string() && !key->get<std::string>().empty();
        chip = has_key ? Cell{"Helvo Bot: Starting...", BRAND_WARNING} : Cell{"Helvo Bot: Off", "gray"};
      }
    }
  } catch (const std::exception& e) {
    logger()->debug("Helvo Bot status check error: {}", e.what());
    chip = {"Helvo Bot: --", "gray"};
  }
  set_cell(helvobot_status_text, chip);
  helvobot_status_text->setToolTip(QString::fromStdString(tooltip));
}

void DashboardFrame::_check_telegram_status_once() {
  using Reply = std::pair<std::string, std::optional<OrderedJson>>;
  // The request goes over the network, so it runs on a worker, and its answer is turned into plain
  // JSON for update_telegram_indicator.
  run_queued_worker<Reply>(
      this,
      [](std::stop_token stop) -> Reply {
        try {
          // The stop ends a request to a silent server at once: closing never waits for it.
          const auto config = account_server_client::get_account_server_client().get_telegram_config(stop);
          // No configuration is a valid answer and leads to "N/A". That differs from an exception,
          // which comes back as "error" and leaves the chip showing what it showed before.
          if (!config) return {"success", std::nullopt};
          OrderedJson reply = OrderedJson::object();
          reply["configured"] = config->configured;
          if (config->error) reply["error"] = *config->error;
          return {"success", reply};
        } catch (const std::exception& e) {
          return {"error", OrderedJson(e.what())};
        }
      },
      [this](Reply reply) {
        if (reply.first == "success") update_telegram_indicator(reply.second);
      },
      10.0);
}

void DashboardFrame::update_telegram_indicator(const std::optional<OrderedJson>& config) {
  // The tests run from least to most usable, and an error outranks "configured": a reply that
  // holds both is shown as an error. telegram_connected is set in each branch, so it always agrees
  // with the chip.
  if (!config || !config->is_object() || config->empty()) {
    set_cell(telegram_status_text, {"Telegram: N/A", "gray"});
    telegram_connected = false;
  } else if (common::truthy(member_or(*config, "error", nullptr))) {
    set_cell(telegram_status_text, {"Telegram: Error", BRAND_ERROR});
    telegram_connected = false;
  } else if (common::truthy(member_or(*config, "configured", false))) {
    set_cell(telegram_status_text, {"Telegram: ✓", BRAND_SUCCESS});
    telegram_connected = true;
  } else {
    set_cell(telegram_status_text, {"Telegram: Setup", BRAND_WARNING});
    telegram_connected = false;
  }
}

// ---------------------------------------------------------------------------
// Terminal check, chip and cards

void DashboardFrame::_check_mt5_connection_once() {
  // Copied on the GUI thread: the worker sees only these values (no
  // password reaches it).
  std::vector<trading::AccountStatus> statuses;
  std::optional<std::int64_t> first_number;
  try {
    for (const auto& a : registered_accounts()) {
      statuses.push_back(a->status);
      if (!first_number) first_number = a->account_number;
    }
  } catch (...) {
    // Reading the accounts failed part way. A partial list would give wrong totals, so the check
    // goes on as if no account were registered.
    statuses.clear();
  }
  OrderedJson configured_login;
  if (auto selected = _get_selected_mam_credentials()) configured_login = member_or(*selected, "login", nullptr);
  // Remembered so that the receiver can tell whether the engine reported a connection change while
  // the worker was busy. If the number has moved, the whole result is dropped and the next check
  // brings a fresh one.
  const int reports_at_start = connection_reports_;
  run_queued_worker<TerminalCheck>(
      this,
      [statuses, configured_login](std::stop_token) -> TerminalCheck {
        OrderedJson accounts = OrderedJson::array();
        for (auto s : statuses) accounts.push_back(trading::to_string(s));
        auto terminal = mt5::terminal();
        if (!terminal) return {"mt5_unavailable", OrderedJson{{"accounts", accounts}}};
        try {
          if (!terminal->terminal_info() && !terminal->initialize())
            return {"not_running", OrderedJson{{"accounts", accounts}}};
          // Stays null when the terminal runs but is logged in to no account. The cases below
          // depend on that to tell "not_logged_in" or "not_configured" from the connected ones.
          OrderedJson data;
          OrderedJson terminal_login;
          if (const auto a = terminal->account_info()) {
            data = OrderedJson{{"login", a->login}, {"server", a->server}, {"balance", a->balance},
                               {"equity", a->equity}, {"profit", a->profit}, {"paper", trading_on_paper()}};
            // Null when the day cannot be told: not known, never a number.
            const auto day = ledger::read_day_pl(*terminal, common::now(), trading::saved_closes_settled(*terminal));
            data["daily_pl"] = day ? OrderedJson(*day) : OrderedJson(nullptr);
            // The cards' counts and the positions list from the same read as
            // the money, whether or not the bot runs.
            if (const auto positions = terminal->positions_get()) {
              data["positions"] = OrderedJson::array();
              for (const auto& p : *positions) data["positions"].push_back(trading::OpenPosition::from_terminal(p).to_json());
            }
            if (const auto trades = trading::TradingEngine::read_trades_today(*terminal, common::now()))
              data["daily_trades"] = *trades;
            terminal_login = a->login;
          }
          // With registered accounts the result is always "multi": it reports how many of them are
          // connected or trading, along with whatever account the terminal holds, and the
          // comparison with a configured login further down is not made.
          if (!statuses.empty()) {
            int active = 0;
            for (auto s : statuses)
              if (s == trading::AccountStatus::CONNECTED || s == trading::AccountStatus::TRADING) ++active;
            return {"multi", OrderedJson{{"total", statuses.size()}, {"active_count", active},
                                         {"terminal_login", terminal_login}, {"terminal_data", data}}};
          }
          OrderedJson settings = OrderedJson::object();
          if (!configured_login.is_null()) {
            settings["login"] = configured_login;
          } else {
            const OrderedJson mt5_account = member_or(load_config(), "mt5_account", OrderedJson::object());
            settings["login"] = member_or(mt5_account, "login", nullptr);
          }
          // Both logins are compared as text, so a number in the terminal's answer and a text in
          // the configuration match when they read the same.
          const std::string wanted = login_text(settings["login"]);
          // Nothing configured, but the terminal is logged in (the simulated
          // broker's demo account at a first start): the engine trades that
          // account, so the chip names it as connected.
          if (wanted.empty() || wanted == "0")
            return data.is_null() ? TerminalCheck{"not_configured", nullptr} : TerminalCheck{"connected", data};
          if (!data.is_null())
            return login_text(data["login"]) == wanted
                       ? TerminalCheck{"connected", data}
                       : TerminalCheck{"different_account", OrderedJson{{"connected", data}, {"configured", settings}}};
          return {"not_logged_in", settings};
        } catch (const std::exception& e) {
          return {"error", OrderedJson(e.what())};
        }
      },
      [this, first_number, reports_at_start](TerminalCheck check) {
        // The engine connected (or lost the connection) while the check ran:
        // what the check saw may be the account before the engine's login.
        if (connection_reports_ != reports_at_start) return;
        // What the terminal holds says nothing of the engine's login: one
        // that failed stays shown as failed.
        const ChipState chip =
            login_failure_ ? ChipState{BRAND_ERROR, "MT5: Login failed"} : terminal_chip(check, first_number);
        set_text_colour(connection_dot, chip.colour.c_str());
        connection_text->setText(QString::fromStdString(chip.text));
        const OrderedJson account =
            check.kind == "multi" ? member_or(check.payload, "terminal_data", nullptr) : check.payload;
        // Updated only when an account was really read. After a failed check the last known answer
        // stays, and with it the tooltip.
        if (check.kind == "connected" || (check.kind == "multi" && !account.is_null()))
          on_paper_ = common::truthy(member_or(account, "paper", false));
        connection_text->setToolTip(on_paper_ ? QStringLiteral("%1: orders never reach a real market")
                                                    .arg(QString::fromUtf8(PAPER_MONEY_NOTE))
                                              : QString());
        // The remaining kinds, such as "not_running", "different_account" or "error", change only
        // the chip and its tooltip; the cards and the known login keep their last state.
        if (check.kind == "connected") {
          current_mt5_login = login_text(member_or(check.payload, "login", "Unknown"));
          if (app_) app_->update_connection_status(true, check.payload);
        } else if (check.kind == "multi") {
          const OrderedJson login = member_or(check.payload, "terminal_login", nullptr);
          // No login from the terminal clears the known one, since the terminal is then on no
          // account.
          current_mt5_login = login.is_null() ? std::nullopt : std::optional<std::string>(login_text(login));
          const OrderedJson data = member_or(check.payload, "terminal_data", nullptr);
          if (!data.is_null() && app_) app_->update_connection_status(true, data);
        } else if (check.kind == "not_configured") {
          current_mt5_login.reset();
        }
      },
      12.0, 200,
      [this] {
        set_text_colour(connection_dot, BRAND_WARNING);
        connection_text->setText(QStringLiteral("MT5: Checking..."));
      });
}

void DashboardFrame::set_connection_indicator(const QString& dot_colour, const QString& text) {
  set_text_colour(connection_dot, dot_colour.toUtf8().constData());
  connection_text->setText(text);
}

void DashboardFrame::set_connected(bool connected, const std::optional<OrderedJson>& account_info) {
  // Losing the connection changes only the chip. The cards keep the last figures, and the line
  // under them still names their source.
  if (!connected) {
    set_text_colour(connection_dot, BRAND_ERROR);
    connection_text->setText(QStringLiteral("MT5: Disconnected"));
    return;
  }
  const OrderedJson info = account_info.value_or(OrderedJson::object());
  // Connected, the terminal exists: asking its kind costs nothing.
  if (!on_paper_) on_paper_ = trading_on_paper();
  // The terminal on an account says nothing of the engine's own login: one
  // that failed stays shown as failed.
  if (login_failure_) {
    set_connection_indicator(BRAND_ERROR, QStringLiteral("MT5: Login failed"));
  } else {
    set_text_colour(connection_dot, BRAND_SUCCESS);
    connection_text->setText(QString::fromStdString(connected_chip_text(info, on_paper_)));
  }
  // Without a balance the data describes only the connection, so the chip is updated and the cards
  // stay as they are.
  if (info.is_object() && info.contains("balance")) {
    const OrderedJson login = member_or(info, "login", nullptr);
    if (login.is_number_integer() && !cards_take_terminal(login.get<std::int64_t>())) {
      // Another account's figures than the cards stand for: the chip names
      // the terminal's account, the cards keep theirs.
      if (!engine_figures_of_) show_selected_record_figures();
      return;
    }
    // A missing or non-numeric value counts as 0, so a malformed entry shows as a zero amount
    // instead of throwing inside the update.
    auto num = [&](const char* key) {
      const OrderedJson v = member_or(info, key, 0);
      return v.is_number() ? v.get<double>() : 0.0;
    };
    // Without the terminal's positions (an account record says nothing of
    // them) the Positions card keeps the number of rows shown. Its profit is
    // what floats, not the day's P/L: the card keeps what it shows unless
    // the day's figure came along.
    const bool has_day = info.contains("daily_pl");
    // There are three cases. With no "daily_pl" key the card keeps shown_daily_pl_, with a null it
    // shows the dash because the day is known to be unreadable, and with a number it shows that
    // number.
    const std::optional<double> day =
        has_day && info["daily_pl"].is_number() ? std::optional(info["daily_pl"].get<double>()) : std::nullopt;
    const OrderedJson held = member_or(info, "positions", nullptr);
    std::vector<trading::OpenPosition> positions;
    if (held.is_array())
      for (const auto& p : held) positions.push_back(trading::OpenPosition::from_json(p));
    const OrderedJson trades = member_or(info, "daily_trades", nullptr);
    // A missing trade count is passed on as nullopt, which makes update_stats keep the count it
    // already has. A terminal check that could not read today's trades therefore does not reset
    // the card to zero.
    update_stats(num("balance"), num("equity"),
                 held.is_array() ? static_cast<int>(positions.size()) : static_cast<int>(position_row_widgets.size()),
                 has_day ? day : shown_daily_pl_,
                 trades.is_number_integer() ? std::optional<int>(trades.get<int>()) : std::nullopt);
    if (held.is_array()) _update_positions_display(positions);
    if (login.is_number_integer())
      figures_source->setText(
          QString::fromStdString(figures_source_text({login.get<std::int64_t>()}, 1, FiguresFrom::TERMINAL)));
  }
}

void DashboardFrame::update_stats(double balance, double equity, int positions, std::optional<double> daily_pl,
                                  std::optional<int> daily_trades, std::optional<int> max_trades) {
  // The one place that writes the money cards, so engine reports, records and terminal reads look
  // the same. An unknown day is drawn as a grey dash, and an absent trade count or limit means
  // "keep the present one"; a caller that wants zero has to pass 0.
  stats["Balance"]->setText(QString::fromStdString(common::money_text(balance)));
  stats["Equity"]->setText(QString::fromStdString(common::money_text(equity)));
  stats["Positions"]->setText(QString::number(positions));
  if (daily_pl) set_cell(stats["Today P/L"], {common::signed_money_text(*daily_pl), pnl_colour(*daily_pl)});
  else set_cell(stats["Today P/L"], {"—", "gray"});
  // Kept for set_connected, which passes it back in when new data says nothing about the day.
  // Without it such an update would replace a known result with a dash.
  shown_daily_pl_ = daily_pl;
  show_trades_today(daily_trades ? std::optional<long long>(*daily_trades) : daily_trades_count,
                    max_trades.value_or(max_trades_per_day));
}

void DashboardFrame::show_trades_today(std::optional<long long> trades, int max_trades) {
  // Both values are stored before the label is looked up, so they are remembered even if the card
  // does not exist. An empty count is stored too and means "not known", not zero.
  daily_trades_count = trades;
  max_trades_per_day = max_trades;
  const auto it = stats.find("Trades Today");
  if (it == stats.end()) return;
  const std::string limit = "/" + std::to_string(max_trades);
  if (!trades) {
    set_cell(it->second, {"—" + limit, "gray"});
    return;
  }
  // Red at the limit, the warning colour from 80% of it, worked out in whole numbers to avoid
  // rounding. With a limit of 10, 7 trades give 35 against 40 and stay normal, 8 give 40 and warn,
  // 10 are red. With a limit of 3, 2 trades give 10 against 12, so the card goes from normal
  // straight to red. The long long constant keeps the product from overflowing an int.
  const char* colour = *trades >= max_trades             ? BRAND_ERROR
                       : *trades * 5 >= 4LL * max_trades ? BRAND_WARNING
                                                         : BRAND_PRIMARY;
  set_cell(it->second, {std::to_string(*trades) + limit, colour});
}

}  // namespace corvantis::gui

/*
 * Shows a control panel with one card for each trading account and turns its buttons into status
 * changes on the shared account manager. Card and bulk actions set the status in the manager first
 * and then rebuild the cards from fresh copies of the records, so the cards hold no state of their
 * own. A timer refreshes only the two summary lines at the top. The emergency halt runs on a
 * worker thread, closes positions and stops engines there, and returns to the GUI thread to pause
 * the accounts. Account records are copied under the manager's lock before widgets are built from
 * them.
 */
#include "app/gui/dialogs/bot_interface_multi_account.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <initializer_list>
#include <mutex>
#include <utility>
#include <vector>

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "app/common/pytext.h"
#include "app/gui/dialogs/account_widgets.h"
#include "app/gui/dialogs/mt5_account_dialog.h"
#include "app/gui/dialogs/mt5_account_internal.h"
#include "app/gui/dialogs/unified_account_dialog.h"
#include "app/gui/shell/account_forms.h"
#include "app/gui/shell/constants.h"
#include "app/gui/shell/corvantis_app.h"
#include "app/gui/shell/paper_broker.h"
#include "app/gui/shell/utils.h"

namespace corvantis::gui {

using account_view::logger;
using account_view::margin_use;
using account_view::metrics_copy;
using trading::AccountConfig;
using trading::AccountStatus;

// ---------------------------------------------------------------------------
// Halting one engine

void halt_engine(const std::string& account_id, const std::shared_ptr<trading::AccountEngine>& engine) {
  // Remembers whether a step failed, so that the success line at the end is written only when none
  // did.
  bool failed = false;
  // Each step runs in its own try block, so a failure to close positions does not keep the engine
  // from being stopped. Nothing escapes to the caller, which lets a loop over several engines go
  // on to the next one.
  auto attempt = [&](const std::function<void()>& step) {
    try {
      step();
    } catch (const std::exception& e) {
      failed = true;
      logger()->error("[BotInterface] Error halting {}: {}", account_id, e.what());
    } catch (...) {
      failed = true;
      logger()->error("[BotInterface] Error halting {}: unknown error", account_id);
    }
  };
  // Positions first, then the engine itself: an engine left running would
  // open new positions on its next pass.
  if (auto closing = std::dynamic_pointer_cast<PositionClosingEngine>(engine))
    attempt([&] {
      // A partial failure comes back as a count, not as an exception. Throwing here sends it down
      // the same path as other errors: with failed at 2 the log says "2 position(s) could not be
      // closed", and the stop below still runs.
      const trading::CloseAllResult result = closing->close_all_positions();
      if (result.failed > 0)
        throw std::runtime_error(std::to_string(result.failed) + " position(s) could not be closed");
    });
  // An engine that does not implement the interface is passed over without an error, as with the
  // closing step above.
  if (auto stoppable = std::dynamic_pointer_cast<StoppableEngine>(engine)) attempt([&] { stoppable->stop(); });
  if (!failed) logger()->info("[BotInterface] Halted engine for {}", account_id);
}

// ---------------------------------------------------------------------------
// Panel

BotInterfaceMultiAccountMonitor::BotInterfaceMultiAccountMonitor(
    QWidget* parent, std::shared_ptr<trading::MultiAccountManager> multi_account_manager)
    : QFrame(parent), manager(std::move(multi_account_manager)) {
  setObjectName(QStringLiteral("bot_interface_multi_account"));
  // The widgets must exist before the timer is set up, because its tick writes to the labels
  // created here.
  _create_ui();
  _schedule_refresh();
}

BotInterfaceMultiAccountMonitor::~BotInterfaceMultiAccountMonitor() = default;

void BotInterfaceMultiAccountMonitor::_create_ui() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(15, 15, 15, 15);
  outer->setSpacing(0);

  auto* control = make_card(BRAND_CARD, 10);
  control->setObjectName(QStringLiteral("control_frame"));
  auto* cl = new QVBoxLayout(control);
  cl->setContentsMargins(15, 10, 15, 0);
  cl->setSpacing(0);
  auto* title = make_label(QStringLiteral("🤖  BOT CONTROL PANEL - MULTI-ACCOUNT TRADING"), 13, true, BRAND_PRIMARY);
  title->setContentsMargins(0, 0, 0, 5);
  cl->addWidget(title);
  // Shown once a worker has found the program trading on the simulated
  // broker (asking may start the terminal: never on the GUI thread).
  paper_label = make_label(QStringLiteral("🧪 %1: every account here trades on the built-in simulator, no real orders")
                               .arg(QString::fromUtf8(PAPER_MONEY_NOTE)),
                           10, true, BRAND_WARNING);
  paper_label->setObjectName(QStringLiteral("paper_note"));
  paper_label->setContentsMargins(0, 0, 0, 5);
  paper_label->hide();
  cl->addWidget(paper_label);
  run_in_background<bool>(
      this, [](std::stop_token) { return trading_on_paper(); },
      [this](bool paper) { paper_label->setVisible(paper); });
  // A placeholder that stays until the first timer tick; building the panel does not ask the
  // manager for totals.
  status_label = make_label(QStringLiteral("🔴 STOPPED  |  Accounts: 0/0 active  |  System P&L: $0"), 10, false,
                            BRAND_TEXT_DIM);
  status_label->setObjectName(QStringLiteral("status"));
  status_label->setContentsMargins(0, 0, 0, 10);
  cl->addWidget(status_label);

  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(0, 0, 0, 10);
  buttons->setSpacing(6);
  start_btn = make_button(QStringLiteral("▶️  START ALL"), 120, 35, BRAND_SUCCESS, BRAND_SUCCESS_HOVER, 11, true);
  start_btn->setObjectName(QStringLiteral("start_all"));
  connect(start_btn, &QPushButton::clicked, this, [this] { _start_all_accounts(); });
  pause_btn = make_button(QStringLiteral("⏸️  PAUSE ALL"), 120, 35, BRAND_WARNING, "#D97706", 11, true);
  pause_btn->setObjectName(QStringLiteral("pause_all"));
  // Pause and halt start disabled and are switched on by set_running, which the first card refresh
  // may already call at the end of this method.
  pause_btn->setEnabled(false);
  connect(pause_btn, &QPushButton::clicked, this, [this] { _pause_all_accounts(); });
  settings_btn = make_button(QStringLiteral("⚙️  SETTINGS"), 120, 35, BRAND_ACCENT, BRAND_ACCENT_HOVER, 11, true);
  settings_btn->setObjectName(QStringLiteral("settings"));
  connect(settings_btn, &QPushButton::clicked, this, [this] { _open_settings(); });
  halt_btn = make_button(QStringLiteral("⚠️  EMERGENCY HALT"), 150, 35, BRAND_DANGER, "#DC2626", 11, true);
  halt_btn->setObjectName(QStringLiteral("emergency_halt"));
  halt_btn->setEnabled(false);
  connect(halt_btn, &QPushButton::clicked, this, [this] { _emergency_halt(); });
  for (auto* b : {start_btn, pause_btn, settings_btn, halt_btn}) buttons->addWidget(b);
  buttons->addStretch(1);
  cl->addLayout(buttons);

  loss_limit_label = make_label(QStringLiteral("Loss Limit: -5.0% / 🟢 OK"), 10, false, BRAND_SUCCESS);
  loss_limit_label->setObjectName(QStringLiteral("loss_limit"));
  loss_limit_label->setContentsMargins(0, 0, 0, 10);
  cl->addWidget(loss_limit_label);
  outer->addWidget(control);

  auto* section = make_label(QStringLiteral("📋 TRADING ACCOUNTS"), 12, true, BRAND_PRIMARY);
  section->setContentsMargins(0, 15, 0, 8);
  outer->addWidget(section);

  // The column already ends in a stretch, which is why cards are inserted at count() - 1 further
  // down.
  auto* scroll = make_scroll_column(&cards_column_);
  cards_column_->setSpacing(12);
  accounts_container = scroll->widget();
  outer->addWidget(scroll, 1);

  account_cards.clear();
  // Has to come last: it fills cards_column_ and may call set_running, which uses the start, pause
  // and halt buttons without checking them for null.
  _refresh_accounts_list();
}

// A single-shot timer that its own handler starts again. The next interval begins only after an
// update has finished, so a slow update delays the following one instead of piling up ticks behind
// it.
void BotInterfaceMultiAccountMonitor::_schedule_refresh() {
  _refresh_job = new QTimer(this);
  _refresh_job->setSingleShot(true);
  _refresh_job->setInterval(REFRESH_MS);
  connect(_refresh_job, &QTimer::timeout, this, [this] {
    _update_status_display();
    _refresh_job->start();
  });
  _refresh_job->start();
}

// Ends the periodic update for good, as only _schedule_refresh and the timer's own handler start
// it. Calling it more than once does no harm, since stopping a stopped timer has no effect.
void BotInterfaceMultiAccountMonitor::cleanup() {
  if (_refresh_job) _refresh_job->stop();
}

// A missing pnl shows a dash and drops the percentage too, even if pnl_pct holds a value; a pnl
// without pnl_pct is shown without the brackets. Amounts are written without decimals, the
// percentage with one.
std::string BotInterfaceMultiAccountMonitor::status_text(bool running, int active, int total, double equity,
                                                         std::optional<double> pnl, std::optional<double> pnl_pct) {
  return std::string(running ? "🟢 ACTIVE" : "🔴 STOPPED") + "  |  Accounts: " + std::to_string(active) + "/" +
         std::to_string(total) + " active  |  Equity: " + common::money_text(equity, 0) + "  |  P&L: " +
         (pnl ? common::signed_money_text(*pnl, 0) + (pnl_pct ? " (" + signed_fixed(*pnl_pct, 1) + "%)" : "")
              : std::string("—"));
}

// Both texts are worked out before a label is touched, so an exception from the manager leaves the
// previous status and loss lines standing together.
void BotInterfaceMultiAccountMonitor::_update_status_display() {
  try {
    const auto system = manager->get_system_metrics();
    const auto risk = manager->get_risk_summary();
    // Passes a day figure on only when the manager knows the system's day. Otherwise status_text
    // gets an empty optional and writes a dash instead of a zero that would look like a real
    // result.
    const auto known = [&](double v) { return risk.system_day_known ? std::optional(v) : std::nullopt; };
    const std::string status =
        status_text(is_bot_running, system.active_accounts, system.total_accounts, risk.total_system_equity,
                    known(risk.system_daily_pnl), known(risk.system_daily_pnl_pct));
    std::string loss;
    const char* colour = BRAND_SUCCESS;
    // The manager's flag alone decides between the red and the green line; no percentage is
    // compared here.
    if (risk.system_at_loss_limit) {
      loss = "Loss Limit: " + common::format_fixed(risk.system_daily_pnl_pct, 1) + "% / 🔴 AT LIMIT";
      colour = BRAND_DANGER;
    } else {
      loss = "Loss Limit: " + (risk.system_day_known ? signed_fixed(risk.system_daily_pnl_pct, 1) + "%" : "—") +
             " / -5.0% max / 🟢 OK";
    }
    status_label->setText(qtext(status));
    loss_limit_label->setText(qtext(loss));
    set_label_colour(loss_limit_label, QLatin1String(colour));
  } catch (const std::exception& e) {
    // Logged at debug level because a lasting failure would repeat at each tick of the timer.
    logger()->debug("Status display update error: {}", e.what());
  }
}

// Keeps the flag and the three buttons in step, so is_bot_running should not be set directly.
// While a halt is under way the halt button stays disabled, even if a start sets running to true
// in the meantime.
void BotInterfaceMultiAccountMonitor::set_running(bool running) {
  is_bot_running = running;
  start_btn->setEnabled(!running);
  pause_btn->setEnabled(running);
  halt_btn->setEnabled(running && !halting_);
}

// ---------------------------------------------------------------------------
// Cards

void BotInterfaceMultiAccountMonitor::_refresh_accounts_list() {
  // Works on copies, so the manager's lock is held only for the moment of each copy and not while
  // widgets are built. If reading fails, the method returns before the old cards are removed, and
  // they stay on screen.
  std::vector<AccountConfig> accounts;
  try {
    for (const auto& shared : manager->list_accounts()) {
      std::scoped_lock hold(manager->lock());
      accounts.push_back(*shared);
    }
  } catch (const std::exception& e) {
    logger()->error("Error refreshing bot accounts list: {}", e.what());
    return;
  }
  for (auto& [key, widget] : account_cards) {
    if (!widget) continue;
    // Later, not now: the button that asked for this rebuild lives in a card.
    widget->hide();
    widget->deleteLater();
  }
  // The old widgets are hidden but still alive at this point. Clearing the map keeps the next
  // refresh from handling them a second time.
  account_cards.clear();
  if (accounts.empty()) {
    auto* empty = make_label(QStringLiteral("No trading accounts configured.\nUse the 🌐 Accounts button to add one."),
                             11, false, BRAND_TEXT_DIM);
    empty->setObjectName(QStringLiteral("empty_state"));
    empty->setAlignment(Qt::AlignCenter);
    empty->setContentsMargins(0, 30, 0, 30);
    cards_column_->insertWidget(cards_column_->count() - 1, empty);
    // The placeholder is stored like a card, so the next refresh removes it by the same loop once
    // accounts exist.
    account_cards["__empty__"] = empty;
    return;
  }
  for (const auto& account : accounts) {
    // An account whose card cannot be built is logged and skipped, and the others still get
    // theirs.
    try {
      _create_account_card(account);
    } catch (const std::exception& e) {
      logger()->warn("Error creating bot card for {}: {}", account.account_id, e.what());
    }
  }
  // Brings the buttons in line with accounts that were already connected or trading, for example
  // when the panel is first opened. The loop only ever switches running on; switching it off is
  // left to _pause_all_accounts.
  for (const auto& account : accounts) {
    if (account.status == AccountStatus::TRADING || account.status == AccountStatus::CONNECTED) {
      set_running(true);
      break;
    }
  }
}


void BotInterfaceMultiAccountMonitor::_create_account_card(const AccountConfig& a) {
  // The button handlers below capture this copy by value, because the record behind the reference
  // is gone when the refresh returns.
  const std::string id = a.account_id;
  auto* card = make_card(BRAND_CARD, 8, a.status == AccountStatus::TRADING ? BRAND_SUCCESS : "#333", 1);
  card->setObjectName(qtext("card_" + id));
  cards_column_->insertWidget(cards_column_->count() - 1, card);
  // Registered before its contents are added, so that if a later step throws, the half-built card
  // is still known and the next refresh removes it.
  account_cards[id] = card;
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(12, 8, 12, 8);
  column->setSpacing(4);

  auto* header = new QHBoxLayout;
  auto* title = make_label(qtext("🏦  " + id + " (" + a.broker_name + ") #" + std::to_string(a.account_number)), 10,
                           true, "white");
  title->setObjectName(QStringLiteral("title"));
  header->addWidget(title);
  header->addStretch(1);
  auto* status =
      make_label(qtext("◆ " + account_view::status_text(a.status)), 9, true, account_view::status_colour(a.status));
  status->setObjectName(QStringLiteral("status"));
  header->addWidget(status);
  column->addLayout(header);

  // Without live metrics the card falls back to the equity kept in the account record and to zero
  // open positions.
  const auto m = metrics_copy(*manager, id);
  const double equity = m ? m->equity : a.current_equity;
  const int positions = m ? m->open_positions : 0;
  // The record's day only while it is today's: a figure of another day, or
  // one loaded from the registry, is not known.
  const bool day_known = a.day && a.day->of_day(common::now());
  // An unknown day affects several places: the amount becomes a dash, the bracketed percentage is
  // left out, the profit label turns gray, and the risk line says the day is not read yet unless
  // today's loss flag is set.
  const std::string day = day_known ? common::signed_money_text(a.daily_pnl, 0) : std::string("—");
  auto* metrics_row = new QHBoxLayout;
  auto* metrics = make_label(qtext("Equity: $" + common::format_thousands(equity, 0) + "  |  P&L: " + day +
                                   (day_known ? " (" + signed_fixed(a.daily_pnl_pct, 1) + "%)" : std::string()) +
                                   "  |  Positions: " + std::to_string(positions) + "  |  Margin: " +
                                   common::format_fixed(margin_use(m), 0) + "%"),
                             9, false, BRAND_TEXT_DIM);
  metrics->setObjectName(QStringLiteral("metrics"));
  metrics_row->addWidget(metrics);
  metrics_row->addStretch(1);
  auto* profit = make_label(qtext(day), 10, true, day_known ? pnl_colour(a.daily_pnl, 0) : "gray");
  profit->setObjectName(QStringLiteral("profit"));
  metrics_row->addWidget(profit);
  column->addLayout(metrics_row);

  // The flag of today only, and the share of the day's start that raised
  // it (not the account's own limit).
  auto* risk =
      a.at_loss_limit_on(common::now())
          ? make_label(qtext("⚠️ AT LOSS LIMIT (" +
                             common::format_fixed(trading::MultiAccountManager::ACCOUNT_DAILY_LOSS_LIMIT_PCT, 1) +
                             "% of the day's start)"),
                       9, false, BRAND_DANGER)
      : day_known ? make_label(QStringLiteral("🟢 Risk OK"), 9, false, BRAND_SUCCESS)
                  : make_label(QStringLiteral("⏳ Today not read yet"), 9, false, BRAND_TEXT_DIM);
  risk->setObjectName(QStringLiteral("risk"));
  column->addWidget(risk);

  auto* actions = new QHBoxLayout;
  actions->setSpacing(4);
  auto add = [&](const char* name, const char* text, const char* colour, const char* hover,
                 std::function<void()> action) {
    auto* b = make_button(QString::fromUtf8(text), 80, 28, colour, hover, 9);
    b->setObjectName(QLatin1String(name));
    connect(b, &QPushButton::clicked, this, std::move(action));
    actions->addWidget(b);
  };
  // At most one of pause, resume and start is offered, chosen by the status the card was built
  // with. An account in another status gets only the details button. A status change therefore
  // needs a card rebuild to bring up the matching button.
  if (a.status == AccountStatus::TRADING)
    add("pause", "⏸️  PAUSE", BRAND_WARNING, "#D97706", [this, id] { _pause_account(id); });
  else if (a.status == AccountStatus::PAUSED)
    add("resume", "▶️ RESUME", BRAND_SUCCESS, BRAND_SUCCESS_HOVER, [this, id] { _resume_account(id); });
  else if (a.status == AccountStatus::CONNECTED)
    add("start", "▶️ START", BRAND_SUCCESS, BRAND_SUCCESS_HOVER, [this, id] { _start_account(id); });
  add("details", "📊 DETAILS", BRAND_ACCENT, BRAND_ACCENT_HOVER, [this, id] { _open_account_details(id); });
  actions->addStretch(1);
  column->addLayout(actions);
}

// ---------------------------------------------------------------------------
// Actions

int BotInterfaceMultiAccountMonitor::move_all(std::initializer_list<AccountStatus> from, AccountStatus to,
                                              const char* reason) {
  // Counts the accounts that were in one of the given states and were passed to the manager. With
  // accounts that are connected, paused and trading, Start All's list matches the first two, so
  // the result is 2 and the trading one is left alone.
  int count = 0;
  for (const auto& account : manager->list_accounts()) {
    std::string id;
    AccountStatus status;
    {
      // The lock covers only the reading of id and status; the status change below is made after
      // it has been released.
      std::scoped_lock hold(manager->lock());
      id = account->account_id;
      status = account->status;
    }
    if (std::find(from.begin(), from.end(), status) == from.end()) continue;
    // An exception here leaves the loop, and accounts already moved keep their new status. The
    // callers catch it.
    manager->set_account_status(id, to, reason);
    ++count;
  }
  return count;
}

// Takes in paused accounts as well as connected ones, so it also serves as a resume for all. The
// exception is caught here because Qt does not support exceptions thrown out of a slot into its
// event loop.
void BotInterfaceMultiAccountMonitor::_start_all_accounts() {
  set_running(true);
  try {
    const int count = move_all({AccountStatus::CONNECTED, AccountStatus::PAUSED}, AccountStatus::TRADING, "Start All");
    logger()->info("[BotInterface] Started trading on {} accounts", count);
    _refresh_accounts_list();
  } catch (const std::exception& e) {
    logger()->error("[BotInterface] Start all stopped: {}", e.what());
  }
}

// Touches only accounts that are trading; connected ones keep their status. It is also the last
// step of an emergency halt, whether the halt ran on a worker or on the GUI thread.
void BotInterfaceMultiAccountMonitor::_pause_all_accounts() {
  set_running(false);
  try {
    const int count = move_all({AccountStatus::TRADING}, AccountStatus::PAUSED, "Pause All");
    logger()->info("[BotInterface] Paused {} accounts", count);
    _refresh_accounts_list();
  } catch (const std::exception& e) {
    logger()->error("[BotInterface] Pause all stopped: {}", e.what());
  }
}

// The shared path of the single-account buttons. The log line is written only after the manager
// has taken the change. The id may refer to the string held by the clicked button's handler; it
// stays valid through the rebuild because the old card is deleted later, not at once.
void BotInterfaceMultiAccountMonitor::change_status(const std::string& id, AccountStatus status, const char* reason,
                                                    const std::string& log_line) {
  try {
    manager->set_account_status(id, status, reason);
    logger()->info("{}", log_line);
    _refresh_accounts_list();
  } catch (const std::exception& e) {
    logger()->error("[BotInterface] Status change of {} failed: {}", id, e.what());
  }
}

void BotInterfaceMultiAccountMonitor::_start_account(const std::string& id) {
  change_status(id, AccountStatus::TRADING, "User started", "[BotInterface] Started trading on " + id);
}
void BotInterfaceMultiAccountMonitor::_pause_account(const std::string& id) {
  change_status(id, AccountStatus::PAUSED, "User paused", "[BotInterface] Paused " + id);
}
// Sets the same status as _start_account; only the reason given to the manager and the log line
// differ.
void BotInterfaceMultiAccountMonitor::_resume_account(const std::string& id) {
  change_status(id, AccountStatus::TRADING, "User resumed", "[BotInterface] Resumed " + id);
}

// Only asks the question and returns at once; answering No does nothing. The box belongs to the
// window and can outlive the panel, hence the guarded pointer in the callback.
void BotInterfaceMultiAccountMonitor::_emergency_halt() {
  if (halting_) return;
  QPointer<BotInterfaceMultiAccountMonitor> guard(this);
  ask_yes_no(window(), QStringLiteral("Emergency Halt"),
             QStringLiteral("⚠️ This will PAUSE ALL accounts and close ALL open positions IMMEDIATELY!\n\n"
                            "Are you absolutely sure?"),
             [guard] {
               if (guard) guard->halt_confirmed();
             });
}

void BotInterfaceMultiAccountMonitor::halt_confirmed() {
  // Checked again because halting_ is set only after an answer, so a second question could have
  // been opened before the first was confirmed.
  if (halting_) return;
  logger()->warn("[BotInterface] EMERGENCY HALT initiated");
  std::vector<std::pair<std::string, std::shared_ptr<trading::AccountEngine>>> engines;
  try {
    // Copies the shared pointers under the lock. The engines then stay alive until the halt is
    // done, and the lock is not held during the slow closing and stopping.
    std::scoped_lock hold(manager->lock());
    for (const auto& [id, engine] : manager->engines()) engines.emplace_back(id, engine);
  } catch (const std::exception& e) {
    logger()->error("[BotInterface] EMERGENCY HALT could not read the engines: {}", e.what());
    // Leaves before halting_ is set, so the button stays usable and the user can try again.
    return;
  }
  // Set before the work is handed over, so that another confirmation or a call to set_running
  // cannot start or offer a second halt.
  halting_ = true;
  halt_btn->setEnabled(false);
  halt_btn->setText(QStringLiteral("⏳ HALTING..."));
  QPointer<QObject> guard(this);
  // The worker gets its own copy of the engine list, which leaves the local one intact for the
  // fallback below. The engines are halted one after another, so the total time is the sum of
  // their closing and stopping times.
  const bool started = WorkerPool::instance().submit([guard, engines](std::stop_token) {
    // Engines answer slowly (a stop waits for the trading pass): none of it
    // on the GUI thread.
    for (const auto& [id, engine] : engines) halt_engine(id, engine);
    // The callback uses the guard without testing it, so it depends on post_to_gui running it only
    // while the panel still exists.
    post_to_gui(guard, [guard] {
      auto* panel = static_cast<BotInterfaceMultiAccountMonitor*>(guard.data());
      // Cleared before the accounts are paused, because the refresh in there may call
      // set_running(true), which would leave the halt button disabled if halting_ were still set.
      // The signal goes out last, when the cards already show the result.
      panel->halting_ = false;
      panel->halt_btn->setText(QStringLiteral("⚠️  EMERGENCY HALT"));
      panel->_pause_all_accounts();
      Q_EMIT panel->halt_finished();
    });
  });
  // This path blocks the GUI thread until the engines have answered, then finishes with the same
  // steps in the same order as the worker's callback.
  if (!started) {
    // The program is closing and runs no more work: halt here.
    for (const auto& [id, engine] : engines) halt_engine(id, engine);
    halting_ = false;
    halt_btn->setText(QStringLiteral("⚠️  EMERGENCY HALT"));
    _pause_all_accounts();
    Q_EMIT halt_finished();
  }
}

// Returns the open dialog, which the panel's window owns, or null when it could not be created.
QWidget* BotInterfaceMultiAccountMonitor::_open_account_details(const std::string& id) {
  try {
    auto* dialog = new MT5AccountDialog(window(), manager);
    dialog->show();
    dialog->activateWindow();
    return dialog;
  } catch (const std::exception& e) {
    logger()->error("[BotInterface] Error opening details for {}: {}", id, e.what());
    return nullptr;
  }
}

QWidget* BotInterfaceMultiAccountMonitor::_open_settings() {
  try {
    // The dialog edits a copy of the configuration file; saving writes its
    // account sections back and passes the accounts the manager also holds
    // on to the manager's records, on a worker (the secret store may wait
    // for the user), then the panel shows the result.
    auto document = std::make_shared<AppConfig>(load_config(true));
    // Saving may finish after the panel has been closed, so the callback checks this guard before
    // it touches the cards.
    QPointer<BotInterfaceMultiAccountMonitor> guard(this);
    auto mgr = manager;
    // The dialog receives a plain pointer to the document. The callback it keeps also captures the
    // shared pointer, and that is what holds the document alive after this method returns;
    // dropping the capture would leave the dialog with a dangling pointer.
    auto* dialog = new UnifiedAccountSettingsDialog(window(), document.get(), [document, guard](AppConfig&) {
      if (!guard) return;
      guard->_refresh_accounts_list();
      // The cast gives null when the panel sits in some other top-level window, and the account
      // selector is then left alone.
      if (auto* app = qobject_cast<CorvantisApp*>(guard->window())) app->update_account_selector();
    });
    // Captures the manager itself and not the panel, because the store step runs on a worker and
    // must not depend on a widget that the GUI thread may delete.
    dialog->store_document = [mgr](const AppConfig& edited) { save_account_settings(edited, mgr.get()); };
    dialog->activateWindow();
    return dialog;
  } catch (const std::exception& e) {
    logger()->error("[BotInterface] Error opening settings: {}", e.what());
    return nullptr;
  }
}

}  // namespace corvantis::gui

// The panel's meta-object code in this object file rather than in the
// library's one object of every view's (which the program links whole):
// only what uses the panel links it, and the program does not. (The build
// generates the file; a lint run, which builds nothing, reads without it.)
#if __has_include("moc_bot_interface_multi_account.cpp")
#include "moc_bot_interface_multi_account.cpp"  // NOLINT(bugprone-suspicious-include)
#endif

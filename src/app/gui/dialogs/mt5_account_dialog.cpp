// The account management window: construction, header and refresh, the
// Active Accounts tab with its cards and actions, and the Risk Dashboard.
// The Add Account tab is in mt5_account_add.cpp, the details, editor and
// analyzer windows in mt5_account_windows.cpp.
#include "app/gui/dialogs/mt5_account_dialog.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include "app/common/logging.h"
#include "app/common/pytext.h"
#include "app/common/time.h"
#include "app/gui/dialogs/account_widgets.h"
#include "app/gui/dialogs/mt5_account_internal.h"
#include "app/gui/model/trading_section.h"
#include "app/gui/shell/account_forms.h"
#include "app/gui/shell/constants.h"
#include "app/gui/shell/corvantis_app.h"
#include "app/gui/shell/paper_broker.h"
#include "app/gui/shell/utils.h"
#include "app/trading/accounts/multi_account_manager.h"
#include "app/trading/engine/engine.h"
#include "platform/mt5/terminal.h"

namespace corvantis::gui {

using trading::AccountConfig;
using trading::AccountMetrics;
using trading::AccountStatus;

// These titles serve both as captions and as keys: select_tab and current_tab compare the visible
// text, so a tab must be added with the same constant that is used to find it.
const char* const MT5AccountDialog::TAB_ACCOUNTS = "📋 Active Accounts";
const char* const MT5AccountDialog::TAB_ADD = "➕ Add Account";
const char* const MT5AccountDialog::TAB_RISK = "📈 Risk Dashboard";

namespace account_view {

std::shared_ptr<spdlog::logger> logger() { return common::get_logger("CorvantisPro"); }

// Copies the whole record while the lock is held, so the caller can read it at leisure while other
// threads change the original. An unknown id gives nullopt. The copy does not follow later
// changes, and writing to it changes nothing in the registry.
std::optional<AccountConfig> record_copy(const trading::MultiAccountManager& manager, const std::string& id) {
  std::scoped_lock hold(manager.lock());
  auto record = manager.get_account_status(id);
  if (!record) return std::nullopt;
  return *record;
}

std::string status_text(AccountStatus status) { return to_upper(trading::to_string(status)); }

const char* status_colour(AccountStatus s) {
  // No default label, so a compiler that warns about incomplete switches points at a status added
  // later. CLOSED leaves the switch on purpose and takes the grey below.
  switch (s) {
    case AccountStatus::CREATED:
    case AccountStatus::PAUSED:
      return BRAND_WARNING;
    case AccountStatus::CONNECTED:
    case AccountStatus::TRADING:
      return BRAND_SUCCESS;
    case AccountStatus::DISABLED:
      return BRAND_DANGER;
    case AccountStatus::CLOSED:
      break;
  }
  return "#888";
}

// Compares the pairs with the terminal's symbols and the configured ones. `refusal` stays empty
// when there is nothing to object to, and `terminal_asked` tells whether the terminal's list took
// part in the answer.
PairCheck check_pairs_with_terminal(const std::vector<std::string>& pairs) {
  PairCheck out;
  out.terminal_asked = true;  // no pair: nothing to ask
  if (pairs.empty()) return out;
  // Read outside the try block: a failure to load the configuration reaches the caller, while a
  // failure of the terminal below only means that its list is missing.
  const std::vector<std::string> configured = model::configured_symbols(load_config());
  // Stays empty when there is no terminal, when it gives no information, when its symbol list is
  // missing or empty, or when the first of these calls throws. pairs_refusal then gets a null
  // pointer and not an empty list, so "not known" is kept apart from "trades nothing".
  std::optional<std::vector<std::string>> names;
  try {
    auto terminal = mt5::terminal();
    if (terminal && terminal->terminal_info()) {
      const auto symbols = terminal->symbols_get();
      if (symbols && !symbols->empty()) {
        names.emplace();
        names->reserve(symbols->size());
        for (const auto& s : *symbols) names->push_back(s.name);
      }
    }
  } catch (const std::exception& e) {
    logger()->debug("Pair check failed: {}", e.what());
  }
  out.terminal_asked = names.has_value();
  out.refusal = pairs_refusal(pairs, configured, names ? &*names : nullptr);
  return out;
}

}  // namespace account_view

using namespace account_view;

namespace {

// The Active Accounts tab with no card: how to register one, and which
// account the engine trades meanwhile.
std::string empty_state_text(const std::optional<MT5AccountDialog::TerminalAccount>& terminal) {
  std::string text = "No accounts registered yet.\n\nUse the ➕ Add Account tab to register your first MT5 trading account.";
  // A login of 0 counts as no account, so the second paragraph is left out. The paper note is
  // added only for a simulated account.
  if (terminal && terminal->login)
    text += "\n\nMeanwhile the bot trades the account the terminal is logged in to: #" + std::to_string(terminal->login) +
            (terminal->paper ? std::string(" (") + PAPER_MONEY_NOTE + ")" : "") + ".";
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// Window

MT5AccountDialog::MT5AccountDialog(QWidget* parent, std::shared_ptr<trading::MultiAccountManager> multi_account_manager)
    : QDialog(parent), manager(std::move(multi_account_manager)), parent_app(parent), self_(this) {
  // The widgets come first, as _refresh_accounts_list returns without effect until
  // accounts_column_ exists. The list is then drawn from the registry at once, while the terminal
  // is read on a worker and its figures arrive later through _on_terminal_account. `self_` is made
  // here, on the GUI thread, for _set_header_status to copy from a worker.
  setObjectName(QStringLiteral("mt5_account_dialog"));
  setAttribute(Qt::WA_DeleteOnClose);
  setModal(false);
  setWindowTitle(QStringLiteral("🌐 Multi-Account Manager"));
  setSizeGripEnabled(true);
  resize(1050, 750);
  setStyleSheet(QStringLiteral("QDialog#mt5_account_dialog { background: %1; }").arg(QLatin1String(BRAND_DARK)));
  if (parent) centre_over(this, parent, 1050, 750, true);
  _create_ui();
  _refresh_accounts_list();
  _refresh_terminal_account();
  raise();
  activateWindow();
}

MT5AccountDialog::~MT5AccountDialog() = default;

void MT5AccountDialog::closeEvent(QCloseEvent* event) {
  // The timer is stopped first so that no periodic refresh builds cards again in a window that is
  // closing. The maps hold pointers to widgets that go with the window, so they are emptied before
  // the base class handles the event.
  if (_refresh_job) _refresh_job->stop();
  account_items.clear();
  metrics_labels.clear();
  QDialog::closeEvent(event);
}

const std::vector<std::string>& MT5AccountDialog::BROKERS() {
  // Built at the first call and kept for the life of the program, so the returned reference stays
  // valid. The order is that of the broker box, which makes the first name the preselected one.
  static const std::vector<std::string> brokers = {"Pepperstone", "IC Markets", "Axiory",  "FXCM",
                                                   "XM",          "FP Markets", "Tickmill", "Exness",
                                                   "OctaFX",      "RoboForex",  "Other"};
  return brokers;
}

void MT5AccountDialog::_create_ui() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  auto* header = make_card(BRAND_CARD, 0);
  auto* header_row = new QHBoxLayout(header);
  header_row->setContentsMargins(20, 12, 20, 12);
  auto* title_column = new QVBoxLayout;
  title_column->setSpacing(2);
  title_column->addWidget(make_label(QStringLiteral("📊 Multi-Account Trading System"), 18, true, BRAND_PRIMARY));
  paper_label = make_label(QStringLiteral("🧪 %1: every account here trades on the built-in simulator, no real orders")
                               .arg(QString::fromUtf8(PAPER_MONEY_NOTE)),
                           10, true, BRAND_WARNING);
  paper_label->setObjectName(QStringLiteral("paper_note"));
  paper_label->hide();
  title_column->addWidget(paper_label);
  header_row->addLayout(title_column);
  header_row->addStretch(1);
  system_metrics_label = make_label(QStringLiteral("Loading..."), 11, false, BRAND_TEXT_DIM);
  system_metrics_label->setObjectName(QStringLiteral("system_metrics"));
  // A long line (several accounts not read yet, a status message) wraps
  // under the title's right end instead of widening the window.
  system_metrics_label->setWordWrap(true);
  system_metrics_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  header_row->addWidget(system_metrics_label, 1);
  outer->addWidget(header);

  auto* tabs_holder = new QWidget(this);
  auto* tabs_layout = new QVBoxLayout(tabs_holder);
  tabs_layout->setContentsMargins(10, 5, 10, 10);
  // Must exist before the three _create_ calls below, each of which adds its own tab to it. The
  // order of those calls is the order of the tabs.
  tabview = new QTabWidget(tabs_holder);
  style_tabs(tabview);
  tabs_layout->addWidget(tabview);
  outer->addWidget(tabs_holder, 1);

  _create_accounts_tab();
  _create_add_account_tab();
  _create_risk_dashboard_tab();
  tabview->setCurrentIndex(0);
  // The dashboard shows figures as soon as it is opened, not only from the
  // next periodic refresh on.
  connect(tabview, &QTabWidget::currentChanged, this, [this] {
    // Connected only after the tabs are built: adding the first tab to an empty QTabWidget already
    // emits currentChanged, and the dashboard's labels would not exist yet.
    if (current_tab() == QString::fromUtf8(TAB_RISK)) _update_risk_dashboard();
  });
  _schedule_refresh();
}

void MT5AccountDialog::select_tab(const char* title) {
  // Finds the tab by its visible caption, so moving tabs around does not matter. A title that no
  // tab has leaves the current one in place.
  const QString wanted = QString::fromUtf8(title);
  for (int i = 0; i < tabview->count(); ++i)
    if (tabview->tabText(i) == wanted) tabview->setCurrentIndex(i);
}

QString MT5AccountDialog::current_tab() const { return tabview->tabText(tabview->currentIndex()); }

// The header line while no account is registered. Equity is rounded to whole units and the day's
// result keeps two decimals; a day that is not known shows a dash and not a zero. One position
// reads "1 position", while 0 or 2 take the plural.
std::string MT5AccountDialog::terminal_summary_text(const TerminalAccount& t) {
  return "🏦 No registered accounts  ·  🖥️ Terminal #" + std::to_string(t.login) +
         (t.paper ? std::string(" (") + PAPER_MONEY_TAG + ")" : "") + "  ·  💰 " + common::money_text(t.equity, 0) +
         "  ·  📈 P&L: " + (t.day_pl ? common::signed_money_text(*t.day_pl, 2) : std::string("—")) + "  ·  " +
         std::to_string(t.positions) + (t.positions == 1 ? " position" : " positions");
}

MT5AccountDialog::AccountFigures MT5AccountDialog::account_figures(const AccountConfig& a) const {
  // The gui:: qualifier is needed, as the member of the same name would otherwise hide the free
  // function. The member supplies the terminal's last reading and the manager, so cards, header
  // and dashboard all derive their figures from the same sources.
  return gui::account_figures(a, terminal_account, *manager);
}

std::string MT5AccountDialog::figures_text(const AccountFigures& f) {
  // Nothing read from the broker yet: the record's equity, said to be the
  // record's, and no balance, margin or positions of its own.
  if (f.from == AccountFigures::From::RECORD)
    return "Not read from the broker yet" +
           (f.equity > 0 ? "   |   Equity on record: " + common::money_text(f.equity) : std::string());
  return "Balance: " + common::money_text(f.balance) + "   |   Equity: " + common::money_text(f.equity) +
         "   |   Margin: " + common::format_fixed(f.margin_pct, 0) +
         "%   |   Positions: " + std::to_string(f.positions);
}

// The cases are ordered by weight: a stop by the bot wins over the registry's flag, and the flag
// wins over the plain list of limits. The colour returned is a pointer to a constant, so it can be
// stored beside the text without being copied.
std::pair<std::string, const char*> MT5AccountDialog::risk_text(const AccountConfig& a, const AccountFigures& f,
                                                                const CardStatus& status) {
  // What stops the bot's openings on the account today, in its own words.
  if (status.day_stop)
    return {"⛔ Stopped for today: " + *status.day_stop + ": no new trades until 00:00 UTC", BRAND_DANGER};
  // The registry's flag of today: the fixed share of the day's start that
  // raises it, not the account's own limit.
  const double flag_pct = trading::MultiAccountManager::ACCOUNT_DAILY_LOSS_LIMIT_PCT;
  const std::string flag = common::format_fixed(flag_pct, 1) + "% of the day's start";
  if (a.at_loss_limit_on(common::now())) {
    const auto day = a.day_of(common::now());
    std::string text = "⚠️  AT DAILY LOSS LIMIT: " + common::signed_money_text(day->pnl) + " today";
    // The percentage exists only when the day has a base to measure against, so it is asked for
    // separately from the amount. The money value of the flag below depends on the base too: with
    // a flag of 5% and a base of 10000 it would be 10000 * 5 / 100 = 500.
    if (const auto pct = day->percent()) text += " (" + signed_fixed(*pct, 1) + "%)";
    text += ", past " + flag;
    if (day->base > 0) text += " (" + common::money_text(day->base * flag_pct / 100.0) + ")";
    return {text, BRAND_DANGER};
  }
  std::string limits = "Max daily loss: " + common::format_fixed(a.max_daily_loss_pct, 1) + "%";
  if (a.max_daily_loss_usd > 0) limits += " or " + common::money_text(a.max_daily_loss_usd, 0);
  // Said only when the account's own limit is looser than the registry's flag, because the flag
  // then comes first. With a flag of 5%, a limit of 8% would get the note and a limit of 2% would
  // not.
  if (a.max_daily_loss_pct > flag_pct) limits += " (flagged at " + flag + ")";
  limits += "   |   Max positions: " + std::to_string(a.max_positions);
  // "OK" only of a day that is known.
  if (!f.day_pl) return {"⏳ Today not read yet   |   " + limits, BRAND_TEXT_DIM};
  return {"🟢 Risk OK   |   " + limits, BRAND_SUCCESS};
}

namespace {
void show_day(QLabel* label, const MT5AccountDialog::AccountFigures& f) {
  // A day that is not known is shown in grey, as there is no sign to choose a profit or loss
  // colour by. Used both when a card is built and when it is updated, so the two look the same.
  label->setText(qtext("Today: " + day_text(f)));
  label->setToolTip(QStringLiteral("Since 00:00 UTC, open positions included, in % of the equity the day began with"));
  set_label_colour(label, QLatin1String(f.day_pl ? pnl_colour(*f.day_pl) : "gray"));
}

const char* card_status_colour(const CardStatus& s, AccountStatus record) {
  using Kind = CardStatus::Kind;
  // What the bot does with the account decides the colour. Only the kind RECORD, where the status
  // comes from the registry, leaves the switch and takes the colour of the record's own status.
  switch (s.kind) {
    case Kind::TRADING: return BRAND_SUCCESS;
    case Kind::STOPPED_FOR_TODAY: return BRAND_DANGER;
    case Kind::BOT_NOT_TRADING:
    case Kind::NOT_TRADED: return BRAND_WARNING;
    case Kind::BOT_STOPPED: return "#888";
    case Kind::RECORD: break;
  }
  return account_view::status_colour(record);
}

void show_status(QLabel* badge, const CardStatus& status, AccountStatus record) {
  badge->setText(qtext("● " + status.text));
  set_label_colour(badge, QLatin1String(card_status_colour(status, record)));
}

void show_risk(QLabel* label, const std::pair<std::string, const char*>& risk) {
  label->setText(qtext(risk.first));
  set_label_colour(label, QLatin1String(risk.second));
}
}  // namespace

void MT5AccountDialog::_update_card_figures() {
  // Writes new figures into the existing cards, which keeps the scroll position and the buttons as
  // they are; building cards anew is left to _refresh_accounts_list. An account that has left the
  // registry is skipped here, and its card goes at the next rebuild.
  for (auto& [id, label] : metrics_labels) {
    if (!label) continue;
    const auto record = record_copy(*manager, id);
    if (!record) continue;
    const AccountFigures figures = account_figures(*record);
    const CardStatus status = shown_status(*record);
    label->setText(qtext(figures_text(figures)));
    // The labels are found by the object names "day", "badge" and "risk" given in
    // _create_account_card. If a name is changed in one place only, findChild returns null and
    // that label silently keeps its first text.
    if (auto card = account_items.find(id); card != account_items.end() && card->second) {
      if (auto* day = card->second->findChild<QLabel*>(QStringLiteral("day"))) show_day(day, figures);
      if (auto* badge = card->second->findChild<QLabel*>(QStringLiteral("badge")))
        show_status(badge, status, record->status);
      if (auto* risk = card->second->findChild<QLabel*>(QStringLiteral("risk")))
        show_risk(risk, risk_text(*record, figures, status));
    }
  }
}

void MT5AccountDialog::_refresh_terminal_account() {
  // The number of header messages so far, taken before the read begins. If it is 3 now and a
  // status message makes it 4 while the worker runs, the comparison in the callback fails, and
  // this read does not replace the newer message with the summary.
  const int generation = header_status_generation_;
  run_in_background<AccountsRead>(
      this,
      // Only a terminal that is already running: the window never starts
      // one, nor logs in.
      [](std::stop_token) { return read_accounts(); },
      [this, generation](AccountsRead read) {
        _on_terminal_account(read.terminal, generation == header_status_generation_, read.bot);
      });
}

void MT5AccountDialog::_on_terminal_account(const std::optional<TerminalAccount>& account, bool header_is_current,
                                            const BotAccounts& bot) {
  // Both readings are stored before anything is redrawn, because account_figures and shown_status
  // take them from these members. Redrawing first would show the previous reading.
  terminal_account = account;
  bot_accounts = bot;
  const bool paper = account && account->paper;
  paper_label->setVisible(paper);
  if (use_demo_btn) use_demo_btn->setVisible(paper);
  // This runs after each read, so the paper broker is inserted only when the box does not have it
  // yet. The insertion at 0 keeps the broker that is selected; only its index moves by one.
  if (paper && new_broker_var && new_broker_var->findText(QString::fromUtf8(PAPER_BROKER_NAME)) < 0)
    new_broker_var->insertItem(0, QString::fromUtf8(PAPER_BROKER_NAME));
  _update_card_figures();
  // The card shown without accounts was built with the terminal as known then, so its text is
  // written again. The lookup takes the first label in the card, which is the only one
  // _refresh_accounts_list puts there.
  if (auto empty = account_items.find("__empty__"); empty != account_items.end() && empty->second)
    if (auto* text = empty->second->findChild<QLabel*>())
      text->setText(qtext(empty_state_text(account)));
  if (header_is_current) _update_system_metrics();
  _update_risk_dashboard();
}

CardStatus MT5AccountDialog::shown_status(const AccountConfig& a) const { return card_status(a, bot_accounts); }

std::string MT5AccountDialog::total_equity_text(const AccountFigures& sum, int decimals) {
  std::string text = common::money_text(sum.equity, decimals);
  // Tells how many accounts went into the sum with the equity on record and not one read from the
  // broker, so the total is not taken for a live figure.
  if (sum.on_record > 0) text += " (" + std::to_string(sum.on_record) + " on record)";
  return text;
}

std::string MT5AccountDialog::system_summary_text(int total, int active, double equity, std::optional<double> daily_pnl,
                                                  const std::vector<std::string>& day_not_known, int on_record) {
  // Built from plain values alone, so the line depends on nothing but its arguments. An unknown
  // result of the day gives a dash, and the note on recorded equity appears only when at least one
  // account needs it.
  std::string text = "🏦 " + std::to_string(total) + (total == 1 ? " account" : " accounts") + "  ·  🟢 " +
                     std::to_string(active) + " active  ·  💰 " + common::money_text(equity, 0) + " total" +
                     (on_record > 0 ? " (" + std::to_string(on_record) + " on record)" : std::string()) +
                     "  ·  📈 P&L: " + (daily_pnl ? common::signed_money_text(*daily_pnl, 2) : std::string("—"));
  // Whose day is missing, by name while that is short; the cards say it of
  // each account.
  if (day_not_known.size() > 2) {
    // Three or more accounts are only counted, which keeps the line short: three ids give "3 not
    // read today", while A1 and A2 are named as "A1, A2".
    text += "  ·  ⏳ " + std::to_string(day_not_known.size()) + " not read today";
  } else if (!day_not_known.empty()) {
    std::string ids;
    for (const auto& id : day_not_known) ids += (ids.empty() ? "" : ", ") + id;
    text += "  ·  ⏳ today not read: " + ids;
  }
  return text;
}

void MT5AccountDialog::_update_system_metrics() {
  try {
    // One hold of the manager's lock for the whole line: the header is
    // redrawn often, and a registration holds the lock while it logs in.
    std::scoped_lock hold(manager->lock());
    const auto accounts = manager->list_accounts();
    // Without registered accounts there is nothing to add up, so the line describes the account
    // the terminal is logged in to, if one has been read. Otherwise the summary below shows zero
    // accounts.
    if (accounts.empty() && terminal_account && terminal_account->login) {
      system_metrics_label->setText(qtext(terminal_summary_text(*terminal_account)));
      return;
    }
    std::vector<AccountFigures> each;
    std::vector<std::string> day_not_known;
    int active = 0;
    for (const auto& shared : accounts) {
      // The shared records are read directly and without a copy, which is allowed only because the
      // lock is held for the whole method. `worked` comes from the bot's state as last read, so an
      // account can be registered and still not count as active.
      each.push_back(account_figures(*shared));
      if (!each.back().day_pl) day_not_known.push_back(shared->account_id);
      if (shown_status(*shared).worked) ++active;
    }
    const AccountFigures sum = sum_of_days(each);
    system_metrics_label->setText(
        qtext(system_summary_text(static_cast<int>(accounts.size()), active, sum.equity, sum.day_pl, day_not_known,
                                  sum.on_record)));
  } catch (...) {
    // The header keeps its previous text.
  }
}

void MT5AccountDialog::_set_header_status(const QString& text) {
  if (QThread::currentThread() != thread()) {
    // From a worker: the label is written on the GUI thread, unless the
    // window has gone by then. `self_` was made on the GUI thread.
    const QPointer<QObject> self = self_;
    // The posted call enters this method again, now on the GUI thread, and takes the other branch.
    // The text is captured by value since the worker's string may be gone by then, and the pointer
    // is tested there because the window can close in between.
    post_to_gui(self, [self, text] {
      auto* dialog = static_cast<MT5AccountDialog*>(self.data());
      if (dialog && dialog->system_metrics_label) dialog->_set_header_status(text);
    });
    return;
  }
  // Marks that a message was shown, which tells a terminal read already under way to leave the
  // header alone. It is changed on the GUI thread only, so a plain integer is enough.
  // _update_system_metrics does not count here, as its text is not a message.
  ++header_status_generation_;
  if (system_metrics_label) system_metrics_label->setText(text);
}

void MT5AccountDialog::_schedule_refresh() {
  _refresh_job = new QTimer(this);
  // Fires once and is started again at the end of refresh_task, so the interval runs from the end
  // of one refresh to the start of the next, and a slow refresh cannot pile up behind itself.
  _refresh_job->setSingleShot(true);
  _refresh_job->setInterval(REFRESH_MS);
  connect(_refresh_job, &QTimer::timeout, this, &MT5AccountDialog::refresh_task);
  _refresh_job->start();
}

std::vector<std::pair<std::string, AccountStatus>> MT5AccountDialog::registry_now() const {
  std::vector<std::pair<std::string, AccountStatus>> out;
  // The list and the statuses are read under one hold of the lock and so belong to the same
  // moment. The result is compared with cards_built_from_ as a whole: another account, another
  // status or another order all count as a change.
  std::scoped_lock hold(manager->lock());
  for (const auto& record : manager->list_accounts()) out.emplace_back(record->account_id, record->status);
  return out;
}

void MT5AccountDialog::refresh_task() {
  try {
    if (manager) {
      // Cards of accounts added, removed or moved to another status
      // elsewhere (another window, the bot) are built again; so are those
      // whose password the secret store has answered for since.
      bool rebuild = registry_now() != cards_built_from_;
      // Only a flag is set inside the loop: _refresh_accounts_list clears and refills
      // password_shown_, which would break the iteration over it.
      for (const auto& [id, shown] : password_shown_)
        if (manager->password_keeping(id) != shown) rebuild = true;
      if (rebuild) _refresh_accounts_list();
    }
    // Starts a read on a worker and returns at once. The two updates that follow therefore draw
    // the last known figures, and _on_terminal_account draws again when the new ones arrive.
    _refresh_terminal_account();
    _update_system_metrics();
    _update_risk_dashboard();
  } catch (...) {
  }
  // Outside the try block, so that an exception in one refresh does not end the periodic
  // refreshing.
  _refresh_job->start();
}

void MT5AccountDialog::update_selector() {
  // The cast gives null when the parent has gone or is some other widget, and the call then does
  // nothing. An exception from the main window is swallowed because the account change that led
  // here has already been made.
  if (auto* app = qobject_cast<CorvantisApp*>(parent_app.data())) {
    try {
      app->update_account_selector();
    } catch (...) {
    }
  }
}

QWidget* MT5AccountDialog::_section_header(QVBoxLayout* column, const QString& text) {
  auto* label = make_label(text, 13, true, BRAND_PRIMARY);
  label->setContentsMargins(5, 15, 5, 5);
  // Inserted before the column's last item, as form_card does with its cards, so headings and
  // cards keep the order of the calls. The column must therefore be one whose last item is meant
  // to stay at the bottom.
  column->insertWidget(column->count() - 1, label);
  return label;
}

// Appends to the end of the column, unlike _section_header, so it suits the inner column of a card
// or a plain window layout. The returned entry is owned by its row, which the column places in the
// window; callers keep the pointer to read the text but must not delete it.
QLineEdit* MT5AccountDialog::_form_field(QVBoxLayout* column, const QString& label, const QString& placeholder,
                                         bool masked) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 8);
  auto* name = make_label(label, 11, true, BRAND_TEXT);
  name->setFixedWidth(150);
  layout->addWidget(name);
  auto* entry = new QLineEdit;
  entry->setFixedHeight(32);
  entry->setPlaceholderText(placeholder);
  entry->setStyleSheet(QStringLiteral("QLineEdit { background: %1; color: %2; border: 1px solid %3; border-radius: "
                                      "6px; padding: 0 8px; }")
                           .arg(QLatin1String(BRAND_DARK), QLatin1String(BRAND_TEXT), QLatin1String(BRAND_ACCENT)));
  if (masked) entry->setEchoMode(QLineEdit::Password);
  layout->addWidget(entry, 1);
  column->addWidget(row);
  return entry;
}

// ---------------------------------------------------------------------------
// Active Accounts

void MT5AccountDialog::_create_accounts_tab() {
  auto* tab = new QWidget;
  auto* layout = new QVBoxLayout(tab);
  layout->setContentsMargins(0, 0, 0, 0);

  auto* toolbar = new QHBoxLayout;
  toolbar->setContentsMargins(10, 10, 10, 5);
  auto* refresh = make_button(QStringLiteral("🔄 Refresh All"), 110, 30, BRAND_ACCENT, BRAND_ACCENT_HOVER, 11);
  refresh->setObjectName(QStringLiteral("refresh_all"));
  connect(refresh, &QPushButton::clicked, this, [this] { _refresh_accounts_list(); });
  toolbar->addWidget(refresh);
  auto* add = make_button(QStringLiteral("➕ Add Account"), 110, 30, BRAND_SUCCESS, BRAND_SUCCESS_HOVER, 11);
  add->setObjectName(QStringLiteral("go_add_account"));
  connect(add, &QPushButton::clicked, this, [this] { select_tab(TAB_ADD); });
  toolbar->addWidget(add);
  toolbar->addStretch(1);
  account_count_label = make_label(QStringLiteral("0 accounts"), 11, false, BRAND_TEXT_DIM);
  account_count_label->setObjectName(QStringLiteral("account_count"));
  toolbar->addWidget(account_count_label);
  layout->addLayout(toolbar);

  // Sets accounts_column_, the layout the cards go into. Until this has run,
  // _refresh_accounts_list has nowhere to put a card and returns at its first line.
  auto* scroll = make_scroll_column(&accounts_column_);
  accounts_column_->setContentsMargins(10, 10, 10, 10);
  accounts_column_->setSpacing(12);
  accounts_list_frame = scroll->widget();
  layout->addWidget(scroll, 1);
  tabview->addTab(tab, QString::fromUtf8(TAB_ACCOUNTS));
}

// Throws away the cards and builds them again from the registry. It is used after each action that
// changes an account and by refresh_task when something changed elsewhere. The maps are emptied
// together with the cards, because _update_card_figures would otherwise write to labels that are
// about to be deleted.
void MT5AccountDialog::_refresh_accounts_list() {
  if (!accounts_column_) return;
  for (auto& [key, widget] : account_items) {
    try {
      if (!widget) continue;
      // Later, not now: the button that asked for this rebuild lives in a card.
      widget->hide();
      widget->deleteLater();
    } catch (...) {
    }
  }
  account_items.clear();
  password_shown_.clear();
  metrics_labels.clear();
  try {
    // Taken before the list is read for the cards. A change that falls between the two calls then
    // shows up as a difference at the next refresh and the cards are built again; taken
    // afterwards, it would be recorded as shown without being on screen.
    cards_built_from_ = registry_now();
    const auto accounts = manager->list_accounts();
    const auto n = accounts.size();
    account_count_label->setText(QStringLiteral("%1 account%2").arg(n).arg(n == 1 ? "" : "s"));
    if (accounts.empty()) {
      auto* empty = make_card(BRAND_CARD, 10);
      empty->setObjectName(QStringLiteral("empty_state"));
      auto* el = new QVBoxLayout(empty);
      el->setContentsMargins(30, 30, 30, 30);
      auto* text = make_label(qtext(empty_state_text(terminal_account)), 12, false, BRAND_TEXT_DIM);
      text->setAlignment(Qt::AlignCenter);
      text->setWordWrap(true);
      el->addWidget(text);
      accounts_column_->insertWidget(accounts_column_->count() - 1, empty);
      // The key is not an account id but a marker, under which _on_terminal_account finds this
      // card to update its text. It has no entry in metrics_labels, so the figure updates pass it
      // by.
      account_items["__empty__"] = empty;
      // The header follows the list: it must not go on counting an account
      // the list no longer holds. Before the terminal is read it waits.
      if (system_metrics_label->text() != QStringLiteral("Loading...")) _update_system_metrics();
      return;
    }
    for (const auto& shared : accounts) {
      AccountConfig account;
      {
        // Held only for the copy. Building a card creates many widgets, and a worker that needs
        // the registry should not wait for that.
        std::scoped_lock hold(manager->lock());
        account = *shared;
      }
      // One try per account: a record that cannot be shown is logged and skipped, and the cards
      // after it are still built.
      try {
        _create_account_card(account);
      } catch (const std::exception& e) {
        logger()->warn("Error creating account card for {}: {}", account.account_id, e.what());
      }
    }
    _update_system_metrics();
  } catch (const std::exception& e) {
    logger()->error("Error refreshing accounts list: {}", e.what());
  }
}

namespace {

// Returns the row's widget for the caller to place and sets `*row` to its layout.
// _create_account_card passes the same pointer for each of its rows, so whatever it adds
// afterwards goes to the row made last.
QWidget* row_widget(QHBoxLayout** row, int left, int top, int right, int bottom) {
  auto* w = new QWidget;
  *row = new QHBoxLayout(w);
  (*row)->setContentsMargins(left, top, right, bottom);
  (*row)->setSpacing(6);
  return w;
}

}  // namespace

void MT5AccountDialog::_create_account_card(const AccountConfig& a) {
  // A copy, because the button handlers below capture it by value and run long after `a`, a local
  // of the caller, has gone.
  const std::string id = a.account_id;
  const bool live = a.status == AccountStatus::CONNECTED || a.status == AccountStatus::TRADING;
  auto* card = make_card(BRAND_CARD, 10, live ? BRAND_SUCCESS : "#333", 1);
  card->setObjectName(qtext("card_" + id));
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(15, 10, 15, 10);
  column->setSpacing(2);
  accounts_column_->insertWidget(accounts_column_->count() - 1, card);
  // Registered as soon as it is in the column. Should a later step throw, the next rebuild still
  // finds the unfinished card and removes it.
  account_items[id] = card;

  QHBoxLayout* row = nullptr;
  column->addWidget(row_widget(&row, 0, 0, 0, 4));
  auto* identity = make_label(qtext("🏦  " + id + "  ·  " + a.broker_name + "  ·  #" + std::to_string(a.account_number)),
                              12, true, "white");
  identity->setObjectName(QStringLiteral("identity"));
  row->addWidget(identity);
  row->addStretch(1);
  const CardStatus shown = shown_status(a);
  const AccountFigures figures_now = account_figures(a);
  auto* badge = make_label(QString(), 11, true, BRAND_TEXT);
  badge->setObjectName(QStringLiteral("badge"));
  show_status(badge, shown, a.status);
  row->addWidget(badge);

  column->addWidget(row_widget(&row, 0, 2, 0, 2));
  auto* figures = make_label(qtext(figures_text(figures_now)), 10, false, BRAND_TEXT_DIM);
  figures->setObjectName(QStringLiteral("figures"));
  row->addWidget(figures);
  // Marks the card as one with figures: _update_card_figures walks this map, and the id leads it
  // to the card and its other labels.
  metrics_labels[id] = figures;
  row->addStretch(1);
  auto* day = make_label(QString(), 10, true, BRAND_TEXT);
  day->setObjectName(QStringLiteral("day"));
  show_day(day, figures_now);
  row->addWidget(day);

  if (!a.enabled_pairs.empty()) {
    std::string text = "Pairs: ";
    // This `shown` hides the card status of the same name inside the block; the risk line further
    // down uses the outer one. With 10 pairs the loop writes the first 8 and the next line adds "
    // +2 more"; with 8 or fewer nothing is added.
    const std::size_t shown = std::min<std::size_t>(8, a.enabled_pairs.size());
    for (std::size_t i = 0; i < shown; ++i) text += (i ? ", " : "") + a.enabled_pairs[i];
    if (a.enabled_pairs.size() > 8) text += " +" + std::to_string(a.enabled_pairs.size() - 8) + " more";
    auto* pairs = make_label(qtext(text), 9, false, "#777");
    pairs->setObjectName(QStringLiteral("pairs"));
    column->addWidget(pairs);
  }

  auto* risk = make_label(QString(), 9, false, BRAND_TEXT_DIM);
  risk->setObjectName(QStringLiteral("risk"));
  risk->setWordWrap(true);
  show_risk(risk, risk_text(a, figures_now, shown));
  column->addWidget(risk);

  // A password the secret store has not kept: the next start would log in
  // without it.
  using Keeping = trading::MultiAccountManager::PasswordKeeping;
  const Keeping keeping = manager ? manager->password_keeping(id) : Keeping::Kept;
  // Remembers what this card says about the password. refresh_task compares it with the manager's
  // present answer and has the cards built again when they differ, so the note goes away once the
  // password is kept.
  password_shown_[id] = keeping;
  if (keeping != Keeping::Kept) {
    // The text for the state that none of the following checks names: no password is stored at
    // all. The four checks exclude each other, so at most one of them replaces it.
    const char* text =
        "🔑 Password still to be kept: none is stored for this account - remove it and add it again "
        "with its password";
    if (keeping == Keeping::Waiting) text = "🔑 Password still to be kept: the secret store has not taken it yet";
    if (keeping == Keeping::Reading) text = "🔑 Password being read from the secret store";
    if (keeping == Keeping::Locked)
      text = "🔑 Password not read: the keyring is locked - unlock it, then start trading again";
    if (keeping == Keeping::Unreadable) text = "🔑 Password not read: the secret store did not answer";
    auto* password = make_label(qtext(text), 9, false, BRAND_WARNING);
    password->setObjectName(QStringLiteral("password"));
    column->addWidget(password);
  }

  column->addWidget(row_widget(&row, 0, 4, 0, 0));
  // `row` is captured by reference, so a button goes to the row that is current when the lambda is
  // called. The action is a pointer to a member function taking the id, which lets one helper
  // serve buttons that differ only in looks and target.
  auto add_button = [&](const char* name, const char* text, int width, const char* colour, const char* hover,
                        void (MT5AccountDialog::*action)(const std::string&)) {
    auto* b = make_button(QString::fromUtf8(text), width, 28, colour, hover, 10);
    b->setObjectName(QLatin1String(name));
    connect(b, &QPushButton::clicked, this, [this, action, id] { (this->*action)(id); });
    row->addWidget(b);
    return b;
  };
  auto disconnect_button = [&] {
    add_button("disconnect", "🔌 Disconnect", 100, "#555", "#666", &MT5AccountDialog::_disconnect_account);
  };
  // The buttons follow the states an account moves through: CREATED offers Connect, CONNECTED
  // offers Start, TRADING offers Pause and PAUSED offers Resume, the last three with Disconnect as
  // well. DISABLED and CLOSED get none of these, only the buttons common to all cards. An action
  // that changes the status builds the list again and so brings the next set of buttons.
  if (a.status == AccountStatus::CREATED) {
    add_button("connect", "🔗 Connect", 90, BRAND_SUCCESS, BRAND_SUCCESS_HOVER, &MT5AccountDialog::_connect_account);
  } else if (a.status == AccountStatus::CONNECTED) {
    add_button("start", "▶️ Start Trading", 110, BRAND_SUCCESS, BRAND_SUCCESS_HOVER,
               &MT5AccountDialog::_start_trading_account);
    disconnect_button();
  } else if (a.status == AccountStatus::TRADING) {
    add_button("pause", "⏸️ Pause", 80, BRAND_WARNING, "#D97706", &MT5AccountDialog::_pause_account);
    disconnect_button();
  } else if (a.status == AccountStatus::PAUSED) {
    add_button("resume", "▶️ Resume", 90, BRAND_SUCCESS, BRAND_SUCCESS_HOVER, &MT5AccountDialog::_resume_account);
    disconnect_button();
  }
  auto* details = make_button(QStringLiteral("📊 Details"), 80, 28, BRAND_ACCENT, BRAND_ACCENT_HOVER, 10);
  details->setObjectName(QStringLiteral("details"));
  connect(details, &QPushButton::clicked, this, [this, id] { _show_account_details(id); });
  row->addWidget(details);
  auto* edit = make_button(QStringLiteral("⚙️ Edit"), 70, 28, "#6B7280", "#4B5563", 10);
  edit->setObjectName(QStringLiteral("edit"));
  connect(edit, &QPushButton::clicked, this, [this, id] { _edit_account_settings(id); });
  row->addWidget(edit);
  add_button("analyze", "📈 Analyze", 80, "#7C3AED", "#6D28D9", &MT5AccountDialog::_analyze_account);
  row->addStretch(1);
  add_button("remove", "🗑️ Remove", 80, BRAND_DANGER, "#DC2626", &MT5AccountDialog::_remove_account);
}

// ---------------------------------------------------------------------------
// Actions

void MT5AccountDialog::set_status(const std::string& account_id, AccountStatus status, const char* reason) {
  // Changes the registry first and redraws afterwards, since the cards are built from it. The
  // redraw removes the card whose button is being handled, which is why old cards are deleted
  // later and not at once.
  manager->set_account_status(account_id, status, reason);
  _refresh_accounts_list();
}

void MT5AccountDialog::_disconnect_account(const std::string& id) {
  // Back to CREATED, the status of an account that has not been connected, so the card offers
  // Connect again.
  set_status(id, AccountStatus::CREATED, "User disconnected");
}
void MT5AccountDialog::_start_trading_account(const std::string& id) {
  set_status(id, AccountStatus::TRADING, "User started trading");
}
void MT5AccountDialog::_pause_account(const std::string& id) { set_status(id, AccountStatus::PAUSED, "User paused"); }
void MT5AccountDialog::_resume_account(const std::string& id) {
  set_status(id, AccountStatus::TRADING, "User resumed");
}

void MT5AccountDialog::_connect_account(const std::string& id) {
  std::int64_t number = 0;
  std::string server;
  {
    // Number and server are copied together under one hold of the lock; the worker below uses
    // these copies and not the record.
    std::scoped_lock hold(manager->lock());
    auto record = manager->get_account_status(id);
    if (!record) {
      show_message(this, QMessageBox::Critical, QStringLiteral("Error"), qtext("Account " + id + " not found"));
      return;
    }
    number = record->account_number;
    server = record->server_name;
  }
  // One login per account at a time; a second press waits for the first.
  if (!connecting_.insert(id).second) return;
  _set_header_status(qtext("⏳ Connecting " + id + " to MT5..."));

  QPointer<QObject> guard(this);
  auto mgr = manager;
  auto on_gui = [guard](std::function<void(MT5AccountDialog&)> fn) {
    post_to_gui(guard, [guard, fn = std::move(fn)] { fn(*static_cast<MT5AccountDialog*>(guard.data())); });
  };
  WorkerPool::instance().submit([on_gui, mgr, id, number, server](std::stop_token) {
    // The way back to the GUI thread for the results of the attempt. It takes the id out of
    // connecting_; a path that ended without it would leave the id there, and later presses of
    // Connect for that account would be ignored. `refresh` is true where the registry has changed
    // and the cards must follow.
    auto finish = [&](const std::string& header, bool refresh) {
      on_gui([header, refresh, id](MT5AccountDialog& d) {
        d.connecting_.erase(id);
        d._set_header_status(qtext(header));
        if (refresh) d._refresh_accounts_list();
      });
    };
    if (!mt5::terminal_available()) return finish("❌ MetaTrader5 package not available", false);
    // The password of an account loaded at start-up may still be on its way
    // from the secret store (a locked keyring waits for the user).
    mgr->wait_for_secrets();
    std::string password;
    {
      // Read after the wait, when the secret store has had its say, and not together with the
      // number and server at the press. If the account has been removed meanwhile the password
      // stays empty, and the second lookup further down deals with that.
      std::scoped_lock hold(mgr->lock());
      if (auto record = mgr->get_account_status(id)) password = record->password;
    }
    try {
      // A connection of its own: the connection an engine trades on stays
      // logged in to its account.
      const auto test = trading::test_terminal_login(number, password, server, true);
      if (!test.logged_in)
        return finish("❌ MT5 connection failed for " + id + ": " + test.error.message(), false);
      if (!test.account)
        return finish("❌ Connection error: the terminal gave no account information for " + id, false);
      const mt5::AccountInfo& info = *test.account;
      {
        std::scoped_lock hold(mgr->lock());
        // Looked up again because the login ran without the lock and the account may have been
        // removed during it. In that case the cards are refreshed, as the one that was pressed no
        // longer stands for anything.
        auto record = mgr->get_account_status(id);
        if (!record) return finish("❌ Connection error: account " + id + " is no longer registered", true);
        record->current_equity = info.equity;
        record->account_leverage = static_cast<double>(info.leverage);
      }
      // A login test reads no day: the account keeps today's figure, if any
      // (its floating profit is not the day's).
      mgr->update_account_metrics(id, info.equity, std::nullopt, test.positions_count, info.margin, info.margin_free,
                                  info.balance);
      // Comes after the metrics, so that whoever sees the account as connected also finds the
      // figures of this login in it.
      mgr->set_account_status(id, AccountStatus::CONNECTED, "MT5 connected");
      finish("✅ " + id + " connected — Balance: " + common::money_text(info.balance), true);
    } catch (const std::exception& e) {
      finish(std::string("❌ Connection error: ") + e.what(), false);
    }
  });
}

void MT5AccountDialog::_remove_account(const std::string& id) {
  // A copy is enough here, as it only supplies the text of the question. The removal itself
  // happens in remove_confirmed, which looks everything up again because the answer may come much
  // later.
  const auto record = record_copy(*manager, id);
  if (!record) return;
  QPointer<MT5AccountDialog> guard(this);
  ask_yes_no(this, QStringLiteral("Remove Account"),
             qtext("Are you sure you want to remove this account?\n\nAccount: " + id + "\nBroker: " +
                   record->broker_name + "\nNumber: #" + std::to_string(record->account_number) +
                   "\n\nThis action cannot be undone."),
             [guard, id] {
               // The window can be closed while the question is open, so the guard is tested
               // before the call.
               if (guard) guard->remove_confirmed(id);
             });
}

void MT5AccountDialog::remove_confirmed(const std::string& id) {
  std::shared_ptr<trading::AccountEngine> engine;
  std::optional<AccountConfig> record;
  {
    // One hold for the engine and the record, so that both are of the same moment. The shared
    // pointer keeps the engine alive after the lock is released. record_copy takes the manager's
    // lock again inside this hold, so the lock has to allow a second hold by the same thread.
    std::scoped_lock hold(manager->lock());
    if (auto it = manager->engines().find(id); it != manager->engines().end()) engine = it->second;
    record = record_copy(*manager, id);
  }
  // Checked at the answer and not at the question, since trading may have started in between. The
  // message is shown after the lock is released, so the registry is not blocked while the user
  // reads it.
  if (engine && engine_is_trading(engine)) {
    show_message(this, QMessageBox::Warning, QStringLiteral("Account In Use"),
                 qtext("Account " + id + " is being traded by a running engine. Stop trading on it first, then "
                       "remove it."));
    return;
  }
  // Its password leaves the secret store unless the configuration logs in
  // with it too; the manager's keeper asks, off the GUI thread.
  if (record && manager->remove_account(id, [removed = *record] { return password_used_by_configuration(removed); }))
    logger()->info("[MultiAccountManager] Account {} removed", id);
  _refresh_accounts_list();
  update_selector();
}

// ---------------------------------------------------------------------------
// Risk Dashboard

void MT5AccountDialog::_create_risk_dashboard_tab() {
  auto* tab = new QWidget;
  auto* layout = new QVBoxLayout(tab);
  layout->setContentsMargins(10, 10, 10, 10);
  QVBoxLayout* column = nullptr;
  auto* scroll = make_scroll_column(&column);
  layout->addWidget(scroll);
  _section_header(column, QStringLiteral("System-Wide Risk & Performance"));

  auto* cards = new QWidget;
  auto* grid = new QGridLayout(cards);
  grid->setContentsMargins(5, 10, 5, 10);
  struct CardSpec {
    const char* key;
    const char* title;
    const char* initial;
  };
  // The key names the label twice, as object name and in risk_cards, and _update_risk_dashboard
  // looks the cards up by the same strings. A key changed here has to be changed there too. The
  // initial texts stand only until the first update.
  const CardSpec specs[] = {{"total_equity", "💰 Total Equity", "$0.00"},
                            {"daily_pnl", "📈 Daily P&L", "$0.00"},
                            {"accounts", "🏦 Accounts", "0 / 0 active"},
                            {"loss_status", "🛡️ Loss Limit", "🟢 OK"}};
  int i = 0;
  for (const auto& spec : specs) {
    auto* card = make_card(BRAND_CARD, 8);
    auto* cl = new QVBoxLayout(card);
    cl->setContentsMargins(12, 10, 12, 10);
    cl->setSpacing(2);
    cl->addWidget(make_label(QString::fromUtf8(spec.title), 10, false, BRAND_TEXT_DIM));
    auto* value = make_label(QString::fromUtf8(spec.initial), 16, true, "white");
    value->setObjectName(QLatin1String(spec.key));
    cl->addWidget(value);
    risk_cards[spec.key] = value;
    grid->addWidget(card, 0, i);
    grid->setColumnStretch(i, 1);
    ++i;
  }
  column->insertWidget(column->count() - 1, cards);
  _section_header(column, QStringLiteral("Per-Account Risk Status"));

  auto* table = make_card(BRAND_CARD, 8);
  table->setObjectName(QStringLiteral("risk_table"));
  auto* tl = new QVBoxLayout(table);
  tl->setContentsMargins(2, 2, 2, 5);
  tl->setSpacing(0);
  auto* head = make_card("#1a1a2e", 0);
  auto* hl = new QGridLayout(head);
  hl->setContentsMargins(0, 0, 0, 0);
  int c = 0;
  // Six headings for the six cells that _update_risk_dashboard puts in each row, in the same
  // order. Header and rows are separate grids, lined up only by equal stretch and the same side
  // margins of 8, so a new column needs a change in both places.
  for (const char* title : {"Account", "Status", "Equity", "Daily P&L", "Margin", "Risk"}) {
    auto* label = make_label(QLatin1String(title), 10, true, BRAND_PRIMARY);
    label->setContentsMargins(8, 6, 8, 6);
    hl->addWidget(label, 0, c);
    hl->setColumnStretch(c++, 1);
  }
  tl->addWidget(head);
  // Keeps the rows apart from the header, so that an update can empty risk_rows_ completely
  // without taking the headings with it.
  risk_table_body = new QWidget;
  risk_table_body->setObjectName(QStringLiteral("risk_table_body"));
  risk_rows_ = new QVBoxLayout(risk_table_body);
  risk_rows_->setContentsMargins(0, 0, 0, 0);
  risk_rows_->setSpacing(0);
  tl->addWidget(risk_table_body);
  risk_table_frame = table;
  column->insertWidget(column->count() - 1, table);
  tabview->addTab(tab, QString::fromUtf8(TAB_RISK));
}

void MT5AccountDialog::_update_risk_dashboard() {
  try {
    // The totals are the rows' figures added up; with no account registered,
    // the terminal's own account.
    std::vector<AccountConfig> accounts;
    for (const auto& shared : manager->list_accounts()) {
      // Each record is copied under a short hold of its own, so the lock is not kept while labels
      // and rows are built. Everything below works on the copies, and `accounts`, `each` and
      // `statuses` share one index.
      std::scoped_lock hold(manager->lock());
      accounts.push_back(*shared);
    }
    // Of what the accounts began the day with, as each account's own
    // percentage and the loss limits measure it.
    std::vector<AccountFigures> each;
    each.reserve(accounts.size());
    for (const auto& a : accounts) each.push_back(account_figures(a));
    AccountFigures sum = sum_of_days(each);
    // The terminal's account is put through sum_of_days like a registered one, so the percentage
    // and the limit below are derived in the same way. It appears in the totals only; the table
    // stays empty.
    if (accounts.empty() && terminal_account && terminal_account->login) {
      AccountFigures t;
      t.from = AccountFigures::From::TERMINAL;
      t.equity = terminal_account->equity;
      t.day_pl = terminal_account->day_pl;
      t.day_base = terminal_account->day_base;
      sum = sum_of_days({t});
    }
    risk_cards["total_equity"]->setText(qtext(total_equity_text(sum)));
    risk_cards["daily_pnl"]->setText(qtext(day_text(sum)));
    set_label_colour(risk_cards["daily_pnl"], QLatin1String(sum.day_pl ? pnl_colour(*sum.day_pl) : "gray"));
    std::vector<CardStatus> statuses;
    int active = 0;
    for (const auto& a : accounts) {
      statuses.push_back(shown_status(a));
      if (statuses.back().worked) ++active;
    }
    risk_cards["accounts"]->setText(QStringLiteral("%1 total / %2 active").arg(accounts.size()).arg(active));
    // The system's limit of the day measured on the sum above; not measured
    // while an account's day is not known, which could hold any loss.
    const bool at_limit =
        sum.day_pl_pct && *sum.day_pl_pct <= -trading::MultiAccountManager::SYSTEM_DAILY_LOSS_LIMIT_PCT;
    // The unknown day is asked first: `at_limit` is false in that case too, and testing it first
    // would show "OK" for a day nobody has measured.
    risk_cards["loss_status"]->setText(!sum.day_pl ? QStringLiteral("⏳ Not known")
                                       : at_limit  ? QStringLiteral("🔴 AT LIMIT")
                                                   : QStringLiteral("🟢 OK"));
    set_label_colour(risk_cards["loss_status"], QLatin1String(!sum.day_pl ? "gray"
                                                              : at_limit  ? BRAND_DANGER
                                                                          : BRAND_SUCCESS));

    // takeAt hands over the layout item, which has to be deleted here; deleting the item does not
    // delete its widget. The old row is hidden at once because deleteLater acts only when the
    // event loop runs again, and until then it would show among the new rows.
    while (QLayoutItem* item = risk_rows_->takeAt(0)) {
      if (QWidget* w = item->widget()) {
        w->hide();
        w->deleteLater();
      }
      delete item;
    }
    int index = 0;
    for (std::size_t i = 0; i < accounts.size(); ++i) {
      const AccountConfig& a = accounts[i];
      const AccountFigures& f = each[i];
      const double equity = f.equity;
      const std::optional<double> pnl = f.day_pl;
      const double margin = f.margin_pct;
      auto* row = make_card(index % 2 == 0 ? "#1a1a2e" : "transparent", 0);
      row->setObjectName(qtext("risk_row_" + a.account_id));
      auto* grid = new QGridLayout(row);
      grid->setContentsMargins(0, 0, 0, 0);
      const CardStatus& status = statuses[i];
      // The registry's own flag for the account, independent of the bot's stop. In the last cell
      // the stop comes first, then the flag, then "OK" for a day that is known, and a dash for one
      // that is not.
      const bool flagged = a.at_loss_limit_on(common::now());
      // One pair of text and colour per heading, in the order of the header. An equity taken from
      // the record is marked as such, and a margin above 50% turns to the warning colour while
      // exactly 50% does not.
      const std::pair<std::string, const char*> cells[] = {
          {a.account_id, "white"},
          {status.text, status.kind == CardStatus::Kind::TRADING ? BRAND_SUCCESS : BRAND_WARNING},
          {common::money_text(equity) + (f.from == AccountFigures::From::RECORD ? " (record)" : ""), "white"},
          {pnl ? common::signed_money_text(*pnl, 2) : std::string("—"), pnl ? pnl_colour(*pnl) : "gray"},
          {common::format_fixed(margin, 0) + "%", margin > 50 ? BRAND_WARNING : "white"},
          {status.day_stop ? "⛔ STOPPED"
           : flagged       ? "⚠️ LIMIT"
           : pnl           ? "✅ OK"
                           : "—",
           status.day_stop || flagged ? BRAND_DANGER
           : pnl                      ? BRAND_SUCCESS
                                      : "gray"},
      };
      int col = 0;
      for (const auto& [text, colour] : cells) {
        auto* label = make_label(qtext(text), 10, false, colour);
        label->setContentsMargins(8, 4, 8, 4);
        grid->addWidget(label, 0, col);
        // The column is raised here, after addWidget has used it, so that the label and its
        // stretch refer to the same column.
        grid->setColumnStretch(col++, 1);
      }
      risk_rows_->addWidget(row);
      ++index;
    }
  } catch (const std::exception& e) {
    // Logged at debug level because the update runs again with each periodic refresh, and a
    // lasting error would otherwise fill the log. What was drawn before the exception stays on
    // screen until the next update.
    logger()->debug("Risk dashboard update error: {}", e.what());
  }
}

}  // namespace corvantis::gui

// The windows the account cards open: details, the limits editor and the
// settings analyzer; and what removing an account does to its password.
#include <exception>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "app/common/pytext.h"
#include "app/common/time.h"
#include "app/gui/dialogs/account_widgets.h"
#include "app/gui/dialogs/mt5_account_dialog.h"
#include "app/gui/dialogs/mt5_account_internal.h"
#include "app/gui/dialogs/settings_analyzer_ui.h"
#include "app/gui/shell/account_forms.h"
#include "app/gui/shell/constants.h"
#include "app/gui/shell/paper_broker.h"
#include "app/gui/shell/utils.h"
#include "app/gui/model/trading_section.h"
#include "app/trading/config/config_manager.h"

namespace corvantis::gui {

using account_view::logger;
using account_view::metrics_copy;
using account_view::record_copy;
using trading::AccountConfig;

// ---------------------------------------------------------------------------
// Passwords of removed accounts

namespace {
// Builds the secret-store key that a configuration object's "login" and "server" lead to. A
// missing field is passed on as JSON null, and a holder that is not an object gives the empty
// string without asking for a key.
std::string password_key(const OrderedJson& holder) {
  if (!holder.is_object()) return {};
  auto field = [&](const char* key) {
    auto it = holder.find(key);
    return it == holder.end() ? OrderedJson(nullptr) : *it;
  };
  return trading::terminal_password_key(field("login"), field("server"));
}
}  // namespace

// Two accounts share a password when terminal_password_key gives the same key for both, so every
// comparison here goes through that one function instead of comparing login and server itself.
// Every record of the manager counts, so a caller that is removing an account must ask after its
// record has left the manager, or the record matches itself.
bool terminal_password_in_use(std::int64_t login, const std::string& server, const OrderedJson& config,
                              const trading::MultiAccountManager* manager) {
  const std::string key = trading::terminal_password_key(OrderedJson(login), OrderedJson(server));
  // The configuration names accounts in two places, the single "mt5_account" object and the
  // "accounts" array. Both have to be searched, since a match in either one means the password is
  // still needed. A document that is not an object is skipped and leaves the answer to the
  // manager.
  if (config.is_object()) {
    if (auto it = config.find("mt5_account"); it != config.end() && password_key(*it) == key) return true;
    if (auto it = config.find("accounts"); it != config.end() && it->is_array())
      for (const auto& entry : *it)
        if (password_key(entry) == key) return true;
  }
  if (manager) {
    // The lock is held over the whole loop because the records are read in place, not copied, and
    // another thread may add, change or remove one meanwhile.
    std::scoped_lock hold(manager->lock());
    for (const auto& [id, record] : manager->accounts())
      if (trading::terminal_password_key(OrderedJson(record->account_number), OrderedJson(record->server_name)) == key)
        return true;
  }
  return false;
}

namespace account_view {

bool engine_is_trading(const std::shared_ptr<trading::AccountEngine>& engine) { return engine != nullptr; }

// Answers true in every doubtful case. A password kept without need costs nothing at the next
// login, while one deleted too early would leave a configured account unable to log in.
bool password_used_by_configuration(const AccountConfig& removed) {
  try {
    const OrderedJson config = load_config(true);
    // A configuration file that is there but reads as nothing may still
    // name the account: keep the password then.
    if (config.empty() && std::filesystem::exists(CONFIG_FILE())) return true;
    // The null manager limits the question to the configuration file, so this call neither takes
    // the manager's lock nor looks at its other records.
    return terminal_password_in_use(removed.account_number, removed.server_name, config, nullptr);
  } catch (const std::exception& e) {
    logger()->warn(
        "[MT5AccountDialog] Could not tell whether the configuration uses the password of {}; it is kept: "
        "{}",
        removed.account_id, e.what());
    return true;
  }
}

}  // namespace account_view

// ---------------------------------------------------------------------------
// Analyzer registration

namespace {
// The mutex and the slot below are function-local statics, so each is created on first use, and
// other static initialisers can register an opener whatever order they run in.
std::mutex& opener_mutex() {
  static std::mutex m;
  return m;
}
// Hands out a reference to the shared slot, so callers must hold opener_mutex() for as long as
// they use it.
AccountAnalyzerOpener& opener_slot() {
  static AccountAnalyzerOpener opener;
  return opener;
}
}  // namespace

void set_account_analyzer_opener(AccountAnalyzerOpener opener) {
  std::lock_guard lock(opener_mutex());
  opener_slot() = std::move(opener);
}

namespace {
// Returns a copy of the registered opener, or the built-in one when the slot is empty. The lock
// ends with the inner block, so the opener later runs without it and may itself call
// set_account_analyzer_opener without a deadlock.
AccountAnalyzerOpener analyzer_opener() {
  {
    std::lock_guard lock(opener_mutex());
    if (opener_slot()) return opener_slot();
  }
  return [](QWidget* parent, const OrderedJson& settings, double balance,
            std::function<void(const OrderedJson&)> on_apply) {
    // Shows itself and deletes itself when closed; throws when the
    // analysis cannot run, which the caller reports.
    new SettingsAnalyzerDialog(parent, settings, balance, std::move(on_apply));
  };
}

// A time the registry stores (ISO text in UTC) as the user's clock reads
// it, "2026-03-10 09:00"; the stored text when it is no such time.
std::string local_time_text(const std::optional<std::string>& stored, const char* none) {
  // A missing time and an empty one both give the caller's word, such as "N/A" for Created or
  // "Never" for Last Sync.
  if (!stored || stored->empty()) return none;
  const auto parsed = common::parse_iso(*stored, common::ZonelessAs::Utc);
  if (!parsed) return *stored;
  // Text without a zone was read as UTC above, so a stored 07:00 shows as 09:00 on a computer set
  // two hours ahead of UTC. Seconds are dropped from the result.
  const common::DateTime l = common::to_local(parsed->time);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", l.year, l.month, l.day, l.hour, l.minute);
}

// How often an open Account Details window reads its figures again.
constexpr int kDetailsRefreshMs = 3000;

// The daily loss limits of Account Details: the share in percent of the
// day's start as money on the account's own day (never on a figure of the
// registry), and the dollar limit of its own. A limit carries no sign.
std::string percent_limit_text(const AccountConfig& a, const AccountFigures& f) {
  std::string text = common::format_fixed(a.max_daily_loss_pct, 1) + "% of the day's start";
  // Money is shown only when today's result is known and the day's starting figure is above zero.
  // With a start of 10,000 and a limit of 5 percent the text gives 500 of 10,000; otherwise it
  // gives the percentage alone and says that the day is not read yet.
  if (f.day_pl && f.day_base > 0)
    return text + ": " + common::money_text(f.day_base * a.max_daily_loss_pct / 100.0) + " of " +
           common::money_text(f.day_base);
  return text + " (not read yet today)";
}

std::string dollar_limit_text(const AccountConfig& a) {
  // Written as "not greater than zero" so that zero, a negative number and NaN all count as having
  // no dollar limit.
  if (!(a.max_daily_loss_usd > 0)) return "None of its own (the Trading Configuration's applies)";
  return common::money_text(a.max_daily_loss_usd);
}

// The rows of Account Details: (title, value) in the order shown.
std::vector<std::pair<std::string, std::string>> details_rows(const AccountConfig& a, const AccountFigures& figures,
                                                              const CardStatus& status) {
  std::string pairs;
  for (const auto& p : a.enabled_pairs) pairs += (pairs.empty() ? "" : ", ") + p;
  const bool on_record = figures.from == AccountFigures::From::RECORD;
  // Leverage is cut to a whole number, so 100.7 shows as 1:100. A value that is not finite becomes
  // 0, and 0, like anything below 1, is shown as a dash.
  const double leverage = std::isfinite(figures.leverage) ? std::trunc(figures.leverage) : 0.0;
  const std::string of_record = on_record ? " (on record; not read from the broker yet)" : "";
  // The titles double as keys: _show_account_details names each value label "value_" plus the
  // title, and its refresh finds the label by that name. A title must therefore be unique and must
  // not depend on the figures, or its row would stop being updated.
  return {
      {"Status", "● " + status.text},
      {"Broker", a.broker_name},
      {"Server", a.server_name},
      {"Account Number", std::to_string(a.account_number)},
      {"Leverage", leverage > 0 ? "1:" + common::format_fixed(leverage, 0) + of_record : std::string("—")},
      {"Initial Equity", common::money_text(a.initial_equity)},
      {"Current Equity", common::money_text(figures.equity) + of_record},
      {"Figures", figures.from == AccountFigures::From::TERMINAL    ? "The broker's, read now"
                  : figures.from == AccountFigures::From::LAST_READ ? "As the bot last read them"
                                                                    : "From the registry record"},
      {"Daily P&L", day_text(figures)},
      {"Max Daily Loss", percent_limit_text(a, figures)},
      {"Max Daily Loss ($)", dollar_limit_text(a)},
      {"Max Positions", std::to_string(a.max_positions)},
      {"Enabled Pairs", pairs.empty() ? "All" : pairs},
      {"Created", local_time_text(a.created_at, "N/A")},
      {"Last Sync", local_time_text(a.last_sync, "Never")},
  };
}

// Makes the frame that the details and editor windows share. It blocks input to the program's
// other windows while open and deletes itself when closed, so a pointer to it must not be used
// after that; a caller that keeps one needs a QPointer.
QDialog* child_window(QWidget* owner, const QString& title, int w, int h) {
  auto* window = new QDialog(owner);
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setWindowTitle(title);
  window->setWindowModality(Qt::ApplicationModal);
  window->resize(w, h);
  window->setObjectName(QStringLiteral("account_child_window"));
  window->setStyleSheet(
      QStringLiteral("QDialog#account_child_window { background: %1; }").arg(QLatin1String(BRAND_DARK)));
  centre_over(window, owner, w, h, true);
  return window;
}

}  // namespace

// ---------------------------------------------------------------------------
// Details

QDialog* MT5AccountDialog::_show_account_details(const std::string& id) {
  // Works on a copy, so the rows below can be built without holding the manager's lock. The copy
  // ends with this method while the window stays open, so the callbacks capture the id and read
  // the record again.
  const auto record = record_copy(*manager, id);
  if (!record) {
    show_message(this, QMessageBox::Critical, QStringLiteral("Error"), qtext("Account " + id + " not found"));
    return nullptr;
  }
  const AccountConfig& a = *record;
  auto* window = child_window(this, qtext("📊 Account Details — " + id), 600, 550);
  window->setObjectName(QStringLiteral("account_details"));
  auto* outer = new QVBoxLayout(window);
  outer->setContentsMargins(15, 15, 15, 10);
  QVBoxLayout* column = nullptr;
  outer->addWidget(make_scroll_column(&column), 1);
  // Inserts before the column's last item, so that item stays at the bottom however many rows are
  // added, including the position lines that arrive later. The column pointer is captured by value
  // because those lines are added after this method has returned.
  auto add = [column](QWidget* w) { column->insertWidget(column->count() - 1, w); };

  auto* heading = make_label(qtext("🏦 " + id + " — " + a.broker_name + " #" + std::to_string(a.account_number)), 16,
                             true, BRAND_PRIMARY);
  heading->setContentsMargins(0, 0, 0, 10);
  add(heading);
  auto* paper = make_label(QStringLiteral("🧪 %1: this account trades on the built-in simulator, no real orders")
                               .arg(QString::fromUtf8(PAPER_MONEY_NOTE)),
                           10, true, BRAND_WARNING);
  paper->setObjectName(QStringLiteral("paper_note"));
  paper->setContentsMargins(0, 0, 0, 8);
  add(paper);
  if (terminal_account) {
    paper->setVisible(terminal_account->paper);
  } else {
    // Not known yet (the window has only just opened): asked on a worker.
    paper->hide();
    // The label itself is the receiver of the answer, so an answer that comes after the window has
    // closed is dropped and does not touch a deleted label.
    run_in_background<bool>(
        paper, [](std::stop_token) { return trading_on_paper(); }, [paper](bool on_paper) { paper->setVisible(on_paper); });
  }

  // These figures fill the window at once from what the dialog already knows, and they also decide
  // whether the positions section is made. The timer below replaces the values of the rows.
  const AccountFigures figures = account_figures(a);
  const auto rows = details_rows(a, figures, shown_status(a));
  for (const auto& [label, value] : rows) {
    auto* row = new QWidget;
    auto* rl = new QHBoxLayout(row);
    rl->setContentsMargins(0, 2, 0, 2);
    auto* key = make_label(qtext(label + ":"), 11, true, BRAND_TEXT);
    key->setFixedWidth(150);
    rl->addWidget(key);
    auto* v = make_label(qtext(value), 11, false, BRAND_TEXT_DIM);
    // The refresh looks the label up by this name; it must stay "value_" plus the row's title.
    v->setObjectName(qtext("value_" + label));
    rl->addWidget(v, 1);
    add(row);
  }
  // The figures follow the broker while the window is open: read again
  // every few seconds, the terminal on a worker, the record and the bot's
  // last read of it on the GUI thread.
  auto* refresh = new QTimer(window);
  refresh->setObjectName(QStringLiteral("details_refresh"));
  // The refresh holds its own share of the manager and does not capture this dialog, so the
  // manager lives at least as long as the timer's callback does.
  const auto manager_hold = manager;
  auto reread = [window, manager_hold, id] {
    run_in_background<AccountsRead>(
        window, [](std::stop_token) { return read_accounts(); },
        [window, manager_hold, id](AccountsRead read) {
          const auto now = record_copy(*manager_hold, id);
          // The account may have been removed while the window is open. The rows then keep the
          // last values they showed.
          if (!now) return;
          // The rows are computed again by the same function that made them, from a fresh record
          // and the terminal and bot state just read, not from the state the dialog keeps for its
          // cards. Only the label texts change; no row is added or removed.
          for (const auto& [label, value] : details_rows(*now, gui::account_figures(*now, read.terminal, *manager_hold),
                                                         card_status(*now, read.bot)))
            if (auto* v = window->findChild<QLabel*>(qtext("value_" + label))) v->setText(qtext(value));
        });
  };
  // The timer is a child of the window and the window is the connection's context, so the
  // refreshing ends when the window is deleted.
  connect(refresh, &QTimer::timeout, window, reread);
  refresh->start(kDetailsRefreshMs);
  // The first read starts right away; without it the window would show the dialog's older figures
  // for the first three seconds.
  reread();

  if (figures.positions > 0) {
    auto* positions = make_label(qtext("\n📊 Open Positions (" + std::to_string(figures.positions) + ")"), 13, true,
                                 BRAND_PRIMARY);
    positions->setObjectName(QStringLiteral("positions_heading"));
    positions->setContentsMargins(0, 10, 0, 5);
    add(positions);
    std::shared_ptr<trading::AccountEngine> engine;
    {
      // The lock covers only the lookup. The copied shared pointer keeps the engine alive for the
      // worker even if the account is removed meanwhile, and the slow question to the terminal is
      // asked without the lock, so other threads are not held up.
      std::scoped_lock hold(manager->lock());
      if (auto it = manager->engines().find(id); it != manager->engines().end()) engine = it->second;
    }
    // An account can have open positions in its figures without an engine tied to it here. The
    // heading with the count then stands alone, without lines.
    if (engine) {
      // The engine asks the terminal: off the GUI thread. The lines appear
      // when the answer comes, unless the window has closed by then.
      run_in_background<std::vector<trading::OpenPosition>>(
          window, [engine](std::stop_token) { return engine->get_positions(); },
          [add](std::vector<trading::OpenPosition> list) {
            for (const auto& p : list) {
              auto* line = make_card(BRAND_CARD, 6);
              line->setObjectName(QStringLiteral("position_line"));
              auto* ll = new QVBoxLayout(line);
              ll->setContentsMargins(10, 6, 10, 6);
              const std::string symbol = p.symbol.empty() ? "?" : p.symbol;
              auto* text = make_label(qtext("  " + symbol + "  |  " + (p.type == "BUY" ? "BUY" : "SELL") +
                                            "  |  Vol: " + common::format_fixed(p.volume, 2) + "  |  P&L: " +
                                            common::signed_money_text(p.pnl, 2)),
                                      10, false, pnl_colour(p.pnl));
              ll->addWidget(text);
              add(line);
            }
          });
    }
  }

  auto* close = make_button(QStringLiteral("Close"), 100, 35, BRAND_ACCENT, BRAND_ACCENT_HOVER, 12);
  close->setObjectName(QStringLiteral("close"));
  connect(close, &QPushButton::clicked, window, &QDialog::close);
  outer->addWidget(close, 0, Qt::AlignHCenter);
  // show() returns at once, so this method ends while the window is still open. Whatever the
  // callbacks use must therefore be captured by value or belong to the window.
  window->show();
  return window;
}

// ---------------------------------------------------------------------------
// Editor

QDialog* MT5AccountDialog::_edit_account_settings(const std::string& id) {
  const auto record = record_copy(*manager, id);
  if (!record) {
    show_message(this, QMessageBox::Critical, QStringLiteral("Error"), qtext("Account " + id + " not found"));
    return nullptr;
  }
  auto* window = child_window(
      this, qtext("⚙️ Edit Settings — " + record->broker_name + " #" + std::to_string(record->account_number)), 520, 600);
  window->setObjectName(QStringLiteral("account_editor"));
  auto* outer = new QVBoxLayout(window);
  outer->setContentsMargins(15, 15, 15, 15);
  QVBoxLayout* column = nullptr;
  outer->addWidget(make_scroll_column(&column), 1);
  auto add = [column](QWidget* w) { column->insertWidget(column->count() - 1, w); };

  auto* heading = make_label(qtext("⚙️ " + id + " — Per-Account Trading Settings"), 16, true, BRAND_PRIMARY);
  heading->setContentsMargins(0, 0, 0, 15);
  add(heading);

  const auto texts = account_editor_texts(*record);
  // Shared because the save handler reads the fields long after this method has returned. The line
  // edits themselves belong to the window.
  auto entries = std::make_shared<std::map<std::string, QLineEdit*>>();
  // One key ties a field together: it picks the starting text, names the widget and is the key
  // under which the typed text reaches read_account_edit. It must be a key that
  // account_editor_texts supplies. The lambda captures by reference, so it may only be called
  // while this method runs.
  auto add_field = [&](const char* label, const std::string& key, const QString& placeholder = QString(),
                       const char* hint = nullptr) {
    auto* row = new QWidget;
    auto* rl = new QHBoxLayout(row);
    rl->setContentsMargins(0, 4, 0, 4);
    auto* name = make_label(QString::fromUtf8(label), 12, true, BRAND_TEXT);
    name->setFixedWidth(200);
    rl->addWidget(name);
    rl->addSpacing(10);
    auto* entry = new QLineEdit(qtext(texts.at(key)));
    entry->setObjectName(qtext(key));
    entry->setFixedWidth(200);
    entry->setPlaceholderText(placeholder);
    entry->setStyleSheet(QStringLiteral("QLineEdit { background: %1; color: %2; border: 1px solid #444; "
                                        "border-radius: 6px; padding: 4px 8px; }")
                             .arg(QLatin1String(BRAND_CARD), QLatin1String(BRAND_TEXT)));
    rl->addWidget(entry);
    rl->addStretch(1);
    add(row);
    if (hint) {
      // Under the entry, where the value it explains is typed.
      auto* note = make_label(QString::fromUtf8(hint), 10, false, BRAND_TEXT_DIM);
      note->setObjectName(qtext(key + "_hint"));
      note->setWordWrap(true);
      // The left margin of 210 is the label's width of 200 plus the spacing of 10, which lines the
      // hint up with the entry above it.
      note->setContentsMargins(210, 0, 0, 4);
      add(note);
    }
    (*entries)[key] = entry;
  };
  auto section = [&](const char* text, int top) {
    auto* s = make_label(QString::fromUtf8(text), 14, true, BRAND_WARNING);
    s->setContentsMargins(0, top, 0, 5);
    add(s);
  };
  section("📊 Risk Settings", 10);
  add_field("Max Daily Loss (%)", "max_daily_loss_pct");
  add_field("Max Daily Loss ($)", "max_daily_loss_usd", QString(), model::DAILY_LOSS_USD_ZERO_ACCOUNT);
  add_field("Max Positions", "max_positions");
  section("📐 Position Sizing", 15);
  add_field("Min Lot Size", "min_lot_size");
  add_field("Max Lot Size", "max_lot_size");
  add_field("Leverage (1:X)", "account_leverage");
  section("💱 Trading Pairs", 15);
  add_field("Enabled Pairs", "enabled_pairs", QStringLiteral("e.g. EURUSD, GBPUSD"));
  auto* limits_note =
      make_label(QStringLiteral(
                     "While the bot trades this account, its daily loss, positions, lot sizes and pairs hold "
                     "together with the Trading Configuration's: the stricter one acts. Only the pairs listed here "
                     "that the Settings page also selects are traded; an empty list trades all of those. The bot "
                     "opens one position a pair; a hedge may add a second where the Trading Configuration allows it."),
                 10, false, BRAND_TEXT_DIM);
  limits_note->setObjectName(QStringLiteral("limits_note"));
  limits_note->setWordWrap(true);
  add(limits_note);
  section("💰 Account Equity", 15);
  add_field("Initial Equity ($)", "initial_equity");
  add_field("Current Equity ($)", "current_equity");

  auto* status = make_label(QString(), 12, false, BRAND_TEXT);
  status->setObjectName(QStringLiteral("status"));
  status->setWordWrap(true);
  status->setContentsMargins(0, 10, 0, 0);
  // The status and the buttons stay below the scrolled fields, so that
  // Save and the answer to it are in sight however far the form scrolls.
  outer->addWidget(status);

  auto* buttons = new QWidget;
  auto* bl = new QHBoxLayout(buttons);
  bl->setContentsMargins(0, 15, 0, 5);
  auto* save = make_button(QStringLiteral("💾 Save Settings"), 150, 38, BRAND_SUCCESS, BRAND_SUCCESS_HOVER, 12, true);
  save->setObjectName(QStringLiteral("save"));
  bl->addWidget(save);
  auto* cancel = make_button(QStringLiteral("Cancel"), 100, 38, "#555", "#666", 12);
  cancel->setObjectName(QStringLiteral("cancel"));
  bl->addWidget(cancel);
  bl->addStretch(1);
  outer->addWidget(buttons);
  connect(cancel, &QPushButton::clicked, window, &QDialog::close);

  // The dialog may go away before a save is finished, so the callbacks hold it through a QPointer
  // and test it before use. The manager is captured as a shared pointer and needs no such test.
  QPointer<MT5AccountDialog> owner(this);
  // Stores an edit that has already been checked and writes the outcome into the status line. It
  // runs on the GUI thread, from the answer to the pair check, and that answer is dropped once the
  // editor has closed, so the status label is still there.
  auto store = [owner, id, status, mgr = manager](const AccountEdit& edit, bool pairs_checked) {
    bool stored = false;
    {
      // Read, changed and stored in one hold of the lock: the engine never
      // sees a half-edited record, and nothing it wrote meanwhile is lost.
      std::scoped_lock hold(mgr->lock());
      if (auto live = mgr->get_account_status(id)) {
        // The edit goes onto the record as it is now, not onto the copy the editor was opened
        // with. Starting from that older copy would put back stale values in the fields the edit
        // does not touch.
        AccountConfig changed = *live;
        edit.apply_to(changed);
        mgr->update_account(changed);
        stored = true;
      }
    }
    // The account can be removed between opening the editor and the answer to the pair check.
    // Nothing is added back in that case, and the label is set after the lock has been released.
    if (!stored) {
      status->setText(qtext("❌ Account " + id + " is no longer registered: nothing was saved"));
      set_label_colour(status, QLatin1String(BRAND_DANGER));
      return;
    }
    // The manager's record has been changed by now whatever the answer is. This only tells the
    // user whether the change can outlast the session, and it comes before the note about
    // unchecked pairs because it matters more.
    if (!mgr->registry_writable()) {
      status->setText(QStringLiteral("⚠️ Saved for this session only: the account registry file cannot be written"));
      set_label_colour(status, QLatin1String(BRAND_WARNING));
    } else if (!pairs_checked) {
      status->setText(QStringLiteral("✅ Settings saved (the pairs were not checked: the terminal is not running)"));
      set_label_colour(status, QLatin1String(BRAND_SUCCESS));
    } else {
      status->setText(QStringLiteral("✅ Settings saved successfully!"));
      set_label_colour(status, QLatin1String(BRAND_SUCCESS));
    }
    if (owner) {
      // The cards are rebuilt 1.5 seconds later, while the account selector is updated at once.
      // The dialog is the timer's context, so the call is dropped if the dialog is deleted within
      // that time.
      QTimer::singleShot(1500, owner.data(), [owner] { owner->_refresh_accounts_list(); });
      owner->update_selector();
    }
  };
  // Saving goes in three steps: the typed texts are parsed, the pairs are checked on a worker, and
  // only then is the record stored. A failure in either of the first two leaves the record as it
  // was and the editor open with what was typed.
  connect(save, &QPushButton::clicked, window, [window, save, entries, status, store] {
    std::map<std::string, std::string> typed;
    for (const auto& [key, entry] : *entries) typed[key] = stext(entry->text());
    const auto read = read_account_edit(typed, typed["enabled_pairs"]);
    // The parse gives either an error text or a complete edit, so one bad field rejects the whole
    // form and the good fields are not saved on their own.
    if (const auto* error = std::get_if<std::string>(&read)) {
      status->setText(qtext("❌ Invalid value: " + *error));
      set_label_colour(status, QLatin1String(BRAND_DANGER));
      return;
    }
    // The terminal is asked which pairs it trades on a worker; the record
    // is stored only when it knows every one.
    const AccountEdit edit = std::get<AccountEdit>(read);
    // Save stays disabled until the answer comes, so a second click cannot start another check
    // alongside this one.
    save->setEnabled(false);
    status->setText(QStringLiteral("⏳ Checking the pairs with the terminal..."));
    set_label_colour(status, QLatin1String(BRAND_TEXT));
    // The edit is captured by value, so what gets stored is what was typed when Save was clicked,
    // even if a field is changed during the check.
    run_in_background<account_view::PairCheck>(
        window, [pairs = edit.enabled_pairs](std::stop_token) { return account_view::check_pairs_with_terminal(pairs); },
        [save, status, store, edit](account_view::PairCheck checked) {
          save->setEnabled(true);
          if (checked.refusal) {
            status->setText(qtext("❌ " + *checked.refusal + ": nothing was saved"));
            set_label_colour(status, QLatin1String(BRAND_DANGER));
            return;
          }
          // The second argument only chooses the wording. When the terminal could not be asked
          // about the typed pairs, the settings are stored all the same and the status line says
          // that the pairs were not checked.
          store(edit, checked.terminal_asked);
        });
  });
  window->show();
  return window;
}

// ---------------------------------------------------------------------------
// Analyzer

void MT5AccountDialog::_analyze_account(const std::string& id) {
  const auto record = record_copy(*manager, id);
  if (!record) {
    show_message(this, QMessageBox::Critical, QStringLiteral("Error"), qtext("Account " + id + " not found"));
    return;
  }
  const AccountAnalyzerOpener opener = analyzer_opener();
  if (!opener) {
    show_message(this, QMessageBox::Critical, QStringLiteral("Error"),
                 QStringLiteral("Settings analyzer not available: it is not part of this program"));
    return;
  }
  try {
    // Stays an empty object when the configuration cannot be loaded or has no "trading" object;
    // the analyzer is then opened with the account's own settings and an empty section.
    OrderedJson trading_section = OrderedJson::object();
    try {
      const OrderedJson config = load_config();
      if (auto it = config.find("trading"); it != config.end() && it->is_object()) trading_section = *it;
    } catch (...) {
    }
    const OrderedJson settings = account_analyzer_settings(*record, trading_section);
    QPointer<MT5AccountDialog> owner(this);
    auto mgr = manager;
    // The callback holds the manager, the id and a guarded pointer to the dialog, so applying a
    // recommendation still reaches the record after the dialog has gone.
    opener(this, settings, account_analyzer_balance(*record), [owner, mgr, id](const OrderedJson& recommended) {
      // Every value is read and checked before anything is assigned; the
      // analyzer shows what is refused.
      const AccountRecommendation change = read_recommendation(recommended);
      {
        std::scoped_lock hold(mgr->lock());
        auto live = mgr->get_account_status(id);
        // Throwing hands the message to whoever applied the recommendation. A quiet return would
        // look like a successful change to an account that no longer exists.
        if (!live) throw std::runtime_error("account " + id + " is no longer registered");
        // The recommendation is laid over the current record within one hold of the lock, so a
        // value written by another thread since the analyzer was opened is kept unless the
        // recommendation itself sets it.
        AccountConfig changed = *live;
        change.apply_to(changed);
        mgr->update_account(changed);
      }
      // The record is stored by this point whether or not the dialog still exists; only the
      // redrawing of its cards and selector depends on it. The lock has been released before the
      // widgets are rebuilt.
      if (owner) {
        owner->_refresh_accounts_list();
        owner->update_selector();
      }
    });
  } catch (const std::exception& e) {
    show_message(this, QMessageBox::Critical, QStringLiteral("Error"), qtext(std::string("Could not open analyzer: ") + e.what()));
  }
}

}  // namespace corvantis::gui

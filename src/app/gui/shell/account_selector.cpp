/*
 * Shows the bar that picks the trading account: a dropdown, a status word, and a line of figures.
 * load_accounts takes the accounts from the multi-account manager, or from the configuration
 * document when there is no manager or it throws, and shows the bar only in multi-account mode. It
 * then fills the dropdown, which settles the current account, writes the details, and starts a
 * background balance read whose result redraws both. A timer repeats that read. Balances from
 * every source meet in account_balances. Records in manager_accounts are shared with the manager,
 * so their fields are read under its lock.
 */
#include "app/gui/shell/account_selector.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "app/common/logging.h"
#include "app/common/pytext.h"
#include "app/gui/shell/account_forms.h"
#include "app/gui/shell/constants.h"
#include "app/gui/shell/corvantis_app.h"
#include "app/gui/shell/paper_broker.h"
#include "app/gui/shell/utils.h"
#include "app/ledger/trades.h"
#include "app/trading/accounts/multi_account_manager.h"
#include "app/trading/config/config_manager.h"

namespace corvantis::gui {

namespace {

using common::OrderedJson;

std::shared_ptr<spdlog::logger> logger() { return common::get_logger("CorvantisPro"); }

// The single row shown when the account list is empty. It stands for no account, so row 0 must not
// be used as an index into account_ids then.
constexpr const char* kNoAccounts = "No accounts configured";

// Null when obj is no object or lacks the key; a key that holds JSON null still gives a pointer.
// The pointer reaches into obj and lasts only while obj is left unchanged.
const OrderedJson* member(const OrderedJson& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The first entry of the document's `accounts` list whose "id" equals the id.
const OrderedJson* find_entry(const OrderedJson& config, const OrderedJson& account_id) {
  // Ids are compared as JSON values, so the number 1 does not match the text "1". Entries without
  // an "id" are passed over, and a document without an `accounts` list gives null. The result
  // points into config.
  const OrderedJson* accounts = member(config, "accounts");
  if (!accounts || !accounts->is_array()) return nullptr;
  for (const auto& entry : *accounts) {
    const OrderedJson* id = member(entry, "id");
    if (id && *id == account_id) return &entry;
  }
  return nullptr;
}

std::string upper(std::string s) {
  // The unsigned char parameter matters: toupper has undefined behaviour for a negative char,
  // which bytes above 127 can be. The work goes byte by byte, enough for plain words such as
  // "demo".
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// A missing key and a JSON null both give the fallback, while an empty string that is present is
// kept. Numbers come back as text, which lets a login stored as a number be compared with one
// stored as a string.
std::string text_or(const OrderedJson& holder, const char* key, const std::string& fallback) {
  const OrderedJson* v = member(holder, key);
  return v && !v->is_null() ? common::py_str(*v) : fallback;
}

}  // namespace

// The app may be null; multi_account_manager is then not set here, and load_accounts goes by the
// configuration alone. The refresh timer starts at once, but its ticks fetch nothing until a
// configuration has been loaded.
AccountSelectorFrame::AccountSelectorFrame(QWidget* parent, CorvantisApp* app, Callback on_account_changed,
                                           EngineSource engine_source)
    : QFrame(parent), app_(app), on_account_changed_(std::move(on_account_changed)),
      engine_source_(std::move(engine_source)) {
  setObjectName(QStringLiteral("account_selector"));
  setStyleSheet(QStringLiteral("QFrame#account_selector { background: %1; }").arg(QLatin1String(BRAND_CARD)));
  if (app_) {
    multi_account_manager = app_->multi_account_manager;
    logger()->debug("[AccountSelector] MultiAccountManager imported successfully");
  } else {
    logger()->debug("[AccountSelector] MultiAccountManager not available in app instance");
  }
  create_widgets();
  // Not placed until a load decides: the single-account mode keeps it hidden.
  setVisible(false);
  start_auto_refresh();
}

// Stops the timer first, so no further tick is started while the frame is being taken down.
AccountSelectorFrame::~AccountSelectorFrame() { stop_auto_refresh(); }

// Stacks a header row, the details line and a thin divider. The widgets have Qt parents, so the
// member pointers set here do not own them.
void AccountSelectorFrame::create_widgets() {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* header = new QWidget(this);
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(20, 15, 20, 0);
  row->setSpacing(0);
  auto* title = new QLabel(QStringLiteral("📊 Trading Account"), header);
  title->setFont(get_font(13, "bold"));
  title->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(BRAND_PRIMARY)));
  row->addWidget(title);
  row->addSpacing(15);

  dropdown = new QComboBox(header);
  dropdown->setObjectName(QStringLiteral("account_dropdown"));
  dropdown->setEditable(false);
  // At least 200 wide, and wide enough that a balance is never cut off.
  dropdown->setMinimumWidth(200);
  dropdown->setFixedHeight(32);
  dropdown->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  // `activated` reports a choice made by the user, even of the row already shown, and not a
  // setCurrentIndex from code. Rebuilding the list therefore never counts as a switch.
  connect(dropdown, qOverload<int>(&QComboBox::activated), this, [this](int index) { _on_account_selected(index); });
  row->addWidget(dropdown);
  row->addSpacing(10);

  refresh_btn = new QPushButton(QStringLiteral("🔄"), header);
  refresh_btn->setObjectName(QStringLiteral("account_refresh"));
  refresh_btn->setFixedSize(40, 32);
  refresh_btn->setFont(get_font(12, "bold"));
  refresh_btn->setToolTip(QStringLiteral("Refresh the accounts and their balances"));
  connect(refresh_btn, &QPushButton::clicked, this, [this] { _refresh_accounts(); });
  row->addWidget(refresh_btn);
  row->addSpacing(20);

  status_dot = new QLabel(QStringLiteral("●"), header);
  status_dot->setFont(get_font(14));
  row->addWidget(status_dot);
  row->addSpacing(5);
  account_status_label = new QLabel(QStringLiteral("Not connected"), header);
  account_status_label->setObjectName(QStringLiteral("account_status"));
  account_status_label->setFont(get_font(12));
  row->addWidget(account_status_label);
  row->addStretch(1);
  // Has to come after both the dot and the label exist, since set_status writes to both without
  // testing them.
  set_status("gray", QStringLiteral("Not connected"));
  column->addWidget(header);

  auto* details = new QWidget(this);
  auto* details_row = new QHBoxLayout(details);
  details_row->setContentsMargins(20, 5, 20, 10);
  account_details_label = new QLabel(QStringLiteral("Loading account info..."), details);
  account_details_label->setObjectName(QStringLiteral("account_details"));
  // Broker names and configuration texts end up in this label; plain text shows any markup in them
  // literally instead of rendering it.
  account_details_label->setTextFormat(Qt::PlainText);
  account_details_label->setFont(get_font(11));
  account_details_label->setStyleSheet(QStringLiteral("color: gray;"));
  details_row->addWidget(account_details_label, 1, Qt::AlignLeft);
  column->addWidget(details);

  auto* divider = new QFrame(this);
  divider->setFixedHeight(1);
  divider->setStyleSheet(QStringLiteral("background: #333333; border: none;"));
  column->addWidget(divider);
}

// The colour goes straight into a style sheet, so it must be a form Qt style sheets read, such as
// the name "gray". Dot and word are changed together so they cannot disagree.
void AccountSelectorFrame::set_status(const char* colour, const QString& word) {
  status_dot->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(colour)));
  account_status_label->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(colour)));
  account_status_label->setText(word);
}

// A loaded document that is empty counts the same as none loaded.
bool AccountSelectorFrame::has_config() const {
  return current_config && common::truthy(*current_config);
}

// True only for accounts of the last successful manager load; a load from the configuration
// empties the map, and every account is then treated as a configuration entry.
bool AccountSelectorFrame::is_registered(const AccountId& account_id) const {
  return manager_accounts.count(account_id) > 0;
}

// 0.0 stands for "not known" as well as for a real zero, which is why callers print the amount
// only when it is above 0. Code that must tell the two apart looks in account_balances itself.
double AccountSelectorFrame::known_balance(const AccountId& account_id) const {
  auto it = account_balances.find(account_id);
  return it == account_balances.end() ? 0.0 : it->second;
}

// ---------------------------------------------------------------------------
// Loading

void AccountSelectorFrame::load_accounts(const OrderedJson& config) {
  // Kept even when the manager supplies the accounts: has_config guards switching, manual refresh
  // and the timer's fetches, so without a document those do nothing.
  current_config = config;
  bool from_manager = false;
  if (multi_account_manager) {
    try {
      // One hold of the lock covers the list and the metrics, and results gather in local
      // containers. If a call throws, the members are still as they were and the configuration
      // path below starts from a consistent state.
      std::scoped_lock hold(multi_account_manager->lock());
      auto accounts = multi_account_manager->list_accounts();
      std::vector<AccountId> ids;
      std::map<AccountId, std::shared_ptr<trading::AccountConfig>> by_number;
      std::map<AccountId, double> balances;
      for (const auto& record : accounts) {
        ids.emplace_back(record->account_number);
        by_number[AccountId(record->account_number)] = record;
        // The balance the bot read; the record's equity is no balance, and
        // an account not read yet shows none.
        auto metrics = multi_account_manager->get_account_metrics(record->account_id);
        if (metrics && metrics->balance > 0) balances[AccountId(record->account_number)] = metrics->balance;
      }
      account_ids = std::move(ids);
      // Two accounts or more give "multi_account"; one or none gives "single_account", which hides
      // the bar further down. An empty list from the manager is still a successful load and does
      // not lead to the configuration.
      mode = account_ids.size() > 1 ? "multi_account" : "single_account";
      logger()->debug("[AccountSelector] Loaded {} accounts from MultiAccountManager", account_ids.size());
      manager_accounts = std::move(by_number);
      // Merged rather than replaced: an account the bot has no reading for keeps the balance
      // learned earlier, for instance from the terminal.
      for (auto& [id, balance] : balances) account_balances[id] = balance;
      from_manager = true;
    } catch (const std::exception& e) {
      logger()->warn("[AccountSelector] MultiAccountManager.list_accounts() failed: {}, fallback to config",
                     e.what());
    }
  }
  if (!from_manager) _load_accounts_from_config(config);
  logger()->debug("[AccountSelector] Mode: {}, Accounts: {}", mode, account_ids.size());
  if (mode == "single_account") {
    setVisible(false);
    return;
  }
  setVisible(true);
  // The order counts. Filling the dropdown settles current_account_id, the details line reads it,
  // and the fetch then redraws both once its balances arrive.
  _update_dropdown_options();
  _update_account_details();
  _fetch_balances_async();
}

void AccountSelectorFrame::_load_accounts_from_config(const OrderedJson& config) {
  mode = trading::to_string(trading::detect_account_mode(config));
  account_ids = trading::get_all_account_ids(config);
  // With the map empty, names, logins and details come from the document instead of from records
  // of an earlier manager load. Balances already known are kept.
  manager_accounts.clear();
}

std::string AccountSelectorFrame::display_name(const AccountId& account_id) const {
  // Entries get into manager_accounts only from a manager load, so a hit means the lock below has
  // a manager behind it. The result reads like "SomeBroker #12345"; an account that is not
  // registered is named from the configuration.
  auto it = manager_accounts.find(account_id);
  if (it != manager_accounts.end()) {
    std::scoped_lock hold(multi_account_manager->lock());
    return it->second->broker_name + " #" + std::to_string(it->second->account_number);
  }
  return trading::get_account_name(current_config.value_or(OrderedJson::object()), account_id);
}

void AccountSelectorFrame::_update_dropdown_options() {
  if (!dropdown) return;
  // Clearing and refilling would otherwise send out index changes for half-built lists. The
  // blocker restores signals when the function returns.
  const QSignalBlocker block(dropdown);
  dropdown->clear();
  if (account_ids.empty()) {
    dropdown->addItem(QString::fromLatin1(kNoAccounts));
    dropdown->setCurrentIndex(0);
    current_account_id.reset();
    return;
  }
  // Rows follow account_ids exactly, one per id, because _on_account_selected turns a row number
  // back into an account by position. Anything that sorts or filters the rows must do the same to
  // account_ids.
  for (const auto& id : account_ids) {
    std::string option = display_name(id);
    const double balance = known_balance(id);
    if (balance > 0) option += " - " + common::money_text(balance);
    dropdown->addItem(QString::fromStdString(option));
  }
  auto listed = [&](const AccountId& id) { return std::find(account_ids.begin(), account_ids.end(), id) != account_ids.end(); };
  // A choice that is still listed survives a rebuild. An unset id, the id 0, or one that has left
  // the list falls back to the first account, so the search below finds a position.
  if (!current_account_id || *current_account_id == AccountId(0) || !listed(*current_account_id))
    current_account_id = account_ids.front();  // a default, not a switch: nobody is told
  const auto pos = std::find(account_ids.begin(), account_ids.end(), *current_account_id) - account_ids.begin();
  dropdown->setCurrentIndex(static_cast<int>(pos));
}

// ---------------------------------------------------------------------------
// Choosing and switching

void AccountSelectorFrame::_on_account_selected(int index) {
  if (!dropdown || account_ids.empty()) return;  // "No accounts configured"
  if (index < 0 || index >= static_cast<int>(account_ids.size())) {
    logger()->warn("[AccountSelector] Invalid selection: index {} of {} accounts", index, account_ids.size());
    return;
  }
  const AccountId chosen = account_ids[static_cast<std::size_t>(index)];
  // Picking the account already shown also raises `activated`; returning here spares the listener
  // a switch that changes nothing.
  if (current_account_id && *current_account_id == chosen) return;
  _switch_account(chosen);
}

common::OrderedJson AccountSelectorFrame::registered_account_config(const AccountId& account_id) const {
  OrderedJson out = OrderedJson::object();
  auto it = manager_accounts.find(account_id);
  if (it == manager_accounts.end()) return out;
  // The record is shared with the manager, so all fields are copied under one hold of the lock and
  // belong to the same moment. The caller gets an independent JSON object, empty when the account
  // is not registered.
  std::scoped_lock hold(multi_account_manager->lock());
  const trading::AccountConfig& a = *it->second;
  out["account_id"] = a.account_id;
  out["account_number"] = a.account_number;
  out["broker_name"] = a.broker_name;
  out["server_name"] = a.server_name;
  out["initial_equity"] = a.initial_equity;
  out["current_equity"] = a.current_equity;
  out["account_leverage"] = a.account_leverage;
  out["max_daily_loss_pct"] = a.max_daily_loss_pct;
  out["max_daily_loss_usd"] = a.max_daily_loss_usd;
  out["max_positions"] = a.max_positions;
  out["max_positions_per_pair"] = a.max_positions_per_pair;
  out["enabled_pairs"] = a.enabled_pairs;
  out["min_lot_size"] = a.min_lot_size;
  out["max_lot_size"] = a.max_lot_size;
  return out;
}

void AccountSelectorFrame::_switch_account(const AccountId& account_id) {
  // Without a configuration, or for an id that is not listed, the call returns before anything
  // changes and the listener hears nothing.
  if (!has_config()) return;
  if (std::find(account_ids.begin(), account_ids.end(), account_id) == account_ids.end()) return;
  // Set before the details are redrawn, because _update_account_details takes its account from
  // this member and not from a parameter.
  current_account_id = account_id;
  // Registered accounts hand over the manager's live record, the others their settings from the
  // document, so the keys of "account_config" depend on where the account came from.
  OrderedJson settings = is_registered(account_id) ? registered_account_config(account_id)
                                                   : trading::load_account_config(*current_config, account_id);
  const std::string name = display_name(account_id);
  logger()->info("[AccountSelector] Switched to account {}", common::py_str(account_id));
  _update_account_details();
  if (!on_account_changed_) return;
  const auto login = _get_account_login(account_id);
  OrderedJson selection = OrderedJson::object();
  selection["account_id"] = account_id;
  selection["account_name"] = name;
  selection["account_config"] = std::move(settings);
  selection["login"] = login ? OrderedJson(*login) : OrderedJson();
  selection["balance"] = known_balance(account_id);
  // The switch is already complete at this point. A listener that throws is logged, and the new
  // account stays selected.
  try {
    on_account_changed_(selection);
  } catch (const std::exception& e) {
    logger()->error("[AccountSelector] Callback error: {}", e.what());
  }
}

void AccountSelectorFrame::_update_account_details() {
  if (!account_details_label) return;
  // The same three conditions as in the getters below: no document, no choice, or the id 0 all
  // mean that no account is selected.
  if (!has_config() || !current_account_id || *current_account_id == AccountId(0)) {
    account_details_label->setText(QStringLiteral("No account selected"));
    return;
  }
  const AccountId& id = *current_account_id;
  std::string summary;
  if (auto it = manager_accounts.find(id); it != manager_accounts.end()) {
    trading::AccountConfig a;
    {
      // Copies the whole record so that the lock is held only briefly; the status, figures and
      // text below work on the copy.
      std::scoped_lock hold(multi_account_manager->lock());
      a = *it->second;
    }
    // What the bot does with it, as the Accounts window says it.
    const CardStatus status = card_status(a, bot_accounts);
    using Kind = CardStatus::Kind;
    using trading::AccountStatus;
    // Green needs a TRADING card, or a RECORD card whose record says CONNECTED. Other RECORD cards
    // are gray unless the record is PAUSED; that case and the remaining kinds take the warning
    // colour. A RECORD card with a PAUSED record thus shows in the warning colour, with the card's
    // own text beside it.
    const bool connected =
        status.kind == Kind::TRADING || (status.kind == Kind::RECORD && a.status == AccountStatus::CONNECTED);
    const char* colour = connected                                                          ? BRAND_SUCCESS
                         : status.kind == Kind::RECORD && a.status != AccountStatus::PAUSED ? "gray"
                                                                                            : BRAND_WARNING;
    set_status(colour, QString::fromStdString(status.text));
    const AccountFigures figures = account_figures(a, terminal_account, *multi_account_manager);
    // Looked up directly instead of through known_balance, so that a balance never read shows as
    // "not read yet" and a stored 0 shows as an amount.
    const auto known = account_balances.find(id);
    // The terminal's balance while it is on the account, else the bot's
    // last read; before either, none (the record holds no balance).
    const std::optional<double> balance = figures.from == AccountFigures::From::TERMINAL
                                              ? std::optional(figures.balance)
                                          : known != account_balances.end() ? std::optional(known->second)
                                                                            : std::nullopt;
    summary = "Login: " + std::to_string(a.account_number) + " | Broker: " + a.broker_name +
              " | Leverage: 1:" + std::to_string(static_cast<long long>(figures.leverage)) +
              " | Balance: " + (balance ? common::money_text(*balance) : std::string("— (not read yet)"));
    // The day's figure every view shows for the account.
    const auto day = figures.day_pl;
    // The profit part is left out when there is no figure for the day or when it comes to zero in
    // cents.
    if (day && ledger::cents(*day) != 0.0) summary += " | P&L: " + common::signed_money_text(*day, 2);
  } else {
    OrderedJson entry;
    // Tries the account's entry in the `accounts` list, then the `mt5_account` section, then plain
    // defaults. With neither present and no known balance the line reads "Login: Unknown | Type:
    // DEMO | Status: Disconnected".
    if (const OrderedJson* found = find_entry(*current_config, id)) {
      entry = *found;
    } else {
      const OrderedJson* single = member(*current_config, "mt5_account");
      const OrderedJson none = OrderedJson::object();
      const OrderedJson& s = single ? *single : none;
      entry = OrderedJson{{"login", text_or(s, "login", "Unknown")},
                          {"type", text_or(s, "type", "demo")},
                          {"status", "disconnected"}};
    }
    const std::string status = text_or(entry, "status", "disconnected");
    const std::string login = text_or(entry, "login", "Unknown");
    const std::string type = upper(text_or(entry, "type", "demo"));
    const double balance = known_balance(id);
    const bool connected = status == "connected";
    const QString word = connected ? QStringLiteral("Connected") : QStringLiteral("Disconnected");
    set_status(connected ? BRAND_SUCCESS : BRAND_WARNING, word);
    summary = "Login: " + login + " | Type: " + type;
    // The status word fills the place of the amount until a balance above 0 is known.
    summary += balance > 0 ? " | Balance: " + common::money_text(balance) : " | Status: " + word.toStdString();
  }
  // Nobody takes a simulated balance for a real one.
  if (on_paper_) summary += std::string(" | 🧪 ") + PAPER_MONEY_NOTE;
  account_details_label->setText(QString::fromStdString(summary));
}

// ---------------------------------------------------------------------------
// Balances

std::optional<std::string> AccountSelectorFrame::_get_account_login(const AccountId& account_id) const {
  // The login is returned as text for comparison with the terminal's. No value means that there is
  // neither a record nor a document; an empty string means that the document names no login, and
  // the balance fetch skips such an account.
  if (auto it = manager_accounts.find(account_id); it != manager_accounts.end()) {
    std::scoped_lock hold(multi_account_manager->lock());
    return std::to_string(it->second->account_number);
  }
  if (!has_config()) return std::nullopt;
  if (const OrderedJson* entry = find_entry(*current_config, account_id)) return text_or(*entry, "login", "");
  const OrderedJson* single = member(*current_config, "mt5_account");
  return single ? text_or(*single, "login", "") : std::string();
}

void AccountSelectorFrame::_fetch_balances_async() {
  // What the worker needs is taken here, on the GUI thread; the worker hands
  // back balances and the GUI thread alone stores them.
  std::vector<std::pair<AccountId, std::string>> logins;
  for (const auto& id : account_ids) {
    auto login = _get_account_login(id);
    logins.emplace_back(id, login.value_or(""));
  }
  // Asked once per fetch on the calling thread; the worker gets its own copy of the answer. No
  // source or no engine means that no balances are read, though the terminal's kind still is.
  std::optional<EngineAccountView> engine = engine_source_ ? engine_source_() : std::nullopt;
  struct Fetched {
    // No value means that the whole pass failed; an empty list means that it ran and no account
    // matched the terminal's login.
    std::optional<std::vector<std::pair<AccountId, double>>> balances;
    bool paper = false;
    std::optional<TerminalAccount> terminal;
    BotAccounts bot;
  };
  run_in_background<Fetched>(
      this,
      [logins = std::move(logins), engine](std::stop_token) -> Fetched {
        Fetched out;
        // With no account to show there is nothing to mark, and asking the
        // kind would start the terminal for nothing.
        try {
          if (!logins.empty()) {
            out.terminal = read_terminal_account();
            // The account just read already says whether it is a paper one; the separate question
            // is asked only when no account could be read. If a later call throws, what was filled
            // in before it is still handed back.
            out.paper = out.terminal ? out.terminal->paper : trading_on_paper();
            out.bot = read_bot_accounts();
          }
        } catch (const std::exception& e) {
          logger()->debug("[AccountSelector] Terminal kind unknown: {}", e.what());
        }
        try {
          std::vector<std::pair<AccountId, double>> found;
          std::optional<OrderedJson> record;  // one terminal request per pass
          for (const auto& [id, login] : logins) {
            try {
              if (!engine || login.empty()) continue;
              if (!engine->is_connected()) continue;
              // Kept for the rest of the loop, even when it turns out empty, so the remaining
              // accounts are then skipped without asking again. If the request throws, nothing is
              // kept and the next account asks anew.
              if (!record) record = engine->get_account_info();
              if (!record->is_object() || record->empty()) continue;
              if (text_or(*record, "login", "") != login) continue;  // logged in to another account
              const OrderedJson* b = member(*record, "balance");
              // A record without a numeric balance yields 0.0, which is stored like any reading
              // and replaces the earlier one; the dropdown then shows the name without an amount.
              const double balance = b && b->is_number() ? b->get<double>() : 0.0;
              found.emplace_back(id, balance);
              logger()->debug("[AccountSelector] Fetched balance for account {}: {}", common::py_str(id),
                              common::money_text(balance));
            } catch (const std::exception& e) {
              logger()->debug("[AccountSelector] Could not fetch balance for account {}: {}", common::py_str(id),
                              e.what());
            }
          }
          out.balances = std::move(found);
        } catch (const std::exception& e) {
          logger()->warn("[AccountSelector] Balance fetch error: {}", e.what());
        }
        return out;
      },
      [this](Fetched fetched) {
        // These members are set before the redraw because the details line reads all of them.
        // Balances are merged, so accounts the terminal is not logged in to keep their last
        // figure.
        on_paper_ = fetched.paper;
        terminal_account = fetched.terminal;
        bot_accounts = fetched.bot;
        if (fetched.balances)
          for (const auto& [id, balance] : *fetched.balances) account_balances[id] = balance;
        _update_dropdown_options();
        _update_account_details();
      });
}

void AccountSelectorFrame::_refresh_accounts() {
  logger()->debug("[AccountSelector] Manual refresh triggered");
  _refresh_btn_disable_temporarily();
  // Unlike a timer tick, which only reads balances, this lists the accounts again, so newly
  // registered or removed ones show up and the bar may appear or hide.
  if (has_config()) load_accounts(*current_config);
}

void AccountSelectorFrame::_refresh_btn_disable_temporarily() {
  if (!refresh_btn) return;
  refresh_btn->setEnabled(false);
  // The button is the context object of the timer, so nothing runs if it is destroyed within the
  // two seconds.
  QTimer::singleShot(2000, refresh_btn, [button = QPointer<QPushButton>(refresh_btn)] {
    if (button) button->setEnabled(true);
  });
}

void AccountSelectorFrame::start_auto_refresh() { _schedule_next_refresh(); }

void AccountSelectorFrame::_schedule_next_refresh() {
  // The timer is created on first use and fires once per start; each tick arms the next. The
  // interval is read at every start, so a changed refresh_interval_ms takes effect from the next
  // one.
  if (!auto_refresh_timer) {
    auto_refresh_timer = new QTimer(this);
    auto_refresh_timer->setSingleShot(true);
    connect(auto_refresh_timer, &QTimer::timeout, this, [this] {
      // Catching here keeps an exception out of Qt's event loop and lets the line after it arm the
      // next tick; otherwise one failed fetch would end the refreshing.
      try {
        if (has_config()) _fetch_balances_async();
      } catch (const std::exception&) {
      }
      _schedule_next_refresh();
    });
  }
  auto_refresh_timer->start(refresh_interval_ms);  // restarting keeps one tick pending
}

void AccountSelectorFrame::stop_auto_refresh() {
  // The timer object stays, so start_auto_refresh can set it going again.
  if (auto_refresh_timer) auto_refresh_timer->stop();
}

void AccountSelectorFrame::update_account_status(const AccountId& account_id, const std::string& status,
                                                 const std::optional<OrderedJson>& account_info) {
  if (!has_config()) return;
  // Details that are absent, empty or no object are ignored, and only the status is changed then.
  const bool has_info = account_info && account_info->is_object() && !account_info->empty();
  if (has_info) {
    if (const OrderedJson* b = member(*account_info, "balance"); b && b->is_number())
      account_balances[account_id] = b->get<double>();
  }
  // Changes the frame's own copy of the document, not the one the caller loaded. The balance above
  // is stored even when no entry here has the id.
  if (auto accounts = current_config->find("accounts"); accounts != current_config->end() && accounts->is_array()) {
    for (auto& entry : *accounts) {
      const OrderedJson* id = member(entry, "id");
      if (!id || *id != account_id) continue;
      entry["status"] = status;
      // Copied after the status, so a "status" key inside account_info wins over the status
      // argument. Keys that account_info does not name keep their values.
      if (has_info)
        for (auto it = account_info->begin(); it != account_info->end(); ++it) entry[it.key()] = it.value();
      break;
    }
  }
  // Only the account on display causes a redraw. A new balance for another one is stored and
  // appears in its row at the next rebuild of the dropdown.
  if (current_account_id && *current_account_id == account_id) {
    _update_dropdown_options();
    _update_account_details();
  }
}

void AccountSelectorFrame::update_account_balance(const AccountId& account_id, double balance) {
  // Stored as given, for any id, listed or not. A value of 0 or less takes the amount off the
  // account's dropdown row.
  account_balances[account_id] = balance;
  if (current_account_id && *current_account_id == account_id) {
    _update_dropdown_options();
    _update_account_details();
  }
}

std::string AccountSelectorFrame::get_current_account_name() const {
  if (!current_account_id || *current_account_id == AccountId(0)) return "Unknown";
  // A registered account is named from its record, which needs no document; the others need one,
  // and without it the name is "Unknown".
  if (is_registered(*current_account_id)) return display_name(*current_account_id);
  if (has_config()) return trading::get_account_name(*current_config, *current_account_id);
  return "Unknown";
}

double AccountSelectorFrame::get_current_account_balance() const {
  if (!current_account_id || *current_account_id == AccountId(0)) return 0.0;
  // A result of 0.0 can mean no account, no reading yet, or a real zero.
  return known_balance(*current_account_id);
}

std::optional<OrderedJson> AccountSelectorFrame::get_account_config() const {
  if (!has_config() || !current_account_id || *current_account_id == AccountId(0)) return std::nullopt;
  return trading::load_account_config(*current_config, *current_account_id);
}

}  // namespace corvantis::gui

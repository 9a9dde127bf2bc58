/*
 * Edits the MT5 credentials and per-account overrides of a configuration document that holds
 * either one account or a list of them. The mode is detected in the constructor and decides which
 * widgets exist. Loading copies a stored entry into the fields; saving checks the fields and
 * writes them into the document in memory, after which `finish_change` has it stored on a worker,
 * calls the save callback and closes. `save_account_settings` writes the two account sections to
 * the stored configuration, brings the account manager in line and removes passwords that no
 * account uses. The connection test runs on a worker too and changes no settings.
 */
#include "app/gui/dialogs/unified_account_dialog.h"

#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

#include <QButtonGroup>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QVBoxLayout>

#include "app/common/pytext.h"
#include "app/gui/dialogs/account_widgets.h"
#include "app/gui/dialogs/mt5_account_internal.h"
#include "app/gui/shell/account_forms.h"
#include "app/gui/shell/utils.h"
#include "app/trading/accounts/multi_account_manager.h"
#include "app/trading/config/config_manager.h"
#include "platform/mt5/terminal.h"
#include "platform/secrets/secret_store.h"

namespace corvantis::gui {

using common::OrderedJson;

namespace {

// Gives null both for a missing key and for a holder that is no object, so callers can probe any
// JSON without checking its kind. The pointer leads into `holder` and is good only until that is
// changed.
const OrderedJson* member(const OrderedJson& holder, const char* key) {
  if (!holder.is_object()) return nullptr;
  auto it = holder.find(key);
  return it == holder.end() ? nullptr : &*it;
}

// Turns any kind of stored value into text, so a login may be stored as a number or as a string.
// The fallback is used only when the key is missing; a stored null is converted like any other
// value.
std::string member_text(const OrderedJson& holder, const char* key, const std::string& fallback) {
  const OrderedJson* v = member(holder, key);
  return v ? common::py_str(*v) : fallback;
}

// The entries of the "accounts" section that hold credentials, and the
// single account.
std::vector<const OrderedJson*> account_holders(const OrderedJson& config) {
  // The pointers lead into `config`, which must outlive the result and stay unchanged meanwhile.
  // List entries that are not objects are passed over.
  std::vector<const OrderedJson*> out;
  if (const OrderedJson* single = member(config, "mt5_account"); single && single->is_object()) out.push_back(single);
  if (const OrderedJson* list = member(config, "accounts"); list && list->is_array())
    for (const auto& entry : *list)
      if (entry.is_object()) out.push_back(&entry);
  return out;
}

// Secret-store keys the document's passwords refer to.
std::set<std::string> password_refs(const OrderedJson& config) {
  // A password held as plain text adds nothing, since it has no key in the store. Accounts that
  // share a key merge in the set, so the key counts as referred to until the last of them is gone.
  std::set<std::string> keys;
  for (const OrderedJson* holder : account_holders(config))
    if (const OrderedJson* pw = member(*holder, "password"); pw && trading::is_secret_ref(*pw))
      keys.insert((*pw)[trading::SECRET_REF_MEMBER].get<std::string>());
  return keys;
}

QLineEdit* styled_entry(const QString& placeholder, int height) {
  auto* entry = new QLineEdit;
  entry->setFixedHeight(height);
  entry->setPlaceholderText(placeholder);
  entry->setStyleSheet(QStringLiteral("QLineEdit { background: %1; color: %2; border: 1px solid %3; border-radius: "
                                      "6px; padding: 0 8px; }")
                           .arg(QLatin1String(BRAND_DARK), QLatin1String(BRAND_TEXT), QLatin1String(BRAND_ACCENT)));
  return entry;
}

}  // namespace

// ---------------------------------------------------------------------------
// The host's store

void save_account_settings(const AppConfig& edited, trading::MultiAccountManager* manager) {
  // Read before the write, because the references this save drops can only be found by comparing
  // with what was stored until now.
  const AppConfig before = load_config(true);
  // Replaces just the two account sections in the document handed in, so its other settings keep
  // their values even where `edited` holds older ones. A section absent from `edited` is erased,
  // not left over.
  update_config([&](AppConfig& doc) {
    if (!doc.is_object()) doc = OrderedJson::object();
    for (const char* key : {"mt5_account", "accounts"}) {
      if (const OrderedJson* v = member(edited, key))
        doc[key] = *v;
      else
        doc.erase(key);
    }
    return true;
  });

  if (manager) {
    // The manager's accounts are the ones the engines trade: an account of
    // the document with the same login and server takes its new password
    // and limits there too.
    for (const OrderedJson* holder : account_holders(edited)) {
      // Login and server together identify an account. An entry whose login is no whole number, or
      // that names no server, cannot be matched to a record and is passed over.
      const auto login = parse_whole_number(member_text(*holder, "login", ""));
      const std::string server = member_text(*holder, "server", "");
      if (!login || server.empty()) continue;
      // Held from the comparison to the update, so that nobody else taking this lock can change a
      // record between the copy made here and its return to the manager.
      std::scoped_lock hold(manager->lock());
      for (const auto& [id, record] : manager->accounts()) {
        if (record->account_number != *login || !iequals(record->server_name, server)) continue;
        // Changes are gathered on a copy and handed over in one piece, so a record never shows a
        // new password with old limits.
        trading::AccountConfig changed = *record;
        // Only a non-empty plain text is taken as a password. With a secret reference, or with
        // none stored, the record keeps the password it has.
        if (const OrderedJson* pw = member(*holder, "password"); pw && pw->is_string() && !pw->get<std::string>().empty())
          changed.password = pw->get<std::string>();
        if (const OrderedJson* overrides = member(*holder, "overrides"); overrides && overrides->is_object()) {
          // Only values the account editor would take: the file may hold
          // anything.
          auto limit = [&](const char* key) -> std::optional<double> {
            // An empty result means "leave the record's value", and a missing key, a value that is
            // not a number and a number the rule rejects all end that way. One bad limit therefore
            // does not hold back the others.
            auto v = overrides->find(key);
            if (v == overrides->end() || !v->is_number()) return std::nullopt;
            const double d = v->get<double>();
            // The rule is dereferenced without a check, so each key passed to this lambda must be
            // one that `find_limit_rule` knows.
            if (auto error = check_limit(*find_limit_rule(key), d)) {
              account_view::logger()->warn("Override {} of account {} not applied: {}", key, login ? *login : 0,
                                           *error);
              return std::nullopt;
            }
            return d;
          };
          if (auto v = limit("max_daily_loss_usd")) changed.max_daily_loss_usd = *v;
          if (auto v = limit("max_positions")) changed.max_positions = static_cast<int>(*v);
          // The two lot sizes are judged as a pair, with the record supplying the one that has no
          // override. A minimum of 0.5 against a record maximum of 0.2 would cross, so both stay
          // as they were; equal sizes are accepted.
          const double min_lot = limit("min_lot_size").value_or(changed.min_lot_size);
          const double max_lot = limit("max_lot_size").value_or(changed.max_lot_size);
          if (min_lot <= max_lot) {
            changed.min_lot_size = min_lot;
            changed.max_lot_size = max_lot;
          }
        }
        manager->update_account(changed);
      }
    }
  }

  // Passwords that only the deleted or re-keyed accounts used.
  const std::set<std::string> still = password_refs(load_config(true));
  // Looks at keys referred to before but not now: with A and B before and B still there, only A is
  // considered. The present references are read back from the stored configuration, not from
  // `edited`.
  for (const std::string& key : password_refs(before)) {
    if (still.count(key)) continue;
    bool used = false;
    if (manager) {
      std::scoped_lock hold(manager->lock());
      // The manager may hold an account that the document no longer names. Its key is derived from
      // number and server, and a match keeps the password in the store.
      for (const auto& [id, record] : manager->accounts())
        used = used || trading::terminal_password_key(OrderedJson(record->account_number),
                                                      OrderedJson(record->server_name)) == key;
    }
    if (used) continue;
    try {
      secrets::forget_pending(key);
      secrets::get_secret_store()->remove(key);
    } catch (const std::exception& e) {
      // The settings are stored; a password left behind is not worth
      // reporting the save as failed.
      account_view::logger()->warn("Could not remove an unused terminal password from the secret store: {}", e.what());
    }
  }
}

// ---------------------------------------------------------------------------
// Dialog

UnifiedAccountSettingsDialog::UnifiedAccountSettingsDialog(QWidget* parent, AppConfig* config, SaveCallback save,
                                                           AccountChangedCallback changed)
    : QDialog(parent), parent_window(parent), on_save(std::move(save)), on_account_changed(std::move(changed)) {
  // With no configuration, or an empty one, the dialog edits a document of its own, which the host
  // sees only through the callbacks. Otherwise it edits the caller's object in place, so that
  // object must outlive the dialog.
  if (config && !config->empty()) {
    config_ = config;
  } else {
    own_ = OrderedJson::object();
    config_ = &own_;
  }
  // Has to be known before `create_widgets`, which builds the account selector, the overrides tab
  // and the Delete button only for several accounts. Their pointers stay null in the other mode.
  is_multi_account = trading::detect_account_mode(*config_) == trading::AccountMode::MultiAccountEnabled;
  account_ids = trading::get_all_account_ids(*config_);

  setObjectName(QStringLiteral("unified_account_dialog"));
  // The dialog deletes itself when closed, so it must be created with `new`, and a callback that
  // may run later has to check that it still exists.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QStringLiteral("⚙️ Account Settings"));
  setWindowModality(Qt::ApplicationModal);
  setSizeGripEnabled(true);
  resize(700, 800);
  setStyleSheet(QStringLiteral("QDialog#unified_account_dialog { background: %1; }").arg(QLatin1String(BRAND_DARK)));
  if (parent) centre_over(this, parent, 700, 800, true);
  create_widgets();
  if (is_multi_account && !account_ids.empty()) {
    // Loading writes into the fields, so it must follow `create_widgets`. The first id matches the
    // entry the selector shows at the start.
    current_account_id = account_ids.front();
    load_account_details(*current_account_id);
  } else if (!is_multi_account) {
    load_single_account();
  }
  // Shows the window without waiting for it: the constructor returns at once, and the outcome
  // reaches the host through the callbacks.
  show();
}

// Fills the fields from the single account, or leaves them as built when none is stored.
void UnifiedAccountSettingsDialog::load_single_account() {
  const OrderedJson* single = member(*config_, "mt5_account");
  if (!single || !single->is_object()) return;
  login_entry->setText(qtext(member_text(*single, "login", "")));
  server_entry->setText(qtext(member_text(*single, "server", "")));
  const OrderedJson* type = member(*single, "type");
  // Only the exact text "live" selects Live; a missing type, another text or a value that is no
  // string counts as demo.
  set_account_type(type && type->is_string() && type->get<std::string>() == "live" ? "live" : "demo");
  // The stored password is not put into the field. The placeholder says that there is one, and
  // `_save_account` takes an empty field to mean that it stays.
  if (const OrderedJson* pw = member(*single, "password"); pw && common::truthy(*pw))
    password_entry->setPlaceholderText(QStringLiteral("Saved (leave empty to keep it)"));
}

UnifiedAccountSettingsDialog::~UnifiedAccountSettingsDialog() = default;

// The helpers add their parts through `layout()`, so the outer layout has to be installed before
// they run. The order of the calls is the order on the screen.
void UnifiedAccountSettingsDialog::create_widgets() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(15, 15, 15, 15);
  outer->setSpacing(10);
  outer->addWidget(make_label(QStringLiteral("Account Management"), 24, true, BRAND_PRIMARY));
  if (is_multi_account) _create_account_selector();
  _create_tabview();
  _create_bottom_buttons();
}

void UnifiedAccountSettingsDialog::_create_account_selector() {
  auto* card = make_card(BRAND_CARD, 10);
  auto* cl = new QVBoxLayout(card);
  cl->setContentsMargins(15, 10, 15, 10);
  cl->addWidget(make_label(QStringLiteral("Select Account"), 13, true, BRAND_TEXT_DIM));
  auto* row = new QHBoxLayout;
  account_dropdown = new QComboBox;
  account_dropdown->setObjectName(QStringLiteral("account_dropdown"));
  account_dropdown->setFixedHeight(35);
  for (const auto& id : account_ids) {
    // Names and ids are kept in the order of the drop-down's entries, since a choice comes back as
    // a position in this list.
    const std::string name = trading::get_account_name(*config_, id);
    account_names.emplace_back(name, id);
    account_dropdown->addItem(qtext(name));
  }
  account_dropdown->setPlaceholderText(QStringLiteral("No accounts"));
  // Setting the index in code does not emit `activated`, the signal connected below, so no account
  // is loaded here; the constructor does that. Index -1 lets the placeholder show.
  account_dropdown->setCurrentIndex(account_names.empty() ? -1 : 0);
  // By position: two accounts of the same name stay two accounts.
  connect(account_dropdown, &QComboBox::activated, this, [this](int index) { _on_account_selected(index); });
  row->addWidget(account_dropdown, 1);
  auto* add = make_button(QStringLiteral("➕ Add"), 80, 35, BRAND_SUCCESS, BRAND_SUCCESS_HOVER, 12);
  add->setObjectName(QStringLiteral("add_account"));
  connect(add, &QPushButton::clicked, this, [this] { _show_add_account_dialog(); });
  row->addSpacing(10);
  row->addWidget(add);
  cl->addLayout(row);
  account_info_label = make_label(QString(), 11, false, BRAND_TEXT_DIM);
  account_info_label->setObjectName(QStringLiteral("account_info"));
  cl->addWidget(account_info_label);
  layout()->addWidget(card);
}

// Selects first, then loads, then tells the host, so the callback finds the dialog already showing
// the new account. Text typed for the former account is replaced by the loading.
void UnifiedAccountSettingsDialog::_on_account_selected(int index) {
  if (index < 0 || index >= static_cast<int>(account_names.size())) return;
  const OrderedJson id = account_names[static_cast<std::size_t>(index)].second;
  if (!common::truthy(id)) return;
  current_account_id = id;
  load_account_details(id);
  if (on_account_changed) on_account_changed(id);
}

// Gives a pointer into the document, so writing through it edits the configuration in place; it
// holds until the accounts array changes. Ids are compared as JSON values, so the number 1 does
// not match the text "1", and of entries with equal ids the first is taken. Null when nothing is
// selected or no entry matches.
OrderedJson* UnifiedAccountSettingsDialog::current_entry() {
  if (!current_account_id || !config_->is_object()) return nullptr;
  auto it = config_->find("accounts");
  if (it == config_->end() || !it->is_array()) return nullptr;
  for (auto& entry : *it) {
    if (!entry.is_object()) continue;
    auto id = entry.find("id");
    if (id != entry.end() && *id == *current_account_id) return &entry;
  }
  return nullptr;
}

void UnifiedAccountSettingsDialog::load_account_details(const OrderedJson& account_id) {
  if (!is_multi_account) return;
  // `current_entry` searches only for the selected id, so the wanted one is put in its place for
  // the lookup and the selection restored before anything else can return.
  const auto saved = current_account_id;
  current_account_id = account_id;
  const OrderedJson* entry = current_entry();
  current_account_id = saved;
  if (!entry) return;
  const std::string login = member_text(*entry, "login", "N/A");
  const std::string type = to_upper(member_text(*entry, "type", "N/A"));
  const OrderedJson* status = member(*entry, "status");
  // This is the status text stored with the entry, not a check of the connection; anything but
  // "connected" shows red.
  const bool connected = status && status->is_string() && status->get<std::string>() == "connected";
  if (account_info_label)
    account_info_label->setText(qtext(std::string(connected ? "🟢" : "🔴") + " Login: " + login + " | Type: " + type));
  if (login_entry) login_entry->setText(qtext(login));
  if (server_entry) server_entry->setText(qtext(member_text(*entry, "server", "")));
  // A password typed for the account shown before must never be saved
  // into this one.
  if (password_entry) password_entry->clear();
  set_account_type(member_text(*entry, "type", "demo"));
  // Reads the selected id, not the parameter, so callers must have set `current_account_id` to the
  // same account beforehand.
  if (!override_entries.empty()) fill_overrides();
}

// Keeps the type as text and lets the radio buttons follow. For a type other than "demo" or "live"
// neither button ends up checked, and the text is saved back as it was unless the user picks one.
void UnifiedAccountSettingsDialog::set_account_type(const std::string& type) {
  type_var = type;
  if (!type_group_) return;
  // An exclusive group does not let its checked button be cleared, so the rule is lifted while
  // both are set.
  type_group_->setExclusive(false);
  demo_radio->setChecked(type == "demo");
  live_radio->setChecked(type == "live");
  type_group_->setExclusive(true);
}

void UnifiedAccountSettingsDialog::_create_tabview() {
  tabview = new QTabWidget;
  style_tabs(tabview);
  auto* mt5 = new QWidget;
  _create_mt5_credentials_tab(mt5);
  tabview->addTab(mt5, QStringLiteral("🔗 MT5 Setup"));
  if (is_multi_account) {
    auto* overrides = new QWidget;
    _create_overrides_tab(overrides);
    tabview->addTab(overrides, QStringLiteral("⚙️ Overrides"));
  }
  auto* test = new QWidget;
  _create_connection_test_tab(test);
  tabview->addTab(test, QStringLiteral("🧪 Connection"));
  layout()->addWidget(tabview);
  // The cast holds because `create_widgets` installs a QVBoxLayout. The stretch factor gives spare
  // height to the tabs.
  static_cast<QVBoxLayout*>(layout())->setStretchFactor(tabview, 1);
}

void UnifiedAccountSettingsDialog::_create_mt5_credentials_tab(QWidget* tab) {
  auto* form = new QVBoxLayout(tab);
  form->setContentsMargins(15, 15, 15, 15);
  form->setSpacing(0);
  // Adds a caption and its entry to the form. The object name identifies the entry within the
  // dialog's widget tree.
  auto field = [&](const char* label, const char* placeholder, const char* name) {
    auto* l = make_label(QString::fromUtf8(label), 13, true, BRAND_TEXT);
    l->setContentsMargins(0, 0, 0, 5);
    form->addWidget(l);
    auto* entry = styled_entry(QString::fromUtf8(placeholder), 38);
    entry->setObjectName(QLatin1String(name));
    form->addWidget(entry);
    form->addSpacing(12);
    return entry;
  };
  login_entry = field("MT5 Login", "Your MT5 account number", "login");
  password_entry = field("MT5 Password", "MT5 password", "password");
  password_entry->setEchoMode(QLineEdit::Password);
  server_entry = field("Server", "e.g., ICMarkets-Demo", "server");
  auto* type_label = make_label(QStringLiteral("Account Type"), 13, true, BRAND_TEXT);
  type_label->setContentsMargins(0, 10, 0, 8);
  form->addWidget(type_label);
  auto* radios = new QHBoxLayout;
  demo_radio = new QRadioButton(QStringLiteral("Demo"));
  demo_radio->setObjectName(QStringLiteral("demo"));
  live_radio = new QRadioButton(QStringLiteral("Live"));
  live_radio->setObjectName(QStringLiteral("live"));
  type_group_ = new QButtonGroup(this);
  type_group_->addButton(demo_radio);
  type_group_->addButton(live_radio);
  // Uses `clicked`, which only a user's action emits: the `setChecked` calls in `set_account_type`
  // thus cannot overwrite `type_var` with a choice nobody made.
  connect(demo_radio, &QRadioButton::clicked, this, [this] { type_var = "demo"; });
  connect(live_radio, &QRadioButton::clicked, this, [this] { type_var = "live"; });
  radios->addWidget(demo_radio);
  radios->addSpacing(20);
  radios->addWidget(live_radio);
  radios->addStretch(1);
  form->addLayout(radios);
  // Needs the group and both buttons to exist. Demo then holds until a stored account is loaded.
  set_account_type("demo");
  mt5_status_label = make_label(QString(), 11, false, BRAND_TEXT_DIM);
  mt5_status_label->setContentsMargins(0, 20, 0, 0);
  form->addWidget(mt5_status_label);
  form->addStretch(1);
}

void UnifiedAccountSettingsDialog::_create_overrides_tab(QWidget* tab) {
  auto* layout = new QVBoxLayout(tab);
  layout->setContentsMargins(15, 15, 15, 10);
  auto* info = make_card(BRAND_CARD, 8);
  auto* il = new QVBoxLayout(info);
  il->setContentsMargins(12, 10, 12, 10);
  auto* text = make_label(
      QStringLiteral("Override specific trading settings for this account (leave blank to use global settings)"), 11,
      false, BRAND_TEXT_DIM);
  text->setWordWrap(true);
  il->addWidget(text);
  layout->addWidget(info);
  QVBoxLayout* column = nullptr;
  layout->addWidget(make_scroll_column(&column), 1);
  for (const auto& [key, label] : override_fields()) {
    auto* row = new QWidget;
    auto* rl = new QHBoxLayout(row);
    rl->setContentsMargins(0, 8, 0, 8);
    auto* name = make_label(qtext(label), 12, false, BRAND_TEXT);
    name->setFixedWidth(200);
    rl->addWidget(name);
    rl->addSpacing(10);
    auto* entry = styled_entry(QStringLiteral("[global]"), 32);
    entry->setObjectName(qtext(key));
    entry->setFixedWidth(150);
    rl->addWidget(entry);
    rl->addStretch(1);
    // Inserted ahead of the column's last item, which so stays at the bottom. If the column starts
    // with one item, the first row goes to position 0 and the second to 1, which keeps the order
    // of the fields.
    column->insertWidget(column->count() - 1, row);
    // Pairs each entry with its configuration key; `fill_overrides` and `_save_account` both walk
    // this list.
    override_entries.emplace_back(key, entry);
  }
  auto* hint = make_label(QStringLiteral("💡 Overrides only apply to this account. Leave blank to use global settings."),
                          10, false, BRAND_WARNING);
  hint->setContentsMargins(0, 20, 0, 0);
  column->insertWidget(column->count() - 1, hint);
  // No account is selected while the widgets are being built, so this leaves the entries blank;
  // `load_account_details` fills them afterwards.
  fill_overrides();
}

void UnifiedAccountSettingsDialog::fill_overrides() {
  // Cleared before any of the returns below, so an account without overrides shows blanks and not
  // the values of the one shown before. A null override stays blank as well.
  for (auto& [key, entry] : override_entries) entry->clear();
  if (!is_multi_account || !current_account_id || !common::truthy(*current_account_id)) return;
  const OrderedJson* entry = current_entry();
  if (!entry || entry->empty()) return;
  const OrderedJson* overrides = member(*entry, "overrides");
  if (!overrides || !overrides->is_object()) return;
  for (auto& [key, field] : override_entries)
    if (auto it = overrides->find(key); it != overrides->end() && !it->is_null()) field->setText(qtext(override_text(*it)));
}

void UnifiedAccountSettingsDialog::_create_connection_test_tab(QWidget* tab) {
  auto* layout = new QVBoxLayout(tab);
  layout->setContentsMargins(15, 15, 15, 20);
  auto* card = make_card(BRAND_CARD, 8);
  auto* cl = new QVBoxLayout(card);
  cl->setContentsMargins(15, 10, 15, 10);
  cl->addWidget(make_label(QStringLiteral("Test MT5 connection with the entered credentials"), 12, false, BRAND_TEXT));
  test_status_label = make_label(QStringLiteral("Ready to test"), 11, false, BRAND_TEXT_DIM);
  test_status_label->setObjectName(QStringLiteral("test_status"));
  cl->addWidget(test_status_label);
  layout->addWidget(card);
  layout->addSpacing(20);
  test_btn = make_button(QStringLiteral("🔌 Test Connection"), 150, 40, BRAND_ACCENT, BRAND_ACCENT_HOVER, 13, true);
  test_btn->setObjectName(QStringLiteral("test_connection"));
  connect(test_btn, &QPushButton::clicked, this, [this] { _test_mt5_connection(); });
  layout->addWidget(test_btn, 0, Qt::AlignHCenter);
  layout->addSpacing(20);
  test_result_label = make_label(QString(), 11, false, BRAND_TEXT_DIM);
  test_result_label->setObjectName(QStringLiteral("test_result"));
  test_result_label->setWordWrap(true);
  test_result_label->setMaximumWidth(600);
  layout->addWidget(test_result_label);
  layout->addStretch(1);
}

void UnifiedAccountSettingsDialog::_create_bottom_buttons() {
  auto* bar = new QHBoxLayout;
  if (is_multi_account) {
    auto* del = make_button(QStringLiteral("🗑️ Delete"), 80, 38, BRAND_ERROR, BRAND_ERROR_HOVER, 12);
    del->setObjectName(QStringLiteral("delete"));
    // Stays null for a single account, which is why `finish_change` tests each button before using
    // it.
    delete_btn_ = del;
    connect(del, &QPushButton::clicked, this, [this] { _delete_account(); });
    bar->addWidget(del);
  }
  bar->addStretch(1);
  auto* cancel = make_button(QStringLiteral("Cancel"), 80, 38, BRAND_CARD, "#1F2937", 12, false, BRAND_TEXT);
  cancel->setObjectName(QStringLiteral("cancel"));
  connect(cancel, &QPushButton::clicked, this, &QDialog::close);
  bar->addWidget(cancel);
  bar->addSpacing(8);
  auto* save = make_button(QStringLiteral("💾 Save"), 100, 38, BRAND_SUCCESS, BRAND_SUCCESS_HOVER, 12, true);
  save->setObjectName(QStringLiteral("save"));
  save_btn_ = save;
  connect(save, &QPushButton::clicked, this, [this] { _save_account(); });
  bar->addWidget(save);
  static_cast<QVBoxLayout*>(layout())->addLayout(bar);
}

// ---------------------------------------------------------------------------
// Saving and deleting

namespace {
// The stored login and server are the typed ones: the same number (or
// text) and the same server whatever its case.
bool same_account(const OrderedJson& stored, const std::string& login, const std::string& server) {
  // When both logins are whole numbers they are compared as numbers, otherwise as exact text. Only
  // the stored side is trimmed here, so callers must pass the typed login and server already
  // trimmed.
  const std::string stored_login = trim(member_text(stored, "login", ""));
  const auto a = parse_whole_number(stored_login), b = parse_whole_number(login);
  const bool same_login = (a && b) ? *a == *b : stored_login == login;
  return same_login && iequals(trim(member_text(stored, "server", "")), server);
}
}  // namespace

// Checks the fields, writes them into the document in memory and leaves the storing to
// `finish_change`. Invalid input ends with a message, and the dialog stays open with what was
// typed.
void UnifiedAccountSettingsDialog::_save_account() {
  // A worker is still storing the previous change; another one now would alter the document and
  // start a second store beside it.
  if (storing_) return;
  const std::string login = trim(stext(login_entry->text()));
  const std::string password = trim(stext(password_entry->text()));
  const std::string server = trim(stext(server_entry->text()));
  const std::string type = type_var;

  // Points at the entry being edited inside the document, or stays null if there is none. It
  // supplies the password to keep, and with several accounts it is also the target of the writes
  // below.
  OrderedJson* stored = nullptr;
  if (is_multi_account)
    stored = current_entry();
  else if (config_->is_object() && config_->contains("mt5_account") && (*config_)["mt5_account"].is_object())
    stored = &(*config_)["mt5_account"];
  // An empty password field keeps the stored password of the same login on
  // the same server (the field never shows it).
  const OrderedJson* stored_pw = stored ? member(*stored, "password") : nullptr;
  // With an empty password field, changing the login or the server makes this false and the check
  // below asks for a password, since the stored one belongs to the former account.
  const bool keep_password =
      password.empty() && stored_pw && common::truthy(*stored_pw) && same_account(*stored, login, server);
  if (login.empty() || server.empty() || (password.empty() && !keep_password)) {
    show_message(this, QMessageBox::Warning, QStringLiteral("Missing Info"),
                 QStringLiteral("Please fill in all MT5 credentials"));
    return;
  }
  try {
    if (is_multi_account) {
      std::vector<std::pair<std::string, std::string>> texts;
      for (const auto& [key, entry] : override_entries) texts.emplace_back(key, stext(entry->text()));
      // Gives either the overrides as JSON or an error text. This is settled before the first
      // write, so an unusable entry leaves the account in the document unchanged.
      const auto overrides = read_overrides(texts);
      if (const auto* error = std::get_if<std::string>(&overrides)) throw std::invalid_argument(*error);
      if (!stored)
        throw std::runtime_error("account " + common::py_str(current_account_id ? *current_account_id : OrderedJson()) +
                                 " is not in the configuration");
      (*stored)["login"] = login;
      // When the password is kept, this member is not touched at all, so a secret reference
      // remains a reference.
      if (!keep_password) (*stored)["password"] = password;
      (*stored)["server"] = server;
      (*stored)["type"] = type;
      (*stored)["overrides"] = std::get<OrderedJson>(overrides);
    } else {
      // Built apart from the document, because `stored_pw` points into the very section that is
      // replaced at the end; the password has to be copied before that assignment.
      OrderedJson section = OrderedJson::object();
      section["login"] = login;
      section["password"] = keep_password ? *stored_pw : OrderedJson(password);
      section["server"] = server;
      section["type"] = type;
      // A key can be set only on an object, so a document of another kind is replaced by an empty
      // one first.
      if (!config_->is_object()) *config_ = OrderedJson::object();
      (*config_)["mt5_account"] = std::move(section);
    }
  } catch (const std::exception& e) {
    show_message(this, QMessageBox::Critical, QStringLiteral("Error"), qtext(std::string("Failed to save: ") + e.what()));
    return;
  }
  finish_change(QStringLiteral("Failed to save: "), QStringLiteral("Account settings saved!"));
}

// The common end of saving and deleting, called once the document in memory holds the change. A
// failure shows a message with the given prefix and keeps the dialog open; success tells the user
// and closes it.
void UnifiedAccountSettingsDialog::finish_change(const QString& failure_prefix, const QString& success_text) {
  // Captures its texts by value, since on the worker path it runs after this method has returned.
  auto done = [this, failure_prefix, success_text] {
    try {
      if (on_save) on_save(*config_);
    } catch (const std::exception& e) {
      show_message(this, QMessageBox::Critical, QStringLiteral("Error"), failure_prefix + qtext(e.what()));
      return;
    }
    // Belongs to the parent window and not to this dialog, which is closed and deleted in the next
    // step.
    show_message(parent_window, QMessageBox::Information, QStringLiteral("Success"), success_text);
    close();
  };
  // Without a storing function the callback alone takes the document, at once and on the calling
  // thread.
  if (!store_document) return done();
  // Blocks further saves and deletions until the result is in; the disabled buttons show the same
  // to the user.
  storing_ = true;
  for (QPushButton* b : {save_btn_, delete_btn_})
    if (b) b->setEnabled(false);
  if (save_btn_) save_btn_->setText(QStringLiteral("⏳ Saving..."));
  // The worker gets its own copies of the storing function and of the document, so it does not
  // read the dialog's members while the interface goes on running.
  run_in_background<std::optional<std::string>>(
      this,
      [store = store_document, document = *config_](std::stop_token) -> std::optional<std::string> {
        // A failure goes back as text for the message box, and an empty result means the document
        // was stored.
        try {
          store(document);
          return std::nullopt;
        } catch (const std::exception& e) {
          return std::string(e.what());
        }
      },
      [this, failure_prefix, done](std::optional<std::string> error) {
        // Undone before the outcome is looked at, so that after a failure the user can change the
        // fields and try again.
        storing_ = false;
        for (QPushButton* b : {save_btn_, delete_btn_})
          if (b) b->setEnabled(true);
        if (save_btn_) save_btn_->setText(QStringLiteral("💾 Save"));
        if (error) {
          show_message(this, QMessageBox::Critical, QStringLiteral("Error"), failure_prefix + qtext(*error));
          return;
        }
        done();
      });
}

void UnifiedAccountSettingsDialog::_delete_account() {
  if (storing_) return;
  if (!is_multi_account || !current_account_id || !common::truthy(*current_account_id)) return;
  // The answer arrives through a callback, and the dialog may have been closed and deleted by
  // then; the QPointer is null in that case and nothing happens.
  QPointer<UnifiedAccountSettingsDialog> guard(this);
  ask_yes_no(this, QStringLiteral("Delete Account"), QStringLiteral("Are you sure you want to delete this account?"),
             [guard] {
               if (guard) guard->delete_confirmed();
             });
}

// Expects a selected account, which `_delete_account` checks before asking. The remaining entries
// are collected in a new array, and the document is changed only once something was found to
// remove.
void UnifiedAccountSettingsDialog::delete_confirmed() {
  try {
    OrderedJson kept = OrderedJson::array();
    std::size_t removed = 0;
    if (const OrderedJson* list = member(*config_, "accounts"); list && list->is_array()) {
      for (const auto& entry : *list) {
        // Entries without an id, or that are no objects, are kept. Each entry with the selected id
        // goes: from ids 1, 2, 3 with 2 selected, 1 and 3 remain and `removed` is 1.
        const OrderedJson* id = member(entry, "id");
        if (id && *id == *current_account_id)
          ++removed;
        else
          kept.push_back(entry);
      }
    }
    // Raised before the array is replaced, so a missing account leaves the document as it is and
    // nothing is stored.
    if (removed == 0)
      throw std::runtime_error("account " + common::py_str(*current_account_id) + " is not in the configuration");
    (*config_)["accounts"] = std::move(kept);
  } catch (const std::exception& e) {
    show_message(this, QMessageBox::Critical, QStringLiteral("Error"), qtext(std::string("Failed to delete: ") + e.what()));
    return;
  }
  finish_change(QStringLiteral("Failed to delete: "), QStringLiteral("Account deleted!"));
}

void UnifiedAccountSettingsDialog::_show_add_account_dialog() {
  if (!is_multi_account) return;
  show_message(this, QMessageBox::Information, QStringLiteral("Add Account"),
               QStringLiteral("New account creation coming in next update"));
}

// ---------------------------------------------------------------------------
// Connection test

std::pair<bool, std::string> UnifiedAccountSettingsDialog::test_connection(const std::string& login_text,
                                                                           const std::string& password,
                                                                           const std::string& server) {
  // Gives a success flag and the text for the result label. It runs on a worker, so it works from
  // its arguments alone and touches no widget; exceptions become an error text instead of leaving
  // the thread.
  try {
    const auto login = parse_whole_number(login_text);
    if (!login) return {false, "Error: the login '" + login_text + "' is not a whole number"};
    // A connection of its own: the connection an engine trades on stays
    // logged in to its account.
    const auto test = trading::test_terminal_login(*login, password, server);
    if (!test.logged_in) {
      // In the MT5 API the internal failures begin at this negative code and run downwards, hence
      // the comparison. They mean that the terminal could not be reached, whereas a refused login
      // has a code above it and is shown with its own message.
      if (test.error.code <= mt5::RES_E_INTERNAL_FAIL) return {false, "MT5 initialization failed"};
      return {false, "Login failed: " + test.error.message()};
    }
    // A login without account data counts as failed, as there would be no name, balance or equity
    // to show.
    if (!test.account) return {false, "Error: the terminal gave no account information"};
    const auto& a = *test.account;
    return {true, "✅ Connected\nAccount: " + a.name + "\nBalance: " + common::money_text(a.balance) +
                      "\nEquity: " + common::money_text(a.equity)};
  } catch (const std::exception& e) {
    return {false, std::string("Error: ") + e.what()};
  }
}

void UnifiedAccountSettingsDialog::_test_mt5_connection() {
  const std::string login = trim(stext(login_entry->text()));
  const std::string password = trim(stext(password_entry->text()));
  const std::string server = trim(stext(server_entry->text()));
  // The test takes the password from the field alone. Leaving the field empty to keep the stored
  // password works for Save but not here.
  if (login.empty() || password.empty() || server.empty()) {
    show_message(this, QMessageBox::Warning, QStringLiteral("Missing Info"),
                 QStringLiteral("Please enter MT5 login, password, and server"));
    return;
  }
  // Stays disabled until `on_test_complete`, so one test runs at a time.
  test_btn->setEnabled(false);
  test_btn->setText(QStringLiteral("⏳ Testing..."));
  test_status_label->setText(QStringLiteral("Testing connection..."));
  set_label_colour(test_status_label, QLatin1String(BRAND_WARNING));
  // The texts are captured by value, so editing the fields during the test does not affect it.
  run_in_background<std::pair<bool, std::string>>(
      this, [login, password, server](std::stop_token) { return test_connection(login, password, server); },
      [this](std::pair<bool, std::string> result) { on_test_complete(result.first, result.second); });
}

// Ends the busy state for either outcome, then gives the status and the result the same colour.
void UnifiedAccountSettingsDialog::on_test_complete(bool success, const std::string& result) {
  test_btn->setEnabled(true);
  test_btn->setText(QStringLiteral("🔌 Test Connection"));
  const char* colour = success ? BRAND_SUCCESS : BRAND_ERROR;
  test_status_label->setText(success ? QStringLiteral("✅ Success") : QStringLiteral("❌ Failed"));
  set_label_colour(test_status_label, QLatin1String(colour));
  test_result_label->setText(qtext(result));
  set_label_colour(test_result_label, QLatin1String(colour));
}

}  // namespace corvantis::gui

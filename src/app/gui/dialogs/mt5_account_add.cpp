// The Add Account tab of the account management window: the form, the
// connection test and the registration.
#include <exception>
#include <mutex>
#include <utility>

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "app/common/pytext.h"
#include "app/gui/dialogs/account_widgets.h"
#include "app/gui/dialogs/mt5_account_dialog.h"
#include "app/gui/dialogs/mt5_account_internal.h"
#include "app/gui/shell/constants.h"
#include "app/gui/shell/paper_broker.h"
#include "app/gui/shell/utils.h"
#include "platform/mt5/terminal.h"

namespace corvantis::gui {

using account_view::logger;

namespace {

// A card of the form: a rounded frame whose inner column holds the rows.
QVBoxLayout* form_card(QVBoxLayout* column, QFrame** card_out = nullptr) {
  auto* card = make_card(BRAND_CARD, 10);
  auto* outer = new QVBoxLayout(card);
  outer->setContentsMargins(20, 15, 20, 15);
  outer->setSpacing(0);
  // Inserting at count() - 1 puts the card just before the column's last item, so successive calls
  // stack downwards in call order while that item stays at the bottom. With one item in the column
  // the first card goes to index 0 and the next to index 1. In an empty column the index would be
  // -1, which Qt takes as append.
  column->insertWidget(column->count() - 1, card);
  if (card_out) *card_out = card;
  return outer;
}

// Runs `fn` on the dialog on the GUI thread, unless it has gone.
void on_dialog(const QPointer<QObject>& guard, std::function<void(MT5AccountDialog&)> fn) {
  // The posted lambda does not test guard.data() itself, so it relies on post_to_gui dropping the
  // call once the object has gone. The static_cast holds only because the guards passed in are
  // made from an MT5AccountDialog; a guard on another QObject would compile just as well. `fn` is
  // moved into the lambda because the posted call runs after this one has returned.
  post_to_gui(guard, [guard, fn = std::move(fn)] { fn(*static_cast<MT5AccountDialog*>(guard.data())); });
}

}  // namespace

// Called by _create_ui after `tabview` is made, since the last line adds the tab to it. The fields
// go into members that the test, the registration, the reset and the paper account fill read
// later. Sections appear on screen in the order of the calls here.
void MT5AccountDialog::_create_add_account_tab() {
  auto* tab = new QWidget;
  auto* layout = new QVBoxLayout(tab);
  layout->setContentsMargins(10, 10, 10, 10);
  QVBoxLayout* column = nullptr;
  layout->addWidget(make_scroll_column(&column));

  _section_header(column, QStringLiteral("🔗 MT5 Connection Details"));
  QFrame* connection_card = nullptr;
  auto* rows = form_card(column, &connection_card);
  // On the simulated broker its demo account can be registered like any
  // other; the button fills the form with it (shown once the terminal is
  // known to be the simulator).
  auto* demo_row = new QHBoxLayout;
  demo_row->setContentsMargins(0, 0, 0, 10);
  use_demo_btn = make_button(QStringLiteral("🧪 Use the simulated demo account (paper money)"), 330, 30, "#7C3AED",
                             "#6D28D9", 11);
  use_demo_btn->setObjectName(QStringLiteral("use_demo_account"));
  // Stays hidden until _on_terminal_account learns that the terminal is a simulator. The same call
  // adds the paper broker to the broker box, so the button cannot be pressed before
  // fill_with_paper_account can find that name.
  use_demo_btn->hide();
  connect(use_demo_btn, &QPushButton::clicked, this, [this] { _use_demo_account(); });
  demo_row->addWidget(use_demo_btn);
  demo_row->addStretch(1);
  rows->addLayout(demo_row);
  new_account_num = _form_field(rows, QStringLiteral("Account Number *"),
                                QStringLiteral("MT5 account number (e.g. 12345678)"));
  new_account_num->setObjectName(QStringLiteral("new_account_num"));

  // Built by hand because _form_field makes only line edits. The label width of 150 and the bottom
  // margin of 8 repeat that method's values; change them together or this row falls out of line
  // with its neighbours.
  auto* broker_row = new QWidget;
  auto* bl = new QHBoxLayout(broker_row);
  bl->setContentsMargins(0, 0, 0, 8);
  auto* broker_label = make_label(QStringLiteral("Broker *"), 11, true, BRAND_TEXT);
  broker_label->setFixedWidth(150);
  bl->addWidget(broker_label);
  new_broker_var = new QComboBox;
  new_broker_var->setObjectName(QStringLiteral("new_broker"));
  new_broker_var->setFixedHeight(32);
  // Index 0 is the preselected broker. On the simulator _on_terminal_account later inserts its own
  // broker at 0 and shifts the rest by one, so look an entry up by text and not by a remembered
  // index.
  for (const auto& b : BROKERS()) new_broker_var->addItem(qtext(b));
  new_broker_var->setCurrentIndex(0);
  bl->addWidget(new_broker_var, 1);
  rows->addWidget(broker_row);

  new_server = _form_field(rows, QStringLiteral("Server *"),
                           QStringLiteral("e.g. PepperstoneMarketECN, ICMarketsSC-Demo"));
  new_server->setObjectName(QStringLiteral("new_server"));
  new_username = _form_field(rows, QStringLiteral("MT5 Login *"),
                             QStringLiteral("MT5 login (usually same as account number)"));
  new_username->setObjectName(QStringLiteral("new_username"));
  new_password = _form_field(rows, QStringLiteral("Password *"), QStringLiteral("MT5 password"), true);
  new_password->setObjectName(QStringLiteral("new_password"));

  // Under the entries, like a field of the form; the status beside it
  // takes the rest of the row.
  auto* test_row = new QHBoxLayout;
  test_row->setContentsMargins(0, 8, 0, 0);
  // An empty widget as wide as the label column of _form_field, so that the button starts where
  // the entries above it start.
  auto* test_gap = new QWidget;
  test_gap->setFixedWidth(150);
  test_row->addWidget(test_gap);
  test_conn_btn = make_button(QStringLiteral("🔌 Test Connection"), 150, 32, BRAND_ACCENT, BRAND_ACCENT_HOVER, 11, true);
  test_conn_btn->setObjectName(QStringLiteral("test_connection"));
  connect(test_conn_btn, &QPushButton::clicked, this, [this] { _test_connection(); });
  test_row->addWidget(test_conn_btn, 0, Qt::AlignTop);
  test_row->addSpacing(10);
  test_conn_status = make_label(QString(), 10, false, BRAND_TEXT_DIM);
  test_conn_status->setObjectName(QStringLiteral("test_status"));
  test_conn_status->setWordWrap(true);
  test_conn_status->setMinimumHeight(32);
  test_row->addWidget(test_conn_status, 1);
  rows->addLayout(test_row);

  _section_header(column, QStringLiteral("⚙️ Account Settings"));
  // `rows` now points at the second card, so the fields from here on land under Account Settings.
  rows = form_card(column);
  new_equity =
      _form_field(rows, QStringLiteral("Initial Equity ($)"), QStringLiteral("The broker's balance when left empty"));
  new_equity->setObjectName(QStringLiteral("new_equity"));
  new_daily_loss = _form_field(rows, QStringLiteral("Daily Loss Limit (%)"), QStringLiteral("2.0 (default)"));
  new_daily_loss->setObjectName(QStringLiteral("new_daily_loss"));
  // The default is written as text and not left to the placeholder: registration reads the text,
  // and an untouched field must yield "2.0". _reset_add_form writes the same "2.0" and "4" again,
  // so a new default has to be changed in both places.
  new_daily_loss->setText(QStringLiteral("2.0"));
  new_max_positions = _form_field(rows, QStringLiteral("Max Positions"), QStringLiteral("4 (default)"));
  new_max_positions->setObjectName(QStringLiteral("new_max_positions"));
  new_max_positions->setText(QStringLiteral("4"));
  new_pairs = _form_field(rows, QStringLiteral("Trading Pairs"),
                          QStringLiteral("e.g. EURUSD,GBPUSD,USDJPY (comma-separated)"));
  new_pairs->setObjectName(QStringLiteral("new_pairs"));

  auto* buttons = new QWidget;
  auto* btl = new QHBoxLayout(buttons);
  btl->setContentsMargins(5, 10, 5, 20);
  btl->setSpacing(10);
  register_btn = make_button(QStringLiteral("✅ Register Account"), 200, 40, BRAND_SUCCESS, BRAND_SUCCESS_HOVER, 13, true);
  register_btn->setObjectName(QStringLiteral("register"));
  connect(register_btn, &QPushButton::clicked, this, [this] { _register_new_account(); });
  btl->addWidget(register_btn);
  auto* reset = make_button(QStringLiteral("🔄 Reset Form"), 120, 40, "#555", "#666", 12);
  reset->setObjectName(QStringLiteral("reset_form"));
  connect(reset, &QPushButton::clicked, this, [this] { _reset_add_form(); });
  btl->addWidget(reset);
  // Beside the buttons, where the user looks after pressing Register: the
  // form runs below the window's edge, and a line under it goes unseen.
  btl->addSpacing(10);
  add_status_label = make_label(QString(), 11, false, BRAND_TEXT_DIM);
  add_status_label->setObjectName(QStringLiteral("add_status"));
  add_status_label->setWordWrap(true);
  btl->addWidget(add_status_label, 1);
  column->insertWidget(column->count() - 1, buttons);

  // A message under Register or beside Test Connection is of the form as
  // it stood: once the user changes it, the message goes.
  for (QLineEdit* field : {new_account_num, new_server, new_username, new_password, new_equity, new_daily_loss,
                           new_max_positions, new_pairs})
    connect(field, &QLineEdit::textEdited, this, [this] { _set_add_status(QString(), BRAND_TEXT_DIM); });
  // Only these three fields feed the login test, so editing the others leaves its answer standing.
  // While a test runs its button is disabled, and the progress text is kept until
  // _on_test_complete replaces it. textEdited fires for typing but not for setText() or clear(),
  // so filling or resetting the form in code does not wipe a message that was just set.
  for (QLineEdit* field : {new_account_num, new_server, new_password})
    connect(field, &QLineEdit::textEdited, this, [this] {
      if (test_conn_btn->isEnabled()) test_conn_status->setText(QString());
    });
  // activated comes from a choice made by the user, not from setCurrentIndex(), so a reset or a
  // paper account fill does not clear the message through this connection.
  connect(new_broker_var, &QComboBox::activated, this, [this] { _set_add_status(QString(), BRAND_TEXT_DIM); });

  tabview->addTab(tab, QString::fromUtf8(TAB_ADD));
}

namespace {

// The add form's connection fields filled with a paper account, and the
// test line saying what it is.
void fill_with_paper_account(MT5AccountDialog& d, const PaperDemoAccount& account, const std::string& what) {
  // The number goes into both the account and the login field, as a paper account has one number
  // for the two.
  const QString login = QString::number(account.login);
  d.new_account_num->setText(login);
  d.new_username->setText(login);
  d.new_server->setText(qtext(account.server));
  d.new_password->setText(qtext(account.password));
  // findText gives -1 for a name that is not in the box; the broker chosen before then stays
  // selected instead of the box going blank.
  if (const int i = d.new_broker_var->findText(QString::fromUtf8(PAPER_BROKER_NAME)); i >= 0)
    d.new_broker_var->setCurrentIndex(i);
  // The result of an earlier test belongs to whatever was in the form before. Were it kept,
  // _register_new_account would put those figures into the snapshot of this account.
  d._test_account_info.reset();
  d.test_conn_status->setText(qtext("🧪 " + what + " #" + std::to_string(account.login) + " on " + account.server +
                                    " filled in (" + PAPER_MONEY_NOTE + "); test it, then register it"));
  set_label_colour(d.test_conn_status, QLatin1String(BRAND_WARNING));
  // setText() above does not emit textEdited, so the connections of the form do not clear an old
  // registration message; it is cleared here.
  d._set_add_status(QString(), BRAND_TEXT_DIM);
}

}  // namespace

// Shows the window and returns at once; show() does not wait as exec() would. Both ways through
// it, opening a new account or taking the demo one, read the account on a worker, fill the form in
// the callback and close the window. It deletes itself on close, so the returned pointer must not
// be kept beyond that.
QDialog* MT5AccountDialog::_use_demo_account() {
  auto* window = new QDialog(this);
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setObjectName(QStringLiteral("paper_account_window"));
  window->setWindowTitle(QStringLiteral("🧪 Simulated demo account"));
  window->setWindowModality(Qt::ApplicationModal);
  window->setStyleSheet(
      QStringLiteral("QDialog#paper_account_window { background: %1; }").arg(QLatin1String(BRAND_DARK)));
  window->resize(560, 330);
  centre_over(window, this, 560, 330, true);
  auto* column = new QVBoxLayout(window);
  column->setContentsMargins(20, 15, 20, 15);
  auto* intro = make_label(QStringLiteral("The simulated broker opens paper accounts as a broker opens demo accounts: "
                                          "choose a number (or leave it empty for the next free one), the first "
                                          "deposit and the leverage. %1: no real orders.")
                               .arg(QString::fromUtf8(PAPER_MONEY_NOTE)),
                           10, false, BRAND_TEXT_DIM);
  intro->setWordWrap(true);
  intro->setContentsMargins(0, 0, 0, 10);
  column->addWidget(intro);
  QLineEdit* number = _form_field(column, QStringLiteral("Account Number"), QStringLiteral("the next free number"));
  number->setObjectName(QStringLiteral("paper_number"));
  QLineEdit* balance = _form_field(column, QStringLiteral("Balance ($)"), QStringLiteral("e.g. 10000"));
  balance->setObjectName(QStringLiteral("paper_balance"));
  balance->setText(QStringLiteral("10000"));
  QLineEdit* leverage = _form_field(column, QStringLiteral("Leverage (1:X)"), QStringLiteral("e.g. 100"));
  leverage->setObjectName(QStringLiteral("paper_leverage"));
  leverage->setText(QStringLiteral("100"));
  auto* status = make_label(QString(), 10, false, BRAND_TEXT_DIM);
  status->setObjectName(QStringLiteral("paper_status"));
  status->setWordWrap(true);
  column->addWidget(status);
  column->addStretch(1);
  auto* buttons = new QHBoxLayout;
  auto* open = make_button(QStringLiteral("🧪 Open Paper Account"), 190, 34, "#7C3AED", "#6D28D9", 11, true);
  open->setObjectName(QStringLiteral("open_paper_account"));
  buttons->addWidget(open);
  auto* demo = make_button(QStringLiteral("Use the demo account"), 190, 34, BRAND_ACCENT, BRAND_ACCENT_HOVER, 11);
  demo->setObjectName(QStringLiteral("use_demo_account_of_broker"));
  buttons->addWidget(demo);
  buttons->addStretch(1);
  auto* cancel = make_button(QStringLiteral("Cancel"), 90, 34, "#555", "#666", 11);
  cancel->setObjectName(QStringLiteral("cancel"));
  buttons->addWidget(cancel);
  column->addLayout(buttons);
  connect(cancel, &QPushButton::clicked, window, &QDialog::close);

  // Returns void, so a handler can write `return refuse(...)` to show the reason and leave in one
  // statement. The window stays open with what was typed, ready to be corrected.
  auto refuse = [status](const std::string& why) {
    status->setText(qtext("❌ " + why));
    set_label_colour(status, QLatin1String(BRAND_DANGER));
  };
  QPointer<MT5AccountDialog> owner(this);
  connect(open, &QPushButton::clicked, window, [=] {
    // Read and checked whole before the broker is asked.
    const std::string number_text = trim(stext(number->text()));
    // 0 stands for an empty field and asks for the next free number. A typed number must be 1 or
    // more, so a typed "0" is refused and not mistaken for an empty field.
    std::int64_t login = 0;
    if (!number_text.empty()) {
      const auto n = parse_whole_number(number_text);
      if (!n || *n < 1) return refuse("Account Number: '" + number_text + "' is not a whole number above 0");
      login = *n;
    }
    const auto amount = parse_real_number(stext(balance->text()));
    // Written as !(x >= 1) and not as x < 1 because comparisons with NaN are false: NaN would pass
    // x < 1 and x > 1e9 unnoticed, while the negated form refuses it. Both ends are allowed, so 1
    // and 1000000000 go through and 0.99 does not.
    if (!amount || !(*amount >= 1) || *amount > 1e9)
      return refuse("Balance ($): '" + trim(stext(balance->text())) + "' is not a number from 1 to 1,000,000,000");
    const auto lever = parse_whole_number(stext(leverage->text()));
    if (!lever || *lever < 1 || *lever > 3000)
      return refuse("Leverage (1:X): '" + trim(stext(leverage->text())) + "' is not a whole number from 1 to 3000");
    // Disabled only after the three checks have passed, as their early returns would otherwise
    // leave a dead button. The callback enables it again.
    open->setEnabled(false);
    status->setText(QStringLiteral("⏳ Opening the account..."));
    set_label_colour(status, QLatin1String(BRAND_WARNING));
    // The broker keeps its state on disk: asked on a worker.
    run_in_background<std::variant<PaperDemoAccount, std::string>>(
        window,
        [login, money = *amount, lev = *lever](std::stop_token) { return open_paper_account(login, money, lev); },
        [=](std::variant<PaperDemoAccount, std::string> opened) {
          open->setEnabled(true);
          // The variant holds either the account or, as a string, the reason there is none. The
          // button is enabled before this line so that a refusal leaves it ready for another try.
          if (const auto* why = std::get_if<std::string>(&opened)) return refuse(*why);
          if (owner) fill_with_paper_account(*owner, std::get<PaperDemoAccount>(opened), "Paper account");
          window->close();
        });
  });
  connect(demo, &QPushButton::clicked, window, [=] {
    demo->setEnabled(false);
    // The demo account's password comes from the broker's state (or, from
    // an older state, the secret store): read on a worker.
    run_in_background<std::optional<PaperDemoAccount>>(
        window, [](std::stop_token) { return paper_demo_account(); },
        [=](std::optional<PaperDemoAccount> account) {
          demo->setEnabled(true);
          // An empty optional means that no demo account could be read; the window stays open, and
          // a paper account can still be opened from it.
          if (!account) return refuse("The simulated broker has no demo account to offer");
          if (owner) fill_with_paper_account(*owner, *account, "Demo account");
          window->close();
        });
  });
  window->show();
  return window;
}

// ---------------------------------------------------------------------------
// Connection test

void MT5AccountDialog::_test_connection() {
  const std::string number_text = trim(stext(new_account_num->text()));
  const std::string server = trim(stext(new_server->text()));
  // Taken as typed, unlike the number and the server: a space at either end may belong to the
  // password. _register_new_account reads it the same way, so what was tested is what is
  // registered.
  const std::string password = stext(new_password->text());
  if (number_text.empty() || server.empty() || password.empty()) {
    test_conn_status->setText(QStringLiteral("❌ Fill in account number, server, and password first"));
    set_label_colour(test_conn_status, QLatin1String(BRAND_DANGER));
    return;
  }
  // The account number doubles as the login of the test; the MT5 Login field is not read here. The
  // parse comes after the check for empty fields so that an empty number gets the message about
  // missing input and "12a" the one about digits.
  const auto login = parse_whole_number(number_text);
  if (!login) {
    test_conn_status->setText(QStringLiteral("❌ Account number must be numeric (MT5 login ID)"));
    set_label_colour(test_conn_status, QLatin1String(BRAND_DANGER));
    return;
  }
  test_conn_btn->setEnabled(false);
  test_conn_btn->setText(QStringLiteral("⏳ Testing..."));
  test_conn_status->setText(QStringLiteral("Connecting to MT5..."));
  set_label_colour(test_conn_status, QLatin1String(BRAND_WARNING));
  // Cleared before the worker starts, so that a registration pressed while the test runs does not
  // carry the figures of an earlier test.
  _test_account_info.reset();

  // Plain values only, carried from the worker to the GUI thread, since the worker must not touch
  // a widget. `success` starts false, so the failing paths only have to set an error and a single
  // branch sets it true.
  struct Outcome {
    bool success = false;
    std::string error;
    std::optional<TestedAccountInfo> account;
  };
  run_in_background<Outcome>(
      this,
      [login = *login, password, server](std::stop_token) {
        Outcome out;
        if (!mt5::terminal_available()) {
          out.error = "MetaTrader5 package not installed";
          return out;
        }
        try {
          // A connection of its own, ended by the test: whatever account an
          // engine trades on stays logged in.
          const auto test = trading::test_terminal_login(login, password, server);
          if (!test.logged_in) {
            out.error = "MT5 connection failed: " + test.error.message();
          } else if (!test.account) {
            out.error = "Could not retrieve account info";
          } else {
            const auto& a = *test.account;
            out.success = true;
            out.account = TestedAccountInfo{a.name, a.balance, a.equity, a.leverage, a.currency, a.server, a.login};
          }
        } catch (const std::exception& e) {
          // Turned into an ordinary failure so that the completion callback still has a result to
          // show and the button is given back.
          out.error = e.what();
        }
        return out;
      },
      [this](Outcome out) { _on_test_complete(out.success, out.error, out.account); });
}

// Ends what _test_connection began, on success and failure alike: the button and its caption come
// back first, then the outcome decides the text, the colour and whether the tested figures are
// kept for registration.
void MT5AccountDialog::_on_test_complete(bool success, const std::string& error,
                                         const std::optional<TestedAccountInfo>& account) {
  test_conn_btn->setEnabled(true);
  test_conn_btn->setText(QStringLiteral("🔌 Test Connection"));
  if (success && account) {
    _test_account_info = account;
    test_conn_status->setText(qtext("✅ Connected! Name: " + account->name + " | Balance: " +
                                    common::money_text(account->balance) + " | Equity: " +
                                    common::money_text(account->equity) +
                                    " | Leverage: 1:" + std::to_string(account->leverage)));
    set_label_colour(test_conn_status, QLatin1String(BRAND_SUCCESS));
    // Fills the equity only where the user has typed none, so an amount of their own is never
    // replaced. A balance of 10000 is written as "10000.00".
    if (trim(stext(new_equity->text())).empty())
      new_equity->setText(qtext(common::format_fixed(account->balance, 2)));
    return;
  }
  _test_account_info.reset();
  test_conn_status->setText(qtext("❌ " + error));
  set_label_colour(test_conn_status, QLatin1String(BRAND_DANGER));
}

// ---------------------------------------------------------------------------
// Registration

void MT5AccountDialog::_register_new_account() {
  // Reads the form on the GUI thread, then hands it to a worker that plans, checks the pairs,
  // registers and posts its answers back. The flag is raised before anything else and stops a
  // second press from starting the same registration; _enable_register_btn lowers it.
  if (_is_registering) return;
  _is_registering = true;
  _set_add_status(QString(), BRAND_TEXT_DIM);  // the answer of an earlier press is not this one's
  if (register_btn) {
    register_btn->setEnabled(false);
    register_btn->setText(QStringLiteral("⏳ Registering..."));
  }
  // A copy of the form as it stood at the press. Widgets may be read only on the GUI thread, and
  // the user can go on typing while the worker runs without changing what is registered.
  RegistrationSnapshot form;
  form.account_number = trim(stext(new_account_num->text()));
  form.broker = stext(new_broker_var->currentText());
  form.server = trim(stext(new_server->text()));
  form.username = trim(stext(new_username->text()));
  form.password = stext(new_password->text());
  form.equity = trim(stext(new_equity->text()));
  form.pairs = trim(stext(new_pairs->text()));
  form.daily_loss = trim(stext(new_daily_loss->text()));
  form.max_positions = trim(stext(new_max_positions->text()));
  form.tested = _test_account_info;

  // The worker can outlast the window, so it holds no `this`: the guard tells whether the dialog
  // is still there, and the shared pointer keeps the manager alive until the registration has
  // finished.
  QPointer<QObject> guard(this);
  auto mgr = manager;
  WorkerPool::instance().submit([guard, mgr, form](std::stop_token) {
    auto status = [&guard](std::string text, const char* colour) {
      on_dialog(guard, [text = std::move(text), colour](MT5AccountDialog& d) { d._set_add_status(qtext(text), colour); });
    };
    try {
      RegisteredAccounts registered;
      {
        // Only the number and server of each account are copied out. The lock goes at the end of
        // this block, before the planning and the questions to the terminal, which can take a
        // while.
        std::scoped_lock hold(mgr->lock());
        for (const auto& [id, record] : mgr->accounts()) registered.emplace_back(record->account_number, record->server_name);
      }
      auto planned = plan_registration(form, registered, [] {
        // Handed to plan_registration as the source of the configured pairs. A configuration that
        // cannot be read, or has no "symbols" array, gives an empty list and not an exception;
        // entries that are not strings are skipped.
        std::vector<std::string> symbols;
        try {
          const auto config = load_config();
          if (auto it = config.find("symbols"); it != config.end() && it->is_array())
            for (const auto& s : *it)
              if (s.is_string()) symbols.push_back(s.get<std::string>());
        } catch (...) {
        }
        return symbols;
      });
      // A string in the variant is the reason the form was refused; nothing has been registered at
      // that point.
      if (auto* error = std::get_if<std::string>(&planned)) {
        status("❌ " + *error, BRAND_DANGER);
      } else {
        const auto& plan = std::get<RegistrationPlan>(planned);
        // A pair the terminal does not trade is refused before anything is
        // registered; the pairs taken from the configuration are the
        // Settings page's and need no check.
        if (const auto refusal =
                plan.pairs_from_config ? std::nullopt : account_view::check_pairs_with_terminal(plan.enabled_pairs).refusal) {
          status("❌ " + *refusal, BRAND_DANGER);
          // This branch returns before the last line of the worker, so it has to give the Register
          // button back itself.
          on_dialog(guard, [](MT5AccountDialog& d) { d._enable_register_btn(); });
          return;
        }
        if (plan.pairs_from_config)
          logger()->info("[MT5AccountDialog] Using default pairs from config: {}", common::py_list(plan.enabled_pairs));
        status("⏳ Registering account...", BRAND_WARNING);
        const auto result = mgr->register_account(plan.account_number, plan.broker_name, plan.server_name,
                                                  plan.username, plan.password, plan.initial_equity,
                                                  plan.enabled_pairs);
        if (result.success) {
          if (result.record) {
            // Held from the copy to the write-back. Otherwise a change made by another thread in
            // between would be overwritten by the older copy.
            std::scoped_lock hold(mgr->lock());
            // Of the initial equity the record took (the broker's balance
            // when none was given).
            trading::AccountConfig limits = *result.record;
            limits.max_daily_loss_pct = plan.max_daily_loss_pct;
            limits.max_positions = plan.max_positions;
            // The percentage turned into money: an initial equity of 10000 with a limit of 2.0
            // gives 10000 * 2.0 / 100 = 200. It is stored as an amount and does not follow the
            // equity afterwards.
            limits.max_daily_loss_usd = limits.initial_equity * plan.max_daily_loss_pct / 100.0;
            mgr->update_account(limits);
          }
          on_dialog(guard, [message = result.message](MT5AccountDialog& d) {
            d._set_add_status(qtext("✅ " + message), BRAND_SUCCESS);
            // The success message set just above survives the reset, because the reset clears the
            // fields in code and that emits no textEdited. The list and the main window's selector
            // follow, so both know the account before the tab changes.
            d._reset_add_form();
            d._refresh_accounts_list();
            d.update_selector();
            // Half a second leaves the message on screen before the tab changes. With `d` as the
            // context object, Qt drops the call if the dialog is destroyed first.
            QTimer::singleShot(500, &d, [&d] { d.select_tab(TAB_ACCOUNTS); });
          });
        } else {
          status("❌ " + result.message, BRAND_DANGER);
        }
      }
    } catch (const std::exception& e) {
      status(std::string("❌ Error: ") + e.what(), BRAND_DANGER);
    }
    // The common end after a refused form, a failed registration or an exception. After a success
    // the reset has already enabled the button, and doing it twice changes nothing.
    on_dialog(guard, [](MT5AccountDialog& d) { d._enable_register_btn(); });
  });
}

void MT5AccountDialog::_enable_register_btn() {
  _is_registering = false;
  if (register_btn) {
    register_btn->setEnabled(true);
    register_btn->setText(QStringLiteral("✅ Register Account"));
  }
}

void MT5AccountDialog::_reset_add_form() {
  // The two limits are left out of the loop because they go back to their defaults instead of to
  // empty.
  for (QLineEdit* e : {new_account_num, new_server, new_username, new_password, new_equity, new_pairs}) e->clear();
  new_daily_loss->setText(QStringLiteral("2.0"));
  new_max_positions->setText(QStringLiteral("4"));
  // Index 0 is the first entry of BROKERS(), or the paper broker once _on_terminal_account has
  // inserted it there.
  new_broker_var->setCurrentIndex(0);
  test_conn_status->setText(QString());
  set_label_colour(test_conn_status, QLatin1String(BRAND_TEXT_DIM));
  _test_account_info.reset();
  _enable_register_btn();
}

void MT5AccountDialog::_set_add_status(const QString& text, const char* colour) {
  if (!add_status_label) return;
  add_status_label->setText(text);
  set_label_colour(add_status_label, QLatin1String(colour));
}

}  // namespace corvantis::gui

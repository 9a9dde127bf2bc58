/*
 * Runs the dialog in which a user enters, tests, saves and removes a Telegram bot configuration,
 * together with the pure functions that check the input and build the JSON for the server and the
 * local file. Each action takes a snapshot with form(), checks it where needed, and hands copies
 * to a queued worker; the worker's result comes back as a plain value to a callback that updates
 * the widgets. TOKEN_MASK in a secret field stands for a value stored elsewhere, so code reading
 * those fields must tell it from typed text. With an account key the server is asked first and the
 * local "telegram" section follows its success; without one only the local section changes.
 */
#include "app/gui/dialogs/telegram_dialog.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include <QCheckBox>
#include <QClipboard>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "account_server_client/account_server_client.h"
#include "app/common/pytext.h"
#include "app/common/server_text.h"
#include "app/gui/shell/constants.h"
#include "app/gui/shell/corvantis_app.h"
#include "app/gui/shell/prompts.h"
#include "app/gui/shell/utils.h"
#include "app/gui/shell/view_kit.h"
#include "app/trading/chatbot/helvo_bot_client.h"
#include "app/trading/config/config_manager.h"
#include "platform/http/http_client.h"
#include "platform/secrets/secret_store.h"

namespace corvantis::gui {

using common::OrderedJson;
namespace asc = account_server_client;

namespace {

// Cuts spaces, tabs and line breaks from both ends. For "  12 \n" the first kept index is 2 and
// the last is 3, so 3 - 2 + 1 = 2 characters remain. A text of nothing but blanks returns early,
// because there is no first index to cut from.
std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

std::string lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // the bytes of non-ASCII text have where char is signed.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The first `n` characters (not bytes) of a UTF-8 text.
std::string first_chars(const std::string& s, std::size_t n) {
  // The loop steps from lead byte to lead byte and reads the character's length from it. With "é1"
  // (bytes C3 A9 31) and n = 1, C3 is below 0xE0, so i moves to 2 and both bytes of "é" are kept.
  std::size_t count = 0, i = 0;
  for (; i < s.size() && count < n; ++count) {
    const auto c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  }
  // A character cut short at the end of the text can carry i past the last byte, so the length is
  // held to the size.
  return s.substr(0, std::min(i, s.size()));
}

QString q(const std::string& s) { return QString::fromStdString(s); }
const QString kGray = QStringLiteral("gray");

QString helvo_hint() {
  return QStringLiteral("✅ Use @") + QString::fromLatin1(HELVO_BOT_USERNAME) +
         QStringLiteral(" for remote control (with your account key)\n    Or configure BYOB below for private notifications.");
}

// Longest text from outside that the status line shows.
constexpr std::size_t kShownChars = 200;

// At most `n` characters of a text from outside, "…" marking a cut.
std::string bounded(const std::string& outside, std::size_t n = kShownChars) {
  // Both sizes are in bytes, and they differ exactly when something was cut. A text of 200
  // characters passes unmarked under the default limit; one of 201 comes back as its first 200 and
  // the "…".
  std::string text = first_chars(outside, n);
  if (text.size() < outside.size()) text += "…";
  return text;
}

}  // namespace

// An empty field and the mask both mean that the user typed no token. The save functions rely on
// this to leave a stored token alone, and the test relies on it to refuse to start.
bool is_new_token(const std::string& token) { return !token.empty() && token != TOKEN_MASK; }

// Returns nothing when the text is usable, otherwise the reason to show. Two forms pass: a number
// with an optional leading minus, and "@" with a channel name. The text is trimmed here as well,
// so the result does not depend on the caller having done so.
std::optional<std::string> chat_id_problem(const std::string& chat_id) {
  const std::string text = trim(chat_id);
  if (text.empty()) return "Chat ID is required";
  if (text[0] == '@') {
    // A public channel's user name: 5 to 32 letters, digits and "_".
    const std::string name = text.substr(1);
    // The first character must be a letter, the others may also be digits or "_". So "@news_1"
    // passes (6 characters after the "@"), "@news" fails with 4, and "@1news" fails on its digit.
    // The length test comes first, which keeps name[0] from being read on an empty name.
    const bool ok = name.size() >= 5 && name.size() <= 32 && std::isalpha(static_cast<unsigned char>(name[0])) &&
                    std::all_of(name.begin(), name.end(),
                                [](unsigned char c) { return std::isalnum(c) || c == '_'; });
    if (ok) return std::nullopt;
  } else {
    // The minus is skipped before the digits are counted, so "-1001234567890" is judged by its 13
    // digits. A lone "-" leaves an empty number and is refused.
    const std::size_t digits = text[0] == '-' ? 1 : 0;
    const std::string number = text.substr(digits);
    // The limit of 18 digits keeps std::stoll from throwing, since a 64-bit number holds any value
    // of that length. The conversion runs last, when only digits are known to be present, and
    // refuses "0", "-0" and "000".
    if (!number.empty() && number.size() <= 18 &&
        std::all_of(number.begin(), number.end(), [](unsigned char c) { return std::isdigit(c); }) &&
        std::stoll(number) != 0)
      return std::nullopt;
  }
  return "Chat ID must be a number (a group's begins with -), or @ and a channel name";
}

// Builds the record sent to the account server, with every switch as 1 or 0. Unlike the local
// section it also carries the allow_* permissions, which come from the hidden check boxes.
OrderedJson telegram_save_body(const TelegramForm& f) {
  OrderedJson body = OrderedJson::object();
  body["chat_id"] = f.chat_id;
  body["notify_trades"] = f.notify_trades ? 1 : 0;
  body["notify_signals"] = f.notify_signals ? 1 : 0;
  body["notify_daily_summary"] = f.notify_daily ? 1 : 0;
  body["notify_errors"] = f.notify_errors ? 1 : 0;
  body["allow_status"] = f.allow_status ? 1 : 0;
  body["allow_balance"] = f.allow_balance ? 1 : 0;
  body["allow_positions"] = f.allow_positions ? 1 : 0;
  body["allow_start_stop"] = f.allow_start_stop ? 1 : 0;
  body["allow_close_positions"] = f.allow_close ? 1 : 0;
  // The member is left out, not sent empty, when no new token was typed. Sending the field as it
  // stands would put the mask in the place of a token.
  if (is_new_token(f.token)) body["bot_token"] = f.token;
  return body;
}

// Builds a fresh "telegram" section, so members of the previous one that are not set here are
// dropped. The token is the exception: it is carried over from previous_section unless a new one
// was typed.
OrderedJson telegram_local_section(const TelegramForm& f, const OrderedJson& previous_section) {
  OrderedJson section = OrderedJson::object();
  section["chat_id"] = f.chat_id;
  if (is_new_token(f.token)) {
    section["bot_token"] = f.token;
  } else if (previous_section.is_object() && previous_section.contains("bot_token") &&
             !previous_section["bot_token"].is_null()) {
    // The old value is copied as it is, whatever its JSON type, because it may be a reference into
    // the secret store and not text. Clearing the token field therefore keeps the stored token;
    // removing the configuration is what drops it.
    section["bot_token"] = previous_section["bot_token"];
  } else {
    section["bot_token"] = "";
  }
  section["notify_trades"] = f.notify_trades ? 1 : 0;
  section["notify_signals"] = f.notify_signals ? 1 : 0;
  section["notify_daily_summary"] = f.notify_daily ? 1 : 0;
  section["notify_errors"] = f.notify_errors ? 1 : 0;
  // apply_local_section() ignores a section without this mark.
  section["configured"] = true;
  return section;
}

// Turns the Bot API's reply, or the error that prevented one, into a pair of "success" or "error"
// and the text to show. The decision rests on the JSON body alone: a true "ok" means success,
// otherwise the description and error code choose the message.
std::pair<std::string, std::string> telegram_test_outcome(const std::optional<OrderedJson>& reply,
                                                          const std::string& error) {
  if (!reply) return {"error", "Error: " + bounded(error)};
  const OrderedJson& r = *reply;
  if (r.is_object() && common::truthy(r.value("ok", OrderedJson(false)))) return {"success", "Test message sent!"};
  std::string description = "Unknown error";
  long long code = 0;
  if (r.is_object()) {
    // A missing or null description leaves "Unknown error" in place. One that is not a string is
    // turned into text, since get<std::string>() would throw on it.
    if (auto it = r.find("description"); it != r.end() && !it->is_null())
      description = it->is_string() ? it->get<std::string>() : common::py_str(*it);
    if (auto it = r.find("error_code"); it != r.end() && it->is_number()) code = it->get<long long>();
  }
  const std::string d = lower(description);
  // The tests run in order and the first match wins, on the description in lower case or on the
  // code. A reply with code 403 and "Forbidden: bot was blocked by the user" passes this test and
  // stops at the next; code 401 with "Unauthorized" matches no phrase and is caught by its number.
  if (d.find("chat not found") != std::string::npos || code == 400)
    return {"error", "Chat not found! Please:\n  1. Send /start to your bot first\n  2. Verify your Chat ID is correct"};
  if (d.find("bot was blocked") != std::string::npos) return {"error", "Bot was blocked by user. Unblock and try again."};
  if (d.find("invalid token") != std::string::npos || code == 401)
    return {"error", "Invalid Bot Token. Check with @BotFather."};
  return {"error", "Failed: " + bounded(description)};
}

// An empty or masked field is no problem here, so a configuration can be saved without typing the
// token again. test_telegram() needs the token itself and checks for that separately before it
// calls this.
std::optional<std::string> bot_token_problem(const std::string& token) {
  if (!is_new_token(token) || trading::plausible_bot_token(token)) return std::nullopt;
  return "The bot token must look like 123456789:ABCdef... as @BotFather gives it";
}

// ---------------------------------------------------------------------------

TelegramConfigDialog::TelegramConfigDialog(QWidget* parent) : TelegramConfigDialog(parent, Options{}) {}

// Picks the server client, builds the widgets, then schedules the load. create_widgets() has to
// run before the account key field is filled and before the load can fire, since both use the
// widgets it creates. An injected client takes precedence over the shared one.
TelegramConfigDialog::TelegramConfigDialog(QWidget* parent, Options options)
    : QDialog(parent), options_(std::move(options)) {
  if (!options_.no_server_client)
    server_client = options_.server_client ? options_.server_client : &asc::get_account_server_client();
  setObjectName(QStringLiteral("telegram_dialog"));
  setWindowTitle(QStringLiteral("Telegram Integration"));
  setFixedSize(600, 750);
  setModal(true);
  // Closing destroys the object, so code that may run after the dialog is closed cannot rely on a
  // bare pointer to it; remove_config() holds a QPointer for this reason.
  setAttribute(Qt::WA_DeleteOnClose);
  if (parent) {
    const QRect g = parent->window()->frameGeometry();
    // Halves rounding down for negative values too, where plain integer division would round
    // towards zero. For a parent 597 wide the difference is -3, and -((3 + 1) / 2) gives -2 and
    // not -1.
    auto floor_half = [](int d) { return d >= 0 ? d / 2 : -((-d + 1) / 2); };
    // Centres the dialog over the parent's window, frame included. The lower bound of 0 keeps the
    // title bar from landing above or left of the origin when the parent is smaller or near the
    // edge.
    move(std::max(0, g.x() + floor_half(g.width() - 600)), std::max(0, g.y() + floor_half(g.height() - 750)));
  }
  create_widgets();
  if (server_client && !server_client->account_key().empty())
    account_key_entry->setText(QString::fromUtf8(TOKEN_MASK));  // the stored key stays where it is
  close_timer = new QTimer(this);
  // Started by handle_save_outcome() after a successful save, it leaves the success message
  // readable for 1.5 seconds before the dialog closes itself.
  close_timer->setSingleShot(true);
  close_timer->setInterval(1500);
  connect(close_timer, &QTimer::timeout, this, &QDialog::close);
  // A negative delay switches the automatic load off. Passing this as the context drops the
  // pending call if the dialog is destroyed before the delay has run out.
  if (options_.load_delay_ms >= 0) QTimer::singleShot(options_.load_delay_ms, this, [this] { load_server_config(); });
}

void TelegramConfigDialog::create_widgets() {
  auto* layout = new QVBoxLayout(this);
  set_margins(layout, 20, 10, 20, 10);
  layout->setSpacing(6);
  layout->addWidget(make_label(this, QStringLiteral("📱 Telegram Integration"), 22, true, QString::fromLatin1(BRAND_PRIMARY)),
                    0, Qt::AlignHCenter);
  loading_label = make_label(this, QStringLiteral("Loading configuration from server..."), 12, false, kGray);
  loading_label->setObjectName(QStringLiteral("loading_label"));
  layout->addWidget(loading_label, 0, Qt::AlignHCenter);

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* area = new Card(scroll, QString::fromLatin1(BRAND_CARD), 10);
  auto* column = new QVBoxLayout(area);
  set_margins(column, 5, 10, 5, 10);
  column->setSpacing(15);

  // Adds one titled card to the scrolled column and returns it with its layout, so each section
  // below fills its own. The captures are references to locals, which is sound because the lambda
  // is only called inside this method.
  auto box = [&](const QString& title) {
    auto* card = new Card(area, QString::fromLatin1(BRAND_DARK), 10);
    auto* inner = new QVBoxLayout(card);
    set_margins(inner, 15, 12, 15, 12);
    inner->setSpacing(5);
    inner->addWidget(make_label(card, title, 15, true, QString::fromLatin1(BRAND_PRIMARY)));
    column->addWidget(card);
    return std::make_pair(card, inner);
  };

  // Helvo Bot
  auto [helvo, helvo_layout] = box(QStringLiteral("🤖 Remote Control via Helvo Bot"));
  helvo_layout->addWidget(make_label(helvo,
                                     QStringLiteral("Use our Helvo Bot for remote control with your account key below.\n"
                                                    "Check balance, positions, start/stop trading from Telegram."),
                                     12, false, kGray));
  auto* open_bot = make_button(helvo, QStringLiteral("🚀 Open @") + QString::fromLatin1(HELVO_BOT_USERNAME),
                               QString::fromLatin1(BRAND_ACCENT), QString::fromLatin1(BRAND_ACCENT_HOVER), 220, 36);
  open_bot->setObjectName(QStringLiteral("open_helvo_btn"));
  connect(open_bot, &QPushButton::clicked, this,
          [this] { open_link(QStringLiteral("https://t.me/") + QString::fromLatin1(HELVO_BOT_USERNAME)); });
  helvo_layout->addWidget(open_bot);
  helvo_layout->addSpacing(5);
  helvo_layout->addWidget(make_label(helvo, QStringLiteral("Account Key:"), 12));
  account_key_entry = new QLineEdit(helvo);
  account_key_entry->setObjectName(QStringLiteral("account_key_entry"));
  account_key_entry->setEchoMode(QLineEdit::Password);
  account_key_entry->setPlaceholderText(QStringLiteral("Your Corvantis account key (not needed for your own bot)"));
  account_key_entry->setFixedWidth(480);
  style_entry(account_key_entry);
  helvo_layout->addWidget(account_key_entry);

  // Own bot
  auto [own, own_layout] = box(QStringLiteral("🔧 Bring Your Own Bot (BYOB)"));
  own_layout->addWidget(make_label(own,
                                   QStringLiteral("Optional: Create your own private bot for trade notifications.\n"
                                                  "Your bot token stays private - only you receive alerts."),
                                   12, false, kGray));
  own_layout->addSpacing(5);
  own_layout->addWidget(make_label(own, QStringLiteral("Bot Token:"), 12));
  token_entry = new QLineEdit(own);
  token_entry->setObjectName(QStringLiteral("token_entry"));
  token_entry->setEchoMode(QLineEdit::Password);
  token_entry->setPlaceholderText(QStringLiteral("1234567890:ABCdefGHI... (from @BotFather)"));
  token_entry->setFixedWidth(480);
  style_entry(token_entry);
  own_layout->addWidget(token_entry);
  show_token = new QCheckBox(QStringLiteral("Show token"), own);
  show_token->setObjectName(QStringLiteral("show_token"));
  style_check_box(show_token, QString::fromLatin1(BRAND_ACCENT));
  connect(show_token, &QCheckBox::toggled, this, [this] { toggle_token_visibility(); });
  own_layout->addWidget(show_token, 0, Qt::AlignRight);
  own_layout->addWidget(make_label(own, QStringLiteral("Chat ID:"), 12));
  chat_entry = new QLineEdit(own);
  chat_entry->setObjectName(QStringLiteral("chat_entry"));
  chat_entry->setPlaceholderText(QStringLiteral("Your Telegram user/group ID (e.g., 123456789)"));
  chat_entry->setFixedWidth(480);
  style_entry(chat_entry);
  own_layout->addWidget(chat_entry);
  own_layout->addWidget(make_label(own, QStringLiteral("💡 IMPORTANT: You must send /start to your bot FIRST before testing!"),
                                   10, false, QString::fromLatin1(BRAND_WARNING)));
  // The doubled "&&" shows as one "&"; Qt would take a single one as the marker of a keyboard
  // shortcut.
  auto* guide = make_button(own, QStringLiteral("📖 How to create your bot && get Chat ID"), QStringLiteral("transparent"),
                            QString::fromLatin1(BRAND_CARD), 0, 28, QString::fromLatin1(BRAND_PRIMARY));
  guide->setObjectName(QStringLiteral("guide_btn"));
  // The rule is appended to the style that make_button() set, because setStyleSheet() replaces the
  // whole sheet and would lose the colours.
  guide->setStyleSheet(guide->styleSheet() + QStringLiteral("QPushButton { text-align: left; }"));
  connect(guide, &QPushButton::clicked, this,
          [this] { open_link(QString::fromLatin1(WEBSITE_URL) + QStringLiteral("/guide#telegram-byob")); });
  own_layout->addWidget(guide, 0, Qt::AlignLeft);

  // Notifications
  auto [notify, notify_layout] = box(QStringLiteral("🔔 Notification Preferences"));
  auto* grid = new QGridLayout();
  // Creates a styled check box with its initial state. It adds the box to no layout, so the caller
  // has to place it or, as with the allow_* boxes, hide it.
  auto check = [&](QWidget* parent, const QString& text, bool on, const char* name) {
    auto* b = new QCheckBox(text, parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setChecked(on);
    style_check_box(b, QString::fromLatin1(BRAND_PRIMARY));
    return b;
  };
  notify_trades = check(notify, QStringLiteral("Trade executions"), true, "notify_trades");
  notify_signals = check(notify, QStringLiteral("Signal alerts"), true, "notify_signals");
  notify_daily = check(notify, QStringLiteral("Daily summary"), true, "notify_daily");
  notify_errors = check(notify, QStringLiteral("Error alerts"), true, "notify_errors");
  grid->addWidget(notify_trades, 0, 0);
  grid->addWidget(notify_signals, 0, 1);
  grid->addWidget(notify_daily, 1, 0);
  grid->addWidget(notify_errors, 1, 1);
  notify_layout->addLayout(grid);
  notify_layout->addWidget(make_label(notify,
                                      QStringLiteral("💡 Remote control commands (/status, /balance, /positions, /pause, "
                                                     "/resume)\n    are available via @") +
                                          QString::fromLatin1(HELVO_BOT_USERNAME) +
                                          QStringLiteral(" with your account key."),
                                      11, false, kGray));
  // The permissions the server holds, carried from the loaded record to the
  // next save; never shown.
  allow_status = check(area, QString(), false, "allow_status");
  allow_balance = check(area, QString(), false, "allow_balance");
  allow_positions = check(area, QString(), false, "allow_positions");
  allow_start_stop = check(area, QString(), false, "allow_start_stop");
  allow_close = check(area, QString(), false, "allow_close");
  // These boxes are children of the card but in no layout. Without hide() they would appear with
  // it, stacked in its top left corner.
  for (auto* b : {allow_status, allow_balance, allow_positions, allow_start_stop, allow_close}) b->hide();
  column->addStretch(1);
  scroll->setWidget(area);
  // The stretch of 1 gives the scroll area the spare height of the fixed-size window, so the
  // status line and the buttons stay in view below it.
  layout->addWidget(scroll, 1);

  status_label = make_label(this, QString(), 12);
  status_label->setObjectName(QStringLiteral("status_label"));
  status_label->setWordWrap(true);
  status_label->setAlignment(Qt::AlignCenter);
  layout->addWidget(status_label);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  test_btn = make_button(this, QStringLiteral("🔌 Test BYOB Connection"), QString::fromLatin1(BRAND_ACCENT),
                         QString::fromLatin1(BRAND_ACCENT_HOVER), 170, 36);
  test_btn->setObjectName(QStringLiteral("test_btn"));
  save_btn = make_button(this, QStringLiteral("💾 Save Settings"), QString::fromLatin1(BRAND_SUCCESS),
                         QString::fromLatin1(BRAND_SUCCESS_HOVER), 140, 36, QStringLiteral("white"), 13, true);
  save_btn->setObjectName(QStringLiteral("save_btn"));
  remove_btn = make_button(this, QStringLiteral("🗑️ Remove BYOB"), QString::fromLatin1(BRAND_ERROR),
                           QStringLiteral("#DC2626"), 130, 36);
  remove_btn->setObjectName(QStringLiteral("remove_btn"));
  for (auto* b : {test_btn, save_btn, remove_btn}) {
    buttons->addWidget(b);
    buttons->addSpacing(8);
  }
  buttons->addStretch(1);
  layout->addLayout(buttons);
  connect(test_btn, &QPushButton::clicked, this, [this] { test_telegram(); });
  connect(save_btn, &QPushButton::clicked, this, [this] { save_to_server(); });
  connect(remove_btn, &QPushButton::clicked, this, [this] { remove_config(); });
}

// Reads all fields into a plain value that can be copied into a worker, which must not touch
// widgets. The three text fields are trimmed, so blanks pasted around a key or token do not count;
// the masks come through unchanged and are recognised by the users of the form.
TelegramForm TelegramConfigDialog::form() const {
  TelegramForm f;
  f.account_key = trim(account_key_entry->text().toStdString());
  f.token = trim(token_entry->text().toStdString());
  f.chat_id = trim(chat_entry->text().toStdString());
  f.notify_trades = notify_trades->isChecked();
  f.notify_signals = notify_signals->isChecked();
  f.notify_daily = notify_daily->isChecked();
  f.notify_errors = notify_errors->isChecked();
  f.allow_status = allow_status->isChecked();
  f.allow_balance = allow_balance->isChecked();
  f.allow_positions = allow_positions->isChecked();
  f.allow_start_stop = allow_start_stop->isChecked();
  f.allow_close = allow_close->isChecked();
  return f;
}

void TelegramConfigDialog::set_status(const QString& text, const char* color) {
  status_label->setText(text);
  set_label_color(status_label, QString::fromLatin1(color));
  // repaint() draws the label at once, without waiting for the event loop, so a message set just
  // before further work in the same call is still seen. The signal carries the text to listeners
  // outside the dialog.
  status_label->repaint();
  Q_EMIT status_shown(text);
}

void TelegramConfigDialog::open_link(const QString& address) {
  if (CorvantisApp::open_url(QUrl(address))) return;
  // When no browser opens, the address is put on the clipboard and shown in the status line, so
  // the user can still reach the page by hand.
  if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(address);
  set_status(QStringLiteral("⚠️ No browser could be opened. The address was copied: ") + address, BRAND_WARNING);
}

void TelegramConfigDialog::toggle_token_visibility() {
  token_entry->setEchoMode(show_token->isChecked() ? QLineEdit::Normal : QLineEdit::Password);
}

// ---------------------------------------------------------------------------
// Loading and the test message

void TelegramConfigDialog::load_server_config() {
  // The pointer is copied to a local so that the worker captures it and not the dialog, which may
  // be closed while the request is under way.
  asc::AccountServerClient* client = server_client;
  using Result = std::optional<asc::ServerTelegramConfig>;
  run_queued_worker<Result>(
      this,
      [client](std::stop_token stop) -> Result {
        // No client and any exception both end as an empty result. apply_server_config() treats
        // that like a server without a record and turns to the local section, so a failed load
        // shows no error of its own.
        if (!client) return std::nullopt;
        try {
          return client->get_telegram_config(stop);
        } catch (...) {
          return std::nullopt;
        }
      },
      [this](Result config) { apply_server_config(config); }, options_.load_timeout_s, 100,
      [this] {
        // On a timeout the fields keep what they hold, and the hint about the shared bot takes the
        // place of the loading text.
        loading_label->clear();
        set_status(helvo_hint(), BRAND_PRIMARY);
      });
}

// Fills the form from the local "telegram" section and reports whether there was one marked as
// configured. On false no widget has been touched. The allow_* boxes are left alone, because the
// local section does not hold those permissions.
bool TelegramConfigDialog::apply_local_section() {
  const AppConfig config = load_config();
  auto it = config.find("telegram");
  if (it == config.end() || !it->is_object() || !common::truthy(it->value("configured", OrderedJson(false))))
    return false;
  const OrderedJson& t = *it;
  if (auto chat = t.find("chat_id"); chat != t.end() && common::truthy(*chat))
    chat_entry->setText(q(chat->is_string() ? chat->get<std::string>() : common::py_str(*chat)));
  if (auto token = t.find("bot_token"); token != t.end() && common::truthy(*token))
    token_entry->setText(QString::fromUtf8(TOKEN_MASK));  // the token itself stays in the secret store
  // A switch missing from the section counts as on; only one that is present and false, 0 or
  // otherwise empty turns its box off.
  auto flag = [&](const char* key) { return !t.contains(key) || common::truthy(t[key]); };
  notify_trades->setChecked(flag("notify_trades"));
  notify_signals->setChecked(flag("notify_signals"));
  notify_daily->setChecked(flag("notify_daily_summary"));
  notify_errors->setChecked(flag("notify_errors"));
  return true;
}

// Receives the result of the load, where an empty value stands for a failed or impossible request.
// A configured server record takes precedence over the local section; the two are not merged.
void TelegramConfigDialog::apply_server_config(const std::optional<asc::ServerTelegramConfig>& config) {
  loading_label->clear();
  if (!config || !config->configured) {
    // Without a record on the server (or without a key to ask with), what
    // this computer keeps is the configuration.
    if (apply_local_section())
      set_status(QStringLiteral("✅ Loaded from this computer"), BRAND_SUCCESS);
    else
      set_status(QStringLiteral("ℹ️ Not configured yet"), "gray");
    return;
  }
  if (common::truthy(config->chat_id))
    chat_entry->setText(q(config->chat_id.is_string() ? config->chat_id.get<std::string>() : common::py_str(config->chat_id)));
  // The server reports only that a token is set. The mask shows this to the user and makes a later
  // save leave the token out of the request.
  if (config->bot_token_set) token_entry->setText(QString::fromUtf8(TOKEN_MASK));
  notify_trades->setChecked(config->notify_trades);
  notify_signals->setChecked(config->notify_signals);
  notify_daily->setChecked(config->notify_daily_summary);
  notify_errors->setChecked(config->notify_errors);
  allow_status->setChecked(config->allow_status);
  allow_balance->setChecked(config->allow_balance);
  allow_positions->setChecked(config->allow_positions);
  allow_start_stop->setChecked(config->allow_start_stop);
  allow_close->setChecked(config->allow_close_positions);
  set_status(QStringLiteral("✅ Loaded from server"), BRAND_SUCCESS);
}

void TelegramConfigDialog::test_telegram() {
  const TelegramForm f = form();
  // A masked token is refused as well as an empty one: the test sends the token from the field,
  // and the mask is not a token. To test a stored configuration the user has to type the token
  // again.
  if (!is_new_token(f.token)) {
    set_status(QStringLiteral("❌ Please enter bot token to test"), BRAND_ERROR);
    return;
  }
  if (f.chat_id.empty()) {
    set_status(QStringLiteral("❌ Please enter chat ID"), BRAND_ERROR);
    return;
  }
  if (auto problem = chat_id_problem(f.chat_id)) {
    set_status(QStringLiteral("❌ ") + q(*problem), BRAND_ERROR);
    return;
  }
  if (auto problem = bot_token_problem(f.token)) {
    set_status(QStringLiteral("❌ ") + q(*problem), BRAND_ERROR);
    return;
  }
  set_status(QStringLiteral("Sending test message..."), BRAND_WARNING);
  // The shared pointer is copied into the worker, which keeps the HTTP client alive for the length
  // of the request even if the dialog goes away.
  std::shared_ptr<http::Client> client = options_.http ? options_.http : http::default_client();
  const std::string base = options_.bot_api_url.empty() ? bot_api_address(load_config()) : options_.bot_api_url;
  const std::string token = f.token, chat = f.chat_id;
  using Result = std::pair<std::string, std::string>;
  run_queued_worker<Result>(
      this,
      [client, base, token, chat](std::stop_token stop) -> Result {
        try {
          http::Request request;
          request.method = "POST";
          request.url = base + "/bot" + token + "/sendMessage";
          request.headers = {{"Content-Type", "application/json"}};
          OrderedJson body = OrderedJson::object();
          body["chat_id"] = chat;
          body["text"] = std::string("🌾 ") + APP_NAME +
                         " Test Message\n\n✅ Connection successful!\nYour bot is ready to send alerts.";
          body["parse_mode"] = "HTML";
          request.body = body.dump();
          request.timeout = std::chrono::seconds(10);
          request.stop = stop;
          request.secrets = {token};
          request.max_body_bytes = std::size_t{64} * 1024;  // a refusal is a few lines
          const http::Response reply = client->send(request);
          OrderedJson parsed;
          // A body that cannot be parsed gets a fixed text, shown as "Error: the reply is not
          // JSON". The inner try keeps the parser's own message out of the status line, while
          // failures of the request itself reach the outer handler.
          try {
            parsed = reply.ordered_json();
          } catch (const std::exception&) {
            return telegram_test_outcome(std::nullopt, "the reply is not JSON");
          }
          // A refusal's description may echo the request path, token and all.
          common::mask_server_json(parsed, {token});
          return telegram_test_outcome(parsed, "");
        } catch (const std::exception& e) {
          return telegram_test_outcome(std::nullopt, e.what());
        }
      },
      [this](Result r) {
        const bool ok = r.first == "success";
        set_status(QString::fromUtf8(ok ? "✅ " : "❌ ") + q(r.second), ok ? BRAND_SUCCESS : BRAND_ERROR);
      },
      options_.test_timeout_s, 100, [this] { set_status(QStringLiteral("⏱️ Test timed out"), BRAND_WARNING); });
}

// ---------------------------------------------------------------------------
// Saving and removing

namespace {

// Writes the "telegram" section; its token goes to the secret store, so this
// runs on a worker. The reason when it could not be written.
std::optional<std::string> write_local_section(const TelegramForm& f) {
  try {
    update_config([&](AppConfig& doc) {
      if (!doc.is_object()) doc = OrderedJson::object();
      // The old section is copied before the assignment below replaces it, because
      // telegram_local_section() may take the token from it. Reading it inside the update uses the
      // same document that is about to be changed.
      const OrderedJson previous = doc.contains("telegram") ? doc["telegram"] : OrderedJson::object();
      doc["telegram"] = telegram_local_section(f, previous);
      return true;
    });
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

}  // namespace

void TelegramConfigDialog::save_to_server() {
  const TelegramForm f = form();
  if (f.chat_id.empty()) {
    set_status(QStringLiteral("❌ Chat ID is required"), BRAND_ERROR);
    return;
  }
  if (auto problem = chat_id_problem(f.chat_id)) {
    set_status(QStringLiteral("❌ ") + q(*problem), BRAND_ERROR);
    return;
  }
  // The chat bot could not use it: refused here, as the test refuses it.
  if (auto problem = bot_token_problem(f.token)) {
    set_status(QStringLiteral("❌ ") + q(*problem), BRAND_ERROR);
    return;
  }
  asc::AccountServerClient* client = server_client;
  // The mask is the stored key shown back, so it does not count as typed. Together with a key the
  // client already holds, this decides which progress text appears; the worker decides again for
  // itself after it has tried to store the key.
  const bool typed_key = f.account_key != TOKEN_MASK && !f.account_key.empty();
  set_status(client && (typed_key || !client->account_key().empty()) ? QStringLiteral("Saving to server...")
                                                                      : QStringLiteral("Saving..."),
             BRAND_WARNING);
  // The account key and the bot token go to the secret store, which may
  // wait for the user to unlock it: all of it runs on a worker.
  run_queued_worker<SaveOutcome>(
      this,
      [client, f](std::stop_token stop) -> SaveOutcome {
        SaveOutcome out;
        // The mask skips the call, so an untouched field never overwrites the stored key. This
        // step comes first because the branch below asks the client whether it now has a key.
        if (client && f.account_key != TOKEN_MASK && !client->save_account_key(f.account_key)) {
          // Held for this run when the desktop offers no secret store.
          if (client->account_key().empty() && !f.account_key.empty()) {
            out.key = SaveOutcome::Key::refused;
            return out;
          }
          out.key = SaveOutcome::Key::held_for_run;
        }
        if (!client || client->account_key().empty()) {
          // No account key: the user's own bot works from this computer
          // alone, and the account server is not asked.
          out.local_error = write_local_section(f);
          return out;
        }
        out.to_server = true;
        try {
          const asc::ConfigCallResult r = client->update_telegram_config(telegram_save_body(f), stop);
          out.server_ok = r.success;
          out.server_message = r.message;
        } catch (const std::exception& e) {
          out.server_message = e.what();
        }
        // The local copy is written only once the server has accepted the record. After a refusal
        // or an exception the previous local section stays as it was.
        if (out.server_ok) out.local_error = write_local_section(f);
        return out;
      },
      [this](SaveOutcome outcome) { handle_save_outcome(outcome); }, options_.save_timeout_s, 100,
      [this] { set_status(QStringLiteral("⏱️ Save timed out"), BRAND_WARNING); });
}

// Reports the outcome in the order in which the worker can stop: refused key, refused by the
// server, local write failed. Each of these returns early, so the saved signal and the closing
// timer belong to a complete save and the dialog stays open for corrections otherwise.
void TelegramConfigDialog::handle_save_outcome(const SaveOutcome& o) {
  if (o.key == SaveOutcome::Key::refused) {
    set_status(QStringLiteral("❌ The account key holds characters a key cannot have"), BRAND_ERROR);
    return;
  }
  if (o.key == SaveOutcome::Key::held_for_run)
    set_status(QStringLiteral("⚠️ No secret store: the account key is kept until the program closes"), BRAND_WARNING);
  if (o.to_server && !o.server_ok) {
    set_status(QStringLiteral("❌ ") + q(bounded(o.server_message)), BRAND_ERROR);
    return;
  }
  if (o.local_error) {
    set_status(o.to_server ? QStringLiteral("❌ Saved to server, but the local settings could not be written")
                           : QStringLiteral("❌ The local settings could not be written: ") + q(*o.local_error),
               BRAND_ERROR);
    return;
  }
  set_status(o.to_server ? QStringLiteral("✅ Saved to server!") : QStringLiteral("✅ Saved on this computer"),
             BRAND_SUCCESS);
  Q_EMIT saved();
  close_timer->start();
}

void TelegramConfigDialog::remove_config() {
  // The question is answered through a callback, and the removal finishes later still. The dialog
  // may have been closed and deleted by then, so the callbacks check this guarded pointer before
  // they use it.
  QPointer<TelegramConfigDialog> self(this);
  ask_yes_no(this, QStringLiteral("Remove Telegram Configuration"),
             QStringLiteral("Are you sure you want to remove your Telegram configuration?\n\n"
                            "You will stop receiving alerts and remote commands will be disabled."),
             [self](bool yes) {
               if (!self || !yes) return;
               asc::AccountServerClient* client = self->server_client;
               if (!client || client->account_key().empty()) {
                 // Nothing on the server without a key: this computer's copy goes.
                 self->handle_remove_result(true, "");
                 return;
               }
               self->set_status(QStringLiteral("Removing..."), BRAND_WARNING);
               using Result = std::pair<bool, std::string>;
               // The worker captures only the client pointer. The guarded pointer is looked at in
               // the two callbacks, which do nothing when the dialog has gone.
               run_queued_worker<Result>(
                   self,
                   [client](std::stop_token stop) -> Result {
                     if (!client) return {false, "The account-server client is not available"};
                     try {
                       const asc::ConfigCallResult r = client->delete_telegram_config(stop);
                       return {r.success, r.message};
                     } catch (const std::exception& e) {
                       return {false, e.what()};
                     }
                   },
                   [self](Result r) {
                     if (self) self->handle_remove_result(r.first, r.second);
                   },
                   self->options_.remove_timeout_s, 100, [self] {
                     if (self) self->set_status(QStringLiteral("⏱️ Removal timed out"), BRAND_WARNING);
                   });
             });
}

// Second half of the removal, also called directly when there is no account key. On failure it
// stops before the local file is touched, so the local section is kept as long as the server still
// has its record.
void TelegramConfigDialog::handle_remove_result(bool success, const std::string& message) {
  if (!success) {
    set_status(QStringLiteral("❌ ") + q(bounded(message)), BRAND_ERROR);
    return;
  }
  // Declared outside the update so that the token's value survives the erase. It stays null when
  // there was no section or no token, and the cleanup of the secret store is then skipped.
  OrderedJson removed_token;
  try {
    update_config([&](AppConfig& doc) {
      if (doc.is_object() && doc.contains("telegram")) {
        if (doc["telegram"].is_object() && doc["telegram"].contains("bot_token"))
          removed_token = doc["telegram"]["bot_token"];
        doc.erase("telegram");
      }
      return true;
    });
  } catch (const std::exception& e) {
    set_status(QStringLiteral("❌ Removed on the server, but the local settings could not be written: ") + q(e.what()),
               BRAND_ERROR);
    return;
  }
  // The token's secret goes with the section that referred to it, on a
  // worker: the secret store may wait for the user.
  if (trading::is_secret_ref(removed_token)) {
    const std::string key = removed_token[trading::SECRET_REF_MEMBER].get<std::string>();
    // The key is captured by value, so the task does not depend on the dialog. It is submitted
    // after the configuration was written; when that write fails, the method has already returned
    // and the secret still matches the section on disk.
    WorkerPool::instance().submit([key](std::stop_token) {
      try {
        secrets::forget_pending(key);
        if (auto store = secrets::get_secret_store()) store->remove(key);
      } catch (...) {
      }
    });
  }
  // The mask has to go too, since it would suggest a stored token that no longer exists. The
  // closing timer is not started, so the dialog stays open, but the saved signal goes out as it
  // does after a save because the configuration has changed.
  token_entry->clear();
  chat_entry->clear();
  set_status(QStringLiteral("✅ Configuration removed"), BRAND_SUCCESS);
  Q_EMIT saved();
}

}  // namespace corvantis::gui

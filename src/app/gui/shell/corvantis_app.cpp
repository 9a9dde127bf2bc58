/*
 * Builds the main window, passes account and connection events to its pages, runs the chat-bot
 * session and takes the program down in order. The Dashboard is built at the start, because the
 * engine and the account selector are reached through it; other pages are built on their first
 * visit and kept in `frames`. Slow work, such as reading the key or starting and stopping the chat
 * client, goes to workers whose callbacks continue in the window. Closing while the bot trades
 * takes two passes: the first is refused while the engine stops, the second runs shutdown().
 */
#include "app/gui/shell/corvantis_app.h"

#include <filesystem>
#include <iostream>
#include <mutex>
#include <stdexcept>

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFrame>
#include <QGuiApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "app/common/logging.h"
#include "app/common/pytext.h"
#include "app/common/setting_keys.h"
#include "app/common/trading_settings.h"
#include "app/gui/shell/account_selector.h"
#include "app/gui/shell/app_page.h"
#include "app/gui/shell/auto_updater.h"
#include "app/gui/shell/constants.h"
#include "app/gui/shell/prompts.h"
#include "app/gui/pages/dashboard_page.h"
#include "app/gui/shell/theme.h"
#include "app/gui/shell/utils.h"
#include "account_server_client/account_server_client.h"
#include "app/trading/engine/engine.h"
#include "app/trading/accounts/multi_account_manager.h"

namespace fs = std::filesystem;

namespace corvantis::gui {

namespace {

std::shared_ptr<spdlog::logger> logger() { return common::get_logger("CorvantisPro"); }

// How long closing waits for the background workers.
constexpr std::chrono::seconds kWorkerGrace{1};

// Guards the opener below, which set_url_opener may replace while a link is being opened.
std::mutex g_opener_mutex;
std::function<bool(const QUrl&)>& url_opener() {
  static std::function<bool(const QUrl&)> opener = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  return opener;
}

// The opener is copied under the lock and called after it is released, so a slow opener holds up
// nobody and one that calls set_url_opener does not deadlock. An empty opener counts as a failure
// to open.
bool open_link(const QUrl& url) {
  std::function<bool(const QUrl&)> opener;
  {
    std::lock_guard lock(g_opener_mutex);
    opener = url_opener();
  }
  return opener && opener(url);
}

// A member of the event's data as plain text ("" when absent or null).
std::string text_of(const common::OrderedJson& data, const char* key) {
  if (!data.is_object()) return "";
  auto it = data.find(key);
  if (it == data.end() || it->is_null()) return "";
  return common::py_str(*it);
}

// "new_login" when it is set and not empty, else "login".
std::string new_login_of(const common::OrderedJson& data) {
  // A `new_login` of null, 0 or "" counts as not set, so the plain `login` is used for events that
  // carry no change of account.
  if (data.is_object()) {
    auto it = data.find("new_login");
    if (it != data.end() && common::truthy(*it)) return common::py_str(*it);
  }
  return text_of(data, "login");
}

}  // namespace

void CorvantisApp::set_url_opener(std::function<bool(const QUrl&)> opener) {
  std::lock_guard lock(g_opener_mutex);
  url_opener() = std::move(opener);
}

bool CorvantisApp::open_url(const QUrl& url) { return open_link(url); }

void CorvantisApp::open_help_link(const QUrl& url) {
  // For a mailto link the path is the bare mail address, which is what the user wants to read in
  // the message and paste from the clipboard.
  const QString address = url.scheme() == QLatin1String("mailto") ? url.path() : url.toString();
  if (open_link(url)) {
    show_notification(QStringLiteral("🌐 Opening %1...").arg(address));
    return;
  }
  if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(address);
  show_notification(QStringLiteral("⚠️ No browser could be opened. The address was copied: %1").arg(address));
}

CorvantisApp::CorvantisApp() : CorvantisApp(Options{}) {}

// The order matters: the configuration gives the server address, the updater and the server client
// receive it, and the key is taken or requested before the widgets and the start-up timer exist. A
// set `api_url` option redirects the updater alone; the server client follows the configuration.
CorvantisApp::CorvantisApp(Options options) : options_(std::move(options)) {
  self_ = this;
  mt5_connected = false;
  const AppConfig config = load_config();
  const std::string server = account_server_address(config);
  auto_updater = std::make_unique<AutoUpdater>(this, options_.api_url.empty() ? server : options_.api_url);
  multi_account_manager = options_.multi_account_manager
                              ? options_.multi_account_manager
                              : std::make_shared<trading::MultiAccountManager>();
  multi_account_dialog = nullptr;
  // The account server the settings name, and the user's key from the
  // secret store (entered in the Telegram settings).
  auto& server_client = account_server_client::get_account_server_client();
  if (server_client.server_url() != server) server_client.set_server_url(server);
  // A key the client already holds is used at once, and no worker is started.
  if (std::string key = server_client.account_key(); !key.empty()) {
    account_key = std::move(key);
  } else {
    // A locked keyring asks for its password before it answers: the key is
    // read on a worker, and the chat bot's session waits for it.
    key_loading_ = true;
    run_in_background<bool>(
        this, [](std::stop_token) { return account_server_client::get_account_server_client().load_account_key(); },
        [this](bool) {
          // Cleared before the waiting session is run, since run_bot_session would otherwise put
          // the request back in the queue. The exchange empties `session_waiting_` first, so a
          // parked request runs once.
          key_loading_ = false;
          if (std::string key = account_server_client::get_account_server_client().account_key(); !key.empty())
            account_key = std::move(key);
          if (session_waiting_) run_bot_session(*std::exchange(session_waiting_, std::nullopt));
        });
  }
  setWindowTitle(QStringLiteral("%1 Dad v%2").arg(QLatin1String(APP_NAME), QLatin1String(APP_VERSION)));
  resize(1100, 800);
  setMinimumSize(900, 650);
  _set_window_icon();
  setStyleSheet(QStringLiteral("QMainWindow { background: %1; }").arg(QLatin1String(BRAND_DARK)));
  create_widgets();
  // With a negative delay the constructor does not schedule on_app_ready, and so neither the bot
  // session nor the update check starts by itself.
  if (options_.ready_delay_ms >= 0) QTimer::singleShot(options_.ready_delay_ms, this, [this] { on_app_ready(); });
}

// Covers a window destroyed without having been closed; after a normal close the call returns at
// once.
CorvantisApp::~CorvantisApp() { shutdown(); }

// Tries the logo image first and the icon file when there is no logo. A logo that exists but
// cannot be decoded is reported and ends the attempt without the icon file; the window works
// without an icon either way.
void CorvantisApp::_set_window_icon() {
  try {
    if (auto logo = get_logo_path(); logo && fs::exists(*logo)) {
      QImage image(QString::fromStdString(logo->string()));
      if (image.isNull()) throw std::runtime_error("cannot read " + logo->string() + " as an image");
      QIcon icon(QPixmap::fromImage(image.scaled(64, 64, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
      setWindowIcon(icon);
      QApplication::setWindowIcon(icon);  // every later window too
      return;
    }
    if (auto icon = get_icon_path()) setWindowIcon(QIcon(QString::fromStdString(icon->string())));
  } catch (const std::exception& e) {
    std::cout << "Could not set window icon: " << e.what() << std::endl;
  }
}

QWidget* CorvantisApp::build_logo_block() {
  auto* block = new QWidget(sidebar);
  auto* layout = new QVBoxLayout(block);
  layout->setContentsMargins(20, 30, 20, 30);
  layout->setSpacing(2);
  auto* logo = new QLabel(block);
  logo->setObjectName(QStringLiteral("sidebar_logo"));
  logo->setAlignment(Qt::AlignCenter);
  // Stays false when the logo is absent, cannot be decoded or its lookup throws; in each case the
  // symbol below takes its place.
  bool shown = false;
  try {
    if (auto path = get_logo_path(); path && fs::exists(*path)) {
      QImage image(QString::fromStdString(path->string()));
      if (!image.isNull()) {
        logo->setPixmap(QPixmap::fromImage(image.scaled(80, 80, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
        shown = true;
      }
    }
  } catch (const std::exception&) {
  }
  if (!shown) {
    logo->setText(QStringLiteral("📊"));
    logo->setFont(get_font(50));
  }
  auto* name = new QLabel(QString::fromLatin1(APP_NAME), block);
  name->setFont(get_font(26, "bold"));
  name->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(BRAND_PRIMARY)));
  name->setAlignment(Qt::AlignCenter);
  auto* version = new QLabel(QStringLiteral("Dad v%1").arg(QLatin1String(APP_VERSION)), block);
  version->setFont(get_font(12));
  version->setStyleSheet(QStringLiteral("color: gray;"));
  version->setAlignment(Qt::AlignCenter);
  layout->addWidget(logo);
  layout->addWidget(name);
  layout->addWidget(version);
  return block;
}

// Registers the button in `nav_buttons` under `name`. show_frame compares that text with the page
// name to move the highlight, so the two must be spelled the same. The button has no parent yet;
// the caller must give it one.
QPushButton* CorvantisApp::make_nav_button(const std::string& name, const char* icon, int width) {
  auto* button = new QPushButton(QStringLiteral("%1  %2").arg(QString::fromUtf8(icon), QString::fromStdString(name)));
  button->setObjectName(QString::fromStdString("nav_" + name));
  set_role(button, "nav");
  button->setFixedSize(width, 45);
  button->setFont(get_font(14));
  button->setCursor(Qt::PointingHandCursor);
  nav_buttons.emplace_back(name, button);
  return button;
}

// `row` is both the place in the sidebar grid and the number in the object name, so it must be
// unique among the links. `colour` has an effect only when `primary` is false.
void CorvantisApp::add_help_link(int row, const QString& text, const QString& colour, const QString& target,
                                 bool primary, int margin) {
  auto* button = new QPushButton(text, sidebar);
  button->setObjectName(QStringLiteral("link_%1").arg(row));
  button->setProperty("target", target);
  button->setFixedSize(190, 40);
  button->setCursor(Qt::PointingHandCursor);
  if (primary) {
    set_role(button, "success");
    button->setFont(get_font(13, "bold"));
    button->setStyleSheet(QStringLiteral("text-align: left; padding-left: 14px;"));
  } else {
    set_role(button, "link");
    button->setStyleSheet(QStringLiteral("color: %1;").arg(colour));
  }
  // The target is captured by value, as the reference parameter is gone by the time of the click.
  connect(button, &QPushButton::clicked, this, [this, target] { open_help_link(QUrl(target)); });
  auto* cell = new QWidget(sidebar);
  auto* layout = new QVBoxLayout(cell);
  layout->setContentsMargins(15, margin, 15, margin);
  layout->addWidget(button, 0, Qt::AlignLeft | Qt::AlignVCenter);
  sidebar_layout->addWidget(cell, row, 0);
}

// Builds the sidebar first, then the page stack, then the Dashboard. show_dashboard comes last
// because showing a page needs the stack, its empty page and the navigation buttons.
void CorvantisApp::create_widgets() {
  auto* central = new QWidget(this);
  auto* columns = new QHBoxLayout(central);
  columns->setContentsMargins(0, 0, 0, 0);
  columns->setSpacing(0);
  setCentralWidget(central);

  sidebar = new QFrame(central);
  sidebar->setObjectName(QStringLiteral("sidebar"));
  set_role(sidebar, "sidebar");
  sidebar->setFixedWidth(230);
  sidebar_layout = new QGridLayout(sidebar);
  sidebar_layout->setContentsMargins(0, 0, 0, 0);
  sidebar_layout->setSpacing(0);
  // Row 10 takes the spare height, so the rows above it keep their natural size and stay together
  // at the top.
  sidebar_layout->setRowStretch(10, 1);
  sidebar_layout->addWidget(build_logo_block(), 0, 0);

  nav_buttons.clear();
  signal_badge = nullptr;
  // One navigation entry: its grid row, its name, its symbol and the member function its click
  // calls.
  struct Nav {
    int row;
    const char* name;
    const char* icon;
    void (CorvantisApp::*command)();
  };
  const Nav navs[] = {
      {1, "Dashboard", "📊", &CorvantisApp::show_dashboard},
      {2, "Signals", "📡", &CorvantisApp::show_signals},
      {3, "Accounts", "🌐", &CorvantisApp::show_multi_accounts},
      {4, "Settings", "⚙️", &CorvantisApp::show_settings},
      {5, "Reports", "📈", &CorvantisApp::show_reports},
  };
  for (const auto& nav : navs) {
    auto* cell = new QWidget(sidebar);
    auto* row = new QHBoxLayout(cell);
    row->setContentsMargins(15, 4, 15, 4);
    row->setSpacing(5);
    const bool is_signals = std::string(nav.name) == "Signals";
    // The Signals button is narrower to make room for the badge: 160 + 5 spacing + 24 gives 189,
    // about the 190 of the other buttons.
    QPushButton* button = make_nav_button(nav.name, nav.icon, is_signals ? 160 : 190);
    button->setParent(cell);
    connect(button, &QPushButton::clicked, this, [this, command = nav.command] { (this->*command)(); });
    row->addWidget(button);
    if (is_signals) {
      // The signal count beside the Signals button; the signals page shows
      // it while it counts signals.
      signal_badge = new QLabel(QStringLiteral("0"), cell);
      signal_badge->setObjectName(QStringLiteral("signal_badge"));
      signal_badge->setFixedSize(24, 24);
      signal_badge->setAlignment(Qt::AlignCenter);
      signal_badge->setFont(get_font(11, "bold"));
      signal_badge->setStyleSheet(
          QStringLiteral("background: %1; color: white; border-radius: 12px;").arg(QLatin1String(BRAND_ERROR)));
      row->addWidget(signal_badge);
      signal_badge->hide();
    }
    row->addStretch(1);
    sidebar_layout->addWidget(cell, nav.row, 0);
  }

  const QString website = QString::fromLatin1(WEBSITE_URL);
  add_help_link(6, QStringLiteral("📖 How-To Guide"), QStringLiteral("white"), website + QStringLiteral("/guide"),
                true, 10);
  add_help_link(8, QStringLiteral("🌐 Website"), QString::fromLatin1(BRAND_PRIMARY), website, false, 4);
  add_help_link(9, QStringLiteral("📣 Telegram Channel"), QStringLiteral("#0088cc"),
                QString::fromLatin1(TELEGRAM_CHANNEL), false, 4);
  add_help_link(10, QStringLiteral("📧 Email Support"), QString::fromLatin1(BRAND_WARNING),
                QStringLiteral("mailto:") + QString::fromLatin1(SUPPORT_EMAIL), false, 4);

  main_frame = new QStackedWidget(central);
  main_frame->setObjectName(QStringLiteral("content"));
  // Shown while no page is; show_frame switches to it before it changes pages and leaves it in
  // place when the requested page cannot be made.
  empty_page_ = new QWidget(main_frame);
  main_frame->addWidget(empty_page_);
  columns->addWidget(sidebar);
  columns->addWidget(main_frame, 1);

  frames.clear();
  // Added to `frames` here and not on first visit, since dashboard() looks it up there. Without it
  // the window cannot work, so a failure leaves the constructor as an exception.
  AppPage* dashboard_page = _create_frame("Dashboard");
  if (!dashboard_page) throw std::runtime_error("the Dashboard page could not be built");
  frames.emplace_back("Dashboard", dashboard_page);
  main_frame->addWidget(dashboard_page);
  show_dashboard();
}

// ---------------------------------------------------------------------------
// Pages

AppPage* CorvantisApp::page(const std::string& name) const {
  for (const auto& [n, p] : frames)
    if (n == name) return p;
  return nullptr;
}

// Null when the page is not built yet or is a placeholder instead of a real DashboardPage, so
// callers must check the result.
DashboardPage* CorvantisApp::dashboard() const { return qobject_cast<DashboardPage*>(page("Dashboard")); }

std::optional<ServerAccount> CorvantisApp::server_account() const {
  // An absent key and an empty one both mean no account. A missing Telegram link does not: it
  // gives an account with an empty id.
  if (!account_key || account_key->empty()) return std::nullopt;
  return ServerAccount{*account_key, linked_telegram_id.value_or("")};
}

// Gives null for a name outside page_names() and a placeholder for a known name without a factory.
// It only creates: the caller must add the page to both `frames` and `main_frame`, or page() will
// not find it and it will be built again.
AppPage* CorvantisApp::_create_frame(const std::string& name) {
  const auto& names = page_names();
  if (std::find(names.begin(), names.end(), name) == names.end()) return nullptr;
  if (auto factory = page_factory(name)) return (*factory)(main_frame, this);
  return make_placeholder_page(name, main_frame, this);
}

// Every built page hears on_hidden, the requested one included, before on_shown goes to the
// target. Showing the current page again therefore runs its hide and show steps once more, and
// pages must accept on_hidden while already hidden.
void CorvantisApp::show_frame(const std::string& name) {
  main_frame->setCurrentWidget(empty_page_);
  for (const auto& [n, p] : frames) p->on_hidden();
  // Only a page's button takes the highlight ("Accounts" opens a dialog).
  const auto& names = page_names();
  const bool is_page = std::find(names.begin(), names.end(), name) != names.end();
  for (const auto& [n, button] : nav_buttons) {
    button->setProperty("selected", is_page && n == name);
    // Qt does not restyle a widget by itself when a dynamic property changes, so the role is set
    // again after `selected` has its new value.
    set_role(button, "nav");
  }
  AppPage* target = page(name);
  if (!target) {
    // First visit: the page is built now and kept, so later visits find the same object with its
    // state.
    target = _create_frame(name);
    if (!target) return;
    frames.emplace_back(name, target);
    main_frame->addWidget(target);
  }
  main_frame->setCurrentWidget(target);
  target->on_shown();
}

// A visible dialog is brought to the front instead of opening a second one. One that was closed is
// dropped and built anew; deleteLater leaves the deletion to the event loop, so events still under
// way for it can finish.
void CorvantisApp::show_multi_accounts() {
  if (multi_account_dialog && multi_account_dialog->isVisible()) {
    multi_account_dialog->raise();
    multi_account_dialog->activateWindow();
    return;
  }
  if (multi_account_dialog) multi_account_dialog->deleteLater();
  multi_account_dialog = nullptr;
  QWidget* dialog = nullptr;
  if (auto factory = dialog_factory("Accounts"))
    dialog = (*factory)(this);
  else
    dialog = make_placeholder_dialog("Accounts", this);
  multi_account_dialog = dialog;
  if (dialog) dialog->show();
}

// ---------------------------------------------------------------------------
// Start-up hook

void CorvantisApp::on_app_ready() {
  // The start-up timer may fire after shutdown has begun, when nothing must be started any more.
  if (shut_down_) return;
  // At this point the Signals page exists only if the user opened it during the delay; page() does
  // not build it.
  if (AppPage* signals_page = page("Signals")) signals_page->initial_load();
  start_bot_session();
  QTimer::singleShot(2000, this, [this] {
    // Checked again because the window may have been shut down during the two seconds.
    if (auto_updater && !shut_down_) auto_updater->check_in_background();
  });
}

// Collects what the engine needs for its chat client from the account key, the linked Telegram id
// and the `telegram` section. run_bot_session must refresh `account_key` before calling it, as the
// member is read as it stands.
common::OrderedJson CorvantisApp::bot_session_settings() const {
  const AppConfig config = load_config();
  common::OrderedJson telegram = common::OrderedJson::object();
  if (auto it = config.find("telegram"); it != config.end() && it->is_object()) telegram = *it;
  // A null in the file counts as absent, so a cleared field falls back like one that was never
  // written.
  auto section = [&](const char* key, const common::OrderedJson& fallback) {
    auto it = telegram.find(key);
    return it == telegram.end() || it->is_null() ? fallback : *it;
  };
  // The id linked in this session wins over the `user_id` in the file. When neither is set the
  // text stays empty.
  std::string telegram_user_id = linked_telegram_id.value_or("");
  if (telegram_user_id.empty()) {
    const common::OrderedJson user = section("user_id", nullptr);
    if (!user.is_null()) telegram_user_id = common::py_str(user);
  }
  common::OrderedJson settings = common::OrderedJson::object();
  settings["account_key"] = account_key ? common::OrderedJson(*account_key) : common::OrderedJson();
  settings["api_server_url"] = account_server_address(config);
  settings["telegram_user_id"] = telegram_user_id;
  settings["hardware_id"] = account_server_client::get_account_server_client().hardware_id();
  // The user's own bot: enough on its own for the direct channel. The token
  // stays a secret-store reference; the engine resolves it.
  auto held = [](const common::SettingKey<nlohmann::json>& key) { return common::OrderedJson(key.held_fallback()); };
  settings["telegram_token"] = section("bot_token", held(common::keys::TELEGRAM_TOKEN));
  settings["telegram_chat_id"] = section("chat_id", held(common::keys::TELEGRAM_CHAT_ID));
  settings["telegram_notify_trades"] =
      common::truthy(section("notify_trades", held(common::keys::TELEGRAM_NOTIFY_TRADES)));
  settings["telegram_notify_signals"] =
      common::truthy(section("notify_signals", held(common::keys::TELEGRAM_NOTIFY_SIGNALS)));
  settings["telegram_notify_errors"] =
      common::truthy(section("notify_errors", held(common::keys::TELEGRAM_NOTIFY_ERRORS)));
  // The engine's name for the setting is taken from the table row, so it is not spelled a second
  // time here.
  settings[common::find_trading_setting("bot_api_url")->engine_key] = bot_api_address(config);
  return settings;
}

void CorvantisApp::start_bot_session() { run_bot_session(false); }

void CorvantisApp::restart_bot_session() { run_bot_session(true); }

// Brings the account key and the engine's settings up to date on the GUI thread and then starts or
// restarts the client on a worker. Without a real Dashboard or an engine it does nothing.
void CorvantisApp::run_bot_session(bool restart) {
  if (key_loading_) {
    // Requests made while the key is loading collapse into one, and a restart outweighs a start:
    // start, restart, start leaves a single waiting restart.
    session_waiting_ = session_waiting_.value_or(false) || restart;
    return;
  }
  DashboardPage* d = dashboard();
  std::shared_ptr<trading::TradingEngine> engine = d ? d->trading_engine() : nullptr;
  if (!engine) return;
  // The client's key is the reference: it replaces the window's copy, and an empty one clears it.
  // This comes before the merge, which passes `account_key` on to the engine.
  if (std::string key = account_server_client::get_account_server_client().account_key(); !key.empty())
    account_key = std::move(key);
  else
    account_key.reset();
  // Merged before the worker is started, so the client begins with these settings.
  engine->settings()->merge(bot_session_settings());
  // Starting the client talks to the account server: never on the GUI thread.
  run_in_background<bool>(
      this,
      [engine, restart](std::stop_token) {
        return restart ? engine->restart_helvobot_client() : engine->start_helvobot_client();
      },
      [](bool started) {
        if (started)
          logger()->info("[OK] Helvo Bot client started: chat commands work before trading starts");
        else
          logger()->warn("[WARN] Helvo Bot client did not start (no account key or own bot, or the client is not "
                         "enabled)");
      });
}

// ---------------------------------------------------------------------------
// Services

void CorvantisApp::thread_safe_call(std::function<void()> fn) { post_to_gui(self_, std::move(fn)); }

// The toast deletes itself on closing, and its timer is its child, so closing it earlier takes the
// timer along. Toasts share one position: a second one within three seconds covers the first.
void CorvantisApp::show_notification(const QString& message) {
  auto* toast = new QWidget(this, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  toast->setObjectName(QStringLiteral("toast"));
  toast->setAttribute(Qt::WA_DeleteOnClose);
  // Keeps the keyboard focus where it is, so a toast does not interrupt someone who is typing.
  toast->setAttribute(Qt::WA_ShowWithoutActivating);
  toast->setAttribute(Qt::WA_TranslucentBackground);
  toast->setWindowTitle(QString());
  toast->setFixedSize(350, 70);
  auto* outer = new QVBoxLayout(toast);
  outer->setContentsMargins(2, 2, 2, 2);
  auto* card = new QFrame(toast);
  set_role(card, "toast");
  auto* inner = new QVBoxLayout(card);
  inner->setContentsMargins(15, 0, 15, 0);
  auto* label = new QLabel(message, card);
  label->setObjectName(QStringLiteral("toast_text"));
  // Messages carry text from outside, such as logins; as plain text, angle brackets in them are
  // shown and not taken for markup.
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(true);
  label->setFont(get_font(14));
  inner->addWidget(label);
  outer->addWidget(card);
  // With a width of 350 and a height of 70 this leaves 20 pixels to the right edge and 30 to the
  // bottom: a window of 1100 by 800 at (0, 0) puts the toast at (730, 700).
  toast->move(x() + width() - 370, y() + height() - 100);
  toast->show();
  auto* life = new QTimer(toast);
  life->setObjectName(QStringLiteral("toast_life"));
  life->setSingleShot(true);
  connect(life, &QTimer::timeout, toast, &QWidget::close);
  life->start(3000);
}

void CorvantisApp::update_connection_status(bool connected, const std::optional<common::OrderedJson>& account_info) {
  // Recorded even when there is no Dashboard to show it.
  mt5_connected = connected;
  if (DashboardPage* d = dashboard()) d->set_connected(connected, account_info);
}

void CorvantisApp::update_account_selector(const std::optional<common::OrderedJson>& config) {
  try {
    // A caller that has just changed the document passes it in; otherwise load_config may answer
    // from its cache.
    const common::OrderedJson doc = config ? *config : load_config();
    DashboardPage* d = dashboard();
    if (d && d->account_selector()) d->account_selector()->load_accounts(doc);
  } catch (const std::exception& e) {
    logger()->debug("Account selector refresh error: {}", e.what());
  }
}

// The selector answers when there is one, with null for an id or a configuration it does not have.
// Without a selector the result describes account 1 with the top-level `trading` section, so
// callers find the same three keys either way.
common::OrderedJson CorvantisApp::get_current_account_info() const {
  common::OrderedJson info = common::OrderedJson::object();
  DashboardPage* d = dashboard();
  if (d && d->account_selector()) {
    AccountSelectorFrame* selector = d->account_selector();
    auto id = selector->get_current_account_id();
    info["account_id"] = id ? common::OrderedJson(*id) : common::OrderedJson();
    info["account_name"] = selector->get_current_account_name();
    auto config = selector->get_account_config();
    info["account_config"] = config ? *config : common::OrderedJson();
    return info;
  }
  const common::OrderedJson doc = load_config();
  info["account_id"] = 1;
  info["account_name"] = "Default Account";
  // The key is tested first because operator[] on a const JSON object must not be used with an
  // absent key.
  info["account_config"] = doc.contains("trading") ? doc["trading"] : common::OrderedJson::object();
  return info;
}

void CorvantisApp::_on_account_changed(const common::OrderedJson& account_info) {
  // value() throws on anything but an object, hence the type test before each use. Data of another
  // type ends as a null id, the name "Unknown" and an empty configuration.
  const common::OrderedJson id = account_info.is_object() ? account_info.value("account_id", common::OrderedJson())
                                                          : common::OrderedJson();
  std::string name = "Unknown";
  if (account_info.is_object() && account_info.contains("account_name"))
    name = common::py_str(account_info["account_name"]);
  const common::OrderedJson config = account_info.is_object()
                                         ? account_info.value("account_config", common::OrderedJson::object())
                                         : common::OrderedJson::object();
  logger()->info("[UI] Account changed: {} (ID {})", name, common::py_str(id));
  // Only pages already built are told. The page names are literals here and must match those in
  // page_names().
  if (AppPage* d = page("Dashboard"))
    d->on_account_selected(common::OrderedJson{{"id", id}, {"name", name}, {"config", config}});
  if (AppPage* s = page("Signals")) s->on_account_changed(id);
  if (AppPage* s = page("Settings")) s->refresh_for_account(id, config);
}

// Translates account events into Dashboard calls, where they have other names: "logout" and
// "cleared" become "disconnected", "saved" becomes "updated", and "changed" stays. Any other event
// type is ignored.
void CorvantisApp::handle_mt5_account_change(const std::string& event_type, const common::OrderedJson& account_data) {
  DashboardPage* d = dashboard();
  if (event_type == "logout" || event_type == "cleared") {
    // Trading is stopped before the connection status is reset. The log line belongs to this
    // branch, so it appears only when something was running.
    if (d && d->is_trading()) {
      d->stop_trading("MT5 account logged out");
      d->add_signal_log("🔌 MT5 account disconnected", "warning");
    }
    update_connection_status(false, std::nullopt);
    if (d) {
      d->handle_account_change("disconnected", account_data);
      d->set_connection_indicator(QStringLiteral("gray"), QStringLiteral("MT5: Not configured"));
      d->set_current_mt5_login(std::nullopt);
    }
    show_notification(QStringLiteral("🔓 MT5 account logged out"));
  } else if (event_type == "changed") {
    const std::string old_login = text_of(account_data, "old_login");
    const std::string new_login = new_login_of(account_data);
    if (d && d->is_trading()) {
      d->stop_trading("Account changed from " + old_login + " to " + new_login);
      d->add_signal_log("🔄 Account switched: " + old_login + " → " + new_login, "warning");
    }
    // Shown as disconnected until the delayed check has looked at the new account.
    update_connection_status(false, std::nullopt);
    if (d) {
      d->handle_account_change("changed", account_data);
      // The Dashboard is looked up again when the timer fires instead of keeping `d` for half a
      // second. With `this` as context, Qt drops the call if the window is destroyed first.
      QTimer::singleShot(500, this, [this] {
        if (DashboardPage* page = dashboard()) page->check_mt5_connection_status();
      });
    }
    show_notification(QStringLiteral("🔄 Account changed to ") + QString::fromStdString(new_login));
  } else if (event_type == "saved") {
    // Saving an account does not stop trading. When the event names no login, the Dashboard is
    // still updated but no message appears.
    const std::string login = new_login_of(account_data);
    if (d) {
      d->handle_account_change("updated", account_data);
      QTimer::singleShot(500, this, [this] {
        if (DashboardPage* page = dashboard()) page->check_mt5_connection_status();
      });
    }
    if (!login.empty())
      show_notification(QStringLiteral("✅ MT5 account %1 configured").arg(QString::fromStdString(login)));
  }
}

// ---------------------------------------------------------------------------
// Shutdown

void CorvantisApp::shutdown() {
  // The exchange lets exactly one call through, so closeEvent and the destructor may both call
  // this. The flag is set before any work, which also makes the delayed start-up steps give up.
  if (shut_down_.exchange(true)) return;
  logger()->info("Shutting down: stopping pages, the updater, the engine and the background workers");
  for (const auto& [name, p] : frames) {
    // Caught page by page, so one that fails does not keep the others, the updater and the engine
    // from being stopped.
    try {
      p->shutdown();
    } catch (const std::exception& e) {
      logger()->error("Error while stopping the {} page: {}", name, e.what());
    }
  }
  if (auto_updater) auto_updater->shutdown();
  // Workers first (their tokens are stopped; a chat-bot start still under
  // way finishes), then the engine: it finishes its pass (waiting at most
  // 5 s) and stops the chat-bot client. A worker stuck in a call that
  // cannot be cut short (a keyring waiting for its password) is not waited
  // for beyond a second; every request to a server ends on its token.
  WorkerPool::instance().shutdown(kWorkerGrace);
  // Asks for the process-wide engine and not the Dashboard's, so it is reached even when the page
  // is a placeholder.
  if (auto engine = trading::engine_instance()) {
    try {
      engine->stop();
      // The chat client runs without trading too: it stops with the program.
      engine->stop_helvobot_client();
    } catch (const std::exception& e) {
      logger()->error("Error while stopping the trading engine: {}", e.what());
    }
  }
}

// True when either the page or the engine says so. The engine is asked as well because it may
// still be running after the page has left its trading state.
bool CorvantisApp::bot_is_trading() const {
  DashboardPage* page = dashboard();
  if (!page) return false;
  if (page->is_trading()) return true;
  const auto engine = page->trading_engine();
  return engine && engine->is_running();
}

// A close is refused while the question is open, while the engine stops, and when the bot trades
// and nobody has confirmed. Otherwise the program is shut down here. After a "yes"
// stop_engine_then_close sets `close_confirmed_` and calls close(), which brings control back here
// and past the question.
void CorvantisApp::closeEvent(QCloseEvent* event) {
  if (!shut_down_.load() && !close_confirmed_) {
    // The question is open, or the engine is stopping: the window closes
    // when that is over.
    if (asking_to_close_ || stopping_to_close_) {
      event->ignore();
      return;
    }
    if (bot_is_trading()) {
      // The answer arrives later through the callback, so this event has to be refused now.
      event->ignore();
      asking_to_close_ = true;
      // The window may be destroyed while the question is open; the QPointer turns null then, and
      // the answer is dropped.
      QPointer<CorvantisApp> self(this);
      ask_yes_no(this, QStringLiteral("Close %1").arg(QLatin1String(APP_NAME)),
                 QStringLiteral("The bot is trading. Closing stops it: open positions stay open at the broker, but "
                                "the bot no longer manages them until you start it again.\n\nStop the bot and close?"),
                 [self](bool yes) {
                   if (!self) return;
                   self->asking_to_close_ = false;
                   if (yes) self->stop_engine_then_close();
                 });
      return;
    }
  }
  // Hidden first, because shutdown blocks the GUI thread while it waits for the workers and the
  // engine, and a frozen window would otherwise stay on the screen.
  hide();
  shutdown();
  event->accept();
}

// Skips the question but not the orderly stop: a trading bot is still stopped on a worker first,
// and the window closes afterwards.
void CorvantisApp::close_without_asking() {
  if (!close_confirmed_ && bot_is_trading()) {
    stop_engine_then_close();
    return;
  }
  // Set before close(), so closeEvent does not ask even if trading begins in between.
  close_confirmed_ = true;
  close();
}

void CorvantisApp::stop_engine_then_close() {
  // A second request while the first is under way is dropped; the callback of the first closes the
  // window.
  if (stopping_to_close_ || shut_down_.load()) return;
  stopping_to_close_ = true;
  logger()->info("Closing: stopping the bot first");
  DashboardPage* page = dashboard();
  // The page leaves its trading state here on the GUI thread; the wait for the engine itself
  // follows on the worker.
  if (page && page->is_trading()) page->stop_trading("Bot stopped: Corvantis is closing");
  // Nothing can start the bot again meanwhile; the window keeps painting
  // and says what it waits for.
  if (QWidget* central = centralWidget()) central->setEnabled(false);
  // A child of the window and not of the central widget, which has just been disabled, so the
  // notice keeps its normal look.
  auto* notice = new QLabel(QStringLiteral("⏳ Stopping the bot before closing...\nThe window closes by itself once it has "
                                           "stopped."),
                            this);
  notice->setObjectName(QStringLiteral("closing_notice"));
  notice->setAlignment(Qt::AlignCenter);
  notice->setFont(get_font(13, QStringLiteral("bold")));
  notice->setStyleSheet(QStringLiteral("QLabel#closing_notice { background: %1; color: %2; border: 2px solid %3;"
                                       " border-radius: 10px; padding: 18px 28px; }")
                            .arg(QLatin1String(BRAND_CARD), QLatin1String(BRAND_TEXT), QLatin1String(BRAND_WARNING)));
  // The notice is in no layout, so its size must be settled before the centre is computed from it.
  notice->adjustSize();
  notice->move((width() - notice->width()) / 2, (height() - notice->height()) / 2);
  notice->show();
  notice->raise();
  // The engine waits for its trading thread (up to 5 s) and its chat client
  // ends its requests: never on the GUI thread.
  run_in_background<bool>(
      this,
      [engine = page ? page->trading_engine() : nullptr](std::stop_token) {
        // The lambda holds a shared pointer, which keeps the engine alive until the stop is over.
        // Without an engine there is nothing to wait for, and the callback closes the window
        // directly.
        if (!engine) return true;
        try {
          engine->stop();
          engine->stop_helvobot_client();
        } catch (const std::exception& e) {
          // An error is logged and the worker still returns, so a failing stop does not leave the
          // window open and disabled. shutdown() asks the engine to stop once more.
          logger()->error("Error while stopping the trading engine: {}", e.what());
        }
        return true;
      },
      [this](bool) {
        // Both flags change before close(): closeEvent refuses while `stopping_to_close_` is set,
        // and `close_confirmed_` takes it past the question.
        stopping_to_close_ = false;
        close_confirmed_ = true;
        close();
      });
}

}  // namespace corvantis::gui

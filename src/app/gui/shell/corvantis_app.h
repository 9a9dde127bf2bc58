#pragma once
// The main window: a sidebar (logo, navigation, help links, the update
// banner) beside the content area that shows one page at a time. Pages are
// built on their first visit; the dashboard is built with the window. The
// window owns the one multi-account manager and the updater, shows toasts,
// and passes terminal-account events on to the dashboard.
//
// Closing the window shuts the program down in order: pages stop their
// timers, the updater cancels its download, the engine stops (with the
// chat-bot client), and every worker is joined. While the bot trades,
// closing asks first; on Yes the engine stops on a worker while the window
// stays up and says so, and the window closes once the engine has stopped.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QMainWindow>
#include <QPointer>
#include <QUrl>

#include "app/common/json_file.h"

class QFrame;
class QGridLayout;
class QLabel;
class QPushButton;
class QStackedWidget;

namespace corvantis::trading {
class MultiAccountManager;
}

namespace corvantis::gui {

class AppPage;
class DashboardPage;
class AutoUpdater;

// The user's account on the account server, as far as the window knows it.
struct ServerAccount {
  std::string key;                 // the account key (a credential; never logged)
  std::string linked_telegram_id;  // may be empty
};

class CorvantisApp : public QMainWindow {
  Q_OBJECT
 public:
  struct Options {
    // The multi-account manager; built with its default folder when null.
    std::shared_ptr<trading::MultiAccountManager> multi_account_manager;
    // Base URL of the account server for the update check.
    std::string api_url;
    // Delay of the start-up hook after construction; negative: never.
    int ready_delay_ms = 100;
  };

  CorvantisApp();
  explicit CorvantisApp(Options options);
  ~CorvantisApp() override;

  // --- members the pages and dialogs use
  bool mt5_connected = false;
  std::unique_ptr<AutoUpdater> auto_updater;
  std::shared_ptr<trading::MultiAccountManager> multi_account_manager;
  QPointer<QWidget> multi_account_dialog;
  QFrame* sidebar = nullptr;
  QGridLayout* sidebar_layout = nullptr;  // row 12 takes the update banner
  std::vector<std::pair<std::string, QPushButton*>> nav_buttons;
  QLabel* signal_badge = nullptr;
  QStackedWidget* main_frame = nullptr;
  std::vector<std::pair<std::string, AppPage*>> frames;  // in first-build order
  std::optional<std::string> account_key;
  std::optional<std::string> linked_telegram_id;

  // The built page of that name, or null.
  AppPage* page(const std::string& name) const;
  DashboardPage* dashboard() const;
  // The account-server record, when the window holds an account key.
  std::optional<ServerAccount> server_account() const;

  // --- navigation
  void show_frame(const std::string& name);
  AppPage* _create_frame(const std::string& name);
  void show_dashboard() { show_frame("Dashboard"); }
  void show_signals() { show_frame("Signals"); }
  void show_settings() { show_frame("Settings"); }
  void show_reports() { show_frame("Reports"); }
  void show_multi_accounts();

  // --- start-up hook (armed by construction)
  void on_app_ready();
  // What the engine gets before its chat-bot client starts: "account_key",
  // "api_server_url", "telegram_user_id", "hardware_id", and the user's own
  // bot from the "telegram" section: "telegram_token" (a secret-store
  // reference), "telegram_chat_id", the three notification switches and
  // "telegram_api_url".
  common::OrderedJson bot_session_settings() const;
  // Merges them into the engine's settings and starts the client on a worker.
  void start_bot_session();
  // The same with a new client (after the chat-bot settings changed).
  void restart_bot_session();

  // --- services
  // Runs `fn` on the GUI thread; callable from any thread. Dropped once the
  // window has gone.
  void thread_safe_call(std::function<void()> fn);
  // A toast of 350 x 70 near the bottom-right corner for 3 s.
  void show_notification(const QString& message);
  void update_connection_status(bool connected, const std::optional<common::OrderedJson>& account_info = std::nullopt);
  void update_account_selector(const std::optional<common::OrderedJson>& config = std::nullopt);
  // {"account_id", "account_name", "account_config"}.
  common::OrderedJson get_current_account_info() const;
  void _on_account_changed(const common::OrderedJson& account_info);
  // "logout", "cleared", "changed" or "saved", with the event's data.
  void handle_mt5_account_change(const std::string& event_type, const common::OrderedJson& account_data);

  // Stops everything the program runs, once (closing the window calls it).
  void shutdown();
  bool is_shut_down() const { return shut_down_.load(); }
  // Closes as a stop signal asks: without the question, but with the engine
  // stopped off the GUI thread first when the bot trades.
  void close_without_asking();
  // Whether the bot trades (or is paused with positions under management).
  bool bot_is_trading() const;
  // True from the user's Yes until the engine has stopped.
  bool is_stopping_to_close() const { return stopping_to_close_; }

  // How help links are opened (true when a browser or mail program was
  // started); tests replace it.
  static void set_url_opener(std::function<bool(const QUrl&)> opener);
  // Opens a link through that opener: true when something was started.
  static bool open_url(const QUrl& url);
  // Opens a help link and says so in a toast; when nothing could be started
  // the toast says that too, and the address goes to the clipboard.
  void open_help_link(const QUrl& url);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void _set_window_icon();
  // Stops the engine and its chat client on a worker, then closes.
  void stop_engine_then_close();
  void run_bot_session(bool restart);
  void create_widgets();
  QWidget* build_logo_block();
  QPushButton* make_nav_button(const std::string& name, const char* icon, int width);
  void add_help_link(int row, const QString& text, const QString& role_colour, const QString& target,
                     bool primary, int margin);

  Options options_;
  QPointer<QObject> self_;
  QWidget* empty_page_ = nullptr;
  std::atomic<bool> shut_down_{false};
  bool asking_to_close_ = false;
  bool stopping_to_close_ = false;
  bool close_confirmed_ = false;
  bool key_loading_ = false;             // the account key is still being read from the secret store
  std::optional<bool> session_waiting_;  // a bot session (restart when true) asked for meanwhile
};

}  // namespace corvantis::gui

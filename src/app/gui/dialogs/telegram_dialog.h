#pragma once
// The chat-bot setup dialog ("Telegram Integration"): the user's account key
// (for the product's remote-control bot and the account server; kept in the
// secret store), and the user's own bot (token, chat id, notification
// choices) whose settings live on the account server when there is a key,
// and on this computer in any case. The dialog loads them when it opens,
// sends a test message through the user's bot, saves them (to the server
// when a key is held, then into the `telegram` section of the configuration
// file, the token going to the secret store), and removes them. The chat id
// is checked before any network call. Every network call runs on a worker
// with a time limit; results come back to the GUI thread and land in the
// status line.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <QDialog>

#include "app/common/json_file.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace corvantis::account_server_client {
class AccountServerClient;
struct ServerTelegramConfig;
}  // namespace corvantis::account_server_client
namespace corvantis::http {
class Client;
}

namespace corvantis::gui {

// The user name of the product's remote-control bot (without "@").
inline constexpr const char* HELVO_BOT_USERNAME = "HelvoTradingBot";
// Sixteen U+2022 bullets: stands for a token that only the server holds.
inline constexpr const char* TOKEN_MASK = "••••••••••••••••";

// What the dialog's fields hold.
struct TelegramForm {
  std::string account_key;  // trimmed; TOKEN_MASK while the stored key is kept
  std::string token;    // trimmed
  std::string chat_id;  // trimmed
  bool notify_trades = true, notify_signals = true, notify_daily = true, notify_errors = true;
  bool allow_status = false, allow_balance = false, allow_positions = false, allow_start_stop = false,
       allow_close = false;
};

// Whether the token field holds a token the user typed (not empty, not the mask).
bool is_new_token(const std::string& token);
// Why a newly typed bot token cannot be one (see plausible_bot_token), or
// nothing when it can or no new token was typed.
std::optional<std::string> bot_token_problem(const std::string& token);
// Why a chat id cannot be one (a whole number, negative for a group, or
// "@" and a channel's user name), or nothing when it can.
std::optional<std::string> chat_id_problem(const std::string& chat_id);
// The body of the save request: chat_id, the four notification and five
// permission values as 1/0, and bot_token only for a newly typed token.
common::OrderedJson telegram_save_body(const TelegramForm& form);
// The `telegram` section a successful save writes: chat_id, bot_token (the
// new token, else the one the section held, else ""), the notification
// values as 1/0 and configured true.
common::OrderedJson telegram_local_section(const TelegramForm& form, const common::OrderedJson& previous_section);
// The status word ("success"/"error") and message of a test, from Telegram's
// reply (absent when the request failed with `error`).
std::pair<std::string, std::string> telegram_test_outcome(const std::optional<common::OrderedJson>& reply,
                                                          const std::string& error);

class TelegramConfigDialog : public QDialog {
  Q_OBJECT
 public:
  struct Options {
    // The account-server client; null: the process-wide one.
    account_server_client::AccountServerClient* server_client = nullptr;
    bool no_server_client = false;  // tests: a dialog without any client
    std::shared_ptr<http::Client> http;  // the test message's client; null: the shared one
    std::string bot_api_url;             // empty: Telegram's
    double load_timeout_s = 10, test_timeout_s = 15, save_timeout_s = 35, remove_timeout_s = 20;
    int load_delay_ms = 100;
  };

  explicit TelegramConfigDialog(QWidget* parent);
  TelegramConfigDialog(QWidget* parent, Options options);

  account_server_client::AccountServerClient* server_client = nullptr;
  QLabel* loading_label = nullptr;
  QLineEdit* account_key_entry = nullptr;  // the user's account key, kept in the secret store
  QLineEdit* token_entry = nullptr;
  QCheckBox* show_token = nullptr;
  QLineEdit* chat_entry = nullptr;
  QCheckBox* notify_trades = nullptr;
  QCheckBox* notify_signals = nullptr;
  QCheckBox* notify_daily = nullptr;
  QCheckBox* notify_errors = nullptr;
  QCheckBox* allow_status = nullptr;
  QCheckBox* allow_balance = nullptr;
  QCheckBox* allow_positions = nullptr;
  QCheckBox* allow_start_stop = nullptr;
  QCheckBox* allow_close = nullptr;
  QLabel* status_label = nullptr;
  QPushButton* test_btn = nullptr;
  QPushButton* save_btn = nullptr;
  QPushButton* remove_btn = nullptr;
  QTimer* close_timer = nullptr;

  TelegramForm form() const;

  void create_widgets();
  void toggle_token_visibility();
  void load_server_config();
  void apply_server_config(const std::optional<account_server_client::ServerTelegramConfig>& config);
  void test_telegram();
  void save_to_server();
  // What a save did, found on a worker (the secret store may wait for
  // the user) and shown on the GUI thread.
  struct SaveOutcome {
    enum class Key { kept, held_for_run, refused } key = Key::kept;
    bool to_server = false;  // an account key exists: the server was asked
    bool server_ok = false;
    std::string server_message;
    std::optional<std::string> local_error;  // the local section was not written
  };
  void handle_save_outcome(const SaveOutcome& outcome);
  void remove_config();
  void handle_remove_result(bool success, const std::string& message);

  // Opens a link in the browser; when none opens, the address goes to the
  // clipboard and the status line says so.
  void open_link(const QString& address);

 Q_SIGNALS:
  // Each outcome shown in the status line (load, test, save, removal).
  void status_shown(const QString& text);
  // The settings changed on this computer (saved or removed): the chat bot
  // should start again with them.
  void saved();

 private:
  void set_status(const QString& text, const char* color);
  // Fills the fields from the "telegram" section; false when it holds none.
  bool apply_local_section();
  Options options_;
};

}  // namespace corvantis::gui

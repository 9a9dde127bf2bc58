#pragma once
// The account server's address, this machine's identifier, and the calls
// that read, write and delete the user's chat-bot settings stored there
// ("/api/telegram-config").
//
// The user's key is the credential: a header ("X-License-Key") on reads, the
// body member "license_key" on writes and deletes, never a query parameter.
// A reply longer than 64 KiB is not read: it counts as no reply.
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "platform/http/http_client.h"

namespace corvantis::account_server_client {

// The product's API server: the built-in base address of every account-server
// client (the GUI's API_URL holds the same value).
inline constexpr const char* DEFAULT_SERVER_URL = "https://api.corvantis.app";

// A base URL taken from the environment variable `variable` when it is set to
// a URL the HTTP layer accepts (https, or http to a loopback address);
// otherwise `fallback`. A value that is set but refused (empty, plain http to
// another machine, no URL) is ignored with a warning on `log`; the effective
// host is logged at info as "<what> host: <host>".
std::string server_url_from_env(const char* variable, const std::string& fallback, spdlog::logger& log,
                                const char* what = "Account server");

// ACCOUNT_SERVER_URL: CORVANTIS_ACCOUNT_SERVER (as above) or the built-in
// address; read once, on first use.
const std::string& account_server_url();

// An opaque identifier of this machine, the same on every start: a hash of
// the system's machine id (never the id itself), or a random identifier kept
// in ~/.corvantis when the system has none.
std::string compute_hardware_id();

// The server's record of the user's chat-bot settings, with the defaults of
// absent fields applied; `raw` is the reply as received.
struct ServerTelegramConfig {
  bool configured = false;
  nlohmann::json chat_id;  // text or number; null when absent
  bool bot_token_set = false;
  bool notify_trades = true;
  bool notify_signals = true;
  bool notify_daily_summary = true;
  bool notify_errors = true;
  bool allow_status = false;
  bool allow_balance = false;
  bool allow_positions = false;
  bool allow_start_stop = false;
  bool allow_close_positions = false;
  std::optional<std::string> error;
  nlohmann::json raw = nlohmann::json::object();

  // Truth of each field as Python would take it (true, non-zero, non-empty).
  static ServerTelegramConfig from_json(const nlohmann::json& reply);
};

// (success, message) of a write or a delete.
struct ConfigCallResult {
  bool success = false;
  std::string message;
};

// Where the user's key lives in the secret store.
inline constexpr const char* ACCOUNT_KEY_SECRET = "account_server/account_key";

// Text of the refusals that name no reason of their own.
inline constexpr const char* NO_ACCOUNT_KEY_TEXT = "No account key available";
inline constexpr const char* ACCESS_DENIED_TEXT = "Access denied by the account server";

class AccountServerClient {
 public:
  // `server_url` empty: account_server_url(). `http` null: the shared
  // libcurl client.
  explicit AccountServerClient(const std::string& server_url = "",
                               std::shared_ptr<http::Client> http = nullptr,
                               std::string hardware_id = "");

  std::string server_url() const;
  // Points the client at another address (the program's setting); refused,
  // with false, unless https or http to this machine.
  bool set_server_url(const std::string& url);
  const std::string& hardware_id() const { return hardware_id_; }

  // The user's key; empty until set. Safe from any thread.
  void set_account_key(std::string key);
  std::string account_key() const;
  // The key kept in the secret store becomes the client's key (nothing
  // changes when the store holds none, or when a key was set meanwhile).
  // True when a key was found.
  bool load_account_key();
  // Keeps `key` (trimmed) in the secret store, an empty one removing it,
  // and makes it the client's key. False when the store refused it; the
  // client then holds it for this run only. A key with a control character
  // is refused: it travels in a header.
  bool save_account_key(const std::string& key);

  // Each call ends at once, with its failure, when `stop` is requested
  // (the program closing), whatever the server does.
  // GET, 15 s: the stored record, or nothing (no key, status other than 200,
  // a reply that is no JSON object, any failure). Nothing is logged.
  std::optional<ServerTelegramConfig> get_telegram_config(std::stop_token stop = {}) const;
  // POST, 30 s: `config` with "license_key" added as its last member.
  // Status 403: (false, the reply's "error" or ACCESS_DENIED_TEXT); any other
  // status: (the reply's "success", its "message", else "error", else
  // "Unknown error"); no reply or a reply that is no JSON object:
  // (false, "Connection error: " + why).
  ConfigCallResult update_telegram_config(nlohmann::ordered_json config, std::stop_token stop = {}) const;
  // DELETE, 15 s, body {"license_key": key}; replies as above.
  ConfigCallResult delete_telegram_config(std::stop_token stop = {}) const;

 private:
  ConfigCallResult write_call(const std::string& method, nlohmann::ordered_json body,
                              std::chrono::milliseconds timeout, std::stop_token stop) const;

  mutable std::mutex url_mutex_;
  std::string server_url_;
  std::string hardware_id_;
  std::shared_ptr<http::Client> http_;
  mutable std::mutex key_mutex_;
  std::string account_key_;
};

// The process-wide client, created on the first call (thread-safe); it lives
// until the process ends.
AccountServerClient& get_account_server_client();

}  // namespace corvantis::account_server_client

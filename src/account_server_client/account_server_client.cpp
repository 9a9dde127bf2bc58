/*
 * Works out the account server's address and this machine's identifier, and sends the chat-bot
 * settings calls to one path on that server. Each call copies the key and the address, each under
 * its own mutex, so neither lock is held while the network is waited on. An empty key ends a call
 * before anything is sent, so one has to be loaded, saved or set beforehand. Replies to reads go
 * through from_json; writes and deletes share write_call. A failed send or parse reaches the
 * caller as an empty optional or a false result, not as an exception.
 */
#include "account_server_client/account_server_client.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "app/common/json_file.h"
#include "app/common/logging.h"
#include "app/common/paths.h"
#include "app/common/pytext.h"
#include "app/common/server_text.h"
#include "platform/secrets/secret_store.h"

namespace corvantis::account_server_client {

namespace {

constexpr auto kReadTimeout = std::chrono::seconds(15);
constexpr auto kWriteTimeout = std::chrono::seconds(30);
constexpr auto kDeleteTimeout = std::chrono::seconds(15);
const char* const kPath = "/api/telegram-config";
// The record and the replies are a few hundred bytes; a longer reply is
// refused before it is read, so no caller ever holds or shows megabytes.
constexpr std::size_t kMaxReplyBytes = std::size_t{64} * 1024;

std::shared_ptr<spdlog::logger> logger() { return common::get_logger("account_server_client"); }

std::string hex(const unsigned char* data, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

std::string sha256_hex(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return hex(md, len);
}

std::string first_line_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  if (in) std::getline(in, line);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return line;
}

// The fallback stands in for an absent member only; one that is present as null goes to truthy
// like any other value.
bool field_true(const nlohmann::json& reply, const char* key, bool fallback) {
  auto it = reply.find(key);
  if (it == reply.end()) return fallback;
  return common::truthy(*it);
}

std::string text_of(const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : common::py_str(v); }

}  // namespace

std::string server_url_from_env(const char* variable, const std::string& fallback, spdlog::logger& log,
                                const char* what) {
  std::string url = fallback;
  const char* value = std::getenv(variable);
  if (value) {
    if (auto refusal = http::url_refusal(value)) {
      log.warn("[WARN] {} ignored: {}", variable, *refusal);
    } else {
      url = value;
    }
  }
  // Where the credentials go is worth a line whenever the environment had a say.
  log.log(value ? spdlog::level::info : spdlog::level::debug, "{} host: {}", what, http::url_host(url));
  return url;
}

const std::string& account_server_url() {
  static const std::string url = server_url_from_env("CORVANTIS_ACCOUNT_SERVER", DEFAULT_SERVER_URL, *logger());
  return url;
}

std::string compute_hardware_id() {
  for (const char* source : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    const std::string id = first_line_of(source);
    // The prefix and the cut are part of the identifier: changing either would give machines a new
    // one. The 64 digits of the hash are cut to 32, the length of the random form below.
    if (!id.empty()) return sha256_hex("corvantis-hardware-id:" + id).substr(0, 32);
  }
  // No machine id: a random identifier kept with the user's files.
  try {
    const auto path = common::user_dir() / "hardware_id";
    std::string id = first_line_of(path);
    // A missing file, a wrong length or a character outside lowercase hex all lead to a new
    // identifier.
    if (id.size() != 32 || id.find_first_not_of("0123456789abcdef") != std::string::npos) {
      std::random_device rd;
      unsigned char bytes[16];
      for (auto& b : bytes) b = static_cast<unsigned char>(rd());
      id = hex(bytes, sizeof bytes);
      // Written before it is returned: if the write throws, the fixed value below is used instead
      // of a random one that would differ at the next start.
      common::write_text_atomic(path, id + "\n");
    }
    return id;
  } catch (const std::exception& e) {
    logger()->warn("[WARN] No machine identifier could be kept: {}", e.what());
    return sha256_hex("corvantis-hardware-id:unknown").substr(0, 32);
  }
}

ServerTelegramConfig ServerTelegramConfig::from_json(const nlohmann::json& reply) {
  ServerTelegramConfig c;
  c.raw = reply;
  // The reply is already in raw here, so one that is no object is kept there while the other
  // fields stay at their defaults.
  if (!reply.is_object()) return c;
  c.configured = field_true(reply, "configured", false);
  if (auto it = reply.find("chat_id"); it != reply.end()) c.chat_id = *it;
  c.bot_token_set = field_true(reply, "bot_token_set", false);
  c.notify_trades = field_true(reply, "notify_trades", true);
  c.notify_signals = field_true(reply, "notify_signals", true);
  c.notify_daily_summary = field_true(reply, "notify_daily_summary", true);
  c.notify_errors = field_true(reply, "notify_errors", true);
  // The permissions fall back to false, unlike the notifications above: a reply that leaves one
  // out grants nothing.
  c.allow_status = field_true(reply, "allow_status", false);
  c.allow_balance = field_true(reply, "allow_balance", false);
  c.allow_positions = field_true(reply, "allow_positions", false);
  c.allow_start_stop = field_true(reply, "allow_start_stop", false);
  c.allow_close_positions = field_true(reply, "allow_close_positions", false);
  if (auto it = reply.find("error"); it != reply.end() && !it->is_null()) c.error = text_of(*it);
  return c;
}

AccountServerClient::AccountServerClient(const std::string& server_url, std::shared_ptr<http::Client> http,
                                         std::string hardware_id)
    : server_url_(server_url.empty() ? account_server_url() : server_url),
      hardware_id_(hardware_id.empty() ? compute_hardware_id() : std::move(hardware_id)),
      http_(http ? std::move(http) : http::default_client()) {}

std::string AccountServerClient::server_url() const {
  std::lock_guard lock(url_mutex_);
  return server_url_;
}

bool AccountServerClient::set_server_url(const std::string& url) {
  if (auto why = http::url_refusal(url)) {
    logger()->warn("[WARN] Account server address ignored: {}", *why);
    return false;
  }
  std::lock_guard lock(url_mutex_);
  server_url_ = url;
  return true;
}

bool AccountServerClient::load_account_key() {
  try {
    auto store = secrets::get_secret_store();
    // The lookup runs before key_mutex_ is taken, so a slow keyring does not block threads that
    // call account_key.
    auto key = store ? store->lookup(ACCOUNT_KEY_SECRET) : std::nullopt;
    if (!key || key->empty()) return false;
    // A key given meanwhile (the keyring may have kept this read waiting)
    // is newer than the stored one.
    std::lock_guard lock(key_mutex_);
    if (account_key_.empty()) account_key_ = *key;
    return true;
  } catch (const std::exception& e) {
    logger()->warn("[WARN] The account key could not be read from the secret store: {}", e.what());
    return false;
  }
}

bool AccountServerClient::save_account_key(const std::string& raw) {
  // For "  ab1\n" b is 2 and e is 4, so three characters from position 2 are kept: "ab1". Blank
  // input gives an empty key, which means removal below.
  std::size_t b = raw.find_first_not_of(" \t\r\n"), e = raw.find_last_not_of(" \t\r\n");
  const std::string key = b == std::string::npos ? "" : raw.substr(b, e - b + 1);
  // Checked after trimming and before anything changes, so a refusal leaves both the current and
  // the stored key alone. Taking the byte as unsigned matters: as a signed char, a UTF-8 byte from
  // 0x80 up would be negative and count as below 0x20.
  if (std::any_of(key.begin(), key.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) return false;
  set_account_key(key);
  try {
    auto store = secrets::get_secret_store();
    if (!store) return false;
    // The comma expression makes a removal report true unless it throws; storing reports its own
    // outcome.
    return key.empty() ? (store->remove(ACCOUNT_KEY_SECRET), true) : store->store(ACCOUNT_KEY_SECRET, key);
  } catch (const std::exception& e) {
    logger()->warn("[WARN] The account key could not be kept in the secret store: {}", e.what());
    return false;
  }
}

void AccountServerClient::set_account_key(std::string key) {
  common::remember_secret(key);
  std::lock_guard lock(key_mutex_);
  account_key_ = std::move(key);
}

std::string AccountServerClient::account_key() const {
  std::lock_guard lock(key_mutex_);
  return account_key_;
}

std::optional<ServerTelegramConfig> AccountServerClient::get_telegram_config(std::stop_token stop) const {
  const std::string key = account_key();
  if (key.empty()) return std::nullopt;
  try {
    http::Request r;
    r.url = server_url() + kPath;
    r.headers = {{"X-License-Key", key}};
    r.timeout = kReadTimeout;
    r.stop = stop;
    r.secrets = {key};
    r.max_body_bytes = kMaxReplyBytes;
    const auto reply = http_->send(r);
    if (reply.status != 200) return std::nullopt;
    auto body = reply.json();  // depth-checked before anything walks it
    if (!body.is_object()) return std::nullopt;
    // Masked before from_json copies it, so error and raw both hold the masked text.
    common::mask_server_json(body, {key});  // the views show its texts
    return ServerTelegramConfig::from_json(body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

ConfigCallResult AccountServerClient::update_telegram_config(nlohmann::ordered_json config,
                                                             std::stop_token stop) const {
  // Tested first because indexing an array or a number with a member name, as done below, would
  // throw.
  if (!config.is_object()) return {false, "Connection error: the settings are not an object"};
  const std::string key = account_key();
  if (key.empty()) return {false, NO_ACCOUNT_KEY_TEXT};
  config["license_key"] = key;  // last member, or in its old place when present
  return write_call("POST", std::move(config), kWriteTimeout, stop);
}

ConfigCallResult AccountServerClient::delete_telegram_config(std::stop_token stop) const {
  const std::string key = account_key();
  if (key.empty()) return {false, NO_ACCOUNT_KEY_TEXT};
  // The double braces make an object of one member; single braces would make an array of two
  // strings.
  nlohmann::ordered_json body = {{"license_key", key}};
  return write_call("DELETE", std::move(body), kDeleteTimeout, stop);
}

// Needs an object with a string "license_key", which both callers provide. The outcome is settled
// in order: a failed send or parse, a reply that is no object, status 403, then the reply's own
// members.
ConfigCallResult AccountServerClient::write_call(const std::string& method, nlohmann::ordered_json body,
                                                 std::chrono::milliseconds timeout, std::stop_token stop) const {
  // What the reply says is shown to the user: masked for the key and for a
  // bot token the settings carry.
  std::vector<std::string> secrets = {body["license_key"].get<std::string>()};
  if (auto it = body.find("bot_token"); it != body.end() && it->is_string()) secrets.push_back(it->get<std::string>());
  auto said = [&](std::string text) { return common::mask_server_text(std::move(text), secrets); };
  nlohmann::json reply;
  long status = 0;
  try {
    http::Request r;
    r.method = method;
    r.url = server_url() + kPath;
    r.headers = {{"Content-Type", "application/json"}};
    // An invalid UTF-8 byte is written as the replacement character; the default handler would
    // throw and the settings would not be sent.
    r.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    r.timeout = timeout;
    r.stop = stop;
    r.secrets = secrets;
    r.max_body_bytes = kMaxReplyBytes;
    const auto response = http_->send(r);
    status = response.status;
    reply = response.json();
  } catch (const std::exception& e) {
    return {false, said(std::string("Connection error: ") + e.what())};
  }
  if (!reply.is_object()) return {false, "Connection error: the server's reply is not a JSON object"};
  // Looked at before "success": status 403 with {"success": true} still gives false.
  if (status == 403) {
    auto it = reply.find("error");
    return {false, it != reply.end() ? said(text_of(*it)) : ACCESS_DENIED_TEXT};
  }
  // The contains test comes first because indexing a missing member of a non-const object would
  // add it as null.
  const bool success = reply.contains("success") && common::truthy(reply["success"]);
  std::string message = "Unknown error";
  // Presence decides, not content: an empty "message" is returned even when "error" holds text.
  if (auto it = reply.find("message"); it != reply.end()) {
    message = said(text_of(*it));
  } else if (auto e = reply.find("error"); e != reply.end()) {
    message = said(text_of(*e));
  }
  return {success, message};
}

AccountServerClient& get_account_server_client() {
  // Built with the default arguments, so the first call may read the environment and the machine
  // id files; the key stays empty until one is loaded or set.
  static AccountServerClient client;
  return client;
}

}  // namespace corvantis::account_server_client

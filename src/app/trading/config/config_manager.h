#pragma once
// The flat trading configuration (`ConfigManager`, with its defaults
// `DEFAULT_CONFIG`), the per-account view of the GUI configuration document,
// and how credentials are kept out of both: a configuration document never
// holds a terminal password or a bot token in the clear, only a reference
// {"secret_store": "<key>"} to the value kept in the secret store.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/common/json_file.h"
#include "app/common/time.h"

namespace corvantis::trading {

using common::OrderedJson;

// ---------------------------------------------------------------------------
// Credentials

// The member of a reference object that names the secret-store key.
inline constexpr const char* SECRET_REF_MEMBER = "secret_store";

// "mt5_password" and "telegram_token": the configuration keys that hold
// credentials.
bool is_credential_key(const std::string& key);
bool is_secret_ref(const OrderedJson& value);
// The secret-store key of a terminal account's password:
// "mt5/<server>/<login>/password".
std::string terminal_password_key(const OrderedJson& login, const OrderedJson& server);
// The secret-store key of the chat-bot token of the global configuration.
inline constexpr const char* TELEGRAM_TOKEN_KEY = "telegram/token";

// Puts a plain credential into the secret store under `store_key` and
// returns the reference that takes its place. A reference, null or empty
// text comes back unchanged. Throws std::runtime_error when the store
// refuses the value. On a thread that must not wait (the GUI thread) the
// value goes to the store's background writer and this returns at once.
OrderedJson protect_secret(const OrderedJson& value, const std::string& store_key);
// The clear text of a credential value: a text as it stands, the stored
// secret of a reference ("" when the store has none; a value still on its
// way to the store counts as stored), "" for anything else.
std::string reveal_secret(const OrderedJson& value);

// ---------------------------------------------------------------------------
// Trading configuration store

// The default trading configuration: 75 members in their fixed order.
const OrderedJson& DEFAULT_CONFIG();

struct TradingConfigStatus {
  int version = 1;
  bool is_valid = false;
  std::string validation_message;
  std::string last_modified;  // zone-less UTC ISO text
  int symbols_count = 0;
  bool adaptive_sizing = false;
  bool drawdown_protection = false;
  bool telegram = false;
  bool performance_tracking = false;

  OrderedJson to_json() const;
};

class ConfigManager {
 public:
  // Loads `config_file` (default "config.json") whole, or starts from the
  // defaults when it is missing or unreadable. The file must lie in the
  // working directory or the per-user folder (~/.corvantis); another path is
  // refused with a warning and "config.json" is used instead.
  explicit ConfigManager(const std::optional<std::string>& config_file = std::nullopt);

  // Writes the configuration to its file (2-space indent, ASCII escapes, no
  // final newline), credentials as secret-store references.
  bool save_config();
  // The member, or nothing / `fallback` when there is none (a member holding
  // null gives null).
  std::optional<OrderedJson> get(const std::string& key) const;
  OrderedJson get(const std::string& key, const OrderedJson& fallback) const;
  bool set(const std::string& key, const OrderedJson& value);
  // Merges the members of `updates` (an object) in their order.
  bool update(const OrderedJson& updates);
  bool reset_to_defaults();
  // (is_valid, message). Raises std::invalid_argument for a rule value that
  // cannot be compared with a number.
  std::pair<bool, std::string> validate() const;
  // Runs validate(), so it raises std::invalid_argument in the same case.
  TradingConfigStatus get_status() const;
  bool export_config(const std::filesystem::path& filepath) const;
  bool import_config(const std::filesystem::path& filepath);

  OrderedJson config() const;
  const std::filesystem::path& config_file() const { return config_file_; }
  int version() const { return 1; }
  common::TimePoint last_modified() const;

 private:
  OrderedJson load_config() const;
  void write_file(const std::filesystem::path& path) const;

  std::filesystem::path config_file_;
  mutable std::mutex mutex_;
  OrderedJson config_;
  common::TimePoint last_modified_;
};

// ---------------------------------------------------------------------------
// Per-account configuration over the GUI configuration document (AppConfig).
// None of these reads or writes a file; the caller stores the document.

enum class AccountMode { MultiAccountEnabled, SingleAccount, MultiAccountDisabled };
// "multi_account_enabled", "single_account", "multi_account_disabled".
const char* to_string(AccountMode mode);
std::optional<AccountMode> parse_account_mode(const std::string& text);

// One element of the document's `accounts` list, as the migration writes it.
struct AccountEntry {
  OrderedJson id = 1;
  std::string name;
  OrderedJson login = "";
  OrderedJson password = "";  // a secret-store reference or "" once protected
  OrderedJson server = "";
  OrderedJson type = "demo";
  OrderedJson broker = "Pepperstone";
  OrderedJson username = "";
  std::string status = "disconnected";
  OrderedJson overrides = OrderedJson::object();

  OrderedJson to_json() const;
};

// How `load_account_config` hands out credentials: as secret-store
// references (the default, for views and exports), or in the clear for the
// one caller that logs in to the terminal.
enum class CredentialAccess { Withheld, Revealed };

AccountMode detect_account_mode(const OrderedJson& config);
// The account's effective flat configuration: the `trading` section (or the
// defaults), the account's overrides, and its credentials as "mt5_" keys.
OrderedJson load_account_config(const OrderedJson& config,
                                const std::optional<OrderedJson>& account_id = std::nullopt,
                                CredentialAccess access = CredentialAccess::Withheld);
// Replaces the account's overrides (null values dropped; credentials stored
// as references). Returns the same document.
OrderedJson& save_account_config(OrderedJson& config, const OrderedJson& account_id,
                                 const OrderedJson& overrides);
// Turns a single-account document into the account-list form. Returns the
// same document.
OrderedJson& auto_migrate_single_to_multi(OrderedJson& config);
std::vector<OrderedJson> get_all_account_ids(const OrderedJson& config);
std::string get_account_name(const OrderedJson& config, const OrderedJson& account_id);

}  // namespace corvantis::trading

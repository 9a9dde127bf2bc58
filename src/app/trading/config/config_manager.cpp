/*
 * Holds the trading configuration as one flat JSON object in memory, credentials in the clear, and
 * writes it to a JSON file in which references to the secret store take their place. Free
 * functions handle a larger configuration with a list of accounts: they work out the account mode,
 * build one account's settings from a shared base, and move a single-account layout into the list.
 * Both halves use protect_secret before a value is written and reveal_secret when it is needed.
 * One mutex guards the class's object and its time of change; the free functions take no lock.
 */
#include "app/trading/config/config_manager.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "app/common/logging.h"
#include "app/common/paths.h"
#include "app/common/pytext.h"
#include "app/common/setting_keys.h"
#include "app/common/trading_settings.h"
#include "platform/secrets/secret_store.h"

namespace fs = std::filesystem;

namespace corvantis::trading {

namespace {

// The logger is fetched on the first call and kept, so nothing is asked of the logging code while
// statics are still being set up.
std::shared_ptr<spdlog::logger> logger() {
  static auto log = common::get_logger("app.trading.config_manager");
  return log;
}

// is_credential_key and the loops that hide or reveal credentials go by this list. A name added
// here also needs its own branch in flat_credential_key, which gives every name but mt5_password
// the Telegram token's store key.
const char* const kCredentialKeys[] = {"mt5_password", "telegram_token"};

// The member, or null when `obj` is not an object or lacks it.
const OrderedJson* member(const OrderedJson& obj, const std::string& key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  // The pointer looks into `obj`. Adding or erasing members there can move the others, so it must
  // not be kept across such a change.
  return it == obj.end() ? nullptr : &*it;
}

bool is_set(const OrderedJson* v) { return v && common::truthy(*v); }

// A value in a log line; credentials never appear in the clear.
std::string loggable(const std::string& key, const OrderedJson& value) {
  if (!is_credential_key(key)) return common::py_str(value);
  if (is_secret_ref(value)) return "<secret store>";
  return common::mask_secret(value.is_string() ? value.get<std::string>() : common::py_str(value));
}

// Replaces a plain credential in `holder` by a reference. Never throws: a
// value the store refuses is dropped (left empty) rather than kept in the
// clear.
void withhold(OrderedJson& holder, const std::string& key, const std::string& store_key) {
  if (!holder.is_object()) return;
  auto it = holder.find(key);
  if (it == holder.end()) return;
  // Null, an empty text and an existing reference come back from protect_secret unchanged, so a
  // second run over the same object changes nothing.
  try {
    *it = protect_secret(*it, store_key);
  } catch (const std::exception& e) {
    logger()->warn("Could not keep {} in the secret store ({}); it is left empty", key, e.what());
    *it = "";
  }
}

// The counterpart of withhold. Only a reference is replaced, and a clear or missing value stays as
// it is. A reference whose key the store does not know becomes an empty text.
void reveal(OrderedJson& holder, const std::string& key) {
  if (!holder.is_object()) return;
  auto it = holder.find(key);
  if (it != holder.end() && is_secret_ref(*it)) *it = reveal_secret(*it);
}

// The secret-store key of a credential of a flat trading configuration.
std::string flat_credential_key(const std::string& key, const OrderedJson& flat) {
  // The key follows the login and server held at the moment of the call, so changing either one
  // files the password under another key. A missing login counts as 0 and a missing server as an
  // empty part: with neither, the key is "mt5//0/password".
  if (key == "mt5_password") {
    const OrderedJson* login = member(flat, "mt5_login");
    const OrderedJson* server = member(flat, "mt5_server");
    return terminal_password_key(login ? *login : OrderedJson(0), server ? *server : OrderedJson(nullptr));
  }
  return TELEGRAM_TOKEN_KEY;
}

// References in a document read from a file become the clear values the
// program works with; plain values are taken as they are.
void reveal_credentials(OrderedJson& doc, const fs::path& file) {
  for (const char* key : kCredentialKeys) {
    const OrderedJson* v = member(doc, key);
    if (!v) continue;
    if (is_secret_ref(*v)) {
      std::string clear = reveal_secret(*v);
      // A lost secret does not stop the load: the credential becomes empty and the warning names
      // the member and the file.
      if (clear.empty())
        logger()->warn("{} of {} is not in the secret store", key, file.string());
      doc[key] = clear;
    } else if (v->is_string() && !v->get<std::string>().empty()) {
      // Reading leaves the file untouched; the clear value is replaced by a reference only when
      // write_file runs.
      logger()->warn("{} is stored in the clear in {}; saving the configuration moves it to the secret store",
                        key, file.string());
    }
  }
}

// Top-level merge: a key present keeps its place, a new key is appended.
void merge_into(OrderedJson& config, const OrderedJson& updates) {
  // Nested objects and lists are replaced whole: {"a": {"x": 1}} merged over {"a": {"x": 0, "y":
  // 2}} leaves {"a": {"x": 1}}. A null is taken over like any other value.
  for (auto it = updates.begin(); it != updates.end(); ++it) config[it.key()] = it.value();
}

// Limits where a requested path may point: a plain file name, or a path inside the working
// directory or the .corvantis folder in the home directory. Another path is not an error;
// config.json is then both read and written in its place.
fs::path checked_config_path(const std::optional<std::string>& requested) {
  if (!requested || requested->empty()) return "config.json";
  fs::path p(*requested);
  if (common::is_plain_file_name(*requested)) return p;
  // If the working directory cannot be determined, `ec` is set and only the user folder is tested.
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if ((!ec && common::is_inside(p, cwd)) || common::is_inside(p, common::home_dir() / ".corvantis"))
    return p;
  logger()->warn("Config file {} lies outside the working directory and the user folder; using config.json",
                    *requested);
  return "config.json";
}

// Reads a member as a number for validate. `absent` applies to a missing member only; a null, a
// text or a list throws. A boolean counts as 1 or 0, so true compares as 1.
double rule_number(const OrderedJson* v, double absent, const char* key) {
  if (!v) return absent;
  if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
  if (v->is_number()) return v->get<double>();
  // The replace handler keeps dump from throwing on invalid UTF-8, which would hide this message
  // behind another error.
  throw std::invalid_argument(fmt::format("{} cannot be compared with a number: {}", key,
                                          v->dump(-1, ' ', false, OrderedJson::error_handler_t::replace)));
}

}  // namespace

// ---------------------------------------------------------------------------
// Credentials

bool is_credential_key(const std::string& key) {
  // Matches the exact name. The plain "password" member of an account is not in the list, so the
  // account functions deal with it by themselves.
  return std::find(std::begin(kCredentialKeys), std::end(kCredentialKeys), key) != std::end(kCredentialKeys);
}

// Exactly one member, and that one a text. An object with more members is a plain value, and
// protect_secret would store its text.
bool is_secret_ref(const OrderedJson& value) {
  if (!value.is_object() || value.size() != 1) return false;
  auto it = value.find(SECRET_REF_MEMBER);
  return it != value.end() && it->is_string();
}

std::string terminal_password_key(const OrderedJson& login, const OrderedJson& server) {
  // The server is part of the key: one login number can exist at two brokers
  // (or as demo and live), and their passwords must never be swapped.
  const std::string server_text = server.is_null() ? "" : common::py_str(server);
  // Login 1234 on server "Demo-1" gives "mt5/Demo-1/1234/password".
  return "mt5/" + server_text + "/" + common::py_str(login) + "/password";
}

// Returns what may go into a file. Null, an empty text and an existing reference pass through;
// another value is stored under `store_key` and replaced by an object holding just that key. It
// throws when the store refuses a direct write: withhold then empties the value, while write_file
// lets the whole write fail.
OrderedJson protect_secret(const OrderedJson& value, const std::string& store_key) {
  if (value.is_null() || is_secret_ref(value)) return value;
  if (value.is_string() && value.get<std::string>().empty()) return value;
  std::string clear = value.is_string() ? value.get<std::string>() : common::py_str(value);
  if (secrets::on_no_wait_thread()) {
    // A view loading or saving the configuration: the keyring may wait for
    // the user, so the value goes in behind it and the file gets only the
    // reference.
    secrets::store_in_background(store_key, clear);
  } else {
    // reveal_secret looks at waiting values before it asks the store, so an older value still
    // waiting under this key would hide the one stored now.
    secrets::forget_pending(store_key);
    if (!secrets::get_secret_store()->store(store_key, clear))
      throw std::runtime_error("the secret store refused " + store_key);
  }
  OrderedJson ref = OrderedJson::object();
  ref[SECRET_REF_MEMBER] = store_key;
  return ref;
}

// Takes a clear text or a reference, so callers need not know which they hold. Any other value,
// and a key without a stored secret, give an empty text; a missing secret therefore looks the same
// as an empty one.
std::string reveal_secret(const OrderedJson& value) {
  if (value.is_string()) return value.get<std::string>();
  if (!is_secret_ref(value)) return "";
  const std::string key = value[SECRET_REF_MEMBER].get<std::string>();
  // A value handed over in the background may not have reached the store yet. Without this look, a
  // read soon after a save could get the previous secret or none.
  if (auto pending = secrets::pending_secret(key)) return *pending;
  return secrets::get_secret_store()->lookup(key).value_or("");
}

// ---------------------------------------------------------------------------
// Trading configuration store

const OrderedJson& DEFAULT_CONFIG() {
  // The members of a fresh trading configuration file, in its order. Each
  // takes its row's default (under an engine name, converted), so that the
  // file a fresh install starts from never says otherwise than what the
  // readers act on.
  static const OrderedJson defaults = [] {
    // A name added here must exist in one of the three tables searched below, or the first call
    // throws.
    static const char* const keys[] = {"symbols",
                                       "timeframe",
                                       "risk_percent",
                                       "trading_mode",
                                       "max_positions",
                                       "max_positions_per_pair",
                                       "max_trades_per_day",
                                       "max_daily_loss",
                                       "max_daily_loss_usd",
                                       "min_equity_percent",
                                       "confidence_threshold",
                                       "ml_confidence_threshold",
                                       "ml_model_type",
                                       "signal_combination_method",
                                       "basic_min_confidence",
                                       "hybrid_basic_threshold",
                                       "startup_warmup_seconds",
                                       "market_scan_cooldown_seconds",
                                       "multi_bar_confirmation",
                                       "enable_stability_check",
                                       "min_lot_size",
                                       "max_lot_size",
                                       "profit_lock_levels",
                                       "smart_partial_levels",
                                       "enable_smart_partial",
                                       "enable_peak_detection",
                                       "enable_momentum_detection",
                                       "exit_on_peak_reversal",
                                       "exit_on_tired_profit",
                                       "peak_reversion_threshold",
                                       "profit_threshold",
                                       "pip_stops_by_lot",
                                       "hardstop_settings",
                                       "enable_breakeven",
                                       "breakeven_trigger",
                                       "breakeven_lock",
                                       "enable_trailing",
                                       "trailing_start",
                                       "trailing_distance",
                                       "enable_partial_close",
                                       "partial_close_levels",
                                       "enable_profit_lock",
                                       "profit_lock_distance",
                                       "enable_pyramiding",
                                       "pyramid_trigger_pips",
                                       "pyramid_max_adds",
                                       "pyramid_size_factor",
                                       "enable_confidence_scaling",
                                       "confidence_scale_factors",
                                       "min_stop_pips",
                                       "max_stop_pips",
                                       "min_reward_risk_ratio",
                                       "allow_overnight",
                                       "auto_mode_switch",
                                       "trading_start_hour",
                                       "trading_end_hour",
                                       "news_filter_enabled",
                                       "filter_importance",
                                       "block_minutes_before",
                                       "block_minutes_after",
                                       "failure_threshold",
                                       "recovery_threshold",
                                       "recovery_minutes",
                                       "telegram_enabled",
                                       "telegram_token",
                                       "telegram_chat_id",
                                       "performance_tracking",
                                       "track_trades_csv",
                                       "mt5_login",
                                       "mt5_password",
                                       "mt5_server",
                                       "mt5_timeout",
                                       "adaptive_sizing_enabled",
                                       "drawdown_protection",
                                       "allow_multiple_positions_per_pair"};
    OrderedJson d = OrderedJson::object();
    for (const char* key : keys) {
      // The tables are tried in turn and the first hit wins: the setting's own key, then its
      // engine key, whose default is converted by the row's factor, then the engine's own
      // settings. `row` is null when the second test starts and is reused by it.
      if (const common::TradingSetting* row = common::find_trading_setting(key)) {
        d[key] = row->default_value;
      } else if ((row = common::find_by_engine_key(key))) {
        d[key] = common::engine_value(row->default_value, row->engine_factor);
      } else {
        const auto& own = common::ENGINE_OWN_SETTINGS();
        const auto it = std::find_if(own.begin(), own.end(), [key](const auto& r) { return r.key == key; });
        // The list and the tables are both part of the program, so a name found nowhere is a
        // programming error, not bad user data. The throw leaves `defaults` unset, and the next
        // call tries to build it again.
        if (it == own.end()) throw std::logic_error(std::string("no table of settings holds '") + key + "'");
        d[key] = it->default_value;
      }
    }
    return d;
  }();
  return defaults;
}

// The four feature flags are plain fields of the struct but go into a nested "features" object
// here.
OrderedJson TradingConfigStatus::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["version"] = version;
  j["is_valid"] = is_valid;
  j["validation_message"] = validation_message;
  j["last_modified"] = last_modified;
  j["symbols_count"] = symbols_count;
  OrderedJson features = OrderedJson::object();
  features["adaptive_sizing"] = adaptive_sizing;
  features["drawdown_protection"] = drawdown_protection;
  features["telegram"] = telegram;
  features["performance_tracking"] = performance_tracking;
  j["features"] = features;
  return j;
}

// The path is settled before load_config reads it. No lock is needed, as no other thread can have
// the object yet. The time of change starts as the time of loading, not the file's own time.
ConfigManager::ConfigManager(const std::optional<std::string>& config_file)
    : config_file_(checked_config_path(config_file)) {
  config_ = load_config();
  last_modified_ = common::now();
}

// Gives back an object whatever the file holds, which the member lookups and assignments on
// config_ rely on. A file that cannot be used leads to the defaults, in memory only; nothing is
// written over it here.
OrderedJson ConfigManager::load_config() const {
  common::JsonLoadResult loaded = common::load_json_file(config_file_);
  if (loaded.ok() && loaded.doc.is_object()) {
    logger()->info("Config loaded from {}", config_file_.string());
    OrderedJson doc = std::move(loaded.doc);
    reveal_credentials(doc, config_file_);
    return doc;
  }
  // A status other than Unreadable gets no warning, just the info line about the defaults.
  if (loaded.ok())
    logger()->warn("Failed to load config: {} does not hold a JSON object", config_file_.string());
  else if (loaded.status == common::JsonLoadStatus::Unreadable)
    logger()->warn("Failed to load config: {}", loaded.error);
  logger()->info("Using default configuration");
  return DEFAULT_CONFIG();
}

// Works on a copy, so config_ keeps the clear credentials the program uses while the file gets
// references. The caller must hold mutex_. Credentials are protected before the file is written,
// so a refusal by the store throws while the file at `path` is still as it was.
void ConfigManager::write_file(const fs::path& path) const {
  OrderedJson doc = config_;
  for (const char* key : kCredentialKeys) {
    auto it = doc.find(key);
    if (it != doc.end()) *it = protect_secret(*it, flat_credential_key(key, doc));
  }
  common::JsonWriteOptions opts;
  opts.final_newline = false;
  common::write_json_atomic(path, doc, opts);
}

// The lock is held through the secret store and the file write, so a set or update from another
// thread waits and the file shows one state of the configuration.
bool ConfigManager::save_config() {
  std::lock_guard lock(mutex_);
  try {
    write_file(config_file_);
    // Reached only after the write succeeded; a failed save leaves the time as it was.
    last_modified_ = common::now();
    logger()->info("Config saved to {}", config_file_.string());
    return true;
  } catch (const std::exception& e) {
    logger()->error("Failed to save config: {}", e.what());
    return false;
  }
}

// Returns a copy that later changes do not touch. No value means the key is missing; a member that
// holds null comes back as a JSON null.
std::optional<OrderedJson> ConfigManager::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = config_.find(key);
  if (it == config_.end()) return std::nullopt;
  return *it;
}

// The fallback serves a missing key only, so a stored null wins over it. The locking is done by
// the other get.
OrderedJson ConfigManager::get(const std::string& key, const OrderedJson& fallback) const {
  return get(key).value_or(fallback);
}

// Changes the configuration in memory; the file follows with save_config. The value is taken
// unchecked, since validate is a separate call.
bool ConfigManager::set(const std::string& key, const OrderedJson& value) {
  std::lock_guard lock(mutex_);
  try {
    config_[key] = value;
    last_modified_ = common::now();
    logger()->info("Config updated: {} = {}", key, loggable(key, value));
    return true;
  } catch (const std::exception& e) {
    logger()->error("Failed to set config: {}", e.what());
    return false;
  }
}

bool ConfigManager::update(const OrderedJson& updates) {
  std::lock_guard lock(mutex_);
  try {
    // Tested before the merge, so a refused update leaves both config_ and its time of change
    // alone.
    if (!updates.is_object()) throw std::invalid_argument("updates must be a JSON object");
    merge_into(config_, updates);
    last_modified_ = common::now();
    logger()->info("Config updated with {} changes", updates.size());
    return true;
  } catch (const std::exception& e) {
    logger()->error("Failed to update config: {}", e.what());
    return false;
  }
}

// Credentials go back to their defaults too. The file keeps its old content until save_config is
// called.
bool ConfigManager::reset_to_defaults() {
  std::lock_guard lock(mutex_);
  config_ = DEFAULT_CONFIG();
  last_modified_ = common::now();
  logger()->info("Config reset to defaults");
  return true;
}

// Collects every complaint instead of stopping at the first, so the user sees them together. A
// numeric member of the wrong kind is different: rule_number throws and nothing here catches it,
// so callers, get_status among them, must expect an exception.
std::pair<bool, std::string> ConfigManager::validate() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> errors;
  const OrderedJson* symbols = member(config_, "symbols");
  if (!is_set(symbols))
    errors.emplace_back("No symbols configured");
  else if (!symbols->is_array())
    errors.emplace_back("Symbols must be a list");
  if (rule_number(member(config_, "risk_percent"), 0, "risk_percent") <= 0)
    errors.emplace_back("Risk percent must be positive");
  if (rule_number(member(config_, "max_positions"), 0, "max_positions") <= 0)
    errors.emplace_back("Max positions must be positive");
  const OrderedJson* threshold = member(config_, "confidence_threshold");
  // A missing threshold counts as 0 against the lower bound and as 1 against the upper, so it
  // passes both. The bounds themselves are allowed; 1.5 fails the second test.
  if (rule_number(threshold, 0, "confidence_threshold") < 0 || rule_number(threshold, 1, "confidence_threshold") > 1)
    errors.emplace_back("Confidence threshold must be between 0 and 1");
  if (!is_set(member(config_, "mt5_login"))) errors.emplace_back("MT5 login not configured");

  if (errors.empty()) return {true, "Config valid"};
  std::string message;
  // The separator goes before each message except the first, giving "A; B" without a trailing one.
  for (std::size_t i = 0; i < errors.size(); ++i) message += (i ? "; " : "") + errors[i];
  return {false, message};
}

TradingConfigStatus ConfigManager::get_status() const {
  // validate locks mutex_ itself, so it has to run before the lock below is taken, not under it.
  auto [valid, message] = validate();
  std::lock_guard lock(mutex_);
  TradingConfigStatus st;
  st.is_valid = valid;
  st.validation_message = message;
  st.last_modified = common::iso_naive_utc(last_modified_);
  const OrderedJson* symbols = member(config_, "symbols");
  // Symbols of another kind than a list count as 0, so a configuration that fails validation can
  // still be shown.
  st.symbols_count = symbols && symbols->is_array() ? static_cast<int>(symbols->size()) : 0;
  auto flag = [&](const char* key) {
    const OrderedJson* v = member(config_, key);
    return v && common::truthy(*v);
  };
  st.adaptive_sizing = flag("adaptive_sizing_enabled");
  st.drawdown_protection = flag("drawdown_protection");
  st.telegram = flag("telegram_enabled");
  st.performance_tracking = flag("performance_tracking");
  return st;
}

// Uses the same write as save_config, so the exported file holds references, not passwords. They
// resolve only where the secret store has those keys. The time of change stays, as the
// configuration itself did not change.
bool ConfigManager::export_config(const fs::path& filepath) const {
  std::lock_guard lock(mutex_);
  try {
    write_file(filepath);
    logger()->info("Config exported to {}", filepath.string());
    return true;
  } catch (const std::exception& e) {
    logger()->error("Export failed: {}", e.what());
    return false;
  }
}

// Lays the file over the current configuration: members it lacks keep their values. Reading,
// parsing and revealing all come before merge_into, so an import that fails there changes nothing.
// The result stays in memory until save_config.
bool ConfigManager::import_config(const fs::path& filepath) {
  std::lock_guard lock(mutex_);
  try {
    std::ifstream in(filepath, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + filepath.string());
    std::stringstream text;
    text << in.rdbuf();
    in.close();
    // Comes before the parse, so that a file nested too deeply is refused before a document is
    // built from it.
    common::check_json_depth(text.str(), filepath.string());
    OrderedJson doc = OrderedJson::parse(text.str());
    if (!doc.is_object()) throw std::runtime_error(filepath.string() + " does not hold a JSON object");
    reveal_credentials(doc, filepath);
    merge_into(config_, doc);
    last_modified_ = common::now();
    logger()->info("Config imported from {}", filepath.string());
    return true;
  } catch (const std::exception& e) {
    logger()->error("Import failed: {}", e.what());
    return false;
  }
}

// A copy taken under the lock. Its credentials are in the clear, so it must not be logged or
// passed on as it is.
OrderedJson ConfigManager::config() const {
  std::lock_guard lock(mutex_);
  return config_;
}

common::TimePoint ConfigManager::last_modified() const {
  std::lock_guard lock(mutex_);
  return last_modified_;
}

// ---------------------------------------------------------------------------
// Per-account configuration

const char* to_string(AccountMode mode) {
  switch (mode) {
    case AccountMode::MultiAccountEnabled: return "multi_account_enabled";
    case AccountMode::SingleAccount: return "single_account";
    case AccountMode::MultiAccountDisabled: return "multi_account_disabled";
  }
  return "single_account";
}

std::optional<AccountMode> parse_account_mode(const std::string& text) {
  // Compares with to_string, so the texts are kept in one place. A new mode must be added to this
  // list as well, or its text will not parse.
  for (AccountMode m : {AccountMode::MultiAccountEnabled, AccountMode::SingleAccount, AccountMode::MultiAccountDisabled})
    if (text == to_string(m)) return m;
  return std::nullopt;
}

// The password is written as the entry holds it, so whoever fills the entry must put in a
// reference first, as the migration does.
OrderedJson AccountEntry::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["id"] = id;
  j["name"] = name;
  j["login"] = login;
  j["password"] = password;
  j["server"] = server;
  j["type"] = type;
  j["broker"] = broker;
  j["username"] = username;
  j["status"] = status;
  j["overrides"] = overrides;
  return j;
}

namespace {

// The `accounts` list as the operations walk it: absent or falsy is none;
// anything set that is not a list is a failure.
const OrderedJson* account_list(const OrderedJson& config) {
  const OrderedJson* accounts = member(config, "accounts");
  if (!is_set(accounts)) return nullptr;
  if (!accounts->is_array()) throw std::runtime_error("'accounts' is not a list");
  return accounts;
}

// The first entry whose id equals `account_id` (by value and kind).
template <class Json>
Json* find_entry(Json* accounts, const OrderedJson& account_id) {
  // The result points into the list and is good only until the list changes. The walk ends at the
  // first match, so a malformed entry throws only when it stands before that.
  if (!accounts) return nullptr;
  for (auto& entry : *accounts) {
    if (!entry.is_object()) throw std::runtime_error("an account entry is not a mapping");
    auto id = entry.find("id");
    // JSON equality compares numbers by value (1 == 1.0) and never equates a
    // number with a text: the id 1 is not found by "1".
    if (id != entry.end() && *id == account_id) return &entry;
  }
  return nullptr;
}

// The configuration every account starts from: the user's `trading` section,
// or the defaults.
OrderedJson account_base(const OrderedJson& config) {
  // `base` is a copy, so `config` is not changed when a clear credential is moved to the store and
  // replaced by a reference. A `trading` that is not an object passes through here;
  // load_account_config throws when it has to add members to it.
  const OrderedJson* trading = member(config, "trading");
  OrderedJson base = trading ? *trading : DEFAULT_CONFIG();
  for (const char* key : kCredentialKeys) withhold(base, key, flat_credential_key(key, base));
  return base;
}

std::string upper(std::string s) {
  // toupper is undefined for negative values, which a plain char can have, hence the cast to
  // unsigned char first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// More than one listed account decides first, even beside an mt5_account. One entry beside a set
// mt5_account is single mode; one entry without it, or nothing at all, is MultiAccountDisabled. If
// `accounts` is malformed, the answer is SingleAccount rather than an exception.
AccountMode detect_account_mode(const OrderedJson& config) {
  try {
    const OrderedJson* accounts = account_list(config);
    if (accounts && accounts->size() > 1) return AccountMode::MultiAccountEnabled;
    if (is_set(member(config, "mt5_account"))) return AccountMode::SingleAccount;
    return AccountMode::MultiAccountDisabled;
  } catch (const std::exception& e) {
    logger()->warn("Error detecting account mode: {}", e.what());
    return AccountMode::SingleAccount;
  }
}

// Builds one account's settings in layers, the later one winning: the base, the entry's overrides,
// then its connection fields. With risk_percent 1 in the base and 0.5 in the overrides, the
// account gets 0.5. `config` is left unchanged; clear credentials become references in the result,
// and `access` decides whether they are revealed at the end.
OrderedJson load_account_config(const OrderedJson& config, const std::optional<OrderedJson>& account_id,
                                CredentialAccess access) {
  // Each return passes through here, so the result carries references unless Revealed is asked
  // for. The nested mt5_account names its secret "password", which is not in kCredentialKeys, so
  // it is revealed separately.
  auto finish = [access](OrderedJson result) {
    if (access == CredentialAccess::Revealed) {
      for (const char* key : kCredentialKeys) reveal(result, key);
      if (result.is_object() && result.contains("mt5_account")) reveal(result["mt5_account"], "password");
    }
    return result;
  };
  try {
    OrderedJson base = account_base(config);
    AccountMode mode = detect_account_mode(config);
    // The id is not looked up on this path. Single mode can also come from a failed detection, so
    // mt5_account may still be unset, and then the base alone is the answer.
    if (mode == AccountMode::SingleAccount || !account_id) {
      const OrderedJson* single = member(config, "mt5_account");
      if (!is_set(single)) return finish(base);
      if (!base.is_object()) throw std::runtime_error("'trading' is not a mapping");
      OrderedJson account = *single;
      if (account.is_object()) {
        const OrderedJson* login = member(account, "login");
        const OrderedJson* server = member(account, "server");
        // When login and server are present, this is the key the migration uses too, so both
        // layouts share one stored password.
        withhold(account, "password",
                 terminal_password_key(login ? *login : OrderedJson(nullptr), server ? *server : OrderedJson(nullptr)));
      }
      base["mt5_account"] = std::move(account);
      return finish(base);
    }

    const std::string id_text = common::py_str(*account_id);
    const OrderedJson* entry = find_entry(account_list(config), *account_id);
    if (!entry) {
      logger()->warn("Account {} not found, using global config", id_text);
      return finish(base);
    }
    if (!base.is_object()) throw std::runtime_error("'trading' is not a mapping");
    OrderedJson merged = base;
    if (const OrderedJson* overrides = member(*entry, "overrides")) {
      if (!overrides->is_object()) throw std::runtime_error("'overrides' is not a mapping");
      for (auto it = overrides->begin(); it != overrides->end(); ++it) {
        // A null override means "not set" and lets the base value show through; false, 0 and an
        // empty text are real overrides.
        if (it.value().is_null()) continue;
        merged[it.key()] = it.value();
        // Done before the log line reads the member. The account id is part of the key, as in
        // "account/7/telegram_token", so accounts that override the same credential do not
        // overwrite each other's.
        if (is_credential_key(it.key())) withhold(merged, it.key(), "account/" + id_text + "/" + it.key());
        logger()->debug("Applied override for account {}: {} = {}", id_text, it.key(),
                        loggable(it.key(), merged[it.key()]));
      }
    }
    // Copied after the overrides, so an override named mt5_server loses to the entry's own
    // `server`. A null here is copied, unlike a null override.
    for (const char* field : {"login", "password", "server", "type", "broker", "username"}) {
      if (const OrderedJson* v = member(*entry, field)) merged[std::string("mt5_") + field] = *v;
    }
    // Without a password of its own the entry keeps the one from the base or the overrides, which
    // has been withheld already.
    if (entry->contains("password")) {
      const OrderedJson* login = member(*entry, "login");
      const OrderedJson* server = member(*entry, "server");
      withhold(merged, "mt5_password",
               terminal_password_key(login ? *login : OrderedJson(nullptr), server ? *server : OrderedJson(nullptr)));
    }
    return finish(merged);
  } catch (const std::exception& e) {
    logger()->error("Error loading account config: {}", e.what());
    // Starts afresh from the base, since the failed attempt may have been half merged. The caller
    // gets the global settings, and the log is the only sign of the error.
    return finish(account_base(config));
  }
}

// Replaces the entry's overrides as a whole, so one that is not passed again is gone. It changes
// `config` in place and returns the same object; writing it to a file is left to the caller.
// Failures are logged, not thrown.
OrderedJson& save_account_config(OrderedJson& config, const OrderedJson& account_id, const OrderedJson& overrides) {
  const std::string id_text = common::py_str(account_id);
  try {
    if (!config.is_object()) throw std::runtime_error("the configuration is not a mapping");
    if (!config.contains("accounts")) config["accounts"] = OrderedJson::array();
    OrderedJson& accounts = config["accounts"];
    if (!accounts.is_array()) throw std::runtime_error("'accounts' is not a list");
    OrderedJson* entry = find_entry(&accounts, account_id);
    if (!entry) {
      logger()->warn("Account {} not found", id_text);
      return config;
    }
    if (!overrides.is_object()) throw std::runtime_error("overrides must be a mapping");
    // Built apart and assigned last: if the store refuses a credential halfway, the entry keeps
    // its previous overrides.
    OrderedJson clean = OrderedJson::object();
    for (auto it = overrides.begin(); it != overrides.end(); ++it) {
      if (it.value().is_null()) continue;
      // The key has the form load_account_config uses for a clear override, so the same override
      // has one place in the store.
      clean[it.key()] = is_credential_key(it.key())
                            ? protect_secret(it.value(), "account/" + id_text + "/" + it.key())
                            : it.value();
    }
    (*entry)["overrides"] = clean;
    logger()->info("Saved {} overrides for account {}", clean.size(), id_text);
  } catch (const std::exception& e) {
    logger()->error("Error saving account config: {}", e.what());
  }
  return config;
}

// Moves `mt5_account` into a new `accounts` list, in place. A list that already has entries ends
// the call early, so a migrated account is not migrated again. The entry is complete before
// `config` is touched, so a password the store refuses leaves the old layout as it was.
OrderedJson& auto_migrate_single_to_multi(OrderedJson& config) {
  try {
    if (!config.is_object()) throw std::runtime_error("the configuration is not a mapping");
    if (const OrderedJson* accounts = member(config, "accounts")) {
      if (!accounts->is_array() && !accounts->is_object() && !accounts->is_string() && !accounts->is_null())
        throw std::runtime_error("'accounts' is not a list");
      if (!accounts->is_null() && !accounts->empty()) {
        logger()->info("Configuration already in multi-account format, no migration needed");
        return config;
      }
    }
    logger()->info("Auto-migrating single-account configuration to multi-account format...");

    OrderedJson list = OrderedJson::array();
    const OrderedJson* old = member(config, "mt5_account");
    const bool migrate_old = is_set(old);
    if (migrate_old) {
      if (!old->is_object()) throw std::runtime_error("'mt5_account' is not a mapping");
      auto field = [&](const char* key, OrderedJson fallback) {
        const OrderedJson* v = member(*old, key);
        return v ? *v : fallback;
      };
      AccountEntry entry;
      entry.login = field("login", "");
      entry.server = field("server", "");
      entry.type = field("type", "demo");
      entry.broker = field("broker", "Pepperstone");
      entry.username = field("username", "");
      // The label tells a live account from a demo one; calling every
      // migrated account "DEMO" would mislabel real money.
      const bool live = entry.type.is_string() && upper(entry.type.get<std::string>()) == "LIVE";
      // Login 1234 with type "live" gives "Account #1234 (LIVE)"; a missing login is shown as 1.
      entry.name = "Account #" + common::py_str(field("login", 1)) + (live ? " (LIVE)" : " (DEMO)");
      // Protected before to_json copies the entry, so the new list gets a reference in place of
      // the password. Login and server must be filled in by now, as they form the key.
      entry.password = protect_secret(field("password", ""), terminal_password_key(entry.login, entry.server));
      list.push_back(entry.to_json());
      logger()->info("Migrated old account: {}", entry.name);
    }
    // `old` points into `config` and is invalid from here on, which is why its test was kept in
    // `migrate_old` and its fields were copied above.
    if (migrate_old) config.erase("mt5_account");
    config["accounts"] = list;
    config["migration_timestamp"] = common::iso_naive_utc(common::now());
    common::DateTime t = common::to_utc(common::now());
    config["migration_note"] =
        fmt::format("Auto-migrated from single to multi-account format on {} {:02d}:{:02d}:{:02d}",
                    common::iso_date(t), t.hour, t.minute, t.second);
    logger()->info("Migration complete: {} account(s) migrated", list.size());
  } catch (const std::exception& e) {
    logger()->error("Error during auto-migration: {}", e.what());
  }
  return config;
}

// Gives one id per entry, in list order. In single mode, or when the list is malformed, the answer
// is the one id 1.
std::vector<OrderedJson> get_all_account_ids(const OrderedJson& config) {
  try {
    if (detect_account_mode(config) == AccountMode::SingleAccount) return {1};
    std::vector<OrderedJson> ids;
    if (const OrderedJson* accounts = account_list(config)) {
      int position = 0;
      for (const auto& entry : *accounts) {
        // Counts every entry, also those with an id: a first entry with id 7 and a second without
        // one give 7 and 2.
        ++position;
        if (!entry.is_object()) throw std::runtime_error("an account entry is not a mapping");
        auto id = entry.find("id");
        ids.push_back(id != entry.end() ? *id : OrderedJson(position));
      }
    }
    return ids;
  } catch (const std::exception& e) {
    logger()->error("Error getting account IDs: {}", e.what());
    return {1};
  }
}

// In single mode the name is "Account #1" whatever id is asked for. Otherwise the entry's own name
// is used, and the id makes up the name when the entry or its name is missing or the lookup fails.
std::string get_account_name(const OrderedJson& config, const OrderedJson& account_id) {
  std::string fallback = "Account #" + common::py_str(account_id);
  try {
    if (detect_account_mode(config) == AccountMode::SingleAccount) return "Account #1";
    const OrderedJson* entry = find_entry(account_list(config), account_id);
    if (!entry) return fallback;
    const OrderedJson* name = member(*entry, "name");
    return name ? common::py_str(*name) : fallback;
  } catch (const std::exception& e) {
    logger()->error("Error getting account name: {}", e.what());
    return fallback;
  }
}

}  // namespace corvantis::trading

#pragma once
// Several terminal accounts side by side: their records and lifecycle
// statuses, the registry file that keeps them across runs
// (~/.corvantis/accounts/account_registry.json), their live metrics, the
// per-account and system-wide daily loss limits, and the choice of an account
// for a signal.
//
// Sharing. The manager hands out its own records (`AccountConfig`,
// `AccountMetrics`) through shared pointers: they stay valid after an account
// is removed, and a change made through one is the manager's change. Every
// public operation holds the manager's one re-entrant `lock()`; code outside
// the manager that reads or writes fields of a record it received, or walks
// one of the maps, holds the same lock:
//
//     { std::scoped_lock hold(manager->lock()); record->current_equity = equity; }
//
// Passwords. `AccountConfig::password` is held in memory for terminal logins
// only. The registry file never holds it: it lives in the secret store under
// the account's server and login (`terminal_password_key`, the key the
// configuration store uses too). No JSON form, summary or log line carries it.
//
// The secret store may wait for the user (a locked keyring asks for its
// password), so the manager never calls it on the caller's thread nor while
// its lock is held: its own keeper thread reads the passwords of a loaded
// registry and stores the new ones a save brings, one call at a time, and
// takes the lock only to record each answer. A password read at start-up
// therefore arrives shortly after construction; code that is about to log in
// waits for it with `wait_for_secrets` (never on the GUI thread). A save
// does not wait for the store either: the entry of an account whose new
// password the store has not kept yet carries "password_pending": true,
// which the save after the store's answer removes, so that a stop in between
// leaves a start that says so (`password_keeping`) rather than an account
// that logs in without its password. The mark says that the registry's
// password is newer than what the store holds: a start never takes the
// store's password of a marked account (it may be the one given before).
// Removing an account removes its password from the store, in order with the
// writes asked before and after it.
//
// Names. The registry file keys each entry by its account id; an entry whose
// "account_id" differs (a hand-edited or damaged file) is known by its key,
// the name the file keeps unique, for its password's state as for the rest.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/common/json_file.h"
#include "app/trading/positions/open_position.h"
#include "platform/mt5/terminal.h"

namespace corvantis::secrets {
struct SecretRead;
}

namespace corvantis::trading {

using common::OrderedJson;

// ---------------------------------------------------------------------------
// Records

// Account lifecycle states; the lower-case text is what the registry stores.
enum class AccountStatus { CREATED, CONNECTED, TRADING, PAUSED, DISABLED, CLOSED };
// "created", "connected", "trading", "paused", "disabled", "closed".
const char* to_string(AccountStatus status);
// Exact, case-sensitive; throws std::invalid_argument for any other text
// ("'active' is not a valid AccountStatus").
AccountStatus parse_account_status(const std::string& text);

// How to assign trading pairs to minimize correlation.
enum class PairAssignment { ROUND_ROBIN, VOLATILITY_WEIGHTED, RISK_WEIGHTED };
const char* to_string(PairAssignment method);  // "round_robin", ...

// The current UTC time as the records stamp it: zone-less ISO text, with
// microseconds unless they are zero ("2025-03-14T09:26:53.589793").
std::string account_timestamp();

// One account's trading day as a report told it: what it made since 00:00
// UTC, open positions included, and what that is a percentage of (the
// equity the day began with). Every view and every daily loss flag of the
// account takes its percentage from here.
struct AccountDay {
  std::string day;   // the UTC date it is of ("2024-06-18")
  double pnl = 0.0;  // since the day began
  double base = 0.0; // the equity the day began with
  // pnl in percent of base; nothing without a base above 0.
  std::optional<double> percent() const;
  // Of the UTC day of `now`: a day's figure ends at the day's roll.
  bool of_day(std::chrono::system_clock::time_point now) const;
};
// The UTC date of `now` ("2024-06-18").
std::string utc_day(std::chrono::system_clock::time_point now);

// Per-account configuration: one per registered account, and the entry of the
// registry file. Build one with the nine required fields set, then call
// `complete()` (the registry reader and the registration do).
struct AccountConfig {
  std::string account_id;        // "ACC_" and at least three digits
  std::int64_t account_number = 0;  // terminal login
  std::string broker_name;
  std::string server_name;
  std::string username;
  std::string password;          // memory only; see the top of this file
  double initial_equity = 0.0;
  double current_equity = 0.0;
  double account_leverage = 0.0;
  double max_daily_loss_pct = 2.0;
  double max_daily_loss_usd = 0.0;  // 0 at construction: derived by complete()
  int max_positions = 4;
  int max_positions_per_pair = 1;
  std::vector<std::string> enabled_pairs;  // six-letter pairs ("EURUSD")
  double min_lot_size = 0.01;
  double max_lot_size = 0.5;
  AccountStatus status = AccountStatus::CREATED;
  std::optional<std::string> created_at;    // set by complete() when absent
  std::optional<std::string> connected_at;  // last entry into CONNECTED
  std::optional<std::string> last_sync;     // last status change that took effect
  double daily_pnl = 0.0;
  double daily_pnl_pct = 0.0;
  bool is_at_loss_limit = false;
  // The balance when the engine's trading started on this account; kept in
  // memory only (not a registry field).
  double starting_daily_equity = 0.0;
  // The day behind daily_pnl, daily_pnl_pct and is_at_loss_limit; in memory
  // only: a figure loaded from the registry has no day and is not known.
  std::optional<AccountDay> day;

  // Its day of `now` as last told; nothing when none is known for that day.
  std::optional<AccountDay> day_of(std::chrono::system_clock::time_point now) const;
  // is_at_loss_limit for the day of `now`: a flag belongs to the day it was
  // raised on, and a flag of an earlier day (or one the registry file kept,
  // of no known day) raises nothing.
  bool at_loss_limit_on(std::chrono::system_clock::time_point now) const;

  // The completion rules of a new record: `created_at` absent -> now (UTC);
  // `max_daily_loss_usd` exactly 0.0 -> initial_equity * max_daily_loss_pct / 100.
  void complete();

  // The field dictionary: the 22 registry keys in order, `status` as its text,
  // never the password.
  OrderedJson to_json() const;
  // Reads a registry entry (without a password: the caller supplies it) and
  // completes the record. A missing "status" is "created"; null
  // "enabled_pairs" is an empty list, and a pair saved in another case or
  // under a broker's name ("eurusd", "EURUSD.r") is read as the pair it
  // names; part of a name ("EUR") stays as saved. Throws std::invalid_argument for an
  // entry that is no object, a missing required key, an unknown key or a bad
  // status text, and nlohmann::json::exception for a value of the wrong type.
  // A "password" key (text, or null for none) is read into `password`
  // (older registries).
  static AccountConfig from_json(const nlohmann::ordered_json& entry);
};

// Live metrics of one account (one entry per account that has been reported).
struct AccountMetrics {
  std::string account_id;
  double equity = 0.0;
  double balance = 0.0;
  double margin_used = 0.0;
  double margin_free = 0.0;
  double margin_level = 0.0;
  int open_positions = 0;
  double open_volume = 0.0;
  double daily_pnl = 0.0;
  int daily_wins = 0;
  int daily_losses = 0;
  double win_rate = 0.0;
  std::optional<std::string> last_trade_time;
  // Set by every metrics report.
  double daily_pnl_pct = 0.0;
  double margin_percentage = 0.0;
  std::optional<std::string> last_update;
  // The day behind daily_pnl and daily_pnl_pct; nothing while it is not known.
  std::optional<AccountDay> day;

  // The sixteen fields above, in order.
  OrderedJson to_json() const;
};

// Open positions per account. Nothing in the manager fills it; the system
// metrics count its entries.
struct PositionTracker {
  std::string account_id;
  std::map<std::int64_t, OpenPosition> positions;  // by ticket
};

// What `register_account` returns.
struct RegistrationResult {
  bool success = false;
  std::string message;
  std::shared_ptr<AccountConfig> record;  // the manager's own record; null on failure
};

// For the risk dashboard and the multi-account panel.
struct RiskSummary {
  double system_daily_pnl = 0.0;
  double system_daily_pnl_pct = 0.0;
  // Whether every account's day is known today: otherwise the two figures
  // above are no figures of the day (a view shows them as not known) and
  // the system's loss limit is not measured.
  bool system_day_known = false;
  // The accounts whose day is not known today, in registry order.
  std::vector<std::string> days_not_known;
  bool system_at_loss_limit = false;
  double total_system_equity = 0.0;
  std::vector<std::string> accounts_at_limit;
  std::vector<std::string> active_accounts;  // ids of the accounts in TRADING
  int total_accounts = 0;

  OrderedJson to_json() const;
};

struct SystemMetrics {
  int total_accounts = 0;
  int active_accounts = 0;  // count of the accounts in TRADING
  double total_equity = 0.0;
  int total_positions = 0;
  double system_daily_pnl = 0.0;  // 0 while the system's day is not known
  bool system_day_known = false;  // as RiskSummary's
  bool is_at_loss_limit = false;
  std::vector<OrderedJson> accounts;  // field dictionaries (no password)

  OrderedJson to_json() const;
};

struct RiskLimitCheck {
  bool system_at_limit = false;
  double system_daily_pnl_pct = 0.0;
  std::vector<std::string> accounts_at_limit;
  double total_equity = 0.0;
  double total_daily_pnl = 0.0;

  OrderedJson to_json() const;
};

// ---------------------------------------------------------------------------
// The engine of an account

// What the manager asks of the engine that works an account. The trading
// engine implements it; `add_engine` ties one to an account. Views that need
// more of the engine cast to the engine type.
class AccountEngine {
 public:
  virtual ~AccountEngine() = default;
  // The open positions of the engine's account.
  virtual std::vector<OpenPosition> get_positions() = 0;
  // Whether one of them is in the six-letter pair (see position_in_pair).
  virtual bool has_position(const std::string& symbol);
};

// A position's terminal symbol is in the pair when the two are equal, or when
// the symbol's letters and digits, upper-cased, hold the pair's: a broker's
// decoration is no other pair (EUR.USD, EURUSD.r, EURUSDm and mEURUSD are
// all EURUSD).
bool position_in_pair(const std::string& position_symbol, const std::string& pair);

// ---------------------------------------------------------------------------
// A terminal login on a connection of its own

struct TerminalLoginTest {
  bool logged_in = false;
  mt5::LastError error;                     // why the login failed
  std::optional<mt5::AccountInfo> account;  // after a login; none when the terminal gave none
  int positions_count = 0;                  // when asked for; 0 when the terminal gave none
};

// Logs in to the account on a second connection of the process's terminal
// (never the one the engine trades on), reads the account and, when asked,
// counts its positions, then ends that connection. A refused login leaves the
// connection as it is. Throws std::runtime_error when there is no terminal
// client or it offers no second connection.
TerminalLoginTest test_terminal_login(std::int64_t login, const std::string& password,
                                      const std::string& server, bool count_positions = false,
                                      int timeout_ms = 15000);

// ---------------------------------------------------------------------------
// The manager

class MultiAccountManager {
 public:
  template <class T>
  using IdMap = nlohmann::ordered_map<std::string, T>;  // insertion order
  using AccountMap = IdMap<std::shared_ptr<AccountConfig>>;
  using EngineMap = IdMap<std::shared_ptr<AccountEngine>>;
  using MetricsMap = IdMap<std::shared_ptr<AccountMetrics>>;
  using TrackerMap = IdMap<PositionTracker>;

  // Daily loss limits, in percent (compared as at or below their negatives).
  static constexpr double ACCOUNT_DAILY_LOSS_LIMIT_PCT = 2.0;
  static constexpr double SYSTEM_DAILY_LOSS_LIMIT_PCT = 5.0;

  // `config_dir` defaults to ~/.corvantis/accounts. Creates the folder
  // (owner-only) and loads the registry. Throws std::runtime_error only when
  // the folder cannot be created.
  explicit MultiAccountManager(std::optional<std::filesystem::path> config_dir = std::nullopt);
  // Waits a little for the keeper to finish what it was asked; a keeper
  // still waiting on the secret store after that is left to finish alone.
  ~MultiAccountManager();
  MultiAccountManager(const MultiAccountManager&) = delete;
  MultiAccountManager& operator=(const MultiAccountManager&) = delete;

  const std::filesystem::path& config_dir() const { return config_dir_; }
  const std::filesystem::path& registry_file() const { return registry_file_; }

  // The one lock of the manager (re-entrant).
  std::recursive_mutex& lock() const { return lock_; }

  // The maps, for code that walks them: hold lock() while using them.
  const AccountMap& accounts() const { return accounts_; }
  const EngineMap& engines() const { return engines_; }
  const MetricsMap& metrics() const { return metrics_; }
  TrackerMap& position_trackers() { return position_trackers_; }
  const TrackerMap& position_trackers() const { return position_trackers_; }

  double system_daily_pnl() const { return 0.0; }
  double system_max_daily_loss() const { return SYSTEM_DAILY_LOSS_LIMIT_PCT; }
  bool is_at_system_loss_limit() const { return false; }
  PairAssignment pair_assignment_method() const { return PairAssignment::ROUND_ROBIN; }

  // False when passwords are kept for this run only (no secret store keeps
  // them across runs); a view tells the user so.
  bool passwords_persistent() const;
  // Waits until the secret store has answered every read and write the
  // manager asked of it so far (the passwords of the loaded registry are
  // then in the records); false when `timeout` passed first. Blocks: never
  // on the GUI thread.
  bool wait_for_secrets(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Whether the account's password is kept where the next start finds it.
  // The registry marks an account whose password is not kept yet
  // ("password_pending"): a stop in between leaves the mark, and the next
  // start says so instead of logging in with none or with an older one.
  // An account without a password is never Kept.
  enum class PasswordKeeping {
    Kept,        // in the secret store, and in the record
    Waiting,     // handed to the secret store, which has not answered the write yet
    Reading,     // being read from the secret store, which has not answered yet
    Locked,      // the keyring is locked: its user did not unlock it when asked
    Unreadable,  // the secret store failed to answer the read
    Missing,     // none to log in with after the next start: the registry says a newer
                 // one was given but never kept, the store refused it, or it holds none
  };
  PasswordKeeping password_keeping(const std::string& account_id) const;
  // Why the account has no password to log in with, in the user's words
  // ("the keyring is locked: unlock it and start again"); nothing when its
  // record holds one.
  std::optional<std::string> password_problem(const std::string& account_id) const;
  // Reads again the passwords the secret store could not give (a locked
  // keyring, a failed read): a locked keyring is asked to unlock once more.
  // Returns at once; wait_for_secrets waits for the answers.
  void read_unread_passwords();
  // False after a start whose registry file could not be read and could not
  // be set aside: saves are refused so that the file is never replaced.
  bool registry_writable() const;

  // --- registry
  // Writes every record (never raises; a failure is logged). Takes the lock.
  void _save_registry();
  // "ACC_" + (largest number among the ids + 1), at least three digits.
  // The caller holds the lock.
  std::string _generate_account_id() const;

  // --- registration and status
  // Tests the login on a connection of its own, then stores a new record
  // with the broker's figures of that login: its equity and leverage, and
  // its balance as the initial equity unless one above 0 is given. The lock
  // is not held during the test login.
  RegistrationResult register_account(std::int64_t account_number, const std::string& broker_name,
                                      const std::string& server_name, const std::string& username,
                                      const std::string& password, double initial_equity,
                                      std::optional<std::vector<std::string>> enabled_pairs = std::nullopt);
  // Replaces the values of the stored record of config.account_id (the
  // manager's record object stays the same) and saves; an unknown id is ignored.
  void update_account(const AccountConfig& config);
  // Any status may follow any other. False for an unknown id or an unchanged
  // status (then nothing is stamped or saved).
  bool set_account_status(const std::string& account_id, AccountStatus new_status,
                          const std::string& reason = "");
  std::shared_ptr<AccountConfig> get_account_status(const std::string& account_id) const;
  // A copy of the record of the login on the server (case ignored), if one
  // is registered.
  std::optional<AccountConfig> account_for(std::int64_t account_number, const std::string& server_name) const;
  // A new list of the manager's records, in registry order.
  std::vector<std::shared_ptr<AccountConfig>> list_accounts() const;
  // Ties an engine to an account (replacing any), sets CONNECTED and saves.
  bool add_engine(const std::string& account_id, std::shared_ptr<AccountEngine> engine);
  // Takes an account out of the registry and out of every map, and saves.
  // False when the id is not registered. The engine, if any, keeps running.
  // Its password leaves the secret store too, after every write asked for
  // before (and before any asked after: a registration of the same account
  // right after keeps its new password), unless another registered account
  // logs in with the same item or `still_used` says something else does;
  // `still_used` is asked on the keeper's thread, never the caller's.
  bool remove_account(const std::string& account_id, std::function<bool()> still_used = {});

  // --- live metrics and loss limits
  std::shared_ptr<AccountMetrics> get_account_metrics(const std::string& account_id) const;
  // Stores one report (creating the entry on first use) and returns true.
  // The day, as record_day takes it. The balance is the account's own, never
  // its equity: a report that does not tell it keeps the one told before.
  bool update_account_metrics(const std::string& account_id, double equity, const std::optional<AccountDay>& day,
                              int positions_count, double margin_used, double free_margin,
                              std::optional<double> balance = std::nullopt);
  // The account's day onto its metrics (when it has any) and its record: daily_pnl, its
  // percentage of the day's start equity and is_at_loss_limit. A day not
  // told (nothing) keeps a figure of the same UTC day and ends one of an
  // earlier day: a day not known shows as not known and sets no limit.
  // Returns the day that stands.
  std::optional<AccountDay> record_day(const std::string& account_id, const std::optional<AccountDay>& day);
  // (the accounts' day P/L summed, that sum in percent of what they began
  // the day with); (0, 0) while the system's day is not known.
  std::pair<double, double> get_system_daily_pnl() const;
  // The same, nothing while an account's day is not known today: a sum with
  // a part not known is not known, and feeds no limit as if that part were
  // $0. Without accounts there is nothing to sum (nothing).
  std::optional<std::pair<double, double>> system_day() const;
  // The accounts whose day is not known today, in registry order.
  std::vector<std::string> days_not_known() const;
  // At or below -SYSTEM_DAILY_LOSS_LIMIT_PCT; false while the system's day
  // is not known.
  bool check_system_loss_limit() const;
  RiskSummary get_risk_summary() const;
  SystemMetrics get_system_metrics() const;

  // --- signal routing
  // The TRADING account, assigned the pair, not at its loss limit, without an
  // open position in it and with margin use below 70 %, that scores highest
  // (100 - margin use, or 50 without metrics, + 10 x confidence); none when
  // no account qualifies. Engines are asked for their positions outside the
  // lock; an engine's failure reaches the caller.
  std::optional<std::string> route_signal_to_account(const std::string& symbol, double confidence) const;

 private:
  void load_registry();
  void migrate_plain_passwords(const std::vector<std::string>& ids);
  // Hands the record's password to the keeper when the store does not hold
  // it yet. The caller holds the lock.
  void keep_password(const AccountConfig& record);
  struct SecretJob;
  class SecretKeeper;
  // An answer of the secret store; takes the lock.
  void secret_answered(const SecretJob& job, bool ok, const secrets::SecretRead& read);

  std::filesystem::path config_dir_;
  std::filesystem::path registry_file_;
  AccountMap accounts_;
  EngineMap engines_;
  TrackerMap position_trackers_;
  MetricsMap metrics_;
  mutable std::recursive_mutex lock_;
  bool registry_writable_ = true;
  // The secret-store key and password last kept for each account, so a save
  // writes to the store only what changed; and those handed to the keeper
  // and not answered yet.
  std::map<std::string, std::pair<std::string, std::string>> kept_passwords_;
  std::map<std::string, std::pair<std::string, std::string>> queued_passwords_;
  // Accounts whose password was given but never kept (marked in the
  // registry at a start, or refused by the store); those whose password is
  // being read; those whose read found a locked keyring or a failed store;
  // and those the registry file marks as pending now.
  std::set<std::string> unkept_passwords_;
  std::set<std::string> reading_passwords_;
  std::map<std::string, PasswordKeeping> unread_passwords_;
  std::set<std::string> marked_in_file_;
  // Asks the keeper for the record's stored password. The caller holds the lock.
  void read_password(const AccountConfig& record);
  bool password_pending(const std::string& account_id) const;
  std::shared_ptr<SecretKeeper> keeper_;
};

// Chooses the account with the highest margin level for a trade in a pair.
class LoadBalancer {
 public:
  explicit LoadBalancer(std::shared_ptr<MultiAccountManager> manager);
  // Passes over accounts that are closed, disabled or paused, at their loss
  // limit, not assigned the pair, or whose engine holds the pair; prefers the
  // highest margin level (1000 without a known level). `ml_confidence` does
  // not enter the choice.
  std::optional<std::string> select_best_account(const std::string& symbol, double ml_confidence) const;

  std::shared_ptr<MultiAccountManager> manager;
};

// Daily loss limits over all account records.
class RiskAggregator {
 public:
  explicit RiskAggregator(std::shared_ptr<MultiAccountManager> manager);
  RiskLimitCheck check_risk_limits() const;
  // An engine's own measure of an account's day (amount and percent of its
  // starting equity) recorded on the account's record: `daily_pnl`,
  // `daily_pnl_pct` and `is_at_loss_limit` (at or below
  // -account_loss_limit_pct). False, with nothing changed, for an unknown id.
  bool update_account_pnl(const std::string& account_id, double daily_pnl, double daily_pnl_pct);

  std::shared_ptr<MultiAccountManager> manager;
  double system_loss_limit_pct = 5.0;
  double account_loss_limit_pct = 2.0;
};

}  // namespace corvantis::trading

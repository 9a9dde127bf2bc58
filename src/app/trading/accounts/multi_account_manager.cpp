/*
 * Keeps the trading accounts in memory and in a registry file, their passwords in the secret
 * store, their daily loss figures, and picks the account for a signal. The maps are guarded by
 * lock_, which must be recursive because methods holding it call others that take it again. Saving
 * writes the records as JSON and hands new passwords to the SecretKeeper, whose single thread
 * makes the slow store calls and reports back through secret_answered. Routing and load balancing
 * copy what they need under the lock and ask the engines for positions after releasing it.
 */
#include "app/trading/accounts/multi_account_manager.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <stdexcept>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "app/common/logging.h"
#include "app/common/money.h"
#include "app/common/paths.h"
#include "app/common/pytext.h"
#include "app/common/time.h"
#include "app/common/trading_settings.h"
#include "app/trading/config/config_manager.h"
#include "platform/secrets/secret_store.h"

namespace fs = std::filesystem;

namespace corvantis::trading {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = common::get_logger("app.trading.multi_account_manager");
  return log;
}

// Indexed by the numeric value of AccountStatus, so the order has to follow the enum. The words
// are also what the registry file holds: changing one makes files saved earlier unreadable.
constexpr const char* kStatusText[] = {"created", "connected", "trading", "paused", "disabled", "closed"};

// Registry keys in field order; the first eight (with the password) have no
// default.
constexpr const char* kRequiredKeys[] = {"account_id",   "account_number", "broker_name",
                                         "server_name",  "username",       "initial_equity",
                                         "current_equity", "account_leverage"};

OrderedJson optional_text(const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }

std::optional<std::string> read_optional_text(const nlohmann::ordered_json& v) {
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

// The key is built from login and server, not from the account id. Records with the same login and
// server therefore share one stored password, which remove_account takes into account.
std::string secret_key(const AccountConfig& record) {
  return terminal_password_key(OrderedJson(record.account_number), OrderedJson(record.server_name));
}

std::string lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char beyond ASCII can have.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The registered record of the same login on the same server (case ignored).
std::shared_ptr<AccountConfig> find_same_account(const MultiAccountManager::AccountMap& accounts,
                                                 std::int64_t account_number, const std::string& server_name) {
  const std::string server = lower(server_name);
  for (const auto& [id, record] : accounts)
    if (record->account_number == account_number && lower(record->server_name) == server) return record;
  return nullptr;
}

RegistrationResult duplicate_result(std::int64_t account_number, const std::string& server_name,
                                    const AccountConfig& found) {
  return {false,
          fmt::format("Account #{} on server '{}' is already registered (ID: {}).", account_number, server_name,
                      found.account_id),
          nullptr};
}

// A pair as a record saved before pairs were checked may hold it: in any
// case, or as the broker's name of the pair ("EURUSD.r", "mEURUSD"). It is
// read as the program's pair it names when it names exactly one; anything
// else (part of a name, "EUR") is kept as saved, and the engine says that
// the account trades none of it.
std::string saved_pair(const std::string& text) {
  std::string upper = text;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  std::vector<std::string> named;
  for (const auto* list : {&common::APPROVED_PAIRS(), &common::DISABLED_PAIRS()})
    for (const auto& pair : *list) {
      if (upper == pair) return pair;
      if (upper.find(pair) != std::string::npos) named.push_back(pair);
    }
  // A text that holds two of the listed pairs is as ambiguous as one that holds none, so both come
  // back unchanged.
  return named.size() == 1 ? named.front() : text;
}

// A null list is read as an empty one. A list with an element that is not a string throws, and the
// entry is refused.
std::vector<std::string> saved_pairs(const nlohmann::ordered_json& v) {
  std::vector<std::string> pairs = v.is_null() ? std::vector<std::string>{} : v.get<std::vector<std::string>>();
  for (auto& pair : pairs) pair = saved_pair(pair);
  return pairs;
}

bool holds_pair(const AccountConfig& record, const std::string& symbol) {
  return std::find(record.enabled_pairs.begin(), record.enabled_pairs.end(), symbol) != record.enabled_pairs.end();
}

}  // namespace

// ---------------------------------------------------------------------------
// Records

const char* to_string(AccountStatus status) { return kStatusText[static_cast<int>(status)]; }

AccountStatus parse_account_status(const std::string& text) {
  // The bound is the number of texts in kStatusText and has to grow with it. An unknown text
  // throws, which makes load_registry refuse the whole file.
  for (int i = 0; i < 6; ++i)
    if (text == kStatusText[i]) return static_cast<AccountStatus>(i);
  throw std::invalid_argument(fmt::format("{} is not a valid AccountStatus", common::py_repr(text)));
}

const char* to_string(PairAssignment method) {
  switch (method) {
    case PairAssignment::ROUND_ROBIN: return "round_robin";
    case PairAssignment::VOLATILITY_WEIGHTED: return "volatility_weighted";
    case PairAssignment::RISK_WEIGHTED: return "risk_weighted";
  }
  return "round_robin";
}

std::string account_timestamp() { return common::iso_naive_utc(common::now()); }

void AccountConfig::complete() {
  // Fills in what a record may lack. A dollar limit of zero counts as not given and is derived
  // from the percentage: 10,000 of initial equity at 2% gives 200. A limit already set is left
  // alone, even if it no longer matches the percentage.
  if (!created_at) created_at = account_timestamp();
  if (max_daily_loss_usd == 0.0) max_daily_loss_usd = initial_equity * (max_daily_loss_pct / 100.0);
}

OrderedJson AccountConfig::to_json() const {
  // Keys are distinct by construction: appended in order without the
  // look-up that operator[] makes for every key (the views' system metrics
  // build one of these per account on every refresh).
  OrderedJson j = OrderedJson::object();
  auto& obj = j.get_ref<OrderedJson::object_t&>();
  // Matches the 22 keys below; from_json refuses a key it does not know, so a new one has to be
  // added there as well. The password is not among them, as it goes to the secret store through
  // keep_password. Neither is `day`, so a record read back from the file has no known day until
  // one is recorded.
  obj.reserve(22);
  obj.emplace_back("account_id", account_id);
  obj.emplace_back("account_number", account_number);
  obj.emplace_back("broker_name", broker_name);
  obj.emplace_back("server_name", server_name);
  obj.emplace_back("username", username);
  obj.emplace_back("initial_equity", initial_equity);
  obj.emplace_back("current_equity", current_equity);
  obj.emplace_back("account_leverage", account_leverage);
  obj.emplace_back("max_daily_loss_pct", max_daily_loss_pct);
  obj.emplace_back("max_daily_loss_usd", max_daily_loss_usd);
  obj.emplace_back("max_positions", max_positions);
  obj.emplace_back("max_positions_per_pair", max_positions_per_pair);
  obj.emplace_back("enabled_pairs", enabled_pairs);
  obj.emplace_back("min_lot_size", min_lot_size);
  obj.emplace_back("max_lot_size", max_lot_size);
  obj.emplace_back("status", to_string(status));
  obj.emplace_back("created_at", optional_text(created_at));
  obj.emplace_back("connected_at", optional_text(connected_at));
  obj.emplace_back("last_sync", optional_text(last_sync));
  obj.emplace_back("daily_pnl", daily_pnl);
  obj.emplace_back("daily_pnl_pct", daily_pnl_pct);
  obj.emplace_back("is_at_loss_limit", is_at_loss_limit);
  return j;
}

// Strict in both directions: a required key that is missing, a key that is not known and a value
// of the wrong type all throw. A password is still accepted, for registries that hold one in the
// clear, but the manager's own "password_pending" mark has to be taken out before the call.
AccountConfig AccountConfig::from_json(const nlohmann::ordered_json& entry) {
  if (!entry.is_object()) throw std::invalid_argument("an account entry is not an object");
  for (const char* key : kRequiredKeys)
    if (!entry.contains(key)) throw std::invalid_argument(fmt::format("missing required key '{}'", key));
  AccountConfig c;
  for (auto it = entry.begin(); it != entry.end(); ++it) {
    const std::string& key = it.key();
    const auto& v = it.value();
    if (key == "account_id") c.account_id = v.get<std::string>();
    else if (key == "account_number") c.account_number = v.get<std::int64_t>();
    else if (key == "broker_name") c.broker_name = v.get<std::string>();
    else if (key == "server_name") c.server_name = v.get<std::string>();
    else if (key == "username") c.username = v.get<std::string>();
    else if (key == "password") c.password = v.is_null() ? std::string() : v.get<std::string>();
    else if (key == "initial_equity") c.initial_equity = v.get<double>();
    else if (key == "current_equity") c.current_equity = v.get<double>();
    else if (key == "account_leverage") c.account_leverage = v.get<double>();
    else if (key == "max_daily_loss_pct") c.max_daily_loss_pct = v.get<double>();
    else if (key == "max_daily_loss_usd") c.max_daily_loss_usd = v.get<double>();
    else if (key == "max_positions") c.max_positions = v.get<int>();
    else if (key == "max_positions_per_pair") c.max_positions_per_pair = v.get<int>();
    else if (key == "enabled_pairs") c.enabled_pairs = saved_pairs(v);
    else if (key == "min_lot_size") c.min_lot_size = v.get<double>();
    else if (key == "max_lot_size") c.max_lot_size = v.get<double>();
    else if (key == "status") c.status = parse_account_status(v.get<std::string>());
    else if (key == "created_at") c.created_at = read_optional_text(v);
    else if (key == "connected_at") c.connected_at = read_optional_text(v);
    else if (key == "last_sync") c.last_sync = read_optional_text(v);
    else if (key == "daily_pnl") c.daily_pnl = v.get<double>();
    else if (key == "daily_pnl_pct") c.daily_pnl_pct = v.get<double>();
    else if (key == "is_at_loss_limit") c.is_at_loss_limit = v.get<bool>();
    else throw std::invalid_argument(fmt::format("unexpected key '{}'", key));
  }
  // Runs after the loop, so the derived dollar limit uses the equity and percentage just read,
  // whatever order the keys had in the file.
  c.complete();
  return c;
}

OrderedJson AccountMetrics::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["account_id"] = account_id;
  j["equity"] = equity;
  j["balance"] = balance;
  j["margin_used"] = margin_used;
  j["margin_free"] = margin_free;
  j["margin_level"] = margin_level;
  j["open_positions"] = open_positions;
  j["open_volume"] = open_volume;
  j["daily_pnl"] = daily_pnl;
  j["daily_wins"] = daily_wins;
  j["daily_losses"] = daily_losses;
  j["win_rate"] = win_rate;
  j["last_trade_time"] = optional_text(last_trade_time);
  j["daily_pnl_pct"] = daily_pnl_pct;
  j["margin_percentage"] = margin_percentage;
  j["last_update"] = optional_text(last_update);
  return j;
}

// system_day_known and days_not_known are not written here, so a zero result in this form can also
// mean that the day is not known.
OrderedJson RiskSummary::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["system_daily_pnl"] = system_daily_pnl;
  j["system_daily_pnl_pct"] = system_daily_pnl_pct;
  j["system_at_loss_limit"] = system_at_loss_limit;
  j["total_system_equity"] = total_system_equity;
  j["accounts_at_limit"] = accounts_at_limit;
  j["active_accounts"] = active_accounts;
  j["total_accounts"] = total_accounts;
  return j;
}

OrderedJson SystemMetrics::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["total_accounts"] = total_accounts;
  j["active_accounts"] = active_accounts;
  j["total_equity"] = total_equity;
  j["total_positions"] = total_positions;
  j["system_daily_pnl"] = system_daily_pnl;
  j["is_at_loss_limit"] = is_at_loss_limit;
  j["accounts"] = OrderedJson::array();
  // The elements are JSON records already, made by AccountConfig::to_json in get_system_metrics.
  for (const auto& a : accounts) j["accounts"].push_back(a);
  return j;
}

OrderedJson RiskLimitCheck::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["system_at_limit"] = system_at_limit;
  j["system_daily_pnl_pct"] = system_daily_pnl_pct;
  j["accounts_at_limit"] = accounts_at_limit;
  j["total_equity"] = total_equity;
  j["total_daily_pnl"] = total_daily_pnl;
  return j;
}

// ---------------------------------------------------------------------------
// The engine of an account

std::string symbol_letters(const std::string& symbol) {
  // Keeps letters and digits only, in upper case, so "EUR.USD" and "eurusd" both become "EURUSD"
  // and can be compared.
  std::string out;
  for (char c : symbol)
    if (std::isalnum(static_cast<unsigned char>(c))) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool position_in_pair(const std::string& position_symbol, const std::string& pair) {
  if (position_symbol == pair) return true;
  // Brokers decorate the pair ("EURUSD.m", "EURUSDm", "mEURUSD", "EUR.USD"):
  // the position is on the pair when its letters hold the pair's.
  const std::string letters = symbol_letters(pair);
  // The check for empty letters is needed because searching for an empty string succeeds at once:
  // a pair without letters or digits would match every position.
  return !letters.empty() && symbol_letters(position_symbol).find(letters) != std::string::npos;
}

bool AccountEngine::has_position(const std::string& symbol) {
  for (const auto& p : get_positions())
    if (position_in_pair(p.symbol, symbol)) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Test login

TerminalLoginTest test_terminal_login(std::int64_t login, const std::string& password, const std::string& server,
                                      bool count_positions, int timeout_ms) {
  // Two kinds of failure leave this function differently. Without a terminal client or a second
  // session it throws; a login the terminal refuses comes back as a result with logged_in false
  // and the terminal's error. A caller has to handle both.
  auto term = mt5::terminal();
  if (!term) throw std::runtime_error("the MetaTrader 5 terminal client is not available");
  auto session = term->open_session();
  if (!session) throw std::runtime_error("the terminal offers no second connection for a test login");
  mt5::InitializeParams params;
  params.login = login;
  params.password = password;
  params.server = server;
  params.timeout_ms = timeout_ms;
  TerminalLoginTest result;
  if (!session->initialize(params)) {
    result.error = session->last_error();
    return result;
  }
  // A login can succeed while the account data stays empty, so `account` has to be tested on its
  // own, as register_account does.
  result.logged_in = true;
  result.account = session->account_info();
  if (count_positions && result.account) {
    auto positions = session->positions_get();
    result.positions_count = positions ? static_cast<int>(positions->size()) : 0;
  }
  session->shutdown();
  return result;
}

// ---------------------------------------------------------------------------
// The keeper of the passwords

struct MultiAccountManager::SecretJob {
  // A job carries copies of all it needs, because the record it was made from may change or be
  // removed before the thread gets to it.
  enum class Kind { Lookup, Store, Remove } kind = Kind::Lookup;
  std::string account_id;
  std::string key;
  std::string password;              // what a Store writes
  std::function<bool()> still_used;  // a Remove is not made when this says so
};

// One thread that makes the manager's secret-store calls, in the order they
// were asked for. It reaches the manager only through `owner_`, which the
// manager clears when it goes; the thread lives on the keeper's shared
// state, so a call that never returns holds nothing else.
class MultiAccountManager::SecretKeeper : public std::enable_shared_from_this<SecretKeeper> {
 public:
  explicit SecretKeeper(MultiAccountManager* owner) : owner_(owner) {}

  // The thread starts with the first job and holds a shared reference to the keeper, so the keeper
  // must already be owned by a shared_ptr when this is called. unanswered_ counts a job from here
  // until its answer has been delivered, hence also while it is being worked on and the queue is
  // empty.
  void post(SecretJob job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    ++unanswered_;
    if (!thread_.joinable()) thread_ = std::thread([self = shared_from_this()] { self->run(); });
    changed_.notify_all();
  }

  bool wait_answered(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return unanswered_ == 0; });
  }

  // The manager is going: no answer reaches it any more. The writes already
  // asked for are still made (a password typed just before closing is not
  // lost), and the caller waits for them at most `grace`.
  void stop(std::chrono::milliseconds grace) {
    {
      // Waits for an answer that is just being delivered. Once the pointer is cleared, run() finds
      // no owner and cannot touch the manager again.
      std::lock_guard hold(owner_mutex_);
      owner_ = nullptr;
    }
    std::unique_lock lock(mutex_);
    // This does not empty the queue: run() ends only when it finds no job left.
    stopping_ = true;
    changed_.notify_all();
    if (!thread_.joinable()) return;
    const bool finished = changed_.wait_for(lock, grace, [&] { return finished_; });
    // Moved out of the member because the keeper may be destroyed later on this very thread, when
    // run() drops the last reference. Destroying a std::thread that is still joinable would end
    // the program.
    std::thread thread = std::move(thread_);
    const std::size_t left = unanswered_;
    lock.unlock();
    if (finished) {
      thread.join();
    } else {
      logger()->warn("[MultiAccountManager] The secret store has not answered {} request(s); not waiting for it",
                     left);
      // The detached thread goes on with its own reference to the keeper, so the mutexes and the
      // queue it uses outlive the manager.
      thread.detach();
    }
  }

 private:
  bool owner_gone() {
    std::lock_guard hold(owner_mutex_);
    return owner_ == nullptr;
  }

  // Works on one job at a time: take it, make the store call with neither mutex held, deliver the
  // answer, count it off. Because no lock is held during the call, post() and the manager's
  // methods do not wait for a slow store or a locked keyring.
  void run() {
    for (;;) {
      SecretJob job;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        // An empty queue after the wait means that stop() was called and the work is done. With
        // jobs left, the thread goes on even while stopping.
        if (jobs_.empty()) {
          finished_ = true;
          changed_.notify_all();
          return;
        }
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      bool ok = false;
      secrets::SecretRead read;
      // A read is of no use once the manager has gone; a write still is.
      if (job.kind != SecretJob::Kind::Lookup || !owner_gone()) {
        // An exception only leaves `ok` false. The answer below is still delivered, since
        // otherwise a lookup would stay marked as being read and the account could not be asked
        // for again.
        try {
          auto store = secrets::get_secret_store();
          if (job.kind == SecretJob::Kind::Lookup) {
            // The configuration keeps terminal passwords under the same
            // keys: one still on its way to the store counts.
            if (auto pending = secrets::pending_secret(job.key)) {
              read.outcome = secrets::SecretRead::Outcome::Found;
              read.value = std::move(*pending);
            } else {
              read = store->read(job.key);
            }
            ok = true;
          } else if (job.kind == SecretJob::Kind::Store) {
            // A Lookup prefers a pending value to the stored one, so a pending value left under
            // this key would hide the password written next.
            secrets::forget_pending(job.key);
            ok = store->store(job.key, job.password);
          } else {
            ok = true;
            // Asked when the removal is about to be made, not when it was requested, so a use of
            // the password that began while the job waited in the queue still keeps it. Without a
            // callback the password is removed. The callback runs on this thread.
            if (!job.still_used || !job.still_used()) {
              secrets::forget_pending(job.key);
              store->remove(job.key);
            }
          }
        } catch (const std::exception& e) {
          logger()->warn("[MultiAccountManager] Secret store unavailable for {}: {}", job.account_id, e.what());
        }
      }
      {
        // Held through the whole call: stop() needs the same mutex, so the manager cannot go while
        // it is handling an answer.
        std::lock_guard hold(owner_mutex_);
        if (owner_) owner_->secret_answered(job, ok, read);
      }
      std::lock_guard lock(mutex_);
      // Counted off only after delivery, so when wait_answered returns true the manager has
      // already taken in the answers.
      --unanswered_;
      changed_.notify_all();
    }
  }

  std::mutex owner_mutex_;  // taken before the manager's lock, never after it
  // Null once the manager has gone, and guarded by owner_mutex_. The fields below it are guarded
  // by mutex_.
  MultiAccountManager* owner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<SecretJob> jobs_;
  std::size_t unanswered_ = 0;
  bool stopping_ = false;
  bool finished_ = false;
  std::thread thread_;
};

// Runs on the keeper's thread, at any time after the job was posted. The account may have been
// removed or given another password since, so each branch compares the job with what the manager
// holds now before changing it.
void MultiAccountManager::secret_answered(const SecretJob& job, bool ok, const secrets::SecretRead& read) {
  std::scoped_lock hold(lock_);
  auto it = accounts_.find(job.account_id);
  if (job.kind == SecretJob::Kind::Lookup) {
    reading_passwords_.erase(job.account_id);
    if (it == accounts_.end()) return;
    AccountConfig& record = *it->second;
    // A password given meanwhile (or a record that changed its login or
    // server) is newer than the stored one.
    if (!record.password.empty() || secret_key(record) != job.key) return;
    // Drops the outcome of an earlier read. If the store simply has no entry, none of the branches
    // below sets a new one, and password_keeping then reports Missing.
    unread_passwords_.erase(job.account_id);
    using Outcome = secrets::SecretRead::Outcome;
    if (!ok || read.outcome == Outcome::Failed) {
      unread_passwords_[job.account_id] = PasswordKeeping::Unreadable;
    } else if (read.outcome == Outcome::Locked) {
      unread_passwords_[job.account_id] = PasswordKeeping::Locked;
      logger()->warn(
          "[MultiAccountManager] The keyring is locked: the password of {} is not read until it is "
          "unlocked",
          job.account_id);
    } else if (read.outcome == Outcome::Found) {
      record.password = read.value;
      // Remembered as kept, so that the next save does not write the password just read back to
      // the store.
      kept_passwords_[job.account_id] = {job.key, read.value};
    }
    return;
  }
  // Nothing to update: remove_account erased the account's password state before it posted the
  // job.
  if (job.kind == SecretJob::Kind::Remove) return;
  const std::pair<std::string, std::string> written{job.key, job.password};
  // Erases the queue entry only if it belongs to this write. When a newer password was queued
  // meanwhile the pair differs, and the account stays pending until the answer to that one
  // arrives.
  if (auto queued = queued_passwords_.find(job.account_id);
      queued != queued_passwords_.end() && queued->second == written)
    queued_passwords_.erase(queued);
  if (ok) {
    if (it != accounts_.end()) {
      kept_passwords_[job.account_id] = written;
      unkept_passwords_.erase(job.account_id);
    }
  } else {
    unkept_passwords_.insert(job.account_id);
    logger()->warn("[MultiAccountManager] The secret store refused the password of {}; it is kept for this run only",
                   job.account_id);
  }
  // The registry loses its mark once the password is kept.
  if (marked_in_file_.count(job.account_id) && !password_pending(job.account_id)) _save_registry();
}

// Either state means that the store is not known to hold the password given last. _save_registry
// turns it into the "password_pending" mark, so the caller has to hold lock_ for the answer to
// stay true.
bool MultiAccountManager::password_pending(const std::string& account_id) const {
  return queued_passwords_.count(account_id) > 0 || unkept_passwords_.count(account_id) > 0;
}

// The order of the tests decides the answer. A queued write comes first, and a refused password is
// tested before the one in memory, because it works for this run and is still missing from the
// store. An id that is not registered gives Kept, as there is nothing left to keep for it.
MultiAccountManager::PasswordKeeping MultiAccountManager::password_keeping(const std::string& account_id) const {
  std::scoped_lock hold(lock_);
  if (queued_passwords_.count(account_id)) return PasswordKeeping::Waiting;
  const auto it = accounts_.find(account_id);
  if (it == accounts_.end()) return PasswordKeeping::Kept;
  if (unkept_passwords_.count(account_id)) return PasswordKeeping::Missing;
  if (!it->second->password.empty()) return PasswordKeeping::Kept;
  if (reading_passwords_.count(account_id)) return PasswordKeeping::Reading;
  if (const auto unread = unread_passwords_.find(account_id); unread != unread_passwords_.end()) return unread->second;
  return PasswordKeeping::Missing;
}

// Says why an account has no password to log in with. A password in memory is enough for no
// problem at all, even if the store refused to keep it, which is where this differs from
// password_keeping.
std::optional<std::string> MultiAccountManager::password_problem(const std::string& account_id) const {
  std::scoped_lock hold(lock_);
  const auto it = accounts_.find(account_id);
  if (it == accounts_.end()) return "it is not registered";
  if (!it->second->password.empty()) return std::nullopt;
  if (unkept_passwords_.count(account_id))
    return "its last password was never kept: remove the account and add it again with its password";
  switch (password_keeping(account_id)) {
    case PasswordKeeping::Waiting:
    case PasswordKeeping::Reading: return "the secret store has not answered yet";
    case PasswordKeeping::Locked: return "the keyring is locked: unlock it and start again";
    case PasswordKeeping::Unreadable: return "the secret store could not be read";
    case PasswordKeeping::Kept:
    case PasswordKeeping::Missing: break;
  }
  return "no password is stored for it: remove the account and add it again with its password";
}

void MultiAccountManager::read_password(const AccountConfig& record) {
  // Admits one lookup per account at a time. secret_answered takes the id out again, after which a
  // new read can be asked for.
  if (!reading_passwords_.insert(record.account_id).second) return;
  keeper_->post({SecretJob::Kind::Lookup, record.account_id, secret_key(record), {}, {}});
}

// Asks again where the last read failed or met a locked keyring. An account for which the store
// had no entry is not in unread_passwords_ and is not asked for again.
void MultiAccountManager::read_unread_passwords() {
  std::scoped_lock hold(lock_);
  for (const auto& [id, record] : accounts_)
    if (record->password.empty() && unread_passwords_.count(id)) read_password(*record);
}

// Must not be called with lock_ held: the keeper needs that lock to deliver its answers, and the
// wait would then run to its timeout.
bool MultiAccountManager::wait_for_secrets(std::chrono::milliseconds timeout) const {
  return keeper_->wait_answered(timeout);
}

// ---------------------------------------------------------------------------
// Registry

MultiAccountManager::~MultiAccountManager() { keeper_->stop(std::chrono::seconds(2)); }

MultiAccountManager::MultiAccountManager(std::optional<fs::path> config_dir)
    : keeper_(std::make_shared<SecretKeeper>(this)) {
  if (config_dir) {
    config_dir_ = *config_dir;
    common::ensure_private_dir(config_dir_);
  } else {
    config_dir_ = common::user_subdir("accounts");
  }
  registry_file_ = config_dir_ / "account_registry.json";
  // Posts the password lookups, so keeper_ has to exist by now. Their answers may still be on the
  // way when the constructor returns.
  load_registry();
  logger()->info("[MultiAccountManager] Initialized with {} registered accounts", accounts_.size());
}

// All or nothing: entries are read into local containers, which replace the members only when
// every entry was accepted. One bad entry refuses the whole file, since a registry loaded without
// it would lose that account at the next save.
void MultiAccountManager::load_registry() {
  auto loaded = common::load_json_file(registry_file_);
  if (loaded.status == common::JsonLoadStatus::Missing) {
    logger()->info("[MultiAccountManager] No existing registry, starting fresh");
    return;
  }
  fs::path aside = loaded.moved_to;
  try {
    if (!loaded.ok()) throw std::runtime_error(loaded.error);
    if (!loaded.doc.is_object()) throw std::runtime_error("the registry is not a JSON object");
    AccountMap read;
    std::vector<std::string> plain_passwords;
    std::set<std::string> marked;
    for (auto it = loaded.doc.begin(); it != loaded.doc.end(); ++it) {
      AccountConfig record;
      try {
        // The mark of a password given but not kept yet is the manager's,
        // not the record's.
        OrderedJson entry = it.value();
        if (entry.is_object())
          if (const auto mark = entry.find("password_pending"); mark != entry.end()) {
            if (!mark->is_boolean()) throw std::invalid_argument("'password_pending' is not true or false");
            if (mark->get<bool>()) marked.insert(it.key());
            entry.erase(mark);
          }
        record = AccountConfig::from_json(entry);
      } catch (const std::exception& e) {
        throw std::runtime_error(fmt::format("entry {}: {}", common::py_repr(it.key()), e.what()));
      }
      // One name for the entry, its record and its password's state: the
      // key, which the file keeps unique (two entries may claim one id).
      if (record.account_id != it.key()) {
        logger()->warn("[MultiAccountManager] Registry entry {} names itself {}; it is known as {}",
                       common::py_repr(it.key()), common::py_repr(record.account_id), common::py_repr(it.key()));
        record.account_id = it.key();
      }
      // A password member that is not null was saved in the clear. The id is noted so that the
      // file is rewritten without it below.
      if (auto pw = it.value().find("password"); pw != it.value().end() && !pw->is_null())
        plain_passwords.push_back(it.key());
      read[it.key()] = std::make_shared<AccountConfig>(std::move(record));
    }
    accounts_ = std::move(read);
    // A marked account has no password kept: what the store holds for it
    // is older than the one given last, and is never taken.
    marked_in_file_ = marked;
    unkept_passwords_ = std::move(marked);
    // The stored passwords come from the keeper, which may have to wait for
    // the user to unlock the keyring.
    for (const auto& [id, record] : accounts_)
      if (record->password.empty() && !unkept_passwords_.count(id)) read_password(*record);
    logger()->info("[MultiAccountManager] Loaded {} accounts from registry", accounts_.size());
    if (!plain_passwords.empty()) migrate_plain_passwords(plain_passwords);
    return;
  } catch (const std::exception& e) {
    logger()->error("[MultiAccountManager] Failed to load registry: {}", e.what());
  }
  // Reached only after a failure, since the try block returns on success. The manager starts with
  // no accounts and no password states.
  accounts_.clear();
  kept_passwords_.clear();
  unkept_passwords_.clear();
  reading_passwords_.clear();
  unread_passwords_.clear();
  marked_in_file_.clear();
  // The file's accounts must survive. A file that parsed but holds a bad
  // entry is set aside here (one that did not parse was set aside by the
  // reader); a file that could not be read at all, or not be moved, stays in
  // place and no save of this run may replace it.
  if (loaded.ok()) aside = common::set_file_aside(registry_file_);
  std::error_code ec;
  // Blocks saving while the file is still in place, or when its existence cannot be determined
  // (`ec` is set). Otherwise the first save would put the empty registry over accounts that could
  // not be read.
  if (aside.empty() && (fs::exists(registry_file_, ec) || ec)) {
    registry_writable_ = false;
    logger()->error("[MultiAccountManager] {} is left as it is; the registry will not be saved in this run",
                    registry_file_.string());
  } else if (!aside.empty()) {
    logger()->warn("[MultiAccountManager] The unreadable registry was kept as {}", aside.string());
  }
}

void MultiAccountManager::migrate_plain_passwords(const std::vector<std::string>& ids) {
  // A password in the clear must not stay on disk until some later save:
  // move it to the secret store and rewrite the file now.
  logger()->warn("[MultiAccountManager] The registry held {} password(s) in the clear; moving them to the secret store",
                    ids.size());
  // The save writes the records without passwords and queues each password for the store. Until
  // the store has accepted one, its entry carries the "password_pending" mark.
  _save_registry();
}

// Every save calls this for every record, so it posts a write only when the pair of key and
// password is neither kept nor queued already; without that, each change of status would go to the
// keyring. As the key is part of the comparison, a record that changes its login or server has its
// password written again under the new key.
void MultiAccountManager::keep_password(const AccountConfig& record) {
  if (record.password.empty()) return;
  std::pair<std::string, std::string> wanted{secret_key(record), record.password};
  if (auto kept = kept_passwords_.find(record.account_id); kept != kept_passwords_.end() && kept->second == wanted)
    return;
  if (auto queued = queued_passwords_.find(record.account_id);
      queued != queued_passwords_.end() && queued->second == wanted)
    return;
  queued_passwords_[record.account_id] = wanted;
  keeper_->post({SecretJob::Kind::Store, record.account_id, std::move(wanted.first), std::move(wanted.second), {}});
}

// An unavailable store counts as not persistent. This asks the store directly on the caller's
// thread, not through the keeper.
bool MultiAccountManager::passwords_persistent() const {
  try {
    return secrets::get_secret_store()->persistent();
  } catch (const std::exception&) {
    return false;
  }
}

bool MultiAccountManager::registry_writable() const {
  std::scoped_lock hold(lock_);
  return registry_writable_;
}

// Failures are logged and not thrown, so callers go on with their change in memory, and a later
// save writes the full state again. Once load_registry has left an unreadable file in place,
// nothing is written for the rest of the run.
void MultiAccountManager::_save_registry() {
  std::scoped_lock hold(lock_);
  if (!registry_writable_) {
    logger()->error("[MultiAccountManager] Failed to save registry: {} could not be read at start and is left as it is",
                    registry_file_.string());
    return;
  }
  try {
    OrderedJson doc = OrderedJson::object();
    std::set<std::string> marked;
    for (const auto& [id, record] : accounts_) {
      doc[id] = record->to_json();
      // Has to come before the pending test below, because this call is what puts a new password
      // in the queue.
      keep_password(*record);
      // Written before the store has kept the password: a stop before it
      // does leaves the account marked, never silently without one.
      if (password_pending(id)) {
        doc[id]["password_pending"] = true;
        marked.insert(id);
      }
    }
    common::JsonWriteOptions opts;
    // A non-finite figure must not turn into null, which the reader refuses.
    opts.bare_nonfinite = true;
    {
      // Taken while lock_ is held, so code that holds this file's mutex must not wait for the
      // manager's lock.
      std::lock_guard file_hold(common::file_mutex(registry_file_));
      common::write_json_atomic(registry_file_, doc, opts);
    }
    // The set describes the marks in the file, so it changes only after the write went through.
    // After a failed write the earlier set stands, and secret_answered still knows that a mark has
    // to be cleared.
    marked_in_file_ = std::move(marked);
    logger()->debug("[MultiAccountManager] Registry saved ({} accounts)", accounts_.size());
  } catch (const std::exception& e) {
    logger()->error("[MultiAccountManager] Failed to save registry: {}", e.what());
  }
}

std::string MultiAccountManager::_generate_account_id() const {
  // Finds the largest number between the first and second underscore of the ids and adds one:
  // ACC_001 and ACC_007 give ACC_008. Gaps are not filled, but the number of a removed account is
  // used again if it was the highest. The result is padded to three digits and grows beyond them
  // after 999.
  long long largest = 0;
  for (const auto& [id, record] : accounts_) {
    auto first = id.find('_');
    if (first == std::string::npos) continue;
    auto second = id.find('_', first + 1);
    std::string piece = id.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    // int() of Python: optional sign and surrounding blanks, digits only.
    auto b = piece.find_first_not_of(" \t");
    auto e = piece.find_last_not_of(" \t");
    // Ids without a number in this place, such as one with only blanks or a lone sign there, take
    // no part in the count.
    if (b == std::string::npos) continue;
    piece = piece.substr(b, e - b + 1);
    std::size_t digits_from = (piece[0] == '+' || piece[0] == '-') ? 1 : 0;
    if (digits_from == piece.size() ||
        !std::all_of(piece.begin() + static_cast<long>(digits_from), piece.end(),
                     [](unsigned char c) { return std::isdigit(c); }))
      continue;
    // A row of digits too long for a long long throws here and is passed over like an id without a
    // number.
    try {
      largest = std::max(largest, std::stoll(piece));
    } catch (const std::exception&) {
      continue;
    }
  }
  return fmt::format("ACC_{:03d}", largest + 1);
}

// ---------------------------------------------------------------------------
// Registration and status

RegistrationResult MultiAccountManager::register_account(std::int64_t account_number, const std::string& broker_name,
                                                         const std::string& server_name, const std::string& username,
                                                         const std::string& password, double initial_equity,
                                                         std::optional<std::vector<std::string>> enabled_pairs) {
  try {
    {
      // This first look spares the user a slow test login that could not lead to a registration.
      // The lock ends with the block, which is why the look is repeated after the login.
      std::scoped_lock hold(lock_);
      if (auto same = find_same_account(accounts_, account_number, server_name))
        return duplicate_result(account_number, server_name, *same);
    }
    // Infinity would pass the "> 0" test further down and be stored as the equity, and NaN would
    // quietly be replaced by the broker's balance, so both are refused here.
    if (!std::isfinite(initial_equity)) throw std::invalid_argument("the initial equity is not a number");

    // The test login runs on a connection of its own and without the lock:
    // the engine keeps its session and its account while this waits for the
    // terminal.
    logger()->info("[MultiAccountManager] Testing MT5 connection to {}...", server_name);
    // Throws when there is no terminal or no second session; the catch at the end turns that into
    // a failed result, so the caller sees a message and no exception.
    auto test = test_terminal_login(account_number, password, server_name);
    if (!test.logged_in) {
      const std::string error = test.error.message();
      logger()->error("[MultiAccountManager] MT5 connection failed: {}", error);
      return {false, "MT5 connection failed: " + error, nullptr};
    }
    if (!test.account) return {false, "Account not found on broker", nullptr};

    std::scoped_lock hold(lock_);
    // Another registration of the same account may have finished meanwhile.
    if (auto same = find_same_account(accounts_, account_number, server_name))
      return duplicate_result(account_number, server_name, *same);
    // The record starts from what the broker says of the account, never
    // from a figure of our own: its equity and leverage, and its balance as
    // the initial equity unless the user gave one.
    const mt5::AccountInfo& broker = *test.account;
    auto record = std::make_shared<AccountConfig>();
    record->account_id = _generate_account_id();
    record->account_number = account_number;
    record->broker_name = broker_name;
    record->server_name = server_name;
    record->username = username;
    record->password = password;
    // Zero or a negative figure counts as not given.
    record->initial_equity = initial_equity > 0 ? initial_equity : broker.balance;
    record->current_equity = broker.equity;
    record->account_leverage = static_cast<double>(broker.leverage);
    // An empty list is treated like none at all, and the record keeps the pairs it starts with.
    if (enabled_pairs && !enabled_pairs->empty()) record->enabled_pairs = *enabled_pairs;
    // Two percent of the initial equity: 10,000 gives 200. With a limit set here, complete() has
    // only the creation time left to fill in.
    record->max_daily_loss_usd = record->initial_equity * 0.02;
    record->complete();
    // Entered in the map before the save, because _save_registry writes what the map holds and
    // posts the new password from there.
    accounts_[record->account_id] = record;
    _save_registry();
    logger()->info("[MultiAccountManager] Registered account {}: {} #{}, equity=${}", record->account_id, broker_name,
                   account_number, common::format_thousands(record->initial_equity, 0));
    return {true, "Account registered successfully: " + record->account_id, record};
  } catch (const std::exception& e) {
    logger()->error("[MultiAccountManager] Error registering account: {}", e.what());
    return {false, std::string("Error: ") + e.what(), nullptr};
  }
}

std::optional<AccountConfig> MultiAccountManager::account_for(std::int64_t account_number,
                                                              const std::string& server_name) const {
  // Returns a copy made under the lock, so the caller can read it later without holding anything.
  // Changes to the copy reach the registry only through update_account.
  std::scoped_lock hold(lock_);
  if (const auto record = find_same_account(accounts_, account_number, server_name)) return *record;
  return std::nullopt;
}

void MultiAccountManager::update_account(const AccountConfig& config) {
  std::scoped_lock hold(lock_);
  auto it = accounts_.find(config.account_id);
  if (it == accounts_.end()) return;
  // The caller may pass a changed copy or the live record itself; in the second case there is
  // nothing to copy and the call only saves. An id that is not registered was ignored above, so
  // this cannot add an account.
  if (it->second.get() != &config) *it->second = config;
  _save_registry();
  logger()->debug("Account {} updated: status={}", config.account_id, to_string(it->second->status));
}

// Returns true only when the status really changed. An unknown id and a status that is already set
// both give false, without a save or new time stamps.
bool MultiAccountManager::set_account_status(const std::string& account_id, AccountStatus new_status,
                                             const std::string& reason) {
  std::scoped_lock hold(lock_);
  auto it = accounts_.find(account_id);
  if (it == accounts_.end()) {
    logger()->error("[Account Status] Unknown account: {}", account_id);
    return false;
  }
  AccountConfig& record = *it->second;
  const AccountStatus previous = record.status;
  record.status = new_status;
  if (previous == new_status) return false;
  logger()->info("[Account {}] Status: {} → {} ({})", account_id, to_string(previous), to_string(new_status), reason);
  if (new_status == AccountStatus::CONNECTED) record.connected_at = account_timestamp();
  record.last_sync = account_timestamp();
  _save_registry();
  return true;
}

// Hands out the live record, not a copy. It stays valid after the account is removed, but its
// fields can change at any time on another thread unless the caller holds the manager's lock.
std::shared_ptr<AccountConfig> MultiAccountManager::get_account_status(const std::string& account_id) const {
  std::scoped_lock hold(lock_);
  auto it = accounts_.find(account_id);
  return it == accounts_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<AccountConfig>> MultiAccountManager::list_accounts() const {
  std::scoped_lock hold(lock_);
  std::vector<std::shared_ptr<AccountConfig>> out;
  out.reserve(accounts_.size());
  // As in get_account_status, these are the live records: the list is a snapshot, its contents are
  // not.
  for (const auto& [id, record] : accounts_) out.push_back(record);
  return out;
}

bool MultiAccountManager::add_engine(const std::string& account_id, std::shared_ptr<AccountEngine> engine) {
  std::scoped_lock hold(lock_);
  auto it = accounts_.find(account_id);
  if (it == accounts_.end()) {
    logger()->error("[MultiAccountManager] Unknown account: {}", account_id);
    return false;
  }
  // Replaces an engine already set for the account. The status becomes CONNECTED whatever it was
  // before, and route_signal_to_account considers only TRADING accounts, so a further status
  // change is needed before signals are routed here.
  engines_[account_id] = std::move(engine);
  it->second->status = AccountStatus::CONNECTED;
  it->second->connected_at = account_timestamp();
  _save_registry();
  logger()->info("[MultiAccountManager] Engine added for {}", account_id);
  return true;
}

bool MultiAccountManager::remove_account(const std::string& account_id, std::function<bool()> still_used) {
  std::scoped_lock hold(lock_);
  const auto it = accounts_.find(account_id);
  if (it == accounts_.end()) return false;
  // Built before the erase, since the record it is made from goes with it.
  const std::string key = secret_key(*it->second);
  accounts_.erase(it);
  _save_registry();
  // Drops only the manager's reference. A routing call that copied the pointer earlier can still
  // finish with the engine.
  engines_.erase(account_id);
  position_trackers_.erase(account_id);
  metrics_.erase(account_id);
  kept_passwords_.erase(account_id);
  queued_passwords_.erase(account_id);
  unkept_passwords_.erase(account_id);
  reading_passwords_.erase(account_id);
  unread_passwords_.erase(account_id);
  // The password goes with the account, through the keeper: after the
  // writes asked before, before those asked after.
  const bool shared = std::any_of(accounts_.begin(), accounts_.end(),
                                  [&](const auto& entry) { return secret_key(*entry.second) == key; });
  // Another record with the same key still needs the stored password, so it is removed only when
  // no such record is left.
  if (!shared) keeper_->post({SecretJob::Kind::Remove, account_id, key, {}, std::move(still_used)});
  return true;
}

// ---------------------------------------------------------------------------
// Live metrics and loss limits

std::optional<double> AccountDay::percent() const {
  // Written as !(base > 0) so that a NaN base is caught along with zero and negative ones. A
  // result of -300 on a base of 10,000 gives -3.0.
  if (!(base > 0) || !std::isfinite(pnl)) return std::nullopt;
  return pnl / base * 100.0;
}

// The trading day turns at midnight UTC, whatever the user's time zone.
std::string utc_day(std::chrono::system_clock::time_point now) { return common::iso_date(common::to_utc(now)); }

bool AccountDay::of_day(std::chrono::system_clock::time_point now) const { return !day.empty() && day == utc_day(now); }

std::optional<AccountDay> AccountConfig::day_of(std::chrono::system_clock::time_point now) const {
  // Figures of an earlier day are not handed out, so they expire at midnight UTC without anything
  // having to clear them.
  if (day && day->of_day(now)) return day;
  return std::nullopt;
}

bool AccountConfig::at_loss_limit_on(std::chrono::system_clock::time_point now) const {
  // The flag alone is not enough: it is saved in the registry and may come from an earlier day. A
  // record loaded from the file has no day, so its flag does not count until a day has been
  // recorded.
  return is_at_loss_limit && day_of(now).has_value();
}

std::shared_ptr<AccountMetrics> MultiAccountManager::get_account_metrics(const std::string& account_id) const {
  std::scoped_lock hold(lock_);
  auto it = metrics_.find(account_id);
  return it == metrics_.end() ? nullptr : it->second;
}

std::optional<AccountDay> MultiAccountManager::record_day(const std::string& account_id,
                                                         const std::optional<AccountDay>& told) {
  // Writes the same day to the metrics and to the record so that the two agree, whichever of them
  // exists. A day passed in wins, then today's day in the metrics, then today's in the record. If
  // none stands, the figures become zero and the day empty, which system_day() reports as not
  // known.
  std::scoped_lock hold(lock_);
  const auto mit = metrics_.find(account_id);
  const auto ait = accounts_.find(account_id);
  AccountMetrics* m = mit == metrics_.end() ? nullptr : mit->second.get();
  AccountConfig* record = ait == accounts_.end() ? nullptr : ait->second.get();
  // The day that stands: the one told, else one kept of today.
  std::optional<AccountDay> day = told;
  const auto now = common::now();
  if (!day && m && m->day && m->day->of_day(now)) day = m->day;
  if (!day && record && record->day && record->day->of_day(now)) day = record->day;
  // Only a known percentage is measured against the limit.
  const std::optional<double> percent = day ? day->percent() : std::nullopt;
  // The limit is a positive percentage and a loss is negative, hence the sign; a loss of exactly
  // the limit counts as reached. An unknown percentage leaves the flag false.
  const bool at_limit = percent.has_value() && percent.value_or(0.0) <= -ACCOUNT_DAILY_LOSS_LIMIT_PCT;
  if (m) {
    m->day = day;
    m->daily_pnl = day ? day->pnl : 0.0;
    m->daily_pnl_pct = percent.value_or(0.0);
  }
  if (record) {
    record->day = day;
    record->daily_pnl = day ? day->pnl : 0.0;
    record->daily_pnl_pct = percent.value_or(0.0);
    record->is_at_loss_limit = at_limit;
  }
  return day;
}

bool MultiAccountManager::update_account_metrics(const std::string& account_id, double equity,
                                                 const std::optional<AccountDay>& day, int positions_count,
                                                 double margin_used, double free_margin,
                                                 std::optional<double> balance) {
  std::scoped_lock hold(lock_);
  auto mit = metrics_.find(account_id);
  // The first report for an id creates its metrics, also when no account is registered under it.
  if (mit == metrics_.end()) {
    auto entry = std::make_shared<AccountMetrics>();
    entry->account_id = account_id;
    mit = metrics_.emplace(account_id, std::move(entry)).first;
  }
  // Comes after the entry was created, because record_day fills only metrics that it finds.
  record_day(account_id, day);
  AccountMetrics& m = *mit->second;
  m.equity = equity;
  // Without a balance in the report the last one stands.
  if (balance) m.balance = *balance;
  m.open_positions = positions_count;
  m.margin_used = margin_used;
  m.margin_free = free_margin;
  const double total_margin = margin_used + free_margin;
  // The share of the margin in use: 300 used and 700 free give 30. With no margin at all there is
  // nothing to divide by, and the earlier value stays.
  if (total_margin > 0) m.margin_percentage = margin_used / total_margin * 100.0;
  m.last_update = account_timestamp();
  return true;
}

std::pair<double, double> MultiAccountManager::get_system_daily_pnl() const {
  // Two zeros also stand for a day that is not known; where the difference matters, ask
  // system_day().
  return system_day().value_or(std::pair(0.0, 0.0));
}

std::optional<std::pair<double, double>> MultiAccountManager::system_day() const {
  std::scoped_lock hold(lock_);
  // Of what the accounts began the day with, as each account's percentage.
  // An account whose day is not known today (a figure of another day, one
  // loaded from the registry, one never read) makes the sum not known: it
  // may have lost anything.
  const auto now = common::now();
  common::Money pnl;
  double base = 0.0;
  for (const auto& [id, record] : accounts_) {
    const auto day = record->day_of(now);
    if (!day) return std::nullopt;
    // Summed in Money rather than in double, so that many small amounts do not gather rounding
    // errors.
    pnl += common::Money::from_dollars(day->pnl);
    base += day->base;
  }
  if (accounts_.empty()) return std::nullopt;
  // The sum of the results over the sum of the bases, not a mean of percentages: -100 on 10,000
  // and +40 on 20,000 make -60 on 30,000, which is -0.2%, where the mean of -1% and +0.2% would be
  // -0.4%.
  return std::pair(pnl.dollars(), base > 0 ? pnl.dollars() / base * 100.0 : 0.0);
}

// Names the accounts because of which system_day() has no answer; with no accounts at all both
// come back empty.
std::vector<std::string> MultiAccountManager::days_not_known() const {
  std::scoped_lock hold(lock_);
  const auto now = common::now();
  std::vector<std::string> out;
  for (const auto& [id, record] : accounts_)
    if (!record->day_of(now)) out.push_back(record->account_id);
  return out;
}

bool MultiAccountManager::check_system_loss_limit() const {
  const auto day = system_day();
  // A day that is not known gives false here, so false does not prove that the system is within
  // its limit. get_risk_summary carries system_day_known for telling the two apart.
  return day && day->second <= -SYSTEM_DAILY_LOSS_LIMIT_PCT;
}

RiskSummary MultiAccountManager::get_risk_summary() const {
  // Held over the whole summary, so that the day, the lists and the equity describe the same
  // moment. The calls below take the same lock again.
  std::scoped_lock hold(lock_);
  RiskSummary s;
  const auto day = system_day();
  s.system_day_known = day.has_value();
  std::tie(s.system_daily_pnl, s.system_daily_pnl_pct) = day.value_or(std::pair(0.0, 0.0));
  s.days_not_known = days_not_known();
  const auto now = common::now();
  for (const auto& [id, record] : accounts_) {
    // Goes by the flag together with today's date, so a limit reached yesterday is not listed.
    if (record->at_loss_limit_on(now)) s.accounts_at_limit.push_back(record->account_id);
    if (record->status == AccountStatus::TRADING) s.active_accounts.push_back(record->account_id);
    s.total_system_equity += record->current_equity;
  }
  s.system_at_loss_limit = day && day->second <= -SYSTEM_DAILY_LOSS_LIMIT_PCT;
  s.total_accounts = static_cast<int>(accounts_.size());
  return s;
}

SystemMetrics MultiAccountManager::get_system_metrics() const {
  std::scoped_lock hold(lock_);
  SystemMetrics s;
  for (const auto& [id, tracker] : position_trackers_) s.total_positions += static_cast<int>(tracker.positions.size());
  s.accounts.reserve(accounts_.size());
  for (const auto& [id, record] : accounts_) {
    s.total_equity += record->current_equity;
    // Only TRADING counts as active; connected or paused accounts still add to the equity and to
    // the total.
    if (record->status == AccountStatus::TRADING) ++s.active_accounts;
    s.accounts.push_back(record->to_json());
  }
  s.total_accounts = static_cast<int>(accounts_.size());
  const auto day = system_day();
  s.system_day_known = day.has_value();
  s.system_daily_pnl = day ? day->first : 0.0;
  s.is_at_loss_limit = check_system_loss_limit();
  return s;
}

// ---------------------------------------------------------------------------
// Signal routing

std::optional<std::string> MultiAccountManager::route_signal_to_account(const std::string& symbol,
                                                                        double confidence) const {
  // The choice is made on one consistent view of the records taken under the
  // lock; the engines are asked for their positions after it is released, so
  // an engine that reports to the manager from its own thread while it holds
  // its own locks can never deadlock against a routing call.
  struct Candidate {
    // Holds copies and shared pointers only, so nothing in it depends on the maps once the lock is
    // released.
    std::string account_id;
    std::string passed_over;  // the debug line when the records rule it out
    std::shared_ptr<AccountEngine> engine;
    std::optional<double> margin_percentage;
  };
  std::vector<Candidate> candidates;
  {
    std::scoped_lock hold(lock_);
    const auto now = common::now();
    for (const auto& [id, record] : accounts_) {
      // Accounts in another status are dropped without a word. Those ruled out by their limit or
      // pairs stay in the list, so that their debug line can be logged outside the lock.
      if (record->status != AccountStatus::TRADING) continue;
      Candidate c{record->account_id, {}, nullptr, std::nullopt};
      if (record->at_loss_limit_on(now)) {
        c.passed_over = fmt::format("[Signal Route] {} at daily loss limit", c.account_id);
      } else if (!holds_pair(*record, symbol)) {
        c.passed_over = fmt::format("[Signal Route] {} doesn't trade {}", c.account_id, symbol);
      } else {
        // An account without an engine stays a candidate; it has no positions to be asked about.
        // Likewise one without metrics gets the middle score further down.
        if (auto e = engines_.find(id); e != engines_.end()) c.engine = e->second;
        if (auto m = metrics_.find(id); m != metrics_.end()) c.margin_percentage = m->second->margin_percentage;
      }
      candidates.push_back(std::move(c));
    }
  }

  std::optional<std::string> chosen;
  double best = -1.0;
  for (const auto& c : candidates) {
    if (!c.passed_over.empty()) {
      logger()->debug("{}", c.passed_over);
      continue;
    }
    if (c.engine) {
      bool trading_it = false;
      // Matches the broker's form of the symbol too, so an open "EURUSD.m" keeps the account from
      // getting a second EURUSD signal.
      for (const auto& p : c.engine->get_positions())
        if (position_in_pair(p.symbol, symbol)) {
          trading_it = true;
          break;
        }
      if (trading_it) {
        logger()->debug("[Signal Route] {} already trading {}", c.account_id, symbol);
        continue;
      }
    }
    double score = 50.0;
    if (c.margin_percentage) {
      // With 70% or more of its margin in use an account is passed over, however few candidates
      // there are.
      if (*c.margin_percentage >= 70.0) {
        logger()->debug("[Signal Route] {} margin at {}%", c.account_id, common::format_fixed(*c.margin_percentage, 0));
        continue;
      }
      // The less margin is in use, the higher the score: 30% in use gives 70, ahead of the 50 of
      // an account without metrics; 60% in use gives 40 and falls behind it.
      score = 100.0 - *c.margin_percentage;
    }
    // The same amount for every candidate, so it raises the logged score without changing their
    // order: 70 with a confidence of 0.8 becomes 78.
    score += confidence * 10.0;
    // Strictly greater, so of two equal scores the account that comes first in the map is kept.
    if (score > best) {
      best = score;
      chosen = c.account_id;
    }
  }
  if (chosen)
    logger()->info("[Signal Route] {} → {} (score: {})", symbol, *chosen, common::format_fixed(best, 0));
  else
    logger()->warn("[Signal Route] No suitable account for {}", symbol);
  return chosen;
}

// ---------------------------------------------------------------------------
// Load balancer and risk aggregator

LoadBalancer::LoadBalancer(std::shared_ptr<MultiAccountManager> m) : manager(std::move(m)) {}

// Picks the account with the highest margin level among those that may trade the pair and have no
// position in it. It is wider than route_signal_to_account, as it also takes accounts that are
// only created or connected, and it has no upper bound on the margin in use.
std::optional<std::string> LoadBalancer::select_best_account(const std::string& symbol, double /*ml_confidence*/) const {
  struct Candidate {
    std::string account_id;
    std::shared_ptr<AccountEngine> engine;
    double margin_level;
  };
  std::vector<Candidate> candidates;
  {
    // The manager's own lock, because its maps are read directly here. It is released before the
    // engines are asked for positions, for the reason given in route_signal_to_account.
    std::scoped_lock hold(manager->lock());
    const auto now = common::now();
    for (const auto& [id, record] : manager->accounts()) {
      // An account that cannot take a trade in the pair is never chosen.
      if (record->status == AccountStatus::CLOSED || record->status == AccountStatus::DISABLED ||
          record->status == AccountStatus::PAUSED)
        continue;
      if (record->at_loss_limit_on(now) || !holds_pair(*record, symbol)) continue;
      // 1000 stands in for a margin level that is missing or not positive. Such an account ranks
      // ahead of one at 800% and behind one at 1500%.
      Candidate c{record->account_id, nullptr, 1000.0};
      if (auto e = manager->engines().find(id); e != manager->engines().end()) c.engine = e->second;
      if (auto m = manager->metrics().find(id); m != manager->metrics().end() && m->second->margin_level > 0)
        c.margin_level = m->second->margin_level;
      candidates.push_back(std::move(c));
    }
  }
  std::optional<std::string> chosen;
  double best = 0.0;
  for (const auto& c : candidates) {
    if (c.engine && c.engine->has_position(symbol)) continue;
    // With equal levels, two accounts at the default of 1000 for instance, the first in the map is
    // chosen.
    if (c.margin_level > best) {
      best = c.margin_level;
      chosen = c.account_id;
    }
  }
  return chosen;
}

RiskAggregator::RiskAggregator(std::shared_ptr<MultiAccountManager> m) : manager(std::move(m)) {}

RiskLimitCheck RiskAggregator::check_risk_limits() const {
  // Keeps the records from changing between the sums and the list, so all figures in the result
  // belong together.
  std::scoped_lock hold(manager->lock());
  RiskLimitCheck r;
  for (const auto& [id, record] : manager->accounts()) {
    r.total_equity += record->current_equity;
    r.total_daily_pnl += record->daily_pnl;
    // Measured against the aggregator's own limit and the percentage stored in the record, not
    // through at_loss_limit_on.
    if (record->daily_pnl_pct <= -account_loss_limit_pct) r.accounts_at_limit.push_back(record->account_id);
  }
  // Relates the result to current equity, while system_day() divides by what the accounts began
  // the day with, so the two percentages can differ. A total of -300 on 10,000 gives -3.0; without
  // equity it is 0.
  r.system_daily_pnl_pct = r.total_equity > 0 ? r.total_daily_pnl / r.total_equity * 100.0 : 0.0;
  r.system_at_limit = r.system_daily_pnl_pct <= -system_loss_limit_pct;
  return r;
}

// Changes the live record in memory only: nothing is saved, and `day` is not touched, so
// at_loss_limit_on still answers false unless a day of today has been recorded. An unknown id
// gives false.
bool RiskAggregator::update_account_pnl(const std::string& account_id, double daily_pnl, double daily_pnl_pct) {
  std::scoped_lock hold(manager->lock());
  // Takes the manager's lock a second time on this thread, and the pointer it returns is the
  // record in the map, so the assignments below take effect at once.
  auto record = manager->get_account_status(account_id);
  if (!record) return false;
  record->daily_pnl = daily_pnl;
  record->daily_pnl_pct = daily_pnl_pct;
  record->is_at_loss_limit = daily_pnl_pct <= -account_loss_limit_pct;
  return true;
}

}  // namespace corvantis::trading

// The engine and the multi-account registry: the account this engine trades
// for, the multi-account cycle over several accounts on one terminal
// connection, and the per-account metrics.
#include <algorithm>
#include <cmath>

#include "app/common/pytext.h"
#include "app/common/setting_keys.h"
#include "app/trading/accounts/multi_account_manager.h"
#include "app/trading/engine/engine.h"
#include "app/trading/engine/engine_internal.h"
#include "app/trading/engine/engine_trading_internal.h"
#include "app/trading/market/data_fetcher.h"
#include "app/trading/ml/model_manager_v2.h"
#include "app/trading/positions/position_manager.h"
#include "platform/mt5/terminal.h"

namespace corvantis::trading {

using common::OrderedJson;

namespace {

// Whether the terminal's account is the one asked for.
bool on_account(mt5::Terminal& terminal, std::int64_t login, const std::string& server) {
  const auto info = terminal.account_info();
  return info && info->login == login && info->server == server;
}

AccountStatus account_status_for(const std::string& engine_status) {
  if (engine_status == "connected") return AccountStatus::CONNECTED;
  if (engine_status == "trading") return AccountStatus::TRADING;
  if (engine_status == "paused") return AccountStatus::PAUSED;
  if (engine_status == "initializing") return AccountStatus::CREATED;
  return AccountStatus::DISABLED;  // "stopped", "error" and anything else
}

// What the cycle needs of one account record, read under the manager's lock.
struct AccountView {
  std::string id;
  std::int64_t login = 0;
  std::string password;
  std::string server;
  AccountStatus status = AccountStatus::CREATED;
};

AccountView view_of(const MultiAccountManager& manager, const AccountConfig& record) {
  std::scoped_lock hold(manager.lock());
  return {record.account_id, record.account_number, record.password, record.server_name, record.status};
}

// The same of every account of a cycle, in one hold of the lock: the views
// save records in place while the cycle runs.
std::vector<AccountView> views_of(const MultiAccountManager& manager,
                                  const std::vector<std::shared_ptr<AccountConfig>>& accounts) {
  std::scoped_lock hold(manager.lock());
  std::vector<AccountView> out;
  out.reserve(accounts.size());
  for (const auto& record : accounts) out.push_back(view_of(manager, *record));
  return out;
}

// "$10,250" as the cycle's debug lines write balances.
std::string dollars(double x) { return "$" + common::format_thousands(x, 0); }

// Waits until the secret store has answered the manager (the passwords of a
// registry loaded moments ago arrive from it a little later), at most 30 s of
// real time, since a locked keyring waits for its user; a set `stop` ends the
// wait early. False when the store has not answered (with a warning unless
// stopped).
bool wait_for_passwords(const MultiAccountManager& manager, const common::Event* stop, spdlog::logger& log) {
  constexpr std::chrono::milliseconds kLimit{30000}, kSlice{100};
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (!manager.wait_for_secrets(stop ? kSlice : kLimit)) {
    if (stop && stop->is_set()) return false;
    if (!stop || std::chrono::steady_clock::now() >= deadline) {
      log.warn("The secret store has not answered yet; logging in with the passwords known so far");
      return false;
    }
  }
  return true;
}

bool lacks_password(const MultiAccountManager& manager, const std::vector<std::shared_ptr<AccountConfig>>& accounts) {
  std::scoped_lock hold(manager.lock());
  return std::any_of(accounts.begin(), accounts.end(), [](const auto& r) { return r->password.empty(); });
}

}  // namespace

// ---------------------------------------------------------------------------
// The manager and this engine's account

void TradingEngine::set_multi_account_manager(std::shared_ptr<MultiAccountManager> manager) {
  {
    std::lock_guard lock(components_mutex_);
    multi_account_manager_ = std::move(manager);
  }
  logger_->info("MultiAccountManager reference set for account: {}", account_id_.value_or("None"));
}

std::shared_ptr<MultiAccountManager> TradingEngine::multi_account_manager() const {
  std::lock_guard lock(components_mutex_);
  return multi_account_manager_;
}

std::optional<TradingEngine::TerminalCredentials> TradingEngine::account_credentials() const {
  if (!account_config_) return std::nullopt;
  TerminalCredentials c;
  std::string id;
  {
    const auto manager = multi_account_manager();
    // The account's password may still be on its way from the secret store.
    if (manager) wait_for_passwords(*manager, nullptr, *logger_);
    std::unique_lock<std::recursive_mutex> hold;
    if (manager) hold = std::unique_lock(manager->lock());
    c.login = account_config_->account_number;
    c.password = account_config_->password;
    c.server = account_config_->server_name;
    id = account_config_->account_id;
  }
  logger_->info("Using multi-account credentials for account: {}", id);
  return c;
}

void TradingEngine::after_initialize_account_status() {
  if (account_config_) _update_account_status("connected");
}

void TradingEngine::set_starting_daily_equity(double balance) {
  if (!account_config_) return;
  const auto manager = multi_account_manager();
  std::unique_lock<std::recursive_mutex> hold;
  if (manager) hold = std::unique_lock(manager->lock());
  account_config_->starting_daily_equity = balance;
}

void TradingEngine::enable_accounts_for_trading() {
  const auto manager = multi_account_manager();
  if (!manager) return;
  // A Start asks a locked keyring once more for the passwords it kept back.
  manager->read_unread_passwords();
  try {
    const auto accounts = manager->list_accounts();
    for (const auto& record : accounts) {
      const AccountView a = view_of(*manager, *record);
      if (a.status == AccountStatus::CONNECTED || a.status == AccountStatus::CREATED)
        manager->set_account_status(a.id, AccountStatus::TRADING, "Bot started — multi-account trading");
    }
    logger_->info("[MAM] Multi-account trading enabled for {} account(s)", manager->list_accounts().size());
  } catch (const std::exception& e) {
    logger_->warn("[MAM] Could not update account statuses: {}", e.what());
  }
}

void TradingEngine::reset_per_account_state() {
  note_worked_accounts({});
  note_cycle_accounts({});
  _per_account_peak_balance.clear();
  _per_account_day_stop.clear();
  _last_turn_of.clear();
  _active_mt5_login.reset();
  cycle_primary_ = 0;
  _mam_sync_counter = 0;
  told_login_failures_.clear();
}

void TradingEngine::roll_per_account_day() {
  _per_account_peak_balance.clear();
  _per_account_day_stop.clear();
  // Yesterday's day P/L is no figure of today: every account is read again.
  _last_turn_of.clear();
}

void TradingEngine::_update_account_status(const std::string& new_status) {
  const auto manager = multi_account_manager();
  if (!account_config_ || !manager) return;
  try {
    const AccountStatus status = account_status_for(new_status);
    std::string id;
    {
      std::scoped_lock hold(manager->lock());
      account_config_->status = status;
      id = account_config_->account_id;
    }
    manager->update_account(*account_config_);
    logger_->debug("Account {} status updated to: {}", id, to_string(status));
  } catch (const std::exception& e) {
    logger_->error("Error updating account status: {}", e.what());
  }
}

std::pair<double, double> TradingEngine::get_daily_pnl() {
  if (!MT5_AVAILABLE() || !is_connected()) return {0.0, 0.0};
  try {
    // The day's one figure, the dashboard's and the chat's: equity against
    // the day's start, not against the start of trading.
    const auto day = read_day();
    if (!day) return {0.0, 0.0};
    return {day->pl, ledger::day_pl_percent(*day).value_or(0.0)};
  } catch (const std::exception& e) {
    logger_->debug("Error calculating daily P&L: {}", e.what());
    return {0.0, 0.0};
  }
}

void TradingEngine::update_daily_metrics() {
  const auto account = get_account_info();
  FiguresOf of;
  if (account) of.logins = {account->login};
  std::optional<long long> trades;
  if (account)
    if (const auto n = trades_today(account->login)) trades = *n;
  const auto day = keep_day(of, account_day(read_day()), trades);
  if (!multi_account_manager() || !account_id_) return;  // nothing to write the figures to
  update_daily_metrics(day, account, get_positions());
}

void TradingEngine::update_daily_metrics(const std::optional<AccountDay>& read,
                                         const std::optional<AccountSnapshot>& account,
                                         const std::vector<OpenPosition>& positions) {
  const auto manager = multi_account_manager();
  if (!manager || !account_id_) return;
  try {
    const auto metrics = manager->get_account_metrics(*account_id_);
    if (!metrics) return;
    {
      // The views read this record on the GUI thread.
      std::scoped_lock hold(manager->lock());
      const double margin = account ? account->margin : 0.0;
      const double free = account ? account->margin_free : 0.0;
      metrics->equity = account ? account->equity : 0.0;
      metrics->balance = account ? account->balance : 0.0;
      metrics->margin_used = margin;
      metrics->margin_free = free;
      metrics->open_positions = static_cast<int>(positions.size());
      if (margin + free > 0) metrics->margin_percentage = margin / (margin + free) * 100.0;
      metrics->last_update = account_timestamp();
    }
    // The day's P/L, its percentage of the day's start and the account's
    // loss flag, from the day the pass read (or kept, the same day).
    const auto day = manager->record_day(*account_id_, read);
    const auto percent = day ? day->percent() : std::nullopt;
    if (percent && *percent <= -MultiAccountManager::ACCOUNT_DAILY_LOSS_LIMIT_PCT && account_config_) {
      {
        std::scoped_lock hold(manager->lock());
        account_config_->status = AccountStatus::PAUSED;
      }
      pause("Daily loss limit hit: " + common::format_fixed(*percent, 1) + "%");
      logger_->warn("Account {} paused: Daily loss limit", *account_id_);
    }
  } catch (const std::exception& e) {
    logger_->debug("Error updating daily metrics: {}", e.what());
  }
}

// ---------------------------------------------------------------------------
// The terminal connection moved between accounts

bool TradingEngine::_switch_mt5_account(std::int64_t login, const std::string& password, const std::string& server) {
  last_switch_failure_ = "the terminal client is not available";
  if (!MT5_AVAILABLE()) return false;
  // A password known to be missing is not tried as none.
  if (password.empty())
    if (auto missing = missing_password(login, server)) {
      logger_->warn("[MAM] Not logging in to {}@{}: {}", login, server, *missing);
      last_switch_failure_ = std::move(*missing);
      return false;
    }
  try {
    auto terminal = mt5::terminal();
    if (!terminal) return false;
    if (terminal->terminal_info()) {
      if (terminal->login(login, password, server)) {
        if (on_account(*terminal, login, server)) return true;
        logger_->warn("[MAM] Login to {}@{} reported success but the terminal is on another account", login, server);
      } else {
        logger_->debug("[MAM] Fast login switch failed for {}@{}, trying full init: {}", login, server,
                       terminal->last_error().to_string());
      }
    }
    try {
      terminal->shutdown();
    } catch (...) {
    }
    mt5::InitializeParams params;
    params.login = login;
    params.password = password;
    params.server = server;
    params.timeout_ms = 15000;
    if (terminal->initialize(params) && on_account(*terminal, login, server)) return true;
    last_switch_failure_ = terminal->last_error().message();
    logger_->warn("[MAM] Full init failed for {}@{}: {}", login, server, terminal->last_error().to_string());
    return false;
  } catch (const std::exception& e) {
    last_switch_failure_ = e.what();
    logger_->error("[MAM] Account switch error: {}", e.what());
    return false;
  }
}

// ---------------------------------------------------------------------------
// The multi-account cycle

std::vector<std::shared_ptr<AccountConfig>> TradingEngine::_get_trading_accounts() {
  const auto manager = multi_account_manager();
  if (!manager) return {};
  try {
    std::vector<std::shared_ptr<AccountConfig>> out;
    std::scoped_lock hold(manager->lock());
    for (auto& record : manager->list_accounts())
      if (record->status == AccountStatus::TRADING || record->status == AccountStatus::CONNECTED)
        out.push_back(std::move(record));
    return out;
  } catch (const std::exception& e) {
    logger_->debug("[MAM] Error listing accounts: {}", e.what());
    return {};
  }
}

void TradingEngine::load_account_state(const std::string& account_id) {
  auto peak = _per_account_peak_balance.find(account_id);
  peak_balance_ = peak == _per_account_peak_balance.end() ? 0.0 : peak->second;
}

void TradingEngine::store_account_state(const std::string& account_id) {
  _per_account_peak_balance[account_id] = peak_balance_.load();
}

std::shared_ptr<PositionManager> TradingEngine::position_manager_for(std::int64_t login) const {
  std::lock_guard lock(components_mutex_);
  auto it = position_managers_.find(login);
  return it == position_managers_.end() ? nullptr : it->second;
}

void TradingEngine::ensure_position_manager(std::int64_t login, double equity) {
  if (position_manager_for(login) || !(equity > 0)) return;
  auto pm = make_position_manager(equity, " for account #" + std::to_string(login));
  if (!pm) return;
  pm->circuit_breaker().attach_books(books_for(login));
  std::lock_guard lock(components_mutex_);
  position_managers_.emplace(login, std::move(pm));
}

TradingEngine::AccountTurn TradingEngine::work_account(AccountConfig& record, bool primary,
                                                      std::optional<bool>& cycle_scan) {
  const auto manager = multi_account_manager();
  const AccountView a = view_of(*manager, record);
  AccountTurn turn;
  turn.login = a.login;
  // Orders of this turn may only go to this account.
  engine_detail::PassAccountScope scope(*this, a.login);
  load_account_state(a.id);
  // The account's own count of the day (built from its deals at the first
  // look today, in the reconciliation that follows).
  show_day_of(a.login);
  const auto snapshot = get_account_info();
  apply_account_limits(record);
  {
    const auto view = settings_->view();
    turn.pairs = view.get(common::keys::SYMBOLS);
    turn.max_positions = view.get(common::keys::MAX_POSITIONS);
    turn.max_trades = view.get(common::keys::MAX_TRADES_PER_DAY);
  }
  // The cycle's shared market data is keyed by the server the terminal
  // reports for this account.
  const auto fetcher = data_fetcher();
  if (fetcher) fetcher->set_scan_server(snapshot ? std::optional(snapshot->server) : std::nullopt);
  const auto positions = read_positions();
  turn.read = snapshot && positions;
  turn.positions = positions.value_or(std::vector<OpenPosition>{});
  if (!turn.read)
    logger_->warn("[MAM] {} (#{}): the terminal did not tell its {}: the report leaves the account out", a.id, a.login,
                  snapshot ? "positions" : "balance");
  turn.snapshot = snapshot;
  turn.read_at = common::now();
  turn.balance = snapshot ? snapshot->balance : 0.0;
  turn.equity = snapshot ? snapshot->equity : turn.balance;
  if (turn.balance > peak_balance_.load()) peak_balance_ = turn.balance;

  // The account's day P/L, not only what floats; while the terminal cannot
  // tell it, the last one known today (the manager keeps it to the roll).
  manager->update_account_metrics(a.id, turn.equity, account_day(read_day()), static_cast<int>(turn.positions.size()),
                                  snapshot ? snapshot->margin : 0.0, snapshot ? snapshot->margin_free : 0.0,
                                  snapshot ? std::optional<double>(snapshot->balance) : std::nullopt);
  if (const auto m = manager->get_account_metrics(a.id)) {
    std::scoped_lock hold(manager->lock());
    turn.day = m->day;
  }
  AccountStatus status;
  {
    std::scoped_lock hold(manager->lock());
    record.current_equity = turn.equity;
    // The record keeps the broker's leverage, not the one it was made with.
    if (snapshot && snapshot->leverage > 0) record.account_leverage = static_cast<double>(snapshot->leverage);
    status = record.status;
  }
  if (status != AccountStatus::TRADING)
    manager->set_account_status(a.id, AccountStatus::TRADING,
                                primary ? "Primary — persistent connection" : "Active in cycle");

  ensure_position_manager(a.login, turn.equity);
  _reconcile_closed_positions(a.login);
  if (can_manage_positions() && !turn.positions.empty()) _manage_positions(turn.positions, snapshot);
  // The account's own hedges, on its own connection.
  _monitor_hedges(a.login,
                  primary ? "[MAM] Hedge monitoring error (primary): " : "[MAM] Hedge monitoring error: ", false);

  const int before = daily_trades();
  // The account's day limits as its books hold them, before the signal work
  // (the gate asks them again of each order).
  if (auto stop = day_stop(turn.balance, a.login)) turn.day_stop = std::move(stop->status);
  if (can_trade() && warmup_complete_.load()) {
    // The cooldown paces cycles, not accounts: asked once per cycle, its
    // answer holds for every account synced in it. Asked again for each
    // secondary, reached moments after the primary's scan, it would keep
    // every secondary from ever scanning.
    if (!cycle_scan) cycle_scan = _apply_market_scan_cooldown().first;
    if (*cycle_scan) {
      if (!turn.day_stop) {
        _begin_scan();
        for (const auto& pair : turn.pairs) {
          // A pause made during the scan holds for the pairs still to come.
          if (stop_event.is_set() || !can_trade()) break;
          _analyze_symbol(pair, snapshot, turn.positions);
        }
      }
      // The cooldown runs from the end of the primary's scan only.
      if (primary) _last_scan_complete_time = common::now();
    }
  }
  turn.traded = daily_trades() > before;
  if (turn.traded && !turn.day_stop)
    if (auto stop = day_stop(turn.balance, a.login)) turn.day_stop = std::move(stop->status);
  store_account_state(a.id);
  _per_account_day_stop[a.id] = turn.day_stop;
  logger_->debug("[MAM] {} {}: bal={} eq={} pos={} trades_today={}", primary ? "PRIMARY" : "SECONDARY", a.id,
                 dollars(turn.balance), dollars(turn.equity), turn.positions.size(), daily_trades());
  return turn;
}

void TradingEngine::_run_multi_account_cycle(const std::vector<std::shared_ptr<AccountConfig>>& accounts) {
  const auto manager = multi_account_manager();
  if (accounts.empty() || !manager) return;
  // Right after a start the passwords may still be on their way from the
  // secret store: a login without one is refused, and with it the pass.
  if (lacks_password(*manager, accounts) && !wait_for_passwords(*manager, &stop_event, *logger_) &&
      stop_event.is_set())
    return;
  // What the cycle needs of each record, read under the manager's lock: the
  // views may save a record in place at any moment.
  const std::vector<AccountView> views = views_of(*manager, accounts);
  const AccountView& primary = views.front();
  cycle_primary_ = primary.login;

  // The accounts of the cycle trade the same market: its candles, indicator
  // sets and feature tables are computed once and shared by them.
  const auto fetcher = data_fetcher();
  std::optional<DataFetcher::SharedScan> shared_scan;
  if (fetcher) shared_scan.emplace(*fetcher);
  // And the signals of the same candles, kept to the cycle's end.
  struct CycleSignalsScope {
    TradingEngine& engine;
    bool owner = false;
    explicit CycleSignalsScope(TradingEngine& e) : engine(e) {
      std::lock_guard hold(engine.cycle_signals_mutex_);
      if (engine.cycle_signals_) return;
      engine.cycle_signals_ = std::make_unique<CycleSignals>();
      engine.cycle_signals_->owner = std::this_thread::get_id();
      owner = true;
    }
    ~CycleSignalsScope() {
      std::unique_ptr<CycleSignals> done;
      std::lock_guard hold(engine.cycle_signals_mutex_);
      if (owner) done = std::move(engine.cycle_signals_);
    }
    CycleSignalsScope(const CycleSignalsScope&) = delete;
    CycleSignalsScope& operator=(const CycleSignalsScope&) = delete;
  } cycle_signals(*this);
  // The model files are looked at once for the whole cycle.
  const EngineModelLoader models = model_loader();
  const auto* manager_v2 = std::get_if<std::shared_ptr<ml::ModelManagerV2>>(&models);
  std::optional<ml::ModelManagerV2::FileCheck> model_files;
  std::optional<ml::ModelManagerV2::SharedFeatures> shared_features;
  if (manager_v2 && *manager_v2) {
    model_files.emplace(**manager_v2);
    shared_features.emplace(**manager_v2);
  }
  // Until an account's turn reads the server the terminal is on, nothing
  // fetched is shared.
  auto unknown_server = [&] {
    if (fetcher) fetcher->set_scan_server(std::nullopt);
  };
  // Back to the primary after the secondaries, with its own limits standing
  // again (before the connection is on it): until the next cycle a manual
  // order goes to the primary and must not meet the limits of the account
  // visited last.
  auto back_to_primary = [&] {
    unknown_server();
    apply_account_limits(*accounts.front());
    show_day_of(primary.login);
    return_to_primary(primary.login, primary.password, primary.server);
  };

  if (_active_mt5_login != primary.login) {
    if (!_switch_mt5_account(primary.login, primary.password, primary.server)) {
      logger_->warn("[MAM] Cannot connect to primary account #{}@{}", primary.login, primary.server);
      _active_mt5_login.reset();
      note_worked_accounts({});  // this pass worked on no account
      note_cycle_login(primary.login, last_switch_failure_, true);
      return;
    }
    _active_mt5_login = primary.login;
  }
  note_cycle_login(primary.login, std::nullopt, true);

  // The report's money is the sum over the accounts as last read: read in
  // this pass, else the cycle's last read of it. A secondary never read
  // adds nothing, and is read in the first pass.
  std::map<std::string, AccountTurn> this_pass;
  std::optional<bool> cycle_scan;
  const AccountTurn primary_turn = work_account(*accounts.front(), true, cycle_scan);
  this_pass[primary.id] = primary_turn;

  ++_mam_sync_counter;
  const int interval = std::max(1, settings_->get(common::keys::MAM_SYNC_INTERVAL));
  bool unread = false;
  for (std::size_t i = 1; i < views.size(); ++i) unread = unread || !_last_turn_of.count(views[i].id);
  const bool sync =
      accounts.size() > 1 && (_mam_sync_counter % interval == 0 || primary_turn.traded || unread);
  if (sync) {
    logger_->debug("[MAM] Syncing {} secondary account(s) ({})", accounts.size() - 1,
                   primary_turn.traded ? "trade replication" : unread ? "first read" : "periodic sync");
    try {
      for (std::size_t i = 1; i < accounts.size(); ++i) {
        if (stop_event.is_set()) break;
        const AccountView& a = views[i];
        unknown_server();
        if (!_switch_mt5_account(a.login, a.password, a.server)) {
          logger_->warn("[MAM] Skipping secondary {} (#{}): MT5 switch failed", a.id, a.login);
          note_cycle_login(a.login, last_switch_failure_, false);
          // The connection may be on no account now: the record must not
          // claim the one it had before.
          _active_mt5_login.reset();
          // Nor the report the figures read before the account failed.
          _last_turn_of.erase(a.id);
          continue;
        }
        _active_mt5_login = a.login;
        note_cycle_login(a.login, std::nullopt, false);
        this_pass[a.id] = work_account(*accounts[i], false, cycle_scan);
      }
    } catch (...) {
      // Never leave the connection on a secondary: the views and the chat
      // bot would read and act on the wrong account until the next pass.
      back_to_primary();
      throw;
    }
    back_to_primary();
  }
  for (auto& [id, turn] : this_pass) {
    if (turn.read) {
      _last_turn_of[id] = turn;
      continue;
    }
    // Its money or its positions not told: the report leaves the account
    // out (and says of how many accounts it is) rather than add nothing
    // for it as if that were its figures.
    _last_turn_of.erase(id);
  }
  // Each account's own figures as its turn last read them, or none while
  // not read: what the chat tells of each account.
  std::vector<ChatEngine::AccountFigures> figures;
  for (const auto& a : views) {
    ChatEngine::AccountFigures& f = figures.emplace_back();
    f.login = a.login;
    if (const auto kept = _last_turn_of.find(a.id); kept != _last_turn_of.end()) {
      f.account = kept->second.snapshot;
      f.positions = kept->second.positions;
      f.read_at = kept->second.read_at;
    }
  }
  note_cycle_accounts(std::move(figures));

  RunningStatus status = running_status_frame(accounts.size());
  RunningAccount& totals = status.account.emplace();
  // Each figure is the sum over the accounts of the report, each with its
  // own limits (its pairs, positions and trades a day) and its own day.
  status.max_positions = 0;
  status.max_trades_per_day = 0;
  status.daily_trades = 0;
  status.symbols.clear();
  std::vector<PairsOfAccount> traders;
  // The cycle's day is known when every account's is, of today.
  double day_total = 0.0, day_base = 0.0;
  bool day_known = true;
  const auto now = common::now();
  for (const auto& a : views) {
    const auto kept = _last_turn_of.find(a.id);
    if (kept == _last_turn_of.end()) continue;
    const AccountTurn& turn = kept->second;
    totals.of.logins.push_back(turn.login);
    totals.balance += turn.balance;
    totals.equity += turn.equity;
    day_known = day_known && turn.day && turn.day->of_day(now);
    if (turn.day) {
      day_total += turn.day->pnl;
      day_base += turn.day->base;
    }
    status.positions.insert(status.positions.end(), turn.positions.begin(), turn.positions.end());
    status.max_positions += turn.max_positions;
    status.max_trades_per_day += turn.max_trades;
    for (const auto& pair : turn.pairs)
      if (std::find(status.symbols.begin(), status.symbols.end(), pair) == status.symbols.end())
        status.symbols.push_back(pair);
    traders.emplace_back(turn.login, turn.pairs);
    // Its trades of the day, from its books: a sum with a count not known
    // is not known.
    const auto n = trades_today(turn.login);
    if (!n) status.daily_trades.reset();
    else if (status.daily_trades) *status.daily_trades += *n;
  }
  if (totals.of.logins.empty()) status.daily_trades.reset();  // no account read: nothing to count
  // What the dashboard and the chat's /stats say: the day of every account
  // of the report, nothing while one cannot be told (a kept sum ends at the
  // roll, and is no other set of accounts' day).
  const auto cycle_day =
      keep_day(totals.of, day_known ? std::optional(AccountDay{utc_day(now), day_total, day_base}) : std::nullopt,
               status.daily_trades);
  status.daily_pl = cycle_day ? std::optional(cycle_day->pnl) : std::nullopt;
  // Every pair an account of the cycle trades, read on the primary's
  // connection (one broker's prices serve all its accounts).
  status.symbols_data = _collect_scanner_values("[MAM] Error collecting symbols data: ", traders);
  // The accounts whose day's limit stops their openings, as last seen.
  std::string stopped, ids;
  std::size_t stopped_count = 0;
  std::vector<WorkedAccount> worked;
  for (const auto& a : views) {
    const auto it = _per_account_day_stop.find(a.id);
    if (_last_turn_of.count(a.id))
      worked.push_back({a.login, it == _per_account_day_stop.end() ? std::nullopt : it->second});
    if (it == _per_account_day_stop.end() || !it->second) continue;
    stopped += (stopped.empty() ? "" : "; ") + a.id + ": " + *it->second;
    ids += (ids.empty() ? "" : ", ") + a.id;
    ++stopped_count;
  }
  std::optional<std::string> day_stop_text;
  if (stopped_count > 0)
    day_stop_text = stopped + (stopped_count == accounts.size() ? ": no new trades until 00:00 UTC"
                                                                : ": no new trades on " + ids + " until 00:00 UTC");
  status.daily_limit = day_stop_text;
  note_day_stop(day_stop_text);
  note_worked_accounts(std::move(worked));
  update_status(StatusUpdate{"running", {}, std::move(status), {}});
}

void TradingEngine::return_to_primary(std::int64_t login, const std::string& password, const std::string& server) {
  if (_active_mt5_login == login) return;
  if (_switch_mt5_account(login, password, server))
    _active_mt5_login = login;
  else
    _active_mt5_login.reset();
}

}  // namespace corvantis::trading

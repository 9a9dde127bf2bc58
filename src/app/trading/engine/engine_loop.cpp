// The trading thread's loop and the frame of one pass: the day's roll-over,
// the warm-up, the bot mode, the choice between the multi-account cycle and
// the single-account pass, the scanner values and the "running" status, and
// the error path. What a pass does with positions and pairs is in
// engine_trading.cpp.
#include <algorithm>
#include <cmath>

#include "app/common/log_args.h"
#include "app/common/pytext.h"
#include "app/common/setting_keys.h"
#include "app/ledger/day.h"
#include "app/trading/engine/engine.h"
#include "app/trading/engine/engine_internal.h"
#include "app/trading/market/data_fetcher.h"
#include "app/trading/positions/hedge_manager.h"
#include "app/trading/risk/risk_validator.h"
#include "app/trading/signals/signal_generator.h"

namespace corvantis::trading {

using common::OrderedJson;

namespace {
double seconds_between(common::TimePoint from, common::TimePoint to) {
  return std::chrono::duration<double>(to - from).count();
}
}  // namespace

void TradingEngine::_trading_loop() {
  logger_->info("Trading loop started");
  while (!stop_event.is_set()) {
    double wait_seconds = 30.0;
    try {
      wait_seconds = _run_pass();
    } catch (...) {
      // The error path: counted, kept, reported, then a fixed pause.
      const std::exception_ptr failure = std::current_exception();
      const std::string text = engine_detail::exception_text(failure);
      logger_->error("Error in trading loop: {}", text);
      ++consecutive_failures_;
      {
        std::lock_guard lock(last_error_mutex_);
        last_error_ = text;
      }
      report_error("Trading error: " + text, failure);
      wait_seconds = 30.0;
    }
    next_pass_at_ = common::now() + std::chrono::duration_cast<common::Clock::duration>(
                                        std::chrono::duration<double>(wait_seconds));
    stop_event.wait(std::chrono::duration<double>(wait_seconds));
  }
  logger_->info("Trading loop stopped");
}

double TradingEngine::_run_pass() {
  _roll_trading_day_if_needed();

  // Warm-up: no trade until the market has been watched for a while after
  // the engine's first pass; positions are managed meanwhile.
  const common::TimePoint now = common::now();
  if (!startup_time) {
    startup_time = now;
    logger_->info("🔥 [STARTUP] Beginning {}s market warm-up", startup_warmup_text_);
    warmup_complete_ = false;
  }
  if (!warmup_complete_) {
    const double elapsed = seconds_between(*startup_time, now);
    if (elapsed > startup_warmup_seconds_) {
      warmup_complete_ = true;
      logger_->info("✅ [STARTUP] Warm-up complete after {}s, trading enabled", common::fixed_arg(elapsed, 0));
    } else {
      if (!_last_warmup_log) _last_warmup_log = startup_time;
      if (seconds_between(*_last_warmup_log, now) >= 30.0) {
        logger_->info("🔄 [STARTUP] Warming up... {}/{}s", common::fixed_arg(elapsed, 0), startup_warmup_text_);
        _last_warmup_log = now;
      }
    }
  }

  // Without automatic switching the mode stays as it is set, but a start
  // still leaves STARTING once, as a resume does: an engine left in
  // STARTING would neither trade nor look after its open positions.
  if (settings_->get(common::keys::AUTO_MODE_SWITCH) || current_mode() == BotMode::STARTING) _update_mode();

  const auto accounts = _get_trading_accounts();
  pass_accounts_ = std::max<std::size_t>(1, accounts.size());
  if (accounts.size() >= 2) {
    _run_multi_account_cycle(accounts);
    consecutive_failures_ = 0;
    return until_due(loop_interval());
  }
  cycle_primary_ = 0;  // orders from outside a pass go to the engine's own account again
  note_cycle_accounts({});
  // A cycle leaves the connection on its primary: the pass is the engine's
  // own account's, so the connection goes back to that account first, and
  // a pass that cannot get there trades nothing.
  if (const auto home = home_login(); home && _active_mt5_login) {
    if (*_active_mt5_login != *home) {
      const TerminalCredentials own = terminal_credentials();
      if (own.missing_password || !_switch_mt5_account(*home, own.password, own.server)) {
        note_cycle_login(*home, own.missing_password ? own.missing_password : last_switch_failure_, true);
        return until_due(loop_interval());
      }
      note_cycle_login(*home, std::nullopt, true);
    }
    _active_mt5_login.reset();
  }

  // The single-account pass, on whatever account the terminal is logged in to.
  const auto account = get_account_info();
  apply_account_limits(account);
  const auto positions = get_positions();
  const double balance = account ? account->balance : 0.0;
  if (balance > peak_balance_.load()) peak_balance_ = balance;

  RunningStatus status = running_status_frame(1);
  FiguresOf of;
  if (account) {
    RunningAccount& figures = status.account.emplace();
    figures.of.logins = {account->login};
    figures.balance = account->balance;
    figures.equity = account->equity;
    figures.snapshot = *account;
    of = figures.of;
  }
  status.positions = positions;
  // Not known while the account's books are not.
  status.daily_trades.reset();
  if (account)
    if (const auto n = trades_today(account->login)) status.daily_trades = *n;
  // What the account's books still wait for before it may open anything.
  if (account)
    if (auto waiting = books_for(account->login)->waiting_for(); !waiting.empty())
      status.books_waiting_for = std::move(waiting);
  // What the account made today, as the dashboard and the chat show it.
  // Nothing while the day cannot be told (and a kept figure ends at the roll
  // and is no other account's).
  const auto day = keep_day(of, account_day(read_day()), status.daily_trades);
  status.daily_pl = day ? std::optional(day->pnl) : std::nullopt;
  record_registered_day(account, day, positions.size());
  status.symbols_data = _collect_scanner_values("Error collecting symbols data: ",
                                                {{account ? account->login : day_login_.load(), status.symbols}});
  // The day's limit that stops openings, named for the views and the chat.
  std::optional<std::string> stopped;
  std::vector<WorkedAccount> worked;
  if (auto stop = day_stop(balance)) {
    stopped = stop->status + ": no new trades until 00:00 UTC";
    if (account) worked.push_back({account->login, stop->status});
  } else if (account) {
    worked.push_back({account->login, std::nullopt});
  }
  status.daily_limit = stopped;
  note_day_stop(stopped);
  note_worked_accounts(std::move(worked));
  update_status(StatusUpdate{"running", {}, std::move(status), {}});
  update_daily_metrics(day, account, positions);

  if (auto wait = _single_account_trading_steps(account, positions, balance)) return until_due(*wait);
  consecutive_failures_ = 0;
  return until_due(loop_interval());
}

double TradingEngine::warmup_remaining() const {
  if (warmup_complete_.load() || !startup_time) return 0.0;
  return std::max(0.0, startup_warmup_seconds_ - seconds_between(*startup_time, common::now()));
}

double TradingEngine::until_due(double wait) const {
  // The pass that ends the warm-up comes when it is due, not up to a whole
  // interval later: a 90 s warm-up ends after 90 s in every mode.
  // (A hundredth past its end: the warm-up ends once more than its length
  // has passed.)
  const double remaining = warmup_remaining();
  if (remaining > 0) wait = std::min(wait, remaining + 0.01);
  // The first pass of a day runs at its midnight: the day's equity at its
  // start is the account's own, read then.
  const common::TimePoint now = common::now();
  const double to_midnight = seconds_between(now, ledger::trading_day_start(now) + std::chrono::hours(24));
  return std::min(wait, std::max(to_midnight, 0.001));
}

std::pair<bool, double> TradingEngine::_apply_market_scan_cooldown() {
  const common::TimePoint now = common::now();
  if (!_last_scan_complete_time) {
    _last_scan_complete_time = now;
    return {true, 0.0};
  }
  const double since = seconds_between(*_last_scan_complete_time, now);
  if (since >= market_scan_cooldown_seconds_) return {true, 0.0};
  return {false, market_scan_cooldown_seconds_ - since};
}

std::string TradingEngine::scan_markets() const {
  if (!is_running()) return "Trading is not running: no scan";
  if (!can_trade()) return std::string("No scan while the bot is ") + to_string(current_mode());
  if (!warmup_complete_.load()) return "Warming up: the first scan follows the warm-up";
  const double in = std::max(0.0, seconds_between(common::now(), next_pass_at_.load()));
  logger_->info("[SCAN] Immediate scan requested: next pass in {}s", common::fixed_arg(in, 0));
  return "Market scan at the next pass (in " + common::format_fixed(in, 0) + "s)";
}

std::vector<std::string> TradingEngine::configured_symbols() const {
  return settings_->get(common::keys::SYMBOLS);
}

RunningStatus TradingEngine::running_status_frame(std::size_t accounts) const {
  const auto view = settings_->view();
  RunningStatus status;
  status.mode = current_mode();
  status.can_trade = can_trade() && warmup_complete_.load();
  status.warmup_complete = warmup_complete_.load();
  status.warmup_remaining = warmup_remaining();
  // The multi-account cycle puts each account's own limits in their place.
  status.max_positions = view.get(common::keys::MAX_POSITIONS);
  status.max_trades_per_day = view.get(common::keys::MAX_TRADES_PER_DAY);
  status.symbols = view.get(common::keys::SYMBOLS);
  status.multi_account = accounts > 1;
  status.account_count = std::max<std::size_t>(1, accounts);
  status.timestamp = common::iso_utc(common::now());
  return status;
}

std::vector<std::pair<std::string, ScannerSymbolData>> TradingEngine::_collect_scanner_values(
    const std::string& error_prefix, const std::vector<PairsOfAccount>& traders) {
  std::vector<std::pair<std::string, ScannerSymbolData>> data;
  try {
    // Every pair an account trades has its line, however many pairs.
    std::vector<std::string> symbols;
    for (const auto& [login, pairs] : traders)
      for (const auto& pair : pairs)
        if (std::find(symbols.begin(), symbols.end(), pair) == symbols.end()) symbols.push_back(pair);
    const auto fetcher = data_fetcher();
    const auto generator = signal_generator();
    for (const std::string& pair : symbols) {
      if (stop_event.is_set()) break;
      if (!fetcher) continue;
      const auto tick = fetcher->get_tick(pair);
      if (!tick) continue;
      ScannerSymbolData record;
      record.bid = tick->bid;
      record.ask = tick->ask;
      record.spread = tick->spread;
      record.last_update = common::iso_utc(common::now());
      // A pair traded within the cooldown is not traded again until it ends:
      // on none of the accounts that trade it.
      std::optional<double> left;
      for (const auto& [login, pairs] : traders) {
        if (std::find(pairs.begin(), pairs.end(), pair) == pairs.end()) continue;
        const auto traded = login ? books_for(login)->last_opening(pair) : std::nullopt;
        const double wait = traded ? trade_cooldown_minutes_ - seconds_between(*traded, common::now()) / 60.0 : 0.0;
        left = left ? std::min(*left, wait) : wait;
      }
      if (left && *left > 0) record.cooldown_minutes = std::ceil(*left);
      if (generator) {
        try {
          record.indicators = generator->get_quick_indicators(pair);
        } catch (...) {
          // The pair keeps its price values.
        }
      }
      data.emplace_back(pair, std::move(record));
    }
  } catch (const std::exception& e) {
    logger_->debug("{}{}", error_prefix, e.what());
  }
  return data;
}

void TradingEngine::_roll_trading_day_if_needed() {
  const std::string today = common::iso_date(common::to_utc(common::now()));
  if (!trading_day_) {
    trading_day_ = today;
    return;
  }
  if (*trading_day_ == today) return;
  // A new trading day: yesterday's count, peak and start balance no longer
  // limit today's trading.
  trading_day_ = today;
  logger_->info("New trading day {}: daily counters reset", today);
  _init_daily_trades_from_history();
  reset_day_balances();
  roll_per_account_day();
}

}  // namespace corvantis::trading

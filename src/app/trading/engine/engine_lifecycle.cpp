// Start, stop, disconnect; the bot mode (pause, resume, the clock rules); the
// day's trade count from the terminal's history.
#include "app/common/pytext.h"
#include "app/common/setting_keys.h"
#include "app/trading/engine/engine.h"
#include "app/trading/engine/engine_internal.h"
#include "app/trading/market/data_fetcher.h"
#include "platform/mt5/terminal.h"

namespace corvantis::trading {

// ---------------------------------------------------------------------------
// The trading thread

bool TradingEngine::wait_for_thread(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout) {
  if (!trading_thread_.joinable()) return true;
  // Real time: this bounds how long a caller is held, it is not a trading rule.
  thread_cv_.wait_for(lock, timeout, [this] { return thread_finished_; });
  if (!thread_finished_) return false;
  std::thread finished = std::move(trading_thread_);
  lock.unlock();
  finished.join();
  lock.lock();
  return true;
}

bool TradingEngine::trading_thread_alive() const {
  std::lock_guard lock(thread_mutex_);
  return trading_thread_.joinable() && !thread_finished_;
}

void TradingEngine::start() {
  std::lock_guard life(lifecycle_mutex_);
  if (is_running()) return;
  {
    // Never two trading threads: one that outlived stop()'s wait is given
    // that long again, and a start is refused while it still runs.
    std::unique_lock lock(thread_mutex_);
    if (!wait_for_thread(lock, join_timeout_)) {
      lock.unlock();
      logger_->warn("Trading thread still finishing its last pass - start refused");
      report_error("Trading is still stopping. Please try again in a moment.");
      return;
    }
  }

  if (!is_connected() && !initialize()) return;

  // A start means trading: a pause left from before the stop (the user's, the
  // chat's, the daily loss limit's) ends here, or the views would show a
  // running bot that opens nothing.
  if (manual_mode() || current_mode() == BotMode::PAUSED) {
    logger_->info("Start ends the pause left from before the stop");
    engine_detail::guarded(*logger_, "Error leaving the pause at start: ", [&] { resume(); });
  }

  reset_day_balances();
  // What is in flight is read back from disk: an order the last run (or a
  // process before a kill) sent stays counted until the broker settles it.
  road_->reload();
  _init_daily_trades_from_history();
  enable_accounts_for_trading();
  reset_per_account_state();
  trading_day_ = common::iso_date(common::to_utc(common::now()));
  // The start settings were merged just before: the values taken at a start
  // and the position-intelligence adapter follow them.
  read_start_values();
  take_start_components();
  _init_pic_adapter();

  stop_event.clear();
  is_running_ = true;
  {
    std::lock_guard lock(thread_mutex_);
    thread_finished_ = false;
    trading_thread_ = std::thread([this] {
      try {
        _trading_loop();
      } catch (const std::exception& e) {
        logger_->critical("Trading thread ended by a failure: {}", e.what());
      } catch (...) {
        logger_->critical("Trading thread ended by an unknown failure");
      }
      {
        std::lock_guard done(thread_mutex_);
        thread_finished_ = true;
      }
      thread_cv_.notify_all();
    });
    trading_thread_id_ = trading_thread_.get_id();
  }

  _update_account_status("trading");
  update_status("running");
}

void TradingEngine::stop() {
  std::lock_guard life(lifecycle_mutex_);
  if (!is_running()) return;
  stop_event.set();
  is_running_ = false;
  // The chat client stops with trading; its failure must not keep the
  // thread from being waited for or the views from hearing "stopped".
  engine_detail::guarded(*logger_, "Error stopping Helvo Bot: ", [&] { relay_stop(); });
  {
    std::unique_lock lock(thread_mutex_);
    if (std::this_thread::get_id() != trading_thread_id_ && !wait_for_thread(lock, join_timeout_))
      logger_->warn("Trading thread did not stop within {} ms; it ends after its current step",
                       join_timeout_.count());
  }
  update_status("stopped");
}

void TradingEngine::disconnect() {
  stop();
  std::lock_guard life(lifecycle_mutex_);
  if (MT5_AVAILABLE() && is_connected()) {
    try {
      if (auto terminal = mt5::terminal()) terminal->shutdown();
    } catch (...) {
    }
  }
  is_connected_ = false;
  update_status("disconnected");
}

void TradingEngine::reset_day_balances() {
  const auto account = get_account_info();
  const double balance = account ? account->balance : 0.0;
  start_balance_ = balance;
  peak_balance_ = balance;
  set_starting_daily_equity(balance);
}

// ---------------------------------------------------------------------------
// Bot mode

void TradingEngine::set_mode(BotMode mode, const std::string& reason) {
  BotMode old;
  {
    std::lock_guard lock(mode_mutex_);
    if (current_mode_ == mode) return;
    old = current_mode_;
    current_mode_ = mode;
  }
  announce_mode(old, mode, reason);
}

bool TradingEngine::commit_decided_mode(BotMode mode, const std::string& reason, std::uint64_t manual_seen) {
  BotMode old;
  {
    std::lock_guard lock(mode_mutex_);
    // A pause or resume made while the mode was being decided is newer than
    // the decision: the decision is made again.
    if (manual_changes_ != manual_seen) return false;
    if (current_mode_ == mode) return true;
    old = current_mode_;
    current_mode_ = mode;
  }
  announce_mode(old, mode, reason);
  return true;
}

void TradingEngine::announce_mode(BotMode old, BotMode mode, const std::string& reason) {
  logger_->info("Mode changed: {} -> {} ({})", to_string(old), to_string(mode), reason);
  engine_detail::guarded(*logger_, "Error sending mode change: ",
                         [&] { relay_send_mode_change(to_string(old), to_string(mode)); });
  std::shared_ptr<const ModeChangeCallback> cb;
  {
    std::lock_guard lock(callbacks_mutex_);
    cb = on_mode_change_;
  }
  if (cb) engine_detail::guarded(*logger_, "Error in mode change callback: ", [&] { (*cb)(ModeChange{mode, reason}); });
}

void TradingEngine::pause(const std::string& reason) {
  // The override and the mode change together: from here on no decision
  // taken before the click can put the mode back.
  BotMode old;
  {
    std::lock_guard lock(mode_mutex_);
    manual_mode_ = BotMode::PAUSED;
    ++manual_changes_;
    old = current_mode_;
    current_mode_ = BotMode::PAUSED;
  }
  if (old != BotMode::PAUSED) announce_mode(old, BotMode::PAUSED, reason);
}

void TradingEngine::resume() {
  {
    std::lock_guard lock(mode_mutex_);
    manual_mode_.reset();
    ++manual_changes_;
  }
  _update_mode();
}

void TradingEngine::_update_mode() {
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lock(mode_mutex_);
      seen = manual_changes_;
    }
    const auto [mode, reason] = decided_mode();
    if (commit_decided_mode(mode, reason, seen)) return;
  }
}

std::pair<BotMode, std::string> TradingEngine::decided_mode() const {
  if (const auto manual = manual_mode()) return {*manual, "Manual override"};
  const auto view = settings_->view();
  const int failures = consecutive_failures_.load();
  if (failures >= view.get(common::keys::FAILURE_THRESHOLD))
    return {BotMode::ERROR, "Too many failures (" + std::to_string(failures) + ")"};
  return clock_mode(common::to_utc(common::now()), trading_hours());
}

TradingHours TradingEngine::trading_hours() const {
  const auto view = settings_->view();
  return {view.get(common::keys::START_HOUR), view.get(common::keys::END_HOUR), view.get(common::keys::CLOSE_FRIDAY),
          view.get(common::keys::FRIDAY_CLOSE_HOUR), view.get(common::keys::ALLOW_OVERNIGHT)};
}

// ---------------------------------------------------------------------------
// The day's trades

void TradingEngine::_init_daily_trades_from_history() {
  if (!MT5_AVAILABLE() || !is_connected()) return;
  try {
    auto terminal = mt5::terminal();
    if (!terminal) throw std::runtime_error("no terminal client");
    // Every account's books are built again from its deals: this one now,
    // the others at the cycle's first look at them.
    // (The books stay the same objects: the position managers' budgets read
    // them.)
    for (const auto& books : books_.all()) {
      books->mark_day_unknown(trading_day_of(common::now()), "the account's deals of the day");
      books->clear_cooldowns();
    }
    std::lock_guard session(terminal->session_mutex());
    const auto info = terminal->account_info();
    if (!info) throw std::runtime_error("no account logged in");
    show_day_of(info->login);
    if (!open_day_books(*terminal, info->login, true))
      throw std::runtime_error("the day's deal history cannot be read or believed yet: no new positions until it is "
                               "(asked again each pass)");
    if (restore_cooldowns(*terminal, info->login)) books_for(info->login)->set_cooldowns_known(true);
    // The trades of the day are the positions of ours opened since UTC
    // midnight, the same rule the live count follows: a deposit, or a trade
    // made by hand in the terminal, does not use up the day's limit.
    const int n = daily_trades();
    if (n > 0)
      logger_->info("[INFO] Loaded {} trades from today's history", n);
    else
      logger_->debug("No trades found in today's history");
  } catch (const std::exception& e) {
    logger_->warn("Could not load trade history: {}", e.what());
  }
}

}  // namespace corvantis::trading

// What the engine reports to the views (status, errors, trade events) and the
// two queries of the logged-in account.
#include "app/trading/market/data_fetcher.h"
#include "app/trading/engine/engine.h"
#include "app/trading/engine/engine_internal.h"
#include "app/trading/engine/engine_trading_internal.h"
#include "app/ledger/books.h"
#include "platform/mt5/terminal.h"

namespace corvantis::trading {

// Carries the engine's news to listeners and answers queries about the logged-in account. The
// three reporting methods copy their callback pointer under callbacks_mutex_ and call it after
// releasing the lock, through a guard that logs under the given text. The account queries share
// one pattern: no platform, connection, terminal or data gives nullopt, and a caught exception is
// logged and gives nullopt too. The day's figure lives separately under known_day_mutex_: keep_day
// writes it together with the accounts it belongs to, and reported_day reads it back while it is
// still of today.
std::string TradeEvent::type() const {
  const auto it = data.find("type");
  return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void TradingEngine::update_status(StatusUpdate update) {
  std::shared_ptr<const StatusCallback> cb;
  {
    std::lock_guard lock(callbacks_mutex_);
    // Copying the shared pointer keeps the callback alive even if it is replaced meanwhile, and
    // calling it outside the lock lets it register another without deadlocking.
    cb = on_status_change_;
  }
  if (!cb) return;
  // What waits for the broker's books on the accounts the report is of.
  if (update.running && update.running->account)
    update.running->orders_in_flight = road_->waiting(update.running->account->of.logins);
  engine_detail::guarded(*logger_, "Error in status callback: ", [&] { (*cb)(update); });
}

void TradingEngine::update_status(const std::string& status) { update_status(StatusUpdate{status, {}, {}, {}}); }

void TradingEngine::report_trade(common::OrderedJson trade_data) {
  std::shared_ptr<const TradeCallback> cb;
  {
    std::lock_guard lock(callbacks_mutex_);
    cb = on_trade_;
  }
  if (!cb) return;
  // The login is asked for only when somebody listens; without one the event reports 0 accounts
  // instead of the pass's count.
  const auto login = engine_detail::pass_login(*this);
  const TradeEvent event{login, std::move(trade_data), login ? pass_accounts_.load() : 0};
  engine_detail::guarded(*logger_, "Error in trade callback: ", [&] { (*cb)(event); });
}

void TradingEngine::report_error(const std::string& error, std::exception_ptr exception) {
  // The log line comes first, so the error is on record whatever the chat relay or the callback
  // does afterwards.
  if (exception)
    logger_->error("{}: {}", error, engine_detail::exception_text(exception));
  else
    logger_->error("{}", error);
  // A failing chat client must not keep the error from the views, nor break
  // the caller's own error path.
  engine_detail::guarded(*logger_, "Error sending error alert: ", [&] { relay_send_error_alert(error); });
  std::shared_ptr<const ErrorCallback> cb;
  {
    std::lock_guard lock(callbacks_mutex_);
    cb = on_error_;
  }
  if (!cb) return;
  const EngineError report{error, exception};
  engine_detail::guarded(*logger_, "Error in error callback: ", [&] { (*cb)(report); });
}

std::optional<AccountSnapshot> TradingEngine::get_account_info() {
  if (!MT5_AVAILABLE() || !is_connected()) return std::nullopt;
  try {
    auto terminal = mt5::terminal();
    if (!terminal) return std::nullopt;
    auto info = terminal->account_info();
    if (!info) return std::nullopt;
    return AccountSnapshot::from_terminal(*info);
  } catch (const std::exception& e) {
    logger_->error("Error getting account info: {}", e.what());
    return std::nullopt;
  }
}

// Folds "could not be read" into an empty list. A caller that must tell a flat account from a
// failed read has to use read_positions.
std::vector<OpenPosition> TradingEngine::get_positions() {
  return read_positions().value_or(std::vector<OpenPosition>{});
}

std::optional<std::vector<OpenPosition>> TradingEngine::read_positions() {
  if (!MT5_AVAILABLE() || !is_connected()) return std::nullopt;
  try {
    auto terminal = mt5::terminal();
    if (!terminal) return std::nullopt;
    auto positions = terminal->positions_get();
    // An absent result is a failed read and stays nullopt, while an empty one goes on and returns
    // an empty list.
    if (!positions) return std::nullopt;
    std::vector<OpenPosition> out;
    out.reserve(positions->size());
    for (const auto& p : *positions) out.push_back(OpenPosition::from_terminal(p));
    return out;
  } catch (const std::exception& e) {
    logger_->error("Error getting positions: {}", e.what());
    return std::nullopt;
  }
}

std::optional<ledger::DayFigures> TradingEngine::read_day() {
  if (!MT5_AVAILABLE() || !is_connected()) return std::nullopt;
  try {
    auto terminal = mt5::terminal();
    if (!terminal) return std::nullopt;
    // A day's start is worked out only from a history the books believe.
    return ledger::read_day(*terminal, common::now(), day_history_believed(*terminal));
  } catch (const std::exception& e) {
    logger_->error("Error reading the day's P/L: {}", e.what());
    return std::nullopt;
  }
}

std::optional<double> TradingEngine::read_day_pl() {
  const auto day = read_day();
  if (!day) return std::nullopt;
  return day->pl;
}

std::optional<AccountDay> TradingEngine::account_day(const std::optional<ledger::DayFigures>& figures) {
  if (!figures) return std::nullopt;
  // Without a usable base the day still counts, with 0.0 in the base's place.
  return AccountDay{figures->day, figures->pl, ledger::day_pl_base(*figures).value_or(0.0)};
}

// Stores the latest reading and returns what is now known. A failed read does not erase an earlier
// figure of the same accounts and the same day, so one missed query leaves the day's result in
// place.
std::optional<AccountDay> TradingEngine::keep_day(const FiguresOf& of, const std::optional<AccountDay>& read,
                                                  std::optional<long long> trades) {
  std::lock_guard hold(known_day_mutex_);
  // A figure kept of other accounts (another account logged in, an account
  // more or less in the cycle) is none of these accounts' day.
  if (of != known_day_of_) known_day_.reset();
  known_day_of_ = of;
  known_day_trades_ = trades;
  if (read) known_day_ = read;
  else if (known_day_ && !known_day_->of_day(common::now())) known_day_.reset();
  return known_day_;
}

std::optional<double> TradingEngine::daily_pnl() const { return reported_day().pnl; }

TradingEngine::ReportedDay TradingEngine::reported_day() const {
  std::lock_guard hold(known_day_mutex_);
  ReportedDay out;
  out.of = known_day_of_;
  out.trades = known_day_trades_;
  // The day is tested again on reading, since midnight may have passed since the last keep_day;
  // this const method then leaves pnl empty but does not drop the figure.
  if (known_day_ && known_day_->of_day(common::now())) out.pnl = known_day_->pnl;
  return out;
}

}  // namespace corvantis::trading

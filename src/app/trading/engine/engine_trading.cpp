// What a trading pass does with the account it works on, after its "running"
// status: position management, the hedge watch and the scan of the pairs;
// and the operations these rely on (symbol analysis, orders, closes).
//
// Where the parts plug in:
//   _single_account_trading_steps  the single-account pass's work, called by
//                                  _run_pass after the status report and the
//                                  daily metrics; a returned wait ends the
//                                  pass without touching the failure count.
//   _manage_positions              one decision per open position, carried
//                                  out; also called by the multi-account
//                                  cycle for each account it visits.
//   _analyze_symbol                the entry gates of one pair and the order;
//                                  also called by the multi-account cycle.
//   close_position                 used by the hedge watch, the views and the
//                                  chat-bot client.
// The frame around them (loop, waits, mode, warm-up, status, error path,
// multi-account cycle, day roll-over) stays as it is.
#include <chrono>
#include <cmath>

#include "app/common/log_args.h"
#include "app/common/pytext.h"
#include "app/common/setting_keys.h"
#include "app/trading/engine/engine.h"
#include "app/trading/engine/engine_internal.h"
#include "app/trading/engine/engine_trading_internal.h"
#include "app/trading/market/data_fetcher.h"
#include "app/trading/ml/model_manager_v2.h"
#include "app/trading/positions/hedge_manager.h"
#include "app/trading/signals/signal_generator.h"

namespace corvantis::trading {

namespace {
// Whether a rate-limited line last written at `last` may be written again.
bool due(const std::optional<common::TimePoint>& last, common::TimePoint now, double seconds, bool at_least) {
  if (!last) return true;
  const double since = std::chrono::duration<double>(now - *last).count();
  return at_least ? since >= seconds : since > seconds;
}
}  // namespace

std::optional<double> TradingEngine::_single_account_trading_steps(const std::optional<AccountSnapshot>& account,
                                                                   const std::vector<OpenPosition>& positions,
                                                                   double balance) {
  // Orders of this pass go to the engine's own account, or, attached to the
  // terminal's demo account, to the account the pass read.
  std::optional<std::int64_t> login = home_login();
  if (!login && account) login = account->login;
  engine_detail::PassAccountScope scope(*this, login);
  // The model files are looked at once for the whole pass.
  const EngineModelLoader models = model_loader();
  std::optional<ml::ModelManagerV2::FileCheck> model_files;
  if (const auto* m = std::get_if<std::shared_ptr<ml::ModelManagerV2>>(&models); m && *m) model_files.emplace(**m);
  if (account) {
    ensure_position_manager(account->login, account->equity);
    show_day_of(account->login);
    _reconcile_closed_positions(account->login);
  }
  if (can_manage_positions() && !positions.empty()) _manage_positions(positions, account);
  if (login) _monitor_hedges(*login, "Hedge monitoring error: ", true);
  if (can_trade() && warmup_complete_.load()) {
    const auto [allowed, wait] = _apply_market_scan_cooldown();
    if (!allowed && wait > 0) {
      logger_->debug("⏳ [COOLDOWN] Waiting {}s before next market scan", common::fixed_arg(wait, 1));
      return wait;
    }
    _report_scan_limits(positions.size(), balance);
    _begin_scan();
    for (const auto& pair : configured_symbols()) {
      // A pause made during the scan holds for the pairs still to come.
      if (stop_event.is_set() || !can_trade()) break;
      _analyze_symbol(pair, account, positions);
    }
    _last_scan_complete_time = common::now();
  }
  return std::nullopt;
}

void TradingEngine::_report_scan_limits(std::size_t open_positions, double balance) {
  const auto view = settings_->view();
  const int max_trades = view.get(common::keys::MAX_TRADES_PER_DAY);
  const double max_daily_loss = view.get(common::keys::MAX_DAILY_LOSS);
  const double peak = peak_balance_.load();
  const double drawdown = peak > 0 ? (peak - balance) / peak * 100.0 : 0.0;
  const int trades = daily_trades();
  // What the feed says of the day's trades: not known while the books are not.
  const std::int64_t login = day_login_.load();
  const auto known = login ? trades_today(login) : std::nullopt;
  const common::TimePoint now = common::now();
  // The limits only speak here, once a minute; the symbol analysis refuses
  // each signal while one holds.
  if (trades >= max_trades) {
    if (due(_last_max_trades_log, now, 60.0, false)) {
      logger_->info("Max daily trades reached ({}/{})", trades, max_trades);
      _last_max_trades_log = now;
    }
  } else if (drawdown >= max_daily_loss) {
    if (due(_last_max_loss_log, now, 60.0, false)) {
      logger_->info("Max daily loss reached ({}%)", common::fixed_arg(drawdown, 1));
      _last_max_loss_log = now;
    }
  } else if (const auto stop = day_stop(balance)) {
    // The day's closing losses, in percent or in money.
    if (due(_last_max_loss_log, now, 60.0, false)) {
      logger_->info("{}: no new trades until 00:00 UTC", stop->status);
      _last_max_loss_log = now;
    }
  }
  if (!due(_last_scan_report, now, 30.0, true)) return;
  common::OrderedJson event = common::OrderedJson::object();
  event["type"] = "scanning";
  event["symbols"] = view.held(common::keys::SYMBOLS);
  event["positions"] = open_positions;
  event["max_positions"] = view.held(common::keys::MAX_POSITIONS);
  event["daily_trades"] = known ? common::OrderedJson(*known) : common::OrderedJson(nullptr);
  event["max_trades"] = view.held(common::keys::MAX_TRADES_PER_DAY);
  event["mode"] = to_string(current_mode());
  event["warmup_complete"] = warmup_complete_.load();
  event["timestamp"] = common::iso_utc(now);
  report_trade(event);
  _last_scan_report = now;
}

std::pair<double, double> TradingEngine::current_hedge_confidences(const std::string& pair, double stored_ml,
                                                                   double stored_tech) {
  // The closure check compares what the two signals say now; the values
  // stored when the hedge was made would never realign. The engine's signal
  // is the pass's look at the pair (in a multi-account cycle the one every
  // account of the server shares), so that watching a hedge never counts as
  // a look of its own in the pair's regime and prediction history.
  const auto fetcher = data_fetcher();
  const auto generator = signal_generator();
  if (!fetcher || !generator) return {stored_ml, stored_tech};
  const auto rates = fetcher->fetch_shared_candles(pair, settings_->get(common::keys::TIMEFRAME), 500);
  if (!rates || rates->size() < 200) return {stored_ml, stored_tech};
  const auto signal = _generate_signal(pair);
  const double tech = generator->_generate_technical_signal(pair, *rates).second;
  return {signal ? signal->confidence * 100.0 : 0.0, tech};
}

std::shared_ptr<HedgeManager> TradingEngine::hedges_for(std::int64_t login) {
  const auto configured = hedge_manager();
  if (!configured) return nullptr;
  std::lock_guard lock(components_mutex_);
  auto& book = hedge_books_[login];
  if (!book) book = std::make_shared<HedgeManager>(configured->config());
  // The configuration as the engine took it last (each Start takes it anew).
  book->set_config(configured->config());
  book->set_symbol_volume_lookup(configured->symbol_volume_lookup());
  return book;
}

void TradingEngine::_monitor_hedges(std::int64_t login, const std::string& error_prefix, bool price_from_bid) {
  try {
    const auto hedges = hedges_for(login);
    if (!hedges) return;
    const auto fetcher = data_fetcher();
    for (const auto& [pair, hedge] : hedges->get_active_hedges()) {
      double price = 0.0;
      if (fetcher) {
        if (price_from_bid) {
          if (const auto tick = fetcher->get_tick(pair)) price = tick->bid;
        } else if (const auto quote = fetcher->get_current_price(pair)) {
          price = quote->ask;
        }
      }
      const auto [ml, tech] = current_hedge_confidences(pair, hedge->ml_confidence, hedge->tech_confidence);
      const auto [close, reason] = hedges->check_hedge_closure_triggers(pair, price, ml, tech);
      if (!close) continue;
      const std::string why = reason.value_or("");
      if (hedge->ticket) {
        const CloseResult result = close_position(*hedge->ticket);
        if (!result.success) {
          logger_->warn("Failed to close hedge ticket {} for {}", *hedge->ticket, pair);
          continue;
        }
        hedge->profit_loss = result.profit;
        logger_->info("Hedge closed on {}: {} (P&L: {}{})", pair, why, std::signbit(result.profit) ? "" : "+",
                      common::fixed_arg(result.profit, 2));
      }
      hedges->close_hedge(pair, why);
    }
  } catch (const std::exception& e) {
    logger_->debug("{}{}", error_prefix, e.what());
  }
}

}  // namespace corvantis::trading

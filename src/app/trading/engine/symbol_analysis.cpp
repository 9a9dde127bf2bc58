// One pair from the entry gates to a filled market order: daily limits,
// failure breaker, news, cooldown, position limits, the signal, the technical
// gates, the confidence threshold, the lot size, the risk validator's veto,
// the order, its records, and a protective hedge when the technical signal
// disagrees strongly with the executed one.
#include <cmath>

#include "app/common/log_args.h"
#include "app/common/pytext.h"
#include "app/common/setting_keys.h"
#include "app/trading/chatbot/helvo_bot_client.h"
#include "app/trading/engine/engine.h"
#include "app/trading/engine/engine_trading_internal.h"
#include "app/trading/market/data_fetcher.h"
#include "app/trading/market/news_filter.h"
#include "app/trading/positions/hedge_manager.h"
#include "app/trading/risk/circuit_breaker.h"
#include "app/trading/risk/leverage_optimizer.h"
#include "app/trading/risk/risk_validator.h"
#include "app/trading/signals/signal_generator.h"

namespace corvantis::trading {

using common::OrderedJson;

namespace {

OrderedJson event_of(const char* type) {
  OrderedJson e = OrderedJson::object();
  e["type"] = type;
  return e;
}

OrderedJson value_or_empty(const std::optional<double>& v) { return v ? OrderedJson(*v) : OrderedJson(""); }

}  // namespace

void TradingEngine::_begin_scan() { scan_fills_.clear(); }

std::optional<TradingEngine::DayStop> TradingEngine::day_stop(double balance, std::optional<std::int64_t> login) {
  const auto view = settings_->view();
  const std::int64_t account = login.value_or(day_login_.load());
  DayTally day;
  if (account != 0) {
    day = books_for(account)->tally();
    if (day.day != trading_day_of(common::now())) day = DayTally{};
    day.trades += road_->openings_in_flight(account);
  }
  const int max_trades = view.get(common::keys::MAX_TRADES_PER_DAY);
  if (day.trades >= max_trades) {
    const std::string count = std::to_string(day.trades) + "/" + std::to_string(max_trades);
    return DayStop{"Daily trade limit reached (" + count + ")",
                   "Max trades reached (" + count + "). Increase limit in Settings to continue."};
  }
  const double peak = peak_balance_.load();
  const double drawdown = peak > 0 ? (peak - balance) / peak * 100.0 : 0.0;
  if (drawdown >= view.get(common::keys::MAX_DAILY_LOSS)) {
    const std::string figure = common::format_fixed(drawdown, 1) + "%";
    return DayStop{"Max daily loss reached (" + figure + ")",
                   "Max daily loss reached (" + figure + "). Trading paused for today."};
  }
  // The day's closing losses, in percent and in money, as the account's
  // books hold them, in the risk validator's words: asked here, before any
  // signal work, so that a refusal names the limit rather than a later gate.
  if (const auto validator = risk_validator())
    if (const auto reached = validator->day_limit_reached(day)) return DayStop{*reached, *reached};
  // A registered account's own flag, whatever the limits above allow.
  if (account != 0)
    if (auto flagged = registered_loss_stop(account))
      return DayStop{*flagged, *flagged + ". No new trades on this account until 00:00 UTC."};
  return std::nullopt;
}

std::optional<std::string> TradingEngine::_daily_limit_reached(double balance, std::optional<std::int64_t> login) {
  if (auto stop = day_stop(balance, login)) return std::move(stop->reason);
  return std::nullopt;
}

void TradingEngine::_analyze_symbol(const std::string& symbol, const std::optional<AccountSnapshot>& account,
                                    const std::vector<OpenPosition>& positions) {
  try {
    engine_detail::PassAccountScope scope(*this, account ? std::optional<std::int64_t>(account->login)
                                                         : std::nullopt);
    const auto view = settings_->view();
    const double balance = account ? account->balance : 0.0;

    auto rejected_event = [&](const EngineSignal& s, const std::string& reason, bool with_regime,
                              std::optional<double> threshold = std::nullopt) {
      OrderedJson e = event_of("signal_rejected");
      e["symbol"] = s.symbol;
      e["action"] = s.action;
      e["reason"] = reason;
      e["confidence"] = s.confidence;
      if (threshold) e["threshold"] = *threshold;
      if (with_regime) e["regime"] = s.regime;
      report_trade(engine_detail::stamped(std::move(e)));
    };
    // The day's limit refuses the pair's signals until the day ends: the
    // feed says it once a day for each pair, again when it changes, and
    // again when it comes back after it lifted (a drawdown made good).
    const std::int64_t login = account ? account->login : day_login_.load();
    const std::string day_limit_topic = "day limit " + symbol;
    auto daily_limit = [&](const std::string& reason) {
      const auto s = _generate_signal(symbol);
      if (s && s->action != "HOLD" &&
          first_saying(login, day_limit_topic, trading_day_of(common::now()) + " " + reason))
        rejected_event(*s, reason, false);
    };

    // 1-2. The day's limits.
    if (const auto reached = _daily_limit_reached(balance)) {
      daily_limit(*reached);
      return;
    }
    first_saying(login, day_limit_topic, "");  // no limit stands: the next one is news
    // 3. The failure breaker, unless the user switched it off.
    if (const auto breaker = view.get(common::keys::CIRCUIT_BREAKER_ENABLED) ? circuit_breaker() : nullptr) {
      std::lock_guard records(trade_records_mutex_);
      if (!breaker->can_trade()) return;
    }
    // 4. News.
    if (const auto news = news_filter()) {
      const NewsVerdict verdict = news->can_trade(symbol, common::now());
      if (!verdict.allowed) {
        logger_->debug("News filter blocked {}: {}", symbol, verdict.reason);
        return;
      }
    }
    // 5. The pair's cooldown (the gate holds it too; asked here before the
    // signal work).
    if (const auto last = books_for(login)->last_opening(symbol)) {
      const double minutes = std::chrono::duration<double>(common::now() - *last).count() / 60.0;
      if (minutes < trade_cooldown_minutes_) {
        logger_->debug("Trade cooldown active for {}, {}min remaining", symbol,
                       common::fixed_arg(trade_cooldown_minutes_ - minutes, 0));
        return;
      }
    }
    // 6-7. Position limits. Orders filled earlier in this scan count: the
    // snapshot was read before them.
    const auto fetcher = data_fetcher();
    const std::string broker = fetcher ? fetcher->resolve_symbol(symbol) : symbol;
    auto in_pair = [&](const std::string& position_symbol) {
      return position_symbol == broker || position_in_pair(position_symbol, symbol);
    };
    int pair_positions = 0;
    std::map<std::string, int> by_symbol;
    for (const auto& p : positions) {
      ++by_symbol[p.symbol];
      if (in_pair(p.symbol)) ++pair_positions;
    }
    for (const auto& [pair, broker_symbol] : scan_fills_) {
      ++by_symbol[broker_symbol];
      if (pair == symbol || in_pair(broker_symbol)) ++pair_positions;
    }
    const int open_positions = static_cast<int>(positions.size() + scan_fills_.size());
    const int max_positions = view.get(common::keys::MAX_POSITIONS);
    if (open_positions >= max_positions) {
      logger_->debug("Max positions ({}) reached, skipping {}", max_positions, symbol);
      return;
    }
    if (pair_positions > 0 && !view.get(common::keys::ALLOW_MULTIPLE)) {
      logger_->debug("Already have position for {}, skipping", symbol);
      return;
    }

    // 8-9. The signal.
    const auto signal = _generate_signal(symbol);
    if (!signal || signal->action == "HOLD") return;
    if (signal->rejected) {
      rejected_event(*signal, signal->rejection_reason.value_or("Below confidence threshold"), true);
      return;
    }

    // 10. Technical gates.
    const TradingMode mode = trading_mode();
    if (mode == TradingMode::BASIC || mode == TradingMode::HYBRID) {
      if (enable_stability_check_) {
        std::pair<bool, std::string> stable{true, ""};
        try {
          std::optional<RatesArray> rates;
          if (fetcher) rates = fetcher->fetch_candles(symbol, view.get(common::keys::TIMEFRAME), 100);
          stable = _validate_market_stability(symbol, rates);
        } catch (const std::exception& e) {
          logger_->debug("[STABILITY] Error checking {}: {}", symbol, e.what());
        }
        if (!stable.first) {
          rejected_event(*signal, std::string("Market not stable for ") + to_string(mode) + ": " + stable.second,
                         true);
          return;
        }
      }
      const int required = mode == TradingMode::BASIC ? multi_bar_confirmation_required_ : 1;
      if (required > 1) {
        const auto [confirmed, reason] =
            _check_signal_confirmation(symbol, signal->action, required, account ? account->server : "");
        if (!confirmed) {
          logger_->debug("[CONFIRM] {}: {}", symbol, reason);
          OrderedJson e = event_of("signal_pending_confirmation");
          e["symbol"] = signal->symbol;
          e["action"] = signal->action;
          e["reason"] = reason;
          e["confidence"] = signal->confidence;
          e["regime"] = signal->regime;
          report_trade(engine_detail::stamped(std::move(e)));
          return;
        }
      }
    }

    // 11. The signal is reported before the threshold decides.
    {
      OrderedJson e = event_of("signal_generated");
      e["symbol"] = signal->symbol;
      e["action"] = signal->action;
      e["confidence"] = signal->confidence;
      e["original_confidence"] = signal->original_confidence.value_or(signal->confidence);
      e["entry"] = value_or_empty(signal->entry);
      e["stop_loss"] = value_or_empty(signal->stop_loss);
      e["take_profit"] = value_or_empty(signal->take_profit);
      e["regime"] = signal->regime;
      e["regime_adjustments"] = signal->regime_adjustments;
      e["signal_source"] = signal->source;
      report_trade(engine_detail::stamped(std::move(e)));
    }

    // 12. Confidence threshold.
    const double confidence = signal->confidence;
    const double threshold = view.get(common::keys::CONFIDENCE_THRESHOLD);
    if (confidence < threshold) {
      logger_->info("Signal confidence {} below threshold {}", common::percent_arg(confidence, 2),
                    common::percent_arg(threshold, 2));
      rejected_event(*signal,
                     "Confidence " + common::format_percent(confidence, 0) + " below threshold " +
                         common::format_percent(threshold, 0) + ". Adjust in Settings > ML > Min confidence.",
                     true, threshold);
      return;
    }

    // 13. Leverage multiplier.
    _update_leverage_metrics(confidence * 100.0);
    const auto optimizer = leverage_optimizer();
    if (!optimizer) throw std::runtime_error("no leverage optimizer");
    const double base_leverage = optimizer->config().base_leverage;
    if (base_leverage == 0) throw std::domain_error("float division by zero");
    const double multiplier = current_leverage_.load() / base_leverage;
    logger_->debug("{}: Leverage multiplier: {}x (base 1:{} → effective 1:{})", symbol,
                   common::fixed_arg(multiplier, 2), common::fixed_arg(base_leverage, 0),
                   common::fixed_arg(current_leverage_.load(), 0));

    // 14. Lot size: the adaptive size, then the risk cap and the lot limits.
    const double risk = view.get(common::keys::RISK_PERCENT);
    const double stop_pips = signal->stop_loss_pips.value_or(DEFAULT_STOP_LOSS_PIPS);
    const double base = _calculate_position_size(symbol, balance, risk, stop_pips);
    const double adaptive =
        _calculate_adaptive_size(base, confidence, balance, signal->position_size_multiplier.value_or(1.0), multiplier);
    if (!(adaptive > 0)) {
      logger_->warn("Position size calculation returned {} for {}", common::float_repr(adaptive), symbol);
      rejected_event(*signal,
                     "Position size calculation failed (balance=" + common::format_fixed(balance, 2) +
                         ", base=" + common::format_fixed(base, 4) + ")",
                     true);
      return;
    }
    // A pause made while the pair was judged holds for its order too.
    if (!can_trade()) {
      logger_->info("{} {} not sent: trading was paused meanwhile", signal->action, symbol);
      return;
    }

    // 15-16. The order road's gate (the day's books, the positions with the
    // orders in flight, the lot fitted to the limits and the risk at the
    // stop, the risk validator), then the order.
    OpeningOrder order;
    order.kind = OrderKind::SIGNAL;
    order.symbol = symbol;
    order.action = signal->action;
    order.volume = adaptive;
    order.stop_loss = signal->stop_loss;
    order.take_profit = signal->take_profit;
    order.stop_loss_pips = stop_pips;
    order.entry = signal->entry;
    const TradeResult result = road_->open(order);
    if (!result.success) {
      const std::string error = result.error.empty() ? "Unknown error" : result.error;
      if (!result.gated) {
        logger_->warn("Trade execution failed for {}: {}", symbol, error);
        if (const auto breaker = circuit_breaker()) {
          std::lock_guard records(trade_records_mutex_);
          breaker->record_trade(false);
        }
        rejected_event(*signal, "MT5 execution failed: " + error, true);
      } else {
        rejected_event(*signal, error, true);
      }
      return;
    }
    const double lots = result.volume;

    // 17. A filled order, counted in the day's trades (and the risk
    // validator's) by the order itself.
    logger_->info("Trade executed: {} {} {} lots @ {} (regime: {})", signal->action, symbol, common::float_repr(lots),
                  result.price ? common::float_repr(*result.price) : std::string("None"), signal->regime);
    scan_fills_.emplace_back(symbol, broker);
    {
      std::lock_guard records(trade_records_mutex_);
      if (const auto breaker = circuit_breaker()) breaker->record_trade(true);
    }
    const std::string ticket_text = result.ticket ? std::to_string(*result.ticket) : "";
    if (const auto relay = telegram_relay()) {
      TradeAlert alert;
      alert.symbol = symbol;
      alert.action = signal->action;
      alert.volume = lots;
      alert.entry = result.price.value_or(signal->entry.value_or(0.0));
      alert.stop_loss = signal->stop_loss;
      alert.take_profit = signal->take_profit;
      alert.stop_loss_pips = signal->stop_loss_pips.value_or(0.0);
      alert.take_profit_pips = signal->take_profit_pips.value_or(0.0);
      alert.ticket = ticket_text;
      alert.confidence = confidence;
      alert.ml_confidence = signal->original_confidence.value_or(confidence);
      alert.regime = signal->regime;
      alert.strategy = to_string(current_mode());
      alert.bias = signal->action;
      relay->send_trade_alert(alert);
    }
    {
      OrderedJson e = event_of("trade_executed");
      e["symbol"] = symbol;
      e["action"] = signal->action;
      e["volume"] = lots;
      e["entry"] = value_or_empty(result.price);
      e["ticket"] = result.ticket ? OrderedJson(*result.ticket) : OrderedJson("");
      e["sl"] = value_or_empty(signal->stop_loss);
      e["tp"] = value_or_empty(signal->take_profit);
      e["confidence"] = confidence;
      e["regime"] = signal->regime;
      report_trade(engine_detail::stamped(std::move(e)));
    }

    // 19. A protective hedge against a strongly disagreeing technical signal,
    // on the account of the trade it protects.
    const auto hedges = hedges_for(login);
    const auto generator = signal_generator();
    if (!hedges || !generator) return;
    try {
      if (!fetcher) return;
      const auto rates = fetcher->fetch_candles(symbol, view.get(common::keys::TIMEFRAME), 500);
      if (!rates || rates->size() < 200) return;
      // The technical vote alone: the signal traded is this pass's look at
      // the pair, and asking the generator again would count another.
      const auto [tech_signal, tech_confidence] = generator->_generate_technical_signal(symbol, *rates);
      const HedgeSignalType direction = signal->action == "BUY"    ? HedgeSignalType::BUY
                                        : signal->action == "SELL" ? HedgeSignalType::SELL
                                                                   : HedgeSignalType::NEUTRAL;
      const SignalDisagreement disagreement =
          hedges->calculate_disagreement(symbol, direction, static_cast<HedgeSignalType>(tech_signal),
                                         confidence * 100.0, tech_confidence);
      if (!disagreement.should_hedge) return;
      const auto [created, hedge] = hedges->create_hedge_position(symbol, lots, disagreement);
      if (!created || !hedge) return;
      const std::string hedge_action = hedge->hedge_type.value_or("") == "LONG_HEDGE" ? "SELL" : "BUY";
      // Through the same gate as every opening: the day's trades, the
      // positions, the loss limits, the lot limits and the risk per trade
      // (never lifted to the least lot). A refused hedge is not sent.
      OpeningOrder hedge_order;
      hedge_order.kind = OrderKind::HEDGE;
      hedge_order.symbol = symbol;
      hedge_order.action = hedge_action;
      hedge_order.volume = hedge->size;
      hedge_order.stop_loss_pips = stop_pips;
      const TradeResult hedge_result = road_->open(hedge_order);
      if (hedge_result.success) hedge->size = hedge_result.volume;
      if (hedge_result.success) {
        if (hedge_result.ticket) hedge->ticket = static_cast<std::int64_t>(*hedge_result.ticket);
        hedge->entry_price = hedge_result.price.value_or(0.0);
        scan_fills_.emplace_back(symbol, broker);
        logger_->info("Hedge executed for {}: ticket={}, type={}, size={}, disagreement={}%", symbol,
                      hedge->ticket ? std::to_string(*hedge->ticket) : "None", hedge->hedge_type.value_or("None"),
                      common::fixed_arg(hedge->size, 2), common::fixed_arg(disagreement.disagreement_level, 0));
        OrderedJson e = event_of("hedge_created");
        e["symbol"] = symbol;
        e["ticket"] = hedge->ticket ? OrderedJson(*hedge->ticket) : OrderedJson(nullptr);
        e["hedge_type"] = hedge->hedge_type.value_or("");
        e["size"] = hedge->size;
        e["disagreement_pct"] = disagreement.disagreement_level;
        e["ml_confidence"] = confidence;
        e["tech_confidence"] = tech_confidence;
        report_trade(engine_detail::stamped(std::move(e)));
      } else if (hedge_result.gated) {
        logger_->warn("Hedge of {} lots for {} not sent: {}", common::float_repr(hedge->size), symbol,
                      hedge_result.error);
        hedges->close_hedge(symbol, "Not sent: " + hedge_result.error);
      } else {
        hedges->close_hedge(symbol, "MT5 execution failed");
        logger_->warn("Hedge MT5 execution failed for {}: {}", symbol,
                      hedge_result.error.empty() ? "unknown" : hedge_result.error);
      }
    } catch (const std::exception& e) {
      logger_->debug("Hedge creation check failed for {}: {}", symbol, e.what());
    }
  } catch (const std::exception& e) {
    logger_->error("Error analyzing {}: {}", symbol, e.what());
  }
}

}  // namespace corvantis::trading

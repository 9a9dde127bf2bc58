// After a position closed at its loss limit: a smaller trade the other way on
// the same symbol when a fresh signal points there with enough confidence,
// held to the gates and the lot fitting of every other opening.
#include <algorithm>

#include "app/common/pytext.h"
#include "app/common/setting_keys.h"
#include "app/common/trading_settings.h"
#include "app/trading/chatbot/helvo_bot_client.h"
#include "app/trading/engine/engine.h"
#include "app/trading/engine/engine_trading_internal.h"
#include "app/trading/risk/risk_validator.h"

namespace corvantis::trading {

using common::OrderedJson;

std::int64_t TradingEngine::reversal_login() const {
  return engine_detail::pass_login(*this).value_or(day_login_.load());
}

std::optional<ReversalTrade> TradingEngine::_check_smart_reversal(const std::string& symbol,
                                                                  const std::string& closed_direction) {
  const auto view = settings_->view();
  if (!view.get(common::keys::ENABLE_SMART_REVERSAL)) return std::nullopt;
  const double cooldown = view.get(common::keys::REVERSAL_COOLDOWN_SECS);
  // The cooldown of the account the reversal would go to: another account's
  // reversal of the pair does not hold this one back.
  if (const auto it = last_reversal_time.find({reversal_login(), symbol}); it != last_reversal_time.end()) {
    const double elapsed = std::chrono::duration<double>(common::now() - it->second).count();
    if (elapsed < cooldown) {
      logger_->debug("{}: Reversal cooldown active ({}s remaining)", symbol,
                     common::format_fixed(cooldown - elapsed, 0));
      return std::nullopt;
    }
  }
  if (!can_trade()) return std::nullopt;
  if (static_cast<int>(get_positions().size()) >= view.get(common::keys::MAX_POSITIONS)) return std::nullopt;
  try {
    const auto signal = _generate_signal(symbol);
    if (!signal || signal->rejected) return std::nullopt;
    // A reversal is an opening like any other: it needs the confidence the
    // user asks of every trade, not only the reversal's own minimum.
    const double minimum = std::max(view.get(common::keys::REVERSAL_MIN_CONFIDENCE) / 100.0,
                                    view.get(common::keys::CONFIDENCE_THRESHOLD));
    if (signal->confidence < minimum) {
      logger_->debug("{}: Reversal signal confidence too low ({} < {})", symbol,
                     common::format_percent(signal->confidence, 0), common::format_percent(minimum, 0));
      return std::nullopt;
    }
    const std::string expected = closed_direction == "BUY" ? "SELL" : "BUY";
    if (signal->action != expected) return std::nullopt;

    // The day's limits, the lot limits with the risk per trade at the
    // signal's stop, and the risk validator, as for every opening.
    const auto account = get_account_info();
    const double balance = account ? account->balance : 0.0;
    auto skipped = [&](const std::string& why) {
      logger_->info("Reversal on {} skipped: {}", symbol, why);
      return std::nullopt;
    };
    if (const auto reached = _daily_limit_reached(balance)) return skipped(*reached);
    const double factor = view.get(common::keys::REVERSAL_LOT_FACTOR);
    const double base = view.get(common::keys::LOT_SIZE);
    // The order road's gate, asked now: the lot fitted to the lot limits and
    // the risk per trade at the signal's stop, and every limit of an
    // opening. It asks again when the reversal is sent.
    OpeningOrder order;
    order.kind = OrderKind::REVERSAL;
    order.symbol = symbol;
    order.action = signal->action;
    order.volume = std::max(0.01, common::py_round(base * factor, 2));
    order.stop_loss = signal->stop_loss;
    order.take_profit = signal->take_profit;
    order.stop_loss_pips = signal->stop_loss_pips;
    order.entry = signal->entry;
    double volume = order.volume;
    if (const auto refusal = road_->check(order, volume)) return skipped(*refusal);
    logger_->info("{}: Smart reversal triggered - {} @ {} confidence, {} lots", symbol, signal->action,
                  common::format_percent(signal->confidence, 0), common::float_repr(volume));
    ReversalTrade r;
    r.action = signal->action;
    r.symbol = symbol;
    r.confidence = signal->confidence;
    r.entry = signal->entry;
    r.stop_loss = signal->stop_loss;
    r.take_profit = signal->take_profit;
    r.volume = volume;
    r.stop_loss_pips = signal->stop_loss_pips;
    r.reasoning = "Smart reversal after " + closed_direction + " close: " + signal->reasoning;
    return r;
  } catch (const std::exception& e) {
    logger_->error("Smart reversal check error for {}: {}", symbol, e.what());
    return std::nullopt;
  }
}

bool TradingEngine::_execute_reversal(const ReversalTrade& reversal) {
  try {
    OpeningOrder order;
    order.kind = OrderKind::REVERSAL;
    order.symbol = reversal.symbol;
    order.action = reversal.action;
    order.volume = reversal.volume;
    order.stop_loss = reversal.stop_loss;
    order.take_profit = reversal.take_profit;
    order.entry = reversal.entry;
    order.stop_loss_pips = reversal.stop_loss_pips;
    const TradeResult result = road_->open(order);
    if (!result.success) {
      logger_->warn("Reversal trade failed: {}", result.error.empty() ? "None" : result.error);
      return false;
    }
    last_reversal_time[{reversal_login(), reversal.symbol}] = common::now();
    logger_->info("Reversal trade executed: {} {} @ {} lots", reversal.action, reversal.symbol,
                  common::float_repr(reversal.volume));
    if (const auto relay = telegram_relay()) {
      TradeAlert alert;
      alert.symbol = reversal.symbol;
      alert.action = "REVERSAL " + reversal.action;
      alert.volume = reversal.volume;
      alert.entry = result.price.value_or(0.0);
      alert.confidence = reversal.confidence;
      relay->send_trade_alert(alert);
    }
    OrderedJson e = OrderedJson::object();
    e["type"] = "reversal";
    e["symbol"] = reversal.symbol;
    e["action"] = reversal.action;
    e["volume"] = reversal.volume;
    e["entry"] = result.price ? OrderedJson(*result.price) : OrderedJson(nullptr);
    e["confidence"] = reversal.confidence;
    e["reasoning"] = reversal.reasoning.empty() ? "Smart reversal" : reversal.reasoning;
    e["timestamp"] = common::iso_utc(common::now());
    report_trade(e);
    return true;
  } catch (const std::exception& e) {
    logger_->error("Reversal execution error: {}", e.what());
    return false;
  }
}

}  // namespace corvantis::trading

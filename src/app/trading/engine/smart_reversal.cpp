// After a position closed at its loss limit: a smaller trade the other way on
// the same symbol when a fresh signal points there with enough confidence.
#include <algorithm>

#include "app/common/pytext.h"
#include "app/trading/chatbot/helvo_bot_client.h"
#include "app/trading/engine/engine.h"

namespace corvantis::trading {

using common::OrderedJson;

std::optional<ReversalTrade> TradingEngine::_check_smart_reversal(const std::string& symbol,
                                                                  const std::string& closed_direction) {
  const auto view = settings_->view();
  if (!view.get<bool>("enable_smart_reversal", true)) return std::nullopt;
  const double cooldown = view.get<double>("reversal_cooldown_secs", static_cast<double>(reversal_cooldown_secs_));
  if (const auto it = last_reversal_time.find(symbol); it != last_reversal_time.end()) {
    const double elapsed = std::chrono::duration<double>(common::now() - it->second).count();
    if (elapsed < cooldown) {
      logger_->debug("{}: Reversal cooldown active ({}s remaining)", symbol,
                     common::format_fixed(cooldown - elapsed, 0));
      return std::nullopt;
    }
  }
  if (!can_trade()) return std::nullopt;
  if (static_cast<int>(get_positions().size()) >= view.get<int>("max_positions", 5)) return std::nullopt;
  try {
    const auto signal = _generate_signal(symbol);
    if (!signal || signal->rejected) return std::nullopt;
    const double minimum = view.get<double>("reversal_min_confidence", 60.0) / 100.0;
    if (signal->confidence < minimum) {
      logger_->debug("{}: Reversal signal confidence too low ({} < {})", symbol,
                     common::format_percent(signal->confidence, 0), common::format_percent(minimum, 0));
      return std::nullopt;
    }
    const std::string expected = closed_direction == "BUY" ? "SELL" : "BUY";
    if (signal->action != expected) return std::nullopt;
    const double factor = view.get<double>("reversal_lot_factor", 0.75);
    const double base = view.get<double>("lot_size", 0.03);
    const double volume = std::max(0.01, common::py_round(base * factor, 2));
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
    r.reasoning = "Smart reversal after " + closed_direction + " close: " + signal->reasoning;
    return r;
  } catch (const std::exception& e) {
    logger_->error("Smart reversal check error for {}: {}", symbol, e.what());
    return std::nullopt;
  }
}

bool TradingEngine::_execute_reversal(const ReversalTrade& reversal) {
  try {
    // A reversal opens a new position: it counts toward the day's trades, so
    // it is held to the same limit as any other entry.
    const int max_trades = settings_->view().get<int>("max_trades_per_day", 20);
    if (daily_trades_.load() >= max_trades) {
      logger_->info("Reversal on {} skipped: max trades reached ({}/{})", reversal.symbol, daily_trades_.load(),
                    max_trades);
      return false;
    }
    const TradeResult result =
        _execute_trade(reversal.symbol, reversal.action, reversal.volume, reversal.stop_loss, reversal.take_profit);
    if (!result.success) {
      logger_->warn("Reversal trade failed: {}", result.error.empty() ? "None" : result.error);
      return false;
    }
    last_reversal_time[reversal.symbol] = common::now();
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

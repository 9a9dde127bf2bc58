// A market order the user places by hand from a view: held to the same
// limits as the engine's own openings before it is sent, on the account the
// engine trades for.
#include <algorithm>
#include <map>

#include "app/common/pytext.h"
#include "app/common/setting_keys.h"
#include "app/trading/accounts/multi_account_manager.h"
#include "app/trading/engine/engine.h"
#include "app/trading/engine/engine_trading_internal.h"
#include "app/trading/market/data_fetcher.h"
#include "app/trading/risk/risk_validator.h"
#include "platform/mt5/terminal.h"

namespace corvantis::trading {

TradeResult TradingEngine::execute_manual_trade(const std::string& symbol, const std::string& action, double volume,
                                                std::optional<double> stop_loss, std::optional<double> take_profit) {
  TradeResult refused;
  if (!MT5_AVAILABLE() || !is_connected()) {
    refused.error = "Not connected to MT5";
    return refused;
  }
  try {
    // A running pass keeps the limits of the account it trades standing
    // over the settings; without one they are put there now. (Before the
    // session is held: the account manager's lock comes first.)
    if (!is_running()) apply_account_limits(get_account_info());

    // The order road's gate: the bot mode (no new positions while it allows
    // none: a pause, the hours, the weekend), the day's books of the account
    // the order goes to, the positions with the orders in flight, the lot
    // limits with the risk per trade at the order's stop (at
    // DEFAULT_STOP_LOSS_PIPS without one) and the risk validator. The lot is
    // the user's: one outside the limits is refused with the reason, never
    // changed.
    OpeningOrder order;
    order.kind = OrderKind::MANUAL;
    order.symbol = symbol;
    order.action = action;
    order.volume = volume;
    order.stop_loss = stop_loss;
    order.take_profit = take_profit;
    if (const auto tick = mt5::terminal() ? mt5::terminal()->symbol_info_tick(
                                                data_fetcher() ? data_fetcher()->resolve_symbol(symbol) : symbol)
                                          : std::nullopt)
      order.entry = action == "BUY" ? tick->ask : tick->bid;
    TradeResult result = road_->open(order);
    // A refusal at the gate is logged by the road, once.
    if (result.success)
      logger_->info("Manual trade: {} {} {} lots @ {}", action == "BUY" ? "BUY" : "SELL", symbol,
                    common::float_repr(volume), result.price ? common::float_repr(*result.price) : "None");
    return result;
  } catch (const std::exception& e) {
    refused.error = e.what();
    return refused;
  }
}

}  // namespace corvantis::trading

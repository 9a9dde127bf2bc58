// A market order the user places by hand from a view: held to the same
// limits as the engine's own openings before it is sent, on the account the
// engine trades for.
#include <algorithm>
#include <cctype>
#include <map>
#include <tuple>

#include "app/common/pytext.h"
#include "app/common/setting_keys.h"
#include "app/trading/accounts/multi_account_manager.h"
#include "app/trading/engine/engine.h"
#include "app/trading/engine/engine_trading_internal.h"
#include "app/trading/market/data_fetcher.h"
#include "app/trading/risk/risk_validator.h"
#include "platform/mt5/terminal.h"

namespace corvantis::trading {

namespace {

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

TradeResult TradingEngine::execute_manual_trade(const std::string& symbol, const std::string& action, double volume,
                                                std::optional<double> stop_loss, std::optional<double> take_profit) {
  TradeResult refused;
  auto refuse = [&](std::string why) {
    logger_->warn("Manual {} {} {} lots not sent: {}", action == "BUY" ? "BUY" : "SELL", symbol,
                  common::float_repr(volume), why);
    refused.error = std::move(why);
    return refused;
  };
  if (!MT5_AVAILABLE() || !is_connected()) {
    refused.error = "Not connected to MT5";
    return refused;
  }
  try {
    // The mode the dashboard shows while the bot runs; otherwise the one
    // its next pass would take (a stopped bot keeps the mode it last had).
    BotMode mode = current_mode();
    std::string reason;
    if (!is_running() || mode == BotMode::STARTING) std::tie(mode, reason) = decided_mode();
    if (!BOT_MODE_CONFIG(mode).can_trade)
      return refuse("No new positions while the bot is in " + upper(to_string(mode)) + " mode" +
                    (reason.empty() || manual_mode() ? std::string() : " (" + reason + ")"));

    // A running pass keeps the limits of the account it trades standing
    // over the settings; without one they are put there now. (Before the
    // session is held: the account manager's lock comes first.)
    if (!is_running()) apply_account_limits(get_account_info());

    auto terminal = mt5::terminal();
    if (!terminal) throw std::runtime_error("no terminal client");
    std::int64_t login = 0;
    std::string wrong_account;
    // Held from the first look to the fill: the order goes to the account
    // whose figures passed the gates.
    const auto session = hold_account(*terminal, wrong_account, &login);
    if (!session) return refuse(wrong_account);
    engine_detail::PassAccountScope scope(*this, login);

    const auto fetcher = data_fetcher();
    const std::string broker = fetcher ? fetcher->resolve_symbol(symbol) : symbol;
    const auto info = terminal->symbol_info(broker);
    if (!info) return refuse("Symbol " + broker + " not found");
    if (!info->visible && !terminal->symbol_select(broker, true)) return refuse("Failed to select " + broker);
    const auto tick = terminal->symbol_info_tick(broker);
    if (!tick) return refuse("Failed to get price");
    const double price = action == "BUY" ? tick->ask : tick->bid;
    const auto account = get_account_info();
    const double balance = account ? account->balance : 0.0;

    // The day's limits, from the account's own deals.
    if (!open_day_books(*terminal, login)) return refuse("The day's deals cannot be read, so neither can its limits");
    if (day_login_.load() == login)
      if (const auto reached = _daily_limit_reached(balance)) return refuse(*reached);

    // The lot, with the risk per trade at the order's stop.
    const auto view = settings_->view();
    const double risk = view.get(common::keys::RISK_PERCENT);
    const bool has_stop = stop_loss && *stop_loss > 0;
    const LotLimits limits = _lot_limits(symbol, action, has_stop ? stop_loss : std::nullopt, balance, risk,
                                         has_stop ? 0.0 : DEFAULT_STOP_LOSS_PIPS);
    if (const auto why = manual_lot_refusal(volume, limits, risk, has_stop)) return refuse(*why);

    // The risk validator: the day's trades and losses, the positions, the
    // equity, the stop's distance and the reward against the risk.
    const auto open = get_positions();
    std::map<std::string, int> by_symbol;
    int in_pair = 0;
    for (const auto& p : open) {
      ++by_symbol[p.symbol];
      if (p.symbol == broker || position_in_pair(p.symbol, symbol)) ++in_pair;
    }
    by_symbol[symbol] = std::max(by_symbol[symbol], in_pair);
    EngineSignal order;
    order.symbol = symbol;
    order.action = action;
    order.entry = price;
    order.stop_loss = stop_loss;
    order.take_profit = take_profit;
    const RiskVerdict verdict =
        _validate_opening(symbol, order, account, static_cast<int>(open.size()), by_symbol, login);
    if (!verdict.is_valid) return refuse(verdict.reason);

    TradeResult result = _execute_trade(symbol, action, volume, stop_loss, take_profit);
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

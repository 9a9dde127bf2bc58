// USDJPY: a carry and risk-sentiment pair that trends strongly in the US
// session; crossover or alignment of three exponential averages.
#include "app/trading/strategies/pair_strategies.h"

namespace corvantis::trading::strategies {

// Hands the shared EMA trend rules this pair's periods and limits. The periods are read from the
// base class's parameters, so all three must be set there. Writer and reader receive the same fast
// and slow periods and must keep doing so.
USDJPYStrategy::USDJPYStrategy(std::optional<std::string> symbol, const StrategyOptions& options)
    : PairStrategy("USDJPY", std::move(symbol), options),
      fast_ema(*parameters().fast_ema),
      slow_ema(*parameters().slow_ema),
      trend_ema(*parameters().trend_ema) {}

void USDJPYStrategy::write_indicators(StrategyFrame& df) const {
  write_ema_trend_indicators(df, *this, fast_ema, slow_ema, trend_ema);
}

RuleSignal USDJPYStrategy::read_signal(const StrategyFrame& df) const {
  // The RSI windows mirror each other around 50: 40 to 65 for a buy becomes 35 to 60 for a sell.
  static constexpr EmaTrendRule kRule = {
      .bullish_reason = "Bullish trend alignment",
      .bearish_reason = "Bearish trend alignment",
      .buy_rsi_low = 40,
      .buy_rsi_high = 65,
      .sell_rsi_low = 35,
      .sell_rsi_high = 60,
      .momentum_over_three_rows = false,
      .momentum_up_reason = "MACD momentum rising",
      .momentum_down_reason = "MACD momentum falling",
      .trend_average_bonus = false,
  };
  return read_ema_trend_signal(df, fast_ema, slow_ema, kRule);
}

}  // namespace corvantis::trading::strategies

// EURUSD: the most liquid pair, trending best in London and the London-New
// York overlap; three exponential averages confirmed by ADX and MACD.
#include "app/trading/strategies/pair_strategies.h"

namespace corvantis::trading::strategies {

EURUSDStrategy::EURUSDStrategy(std::optional<std::string> symbol, const StrategyOptions& options)
    : PairStrategyOf<TrendStrategy>("EURUSD", std::move(symbol), options),
      fast_ema(*parameters().fast_ema),
      slow_ema(*parameters().slow_ema),
      trend_ema(*parameters().trend_ema) {}

void EURUSDStrategy::write_indicators(StrategyFrame& df) const {
  write_ema_trend_indicators(df, *this, fast_ema, slow_ema, trend_ema);
}

RuleSignal EURUSDStrategy::read_signal(const StrategyFrame& df) const {
  static constexpr EmaTrendRule kRule = {
      .bullish_reason = "Bullish EMA alignment",
      .bearish_reason = "Bearish EMA alignment",
      .buy_rsi_low = 45,
      .buy_rsi_high = 60,
      .sell_rsi_low = 40,
      .sell_rsi_high = 55,
      .momentum_over_three_rows = true,
      .momentum_up_reason = "MACD momentum increasing",
      .momentum_down_reason = "MACD momentum decreasing",
      .trend_average_bonus = true,
  };
  return read_ema_trend_signal(df, fast_ema, slow_ema, kRule);
}

}  // namespace corvantis::trading::strategies

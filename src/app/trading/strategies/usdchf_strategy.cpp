// USDCHF: a safe-haven pair that ranges more often than it trends; reversals
// at the range edges, pullbacks in a trend.
#include "app/trading/strategies/pair_strategies.h"
#include "app/trading/strategies/strategy_rules.h"

namespace corvantis::trading::strategies {

using namespace rules;

// Turns one price frame into a buy, a sell or no signal. write_indicators adds the columns that
// read_signal then looks up by name, so it has to run first and the two lists must stay in step.
// ADX picks one of two rule sets: oscillator extremes below 25, moving-average alignment from 25
// up. Within a set the buy and sell conditions exclude each other.
USDCHFStrategy::USDCHFStrategy(std::optional<std::string> symbol, const StrategyOptions& options)
    : PairStrategy("USDCHF", std::move(symbol), options) {}

void USDCHFStrategy::write_indicators(StrategyFrame& df) const {
  write_columns(df, *this,
                {ema(10), ema(20), ema(50), sma(200), rsi(), stochastic(), williams(), adx(),
                 bollinger({"bb_upper", "bb_lower", "bb_pct"}), keltner(), atr()});
}

RuleSignal USDCHFStrategy::read_signal(const StrategyFrame& df) const {
  const double close = at(df, "close");
  const double e10 = at(df, "ema_10"), e20 = at(df, "ema_20"), e50 = at(df, "ema_50");
  const double rsi = at(df, "rsi"), adx = at(df, "adx");
  const double di_plus = at(df, "di_plus"), di_minus = at(df, "di_minus");
  const double k = at(df, "stoch_k"), d = at(df, "stoch_d"), k_prev = at(df, "stoch_k", 1);
  const double williams = at(df, "williams"), pct_b = at(df, "bb_pct");

  // A NaN ADX fails this test and the one for 25 and above, so it ends in no_signal.
  if (adx < 25) {
    // The stochastic must be below 20 and already rising: 15 after 12 passes, 15 after 18 does
    // not.
    if (pct_b <= 0.1 && rsi < 35 && williams < -80 && k < 20 && k > k_prev)
      return Score(0.5, {"Oversold at BB lower", "RSI: " + whole(rsi), "Williams %R oversold"})
          .add_if(close <= at(df, "kc_lower") * 1.002, 0.1, "At Keltner lower")
          .add_if(k > d, 0.1, "Stochastic bullish cross")
          .result("buy", 0.85);
    if (pct_b >= 0.9 && rsi > 65 && williams > -20 && k > 80 && k < k_prev)
      return Score(0.5, {"Overbought at BB upper", "RSI: " + whole(rsi), "Williams %R overbought"})
          .add_if(close >= at(df, "kc_upper") * 0.998, 0.1, "At Keltner upper")
          .add_if(k < d, 0.1, "Stochastic bearish cross")
          .result("sell", 0.85);
  } else if (adx >= 25) {
    // The close must hold above EMA20, while the pullback bonus looks at the low: with EMA20 at
    // 0.9000, a low up to 0.9027 earns it.
    if (e10 > e20 && e20 > e50 && di_plus > di_minus && within(rsi, 45, 60) && close > e20)
      return Score(0.5, {"Bullish trend alignment"})
          .add_if(adx > 30, 0.1, adx_reason("Strong trend", adx))
          .add_if(at(df, "low") <= e20 * 1.003, 0.15, "Pullback to EMA20")
          .result("buy", 0.9);
    if (e10 < e20 && e20 < e50 && di_minus > di_plus && within(rsi, 40, 55) && close < e20)
      return Score(0.5, {"Bearish trend alignment"})
          .add_if(adx > 30, 0.1, adx_reason("Strong trend", adx))
          .add_if(at(df, "high") >= e20 * 0.997, 0.15, "Pullback to EMA20")
          .result("sell", 0.9);
  }
  return no_signal();
}

}  // namespace corvantis::trading::strategies

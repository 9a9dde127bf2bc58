// AUDUSD: a commodity pair that alternates between trends and ranges; ADX
// picks trend-following or mean-reversion entries.
#include "app/trading/strategies/pair_strategies.h"
#include "app/trading/strategies/strategy_rules.h"

namespace corvantis::trading::strategies {

using namespace rules;

AUDUSDStrategy::AUDUSDStrategy(std::optional<std::string> symbol, const StrategyOptions& options)
    : PairStrategy("AUDUSD", std::move(symbol), options) {}

// The column names produced here must match those read_signal asks for, so the two methods change
// together. Of the three Bollinger columns, read_signal uses only bb_pct, and it does not read the
// ATR.
void AUDUSDStrategy::write_indicators(StrategyFrame& df) const {
  write_columns(df, *this,
                {ema(10), ema(21), ema(50), macd(), rsi(), stochastic(), adx(),
                 bollinger({"bb_upper", "bb_lower", "bb_pct"}), atr()});
}

RuleSignal AUDUSDStrategy::read_signal(const StrategyFrame& df) const {
  const double close = at(df, "close"), low = at(df, "low"), high = at(df, "high");
  const double e10 = at(df, "ema_10"), e21 = at(df, "ema_21"), e50 = at(df, "ema_50");
  const double macd = at(df, "macd"), signal = at(df, "macd_signal");
  const double rsi = at(df, "rsi"), adx = at(df, "adx");
  const double di_plus = at(df, "di_plus"), di_minus = at(df, "di_minus");
  const double k = at(df, "stoch_k"), d = at(df, "stoch_d"), k_prev = at(df, "stoch_k", 1);
  const double pct_b = at(df, "bb_pct");

  // An ADX of exactly 25 counts as trending.
  if (adx >= 25) {
    // With EMA21 at 0.6500 the pullback test accepts a low down to or below 0.6513, provided the
    // close is still above 0.6500. With all three extras the score is 0.5 + 0.1 + 0.1 + 0.15 =
    // 0.85.
    if (e10 > e21 && e21 > e50 && di_plus > di_minus && within(rsi, 45, 70))
      return Score(0.5, {"Bullish trend (EMA aligned)"})
          .add_if(macd > signal, 0.1, "MACD bullish")
          .add_if(adx > 30, 0.1, adx_reason("Strong trend", adx))
          .add_if(low <= e21 * 1.002 && close > e21, 0.15, "Pullback to EMA21")
          .result("buy", 0.95);
    // Mirrors the buy side: the RSI window 30-55 is 45-70 reflected around 50.
    if (e10 < e21 && e21 < e50 && di_minus > di_plus && within(rsi, 30, 55))
      return Score(0.5, {"Bearish trend (EMA aligned)"})
          .add_if(macd < signal, 0.1, "MACD bearish")
          .add_if(adx > 30, 0.1, adx_reason("Strong trend", adx))
          .add_if(high >= e21 * 0.998 && close < e21, 0.15, "Pullback to EMA21")
          .result("sell", 0.95);
  }
  // Written as its own test rather than an else: an ADX that is not a number fails both
  // comparisons and falls through to no signal.
  if (adx < 25) {
    // K must already be turning up while still low, for example from 12 to 18.
    if (pct_b <= 0.15 && rsi < 35 && k < 25 && k > k_prev)
      return Score(0.5, {"Oversold at BB lower", "RSI: " + whole(rsi)})
          .add_if(k > d, 0.1, "Stochastic bullish crossover")
          .result("buy", 0.85);
    if (pct_b >= 0.85 && rsi > 65 && k > 75 && k < k_prev)
      return Score(0.5, {"Overbought at BB upper", "RSI: " + whole(rsi)})
          .add_if(k < d, 0.1, "Stochastic bearish crossover")
          .result("sell", 0.85);
  }
  return no_signal();
}

}  // namespace corvantis::trading::strategies

// EURGBP: a low-volatility cross that ranges in tight bands; reversals once
// most oscillators agree, trend entries only in a strong trend.
#include "app/trading/strategies/pair_strategies.h"
#include "app/trading/strategies/strategy_rules.h"

namespace corvantis::trading::strategies {

using namespace rules;

EURGBPStrategy::EURGBPStrategy(std::optional<std::string> symbol, const StrategyOptions& options)
    : PairStrategy("EURGBP", std::move(symbol), options) {}

void EURGBPStrategy::write_indicators(StrategyFrame& df) const {
  // read_signal looks its values up by name, so an indicator removed or renamed here must be
  // changed there too, including the Keltner bounds used for the bonus.
  write_columns(df, *this,
                {ema(10), ema(20), ema(50), rsi(), stochastic(), williams(), adx(20.0),
                 bollinger({"bb_upper", "bb_lower", "bb_middle", "bb_pct", "bb_width"}), keltner(), atr()});
}

RuleSignal EURGBPStrategy::read_signal(const StrategyFrame& df) const {
  const double close = at(df, "close");
  const double e10 = at(df, "ema_10"), e20 = at(df, "ema_20"), e50 = at(df, "ema_50");
  const double rsi = at(df, "rsi"), rsi_prev = at(df, "rsi", 1), adx = at(df, "adx");
  const double di_plus = at(df, "di_plus"), di_minus = at(df, "di_minus");
  const double k = at(df, "stoch_k"), k_prev = at(df, "stoch_k", 1);
  const double williams = at(df, "williams"), pct_b = at(df, "bb_pct");
  // An ADX of exactly 30, or a missing one, fails this test and the one for the trend branch, so
  // it gives no signal.
  const bool is_ranging = adx < 30;
  // Squeeze means a width under 70% of its recent mean: with a mean of 0.0040, the width must be
  // below 0.0028.
  const bool is_squeeze = at(df, "bb_width") < 0.7 * mean_of_last(df, "bb_width", 50);

  if (is_ranging) {
    // Each true comparison counts as 1. RSI 28, stochastic 15, Williams -85 and band position 0.2
    // make 3, for a starting score of 0.45 + 0.3 = 0.75. One of the two oscillators must also have
    // risen since the previous bar, so a market still falling on both is not bought.
    const int oversold = (rsi < 30) + (k < 20) + (williams < -80) + (pct_b < 0.1);
    if (oversold >= 3 && (k > k_prev || rsi > rsi_prev))
      return Score(0.45 + 0.1 * oversold, {"Oversold (" + std::to_string(oversold) + "/4 indicators)",
                                           "RSI: " + whole(rsi), "Stoch: " + whole(k)})
          .add_if(close <= at(df, "kc_lower"), 0.1, "At Keltner lower")
          .add_if(is_squeeze, 0.05, "BB squeeze")
          .result("buy", 0.85);
    const int overbought = (rsi > 70) + (k > 80) + (williams > -20) + (pct_b > 0.9);
    if (overbought >= 3 && (k < k_prev || rsi < rsi_prev))
      return Score(0.45 + 0.1 * overbought, {"Overbought (" + std::to_string(overbought) + "/4 indicators)",
                                             "RSI: " + whole(rsi), "Stoch: " + whole(k)})
          .add_if(close >= at(df, "kc_upper"), 0.1, "At Keltner upper")
          .add_if(is_squeeze, 0.05, "BB squeeze")
          .result("sell", 0.85);
  } else if (adx > 30) {
    // The averages must be in full order and the DI lines must agree. The RSI window keeps the
    // entry away from a move that is already stretched.
    if (e10 > e20 && e20 > e50 && di_plus > di_minus && within(rsi, 45, 65))
      return Score(0.5, {"Rare bullish trend", "ADX: " + whole(adx)}).result("buy");
    if (e10 < e20 && e20 < e50 && di_minus > di_plus && within(rsi, 35, 55))
      return Score(0.5, {"Rare bearish trend", "ADX: " + whole(adx)}).result("sell");
  }
  return no_signal();
}

}  // namespace corvantis::trading::strategies

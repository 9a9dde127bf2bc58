// USDCAD: an oil-linked pair that often ranges in tight bands; reversals at
// the range edges, breakouts after a squeeze, pullbacks in a trend.
#include <cmath>

#include "app/trading/strategies/pair_strategies.h"
#include "app/trading/strategies/strategy_rules.h"

namespace corvantis::trading::strategies {

using namespace rules;

// The factory passes a plain string, which converts to a filled optional.
USDCADStrategy::USDCADStrategy(std::optional<std::string> symbol, const StrategyOptions& options)
    : PairStrategy("USDCAD", std::move(symbol), options) {}

void USDCADStrategy::write_indicators(StrategyFrame& df) const {
  using namespace ta::ops;
  // bollinger stands before keltner because the Keltner fallback copies "bb_upper" and "bb_lower"
  // from the frame.
  write_columns(df, *this,
                {ema(10), ema(20), ema(50), sma(200), rsi(), stochastic(), williams(), adx(),
                 bollinger({"bb_upper", "bb_lower", "bb_middle", "bb_pct", "bb_width"}), keltner(), atr()});
  // Pivot levels of each bar from its own high, low and close.
  df.set("pivot", (df["high"] + df["low"] + df["close"]) / 3.0);
  // Both levels read the "pivot" column, so it must be set first. High 1.3660, low 1.3600 and
  // close 1.3645 give pivot 1.3635, r1 1.3670 and s1 1.3610.
  df.set("r1", 2.0 * df["pivot"] - df["low"]);
  df.set("s1", 2.0 * df["pivot"] - df["high"]);
}

RuleSignal USDCADStrategy::read_signal(const StrategyFrame& df) const {
  // The value is dropped; the call is made for the std::out_of_range it throws on a table of fewer
  // than three rows.
  at(df, "close", 2);  // the rules look back three bars
  const double close = at(df, "close");
  const double e10 = at(df, "ema_10"), e20 = at(df, "ema_20"), e50 = at(df, "ema_50");
  const double rsi = at(df, "rsi"), adx = at(df, "adx");
  const double di_plus = at(df, "di_plus"), di_minus = at(df, "di_minus");
  const double k = at(df, "stoch_k"), k_prev = at(df, "stoch_k", 1);
  const double williams = at(df, "williams"), pct_b = at(df, "bb_pct");
  const double bb_upper = at(df, "bb_upper"), bb_lower = at(df, "bb_lower");
  const double kc_upper = at(df, "kc_upper"), kc_lower = at(df, "kc_lower");
  const bool is_ranging = adx < 25;
  // Written as its own comparison, not as !is_ranging, so a missing ADX makes both false and no
  // setup is tried. The fallback ADX of 25 counts as trending, but its equal DI values then rule
  // out every trending setup.
  const bool is_trending = adx >= 25;
  // An average width of 0.0080 puts the limit at 0.0060, so 0.0055 is a squeeze. With fewer than
  // 50 rows the mean is missing and this is false, which disables breakouts but leaves pullbacks
  // possible.
  const bool is_squeeze = at(df, "bb_width") < mean_of_last(df, "bb_width", 50) * 0.75;

  if (is_ranging) {
    // The increments reach at most 0.5 + 0.1 + 0.05 = 0.65, so the 0.85 cap takes effect only if
    // they are raised.
    if (pct_b <= 0.1 && rsi < 35 && williams < -80 && k < 20 && k > k_prev)
      return Score(0.5, {"Oversold at BB lower", "RSI: " + whole(rsi), "Williams %R oversold", "Stochastic reversing"})
          .add_if(close <= kc_lower * 1.002, 0.1, "At Keltner lower")
          .add_if(close <= at(df, "s1") * 1.002, 0.05, "At S1 pivot")
          .result("buy", 0.85);
    if (pct_b >= 0.9 && rsi > 65 && williams > -20 && k > 80 && k < k_prev)
      return Score(0.5,
                   {"Overbought at BB upper", "RSI: " + whole(rsi), "Williams %R overbought", "Stochastic reversing"})
          .add_if(close >= kc_upper * 0.998, 0.1, "At Keltner upper")
          .add_if(close >= at(df, "r1") * 0.998, 0.05, "At R1 pivot")
          .result("sell", 0.85);
  }
  if (is_squeeze && is_trending) {
    // The close must clear both channels. The ADX increment below is missed only at exactly 25,
    // since the enclosing test already requires 25 or more.
    if (close > bb_upper && close > kc_upper && di_plus > di_minus && within(rsi, 45, 70))
      return Score(0.55, {"BB/KC breakout bullish", "After squeeze"})
          .add_if(adx > 25, 0.1, "ADX momentum (" + whole(adx) + ")")
          .add_if(e10 > e20 && e20 > e50, 0.1, "EMA aligned bullish")
          .result("buy", 0.85);
    if (close < bb_lower && close < kc_lower && di_minus > di_plus && within(rsi, 30, 55))
      return Score(0.55, {"BB/KC breakout bearish", "After squeeze"})
          .add_if(adx > 25, 0.1, "ADX momentum (" + whole(adx) + ")")
          .add_if(e10 < e20 && e20 < e50, 0.1, "EMA aligned bearish")
          .result("sell", 0.85);
  }
  // A squeeze without a breakout skips this block and ends with no signal.
  if (is_trending && !is_squeeze) {
    // Distance as a fraction of price: close 1.3620 and EMA 1.3600 give about 0.0015, inside the
    // 0.002 limit. The sign is lost here, so each rule also checks which side of the EMA the close
    // is on.
    const double distance = std::abs(close - e20) / close;
    if (e10 > e20 && e20 > e50 && di_plus > di_minus && distance < 0.002 && close > e20 && within(rsi, 45, 60))
      return Score(0.5, {"Bullish trend pullback", "Near 20 EMA support"})
          .add_if(k > 30 && k > k_prev, 0.1, "Stochastic turning up")
          .result("buy", 0.8);
    if (e10 < e20 && e20 < e50 && di_minus > di_plus && distance < 0.002 && close < e20 && within(rsi, 40, 55))
      return Score(0.5, {"Bearish trend pullback", "Near 20 EMA resistance"})
          .add_if(k < 70 && k < k_prev, 0.1, "Stochastic turning down")
          .result("sell", 0.8);
  }
  return no_signal();
}

}  // namespace corvantis::trading::strategies

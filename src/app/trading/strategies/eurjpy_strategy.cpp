// EURJPY: a volatile cross that follows risk sentiment; breakouts of the
// recent range, then momentum continuations.
#include "app/trading/strategies/pair_strategies.h"
#include "app/trading/strategies/strategy_rules.h"

namespace corvantis::trading::strategies {

using namespace rules;

// Turns candle data into a buy, a sell or no signal for EURJPY in two steps. write_indicators adds
// the indicator columns and read_signal looks them up by name, so a frame has to pass through the
// first before the second can read it. The constructor takes both range windows from the pair's
// parameter row by dereferencing optionals, so that row must set them. read_signal returns at the
// first rule that matches, which gives breakouts precedence over continuations.
EURJPYStrategy::EURJPYStrategy(std::optional<std::string> symbol, const StrategyOptions& options)
    : PairStrategy("EURJPY", std::move(symbol), options),
      lookback_high(*parameters().lookback_high),
      lookback_low(*parameters().lookback_low) {}

void EURJPYStrategy::write_indicators(StrategyFrame& df) const {
  write_columns(df, *this,
                {ema(9), ema(21), ema(50), macd(), rsi(), adx(), bollinger({"bb_upper", "bb_lower", "bb_width"}), atr(),
                 recent_range(static_cast<std::size_t>(lookback_high), static_cast<std::size_t>(lookback_low))});
}

RuleSignal EURJPYStrategy::read_signal(const StrategyFrame& df) const {
  constexpr double kBuffer = 0.05;  // five yen pips
  const double close = at(df, "close"), close_prev = at(df, "close", 1);
  // Read two rows back, so neither the current close nor the previous one lies inside the range it
  // is compared with.
  const double range_high = at(df, "recent_high", 2), range_low = at(df, "recent_low", 2);
  const double e9 = at(df, "ema_9"), e21 = at(df, "ema_21"), e50 = at(df, "ema_50");
  const double macd = at(df, "macd"), signal = at(df, "macd_signal");
  const double h = at(df, "macd_hist"), h1 = at(df, "macd_hist", 1), h2 = at(df, "macd_hist", 2);
  const double rsi = at(df, "rsi"), adx = at(df, "adx");
  const double di_plus = at(df, "di_plus"), di_minus = at(df, "di_minus");
  // Squeeze means a band width under 80% of its 20-row mean: with a mean of 1.00, 0.79 counts and
  // 0.80 does not.
  const bool is_squeeze = at(df, "bb_width") < 0.8 * mean_of_last(df, "bb_width", 20);
  const bool bullish_stack = e9 > e21 && e21 > e50;
  const bool bearish_stack = e9 < e21 && e21 < e50;

  // The previous close must still be at or below the range high, so only the row that crosses
  // counts. With a high of 160.00, closes of 159.98 then 160.06 pass; 160.02 then 160.06 do not.
  // All bonuses would bring 0.55 to 1.00, above the 0.95 given to result().
  if (close > range_high + kBuffer && close_prev <= range_high && adx >= 25 && di_plus > di_minus &&
      within(rsi, 50, 70))
    return Score(0.55, {"Bullish breakout above range"})
        .add_if(is_squeeze, 0.15, "BB squeeze breakout")
        .add_if(adx > 30, 0.1, adx_reason("Strong momentum", adx))
        .add_if(macd > signal, 0.1, "MACD bullish")
        .add_if(bullish_stack, 0.1, "EMA aligned bullish")
        .result("buy", 0.95);
  if (close < range_low - kBuffer && close_prev >= range_low && adx >= 25 && di_minus > di_plus && within(rsi, 30, 50))
    return Score(0.55, {"Bearish breakout below range"})
        .add_if(is_squeeze, 0.15, "BB squeeze breakout")
        .add_if(adx > 30, 0.1, adx_reason("Strong momentum", adx))
        .add_if(macd < signal, 0.1, "MACD bearish")
        .add_if(bearish_stack, 0.1, "EMA aligned bearish")
        .result("sell", 0.95);
  // Needs no break of the range, but a higher ADX than the breakouts and a histogram that has
  // risen over three rows.
  if (bullish_stack && adx >= 28 && di_plus > di_minus && h > h1 && h1 > h2 && within(rsi, 45, 60))
    return Score(0.5, {"Bullish momentum continuation"})
        .add_if(adx > 35, 0.1, adx_reason("Strong trend", adx))
        .add_if(close > e9, 0.1, "Price above fast EMA")
        .result("buy", 0.9);
  if (bearish_stack && adx >= 28 && di_minus > di_plus && h < h1 && h1 < h2 && within(rsi, 40, 55))
    return Score(0.5, {"Bearish momentum continuation"})
        .add_if(adx > 35, 0.1, adx_reason("Strong trend", adx))
        .add_if(close < e9, 0.1, "Price below fast EMA")
        .result("sell", 0.9);
  return no_signal();
}

}  // namespace corvantis::trading::strategies

// GBPJPY: the most volatile cross, traded in London with wide stops; strong
// momentum first, else a breakout out of a Bollinger squeeze.
#include "app/trading/strategies/pair_strategies.h"
#include "app/trading/strategies/strategy_rules.h"

namespace corvantis::trading::strategies {

using namespace rules;

// Scores GBPJPY entries from columns that write_indicators must have put on the frame before
// read_signal looks them up by name. The trend rules are tried first and return at once; the
// squeeze rules are reached only when neither of them matched. A base score of 0.55 lies under the
// 0.6 minimum confidence in this pair's parameter row, so analyze() drops a signal that earns no
// bonus unless the model step raises it.
GBPJPYStrategy::GBPJPYStrategy(std::optional<std::string> symbol, const StrategyOptions& options)
    : PairStrategy("GBPJPY", std::move(symbol), options) {}

void GBPJPYStrategy::write_indicators(StrategyFrame& df) const {
  write_columns(df, *this,
                {ema(10), ema(20), ema(50), macd(), rsi(), adx(), bollinger({"bb_upper", "bb_lower", "bb_width"}),
                 atr(), recent_range(20, 20)});
}

RuleSignal GBPJPYStrategy::read_signal(const StrategyFrame& df) const {
  const double close = at(df, "close");
  const double e10 = at(df, "ema_10"), e20 = at(df, "ema_20"), e50 = at(df, "ema_50");
  const double macd = at(df, "macd"), signal = at(df, "macd_signal");
  const double h = at(df, "macd_hist"), h1 = at(df, "macd_hist", 1), h2 = at(df, "macd_hist", 2),
               h3 = at(df, "macd_hist", 3);
  const double rsi = at(df, "rsi"), adx = at(df, "adx");
  const double di_plus = at(df, "di_plus"), di_minus = at(df, "di_minus");
  const bool is_strong_trend = adx >= 30;

  // Four histogram rows must rise in turn, so a single flat or falling step rejects the entry. The
  // two ADX bonuses exclude each other: 33 adds 0.1, 36 adds 0.15, and exactly 30 passes the gate
  // without a bonus. The range high is read one row back to keep the current candle out of it.
  if (is_strong_trend && di_plus > di_minus && e10 > e20 && e20 > e50 && h > h1 && h1 > h2 && h2 > h3 &&
      within(rsi, 50, 70))
    return Score(0.55, {"Strong bullish momentum"})
        .add_if(adx > 35, 0.15, adx_reason("Very strong trend", adx))
        .add_if(adx <= 35 && adx > 30, 0.1, adx_reason("Strong trend", adx))
        .add_if(macd > signal, 0.1, "MACD bullish")
        .add_if(close > at(df, "recent_high", 1), 0.1, "Breakout above range")
        .result("buy", 0.95);
  if (is_strong_trend && di_minus > di_plus && e10 < e20 && e20 < e50 && h < h1 && h1 < h2 && h2 < h3 &&
      within(rsi, 30, 50))
    return Score(0.55, {"Strong bearish momentum"})
        .add_if(adx > 35, 0.15, adx_reason("Very strong trend", adx))
        .add_if(adx <= 35 && adx > 30, 0.1, adx_reason("Strong trend", adx))
        .add_if(macd < signal, 0.1, "MACD bearish")
        .add_if(close < at(df, "recent_low", 1), 0.1, "Breakout below range")
        .result("sell", 0.95);

  constexpr double kBuffer = 0.1;  // ten yen pips
  // The width must be under 70% of its 30-row mean: with a mean of 2.0, anything below 1.4 is a
  // squeeze.
  const bool is_squeeze = at(df, "bb_width") < 0.7 * mean_of_last(df, "bb_width", 30);
  if (is_squeeze) {
    // No previous close is compared here, so the rule can match on several rows in a row while the
    // squeeze lasts and the close stays beyond the buffer.
    if (close > at(df, "recent_high", 2) + kBuffer && adx >= 25)
      return Score(0.55, {"BB squeeze bullish breakout"})
          .add_if(macd > signal, 0.15, "MACD confirms")
          .add_if(rsi > 55, 0.1, "RSI bullish")
          .result("buy", 0.9);
    if (close < at(df, "recent_low", 2) - kBuffer && adx >= 25)
      return Score(0.55, {"BB squeeze bearish breakout"})
          .add_if(macd < signal, 0.15, "MACD confirms")
          .add_if(rsi < 45, 0.1, "RSI bearish")
          .result("sell", 0.9);
  }
  return no_signal();
}

}  // namespace corvantis::trading::strategies

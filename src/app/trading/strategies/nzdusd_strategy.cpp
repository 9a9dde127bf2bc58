// NZDUSD: a commodity-linked, high-yielding pair of the Asian and London
// sessions; momentum when ADX says it trends, band reversals otherwise.
#include "app/trading/strategies/pair_strategies.h"
#include "app/trading/strategies/strategy_rules.h"

namespace corvantis::trading::strategies {

using namespace rules;

// Chooses between two sets of NZDUSD rules by a single ADX test, so a row is judged either as a
// trend or as a reversal candidate, not both. The columns written by write_indicators must be on
// the frame before read_signal runs, since it finds them by name. The directional indicators then
// decide the side of a trend entry, while the oscillators decide the side of a reversal.
NZDUSDStrategy::NZDUSDStrategy(std::optional<std::string> symbol, const StrategyOptions& options)
    : PairStrategy("NZDUSD", std::move(symbol), options) {}

void NZDUSDStrategy::write_indicators(StrategyFrame& df) const {
  write_columns(df, *this,
                {ema(8), ema(21), ema(50), macd(), rsi(), stochastic(), adx(),
                 bollinger({"bb_upper", "bb_lower", "bb_pct"}), atr()});
}

RuleSignal NZDUSDStrategy::read_signal(const StrategyFrame& df) const {
  const double close = at(df, "close");
  const double e8 = at(df, "ema_8"), e21 = at(df, "ema_21");
  const double macd = at(df, "macd"), signal = at(df, "macd_signal");
  const double h = at(df, "macd_hist"), h1 = at(df, "macd_hist", 1), h2 = at(df, "macd_hist", 2);
  const double rsi = at(df, "rsi"), adx = at(df, "adx");
  const double di_plus = at(df, "di_plus"), di_minus = at(df, "di_minus");
  const double k = at(df, "stoch_k"), k_prev = at(df, "stoch_k", 1), pct_b = at(df, "bb_pct");
  // An ADX that is not a number counts as not trending.
  const bool trending = adx >= 25;

  // Two rises of the histogram in a row are required, h2 to h1 to h. The three bonuses can lift
  // 0.5 to 0.8 at most.
  if (trending && di_plus > di_minus && e8 > e21 && h > h1 && h1 > h2 && within(rsi, 45, 65))
    return Score(0.5, {"Bullish momentum building"})
        .add_if(close > e8, 0.1, "Price above fast EMA")
        .add_if(macd > signal, 0.1, "MACD bullish")
        .add_if(adx > 30, 0.1, adx_reason("Strong trend", adx))
        .result("buy", 0.95);
  if (trending && di_minus > di_plus && e8 < e21 && h < h1 && h1 < h2 && within(rsi, 35, 55))
    return Score(0.5, {"Bearish momentum building"})
        .add_if(close < e8, 0.1, "Price below fast EMA")
        .add_if(macd < signal, 0.1, "MACD bearish")
        .add_if(adx > 30, 0.1, adx_reason("Strong trend", adx))
        .result("sell", 0.95);
  // Written as !trending, not as adx < 25, because that comparison would be false for a NaN and
  // shut the reversals off. The stochastic must already be turning up: 15 after 12 passes, 12
  // after 15 does not. There are no bonuses, so the score stays at 0.5.
  if (!trending && pct_b <= 0.1 && rsi < 30 && k < 20 && k > k_prev)
    return Score(0.5, {"Oversold reversal", "RSI: " + whole(rsi)}).result("buy", 0.8);
  if (!trending && pct_b >= 0.9 && rsi > 70 && k > 80 && k < k_prev)
    return Score(0.5, {"Overbought reversal", "RSI: " + whole(rsi)}).result("sell", 0.8);
  return no_signal();
}

}  // namespace corvantis::trading::strategies

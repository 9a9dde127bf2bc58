// GBPUSD: a volatile pair with strong moves around the London open; breakouts
// of the recent range by a margin, else shallow pullbacks to the 20-bar
// average inside a trend.
#include "app/trading/strategies/pair_strategies.h"
#include "app/trading/strategies/strategy_rules.h"

namespace corvantis::trading::strategies {

using namespace rules;

// Produces GBPUSD signals from indicator columns, with the range windows and the breakout margin
// taken from the pair's parameter row, which must set all three. write_indicators has to fill the
// frame before read_signal reads it. Breakouts are tested first, and the pullback rules see only
// rows where neither breakout matched.
GBPUSDStrategy::GBPUSDStrategy(std::optional<std::string> symbol, const StrategyOptions& options)
    : PairStrategy("GBPUSD", std::move(symbol), options),
      lookback_high(*parameters().lookback_high),
      lookback_low(*parameters().lookback_low),
      breakout_buffer(*parameters().breakout_buffer) {}

void GBPUSDStrategy::write_indicators(StrategyFrame& df) const {
  write_columns(df, *this,
                {ema(20), ema(50), rsi(), adx(), atr(), bollinger({"bb_upper", "bb_lower", "bb_width"}),
                 recent_range(static_cast<std::size_t>(lookback_high), static_cast<std::size_t>(lookback_low))});
}

RuleSignal GBPUSDStrategy::read_signal(const StrategyFrame& df) const {
  const double close = at(df, "close"), close_prev = at(df, "close", 1);
  // The range ends two rows back, which leaves both closes tested below outside it.
  const double range_high = at(df, "recent_high", 2), range_low = at(df, "recent_low", 2);
  const double e20 = at(df, "ema_20"), e50 = at(df, "ema_50");
  const double rsi = at(df, "rsi"), adx = at(df, "adx");
  const double di_plus = at(df, "di_plus"), di_minus = at(df, "di_minus");
  const bool is_squeeze = at(df, "bb_width") < mean_of_last(df, "bb_width", 20) * 0.8;
  // Converts the margin from pips to a price: 5 pips with a pip factor of 10 and a point of
  // 0.00001 give 0.0005. The test comes first because the conversion reads _symbol_info; without a
  // pip size the margin is a fixed 0.0005, whatever breakout_buffer holds.
  const double buffer = symbol_pip_size() ? breakout_buffer * _pip_factor * _symbol_info->point : 0.0005;

  // The previous close is held against the bare range high and the current one against the high
  // plus the buffer, so a price that was already above the range does not trigger.
  if (close > range_high + buffer && close_prev <= range_high && adx >= 30 && di_plus > di_minus && within(rsi, 50, 65))
    return Score(0.55, {"Bullish breakout above recent high"})
        .add_if(is_squeeze, 0.15, "BB squeeze breakout")
        .add_if(adx > 35, 0.1, adx_reason("Strong momentum", adx))
        .add_if(e20 > e50, 0.1, "EMA trend aligned")
        .add_if(close > at(df, "bb_upper"), 0.05, "Breaking BB upper")
        .result("buy", 0.9);
  if (close < range_low - buffer && close_prev >= range_low && adx >= 30 && di_minus > di_plus && within(rsi, 35, 50))
    return Score(0.55, {"Bearish breakout below recent low"})
        .add_if(is_squeeze, 0.15, "BB squeeze breakout")
        .add_if(adx > 35, 0.1, adx_reason("Strong momentum", adx))
        .add_if(e20 < e50, 0.1, "EMA trend aligned")
        .add_if(close < at(df, "bb_lower"), 0.05, "Breaking BB lower")
        .result("sell", 0.9);

  if (e20 > e50 && close > e20 && adx > 25) {
    // The gap to the average is a fraction of the price, so the limit is 0.2%. At a close of
    // 1.2500, an average of 1.2480 gives 0.0016 and passes, while 1.2470 gives 0.0024 and is too
    // far away.
    const double distance = (close - e20) / close;
    if (0 < distance && distance < 0.002 && within(rsi, 45, 60))
      return Score(0.5, {"Bullish pullback to 20 EMA"}).add_if(di_plus > di_minus, 0.1, "DI+ leading").result("buy");
  }
  if (e20 < e50 && close < e20 && adx > 25) {
    // Mirrored so that the distance is positive below the average; the same 0.2% limit applies.
    const double distance = (e20 - close) / close;
    if (0 < distance && distance < 0.002 && within(rsi, 40, 55))
      return Score(0.5, {"Bearish pullback to 20 EMA"}).add_if(di_minus > di_plus, 0.1, "DI- leading").result("sell");
  }
  return no_signal();
}

}  // namespace corvantis::trading::strategies

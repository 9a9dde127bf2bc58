// The two generic strategies: trend following and mean reversion.
#include "app/trading/strategies/base_strategy.h"
#include "app/trading/strategies/strategy_rules.h"

namespace corvantis::trading::strategies {

using namespace rules;

// Both take profits are fixed multiples of the stop distance.
const StopRule TrendStrategy::STOP_RULE = {.reward_ratio = 2.0};
const StopRule ReversalStrategy::STOP_RULE = {.fixed_min_pips = 10, .fixed_max_pips = 30, .reward_ratio = 1.5};

TrendStrategy::TrendStrategy(std::string symbol, const StrategyOptions& options)
    : BaseStrategy(std::move(symbol), options) {
  // Assigned in the body, after the base constructor has run, so these values replace whatever it
  // set.
  strategy_name = "trend";
  atr_sl_multiplier = 2.0;
  atr_tp_multiplier = 4.0;
}

// read_signal looks these columns up by name, and at throws for a missing one, so a group removed
// here must also go from the rules there.
void TrendStrategy::write_indicators(StrategyFrame& df) const {
  write_columns(df, *this, {ema(10), ema(50), rsi(), adx()});
}

// Needs at least two rows, because the crossover tests read the row before the last; a one-row
// table throws std::out_of_range.
RuleSignal TrendStrategy::read_signal(const StrategyFrame& df) const {
  const double fast = at(df, "ema_10"), slow = at(df, "ema_50");
  const double fast_prev = at(df, "ema_10", 1), slow_prev = at(df, "ema_50", 1);
  const double close = at(df, "close"), rsi = at(df, "rsi"), adx = at(df, "adx");
  const double di_plus = at(df, "di_plus"), di_minus = at(df, "di_minus");

  // Equality on the previous row counts as a cross: averages both at 1.1000, then fast 1.1002 over
  // slow 1.1001, is bullish. A cross needs no particular close, while the trend test below also
  // wants the close beyond the fast average.
  const bool bullish_cross = fast_prev <= slow_prev && fast > slow;
  const bool bullish_trend = fast > slow && close > fast;
  const bool bearish_cross = fast_prev >= slow_prev && fast < slow;
  const bool bearish_trend = fast < slow && close < fast;
  // Strictly above 25, so the constant 25 that adx() writes when its computation fails blocks both
  // directions.
  const bool strong_trend = adx > 25;

  if ((bullish_cross || bullish_trend) && strong_trend) {
    // Returning early loses no sell: both bullish conditions need fast > slow, and both bearish
    // ones the opposite. A buy scores from 0.5 up to 0.5 + 0.15 + 0.1 = 0.75, so it needs no cap.
    if (!(within(rsi, 45, 65) && di_plus > di_minus)) return no_signal();
    return Score(0.5, {"Bullish MA alignment"})
        .add_if(bullish_cross, 0.15, "MA crossover")
        .add_if(adx > 30, 0.1, adx_reason("Strong trend", adx))
        .result("buy");
  }
  if ((bearish_cross || bearish_trend) && strong_trend && within(rsi, 35, 55) && di_minus > di_plus) {
    return Score(0.5, {"Bearish MA alignment"})
        .add_if(bearish_cross, 0.15, "MA crossover")
        .add_if(adx > 30, 0.1, adx_reason("Strong trend", adx))
        .result("sell");
  }
  return no_signal();
}

double TrendStrategy::get_stop_loss(const std::string& action, double entry_price, double atr) const {
  return stop_loss_by(STOP_RULE, action, entry_price, atr);
}

// Works from the stop price, so the stop has to be settled before the target.
double TrendStrategy::get_take_profit(const std::string& action, double entry_price, double stop_loss) const {
  return take_profit_by(STOP_RULE, action, entry_price, stop_loss);
}

ReversalStrategy::ReversalStrategy(std::string symbol, const StrategyOptions& options)
    : BaseStrategy(std::move(symbol), options) {
  strategy_name = "reversal";
  atr_sl_multiplier = 1.5;
  atr_tp_multiplier = 2.0;
}

void ReversalStrategy::write_indicators(StrategyFrame& df) const {
  write_columns(df, *this, {bollinger({"bb_upper", "bb_lower", "bb_pct"}), rsi(), stochastic()});
}

RuleSignal ReversalStrategy::read_signal(const StrategyFrame& df) const {
  const double close = at(df, "close"), rsi = at(df, "rsi");
  const double k = at(df, "stoch_k"), k_prev = at(df, "stoch_k", 1);
  // The factor lets price stop just short of the band: with the lower band at 1.1000 the limit is
  // 1.1011, so a close of 1.1008 qualifies. %K must also be rising while still below 20, as from
  // 12 to 15; a fall from 18 to 15 gives nothing.
  if (close <= at(df, "bb_lower") * 1.001 && rsi < 30 && k < 20 && k > k_prev)
    return Score(0.55, {"Price at BB lower", "RSI oversold (" + whole(rsi) + ")", "Stochastic turning up"})
        .result("buy");
  // Mirror image of the buy: here the factor lowers the limit to just under the upper band, and %K
  // must be falling while still above 80.
  if (close >= at(df, "bb_upper") * 0.999 && rsi > 70 && k > 80 && k < k_prev)
    return Score(0.55, {"Price at BB upper", "RSI overbought (" + whole(rsi) + ")", "Stochastic turning down"})
        .result("sell");
  return no_signal();
}

double ReversalStrategy::get_stop_loss(const std::string& action, double entry_price, double atr) const {
  return stop_loss_by(STOP_RULE, action, entry_price, atr);
}

double ReversalStrategy::get_take_profit(const std::string& action, double entry_price, double stop_loss) const {
  return take_profit_by(STOP_RULE, action, entry_price, stop_loss);
}

}  // namespace corvantis::trading::strategies

// The pair strategy family: the parameter table and the rule two pairs share.
#include "app/trading/strategies/pair_strategies.h"

#include <stdexcept>

#include "app/trading/strategies/strategy_rules.h"

namespace corvantis::trading::strategies {

namespace {

// How each pair counts pips and targets.
// Point-based pips (point × pip factor), 0.0001 without a symbol record.
constexpr StopRule kPointPipsOrStandard = {.pip_without_record = 0.0001};
// Point-based pips, unclamped without a symbol record, a fixed reward ratio.
constexpr StopRule point_pips_fixed_ratio(double ratio) { return {.reward_ratio = ratio}; }
// A fixed pip size; a missing distance becomes the smallest or the largest.
constexpr StopRule fixed_pips(double pip, bool missing_to_largest) {
  // The USDJPY, NZDUSD and USDCHF rows pass true, EURJPY and GBPJPY false. Fields not named here,
  // such as the reward ratio, keep the defaults of StopRule.
  return {.fixed_pip = pip, .missing_distance_to_largest = missing_to_largest};
}

std::vector<PairStrategyParameters> make_table() {
  std::vector<PairStrategyParameters> t;
  // Returns a reference into the growing vector. The next call may reallocate it and leave earlier
  // references dangling, so a row's extra fields must be set before another row is added.
  auto row = [&t](std::string_view pair, std::string_view name, double sl, double tp, int min_pips, int max_pips,
                  std::vector<std::string> sessions, StopRule stop) -> PairStrategyParameters& {
    PairStrategyParameters& r = t.emplace_back();
    r.pair = pair;
    r.strategy_name = name;
    r.atr_sl_multiplier = sl;
    r.atr_tp_multiplier = tp;
    r.min_stop_pips = min_pips;
    r.max_stop_pips = max_pips;
    r.preferred_sessions = std::move(sessions);
    r.stop = stop;
    return r;
  };
  // EURUSD keeps the stop and target of its base, the trend strategy.
  PairStrategyParameters& eurusd =
      row("EURUSD", "eurusd_trend", 2.0, 4.0, 12, 40, {"london", "ny"}, TrendStrategy::STOP_RULE);
  // The EURUSD constructor dereferences these three optionals, so removing one would make building
  // the strategy undefined behaviour.
  eurusd.fast_ema = 8;
  eurusd.slow_ema = 21;
  eurusd.trend_ema = 50;
  PairStrategyParameters& gbpusd =
      row("GBPUSD", "gbpusd_breakout", 2.2, 4.4, 18, 60, {"london", "ny"}, point_pips_fixed_ratio(2.0));
  gbpusd.lookback_high = 20;
  gbpusd.lookback_low = 20;
  // Counted in pips; GBPUSDStrategy turns it into a price distance with the symbol's point and pip
  // factor.
  gbpusd.breakout_buffer = 5;
  PairStrategyParameters& usdjpy =
      row("USDJPY", "usdjpy_trend", 2.0, 4.0, 15, 60, {"ny", "london"}, fixed_pips(0.01, true));
  usdjpy.fast_ema = 9;
  usdjpy.slow_ema = 21;
  usdjpy.trend_ema = 50;
  row("AUDUSD", "audusd_hybrid", 2.0, 3.5, 12, 45, {"asian", "london"}, kPointPipsOrStandard);
  row("USDCAD", "usdcad_range", 2.0, 3.0, 15, 40, {"ny", "london"}, point_pips_fixed_ratio(1.5));
  row("NZDUSD", "nzdusd_momentum", 2.2, 3.5, 15, 50, {"asian", "london"}, fixed_pips(0.0001, true));
  row("USDCHF", "usdchf_range", 2.0, 3.0, 12, 40, {"london", "ny"}, fixed_pips(0.0001, true));
  row("EURGBP", "eurgbp_range", 1.8, 2.5, 10, 35, {"london"}, kPointPipsOrStandard);
  PairStrategyParameters& eurjpy =
      row("EURJPY", "eurjpy_momentum", 2.2, 4.0, 20, 70, {"london", "ny"}, fixed_pips(0.01, false));
  eurjpy.lookback_high = 20;
  eurjpy.lookback_low = 20;
  PairStrategyParameters& gbpjpy =
      row("GBPJPY", "gbpjpy_momentum", 2.5, 5.0, 25, 100, {"london"}, fixed_pips(0.01, false));
  // The only row with its own minimum; PairStrategyOf writes it over the value that came from the
  // options.
  gbpjpy.min_confidence = 0.6;
  return t;
}

}  // namespace

// Built on the first call and kept until the program ends. Strategies hold a pointer to their row,
// so the table must not be changed or rebuilt after that.
const std::vector<PairStrategyParameters>& PAIR_STRATEGY_PARAMETERS() {
  static const std::vector<PairStrategyParameters> table = make_table();
  return table;
}

// Matches the bare pair name exactly, including case: "EURUSD" is found, while "EURUSD.." or
// "eurusd" throws.
const PairStrategyParameters& pair_parameters(std::string_view pair) {
  for (const PairStrategyParameters& r : PAIR_STRATEGY_PARAMETERS())
    if (r.pair == pair) return r;
  throw std::out_of_range("no strategy parameters for " + std::string(pair));
}

using namespace rules;

// Names the averages by role instead of by window, so read_ema_trend_signal works for any three
// windows. They must be positive: the cast to size_t would turn a negative one into a huge number.
void write_ema_trend_indicators(StrategyFrame& df, const BaseStrategy& strategy, int fast, int slow, int trend) {
  write_columns(df, strategy,
                {ema("ema_fast", static_cast<std::size_t>(fast)), ema("ema_slow", static_cast<std::size_t>(slow)),
                 ema("ema_trend", static_cast<std::size_t>(trend)), macd(), rsi(), adx(), atr()});
}

RuleSignal read_ema_trend_signal(const StrategyFrame& df, int fast, int slow, const EmaTrendRule& rule) {
  const double f = at(df, "ema_fast"), s = at(df, "ema_slow"), t = at(df, "ema_trend");
  const double f1 = at(df, "ema_fast", 1), s1 = at(df, "ema_slow", 1);
  const double close = at(df, "close"), rsi = at(df, "rsi"), adx = at(df, "adx");
  const double di_plus = at(df, "di_plus"), di_minus = at(df, "di_minus");
  const double macd = at(df, "macd"), signal = at(df, "macd_signal");
  const double h = at(df, "macd_hist"), h1 = at(df, "macd_hist", 1), h2 = at(df, "macd_hist", 2);

  // Equality on the previous row counts as not yet crossed, so averages that touched and then part
  // make a cross. With 1.1000 for both and then 1.1003 over 1.1001, this is true.
  const bool bullish_cross = f1 <= s1 && f > s;
  const bool bearish_cross = f1 >= s1 && f < s;
  // Stricter than a cross: the three averages must be in order and the close beyond the fast one.
  // It stays true as long as the trend holds, so an entry does not depend on catching the crossing
  // row.
  const bool bullish_alignment = f > s && s > t && close > f;
  const bool bearish_alignment = f < s && s < t && close < f;
  const bool rising = rule.momentum_over_three_rows ? h > h1 && h1 > h2 : h > h1;
  const bool falling = rule.momentum_over_three_rows ? h < h1 && h1 < h2 : h < h1;
  const std::string crossover = "EMA " + std::to_string(fast) + "/" + std::to_string(slow) + " crossover";

  // A cross or an alignment is enough, but ADX, the directional indicators and RSI must agree as
  // well. These gates hold for both, so a fresh cross with an ADX of 24 gives nothing.
  if ((bullish_cross || bullish_alignment) && adx >= 25 && di_plus > di_minus &&
      within(rsi, rule.buy_rsi_low, rule.buy_rsi_high)) {
    // An alignment has the close above the trend average by definition, so only a bare cross can
    // miss that bonus. An aligned row with an ADX of 28, MACD above its signal line and no rising
    // histogram scores 0.5 + 0.1 + 0.05 = 0.65 when the trend bonus is on. Every bonus together
    // gives exactly 0.95.
    return Score(0.5, {rule.bullish_reason})
        .add_if(bullish_cross, 0.15, crossover)
        .add_if(adx > 30, 0.1, adx_reason("Strong trend", adx))
        .add_if(macd > signal, 0.1, "MACD bullish")
        .add_if(rising, 0.05, rule.momentum_up_reason)
        .add_if(rule.trend_average_bonus && close > t, 0.05, "Above 50 EMA")
        .result("buy", 0.95);
  }
  // The mirror of the buy rule with its own RSI limits. The opposite demand on the directional
  // indicators keeps the two rules from matching the same row.
  if ((bearish_cross || bearish_alignment) && adx >= 25 && di_minus > di_plus &&
      within(rsi, rule.sell_rsi_low, rule.sell_rsi_high)) {
    return Score(0.5, {rule.bearish_reason})
        .add_if(bearish_cross, 0.15, crossover)
        .add_if(adx > 30, 0.1, adx_reason("Strong trend", adx))
        .add_if(macd < signal, 0.1, "MACD bearish")
        .add_if(falling, 0.05, rule.momentum_down_reason)
        .add_if(rule.trend_average_bonus && close < t, 0.05, "Below 50 EMA")
        .result("sell", 0.95);
  }
  return no_signal();
}

}  // namespace corvantis::trading::strategies

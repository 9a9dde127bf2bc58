#pragma once
// The building blocks every strategy's rules share: writing the standard
// indicator columns into the candle table, reading the last rows, and scoring
// a setup (a base confidence, increments with their reasons, a cap).
//
// A comparison with a missing value is false (IEEE), so a rule written as a
// chain of `&&` comparisons gives no signal on warm-up rows. Chained orders
// are written out: a > b > c is `a > b && b > c`.
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "app/trading/strategies/base_strategy.h"

namespace corvantis::trading::strategies::rules {

// ---- indicator columns ------------------------------------------------------
// One group of indicator columns a rule writes into the candle table.
struct Columns {
  enum class Kind { Ema, Sma, Macd, Rsi, Stochastic, Williams, Adx, Bollinger, Keltner, Atr, RecentRange };
  Kind kind;
  std::string name{};                // Ema, Sma
  std::size_t window = 0;            // Ema, Sma; RecentRange: the high's window
  std::size_t low_window = 0;        // RecentRange: the low's window
  std::vector<std::string> bands{};  // Bollinger: the columns to write, in order
  double fallback_adx = 25.0;        // Adx
};
// "ema_<window>" / `name`: exponential moving average of close.
Columns ema(std::size_t window);
Columns ema(std::string name, std::size_t window);
// "sma_<window>": simple moving average of close.
Columns sma(std::size_t window);
// "macd", "macd_signal", "macd_hist" (12, 26, 9).
Columns macd();
// "rsi" (14).
Columns rsi();
// "stoch_k", "stoch_d" (14, %D the 3-row mean).
Columns stochastic();
// "williams" (look-back 14).
Columns williams();
// "adx", "di_plus", "di_minus" from the strategy's ADX computation (14);
// when it fails, "adx" holds `fallback_adx` and both DI 25 in every row.
Columns adx(double fallback_adx = 25.0);
// Bollinger bands of close (20, 2 population deviations): the named columns
// in order, from "bb_upper", "bb_lower", "bb_middle", "bb_pct" and
// "bb_width" = (upper - lower) / close.
Columns bollinger(std::initializer_list<std::string> columns);
// "kc_upper", "kc_lower" from the strategy's Keltner computation; when it
// fails, copies of "bb_upper" and "bb_lower".
Columns keltner();
// "atr" (14).
Columns atr();
// "recent_high" / "recent_low": the highest high / lowest low of the last
// `high_window` / `low_window` rows.
Columns recent_range(std::size_t high_window, std::size_t low_window);

// Writes the groups in order, overwriting columns of the same name.
void write_columns(StrategyFrame& df, const BaseStrategy& strategy, std::initializer_list<Columns> groups);

// The classic Keltner channel: middle = `window`-row mean of the typical price
// (high + low + close) / 3, bands = middle ± `window`-row mean of (high - low).
// No ATR and no multiplier, unlike ta::keltner.
BaseStrategy::Channel keltner_classic(const ta::Column& high, const ta::Column& low, const ta::Column& close,
                                      std::size_t window = 20);

// ---- reading rows -----------------------------------------------------------
// Column `name` of the row `back` rows before the last (0 = the last row).
// std::out_of_range when the column is missing or the table is too short.
double at(const StrategyFrame& df, std::string_view name, std::size_t back = 0);
// The mean of the last `n` values of a column; missing when the table has
// fewer rows or any of them is missing.
double mean_of_last(const StrategyFrame& df, std::string_view name, std::size_t n);
// lo <= x <= hi (false when x is missing).
inline bool within(double x, double lo, double hi) { return lo <= x && x <= hi; }

// ---- texts ------------------------------------------------------------------
// Fixed point with no decimals, halves to even (32.5 -> "32").
std::string whole(double x);
// The text in upper case ("buy" -> "BUY").
std::string upper_case(std::string text);
// "Strong trend (ADX: 32)" and the like: `label` + " (ADX: " + whole(adx) + ")".
std::string adx_reason(std::string_view label, double adx);

// ---- scoring ----------------------------------------------------------------
// A setup that fired: its confidence and reasons, raised by increments in
// the order they are tested.
class Score {
 public:
  Score(double base, std::initializer_list<std::string> reasons) : confidence_(base), reasons_(reasons) {}
  // Adds `increment` and `reason` when `test` holds.
  Score& add_if(bool test, double increment, std::string reason) {
    if (test) {
      confidence_ += increment;
      reasons_.push_back(std::move(reason));
    }
    return *this;
  }
  // The signal, its confidence the smaller of the sum and `cap`.
  RuleSignal result(const char* action, double cap) const;
  // The signal with the confidence as summed.
  RuleSignal result(const char* action) const;

 private:
  double confidence_;
  std::vector<std::string> reasons_;
};

inline RuleSignal no_signal() { return RuleSignal{}; }

}  // namespace corvantis::trading::strategies::rules

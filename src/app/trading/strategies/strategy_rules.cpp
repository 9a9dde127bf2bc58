/*
 * Computes indicator columns for the candle table and supplies the helpers that read them back and
 * turn them into signals. The small builder functions only describe a column group; write_columns
 * does the calculation, walking the descriptions in order and storing results in the frame. A
 * strategy's rules then fetch values with at and mean_of_last, so the columns must be written
 * before any rule runs. Score collects confidence and reasons, and its result methods copy them
 * into a RuleSignal. Nothing is kept here between calls; the frame carries all the data.
 */
#include "app/trading/strategies/strategy_rules.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>

#include "app/common/pytext.h"
#include "platform/ta/rolling.h"

namespace corvantis::trading::strategies::rules {

Columns ema(std::size_t window) { return ema("ema_" + std::to_string(window), window); }
Columns ema(std::string name, std::size_t window) {
  return {.kind = Columns::Kind::Ema, .name = std::move(name), .window = window};
}
Columns sma(std::size_t window) {
  return {.kind = Columns::Kind::Sma, .name = "sma_" + std::to_string(window), .window = window};
}
Columns macd() { return {.kind = Columns::Kind::Macd}; }
Columns rsi() { return {.kind = Columns::Kind::Rsi}; }
Columns stochastic() { return {.kind = Columns::Kind::Stochastic}; }
Columns williams() { return {.kind = Columns::Kind::Williams}; }
Columns adx(double fallback_adx) { return {.kind = Columns::Kind::Adx, .fallback_adx = fallback_adx}; }
// The names are only stored here; an unknown one surfaces as an exception once write_columns
// handles the group.
Columns bollinger(std::initializer_list<std::string> columns) {
  return {.kind = Columns::Kind::Bollinger, .bands = columns};
}
Columns keltner() { return {.kind = Columns::Kind::Keltner}; }
Columns atr() { return {.kind = Columns::Kind::Atr}; }
Columns recent_range(std::size_t high_window, std::size_t low_window) {
  return {.kind = Columns::Kind::RecentRange, .window = high_window, .low_window = low_window};
}

namespace {

// The bands are calculated once and shared by all requested columns. Names are checked one at a
// time, so those ahead of an unknown name are already in the frame when the exception leaves.
void write_bollinger(StrategyFrame& df, const std::vector<std::string>& columns) {
  ta::Bollinger bb = ta::bollinger(df["close"], 20, 2.0);
  for (const std::string& name : columns) {
    if (name == "bb_upper") {
      df.set(name, bb.upper);
    } else if (name == "bb_lower") {
      df.set(name, bb.lower);
    } else if (name == "bb_middle") {
      df.set(name, bb.middle);
    } else if (name == "bb_pct") {
      df.set(name, bb.percent_b);
    } else if (name == "bb_width") {
      // Relative to the close, not to the middle band as the library's width.
      df.set(name, ta::div(ta::sub(bb.upper, bb.lower), df["close"]));
    } else {
      throw std::invalid_argument("no Bollinger column " + name);
    }
  }
}

void write_adx(StrategyFrame& df, const BaseStrategy& strategy, double fallback_adx) {
  try {
    ta::Adx a = strategy.compute_adx(df);
    df.set("adx", std::move(a.adx));
    df.set("di_plus", std::move(a.plus_di));
    df.set("di_minus", std::move(a.minus_di));
  } catch (const std::exception&) {
    // All three columns are overwritten, so computed and fallback values never mix, even if the
    // failure came after the first set. Equal DI values also mean that a rule asking for one DI
    // above the other can't fire.
    df.set("adx", ta::constant(df.rows(), fallback_adx));
    df.set("di_plus", ta::constant(df.rows(), 25.0));
    df.set("di_minus", ta::constant(df.rows(), 25.0));
  }
}

void write_keltner(StrategyFrame& df, const BaseStrategy& strategy) {
  try {
    BaseStrategy::Channel kc = strategy.compute_keltner(df);
    df.set("kc_upper", std::move(kc.upper));
    df.set("kc_lower", std::move(kc.lower));
  } catch (const std::exception&) {
    // Reads the Bollinger columns from the frame, so a bollinger group that writes both "bb_upper"
    // and "bb_lower" has to precede keltner() in the list given to write_columns.
    df.set("kc_upper", df["bb_upper"]);
    df.set("kc_lower", df["bb_lower"]);
  }
}

}  // namespace

void write_columns(StrategyFrame& df, const BaseStrategy& strategy, std::initializer_list<Columns> groups) {
  using Kind = Columns::Kind;
  for (const Columns& g : groups) {
    switch (g.kind) {
      case Kind::Ema:
        df.set(g.name, ta::ema(df["close"], g.window));
        break;
      case Kind::Sma:
        df.set(g.name, ta::sma(df["close"], g.window));
        break;
      case Kind::Macd: {
        ta::Macd m = ta::macd(df["close"], 12, 26, 9);
        df.set("macd", std::move(m.macd));
        df.set("macd_signal", std::move(m.signal));
        df.set("macd_hist", std::move(m.histogram));
        break;
      }
      case Kind::Rsi:
        df.set("rsi", ta::rsi(df["close"], 14));
        break;
      case Kind::Stochastic: {
        ta::Stochastic st = ta::stochastic(df["high"], df["low"], df["close"], 14, 3);
        df.set("stoch_k", std::move(st.k));
        df.set("stoch_d", std::move(st.d));
        break;
      }
      case Kind::Williams:
        df.set("williams", ta::williams_r(df["high"], df["low"], df["close"], 14));
        break;
      case Kind::Adx:
        write_adx(df, strategy, g.fallback_adx);
        break;
      case Kind::Bollinger:
        write_bollinger(df, g.bands);
        break;
      case Kind::Keltner:
        write_keltner(df, strategy);
        break;
      case Kind::Atr:
        df.set("atr", ta::atr(df["high"], df["low"], df["close"], 14));
        break;
      case Kind::RecentRange:
        df.set("recent_high", ta::rolling_max(df["high"], g.window));
        df.set("recent_low", ta::rolling_min(df["low"], g.low_window));
        break;
    }
  }
}

// If each bar in the window has high 1.3620, low 1.3600 and close 1.3610, the middle is 1.3610 and
// the mean range 0.0020, giving bands at 1.3630 and 1.3590.
BaseStrategy::Channel keltner_classic(const ta::Column& high, const ta::Column& low, const ta::Column& close,
                                      std::size_t window) {
  using namespace ta::ops;
  ta::require_same_length({high, low, close});
  const ta::Column middle = ta::rolling_mean((high + low + close) / 3.0, window);
  const ta::Column range = ta::rolling_mean(high - low, window);
  return {middle + range, middle - range};
}

double at(const StrategyFrame& df, std::string_view name, std::size_t back) {
  const ta::Column& c = df.get(name);
  // Must come before the index is calculated: the sizes are unsigned, so the subtraction below
  // would wrap around instead of going negative. An empty table fails even for back = 0. With 50
  // rows, back = 1 reads index 48.
  if (back >= c.size())
    throw std::out_of_range("row " + std::to_string(back) + " before the last of a table of " +
                            std::to_string(c.size()) + " rows");
  return c[c.size() - 1 - back];
}

double mean_of_last(const StrategyFrame& df, std::string_view name, std::size_t n) {
  const ta::Column& c = df.get(name);
  // Keeps the iterator below from starting before the column and back() from being called on an
  // empty result. The NaN makes any threshold comparison built on it false.
  if (n == 0 || c.size() < n) return ta::kNaN;
  // The library's rolling mean, read at the last row, so a squeeze test sees
  // the same average as a column of it would hold.
  return ta::rolling_mean(ta::Column(c.end() - static_cast<std::ptrdiff_t>(n), c.end()), n).back();
}

std::string whole(double x) { return common::format_fixed(x, 0); }

std::string upper_case(std::string text) {
  // The unsigned char parameter matters: toupper is undefined for negative values other than EOF,
  // which a plain char may hold for non-ASCII bytes.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

std::string adx_reason(std::string_view label, double adx) { return std::string(label) + " (ADX: " + whole(adx) + ")"; }

RuleSignal Score::result(const char* action, double cap) const {
  // The cap applies to the final sum only, so a reason is still listed when its increment is cut
  // off: 0.5 + 0.3 + 0.2 with a cap of 0.85 gives 0.85 and keeps every reason.
  return RuleSignal{std::string(action), std::min(confidence_, cap), reasons_};
}

RuleSignal Score::result(const char* action) const { return RuleSignal{std::string(action), confidence_, reasons_}; }

}  // namespace corvantis::trading::strategies::rules

/*
 * Turns a candle table into a buy or sell decision with a score from 0 to 1. Indicator columns are
 * written into the caller's table first, then a rule chosen by strategy name reads the last rows
 * for a direction. That direction is scored against H1 and H4 trends fetched from the terminal,
 * volume, volatility, band position and ADX. The rules and checks find columns by name and often
 * fall back to neutral values, so the indicator step has to run before them. Calls share a logger
 * and one settings object that can override the acceptance threshold.
 */
#include "app/trading/strategies/enhanced_signals.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/common/logging.h"
#include "app/common/pytext.h"
#include "app/trading/market/data_fetcher.h"
#include "app/trading/strategies/strategy_rules.h"
#include "platform/ta/rolling.h"

namespace corvantis::trading::strategies::enhanced_signals {

namespace {

// The logger is fetched on the first call and kept, so nothing is requested from the logging setup
// while static objects are still being initialized.
std::shared_ptr<spdlog::logger> logger() {
  static auto log = common::get_logger("app.trading.strategies.enhanced_signals");
  return log;
}

constexpr double kInf = std::numeric_limits<double>::infinity();
// Added to denominators so that a flat range or a zero average gives a finite quotient. With 20
// bars of one constant price, price_position is 0 / 0.00001 = 0 instead of NaN.
constexpr double kTiny = 0.00001;

using rules::at;
using rules::within;

// Column `name` of the row `back` rows before the last, or `fallback` when
// the table has no such column (a missing value stays missing).
double value_or(const StrategyFrame& df, std::string_view name, std::size_t back, double fallback) {
  return df.has(name) ? at(df, name, back) : fallback;
}

std::string fixed(double x, int decimals) { return common::format_fixed(x, decimals); }

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) out += (out.empty() ? "" : ", ") + t;
  return out;
}

OrderedJson htf_json(const HtfTrend& t) { return OrderedJson::array({t.direction, t.strength}); }

}  // namespace

// ---------------------------------------------------------------------------
// Indicators

StrategyFrame& calculate_enhanced_indicators(StrategyFrame& df, std::string_view strategy) {
  return calculate_enhanced_indicators(
      df, strategy,
      [](const ta::Column& h, const ta::Column& l, const ta::Column& c, std::size_t w) { return ta::adx(h, l, c, w); });
}

// The ADX computation is a parameter so a caller can replace it; the two-argument overload passes
// ta::adx. Columns of the same name already in the table are set anew, and the rules later depend
// on these exact names.
StrategyFrame& calculate_enhanced_indicators(StrategyFrame& df, std::string_view strategy, const AdxFunction& adx) {
  using namespace ta::ops;
  // Copies: adding columns may move the table's storage.
  const ta::Column open = df["open"], high = df["high"], low = df["low"], close = df["close"];
  const std::size_t n = df.rows();

  df.set("rsi", ta::rsi(close, 14));
  const ta::Column atr = ta::atr(high, low, close, 14);
  df.set("atr", atr);
  // A throw from adx leaves none of its results behind, because the handler sets all three
  // columns. The value 25 is not neutral for every rule: it passes the trend rule's adx > 20 but
  // fails the strict adx > 25 of breakout and momentum. Equal DI values earn no DI bonus in the
  // score.
  try {
    ta::Adx a = adx(high, low, close, 14);
    df.set("adx", std::move(a.adx));
    df.set("di_plus", std::move(a.plus_di));
    df.set("di_minus", std::move(a.minus_di));
  } catch (const std::exception& e) {
    logger()->warn("ADX calculation failed: {}", e.what());
    for (const char* name : {"adx", "di_plus", "di_minus"}) df.set(name, ta::constant(n, 25.0));
  }
  const ta::Column ema_21 = ta::ema(close, 21), sma_50 = ta::sma(close, 50);
  df.set("ema_8", ta::ema(close, 8));
  df.set("ema_21", ema_21);
  df.set("sma_50", sma_50);
  df.set("sma_200", ta::sma(close, 200));
  // Breakout and reversal have no branch because their rules read levels, bands and stochastic
  // values that are written for every kind. The trend and scalping rules give no signal without
  // fast_ma and slow_ma, so a new kind that uses averages needs its own branch here.
  if (strategy == "trend") {
    df.set("fast_ma", ta::ema(close, 10));
    df.set("slow_ma", ta::sma(close, 50));
  } else if (strategy == "scalping") {
    df.set("fast_ma", ta::ema(close, 5));
    df.set("slow_ma", ta::ema(close, 13));
  } else if (strategy == "momentum") {
    df.set("high_20", ta::rolling_max(high, 20));
    df.set("low_20", ta::rolling_min(low, 20));
    df.set("ma_5", ta::ema(close, 5));
  }
  ta::Bollinger bb = ta::bollinger(close, 20, 2.0);
  df.set("bb_upper", std::move(bb.upper));
  df.set("bb_middle", std::move(bb.middle));
  df.set("bb_lower", std::move(bb.lower));
  df.set("bb_width", std::move(bb.width));
  df.set("bb_pct", std::move(bb.percent_b));
  const ta::Column resistance = ta::rolling_max(high, 20), support = ta::rolling_min(low, 20);
  const ta::Column price_range = resistance - support;
  df.set("resistance", resistance);
  df.set("support", support);
  df.set("price_range", price_range);
  // Position of the close inside the 20-bar range, 0 at support and just under 1 at resistance.
  // Support 1.1000, resistance 1.1100 and close 1.1075 give 0.0075 / 0.01001, about 0.75.
  df.set("price_position", (close - support) / (price_range + kTiny));
  if (df.has("tick_volume")) {
    const ta::Column volume = df["tick_volume"];
    const ta::Column volume_ma = ta::rolling_mean(volume, 20);
    const ta::Column ratio = volume / (volume_ma + kTiny);
    df.set("volume_ma", volume_ma);
    df.set("volume_ratio", ratio);
    // The comparison is strict and the denominator slightly enlarged, so volume 300 against an
    // average of 200 lands just below 1.5 and is not a spike.
    df.set("volume_spike", ta::to_flags(ta::gt(ratio, 1.5)));
  } else {
    // A ratio of 1.0 makes volume_confirmation report normal volume, so a table without tick
    // volume still earns the volume bonus.
    df.set("volume_ratio", ta::constant(n, 1.0));
    df.set("volume_spike", ta::constant(n, 0.0));
  }
  df.set("volatility", ta::rolling_std(close, 20, 1) / (ta::rolling_mean(close, 20) + kTiny));
  // In percent of price: an ATR of 0.0012 at a close of 1.2 gives 0.1. The limits in
  // volatility_check are in this unit.
  df.set("atr_pct", atr / close * 100.0);
  const ta::Column close_10 = ta::shift(close, 10);
  const ta::Column momentum = close - close_10;
  df.set("momentum", momentum);
  df.set("momentum_pct", momentum / (close_10 + kTiny) * 100.0);
  const ta::Column close_12 = ta::shift(close, 12);
  df.set("roc", (close - close_12) / (close_12 + kTiny) * 100.0);
  ta::Stochastic st = ta::stochastic(high, low, close, 14, 3);
  df.set("stoch_k", std::move(st.k));
  df.set("stoch_d", std::move(st.d));
  // When neither comparison holds, as with equal averages, the inner where gives 0.
  df.set("trend_direction", ta::where(ta::gt(ema_21, sma_50), 1.0, ta::where(ta::lt(ema_21, sma_50), -1.0, 0.0)));
  df.set("ma_spread", (ema_21 - sma_50) / (close + kTiny) * 100.0);
  const ta::Column body = close - open;
  df.set("body", body);
  // Share of the bar's range covered by its body, without sign. A bar whose high equals its low
  // gives 0 through kTiny.
  df.set("body_pct", ta::abs(body) / (high - low + kTiny));
  df.set("upper_wick", high - ta::rowwise_max({open, close}));
  df.set("lower_wick", ta::rowwise_min({open, close}) - low);
  df.set("bullish_candle", ta::to_flags(ta::gt(close, open)));
  df.set("prev_close", ta::shift(close, 1));
  df.set("prev_high", ta::shift(high, 1));
  df.set("prev_low", ta::shift(low, 1));
  return df;
}

// ---------------------------------------------------------------------------
// Higher timeframes

HtfTrend get_htf_trend(const std::string& symbol, std::optional<int> timeframe) {
  // This terminal check stands before the try block, so an exception from it reaches the caller,
  // while one from the same call below is logged and becomes a neutral trend.
  if (!timeframe) {
    require_terminal();
    timeframe = mt5::TIMEFRAME_H1;
  }
  try {
    // Position 0 is the bar still forming, so the last close, and with it the direction, can
    // change until that bar closes.
    std::optional<std::vector<mt5::Rate>> rates = require_terminal().copy_rates_from_pos(symbol, *timeframe, 0, 100);
    // The slower average spans 50 bars, so a shorter history is treated as neutral instead of
    // being judged on a partly filled average.
    if (!rates || rates->size() < 50) {
      logger()->debug("Insufficient HTF data for {}", symbol);
      return {};
    }
    const RatesColumns c = rates_columns(*rates);
    const double ema_20 = ta::ema(c.close, 20).back();
    const double ema_50 = ta::ema(c.close, 50).back();
    double strength = 0.0;
    // An ADX failure costs only the strength; the direction rests on the averages and is still
    // reported.
    try {
      const double last_adx = ta::adx(c.high, c.low, c.close, 14).adx.back();
      strength = std::isnan(last_adx) ? 0.0 : last_adx;
    } catch (const std::exception&) {
      strength = 0.0;
    }
    const double close = c.close.back();
    if (std::isnan(ema_20) || std::isnan(ema_50)) return {};
    // Price and both averages must be in strict order. Close 1.105, EMA 20 at 1.100 and EMA 50 at
    // 1.102 is neutral, although the price is above both averages.
    if (close > ema_20 && ema_20 > ema_50) return {1, strength};
    if (close < ema_20 && ema_20 < ema_50) return {-1, strength};
    return {0, strength};
  } catch (const std::exception& e) {
    logger()->error("HTF trend analysis failed for {}: {}", symbol, e.what());
    return {};
  }
}

HtfTrend get_h1_trend(const std::string& symbol) {
  // Checked outside the try block of get_htf_trend so that a terminal failure is thrown and not
  // mistaken for a neutral trend. multi_timeframe_confirmation relies on this to report a failed
  // check.
  require_terminal();
  return get_htf_trend(symbol, mt5::TIMEFRAME_H1);
}

HtfTrend get_h4_trend(const std::string& symbol) {
  require_terminal();
  return get_htf_trend(symbol, mt5::TIMEFRAME_H4);
}

MtfConfirmation multi_timeframe_confirmation(const std::string& symbol, const std::string& action) {
  try {
    std::vector<std::string> confirmations;
    const HtfTrend h1 = get_h1_trend(symbol);
    const HtfTrend h4 = get_h4_trend(symbol);
    const int direction = action == "buy" ? 1 : -1;
    // An opposed timeframe adds no text, so the list can be shorter than two entries. It may also
    // hold entries when the result is not confirmed.
    for (const auto& [label, trend] : {std::pair{"H1", h1}, std::pair{"H4", h4}}) {
      if (trend.direction == direction)
        confirmations.push_back(std::string(label) + " aligned (" + rules::whole(trend.strength) + ")");
      else if (trend.direction == 0)
        confirmations.push_back(std::string(label) + " neutral");
    }
    // For a buy, H1 up with H4 neutral is confirmed, H1 up with H4 down is not, and two neutral
    // timeframes are not either.
    const bool confirmed = (h1.direction == direction || h4.direction == direction) && h1.direction != -direction &&
                           h4.direction != -direction;
    return {confirmed, std::move(confirmations)};
  } catch (const std::exception& e) {
    logger()->error("MTF confirmation failed for {}: {}", symbol, e.what());
    // A check that could not be made confirms nothing.
    return {false, {"MTF check failed"}};
  }
}

bool is_bullish_crossover(double prev_fast, double prev_slow, double curr_fast, double curr_slow) {
  // Equality counts as not yet crossed on the earlier bar and as not crossed on the later one.
  // Averages that touch and then separate therefore fire once, on the bar where they separate:
  // 1.10/1.10 followed by 1.11/1.10 is a crossover.
  return prev_fast <= prev_slow && curr_fast > curr_slow;
}

bool is_bearish_crossover(double prev_fast, double prev_slow, double curr_fast, double curr_slow) {
  return prev_fast >= prev_slow && curr_fast < curr_slow;
}

bool is_bullish_trend(const StrategyFrame& df) {
  if (df.rows() == 0 || !df.has("fast_ma") || !df.has("slow_ma")) return false;
  const double fast = at(df, "fast_ma"), slow = at(df, "slow_ma");
  return fast > slow && at(df, "close") > fast;
}

bool is_bearish_trend(const StrategyFrame& df) {
  if (df.rows() == 0 || !df.has("fast_ma") || !df.has("slow_ma")) return false;
  const double fast = at(df, "fast_ma"), slow = at(df, "slow_ma");
  return fast < slow && at(df, "close") < fast;
}

OrderedJson get_signal_summary(const std::string& symbol, StrategyFrame& df, std::string_view strategy) {
  try {
    calculate_enhanced_indicators(df, strategy);
    // Checked after the indicators are computed, so the caller's table has gained its columns even
    // when this error is returned.
    if (df.rows() < 2) return {{"error", "Insufficient data"}};
    OrderedJson indicators = OrderedJson::object();
    for (const char* name : {"rsi", "adx", "atr", "bb_pct"}) indicators[name] = value_or(df, name, 0, 0.0);
    indicators["trend_direction"] = static_cast<int>(value_or(df, "trend_direction", 0, 0.0));
    OrderedJson summary = OrderedJson::object();
    summary["symbol"] = symbol;
    summary["strategy"] = std::string(strategy);
    summary["indicators"] = std::move(indicators);
    summary["htf"] = OrderedJson::object();
    summary["htf"]["h1"] = htf_json(get_h1_trend(symbol));
    summary["htf"]["h4"] = htf_json(get_h4_trend(symbol));
    summary["volume_ratio"] = value_or(df, "volume_ratio", 0, 1.0);
    return summary;
  } catch (const std::exception& e) {
    return {{"error", e.what()}};
  }
}

// ---------------------------------------------------------------------------
// Rules

BaseSignal get_base_signal(const StrategyFrame& df, std::string_view strategy, const std::string& symbol) {
  // The trend rule reads averages up to two rows before the last, which needs three rows.
  if (df.rows() < 3) return {};
  const std::optional<mt5::SymbolInfo> info = require_terminal().symbol_info(symbol);
  if (!info) return {};
  const double point = info->point;
  // Values read without a default are read when a rule reaches them.
  const auto close = [&] { return at(df, "close"); };
  // Converts a distance in points to price: with a point of 0.00001, atr_above(5) asks for an ATR
  // above 0.00005. A missing ATR compares false and blocks the signal.
  const auto atr_above = [&](double points) { return at(df, "atr") > points * point; };
  const auto has_averages = [&] {
    // Only the last row is checked. Missing averages on earlier rows make the crossover
    // comparisons false, so they cannot produce a cross.
    return df.has("fast_ma") && df.has("slow_ma") && !std::isnan(at(df, "fast_ma")) && !std::isnan(at(df, "slow_ma"));
  };
  const auto averages = [&](std::size_t back) { return std::pair{at(df, "fast_ma", back), at(df, "slow_ma", back)}; };
  const auto fired = [](const char* action, std::vector<std::string> reasons) {
    return BaseSignal{true, std::string(action), std::move(reasons)};
  };
  const double rsi = value_or(df, "rsi", 0, 50.0);

  if (strategy == "trend") {
    if (!has_averages()) return {};
    const double adx = value_or(df, "adx", 0, 25.0);
    const auto [f0, s0] = averages(0);
    const auto [f1, s1] = averages(1);
    const auto [f2, s2] = averages(2);
    // A cross counts on the last bar or the one before it, so one cross can give a signal on two
    // successive bars. The close against slow_ma is tested again below, since the price may have
    // turned back in the meantime.
    const bool bull_cross = is_bullish_crossover(f1, s1, f0, s0) || is_bullish_crossover(f2, s2, f1, s1);
    const bool bear_cross = is_bearish_crossover(f1, s1, f0, s0) || is_bearish_crossover(f2, s2, f1, s1);
    const std::vector<std::string> tail = {"RSI: " + fixed(rsi, 1), "ADX: " + fixed(adx, 1)};
    if ((bull_cross || (is_bullish_trend(df) && close() > at(df, "high", 1))) && within(rsi, 45, 65) && adx > 20 &&
        close() > at(df, "slow_ma") && atr_above(5))
      return fired("buy", {"Bullish MA crossover", tail[0], tail[1]});
    if ((bear_cross || (is_bearish_trend(df) && close() < at(df, "low", 1))) && within(rsi, 35, 55) && adx > 20 &&
        close() < at(df, "slow_ma") && atr_above(5))
      return fired("sell", {"Bearish MA crossover", tail[0], tail[1]});
    return {};
  }
  if (strategy == "breakout") {
    const double resistance = value_or(df, "resistance", 0, 0.0), support = value_or(df, "support", 0, 0.0);
    const double adx = value_or(df, "adx", 0, 25.0);
    if (std::isnan(resistance) || std::isnan(support)) return {};
    // Levels come from the previous row because the rolling window includes its own bar, whose
    // high is at least its close. If the previous resistance is 1.1000 and the last close 1.1005,
    // the last row's resistance is already 1.1005 or more and could never be exceeded.
    const double level_up = value_or(df, "resistance", 1, 0.0), level_down = value_or(df, "support", 1, 0.0);
    if (close() > level_up && at(df, "close", 1) <= level_up && within(rsi, 50, 70) && adx > 25 && atr_above(8))
      return fired("buy", {"Resistance breakout", "RSI: " + fixed(rsi, 1)});
    if (close() < level_down && at(df, "close", 1) >= level_down && within(rsi, 30, 50) && adx > 25 && atr_above(8))
      return fired("sell", {"Support breakdown", "RSI: " + fixed(rsi, 1)});
    return {};
  }
  if (strategy == "scalping") {
    if (!has_averages()) return {};
    double k = value_or(df, "stoch_k", 0, 50.0), d = value_or(df, "stoch_d", 0, 50.0);
    // Replacing both values when one is missing makes k equal to d, so neither k > d nor k < d
    // holds and no scalp signal fires.
    if (std::isnan(k) || std::isnan(d)) k = d = 50.0;
    const auto [f0, s0] = averages(0);
    const auto [f1, s1] = averages(1);
    if (is_bullish_crossover(f1, s1, f0, s0) && within(rsi, 40, 60) && k > d && k < 80 && atr_above(5))
      return fired("buy", {"Scalp buy crossover", "Stoch: " + fixed(k, 1)});
    if (is_bearish_crossover(f1, s1, f0, s0) && within(rsi, 40, 60) && k < d && k > 20 && atr_above(5))
      return fired("sell", {"Scalp sell crossover", "Stoch: " + fixed(k, 1)});
    return {};
  }
  if (strategy == "momentum") {
    const double high_20 = value_or(df, "high_20", 0, 0.0), low_20 = value_or(df, "low_20", 0, kInf);
    const double adx = value_or(df, "adx", 0, 25.0), momentum = value_or(df, "momentum", 0, 0.0);
    if (std::isnan(high_20) || std::isnan(low_20)) return {};
    const double level_up = value_or(df, "high_20", 1, 0.0), level_down = value_or(df, "low_20", 1, kInf);
    // Unlike breakout, the previous close is not tested, so a run of bars closing at new highs can
    // signal on each of them while the other conditions hold.
    if (close() > level_up && within(rsi, 55, 75) && momentum > 0 && adx > 25 && atr_above(6))
      return fired("buy", {"20-bar high breakout", "Momentum: " + fixed(momentum, 5)});
    if (close() < level_down && within(rsi, 25, 45) && momentum < 0 && adx > 25 && atr_above(6))
      return fired("sell", {"20-bar low breakdown", "Momentum: " + fixed(momentum, 5)});
    return {};
  }
  if (strategy == "reversal") {
    const double sma_50 = value_or(df, "sma_50", 0, 0.0);
    // With the band columns absent, the fallbacks 0 and infinity put both bands out of reach of a
    // positive, finite price, so neither side can fire.
    const double lower = value_or(df, "bb_lower", 0, 0.0), upper = value_or(df, "bb_upper", 0, kInf);
    const double k = value_or(df, "stoch_k", 0, 50.0);
    double k_prev = value_or(df, "stoch_k", 1, 50.0);
    if (std::isnan(sma_50) || std::isnan(lower) || std::isnan(upper)) return {};
    // A missing previous value blocks both sides: a buy needs k below 25 and above k_prev, a sell
    // needs k above 75 and below k_prev, and 50 satisfies neither.
    if (std::isnan(k_prev)) k_prev = 50.0;
    // The close may lie up to 0.1% above the lower band: a band at 1.1000 admits closes up to
    // 1.1011. Requiring k to rise from the previous bar waits for the first sign of a turn.
    if (close() <= lower * 1.001 && rsi < 35 && k < 25 && k > k_prev && atr_above(8))
      return fired("buy", {"Oversold reversal at BB lower", "RSI: " + fixed(rsi, 1)});
    if (close() >= upper * 0.999 && rsi > 65 && k > 75 && k < k_prev && atr_above(8))
      return fired("sell", {"Overbought reversal at BB upper", "RSI: " + fixed(rsi, 1)});
    return {};
  }
  return {};
}

QualityCheck volume_confirmation(const StrategyFrame& df) {
  // Absent or missing volume passes the check, so it adds to the score just as good volume does.
  if (!df.has("volume_ratio")) return {true, "No volume data"};
  const double ratio = value_or(df, "volume_ratio", 0, 1.0);
  if (std::isnan(ratio)) return {true, "Volume N/A"};
  if (ratio > 1.2) return {true, "High volume (" + fixed(ratio, 1) + "x)"};
  if (ratio > 0.8) return {true, "Normal volume (" + fixed(ratio, 1) + "x)"};
  return {false, "Low volume (" + fixed(ratio, 1) + "x)"};
}

QualityCheck volatility_check(const StrategyFrame& df) {
  const double atr_pct = value_or(df, "atr_pct", 0, 0.0), volatility = value_or(df, "volatility", 0, 0.0);
  if (std::isnan(atr_pct) || std::isnan(volatility)) return {true, "Volatility N/A"};
  // Exactly 0.02 and exactly 0.5 pass. The volatility column is used only to detect a missing
  // value; an absent atr_pct column reads as 0 and fails here as too low.
  if (atr_pct < 0.02) return {false, "Too low volatility (" + fixed(atr_pct, 3) + "%)"};
  if (atr_pct > 0.5) return {false, "Too high volatility (" + fixed(atr_pct, 3) + "%)"};
  return {true, "Good volatility (" + fixed(atr_pct, 3) + "%)"};
}

QualityCheck price_position_check(const StrategyFrame& df, std::string_view action) {
  const double position = value_or(df, "bb_pct", 0, 0.5);
  if (std::isnan(position)) return {true, "BB position N/A"};
  const std::string shown = "(BB: " + common::format_percent(position, 1) + ")";
  // The zones overlap: a position of 0.5 suits a buy and a sell alike. Only the upper 30% of the
  // band is refused for buys and the lower 30% for sells, each with its boundary value.
  if (action == "buy")
    return position < 0.7 ? QualityCheck{true, "Good buy zone " + shown} : QualityCheck{false, "Buying high " + shown};
  return position > 0.3 ? QualityCheck{true, "Good sell zone " + shown} : QualityCheck{false, "Selling low " + shown};
}

// ---------------------------------------------------------------------------
// The score

common::Settings& OPTIMIZED_ML_CONFIG() {
  // One object for the whole process, created on first use and returned by reference. A
  // min_confidence changed through it applies from the next scored signal, because the threshold
  // is read again each time.
  static common::Settings settings;
  return settings;
}

double enhanced_signal_threshold() {
  const std::optional<nlohmann::json> value = OPTIMIZED_ML_CONFIG().get_json("min_confidence");
  if (!value) return ml_keys::MIN_CONFIDENCE.fallback();
  if (value->is_number()) {
    const double v = value->get<double>();
    // NaN fails both comparisons, so it ends in the warning and the fallback like a value out of
    // range.
    if (v >= 0.0 && v <= 1.0) return v;
  }
  logger()->warn("Ignoring the optimized min_confidence {}: not a number from 0 to 1", value->dump());
  return ml_keys::MIN_CONFIDENCE.fallback();
}

EnhancedSignal score_enhanced_signal(const std::string& symbol, const StrategyFrame& df, std::string_view strategy,
                                     const BaseSignal& base) {
  // The action must be set; get_enhanced_signal checks that before calling. The reference points
  // into base, which has to outlive its use here.
  const std::string& action = *base.action;
  std::vector<std::string> confirmations = base.reasons;
  std::vector<std::string> concerns;

  double score = 0.0;
  MtfConfirmation mtf = multi_timeframe_confirmation(symbol, action);
  // Confirmation weighs heavily but is no veto. Without it the best total is 0.25 + 0.3 + 0.1 +
  // 0.05 = 0.70, which still passes a threshold of 0.6; with it, three failed checks and no ADX or
  // DI bonus give 0.45, which does not.
  if (mtf.is_confirmed) {
    score = 0.65;
    confirmations.insert(confirmations.end(), mtf.confirmations.begin(), mtf.confirmations.end());
  } else {
    score = 0.25;
    concerns.emplace_back("HTF not aligned");
  }
  const auto weigh = [&](const QualityCheck& check, double passed, double failed) {
    score += check.ok ? passed : failed;
    (check.ok ? confirmations : concerns).push_back(check.text);
  };
  weigh(volume_confirmation(df), 0.1, -0.05);
  weigh(volatility_check(df), 0.1, -0.1);
  weigh(price_position_check(df, action), 0.1, -0.05);

  // The fallback is 0 here, not the 25 of the rules, so an absent ADX column earns nothing. The
  // substitute 25 written after a failed computation earns nothing either, because the comparison
  // is strict.
  const double adx = value_or(df, "adx", 0, 0.0);
  if (!std::isnan(adx)) {
    if (adx > 30) {
      score += 0.1;
      confirmations.push_back(rules::adx_reason("Strong trend", adx));
    } else if (adx > 25) {
      score += 0.05;
      confirmations.push_back(rules::adx_reason("Moderate trend", adx));
    }
  }
  const double di_plus = value_or(df, "di_plus", 0, 0.0), di_minus = value_or(df, "di_minus", 0, 0.0);
  if (!std::isnan(di_plus) && !std::isnan(di_minus)) {
    if (action == "buy" && di_plus > di_minus) {
      score += 0.05;
      confirmations.emplace_back("DI+ > DI-");
    } else if (action == "sell" && di_minus > di_plus) {
      score += 0.05;
      confirmations.emplace_back("DI- > DI+");
    }
  }
  // The upper bound is needed: a confirmed signal with every bonus sums to 0.65 + 0.3 + 0.1 + 0.05
  // = 1.10.
  score = std::max(0.0, std::min(1.0, score));

  const std::string upper = rules::upper_case(action);
  logger()->info("Signal for {} ({}): {} (Score: {})", symbol, strategy, upper, fixed(score, 2));
  logger()->debug("  Confirmations: {}", joined(confirmations));
  if (!concerns.empty()) logger()->debug("  Concerns: {}", joined(concerns));

  const double threshold = enhanced_signal_threshold();
  // The comparison uses the unrounded sum while the log shows two decimals, so a rejected score
  // can look equal to the threshold.
  if (score >= threshold) {
    logger()->info("\u2713 Signal ACCEPTED for {}: {} (Score: {} >= {})", symbol, upper, fixed(score, 2),
                   common::float_repr(threshold));
    return {true, action, score};
  }
  logger()->debug("\u2717 Signal REJECTED for {}: score {} < {}", symbol, fixed(score, 2),
                  common::float_repr(threshold));
  return {false, std::nullopt, score};
}

EnhancedSignal get_enhanced_signal(const std::string& symbol, StrategyFrame& df, std::string_view strategy) {
  try {
    calculate_enhanced_indicators(df, strategy);
    // Fifty rows cover the 50-bar averages but not sma_200, which none of the rules read. The
    // columns have already been written to the caller's table by this point.
    if (df.rows() < 50) {
      logger()->warn("Insufficient data for {}: {} bars", symbol, df.rows());
      return {};
    }
    const BaseSignal base = get_base_signal(df, strategy, symbol);
    if (!base.has_signal || !base.action || base.action->empty()) return {};
    return score_enhanced_signal(symbol, df, strategy, base);
  } catch (const std::exception& e) {
    logger()->error("Error generating enhanced signal for {}: {}", symbol, e.what());
    logger()->debug("{}: {}", common::exception_type_name(e), e.what());
    return {};
  }
}

std::optional<StrategyFrame> get_data(const std::string& symbol, int timeframe, int bars) {
  return fetch_strategy_frame(symbol, timeframe, bars, 50, "Error fetching data for ", logger());
}

}  // namespace corvantis::trading::strategies::enhanced_signals

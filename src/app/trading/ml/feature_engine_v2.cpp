#include "app/trading/ml/feature_engine_v2.h"

#include <stdexcept>
#include <utility>

#include "app/common/logging.h"
#include "app/common/pytext.h"
#include "platform/ta/ta.h"

// Every group below reads its inputs, computes its columns into locals and
// only then stores them, in the order the models' training wrote them. A
// table keeps its columns in a vector, so a reference to a column must not
// outlive the next store.

namespace corvantis::trading::ml {

using namespace ta::ops;

namespace {

// Guards divisors that can be zero; part of the trained definitions.
constexpr double kEps = 1e-10;

Column flags(const ta::Mask& m) { return ta::to_flags(m); }

// where(m1, v1, where(m2, v2, v3)) with constants: the nested choices of the
// three-level flags (trend direction, regimes).
Column choose3(const ta::Mask& m1, double v1, const ta::Mask& m2, double v2, double v3) {
  return ta::where(m1, v1, ta::where(m2, v2, v3));
}

}  // namespace

Column crossover_flags(const Column& fast, const Column& slow) {
  ta::require_same_length({fast, slow});
  const Column prev_fast = ta::shift(fast, 1);
  const Column prev_slow = ta::shift(slow, 1);
  const ta::Mask up = ta::logical_and(ta::gt(fast, slow), ta::le(prev_fast, prev_slow));
  const ta::Mask down = ta::logical_and(ta::lt(fast, slow), ta::ge(prev_fast, prev_slow));
  return choose3(up, 1.0, down, -1.0, 0.0);
}

FeatureEngineV2::FeatureEngineV2(bool include_time_features)
    : include_time_features_(include_time_features),
      sessions_{{"asian", {{0, 0}, {8, 0}}},
                {"london", {{7, 0}, {16, 0}}},
                {"ny", {{12, 0}, {21, 0}}},
                {"overlap", {{12, 0}, {16, 0}}}} {}

FeatureTable FeatureEngineV2::calculate_all_features(const RatesFrame& input) const {
  FeatureTable df = input;
  for (const char* name : {"open", "high", "low", "close"}) {
    if (!df.has(name)) throw std::invalid_argument(std::string("Missing required column: ") + name);
  }
  if (!df.has("volume")) df.set("volume", ta::constant(df.rows(), 1.0));

  _calculate_trend_features(df);
  _calculate_momentum_features(df);
  _calculate_volatility_features(df);
  _calculate_volume_features(df);
  _calculate_price_action_features(df);
  _calculate_support_resistance_features(df);
  _calculate_adx_features(df);
  _calculate_regime_features(df);
  if (include_time_features_) _calculate_time_features(df);
  _calculate_lagged_features(df);
  _calculate_cross_pair_features(df);
  _calculate_spread_features(df);

  df.replace_infinite();
  return df;
}

std::vector<std::string> FeatureEngineV2::get_feature_names(const FeatureTable& df) const {
  std::vector<std::string> names;
  for (std::string_view name : ML_FEATURES_V2) {
    if (df.has(name)) names.emplace_back(name);
  }
  return names;
}

void FeatureEngineV2::_calculate_trend_features(FeatureTable& df) const {
  const Column& close = df["close"];
  Column ema_8 = ta::ema(close, 8);
  Column ema_21 = ta::ema(close, 21);
  Column sma_50 = ta::sma(close, 50);
  Column sma_200 = ta::sma(close, 200);

  // Only the 21-bar EMA against the 50-bar SMA; the 8-bar EMA takes no part.
  Column trend_direction = choose3(ta::gt(ema_21, sma_50), 1.0, ta::lt(ema_21, sma_50), -1.0, 0.0);
  Column ma_spread = (ema_21 - sma_50) / close * 100.0;
  Column price_vs_sma200 = (close - sma_200) / close * 100.0;
  Column ema_crossover = crossover_flags(ema_8, ema_21);
  // A comparison with a missing average counts 0, so the warm-up rows are -2.
  Column ma_alignment = flags(ta::gt(close, ema_8)) + flags(ta::gt(ema_8, ema_21)) +
                        flags(ta::gt(ema_21, sma_50)) + flags(ta::gt(sma_50, sma_200)) - 2.0;

  df.set("ema_8", std::move(ema_8));
  df.set("ema_21", std::move(ema_21));
  df.set("sma_50", std::move(sma_50));
  df.set("sma_200", std::move(sma_200));
  df.set("trend_direction", std::move(trend_direction));
  df.set("ma_spread", std::move(ma_spread));
  df.set("price_vs_sma200", std::move(price_vs_sma200));
  df.set("ema_crossover", std::move(ema_crossover));
  df.set("ma_alignment", std::move(ma_alignment));
}

void FeatureEngineV2::_calculate_momentum_features(FeatureTable& df) const {
  const Column& high = df["high"];
  const Column& low = df["low"];
  const Column& close = df["close"];

  Column rsi = ta::rsi(close, 14);
  Column rsi_ma = ta::rolling_mean(rsi, 5);
  Column rsi_slope = ta::diff(rsi, 3) / 3.0;
  // A missing direction (the first five rows) is unequal to anything: 1.
  Column rsi_divergence =
      flags(ta::ne(ta::sign(ta::diff(close, 5)), ta::sign(ta::diff(rsi, 5))));

  ta::Stochastic stoch = ta::stochastic(high, low, close, 14, 3);
  Column stoch_crossover = crossover_flags(stoch.k, stoch.d);

  ta::Macd macd = ta::macd(close, 12, 26, 9);
  // A three-row difference, not divided by 3 (unlike the RSI slope).
  Column macd_hist_slope = ta::diff(macd.histogram, 3);

  Column roc_5 = ta::roc(close, 5);
  Column roc_10 = ta::roc(close, 10);
  Column roc_20 = ta::roc(close, 20);
  // Plain price differences, not percentages.
  Column momentum_10 = ta::diff(close, 10);
  Column momentum_20 = ta::diff(close, 20);
  // CCI constant and awesome-oscillator windows at the library's defaults
  // (0.015; 5 and 34 bars of the median price).
  Column cci = ta::cci(high, low, close, 20);
  Column williams_r = ta::williams_r(high, low, close, 14);
  Column awesome_osc = ta::awesome_oscillator(high, low);

  df.set("rsi", std::move(rsi));
  df.set("rsi_ma", std::move(rsi_ma));
  df.set("rsi_slope", std::move(rsi_slope));
  df.set("rsi_divergence", std::move(rsi_divergence));
  df.set("stoch_k", std::move(stoch.k));
  df.set("stoch_d", std::move(stoch.d));
  df.set("stoch_crossover", std::move(stoch_crossover));
  df.set("macd", std::move(macd.macd));
  df.set("macd_signal", std::move(macd.signal));
  df.set("macd_hist", std::move(macd.histogram));
  df.set("macd_hist_slope", std::move(macd_hist_slope));
  df.set("roc_5", std::move(roc_5));
  df.set("roc_10", std::move(roc_10));
  df.set("roc_20", std::move(roc_20));
  df.set("momentum_10", std::move(momentum_10));
  df.set("momentum_20", std::move(momentum_20));
  df.set("cci", std::move(cci));
  df.set("williams_r", std::move(williams_r));
  df.set("awesome_osc", std::move(awesome_osc));
}

void FeatureEngineV2::_calculate_volatility_features(FeatureTable& df) const {
  const Column& high = df["high"];
  const Column& low = df["low"];
  const Column& close = df["close"];

  Column atr = ta::atr(high, low, close, 14);
  Column atr_pct = atr / close * 100.0;
  Column atr_ma = ta::rolling_mean(atr, 50);
  Column atr_ratio = atr / (atr_ma + kEps);
  const Column atr_5 = ta::shift(atr, 5);
  Column atr_slope = (atr - atr_5) / (atr_5 + kEps);

  // Band width as a fraction of the middle band (the library's form).
  ta::Bollinger bb = ta::bollinger(close, 20, 2.0);
  // Keltner form and multiplier at the library's defaults: EMA(20) of the
  // close +- 2 x ATR(10).
  ta::Keltner kc = ta::keltner(high, low, close, 20);
  Column keltner_width = (kc.upper - kc.lower) / close;
  Column bb_squeeze =
      flags(ta::logical_and(ta::gt(bb.lower, kc.lower), ta::lt(bb.upper, kc.upper)));

  ta::Donchian dc = ta::donchian(high, low, 20);
  Column donchian_width = (dc.upper - dc.lower) / close;

  Column volatility_20 = ta::rolling_std(close, 20) / ta::rolling_mean(close, 20);
  Column volatility_50 = ta::rolling_std(close, 50) / ta::rolling_mean(close, 50);
  Column vol_ratio = volatility_20 / (volatility_50 + kEps);
  // Where the last 100 values of volatility_20 rank this row's value.
  const Column percentile = ta::rolling_percentile_rank(volatility_20, 100);
  Column vol_regime = choose3(ta::gt(percentile, 0.7), 2.0, ta::lt(percentile, 0.3), 0.0, 1.0);

  df.set("atr", std::move(atr));
  df.set("atr_pct", std::move(atr_pct));
  df.set("atr_ma", std::move(atr_ma));
  df.set("atr_ratio", std::move(atr_ratio));
  df.set("atr_slope", std::move(atr_slope));
  df.set("bb_upper", std::move(bb.upper));
  df.set("bb_lower", std::move(bb.lower));
  df.set("bb_width", std::move(bb.width));
  df.set("bb_pct", std::move(bb.percent_b));
  df.set("keltner_upper", std::move(kc.upper));
  df.set("keltner_lower", std::move(kc.lower));
  df.set("keltner_width", std::move(keltner_width));
  df.set("bb_squeeze", std::move(bb_squeeze));
  df.set("donchian_upper", std::move(dc.upper));
  df.set("donchian_lower", std::move(dc.lower));
  df.set("donchian_width", std::move(donchian_width));
  df.set("volatility_20", std::move(volatility_20));
  df.set("volatility_50", std::move(volatility_50));
  df.set("vol_ratio", std::move(vol_ratio));
  df.set("vol_regime", std::move(vol_regime));
}

void FeatureEngineV2::_calculate_volume_features(FeatureTable& df) const {
  const Column& close = df["close"];
  // Bars without any tick volume (a zero or empty sum) count one tick each.
  Column volume = df["volume"];
  if (ta::sum(volume) == 0.0) volume = ta::constant(volume.size(), 1.0);

  Column volume_ma = ta::rolling_mean(volume, 20);
  Column volume_ratio = volume / (volume_ma + kEps);
  Column volume_spike = flags(ta::gt(volume_ratio, 2.0));
  Column volume_trend = ta::rolling_mean(volume, 10) / (ta::rolling_mean(volume, 30) + kEps);

  Column obv = ta::obv(close, volume);
  Column obv_ma = ta::rolling_mean(obv, 20);
  const Column obv_5 = ta::shift(obv, 5);
  Column obv_slope = (obv - obv_5) / (ta::abs(obv_5) + kEps);

  // A failed money-flow index is neutral rather than fatal.
  Column mfi;
  try {
    mfi = ta::mfi(df["high"], df["low"], close, volume, 14);
  } catch (const std::exception&) {
    mfi = ta::constant(df.rows(), 50.0);
  }

  df.set("volume", std::move(volume));
  df.set("volume_ma", std::move(volume_ma));
  df.set("volume_ratio", std::move(volume_ratio));
  df.set("volume_spike", std::move(volume_spike));
  df.set("volume_trend", std::move(volume_trend));
  df.set("obv", std::move(obv));
  df.set("obv_ma", std::move(obv_ma));
  df.set("obv_slope", std::move(obv_slope));
  df.set("mfi", std::move(mfi));
}

void FeatureEngineV2::_calculate_price_action_features(FeatureTable& df) const {
  const Column& open = df["open"];
  const Column& high = df["high"];
  const Column& low = df["low"];
  const Column& close = df["close"];

  const Column body = ta::abs(close - open);
  const Column full_range = (high - low) + kEps;
  Column candle_body_pct = body / full_range;
  Column upper_wick_pct = (high - ta::rowwise_max({open, close})) / full_range;
  Column lower_wick_pct = (ta::rowwise_min({open, close}) - low) / full_range;
  Column bullish_candle = flags(ta::gt(close, open));
  Column doji = flags(ta::lt(candle_body_pct, 0.1));

  const Column prev_bull = ta::shift(bullish_candle, 1);
  const ta::Mask larger_body = ta::gt(body, ta::shift(body, 1));
  const ta::Mask bull_after_bear = ta::logical_and(ta::eq(bullish_candle, 1.0), ta::eq(prev_bull, 0.0));
  const ta::Mask bear_after_bull = ta::logical_and(ta::eq(bullish_candle, 0.0), ta::eq(prev_bull, 1.0));
  Column engulfing = choose3(ta::logical_and(bull_after_bear, larger_body), 1.0,
                             ta::logical_and(bear_after_bull, larger_body), -1.0, 0.0);

  Column consecutive_bullish = ta::rolling_sum(bullish_candle, 3);
  Column consecutive_bearish = 3.0 - consecutive_bullish;

  const Column prev_high = ta::shift(high, 1);
  const Column prev_low = ta::shift(low, 1);
  Column higher_high = flags(ta::gt(high, prev_high));
  Column lower_low = flags(ta::lt(low, prev_low));
  Column inside_bar = flags(ta::logical_and(ta::lt(high, prev_high), ta::gt(low, prev_low)));

  df.set("candle_body_pct", std::move(candle_body_pct));
  df.set("upper_wick_pct", std::move(upper_wick_pct));
  df.set("lower_wick_pct", std::move(lower_wick_pct));
  df.set("bullish_candle", std::move(bullish_candle));
  df.set("doji", std::move(doji));
  df.set("engulfing", std::move(engulfing));
  df.set("consecutive_bullish", std::move(consecutive_bullish));
  df.set("consecutive_bearish", std::move(consecutive_bearish));
  df.set("higher_high", std::move(higher_high));
  df.set("lower_low", std::move(lower_low));
  df.set("inside_bar", std::move(inside_bar));
}

void FeatureEngineV2::_calculate_support_resistance_features(FeatureTable& df) const {
  const Column& high = df["high"];
  const Column& low = df["low"];
  const Column& close = df["close"];

  Column resistance_20 = ta::rolling_max(high, 20);
  Column support_20 = ta::rolling_min(low, 20);
  const Column price_range = (resistance_20 - support_20) + kEps;
  Column price_position = (close - support_20) / price_range;
  Column range_position = price_position;
  Column distance_to_resistance = (resistance_20 - close) / close * 100.0;
  Column distance_to_support = (close - support_20) / close * 100.0;
  // The previous bar's classic pivot, the sum formed left to right.
  Column pivot = (ta::shift(high, 1) + ta::shift(low, 1) + ta::shift(close, 1)) / 3.0;
  Column pivot_distance = (close - pivot) / close * 100.0;

  df.set("resistance_20", std::move(resistance_20));
  df.set("support_20", std::move(support_20));
  df.set("price_position", std::move(price_position));
  df.set("range_position", std::move(range_position));
  df.set("distance_to_resistance", std::move(distance_to_resistance));
  df.set("distance_to_support", std::move(distance_to_support));
  df.set("pivot", std::move(pivot));
  df.set("pivot_distance", std::move(pivot_distance));
}

void FeatureEngineV2::_calculate_adx_features(FeatureTable& df) const {
  try {
    ta::Adx a = ta::adx(df["high"], df["low"], df["close"], 14);
    Column di_diff = a.plus_di - a.minus_di;
    Column adx_slope = ta::diff(a.adx, 5);
    df.set("adx", std::move(a.adx));
    df.set("di_plus", std::move(a.plus_di));
    df.set("di_minus", std::move(a.minus_di));
    df.set("di_diff", std::move(di_diff));
    df.set("adx_slope", std::move(adx_slope));
  } catch (const std::exception&) {
    // Neutral trend strength: no direction and no trend (25 is not above 25).
    const std::size_t n = df.rows();
    df.set("adx", ta::constant(n, 25.0));
    df.set("di_plus", ta::constant(n, 25.0));
    df.set("di_minus", ta::constant(n, 25.0));
    df.set("di_diff", ta::constant(n, 0.0));
    df.set("adx_slope", ta::constant(n, 0.0));
  }
}

void FeatureEngineV2::_calculate_regime_features(FeatureTable& df) const {
  const Column& adx = df["adx"];
  const Column& atr_pct = df["atr_pct"];
  const Column& rsi = df["rsi"];
  const Column& macd_hist = df["macd_hist"];

  Column regime_trend = flags(ta::gt(adx, 25.0));
  const Column m = ta::rolling_mean(atr_pct, 50);
  Column regime_volatility =
      choose3(ta::gt(atr_pct, m * 1.5), 2.0, ta::lt(atr_pct, m * 0.7), 0.0, 1.0);
  Column regime_momentum =
      choose3(ta::logical_and(ta::gt(rsi, 60.0), ta::gt(macd_hist, 0.0)), 2.0,
              ta::logical_and(ta::lt(rsi, 40.0), ta::lt(macd_hist, 0.0)), 0.0, 1.0);

  df.set("regime_trend", std::move(regime_trend));
  df.set("regime_volatility", std::move(regime_volatility));
  df.set("regime_momentum", std::move(regime_momentum));
}

void FeatureEngineV2::_calculate_time_features(FeatureTable& df) const {
  if (!df.has_time_index()) return;
  const TimeIndex& time = df.time_index();
  // The whole hour of the bar time, minutes ignored; the session bounds are
  // fixed hours of the broker clock.
  const Column h = ta::hour_of(time);
  const Column weekday = ta::weekday_of(time);

  Column hour = h / 23.0;
  // Not clipped: Saturday 1.25, Sunday 1.5.
  Column day_of_week = weekday / 4.0;
  Column month = (ta::month_of(time) - 1.0) / 11.0;

  const auto between = [&h](double from, double to) {
    return ta::logical_and(ta::ge(h, from), ta::lt(h, to));
  };
  const ta::Mask london = between(7, 16);
  const ta::Mask ny = between(12, 21);
  Column is_asian = flags(between(0, 8));
  Column is_london = flags(london);
  Column is_ny = flags(ny);
  Column is_overlap = flags(between(12, 16));
  // Fractions of the nine-hour session, London tested first.
  Column session_progress = ta::where(london, (h - 7.0) / 9.0, ta::where(ny, (h - 12.0) / 9.0, 0.5));
  Column minutes_to_close = ta::clip(
      ta::where(london, (16.0 - h) / 9.0, ta::where(ny, (21.0 - h) / 9.0, 0.5)), 0.0, 1.0);
  Column is_monday = flags(ta::eq(weekday, 0.0));
  Column is_friday = flags(ta::eq(weekday, 4.0));

  df.set("hour", std::move(hour));
  df.set("day_of_week", std::move(day_of_week));
  df.set("month", std::move(month));
  df.set("is_asian", std::move(is_asian));
  df.set("is_london", std::move(is_london));
  df.set("is_ny", std::move(is_ny));
  df.set("is_overlap", std::move(is_overlap));
  df.set("session_progress", std::move(session_progress));
  df.set("minutes_to_close", std::move(minutes_to_close));
  df.set("is_monday", std::move(is_monday));
  df.set("is_friday", std::move(is_friday));
}

void FeatureEngineV2::_calculate_lagged_features(FeatureTable& df) const {
  const Column& close = df["close"];
  Column return_1 = ta::pct_change(close, 1) * 100.0;
  Column return_5 = ta::pct_change(close, 5) * 100.0;
  Column return_10 = ta::pct_change(close, 10) * 100.0;
  Column return_20 = ta::pct_change(close, 20) * 100.0;
  const Column close_5 = ta::shift(close, 5);
  Column high_return_5 = (df["high"] - close_5) / close_5 * 100.0;
  Column low_return_5 = (df["low"] - close_5) / close_5 * 100.0;

  df.set("return_1", std::move(return_1));
  df.set("return_5", std::move(return_5));
  df.set("return_10", std::move(return_10));
  df.set("return_20", std::move(return_20));
  df.set("high_return_5", std::move(high_return_5));
  df.set("low_return_5", std::move(low_return_5));
}

void FeatureEngineV2::_calculate_cross_pair_features(FeatureTable& df) const {
  // A dollar-strength proxy from the pair's own position in its 20-bar
  // range; the same formula for every pair.
  const Column& close = df["close"];
  const Column low_20 = ta::rolling_min(close, 20);
  const Column strength = (close - low_20) / ((ta::rolling_max(close, 20) - low_20) + kEps);
  const Column proxy = (strength - 0.5) * 100.0;
  Column dxy_proxy_ma = ta::fill_missing(ta::rolling_mean(proxy, 5), 0.0);
  Column dxy_proxy = ta::fill_missing(proxy, 0.0);

  df.set("dxy_proxy", std::move(dxy_proxy));
  df.set("dxy_proxy_ma", std::move(dxy_proxy_ma));
}

void FeatureEngineV2::_calculate_spread_features(FeatureTable& df) const {
  const Column& close = df["close"];
  // The choice looks only at the column's presence: a column of NaN only is
  // still the broker's spread (1 point on every row).
  const bool real_spread = df.has("spread_points");
  Column spread_pct;
  Column average;
  if (real_spread) {
    spread_pct = ta::fill_missing(df["spread_points"], 1.0) / 10.0 * 100.0;
    average = ta::rolling_mean(spread_pct, 20);
  } else {
    const Column approx = ta::atr(df["high"], df["low"], close, 14) / close * 100.0;
    average = ta::rolling_mean(approx, 20);
    spread_pct = ta::fill_missing(approx, 0.0);
  }
  Column spread_ratio =
      ta::clip(ta::fill_missing(spread_pct / (average + kEps), 1.0), 0.0, 5.0);

  static const auto logger = common::get_logger("app.trading.ml.feature_engine_v2");
  const std::string avg = common::format_fixed(ta::mean(spread_pct), 2);
  if (real_spread) {
    logger->debug("[SPREAD] Using real MT5 spread data: avg={} basis points", avg);
  } else {
    logger->debug("[SPREAD] No MT5 spread data - using ATR approximation: avg={} basis points", avg);
  }

  df.set("spread_pct", std::move(spread_pct));
  df.set("spread_ratio", std::move(spread_ratio));
  df.drop("spread_points");
}

}  // namespace corvantis::trading::ml

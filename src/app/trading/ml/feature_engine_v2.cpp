#include "app/trading/ml/feature_engine_v2.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <utility>

#include "app/common/logging.h"
#include "app/common/pytext.h"
#include "app/trading/ml/feature_math.h"
#include "platform/ta/ta.h"

// Every group below reads its inputs, computes its columns into locals and
// only then stores them, in the order the models' training wrote them. A
// table keeps its columns in a vector, so a reference to a column must not
// outlive the next store.
//
// Indicator values, warm-up rows included, are the indicator library's
// (TA-Lib's definitions) and pass through unchanged: EMAs seeded with the
// simple average of their first window (first value on row n - 1); RSI and
// ATR from row 14; stochastic %K and %D both from row 15; MACD, its signal
// and histogram from row 33; ADX from row 27 and +DI/-DI from row 14;
// Bollinger bands on the population deviation with the width as a fraction
// of the middle band; Keltner channel EMA(20) +- 2 x ATR(10); CCI constant
// 0.015; awesome oscillator SMA(5) - SMA(34) of the median price. The models
// are fitted on these choices; the tests pin each of them.

namespace corvantis::trading::ml {

using detail::change;
using detail::copy_of;
using detail::flag;
using detail::into;
using detail::kNaN;
using detail::lag;
using detail::or_fill;
using detail::per_row;
using detail::sign_of;
using detail::Working;

namespace {

// Guards divisors that can be zero; part of the trained definitions.
constexpr double kEps = 1e-10;

// What ta::pct_change(c, k) holds, times 100.
Column percent_change(const Column& c, std::size_t k) {
  return per_row(c.size(), [&](std::size_t i) { return (i >= k ? c[i] / c[i - k] - 1.0 : kNaN) * 100.0; });
}

}  // namespace

Column crossover_flags(const Column& fast, const Column& slow) {
  ta::require_same_length({fast, slow});
  return per_row(fast.size(), [&](std::size_t i) {
    if (i == 0) return 0.0;
    const std::size_t p = i - 1;
    if (fast[i] > slow[i] && fast[p] <= slow[p]) return 1.0;
    if (fast[i] < slow[i] && fast[p] >= slow[p]) return -1.0;
    return 0.0;
  });
}

FeatureEngineV2::FeatureEngineV2(bool include_time_features)
    : include_time_features_(include_time_features),
      sessions_{{"asian", {{0, 0}, {8, 0}}},
                {"london", {{7, 0}, {16, 0}}},
                {"ny", {{12, 0}, {21, 0}}},
                {"overlap", {{12, 0}, {16, 0}}}} {}

FeatureTable FeatureEngineV2::calculate_all_features(const RatesFrame& input) const {
  FeatureTable df = input;
  // Room for every column the groups and the feature bridge add (about 160).
  df.reserve(df.names().size() + 192);
  for (const char* name : {"open", "high", "low", "close"}) {
    if (!df.has(name)) throw std::invalid_argument(std::string("Missing required column: ") + name);
  }
  if (!df.has("volume")) df.set("volume", ta::constant(df.rows(), 1.0));
  // Only the spread group reads the broker spread, and it leaves no trace of
  // it: take it out while the table is narrow.
  std::optional<Column> spread_points;
  if (df.has("spread_points")) {
    spread_points = std::move(df.get("spread_points"));
    df.drop("spread_points");
  }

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
  spread_features(df, spread_points ? &*spread_points : nullptr);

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
  const std::size_t n = df.rows();
  const Column& close = df["close"];
  Column ema_8 = into(ta::ema_into, close, 8);
  Column ema_21 = into(ta::ema_into, close, 21);
  Column sma_50 = into(ta::sma_into, close, 50);
  Column sma_200 = into(ta::sma_into, close, 200);

  // Only the 21-bar EMA against the 50-bar SMA; the 8-bar EMA takes no part.
  Column trend_direction = per_row(n, [&](std::size_t i) {
    return ema_21[i] > sma_50[i] ? 1.0 : ema_21[i] < sma_50[i] ? -1.0 : 0.0;
  });
  Column ma_spread =
      per_row(n, [&](std::size_t i) { return (ema_21[i] - sma_50[i]) / close[i] * 100.0; });
  Column price_vs_sma200 =
      per_row(n, [&](std::size_t i) { return (close[i] - sma_200[i]) / close[i] * 100.0; });
  Column ema_crossover = crossover_flags(ema_8, ema_21);
  // A comparison with a missing average counts 0, so the warm-up rows are -2.
  Column ma_alignment = per_row(n, [&](std::size_t i) {
    return flag(close[i] > ema_8[i]) + flag(ema_8[i] > ema_21[i]) + flag(ema_21[i] > sma_50[i]) +
           flag(sma_50[i] > sma_200[i]) - 2.0;
  });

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
  const std::size_t n = df.rows();
  const Column& high = df["high"];
  const Column& low = df["low"];
  const Column& close = df["close"];

  Column rsi = into(ta::rsi_into, close, 14);
  Column rsi_ma = into(ta::rolling_mean_into, rsi, 5);
  Column rsi_slope = per_row(n, [&](std::size_t i) { return change(rsi, i, 3) / 3.0; });
  // A missing direction (the first five rows) is unequal to anything: 1.
  Column rsi_divergence = per_row(n, [&](std::size_t i) {
    return flag(sign_of(change(close, i, 5)) != sign_of(change(rsi, i, 5)));
  });

  ta::Stochastic stoch{ta::reusable_column(n), ta::reusable_column(n)};
  ta::stochastic_into(high, low, close, 14, 3, stoch.k, stoch.d);
  Column stoch_crossover = crossover_flags(stoch.k, stoch.d);

  ta::Macd macd{ta::reusable_column(n), ta::reusable_column(n), ta::reusable_column(n)};
  ta::macd_into(close, 12, 26, 9, macd.macd, macd.signal, macd.histogram);
  // A three-row difference, not divided by 3 (unlike the RSI slope).
  Column macd_hist_slope = per_row(n, [&](std::size_t i) { return change(macd.histogram, i, 3); });

  Column roc_5 = into(ta::roc_into, close, 5);
  Column roc_10 = into(ta::roc_into, close, 10);
  Column roc_20 = into(ta::roc_into, close, 20);
  // Plain price differences, not percentages.
  Column momentum_10 = per_row(n, [&](std::size_t i) { return change(close, i, 10); });
  Column momentum_20 = per_row(n, [&](std::size_t i) { return change(close, i, 20); });
  // CCI constant and awesome-oscillator windows at the library's defaults
  // (0.015; 5 and 34 bars of the median price).
  Column cci = into(ta::cci_into, high, low, close, 20, 0.015);
  Column williams_r = into(ta::williams_r_into, high, low, close, 14);
  Column awesome_osc = into(ta::awesome_oscillator_into, high, low, 5, 34);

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
  const std::size_t n = df.rows();
  const Column& high = df["high"];
  const Column& low = df["low"];
  const Column& close = df["close"];

  Column atr = into(ta::atr_into, high, low, close, 14);
  Column atr_pct = per_row(n, [&](std::size_t i) { return atr[i] / close[i] * 100.0; });
  // The group's three rolling means side by side.
  Column atr_ma = ta::reusable_column(n);
  Working mean_20 = ta::reusable_column(n), mean_50 = ta::reusable_column(n);
  const ta::RollingMeanJob means[] = {
      {atr, 50, atr_ma}, {close, 20, mean_20.out()}, {close, 50, mean_50.out()}};
  ta::rolling_means_into(means);
  Column atr_ratio = per_row(n, [&](std::size_t i) { return atr[i] / (atr_ma[i] + kEps); });
  Column atr_slope = per_row(n, [&](std::size_t i) {
    const double before = lag(atr, i, 5);
    return (atr[i] - before) / (before + kEps);
  });

  // Band width as a fraction of the middle band (the library's form). The
  // middle lines of the three channels are not features.
  Column bb_upper = ta::reusable_column(n), bb_lower = ta::reusable_column(n);
  Column bb_width = ta::reusable_column(n), bb_pct = ta::reusable_column(n);
  Working middle = ta::reusable_column(n);
  ta::bollinger_into(close, 20, 2.0, bb_upper, middle.out(), bb_lower, bb_width, bb_pct);
  // Keltner form and multiplier at the library's defaults: EMA(20) of the
  // close +- 2 x ATR(10).
  Column keltner_upper = ta::reusable_column(n), keltner_lower = ta::reusable_column(n);
  ta::keltner_into(high, low, close, 20, 10, 2.0, keltner_upper, middle.out(), keltner_lower);
  Column keltner_width =
      per_row(n, [&](std::size_t i) { return (keltner_upper[i] - keltner_lower[i]) / close[i]; });
  Column bb_squeeze = per_row(n, [&](std::size_t i) {
    return flag(bb_lower[i] > keltner_lower[i] && bb_upper[i] < keltner_upper[i]);
  });

  Column donchian_upper = ta::reusable_column(n), donchian_lower = ta::reusable_column(n);
  ta::donchian_into(high, low, 20, donchian_upper, middle.out(), donchian_lower);
  Column donchian_width =
      per_row(n, [&](std::size_t i) { return (donchian_upper[i] - donchian_lower[i]) / close[i]; });

  // pandas' rolling deviations (divisor n - 1), the two side by side.
  Working std_20 = ta::reusable_column(n), std_50 = ta::reusable_column(n);
  const ta::RollingStdJob deviations[] = {{close, 20, 1, std_20.out()}, {close, 50, 1, std_50.out()}};
  ta::rolling_stds_into(deviations);
  Column volatility_20 = per_row(n, [&](std::size_t i) { return std_20[i] / mean_20[i]; });
  Column volatility_50 = per_row(n, [&](std::size_t i) { return std_50[i] / mean_50[i]; });
  Column vol_ratio =
      per_row(n, [&](std::size_t i) { return volatility_20[i] / (volatility_50[i] + kEps); });
  // Where the last 100 values of volatility_20 rank this row's value; a
  // missing percentile (rows 0-117) gives 1.
  const Working percentile = ta::rolling_percentile_rank(volatility_20, 100);
  Column vol_regime = per_row(n, [&](std::size_t i) {
    return percentile[i] > 0.7 ? 2.0 : percentile[i] < 0.3 ? 0.0 : 1.0;
  });

  df.set("atr", std::move(atr));
  df.set("atr_pct", std::move(atr_pct));
  df.set("atr_ma", std::move(atr_ma));
  df.set("atr_ratio", std::move(atr_ratio));
  df.set("atr_slope", std::move(atr_slope));
  df.set("bb_upper", std::move(bb_upper));
  df.set("bb_lower", std::move(bb_lower));
  df.set("bb_width", std::move(bb_width));
  df.set("bb_pct", std::move(bb_pct));
  df.set("keltner_upper", std::move(keltner_upper));
  df.set("keltner_lower", std::move(keltner_lower));
  df.set("keltner_width", std::move(keltner_width));
  df.set("bb_squeeze", std::move(bb_squeeze));
  df.set("donchian_upper", std::move(donchian_upper));
  df.set("donchian_lower", std::move(donchian_lower));
  df.set("donchian_width", std::move(donchian_width));
  df.set("volatility_20", std::move(volatility_20));
  df.set("volatility_50", std::move(volatility_50));
  df.set("vol_ratio", std::move(vol_ratio));
  df.set("vol_regime", std::move(vol_regime));
}

void FeatureEngineV2::_calculate_volume_features(FeatureTable& df) const {
  const std::size_t n = df.rows();
  const Column& close = df["close"];
  // Bars without any tick volume (a zero or empty sum) count one tick each.
  Column volume = copy_of(df["volume"]);
  if (ta::sum(volume) == 0.0) volume.assign(n, 1.0);

  Column obv = into(ta::obv_into, close, volume);
  // The group's four rolling means side by side.
  Column volume_ma = ta::reusable_column(n), obv_ma = ta::reusable_column(n);
  Working mean_10 = ta::reusable_column(n), mean_30 = ta::reusable_column(n);
  const ta::RollingMeanJob means[] = {{volume, 20, volume_ma},
                                      {volume, 10, mean_10.out()},
                                      {volume, 30, mean_30.out()},
                                      {obv, 20, obv_ma}};
  ta::rolling_means_into(means);
  Column volume_ratio =
      per_row(n, [&](std::size_t i) { return volume[i] / (volume_ma[i] + kEps); });
  Column volume_spike = per_row(n, [&](std::size_t i) { return flag(volume_ratio[i] > 2.0); });
  Column volume_trend = per_row(n, [&](std::size_t i) { return mean_10[i] / (mean_30[i] + kEps); });

  Column obv_slope = per_row(n, [&](std::size_t i) {
    const double before = lag(obv, i, 5);
    return (obv[i] - before) / (std::abs(before) + kEps);
  });

  // A failed money-flow index is neutral rather than fatal.
  Column mfi = ta::reusable_column(n);
  try {
    ta::mfi_into(df["high"], df["low"], close, volume, 14, mfi);
  } catch (const std::exception&) {
    mfi.assign(n, 50.0);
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
  const std::size_t n = df.rows();
  const Column& open = df["open"];
  const Column& high = df["high"];
  const Column& low = df["low"];
  const Column& close = df["close"];

  const Working body = per_row(n, [&](std::size_t i) { return std::abs(close[i] - open[i]); });
  const Working full_range = per_row(n, [&](std::size_t i) { return (high[i] - low[i]) + kEps; });
  Column candle_body_pct = per_row(n, [&](std::size_t i) { return body[i] / full_range[i]; });
  // The larger and smaller of open and close skip a missing one.
  Column upper_wick_pct = per_row(
      n, [&](std::size_t i) { return (high[i] - std::fmax(open[i], close[i])) / full_range[i]; });
  Column lower_wick_pct = per_row(
      n, [&](std::size_t i) { return (std::fmin(open[i], close[i]) - low[i]) / full_range[i]; });
  Column bullish_candle = per_row(n, [&](std::size_t i) { return flag(close[i] > open[i]); });
  Column doji = per_row(n, [&](std::size_t i) { return flag(candle_body_pct[i] < 0.1); });

  Column engulfing = per_row(n, [&](std::size_t i) {
    const double prev_bull = lag(bullish_candle, i, 1);
    const bool larger = body[i] > lag(body, i, 1);
    if (bullish_candle[i] == 1.0 && prev_bull == 0.0 && larger) return 1.0;
    if (bullish_candle[i] == 0.0 && prev_bull == 1.0 && larger) return -1.0;
    return 0.0;
  });

  Column consecutive_bullish = into(ta::rolling_sum_into, bullish_candle, 3);
  Column consecutive_bearish =
      per_row(n, [&](std::size_t i) { return 3.0 - consecutive_bullish[i]; });

  Column higher_high = per_row(n, [&](std::size_t i) { return flag(high[i] > lag(high, i, 1)); });
  Column lower_low = per_row(n, [&](std::size_t i) { return flag(low[i] < lag(low, i, 1)); });
  Column inside_bar = per_row(n, [&](std::size_t i) {
    return flag(high[i] < lag(high, i, 1) && low[i] > lag(low, i, 1));
  });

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
  const std::size_t n = df.rows();
  const Column& high = df["high"];
  const Column& low = df["low"];
  const Column& close = df["close"];

  Column resistance_20 = into(ta::rolling_max_into, high, 20);
  Column support_20 = into(ta::rolling_min_into, low, 20);
  Column price_position = per_row(n, [&](std::size_t i) {
    return (close[i] - support_20[i]) / ((resistance_20[i] - support_20[i]) + kEps);
  });
  Column range_position = copy_of(price_position);
  Column distance_to_resistance =
      per_row(n, [&](std::size_t i) { return (resistance_20[i] - close[i]) / close[i] * 100.0; });
  Column distance_to_support =
      per_row(n, [&](std::size_t i) { return (close[i] - support_20[i]) / close[i] * 100.0; });
  // The previous bar's classic pivot, the sum formed left to right.
  Column pivot = per_row(n, [&](std::size_t i) {
    return (lag(high, i, 1) + lag(low, i, 1) + lag(close, i, 1)) / 3.0;
  });
  Column pivot_distance =
      per_row(n, [&](std::size_t i) { return (close[i] - pivot[i]) / close[i] * 100.0; });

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
  const std::size_t n = df.rows();
  try {
    ta::Adx a{ta::reusable_column(n), ta::reusable_column(n), ta::reusable_column(n)};
    ta::adx_into(df["high"], df["low"], df["close"], 14, a.adx, a.plus_di, a.minus_di);
    Column di_diff = per_row(n, [&](std::size_t i) { return a.plus_di[i] - a.minus_di[i]; });
    Column adx_slope = per_row(n, [&](std::size_t i) { return change(a.adx, i, 5); });
    df.set("adx", std::move(a.adx));
    df.set("di_plus", std::move(a.plus_di));
    df.set("di_minus", std::move(a.minus_di));
    df.set("di_diff", std::move(di_diff));
    df.set("adx_slope", std::move(adx_slope));
  } catch (const std::exception&) {
    // Neutral trend strength: no direction and no trend (25 is not above 25).
    df.set("adx", Column(n, 25.0));
    df.set("di_plus", Column(n, 25.0));
    df.set("di_minus", Column(n, 25.0));
    df.set("di_diff", Column(n, 0.0));
    df.set("adx_slope", Column(n, 0.0));
  }
}

void FeatureEngineV2::_calculate_regime_features(FeatureTable& df) const {
  const std::size_t n = df.rows();
  const Column& adx = df["adx"];
  const Column& atr_pct = df["atr_pct"];
  const Column& rsi = df["rsi"];
  const Column& macd_hist = df["macd_hist"];

  Column regime_trend = per_row(n, [&](std::size_t i) { return flag(adx[i] > 25.0); });
  const Working m = into(ta::rolling_mean_into, atr_pct, 50);
  Column regime_volatility = per_row(n, [&](std::size_t i) {
    return atr_pct[i] > m[i] * 1.5 ? 2.0 : atr_pct[i] < m[i] * 0.7 ? 0.0 : 1.0;
  });
  Column regime_momentum = per_row(n, [&](std::size_t i) {
    if (rsi[i] > 60.0 && macd_hist[i] > 0.0) return 2.0;
    if (rsi[i] < 40.0 && macd_hist[i] < 0.0) return 0.0;
    return 1.0;
  });

  df.set("regime_trend", std::move(regime_trend));
  df.set("regime_volatility", std::move(regime_volatility));
  df.set("regime_momentum", std::move(regime_momentum));
}

void FeatureEngineV2::_calculate_time_features(FeatureTable& df) const {
  if (!df.has_time_index()) return;
  const std::size_t n = df.rows();
  const TimeIndex& time = df.time_index();
  // The whole hour of the bar time, minutes ignored; the session bounds are
  // fixed hours of the broker clock.
  const Working h = ta::hour_of(time);
  const Working weekday = ta::weekday_of(time);
  const Working month_number = ta::month_of(time);
  const auto london = [&](std::size_t i) { return h[i] >= 7 && h[i] < 16; };
  const auto ny = [&](std::size_t i) { return h[i] >= 12 && h[i] < 21; };

  Column hour = per_row(n, [&](std::size_t i) { return h[i] / 23.0; });
  // Not clipped: Saturday 1.25, Sunday 1.5.
  Column day_of_week = per_row(n, [&](std::size_t i) { return weekday[i] / 4.0; });
  Column month = per_row(n, [&](std::size_t i) { return (month_number[i] - 1.0) / 11.0; });
  Column is_asian = per_row(n, [&](std::size_t i) { return flag(h[i] >= 0 && h[i] < 8); });
  Column is_london = per_row(n, [&](std::size_t i) { return flag(london(i)); });
  Column is_ny = per_row(n, [&](std::size_t i) { return flag(ny(i)); });
  Column is_overlap = per_row(n, [&](std::size_t i) { return flag(h[i] >= 12 && h[i] < 16); });
  // Fractions of the nine-hour session, London tested first.
  Column session_progress = per_row(n, [&](std::size_t i) {
    return london(i) ? (h[i] - 7.0) / 9.0 : ny(i) ? (h[i] - 12.0) / 9.0 : 0.5;
  });
  Column minutes_to_close = per_row(n, [&](std::size_t i) {
    return std::clamp(london(i) ? (16.0 - h[i]) / 9.0 : ny(i) ? (21.0 - h[i]) / 9.0 : 0.5, 0.0,
                      1.0);
  });
  Column is_monday = per_row(n, [&](std::size_t i) { return flag(weekday[i] == 0.0); });
  Column is_friday = per_row(n, [&](std::size_t i) { return flag(weekday[i] == 4.0); });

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
  const std::size_t n = df.rows();
  const Column& close = df["close"];
  const Column& high = df["high"];
  const Column& low = df["low"];
  Column return_1 = percent_change(close, 1);
  Column return_5 = percent_change(close, 5);
  Column return_10 = percent_change(close, 10);
  Column return_20 = percent_change(close, 20);
  Column high_return_5 = per_row(n, [&](std::size_t i) {
    const double before = lag(close, i, 5);
    return (high[i] - before) / before * 100.0;
  });
  Column low_return_5 = per_row(n, [&](std::size_t i) {
    const double before = lag(close, i, 5);
    return (low[i] - before) / before * 100.0;
  });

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
  const std::size_t n = df.rows();
  const Column& close = df["close"];
  const Working low_20 = into(ta::rolling_min_into, close, 20);
  const Working high_20 = into(ta::rolling_max_into, close, 20);
  const Working proxy = per_row(n, [&](std::size_t i) {
    const double strength = (close[i] - low_20[i]) / ((high_20[i] - low_20[i]) + kEps);
    return (strength - 0.5) * 100.0;
  });
  const Working proxy_ma = into(ta::rolling_mean_into, proxy, 5);
  Column dxy_proxy = per_row(n, [&](std::size_t i) { return or_fill(proxy[i], 0.0); });
  Column dxy_proxy_ma = per_row(n, [&](std::size_t i) { return or_fill(proxy_ma[i], 0.0); });

  df.set("dxy_proxy", std::move(dxy_proxy));
  df.set("dxy_proxy_ma", std::move(dxy_proxy_ma));
}

void FeatureEngineV2::_calculate_spread_features(FeatureTable& df) const {
  if (!df.has("spread_points")) return spread_features(df, nullptr);
  const Column points = df["spread_points"];
  df.drop("spread_points");
  spread_features(df, &points);
}

void FeatureEngineV2::spread_features(FeatureTable& df, const Column* spread_points) const {
  const std::size_t n = df.rows();
  const Column& close = df["close"];
  // The choice looks only at the column's presence: a column of NaN only is
  // still the broker's spread (1 point on every row).
  const bool real_spread = spread_points != nullptr;
  Column spread_pct;
  Working average = ta::reusable_column(n);
  if (real_spread) {
    const Column& points = *spread_points;
    spread_pct = per_row(n, [&](std::size_t i) { return or_fill(points[i], 1.0) / 10.0 * 100.0; });
    ta::rolling_mean_into(spread_pct, 20, average.out());
  } else {
    const Working atr = into(ta::atr_into, df["high"], df["low"], close, 14);
    const Working approx = per_row(n, [&](std::size_t i) { return atr[i] / close[i] * 100.0; });
    ta::rolling_mean_into(approx, 20, average.out());
    spread_pct = per_row(n, [&](std::size_t i) { return or_fill(approx[i], 0.0); });
  }
  Column spread_ratio = per_row(n, [&](std::size_t i) {
    return std::clamp(or_fill(spread_pct[i] / (average[i] + kEps), 1.0), 0.0, 5.0);
  });

  static const auto logger = common::get_logger("app.trading.ml.feature_engine_v2");
  const std::string avg = common::format_fixed(ta::mean(spread_pct), 2);
  if (real_spread) {
    logger->debug("[SPREAD] Using real MT5 spread data: avg={} basis points", avg);
  } else {
    logger->debug("[SPREAD] No MT5 spread data - using ATR approximation: avg={} basis points", avg);
  }

  df.set("spread_pct", std::move(spread_pct));
  df.set("spread_ratio", std::move(spread_ratio));
}

}  // namespace corvantis::trading::ml

/*
 * Turns candles and ready-made indicator values into named features, then into a vector in a fixed
 * order. Indicators that are absent get a neutral or candle-based substitute, so one gap does not
 * stop the extraction. Values are first stored by name in order of computation, then looked up
 * through the shared name list, which alone sets the vector's positions. Too few candles or a
 * thrown exception gives an empty result and a log entry.
 */
#include "app/trading/signals/feature_engine.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "app/common/logging.h"
#include "app/common/pytext.h"

namespace corvantis::trading::placeholder {

namespace {

// The indexing and averaging below rely on this minimum: momentum reads the fifth close from the
// end, and the volatility needs at least two closes.
constexpr std::size_t kMinRows = 20;

std::shared_ptr<spdlog::logger> logger() {
  static auto log = common::get_logger("app.trading.feature_engine");
  return log;
}

// The order here is the order of the output vector. The regime names follow the nine basic ones,
// so positions 0 to 8 are the same with or without them.
std::vector<std::string> names_for(bool include_regime_features) {
  std::vector<std::string> names = {"rsi",   "macd",       "bb_upper", "bb_lower",       "atr",
                                    "trend", "volatility", "momentum", "volume_ma_ratio"};
  if (include_regime_features)
    names.insert(names.end(),
                 {"adx", "di_plus", "di_minus", "bb_width", "ema_8", "ema_21", "sma_50", "sma_200"});
  return names;
}

// Population standard deviation of the simple returns of the last `count` closes.
double return_volatility(const ta::Column& close, std::size_t count) {
  const std::size_t n = close.size();
  // A window of 20 closes gives 19 returns. With 100 closes, first is 81, and the oldest return
  // compares close 81 with close 80. Fewer than two closes in the window would leave no returns
  // and a division by zero.
  const std::size_t first = n - std::min(count, n) + 1;
  std::vector<double> returns;
  returns.reserve(count);
  for (std::size_t i = first; i < n; ++i) returns.push_back((close[i] - close[i - 1]) / close[i - 1]);
  const double mean = tail_mean(returns, returns.size());
  double sq = 0.0;
  for (double r : returns) sq += (r - mean) * (r - mean);
  return std::sqrt(sq / static_cast<double>(returns.size()));
}

}  // namespace

std::optional<double> Features::get(std::string_view name) const {
  // A linear search; the first match wins if a name was stored twice.
  for (const auto& [key, value] : all_features)
    if (key == name) return value;
  return std::nullopt;
}

// The name list is held by shared pointer so that the records can share it and still use it after
// the engine is gone.
FeatureEngine::FeatureEngine(bool include_regime_features)
    : include_regime_features_(include_regime_features),
      feature_names_(std::make_shared<const std::vector<std::string>>(names_for(include_regime_features))) {}

std::optional<Features> FeatureEngine::extract_features(const std::optional<RatesArray>& rates,
                                                        const IndicatorSet& indicators) const {
  if (!rates) {
    logger()->warn("Insufficient data for feature extraction");
    return std::nullopt;
  }
  // The dereferenced value is a RatesArray, so this picks the other overload instead of calling
  // itself.
  return extract_features(*rates, indicators);
}

std::optional<Features> FeatureEngine::extract_features(const RatesArray& rates,
                                                        const IndicatorSet& indicators) const {
  if (rates.size() < kMinRows) {
    logger()->warn("Insufficient data for feature extraction");
    return std::nullopt;
  }
  try {
    const ta::Column close = close_column(rates);
    const ta::Column high = high_column(rates);
    const ta::Column low = low_column(rates);
    ta::Column volume;
    volume.reserve(rates.size());
    for (const mt5::Rate& r : rates) volume.push_back(static_cast<double>(r.tick_volume));
    const std::size_t n = close.size();
    const double last = close.back();

    Features f;
    auto put = [&](const char* name, double value) { f.all_features.emplace_back(name, value); };

    // Scaled from 0-100 to 0-1, so an RSI of 70 becomes 0.7; a missing one gives the midpoint,
    // 0.5.
    put("rsi", indicators.rsi ? *indicators.rsi / 100.0 : 0.5);
    put("macd", indicators.macd ? indicators.macd->macd : 0.0);

    // A band set that cannot give a width falls back as a whole to the close.
    double bb_upper = last, bb_lower = last, bb_width = 0.02;
    // The middle band is the divisor of the width, hence the zero test. Bands at 1.1020 and 1.0980
    // around 1.1000 give 0.004 / 1.1, about 0.0036.
    if (indicators.bb && indicators.bb->middle != 0.0) {
      bb_upper = indicators.bb->upper;
      bb_lower = indicators.bb->lower;
      bb_width = (bb_upper - bb_lower) / indicators.bb->middle;
    }
    put("bb_upper", bb_upper);
    put("bb_lower", bb_lower);
    // Stored even without the regime group, where get can find it but the vector leaves it out, as
    // its name is not in the list.
    put("bb_width", bb_width);

    if (indicators.atr) {
      put("atr", *indicators.atr);
    } else {
      // Stands in for ATR with the mean high-low range over all the candles given, ignoring gaps
      // between bars.
      ta::Column ranges(n);
      for (std::size_t i = 0; i < n; ++i) ranges[i] = high[i] - low[i];
      put("atr", tail_mean(ranges, n));
    }

    // The mean includes the last close, and equality counts as down: a completely flat series
    // gives -1.
    put("trend", last > tail_mean(close, 20) ? 1.0 : -1.0);
    put("volatility", return_volatility(close, 20));
    // Index n - 5 lies four bars before the last. A close of 1.1000 there and 1.1022 now give
    // 0.002.
    put("momentum", (last - close[n - 5]) / close[n - 5]);
    const double volume_ma = tail_mean(volume, 20);
    // Zero average volume gives 1.0, the same as volume equal to its average.
    put("volume_ma_ratio", volume_ma > 0 ? volume.back() / volume_ma : 1.0);

    if (include_regime_features_) {
      const DirectionalIndex dx = calculate_adx(high, low, close, 14);
      put("adx", dx.adx);
      put("di_plus", dx.di_plus);
      put("di_minus", dx.di_minus);
      put("ema_8", calculate_ema(close, 8));
      put("ema_21", calculate_ema(close, 21));
      // Below 50 or 200 candles the last close stands in, so price compared with that average
      // shows no difference.
      put("sma_50", n >= 50 ? calculate_sma(close, 50) : last);
      put("sma_200", n >= 200 ? calculate_sma(close, 200) : last);
    }

    f.feature_names = feature_names_;
    f.feature_values.reserve(feature_names_->size());
    // Looks values up by name because the computation order differs: bb_width is computed before
    // atr but comes after the basic features in the vector.
    for (const std::string& name : *feature_names_) f.feature_values.push_back(f.get(name).value_or(0.0));

    // The level is tested first so that the name list is not built when debug output is off.
    if (logger()->should_log(spdlog::level::debug)) {
      std::vector<std::string> computed;
      for (const auto& entry : f.all_features) computed.push_back(entry.first);
      logger()->debug("Features extracted: {}", common::py_list(computed));
    }
    return f;
  } catch (const std::exception& e) {
    logger()->error("Error extracting features: {}", e.what());
    logger()->debug("{}: {}", common::exception_type_name(e), e.what());
    return std::nullopt;
  }
}

DirectionalIndex FeatureEngine::calculate_adx(std::span<const double> high, std::span<const double> low,
                                              std::span<const double> close, std::size_t period) {
  // Short or unequal columns return the default record before any window is read.
  if (high.size() < period + 2 || low.size() != high.size() || close.size() != high.size())
    return DirectionalIndex{};
  DirectionalIndex d = single_window_dx(high, low, close, period);
  auto clip = [](double v) { return std::clamp(v, 0.0, 100.0); };
  d.adx = clip(d.adx);
  d.di_plus = clip(d.di_plus);
  d.di_minus = clip(d.di_minus);
  return d;
}

double FeatureEngine::calculate_ema(std::span<const double> data, std::size_t period) {
  if (data.empty()) return 0.0;
  if (period == 0 || data.size() < period) return data.back();
  const double k = 2.0 / (static_cast<double>(period) + 1.0);
  // Seeds with the oldest value of the window, then applies period - 1 updates. For a period of 8,
  // k is 2/9 and the seed keeps a weight of (7/9)^7, about 0.17, so the starting value still shows
  // in the result.
  double ema = data[data.size() - period];
  for (std::size_t i = data.size() - period + 1; i < data.size(); ++i) ema = data[i] * k + ema * (1.0 - k);
  return ema;
}

double FeatureEngine::calculate_sma(std::span<const double> data, std::size_t period) {
  if (data.empty()) return 0.0;
  // Covers a zero period as well, which would otherwise ask for the mean of no values.
  if (period == 0 || data.size() < period) return data.back();
  return tail_mean(data, period);
}

}  // namespace corvantis::trading::placeholder

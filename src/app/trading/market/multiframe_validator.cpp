/*
 * Derives a trend verdict from the candle closes of each higher timeframe and turns the share of
 * agreeing verdicts into a confidence factor. A signal enters through apply_multiframe_validation
 * and reaches validate_signal, which asks get_signal for one verdict per timeframe, counts the
 * matches, grades them and multiplies. A timeframe that cannot be judged yields no verdict and
 * drops out of the count instead of counting against the signal. The switch, bar count and floor
 * are fixed at construction, so a later settings change needs a new validator.
 */
#include "app/common/log_args.h"
#include "app/common/setting_keys.h"
#include "app/trading/market/multiframe_validator.h"

#include <algorithm>
#include <cctype>

#include "app/common/logging.h"
#include "app/common/pytext.h"
#include "app/trading/market/market_regime.h"

namespace corvantis::trading {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = common::get_logger("app.trading.multiframe_validator");
  return log;
}

// The returned pointer borrows the text held by `v`, so it may only be used while that optional
// lives unchanged.
const char* verdict_text(const std::optional<std::string>& v) { return v ? v->c_str() : common::py_none(); }

// A number setting of the validator; a value of the wrong kind keeps the
// default, with a warning, rather than leaving the signal generator unbuilt.
template <class T>
T read_setting(const common::Settings& s, const common::SettingKey<T>& key) {
  try {
    return s.get(key);
  } catch (const common::SettingsTypeError& e) {
    // Only a wrong kind of value is absorbed here; another exception would pass through the
    // constructor to whoever builds the validator.
    logger()->warn("[MULTIFRAME] {}; using {}", e.what(), key.fallback());
    return key.fallback();
  }
}

}  // namespace

const char* to_string(TimeframeAlignment level) {
  switch (level) {
    case TimeframeAlignment::PERFECT: return "PERFECT";
    case TimeframeAlignment::STRONG: return "STRONG";
    case TimeframeAlignment::MODERATE: return "MODERATE";
    case TimeframeAlignment::WEAK: return "WEAK";
    // CONTRARY leaves the switch and shares the final return, so a value outside the enum still
    // gets a printable name.
    case TimeframeAlignment::CONTRARY: break;
  }
  return "CONTRARY";
}

double alignment_multiplier(TimeframeAlignment level) {
  switch (level) {
    case TimeframeAlignment::PERFECT: return 1.3;
    case TimeframeAlignment::STRONG: return 1.15;
    case TimeframeAlignment::MODERATE: return 1.0;
    case TimeframeAlignment::WEAK: return 0.9;
    case TimeframeAlignment::CONTRARY: break;
  }
  return 0.8;
}

// A null `settings` is replaced by make_settings(). The body must read `settings_`, because the
// parameter has been moved from by then.
MultiFrameValidator::MultiFrameValidator(std::shared_ptr<DataFetcher> data_fetcher,
                                         std::shared_ptr<const void> feature_engine,
                                         common::EngineSettings settings)
    : data_fetcher_(std::move(data_fetcher)),
      feature_engine_(std::move(feature_engine)),
      settings_(settings ? std::move(settings) : common::make_settings()) {
  // The switch accepts a value of any kind by its truth, whereas the two numbers below fall back
  // to their defaults when the kind is wrong.
  enabled_ = common::truthy(settings_->held(common::keys::ENABLE_MULTIFRAME_VALIDATION));
  min_bars_ = read_setting(*settings_, common::keys::MULTIFRAME_MIN_BARS);
  min_multiplier_ = read_setting(*settings_, common::keys::MULTIFRAME_MIN_MULTIPLIER);
  logger()->info("[MULTIFRAME] Validator initialized (enabled={})", common::py_bool(enabled_));
}

ValidatedSignal MultiFrameValidator::validate_signal(const std::string& symbol,
                                                     const std::string& base_signal_direction,
                                                     double base_confidence, double /*current_price*/) {
  if (!enabled_) return {base_signal_direction, base_confidence};
  try {
    const auto h1 = get_signal(symbol, "H1");
    const auto h4 = get_signal(symbol, "H4");
    const auto d1 = get_signal(symbol, "D1");
    // Verdicts of buy, buy and none for a buy signal count as 2 of 2, hence PERFECT: a confidence
    // of 70 becomes 70 x 1.3 = 91.
    const TimeframeAlignment level = get_alignment_level(count_alignment(base_signal_direction, h1, h4, d1));
    // The floor applies after the level is chosen: with a minimum of 0.9, CONTRARY's 0.8 is raised
    // to 0.9 while the logged level stays CONTRARY.
    const double multiplier = std::max(alignment_multiplier(level), min_multiplier_);
    const double adjusted = base_confidence * multiplier;
    log_alignment(symbol, base_signal_direction, base_confidence, h1, h4, d1, level, multiplier, adjusted);
    return {base_signal_direction, adjusted};
  } catch (const std::exception& e) {
    logger()->error("[MULTIFRAME] Error validating {}: {}", symbol, e.what());
    return {base_signal_direction, base_confidence};
  }
}

std::optional<std::string> MultiFrameValidator::get_signal(const std::string& symbol,
                                                           const std::string& timeframe) const {
  // Without a fetcher or an engine all three timeframes come back empty, which grades as MODERATE,
  // so the factor is 1.0 unless the floor is higher.
  if (!data_fetcher_ || !feature_engine_) return std::nullopt;
  try {
    const auto rates = data_fetcher_->fetch_shared_candles(symbol, timeframe, min_bars_);
    // The size is cast to a signed type so that a negative `min_bars_` compares as a negative
    // number instead of turning into a huge unsigned one.
    if (!rates || static_cast<long long>(rates->size()) < min_bars_) {
      logger()->debug("[MULTIFRAME] {} {}: Insufficient data", symbol, timeframe);
      return std::nullopt;
    }
    return calculate_trend_direction(close_column(*rates), symbol, timeframe);
  } catch (const std::exception& e) {
    logger()->debug("[MULTIFRAME] Error fetching {} {}: {}", symbol, timeframe, e.what());
    return std::nullopt;
  }
}

std::optional<std::string> MultiFrameValidator::calculate_trend_direction(std::span<const double> closes,
                                                                          const std::string& symbol,
                                                                          const std::string& timeframe) const {
  try {
    const std::size_t n = closes.size();
    // Twenty closes fill the shorter average and also keep the index n - 5 below in range. With 20
    // to 49 closes the longer average is the plain mean of them all.
    if (n < 20) return std::nullopt;
    const double price = closes[n - 1];
    const double ema20 = calculate_ema(closes, 20);
    const double ema50 = calculate_ema(closes, 50);
    const double fifth = closes[n - 5];
    // Relative change over the last four bar steps, as a fraction: from 1.1000 to 1.1011 gives
    // 0.001. A zero base counts as no movement, which avoids a division by zero.
    const double momentum = fifth != 0 ? (price - fifth) / fifth : 0.0;

    std::optional<std::string> direction;
    // Price and both averages must be strictly ordered, so a tie gives no direction. Momentum may
    // lean slightly the other way: a drop of 0.0003 still passes as buy, a drop of 0.0005 does
    // not.
    if (price > ema20 && ema20 > ema50 && momentum > -0.0005) direction = "buy";
    else if (price < ema20 && ema20 < ema50 && momentum < 0.0005) direction = "sell";

    logger()->debug("[MULTIFRAME] {} {}: Price {} vs EMA20 {}, EMA50 {}, Momentum {}, Signal: {}", symbol,
                    timeframe, common::fixed_arg(price, 5), common::fixed_arg(ema20, 5),
                    common::fixed_arg(ema50, 5), common::fixed_arg(momentum, 4), verdict_text(direction));
    return direction;
  } catch (const std::exception& e) {
    logger()->debug("[MULTIFRAME] Error calculating trend for {}: {}", symbol, e.what());
    return std::nullopt;
  }
}

double MultiFrameValidator::calculate_ema(std::span<const double> data, std::size_t period) {
  if (data.size() < period || period == 0) return tail_mean(data, data.size());
  const double k = 2.0 / (static_cast<double>(period) + 1.0);
  double ema = tail_mean(data.first(period), period);
  // Values must run from oldest to newest, since later ones weigh more. For period 3 and data 1,
  // 2, 3, 5 the seed is 2 and k is 0.5, so the result is 5 x 0.5 + 2 x 0.5 = 3.5.
  for (std::size_t i = period; i < data.size(); ++i) ema = data[i] * k + ema * (1.0 - k);
  return ema;
}

std::pair<int, int> MultiFrameValidator::count_alignment(const std::string& base_direction,
                                                         const std::optional<std::string>& h1,
                                                         const std::optional<std::string>& h4,
                                                         const std::optional<std::string>& d1) {
  int matches = 0, total = 0;
  for (const auto* verdict : {&h1, &h4, &d1}) {
    // An empty verdict leaves both counters alone: buy against buy, none and sell gives {1, 2},
    // not {1, 3}.
    if (!*verdict) continue;
    ++total;
    if (**verdict == base_direction) ++matches;
  }
  return {matches, total};
}

TimeframeAlignment MultiFrameValidator::get_alignment_level(std::pair<int, int> match_count_and_total) {
  const auto [matches, total] = match_count_and_total;
  // No verdict at all is neutral rather than contrary, and leaving here also avoids dividing zero
  // by zero.
  if (total == 0) return TimeframeAlignment::MODERATE;
  const double ratio = static_cast<double>(matches) / static_cast<double>(total);
  // Thresholds are tested from the highest down, so their order matters. One match of two gives
  // 0.5 and MODERATE, one of three gives 0.33 and WEAK.
  if (ratio >= 1.0) return TimeframeAlignment::PERFECT;
  if (ratio >= 0.67) return TimeframeAlignment::STRONG;
  if (ratio >= 0.5) return TimeframeAlignment::MODERATE;
  if (ratio > 0) return TimeframeAlignment::WEAK;
  return TimeframeAlignment::CONTRARY;
}

// Because the total is fixed at three, a count of 0 means CONTRARY here, while the pair {0, 0}
// means MODERATE.
TimeframeAlignment MultiFrameValidator::get_alignment_level(int match_count) {
  return get_alignment_level({match_count, 3});
}

void MultiFrameValidator::log_alignment(const std::string& symbol, const std::string& base_direction,
                                        double base_confidence, const std::optional<std::string>& h1,
                                        const std::optional<std::string>& h4,
                                        const std::optional<std::string>& d1, TimeframeAlignment level,
                                        double multiplier, double adjusted_confidence) const {
  std::string upper = base_direction;
  // toupper is undefined for negative values, hence the cast to unsigned char. Only the local copy
  // changes; the signal keeps its own spelling.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // M15 is a fixed label for the incoming signal; no candles of that timeframe are fetched here.
  logger()->info("[MULTIFRAME] {}: M15={} (H1={}, H4={}, D1={}) Alignment={} Conf: {}% x {} = {}%", symbol,
                 upper, verdict_text(h1), verdict_text(h4), verdict_text(d1), to_string(level),
                 common::fixed_arg(base_confidence, 0), common::fixed_arg(multiplier, 1),
                 common::fixed_arg(adjusted_confidence, 0));
}

ValidatedSignal apply_multiframe_validation(MultiFrameValidator* validator, const std::string& symbol,
                                            const std::string& signal_direction, double signal_confidence,
                                            double current_price) {
  // The validator is borrowed and may be null, so callers need no check of their own before
  // calling.
  if (!validator || !validator->enabled()) return {signal_direction, signal_confidence};
  return validator->validate_signal(symbol, signal_direction, signal_confidence, current_price);
}

std::shared_ptr<MultiFrameValidator> create_multiframe_validator(std::shared_ptr<DataFetcher> data_fetcher,
                                                                 std::shared_ptr<const void> feature_engine,
                                                                 common::EngineSettings settings) {
  return std::make_shared<MultiFrameValidator>(std::move(data_fetcher), std::move(feature_engine),
                                               std::move(settings));
}

}  // namespace corvantis::trading

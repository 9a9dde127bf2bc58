#pragma once
// Free functions that score a rule signal of a named strategy kind ("trend",
// "breakout", "scalping", "momentum", "reversal") with H1/H4 confirmation and
// quality checks. No strategy calls them; they serve callers that fetch the
// candles themselves. Nothing is kept between calls.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/settings.h"
#include "app/trading/strategies/base_strategy.h"

namespace corvantis::trading::strategies::enhanced_signals {

// Direction 1 up, -1 down, 0 neutral (also when the trend cannot be read);
// strength the last ADX(14) of that timeframe, 0.0 when missing.
struct HtfTrend {
  int direction = 0;
  double strength = 0.0;
  bool operator==(const HtfTrend&) const = default;
};

struct MtfConfirmation {
  bool is_confirmed = false;
  std::vector<std::string> confirmations;  // at most one text for H1, then one for H4
};

struct BaseSignal {
  bool has_signal = false;
  std::optional<std::string> action;
  std::vector<std::string> reasons;
};

struct QualityCheck {
  bool ok = false;
  std::string text;
};

struct EnhancedSignal {
  bool has_signal = false;
  std::optional<std::string> action;
  double score = 0.0;  // the computed score also when rejected
};

using AdxFunction =
    std::function<ta::Adx(const ta::Column& high, const ta::Column& low, const ta::Column& close, std::size_t window)>;

// ---- indicators and higher timeframes -------------------------------------

// Writes the indicator and candle-shape columns of a strategy kind into `df`
// and returns it. When the ADX computation fails, "adx", "di_plus" and
// "di_minus" hold 25 with a warning.
StrategyFrame& calculate_enhanced_indicators(StrategyFrame& df, std::string_view strategy = "trend");
StrategyFrame& calculate_enhanced_indicators(StrategyFrame& df, std::string_view strategy, const AdxFunction& adx);

// The trend of the latest 100 bars of `timeframe` (none: H1). Reading the
// default timeframe needs the terminal client; every later failure gives
// (0, 0.0) with an error line.
HtfTrend get_htf_trend(const std::string& symbol, std::optional<int> timeframe = std::nullopt);
HtfTrend get_h1_trend(const std::string& symbol);
HtfTrend get_h4_trend(const std::string& symbol);

// Whether H1 and H4 agree with the direction ("buy", anything else sells):
// at least one aligned and neither opposed. A check that fails is reported
// as not confirmed, with the single text "MTF check failed".
MtfConfirmation multi_timeframe_confirmation(const std::string& symbol, const std::string& action);

// Crossovers from the fast and slow averages of the earlier and later bar;
// false when any value is missing.
bool is_bullish_crossover(double prev_fast, double prev_slow, double curr_fast, double curr_slow);
bool is_bearish_crossover(double prev_fast, double prev_slow, double curr_fast, double curr_slow);
// On the last row: "fast_ma" beyond "slow_ma" and the close beyond "fast_ma";
// false when either column is absent or missing.
bool is_bullish_trend(const StrategyFrame& df);
bool is_bearish_trend(const StrategyFrame& df);

// {"symbol", "strategy", "indicators", "htf": {"h1", "h4"}, "volume_ratio"},
// or {"error": text}; writes the indicator columns into `df`.
OrderedJson get_signal_summary(const std::string& symbol, StrategyFrame& df, std::string_view strategy);

// ---- rules, checks and the score -------------------------------------------

BaseSignal get_base_signal(const StrategyFrame& df, std::string_view strategy, const std::string& symbol);
QualityCheck volume_confirmation(const StrategyFrame& df);
QualityCheck volatility_check(const StrategyFrame& df);
QualityCheck price_position_check(const StrategyFrame& df, std::string_view action);

// The score of a base signal on an EnhancedFrame: the H1/H4 confirmation,
// the three quality checks and the ADX/DI terms, clamped to 0-1, logged, and
// accepted at the threshold. Failures reach the caller.
EnhancedSignal score_enhanced_signal(const std::string& symbol, const StrategyFrame& df, std::string_view strategy,
                                     const BaseSignal& base);

// Computes the indicators, asks the kind's rule for a direction, scores it
// 0-1 and accepts it at the threshold. Every failure is logged and gives
// (false, none, 0.0).
EnhancedSignal get_enhanced_signal(const std::string& symbol, StrategyFrame& df, std::string_view strategy);

// Optimized settings a deployment may supply; "min_confidence" is the
// acceptance threshold of get_enhanced_signal. Nothing is loaded from disk.
common::Settings& OPTIMIZED_ML_CONFIG();
// The threshold: "min_confidence" of the optimized settings when it is a
// number from 0 to 1, else 0.6 (an unusable value is warned about).
double enhanced_signal_threshold();

// More than 50 bars of `symbol` on `timeframe`, or none.
std::optional<StrategyFrame> get_data(const std::string& symbol, int timeframe, int bars = 200);

}  // namespace corvantis::trading::strategies::enhanced_signals

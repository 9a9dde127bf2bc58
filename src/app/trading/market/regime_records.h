#pragma once
// The records the market-regime analyzer shares with its callers: the regime
// names, the per-pair regime state with its indicator values, the analyzer's
// bounds (safeguards) and one entry of the regime history.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/common/json_file.h"
#include "app/common/time.h"

namespace corvantis::trading {

// Market regime classifications. The declaration order is the order in which
// the persistence counters are walked.
enum class MarketRegime { TRENDING_UP, TRENDING_DOWN, RANGING, VOLATILE, QUIET, UNKNOWN };

inline constexpr std::array<MarketRegime, 6> kAllMarketRegimes = {
    MarketRegime::TRENDING_UP, MarketRegime::TRENDING_DOWN, MarketRegime::RANGING,
    MarketRegime::VOLATILE,    MarketRegime::QUIET,         MarketRegime::UNKNOWN};

// "trending_up", "trending_down", "ranging", "volatile", "quiet", "unknown".
const char* to_string(MarketRegime regime);
// The member of a value text (exact, lower case); nothing for other text.
std::optional<MarketRegime> parse_market_regime(std::string_view text);

// The indicator values of one analysis; the JSON form always has the fourteen
// keys in this order.
struct RegimeIndicators {
  double adx = 0.0;
  double di_plus = 0.0;
  double di_minus = 0.0;
  double atr = 0.0;
  double atr_ratio = 1.0;
  double bb_width = 0.0;
  double bb_width_ratio = 1.0;
  double close = 0.0;
  double ema_8 = 0.0;
  double ema_21 = 0.0;
  double sma_50 = 0.0;
  double sma_200 = 0.0;
  int bullish_alignment = 0;
  int bearish_alignment = 0;

  common::OrderedJson to_json() const;
};

// Current regime state with metadata.
struct RegimeState {
  MarketRegime regime = MarketRegime::UNKNOWN;
  double confidence = 0.0;  // fraction 0..1
  int duration_bars = 0;    // analyze calls that reported this regime
  std::optional<common::TimePoint> started_at;  // wall-clock time, shown as local time
  std::optional<RegimeIndicators> indicators;    // none: the empty mapping

  // The not-classified state: UNKNOWN, 0.0, 0 bars, no start, no indicators.
  static RegimeState not_classified() { return RegimeState{}; }

  // {regime, confidence, duration_bars, started_at (zone-less local ISO text or
  // null), indicators ({} when none)}.
  common::OrderedJson to_dict() const;
};

// The analyzer's bounds on how far a regime may change a trade.
struct SafeguardsConfig {
  bool direction_blocking_enabled = false;
  bool use_confidence_reduction = true;
  double max_confidence_reduction = 0.15;
  double max_size_reduction = 0.15;
  bool allow_counter_trend_trades = true;
  bool allow_trades_in_unknown_regime = true;
  int minimum_allowed_trades_per_day = 2;
  bool panic_kill_switch = false;

  // Each field from the key of its name, its default when the key is missing
  // (or null). A value of the wrong kind also keeps the default and is named
  // in `problems`, so that the caller can warn about it.
  static SafeguardsConfig from_json(const nlohmann::json& entry, std::string* problems = nullptr);
  common::OrderedJson to_dict() const;
};

// One confirmed regime change of a pair as the history file keeps it.
struct RegimeChangeRecord {
  common::TimePoint timestamp;                 // written as zone-less local ISO text
  std::optional<MarketRegime> from_regime;     // none: the pair had no state
  MarketRegime to_regime = MarketRegime::UNKNOWN;
  double confidence = 0.0;
  std::optional<RegimeIndicators> indicators;

  common::OrderedJson to_json() const;
};

}  // namespace corvantis::trading

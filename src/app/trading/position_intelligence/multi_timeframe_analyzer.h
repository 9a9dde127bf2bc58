#pragma once
// One open position against the swing structure of four candle series of its
// pair (1m, 15m, 1h, 4h): a trend call per timeframe, how far the timeframes
// agree with the position, whether a timeframe's structure has broken against
// it, and a recommendation in which a 4h or 1h break outranks any alignment.
#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/common/time.h"

namespace corvantis::trading::position_intelligence {

enum class SignalType { BUY, SELL, NEUTRAL, STRUCTURAL_BREAK_UP, STRUCTURAL_BREAK_DOWN };
std::string to_string(SignalType signal);  // "buy", "sell", ...

// The four timeframes; the index is the level in the break hierarchy minus 1.
enum class Timeframe { M1 = 0, M15 = 1, H1 = 2, H4 = 3 };
inline constexpr std::array<const char*, 4> kTimeframeNames = {"1m", "15m", "1h", "4h"};
// The level of a timeframe text ("1m" 1 .. "4h" 4); any other text is 1.
int timeframe_level(const std::string& timeframe);

// One timeframe's candles, oldest first. The lists need not be of one length.
struct OhlcSeries {
  std::vector<double> closes;
  std::vector<double> highs;
  std::vector<double> lows;
};

// The candles of all four timeframes; an absent timeframe is an empty series.
struct OhlcData {
  OhlcSeries m1, m15, h1, h4;
};

// Per timeframe (indexed by Timeframe): whether its structure broke against
// the position.
using BreakFlags = std::array<bool, 4>;

// True when a break is flagged on `minimum_tf` or a higher timeframe; a text
// outside the hierarchy counts every timeframe.
bool has_structural_break(const BreakFlags& flags, const std::string& minimum_tf = "1h");

struct TimeframeAnalysis {
  std::string timeframe;
  SignalType signal = SignalType::NEUTRAL;
  double strength = 0.0;
  double support_level = 0.0;
  double resistance_level = 0.0;
  double recent_swing_high = 0.0;
  double recent_swing_low = 0.0;
  bool structural_break_detected = false;
  // What the break test compares: the newest close and the levels of the
  // stretch before the most recent bars (absent when that stretch is too
  // short to have a level).
  double price = 0.0;
  std::optional<double> prior_support;
  std::optional<double> prior_resistance;
};

struct MultiTimeframeResult {
  double alignment_score = 0.0;
  std::array<SignalType, 4> signals{SignalType::NEUTRAL, SignalType::NEUTRAL, SignalType::NEUTRAL,
                                    SignalType::NEUTRAL};
  BreakFlags structural_breaks{};
  std::string recommendation;
  common::TimePoint timestamp;
};

class MultiTimeframeAnalyzer {
 public:
  // The break test looks past the newest bars: a level set by the stretch
  // that ends this many bars back, which the newest close can fall below or
  // rise above once the structure has given way.
  static constexpr std::size_t kBreakRecentBars = 5;
  // A shorter earlier stretch sets no level, so a thin series never breaks.
  static constexpr std::size_t kBreakMinReferenceBars = 10;

  MultiTimeframeAnalyzer() = default;

  // `current_direction` "BUY" scores and tests a buy; any other text a sell.
  // Throws std::invalid_argument for a timeframe with five or more closes and
  // no highs or lows; the remembered analysis and flags then stay as they were.
  MultiTimeframeResult analyze_timeframes(const OhlcSeries& data_1m, const OhlcSeries& data_15m,
                                          const OhlcSeries& data_1h, const OhlcSeries& data_4h,
                                          const std::string& current_direction = "neutral");
  MultiTimeframeResult analyze_timeframes(const OhlcData& data, const std::string& current_direction);

  // Answered from the flags of the most recent analysis, of whichever
  // position; the position engine keeps each position's own flags instead.
  bool has_structural_break(const std::string& minimum_tf = "1h") const;
  std::pair<std::string, double> get_strongest_signal() const;

  static TimeframeAnalysis _analyze_single_tf(const OhlcSeries& data, const std::string& timeframe);
  static std::pair<SignalType, double> _determine_signal(double price, double swing_high, double swing_low,
                                                         const std::vector<double>& closes);
  static std::pair<double, double> _find_support_resistance(const std::vector<double>& closes,
                                                            const std::vector<double>& highs,
                                                            const std::vector<double>& lows,
                                                            std::size_t lookback = 50);
  static double _calculate_alignment(const std::array<const TimeframeAnalysis*, 4>& analyses,
                                     const std::string& current_direction);
  static BreakFlags _detect_structural_breaks(const std::array<const TimeframeAnalysis*, 4>& analyses,
                                   const std::string& current_direction);
  static bool _is_structural_break(const TimeframeAnalysis& analysis, const std::string& current_direction);
  static std::string _get_recommendation(double alignment, const BreakFlags& breaks);

  std::optional<std::array<TimeframeAnalysis, 4>> last_analysis() const;
  BreakFlags structural_break_flags() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::array<TimeframeAnalysis, 4>> last_analysis_;
  BreakFlags structural_break_flags_{};
};

MultiTimeframeAnalyzer& get_multi_tf_analyzer();

}  // namespace corvantis::trading::position_intelligence

/*
 * Rates four candle series, from 1m to 4h, and condenses them into an alignment score, break flags
 * and a recommendation for a given trade direction. Each series is first reduced on its own to a
 * signal, a strength and price levels; the direction enters only when the four are combined. The
 * newest analysis and its flags are stored under a mutex, and the query methods answer from that
 * stored state, so they reflect the last completed analyze_timeframes call.
 */
#include "app/trading/position_intelligence/multi_timeframe_analyzer.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace corvantis::trading::position_intelligence {

namespace {

// [begin, end) of the last `n` values of a list (all of it when shorter).
std::pair<const double*, const double*> last_n(const std::vector<double>& v, std::size_t n) {
  // The pointers refer into the caller's vector and are valid only while it lives unchanged. An
  // empty vector gives an empty range.
  const double* end = v.data() + v.size();
  return {end - std::min(n, v.size()), end};
}

// Divides by the number of values actually taken, so the list must not be empty;
// _analyze_single_tf ensures this by requiring five closes.
double mean_of_last(const std::vector<double>& v, std::size_t n) {
  auto [b, e] = last_n(v, n);
  double sum = 0;
  for (const double* p = b; p != e; ++p) sum += *p;
  return sum / static_cast<double>(e - b);
}

double highest(const std::pair<const double*, const double*>& r, const char* what) {
  // max_element returns the end pointer for an empty range, which must not be dereferenced.
  if (r.first == r.second) throw std::invalid_argument(std::string("max() of an empty ") + what + " list");
  return *std::max_element(r.first, r.second);
}

double lowest(const std::pair<const double*, const double*>& r, const char* what) {
  if (r.first == r.second) throw std::invalid_argument(std::string("min() of an empty ") + what + " list");
  return *std::min_element(r.first, r.second);
}

// The stretch of up to `window` values that ends kBreakRecentBars before the
// newest one; empty when it would hold fewer than kBreakMinReferenceBars.
std::pair<const double*, const double*> reference_stretch(const std::vector<double>& v, std::size_t window) {
  // Tested before the pointer arithmetic below, which would otherwise step in front of the data.
  if (v.size() < MultiTimeframeAnalyzer::kBreakRecentBars + MultiTimeframeAnalyzer::kBreakMinReferenceBars)
    return {nullptr, nullptr};
  // The newest bars are left out because a bar's low is normally no higher than its close: if they
  // counted, a falling price would drag the level down with it and could not break it.
  const double* end = v.data() + v.size() - MultiTimeframeAnalyzer::kBreakRecentBars;
  std::size_t n = std::min(window, static_cast<std::size_t>(end - v.data()));
  // The window can be shorter than the list, so the minimum is checked again after it is applied.
  if (n < MultiTimeframeAnalyzer::kBreakMinReferenceBars) return {nullptr, nullptr};
  return {end - n, end};
}

}  // namespace

std::string to_string(SignalType signal) {
  switch (signal) {
    case SignalType::BUY: return "buy";
    case SignalType::SELL: return "sell";
    case SignalType::NEUTRAL: return "neutral";
    case SignalType::STRUCTURAL_BREAK_UP: return "structural_break_up";
    case SignalType::STRUCTURAL_BREAK_DOWN: return "structural_break_down";
  }
  return "neutral";
}

// Levels start at 1. An unknown name also gives 1, which makes has_structural_break look at all
// four flags.
int timeframe_level(const std::string& timeframe) {
  for (std::size_t i = 0; i < kTimeframeNames.size(); ++i)
    if (timeframe == kTimeframeNames[i]) return static_cast<int>(i) + 1;
  return 1;
}

bool has_structural_break(const BreakFlags& flags, const std::string& minimum_tf) {
  int minimum = timeframe_level(minimum_tf);
  // Level n sits at index n - 1: a minimum of 3 examines flags[3] and flags[2], and ignores
  // shorter timeframes.
  for (int level = 4; level >= minimum; --level)
    if (flags[static_cast<std::size_t>(level - 1)]) return true;
  return false;
}

MultiTimeframeResult MultiTimeframeAnalyzer::analyze_timeframes(const OhlcData& data,
                                                                const std::string& current_direction) {
  return analyze_timeframes(data.m1, data.m15, data.h1, data.h4, current_direction);
}

MultiTimeframeResult MultiTimeframeAnalyzer::analyze_timeframes(const OhlcSeries& data_1m,
                                                                const OhlcSeries& data_15m,
                                                                const OhlcSeries& data_1h,
                                                                const OhlcSeries& data_4h,
                                                                const std::string& current_direction) {
  // Every timeframe is analysed before anything is remembered, so a failure
  // leaves the previous analysis and flags in place.
  std::array<TimeframeAnalysis, 4> analyses{_analyze_single_tf(data_1m, "1m"), _analyze_single_tf(data_15m, "15m"),
                                            _analyze_single_tf(data_1h, "1h"), _analyze_single_tf(data_4h, "4h")};
  // These point into analyses, so every use of them must come before the array is moved into
  // last_analysis_.
  std::array<const TimeframeAnalysis*, 4> refs{&analyses[0], &analyses[1], &analyses[2], &analyses[3]};
  MultiTimeframeResult result;
  result.alignment_score = _calculate_alignment(refs, current_direction);
  result.structural_breaks = _detect_structural_breaks(refs, current_direction);
  result.recommendation = _get_recommendation(result.alignment_score, result.structural_breaks);
  for (std::size_t i = 0; i < 4; ++i) result.signals[i] = analyses[i].signal;
  result.timestamp = common::now();
  // Locked only for storing, so the calculation does not block readers. With concurrent calls each
  // caller gets its own result, and the last to arrive here is the one remembered.
  std::lock_guard lock(mutex_);
  last_analysis_ = std::move(analyses);
  structural_break_flags_ = result.structural_breaks;
  return result;
}

// Missing highs or lows beside enough closes throw std::invalid_argument from the swing search,
// which ends the whole multi-timeframe analysis.
TimeframeAnalysis MultiTimeframeAnalyzer::_analyze_single_tf(const OhlcSeries& data, const std::string& timeframe) {
  TimeframeAnalysis a;
  a.timeframe = timeframe;
  // Too short a series is no error: apart from the timeframe name, the fields keep their defaults.
  if (data.closes.size() < 5) return a;
  a.price = data.closes.back();
  a.recent_swing_high = highest(last_n(data.highs, 10), "highs");
  a.recent_swing_low = lowest(last_n(data.lows, 10), "lows");
  std::tie(a.signal, a.strength) = _determine_signal(a.price, a.recent_swing_high, a.recent_swing_low, data.closes);
  // These levels include the newest bars and are informative; the prior levels below exclude them
  // and are what _is_structural_break tests.
  std::tie(a.support_level, a.resistance_level) =
      _find_support_resistance(data.closes, data.highs, data.lows, 50);
  // Measured in closes but applied to lows and highs by their own lengths, which may differ.
  std::size_t window = std::min<std::size_t>(50, data.closes.size());
  auto lows = reference_stretch(data.lows, window);
  // Set only when enough older bars exist; left unset, it means that no break can be found.
  if (lows.first) a.prior_support = *std::min_element(lows.first, lows.second);
  auto highs = reference_stretch(data.highs, window);
  if (highs.first) a.prior_resistance = *std::max_element(highs.first, highs.second);
  return a;
}

std::pair<SignalType, double> MultiTimeframeAnalyzer::_determine_signal(double price, double swing_high,
                                                                        double swing_low,
                                                                        const std::vector<double>& closes) {
  double width = swing_high - swing_low;
  // A flat range has no position within it, and the division below would be by zero.
  if (width == 0) return {SignalType::NEUTRAL, 0.0};
  // 0 is the swing low and 1 the swing high: in a range of 100 to 110, a price of 108 gives 0.8.
  // That is a BUY of strength 0.8 if the short average is above the long one, otherwise NEUTRAL
  // with strength 0.6.
  double in_range = (price - swing_low) / width;
  double sma_5 = mean_of_last(closes, 5);
  // With 5 to 19 closes both averages are equal, so neither strict comparison below can hold and
  // the signal is NEUTRAL.
  double sma_20 = closes.size() >= 20 ? mean_of_last(closes, 20) : sma_5;
  if (in_range > 0.65 && sma_5 > sma_20) return {SignalType::BUY, std::min(1.0, in_range)};
  if (in_range < 0.35 && sma_5 < sma_20) return {SignalType::SELL, std::min(1.0, 1.0 - in_range)};
  return {SignalType::NEUTRAL, std::fabs(in_range - 0.5) * 2};
}

std::pair<double, double> MultiTimeframeAnalyzer::_find_support_resistance(const std::vector<double>& closes,
                                                                          const std::vector<double>& highs,
                                                                          const std::vector<double>& lows,
                                                                          std::size_t lookback) {
  // Bounded by the number of closes; last_n shortens it further if lows or highs hold fewer
  // values.
  std::size_t window = std::min(lookback, closes.size());
  return {lowest(last_n(lows, window), "lows"), highest(last_n(highs, window), "highs")};
}

double MultiTimeframeAnalyzer::_calculate_alignment(const std::array<const TimeframeAnalysis*, 4>& analyses,
                                                    const std::string& current_direction) {
  // Any text other than "BUY" is treated as a sell.
  SignalType target = current_direction == "BUY" ? SignalType::BUY : SignalType::SELL;
  int agreeing = 0, neutral = 0;
  for (const auto* a : analyses) {
    if (a->signal == target) ++agreeing;
    else if (a->signal == SignalType::NEUTRAL) ++neutral;
  }
  // Opposing signals add nothing. Two agreeing, one neutral and one opposing give 2.3 / 4 = 0.575;
  // four neutral ones still give 0.3.
  double score = (agreeing + 0.3 * neutral) / 4.0;
  return std::max(0.0, std::min(1.0, score));
}

// A break is a move against the position: a buy breaks when the price is below the earlier lows, a
// sell when it is above the earlier highs. Touching the level exactly does not count.
bool MultiTimeframeAnalyzer::_is_structural_break(const TimeframeAnalysis& a, const std::string& current_direction) {
  if (current_direction == "BUY") return a.prior_support && a.price < *a.prior_support;
  return a.prior_resistance && a.price > *a.prior_resistance;
}

BreakFlags MultiTimeframeAnalyzer::_detect_structural_breaks(const std::array<const TimeframeAnalysis*, 4>& analyses,
                                                             const std::string& current_direction) {
  BreakFlags flags{};
  // Flags keep the order 1m, 15m, 1h, 4h, on which the level arithmetic in has_structural_break
  // relies.
  for (std::size_t i = 0; i < 4; ++i) flags[i] = _is_structural_break(*analyses[i], current_direction);
  return flags;
}

std::string MultiTimeframeAnalyzer::_get_recommendation(double alignment, const BreakFlags& breaks) {
  // Breaks are tested before alignment, so a 4h break overrides even a perfect score. Breaks on 1m
  // and 15m do not affect the text.
  if (breaks[static_cast<std::size_t>(Timeframe::H4)]) return "🔴 STRUCTURAL BREAK 4H - EXIT IMMEDIATELY";
  if (breaks[static_cast<std::size_t>(Timeframe::H1)]) return "🟠 STRUCTURAL BREAK 1H - EXIT SOON";
  // Strict bound: three agreeing and one opposing give exactly 0.75 and rank as moderate, while
  // three agreeing and one neutral give 0.825 and rank as strong.
  if (alignment > 0.75) return "🟢 STRONG ALIGNMENT - Hold";
  if (alignment > 0.5) return "🟡 MODERATE ALIGNMENT - Monitor";
  if (alignment > 0.25) return "🟠 WEAK ALIGNMENT - Consider exit";
  return "🔴 NO ALIGNMENT - Exit position";
}

bool MultiTimeframeAnalyzer::has_structural_break(const std::string& minimum_tf) const {
  std::lock_guard lock(mutex_);
  // The namespace qualifier selects the free function; the bare name would find this member
  // instead.
  return position_intelligence::has_structural_break(structural_break_flags_, minimum_tf);
}

// Returns a timeframe and a strength but no direction, and NEUTRAL signals compete too. On a tie
// the shorter timeframe wins; before the first analysis, or when no strength exceeds zero, the
// answer is "1m" with 0.0.
std::pair<std::string, double> MultiTimeframeAnalyzer::get_strongest_signal() const {
  std::lock_guard lock(mutex_);
  std::pair<std::string, double> best{"1m", 0.0};
  if (!last_analysis_) return best;
  for (const auto& a : *last_analysis_)
    if (a.strength > best.second) best = {a.timeframe, a.strength};
  return best;
}

// Returns a copy taken under the lock. A separate call to structural_break_flags may already see a
// newer analysis.
std::optional<std::array<TimeframeAnalysis, 4>> MultiTimeframeAnalyzer::last_analysis() const {
  std::lock_guard lock(mutex_);
  return last_analysis_;
}

BreakFlags MultiTimeframeAnalyzer::structural_break_flags() const {
  std::lock_guard lock(mutex_);
  return structural_break_flags_;
}

MultiTimeframeAnalyzer& get_multi_tf_analyzer() {
  // One instance serves all callers, so its stored analysis belongs to whichever call finished
  // last, whatever data that call was given.
  static MultiTimeframeAnalyzer analyzer;
  return analyzer;
}

}  // namespace corvantis::trading::position_intelligence

/*
 * Turns candles into a reported market regime per pair and derives trade adjustments and limits
 * from it. Candles from a table or from raw rows pass through the same templates: extract builds
 * the indicators, detect_regime picks a regime and a confidence, and classify runs the pick
 * through the persistence filter before storing it. Confirmed changes are appended to a JSON
 * history and saved at once. should_trade and get_regime_summary read the stored state back as
 * copies, while apply_safeguards keeps its own call counts. Stored state is shared between
 * threads, so it is read and changed under the analyzer's mutex.
 */
#include "app/common/log_args.h"
#include "app/trading/market/market_regime.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "app/common/logging.h"
#include "app/common/setting_keys.h"
#include "app/common/paths.h"
#include "app/common/pytext.h"

namespace corvantis::trading {

namespace fs = std::filesystem;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Records kept for each pair in the history; log_regime_change drops the oldest beyond this.
constexpr std::size_t kHistoryCap = 100;
// Rows averaged to give the baseline for the ATR and band width ratios.
constexpr std::size_t kLookback = 20;

std::shared_ptr<spdlog::logger> logger() {
  static auto log = common::get_logger("app.trading.market_regime");
  return log;
}

std::string upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

std::string lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// Turns a regime into its slot in RegimeCounters. That array has one slot for each entry of
// kAllMarketRegimes, so the enumerators must keep numbering from 0 without gaps.
std::size_t index_of(MarketRegime r) { return static_cast<std::size_t>(r); }

// Bars read in place, so that analysing terminal rows copies nothing.
struct SpanBars {
  std::span<const double> h, l, c;
  std::size_t size() const { return c.size(); }
  double high(std::size_t i) const { return h[i]; }
  double low(std::size_t i) const { return l[i]; }
  double close(std::size_t i) const { return c[i]; }
  // High and low must line up with the closes; a table without them cannot
  // give a range.
  void require_ranges() const {
    if (h.size() != c.size() || l.size() != c.size())
      throw std::invalid_argument("high, low and close differ in length");
  }
};

// Gives the templates the same accessors as SpanBars. It holds a reference, so the rows must
// outlive it, and require_ranges has nothing to check because each row carries its own high, low
// and close.
struct RateBars {
  const RatesArray& r;
  std::size_t size() const { return r.size(); }
  double high(std::size_t i) const { return r[i].high; }
  double low(std::size_t i) const { return r[i].low; }
  double close(std::size_t i) const { return r[i].close; }
  void require_ranges() const {}
};

// Sums of true range and directional movement over the last `period` bars
// that have a previous bar.
struct WindowSums {
  double tr = 0.0, plus_dm = 0.0, minus_dm = 0.0;
  std::size_t count = 0;
};

template <class Bars>
WindowSums window_sums(const Bars& b, std::size_t period) {
  // Checked before any high or low is read, since the loop indexes them by the length of the
  // closes. The band width and the averages read closes alone and skip this check.
  b.require_ranges();
  WindowSums s;
  const std::size_t n = b.size();
  if (n < 2 || period == 0) return s;
  // Bar 0 has no previous close, so the window can start at bar 1 at the earliest. With 60 bars
  // and period 14 it covers bars 46 to 59; with 10 bars it covers bars 1 to 9 and count is 9.
  const std::size_t first = n - std::min(period, n - 1);
  for (std::size_t i = first; i < n; ++i) {
    const double h = b.high(i), l = b.low(i), pc = b.close(i - 1);
    // The previous close brings gaps into the range: high 12, low 10 and previous close 8 give
    // max(2, 4, 2) = 4.
    const double tr = std::max({h - l, std::abs(h - pc), std::abs(l - pc)});
    const double up = h - b.high(i - 1);
    const double down = b.low(i - 1) - l;
    s.tr += tr;
    // A bar credits one side at most, the one that moved further. A high up by 3 with a low down
    // by 1 adds 3 to plus_dm and nothing to minus_dm; equal moves add to neither.
    s.plus_dm += (up > down && up > 0) ? up : 0.0;
    s.minus_dm += (down > up && down > 0) ? down : 0.0;
  }
  s.count = n - first;
  return s;
}

template <class Bars>
DirectionalIndex dx_of(const Bars& b, std::size_t period) {
  const WindowSums s = window_sums(b, period);
  const double count = static_cast<double>(s.count);
  // An empty window makes this 0/0, which is NaN. The tests for m > 0 then fail and both
  // indicators take 25 without an exception.
  const double m = s.tr / count;
  DirectionalIndex d;
  d.di_plus = m > 0 ? 100.0 * (s.plus_dm / count) / m : 25.0;
  d.di_minus = m > 0 ? 100.0 * (s.minus_dm / count) / m : 25.0;
  const double sum = d.di_plus + d.di_minus;
  d.adx = sum > 0 ? 100.0 * std::abs(d.di_plus - d.di_minus) / sum : 20.0;
  return d;
}

template <class Bars>
double atr_of(const Bars& b, std::size_t period) {
  const WindowSums s = window_sums(b, period);
  return s.tr / static_cast<double>(s.count);
}

template <class Bars>
double mean_of_last(const Bars& b, std::size_t k);

// Sample (n - 1) standard deviation band width of the last `period` closes, as
// a fraction of their mean.
template <class Bars>
double bb_width_of(const Bars& b, std::size_t period) {
  const std::size_t n = b.size();
  const std::size_t k = std::min(period, n);
  // The sample deviation divides by k - 1, so a single close would divide by zero. Callers catch
  // this and use a fixed width.
  if (k < 2) throw std::invalid_argument("too few closes for a band width");
  const double middle = mean_of_last(b, k);
  double sq = 0.0;
  for (std::size_t i = n - k; i < n; ++i) {
    const double d = b.close(i) - middle;
    sq += d * d;
  }
  const double sigma = std::sqrt(sq / static_cast<double>(k - 1));
  const double upper = middle + 2.0 * sigma;
  const double lower = middle - 2.0 * sigma;
  // The result equals 4 * sigma / middle. Closes 1, 2, 3 have mean 2 and sigma 1, so the band runs
  // from 0 to 4 and the width is 2.
  return (upper - lower) / middle;
}

template <class Get>
double adjusted_ewm(std::size_t n, Get value, double span) {
  const double decay = 1.0 - 2.0 / (span + 1.0);
  // Weighted sums of the offsets from the first number: both stay below
  // 1 / alpha times their largest term, and a run of equal prices averages to
  // exactly that price.
  std::size_t i = 0;
  while (i < n && std::isnan(value(i))) ++i;
  if (i == n) return kNaN;
  // Leading NaNs are skipped so that the base is a real number. With values 1, 2, 3 and span 3 the
  // decay is 0.5: weighted goes 0, 1, 2.5 and weights 1, 1.5, 1.75, so the result is 1 + 2.5 /
  // 1.75, about 2.43.
  const double base = value(i);
  double weighted = 0.0;
  double weights = 1.0;
  for (++i; i < n; ++i) {
    const double x = value(i);
    // Both sums decay before the NaN test, so a missing value still makes the older ones count for
    // less against the next number.
    weighted *= decay;
    weights *= decay;
    if (!std::isnan(x)) {
      weighted += x - base;
      weights += 1.0;
    }
  }
  return base + weighted / weights;
}

// Mean of k values taken as offsets from the first of them: a window of equal
// prices averages to exactly that price, so flat markets compare as equal.
template <class Get>
double offset_mean(std::size_t first, std::size_t k, Get value) {
  // Needs k of at least 1 and first + k within the data, as the base is read before the loop and
  // the sum is divided by k.
  const double base = value(first);
  double sum = 0.0;
  for (std::size_t i = first; i < first + k; ++i) sum += value(i) - base;
  return base + sum / static_cast<double>(k);
}

template <class Bars>
double mean_of_last(const Bars& b, std::size_t k) {
  // k must lie between 1 and the number of bars; a larger k would wrap the unsigned subtraction.
  return offset_mean(b.size() - k, k, [&](std::size_t i) { return b.close(i); });
}

// Latest value of a per-bar column, and its mean over the last rows with
// missing values skipped (NaN when none is a number).
std::pair<double, double> latest_and_recent_mean(const ta::Column& col) {
  // The latest value is returned as it stands, NaN included, and is also part of the mean it will
  // be compared with.
  const double latest = col.empty() ? kNaN : col.back();
  const std::size_t k = std::min(kLookback, col.size());
  double sum = 0.0;
  std::size_t count = 0;
  for (std::size_t i = col.size() - k; i < col.size(); ++i)
    if (!std::isnan(col[i])) {
      sum += col[i];
      ++count;
    }
  return {latest, count ? sum / static_cast<double>(count) : kNaN};
}

// A zero or NaN average fails the test and gives the neutral 1.0. A NaN value over a positive
// average stays NaN, and then no ATR rule in detect_regime matches.
double ratio_to(double value, double average) { return average > 0 ? value / average : 1.0; }

template <class Bars>
RegimeIndicators extract(const Bars& bars, const ta::Table* table) {
  RegimeIndicators ind;
  // Raw rows come with a null table, so every lookup answers false and the calculated branches
  // below are taken.
  auto has = [&](const char* name) { return table && table->has(name); };

  if (has("adx")) {
    ind.adx = table->get("adx").back();
    ind.di_plus = has("di_plus") ? table->get("di_plus").back() : 25.0;
    ind.di_minus = has("di_minus") ? table->get("di_minus").back() : 25.0;
  } else {
    // Without an "adx" column all three figures are calculated from one window, and any "di_plus"
    // or "di_minus" column is ignored so that they stay consistent. A failure, such as missing
    // highs, leaves the defaults 20, 25 and 25.
    DirectionalIndex d;
    try {
      d = dx_of(bars, 14);
    } catch (const std::exception&) {
      d = DirectionalIndex{};
    }
    ind.adx = d.adx;
    ind.di_plus = d.di_plus;
    ind.di_minus = d.di_minus;
  }

  double atr_average;
  if (has("atr")) {
    std::tie(ind.atr, atr_average) = latest_and_recent_mean(table->get("atr"));
  } else {
    try {
      ind.atr = atr_of(bars, 14);
    } catch (const std::exception&) {
      ind.atr = 0.001;
    }
    // A calculated ATR is its own average, so its ratio is 1. That is neither above 1.3 nor below
    // 0.7, so input without an "atr" column, raw rows included, is never detected as VOLATILE or
    // QUIET.
    atr_average = ind.atr;
  }
  ind.atr_ratio = ratio_to(ind.atr, atr_average);

  double bb_average;
  if (has("bb_width")) {
    std::tie(ind.bb_width, bb_average) = latest_and_recent_mean(table->get("bb_width"));
  } else {
    try {
      ind.bb_width = bb_width_of(bars, 20);
    } catch (const std::exception&) {
      ind.bb_width = 0.02;
    }
    bb_average = ind.bb_width;
  }
  ind.bb_width_ratio = ratio_to(ind.bb_width, bb_average);

  const std::size_t n = bars.size();
  if (n == 0) throw std::invalid_argument("no rows to read the latest close from");
  ind.close = bars.close(n - 1);
  auto close_at = [&](std::size_t i) { return bars.close(i); };
  ind.ema_8 = adjusted_ewm(n, close_at, 8);
  ind.ema_21 = adjusted_ewm(n, close_at, 21);
  ind.sma_50 = mean_of_last(bars, std::min<std::size_t>(50, n));
  // Below 200 bars the close stands in for the long average, so the last comparison sets sma_50
  // against the close. A steady rise then scores 3 bullish and 1 bearish, which still meets the
  // alignment of 3 that the trend rules ask for.
  ind.sma_200 = n >= 200 ? mean_of_last(bars, 200) : ind.close;

  const double pairs[4][2] = {{ind.close, ind.ema_8},
                              {ind.ema_8, ind.ema_21},
                              {ind.ema_21, ind.sma_50},
                              {ind.sma_50, ind.sma_200}};
  // Each neighbouring pair casts one vote, and a tie counts as bearish. A perfectly flat series
  // therefore gives 0 bullish and 4 bearish votes, which is harmless to the trend rule because
  // that also needs di_minus above di_plus.
  for (const auto& p : pairs) {
    if (p[0] > p[1]) ++ind.bullish_alignment;
    else ++ind.bearish_alignment;
  }
  return ind;
}

// The spans view the table's columns, so the table must outlive the result. A missing "close"
// throws from here, while a missing high or low leaves an empty span that require_ranges rejects
// only when a range is calculated.
SpanBars table_bars(const ta::Table& df) {
  SpanBars b;
  b.c = df.get("close");
  if (df.has("high")) b.h = df.get("high");
  if (df.has("low")) b.l = df.get("low");
  return b;
}

}  // namespace

// ---------------------------------------------------------------------------
// Named calculations

DirectionalIndex single_window_dx(std::span<const double> high, std::span<const double> low,
                                  std::span<const double> close, std::size_t period) {
  // Unlike calculate_adx, this lets the exception for spans of different lengths reach the caller.
  return dx_of(SpanBars{high, low, close}, period);
}

double tail_mean(std::span<const double> values, std::size_t count) {
  count = std::min(count, values.size());
  // Guards offset_mean, which reads its first value unconditionally.
  if (count == 0) return kNaN;
  return offset_mean(values.size() - count, count, [&](std::size_t i) { return values[i]; });
}

double adjusted_ewm_last(std::span<const double> values, double span) {
  return adjusted_ewm(values.size(), [&](std::size_t i) { return values[i]; }, span);
}

common::OrderedJson StrategyAdjustments::to_dict() const {
  common::OrderedJson j = common::OrderedJson::object();
  j["confidence_multiplier"] = confidence_multiplier;
  j["position_size_multiplier"] = position_size_multiplier;
  j["stop_loss_multiplier"] = stop_loss_multiplier;
  j["take_profit_multiplier"] = take_profit_multiplier;
  j["min_confidence_override"] =
      min_confidence_override ? common::OrderedJson(*min_confidence_override) : nullptr;
  j["allowed_directions"] = allowed_directions;
  j["max_trades_per_day"] = max_trades_per_day ? common::OrderedJson(*max_trades_per_day) : nullptr;
  j["prefer_breakout"] = prefer_breakout;
  j["message"] = message;
  j["direction_blocking_enabled"] = direction_blocking_enabled;
  return j;
}

// ---------------------------------------------------------------------------
// Construction and the history file

MarketRegimeAnalyzer::MarketRegimeAnalyzer(std::optional<fs::path> history_file,
                                           common::EngineSettings settings)
    : settings_(settings ? std::move(settings) : common::make_settings()) {
  if (history_file) {
    history_file_ = *history_file;
  } else {
    const fs::path folder = common::home_dir() / ".corvantis" / "logs";
    history_file_ = folder / "regime_history.json";
    // Marks the default folder so that save_history ensures it again before each write. The folder
    // of a path given by the caller is left for the caller to create.
    private_folder_ = true;
    // A home folder that cannot be written must not stop the engine: the
    // history is then only in memory, and every save tries the folder again.
    try {
      common::ensure_private_dir(folder);
    } catch (const std::exception& e) {
      logger()->warn("Could not create the regime history folder: {}", e.what());
    }
  }

  std::string problems;
  // Rejected settings are described in problems rather than thrown, so construction goes on.
  // safeguards_ is not written again afterwards, which is why other methods read it without the
  // lock.
  safeguards_ = SafeguardsConfig::from_json(settings_->get(common::keys::SAFEGUARDS), &problems);
  if (!problems.empty())
    logger()->warn("[REGIME] Safeguard settings not used, defaults kept: {}", problems);

  daily_reset_time_ = common::now();
  // Needs history_file_ set above. It fills regime_history_ without taking mutex_, as no other
  // thread can hold the object during construction.
  load_history();

  logger()->info(
      "[REGIME] Initialized with safeguards: direction_blocking={}, max_conf_reduction={}%, "
      "max_size_reduction={}%",
      common::py_bool(safeguards_.direction_blocking_enabled),
      common::fixed_arg(safeguards_.max_confidence_reduction * 100, 0),
      common::fixed_arg(safeguards_.max_size_reduction * 100, 0));
}

void MarketRegimeAnalyzer::load_history() {
  common::JsonLoadResult loaded;
  {
    std::lock_guard file_lock(common::file_mutex(history_file_));
    loaded = common::load_json_file(history_file_);
  }
  switch (loaded.status) {
    case common::JsonLoadStatus::Missing:
      return;
    case common::JsonLoadStatus::Ok:
      if (loaded.doc.is_object()) {
        regime_history_ = std::move(loaded.doc);
        return;
      }
      logger()->warn("Could not load regime history: {} does not hold a mapping of pairs",
                     history_file_.string());
      // The file is readable JSON but not an object, so the history starts empty in memory. The
      // flag makes save_history refuse to write, which keeps the file's contents from being
      // replaced.
      keep_unreadable_file_ = true;
      return;
    case common::JsonLoadStatus::Unreadable:
      logger()->warn("Could not load regime history: {}", loaded.error);
      // A file that was moved aside is safe; one still in place is kept.
      keep_unreadable_file_ = loaded.moved_to.empty();
      return;
  }
}

// Runs with mutex_ already held by classify, so it must not lock it again, and the file lock is
// taken second. Failures end in a warning: the change stays in memory, and the next change tries
// to write the whole history again.
void MarketRegimeAnalyzer::save_history() {
  try {
    if (keep_unreadable_file_)
      throw std::runtime_error(history_file_.string() +
                               " could not be read at start-up and is left as it is");
    if (private_folder_) common::ensure_private_dir(history_file_.parent_path());
    common::JsonWriteOptions opts;
    opts.bare_nonfinite = true;  // NaN from a table's columns is kept as NaN
    std::lock_guard file_lock(common::file_mutex(history_file_));
    common::write_json_atomic(history_file_, regime_history_, opts);
  } catch (const std::exception& e) {
    logger()->warn("Could not save regime history: {}", e.what());
  }
}

void MarketRegimeAnalyzer::log_regime_change(const std::string& pair, const RegimeState* old_state,
                                             const RegimeState& new_state) {
  // A pair seen for the first time gets a null entry here, which the next line turns into an
  // array; an entry of another type loaded from the file is replaced likewise.
  common::OrderedJson& list = regime_history_[pair];
  if (!list.is_array()) list = common::OrderedJson::array();

  RegimeChangeRecord record;
  record.timestamp = common::now();
  if (old_state) record.from_regime = old_state->regime;
  record.to_regime = new_state.regime;
  record.confidence = new_state.confidence;
  record.indicators = new_state.indicators;
  list.push_back(record.to_json());
  // Trims from the front, where the oldest records are. Normally one goes when the 101st arrives,
  // but a loaded list of 250 loses 151 at its next change.
  if (list.size() > kHistoryCap)
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - kHistoryCap));

  save_history();

  logger()->info("📊 Regime change for {}: {} -> {} (conf: {})", pair,
                 old_state ? to_string(old_state->regime) : "NONE", to_string(new_state.regime),
                 common::fixed_arg(new_state.confidence, 2));
}

// ---------------------------------------------------------------------------
// Classification

std::optional<ta::Table> MarketRegimeAnalyzer::convert_to_dataframe(
    const RatesArray& rates) {
  try {
    RatesColumns c = rates_columns(rates);
    ta::Table t(std::move(c.time));
    t.set("open", std::move(c.open));
    t.set("high", std::move(c.high));
    t.set("low", std::move(c.low));
    t.set("close", std::move(c.close));
    t.set("volume", std::move(c.volume));
    return t;
  } catch (const std::exception& e) {
    logger()->error("Error converting rates to DataFrame: {}", e.what());
    return std::nullopt;
  }
}

DirectionalIndex MarketRegimeAnalyzer::calculate_adx(const ta::Table& df, std::size_t period) {
  try {
    // table_bars sits inside the try, so a missing "close" column also ends in the defaults here,
    // whereas extract_indicators lets it throw.
    return dx_of(table_bars(df), period);
  } catch (const std::exception&) {
    return DirectionalIndex{};
  }
}

double MarketRegimeAnalyzer::calculate_atr(const ta::Table& df, std::size_t period) {
  try {
    return atr_of(table_bars(df), period);
  } catch (const std::exception&) {
    return 0.001;
  }
}

double MarketRegimeAnalyzer::calculate_bb_width(const ta::Table& df, std::size_t period) {
  try {
    return bb_width_of(table_bars(df), period);
  } catch (const std::exception&) {
    return 0.02;
  }
}

RegimeIndicators MarketRegimeAnalyzer::extract_indicators(const ta::Table& df) {
  // The table serves twice: as the source of prices and as the source of ready-made indicator
  // columns. table_bars throws before classify is reached, so a table without closes leaves the
  // pair's state untouched.
  return extract(table_bars(df), &df);
}

// The first matching rule wins, so high volatility hides a trend. The figures 1.3, 0.7, 25 and 20
// in the confidence formulas repeat the thresholds and must change with them, or a regime no
// longer starts at its base confidence.
std::pair<MarketRegime, double> MarketRegimeAnalyzer::detect_regime(const RegimeIndicators& ind) {
  const RegimeThresholds& t = THRESHOLDS;
  // A ratio of 1.6 gives 0.6 + 0.3 * 0.3 = 0.69; the cap of 0.9 is reached at a ratio of 2.3.
  if (ind.atr_ratio > t.atr_volatile)
    return {MarketRegime::VOLATILE, std::min(0.9, 0.6 + (ind.atr_ratio - 1.3) * 0.3)};
  if (ind.atr_ratio < t.atr_quiet && ind.bb_width_ratio < t.bb_squeeze)
    return {MarketRegime::QUIET, std::min(0.85, 0.6 + (0.7 - ind.atr_ratio) * 0.5)};
  // An ADX of 35 with all 4 votes bullish gives 0.5 + 0.10 + 0.20 = 0.8. The falling case below
  // mirrors this with the bearish votes.
  if (ind.adx > t.adx_trending && ind.di_plus > ind.di_minus &&
      ind.bullish_alignment >= t.trend_ma_alignment)
    return {MarketRegime::TRENDING_UP,
            std::min(0.9, 0.5 + (ind.adx - 25) * 0.01 + ind.bullish_alignment * 0.05)};
  if (ind.adx > t.adx_trending && ind.di_minus > ind.di_plus &&
      ind.bearish_alignment >= t.trend_ma_alignment)
    return {MarketRegime::TRENDING_DOWN,
            std::min(0.9, 0.5 + (ind.adx - 25) * 0.01 + ind.bearish_alignment * 0.05)};
  // Confidence grows as the index falls: an ADX of 10 gives 0.5 + 10 * 0.02 = 0.7, and the cap of
  // 0.8 is reached at 5.
  if (ind.adx < t.adx_ranging)
    return {MarketRegime::RANGING, std::min(0.8, 0.5 + (20 - ind.adx) * 0.02)};
  // Reached with an ADX above 20 that missed the full trend rules, because it is 25 or less or the
  // averages are not aligned. The direction then comes from the indicators alone, at a flat 0.5.
  if (ind.adx > t.adx_ranging && ind.di_plus > ind.di_minus) return {MarketRegime::TRENDING_UP, 0.5};
  if (ind.adx > t.adx_ranging && ind.di_minus > ind.di_plus) return {MarketRegime::TRENDING_DOWN, 0.5};
  return {MarketRegime::RANGING, 0.4};
}

// Each call adds 1 to the detected regime's counter and takes 1 from the others, not below 0. A
// challenger starting from 0 needs eight detections in a row; after five, one miss drops it to 4
// and it needs four more. The caller must hold mutex_.
MarketRegime MarketRegimeAnalyzer::apply_persistence_filter(PairEntry& entry, MarketRegime detected) {
  for (MarketRegime r : kAllMarketRegimes) {
    int& c = entry.counters[index_of(r)];
    c = (r == detected) ? c + 1 : std::max(0, c - 1);
  }
  // The first detection for a pair is reported at once, since there is no earlier regime to
  // protect.
  if (!entry.state) return detected;
  if (detected != entry.state->regime) {
    int& c = entry.counters[index_of(detected)];
    if (c >= REGIME_CONFIRMATION_BARS) {
      // Clearing the winner's counter makes it start from 0 again now that it is the reported
      // regime.
      c = 0;
      return detected;
    }
    return entry.state->regime;
  }
  return detected;
}

RegimeState MarketRegimeAnalyzer::classify(const std::string& pair, const RegimeIndicators& indicators) {
  // Depends only on its argument, so it runs before the lock. The confidence belongs to the regime
  // detected in this call, which may differ from the one still reported while a change awaits
  // confirmation.
  const auto [detected, confidence] = detect_regime(indicators);

  std::lock_guard lock(mutex_);
  PairEntry& entry = pairs_[pair];
  const MarketRegime confirmed = apply_persistence_filter(entry, detected);

  if (!entry.state || entry.state->regime != confirmed) {
    RegimeState fresh;
    fresh.regime = confirmed;
    fresh.confidence = confidence;
    fresh.duration_bars = 1;
    fresh.started_at = common::now();
    fresh.indicators = indicators;
    // Must come before entry.state is replaced, because the old state is passed as a pointer into
    // it.
    log_regime_change(pair, entry.state ? &*entry.state : nullptr, fresh);
    // Also has to precede the assignment, which would make the test false. It adds each pair once,
    // and current_regimes relies on every listed pair having a state.
    if (!entry.state) pair_order_.push_back(pair);
    entry.state = fresh;
    return fresh;
  }
  RegimeState& current = *entry.state;
  // Counts calls that kept the regime, so analysing the same candles twice advances it twice.
  current.duration_bars += 1;
  current.confidence = confidence;
  current.indicators = indicators;
  return current;
}

RegimeState MarketRegimeAnalyzer::analyze(const ta::Table& df, const std::string& pair) {
  if (df.rows() < kMinRows) return RegimeState::not_classified();
  const std::string key = upper(pair);
  return classify(key, extract_indicators(df));
}

RegimeState MarketRegimeAnalyzer::analyze(const std::shared_ptr<const ta::Table>& df, const std::string& pair) {
  if (!df || df->rows() < kMinRows) return RegimeState::not_classified();
  const std::string key = upper(pair);
  std::optional<RegimeIndicators> kept;
  {
    std::lock_guard lock(mutex_);
    // Tables are matched by identity, not by content, which is why the table must never be changed
    // after it is handed in.
    if (auto it = extracted_.find(key); it != extracted_.end() && it->second.table == df)
      kept = it->second.indicators;
  }
  if (!kept) {
    // Worked out without the lock so that other pairs are not held up. Two threads may both do
    // this for one table; they get the same figures, and the later store simply replaces the
    // earlier.
    kept = extract_indicators(*df);
    std::lock_guard lock(mutex_);
    extracted_[key] = {df, *kept};
  }
  return classify(key, *kept);
}

RegimeState MarketRegimeAnalyzer::analyze(const RatesArray& rates, const std::string& pair) {
  // Terminal rows are read in place: the table they would convert to holds
  // the same prices and no indicator columns.
  if (rates.size() < kMinRows) return RegimeState::not_classified();
  const std::string key = upper(pair);
  return classify(key, extract(RateBars{rates}, nullptr));
}

RegimeState MarketRegimeAnalyzer::analyze(const std::optional<RatesArray>& rates,
                                          const std::string& pair) {
  if (!rates) return RegimeState::not_classified();
  return analyze(*rates, pair);
}

// ---------------------------------------------------------------------------
// Adjustments, permission, summaries, safeguards

StrategyAdjustments MarketRegimeAnalyzer::get_strategy_adjustments(const RegimeState& state) const {
  // Starts from neutral defaults, so each case sets only what differs. Only the two trend cases
  // narrow the allowed directions or turn blocking on.
  StrategyAdjustments a;
  switch (state.regime) {
    case MarketRegime::TRENDING_UP:
    case MarketRegime::TRENDING_DOWN: {
      const bool up = state.regime == MarketRegime::TRENDING_UP;
      a.confidence_multiplier = state.confidence > 0.7 ? 1.1 : 1.0;
      a.stop_loss_multiplier = 1.2;
      a.take_profit_multiplier = 1.5;
      a.allowed_directions = {up ? "buy" : "sell"};
      a.direction_blocking_enabled = safeguards_.direction_blocking_enabled;
      a.message = up ? "📈 TRENDING UP: Only buy signals, wider stops/TP"
                     : "📉 TRENDING DOWN: Only sell signals, wider stops/TP";
      break;
    }
    case MarketRegime::RANGING:
      a.position_size_multiplier = 0.7;
      a.stop_loss_multiplier = 0.8;
      a.take_profit_multiplier = 0.8;
      a.max_trades_per_day = 5;
      a.message = "↔️ RANGING: Reduced size (0.7x), tighter stops, max 5 trades";
      break;
    case MarketRegime::VOLATILE:
      a.confidence_multiplier = 0.95;
      a.position_size_multiplier = 0.5;
      a.stop_loss_multiplier = 1.5;
      a.take_profit_multiplier = 1.5;
      a.min_confidence_override = 0.5;
      a.max_trades_per_day = 3;
      a.message = "⚡ VOLATILE: Reduced size (0.5x), wide stops, max 3 trades, min 55% conf";
      break;
    case MarketRegime::QUIET:
      a.stop_loss_multiplier = 0.8;
      a.take_profit_multiplier = 1.2;
      a.prefer_breakout = true;
      a.message = "🔇 QUIET: Waiting for breakout, normal size";
      break;
    case MarketRegime::UNKNOWN:
    default:
      a.confidence_multiplier = 0.95;
      a.position_size_multiplier = 0.7;
      a.min_confidence_override = 0.5;
      a.message = "❓ UNKNOWN: Slightly reduced exposure";
      break;
  }
  return a;
}

TradePermission MarketRegimeAnalyzer::should_trade(const std::string& pair,
                                                   const std::string& signal_direction) const {
  // current_regime takes the lock and returns a copy, so nothing here runs under mutex_.
  const std::optional<RegimeState> state = current_regime(upper(pair));
  if (!state) return {true, "No regime data, allowing trade"};
  const StrategyAdjustments a = get_strategy_adjustments(*state);
  const std::string regime = to_string(state->regime);
  const std::string direction = lower(signal_direction);
  if (std::find(a.allowed_directions.begin(), a.allowed_directions.end(), direction) !=
      a.allowed_directions.end())
    return {true, "Trade allowed in " + regime + " regime"};
  // Reached for a direction outside the list. With blocking on, "SELL" in TRENDING_UP is refused;
  // in the other regimes the adjustments leave blocking off, so even an unlisted word is let
  // through.
  if (a.direction_blocking_enabled && safeguards_.direction_blocking_enabled)
    return {false, "Direction " + signal_direction + " not recommended in " + regime + " regime"};
  return {true, "Direction " + signal_direction + " okay in " + regime + " regime (reduced risk)"};
}

common::OrderedJson MarketRegimeAnalyzer::get_regime_summary(const std::string& pair) const {
  common::OrderedJson out = common::OrderedJson::object();
  if (!pair.empty()) {
    const std::string key = upper(pair);
    const std::optional<RegimeState> state = current_regime(key);
    if (!state) {
      out[key] = nullptr;
      return out;
    }
    out[key] = state->to_dict();
    out["adjustments"] = get_strategy_adjustments(*state).to_dict();
    return out;
  }
  // Iterates over a copied list, so building the JSON does not hold the lock.
  for (const auto& [name, state] : current_regimes()) out[name] = state.to_dict();
  return out;
}

SafeguardResult MarketRegimeAnalyzer::apply_safeguards(const std::string& pair, double confidence,
                                                       double position_size,
                                                       const StrategyAdjustments& adjustments,
                                                       std::optional<double> reference_confidence) {
  // The pair's count in the current 24-hour window (a span, not a calendar day).
  int count;
  {
    std::lock_guard lock(mutex_);
    const common::TimePoint now = common::now();
    // The window restarts for all pairs together, at the first call made 24 hours or more after
    // the last restart, and that call becomes the new starting point.
    if (now - daily_reset_time_ >= std::chrono::hours(24)) {
      daily_trades_.clear();
      daily_reset_time_ = now;
    }
    // Counts calls, this one included, under the pair's name exactly as given. With a minimum of
    // 3, the first two calls find it unmet and the third does not.
    count = ++daily_trades_[pair];
  }
  const bool daily_minimum_unmet = count < safeguards_.minimum_allowed_trades_per_day;

  // Confidence floors act only against a reference the confidence was reduced from.
  const double reference = reference_confidence.value_or(confidence);
  if (reference > 0 && confidence < reference) {
    const double max_reduction = safeguards_.max_confidence_reduction;
    if ((reference - confidence) / reference > max_reduction) {
      // With a reference of 80, a confidence of 40 and a maximum reduction of 0.3, the drop of 0.5
      // is too large and the confidence is raised to 56.
      const double floor = reference * (1.0 - max_reduction);
      if (confidence < floor) {
        logger()->warn("[SAFEGUARD] {}: Confidence reduction capped at {}% ({}% -> {}%)", pair,
                       common::format_fixed(max_reduction * 100, 0), common::format_fixed(reference, 0),
                       common::format_fixed(floor, 0));
        confidence = floor;
      }
    }
    // Tested after the cap, so the higher of the two floors holds. Continuing from 56 with a
    // reference of 80, an unmet daily minimum raises it to 68.
    const double relaxed = reference * 0.85;
    if (daily_minimum_unmet && confidence < relaxed) {
      logger()->info("[SAFEGUARD] {}: Daily min not met ({}/{}) - relaxing confidence ({}% -> {}%)",
                     pair, count, safeguards_.minimum_allowed_trades_per_day,
                     common::fixed_arg(reference, 0), common::fixed_arg(relaxed, 0));
      confidence = relaxed;
    }
  }

  // A maximum reduction of 0.4 gives a floor of 0.6, so a multiplier of 0.5 becomes 0.6 and a
  // position of 2.0 comes out as 1.2.
  const double size_floor = 1.0 - safeguards_.max_size_reduction;
  double multiplier = adjustments.position_size_multiplier;
  if (multiplier < size_floor) {
    multiplier = size_floor;
    logger()->warn("[SAFEGUARD] {}: Size reduction capped at {}% (mult: {} -> {})", pair,
                   common::format_fixed(safeguards_.max_size_reduction * 100, 0),
                   common::format_fixed(adjustments.position_size_multiplier, 2),
                   common::format_fixed(multiplier, 2));
  }

  SafeguardResult r;
  // The adjustments' confidence_multiplier is not applied here; only their size multiplier enters
  // the result.
  r.confidence = confidence;
  r.size = position_size * multiplier;
  r.reason = "Safeguards applied: conf=" + common::format_fixed(confidence, 0) +
             "%, size_mult=" + common::format_fixed(multiplier, 2);
  return r;
}

// ---------------------------------------------------------------------------
// State as copies

std::optional<RegimeState> MarketRegimeAnalyzer::current_regime(const std::string& pair) const {
  std::lock_guard lock(mutex_);
  auto it = pairs_.find(pair);
  if (it == pairs_.end()) return std::nullopt;
  return it->second.state;
}

std::vector<std::pair<std::string, RegimeState>> MarketRegimeAnalyzer::current_regimes() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, RegimeState>> out;
  out.reserve(pair_order_.size());
  // Dereferences without checks, relying on classify to list a pair and store its state under the
  // same lock.
  for (const std::string& name : pair_order_) out.emplace_back(name, *pairs_.find(name)->second.state);
  return out;
}

std::optional<RegimeCounters> MarketRegimeAnalyzer::regime_counters(const std::string& pair) const {
  std::lock_guard lock(mutex_);
  auto it = pairs_.find(pair);
  if (it == pairs_.end()) return std::nullopt;
  return it->second.counters;
}

common::OrderedJson MarketRegimeAnalyzer::regime_history() const {
  std::lock_guard lock(mutex_);
  // Copies the whole history while locked, so the caller can use it freely as later changes are
  // logged.
  return regime_history_;
}

// ---------------------------------------------------------------------------
// The shared analyzer

namespace {
std::mutex g_analyzer_mutex;
std::shared_ptr<MarketRegimeAnalyzer> g_analyzer;
}  // namespace

std::shared_ptr<MarketRegimeAnalyzer> get_regime_analyzer(common::EngineSettings settings) {
  // Held through construction, the history file read included, so that simultaneous first callers
  // end up with one analyzer.
  std::lock_guard lock(g_analyzer_mutex);
  if (!g_analyzer) g_analyzer = std::make_shared<MarketRegimeAnalyzer>(std::nullopt, std::move(settings));
  return g_analyzer;
}

void reset_regime_analyzer() {
  // Declared before the lock so that it is destroyed after the lock is released. If this was the
  // last holder, the old analyzer is torn down without blocking get_regime_analyzer.
  std::shared_ptr<MarketRegimeAnalyzer> old;
  std::lock_guard lock(g_analyzer_mutex);
  old.swap(g_analyzer);
}

}  // namespace corvantis::trading

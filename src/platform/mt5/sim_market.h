#pragma once
// The market behind the simulated terminal: the symbols a broker lists, the
// trading calendar, and the prices of each symbol, either from a seeded model
// or scripted by a test.
//
// The model is a function of (seed, symbol, time): every minute of history is
// computed on demand from counter-based random numbers, so any bar of any
// timeframe can be produced without generating the years before it, and the
// same seed and clock always give the same prices. Larger bars are exact
// aggregates of their minutes (an H1 bar is its sixty M1 bars).
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/mt5/terminal.h"

namespace corvantis::mt5::sim {

// What the broker lists for one instrument. `name` is the standard name
// (EURUSD); the broker's name adds its prefix and suffix.
struct SymbolSpec {
  std::string name;
  std::string currency_base;
  std::string currency_profit;
  std::string description;
  int digits = 5;
  double contract_size = 100000.0;
  double anchor_price = 1.0;       // level the model's prices wander around
  double daily_volatility = 0.005; // standard deviation of a day's log return
  int spread_points = 10;          // typical spread
  int stops_level = 10;            // least distance of stops from the price, points
  int filling_mode = SYMBOL_FILLING_FOK | SYMBOL_FILLING_IOC;
  int trade_exemode = SYMBOL_TRADE_EXECUTION_MARKET;
  int trade_mode = SYMBOL_TRADE_MODE_FULL;
  // FOREX: margin = lots x contract / leverage in the base currency;
  // CFDLEVERAGE: lots x contract x price / leverage in the profit currency.
  int calc_mode = SYMBOL_CALC_MODE_FOREX;
  // Contract units charged per hedged lot and leg; none: half the contract,
  // so that a hedged pair pays the margin of its larger leg.
  std::optional<double> margin_hedged{};
  double volume_min = 0.01;
  double volume_max = 100.0;
  double volume_step = 0.01;
  double swap_long = 0.0;          // points per lot per night
  double swap_short = 0.0;
  bool visible = true;             // in Market Watch from the start

  double point() const;
  double hedged_contract() const { return margin_hedged.value_or(contract_size / 2.0); }
  // The currency the margin is worked out in.
  const std::string& currency_margin() const {
    return calc_mode == SYMBOL_CALC_MODE_FOREX ? currency_base : currency_profit;
  }
};

// The instruments of the simulated broker: seventeen pairs and gold.
std::vector<SymbolSpec> default_symbols();

// The price rounded to the symbol's digits. A price that is no whole number
// of points a double can hold exactly (beyond 2^53 points, or not finite)
// comes back as NaN.
double round_to_digits(double price, int digits);

// ---------------------------------------------------------------------------
// Trading calendar (server time = UTC). The market is open from Monday 00:00
// to Friday 22:00; weekends are closed. Trading minutes are numbered from
// Monday 2001-01-01 00:00 UTC, counting open minutes only.

inline constexpr std::int64_t kCalendarEpoch = 978307200;  // Monday 2001-01-01 00:00 UTC
inline constexpr int kWeekTradingMinutes = 4 * 1440 + 1320;
inline constexpr int kFridayCloseMinute = 1320;           // 22:00

struct MarketTime {
  bool before_history = false;  // earlier than the first trading minute
  bool open = false;            // market open at that time
  std::int64_t minute = -1;     // trading minute containing the time, or the last one before a close
  double frac = 1.0;            // how far into that minute (1.0 when closed)
};

MarketTime market_time(double unix_seconds);
// Wall time (unix seconds) at which a trading minute starts.
std::int64_t minute_start_time(std::int64_t minute);
// True on a trading day (Monday..Friday) at or after its open and before its close.
bool market_open_at(double unix_seconds);

// Bars of a timeframe (in minutes, dividing a day) are numbered from the
// epoch too; a bar never spans a close.
struct BarSpan {
  std::int64_t time = 0;           // open time, unix seconds
  std::int64_t first_minute = 0;   // trading minutes [first_minute, end_minute)
  std::int64_t end_minute = 0;
};
std::int64_t bar_index_of_minute(int tf_minutes, std::int64_t minute);
BarSpan bar_span(int tf_minutes, std::int64_t bar_index);

// ---------------------------------------------------------------------------
// A point on a symbol's price path, used to check stops between two times.
// `jump` means the price got there without passing the prices in between (a
// discrete tick or a gap), so an order triggered here fills at this price.
struct PathPoint {
  double time = 0.0;  // unix seconds
  double bid = 0.0;
  double ask = 0.0;
  bool jump = false;
};

// One minute of the model: OHLC of the bid with the order in which the high
// and low were reached, so the path inside the minute is known.
struct MinuteBar {
  double open = 0.0, high = 0.0, low = 0.0, close = 0.0;
  double p1 = 0.0, p2 = 0.0;   // the two turning points, in path order
  float t1 = 0.3f, t2 = 0.7f;  // their times, as fractions of the minute
  std::int32_t spread = 0;     // points
  std::int64_t tick_volume = 0;

  double price_at(double frac) const;
};

class PriceModel {
 public:
  PriceModel(std::uint64_t seed, const SymbolSpec& spec);

  const MinuteBar& minute(std::int64_t m);
  // Bars `first` to `last` (inclusive) of a timeframe, appended to `out`, as
  // seen at trading minute `now_minute` with `now_frac` of it gone (the
  // forming bar is cut there).
  void bars(int tf_minutes, std::int64_t first, std::int64_t last, std::int64_t now_minute, double now_frac,
            std::vector<Rate>& out);
  // Bid and ask at a time; when the market is closed, the last prices before the close.
  std::optional<Tick> tick_at(double unix_seconds);
  // Price points in (from, to], in time order.
  void path(double from, double to, std::vector<PathPoint>& out);

 private:
  using HourBlock = std::array<MinuteBar, 60>;
  const HourBlock& hour_block(std::int64_t hour);
  void build_hour(std::int64_t hour, HourBlock& block);
  double weekly_level(std::int64_t week, double r);
  void week_knots(std::int64_t week);
  void day_knots(std::int64_t week, int day);
  double coarse_level(std::int64_t week, std::int64_t r);
  std::uint64_t bits(std::uint64_t level, std::uint64_t a, std::uint64_t b = 0) const;
  double normal(std::uint64_t level, std::uint64_t a, std::uint64_t b = 0) const;
  double uniform(std::uint64_t level, std::uint64_t a, std::uint64_t b = 0) const;
  Rate minute_rate(std::int64_t m, double frac);
  // Minutes `first` to `last` merged into `agg`, the first opening it, the
  // minute `now_minute` cut at `now_frac`.
  void merge_minutes(Rate& agg, std::int64_t first, std::int64_t last, std::int64_t now_minute, double now_frac);
  Rate hour_rate(std::int64_t hour, std::int64_t now_minute, double now_frac);
  // Bar `index` as seen at that moment, aggregated from its minutes or hours.
  Rate build_bar(int tf_minutes, std::int64_t index, std::int64_t now_minute, double now_frac);

  // The finished bars of one timeframe kept side by side, oldest first, by
  // index from `first`; a bar not built yet has time 0 (no bar opens at the
  // epoch). Finished bars never change, and a request for the newest n bars
  // is then one copy.
  struct FinishedBars {
    int tf_minutes = 0;
    std::int64_t first = 0;
    std::vector<Rate> bars;
  };
  FinishedBars& finished_bars(int tf_minutes);
  // The kept bar `index` of a timeframe, or null when it is not kept.
  const Rate* kept_bar(int tf_minutes, std::int64_t index) const;

  std::uint64_t key_;
  SymbolSpec spec_;
  double point_;
  double scale_;  // 10^digits
  std::vector<double> week_start_;  // log level at each week's open (after the weekend gap)
  std::vector<double> week_end_;    // log level at each week's close
  std::unordered_map<std::int64_t, HourBlock> hours_;
  HourBlock scratch_{};
  // The day knots of one week and the hour knots of one day, kept for the
  // hours that follow.
  std::int64_t knots_week_ = -1;
  std::array<double, 6> day_knot_{};
  std::int64_t knots_day_ = -1;
  std::array<double, 25> hour_knot_{};
  int hours_in_day_ = 24;
  std::vector<FinishedBars> finished_;  // one per timeframe asked for
  // The forming bar of a timeframe as last built: asked again at the same
  // moment (several callers check the newest bar in turn), it is the same bar.
  struct FormingBar {
    int tf_minutes = 0;
    std::int64_t index = 0, now_minute = 0;
    double now_frac = 0.0;
    Rate bar;
  };
  std::vector<FormingBar> forming_;
  Rate forming_bar(int tf_minutes, std::int64_t index, std::int64_t now_minute, double now_frac);
};

// Candles and ticks given by a test for one symbol. Bars of a timeframe that
// was not given are aggregated from the finest given timeframe that divides it.
class ScriptedPrices {
 public:
  void set_rates(int tf_minutes, std::vector<Rate> rates);
  void set_ticks(std::vector<Tick> ticks);
  bool empty() const { return rates_.empty() && ticks_.empty(); }

  // Bars whose open time is not after `now`, oldest first.
  std::vector<Rate> rates(int tf_minutes, double now) const;
  std::optional<Tick> tick_at(double now, double spread_price) const;
  void path(double from, double to, double spread_price, std::vector<PathPoint>& out) const;

 private:
  const std::vector<Rate>* finest_source(int tf_minutes, int* source_tf) const;
  std::map<int, std::vector<Rate>> rates_;  // by timeframe minutes, sorted by time
  std::vector<Tick> ticks_;                 // sorted by time_msc
};

// Glob-style symbol groups as the terminal takes them: "*USD*,!EUR*".
bool group_matches(const std::string& group, const std::string& name);

}  // namespace corvantis::mt5::sim

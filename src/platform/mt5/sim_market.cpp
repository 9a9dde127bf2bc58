/*
 * Generates simulated market prices from a seed, serves scripted prices in their place, and
 * matches symbol groups. Clock time first becomes a running count of trading minutes that leaves
 * out weekends; the model then sums week, day, hour and minute movements of the log price, each
 * drawn from a hash of seed, symbol and position, so a price does not depend on the order of
 * requests. Ticks, price paths and bars all come from the same minute bars and therefore agree.
 * Reading fills caches without any lock here, so calls on one model must not overlap.
 */
#include "platform/mt5/sim_market.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace corvantis::mt5::sim {

namespace {

constexpr std::int64_t kWeekSeconds = std::int64_t{7} * 86400;
// Beyond this many weeks from the epoch (about the year 2200) there is no history.
constexpr std::int64_t kMaxWeeks = 10000;

// Rounds towards minus infinity where plain division rounds towards zero: floor_div(-1, 60) is -1,
// not 0. The remainder a - q * b then stays within 0 to b - 1 for positive b, which the callers
// rely on when they use it as an index.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// SplitMix64's mixing step. It relies on unsigned wrap-around, and each operation can be undone,
// so different inputs give different outputs. Changing any constant changes every simulated price.
std::uint64_t splitmix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

std::uint64_t hash_text(const std::string& s) {
  std::uint64_t h = 1469598103934665603ULL;  // FNV-1a
  // Taken as unsigned, so a byte above 127 hashes the same whether or not plain char is signed on
  // the platform.
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// Trading minutes of each weekday (Monday 0 .. Friday 4).
int day_minutes(int day) { return day == 4 ? kFridayCloseMinute : 1440; }

// Activity of the market by UTC hour: quiet in Asia and around the daily
// rollover, busiest while London and New York overlap.
double session_factor(int hour_of_day) {
  // The factor scales the hourly and minute steps of the price as well as the tick volume, so busy
  // hours both move more and tick more.
  if (hour_of_day < 7) return 0.65;
  if (hour_of_day < 12) return 1.25;
  if (hour_of_day < 17) return 1.5;
  if (hour_of_day < 21) return 0.95;
  return 0.5;
}

// Multiplies the symbol's base spread by hour. Ten points at 22:00 become 22, and build_hour then
// adds up to a quarter by chance and rounds, which gives 22 to 27 points.
double spread_factor(int hour_of_day) {
  if (hour_of_day >= 21) return 2.2;
  if (hour_of_day < 6) return 1.3;
  return 1.0;
}

// Bars restart at each midnight, so a bar's place in the week is the bars of the days before it
// plus its place in its own day.
struct DayBars {
  std::array<std::int64_t, 6> prefix{};  // bars before each day; prefix[5] = bars per week
};

// Counts the bars of each day rounded up, so that minutes left over at a Friday close still get a
// bar. For 240-minute bars the first entries are 0, 6, 12, 18 and 24. `tf` must be positive.
DayBars day_bars(int tf) {
  DayBars d;
  for (int day = 0; day < 5; ++day) {
    int per_day = (day_minutes(day) + tf - 1) / tf;
    d.prefix[static_cast<std::size_t>(day) + 1] = d.prefix[static_cast<std::size_t>(day)] + per_day;
  }
  return d;
}

// Rounds a positive price already scaled to whole points (inline, unlike std::round).
// Prices and spreads are positive; every simulated figure was rounded this way.
inline double round_points(double x) {
  // Adding a half and cutting off rounds correctly only from zero up: 108500.6 gives 108501, but
  // -1.2 would give 0.
  return static_cast<double>(static_cast<std::int64_t>(x + 0.5));  // NOLINT(bugprone-incorrect-roundings)
}

// Adds one bar to an aggregate. Rows must come in time order, because the open is kept from the
// first and the close is taken from the latest; the spread is the smallest seen. The time is left
// alone, so callers set it themselves.
void merge_into(Rate& agg, const Rate& r, bool first) {
  if (first) {
    agg.open = r.open;
    agg.high = r.high;
    agg.low = r.low;
    agg.spread = r.spread;
    agg.tick_volume = 0;
    agg.real_volume = 0;
  } else {
    agg.high = std::max(agg.high, r.high);
    agg.low = std::min(agg.low, r.low);
    agg.spread = std::min(agg.spread, r.spread);
  }
  agg.close = r.close;
  agg.tick_volume += r.tick_volume;
  agg.real_volume += r.real_volume;
}

}  // namespace

double SymbolSpec::point() const { return std::pow(10.0, -digits); }

double round_to_digits(double price, int digits) {
  const double scale = std::pow(10.0, digits);
  const double points = std::round(price * scale);
  // Above 2^53 a double no longer holds every whole number of points, so the rounding would mean
  // nothing. The negated test also catches NaN, which fails every comparison.
  if (!(std::fabs(points) <= 9007199254740992.0)) return std::numeric_limits<double>::quiet_NaN();
  return points / scale;
}

// Turns the table below into symbol specifications; a field without a column keeps the default of
// SymbolSpec. Spreads are in points, so 10 for EURUSD with its 5 digits is 0.00010.
std::vector<SymbolSpec> default_symbols() {
  // name, base, profit, description, digits, contract, anchor, daily vol,
  // spread, filling, visible, swap long, swap short
  struct Row {
    const char* name;
    const char* base;
    const char* profit;
    const char* description;
    int digits;
    double contract;
    // The price where the model's log level is zero. The first week opens exactly here, and the
    // weekly reversion keeps pulling back towards it.
    double anchor;
    // Size of a typical daily move as a fraction of the price, 0.0045 being 0.45 %. Every level of
    // the model scales its steps from it.
    double vol;
    int spread;
    int filling;
    bool visible;
    double swap_long;
    double swap_short;
  };
  constexpr int FOK = SYMBOL_FILLING_FOK;
  constexpr int IOC = SYMBOL_FILLING_IOC;
  static const Row rows[] = {
      {"EURUSD", "EUR", "USD", "Euro vs US Dollar", 5, 1e5, 1.0850, 0.0045, 10, FOK | IOC, true, -7.2, 2.1},
      {"GBPUSD", "GBP", "USD", "Great Britain Pound vs US Dollar", 5, 1e5, 1.2700, 0.0055, 14, FOK, true, -4.6, -0.8},
      {"USDJPY", "USD", "JPY", "US Dollar vs Japanese Yen", 3, 1e5, 150.00, 0.0060, 12, IOC, true, 14.5, -27.3},
      {"USDCHF", "USD", "CHF", "US Dollar vs Swiss Franc", 5, 1e5, 0.8800, 0.0050, 15, FOK | IOC, true, 6.4, -13.1},
      {"USDCAD", "USD", "CAD", "US Dollar vs Canadian Dollar", 5, 1e5, 1.3600, 0.0045, 16, FOK | IOC, true, 1.9, -8.7},
      {"AUDUSD", "AUD", "USD", "Australian Dollar vs US Dollar", 5, 1e5, 0.6600, 0.0065, 12, FOK | IOC, true, -3.9, -1.2},
      {"NZDUSD", "NZD", "USD", "New Zealand Dollar vs US Dollar", 5, 1e5, 0.6100, 0.0065, 18, FOK | IOC, true, -2.7, -2.4},
      {"EURGBP", "EUR", "GBP", "Euro vs Great Britain Pound", 5, 1e5, 0.8550, 0.0035, 15, 0, true, -6.1, 1.3},
      {"EURJPY", "EUR", "JPY", "Euro vs Japanese Yen", 3, 1e5, 162.50, 0.0065, 20, FOK | IOC, true, 8.8, -22.4},
      {"GBPJPY", "GBP", "JPY", "Great Britain Pound vs Japanese Yen", 3, 1e5, 190.50, 0.0080, 30, FOK | IOC, true, 11.2, -29.6},
      {"EURCHF", "EUR", "CHF", "Euro vs Swiss Franc", 5, 1e5, 0.9550, 0.0040, 18, FOK | IOC, false, -4.3, -1.1},
      {"EURAUD", "EUR", "AUD", "Euro vs Australian Dollar", 5, 1e5, 1.6400, 0.0060, 25, FOK | IOC, false, -11.5, 3.2},
      {"EURCAD", "EUR", "CAD", "Euro vs Canadian Dollar", 5, 1e5, 1.4750, 0.0055, 24, FOK | IOC, false, -9.8, 1.7},
      {"GBPCHF", "GBP", "CHF", "Great Britain Pound vs Swiss Franc", 5, 1e5, 1.1200, 0.0060, 26, FOK | IOC, false, 1.4, -9.9},
      {"AUDJPY", "AUD", "JPY", "Australian Dollar vs Japanese Yen", 3, 1e5, 99.00, 0.0075, 20, FOK | IOC, false, 4.6, -14.8},
      {"CHFJPY", "CHF", "JPY", "Swiss Franc vs Japanese Yen", 3, 1e5, 170.00, 0.0065, 28, FOK | IOC, false, 2.1, -19.5},
      {"AUDNZD", "AUD", "NZD", "Australian Dollar vs New Zealand Dollar", 5, 1e5, 1.0850, 0.0040, 25, FOK | IOC, false, -3.3, -2.9},
      {"XAUUSD", "XAU", "USD", "Gold vs US Dollar", 2, 100.0, 2300.00, 0.0100, 25, FOK | IOC, true, -45.0, 18.0},
  };
  std::vector<SymbolSpec> out;
  for (const Row& r : rows) {
    SymbolSpec s;
    s.name = r.name;
    s.currency_base = r.base;
    s.currency_profit = r.profit;
    s.description = r.description;
    s.digits = r.digits;
    s.contract_size = r.contract;
    s.anchor_price = r.anchor;
    s.daily_volatility = r.vol;
    s.spread_points = r.spread;
    s.filling_mode = r.filling;
    s.visible = r.visible;
    s.swap_long = r.swap_long;
    s.swap_short = r.swap_short;
    // Gold differs from the currency pairs in its volume limit, its margin calculation and its
    // stop distance: 20 points at 2 digits is 0.20 in price.
    if (s.name == "XAUUSD") {
      s.volume_max = 50.0;
      s.stops_level = 20;
      s.calc_mode = SYMBOL_CALC_MODE_CFDLEVERAGE;
    }
    // No filling flags: the cross that makes order senders fall back to the
    // RETURN policy, which market orders may use only in exchange execution.
    if (s.name == "EURGBP") s.trade_exemode = SYMBOL_TRADE_EXECUTION_EXCHANGE;
    out.push_back(std::move(s));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Calendar

MarketTime market_time(double t) {
  // Splits the seconds since the calendar epoch, the start of a Monday, into week, day and minute.
  // Wednesday 10:30:15 of week 2 is day 2 and second 37815 of it, so the minute is two weeks of
  // trading minutes plus 2880 + 630, and the fraction is 0.25.
  MarketTime mt;
  const double s = t - static_cast<double>(kCalendarEpoch);
  // Written as a negation so that a NaN time also counts as having no history.
  if (!(s >= 0.0)) {
    mt.before_history = true;
    return mt;
  }
  const auto week = static_cast<std::int64_t>(std::floor(s / kWeekSeconds));
  // Times too far ahead carry the same flag as times before the epoch. This also bounds
  // weekly_level, which stores an entry for every week up to the one asked for.
  if (week >= kMaxWeeks) {
    mt.before_history = true;
    return mt;
  }
  const double rem = s - static_cast<double>(week * kWeekSeconds);
  const int day = static_cast<int>(rem / 86400.0);
  const double sod = rem - day * 86400.0;
  if (day <= 3 || (day == 4 && sod < kFridayCloseMinute * 60.0)) {
    const auto min_in_day = static_cast<std::int64_t>(sod / 60.0);
    mt.open = true;
    mt.minute = week * kWeekTradingMinutes + day * std::int64_t{1440} + min_in_day;
    mt.frac = std::clamp((sod - static_cast<double>(min_in_day) * 60.0) / 60.0, 0.0, 1.0);
  } else {
    mt.open = false;
    // While the market is closed, time stands at the end of the week's last trading minute, so
    // prices hold Friday's close and no new bar begins.
    mt.minute = week * kWeekTradingMinutes + kWeekTradingMinutes - 1;
    mt.frac = 1.0;
  }
  return mt;
}

bool market_open_at(double t) {
  MarketTime mt = market_time(t);
  return !mt.before_history && mt.open;
}

// Inverse of market_time for whole minutes. Only Friday is shorter than 1440 minutes, and it comes
// last, so dividing by 1440 finds the day: minute 1500 is day 1, 01:00.
std::int64_t minute_start_time(std::int64_t m) {
  const std::int64_t w = floor_div(m, kWeekTradingMinutes);
  const std::int64_t r = m - w * kWeekTradingMinutes;
  const std::int64_t d = r / 1440;
  return kCalendarEpoch + w * kWeekSeconds + d * 86400 + (r % 1440) * 60;
}

// Index of the bar holding minute `m`, counted from the calendar epoch. For hourly bars, minute
// 1500 falls on day 1 with 24 bars before it and is the second bar of that day, so the index is
// 25.
std::int64_t bar_index_of_minute(int tf, std::int64_t m) {
  const DayBars db = day_bars(tf);
  const std::int64_t w = floor_div(m, kWeekTradingMinutes);
  const std::int64_t r = m - w * kWeekTradingMinutes;
  const auto d = static_cast<std::size_t>(r / 1440);
  return w * db.prefix[5] + db.prefix[d] + (r % 1440) / tf;
}

// Inverse of bar_index_of_minute. Hourly bar 25 lies past the 24 bars of day 0, so it is bar 1 of
// day 1 and begins at minute 1500.
BarSpan bar_span(int tf, std::int64_t b) {
  const DayBars db = day_bars(tf);
  const std::int64_t w = floor_div(b, db.prefix[5]);
  const std::int64_t j = b - w * db.prefix[5];
  int d = 0;
  while (d < 4 && db.prefix[static_cast<std::size_t>(d) + 1] <= j) ++d;
  const std::int64_t k = j - db.prefix[static_cast<std::size_t>(d)];
  BarSpan span;
  const std::int64_t day_first = w * kWeekTradingMinutes + d * std::int64_t{1440};
  span.first_minute = day_first + k * tf;
  // The end is exclusive and never passes the end of the day, which cuts Friday's last bar short
  // when the timeframe does not divide the session.
  span.end_minute = std::min(span.first_minute + tf, day_first + day_minutes(d));
  span.time = kCalendarEpoch + w * kWeekSeconds + d * std::int64_t{86400} + k * tf * 60;
  return span;
}

// ---------------------------------------------------------------------------
// Model

double MinuteBar::price_at(double frac) const {
  // The ends return the stored prices themselves, so a finished minute closes exactly where the
  // next one opens.
  if (frac <= 0.0) return open;
  if (frac >= 1.0) return close;
  // The minute runs in straight lines from open to p1 at t1, to p2 at t2, then to close.
  // build_hour places t1 between 0.15 and 0.45 and t2 between 0.55 and 0.85, so none of the
  // divisions below has a zero divisor.
  const double a = t1, b = t2;
  if (frac <= a) return open + (p1 - open) * (frac / a);
  if (frac <= b) return p1 + (p2 - p1) * ((frac - a) / (b - a));
  return p2 + (close - p2) * ((frac - b) / (1.0 - b));
}

// The key mixes the seed with the symbol's name, so symbols move independently under one seed, and
// renaming a symbol changes its whole history.
PriceModel::PriceModel(std::uint64_t seed, const SymbolSpec& spec)
    : key_(splitmix(seed ^ splitmix(hash_text(spec.name)))),
      spec_(spec),
      point_(spec.point()),
      scale_(std::pow(10.0, spec.digits)) {}

// A random draw addressed by position instead of taken from a sequence, so any hour can be built
// without those before it. The level keeps uses apart: 1 weekly steps, 2 weekend gaps, 3 days, 4
// hours, 5 minutes, 6 details within a minute. A new use needs its own number or it would repeat
// existing draws.
std::uint64_t PriceModel::bits(std::uint64_t level, std::uint64_t a, std::uint64_t b) const {
  return splitmix(splitmix(key_ ^ (level << 56) ^ (a * 0x9E3779B97F4A7C15ULL)) ^ b);
}

// The added half keeps a draw of all zero bits above 0, where the logarithm in normal would be
// infinite.
double PriceModel::uniform(std::uint64_t level, std::uint64_t a, std::uint64_t b) const {
  // 53 random bits in (0, 1).
  return (static_cast<double>(bits(level, a, b) >> 11) + 0.5) * (1.0 / 9007199254740992.0);
}

double PriceModel::normal(std::uint64_t level, std::uint64_t a, std::uint64_t b) const {
  // Inverse of the normal distribution function (Acklam's rational
  // approximation, relative error below 1.2e-9): one hash per draw, and no
  // transcendental function outside the tails.
  const double p = uniform(level, a, b);
  static constexpr double A[] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                                 1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
  static constexpr double B[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                                 6.680131188771972e+01,  -1.328068155288572e+01};
  static constexpr double C[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                                 -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
  static constexpr double D[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                                 3.754408661907416e+00};
  constexpr double low = 0.02425;
  // The outer 2.425 % on either side use a formula in the square root of the logarithm. It is
  // worked out for the lower tail, and the upper tail takes it with the sign turned.
  if (p < low || p > 1.0 - low) {
    const double q = std::sqrt(-2.0 * std::log(p < low ? p : 1.0 - p));
    const double x = (((((C[0] * q + C[1]) * q + C[2]) * q + C[3]) * q + C[4]) * q + C[5]) /
                     ((((D[0] * q + D[1]) * q + D[2]) * q + D[3]) * q + 1.0);
    return p < low ? x : -x;
  }
  const double q = p - 0.5;
  const double r = q * q;
  return (((((A[0] * r + A[1]) * r + A[2]) * r + A[3]) * r + A[4]) * r + A[5]) * q /
         (((((B[0] * r + B[1]) * r + B[2]) * r + B[3]) * r + B[4]) * r + 1.0);
}

// Log level at trading minute `r` of a week, on a straight line from the week's start to its end.
// Each week builds on the end of the one before, so the lists are filled in order and kept: a
// first request for week 500 computes 501 weeks. `week` must not be negative.
double PriceModel::weekly_level(std::int64_t week, double r) {
  const double sd = spec_.daily_volatility;
  const double sigma_week = sd * std::sqrt(5.0);
  const double sigma_gap = sd * 0.25;
  // Share of the level lost each week, so prices cannot drift away without limit: a level of 0.10
  // falls to 0.097 before the week's random step is added.
  constexpr double kReversion = 0.03;
  while (static_cast<std::int64_t>(week_end_.size()) <= week) {
    const auto w = static_cast<std::uint64_t>(week_end_.size());
    const double level = week_end_.empty() ? 0.0 : week_end_.back();
    // The start is moved off the previous end by a random weekend gap. The first week has no
    // predecessor and starts at zero, the anchor price.
    const double start = week_end_.empty() ? 0.0 : level + sigma_gap * normal(2, w);
    week_start_.push_back(start);
    week_end_.push_back(level * (1.0 - kReversion) + sigma_week * normal(1, w));
  }
  const auto w = static_cast<std::size_t>(week);
  return week_start_[w] + (week_end_[w] - week_start_[w]) * (r / kWeekTradingMinutes);
}

void PriceModel::week_knots(std::int64_t w) {
  if (knots_week_ == w) return;
  // Day level: a bridge pinned at zero at both ends of the week.
  const double sd = spec_.daily_volatility;
  const auto uw = static_cast<std::uint64_t>(w);
  std::array<double, 6> sum{};
  std::array<double, 6> at{};
  for (std::size_t i = 0; i < 5; ++i) {
    const double len = day_minutes(static_cast<int>(i));
    sum[i + 1] = sum[i] + sd * 0.9 * std::sqrt(len / 1440.0) * normal(3, uw, i);
    at[i + 1] = at[i] + len;
  }
  // Takes from the random walk its straight-line share of the final sum, which makes the first and
  // last knots zero. The day level therefore changes the way through the week but not its open or
  // close.
  for (std::size_t i = 0; i < 6; ++i) day_knot_[i] = sum[i] - (at[i] / kWeekTradingMinutes) * sum[5];
  knots_week_ = w;
}

void PriceModel::day_knots(std::int64_t w, int d) {
  // One number for week and day; days run from 0 to 4, so a factor of 8 keeps them distinct.
  // Wednesday of week 3 is 26. It marks the cached day and also addresses the random draws.
  const std::int64_t key = w * 8 + d;
  if (knots_day_ == key) return;
  // Hour level: a bridge pinned at zero at both ends of the trading day.
  const double sd = spec_.daily_volatility;
  hours_in_day_ = day_minutes(d) / 60;
  const auto n = static_cast<std::size_t>(hours_in_day_);
  std::array<double, 25> sum{};
  for (std::size_t j = 0; j < n; ++j)
    sum[j + 1] = sum[j] + sd * 0.8 / std::sqrt(24.0) * session_factor(static_cast<int>(j)) *
                              normal(4, static_cast<std::uint64_t>(key), j);
  for (std::size_t j = 0; j <= n; ++j) hour_knot_[j] = sum[j] - (static_cast<double>(j) / hours_in_day_) * sum[n];
  knots_day_ = key;
}

// Log level at trading minute `r` of week `w`, without the minute level. `r` may equal the length
// of the week, because build_hour asks for the end of the last hour.
double PriceModel::coarse_level(std::int64_t w, std::int64_t r) {
  // Week, day and hour levels; each is a straight line within an hour.
  double level = weekly_level(w, static_cast<double>(r));
  // At the very end of the week the day and hour levels are zero, so the weekly level is the full
  // answer, and no knot beyond Friday is looked up.
  if (r >= kWeekTradingMinutes) return level;
  week_knots(w);
  const int d = static_cast<int>(r / 1440);
  const auto i = static_cast<std::size_t>(d);
  const double x = static_cast<double>(r - std::int64_t{1440} * d);
  level += day_knot_[i] + (day_knot_[i + 1] - day_knot_[i]) * (x / day_minutes(d));
  // Must run before the test below, since it sets hours_in_day_ for this day along with the knots.
  day_knots(w, d);
  const auto j = static_cast<std::size_t>(r % 1440 / 60);
  if (static_cast<int>(j) < hours_in_day_)
    level += hour_knot_[j] + (hour_knot_[j + 1] - hour_knot_[j]) * (static_cast<double>(r % 60) / 60.0);
  return level;
}

// Fills all sixty minutes of one trading hour. The result depends only on the hour and the model's
// key and specification, so a block dropped from the cache can be rebuilt identically.
void PriceModel::build_hour(std::int64_t hour, HourBlock& block) {
  const double sd = spec_.daily_volatility;
  const std::int64_t m0 = hour * 60;
  const std::int64_t w = floor_div(m0, kWeekTradingMinutes);
  const std::int64_t r0 = m0 - w * kWeekTradingMinutes;
  const int hod = static_cast<int>((r0 % 1440) / 60);

  // Minute level: a bridge pinned at zero at both ends of the hour.
  const double session = session_factor(hod);
  const double sigma_min = sd * 0.7 / std::sqrt(1440.0) * session;
  std::array<double, 61> minute_knot{};
  {
    std::array<double, 61> sum{};
    const auto uh = static_cast<std::uint64_t>(hour);
    for (std::size_t k = 0; k < 60; ++k) sum[k + 1] = sum[k] + sigma_min * normal(5, uh, k);
    for (std::size_t k = 0; k <= 60; ++k) minute_knot[k] = sum[k] - (static_cast<double>(k) / 60.0) * sum[60];
  }

  // The coarse levels grow geometrically across the hour; the minute level is
  // small enough for a short series of the exponential. The hour's last price
  // is computed exactly as the next hour's first, so the two always agree.
  const double c0 = coarse_level(w, r0);
  const double c60 = coarse_level(w, r0 + 60);
  // Factor per minute that carries the price from the hour's first coarse level to its last in
  // sixty equal steps, saving an exponential for each minute.
  const double step = std::exp((c60 - c0) / 60.0);
  double level = spec_.anchor_price * std::exp(c0);
  std::array<double, 61> price{};
  for (std::size_t k = 0; k < 60; ++k) {
    const double m = minute_knot[k];
    // Exponential of the minute knot up to the fourth power. For a knot of 0.001 the part left out
    // is about 8e-18, too small to show in a double near 1.
    const double em = 1.0 + m * (1.0 + m * (0.5 + m * (1.0 / 6.0 + m / 24.0)));
    price[k] = round_points(level * em * scale_) / scale_;
    level *= step;
  }
  price[60] = round_points(spec_.anchor_price * std::exp(c60) * scale_) / scale_;

  const auto uh = static_cast<std::uint64_t>(hour);
  const double scale = scale_;
  auto rnd = [scale](double x) { return round_points(x * scale) / scale; };
  const double spread_base = spec_.spread_points * spread_factor(hod);
  for (std::size_t k = 0; k < 60; ++k) {
    MinuteBar& mb = block[k];
    mb.open = price[k];
    // Each minute closes on the next one's open, so there are no gaps inside the hour.
    mb.close = price[k + 1];
    // Eight 16-bit uniforms for the minute's details.
    const std::uint64_t h1 = bits(6, uh, k);
    const std::uint64_t h2 = splitmix(h1);
    // Cuts 16 bits out of one of the two hashes: 0 to 3 come from the first, 4 to 7 from the
    // second. The added half keeps results strictly between 0 and 1.
    auto u = [&](int n) {
      const std::uint64_t h = n < 4 ? h1 : h2;
      return (static_cast<double>((h >> (16 * (n % 4))) & 0xFFFF) + 0.5) / 65536.0;
    };
    const double wick = sigma_min * mb.open * 0.8;
    // The extremes start from the higher and the lower of open and close, so the high is never
    // below the body and the low never above it. Two draws are summed, which makes middling wicks
    // commoner than very short or very long ones.
    const double up = rnd(std::max(mb.open, mb.close) + (u(0) + u(1)) * 0.8 * wick);
    double down = rnd(std::min(mb.open, mb.close) - (u(2) + u(3)) * 0.8 * wick);
    // A wick reaching zero or below is dropped, since prices must stay positive.
    if (down <= 0.0) down = std::min(mb.open, mb.close);
    const bool high_first = u(4) < 0.5;
    mb.p1 = high_first ? up : down;
    mb.p2 = high_first ? down : up;
    mb.high = up;
    mb.low = down;
    // The two ranges do not overlap, so the first turn always comes before the second, and both
    // lie inside the minute.
    mb.t1 = static_cast<float>(0.15 + 0.3 * u(5));
    mb.t2 = static_cast<float>(0.55 + 0.3 * u(6));
    // NOLINTNEXTLINE(bugprone-incorrect-roundings): a positive spread, rounded as every simulated figure was
    mb.spread = std::max<std::int32_t>(1, static_cast<std::int32_t>(spread_base * (1.0 + 0.25 * u(7)) + 0.5));
    // With a session factor of 1.5 this gives 37 to 84 ticks. The draw rotates with the minute
    // among u(1), u(3) and u(5), which also shape the wicks and the first turning time.
    mb.tick_volume = 1 + static_cast<std::int64_t>(session * 40.0 * (0.6 + 0.8 * u(1 + 2 * static_cast<int>(k % 3))));
  }
}

// The reference points into the cache and may dangle after a later call for another hour, because
// a full cache is emptied at once. Callers that go on to other hours copy what they need.
const PriceModel::HourBlock& PriceModel::hour_block(std::int64_t hour) {
  auto it = hours_.find(hour);
  if (it != hours_.end()) return it->second;
  if (hours_.size() >= 2048) hours_.clear();
  HourBlock& block = hours_[hour];
  build_hour(hour, block);
  return block;
}

const MinuteBar& PriceModel::minute(std::int64_t m) {
  return hour_block(floor_div(m, 60))[static_cast<std::size_t>(m - floor_div(m, 60) * 60)];
}

// The bar of one minute as seen when `frac` of it has passed.
Rate PriceModel::minute_rate(std::int64_t m, double frac) {
  const MinuteBar mb = minute(m);
  Rate r;
  r.time = minute_start_time(m);
  r.open = mb.open;
  r.spread = mb.spread;
  if (frac >= 1.0) {
    r.high = mb.high;
    r.low = mb.low;
    r.close = mb.close;
    r.tick_volume = mb.tick_volume;
    return r;
  }
  r.close = std::round(mb.price_at(frac) * scale_) / scale_;
  r.high = std::max(r.open, r.close);
  r.low = std::min(r.open, r.close);
  // An extreme counts only once its time has come. With turns at 0.3 and 0.7, a view at 0.5
  // includes p1 but not p2, so high and low show nothing of the future.
  for (auto [t, p] : {std::pair<double, double>{mb.t1, mb.p1}, {mb.t2, mb.p2}}) {
    if (t <= frac) {
      r.high = std::max(r.high, p);
      r.low = std::min(r.low, p);
    }
  }
  // Ticks grow with the elapsed share and start at one: at half of a 50-tick minute the count is
  // 26.
  r.tick_volume = std::min(mb.tick_volume, 1 + static_cast<std::int64_t>(static_cast<double>(mb.tick_volume) * frac));
  return r;
}

// Merges the minutes `first` to `last`, both included, into `agg`; the first replaces what `agg`
// held. Callers keep `last` from passing the current minute, as later ones would be merged as
// finished.
void PriceModel::merge_minutes(Rate& agg, std::int64_t first, std::int64_t last, std::int64_t now_minute,
                               double now_frac) {
  for (std::int64_t m = first; m <= last;) {
    // One look-up per hour, not per minute.
    const std::int64_t hour = floor_div(m, 60);
    // The reference survives the call to minute_rate below, which looks up this same hour, finds
    // it cached and so cannot trigger the emptying.
    const HourBlock& block = hour_block(hour);
    for (const std::int64_t end = std::min(last, hour * 60 + 59); m <= end; ++m) {
      if (m == now_minute && now_frac < 1.0) {
        merge_into(agg, minute_rate(m, now_frac), m == first);
        continue;
      }
      const MinuteBar& mb = block[static_cast<std::size_t>(m - hour * 60)];
      Rate r;
      r.open = mb.open;
      r.high = mb.high;
      r.low = mb.low;
      r.close = mb.close;
      r.spread = mb.spread;
      r.tick_volume = mb.tick_volume;
      merge_into(agg, r, m == first);
    }
  }
}

// The hourly bar from which longer bars are made. An hour still running goes through merge_minutes
// so that its current minute is cut at `now_frac`; a finished one is read from the kept bars or
// from its sixty minutes.
Rate PriceModel::hour_rate(std::int64_t hour, std::int64_t now_minute, double now_frac) {
  const std::int64_t last = hour * 60 + 59;
  const bool complete = last < now_minute || (last == now_minute && now_frac >= 1.0);
  Rate agg;
  agg.time = minute_start_time(hour * 60);
  if (!complete) {
    merge_minutes(agg, hour * 60, now_minute, now_minute, now_frac);
    return agg;
  }
  if (const Rate* kept = kept_bar(60, hour)) return *kept;
  // A finished hour of the past: aggregated straight from its minutes,
  // without keeping them (old history is mostly wanted as larger bars).
  const HourBlock* block = nullptr;
  if (auto it = hours_.find(hour); it != hours_.end()) {
    block = &it->second;
  } else {
    // Built in a scratch block, so a long stretch of history does not push recent hours out of the
    // cache. The next hour built this way overwrites it.
    build_hour(hour, scratch_);
    block = &scratch_;
  }
  const HourBlock& b = *block;
  agg.open = b[0].open;
  agg.close = b[59].close;
  agg.high = b[0].high;
  agg.low = b[0].low;
  agg.spread = b[0].spread;
  for (const MinuteBar& mb : b) {
    agg.high = std::max(agg.high, mb.high);
    agg.low = std::min(agg.low, mb.low);
    agg.spread = std::min(agg.spread, mb.spread);
    agg.tick_volume += mb.tick_volume;
  }
  return agg;
}

PriceModel::FinishedBars& PriceModel::finished_bars(int tf) {
  for (FinishedBars& f : finished_)
    if (f.tf_minutes == tf) return f;
  finished_.push_back(FinishedBars{tf, 0, {}});
  return finished_.back();
}

// Looks a bar up without adding an entry. That matters because bars holds a reference to its own
// entry while build_bar reaches this method through hour_rate. A time of zero marks a slot not
// built yet.
const Rate* PriceModel::kept_bar(int tf, std::int64_t index) const {
  for (const FinishedBars& f : finished_) {
    if (f.tf_minutes != tf) continue;
    if (index < f.first || index - f.first >= static_cast<std::int64_t>(f.bars.size())) return nullptr;
    const Rate& r = f.bars[static_cast<std::size_t>(index - f.first)];
    return r.time != 0 ? &r : nullptr;
  }
  return nullptr;
}

void PriceModel::bars(int tf, std::int64_t first, std::int64_t last, std::int64_t now_minute, double now_frac,
                      std::vector<Rate>& out) {
  if (last < first) return;
  // The bars before the one now forming are finished, and so is that one
  // once its last minute has gone (at a close).
  const std::int64_t current = bar_index_of_minute(tf, now_minute);
  const BarSpan forming = bar_span(tf, current);
  // One past the last finished bar. For 5-minute bars at minute 1504, the last of bar 300, this is
  // 300 at half the minute and 301 once the minute is complete.
  const std::int64_t finished_end =
      forming.end_minute - 1 == now_minute && now_frac >= 1.0 ? current + 1 : current;
  const std::int64_t kept_last = std::min(last, finished_end - 1);
  if (kept_last >= first) {
    FinishedBars& f = finished_bars(tf);
    // One run of bars around the ones asked for; a request far from it (a
    // clock moved by months) starts the run again where it asks.
    constexpr std::int64_t kMaxKept = 1 << 18;
    const auto size = static_cast<std::int64_t>(f.bars.size());
    // The kept run must stay without breaks, since a bar is found by its distance from f.first. It
    // is widened to cover both old and new bars; slots between them stay empty until asked for.
    const std::int64_t from = size ? std::min(f.first, first) : first;
    const std::int64_t to = size ? std::max(f.first + size, kept_last + 1) : kept_last + 1;
    if (to - from > kMaxKept) {
      f.first = first;
      f.bars.assign(static_cast<std::size_t>(kept_last + 1 - first), Rate{});
    } else {
      if (from < f.first) f.bars.insert(f.bars.begin(), static_cast<std::size_t>(f.first - from), Rate{});
      f.first = from;
      f.bars.resize(static_cast<std::size_t>(to - from));
    }
    // Taken only after the run has been resized, which may move its storage.
    const auto begin = f.bars.begin() + (first - f.first);
    const auto end = f.bars.begin() + (kept_last + 1 - f.first);
    for (auto it = begin; it != end; ++it)
      if (it->time == 0) *it = build_bar(tf, f.first + (it - f.bars.begin()), now_minute, now_frac);
    out.insert(out.end(), begin, end);
  }
  // What remains starts with the bar still forming. It is not stored among the finished bars,
  // because its figures change with the time.
  for (std::int64_t b = std::max(first, kept_last + 1); b <= last; ++b)
    out.push_back(forming_bar(tf, b, now_minute, now_frac));
}

// Keeps the last unfinished bar of each timeframe, so repeated questions about the same moment do
// not rebuild it.
Rate PriceModel::forming_bar(int tf, std::int64_t index, std::int64_t now_minute, double now_frac) {
  auto it = std::find_if(forming_.begin(), forming_.end(), [&](const FormingBar& f) { return f.tf_minutes == tf; });
  if (it == forming_.end()) it = forming_.insert(forming_.end(), FormingBar{tf, 0, 0, 0.0, Rate{}});
  // Bitwise on the fraction: the bar is a function of these four numbers.
  if (it->bar.time == 0 || it->index != index || it->now_minute != now_minute ||
      std::bit_cast<std::uint64_t>(it->now_frac) != std::bit_cast<std::uint64_t>(now_frac)) {
    it->bar = build_bar(tf, index, now_minute, now_frac);
    it->index = index;
    it->now_minute = now_minute;
    it->now_frac = now_frac;
  }
  return it->bar;
}

Rate PriceModel::build_bar(int tf, std::int64_t index, std::int64_t now_minute, double now_frac) {
  const BarSpan span = bar_span(tf, index);
  // Cuts the bar at the current minute, so a forming bar holds only what has happened so far.
  const std::int64_t last = std::min(span.end_minute - 1, now_minute);
  Rate agg;
  if (tf < 60) {
    merge_minutes(agg, span.first_minute, last, now_minute, now_frac);
  } else {
    // Bars of an hour or more are put together from hourly bars, which lets them reuse finished
    // hours. This needs them to begin on a full hour.
    const std::int64_t first_hour = floor_div(span.first_minute, 60);
    const std::int64_t last_hour = floor_div(last, 60);
    for (std::int64_t h = first_hour; h <= last_hour; ++h)
      merge_into(agg, hour_rate(h, now_minute, now_frac), h == first_hour);
  }
  agg.time = span.time;
  return agg;
}

// The quote at time `t`, or none outside the history. Both prices are rounded to the symbol's
// digits, the ask once more after adding the spread, which could bring back a rounding error.
std::optional<Tick> PriceModel::tick_at(double t) {
  const MarketTime mt = market_time(t);
  if (mt.before_history) return std::nullopt;
  const MinuteBar mb = minute(mt.minute);
  Tick tick;
  if (mt.open) {
    tick.bid = std::round(mb.price_at(mt.frac) * scale_) / scale_;
    tick.time_msc = static_cast<std::int64_t>(std::floor(t * 1000.0));
  } else {
    tick.bid = mb.close;
    // While the market is closed the tick bears the last millisecond of the week's final minute,
    // so it stays the same tick all weekend.
    tick.time_msc = (minute_start_time(mt.minute) + 59) * 1000 + 999;
  }
  tick.time = tick.time_msc / 1000;
  tick.ask = std::round((tick.bid + mb.spread * point_) * scale_) / scale_;
  tick.flags = 6;  // bid and ask changed
  return tick;
}

// Appends the turning points of the price after `from` up to and including `to`, in time order,
// led by the quote at `from` itself. Between them the price moves in straight lines, so these
// points show every level it reached.
void PriceModel::path(double from, double to, std::vector<PathPoint>& out) {
  if (!(to > from)) return;
  MarketTime a = market_time(from);
  const MarketTime b = market_time(to);
  if (b.before_history) return;
  // A path that begins before the history is taken from the first trading minute on.
  if (a.before_history) a = market_time(static_cast<double>(kCalendarEpoch));
  // Where the path stands at `from`.
  if (auto start = tick_at(std::max(from, static_cast<double>(kCalendarEpoch)))) {
    out.push_back({from, start->bid, start->ask, false});
  }
  for (std::int64_t m = a.minute; m <= b.minute; ++m) {
    const MinuteBar mb = minute(m);
    const double t0 = static_cast<double>(minute_start_time(m));
    const double sp = mb.spread * point_;
    // After a weekend the first price of the week may stand away from Friday's close.
    const bool gap = (m % kWeekTradingMinutes) == 0;
    // A minute's close and the next one's open share their time and bid but may differ in spread,
    // so both are given.
    const std::array<PathPoint, 4> pts = {{
        {t0, mb.open, 0.0, gap},
        {t0 + mb.t1 * 60.0, mb.p1, 0.0, false},
        {t0 + mb.t2 * 60.0, mb.p2, 0.0, false},
        {t0 + 60.0, mb.close, 0.0, false},
    }};
    for (std::size_t i = 0; i < pts.size(); ++i) {
      PathPoint p = pts[i];
      // The first minute usually began before `from`. After a weekend start it is Friday's last,
      // and all of its points are skipped.
      if (p.time <= from) continue;
      if (p.time > to) {
        // The path up to `to`, inside this segment.
        if (i > 0 && pts[i - 1].time < to && !p.jump) {
          const PathPoint& q = pts[i - 1];
          // Share of the segment covered by `to`; the path ends there with the price in between.
          // Later points can only be later still, hence the return.
          const double f = (to - q.time) / (p.time - q.time);
          const double bid = q.bid + (p.bid - q.bid) * f;
          out.push_back({to, bid, bid + sp, false});
        }
        return;
      }
      p.ask = p.bid + sp;
      out.push_back(p);
    }
  }
}

// ---------------------------------------------------------------------------
// Scripted prices

void ScriptedPrices::set_rates(int tf, std::vector<Rate> rates) {
  // rates, tick_at and path stop or search by time and need this order. Rows with equal times keep
  // the order they were given in.
  std::stable_sort(rates.begin(), rates.end(), [](const Rate& x, const Rate& y) { return x.time < y.time; });
  rates_[tf] = std::move(rates);
}

void ScriptedPrices::set_ticks(std::vector<Tick> ticks) {
  for (Tick& t : ticks)
    if (t.time_msc == 0) t.time_msc = t.time * 1000;
  // Among ticks of the same millisecond the one given last stays last, and tick_at picks that one.
  std::stable_sort(ticks.begin(), ticks.end(), [](const Tick& x, const Tick& y) { return x.time_msc < y.time_msc; });
  ticks_ = std::move(ticks);
}

// A series stored for `tf` itself wins; otherwise the smallest timeframe that divides it is used.
// With 1- and 5-minute rows, 15-minute bars come from the 1-minute rows. The pointer leads into
// rates_ and must not be held while a series is replaced.
const std::vector<Rate>* ScriptedPrices::finest_source(int tf, int* source_tf) const {
  auto exact = rates_.find(tf);
  if (exact != rates_.end()) {
    *source_tf = tf;
    return &exact->second;
  }
  // rates_ is ordered by timeframe: the first divisor found is the finest.
  for (const auto& [stf, rows] : rates_) {
    if (stf < tf && tf % stf == 0) {
      *source_tf = stf;
      return &rows;
    }
  }
  return nullptr;
}

std::vector<Rate> ScriptedPrices::rates(int tf, double now) const {
  std::vector<Rate> out;
  int stf = 0;
  const std::vector<Rate>* src = finest_source(tf, &stf);
  if (!src) return out;
  const std::int64_t bucket = static_cast<std::int64_t>(tf) * 60;
  for (const Rate& r : *src) {
    // A row counts from its opening time on, and with its full figures.
    if (static_cast<double>(r.time) > now) break;
    if (stf == tf) {
      out.push_back(r);
      continue;
    }
    // Start of the bucket the row falls in, with the remainder forced positive so that times
    // before 1970 also round down. For 15 minutes the bucket is 900 seconds, and time 1000 belongs
    // to 900.
    const std::int64_t start = r.time - ((r.time % bucket) + bucket) % bucket;
    // Rows are sorted, so those of one bucket are neighbours and comparing with the last output
    // bar is enough.
    if (out.empty() || out.back().time != start) {
      out.push_back(r);
      out.back().time = start;
      out.back().tick_volume = 0;
      out.back().real_volume = 0;
      merge_into(out.back(), r, true);
    } else {
      merge_into(out.back(), r, false);
    }
  }
  return out;
}

// The latest tick at or before `now`. If there is none, the close of the finest series' latest
// opened bar serves as bid, stamped with that bar's opening time; none if no bar has opened yet.
std::optional<Tick> ScriptedPrices::tick_at(double now, double spread_price) const {
  const auto now_ms = static_cast<std::int64_t>(std::floor(now * 1000.0));
  auto it = std::upper_bound(ticks_.begin(), ticks_.end(), now_ms,
                             [](std::int64_t v, const Tick& t) { return v < t.time_msc; });
  if (it != ticks_.begin()) {
    Tick t = *std::prev(it);
    t.time = t.time_msc / 1000;
    return t;
  }
  if (rates_.empty()) return std::nullopt;
  const auto& [tf, rows] = *rates_.begin();
  (void)tf;
  auto r = std::upper_bound(rows.begin(), rows.end(), static_cast<std::int64_t>(std::floor(now)),
                            [](std::int64_t v, const Rate& x) { return v < x.time; });
  if (r == rows.begin()) return std::nullopt;
  const Rate& bar = *std::prev(r);
  Tick t;
  t.time = bar.time;
  t.time_msc = bar.time * 1000;
  t.bid = bar.close;
  t.ask = bar.close + spread_price;
  t.flags = 6;
  return t;
}

void ScriptedPrices::path(double from, double to, double spread_price, std::vector<PathPoint>& out) const {
  // Once ticks are given they alone make the path, even when none falls into the range. `from` is
  // excluded and `to` included, so consecutive calls deliver each tick once.
  if (!ticks_.empty()) {
    for (const Tick& t : ticks_) {
      const double time = static_cast<double>(t.time_msc) / 1000.0;
      if (time <= from) continue;
      if (time > to) break;
      out.push_back({time, t.bid, t.ask, true});
    }
    return;
  }
  if (rates_.empty()) return;
  const auto& [tf, rows] = *rates_.begin();
  const double len = tf * 60.0;
  for (const Rate& r : rows) {
    const double t0 = static_cast<double>(r.time);
    if (t0 + len <= from) continue;
    if (t0 > to) break;
    // A rising bar is taken to visit its low first and then its high, a falling bar the reverse.
    // For an hourly bar the four points lie at 0, 1200, 2400 and 3599.999 seconds; the last
    // millisecond keeps its close ahead of the next bar's open.
    const bool rising = r.close >= r.open;
    const std::array<PathPoint, 4> pts = {{
        {t0, r.open, r.open + spread_price, true},
        {t0 + len / 3.0, rising ? r.low : r.high, 0.0, false},
        {t0 + 2.0 * len / 3.0, rising ? r.high : r.low, 0.0, false},
        {t0 + len - 0.001, r.close, 0.0, false},
    }};
    for (PathPoint p : pts) {
      if (p.time <= from || p.time > to) continue;
      p.ask = p.bid + spread_price;
      out.push_back(p);
    }
  }
}

// ---------------------------------------------------------------------------

namespace {
// On a mismatch it returns to the latest star and lets that take one more character; earlier stars
// need no retry. For "*USD" against "USDUSD" the first USD matches too early, the star then grows
// to three characters, and the second USD ends the match.
bool glob(const char* p, const char* s) {
  // Iterative '*' / '?' matching, case-insensitive like the terminal's groups.
  const char* star = nullptr;
  const char* mark = nullptr;
  while (*s) {
    if (*p == '?' || (*p && std::tolower(static_cast<unsigned char>(*p)) == std::tolower(static_cast<unsigned char>(*s)))) {
      ++p;
      ++s;
    } else if (*p == '*') {
      star = p++;
      mark = s;
    } else if (star) {
      p = star + 1;
      s = ++mark;
    } else {
      return false;
    }
  }
  while (*p == '*') ++p;
  return *p == 0;
}
}  // namespace

// Tests a name against comma-separated patterns. An exclusion with '!' wins wherever it stands:
// "*USD*,!EUR*" takes GBPUSD but not EURUSD. With exclusions alone, or an empty group, every name
// not excluded matches.
bool group_matches(const std::string& group, const std::string& name) {
  bool any_positive = false;
  bool matched = false;
  std::size_t pos = 0;
  while (pos <= group.size()) {
    std::size_t comma = group.find(',', pos);
    if (comma == std::string::npos) comma = group.size();
    std::string pat = group.substr(pos, comma - pos);
    pos = comma + 1;
    const auto b = pat.find_first_not_of(" \t");
    const auto e = pat.find_last_not_of(" \t");
    // Blank patterns, such as the one after a trailing comma, are passed over and do not count as
    // a positive pattern.
    if (b == std::string::npos) continue;
    pat = pat.substr(b, e - b + 1);
    if (pat[0] == '!') {
      if (glob(pat.c_str() + 1, name.c_str())) return false;
    } else {
      any_positive = true;
      if (glob(pat.c_str(), name.c_str())) matched = true;
    }
  }
  return any_positive ? matched : true;
}

}  // namespace corvantis::mt5::sim

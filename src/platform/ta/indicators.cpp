#include "platform/ta/indicators.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>

#include "platform/ta/kernels.h"

// Four-row vectors are passed by value only to helpers that are inlined, so
// their calling convention (which AVX changes) never matters.
#pragma GCC diagnostic ignored "-Wpsabi"

// Every indicator is one kernel over a stretch of finite rows, written into
// buffers; the column forms allocate the buffers and call it. The kernels
// keep the arithmetic of the definitions step for step (the same operations
// in the same order), so that values agree with TA-Lib's to the last bit
// where TA-Lib is the reference; speed comes from doing the independent work
// side by side and from touching each row as few times as possible.

namespace corvantis::ta {

namespace {

using In = std::span<const double>;
using Out = std::span<double>;
using detail::fill_missing;
using detail::M2;
using detail::Scratch;
using detail::V2;

// The rows every input and output must have; throws when they differ.
template <std::size_t I, std::size_t O>
std::size_t common_rows(const std::array<In, I>& inputs, const std::array<Out, O>& outputs) {
  const std::size_t n = inputs[0].size();
  for (const In& c : inputs) {
    if (c.size() != n)
      throw std::invalid_argument("columns differ in length: " + std::to_string(n) + " and " +
                                  std::to_string(c.size()));
  }
  for (const Out& o : outputs) detail::require_rows(n, o.size());
  return n;
}

// Outputs all missing, then kernel(first, end) on each maximal stretch
// [first, end) of rows in which every input holds a finite number.
template <std::size_t I, std::size_t O, class Kernel>
void each_stretch(const std::array<In, I>& inputs, const std::array<Out, O>& outputs, std::size_t n, Kernel kernel) {
  for (const Out& o : outputs) fill_missing(o.data(), n);
  auto usable = [&](std::size_t i) {
    for (const In& c : inputs) {
      if (!std::isfinite(c[i])) return false;
    }
    return true;
  };
  std::size_t i = 0;
  while (i < n) {
    while (i < n && !usable(i)) ++i;
    const std::size_t first = i;
    while (i < n && usable(i)) ++i;
    if (i > first) kernel(first, i);
  }
}

// Calls kernel(first, end) for each maximal stretch [first, end) of rows in
// which every input holds a finite number; the kernel writes every row of
// the stretch in every output. Rows outside every stretch become missing.
template <std::size_t I, std::size_t O, class Kernel>
void by_stretches(const std::array<In, I>& inputs, const std::array<Out, O>& outputs, Kernel kernel) {
  const std::size_t n = common_rows(inputs, outputs);
  bool all_usable = true;
  for (const In& c : inputs) all_usable = all_usable && detail::all_finite(c.data(), n);
  if (!all_usable) return each_stretch(inputs, outputs, n, kernel);
  if (n > 0) kernel(std::size_t{0}, n);
}

// What a kernel learns of the input values it reads: whether every one was
// a finite number. Kernels whose time goes into one long chain of dependent
// operations check their inputs on the way (the check runs beside the chain
// for free) instead of in a pass of its own.
struct FiniteCheck {
  std::uint64_t acc = 0;
  detail::U2 acc2 = {0, 0};
  void see(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    acc |= (b & 0x7ff0000000000000ull) + (1ull << 52);
  }
  void see(V2 v) { acc2 |= (reinterpret_cast<detail::U2>(v) & 0x7ff0000000000000ull) + (1ull << 52); }
  bool ok() const { return ((acc | acc2[0] | acc2[1]) >> 63) == 0; }
};
struct NoCheck {
  void see(double) {}
  void see(V2) {}
};

// As by_stretches, for a kernel(first, end, check) that calls check.see on
// every value of every input in [first, end): it runs once over all rows,
// and again stretch by stretch only when it saw a value that is not finite.
template <std::size_t I, std::size_t O, class Kernel>
void by_stretches_checked(const std::array<In, I>& inputs, const std::array<Out, O>& outputs, Kernel kernel) {
  const std::size_t n = common_rows(inputs, outputs);
  if (n == 0) return;
  FiniteCheck check;
  kernel(std::size_t{0}, n, check);
  if (check.ok()) return;
  NoCheck none;
  each_stretch(inputs, outputs, n, [&](std::size_t first, std::size_t end) { kernel(first, end, none); });
}

// Shows every value of x to the check.
template <class Check>
void see_all(In x, Check& check) {
  for (double v : x) check.see(v);
}

In part(In c, std::size_t first, std::size_t end) { return c.subspan(first, end - first); }
Out part(Out c, std::size_t first, std::size_t end) { return c.subspan(first, end - first); }

// Missing up to row `rows` - 1.
void blank_head(Out out, std::size_t rows) { fill_missing(out.data(), std::min(rows, out.size())); }

void require_periods(std::size_t fast, std::size_t slow, const char* what) {
  detail::require_window(fast);
  if (fast >= slow) throw std::invalid_argument(std::string(what) + ": fast window must be shorter than slow");
}

double typical_price(double h, double l, double c) { return (h + l + c) / 3.0; }

double true_range_of(double h, double l, double prev_close) {
  double greatest = h - l;
  greatest = std::max(greatest, std::fabs(prev_close - h));
  greatest = std::max(greatest, std::fabs(prev_close - l));
  return greatest;
}

// x where the condition holds, else missing.
inline double or_missing(bool keep, double x) { return keep ? x : kNaN; }

// x where the condition holds, else 0.0; with a mask rather than a branch,
// for conditions that are a coin toss from row to row.
inline double or_zero(bool keep, double x) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  bits &= 0 - static_cast<std::uint64_t>(keep);
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

// The recurrences below are one chain of dependent additions (and
// multiplications) whose latency is all they cost: their loops hold nothing
// else, the warm-up rows are written beside the seed's additions, and they
// need no look at their inputs. A value that is infinite or NaN turns the
// running value into one, and it never turns finite again (inf - inf and
// anything with NaN are NaN), so the check is shown the last running value
// in place of every input. (An overflow of finite values only makes the
// caller go over the rows again and compute the same values.)

// Exponential average of x, seeded with the mean of its first `window`
// values on row window - 1; earlier rows are missing. x holds at least
// `window` rows. The check stands for all of x.
template <class Check>
void ema_kernel(In x, std::size_t window, Out out, Check& check) {
  const double* in = x.data();
  double* o = out.data();
  double total = 0.0;
  for (std::size_t i = 0; i + 1 < window; ++i) {
    total += in[i];
    o[i] = kNaN;
  }
  total += in[window - 1];
  double prev = total / static_cast<double>(window);
  const double k = 2.0 / (static_cast<double>(window) + 1.0);
  o[window - 1] = prev;
  for (std::size_t i = window; i < x.size(); ++i) {
    prev = ((in[i] - prev) * k) + prev;
    o[i] = prev;
  }
  check.see(prev);
}

// Simple average as TA-Lib keeps it: one running total, the new value added
// before and the oldest removed after each row. Reproduces TA-Lib to the
// last bit, which matters where two averages nearly cancel (the awesome
// oscillator). Rows before window - 1 are missing.
// The check stands for v(0), ..., v(len - 1).
template <class Value, class Check>
void sma_kernel(std::size_t len, std::size_t window, Value v, double* out, Check& check) {
  if (len < window) {
    for (std::size_t i = 0; i < len; ++i) check.see(v(i));
    fill_missing(out, len);
    return;
  }
  double total = 0.0;
  for (std::size_t i = 0; i + 1 < window; ++i) {
    total += v(i);
    out[i] = kNaN;
  }
  const double n = static_cast<double>(window);
  for (std::size_t i = window - 1; i < len; ++i) {
    total += v(i);
    const double current = total;
    total -= v(i + 1 - window);
    out[i] = current / n;
  }
  check.see(total);
}

template <class Check>
void sma_span(In x, std::size_t window, Out out, Check& check) {
  sma_kernel(x.size(), window, [x](std::size_t i) { return x[i]; }, out.data(), check);
}

void sma_span(In x, std::size_t window, Out out) {
  NoCheck none;
  sma_span(x, window, out, none);
}

// Wilder's average of v(1), v(2), ...: the mean of v(1..window) on row
// window, then (previous × (window - 1) + v) / window; earlier rows missing.
template <class Value>
void wilder_from_second(std::size_t len, std::size_t window, Value v, Out out) {
  if (len <= window) {
    fill_missing(out.data(), len);
    return;
  }
  fill_missing(out.data(), window);
  double total = 0.0;
  for (std::size_t i = 1; i <= window; ++i) total += v(i);
  const double n = static_cast<double>(window);
  double prev = total / n;
  out[window] = prev;
  for (std::size_t i = window + 1; i < len; ++i) {
    prev = (prev * (n - 1.0) + v(i)) / n;
    out[i] = prev;
  }
}

// The highest high and the lowest low of each window, computed together (the
// two running extremes overlap).
void high_low(In high, In low, std::size_t window, Out hi, Out lo) {
  detail::rolling_max(high, window, hi);
  detail::rolling_min(low, window, lo);
}

// Row by row from row `first`: (numerator(hi, lo, c) / ((hi - lo) / scale)),
// missing where the range is 0, written over `hi`. Two rows at a time: the
// divisions are what the rows cost.
template <class Numerator>
void range_ratio(const double* c, std::size_t first, std::size_t len, double scale, double* hi, const double* lo,
                 Numerator numerator) {
  const V2 s = {scale, scale}, zero = {0.0, 0.0}, missing = {kNaN, kNaN};
  std::size_t i = first;
  for (; i + 2 <= len; i += 2) {
    const V2 h = detail::load2(hi + i), l = detail::load2(lo + i), x = detail::load2(c + i);
    const V2 range = (h - l) / s;
    detail::store2(hi + i, detail::select2(range != zero, numerator(h, l, x) / range, missing));
  }
  for (; i < len; ++i) {
    const double range = (hi[i] - lo[i]) / scale;
    hi[i] = or_missing(range != 0.0, numerator(hi[i], lo[i], c[i]) / range);
  }
}

// %K from the window extremes, missing where the window has no range.
void stochastic_k(In c, std::size_t window, Out k, Out lo) {
  const std::size_t len = c.size();
  const std::size_t first = std::min(window - 1, len);
  fill_missing(k.data(), first);
  range_ratio(c.data(), first, len, 100.0, k.data(), lo.data(), [](auto, auto l, auto x) { return x - l; });
}

template <class Check>
void ema_into_kernel(In x, std::size_t window, Out o, Check& check) {
  if (x.size() < window) {
    see_all(x, check);
    fill_missing(o.data(), x.size());
    return;
  }
  ema_kernel(x, window, o, check);
}

}  // namespace

// ---- moving averages --------------------------------------------------------

void sma_into(std::span<const double> close, std::size_t window, std::span<double> out) {
  detail::require_window(window);
  by_stretches_checked<1, 1>({close}, {out}, [&](std::size_t a, std::size_t b, auto& check) {
    sma_span(part(close, a, b), window, part(out, a, b), check);
  });
}

void ema_into(std::span<const double> close, std::size_t window, std::span<double> out) {
  detail::require_window(window);
  by_stretches_checked<1, 1>({close}, {out}, [&](std::size_t a, std::size_t b, auto& check) {
    ema_into_kernel(part(close, a, b), window, part(out, a, b), check);
  });
}

// ---- momentum ---------------------------------------------------------------

void rsi_into(std::span<const double> close, std::size_t window, std::span<double> out) {
  detail::require_window(window);
  const double n = static_cast<double>(window);
  by_stretches_checked<1, 1>({close}, {out}, [&](std::size_t a, std::size_t b, auto& check) {
    const In x = part(close, a, b);
    const Out o = part(out, a, b);
    if (x.size() <= window) {
      see_all(x, check);
      fill_missing(o.data(), x.size());
      return;
    }
    check.see(x[0]);
    fill_missing(o.data(), window);
    // Gain and loss side by side. A fall adds its size to the loss and 0 to
    // the gain, a rise (or no change) the reverse: adding 0.0 leaves a sum
    // unchanged, as neither sum is ever -0.0.
    const M2 lane_keep = {-1, 0};  // the gain lane takes a change that is not a fall
    auto step = [&](std::size_t i) {
      check.see(x[i]);
      const double change = x[i] - x[i - 1];
      const V2 both = {change, -change};
      const M2 falls = V2{change, change} < V2{0.0, 0.0};
      return detail::select2(falls ^ lane_keep, both, V2{0.0, 0.0});
    };
    V2 sums = {0.0, 0.0};
    for (std::size_t i = 1; i <= window; ++i) sums += step(i);
    const V2 nn = {n, n}, kept = {n - 1.0, n - 1.0};
    sums /= nn;
    // No loss means 100, flat prices included.
    auto value = [](V2 s) { return s[1] == 0.0 ? 100.0 : 100.0 * (s[0] / (s[0] + s[1])); };
    o[window] = value(sums);
    for (std::size_t i = window + 1; i < x.size(); ++i) {
      sums *= kept;
      sums += step(i);
      sums /= nn;
      o[i] = value(sums);
    }
  });
}

void stochastic_into(std::span<const double> high, std::span<const double> low, std::span<const double> close,
                     std::size_t window, std::size_t smooth_window, std::span<double> k_out,
                     std::span<double> d_out) {
  detail::require_window(window);
  detail::require_window(smooth_window);
  by_stretches<3, 2>({high, low, close}, {k_out, d_out}, [&](std::size_t a, std::size_t b) {
    const Out k = part(k_out, a, b);
    const Out d = part(d_out, a, b);
    high_low(part(high, a, b), part(low, a, b), window, k, d);  // d: the lows for now
    stochastic_k(part(close, a, b), window, k, d);
    // %K is missing before row window - 1 and where a window has no range;
    // %D averages each run of %K values on its own.
    std::size_t i = 0;
    while (i < k.size()) {
      const std::size_t gap = i;
      while (i < k.size() && std::isnan(k[i])) ++i;
      fill_missing(d.data() + gap, i - gap);
      const std::size_t first = i;
      while (i < k.size() && !std::isnan(k[i])) ++i;
      if (i > first) sma_span(k.subspan(first, i - first), smooth_window, d.subspan(first, i - first));
    }
    blank_head(k, window + smooth_window - 2);
  });
}

void macd_into(std::span<const double> close, std::size_t fast, std::size_t slow, std::size_t signal,
               std::span<double> macd_out, std::span<double> signal_out, std::span<double> histogram_out) {
  require_periods(fast, slow, "macd");
  detail::require_window(signal);
  by_stretches_checked<1, 3>({close}, {macd_out, signal_out, histogram_out}, [&](std::size_t a, std::size_t b,
                                                                                auto& check) {
    const In x = part(close, a, b);
    const Out line = part(macd_out, a, b), sig = part(signal_out, a, b), hist = part(histogram_out, a, b);
    const std::size_t len = b - a;
    const std::size_t start = slow - 1;            // first row of the two averages
    const std::size_t first = start + signal - 1;  // first row of every output
    const std::size_t blank = std::min(first, len);
    fill_missing(line.data(), blank);
    fill_missing(sig.data(), blank);
    fill_missing(hist.data(), blank);
    if (len < slow + signal - 1) {
      see_all(x, check);
      return;
    }
    // Both averages start on the slow one's first row (the fast one seeded
    // with the mean of the `fast` closes ending there), and the signal line
    // is seeded with the mean of the first `signal` values of the line; the
    // three recurrences then run side by side.
    double fast_total = 0.0, slow_total = 0.0;
    for (std::size_t i = slow - fast; i < slow; ++i) fast_total += x[i];
    for (std::size_t i = 0; i < slow; ++i) {
      check.see(x[i]);
      slow_total += x[i];
    }
    double fe = fast_total / static_cast<double>(fast);
    double se = slow_total / static_cast<double>(slow);
    const double kf = 2.0 / (static_cast<double>(fast) + 1.0);
    const double ks = 2.0 / (static_cast<double>(slow) + 1.0);
    const double kg = 2.0 / (static_cast<double>(signal) + 1.0);
    double l = fe - se;
    double signal_total = 0.0;
    signal_total += l;
    for (std::size_t i = slow; i <= first; ++i) {
      check.see(x[i]);
      fe = ((x[i] - fe) * kf) + fe;
      se = ((x[i] - se) * ks) + se;
      l = fe - se;
      signal_total += l;
    }
    double g = signal_total / static_cast<double>(signal);
    line[first] = l;
    sig[first] = g;
    hist[first] = l - g;
    for (std::size_t i = first + 1; i < len; ++i) {
      check.see(x[i]);
      fe = ((x[i] - fe) * kf) + fe;
      se = ((x[i] - se) * ks) + se;
      l = fe - se;
      g = ((l - g) * kg) + g;
      line[i] = l;
      sig[i] = g;
      hist[i] = l - g;
    }
  });
}

void roc_into(std::span<const double> close, std::size_t window, std::span<double> out) {
  detail::require_window(window);
  // Two rows to a vector: the divisions, the bulk of the work, run two at a
  // time. The check sees every row once, as the row divided.
  by_stretches_checked<1, 1>({close}, {out}, [&](std::size_t a, std::size_t b, auto& check) {
    const In x = part(close, a, b);
    const Out o = part(out, a, b);
    const std::size_t n = x.size();
    const std::size_t head = std::min(window, n);
    see_all(x.first(head), check);
    fill_missing(o.data(), head);
    const V2 missing = {kNaN, kNaN}, zero = {0.0, 0.0}, one = {1.0, 1.0}, hundred = {100.0, 100.0};
    std::size_t i = head;
    for (; i + 2 <= n; i += 2) {
      const V2 now = detail::load2(&x[i]);
      const V2 before = detail::load2(&x[i - window]);
      check.see(now);
      detail::store2(&o[i], detail::select2(before != zero, ((now / before) - one) * hundred, missing));
    }
    for (; i < n; ++i) {
      check.see(x[i]);
      const double before = x[i - window];
      o[i] = or_missing(before != 0.0, ((x[i] / before) - 1.0) * 100.0);
    }
  });
}

namespace {

// CCI of the windows ending on `count` rows (count a multiple of the lanes),
// all with the same ring offset `wrap`, in blocks `block`, block + 1, ...
// The values of a window are added in the order of a ring buffer of
// `window` slots, as TA-Lib does, so the results agree to the last bit: slot
// s holds the row whose offset in its block is s. For a window starting at
// offset `wrap` of block B those are rows of block B + 1 for s < wrap and
// of block B for s >= wrap. Four windows `window` rows apart are summed side
// by side; their rows are the same offsets of consecutive blocks.
struct CciArgs {
  const double* tp;   // typical prices of the stretch
  const double* run;  // length of the run of equal prices ending on each row
  std::size_t window;
  double n;
  double constant;
  double* out;
};

void cci_one(const CciArgs& c, std::size_t block, std::size_t wrap) {
  const std::size_t w = c.window;
  const double* newer = c.tp + (block + 1) * w;  // slots [0, wrap)
  const double* older = c.tp + block * w;        // slots [wrap, w)
  const std::size_t row = block * w + wrap + w - 1;
  double total = 0.0;
  for (std::size_t s = 0; s < wrap; ++s) total += newer[s];
  for (std::size_t s = wrap; s < w; ++s) total += older[s];
  const double average = total / c.n;
  double deviation = 0.0;
  for (std::size_t s = 0; s < wrap; ++s) deviation += std::fabs(newer[s] - average);
  for (std::size_t s = wrap; s < w; ++s) deviation += std::fabs(older[s] - average);
  // A flat window has no deviation, whatever the rounding of its mean.
  const bool flat = c.run[row] >= c.n;
  c.out[row] = (!flat && deviation != 0.0) ? (c.tp[row] - average) / (c.constant * (deviation / c.n)) : kNaN;
}

void cci_four(const CciArgs& c, std::size_t block, std::size_t wrap) {
  const std::size_t w = c.window;
  const double* p = c.tp + block * w;
  // Lanes: blocks block, block + 1 (a) and block + 2, block + 3 (b).
  auto lanes = [p, w](std::size_t r) {
    return std::pair<V2, V2>{V2{p[r], p[r + w]}, V2{p[r + 2 * w], p[r + 3 * w]}};
  };
  V2 ta = {0.0, 0.0}, tb = {0.0, 0.0};
  for (std::size_t s = 0; s < wrap; ++s) {
    const auto [a, b] = lanes(w + s);
    ta += a;
    tb += b;
  }
  for (std::size_t s = wrap; s < w; ++s) {
    const auto [a, b] = lanes(s);
    ta += a;
    tb += b;
  }
  const V2 nn = {c.n, c.n};
  const V2 ma = ta / nn, mb = tb / nn;
  V2 da = {0.0, 0.0}, db = {0.0, 0.0};
  for (std::size_t s = 0; s < wrap; ++s) {
    const auto [a, b] = lanes(w + s);
    da += detail::abs2(a - ma);
    db += detail::abs2(b - mb);
  }
  for (std::size_t s = wrap; s < w; ++s) {
    const auto [a, b] = lanes(s);
    da += detail::abs2(a - ma);
    db += detail::abs2(b - mb);
  }
  const std::size_t row = block * w + wrap + w - 1;
  const V2 cc = {c.constant, c.constant};
  const auto [ra, rb] = lanes(wrap + w - 1);
  const V2 qa = (ra - ma) / (cc * (da / nn));
  const V2 qb = (rb - mb) / (cc * (db / nn));
  const double q[4] = {qa[0], qa[1], qb[0], qb[1]};
  const double dev[4] = {da[0], da[1], db[0], db[1]};
  for (std::size_t m = 0; m < 4; ++m) {
    const std::size_t r = row + m * w;
    c.out[r] = or_missing(c.run[r] < c.n && dev[m] != 0.0, q[m]);
  }
}

}  // namespace

void cci_into(std::span<const double> high, std::span<const double> low, std::span<const double> close,
              std::size_t window, double constant, std::span<double> out) {
  detail::require_window(window);
  by_stretches<3, 1>({high, low, close}, {out}, [&](std::size_t a, std::size_t b) {
    const std::size_t len = b - a;
    double* o = out.data() + a;
    if (len < window) {
      fill_missing(o, len);
      return;
    }
    fill_missing(o, window - 1);
    Scratch tp(len);
    const double *h = high.data() + a, *l = low.data() + a, *c = close.data() + a;
    for (std::size_t i = 0; i < len; ++i) tp[i] = typical_price(h[i], l[i], c[i]);
    // Run lengths of equal prices, for the flat-window test.
    Scratch run(len);
    double r = 0.0;
    for (std::size_t i = 0; i < len; ++i) {
      r = (i > 0 && tp[i] == tp[i - 1]) ? r + 1.0 : 1.0;
      run[i] = r;
    }
    const CciArgs args{tp.data(), run.data(), window, static_cast<double>(window), constant, o};
    // Output rows: block * window + wrap + window - 1.
    const std::size_t outputs = len - window + 1;
    const std::size_t blocks = (outputs + window - 1) / window;
    std::size_t block = 0;
    for (; block + 4 <= blocks; block += 4) {
      for (std::size_t wrap = 0; wrap < window; ++wrap) {
        if ((block + 3) * window + wrap < outputs) {
          cci_four(args, block, wrap);
        } else {
          for (std::size_t m = 0; m < 4; ++m)
            if ((block + m) * window + wrap < outputs) cci_one(args, block + m, wrap);
        }
      }
    }
    for (; block < blocks; ++block)
      for (std::size_t wrap = 0; wrap < window && block * window + wrap < outputs; ++wrap) cci_one(args, block, wrap);
  });
}

void williams_r_into(std::span<const double> high, std::span<const double> low, std::span<const double> close,
                     std::size_t lookback, std::span<double> out) {
  detail::require_window(lookback);
  by_stretches<3, 1>({high, low, close}, {out}, [&](std::size_t a, std::size_t b) {
    const std::size_t len = b - a;
    const Out hi = part(out, a, b);
    Scratch lo(len);
    high_low(part(high, a, b), part(low, a, b), lookback, hi, lo.span());
    range_ratio(close.data() + a, 0, len, -100.0, hi.data(), lo.data(), [](auto h, auto, auto x) { return h - x; });
  });
}

void awesome_oscillator_into(std::span<const double> high, std::span<const double> low, std::size_t fast,
                             std::size_t slow, std::span<double> out) {
  require_periods(fast, slow, "awesome oscillator");
  by_stretches<2, 1>({high, low}, {out}, [&](std::size_t a, std::size_t b) {
    const double *h = high.data() + a, *l = low.data() + a;
    auto median = [h, l](std::size_t i) { return (h[i] + l[i]) / 2.0; };
    const std::size_t len = b - a;
    double* o = out.data() + a;
    // Each average is summed exactly as sma() sums it, so the difference
    // matches sma(median, fast) - sma(median, slow) bit for bit.
    Scratch slow_avg(len);
    NoCheck none;
    sma_kernel(len, fast, median, o, none);
    sma_kernel(len, slow, median, slow_avg.data(), none);
    for (std::size_t i = 0; i < len; ++i) o[i] = o[i] - slow_avg[i];
    blank_head({o, len}, slow - 1);
  });
}

// ---- volatility -------------------------------------------------------------

void true_range_into(std::span<const double> high, std::span<const double> low, std::span<const double> close,
                     std::span<double> out) {
  // Two rows to a vector, with true_range_of's operations in its order
  // (std::max(g, t) keeps g unless g < t).
  by_stretches_checked<3, 1>({high, low, close}, {out}, [&](std::size_t a, std::size_t b, auto& check) {
    const double *h = high.data() + a, *l = low.data() + a, *c = close.data() + a;
    double* o = out.data() + a;
    const std::size_t n = b - a;
    check.see(h[0]);
    check.see(l[0]);
    check.see(c[n - 1]);
    o[0] = kNaN;
    std::size_t i = 1;
    for (; i + 2 <= n; i += 2) {
      const V2 hi = detail::load2(h + i), lo = detail::load2(l + i), prev = detail::load2(c + i - 1);
      const V2 range = hi - lo, from_high = prev - hi, from_low = prev - lo;
      // A value that is not finite makes one of the differences, and so
      // their sum, not finite.
      check.see((range + from_high) + from_low);
      // t > g ? t : g is std::max(g, t), and a single instruction.
      V2 greatest = range;
      V2 t = detail::abs2(from_high);
      greatest = t > greatest ? t : greatest;
      t = detail::abs2(from_low);
      detail::store2(o + i, t > greatest ? t : greatest);
    }
    for (; i < n; ++i) {
      check.see(h[i]);
      check.see(l[i]);
      check.see(c[i - 1]);
      o[i] = true_range_of(h[i], l[i], c[i - 1]);
    }
  });
}

void atr_into(std::span<const double> high, std::span<const double> low, std::span<const double> close,
              std::size_t window, std::span<double> out) {
  detail::require_window(window);
  by_stretches_checked<3, 1>({high, low, close}, {out}, [&](std::size_t a, std::size_t b, auto& check) {
    const double *h = high.data() + a, *l = low.data() + a, *c = close.data() + a;
    const std::size_t len = b - a;
    // The averages read every row but the first high and low and the last close.
    if (len <= window) {
      see_all({h, len}, check);
      see_all({l, len}, check);
      see_all({c, len}, check);
    } else {
      check.see(h[0]);
      check.see(l[0]);
      check.see(c[len - 1]);
    }
    wilder_from_second(
        len, window,
        [&](std::size_t i) {
          check.see(h[i]);
          check.see(l[i]);
          check.see(c[i - 1]);
          return true_range_of(h[i], l[i], c[i - 1]);
        },
        part(out, a, b));
  });
}

namespace detail {


// The Bollinger bands from the window sums, rows [from, to): `mid` holds the
// running total of the simple average, `up` and `lo` the shifted sums s1 and
// s2 of the variance, `pb` the first row of the run of one repeated value
// ending on the row (where the run spans the window, the variance is 0).
// Each is replaced by its band. Five divisions and a square root per row
// and nothing else of note: four rows at a time.
CORVANTIS_TA_WIDE void bollinger_bands(const double* x, double* mid, double* up, double* lo, double* wd, double* pb,
                                       std::size_t from, std::size_t to, double n, double num_std) {
  auto load = [](const double* p) {
    V4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  auto store = [](double* p, V4 v) { std::memcpy(p, &v, sizeof v); };
  auto select = [](M4 m, V4 yes, V4 no) {
    return reinterpret_cast<V4>((m & reinterpret_cast<M4>(yes)) | (~m & reinterpret_cast<M4>(no)));
  };
  const V4 nn = {n, n, n, n}, zero = {0.0, 0.0, 0.0, 0.0}, k = {num_std, num_std, num_std, num_std};
  const V4 missing = {kNaN, kNaN, kNaN, kNaN};
  // Row numbers are whole numbers far below 2^53: exact as doubles.
  const V4 step = {4.0, 4.0, 4.0, 4.0};
  // The last run start of a window of one repeated value: row + 1 - n.
  const double f = static_cast<double>(from);
  V4 last_start = {f + 1.0 - n, f + 2.0 - n, f + 3.0 - n, f + 4.0 - n};
  std::size_t i = from;
  for (; i + 4 <= to; i += 4) {
    const V4 m = load(mid + i) / nn;
    const V4 s1 = load(up + i), s2 = load(lo + i);
    const V4 q = (s2 - s1 * (s1 / nn)) / nn;
    const V4 var = select(load(pb + i) <= last_start, zero, select(zero < q, q, zero));
    last_start += step;
    const V4 band = k * V4{std::sqrt(var[0]), std::sqrt(var[1]), std::sqrt(var[2]), std::sqrt(var[3])};
    const V4 u = m + band, d = m - band;
    store(mid + i, m);
    store(up + i, u);
    store(lo + i, d);
    store(wd + i, select(m != zero, (u - d) / m, missing));
    store(pb + i, select(u != d, (load(x + i) - d) / (u - d), missing));
  }
  for (; i < to; ++i) {
    const double m = mid[i] / n;
    const double s1 = up[i], s2 = lo[i];
    const double var = pb[i] + n <= static_cast<double>(i + 1) ? 0.0 : std::max(0.0, (s2 - s1 * (s1 / n)) / n);
    const double band = num_std * std::sqrt(var);
    const double u = m + band, d = m - band;
    mid[i] = m;
    up[i] = u;
    lo[i] = d;
    wd[i] = m != 0.0 ? (u - d) / m : kNaN;
    pb[i] = u != d ? (x[i] - d) / (u - d) : kNaN;
  }
}

}  // namespace detail

namespace {

}  // namespace

void bollinger_into(std::span<const double> close, std::size_t window, double num_std, std::span<double> upper,
                    std::span<double> middle, std::span<double> lower, std::span<double> width,
                    std::span<double> percent_b) {
  detail::require_window(window);
  by_stretches<1, 5>({close}, {upper, middle, lower, width, percent_b}, [&](std::size_t a, std::size_t b) {
    const std::size_t len = b - a;
    const double* x = close.data() + a;
    double *mid = middle.data() + a, *up = upper.data() + a, *lo = lower.data() + a, *wd = width.data() + a,
           *pb = percent_b.data() + a;
    const std::size_t head = std::min(window - 1, len);
    for (double* o : {mid, up, lo, wd, pb}) fill_missing(o, head);
    if (len < window) return;
    // One pass for the running total of the average (as sma() keeps it) and
    // the variance's sums (as rolling_var() keeps them, population form),
    // then the bands.
    double total = 0.0;
    for (std::size_t i = 0; i + 1 < window; ++i) total += x[i];
    detail::shifted_sums(x, len, window, [&](std::size_t i, double s1, double s2, std::size_t start) {
      if (i + 1 < window) return;
      total += x[i];
      mid[i] = total;
      total -= x[i + 1 - window];
      up[i] = s1;
      lo[i] = s2;
      pb[i] = static_cast<double>(start);
    });
    detail::bollinger_bands(x, mid, up, lo, wd, pb, head, len, static_cast<double>(window), num_std);
  });
}

void keltner_into(std::span<const double> high, std::span<const double> low, std::span<const double> close,
                  std::size_t window, std::size_t atr_window, double multiplier, std::span<double> upper,
                  std::span<double> middle, std::span<double> lower) {
  detail::require_window(window);
  detail::require_window(atr_window);
  by_stretches<3, 3>({high, low, close}, {upper, middle, lower}, [&](std::size_t a, std::size_t b) {
    // A row with a missing high or low splits the close series too, so the
    // middle line runs on the same stretches as the range.
    const Out mid = part(middle, a, b), up = part(upper, a, b), lo = part(lower, a, b);
    NoCheck none;
    ema_into_kernel(part(close, a, b), window, mid, none);
    atr_into(part(high, a, b), part(low, a, b), part(close, a, b), atr_window, up);  // the range for now
    for (std::size_t i = 0; i < b - a; ++i) {
      const double m = mid[i], r = up[i];
      const bool both = !std::isnan(m) && !std::isnan(r);
      mid[i] = or_missing(both, m);
      up[i] = or_missing(both, m + multiplier * r);
      lo[i] = or_missing(both, m - multiplier * r);
    }
  });
}

void donchian_into(std::span<const double> high, std::span<const double> low, std::size_t window,
                   std::span<double> upper, std::span<double> middle, std::span<double> lower) {
  detail::require_window(window);
  by_stretches<2, 3>({high, low}, {upper, middle, lower}, [&](std::size_t a, std::size_t b) {
    high_low(part(high, a, b), part(low, a, b), window, part(upper, a, b), part(lower, a, b));
    for (std::size_t i = a; i < b; ++i) middle[i] = (upper[i] + lower[i]) / 2.0;
  });
}

void adx_into(std::span<const double> high, std::span<const double> low, std::span<const double> close,
              std::size_t window, std::span<double> adx_out, std::span<double> plus_di_out,
              std::span<double> minus_di_out) {
  detail::require_window(window);
  const double w = static_cast<double>(window);
  by_stretches_checked<3, 3>({high, low, close}, {adx_out, plus_di_out, minus_di_out}, [&](std::size_t a,
                                                                                          std::size_t b,
                                                                                          auto& check) {
    const std::size_t len = b - a;
    double* ad = adx_out.data() + a;
    double* pdi_out = plus_di_out.data() + a;
    double* mdi_out = minus_di_out.data() + a;
    fill_missing(pdi_out, std::min(window, len));
    fill_missing(mdi_out, std::min(window, len));
    fill_missing(ad, std::min(2 * window - 1, len));
    const double *h = high.data() + a, *l = low.data() + a, *c = close.data() + a;
    if (len <= window) {
      see_all({h, len}, check);
      see_all({l, len}, check);
      see_all({c, len}, check);
      return;
    }
    // Bar i is read with bar i - 1: every row but the first high and low and
    // the last close is seen there.
    check.see(h[0]);
    check.see(l[0]);
    check.see(c[len - 1]);
    // Directional movement of bar i against bar i - 1 goes to at most one
    // side: {up, down}, branch-free (which side wins is a coin toss on real
    // prices).
    auto movement = [&](std::size_t i) {
      check.see(h[i]);
      check.see(l[i]);
      check.see(c[i - 1]);
      const double diff_plus = h[i] - h[i - 1];
      const double diff_minus = l[i - 1] - l[i];
      const bool down = (diff_minus > 0) & (diff_plus < diff_minus);
      const bool up = !down & (diff_plus > 0) & (diff_plus > diff_minus);
      return V2{or_zero(up, diff_plus), or_zero(down, diff_minus)};
    };
    // Running sums over bars 1 .. window - 1, then Wilder-smoothed sums; the
    // two directional sums travel side by side.
    V2 dm = {0.0, 0.0};
    double tr = 0.0;
    for (std::size_t i = 1; i < window; ++i) {
      dm += movement(i);
      tr += true_range_of(h[i], l[i], c[i - 1]);
    }
    const V2 ww = {w, w}, hundred = {100.0, 100.0};
    double dx_total = 0.0, adx_value = kNaN;
    for (std::size_t i = window; i < len; ++i) {
      dm = dm - dm / ww + movement(i);
      tr = tr - tr / w + true_range_of(h[i], l[i], c[i - 1]);
      // Without any true range the DI are undefined; without any directional
      // movement DX is, and then the ADX carries on unchanged (counting 0
      // while it is being seeded).
      const V2 di = hundred * (dm / V2{tr, tr});
      const bool has_range = tr != 0.0;
      pdi_out[i] = or_missing(has_range, di[0]);
      mdi_out[i] = or_missing(has_range, di[1]);
      const double sum = di[1] + di[0];
      const double dx = 100.0 * (std::fabs(di[1] - di[0]) / sum);
      const bool has_dx = has_range && sum != 0.0 && !std::isnan(dx);
      if (i < 2 * window - 1) {
        dx_total += has_dx ? dx : 0.0;
        continue;
      }
      if (i == 2 * window - 1) {
        dx_total += has_dx ? dx : 0.0;
        adx_value = dx_total / w;
      } else {
        const double next = ((adx_value * (w - 1.0)) + dx) / w;
        adx_value = has_dx ? next : adx_value;
      }
      ad[i] = adx_value;
    }
  });
}

// ---- volume -----------------------------------------------------------------

void obv_into(std::span<const double> close, std::span<const double> volume, std::span<double> out) {
  by_stretches_checked<2, 1>({close, volume}, {out}, [&](std::size_t a, std::size_t b, auto& check) {
    check.see(close[a]);
    check.see(volume[a]);
    double total = volume[a];
    out[a] = total;
    // The step is the volume, its negative or -0.0 (which leaves any total
    // unchanged), picked with masks: which one comes is a coin toss, and a
    // branch would guess wrong half of the time.
    constexpr std::uint64_t kSign = 0x8000000000000000ull;
    for (std::size_t i = a + 1; i < b; ++i) {
      const double v = volume[i];
      check.see(close[i]);
      check.see(v);
      std::uint64_t bits;
      std::memcpy(&bits, &v, sizeof bits);
      const std::uint64_t up = 0 - static_cast<std::uint64_t>(close[i] > close[i - 1]);
      const std::uint64_t down = 0 - static_cast<std::uint64_t>(close[i] < close[i - 1]);
      const std::uint64_t step_bits = (bits & up) | ((bits ^ kSign) & down) | (kSign & ~(up | down));
      double step;
      std::memcpy(&step, &step_bits, sizeof step);
      total += step;
      out[i] = total;
    }
  });
}

void mfi_into(std::span<const double> high, std::span<const double> low, std::span<const double> close,
              std::span<const double> volume, std::size_t window, std::span<double> out) {
  detail::require_window(window);
  by_stretches_checked<4, 1>({high, low, close, volume}, {out}, [&](std::size_t a, std::size_t b, auto& check) {
    const std::size_t len = b - a;
    double* o = out.data() + a;
    const double *h = high.data() + a, *l = low.data() + a, *c = close.data() + a, *v = volume.data() + a;
    if (len <= window) {
      for (const double* col : {h, l, c, v}) see_all({col, len}, check);
      fill_missing(o, len);
      return;
    }
    fill_missing(o, window);
    Scratch tp(len);
    for (std::size_t i = 0; i < len; ++i) {
      check.see(h[i]);
      check.see(l[i]);
      check.see(c[i]);
      check.see(v[i]);
      tp[i] = typical_price(h[i], l[i], c[i]);
    }
    // Money flow of bar i (i >= 1), signed by the move of the typical price:
    // positive or negative, the other side 0.
    auto flow = [&](std::size_t i, double& pos, double& neg) {
      const double f = tp[i] * v[i];
      pos = or_zero(tp[i] > tp[i - 1], f);
      neg = or_zero(tp[i] < tp[i - 1], f);
    };
    // Running sums; a side with no flow left in the window is exactly 0, so
    // rounding residue never passes for money flow.
    double pos_sum = 0.0, neg_sum = 0.0;
    std::ptrdiff_t pos_count = 0, neg_count = 0;
    auto settle = [&] {
      if (pos_count == 0) pos_sum = 0.0;
      if (neg_count == 0) neg_sum = 0.0;
    };
    for (std::size_t i = 1; i <= window; ++i) {
      double p, q;
      flow(i, p, q);
      pos_sum += p;
      neg_sum += q;
      pos_count += p != 0.0;
      neg_count += q != 0.0;
      settle();
    }
    for (std::size_t i = window; i < len; ++i) {
      if (i > window) {
        double p, q;
        flow(i - window, p, q);
        pos_sum -= p;
        neg_sum -= q;
        pos_count -= p != 0.0;
        neg_count -= q != 0.0;
        settle();
        flow(i, p, q);
        pos_sum += p;
        neg_sum += q;
        pos_count += p != 0.0;
        neg_count += q != 0.0;
        settle();
      }
      const double total = pos_sum + neg_sum;
      o[i] = or_missing(total != 0.0, 100.0 * (pos_sum / total));
    }
  });
}

// ---- the column forms -------------------------------------------------------

namespace {

Column column(std::size_t n) { return Column(n); }

}  // namespace

Column sma(const Column& close, std::size_t window) {
  Column out = column(close.size());
  sma_into(close, window, out);
  return out;
}

Column ema(const Column& close, std::size_t window) {
  Column out = column(close.size());
  ema_into(close, window, out);
  return out;
}

Column rsi(const Column& close, std::size_t window) {
  Column out = column(close.size());
  rsi_into(close, window, out);
  return out;
}

Stochastic stochastic(const Column& high, const Column& low, const Column& close, std::size_t window,
                      std::size_t smooth_window) {
  Stochastic s{column(close.size()), column(close.size())};
  stochastic_into(high, low, close, window, smooth_window, s.k, s.d);
  return s;
}

Macd macd(const Column& close, std::size_t fast, std::size_t slow, std::size_t signal) {
  const std::size_t n = close.size();
  Macd m{column(n), column(n), column(n)};
  macd_into(close, fast, slow, signal, m.macd, m.signal, m.histogram);
  return m;
}

Column roc(const Column& close, std::size_t window) {
  Column out = column(close.size());
  roc_into(close, window, out);
  return out;
}

Column cci(const Column& high, const Column& low, const Column& close, std::size_t window, double constant) {
  Column out = column(close.size());
  cci_into(high, low, close, window, constant, out);
  return out;
}

Column williams_r(const Column& high, const Column& low, const Column& close, std::size_t lookback) {
  Column out = column(close.size());
  williams_r_into(high, low, close, lookback, out);
  return out;
}

Column awesome_oscillator(const Column& high, const Column& low, std::size_t fast, std::size_t slow) {
  Column out = column(high.size());
  awesome_oscillator_into(high, low, fast, slow, out);
  return out;
}

Column true_range(const Column& high, const Column& low, const Column& close) {
  Column out = column(close.size());
  true_range_into(high, low, close, out);
  return out;
}

Column atr(const Column& high, const Column& low, const Column& close, std::size_t window) {
  Column out = column(close.size());
  atr_into(high, low, close, window, out);
  return out;
}

Bollinger bollinger(const Column& close, std::size_t window, double num_std) {
  const std::size_t n = close.size();
  Bollinger bb{column(n), column(n), column(n), column(n), column(n)};
  bollinger_into(close, window, num_std, bb.upper, bb.middle, bb.lower, bb.width, bb.percent_b);
  return bb;
}

Keltner keltner(const Column& high, const Column& low, const Column& close, std::size_t window,
                std::size_t atr_window, double multiplier) {
  const std::size_t n = close.size();
  Keltner kc{column(n), column(n), column(n)};
  keltner_into(high, low, close, window, atr_window, multiplier, kc.upper, kc.middle, kc.lower);
  return kc;
}

Donchian donchian(const Column& high, const Column& low, std::size_t window) {
  const std::size_t n = high.size();
  Donchian dc{column(n), column(n), column(n)};
  donchian_into(high, low, window, dc.upper, dc.middle, dc.lower);
  return dc;
}

Adx adx(const Column& high, const Column& low, const Column& close, std::size_t window) {
  const std::size_t n = close.size();
  Adx r{column(n), column(n), column(n)};
  adx_into(high, low, close, window, r.adx, r.plus_di, r.minus_di);
  return r;
}

Column obv(const Column& close, const Column& volume) {
  Column out = column(close.size());
  obv_into(close, volume, out);
  return out;
}

Column mfi(const Column& high, const Column& low, const Column& close, const Column& volume, std::size_t window) {
  Column out = column(close.size());
  mfi_into(high, low, close, volume, window, out);
  return out;
}

}  // namespace corvantis::ta

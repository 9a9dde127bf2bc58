#include "platform/ta/rolling.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>
#include <stdexcept>
#include <string>

#include "platform/ta/kernels.h"

namespace corvantis::ta {

namespace detail {

namespace {

struct ScratchPool {
  std::vector<std::vector<double>> free;
  std::size_t created = 0;
};

ScratchPool& scratch_pool() {
  thread_local ScratchPool pool;
  return pool;
}

// Kahan-compensated running total: adding and removing values for 100,000
// rows leaves no visible drift.
struct RunningSum {
  double sum = 0.0;
  double comp = 0.0;
  void add(double v) {
    const double y = v - comp;
    const double t = sum + y;
    comp = (t - sum) - y;
    sum = t;
  }
  void remove(double v) { add(-v); }
};

// What a window holds besides finite numbers, and how long the current run
// of one repeated value is (a window of one repeated value has exactly that
// value as its mean and exactly 0 as its variance, whatever rounding says).
struct WindowCounts {
  std::size_t nan = 0, pos_inf = 0, neg_inf = 0, negative = 0;
  std::size_t run = 0;
  double last = 0.0;

  // Returns true when v is a finite number the caller should accumulate.
  bool add(double v) {
    if (std::isnan(v)) {
      ++nan;
      run = 0;
      return false;
    }
    run = (run > 0 && v == last) ? run + 1 : 1;
    last = v;
    if (std::isinf(v)) {
      ++(v > 0 ? pos_inf : neg_inf);
      return false;
    }
    if (v < 0) ++negative;
    return true;
  }
  bool remove(double v) {
    if (std::isnan(v)) {
      --nan;
      return false;
    }
    if (std::isinf(v)) {
      --(v > 0 ? pos_inf : neg_inf);
      return false;
    }
    if (v < 0) --negative;
    return true;
  }
  // The sum of a window with infinities in it, or NaN when it has none.
  double infinite_sum() const {
    if (pos_inf > 0 && neg_inf > 0) return kNaN;
    if (pos_inf > 0) return std::numeric_limits<double>::infinity();
    if (neg_inf > 0) return -std::numeric_limits<double>::infinity();
    return kNaN;
  }
};

template <class Emit>
void sum_windows(std::span<const double> x, std::size_t window, std::span<double> out, Emit emit) {
  RunningSum s;
  WindowCounts counts;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (counts.add(x[i])) s.add(x[i]);
    if (i >= window && counts.remove(x[i - window])) s.remove(x[i - window]);
    if (i + 1 < window || counts.nan > 0) {
      out[i] = kNaN;
    } else if (counts.pos_inf + counts.neg_inf > 0) {
      out[i] = emit(counts.infinite_sum(), counts, true);
    } else {
      out[i] = emit(s.sum, counts, false);
    }
  }
}

// Sliding maximum or minimum in blocks of `window` rows (van Herk / Gil and
// Werman): a window covers the tail of one block and the head of the next,
// so its extreme combines a running extreme from the block's end backwards
// with one from the next block's start forwards. Three comparisons per row
// and no branch that depends on the data. `pick(older, newer)` keeps the
// newer value unless the older one is strictly better, so that among equal
// extremes the newest is the one reported (-0.0 and 0.0 tie).
//
// The backward extremes are stored in `out` shifted by window - 1 rows, at
// the row whose window starts where they start, and the forward pass
// combines them in place. A window holding a NaN gets a wrong value here;
// the caller blanks those windows.
template <class Pick>
void extreme_blocks(const double* x, std::size_t n, std::size_t window, double* out, Pick pick) {
  if (n < window) {
    fill_missing(out, n);
    return;
  }
  const std::size_t last_start = n - window;  // the last window's first row
  for (std::size_t b = 0; b <= last_start; b += window) {
    const std::size_t e = std::min(b + window, n);
    double run = x[e - 1];
    std::size_t j = e - 1;
    // Rows past the last window start only feed the running value.
    for (; j > last_start; --j) run = pick(x[j - 1], run);
    out[j + window - 1] = run;
    for (; j > b; --j) {
      run = pick(x[j - 1], run);
      out[j - 1 + window - 1] = run;
    }
  }
  fill_missing(out, window - 1);
  for (std::size_t b = 0; b < n; b += window) {
    const std::size_t e = std::min(b + window, n);
    double run = x[b];
    std::size_t i = b;
    for (;;) {
      if (i >= window - 1) out[i] = pick(out[i], run);
      if (++i == e) break;
      run = pick(run, x[i]);
    }
  }
}

// Missing wherever the window ending on the row holds a NaN.
void blank_missing_windows(const double* x, std::size_t n, std::size_t window, double* out) {
  std::size_t nan_count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    nan_count += std::isnan(x[i]) ? 1 : 0;
    if (i >= window) nan_count -= std::isnan(x[i - window]) ? 1 : 0;
    if (nan_count > 0) out[i] = kNaN;
  }
}

constexpr auto pick_max = [](double older, double newer) { return older > newer ? older : newer; };
constexpr auto pick_min = [](double older, double newer) { return older < newer ? older : newer; };

template <class Pick>
void extreme(std::span<const double> x, std::size_t window, std::span<double> out, Pick pick) {
  extreme_blocks(x.data(), x.size(), window, out.data(), pick);
  if (!no_missing(x.data(), x.size())) blank_missing_windows(x.data(), x.size(), window, out.data());
}

// Kahan-compensated rolling sum over finite values only: the same steps as
// sum_windows takes on them, without the bookkeeping for missing and
// infinite values.
struct FiniteWindow {
  RunningSum s;
  std::size_t run = 0;  // rows of one repeated value ending on the row
  double last = 0.0;
  std::size_t negative = 0;

  // Takes in row i of x and lets row i - window go.
  void step(const double* x, std::size_t i, std::size_t window) {
    const double v = x[i];
    run = (run > 0 && v == last) ? run + 1 : 1;
    last = v;
    negative += v < 0 ? 1 : 0;
    s.add(v);
    if (i >= window) {
      const double old = x[i - window];
      negative -= old < 0 ? 1 : 0;
      s.remove(old);
    }
  }
};

template <class Emit>
void sum_windows_finite(const double* x, std::size_t n, std::size_t window, double* out, Emit emit) {
  FiniteWindow w;
  for (std::size_t i = 0; i < n; ++i) {
    w.step(x, i, window);
    out[i] = i + 1 < window ? kNaN : emit(w.s.sum, w.run, w.last, w.negative);
  }
}

// The mean of a full window of finite values from its running sum, the
// length of the run of one repeated value that ends on the row, that value
// and how many of the window's values are negative.
inline double finite_window_mean(double sum, double count, std::size_t window, std::size_t run,
                                 double last, std::size_t negative) {
  if (run >= window) return last;
  const double m = sum / count;
  // Rounding must not turn a mean of non-negative values negative.
  return (negative == 0 && m < 0.0) ? 0.0 : m;
}

// How many rows at the start of x are missing (an indicator's warm-up).
inline std::size_t leading_missing(const double* x, std::size_t n) {
  std::size_t i = 0;
  while (i < n && std::isnan(x[i])) ++i;
  return i;
}

// One column of rolling_means_into: the state and the steps of
// sum_windows_finite with the mean, one row at a time, for the rows from
// `start` on (x and out point at that row; the rows before it are missing).
struct MeanLane {
  const double* x = nullptr;
  double* out = nullptr;
  std::size_t rows = 0;  // the whole column's
  std::size_t start = 0;
  std::size_t window = 1;
  double count = 1.0;
  FiniteWindow w;

  void row(std::size_t i) {
    w.step(x, i, window);
    out[i] = i + 1 < window ? kNaN : finite_window_mean(w.s.sum, count, window, w.run, w.last, w.negative);
  }
  void row_of_column(std::size_t i) {
    if (i >= start) row(i - start);
  }
};

// K columns of one length advanced row by row; the lanes are copied into
// locals so that their running sums stay in registers.
template <std::size_t K>
void mean_lanes(const MeanLane* from) {
  std::array<MeanLane, K> lanes;
  std::copy(from, from + K, lanes.begin());
  const std::size_t n = lanes[0].rows;
  for (std::size_t i = 0; i < n; ++i) {
    [&]<std::size_t... k>(std::index_sequence<k...>) {
      (lanes[k].row_of_column(i), ...);
    }(std::make_index_sequence<K>{});
  }
}

void run_mean_lanes(const MeanLane* lanes, std::size_t count) {
  switch (count) {
    case 1: return mean_lanes<1>(lanes);
    case 2: return mean_lanes<2>(lanes);
    case 3: return mean_lanes<3>(lanes);
    case 4: return mean_lanes<4>(lanes);
    default: return;
  }
}

}  // namespace

void require_window(std::size_t window) {
  if (window == 0) throw std::invalid_argument("window must be at least 1");
}

void require_rows(std::size_t n, std::size_t out_rows) {
  if (out_rows != n)
    throw std::invalid_argument("output has " + std::to_string(out_rows) + " rows, the input " + std::to_string(n));
}

void rolling_sum(std::span<const double> x, std::size_t window, std::span<double> out) {
  if (all_finite(x.data(), x.size())) {
    sum_windows_finite(x.data(), x.size(), window, out.data(),
                       [](double s, std::size_t, double, std::size_t) { return s; });
    return;
  }
  sum_windows(x, window, out, [](double s, const WindowCounts&, bool) { return s; });
}

void rolling_mean(std::span<const double> x, std::size_t window, std::span<double> out) {
  const double n = static_cast<double>(window);
  // Missing values that only lead the column (an indicator's warm-up) never
  // enter the sum and blank the windows that hold them: the finite path runs
  // on the rest with the same steps.
  const std::size_t start = leading_missing(x.data(), x.size());
  if (all_finite(x.data() + start, x.size() - start)) {
    fill_missing(out.data(), start);
    sum_windows_finite(x.data() + start, x.size() - start, window, out.data() + start,
                       [n, window](double s, std::size_t run, double last, std::size_t negative) {
                         return finite_window_mean(s, n, window, run, last, negative);
                       });
    return;
  }
  sum_windows(x, window, out, [n, window](double s, const WindowCounts& c, bool infinite) {
    if (infinite) return s;
    return finite_window_mean(s, n, window, c.run, c.last, c.negative);
  });
}

void rolling_var(std::span<const double> x, std::size_t window, std::size_t ddof,
                 std::span<double> out) {
  // Sums of the values less a shift k and of their squares. With k near the
  // window's mean the two sums barely cancel; every `window` rows k moves to
  // the current mean and both sums are computed afresh (a two-pass step), so
  // rounding neither piles up over long series nor suffers from the price
  // level (amortised O(1) per row).
  double k = 0.0, s1 = 0.0, s2 = 0.0;
  std::size_t n = 0;
  WindowCounts counts;
  auto recentre = [&](std::size_t end) {
    const std::size_t first = end + 1 - std::min(window, end + 1);
    double total = 0.0;
    std::size_t m = 0;
    for (std::size_t j = first; j <= end; ++j) {
      if (std::isfinite(x[j])) {
        total += x[j];
        ++m;
      }
    }
    k = m > 0 ? total / static_cast<double>(m) : 0.0;
    s1 = 0.0;
    s2 = 0.0;
    for (std::size_t j = first; j <= end; ++j) {
      if (!std::isfinite(x[j])) continue;
      const double d = x[j] - k;
      s1 += d;
      s2 += d * d;
    }
  };
  std::size_t since_recentre = 0;
  if (all_finite(x.data(), x.size())) {
    // The same steps without the bookkeeping for missing and infinite values.
    const double divisor = window > ddof ? static_cast<double>(window - ddof) : 0.0;
    const double count = static_cast<double>(window);
    shifted_sums(x.data(), x.size(), window, [&](std::size_t i, double t1, double t2, std::size_t start) {
      if (i + 1 < window || window <= ddof) {
        out[i] = kNaN;
      } else if (start + window <= i + 1) {
        out[i] = 0.0;
      } else {
        const double m2 = t2 - t1 * (t1 / count);
        out[i] = std::max(0.0, m2 / divisor);
      }
    });
    return;
  }
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (counts.add(x[i])) {
      ++n;
      const double d = x[i] - k;
      s1 += d;
      s2 += d * d;
    }
    if (i >= window && counts.remove(x[i - window])) {
      --n;
      const double d = x[i - window] - k;
      s1 -= d;
      s2 -= d * d;
    }
    if (++since_recentre >= window) {
      recentre(i);
      since_recentre = 0;
    }
    if (i + 1 < window || counts.nan > 0 || window <= ddof) {
      out[i] = kNaN;
    } else if (counts.pos_inf + counts.neg_inf > 0) {
      out[i] = kNaN;
    } else if (counts.run >= window) {
      out[i] = 0.0;
    } else {
      const double m2 = s2 - s1 * (s1 / static_cast<double>(n));
      out[i] = std::max(0.0, m2 / static_cast<double>(window - ddof));
    }
  }
}

void rolling_min(std::span<const double> x, std::size_t window, std::span<double> out) {
  extreme(x, window, out, pick_min);
}

void rolling_max(std::span<const double> x, std::size_t window, std::span<double> out) {
  extreme(x, window, out, pick_max);
}

Scratch::Scratch(std::size_t n) : size_(n) {
  auto& pool = scratch_pool();
  if (pool.free.empty()) {
    // Room to take every buffer back without allocating in a destructor.
    pool.free.reserve(++pool.created);
  } else {
    buffer_ = std::move(pool.free.back());
    pool.free.pop_back();
  }
  if (buffer_.size() < n) buffer_.resize(n);
}

Scratch::~Scratch() { scratch_pool().free.push_back(std::move(buffer_)); }

}  // namespace detail

namespace {

template <class Kernel>
void run_into(std::span<const double> x, std::size_t window, std::span<double> out, Kernel kernel) {
  detail::require_window(window);
  detail::require_rows(x.size(), out.size());
  kernel(x, window, out);
}

template <class Kernel>
Column run(const Column& x, std::size_t window, Kernel kernel) {
  Column out(x.size());
  run_into(x, window, out, kernel);
  return out;
}

}  // namespace

void rolling_sum_into(std::span<const double> x, std::size_t window, std::span<double> out) {
  run_into(x, window, out, detail::rolling_sum);
}
void rolling_mean_into(std::span<const double> x, std::size_t window, std::span<double> out) {
  run_into(x, window, out, detail::rolling_mean);
}
void rolling_min_into(std::span<const double> x, std::size_t window, std::span<double> out) {
  run_into(x, window, out, detail::rolling_min);
}
void rolling_max_into(std::span<const double> x, std::size_t window, std::span<double> out) {
  run_into(x, window, out, detail::rolling_max);
}
void rolling_means_into(std::span<const RollingMeanJob> jobs) {
  for (const RollingMeanJob& job : jobs) {
    detail::require_window(job.window);
    detail::require_rows(job.x.size(), job.out.size());
  }
  // Up to four columns of one length at a time (more lanes than that would
  // no longer fit in registers), each finite after its leading missing rows;
  // a column with other missing or infinite values takes the single-column
  // path.
  constexpr std::size_t kLanes = 4;
  std::array<detail::MeanLane, kLanes> pending;
  std::size_t count = 0;
  const auto flush = [&] {
    detail::run_mean_lanes(pending.data(), count);
    count = 0;
  };
  for (const RollingMeanJob& job : jobs) {
    const std::size_t rows = job.x.size();
    const std::size_t start = detail::leading_missing(job.x.data(), rows);
    if (!detail::all_finite(job.x.data() + start, rows - start)) {
      detail::rolling_mean(job.x, job.window, job.out);
      continue;
    }
    if (count > 0 && pending[0].rows != rows) flush();
    detail::fill_missing(job.out.data(), start);
    detail::MeanLane& lane = pending[count++];
    lane = detail::MeanLane{};
    lane.x = job.x.data() + start;
    lane.out = job.out.data() + start;
    lane.rows = rows;
    lane.start = start;
    lane.window = job.window;
    lane.count = static_cast<double>(job.window);
    if (count == kLanes) flush();
  }
  flush();
}

void rolling_var_into(std::span<const double> x, std::size_t window, std::size_t ddof, std::span<double> out) {
  detail::require_window(window);
  detail::require_rows(x.size(), out.size());
  detail::rolling_var(x, window, ddof, out);
}
void rolling_std_into(std::span<const double> x, std::size_t window, std::size_t ddof, std::span<double> out) {
  rolling_var_into(x, window, ddof, out);
  for (double& v : out) v = std::sqrt(v);
}

Column rolling_sum(const Column& x, std::size_t window) { return run(x, window, detail::rolling_sum); }
Column rolling_mean(const Column& x, std::size_t window) { return run(x, window, detail::rolling_mean); }
Column rolling_min(const Column& x, std::size_t window) { return run(x, window, detail::rolling_min); }
Column rolling_max(const Column& x, std::size_t window) { return run(x, window, detail::rolling_max); }

Column rolling_var(const Column& x, std::size_t window, std::size_t ddof) {
  Column out(x.size());
  rolling_var_into(x, window, ddof, out);
  return out;
}

Column rolling_std(const Column& x, std::size_t window, std::size_t ddof) {
  Column out(x.size());
  rolling_std_into(x, window, ddof, out);
  return out;
}

namespace {

// Calls f(first row, value count) for every full window without a missing value.
template <class F>
void for_full_windows(const Column& x, std::size_t window, F f) {
  std::size_t nan_count = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::isnan(x[i])) ++nan_count;
    if (i >= window && std::isnan(x[i - window])) --nan_count;
    if (i + 1 >= window && nan_count == 0) f(i + 1 - window, i);
  }
}

}  // namespace

Column rolling_apply(const Column& x, std::size_t window,
                     const std::function<double(std::span<const double>)>& f) {
  detail::require_window(window);
  Column out = nan_column(x.size());
  for_full_windows(x, window, [&](std::size_t first, std::size_t row) {
    out[row] = f(std::span<const double>(x.data() + first, window));
  });
  return out;
}

namespace {

// How many of n values are below v and how many equal to it, counted two at
// a time without a branch.
void count_below_and_equal(const double* values, std::size_t n, double v, double& below, double& equal) {
  using detail::M2;
  using detail::V2;
  const V2 vv = {v, v};
  M2 lt = {0, 0}, eq = {0, 0}, lt2 = {0, 0}, eq2 = {0, 0};
  std::size_t j = 0;
  // Eight values a step in two sets of counts.
  for (; j + 8 <= n; j += 8) {
    const V2 w0 = detail::load2(values + j), w1 = detail::load2(values + j + 2);
    const V2 w2 = detail::load2(values + j + 4), w3 = detail::load2(values + j + 6);
    lt -= w0 < vv;
    eq -= w0 == vv;
    lt2 -= w1 < vv;
    eq2 -= w1 == vv;
    lt -= w2 < vv;
    eq -= w2 == vv;
    lt2 -= w3 < vv;
    eq2 -= w3 == vv;
  }
  lt += lt2;
  eq += eq2;
  for (; j + 2 <= n; j += 2) {
    const V2 w = detail::load2(values + j);
    lt -= w < vv;
    eq -= w == vv;
  }
  std::int64_t l = lt[0] + lt[1], e = eq[0] + eq[1];
  if (j < n) {
    l += values[j] < v ? 1 : 0;
    e += values[j] == v ? 1 : 0;
  }
  below = static_cast<double>(l);
  equal = static_cast<double>(e);
}

}  // namespace

Column rolling_percentile_rank(const Column& x, std::size_t window) {
  detail::require_window(window);
  Column out = nan_column(x.size());
  const double n = static_cast<double>(window);
  // Ties share the mean of ranks less + 1 .. less + equal.
  auto rank = [n](double less, double equal) { return (less + (equal + 1.0) / 2.0) / n; };
  if (window <= 256) {
    // Short windows: count directly, which beats keeping them sorted.
    std::size_t nan_count = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (std::isnan(x[i])) ++nan_count;
      if (i >= window && std::isnan(x[i - window])) --nan_count;
      if (i + 1 < window || nan_count > 0) continue;
      double less, equal;
      count_below_and_equal(x.data() + (i + 1 - window), window, x[i], less, equal);
      out[i] = rank(less, equal);
    }
    return out;
  }
  // The window's numbers kept in order: each row inserts one value and
  // removes one (a short move), and the rank is two binary searches.
  std::vector<double> sorted;
  sorted.reserve(window + 1);
  std::size_t nan_count = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double v = x[i];
    if (std::isnan(v)) ++nan_count;
    else sorted.insert(std::upper_bound(sorted.begin(), sorted.end(), v), v);
    if (i >= window) {
      const double old = x[i - window];
      if (std::isnan(old)) --nan_count;
      else sorted.erase(std::lower_bound(sorted.begin(), sorted.end(), old));
    }
    if (i + 1 < window || nan_count > 0) continue;
    const auto lo = std::lower_bound(sorted.begin(), sorted.end(), v);
    const auto hi = std::upper_bound(lo, sorted.end(), v);
    out[i] = rank(static_cast<double>(lo - sorted.begin()), static_cast<double>(hi - lo));
  }
  return out;
}

Column shift(const Column& x, std::ptrdiff_t periods) {
  const auto n = static_cast<std::ptrdiff_t>(x.size());
  Column out = nan_column(x.size());
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    const std::ptrdiff_t from = i - periods;
    if (from >= 0 && from < n) out[static_cast<std::size_t>(i)] = x[static_cast<std::size_t>(from)];
  }
  return out;
}

namespace {

// f(x[t], x[t - periods]) on every row that has both, missing elsewhere.
template <class F>
Column lagged(const Column& x, std::ptrdiff_t periods, F f) {
  const auto n = static_cast<std::ptrdiff_t>(x.size());
  Column out = nan_column(x.size());
  const std::ptrdiff_t from = std::clamp<std::ptrdiff_t>(periods, 0, n);
  const std::ptrdiff_t to = std::clamp<std::ptrdiff_t>(n + periods, 0, n);
  for (std::ptrdiff_t i = from; i < to; ++i) {
    out[static_cast<std::size_t>(i)] = f(x[static_cast<std::size_t>(i)], x[static_cast<std::size_t>(i - periods)]);
  }
  return out;
}

}  // namespace

Column diff(const Column& x, std::ptrdiff_t periods) {
  return lagged(x, periods, [](double now, double before) { return now - before; });
}

Column pct_change(const Column& x, std::ptrdiff_t periods) {
  return lagged(x, periods, [](double now, double before) { return now / before - 1.0; });
}

Column cumsum(const Column& x) {
  Column out(x.size());
  double total = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::isnan(x[i])) {
      out[i] = kNaN;
      continue;
    }
    total += x[i];
    out[i] = total;
  }
  return out;
}

double alpha_from_span(double span) {
  if (!(span >= 1.0)) throw std::invalid_argument("span must be at least 1");
  return 2.0 / (span + 1.0);
}

double alpha_from_com(double com) {
  if (!(com >= 0.0)) throw std::invalid_argument("centre of mass must be at least 0");
  return 1.0 / (1.0 + com);
}

namespace {

// One pass for both forms. The weight of the running mean decays by
// (1 - alpha) per row, missing rows included; a new number enters with
// weight 1 (adjusted: the weights keep adding up) or alpha (recursive: the
// running mean counts as weight 1 again afterwards).
Column ewm(const Column& x, double alpha, std::size_t min_periods, bool adjusted) {
  if (!(alpha > 0.0 && alpha <= 1.0)) throw std::invalid_argument("alpha must lie in (0, 1]");
  const double decay = 1.0 - alpha;
  const double new_weight = adjusted ? 1.0 : alpha;
  Column out(x.size());
  double mean = kNaN;
  double old_weight = 1.0;
  std::size_t seen = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double v = x[i];
    const bool number = !std::isnan(v);
    seen += number ? 1 : 0;
    if (std::isnan(mean)) {
      if (number) {
        mean = v;
        old_weight = 1.0;
      }
    } else {
      old_weight *= decay;
      if (number) {
        if (mean != v) mean = (old_weight * mean + new_weight * v) / (old_weight + new_weight);
        old_weight = adjusted ? old_weight + new_weight : 1.0;
      }
    }
    out[i] = seen >= std::max<std::size_t>(min_periods, 1) ? mean : kNaN;
  }
  return out;
}

}  // namespace

Column ewm_mean_adjusted(const Column& x, double alpha, std::size_t min_periods) {
  return ewm(x, alpha, min_periods, true);
}

Column ewm_mean_recursive(const Column& x, double alpha, std::size_t min_periods) {
  return ewm(x, alpha, min_periods, false);
}

}  // namespace corvantis::ta

#include "platform/ta/rolling.h"

#include <algorithm>
#include <array>
#include <optional>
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

// The running total pandas keeps for a rolling sum or mean: Kahan
// compensation with one correction for the values that enter the window and
// another for those that leave it, and each row removes before it adds. The
// features the models were trained on came out of exactly these steps, so
// they are kept operation for operation: a different order differs from
// them in the last place on a fifth of the rows of a price series. The two
// corrections are also two short chains instead of one long one.
// T is a double, or a vector of two for two columns side by side.
template <class T>
struct BasicRunningSum {
  T sum{};
  T add_comp{};
  T remove_comp{};
  void add(T v) {
    const T y = v - add_comp;
    const T t = sum + y;
    add_comp = t - sum - y;
    sum = t;
  }
  void remove(T v) {
    const T y = -v - remove_comp;
    const T t = sum + y;
    remove_comp = t - sum - y;
    sum = t;
  }
};
using RunningSum = BasicRunningSum<double>;

// The length of the run of one repeated value after v follows `last`: one
// more when it repeats it, else 1 (a run of 0, nothing before, gives 1).
// Branch-free: on real prices repeats come at random.
inline std::size_t next_run(std::size_t run, double v, double last) {
  const std::size_t repeats = v == last ? 1 : 0;
  return (run & (0 - repeats)) + 1;
}

// A missing or infinite value counts as missing, as pandas turns infinities
// into missing values before any window statistic.
inline bool usable(double v) { return std::isfinite(v); }

// How many of the window's values are missing and negative (by the sign bit,
// so -0.0 counts), and how long the run of one repeated value is that ends
// on the row's value (missing values neither extend nor break it). A window
// of one repeated value has exactly that value as its mean, n times it as
// its sum and exactly 0 as its variance, whatever rounding says.
struct WindowCounts {
  std::size_t missing = 0, negative = 0;
  std::size_t run = 0;
  double last = 0.0;

  // Returns true when v is a number the caller should accumulate.
  bool add(double v) {
    if (!usable(v)) {
      ++missing;
      return false;
    }
    run = next_run(run, v, last);
    last = v;
    negative += std::signbit(v) ? 1 : 0;
    return true;
  }
  bool remove(double v) {
    if (!usable(v)) {
      --missing;
      return false;
    }
    negative -= std::signbit(v) ? 1 : 0;
    return true;
  }
};

// The sum of a full window of numbers from its running total.
inline double window_sum(double sum, double count, std::size_t window, std::size_t run, double last) {
  return run >= window ? last * count : sum;
}

// The mean of a full window of numbers from its running total (or the
// total divided by the count), the run of one repeated value that ends on
// the row, that value and how many of the window's values are negative.
inline double mean_of(double m, std::size_t window, std::size_t run, double last, std::size_t negative) {
  if (run >= window) return last;
  // Rounding must not give a mean of values of one sign the other sign.
  if (negative == 0 && m < 0.0) return 0.0;
  if (negative == window && m > 0.0) return 0.0;
  return m;
}
inline double window_mean(double sum, double count, std::size_t window, std::size_t run, double last,
                          std::size_t negative) {
  return mean_of(sum / count, window, run, last, negative);
}

// Emit(sum, counts) for every full window without a missing value.
template <class Emit>
void sum_windows(std::span<const double> x, std::size_t window, std::span<double> out, Emit emit) {
  RunningSum s;
  WindowCounts counts;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (i >= window && counts.remove(x[i - window])) s.remove(x[i - window]);
    if (counts.add(x[i])) s.add(x[i]);
    out[i] = (i + 1 < window || counts.missing > 0) ? kNaN : emit(s.sum, counts);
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

// One column's window of finite values: the running total and the
// bookkeeping of pandas' rules, as sum_windows keeps them.
struct FiniteWindow {
  RunningSum s;
  std::size_t run = 0;  // rows of one repeated value ending on the row
  double last = 0.0;
  std::size_t negative = 0;

  void drop(double old) {
    negative -= std::signbit(old) ? 1 : 0;
    s.remove(old);
  }
  void take(double v) {
    run = next_run(run, v, last);
    last = v;
    negative += std::signbit(v) ? 1 : 0;
    s.add(v);
  }
};

// The steps of sum_windows over finite values; the rows of the first window
// only take a value in, the later ones let one go first.
template <class Emit>
void sum_windows_finite(const double* x, std::size_t n, std::size_t window, double* out, Emit emit) {
  FiniteWindow w;
  const std::size_t head = std::min(n, window - 1);
  for (std::size_t i = 0; i < head; ++i) {
    w.take(x[i]);
    out[i] = kNaN;
  }
  if (head == n) return;
  w.take(x[head]);
  out[head] = emit(w);
  for (std::size_t i = window; i < n; ++i) {
    w.drop(x[i - window]);
    w.take(x[i]);
    out[i] = emit(w);
  }
}

// How many rows at the start of x are missing (an indicator's warm-up).
inline std::size_t leading_missing(const double* x, std::size_t n) {
  std::size_t i = 0;
  while (i < n && std::isnan(x[i])) ++i;
  return i;
}

// Columns handed in one at a time go to `pair(a, b, steady)` two of one
// length at a time, `steady` the first row from which both windows let a
// value go on every row; a column without a partner of its length, or a
// pair without such a row, runs on its own (`all()`).
template <class Column, class Pair>
class Pairs {
 public:
  explicit Pairs(Pair pair) : pair_(pair) {}
  void add(const Column& c) {
    if (!pending_) {
      pending_ = c;
      return;
    }
    if (pending_->rows() != c.rows()) {
      pending_->all();
      pending_ = c;
      return;
    }
    const std::size_t steady = std::max(pending_->start + pending_->window, c.start + c.window);
    if (steady < c.rows()) {
      pair_(*pending_, c, steady);
    } else {
      pending_->all();
      c.all();
    }
    pending_.reset();
  }
  void finish() {
    if (pending_) pending_->all();
    pending_.reset();
  }

 private:
  Pair pair_;
  std::optional<Column> pending_;
};

// One column of rolling_means_into, finite from row `start` on (the rows
// before it are missing).
struct MeanColumn {
  const double* x = nullptr;
  double* out = nullptr;
  std::size_t length = 0;
  std::size_t start = 0;
  std::size_t window = 1;
  double count = 1.0;

  std::size_t rows() const { return length; }

  double mean(const FiniteWindow& w) const { return window_mean(w.s.sum, count, window, w.run, w.last, w.negative); }
  void all() const {
    fill_missing(out, start);
    sum_windows_finite(x + start, length - start, window, out + start, [this](const FiniteWindow& w) { return mean(w); });
  }
  // Column rows up to `to` (exclusive), one at a time.
  void rows_up_to(FiniteWindow& w, std::size_t to) const {
    fill_missing(out, std::min(start, to));
    for (std::size_t i = start; i < to; ++i) {
      if (i >= start + window) w.drop(x[i - window]);
      w.take(x[i]);
      out[i] = i + 1 < start + window ? kNaN : mean(w);
    }
  }
};

// Two columns of one length side by side: the two running totals travel in
// the two lanes of a vector (SSE2 on x86-64), whose additions and divisions
// round exactly as scalar ones do, so each lane's bits are those of the
// column on its own; one chain of dependent additions then serves both. The
// rows before `steady` run one column at a time.
void mean_pair(const MeanColumn& a, const MeanColumn& b, std::size_t steady) {
  const std::size_t n = a.rows();
  FiniteWindow wa, wb;
  a.rows_up_to(wa, steady);
  b.rows_up_to(wb, steady);
  BasicRunningSum<V2> s{{wa.s.sum, wb.s.sum}, {wa.s.add_comp, wb.s.add_comp}, {wa.s.remove_comp, wb.s.remove_comp}};
  const V2 count = {a.count, b.count};
  std::size_t run_a = wa.run, run_b = wb.run, negative_a = wa.negative, negative_b = wb.negative;
  double last_a = wa.last, last_b = wb.last;
  const double *xa = a.x, *xb = b.x;
  const std::size_t window_a = a.window, window_b = b.window;
  for (std::size_t i = steady; i < n; ++i) {
    const double old_a = xa[i - window_a], old_b = xb[i - window_b];
    negative_a -= std::signbit(old_a) ? 1 : 0;
    negative_b -= std::signbit(old_b) ? 1 : 0;
    s.remove(V2{old_a, old_b});
    const double va = xa[i], vb = xb[i];
    run_a = next_run(run_a, va, last_a);
    run_b = next_run(run_b, vb, last_b);
    last_a = va;
    last_b = vb;
    negative_a += std::signbit(va) ? 1 : 0;
    negative_b += std::signbit(vb) ? 1 : 0;
    s.add(V2{va, vb});
    const V2 m = s.sum / count;
    a.out[i] = mean_of(m[0], window_a, run_a, va, negative_a);
    b.out[i] = mean_of(m[1], window_b, run_b, vb, negative_b);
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

// Missing values that only lead the column (an indicator's warm-up) never
// enter the sums and blank the windows that hold them: the finite path runs
// on the rest with the same steps.
template <class FiniteEmit, class Emit>
void sum_or_mean(std::span<const double> x, std::size_t window, std::span<double> out, FiniteEmit finite_emit,
                 Emit emit) {
  const std::size_t start = leading_missing(x.data(), x.size());
  if (all_finite(x.data() + start, x.size() - start)) {
    fill_missing(out.data(), start);
    sum_windows_finite(x.data() + start, x.size() - start, window, out.data() + start, finite_emit);
    return;
  }
  sum_windows(x, window, out, emit);
}

void rolling_sum(std::span<const double> x, std::size_t window, std::span<double> out) {
  const double n = static_cast<double>(window);
  sum_or_mean(
      x, window, out,
      [n, window](const FiniteWindow& w) { return window_sum(w.s.sum, n, window, w.run, w.last); },
      [n, window](double s, const WindowCounts& c) { return window_sum(s, n, window, c.run, c.last); });
}

void rolling_mean(std::span<const double> x, std::size_t window, std::span<double> out) {
  const double n = static_cast<double>(window);
  sum_or_mean(
      x, window, out,
      [n, window](const FiniteWindow& w) { return window_mean(w.s.sum, n, window, w.run, w.last, w.negative); },
      [n, window](double s, const WindowCounts& c) { return window_mean(s, n, window, c.run, c.last, c.negative); });
}

namespace {

// pandas' running variance (roll_var): Welford's update of the mean and of
// the sum of squared deviations, with Kahan compensation of the mean kept
// apart for values entering and values leaving, removing before adding.
// Step for step, so that the feature table's deviations are the bits the
// models were trained on.
// T is a double, or a vector of two for two columns side by side.
template <class T>
struct BasicWelford {
  T mean{}, ssd{};
  T add_comp{}, remove_comp{};

  // The steps with the count the window holds afterwards.
  void add(T v, T n) {
    const T prev_mean = mean - add_comp;
    const T y = v - add_comp;
    const T t = y - mean;
    add_comp = t + mean - y;
    mean = mean + t / n;
    ssd = ssd + (v - prev_mean) * (v - mean);
  }
  void remove(T v, T n) {
    const T prev_mean = mean - remove_comp;
    const T y = v - remove_comp;
    const T t = y - mean;
    remove_comp = t + mean - y;
    mean = mean - t / n;
    ssd = ssd - (v - prev_mean) * (v - mean);
  }
};

// One column's update with the count of its values kept along.
struct WelfordWindow : BasicWelford<double> {
  double count = 0.0;

  void add(double v) {
    count += 1.0;
    BasicWelford::add(v, count);
  }
  void remove(double v) {
    count -= 1.0;
    if (count == 0.0) {
      mean = 0.0;
      ssd = 0.0;
      return;
    }
    BasicWelford::remove(v, count);
  }
  // For the rows where the count is known (a full window less one value, or
  // a full window).
  using BasicWelford::add;
  using BasicWelford::remove;
};

// The variance of a full window from the sum of squared deviations: 0 for
// one value or one repeated value, never below 0 (rounding can take the
// running sum a hair under it).
inline double window_variance(double ssd, double count, double divisor, std::size_t window, std::size_t run) {
  if (count == 1.0 || run >= window) return 0.0;
  const double v = ssd / divisor;
  return v < 0.0 ? 0.0 : v;
}

}  // namespace

// Divisor n, TA-Lib's VAR and STDDEV, over finite values: its running sums
// of the values and of their squares, less a shift k, each row adding the
// difference of the value entering and the value leaving (one dependent
// addition a row per sum, TA-Lib's two), and multiplying by 1/n where TA-Lib
// divides. Every `fresh` rows k moves to the window's mean and both sums are
// added up afresh, so that neither the price level nor the rounding of
// 100,000 updates costs digits. A window of one repeated value is exactly 0,
// a variance rounded below 0 is 0.
template <class Finish>
void population_windows(const double* v, std::size_t n, std::size_t window, double* o, Finish finish) {
  const std::size_t head = std::min(n, window - 1);
  fill_missing(o, head);
  if (head == n) return;
  const double inv = 1.0 / static_cast<double>(window);
  const std::size_t fresh = std::max<std::size_t>(64, 8 * window);
  double k = v[0], s1 = 0.0, s2 = 0.0;
  // k moved to the mean of the window that ends on row `end` (as the
  // running sum tells it) and both sums added up afresh about it.
  auto afresh = [&](std::size_t end) {
    const double* w = v + end + 1 - window;
    k += s1 * inv;
    s1 = s2 = 0.0;
    for (std::size_t j = 0; j < window; ++j) {
      const double d = w[j] - k;
      s1 += d;
      s2 += d * d;
    }
  };
  auto variance = [&](std::size_t run) {
    const double m2 = s2 - s1 * (s1 * inv);
    return run >= window || m2 < 0.0 ? 0.0 : m2 * inv;
  };
  std::size_t run = 1;
  for (std::size_t i = 1; i < window; ++i) run = v[i] == v[i - 1] ? run + 1 : 1;
  afresh(window - 1);
  o[window - 1] = finish(variance(run));
  for (std::size_t from = window; from < n; from += fresh) {
    const std::size_t to = std::min(n, from + fresh);
    for (std::size_t i = from; i < to; ++i) {
      const double d = v[i] - k, e = v[i - window] - k;
      s1 += d - e;
      s2 += (d - e) * (d + e);
      run = v[i] == v[i - 1] ? run + 1 : 1;
      o[i] = finish(variance(run));
    }
    // The last window needs no fresh sums: no row is left to use them.
    if (to < n) afresh(to - 1);
  }
}

// The variance of every full window, or what `finish` makes of it (the
// deviation's square root), in the same pass: the running update is one
// chain of dependent divisions, and the rest of the row's work runs beside it.
template <class Finish>
void variance_windows(std::span<const double> x, std::size_t window, std::size_t ddof, std::span<double> out,
                      Finish finish) {
  if (window <= ddof) {
    fill_missing(out.data(), out.size());
    return;
  }
  const double count = static_cast<double>(window);
  const double divisor = count - static_cast<double>(ddof);
  WelfordWindow w;
  const std::size_t start = leading_missing(x.data(), x.size());
  if (!all_finite(x.data() + start, x.size() - start)) {
    WindowCounts counts;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (i >= window && counts.remove(x[i - window])) w.remove(x[i - window]);
      if (counts.add(x[i])) w.add(x[i]);
      out[i] = (i + 1 < window || counts.missing > 0)
                   ? kNaN
                   : finish(window_variance(w.ssd, count, divisor, window, counts.run));
    }
    return;
  }
  // The same steps without the bookkeeping for missing values: the first
  // window only adds, every later row removes one value and adds one.
  fill_missing(out.data(), start);
  const double* v = x.data() + start;
  double* o = out.data() + start;
  const std::size_t n = x.size() - start;
  if (ddof == 0 && window > 1) {
    population_windows(v, n, window, o, finish);
    return;
  }
  std::size_t run = 0;
  double last = 0.0;
  auto see = [&](double value) {
    run = next_run(run, value, last);
    last = value;
  };
  const std::size_t head = std::min(n, window - 1);
  for (std::size_t i = 0; i < head; ++i) {
    see(v[i]);
    w.add(v[i]);
    o[i] = kNaN;
  }
  if (head == n) return;
  see(v[head]);
  w.add(v[head]);
  o[head] = finish(window_variance(w.ssd, count, divisor, window, run));
  if (window == 1) {
    for (std::size_t i = 1; i < n; ++i) {
      w.remove(v[i - 1]);
      w.add(v[i]);
      o[i] = finish(0.0);
    }
    return;
  }
  const double kept = count - 1.0;
  for (std::size_t i = window; i < n; ++i) {
    w.remove(v[i - window], kept);
    see(v[i]);
    w.add(v[i], count);
    o[i] = finish(window_variance(w.ssd, count, divisor, window, run));
  }
}

void rolling_var(std::span<const double> x, std::size_t window, std::size_t ddof, std::span<double> out) {
  variance_windows(x, window, ddof, out, [](double v) { return v; });
}

void rolling_std(std::span<const double> x, std::size_t window, std::size_t ddof, std::span<double> out) {
  variance_windows(x, window, ddof, out, [](double v) { return std::sqrt(v); });
}

namespace {

// One column of rolling_stds_into, finite from row `start` on (the rows
// before it are missing), its window longer than one row and than ddof.
struct DeviationColumn {
  std::span<const double> x;
  std::span<double> out;
  std::size_t start = 0;
  std::size_t window = 2;
  std::size_t ddof = 1;

  std::size_t rows() const { return x.size(); }
  double count() const { return static_cast<double>(window); }
  double divisor() const { return count() - static_cast<double>(ddof); }
  void all() const { rolling_std(x, window, ddof, out); }
  // Column rows up to `to` (exclusive), one at a time: the steps of
  // variance_windows.
  void rows_up_to(WelfordWindow& w, std::size_t& run, double& last, std::size_t to) const {
    fill_missing(out.data(), std::min(start, to));
    for (std::size_t i = start; i < to; ++i) {
      if (i >= start + window) w.remove(x[i - window]);
      run = next_run(run, x[i], last);
      last = x[i];
      w.add(x[i]);
      out[i] = i + 1 < start + window ? kNaN : std::sqrt(window_variance(w.ssd, count(), divisor(), window, run));
    }
  }
};

// Two deviations of columns of one length side by side: the two Welford
// updates travel in the two lanes of a vector, whose operations round
// exactly as scalar ones do, so each lane's bits are those of the column on
// its own; one chain of dependent divisions then serves both. The rows
// before `steady` run one column at a time.
void deviation_pair(const DeviationColumn& a, const DeviationColumn& b, std::size_t steady) {
  const std::size_t n = a.rows();
  WelfordWindow wa, wb;
  std::size_t run_a = 0, run_b = 0;
  double last_a = 0.0, last_b = 0.0;
  a.rows_up_to(wa, run_a, last_a, steady);
  b.rows_up_to(wb, run_b, last_b, steady);
  BasicWelford<V2> w{{wa.mean, wb.mean}, {wa.ssd, wb.ssd}, {wa.add_comp, wb.add_comp}, {wa.remove_comp, wb.remove_comp}};
  const V2 full = {a.count(), b.count()}, kept = {a.count() - 1.0, b.count() - 1.0};
  const V2 divisor = {a.divisor(), b.divisor()};
  const double *xa = a.x.data(), *xb = b.x.data();
  double *oa = a.out.data(), *ob = b.out.data();
  const std::size_t window_a = a.window, window_b = b.window;
  auto deviation = [](double var, std::size_t run, std::size_t window) {
    return std::sqrt(run >= window || var < 0.0 ? 0.0 : var);
  };
  for (std::size_t i = steady; i < n; ++i) {
    w.remove(V2{xa[i - window_a], xb[i - window_b]}, kept);
    const double va = xa[i], vb = xb[i];
    run_a = next_run(run_a, va, last_a);
    run_b = next_run(run_b, vb, last_b);
    last_a = va;
    last_b = vb;
    w.add(V2{va, vb}, full);
    const V2 var = w.ssd / divisor;
    oa[i] = deviation(var[0], run_a, window_a);
    ob[i] = deviation(var[1], run_b, window_b);
  }
}

}  // namespace

void rolling_stds(std::span<const RollingStdJob> jobs) {
  // Columns of one length two at a time; a column with missing or infinite
  // values after its leading missing rows, or a window of one row or not
  // longer than ddof, takes the single-column path.
  Pairs<DeviationColumn, decltype(&deviation_pair)> pairs(&deviation_pair);
  for (const RollingStdJob& job : jobs) {
    const std::size_t rows = job.x.size();
    const std::size_t start = leading_missing(job.x.data(), rows);
    if (job.window < 2 || job.window <= job.ddof || job.ddof == 0 || !all_finite(job.x.data() + start, rows - start)) {
      rolling_std(job.x, job.window, job.ddof, job.out);
      continue;
    }
    pairs.add({job.x, job.out, start, job.window, job.ddof});
  }
  pairs.finish();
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
  // Columns of one length two at a time, each finite after its leading
  // missing rows; a column with other missing or infinite values takes the
  // single-column path, one without a partner runs on its own.
  detail::Pairs<detail::MeanColumn, decltype(&detail::mean_pair)> pairs(&detail::mean_pair);
  for (const RollingMeanJob& job : jobs) {
    const std::size_t rows = job.x.size();
    const std::size_t start = detail::leading_missing(job.x.data(), rows);
    if (!detail::all_finite(job.x.data() + start, rows - start)) {
      detail::rolling_mean(job.x, job.window, job.out);
      continue;
    }
    pairs.add({job.x.data(), job.out.data(), rows, start, job.window, static_cast<double>(job.window)});
  }
  pairs.finish();
}

void rolling_stds_into(std::span<const RollingStdJob> jobs) {
  for (const RollingStdJob& job : jobs) {
    detail::require_window(job.window);
    detail::require_rows(job.x.size(), job.out.size());
  }
  detail::rolling_stds(jobs);
}

void rolling_var_into(std::span<const double> x, std::size_t window, std::size_t ddof, std::span<double> out) {
  detail::require_window(window);
  detail::require_rows(x.size(), out.size());
  detail::rolling_var(x, window, ddof, out);
}
void rolling_std_into(std::span<const double> x, std::size_t window, std::size_t ddof, std::span<double> out) {
  detail::require_window(window);
  detail::require_rows(x.size(), out.size());
  detail::rolling_std(x, window, ddof, out);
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

// How many of n values are below v and how many equal to it, counted
// without a branch: four at a time where the processor has AVX2, two
// elsewhere.
CORVANTIS_TA_WIDE_INT void count_below_and_equal(const double* values, std::size_t n, double v, double& below,
                                                 double& equal) {
  using detail::M4;
  using detail::V4;
  const V4 vv = {v, v, v, v};
  M4 lt = {0, 0, 0, 0}, eq = lt, lt2 = lt, eq2 = lt;
  std::size_t j = 0;
  // Sixteen values a step in two sets of counts.
  for (; j + 16 <= n; j += 16) {
    V4 w0, w1, w2, w3;
    std::memcpy(&w0, values + j, sizeof w0);
    std::memcpy(&w1, values + j + 4, sizeof w1);
    std::memcpy(&w2, values + j + 8, sizeof w2);
    std::memcpy(&w3, values + j + 12, sizeof w3);
    lt -= w0 < vv;
    eq -= w0 == vv;
    lt2 -= w1 < vv;
    eq2 -= w1 == vv;
    lt -= w2 < vv;
    eq -= w2 == vv;
    lt2 -= w3 < vv;
    eq2 -= w3 == vv;
  }
  for (; j + 4 <= n; j += 4) {
    V4 w;
    std::memcpy(&w, values + j, sizeof w);
    lt -= w < vv;
    eq -= w == vv;
  }
  lt += lt2;
  eq += eq2;
  std::int64_t l = lt[0] + lt[1] + lt[2] + lt[3], e = eq[0] + eq[1] + eq[2] + eq[3];
  for (; j < n; ++j) {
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

#include "platform/ta/rolling.h"

#include <algorithm>
#include <vector>
#include <stdexcept>
#include <string>

#include "platform/ta/kernels.h"

namespace corvantis::ta {

namespace detail {

namespace {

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

template <class Better>
void extreme(std::span<const double> x, std::size_t window, std::span<double> out, Better better) {
  // Monotonic queue of row numbers: the front holds the extreme of the
  // window, each row enters and leaves once. It lives in a ring of a power of
  // two slots (at least window + 1), addressed by ever-growing counters.
  std::size_t cap = 1;
  while (cap < window + 1) cap <<= 1;
  const std::size_t mask = cap - 1;
  std::vector<std::size_t> ring(cap);
  std::size_t head = 0, tail = 0;
  std::size_t nan_count = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double v = x[i];
    if (std::isnan(v)) {
      ++nan_count;
    } else {
      while (tail != head && !better(x[ring[(tail - 1) & mask]], v)) --tail;
      ring[tail++ & mask] = i;
    }
    if (i >= window) {
      if (std::isnan(x[i - window])) --nan_count;
      if (tail != head && ring[head & mask] == i - window) ++head;
    }
    out[i] = (i + 1 < window || nan_count > 0) ? kNaN : x[ring[head & mask]];
  }
}

}  // namespace

void require_window(std::size_t window) {
  if (window == 0) throw std::invalid_argument("window must be at least 1");
}

void rolling_sum(std::span<const double> x, std::size_t window, std::span<double> out) {
  sum_windows(x, window, out, [](double s, const WindowCounts&, bool) { return s; });
}

void rolling_mean(std::span<const double> x, std::size_t window, std::span<double> out) {
  const double n = static_cast<double>(window);
  sum_windows(x, window, out, [n, window](double s, const WindowCounts& c, bool infinite) {
    if (infinite) return s;
    if (c.run >= window) return c.last;
    const double m = s / n;
    // Rounding must not turn a mean of non-negative values negative.
    return (c.negative == 0 && m < 0.0) ? 0.0 : m;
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
  extreme(x, window, out, [](double kept, double v) { return kept < v; });
}

void rolling_max(std::span<const double> x, std::size_t window, std::span<double> out) {
  extreme(x, window, out, [](double kept, double v) { return kept > v; });
}

}  // namespace detail

namespace {

template <class Kernel>
Column run(const Column& x, std::size_t window, Kernel kernel) {
  detail::require_window(window);
  Column out(x.size());
  kernel(std::span<const double>(x), window, std::span<double>(out));
  return out;
}

}  // namespace

Column rolling_sum(const Column& x, std::size_t window) { return run(x, window, detail::rolling_sum); }
Column rolling_mean(const Column& x, std::size_t window) { return run(x, window, detail::rolling_mean); }
Column rolling_min(const Column& x, std::size_t window) { return run(x, window, detail::rolling_min); }
Column rolling_max(const Column& x, std::size_t window) { return run(x, window, detail::rolling_max); }

Column rolling_var(const Column& x, std::size_t window, std::size_t ddof) {
  detail::require_window(window);
  Column out(x.size());
  detail::rolling_var(x, window, ddof, out);
  return out;
}

Column rolling_std(const Column& x, std::size_t window, std::size_t ddof) {
  Column out = rolling_var(x, window, ddof);
  for (double& v : out) v = std::sqrt(v);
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

Column rolling_percentile_rank(const Column& x, std::size_t window) {
  detail::require_window(window);
  Column out = nan_column(x.size());
  const double n = static_cast<double>(window);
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
    const double less = static_cast<double>(lo - sorted.begin());
    const double equal = static_cast<double>(hi - lo);
    // Ties share the mean of ranks less + 1 .. less + equal.
    out[i] = (less + (equal + 1.0) / 2.0) / n;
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

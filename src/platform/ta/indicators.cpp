#include "platform/ta/indicators.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <stdexcept>
#include <string>

#include "platform/ta/kernels.h"

namespace corvantis::ta {

namespace {

using In = std::span<const double>;
using Out = std::span<double>;

// Calls kernel(first, end) for each maximal stretch [first, end) of rows in
// which every input holds a finite number. Outputs start all missing.
template <class Kernel>
void by_stretches(std::initializer_list<std::reference_wrapper<const Column>> inputs, Kernel kernel) {
  require_same_length(inputs);
  const std::size_t n = inputs.begin()->get().size();
  bool all_usable = true;
  for (const Column& c : inputs) {
    for (double v : c) all_usable &= std::isfinite(v);
  }
  if (all_usable) {
    if (n > 0) kernel(std::size_t{0}, n);
    return;
  }
  auto usable = [&](std::size_t i) {
    for (const Column& c : inputs) {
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

In part(const Column& c, std::size_t first, std::size_t end) { return In(c.data() + first, end - first); }
Out part(Column& c, std::size_t first, std::size_t end) { return Out(c.data() + first, end - first); }

// Missing up to row `rows` - 1.
void blank_head(Out out, std::size_t rows) {
  std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min(rows, out.size())), kNaN);
}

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

// EMA seeded with the mean of x[seed_end - window, seed_end), written from
// row seed_end - 1 on; rows before stay as they are.
void ema_from(In x, std::size_t window, std::size_t seed_end, Out out) {
  if (seed_end > x.size() || seed_end < window) return;
  double total = 0.0;
  for (std::size_t i = seed_end - window; i < seed_end; ++i) total += x[i];
  double prev = total / static_cast<double>(window);
  const double k = 2.0 / (static_cast<double>(window) + 1.0);
  out[seed_end - 1] = prev;
  for (std::size_t i = seed_end; i < x.size(); ++i) {
    prev = ((x[i] - prev) * k) + prev;
    out[i] = prev;
  }
}

// Wilder's average of v(1), v(2), ...: the mean of v(1..window) at row
// window, then (previous × (window - 1) + v) / window.
template <class Value>
void wilder_from_second(std::size_t len, std::size_t window, Value v, Out out) {
  if (len <= window) return;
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

// Simple average as TA-Lib keeps it: one running total, the new value added
// before and the oldest removed after each row. Reproduces TA-Lib to the
// last bit, which matters where two averages nearly cancel (the awesome
// oscillator).
template <class Value, class Emit>
void sma_of(std::size_t len, std::size_t window, Value v, Emit emit) {
  if (len < window) return;
  double total = 0.0;
  for (std::size_t i = 0; i + 1 < window; ++i) total += v(i);
  const double n = static_cast<double>(window);
  for (std::size_t i = window - 1; i < len; ++i) {
    total += v(i);
    const double current = total;
    total -= v(i + 1 - window);
    emit(i, current / n);
  }
}

void sma_into(In x, std::size_t window, Out out) {
  std::fill(out.begin(), out.end(), kNaN);
  sma_of(x.size(), window, [x](std::size_t i) { return x[i]; }, [out](std::size_t i, double m) { out[i] = m; });
}

// %K of the window ending at each row, missing before row window - 1 and
// where the window has no range. `lo` is scratch space.
void stochastic_k(In h, In l, In c, std::size_t window, Out k, Out lo) {
  detail::rolling_max(h, window, k);
  detail::rolling_min(l, window, lo);
  for (std::size_t i = 0; i < h.size(); ++i) {
    const double range = (k[i] - lo[i]) / 100.0;
    k[i] = range != 0.0 ? (c[i] - lo[i]) / range : kNaN;
  }
}

}  // namespace

Column sma(const Column& close, std::size_t window) {
  detail::require_window(window);
  Column out = nan_column(close.size());
  by_stretches({close}, [&](std::size_t a, std::size_t b) {
    sma_into(part(close, a, b), window, part(out, a, b));
  });
  return out;
}

Column ema(const Column& close, std::size_t window) {
  detail::require_window(window);
  Column out = nan_column(close.size());
  by_stretches({close}, [&](std::size_t a, std::size_t b) {
    ema_from(part(close, a, b), window, window, part(out, a, b));
  });
  return out;
}

Column rsi(const Column& close, std::size_t window) {
  detail::require_window(window);
  Column out = nan_column(close.size());
  const double n = static_cast<double>(window);
  by_stretches({close}, [&](std::size_t a, std::size_t b) {
    const In x = part(close, a, b);
    const Out o = part(out, a, b);
    if (x.size() <= window) return;
    double gain = 0.0, loss = 0.0;
    for (std::size_t i = 1; i <= window; ++i) {
      const double change = x[i] - x[i - 1];
      if (change < 0) loss -= change; else gain += change;
    }
    gain /= n;
    loss /= n;
    // No loss means 100, flat prices included.
    auto value = [](double g, double l) { return l == 0.0 ? 100.0 : 100.0 * (g / (g + l)); };
    o[window] = value(gain, loss);
    for (std::size_t i = window + 1; i < x.size(); ++i) {
      const double change = x[i] - x[i - 1];
      gain *= (n - 1.0);
      loss *= (n - 1.0);
      if (change < 0) loss -= change; else gain += change;
      gain /= n;
      loss /= n;
      o[i] = value(gain, loss);
    }
  });
  return out;
}

Stochastic stochastic(const Column& high, const Column& low, const Column& close, std::size_t window,
                      std::size_t smooth_window) {
  detail::require_window(window);
  detail::require_window(smooth_window);
  Stochastic s{nan_column(close.size()), nan_column(close.size())};
  by_stretches({high, low, close}, [&](std::size_t a, std::size_t b) {
    const Out k = part(s.k, a, b);
    const Out d = part(s.d, a, b);
    stochastic_k(part(high, a, b), part(low, a, b), part(close, a, b), window, k, d);
    std::fill(d.begin(), d.end(), kNaN);
    // %K is missing before row window - 1 and where a window has no range;
    // %D averages each run of %K values on its own.
    std::size_t i = 0;
    while (i < k.size()) {
      while (i < k.size() && std::isnan(k[i])) ++i;
      const std::size_t first = i;
      while (i < k.size() && !std::isnan(k[i])) ++i;
      if (i > first) sma_into(k.subspan(first, i - first), smooth_window, d.subspan(first, i - first));
    }
    blank_head(k, window + smooth_window - 2);
  });
  return s;
}

Macd macd(const Column& close, std::size_t fast, std::size_t slow, std::size_t signal) {
  require_periods(fast, slow, "macd");
  detail::require_window(signal);
  const std::size_t n = close.size();
  Macd m{nan_column(n), nan_column(n), nan_column(n)};
  by_stretches({close}, [&](std::size_t a, std::size_t b) {
    const In x = part(close, a, b);
    const std::size_t len = b - a;
    const std::size_t start = slow - 1;  // first row of the line
    if (len < slow + signal - 1) return;
    // Both averages start on the slow one's first row; the fast one is
    // seeded with the mean of the `fast` closes ending there.
    Column fast_ema(len, kNaN), slow_ema(len, kNaN);
    ema_from(x, fast, slow, fast_ema);
    ema_from(x, slow, slow, slow_ema);
    const Out line = part(m.macd, a, b);
    for (std::size_t i = start; i < len; ++i) line[i] = fast_ema[i] - slow_ema[i];
    const Out sig = part(m.signal, a, b);
    ema_from(In(line.data() + start, len - start), signal, signal, sig.subspan(start));
    blank_head(line, start + signal - 1);
    const Out hist = part(m.histogram, a, b);
    for (std::size_t i = start + signal - 1; i < len; ++i) hist[i] = line[i] - sig[i];
  });
  return m;
}

Column roc(const Column& close, std::size_t window) {
  detail::require_window(window);
  Column out = nan_column(close.size());
  by_stretches({close}, [&](std::size_t a, std::size_t b) {
    const In x = part(close, a, b);
    const Out o = part(out, a, b);
    for (std::size_t i = window; i < x.size(); ++i) {
      const double before = x[i - window];
      o[i] = before != 0.0 ? ((x[i] / before) - 1.0) * 100.0 : kNaN;
    }
  });
  return out;
}

Column cci(const Column& high, const Column& low, const Column& close, std::size_t window,
           double constant) {
  detail::require_window(window);
  Column out = nan_column(close.size());
  const double n = static_cast<double>(window);
  by_stretches({high, low, close}, [&](std::size_t a, std::size_t b) {
    const std::size_t len = b - a;
    if (len < window) return;
    Column tp(len);
    for (std::size_t i = 0; i < len; ++i) tp[i] = typical_price(high[a + i], low[a + i], close[a + i]);
    const Out o = part(out, a, b);
    // The mean deviation needs every value of the window against its mean,
    // so each window is walked twice (the window is small). The values are
    // added in the order of a ring buffer of `window` slots, as TA-Lib does,
    // so the results agree to the last bit.
    for (std::size_t i = window - 1; i < len; ++i) {
      const std::size_t first = i + 1 - window;
      // Slot order of the ring: the newest `wrap` rows, then the older ones.
      const std::size_t wrap = first % window;
      const double* newer = tp.data() + first + window - wrap;
      const double* older = tp.data() + first;
      double total = 0.0;
      bool flat = true;
      for (std::size_t j = 0; j < wrap; ++j) {
        total += newer[j];
        flat &= newer[j] == tp[i];
      }
      for (std::size_t j = 0; j < window - wrap; ++j) {
        total += older[j];
        flat &= older[j] == tp[i];
      }
      const double average = total / n;
      double deviation = 0.0;
      for (std::size_t j = 0; j < wrap; ++j) deviation += std::fabs(newer[j] - average);
      for (std::size_t j = 0; j < window - wrap; ++j) deviation += std::fabs(older[j] - average);
      // A flat window has no deviation, whatever the rounding of its mean.
      o[i] = (!flat && deviation != 0.0) ? (tp[i] - average) / (constant * (deviation / n)) : kNaN;
    }
  });
  return out;
}

Column williams_r(const Column& high, const Column& low, const Column& close, std::size_t lookback) {
  detail::require_window(lookback);
  Column out = nan_column(close.size());
  by_stretches({high, low, close}, [&](std::size_t a, std::size_t b) {
    const std::size_t len = b - a;
    Column hi(len), lo(len);
    detail::rolling_max(part(high, a, b), lookback, hi);
    detail::rolling_min(part(low, a, b), lookback, lo);
    const Out o = part(out, a, b);
    for (std::size_t i = 0; i < len; ++i) {
      const double range = (hi[i] - lo[i]) / -100.0;
      o[i] = range != 0.0 ? (hi[i] - close[a + i]) / range : kNaN;
    }
  });
  return out;
}

Column awesome_oscillator(const Column& high, const Column& low, std::size_t fast, std::size_t slow) {
  require_periods(fast, slow, "awesome oscillator");
  Column out = nan_column(high.size());
  by_stretches({high, low}, [&](std::size_t a, std::size_t b) {
    const double *h = high.data() + a, *l = low.data() + a;
    auto median = [h, l](std::size_t i) { return (h[i] + l[i]) / 2.0; };
    const Out o = part(out, a, b);
    // Each average is summed exactly as sma() sums it, so the difference
    // matches sma(median, fast) - sma(median, slow) bit for bit.
    sma_of(b - a, fast, median, [o](std::size_t i, double m) { o[i] = m; });
    sma_of(b - a, slow, median, [o](std::size_t i, double m) { o[i] = o[i] - m; });
    blank_head(o, slow - 1);
  });
  return out;
}

Column true_range(const Column& high, const Column& low, const Column& close) {
  Column out = nan_column(close.size());
  by_stretches({high, low, close}, [&](std::size_t a, std::size_t b) {
    for (std::size_t i = a + 1; i < b; ++i) out[i] = true_range_of(high[i], low[i], close[i - 1]);
  });
  return out;
}

Column atr(const Column& high, const Column& low, const Column& close, std::size_t window) {
  detail::require_window(window);
  Column out = nan_column(close.size());
  by_stretches({high, low, close}, [&](std::size_t a, std::size_t b) {
    const double *h = high.data() + a, *l = low.data() + a, *c = close.data() + a;
    wilder_from_second(
        b - a, window, [&](std::size_t i) { return true_range_of(h[i], l[i], c[i - 1]); }, part(out, a, b));
  });
  return out;
}

Bollinger bollinger(const Column& close, std::size_t window, double num_std) {
  detail::require_window(window);
  const std::size_t n = close.size();
  Bollinger bb{nan_column(n), nan_column(n), nan_column(n), nan_column(n), nan_column(n)};
  by_stretches({close}, [&](std::size_t a, std::size_t b) {
    const std::size_t len = b - a;
    const In x = part(close, a, b);
    const Out mid = part(bb.middle, a, b);
    const Out var = part(bb.width, a, b);  // scratch until the width is known
    sma_into(x, window, mid);
    detail::rolling_var(x, window, 0, var);
    for (std::size_t i = window - 1; i < len; ++i) {
      const double band = num_std * std::sqrt(var[i]);
      const double up = mid[i] + band, lo = mid[i] - band;
      bb.upper[a + i] = up;
      bb.lower[a + i] = lo;
      bb.width[a + i] = mid[i] != 0.0 ? (up - lo) / mid[i] : kNaN;
      bb.percent_b[a + i] = up != lo ? (x[i] - lo) / (up - lo) : kNaN;
    }
  });
  return bb;
}

Keltner keltner(const Column& high, const Column& low, const Column& close, std::size_t window,
                std::size_t atr_window, double multiplier) {
  detail::require_window(window);
  detail::require_window(atr_window);
  require_same_length({high, low, close});
  const std::size_t n = close.size();
  Keltner kc{nan_column(n), nan_column(n), nan_column(n)};
  // A row with a missing high or low splits the close series too.
  Column c = close;
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(high[i]) || !std::isfinite(low[i])) c[i] = kNaN;
  }
  const Column mid = ema(c, window);
  const Column range = atr(high, low, close, atr_window);
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isnan(mid[i]) || std::isnan(range[i])) continue;
    kc.middle[i] = mid[i];
    kc.upper[i] = mid[i] + multiplier * range[i];
    kc.lower[i] = mid[i] - multiplier * range[i];
  }
  return kc;
}

Donchian donchian(const Column& high, const Column& low, std::size_t window) {
  detail::require_window(window);
  const std::size_t n = high.size();
  Donchian dc{nan_column(n), nan_column(n), nan_column(n)};
  by_stretches({high, low}, [&](std::size_t a, std::size_t b) {
    detail::rolling_max(part(high, a, b), window, part(dc.upper, a, b));
    detail::rolling_min(part(low, a, b), window, part(dc.lower, a, b));
    for (std::size_t i = a; i < b; ++i) dc.middle[i] = (dc.upper[i] + dc.lower[i]) / 2.0;
  });
  return dc;
}

Adx adx(const Column& high, const Column& low, const Column& close, std::size_t window) {
  detail::require_window(window);
  const std::size_t n = close.size();
  Adx r{nan_column(n), nan_column(n), nan_column(n)};
  const double w = static_cast<double>(window);
  by_stretches({high, low, close}, [&](std::size_t a, std::size_t b) {
    const std::size_t len = b - a;
    if (len <= window) return;
    const In h = part(high, a, b), l = part(low, a, b), c = part(close, a, b);
    double plus_dm = 0.0, minus_dm = 0.0, tr = 0.0;
    // Directional movement of bar i against bar i - 1 goes to at most one side.
    auto movement = [&](std::size_t i, double& up, double& down) {
      const double diff_plus = h[i] - h[i - 1];
      const double diff_minus = l[i - 1] - l[i];
      up = 0.0;
      down = 0.0;
      if (diff_minus > 0 && diff_plus < diff_minus) down = diff_minus;
      else if (diff_plus > 0 && diff_plus > diff_minus) up = diff_plus;
    };
    // Running sums over bars 1 .. window - 1, then Wilder-smoothed sums.
    for (std::size_t i = 1; i < window; ++i) {
      double up, down;
      movement(i, up, down);
      plus_dm += up;
      minus_dm += down;
      tr += true_range_of(h[i], l[i], c[i - 1]);
    }
    double dx_total = 0.0, adx_value = kNaN;
    for (std::size_t i = window; i < len; ++i) {
      double up, down;
      movement(i, up, down);
      plus_dm = plus_dm - plus_dm / w + up;
      minus_dm = minus_dm - minus_dm / w + down;
      tr = tr - tr / w + true_range_of(h[i], l[i], c[i - 1]);
      // Without any true range the DI are undefined; without any directional
      // movement DX is, and then the ADX carries on unchanged (counting 0
      // while it is being seeded).
      double dx = kNaN;
      if (tr != 0.0) {
        const double pdi = 100.0 * (plus_dm / tr), mdi = 100.0 * (minus_dm / tr);
        r.plus_di[a + i] = pdi;
        r.minus_di[a + i] = mdi;
        if (pdi + mdi != 0.0) dx = 100.0 * (std::fabs(mdi - pdi) / (mdi + pdi));
      }
      if (i < 2 * window - 1) {
        if (!std::isnan(dx)) dx_total += dx;
        continue;
      }
      if (i == 2 * window - 1) {
        if (!std::isnan(dx)) dx_total += dx;
        adx_value = dx_total / w;
      } else if (!std::isnan(dx)) {
        adx_value = ((adx_value * (w - 1.0)) + dx) / w;
      }
      r.adx[a + i] = adx_value;
    }
  });
  return r;
}

Column obv(const Column& close, const Column& volume) {
  Column out = nan_column(close.size());
  by_stretches({close, volume}, [&](std::size_t a, std::size_t b) {
    double total = volume[a];
    out[a] = total;
    for (std::size_t i = a + 1; i < b; ++i) {
      if (close[i] > close[i - 1]) total += volume[i];
      else if (close[i] < close[i - 1]) total -= volume[i];
      out[i] = total;
    }
  });
  return out;
}

Column mfi(const Column& high, const Column& low, const Column& close, const Column& volume,
           std::size_t window) {
  detail::require_window(window);
  Column out = nan_column(close.size());
  by_stretches({high, low, close, volume}, [&](std::size_t a, std::size_t b) {
    const std::size_t len = b - a;
    if (len <= window) return;
    // Money flow of bar i, signed by the move of the typical price.
    Column pos(len, 0.0), neg(len, 0.0);
    double prev = typical_price(high[a], low[a], close[a]);
    for (std::size_t i = 1; i < len; ++i) {
      const double tp = typical_price(high[a + i], low[a + i], close[a + i]);
      const double flow = tp * volume[a + i];
      if (tp > prev) pos[i] = flow;
      else if (tp < prev) neg[i] = flow;
      prev = tp;
    }
    // Running sums; a side with no flow left in the window is exactly 0, so
    // rounding residue never passes for money flow.
    double pos_sum = 0.0, neg_sum = 0.0;
    std::size_t pos_count = 0, neg_count = 0;
    auto enter = [&](std::size_t i, double sign) {
      pos_sum += sign * pos[i];
      neg_sum += sign * neg[i];
      if (pos[i] != 0.0) sign > 0 ? ++pos_count : --pos_count;
      if (neg[i] != 0.0) sign > 0 ? ++neg_count : --neg_count;
      if (pos_count == 0) pos_sum = 0.0;
      if (neg_count == 0) neg_sum = 0.0;
    };
    for (std::size_t i = 1; i <= window; ++i) enter(i, 1.0);
    const Out o = part(out, a, b);
    for (std::size_t i = window; i < len; ++i) {
      if (i > window) {
        enter(i - window, -1.0);
        enter(i, 1.0);
      }
      const double total = pos_sum + neg_sum;
      o[i] = total != 0.0 ? 100.0 * (pos_sum / total) : kNaN;
    }
  });
  return out;
}

}  // namespace corvantis::ta

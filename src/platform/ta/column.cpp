#include "platform/ta/column.h"
#include "platform/ta/heap.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace corvantis::ta {

namespace {

#if defined(__GLIBC__)
// A column of a long series is a large block (800 KB for 100,000 rows). By
// default the C library gives such blocks back to the system once a few of
// them are free at the top of the heap, so a caller that builds and drops
// the five Bollinger columns on every call faults every page in again each
// time: at 100,000 bars that was over nine tenths of the call. Blocks of up
// to 32 MB come from the heap instead, and up to 64 MB of freed heap is kept
// for the next call. A process that tunes the allocator itself through
// GLIBC_TUNABLES keeps its own settings.
[[maybe_unused]] const bool kLargeBlocksKept = [] {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables != nullptr && std::strstr(tunables, "glibc.malloc.") != nullptr) return false;
  // Static initialisation, before any thread starts.
  return mallopt(M_MMAP_THRESHOLD, 32 << 20) == 1 &&  // NOLINT(concurrency-mt-unsafe)
         mallopt(M_TRIM_THRESHOLD, 64 << 20) == 1;    // NOLINT(concurrency-mt-unsafe)
}();
#endif

}  // namespace

bool large_blocks_kept() {
#if defined(__GLIBC__)
  return kLargeBlocksKept;
#else
  return false;
#endif
}

void give_back_free_heap() {
#if defined(__GLIBC__)
  // The free chunks of every thread's arena and the main arena's top,
  // whatever the setting above keeps.
  malloc_trim(0);
#endif
}

namespace {

void require_pair(std::size_t a, std::size_t b) {
  if (a != b) {
    throw std::invalid_argument("columns differ in length: " + std::to_string(a) + " and " +
                                std::to_string(b));
  }
}

template <class F>
Column zip(const Column& a, const Column& b, F f) {
  require_pair(a.size(), b.size());
  Column out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = f(a[i], b[i]);
  return out;
}

template <class F>
Column each(const Column& a, F f) {
  Column out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = f(a[i]);
  return out;
}

template <class F>
Mask compare(const Column& a, const Column& b, F f) {
  require_pair(a.size(), b.size());
  Mask out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = f(a[i], b[i]) ? 1 : 0;
  return out;
}

template <class F>
Mask compare(const Column& a, double b, F f) {
  Mask out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = f(a[i], b) ? 1 : 0;
  return out;
}

// IEEE comparisons are already false against NaN; only != needs care, and
// IEEE makes that true as well, which is the wanted answer.
constexpr auto kGt = [](double x, double y) { return x > y; };
constexpr auto kGe = [](double x, double y) { return x >= y; };
constexpr auto kLt = [](double x, double y) { return x < y; };
constexpr auto kLe = [](double x, double y) { return x <= y; };
constexpr auto kEq = [](double x, double y) { return x == y; };
constexpr auto kNe = [](double x, double y) { return x != y; };

template <class Pick>
Column rowwise(std::initializer_list<std::reference_wrapper<const Column>> columns, Pick pick) {
  if (columns.size() == 0) return {};
  require_same_length(columns);
  const std::size_t n = columns.begin()->get().size();
  Column out(n, kNaN);
  for (const Column& c : columns) {
    for (std::size_t i = 0; i < n; ++i) {
      const double v = c[i];
      if (is_missing(v)) continue;
      if (is_missing(out[i]) || pick(v, out[i])) out[i] = v;
    }
  }
  return out;
}

}  // namespace

Column nan_column(std::size_t n) { return Column(n, kNaN); }
Column constant(std::size_t n, double value) { return Column(n, value); }

void require_same_length(std::initializer_list<std::reference_wrapper<const Column>> columns) {
  if (columns.size() == 0) return;
  const std::size_t n = columns.begin()->get().size();
  for (const Column& c : columns) require_pair(n, c.size());
}

Column add(const Column& a, const Column& b) { return zip(a, b, [](double x, double y) { return x + y; }); }
Column add(const Column& a, double b) { return each(a, [b](double x) { return x + b; }); }
Column sub(const Column& a, const Column& b) { return zip(a, b, [](double x, double y) { return x - y; }); }
Column sub(const Column& a, double b) { return each(a, [b](double x) { return x - b; }); }
Column sub(double a, const Column& b) { return each(b, [a](double y) { return a - y; }); }
Column mul(const Column& a, const Column& b) { return zip(a, b, [](double x, double y) { return x * y; }); }
Column mul(const Column& a, double b) { return each(a, [b](double x) { return x * b; }); }
Column div(const Column& a, const Column& b) { return zip(a, b, [](double x, double y) { return x / y; }); }
Column div(const Column& a, double b) { return each(a, [b](double x) { return x / b; }); }
Column div(double a, const Column& b) { return each(b, [a](double y) { return a / y; }); }
Column neg(const Column& a) { return each(a, [](double x) { return -x; }); }
Column abs(const Column& a) { return each(a, [](double x) { return std::fabs(x); }); }

Column transform(const Column& a, const std::function<double(double)>& f) { return each(a, f); }
Column transform(const Column& a, const Column& b, const std::function<double(double, double)>& f) {
  return zip(a, b, f);
}

Mask gt(const Column& a, const Column& b) { return compare(a, b, kGt); }
Mask gt(const Column& a, double b) { return compare(a, b, kGt); }
Mask ge(const Column& a, const Column& b) { return compare(a, b, kGe); }
Mask ge(const Column& a, double b) { return compare(a, b, kGe); }
Mask lt(const Column& a, const Column& b) { return compare(a, b, kLt); }
Mask lt(const Column& a, double b) { return compare(a, b, kLt); }
Mask le(const Column& a, const Column& b) { return compare(a, b, kLe); }
Mask le(const Column& a, double b) { return compare(a, b, kLe); }
Mask eq(const Column& a, const Column& b) { return compare(a, b, kEq); }
Mask eq(const Column& a, double b) { return compare(a, b, kEq); }
Mask ne(const Column& a, const Column& b) { return compare(a, b, kNe); }
Mask ne(const Column& a, double b) { return compare(a, b, kNe); }

Mask logical_and(const Mask& a, const Mask& b) {
  require_pair(a.size(), b.size());
  Mask out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = (a[i] && b[i]) ? 1 : 0;
  return out;
}

Mask logical_or(const Mask& a, const Mask& b) {
  require_pair(a.size(), b.size());
  Mask out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = (a[i] || b[i]) ? 1 : 0;
  return out;
}

Mask logical_not(const Mask& a) {
  Mask out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] ? 0 : 1;
  return out;
}

Mask missing(const Column& a) {
  Mask out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = is_missing(a[i]) ? 1 : 0;
  return out;
}

Column to_flags(const Mask& m) {
  Column out(m.size());
  for (std::size_t i = 0; i < m.size(); ++i) out[i] = m[i] ? 1.0 : 0.0;
  return out;
}

Column where(const Mask& m, const Column& a, const Column& b) {
  require_pair(m.size(), a.size());
  require_pair(m.size(), b.size());
  Column out(m.size());
  for (std::size_t i = 0; i < m.size(); ++i) out[i] = m[i] ? a[i] : b[i];
  return out;
}

Column where(const Mask& m, const Column& a, double b) {
  require_pair(m.size(), a.size());
  Column out(m.size());
  for (std::size_t i = 0; i < m.size(); ++i) out[i] = m[i] ? a[i] : b;
  return out;
}

Column where(const Mask& m, double a, const Column& b) {
  require_pair(m.size(), b.size());
  Column out(m.size());
  for (std::size_t i = 0; i < m.size(); ++i) out[i] = m[i] ? a : b[i];
  return out;
}

Column where(const Mask& m, double a, double b) {
  Column out(m.size());
  for (std::size_t i = 0; i < m.size(); ++i) out[i] = m[i] ? a : b;
  return out;
}

Column sign(const Column& a) {
  return each(a, [](double x) {
    if (is_missing(x)) return x;
    return x > 0.0 ? 1.0 : (x < 0.0 ? -1.0 : 0.0);
  });
}

Column clip(const Column& a, double lo, double hi) {
  if (lo > hi) throw std::invalid_argument("clip: lower bound above upper bound");
  return each(a, [lo, hi](double x) {
    if (is_missing(x)) return x;
    return std::min(std::max(x, lo), hi);
  });
}

Column fill_missing(const Column& a, double value) {
  return each(a, [value](double x) { return is_missing(x) ? value : x; });
}

Column replace_infinite(const Column& a) {
  return each(a, [](double x) { return std::isinf(x) ? kNaN : x; });
}

Column rowwise_max(std::initializer_list<std::reference_wrapper<const Column>> columns) {
  return rowwise(columns, [](double v, double best) { return v > best; });
}

Column rowwise_min(std::initializer_list<std::reference_wrapper<const Column>> columns) {
  return rowwise(columns, [](double v, double best) { return v < best; });
}

std::size_t count_valid(const Column& a) {
  return static_cast<std::size_t>(std::count_if(a.begin(), a.end(), [](double x) { return !is_missing(x); }));
}

double sum(const Column& a) {
  // Neumaier's compensated sum: long columns of prices add up without drift.
  double s = 0.0, c = 0.0, plain = 0.0;
  for (double x : a) {
    if (is_missing(x)) continue;
    plain += x;
    const double t = s + x;
    c += std::fabs(s) >= std::fabs(x) ? (s - t) + x : (x - t) + s;
    s = t;
  }
  // With an infinity among the values the compensation is meaningless.
  return std::isfinite(plain) ? s + c : plain;
}

double mean(const Column& a) {
  const std::size_t n = count_valid(a);
  return n == 0 ? kNaN : sum(a) / static_cast<double>(n);
}

}  // namespace corvantis::ta

#pragma once
// Row formulas of the feature engine and the feature bridge. A feature that
// combines several columns is computed in one pass over the rows, with no
// temporary column per operator: the table is rebuilt on every scan of every
// pair. Plain IEEE arithmetic keeps the table semantics: a missing value
// propagates, a comparison with it is false and only != is true.
//
// For the same reason every column is written into a buffer from
// ta::reusable_column: the feature table a scan drops gives its buffers to
// the next one built on the thread.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <utility>

#include "app/trading/ml/rates_frame.h"

namespace corvantis::trading::ml::detail {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The column f(0), ..., f(n - 1).
template <class F>
Column per_row(std::size_t n, F f) {
  Column out = ta::reusable_column(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = f(i);
  return out;
}

// What the buffer form `fill` of a one-output indicator writes, given its
// inputs and parameters: into(ta::ema_into, close, 8) holds ta::ema(close, 8).
template <class Fill, class... Rest>
Column into(Fill fill, const Column& first, const Rest&... rest) {
  Column out = ta::reusable_column(first.size());
  fill(first, rest..., std::span<double>(out));
  return out;
}

inline Column copy_of(const Column& c) {
  Column out = ta::reusable_column(c.size());
  std::copy(c.begin(), c.end(), out.begin());
  return out;
}

// A column that a group works with but does not store: its buffer goes back
// for reuse when it goes out of scope.
class Working {
 public:
  Working(Column c) : c_(std::move(c)) {}  // NOLINT: implicit, like the column it holds
  ~Working() { ta::recycle(c_); }
  Working(const Working&) = delete;
  Working& operator=(const Working&) = delete;

  operator const Column&() const { return c_; }  // NOLINT
  operator std::span<const double>() const { return c_; }  // NOLINT
  double operator[](std::size_t i) const { return c_[i]; }
  // For an indicator to write into.
  std::span<double> out() { return c_; }

 private:
  Column c_;
};

// Row i of `c` moved down by `k` rows (what ta::shift(c, k) holds on row i):
// the value k rows before, missing on the first k rows.
inline double lag(const Column& c, std::size_t i, std::size_t k) { return i >= k ? c[i - k] : kNaN; }

// What ta::diff(c, k) holds on row i: the change over k rows.
inline double change(const Column& c, std::size_t i, std::size_t k) {
  return i >= k ? c[i] - c[i - k] : kNaN;
}

// -1, 0 or 1 by the sign of v; missing stays missing (ta::sign of one value).
inline double sign_of(double v) {
  if (std::isnan(v)) return v;
  return v > 0.0 ? 1.0 : (v < 0.0 ? -1.0 : 0.0);
}

// A truth value as the whole number 1.0 or 0.0.
inline double flag(bool b) { return b ? 1.0 : 0.0; }

// A missing value replaced by `fill`.
inline double or_fill(double v, double fill) { return std::isnan(v) ? fill : v; }

}  // namespace corvantis::trading::ml::detail

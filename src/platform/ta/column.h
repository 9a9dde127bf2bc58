#pragma once
// Columns of numbers with NaN as the missing value, and the element-wise
// operations on them: arithmetic, comparisons, masks, where/sign/clip/fill,
// row-wise max and min, and NaN-skipping reductions.
//
// Conventions shared by every function of this library:
// - A column is one value per bar, oldest first; NaN marks a missing value.
// - Two columns combined row by row must have the same length; otherwise the
//   function throws std::invalid_argument naming both lengths.
// - Arithmetic follows IEEE rules: x / 0 is ±inf (or NaN for 0 / 0). Callers
//   that want no infinities add a small term to divisors or call
//   replace_infinite() at the end.
// - A comparison with a missing value on either side is false, except ne(),
//   which is then true.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <vector>

namespace corvantis::ta {

using Column = std::vector<double>;
// One truth value per row: 0 false, 1 true.
using Mask = std::vector<std::uint8_t>;

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

inline bool is_missing(double v) { return std::isnan(v); }

// Whether the C library keeps large freed blocks for reuse (the setting this
// library makes at start-up, see column.cpp). A program that links the
// library has it; a benchmark calls this to be sure it measures with it.
bool large_blocks_kept();

// A column of n missing values / of n copies of value.
Column nan_column(std::size_t n);
Column constant(std::size_t n, double value);

// Throws std::invalid_argument unless every column has the length of the first.
void require_same_length(std::initializer_list<std::reference_wrapper<const Column>> columns);

// ---- arithmetic (IEEE: missing in, missing out) ---------------------------
Column add(const Column& a, const Column& b);
Column add(const Column& a, double b);
Column sub(const Column& a, const Column& b);
Column sub(const Column& a, double b);
Column sub(double a, const Column& b);
Column mul(const Column& a, const Column& b);
Column mul(const Column& a, double b);
Column div(const Column& a, const Column& b);
Column div(const Column& a, double b);
Column div(double a, const Column& b);
Column neg(const Column& a);
Column abs(const Column& a);

// f applied to each row (missing values are passed to f as NaN).
Column transform(const Column& a, const std::function<double(double)>& f);
Column transform(const Column& a, const Column& b, const std::function<double(double, double)>& f);

// Operators for code that prefers formulas: `using namespace corvantis::ta::ops;`.
namespace ops {
inline Column operator+(const Column& a, const Column& b) { return add(a, b); }
inline Column operator+(const Column& a, double b) { return add(a, b); }
inline Column operator+(double a, const Column& b) { return add(b, a); }
inline Column operator-(const Column& a, const Column& b) { return sub(a, b); }
inline Column operator-(const Column& a, double b) { return sub(a, b); }
inline Column operator-(double a, const Column& b) { return sub(a, b); }
inline Column operator*(const Column& a, const Column& b) { return mul(a, b); }
inline Column operator*(const Column& a, double b) { return mul(a, b); }
inline Column operator*(double a, const Column& b) { return mul(b, a); }
inline Column operator/(const Column& a, const Column& b) { return div(a, b); }
inline Column operator/(const Column& a, double b) { return div(a, b); }
inline Column operator/(double a, const Column& b) { return div(a, b); }
inline Column operator-(const Column& a) { return neg(a); }
}  // namespace ops

// ---- comparisons: false when either side is missing (ne: true) -------------
Mask gt(const Column& a, const Column& b);
Mask gt(const Column& a, double b);
Mask ge(const Column& a, const Column& b);
Mask ge(const Column& a, double b);
Mask lt(const Column& a, const Column& b);
Mask lt(const Column& a, double b);
Mask le(const Column& a, const Column& b);
Mask le(const Column& a, double b);
Mask eq(const Column& a, const Column& b);
Mask eq(const Column& a, double b);
Mask ne(const Column& a, const Column& b);
Mask ne(const Column& a, double b);

Mask logical_and(const Mask& a, const Mask& b);
Mask logical_or(const Mask& a, const Mask& b);
Mask logical_not(const Mask& a);
// True where the value is missing (NaN).
Mask missing(const Column& a);

// The truth column as whole numbers 0.0 / 1.0.
Column to_flags(const Mask& m);

// ---- selection and cleaning -----------------------------------------------
// Row by row: a where the mask is true, else b.
Column where(const Mask& m, const Column& a, const Column& b);
Column where(const Mask& m, const Column& a, double b);
Column where(const Mask& m, double a, const Column& b);
Column where(const Mask& m, double a, double b);

// -1, 0 or 1; missing stays missing.
Column sign(const Column& a);
// Bounds a value into [lo, hi]; missing stays missing. Pass ±infinity for a
// one-sided bound. Throws std::invalid_argument when lo > hi.
Column clip(const Column& a, double lo, double hi);
// Missing values replaced by value.
Column fill_missing(const Column& a, double value);
// +inf and -inf replaced by missing.
Column replace_infinite(const Column& a);

// Row-wise largest / smallest value of the given columns, missing values
// skipped; missing only where every column is missing.
Column rowwise_max(std::initializer_list<std::reference_wrapper<const Column>> columns);
Column rowwise_min(std::initializer_list<std::reference_wrapper<const Column>> columns);

// ---- reductions over a whole column, missing values skipped ----------------
std::size_t count_valid(const Column& a);
// 0 when there is no number.
double sum(const Column& a);
// NaN when there is no number.
double mean(const Column& a);

}  // namespace corvantis::ta

#pragma once
// Operations along a column: rolling windows, shifts and differences,
// exponentially weighted means and the percentile rank of a window.
//
// A rolling window of n rows covers the current row and the n - 1 rows before
// it. Its statistic is missing until the window holds n rows, and missing
// wherever one of its n values is missing (for sums, means, variances and
// deviations also where one is infinite, as in pandas). Sums, means,
// variances and standard deviations are pandas' (1.5.3) to the last bit,
// the features the models were trained on: sums and means keep pandas'
// compensated running total, variances its Welford update, with its rules
// for a window of one repeated value and for the sign of a mean of values of
// one sign; the variance is never below 0. With divisor n (ddof 0, TA-Lib's
// VAR and STDDEV) the variance and deviation keep TA-Lib's running sums of
// the values and their squares instead (about a shift moved to the window's
// mean, so closer to the exact value than TA-Lib's own), at TA-Lib's cost or
// less; a window of one repeated value is 0 there too. Min and max keep running extremes
// over blocks of n rows: O(1) amortised per row. The percentile rank counts
// the values below and equal to the row's in windows of up to 256 rows, and
// keeps longer windows sorted, updating them by one insertion and one
// removal per row; rolling_apply hands each window to its function. A window
// of 0 throws std::invalid_argument.
#include <cstddef>
#include <functional>
#include <span>

#include "platform/ta/column.h"

namespace corvantis::ta {

Column rolling_sum(const Column& x, std::size_t window);
Column rolling_mean(const Column& x, std::size_t window);
// Divisor window - ddof: 1 gives the sample standard deviation (the default),
// 0 the population one. Missing when window <= ddof.
Column rolling_std(const Column& x, std::size_t window, std::size_t ddof = 1);
Column rolling_var(const Column& x, std::size_t window, std::size_t ddof = 1);
Column rolling_min(const Column& x, std::size_t window);
Column rolling_max(const Column& x, std::size_t window);
// The same written into a buffer the caller keeps (the length of x, not
// overlapping it); an output of another length throws std::invalid_argument.
void rolling_sum_into(std::span<const double> x, std::size_t window, std::span<double> out);
void rolling_mean_into(std::span<const double> x, std::size_t window, std::span<double> out);
void rolling_std_into(std::span<const double> x, std::size_t window, std::size_t ddof, std::span<double> out);
void rolling_var_into(std::span<const double> x, std::size_t window, std::size_t ddof, std::span<double> out);
void rolling_min_into(std::span<const double> x, std::size_t window, std::span<double> out);
void rolling_max_into(std::span<const double> x, std::size_t window, std::span<double> out);
// Several rolling means in one pass: each job's output gets exactly what
// rolling_mean_into(job.x, job.window, job.out) writes. A compensated running
// sum is a chain of dependent additions; the chains of different columns are
// independent, so advancing them row by row side by side lets the processor
// overlap them. Every job is checked (window, output length)
// before any output is written.
struct RollingMeanJob {
  std::span<const double> x;
  std::size_t window;
  std::span<double> out;
};
void rolling_means_into(std::span<const RollingMeanJob> jobs);
// Several rolling standard deviations in one pass: each job's output gets
// exactly what rolling_std_into(job.x, job.window, job.ddof, job.out)
// writes, two columns of one length at a time (the running update is a chain
// of dependent divisions; two chains share one). Every job is checked before
// any output is written.
struct RollingStdJob {
  std::span<const double> x;
  std::size_t window;
  std::size_t ddof;
  std::span<double> out;
};
void rolling_stds_into(std::span<const RollingStdJob> jobs);
// f receives the window's n values, oldest first, all of them numbers.
Column rolling_apply(const Column& x, std::size_t window,
                     const std::function<double(std::span<const double>)>& f);
// Rank of the row's own value among the window's n values, ascending (1 for
// the smallest; tied values share the mean of their ranks), divided by n:
// between 1/n and 1.
Column rolling_percentile_rank(const Column& x, std::size_t window);

// Row t takes row t - periods: missing for the first `periods` rows (a
// negative shift looks ahead and leaves the last rows missing).
Column shift(const Column& x, std::ptrdiff_t periods = 1);
// x - shift(x, periods).
Column diff(const Column& x, std::ptrdiff_t periods = 1);
// x / shift(x, periods) - 1 (no filling of missing values first).
Column pct_change(const Column& x, std::ptrdiff_t periods = 1);
// Running total with missing values skipped (they stay missing in the result).
Column cumsum(const Column& x);

// Smoothing factors: span n gives 2 / (n + 1), centre of mass c gives
// 1 / (1 + c); Wilder's smoothing over n bars is alpha 1 / n.
double alpha_from_span(double span);
double alpha_from_com(double com);

// Exponentially weighted means over the whole column, starting at its first
// number (no seeding with a simple average). Missing inputs add nothing but
// still age the older weights; a missing row repeats the current mean.
// Rows with fewer than min_periods numbers so far are missing.
//
// Adjusted form: y_t = sum_k (1-alpha)^k x_{t-k} / sum_k (1-alpha)^k over the
// numbers seen so far.
Column ewm_mean_adjusted(const Column& x, double alpha, std::size_t min_periods = 0);
// Recursive form: y_0 = x_0, y_t = (1 - alpha) y_{t-1} + alpha x_t.
Column ewm_mean_recursive(const Column& x, double alpha, std::size_t min_periods = 0);

}  // namespace corvantis::ta

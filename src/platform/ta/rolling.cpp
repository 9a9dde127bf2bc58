#include "platform/ta/rolling.h"

namespace corvantis::ta {

Column rolling_sum(const Column& x, std::size_t) { return nan_column(x.size()); }
Column rolling_mean(const Column& x, std::size_t) { return nan_column(x.size()); }
Column rolling_std(const Column& x, std::size_t, std::size_t) { return nan_column(x.size()); }
Column rolling_var(const Column& x, std::size_t, std::size_t) { return nan_column(x.size()); }
Column rolling_min(const Column& x, std::size_t) { return nan_column(x.size()); }
Column rolling_max(const Column& x, std::size_t) { return nan_column(x.size()); }
Column rolling_apply(const Column& x, std::size_t, const std::function<double(std::span<const double>)>&) {
  return nan_column(x.size());
}
Column rolling_percentile_rank(const Column& x, std::size_t) { return nan_column(x.size()); }
Column shift(const Column& x, std::ptrdiff_t) { return nan_column(x.size()); }
Column diff(const Column& x, std::ptrdiff_t) { return nan_column(x.size()); }
Column pct_change(const Column& x, std::ptrdiff_t) { return nan_column(x.size()); }
Column cumsum(const Column& x) { return nan_column(x.size()); }
double alpha_from_span(double span) { return 2.0 / (span + 1.0); }
double alpha_from_com(double com) { return 1.0 / (1.0 + com); }
Column ewm_mean_adjusted(const Column& x, double, std::size_t) { return nan_column(x.size()); }
Column ewm_mean_recursive(const Column& x, double, std::size_t) { return nan_column(x.size()); }

}  // namespace corvantis::ta

#pragma once
// Window kernels on spans, shared by the public column operations and the
// indicators (which run them on stretches of rows). Each writes every element
// of `out`, which has the length of `x`; windows holding a missing value give
// missing. Internal to the library.
#include <cstddef>
#include <span>

namespace corvantis::ta::detail {

void rolling_sum(std::span<const double> x, std::size_t window, std::span<double> out);
void rolling_mean(std::span<const double> x, std::size_t window, std::span<double> out);
void rolling_var(std::span<const double> x, std::size_t window, std::size_t ddof,
                 std::span<double> out);
void rolling_min(std::span<const double> x, std::size_t window, std::span<double> out);
void rolling_max(std::span<const double> x, std::size_t window, std::span<double> out);

void require_window(std::size_t window);

}  // namespace corvantis::ta::detail

#pragma once
// Numbers for log lines, made into text only when the line is written: a
// debug line the level filters out costs no formatting. Each gives the text
// of its eager form in pytext.h.
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "app/common/pytext.h"

namespace corvantis::common {

struct FixedArg {  // format_fixed(value, decimals)
  double value;
  int decimals;
};
struct PercentArg {  // format_percent(fraction, decimals)
  double fraction;
  int decimals;
};
struct ReprArg {  // float_repr(value)
  double value;
};

inline FixedArg fixed_arg(double value, int decimals) { return {value, decimals}; }
inline PercentArg percent_arg(double fraction, int decimals) { return {fraction, decimals}; }
inline ReprArg repr_arg(double value) { return {value}; }

namespace detail {
template <class Out>
Out write_fixed(Out out, double x, int decimals) {
  if (std::isnan(x)) return fmt::format_to(out, "nan");
  if (std::isinf(x)) return fmt::format_to(out, "{}", x > 0 ? "inf" : "-inf");
  return fmt::format_to(out, "{:.{}f}", x, decimals);
}
}  // namespace detail

}  // namespace corvantis::common

template <>
struct fmt::formatter<corvantis::common::FixedArg> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
  template <class Context>
  auto format(const corvantis::common::FixedArg& a, Context& ctx) const {
    return corvantis::common::detail::write_fixed(ctx.out(), a.value, a.decimals);
  }
};

template <>
struct fmt::formatter<corvantis::common::PercentArg> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
  template <class Context>
  auto format(const corvantis::common::PercentArg& a, Context& ctx) const {
    auto out = corvantis::common::detail::write_fixed(ctx.out(), a.fraction * 100.0, a.decimals);
    return fmt::format_to(out, "%");
  }
};

template <>
struct fmt::formatter<corvantis::common::ReprArg> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
  template <class Context>
  auto format(const corvantis::common::ReprArg& a, Context& ctx) const {
    std::string text;
    corvantis::common::append_float_repr(text, a.value);
    return fmt::format_to(ctx.out(), "{}", text);
  }
};

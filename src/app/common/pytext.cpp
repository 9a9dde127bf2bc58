/*
 * Writes numbers, money amounts, counts and JSON values as text, and rounds doubles. The shortest
 * float form lays out the digits of std::to_chars itself, while the fixed forms build on one
 * another, from format_fixed through format_thousands to the money functions. JSON values go
 * through one recursive template that picks the scalar or text function for each type, so a float
 * inside a list reads the same as one on its own. The functions here keep no state between calls,
 * so they can be called in any order.
 */
#include "app/common/pytext.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/common/json_file.h"
#include "app/common/log_args.h"

namespace corvantis::common {

void append_float_repr(std::string& out, double x) {
  // NaN and the infinities have to leave first: to_chars writes them without an exponent, and the
  // scan for 'e' below would run past the end of the text.
  if (std::isnan(x)) {
    out += "nan";
    return;
  }
  if (std::isinf(x)) {
    out += x > 0 ? "inf" : "-inf";
    return;
  }
  // The shortest digits that read back, in scientific form ("-1.2345e+03"),
  // laid out as Python does: positional from 1e-4 up to 1e16.
  char buf[40];
  const char* end = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific).ptr;
  const char* p = buf;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  const char* e = p;
  while (*e != 'e') ++e;
  // The shortest form of a double has at most 17 significant digits, so 24 places are enough. The
  // point is dropped because its place follows from the exponent.
  char digits[24];
  int ndig = 0;
  for (const char* q = p; q < e; ++q)
    if (*q != '.') digits[ndig++] = *q;
  int exp = 0;
  // from_chars accepts a minus sign but no plus, so the plus of "e+03" is stepped over.
  std::from_chars(e[1] == '+' ? e + 2 : e + 1, end, exp);
  if (exp >= -4 && exp < 16) {
    // 0.00012 arrives as digits 12 with exponent -4: "0.", three zeros, then 12.
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out.append(digits, static_cast<std::size_t>(ndig));
    } else if (ndig <= exp + 1) {
      // 1500 arrives as digits 15 with exponent 3: two zeros fill the integer part up to four
      // places, and ".0" marks the value as a float.
      out.append(digits, static_cast<std::size_t>(ndig));
      out.append(static_cast<std::size_t>(exp + 1 - ndig), '0');
      out += ".0";
    } else {
      // 1234.5 has digits 12345 and exponent 3, so four digits go before the point and one after
      // it.
      out.append(digits, static_cast<std::size_t>(exp + 1));  // NOLINT(bugprone-misplaced-widening-cast): 0 <= exp < 16
      out += '.';
      out.append(digits + exp + 1, static_cast<std::size_t>(ndig - exp - 1));
    }
    return;
  }
  // A single digit gets no point, as in "1e+16". The exponent is padded to two places, as in
  // "1.2e-05", and a longer one is written in full.
  out += digits[0];
  if (ndig > 1) {
    out += '.';
    out.append(digits + 1, static_cast<std::size_t>(ndig - 1));
  }
  out += 'e';
  out += exp < 0 ? '-' : '+';
  const int a = std::abs(exp);
  if (a < 10) out += '0';
  char eb[8];
  out.append(eb, std::to_chars(eb, eb + sizeof eb, a).ptr);
}

std::string float_repr(double x) {
  std::string out;
  append_float_repr(out, x);
  return out;
}

double py_round(double x, int ndigits) {
  if (!std::isfinite(x) || x == 0.0) return x;
  if (ndigits > 323) return x;
  if (ndigits >= 0) {
    // to_chars with a fixed precision is correctly rounded from the exact
    // binary value, ties to even, which is what Python's round does.
    char buf[512];
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, ndigits);
    // With at most 323 decimals the buffer is too small only for numbers of well over a hundred
    // integer digits. Such doubles are whole already, so x itself is the rounded value.
    if (res.ec != std::errc()) return x;
    double out = 0.0;
    std::from_chars(buf, res.ptr, out);
    if (out == 0.0) return std::copysign(0.0, x);
    return out;
  }
  // A negative ndigits rounds to tens, hundreds and so on: 1250 with -2 gives 1250 / 100 = 12.5,
  // then 12 by the tie rule, then 1200.
  double scale = std::pow(10.0, -ndigits);
  // A scale past the range of a double is more than twice as large as x can be, so x rounds to
  // zero and keeps its sign.
  if (!std::isfinite(scale)) return std::copysign(0.0, x);
  double y = std::nearbyint(x / scale);  // default rounding mode: ties to even
  return y * scale;
}

long long py_round_int(double x) {
  if (!std::isfinite(x)) throw std::domain_error("cannot round a non-finite number to an integer");
  return static_cast<long long>(std::nearbyint(x));
}

std::string format_fixed(double x, int decimals) { return fmt::to_string(fixed_arg(x, decimals)); }

std::string format_thousands(double x, int decimals) {
  std::string s = format_fixed(x, decimals);
  if (!std::isfinite(x)) return s;
  std::size_t start = (s[0] == '-') ? 1 : 0;
  std::size_t dot = s.find('.');
  // With no decimals there is no point; the integer part then runs to the end and the tail
  // appended last is empty.
  std::size_t int_end = dot == std::string::npos ? s.size() : dot;
  std::string out = s.substr(0, start);
  std::string ip = s.substr(start, int_end - start);
  int count = 0;
  std::string grouped;
  for (auto it = ip.rbegin(); it != ip.rend(); ++it) {
    // Digits are taken from the right, so 1234567 builds up as "765,432,1" and is appended in
    // reverse. Testing count first keeps a comma from following the last digit.
    if (count && count % 3 == 0) grouped += ',';
    grouped += *it;
    ++count;
  }
  out.append(grouped.rbegin(), grouped.rend());
  out += s.substr(int_end);
  return out;
}

std::string format_money(double x, int decimals) { return "$" + format_thousands(x, decimals); }

namespace {
// The sign and the grouped magnitude; an amount that rounds to zero has no
// minus sign ("-0.00" would read as a loss).
std::pair<bool, std::string> money_parts(double x, int decimals) {
  const std::string magnitude = format_thousands(std::fabs(x), decimals);
  // The sign is decided after rounding: -0.004 with two decimals leaves "0.00", which has no digit
  // from 1 to 9, so it counts as not negative.
  const bool negative = std::signbit(x) && magnitude.find_first_of("123456789") != std::string::npos;
  return {negative, magnitude};
}
}  // namespace

std::string money_text(double x, int decimals) {
  const auto [negative, magnitude] = money_parts(x, decimals);
  return (negative ? "-$" : "$") + magnitude;
}

std::string signed_money_text(double x, int decimals) {
  const auto [negative, magnitude] = money_parts(x, decimals);
  return (negative ? "-$" : "+$") + magnitude;
}

std::string count_text(long long n, const std::string& singular) {
  return std::to_string(n) + " " + singular + (n == 1 ? "" : "s");
}

int price_digits(const std::string& symbol) {
  auto up = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
  // Adding to i instead of subtracting from size() keeps the unsigned arithmetic from wrapping on
  // names shorter than three characters. The match may sit anywhere and in either case, so
  // "usdjpy.x" gives 3.
  for (std::size_t i = 0; i + 3 <= symbol.size(); ++i)
    if (up(symbol[i]) == 'J' && up(symbol[i + 1]) == 'P' && up(symbol[i + 2]) == 'Y') return 3;
  return 5;
}

std::string price_text(const std::string& symbol, double price) { return format_fixed(price, price_digits(symbol)); }

std::string format_percent(double fraction, int decimals) { return fmt::to_string(percent_arg(fraction, decimals)); }

std::string py_bool(bool b) { return b ? "True" : "False"; }

std::string py_repr(const std::string& s) {
  char quote = '\'';
  if (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) quote = '"';
  std::string out(1, quote);
  // Read as unsigned, the bytes of a UTF-8 character are above 0x7f and pass through unchanged; as
  // negative chars they would fall under the control-character test.
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c == static_cast<unsigned char>(quote)) {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += quote;
  return out;
}

std::string py_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += py_repr(items[i]);
  }
  return out + "]";
}

namespace {
template <class J>
bool truthy_impl(const J& v) {
  using value_t = nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::null: return false;
    case value_t::boolean: return v.template get<bool>();
    case value_t::number_integer: return v.template get<long long>() != 0;
    case value_t::number_unsigned: return v.template get<unsigned long long>() != 0;
    case value_t::number_float: return v.template get<double>() != 0.0;
    case value_t::string: return !v.template get_ref<const typename J::string_t&>().empty();
    case value_t::array:
    case value_t::object: return !v.empty();
    default: return true;
  }
}

template <class J>
std::string repr_impl(const J& v, bool top_str, int depth = 0) {
  using value_t = nlohmann::detail::value_t;
  // Deeper than any document of ours: cut off rather than recurse on.
  if (depth > kMaxJsonDepth && (v.is_array() || v.is_object())) return v.is_array() ? "[...]" : "{...}";
  switch (v.type()) {
    case value_t::null: return py_none();
    case value_t::boolean: return py_bool(v.template get<bool>());
    case value_t::number_integer: return std::to_string(v.template get<long long>());
    case value_t::number_unsigned: return std::to_string(v.template get<unsigned long long>());
    case value_t::number_float: return float_repr(v.template get<double>());
    case value_t::string: {
      const auto& s = v.template get_ref<const typename J::string_t&>();
      // Only the outermost text can be bare: the recursive calls pass false, so the text a prints
      // as a, but inside a list as ['a'].
      return top_str ? s : py_repr(s);
    }
    case value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        out += repr_impl(e, false, depth + 1);
      }
      return out + "]";
    }
    case value_t::object: {
      std::string out = "{";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += py_repr(it.key()) + ": " + repr_impl(it.value(), false, depth + 1);
      }
      return out + "}";
    }
    default: return v.dump();
  }
}

}  // namespace

std::string py_str(const nlohmann::json& v) { return repr_impl(v, true); }
std::string py_str(const nlohmann::ordered_json& v) { return repr_impl(v, true); }
std::string py_value_repr(const nlohmann::json& v) { return repr_impl(v, false); }
std::string py_value_repr(const nlohmann::ordered_json& v) { return repr_impl(v, false); }

bool truthy(const nlohmann::json& v) { return truthy_impl(v); }
bool truthy(const nlohmann::ordered_json& v) { return truthy_impl(v); }

}  // namespace corvantis::common

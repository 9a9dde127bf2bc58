#pragma once

// Internal: the two model-file readers. Both throw detail::FormatError with
// the problem; load_model adds the file name.

#include <charconv>
#include <memory>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "platform/gbdt/classifier.h"

namespace corvantis::gbdt::detail {

// LightGBM's text model ("tree" on the first line).
std::unique_ptr<Classifier> read_lightgbm(std::string_view text);

// XGBoost's JSON model.
std::unique_ptr<Classifier> read_xgboost(std::string_view text);

// Limits that keep a hostile file from asking for absurd amounts of memory;
// far above any real trading model.
inline constexpr std::size_t kMaxFeatures = 1u << 20;
inline constexpr std::size_t kMaxClasses = 1u << 12;

// The whole of `text` as a number of type T (integer or floating point, with
// "inf" and "nan" accepted for the latter); false when it is not one.
template <typename T>
bool parse_number(std::string_view text, T& value) {
  if (text.empty()) return false;
  const char* first = text.data();
  const char* last = first + text.size();
  std::from_chars_result r;
  if constexpr (std::is_floating_point_v<T>) {
    // from_chars rejects a leading '+', which C's number writers never emit
    // for a mantissa.
    r = std::from_chars(first, last, value, std::chars_format::general);
  } else {
    r = std::from_chars(first, last, value);
  }
  return r.ec == std::errc() && r.ptr == last;
}

}  // namespace corvantis::gbdt::detail

#pragma once
// Helpers shared by the signal generator's source files: its logger, the
// settings it reads, and text in the forms its log lines use.
#include <cctype>
#include <cmath>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app/common/logging.h"
#include "app/common/pytext.h"
#include "app/common/settings.h"

namespace corvantis::trading::signal_detail {

inline const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = common::get_logger("app.trading.signal_generator");
  return log;
}

// A numeric setting with the text it prints as ("2.0" for a real, "2" for a
// whole number given as one).
struct NumberSetting {
  double value = 0.0;
  std::string text;
};

inline NumberSetting number_setting(const common::Settings& settings, const std::string& key, double fallback) {
  const auto value = settings.get_json(key);
  if (!value || value->is_null()) return {fallback, common::float_repr(fallback)};
  if (value->is_number_integer() || value->is_number_unsigned())
    return {value->get<double>(), common::py_str(*value)};
  return {settings.get<double>(key, fallback), common::float_repr(settings.get<double>(key, fallback))};
}

// The same for a setting whose default is a whole number ("50").
inline NumberSetting number_setting(const common::Settings& settings, const std::string& key, long long fallback) {
  const auto value = settings.get_json(key);
  if (!value || value->is_null()) return {static_cast<double>(fallback), std::to_string(fallback)};
  return number_setting(settings, key, static_cast<double>(fallback));
}

// A switch read as a truth value.
inline bool flag_setting(const common::Settings& settings, const std::string& key, bool fallback) {
  const auto value = settings.get_json(key);
  if (!value || value->is_null()) return fallback;
  return common::truthy(*value);
}

// "{x:.Nf}".
inline std::string fixed(double x, int decimals) { return common::format_fixed(x, decimals); }

inline std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace corvantis::trading::signal_detail

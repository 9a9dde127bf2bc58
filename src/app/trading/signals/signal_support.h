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

template <class T>
NumberSetting number_setting(const common::Settings& settings, const common::SettingKey<T>& key) {
  const nlohmann::json value = settings.held(key);
  if (value.is_number_integer() || value.is_number_unsigned()) return {value.get<double>(), common::py_str(value)};
  if (!value.is_number() || value.is_boolean()) common::detail::throw_type_error(key.name(), value, "a number");
  return {value.get<double>(), common::float_repr(value.get<double>())};
}

// A switch read as a truth value.
template <class T>
bool flag_setting(const common::Settings& settings, const common::SettingKey<T>& key) {
  return common::truthy(settings.held(key));
}

// "{x:.Nf}".
inline std::string fixed(double x, int decimals) { return common::format_fixed(x, decimals); }

inline std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace corvantis::trading::signal_detail

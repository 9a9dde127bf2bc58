#include "app/common/settings.h"

#include <fmt/format.h>

namespace corvantis::common {

namespace detail {
void throw_type_error(const std::string& key, const nlohmann::json& value, const char* wanted) {
  throw SettingsTypeError(fmt::format("setting '{}' should be {} but is {}", key, wanted,
                                      value.dump()));
}
}  // namespace detail

Settings::Settings() : data_(std::make_shared<const nlohmann::json>(nlohmann::json::object())) {}

Settings::Settings(const nlohmann::json& initial) : Settings() {
  if (!initial.is_null()) merge(initial);
}

std::shared_ptr<const nlohmann::json> Settings::current() const {
  std::lock_guard lock(mutex_);
  return data_;
}

std::optional<nlohmann::json> Settings::get_json(const std::string& key) const {
  auto data = current();
  auto it = data->find(key);
  if (it == data->end()) return std::nullopt;
  return *it;
}

bool Settings::contains(const std::string& key) const { return current()->contains(key); }

void Settings::set(const std::string& key, nlohmann::json value) {
  std::lock_guard lock(mutex_);
  auto next = std::make_shared<nlohmann::json>(*data_);
  (*next)[key] = std::move(value);
  data_ = std::move(next);
}

void Settings::merge(const nlohmann::json& update) {
  if (!update.is_object()) throw std::invalid_argument("settings can only merge an object");
  std::lock_guard lock(mutex_);
  auto next = std::make_shared<nlohmann::json>(*data_);
  for (auto it = update.begin(); it != update.end(); ++it) (*next)[it.key()] = it.value();
  data_ = std::move(next);
}

void Settings::erase(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto next = std::make_shared<nlohmann::json>(*data_);
  next->erase(key);
  data_ = std::move(next);
}

nlohmann::json Settings::snapshot() const { return *current(); }

}  // namespace corvantis::common

/*
 * Keeps a JSON object behind two shared pointers: the values as stored, and the values readers
 * see. A write copies the stored map, changes the copy and publishes it under the mutex, so a
 * reader already holding a pointer keeps an unchanged map. While bounds are set, publishing also
 * builds a second map with them laid over the stored values, and reads go to that one.
 */
#include "app/common/settings.h"

#include <algorithm>

#include <fmt/format.h>

namespace corvantis::common {

namespace detail {
void throw_type_error(const std::string& key, const nlohmann::json& value, const char* wanted) {
  throw SettingsTypeError(fmt::format("setting '{}' should be {} but is {}", key, wanted,
                                      value.dump()));
}
}  // namespace detail

// data_ is initialized from stored_, which relies on stored_ being declared first in the class.
Settings::Settings()
    : stored_(std::make_shared<const nlohmann::json>(nlohmann::json::object())), data_(stored_) {}

Settings::Settings(const nlohmann::json& initial) : Settings() {
  if (!initial.is_null()) merge(initial);
}

std::shared_ptr<const nlohmann::json> Settings::current() const {
  std::lock_guard lock(mutex_);
  return data_;
}

// A key that holds JSON null yields a null value here, not nullopt; the typed reads treat both as
// missing.
std::optional<nlohmann::json> Settings::get_json(const std::string& key) const {
  auto data = current();
  auto it = data->find(key);
  if (it == data->end()) return std::nullopt;
  return *it;
}

bool Settings::contains(const std::string& key) const { return current()->contains(key); }

namespace {

// The value readers see for one bounded key. With an AtMost bound of 5, a stored 10 reads as 5 and
// a stored 3 stays 3.
nlohmann::json bounded(const nlohmann::json* stored, const Settings::Bound& bound) {
  using Kind = Settings::Bound::Kind;
  const nlohmann::json& value = stored && !stored->is_null() ? *stored : bound.missing;
  if (bound.kind == Kind::Among) {
    // A list of texts keeps the members the bound holds; anything else is
    // left for its reader to refuse.
    if (!value.is_array() || !bound.value.is_array()) return value;
    nlohmann::json kept = nlohmann::json::array();
    for (const auto& member : value)
      if (std::find(bound.value.begin(), bound.value.end(), member) != bound.value.end()) kept.push_back(member);
    return kept;
  }
  const auto number = [](const nlohmann::json& j) { return j.is_number() && std::isfinite(j.get<double>()); };
  if (!number(bound.value)) return value;
  // Null here means neither a stored value nor `missing` gave one, so the bound stands alone; a
  // text passes through for the typed read to refuse.
  if (!number(value)) return value.is_null() ? bound.value : value;
  if (bound.zero_is_none && value.get<double>() == 0) return bound.value;
  const double v = value.get<double>(), b = bound.value.get<double>();
  return (bound.kind == Kind::AtMost ? b < v : b > v) ? bound.value : value;
}

}  // namespace

// The caller holds mutex_, which is not recursive, so nothing here may call current() or another
// locking method.
void Settings::publish_locked(std::shared_ptr<nlohmann::json> stored) {
  stored_ = stored;
  if (bounds_.empty()) {
    data_ = std::move(stored);
    return;
  }
  auto seen = std::make_shared<nlohmann::json>(*stored_);
  // A bounded key is written even when nothing is stored under it, so contains() then finds it.
  for (const auto& [key, bound] : bounds_) {
    auto it = stored_->find(key);
    (*seen)[key] = bounded(it == stored_->end() ? nullptr : &*it, bound);
  }
  data_ = std::move(seen);
}

void Settings::set(const std::string& key, nlohmann::json value) {
  std::lock_guard lock(mutex_);
  auto next = std::make_shared<nlohmann::json>(*stored_);
  (*next)[key] = std::move(value);
  publish_locked(std::move(next));
}

void Settings::merge(const nlohmann::json& update) {
  if (!update.is_object()) throw std::invalid_argument("settings can only merge an object");
  std::lock_guard lock(mutex_);
  auto next = std::make_shared<nlohmann::json>(*stored_);
  // Replaces top-level keys whole: a nested object in the update takes the place of the old one
  // and is not merged into it.
  for (auto it = update.begin(); it != update.end(); ++it) (*next)[it.key()] = it.value();
  publish_locked(std::move(next));
}

void Settings::erase(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto next = std::make_shared<nlohmann::json>(*stored_);
  next->erase(key);
  publish_locked(std::move(next));
}

nlohmann::json Settings::snapshot() const { return *current(); }

void Settings::set_bounds(Bounds bounds) {
  std::lock_guard lock(mutex_);
  if (bounds == bounds_) return;
  bounds_ = std::move(bounds);
  // Starts again from the stored values, so limits of the previous bounds leave no trace in what
  // readers see.
  publish_locked(std::make_shared<nlohmann::json>(*stored_));
}

Settings::Bounds Settings::bounds() const {
  std::lock_guard lock(mutex_);
  return bounds_;
}

}  // namespace corvantis::common

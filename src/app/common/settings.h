#pragma once
// The engine's flat settings map, shared by pointer between the engine and
// every component that reads it. Readers take one key at a time by its typed
// key (SettingKey), which carries the one default of the key's row; a reload
// merges new keys in one step so that no reader ever sees a half-merged map.
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

namespace corvantis::common {

class SettingsTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {
[[noreturn]] void throw_type_error(const std::string& key, const nlohmann::json& value,
                                   const char* wanted);
template <class T>
T read_setting(const nlohmann::json* found, std::string_view key, const T& fallback);
}  // namespace detail

// A key of the settings map with the type its readers take and the default
// of its row, in the unit the readers work in. Keys are declared once, in
// setting_keys.h, from the rows of the tables of settings; a reader never
// states a default of its own.
template <class T>
class SettingKey {
 public:
  // `fallback` is the row's default as the map would hold it; it must read
  // as a T (a key whose type does not fit its row fails at its declaration).
  SettingKey(std::string name, nlohmann::json fallback)
      : name_(std::move(name)), held_(std::move(fallback)), fallback_(detail::read_setting<T>(&held_, name_, T{})) {}
  const std::string& name() const { return name_; }
  // The default as a T, and as the map would hold it (20 stays 20, 5.0 stays 5.0).
  const T& fallback() const { return fallback_; }
  const nlohmann::json& held_fallback() const { return held_; }

 private:
  std::string name_;
  nlohmann::json held_;
  T fallback_;
};

class Settings {
 public:
  Settings();
  explicit Settings(const nlohmann::json& initial);

  // The value under `key`, or the key's default when it is missing or null.
  // A value of another type raises SettingsTypeError naming the key; an
  // integer is accepted where a floating value is read, and a floating value
  // with no fractional part where an integer is read.
  template <class T>
  T get(const SettingKey<T>& key) const;
  template <class T>
  nlohmann::json held(const SettingKey<T>& key) const {
    return view().held(key);
  }

  // The whole map as it stands now, read-only and without a copy: a reader
  // that takes many keys at once (a hot loop) takes one view and reads them
  // all from the same moment, with the same rules as get().
  class View {
   public:
    template <class T>
    T get(const SettingKey<T>& key) const;
    // The value as the map holds it (20 stays 20, 20.0 stays 20.0), or the
    // key's default when it is missing or null.
    template <class T>
    const nlohmann::json& held(const SettingKey<T>& key) const {
      const nlohmann::json* v = find(key.name());
      return v ? *v : key.held_fallback();
    }
    // The stored value, or nullptr when the key is missing or null.
    const nlohmann::json* find(std::string_view key) const;

   private:
    friend class Settings;
    explicit View(std::shared_ptr<const nlohmann::json> data) : data_(std::move(data)) {}
    std::shared_ptr<const nlohmann::json> data_;
  };
  View view() const { return View(current()); }

  std::optional<nlohmann::json> get_json(const std::string& key) const;
  bool contains(const std::string& key) const;

  void set(const std::string& key, nlohmann::json value);
  // Replaces the given keys atomically. `update` must be an object.
  void merge(const nlohmann::json& update);
  void erase(const std::string& key);
  // A consistent copy of the whole map, as readers see it.
  nlohmann::json snapshot() const;

  // Limits that stand over the stored values while they are set (the limits
  // of the one account being traded). A number reads as the stricter of the
  // stored value (or `missing` when none is stored) and the bound; a list
  // reads as those of its members that the bound's list also holds. Stored
  // values stay as they are: merges go on changing them, and bounds set
  // again (or none) bring them back.
  struct Bound {
    enum class Kind { AtMost, AtLeast, Among };
    Kind kind = Kind::AtMost;
    nlohmann::json value;
    nlohmann::json missing;
    // A stored 0 sets no limit (a daily dollar limit): the bound reads in its place.
    bool zero_is_none = false;
    bool operator==(const Bound&) const = default;
  };
  using Bounds = std::map<std::string, Bound, std::less<>>;
  void set_bounds(Bounds bounds);
  Bounds bounds() const;

 private:
  std::shared_ptr<const nlohmann::json> current() const;
  // data_ from stored_ and bounds_; under mutex_.
  void publish_locked(std::shared_ptr<nlohmann::json> stored);

  mutable std::mutex mutex_;
  std::shared_ptr<const nlohmann::json> stored_;  // what was set and merged
  std::shared_ptr<const nlohmann::json> data_;    // what readers see
  Bounds bounds_;
};

using EngineSettings = std::shared_ptr<Settings>;

inline EngineSettings make_settings(const nlohmann::json& initial = nlohmann::json::object()) {
  return std::make_shared<Settings>(initial);
}

namespace detail {
// The typed read shared by Settings::get and Settings::View::get.
template <class T>
T read_setting(const nlohmann::json* found, std::string_view key, const T& fallback) {
  if (!found || found->is_null()) return fallback;
  const nlohmann::json& v = *found;
  if constexpr (std::is_same_v<T, bool>) {
    if (v.is_boolean()) return v.get<bool>();
    throw_type_error(std::string(key), v, "a boolean");
  } else if constexpr (std::is_integral_v<T>) {
    // A value the type cannot hold is an error, never a wrapped or truncated
    // number.
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (std::in_range<T>(u)) return static_cast<T>(u);
    } else if (v.is_number_integer()) {
      const auto i = v.get<std::int64_t>();
      if (std::in_range<T>(i)) return static_cast<T>(i);
    } else if (v.is_number_float()) {
      const double d = v.get<double>();
      const double end = std::ldexp(1.0, std::numeric_limits<T>::digits);  // max + 1
      const double low = std::is_signed_v<T> ? -end : 0.0;
      if (d == std::trunc(d) && d >= low && d < end) return static_cast<T>(d);
    } else {
      throw_type_error(std::string(key), v, "an integer");
    }
    throw_type_error(std::string(key), v, "an integer within the range of the setting's type");
  } else if constexpr (std::is_floating_point_v<T>) {
    if (v.is_number()) return v.get<T>();
    throw_type_error(std::string(key), v, "a number");
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_string()) return v.get<std::string>();
    throw_type_error(std::string(key), v, "a text");
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return v;
  } else {
    try {
      return v.get<T>();
    } catch (const nlohmann::json::exception&) {
      throw_type_error(std::string(key), v, "a value of the expected type");
    }
  }
}
}  // namespace detail

inline const nlohmann::json* Settings::View::find(std::string_view key) const {
  auto it = data_->find(key);
  if (it == data_->end() || it->is_null()) return nullptr;
  return &*it;
}

template <class T>
T Settings::View::get(const SettingKey<T>& key) const {
  return detail::read_setting<T>(find(key.name()), key.name(), key.fallback());
}

template <class T>
T Settings::get(const SettingKey<T>& key) const {
  return view().get(key);
}

}  // namespace corvantis::common

#include "platform/secrets/secret_store.h"

#include <libsecret/secret.h>

#include "app/common/logging.h"

namespace corvantis::secrets {

namespace {
const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.corvantis.Secret",
      SECRET_SCHEMA_NONE,
      {
          {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

std::string take_error(GError*& error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  error = nullptr;
  return text;
}

std::mutex g_store_mutex;
std::shared_ptr<SecretStore> g_store;
}  // namespace

bool MemorySecretStore::store(const std::string& key, const std::string& value) {
  std::lock_guard lock(mutex_);
  values_[key] = value;
  return true;
}

std::optional<std::string> MemorySecretStore::lookup(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

bool MemorySecretStore::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  return values_.erase(key) > 0;
}

LibsecretStore::LibsecretStore(std::string application) : application_(std::move(application)) {}

bool LibsecretStore::available() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!service) {
    common::get_logger("platform.secrets")->debug("Secret Service not reachable: {}", take_error(error));
    return false;
  }
  g_object_unref(service);
  return true;
}

bool LibsecretStore::store(const std::string& key, const std::string& value) {
  GError* error = nullptr;
  std::string label = "Corvantis: " + key;
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                           value.c_str(), nullptr, &error, "application",
                                           application_.c_str(), "key", key.c_str(), nullptr);
  if (!ok) {
    common::get_logger("platform.secrets")->error("[ERROR] Could not store secret '{}': {}", key, take_error(error));
    return false;
  }
  return true;
}

std::optional<std::string> LibsecretStore::lookup(const std::string& key) {
  GError* error = nullptr;
  gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "application",
                                             application_.c_str(), "key", key.c_str(), nullptr);
  if (error) {
    common::get_logger("platform.secrets")->error("[ERROR] Could not read secret '{}': {}", key, take_error(error));
    return std::nullopt;
  }
  if (!value) return std::nullopt;
  std::string out(value);
  secret_password_free(value);
  return out;
}

bool LibsecretStore::remove(const std::string& key) {
  GError* error = nullptr;
  gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "application",
                                                application_.c_str(), "key", key.c_str(), nullptr);
  if (error) {
    common::get_logger("platform.secrets")->error("[ERROR] Could not remove secret '{}': {}", key, take_error(error));
    return false;
  }
  return removed;
}

std::shared_ptr<SecretStore> get_secret_store() {
  std::lock_guard lock(g_store_mutex);
  if (!g_store) {
    if (LibsecretStore::available()) {
      g_store = std::make_shared<LibsecretStore>();
    } else {
      common::get_logger("platform.secrets")
          ->warn("[WARN] No secret store answers: passwords and tokens are kept for this session only");
      g_store = std::make_shared<MemorySecretStore>();
    }
  }
  return g_store;
}

void set_secret_store(std::shared_ptr<SecretStore> store) {
  std::lock_guard lock(g_store_mutex);
  g_store = std::move(store);
}

}  // namespace corvantis::secrets

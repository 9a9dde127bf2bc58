#pragma once
// Where terminal passwords, the chat-bot token and the account key live: the
// desktop's Secret Service when one answers, else memory for the running
// process only (the caller can tell the user so through `persistent()`).
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace corvantis::secrets {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // `key` names the secret inside the program, e.g. "mt5/12345678/password".
  virtual bool store(const std::string& key, const std::string& value) = 0;
  virtual std::optional<std::string> lookup(const std::string& key) = 0;
  virtual bool remove(const std::string& key) = 0;
  // False when secrets are lost at the end of the process.
  virtual bool persistent() const = 0;
  virtual std::string backend_name() const = 0;
};

class MemorySecretStore final : public SecretStore {
 public:
  bool store(const std::string& key, const std::string& value) override;
  std::optional<std::string> lookup(const std::string& key) override;
  bool remove(const std::string& key) override;
  bool persistent() const override { return false; }
  std::string backend_name() const override { return "memory"; }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> values_;
};

// The Secret Service (GNOME Keyring, KWallet, ...) through libsecret.
class LibsecretStore final : public SecretStore {
 public:
  // `application` separates this program's items from others' (attribute
  // "application" of every item).
  explicit LibsecretStore(std::string application = "corvantis");
  // True when a Secret Service answers on the session bus.
  static bool available();

  bool store(const std::string& key, const std::string& value) override;
  std::optional<std::string> lookup(const std::string& key) override;
  bool remove(const std::string& key) override;
  bool persistent() const override { return true; }
  std::string backend_name() const override { return "secret-service"; }

 private:
  std::string application_;
};

// The process-wide store: the Secret Service when available, else memory
// (with a warning logged once). Tests install their own.
std::shared_ptr<SecretStore> get_secret_store();
void set_secret_store(std::shared_ptr<SecretStore> store);

// --- Threads that must not wait for the store -------------------------------
// A locked keyring keeps its caller waiting until the user answers its
// prompt. The GUI thread marks itself; code that would write a secret there
// hands it to the background writer instead (see protect_secret).
void mark_no_wait_thread();
bool on_no_wait_thread();

// Stores `value` under `key` on the program's background writer, one write
// after the other, and returns at once. Until the write has gone through
// (for the rest of the run when the store refuses it, which is logged),
// pending_secret(key) answers with the value, so a reader never misses it.
void store_in_background(const std::string& key, const std::string& value);
std::optional<std::string> pending_secret(const std::string& key);
// Drops what the background writer still holds for `key` (and waits for a
// write of it under way): called before writing or removing the same key
// directly, so that an older value never lands after a newer one.
void forget_pending(const std::string& key);
// Waits until the background writer has nothing left; false when `limit`
// passed first.
bool wait_for_background_writes(std::chrono::milliseconds limit);

}  // namespace corvantis::secrets

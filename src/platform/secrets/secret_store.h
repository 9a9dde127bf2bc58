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

// What a read of the store found. A locked keyring is not "no secret": the
// secret may well be there, behind the password its user did not give.
struct SecretRead {
  enum class Outcome { Found, Absent, Locked, Failed };
  Outcome outcome = Outcome::Absent;
  std::string value;  // Found: the secret
  std::string error;  // Failed: why the store could not be read
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // `key` names the secret inside the program, e.g. "mt5/12345678/password".
  virtual bool store(const std::string& key, const std::string& value) = 0;
  // The secret, or nothing when the store has none or cannot tell (see read).
  virtual std::optional<std::string> lookup(const std::string& key) = 0;
  // The secret and, when there is none, why: no such item, a keyring still
  // locked after its user was asked to unlock it, or a store that failed.
  // A store that cannot be locked reads through lookup().
  virtual SecretRead read(const std::string& key);
  virtual bool remove(const std::string& key) = 0;
  // False when secrets are lost at the end of the process.
  virtual bool persistent() const = 0;
  virtual std::string backend_name() const = 0;
};

class MemorySecretStore final : public SecretStore {
 public:
  bool store(const std::string& key, const std::string& value) override;
  std::optional<std::string> lookup(const std::string& key) override;
  SecretRead read(const std::string& key) override;
  bool remove(const std::string& key) override;
  bool persistent() const override { return false; }
  std::string backend_name() const override { return "memory"; }

  // Plays a locked keyring (for tests): while it is locked every call first
  // asks its user to unlock it, as the desktop's keyring does; the user
  // unlocks it when `unlocks_when_asked`, else reads are Locked, lookups
  // find nothing and writes are refused.
  void set_locked(bool locked, bool unlocks_when_asked = false);
  // The unlock requests made so far.
  int unlock_requests();

 private:
  // Asks for the unlock when locked; true when the store is (now) open.
  bool open_locked();
  std::mutex mutex_;
  std::map<std::string, std::string> values_;
  bool locked_ = false;
  bool unlocks_when_asked_ = false;
  int unlock_requests_ = 0;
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
  // A locked default collection (where the items are stored) is asked to
  // unlock first: the desktop prompts its user for the keyring's password.
  SecretRead read(const std::string& key) override;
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

/*
 * Keeps named secrets either in the desktop keyring through libsecret or in a map in memory, and
 * get_secret_store picks one of them on first use. Slow writes can go through a queue drained by
 * one detached thread, which hands each job to that same store. Until a job has landed, its value
 * stays readable in a pending map. The queue, the map and the writer's progress share one mutex
 * and one condition variable. A direct write or removal therefore has to call forget_pending
 * first, or a queued older value could land after it.
 */
#include "platform/secrets/secret_store.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>

#include "app/common/logging.h"

namespace corvantis::secrets {

namespace {
// Storing, reading and removing all pass this one schema. With SECRET_SCHEMA_NONE libsecret
// matches the schema name as well as the attributes, so changing the name would leave items
// already in the keyring unfound.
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

// Takes ownership of the error, frees it and nulls the caller's pointer. GLib expects a null error
// on entry to a call, so read() can pass the same variable to its next step.
std::string take_error(GError*& error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  error = nullptr;
  return text;
}

// Guards g_store itself, not the calls made on the store it points to.
std::mutex g_store_mutex;
std::shared_ptr<SecretStore> g_store;

thread_local bool tl_no_wait = false;

// The background writer: its state is shared with its thread, which the
// process may outlive at exit when the keyring still waits for the user.
struct Writer {
  // Guards every other field here; it is released only while a write is in progress.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::pair<std::string, std::string>> queue;
  std::map<std::string, std::string> pending;  // key -> value, newest write
  std::string in_flight;                       // the key being written ("" when none)
  // Set under the mutex together with the push that needs a thread, and cleared under the same
  // hold that saw the queue empty, so no job is left behind without a thread.
  bool running = false;
};

// The detached thread gets its own shared_ptr, so the state outlives the destruction of this
// static at exit.
std::shared_ptr<Writer> writer() {
  static const auto w = std::make_shared<Writer>();
  return w;
}

void write_all(std::shared_ptr<Writer> w) {
  std::unique_lock lock(w->mutex);
  while (!w->queue.empty()) {
    // Named members, not a structured binding: clang 14 cannot capture a
    // binding in the lambda below.
    const std::pair<std::string, std::string> job = std::move(w->queue.front());
    const std::string& key = job.first;
    const std::string& value = job.second;
    w->queue.pop_front();
    // Set before the mutex is released, so forget_pending can see that a job already off the queue
    // is still on its way.
    w->in_flight = key;
    // The store may wait for a keyring prompt. Holding the mutex here would block pending_secret
    // and store_in_background for just as long.
    lock.unlock();
    bool ok = false;
    try {
      // The store is fetched anew for each job, so one installed by set_secret_store takes effect
      // from the next job on.
      ok = get_secret_store()->store(key, value);
    } catch (const std::exception& e) {
      common::get_logger("platform.secrets")->warn("[WARN] Secret store unavailable for '{}': {}", key, e.what());
    }
    lock.lock();
    w->in_flight.clear();
    // A newer write of the same key keeps its own value pending; a value
    // the store refused stays pending for the rest of the run.
    auto it = w->pending.find(key);
    // Comparing values is not enough. With "a", "b", "a" queued for one key, the first "a" equals
    // the pending value when it lands, but "b" is still to be written; dropping the entry then
    // would let a reader get "b" from the store.
    const bool newer = std::any_of(w->queue.begin(), w->queue.end(), [&](const auto& queued) { return queued.first == key; });
    if (ok && it != w->pending.end() && it->second == value && !newer) w->pending.erase(it);
    if (!ok)
      common::get_logger("platform.secrets")
          ->warn("[WARN] The secret store did not take '{}': it is kept for this session only", key);
    // Signalled after each job, because forget_pending waits for one key and not for the whole
    // queue.
    w->changed.notify_all();
  }
  w->running = false;
  w->changed.notify_all();
}
}  // namespace

void mark_no_wait_thread() { tl_no_wait = true; }

bool on_no_wait_thread() { return tl_no_wait; }

void store_in_background(const std::string& key, const std::string& value) {
  auto w = writer();
  std::lock_guard lock(w->mutex);
  w->pending[key] = value;
  w->queue.emplace_back(key, value);
  // At most one thread drains the queue, which keeps writes in the order they were queued. Once it
  // has ended, the next call starts a new one.
  if (!w->running) {
    w->running = true;
    std::thread(write_all, w).detach();
  }
}

void forget_pending(const std::string& key) {
  auto w = writer();
  std::unique_lock lock(w->mutex);
  // With the entry gone, a write under way finds nothing to clear when it ends, and a refused one
  // does not bring the value back.
  w->pending.erase(key);
  std::erase_if(w->queue, [&](const auto& job) { return job.first == key; });
  // A write of this key under way would land after the caller's own (the
  // GUI thread, which must not wait, never writes directly).
  if (!tl_no_wait) w->changed.wait(lock, [&] { return w->in_flight != key; });
}

std::optional<std::string> pending_secret(const std::string& key) {
  auto w = writer();
  std::lock_guard lock(w->mutex);
  auto it = w->pending.find(key);
  if (it == w->pending.end()) return std::nullopt;
  return it->second;
}

// True means the writer is idle, not that every value was stored: a refused one stays pending. It
// is also true at once when nothing was ever queued.
bool wait_for_background_writes(std::chrono::milliseconds limit) {
  auto w = writer();
  std::unique_lock lock(w->mutex);
  return w->changed.wait_for(lock, limit, [&] { return !w->running; });
}

// An empty lookup leaves the outcome at Absent, so a store that can fail or be locked has to
// override this to report it.
SecretRead SecretStore::read(const std::string& key) {
  SecretRead r;
  if (auto value = lookup(key)) {
    r.outcome = SecretRead::Outcome::Found;
    r.value = std::move(*value);
  }
  return r;
}

void MemorySecretStore::set_locked(bool locked, bool unlocks_when_asked) {
  std::lock_guard lock(mutex_);
  locked_ = locked;
  unlocks_when_asked_ = unlocks_when_asked;
}

int MemorySecretStore::unlock_requests() {
  std::lock_guard lock(mutex_);
  return unlock_requests_;
}

// The caller must hold mutex_. Each call on a locked store counts one request: two refused reads
// give 2, while a store that unlocks when asked counts 1 and stays open for later calls.
bool MemorySecretStore::open_locked() {
  if (!locked_) return true;
  ++unlock_requests_;
  if (unlocks_when_asked_) locked_ = false;
  return !locked_;
}

bool MemorySecretStore::store(const std::string& key, const std::string& value) {
  std::lock_guard lock(mutex_);
  if (!open_locked()) return false;
  values_[key] = value;
  return true;
}

// Does not lock mutex_ itself, since read() does and std::mutex is not recursive.
std::optional<std::string> MemorySecretStore::lookup(const std::string& key) {
  auto r = read(key);
  if (r.outcome != SecretRead::Outcome::Found) return std::nullopt;
  return std::move(r.value);
}

SecretRead MemorySecretStore::read(const std::string& key) {
  std::lock_guard lock(mutex_);
  SecretRead r;
  if (!open_locked()) {
    r.outcome = SecretRead::Outcome::Locked;
    return r;
  }
  if (auto it = values_.find(key); it != values_.end()) {
    r.outcome = SecretRead::Outcome::Found;
    r.value = it->second;
  }
  return r;
}

// False means either that the store stayed locked or that the key was not there.
bool MemorySecretStore::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (!open_locked()) return false;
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
  // An item with the same attributes is replaced, so each key keeps one item. The closing nullptr
  // ends the attribute list.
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
  auto r = read(key);
  if (r.outcome != SecretRead::Outcome::Found) return std::nullopt;
  return std::move(r.value);
}

SecretRead LibsecretStore::read(const std::string& key) {
  const auto log = common::get_logger("platform.secrets");
  SecretRead r;
  // Fills the shared result and returns a copy of it; the error is freed on the way.
  auto failed = [&](GError*& error) {
    r.outcome = SecretRead::Outcome::Failed;
    r.error = take_error(error);
    log->error("[ERROR] Could not read secret '{}': {}", key, r.error);
    return r;
  };
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!service) return failed(error);
  // The items are stored in the default collection. A locked one is asked
  // to unlock, as the desktop's own programs do: the keyring shows its
  // prompt, and the user may decline it.
  bool locked = false;
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  // Not fatal: the lookup below still runs and decides the outcome. take_error also clears the
  // error for the calls that follow.
  if (error) log->debug("The default keyring is not reachable: {}", take_error(error));
  if (collection && secret_collection_get_locked(collection)) {
    GList* objects = g_list_append(nullptr, collection);
    GList* unlocked = nullptr;
    secret_service_unlock_sync(service, objects, nullptr, &unlocked, &error);
    if (error) log->warn("[WARN] The keyring was not unlocked: {}", take_error(error));
    // Only one collection was passed in, so an empty result means it stayed locked.
    locked = unlocked == nullptr;
    // The returned list owns references to its objects, while `objects` merely borrows the
    // collection, so only its links are freed.
    g_list_free_full(unlocked, g_object_unref);
    g_list_free(objects);
  }
  if (collection) g_object_unref(collection);
  g_object_unref(service);
  if (locked) {
    log->warn("[WARN] The keyring is locked: secret '{}' cannot be read until it is unlocked", key);
    r.outcome = SecretRead::Outcome::Locked;
    return r;
  }
  gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "application", application_.c_str(), "key",
                                             key.c_str(), nullptr);
  if (error) {
    // The lookup can itself report a lock, which is kept apart from a real failure.
    if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) {
      g_clear_error(&error);
      r.outcome = SecretRead::Outcome::Locked;
      return r;
    }
    return failed(error);
  }
  // Null without an error means no such item, and the outcome is still Absent.
  if (!value) return r;
  r.outcome = SecretRead::Outcome::Found;
  r.value = value;
  secret_password_free(value);
  return r;
}

// False covers both an error, which is logged, and no matching item, which is not.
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

// The mutex is held during the probe, so simultaneous first callers share one probe and one store.
// The choice then stands: a Secret Service that starts later is not picked up.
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

// Callers holding the previous store keep it alive through their own shared_ptr. Passing null
// makes the next get_secret_store choose again.
void set_secret_store(std::shared_ptr<SecretStore> store) {
  std::lock_guard lock(g_store_mutex);
  g_store = std::move(store);
}

}  // namespace corvantis::secrets

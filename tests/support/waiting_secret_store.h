#pragma once
// A secret store that keeps every caller waiting until it is released (at
// most `limit`, so that a test that never releases it still ends), as a
// locked keyring does while it asks the user for its password. It notes the
// threads that called it and the callers that stopped waiting unreleased:
// before release() a thread can only get past a call to it by such a wait,
// so none having ended shows that nothing has waited for it to answer.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "platform/secrets/secret_store.h"

namespace corvantis::testsupport {

class WaitingSecretStore : public secrets::SecretStore {
 public:
  explicit WaitingSecretStore(std::shared_ptr<secrets::SecretStore> inner,
                              std::chrono::milliseconds limit = std::chrono::seconds(5))
      : inner_(std::move(inner)), limit_(limit) {}
  bool store(const std::string& key, const std::string& value) override {
    wait();
    return inner_->store(key, value);
  }
  std::optional<std::string> lookup(const std::string& key) override {
    wait();
    return inner_->lookup(key);
  }
  secrets::SecretRead read(const std::string& key) override {
    wait();
    return inner_->read(key);
  }
  bool remove(const std::string& key) override {
    wait();
    return inner_->remove(key);
  }
  bool persistent() const override { return true; }
  std::string backend_name() const override { return "waiting"; }

  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Callers waiting right now.
  int waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  // Callers are waiting and none has given up: nothing got past a call yet.
  bool holds() {
    std::lock_guard lock(mutex_);
    return waiting_ > 0 && gave_up_ == 0;
  }
  // Callers that stopped waiting at the limit, unreleased.
  int gave_up() {
    std::lock_guard lock(mutex_);
    return gave_up_;
  }
  bool called_from(std::thread::id thread) {
    std::lock_guard lock(mutex_);
    return callers_.count(thread) > 0;
  }

 private:
  void wait() {
    std::unique_lock lock(mutex_);
    callers_.insert(std::this_thread::get_id());
    ++waiting_;
    if (!changed_.wait_for(lock, limit_, [&] { return released_; })) ++gave_up_;
    --waiting_;
  }
  std::shared_ptr<secrets::SecretStore> inner_;
  const std::chrono::milliseconds limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  int waiting_ = 0;
  int gave_up_ = 0;
  std::set<std::thread::id> callers_;
};

}  // namespace corvantis::testsupport

#pragma once
// A secret store that keeps every caller waiting until it is released (at
// most 5 s), as a locked keyring does while it asks the user for its
// password. It notes the threads that called it.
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
  explicit WaitingSecretStore(std::shared_ptr<secrets::SecretStore> inner) : inner_(std::move(inner)) {}
  bool store(const std::string& key, const std::string& value) override {
    wait();
    return inner_->store(key, value);
  }
  std::optional<std::string> lookup(const std::string& key) override {
    wait();
    return inner_->lookup(key);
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
  bool called_from(std::thread::id thread) {
    std::lock_guard lock(mutex_);
    return callers_.count(thread) > 0;
  }

 private:
  void wait() {
    std::unique_lock lock(mutex_);
    callers_.insert(std::this_thread::get_id());
    ++waiting_;
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return released_; });
    --waiting_;
  }
  std::shared_ptr<secrets::SecretStore> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  int waiting_ = 0;
  std::set<std::thread::id> callers_;
};

}  // namespace corvantis::testsupport

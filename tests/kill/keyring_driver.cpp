// The program killed while the keyring has yet to keep an account's new
// password: each step is a process of its own on one home folder, whose
// registry and keyring (a file) outlive it.
//
//   keyring_driver HOME add         registers the account with its first password
//                                   and ends once the keyring has kept it
//   keyring_driver HOME readd:N     removes the account and registers it again
//                                   with a new password, and is killed
//                                   (SIGKILL) inside the keyring's N-th call from
//                                   then on, before that call does anything; 0:
//                                   ends once the keyring has answered
//   keyring_driver HOME report      a start on the same home: prints what it
//                                   found of the account as one JSON line
//
// Exit status 0 after a clean end, 3 when a readd ended before its kill.
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "app/common/json_file.h"
#include "app/trading/accounts/multi_account_manager.h"
#include "app/trading/config/config_manager.h"
#include "platform/secrets/secret_store.h"
#include "support/file_secret_store.h"
#include "support/simulated_broker.h"

namespace fs = std::filesystem;
using namespace corvantis;
using common::OrderedJson;

namespace {

constexpr std::int64_t kLogin = 7400001;
constexpr const char* kServer = "Corvantis-Demo";
constexpr const char* kFirst = "Keyring-First-1";
constexpr const char* kSecond = "Keyring-Second-2";

// The keyring file. Held, its calls wait (as a keyring asking its user
// does); let go, the N-th call from then on is killed before it does anything.
class DyingStore final : public secrets::SecretStore {
 public:
  explicit DyingStore(fs::path file) : inner_(std::move(file)) {}
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void let_go(int die_at) {
    std::lock_guard lock(mutex_);
    held_ = false;
    die_at_ = die_at;
    changed_.notify_all();
  }
  bool store(const std::string& k, const std::string& v) override {
    call();
    return inner_.store(k, v);
  }
  std::optional<std::string> lookup(const std::string& k) override {
    call();
    return inner_.lookup(k);
  }
  bool remove(const std::string& k) override {
    call();
    return inner_.remove(k);
  }
  bool persistent() const override { return true; }
  std::string backend_name() const override { return "file"; }

 private:
  void call() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !held_; });
    if (die_at_ > 0 && ++calls_ == die_at_) {
      ::raise(SIGKILL);
      ::_exit(99);  // never reached
    }
  }
  testsupport::FileSecretStore inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  int die_at_ = 0;
  int calls_ = 0;
};

std::shared_ptr<trading::MultiAccountManager> manager(const fs::path& home) {
  return std::make_shared<trading::MultiAccountManager>(home / "accounts");
}

// The broker in memory, its account with `password`: the registration's test
// login needs it.
void open_broker(const char* password) {
  auto broker = testsupport::make_test_broker();
  testsupport::add_test_account(*broker, kLogin, password);
  testsupport::install_terminal(broker);
}

bool registered(trading::MultiAccountManager& m, const char* password) {
  const auto r = m.register_account(kLogin, "Paper", kServer, "me", password, 10000.0);
  if (!r.success) std::fprintf(stderr, "registration refused: %s\n", r.message.c_str());
  return r.success;
}

int report(const fs::path& home) {
  auto m = manager(home);
  if (!m->wait_for_secrets(std::chrono::seconds(30))) return 4;
  const auto record = m->account_for(kLogin, kServer);
  OrderedJson out = OrderedJson::object();
  out["registered"] = record.has_value();
  if (record) {
    const std::string& pw = record->password;
    out["password"] = pw == kFirst ? "first" : pw == kSecond ? "second" : pw.empty() ? "none" : "other";
    out["keeping"] = static_cast<int>(m->password_keeping(record->account_id));
    out["kept"] = m->password_keeping(record->account_id) == trading::MultiAccountManager::PasswordKeeping::Kept;
    const auto file = common::load_json_or(m->registry_file(), OrderedJson::object());
    const auto entry = file.find(record->account_id);
    out["marked"] = entry != file.end() && entry->value("password_pending", false);
  }
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: keyring_driver HOME add|readd:N|report\n");
    return 2;
  }
  const fs::path home = argv[1];
  const std::string step = argv[2];
  fs::create_directories(home);
  auto keyring = std::make_shared<DyingStore>(home / "keyring.json");
  secrets::set_secret_store(keyring);
  if (step == "report") return report(home);
  if (step == "add") {
    open_broker(kFirst);
    auto m = manager(home);
    if (!registered(*m, kFirst)) return 1;
    return m->wait_for_secrets(std::chrono::seconds(30)) ? 0 : 1;
  }
  if (step.rfind("readd:", 0) == 0) {
    const int n = std::stoi(step.substr(6));
    open_broker(kSecond);
    auto m = manager(home);
    if (!m->wait_for_secrets(std::chrono::seconds(30))) return 1;
    const auto record = m->account_for(kLogin, kServer);
    if (!record) return 1;
    // The registry holds the new registration before the keyring takes a
    // call: the kill comes while the keyring still has to keep it.
    keyring->hold();
    if (!m->remove_account(record->account_id)) return 1;
    if (!registered(*m, kSecond)) return 1;
    keyring->let_go(n);
    if (!m->wait_for_secrets(std::chrono::seconds(30))) return 1;
    return n > 0 ? 3 : 0;
  }
  std::fprintf(stderr, "unknown step %s\n", step.c_str());
  return 2;
}

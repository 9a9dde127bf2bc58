// The program killed while the keyring has yet to keep an account's new
// password: each step is a process of its own on one home folder, whose
// registry and keyring (a file) outlive it.
//
//   keyring_driver HOME add              registers the account with its first
//                                        password and ends once the keyring has kept it
//   keyring_driver HOME readd:ORDER:POINT
//                                        removes the account (when registered) and
//                                        registers it again with a new password,
//                                        and kills itself (SIGKILL) at POINT
//   keyring_driver HOME report           a start on the same home: prints what it
//                                        found of the account as one JSON line
//
// ORDER is when the keyring answers: "held" once the removal and the new
// registration are both in the registry (a keyring waiting for its user to
// unlock it), "free" as soon as it is asked. POINT counts from the removal on:
//   call:N   inside the keyring's N-th call, before it does anything
//   done:N   right after the keyring's N-th call has done its work, before
//            the program hears of it
//   save:N   in the middle of the N-th file write (the registry's or the
//            keyring's), half of the new file written
//   none     not at all: the step ends once the keyring has answered
//
// Exit status 0 after a clean end, 3 when a readd ended before its point.
#include <signal.h>
#include <unistd.h>

#include <atomic>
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
// The registrations' user names tell the entry of the first from the new one.
constexpr const char* kFirstUser = "first-user";
constexpr const char* kSecondUser = "second-user";

[[noreturn]] void die() {
  ::raise(SIGKILL);
  ::_exit(99);  // never reached
}

struct Point {
  std::string kind = "none";  // "call", "done", "save" or "none"
  int n = 0;
};

// The keyring file. Held, its calls wait (as a keyring asking its user
// does); the kill points "call" and "done" count its calls.
class DyingStore final : public secrets::SecretStore {
 public:
  explicit DyingStore(fs::path file) : inner_(std::move(file)) {}
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void let_go() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // Counts the calls from now on.
  void kill_at(const Point& point) {
    std::lock_guard lock(mutex_);
    point_ = point;
    calls_ = 0;
  }
  bool store(const std::string& k, const std::string& v) override {
    const int n = enter();
    const bool ok = inner_.store(k, v);
    leave(n);
    return ok;
  }
  std::optional<std::string> lookup(const std::string& k) override {
    const int n = enter();
    auto value = inner_.lookup(k);
    leave(n);
    return value;
  }
  bool remove(const std::string& k) override {
    const int n = enter();
    const bool ok = inner_.remove(k);
    leave(n);
    return ok;
  }
  bool persistent() const override { return true; }
  std::string backend_name() const override { return "file"; }

 private:
  // The call's number; dies when the point is inside it.
  int enter() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !held_; });
    const int n = ++calls_;
    if (point_.kind == "call" && point_.n == n) die();
    return n;
  }
  void leave(int n) {
    std::lock_guard lock(mutex_);
    if (point_.kind == "done" && point_.n == n) die();
  }
  testsupport::FileSecretStore inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  Point point_;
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

bool registered(trading::MultiAccountManager& m, const char* user, const char* password) {
  const auto r = m.register_account(kLogin, "Paper", kServer, user, password, 10000.0);
  if (!r.success) std::fprintf(stderr, "registration refused: %s\n", r.message.c_str());
  return r.success;
}

const char* keeping_name(trading::MultiAccountManager::PasswordKeeping k) {
  using K = trading::MultiAccountManager::PasswordKeeping;
  switch (k) {
    case K::Kept: return "kept";
    case K::Waiting: return "waiting";
    case K::Reading: return "reading";
    case K::Locked: return "locked";
    case K::Unreadable: return "unreadable";
    case K::Missing: return "missing";
  }
  return "?";
}

int report(const fs::path& home) {
  auto m = manager(home);
  if (!m->wait_for_secrets(std::chrono::seconds(30))) return 4;
  const auto record = m->account_for(kLogin, kServer);
  OrderedJson out = OrderedJson::object();
  out["registered"] = record.has_value();
  if (record) {
    const std::string& pw = record->password;
    out["entry"] = record->username == kFirstUser ? "first" : record->username == kSecondUser ? "second" : "other";
    out["password"] = pw == kFirst ? "first" : pw == kSecond ? "second" : pw.empty() ? "none" : "other";
    out["keeping"] = keeping_name(m->password_keeping(record->account_id));
    out["problem"] = m->password_problem(record->account_id).value_or("");
    const auto file = common::load_json_or(m->registry_file(), OrderedJson::object());
    const auto entry = file.find(record->account_id);
    out["marked"] = entry != file.end() && entry->value("password_pending", false);
  }
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

int readd(const fs::path& home, DyingStore& keyring, const std::string& order, const Point& point) {
  open_broker(kSecond);
  auto m = manager(home);
  if (!m->wait_for_secrets(std::chrono::seconds(30))) return 1;
  if (order == "held") keyring.hold();
  keyring.kill_at(point);
  if (point.kind == "save") {
    // The writers call a copy of the hook: the count lives outside it.
    static std::atomic<int> writes{0};
    common::test_hooks::set_partial_write_hook([n = point.n] {
      if (++writes == n) die();
    });
  }
  if (const auto record = m->account_for(kLogin, kServer))
    if (!m->remove_account(record->account_id)) return 1;
  if (!registered(*m, kSecondUser, kSecond)) return 1;
  keyring.let_go();
  if (!m->wait_for_secrets(std::chrono::seconds(30))) return 1;
  return point.kind == "none" ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: keyring_driver HOME add|readd:ORDER:POINT|report\n");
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
    if (!registered(*m, kFirstUser, kFirst)) return 1;
    return m->wait_for_secrets(std::chrono::seconds(30)) ? 0 : 1;
  }
  // readd:ORDER:KIND[:N]
  if (step.rfind("readd:", 0) == 0) {
    const std::string rest = step.substr(6);
    const auto colon = rest.find(':');
    if (colon == std::string::npos) return 2;
    const std::string order = rest.substr(0, colon);
    const std::string where = rest.substr(colon + 1);
    Point point;
    const auto n_at = where.find(':');
    point.kind = where.substr(0, n_at);
    if (n_at != std::string::npos) point.n = std::stoi(where.substr(n_at + 1));
    const bool known =
        point.kind == "none" || ((point.kind == "call" || point.kind == "done" || point.kind == "save") && point.n > 0);
    if ((order != "held" && order != "free") || !known) {
      std::fprintf(stderr, "unknown step %s\n", step.c_str());
      return 2;
    }
    return readd(home, *keyring, order, point);
  }
  std::fprintf(stderr, "unknown step %s\n", step.c_str());
  return 2;
}

// The program as a trader starts it: one copy per home folder, and a close
// by signal that ends within seconds.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/common/instance_lock.h"

// Runs the built program as a child process and judges it from outside by its exit status, its
// captured output and its signal mask; InstanceLock is also tested directly in this process.
// Program spawns the child in its constructor, and the status it stores once the child is reaped
// decides what wait() returns and whether the destructor still has to kill. The second start is
// made only after the first is seen to catch SIGTERM, and the signal is sent only after the second
// has been refused.
extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvantis::common::InstanceLock;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The program started with its own home folder, on the offscreen platform,
// its servers on a closed local port, its output in files.
class Program {
 public:
  // The output file lies beside the home folder, not in it: home root/home with the name "first"
  // gives root/first.out.
  Program(const fs::path& home, const std::string& name) : out_(home.parent_path() / (name + ".out")) {
    std::vector<std::string> env;
    const std::vector<std::string> replaced{"HOME=", "QT_QPA_PLATFORM=", "DBUS_SESSION_BUS_ADDRESS=",
                                            "CORVANTIS_ACCOUNT_SERVER=", "SIGNAL_API_URL="};
    for (char** e = environ; *e; ++e) {
      const std::string v = *e;
      // A position of 0 from rfind(r, 0) means that v begins with r. Inherited values of these
      // names are dropped, so each appears once in the child's environment, with the value
      // appended below.
      if (std::none_of(replaced.begin(), replaced.end(), [&](const std::string& r) { return v.rfind(r, 0) == 0; }))
        env.push_back(v);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("QT_QPA_PLATFORM=offscreen");
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent");
    env.push_back("CORVANTIS_ACCOUNT_SERVER=http://127.0.0.1:9");
    env.push_back("SIGNAL_API_URL=http://127.0.0.1:9");
    std::vector<char*> envp;
    // envp points into the strings of env, so env must be complete before this loop and stay
    // unchanged until the spawn.
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // This must follow the open above: descriptor 2 becomes a copy of the file now on 1, so both
    // streams end up in one file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string program = CORVANTIS_PROGRAM;
    char* argv[] = {program.data(), nullptr};
    started_ = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    // With a status stored, the child has been reaped and its pid may belong to another process,
    // so no signal is sent. Otherwise the kill and the wait leave neither a running child nor a
    // zombie.
    if (started_ && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return started_; }
  pid_t pid() const { return pid_; }
  std::string output() const { return read_file(out_); }

  // The exit status once the process has ended within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!status_ && std::chrono::steady_clock::now() < end) {
      int status = 0;
      // With WNOHANG, waitpid gives 0 while the child still runs. What is stored is the raw wait
      // status, which callers decode with WIFEXITED and WEXITSTATUS.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
      else std::this_thread::sleep_for(20ms);
    }
    return status_;
  }
  // Whether it has installed its own handler for `signal` (it is then up
  // far enough to close its window on it).
  bool catches(int signal) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    // The mask is hexadecimal, with signal n at bit n - 1: SIGTERM is 15, so a mask of 4000
    // shifted right by 14 gives 1.
    for (std::string line; std::getline(in, line);)
      if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
    return false;
  }

 private:
  fs::path out_;
  pid_t pid_ = 0;
  bool started_ = false;
  std::optional<int> status_;
};

// The condition is tested before the deadline, so it is evaluated at least once even with a limit
// of zero.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace

TEST(InstanceLockTest, TheFirstHolderKeepsTheFolderUntilItLetsGo) {
  const fs::path folder = fs::path(CORVANTIS_TEST_TMP) / ("instance-lock-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  {
    InstanceLock first = InstanceLock::acquire(folder / ".corvantis");
    ASSERT_EQ(first.outcome(), InstanceLock::Outcome::Held) << first.error();
    // A second holder, even in the same process, is refused and told who
    // holds the folder.
    InstanceLock second = InstanceLock::acquire(folder / ".corvantis");
    EXPECT_EQ(second.outcome(), InstanceLock::Outcome::Taken);
    EXPECT_EQ(second.holder(), ::getpid());
    EXPECT_NE(second.refusal_text().find((folder / ".corvantis").string()), std::string::npos);
    EXPECT_EQ(first.outcome(), InstanceLock::Outcome::Held) << "the refused one takes nothing away";
  }
  // Both locks went out of scope at the brace above, so this one can only be Held if the
  // destructor gave the folder up.
  EXPECT_EQ(InstanceLock::acquire(folder / ".corvantis").outcome(), InstanceLock::Outcome::Held)
      << "released with its holder";
  fs::remove_all(folder);
}

TEST(ProgramStart, ASecondStartOnTheSameHomeIsRefusedAndASignalClosesTheFirstWithinSeconds) {
  const fs::path root = fs::path(CORVANTIS_TEST_TMP) / ("program-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "home");

  Program first(root / "home", "first");
  ASSERT_TRUE(first.started());
  // Until the handler is installed, SIGTERM would take its default action and kill the process,
  // and the check for a normal exit at the end would fail.
  ASSERT_TRUE(eventually([&] { return first.catches(SIGTERM) || first.wait(0ms); }, 90s)) << first.output();
  ASSERT_FALSE(first.wait(0ms)) << "the first start ended: " << first.output();

  Program second(root / "home", "second");
  ASSERT_TRUE(second.started());
  const auto status = second.wait(30s);
  ASSERT_TRUE(status) << "the second start kept running";
  // WEXITSTATUS has a meaning only after a normal exit, so this is asserted first.
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 3);
  const std::string said = second.output();
  EXPECT_NE(said.find("Corvantis is already running for the home folder " + (root / "home" / ".corvantis").string()),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("(process " + std::to_string(first.pid()) + ")"), std::string::npos) << said;
  EXPECT_EQ(said.find("Starting GUI"), std::string::npos) << "it opened no window";
  EXPECT_FALSE(first.wait(500ms)) << "the first copy runs on";

  ::kill(first.pid(), SIGTERM);
  const auto ended = first.wait(15s);
  ASSERT_TRUE(ended) << "still running 15 s after SIGTERM:\n" << first.output();
  // Death by the signal itself would make WIFEXITED false; the process has to catch the signal and
  // exit on its own.
  EXPECT_TRUE(WIFEXITED(*ended)) << first.output();
  EXPECT_NE(first.output().find("Stop requested by a signal; closing the window"), std::string::npos);
  fs::remove_all(root);
}

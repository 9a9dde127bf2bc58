// An account removed and registered again with a new password, and the
// program killed at every point of it before the keyring has kept the new
// password: the next start, a new process on the same home, never takes the
// keyring's older password for the new registration, and says the password
// is not kept (the registry's mark stays) until it is given again. The
// card's advice then, removing the account and adding it again, ends with the
// new password kept.
//
// The program is keyring_driver (see there); every step is a process of its own.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "app/common/json_file.h"

namespace fs = std::filesystem;
using corvantis::common::OrderedJson;

namespace {

fs::path home_of(const std::string& name) { return fs::path(CORVANTIS_TEST_TMP) / "keyring_kill" / name; }

// Runs one step; its wait status.
int step(const fs::path& home, const std::string& what) {
  // exec: the wait status is the driver's own, a kill included.
  const std::string command =
      "exec " + std::string(KEYRING_DRIVER) + " '" + home.string() + "' " + what + " >/dev/null 2>&1";
  return std::system(command.c_str());
}

OrderedJson report(const fs::path& home) {
  const std::string command = std::string(KEYRING_DRIVER) + " '" + home.string() + "' report 2>/dev/null";
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) return nullptr;
  // The report is the last line; the log's lines come before it.
  std::string line, last;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, out)) {
    line += buffer;
    if (line.empty() || line.back() != '\n') continue;
    if (line.size() > 1) last = line;
    line.clear();
  }
  if (::pclose(out) != 0) return nullptr;
  return OrderedJson::parse(last, nullptr, false);
}

// What a start may find after a kill: the first registration whole (the
// removal never reached the registry), no account (removed, not yet
// registered again), or the new registration with its new password kept, or
// with none and marked as not kept. Never the new entry with the old password,
// nor an account shown as kept without its password.
void expect_a_sound_start(const OrderedJson& found) {
  ASSERT_TRUE(found.is_object()) << found.dump();
  if (!found.value("registered", false)) return;
  const std::string entry = found.value("entry", "");
  const std::string password = found.value("password", "");
  const bool marked = found.value("marked", true);
  const std::string keeping = found.value("keeping", "");
  if (entry == "first") {
    EXPECT_EQ(password, "first") << found.dump();
    EXPECT_EQ(keeping, "kept") << found.dump();
    EXPECT_FALSE(marked) << found.dump();
    return;
  }
  ASSERT_EQ(entry, "second") << found.dump();
  EXPECT_NE(password, "first") << "the new registration took the keyring's older password: " << found.dump();
  if (marked) {
    EXPECT_EQ(password, "none") << found.dump();
    EXPECT_EQ(keeping, "missing") << "what the window shows: " << found.dump();
    EXPECT_EQ(found.value("problem", ""),
              "its last password was never kept: remove the account and add it again with its password")
        << found.dump();
  } else {
    EXPECT_EQ(password, "second") << found.dump();
    EXPECT_EQ(keeping, "kept") << found.dump();
  }
}

TEST(KeyringKill, ARestartAfterAKillBeforeTheKeyringKeptTheNewPasswordNeverTakesTheOldOne) {
  const fs::path first = home_of("first");
  fs::remove_all(first);
  ASSERT_EQ(step(first, "add"), 0);

  // The keyring answers once the registry holds the new registration (as
  // one that waits for its user to unlock it), or at once.
  for (const char* order : {"held", "free"}) {
    // Every kill point of the step, each kind counted until the step ends
    // before reaching it.
    for (const char* kind : {"call", "done", "save"}) {
      int kills = 0;
      for (int n = 1; n <= 30; ++n) {
        const std::string point = std::string("readd:") + order + ":" + kind + ":" + std::to_string(n);
        SCOPED_TRACE(point);
        const fs::path home = home_of("killed");
        fs::remove_all(home);
        fs::copy(first, home, fs::copy_options::recursive);
        const int status = step(home, point);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 3) break;
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the step failed: " << status;
        ++kills;
        const OrderedJson found = report(home);
        expect_a_sound_start(found);
        // A second start still says so: the first dropped no mark.
        EXPECT_EQ(report(home), found);
        // The card's advice, removing the account and adding it again,
        // keeps the new password.
        ASSERT_EQ(step(home, std::string("readd:") + order + ":none"), 0);
        const OrderedJson mended = report(home);
        EXPECT_EQ(mended.value("entry", ""), "second") << mended.dump();
        EXPECT_EQ(mended.value("password", ""), "second") << mended.dump();
        EXPECT_EQ(mended.value("keeping", ""), "kept") << mended.dump();
        EXPECT_FALSE(mended.value("marked", true)) << mended.dump();
      }
      EXPECT_GT(kills, 1) << order << " " << kind << ": the step has more than one such point";
    }
    // Not killed: the new password is kept.
    const fs::path home = home_of("whole");
    fs::remove_all(home);
    fs::copy(first, home, fs::copy_options::recursive);
    ASSERT_EQ(step(home, std::string("readd:") + order + ":none"), 0);
    const OrderedJson found = report(home);
    EXPECT_EQ(found.value("entry", ""), "second") << found.dump();
    EXPECT_EQ(found.value("password", ""), "second") << found.dump();
    EXPECT_FALSE(found.value("marked", true)) << found.dump();
  }
}

}  // namespace

// An account removed and registered again with a new password, and the
// program killed before the keyring has kept it: the next start, a new
// process on the same home, never takes the keyring's older password for the
// new one, and says the password is not kept until it is given again.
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
  const std::string command = "exec " + std::string(KEYRING_DRIVER) + " '" + home.string() + "' " + what + " 2>&1";
  return std::system(command.c_str());
}

OrderedJson report(const fs::path& home) {
  const std::string command = std::string(KEYRING_DRIVER) + " '" + home.string() + "' report";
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

TEST(KeyringKill, ARestartAfterAKillBeforeTheKeyringKeptTheNewPasswordNeverTakesTheOldOne) {
  struct Case {
    const char* name;
    int kill_at;  // the keyring call after the removal that the kill comes in; 0: none
    const char* password;
    bool kept;
  };
  // The removal's own call to the keyring comes first, then the new
  // password's write.
  for (const Case& c :
       {Case{"killed before the removal reached the keyring", 1, "none", false},
        Case{"killed before the new password reached it", 2, "none", false}, Case{"not killed", 0, "second", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path home = home_of("kill_at_" + std::to_string(c.kill_at));
    fs::remove_all(home);
    ASSERT_EQ(step(home, "add"), 0);
    const int readd = step(home, "readd:" + std::to_string(c.kill_at));
    if (c.kill_at > 0) {
      ASSERT_TRUE(WIFSIGNALED(readd) && WTERMSIG(readd) == SIGKILL) << "the kill did not come: " << readd;
    } else {
      ASSERT_EQ(readd, 0);
    }
    const OrderedJson found = report(home);
    ASSERT_TRUE(found.is_object()) << found.dump();
    ASSERT_EQ(found.value("registered", false), true) << found.dump();
    EXPECT_EQ(found.value("password", ""), c.password) << found.dump();
    EXPECT_EQ(found.value("kept", true), c.kept) << "what the window shows: " << found.dump();
    EXPECT_EQ(found.value("marked", false), !c.kept) << "the registry's mark: " << found.dump();
    // And a second start still says so: the mark was not dropped.
    const OrderedJson again = report(home);
    EXPECT_EQ(again, found);
  }
}

}  // namespace

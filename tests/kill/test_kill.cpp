// The program killed with SIGKILL while it trades, at chosen points: right
// after an order's answer, in the middle of the engine's saves of a close
// (between its two files) and inside a write of the broker's journal. Each
// kill is followed by a restart on the same home folder, whose books are
// checked once it has looked at both accounts: the performance history holds
// every closing deal of the broker exactly once, no position is held twice,
// and the day's trade count is the day's opening deals of each account.
//
// The program is kill_driver (see there); every run is a process of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/common/json_file.h"

namespace fs = std::filesystem;
using corvantis::common::OrderedJson;

extern char** environ;

namespace {

// Where each run kills itself, in order; a last run ends cleanly. The points
// count from the start of their run: its N-th order, journal write or save.
const char* const kPoints[] = {
    "order:1",   "journal:4",  "save:performance_history.json:1", "order:2", "save:known_positions.json:1",
    "journal:9", "order:3",    "save:performance_history.json:1", "journal:2", "save:known_positions.json:2",
    "order:1",   "journal:14", "save:performance_history.json:2", "order:4", "save:known_positions.json:1",
    "journal:6", "order:2",    "save:performance_history.json:1", "journal:20", "save:known_positions.json:3",
    "order:5",   "journal:11", "save:performance_history.json:1", "order:1", "save:known_positions.json:1",
    "journal:3", "order:3",    "save:performance_history.json:2", "journal:7", "none",
};

struct RunResult {
  std::string point;
  bool killed = false;      // died of SIGKILL at its point
  bool ended = false;       // ran out of passes before its point (or ended cleanly)
  std::string failure;      // anything else: a crash, an exception
  std::optional<OrderedJson> report;  // the books as its start-up found them
};

std::vector<RunResult>& runs() {
  static std::vector<RunResult> all;
  return all;
}

fs::path work_dir() { return fs::path(CORVANTIS_TEST_TMP) / "kill"; }

RunResult run_driver(int number, const std::string& point) {
  RunResult r;
  r.point = point;
  const fs::path report = work_dir() / ("report-" + std::to_string(number) + ".json");
  const fs::path log = work_dir() / ("run-" + std::to_string(number) + ".log");
  const std::string home = (work_dir() / "home").string();
  const std::string run_text = std::to_string(number);
  const std::string report_text = report.string();
  const char* argv[] = {KILL_DRIVER, home.c_str(), run_text.c_str(), point.c_str(), report_text.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, KILL_DRIVER, &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    r.failure = "could not start " KILL_DRIVER;
    return r;
  }
  // Real time, only so that a run that hangs cannot hold the suite.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      r.failure = "hung; its log: " + log.string();
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) r.killed = true;
  else if (WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3)) r.ended = true;
  else r.failure = "ended with status " + std::to_string(status) + "; its log: " + log.string();
  if (fs::exists(report)) {
    auto loaded = corvantis::common::load_json_file(report);
    if (loaded.ok()) r.report = std::move(loaded.doc);
  }
  return r;
}

class KillTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!runs().empty()) return;
    fs::remove_all(work_dir());
    fs::create_directories(work_dir());
    int number = 0;
    for (const char* point : kPoints) runs().push_back(run_driver(number++, point));
  }

  // Each restart's report, named by the kill that came before it.
  template <class Check>
  void for_each_restart(Check&& check) {
    for (std::size_t i = 1; i < runs().size(); ++i) {
      const RunResult& before = runs()[i - 1];
      const RunResult& after = runs()[i];
      SCOPED_TRACE("run " + std::to_string(i) + ", after run " + std::to_string(i - 1) + " " +
                   (before.killed ? "killed at " : "ended before ") + before.point);
      ASSERT_TRUE(after.report) << "the restart wrote no report";
      check(*after.report);
    }
  }
};

TEST_F(KillTest, EveryRunDiesAtItsPointOrEndsWithoutAFault) {
  int killed = 0;
  std::string unreached;
  for (std::size_t i = 0; i < runs().size(); ++i) {
    EXPECT_EQ(runs()[i].failure, "") << "run " << i << " (" << runs()[i].point << ")";
    killed += runs()[i].killed;
    if (!runs()[i].killed) unreached += " " + runs()[i].point;
  }
  // Most points are reached (losses never stop the driver's day, and its
  // trade limit is reached late); a change that keeps the engine from trading
  // would leave this test checking nothing.
  std::printf("killed %d of %zu; not reached:%s\n", killed, runs().size(), unreached.c_str());
  EXPECT_GE(killed, static_cast<int>(runs().size()) / 2) << "not reached:" << unreached;
}

TEST_F(KillTest, TheHistoryHoldsEveryClosingDealOnce) {
  std::size_t closing = 0;
  for_each_restart([&](const OrderedJson& r) {
    EXPECT_EQ(r["lost"], OrderedJson::array()) << "closing deals the history never recorded";
    EXPECT_EQ(r["doubled"], OrderedJson::array()) << "trades the history holds more often than the broker";
    closing = r["closing_deals"].get<std::size_t>();
  });
  EXPECT_GT(closing, 0u) << "no position was ever closed: nothing was checked";
}

TEST_F(KillTest, NoPositionIsHeldTwice) {
  for_each_restart([](const OrderedJson& r) { EXPECT_EQ(r["held_twice"], OrderedJson::array()); });
}

TEST_F(KillTest, TheDaysTradeCountComesFromEachAccountsOpeningDeals) {
  std::set<std::string> at_limit;
  for_each_restart([&](const OrderedJson& r) {
    const int limit = r["max_trades_per_day"].get<int>();
    std::int64_t opened = 0;
    for (const auto& [login, n] : r["opening_deals_today"].items()) {
      EXPECT_LE(n.get<int>(), limit) << "account " << login << " went past the day's limit";
      // An opening a kill left in flight (sent, never shown by the broker)
      // holds its place in the day's count until the day ends.
      const int in_flight = r.value("openings_in_flight", OrderedJson::object()).value(login, 0);
      EXPECT_LE(n.get<int>() + in_flight, limit) << "account " << login << " went past the day's limit";
      if (n.get<int>() + in_flight == limit) at_limit.insert(login);
      opened += n.get<std::int64_t>();
    }
    EXPECT_EQ(r["daily_trades"].get<std::int64_t>(), opened);
  });
  EXPECT_EQ(at_limit.size(), 2u) << "an account never reached the day's limit: its holding was not checked";
}

}  // namespace

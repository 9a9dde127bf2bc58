/*
 * Runs the ta_reference executable as a child process and judges it by exit status and printed
 * text. One test compares its CSV output for a fixture with a stored table, header first and then
 * cell by cell. The other gives it no argument, a path that does not exist and a file without a
 * close column. Both go through run(), which folds stderr into the captured text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>

#include "platform/ta/csv.h"

namespace ta = corvantis::ta;

namespace {

const std::string kFixtures = std::string(CORVANTIS_FIXTURES) + "/ta/";

struct ToolRun {
  int status = -1;
  std::string out;
};

// A status of -1 means the process could not be started or did not exit normally, so it never
// matches an expected exit code.
ToolRun run(const std::string& args) {
  ToolRun r;
  const std::string command = std::string(TA_REFERENCE_EXE) + " " + args + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return r;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) r.out.append(buffer, got);
  const int status = pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Without a newline, find gives npos and the whole text is returned.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(TaReferenceTool, ReproducesTheTaLibFixture) {
  const ToolRun r = run(kFixtures + "eurusd_m15.csv");
  ASSERT_EQ(r.status, 0) << r.out.substr(0, 200);

  std::ifstream want_file(kFixtures + "eurusd_m15.talib.csv");
  std::stringstream want_text;
  want_text << want_file.rdbuf();
  EXPECT_EQ(first_line(r.out), first_line(want_text.str()));

  std::istringstream got_in(r.out), want_in(want_text.str());
  const ta::Table got = ta::read_csv(got_in), want = ta::read_csv(want_in);
  ASSERT_EQ(got.time_index(), want.time_index());
  for (const auto& name : want.names()) {
    const ta::Column &g = got[name], &w = want[name];
    for (std::size_t i = 0; i < w.size(); ++i) {
      if (std::isnan(w[i])) {
        ASSERT_TRUE(std::isnan(g[i])) << name << " row " << i;
      } else {
        // The tolerance is relative: a wanted 2.0 allows 2e-9 of difference, while a wanted 0 must
        // be met exactly.
        ASSERT_LE(std::fabs(g[i] - w[i]), 1e-9 * std::fabs(w[i])) << name << " row " << i;
      }
    }
  }
}

TEST(TaReferenceTool, ReportsBadInput) {
  const ToolRun usage = run("");
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.out.find("usage: ta_reference INPUT.csv"), std::string::npos);

  const ToolRun missing = run("/nonexistent/bars.csv");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("cannot open"), std::string::npos) << missing.out;

  // A bar file without a close column names it.
  const std::string path = std::string(CORVANTIS_TEST_TMP) + "/ta_no_close.csv";
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("time,open,high,low,tick_volume\n1,1,1,1,1\n", f);
  // Closing flushes the buffered rows to disk before the child process opens the file.
  std::fclose(f);
  const ToolRun bad = run(path);
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("no column close"), std::string::npos) << bad.out;
}

}  // namespace

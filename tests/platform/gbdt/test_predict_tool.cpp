// tools/gbdt_predict prints the reference files byte for byte.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

const std::string kDir = std::string(CORVANTIS_FIXTURES) + "/gbdt/";

struct ToolRun {
  std::string out;
  int status;
};

// Runs the tool through the shell and collects its standard output and standard error together, so
// that tests can search for error messages too. The shell splits args at spaces. If the pipe
// cannot be opened, the status stays -1, which no test takes for success.
ToolRun run(const std::string& args) {
  ToolRun r{"", -1};
  FILE* p = popen((std::string(GBDT_PREDICT) + " " + args + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // This is a wait status, not a plain exit code, so compare it only with 0, which means a normal
  // exit with code 0.
  r.status = pclose(p);
  return r;
}

// A file that cannot be opened gives an empty string.
std::string file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(GbdtPredictTool, PrintsTheReferenceProbabilities) {
  for (const char* model : {"lgbm_multiclass", "lgbm_binary", "xgb_multiclass", "xgb_binary"}) {
    // The names starting with 'l' are the LightGBM models, stored as text; the others are JSON.
    const std::string ext = model[0] == 'l' ? ".txt" : ".json";
    const ToolRun r = run(kDir + model + ext + " " + kDir + "inputs.csv");
    EXPECT_EQ(r.status, 0) << model;
    // Comparing inside EXPECT_TRUE keeps both whole files out of the failure output, which shows
    // just the first 300 characters.
    EXPECT_TRUE(r.out == file(kDir + model + ".expected.csv")) << model << ":\n" << r.out.substr(0, 300);
  }
}

TEST(GbdtPredictTool, ReportsABadModelAndFails) {
  // The CSV file is passed as the model as well, so the content check has to turn it down.
  const ToolRun r = run(kDir + "inputs.csv " + kDir + "inputs.csv");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("not a LightGBM text model or an XGBoost JSON model"), std::string::npos) << r.out;
  EXPECT_NE(run("").status, 0);
}

}  // namespace

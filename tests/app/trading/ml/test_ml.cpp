// The package entry: the models-folder search as the start-up log shows it,
// availability only with a usable catalogue, and the process-wide status.
#include <gtest/gtest.h>

#include <fstream>

#include "app/trading/captured_log.h"
#include "app/trading/ml/ml.h"
#include "ml_test_models.h"

namespace corvantis::trading::ml {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testsupport::CapturedLog;

// Each Layout owns a fresh temporary root, and none of the folders it names exists until model_in
// creates it. dev() and installed() differ in the compiled flag and the executable folder but
// share the same src root, so a test picks the search mode by choosing which one it passes.
struct Layout {
  TempDir dir;
  ModelSearchRoots dev() const { return {false, dir.path() / "bin", dir.path() / "src"}; }
  ModelSearchRoots installed() const { return {true, dir.path() / "exe", dir.path() / "src"}; }
  fs::path package() const { return dir.path() / "src/app/trading/ml/models"; }
  fs::path server() const { return dir.path() / "src/server/ml/models"; }
  fs::path exe_ml() const { return dir.path() / "exe/ml/models"; }
  fs::path exe_app() const { return dir.path() / "exe/app/trading/ml/models"; }
  // The file holds only "x", so the folder search can accept or reject it by name alone. The
  // default name carries both a currency pair and a model ending. The temporary stream closes at
  // the end of its statement, so the file is on disk before any search starts.
  void model_in(const fs::path& folder, const std::string& name = "EURUSD_trend.lgb.txt") const {
    fs::create_directories(folder);
    std::ofstream(folder / name) << "x";
  }
};

// Both source folders hold a model in the first block, so getting the package folder back proves
// that it is tried before the server folder.
TEST(MlSetup, DevelopmentBuildsLookInTheSourceTree) {
  {
    Layout l;
    l.model_in(l.package());
    l.model_in(l.server());
    CapturedLog log;
    MlStatus s;
    EXPECT_TRUE(_setup_ml(s, l.dev()));
    EXPECT_TRUE(log.contains("[ML] Dev mode - found bundled models at: " + l.package().string()));
    EXPECT_TRUE(s.available);
    EXPECT_EQ(s.models_path, l.package().string());
    EXPECT_EQ(s.is_compiled, false);
    EXPECT_TRUE(log.contains("[OK] Bundled ML modules loaded (models at: " + l.package().string() + ")"));
    // The two members are factories called just below, and an empty one would throw, so the test
    // stops here if either is unset.
    ASSERT_TRUE(s.model_manager && s.feature_engine);
    EXPECT_EQ(s.model_manager()->model_dir(), l.package()) << "managers load from the reported folder";
    EXPECT_TRUE(s.feature_engine()->include_time_features());
  }
  {
    // An existing package folder without models is named with its first
    // five entries; the server folder is answered.
    Layout l;
    // None of the seven names counts as a model: c.txt and d.json have only the tail of the
    // endings .lgb.txt and .xgb.json. The logged list stops after 'e', leaving out f and g.
    for (const char* name : {"a.pkl", "b.joblib", "c.txt", "d.json", "e", "f", "g"}) l.model_in(l.package(), name);
    l.model_in(l.server(), "GBPUSD_all.xgb.json");
    CapturedLog log;
    EXPECT_EQ(_get_models_path(l.dev()), l.server());
    EXPECT_TRUE(log.contains("[ML] Path exists but no model files: " + l.package().string() +
                             " (contents: ['a.pkl', 'b.joblib', 'c.txt', 'd.json', 'e'])"));
    EXPECT_TRUE(log.contains("[ML] Found 1 model files at: " + l.server().string()));
  }
}

TEST(MlSetup, InstalledProgramsLookNextToTheExecutable) {
  Layout l;
  // Only the second candidate is created, so the search has to move past the absent exe/ml/models
  // folder, which the log still lists first.
  l.model_in(l.exe_app());
  CapturedLog log;
  EXPECT_EQ(_get_models_path(l.installed()), l.exe_app());
  EXPECT_TRUE(log.contains("[ML] Compiled mode - searching for models in: ['" + l.exe_ml().string() + "', '" +
                           l.exe_app().string() + "']"));
  EXPECT_EQ(log.texts(spdlog::level::warn).size(), 0u) << "a candidate that does not exist is passed silently";

  Layout empty;
  // Numbering from 10 keeps every name two digits long, so text order equals numeric order. Twelve
  // folders, d10 to d21, are made and the log shows the first ten, ending at d19.
  for (int i = 0; i < 12; ++i) fs::create_directories(empty.dir.path() / "exe" / ("d" + std::to_string(10 + i)));
  CapturedLog log2;
  MlStatus s;
  // The return value is true even though no models are found; whether predictions can be made is
  // told by available alone.
  EXPECT_TRUE(_setup_ml(s, empty.installed()));
  EXPECT_FALSE(s.available);
  EXPECT_FALSE(s.models_path.has_value());
  EXPECT_EQ(s.is_compiled, true);
  EXPECT_TRUE(log2.contains("[ML] Compiled mode detected, using exe dir: " + (empty.dir.path() / "exe").string()));
  EXPECT_TRUE(log2.contains("[ML] Directories in exe_dir: ['d10', 'd11', 'd12', 'd13', 'd14', 'd15', 'd16', 'd17', 'd18', 'd19']"));
  EXPECT_TRUE(log2.contains("[ML] CRITICAL: No models path found! ML predictions will fail."));
  EXPECT_TRUE(log2.contains("[ML] is_compiled=True, exe_dir=" + (empty.dir.path() / "exe").string()));
}

// Two different failures are covered: no folder at all leaves models_path empty, while a folder
// whose files cannot be used is still reported in models_path. Both give available = false and
// their own error text.
TEST(MlSetup, NoUsableCatalogueMeansNotAvailableWithTheReason) {
  Layout none;
  MlStatus s;
  EXPECT_TRUE(_setup_ml(s, none.dev()));
  EXPECT_FALSE(s.available);
  EXPECT_EQ(s.error, "No models directory found (searched: ['" + none.package().string() + "', '" +
                         none.server().string() + "'])");
  EXPECT_EQ(s.to_json(), (OrderedJson{{"available", false},
                                      {"model_manager", nullptr},
                                      {"feature_engine", nullptr},
                                      {"models_path", nullptr},
                                      {"error", *s.error},
                                      {"is_compiled", false}}));

  Layout unnamed;
  // The ending satisfies the folder search, so the failure comes later, when the catalogue finds
  // no pair to file the model under.
  unnamed.model_in(unnamed.package(), "model.lgb.txt");  // no pair in the name
  CapturedLog log;
  MlStatus u;
  EXPECT_TRUE(_setup_ml(u, unnamed.dev()));
  EXPECT_FALSE(u.available);
  EXPECT_EQ(u.models_path, unnamed.package().string());
  EXPECT_EQ(u.error, "No usable model files in " + unnamed.package().string());
  EXPECT_TRUE(log.contains("[ML] Machine learning unavailable: No usable model files in " + unnamed.package().string()));
  EXPECT_FALSE(log.mentions("[ModelManager]")) << "the status check does not log a catalogue";
}

// The status is shared by the whole process, so the test installs its own records and resets at
// the end to keep them from reaching later tests.
TEST(MlStatusRecord, AccessorsAnswerFromTheProcessStatus) {
  MlStatus s;
  s.available = false;
  // A manager factory is set although available is false, so the empty answer from
  // get_model_manager below comes from the flag and not from a missing factory.
  s.model_manager = [] { return std::make_shared<ModelManagerV2>(fs::path{}); };
  s.models_path = "/m";
  set_ml_status_for_testing(s);
  EXPECT_FALSE(is_available());
  EXPECT_FALSE(get_model_manager()) << "no factory while unavailable";
  EXPECT_FALSE(get_feature_engine());
  // The path is answered even while unavailable, unlike the factories.
  EXPECT_EQ(get_models_path(), "/m");

  s.available = true;
  s.feature_engine = [] { return std::make_shared<FeatureEngineV2>(); };
  set_ml_status_for_testing(s);
  EXPECT_TRUE(is_available());
  ASSERT_TRUE(get_model_manager());
  EXPECT_FALSE(get_model_manager()()->model_dir().has_value());
  reset_ml_status();
  // What the real search finds depends on the machine, so only is_compiled is checked, which has a
  // value whether or not models exist.
  init_ml();
  EXPECT_TRUE(ML_STATUS().is_compiled.has_value()) << "the real set-up ran";
  reset_ml_status();
}

}  // namespace
}  // namespace corvantis::trading::ml

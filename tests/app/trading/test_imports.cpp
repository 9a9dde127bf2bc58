/*
 * Checks which source of ML modules the start-up step picks, what it reports when one fails, and
 * which folder of models is used. Small helpers build a fake package and fake in-house modules,
 * which the tests put in a registry and hand to the discovery; the outcome is compared as exact
 * JSON text, so key order counts too. Most tests use a registry of their own. Those on the
 * process-wide registry and its kept outcome reset that outcome before they begin and again at the
 * end, because a result left over would answer in place of a new discovery.
 */
#include "app/trading/signals/imports.h"

#include <fstream>

#include <gtest/gtest.h>

#include "app/trading/ml/ml.h"
#include "captured_log.h"

using namespace corvantis;
using namespace corvantis::trading;
namespace fs = std::filesystem;

namespace {

// The fake factories return null pointers, so a result cannot show which source made it; a count
// of calls can.
int made_by_package = 0;
int made_in_house = 0;

// The factory keeps the pointer, not a copy of the count, so the counter must outlive it; the
// globals above do.
ModelManagerFactory manager_factory(int* counter) {
  return [counter] {
    ++*counter;
    return std::shared_ptr<ml::ModelManagerV2>();
  };
}
FeatureEngineFactory engine_factory() {
  return [] { return std::shared_ptr<ml::FeatureEngineV2>(); };
}

// With with_engine false the accessor is still there but hands back an empty factory. That is a
// different failure from a null accessor, and the table of cases below expects a different error
// for each.
MlPackageModule package(bool available, bool with_engine = true) {
  MlPackageModule m;
  m.is_available = [available] { return available; };
  m.get_model_manager = [] { return manager_factory(&made_by_package); };
  m.get_feature_engine = [with_engine] { return with_engine ? engine_factory() : FeatureEngineFactory(); };
  m.get_models_path = [] { return std::optional<std::string>("/models"); };
  return m;
}

// Both are needed: the last case of the table registers the manager alone and gets no ML.
void register_in_house(ModuleRegistry& r) {
  r.add(IN_HOUSE_MODEL_MANAGER_MODULE, manager_factory(&made_in_house));
  r.add(IN_HOUSE_FEATURE_ENGINE_MODULE, engine_factory());
}

// The false selects the same run mode as `dev` in the models path test: not installed.
const ml::ModelSearchRoots kRoots{false, "/nonexistent/exe", "/nonexistent/src"};

}  // namespace

// Both sources are registered, so the package has to win by preference and not for want of
// another.
TEST(Imports, BundledPackageComesFirst) {
  ModuleRegistry r;
  r.add(ML_PACKAGE_MODULE, package(true));
  register_in_house(r);
  testsupport::CapturedLog logs;
  auto result = load_imports(r, kRoots);
  EXPECT_EQ(result.status.to_json().dump(),
            R"({"quandro_available":true,"ml_available":true,"quandro_path":null,"errors":[],)"
            R"("bundled_ml":true,"models_path":"/models"})");
  ASSERT_TRUE(result.ModelManager);
  // Zeroed after loading, so that the 1 expected below counts this one call and nothing made
  // earlier.
  made_by_package = 0;
  result.ModelManager();
  EXPECT_EQ(made_by_package, 1);
  EXPECT_TRUE(logs.contains("[OK] BUNDLED ML modules loaded (app.trading.ml)"));
}

TEST(Imports, SourcesInOrderOfPreference) {
  struct Case {
    const char* name;
    std::function<void(ModuleRegistry&)> setup;
    const char* status;
  } cases[] = {
      {"nothing registered",
       [](ModuleRegistry&) {},
       R"({"quandro_available":false,"ml_available":false,"quandro_path":null,)"
       R"("errors":["Bundled ML import error: No module named 'app.trading.ml'"]})"},
      {"package not available, no in-house modules",
       [](ModuleRegistry& r) { r.add(ML_PACKAGE_MODULE, package(false)); },
       R"({"quandro_available":false,"ml_available":false,"quandro_path":null,"errors":["No ML modules available"]})"},
      {"package lacks a type",
       [](ModuleRegistry& r) { r.add(ML_PACKAGE_MODULE, package(true, false)); },
       R"({"quandro_available":false,"ml_available":false,"quandro_path":null,"errors":["No ML modules available"]})"},
      {"package lacks an accessor",
       [](ModuleRegistry& r) {
         // Emptying one function stands for a name the package does not export; the expected error
         // quotes that name.
         auto p = package(true);
         p.get_models_path = nullptr;
         r.add(ML_PACKAGE_MODULE, p);
       },
       R"({"quandro_available":false,"ml_available":false,"quandro_path":null,)"
       R"("errors":["Bundled ML import error: cannot import name 'get_models_path' from 'app.trading.ml'"]})"},
      {"package missing, in-house modules linked in",
       [](ModuleRegistry& r) { register_in_house(r); },
       R"({"quandro_available":true,"ml_available":true,"quandro_path":"compiled","errors":[],)"
       R"("quandro_compiled":true,"bundled_ml":false})"},
      {"in-house manager without its feature engine",
       [](ModuleRegistry& r) { r.add(IN_HOUSE_MODEL_MANAGER_MODULE, manager_factory(&made_in_house)); },
       R"({"quandro_available":false,"ml_available":false,"quandro_path":"compiled",)"
       R"("errors":["Bundled ML import error: No module named 'app.trading.ml'",)"
       R"("quandro ML modules: No module named 'ml.feature_engine_v2'"],"quandro_compiled":true})"},
  };
  for (const auto& c : cases) {
    ModuleRegistry r;
    c.setup(r);
    auto result = load_imports(r, kRoots);
    EXPECT_EQ(result.status.to_json().dump(), c.status) << c.name;
    // Both factories are set exactly when ml_available is true. The half-registered in-house case
    // shows it: the path is "compiled", yet neither factory may be handed out.
    EXPECT_EQ(static_cast<bool>(result.ModelManager), result.status.ml_available) << c.name;
    EXPECT_EQ(static_cast<bool>(result.FeatureEngine), result.status.ml_available) << c.name;
  }
}

// A package whose own set-up fails is recorded, not allowed to stop start-up.
TEST(Imports, FailureInsideThePackageIsRecorded) {
  ModuleRegistry r;
  auto p = package(true);
  p.is_available = []() -> bool { throw std::runtime_error("models folder unreadable"); };
  r.add(ML_PACKAGE_MODULE, p);
  testsupport::CapturedLog logs;
  auto result = load_imports(r, kRoots);
  EXPECT_FALSE(result.status.ml_available);
  // Comparing the whole list also shows that the failure is the only error: the general "No ML
  // modules available" goes to the log but not into the status.
  EXPECT_EQ(result.status.errors, std::vector<std::string>{"ML set-up failed: models folder unreadable"});
  EXPECT_TRUE(logs.contains("[WARN] No ML modules available - signals will use technical indicators only"));
}

TEST(Imports, ProcessWideOutcomeRunsOnceAndCanBeReplaced) {
  reset_imports();
  module_registry().clear();
  // Must come before the first IMPORTS_STATUS(), which runs the discovery on what is registered at
  // that moment.
  module_registry().add(ML_PACKAGE_MODULE, package(true));
  EXPECT_TRUE(IMPORTS_STATUS().ml_available);
  module_registry().clear();
  EXPECT_TRUE(IMPORTS_STATUS().ml_available) << "the step runs once";
  ImportsResult none;
  set_imports_for_testing(none);
  EXPECT_FALSE(imports().status.ml_available);
  reset_imports();
  EXPECT_FALSE(IMPORTS_STATUS().ml_available);
  reset_imports();
}

// A view may ask before the engine has started (the Signals page's status
// line): it must get, and leave behind, the outcome the engine trades on.
TEST(Imports, WhoeverAsksFirstGetsTheOutcomeTheEngineTradesOn) {
  reset_imports();
  module_registry().clear();
  register_ml_package();  // the engine's order: its package, then the discovery
  const std::string engine_first = IMPORTS_STATUS().to_json().dump();
  reset_imports();
  module_registry().clear();
  // Nothing is registered here by hand. Had the query not registered the package itself, the text
  // would hold the "No module named" error of the table's first case and differ from engine_first.
  EXPECT_EQ(IMPORTS_STATUS().to_json().dump(), engine_first);
  reset_imports();
}

// Start-up registers the program's own package; a package already there
// (a test's) stays.
TEST(Imports, StartUpRegistersTheProgramsPackageOnce) {
  ModuleRegistry r;
  register_ml_package(r);
  const auto own = r.load<MlPackageModule>(ML_PACKAGE_MODULE);
  ASSERT_TRUE(own.is_available && own.get_model_manager && own.get_feature_engine && own.get_models_path);
  EXPECT_EQ(own.get_models_path(), ml::get_models_path());

  ModuleRegistry with_test_package;
  // The fake reports itself available whatever models the machine has, so ml_available below shows
  // that it was kept.
  with_test_package.add(ML_PACKAGE_MODULE, package(true));
  register_ml_package(with_test_package);
  EXPECT_TRUE(load_imports(with_test_package, kRoots).status.ml_available);
}

TEST(Imports, ModelsPathByRunMode) {
  // Wiped first, since model files left by an earlier run would make the first lookup succeed.
  fs::path root = fs::path(CORVANTIS_TEST_TMP) / "imports_models_path";
  fs::remove_all(root);
  auto touch = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  };
  ml::ModelSearchRoots dev{false, root / "build", root / "src"};
  ml::ModelSearchRoots installed{true, root / "opt", root / "src"};
  ImportsStatus status;
  testsupport::CapturedLog logs;

  EXPECT_FALSE(get_models_path(status, dev));
  EXPECT_TRUE(logs.contains("[imports] No models found! Checked: " +
                            ml::folder_list_text({root / "src/server/ml/models"})));

  // The package's folder from the status is taken when it exists, even
  // without model files; the bundled source folder only with model files.
  fs::create_directories(root / "pkg-models");
  // Left empty for now: the lookup has to pass over it and reach src/server/ml/models, although it
  // ranks higher once it holds a model.
  fs::create_directories(root / "src/app/trading/ml/models");
  status.has_models_path = true;
  status.models_path = (root / "pkg-models").string();
  touch(root / "src/server/ml/models/EURUSD_all.lgb.txt");
  EXPECT_EQ(get_models_path(status, dev), root / "pkg-models");
  // has_models_path stays true while the path is gone, so the lookup must cope with that pair and
  // go on to the source folders.
  status.models_path.reset();
  logs.clear();
  EXPECT_EQ(get_models_path(status, dev), root / "src/server/ml/models");
  EXPECT_TRUE(logs.contains("[imports] Found 1 models at: " + (root / "src/server/ml/models").string()));
  touch(root / "src/app/trading/ml/models/EURUSD_all.model.json");
  EXPECT_EQ(get_models_path(status, dev), root / "src/app/trading/ml/models");

  // Installed: only the folders next to the executable, never the status.
  status.models_path = (root / "pkg-models").string();
  // Cleared so that the message looked for below can only come from the installed lookup.
  logs.clear();
  EXPECT_FALSE(get_models_path(status, installed));
  EXPECT_TRUE(logs.contains("[imports] Compiled mode - checking for models at: " +
                            ml::folder_list_text({root / "opt/ml/models", root / "opt/app/trading/ml/models"})));
  // The second of the two installed folders; opt/ml/models does not exist, so the search has to go
  // on past it.
  touch(root / "opt/app/trading/ml/models/GBPUSD_trend.xgb.json");
  EXPECT_EQ(get_models_path(status, installed), root / "opt/app/trading/ml/models");
}

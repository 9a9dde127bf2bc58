// The model manager's catalogue and loading: the file-name grammar and the
// ranking of competing files, the construction log, lazy all-or-nothing
// loading with manifests and side files, the memory of failed files, and the
// diagnostics and information maps.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "app/trading/captured_log.h"
#include "app/trading/ml/model_manager_v2.h"
#include "ml_test_models.h"

namespace corvantis::trading::ml {
namespace {

namespace fs = std::filesystem;
using testing::FakeModel;
using testing::FakeReader;
using testing::TempDir;
using testsupport::CapturedLog;

// Keeps the order in which the container is walked, so comparing the result checks the order of
// the catalogue as well as its content.
std::vector<std::string> keys(const auto& map) {
  std::vector<std::string> out;
  for (const auto& kv : map) out.push_back(kv.first);
  return out;
}

// JSON needs its own overload because walking it directly gives the values, not key and value
// pairs. Being no template, it is preferred for OrderedJson over the one above.
std::vector<std::string> keys(const OrderedJson& j) {
  std::vector<std::string> out;
  for (const auto& [k, _] : j.items()) out.push_back(k);
  return out;
}

std::shared_ptr<FakeModel> fake3(std::vector<double> p = {0.2, 0.3, 0.5}) {
  return std::make_shared<FakeModel>("lightgbm", FeatureNames{"rsi", "adx", "atr"}, std::move(p));
}

// ---- discovery --------------------------------------------------------------

TEST(ModelDiscovery, ReadsPairTypeAndVersionFromTheFileName) {
  EXPECT_EQ(model_type_of("GBPUSD_trend_range"), "trend");
  // The type word is found even inside another word: "strange" contains "range".
  EXPECT_EQ(model_type_of("USDJPY_strange"), "range");
  EXPECT_EQ(model_type_of("EURUSD_VOLATILITY"), "volatility");
  // Without a type word the model counts as "all", and without a version part its version is 1.
  // The version mark must be a lower-case "v", so "_V3" below also gives 1, although the type is
  // read in either case.
  EXPECT_EQ(model_type_of("EURUSD_v3"), "all");
  EXPECT_EQ(model_version_of("AUDUSD_V3"), 1);
  EXPECT_EQ(model_version_of("AUDUSD_v2_v3"), 3);
  EXPECT_EQ(model_version_of("AUDUSD_x_v2"), 2);

  TempDir d;
  d.write("EURUSD.lgb.txt");           // one-part stem: not a model name
  d.write("eurusd_trend.lgb.txt");     // lower-case pair
  d.write("USDJPY_strange.xgb.json");  // "range" inside a word
  d.write("EURUSD_trend.json");        // a side file, never catalogued
  d.write("notes.txt");
  d.write("CADJPY_all.lgb.txt");
  d.write("CADJPY_trend.model.json");
  CapturedLog log;
  const auto cat = discover_model_files(d.path());
  // Pairs in the order first met: bare models in name order, then manifests.
  EXPECT_EQ(keys(cat), (std::vector<std::string>{"CADJPY", "USDJPY", "EURUSD"}));
  EXPECT_EQ(keys(cat.at("EURUSD")), (std::vector<std::string>{"trend"}));
  EXPECT_EQ(keys(cat.at("USDJPY")), (std::vector<std::string>{"range"}));
  EXPECT_EQ(keys(cat.at("CADJPY")), (std::vector<std::string>{"all", "trend"}));
  EXPECT_FALSE(cat.at("EURUSD").at("trend").loaded);
  EXPECT_TRUE(log.contains("[ModelManager] Skipping file with insufficient parts: EURUSD"));
  // The count is taken before the names are judged: EURUSD.lgb.txt is among the five although it
  // is then skipped, while the side file and notes.txt are not counted.
  EXPECT_TRUE(log.contains("[ModelManager] Found 5 model files in " + d.path().string()));
  EXPECT_TRUE(log.contains("[ModelManager] Discovered models for 3 pairs"));
  EXPECT_TRUE(log.contains("[ModelManager]   CADJPY: ['all', 'trend']"));
}

TEST(ModelDiscovery, RanksManifestsThenNewerFilesThenHigherVersions) {
  TempDir d;
  // A manifest wins over any bare model, however new or high its version.
  d.write("NZDUSD_trend.model.json", "{}", 5000);
  // The last argument is the age of the file, so this one is much newer than the manifest, and of
  // a higher version, and still loses.
  d.write("NZDUSD_trend_v3.lgb.txt", "x", 10);
  // Between bare models the newer file wins...
  d.write("EURUSD_range_v3.lgb.txt", "x", 500);
  // Version 1 at age 100 beats version 3 at age 500: time is compared before version.
  d.write("EURUSD_range_v1.xgb.json", "x", 100);
  // ...and with equal times the higher version; with equal scores the
  // first in name order stays.
  const auto t = fs::file_time_type::clock::now() - std::chrono::seconds(60);
  // All six files get one and the same time. Written one after the other they would differ by a
  // little, and that difference would settle the ranking before version or name order is reached.
  for (const char* name : {"GBPUSD_all_v2.lgb.txt", "GBPUSD_all_v3.xgb.json", "GBPUSD_x_a.lgb.txt", "GBPUSD_x_b.lgb.txt",
                           "AUDUSD_a.lgb.txt", "AUDUSD_b.lgb.txt"})
    fs::last_write_time(d.write(name), t);
  const auto cat = discover_model_files(d.path());
  EXPECT_EQ(cat.at("NZDUSD").at("trend").path.filename(), "NZDUSD_trend.model.json");
  EXPECT_TRUE(cat.at("NZDUSD").at("trend").score.format_flag);
  EXPECT_EQ(cat.at("EURUSD").at("range").path.filename(), "EURUSD_range_v1.xgb.json");
  EXPECT_EQ(cat.at("EURUSD").at("range").version, 1);
  // The two "GBPUSD_x" files also fall under "all" but count as version 1, so the v3 file beats
  // them as well as the v2 one.
  EXPECT_EQ(cat.at("GBPUSD").at("all").path.filename(), "GBPUSD_all_v3.xgb.json");
  // Neither name has a type word or a version, so both score the same and the later one does not
  // push out the first.
  EXPECT_EQ(cat.at("AUDUSD").at("all").path.filename(), "AUDUSD_a.lgb.txt");
}

TEST(ModelDiscovery, ReportsFoldersWithoutModels) {
  TempDir d;
  {
    CapturedLog log;
    EXPECT_TRUE(discover_model_files(d.path()).empty());
    // The whole list of lines is compared, so any further message from the discovery of an empty
    // folder would fail here.
    EXPECT_EQ(log.texts(), (std::vector<std::string>{
                               "[ModelManager] Found 0 model files in " + d.path().string(),
                               "[ModelManager] CRITICAL: No .model.json/.lgb.txt/.xgb.json files in " + d.path().string()}));
  }
  {
    CapturedLog log;
    ModelManagerV2 m(fs::path{});  // given empty: no search
    EXPECT_FALSE(m.model_dir().has_value());
    EXPECT_EQ(log.texts(), (std::vector<std::string>{
                               "[ModelManager] CRITICAL: Model directory not found! model_dir=None",
                               "[ModelManager] model_dir is None - models WILL NOT be discovered"}));
  }
  {
    CapturedLog log;
    const fs::path gone = d.path() / "gone";
    ModelManagerV2 m(gone);
    // A folder that was named but does not exist is kept as given; the manager does not go looking
    // for another one.
    EXPECT_EQ(m.model_dir(), gone);
    EXPECT_TRUE(log.contains("[ModelManager] CRITICAL: Model directory not found! model_dir=" + gone.string()));
    EXPECT_TRUE(log.contains("[ModelManager] model_dir does not exist: " + gone.string()));
    const auto diag = m.get_diagnostics().to_json();
    EXPECT_EQ(diag["model_dir_exists"], false);
    EXPECT_EQ(diag["models_discovered"], 0);
    // No catalogued pair gives an empty map, not null, so readers of the diagnostics can walk it
    // without a check.
    EXPECT_EQ(diag["models_loaded"], OrderedJson::object());
  }
}

// ---- construction, diagnostics and information --------------------------------

TEST(ModelManager, CataloguesTheFixtureFolderWithoutReadingModels) {
  CapturedLog log;
  FakeReader reader;
  ModelManagerV2 m(TempDir::models_fixture());
  // The seven are four types for EURUSD, two for USDJPY and one for GBPUSD. The files under
  // "members" are not counted because the listing does not go into subfolders.
  EXPECT_TRUE(log.contains("[ModelManager] Model directory: " + TempDir::models_fixture().string() +
                           " (7 model files)"));
  EXPECT_TRUE(log.contains("[ModelManager]   EURUSD: ['all', 'range', 'trend', 'volatility']"));
  // This is the order of discovery. GBPUSD comes last because its model is a manifest, and
  // manifests are met after the bare models. The diagnostics below give the same pairs sorted.
  EXPECT_EQ(m.get_available_pairs(), (std::vector<std::string>{"EURUSD", "USDJPY", "GBPUSD"}));

  const auto diag = m.get_diagnostics().to_json();
  EXPECT_EQ(diag["model_dir"], TempDir::models_fixture().string());
  EXPECT_EQ(diag["model_dir_exists"], true);
  EXPECT_EQ(diag["models_discovered"], 3);
  EXPECT_EQ(diag["pairs_available"], (std::vector<std::string>{"EURUSD", "GBPUSD", "USDJPY"}));
  // A pair with nothing loaded yet is present with an empty list, which also shows that building
  // the catalogue loads no model.
  EXPECT_EQ(diag["models_loaded"]["EURUSD"], OrderedJson::array());
  // The order of the keys is part of what is checked, so a new or moved diagnostics entry needs a
  // change here.
  EXPECT_EQ(keys(diag), (std::vector<std::string>{"model_dir", "model_dir_exists", "models_discovered",
                                                  "pairs_available", "models_loaded", "is_compiled",
                                                  "executable_folder", "module_folder"}));

  // A pair name is brought to its plain form before the look-up: dots are dropped and letters made
  // capital.
  EXPECT_EQ(m.get_model_info("eurusd..")["pair"], "EURUSD");
  EXPECT_EQ(m.get_model_info("eurusd..")["models"]["trend"]["version"], 3);
  EXPECT_EQ(m.get_model_info("CHFJPY"), (OrderedJson{{"error", "No models for CHFJPY"}}));
  // An empty pair name is treated as no pair at all and gives the general summary, not the "No
  // models for" error.
  EXPECT_EQ(m.get_model_info(""), m.get_model_info());
  EXPECT_EQ(m.get_model_info(), (OrderedJson{{"pairs", {"EURUSD", "USDJPY", "GBPUSD"}},
                                             {"confidence_threshold", 0.45},
                                             {"high_confidence_threshold", 0.55}}));
}

// ---- loading ------------------------------------------------------------------

TEST(ModelLoading, LoadsTheRealFixtureModelsOnFirstUse) {
  ModelManagerV2 m(TempDir::models_fixture());
  CapturedLog log;
  // Dots are dropped wherever they stand, not only at the end, so this asks for EURUSD.
  EXPECT_TRUE(m.ensure_loaded("eur..usd", "trend"));  // ensemble manifest
  EXPECT_EQ(m.loaded_model("EURUSD", "trend")->type_name(), "EnsembleClassifier");
  EXPECT_TRUE(log.contains("[ModelManager] Unwrapped dict model for EURUSD trend: EnsembleClassifier"));
  EXPECT_TRUE(log.contains("[ModelManager] Successfully loaded EURUSD trend model"));
  const auto rec = m.model_metadata().at("EURUSD").at("trend");
  EXPECT_TRUE(rec.loaded);
  EXPECT_EQ(rec.accuracy, OrderedJson(0.58));
  EXPECT_EQ(rec.scaler, OrderedJson());
  // This manifest brings no feature order and has no side file, so nothing is cached under the
  // model's key.
  EXPECT_FALSE(m.model_features("EURUSD_trend").has_value());

  EXPECT_TRUE(m.ensure_loaded("EURUSD", "all"));  // bare LightGBM with a side file
  EXPECT_EQ(m.loaded_model("EURUSD", "all")->type_name(), "LGBMClassifier");
  EXPECT_EQ(m.model_features("EURUSD_all")->size(), 106u);
  EXPECT_EQ(m.model_metadata().at("EURUSD").at("all").info->at("trained_on"), "EURUSD M15");

  EXPECT_TRUE(m.ensure_loaded("EURUSD", "volatility"));  // wrapper with its own feature order
  EXPECT_TRUE(log.contains("[ModelManager] Dict-wrapped model: cached 106 features for EURUSD_volatility"));
  EXPECT_TRUE(m.ensure_loaded("EURUSD", "range"));
  EXPECT_EQ(m.loaded_model("EURUSD", "range")->type_name(), "XGBClassifier");
  // The loaded types are listed in the order they were loaded above, not in the sorted order of
  // the catalogue.
  EXPECT_EQ(m.get_diagnostics().to_json()["models_loaded"]["EURUSD"],
            (std::vector<std::string>{"trend", "all", "volatility", "range"}));

  log.clear();
  EXPECT_TRUE(m.ensure_loaded("EURUSD", "trend"));
  EXPECT_TRUE(log.texts().empty()) << "a loaded model is a look-up";

  // The ensemble's members are the files of the "all" and "range" models:
  // each file was read once and is shared.
  const auto trend = m.loaded_model("EURUSD", "trend");
  // The raw pointers outlive the shared pointers returned here because the manager goes on holding
  // both models.
  const auto* all = dynamic_cast<const BoostedClassifier*>(m.loaded_model("EURUSD", "all").get());
  const auto* range = dynamic_cast<const BoostedClassifier*>(m.loaded_model("EURUSD", "range").get());
  ASSERT_TRUE(all && range);
  // Addresses are compared, not contents: a second copy with the same trees would fail, and that
  // is what proves the sharing.
  EXPECT_EQ(trend->lgb_model(), &all->model());
  EXPECT_EQ(trend->xgb_model(), &range->model());
}

TEST(ModelLoading, MissingEntriesAnswerFalse) {
  ModelManagerV2 m(TempDir::models_fixture());
  CapturedLog log;
  EXPECT_FALSE(m.ensure_loaded("CHFJPY", "all"));
  EXPECT_TRUE(log.texts().empty()) << "a pair never catalogued is not an event";
  // Unlike ensure_loaded, a direct load_model does log a pair that was never catalogued.
  EXPECT_FALSE(m.load_model("CHFJPY", "all"));
  EXPECT_TRUE(log.contains("[ModelManager] No metadata for pair CHFJPY"));
  // Here the pair is known and only the type is missing, and ensure_loaded does report that.
  EXPECT_FALSE(m.ensure_loaded("GBPUSD", "trend"));
  EXPECT_TRUE(log.contains("[ModelManager] No trend model metadata for GBPUSD"));
  EXPECT_FALSE(m.ensure_loaded("EURUSD", "Trend")) << "model types are lower case";
}

TEST(ModelLoading, AMalformedFileIsReportedOnceAndTheOthersStillLoad) {
  ModelManagerV2 m(TempDir::models_fixture());
  CapturedLog log;
  EXPECT_FALSE(m.ensure_loaded("USDJPY", "trend"));
  // Only the start of the line is looked for, since the path and the reader's own reason follow
  // it.
  EXPECT_TRUE(log.mentions("[ModelManager] Failed to load USDJPY trend model: model file \""));
  EXPECT_TRUE(m.ensure_loaded("USDJPY", "all"));
  // A failed load leaves an empty pointer for its type and does not touch the model loaded for the
  // other type.
  EXPECT_FALSE(m.loaded_model("USDJPY", "trend"));
  log.clear();
  EXPECT_FALSE(m.ensure_loaded("USDJPY", "trend"));
  // Only the error level is checked, so lines of other levels may still be written at the second
  // request.
  EXPECT_TRUE(log.texts(spdlog::level::err).empty()) << "an unchanged broken file is not read again";
}

TEST(ModelLoading, SideFileAndWrapperGiveTheFeatureOrder) {
  TempDir d;
  const FeatureNames wrapper_order{"rsi", "adx", "atr"};
  FakeReader reader;
  for (const char* name : {"EURUSD_trend.model.json", "EURUSD_range.model.json", "EURUSD_all.model.json",
                           "EURUSD_volatility.model.json"}) {
    // The file on disk is there only for discovery to find. What the model contains comes from the
    // fake reader, which is asked by file name.
    d.write(name);
    ModelFileContent c;
    c.model = std::make_shared<BoostedClassifier>(fake3());
    c.wrapped = true;
    c.feature_names = wrapper_order;
    reader.serve(name, c);
  }
  // The three side files cover an order that differs from the wrapper's, no order at all, and an
  // order that repeats a name. The trend model gets none.
  d.write("EURUSD_range.json", R"({"feature_names": ["atr", "adx", "rsi"], "note": 1})");
  d.write("EURUSD_all.json", R"({"note": "no order here"})");
  d.write("EURUSD_volatility.json", R"({"feature_names": ["atr", "atr", "rsi"]})");

  ModelManagerV2 m(d.path());
  // The reader can still be exchanged after construction because no model is read before the first
  // request.
  m.set_model_reader(reader.fn());
  ASSERT_TRUE(m.ensure_loaded("EURUSD", "trend"));
  EXPECT_EQ(m.model_features("EURUSD_trend"), wrapper_order) << "no side file: the wrapper's order";
  ASSERT_TRUE(m.ensure_loaded("EURUSD", "range"));
  EXPECT_EQ(m.model_features("EURUSD_range"), (FeatureNames{"atr", "adx", "rsi"})) << "the side file wins";
  EXPECT_EQ(m.model_metadata().at("EURUSD").at("range").info->at("note"), 1);
  // A side file without "feature_names" does not clear the wrapper's order; it only adds its other
  // entries.
  ASSERT_TRUE(m.ensure_loaded("EURUSD", "all"));
  EXPECT_EQ(m.model_features("EURUSD_all"), wrapper_order);

  CapturedLog log;
  EXPECT_FALSE(m.ensure_loaded("EURUSD", "volatility")) << "a repeated name would mis-feed the model";
  // The order has the right length of three, so a check of the count alone would let it through.
  EXPECT_TRUE(log.mentions("\"feature_names\" names \"atr\" twice"));
}

TEST(ModelLoading, AFailedLoadLeavesNothingBehindUntilTheFilesChange) {
  TempDir d;
  FakeReader reader;
  d.write("EURUSD_trend.model.json");
  ModelFileContent c;
  c.model = std::make_shared<BoostedClassifier>(fake3());
  c.wrapped = true;
  c.feature_names = FeatureNames{"rsi", "adx", "atr"};
  c.accuracy = 0.6;
  reader.serve("EURUSD_trend.model.json", c);
  // The model itself reads without error and only the side file is broken, so the load fails after
  // the wrapper's order and accuracy are already known. Those must not be stored early.
  d.write("EURUSD_trend.json", "{not json");

  ModelManagerV2 m(d.path());
  m.set_model_reader(reader.fn());
  CapturedLog log;
  EXPECT_FALSE(m.ensure_loaded("EURUSD", "trend"));
  EXPECT_TRUE(log.mentions("[ModelManager] Failed to load EURUSD trend model: side file \""));
  EXPECT_FALSE(m.loaded_model("EURUSD", "trend")) << "no half-loaded classifier";
  EXPECT_FALSE(m.model_features("EURUSD_trend").has_value()) << "no feature order from the wrapper";
  // The classifier, the feature order and the accuracy are kept in different places, so each one
  // is checked for having been left alone.
  EXPECT_FALSE(m.model_metadata().at("EURUSD").at("trend").accuracy.has_value());

  EXPECT_FALSE(m.ensure_loaded("EURUSD", "trend"));
  EXPECT_EQ(reader.reads("EURUSD_trend.model.json"), 1) << "not read again while nothing changed";

  // Only the side file is written again. That is enough to forget the failure, and the model file
  // is then read a second time with it.
  d.write("EURUSD_trend.json", R"({"feature_names": ["adx", "rsi", "atr"]})");
  EXPECT_TRUE(m.ensure_loaded("EURUSD", "trend")) << "a mended side file is picked up";
  EXPECT_EQ(reader.reads("EURUSD_trend.model.json"), 2);
  // The side file lists "adx" first, so this also shows that its order, not the wrapper's "rsi"
  // first, was taken.
  EXPECT_EQ(m.model_features("EURUSD_trend"), (FeatureNames{"adx", "rsi", "atr"}));
  // The accuracy held back by the failed attempt arrives with the successful one.
  EXPECT_EQ(m.model_metadata().at("EURUSD").at("trend").accuracy, OrderedJson(0.6));
}

TEST(ModelLoading, ASideFileNestedTooDeepIsRefusedAndLoadsNothing) {
  TempDir d;
  FakeReader reader;
  d.write("EURUSD_trend.model.json");
  ModelFileContent c;
  // The model is in order, so the side file is the only thing that can make this load fail.
  c.model = std::make_shared<BoostedClassifier>(fake3());
  reader.serve("EURUSD_trend.model.json", c);
  // Each bracket is closed again, so the text is well formed and only its depth can be refused.
  // The limit must be met as an ordinary error, long before 100000 nested levels are built up.
  d.write("EURUSD_trend.json", R"({"feature_names": )" + std::string(100000, '[') + std::string(100000, ']') + "}");
  ModelManagerV2 m(d.path());
  m.set_model_reader(reader.fn());
  CapturedLog log;
  EXPECT_FALSE(m.ensure_loaded("EURUSD", "trend"));
  EXPECT_TRUE(log.mentions("side file \"" + (d.path() / "EURUSD_trend.json").string() +
                           "\": JSON nested deeper than 256 levels"));
  EXPECT_FALSE(m.loaded_model("EURUSD", "trend"));
  EXPECT_FALSE(m.model_features("EURUSD_trend").has_value());
}

TEST(ModelLoading, AManifestIsTriedAgainOnceABrokenMemberIsReplaced) {
  TempDir d;
  // Lying in a subfolder, the member is not catalogued as a model of its own; it is reached only
  // through the manifest.
  d.write("members/EURUSD_trend.lgb.txt", "tree\nbroken");
  d.write("EURUSD_trend.model.json", R"({"model": "members/EURUSD_trend.lgb.txt"})");
  ModelManagerV2 m(d.path());
  EXPECT_FALSE(m.ensure_loaded("EURUSD", "trend"));
  // The capture begins after the first failure, which does log an error, so the check below sees
  // the second request alone.
  CapturedLog log;
  EXPECT_FALSE(m.ensure_loaded("EURUSD", "trend"));
  EXPECT_TRUE(log.texts(spdlog::level::err).empty());
  // The manifest stays as it was. The retry happens because the memory of the failure also covers
  // the files the manifest names.
  d.copy_fixture("members/lgbm_binary.lgb.txt", "members/EURUSD_trend.lgb.txt");
  EXPECT_TRUE(m.ensure_loaded("EURUSD", "trend"));
}

TEST(ModelLoading, AReplacedMemberIsReadAfreshNotTakenFromTheFirstRead) {
  // The member reads without error the first time; the ensemble is refused
  // for its class count. The replacement must be read, not the copy in memory.
  TempDir d;
  // The first member answers two classes and the second three. Each is a good model by itself;
  // only their combination is refused.
  d.copy_fixture("members/lgbm_binary.lgb.txt", "members/EURUSD_lgb.lgb.txt");
  d.copy_fixture("EURUSD_range_v2.xgb.json", "members/EURUSD_xgb.xgb.json");
  d.write("EURUSD_trend.model.json", R"({"model": {"type": "ensemble", "lgb_model": "members/EURUSD_lgb.lgb.txt",
                                                   "xgb_model": "members/EURUSD_xgb.xgb.json"}})");
  ModelManagerV2 m(d.path());
  CapturedLog log;
  EXPECT_FALSE(m.ensure_loaded("EURUSD", "trend"));
  EXPECT_TRUE(log.mentions("answer 2 and 3 classes"));
  // This one has three classes like the other member. If the two-class model of the first attempt
  // were still used, the ensemble would be refused again.
  d.copy_fixture("EURUSD_all.lgb.txt", "members/EURUSD_lgb.lgb.txt");
  EXPECT_TRUE(m.ensure_loaded("EURUSD", "trend"));
  EXPECT_EQ(m.loaded_model("EURUSD", "trend")->num_classes(), 3u);
}

TEST(ModelLoading, AFileRemovedAfterDiscoveryIsReportedOnceUntilItComesBack) {
  TempDir d;
  d.copy_fixture("EURUSD_all.lgb.txt");
  ModelManagerV2 m(d.path());
  // The catalogue was built while the file was there, so the entry remains and the absence is
  // noticed only on loading.
  fs::remove(d.path() / "EURUSD_all.lgb.txt");
  CapturedLog log;
  EXPECT_FALSE(m.ensure_loaded("EURUSD", "all"));
  EXPECT_TRUE(log.contains("[ModelManager] Model file does not exist: " + (d.path() / "EURUSD_all.lgb.txt").string()));
  log.clear();
  EXPECT_FALSE(m.ensure_loaded("EURUSD", "all"));
  EXPECT_TRUE(log.texts(spdlog::level::info).empty() && log.texts(spdlog::level::err).empty())
      << "said once, not at every request";
  // An absent file is remembered like a broken one: its coming back is a change, and the load is
  // tried again without a new discovery.
  d.copy_fixture("EURUSD_all.lgb.txt");
  EXPECT_TRUE(m.ensure_loaded("EURUSD", "all"));
}

// ---- watched files ------------------------------------------------------------------

// The text of a LightGBM model with one leaf value changed: another model
// of the same size.
std::string with_one_leaf_changed(const fs::path& model) {
  std::ifstream in(model, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t at = text.find("leaf_value=");
  // Looks for the first digit from 1 to 9 after the label, passing over signs, points and zeros.
  // Changing a leading zero instead would also change the value, but could give an unusual way of
  // writing the number.
  at = text.find_first_of("123456789", at);
  // One digit is exchanged for another, so the length stays the same: 0.052 becomes 0.062, and
  // 0.91 becomes 0.11 because going past 9 would need a second digit.
  text[at] = text[at] == '9' ? '1' : static_cast<char>(text[at] + 1);
  return text;
}

TEST(ModelLoading, AChangedFileIsReadAgainAtTheNextUseOfItsModel) {
  // Each way of changing a file the model was read from, the edge ones
  // keeping its size and setting its modification time back to what it was.
  struct Case {
    const char* what;
    const char* type;         // the model asked for
    const char* changed;      // the file changed
    // Receives the test folder and the full path of the changed file; the side-file case needs
    // only the folder.
    std::function<void(const TempDir&, const fs::path&)> change;
  };
  auto same_size_in_place = [](const TempDir&, const fs::path& p) {
    const auto before = fs::last_write_time(p);
    // The new text is made before the stream is opened. Opening truncates the file, so reading it
    // within the same statement would find it empty.
    const std::string text = with_one_leaf_changed(p);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    fs::last_write_time(p, before);
  };
  auto same_size_renamed_over = [](const TempDir&, const fs::path& p) {
    const auto before = fs::last_write_time(p);
    const fs::path tmp = p.string() + ".tmp";
    // Here reading and writing can share a statement because the output goes to another file.
    std::ofstream(tmp, std::ios::binary) << with_one_leaf_changed(p);
    // The time is set before the rename, which carries it over, so the new file shows the old
    // modification time from the moment it appears.
    fs::last_write_time(tmp, before);
    fs::rename(tmp, p);
  };
  const Case cases[] = {
      {"rewritten in place", "all", "EURUSD_all.lgb.txt", same_size_in_place},
      {"replaced by a rename", "all", "EURUSD_all.lgb.txt", same_size_renamed_over},
      {"a side file appears", "all", "EURUSD_all.json",
       [](const TempDir& d, const fs::path&) { d.copy_fixture("EURUSD_all.json"); }},
      {"a manifest's member rewritten", "volatility", "members/lgbm_binary.lgb.txt", same_size_in_place},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from fresh copies, without EURUSD_all.json, so that the side file can
    // really appear in its case.
    TempDir d;
    d.copy_fixture("EURUSD_all.lgb.txt");
    d.copy_fixture("EURUSD_volatility.model.json");
    d.copy_fixture("members/lgbm_binary.lgb.txt");
    ModelManagerV2 m(d.path());
    ASSERT_TRUE(m.ensure_loaded("EURUSD", c.type));
    // Holding the old model keeps its address in use. A newly read model can then never have the
    // same address, which makes the pointer comparisons below reliable.
    const auto before = m.loaded_model("EURUSD", c.type);
    {
      // A pass looks at the files once, as it starts.
      ModelManagerV2::FileCheck pass(m);
      // The change comes after the pass has begun, so the pass must go on answering with the model
      // it started with, even though the file is already different.
      c.change(d, d.path() / c.changed);
      ASSERT_TRUE(m.ensure_loaded("EURUSD", c.type));
      EXPECT_EQ(m.loaded_model("EURUSD", c.type), before) << "looked at once per pass";
    }
    {
      CapturedLog log;
      // A new pass looks at the files again. The one before it ended with its block, so the two
      // never overlap.
      ModelManagerV2::FileCheck pass(m);
      ASSERT_TRUE(m.ensure_loaded("EURUSD", c.type));
      EXPECT_NE(m.loaded_model("EURUSD", c.type), before) << "the next pass reads the changed file";
      EXPECT_TRUE(log.mentions("changed: the EURUSD " + std::string(c.type) + " model is read again"));
    }
    const auto after = m.loaded_model("EURUSD", c.type);
    ASSERT_TRUE(m.ensure_loaded("EURUSD", c.type));
    // Checks that the stamps were renewed with the second read; with the old ones kept, each
    // request would see a change and read again.
    EXPECT_EQ(m.loaded_model("EURUSD", c.type), after) << "and then not again while nothing changes";
  }
  // Outside a pass every request looks at the files of its model.
  TempDir d;
  d.copy_fixture("EURUSD_all.lgb.txt");
  ModelManagerV2 m(d.path());
  ASSERT_TRUE(m.ensure_loaded("EURUSD", "all"));
  EXPECT_FALSE(m.model_features("EURUSD_all").has_value());
  // The side file did not exist when the model was loaded, so its absence must have been noted as
  // well for its arrival to count as a change.
  d.copy_fixture("EURUSD_all.json");
  ASSERT_TRUE(m.ensure_loaded("EURUSD", "all"));
  EXPECT_EQ(m.model_features("EURUSD_all")->size(), 106u);
}

TEST(ModelLoading, ARefusalIsLoggedOnceNotAtEveryPass) {
  ModelManagerV2 m(TempDir::models_fixture());
  CapturedLog log;
  // Three passes give each of the three refusals three chances to be logged, and each must appear
  // once.
  for (int pass = 0; pass < 3; ++pass) {
    ModelManagerV2::FileCheck check(m);
    EXPECT_FALSE(m.ensure_loaded("GBPUSD", "trend"));
    // Asked through load_model because ensure_loaded says nothing at all about a pair that was
    // never catalogued.
    EXPECT_FALSE(m.load_model("CHFJPY", "all"));
    EXPECT_FALSE(m.ensure_loaded("USDJPY", "trend"));  // a truncated file
  }
  EXPECT_EQ(log.count("[ModelManager] No trend model metadata for GBPUSD"), 1u);
  EXPECT_EQ(log.count("[ModelManager] No metadata for pair CHFJPY"), 1u);
  const auto errors = log.texts(spdlog::level::err);
  // Lines are counted by their beginning, since the rest holds the path and the reason.
  EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                          [](const std::string& t) { return t.starts_with("[ModelManager] Failed to load USDJPY trend"); }),
            1);
}

TEST(FileStamps, ARewriteTheFileClockCannotTellApartIsSeenInItsBytes) {
  TempDir d;
  const fs::path p = d.write("EURUSD_all.lgb.txt", "tree one");
  // The clock that stamps the files: the file's own time as it was written
  // (the wall clock may be set apart from it, as under faketime).
  const auto now = std::chrono::file_clock::to_sys(fs::last_write_time(p));
  // The clock is handed in instead of read inside, so the test decides how old the file seems
  // without waiting.
  FileStamp fresh = stamp_file(p, now);
  ASSERT_TRUE(fresh.content) << "written just now: its times may not yet tell a rewrite apart";
  EXPECT_TRUE(still_the_same(fresh, p, now));

  // "tree one" and "tree two" are both eight bytes long, so the size cannot give the rewrite away.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << "tree two";
  // As a file system whose clock did not move between the two writes would
  // show them: the same size and times.
  const FileStamp rewritten = stamp_file(p, now);
  // Joins the bytes of the first version to the times of the second: the stamp that would have
  // been taken had the clock stood still between the writes.
  FileStamp blind = fresh;
  blind.mtime_ns = rewritten.mtime_ns;
  blind.ctime_ns = rewritten.ctime_ns;
  // Makes sure that the metadata really agree; otherwise the next check could succeed without the
  // bytes being compared.
  ASSERT_TRUE(blind.same_metadata(rewritten));
  EXPECT_FALSE(still_the_same(blind, p, now)) << "the bytes differ";

  // Once the times lie far enough behind the clock, a change must show in
  // them: the bytes are let go and never read again.
  const auto later = now + kFileTimesSettle + std::chrono::seconds(1);
  FileStamp kept = stamp_file(p, now);
  EXPECT_TRUE(still_the_same(kept, p, later));
  // The check itself dropped the bytes from the stamp, which is why it needs a stamp it can
  // change.
  EXPECT_FALSE(kept.content);
  // A stamp first taken when the times are already settled never holds the bytes.
  EXPECT_FALSE(stamp_file(p, later).content);
  EXPECT_FALSE(stamp_file(d.path() / "none", now).exists);

  // Then the metadata alone tells: a rewrite of the same size whose
  // modification time is set back, or a file of the same size renamed over
  // it, shows in the change time. (The pause lets the file clock move on, as it
  // has for any settled file.)
  for (const bool renamed : {false, true}) {
    SCOPED_TRACE(renamed ? "renamed over" : "rewritten in place");
    FileStamp settled = stamp_file(p, later);
    // Without bytes in the stamp, the result below can rest only on the metadata.
    ASSERT_FALSE(settled.content);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto mtime = fs::last_write_time(p);
    const fs::path target = renamed ? d.path() / "next.tmp" : p;
    // Both texts are again eight bytes long and differ from what the file holds in that round:
    // "tree two" at first, then "tree ten".
    std::ofstream(target, std::ios::binary | std::ios::trunc) << (renamed ? "tree six" : "tree ten");
    fs::last_write_time(target, mtime);
    if (renamed) fs::rename(target, p);
    // Size and modification time are confirmed to be unchanged, which leaves the change time as
    // the one thing that can tell.
    EXPECT_EQ(fs::file_size(p), settled.size);
    EXPECT_EQ(fs::last_write_time(p), mtime);
    EXPECT_FALSE(still_the_same(settled, p, later));
  }
}

// ---- manifests --------------------------------------------------------------------

TEST(ModelManifest, RefusesManifestsThatCannotWork) {
  TempDir d;
  d.copy_fixture("members/lgbm_binary.lgb.txt");
  d.copy_fixture("EURUSD_range_v2.xgb.json");
  d.write("outside.lgb.txt", "x");
  struct Case {
    std::string manifest;
    const char* problem;
  };
  // Closed as often as it is opened, so it is refused for its depth and not as broken JSON.
  const std::string deep_scaler = std::string(100000, '[') + std::string(100000, ']');
  // The weights belong to the LightGBM and the XGBoost member in that order. With [1, 0] and only
  // an XGBoost member, the weight left is 0, and dividing by it could not work; hence "add up to
  // zero" although the list itself adds up to 1.
  const Case cases[] = {
      {R"({"model": "../outside.lgb.txt"})", "is not inside the models folder"},
      {R"({"model": "/etc/passwd"})", "is not inside the models folder"},
      {R"({"model": "members/nothing.lgb.txt"})", "nothing.lgb.txt"},
      {R"({"model": {"type": "ensemble", "xgb_model": "EURUSD_range_v2.xgb.json", "weights": [1, 0]}})",
       "add up to zero"},
      {R"({"model": {"type": "ensemble", "lgb_model": "members/lgbm_binary.lgb.txt",
                     "xgb_model": "EURUSD_range_v2.xgb.json"}})", "answer 2 and 3 classes"},
      {R"({"model": {"type": "ensemble", "xgb_model": "EURUSD_range_v2.xgb.json", "feature_names": ["rsi"]}})",
       "takes 106 features, its feature order has 1 names"},
      {R"({"model": {"type": "ensemble"}})", "the ensemble has no model"},
      {R"({"model": {"type": "pickle"}})", "unknown classifier type \"pickle\""},
      {R"({"model": "members/lgbm_binary.lgb.txt", "feature_names": ["rsi", "adx"]})",
       "has 2 names, the model takes 106 features"},
      {R"({"accuracy": 0.5})", "neither \"model\" nor \"type\" is given"},
      {R"([1, 2])", "not a JSON object"},
      {R"({"model": )", "not valid JSON"},
      {R"({"model": "members/lgbm_binary.lgb.txt", "scaler": )" + deep_scaler + "}",
       "JSON nested deeper than 256 levels"},
  };
  for (const auto& c : cases) {
    // The same file is overwritten for each case. Reading goes straight to read_model_file, so no
    // manager's memory of the failure before can get in the way.
    const auto path = d.write("EURUSD_trend.model.json", c.manifest);
    try {
      read_model_file(path);
      // The message is cut to 200 characters because the deeply nested case is over 200000
      // characters long.
      ADD_FAILURE() << "accepted: " << c.manifest.substr(0, 200);
    } catch (const std::exception& e) {
      // The message is searched, not only the throw expected, so that a manifest refused for
      // another reason does not pass.
      EXPECT_NE(std::string(e.what()).find(c.problem), std::string::npos) << e.what();
    }
  }
}

TEST(ModelManifest, ReadsWrappersAndEnsembles) {
  const auto dir = TempDir::models_fixture();
  const auto wrapped = read_model_file(dir / "EURUSD_volatility.model.json");
  EXPECT_TRUE(wrapped.wrapped);
  EXPECT_EQ(wrapped.model->num_classes(), 2u);
  EXPECT_EQ(wrapped.feature_names->size(), 106u);
  EXPECT_EQ(wrapped.accuracy, OrderedJson(0.61));
  // A score the manifest does not give stays empty and does not become zero.
  EXPECT_FALSE(wrapped.f1.has_value());

  const auto ens = read_model_file(dir / "GBPUSD_all_v2.model.json");
  const auto* e = dynamic_cast<const EnsembleClassifier*>(ens.model.get());
  ASSERT_NE(e, nullptr);
  // An ensemble may have a single member; the missing one is a null pointer.
  EXPECT_EQ(e->lgb_model(), nullptr);
  EXPECT_EQ(e->xgb_model()->kind(), "xgboost");
  // The weights are reported as the manifest gives them. They are not turned into 0 and 1 although
  // only the XGBoost member is there.
  EXPECT_EQ(e->weights(), (std::pair<double, double>{0.6, 0.4}));

  const auto bare = read_model_file(dir / "EURUSD_range_v2.xgb.json");
  EXPECT_FALSE(bare.wrapped);
  EXPECT_EQ(bare.model->type_name(), "XGBClassifier");
  EXPECT_THROW(read_model_file(dir / "USDJPY_trend.lgb.txt"), gbdt::ModelError);
}

// ---- shared instance ---------------------------------------------------------------

TEST(SharedModelManager, IsBuiltOnceAndRebuiltOnRequest) {
  CapturedLog log;
  auto a = model_manager_v2::get_model_manager();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(model_manager_v2::get_model_manager(), a);
  EXPECT_TRUE(log.mentions("Model manager initialized with models: "));
  // While "a" is held the first manager stays alive, so the rebuilt one cannot lie at the same
  // address and pass for it.
  auto b = model_manager_v2::get_model_manager(true);
  EXPECT_NE(b, a);
  // The rebuilt manager takes the place of the first for later callers too, while those who still
  // hold the old one keep it.
  EXPECT_EQ(model_manager_v2::get_model_manager(), b);
}

}  // namespace
}  // namespace corvantis::trading::ml

// The file-name model loader: the catalog of model file names, the choice of
// the best file, loading (catalogued and legacy names), prediction with its
// feature-count check, and the technical estimate.
#include "app/trading/signals/model_loader.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/common/time.h"
#include "app/trading/ml/model_formats.h"
#include "captured_log.h"
#include "ml/ml_test_models.h"
#include "platform/gbdt/classifier.h"

using namespace corvantis;
using namespace corvantis::trading;
using ml::testing::FakeModel;
using ml::testing::FakeReader;
using ml::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Builds feature names f0, f1 and so on up to f(n-1). The length is what the tests rely on: it
// sets the feature count that a model or wrapper reports to the loader's count check.
std::vector<std::string> names(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("f" + std::to_string(i));
  return out;
}

// The default of 17 features equals the length of the vectors built by vec(), so such a model
// passes the count check. Tests that want a mismatch pass another width, for example 97. The
// probabilities are returned in class order, and their number fixes the class count.
std::shared_ptr<FakeModel> model(std::vector<double> proba, std::size_t features = 17) {
  return std::make_shared<FakeModel>("lightgbm", names(features), std::move(proba));
}

// Local wall time as a file modification time.
void set_mtime(const fs::path& p, int y, int mo, int d, int h = 0) {
  // The parts are taken as local time because the catalog reports modification dates in local
  // time. Converting through the local zone makes the expected strings hold in whatever zone the
  // test runs.
  common::DateTime t;
  t.year = y, t.month = mo, t.day = d, t.hour = h;
  fs::last_write_time(p, std::chrono::file_clock::from_sys(common::from_local(t)));
}

// The 17-value vector of the simple feature engine with the positions the
// technical estimate reads.
std::vector<double> vec(double rsi, double macd, double trend, double momentum, double adx, double di_plus = 25,
                        double di_minus = 25) {
  // Positions that are not named here stay 0. With the default DI values of 25 and 25 neither
  // direction leads, so a test that leaves them out says nothing about trend direction through
  // them.
  std::vector<double> v(17, 0.0);
  v[0] = rsi, v[1] = macd, v[5] = trend, v[7] = momentum, v[9] = adx, v[10] = di_plus, v[11] = di_minus;
  return v;
}

// The result points into the caller's vector, so that vector must outlive it and must not be
// changed meanwhile. This is why the tests keep the flattened catalog in a local variable. A name
// that is not catalogued gives a null pointer.
const ModelCatalogEntry* find_entry(const std::vector<ModelCatalogEntry>& all, const std::string& filename) {
  for (const auto& e : all)
    if (e.filename == filename) return &e;
  return nullptr;
}

// Joins the lists of the pairs in the loader's own order, which the ordering tests depend on. The
// entries are copied, so the result stays valid even when the loader was a temporary.
std::vector<ModelCatalogEntry> flat_catalog(const ModelLoader& loader) {
  std::vector<ModelCatalogEntry> all;
  for (const auto& [pair, entries] : loader.available_models()) all.insert(all.end(), entries.begin(), entries.end());
  return all;
}

}  // namespace

// ---------------------------------------------------------------------------
// Catalog

TEST(ModelCatalog, FileNameCases) {
  TempDir dir;
  // The defaults let a rejected name be written as just the file and false. An accepted row with
  // an empty date expects the file's modification time instead.
  struct Case {
    const char* file;
    bool catalogued;
    const char* pair = "";
    const char* type = "";
    long long version = 0;
    const char* date = "";  // "" when the modification date stands in
    const char* extension = "";
  } cases[] = {
      {"EURUSD_trend_model_v2_20240115.lgb.txt", true, "EURUSD", "trend", 2, "20240115", "lgb.txt"},
      {"eurusd_Trend_MODEL_v3.lgb.txt", true, "EURUSD", "trend", 3, "", "lgb.txt"},
      {"GBPUSD_ensemble_v3_20240301.model.json", true, "GBPUSD", "ensemble", 3, "20240301", "model.json"},
      {"EURUSD_ensemble_model_v4.xgb.json", true, "EURUSD", "ensemble", 4, "", "xgb.json"},
      {"USDJPY_range_v2_model_v007.xgb.json", true, "USDJPY", "range_v2", 7, "", "xgb.json"},
      {"EURUSD_model_v3.lgb.txt", false},
      {"EURUSD_trend_model_v2_2024011.lgb.txt", false},
      {"EURUSD_trend_model_vX.lgb.txt", false},
      {"EURUSD_trend_model_v2_20240115_final.lgb.txt", false},
      {"EURUSD_trend_model_v2.pkl", false},   // not a model format of ours
      {"EURUSD_trend_model_v2.json", false},  // a side file
      {"EURUSD_trend_v3.lgb.txt", false},     // the prediction package's naming
  };
  // Every file gets the same modification time, 5 March 2024 at 10:00, so each undated row has one
  // known answer: date 20240305 and time 10:00:00.
  for (const auto& c : cases) set_mtime(dir.write(c.file), 2024, 3, 5, 10);

  // The capture has to exist before the loader, because the folder is scanned and logged while the
  // loader is being constructed.
  testsupport::CapturedLog logs;
  ModelLoader loader(dir.path());
  const auto all = flat_catalog(loader);
  for (const auto& c : cases) {
    const ModelCatalogEntry* e = find_entry(all, c.file);
    // Checks both directions: an accepted name must be present and a rejected one absent. Rejected
    // rows then have no entry to inspect, hence the skip that follows.
    ASSERT_EQ(e != nullptr, c.catalogued) << c.file;
    if (!e) continue;
    // The pair is expected in upper case and the type in lower case whatever the file name uses:
    // eurusd_Trend_MODEL_v3 becomes EURUSD and trend.
    EXPECT_EQ(e->pair, c.pair) << c.file;
    EXPECT_EQ(e->type, c.type) << c.file;
    // Versions are compared as numbers, so v007 is version 7.
    EXPECT_EQ(e->version, c.version) << c.file;
    EXPECT_EQ(e->extension, c.extension) << c.file;
    EXPECT_EQ(e->path, dir.path() / c.file);
    if (*c.date) {
      EXPECT_EQ(e->date, c.date) << c.file;
      // A date in the name carries no time of day and stands for local midnight: 20240115 becomes
      // 2024-01-15T00:00:00. The best-file choice relies on this when a dated and an undated file
      // share a version.
      EXPECT_EQ(common::iso_local(e->date_obj), std::string(c.date).substr(0, 4) + "-" +
                                                    std::string(c.date).substr(4, 2) + "-" +
                                                    std::string(c.date).substr(6, 2) + "T00:00:00")
          << c.file;
    } else {
      EXPECT_EQ(e->date, "20240305") << c.file;
      EXPECT_EQ(common::iso_local(e->date_obj), "2024-03-05T10:00:00") << c.file;
    }
  }
  // Pairs come in the order in which their first file is listed, not alphabetically. GBPUSD is
  // last because its only catalogued file is a manifest, and manifests are listed after the bare
  // models.
  EXPECT_EQ(loader.get_available_pairs(), (std::vector<std::string>{"EURUSD", "USDJPY", "GBPUSD"}));
  // The three are trend v2, trend v3 and ensemble v4. The file with the lower-case eurusd counts
  // towards the same pair.
  EXPECT_TRUE(logs.contains("📦 EURUSD: 3 model(s) discovered"));
  // Nothing is logged for the names that do not match.
  EXPECT_TRUE(logs.texts(spdlog::level::err).empty());
  EXPECT_TRUE(logs.texts(spdlog::level::warn).empty());

  const auto entry = find_entry(all, "EURUSD_trend_model_v2_20240115.lgb.txt")->to_json();
  // Comparing the dumped text rather than the values also fixes the order of the keys.
  EXPECT_EQ(entry.dump(), common::OrderedJson({{"pair", "EURUSD"},
                                               {"type", "trend"},
                                               {"version", 2},
                                               {"date", "20240115"},
                                               {"date_obj", "2024-01-15T00:00:00"},
                                               {"filename", "EURUSD_trend_model_v2_20240115.lgb.txt"},
                                               {"path", (dir.path() / "EURUSD_trend_model_v2_20240115.lgb.txt").string()},
                                               {"extension", "lgb.txt"}})
                              .dump());
}

TEST(ModelCatalog, ImpossibleDateSkipsOnlyThatFile) {
  TempDir dir;
  dir.write("EURUSD_all_model_v1.lgb.txt");
  // 30 February has the eight digits the name pattern asks for, so the name matches and the
  // failure comes only when the digits are turned into a date.
  dir.write("EURUSD_trend_model_v2_20240230.lgb.txt");
  dir.write("EURUSD_trend_model_v3.lgb.txt");  // listed after the bad one
  testsupport::CapturedLog logs;
  ModelLoader loader(dir.path());
  const auto all = flat_catalog(loader);
  EXPECT_EQ(all.size(), 2u);
  EXPECT_TRUE(find_entry(all, "EURUSD_trend_model_v3.lgb.txt"));
  const auto errors = logs.texts(spdlog::level::err);
  // Stops the test here if the count is wrong, since the next check reads the first element.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Error discovering models: time data '20240230' does not match format '%Y%m%d' "
                       "(skipped EURUSD_trend_model_v2_20240230.lgb.txt)");
  EXPECT_TRUE(logs.contains("📦 EURUSD: 2 model(s) discovered"));

  // 29 February exists in leap years only.
  TempDir leap;
  leap.write("EURUSD_all_model_v1_20240229.lgb.txt");
  leap.write("EURUSD_all_model_v1_20230229.lgb.txt");
  EXPECT_EQ(flat_catalog(ModelLoader(leap.path())).size(), 1u);
}

TEST(ModelCatalog, BareModelsAreListedBeforeManifests) {
  TempDir dir;
  // The manifest is written first, so the expected order cannot come from the order of creation.
  // Equal modification times make the three files tie on date as well as on version.
  for (const char* f : {"EURUSD_all_model_v3.model.json", "EURUSD_all_model_v3.lgb.txt", "EURUSD_all_model_v3.xgb.json"})
    set_mtime(dir.write(f), 2024, 2, 1);
  ModelLoader loader(dir.path());
  std::vector<std::string> order;
  for (const auto& e : flat_catalog(loader)) order.push_back(e.filename);
  // Plain name order would put model.json between lgb.txt and xgb.json. Having it last shows that
  // manifests are listed after both kinds of bare model.
  EXPECT_EQ(order, (std::vector<std::string>{"EURUSD_all_model_v3.lgb.txt", "EURUSD_all_model_v3.xgb.json",
                                             "EURUSD_all_model_v3.model.json"}));
  // Equal version and date: the first in catalog order wins.
  EXPECT_EQ(loader._get_best_model("EURUSD")->filename, "EURUSD_all_model_v3.lgb.txt");
}

TEST(ModelCatalog, BestFileByVersionThenDateThenTypeFallback) {
  TempDir dir;
  dir.write("EURUSD_all_model_v3_20240101.lgb.txt");
  dir.write("EURUSD_all_model_v2_20240601.lgb.txt");
  dir.write("EURUSD_range_model_v5_20240101.lgb.txt");
  // Without a date in its name this file counts as 1 January 2024, 09:00, nine hours later than
  // the dated trend file of the same version, which counts as midnight.
  set_mtime(dir.write("EURUSD_trend_model_v3.lgb.txt"), 2024, 1, 1, 9);
  dir.write("EURUSD_trend_model_v3_20240101.lgb.txt");
  dir.write("GBPUSD_range_model_v1.lgb.txt");
  dir.write("GBPUSD_range_model_v2.lgb.txt");
  ModelLoader loader(dir.path());

  struct Case {
    const char* symbol;
    const char* type;
    const char* best;
  } cases[] = {
      {"EURUSD", "all", "EURUSD_all_model_v3_20240101.lgb.txt"},     // version outranks date
      {"eurusd", "trend", "EURUSD_trend_model_v3.lgb.txt"},          // 09:00 beats midnight
      {"EURUSD", "Trend", "EURUSD_all_model_v3_20240101.lgb.txt"},   // case-sensitive type: falls back on "all"
      {"EURUSD", "volatility", "EURUSD_all_model_v3_20240101.lgb.txt"},
      {"EURUSD", "any", "EURUSD_range_model_v5_20240101.lgb.txt"},
      {"GBPUSD", "trend", "GBPUSD_range_model_v2.lgb.txt"},          // no "all": any type
  };
  // A type without a file falls back on "all" before other types are considered: "volatility" gets
  // the all file v3 although range v5 is newer. Asking for "any" skips that preference and takes
  // v5. Only a pair with no all file, like GBPUSD, falls through to the highest version of
  // whatever it has.
  for (const auto& c : cases) {
    const auto best = loader._get_best_model(c.symbol, c.type);
    ASSERT_TRUE(best) << c.symbol << " " << c.type;
    EXPECT_EQ(best->filename, c.best) << c.symbol << " " << c.type;
  }
  // A pair with no entries gives an empty result, so callers must test it before reading the file
  // name.
  EXPECT_FALSE(loader._get_best_model("USDJPY", "all"));
}

TEST(ModelCatalog, WithoutAFolderTheProgramsOwnIsSearched) {
  const auto search = ml::find_models_dir();
  // The warnings checked below appear only when no candidate folder was found, so the test has
  // nothing to check on a build that does have one.
  if (search.folder) GTEST_SKIP() << "this build has models in " << search.folder->string();
  testsupport::CapturedLog logs;
  ModelLoader loader;
  // With no folder found the loader still settles on the first candidate, so its path is set and
  // can be shown in the log and in the model information.
  EXPECT_EQ(loader.models_dir(), search.candidates.front());
  EXPECT_TRUE(logs.contains("[WARN] No ML models found! Tried: " + ml::folder_list_text(search.candidates)));
  EXPECT_TRUE(logs.contains("Model directory: " + search.candidates.front().string()));
}

TEST(ModelCatalog, MissingFolderAndInformationLayouts) {
  const fs::path missing = fs::path(CORVANTIS_TEST_TMP) / "no_such_models_folder";
  testsupport::CapturedLog logs;
  // A missing folder is logged and leaves an empty catalog. Construction succeeds, and the later
  // queries answer with empty results.
  ModelLoader loader(missing);
  EXPECT_TRUE(logs.contains("Models directory does not exist: " + missing.string()));
  EXPECT_TRUE(loader.get_available_pairs().empty());
  EXPECT_FALSE(loader._get_best_model("EURUSD", "any"));

  // An empty symbol asks for the summary over the whole loader, while a symbol gives the layout
  // for one pair. Both keep their keys when there is nothing to report, with empty lists and
  // objects as values.
  const auto overall = loader.get_model_info("");
  EXPECT_EQ(overall.dump(), common::OrderedJson({{"loaded_symbols", common::OrderedJson::array()},
                                                 {"metadata", common::OrderedJson::object()},
                                                 {"models_dir", missing.string()}})
                                .dump());
  EXPECT_EQ(loader.get_model_info("eurusd").dump(),
            common::OrderedJson({{"loaded", false},
                                 {"metadata", common::OrderedJson::object()},
                                 {"available", common::OrderedJson::array()}})
                .dump());
}

// ---------------------------------------------------------------------------
// Loading

TEST(ModelLoading, OnlyAnAllFileIsReadForEveryTypeAndStoredUnderItsOwn) {
  TempDir dir;
  dir.write("EURUSD_all_model_v1_20240105.lgb.txt");
  FakeReader reader;
  reader.serve("EURUSD_all_model_v1_20240105.lgb.txt", model({0.2, 0.3, 0.5}));
  ModelLoader loader(dir.path(), reader.fn());
  testsupport::CapturedLog logs;
  // The symbol is given in lower case, while the keys and log lines below carry EURUSD: the loader
  // works with the upper-case form.
  EXPECT_TRUE(loader.load_models("eurusd"));
  // Loading walks four types: trend, range, all and ensemble. None but all has its own file here,
  // so each of the others falls back on this one and it is read once per type.
  EXPECT_EQ(reader.reads("EURUSD_all_model_v1_20240105.lgb.txt"), 4);
  EXPECT_EQ(logs.texts(spdlog::level::info),
            (std::vector<std::string>{"[OK] Loaded EURUSD_trend: EURUSD_all_model_v1_20240105.lgb.txt (v1, 20240105)",
                                      "[OK] Loaded EURUSD_range: EURUSD_all_model_v1_20240105.lgb.txt (v1, 20240105)",
                                      "[OK] Loaded EURUSD_all: EURUSD_all_model_v1_20240105.lgb.txt (v1, 20240105)",
                                      "[OK] Loaded EURUSD_ensemble: EURUSD_all_model_v1_20240105.lgb.txt (v1, "
                                      "20240105)"}));
  // The log lines name the type that was asked for, but the model is stored under the type in its
  // file name. The four loads therefore overwrite one key, and no EURUSD_trend key exists.
  EXPECT_EQ(loader.model_keys(), std::vector<std::string>{"EURUSD_all"});
  EXPECT_EQ(loader.loaded_symbols(), std::vector<std::string>{"EURUSD"});
  const auto meta = loader.model_metadata("EURUSD_all");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->version, 1);
  EXPECT_EQ(meta->filename, "EURUSD_all_model_v1_20240105.lgb.txt");
  // Only the format can be checked, as the value is the moment of loading. It carries local time
  // when no zone is written.
  EXPECT_TRUE(common::parse_iso(meta->loaded_at, common::ZonelessAs::Local));

  // Loaded is final: no file is read again.
  logs.clear();
  // The answer is about the pair, not the type: it is true for "trend" although no model is stored
  // under that type. A prediction for such a type uses the technical estimate.
  EXPECT_TRUE(loader.ensure_loaded("EURUSD", "trend"));
  EXPECT_EQ(reader.reads("EURUSD_all_model_v1_20240105.lgb.txt"), 4);
  EXPECT_EQ(logs.texts(), std::vector<std::string>{"Models for EURUSD already loaded"});

  const auto info = loader.get_model_info("EURUSD");
  EXPECT_EQ(info["loaded"], true);
  EXPECT_EQ(info["metadata"].size(), 1u);
  EXPECT_EQ(info["available"].size(), 1u);
}

TEST(ModelLoading, TypesWithoutTheirOwnFileLoadTheBestOtherAgain) {
  TempDir dir;
  dir.write("EURUSD_trend_model_v2.lgb.txt");
  dir.write("EURUSD_range_model_v1.lgb.txt");
  FakeReader reader;
  reader.serve("EURUSD_trend_model_v2.lgb.txt", model({0.2, 0.3, 0.5}));
  reader.serve("EURUSD_range_model_v1.lgb.txt", model({0.2, 0.3, 0.5}));
  ModelLoader loader(dir.path(), reader.fn());
  EXPECT_TRUE(loader.load_models("EURUSD"));
  // With no all file, the types all and ensemble take the highest version of any type, which is
  // trend v2 over range v1. Together with trend's own load that makes three reads.
  EXPECT_EQ(reader.reads("EURUSD_trend_model_v2.lgb.txt"), 3);  // trend, all, ensemble
  EXPECT_EQ(reader.reads("EURUSD_range_model_v1.lgb.txt"), 1);
  // Only the two types found in file names become keys. They are listed by name, not in the load
  // order, which has trend before range.
  EXPECT_EQ(loader.model_keys(), (std::vector<std::string>{"EURUSD_range", "EURUSD_trend"}));
}

TEST(ModelLoading, LegacyNamesWhenNoCatalogEntryLoads) {
  TempDir dir;
  // Both files have the same version and the same time, so the tie goes to the bare model, which
  // is listed first. That makes the catalog pass choose the file that fails each time.
  set_mtime(dir.write("EURUSD_trend_model_v3.lgb.txt"), 2024, 1, 1);
  set_mtime(dir.write("EURUSD_trend_model_v3.model.json"), 2024, 1, 1);
  FakeReader reader;
  reader.fail("EURUSD_trend_model_v3.lgb.txt", "model file \"EURUSD_trend_model_v3.lgb.txt\": truncated");
  reader.serve("EURUSD_trend_model_v3.model.json", model({0.1, 0.1, 0.8}));
  ModelLoader loader(dir.path(), reader.fn());
  testsupport::CapturedLog logs;
  EXPECT_TRUE(loader.load_models("EURUSD"));
  // The catalog pass picks the bare model for every type and fails on it;
  // the legacy pass meets it again, logs it, and goes on to the manifest.
  EXPECT_EQ(logs.count("Error loading model EURUSD_trend_model_v3.lgb.txt: model file "
                       "\"EURUSD_trend_model_v3.lgb.txt\": truncated"),
            4u);
  EXPECT_TRUE(logs.contains("Error loading " + (dir.path() / "EURUSD_trend_model_v3.lgb.txt").string() +
                            ": model file \"EURUSD_trend_model_v3.lgb.txt\": truncated"));
  // A failed file does not end the legacy pass, and one success is enough for the whole load to
  // count as successful.
  EXPECT_TRUE(logs.contains("[OK] Loaded EURUSD_trend_model_v3.model.json (legacy)"));
  EXPECT_TRUE(logs.contains("Loaded models for EURUSD (legacy format)"));
  EXPECT_EQ(loader.model_keys(), std::vector<std::string>{"EURUSD_trend"});
  EXPECT_FALSE(loader.model_metadata("EURUSD_trend"));  // legacy loads record none
  // Shows that the manifest's model is the one in use: 0.8 is its third probability, while the
  // technical estimate for an all-zero vector is not what is wanted here.
  EXPECT_DOUBLE_EQ(loader.predict("EURUSD", "trend", std::vector<double>(17, 0.0)), 0.8);
}

TEST(ModelLoading, PairWithoutModelsIsTriedAgainOnlyWhenTheFolderChanges) {
  TempDir dir;
  // The folder's last change well before the failed load.
  fs::last_write_time(dir.path(), fs::file_time_type::clock::now() - std::chrono::seconds(60));
  FakeReader reader;
  // The reader can already serve this file, but it is not in the folder yet. What the test varies
  // is the folder, not the reader.
  reader.serve("EURUSD_all_model_v3.lgb.txt", model({0.1, 0.2, 0.7}));
  ModelLoader loader(dir.path(), reader.fn());
  testsupport::CapturedLog logs;
  // A failed load leaves the pair out of the loaded symbols, so later predictions may still try
  // again.
  EXPECT_FALSE(loader.load_models("EURUSD"));
  EXPECT_TRUE(loader.loaded_symbols().empty());
  const auto v = vec(0.5, 0, 0, 0, 20);
  // 0.5 is the neutral technical estimate. The single log line, which came from the load above,
  // shows that these three predictions did not repeat the search while the folder was unchanged.
  for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(loader.predict("EURUSD", "all", v), 0.5);
  EXPECT_EQ(logs.count("No models found for EURUSD"), 1u);

  // A legacy file dropped into the folder is found at the next prediction.
  dir.write("EURUSD_all_model_v3.lgb.txt");
  // The new file gives the folder a later modification time than the one a minute back, which
  // prompts another search. The result moves from the estimate 0.5 to the model's 0.7.
  EXPECT_DOUBLE_EQ(loader.predict("EURUSD", "all", v), 0.7);
  EXPECT_EQ(loader.loaded_symbols(), std::vector<std::string>{"EURUSD"});

  // An explicit load always looks.
  logs.clear();
  EXPECT_FALSE(loader.load_models("GBPUSD"));
  // Nothing changed in the folder between these two calls, yet both search and both log. The wait
  // for a folder change applies to predictions only.
  EXPECT_FALSE(loader.load_models("GBPUSD"));
  EXPECT_EQ(logs.count("No models found for GBPUSD"), 2u);
}

TEST(ModelLoading, PairThatWouldLeaveTheFolderIsRefused) {
  TempDir dir;
  FakeReader reader;
  // The loader's folder is one level below the temporary one, so a pair starting with "../" would
  // form a path to the file written next.
  ModelLoader loader(dir.path() / "models", reader.fn());
  dir.write("EVIL_all_model_v3.lgb.txt");  // one folder up
  testsupport::CapturedLog logs;
  EXPECT_FALSE(loader.load_models("../evil"));
  EXPECT_TRUE(logs.contains("Refusing model name outside the models folder: ../EVIL_trend_model_v3.lgb.txt"));
  // The file does exist at the place the name leads to, so zero reads shows that the name was
  // refused rather than simply not found.
  EXPECT_EQ(reader.reads("EVIL_all_model_v3.lgb.txt"), 0);
  // A refused pair still gets an answer from prediction, namely the neutral technical estimate.
  EXPECT_DOUBLE_EQ(loader.predict("../evil", "all", vec(0.5, 0, 0, 0, 20)), 0.5);
}

// ---------------------------------------------------------------------------
// Prediction

TEST(ModelPrediction, BuyColumnOfTheFirstRow) {
  TempDir dir;
  dir.write("EURUSD_all_model_v1.lgb.txt");
  dir.write("GBPUSD_all_model_v1.lgb.txt");
  dir.write("USDJPY_all_model_v1.lgb.txt");
  FakeReader reader;
  // With three classes the buy probability is the column at index 2, here 0.5. The two-class model
  // below uses index 1, giving 0.3 rather than 0.7.
  reader.serve("EURUSD_all_model_v1.lgb.txt", model({0.2, 0.3, 0.5}));
  reader.serve("GBPUSD_all_model_v1.lgb.txt", model({0.7, 0.3}));
  // Kept in a variable because the reader hands out the same object, which lets the test look
  // afterwards at the row it received.
  auto unnamed = FakeModel::unnamed("lightgbm", 17, {0.1, 0.3, 0.6});
  reader.serve("USDJPY_all_model_v1.lgb.txt", unnamed);
  ModelLoader loader(dir.path(), reader.fn());
  const auto v = vec(0.5, 0, 0, 0, 20);
  EXPECT_DOUBLE_EQ(loader.predict("EURUSD", "all", v), 0.5);
  EXPECT_DOUBLE_EQ(loader.predict("GBPUSD", "all", v), 0.3);
  // No names, but the model's input width: the count check passes.
  EXPECT_DOUBLE_EQ(loader.predict("usdjpy", "all", v), 0.6);
  // The features reach the model unchanged and in the order given.
  EXPECT_EQ(unnamed->last_row(), v);
}

TEST(ModelPrediction, TheTechnicalEstimateStandsInForMissingAndMismatchedModels) {
  TempDir dir;
  dir.write("EURUSD_all_model_v1.lgb.txt");
  dir.write("GBPUSD_all_model_v1.lgb.txt");
  dir.write("USDJPY_all_model_v1.model.json");
  FakeReader reader;
  reader.serve("EURUSD_all_model_v1.lgb.txt", model({0.2, 0.3, 0.5}, 97));
  reader.serve("GBPUSD_all_model_v1.lgb.txt",
               std::make_shared<FakeModel>("lightgbm", names(17), 3, [](const std::vector<double>&) {
                 return std::vector<double>{1.0};
               }));
  // A wrapper's own feature order counts before the model's width.
  ml::ModelFileContent wrapped;
  // The inner model takes 17 features, which would fit the vector, while the wrapper lists 20. The
  // mismatch message must therefore name 20.
  wrapped.model = std::make_shared<ml::BoostedClassifier>(model({0.2, 0.3, 0.5}));
  wrapped.feature_names = names(20);
  reader.serve("USDJPY_all_model_v1.model.json", wrapped);
  ModelLoader loader(dir.path(), reader.fn());

  // The value 0.78 differs from the 0.5 these models would answer, so each check below shows which
  // of the two paths was taken.
  const auto v = vec(0.4, 0.01, 1, 0, 22);  // estimate 0.78
  testsupport::CapturedLog logs;
  // The same prediction is made twice to show that the mismatch is logged once for the key,
  // although the estimate is used both times.
  EXPECT_DOUBLE_EQ(loader.predict("EURUSD", "all", v), 0.78);
  EXPECT_DOUBLE_EQ(loader.predict("EURUSD", "all", v), 0.78);
  EXPECT_EQ(logs.count("⚠️ Feature mismatch for EURUSD_all: model expects 97 features, got 17. Using technical "
                       "indicators instead. For full ML accuracy, use quandro FeatureEngineV2."),
            1u);
  EXPECT_DOUBLE_EQ(loader.predict("USDJPY", "all", v), 0.78);
  EXPECT_TRUE(logs.mentions("Feature mismatch for USDJPY_all: model expects 20 features, got 17."));

  // Type in another case, or a type the pair has no file stored under.
  EXPECT_DOUBLE_EQ(loader.predict("EURUSD", "TREND", v), 0.78);
  EXPECT_TRUE(logs.contains("Model EURUSD_TREND not loaded, using technical prediction"));
  EXPECT_DOUBLE_EQ(loader.predict("EURUSD", "trend", v), 0.78);
  EXPECT_TRUE(logs.contains("Model EURUSD_trend not loaded, using technical prediction"));

  // A model that fails when asked: warned about every time.
  for (int i = 0; i < 2; ++i) EXPECT_DOUBLE_EQ(loader.predict("GBPUSD", "all", v), 0.78);
  EXPECT_EQ(logs.count("ML prediction failed for GBPUSD_all: fake model answered the wrong number of classes, "
                       "using technical prediction"),
            2u);
}

TEST(ModelPrediction, TechnicalEstimateTable) {
  // Covers the estimate directly, without a loader. Results are held between 0.15 and 0.85, as the
  // two clamped rows show. Four values are too few and give 0.5 even with a low RSI, whereas six
  // are enough: the missing ADX at position 9 is then taken as 20.
  struct Case {
    const char* name;
    std::vector<double> features;
    double expected;
  } cases[] = {
      {"four values", {0.1, 0.1, 0.1, 0.1}, 0.5},
      {"neutral", vec(0.5, 0, 0, 0, 20), 0.5},
      {"oversold in a strong up-trend, clamped", vec(0.2, 0, 1, 0, 35, 30, 20), 0.85},
      {"overbought in a weak down-trend, clamped", vec(0.8, 0, -1, 0, 10), 0.15},
      {"low RSI, MACD and trend", vec(0.4, 0.01, 1, 0, 22), 0.78},
      {"high RSI against a trend", vec(0.6, 0, -1, 0, 28), 0.27},
      {"strong trend, equal DIs", vec(0.3, 0, 0, 0, 40, 25, 25), 0.6},
      {"six values: ADX defaults to 20", {0.2, 0, 0, 0, 0, 1}, 0.85},
      {"momentum and MACD are clipped", vec(0.5, 1.0, 0, 5.0, 20), 0.7},
      {"weak trend scales RSI by 1.3", vec(0.3, 0, 0, 0, 10), 0.5 + 0.15 * 1.3},
  };
  // The estimate is a sum of floating-point parts, so a tiny tolerance replaces exact equality.
  // The last row, for example, expects 0.5 + 0.15 * 1.3 = 0.695.
  for (const auto& c : cases)
    EXPECT_NEAR(ModelLoader::_technical_prediction(c.features), c.expected, 1e-12) << c.name;
}

TEST(ModelPrediction, RealModelFiles) {
  // The fixture classifiers, named as this loader names them.
  TempDir dir;
  const fs::path gbdt = fs::path(CORVANTIS_FIXTURES) / "gbdt";
  // The copies get names that fit the catalog's pattern, with an extension matching each file's
  // format. Under their fixture names they would not be catalogued.
  fs::copy_file(gbdt / "lgbm_multiclass.txt", dir.path() / "EURUSD_all_model_v2.lgb.txt");
  fs::copy_file(gbdt / "xgb_binary.json", dir.path() / "GBPUSD_trend_model_v1.xgb.json");
  // No reader is passed, so this goes through the loader's own file reading instead of the fake
  // one.
  ModelLoader loader(dir.path());
  // Without this stop a failed load would go on to compare the technical estimate with a model's
  // output, hiding the real cause.
  ASSERT_TRUE(loader.load_models("EURUSD"));
  ASSERT_TRUE(loader.load_models("GBPUSD"));

  // The same fixtures are loaded directly as a reference, so the expected values come from the
  // models and need no hard-coded numbers.
  const auto lgbm = gbdt::load_model(gbdt / "lgbm_multiclass.txt");
  const auto xgb = gbdt::load_model(gbdt / "xgb_binary.json");
  // One row serves both models, so the two fixtures must have the same feature count. If one were
  // replaced by a model of another width, its check would fail on the feature count.
  std::vector<double> row(lgbm->num_features());
  // The sine gives varied but repeatable values between -1 and 1, so features in the wrong
  // position are likely to change the result.
  for (std::size_t i = 0; i < row.size(); ++i) row[i] = std::sin(static_cast<double>(i));
  // Index 2 is the buy column of the three-class model, and index 1 that of the binary one below.
  EXPECT_DOUBLE_EQ(loader.predict("EURUSD", "all", row), lgbm->predict_proba(row)[2]);
  EXPECT_DOUBLE_EQ(loader.predict("GBPUSD", "trend", row), xgb->predict_proba(row)[1]);

  // The 17 simple features do not fit a 106-feature model.
  testsupport::CapturedLog logs;
  EXPECT_DOUBLE_EQ(loader.predict("EURUSD", "all", vec(0.5, 0, 0, 0, 20)), 0.5);
  EXPECT_TRUE(logs.mentions("Feature mismatch for EURUSD_all: model expects 106 features, got 17."));
}

/*
 * Checks how model files are told by name, listed in a folder and looked for among candidate
 * folders. The naming test works on bare paths with no files behind them. The folder tests build
 * real files under a scratch root of their own, and the search test keeps adding to its tree, so
 * each expectation there depends on the files touched before it.
 */
#include "app/trading/ml/model_formats.h"

#include <fstream>

#include <gtest/gtest.h>

using namespace corvantis::trading::ml;
namespace fs = std::filesystem;

namespace {

class ModelFolderTest : public ::testing::Test {
 protected:
  // The root is emptied before the test, not after it: leftovers of an earlier run would otherwise
  // show up in the listings and counts.
  void SetUp() override {
    root = fs::path(CORVANTIS_TEST_TMP) /
           ("model_formats_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root);
    fs::create_directories(root);
  }
  static void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    // The content is no model at all, which is enough because listing and counting go by name. The
    // temporary stream closes at the end of the statement, so the file is complete for the next
    // step.
    std::ofstream(p) << "x";
  }
  fs::path root;
};

}  // namespace

TEST(ModelFormats, NamesMapToFormatsStemsAndSideFiles) {
  struct Case {
    const char* name;
    std::optional<ModelFileKind> kind;
    const char* stem;
  } cases[] = {
      {"EURUSD_trend_v3.lgb.txt", ModelFileKind::LightGbmText, "EURUSD_trend_v3"},
      {"EURUSD_range.xgb.json", ModelFileKind::XgboostJson, "EURUSD_range"},
      {"gbpusd_all_v2.model.json", ModelFileKind::Manifest, "gbpusd_all_v2"},
      {"EURUSD_trend_v3.json", std::nullopt, "EURUSD_trend_v3"},  // a side file
      {"EURUSD_trend.txt", std::nullopt, "EURUSD_trend"},
      {"EURUSD_trend.pkl", std::nullopt, "EURUSD_trend"},
      {"EURUSD_trend.joblib", std::nullopt, "EURUSD_trend"},
      {"EURUSD_trend.LGB.TXT", std::nullopt, "EURUSD_trend.LGB"},
      {".lgb.txt", std::nullopt, ".lgb"},  // no stem
  };
  for (const auto& c : cases) {
    auto format = model_file_format(fs::path("/m") / c.name);
    EXPECT_EQ(format.has_value(), c.kind.has_value()) << c.name;
    // The kind is compared only when both sides have one, so a mismatch is reported above instead
    // of reading an empty optional.
    if (format && c.kind) {
      EXPECT_EQ(format->kind, *c.kind) << c.name;
    }
    EXPECT_EQ(model_file_stem(fs::path("/m") / c.name), c.stem) << c.name;
  }
  // The whole ".xgb.json" ending is exchanged; cutting only the last extension would give
  // "EURUSD_trend_v3.xgb.json", the model itself.
  EXPECT_EQ(model_side_file("/m/EURUSD_trend_v3.xgb.json"), fs::path("/m/EURUSD_trend_v3.json"));
  EXPECT_TRUE(model_file_format("a.model.json")->preferred);
  EXPECT_STREQ(model_file_format("a.model.json")->replaces, ".joblib");
  EXPECT_FALSE(model_file_format("a.lgb.txt")->preferred);
}

TEST_F(ModelFolderTest, ListingIsSortedFlatAndModelsOnly) {
  for (const char* name : {"USDJPY_all.xgb.json", "EURUSD_trend.lgb.txt", "EURUSD_trend.json", "AUDUSD.model.json",
                           "notes.txt", "old.pkl"})
    touch(root / name);
  touch(root / "sub" / "GBPUSD_all.lgb.txt");
  // A folder with a model's name must not be listed as a model file.
  fs::create_directories(root / "folder.lgb.txt");
  auto files = list_model_files(root);
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"AUDUSD.model.json", "EURUSD_trend.lgb.txt", "USDJPY_all.xgb.json"}));
  // A missing folder, and a path that is a plain file, count as zero rather than as an error.
  EXPECT_EQ(count_model_files(root / "missing"), 0u);
  EXPECT_EQ(count_model_files(root / "notes.txt"), 0u);
}

TEST_F(ModelFolderTest, SearchTakesTheFirstCandidateHoldingAModel) {
  ModelSearchRoots dev{false, root / "build", root / "src"};
  ModelSearchRoots installed{true, root / "opt", root / "src"};
  EXPECT_EQ(models_dir_candidates(dev),
            (std::vector<fs::path>{root / "src/app/trading/ml/models", root / "src/server/ml/models"}));
  EXPECT_EQ(models_dir_candidates(installed),
            (std::vector<fs::path>{root / "opt/ml/models", root / "opt/app/trading/ml/models"}));

  EXPECT_FALSE(find_models_dir(dev).folder);

  // A first candidate with no model file is passed over; a folder holding
  // only manifests counts as a models folder.
  touch(root / "src/app/trading/ml/models/README.txt");
  touch(root / "src/server/ml/models/EURUSD_all.model.json");
  auto found = find_models_dir(dev);
  EXPECT_EQ(found.folder, root / "src/server/ml/models");
  EXPECT_EQ(found.model_count, 1u);

  // Now both candidates hold models. The first wins with its own two files; the manifest in the
  // second is not added to the count.
  touch(root / "src/app/trading/ml/models/EURUSD_trend.lgb.txt");
  touch(root / "src/app/trading/ml/models/EURUSD_range.xgb.json");
  found = find_models_dir(dev);
  EXPECT_EQ(found.folder, root / "src/app/trading/ml/models");
  EXPECT_EQ(found.model_count, 2u);

  // Installed, the source tree is never consulted, nor any parent folder.
  touch(root / "ml/models/EURUSD_all.lgb.txt");
  EXPECT_FALSE(find_models_dir(installed).folder);
  touch(root / "opt/app/trading/ml/models/EURUSD_all.lgb.txt");
  EXPECT_EQ(find_models_dir(installed).folder, root / "opt/app/trading/ml/models");

  EXPECT_EQ(folder_list_text({"/a", "/b c"}), "['/a', '/b c']");
}

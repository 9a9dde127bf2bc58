// Loading by content, file errors, argument checks and use from several
// threads at once.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "model_text.h"
#include "platform/gbdt/classifier.h"
#include "platform/gbdt/csv_rows.h"

namespace corvantis::gbdt {
namespace {

namespace fs = std::filesystem;

// The trailing slash lets the tests append a bare file name.
const std::string kFixtures = std::string(CORVANTIS_FIXTURES) + "/gbdt/";

// Binary mode keeps bytes such as \r\n and the byte-order mark as given. The temporary stream is
// closed at the end of its statement, so the content is on disk before the path is returned.
// Writing the same name again replaces the old content.
fs::path scratch_file(const std::string& name, const std::string& content) {
  const fs::path dir = fs::path(CORVANTIS_TEST_TMP) / "gbdt_loading";
  fs::create_directories(dir);
  const fs::path path = dir / name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// Only ModelError is caught, so an exception of another type escapes and fails the calling test. A
// load that succeeds gives "no error", which the prefix check in the caller then rejects.
std::string error_of(const fs::path& path) {
  try {
    load_model(path);
  } catch (const ModelError& e) {
    return e.what();
  }
  return "no error";
}

TEST(LoadModel, RecognisesTheKindFromTheContentNotTheName) {
  const std::string lightgbm = testing::lightgbm_model({testing::lightgbm_stump("0.5", 8)});
  const std::string xgboost = testing::xgboost_model({testing::xgboost_stump(0.5, 0)}, {0}).dump(2);
  // The extensions are swapped on purpose: LightGBM text sits in a .json file and XGBoost JSON in
  // a .txt file, so a loader that went by the name would fail both checks.
  EXPECT_EQ(load_model(scratch_file("model.json", lightgbm))->kind(), "lightgbm");
  EXPECT_EQ(load_model(scratch_file("model.txt", xgboost))->kind(), "xgboost");
  // A byte-order mark and blank lines before the content are fine.
  EXPECT_EQ(load_model(scratch_file("bom.txt", "\xEF\xBB\xBF\n" + lightgbm))->kind(), "lightgbm");
  EXPECT_EQ(load_model(scratch_file("bom.json", "\xEF\xBB\xBF  \n" + xgboost))->kind(), "xgboost");
}

TEST(LoadModel, FileProblemsNameTheFile) {
  const fs::path dir = fs::path(CORVANTIS_TEST_TMP) / "gbdt_loading";
  fs::create_directories(dir);
  // The scratch files are written while this array is being initialised, so they all exist before
  // the loop loads the first one. "absent.txt" must never be created in this directory.
  const struct {
    fs::path path;
    std::string message;
  } cases[] = {
      {dir / "absent.txt", "no such file"},
      {dir, "not a regular file"},
      {scratch_file("empty.txt", ""), "the file is empty"},
      {scratch_file("blank.txt", " \n\r\n"), "the file is empty"},
      {scratch_file("notes.txt", "hello\nworld\n"), "not a LightGBM text model or an XGBoost JSON model"},
      {scratch_file("model.pkl", "\x80\x04\x95\x10\x00\x00"), "not a LightGBM text model or an XGBoost JSON model"},
      {scratch_file("model.ubj", std::string("{L\x00\x00\x00\x00\x00\x00\x00\x07learner", 16)),
       "a binary XGBoost model?"},
  };
  for (const auto& c : cases) {
    const std::string e = error_of(c.path);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the message begins with the quoted path.
    EXPECT_EQ(e.rfind("model file \"" + c.path.string() + "\": ", 0), 0u) << e;
    EXPECT_NE(e.find(c.message), std::string::npos) << e;
  }
}

TEST(Classifier, RejectsRowsAndOutputsOfTheWrongSize) {
  const auto model = load_model(kFixtures + "lgbm_binary.txt");
  // The model takes 106 values per row: 105 is one short, 212 is two full rows, and 210 is not a
  // multiple of 106.
  const std::vector<double> row(106, 0.0), short_row(105, 0.0), rows(212, 0.0), ragged(210, 0.0);
  // A binary model gives two probabilities per row, so one row needs 2 outputs and the batch of
  // two rows needs 4.
  std::vector<double> out(2), small(1), batch_out(4);
  EXPECT_NO_THROW(model->predict_proba(row, out));
  EXPECT_THROW(model->predict_proba(short_row, out), std::invalid_argument);
  EXPECT_THROW(model->predict_proba(row, small), std::invalid_argument);
  EXPECT_NO_THROW(model->predict_proba_batch(rows, batch_out));
  EXPECT_THROW(model->predict_proba_batch(ragged), std::invalid_argument);
  // Here the input is valid, but out has room for one row and rows holds two.
  EXPECT_THROW(model->predict_proba_batch(rows, out), std::invalid_argument);
  // No input counts as zero rows and gives an empty result, not an error.
  EXPECT_TRUE(model->predict_proba_batch(std::span<const double>()).empty());
}

TEST(Classifier, ThreadsShareAModel) {
  const auto csv = read_csv_rows(kFixtures + "inputs.csv");
  for (const char* name : {"lgbm_multiclass.txt", "xgb_multiclass.json"}) {
    const std::shared_ptr<const Classifier> model = load_model(kFixtures + name);
    const std::vector<double> rows = columns_for_model(csv, *model);
    // Computed before any thread starts, so the threads are compared with a single-threaded
    // result.
    const std::vector<double> expected = model->predict_proba_batch(rows);
    // Sized up front and not resized while the threads run. Each thread writes only its own
    // element, so no lock is needed.
    std::vector<std::vector<double>> got(4);
    std::vector<std::thread> threads;
    // The index is captured by value because it changes while earlier threads are running. The
    // rest is captured by reference and outlives the threads, which are joined in this same loop
    // body.
    for (std::size_t t = 0; t < got.size(); ++t)
      threads.emplace_back([&, t] {
        for (int pass = 0; pass < 20; ++pass) {
          // Each pass starts afresh, so the comparison below sees the results of the last pass.
          got[t].clear();
          for (std::size_t r = 0; r < csv.rows(); ++r) {
            const auto p = model->predict_proba(std::span<const double>(rows).subspan(r * 106, 106));
            got[t].insert(got[t].end(), p.begin(), p.end());
          }
        }
      });
    // The results may be read only after the joins, and destroying a thread that is still joinable
    // would end the program.
    for (auto& th : threads) th.join();
    for (const auto& g : got) EXPECT_EQ(g, expected) << name;
  }
}

}  // namespace
}  // namespace corvantis::gbdt

// The four reference models against the probabilities that LightGBM and
// XGBoost themselves computed for the same 300 rows (all-zero, all-missing,
// +1e30, -1e30, then random rows with missing cells).

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "platform/gbdt/classifier.h"
#include "platform/gbdt/csv_rows.h"

namespace corvantis::gbdt {
namespace {

const std::string kDir = std::string(CORVANTIS_FIXTURES) + "/gbdt/";

struct Reference {
  const char* model;
  const char* expected;
  const char* kind;
  std::size_t classes;
  // Largest allowed absolute difference per probability. It is wider for XGBoost, which computes
  // in single precision.
  double tolerance;
};

class ReferenceModel : public ::testing::TestWithParam<Reference> {};

TEST_P(ReferenceModel, MatchesTheLibraryRowByRow) {
  const Reference& ref = GetParam();
  const auto model = load_model(kDir + ref.model);
  EXPECT_EQ(model->kind(), ref.kind);
  // The checks on sizes are assertions because the loops below index with these counts and would
  // read out of bounds after a mismatch.
  ASSERT_EQ(model->num_classes(), ref.classes);

  const CsvRows inputs = read_csv_rows(kDir + "inputs.csv");
  const CsvRows expected = read_csv_rows(kDir + ref.expected);
  ASSERT_EQ(model->num_features(), 106u);
  // Names are compared in order, so the input columns must stand in the order the model expects.
  EXPECT_EQ(model->feature_names(), inputs.header);
  ASSERT_EQ(expected.header.size(), ref.classes);
  ASSERT_EQ(inputs.rows(), 300u);
  ASSERT_EQ(expected.rows(), 300u);

  // One flat vector, row after row, with 106 values each.
  const std::vector<double> rows = columns_for_model(inputs, *model);
  const std::vector<double> batch = model->predict_proba_batch(rows);
  ASSERT_EQ(batch.size(), 300 * ref.classes);
  double worst = 0.0;
  for (std::size_t r = 0; r < 300; ++r) {
    const auto single = model->predict_proba(std::span<const double>(rows).subspan(r * 106, 106));
    for (std::size_t k = 0; k < ref.classes; ++k) {
      // Expected values are stored row by row as well: with three classes, row index 1 and class 2
      // are at 1 * 3 + 2 = 5.
      const double want = expected.values[r * ref.classes + k];
      EXPECT_NEAR(single[k], want, ref.tolerance) << "row " << r + 1 << ", p" << k;
      // Exact equality on purpose: predicting in a batch or one row at a time must give the same
      // bits, whatever the tolerance against the library.
      EXPECT_EQ(batch[r * ref.classes + k], single[k]) << "row " << r + 1 << ", p" << k;
      worst = std::max(worst, std::fabs(single[k] - want));
    }
  }
  // Kept with the test result even on success, which shows how much of the tolerance is used.
  RecordProperty("largest_difference", fmt::format("{:.3g}", worst));
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ReferenceModel,
    ::testing::Values(Reference{"lgbm_multiclass.txt", "lgbm_multiclass.expected.csv", "lightgbm", 3, 1e-12},
                      Reference{"lgbm_binary.txt", "lgbm_binary.expected.csv", "lightgbm", 2, 1e-12},
                      Reference{"xgb_multiclass.json", "xgb_multiclass.expected.csv", "xgboost", 3, 1e-6},
                      Reference{"xgb_binary.json", "xgb_binary.expected.csv", "xgboost", 2, 1e-6}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so the extension is cut off:
      // "lgbm_binary.txt" becomes "lgbm_binary".
      std::string name = info.param.model;
      return name.substr(0, name.find('.'));
    });

}  // namespace
}  // namespace corvantis::gbdt

// The voting ensemble: the weighted blend on the real LightGBM and XGBoost
// fixture models, and the column alignment and name resolution on stand-in
// models that record what they receive.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "app/trading/captured_log.h"
#include "app/trading/ml/feature_engine_v2.h"
#include "app/trading/ml/train_models_v3.h"
#include "ml_test_models.h"
#include "platform/gbdt/csv_rows.h"

namespace corvantis::trading::ml {
namespace {

using testing::FakeModel;
using testsupport::CapturedLog;

const std::string kGbdt = std::string(CORVANTIS_FIXTURES) + "/gbdt/";

// The vector p holds the class probabilities of a single row. The fake answers with them whatever
// the input, so a test checks the input separately through last_row().
std::shared_ptr<FakeModel> fake(std::string kind, FeatureNames names, std::vector<double> p) {
  return std::make_shared<FakeModel>(std::move(kind), std::move(names), std::move(p));
}

FeatureFrame one_row(FeatureNames cols, std::vector<double> values) { return {std::move(cols), std::move(values)}; }

TEST(EnsembleClassifier, BlendsTheRealModelsWithNormalisedWeights) {
  std::shared_ptr<const gbdt::Classifier> lgb = gbdt::load_model(kGbdt + "lgbm_multiclass.txt");
  std::shared_ptr<const gbdt::Classifier> xgb = gbdt::load_model(kGbdt + "xgb_multiclass.json");
  const auto inputs = gbdt::read_csv_rows(kGbdt + "inputs.csv");
  const auto want_lgb = gbdt::read_csv_rows(kGbdt + "lgbm_multiclass.expected.csv");
  const auto want_xgb = gbdt::read_csv_rows(kGbdt + "xgb_multiclass.expected.csv");
  // Rows 1-4 are the all-zero, all-missing and +-1e30 rows; then random ones.
  const std::size_t rows = 40;
  // Values lie row after row, 106 per row, so the first 40 * 106 = 4240 numbers are the first 40
  // rows. The header goes along because the ensemble matches columns by name.
  FeatureFrame X{inputs.header, std::vector<double>(inputs.values.begin(), inputs.values.begin() + rows * 106)};

  struct Case {
    std::pair<double, double> weights;
    bool with_lgb, with_xgb;
    // The share is the LightGBM weight over the sum of the weights of the members present: 3 / (3
    // + 1) = 0.75. When one member is absent the other takes the full share, whatever its
    // configured weight.
    double lgb_share;  // expected share of the LightGBM answer
  };
  for (const Case& c : {Case{{0.6, 0.4}, true, true, 0.6}, Case{{3.0, 1.0}, true, true, 0.75},
                       Case{{0.6, 0.4}, true, false, 1.0}, Case{{0.6, 0.4}, false, true, 0.0},
                       Case{{0.0, 2.0}, true, true, 0.0}}) {
    EnsembleClassifier ens(c.with_lgb ? lgb : nullptr, c.with_xgb ? xgb : nullptr, c.weights);
    const auto p = ens.predict_proba(X);
    ASSERT_EQ(p.size(), rows * 3);
    for (std::size_t i = 0; i < p.size(); ++i) {
      // Output and both expected files share one flat layout of three classes per row, so index i
      // means the same row and class in all of them.
      const double want = c.lgb_share * want_lgb.values[i] + (1.0 - c.lgb_share) * want_xgb.values[i];
      EXPECT_NEAR(p[i], want, 2e-6) << "weights " << c.weights.first << "/" << c.weights.second << " value " << i;
    }
  }
}

TEST(EnsembleClassifier, PredictAndConfidenceTakeTheFirstLargestClass) {
  // Classes 0 and 2 tie at 0.4, and the lower index must win. The frame below has two rows of two
  // columns, so one class and one confidence come back per row.
  auto lgb = fake("lightgbm", {"a", "b"}, {0.4, 0.2, 0.4});
  EnsembleClassifier ens(lgb, nullptr);
  FeatureFrame X{{"a", "b"}, {1, 2, 3, 4}};
  const auto [cls, conf] = ens.predict_with_confidence(X);
  EXPECT_EQ(cls, (std::vector<int>{0, 0}));
  EXPECT_EQ(conf, (std::vector<double>{0.4, 0.4}));
  EXPECT_EQ(ens.predict(X), cls);
}

TEST(EnsembleClassifier, AlignsColumnsToItsFeatureOrder) {
  const FeatureNames N = {"a", "b", "c"};
  struct Case {
    const char* what;
    FeatureFrame X;
    // The row both members must receive, in the order a, b, c, however the input was arranged.
    std::vector<double> seen;
    // Compared as the complete list of warnings, so an empty list demands that none was logged.
    // The debug marks only have to occur somewhere in the log.
    std::vector<std::string> warnings;
    std::vector<std::string> debug_marks;
  };
  // In the second case x = 9 is discarded and a = 1, b = 2, c = 3 are picked out by name. An extra
  // column alone already triggers the mismatch warning, which then reports 0 missing. A pure
  // change of order gives debug messages but no warning.
  const Case cases[] = {
      {"same order", one_row(N, {1, 2, 3}), {1, 2, 3}, {}, {}},
      {"extra columns are dropped",
       one_row({"x", "c", "a", "b"}, {9, 3, 1, 2}),
       {1, 2, 3},
       {"[predict_proba] Column mismatch: 0 missing columns"},
       {"[predict_proba] Reordered columns to match feature_names"}},
      {"missing columns become 0.0",
       one_row({"c"}, {3}),
       {0, 0, 3},
       {"[predict_proba] Column mismatch: 2 missing columns"},
       {"[predict_proba] Added 2 missing columns"}},
      {"other order is reordered quietly",
       one_row({"c", "b", "a"}, {3, 2, 1}),
       {1, 2, 3},
       {},
       {"[predict_proba] Column order differs, reordering...", "[predict_proba] Columns reordered"}},
  };
  for (const auto& c : cases) {
    auto lgb = fake("lightgbm", N, {0.2, 0.3, 0.5});
    auto xgb = fake("xgboost", N, {0.6, 0.3, 0.1});
    EnsembleClassifier ens(lgb, xgb);
    // Created afresh for each case and before the prediction, so that it holds the messages of
    // this case only.
    CapturedLog log;
    const auto p = ens.predict_proba(c.X);
    EXPECT_EQ(lgb->last_row(), c.seen) << c.what;
    EXPECT_EQ(xgb->last_row(), c.seen) << c.what;
    // No weights were passed, so this also pins the defaults of 0.6 and 0.4: 0.12 + 0.24 = 0.36
    // for class 0.
    EXPECT_NEAR(p[0], 0.6 * 0.2 + 0.4 * 0.6, 1e-15) << c.what;
    EXPECT_EQ(log.texts(spdlog::level::warn), c.warnings) << c.what;
    for (const auto& d : c.debug_marks) EXPECT_TRUE(log.contains(d)) << c.what << ": " << d;
  }
}

TEST(EnsembleClassifier, NamesAPlainArrayByItsColumnCount) {
  const FeatureNames N = {"a", "b", "c"};
  auto lgb = fake("lightgbm", N, {0.1, 0.1, 0.8});
  EnsembleClassifier ens(lgb, nullptr);

  // The column count equals the number of known names, so the values pass through in their given
  // order.
  ens.predict_proba(std::vector<double>{1, 2, 3}, 3);
  EXPECT_EQ(lgb->last_row(), (std::vector<double>{1, 2, 3}));

  CapturedLog log;
  ens.predict_proba(std::vector<double>{7, 8}, 2);  // first names, the rest 0.0
  EXPECT_EQ(lgb->last_row(), (std::vector<double>{7, 8, 0}));
  EXPECT_TRUE(log.contains("[predict_proba] Shape mismatch: X has 2 cols, expected 3"));
  EXPECT_TRUE(log.contains("[predict_proba] Using truncated feature names (2 cols)"));

  // Four columns exceed the three known names and do not match the catalogue's 106 either, so no
  // names can be assigned and the call must throw.
  EXPECT_THROW(ens.predict_proba(std::vector<double>{1, 2, 3, 4}, 4), std::invalid_argument);

  // 106 columns are named by the catalogue, whatever the ensemble's order.
  auto wide = FakeModel::unnamed("lightgbm", 106, {0.3, 0.3, 0.4});
  EnsembleClassifier by_catalogue(wide, nullptr, {1.0, 0.0}, FeatureNames{"rsi", "adx", "zzz"});
  std::vector<double> row(106);
  // Each value equals its own index, so a shifted, swapped or zero-filled column would show up in
  // the comparison.
  for (std::size_t i = 0; i < row.size(); ++i) row[i] = double(i);
  by_catalogue.predict_proba(row, 106);
  EXPECT_EQ(wide->last_row(), row);
  EXPECT_TRUE(log.contains("[predict_proba] Shape mismatch resolved using ML_FEATURES_V2"));
}

TEST(EnsembleClassifier, ResolvesItsFeatureOrderOnceFromTheMembers) {
  // The two members share no feature name, so the resolved order reveals which of them supplied
  // it.
  auto lgb = fake("lightgbm", {"l1", "l2"}, {0.5, 0.5, 0.0});
  auto xgb = fake("xgboost", {"x1", "x2"}, {0.5, 0.5, 0.0});
  EnsembleClassifier ens(lgb, xgb);
  // Construction leaves the order unset; the first prediction resolves and stores it.
  EXPECT_FALSE(ens.feature_names_in().has_value());
  ens.predict_proba(one_row({"x2", "x1"}, {2, 1}));
  EXPECT_EQ(ens.feature_names_in(), (FeatureNames{"x1", "x2"})) << "the XGBoost names win and are kept";
  // The LightGBM fake is handed the columns in the order x1, x2 although its own names are l1, l2.
  // The members receive one common matrix.
  EXPECT_EQ(lgb->last_row(), (std::vector<double>{1, 2}));

  // fit() on named columns replaces the order; unnamed input forgets it.
  ens.fit(one_row({"x2", "x1"}, {0, 0}));
  EXPECT_EQ(ens.feature_names_in(), (FeatureNames{"x2", "x1"}));
  ens.fit_unnamed();
  EXPECT_FALSE(ens.feature_names_in().has_value());

  // Without an XGBoost member the LightGBM names are used.
  EnsembleClassifier lgb_only(lgb, nullptr);
  EXPECT_EQ(*lgb_only._get_feature_names(), (FeatureNames{"l1", "l2"}));

  // Members without names: the catalogue.
  auto anon = FakeModel::unnamed("xgboost", 106, {0.2, 0.2, 0.6});
  EnsembleClassifier by_catalogue(nullptr, anon);
  EXPECT_EQ(by_catalogue._get_feature_names()->size(), 106u);
  EXPECT_EQ(by_catalogue._get_feature_names()->front(), "ema_8");
}

TEST(EnsembleClassifier, RefusesWhatCanNeverPredict) {
  // An ensemble without members can be constructed; the refusal comes with the first prediction.
  EnsembleClassifier empty;
  {
    CapturedLog log;
    // Caught by hand instead of with EXPECT_THROW because the message text is checked too.
    try {
      empty.predict_proba(one_row({"a"}, {1}));
      FAIL() << "no members";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "No models available");
    }
  }
  auto lgb = fake("lightgbm", {"a"}, {0.5, 0.5, 0.0});
  auto xgb = fake("xgboost", {"a"}, {0.5, 0.5, 0.0});
  auto binary = fake("xgboost", {"a"}, {0.5, 0.5});
  // Weights are refused at construction when they sum to zero, when one is negative or NaN, or
  // when the only member present has weight 0. Members that disagree on the number of classes,
  // here 3 against 2, are refused as well.
  EXPECT_THROW(EnsembleClassifier(lgb, xgb, {0.0, 0.0}), std::invalid_argument);
  EXPECT_THROW(EnsembleClassifier(lgb, xgb, {1.0, -1.0}), std::invalid_argument);
  EXPECT_THROW(EnsembleClassifier(lgb, nullptr, {0.0, 1.0}), std::invalid_argument);
  EXPECT_THROW(EnsembleClassifier(lgb, xgb, {NAN, 1.0}), std::invalid_argument);
  EXPECT_THROW(EnsembleClassifier(lgb, binary), std::invalid_argument);
  // A zero weight is acceptable on the absent side, since the member present still carries weight
  // 1.0.
  EXPECT_NO_THROW(EnsembleClassifier(nullptr, xgb, {0.0, 1.0}));
}

TEST(EnsembleClassifier, CombinesImportancesScaledToOne) {
  EXPECT_FALSE(EnsembleClassifier().feature_importances_().has_value());
  auto lgb = fake("lightgbm", {"a", "b"}, {1, 0, 0});
  auto xgb = fake("xgboost", {"a", "b"}, {1, 0, 0});
  // Each member's importances are scaled to sum to one before weighting: {3, 1} becomes {0.75,
  // 0.25}, while {0.5, 0.5} stays. With weights 0.75 and 0.25 the result is 0.6875 and 0.3125.
  // Unscaled, the member with the larger raw numbers would dominate.
  lgb->importances = {3, 1};
  xgb->importances = {0.5, 0.5};
  const auto imp = EnsembleClassifier(lgb, xgb, {3.0, 1.0}).feature_importances_();
  ASSERT_TRUE(imp.has_value());
  EXPECT_NEAR((*imp)[0], 0.75 * 0.75 + 0.25 * 0.5, 1e-9);
  EXPECT_NEAR((*imp)[1], 0.75 * 0.25 + 0.25 * 0.5, 1e-9);

  const auto real = EnsembleClassifier(gbdt::load_model(kGbdt + "lgbm_multiclass.txt"),
                                       gbdt::load_model(kGbdt + "xgb_multiclass.json"))
                        .feature_importances_();
  ASSERT_TRUE(real.has_value());
  ASSERT_EQ(real->size(), 106u);
  // The fixture models have no hand-computed importances here, so the test checks the length and
  // that the combined values still sum to one.
  double sum = 0;
  for (double v : *real) sum += v;
  EXPECT_NEAR(sum, 1.0, 1e-8);
}

}  // namespace
}  // namespace corvantis::trading::ml

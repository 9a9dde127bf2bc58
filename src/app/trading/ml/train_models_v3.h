#pragma once
// The classifiers the model manager holds: a bare gradient-boosted model read
// from a LightGBM or XGBoost file, and `EnsembleClassifier`, a weighted vote
// of one LightGBM and one XGBoost model. Both answer class probabilities in
// the order 0 "sell", 1 "hold", 2 "buy".
//
// Training happens outside the program; an ensemble comes from its model
// manifest (see model_reader.h) and `fit` only records column names.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/gbdt/classifier.h"

namespace corvantis::trading::ml {

using FeatureNames = std::vector<std::string>;

// Rows of named feature values, one row per sample, stored row after row.
struct FeatureFrame {
  FeatureNames columns;
  std::vector<double> values;  // rows() * columns.size() values

  std::size_t rows() const { return columns.empty() ? 0 : values.size() / columns.size(); }
  // (rows, columns) as "(1, 106)".
  std::string shape_text() const;
};

// A classifier the model manager can hold and ask.
class ModelClassifier {
 public:
  virtual ~ModelClassifier() = default;

  // "LGBMClassifier", "XGBClassifier" or "EnsembleClassifier".
  virtual std::string type_name() const = 0;

  // Class probabilities of every row of `X`, row after row: rows() times
  // num_classes() values. Errors of the evaluation propagate.
  virtual std::vector<double> predict_proba(const FeatureFrame& X) const = 0;
  virtual std::size_t num_classes() const = 0;

  // The feature names the classifier was fitted on, or nothing when it
  // carries none.
  virtual std::optional<FeatureNames> feature_names_in() const = 0;

  // The members of an ensemble; null for a bare model.
  virtual const gbdt::Classifier* lgb_model() const { return nullptr; }
  virtual const gbdt::Classifier* xgb_model() const { return nullptr; }
};

// A single LightGBM or XGBoost model. Rows are passed to it by position: the
// caller lines the columns up with the model's feature order.
class BoostedClassifier final : public ModelClassifier {
 public:
  explicit BoostedClassifier(std::shared_ptr<const gbdt::Classifier> model);

  std::string type_name() const override;
  std::vector<double> predict_proba(const FeatureFrame& X) const override;
  std::size_t num_classes() const override { return model_->num_classes(); }
  // The names stored in the model file; nothing when it stores none.
  std::optional<FeatureNames> feature_names_in() const override;

  const gbdt::Classifier& model() const { return *model_; }

 private:
  std::shared_ptr<const gbdt::Classifier> model_;
};

// A voting ensemble of a LightGBM model and an XGBoost model, either of which
// may be absent. The first weight belongs to the LightGBM model, the second
// to the XGBoost model; the weights of the members present are normalised to
// sum 1, so one member alone passes its probabilities through unchanged.
class EnsembleClassifier final : public ModelClassifier {
 public:
  // Throws std::invalid_argument when the weights of the members present add
  // up to zero (or are not finite), or when the two members answer different
  // numbers of classes: such an ensemble could only ever divide by zero or
  // mix unrelated columns.
  explicit EnsembleClassifier(std::shared_ptr<const gbdt::Classifier> lgb_model = nullptr,
                              std::shared_ptr<const gbdt::Classifier> xgb_model = nullptr,
                              std::pair<double, double> weights = {0.6, 0.4},
                              std::optional<FeatureNames> feature_names = std::nullopt);

  std::string type_name() const override { return "EnsembleClassifier"; }

  // Lines `X` up with the ensemble's feature order (missing columns are added
  // as 0.0, extra columns dropped, the rest reordered), asks each member and
  // returns the weighted sum. Throws std::invalid_argument("No models
  // available") when the ensemble has no member.
  std::vector<double> predict_proba(const FeatureFrame& X) const override;
  // A plain array of `cols` columns: named by the feature order when the
  // counts agree, else by the 106 catalogue names when it has 106 columns,
  // else by the first `cols` names of the feature order (more columns than
  // names throws std::invalid_argument).
  std::vector<double> predict_proba(std::span<const double> values, std::size_t cols) const;

  // Index of the largest probability of each row (the first on a tie).
  std::vector<int> predict(const FeatureFrame& X) const;
  // That index and that probability, from one predict_proba call.
  std::pair<std::vector<int>, std::vector<double>> predict_with_confidence(
      const FeatureFrame& X) const;

  // Records the column names of `X` as the feature order; trains nothing.
  EnsembleClassifier& fit(const FeatureFrame& X);
  // Unnamed input: forgets the feature order, so the next prediction takes
  // it from the members again.
  EnsembleClassifier& fit_unnamed();

  // The feature order: the stored names when not empty, else the XGBoost
  // member's names, else the LightGBM member's names, else the catalogue
  // ML_FEATURES_V2. The first answer is kept for the life of the object.
  std::shared_ptr<const FeatureNames> _get_feature_names() const;
  // The order _get_feature_names would answer now, without keeping it.
  FeatureNames peek_feature_names() const;

  std::size_t num_classes() const override;
  // The stored feature order, possibly nothing; resolves no names.
  std::optional<FeatureNames> feature_names_in() const override;

  // Members' importances, each scaled to sum 1 and combined with the
  // normalised weights of the members that have them; nothing when neither
  // member is present.
  std::optional<std::vector<double>> feature_importances_() const;

  const gbdt::Classifier* lgb_model() const override { return lgb_.get(); }
  const gbdt::Classifier* xgb_model() const override { return xgb_.get(); }
  std::pair<double, double> weights() const { return weights_; }

 private:
  std::vector<double> combine(const FeatureFrame& aligned) const;

  std::shared_ptr<const gbdt::Classifier> lgb_;
  std::shared_ptr<const gbdt::Classifier> xgb_;
  std::pair<double, double> weights_;
  mutable std::mutex names_mutex_;
  mutable std::shared_ptr<const FeatureNames> feature_names_;  // null: absent
};

// The index of the largest value (the first on a tie) and that value; (0,
// NaN) for an empty span.
std::pair<std::size_t, double> arg_max(std::span<const double> values);

}  // namespace corvantis::trading::ml

#pragma once

// Runtime for trained gradient-boosted tree classifiers.
//
// Reads LightGBM's native text model files and XGBoost's native JSON model
// files and evaluates them. Models are data only: nothing in a model file is
// ever executed, and every value read from it is checked before use.
//
//   auto model = corvantis::gbdt::load_model(path);   // kind from the content
//   std::vector<double> p = model->predict_proba(row);  // one row
//
// For the trading models the probability columns are the classes 0 "sell",
// 1 "hold", 2 "buy"; a binary model gives two columns (class 0, class 1).
//
// The probabilities are those of the libraries' scikit-learn classifiers
// (predict_proba), computed the same way:
// - LightGBM: objectives "binary", "multiclass" (softmax) and "multiclassova";
//   numerical splits with every missing-value type and default direction,
//   categorical splits, random-forest ("average_output") models; in double
//   precision, as LightGBM does. Linear trees are refused.
// - XGBoost: gbtree boosters with "binary:logistic", "multi:softprob" or
//   "multi:softmax" (which gets the softprob probabilities), base score,
//   default directions for missing values, and only the trees up to the
//   "best_iteration" that early stopping recorded; in single precision, as
//   XGBoost does. Categorical splits and vector leaves are refused.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvantis::gbdt {

// A model file that cannot be used. The message names the file and the
// problem, for example
//   model file "/m/EURUSD_trend.txt": tree 12: left_child has 29 values, expected 30
class ModelError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A loaded classifier. Immutable: every member may be called from several
// threads at once.
class Classifier {
public:
  virtual ~Classifier() = default;

  // "lightgbm" or "xgboost".
  virtual std::string_view kind() const noexcept = 0;

  // Number of probability columns: the number of classes, 2 for a binary
  // model.
  virtual std::size_t num_classes() const noexcept = 0;

  // Number of values a row must have.
  virtual std::size_t num_features() const noexcept = 0;

  // The feature names stored in the file, in row order. Empty when the file
  // names no features (possible for XGBoost models).
  virtual const std::vector<std::string>& feature_names() const noexcept = 0;

  // One number per feature, as the libraries' scikit-learn classifiers give
  // them by default: LightGBM counts the splits on each feature (splits with
  // a positive gain), XGBoost gives the mean gain of each feature's splits
  // scaled to sum 1.
  virtual std::vector<double> feature_importances() const = 0;

  // Class probabilities of one row. `row` holds num_features() values in
  // the model's feature order, NaN for a missing value; `out` receives
  // num_classes() values. Throws std::invalid_argument on wrong sizes.
  void predict_proba(std::span<const double> row, std::span<double> out) const;
  std::vector<double> predict_proba(std::span<const double> row) const;

  // Class probabilities of n rows stored one after the other (n times
  // num_features() values); `out` receives n times num_classes() values,
  // row by row. Throws std::invalid_argument on wrong sizes.
  void predict_proba_batch(std::span<const double> rows, std::span<double> out) const;
  std::vector<double> predict_proba_batch(std::span<const double> rows) const;

protected:
  // The evaluation behind the calls above, with sizes already checked.
  virtual void do_predict_proba(const double* row, double* out) const = 0;
  // Default: one row after the other.
  virtual void do_predict_proba_batch(const double* rows, std::size_t n_rows, double* out) const;
};

// Reads a model file and recognises its kind from the content: LightGBM text
// (first line "tree") or XGBoost JSON (a JSON object). Throws ModelError
// naming the file when it cannot be read, is not a model of either kind, is
// truncated or malformed, or uses a feature this runtime does not evaluate.
std::unique_ptr<Classifier> load_model(const std::filesystem::path& path);

// The same for a model held in memory; `source` names it in error messages.
std::unique_ptr<Classifier> load_model_from_string(std::string_view content, std::string_view source);

}  // namespace corvantis::gbdt

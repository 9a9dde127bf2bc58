/*
 * Turns rows of feature values into class probabilities, through one gradient-boosted model or a
 * weighted blend of two. An ensemble prediction first resolves the feature order, then lines the
 * input columns up with it, and only then hands the rows to the members, which read values by
 * position. That order is the one piece of ensemble state that changes after construction; it sits
 * behind a mutex and is shared as a pointer to a constant vector, so a running prediction keeps
 * its order while `fit` installs another. Labels and confidences are derived from the same
 * probabilities.
 */
#include "app/trading/ml/train_models_v3.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "app/common/logging.h"
#include "app/common/pytext.h"
#include "app/trading/ml/feature_engine_v2.h"

namespace corvantis::trading::ml {
namespace {

std::shared_ptr<spdlog::logger> log() {
  static const auto logger = common::get_logger("train_models_v3");
  return logger;
}

// Clamps `n` to the length of the list: asking for 5 of 3 names gives all 3 instead of running
// past the end.
FeatureNames first_names(const FeatureNames& names, std::size_t n) {
  return FeatureNames(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(std::min(n, names.size())));
}

FeatureNames catalogue_names() { return FeatureNames(ML_FEATURES_V2.begin(), ML_FEATURES_V2.end()); }

// `X` with the columns of `names`, in that order: a column `X` lacks holds
// 0.0, a column `names` lacks is dropped.
FeatureFrame align_to(const FeatureFrame& X, const FeatureNames& names) {
  // Same names in the same order: the values already lie where the members expect them.
  if (X.columns == names) return X;
  const auto& L = log();
  // The keys are views into `X.columns`, which outlives the map. `emplace` keeps an existing
  // entry, so of two input columns with one name the first supplies the values.
  std::unordered_map<std::string_view, std::size_t> position;
  position.reserve(X.columns.size());
  for (std::size_t i = 0; i < X.columns.size(); ++i) position.emplace(X.columns[i], i);

  std::unordered_set<std::string_view> wanted(names.begin(), names.end());
  std::size_t missing = 0;
  for (const auto& n : names)
    if (!position.contains(n)) ++missing;
  // Chooses only the log messages; the copy below is the same either way. Extra input columns
  // alone also count as a mismatch, logged with 0 missing.
  bool same_set = missing == 0;
  if (same_set)
    for (const auto& c : X.columns)
      if (!wanted.contains(c)) same_set = false;

  if (!same_set) {
    L->warn("[predict_proba] Column mismatch: {} missing columns", missing);
    if (missing > 0) L->debug("[predict_proba] Added {} missing columns", missing);
  } else {
    L->debug("[predict_proba] Column order differs, reordering...");
  }

  FeatureFrame out;
  out.columns = names;
  const std::size_t rows = X.rows();
  const std::size_t in_cols = X.columns.size();
  out.values.assign(rows * names.size(), 0.0);
  // Copies column by column between two row-major blocks of different widths. With `names` {a, b}
  // and input columns {b, c, a}, the row 1, 2, 3 becomes 3, 1: a is read at offset 2, b at offset
  // 0, and c is never looked up.
  for (std::size_t j = 0; j < names.size(); ++j) {
    auto it = position.find(names[j]);
    if (it == position.end()) continue;
    for (std::size_t r = 0; r < rows; ++r)
      out.values[r * names.size() + j] = X.values[r * in_cols + it->second];
  }
  L->debug(same_set ? "[predict_proba] Columns reordered"
                    : "[predict_proba] Reordered columns to match feature_names");
  return out;
}

// The span handed to the member carries no row width, so the column count has to be compared here,
// before the evaluation. The error names the kind of model, which tells the two members apart.
std::vector<double> member_proba(const gbdt::Classifier& m, const FeatureFrame& X) {
  if (X.columns.size() != m.num_features())
    throw std::invalid_argument(fmt::format("X has {} features, but the {} model is expecting {} features as input",
                                            X.columns.size(), m.kind(), m.num_features()));
  return m.predict_proba_batch(std::span<const double>(X.values));
}

}  // namespace

std::string FeatureFrame::shape_text() const { return fmt::format("({}, {})", rows(), columns.size()); }

std::pair<std::size_t, double> arg_max(std::span<const double> values) {
  if (values.empty()) return {0, std::nan("")};
  std::size_t best = 0;
  // The strict comparison keeps the earlier index on a tie: 0.4, 0.4, 0.2 gives index 0.
  // Comparisons with NaN are false, so a later NaN is passed over while a NaN in first place
  // stays.
  for (std::size_t i = 1; i < values.size(); ++i)
    if (values[i] > values[best]) best = i;
  return {best, values[best]};
}

// ---- BoostedClassifier ------------------------------------------------------

BoostedClassifier::BoostedClassifier(std::shared_ptr<const gbdt::Classifier> model)
    : model_(std::move(model)) {
  // Refusing null here lets the other methods dereference `model_` without a test.
  if (!model_) throw std::invalid_argument("BoostedClassifier needs a model");
}

std::string BoostedClassifier::type_name() const {
  return model_->kind() == "xgboost" ? "XGBClassifier" : "LGBMClassifier";
}

// Compares only the number of columns and takes their order as given; alignment by name is done in
// the ensemble alone.
std::vector<double> BoostedClassifier::predict_proba(const FeatureFrame& X) const {
  if (X.columns.size() != model_->num_features())
    throw std::invalid_argument(fmt::format("X has {} features, but {} is expecting {} features as input",
                                            X.columns.size(), type_name(), model_->num_features()));
  return model_->predict_proba_batch(std::span<const double>(X.values));
}

std::optional<FeatureNames> BoostedClassifier::feature_names_in() const {
  // An empty list in the model counts as no names, so callers see nothing rather than an empty
  // vector.
  if (model_->feature_names().empty()) return std::nullopt;
  return model_->feature_names();
}

// ---- EnsembleClassifier ----------------------------------------------------

EnsembleClassifier::EnsembleClassifier(std::shared_ptr<const gbdt::Classifier> lgb_model,
                                       std::shared_ptr<const gbdt::Classifier> xgb_model,
                                       std::pair<double, double> weights,
                                       std::optional<FeatureNames> feature_names)
    : lgb_(std::move(lgb_model)), xgb_(std::move(xgb_model)), weights_(weights) {
  // Without any member the weights go unchecked, so a default-constructed ensemble is valid until
  // it is asked for a prediction.
  if (lgb_ || xgb_) {
    // Leaves out the weight of an absent member: weights 0.6 and 0.0 with only an XGBoost model
    // sum to 0 and are refused. The finiteness test, in contrast, covers both weights even when
    // one member is absent.
    const double sum = (lgb_ ? weights_.first : 0.0) + (xgb_ ? weights_.second : 0.0);
    if (!std::isfinite(weights_.first) || !std::isfinite(weights_.second) || sum == 0.0)
      throw std::invalid_argument(fmt::format("ensemble weights [{}, {}] of its models add up to zero",
                                              common::float_repr(weights_.first),
                                              common::float_repr(weights_.second)));
  }
  // `combine` adds the members' outputs element by element, which lines up only when both give the
  // same number of values per row.
  if (lgb_ && xgb_ && lgb_->num_classes() != xgb_->num_classes())
    throw std::invalid_argument(fmt::format("ensemble members answer {} and {} classes",
                                            lgb_->num_classes(), xgb_->num_classes()));
  // An empty list is stored as given, but `_get_feature_names` treats it like none and resolves
  // the order from the members.
  if (feature_names) feature_names_ = std::make_shared<const FeatureNames>(std::move(*feature_names));
}

// The constructor made sure that two members agree, so the first one present can answer for both.
std::size_t EnsembleClassifier::num_classes() const {
  if (lgb_) return lgb_->num_classes();
  if (xgb_) return xgb_->num_classes();
  return 3;
}

// May answer names after a prediction even if none were given at construction, because the
// resolved order is stored in the same field.
std::optional<FeatureNames> EnsembleClassifier::feature_names_in() const {
  std::lock_guard lock(names_mutex_);
  if (!feature_names_) return std::nullopt;
  return *feature_names_;
}

namespace {
// Either pointer may be null. It touches no shared state, so both callers can run it while holding
// `names_mutex_`.
FeatureNames names_from_members(const gbdt::Classifier* lgb, const gbdt::Classifier* xgb) {
  if (xgb && !xgb->feature_names().empty()) return xgb->feature_names();
  if (lgb && !lgb->feature_names().empty()) return lgb->feature_names();
  return catalogue_names();
}
}  // namespace

// Const, yet it writes the mutable field. Check and store happen under one lock, so concurrent
// first predictions settle on one vector, which stays until `fit` or `fit_unnamed` replaces it.
std::shared_ptr<const FeatureNames> EnsembleClassifier::_get_feature_names() const {
  std::lock_guard lock(names_mutex_);
  if (feature_names_ && !feature_names_->empty()) return feature_names_;
  feature_names_ = std::make_shared<const FeatureNames>(names_from_members(lgb_.get(), xgb_.get()));
  return feature_names_;
}

// Returns a copy and stores nothing, so asking for the order does not change what
// `feature_names_in` reports.
FeatureNames EnsembleClassifier::peek_feature_names() const {
  std::lock_guard lock(names_mutex_);
  if (feature_names_ && !feature_names_->empty()) return *feature_names_;
  return names_from_members(lgb_.get(), xgb_.get());
}

EnsembleClassifier& EnsembleClassifier::fit(const FeatureFrame& X) {
  std::lock_guard lock(names_mutex_);
  // Installs a new vector instead of editing the old one, which a running prediction may still
  // hold.
  feature_names_ = std::make_shared<const FeatureNames>(X.columns);
  return *this;
}

EnsembleClassifier& EnsembleClassifier::fit_unnamed() {
  std::lock_guard lock(names_mutex_);
  feature_names_.reset();
  return *this;
}

std::vector<double> EnsembleClassifier::predict_proba(const FeatureFrame& X) const {
  const auto& L = log();
  // Taken once, so logging and alignment use the same order even if `fit` runs meanwhile.
  const auto names = _get_feature_names();
  // Avoids building the shape text and the name list on each prediction when debug output is off.
  if (L->should_log(spdlog::level::debug)) {
    L->debug("[predict_proba] X is a named table of shape {}", X.shape_text());
    L->debug("[predict_proba] feature order: {} names; X columns, first 5: {}", names->size(),
             common::py_list(first_names(X.columns, 5)));
  }
  return combine(align_to(X, *names));
}

std::vector<double> EnsembleClassifier::predict_proba(std::span<const double> values,
                                                      std::size_t cols) const {
  const auto& L = log();
  // The zero test comes first because a remainder by zero is undefined. An empty array with a
  // positive `cols` passes as zero rows.
  if (cols == 0 || values.size() % cols != 0)
    throw std::invalid_argument(fmt::format("an array of {} values has no whole rows of {} columns",
                                            values.size(), cols));
  auto names = _get_feature_names();
  FeatureFrame X;
  X.values.assign(values.begin(), values.end());
  if (cols == names->size()) {
    X.columns = *names;
    L->debug("[predict_proba] Named array columns: {}", common::py_list(first_names(X.columns, 5)));
  } else {
    L->warn("[predict_proba] Shape mismatch: X has {} cols, expected {}", cols, names->size());
    if (cols == ML_FEATURES_V2.size()) {
      X.columns = catalogue_names();
      // Replaces the alignment target for this call only, so the catalogue columns pass through
      // `align_to` unchanged; the stored order is not touched.
      names = std::make_shared<const FeatureNames>(X.columns);
      L->debug("[predict_proba] Shape mismatch resolved using ML_FEATURES_V2");
    } else {
      if (cols > names->size())
        throw std::invalid_argument(fmt::format("Length mismatch: Expected axis has {} elements, new values have {} elements",
                                                cols, names->size()));
      // `align_to` later fills the names left over with 0.0: with 4 names and 3 columns, the
      // fourth feature is 0.0 in each row.
      X.columns = first_names(*names, cols);
      L->warn("[predict_proba] Using truncated feature names ({} cols)", cols);
    }
  }
  return combine(align_to(X, *names));
}

// Expects columns already in feature order. `P` and `W` grow together, so equal indexes belong to
// the same member even when the other is absent.
std::vector<double> EnsembleClassifier::combine(const FeatureFrame& X) const {
  const auto& L = log();
  std::vector<std::vector<double>> P;
  std::vector<double> W;
  if (lgb_) {
    L->debug("[predict_proba] Calling lgb_model.predict_proba(X)...");
    P.push_back(member_proba(*lgb_, X));
    W.push_back(weights_.first);
  }
  if (xgb_) {
    L->debug("[predict_proba] Calling xgb_model.predict_proba on the values of X ({} columns)",
             X.columns.size());
    P.push_back(member_proba(*xgb_, X));
    W.push_back(weights_.second);
  }
  if (P.empty()) throw std::invalid_argument("No models available");
  double total = 0.0;
  for (double w : W) total += w;
  std::vector<double> out(P.front().size(), 0.0);
  for (std::size_t m = 0; m < P.size(); ++m) {
    // Dividing by the sum of the weights in use keeps the result a weighted average. With weights
    // 0.6 and 0.4, member values 0.5 and 0.8 give 0.3 + 0.32 = 0.62.
    const double w = W[m] / total;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] += w * P[m][i];
  }
  return out;
}

std::pair<std::vector<int>, std::vector<double>> EnsembleClassifier::predict_with_confidence(
    const FeatureFrame& X) const {
  const auto proba = predict_proba(X);
  const std::size_t k = num_classes();
  std::pair<std::vector<int>, std::vector<double>> out;
  // `proba` is one flat block with `k` values per row, so `r` is an offset and not a row number: 6
  // values with `k` = 3 are read at 0 and 3.
  for (std::size_t r = 0; r + k <= proba.size(); r += k) {
    auto [idx, p] = arg_max(std::span<const double>(proba).subspan(r, k));
    out.first.push_back(static_cast<int>(idx));
    out.second.push_back(p);
  }
  return out;
}

std::vector<int> EnsembleClassifier::predict(const FeatureFrame& X) const {
  return predict_with_confidence(X).first;
}

std::optional<std::vector<double>> EnsembleClassifier::feature_importances_() const {
  std::vector<std::vector<double>> imps;
  std::vector<double> W;
  if (lgb_) {
    imps.push_back(lgb_->feature_importances());
    W.push_back(weights_.first);
  }
  if (xgb_) {
    imps.push_back(xgb_->feature_importances());
    W.push_back(weights_.second);
  }
  if (imps.empty()) return std::nullopt;
  // The importances are added by position, so both lists need the same length.
  if (imps.size() == 2 && imps[0].size() != imps[1].size())
    throw std::invalid_argument(fmt::format("operands could not be broadcast together with shapes ({},) ({},)",
                                            imps[0].size(), imps[1].size()));
  double total = 0.0;
  for (double w : W) total += w;
  std::vector<double> out(imps.front().size(), 0.0);
  for (std::size_t m = 0; m < imps.size(); ++m) {
    // Members may measure importance on different scales, so each list is divided by its own sum
    // before weighting: 30 and 10 become about 0.75 and 0.25. The 1e-10 keeps an all-zero list at
    // 0 instead of dividing by zero.
    double s = 0.0;
    for (double v : imps[m]) s += v;
    const double w = W[m] / total;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] += w * (imps[m][i] / (s + 1e-10));
  }
  return out;
}

}  // namespace corvantis::trading::ml

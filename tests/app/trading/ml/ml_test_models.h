#pragma once
// Stand-in tree models for the ML tests: a classifier that answers fixed
// probabilities (or whatever a function says) and remembers the rows it was
// given, so a test can check exactly what reached a model.
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/gbdt/classifier.h"

namespace corvantis::trading::ml::testing {

class FakeModel final : public gbdt::Classifier {
 public:
  using Fn = std::function<std::vector<double>(const std::vector<double>& row)>;

  FakeModel(std::string kind, std::vector<std::string> names, std::vector<double> proba)
      : kind_(std::move(kind)), names_(std::move(names)), n_features_(names_.size()),
        classes_(proba.size()), fn_([proba](const std::vector<double>&) { return proba; }) {}
  FakeModel(std::string kind, std::vector<std::string> names, std::size_t classes, Fn fn)
      : kind_(std::move(kind)), names_(std::move(names)), n_features_(names_.size()),
        classes_(classes), fn_(std::move(fn)) {}

  // A model that stores no feature names but takes `n` values.
  static std::shared_ptr<FakeModel> unnamed(std::string kind, std::size_t n, std::vector<double> proba) {
    auto m = std::make_shared<FakeModel>(std::move(kind), std::vector<std::string>{}, std::move(proba));
    m->n_features_ = n;
    return m;
  }

  std::string_view kind() const noexcept override { return kind_; }
  std::size_t num_classes() const noexcept override { return classes_; }
  std::size_t num_features() const noexcept override { return n_features_; }
  const std::vector<std::string>& feature_names() const noexcept override { return names_; }
  std::vector<double> feature_importances() const override { return importances; }

  std::vector<std::vector<double>> rows() const {
    std::lock_guard lock(mutex_);
    return rows_;
  }
  std::vector<double> last_row() const {
    std::lock_guard lock(mutex_);
    return rows_.empty() ? std::vector<double>{} : rows_.back();
  }

  std::vector<double> importances;

 protected:
  void do_predict_proba(const double* row, double* out) const override {
    std::vector<double> r(row, row + n_features_);
    {
      std::lock_guard lock(mutex_);
      rows_.push_back(r);
    }
    const auto p = fn_(r);
    if (p.size() != classes_) throw std::runtime_error("fake model answered the wrong number of classes");
    std::copy(p.begin(), p.end(), out);
  }

 private:
  std::string kind_;
  std::vector<std::string> names_;
  std::size_t n_features_;
  std::size_t classes_;
  Fn fn_;
  mutable std::mutex mutex_;
  mutable std::vector<std::vector<double>> rows_;
};

}  // namespace corvantis::trading::ml::testing

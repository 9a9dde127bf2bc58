#pragma once
// Helpers of the ML tests: stand-in tree models that answer fixed
// probabilities (or whatever a function says) and remember the rows they were
// given; a model reader that serves them by file name and counts the reads;
// scratch model folders; bar tables from the fixture bars.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "app/trading/ml/feature_bridge.h"
#include "app/trading/ml/feature_engine_v2.h"
#include "app/trading/ml/model_manager_v2.h"
#include "app/trading/ml/model_reader.h"
#include "app/trading/ml/rates_frame.h"
#include "platform/gbdt/classifier.h"
#include "platform/mt5/terminal.h"
#include "platform/ta/csv.h"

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

// A model reader that answers by file name and counts how often each file was
// read; an unknown name throws like a broken file.
class FakeReader {
 public:
  void serve(const std::string& file_name, ModelFileContent content) { contents_[file_name] = std::move(content); }
  void serve(const std::string& file_name, std::shared_ptr<const gbdt::Classifier> model) {
    ModelFileContent c;
    c.model = std::make_shared<BoostedClassifier>(std::move(model));
    serve(file_name, std::move(c));
  }
  void fail(const std::string& file_name, std::string error) { errors_[file_name] = std::move(error); }
  int reads(const std::string& file_name) const {
    auto it = reads_.find(file_name);
    return it == reads_.end() ? 0 : it->second;
  }
  // The function to hand to ModelManagerV2::set_model_reader; it shares
  // this reader's state, so keep the reader alive while the manager lives.
  std::function<ModelFileContent(const std::filesystem::path&)> fn() {
    return [this](const std::filesystem::path& p) {
      const std::string name = p.filename().string();
      ++reads_[name];
      if (auto e = errors_.find(name); e != errors_.end()) throw ModelFileError(e->second);
      auto it = contents_.find(name);
      if (it == contents_.end()) throw ModelFileError("no such fake model: " + name);
      return it->second;
    };
  }

 private:
  std::map<std::string, ModelFileContent> contents_;
  std::map<std::string, std::string> errors_;
  std::map<std::string, int> reads_;
};

// A fresh folder under the build's scratch folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::path(CORVANTIS_TEST_TMP) /
            ("ml_" + std::string(info ? info->test_suite_name() : "x") + "_" +
             std::string(info ? info->name() : "x") + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  // Writes a file; `age_seconds` sets its modification time that far back.
  std::filesystem::path write(const std::string& name, const std::string& content = "x", int age_seconds = 0) const {
    const auto p = path_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    if (age_seconds != 0)
      std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() -
                                              std::chrono::seconds(age_seconds));
    return p;
  }
  // Copies a file of the fixture model folder.
  void copy_fixture(const std::string& name, const std::string& as = "") const {
    const auto to = path_ / (as.empty() ? name : as);
    std::filesystem::create_directories(to.parent_path());
    std::filesystem::copy_file(models_fixture() / name, to, std::filesystem::copy_options::overwrite_existing);
  }
  static std::filesystem::path models_fixture() { return std::filesystem::path(CORVANTIS_FIXTURES) / "models"; }

 private:
  std::filesystem::path path_;
};

// The 1,000 fixture bars (EURUSD M15) as a bar table.
inline const RatesFrame& fixture_bars() {
  static const RatesFrame frame = [] {
    const auto t = ta::read_csv_file(std::string(CORVANTIS_FIXTURES) + "/ta/eurusd_m15.csv");
    return make_rates_frame(t.time_index(), t["open"], t["high"], t["low"], t["close"], t["tick_volume"],
                            t["spread"]);
  }();
  return frame;
}

// The same bars as the terminal serves them.
inline std::vector<mt5::Rate> fixture_rates() {
  const RatesFrame& bars = fixture_bars();
  std::vector<mt5::Rate> out;
  for (std::size_t i = 0; i < bars.rows(); ++i) {
    mt5::Rate r;
    r.time = bars.time_index()[i];
    r.open = bars["open"][i];
    r.high = bars["high"][i];
    r.low = bars["low"][i];
    r.close = bars["close"][i];
    r.tick_volume = static_cast<std::int64_t>(bars["volume"][i]);
    r.spread = static_cast<std::int32_t>(bars["spread_points"][i]);
    out.push_back(r);
  }
  return out;
}

// `rows` bars of the fixture ending just before bar `end`.
inline RatesFrame bar_slice(std::size_t end, std::size_t rows) {
  const auto& all = fixture_bars();
  const std::size_t begin = end - rows;
  auto cut = [&](const Column& c) { return Column(c.begin() + begin, c.begin() + end); };
  TimeIndex t(all.time_index().begin() + begin, all.time_index().begin() + end);
  return make_rates_frame(std::move(t), cut(all["open"]), cut(all["high"]), cut(all["low"]), cut(all["close"]),
                          cut(all["volume"]), cut(all["spread_points"]));
}

// The feature table a prediction computes from these bars.
inline FeatureTable features_of(const RatesFrame& bars) {
  FeatureTable f = FeatureEngineV2().calculate_all_features(bars);
  _apply_feature_bridge(f);
  return f;
}

// 300 fixture bars whose newest bar is in the market regime `regime`
// ("trend", "range" or "all").
inline const RatesFrame& bars_in_regime(const std::string& regime) {
  static std::map<std::string, RatesFrame> found;
  auto it = found.find(regime);
  if (it != found.end()) return it->second;
  for (std::size_t end = 300; end <= fixture_bars().rows(); ++end) {
    RatesFrame bars = bar_slice(end, 300);
    if (ModelManagerV2::get_market_regime(features_of(bars)) == regime)
      return found.emplace(regime, std::move(bars)).first->second;
  }
  throw std::runtime_error("no fixture bars in regime " + regime);
}

// A scratch models folder whose model files are served by a FakeReader.
struct FakeModels {
  TempDir dir;
  FakeReader reader;

  void add(const std::string& file_name, std::shared_ptr<const gbdt::Classifier> model) {
    dir.write(file_name);
    reader.serve(file_name, std::move(model));
  }
  void add(const std::string& file_name, ModelFileContent content) {
    dir.write(file_name);
    reader.serve(file_name, std::move(content));
  }
  std::unique_ptr<ModelManagerV2> manager(bool use_regime_models = true, double threshold = 0.45,
                                          double high_threshold = 0.55) {
    auto m = std::make_unique<ModelManagerV2>(dir.path(), threshold, high_threshold, use_regime_models);
    m->set_model_reader(reader.fn());
    return m;
  }
};

// A stand-in model over three real feature columns answering `p`.
inline std::shared_ptr<FakeModel> answering(std::vector<double> p, std::string kind = "lightgbm") {
  return std::make_shared<FakeModel>(std::move(kind), std::vector<std::string>{"rsi", "adx", "atr"}, std::move(p));
}

}  // namespace corvantis::trading::ml::testing

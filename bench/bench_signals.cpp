// One full signal for one pair from 500 M15 candles (the fixture's EURUSD
// bars), in each trading mode: the technical scoring, the prediction
// package's ensemble (the fixture models), the file-name model loader (the
// fixture's multiclass model narrowed to the placeholder engine's features,
// so that the loader runs it rather than its technical fallback), and the
// hybrid. The same candles every call, so the regime analyzer is in its
// steady state. BM_package_prediction is the package's prediction alone, the
// part the machine-learning modes are expected to spend their time in.
//
// The regime analyzer keeps its history under $HOME/.corvantis; the
// benchmark points HOME at a scratch folder first.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "app/common/logging.h"
#include "model_text.h"
#include "app/trading/signals/feature_engine.h"
#include "app/trading/ml/model_manager_v2.h"
#include "app/trading/signals/model_loader.h"
#include "app/trading/signals/signal_generator.h"
#include "platform/ta/csv.h"

namespace trading = corvantis::trading;
namespace ml = corvantis::trading::ml;
namespace fs = std::filesystem;
using corvantis::common::make_settings;

namespace {

const fs::path& scratch() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / "corvantis-bench-signals";
    fs::create_directories(d / "models");
    setenv("HOME", d.c_str(), 1);
    corvantis::common::set_log_level(spdlog::level::warn);
    return d;
  }();
  return dir;
}

const trading::RatesArray& candles() {
  static const trading::RatesArray rates = [] {
    const auto t = corvantis::ta::read_csv_file(std::string(CORVANTIS_FIXTURES) + "/ta/eurusd_m15.csv");
    trading::RatesArray out;
    for (std::size_t i = t.rows() - 500; i < t.rows(); ++i) {
      corvantis::mt5::Rate r;
      r.time = t.time_index()[i];
      r.open = t["open"][i];
      r.high = t["high"][i];
      r.low = t["low"][i];
      r.close = t["close"][i];
      r.tick_volume = static_cast<std::int64_t>(t["tick_volume"][i]);
      r.spread = static_cast<std::int32_t>(t["spread"][i]);
      out.push_back(r);
    }
    return out;
  }();
  return rates;
}

trading::IndicatorSet indicators() { return trading::DataFetcher().calculate_indicators(candles()); }

std::shared_ptr<ml::ModelManagerV2> package() {
  static auto manager = std::make_shared<ml::ModelManagerV2>(fs::path(CORVANTIS_FIXTURES) / "models");
  return manager;
}

// The fixture's LightGBM multiclass model (180 trees) with its splits mapped
// onto the first `n` features: the same trees, for a feature vector of n.
std::string narrowed_model(std::size_t n) {
  std::ifstream in(fs::path(CORVANTIS_FIXTURES) / "gbdt" / "lgbm_multiclass.txt");
  std::string text;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("max_feature_idx=", 0) == 0) {
      line = "max_feature_idx=" + std::to_string(n - 1);
    } else if (line.rfind("feature_names=", 0) == 0 || line.rfind("feature_infos=", 0) == 0) {
      auto v = corvantis::bench::model_values(line);
      v.resize(n);
      line = corvantis::bench::model_line(line.substr(0, line.find('=')), v);
    } else if (line.rfind("split_feature=", 0) == 0) {
      auto v = corvantis::bench::model_values(line);
      for (auto& f : v) f = std::to_string(std::stoul(f) % n);
      line = corvantis::bench::model_line("split_feature", v);
    }
    text += line + "\n";
  }
  return text;
}

// The narrowed model under the file-name loader's names.
std::shared_ptr<trading::ModelLoader> loader() {
  static auto models = [] {
    const fs::path dir = scratch() / "models";
    const std::string model = narrowed_model(trading::placeholder::FeatureEngine().feature_names().size());
    for (const char* type : {"trend", "range", "all"})
      std::ofstream(dir / (std::string("EURUSD_") + type + "_model_v3.lgb.txt")) << model;
    auto l = std::make_shared<trading::ModelLoader>(dir);
    l->load_models("EURUSD");
    return l;
  }();
  return models;
}

void run(benchmark::State& state, trading::ModelObject models, trading::TradingMode mode) {
  scratch();
  trading::reset_regime_analyzer();
  trading::SignalGenerator g(std::move(models), std::make_shared<trading::placeholder::FeatureEngine>(), nullptr,
                             make_settings({{"enable_multiframe_validation", false}}));
  g.set_trading_mode(mode);
  const auto& rates = candles();
  const auto set = indicators();
  g.generate_signal("EURUSD", rates, set);  // the pair's first regime state
  for (auto _ : state) benchmark::DoNotOptimize(g.generate_signal("EURUSD", rates, set));
}

void BM_signal_basic(benchmark::State& state) {
  run(state, std::shared_ptr<trading::ModelLoader>{}, trading::TradingMode::BASIC);
}
BENCHMARK(BM_signal_basic)->Unit(benchmark::kMicrosecond);

void BM_signal_ml_package(benchmark::State& state) {
  run(state, trading::prediction_models(package()), trading::TradingMode::ML_VALIDATED);
}
BENCHMARK(BM_signal_ml_package)->Unit(benchmark::kMicrosecond);

void BM_signal_hybrid_package(benchmark::State& state) {
  run(state, trading::prediction_models(package()), trading::TradingMode::HYBRID);
}
BENCHMARK(BM_signal_hybrid_package)->Unit(benchmark::kMicrosecond);

void BM_signal_ml_loader(benchmark::State& state) {
  run(state, loader(), trading::TradingMode::ML_VALIDATED);
}
BENCHMARK(BM_signal_ml_loader)->Unit(benchmark::kMicrosecond);

void BM_signal_hybrid_loader(benchmark::State& state) {
  run(state, loader(), trading::TradingMode::HYBRID);
}
BENCHMARK(BM_signal_hybrid_loader)->Unit(benchmark::kMicrosecond);

void BM_package_prediction(benchmark::State& state) {
  scratch();
  const auto frame = trading::_mt5_rates_to_dataframe(candles());
  auto manager = package();
  manager->get_ensemble_prediction("EURUSD", *frame);
  for (auto _ : state) benchmark::DoNotOptimize(manager->get_ensemble_prediction("EURUSD", *frame));
}
BENCHMARK(BM_package_prediction)->Unit(benchmark::kMicrosecond);

}  // namespace

// Prediction speed of the four reference models: one row at a time (the
// trading path) cycling through the 300 fixture rows, and all 300 rows in one
// batch call.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/gbdt/classifier.h"
#include "platform/gbdt/csv_rows.h"

namespace {

using corvantis::gbdt::Classifier;

const std::string kDir = std::string(CORVANTIS_FIXTURES) + "/gbdt/";

struct Loaded {
  std::unique_ptr<Classifier> model;
  std::vector<double> rows;
  std::size_t n_rows;
};

Loaded load(const char* name) {
  Loaded l;
  l.model = corvantis::gbdt::load_model(kDir + name);
  const auto csv = corvantis::gbdt::read_csv_rows(kDir + "inputs.csv");
  l.rows = corvantis::gbdt::columns_for_model(csv, *l.model);
  l.n_rows = csv.rows();
  return l;
}

void single_row(benchmark::State& state, const char* name) {
  const Loaded l = load(name);
  const std::size_t nf = l.model->num_features();
  std::vector<double> out(l.model->num_classes());
  std::size_t r = 0;
  for (auto _ : state) {
    l.model->predict_proba(std::span<const double>(l.rows).subspan(r * nf, nf), out);
    benchmark::DoNotOptimize(out.data());
    if (++r == l.n_rows) r = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void batch(benchmark::State& state, const char* name) {
  const Loaded l = load(name);
  std::vector<double> out(l.n_rows * l.model->num_classes());
  for (auto _ : state) {
    l.model->predict_proba_batch(l.rows, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(l.n_rows));
}

void load_file(benchmark::State& state, const char* name) {
  for (auto _ : state) benchmark::DoNotOptimize(corvantis::gbdt::load_model(kDir + name));
}

}  // namespace

BENCHMARK_CAPTURE(single_row, lgbm_multiclass, "lgbm_multiclass.txt");
BENCHMARK_CAPTURE(single_row, lgbm_binary, "lgbm_binary.txt");
BENCHMARK_CAPTURE(single_row, xgb_multiclass, "xgb_multiclass.json");
BENCHMARK_CAPTURE(single_row, xgb_binary, "xgb_binary.json");
BENCHMARK_CAPTURE(batch, lgbm_multiclass, "lgbm_multiclass.txt");
BENCHMARK_CAPTURE(batch, lgbm_binary, "lgbm_binary.txt");
BENCHMARK_CAPTURE(batch, xgb_multiclass, "xgb_multiclass.json");
BENCHMARK_CAPTURE(batch, xgb_binary, "xgb_binary.json");
BENCHMARK_CAPTURE(load_file, lgbm_multiclass, "lgbm_multiclass.txt")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(load_file, xgb_multiclass, "xgb_multiclass.json")->Unit(benchmark::kMillisecond);

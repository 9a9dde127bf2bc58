// Prediction speed of the four reference models: one row at a time (the
// trading path) cycling through the 300 fixture rows, and all 300 rows in one
// batch call. Two variants of the LightGBM binary model cover the splits the
// reference models lack: zero counted as missing (half of them sending zero
// against the default side) and category sets.

#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "model_text.h"
#include "platform/gbdt/classifier.h"
#include "platform/gbdt/csv_rows.h"

namespace {

using corvantis::gbdt::Classifier;

// Measures prediction one row at a time, prediction in one batch, and loading from disk. load()
// takes a model from this folder, or from text that variant() rewrites in memory, and arranges the
// input rows in the columns that model expects. Both prediction benchmarks do this before their
// timed loop and reuse one output buffer, so file reading and buffer allocation stay out of their
// figures.
const std::string kDir = std::string(CORVANTIS_FIXTURES) + "/gbdt/";

// rows is one flat array, row after row, so row r starts at r times the model's feature count.
struct Loaded {
  std::unique_ptr<Classifier> model;
  std::vector<double> rows;
  std::size_t n_rows;
};

// A file that cannot be opened gives an empty string, not an error.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// "lgbm_binary.txt" with every split's missing type set to zero (default
// sides kept), or with every split on a feature below 10 made categorical
// with the category set {0, 1, 2, 3, 5, 8}.
std::string variant(const std::string& name) {
  std::vector<std::string> lines;
  {
    std::istringstream in(read_text(kDir + "lgbm_binary.txt"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  using corvantis::bench::model_line;
  using corvantis::bench::model_values;
  // Positions of the latest such lines. In each tree they come before decision_type, so when that
  // line is reached they point into the same tree.
  std::size_t features = 0, thresholds = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string& line = lines[i];
    if (line.rfind("split_feature=", 0) == 0) features = i;
    if (line.rfind("threshold=", 0) == 0) thresholds = i;
    if (line.rfind("decision_type=", 0) != 0) continue;
    auto types = model_values(line);
    if (name == "zero") {
      // In LightGBM's bit field 2 means default left, 4 means zero is missing and 8 means NaN is
      // missing. So 10 (8 + 2) becomes 6 (4 + 2), and any other value becomes 4, default right.
      for (auto& t : types) t = t == "10" ? "6" : "4";
      line = model_line("decision_type", types);
      continue;
    }
    const auto split_features = model_values(lines[features]);
    auto split_thresholds = model_values(lines[thresholds]);
    int sets = 0;
    for (std::size_t k = 0; k < types.size(); ++k) {
      // Splits on the other features stay numeric and keep their type and threshold.
      if (std::stoi(split_features[k]) >= 10) continue;
      types[k] = "1";
      // For a categorical split the threshold is the index of its category set within the tree.
      // Split features 3, 12, 7 get thresholds 0, unchanged, 1, and sets ends at 2.
      split_thresholds[k] = std::to_string(sets++);
    }
    lines[thresholds] = model_line("threshold", split_thresholds);
    line = model_line("decision_type", types);
    // Set k uses the words from bounds[k] up to bounds[k + 1], one 32-bit word each: two sets give
    // bounds 0 1 2. The word 303 is 1 + 2 + 4 + 8 + 32 + 256, which are bits 0, 1, 2, 3, 5 and 8.
    std::vector<std::string> bounds{"0"}, bits;
    for (int k = 0; k < sets; ++k) {
      bounds.push_back(std::to_string(k + 1));
      bits.push_back("303");
    }
    // Appended to the same element, so the new lines follow decision_type directly and the indexes
    // into lines stay valid.
    line += "\nnum_cat=" + std::to_string(sets);
    if (sets) line += "\n" + model_line("cat_boundaries", bounds) + "\n" + model_line("cat_threshold", bits);
  }
  std::string text;
  for (const auto& line : lines) {
    // Drops the file's own count, which would contradict the new one. The new count survives
    // because its element starts with decision_type.
    if (name != "zero" && line.rfind("num_cat=", 0) == 0) continue;  // written below
    text += line + "\n";
  }
  return text;
}

Loaded load(const char* name) {
  Loaded l;
  const std::string n = name;
  // "zero" and "categorical" are not files; they select a rewritten text.
  l.model = n == "zero" || n == "categorical" ? corvantis::gbdt::load_model_from_string(variant(n), n)
                                              : corvantis::gbdt::load_model(kDir + name);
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
    // Starts again at the first row after the last, so the slice never runs past the end of rows.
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
  // Counts rows, not calls, so the rate can be compared with single_row.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(l.n_rows));
}

void load_file(benchmark::State& state, const char* name) {
  // Each iteration reads and parses the file again, and freeing the model is timed as well.
  for (auto _ : state) benchmark::DoNotOptimize(corvantis::gbdt::load_model(kDir + name));
}

}  // namespace

BENCHMARK_CAPTURE(single_row, lgbm_multiclass, "lgbm_multiclass.txt");
BENCHMARK_CAPTURE(single_row, lgbm_binary, "lgbm_binary.txt");
BENCHMARK_CAPTURE(single_row, lgbm_binary_zero_missing, "zero");
BENCHMARK_CAPTURE(single_row, lgbm_binary_categorical, "categorical");
BENCHMARK_CAPTURE(single_row, xgb_multiclass, "xgb_multiclass.json");
BENCHMARK_CAPTURE(single_row, xgb_binary, "xgb_binary.json");
BENCHMARK_CAPTURE(batch, lgbm_multiclass, "lgbm_multiclass.txt");
BENCHMARK_CAPTURE(batch, lgbm_binary, "lgbm_binary.txt");
BENCHMARK_CAPTURE(batch, xgb_multiclass, "xgb_multiclass.json");
BENCHMARK_CAPTURE(batch, xgb_binary, "xgb_binary.json");
BENCHMARK_CAPTURE(load_file, lgbm_multiclass, "lgbm_multiclass.txt")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(load_file, xgb_multiclass, "xgb_multiclass.json")->Unit(benchmark::kMillisecond);

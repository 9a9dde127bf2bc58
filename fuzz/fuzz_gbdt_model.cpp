// libFuzzer target: any bytes as a model file. Loading must either succeed
// or throw ModelError; a loaded model must evaluate any row without fault.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include "platform/gbdt/classifier.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvantis::gbdt;
  std::unique_ptr<Classifier> model;
  try {
    model = load_model_from_string(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz");
  } catch (const ModelError&) {
    return 0;
  }
  // Anything else thrown, or any fault below, is a finding.
  const std::size_t n = model->num_features();
  const std::size_t k = model->num_classes();
  if (n == 0 || k == 0) __builtin_trap();
  (void)model->feature_names();
  if (model->feature_importances().size() != n) __builtin_trap();

  // Rows: zeros, missing, infinities, and values taken from the input bytes
  // (so that categorical and threshold edges get reached).
  const double specials[] = {0.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(), -0.5, 1e-36, 2147483648.0, 33.0};
  std::vector<double> rows;
  for (double v : specials) rows.insert(rows.end(), n, v);
  for (std::size_t i = 0; i < n; ++i) {
    double v = 0;
    if (size >= 8) std::memcpy(&v, data + (i * 8) % (size - 7), 8);
    rows.push_back(v);
  }
  const std::size_t n_rows = rows.size() / n;
  std::vector<double> out(n_rows * k);
  model->predict_proba_batch(rows, out);
  for (std::size_t r = 0; r < n_rows; ++r) {
    const auto single = model->predict_proba(std::span<const double>(rows).subspan(r * n, n));
    // The same row gives the same answer (NaN included) on both paths.
    if (std::memcmp(single.data(), out.data() + r * k, k * sizeof(double)) != 0) __builtin_trap();
  }
  return 0;
}

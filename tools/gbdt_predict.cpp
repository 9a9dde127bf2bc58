// gbdt_predict MODEL INPUT.csv
//
// Prints the class probabilities of every row of INPUT.csv under MODEL (a
// LightGBM text model or an XGBoost JSON model, told apart by content) as
// CSV: a header "p0,p1[,p2...]" and one line per row, 17 significant digits.
// INPUT.csv has a header line; columns are matched to the model's feature
// names (by position when the model names none); "nan" or an empty cell is a
// missing value.

#include <cstdio>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "platform/gbdt/classifier.h"
#include "platform/gbdt/csv_rows.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fmt::print(stderr, "usage: {} MODEL INPUT.csv\n", argc > 0 ? argv[0] : "gbdt_predict");
    return 2;
  }
  try {
    const auto model = corvantis::gbdt::load_model(argv[1]);
    const auto csv = corvantis::gbdt::read_csv_rows(argv[2]);
    const std::vector<double> rows = corvantis::gbdt::columns_for_model(csv, *model);
    const std::vector<double> p = model->predict_proba_batch(rows);
    const std::size_t k = model->num_classes();

    std::string out;
    for (std::size_t c = 0; c < k; ++c) out += fmt::format("{}p{}", c ? "," : "", c);
    out += '\n';
    for (std::size_t r = 0; r < csv.rows(); ++r) {
      for (std::size_t c = 0; c < k; ++c) out += fmt::format("{}{:.17g}", c ? "," : "", p[r * k + c]);
      out += '\n';
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    fmt::print(stderr, "gbdt_predict: {}\n", e.what());
    return 1;
  }
}

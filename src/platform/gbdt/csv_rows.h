#pragma once

// Rows of numbers from a CSV file with a header line, as the prediction tool
// and the tests read them: comma-separated, "nan" (any case) or an empty
// cell for a missing value.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/gbdt/classifier.h"

namespace corvantis::gbdt {

struct CsvRows {
  std::vector<std::string> header;
  std::vector<double> values;  // row after row, header.size() values each
  std::size_t rows() const { return header.empty() ? 0 : values.size() / header.size(); }
};

// Throws std::runtime_error naming the file, line and cell of a problem.
CsvRows read_csv_rows(const std::filesystem::path& path);

// The rows' columns in the model's feature order: by name when the model
// names its features (every name must be a column), else by position (the
// column count must match). Throws std::runtime_error otherwise.
std::vector<double> columns_for_model(const CsvRows& csv, const Classifier& model);

}  // namespace corvantis::gbdt

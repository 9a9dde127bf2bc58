/*
 * Reads a numeric CSV file into one flat row-after-row array, then rearranges it for a model.
 * read_csv_rows takes the first non-empty line as the header and requires every later row to match
 * its width. columns_for_model relies on that fixed width to pick cells by index, and its result
 * has the layout predict_proba_batch expects.
 */
#include "platform/gbdt/csv_rows.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/gbdt/readers.h"

namespace corvantis::gbdt {

namespace {

// The views point into `line`, so they are valid only until it changes. "1,,3" gives three cells,
// the middle one empty, and a trailing comma adds an empty last cell. Quotes have no special
// meaning.
std::vector<std::string_view> split_cells(std::string_view line) {
  std::vector<std::string_view> cells;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t comma = line.find(',', pos);
    cells.push_back(line.substr(pos, comma == std::string_view::npos ? comma : comma - pos));
    if (comma == std::string_view::npos) return cells;
    pos = comma + 1;
  }
}

bool is_missing(std::string_view cell) {
  if (cell.empty()) return true;
  if (cell.size() != 3) return false;
  // Setting bit 0x20 lowercases an ASCII letter: 'N' (0x4E) becomes 'n' (0x6E).
  auto lower = [](char c) { return static_cast<char>(c | 0x20); };
  return lower(cell[0]) == 'n' && lower(cell[1]) == 'a' && lower(cell[2]) == 'n';
}

}  // namespace

CsvRows read_csv_rows(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("{}: cannot be read", path.string()));
  CsvRows csv;
  std::string line;
  std::size_t number = 0;
  while (std::getline(in, line)) {
    // Blank lines count too, so error messages give the line's real position in the file.
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // In a one-column file a missing value must therefore be written as nan.
    if (line.empty()) continue;
    const auto cells = split_cells(line);
    if (csv.header.empty()) {
      for (auto c : cells) csv.header.emplace_back(c);
      continue;
    }
    if (cells.size() != csv.header.size())
      throw std::runtime_error(fmt::format("{}: line {} has {} cells, the header has {}", path.string(), number,
                                           cells.size(), csv.header.size()));
    for (std::size_t i = 0; i < cells.size(); ++i) {
      // Stays NaN for a missing cell, as the parser is then not called.
      double v = std::numeric_limits<double>::quiet_NaN();
      if (!is_missing(cells[i]) && !detail::parse_number(cells[i], v))
        throw std::runtime_error(fmt::format("{}: line {}, column {}: '{}' is not a number", path.string(), number,
                                             i + 1, cells[i]));
      csv.values.push_back(v);
    }
  }
  if (csv.header.empty()) throw std::runtime_error(fmt::format("{}: no header line", path.string()));
  return csv;
}

std::vector<double> columns_for_model(const CsvRows& csv, const Classifier& model) {
  const std::size_t n = model.num_features();
  const std::size_t width = csv.header.size();
  std::vector<std::size_t> source(n);
  const auto& names = model.feature_names();
  if (names.empty()) {
    if (width != n)
      throw std::runtime_error(fmt::format("the input has {} columns, the model takes {}", width, n));
    for (std::size_t i = 0; i < n; ++i) source[i] = i;
  } else {
    std::unordered_map<std::string, std::size_t> column;
    // emplace keeps the first of several columns with the same name. Columns the model does not
    // name are ignored.
    for (std::size_t i = 0; i < width; ++i) column.emplace(csv.header[i], i);
    for (std::size_t i = 0; i < n; ++i) {
      auto it = column.find(names[i]);
      if (it == column.end())
        throw std::runtime_error(fmt::format("the input has no column '{}' that the model needs", names[i]));
      source[i] = it->second;
    }
  }
  std::vector<double> out;
  out.reserve(csv.rows() * n);
  // With header b,a,c and a model taking a,b, source is {1, 0}, so the row 2,1,9 becomes 1,2.
  for (std::size_t r = 0; r < csv.rows(); ++r)
    for (std::size_t i = 0; i < n; ++i) out.push_back(csv.values[r * width + source[i]]);
  return out;
}

}  // namespace corvantis::gbdt

/*
 * Turns comma-separated text into a Table and back. Reading checks the header first, then collects
 * cells column by column and builds the table only after the last row, so bad input throws before
 * any table exists. Writing emits the layout that reading accepts, with missing values as empty
 * cells. Cells are split at every comma, with no quoting.
 */
#include "platform/ta/csv.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <set>
#include <stdexcept>

namespace corvantis::ta {

namespace {

// Yields one cell more than there are commas, so "1,,3" gives "1", "" and "3", and an empty line
// gives one empty cell.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> cells;
  std::string cell;
  for (char ch : line) {
    if (ch == ',') {
      cells.push_back(cell);
      cell.clear();
    } else if (ch != '\r') {
      cell.push_back(ch);
    }
  }
  cells.push_back(cell);
  return cells;
}

[[noreturn]] void fail(std::size_t line_no, const std::string& what) {
  throw std::runtime_error("line " + std::to_string(line_no) + ": " + what);
}

double number(const std::string& cell, std::size_t line_no) {
  if (cell.empty() || cell == "nan" || cell == "NaN") return kNaN;
  // strtod sets errno on a range error but doesn't clear it on success, so a stale ERANGE would
  // reject a good cell.
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(cell.c_str(), &end);
  // The end pointer must reach the cell's end, which rejects "1.5x", where strtod stops at the x.
  if (end != cell.c_str() + cell.size() || errno == ERANGE) fail(line_no, "not a number: '" + cell + "'");
  return v;
}

}  // namespace

Table read_csv(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) throw std::runtime_error("no header line");
  const std::vector<std::string> header = split(line);
  std::set<std::string> seen;
  for (const auto& name : header) {
    if (name.empty()) fail(1, "empty column name");
    if (!seen.insert(name).second) fail(1, "repeated column name: " + name);
  }
  // The "time" slot stays empty, so that c indexes header, cells and columns alike.
  std::vector<Column> columns(header.size());
  TimeIndex times;
  std::size_t line_no = 1;
  while (std::getline(in, line)) {
    // Blank lines count too, so the number in an error matches the file.
    ++line_no;
    if (line.empty() || line == "\r") continue;
    const std::vector<std::string> cells = split(line);
    if (cells.size() != header.size()) {
      fail(line_no, std::to_string(cells.size()) + " cells, the header has " + std::to_string(header.size()));
    }
    for (std::size_t c = 0; c < cells.size(); ++c) {
      const double v = number(cells[c], line_no);
      if (header[c] == "time") {
        // isfinite also rejects an empty time cell, read as NaN; the 9e18 bound keeps the cast
        // within int64 range (about 9.22e18).
        if (!std::isfinite(v) || v != std::floor(v) || std::fabs(v) > 9e18) fail(line_no, "time is not whole seconds: '" + cells[c] + "'");
        times.push_back(static_cast<std::int64_t>(v));
      } else {
        columns[c].push_back(v);
      }
    }
  }
  Table table;
  // Asks the header, not times, so a file without rows still gets its time index.
  if (seen.count("time")) table.set_time_index(std::move(times));
  for (std::size_t c = 0; c < header.size(); ++c) {
    if (header[c] != "time") table.set(header[c], std::move(columns[c]));
  }
  return table;
}

void write_csv(std::ostream& out, const Table& table) {
  const bool timed = table.has_time_index();
  bool first = true;
  if (timed) {
    out << "time";
    first = false;
  }
  for (const auto& name : table.names()) {
    out << (first ? "" : ",") << name;
    first = false;
  }
  out << '\n';
  std::vector<const Column*> columns;
  for (const auto& name : table.names()) columns.push_back(&table.get(name));
  char buffer[40];
  const bool lone = !timed && columns.size() == 1;
  for (std::size_t r = 0; r < table.rows(); ++r) {
    first = true;
    if (timed) {
      out << table.time_index()[r];
      first = false;
    }
    for (const Column* c : columns) {
      if (!first) out << ',';
      first = false;
      const double v = (*c)[r];
      if (std::isnan(v)) {
        // A lone missing cell would make an empty line, which readers skip.
        if (lone) out << "nan";
        continue;
      }
      // The longest result, such as -1.7976931348623157e+308, takes 24 characters and fits the
      // buffer.
      std::snprintf(buffer, sizeof buffer, "%.17g", v);
      out << buffer;
    }
    out << '\n';
  }
}

Table read_csv_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  return read_csv(in);
}

}  // namespace corvantis::ta

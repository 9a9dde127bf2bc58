#pragma once
// Numeric comma-separated files with a header line: bar files and tables of
// reference indicator values. An empty cell (or "nan") is a missing value.
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "platform/ta/table.h"

namespace corvantis::ta {

// Reads the header and every row into a table whose columns keep the header's
// order; a column named "time" becomes the time index instead (whole seconds).
// Throws std::runtime_error naming the line for a row with the wrong number
// of cells, a cell that is not a number, a repeated or empty column name, or
// a file without a header.
Table read_csv(std::istream& in);
// The same from a file; throws std::runtime_error when it cannot be opened.
Table read_csv_file(const std::string& path);

// Writes the table in the same layout: "time" first when the table has a time
// index, then the columns; numbers with 17 significant digits (they read back
// to the same double), an empty cell for a missing value ("nan" where the
// cell would be the whole line).
void write_csv(std::ostream& out, const Table& table);

}  // namespace corvantis::ta

#pragma once
// libxlsxwriter writes a number cell's value with 16 significant digits, so
// 86.15 reads "86.15000000000001" in the sheet's text. Rewrites a workbook's
// sheets with every number in its shortest form that reads back as the same
// double ("86.15"), leaving every other part of the package as it was.
#include <string>

namespace corvantis::reports::detail {

// The workbook (an .xlsx package, as bytes) with its sheets' numbers in
// their shortest form. Throws std::runtime_error on a package it cannot read
// (not a zip, zip64, an entry that does not inflate).
std::string with_shortest_numbers(const std::string& xlsx);

// One sheet's XML with the text of every <v> element that is a number
// rewritten in its shortest form; other values (shared-string indexes are
// whole numbers and stay as they are, error texts) unchanged.
std::string shortest_cell_numbers(const std::string& sheet_xml);

}  // namespace corvantis::reports::detail

#pragma once
// Rows of comma-separated text as spreadsheet programs read them: a field is
// quoted only when it holds a comma, a double quote or a line break (inner
// quotes doubled), and every row ends with CR LF.
#include <string>
#include <vector>

namespace corvantis::common {

// One field, quoted when it needs to be.
std::string csv_field(const std::string& text);
// The fields joined by commas, followed by CR LF; no fields gives the line
// end alone.
std::string csv_row(const std::vector<std::string>& fields);

// Text from outside (a symbol, a terminal comment) made safe for a cell: a
// spreadsheet program would run text beginning with "=", "+", "-" or "@" as
// a formula, so such text gets a leading apostrophe.
std::string spreadsheet_text(const std::string& text);

}  // namespace corvantis::common

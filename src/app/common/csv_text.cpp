/*
 * Builds rows of comma-separated text: csv_row passes each field through csv_field, while
 * spreadsheet_text is left for the caller to apply first.
 */
#include "app/common/csv_text.h"

namespace corvantis::common {

std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    // An inner quote is doubled: a"b comes out as "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string csv_row(const std::vector<std::string>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ',';
    out += csv_field(fields[i]);
  }
  // A row of one empty field must still read back as one field.
  if (fields.size() == 1 && fields[0].empty()) out = "\"\"";
  out += "\r\n";
  return out;
}

std::string spreadsheet_text(const std::string& text) {
  // Only the first character counts: -5 becomes '-5, while a-5 stays as it is.
  if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@'))
    return "'" + text;
  return text;
}

}  // namespace corvantis::common

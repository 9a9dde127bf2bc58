#pragma once
// JSON-lines files of the decision logs: one record per line, in the compact
// form with ", " and ": " between members and every non-ASCII character
// escaped, appended to a daily file that only the user can read.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "app/common/time.h"

namespace corvantis::trading::position_intelligence {

// One line of text (no line break): members separated by ", ", keys by ": ",
// ASCII only, floats in their shortest round-trip form ("0.5", "1.0",
// "1e-05"), non-finite floats as NaN / Infinity / -Infinity.
std::string json_line(const nlohmann::ordered_json& value);

// "<stem>_<YYYY-MM-DD><ext>" in `folder`, the date being the UTC date of `when`.
std::filesystem::path daily_file(const std::filesystem::path& folder, const std::string& file_name,
                                 common::TimePoint when);

// Removes the daily files of `file_name` in `folder` (see daily_file) whose
// date lies `keep_days` or more days before the UTC date of `now`; returns
// how many went. Other files are left alone; a file that cannot be removed
// stays.
std::size_t prune_daily_files(const std::filesystem::path& folder, const std::string& file_name, int keep_days,
                              common::TimePoint now);

// Appends `line` and a line break, creating the file (0600) when missing.
// Throws std::runtime_error naming the file when it cannot be written.
void append_line(const std::filesystem::path& file, const std::string& line);

// A folder for logs: a relative one lies under ~/.corvantis. Created
// owner-only; throws std::runtime_error when it cannot be.
std::filesystem::path log_folder(const std::string& folder);

}  // namespace corvantis::trading::position_intelligence

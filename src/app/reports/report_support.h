#pragma once
// What the report writers share: paths, local time texts and file writes.
#include <optional>
#include <string>
#include <utility>

#include "app/common/time.h"

namespace corvantis::reports::detail {

// The path as the writers return it: doubled separators and "." segments
// dropped ("a//./b.csv" -> "a/b.csv"); a relative path stays relative.
std::string normalised_path(const std::string& filepath);
// Creates the folder that is to hold `filepath`, with its missing parents.
void make_parent_folders(const std::string& filepath);
// Replaces the file at `filepath` with `bytes` through a temporary file, so a
// failed write leaves the earlier file as it was.
void replace_file(const std::string& filepath, const std::string& bytes);

// After a large report the heap holds the writer's freed memory (a workbook
// of 100,000 trades leaves about 200 MB, a CSV file of them 45 MB): it goes
// back to the system, the part the program would keep for its indicators'
// reuse too (ta::give_back_free_heap).
void return_freed_heap();

// Local date-time texts: "2025-03-14", "2025-03-14 09:05", "2025-03-14 09:05:07".
std::string local_date(common::TimePoint t);
std::string local_minutes(common::TimePoint t);
std::string local_seconds(common::TimePoint t);

// The Period line's text: the period asked, as UTC dates, said so
// ("2024-07-03 to 2024-07-03 (UTC)"); without one, the trades' span in
// local dates ("2024-07-02 to 2024-07-04").
std::string period_text(common::TimePoint start, common::TimePoint end,
                        const std::optional<std::pair<common::TimePoint, common::TimePoint>>& asked);

}  // namespace corvantis::reports::detail

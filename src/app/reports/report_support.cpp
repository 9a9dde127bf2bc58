/*
 * Gives the report exports their common steps: preparing the target's folder, replacing the file
 * and turning times into text. An export calls make_parent_folders before it writes and
 * replace_file once its bytes are complete in memory. The functions keep no state between calls.
 * Times are shown in local time, except for a period that was asked for, which is shown in UTC.
 */
#include "app/reports/report_support.h"

#include <filesystem>

#include <fmt/format.h>

#include "app/common/json_file.h"
#include "platform/ta/heap.h"

namespace fs = std::filesystem;

namespace corvantis::reports::detail {

std::string normalised_path(const std::string& filepath) {
  return fs::path(filepath).lexically_normal().string();
}

void make_parent_folders(const std::string& filepath) {
  fs::path dir = fs::path(filepath).parent_path();
  // A bare file name has no parent path, and there is nothing to create then.
  if (!dir.empty()) fs::create_directories(dir);
}

void replace_file(const std::string& filepath, const std::string& bytes) {
  using P = fs::perms;
  // The finished file is readable by everyone and writable by its owner (mode 0644).
  common::write_text_atomic(filepath, bytes, P::owner_read | P::owner_write | P::group_read | P::others_read);
}

void return_freed_heap() { ta::give_back_free_heap(); }

std::string local_date(common::TimePoint t) { return common::iso_date(common::to_local(t)); }

std::string period_text(common::TimePoint start, common::TimePoint end,
                        const std::optional<std::pair<common::TimePoint, common::TimePoint>>& asked) {
  // Without an asked period the dates are those of the given start and end.
  if (!asked) return local_date(start) + " to " + local_date(end);
  const auto& [from, until] = *asked;
  // The period ends before `until`: its last day is the one of the instant
  // before (a period of whole days ends at a midnight).
  const common::TimePoint last = until > from ? until - std::chrono::milliseconds(1) : from;
  // An asked period from 1 March 00:00 to 1 April 00:00 UTC reads as 1 March to 31 March. An empty
  // or reversed one shows its start day twice.
  return common::iso_date(common::to_utc(from)) + " to " + common::iso_date(common::to_utc(last)) + " (UTC)";
}

std::string local_minutes(common::TimePoint t) {
  auto d = common::to_local(t);
  return fmt::format("{} {:02d}:{:02d}", common::iso_date(d), d.hour, d.minute);
}

std::string local_seconds(common::TimePoint t) {
  auto d = common::to_local(t);
  return fmt::format("{} {:02d}:{:02d}:{:02d}", common::iso_date(d), d.hour, d.minute, d.second);
}

}  // namespace corvantis::reports::detail

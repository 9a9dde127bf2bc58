/*
 * Turns ordered JSON values into single text lines and keeps them in one file per UTC day. A
 * record passes through json_line for its text and through append_line for the write, while
 * daily_file and log_folder supply the path. Pruning recognises its files purely by the name
 * pattern that daily_file builds, so the two must change together. Nothing is held between calls;
 * the state is in the file system.
 */
#include "app/trading/position_intelligence/json_lines.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/common/errno_text.h"
#include "app/common/paths.h"
#include "app/common/pytext.h"

namespace corvantis::trading::position_intelligence {

namespace {

// Written by hand because the library's compact dump puts no space after "," and ":", and its
// indented form breaks lines. Containers recurse; members keep the insertion order of
// ordered_json.
void write_value(const nlohmann::ordered_json& v, std::string& out) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ", ";
        first = false;
        // Dumping the key as a JSON string gives it quotes and escapes. The replace handler
        // substitutes invalid UTF-8 instead of throwing.
        out += nlohmann::ordered_json(key).dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
        out += ": ";
        write_value(item, out);
      }
      out += '}';
      return;
    }
    case nlohmann::ordered_json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        write_value(item, out);
      }
      out += ']';
      return;
    }
    // The library would write null for NaN and the infinities, so floats take their own path.
    case nlohmann::ordered_json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isnan(d)) out += "NaN";
      else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
      else out += common::float_repr(d);
      return;
    }
    default:
      // A line break inside a string comes out as an escape here, which keeps the record on one
      // line.
      out += v.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
  }
}

// "YYYY-MM-DD" by its shape.
bool is_iso_date(const std::string& text) {
  if (text.size() != 10) return false;
  // Checks digits and hyphens only, so a month of 99 passes. The cast matters because isdigit is
  // undefined for negative char values.
  for (std::size_t i = 0; i < text.size(); ++i)
    if (i == 4 || i == 7 ? text[i] != '-' : !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

}  // namespace

std::string json_line(const nlohmann::ordered_json& value) {
  std::string out;
  write_value(value, out);
  return out;
}

std::filesystem::path daily_file(const std::filesystem::path& folder, const std::string& file_name,
                                 common::TimePoint when) {
  std::filesystem::path name(file_name);
  // "picks.log" gives "picks_<date>.log"; just the last extension moves behind the date.
  std::string dated = name.stem().string() + "_" + common::iso_date(common::to_utc(when)) + name.extension().string();
  return folder / dated;
}

std::size_t prune_daily_files(const std::filesystem::path& folder, const std::string& file_name, int keep_days,
                              common::TimePoint now) {
  const std::filesystem::path name(file_name);
  const std::string prefix = name.stem().string() + "_";
  const std::string suffix = name.extension().string();
  // Dates as ISO text order as the days do.
  const std::string oldest_kept =
      common::iso_date(common::to_utc(now - std::chrono::hours(24) * (keep_days - 1)));
  std::size_t removed = 0;
  // With the error code, a folder that cannot be opened gives an empty iteration and a result of
  // 0.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string file = entry.path().filename().string();
    // The exact length is tested first, so the suffix offset cannot underflow, and
    // "picks_old_<date>.log" is not taken for a file of "picks.log".
    if (file.size() != prefix.size() + 10 + suffix.size() || file.rfind(prefix, 0) != 0 ||
        file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    const std::string date = file.substr(prefix.size(), 10);
    // With keep_days 1 the cut-off is today, so yesterday's file goes; with 7 it lies six days
    // back.
    if (!is_iso_date(date) || date >= oldest_kept) continue;
    std::error_code gone;
    if (entry.is_regular_file(gone) && std::filesystem::remove(entry.path(), gone)) ++removed;
  }
  return removed;
}

void append_line(const std::filesystem::path& file, const std::string& line) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error(fmt::format("cannot write {}: {}", file.string(), common::errno_text(errno)));
  // Joined into one buffer so that the record and its line break normally go out in a single
  // write.
  std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      throw std::runtime_error(fmt::format("cannot write {}: {}", file.string(), common::errno_text(err)));
    }
    // A write may take just part of the text; the loop sends the rest.
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0)
    throw std::runtime_error(fmt::format("cannot write {}: {}", file.string(), common::errno_text(errno)));
}

std::filesystem::path log_folder(const std::string& folder) {
  std::filesystem::path p(folder);
  if (p.is_relative()) p = common::user_dir() / p;
  common::ensure_private_dir(p);
  return p;
}

}  // namespace corvantis::trading::position_intelligence

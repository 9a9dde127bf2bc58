#pragma once
// JSON documents kept in files: read whole, written whole and atomically
// (temporary file, flush, rename), so a crash mid-write leaves the old file.
// A missing file reads as an empty document; one that cannot be parsed is
// moved aside with a warning, never overwritten silently.
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvantis::common {

using OrderedJson = nlohmann::ordered_json;

struct JsonWriteOptions {
  int indent = 2;              // -1: compact on one line
  bool ensure_ascii = true;    // non-ASCII as \uXXXX
  bool final_newline = false;
  bool bare_nonfinite = false; // NaN and +-inf as the bare tokens NaN, Infinity, -Infinity
  std::filesystem::perms mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
};

enum class JsonLoadStatus { Ok, Missing, Unreadable };

struct JsonLoadResult {
  OrderedJson doc;               // null when the file was missing or unreadable
  JsonLoadStatus status = JsonLoadStatus::Missing;
  std::filesystem::path moved_to;  // where an unreadable file was moved
  std::string error;               // why it could not be read

  bool ok() const { return status == JsonLoadStatus::Ok; }
};

// No file of ours nests this deep; input that does is refused before
// anything recurses on it.
inline constexpr int kMaxJsonDepth = 256;
// Throws std::runtime_error naming `source` when `text` nests arrays and
// objects deeper than kMaxJsonDepth.
void check_json_depth(std::string_view text, const std::string& source);

// Reads a document. Bare NaN/Infinity tokens are accepted. An unparseable
// file (or one nested deeper than kMaxJsonDepth) is renamed to
// "<name>.corrupt-<UTC stamp>" beside it. Temporaries that interrupted writes
// of this file left behind are removed.
JsonLoadResult load_json_file(const std::filesystem::path& path);

// A free name beside `path` for a file that could not be used:
// "<name>.corrupt-<UTC stamp>" (with "-1", "-2", ... when taken).
std::filesystem::path aside_path(const std::filesystem::path& path);

// Renames a file that cannot be used to "<name>.corrupt-<UTC stamp>" beside
// it (a number is added when that name is taken), so that nothing is ever
// written over it. Returns the new path, or an empty path when the rename
// failed and the file stays where it is.
std::filesystem::path set_file_aside(const std::filesystem::path& path);

// The document, or `fallback` when missing or unreadable.
OrderedJson load_json_or(const std::filesystem::path& path, OrderedJson fallback);

// Serialises as the stored files expect (2-space indent, \uXXXX escapes).
std::string dump_json(const OrderedJson& doc, const JsonWriteOptions& opts = {});

// Writes atomically; creates the parent folder. Throws std::runtime_error on
// failure, with the old file untouched. Temporaries that interrupted writes
// of this file left behind are removed.
void write_json_atomic(const std::filesystem::path& path, const OrderedJson& doc,
                       const JsonWriteOptions& opts = {});
// Same for raw text (CSV, JSON lines, ...).
void write_text_atomic(const std::filesystem::path& path, const std::string& text,
                       std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                     std::filesystem::perms::owner_write);

// Syncs a folder, so that the names of files created, renamed or removed in
// it survive a crash ("" is the working folder).
void sync_folder(const std::filesystem::path& dir);

// Removes "<file>.tmp-<pid>-<n>" temporaries whose writer is gone (a process
// that no longer runs, or a write of this process that has ended).
void remove_stale_temporaries(const std::filesystem::path& path);

// One mutex per file path, so that every load-change-save of the same file is
// serialised across threads.
std::mutex& file_mutex(const std::filesystem::path& path);

// Load, change and save under the file's mutex. `change` returns false to
// leave the file as it is. Throws std::runtime_error, without writing, when
// the file exists but could not be read and was not moved aside.
bool update_json_file(const std::filesystem::path& path,
                      const std::function<bool(OrderedJson&)>& change,
                      const JsonWriteOptions& opts = {});

namespace test_hooks {
// Called after part of the temporary file has been written; a test makes it
// throw to play a crash in the middle of a write.
void set_partial_write_hook(std::function<void()> hook);
}

}  // namespace corvantis::common

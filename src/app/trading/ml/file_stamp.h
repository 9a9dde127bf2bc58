#pragma once
// What the file system tells of a file, kept to see later whether the file
// is still the one that was read.
//
// The times of a file are only as fine as the file system's clock (a few
// milliseconds on most, whole seconds on some): a file rewritten with the
// same size within one tick of that clock keeps its times. A stamp taken
// that soon after a change therefore also keeps the file's bytes and
// compares them, until the file's times lie far enough in the past that any
// later change must show in them.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace corvantis::trading::ml {

struct FileStamp {
  bool exists = false;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  // Moves with any change: also one that sets the modification time back,
  // or a rename of another file over this one.
  std::int64_t ctime_ns = 0;
  // The bytes, while the times may not yet tell a rewrite apart.
  std::shared_ptr<const std::string> content;

  bool same_metadata(const FileStamp& other) const {
    return exists == other.exists && size == other.size && mtime_ns == other.mtime_ns && ctime_ns == other.ctime_ns;
  }
};

// How far a file's times must lie behind the clock to be trusted.
inline constexpr std::chrono::seconds kFileTimesSettle{2};

// The file's stamp as of `now` (the system's clock, which stamps the files).
FileStamp stamp_file(const std::filesystem::path& path,
                     std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Whether `path` is still the file `stamp` describes: the same metadata and,
// when the stamp kept them, the same bytes. A stamp whose file's times have
// settled since drops the bytes it kept.
bool still_the_same(FileStamp& stamp, const std::filesystem::path& path,
                    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace corvantis::trading::ml

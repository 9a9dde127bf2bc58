#include "app/trading/ml/file_stamp.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

namespace corvantis::trading::ml {
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}

FileStamp metadata_of(const fs::path& path) {
  FileStamp s;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.mtime_ns = nanoseconds(st.st_mtim);
  s.ctime_ns = nanoseconds(st.st_ctim);
  return s;
}

// Whether a change to the file now would have to show in its times.
bool settled(const FileStamp& s, std::chrono::system_clock::time_point now) {
  const std::int64_t limit =
      std::chrono::duration_cast<std::chrono::nanoseconds>((now - kFileTimesSettle).time_since_epoch()).count();
  return s.mtime_ns < limit && s.ctime_ns < limit;
}

// The file's bytes; none when it cannot be read.
std::shared_ptr<const std::string> bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  auto bytes = std::make_shared<std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) return nullptr;
  return bytes;
}

}  // namespace

FileStamp stamp_file(const fs::path& path, std::chrono::system_clock::time_point now) {
  FileStamp s = metadata_of(path);
  if (s.exists && !settled(s, now)) {
    s.content = bytes_of(path);
    // A file that cannot be read now is compared by its metadata alone; its
    // read fails too and is tried again once the file changes.
  }
  return s;
}

bool still_the_same(FileStamp& stamp, const fs::path& path, std::chrono::system_clock::time_point now) {
  const FileStamp current = metadata_of(path);
  if (!current.same_metadata(stamp)) return false;
  if (!stamp.content) return true;
  const auto bytes = bytes_of(path);
  if (!bytes || *bytes != *stamp.content) return false;
  if (settled(current, now)) stamp.content.reset();
  return true;
}

}  // namespace corvantis::trading::ml

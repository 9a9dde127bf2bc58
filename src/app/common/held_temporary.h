#pragma once
// A temporary file beside a target that a write of this process holds.
#include <filesystem>

namespace corvantis::common {

// A temporary beside `target` ("<name>.tmp-<pid>-<n>", a name no other
// temporary of this process has) that a write of this process holds:
// remove_stale_temporaries (json_file.h) leaves it alone while it is held.
// The file, when there is one, goes with the holder. Every writer that
// stages a file beside its target takes its temporary here, so that no
// write takes another's for the leftover of an interrupted write.
class HeldTemporary {
 public:
  explicit HeldTemporary(const std::filesystem::path& target);
  ~HeldTemporary();
  HeldTemporary(const HeldTemporary&) = delete;
  HeldTemporary& operator=(const HeldTemporary&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace corvantis::common

#pragma once
// One running copy of the program per home folder. Two copies on the same
// ~/.corvantis would trade the same accounts and overwrite each other's
// files, so the first start holds an advisory lock on a file in that folder
// for as long as it runs; the operating system drops the lock with the
// process, however it ends, so a crash never leaves a stale lock behind.
#include <filesystem>
#include <optional>
#include <string>

namespace corvantis::common {

class InstanceLock {
 public:
  enum class Outcome {
    Held,       // this process holds the lock now
    Taken,      // another running process holds it
    Unchecked,  // the lock file could not be used; nothing is known
  };

  // Takes the lock of `folder` (created owner-only when missing) through the
  // file "corvantis.lock" in it, and writes this process's id into that file.
  static InstanceLock acquire(const std::filesystem::path& folder);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  // Releases the lock.
  ~InstanceLock();

  Outcome outcome() const { return outcome_; }
  const std::filesystem::path& folder() const { return folder_; }
  // Taken: the id of the process that holds it, when its file names one.
  std::optional<long> holder() const { return holder_; }
  // Unchecked: why.
  const std::string& error() const { return error_; }

  // "Corvantis is already running for the home folder <folder> (process
  // <id>). ..." for a lock that another process holds.
  std::string refusal_text() const;

 private:
  InstanceLock() = default;

  Outcome outcome_ = Outcome::Unchecked;
  std::filesystem::path folder_;
  std::optional<long> holder_;
  std::string error_;
  int fd_ = -1;
};

}  // namespace corvantis::common

/*
 * Takes and holds an flock on a file in the home folder and reports the result as an outcome. The
 * lock lasts as long as the descriptor in fd_ stays open: acquire stores it there only on success,
 * moves hand it on, and the destructor or a move assignment closes it. An early return leaves the
 * outcome at Unchecked with a reason in error_, except when another holder makes it Taken.
 */
#include "app/common/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "app/common/errno_text.h"
#include "app/common/paths.h"

namespace corvantis::common {

namespace {
std::optional<long> read_pid(int fd) {
  char buffer[32] = {};
  // One byte stays zero so that strtol finds an end; "4321\n" gives 4321, and an empty file gives
  // nothing.
  const ssize_t n = ::pread(fd, buffer, sizeof(buffer) - 1, 0);
  if (n <= 0) return std::nullopt;
  char* end = nullptr;
  const long pid = std::strtol(buffer, &end, 10);
  if (end == buffer || pid <= 0) return std::nullopt;
  return pid;
}
}  // namespace

InstanceLock InstanceLock::acquire(const std::filesystem::path& folder) {
  InstanceLock lock;
  lock.folder_ = folder;
  try {
    ensure_private_dir(folder);
  } catch (const std::exception& e) {
    lock.error_ = e.what();
    return lock;
  }
  const std::filesystem::path file = folder / "corvantis.lock";
  // Opened without O_TRUNC, which would wipe the holder's id before the lock is known to be free.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    lock.error_ = "cannot open " + file.string() + ": " + errno_text(errno);
    return lock;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, since the calls below may change errno.
    const int err = errno;
    if (err == EWOULDBLOCK) {
      lock.outcome_ = Outcome::Taken;
      lock.holder_ = read_pid(fd);
    } else {
      lock.error_ = "cannot lock " + file.string() + ": " + errno_text(err);
    }
    ::close(fd);
    return lock;
  }
  // The id is for the message of a second start; the lock itself is what
  // counts, so a failed write changes nothing.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] const auto written = ::pwrite(fd, pid.data(), pid.size(), 0);
  }
  lock.fd_ = fd;
  lock.outcome_ = Outcome::Held;
  return lock;
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : outcome_(other.outcome_),
      folder_(std::move(other.folder_)),
      holder_(other.holder_),
      error_(std::move(other.error_)),
      fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    outcome_ = other.outcome_;
    folder_ = std::move(other.folder_);
    holder_ = other.holder_;
    error_ = std::move(other.error_);
    // Leaves other with -1, so that its destructor does not close the descriptor now owned here.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::string InstanceLock::refusal_text() const {
  std::string text = "Corvantis is already running for the home folder " + folder_.string();
  if (holder_) text += " (process " + std::to_string(*holder_) + ")";
  return text + ". Only one copy can use a home folder at a time: switch to its window, or close it before "
                "starting again.";
}

}  // namespace corvantis::common

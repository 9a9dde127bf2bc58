#include "app/common/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace corvantis::common {

bool is_installed() {
#ifdef CORVANTIS_INSTALLED
  return true;
#else
  return false;
#endif
}

const char* run_mode_name() { return is_installed() ? "installed" : "development"; }

fs::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  // getpwuid_r, not getpwuid: the record is ours, not one shared by every thread.
  passwd record{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(getuid(), &record, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
    return fs::path(found->pw_dir);
  return fs::current_path();
}

void ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  // One look at a folder that is already there and private: the folders of
  // the program's files are asked for on every pass.
  if (const fs::file_status st = fs::status(dir, ec);
      fs::is_directory(st) && (st.permissions() & fs::perms::mask) == fs::perms::owner_all)
    return;
  if (!fs::exists(dir, ec)) {
    // Every folder created on the way is private too (for example
    // ~/.corvantis when ~/.corvantis/logs is the first one asked for);
    // folders that already exist keep their permissions.
    std::vector<fs::path> missing;
    for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
      missing.push_back(p);
      if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error(fmt::format("cannot create folder {}: {}", it->string(),
                                             std::generic_category().message(errno)));
    }
  }
  if (!fs::is_directory(dir, ec))
    throw std::runtime_error(fmt::format("{} exists and is not a folder", dir.string()));
  ::chmod(dir.c_str(), 0700);
}

fs::path user_dir() {
  fs::path dir = home_dir() / ".corvantis";
  ensure_private_dir(dir);
  return dir;
}

fs::path user_subdir(const std::string& name) {
  fs::path dir = user_dir() / name;
  ensure_private_dir(dir);
  return dir;
}

fs::path executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path();
  return exe.parent_path();
}

fs::path app_dir() {
#ifdef CORVANTIS_SOURCE_ROOT
  if (!is_installed()) return fs::path(CORVANTIS_SOURCE_ROOT);
#endif
  return executable_dir();
}

bool is_plain_file_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

bool is_inside(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  fs::path r = fs::weakly_canonical(fs::absolute(root, ec), ec);
  auto pi = p.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
    if (ri->empty()) continue;
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

}  // namespace corvantis::common

#pragma once
// Where the program keeps its files, and how it was built.
#include <filesystem>
#include <string>

namespace corvantis::common {

// True in the installed program, false in a development build.
bool is_installed();
// "installed" or "development".
const char* run_mode_name();

// The user's home folder ($HOME, else the password database).
std::filesystem::path home_dir();
// ~/.corvantis, created owner-only (0700) when missing.
std::filesystem::path user_dir();
// A folder under ~/.corvantis ("logs", "accounts", "updates", ...), created
// owner-only.
std::filesystem::path user_subdir(const std::string& name);
// Creates the folder and its missing parents with mode 0700; tightens an
// existing folder to 0700. Throws std::runtime_error on failure.
void ensure_private_dir(const std::filesystem::path& dir);

// The folder of the running executable.
std::filesystem::path executable_dir();
// The program's own folder: the executable's folder when installed, the
// source root in a development build.
std::filesystem::path app_dir();

// True when `name` is a plain file name: no folder part, not "." or "..".
bool is_plain_file_name(const std::string& name);
// True when `path`, made absolute and normalised, lies inside `root`.
bool is_inside(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace corvantis::common

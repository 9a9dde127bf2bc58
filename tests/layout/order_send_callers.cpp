// Only the order road sends orders: every opening, close, partial close and
// stop change reaches the terminal through the order road, where the gate
// and the lost-answer rule stand. A use of order_send anywhere else in the
// program's code (the terminal's own implementations aside) would be an
// order past them.
//
// The check reads what the compiler reads: each translation unit of the
// scope is preprocessed with its own command from the build's compile
// database, and every use of the name order_send that comes out (a call on
// one line or split over several, a member pointer, a macro's expansion, a
// header or an .inl file included from anywhere) is named by the file and
// line it comes from. Comments and text in quotes are not uses.
//
//   order_send_callers COMPILE_DB SCOPE ROAD [--allow FOLDER]... [--expect FILE]...
//
// SCOPE: the folder whose translation units are read and whose files may not
// use the name; ROAD: the one file of it that may (it must, or the check
// would be reading nothing); --allow: folders of it that may too (the
// terminal's implementations). With --expect the check passes only when the
// files that use the name are exactly those given: a check of the check.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

extern char** environ;

namespace {

constexpr const char* kName = "order_send";

// A compile command split as a POSIX shell would split it.
std::vector<std::string> split_command(const std::string& command) {
  std::vector<std::string> out;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c == '\\' && i + 1 < command.size()) {
      word += command[++i];
      in_word = true;
    } else if (c == '\'') {
      const auto end = command.find('\'', i + 1);
      word += command.substr(i + 1, end - i - 1);
      i = end == std::string::npos ? command.size() : end;
      in_word = true;
    } else if (c == '"') {
      for (++i; i < command.size() && command[i] != '"'; ++i) {
        if (command[i] == '\\' && i + 1 < command.size()) ++i;
        word += command[i];
      }
      in_word = true;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) out.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) out.push_back(word);
  return out;
}

// The command that writes the unit preprocessed to standard output.
std::vector<std::string> preprocess_command(const std::vector<std::string>& compile) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < compile.size(); ++i) {
    const std::string& a = compile[i];
    if (a == "-o" || a == "-MF" || a == "-MT" || a == "-MQ") {
      ++i;
      continue;
    }
    if (a == "-c" || a == "-MD" || a == "-MMD" || a == "-Winvalid-pch") continue;
    out.push_back(a);
  }
  out.push_back("-E");
  return out;
}

// Runs `args` in `dir`; its standard output, or none when it failed.
std::optional<std::string> run(const std::vector<std::string>& args, const fs::path& dir, std::string& error) {
  int out[2];
  if (::pipe(out) != 0) {
    error = "no pipe";
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv.front(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    error = "could not start " + args.front();
    return std::nullopt;
  }
  std::string text;
  char buffer[1 << 16];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = "the preprocessor failed (status " + std::to_string(status) + ")";
    return std::nullopt;
  }
  return text;
}

bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Whether `line` uses the name outside quotes.
bool uses_name(const std::string& line) {
  const std::string name = kName;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"' || c == '\'') {
      // A raw string's delimiters are not followed: one that holds the name
      // is reported, which errs on the safe side.
      for (++i; i < line.size() && line[i] != c; ++i)
        if (line[i] == '\\') ++i;
      continue;
    }
    if (line.compare(i, name.size(), name) == 0 && (i == 0 || !ident_char(line[i - 1])) &&
        (i + name.size() >= line.size() || !ident_char(line[i + name.size()])))
      return true;
  }
  return false;
}

struct Finding {
  std::string file;
  long line;
};

bool inside(const fs::path& file, const fs::path& folder) {
  const auto rel = file.lexically_relative(folder);
  return !rel.empty() && *rel.begin() != "..";
}

class Check {
 public:
  Check(fs::path scope, fs::path road, std::vector<fs::path> allowed)
      : scope_(std::move(scope)), road_(std::move(road)), allowed_(std::move(allowed)) {}

  // Reads one unit's preprocessed text.
  void read(const std::string& text, const fs::path& dir) {
    std::string file;
    long line = 0;
    std::size_t start = 0;
    while (start < text.size()) {
      auto end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string l = text.substr(start, end - start);
      start = end + 1;
      // A line marker: # <line> "<file>" <flags>
      if (l.size() > 2 && l[0] == '#' && l[1] == ' ' && std::isdigit(static_cast<unsigned char>(l[2]))) {
        line = std::stol(l.substr(2));
        const auto q = l.find('"');
        const auto q2 = l.rfind('"');
        if (q != std::string::npos && q2 > q) file = l.substr(q + 1, q2 - q - 1);
        continue;
      }
      if (uses_name(l)) note(file, line, dir);
      ++line;
    }
  }

  void note(const std::string& file, long line, const fs::path& dir) {
    const fs::path where = resolve(file, dir);
    std::lock_guard lock(mutex_);
    if (where == road_) {
      ++road_uses_;
      return;
    }
    if (!inside(where, scope_)) return;
    for (const auto& a : allowed_)
      if (inside(where, a)) return;
    findings_.insert({where.string(), line});
  }

  fs::path resolve(const std::string& file, const fs::path& dir) {
    {
      std::lock_guard lock(mutex_);
      if (const auto it = resolved_.find(file); it != resolved_.end()) return it->second;
    }
    fs::path p(file);
    if (p.is_relative()) p = dir / p;
    std::error_code ec;
    // The include roots are links to the source folders.
    fs::path real = fs::weakly_canonical(p, ec);
    if (ec) real = p.lexically_normal();
    std::lock_guard lock(mutex_);
    resolved_[file] = real;
    return real;
  }

  std::set<std::pair<std::string, long>> findings() const { return findings_; }
  int road_uses() const { return road_uses_; }

 private:
  fs::path scope_, road_;
  std::vector<fs::path> allowed_;
  std::mutex mutex_;
  std::map<std::string, fs::path> resolved_;
  std::set<std::pair<std::string, long>> findings_;
  int road_uses_ = 0;
};

fs::path canonical_or(const fs::path& p) {
  std::error_code ec;
  auto c = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: order_send_callers COMPILE_DB SCOPE ROAD [--allow FOLDER]... [--expect FILE]...\n";
    return 2;
  }
  const fs::path db = argv[1];
  const fs::path scope = canonical_or(argv[2]);
  const fs::path road = canonical_or(argv[3]);
  std::vector<fs::path> allowed;
  std::set<std::string> expected;
  bool expecting = false;
  for (int i = 4; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--allow") {
      allowed.push_back(canonical_or(argv[i + 1]));
    } else if (flag == "--expect") {
      expected.insert(canonical_or(argv[i + 1]).string());
      expecting = true;
    } else {
      std::cerr << "unknown argument " << flag << "\n";
      return 2;
    }
  }
  nlohmann::json units;
  try {
    std::ifstream in(db);
    units = nlohmann::json::parse(in);
  } catch (const std::exception& e) {
    std::cerr << db << " not readable: " << e.what() << "\n";
    return 2;
  }
  struct Unit {
    fs::path dir, file;
    std::vector<std::string> args;
  };
  std::vector<Unit> todo;
  std::set<std::string> seen;
  for (const auto& u : units) {
    Unit unit;
    unit.dir = u.at("directory").get<std::string>();
    unit.file = canonical_or(fs::path(u.at("file").get<std::string>()).is_relative()
                                 ? unit.dir / u.at("file").get<std::string>()
                                 : fs::path(u.at("file").get<std::string>()));
    if (!inside(unit.file, scope) || !seen.insert(unit.file.string()).second) continue;
    if (std::any_of(allowed.begin(), allowed.end(), [&](const fs::path& a) { return inside(unit.file, a); })) continue;
    unit.args = u.contains("arguments") ? u.at("arguments").get<std::vector<std::string>>()
                                        : split_command(u.at("command").get<std::string>());
    unit.args = preprocess_command(unit.args);
    todo.push_back(std::move(unit));
  }
  Check check(scope, road, allowed);
  std::atomic<std::size_t> next{0};
  std::mutex errors_mutex;
  std::vector<std::string> errors;
  auto worker = [&] {
    for (std::size_t i; (i = next++) < todo.size();) {
      std::string error;
      const auto text = run(todo[i].args, todo[i].dir, error);
      if (!text) {
        std::lock_guard lock(errors_mutex);
        errors.push_back(todo[i].file.string() + ": " + error);
        continue;
      }
      check.read(*text, todo[i].dir);
    }
  };
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) workers.emplace_back(worker);
  for (auto& w : workers) w.join();

  for (const auto& e : errors) std::cerr << "not read: " << e << "\n";
  std::set<std::string> files;
  for (const auto& [file, line] : check.findings()) {
    files.insert(file);
    if (!expecting) std::cerr << file << ":" << line << ": uses " << kName << " past the order road\n";
  }
  std::cout << todo.size() << " translation units read; " << road.filename().string() << " uses " << kName << " "
            << check.road_uses() << " time(s)\n";
  if (todo.empty() || !errors.empty()) return 1;
  if (check.road_uses() == 0) {
    std::cerr << road << " does not use " << kName << ": the check reads nothing, or the road moved\n";
    return 1;
  }
  if (expecting) {
    for (const auto& f : files) std::cout << "found: " << f << "\n";
    if (files != expected) {
      std::cerr << "the uses found are not those expected\n";
      return 1;
    }
    return 0;
  }
  if (!files.empty()) {
    std::cerr << files.size() << " file(s) use " << kName << " outside the order road\n";
    return 1;
  }
  std::cout << kName << " is used by the order road alone\n";
  return 0;
}

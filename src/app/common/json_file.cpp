#include "app/common/json_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "app/common/logging.h"
#include "app/common/time.h"

namespace fs = std::filesystem;

namespace corvantis::common {

namespace {
std::mutex g_hook_mutex;
std::function<void()> g_partial_write_hook;

// Sentinels that stand for non-finite numbers while nlohmann serialises;
// swapped for the bare tokens afterwards.
constexpr const char* kNaN = "\x1f" "corvantis:NaN\x1f";
constexpr const char* kInf = "\x1f" "corvantis:Infinity\x1f";
constexpr const char* kNegInf = "\x1f" "corvantis:-Infinity\x1f";

void replace_nonfinite(OrderedJson& j) {
  if (j.is_number_float()) {
    double d = j.get<double>();
    if (std::isnan(d)) j = kNaN;
    else if (std::isinf(d)) j = d > 0 ? kInf : kNegInf;
  } else if (j.is_structured()) {
    for (auto& child : j) replace_nonfinite(child);
  }
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

std::string quoted_sentinel(const char* sentinel, bool ensure_ascii) {
  // How nlohmann writes the sentinel string (the 0x1f control characters are
  // always escaped as \u001f).
  OrderedJson j = sentinel;
  return j.dump(-1, ' ', ensure_ascii);
}

// Bare NaN / Infinity tokens are not JSON, but files written by other tools
// (and by us, where a file asks for them) hold them. Outside of strings they
// become sentinel strings for the parser and numbers again afterwards.
std::string neutralise_bare_tokens(const std::string& text, bool& changed) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  changed = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      out += c;
      continue;
    }
    auto starts = [&](const char* tok) { return text.compare(i, std::strlen(tok), tok) == 0; };
    if (starts("-Infinity")) {
      out += quoted_sentinel(kNegInf, false);
      i += 8;
      changed = true;
    } else if (starts("Infinity")) {
      out += quoted_sentinel(kInf, false);
      i += 7;
      changed = true;
    } else if (starts("NaN")) {
      out += quoted_sentinel(kNaN, false);
      i += 2;
      changed = true;
    } else {
      out += c;
    }
  }
  return out;
}

void restore_nonfinite(OrderedJson& j) {
  if (j.is_string()) {
    const auto& s = j.get_ref<const std::string&>();
    if (s == kNaN) j = std::numeric_limits<double>::quiet_NaN();
    else if (s == kInf) j = std::numeric_limits<double>::infinity();
    else if (s == kNegInf) j = -std::numeric_limits<double>::infinity();
  } else if (j.is_structured()) {
    for (auto& child : j) restore_nonfinite(child);
  }
}

std::string utc_stamp() {
  auto d = to_utc(now());
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}", d.year, d.month, d.day, d.hour,
                     d.minute, d.second);
}

void fsync_dir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}
}  // namespace

namespace test_hooks {
void set_partial_write_hook(std::function<void()> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_partial_write_hook = std::move(hook);
}
}  // namespace test_hooks

std::mutex& file_mutex(const fs::path& path) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> registry;
  std::error_code ec;
  fs::path key = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) key = path;
  std::lock_guard lock(registry_mutex);
  auto& slot = registry[key.string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

fs::path aside_path(const fs::path& path) {
  std::error_code ec;
  fs::path aside = path;
  aside += ".corrupt-" + utc_stamp();
  for (int i = 1; fs::exists(aside, ec); ++i) {
    aside = path;
    aside += fmt::format(".corrupt-{}-{}", utc_stamp(), i);
  }
  return aside;
}

JsonLoadResult load_json_file(const fs::path& path) {
  JsonLoadResult result;
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    result.status = JsonLoadStatus::Missing;
    return result;
  }
  std::ifstream in;
  if (fs::is_regular_file(path, ec)) in.open(path, std::ios::binary);
  std::stringstream buf;
  if (in) buf << in.rdbuf();
  if (!in.is_open() || in.bad()) {
    // Present but not readable (permissions, a folder in its place): leave it
    // where it is, the caller learns that it cannot be used.
    result.status = JsonLoadStatus::Unreadable;
    result.error = fmt::format("cannot read {}", path.string());
    return result;
  }
  std::string text = buf.str();
  try {
    result.doc = OrderedJson::parse(text);
    result.status = JsonLoadStatus::Ok;
    return result;
  } catch (const std::exception& first) {
    bool changed = false;
    std::string fixed = neutralise_bare_tokens(text, changed);
    if (changed) {
      try {
        result.doc = OrderedJson::parse(fixed);
        restore_nonfinite(result.doc);
        result.status = JsonLoadStatus::Ok;
        return result;
      } catch (const std::exception&) {
      }
    }
    result.error = first.what();
  }
  result.status = JsonLoadStatus::Unreadable;
  result.moved_to = set_file_aside(path);
  get_logger("app.common.json_file")
      ->warn("[WARN] {} could not be parsed ({}); {}", path.string(), result.error,
             result.moved_to.empty() ? "it could not be moved aside and stays where it is"
                                     : "moved aside to " + result.moved_to.filename().string());
  return result;
}

fs::path set_file_aside(const fs::path& path) {
  std::error_code ec;
  fs::path aside = aside_path(path);
  fs::rename(path, aside, ec);
  return ec ? fs::path() : aside;
}

OrderedJson load_json_or(const fs::path& path, OrderedJson fallback) {
  auto r = load_json_file(path);
  return r.ok() ? std::move(r.doc) : std::move(fallback);
}

std::string dump_json(const OrderedJson& doc, const JsonWriteOptions& opts) {
  std::string out;
  if (opts.bare_nonfinite) {
    OrderedJson copy = doc;
    replace_nonfinite(copy);
    out = copy.dump(opts.indent, ' ', opts.ensure_ascii, OrderedJson::error_handler_t::replace);
    replace_all(out, quoted_sentinel(kNaN, opts.ensure_ascii), "NaN");
    replace_all(out, quoted_sentinel(kInf, opts.ensure_ascii), "Infinity");
    replace_all(out, quoted_sentinel(kNegInf, opts.ensure_ascii), "-Infinity");
  } else {
    out = doc.dump(opts.indent, ' ', opts.ensure_ascii, OrderedJson::error_handler_t::replace);
  }
  if (opts.final_newline) out += '\n';
  return out;
}

void write_text_atomic(const fs::path& path, const std::string& text, fs::perms mode) {
  std::error_code ec;
  fs::path dir = path.parent_path();
  if (!dir.empty()) fs::create_directories(dir, ec);
  static std::atomic<unsigned> counter{0};
  fs::path tmp = path;
  tmp += fmt::format(".tmp-{}-{}", ::getpid(), counter++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                  static_cast<mode_t>(mode));
  if (fd < 0)
    throw std::runtime_error(fmt::format("cannot write {}: {}", path.string(), std::strerror(errno)));
  auto fail = [&](const std::string& why) {
    ::close(fd);
    fs::remove(tmp, ec);
    throw std::runtime_error(fmt::format("cannot write {}: {}", path.string(), why));
  };
  std::size_t half = text.size() / 2;
  std::size_t done = 0;
  bool hooked = false;
  while (done < text.size()) {
    std::size_t chunk = text.size() - done;
    if (!hooked && done < half) chunk = half - done;
    ssize_t n = ::write(fd, text.data() + done, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
    if (!hooked && done >= half) {
      hooked = true;
      std::function<void()> hook;
      {
        std::lock_guard lock(g_hook_mutex);
        hook = g_partial_write_hook;
      }
      if (hook) {
        try {
          hook();
        } catch (const std::exception& e) {
          fail(e.what());
        }
      }
    }
  }
  if (::fsync(fd) != 0) fail(std::strerror(errno));
  ::fchmod(fd, static_cast<mode_t>(mode));
  if (::close(fd) != 0) {
    fs::remove(tmp, ec);
    throw std::runtime_error(fmt::format("cannot write {}: {}", path.string(), std::strerror(errno)));
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    throw std::runtime_error(fmt::format("cannot replace {}: {}", path.string(), ec.message()));
  }
  fsync_dir(dir);
}

void write_json_atomic(const fs::path& path, const OrderedJson& doc, const JsonWriteOptions& opts) {
  write_text_atomic(path, dump_json(doc, opts), opts.mode);
}

bool update_json_file(const fs::path& path, const std::function<bool(OrderedJson&)>& change,
                      const JsonWriteOptions& opts) {
  std::lock_guard lock(file_mutex(path));
  auto loaded = load_json_file(path);
  // A file that could not be read and is still in place is never written
  // over: what it holds would be lost.
  if (loaded.status == JsonLoadStatus::Unreadable && loaded.moved_to.empty())
    throw std::runtime_error(fmt::format("{} could not be read and is left as it is: {}", path.string(),
                                         loaded.error));
  OrderedJson doc = loaded.ok() ? std::move(loaded.doc) : OrderedJson();
  if (!change(doc)) return false;
  write_json_atomic(path, doc, opts);
  return true;
}

}  // namespace corvantis::common

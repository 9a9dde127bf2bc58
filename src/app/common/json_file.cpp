#include "app/common/json_file.h"

#include "app/common/held_temporary.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "app/common/errno_text.h"
#include "app/common/logging.h"
#include "app/common/time.h"

namespace fs = std::filesystem;

namespace corvantis::common {

namespace {
std::mutex g_hook_mutex;
std::function<void()> g_partial_write_hook;

// Sentinels stand for non-finite numbers while nlohmann reads or writes a
// document: strings that carry a random nonce, so that no text of the
// document can be taken for one. Should a document hold a string equal to a
// sentinel anyway, a new nonce is drawn.
struct Sentinels {
  std::string nonce, nan, inf, neg_inf;

  Sentinels() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    nonce = fmt::format("{:016x}", rng());
    nan = "\x1f" "corvantis:NaN:" + nonce + "\x1f";
    inf = "\x1f" "corvantis:Infinity:" + nonce + "\x1f";
    neg_inf = "\x1f" "corvantis:-Infinity:" + nonce + "\x1f";
  }
  bool matches(const std::string& s) const { return s == nan || s == inf || s == neg_inf; }
};

// Replaces non-finite numbers by sentinels; false when the document already
// holds a string equal to one of them.
bool replace_nonfinite(OrderedJson& j, const Sentinels& k) {
  if (j.is_number_float()) {
    double d = j.get<double>();
    if (std::isnan(d)) j = k.nan;
    else if (std::isinf(d)) j = d > 0 ? k.inf : k.neg_inf;
  } else if (j.is_string()) {
    if (k.matches(j.get_ref<const std::string&>())) return false;
  } else if (j.is_structured()) {
    for (auto& child : j)
      if (!replace_nonfinite(child, k)) return false;
  }
  return true;
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

std::string quoted_sentinel(const std::string& sentinel, bool ensure_ascii) {
  // How nlohmann writes the sentinel string (the 0x1f control characters are
  // always escaped as \u001f).
  OrderedJson j = sentinel;
  return j.dump(-1, ' ', ensure_ascii);
}

// Bare NaN / Infinity tokens are not JSON, but files written by other tools
// (and by us, where a file asks for them) hold them. Outside of strings they
// become sentinel strings for the parser and numbers again afterwards.
std::string neutralise_bare_tokens(const std::string& text, const Sentinels& k, std::size_t& count) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  count = 0;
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
      out += quoted_sentinel(k.neg_inf, false);
      i += 8;
      ++count;
    } else if (starts("Infinity")) {
      out += quoted_sentinel(k.inf, false);
      i += 7;
      ++count;
    } else if (starts("NaN")) {
      out += quoted_sentinel(k.nan, false);
      i += 2;
      ++count;
    } else {
      out += c;
    }
  }
  return out;
}

// Turns sentinels back into numbers; returns how many it found. A sentinel
// standing as a member name is a bare token where JSON wants a quoted name.
std::size_t restore_nonfinite(OrderedJson& j, const Sentinels& k) {
  if (j.is_string()) {
    const auto& s = j.get_ref<const std::string&>();
    if (s == k.nan) j = std::numeric_limits<double>::quiet_NaN();
    else if (s == k.inf) j = std::numeric_limits<double>::infinity();
    else if (s == k.neg_inf) j = -std::numeric_limits<double>::infinity();
    else return 0;
    return 1;
  }
  std::size_t n = 0;
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (k.matches(it.key())) throw std::invalid_argument("NaN or Infinity as a member name");
      n += restore_nonfinite(it.value(), k);
    }
  } else if (j.is_array()) {
    for (auto& child : j) n += restore_nonfinite(child, k);
  }
  return n;
}

// Parses text that may hold bare NaN / Infinity tokens; a text that is not
// JSON either way fails with the parser's error on the text as it stands.
// Fewer values than tokens come back when a duplicate member name replaced
// one, or when the parser stopped at a NUL byte as it does on plain JSON.
OrderedJson parse_with_bare_tokens(const std::string& text) {
  std::exception_ptr first;
  try {
    return OrderedJson::parse(text);
  } catch (const std::exception&) {
    first = std::current_exception();
  }
  // A text that holds the nonce could spell a sentinel: another is drawn.
  // With 64 random bits that is as good as never, so a few draws suffice.
  for (int draw = 0; draw < 8; ++draw) {
    const Sentinels k;
    if (text.find(k.nonce) != std::string::npos) continue;
    std::size_t tokens = 0;
    const std::string fixed = neutralise_bare_tokens(text, k, tokens);
    if (tokens == 0) std::rethrow_exception(first);
    try {
      OrderedJson doc = OrderedJson::parse(fixed);
      restore_nonfinite(doc, k);
      return doc;
    } catch (const std::exception&) {
      std::rethrow_exception(first);
    }
  }
  throw std::runtime_error("the text holds every marker drawn for its NaN and Infinity tokens");
}

// Leftovers of write_text_atomic: "<name>.tmp-<pid>-<n>". A temporary of this
// process is left alone while its write runs; one of another process only
// once that process is gone.
std::mutex g_in_flight_mutex;
std::set<std::string> g_in_flight;

bool is_stale_temporary(const std::string& name, const std::string& prefix, const fs::path& full) {
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string rest = name.substr(prefix.size());
  const auto dash = rest.find('-');
  if (dash == std::string::npos || dash == 0 || dash + 1 == rest.size()) return false;
  const std::string pid_text = rest.substr(0, dash);
  const std::string n_text = rest.substr(dash + 1);
  auto all_digits = [](const std::string& t) {
    return t.size() <= 18 && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!all_digits(pid_text) || !all_digits(n_text)) return false;
  const long long pid = std::stoll(pid_text);
  if (pid == static_cast<long long>(::getpid())) {
    std::lock_guard lock(g_in_flight_mutex);
    return g_in_flight.count(full.string()) == 0;
  }
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return true;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

std::string utc_stamp() {
  auto d = to_utc(now());
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}", d.year, d.month, d.day, d.hour,
                     d.minute, d.second);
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
  // The mutex each spelling of an absolute path was given: the program asks
  // for the same few files on every pass, and finding a path's real name
  // takes a system call per folder of it.
  static std::map<std::string, std::mutex*> spelled;
  const bool absolute = path.is_absolute();
  if (absolute) {
    std::lock_guard lock(registry_mutex);
    if (const auto it = spelled.find(path.native()); it != spelled.end()) return *it->second;
  }
  std::error_code ec;
  fs::path key = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) key = path;
  std::lock_guard lock(registry_mutex);
  auto& slot = registry[key.string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  if (absolute) spelled[path.native()] = slot.get();
  return *slot;
}

void check_json_depth(std::string_view text, const std::string& source) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth)
        throw std::runtime_error(
            fmt::format("{}: JSON nested deeper than {} levels; no such file is ours", source, kMaxJsonDepth));
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
}

void sync_folder(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

HeldTemporary::HeldTemporary(const fs::path& target) : path_(target) {
  static std::atomic<unsigned> counter{0};
  path_ += fmt::format(".tmp-{}-{}", ::getpid(), counter++);
  std::lock_guard lock(g_in_flight_mutex);
  g_in_flight.insert(path_.string());
}

HeldTemporary::~HeldTemporary() {
  std::error_code ec;
  fs::remove(path_, ec);
  std::lock_guard lock(g_in_flight_mutex);
  g_in_flight.erase(path_.string());
}

void remove_stale_temporaries(const fs::path& path) {
  std::error_code ec;
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const std::string prefix = path.filename().string() + ".tmp-";
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (is_stale_temporary(name, prefix, it->path())) stale.push_back(it->path());
  }
  for (const auto& p : stale) {
    fs::remove(p, ec);
    if (!ec) get_logger("app.common.json_file")->info("Removed {}, left by an interrupted write", p.filename().string());
  }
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
  remove_stale_temporaries(path);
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
    check_json_depth(text, path.string());
    result.doc = parse_with_bare_tokens(text);
    result.status = JsonLoadStatus::Ok;
    return result;
  } catch (const std::exception& e) {
    result.error = e.what();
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
    for (;;) {
      const Sentinels k;
      OrderedJson copy = doc;
      if (!replace_nonfinite(copy, k)) continue;  // a string of the document equals a sentinel
      out = copy.dump(opts.indent, ' ', opts.ensure_ascii, OrderedJson::error_handler_t::replace);
      replace_all(out, quoted_sentinel(k.nan, opts.ensure_ascii), "NaN");
      replace_all(out, quoted_sentinel(k.inf, opts.ensure_ascii), "Infinity");
      replace_all(out, quoted_sentinel(k.neg_inf, opts.ensure_ascii), "-Infinity");
      break;
    }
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
  remove_stale_temporaries(path);
  const HeldTemporary held(path);
  const fs::path& tmp = held.path();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                  static_cast<mode_t>(mode));
  if (fd < 0)
    throw std::runtime_error(fmt::format("cannot write {}: {}", path.string(), errno_text(errno)));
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
      fail(errno_text(errno));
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
  if (::fsync(fd) != 0) fail(errno_text(errno));
  ::fchmod(fd, static_cast<mode_t>(mode));
  if (::close(fd) != 0) {
    fs::remove(tmp, ec);
    throw std::runtime_error(fmt::format("cannot write {}: {}", path.string(), errno_text(errno)));
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    throw std::runtime_error(fmt::format("cannot replace {}: {}", path.string(), ec.message()));
  }
  sync_folder(dir);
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

#include "app/common/logging.h"

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <typeinfo>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "app/common/paths.h"

namespace corvantis::common {

namespace {

// Upper-case level names as the log format has them (spdlog's own are
// lower-case and say "warning"/"critical" differently).
class UpperLevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const char* name = "INFO";
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO"; break;
      case spdlog::level::warn: name = "WARNING"; break;
      case spdlog::level::err: name = "ERROR"; break;
      case spdlog::level::critical: name = "CRITICAL"; break;
      default: break;
    }
    dest.append(name, name + std::char_traits<char>::length(name));
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<UpperLevelFlag>();
  }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  f->add_flag<UpperLevelFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e - %n - %* - %v");
  return f;
}

struct Registry {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sink;      // standard output and the captures
  std::shared_ptr<spdlog::sinks::dist_sink_mt> captures;  // sinks added by tests
  spdlog::level::level_enum level;
  bool level_set = false;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::shared_ptr<spdlog::sinks::dist_sink_mt> shared_sink_locked(Registry& r) {
  if (!r.sink) {
    r.captures = std::make_shared<spdlog::sinks::dist_sink_mt>();
    r.sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
    auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    out->set_formatter(make_formatter());
    r.sink->add_sink(out);
    r.sink->add_sink(r.captures);
  }
  return r.sink;
}

}  // namespace

spdlog::level::level_enum default_log_level() {
  if (const char* v = std::getenv("CORVANTIS_DEBUG")) {
    std::string s(v);
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    if (s == "1" || s == "true" || s == "yes") return spdlog::level::debug;
  }
  return is_installed() ? spdlog::level::info : spdlog::level::debug;
}

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto existing = spdlog::get(name)) return existing;
  if (!r.level_set) {
    r.level = default_log_level();
    r.level_set = true;
  }
  auto logger = std::make_shared<spdlog::logger>(name, shared_sink_locked(r));
  logger->set_level(r.level);
  logger->flush_on(spdlog::level::warn);
  spdlog::register_logger(logger);
  return logger;
}

std::shared_ptr<spdlog::logger> get_stderr_logger(const std::string& name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  shared_sink_locked(r);
  auto existing = spdlog::get(name);
  const bool routed = existing && existing->sinks().size() == 2 && existing->sinks()[1] == r.captures;
  if (!routed) {
    auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    err->set_formatter(make_formatter());
    if (existing) {
      // Loggers handed out earlier keep working and now write to stderr.
      existing->sinks().clear();
      existing->sinks().push_back(err);
      existing->sinks().push_back(r.captures);
    } else {
      existing = std::make_shared<spdlog::logger>(name, spdlog::sinks_init_list{err, r.captures});
      existing->flush_on(spdlog::level::warn);
      spdlog::register_logger(existing);
    }
  }
  existing->set_level(spdlog::level::info);
  return existing;
}

void set_log_level(spdlog::level::level_enum level) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.level = level;
  r.level_set = true;
  spdlog::apply_all([level](const std::shared_ptr<spdlog::logger>& l) { l->set_level(level); });
}

void configure_logging() { set_log_level(default_log_level()); }

void add_log_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  sink->set_formatter(make_formatter());
  shared_sink_locked(r);
  r.captures->add_sink(std::move(sink));
}

void remove_log_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  shared_sink_locked(r);
  r.captures->remove_sink(sink);
}

std::string mask_secret(const std::string& secret) {
  if (secret.size() < 12) return "****";
  return secret.substr(0, 4) + "****";
}

namespace {

// A character of a text as a server may write it: as it is, percent-encoded
// ("%3A" for ':') or JSON-escaped ("\/" for '/'), with where it stands in the
// text.
struct TextUnit {
  char c;
  std::size_t begin, end;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length of a line break at `i` that a page may put inside a long word:
// a CR or LF, as written or JSON-escaped ("\n"), or an HTML "<br>" ("<br/>",
// "<br />"); 0 when there is none.
std::size_t line_break_at(const std::string& text, std::size_t i) {
  const char c = text[i];
  if (c == '\r' || c == '\n') return 1;
  if (c == '\\' && i + 1 < text.size() && (text[i + 1] == 'r' || text[i + 1] == 'n')) return 2;
  if (c != '<') return 0;
  for (const std::string_view tag : {"<br>", "<br/>", "<br />"}) {
    if (text.size() - i < tag.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < tag.size() && same; ++k)
      same = std::tolower(static_cast<unsigned char>(text[i + k])) == tag[k];
    if (same) return tag.size();
  }
  return 0;
}

// The characters of a text as a secret could stand in it. A line break is
// no character of a secret: a run of one goes on across it (the page broke
// the line, not the secret), and is masked with it.
std::vector<TextUnit> text_units(const std::string& text) {
  std::vector<TextUnit> units;
  units.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t gap = line_break_at(text, i); gap > 0) {
      i += gap;
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      units.push_back({static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])), i, i + 3});
      i += 3;
    } else if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '/') {
      units.push_back({'/', i, i + 2});
      i += 2;
    } else {
      units.push_back({text[i], i, i + 1});
      ++i;
    }
  }
  return units;
}

// Twelve characters in a row of a secret tell too much of it: a text cut
// short, or a proxy that shows only the part of a bot token after its colon,
// still holds that much. Fewer never name a token or a key.
constexpr std::size_t kTellingRun = 12;

// The text with every run of at least `least` characters of `secret` (as
// written or percent-encoded) masked: the whole secret as mask_secret gives
// it, a part of it as "****".
std::string mask_runs(const std::string& text, const std::string& secret) {
  const std::size_t least = std::min(kTellingRun, secret.size());
  const std::vector<TextUnit> units = text_units(text);
  std::string out;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < units.size();) {
    std::size_t best = 0;
    for (std::size_t j = 0; j < secret.size() && best < secret.size() - j; ++j) {
      std::size_t k = 0;
      while (i + k < units.size() && j + k < secret.size() && units[i + k].c == secret[j + k]) ++k;
      best = std::max(best, k);
    }
    if (best < least) {
      ++i;
      continue;
    }
    out.append(text, copied, units[i].begin - copied);
    out += best == secret.size() ? mask_secret(secret) : std::string("****");
    copied = units[i + best - 1].end;
    i += best;
  }
  if (copied == 0) return text;
  out.append(text, copied, std::string::npos);
  return out;
}

}  // namespace

std::string mask_secrets_in(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    std::string masked = mask_secret(s);
    std::size_t pos = 0;
    while ((pos = text.find(s, pos)) != std::string::npos) {
      text.replace(pos, s.size(), masked);
      pos += masked.size();
    }
    text = mask_runs(text, s);
  }
  return text;
}

std::string exception_type_name(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                              std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

}  // namespace corvantis::common

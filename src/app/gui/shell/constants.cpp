/*
 * Keeps one JSON configuration document for the views and hands out the addresses, colours and
 * fonts they share. Reads go through a short-lived cache guarded by its own mutex. Writes take the
 * file's lock, read the file afresh, apply the change, swap credentials for secret-store
 * references, write atomically and only then refill the cache. A file that could not be read and
 * is still in place blocks writing, while one that was moved aside counts as empty. Service
 * addresses are picked from the environment, then the document, then the built-in table.
 */
#include "app/gui/shell/constants.h"

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>

#include <fmt/format.h>

#include "app/common/logging.h"
#include "app/common/paths.h"
#include "app/common/pytext.h"
#include "app/common/time.h"
#include "app/common/trading_settings.h"
#include "account_server_client/account_server_client.h"
#include "app/trading/config/config_manager.h"
#include "app/trading/chatbot/helvo_bot_client.h"
#include "platform/http/http_client.h"

namespace fs = std::filesystem;

namespace corvantis::gui {

// The sign comes from the formatted text, not from the number, so the colour agrees with the
// label: -0.004 is green at two decimals, where it shows as zero, and red at three.
const char* pnl_colour(double amount, int decimals) {
  return common::money_text(amount, decimals)[0] == '-' ? BRAND_ERROR : BRAND_SUCCESS;
}

// Checked at compile time: changing one of the two addresses alone stops the build.
static_assert(std::string_view(API_URL) == account_server_client::DEFAULT_SERVER_URL,
              "the views and the account-server client talk to one server");

namespace {

constexpr auto kConfigCacheTtl = std::chrono::milliseconds(2000);

// `mutex` guards both other fields. An empty `doc` means nothing is cached, which is different
// from a cached empty object.
struct ConfigCache {
  std::mutex mutex;
  std::optional<AppConfig> doc;
  common::TimePoint filled{};
};

ConfigCache& cache() {
  static ConfigCache c;
  return c;
}

// The caller passes the time: load_config gives the moment before its read, so the age of the copy
// counts from there and not from the end of a slow read.
void fill_cache(const AppConfig& doc, common::TimePoint when) {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  c.doc = doc;
  c.filled = when;
}

std::shared_ptr<spdlog::logger> logger() { return common::get_logger("CorvantisPro"); }

// `doc` is an object in every outcome. A missing file and one that was moved aside both give an
// empty object with `blocked` false, so a new file may be written.
struct FileRead {
  AppConfig doc = AppConfig::object();
  // The file exists but could not be read and is still in place: writing
  // would destroy what it holds.
  bool blocked = false;
  std::string error;
};

// Reads the file as it is now. A document that is valid JSON but not an
// object cannot be the configuration; like unparseable text it is moved
// aside so that nothing is lost when the next save writes a new file.
FileRead read_config_file(const fs::path& path) {
  FileRead out;
  auto loaded = common::load_json_file(path);
  if (loaded.status == common::JsonLoadStatus::Missing) return out;
  if (loaded.status == common::JsonLoadStatus::Unreadable) {
    // An empty `moved_to` means the file is still in its place. Otherwise the loader has already
    // set it aside and a save destroys nothing.
    if (loaded.moved_to.empty()) {
      out.blocked = true;
      out.error = loaded.error;
      logger()->warn("[WARN] {} could not be read ({}); it is left as it is and not written over",
                        path.string(), loaded.error);
    }
    return out;
  }
  if (loaded.doc.is_object()) {
    out.doc = std::move(loaded.doc);
    return out;
  }
  const fs::path aside = common::set_file_aside(path);
  if (aside.empty()) {
    out.blocked = true;
    out.error = "the file does not hold a JSON object";
    logger()->warn("[WARN] {} does not hold a JSON object and could not be moved aside", path.string());
  } else {
    logger()->warn("[WARN] {} does not hold a JSON object; moved aside to {}", path.string(),
                   aside.filename().string());
  }
  return out;
}

// Writes under the file's lock (held by the caller).
void write_locked(const fs::path& path, AppConfig doc) {
  // Credentials are replaced first, so neither the file nor the cache receives the clear text. The
  // cache is filled last: a throw from any step before it leaves the cached copy as it was.
  protect_credentials(doc);
  common::ensure_private_dir(path.parent_path());
  common::JsonWriteOptions opts;
  opts.indent = 2;
  opts.ensure_ascii = true;
  opts.final_newline = false;
  common::write_json_atomic(path, doc, opts);
  fill_cache(doc, common::now());
}

void protect_member(common::OrderedJson& holder, const char* key, const std::string& store_key) {
  if (!holder.is_object()) return;
  auto it = holder.find(key);
  if (it == holder.end()) return;
  *it = trading::protect_secret(*it, store_key);
}

// Returns a reference into `obj`, or to one shared null, so the result must not outlive `obj`.
const common::OrderedJson& member_or_null(const common::OrderedJson& obj, const char* key) {
  static const common::OrderedJson null_value;
  if (!obj.is_object()) return null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

}  // namespace

fs::path CONFIG_DIR() { return common::home_dir() / ".corvantis"; }

fs::path CONFIG_FILE() { return CONFIG_DIR() / "config.json"; }

AppConfig load_config(bool force) {
  const auto now = common::now();
  auto& c = cache();
  {
    // The lock covers the look at the cache and is released before the disk is read.
    std::lock_guard lock(c.mutex);
    if (!force && c.doc && now - c.filled < kConfigCacheTtl) return *c.doc;
  }
  FileRead read = read_config_file(CONFIG_FILE());
  // The empty object of a missing or unusable file is cached too, so unforced calls do not try the
  // disk again until the two seconds are over.
  fill_cache(read.doc, now);
  return std::move(read.doc);
}

// Replaces the whole document, including keys that others wrote after `config` was loaded; to
// change single keys, use update_config.
void save_config(const AppConfig& config) {
  // The file is looked at again right before the write (inside
  // update_config): a file that became unreadable since the last read must
  // not be replaced by a document that never saw it.
  update_config([&](AppConfig& doc) {
    doc = config;
    return true;
  });
}

bool update_config(const std::function<bool(AppConfig&)>& change) {
  const fs::path path = CONFIG_FILE();
  std::lock_guard lock(common::file_mutex(path));
  FileRead current = read_config_file(path);
  // Thrown before `change` runs, so a blocked file costs the caller no half-applied change.
  if (current.blocked)
    throw std::runtime_error(
        fmt::format("{} could not be read and is left as it is: {}", path.string(), current.error));
  if (!change(current.doc)) return false;
  write_locked(path, std::move(current.doc));
  return true;
}

namespace {
// The first usable address of the setting's row: its environment variable,
// its key at the top of the configuration, its default; each value refused
// on the way is logged and named.
ServiceAddress first_usable_address(const char* key, const AppConfig& config) {
  // `key` must name a row of the settings table, because the result is dereferenced unchecked.
  const common::TradingSetting& row = *common::find_trading_setting(key);
  ServiceAddress out;
  // An empty value counts as not set and is passed over silently; only a refused address is logged
  // and listed.
  auto usable = [&](const std::string& url, const std::string& source) {
    if (url.empty()) return false;
    if (auto why = http::url_refusal(url)) {
      common::get_logger("CorvantisPro")->warn("[WARN] {} ignored: {}", source, *why);
      out.refused.push_back(source + " (" + url + ") is not used: " + *why);
      return false;
    }
    return true;
  };
  if (const char* env = std::getenv(row.environment.c_str()); env && usable(env, row.environment)) {
    out.url = env;
    out.source = row.environment;
    return out;
  }
  if (config.is_object()) {
    auto it = config.find(row.key);
    if (it != config.end() && it->is_string() && usable(it->get<std::string>(), "Setting " + row.key)) {
      out.url = it->get<std::string>();
      out.source = "setting " + row.key;
      return out;
    }
  }
  out.url = row.default_value.get<std::string>();
  out.source = "built in";
  return out;
}
}  // namespace

ServiceAddress account_server_choice(const AppConfig& config) { return first_usable_address("api_server_url", config); }

std::string account_server_address(const AppConfig& config) { return account_server_choice(config).url; }

std::string service_address_text(const std::string& service, const ServiceAddress& address) {
  std::string text = service + ": " + address.url + " (" + address.source + ")";
  for (const auto& r : address.refused) text += "\n⚠️ " + r;
  return text;
}

std::string bot_api_address(const AppConfig& config) { return first_usable_address("bot_api_url", config).url; }

void invalidate_config_cache() {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  c.doc.reset();
  c.filled = common::TimePoint{};
}

void protect_credentials(AppConfig& config) {
  if (!config.is_object()) return;
  // The store key is built from login and server, with null standing in for whichever is absent.
  auto terminal_key = [](const common::OrderedJson& holder) {
    return trading::terminal_password_key(member_or_null(holder, "login"), member_or_null(holder, "server"));
  };
  if (auto it = config.find("mt5_account"); it != config.end() && it->is_object())
    protect_member(*it, "password", terminal_key(*it));
  if (auto it = config.find("accounts"); it != config.end() && it->is_array()) {
    int position = 0;
    for (auto& entry : *it) {
      // Counted before the type check, so the position is the entry's place in the array: an
      // object without an id in second place stores its overrides under "account/2/", whatever the
      // first entry is.
      ++position;
      if (!entry.is_object()) continue;
      protect_member(entry, "password", terminal_key(entry));
      auto overrides = entry.find("overrides");
      if (overrides == entry.end() || !overrides->is_object()) continue;
      const common::OrderedJson& id = member_or_null(entry, "id");
      const std::string id_text = common::py_str(id.is_null() ? common::OrderedJson(position) : id);
      for (auto o = overrides->begin(); o != overrides->end(); ++o) {
        if (trading::is_credential_key(o.key()))
          o.value() = trading::protect_secret(o.value(), "account/" + id_text + "/" + o.key());
      }
    }
  }
  if (auto it = config.find("telegram"); it != config.end() && it->is_object())
    protect_member(*it, "bot_token", trading::TELEGRAM_TOKEN_KEY);
}

const QFont& get_font(int size, const QString& weight, const std::optional<QString>& family) {
  // A std::map does not move its elements when it grows, so references handed out earlier stay
  // valid.
  static std::map<std::tuple<int, QString, std::optional<QString>>, QFont> fonts;
  auto key = std::make_tuple(size, weight, family);
  auto it = fonts.find(key);
  if (it == fonts.end()) {
    QFont font;
    if (family && !family->isEmpty()) font.setFamily(*family);
    font.setPixelSize(size);
    if (weight == QLatin1String("bold")) font.setBold(true);
    it = fonts.emplace(std::move(key), font).first;
  }
  return it->second;
}

}  // namespace corvantis::gui

#pragma once
// What every view shares: the brand palette, the product's identity texts,
// the per-user GUI configuration file (`AppConfig`, "~/.corvantis/config.json")
// with its two-second cache, and the font cache.
//
// The configuration file is read and written whole. Writes are atomic
// (temporary file, flush, rename) and owner-only; terminal passwords and the
// chat-bot token never reach the file in the clear: `save_config` moves them
// to the secret store and writes a reference in their place. A missing file
// reads as an empty document; a file that cannot be parsed is moved aside
// (config.json.corrupt-<time>) with a warning; a file that cannot be read at
// all stays where it is and is never written over.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QFont>
#include <QString>

#include "app/common/json_file.h"
#include "app/common/pytext.h"
#include "app/gui/shell/price_digits.h"

namespace corvantis::gui {

// ---------------------------------------------------------------------------
// Palette: "#RRGGBB" texts.
inline constexpr const char* BRAND_PRIMARY = "#00B4D8";
inline constexpr const char* BRAND_SECONDARY = "#BD00FF";
inline constexpr const char* BRAND_SUCCESS = "#10B981";
inline constexpr const char* BRAND_SUCCESS_HOVER = "#059669";
inline constexpr const char* BRAND_WARNING = "#F59E0B";
inline constexpr const char* BRAND_ERROR = "#EF4444";
inline constexpr const char* BRAND_ERROR_HOVER = "#DC2626";
inline constexpr const char* BRAND_DANGER = "#EF4444";
inline constexpr const char* BRAND_DARK = "#0A0E17";
inline constexpr const char* BRAND_CARD = "#111827";
inline constexpr const char* BRAND_ACCENT = "#3B82F6";
inline constexpr const char* BRAND_ACCENT_HOVER = "#2563EB";
inline constexpr const char* BRAND_TEXT = "#E5E7EB";
inline constexpr const char* BRAND_TEXT_DIM = "#9CA3AF";

// The colour of a profit or loss as it shows with `decimals`: red for a
// loss, green otherwise (an amount that shows as $0.00 is no loss).
const char* pnl_colour(double amount, int decimals = 2);

// Prices with the digits the terminal quotes their symbol in: price_digits.h.

// ---------------------------------------------------------------------------
// Identity. The addresses have no trailing "/": callers append "/path".
inline constexpr const char* APP_NAME = "Corvantis";
inline constexpr const char* APP_VERSION = "3.2.0";
inline constexpr const char* WEBSITE_URL = "https://corvantis.app";
// The account server; the account-server client's built-in default is the
// same address.
inline constexpr const char* API_URL = "https://api.corvantis.app";
inline constexpr const char* TELEGRAM_CHANNEL = "https://t.me/corvantis";
inline constexpr const char* SUPPORT_EMAIL = "support@corvantis.app";

// ---------------------------------------------------------------------------
// The GUI configuration file.

using AppConfig = common::OrderedJson;

// ~/.corvantis (taken from $HOME at each call; not created here).
std::filesystem::path CONFIG_DIR();
// ~/.corvantis/config.json
std::filesystem::path CONFIG_FILE();

// The document as a deep copy the caller owns. Served from the cache while
// it is younger than 2.0 s (on the program's clock), unless `force`. Never
// throws: a missing or unusable file gives an empty object.
AppConfig load_config(bool force = false);

// Writes the whole document (2-space indent, ASCII escapes, no final
// newline), then caches it. Credentials go to the secret store first.
// Throws std::runtime_error when the file cannot be written, or when the
// file on disk could not be read and is still there (it is never written
// over); the cache then stays as it was.
void save_config(const AppConfig& config);

// Load, change and save as one step under the file's lock, so that two
// writers never lose each other's keys. `change` returns false to write
// nothing. The document handed to `change` is read from the file, not from
// the cache. Throws like save_config.
bool update_config(const std::function<bool(AppConfig&)>& change);

// Empties the cache; the next load_config reads the file.
void invalidate_config_cache();

// The addresses of the services the program talks to, each the first usable
// one (https, or http to this machine) of: an environment variable, a
// top-level key of the configuration, the built-in address.
//   account server: CORVANTIS_ACCOUNT_SERVER, "api_server_url", API_URL
//   Telegram Bot API: CORVANTIS_BOT_API_URL, "bot_api_url", Telegram's
// A value that is set but refused is skipped with a warning.
std::string account_server_address(const AppConfig& config);
std::string bot_api_address(const AppConfig& config);

// The address chosen, where it came from ("CORVANTIS_ACCOUNT_SERVER",
// "setting api_server_url", "built in"), and why each value before it is not
// used ("CORVANTIS_ACCOUNT_SERVER (http://10.0.0.5) is not used: Plain http
// is refused for 10.0.0.5: use https").
struct ServiceAddress {
  std::string url;
  std::string source;
  std::vector<std::string> refused;
};
ServiceAddress account_server_choice(const AppConfig& config);
// "Account server: https://api.corvantis.app (built in)", then a line for
// each value refused on the way.
std::string service_address_text(const std::string& service, const ServiceAddress& address);

// Replaces every terminal password and chat-bot token of the document by a
// secret-store reference (mt5_account.password, accounts[].password,
// telegram.bot_token). Throws std::runtime_error when the store refuses one.
void protect_credentials(AppConfig& config);

// ---------------------------------------------------------------------------
// Fonts: one shared QFont per (size in pixels, weight, family) request. `weight` is
// "normal" or "bold"; an absent or empty family gives the default family
// (an empty family still has its own cache entry). GUI thread only.
const QFont& get_font(int size, const QString& weight = QStringLiteral("normal"),
                      const std::optional<QString>& family = std::nullopt);

}  // namespace corvantis::gui

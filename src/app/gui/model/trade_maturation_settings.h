#pragma once
// The trade-maturation settings panel as a toolkit-neutral model: the level
// or custom minimum age, the hard-stop override and the on/off switch, kept
// in step with the account server through an API client the panel is given.
// It creates no widgets, threads or timers; the server calls block the
// caller's thread, so a view calls the panel off the GUI thread.
//
// No program path calls it yet: no view of the program shows the panel. It
// is kept, tested, as the model a view of the trade-maturation settings
// puts widgets on.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/common/json_file.h"
#include "server/trade_maturation_config.h"

namespace corvantis::gui::model {

using common::OrderedJson;
using server::MaturationLevel;

// The panel's record of the settings.
struct MaturationSettingsUI {
  MaturationLevel level = MaturationLevel::MODERATE;
  int min_age_minutes = 30;
  bool allow_hardstop_override = false;
  bool enable = true;

  // The payload sent to the server: {"level", "min_age_<level>_minutes",
  // "enable_hardstop_override"}. `enable` is not part of it.
  OrderedJson to_dict() const;
  // Reads "level" (2 when absent), the minute key of that level (30 when
  // absent) and "enable_hardstop_override" (false); `enable` is true.
  // Throws std::invalid_argument for a level other than 1 to 4 or a value
  // of the wrong kind.
  static MaturationSettingsUI from_dict(const OrderedJson& data);
};

// "min_age_moderate_minutes" and its siblings.
std::string minute_key(MaturationLevel level);

// The account-server calls the panel needs. An answer is a JSON object, or
// nothing; a call may throw, and the panel then shows the error's text. An
// implementation speaks HTTPS with verification on, sends its credential in
// a header, never logs it, and gives up after a time-out.
class MaturationApiClient {
 public:
  virtual ~MaturationApiClient() = default;
  virtual std::optional<OrderedJson> get(const std::string& path) = 0;
  virtual std::optional<OrderedJson> put(const std::string& path, const OrderedJson& body) = 0;
};

class TradeMaturationSettingsPanel {
 public:
  static constexpr const char* API_PATH = "/api/settings/maturation";

  explicit TradeMaturationSettingsPanel(std::shared_ptr<MaturationApiClient> api_client = nullptr,
                                        std::function<void(const MaturationSettingsUI&)> on_change_callback = {});

  // User events.
  void on_level_selected(MaturationLevel level);
  void on_minutes_changed(int new_minutes);  // 10..120, else ignored; sends nothing
  void on_slider_released();
  void on_hardstop_override_toggled(bool enabled);
  void on_enable_toggled(bool enabled);

  // Server calls; the outcome shows in sync_error and get_sync_status().
  void load_current_settings();
  void _sync_to_server();

  std::string get_level_description() const;
  std::optional<std::string> get_level_warning() const;
  std::string get_level_icon() const;
  std::string get_current_level_name() const;
  // "❌ Error: <text>", "⏳ Loading..." or "✓ In sync".
  std::string get_sync_status() const;

  static int _get_minutes_for_level(MaturationLevel level);
  static MaturationLevel _get_level_for_minutes(int minutes);
  void _fire_change_event();

  // The layout a renderer turns into widgets; a new document on every call.
  static OrderedJson get_ui_structure();

  std::shared_ptr<MaturationApiClient> api_client;
  std::function<void(const MaturationSettingsUI&)> on_change;
  MaturationSettingsUI current_settings;
  bool is_loading = false;
  std::optional<std::string> sync_error;
};

// A local store of the settings for offline use, not wired to any file yet:
// it keeps nothing.
class MaturationSettingsStorage {
 public:
  explicit MaturationSettingsStorage(std::string storage_path = "~/.corvantis/maturation_settings.json")
      : storage_path(std::move(storage_path)) {}
  std::optional<MaturationSettingsUI> load_from_disk() const { return std::nullopt; }
  void save_to_disk(const MaturationSettingsUI&) const {}

  std::string storage_path;  // as given; "~" is not expanded
};

}  // namespace corvantis::gui::model

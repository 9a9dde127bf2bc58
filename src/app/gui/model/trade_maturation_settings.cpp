/*
 * Keeps one in-memory record of maturation settings in step with user events on one side and the
 * account server on the other. An event handler changes current_settings first, then
 * _sync_to_server sends the whole record, then the callback gets it, whether or not the server
 * accepted it. Dragging the slider changes only the record, and its release sends it. What goes
 * wrong in a server call ends as text in sync_error, which get_sync_status puts before its other
 * states. Level and minutes are tied by two mappings that must agree, and the layout document
 * repeats their numbers as literals.
 */
#include "app/gui/model/trade_maturation_settings.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "app/common/logging.h"
#include "app/common/pytext.h"

namespace corvantis::gui::model {

namespace {

// A whole number of the document that fits an int, read without wrapping
// (4294967297 must not read as 1); none otherwise.
std::optional<int> exact_int(const OrderedJson& v) {
  // Both limits of int are exact in a double, so the comparisons below lose nothing to rounding.
  constexpr auto lo = static_cast<double>(std::numeric_limits<int>::min());
  constexpr auto hi = static_cast<double>(std::numeric_limits<int>::max());
  // Unsigned numbers come first because the JSON library counts them as integers too:
  // 18446744073709551615 read as a signed 64-bit value would turn into -1 and pass the range
  // check.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return static_cast<int>(u);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i >= std::numeric_limits<int>::min() && i <= std::numeric_limits<int>::max()) return static_cast<int>(i);
    return std::nullopt;
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // A float counts when it is whole, so 30.0 reads as 30 and 30.5 as none. The range is checked
    // before the cast because casting a double that does not fit an int is undefined.
    if (std::isfinite(d) && d == std::trunc(d) && d >= lo && d <= hi) return static_cast<int>(d);
  }
  return std::nullopt;
}

MaturationLevel level_from_json(const OrderedJson& v) {
  if (v.is_number_integer()) {
    if (auto i = exact_int(v))
      if (auto level = server::maturation_level_from_value(*i)) return *level;
  }
  throw std::invalid_argument(common::py_value_repr(v) + " is not a valid MaturationLevel");
}

int int_from_json(const OrderedJson& v, const std::string& key) {
  if (auto i = exact_int(v)) return *i;
  // An integer that exact_int refused can only be too large or too small, which separates the
  // range message from the one for a wrong kind of value.
  if (v.is_number_integer())
    throw std::invalid_argument("'" + key + "' is out of range: " + common::py_value_repr(v));
  throw std::invalid_argument("'" + key + "' is not a whole number: " + common::py_value_repr(v));
}

bool is_success(const std::optional<OrderedJson>& answer) {
  // The object test must come before value(), which throws on any other kind of JSON. No answer,
  // an empty object and an object without "success" all count as failure.
  return answer && answer->is_object() && !answer->empty() && common::truthy(answer->value("success", OrderedJson(false)));
}

}  // namespace

// The letter shift is right for A to Z only, so a level name may hold nothing but capital letters;
// a digit or an underscore would come out as another character.
std::string minute_key(MaturationLevel level) {
  std::string name = server::to_string(level);
  for (char& c : name) c = static_cast<char>(c - 'A' + 'a');
  return "min_age_" + name + "_minutes";
}

// Writes the minute key of the current level only. MODERATE with 40 minutes gives "level": 2 and
// "min_age_moderate_minutes": 40, with no keys for the other levels.
OrderedJson MaturationSettingsUI::to_dict() const {
  OrderedJson j = OrderedJson::object();
  j["level"] = static_cast<int>(level);
  j[minute_key(level)] = min_age_minutes;
  j["enable_hardstop_override"] = allow_hardstop_override;
  return j;
}

MaturationSettingsUI MaturationSettingsUI::from_dict(const OrderedJson& data) {
  if (!data.is_object()) throw std::invalid_argument("maturation settings are not a dictionary");
  MaturationSettingsUI s;
  // The level has to be read first because it names the minute key looked up next; minutes stored
  // for another level are ignored.
  s.level = level_from_json(data.value("level", OrderedJson(2)));
  const std::string key = minute_key(s.level);
  s.min_age_minutes = int_from_json(data.value(key, OrderedJson(30)), key);
  // The default covers an absent key only. A stored null, 1 or "true" is not a boolean and throws.
  const OrderedJson override_v = data.value("enable_hardstop_override", OrderedJson(false));
  if (!override_v.is_boolean()) throw std::invalid_argument("'enable_hardstop_override' is not true or false");
  s.allow_hardstop_override = override_v.get<bool>();
  s.enable = true;
  return s;
}

// Makes no server call: the record holds its defaults until load_current_settings runs. Without a
// client the handlers still change the record and call the callback.
TradeMaturationSettingsPanel::TradeMaturationSettingsPanel(std::shared_ptr<MaturationApiClient> client,
                                                           std::function<void(const MaturationSettingsUI&)> cb)
    : api_client(std::move(client)), on_change(std::move(cb)) {
  common::get_logger("app.gui.trade_maturation_settings")->info("Trade Maturation Settings Panel initialized");
}

void TradeMaturationSettingsPanel::on_level_selected(MaturationLevel level) {
  current_settings.level = level;
  // Picking a level replaces custom minutes with the level's own: 40 minutes under MODERATE become
  // 60 when PATIENT is picked.
  current_settings.min_age_minutes = _get_minutes_for_level(level);
  _sync_to_server();
  _fire_change_event();
}

void TradeMaturationSettingsPanel::on_minutes_changed(int new_minutes) {
  if (new_minutes < 10 || new_minutes > 120) return;
  current_settings.min_age_minutes = new_minutes;
  // The level follows the minutes while the minutes stay as set: 50 gives PATIENT with 50, not 60.
  // Neither the server nor the callback hears of it until on_slider_released.
  current_settings.level = _get_level_for_minutes(new_minutes);
}

// Ends a drag with one request and one callback, however many values on_minutes_changed took on
// the way.
void TradeMaturationSettingsPanel::on_slider_released() {
  _sync_to_server();
  _fire_change_event();
}

void TradeMaturationSettingsPanel::on_hardstop_override_toggled(bool enabled) {
  current_settings.allow_hardstop_override = enabled;
  _sync_to_server();
  _fire_change_event();
}

void TradeMaturationSettingsPanel::on_enable_toggled(bool enabled) {
  // The flag is set before the sync because _sync_to_server tests it: switching on sends the
  // current record, while switching off sends nothing and reaches only the callback.
  current_settings.enable = enabled;
  _sync_to_server();
  _fire_change_event();
}

void TradeMaturationSettingsPanel::load_current_settings() {
  if (!api_client) return;
  // Each catch below swallows its exception, so control reaches the line that clears this flag on
  // every outcome.
  is_loading = true;
  try {
    const auto answer = api_client->get(API_PATH);
    if (is_success(answer)) {
      const OrderedJson settings = answer->value("settings", OrderedJson::object());
      if (!settings.is_object()) throw std::invalid_argument("'settings' is not a dictionary");
      const MaturationLevel level = level_from_json(settings.value("level", OrderedJson(2)));
      const std::string key = minute_key(level);
      const int minutes = int_from_json(settings.value(key, OrderedJson(30)), key);
      // The record changes only after level and minutes have both been read, so a reply with a
      // good level and bad minutes leaves the old settings whole. The callback is not called for a
      // load.
      current_settings.level = level;
      current_settings.min_age_minutes = minutes;
      current_settings.enable = true;
      sync_error.reset();
    } else {
      sync_error = "Failed to load settings";
    }
  } catch (const std::exception& e) {
    sync_error = e.what();
  } catch (...) {
    sync_error = "unknown failure";
  }
  is_loading = false;
}

// Blocks until the client answers and lets no exception out of the request, so the handlers go on
// to their callback. An early return leaves sync_error as it was.
void TradeMaturationSettingsPanel::_sync_to_server() {
  if (!api_client || !current_settings.enable) return;
  try {
    const auto answer = api_client->put(API_PATH, current_settings.to_dict());
    if (is_success(answer)) sync_error.reset();
    else sync_error = "Server sync failed";
  } catch (const std::exception& e) {
    sync_error = e.what();
  } catch (...) {
    sync_error = "unknown failure";
  }
}

std::string TradeMaturationSettingsPanel::get_level_description() const {
  switch (current_settings.level) {
    case MaturationLevel::AGGRESSIVE: return "Quick recovery (15 min) - For scalpers";
    case MaturationLevel::MODERATE: return "Balanced (30 min) - Recommended for day traders";
    case MaturationLevel::PATIENT: return "Patient (60 min) - For swing traders";
    case MaturationLevel::DORMANT: return "Ultra-patient (90+ min) - Dormancy protection included";
  }
  // Reached only by a value outside the enumeration, since the switch returns for each level.
  return "Unknown";
}

std::optional<std::string> TradeMaturationSettingsPanel::get_level_warning() const {
  switch (current_settings.level) {
    case MaturationLevel::AGGRESSIVE: return "May close trades that could recover - only for experienced traders";
    case MaturationLevel::DORMANT: return "Highest max loss exposure - requires very careful SL management";
    default: return std::nullopt;
  }
}

std::string TradeMaturationSettingsPanel::get_level_icon() const {
  switch (current_settings.level) {
    case MaturationLevel::AGGRESSIVE: return "\u26A1";
    case MaturationLevel::MODERATE: return "\u2696\uFE0F";
    case MaturationLevel::PATIENT: return "\U0001F550";
    case MaturationLevel::DORMANT: return "\U0001F634";
  }
  return "?";
}

std::string TradeMaturationSettingsPanel::get_current_level_name() const { return server::to_string(current_settings.level); }

std::string TradeMaturationSettingsPanel::get_sync_status() const {
  // An error outranks loading, so a retry after a failure keeps showing the old error until a call
  // succeeds.
  if (sync_error && !sync_error->empty()) return "\u274C Error: " + *sync_error;
  if (is_loading) return "\u23F3 Loading...";
  return "\u2713 In sync";
}

// Each value lies inside its own band of _get_level_for_minutes (15, 30, 60 and 90 against the
// bounds 20, 45 and 75), so a picked level maps back to itself. Change the two together.
int TradeMaturationSettingsPanel::_get_minutes_for_level(MaturationLevel level) {
  switch (level) {
    case MaturationLevel::AGGRESSIVE: return 15;
    case MaturationLevel::MODERATE: return 30;
    case MaturationLevel::PATIENT: return 60;
    case MaturationLevel::DORMANT: return 90;
  }
  return 30;
}

// Upper bounds belong to the lower band: 20 is AGGRESSIVE, 21 is MODERATE, 76 is DORMANT.
MaturationLevel TradeMaturationSettingsPanel::_get_level_for_minutes(int minutes) {
  if (minutes <= 20) return MaturationLevel::AGGRESSIVE;
  if (minutes <= 45) return MaturationLevel::MODERATE;
  if (minutes <= 75) return MaturationLevel::PATIENT;
  return MaturationLevel::DORMANT;
}

void TradeMaturationSettingsPanel::_fire_change_event() {
  // Calling an empty std::function throws, and the callback is optional.
  if (on_change) on_change(current_settings);
}

OrderedJson TradeMaturationSettingsPanel::get_ui_structure() {
  auto option = [](int level, const char* label, const char* icon, const char* tooltip, const char* color) {
    OrderedJson o = OrderedJson::object();
    o["level"] = level;
    o["label"] = label;
    o["icon"] = icon;
    o["tooltip"] = tooltip;
    o["color"] = color;
    return o;
  };
  auto toggle = [](const char* label, const char* tooltip, bool def) {
    OrderedJson o = OrderedJson::object();
    o["type"] = "toggle";
    o["label"] = label;
    o["tooltip"] = tooltip;
    o["default"] = def;
    return o;
  };

  OrderedJson levels = OrderedJson::object();
  levels["title"] = "Maturation Level";
  levels["type"] = "button_group";
  levels["options"] = OrderedJson::array();
  // The numbers passed as levels are those level_from_json accepts, and the minutes in the labels
  // repeat _get_minutes_for_level.
  levels["options"].push_back(option(1, "AGGRESSIVE (15 min)", "lightning.png", "For scalpers and fast traders. Quick exits.", "#FF6B6B"));
  OrderedJson moderate = option(2, "MODERATE (30 min)", "balance.png", "Recommended. Balanced recovery + exit speed.", "#4ECDC4");
  moderate["default"] = true;
  levels["options"].push_back(std::move(moderate));
  levels["options"].push_back(option(3, "PATIENT (60 min)", "clock.png", "For swing traders. Full market cycle.", "#45B7D1"));
  levels["options"].push_back(option(4, "DORMANT (90+ min)", "sleep.png", "Ultra-patient. Dormancy detection enabled.", "#96CEB4"));

  OrderedJson slider = OrderedJson::object();
  slider["title"] = "Custom Minutes";
  slider["type"] = "slider";
  // The same bounds as in on_minutes_changed, which ignores anything outside them.
  slider["min"] = 10;
  slider["max"] = 120;
  slider["default"] = 30;
  slider["tooltip"] = "Slide to customize maturation minutes (10-120)";
  slider["live_update"] = false;

  OrderedJson advanced = OrderedJson::object();
  advanced["title"] = "Advanced Options";
  advanced["type"] = "section";
  // The two defaults, off and on, match the initial values of MaturationSettingsUI.
  advanced["items"] = OrderedJson::array(
      {toggle("Allow Hardstop Override", "If OFF: Hardstop still closes extreme losses (> -30p)", false),
       toggle("Enable Maturation Gating", "If OFF: Maturation checks disabled (not recommended)", true)});

  OrderedJson info = OrderedJson::object();
  info["title"] = "Information";
  info["type"] = "info_box";
  info["content"] = OrderedJson::array({"\u2022 Maturation BLOCKS Phase 1 hardstop on young losing trades",
                                        "\u2022 Does NOT block profitable positions (take profits anytime)",
                                        "\u2022 Does NOT block extreme losses (< -30p always closes)",
                                        "\u2022 Respected by Phases 1, 2, and 3 automatically",
                                        "\u2022 Changes sync to server instantly"});

  OrderedJson layout = OrderedJson::object();
  layout["panel_title"] = "Trade Maturation";
  layout["description"] = "Protects young ML-validated positions from early stop-outs";
  layout["sections"] = OrderedJson::array({levels, slider, advanced, info});
  return layout;
}

}  // namespace corvantis::gui::model

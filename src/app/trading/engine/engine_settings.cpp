// Settings reload, and the engine's side of the chat-bot client.
#include "app/common/pytext.h"
#include "app/common/setting_keys.h"
#include "app/common/trading_settings.h"
#include "app/trading/config/config_manager.h"
#include "app/trading/engine/engine.h"
#include "app/trading/engine/engine_internal.h"

namespace corvantis::trading {

using common::OrderedJson;

namespace {
bool holds_any(const OrderedJson& settings, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (settings.contains(k)) return true;
  return false;
}
}  // namespace

bool TradingEngine::reload_settings(const OrderedJson& new_settings) {
  std::lock_guard lock(reload_mutex_);
  try {
    if (!new_settings.is_object())
      throw std::invalid_argument(std::string("settings must be a mapping, not ") + new_settings.type_name());
    // Checked where they enter, as at the start: a value no reader can use
    // never reaches the map, and nothing of the reload is applied.
    if (const auto faults = common::setting_faults(new_settings); !faults.empty()) {
      std::string why;
      for (const auto& f : faults) why += (why.empty() ? "" : "; ") + common::fault_text(f);
      throw std::invalid_argument(why + "; the bot keeps its settings");
    }
    // The views store settings under the files' names; the engine's readers
    // take some under names of their own ("risk_per_trade" is read as
    // "risk_percent"). Both go in, in one atomic merge: readers on the
    // trading and chat threads see the map before or after it, never half
    // of it. The components share this map.
    settings_->merge(nlohmann::json(common::engine_settings_from(new_settings)));
    merge_relay_config(new_settings);
    if (auto config = config_manager()) config->update(new_settings);
    // What the engine holds apart from the map follows it: the signal mode
    // and the position-intelligence adapter.
    if (auto mode = new_settings.find("trading_mode"); mode != new_settings.end() && mode->is_string())
      set_trading_mode(std::string_view(mode->get<std::string>()));
    if (holds_any(new_settings, {"enable_pic", "enable_pic_decisions", "pic_integration_mode",
                                 "pic_confidence_threshold", "pic_weight"}))
      _init_pic_adapter();
    // The version moves once everything above follows the new map: whoever
    // waits for it then sees the mode and the adapter of the new settings.
    const int version = ++settings_version_;
    const auto view = settings_->view();
    logger_->info("Settings reloaded (v{}): confidence={}%, max_pos={}", version,
                  common::format_fixed(view.get(common::keys::CONFIDENCE_THRESHOLD) * 100, 0),
                  common::py_str(OrderedJson(view.held(common::keys::MAX_POSITIONS))));
    StatusUpdate update{"settings_updated", {}, {}, {}};
    update.settings_version = version;
    update_status(std::move(update));
    return true;
  } catch (const std::exception& e) {
    logger_->error("Failed to reload settings: {}", e.what());
    return false;
  }
}

}  // namespace corvantis::trading

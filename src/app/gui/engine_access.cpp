/*
 * Holds the process's one provider callback behind a mutex and calls it whenever a view asks for
 * the engine.
 */
#include "app/gui/engine_access.h"

#include <mutex>

namespace corvantis::gui {

namespace {
std::mutex provider_mutex;
EngineProvider& provider_slot() {
  static EngineProvider provider;
  return provider;
}
}  // namespace

void set_engine_provider(EngineProvider provider) {
  std::lock_guard lock(provider_mutex);
  provider_slot() = std::move(provider);
}

std::shared_ptr<EngineLink> current_engine() {
  EngineProvider provider;
  {
    std::lock_guard lock(provider_mutex);
    // Copied so the provider runs unlocked; calling set_engine_provider from it cannot deadlock.
    provider = provider_slot();
  }
  return provider ? provider() : nullptr;
}

}  // namespace corvantis::gui

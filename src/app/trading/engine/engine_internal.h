#pragma once
// Helpers shared by the engine's source files.
#include <exception>
#include <mutex>
#include <string>

#include <spdlog/spdlog.h>

#include "app/common/logging.h"
#include "app/trading/position_intelligence/pic_corvantis_adapter.h"

namespace corvantis::trading::engine_detail {

// One change of trading mode at a time, an engine's and its signal
// generator's together, so that the two never disagree. Taken before the
// engine's own locks.
std::mutex& trading_mode_change_mutex();

// The text of a caught failure.
inline std::string exception_text(const std::exception_ptr& e) {
  if (!e) return "None";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

// Runs `fn`; a failure is logged at ERROR as `prefix` + its text and goes no
// further.
template <class Fn>
void guarded(spdlog::logger& log, const char* prefix, Fn&& fn) noexcept {
  try {
    fn();
  } catch (const std::exception& e) {
    log.error("{}{}", prefix, e.what());
  } catch (...) {
    log.error("{}unknown error", prefix);
  }
}

// The member name of an integration mode ("PIC_ENHANCED"), as the log
// prints the mode.
inline const char* integration_mode_member(position_intelligence::IntegrationMode mode) {
  using position_intelligence::IntegrationMode;
  switch (mode) {
    case IntegrationMode::PIC_ENHANCED: return "PIC_ENHANCED";
    case IntegrationMode::PM_PRIMARY: return "PM_PRIMARY";
    case IntegrationMode::BOTH_MUST_AGREE: return "BOTH_MUST_AGREE";
    case IntegrationMode::PIC_FALLBACK: return "PIC_FALLBACK";
  }
  return "PIC_ENHANCED";
}

}  // namespace corvantis::trading::engine_detail

#pragma once
// Helpers shared by the engine's source files.
#include <exception>
#include <string>

#include <spdlog/spdlog.h>

#include "app/common/logging.h"

namespace corvantis::trading::engine_detail {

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

}  // namespace corvantis::trading::engine_detail

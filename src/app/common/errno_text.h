#pragma once
// The system's text for an errno value, safe on any thread (std::strerror
// may hand every thread the same buffer).
#include <string>

namespace corvantis::common {

std::string errno_text(int error);

}  // namespace corvantis::common

#include "app/common/errno_text.h"

#include <cstring>

namespace corvantis::common {

std::string errno_text(int error) {
  char buffer[256];
  // The GNU strerror_r: the text is in `buffer` or a string of the library's.
  return ::strerror_r(error, buffer, sizeof buffer);
}

}  // namespace corvantis::common

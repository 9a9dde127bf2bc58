#include "platform/mt5/terminal.h"

namespace corvantis::mt5 {

// The simulated terminal becomes the default backend once it exists.
std::shared_ptr<Terminal> make_default_terminal() { return nullptr; }

}  // namespace corvantis::mt5

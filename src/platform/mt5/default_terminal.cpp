#include "platform/mt5/simulated_terminal.h"

namespace corvantis::mt5 {

// With no terminal installed by the program or a test, the simulated one is
// the backend.
std::shared_ptr<Terminal> make_default_terminal() { return make_default_simulated_terminal(); }

}  // namespace corvantis::mt5

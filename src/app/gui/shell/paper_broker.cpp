#include "app/gui/shell/paper_broker.h"

#include "platform/mt5/simulated_terminal.h"

namespace corvantis::gui {

namespace {
std::shared_ptr<mt5::SimulatedTerminal> simulated() {
  return std::dynamic_pointer_cast<mt5::SimulatedTerminal>(mt5::terminal());
}
}  // namespace

bool trading_on_paper() { return simulated() != nullptr; }

std::optional<PaperDemoAccount> paper_demo_account() {
  const auto terminal = simulated();
  if (!terminal) return std::nullopt;
  const auto credentials = terminal->broker()->demo_credentials();
  if (!credentials) return std::nullopt;
  return PaperDemoAccount{credentials->login, credentials->password, credentials->server};
}

}  // namespace corvantis::gui

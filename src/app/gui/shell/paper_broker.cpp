/*
 * Checks whether the process's terminal is the simulated one and, if so, asks its broker for the
 * demo account or for a further one. Each call looks the terminal up anew, and the account's
 * login, password and server are copied into a plain record for the views.
 */
#include "app/gui/shell/paper_broker.h"

#include "platform/mt5/simulated_terminal.h"

namespace corvantis::gui {

namespace {
std::shared_ptr<mt5::SimulatedTerminal> simulated() {
  // The cast gives null both for a missing terminal and for one of another kind, so callers need
  // just one test.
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

std::variant<PaperDemoAccount, std::string> open_paper_account(std::int64_t login, double balance,
                                                               std::int64_t leverage) {
  const auto terminal = simulated();
  if (!terminal) return std::string("The terminal is no simulated broker: it opens no paper account");
  const auto opened = terminal->broker()->open_demo_account(login, balance, leverage);
  if (!opened)
    return login != 0 ? "The simulated broker opened no account #" + std::to_string(login) +
                            ": the number is taken (leave it empty for a new one)"
                      : std::string("The simulated broker opened no account");
  return PaperDemoAccount{opened->login, opened->password, opened->server};
}

}  // namespace corvantis::gui

#pragma once
// Without a MetaTrader 5 terminal the program trades on its built-in
// simulated broker: paper money, no real orders. Wherever the views show an
// account they say so, so that nobody takes a simulated balance for a real
// one, and the simulated broker's demo account can be registered like any
// other.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace corvantis::gui {

// What the views write beside an account of the simulated broker.
inline constexpr const char* PAPER_MONEY_NOTE = "Simulated broker · paper money";
// The short form, for the connection chip.
inline constexpr const char* PAPER_MONEY_TAG = "paper money";
// What the broker list of the add-account form offers for it.
inline constexpr const char* PAPER_BROKER_NAME = "Corvantis Simulated (paper money)";

// Both may start the terminal on its first use (state file, secret store):
// call them on a worker, never on the GUI thread.

// Whether the program's terminal is the simulated broker.
bool trading_on_paper();

// The simulated broker's demo account, made at its first start, with its
// password; nothing when the terminal is not simulated or holds no demo
// account.
struct PaperDemoAccount {
  std::int64_t login = 0;
  std::string password;
  std::string server;
};
std::optional<PaperDemoAccount> paper_demo_account();

// Opens another paper account on the simulated broker, as a broker opens a
// demo account: the number asked for (0: the next free one), its first
// deposit and its leverage (100 means 1:100). The account with the password
// the broker chose, or why none was opened.
std::variant<PaperDemoAccount, std::string> open_paper_account(std::int64_t login, double balance,
                                                               std::int64_t leverage);

}  // namespace corvantis::gui

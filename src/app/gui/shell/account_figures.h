#pragma once
// One account's money and counts, the one source of every view that shows
// a registered account (the Accounts window's tabs, the account selector):
// the terminal's own figures when the terminal is logged in to the account,
// its day's P/L read as the dashboard's card reads it; else what the bot
// last read from the terminal for the account; else the registry record.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/trading/accounts/multi_account_manager.h"

namespace corvantis::gui {

// The account the terminal is logged in to.
struct TerminalAccount {
  std::int64_t login = 0;
  double balance = 0.0, equity = 0.0, profit = 0.0, margin = 0.0, margin_free = 0.0;
  int positions = 0;
  std::int64_t leverage = 0;     // 100 means 1:100
  std::optional<double> day_pl;  // the dashboard's day P/L, when the day could be told
  double day_base = 0.0;         // what its percentage is of (ledger::day_pl_base), 0 when not known
  bool paper = false;            // the simulated broker
  bool bot_running = false;      // the trading engine runs (on this login unless it cycles accounts)
};

// Reads it from a terminal that is already running (never starts one, nor
// logs in); nothing without one. Blocking: call on a worker.
std::optional<TerminalAccount> read_terminal_account();

struct AccountFigures {
  double balance = 0.0, equity = 0.0, margin_pct = 0.0;
  int positions = 0;
  // The broker's leverage (100 means 1:100): the terminal's while it is on
  // the account, else the one last read into the record.
  double leverage = 0.0;
  // Since 00:00 UTC, open positions included, and its percent of the equity
  // the day began with (day_base); nothing while the day is not known.
  std::optional<double> day_pl, day_pl_pct;
  double day_base = 0.0;
  // Where they come from: the terminal read now, the bot's last read, the
  // registry record.
  enum class From { TERMINAL, LAST_READ, RECORD } from = From::RECORD;
};

// "+$12.50 (+0.1%)" of the figures' day; "—" when it is not known.
std::string day_text(const AccountFigures& figures, int decimals = 2);
// The day's figures of several accounts together, as the system's loss limit
// measures them: the P/L of the accounts whose day is known, in percent of
// what the accounts began the day with (an account whose day is not known
// counts with nothing made on its equity); not known when no account's is.
AccountFigures sum_of_days(const std::vector<AccountFigures>& figures);

// The figures of `account` with `terminal` as last read. Reads the
// manager's metrics under its lock.
AccountFigures account_figures(const trading::AccountConfig& account, const std::optional<TerminalAccount>& terminal,
                               const trading::MultiAccountManager& manager);

namespace account_view {

// A copy of the account's metrics taken under the manager's lock (none for
// an unknown id), so that a view never reads them while another thread
// writes them.
std::optional<trading::AccountMetrics> metrics_copy(const trading::MultiAccountManager& manager,
                                                    const std::string& id);
// Used margin in percent of used plus free; 0 without metrics or margin.
double margin_use(const std::optional<trading::AccountMetrics>& metrics);

}  // namespace account_view

}  // namespace corvantis::gui

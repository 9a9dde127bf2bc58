#pragma once
// One account's money and counts, the one source of every view that shows
// a registered account (the Accounts window's tabs, the account selector):
// the terminal's own figures when the terminal is logged in to the account,
// its day's P/L read as the dashboard's card reads it; else what the bot
// last read from the terminal for the account; else the registry record,
// which every view names as such. And what the running bot does with each
// account, the one source of the status the views show for it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/trading/accounts/multi_account_manager.h"

namespace corvantis::gui {

// The account the terminal is logged in to.
struct TerminalAccount {
  std::int64_t login = 0;
  std::string server;
  double balance = 0.0, equity = 0.0, profit = 0.0, margin = 0.0, margin_free = 0.0;
  int positions = 0;
  std::int64_t leverage = 0;     // 100 means 1:100
  std::optional<double> day_pl;  // the dashboard's day P/L, when the day could be told
  double day_base = 0.0;         // what its percentage is of (ledger::day_pl_base), 0 when not known
  bool paper = false;            // the simulated broker
};

// Reads it from a terminal that is already running (never starts one, nor
// logs in); nothing without one. Every figure is of one account: the read
// holds the terminal's session, so that the bot cannot move the connection
// to another account in between, and it is nothing when the connection is
// on another login at its end than at its start. Blocking: call on a worker.
std::optional<TerminalAccount> read_terminal_account();

// What the running bot does with the accounts, as its last pass left it.
struct BotAccounts {
  bool running = false;
  bool can_trade = false;  // its mode lets it open trades
  std::string mode;        // the mode's text ("trading", "paused", ...)
  // Each login the last pass worked on, with the day's limit that stops its
  // openings (none while it may open).
  std::map<std::int64_t, std::optional<std::string>> worked;
};
// The process's engine's; "not running" without one. Any thread.
BotAccounts read_bot_accounts();

// What a refresh of an account view reads off the GUI thread: the terminal
// (read_terminal_account) and the bot (read_bot_accounts). Blocking.
struct AccountsRead {
  std::optional<TerminalAccount> terminal;
  BotAccounts bot;
};
AccountsRead read_accounts();

// What the views say an account is doing: the bot's view of it where the
// bot works on it, else its record's status, never "trading" for an account
// the bot does not trade.
struct CardStatus {
  enum class Kind {
    TRADING,            // the bot trades it
    STOPPED_FOR_TODAY,  // the bot works on it, but a limit of the day stops its openings
    BOT_NOT_TRADING,    // the bot works on it in a mode that opens nothing (paused, weekend, ...)
    NOT_TRADED,         // enabled for trading, but the running bot does not trade it
    BOT_STOPPED,        // enabled for trading, but the bot does not run
    RECORD,             // not enabled for trading: the record's status
  } kind = Kind::RECORD;
  std::string text;                     // "TRADING", "BOT STOPPED", "PAUSED", ...
  std::optional<std::string> day_stop;  // STOPPED_FOR_TODAY: the limit, in the bot's words
  bool worked = false;                  // the bot's last pass worked on the account
};
CardStatus card_status(const trading::AccountConfig& account, const BotAccounts& bot);

struct AccountFigures {
  // RECORD: the record's equity in both (the views say so); no margin or
  // positions.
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
  // registry record (nothing read from the broker since the program began).
  enum class From { TERMINAL, LAST_READ, RECORD } from = From::RECORD;
  // In a sum: how many of its accounts gave the record's figures (nothing
  // read from the broker yet), which the views say beside the total.
  int on_record = 0;
};

// "+$12.50 (+0.1%)" of the figures' day; "—" when it is not known.
std::string day_text(const AccountFigures& figures, int decimals = 2);
// The figures of several accounts together: balances, equities (in cents)
// and positions added up, with the count of those on record; the day, as the system's loss limit measures it, in
// percent of what the accounts began the day with, and not known as soon as
// one account's day is not known (it may have lost anything).
AccountFigures sum_of_days(const std::vector<AccountFigures>& figures);

// The figures of `account` with `terminal` as last read (taken when it is
// logged in to the account's login on its server). Reads the manager's
// metrics under its lock.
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

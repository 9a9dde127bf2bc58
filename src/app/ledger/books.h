#pragma once
// The account's books over a stretch of its deal history: the balance at
// any moment, the trades and balances of a period (the day's figures are in
// day.h). Every view of the program that shows money takes it from here, so
// that the reports page, every report file, the history dialog, the
// dashboard and the chat agree to the cent.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/ledger/day.h"
#include "app/ledger/trades.h"

namespace corvantis::ledger {

// The deals read for a window of time, with the account's balance when they
// were read. `deals` holds every deal of the window, cash deals included,
// and the earlier deals of positions that closed in it.
struct DealHistory {
  std::vector<mt5::TradeDeal> deals;
  std::optional<double> balance;  // the broker's balance when the deals were read
  std::optional<double> equity;
  TimePoint from{};               // the window read
  TimePoint to{};
  std::map<std::string, int> digits;  // decimals of each traded symbol's quotes, as the terminal tells
  std::vector<Trade> trades;      // trades_from_deals(deals), with their symbols' digits
};

DealHistory make_history(std::vector<mt5::TradeDeal> deals, std::optional<double> balance,
                         std::optional<double> equity, TimePoint from, TimePoint to,
                         std::map<std::string, int> digits = {});

// The balance just before `t` of an account whose balance is `balance` now:
// that balance less whatever the deals from `t` on booked (`deals` holding
// at least every deal from `t` on).
Money balance_before(double balance, const std::vector<mt5::TradeDeal>& deals, TimePoint t);
// The same over a history: with the broker's balance as above; without it,
// the sum of the deals before `t`.
Money balance_before(const DealHistory& history, TimePoint t);

// One period's books, every figure in cents. The trades are those closed in
// [from, until), in order of exit. The initial balance is the balance at
// `from`, or, for an account that held nothing yet then, the money deposited
// before its first trade of the period; the final balance is the broker's
// balance at `until`. Between the two:
//
//   initial + net + deposits + withdrawals + booked_on_open + booked_before = final
//
// Deposits and withdrawals are the cash deals after the initial balance;
// they are part of no trade. A trade's money counts in the period it closed
// in, whole, so two terms of their own square the balances: the money
// booked in the period by positions still open at its end (opening
// commissions, partial closes, swaps), and what the period's trades had
// booked before it (an opening commission of the day before), taken back.
struct PeriodBooks {
  TimePoint from{};
  TimePoint until{};
  std::vector<Trade> trades;
  Money initial_balance;
  Money final_balance;
  Money net;             // the trades' money
  Money deposits;        // paid in (0 or more)
  Money withdrawals;     // taken out (0 or less)
  Money cash_moved;      // deposits + withdrawals
  Money booked_on_open;  // booked in the period by positions open at its end
  Money booked_before;   // less what the period's trades booked before it
};
PeriodBooks period_books(const DealHistory& history, TimePoint from, TimePoint until);

// ---------------------------------------------------------------------------
// Reading the terminal (blocking: call off the GUI thread)

// The deals of [from, to] with the balance and equity of the same moment
// (read again when a deal came in between), and the opening deals of the
// positions that closed in the window but opened before it. Nothing when
// the terminal gives no deal list; the balance stays empty when it gives no
// account record.
std::optional<DealHistory> read_history(mt5::Terminal& terminal, TimePoint from, TimePoint to);

// The account record and the deals of [from, to] as of one moment: read
// again when the balance moved or the connection went to another account
// while the deals were read (a stop hit, the multi-account cycle). Members
// are empty when the terminal gives none.
struct AccountDeals {
  std::optional<mt5::AccountInfo> account;
  std::optional<std::vector<mt5::TradeDeal>> deals;
};
AccountDeals read_account_deals(mt5::Terminal& terminal, TimePoint from, TimePoint to);

}  // namespace corvantis::ledger

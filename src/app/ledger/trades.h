#pragma once
// Trades from the broker's deals. A trade is a position: the deals that
// share a position identifier. Its side, time and price are those of its
// opening deal, its exit time that of its last closing deal and its exit
// price the volume-weighted price of all its closing deals (a partial close
// and the final close make one exit). Its money is everything its deals
// booked on the balance: profit, swap, commission and fees.
//
// Deposits, withdrawals, credit and other cash deals move money without
// being trades; positions still open are not trades yet.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "app/common/json_file.h"
#include "app/common/money.h"
#include "app/common/time.h"
#include "platform/mt5/terminal.h"

namespace corvantis::ledger {

using common::Money;
using common::TimePoint;

struct Trade {
  std::uint64_t ticket = 0;   // the position identifier
  std::string symbol;
  std::string trade_type;     // side of the opening deal: "BUY" or "SELL"
  double volume = 0.0;        // lots opened
  double entry_price = 0.0;   // volume-weighted over the opening deals
  double exit_price = 0.0;    // volume-weighted over the closing deals
  TimePoint entry_time{};     // first opening deal
  TimePoint exit_time{};      // last closing deal
  Money profit;               // summed over the position's deals, in cents
  Money swap;
  Money commission;           // the broker's deal fees included
  std::string comment;        // the opening deal's, else the last close's
  int digits = -1;            // decimals of the symbol's quotes, as the terminal tells; -1: not told

  // What the trade made: profit + swap + commission. A trade that made
  // exactly nothing is neither a win nor a loss.
  Money money() const { return profit + swap + commission; }
  // The decimals its prices are written with: the terminal's, else those
  // a pair of its name is quoted with (3 for a yen pair, 5 for others).
  int price_digits() const;
};

// A figure of money that is still a double (an account's equity) to the
// nearest cent; never "-0.0".
double cents(double money);
// A price rounded to `digits` decimals.
double round_price(double price, int digits);
// Lots without the noise of sums of lots (0.30000000000000004 -> 0.3).
double clean_volume(double lots);

// Money a deal moved on the balance, of whatever kind it is: each of its
// amounts to the cent, then added.
Money deal_money(const mt5::TradeDeal& d);
// A buy or a sell: a deal of a position, not a cash movement.
bool is_trade_deal(const mt5::TradeDeal& d);
// A deal that closes a position or a part of one (out, out by, in-out).
bool is_closing(const mt5::TradeDeal& d);
// The deal's instant (to the millisecond when the broker gives it).
TimePoint deal_time(const mt5::TradeDeal& d);

// The closed trades among the deals, in order of exit (equal exits keep the
// order of their positions' first deals). A position counts as closed once
// its closing deals cover the volume it opened; one whose opening deal is
// not among the deals counts as closed by its closing deals, its side the
// opposite of theirs and its entry their first. Cash deals are skipped.
std::vector<Trade> trades_from_deals(const std::vector<mt5::TradeDeal>& deals);

// What each closing deal among `deals` books for its trade: its own money
// and, on the position's first closing deal after them, the money of its
// opening deals (their commission and fees). The closes of a position thus
// add up to the trade's money, however many partial closes it took, and an
// opening's commission counts once. Keyed by deal ticket; `deals` must hold
// each position's deals up to its closes (the opening deals of a position
// whose opening is not among them are taken as costing nothing).
std::map<std::uint64_t, Money> close_money(const std::vector<mt5::TradeDeal>& deals);

// The trade as the report files write it: ticket, symbol, type, volume,
// entry_price, exit_price, entry_time, exit_time, profit, swap, commission
// (the comment left out), the times written by `time_text`, the prices with
// the symbol's digits and the money in cents.
common::OrderedJson trade_json(const Trade& trade, std::string (*time_text)(TimePoint));

}  // namespace corvantis::ledger

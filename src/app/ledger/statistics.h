#pragma once
// The statistics of a list of closed trades that the reports page and every
// report file show: one function each, so that the page and the files never
// tell a trader two figures for the same thing. Money is counted in whole
// cents: a trade whose deals net to nothing is neither a win nor a loss, and
// two trades of the same cents are equal, whatever their deals were.
#include <vector>

#include "app/ledger/trades.h"

namespace corvantis::ledger {

// The trades split by the sign of their money: winners above 0, losers
// below, a trade of exactly 0.00 in neither (it still counts in `trades`).
struct Tally {
  int trades = 0;
  int wins = 0;
  int losses = 0;
  Money net;            // every trade's money
  Money total_profit;   // the winners' money
  Money total_loss;     // the losers' money, as a positive amount
  Money largest_win;    // 0 without a winner
  Money largest_loss;   // positive; 0 without a loser

  // Winners in percent of all trades; 0 without trades.
  double win_rate() const;
  // Total profit over total loss: +inf without a loss.
  double profit_factor() const;
  double average_win() const;   // dollars; 0 without a winner
  double average_loss() const;  // dollars, positive; 0 without a loser
};
Tally tally(const std::vector<Trade>& trades);

// The curve the trades draw: `initial`, then the balance after each trade in
// order of exit (the order the money reached the balance; equal exits keep
// their listed order). Money moved and open positions are left out.
std::vector<Money> equity_curve(Money initial, const std::vector<Trade>& trades);

// The deepest fall of that curve below its running peak. `percent` is that fall in percent of the peak it was measured
// from (0 when that peak is not above 0), so a smaller fall from a lower
// peak can have the larger percentage and still not count. A rising curve
// has no fall: both 0.
struct Drawdown {
  Money money;
  double percent = 0.0;
};
Drawdown max_drawdown(Money initial, const std::vector<Trade>& trades);

// The annualised Sharpe ratio of the trades' returns, each trade's money in
// proportion to `balance`: their mean over their sample standard deviation
// (divisor n - 1), times the square root of 252. 0 with fewer than two
// trades, a balance of 0 or less, or trades whose cents are all equal.
double sharpe_ratio(const std::vector<Trade>& trades, Money balance);

}  // namespace corvantis::ledger

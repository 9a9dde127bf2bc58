#pragma once
// The statistics of a list of closed trades that the reports page and every
// report file show: one function each, so that the page and the files never
// tell a trader two figures for the same thing.
#include <vector>

#include "app/ledger/trades.h"

namespace corvantis::ledger {

// The curve the trades draw: `initial`, then the balance after each trade in
// order of exit (the order the money reached the balance; equal exits keep
// their listed order). Money moved and open positions are left out.
std::vector<double> equity_curve(double initial, const std::vector<Trade>& trades);

// The deepest fall of that curve below its running peak. `percent` is that fall in percent of the peak it was measured
// from (0 when that peak is not above 0), so a smaller fall from a lower
// peak can have the larger percentage and still not count. A rising curve
// has no fall: both 0.
struct Drawdown {
  double money = 0.0;
  double percent = 0.0;
};
Drawdown max_drawdown(double initial, const std::vector<Trade>& trades);

// The annualised Sharpe ratio of the trades' returns, each trade's money in
// proportion to `balance`: their mean over their sample standard deviation
// (divisor n - 1), times the square root of 252. 0 with fewer than two
// trades, a balance of 0 or less, or returns that are all equal (exactly 0,
// not the ratio of a rounding residue).
double sharpe_ratio(const std::vector<Trade>& trades, double balance);

}  // namespace corvantis::ledger

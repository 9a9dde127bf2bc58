/*
 * Turns a list of closed trades into win and loss figures, a balance curve, its deepest fall and
 * an annualised Sharpe ratio. max_drawdown walks the points that equity_curve returns, so both
 * follow the order of exit, while tally and sharpe_ratio take the list as it stands. Nothing is
 * kept between calls.
 */
#include "app/ledger/statistics.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace corvantis::ledger {

namespace {

constexpr double kSqrt252 = 15.874507866387544;

// Neumaier's compensated sum: the error of each addition is carried, so a
// long sum of small returns keeps its last digits.
class CompensatedSum {
 public:
  // The branch subtracts from the larger operand, which is what recovers the digits the addition
  // lost. Adding 1e16, 1 and -1e16 gives 1 here, where a plain sum gives 0.
  void add(double x) {
    const double t = sum_ + x;
    if (std::fabs(sum_) >= std::fabs(x)) comp_ += (sum_ - t) + x;
    else comp_ += (x - t) + sum_;
    sum_ = t;
  }
  double value() const { return sum_ + comp_; }

 private:
  double sum_ = 0.0;
  double comp_ = 0.0;
};

}  // namespace

double Tally::win_rate() const {
  return trades > 0 ? static_cast<double>(wins) / static_cast<double>(trades) * 100.0 : 0.0;
}

double Tally::profit_factor() const {
  return total_loss.is_positive() ? total_profit.ratio(total_loss) : std::numeric_limits<double>::infinity();
}

double Tally::average_win() const { return wins ? total_profit.dollars() / wins : 0.0; }

double Tally::average_loss() const { return losses ? total_loss.dollars() / losses : 0.0; }

Tally tally(const std::vector<Trade>& trades) {
  Tally out;
  out.trades = static_cast<int>(trades.size());
  for (const auto& t : trades) {
    const Money m = t.money();
    out.net += m;
    if (m.is_positive()) {
      out.total_profit += m;
      if (out.wins++ == 0 || m > out.largest_win) out.largest_win = m;
    } else if (m.is_negative()) {
      out.total_loss -= m;
      if (out.losses++ == 0 || -m > out.largest_loss) out.largest_loss = -m;
    }
  }
  return out;
}

std::vector<Money> equity_curve(Money initial, const std::vector<Trade>& trades) {
  std::vector<Money> curve;
  curve.reserve(trades.size() + 1);
  Money point = initial;
  curve.push_back(point);
  // Trades most often come in order of exit already.
  const bool in_exit_order = std::is_sorted(trades.begin(), trades.end(), [](const Trade& a, const Trade& b) {
    return a.exit_time < b.exit_time;
  });
  if (in_exit_order) {
    for (const auto& t : trades) curve.push_back(point += t.money());
    return curve;
  }
  // Indices are sorted instead of the trades, which leaves the caller's list untouched and copies
  // no strings.
  std::vector<std::size_t> order(trades.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return trades[a].exit_time < trades[b].exit_time; });
  for (std::size_t i : order) curve.push_back(point += trades[i].money());
  return curve;
}

Drawdown max_drawdown(Money initial, const std::vector<Trade>& trades) {
  Drawdown out;
  Money peak = initial;
  for (Money point : equity_curve(initial, trades)) {
    // The peak starts at the initial balance, so a loss on the very first trade already counts.
    // With points 10000, 10500, 10200, 10600 and 10250 the falls are 300 and then 350, and 350 /
    // 10600 gives 3.3 percent.
    if (point > peak) peak = point;
    const Money fall = peak - point;
    if (fall > out.money) {
      out.money = fall;
      out.percent = peak.is_positive() ? fall.ratio(peak) * 100.0 : 0.0;
    }
  }
  return out;
}

double sharpe_ratio(const std::vector<Trade>& trades, Money balance) {
  const std::size_t n = trades.size();
  if (n < 2 || !balance.is_positive()) return 0.0;
  // Mean over standard deviation does not change with the scale of the
  // returns: they are taken in cents, whole numbers a double holds exactly.
  const Money first = trades.front().money();
  if (std::all_of(trades.begin(), trades.end(), [&](const Trade& t) { return t.money() == first; })) return 0.0;
  std::vector<double> returns;
  returns.reserve(n);
  for (const auto& t : trades) returns.push_back(static_cast<double>(t.money().cents()));
  CompensatedSum sum;
  for (double r : returns) sum.add(r);
  const double mean = sum.value() / static_cast<double>(n);
  // Squares about the mean, less what a mean that rounded off would add.
  CompensatedSum squares, deviations;
  for (double r : returns) {
    squares.add((r - mean) * (r - mean));
    deviations.add(r - mean);
  }
  const double d = deviations.value();
  // d would be 0 in exact arithmetic; it holds what rounding the mean left over. Returns of 100,
  // 200 and 300 cents have a variance of 20000 / 2 = 10000 and a ratio of 200 / 100 * 15.87 =
  // 31.75.
  const double variance = (squares.value() - d * d / static_cast<double>(n)) / static_cast<double>(n - 1);
  // Written as a negation so that a NaN ends here too.
  if (!(variance > 0.0)) return 0.0;
  return mean / std::sqrt(variance) * kSqrt252;
}

}  // namespace corvantis::ledger

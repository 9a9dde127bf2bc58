#include "app/ledger/statistics.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace corvantis::ledger {

namespace {

constexpr double kSqrt252 = 15.874507866387544;

// Neumaier's compensated sum: the error of each addition is carried, so a
// long sum of small returns keeps its last digits.
class CompensatedSum {
 public:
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

std::vector<double> equity_curve(double initial, const std::vector<Trade>& trades) {
  std::vector<std::size_t> order(trades.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return trades[a].exit_time < trades[b].exit_time; });
  std::vector<double> curve;
  curve.reserve(trades.size() + 1);
  double point = initial;
  curve.push_back(point);
  for (std::size_t i : order) curve.push_back(point += trades[i].money());
  return curve;
}

Drawdown max_drawdown(double initial, const std::vector<Trade>& trades) {
  Drawdown out;
  double peak = initial;
  for (double point : equity_curve(initial, trades)) {
    if (point > peak) peak = point;
    const double fall = peak - point;
    if (fall > out.money) {
      out.money = fall;
      out.percent = peak > 0 ? fall / peak * 100.0 : 0.0;
    }
  }
  return out;
}

double sharpe_ratio(const std::vector<Trade>& trades, double balance) {
  const std::size_t n = trades.size();
  if (n < 2 || !(balance > 0)) return 0.0;
  std::vector<double> returns;
  returns.reserve(n);
  for (const auto& t : trades) returns.push_back(t.money() / balance);
  if (std::all_of(returns.begin(), returns.end(), [&](double r) { return r == returns.front(); })) return 0.0;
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
  const double variance = (squares.value() - d * d / static_cast<double>(n)) / static_cast<double>(n - 1);
  if (!(variance > 0.0)) return 0.0;
  return mean / std::sqrt(variance) * kSqrt252;
}

}  // namespace corvantis::ledger

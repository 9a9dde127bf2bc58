#pragma once
// Positions whose deals book money in parts that doubles do not add up
// exactly: -0.10 + 0.30 - 0.10 - 0.10 is -2.8e-17, 0.10 + 0.20 is
// 0.30000000000000004 and 86.10 + 0.05 is 86.14999999999999. Whatever the
// split, the trade made whole cents.
#include <cstdint>
#include <vector>

#include "platform/mt5/terminal.h"

namespace corvantis::testsupport {

// One position: the commission of its opening deal, then one close with its
// profit, swap and commission.
struct Split {
  double opening_commission = 0.0;
  double profit = 0.0;
  double swap = 0.0;
  double commission = 0.0;
};

inline constexpr Split kNetsToNothing{-0.10, 0.30, -0.10, -0.10};

// The positions' deals on EURUSD, position ids 1, 2, ... in the order given:
// each opened an hour after the one before and closed 30 minutes later.
inline std::vector<mt5::TradeDeal> split_deals(const std::vector<Split>& positions,
                                               std::int64_t start = 1718582400) {
  std::vector<mt5::TradeDeal> out;
  std::uint64_t ticket = 0;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const Split& s = positions[i];
    mt5::TradeDeal d;
    d.position_id = i + 1;
    d.symbol = "EURUSD";
    d.volume = 0.10;
    d.magic = 123456;
    d.ticket = ++ticket;
    d.type = mt5::DEAL_TYPE_BUY;
    d.entry = mt5::DEAL_ENTRY_IN;
    d.time = start + static_cast<std::int64_t>(i) * 3600;
    d.time_msc = d.time * 1000;
    d.price = 1.08000;
    d.commission = s.opening_commission;
    out.push_back(d);
    d.ticket = ++ticket;
    d.type = mt5::DEAL_TYPE_SELL;
    d.entry = mt5::DEAL_ENTRY_OUT;
    d.time += 1800;
    d.time_msc = d.time * 1000;
    d.price = 1.08100;
    d.profit = s.profit;
    d.swap = s.swap;
    d.commission = s.commission;
    out.push_back(d);
  }
  return out;
}

}  // namespace corvantis::testsupport

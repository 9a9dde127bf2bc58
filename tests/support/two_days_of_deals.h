#pragma once
// Two days of an account's deals with every figure worked out by hand: the
// trades, the balances, the day's profit and loss and each period's summary.
// The reports page, every report file, the history dialog and the
// dashboard are checked against these numbers.
//
// Times are UTC on Monday 2024-06-17 (day 1) and Tuesday 2024-06-18 (day 2).
//
//  deal  time        position          what                               money     balance
//   1   d1 07:00     -                 deposit                         10000.00   10000.00
//   2   d1 08:00     101 EURUSD        BUY 1.00 @ 1.08000, comm -3.50      -3.50    9996.50
//   3   d1 10:00     101 EURUSD        SELL 0.40 @ 1.08250 (partial)      +98.60   10095.10
//                                      profit +100.00, comm -1.40
//   4   d1 12:00     102 GBPUSD        SELL 0.50 @ 1.27000, comm -1.75     -1.75   10093.35
//   5   d1 14:00     101 EURUSD        SELL 0.60 @ 1.07900 (final)        -62.10   10031.25
//                                      profit -60.00, comm -2.10
//   6   d2 09:00     102 GBPUSD        BUY 0.50 @ 1.26800 (close)         +94.05   10125.30
//                                      profit +100.00, swap -4.20, comm -1.75
//   7   d2 11:00     -                 deposit                          1000.00   11125.30
//   8   d2 13:00     103 EURUSD        BUY 0.30 @ 1.08100, comm -1.05     -1.05   11124.25
//   9   d2 15:00     104 GBPUSD        BUY 0.20 @ 1.26900, comm -0.70     -0.70   11123.55
//  10   d2 16:00     104 GBPUSD        SELL 0.20 @ 1.26850 (close)        -10.70   11112.85
//                                      profit -10.00, comm -0.70
//  11   d2 17:00     103 EURUSD        SELL 0.10 @ 1.08300 (partial)      +19.65   11132.50
//                                      profit +20.00, comm -0.35
//
// The broker's balance is 11,132.50; position 103 is still open with 0.20
// lots and a floating profit of 18.00, so equity is 11,150.50.
//
// Trades (positions closed), in order of exit:
//   101 EURUSD BUY  1.00  entry 1.08000 d1 08:00  exit 1.08040 d1 14:00
//       (0.40 at 1.08250 and 0.60 at 1.07900)   profit 40.00 swap 0 comm -7.00  money +33.00
//   102 GBPUSD SELL 0.50  entry 1.27000 d1 12:00  exit 1.26800 d2 09:00
//       profit 100.00 swap -4.20 comm -3.50  money +92.30
//   104 GBPUSD BUY  0.20  entry 1.26900 d2 15:00  exit 1.26850 d2 16:00
//       profit -10.00 swap 0 comm -1.40  money -11.40
// Position 103 is no trade: it is still open.
//
// Day 2's P/L: its buy and sell deals booked 94.05 - 1.05 - 0.70 - 10.70 +
// 19.65 = 101.25, and 18.00 floats: 119.25 (the deposit is not P/L).
//
// Day 2 as a period: trades 102 and 104, net 80.90, 2 trades, 1 win (50 %),
// profit factor 92.30 / 11.40 = 8.0965; initial balance 10,031.25 (at
// midnight), final balance 11,132.50; 1,000.00 deposited.
// Day 1 as a period: trade 101, net 33.00; the account held nothing at
// midnight, so it starts with the 10,000.00 paid in before its first trade;
// final balance 10,031.25.
// Both days: 3 trades, 2 wins (66.7 %), net 113.90, profit factor 125.30 /
// 11.40 = 10.99, average win 62.65, average loss 11.40; initial balance
// 10,000.00, final balance 11,132.50.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "app/common/time.h"
#include "platform/mt5/terminal.h"

namespace corvantis::testsupport {

struct TwoDaysOfDeals {
  // 2024-06-17 00:00 UTC and 2024-06-18 00:00 UTC.
  static constexpr std::int64_t kDay1 = 1718582400;
  static constexpr std::int64_t kDay2 = kDay1 + 86400;
  static constexpr double kBalance = 11132.50;
  static constexpr double kEquity = 11150.50;

  static common::TimePoint at(std::int64_t day, int hour) {
    return common::from_seconds(static_cast<double>(day + hour * 3600));
  }

  static std::vector<mt5::TradeDeal> deals() {
    std::vector<mt5::TradeDeal> out;
    std::uint64_t ticket = 0;
    auto add = [&](std::int64_t day, int hour, std::uint64_t position, const char* symbol, int type, int entry,
                   double volume, double price, double profit, double swap, double commission,
                   const char* comment = "") {
      mt5::TradeDeal d;
      d.ticket = ++ticket;
      d.order = position ? 900 + ticket : 0;
      d.time = day + hour * 3600;
      d.time_msc = d.time * 1000;
      d.type = type;
      d.entry = entry;
      d.magic = position ? 123456 : 0;
      d.position_id = position;
      d.volume = volume;
      d.price = price;
      d.profit = profit;
      d.swap = swap;
      d.commission = commission;
      d.symbol = symbol;
      d.comment = comment;
      out.push_back(d);
    };
    using namespace mt5;
    add(kDay1, 7, 0, "", DEAL_TYPE_BALANCE, DEAL_ENTRY_IN, 0, 0, 10000.00, 0, 0, "Initial deposit");
    add(kDay1, 8, 101, "EURUSD", DEAL_TYPE_BUY, DEAL_ENTRY_IN, 1.00, 1.08000, 0, 0, -3.50, "Corvantis ML");
    add(kDay1, 10, 101, "EURUSD", DEAL_TYPE_SELL, DEAL_ENTRY_OUT, 0.40, 1.08250, 100.00, 0, -1.40, "partial close");
    add(kDay1, 12, 102, "GBPUSD", DEAL_TYPE_SELL, DEAL_ENTRY_IN, 0.50, 1.27000, 0, 0, -1.75, "Corvantis ML");
    add(kDay1, 14, 101, "EURUSD", DEAL_TYPE_SELL, DEAL_ENTRY_OUT, 0.60, 1.07900, -60.00, 0, -2.10, "sl");
    add(kDay2, 9, 102, "GBPUSD", DEAL_TYPE_BUY, DEAL_ENTRY_OUT, 0.50, 1.26800, 100.00, -4.20, -1.75, "tp");
    add(kDay2, 11, 0, "", DEAL_TYPE_BALANCE, DEAL_ENTRY_IN, 0, 0, 1000.00, 0, 0, "Deposit");
    add(kDay2, 13, 103, "EURUSD", DEAL_TYPE_BUY, DEAL_ENTRY_IN, 0.30, 1.08100, 0, 0, -1.05, "Corvantis ML");
    add(kDay2, 15, 104, "GBPUSD", DEAL_TYPE_BUY, DEAL_ENTRY_IN, 0.20, 1.26900, 0, 0, -0.70, "");
    add(kDay2, 16, 104, "GBPUSD", DEAL_TYPE_SELL, DEAL_ENTRY_OUT, 0.20, 1.26850, -10.00, 0, -0.70, "Corvantis stop");
    add(kDay2, 17, 103, "EURUSD", DEAL_TYPE_SELL, DEAL_ENTRY_OUT, 0.10, 1.08300, 20.00, 0, -0.35, "partial close");
    return out;
  }
};

// A third day after the two, Wednesday 2024-06-19 (UTC), with money at every
// edge of a day and of a period: a position held over midnight whose
// floating profit at midnight is known, a withdrawal and a deposit, a yen
// pair closed in two parts, and a partly closed position still open at the
// end. deals() is TwoDaysOfDeals::deals() followed by the day's deals, so
// every figure of the two days above stays as it is.
//
// At 00:00 position 103 (EURUSD BUY, 0.20 lots left of 0.30 at 1.08100)
// floats +18.00 at the bid 1.08190 (the open of EURUSD's M1 bar at 00:00):
// balance 11,132.50, equity 11,150.50 at the day's start.
//
//  deal  time        position          what                               money     balance
//  12   d3 08:00     -                 withdrawal                        -500.00   10632.50
//  13   d3 09:00     103 EURUSD        SELL 0.10 @ 1.08250 (partial)      +14.65   10647.15
//                                      profit +15.00, comm -0.35
//  14   d3 10:00     105 USDJPY        SELL 0.50 @ 157.200, comm -1.75     -1.75   10645.40
//  15   d3 12:00     -                 deposit                           +250.00   10895.40
//  16   d3 14:00     105 USDJPY        BUY 0.20 @ 157.000 (partial)       +24.78   10920.18
//                                      profit +25.48, comm -0.70
//  17   d3 16:00     105 USDJPY        BUY 0.30 @ 157.100 (final)         +18.05   10938.23
//                                      profit +19.10, comm -1.05
//
// At the end (d3 20:00) the broker's balance is 10,938.23; position 103 is
// still open with 0.10 lots and floats +20.00 at the bid 1.08300, so equity
// is 10,958.23.
//
// Trade 105 USDJPY SELL 0.50, entry 157.200 d3 10:00, exit 157.060 (0.20 at
// 157.000 and 0.30 at 157.100) d3 16:00, profit 44.58, swap 0, commission
// -3.50, money +41.08. Prices of USDJPY have 3 digits.
//
// The day's P/L: equity 10,958.23 less the 11,150.50 of midnight, with the
// 250.00 of money moved (-500.00 + 250.00) taken out: +57.73 (booked 55.73:
// 103's partial close 14.65 and 105's 41.08; 103's floating +2.00 since
// midnight). Booked since midnight plus floating now would say 75.73.
//
// How each period adds up, initial + net + deposits + withdrawals + booked
// on open positions = final. "Booked on open positions" is the money booked
// in the period by positions still open at its end, less what the period's
// trades had booked before it began (in the initial balance already):
//
//  period        initial    net      deposits  withdrawals  open     final     trades
//  day 2        10031.25    80.90    1000.00      0.00      20.35   11132.50   102, 104
//               (open: 103 booked 18.60; 102 had booked -1.75 on day 1)
//  day 3        11132.50    41.08     250.00   -500.00      14.65   10938.23   105
//  days 1-3     10000.00   154.98    1250.00   -500.00      33.25   10938.23   101, 102, 104, 105
//               (103 booked -1.05 + 19.65 + 14.65; the first 10,000.00 is
//               the initial balance of an account that held nothing)
//
// Days 1-3 as a report: 4 trades, 3 wins (75.0 %), gross profit 166.38, loss
// 11.40, profit factor 14.59, average win 55.46, average loss 11.40; the
// balance after each close, in order of exit: 10,033.00, 10,125.30,
// 10,113.90, 10,154.98, so the deepest fall is 11.40 from 10,125.30 (0.1 %);
// Sharpe ratio of the returns money / 10,000 (sample deviation, sqrt 252)
// 14.47; return 1.5 %.
// Day 3 as a report: 1 trade, 1 win, profit factor inf, Sharpe 0, no fall.
// "Today" exported at d3 08:30 holds no trade (the last 24 hours would hold
// 102 and 104), starts at 11,132.50 and has withdrawn 500.00.
struct ThreeDaysOfDeals {
  static constexpr std::int64_t kDay3 = TwoDaysOfDeals::kDay2 + 86400;
  static constexpr double kMidnightBid = 1.08190;  // EURUSD at d3 00:00
  static constexpr double kMidnightBalance = 11132.50;
  static constexpr double kMidnightEquity = 11150.50;
  static constexpr double kBalance = 10938.23;
  static constexpr double kEquity = 10958.23;
  static constexpr double kEndBid = 1.08300;  // EURUSD at d3 20:00
  static constexpr double kDayPl = 57.73;

  static common::TimePoint at(std::int64_t day, int hour, int minute = 0) {
    return common::from_seconds(static_cast<double>(day + hour * 3600 + minute * 60));
  }

  static std::vector<mt5::TradeDeal> deals() {
    std::vector<mt5::TradeDeal> out = TwoDaysOfDeals::deals();
    std::uint64_t ticket = out.size();
    auto add = [&](int hour, std::uint64_t position, const char* symbol, int type, int entry, double volume,
                   double price, double profit, double commission, const char* comment) {
      mt5::TradeDeal d;
      d.ticket = ++ticket;
      d.order = position ? 900 + ticket : 0;
      d.time = kDay3 + hour * 3600;
      d.time_msc = d.time * 1000;
      d.type = type;
      d.entry = entry;
      d.magic = position ? 123456 : 0;
      d.position_id = position;
      d.volume = volume;
      d.price = price;
      d.profit = profit;
      d.commission = commission;
      d.symbol = symbol;
      d.comment = comment;
      out.push_back(d);
    };
    using namespace mt5;
    add(8, 0, "", DEAL_TYPE_BALANCE, DEAL_ENTRY_IN, 0, 0, -500.00, 0, "Withdrawal");
    add(9, 103, "EURUSD", DEAL_TYPE_SELL, DEAL_ENTRY_OUT, 0.10, 1.08250, 15.00, -0.35, "partial close");
    add(10, 105, "USDJPY", DEAL_TYPE_SELL, DEAL_ENTRY_IN, 0.50, 157.200, 0, -1.75, "Corvantis ML");
    add(12, 0, "", DEAL_TYPE_BALANCE, DEAL_ENTRY_IN, 0, 0, 250.00, 0, "Deposit");
    add(14, 105, "USDJPY", DEAL_TYPE_BUY, DEAL_ENTRY_OUT, 0.20, 157.000, 25.48, -0.70, "partial close");
    add(16, 105, "USDJPY", DEAL_TYPE_BUY, DEAL_ENTRY_OUT, 0.30, 157.100, 19.10, -1.05, "tp");
    return out;
  }

  // Position 103 as the terminal lists it at `bid` (0.10 lots after the
  // day's partial close, 0.20 before it).
  static mt5::TradePosition open_position(double bid, double volume) {
    mt5::TradePosition p;
    p.ticket = 103;
    p.identifier = 103;
    p.symbol = "EURUSD";
    p.type = mt5::POSITION_TYPE_BUY;
    p.volume = volume;
    p.price_open = 1.08100;
    p.price_current = bid;
    p.profit = std::round((bid - 1.08100) * volume * 100000.0 * 100.0) / 100.0;
    p.time = TwoDaysOfDeals::kDay2 + 13 * 3600;
    p.magic = 123456;
    p.comment = "Corvantis ML";
    return p;
  }
};

}  // namespace corvantis::testsupport

#pragma once
// The trading day of an account: when it begins (UTC midnight, the day of the
// daily trade and loss limits), what the account was worth then, and what it
// has made since. Every figure of the program called the day's P/L (the
// dashboard's card, the chat's /stats, the account metrics and the daily
// loss limit they feed) is `read_day` of the account.
//
// The equity at the day's start is kept, per account, in
// ~/.corvantis/logs/day_start_equity.json: read from the account when the
// day rolls over, or, when the program did not run then, worked out once from
// the deals and the prices at midnight.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/ledger/trades.h"

namespace corvantis::ledger {

// The start of the trading day of `now`: midnight UTC.
TimePoint trading_day_start(TimePoint now);

// Money paid in or out since `from`: every deal that is no buy or sell
// (deposits, withdrawals, credit).
double cash_moved_since(const std::vector<mt5::TradeDeal>& deals, TimePoint from);

// What the account made since the day began: equity now less the equity at
// the day's start, with the deposits and withdrawals among `deals` since
// `day_start` taken out.
double day_pl(const std::vector<mt5::TradeDeal>& deals, TimePoint day_start, double equity,
              double day_start_equity);

struct DayFigures {
  std::string day;            // the UTC date of the day ("2024-06-18")
  double pl = 0.0;            // day_pl
  double start_equity = 0.0;  // the equity when the day began
  double cash_moved = 0.0;    // deposits less withdrawals since
};

// What the day's percentage is of: the equity the day began with (for an
// account funded only today, the money paid in). The one base of the day's
// percentage, in every view and every loss limit. Nothing when it is not
// above zero.
std::optional<double> day_pl_base(const DayFigures& figures);
// The day's P/L in percent of that base.
std::optional<double> day_pl_percent(const DayFigures& figures);

// ---------------------------------------------------------------------------
// Reading the terminal (blocking: call off the GUI thread)

// The equity the account the terminal is logged in to had at `day_start`,
// `now` being later the same day: the balance then (the balance now less
// every deal since), and the profit and swap of the positions open then,
// priced at that minute from the terminal's M1 bars (a buy at the bid, a
// sell at the ask) and turned into the account's currency at the same
// minute. Nothing when the account, the deals, or the price or conversion of
// a position open then cannot be read.
std::optional<double> work_out_day_start_equity(mt5::Terminal& terminal, TimePoint day_start, TimePoint now);

// The day's figures of the account the terminal is logged in to, with the
// equity at the day's start as recorded for the account and day; when none
// is recorded (or the one recorded no longer fits the deals), it is read
// now in the first seconds of the day, else worked out, and recorded.
// Nothing when the terminal cannot tell. A start is worked out and recorded
// only from a history that can be trusted: not when the caller's books doubt
// it (`history_believed` false: its read failed, or came back empty or short
// of a deal they know of), nor when it comes back empty while the day's
// record says the balance moved since the day began; the day is then not
// known, and the record stays as it was.
std::optional<DayFigures> read_day(mt5::Terminal& terminal, TimePoint now, bool history_believed = true);
std::optional<double> read_day_pl(mt5::Terminal& terminal, TimePoint now, bool history_believed = true);

// ~/.corvantis/logs/day_start_equity.json:
// {"<login>": {"server", "day", "balance", "equity", "read"}}, one day per
// account; "balance" is the balance at the day's start the record was made
// on, "read" says how it was made ("at the roll" or "from the prices").
std::filesystem::path day_start_equity_path();
// The balance the account's record of `day` ("2024-07-02") was made on;
// nothing without a fitting record (another day, another server, a figure
// that is no number).
std::optional<double> recorded_day_start_balance(const mt5::AccountInfo& account, const std::string& day);

}  // namespace corvantis::ledger

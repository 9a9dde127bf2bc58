#pragma once
// The engine's running record of closed trades: every closed trade, counts
// per calendar day, the current and longest runs of winning and non-winning
// trades, and statistics over all trades, one day, one symbol or one month.
// The trades and the runs survive a restart in the performance history file.
//
// Safe to use from several threads (the trading loop records and reads, the
// chat client reads): every operation takes the tracker's lock.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/common/json_file.h"
#include "app/common/money.h"
#include "app/common/time.h"

namespace corvantis::mt5 {
struct TradePosition;
}

namespace corvantis::trading {

using common::Money;

namespace performance_tracker {

// One closed trade as the tracker keeps it. The tracker interprets neither
// `action` nor the times: a trade's day is the local calendar date of
// `close_time`.
struct Trade {
  std::string symbol;
  std::string action;  // "BUY" / "SELL" from the engine
  double entry = 0.0;
  double exit = 0.0;
  double size = 0.0;
  Money profit;  // above zero is a win; exactly 0.00 is not
  common::TimePoint open_time{};
  common::TimePoint close_time{};
  // close_time minus open_time in seconds, fractions included; negative when
  // the close precedes the opening. Set on construction, never updated.
  double duration = 0.0;
  // The account and the broker's closing deal the trade was booked from,
  // when the engine knows them: a deal in the history is never booked again.
  std::optional<std::int64_t> account;
  std::optional<std::uint64_t> deal;

  Trade() = default;
  Trade(std::string symbol, std::string action, double entry, double exit, double size, Money profit,
        common::TimePoint open_time, common::TimePoint close_time);

  // {"symbol", "action", "entry", "exit", "size", "profit", "open_time",
  //  "close_time", "duration_seconds"}, then "account" and "deal" when
  //  known; the times as zone-less local ISO text.
  common::OrderedJson to_dict() const;
};

// The trade the engine records when it has closed `closed_volume` lots of
// `position` at `close_price`: the position's side ("BUY" for terminal type 0,
// else "SELL"), opening price and opening time, and the money the close
// realised.
Trade closed_trade_from_position(const mt5::TradePosition& position, double closed_volume,
                                 double close_price, Money realized_profit,
                                 common::TimePoint close_time);

}  // namespace performance_tracker

// Counts of one calendar day. trades == wins + losses; a profit of zero or
// below counts as a loss. Money in cents throughout: a trade whose deals net
// to nothing is 0.00, never a few hundredths of a cent either way.
struct DailyStats {
  int trades = 0;
  int wins = 0;
  int losses = 0;
  Money pnl;
};

// Statistics over every trade held. Here a zero-profit trade is neither a win
// nor a loss; profit_factor is 0 when there is no losing trade.
struct PerformanceStats {
  int total_trades = 0;
  int winning_trades = 0;
  int losing_trades = 0;
  double win_rate = 0.0;  // percent
  Money total_pnl;
  double avg_win = 0.0;
  double avg_loss = 0.0;  // negative
  double profit_factor = 0.0;
  Money largest_win;
  Money largest_loss;  // the most negative profit

  common::OrderedJson to_json() const;
};

struct DailySummary {
  std::string date;  // "YYYY-MM-DD"
  int trades = 0;
  int wins = 0;
  int losses = 0;
  double win_rate = 0.0;
  Money pnl;

  common::OrderedJson to_json() const;
};

// Losses are trades minus wins (zero-profit trades included). With no trade
// of the symbol, to_json holds only "symbol" and "trades".
struct SymbolStats {
  std::string symbol;
  int trades = 0;
  int wins = 0;
  int losses = 0;
  double win_rate = 0.0;
  Money total_pnl;
  double avg_pnl = 0.0;

  common::OrderedJson to_json() const;
};

// As SymbolStats over the trades closed in one month, without an average;
// with no trade, to_json holds only "year", "month" and "trades".
struct MonthlySummary {
  int year = 0;
  int month = 0;
  int trades = 0;
  int wins = 0;
  int losses = 0;
  double win_rate = 0.0;
  Money total_pnl;

  common::OrderedJson to_json() const;
};

class PerformanceTracker {
 public:
  using Trade = performance_tracker::Trade;

  // The history file's place under the user's folder (~/.corvantis).
  static constexpr const char* PERSIST_FILE = "logs/performance_history.json";

  // `persist_path` absent or empty: ~/.corvantis/logs/performance_history.json.
  // Loads the history file before returning.
  explicit PerformanceTracker(std::optional<std::filesystem::path> persist_path = std::nullopt);

  PerformanceTracker(const PerformanceTracker&) = delete;
  PerformanceTracker& operator=(const PerformanceTracker&) = delete;

  // Adds the trade, counts it into its day and the runs, logs it and rewrites
  // the history file. Never throws: a failed save is logged and the trade
  // stays recorded (the next save writes it again).
  void record_closed_trade(const Trade& trade);

  // The current run of winning / of non-winning trades.
  int win_streak() const;
  int loss_streak() const;

  PerformanceStats get_stats() const { return get_overall_stats(); }
  PerformanceStats get_overall_stats() const;
  // The day's counts (today's local date when absent); a day without trades
  // gives zeros and adds no entry.
  DailySummary get_daily_summary(std::optional<std::chrono::year_month_day> summary_date = std::nullopt) const;
  // Exact symbol match, letter case included.
  SymbolStats get_symbol_stats(const std::string& symbol) const;
  // Throws std::invalid_argument unless month is 1..12 (and the year valid).
  MonthlySummary get_monthly_summary(int year, int month) const;

  // Writes the trades as CSV; true on success, false (and an ERROR line)
  // after a failure.
  bool export_trades_csv(const std::filesystem::path& filepath) const;

  // Copies of the state, for views and tests.
  std::vector<Trade> closed_trades() const;
  std::map<std::chrono::year_month_day, DailyStats> daily_stats() const;
  int max_win_streak() const;
  int max_loss_streak() const;
  const std::filesystem::path& persist_path() const { return persist_path_; }

 private:
  void count_into_day(const Trade& trade);
  void load_from_disk();
  void save_to_disk();

  const std::filesystem::path persist_path_;
  mutable std::mutex mutex_;
  std::mutex save_mutex_;  // keeps saves in the order of the states they write
  std::vector<Trade> closed_trades_;
  std::map<std::chrono::year_month_day, DailyStats> daily_stats_;
  int current_win_streak_ = 0;
  int current_loss_streak_ = 0;
  int max_win_streak_ = 0;
  int max_loss_streak_ = 0;
  // Set when the history file is there but could not be read: it is never
  // written over.
  bool persist_blocked_ = false;
};

}  // namespace corvantis::trading

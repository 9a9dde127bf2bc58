#pragma once
// What the Reports page shows, computed without widgets: the closing deals
// of the last year as `ClosedDeal` records, the twelve summary figures, the
// daily/weekly/monthly table, per-symbol performance with the best and worst
// trade and the longest streaks, the history dialog's filters and rows, and
// the export's period selection, suggested file name and JSON document.
//
// Times: a deal keeps the instant the terminal reported and its local wall
// time. Periods and cut-offs count real hours back from the instant (a day
// is 24 hours even across a daylight-saving change); keys and texts use the
// local wall time.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/common/json_file.h"
#include "app/common/time.h"

namespace corvantis::mt5 {
struct TradeDeal;
}

namespace corvantis::gui::model {

using common::OrderedJson;

// One closing deal of the terminal's history.
struct ClosedDeal {
  std::uint64_t ticket = 0;
  std::uint64_t order = 0;
  std::string symbol;
  std::string type;  // "BUY" for a buy deal (type 0), else "SELL"
  double volume = 0.0;
  double price = 0.0;
  double profit = 0.0;  // without swap and commission
  double swap = 0.0;
  double commission = 0.0;
  common::TimePoint time{};
  common::DateTime local{};  // `time` on the computer's wall clock
  std::string comment;

  void set_time(common::TimePoint t) {
    time = t;
    local = common::to_local(t);
  }
};

ClosedDeal closed_deal_from(const mt5::TradeDeal& deal);

// The record as one line of text for the history search:
// {'ticket': 1, 'order': 2, 'symbol': 'EURUSD', ..., 'time': 2024-01-05 09:30:00, 'comment': ''}
std::string to_search_text(const ClosedDeal& deal);

// The first `n` characters (not bytes) of a UTF-8 text.
std::string first_chars(const std::string& text, std::size_t n);

// ---------------------------------------------------------------------------
// Loading

struct AccountFigures {
  double balance = 0.0;
  double equity = 0.0;
};

// The outcome of one background load: the deals and the account's figures,
// or the message for the Period card ("MT5 not available", "MT5 not
// connected", "Error: ..." with at most 50 characters of the failure).
struct HistoryLoad {
  bool ok = false;
  std::vector<ClosedDeal> deals;
  std::optional<AccountFigures> account;
  std::string message;
};

// Reads the closing deals (entry 1) of the last 365 days from the process's
// terminal, in the terminal's order. Never throws. Blocks on the terminal:
// call it off the GUI thread.
HistoryLoad load_closed_deals();

// ---------------------------------------------------------------------------
// Summary figures

inline constexpr std::array<const char*, 12> SUMMARY_KEYS = {
    "total_trades", "win_rate", "net_profit", "profit_factor", "avg_win", "avg_loss",
    "max_drawdown", "sharpe", "initial_balance", "final_balance", "total_return", "period"};

using SummaryTexts = std::array<std::pair<const char*, std::string>, 12>;

struct TradeHistoryStats {
  int total_trades = 0;
  double win_rate = 0.0;  // percent
  double net_profit = 0.0;
  double profit_factor = 0.0;  // +inf without losses
  double avg_win = 0.0;
  double avg_loss = 0.0;  // positive
  double max_drawdown = 0.0;  // percent
  double sharpe = 0.0;
  double initial_balance = 0.0;
  double final_balance = 0.0;  // the account's equity
  double total_return = 0.0;   // percent
  std::string period;

  // Card key -> text, in card order ("66.7%", "$-2.50", "\u221e", "01/05 - 03/28/24").
  SummaryTexts texts() const;
};

// Over a non-empty list in loaded order. Without an account record the
// balance is 10000 and equity the balance. A balance of 0 or less gives a
// Sharpe value of 0 rather than dividing by it.
TradeHistoryStats compute_trade_history_stats(const std::vector<ClosedDeal>& deals,
                                              const std::optional<AccountFigures>& account);
// The cards' texts when there is nothing to show: "0", "0%", "0.00", "$0.00",
// and `message` in the Period card.
SummaryTexts no_data_texts(const std::string& message);

// ---------------------------------------------------------------------------
// Daily, weekly, monthly table

enum class PeriodView { Daily, Weekly, Monthly };
// "Daily", "Weekly"; any other text is Monthly.
PeriodView parse_period_view(const std::string& text);
// "%Y-%m-%d" of the day, of the Monday of the week, or "%Y-%m" of the month.
std::string period_key(const common::DateTime& local, PeriodView view);

struct PeriodStats {
  int trades = 0;
  int wins = 0;    // profit > 0
  int losses = 0;  // profit < 0
  double profit = 0.0;
};

struct PeriodRow {
  std::string key;
  PeriodStats stats;
  // "Date", "Trades", "Wins", "Losses", "Net P/L", "Win Rate".
  std::array<std::string, 6> texts() const;
};

// The newest `limit` periods, newest first.
std::vector<PeriodRow> period_rows(const std::vector<ClosedDeal>& deals, PeriodView view, std::size_t limit = 30);

// ---------------------------------------------------------------------------
// Symbol performance

struct SymbolPerformance {
  std::string symbol;
  int trades = 0;
  double profit = 0.0;
  int wins = 0;
  // "EURUSD", "12 trades", "$-5.20", "67% win".
  std::array<std::string, 4> texts() const;
};

struct PerformanceSummary {
  std::vector<SymbolPerformance> symbols;  // by total profit, highest first (stable)
  std::string best_trade;   // "EURUSD +$5.40"
  std::string worst_trade;  // "GBPJPY $-8.15"
  int best_win_streak = 0;
  int worst_loss_streak = 0;
};

// Over a non-empty list in loaded order.
PerformanceSummary compute_performance(const std::vector<ClosedDeal>& deals);
// "SYMBOL +$5.40" for a gain or nothing, "SYMBOL $-3.00" for a loss.
std::string trade_amount_text(const ClosedDeal& deal, bool best);

// ---------------------------------------------------------------------------
// History dialog

struct TradeHistoryFilter {
  std::string symbol = "All";
  std::string trade_type = "All";  // "All", "BUY", "SELL"
  std::string result = "All";      // "All", "Profit", "Loss"
  std::string search;              // as typed; compared in lower case
};

// `lowered_search_text` is to_search_text(deal) in lower case.
bool passes_filter(const ClosedDeal& deal, const std::string& lowered_search_text, const TradeHistoryFilter& filter);
// Lower case of ASCII letters; other bytes unchanged.
std::string lower_ascii(std::string text);
// Each symbol once, in order of first appearance.
std::vector<std::string> distinct_symbols(const std::vector<ClosedDeal>& deals);
// Ticket, Time, Symbol, Type, Volume, Price, Profit, Swap, Comment.
std::array<std::string, 9> history_row_texts(const ClosedDeal& deal);
// "Total P/L: $-8.20"
std::string total_pl_text(double total);

// ---------------------------------------------------------------------------
// Export

// The deals of a period, in their order. `period` is "1", "7", "30", "90",
// "365", "all" or "custom". A numeric period keeps deals at or after `now`
// minus that many days. A custom range keeps deals from 00:00 of From up to
// the end of the To day; both texts must be real dates written
// "YYYY-MM-DD" (month and day may have one digit), else
// std::invalid_argument says which one is wrong. Any other period text is
// std::invalid_argument as well.
std::vector<ClosedDeal> select_export_deals(const std::vector<ClosedDeal>& deals, const std::string& period,
                                            const std::string& from_text, const std::string& to_text,
                                            common::TimePoint now);
// A date typed as "YYYY-MM-DD"; nothing when it is not a real day.
std::optional<common::DateTime> parse_report_date(const std::string& text);

// "Corvantis_Report_Last30Days_20240328", "..._AllTime_...",
// "..._<from>_to_<to>_..." (only digits and "-" of the typed dates are kept,
// so the name can never leave the chosen folder).
std::string suggested_report_name(const std::string& period, const std::string& from_text,
                                  const std::string& to_text, common::TimePoint now);

// {"summary": {total_trades, win_rate, net_profit, profit_factor}, "trades":
// [{ticket, symbol, type, volume, profit, time}]}. `summary` holds the four
// values as the report generator gives them (integers 0 when there are no
// trades, +inf for a profit factor without losses).
OrderedJson report_json_document(const std::vector<ClosedDeal>& deals, const OrderedJson& summary);
// 2-space indent, ASCII, bare Infinity, no final line break.
std::string report_json_text(const OrderedJson& document);

}  // namespace corvantis::gui::model

#pragma once
// What the Reports page shows, computed without widgets: the deal history of
// the last year and its trades (one per position, app/ledger), the twelve
// summary figures, the daily/weekly/monthly table, per-symbol performance
// with the best and worst trade and the longest streaks, the history
// dialog's filters and rows, and the export's period, suggested file name
// and JSON document.
//
// A trade's money is profit + swap + commission: every figure here counts
// it, as every report file does. Trades fall in the period, day, week or
// month in which they closed.
//
// Times: a day is the trading day of the daily limits, from midnight UTC,
// wherever the computer is: "Today", the rows of the daily, weekly and
// monthly table, the dates of the Period card and of a custom range. The
// rolling periods ("Last 7 Days") count real hours back from the instant;
// times of single trades are shown in local wall time.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/common/json_file.h"
#include "app/common/time.h"
#include "app/ledger/books.h"

namespace corvantis::gui::model {

using common::Money;
using common::OrderedJson;
using ledger::DealHistory;
using ledger::PeriodBooks;
using ledger::Trade;

// The trade as one line of text for the history search:
// {'ticket': 1, 'symbol': 'EURUSD', 'type': 'BUY', ..., 'exit_time': 2024-01-05 09:30:00, 'comment': ''}
std::string to_search_text(const Trade& trade);

// The first `n` characters (not bytes) of a UTF-8 text.
std::string first_chars(const std::string& text, std::size_t n);

// ---------------------------------------------------------------------------
// Loading

// The outcome of one background load: the last year's deal history, or the
// message for the Period card ("MT5 not available", "MT5 not connected",
// "Error: ..." with at most 50 characters of the failure).
struct HistoryLoad {
  bool ok = false;
  std::shared_ptr<const DealHistory> history;
  std::string message;
};

// Reads the deals of the last 365 days of the terminal's account (the one
// its connection is on), with the account's balance and the opening deals
// of positions that began earlier: load_account_histories of no registered
// account. Never throws. Blocks on the terminal: call it off the GUI thread.
HistoryLoad load_history();

// The books of everything loaded: the trades closed since the window began,
// the balance at its start and the broker's balance now.
PeriodBooks loaded_books(const DealHistory& history);

// ---------------------------------------------------------------------------
// Accounts: whose figures a view shows

// An account whose deals the page reads: its terminal login and server, the
// password that logs in to it (memory only: never shown, logged or kept
// past the read; empty when none is known) and the registry's id, if any.
// Login 0: the terminal's account, whichever it is (a terminal that names
// none).
struct ReportAccount {
  std::int64_t login = 0;
  std::string server;
  std::string password;
  std::string id;
};
// "#51234501 (Corvantis-Demo)"; "the terminal's account" for login 0.
std::string account_name(const ReportAccount& account);

// One account's last year of deals, or why they could not be read.
struct AccountHistory {
  ReportAccount account;                       // its password cleared
  std::shared_ptr<const DealHistory> history;  // null when not read
  std::string message;                         // why not
};

// The outcome of one background load of several accounts: `ok` when the
// terminal could be asked at all (else `message` as load_history's), each
// account's history or its own message.
struct AccountsLoad {
  bool ok = false;
  std::string message;
  std::vector<AccountHistory> accounts;
};

// Reads the deals of the last 365 days of each account, in the given order,
// on a connection that is on that account for the whole read, held (its
// session lock) and its login checked first:
//   - a second connection of the terminal logged in to the account, when
//     the terminal offers one and the account's password is known, so that
//     the engine's connection is neither moved nor held;
//   - else the terminal's own connection when it is on the account;
//   - else (a terminal of one connection) the terminal's own, logged in to
//     the account and back to the account it was on, when that account's
//     password is among `accounts` (otherwise the account is not read: the
//     connection could not be given back). It is given back however the
//     read ends (a refused login, a failed read, a throw), under the same
//     hold, checked, and logged in from scratch when a quick login does
//     not bring it back.
// The terminal's account comes first when none of `accounts` is it (every
// account of the program, registered or not, is reported). Never throws;
// blocks on the terminal: call it off the GUI thread.
AccountsLoad load_account_histories(std::vector<ReportAccount> accounts);

// What a view shows: the figures of one account, or of every account read
// ("all"), each trade with its account.
struct ReportScope {
  std::vector<std::shared_ptr<const DealHistory>> histories;  // one per account shown
  std::vector<ReportAccount> accounts;                        // the same, in order
  std::vector<std::string> not_read;                          // of "all": "#... (server): why", accounts left out
  std::vector<Trade> trades;            // as one account's history gives them; several merged in order of exit
  std::vector<std::size_t> account_of;  // each trade's index in `accounts`
  bool all = false;                     // every account, not one chosen
  // "Account #51234501 (Corvantis-Demo)", "All 2 accounts: #51234501
  // (Corvantis-Demo), #51234502 (Corvantis-Demo)"; "" with no account.
  std::string whose() const;
};
// The scope of `loaded[one]`, or of every account read when `one` is none.
ReportScope report_scope(const std::vector<AccountHistory>& loaded, std::optional<std::size_t> one);
// The books of the accounts of a scope over [from, until), added up: every
// figure the sum of the accounts' (so the books still add up), the trades
// merged in order of exit.
PeriodBooks scope_books(const ReportScope& scope, common::TimePoint from, common::TimePoint until);
// Everything the scope loaded (loaded_books of each account, added up).
PeriodBooks scope_loaded_books(const ReportScope& scope);

// ---------------------------------------------------------------------------
// Summary figures

// In card order. Initial balance + net profit + deposits + withdrawals +
// booked on open positions + booked before the period = final balance, to
// the cent.
inline constexpr std::array<const char*, 16> SUMMARY_KEYS = {
    "total_trades",    "win_rate", "net_profit",  "profit_factor",  "avg_win",       "avg_loss",     "max_drawdown",
    "sharpe",          "initial_balance", "deposits", "withdrawals", "booked_on_open", "booked_before",
    "final_balance",   "total_return",    "period"};

using SummaryTexts = std::array<std::pair<const char*, std::string>, SUMMARY_KEYS.size()>;

struct TradeHistoryStats {
  int total_trades = 0;
  double win_rate = 0.0;  // percent
  Money net_profit;
  double profit_factor = 0.0;  // +inf without losses
  double avg_win = 0.0;
  double avg_loss = 0.0;  // positive
  double max_drawdown = 0.0;  // percent (ledger::max_drawdown)
  double sharpe = 0.0;        // ledger::sharpe_ratio
  Money initial_balance;
  Money deposits;
  Money withdrawals;     // 0 or less
  Money booked_on_open;  // booked in the period by positions open at its end
  Money booked_before;   // less what the period's trades booked before it
  Money final_balance;   // the broker's balance at the period's end
  double total_return = 0.0;    // net profit in percent of the initial balance
  std::string period;           // the UTC days of the first and last close

  // Card key -> text, in card order ("66.7%", "-$2.50", "\u221e", "01/05/24 - 03/28/24").
  SummaryTexts texts() const;
};

// Over a period's books with at least one trade: the figures the report
// files show too (the drawdown and the Sharpe ratio by the ledger's one
// function each, on the curve from the initial balance in order of exit;
// a balance of 0 or less gives a Sharpe value and a return of 0).
TradeHistoryStats compute_trade_history_stats(const PeriodBooks& books);
// The cards' texts when there is nothing to show: "0", "0%", "0.00", "$0.00",
// and `message` in the Period card.
SummaryTexts no_data_texts(const std::string& message);

// ---------------------------------------------------------------------------
// Daily, weekly, monthly table

enum class PeriodView { Daily, Weekly, Monthly };
// "Daily", "Weekly"; any other text is Monthly.
PeriodView parse_period_view(const std::string& text);
// "%Y-%m-%d" of the day, of the Monday of the week, or "%Y-%m" of the month.
std::string period_key(const common::DateTime& day, PeriodView view);

struct PeriodStats {
  int trades = 0;
  int wins = 0;    // money > 0
  int losses = 0;  // money < 0
  Money profit;
};

struct PeriodRow {
  std::string key;
  PeriodStats stats;
  // "Date", "Trades", "Wins", "Losses", "Net P/L", "Win Rate".
  std::array<std::string, 6> texts() const;
};

// The newest `limit` periods by the trades' closing times (UTC days, weeks
// from Monday 00:00 UTC, UTC months), newest first.
std::vector<PeriodRow> period_rows(const std::vector<Trade>& trades, PeriodView view, std::size_t limit = 30);

// ---------------------------------------------------------------------------
// Symbol performance

struct SymbolPerformance {
  std::string symbol;
  int trades = 0;
  Money profit{};
  int wins = 0;
  // "EURUSD", "12 trades", "$-5.20", "67% win".
  std::array<std::string, 4> texts() const;
};

struct PerformanceSummary {
  std::vector<SymbolPerformance> symbols;  // by total money, highest first (stable)
  std::string best_trade;   // "EURUSD +$5.40"
  std::string worst_trade;  // "GBPJPY $-8.15"
  Money best_money, worst_money;  // what they made
  int best_win_streak = 0;
  int worst_loss_streak = 0;
};

// Over a non-empty list, in its order (streaks in order of exit).
PerformanceSummary compute_performance(const std::vector<Trade>& trades);
// "SYMBOL +$5.40" for a gain or nothing, "SYMBOL $-3.00" for a loss.
std::string trade_amount_text(const Trade& trade, bool best);

// ---------------------------------------------------------------------------
// History dialog

struct TradeHistoryFilter {
  std::string symbol = "All";
  std::string trade_type = "All";  // "All", "BUY", "SELL": the opening side
  std::string result = "All";      // "All", "Profit", "Loss": by the trade's money
  std::string search;              // as typed; compared in lower case
};

// `lowered_search_text` is to_search_text(trade) in lower case.
bool passes_filter(const Trade& trade, const std::string& lowered_search_text, const TradeHistoryFilter& filter);
// Lower case of ASCII letters; other bytes unchanged.
std::string lower_ascii(std::string text);
// Each symbol once, in order of first appearance.
std::vector<std::string> distinct_symbols(const std::vector<Trade>& trades);

inline constexpr std::array<const char*, 11> HISTORY_COLUMNS = {
    "Ticket", "Closed", "Symbol", "Type", "Volume", "Entry", "Exit", "Profit", "Swap", "Commission", "Comment"};
// The texts of HISTORY_COLUMNS: the closing time, the prices with their
// symbol's digits, the money with two decimals.
std::array<std::string, 11> history_row_texts(const Trade& trade);
// "Total P/L: $-8.20"
std::string total_pl_text(double total);

// ---------------------------------------------------------------------------
// Export

// The books of an export period. `period` is "1" (today, from midnight
// UTC), "7", "30", "90", "365", "all" or "custom". Another numeric period
// holds the trades closed at or after `now` minus that many days; "all"
// everything loaded. A custom range runs from 00:00 UTC of From to the end
// of the To day; both texts must be real dates written "YYYY-MM-DD" (month
// and day may have one digit), else std::invalid_argument says which one is
// wrong. Any other period text is std::invalid_argument as well.
PeriodBooks export_books(const DealHistory& history, const std::string& period, const std::string& from_text,
                         const std::string& to_text, common::TimePoint now);
// The same for the accounts of a scope, added up as scope_books adds them.
PeriodBooks export_books(const ReportScope& scope, const std::string& period, const std::string& from_text,
                         const std::string& to_text, common::TimePoint now);
// The range alone: [from, until).
std::pair<common::TimePoint, common::TimePoint> export_range(const std::string& period, const std::string& from_text,
                                                             const std::string& to_text, common::TimePoint now,
                                                             common::TimePoint loaded_from);
// A date typed as "YYYY-MM-DD"; nothing when it is not a real day.
std::optional<common::DateTime> parse_report_date(const std::string& text);

// "Corvantis_Report_Last30Days_20240328", "..._Today_...", "..._AllTime_...",
// "..._<from>_to_<to>_..." (only digits and "-" of the typed dates are kept,
// so the name can never leave the chosen folder).
std::string suggested_report_name(const std::string& period, const std::string& from_text,
                                  const std::string& to_text, common::TimePoint now);

// {"summary": {account (whose figures, when `summary` names it), total_trades, win_rate, net_profit, profit_factor,
// initial_balance, deposits, withdrawals, booked_on_open_positions,
// booked_before_period, final_balance}, "trades": [{ticket, symbol, type, volume, entry_price,
// exit_price, entry_time, exit_time, profit, time, swap, commission}]}, the
// trade's "time" its close as the page's files always had it. `summary`
// holds the values as the report generator gives them (integers 0 when
// there are no trades, +inf for a profit factor without losses).
OrderedJson report_json_document(const std::vector<Trade>& trades, const OrderedJson& summary);
// 2-space indent, ASCII, bare Infinity, no final line break.
std::string report_json_text(const OrderedJson& document);

}  // namespace corvantis::gui::model

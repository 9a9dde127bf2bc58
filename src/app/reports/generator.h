#pragma once
// Report generator: the closed trades of a period become one set of summary
// statistics, written as a CSV, JSON, spreadsheet (.xlsx) or PDF report.
//
// Times are instants shown as local date-times (the computer's time zone).
// Unlike the rest of the program, the generator's constructor and its file
// writers catch nothing: a missing writer, a file-system error or bad data
// reaches the caller (the reports page), which reports it.
#include <bitset>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/common/time.h"
#include "app/ledger/books.h"
#include "app/ledger/trades.h"

namespace corvantis::reports {

// One closed trade of a report: a position, as the broker's deals make it
// (app/ledger). Its money, profit + swap + commission, is what the
// statistics count.
using Trade = ledger::Trade;
using common::Money;

// The floating-point fields of ReportSummary, for the number kinds below.
enum class SummaryField {
  total_profit, total_loss, net_profit, gross_profit, profit_factor, win_rate, average_win,
  average_loss, largest_win, largest_loss, max_drawdown, max_drawdown_percent, sharpe_ratio,
  initial_balance, final_balance, return_percent, count_
};

// The statistics of one list of trades. Money is in whole cents; no other
// field is rounded. A trade of exactly 0.00 is neither a win nor a loss.
struct ReportSummary {
  common::TimePoint period_start{};  // entry time of the first trade in entry order
  common::TimePoint period_end{};    // exit time of the last trade in entry order
  // The period a report of a period's books was asked for, [from, until)
  // in UTC (until: the moment it was made, for a period still running);
  // the files' Period line says it.
  std::optional<std::pair<common::TimePoint, common::TimePoint>> asked;
  // Whose figures these are ("Account #51234501 (Corvantis-Demo)", "All 2
  // accounts: ..."), as every file says it; "" when not told.
  std::string account;
  int total_trades = 0;
  int winning_trades = 0;  // money > 0
  int losing_trades = 0;   // money < 0
  double win_rate = 0.0;   // percent
  Money total_profit;      // sum of the winners' money
  Money total_loss;        // |sum of the losers' money|
  Money net_profit;
  Money gross_profit;      // = total_profit
  double profit_factor = 0.0; // +inf when there is no loss (and some trade)
  double average_win = 0.0;
  double average_loss = 0.0;  // positive
  Money largest_win;
  Money largest_loss;                 // positive
  Money max_drawdown;                 // from the running peak (ledger::max_drawdown)
  double max_drawdown_percent = 0.0;  // of the peak the deepest fall was measured from
  double sharpe_ratio = 0.0;          // ledger::sharpe_ratio
  Money initial_balance;
  // initial + net + deposits + withdrawals + booked_on_open + booked_before
  // = final when the generator is built from a period's books.
  Money deposits;
  Money withdrawals;     // 0 or less
  Money booked_on_open;  // booked in the period by positions open at its end
  Money booked_before;   // less what the period's trades booked before it
  Money final_balance;   // the broker's when given, else the curve's last point
  double return_percent = 0.0;  // net profit in percent of the initial balance

  // Number kinds as the JSON report writes them: a zero that stands for a
  // value that does not exist (no trades, no winner, no loser, no drawdown,
  // no Sharpe ratio) is the integer 0, and so is a default initial balance
  // (10000). Everything else is a floating-point number.
  std::bitset<static_cast<std::size_t>(SummaryField::count_)> integer_kind;
  bool is_integer(SummaryField f) const { return integer_kind.test(static_cast<std::size_t>(f)); }
};

// Refusal of a writer that is not available.
class WriterUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether the PDF and spreadsheet writers can be used. Both are linked into
// the program, so these are true unless start-up or a test switches one off.
bool HAS_PDF_WRITER();
bool HAS_SPREADSHEET_WRITER();
void set_has_pdf_writer(bool available);
void set_has_spreadsheet_writer(bool available);

class ReportGenerator {
 public:
  static constexpr Money DEFAULT_INITIAL_BALANCE = Money::from_cents(1000000);

  // Sorts a copy of the trades by entry time (stable; a list already in
  // that order is taken as it is) and computes the
  // summary once. The default balance counts as the integer 10000. A final
  // balance, when given, is the broker's balance at the period's end (with
  // deposits, withdrawals and positions still open it differs from the
  // initial balance plus the trades' money); else the curve's last point.
  // With an initial balance of 0 the per-trade returns, the Sharpe ratio and
  // the return are 0.
  explicit ReportGenerator(std::vector<Trade> trades);
  ReportGenerator(std::vector<Trade> trades, Money initial_balance,
                  std::optional<Money> final_balance = std::nullopt);
  // A period's trades with its balances, deposits, withdrawals and the money
  // booked by positions open at its edges, so that the report adds up.
  static ReportGenerator from_books(const ledger::PeriodBooks& books);
  // Whose figures the files say they are (ReportSummary::account).
  void set_account(std::string whose) { summary_.account = std::move(whose); }

  const std::vector<Trade>& trades() const { return trades_; }
  Money initial_balance() const { return initial_balance_; }
  const ReportSummary& summary() const { return summary_; }

  // Each writer creates the file's folder with its missing parents, replaces
  // a file at the path (a failed write leaves the earlier file as it was) and
  // returns the path as given, normalised ("a//./b.csv" -> "a/b.csv").
  // Errors are thrown.

  // Trade rows, an empty row, "=== SUMMARY ===" and the summary rows (the
  // initial and final balance after the five figures).
  std::string export_csv(const std::string& filepath) const;
  // {"generated_at", "summary" (14 members), "trades"}; bare Infinity/NaN.
  std::string export_json(const std::string& filepath) const;
  // Sheets "Summary", "Trades" and "Equity Curve" with a line chart.
  // Throws WriterUnavailable when HAS_SPREADSHEET_WRITER() is false.
  std::string export_excel(const std::string& filepath) const;
  // US Letter pages: title, period, performance, account and recent-trades
  // (last 50) tables, footer. A logo, when given, is drawn above the title.
  // Needs a QGuiApplication in the process (any thread may call it).
  // Throws WriterUnavailable when HAS_PDF_WRITER() is false.
  std::string export_pdf(const std::string& filepath,
                         const std::optional<std::string>& logo_path = std::nullopt) const;

 private:
  struct Moves {
    Money deposits, withdrawals, booked_on_open, booked_before;
  };
  ReportGenerator(std::vector<Trade> trades, Money initial_balance, std::optional<Money> final_balance,
                  bool integer_balance, Moves moves);
  ReportSummary calculate_summary(bool integer_balance) const;

  std::vector<Trade> trades_;
  Money initial_balance_;
  std::optional<Money> final_balance_;
  Moves moves_;
  ReportSummary summary_;
};

// Gives the heap a large report left freed back to the system (the writers
// do it for what they freed themselves; a caller calls it once it has
// dropped its generator and copies). Cheap when little is free.
void return_freed_heap();

// The trades closed in a period, from the terminal's deal history
// (ledger::read_history: a position that opened before the period keeps its
// opening deal). Start defaults to 30 days before now, end to now. Empty when
// the terminal is unavailable, cannot be initialised or has no deals.
std::vector<Trade> load_trades_from_mt5_history(std::optional<common::TimePoint> start_date = std::nullopt,
                                                std::optional<common::TimePoint> end_date = std::nullopt);

}  // namespace corvantis::reports

/*
 * Builds a report's summary from a list of trades and loads such a list from the terminal. Each
 * public way of making a generator ends in the private constructor, which sorts the trades by
 * entry and then calculates the summary once. The figures come from the ledger's statistics, and
 * calculate_summary adds the balances, the period and the marks that tell which numbers count as
 * integers. The writer switches are shared by the whole process.
 */
#include "app/reports/generator.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "app/ledger/books.h"
#include "app/ledger/statistics.h"
#include "app/reports/report_support.h"
#include "platform/mt5/terminal.h"

namespace corvantis::reports {

namespace {
// Atomic, since one thread may switch a writer off while another asks for it.
std::atomic<bool> g_has_pdf_writer{true};
std::atomic<bool> g_has_spreadsheet_writer{true};
}  // namespace

bool HAS_PDF_WRITER() { return g_has_pdf_writer.load(); }
bool HAS_SPREADSHEET_WRITER() { return g_has_spreadsheet_writer.load(); }
void set_has_pdf_writer(bool available) { g_has_pdf_writer.store(available); }
void set_has_spreadsheet_writer(bool available) { g_has_spreadsheet_writer.store(available); }

ReportGenerator::ReportGenerator(std::vector<Trade> trades)
    : ReportGenerator(std::move(trades), DEFAULT_INITIAL_BALANCE, std::nullopt, true, Moves{}) {}

ReportGenerator::ReportGenerator(std::vector<Trade> trades, Money initial_balance, std::optional<Money> final_balance)
    : ReportGenerator(std::move(trades), initial_balance, final_balance, false, Moves{}) {}

ReportGenerator ReportGenerator::from_books(const ledger::PeriodBooks& books) {
  ReportGenerator g(books.trades, books.initial_balance, books.final_balance, false,
                    Moves{books.deposits, books.withdrawals, books.booked_on_open, books.booked_before});
  const common::TimePoint now = common::now();
  // The end is cut to the present for a period still running, and never comes before `from`: a
  // July report made on the 10th ends on the 10th, and one for a period yet to begin ends where it
  // starts.
  g.summary_.asked = std::pair(books.from, std::max(books.from, std::min(books.until, now)));
  return g;
}

ReportGenerator::ReportGenerator(std::vector<Trade> trades, Money initial_balance, std::optional<Money> final_balance,
                                 bool integer_balance, Moves moves)
    : trades_(std::move(trades)), initial_balance_(initial_balance), final_balance_(final_balance), moves_(moves) {
  // The ledger gives trades in order of exit, which is most often the order
  // of entry too: one pass tells, and saves the sort.
  const auto by_entry = [](const Trade& a, const Trade& b) { return a.entry_time < b.entry_time; };
  if (!std::is_sorted(trades_.begin(), trades_.end(), by_entry))
    std::stable_sort(trades_.begin(), trades_.end(), by_entry);
  // Must come after the sort, because the period's start and end are read from the first and last
  // trade.
  summary_ = calculate_summary(integer_balance);
}

ReportSummary ReportGenerator::calculate_summary(bool integer_balance) const {
  ReportSummary s;
  auto mark_integer = [&s](SummaryField f) { s.integer_kind.set(static_cast<std::size_t>(f)); };
  const Money B = initial_balance_;
  s.initial_balance = B;
  if (integer_balance) mark_integer(SummaryField::initial_balance);
  s.deposits = moves_.deposits;
  s.withdrawals = moves_.withdrawals;
  s.booked_on_open = moves_.booked_on_open;
  s.booked_before = moves_.booked_before;

  if (trades_.empty()) {
    // No trade gives a period, so the moment of the calculation stands for both ends.
    s.period_start = common::now();
    s.period_end = common::now();
    for (auto f : {SummaryField::total_profit, SummaryField::total_loss, SummaryField::net_profit,
                   SummaryField::gross_profit, SummaryField::profit_factor, SummaryField::win_rate,
                   SummaryField::average_win, SummaryField::average_loss, SummaryField::largest_win,
                   SummaryField::largest_loss, SummaryField::max_drawdown, SummaryField::max_drawdown_percent,
                   SummaryField::sharpe_ratio, SummaryField::return_percent})
      mark_integer(f);
    s.final_balance = final_balance_.value_or(B);
    // The final balance is then the default initial one, and takes over its number kind.
    if (integer_balance && !final_balance_) mark_integer(SummaryField::final_balance);
    return s;
  }

  const ledger::Tally tally = ledger::tally(trades_);
  // The curve in order of exit, as the reports page draws it.
  const ledger::Drawdown dd = ledger::max_drawdown(B, trades_);
  const double sharpe = ledger::sharpe_ratio(trades_, B);

  s.period_start = trades_.front().entry_time;
  s.period_end = trades_.back().exit_time;
  s.total_trades = tally.trades;
  s.winning_trades = tally.wins;
  s.losing_trades = tally.losses;
  s.win_rate = tally.win_rate();
  s.total_profit = s.gross_profit = tally.total_profit;
  s.total_loss = tally.total_loss;
  s.net_profit = tally.net;
  s.profit_factor = tally.profit_factor();
  s.average_win = tally.average_win();
  s.average_loss = tally.average_loss();
  s.largest_win = tally.largest_win;
  s.largest_loss = tally.largest_loss;
  s.max_drawdown = dd.money;
  s.max_drawdown_percent = dd.percent;
  s.sharpe_ratio = sharpe;
  s.final_balance = final_balance_.value_or(B + tally.net);
  // A balance of 0 cannot be divided by, so the return is then given as 0. A net of 250.00 on
  // 10000.00 gives 2.5.
  s.return_percent = B.is_zero() ? 0.0 : tally.net.ratio(B) * 100.0;

  const int wins = tally.wins, losses = tally.losses;
  // Only figures that need a winner are marked; net profit and win rate stay floating-point even
  // at 0, as there are trades behind them.
  if (!wins) {
    for (auto f : {SummaryField::total_profit, SummaryField::gross_profit, SummaryField::average_win,
                   SummaryField::largest_win})
      mark_integer(f);
  }
  if (!losses) {
    for (auto f : {SummaryField::total_loss, SummaryField::average_loss, SummaryField::largest_loss})
      mark_integer(f);
  }
  if (dd.money.is_zero()) mark_integer(SummaryField::max_drawdown);
  if (dd.percent == 0.0) mark_integer(SummaryField::max_drawdown_percent);
  if (sharpe == 0.0) mark_integer(SummaryField::sharpe_ratio);
  return s;
}

void return_freed_heap() { detail::return_freed_heap(); }

std::vector<Trade> load_trades_from_mt5_history(std::optional<common::TimePoint> start_date,
                                                std::optional<common::TimePoint> end_date) {
  auto term = mt5::terminal();
  if (!term) return {};
  if (!term->initialize()) return {};
  if (!start_date) start_date = common::now() - std::chrono::hours(24 * 30);
  if (!end_date) end_date = common::now();
  const auto history = ledger::read_history(*term, *start_date, *end_date);
  // An unreadable history gives the same empty list as a missing terminal, so the caller cannot
  // tell a failure from a period without trades.
  if (!history) return {};
  // end_date bounds the reading only; period_books is given the latest instant there is, so its
  // own end cuts nothing off.
  return ledger::period_books(*history, *start_date, common::TimePoint::max()).trades;
}

}  // namespace corvantis::reports

/*
 * Turns a loaded deal history into the figures, tables and export document of a report, holding no
 * state of its own. Loading yields a DealHistory. The ledger cuts that into PeriodBooks for a time
 * range, and from those books or their trades come the summary cards, the period table, the symbol
 * ranking and the JSON. The calculations keep numbers as Money or double, and separate texts()
 * methods format them. Grouping by day, week or month uses UTC, while the times of single trades
 * are written in local time. Export range texts are validated here, and a bad one is reported by
 * an exception.
 */
#include "app/gui/model/reports_model.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>

#include "app/common/pytext.h"
#include "app/ledger/statistics.h"
#include "platform/mt5/terminal.h"

namespace corvantis::gui::model {

using common::format_fixed;
using common::money_text;

namespace {

std::string two(int v) { return fmt::format("{:02d}", v); }

std::string percent_text(double v, int decimals) { return format_fixed(v, decimals) + "%"; }

// Looks at the half-open range [from, to), and the caller must keep `to` within the text. An empty
// range counts as not digits, so a text that passes can go to std::stoi without it throwing for
// lack of a number.
bool is_digits(const std::string& s, std::size_t from, std::size_t to) {
  if (from >= to) return false;
  for (std::size_t i = from; i < to; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Records

namespace {
// Differs from iso_seconds only in the separator: a space here for the search text, a "T" there
// for the JSON file.
std::string local_seconds(common::TimePoint t) {
  const auto l = common::to_local(t);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", l.year, l.month, l.day, l.hour, l.minute, l.second);
}
std::string iso_seconds(common::TimePoint t) {
  const auto l = common::to_local(t);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", l.year, l.month, l.day, l.hour, l.minute, l.second);
}
}  // namespace

std::string to_search_text(const Trade& t) {
  using common::float_repr;
  using common::py_repr;
  // The doubled braces are fmt's escape for a literal brace. The history search matches against
  // this whole line, field names included, so a change of wording or number format changes what a
  // typed search finds.
  return fmt::format(
      "{{'ticket': {}, 'symbol': {}, 'type': {}, 'volume': {}, 'entry_price': {}, 'exit_price': {}, "
      "'entry_time': {}, 'exit_time': {}, 'profit': {}, 'swap': {}, 'commission': {}, 'comment': {}}}",
      t.ticket, py_repr(t.symbol), py_repr(t.trade_type), float_repr(t.volume), float_repr(t.entry_price),
      float_repr(t.exit_price), local_seconds(t.entry_time), local_seconds(t.exit_time),
      float_repr(t.profit.dollars()), float_repr(t.swap.dollars()), float_repr(t.commission.dollars()),
      py_repr(t.comment));
}

std::string first_chars(const std::string& text, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // In UTF-8 a byte of the form 10xxxxxx continues a character, so only the other bytes are
    // counted. The cut is made at the start of character n + 1, which never splits one. With "é12"
    // and n = 1, the two bytes of "é" count once and the text is cut at byte 2, before the "1".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == n) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

// ---------------------------------------------------------------------------
// Loading

HistoryLoad load_history() {
  // With an empty list, load_account_histories puts the terminal's own account in front, so
  // front() below is that account.
  AccountsLoad all = load_account_histories({});
  HistoryLoad out;
  if (!all.ok || all.accounts.empty()) {
    out.message = all.ok ? "MT5 not connected" : all.message;
    return out;
  }
  AccountHistory& own = all.accounts.front();
  // Must come before the move on the next line, which leaves own.history null.
  out.ok = own.history != nullptr;
  out.history = std::move(own.history);
  out.message = std::move(own.message);
  return out;
}

PeriodBooks loaded_books(const DealHistory& history) {
  // The open end takes in every trade up to the newest one loaded, without needing to know the
  // time of the load.
  return ledger::period_books(history, history.from, common::TimePoint::max());
}

// ---------------------------------------------------------------------------
// Summary figures

SummaryTexts TradeHistoryStats::texts() const {
  // The pairs are placed by position, so they must stay in the order of SUMMARY_KEYS, which
  // no_data_texts follows by index. A new card needs an entry in both places and a case in
  // no_data_texts if "$0.00" does not suit it.
  return {{
      {"total_trades", std::to_string(total_trades)},
      {"win_rate", percent_text(win_rate, 1)},
      {"net_profit", money_text(net_profit.dollars())},
      {"profit_factor", std::isinf(profit_factor) ? std::string("\u221e") : format_fixed(profit_factor, 2)},
      {"avg_win", money_text(avg_win)},
      {"avg_loss", money_text(avg_loss)},
      {"max_drawdown", percent_text(max_drawdown, 1)},
      {"sharpe", format_fixed(sharpe, 2)},
      {"initial_balance", money_text(initial_balance.dollars())},
      {"deposits", money_text(deposits.dollars())},
      {"withdrawals", money_text(withdrawals.dollars())},
      {"booked_on_open", money_text(booked_on_open.dollars())},
      {"booked_before", money_text(booked_before.dollars())},
      {"final_balance", money_text(final_balance.dollars())},
      {"total_return", percent_text(total_return, 1)},
      {"period", period},
  }};
}

SummaryTexts no_data_texts(const std::string& message) {
  SummaryTexts t;
  for (std::size_t i = 0; i < SUMMARY_KEYS.size(); ++i) {
    const std::string key = SUMMARY_KEYS[i];
    // The default for the money cards; the counts, percentages, ratios and the period replace it
    // below.
    std::string text = "$0.00";
    if (key == "total_trades") text = "0";
    else if (key == "win_rate" || key == "max_drawdown" || key == "total_return") text = "0%";
    else if (key == "profit_factor" || key == "sharpe") text = "0.00";
    else if (key == "period") text = message;
    t[i] = {SUMMARY_KEYS[i], text};
  }
  return t;
}

TradeHistoryStats compute_trade_history_stats(const PeriodBooks& books) {
  TradeHistoryStats s;
  const auto& trades = books.trades;
  const std::size_t n = trades.size();
  s.total_trades = static_cast<int>(n);
  s.initial_balance = books.initial_balance;
  s.deposits = books.deposits;
  s.withdrawals = books.withdrawals;
  s.booked_on_open = books.booked_on_open;
  s.booked_before = books.booked_before;
  s.final_balance = books.final_balance;
  // The balances and cash movements are already copied, so a period without closed trades still
  // shows them. The trade figures keep their zeros and the period text stays empty. Past this line
  // the list is not empty, which the dereference of first and last further down relies on.
  if (n == 0) return s;

  const ledger::Tally tally = ledger::tally(trades);
  s.net_profit = tally.net;
  s.win_rate = tally.win_rate();
  s.profit_factor = tally.profit_factor();
  s.avg_win = tally.average_win();
  s.avg_loss = tally.average_loss();

  const Money balance = books.initial_balance;
  s.max_drawdown = ledger::max_drawdown(balance, trades).percent;
  s.sharpe = ledger::sharpe_ratio(trades, balance);
  // Without a positive starting balance a percentage has no meaning, so the return stays 0. A net
  // of $50 on a balance of $1,000 gives 5.
  if (balance.is_positive()) s.total_return = tally.net.ratio(balance) * 100;

  // The days of the first and the last close, as the daily table names them.
  const auto [first, last] = std::minmax_element(trades.begin(), trades.end(), [](const Trade& a, const Trade& b) {
    return a.exit_time < b.exit_time;
  });
  auto date = [](common::TimePoint t) {
    const auto d = common::to_utc(t);
    return two(d.month) + "/" + two(d.day) + "/" + two(d.year % 100);
  };
  const std::string from = date(first->exit_time);
  const std::string to = date(last->exit_time);
  // Trades that all closed on one UTC day show a single date instead of a range from that day to
  // itself.
  s.period = from == to ? from : from + " - " + to;
  return s;
}

// ---------------------------------------------------------------------------
// Period table

PeriodView parse_period_view(const std::string& text) {
  if (text == "Daily") return PeriodView::Daily;
  if (text == "Weekly") return PeriodView::Weekly;
  return PeriodView::Monthly;
}

// The fields are zero-padded and run from year to day, so comparing keys as text compares them as
// dates. period_rows sorts by that.
std::string period_key(const common::DateTime& t, PeriodView view) {
  using namespace std::chrono;
  switch (view) {
    case PeriodView::Daily:
      return fmt::format("{:04d}-{:02d}-{:02d}", t.year, t.month, t.day);
    case PeriodView::Weekly: {
      // weekday counts from Monday as 0, so subtracting it lands on the week's Monday. Going
      // through sys_days carries the step across month and year ends: Friday 2024-03-01 has
      // weekday 4 and gives 2024-02-26.
      const year_month_day monday{sys_days{year{t.year} / month{static_cast<unsigned>(t.month)} /
                                           day{static_cast<unsigned>(t.day)}} -
                                  days{t.weekday}};
      return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(monday.year()),
                         static_cast<unsigned>(monday.month()), static_cast<unsigned>(monday.day()));
    }
    case PeriodView::Monthly:
      break;
  }
  return fmt::format("{:04d}-{:02d}", t.year, t.month);
}

// Needs at least one trade in stats, since the win rate divides by that count; period_rows creates
// a row only for a trade. Trades that broke even are in the divisor, so 2 wins, 1 loss and 1
// break-even trade read 50%.
std::array<std::string, 6> PeriodRow::texts() const {
  return {key,
          std::to_string(stats.trades),
          std::to_string(stats.wins),
          std::to_string(stats.losses),
          money_text(stats.profit.dollars()),
          percent_text(static_cast<double>(stats.wins) / stats.trades * 100, 0)};
}

std::vector<PeriodRow> period_rows(const std::vector<Trade>& trades, PeriodView view, std::size_t limit) {
  // Descending keys put the newest period first, so the limit below drops the oldest ones. Periods
  // in which nothing closed have no row and do not use up the limit.
  std::map<std::string, PeriodStats, std::greater<>> grouped;
  for (const auto& t : trades) {
    PeriodStats& p = grouped[period_key(common::to_utc(t.exit_time), view)];
    const Money m = t.money();
    ++p.trades;
    p.profit += m;
    // A trade whose money is exactly zero counts in trades but is neither a win nor a loss, so
    // wins and losses can add up to less than trades.
    if (m.is_positive()) ++p.wins;
    else if (m.is_negative()) ++p.losses;
  }
  std::vector<PeriodRow> rows;
  for (const auto& [key, stats] : grouped) {
    if (rows.size() == limit) break;
    rows.push_back({key, stats});
  }
  return rows;
}

// ---------------------------------------------------------------------------
// Symbol performance

std::array<std::string, 4> SymbolPerformance::texts() const {
  const double rate = trades > 0 ? static_cast<double>(wins) / trades * 100 : 0.0;
  return {symbol, common::count_text(trades, "trade"), money_text(profit.dollars()), percent_text(rate, 0) + " win"};
}

std::string trade_amount_text(const Trade& trade, bool best) {
  // A best trade that lost money reads "-$3.00", not "+$-3.00".
  const double m = trade.money().dollars();
  return trade.symbol + " " + (best ? common::signed_money_text(m) : money_text(m));
}

PerformanceSummary compute_performance(const std::vector<Trade>& trades) {
  PerformanceSummary out;
  if (trades.empty()) return out;

  // Maps each symbol to its position in out.symbols. Positions stay valid when push_back
  // reallocates the vector, where pointers would not. The sort below reorders the vector, so the
  // map must not be used after it.
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& t : trades) {
    // The size before the push is the position the new entry will take. For a symbol already seen,
    // try_emplace leaves the stored position alone.
    auto [it, inserted] = index.try_emplace(t.symbol, out.symbols.size());
    if (inserted) out.symbols.push_back({t.symbol});
    SymbolPerformance& s = out.symbols[it->second];
    const Money m = t.money();
    ++s.trades;
    s.profit += m;
    if (m.is_positive()) ++s.wins;
  }
  std::stable_sort(out.symbols.begin(), out.symbols.end(),
                   [](const SymbolPerformance& a, const SymbolPerformance& b) { return a.profit > b.profit; });

  // Best: the first of the highest; worst: the last of the lowest (as a
  // stable sort by profit, highest first, would place them).
  std::size_t best = 0, worst = 0;
  // The two comparisons treat ties differently on purpose. For trades of 5, -2, 5, -2 the best
  // stays at index 0, because the later 5 is not greater, and the worst moves from index 1 to
  // index 3, because the later -2 is not greater either.
  for (std::size_t i = 1; i < trades.size(); ++i) {
    if (trades[i].money() > trades[best].money()) best = i;
    if (!(trades[i].money() > trades[worst].money())) worst = i;
  }
  out.best_trade = trade_amount_text(trades[best], true);
  out.worst_trade = trade_amount_text(trades[worst], false);
  out.best_money = trades[best].money();
  out.worst_money = trades[worst].money();

  // Sorts indexes instead of trades, because the caller's list is const and need not be in order
  // of exit. Trades that closed at the same instant keep their order in the list.
  std::vector<std::size_t> order(trades.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return trades[a].exit_time < trades[b].exit_time; });
  int win = 0, loss = 0;
  for (std::size_t i : order) {
    const Money p = trades[i].money();
    // A break-even trade takes neither branch, so it neither extends nor ends a streak: win, zero,
    // win counts as a streak of 2.
    if (p.is_positive()) {
      ++win;
      loss = 0;
      out.best_win_streak = std::max(out.best_win_streak, win);
    } else if (p.is_negative()) {
      ++loss;
      win = 0;
      out.worst_loss_streak = std::max(out.worst_loss_streak, loss);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// History dialog

std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// A trade must pass every condition. The caller lowers the trade's text beforehand, while the
// typed search is lowered here. A break-even trade shows under "All" but under neither "Profit"
// nor "Loss".
bool passes_filter(const Trade& t, const std::string& lowered_search_text, const TradeHistoryFilter& f) {
  if (f.symbol != "All" && f.symbol != t.symbol) return false;
  if (f.trade_type != "All" && f.trade_type != t.trade_type) return false;
  if (f.result == "Profit" && !t.money().is_positive()) return false;
  if (f.result == "Loss" && !t.money().is_negative()) return false;
  if (!f.search.empty() && lowered_search_text.find(lower_ascii(f.search)) == std::string::npos) return false;
  return true;
}

std::vector<std::string> distinct_symbols(const std::vector<Trade>& trades) {
  std::vector<std::string> out;
  // Serves only as a set of the symbols already met; the order comes from the vector.
  std::unordered_map<std::string, bool> seen;
  for (const auto& t : trades)
    if (seen.try_emplace(t.symbol, true).second) out.push_back(t.symbol);
  return out;
}

std::array<std::string, 11> history_row_texts(const Trade& t) {
  // Local time, unlike the UTC keys of the period table, so a trade closed near midnight can carry
  // a different date here than the row that counts it.
  const auto l = common::to_local(t.exit_time);
  return {std::to_string(t.ticket),
          fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", l.year, l.month, l.day, l.hour, l.minute),
          t.symbol,
          t.trade_type,
          format_fixed(t.volume, 2),
          format_fixed(t.entry_price, t.price_digits()),
          format_fixed(t.exit_price, t.price_digits()),
          money_text(t.profit.dollars()),
          money_text(t.swap.dollars()),
          money_text(t.commission.dollars()),
          first_chars(t.comment, 20)};
}

std::string total_pl_text(double total) { return "Total P/L: " + money_text(total); }

// ---------------------------------------------------------------------------
// Export

std::optional<common::DateTime> parse_report_date(const std::string& s) {
  const auto dash1 = s.find('-');
  // Also covers a text without any dash, since npos is not 4.
  if (dash1 != 4 || !is_digits(s, 0, 4)) return std::nullopt;
  const auto dash2 = s.find('-', dash1 + 1);
  if (dash2 == std::string::npos) return std::nullopt;
  // For "2024-3-5" the dashes are at 4 and 6 and the size is 8, so both lengths are 1. A third
  // dash would end up in the day part, where the digit check refuses it.
  const std::size_t m_len = dash2 - dash1 - 1, d_len = s.size() - dash2 - 1;
  if (m_len < 1 || m_len > 2 || d_len < 1 || d_len > 2) return std::nullopt;
  if (!is_digits(s, dash1 + 1, dash2) || !is_digits(s, dash2 + 1, s.size())) return std::nullopt;
  common::DateTime d;
  // The checks above leave one to four digits in each part, so std::stoi can neither fail nor
  // overflow.
  d.year = std::stoi(s.substr(0, 4));
  d.month = std::stoi(s.substr(dash1 + 1, m_len));
  d.day = std::stoi(s.substr(dash2 + 1));
  using namespace std::chrono;
  const year_month_day ymd{year{d.year}, month{static_cast<unsigned>(d.month)}, day{static_cast<unsigned>(d.day)}};
  // ok() refuses days the calendar lacks, such as 2024-02-30. The year 0000 is a valid chrono year
  // and needs its own test.
  if (d.year < 1 || !ymd.ok()) return std::nullopt;
  return d;
}

std::pair<common::TimePoint, common::TimePoint> export_range(const std::string& period, const std::string& from_text,
                                                             const std::string& to_text, common::TimePoint now,
                                                             common::TimePoint loaded_from) {
  if (period == "all") return {loaded_from, common::TimePoint::max()};
  if (period == "custom") {
    // From is parsed first, so when both dates are wrong the message names From.
    const auto f = parse_report_date(from_text);
    if (!f) throw std::invalid_argument("From date '" + first_chars(from_text, 20) + "' is not a date (YYYY-MM-DD)");
    const auto t = parse_report_date(to_text);
    if (!t) throw std::invalid_argument("To date '" + first_chars(to_text, 20) + "' is not a date (YYYY-MM-DD)");
    // The end is exclusive, so a day is added to keep the whole To day: To 2024-03-28 ends at
    // 2024-03-29 00:00 UTC.
    return {common::from_utc(*f), common::from_utc(*t) + std::chrono::hours(24)};
  }
  // At most four digits keeps std::stoi within range; a sign, a space or a decimal point is
  // refused as well.
  if (period.empty() || period.size() > 4 || !is_digits(period, 0, period.size()))
    throw std::invalid_argument("Unknown report period '" + first_chars(period, 20) + "'");
  // "Today" is the day of the daily limits, not the last 24 hours.
  if (std::stoi(period) == 1) return {ledger::trading_day_start(now), common::TimePoint::max()};
  return {now - std::chrono::hours(24) * std::stoi(period), common::TimePoint::max()};
}

PeriodBooks export_books(const DealHistory& history, const std::string& period, const std::string& from_text,
                         const std::string& to_text, common::TimePoint now) {
  // history.from matters only for "all"; the other periods take their start from the typed dates
  // or from now.
  const auto [from, until] = export_range(period, from_text, to_text, now, history.from);
  return ledger::period_books(history, from, until);
}

std::string suggested_report_name(const std::string& period, const std::string& from_text,
                                  const std::string& to_text, common::TimePoint now) {
  // Drops every character but digits and "-", so separators and dots cannot reach the file name.
  // The dates are not validated here, and a half-typed one still gives a name instead of an
  // exception.
  auto safe = [](const std::string& s) {
    std::string out;
    for (char c : s)
      if ((c >= '0' && c <= '9') || c == '-') out += c;
    return out;
  };
  std::string suffix;
  if (period == "custom") suffix = safe(from_text) + "_to_" + safe(to_text);
  else if (period == "all") suffix = "AllTime";
  else if (safe(period) == "1") suffix = "Today";
  else suffix = "Last" + safe(period) + "Days";
  const auto t = common::to_utc(now);  // the day "Today" means
  return fmt::format("Corvantis_Report_{}_{:04d}{:02d}{:02d}", suffix, t.year, t.month, t.day);
}

OrderedJson report_json_document(const std::vector<Trade>& trades, const OrderedJson& summary) {
  // OrderedJson keeps the order of insertion, so the order of the assignments below is the order
  // of the fields in the file.
  OrderedJson s = OrderedJson::object();
  if (summary.contains("account")) s["account"] = summary.at("account");  // whose figures
  for (const char* key : {"total_trades", "win_rate", "net_profit", "profit_factor", "initial_balance", "deposits",
                          "withdrawals", "booked_on_open_positions", "booked_before_period", "final_balance"})
    s[key] = summary.contains(key) ? summary.at(key) : OrderedJson(0);
  OrderedJson list = OrderedJson::array();
  // Whole seconds: the page's file never shows a fraction of one.
  for (const auto& t : trades) {
    OrderedJson o = OrderedJson::object();
    OrderedJson members = ledger::trade_json(t, iso_seconds);
    // "time" is inserted straight after "profit" to hold its place in the file, which is why the
    // members are moved over one by one instead of the object being taken whole.
    for (auto& [key, value] : members.items()) {
      o[key] = std::move(value);
      if (key == "profit") o["time"] = iso_seconds(t.exit_time);
    }
    list.push_back(std::move(o));
  }
  OrderedJson doc = OrderedJson::object();
  doc["summary"] = std::move(s);
  doc["trades"] = std::move(list);
  return doc;
}

std::string report_json_text(const OrderedJson& document) {
  common::JsonWriteOptions opts;
  // A profit factor without losses is infinite, which standard JSON has no number for. It is
  // written as the bare word Infinity, so whatever reads the file must accept that.
  opts.bare_nonfinite = true;
  return common::dump_json(document, opts);
}

}  // namespace corvantis::gui::model

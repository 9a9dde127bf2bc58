#include "app/ledger/books.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "app/common/money.h"

namespace corvantis::ledger {

DealHistory make_history(std::vector<mt5::TradeDeal> deals, std::optional<double> balance,
                         std::optional<double> equity, TimePoint from, TimePoint to,
                         std::map<std::string, int> digits) {
  DealHistory h;
  h.deals = std::move(deals);
  h.balance = balance;
  h.equity = equity;
  h.from = from;
  h.to = to;
  h.digits = std::move(digits);
  h.trades = trades_from_deals(h.deals);
  for (auto& t : h.trades) {
    const auto it = h.digits.find(t.symbol);
    if (it != h.digits.end()) t.digits = it->second;
  }
  return h;
}

Money balance_before(double balance, const std::vector<mt5::TradeDeal>& deals, TimePoint t) {
  Money since;
  for (const auto& d : deals)
    if (deal_time(d) >= t) since += deal_money(d);
  return Money::from_dollars(balance) - since;
}

Money balance_before(const DealHistory& history, TimePoint t) {
  // Before the window the deals are not all known: the window's start is
  // the earliest moment whose balance can be told.
  t = std::max(t, history.from);
  if (history.balance) return balance_before(*history.balance, history.deals, t);
  Money sum;
  for (const auto& d : history.deals) {
    const TimePoint when = deal_time(d);
    if (when >= history.from && when < t) sum += deal_money(d);
  }
  return sum;
}

PeriodBooks period_books(const DealHistory& history, TimePoint from, TimePoint until) {
  PeriodBooks b;
  b.from = from;
  b.until = until;
  std::unordered_set<std::uint64_t> closed;
  Money net;
  for (const auto& t : history.trades)
    if (t.exit_time >= from && t.exit_time < until) {
      b.trades.push_back(t);
      closed.insert(t.ticket);
      net += t.money();
    }

  TimePoint start = std::max(from, history.from);
  Money initial = balance_before(history, start);
  // Cash deals at the start's very instant that belong to the initial
  // balance (a deposit in the same second as the first trade).
  bool cash_at_start_is_initial = false;
  if (!initial.is_positive()) {
    // The account held nothing yet: its period begins with its first trade,
    // and what was paid in before that is the money it started with.
    std::optional<TimePoint> first_trade;
    for (const auto& d : history.deals) {
      const TimePoint when = deal_time(d);
      if (is_trade_deal(d) && when >= start && when < until && (!first_trade || when < *first_trade))
        first_trade = when;
    }
    start = first_trade ? *first_trade : std::max(until, start);
    initial = balance_before(history, start);
    cash_at_start_is_initial = first_trade.has_value();
  }
  // A range that ends before it starts holds nothing: its end is its start.
  const TimePoint end = std::max(until, start);

  Money deposits, withdrawals, booked_on_open, booked_before;
  for (const auto& d : history.deals) {
    const TimePoint when = deal_time(d);
    const bool inside = when >= start && when < end;
    const Money money = deal_money(d);
    if (!is_trade_deal(d)) {
      if (cash_at_start_is_initial && when == start) initial += money;
      else if (inside) (money.is_negative() ? withdrawals : deposits) += money;
    } else if (closed.count(d.position_id)) {
      if (!inside) booked_before -= money;  // counted with its trade, booked before the period
    } else if (inside) {
      booked_on_open += money;
    }
  }
  b.initial_balance = initial;
  b.final_balance = balance_before(history, end);
  b.net = net;
  b.deposits = deposits;
  b.withdrawals = withdrawals;
  b.cash_moved = deposits + withdrawals;
  b.booked_on_open = booked_on_open;
  b.booked_before = booked_before;
  return b;
}

AccountDeals read_account_deals(mt5::Terminal& terminal, TimePoint from, TimePoint to) {
  // No lock is held across the reads, so a slow terminal never holds up the
  // engine's orders.
  AccountDeals s;
  for (int attempt = 0; attempt < 3; ++attempt) {
    s.account = terminal.account_info();
    s.deals = terminal.history_deals_get(from, to);
    if (!s.deals) return s;
    const auto again = terminal.account_info();
    if (!s.account || !again ||
        (again->login == s.account->login && again->balance == s.account->balance)) {
      if (again) s.account = again;
      return s;
    }
  }
  return s;
}

std::optional<DealHistory> read_history(mt5::Terminal& terminal, TimePoint from, TimePoint to) {
  AccountDeals s = read_account_deals(terminal, from, to);
  if (!s.deals) return std::nullopt;
  std::vector<mt5::TradeDeal> deals = std::move(*s.deals);

  // Positions that closed in the window but opened before it: their first
  // deals give the trade its side, entry and full money.
  std::set<std::uint64_t> opened, missing;
  for (const auto& d : deals)
    if (is_trade_deal(d) && d.entry == mt5::DEAL_ENTRY_IN) opened.insert(d.position_id);
  for (const auto& d : deals)
    if (is_trade_deal(d) && d.entry != mt5::DEAL_ENTRY_IN && !opened.count(d.position_id)) missing.insert(d.position_id);
  if (!missing.empty()) {
    std::unordered_set<std::uint64_t> known;
    for (const auto& d : deals) known.insert(d.ticket);
    for (std::uint64_t id : missing) {
      mt5::DealFilter f;
      f.position = id;
      const auto earlier = terminal.history_deals_get(f);
      if (!earlier) continue;
      for (const auto& d : *earlier)
        if (d.position_id == id && deal_time(d) < from && known.insert(d.ticket).second) deals.push_back(d);
    }
  }
  std::optional<double> balance, equity;
  if (s.account) {
    balance = s.account->balance;
    equity = s.account->equity;
  }
  // Prices are written with the decimals the terminal quotes them in.
  std::map<std::string, int> digits;
  for (const auto& d : deals)
    if (is_trade_deal(d) && !d.symbol.empty() && !digits.count(d.symbol)) {
      const auto info = terminal.symbol_info(d.symbol);
      digits[d.symbol] = info ? info->digits : -1;
    }
  std::erase_if(digits, [](const auto& entry) { return entry.second < 0; });
  return make_history(std::move(deals), balance, equity, from, to, std::move(digits));
}

}  // namespace corvantis::ledger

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
#include "platform/mt5/terminal.h"

namespace corvantis::gui::model {

using common::format_fixed;
using common::money_text;

namespace {

constexpr double kDefaultBalance = 10000.0;
constexpr double kSqrt252 = 15.874507866387544;

// Neumaier's compensated sum: the error of each addition is carried, so a
// long sum of small returns keeps its last digits.
class CompensatedSum {
 public:
  void add(double x) {
    const double t = sum_ + x;
    if (std::fabs(sum_) >= std::fabs(x)) comp_ += (sum_ - t) + x;
    else comp_ += (x - t) + sum_;
    sum_ = t;
  }
  double value() const { return sum_ + comp_; }

 private:
  double sum_ = 0.0;
  double comp_ = 0.0;
};

// avg / sample deviation * sqrt(252); 0 when the deviation is 0. Equal
// returns give exactly 0 (a rounded mean would leave a tiny deviation and an
// absurd ratio).
double sharpe_ratio(const std::vector<double>& returns) {
  const std::size_t n = returns.size();
  if (n < 2) return 0.0;
  if (std::all_of(returns.begin(), returns.end(), [&](double r) { return r == returns.front(); })) return 0.0;
  CompensatedSum sum;
  for (double r : returns) sum.add(r);
  const double mean = sum.value() / static_cast<double>(n);
  CompensatedSum squares, deviations;
  for (double r : returns) {
    squares.add((r - mean) * (r - mean));
    deviations.add(r - mean);
  }
  const double d = deviations.value();
  const double variance = (squares.value() - d * d / static_cast<double>(n)) / static_cast<double>(n - 1);
  if (!(variance > 0.0)) return 0.0;
  const double sd = std::sqrt(variance);
  return mean / sd * kSqrt252;
}

std::string two(int v) { return fmt::format("{:02d}", v); }

std::string percent_text(double v, int decimals) { return format_fixed(v, decimals) + "%"; }

bool is_digits(const std::string& s, std::size_t from, std::size_t to) {
  if (from >= to) return false;
  for (std::size_t i = from; i < to; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Records

ClosedDeal closed_deal_from(const mt5::TradeDeal& deal) {
  ClosedDeal d;
  d.ticket = deal.ticket;
  d.order = deal.order;
  d.symbol = deal.symbol;
  d.type = deal.type == mt5::DEAL_TYPE_BUY ? "BUY" : "SELL";
  d.volume = deal.volume;
  d.price = deal.price;
  d.profit = deal.profit;
  d.swap = deal.swap;
  d.commission = deal.commission;
  d.set_time(common::Clock::time_point(std::chrono::seconds(deal.time)));
  d.comment = deal.comment;
  return d;
}

std::string to_search_text(const ClosedDeal& d) {
  using common::float_repr;
  using common::py_repr;
  const auto& t = d.local;
  return fmt::format(
      "{{'ticket': {}, 'order': {}, 'symbol': {}, 'type': {}, 'volume': {}, 'price': {}, 'profit': {}, "
      "'swap': {}, 'commission': {}, 'time': {:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}, 'comment': {}}}",
      d.ticket, d.order, py_repr(d.symbol), py_repr(d.type), float_repr(d.volume), float_repr(d.price),
      float_repr(d.profit), float_repr(d.swap), float_repr(d.commission), t.year, t.month, t.day, t.hour, t.minute,
      t.second, py_repr(d.comment));
}

std::string first_chars(const std::string& text, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == n) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

// ---------------------------------------------------------------------------
// Loading

HistoryLoad load_closed_deals() {
  HistoryLoad out;
  auto fail = [&](const std::string& why) {
    out = HistoryLoad{};
    out.message = "Error: " + first_chars(why, 50);
    return out;
  };
  try {
    auto term = mt5::terminal();
    if (!term) {
      out.message = "MT5 not available";
      return out;
    }
    if (!term->initialize()) {
      out.message = "MT5 not connected";
      return out;
    }
    if (auto info = term->account_info()) out.account = AccountFigures{info->balance, info->equity};
    const auto from = common::now() - std::chrono::hours(24 * 365);
    auto deals = term->history_deals_get(from, common::now());
    if (deals) {
      out.deals.reserve(deals->size());
      for (const auto& deal : *deals)
        if (deal.entry == mt5::DEAL_ENTRY_OUT) out.deals.push_back(closed_deal_from(deal));
    }
    out.ok = true;
    return out;
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("unknown failure");
  }
}

// ---------------------------------------------------------------------------
// Summary figures

SummaryTexts TradeHistoryStats::texts() const {
  return {{
      {"total_trades", std::to_string(total_trades)},
      {"win_rate", percent_text(win_rate, 1)},
      {"net_profit", money_text(net_profit)},
      {"profit_factor", std::isinf(profit_factor) ? std::string("\u221e") : format_fixed(profit_factor, 2)},
      {"avg_win", money_text(avg_win)},
      {"avg_loss", money_text(avg_loss)},
      {"max_drawdown", percent_text(max_drawdown, 1)},
      {"sharpe", format_fixed(sharpe, 2)},
      {"initial_balance", money_text(initial_balance)},
      {"final_balance", money_text(final_balance)},
      {"total_return", percent_text(total_return, 1)},
      {"period", period},
  }};
}

SummaryTexts no_data_texts(const std::string& message) {
  SummaryTexts t;
  for (std::size_t i = 0; i < SUMMARY_KEYS.size(); ++i) {
    const std::string key = SUMMARY_KEYS[i];
    std::string text = "$0.00";
    if (key == "total_trades") text = "0";
    else if (key == "win_rate" || key == "max_drawdown" || key == "total_return") text = "0%";
    else if (key == "profit_factor" || key == "sharpe") text = "0.00";
    else if (key == "period") text = message;
    t[i] = {SUMMARY_KEYS[i], text};
  }
  return t;
}

TradeHistoryStats compute_trade_history_stats(const std::vector<ClosedDeal>& deals,
                                              const std::optional<AccountFigures>& account) {
  TradeHistoryStats s;
  const std::size_t n = deals.size();
  s.total_trades = static_cast<int>(n);
  if (n == 0) return s;

  int winners = 0, losers = 0;
  double total_profit = 0.0, losses_sum = 0.0, net = 0.0;
  for (const auto& d : deals) {
    net += d.profit;
    if (d.profit > 0) {
      ++winners;
      total_profit += d.profit;
    } else if (d.profit < 0) {
      ++losers;
      losses_sum += d.profit;
    }
  }
  const double total_loss = std::fabs(losses_sum);
  s.net_profit = net;
  s.win_rate = static_cast<double>(winners) / static_cast<double>(n) * 100;
  s.profit_factor = total_loss > 0 ? total_profit / total_loss : std::numeric_limits<double>::infinity();
  s.avg_win = winners ? total_profit / winners : 0.0;
  s.avg_loss = losers ? total_loss / losers : 0.0;

  const double balance = account ? account->balance : kDefaultBalance;
  const double equity = account ? account->equity : balance;

  // Equity curve in time order (equal times keep their loaded order).
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return deals[a].time < deals[b].time; });
  double point = balance, peak = balance, max_dd = 0.0;
  auto visit = [&](double p) {
    const double dd = peak > 0 ? (peak - p) / peak * 100 : 0.0;
    max_dd = std::max(max_dd, dd);
    if (p > peak) peak = p;
  };
  visit(point);
  for (std::size_t i : order) {
    point += deals[i].profit;
    visit(point);
  }
  s.max_drawdown = max_dd;

  if (balance > 0) {
    std::vector<double> returns;
    returns.reserve(n);
    for (const auto& d : deals) returns.push_back(d.profit / balance);
    s.sharpe = sharpe_ratio(returns);
  }

  s.initial_balance = balance - net;
  s.total_return = balance != net ? net / (balance - net) * 100 : 0.0;
  s.final_balance = equity;

  const auto& first = deals.front().local;
  const auto& last = deals.back().local;
  s.period = two(first.month) + "/" + two(first.day) + " - " + two(last.month) + "/" + two(last.day) + "/" +
             two(last.year % 100);
  return s;
}

// ---------------------------------------------------------------------------
// Period table

PeriodView parse_period_view(const std::string& text) {
  if (text == "Daily") return PeriodView::Daily;
  if (text == "Weekly") return PeriodView::Weekly;
  return PeriodView::Monthly;
}

std::string period_key(const common::DateTime& t, PeriodView view) {
  using namespace std::chrono;
  switch (view) {
    case PeriodView::Daily:
      return fmt::format("{:04d}-{:02d}-{:02d}", t.year, t.month, t.day);
    case PeriodView::Weekly: {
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

std::array<std::string, 6> PeriodRow::texts() const {
  return {key,
          std::to_string(stats.trades),
          std::to_string(stats.wins),
          std::to_string(stats.losses),
          money_text(stats.profit),
          percent_text(static_cast<double>(stats.wins) / stats.trades * 100, 0)};
}

std::vector<PeriodRow> period_rows(const std::vector<ClosedDeal>& deals, PeriodView view, std::size_t limit) {
  std::map<std::string, PeriodStats, std::greater<>> grouped;
  for (const auto& d : deals) {
    PeriodStats& p = grouped[period_key(d.local, view)];
    ++p.trades;
    p.profit += d.profit;
    if (d.profit > 0) ++p.wins;
    else if (d.profit < 0) ++p.losses;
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
  return {symbol, std::to_string(trades) + (trades == 1 ? " trade" : " trades"), money_text(profit),
          percent_text(rate, 0) + " win"};
}

std::string trade_amount_text(const ClosedDeal& deal, bool best) {
  // A best trade shows its sign; a best trade that lost money reads "-$3.00".
  return deal.symbol + " " + (best ? common::signed_money_text(deal.profit) : money_text(deal.profit));
}

PerformanceSummary compute_performance(const std::vector<ClosedDeal>& deals) {
  PerformanceSummary out;
  if (deals.empty()) return out;

  std::unordered_map<std::string, std::size_t> index;
  for (const auto& d : deals) {
    auto [it, inserted] = index.try_emplace(d.symbol, out.symbols.size());
    if (inserted) out.symbols.push_back({d.symbol});
    SymbolPerformance& s = out.symbols[it->second];
    ++s.trades;
    s.profit += d.profit;
    if (d.profit > 0) ++s.wins;
  }
  std::stable_sort(out.symbols.begin(), out.symbols.end(),
                   [](const SymbolPerformance& a, const SymbolPerformance& b) { return a.profit > b.profit; });

  // Best: the first of the highest; worst: the last of the lowest (as a
  // stable sort by profit, highest first, would place them).
  std::size_t best = 0, worst = 0;
  for (std::size_t i = 1; i < deals.size(); ++i) {
    if (deals[i].profit > deals[best].profit) best = i;
    if (!(deals[i].profit > deals[worst].profit)) worst = i;
  }
  out.best_trade = trade_amount_text(deals[best], true);
  out.worst_trade = trade_amount_text(deals[worst], false);

  std::vector<std::size_t> order(deals.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return deals[a].time < deals[b].time; });
  int win = 0, loss = 0;
  for (std::size_t i : order) {
    const double p = deals[i].profit;
    if (p > 0) {
      ++win;
      loss = 0;
      out.best_win_streak = std::max(out.best_win_streak, win);
    } else if (p < 0) {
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

bool passes_filter(const ClosedDeal& d, const std::string& lowered_search_text, const TradeHistoryFilter& f) {
  if (f.symbol != "All" && f.symbol != d.symbol) return false;
  if (f.trade_type != "All" && f.trade_type != d.type) return false;
  if (f.result == "Profit" && !(d.profit > 0)) return false;
  if (f.result == "Loss" && !(d.profit < 0)) return false;
  if (!f.search.empty() && lowered_search_text.find(lower_ascii(f.search)) == std::string::npos) return false;
  return true;
}

std::vector<std::string> distinct_symbols(const std::vector<ClosedDeal>& deals) {
  std::vector<std::string> out;
  std::unordered_map<std::string, bool> seen;
  for (const auto& d : deals)
    if (seen.try_emplace(d.symbol, true).second) out.push_back(d.symbol);
  return out;
}

std::array<std::string, 9> history_row_texts(const ClosedDeal& d) {
  const auto& t = d.local;
  return {std::to_string(d.ticket),
          fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", t.year, t.month, t.day, t.hour, t.minute),
          d.symbol,
          d.type,
          format_fixed(d.volume, 2),
          common::price_text(d.symbol, d.price),
          money_text(d.profit),
          money_text(d.swap),
          first_chars(d.comment, 20)};
}

std::string total_pl_text(double total) { return "Total P/L: " + common::signed_money_text(total); }

// ---------------------------------------------------------------------------
// Export

std::optional<common::DateTime> parse_report_date(const std::string& s) {
  const auto dash1 = s.find('-');
  if (dash1 != 4 || !is_digits(s, 0, 4)) return std::nullopt;
  const auto dash2 = s.find('-', dash1 + 1);
  if (dash2 == std::string::npos) return std::nullopt;
  const std::size_t m_len = dash2 - dash1 - 1, d_len = s.size() - dash2 - 1;
  if (m_len < 1 || m_len > 2 || d_len < 1 || d_len > 2) return std::nullopt;
  if (!is_digits(s, dash1 + 1, dash2) || !is_digits(s, dash2 + 1, s.size())) return std::nullopt;
  common::DateTime d;
  d.year = std::stoi(s.substr(0, 4));
  d.month = std::stoi(s.substr(dash1 + 1, m_len));
  d.day = std::stoi(s.substr(dash2 + 1));
  using namespace std::chrono;
  const year_month_day ymd{year{d.year}, month{static_cast<unsigned>(d.month)}, day{static_cast<unsigned>(d.day)}};
  if (d.year < 1 || !ymd.ok()) return std::nullopt;
  return d;
}

std::vector<ClosedDeal> select_export_deals(const std::vector<ClosedDeal>& deals, const std::string& period,
                                            const std::string& from_text, const std::string& to_text,
                                            common::TimePoint now) {
  if (period == "all") return deals;
  common::TimePoint from, until = common::TimePoint::max();
  if (period == "custom") {
    const auto f = parse_report_date(from_text);
    if (!f) throw std::invalid_argument("From date '" + first_chars(from_text, 20) + "' is not a date (YYYY-MM-DD)");
    const auto t = parse_report_date(to_text);
    if (!t) throw std::invalid_argument("To date '" + first_chars(to_text, 20) + "' is not a date (YYYY-MM-DD)");
    from = common::from_local(*f);
    common::DateTime next = *t;
    next.day += 1;  // mktime carries into the month and year
    until = common::from_local(next);
  } else {
    int days = 0;
    if (period.empty() || period.size() > 4 || !is_digits(period, 0, period.size()))
      throw std::invalid_argument("Unknown report period '" + first_chars(period, 20) + "'");
    days = std::stoi(period);
    from = now - std::chrono::hours(24) * days;
  }
  std::vector<ClosedDeal> out;
  for (const auto& d : deals)
    if (d.time >= from && d.time < until) out.push_back(d);
  return out;
}

std::string suggested_report_name(const std::string& period, const std::string& from_text,
                                  const std::string& to_text, common::TimePoint now) {
  auto safe = [](const std::string& s) {
    std::string out;
    for (char c : s)
      if ((c >= '0' && c <= '9') || c == '-') out += c;
    return out;
  };
  std::string suffix;
  if (period == "custom") suffix = safe(from_text) + "_to_" + safe(to_text);
  else if (period == "all") suffix = "AllTime";
  else suffix = "Last" + safe(period) + (safe(period) == "1" ? "Day" : "Days");
  const auto t = common::to_local(now);
  return fmt::format("Corvantis_Report_{}_{:04d}{:02d}{:02d}", suffix, t.year, t.month, t.day);
}

OrderedJson report_json_document(const std::vector<ClosedDeal>& deals, const OrderedJson& summary) {
  OrderedJson s = OrderedJson::object();
  for (const char* key : {"total_trades", "win_rate", "net_profit", "profit_factor"})
    s[key] = summary.contains(key) ? summary.at(key) : OrderedJson(0);
  OrderedJson trades = OrderedJson::array();
  for (const auto& d : deals) {
    OrderedJson t = OrderedJson::object();
    t["ticket"] = d.ticket;
    t["symbol"] = d.symbol;
    t["type"] = d.type;
    t["volume"] = d.volume;
    t["profit"] = d.profit;
    const auto& l = d.local;
    t["time"] = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", l.year, l.month, l.day, l.hour, l.minute, l.second);
    trades.push_back(std::move(t));
  }
  OrderedJson doc = OrderedJson::object();
  doc["summary"] = std::move(s);
  doc["trades"] = std::move(trades);
  return doc;
}

std::string report_json_text(const OrderedJson& document) {
  common::JsonWriteOptions opts;
  opts.bare_nonfinite = true;
  return common::dump_json(document, opts);
}

}  // namespace corvantis::gui::model

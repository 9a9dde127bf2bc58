// The CSV and JSON reports.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "app/common/csv_text.h"
#include "app/common/pytext.h"
#include "app/reports/generator.h"
#include "app/reports/report_support.h"

namespace corvantis::reports {

namespace {

// "$1234.50", "-$8.80": the views' sign before the dollar, without the
// thousands separators a CSV field would have to quote.
std::string csv_money(Money x) {
  return (x.is_negative() ? "-$" : "$") + x.abs().plain_text();
}

// The JSON report is written straight into one buffer, in the layout of an
// indented dump (two spaces a level, "key": value, a comma ending every
// member but the last, "[]" for an empty list), texts escaped to ASCII and
// numbers in Python's shortest form; non-finite numbers as the bare tokens
// Infinity, -Infinity and NaN. Money is written from its cents, in the same
// shortest form ("86.15", "100.0", "-0.1").

void append_number(std::string& out, double v) {
  if (std::isnan(v)) out += "NaN";
  else if (std::isinf(v)) out += v > 0 ? "Infinity" : "-Infinity";
  else common::append_float_repr(out, v);
}

template <class Int>
void append_integer(std::string& out, Int v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void append_money(std::string& out, Money m) {
  std::string text = m.plain_text();
  if (text.back() == '0') text.pop_back();
  out += text;
}

// A value rounded to `decimals` places (money in cents, a price to its
// symbol's digits) in its shortest form, without the general search: the
// double nearest k / 10^decimals reads shortest as that decimal with its
// trailing zeros dropped, as long as such decimals lie further apart than
// doubles do (|k| < 2^52) and the value needs no exponent.
void append_decimal(std::string& out, double v, int decimals) {
  static constexpr double kScale[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
  if (decimals >= 0 && decimals <= 8 && std::fabs(v) >= 1e-4 && std::fabs(v) < 1e15) {
    const double scaled = v * kScale[decimals];
    if (std::fabs(scaled) < 4503599627370496.0) {
      const auto k = static_cast<long long>(std::llround(scaled));
      if (static_cast<double>(k) / kScale[decimals] == v) {
        char buf[32];
        char* end = std::to_chars(buf, buf + sizeof buf, k < 0 ? -k : k).ptr;
        const auto digits = static_cast<int>(end - buf);
        if (k < 0) out += '-';
        if (digits <= decimals) {
          out += "0.";
          out.append(static_cast<std::size_t>(decimals - digits), '0');
          out.append(buf, end);
        } else {
          out.append(buf, end - decimals);
          out += '.';
          out.append(end - decimals, end);
          if (decimals == 0) out += '0';
        }
        while (out.back() == '0' && out[out.size() - 2] != '.') out.pop_back();
        return;
      }
    }
  }
  append_number(out, v);
}

// A JSON string: control characters, quotes and backslashes escaped, every
// character beyond ASCII as \uXXXX (two of them beyond the first plane), a
// byte that is no UTF-8 as U+FFFD.
void append_text(std::string& out, std::string_view s) {
  static const char* const kHex = "0123456789abcdef";
  auto unicode = [&](unsigned cp) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
  };
  out += '"';
  std::size_t plain = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(s.data() + plain, i - plain);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: unicode(c);
      }
      plain = ++i;
      continue;
    }
    const int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    unsigned cp = len == 4 ? c & 0x07u : len == 3 ? c & 0x0Fu : c & 0x1Fu;
    bool ok = len > 0 && c < 0xF5 && i + static_cast<std::size_t>(len) <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      ok = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    static const unsigned kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && cp >= kLeast[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!ok) {
      unicode(0xFFFD);
      plain = ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unicode(0xD800 + (cp >> 10));
      unicode(0xDC00 + (cp & 0x3FF));
    } else {
      unicode(cp);
    }
    i += static_cast<std::size_t>(len);
    plain = i;
  }
  out.append(s.data() + plain, s.size() - plain);
  out += '"';
}

void append_time(std::string& out, common::LocalIsoWriter& times, common::TimePoint t) {
  out += '"';
  times.append(out, t);
  out += '"';
}

}  // namespace

std::string ReportGenerator::export_csv(const std::string& filepath) const {
  detail::make_parent_folders(filepath);
  using common::csv_row;
  using common::float_repr;
  using common::format_fixed;
  using common::spreadsheet_text;

  std::string out;
  out.reserve(1024 + trades_.size() * 160);  // a row is about 120 bytes: no copy while the text grows
  out += csv_row({"Ticket", "Symbol", "Type", "Volume", "Entry Price", "Exit Price", "Entry Time", "Exit Time",
                  "Profit", "Swap", "Commission", "Comment"});
  for (const auto& t : trades_) {
    const int digits = t.price_digits();
    out += csv_row({std::to_string(t.ticket), spreadsheet_text(t.symbol), spreadsheet_text(t.trade_type),
                    float_repr(ledger::clean_volume(t.volume)), format_fixed(t.entry_price, digits),
                    format_fixed(t.exit_price, digits), detail::local_seconds(t.entry_time),
                    detail::local_seconds(t.exit_time), t.profit.plain_text(),
                    t.swap.plain_text(), t.commission.plain_text(),
                    spreadsheet_text(t.comment)});
  }
  const auto& s = summary_;
  out += csv_row({});
  out += csv_row({"=== SUMMARY ==="});
  if (!s.account.empty()) out += csv_row({spreadsheet_text(s.account)});
  out += csv_row({"Total Trades", std::to_string(s.total_trades)});
  out += csv_row({"Win Rate", format_fixed(s.win_rate, 1) + "%"});
  out += csv_row({"Net Profit", csv_money(s.net_profit)});
  out += csv_row({"Profit Factor", format_fixed(s.profit_factor, 2)});
  out += csv_row({"Max Drawdown", format_fixed(s.max_drawdown_percent, 1) + "%"});
  out += csv_row({"Initial Balance", csv_money(s.initial_balance)});
  out += csv_row({"Deposits", csv_money(s.deposits)});
  out += csv_row({"Withdrawals", csv_money(s.withdrawals)});
  out += csv_row({"Booked on Open Positions", csv_money(s.booked_on_open)});
  out += csv_row({"Booked Before the Period", csv_money(s.booked_before)});
  out += csv_row({"Final Balance", csv_money(s.final_balance)});
  detail::replace_file(filepath, out);
  return detail::normalised_path(filepath);
}

std::string ReportGenerator::export_json(const std::string& filepath) const {
  detail::make_parent_folders(filepath);
  const auto& s = summary_;
  std::string out;
  out.reserve(1024 + trades_.size() * 400);
  common::LocalIsoWriter times;
  // A value the summary does not have is the integer 0 (and so is the
  // default balance of 10000); money in cents.
  auto number = [&](const char* member, SummaryField f, double v) {
    out += member;
    if (s.is_integer(f)) append_integer(out, static_cast<std::int64_t>(v));
    else append_number(out, v);
  };
  auto money = [&](const char* member, SummaryField f, Money v) {
    out += member;
    if (s.is_integer(f)) append_integer(out, v.cents() / 100);
    else append_money(out, v);
  };
  using F = SummaryField;

  out += "{\n  \"generated_at\": ";
  append_time(out, times, common::now());
  out += ",\n  \"summary\": {\n    ";
  if (!s.account.empty()) {
    out += "\"account\": ";
    append_text(out, s.account);
    out += ",\n    ";
  }
  out += "\"period_start\": ";
  append_time(out, times, s.period_start);
  out += ",\n    \"period_end\": ";
  append_time(out, times, s.period_end);
  out += ",\n    \"total_trades\": ";
  append_integer(out, s.total_trades);
  out += ",\n    \"winning_trades\": ";
  append_integer(out, s.winning_trades);
  out += ",\n    \"losing_trades\": ";
  append_integer(out, s.losing_trades);
  number(",\n    \"win_rate\": ", F::win_rate, s.win_rate);
  money(",\n    \"net_profit\": ", F::net_profit, s.net_profit);
  number(",\n    \"profit_factor\": ", F::profit_factor, s.profit_factor);
  money(",\n    \"max_drawdown\": ", F::max_drawdown, s.max_drawdown);
  number(",\n    \"max_drawdown_percent\": ", F::max_drawdown_percent, s.max_drawdown_percent);
  number(",\n    \"sharpe_ratio\": ", F::sharpe_ratio, s.sharpe_ratio);
  money(",\n    \"initial_balance\": ", F::initial_balance, s.initial_balance);
  out += ",\n    \"deposits\": ";
  append_money(out, s.deposits);
  out += ",\n    \"withdrawals\": ";
  append_money(out, s.withdrawals);
  out += ",\n    \"booked_on_open_positions\": ";
  append_money(out, s.booked_on_open);
  out += ",\n    \"booked_before_period\": ";
  append_money(out, s.booked_before);
  money(",\n    \"final_balance\": ", F::final_balance, s.final_balance);
  number(",\n    \"return_percent\": ", F::return_percent, s.return_percent);
  out += "\n  },\n  \"trades\": [";
  for (std::size_t i = 0; i < trades_.size(); ++i) {
    const Trade& t = trades_[i];
    const int digits = t.price_digits();
    out += i ? ",\n    {\n      \"ticket\": " : "\n    {\n      \"ticket\": ";
    append_integer(out, t.ticket);
    out += ",\n      \"symbol\": ";
    append_text(out, t.symbol);
    out += ",\n      \"type\": ";
    append_text(out, t.trade_type);
    out += ",\n      \"volume\": ";
    append_decimal(out, ledger::clean_volume(t.volume), 8);
    out += ",\n      \"entry_price\": ";
    append_decimal(out, ledger::round_price(t.entry_price, digits), digits);
    out += ",\n      \"exit_price\": ";
    append_decimal(out, ledger::round_price(t.exit_price, digits), digits);
    out += ",\n      \"entry_time\": ";
    append_time(out, times, t.entry_time);
    out += ",\n      \"exit_time\": ";
    append_time(out, times, t.exit_time);
    out += ",\n      \"profit\": ";
    append_money(out, t.profit);
    out += ",\n      \"swap\": ";
    append_money(out, t.swap);
    out += ",\n      \"commission\": ";
    append_money(out, t.commission);
    out += "\n    }";
  }
  out += trades_.empty() ? "]\n}" : "\n  ]\n}";
  detail::replace_file(filepath, out);
  return detail::normalised_path(filepath);
}

}  // namespace corvantis::reports

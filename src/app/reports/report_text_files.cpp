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

using ledger::cents;

namespace {

// "$1234.50", "-$8.80": the views' sign before the dollar, without the
// thousands separators a CSV field would have to quote.
std::string csv_money(double x) {
  const std::string digits = common::format_fixed(std::fabs(cents(x)), 2);
  return (cents(x) < 0 ? "-$" : "$") + digits;
}

// The JSON report written straight into one buffer, in the layout of an
// indented dump (two spaces a level, "key": value, a comma ending every
// member but the last, "[]" for an empty list), texts escaped to ASCII and
// numbers in Python's shortest form; non-finite numbers as the bare tokens
// Infinity, -Infinity and NaN.
class JsonText {
 public:
  explicit JsonText(std::size_t reserve) { out_.reserve(reserve); }

  void open_object() { open('{'); }
  void open_array() { open('['); }
  void close_object() { close('}'); }
  void close_array() { close(']'); }

  // The member's name; its value follows.
  JsonText& key(std::string_view name) {
    next();
    out_ += '"';
    out_ += name;
    out_ += "\": ";
    after_key_ = true;
    return *this;
  }
  void text(std::string_view s) {
    value_start();
    out_ += '"';
    append_escaped(s);
    out_ += '"';
  }
  void integer(std::int64_t v) {
    value_start();
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  }
  void unsigned_integer(std::uint64_t v) {
    value_start();
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  }
  void number(double v) {
    value_start();
    if (std::isnan(v)) out_ += "NaN";
    else if (std::isinf(v)) out_ += v > 0 ? "Infinity" : "-Infinity";
    else common::append_float_repr(out_, v);
  }

  std::string& str() { return out_; }

 private:
  void value_start() {
    if (!after_key_) next();
    after_key_ = false;
  }
  void next() {
    if (!first_) out_ += ',';
    if (depth_ > 0) {
      out_ += '\n';
      out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
    }
    first_ = false;
  }
  void open(char c) {
    value_start();
    out_ += c;
    ++depth_;
    first_ = true;
  }
  void close(char c) {
    --depth_;
    if (!first_) {
      out_ += '\n';
      out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
    }
    out_ += c;
    first_ = false;
  }

  // Control characters, quotes and backslashes escaped; every character
  // beyond ASCII as \uXXXX (two of them beyond the first plane); a byte that
  // is no UTF-8 becomes U+FFFD.
  void append_escaped(std::string_view s) {
    static const char* const kHex = "0123456789abcdef";
    auto unicode = [&](unsigned cp) {
      out_ += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out_ += kHex[(cp >> shift) & 0xF];
    };
    std::size_t plain = 0;
    for (std::size_t i = 0; i < s.size();) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
        ++i;
        continue;
      }
      out_.append(s.data() + plain, i - plain);
      if (c < 0x80) {
        switch (c) {
          case '"': out_ += "\\\""; break;
          case '\\': out_ += "\\\\"; break;
          case '\b': out_ += "\\b"; break;
          case '\f': out_ += "\\f"; break;
          case '\n': out_ += "\\n"; break;
          case '\r': out_ += "\\r"; break;
          case '\t': out_ += "\\t"; break;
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
    out_.append(s.data() + plain, s.size() - plain);
  }

  std::string out_;
  int depth_ = 0;
  bool first_ = true;
  bool after_key_ = false;
};

}  // namespace

std::string ReportGenerator::export_csv(const std::string& filepath) const {
  detail::make_parent_folders(filepath);
  using common::csv_row;
  using common::float_repr;
  using common::format_fixed;
  using common::spreadsheet_text;

  std::string out = csv_row({"Ticket", "Symbol", "Type", "Volume", "Entry Price", "Exit Price", "Entry Time",
                             "Exit Time", "Profit", "Swap", "Commission", "Comment"});
  for (const auto& t : trades_) {
    const int digits = t.price_digits();
    out += csv_row({std::to_string(t.ticket), spreadsheet_text(t.symbol), spreadsheet_text(t.trade_type),
                    float_repr(ledger::clean_volume(t.volume)), format_fixed(t.entry_price, digits),
                    format_fixed(t.exit_price, digits), detail::local_seconds(t.entry_time),
                    detail::local_seconds(t.exit_time), format_fixed(cents(t.profit), 2),
                    format_fixed(cents(t.swap), 2), format_fixed(cents(t.commission), 2),
                    spreadsheet_text(t.comment)});
  }
  const auto& s = summary_;
  out += csv_row({});
  out += csv_row({"=== SUMMARY ==="});
  out += csv_row({"Total Trades", std::to_string(s.total_trades)});
  out += csv_row({"Win Rate", format_fixed(s.win_rate, 1) + "%"});
  out += csv_row({"Net Profit", csv_money(s.net_profit)});
  out += csv_row({"Profit Factor", format_fixed(s.profit_factor, 2)});
  out += csv_row({"Max Drawdown", format_fixed(s.max_drawdown_percent, 1) + "%"});
  out += csv_row({"Initial Balance", csv_money(s.initial_balance)});
  out += csv_row({"Deposits", csv_money(s.deposits)});
  out += csv_row({"Withdrawals", csv_money(s.withdrawals)});
  out += csv_row({"Booked on Open Positions", csv_money(s.booked_on_open)});
  out += csv_row({"Final Balance", csv_money(s.final_balance)});
  detail::replace_file(filepath, out);
  return detail::normalised_path(filepath);
}

std::string ReportGenerator::export_json(const std::string& filepath) const {
  detail::make_parent_folders(filepath);
  const auto& s = summary_;
  JsonText j(512 + trades_.size() * 360);
  // A value the summary does not have is the integer 0; money in cents.
  auto number = [&](const char* key, SummaryField f, double v) {
    if (s.is_integer(f)) j.key(key).integer(static_cast<std::int64_t>(v));
    else j.key(key).number(v);
  };
  auto money = [&](const char* key, SummaryField f, double v) { number(key, f, cents(v)); };
  using F = SummaryField;

  j.open_object();
  j.key("generated_at").text(common::iso_local(common::now()));
  j.key("summary").open_object();
  j.key("period_start").text(common::iso_local(s.period_start));
  j.key("period_end").text(common::iso_local(s.period_end));
  j.key("total_trades").integer(s.total_trades);
  j.key("winning_trades").integer(s.winning_trades);
  j.key("losing_trades").integer(s.losing_trades);
  number("win_rate", F::win_rate, s.win_rate);
  money("net_profit", F::net_profit, s.net_profit);
  number("profit_factor", F::profit_factor, s.profit_factor);
  money("max_drawdown", F::max_drawdown, s.max_drawdown);
  number("max_drawdown_percent", F::max_drawdown_percent, s.max_drawdown_percent);
  number("sharpe_ratio", F::sharpe_ratio, s.sharpe_ratio);
  money("initial_balance", F::initial_balance, s.initial_balance);
  j.key("deposits").number(cents(s.deposits));
  j.key("withdrawals").number(cents(s.withdrawals));
  j.key("booked_on_open_positions").number(cents(s.booked_on_open));
  money("final_balance", F::final_balance, s.final_balance);
  number("return_percent", F::return_percent, s.return_percent);
  j.close_object();

  j.key("trades").open_array();
  for (const auto& t : trades_) {
    const int digits = t.price_digits();
    j.open_object();
    j.key("ticket").unsigned_integer(t.ticket);
    j.key("symbol").text(t.symbol);
    j.key("type").text(t.trade_type);
    j.key("volume").number(ledger::clean_volume(t.volume));
    j.key("entry_price").number(ledger::round_price(t.entry_price, digits));
    j.key("exit_price").number(ledger::round_price(t.exit_price, digits));
    j.key("entry_time").text(common::iso_local(t.entry_time));
    j.key("exit_time").text(common::iso_local(t.exit_time));
    j.key("profit").number(cents(t.profit));
    j.key("swap").number(cents(t.swap));
    j.key("commission").number(cents(t.commission));
    j.close_object();
  }
  j.close_array();
  j.close_object();
  detail::replace_file(filepath, j.str());
  return detail::normalised_path(filepath);
}

}  // namespace corvantis::reports

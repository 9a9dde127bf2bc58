// The CSV and JSON reports.
#include <cstdint>

#include "app/common/csv_text.h"
#include "app/common/json_file.h"
#include "app/common/pytext.h"
#include "app/reports/generator.h"
#include "app/reports/report_support.h"

namespace corvantis::reports {

using common::OrderedJson;

std::string ReportGenerator::export_csv(const std::string& filepath) const {
  detail::make_parent_folders(filepath);
  using common::csv_row;
  using common::float_repr;
  using common::format_fixed;
  using common::spreadsheet_text;

  std::string out = csv_row({"Ticket", "Symbol", "Type", "Volume", "Entry Price", "Exit Price", "Entry Time",
                             "Exit Time", "Profit", "Swap", "Commission", "Comment"});
  for (const auto& t : trades_) {
    out += csv_row({std::to_string(t.ticket), spreadsheet_text(t.symbol), spreadsheet_text(t.trade_type),
                    float_repr(t.volume), float_repr(t.entry_price), float_repr(t.exit_price),
                    detail::local_seconds(t.entry_time), detail::local_seconds(t.exit_time),
                    format_fixed(t.profit, 2), format_fixed(t.swap, 2), format_fixed(t.commission, 2),
                    spreadsheet_text(t.comment)});
  }
  const auto& s = summary_;
  out += csv_row({});
  out += csv_row({"=== SUMMARY ==="});
  out += csv_row({"Total Trades", std::to_string(s.total_trades)});
  out += csv_row({"Win Rate", format_fixed(s.win_rate, 1) + "%"});
  out += csv_row({"Net Profit", "$" + format_fixed(s.net_profit, 2)});
  out += csv_row({"Profit Factor", format_fixed(s.profit_factor, 2)});
  out += csv_row({"Max Drawdown", format_fixed(s.max_drawdown_percent, 1) + "%"});
  out += csv_row({"Initial Balance", "$" + format_fixed(s.initial_balance, 2)});
  out += csv_row({"Final Balance", "$" + format_fixed(s.final_balance, 2)});
  detail::replace_file(filepath, out);
  return detail::normalised_path(filepath);
}

std::string ReportGenerator::export_json(const std::string& filepath) const {
  detail::make_parent_folders(filepath);
  const auto& s = summary_;
  auto number = [&s](SummaryField f, double v) {
    return s.is_integer(f) ? OrderedJson(static_cast<std::int64_t>(v)) : OrderedJson(v);
  };

  OrderedJson doc = OrderedJson::object();
  doc["generated_at"] = common::iso_local(common::now());
  OrderedJson sum = OrderedJson::object();
  sum["period_start"] = common::iso_local(s.period_start);
  sum["period_end"] = common::iso_local(s.period_end);
  sum["total_trades"] = s.total_trades;
  sum["winning_trades"] = s.winning_trades;
  sum["losing_trades"] = s.losing_trades;
  sum["win_rate"] = number(SummaryField::win_rate, s.win_rate);
  sum["net_profit"] = number(SummaryField::net_profit, s.net_profit);
  sum["profit_factor"] = number(SummaryField::profit_factor, s.profit_factor);
  sum["max_drawdown"] = number(SummaryField::max_drawdown, s.max_drawdown);
  sum["max_drawdown_percent"] = number(SummaryField::max_drawdown_percent, s.max_drawdown_percent);
  sum["sharpe_ratio"] = number(SummaryField::sharpe_ratio, s.sharpe_ratio);
  sum["initial_balance"] = number(SummaryField::initial_balance, s.initial_balance);
  sum["final_balance"] = number(SummaryField::final_balance, s.final_balance);
  sum["return_percent"] = number(SummaryField::return_percent, s.return_percent);
  doc["summary"] = std::move(sum);

  OrderedJson trades = OrderedJson::array();
  for (const auto& t : trades_) trades.push_back(ledger::trade_json(t, common::iso_local));
  doc["trades"] = std::move(trades);

  common::JsonWriteOptions opts;
  opts.bare_nonfinite = true;
  detail::replace_file(filepath, common::dump_json(doc, opts));
  return detail::normalised_path(filepath);
}

}  // namespace corvantis::reports

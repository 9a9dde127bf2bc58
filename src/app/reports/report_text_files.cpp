// The CSV and JSON reports.
#include <cmath>
#include <cstdint>

#include "app/common/csv_text.h"
#include "app/common/json_file.h"
#include "app/common/pytext.h"
#include "app/reports/generator.h"
#include "app/reports/report_support.h"

namespace corvantis::reports {

using common::OrderedJson;

namespace {

bool has_nonfinite(const OrderedJson& j) {
  if (j.is_number_float()) return !std::isfinite(j.get<double>());
  if (j.is_structured())
    for (const auto& child : j)
      if (has_nonfinite(child)) return true;
  return false;
}

// Appends `part` as common::dump_json writes it when it stands `depth`
// levels deep in a document written with the same options (its lines after
// the first indented by depth × indent), so that a large document is written
// part by part in the bytes dump_json gives for the whole. A part holding
// only finite numbers is written without being copied.
void append_json(std::string& out, const OrderedJson& part, const common::JsonWriteOptions& opts, unsigned depth) {
  const unsigned indent = opts.indent > 0 ? static_cast<unsigned>(opts.indent) : 0;
  if (!opts.bare_nonfinite || !has_nonfinite(part)) {
    // What OrderedJson::dump does, from the part's own indentation on.
    nlohmann::detail::serializer<OrderedJson> writer(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                                    OrderedJson::error_handler_t::replace);
    if (opts.indent >= 0)
      writer.dump(part, true, opts.ensure_ascii, indent, depth * indent);
    else
      writer.dump(part, false, opts.ensure_ascii, 0);
    return;
  }
  common::JsonWriteOptions whole = opts;
  whole.final_newline = false;
  for (const char c : common::dump_json(part, whole)) {
    out += c;
    if (c == '\n') out.append(depth * indent, ' ');
  }
}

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

  // {"generated_at", "summary", "trades"} as dump_json lays it out, written
  // one trade at a time: no tree of every trade is built first.
  common::JsonWriteOptions opts;
  opts.bare_nonfinite = true;
  std::string out;
  out.reserve(512 + trades_.size() * 360);
  out += "{\n  \"generated_at\": ";
  append_json(out, OrderedJson(common::iso_local(common::now())), opts, 1);
  out += ",\n  \"summary\": ";
  append_json(out, sum, opts, 1);
  out += ",\n  \"trades\": [";
  for (std::size_t i = 0; i < trades_.size(); ++i) {
    out += i ? ",\n    " : "\n    ";
    append_json(out, ledger::trade_json(trades_[i], common::iso_local), opts, 2);
  }
  out += trades_.empty() ? "]\n}" : "\n  ]\n}";
  detail::replace_file(filepath, out);
  return detail::normalised_path(filepath);
}

}  // namespace corvantis::reports

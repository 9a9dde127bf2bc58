// The spreadsheet report (.xlsx) through libxlsxwriter.
#include <xlsxwriter.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <unistd.h>

#include "app/common/pytext.h"
#include "app/reports/generator.h"
#include "app/reports/report_support.h"

namespace fs = std::filesystem;

namespace corvantis::reports {

namespace {

constexpr lxw_color_t kBrandBlue = 0x0066CC;
constexpr lxw_color_t kGreen = 0x008000;
constexpr lxw_color_t kRed = 0xFF0000;
constexpr lxw_color_t kWhite = 0xFFFFFF;

// libxlsxwriter's default chart is 480 x 288 pixels at 96 dpi; the report's
// chart is 20 cm x 10 cm.
constexpr double kChartXScale = 20.0 / 2.54 * 96.0 / 480.0;
constexpr double kChartYScale = 10.0 / 2.54 * 96.0 / 288.0;

void check(lxw_error err, const char* what) {
  if (err != LXW_NO_ERROR)
    throw std::runtime_error(fmt::format("spreadsheet export: {}: {}", what, lxw_strerror(err)));
}

struct WorkbookCloser {
  void operator()(lxw_workbook* wb) const {
    if (wb) lxw_workbook_free(wb);
  }
};

// The sheets are written into a temporary file beside the target, which then
// replaces it; a failure leaves no half-written workbook behind.
class TempBeside {
 public:
  explicit TempBeside(const std::string& target) : target_(target) {
    static std::atomic<unsigned> counter{0};
    tmp_ = target;
    tmp_ += fmt::format(".tmp-{}-{}", ::getpid(), counter++);
  }
  ~TempBeside() {
    std::error_code ec;
    if (!committed_) fs::remove(tmp_, ec);
  }
  const fs::path& path() const { return tmp_; }
  void commit() {
    fs::rename(tmp_, target_);
    committed_ = true;
  }

 private:
  fs::path target_, tmp_;
  bool committed_ = false;
};

}  // namespace

std::string ReportGenerator::export_excel(const std::string& filepath) const {
  if (!HAS_SPREADSHEET_WRITER())
    throw WriterUnavailable(
        "libxlsxwriter is required for Excel export. Install it with: sudo apt-get install libxlsxwriter-dev");
  detail::make_parent_folders(filepath);
  TempBeside tmp(filepath);

  lxw_workbook_options options{};
  options.constant_memory = LXW_FALSE;
  std::unique_ptr<lxw_workbook, WorkbookCloser> wb(workbook_new_opt(tmp.path().c_str(), &options));
  if (!wb) throw std::runtime_error("spreadsheet export: cannot create the workbook");
  lxw_workbook* book = wb.get();
  const auto& s = summary_;

  // --- Summary --------------------------------------------------------------
  lxw_worksheet* summary_ws = workbook_add_worksheet(book, "Summary");
  lxw_format* title = workbook_add_format(book);
  format_set_font_size(title, 18);
  format_set_bold(title);
  format_set_font_color(title, kBrandBlue);
  lxw_format* bold = workbook_add_format(book);
  format_set_bold(bold);
  lxw_format* heading = workbook_add_format(book);
  format_set_bold(heading);
  format_set_font_color(heading, kBrandBlue);

  check(worksheet_merge_range(summary_ws, 0, 0, 0, 3, "Corvantis Trading Report", title), "title");
  check(worksheet_write_string(summary_ws, 2, 0, "Report Period:", nullptr), "period");
  std::string period = detail::local_date(s.period_start) + " to " + detail::local_date(s.period_end);
  check(worksheet_write_string(summary_ws, 2, 1, period.c_str(), bold), "period");

  using common::format_fixed;
  using common::format_money;
  auto percent = [](double v) { return format_fixed(v, 1) + "%"; };
  struct Row {
    const char* label;
    std::string text;   // a text cell (empty: section heading or blank row)
    int count = -1;     // >= 0: a number cell
  };
  const std::vector<Row> rows = {
      {"Performance Metrics", ""},
      {"Total Trades", "", s.total_trades},
      {"Winning Trades", "", s.winning_trades},
      {"Losing Trades", "", s.losing_trades},
      {"Win Rate", percent(s.win_rate)},
      {"", ""},
      {"Profit Metrics", ""},
      {"Net Profit", format_money(s.net_profit)},
      {"Gross Profit", format_money(s.gross_profit)},
      {"Total Loss", format_money(s.total_loss)},
      {"Profit Factor", format_fixed(s.profit_factor, 2)},
      {"", ""},
      {"Risk Metrics", ""},
      {"Max Drawdown", format_money(s.max_drawdown)},
      {"Max Drawdown %", percent(s.max_drawdown_percent)},
      {"Sharpe Ratio", format_fixed(s.sharpe_ratio, 2)},
      {"", ""},
      {"Account", ""},
      {"Initial Balance", format_money(s.initial_balance)},
      {"Final Balance", format_money(s.final_balance)},
      {"Return", percent(s.return_percent)},
  };
  lxw_row_t r = 4;
  for (const auto& row : rows) {
    const bool is_heading = row.count < 0 && row.text.empty() && row.label[0] != '\0';
    if (row.label[0] != '\0')
      check(worksheet_write_string(summary_ws, r, 0, row.label, is_heading ? heading : nullptr), "summary");
    if (row.count >= 0)
      check(worksheet_write_number(summary_ws, r, 1, row.count, nullptr), "summary");
    else if (!row.text.empty())
      check(worksheet_write_string(summary_ws, r, 1, row.text.c_str(), nullptr), "summary");
    ++r;
  }
  check(worksheet_set_column(summary_ws, 0, 1, 20, nullptr), "columns");

  // --- Trades ---------------------------------------------------------------
  lxw_worksheet* trades_ws = workbook_add_worksheet(book, "Trades");
  lxw_format* header = workbook_add_format(book);
  format_set_bold(header);
  format_set_font_color(header, kWhite);
  format_set_pattern(header, LXW_PATTERN_SOLID);
  format_set_bg_color(header, kBrandBlue);
  format_set_align(header, LXW_ALIGN_CENTER);
  auto money_format = [book](std::optional<lxw_color_t> colour) {
    lxw_format* f = workbook_add_format(book);
    format_set_num_format(f, "$#,##0.00");
    if (colour) format_set_font_color(f, *colour);
    return f;
  };
  lxw_format* profit_plain = money_format(std::nullopt);
  lxw_format* profit_win = money_format(kGreen);
  lxw_format* profit_loss = money_format(kRed);

  // The last column is what each trade made, profit + swap + commission:
  // the column the summary's net profit adds up.
  static const char* const kHeaders[] = {"Ticket",     "Symbol",    "Type",   "Volume", "Entry Price", "Exit Price",
                                         "Entry Time", "Exit Time", "Profit", "Swap",   "Commission", "Net P/L"};
  for (lxw_col_t c = 0; c < 12; ++c) check(worksheet_write_string(trades_ws, 0, c, kHeaders[c], header), "header");
  r = 1;
  for (const auto& t : trades_) {
    check(worksheet_write_number(trades_ws, r, 0, static_cast<double>(t.ticket), nullptr), "trade");
    check(worksheet_write_string(trades_ws, r, 1, t.symbol.c_str(), nullptr), "trade");
    check(worksheet_write_string(trades_ws, r, 2, t.trade_type.c_str(), nullptr), "trade");
    check(worksheet_write_number(trades_ws, r, 3, t.volume, nullptr), "trade");
    check(worksheet_write_number(trades_ws, r, 4, t.entry_price, nullptr), "trade");
    check(worksheet_write_number(trades_ws, r, 5, t.exit_price, nullptr), "trade");
    check(worksheet_write_string(trades_ws, r, 6, detail::local_minutes(t.entry_time).c_str(), nullptr), "trade");
    check(worksheet_write_string(trades_ws, r, 7, detail::local_minutes(t.exit_time).c_str(), nullptr), "trade");
    lxw_format* pf = t.profit > 0 ? profit_win : t.profit < 0 ? profit_loss : profit_plain;
    check(worksheet_write_number(trades_ws, r, 8, t.profit, pf), "trade");
    check(worksheet_write_number(trades_ws, r, 9, t.swap, nullptr), "trade");
    check(worksheet_write_number(trades_ws, r, 10, t.commission, nullptr), "trade");
    const double net = t.money();
    check(worksheet_write_number(trades_ws, r, 11, net, net > 0 ? profit_win : net < 0 ? profit_loss : profit_plain),
          "trade");
    ++r;
  }
  check(worksheet_set_column(trades_ws, 0, 11, 15, nullptr), "columns");

  // --- Equity Curve -----------------------------------------------------------
  static const char* const kEquitySheet = "Equity Curve";
  lxw_worksheet* equity_ws = workbook_add_worksheet(book, kEquitySheet);
  check(worksheet_write_string(equity_ws, 0, 0, "Trade #", nullptr), "equity");
  check(worksheet_write_string(equity_ws, 0, 1, "Equity", nullptr), "equity");
  double equity = initial_balance_;
  check(worksheet_write_number(equity_ws, 1, 0, 0, nullptr), "equity");
  check(worksheet_write_number(equity_ws, 1, 1, equity, nullptr), "equity");
  for (std::size_t k = 1; k <= trades_.size(); ++k) {
    equity += trades_[k - 1].money();
    check(worksheet_write_number(equity_ws, static_cast<lxw_row_t>(k + 1), 0, static_cast<double>(k), nullptr),
          "equity");
    check(worksheet_write_number(equity_ws, static_cast<lxw_row_t>(k + 1), 1, equity, nullptr), "equity");
  }
  const auto last_row = static_cast<lxw_row_t>(trades_.size() + 1);
  lxw_chart* chart = workbook_add_chart(book, LXW_CHART_LINE);
  if (!chart) throw std::runtime_error("spreadsheet export: cannot create the chart");
  lxw_chart_series* series = chart_add_series(chart, nullptr, nullptr);
  chart_series_set_categories(series, kEquitySheet, 1, 0, last_row, 0);
  chart_series_set_values(series, kEquitySheet, 1, 1, last_row, 1);
  chart_series_set_name_range(series, kEquitySheet, 0, 1);
  chart_title_set_name(chart, "Equity Curve");
  chart_set_style(chart, 10);
  chart_axis_set_name(chart->y_axis, "Equity ($)");
  chart_axis_set_name(chart->x_axis, "Trade #");
  lxw_chart_options chart_options{};
  chart_options.x_scale = kChartXScale;
  chart_options.y_scale = kChartYScale;
  check(worksheet_insert_chart_opt(equity_ws, 1, 3, chart, &chart_options), "chart");

  lxw_error err = workbook_close(wb.release());
  check(err, "cannot write the workbook");
  tmp.commit();
  return detail::normalised_path(filepath);
}

}  // namespace corvantis::reports

// The spreadsheet report (.xlsx) through libxlsxwriter.
#include <xlsxwriter.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app/common/held_temporary.h"
#include "app/common/pytext.h"
#include "app/ledger/statistics.h"
#include "app/reports/generator.h"
#include "app/reports/report_support.h"
#include "app/reports/xlsx_numbers.h"

namespace fs = std::filesystem;

namespace corvantis::reports {

namespace {

// Colours are plain 0xRRGGBB numbers, as lxw_color_t takes them.
constexpr lxw_color_t kBrandBlue = 0x0066CC;
constexpr lxw_color_t kGreen = 0x008000;
constexpr lxw_color_t kRed = 0xFF0000;
constexpr lxw_color_t kWhite = 0xFFFFFF;
// Money as every view writes it: "$1,234.50", "-$13.90".
constexpr const char* kMoneyFormat = "$#,##0.00;-$#,##0.00";

// libxlsxwriter's default chart is 480 x 288 pixels at 96 dpi; the report's
// chart is 20 cm x 10 cm.
constexpr double kChartXScale = 20.0 / 2.54 * 96.0 / 480.0;
// The chart is scaled rather than sized, so each factor is wanted pixels over default pixels: 20
// cm is about 756 pixels, or 1.57 times 480, and 10 cm is about 378, or 1.31 times 288.
constexpr double kChartYScale = 10.0 / 2.54 * 96.0 / 288.0;

// Turns a libxlsxwriter error code into an exception that names the step which failed. Throwing
// from here unwinds export_excel, so the workbook is freed and the target file is left as it was.
void check(lxw_error err, const char* what) {
  if (err != LXW_NO_ERROR)
    throw std::runtime_error(fmt::format("spreadsheet export: {}: {}", what, lxw_strerror(err)));
}

// Frees a workbook without writing it. It matters on the failure path, since a successful export
// releases the pointer to workbook_close before this can run.
struct WorkbookCloser {
  void operator()(lxw_workbook* wb) const {
    if (wb) lxw_workbook_free(wb);
  }
};

}  // namespace

// Fills three sheets in memory, lets the library write them to the temporary, then passes the
// bytes through with_shortest_numbers and replaces the target with the result. Returns the
// normalised path, and throws when a step fails.
std::string ReportGenerator::export_excel(const std::string& filepath) const {
  if (!HAS_SPREADSHEET_WRITER())
    throw WriterUnavailable(
        "libxlsxwriter is required for Excel export. Install it with: sudo apt-get install libxlsxwriter-dev");
  // The folder has to exist first, because the temporary is created beside the target.
  detail::make_parent_folders(filepath);
  // The sheets are written into a temporary file beside the target, read
  // back and removed; the target is replaced whole, so a failure leaves no
  // half-written workbook behind. The temporary is held while the workbook
  // is written, so the replacement does not take it for a leftover.
  const common::HeldTemporary tmp(filepath);

  // Zeroed options leave the library's other defaults in place.
  lxw_workbook_options options{};
  // With constant_memory off, all cells stay in memory until the workbook is closed, so rows can
  // be written in any order at the price of a larger heap during the export.
  options.constant_memory = LXW_FALSE;
  // Declared after tmp, so when an exception unwinds the function the workbook is freed before the
  // temporary goes.
  std::unique_ptr<lxw_workbook, WorkbookCloser> wb(workbook_new_opt(tmp.path().c_str(), &options));
  if (!wb) throw std::runtime_error("spreadsheet export: cannot create the workbook");
  lxw_workbook* book = wb.get();
  const auto& s = summary_;

  // --- Summary --------------------------------------------------------------
  lxw_worksheet* summary_ws = workbook_add_worksheet(book, "Summary");
  // Formats belong to the workbook and are freed with it. Cells refer to them until the close, so
  // a format changed later also changes the cells already written with it.
  lxw_format* title = workbook_add_format(book);
  format_set_font_size(title, 18);
  format_set_bold(title);
  format_set_font_color(title, kBrandBlue);
  lxw_format* bold = workbook_add_format(book);
  format_set_bold(bold);
  lxw_format* heading = workbook_add_format(book);
  format_set_bold(heading);
  format_set_font_color(heading, kBrandBlue);

  // Rows and columns count from zero, so this merges A1 to D1.
  check(worksheet_merge_range(summary_ws, 0, 0, 0, 3, "Corvantis Trading Report", title), "title");
  check(worksheet_write_string(summary_ws, 2, 0, "Report Period:", nullptr), "period");
  std::string period = detail::period_text(s.period_start, s.period_end, s.asked);
  check(worksheet_write_string(summary_ws, 2, 1, period.c_str(), bold), "period");
  // The account takes the fourth row. Without one that row stays empty, and the figures below
  // still start at the same place.
  if (!s.account.empty()) check(worksheet_write_string(summary_ws, 3, 0, s.account.c_str(), bold), "account");

  // Every figure is a number cell shown through a number format, so that a
  // spreadsheet can add it up; money in cents, shown as the views show it.
  lxw_format* money_cell = workbook_add_format(book);
  format_set_num_format(money_cell, kMoneyFormat);
  lxw_format* percent_cell = workbook_add_format(book);
  // The percent sign is quoted to make it plain text. A bare one would have the spreadsheet
  // multiply by 100, so that 55.5 would show as 5550.0%.
  format_set_num_format(percent_cell, "0.0\"%\"");  // the figures are percentages already
  lxw_format* ratio_cell = workbook_add_format(book);
  format_set_num_format(ratio_cell, "0.00");
  // The kind decides which field of a Row is read and how the cell is formatted: money rows use
  // the money field, while count, percent and ratio rows use value.
  enum class Kind { heading, blank, count, money, percent, ratio };
  struct Row {
    const char* label;
    Kind kind;
    double value = 0.0;
    Money money{};
  };
  // The initialisers go by position, so a money row has to pass 0.0 for value before its amount.
  // Headings and blanks leave both fields at their defaults.
  const std::vector<Row> rows = {
      {"Performance Metrics", Kind::heading},
      {"Total Trades", Kind::count, static_cast<double>(s.total_trades)},
      {"Winning Trades", Kind::count, static_cast<double>(s.winning_trades)},
      {"Losing Trades", Kind::count, static_cast<double>(s.losing_trades)},
      {"Win Rate", Kind::percent, s.win_rate},
      {"", Kind::blank},
      {"Profit Metrics", Kind::heading},
      {"Net Profit", Kind::money, 0.0, s.net_profit},
      {"Gross Profit", Kind::money, 0.0, s.gross_profit},
      {"Total Loss", Kind::money, 0.0, s.total_loss},
      {"Profit Factor", Kind::ratio, s.profit_factor},
      {"", Kind::blank},
      {"Risk Metrics", Kind::heading},
      {"Max Drawdown", Kind::money, 0.0, s.max_drawdown},
      {"Max Drawdown %", Kind::percent, s.max_drawdown_percent},
      {"Sharpe Ratio", Kind::ratio, s.sharpe_ratio},
      {"", Kind::blank},
      {"Account", Kind::heading},
      {"Initial Balance", Kind::money, 0.0, s.initial_balance},
      {"Deposits", Kind::money, 0.0, s.deposits},
      {"Withdrawals", Kind::money, 0.0, s.withdrawals},
      {"Booked on Open Positions", Kind::money, 0.0, s.booked_on_open},
      {"Booked Before the Period", Kind::money, 0.0, s.booked_before},
      {"Final Balance", Kind::money, 0.0, s.final_balance},
      {"Return", Kind::percent, s.return_percent},
  };
  // The fifth row, below the title, the period and the account.
  lxw_row_t r = 4;
  for (const auto& row : rows) {
    if (row.kind != Kind::blank)
      check(worksheet_write_string(summary_ws, r, 0, row.label, row.kind == Kind::heading ? heading : nullptr),
            "summary");
    // This test has to come before the plain ratio branch, which would otherwise pass an infinite
    // value on as a number. NaN > 0 is false, so a NaN falls to the text "nan".
    if (row.kind == Kind::ratio && !std::isfinite(row.value)) {
      // A profit factor without a loss has no number a cell can hold.
      check(worksheet_write_string(summary_ws, r, 1, row.value > 0 ? "inf" : "nan", nullptr), "summary");
    } else if (row.kind == Kind::count) {
      check(worksheet_write_number(summary_ws, r, 1, row.value, nullptr), "summary");
    } else if (row.kind == Kind::money) {
      check(worksheet_write_number(summary_ws, r, 1, row.money.dollars(), money_cell), "summary");
    } else if (row.kind == Kind::percent) {
      check(worksheet_write_number(summary_ws, r, 1, row.value, percent_cell), "summary");
    } else if (row.kind == Kind::ratio) {
      check(worksheet_write_number(summary_ws, r, 1, row.value, ratio_cell), "summary");
    }
    // Runs for headings and blanks too, which is how a blank entry leaves an empty row between two
    // groups.
    ++r;
  }
  // Column widths are in characters of the default font, not in pixels.
  check(worksheet_set_column(summary_ws, 0, 0, 24, nullptr), "columns");
  check(worksheet_set_column(summary_ws, 1, 1, 20, nullptr), "columns");

  // --- Trades ---------------------------------------------------------------
  lxw_worksheet* trades_ws = workbook_add_worksheet(book, "Trades");
  lxw_format* header = workbook_add_format(book);
  format_set_bold(header);
  format_set_font_color(header, kWhite);
  format_set_pattern(header, LXW_PATTERN_SOLID);
  format_set_bg_color(header, kBrandBlue);
  format_set_align(header, LXW_ALIGN_CENTER);
  // Each call adds another format to the workbook, so the three money formats are made once here,
  // ahead of the loop over the trades. Without a colour the font keeps its default.
  auto money_format = [book](std::optional<lxw_color_t> colour) {
    lxw_format* f = workbook_add_format(book);
    format_set_num_format(f, kMoneyFormat);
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
  // The 12 has to match the length of kHeaders, and the order of the names has to match columns 0
  // to 11 written for each trade below.
  for (lxw_col_t c = 0; c < 12; ++c) check(worksheet_write_string(trades_ws, 0, c, kHeaders[c], header), "header");
  // Prices with the decimals their symbol is quoted in.
  std::map<int, lxw_format*> price_formats;
  // Makes one format for each number of decimals and reuses it for later trades, rather than
  // adding one per row. For example, 5 digits give "0.00000", 2 give "0.00", and 0 gives "0" with
  // no decimal point.
  auto price_format = [&](int digits) {
    auto [it, fresh] = price_formats.try_emplace(digits, nullptr);
    if (fresh) {
      it->second = workbook_add_format(book);
      format_set_num_format(it->second, (digits > 0 ? "0." + std::string(static_cast<std::size_t>(digits), '0') : "0").c_str());
    }
    return it->second;
  };
  // Row 0 holds the headers, so the first trade goes into row 1.
  r = 1;
  for (const auto& t : trades_) {
    const int digits = t.price_digits();
    lxw_format* price = price_format(digits);
    // Number cells hold doubles, which are exact for whole numbers up to 2^53.
    check(worksheet_write_number(trades_ws, r, 0, static_cast<double>(t.ticket), nullptr), "trade");
    check(worksheet_write_string(trades_ws, r, 1, t.symbol.c_str(), nullptr), "trade");
    check(worksheet_write_string(trades_ws, r, 2, t.trade_type.c_str(), nullptr), "trade");
    check(worksheet_write_number(trades_ws, r, 3, ledger::clean_volume(t.volume), nullptr), "trade");
    // The number format changes just what is shown, so the price itself is rounded to the same
    // decimals. The stored value and the visible one then agree.
    check(worksheet_write_number(trades_ws, r, 4, ledger::round_price(t.entry_price, digits), price), "trade");
    check(worksheet_write_number(trades_ws, r, 5, ledger::round_price(t.exit_price, digits), price), "trade");
    // Times go in as text, already in local time. The library copies the string during the call,
    // so the temporary behind c_str() may go afterwards.
    check(worksheet_write_string(trades_ws, r, 6, detail::local_minutes(t.entry_time).c_str(), nullptr), "trade");
    check(worksheet_write_string(trades_ws, r, 7, detail::local_minutes(t.exit_time).c_str(), nullptr), "trade");
    // Green a gain, red a loss, plain a trade of exactly nothing.
    auto by_sign = [&](Money m) { return m.is_positive() ? profit_win : m.is_negative() ? profit_loss : profit_plain; };
    // Profit and net are coloured each by its own sign, so one row can show both colours: a profit
    // of 5.00 with a commission of -7.00 and no swap is green here and red at -2.00 in the last
    // column.
    check(worksheet_write_number(trades_ws, r, 8, t.profit.dollars(), by_sign(t.profit)), "trade");
    check(worksheet_write_number(trades_ws, r, 9, t.swap.dollars(), nullptr), "trade");
    check(worksheet_write_number(trades_ws, r, 10, t.commission.dollars(), nullptr), "trade");
    const Money net = t.money();
    check(worksheet_write_number(trades_ws, r, 11, net.dollars(), by_sign(net)), "trade");
    ++r;
  }
  check(worksheet_set_column(trades_ws, 0, 11, 15, nullptr), "columns");

  // --- Equity Curve -----------------------------------------------------------
  static const char* const kEquitySheet = "Equity Curve";
  // The chart's ranges refer to this sheet by name, so the sheet and the references share one
  // constant.
  lxw_worksheet* equity_ws = workbook_add_worksheet(book, kEquitySheet);
  check(worksheet_write_string(equity_ws, 0, 0, "Trade #", nullptr), "equity");
  check(worksheet_write_string(equity_ws, 0, 1, "Equity", nullptr), "equity");
  // The curve the summary's drawdown is measured on, in order of exit.
  const std::vector<Money> curve = ledger::equity_curve(initial_balance_, trades_);
  // Point k goes into row k + 1, under the header, and is labelled k. The labels therefore start
  // at 0.
  for (std::size_t k = 0; k < curve.size(); ++k) {
    check(worksheet_write_number(equity_ws, static_cast<lxw_row_t>(k + 1), 0, static_cast<double>(k), nullptr),
          "equity");
    check(worksheet_write_number(equity_ws, static_cast<lxw_row_t>(k + 1), 1, curve[k].dollars(), nullptr),
          "equity");
  }
  // The chart's range counts on the curve having one point more than there are trades: 3 trades
  // give points 0 to 3 in rows 1 to 4. If equity_curve returned another number of points, this row
  // would have to follow it.
  const auto last_row = static_cast<lxw_row_t>(trades_.size() + 1);
  lxw_chart* chart = workbook_add_chart(book, LXW_CHART_LINE);
  if (!chart) throw std::runtime_error("spreadsheet export: cannot create the chart");
  // The series starts without data. The calls below set its ranges by zero-based row and column:
  // labels from column 0, values from column 1.
  lxw_chart_series* series = chart_add_series(chart, nullptr, nullptr);
  chart_series_set_categories(series, kEquitySheet, 1, 0, last_row, 0);
  chart_series_set_values(series, kEquitySheet, 1, 1, last_row, 1);
  // The legend takes its text from the header cell B1, "Equity".
  chart_series_set_name_range(series, kEquitySheet, 0, 1);
  chart_title_set_name(chart, "Equity Curve");
  chart_set_style(chart, 10);
  chart_axis_set_name(chart->y_axis, "Equity ($)");
  chart_axis_set_name(chart->x_axis, "Trade #");
  lxw_chart_options chart_options{};
  chart_options.x_scale = kChartXScale;
  chart_options.y_scale = kChartYScale;
  // The chart's top left corner sits in cell D2, to the right of the two data columns, so it does
  // not cover them.
  check(worksheet_insert_chart_opt(equity_ws, 1, 3, chart, &chart_options), "chart");

  // workbook_close writes the file and frees the workbook even when it fails, so the pointer is
  // released first; otherwise the deleter would free it a second time. The sheets, formats and
  // chart are gone after this line.
  lxw_error err = workbook_close(wb.release());
  check(err, "cannot write the workbook");
  detail::return_freed_heap();  // the workbook's cells, freed by its close
  // The cells' numbers as the figures are ("86.15"), not as the writer's 16
  // digits put them ("86.15000000000001").
  std::string package;
  {
    // Binary mode matters because an .xlsx file is a zip package. The block closes the stream as
    // soon as the bytes are in memory.
    std::ifstream in(tmp.path(), std::ios::binary);
    package.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A failed open sets the fail bit without the end-of-file bit, and that is what this test
    // catches.
    if (!in && !in.eof()) throw std::runtime_error("spreadsheet export: cannot read the workbook back");
  }
  // The first step that touches the target. Everything that can go wrong while building the
  // workbook has thrown before it.
  detail::replace_file(filepath, detail::with_shortest_numbers(package));
  package = std::string();
  // The package string was emptied just above so that its memory can be given back as well.
  detail::return_freed_heap();  // the sheets' text, inflated and rewritten
  return detail::normalised_path(filepath);
}

}  // namespace corvantis::reports

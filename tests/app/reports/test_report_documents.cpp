// The spreadsheet and PDF reports, read back from the written files: the
// workbook's XML through unzip, the PDF through poppler's pdftotext,
// pdfinfo and pdftoppm.
#include <QGuiApplication>
#include <QImage>

#include <array>
#include <cstdio>
#include <map>
#include <optional>
#include <regex>

#include <gtest/gtest.h>

#include "app/ledger/books.h"
#include "app/reports/report_support.h"
#include "app/reports/reports.h"
#include "app/reports/xlsx_numbers.h"
#include "app/trading/captured_log.h"
#include "report_test_support.h"
#include "support/local_zone.h"
#include "support/split_deals.h"
#include "support/two_days_of_deals.h"

using namespace corvantis;
using namespace corvantis::reports;
using namespace corvantis::reports::testing;
using namespace std::chrono;

namespace {

// The PDF writer needs a QGuiApplication; tests run on the offscreen platform.
class QtEnvironment : public ::testing::Environment {
 public:
  // Qt picks its platform plugin while the application object is constructed, so the variable must
  // be set first. QGuiApplication keeps references to argc and argv; they are static so that they
  // outlive this call.
  void SetUp() override {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "test_report_documents";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QGuiApplication>(argc, argv);
  }
  // Destroys the application while the test program is still running, not among the static
  // destructors after main.
  void TearDown() override { app_.reset(); }

 private:
  std::unique_ptr<QGuiApplication> app_;
};
// Registers the environment during static initialisation, before the tests run. googletest takes
// ownership of the raw pointer and deletes it, so nothing here may free it.
[[maybe_unused]] auto* const kQt = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Collects what the command prints on its standard output. The exit status is not passed on, so a
// command that could not run shows up as empty text, and the caller's expectations on that text
// then fail.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf{};
  // fread returns the bytes it got, up to 4096, and 0 at the end of the stream. Appending by
  // length keeps zero bytes in the output.
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

// Single quotes keep the shell from splitting the path at spaces or expanding characters in it.
std::string shell_arg(const fs::path& p) { return "'" + p.string() + "'"; }

// ---------------------------------------------------------------------------
// A small reader of the workbook's XML: cells with their text and style.

std::string xml_unescape(std::string s) {
  // The ampersand comes last on purpose: "&amp;lt;" stands for the text "&lt;", and decoding
  // "&amp;" first would let the "&lt;" rule turn it into "<".
  const std::pair<const char*, const char*> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  // The search resumes one past the replaced character, so a fresh "&" is not read again:
  // "&amp;amp;" becomes "&amp;" and stays that way.
  for (const auto& [from, to] : entities)
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 1))
      s.replace(at, std::strlen(from), to);
  return s;
}

// One cell format with its font, fill and number format already looked up. An empty string means
// the styles part gave no such value.
struct Style {
  bool bold = false;
  std::string font_colour;  // "FF0066CC", "" for the default
  std::string font_size;
  std::string fill;  // solid fill colour or ""
  // The format code with its entities decoded, or "" when the format's id has no entry of its own
  // in the styles part.
  std::string num_format;
  bool centred = false;
};

// A shared-string cell fills text, and another cell with a value fills number and written. A
// default CellValue, as a map lookup of an absent reference gives, has empty text and no number.
struct CellValue {
  std::string text;  // text cells
  std::optional<double> number;
  std::string written;  // a number cell's value as the sheet's XML holds it
  Style style;
};

// Loads the string table and the styles once, on construction, because cells refer to both by
// index. Sheets and other parts are unzipped afresh on each call, so the file must stay in place
// as long as the object is used.
class Workbook {
 public:
  // Pushes one string per <si> element, an empty one too, since a cell's index counts those
  // elements.
  explicit Workbook(const fs::path& file) : file_(file) {
    for (const auto& si : all(part("xl/sharedStrings.xml"), "<si>(.*?)</si>")) {
      std::string text;
      // A string may be split into several <t> runs; joined, they give the cell's text.
      for (const auto& t : all(si, "<t[^>]*>(.*?)</t>")) text += xml_unescape(t);
      strings_.push_back(text);
    }
    read_styles();
  }

  // unzip -p writes the bare contents of the named part to standard output, with no file names or
  // messages mixed in.
  std::string part(const std::string& name) const { return run("unzip -p " + shell_arg(file_) + " " + name); }

  // Names come in workbook order. The pattern expects name to be the first attribute of the sheet
  // element.
  std::vector<std::string> sheet_names() const {
    return all(part("xl/workbook.xml"), "<sheet name=\"([^\"]*)\"");
  }

  // Reads one worksheet into a map from reference, such as "B3", to cell. The sheet number starts
  // at 1, as in the part's file name.
  std::map<std::string, CellValue> cells(int sheet) const {
    std::map<std::string, CellValue> out;
    const std::string xml = part("xl/worksheets/sheet" + std::to_string(sheet) + ".xml");
    // The groups are the reference, the other attributes and the body. A cell closed with "/>" has
    // a style but no body, and the lazy attribute group leaves that slash out.
    static const std::regex cell(R"re(<c r="([A-Z]+[0-9]+)"([^>]*?)(?:/>|>(.*?)</c>))re");
    for (std::sregex_iterator it(xml.begin(), xml.end(), cell), end; it != end; ++it) {
      CellValue v;
      const std::string attrs = (*it)[2], body = (*it)[3];
      auto s = first(attrs, R"re(s="(\d+)")re");
      // The s attribute is an index into the cell formats in file order. A cell without it keeps
      // the default Style, and an index out of range throws and so fails the test.
      if (!s.empty()) v.style = styles_.at(std::stoul(s));
      // For t="s" the value is an index into the string table; otherwise it is the number's own
      // text, kept in written so that tests can compare the digits themselves.
      auto value = first(body, "<v>(.*?)</v>");
      if (attrs.find("t=\"s\"") != std::string::npos)
        v.text = strings_.at(std::stoul(value));
      else if (!value.empty())
        v.number = std::stod(v.written = value);
      out[(*it)[1]] = v;
    }
    return out;
  }

  // Gathers the first capture group of each match. The results are copied out as strings, so a
  // caller may pass the temporary that part() returns. In these patterns "." does not match a line
  // break, so an element has to sit on one line to be found.
  static std::vector<std::string> all(const std::string& text, const std::string& pattern) {
    std::vector<std::string> out;
    std::regex re(pattern);
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) out.push_back((*it)[1]);
    return out;
  }
  // Gives "" when nothing matches, so a missing attribute and an empty one look the same to the
  // caller.
  static std::string first(const std::string& text, const std::string& pattern) {
    auto v = all(text, pattern);
    return v.empty() ? "" : v.front();
  }

 private:
  // Follows the indexes in the styles part: a cell format names its font and fill by position and
  // its number format by id. Resolving them here lets a test compare plain colours and format
  // codes.
  void read_styles() {
    const std::string xml = part("xl/styles.xml");
    std::map<std::string, std::string> formats;
    // Format codes hold quotation marks as entities: 0.0"%" is stored with &quot; and must be
    // decoded before it can be compared.
    static const std::regex numfmt(R"re(<numFmt numFmtId="(\d+)" formatCode="([^"]*)")re");
    for (std::sregex_iterator it(xml.begin(), xml.end(), numfmt), end; it != end; ++it)
      formats[(*it)[1]] = xml_unescape((*it)[2]);
    // Cutting out the enclosing block first keeps font and fill elements from elsewhere in the
    // part from shifting the positions that fontId and fillId count.
    auto fonts = all(first(xml, "<fonts[^>]*>(.*?)</fonts>"), "<font>(.*?)</font>");
    auto fills = all(first(xml, "<fills[^>]*>(.*?)</fills>"), "<fill>(.*?)</fill>");
    static const std::regex xf(R"re(<xf ([^>]*?)(?:/>|>(.*?)</xf>))re");
    // The styles part can hold xf records in cellStyleXfs as well; a cell's s attribute counts the
    // ones in cellXfs.
    const std::string xfs = first(xml, "<cellXfs[^>]*>(.*?)</cellXfs>");
    for (std::sregex_iterator it(xfs.begin(), xfs.end(), xf), end; it != end; ++it) {
      const std::string attrs = (*it)[1], body = (*it)[2];
      Style s;
      // A missing or out-of-range id throws here, which fails the test at once instead of yielding
      // a wrong style.
      const std::string& font = fonts.at(std::stoul(first(attrs, R"re(fontId="(\d+)")re")));
      s.bold = font.find("<b/>") != std::string::npos;
      s.font_colour = first(font, R"re(<color rgb="([0-9A-F]+)")re");
      s.font_size = first(font, R"re(<sz val="([0-9.]+)")re");
      const std::string& fill = fills.at(std::stoul(first(attrs, R"re(fillId="(\d+)")re")));
      // A fill element can also carry another pattern, or none; those leave fill empty. In a solid
      // fill the foreground colour, which is the one shown, comes first.
      if (fill.find("patternType=\"solid\"") != std::string::npos) s.fill = first(fill, R"re(rgb="([0-9A-F]+)")re");
      // Looking up an id without an entry yields "", which is what the tests expect of cells in
      // the general format.
      s.num_format = formats[first(attrs, R"re(numFmtId="(\d+)")re")];
      // Alignment is a child element, so it is looked for in the body; a record closed with "/>"
      // has none and is not centred.
      s.centred = body.find("horizontal=\"center\"") != std::string::npos;
      styles_.push_back(s);
    }
  }

  fs::path file_;
  // Position matters in both vectors: the sheets refer to strings and styles by index, so entries
  // must stay in file order.
  std::vector<std::string> strings_;
  std::vector<Style> styles_;
};

class DocumentTest : public ReportTest {};

}  // namespace

// ---------------------------------------------------------------------------
// Spreadsheet

TEST_F(DocumentTest, SpreadsheetSheetsCellsAndStyles) {
  // The seconds are set to 7 and 59 so that the sheet's times show they are cut off, not rounded:
  // 10:00:59 must read 10:00.
  auto t1 = make_trade(7, 11.75, local(2025, 3, 14, 9, 5, 7), local(2025, 3, 14, 10, 0, 59));
  t1.symbol = "=cmd|' /C calc'!A0";  // stays a text cell, never a formula
  t1.swap = common::Money::from_dollars(-0.5);
  // 11.75 - 0.50 - 1.25 = 10.00, so the Profit and Net P/L columns differ for this trade and a
  // mix-up of the two would show.
  t1.commission = common::Money::from_dollars(-1.25);  // the trade made 10.00
  auto t2 = make_trade(8, -5.0, local(2025, 3, 15, 9));
  auto t3 = make_trade(9, 0.0, local(2025, 3, 31, 9));
  auto t4 = make_trade(10, 1200000.0, local(2025, 3, 31, 10));
  ReportGenerator g({t1, t2, t3, t4}, common::Money::from_cents(10000));
  testsupport::CapturedLog log;
  // The folder x does not exist yet, so the export has to create it.
  const auto path = g.export_excel((dir / "x" / "report.xlsx").string());
  EXPECT_EQ(path, (dir / "x" / "report.xlsx").string());
  // The workbook's own temporary is no leftover of an interrupted write.
  for (const auto& line : log.texts()) EXPECT_EQ(line.find("interrupted write"), std::string::npos) << line;
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "x"), fs::directory_iterator()), 1);
  Workbook wb(path);
  // The order matters below as well: cells(1), cells(2) and cells(3) read these sheets by number.
  EXPECT_EQ(wb.sheet_names(), (std::vector<std::string>{"Summary", "Trades", "Equity Curve"}));

  auto summary = wb.cells(1);
  EXPECT_EQ(summary["A1"].text, "Corvantis Trading Report");
  EXPECT_TRUE(summary["A1"].style.bold);
  EXPECT_EQ(summary["A1"].style.font_size, "18");
  EXPECT_EQ(summary["A1"].style.font_colour, "FF0066CC");
  // A merge is recorded outside the cells, so the sheet's raw XML is searched for it.
  EXPECT_NE(wb.part("xl/worksheets/sheet1.xml").find("<mergeCell ref=\"A1:D1\"/>"), std::string::npos);
  EXPECT_EQ(summary["A3"].text, "Report Period:");
  EXPECT_EQ(summary["B3"].text, "2025-03-14 to 2025-03-31");
  EXPECT_TRUE(summary["B3"].style.bold);

  // Every figure a number cell: money through the views' format ("-$13.90"),
  // percentages and ratios through theirs, an infinite ratio as text.
  const std::string money = "$#,##0.00;-$#,##0.00", percent = "0.0\"%\"";
  // The trades net 10, -5, 0 and 1200000 on a balance of 100. Gross profit is 1200010 and loss 5,
  // a factor of 240002. Two wins in four trades give 50%, the zero counting as neither win nor
  // loss. The balance falls from its peak of 110 to 105, a drawdown of 5, or 5/110. The return is
  // 1200005 on 100, the same figure in percent.
  struct Row {
    const char* ref_a;
    const char* label;
    const char* ref_b;
    std::optional<double> number;
    std::string format;
    bool heading;
  } rows[] = {
      {"A5", "Performance Metrics", "B5", std::nullopt, "", true},
      {"A6", "Total Trades", "B6", 4.0, "", false},
      {"A7", "Winning Trades", "B7", 2.0, "", false},
      {"A8", "Losing Trades", "B8", 1.0, "", false},
      {"A9", "Win Rate", "B9", 50.0, percent, false},
      {"A11", "Profit Metrics", "B11", std::nullopt, "", true},
      {"A12", "Net Profit", "B12", 1200005.0, money, false},
      {"A13", "Gross Profit", "B13", 1200010.0, money, false},
      {"A14", "Total Loss", "B14", 5.0, money, false},
      {"A15", "Profit Factor", "B15", 240002.0, "0.00", false},
      {"A17", "Risk Metrics", "B17", std::nullopt, "", true},
      {"A18", "Max Drawdown", "B18", 5.0, money, false},
      {"A19", "Max Drawdown %", "B19", 5.0 / 110.0 * 100, percent, false},
      {"A22", "Account", "B22", std::nullopt, "", true},
      {"A23", "Initial Balance", "B23", 100.0, money, false},
      {"A24", "Deposits", "B24", 0.0, money, false},
      {"A25", "Withdrawals", "B25", 0.0, money, false},
      {"A26", "Booked on Open Positions", "B26", 0.0, money, false},
      {"A27", "Booked Before the Period", "B27", 0.0, money, false},
      {"A28", "Final Balance", "B28", 1200105.0, money, false},
      {"A29", "Return", "B29", 1200005.0, percent, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(summary[r.ref_a].text, r.label);
    EXPECT_EQ(summary[r.ref_a].style.bold, r.heading);
    EXPECT_EQ(summary[r.ref_a].style.font_colour, r.heading ? "FF0066CC" : "");
    EXPECT_EQ(summary[r.ref_b].text, "");
    // An assertion, because the next step dereferences the optional. For a heading it demands that
    // the cell beside it holds no number.
    ASSERT_EQ(summary[r.ref_b].number.has_value(), r.number.has_value());
    if (r.number) {
      EXPECT_NEAR(*summary[r.ref_b].number, *r.number, 1e-9);
    }
    EXPECT_EQ(summary[r.ref_b].style.num_format, r.format);
  }
  // Must be asked with count: operator[] would insert the cell it looks for. A10 is the blank line
  // between two groups and is not in the table above.
  EXPECT_FALSE(summary.count("A10"));
  EXPECT_EQ(summary["A20"].text, "Sharpe Ratio");
  // The ratio's value is left open; only its presence as a number and its format are checked.
  EXPECT_TRUE(summary["B20"].number.has_value());
  EXPECT_EQ(summary["B20"].style.num_format, "0.00");

  auto trades = wb.cells(2);
  const char* headers[] = {"Ticket",     "Symbol",    "Type",   "Volume", "Entry Price", "Exit Price",
                           "Entry Time", "Exit Time", "Profit", "Swap",   "Commission",  "Net P/L"};
  for (int c = 0; c < 12; ++c) {
    // Builds the reference from the column: 0 gives "A1", 11 gives "L1".
    std::string ref = std::string(1, static_cast<char>('A' + c)) + "1";
    EXPECT_EQ(trades[ref].text, headers[c]);
    EXPECT_TRUE(trades[ref].style.bold);
    EXPECT_EQ(trades[ref].style.font_colour, "FFFFFFFF");
    EXPECT_EQ(trades[ref].style.fill, "FF0066CC");
    EXPECT_TRUE(trades[ref].style.centred);
  }
  EXPECT_FALSE(trades.count("M1"));  // no comment column
  // Comparing the optional with a number also fails when the cell holds no number at all.
  EXPECT_EQ(trades["A2"].number, 7.0);
  EXPECT_EQ(trades["B2"].text, "=cmd|' /C calc'!A0");
  EXPECT_EQ(trades["D2"].number, 0.1);
  EXPECT_EQ(trades["E2"].style.num_format, "0.00000");  // the pair's five decimals
  EXPECT_EQ(trades["G2"].text, "2025-03-14 09:05");  // no seconds here
  EXPECT_EQ(trades["H2"].text, "2025-03-14 10:00");
  EXPECT_EQ(trades["J2"].number, -0.5);
  EXPECT_EQ(trades["K2"].number, -1.25);
  struct ProfitCell {
    const char* ref;
    double value;
    const char* colour;
  } profits[] = {{"I2", 11.75, "FF008000"}, {"I3", -5.0, "FFFF0000"},   {"I4", 0.0, ""},
                 {"I5", 1200000.0, "FF008000"}, {"L2", 10.0, "FF008000"}, {"L3", -5.0, "FFFF0000"},
                 {"L4", 0.0, ""}, {"L5", 1200000.0, "FF008000"}};
  for (const auto& p : profits) {
    SCOPED_TRACE(p.ref);
    EXPECT_EQ(trades[p.ref].number, p.value);
    EXPECT_EQ(trades[p.ref].style.num_format, "$#,##0.00;-$#,##0.00");
    EXPECT_EQ(trades[p.ref].style.font_colour, p.colour);
  }
  // No formula element in the whole sheet, which confirms that the symbol beginning with "=" was
  // stored as plain text.
  EXPECT_EQ(wb.part("xl/worksheets/sheet2.xml").find("<f>"), std::string::npos);

  auto equity = wb.cells(3);
  EXPECT_EQ(equity["A1"].text, "Trade #");
  EXPECT_EQ(equity["B1"].text, "Equity");
  // The curve starts with the opening balance as point 0 and adds one point per trade: 100, +10,
  // -5, +0, +1200000. Four trades therefore fill rows 2 to 6, the range the chart must name.
  const double expected[] = {100, 110, 105, 105, 1200105};
  for (int k = 0; k <= 4; ++k) {
    EXPECT_EQ(equity["A" + std::to_string(k + 2)].number, k);
    EXPECT_EQ(equity["B" + std::to_string(k + 2)].number, expected[k]);
  }
  const std::string chart = wb.part("xl/charts/chart1.xml");
  EXPECT_NE(chart.find("<c:lineChart>"), std::string::npos);
  EXPECT_NE(chart.find("<c:style val=\"10\"/>"), std::string::npos);
  // The sheet name holds a space, so references to it are written in quotes.
  EXPECT_NE(chart.find("<c:f>'Equity Curve'!$B$2:$B$6</c:f>"), std::string::npos);
  EXPECT_NE(chart.find("<c:f>'Equity Curve'!$A$2:$A$6</c:f>"), std::string::npos);
  EXPECT_NE(chart.find("<c:f>'Equity Curve'!$B$1</c:f>"), std::string::npos);
  for (const char* title : {"Equity Curve", "Equity ($)", "Trade #"})
    EXPECT_NE(chart.find(std::string("<a:t>") + title + "</a:t>"), std::string::npos) << title;
  const std::string drawing = wb.part("xl/drawings/drawing1.xml");
  // Anchor columns and rows count from 0, so column 3 and row 1 put the chart's corner at D2.
  EXPECT_NE(drawing.find("<xdr:from><xdr:col>3</xdr:col><xdr:colOff>0</xdr:colOff><xdr:row>1</xdr:row>"),
            std::string::npos);
  // 20 cm x 10 cm (756 x 378 pixels): the anchor's far corner over columns
  // of 64 pixels and rows of 20 pixels.
  constexpr double kEmuPerPixel = 9525.0;
  // Offsets in a drawing are in EMU, 914400 to the inch, which at 96 pixels per inch makes 9525
  // per pixel.
  auto to = Workbook::first(drawing, "<xdr:to>(.*?)</xdr:to>");
  auto num = [&to](const char* tag) { return std::stod(Workbook::first(to, std::string("<xdr:") + tag + ">(\\d+)<")); };
  // Whole columns crossed plus the rest inside the last one give the width. 756 pixels are 11
  // columns of 64 and 52 more, so the far corner lies in column 14; in height, 378 are 18 rows of
  // 20 and 18 more.
  EXPECT_NEAR((num("col") - 3) * 64 + num("colOff") / kEmuPerPixel, 20 / 2.54 * 96, 1.0);
  EXPECT_NEAR((num("row") - 1) * 20 + num("rowOff") / kEmuPerPixel, 10 / 2.54 * 96, 1.0);
}

TEST_F(DocumentTest, SpreadsheetOfNoTrades) {
  Workbook wb(ReportGenerator({}).export_excel((dir / "empty.xlsx").string()));
  auto summary = wb.cells(1);
  // With no trades to take dates from, both ends of the period are the fixed clock's date.
  EXPECT_EQ(summary["B3"].text, "2025-03-31 to 2025-03-31");
  EXPECT_EQ(summary["B6"].number, 0.0);
  EXPECT_FALSE(summary["A6"].style.bold);
  // Without trades the profit factor is 0, unlike the case of wins without losses below, which
  // gives inf.
  EXPECT_EQ(summary["B15"].number, 0.0);
  EXPECT_EQ(summary["B28"].number, 10000.0);
  EXPECT_EQ(wb.cells(2).size(), 12u);  // the header row alone
  auto equity = wb.cells(3);
  // The opening balance is still plotted as point 0, so the chart has one row to refer to.
  EXPECT_EQ(equity["A2"].number, 0.0);
  EXPECT_EQ(equity["B2"].number, 10000.0);
  EXPECT_FALSE(equity.count("A3"));
  const std::string chart = wb.part("xl/charts/chart1.xml");
  EXPECT_NE(chart.find("<c:f>'Equity Curve'!$B$2</c:f>"), std::string::npos);  // B2 to B2
  EXPECT_NE(chart.find("<c:f>'Equity Curve'!$A$2</c:f>"), std::string::npos);
  // No losing trade but a winner: an infinite profit factor reads inf.
  Workbook wins(ReportGenerator(trades_with({1})).export_excel((dir / "wins.xlsx").string()));
  EXPECT_EQ(wins.cells(1)["B15"].text, "inf");
}

// ---------------------------------------------------------------------------
// PDF

namespace {
// The -layout option keeps a table row's columns on one text line, which trade_rows relies on; the
// final "-" sends the text to standard output.
std::string pdf_text(const fs::path& pdf) { return run("pdftotext -layout " + shell_arg(pdf) + " -"); }
std::string pdf_info(const fs::path& pdf) { return run("pdfinfo " + shell_arg(pdf)); }

// Rows of the recent-trades table: "#  symbol  type  entry  exit  profit".
std::vector<std::smatch> trade_rows(const std::string& text, std::vector<std::string>& storage) {
  // Each smatch points into the line it matched, so the lines live in the caller's vector, which
  // must outlive the returned rows and stay unchanged while they are used.
  storage.clear();
  std::vector<std::smatch> out;
  // The BUY or SELL column tells trade rows from the headings and the summary tables. The groups 1
  // to 6 are the row's columns from left to right.
  static const std::regex row(R"re(^\s*(\d+)\s+(\S+)\s+(BUY|SELL)\s+(\S+)\s+(\S+)\s+(-?\$\S+)\s*$)re");
  std::istringstream in(text);
  // All lines are stored before the first match, since growing the vector later could move the
  // strings the matches point into.
  for (std::string line; std::getline(in, line);) storage.push_back(line);
  for (const auto& line : storage) {
    std::smatch m;
    if (std::regex_match(line, m, row)) out.push_back(m);
  }
  return out;
}
}  // namespace

TEST_F(DocumentTest, PdfContentInOrder) {
  std::vector<double> profits;
  // Of the 120 trades 40 lose 2.50, 40 win 4.00 and 40 make nothing. That gives 160 - 100 = 60
  // net, a profit factor of 1.60, a win rate of 33.3% and a return of 0.6% on 10,000.
  for (int i = 0; i < 120; ++i) profits.push_back(i % 3 == 0 ? -2.5 : (i % 3 == 1 ? 4.0 : 0.0));
  auto trades = trades_with(profits);
  trades[119].symbol = "USDJPY";  // a pair quoted with three decimals
  trades[119].entry_price = 150.123;
  trades[118].symbol = "XAUUSD";  // two, as the terminal says
  // Digits set on the trade decide the decimals, so 2345.678 prints as 2345.68.
  trades[118].digits = 2;
  trades[118].entry_price = 2345.678;
  const auto path = ReportGenerator(trades).export_pdf((dir / "p" / "report.pdf").string());
  EXPECT_EQ(path, (dir / "p" / "report.pdf").string());
  EXPECT_EQ(read_file(path).substr(0, 5), "%PDF-");

  const std::string info = pdf_info(path);
  EXPECT_NE(info.find("612 x 792 pts (letter)"), std::string::npos) << info;
  const std::string text = pdf_text(path);
  // The last entry is 119 hours after 2025-03-01 09:00, which is why the period ends on
  // 2025-03-06.
  const char* in_order[] = {"Corvantis Trading Report", "Period: 2025-03-01 to 2025-03-06", "Performance Summary",
                            "Metric", "Total Trades", "120", "Win Rate", "33.3%", "Winning Trades", "40",
                            "Net Profit", "$60.00", "Losing Trades", "40", "Profit Factor", "1.60", "Average Win",
                            "$4.00", "Max Drawdown", "Average Loss", "$2.50", "Sharpe Ratio", "Account Summary",
                            "Initial Balance", "$10,000.00", "Net Profit", "$60.00", "Deposits", "$0.00",
                            "Withdrawals", "$0.00",
                            "Booked on Open Positions", "$0.00", "Final Balance", "$10,060.00", "Total Return", "0.6%",
                            "Recent Trades", "#", "Symbol", "Type", "Entry", "Exit", "Net P/L",
                            "Generated by Corvantis on 2025-03-31 18:30:15"};
  std::size_t at = 0;
  for (const char* piece : in_order) {
    auto found = text.find(piece, at);
    ASSERT_NE(found, std::string::npos) << "missing in order: " << piece << "\n" << text;
    // Searching on from the end of the last find makes repeats count: the second "40" has to
    // follow "Losing Trades" and cannot be the one after "Winning Trades".
    at = found + std::strlen(piece);
  }
  // The 50 latest trades, oldest of them first, numbered from 1.
  std::vector<std::string> lines;
  auto rows = trade_rows(text, lines);
  ASSERT_EQ(rows.size(), 50u) << text;
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i][1].str(), std::to_string(i + 1));
  // The 50 latest of 120 trades begin at index 70. 70 % 3 is 1, a winner, so the first row shows
  // $4.00.
  EXPECT_EQ(rows[0][6].str(), profits[70] < 0 ? "-$2.50" : (profits[70] > 0 ? "$4.00" : "$0.00"));
  EXPECT_EQ(rows[49][4].str(), "150.123");
  EXPECT_EQ(rows[49][5].str(), "1.200");
  EXPECT_EQ(rows[48][4].str(), "2345.68");
  // Row 48 is trade 117, an unchanged EURUSD trade with five decimals.
  EXPECT_EQ(rows[47][4].str(), "1.10000");
  // Several pages, no page numbers.
  auto pages = std::stoi(Workbook::first(info, R"re(Pages:\s+(\d+))re"));
  EXPECT_GE(pages, 2);
  EXPECT_EQ(text.find("Page 1"), std::string::npos);
}

TEST_F(DocumentTest, PdfOfNoTradesAndAnInfiniteProfitFactor) {
  auto text = pdf_text(ReportGenerator({}).export_pdf((dir / "empty.pdf").string()));
  EXPECT_NE(text.find("Recent Trades"), std::string::npos);
  std::vector<std::string> lines;
  EXPECT_TRUE(trade_rows(text, lines).empty());
  EXPECT_NE(text.find("Profit Factor"), std::string::npos);
  EXPECT_NE(text.find("$10,000.00"), std::string::npos);

  text = pdf_text(ReportGenerator(trades_with({5, 0.01})).export_pdf((dir / "inf.pdf").string()));
  EXPECT_TRUE(std::regex_search(text, std::regex(R"re(Profit Factor\s+inf)re"))) << text;
  EXPECT_NE(text.find("$0.01"), std::string::npos);
}

TEST_F(DocumentTest, PdfProfitColours) {
  // Renders page 1 and counts pixels of the win green and the loss red.
  auto count_colours = [this](const std::vector<double>& profits, const std::string& name) {
    auto pdf = ReportGenerator(trades_with(profits)).export_pdf((dir / (name + ".pdf")).string());
    // Draws just the first page; pdftoppm adds the page number to the name it is given, hence
    // "-1.png" below.
    run("pdftoppm -r 150 -f 1 -l 1 -png " + shell_arg(pdf) + " " + shell_arg(dir / name));
    QImage img(QString::fromStdString((dir / (name + "-1.png")).string()));
    // An ASSERT cannot be used in a lambda that returns a value. A null image has no width or
    // height, so the loops simply do not run.
    EXPECT_FALSE(img.isNull());
    int green = 0, red = 0;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) {
        QColor c = img.pixelColor(x, y);
        // Ranges instead of exact colours, because smoothing blends the edges of the letters with
        // the page behind them.
        if (c.red() < 60 && c.green() > 90 && c.green() < 170 && c.blue() < 60) ++green;
        if (c.red() > 200 && c.green() < 60 && c.blue() < 60) ++red;
      }
    return std::pair{green, red};
  };
  auto [g0, r0] = count_colours({0.0, 0.0}, "zero");
  EXPECT_EQ(g0, 0);
  EXPECT_EQ(r0, 0);
  auto [g1, r1] = count_colours({0.01, -0.01}, "mixed");
  EXPECT_NE(pdf_text(dir / "mixed.pdf").find("-$0.01"), std::string::npos);
  // More than 20 pixels of a colour mean printed text, not a few blended dots. One cent either way
  // is enough to colour an amount.
  EXPECT_GT(g1, 20);
  EXPECT_GT(r1, 20);
}

TEST_F(DocumentTest, PdfLogoIsDrawnWhenGiven) {
  QImage logo(40, 20, QImage::Format_RGB32);
  logo.fill(QColor(200, 30, 30));
  const auto logo_path = (dir / "logo.png").string();
  ASSERT_TRUE(logo.save(QString::fromStdString(logo_path)));
  auto pdf = ReportGenerator({}).export_pdf((dir / "logo.pdf").string(), logo_path);
  auto images = run("pdfimages -list " + shell_arg(pdf));
  // The listing names the type of each embedded picture, so the word "image" appears once the logo
  // is in the document.
  EXPECT_NE(images.find("image"), std::string::npos) << images;
  EXPECT_THROW(ReportGenerator({}).export_pdf((dir / "bad.pdf").string(), (dir / "none.png").string()),
               std::runtime_error);
  // A logo that cannot be read stops the export before a file appears under the report's name.
  EXPECT_FALSE(fs::exists(dir / "bad.pdf"));
}

TEST_F(DocumentTest, MissingWriterRefusesBeforeTouchingTheDisk) {
  ReportGenerator g(trades_with({1, -1}));
  // These switches are global to the program; the fixture's TearDown turns both writers on again
  // for the tests that follow.
  set_has_spreadsheet_writer(false);
  EXPECT_THROW(g.export_excel((dir / "new" / "r.xlsx").string()), WriterUnavailable);
  set_has_pdf_writer(false);
  // Caught by hand, not with EXPECT_THROW, so that the message can be checked too.
  try {
    g.export_pdf((dir / "new" / "r.pdf").string());
    FAIL() << "expected a refusal";
  } catch (const WriterUnavailable& e) {
    EXPECT_NE(std::string(e.what()).find("required for PDF export"), std::string::npos);
  }
  // Has to come before the CSV export below, which creates this very folder.
  EXPECT_FALSE(fs::exists(dir / "new"));
  // The text reports need neither writer.
  EXPECT_NO_THROW(g.export_csv((dir / "new" / "r.csv").string()));
}

TEST_F(DocumentTest, FailedWritesLeaveTheEarlierReport) {
  const auto xlsx = (dir / "keep.xlsx").string();
  const auto pdf = (dir / "keep.pdf").string();
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // export starts.
  std::ofstream(xlsx) << "earlier workbook";
  std::ofstream(pdf) << "earlier document";
  auto trades = trades_with({3, -1});
  trades[0].symbol = std::string(40000, 'X');  // longer than a spreadsheet cell holds
  EXPECT_THROW(ReportGenerator(trades).export_excel(xlsx), std::runtime_error);
  // The missing logo is what this export is given to fail on, as the oversized symbol is for the
  // workbook.
  EXPECT_THROW(ReportGenerator(trades).export_pdf(pdf, (dir / "no-logo.png").string()), std::runtime_error);
  EXPECT_EQ(read_file(xlsx), "earlier workbook");
  EXPECT_EQ(read_file(pdf), "earlier document");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left.size(), 2u) << ::testing::PrintToString(left);  // no temporary file stays behind
}

// ---------------------------------------------------------------------------
// A period's files

// The second day of the hand-worked deals as a period, made twelve hours
// east of UTC, where its trades span two local dates: every file says the
// day asked for, in UTC, and squares its balances with what positions still
// open booked apart from what its trades booked the day before.
TEST_F(DocumentTest, APeriodsFilesSayThePeriodAskedAndWhatOpenPositionsBooked) {
  // In a POSIX zone the sign counts westward, so -12 means twelve hours ahead of UTC. It takes the
  // place of the Central European zone set by the fixture.
  testsupport::LocalZone east("<+12>-12");
  using testsupport::ThreeDaysOfDeals;
  const auto history =
      ledger::make_history(ThreeDaysOfDeals::deals(), ThreeDaysOfDeals::kBalance, ThreeDaysOfDeals::kEquity,
                           ThreeDaysOfDeals::at(testsupport::TwoDaysOfDeals::kDay1, 0), ThreeDaysOfDeals::at(ThreeDaysOfDeals::kDay3, 20));
  // The period runs from midnight to the next midnight. Its end is the first moment outside it, so
  // the files name the second day as both first and last.
  const auto books = ledger::period_books(history, ThreeDaysOfDeals::at(testsupport::TwoDaysOfDeals::kDay2, 0),
                                          ThreeDaysOfDeals::at(ThreeDaysOfDeals::kDay3, 0));
  const auto g = ReportGenerator::from_books(books);
  // These two assertions guard the premise: unless the trades' local dates differ from the day
  // asked for, the texts below could not tell which of the two was written.
  ASSERT_EQ(detail::local_date(g.summary().period_start), "2024-06-18");
  ASSERT_EQ(detail::local_date(g.summary().period_end), "2024-06-19") << "the trades' local span";

  Workbook wb(g.export_excel((dir / "day.xlsx").string()));
  auto summary = wb.cells(1);
  EXPECT_EQ(summary["B3"].text, "2024-06-18 to 2024-06-18 (UTC)");
  const std::string pdf = pdf_text(g.export_pdf((dir / "day.pdf").string()));
  EXPECT_NE(pdf.find("Period: 2024-06-18 to 2024-06-18 (UTC)"), std::string::npos) << pdf;

  // 103, open at the day's end, booked -1.05 and +19.65; 102's opening
  // commission of the day before (-1.75) is no open position's.
  const std::string csv = read_file(g.export_csv((dir / "day.csv").string()));
  // 19.65 - 1.05 = 18.60. The commission appears as a positive 1.75 because the trade's net
  // includes it, though it had left the balance before the period began.
  EXPECT_NE(csv.find("Booked on Open Positions,$18.60\r\nBooked Before the Period,$1.75\r\n"),
            std::string::npos)
      << csv;
  EXPECT_NE(pdf.find("Booked Before the Period"), std::string::npos);
  const std::string json = read_file(g.export_json((dir / "day.json").string()));
  // JSON holds bare numbers, so 18.60 is written as 18.6, while the CSV shows two decimals and a
  // dollar sign.
  EXPECT_NE(json.find("\"booked_on_open_positions\": 18.6,\n    \"booked_before_period\": 1.75,"), std::string::npos)
      << json;
}

// Trades from deals whose doubles add up with a tail (86.10 + 0.05 is
// 86.14999999999999, -0.10 + 0.30 - 0.10 - 0.10 is -2.8e-17), on a balance
// that ends at 9995.11 (a double the spreadsheet writer's 16 digits put as
// 9995.110000000001): every file writes the cents, as text, and the trade
// that made nothing is neither a win nor a loss.
TEST_F(DocumentTest, EveryFileWritesTheCentsOfItsFigures) {
  using namespace common::money_literals;
  const auto trades =
      ledger::trades_from_deals(testsupport::split_deals({{0, 86.10, 0.05, 0}, testsupport::kNetsToNothing}));
  const ReportGenerator g(trades, 9908.96_usd);
  // 9908.96 + 86.15 + 0.00 = 9995.11. The second trade nets 0.30 - 0.10 - 0.20, so it must leave
  // the balance unchanged.
  ASSERT_EQ(g.summary().final_balance, 9995.11_usd);

  const std::string csv = read_file(g.export_csv((dir / "r.csv").string()));
  // The factor is inf because the trade that nets zero adds no loss to divide by.
  for (const char* text : {",86.10,0.05,0.00,", ",0.30,-0.10,-0.20,", "Net Profit,$86.15\r\n",
                           "Profit Factor,inf\r\n", "Final Balance,$9995.11\r\n"})
    EXPECT_NE(csv.find(text), std::string::npos) << text << "\n" << csv;

  const std::string json = read_file(g.export_json((dir / "r.json").string()));
  for (const char* text : {"\"winning_trades\": 1,", "\"losing_trades\": 0,", "\"net_profit\": 86.15,",
                           "\"profit_factor\": Infinity,", "\"final_balance\": 9995.11,", "\"swap\": -0.1,",
                           "\"commission\": -0.2\n"})
    EXPECT_NE(json.find(text), std::string::npos) << text << "\n" << json;

  Workbook wb(g.export_excel((dir / "r.xlsx").string()));
  auto summary = wb.cells(1);
  // The cells are compared as written text, since comparing parsed numbers could miss extra digits
  // in the file.
  EXPECT_EQ(summary["B7"].written, "1");  // winning
  EXPECT_EQ(summary["B8"].written, "0");  // losing
  EXPECT_EQ(summary["B12"].written, "86.15");
  EXPECT_EQ(summary["B14"].written, "0");
  EXPECT_EQ(summary["B15"].text, "inf");
  EXPECT_EQ(summary["B23"].written, "9908.96");
  EXPECT_EQ(summary["B28"].written, "9995.11");  // Final Balance, below the booked lines
  auto rows = wb.cells(2);
  // Stored as the shortest text, 86.1; the cell's number format is what shows two decimals.
  EXPECT_EQ(rows["I2"].written, "86.1");
  EXPECT_EQ(rows["L2"].written, "86.15");
  EXPECT_EQ(rows["J3"].written, "-0.1");
  EXPECT_EQ(rows["K3"].written, "-0.2");
  EXPECT_EQ(rows["L3"].written, "0");
  EXPECT_EQ(rows["L3"].style.font_colour, "") << "nothing made: neither green nor red";
  auto equity = wb.cells(3);
  // Row 3 is the balance after the first trade and row 4 after the one that made nothing, so both
  // read the same.
  EXPECT_EQ(equity["B3"].written, "9995.11");
  EXPECT_EQ(equity["B4"].written, "9995.11");

  const std::string pdf = pdf_text(g.export_pdf((dir / "r.pdf").string()));
  for (const char* text : {"$86.15", "$9,995.11", "inf", "$0.00"})
    EXPECT_NE(pdf.find(text), std::string::npos) << text << "\n" << pdf;
}

// The rewrite of a sheet's numbers: a value with the writer's sixteen digits
// becomes its shortest text; shared-string indexes, error texts and anything
// that is no number stay as they were. A package that is not a zip is
// refused, never written half.
TEST(SpreadsheetNumbers, OnlyNumbersAreRewrittenAndABrokenPackageIsRefused) {
  // B1 and C1 lose their tails, while A1 is a string index and D1 an error text, and both stay. E1
  // is a number too: 1E+21 comes back in the shortest form, 1e+21. The empty value in G1 is left
  // alone.
  EXPECT_EQ(detail::shortest_cell_numbers(
                R"(<c r="A1" t="s"><v>12</v></c><c r="B1" s="3"><v>86.15000000000001</v></c>)"
                R"(<c r="C1"><v>9995.110000000001</v></c><c r="D1" t="e"><v>#N/A</v></c><c r="E1"><v>1E+21</v></c>)"
                R"(<c r="F1"><v>-0.1</v></c><c r="G1"><v></v></c>)"),
            R"(<c r="A1" t="s"><v>12</v></c><c r="B1" s="3"><v>86.15</v></c>)"
            R"(<c r="C1"><v>9995.11</v></c><c r="D1" t="e"><v>#N/A</v></c><c r="E1"><v>1e+21</v></c>)"
            R"(<c r="F1"><v>-0.1</v></c><c r="G1"><v></v></c>)");
  EXPECT_THROW(detail::with_shortest_numbers("not a workbook"), std::runtime_error);
  // A zip file ends with a record of at least 22 bytes. The text above is shorter than that; these
  // 100 bytes are long enough but hold no signature, so a different check has to refuse them.
  EXPECT_THROW(detail::with_shortest_numbers(std::string(100, '\0')), std::runtime_error);
}

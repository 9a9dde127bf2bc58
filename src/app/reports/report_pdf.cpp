// The PDF report: flowing content on US Letter pages, laid out here and
// painted through QPdfWriter.
#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QString>

#include <algorithm>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "app/common/pytext.h"
#include "app/reports/generator.h"
#include "app/reports/report_support.h"

namespace corvantis::reports {

namespace {

// Lengths are in points (1/72 inch) until they are painted.
constexpr double kPageWidth = 612.0;
// US Letter is 8.5 x 11 inches, or 612 x 792 points. Both values have to agree with the page size
// export_pdf sets on the writer.
constexpr double kPageHeight = 792.0;
constexpr double kMargin = 72.0;
// 612 - 2 * 72 leaves 468 points for the content.
constexpr double kFrameWidth = kPageWidth - 2 * kMargin;
constexpr double kInch = 72.0;
constexpr double kLeading = 1.2;  // line height per point of font size
constexpr double kCellPadX = 6.0;
constexpr double kCellPadTop = 3.0;
// The default for a row's bottom padding; a table may set another value for each row.
constexpr double kCellPadBottom = 3.0;
constexpr double kLogoHeight = 50.0;

const QColor kBrandBlue(0x00, 0x66, 0xCC);
const QColor kWhiteSmoke(0xF5, 0xF5, 0xF5);
const QColor kGrey(0x80, 0x80, 0x80);
const QColor kLightGrey(0xCC, 0xCC, 0xCC);
const QColor kPanel(0xF0, 0xF0, 0xF0);
const QColor kStripe(0xF8, 0xF8, 0xF8);
const QColor kGreen(0x00, 0x80, 0x00);
const QColor kRed(0xFF, 0x00, 0x00);

// A block of wrapped text in a single font. Its space_before is dropped at the top of a page.
struct Paragraph {
  std::string text;
  double size = 10.0;
  bool bold = false;
  QColor colour = Qt::black;
  double space_before = 0.0;
  double space_after = 0.0;
};

struct Spacer {
  double height = 0.0;
};

struct Logo {
  QImage image;
};

struct Cell {
  std::string text;
  double size = 10.0;
  bool bold = false;
  QColor colour = Qt::black;
  // Without a background nothing is filled and the page shows through.
  std::optional<QColor> background;
};

// Layout indexes widths by cell and bottom_padding by row without checking, so there must be a
// width for each cell of the longest row and a padding for each row. make_table fills the paddings
// along with the rows.
struct Table {
  std::vector<double> widths;  // points
  std::vector<std::vector<Cell>> rows;
  std::vector<double> bottom_padding;  // per row
  double grid_width = 1.0;
  QColor grid_colour = Qt::white;
};

using Part = std::variant<Paragraph, Spacer, Logo, Table>;

QFont report_font(double size, bool bold) {
  QFont f(QStringLiteral("Helvetica"));
  // The hint steers Qt to another sans serif font where Helvetica is not installed.
  f.setStyleHint(QFont::SansSerif);
  // No ligatures: "Profit" must stay six letters for search and copy.
  f.setStyleStrategy(QFont::PreferNoShaping);
  // The size stays in points because Qt scales fonts by the resolution of the device itself.
  // Lengths and positions have to go through Layout::dev instead.
  f.setPointSizeF(size);
  f.setBold(bold);
  return f;
}

// Lays the parts out top to bottom and starts a new page whenever the next
// paragraph or table row does not fit.
class Layout {
 public:
  // k_ is the number of device dots in a point: at 1200 dots per inch it is 16.67, which puts the
  // 72-point margin at dot 1200.
  Layout(QPdfWriter& writer, QPainter& painter)
      : writer_(writer), painter_(painter), k_(writer.resolution() / 72.0) {}

  // The type held by the part picks the put overload, so a type added to Part needs its own put
  // before this compiles.
  void add(const Part& part) { std::visit([this](const auto& p) { put(p); }, part); }

 private:
  double dev(double pt) const { return pt * k_; }
  QRectF dev_rect(double x, double y, double w, double h) const { return QRectF(dev(x), dev(y), dev(w), dev(h)); }
  double bottom() const { return kPageHeight - kMargin; }

  // Both fields have to change together: y_ returns to the top margin, and page_fresh_ records
  // that nothing has been drawn on the page yet.
  void new_page() {
    writer_.newPage();
    y_ = kMargin;
    page_fresh_ = true;
  }
  // Breaks the page when the block would pass 720 points: at y 700 a height of 20 still fits, and
  // 21 does not. A fresh page is never broken, so a block taller than a page is drawn there
  // instead of leaving an empty page before it.
  void ensure_room(double height) {
    if (y_ + height > bottom() && !page_fresh_) new_page();
  }

  void put(const Spacer& s) {
    if (page_fresh_) return;  // no blank band at the top of a page
    // A spacer does not start a page. It stops at the bottom margin and leaves the break to the
    // next block that has something to draw.
    y_ = std::min(y_ + s.height, bottom());
  }

  void put(const Logo& logo) {
    // The width follows from the fixed height and the image's proportions. A wide image is then
    // shrunk in both directions: 1000 x 100 pixels gives 500 x 50 points, which becomes 468 x
    // 46.8. The max keeps the division away from zero.
    double w = kLogoHeight * logo.image.width() / std::max(1, logo.image.height());
    double h = kLogoHeight;
    if (w > kFrameWidth) {
      h *= kFrameWidth / w;
      w = kFrameWidth;
    }
    ensure_room(h);
    painter_.drawImage(dev_rect(kMargin, y_, w, h), logo.image);
    y_ += h + 10.0;
    page_fresh_ = false;
  }

  void put(const Paragraph& p) {
    QFont font = report_font(p.size, p.bold);
    QString text = QString::fromStdString(p.text);
    // Measured against the writer, so the box comes out in device dots and is divided by k_ to get
    // points. The huge height lets the text wrap over as many lines as it needs.
    QFontMetricsF fm(font, &writer_);
    QRectF box = fm.boundingRect(QRectF(0, 0, dev(kFrameWidth), 1e9), Qt::TextWordWrap | Qt::AlignLeft, text);
    const double line = p.size * kLeading;
    // At least one line high, so an empty text still takes its place.
    const double height = std::max(line, box.height() / k_);
    // Added before the room is checked, so the gap counts towards the fit. If a new page starts,
    // y_ is reset and the gap disappears with it.
    if (!page_fresh_) y_ += p.space_before;
    ensure_room(height);
    painter_.setFont(font);
    painter_.setPen(p.colour);
    painter_.drawText(dev_rect(kMargin, y_, kFrameWidth, height), Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignVCenter,
                      text);
    // The trailing space may carry y_ past the bottom margin; the next block then starts a new
    // page.
    y_ += height + p.space_after;
    page_fresh_ = false;
  }

  // Draws row by row and checks the room before each one, so a table may continue on the next page
  // but a row is not split. The header row is drawn once, where the table starts.
  void put(const Table& t) {
    double width = 0.0;
    for (double w : t.widths) width += w;
    // Centres the table in the frame. The account table is 4.5 inches, or 324 points, and starts
    // at 72 + 72 = 144. A table wider than the frame gets a negative offset and reaches equally
    // into both margins: 6.6 inches is 475.2 points and starts at 68.4.
    const double x0 = kMargin + (kFrameWidth - width) / 2.0;
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
      const auto& row = t.rows[r];
      double size = 0.0;
      for (const auto& c : row) size = std::max(size, c.size);
      // The largest font in the row sets the height for all its cells. A row of 10-point text with
      // the default padding is 10 * 1.2 + 3 + 3 = 18 points.
      const double height = size * kLeading + kCellPadTop + t.bottom_padding[r];
      ensure_room(height);
      double x = x0;
      for (std::size_t c = 0; c < row.size(); ++c) {
        const Cell& cell = row[c];
        QRectF rect = dev_rect(x, y_, t.widths[c], height);
        // The fill comes first, then the text, then the border, since each is painted over the one
        // before.
        if (cell.background) painter_.fillRect(rect, *cell.background);
        painter_.setFont(report_font(cell.size, cell.bold));
        painter_.setPen(cell.colour);
        painter_.drawText(dev_rect(x + kCellPadX, y_ + kCellPadTop, t.widths[c] - 2 * kCellPadX,
                                   height - kCellPadTop - t.bottom_padding[r]),
                          Qt::AlignCenter | Qt::TextSingleLine, QString::fromStdString(cell.text));
        // The text of each cell sets its own pen colour, so the grid pen has to be set again for
        // each border.
        QPen pen(t.grid_colour);
        pen.setWidthF(dev(t.grid_width));
        painter_.setPen(pen);
        // An empty brush makes drawRect draw the outline alone; a filled one would cover the text.
        painter_.setBrush(Qt::NoBrush);
        painter_.drawRect(rect);
        x += t.widths[c];
      }
      y_ += height;
      page_fresh_ = false;
    }
  }

  QPdfWriter& writer_;
  QPainter& painter_;
  double k_;
  // The top of the next block, in points from the top of the page.
  double y_ = kMargin;
  // True until something is drawn on the current page. Spacing and page breaks are skipped while
  // it holds.
  bool page_fresh_ = true;
};

// Takes widths in inches and stores points. All cells start alike, in plain black without a
// background, and the callers style them afterwards.
Table make_table(std::vector<double> widths_inch, std::vector<std::vector<std::string>> texts, double size) {
  Table t;
  for (double w : widths_inch) t.widths.push_back(w * kInch);
  for (auto& row : texts) {
    std::vector<Cell> cells;
    cells.reserve(row.size());
    for (auto& text : row) cells.push_back(Cell{std::move(text), size, false, Qt::black, std::nullopt});
    t.rows.push_back(std::move(cells));
    t.bottom_padding.push_back(kCellPadBottom);
  }
  return t;
}

// Needs a table with at least one row. The size set here also feeds into the row's height when it
// is laid out.
void style_header_row(Table& t, double size) {
  for (auto& c : t.rows[0]) {
    c.background = kBrandBlue;
    c.colour = kWhiteSmoke;
    c.bold = true;
    c.size = size;
  }
}

Paragraph heading(const std::string& text) { return Paragraph{text, 14.0, true, kBrandBlue, 20.0, 10.0}; }

}  // namespace

// Collects the content as a list of parts, paints them into memory and writes the file last, so an
// error on the way leaves an existing target untouched.
std::string ReportGenerator::export_pdf(const std::string& filepath, const std::optional<std::string>& logo_path) const {
  if (!HAS_PDF_WRITER())
    throw WriterUnavailable("Qt 6 Gui is required for PDF export. Install it with: sudo apt-get install qt6-base-dev");
  // Fonts and text drawing need a QGuiApplication; a plain QCoreApplication is not enough. The
  // cast gives null both for that and for no application at all.
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    throw std::runtime_error("PDF export needs the application's GUI (a QGuiApplication) to be running");
  detail::make_parent_folders(filepath);

  using common::format_fixed;
  // Money as every view writes it ("-$13.90"), to the cent.
  auto format_money = [](Money v) { return common::money_text(v.dollars()); };
  // An average of cents, to the nearest cent.
  auto format_average = [](double v) { return common::money_text(Money::from_dollars(v).dollars()); };
  const auto& s = summary_;
  auto percent = [](double v) { return format_fixed(v, 1) + "%"; };
  auto count = [](int v) { return std::to_string(v); };

  std::vector<Part> parts;
  // No path means no logo, but a path that cannot be read as an image stops the export.
  if (logo_path) {
    QImage logo(QString::fromStdString(*logo_path));
    if (logo.isNull()) throw std::runtime_error(fmt::format("cannot read the logo image {}", *logo_path));
    parts.emplace_back(Logo{std::move(logo)});
  }
  parts.emplace_back(Paragraph{"Corvantis Trading Report", 24.0, true, kBrandBlue, 0.0, 30.0});
  parts.emplace_back(
      Paragraph{"Period: " + detail::period_text(s.period_start, s.period_end, s.asked)});
  if (!s.account.empty()) parts.emplace_back(Paragraph{s.account});
  parts.emplace_back(Spacer{20.0});

  parts.emplace_back(heading("Performance Summary"));
  // Two metric and value pairs share each row, which keeps the table at six rows.
  Table perf = make_table({1.8, 1.5, 1.8, 1.5},
                          {{"Metric", "Value", "Metric", "Value"},
                           {"Total Trades", count(s.total_trades), "Win Rate", percent(s.win_rate)},
                           {"Winning Trades", count(s.winning_trades), "Net Profit", format_money(s.net_profit)},
                           {"Losing Trades", count(s.losing_trades), "Profit Factor", format_fixed(s.profit_factor, 2)},
                           {"Average Win", format_average(s.average_win), "Max Drawdown", percent(s.max_drawdown_percent)},
                           {"Average Loss", format_average(s.average_loss), "Sharpe Ratio", format_fixed(s.sharpe_ratio, 2)}},
                          10.0);
  style_header_row(perf, 11.0);
  // Makes the header 11 * 1.2 + 3 + 12 = 28.2 points high, against 18 for the rows below.
  perf.bottom_padding[0] = 12.0;
  for (std::size_t r = 1; r < perf.rows.size(); ++r)
    for (auto& c : perf.rows[r]) c.background = kPanel;
  perf.grid_colour = Qt::white;
  perf.grid_width = 1.0;
  parts.emplace_back(std::move(perf));
  parts.emplace_back(Spacer{30.0});

  parts.emplace_back(heading("Account Summary"));
  Table account = make_table({2.5, 2.0},
                             {{"Initial Balance", format_money(s.initial_balance)},
                              {"Net Profit", format_money(s.net_profit)},  // so that the table adds up
                              {"Deposits", format_money(s.deposits)},
                              {"Withdrawals", format_money(s.withdrawals)},
                              {"Booked on Open Positions", format_money(s.booked_on_open)},
                              {"Booked Before the Period", format_money(s.booked_before)},
                              {"Final Balance", format_money(s.final_balance)},
                              {"Total Return", percent(s.return_percent)}},
                             11.0);
  // This table has no header row; its first column is styled as one instead.
  for (auto& row : account.rows) {
    row[0].background = kBrandBlue;
    row[0].colour = kWhiteSmoke;
    row[0].bold = true;
  }
  account.grid_colour = kLightGrey;
  account.grid_width = 1.0;
  parts.emplace_back(std::move(account));
  parts.emplace_back(Spacer{30.0});

  parts.emplace_back(heading("Recent Trades"));
  constexpr std::size_t kRecent = 50;
  // The index of the first trade shown: with 120 trades it is 70, so trades 70 to 119 appear. The
  // comparison comes first because an unsigned subtraction would wrap round with fewer than 50.
  const std::size_t first = trades_.size() > kRecent ? trades_.size() - kRecent : 0;
  std::vector<std::vector<std::string>> rows = {{"#", "Symbol", "Type", "Entry", "Exit", "Net P/L"}};
  for (std::size_t i = first; i < trades_.size(); ++i) {
    const auto& t = trades_[i];
    // The number counts rows within this table, from 1, and is not the ticket.
    rows.push_back({std::to_string(i - first + 1), t.symbol, t.trade_type, format_fixed(t.entry_price, t.price_digits()),
                    format_fixed(t.exit_price, t.price_digits()), format_money(t.money())});
  }
  Table recent = make_table({0.5, 1.0, 0.7, 1.2, 1.2, 1.0}, std::move(rows), 9.0);
  style_header_row(recent, 9.0);
  for (std::size_t r = 1; r < recent.rows.size(); ++r) {
    for (auto& c : recent.rows[r]) c.background = (r % 2 == 1) ? QColor(Qt::white) : kStripe;
    // Row 0 is the header, so row r shows trades_[first + r - 1]. This has to stay in step with
    // the loop that filled the rows.
    const Money profit = trades_[first + r - 1].money();
    // Column 5 is "Net P/L". A result of exactly zero keeps the black of make_table.
    if (profit.is_positive()) recent.rows[r][5].colour = kGreen;
    if (profit.is_negative()) recent.rows[r][5].colour = kRed;
  }
  recent.grid_colour = kLightGrey;
  recent.grid_width = 0.5;
  parts.emplace_back(std::move(recent));
  parts.emplace_back(Spacer{30.0});
  parts.emplace_back(
      Paragraph{"Generated by Corvantis on " + detail::local_seconds(common::now()), 8.0, false, kGrey});

  QByteArray bytes;
  {
    // The block ends the painter, the writer and the buffer, in that order, before the bytes are
    // used. The byte array is declared outside because the buffer writes into it.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    writer.setTitle(QStringLiteral("Corvantis Trading Report"));
    writer.setCreator(QStringLiteral("Corvantis"));
    // The margins are zero because Layout adds its own; with margins here as well the content
    // would be shifted twice. The page is set up before the painter begins so that the first page
    // has it too.
    writer.setPageLayout(QPageLayout(QPageSize(QPageSize::Letter), QPageLayout::Portrait, QMarginsF(0, 0, 0, 0)));
    QPainter painter;
    if (!painter.begin(&writer)) throw std::runtime_error("PDF export: cannot start the PDF writer");
    painter.setRenderHint(QPainter::Antialiasing);
    Layout layout(writer, painter);
    for (const auto& part : parts) layout.add(part);
    // Ending the painter completes the document. It is done by hand because the destructor would
    // drop the result and a failure would go unnoticed.
    if (!painter.end()) throw std::runtime_error("PDF export: cannot finish the document");
  }
  detail::replace_file(filepath, bytes.toStdString());
  return detail::normalised_path(filepath);
}

}  // namespace corvantis::reports

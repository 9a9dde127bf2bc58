// The Reports page over a simulated year of deals on the offscreen
// platform: the tabs after a load, failed and out-of-order loads, every
// export read back, the two hand-worked days on the page and in every file,
// and the history dialog's filters.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cmath>
#include <future>
#include <iterator>
#include <memory>
#include <regex>

#include <QBrush>
#include <QButtonGroup>
#include <QColor>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableView>

#include "app/common/pytext.h"
#include "app/gui/dialogs/trading_history_dialog.h"
#include "app/gui/pages/reports_frame.h"
#include "gui_test_support.h"
#include "model/deals_terminal.h"
#include "platform/mt5/terminal.h"
#include "support/split_deals.h"
#include "support/two_days_of_deals.h"

using namespace corvantis;
using namespace corvantis::gui;
namespace gt = corvantis::gui::testing;
namespace fs = std::filesystem;

namespace {

// Drives the page against a terminal with made-up deals and compares labels, tables and files with
// figures from the model or worked by hand. The fixture installs the terminal before a page is
// built, because the page starts its first load by itself; history_applied then raises the counter
// that the helpers wait on. An export runs from a button click through ask_save_path, replaced
// here by a lambda that returns the target, to export_finished, after which the file is read back.
// Spreadsheets and PDFs are unpacked by shell commands whose output run() collects.
std::string run(const std::string& command) {
  std::string out;
  // If the command cannot be started, the result is an empty string, so the searches made in it
  // fail instead of crashing.
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// A label that is not found yields a text of its own, so a comparison fails with a readable
// message instead of dereferencing null.
std::string text(QLabel* l) { return l ? l->text().toStdString() : "<no label>"; }

// Each test gets a fresh terminal, folder and counter. Tests change the terminal's deals through
// `term` and then build the page or refresh it, since a change shows only after another load.
class ReportsViewTest : public gt::GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    term = std::make_shared<testsupport::DealsTerminal>();
    term->deals = testsupport::simulated_year(400, common::now());
    // Balance and equity differ on purpose, so a check of the final balance can tell which of the
    // two the page took.
    term->account = testsupport::account_with(25000, 25310.25);
    mt5::set_terminal(term);
    // The process id in the name keeps test runs going on at the same time out of each other's
    // files.
    dir = fs::path(CORVANTIS_TEST_TMP) / ("reports-view-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    // The page is destroyed while the terminal it reads from is still installed; the files go
    // after both.
    page.reset();
    mt5::reset_terminal();
    fs::remove_all(dir);
    GuiTest::TearDown();
  }

  // Builds the page and waits for its first load (500 ms after building).
  ReportsFrame& open_page() {
    page = std::make_unique<ReportsFrame>(nullptr, nullptr);
    // Connected before the event loop runs again, so the first load cannot be applied unnoticed.
    QObject::connect(page.get(), &ReportsFrame::history_applied, [this] { ++applied; });
    EXPECT_TRUE(gt::wait_until([this] { return applied >= 1; }));
    return *page;
  }
  void refresh_and_wait() {
    // Taken before the click, so only a load applied afterwards ends the wait. A load that failed
    // counts too, which the tests of failed refreshes rely on.
    const int before = applied;
    page->findChild<QPushButton*>(QStringLiteral("refresh"))->click();
    ASSERT_TRUE(gt::wait_until([&] { return applied > before; }));
  }
  std::vector<std::string> period_keys() {
    std::vector<std::string> keys;
    // The keys are read from the widgets themselves: each row's first label holds its day, week or
    // month.
    auto* rows = page->findChild<QWidget*>(QStringLiteral("daily_stats_container"));
    for (auto* row : rows->findChildren<QFrame*>(QStringLiteral("period_row"), Qt::FindDirectChildrenOnly))
      keys.push_back(row->findChildren<QLabel*>().front()->text().toStdString());
    return keys;
  }
  // One EURUSD buy of `lots` that closed an hour ago with `profit`.
  static std::vector<mt5::TradeDeal> one_trade(double lots, double profit) {
    // The two deals form one trade through their shared position_id. The opening is dated 7200
    // seconds back and the closing 3600 seconds later, and the closing deal of a buy is a sell.
    mt5::TradeDeal open, close;
    open.ticket = 1, open.position_id = 9, open.type = mt5::DEAL_TYPE_BUY, open.entry = mt5::DEAL_ENTRY_IN;
    open.volume = lots, open.price = 1.1, open.symbol = "EURUSD";
    open.time = std::chrono::duration_cast<std::chrono::seconds>(common::now().time_since_epoch()).count() - 7200;
    close = open;
    close.ticket = 2, close.type = mt5::DEAL_TYPE_SELL, close.entry = mt5::DEAL_ENTRY_OUT, close.time += 3600;
    close.profit = profit;
    return {open, close};
  }
  // What the page loaded, read again the same way.
  std::shared_ptr<const model::DealHistory> loaded() { return model::load_history().history; }

  std::shared_ptr<testsupport::DealsTerminal> term;
  std::unique_ptr<ReportsFrame> page;
  // Counts the loads applied to the current page, good or failed; the waits compare against it.
  std::atomic<int> applied{0};
  fs::path dir;
};

}  // namespace

TEST_F(ReportsViewTest, AYearOfDealsFillsEveryTab) {
  auto& p = open_page();
  const auto history = loaded();
  const auto& trades = history->trades;
  ASSERT_EQ(p.trade_history()->size(), 400u);
  EXPECT_EQ(p.tabview()->tabText(0), QStringLiteral("\U0001F4C8 Summary"));
  EXPECT_EQ(p.tabview()->count(), 4);

  // The expected texts come from the same model functions, so this checks that each figure reaches
  // its card. The arithmetic is checked against hand-worked values in the test of the three days.
  const auto stats = model::compute_trade_history_stats(model::loaded_books(*history));
  for (const auto& [key, value] : stats.texts()) EXPECT_EQ(text(p.summary_value(key)), value) << key;
  // Taking the equity would show $25,310.25 here.
  EXPECT_EQ(text(p.summary_value("final_balance")), "$25,000.00");  // the balance, not the equity
  EXPECT_TRUE(p.summary_value("net_profit")->styleSheet().contains(!stats.net_profit.is_negative() ? "#10B981" : "#E74C3C"));

  // Daily rows, newest first, at most 30; the selector regroups.
  auto daily = period_keys();
  ASSERT_EQ(daily.size(), 30u);
  EXPECT_EQ(daily.front(), model::period_rows(trades, model::PeriodView::Daily).front().key);
  // Read from back to front the keys must ascend, which means newest first. Text order is date
  // order because the keys are written year, month, day.
  EXPECT_TRUE(std::is_sorted(daily.rbegin(), daily.rend()));
  p.findChild<QPushButton*>(QStringLiteral("view_Monthly"))->click();
  EXPECT_EQ(period_keys().size(), model::period_rows(trades, model::PeriodView::Monthly).size());
  EXPECT_EQ(period_keys().front().size(), 7u);  // "YYYY-MM"
  p.findChild<QPushButton*>(QStringLiteral("view_Weekly"))->click();
  // Kept so that the rows after the refresh can be compared with the whole weekly list; a fall
  // back to the daily view would change the keys.
  const auto weekly = period_keys();
  EXPECT_EQ(weekly.front(), model::period_rows(trades, model::PeriodView::Weekly).front().key);
  // A refresh keeps the view the selector shows.
  refresh_and_wait();
  EXPECT_EQ(period_keys(), weekly);

  // Performance: one row per symbol, the notable trades and the streaks.
  const auto perf = model::compute_performance(trades);
  // Only direct children are counted, so a frame nested inside a row could not add to the six
  // symbols.
  auto* symbols = p.findChild<QWidget*>(QStringLiteral("symbol_perf_frame"));
  EXPECT_EQ(symbols->findChildren<QFrame*>(QStringLiteral("symbol_row"), Qt::FindDirectChildrenOnly).size(), 6);
  EXPECT_EQ(text(p.findChild<QLabel*>(QStringLiteral("best_trade_label"))), perf.best_trade);
  EXPECT_EQ(text(p.findChild<QLabel*>(QStringLiteral("worst_trade_label"))), perf.worst_trade);
  EXPECT_EQ(text(p.findChild<QLabel*>(QStringLiteral("win_streak_label"))), std::to_string(perf.best_win_streak) + " trades");
}

TEST_F(ReportsViewTest, AFailedRefreshResetsTheCardsAndKeepsTheRest) {
  auto& p = open_page();
  // Rows, scope and width are noted after a good load; the failures below must leave them as they
  // are.
  const auto rows = period_keys();
  const auto scope = p.scope();
  const int width = p.minimumSizeHint().width();
  term->fail_with = "terminal connection lost while reading the deal history of the account";
  refresh_and_wait();
  // The message is cut to its first 50 characters, which end in the middle of "history"; the
  // "Error: " before it is not counted in the 50.
  EXPECT_EQ(text(p.summary_value("period")), "Error: terminal connection lost while reading the deal hi");
  EXPECT_EQ(text(p.summary_value("total_trades")), "0");
  EXPECT_EQ(text(p.summary_value("net_profit")), "$0.00");
  EXPECT_EQ(text(p.summary_value("max_drawdown")), "0%");
  EXPECT_EQ(p.scope(), scope);
  EXPECT_EQ(period_keys(), rows);
  // The message wraps inside its card: the page asks for no more width.
  EXPECT_EQ(p.minimumSizeHint().width(), width);

  // The error is cleared first so that the next failure comes from the missing connection alone
  // and shows its own text.
  term->fail_with.clear();
  term->connects = false;
  refresh_and_wait();
  EXPECT_EQ(text(p.summary_value("period")), "MT5 not connected");
  term->connects = true;
  // An empty deal list is a read that worked but found nothing: the trade list is emptied, while
  // the daily table is not redrawn.
  term->deals.clear();
  refresh_and_wait();
  EXPECT_EQ(text(p.summary_value("period")), "No trading history found");
  EXPECT_TRUE(p.trade_history()->empty());
  EXPECT_EQ(period_keys(), rows);  // the table keeps the earlier rows
}

TEST_F(ReportsViewTest, AnOlderSlowLoadNeverOverwritesANewerOne) {
  std::promise<void> release;
  // A shared future can be copied, so the lambda that captures it can be copied too, as a stored
  // callback may need.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  // The page's first load hangs while it connects (a load holds the
  // connection while it reads, so the newer one could not pass it later).
  term->before_connect = [&, released] {
    // Only the first caller waits; the second load finds the counter at 1 and goes straight on.
    if (calls++ == 0) released.wait();
  };
  // open_page() cannot be used here: it waits for an applied load, and the first one is held back.
  page = std::make_unique<ReportsFrame>(nullptr, nullptr);
  QObject::connect(page.get(), &ReportsFrame::history_applied, [this] { ++applied; });
  // The first load must already be waiting inside the callback before the second starts; otherwise
  // the second could be the one held.
  ASSERT_TRUE(gt::wait_until([&] { return calls.load() == 1; }));
  {
    // The loads run on other threads, so the deals are swapped under the terminal's mutex.
    std::lock_guard lock(term->mutex);
    term->deals = testsupport::simulated_year(50, common::now(), 99);
  }
  page->load_trading_history();
  ASSERT_TRUE(gt::wait_until([&] { return applied == 1; }));
  EXPECT_EQ(text(page->summary_value("total_trades")), "50");
  release.set_value();  // the old load now returns its 400 deals...
  // That nothing happens can only be seen by giving it time: events are handled for 300 ms so that
  // the old load can come back.
  gt::pump(300);
  EXPECT_EQ(applied, 1);  // ...and is dropped
  EXPECT_EQ(text(page->summary_value("total_trades")), "50");
  EXPECT_EQ(page->trade_history()->size(), 50u);
}

TEST_F(ReportsViewTest, ExportsOfEveryFormatReadBack) {
  gt::ManualClock clock;
  // SetUp dated its deals before this clock was in place, so they are made again to end at the
  // clock's time; the last 30 days would otherwise be counted from another day.
  term->deals = testsupport::simulated_year(400, clock.now());
  auto& p = open_page();
  const auto history = loaded();
  // The trades that the default period should export, worked out by the model from the same
  // history and the same clock.
  const auto last30 = model::export_books(*history, "30", "", "", clock.now()).trades;
  ASSERT_FALSE(last30.empty());

  // Records each request for a save path, so the test can check the suggested name and also that
  // no request was made.
  std::vector<std::string> suggested;
  fs::path target;
  p.ask_save_path = [&](const QString& name, const QString& filter, const QString& suffix) {
    suggested.push_back(name.toStdString() + "|" + filter.toStdString() + "|" + suffix.toStdString());
    return QString::fromStdString(target.string());
  };
  auto export_as = [&](const char* format, const fs::path& path) {
    // The path lambda holds `target` by reference, so it has to be set before the click.
    target = path;
    bool done = false;
    auto c = QObject::connect(&p, &ReportsFrame::export_finished, [&] { done = true; });
    p.findChild<QPushButton*>(QStringLiteral("export_") + QString::fromLatin1(format))->click();
    EXPECT_TRUE(gt::wait_until([&] { return done; }, 20000)) << format;
    // The connection refers to the local `done`, so it must be cut before this function returns; a
    // later export would otherwise write to a variable that is gone.
    QObject::disconnect(c);
    return text(p.export_status());
  };

  EXPECT_EQ(export_as("json", dir / "r.json"), "\u2705 Report saved to r.json");
  // No period button has been clicked yet, so this also shows that the page starts on the last 30
  // days.
  EXPECT_EQ(suggested.back(), "Corvantis_Report_Last30Days_20260310|JSON files (*.json)|json");
  const auto doc = common::load_json_file(dir / "r.json").doc;
  ASSERT_EQ(doc["trades"].size(), last30.size());
  EXPECT_EQ(doc["trades"][0]["ticket"], last30.front().ticket);
  EXPECT_EQ(doc["summary"]["total_trades"], last30.size());
  const std::string json_text = gt::read_text(dir / "r.json");
  EXPECT_NE(json_text.back(), '\n');

  EXPECT_EQ(export_as("csv", dir / "r.csv"), "\u2705 Report saved to r.csv");
  const std::string csv = gt::read_text(dir / "r.csv");
  EXPECT_NE(csv.find(last30.front().symbol), std::string::npos);
  EXPECT_NE(csv.find("=== SUMMARY ==="), std::string::npos);

  EXPECT_EQ(export_as("excel", dir / "r.xlsx"), "\u2705 Report saved to r.xlsx");
  // An .xlsx file is a zip archive. The pattern is quoted so that unzip expands it, not the shell,
  // and the sheets come out one after another.
  const std::string sheets = run("unzip -p '" + (dir / "r.xlsx").string() + "' 'xl/worksheets/*.xml'");
  EXPECT_NE(sheets.find(std::to_string(last30.back().ticket)), std::string::npos);

  EXPECT_EQ(export_as("pdf", dir / "r.pdf"), "\u2705 Report saved to r.pdf");
  // Every PDF file starts with these five characters.
  EXPECT_EQ(gt::read_text(dir / "r.pdf").substr(0, 5), "%PDF-");
  // Nothing to tick: every file holds its whole report.
  EXPECT_TRUE(p.findChildren<QCheckBox*>().isEmpty());
  EXPECT_NE(run("pdftotext '" + (dir / "r.pdf").string() + "' -").find(last30.back().symbol), std::string::npos);

  // All Time keeps every loaded trade.
  p.findChild<QRadioButton*>(QStringLiteral("period_all"))->click();
  export_as("json", dir / "all.json");
  EXPECT_EQ(common::load_json_file(dir / "all.json").doc["trades"].size(), 400u);

  // A custom range that is no range writes nothing and asks for no file.
  p.findChild<QRadioButton*>(QStringLiteral("period_custom"))->click();
  // Right in form but not a day of the calendar, so a check of the pattern alone would let it
  // through.
  p.findChild<QLineEdit*>(QStringLiteral("date_from"))->setText(QStringLiteral("2026-02-30"));
  p.findChild<QLineEdit*>(QStringLiteral("date_to"))->setText(QStringLiteral("2026-03-10"));
  const auto asked = suggested.size();
  EXPECT_EQ(export_as("json", dir / "bad.json"),
            "\u274C Export failed: From date '2026-02-30' is not a date (YYYY-MM-DD)");
  // An unchanged count shows that the dates were refused before the save dialog was reached.
  EXPECT_EQ(suggested.size(), asked);
  EXPECT_FALSE(fs::exists(dir / "bad.json"));
  EXPECT_TRUE(p.export_status()->styleSheet().contains("#E74C3C"));

  // The whole To day counts.
  p.findChild<QLineEdit*>(QStringLiteral("date_from"))->setText(QStringLiteral("2026-03-01"));
  p.findChild<QLineEdit*>(QStringLiteral("date_to"))->setText(QStringLiteral("2026-03-09"));
  export_as("json", dir / "range.json");
  // A custom range is named by its two dates; the last part is still the day of the export, 10
  // March on this clock.
  EXPECT_EQ(suggested.back(), "Corvantis_Report_2026-03-01_to_2026-03-09_20260310|JSON files (*.json)|json");
  EXPECT_EQ(common::load_json_file(dir / "range.json").doc["trades"].size(),
            model::export_books(*history, "custom", "2026-03-01", "2026-03-09", clock.now()).trades.size());

  // A file that cannot be written: the status tells why, in at most 50 characters.
  fs::create_directories(dir / "taken.csv");
  p.findChild<QRadioButton*>(QStringLiteral("period_all"))->click();
  const auto failed = export_as("csv", dir / "taken.csv");
  // The exact reason depends on the system, so only the start of the text and its greatest length
  // are checked.
  EXPECT_EQ(failed.rfind("\u274C Export failed: ", 0), 0u) << failed;
  EXPECT_LE(QString::fromStdString(failed).size(), QStringLiteral("\u274C Export failed: ").size() + 50);

  // Cancelling the save dialog changes nothing.
  target.clear();
  // The target is empty now, and an empty path is what a cancelled dialog returns. No
  // export_finished is awaited; the status must still show the earlier failure.
  p.findChild<QPushButton*>(QStringLiteral("export_pdf"))->click();
  gt::pump(100);
  EXPECT_EQ(text(p.export_status()), failed);
}

// The three hand-worked days (support/two_days_of_deals.h): the page's
// cards, and in every file the same trades, net, win rate, balances, money
// moved and money booked on open positions, adding up to the cent, for all
// three days, for day 2, for day 3 and for "Today" on day 3.
TEST_F(ReportsViewTest, TheThreeDaysAddUpOnThePageAndInEveryFile) {
  using testsupport::ThreeDaysOfDeals;
  gt::ManualClock clock;
  // The clock stands inside day 3, so that the "Today" period below covers the same trades as the
  // custom range of that day.
  clock.clock->set(ThreeDaysOfDeals::at(ThreeDaysOfDeals::kDay3, 20));
  term->deals = ThreeDaysOfDeals::deals();
  term->account = testsupport::account_with(ThreeDaysOfDeals::kBalance, ThreeDaysOfDeals::kEquity);
  auto& p = open_page();

  // The cards can be checked against each other. Three wins of $55.46 make $166.38; less the one
  // loss of $11.40 that is $154.98, and 166.38 / 11.40 gives 14.59. The balance runs 10,000.00 +
  // 154.98 + 1,250.00 - 500.00 + 33.25 = 10,938.23.
  const std::pair<const char*, const char*> cards[] = {
      {"total_trades", "4"},             {"win_rate", "75.0%"},          {"net_profit", "$154.98"},
      {"profit_factor", "14.59"},        {"avg_win", "$55.46"},          {"avg_loss", "$11.40"},
      {"max_drawdown", "0.1%"},          {"sharpe", "14.47"},            {"initial_balance", "$10,000.00"},
      {"deposits", "$1,250.00"},         {"withdrawals", "-$500.00"},    {"booked_on_open", "$33.25"},
      {"booked_before", "$0.00"},        {"final_balance", "$10,938.23"},   {"total_return", "1.5%"},       {"period", "06/17/24 - 06/19/24"}};
  for (const auto& [key, value] : cards) EXPECT_EQ(text(p.summary_value(key)), value) << key;
  EXPECT_TRUE(p.summary_value("withdrawals")->styleSheet().contains("#E74C3C"));
  EXPECT_TRUE(p.summary_value("deposits")->styleSheet().contains(BRAND_SUCCESS));
  EXPECT_EQ(period_keys(), (std::vector<std::string>{"2024-06-19", "2024-06-18", "2024-06-17"}));

  fs::path target;
  p.ask_save_path = [&](const QString&, const QString&, const QString&) { return QString::fromStdString(target.string()); };
  auto export_as = [&](const char* format, const fs::path& path) {
    target = path;
    bool done = false;
    auto c = QObject::connect(&p, &ReportsFrame::export_finished, [&] { done = true; });
    p.findChild<QPushButton*>(QStringLiteral("export_") + QString::fromLatin1(format))->click();
    EXPECT_TRUE(gt::wait_until([&] { return done; }, 20000)) << format;
    QObject::disconnect(c);
    EXPECT_EQ(text(p.export_status()).rfind("\u2705", 0), 0u) << text(p.export_status());
  };
  // Sums are compared in whole cents because most amounts have no exact binary form; rounding
  // turns 154.98 * 100 into 15498 even if the product falls slightly short.
  auto in_cents = [](double v) { return std::llround(v * 100); };

  struct Money {
    const char* text;  // as the PDF, the spreadsheet and the page write it
    double value;
  };
  // One period with its expected figures. For day 2, 10,031.25 + 80.90 + 1,000.00 + 18.60 + 1.75 =
  // 11,132.50, which is also the opening balance of day 3. The $1.75 had already left the balance
  // on day 1 but is part of the net of a trade closed on day 2, so it is added back once.
  struct Period {
    const char* name;
    const char* radio;
    const char* day;  // a custom range of one day, or nothing
    int trades;
    const char* win_rate;
    Money net, initial, deposits, withdrawals, open, before, final_balance;
  } periods[] = {
      {"all", "period_all", nullptr, 4, "75.0%", {"$154.98", 154.98}, {"$10,000.00", 10000.00},
       {"$1,250.00", 1250.00}, {"-$500.00", -500.00}, {"$33.25", 33.25}, {"$0.00", 0.0}, {"$10,938.23", 10938.23}},
      // 102's opening commission of day 1 is no open position's.
      {"day2", "period_custom", "2024-06-18", 2, "50.0%", {"$80.90", 80.90}, {"$10,031.25", 10031.25},
       {"$1,000.00", 1000.00}, {"$0.00", 0.0}, {"$18.60", 18.60}, {"$1.75", 1.75}, {"$11,132.50", 11132.50}},
      {"day3", "period_custom", "2024-06-19", 1, "100.0%", {"$41.08", 41.08}, {"$11,132.50", 11132.50},
       {"$250.00", 250.00}, {"-$500.00", -500.00}, {"$14.65", 14.65}, {"$0.00", 0.0}, {"$10,938.23", 10938.23}},
      {"today", "period_1", nullptr, 1, "100.0%", {"$41.08", 41.08}, {"$11,132.50", 11132.50},
       {"$250.00", 250.00}, {"-$500.00", -500.00}, {"$14.65", 14.65}, {"$0.00", 0.0}, {"$10,938.23", 10938.23}},
  };
  for (const auto& period : periods) {
    SCOPED_TRACE(period.name);
    // Chosen before the dates are filled in; "all" and "today" need no dates and leave the two
    // fields as they were.
    p.findChild<QRadioButton*>(QString::fromLatin1(period.radio))->click();
    if (period.day) {
      p.findChild<QLineEdit*>(QStringLiteral("date_from"))->setText(QString::fromLatin1(period.day));
      p.findChild<QLineEdit*>(QStringLiteral("date_to"))->setText(QString::fromLatin1(period.day));
    }
    // This order is shared by the JSON keys, the CSV and PDF labels and the spreadsheet cells
    // below, which are matched by index. A figure added or moved here must be added or moved in
    // each of those lists.
    const Money* figures[] = {&period.net,  &period.initial, &period.deposits,     &period.withdrawals,
                              &period.open, &period.before,  &period.final_balance};
    // Checks the hand-worked table itself first, so a slip in it shows up as such and not as a
    // fault of the files.
    EXPECT_EQ(in_cents(period.initial.value) + in_cents(period.net.value) + in_cents(period.deposits.value) +
                  in_cents(period.withdrawals.value) + in_cents(period.open.value) + in_cents(period.before.value),
              in_cents(period.final_balance.value));
    const fs::path base = dir / period.name;

    // The page's JSON: the figures in cents, each trade with its closing time.
    export_as("json", base.string() + ".json");
    const auto doc = common::load_json_file(base.string() + ".json").doc;
    ASSERT_EQ(doc["trades"].size(), static_cast<std::size_t>(period.trades));
    EXPECT_EQ(doc["summary"]["total_trades"], period.trades);
    const char* keys[] = {"net_profit",  "initial_balance",          "deposits",     "withdrawals",
                          "booked_on_open_positions", "booked_before_period", "final_balance"};
    // The numbers are compared exactly, so a value written with a remainder beyond the cent would
    // fail.
    for (std::size_t i = 0; i < std::size(keys); ++i)
      EXPECT_EQ(doc["summary"][keys[i]].get<double>(), figures[i]->value) << keys[i];
    for (const auto& t : doc["trades"]) EXPECT_EQ(t["time"], t["exit_time"]);

    export_as("csv", base.string() + ".csv");
    const std::string csv = gt::read_text(base.string() + ".csv");
    // The CSV writes amounts without thousands separators, which would split the field:
    // "$10,000.00" is looked for as "$10000.00".
    auto plain = [](std::string s) {
      s.erase(std::remove(s.begin(), s.end(), ','), s.end());
      return s;
    };
    const char* labels[] = {"Net Profit",  "Initial Balance",         "Deposits",     "Withdrawals",
                            "Booked on Open Positions", "Booked Before the Period", "Final Balance"};
    // The search runs from the label to the line end, so an amount with further digits behind it
    // does not match.
    for (std::size_t i = 0; i < std::size(labels); ++i)
      EXPECT_NE(csv.find(std::string(labels[i]) + "," + plain(figures[i]->text) + "\r\n"), std::string::npos)
          << labels[i] << "\n" << csv;
    EXPECT_NE(csv.find(std::string("Win Rate,") + period.win_rate + "\r\n"), std::string::npos);
    // The trades, their header, a blank row, the summary's heading, whose
    // figures and the eleven figures.
    EXPECT_NE(csv.find("=== SUMMARY ===\r\nThe terminal's account\r\n"), std::string::npos) << csv;
    // Day 2, with two trades, gives 2 + 1 + 1 + 1 + 1 + 11 = 17 lines.
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), period.trades + 1 + 1 + 1 + 1 + 11) << csv;

    // The spreadsheet: numbers, not texts, in cents.
    export_as("excel", base.string() + ".xlsx");
    const std::string summary = run("unzip -p '" + base.string() + ".xlsx' xl/worksheets/sheet1.xml");
    // Reads the number stored in one cell. A cell that is missing gives NaN, which equals nothing,
    // so the comparison fails instead of passing by chance.
    auto cell = [&](const std::string& ref) {
      std::smatch m;
      const std::regex re("<c r=\"" + ref + "\"[^>]*><v>([^<]*)</v>");
      return std::regex_search(summary, m, re) ? std::stod(m[1]) : std::nan("");
    };
    // In the order of `figures`: the net profit stands apart in B12, the other six follow one
    // another from B23.
    const char* refs[] = {"B12", "B23", "B24", "B25", "B26", "B27", "B28"};
    for (std::size_t i = 0; i < std::size(refs); ++i) EXPECT_EQ(cell(refs[i]), figures[i]->value) << refs[i];
    EXPECT_EQ(cell("B6"), period.trades);
    // The page's cards cover all the loaded deals, so only the file of the whole period can be
    // compared with them.
    if (std::string(period.name) == "all") {
      // The drawdown and the Sharpe ratio the page shows.
      EXPECT_EQ(common::format_fixed(cell("B19"), 1) + "%", text(p.summary_value("max_drawdown")));
      EXPECT_EQ(common::format_fixed(cell("B20"), 2), text(p.summary_value("sharpe")));
    }
    const std::string trade_rows = run("unzip -p '" + base.string() + ".xlsx' xl/worksheets/sheet2.xml");
    int sheet_rows = 0;
    // The space after "<row" keeps longer element names from being counted, and ++at moves past
    // the match so that the next search finds the following row.
    for (std::size_t at = 0; (at = trade_rows.find("<row ", at)) != std::string::npos; ++at) ++sheet_rows;
    EXPECT_EQ(sheet_rows, period.trades + 1);  // the header and one row a trade

    export_as("pdf", base.string() + ".pdf");
    // With -layout, pdftotext keeps a label and its value on one line, which the patterns below
    // depend on.
    const std::string pdf = run("pdftotext -layout '" + base.string() + ".pdf' -");
    // The dollar sign and the point have meanings of their own in a pattern, so each gets a
    // backslash: "$154.98" is searched as "\$154\.98".
    for (std::size_t i = 0; i < std::size(labels); ++i)
      EXPECT_TRUE(std::regex_search(pdf, std::regex(std::string(labels[i]) + "\\s+" +
                                                    std::regex_replace(figures[i]->text, std::regex(R"([$.])"), "\\$&"))))
          << labels[i] << " " << figures[i]->text << "\n" << pdf;
    EXPECT_NE(pdf.find(period.win_rate), std::string::npos);
    if (std::string(period.name) == "all") {
      EXPECT_TRUE(std::regex_search(pdf, std::regex(R"(Sharpe Ratio\s+14\.47)"))) << pdf;
      EXPECT_TRUE(std::regex_search(pdf, std::regex(R"(Max Drawdown\s+0\.1%)"))) << pdf;
    }
    // The yen pair with its three decimals.
    if (period.trades != 2) {
      // The yen trade closed on day 3, so it is in every period but day 2, the only one with two
      // trades.
      EXPECT_TRUE(std::regex_search(pdf, std::regex(R"(USDJPY\s+SELL\s+157\.200\s+157\.060\s+\$41\.08)"))) << pdf;
    }
  }
}

// Six-figure amounts keep every digit in the daily table.
TEST_F(ReportsViewTest, SixFigureDaysFitTheirCells) {
  // One large loss is the whole history, so the day's net, the worst trade and the net profit all
  // show the same amount.
  term->deals = one_trade(50, -286700.0);
  auto& p = open_page();
  auto* rows = p.findChild<QWidget*>(QStringLiteral("daily_stats_container"));
  const auto labels = rows->findChildren<QFrame*>(QStringLiteral("period_row")).front()->findChildren<QLabel*>();
  ASSERT_GE(labels.size(), 5);
  // The fifth label of a daily row is its Net P/L.
  QLabel* net = labels[4];
  EXPECT_EQ(net->text(), QStringLiteral("-$286,700.00"));
  // A loss is red wherever it shows.
  for (const char* key : {"net_profit", "total_return"})
    EXPECT_TRUE(p.summary_value(key)->styleSheet().contains(QStringLiteral("#E74C3C")))
        << key << " " << text(p.summary_value(key)) << " " << p.summary_value(key)->styleSheet().toStdString();
  // No win: a 0 % win rate is red, an average win of $0.00 says nothing.
  EXPECT_EQ(text(p.summary_value("win_rate")), "0.0%");
  EXPECT_TRUE(p.summary_value("win_rate")->styleSheet().contains(QStringLiteral("#E74C3C")));
  EXPECT_EQ(text(p.summary_value("avg_win")), "$0.00");
  EXPECT_TRUE(p.summary_value("avg_win")->styleSheet().contains(BRAND_TEXT_DIM));
  QLabel* worst = p.findChild<QLabel*>(QStringLiteral("worst_trade_label"));
  EXPECT_EQ(text(worst), "EURUSD -$286,700.00");
  EXPECT_TRUE(worst->styleSheet().contains(QStringLiteral("#E74C3C")));
  const QMargins m = net->contentsMargins();
  // Measures the text in the label's own font against the width left inside its margins; a wider
  // text would be cut off on screen.
  EXPECT_LE(net->fontMetrics().horizontalAdvance(net->text()), net->width() - m.left() - m.right());
}

TEST_F(ReportsViewTest, HistoryDialogFiltersTheLoadedTrades) {
  auto& p = open_page();
  // Read separately from the page, so the expected counts and sums do not come from the dialog
  // under test.
  const auto trades = loaded()->trades;
  p.findChild<QPushButton*>(QStringLiteral("view_history"))->click();
  auto* dialog = p.findChild<TradingHistoryDialog*>();
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Trading History"));
  EXPECT_EQ(text(dialog->count_label()), "400 trades");
  EXPECT_EQ(dialog->symbol_filter()->count(), 7);  // "All" and six pairs
  auto* table = dialog->table_model();
  // Each row is compared with the one above it: newest first, with equal times allowed.
  for (int r = 1; r < table->rowCount(); ++r) ASSERT_GE(table->trade_at(r - 1).exit_time, table->trade_at(r).exit_time);

  // Applies the filter's rule to the loaded trades by hand and compares count, total and empty
  // notice with the dialog. The total is the sum of money(), which takes in commission, not of the
  // gross profit.
  auto expect_listed = [&](const std::function<bool(const model::Trade&)>& keep, const char* what) {
    int n = 0;
    common::Money total;
    for (const auto& t : trades)
      if (keep(t)) ++n, total += t.money();
    EXPECT_EQ(text(dialog->count_label()), std::to_string(n) + " trades") << what;
    if (n) {
      EXPECT_EQ(text(dialog->total_profit_label()), model::total_pl_text(total.dollars())) << what;
    }
    EXPECT_EQ(dialog->shows_empty_notice(), n == 0) << what;
  };
  expect_listed([](const auto&) { return true; }, "everything");
  dialog->symbol_filter()->setCurrentText(QStringLiteral("EURUSD"));
  // The symbol filter set above stays in force, so the filters have to narrow the list together;
  // the type filter then narrows it further.
  dialog->result_filter()->setCurrentText(QStringLiteral("Loss"));
  expect_listed([](const auto& t) { return t.symbol == "EURUSD" && t.money().is_negative(); }, "EURUSD losses");
  dialog->type_filter()->setCurrentText(QStringLiteral("SELL"));
  expect_listed([](const auto& t) { return t.symbol == "EURUSD" && t.money().is_negative() && t.trade_type == "SELL"; }, "sold");
  // All three filters are opened again so that the search text alone decides what is listed.
  dialog->symbol_filter()->setCurrentText(QStringLiteral("All"));
  dialog->type_filter()->setCurrentText(QStringLiteral("All"));
  dialog->result_filter()->setCurrentText(QStringLiteral("All"));
  // Typed in capitals while the comments hold "trailing" in small letters, so the search must
  // ignore case.
  dialog->search_entry()->setText(QStringLiteral("TRAILING"));
  expect_listed([](const auto& t) { return t.comment.find("trailing") != std::string::npos; }, "search");
  // "prof" begins the field name "profit", and the search matches field names as well as values,
  // so no trade is left out.
  dialog->search_entry()->setText(QStringLiteral("prof"));
  expect_listed([](const auto&) { return true; }, "a field name");
  dialog->search_entry()->setText(QStringLiteral("no such text"));
  expect_listed([](const auto&) { return false; }, "nothing");
  EXPECT_EQ(text(dialog->total_profit_label()), "Total P/L: $0.00");
  EXPECT_TRUE(dialog->total_profit_label()->styleSheet().contains(BRAND_TEXT));

  // The dialog keeps the list it was opened with.
  term->deals.resize(20);
  // The page now holds fewer trades, while clearing the search in the open dialog must still bring
  // back all 400.
  refresh_and_wait();
  dialog->search_entry()->clear();
  EXPECT_EQ(text(dialog->count_label()), "400 trades");
  dialog->close();
}

// Paper tickets have twelve digits and amounts six figures: every cell
// reads in full. Each figure is painted by its own sign: a gross profit of
// $1.02 is green though commission made the trade lose $0.04, a gross
// profit of nothing is plain, as in the report files.
TEST_F(ReportsViewTest, HistoryDialogShowsEveryCellInFullAndPaintsEachFigureByItsOwnSign) {
  // Gross and net disagree in sign here: 102 cents of profit less 106 of commission makes -4
  // cents.
  model::Trade gain_lost_to_commission;
  gain_lost_to_commission.ticket = 100000123456, gain_lost_to_commission.symbol = "AUDUSD";
  gain_lost_to_commission.trade_type = "BUY", gain_lost_to_commission.volume = 0.01;
  gain_lost_to_commission.entry_price = 0.65521, gain_lost_to_commission.exit_price = 0.65623;
  gain_lost_to_commission.exit_time = common::now();
  gain_lost_to_commission.profit = common::Money::from_cents(102);
  gain_lost_to_commission.commission = common::Money::from_cents(-106);
  model::Trade big = gain_lost_to_commission;
  big.ticket = 100000123457, big.symbol = "USDJPY", big.trade_type = "SELL", big.volume = 25;
  big.entry_price = 148.512, big.exit_price = 150.912, big.profit = common::Money::from_cents(-12345678),
  big.commission = common::Money::from_cents(-17500);
  // The exit times lie an hour apart, with this one second and the flat trade third, so the order
  // of the rows is fixed for the checks below.
  big.exit_time -= std::chrono::hours(1);
  big.comment = "Corvantis trailing stop";
  model::Trade flat = gain_lost_to_commission;
  flat.ticket = 100000123458, flat.exit_price = flat.entry_price, flat.profit = common::Money();
  flat.commission = common::Money::from_cents(-20);
  flat.exit_time = big.exit_time - std::chrono::hours(1);
  TradingHistoryDialog dialog(nullptr, nullptr,
                              std::make_shared<const std::vector<model::Trade>>(
                                  std::vector<model::Trade>{gain_lost_to_commission, big, flat}));
  dialog.show();
  gt::pump(50);
  auto* table = dialog.findChild<QTableView*>();
  ASSERT_NE(table, nullptr);
  // QTableView declares sizeHintForColumn as protected, while it is public in QAbstractItemView,
  // so it is called through the base type.
  const QAbstractItemView* view = table;
  for (int c = 0; c < table->model()->columnCount(); ++c)
    EXPECT_GE(table->columnWidth(c), view->sizeHintForColumn(c)) << model::HISTORY_COLUMNS[static_cast<std::size_t>(c)];
  EXPECT_FALSE(table->horizontalScrollBar()->isVisible()) << "the dialog has the width for all of it";

  auto* rows = dialog.table_model();
  ASSERT_EQ(rows->rowCount(), 3);
  // Column 7 holds the gross profit. A cell without a foreground value is drawn in the default
  // colour, reported here as "plain".
  const auto profit_colour = [&](int row) {
    const QVariant v = rows->data(rows->index(row, 7), Qt::ForegroundRole);
    return v.isValid() ? v.value<QBrush>().color().name().toStdString() : std::string("plain");
  };
  // Passed through QColor so that both sides are written alike: name() gives "#rrggbb" in small
  // letters, however the constant is spelled.
  const std::string green = QColor(QString::fromLatin1(BRAND_SUCCESS)).name().toStdString();
  struct Row {
    std::uint64_t ticket;
    const char* profit;
    std::string colour;
  } expected[] = {{gain_lost_to_commission.ticket, "$1.02", green},
                  {big.ticket, "-$123,456.78", "#e74c3c"},
                  {flat.ticket, "$0.00", "plain"}};
  for (int r = 0; r < 3; ++r) {
    SCOPED_TRACE(expected[r].profit);
    EXPECT_EQ(rows->trade_at(r).ticket, expected[r].ticket);
    EXPECT_EQ(rows->data(rows->index(r, 7), Qt::DisplayRole).toString().toStdString(), expected[r].profit);
    EXPECT_EQ(profit_colour(r), expected[r].colour);
  }
  // The result filter and the footer count what each trade made.
  dialog.result_filter()->setCurrentText(QStringLiteral("Loss"));
  // All three count as losses by what they made after commission: -$0.04, -$123,631.78 and -$0.20.
  // By the gross profit only the second would be listed.
  EXPECT_EQ(text(dialog.count_label()), "3 trades");
  dialog.result_filter()->setCurrentText(QStringLiteral("All"));
  // A full ticket number picks out the flat trade alone, whose total is its 20 cents of
  // commission.
  dialog.search_entry()->setText(QStringLiteral("100000123458"));
  EXPECT_EQ(text(dialog.total_profit_label()), "Total P/L: -$0.20");
  EXPECT_TRUE(dialog.total_profit_label()->styleSheet().contains("#E74C3C"));
}

// A day, a pair and a best trade that made exactly nothing: plain on the
// page, neither a gain nor a loss.
TEST_F(ReportsViewTest, BreakEvenIsPlainOnThePage) {
  // The deals carry no profit, so every figure derived from the trade is exactly zero.
  term->deals = one_trade(0.1, 0.0);
  auto& p = open_page();
  EXPECT_EQ(text(p.summary_value("net_profit")), "$0.00");
  for (const char* key : {"net_profit", "total_return"})
    EXPECT_TRUE(p.summary_value(key)->styleSheet().contains(BRAND_TEXT_DIM)) << key;
  auto* day = p.findChild<QWidget*>(QStringLiteral("daily_stats_container"))
                  ->findChildren<QFrame*>(QStringLiteral("period_row"))
                  .front();
  // The day's row sets no colour at all for zero, while the summary cards above use the dim text
  // colour.
  EXPECT_FALSE(day->findChildren<QLabel*>()[4]->styleSheet().contains("color")) << "the day's Net P/L";
  auto* pair = p.findChild<QWidget*>(QStringLiteral("symbol_perf_frame"))
                   ->findChildren<QFrame*>(QStringLiteral("symbol_row"))
                   .front();
  EXPECT_FALSE(pair->findChildren<QLabel*>()[2]->styleSheet().contains("color")) << "the pair's total";
  // With a single trade, the best and the worst are the same one, and neither label may turn green
  // or red.
  for (const char* name : {"best_trade_label", "worst_trade_label"})
    EXPECT_TRUE(p.findChild<QLabel*>(QLatin1String(name))->styleSheet().contains(BRAND_TEXT)) << name;
}

TEST_F(ReportsViewTest, HistoryDialogBeforeAnyLoad) {
  // The null pointer is given its full type to select the constructor that takes a scope; the
  // dialog also has one that takes a list of trades.
  TradingHistoryDialog dialog(nullptr, nullptr, std::shared_ptr<const model::ReportScope>());
  // The one entry is "All"; symbols are added only from trades.
  EXPECT_EQ(dialog.symbol_filter()->count(), 1);
  EXPECT_TRUE(dialog.shows_empty_notice());
  EXPECT_EQ(text(dialog.count_label()), "0 trades");
  EXPECT_EQ(text(dialog.total_profit_label()), "Total P/L: $0.00");
}

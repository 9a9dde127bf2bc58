// The Reports page over a simulated year of deals on the offscreen
// platform: the tabs after a load, failed and out-of-order loads, every
// export read back, and the history dialog's filters.
#include <atomic>
#include <cstdio>
#include <future>
#include <memory>

#include <QButtonGroup>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>

#include "app/gui/reports_frame.h"
#include "app/gui/trading_history_dialog.h"
#include "gui_test_support.h"
#include "model/deals_terminal.h"
#include "platform/mt5/terminal.h"

using namespace corvantis;
using namespace corvantis::gui;
namespace gt = corvantis::gui::testing;
namespace fs = std::filesystem;

namespace {

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

std::string text(QLabel* l) { return l ? l->text().toStdString() : "<no label>"; }

class ReportsViewTest : public gt::GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    term = std::make_shared<testsupport::DealsTerminal>();
    term->deals = testsupport::simulated_year(400, common::now());
    term->account = testsupport::account_with(25000, 25310.25);
    mt5::set_terminal(term);
    dir = fs::path(CORVANTIS_TEST_TMP) / ("reports-view-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    page.reset();
    mt5::reset_terminal();
    fs::remove_all(dir);
    GuiTest::TearDown();
  }

  // Builds the page and waits for its first load (500 ms after building).
  ReportsFrame& open_page() {
    page = std::make_unique<ReportsFrame>(nullptr, nullptr);
    QObject::connect(page.get(), &ReportsFrame::history_applied, [this] { ++applied; });
    EXPECT_TRUE(gt::wait_until([this] { return applied >= 1; }));
    return *page;
  }
  void refresh_and_wait() {
    const int before = applied;
    page->findChild<QPushButton*>(QStringLiteral("refresh"))->click();
    ASSERT_TRUE(gt::wait_until([&] { return applied > before; }));
  }
  std::vector<std::string> period_keys() {
    std::vector<std::string> keys;
    auto* rows = page->findChild<QWidget*>(QStringLiteral("daily_stats_container"));
    for (auto* row : rows->findChildren<QFrame*>(QStringLiteral("period_row"), Qt::FindDirectChildrenOnly))
      keys.push_back(row->findChildren<QLabel*>().front()->text().toStdString());
    return keys;
  }
  std::vector<model::ClosedDeal> loaded() { return model::load_closed_deals().deals; }

  std::shared_ptr<testsupport::DealsTerminal> term;
  std::unique_ptr<ReportsFrame> page;
  std::atomic<int> applied{0};
  fs::path dir;
};

}  // namespace

TEST_F(ReportsViewTest, AYearOfDealsFillsEveryTab) {
  auto& p = open_page();
  const auto deals = loaded();
  ASSERT_EQ(p.trade_history()->size(), 400u);
  EXPECT_EQ(p.tabview()->tabText(0), QStringLiteral("\U0001F4C8 Summary"));
  EXPECT_EQ(p.tabview()->count(), 4);

  const auto expected = model::compute_trade_history_stats(deals, model::AccountFigures{25000, 25310.25}).texts();
  for (const auto& [key, value] : expected) EXPECT_EQ(text(p.summary_value(key)), value) << key;
  EXPECT_EQ(text(p.summary_value("final_balance")), "$25,310.25");
  EXPECT_TRUE(p.summary_value("net_profit")->styleSheet().contains(
      model::compute_trade_history_stats(deals, std::nullopt).net_profit >= 0 ? "#10B981" : "#E74C3C"));

  // Daily rows, newest first, at most 30; the selector regroups.
  auto daily = period_keys();
  ASSERT_EQ(daily.size(), 30u);
  EXPECT_EQ(daily.front(), model::period_rows(deals, model::PeriodView::Daily).front().key);
  EXPECT_TRUE(std::is_sorted(daily.rbegin(), daily.rend()));
  p.findChild<QPushButton*>(QStringLiteral("view_Monthly"))->click();
  EXPECT_EQ(period_keys().size(), model::period_rows(deals, model::PeriodView::Monthly).size());
  EXPECT_EQ(period_keys().front().size(), 7u);  // "YYYY-MM"
  p.findChild<QPushButton*>(QStringLiteral("view_Weekly"))->click();
  const auto weekly = period_keys();
  EXPECT_EQ(weekly.front(), model::period_rows(deals, model::PeriodView::Weekly).front().key);
  // A refresh keeps the view the selector shows.
  refresh_and_wait();
  EXPECT_EQ(period_keys(), weekly);

  // Performance: one row per symbol, the notable trades and the streaks.
  const auto perf = model::compute_performance(deals);
  auto* symbols = p.findChild<QWidget*>(QStringLiteral("symbol_perf_frame"));
  EXPECT_EQ(symbols->findChildren<QFrame*>(QStringLiteral("symbol_row"), Qt::FindDirectChildrenOnly).size(), 6);
  EXPECT_EQ(text(p.findChild<QLabel*>(QStringLiteral("best_trade_label"))), perf.best_trade);
  EXPECT_EQ(text(p.findChild<QLabel*>(QStringLiteral("worst_trade_label"))), perf.worst_trade);
  EXPECT_EQ(text(p.findChild<QLabel*>(QStringLiteral("win_streak_label"))), std::to_string(perf.best_win_streak) + " trades");
}

TEST_F(ReportsViewTest, AFailedRefreshResetsTheCardsAndKeepsTheRest) {
  auto& p = open_page();
  const auto rows = period_keys();
  const auto history = p.trade_history();
  term->fail_with = "terminal connection lost while reading the deal history of the account";
  refresh_and_wait();
  EXPECT_EQ(text(p.summary_value("period")), "Error: terminal connection lost while reading the deal hi");
  EXPECT_EQ(text(p.summary_value("total_trades")), "0");
  EXPECT_EQ(text(p.summary_value("net_profit")), "$0.00");
  EXPECT_EQ(text(p.summary_value("max_drawdown")), "0%");
  EXPECT_EQ(p.trade_history(), history);
  EXPECT_EQ(period_keys(), rows);

  term->fail_with.clear();
  term->connects = false;
  refresh_and_wait();
  EXPECT_EQ(text(p.summary_value("period")), "MT5 not connected");
  term->connects = true;
  term->deals.clear();
  refresh_and_wait();
  EXPECT_EQ(text(p.summary_value("period")), "No trading history found");
  EXPECT_TRUE(p.trade_history()->empty());
  EXPECT_EQ(period_keys(), rows);  // the table keeps the earlier rows
}

TEST_F(ReportsViewTest, AnOlderSlowLoadNeverOverwritesANewerOne) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  term->before_history = [&, released] {
    if (calls++ == 0) released.wait();  // the page's first load hangs
  };
  page = std::make_unique<ReportsFrame>(nullptr, nullptr);
  QObject::connect(page.get(), &ReportsFrame::history_applied, [this] { ++applied; });
  ASSERT_TRUE(gt::wait_until([&] { return calls.load() == 1; }));
  {
    std::lock_guard lock(term->mutex);
    term->deals = testsupport::simulated_year(50, common::now(), 99);
  }
  page->load_trading_history();
  ASSERT_TRUE(gt::wait_until([&] { return applied == 1; }));
  EXPECT_EQ(text(page->summary_value("total_trades")), "50");
  release.set_value();  // the old load now returns its 400 deals...
  gt::pump(300);
  EXPECT_EQ(applied, 1);  // ...and is dropped
  EXPECT_EQ(text(page->summary_value("total_trades")), "50");
  EXPECT_EQ(page->trade_history()->size(), 50u);
}

TEST_F(ReportsViewTest, ExportsOfEveryFormatReadBack) {
  gt::ManualClock clock;
  term->deals = testsupport::simulated_year(400, clock.now());
  auto& p = open_page();
  const auto deals = loaded();
  const auto last30 = model::select_export_deals(deals, "30", "", "", clock.now());
  ASSERT_FALSE(last30.empty());

  std::vector<std::string> suggested;
  fs::path target;
  p.ask_save_path = [&](const QString& name, const QString& filter, const QString& suffix) {
    suggested.push_back(name.toStdString() + "|" + filter.toStdString() + "|" + suffix.toStdString());
    return QString::fromStdString(target.string());
  };
  auto export_as = [&](const char* format, const fs::path& path) {
    target = path;
    bool done = false;
    auto c = QObject::connect(&p, &ReportsFrame::export_finished, [&] { done = true; });
    p.findChild<QPushButton*>(QStringLiteral("export_") + QString::fromLatin1(format))->click();
    EXPECT_TRUE(gt::wait_until([&] { return done; }, 20000)) << format;
    QObject::disconnect(c);
    return text(p.export_status());
  };

  EXPECT_EQ(export_as("json", dir / "r.json"), "\u2705 Report saved to r.json");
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
  const std::string sheets = run("unzip -p '" + (dir / "r.xlsx").string() + "' 'xl/worksheets/*.xml'");
  EXPECT_NE(sheets.find(std::to_string(last30.back().ticket)), std::string::npos);

  EXPECT_EQ(export_as("pdf", dir / "r.pdf"), "\u2705 Report saved to r.pdf");
  EXPECT_EQ(gt::read_text(dir / "r.pdf").substr(0, 5), "%PDF-");
  EXPECT_NE(run("pdftotext '" + (dir / "r.pdf").string() + "' -").find(last30.back().symbol), std::string::npos);

  // All Time keeps every loaded deal.
  p.findChild<QRadioButton*>(QStringLiteral("period_all"))->click();
  export_as("json", dir / "all.json");
  EXPECT_EQ(common::load_json_file(dir / "all.json").doc["trades"].size(), 400u);

  // A custom range that is no range writes nothing and asks for no file.
  p.findChild<QRadioButton*>(QStringLiteral("period_custom"))->click();
  p.findChild<QLineEdit*>(QStringLiteral("date_from"))->setText(QStringLiteral("2026-02-30"));
  p.findChild<QLineEdit*>(QStringLiteral("date_to"))->setText(QStringLiteral("2026-03-10"));
  const auto asked = suggested.size();
  EXPECT_EQ(export_as("json", dir / "bad.json"),
            "\u274C Export failed: From date '2026-02-30' is not a date (YYYY-MM-DD)");
  EXPECT_EQ(suggested.size(), asked);
  EXPECT_FALSE(fs::exists(dir / "bad.json"));
  EXPECT_TRUE(p.export_status()->styleSheet().contains("#E74C3C"));

  // The whole To day counts.
  p.findChild<QLineEdit*>(QStringLiteral("date_from"))->setText(QStringLiteral("2026-03-01"));
  p.findChild<QLineEdit*>(QStringLiteral("date_to"))->setText(QStringLiteral("2026-03-09"));
  export_as("json", dir / "range.json");
  EXPECT_EQ(suggested.back(), "Corvantis_Report_2026-03-01_to_2026-03-09_20260310|JSON files (*.json)|json");
  EXPECT_EQ(common::load_json_file(dir / "range.json").doc["trades"].size(),
            model::select_export_deals(deals, "custom", "2026-03-01", "2026-03-09", clock.now()).size());

  // A file that cannot be written: the status tells why, in at most 50 characters.
  fs::create_directories(dir / "taken.csv");
  p.findChild<QRadioButton*>(QStringLiteral("period_all"))->click();
  const auto failed = export_as("csv", dir / "taken.csv");
  EXPECT_EQ(failed.rfind("\u274C Export failed: ", 0), 0u) << failed;
  EXPECT_LE(QString::fromStdString(failed).size(), QStringLiteral("\u274C Export failed: ").size() + 50);

  // Cancelling the save dialog changes nothing.
  target.clear();
  p.findChild<QPushButton*>(QStringLiteral("export_pdf"))->click();
  gt::pump(100);
  EXPECT_EQ(text(p.export_status()), failed);
}

TEST_F(ReportsViewTest, HistoryDialogFiltersTheLoadedTrades) {
  auto& p = open_page();
  const auto deals = loaded();
  p.findChild<QPushButton*>(QStringLiteral("view_history"))->click();
  auto* dialog = p.findChild<TradingHistoryDialog*>();
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Trading History"));
  EXPECT_EQ(text(dialog->count_label()), "400 trades");
  EXPECT_EQ(dialog->symbol_filter()->count(), 7);  // "All" and six pairs
  auto* table = dialog->table_model();
  for (int r = 1; r < table->rowCount(); ++r) ASSERT_GE(table->trade_at(r - 1).time, table->trade_at(r).time);

  auto expect_listed = [&](const std::function<bool(const model::ClosedDeal&)>& keep, const char* what) {
    int n = 0;
    double total = 0;
    for (const auto& d : deals)
      if (keep(d)) ++n, total += d.profit;
    EXPECT_EQ(text(dialog->count_label()), std::to_string(n) + (n == 1 ? " trade" : " trades")) << what;
    if (n) EXPECT_EQ(text(dialog->total_profit_label()), model::total_pl_text(total)) << what;
    EXPECT_EQ(dialog->shows_empty_notice(), n == 0) << what;
  };
  dialog->symbol_filter()->setCurrentText(QStringLiteral("EURUSD"));
  dialog->result_filter()->setCurrentText(QStringLiteral("Loss"));
  expect_listed([](const auto& d) { return d.symbol == "EURUSD" && d.profit < 0; }, "EURUSD losses");
  dialog->type_filter()->setCurrentText(QStringLiteral("SELL"));
  expect_listed([](const auto& d) { return d.symbol == "EURUSD" && d.profit < 0 && d.type == "SELL"; }, "sold");
  dialog->symbol_filter()->setCurrentText(QStringLiteral("All"));
  dialog->type_filter()->setCurrentText(QStringLiteral("All"));
  dialog->result_filter()->setCurrentText(QStringLiteral("All"));
  dialog->search_entry()->setText(QStringLiteral("TRAILING"));
  expect_listed([](const auto& d) { return d.comment.find("trailing") != std::string::npos; }, "search");
  dialog->search_entry()->setText(QStringLiteral("prof"));
  expect_listed([](const auto&) { return true; }, "a field name");
  dialog->search_entry()->setText(QStringLiteral("no such text"));
  expect_listed([](const auto&) { return false; }, "nothing");
  EXPECT_EQ(text(dialog->total_profit_label()), "Total P/L: +$0.00");
  EXPECT_TRUE(dialog->total_profit_label()->styleSheet().contains(BRAND_TEXT));

  // The dialog keeps the list it was opened with.
  term->deals.resize(20);
  refresh_and_wait();
  dialog->search_entry()->clear();
  EXPECT_EQ(text(dialog->count_label()), "400 trades");
  dialog->close();
}

TEST_F(ReportsViewTest, HistoryDialogBeforeAnyLoad) {
  TradingHistoryDialog dialog(nullptr, nullptr, nullptr);
  EXPECT_EQ(dialog.symbol_filter()->count(), 1);
  EXPECT_TRUE(dialog.shows_empty_notice());
  EXPECT_EQ(text(dialog.count_label()), "0 trades");
  EXPECT_EQ(text(dialog.total_profit_label()), "Total P/L: +$0.00");
}

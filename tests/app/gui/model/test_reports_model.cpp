// The Reports page's figures without widgets: loading the closing deals,
// the summary, the period table, symbol performance, the history filters and
// the export's selection, file name and JSON document.
#include "app/gui/model/reports_model.h"

#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "deals_terminal.h"
#include "platform/mt5/terminal.h"

using namespace corvantis;
using namespace corvantis::gui::model;

namespace {

common::TimePoint at(int y, int mo, int d, int h = 12, int mi = 0, int s = 0) {
  return common::from_local({y, mo, d, h, mi, s, 0});
}

ClosedDeal deal(double profit, common::TimePoint t, std::string symbol = "EURUSD", std::string type = "BUY") {
  static std::uint64_t ticket = 1000;
  ClosedDeal d;
  d.ticket = ++ticket;
  d.order = ticket + 7;
  d.symbol = std::move(symbol);
  d.type = std::move(type);
  d.volume = 0.1;
  d.price = 1.0845;
  d.profit = profit;
  d.set_time(t);
  return d;
}

// Deals one hour apart on 2024-03-05 from 09:00, with the given profits.
std::vector<ClosedDeal> day_of(std::initializer_list<double> profits) {
  std::vector<ClosedDeal> out;
  int hour = 9;
  for (double p : profits) out.push_back(deal(p, at(2024, 3, 5, hour++)));
  return out;
}

std::string text_of(const SummaryTexts& texts, const std::string& key) {
  for (const auto& [k, v] : texts)
    if (k == key) return v;
  return "<missing " + key + ">";
}

}  // namespace

TEST(ReportsSummary, FiguresAndTheirTexts) {
  struct Case {
    const char* name;
    std::vector<ClosedDeal> deals;
    std::optional<AccountFigures> account;
    std::vector<std::pair<std::string, std::string>> expected;
  } cases[] = {
      {"only winners, no account record", day_of({10, 5}), std::nullopt,
       {{"total_trades", "2"}, {"win_rate", "100.0%"}, {"net_profit", "$15.00"}, {"profit_factor", "\u221e"},
        {"avg_win", "$7.50"}, {"avg_loss", "$0.00"}, {"max_drawdown", "0.0%"}, {"initial_balance", "$9,985.00"},
        {"final_balance", "$10,000.00"}, {"total_return", "0.2%"}, {"period", "03/05 - 03/05/24"}}},
      {"only losers", day_of({-2.5, -1}), AccountFigures{1000, 990},
       {{"win_rate", "0.0%"}, {"net_profit", "-$3.50"}, {"profit_factor", "0.00"}, {"avg_win", "$0.00"},
        {"avg_loss", "$1.75"}, {"final_balance", "$990.00"}}},
      {"only zero profits", day_of({0, 0}), std::nullopt,
       {{"win_rate", "0.0%"}, {"profit_factor", "\u221e"}, {"avg_win", "$0.00"}, {"avg_loss", "$0.00"}, {"sharpe", "0.00"}}},
      {"a single trade", day_of({12}), std::nullopt, {{"sharpe", "0.00"}, {"win_rate", "100.0%"}}},
      {"equal profits", day_of({0.1, 0.1, 0.1}), AccountFigures{3, 3}, {{"sharpe", "0.00"}}},
      {"sharpe of three returns", day_of({10, -5, 20}), AccountFigures{1000, 1000},
       {{"sharpe", "10.51"}, {"win_rate", "66.7%"}, {"profit_factor", "6.00"}}},
      {"rise, fall, higher rise", day_of({100, -220, 500}), AccountFigures{1000, 1000}, {{"max_drawdown", "20.0%"}}},
      {"net profit equal to the balance", day_of({30, 20}), AccountFigures{50, 50},
       {{"initial_balance", "$0.00"}, {"total_return", "0.0%"}}},
      {"balance of zero", day_of({30, -20}), AccountFigures{0, 0},
       {{"sharpe", "0.00"}, {"max_drawdown", "66.7%"}, {"total_return", "-100.0%"}}},
      {"thousands", day_of({12345.5, 1000}), AccountFigures{100000, 101234.567},
       {{"net_profit", "$13,345.50"}, {"final_balance", "$101,234.57"}, {"avg_win", "$6,672.75"}}},
  };
  for (const auto& c : cases) {
    const auto texts = compute_trade_history_stats(c.deals, c.account).texts();
    for (const auto& [key, text] : c.expected) EXPECT_EQ(text_of(texts, key), text) << c.name << " / " << key;
  }
}

TEST(ReportsSummary, CurveFollowsTimeWhilePeriodFollowsTheLoadedOrder) {
  // Returned newest first: in time order the curve rises to 1100 and falls
  // back to 1000 (9.1 %); in the loaded order it would fall first (10.0 %).
  const std::vector<ClosedDeal> deals = {deal(-100, at(2024, 3, 28)), deal(100, at(2024, 1, 5))};
  const auto s = compute_trade_history_stats(deals, AccountFigures{1000, 1000});
  const auto texts = s.texts();
  EXPECT_EQ(text_of(texts, "max_drawdown"), "9.1%");
  EXPECT_EQ(text_of(texts, "period"), "03/28 - 01/05/24");
  std::vector<std::string> keys;
  for (const auto& [k, v] : texts) keys.push_back(k);
  EXPECT_EQ(keys, std::vector<std::string>(SUMMARY_KEYS.begin(), SUMMARY_KEYS.end()));
}

TEST(ReportsSummary, NoDataTexts) {
  const auto texts = no_data_texts("MT5 not connected");
  const std::pair<const char*, const char*> expected[] = {
      {"total_trades", "0"}, {"win_rate", "0%"},        {"net_profit", "$0.00"},     {"profit_factor", "0.00"},
      {"avg_win", "$0.00"},  {"avg_loss", "$0.00"},     {"max_drawdown", "0%"},      {"sharpe", "0.00"},
      {"initial_balance", "$0.00"}, {"final_balance", "$0.00"}, {"total_return", "0%"}, {"period", "MT5 not connected"}};
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_STREQ(texts[i].first, expected[i].first);
    EXPECT_EQ(texts[i].second, expected[i].second);
  }
}

TEST(ReportsPeriods, RowsPerDayWeekAndMonth) {
  const auto one_day = period_rows(day_of({10.0, -4.5, 0.0}), PeriodView::Daily);
  ASSERT_EQ(one_day.size(), 1u);
  EXPECT_EQ(one_day[0].texts(), (std::array<std::string, 6>{"2024-03-05", "3", "1", "1", "$5.50", "33%"}));
  EXPECT_EQ(period_rows(day_of({1, 0, 0, 0, 0, 0, 0, 0}), PeriodView::Daily)[0].texts()[5], "12%");
  EXPECT_EQ(period_rows(day_of({1, 1, -1}), PeriodView::Daily)[0].texts()[5], "67%");
  EXPECT_EQ(period_rows(day_of({-4, -0.5}), PeriodView::Daily)[0].texts()[4], "-$4.50");
  EXPECT_EQ(period_rows(day_of({4.5, -4.5}), PeriodView::Daily)[0].texts()[4], "$0.00");
  EXPECT_EQ(period_rows(day_of({1500, 1}), PeriodView::Daily)[0].texts()[4], "$1,501.00");

  // 2025-01-01 is a Wednesday: its week began on Monday 2024-12-30.
  const std::vector<ClosedDeal> turn = {deal(1, at(2024, 12, 29, 23)), deal(2, at(2024, 12, 30, 0, 0, 1)),
                                        deal(3, at(2025, 1, 1, 9)), deal(4, at(2025, 1, 5, 22))};
  auto keys = [](const std::vector<PeriodRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.key + "=" + std::to_string(r.stats.trades));
    return out;
  };
  EXPECT_EQ(keys(period_rows(turn, PeriodView::Weekly)), (std::vector<std::string>{"2024-12-30=3", "2024-12-23=1"}));
  EXPECT_EQ(keys(period_rows(turn, PeriodView::Monthly)), (std::vector<std::string>{"2025-01=2", "2024-12=2"}));
  EXPECT_EQ(keys(period_rows(turn, PeriodView::Daily)),
            (std::vector<std::string>{"2025-01-05=1", "2025-01-01=1", "2024-12-30=1", "2024-12-29=1"}));
  EXPECT_EQ(parse_period_view("Daily"), PeriodView::Daily);
  EXPECT_EQ(parse_period_view("Weekly"), PeriodView::Weekly);
  EXPECT_EQ(parse_period_view("Yearly"), PeriodView::Monthly);

  std::vector<ClosedDeal> forty;
  for (int d = 0; d < 40; ++d) forty.push_back(deal(1, at(2024, 1, 1) + std::chrono::hours(24 * d)));
  const auto rows = period_rows(forty, PeriodView::Daily);
  ASSERT_EQ(rows.size(), 30u);
  EXPECT_EQ(rows.front().key, "2024-02-09");
  EXPECT_EQ(rows.back().key, "2024-01-11");
}

TEST(ReportsPerformance, SymbolsBestWorstAndStreaks) {
  // Loaded out of time order; in time order the profits run
  // +10, 0, +5, -3, 0, -2, +1.
  const std::vector<ClosedDeal> deals = {
      deal(-2, at(2024, 3, 6), "CADJPY"), deal(10, at(2024, 3, 1), "AUDUSD"), deal(0, at(2024, 3, 2), "CADJPY"),
      deal(5, at(2024, 3, 3), "CADJPY"),  deal(1, at(2024, 3, 7), "NZDUSD"),  deal(-3, at(2024, 3, 4), "AUDUSD"),
      deal(0, at(2024, 3, 5), "NZDUSD"),
  };
  const auto p = compute_performance(deals);
  std::vector<std::array<std::string, 4>> rows;
  for (const auto& s : p.symbols) rows.push_back(s.texts());
  EXPECT_EQ(rows, (std::vector<std::array<std::string, 4>>{{"AUDUSD", "2 trades", "$7.00", "50% win"},
                                                           {"CADJPY", "3 trades", "$3.00", "33% win"},
                                                           {"NZDUSD", "2 trades", "$1.00", "50% win"}}));
  EXPECT_EQ(p.best_trade, "AUDUSD +$10.00");
  EXPECT_EQ(p.worst_trade, "AUDUSD -$3.00");
  EXPECT_EQ(p.best_win_streak, 2);
  EXPECT_EQ(p.worst_loss_streak, 2);

  // Ties: the first of the highest is best, the last of the lowest worst;
  // equal totals keep the order of first appearance.
  const auto tie = compute_performance({deal(5, at(2024, 3, 1), "GBPUSD"), deal(-5, at(2024, 3, 2), "EURUSD"),
                                        deal(5, at(2024, 3, 3), "EURUSD"), deal(-5, at(2024, 3, 4), "GBPUSD")});
  EXPECT_EQ(tie.best_trade, "GBPUSD +$5.00");
  EXPECT_EQ(tie.worst_trade, "GBPUSD -$5.00");
  EXPECT_EQ(tie.symbols[0].symbol, "GBPUSD");
  EXPECT_EQ(tie.symbols[1].texts()[2], "$0.00");

  const auto single = compute_performance({deal(5, at(2024, 3, 1))});
  EXPECT_EQ(single.symbols[0].texts(), (std::array<std::string, 4>{"EURUSD", "1 trade", "$5.00", "100% win"}));
  EXPECT_EQ(single.best_trade, "EURUSD +$5.00");
  EXPECT_EQ(single.worst_trade, "EURUSD $5.00");
  EXPECT_EQ(single.best_win_streak, 1);
  EXPECT_EQ(single.worst_loss_streak, 0);

  // A best trade that lost says so without a plus sign.
  EXPECT_EQ(compute_performance({deal(-3, at(2024, 3, 1)), deal(-4, at(2024, 3, 2))}).best_trade, "EURUSD -$3.00");

  SymbolPerformance rate{"X", 8, -2.5, 5};
  EXPECT_EQ(rate.texts()[3], "62% win");
  EXPECT_EQ(rate.texts()[2], "-$2.50");
  rate.wins = 7;
  rate.profit = 1234.5;
  EXPECT_EQ(rate.texts()[3], "88% win");
  EXPECT_EQ(rate.texts()[2], "$1,234.50");
  EXPECT_TRUE(compute_performance({}).symbols.empty());
}

TEST(ReportsHistory, FiltersCombineAndSearchTheWholeRecord) {
  std::vector<ClosedDeal> deals = {
      deal(12.5, at(2024, 3, 1, 9, 30), "EURUSD", "BUY"), deal(-4, at(2024, 3, 2), "EURUSD", "SELL"),
      deal(0, at(2024, 3, 3), "GBPUSD", "SELL"),          deal(-1.5, at(2024, 3, 4), "GBPUSD", "BUY"),
  };
  deals[1].comment = "Trailing stop hit";
  auto listed = [&](TradeHistoryFilter f) {
    std::vector<int> out;
    for (std::size_t i = 0; i < deals.size(); ++i)
      if (passes_filter(deals[i], lower_ascii(to_search_text(deals[i])), f)) out.push_back(static_cast<int>(i));
    return out;
  };
  struct Case {
    TradeHistoryFilter filter;
    std::vector<int> expected;
  } cases[] = {
      {{}, {0, 1, 2, 3}},
      {{"EURUSD", "All", "Loss", ""}, {1}},
      {{"All", "SELL", "All", ""}, {1, 2}},
      {{"All", "All", "Profit", ""}, {0}},
      {{"All", "All", "Loss", ""}, {1, 3}},
      {{"All", "All", "All", "symbol"}, {0, 1, 2, 3}},
      {{"All", "All", "All", "prof"}, {0, 1, 2, 3}},
      {{"All", "All", "All", "BUY"}, {0, 3}},
      {{"All", "All", "All", "TRAILING"}, {1}},
      {{"All", "All", "All", "2024-03-01 09:30"}, {0}},
      {{"All", "All", "All", "12.5"}, {0}},
      {{"All", "All", "All", " buy"}, {}},
      {{"GBPUSD", "BUY", "Loss", "gbp"}, {3}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(listed(c.filter), c.expected) << c.filter.symbol << "/" << c.filter.trade_type << "/" << c.filter.result
                                            << "/'" << c.filter.search << "'";
  EXPECT_EQ(distinct_symbols(deals), (std::vector<std::string>{"EURUSD", "GBPUSD"}));

  ClosedDeal row = deal(-2.5, at(2024, 3, 1, 9, 30, 59), "EURUSD", "SELL");
  row.ticket = 123456;
  row.swap = -0.35;
  row.comment = "Corvantis \u00e9t\u00e9 trailing stop hit";
  EXPECT_EQ(history_row_texts(row), (std::array<std::string, 9>{"123456", "2024-03-01 09:30", "EURUSD", "SELL", "0.10",
                                                                "1.08450", "-$2.50", "-$0.35", "Corvantis \u00e9t\u00e9 traili"}));
  EXPECT_EQ(total_pl_text(-8.2), "Total P/L: -$8.20");
  EXPECT_EQ(total_pl_text(1234), "Total P/L: +$1,234.00");
}

TEST(ReportsExport, PeriodsCutOffsAndCustomRanges) {
  const auto now = at(2024, 3, 5, 9);
  const std::vector<ClosedDeal> deals = {
      deal(1, at(2024, 3, 4, 10)),  deal(2, at(2024, 3, 4, 8)),       deal(3, at(2024, 3, 4, 9)),
      deal(4, at(2023, 3, 1)),      deal(5, at(2024, 3, 5, 23, 59)),  deal(6, at(2024, 3, 6, 0)),
      deal(7, at(2024, 2, 29, 23, 59, 59)),
  };
  auto profits = [&](const std::string& period, const std::string& from = "", const std::string& to = "") {
    std::vector<double> out;
    for (const auto& d : select_export_deals(deals, period, from, to, now)) out.push_back(d.profit);
    return out;
  };
  EXPECT_EQ(profits("1"), (std::vector<double>{1, 3, 5, 6}));  // the last 24 hours, the cut-off included
  EXPECT_EQ(profits("365"), (std::vector<double>{1, 2, 3, 5, 6, 7}));
  EXPECT_EQ(profits("all"), (std::vector<double>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(profits("custom", "2024-03-01", "2024-03-05"), (std::vector<double>{1, 2, 3, 5}));
  EXPECT_EQ(profits("custom", "2024-3-4", "2024-3-4"), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(profits("custom", "2024-03-06", "2024-03-01"), std::vector<double>{});

  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"2024-02-30", "2024-03-01"}, {"2024-03-01", "24-03-01"}, {"2024/03/01", "2024-03-02"},
           {"2024-03-01 ", "2024-03-02"}, {"2024-003-01", "2024-03-02"}, {"2024-03-01", "2024-13-01"}})
    EXPECT_THROW(select_export_deals(deals, "custom", from, to, now), std::invalid_argument) << from << " " << to;
  EXPECT_THROW(select_export_deals(deals, "weekly", "", "", now), std::invalid_argument);
  EXPECT_TRUE(parse_report_date("2024-02-29").has_value());
  EXPECT_FALSE(parse_report_date("2023-02-29").has_value());

  EXPECT_EQ(suggested_report_name("30", "", "", now), "Corvantis_Report_Last30Days_20240305");
  EXPECT_EQ(suggested_report_name("1", "", "", now), "Corvantis_Report_Last1Day_20240305");
  EXPECT_EQ(suggested_report_name("all", "", "", now), "Corvantis_Report_AllTime_20240305");
  EXPECT_EQ(suggested_report_name("custom", "", "", now), "Corvantis_Report__to__20240305");
  EXPECT_EQ(suggested_report_name("custom", "2024-03-01", "../../etc/x", now), "Corvantis_Report_2024-03-01_to__20240305");
}

TEST(ReportsExport, JsonDocumentByteForByte) {
  std::vector<ClosedDeal> deals = {deal(10.0, at(2024, 3, 5, 9, 30)), deal(-2.5, at(2024, 3, 4, 17, 5, 9), "XAU\u20ACUSD", "SELL")};
  deals[0].ticket = 101;
  deals[1].ticket = 102;
  deals[1].volume = 1.0;
  OrderedJson summary = {{"total_trades", 2}, {"win_rate", 50.0}, {"net_profit", 7.5},
                         {"profit_factor", std::numeric_limits<double>::infinity()}};
  EXPECT_EQ(report_json_text(report_json_document(deals, summary)),
            "{\n"
            "  \"summary\": {\n"
            "    \"total_trades\": 2,\n"
            "    \"win_rate\": 50.0,\n"
            "    \"net_profit\": 7.5,\n"
            "    \"profit_factor\": Infinity\n"
            "  },\n"
            "  \"trades\": [\n"
            "    {\n"
            "      \"ticket\": 101,\n"
            "      \"symbol\": \"EURUSD\",\n"
            "      \"type\": \"BUY\",\n"
            "      \"volume\": 0.1,\n"
            "      \"profit\": 10.0,\n"
            "      \"time\": \"2024-03-05T09:30:00\"\n"
            "    },\n"
            "    {\n"
            "      \"ticket\": 102,\n"
            "      \"symbol\": \"XAU\\u20acUSD\",\n"
            "      \"type\": \"SELL\",\n"
            "      \"volume\": 1.0,\n"
            "      \"profit\": -2.5,\n"
            "      \"time\": \"2024-03-04T17:05:09\"\n"
            "    }\n"
            "  ]\n"
            "}");
  OrderedJson zeros = {{"total_trades", 0}, {"win_rate", 0}, {"net_profit", 0}, {"profit_factor", 0}};
  EXPECT_EQ(report_json_text(report_json_document({}, zeros)),
            "{\n  \"summary\": {\n    \"total_trades\": 0,\n    \"win_rate\": 0,\n    \"net_profit\": 0,\n"
            "    \"profit_factor\": 0\n  },\n  \"trades\": []\n}");
}

class ReportsLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock = std::make_shared<common::ManualTimeSource>(at(2024, 6, 18, 12));
    common::set_time_source(clock);
    term = std::make_shared<testsupport::DealsTerminal>();
    mt5::set_terminal(term);
  }
  void TearDown() override {
    mt5::reset_terminal();
    common::set_time_source(nullptr);
  }
  std::shared_ptr<common::ManualTimeSource> clock;
  std::shared_ptr<testsupport::DealsTerminal> term;
};

TEST_F(ReportsLoadTest, KeepsClosingDealsInTheTerminalsOrder) {
  auto make = [](std::uint64_t ticket, int entry, int type, const char* comment) {
    mt5::TradeDeal d;
    d.ticket = ticket;
    d.order = ticket * 10;
    d.entry = entry;
    d.type = type;
    d.symbol = "EURUSD.m";
    d.volume = 0.2;
    d.price = 1.1;
    d.profit = 3.25;
    d.swap = -0.1;
    d.commission = -0.7;
    d.time = 1718000000;
    d.comment = comment;
    return d;
  };
  term->deals = {make(5, mt5::DEAL_ENTRY_OUT, mt5::DEAL_TYPE_SELL, "tp"), make(1, mt5::DEAL_ENTRY_IN, 0, ""),
                 make(2, mt5::DEAL_ENTRY_OUT, mt5::DEAL_TYPE_BUY, ""), make(3, mt5::DEAL_ENTRY_INOUT, 0, ""),
                 make(4, mt5::DEAL_ENTRY_OUT_BY, 0, "")};
  term->account = testsupport::account_with(5000, 5100);
  const auto load = load_closed_deals();
  ASSERT_TRUE(load.ok);
  ASSERT_EQ(load.deals.size(), 2u);
  EXPECT_EQ(load.deals[0].ticket, 5u);
  EXPECT_EQ(load.deals[0].type, "SELL");
  EXPECT_EQ(load.deals[0].order, 50u);
  EXPECT_EQ(load.deals[0].comment, "tp");
  EXPECT_EQ(load.deals[1].type, "BUY");
  EXPECT_EQ(load.deals[1].swap, -0.1);
  EXPECT_EQ(load.deals[1].time, common::from_seconds(1718000000));
  EXPECT_EQ(load.deals[1].local.hour, common::to_local(common::from_seconds(1718000000)).hour);
  ASSERT_TRUE(load.account);
  EXPECT_EQ(load.account->equity, 5100);
  ASSERT_TRUE(term->last_filter);
  EXPECT_EQ(*term->last_filter->date_to, clock->now());
  EXPECT_EQ(*term->last_filter->date_from, clock->now() - std::chrono::hours(24 * 365));
}

TEST_F(ReportsLoadTest, FailuresBecomeThePeriodMessage) {
  term->connects = false;
  EXPECT_EQ(load_closed_deals().message, "MT5 not connected");
  term->connects = true;
  term->fail_with = std::string(70, 'x');
  const auto failed = load_closed_deals();
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.message, "Error: " + std::string(50, 'x'));
  term->fail_with.clear();
  const auto none = load_closed_deals();  // no deals and no account record
  EXPECT_TRUE(none.ok);
  EXPECT_TRUE(none.deals.empty());
  EXPECT_FALSE(none.account);
  mt5::set_terminal(nullptr);
  EXPECT_EQ(load_closed_deals().message, "MT5 not available");
}

TEST_F(ReportsLoadTest, ASimulatedYear) {
  term->deals = testsupport::simulated_year(300, clock->now());
  const auto load = load_closed_deals();
  ASSERT_EQ(load.deals.size(), 300u);
  const auto texts = compute_trade_history_stats(load.deals, load.account).texts();
  EXPECT_EQ(text_of(texts, "total_trades"), "300");
  EXPECT_LE(period_rows(load.deals, PeriodView::Daily).size(), 30u);
  EXPECT_EQ(compute_performance(load.deals).symbols.size(), 6u);
}

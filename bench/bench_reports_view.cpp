// The Reports page's figures over a year of 5,000 trades (what the page
// computes after each load), the history dialog's search over them, and
// the settings analyzer's full validation of a trading section.
#include <algorithm>
#include <cmath>
#include <random>

#include <benchmark/benchmark.h>

#include "app/common/time.h"
#include "app/gui/model/reports_model.h"
#include "app/gui/model/settings_analyzer.h"

using namespace corvantis;
using common::Money;
using namespace corvantis::gui::model;

namespace {

// Builds `n` trades with the oldest exit first. The fixed seed makes ages and profits repeat from
// run to run with the same standard library. Zero gives an empty list; a negative `n` must not be
// passed, as it would turn into a huge vector size.
std::vector<Trade> year_of_trades(int n) {
  static const char* const symbols[] = {"EURUSD", "GBPUSD", "USDJPY", "AUDUSD", "USDCAD", "EURGBP", "NZDUSD", "USDCHF"};
  std::mt19937 rng(11);
  std::uniform_int_distribution<long long> ago(60, 365LL * 86400);
  std::normal_distribution<double> pnl(3.0, 20.0);
  // Read once, so all exits are measured back from the same instant. The calendar dates still move
  // with the day of the run, although the ages do not.
  const auto now = common::now();
  std::vector<long long> seconds(n);
  for (auto& s : seconds) s = ago(rng);
  // Ages are sorted from largest to smallest because they are subtracted from `now` below: ages
  // 300, 200, 100 give exits in rising time order.
  std::sort(seconds.begin(), seconds.end(), std::greater<>());
  std::vector<Trade> trades(n);
  for (int i = 0; i < n; ++i) {
    Trade& t = trades[i];
    t.ticket = 100000 + i;
    t.symbol = symbols[i % 8];
    // Eight symbols and two sides share the parity of `i`, so each symbol keeps one side: EURUSD
    // (0, 8, 16) is always SELL and GBPUSD (1, 9, 17) always BUY.
    t.trade_type = i % 2 ? "BUY" : "SELL";
    t.volume = 0.01 * (1 + i % 10);
    t.entry_price = 1.08452;
    t.exit_price = 1.08502;
    // Rounded to whole cents before the conversion: 3.14159 becomes 314.159, then 314, then 3.14.
    t.profit = Money::from_dollars(std::round(pnl(rng) * 100) / 100);
    t.commission = Money::from_dollars(-0.7);
    t.comment = "Corvantis TP";
    t.exit_time = now - std::chrono::seconds(seconds[i]);
    t.entry_time = t.exit_time - std::chrono::minutes(40);
  }
  return trades;
}

// Summary cards, the daily table and the performance tab: the work done on
// the GUI thread when a load arrives.
void BM_ReportsPageFiguresYearOf5000(benchmark::State& state) {
  PeriodBooks books;
  books.trades = year_of_trades(5000);
  // Balances are given in cents: 2500000 is 25,000 dollars and 2512000 is 25,120. Both are
  // constants, not sums over the generated trades.
  books.initial_balance = Money::from_cents(2500000);
  books.final_balance = Money::from_cents(2512000);
  // A reference, so the rows and the performance figures read the same trades as the stats,
  // without a copy.
  const auto& deals = books.trades;
  for (auto _ : state) {
    auto texts = compute_trade_history_stats(books).texts();
    auto daily = period_rows(deals, PeriodView::Daily);
    auto perf = compute_performance(deals);
    benchmark::DoNotOptimize(texts);
    benchmark::DoNotOptimize(daily);
    benchmark::DoNotOptimize(perf);
  }
}
BENCHMARK(BM_ReportsPageFiguresYearOf5000)->Unit(benchmark::kMillisecond);

void BM_WeeklyAndMonthlyTablesYearOf5000(benchmark::State& state) {
  // Built before the loop, so generating and sorting the trades is not timed.
  const auto deals = year_of_trades(5000);
  for (auto _ : state) {
    auto weekly = period_rows(deals, PeriodView::Weekly);
    auto monthly = period_rows(deals, PeriodView::Monthly);
    benchmark::DoNotOptimize(weekly);
    benchmark::DoNotOptimize(monthly);
  }
}
BENCHMARK(BM_WeeklyAndMonthlyTablesYearOf5000)->Unit(benchmark::kMillisecond);

// One keystroke in the history dialog's search: every deal's text checked.
void BM_HistorySearchKeystroke5000(benchmark::State& state) {
  const auto deals = year_of_trades(5000);
  std::vector<std::string> texts;
  // Lowered once, outside the timed loop. `texts[i]` must stay the text of `deals[i]`, since the
  // loop pairs them by index.
  for (const auto& d : deals) texts.push_back(lower_ascii(to_search_text(d)));
  TradeHistoryFilter filter;
  // Lower case, like the prepared texts. Among the symbols only USDJPY contains it, at `i % 8 ==
  // 2`, which is 625 of the 5,000 deals.
  filter.search = "usdj";
  for (auto _ : state) {
    int n = 0;
    for (std::size_t i = 0; i < deals.size(); ++i) n += passes_filter(deals[i], texts[i], filter);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_HistorySearchKeystroke5000)->Unit(benchmark::kMicrosecond);

// What the analyzer dialog computes when it opens: recommendation, the 25
// rules and the health score.
void BM_AnalyzerFullValidation(benchmark::State& state) {
  // Parsed once up front, so the timing covers the analyzer and not the JSON parser.
  const auto settings = OrderedJson::parse(R"({
    "trading_mode": "hybrid", "auto_mode_switch": true, "circuit_breaker_enabled": true, "failure_threshold": 5,
    "risk_per_trade": 2.0, "max_daily_loss": 3.0, "max_trades_per_day": 20, "max_positions": 8,
    "max_positions_per_pair": 3, "min_lot_size": 0.1, "max_lot_size": 0.5, "sl_atr_multiplier": 2.0,
    "tp_atr_multiplier": 3.0, "min_stop_pips": 8, "max_stop_pips": 25, "emergency_sl_pips": 20,
    "enable_trailing": true, "trailing_start": 6, "trailing_distance": 3, "enable_breakeven": true,
    "breakeven_trigger": 4, "breakeven_lock": 1, "enable_partial_close": true, "partial_close_pct": 50,
    "partial_trigger": 8, "enable_profit_lock": true, "ml_enabled": true, "ml_confidence_threshold": 55,
    "ml_high_confidence": 70, "ml_only_threshold": 75, "adaptive_sizing_enabled": true, "base_risk_percent": 1.5,
    "min_risk_percent": 1.0, "max_risk_percent": 2.5, "drawdown_protection": true, "news_filter_enabled": true,
    "news_blackout_before": 30, "news_blackout_after": 30})");
  for (auto _ : state) {
    // A new analyzer in each pass, so its construction is timed too and no state held in the
    // object carries over to the next pass.
    SettingsAnalyzer analyzer;
    auto rec = analyzer.get_recommended_settings(10000);
    auto issues = analyzer.validate_settings(settings, 10000);
    auto health = analyzer.get_health_score(settings, 10000);
    benchmark::DoNotOptimize(rec);
    benchmark::DoNotOptimize(issues);
    benchmark::DoNotOptimize(health);
  }
}
BENCHMARK(BM_AnalyzerFullValidation)->Unit(benchmark::kMicrosecond);

}  // namespace

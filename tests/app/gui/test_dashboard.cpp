// The dashboard, its manual order window, the link other views reach its
// engine through, and the position window, on the offscreen platform with
// the real engine on the simulated terminal; and the dashboard's text rules
// as tables.
#include <atomic>
#include <future>
#include <thread>

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "support/simulated_broker.h"
#include "support/waiting_secret_store.h"
#include "app/common/setting_keys.h"
#include "app/common/pytext.h"
#include "app/gui/dialogs/manual_trade_dialog.h"
#include "app/gui/dialogs/position_dialog.h"
#include "app/gui/model/trading_section.h"
#include "app/gui/pages/dashboard.h"
#include "app/gui/pages/dashboard_text.h"
#include "app/gui/shell/corvantis_app.h"
#include "app/gui/shell/engine_access.h"
#include "app/gui/shell/utils.h"
#include "app/gui/shell/widget_kit.h"
#include "app/ledger/books.h"
#include "app/trading/accounts/multi_account_manager.h"
#include "app/trading/config/config_manager.h"
#include "app/trading/engine/engine.h"
#include "app/trading/signals/imports.h"
#include "gui_test_support.h"
#include "off_gui_terminal.h"
#include "platform/mt5/simulated_terminal.h"
#include "platform/secrets/secret_store.h"
#include "support/forwarding_terminal.h"
#include "support/local_http_server.h"
#include "account_server_client/account_server_client.h"

using namespace corvantis;
using namespace corvantis::gui;
using namespace corvantis::gui::testing;
using common::OrderedJson;

namespace {

using Scan = std::vector<std::pair<std::string, trading::ScannerSymbolData>>;

// One pair's scanner line; indicators only when some are given.
trading::ScannerSymbolData scan_line(double bid, double ask, std::optional<double> rsi = std::nullopt,
                                     double atr = 0, std::string trend = "", std::string hint = "",
                                     std::optional<double> cooldown = std::nullopt) {
  trading::ScannerSymbolData d;
  d.bid = bid;
  d.ask = ask;
  d.cooldown_minutes = cooldown;
  if (rsi || atr != 0 || !trend.empty() || !hint.empty())
    d.indicators = trading::QuickIndicators{rsi.value_or(0), atr, std::move(trend), 0, std::move(hint)};
  return d;
}

// ---------------------------------------------------------------------------
// Text rules

TEST(DashboardText, TradeEventsBecomeOneLineWithTheirTagAndToast) {
  struct Case {
    const char* event;
    const char* line;
    const char* tag;
    const char* toast;  // "" for none
  };
  const Case cases[] = {
      {"{}", "✅ EXECUTED: TRADE UNKNOWN (0.01 lots) [0%]", "trade", "Trade: TRADE UNKNOWN (0.01 lots)"},
      {R"({"type":"signal_generated","symbol":"EURUSD","action":"BUY","confidence":0.72,"entry":1.5})",
       "🟢 ML Signal: EURUSD BUY @ 1.50000 | Conf: 72%", "signal", ""},
      {R"({"type":"signal_generated","symbol":"EURUSD","action":"SELL","confidence":72,"entry":1.5,"regime":"trending"})",
       "🔴 ML Signal: EURUSD SELL @ 1.50000 | Conf: 72% | Regime: trending", "signal", ""},
      // A signal no model made is not called a model's.
      {R"({"type":"signal_generated","symbol":"EURUSD","action":"BUY","confidence":0.72,"entry":1.5,"signal_source":"technical"})",
       "🟢 Technical Signal: EURUSD BUY @ 1.50000 | Conf: 72%", "signal", ""},
      {R"({"type":"signal_rejected","symbol":"GBPUSD","action":"BUY","confidence":1})",
       "⚠️ GBPUSD BUY rejected (100%): Risk check failed", "warning", ""},
      {R"({"type":"position_modified","ticket":42,"symbol":"GBPUSD","new_sl":1.25})",
       "✏️ #42 GBPUSD: Modified (SL: 1.25000)", "trade", ""},
      {R"j({"type":"position_modified","ticket":42,"symbol":"GBPUSD","reason":"Breakeven after Trailing stop (x)"})j",
       "🔒 #42 GBPUSD: Breakeven after Trailing stop (x)", "trade", ""},
      {R"j({"type":"position_modified","ticket":7,"symbol":"X","reason":"Trailing stop (3 pips)","new_sl":0})j",
       "📈 #7 X: Trailing stop (3 pips)", "trade", ""},
      {R"({"type":"partial_close","ticket":9,"symbol":"USDJPY","volume":0.05})",
       "📉 #9 USDJPY: Partial close 0.05 lots (Partial close)", "trade", ""},
      {R"({"type":"position_closed","ticket":5,"symbol":"EURUSD","price":1.1,"volume":0.1,"profit":0})",
       "✅ #5 EURUSD closed @ 1.10000 (0.10 lots) P/L: +$0.00", "trade", ""},
      {R"({"type":"position_closed","ticket":5,"symbol":"EURUSD","price":1.1,"volume":0.1,"profit":-0.99})",
       "❌ #5 EURUSD closed @ 1.10000 (0.10 lots) P/L: -$0.99", "trade", ""},
      {R"({"type":"position_closed","ticket":5,"symbol":"EURUSD","price":1.1,"volume":0.1,"profit":-1})",
       "❌ #5 EURUSD closed @ 1.10000 (0.10 lots) P/L: -$1.00", "trade", "Position closed: EURUSD -$1.00"},
      // A close the engine did not send says what made it.
      {R"({"type":"position_closed","ticket":5,"symbol":"EURUSD","price":1.09,"volume":0.1,"profit":-10.5,"closed_by":"its stop loss"})",
       "❌ #5 EURUSD closed by its stop loss @ 1.09000 (0.10 lots) P/L: -$10.50", "trade",
       "Position closed: EURUSD -$10.50"},
      // A loss too small to show is no loss.
      {R"({"type":"position_closed","ticket":5,"symbol":"EURUSD","price":1.1,"volume":0.1,"profit":-0.001})",
       "✅ #5 EURUSD closed @ 1.10000 (0.10 lots) P/L: +$0.00", "trade", ""},
      // A part of a position is no closed position; yen pairs keep their three digits.
      {R"({"type":"position_closed","ticket":6,"symbol":"USDJPY","price":148.512,"volume":0.05,"profit":12.5,"remaining_volume":0.05})",
       "📉 #6 USDJPY partly closed @ 148.512 (0.05 lots, 0.05 lots still open) P/L: +$12.50", "trade",
       "Partial close: USDJPY 0.05 lots +$12.50"},
      {R"({"type":"loss_limit_close","ticket":3,"symbol":"EURUSD","profit":0})",
       "🛑 #3 EURUSD LOSS LIMIT: Loss limit (P/L: +$0.00)", "warning", "Loss limit: EURUSD +$0.00"},
      {R"({"type":"reversal","action":"SELL","symbol":"EURUSD","volume":0.2,"confidence":0.8})",
       "🔄 REVERSAL SELL EURUSD (0.20 lots) [80%]", "trade", "Reversal: SELL EURUSD (0.20 lots)"},
      {R"({"type":"trade_executed","action":"BUY","symbol":"EURUSD","volume":0.1,"entry":1.1,"sl":1.09,"confidence":0.7})",
       "✅ EXECUTED: BUY EURUSD @ 1.10000 (0.10 lots) [70%]", "trade", "Trade: BUY EURUSD (0.10 lots)"},
      {R"({"type":"trade_executed","action":"BUY","symbol":"EURUSD","volume":0.1,"entry":1.1,"sl":1.09,"tp":1.12})",
       "✅ EXECUTED: BUY EURUSD @ 1.10000 | Vol: 0.10 | SL: 1.09000 | TP: 1.12000", "trade",
       "Trade: BUY EURUSD (0.10 lots)"},
      // A signal waiting for its confirmation traded nothing; a hedge says its own side and lots.
      {R"j({"type":"signal_pending_confirmation","action":"BUY","symbol":"EURUSD","reason":"Pending confirmation (2/3 bars)"})j",
       "⏳ EURUSD BUY waits for confirmation: Pending confirmation (2/3 bars)", "info", ""},
      {R"({"type":"hedge_created","symbol":"EURUSD","ticket":7,"hedge_type":"LONG_HEDGE","size":0.03,"disagreement_pct":85.2})",
       "🛡️ HEDGE SELL EURUSD #7 (0.03 lots) | Disagreement: 85%", "trade", ""},
      {R"({"type":"hedge_created","symbol":"USDJPY","ticket":null,"hedge_type":"SHORT_HEDGE","size":0.1,"disagreement_pct":70})",
       "🛡️ HEDGE BUY USDJPY (0.10 lots) | Disagreement: 70%", "trade", ""},
      {R"({"type":"scanning","symbols":["A","B"],"positions":1,"daily_trades":3})",
       "🔍 Scanning 2 pairs | Pos: 1/5 | Trades: 3/20 | Mode: trading", "info", ""},
      // The day's trades while the account's books are not known.
      {R"({"type":"scanning","symbols":["A"],"positions":0,"daily_trades":null})",
       "🔍 Scanning 1 pairs | Pos: 0/5 | Trades: —/20 | Mode: trading", "info", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    const TradeEventLines out = trade_event_lines(OrderedJson::parse(c.event));
    EXPECT_EQ(out.line, c.line);
    EXPECT_EQ(out.tag, c.tag);
    EXPECT_EQ(out.toast.value_or(""), c.toast);
  }
  const auto mark = trade_event_lines(OrderedJson::parse(
      R"({"type":"signal_generated","symbol":"EURUSD","action":"BUY","confidence":72})")).scanner_mark;
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->confidence, 72) << "the scanner mark gets the confidence as sent";
  EXPECT_THROW(trade_event_lines(OrderedJson::parse(R"({"type":"position_closed","profit":"12"})")),
               std::invalid_argument);
}

TEST(DashboardText, MarketBannerFollowsTheEnginesTradingHours) {
  trading::TradingHours defaults;  // 08:00 to 21:00 UTC
  trading::TradingHours all_day;
  all_day.start_hour = 0;
  all_day.end_hour = 23;
  trading::TradingHours friday_close = defaults;
  friday_close.close_friday = true;
  friday_close.friday_close_hour = 18;
  trading::TradingHours none = defaults;
  none.start_hour = 21;
  struct Case {
    int month, day, weekday, hour;
    trading::TradingHours hours;
    const char* state;
    const char* message;
  };
  const Case cases[] = {
      {3, 14, 5, 10, defaults, "weekend", "Weekend - Markets Closed"},
      {3, 15, 6, 23, all_day, "weekend", "Weekend - Markets Closed"},
      {12, 25, 2, 10, defaults, "holiday", "Holiday - Markets Closed"},
      {3, 9, 0, 7, defaults, "early", "Pre-Market (Trading starts at 08:00 UTC)"},
      {3, 9, 0, 3, all_day, "active", "Market Open - Asian Session"},
      {3, 9, 0, 8, defaults, "active", "Market Open - London Session"},
      {3, 10, 1, 13, defaults, "active", "Market Open - London/NY Overlap Session"},
      {3, 10, 1, 16, defaults, "active", "Market Open - New York Session"},
      // The engine trades until its end hour, 21:00 by default.
      {3, 10, 1, 20, defaults, "active", "Market Open - New York Session"},
      {3, 10, 1, 21, defaults, "late", "After-Hours (No new positions until 08:00 UTC)"},
      // The next session after a Friday, or before a holiday on Friday, is Monday's.
      {3, 13, 4, 21, defaults, "late", "After-Hours (No new positions until Monday 08:00 UTC)"},
      {12, 24, 3, 22, defaults, "late", "After-Hours (No new positions until Monday 08:00 UTC)"},
      {3, 10, 1, 22, all_day, "active", "Market Open - Sydney Session"},
      {3, 13, 4, 19, friday_close, "late", "Friday close (No new positions until Monday)"},
      {3, 10, 1, 10, none, "late", "No trading hours (start 21:00 UTC is not before end 21:00 UTC)"},
  };
  for (const Case& c : cases) {
    common::DateTime t;
    t.year = 2026, t.month = c.month, t.day = c.day, t.weekday = c.weekday, t.hour = c.hour;
    const MarketStatus s = market_status(t, c.hours);
    EXPECT_EQ(s.state, c.state) << c.month << "-" << c.day << " " << c.hour;
    EXPECT_EQ(s.message, c.message);
    EXPECT_EQ(banner_background(s.state), s.background);
    // One icon: the banner's icon label; the message carries none.
    EXPECT_EQ(s.message.find(s.icon), std::string::npos) << s.message;
    // Open exactly when the engine's own rule trades.
    EXPECT_EQ(s.state == "active", trading::clock_mode(t, c.hours).first == trading::BotMode::TRADING);
  }
  auto hours = trading_hours_of(OrderedJson::parse(R"({"start_hour": 0, "end_hour": "x", "allow_overnight": false})"));
  EXPECT_EQ(hours.start_hour, 0);
  EXPECT_EQ(hours.end_hour, 21) << "a mistyped value reads as the engine's default";
  EXPECT_FALSE(hours.allow_overnight);
  EXPECT_EQ(banner_background("closed"), BRAND_ACCENT);
  EXPECT_EQ(banner_icon("closed"), "⏰");
}

TEST(DashboardText, ARunningBotThatOpensNothingSaysWhy) {
  trading::TradingHours hours;
  using trading::BotMode;
  struct Case {
    const char* name;
    BotMode mode;
    double warmup_remaining;
    long long daily_trades;
    Scan pairs;
    const char* reason;  // "" when the bot may trade
    const char* daily_limit = nullptr;  // the engine's words for the day's stop
    const char* books_waiting_for = nullptr;
  };
  const Case cases[] = {
      {"warming up", BotMode::TRADING, 44.2, 0, {}, "⏳ Warming up: first trade possible in 45 s"},
      {"overnight", BotMode::OVERNIGHT, 10, 0, {},
       "🌙 Outside the trading hours (08:00-21:00 UTC): open positions managed, no new trades"},
      {"weekend", BotMode::WEEKEND, 0, 0, {}, "🛑 Market closed (weekend): no trading"},
      {"paused", BotMode::PAUSED, 0, 0, {}, "⏸️ Paused: no new trades, open positions still managed"},
      {"day's trades", BotMode::TRADING, 0, 20, {}, "🛑 Daily trade limit reached (20/20): no new trades until 00:00 UTC"},
      // The engine names the limit that stops the day; it outranks the
      // cooldowns and the warm-up, which would end before it does.
      {"day's loss", BotMode::TRADING, 30, 0, {{"EURUSD", scan_line(0, 0, {}, 0, "", "", 42)}},
       "🛑 Daily USD loss $75.00 reached (losing closes today $80.00): no new trades until 00:00 UTC",
       "Daily USD loss $75.00 reached (losing closes today $80.00): no new trades until 00:00 UTC"},
      // An account whose books are not known opens nothing, and says why.
      {"books not known", BotMode::TRADING, 0, 0, {},
       "⏳ No new trades until the account's books are read: waiting for the account's deals of the day (the read "
       "failed)",
       nullptr, "the account's deals of the day (the read failed)"},
      {"one pair cooling", BotMode::TRADING, 0, 0,
       {{"EURUSD", scan_line(0, 0, {}, 0, "", "", 42)}, {"GBPUSD", scan_line(1.2, 0)}},
       "⏳ Cooldown after a trade: EURUSD 42m"},
      {"every pair cooling", BotMode::TRADING, 0, 0,
       {{"EURUSD", scan_line(0, 0, {}, 0, "", "", 42)}, {"GBPUSD", scan_line(0, 0, {}, 0, "", "", 3)}},
       "⏳ Every pair is in its cooldown after a trade: EURUSD 42m, GBPUSD 3m"},
      {"free to trade", BotMode::TRADING, 0, 3, {{"EURUSD", scan_line(0, 0)}}, ""},
  };
  for (const Case& c : cases) {
    trading::RunningStatus report;
    report.mode = c.mode;
    report.warmup_remaining = c.warmup_remaining;
    report.daily_trades = c.daily_trades;
    report.max_trades_per_day = 20;
    report.symbols_data = c.pairs;
    if (c.daily_limit) report.daily_limit = c.daily_limit;
    if (c.books_waiting_for) report.books_waiting_for = c.books_waiting_for;
    EXPECT_EQ(waiting_reason(report, hours).value_or(""), c.reason) << c.name;
  }
}

TEST(DashboardText, TheCardsSayWhoseFiguresTheyShow) {
  struct Case {
    std::vector<std::int64_t> logins;
    std::size_t accounts;
    FiguresFrom from;
    const char* text;
  };
  const Case cases[] = {
      {{11}, 1, FiguresFrom::TERMINAL, "Account 11"},
      {{11}, 1, FiguresFrom::LAST_READ, "Account 11, as the bot last read it"},
      {{11}, 1, FiguresFrom::RECORD, "Account 11, from its record"},
      {{11, 12}, 2, FiguresFrom::ENGINE, "Sum of 2 accounts: 11 + 12"},
      {{11, 13}, 3, FiguresFrom::ENGINE, "Sum of 2 of 3 accounts: 11 + 13"},
      {{11}, 2, FiguresFrom::ENGINE, "Sum of 1 of 2 accounts: 11"},
      {{}, 2, FiguresFrom::ENGINE, "No account of the 2 read yet"},
  };
  for (const Case& c : cases) EXPECT_EQ(figures_source_text(c.logins, c.accounts, c.from), c.text);
}

TEST(DashboardText, ARefusedConfirmationSaysWhy) {
  struct Case {
    std::optional<std::string> typed;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"CLOSE ALL", std::nullopt},
      {std::nullopt, "❌ Close all cancelled"},
      {"", "❌ Close all cancelled: nothing was typed (type CLOSE ALL to confirm)"},
      {"close all", "❌ Close all cancelled: type CLOSE ALL exactly as shown, in capital letters"},
      {" Close All ", "❌ Close all cancelled: type CLOSE ALL exactly as shown, in capital letters"},
      {"CLOSE", "❌ Close all cancelled: the text typed was not CLOSE ALL"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(confirmation_refusal(c.typed, "CLOSE ALL", "Close all"), c.refusal) << c.typed.value_or("(closed)");
}

TEST(DashboardText, CellsMoneyAndModeColours) {
  // A loss is never green; what rounds to nothing shows as $0.00, green.
  for (const auto& [amount, colour] : std::vector<std::pair<double, const char*>>{
           {-0.01, BRAND_ERROR}, {-35.77, BRAND_ERROR}, {-0.004, BRAND_SUCCESS}, {0.0, BRAND_SUCCESS}, {12.5, BRAND_SUCCESS}})
    EXPECT_EQ(std::string(pnl_colour(amount)), colour) << amount;
  for (const auto& [rsi, colour] : std::vector<std::pair<double, const char*>>{
           {29.9, BRAND_SUCCESS}, {30, BRAND_WARNING}, {39.9, BRAND_WARNING}, {40, "white"}, {60, "white"},
           {60.1, BRAND_WARNING}, {70, BRAND_WARNING}, {70.1, BRAND_ERROR}})
    EXPECT_EQ(rsi_colour(rsi), colour) << rsi;
  EXPECT_EQ(hint_cell("WAIT").text, "●  LIVE");
  EXPECT_EQ(signal_mark_cell("BUY", 0.72).text, "🟢 BUY (72%)");
  EXPECT_EQ(signal_mark_cell("SELL", 60).text, "🔴 SELL (60%)");
  EXPECT_EQ(signal_mark_cell("HOLD", 0.9).text, "●  WAIT");
  EXPECT_EQ(mode_colour("maintenance"), "gray");
  EXPECT_EQ(mode_colour("paused"), BRAND_WARNING);
}

TEST(DashboardText, CandleIndicatorsUsePlainMeansOverTheLastFourteen) {
  std::vector<double> close, high, low;
  for (int i = 0; i < 50; ++i) {
    close.push_back(1.0 + i * 0.001);
    high.push_back(close.back() + 0.0005);
    low.push_back(close.back() - 0.0005);
  }
  CandleIndicators rising = candle_indicators(close, high, low);
  EXPECT_DOUBLE_EQ(rising.rsi, 100.0);
  EXPECT_GT(rising.trend_pct, 0.0);
  EXPECT_NEAR(rising.atr, 0.0015, 1e-12);  // |high - previous close| each bar

  std::vector<double> flat(50, 1.2);
  EXPECT_DOUBLE_EQ(candle_indicators(flat, flat, flat).rsi, 50.0);
  // Exactly 14 candles: the mean of 20 closes falls back to the last close.
  close.resize(14), high.resize(14), low.resize(14);
  EXPECT_DOUBLE_EQ(candle_indicators(close, high, low).trend_pct, 0.0);
}

TEST(DashboardText, TerminalChipForEachCheckResult) {
  struct Case {
    const char* kind;
    const char* payload;
    const char* colour;
    const char* text;
  };
  const Case cases[] = {
      {"mt5_unavailable", R"({"accounts":["connected","connected","created"]})", "gray", "MT5: 3 accounts (module N/A)"},
      {"mt5_unavailable", R"({"accounts":["created"]})", "gray", "MT5: 1 account (module N/A)"},
      {"mt5_unavailable", R"({"accounts":[]})", "gray", "MT5: N/A (module N/A)"},
      {"not_running", R"({"accounts":["a","b"]})", BRAND_WARNING, "MT5: 2 configured (offline)"},
      {"not_running", R"({"accounts":[]})", BRAND_WARNING, "MT5: Offline"},
      {"multi", R"({"total":5,"active_count":3,"terminal_login":null})", BRAND_SUCCESS, "MT5: 3/5 accounts"},
      {"multi", R"({"total":1,"active_count":1,"terminal_login":null})", BRAND_SUCCESS, "MT5: 5012345"},
      {"multi", R"({"total":4,"active_count":0,"terminal_login":null})", BRAND_WARNING, "MT5: 4 configured (offline)"},
      {"multi", R"({"total":4,"active_count":0,"terminal_login":4711})", BRAND_WARNING, "MT5: 4711 (4 configured)"},
      {"connected", R"({"login":12345})", BRAND_SUCCESS, "MT5: 12345"},
      {"connected", R"({"login":12345,"paper":true})", BRAND_SUCCESS, "MT5: 12345 · paper money"},
      {"not_configured", "null", "gray", "MT5: Not configured"},
      {"not_logged_in", R"({"login":"222"})", BRAND_WARNING, "MT5: 222 (not logged in)"},
      {"different_account", R"({"connected":{"login":111},"configured":{"login":222}})", BRAND_WARNING,
       "MT5: 111 (config: 222)"},
      {"error", R"("boom")", BRAND_ERROR, "MT5: Error"},
      // Numbers beyond any login or count are written out or ignored, never
      // wrapped through an integer.
      {"connected", R"({"login":1e19})", BRAND_SUCCESS, "MT5: 1e+19"},
      {"multi", R"({"total":1e300,"active_count":2,"terminal_login":null})", BRAND_SUCCESS, "MT5: 2/0 accounts"},
  };
  for (const Case& c : cases) {
    const ChipState chip = terminal_chip({c.kind, OrderedJson::parse(c.payload)}, 5012345);
    EXPECT_EQ(chip.colour, c.colour) << c.kind << " " << c.payload;
    EXPECT_EQ(chip.text, c.text);
  }
  EXPECT_EQ(login_text(OrderedJson(12345.0)), "12345");
}

TEST(DashboardText, StartSettingsTakeTradingThenTopLevelThenDefaults) {
  const OrderedJson defaults = engine_start_settings(OrderedJson::object(), {}, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_DOUBLE_EQ(defaults["confidence_threshold"].get<double>(), 0.6);
  EXPECT_EQ(defaults["ml_confidence_threshold"], 60);
  EXPECT_EQ(defaults["symbols"], OrderedJson(model::DEFAULT_SYMBOLS())) << "the pairs the Settings page shows";
  // Every setting a dialog shows reaches a restarted engine with the value
  // the dialog shows, under the name the engine reads.
  EXPECT_EQ(defaults["failure_threshold"], 5);
  EXPECT_EQ(defaults["max_stop_pips"], 25);
  EXPECT_EQ(defaults["min_stop_pips"], 8);
  EXPECT_EQ(defaults["enable_profit_lock"], true);
  EXPECT_EQ(defaults["auto_mode_switch"], true);
  EXPECT_EQ(defaults["maturation_level"], "MODERATE");
  EXPECT_EQ(defaults["enable_confidence_scaling"], true);
  EXPECT_FALSE(defaults.contains("heartbeat_interval_mins")) << "nothing reads it";
  EXPECT_FALSE(defaults.contains("timeframe")) << "a setting no view shows comes only from the file";
  EXPECT_EQ(engine_start_settings(OrderedJson::parse(R"({"trading": {"timeframe": "H1", "confidence_scaling": false}})"), {},
                                  std::nullopt, std::nullopt, std::nullopt)["enable_confidence_scaling"],
            false);
  EXPECT_TRUE(defaults["account_key"].is_null());
  EXPECT_EQ(defaults["max_lot_size"], 0.15);

  const OrderedJson config = OrderedJson::parse(R"({
    "max_positions": 7, "basic_min_confidence": 90, "risk_per_trade": 1.0,
    "trading": {"risk_per_trade": null, "ml_confidence_threshold": 72},
    "mt5_account": {"login": 123, "password": "ref", "server": "S"},
    "telegram": {"user_id": 4242, "bot_token": "tok"}})");
  const OrderedJson s = engine_start_settings(config, {}, std::nullopt, std::string("KEY"), std::string(""));
  EXPECT_EQ(s["max_positions"], 7) << "top level when the trading section lacks it";
  EXPECT_EQ(s["basic_min_confidence"], 50) << "trading-only keys ignore the top level";
  EXPECT_TRUE(s["risk_percent"].is_null()) << "a present null is passed on";
  EXPECT_DOUBLE_EQ(s["confidence_threshold"].get<double>(), 0.72);
  EXPECT_EQ(s["mt5_login"], 123);
  EXPECT_EQ(s["telegram_user_id"], 4242) << "an empty linked id does not count";
  EXPECT_EQ(s["account_key"], "KEY");

  // A threshold present but null is passed on as none, in both units.
  const OrderedJson none = engine_start_settings(OrderedJson::parse(R"({"trading":{"ml_confidence_threshold":null}})"),
                                                 {}, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_TRUE(none["ml_confidence_threshold"].is_null());
  EXPECT_TRUE(none["confidence_threshold"].is_null());

  auto account = [](std::int64_t number, int max_positions) {
    auto a = std::make_shared<trading::AccountConfig>();
    a->account_id = "ACC_" + std::to_string(number);
    a->account_number = number;
    a->password = "pw" + std::to_string(number);
    a->server_name = "Srv";
    a->max_positions = max_positions;
    return a;
  };
  const OrderedJson two = engine_start_settings(OrderedJson::object(), {account(11, 3), account(22, 9)}, std::nullopt,
                                                std::nullopt, std::nullopt);
  EXPECT_EQ(two["mt5_login"], 11);
  EXPECT_EQ(two["max_positions"], 3) << "the first account's limit fills in";
  EXPECT_DOUBLE_EQ(two["max_daily_loss"].get<double>(), 2.0) << "the account's percentage, not dollars";
  const OrderedJson one = engine_start_settings(OrderedJson::object(), {account(11, 3)}, std::nullopt, std::nullopt,
                                                std::nullopt);
  EXPECT_EQ(one["mt5_password"], "pw11");
  EXPECT_EQ(one["max_positions"], 5) << "one account fills in no limits";
}

// ---------------------------------------------------------------------------
// The page with the real engine on the simulated terminal

constexpr std::int64_t kLogin = 7020001;
constexpr const char* kPassword = "Dash-Test-Pw-81";

class Dashboard : public GuiTest {
 protected:
  // The page's own terminal check, run to its end.
  void terminal_check(DashboardFrame& p) {
    p.connection_text->setText(QString());
    p._check_mt5_connection_once();
    ASSERT_TRUE(wait_until(
        [&] {
          const QString t = p.connection_text->text();
          return !t.isEmpty() && t != QStringLiteral("MT5: Checking...");
        },
        15000));
  }
  void SetUp() override {
    GuiTest::SetUp();
    clock = std::make_shared<common::ManualTimeSource>(tuesday(10));
    common::set_time_source(clock);
    mt5::SimulatorOptions options;
    options.use_secret_store = false;
    options.write_behind = false;
    broker = std::make_shared<mt5::SimulatedBroker>(options);
    mt5::AccountSpec spec;
    spec.login = kLogin;
    spec.password = kPassword;
    spec.balance = 10000.0;
    ASSERT_EQ(broker->add_account(spec), kLogin);
    mt5::set_terminal(std::make_shared<mt5::SimulatedTerminal>(broker));
    trading::set_imports_for_testing(trading::ImportsResult{});
    trading::reset_trading_engine();
    WorkerPool::instance().reopen();
    register_default_pages();
    DashboardFrame::set_text_prompt([this](QWidget*, const QString& title, const QString&) -> std::optional<QString> {
      prompts.push_back(title.toStdString());
      if (answers.empty()) return std::nullopt;
      auto a = answers.front();
      answers.erase(answers.begin());
      return a;
    });
  }
  void TearDown() override {
    window.reset();
    if (auto e = trading::engine_instance()) e->stop();
    trading::reset_trading_engine();
    DashboardFrame::set_engine_factory(nullptr);
    DashboardFrame::set_text_prompt(nullptr);
    PositionManagementDialog::set_confirm(nullptr);
    mt5::reset_terminal();
    trading::reset_imports();
    common::set_time_source(nullptr);
    WorkerPool::instance().reopen();
    GuiTest::TearDown();
  }
  static common::TimePoint tuesday(int hour) {
    common::DateTime d;
    d.year = 2026, d.month = 3, d.day = 10, d.hour = hour;
    return common::from_utc(d);
  }
  void configure_account() {
    save_config(OrderedJson::parse(R"({"symbols": ["EURUSD", "GBPUSD"], "mt5_account": {"login": )" +
                                   std::to_string(kLogin) + R"(, "password": ")" + kPassword +
                                   R"(", "server": "Corvantis-Demo"}})"));
  }
  DashboardFrame& page() {
    if (!window) {
      CorvantisApp::Options options;
      options.ready_delay_ms = -1;
      options.api_url = "http://127.0.0.1:9";
      options.multi_account_manager = std::make_shared<trading::MultiAccountManager>(CONFIG_DIR() / "accounts");
      window = std::make_unique<CorvantisApp>(options);
    }
    return *static_cast<DashboardFrame*>(window->dashboard());
  }
  std::vector<std::string> toast_texts() const {
    std::vector<std::string> out;
    for (QWidget* t : window->findChildren<QWidget*>(QStringLiteral("toast")))
      for (QLabel* l : t->findChildren<QLabel*>()) out.push_back(l->text().toStdString());
    return out;
  }
  bool log_has(const std::string& part) {
    for (const QString& line : page().signal_log_lines())
      if (line.toStdString().find(part) != std::string::npos) return true;
    return false;
  }
  // Opens a position on the simulated account through the terminal.
  std::uint64_t open_position(const char* symbol, int type, double volume) {
    auto terminal = mt5::terminal();
    EXPECT_TRUE(terminal->initialize({kLogin, std::string(kPassword), std::string("Corvantis-Demo"), std::nullopt}));
    const auto tick = terminal->symbol_info_tick(symbol);
    mt5::TradeRequest r;
    r.action = mt5::TRADE_ACTION_DEAL;
    r.symbol = symbol;
    r.volume = volume;
    r.type = type;
    r.price = type == mt5::ORDER_TYPE_BUY ? tick->ask : tick->bid;
    r.deviation = 20;
    std::optional<mt5::OrderSendResult> result;
    for (int filling : {mt5::ORDER_FILLING_IOC, mt5::ORDER_FILLING_FOK, mt5::ORDER_FILLING_RETURN}) {
      r.type_filling = filling;
      result = terminal->order_send(r);
      if (result && result->retcode == mt5::TRADE_RETCODE_DONE) break;
    }
    EXPECT_TRUE(result && result->retcode == mt5::TRADE_RETCODE_DONE) << (result ? result->comment : terminal->last_error().description);
    return result ? result->order : 0;
  }

  std::shared_ptr<common::ManualTimeSource> clock;
  std::shared_ptr<mt5::SimulatedBroker> broker;
  std::unique_ptr<CorvantisApp> window;
  std::vector<QString> answers;
  std::vector<std::string> prompts;
};

// Closing while the account server holds the dashboard's Telegram check:
// the check ends on its stop token, so the shutdown leaves no worker behind
// whatever the server does.
TEST_F(Dashboard, ClosingEndsTheTelegramCheckASilentServerHolds) {
  testsupport::LocalHttpServer silent;
  silent.on("GET", "/api/telegram-config", [&](const testsupport::RecordedRequest&, httplib::Response& res) {
    silent.hold(std::chrono::seconds(30));
    res.set_content("{}", "application/json");
  });
  save_config(OrderedJson{{"api_server_url", silent.base_url()}});
  auto& client = account_server_client::get_account_server_client();
  const std::string url = client.server_url(), key = client.account_key();
  client.set_account_key("dashboard-key");
  DashboardFrame& p = page();
  ASSERT_EQ(client.server_url(), silent.base_url());
  p._check_telegram_status_once();
  ASSERT_TRUE(silent.wait_for_requests(1));
  const std::size_t abandoned = WorkerPool::instance().abandoned();
  window->shutdown();
  EXPECT_EQ(WorkerPool::instance().abandoned(), abandoned) << "a worker still waited for the server after the close";
  silent.release();
  client.set_server_url(url);
  client.set_account_key(key);
}

TEST_F(Dashboard, BuildsStoppedWithTheEngineAndBeatsOnlyWhileShown) {
  DashboardFrame& p = page();
  ASSERT_NE(p.trading_engine(), nullptr);
  EXPECT_EQ(p.bot_status_text->text(), "Bot Stopped");
  EXPECT_EQ(text_colour(p.bot_status_dot), BRAND_ERROR);
  EXPECT_FALSE(p.pause_btn->isEnabled());
  EXPECT_TRUE(p.start_btn->isEnabled());
  EXPECT_EQ(p.stats["Trades Today"]->text(), "0/20");
  EXPECT_EQ(p.signal_log_lines(), QStringList{"Start trading to see signal activity..."});
  EXPECT_EQ(p.status_banner_text->text(), "Market Open - London Session");
  EXPECT_EQ(p.status_banner_icon->text(), "🟢");
  EXPECT_EQ(p.symbol_rows.size(), 3u);
  EXPECT_TRUE(p.signal_textbox->isReadOnly());

  // Built (beat 1), then shown by the window (beat 2): one pending beat.
  EXPECT_EQ(p.heartbeat_counter(), 2);
  EXPECT_TRUE(p.heartbeat_pending());
  p.on_hidden();
  EXPECT_FALSE(p.heartbeat_pending());
  p._heartbeat();
  EXPECT_EQ(p.heartbeat_counter(), 2) << "a hidden page counts nothing";
  p.on_hidden();
  p.on_shown();
  p.on_hidden();
  p.on_shown();
  EXPECT_EQ(p.heartbeat_counter(), 4);
  EXPECT_TRUE(p.heartbeat_pending());
}

TEST_F(Dashboard, StartPauseSkipAndStopDriveTheEngineOffTheGuiThread) {
  configure_account();
  DashboardFrame& p = page();
  auto engine = p.trading_engine();
  p.toggle_trading();
  EXPECT_EQ(p.bot_status_text->text(), "Bot Running");
  EXPECT_EQ(p.start_btn->text(), "■ Stop");
  EXPECT_EQ(p.pause_btn->text(), "⏸️ Pause") << "the button says what it does, not just its glyph";
  EXPECT_TRUE(log_has("🚀 Bot started - scanning for opportunities"));
  EXPECT_TRUE(log_has("📊 Trading 2 pairs: EURUSD, GBPUSD"));
  ASSERT_TRUE(wait_until([&] { return engine->is_running(); }, 20000));
  ASSERT_TRUE(wait_until([&] { return log_has("✅ MT5 Connected: Account " + std::to_string(kLogin)); }, 10000));
  EXPECT_EQ(engine->settings()->get(common::SettingKey<std::int64_t>("mt5_login", 0)), kLogin);
  // The chip as the terminal check left it: a check that takes a moment on
  // a busy machine says "Checking..." until it has its answer.
  auto chip = [&] {
    EXPECT_TRUE(wait_until([&] { return p.connection_text->text() != QStringLiteral("MT5: Checking..."); }, 15000));
    return p.connection_text->text().toStdString();
  };
  EXPECT_EQ(chip(), "MT5: " + std::to_string(kLogin) + " · paper money");
  // No model file here: the log says what ML Validated trades then.
  EXPECT_TRUE(wait_until([&] {
    return log_has("⚠️ No ML model found: ML Validated trades technical-indicator signals (no model confirms them)");
  }));

  p.pause_trading();
  EXPECT_EQ(p.bot_status_text->text(), "Bot Paused");
  ASSERT_TRUE(wait_until([&] { return engine->current_mode() == trading::BotMode::PAUSED; }, 10000));
  p.pause_trading();
  EXPECT_EQ(p.bot_status_text->text(), "Bot Running");
  ASSERT_TRUE(wait_until([&] { return engine->current_mode() != trading::BotMode::PAUSED; }, 10000));

  clock->set(tuesday(18));
  p.skip_today();
  EXPECT_TRUE(log_has("⏭️ Skipping today - no new trades until 2026-03-11 00:00 UTC"));
  EXPECT_TRUE(p.is_paused) << "a skip pauses a running bot";
  ASSERT_TRUE(wait_until([&] { return engine->current_mode() == trading::BotMode::PAUSED; }, 10000));
  p.skip_today();
  EXPECT_FALSE(p.is_paused) << "undoing the skip ends the pause it made: trading is enabled";
  EXPECT_TRUE(log_has("✅ Skip today cancelled - trading enabled"));
  EXPECT_EQ(p.bot_status_text->text(), "Bot Running");
  ASSERT_TRUE(wait_until([&] { return engine->current_mode() != trading::BotMode::PAUSED; }, 10000));
  // A pause the user made stays when a skip is undone, and the log says so
  // rather than "trading enabled".
  p.pause_trading();
  p.skip_today();
  p.skip_today();
  EXPECT_TRUE(p.is_paused);
  EXPECT_TRUE(log_has("↩️ Skip today cancelled - the bot is still paused: press Resume to trade again"));
  EXPECT_EQ(p.bot_status_text->text(), "Bot Paused");
  p.pause_trading();
  ASSERT_TRUE(wait_until([&] { return engine->current_mode() != trading::BotMode::PAUSED; }, 10000));

  // A refresh while trading asks the engine for a scan and shows its answer.
  p.refresh_bot_state();
  ASSERT_TRUE(wait_until(
      [&] { return log_has("🔍 Market scan at the next pass (in ") || log_has("🔍 Warming up: the first scan"); },
      15000));

  // Stopped while paused and started again, the bot trades.
  p.pause_trading();
  ASSERT_TRUE(wait_until([&] { return engine->current_mode() == trading::BotMode::PAUSED; }, 10000));
  p.toggle_trading();
  ASSERT_TRUE(wait_until([&] { return !engine->is_running(); }, 10000));
  p.toggle_trading();
  EXPECT_EQ(p.bot_status_text->text(), "Bot Running");
  ASSERT_TRUE(wait_until([&] { return engine->is_running(); }, 20000));
  EXPECT_NE(engine->current_mode(), trading::BotMode::PAUSED);
  EXPECT_TRUE(engine->can_trade());

  p.toggle_trading();
  EXPECT_EQ(p.bot_status_text->text(), "Bot Stopped");
  EXPECT_FALSE(p.pause_btn->isEnabled());
  ASSERT_TRUE(wait_until([&] { return !engine->is_running(); }, 10000));
  ASSERT_TRUE(wait_until([&] { return p.activity_label->text() == "Bot stopped"; }, 5000));
  EXPECT_EQ(chip(), "MT5: " + std::to_string(kLogin) + " · paper money") << "stopping keeps the terminal connection";
}

// A terminal whose logins wait until the test lets them through.
class HeldLogin final : public testsupport::ForwardingTerminal {
 public:
  using ForwardingTerminal::ForwardingTerminal;
  bool initialize(const mt5::InitializeParams& p) override {
    if (p.login) {
      entered = true;
      gate.wait();
    }
    return ForwardingTerminal::initialize(p);
  }
  std::atomic<bool> entered{false};
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
};

TEST_F(Dashboard, TheControlsReachTheEngineInTheOrderClicked) {
  // A pause clicked while the start still logs in comes after the start,
  // which would otherwise end it: the page said Paused and the engine traded.
  configure_account();
  auto held = std::make_shared<HeldLogin>(mt5::terminal());
  mt5::set_terminal(held);
  DashboardFrame& p = page();
  auto engine = p.trading_engine();
  p.toggle_trading();
  ASSERT_TRUE(wait_until([&] { return held->entered.load(); }, 10000));
  // A refresh's scan asks once the start has gone through, not "not running".
  p.refresh_bot_state();
  ASSERT_TRUE(wait_until([&] { return log_has("✅ Refresh complete"); }, 10000));
  pump(700);  // the scan is asked half a second after the refresh's answer
  p.pause_trading();
  EXPECT_EQ(p.bot_status_text->text(), "Bot Paused");
  // Time for a pause that overtakes the start to land.
  wait_until([&] { return engine->current_mode() == trading::BotMode::PAUSED; }, 1000);
  held->release.set_value();
  ASSERT_TRUE(wait_until([&] { return engine->is_running(); }, 20000));
  EXPECT_TRUE(wait_until([&] { return log_has("🔍 "); }, 10000)) << "the scan's answer";
  EXPECT_FALSE(log_has("🔍 Trading is not running"));
  EXPECT_TRUE(wait_until([&] { return engine->current_mode() == trading::BotMode::PAUSED; }, 10000))
      << "the engine trades while the page says Paused";
  EXPECT_FALSE(engine->can_trade());

  // Pause and Resume clicked in a burst end as the last click says.
  for (int i = 0; i < 9; ++i) p.pause_trading();
  EXPECT_FALSE(p.is_paused);
  ASSERT_TRUE(wait_until([&] { return engine->current_mode() != trading::BotMode::PAUSED; }, 10000));
  p.toggle_trading();
  p.toggle_trading();
  p.toggle_trading();
  ASSERT_TRUE(wait_until([&] { return !engine->is_running() && p.activity_label->text() == "Bot stopped"; }, 20000));
  EXPECT_FALSE(p.is_trading());
}

TEST_F(Dashboard, AStartThatFailsLeavesThePageStoppedAndSaysWhy) {
  save_config(OrderedJson::parse(R"({"mt5_account": {"login": )" + std::to_string(kLogin) +
                                 R"(, "password": "wrong", "server": "Corvantis-Demo"}})"));
  DashboardFrame& p = page();
  p.toggle_trading();
  ASSERT_TRUE(wait_until([&] { return !p.is_trading(); }, 30000));
  EXPECT_EQ(p.bot_status_text->text(), "Bot Stopped");
  EXPECT_TRUE(log_has("❌ Trading did not start"));
  EXPECT_FALSE(p.trading_engine()->is_running());
  // The login failed: the chip and the status line say so, and the page's
  // own look at the terminal does not make it "connected" again.
  const std::string failed = "❌ MT5 login to account " + std::to_string(kLogin) +
                             "@Corvantis-Demo failed: (-6, 'Terminal: Authorization failed')";
  EXPECT_EQ(p.connection_text->text().toStdString(), "MT5: Login failed");
  EXPECT_EQ(p.activity_label->text().toStdString(), failed);
  terminal_check(p);
  EXPECT_EQ(p.connection_text->text().toStdString(), "MT5: Login failed");

  // The weekend refuses a start outright.
  common::DateTime saturday = common::to_utc(tuesday(0));
  saturday.day = 14;
  clock->set(common::from_utc(saturday));
  p.toggle_trading();
  EXPECT_FALSE(p.is_trading());
  EXPECT_EQ(toast_texts().back(), "❌ Cannot start - Markets closed (Weekend)");
}

// While trading, a login of the engine's own account that fails (the
// multi-account cycle's primary) turns the page to "Login Failed" and the
// chip red; the terminal being on an account does not turn it back, the
// engine's next working login does.
TEST_F(Dashboard, ALoginThatFailsWhileTradingIsShownAsFailedUntilOneWorks) {
  configure_account();
  DashboardFrame& p = page();
  p.toggle_trading();
  ASSERT_TRUE(wait_until([&] { return p.trading_engine()->is_running(); }, 20000));
  pump(50);
  trading::StatusUpdate failed{"login_failed", std::nullopt, std::nullopt, std::nullopt};
  failed.detail = "MT5 login to account #" + std::to_string(kLogin) + " failed: Terminal: Authorization failed";
  p._update_from_engine(failed);
  EXPECT_EQ(p.bot_status_text->text().toStdString(), "Login Failed");
  EXPECT_EQ(p.bot_mode_label->text().toStdString(), "[NOT TRADING]");
  EXPECT_EQ(p.connection_text->text().toStdString(), "MT5: Login failed");
  EXPECT_EQ(p.activity_label->text().toStdString(), "❌ " + failed.detail);
  p.set_connected(true, OrderedJson{{"login", kLogin}});  // the main window's report of the terminal's account
  EXPECT_EQ(p.connection_text->text().toStdString(), "MT5: Login failed");
  // A refresh finds the terminal answering: that is no login either.
  p.refresh_bot_state();
  ASSERT_TRUE(wait_until([&] { return p.refresh_btn->isEnabled(); }, 15000));
  EXPECT_EQ(p.bot_status_text->text().toStdString(), "Login Failed");
  EXPECT_EQ(p.activity_label->text().toStdString(), "❌ " + failed.detail);

  trading::AccountSnapshot account;
  account.login = kLogin;
  p._update_from_engine(trading::StatusUpdate{"connected", account, {}, {}});
  EXPECT_EQ(p.bot_status_text->text().toStdString(), "Bot Running");
  EXPECT_EQ(p.activity_label->text().toStdString(), "Connected to MT5 (" + std::to_string(kLogin) + ")");
  EXPECT_NE(p.connection_text->text().toStdString(), "MT5: Login failed");
  p.toggle_trading();
  ASSERT_TRUE(wait_until([&] { return !p.trading_engine()->is_running(); }, 20000));
}

// A keyring locked at start keeps the registered account's password back:
// the start says that the login failed and why, never "running" or
// "connected", and no login is tried with none. Unlocked when the next start
// asks, the bot runs. Nothing asked the keyring on the GUI thread.
TEST_F(Dashboard, ALockedKeyringAtStartIsAFailedLoginNeverARunningBot) {
  const auto gui_thread = std::this_thread::get_id();
  auto keyring = std::make_shared<secrets::MemorySecretStore>();
  keyring->store(trading::terminal_password_key(OrderedJson(kLogin), OrderedJson("Corvantis-Demo")), kPassword);
  keyring->set_locked(true);
  auto watch = std::make_shared<testsupport::WaitingSecretStore>(keyring);
  watch->release();
  secrets::set_secret_store(watch);
  trading::AccountConfig record;
  record.account_id = "ACC_001";
  record.account_number = kLogin;
  record.broker_name = "Paper";
  record.server_name = "Corvantis-Demo";
  record.username = "me";
  record.initial_equity = record.current_equity = 10000.0;
  record.account_leverage = 100;
  record.status = trading::AccountStatus::TRADING;
  record.complete();
  common::write_json_atomic(CONFIG_DIR() / "accounts" / "account_registry.json",
                            OrderedJson{{"ACC_001", record.to_json()}});
  DashboardFrame& p = page();
  ASSERT_TRUE(window->multi_account_manager->wait_for_secrets());

  p.toggle_trading();
  ASSERT_TRUE(wait_until([&] { return !p.is_trading(); }, 30000));
  EXPECT_EQ(p.bot_status_text->text().toStdString(), "Bot Stopped");
  EXPECT_EQ(p.connection_text->text().toStdString(), "MT5: Login failed");
  EXPECT_EQ(p.activity_label->text().toStdString(),
            "❌ MT5 login not attempted for account " + std::to_string(kLogin) +
                "@Corvantis-Demo: the keyring is locked: unlock it and start again");
  EXPECT_FALSE(log_has("Authorization failed"));
  EXPECT_FALSE(p.trading_engine()->is_connected());
  // The page's own look at the terminal (which is on its demo account) does
  // not make the chip "connected" again.
  terminal_check(p);
  EXPECT_EQ(p.connection_text->text().toStdString(), "MT5: Login failed");

  keyring->set_locked(true, true);
  p.toggle_trading();
  ASSERT_TRUE(wait_until([&] { return p.trading_engine()->is_running(); }, 30000));
  ASSERT_TRUE(wait_until([&] { return log_has("✅ MT5 Connected: Account " + std::to_string(kLogin)); }, 10000));
  EXPECT_EQ(p.bot_status_text->text().toStdString(), "Bot Running");
  EXPECT_NE(p.connection_text->text().toStdString(), "MT5: Login failed");
  EXPECT_FALSE(watch->called_from(gui_thread)) << "the GUI thread asked the keyring";
  p.toggle_trading();
  ASSERT_TRUE(wait_until([&] { return !p.trading_engine()->is_running(); }, 20000));
  secrets::set_secret_store(nullptr);
}

// A setting the start cannot use: a limit refuses the start and the window
// says which and why; any other acts at its default, and the log says so.
TEST_F(Dashboard, ASettingTheStartCannotUseRefusesItOrIsNamedInTheLog) {
  auto configure = [](const std::string& trading) {
    save_config(OrderedJson::parse(R"({"mt5_account": {"login": )" + std::to_string(kLogin) + R"(, "password": ")" +
                                   kPassword + R"(", "server": "Corvantis-Demo"}, "trading": )" + trading + "}"));
    invalidate_config_cache();
  };
  configure(R"({"max_positions": 5.5})");
  DashboardFrame& p = page();
  p.toggle_trading();
  EXPECT_FALSE(p.is_trading());
  EXPECT_EQ(p.bot_status_text->text(), "Bot Stopped");
  EXPECT_TRUE(
      log_has("❌ Cannot start: the trading settings hold 'max_positions' must be a whole number (it holds 5.5)"));
  EXPECT_EQ(toast_texts().back(), "❌ Cannot start - check the trading settings");

  configure(R"({"trailing_start": "8"})");
  p.toggle_trading();
  EXPECT_TRUE(p.is_trading());
  EXPECT_TRUE(log_has("⚠️ Setting 'trailing_start' must be a number (it holds \"8\"): trading with its default 8"));
  EXPECT_EQ(p.trading_engine()->settings()->get(common::keys::TRAILING_START), 8.0);
  ASSERT_TRUE(wait_until([&] { return p.trading_engine()->is_running(); }, 20000));
  p.toggle_trading();
}

TEST_F(Dashboard, CloseAllAsksForTheExactWordAndReportsWhatHappened) {
  configure_account();
  open_position("EURUSD", mt5::ORDER_TYPE_BUY, 0.1);
  open_position("GBPUSD", mt5::ORDER_TYPE_SELL, 0.2);
  DashboardFrame::set_engine_factory([](DashboardFrame&) { return nullptr; });  // the page's own orders
  DashboardFrame& p = page();
  ASSERT_EQ(p.trading_engine(), nullptr);

  // Anything but the exact word closes nothing, and the toast says why.
  const std::pair<std::optional<QString>, const char*> refused[] = {
      {QStringLiteral("close all"), "❌ Close all cancelled: type CLOSE ALL exactly as shown, in capital letters"},
      {QStringLiteral(" Close All "), "❌ Close all cancelled: type CLOSE ALL exactly as shown, in capital letters"},
      {QStringLiteral(""), "❌ Close all cancelled: nothing was typed (type CLOSE ALL to confirm)"},
      {QStringLiteral("CLOSE"), "❌ Close all cancelled: the text typed was not CLOSE ALL"},
      {std::nullopt, "❌ Close all cancelled"},
  };
  for (const auto& [typed, toast] : refused) {
    answers.clear();
    if (typed) answers.push_back(*typed);
    EXPECT_FALSE(p.close_all_positions());
    EXPECT_EQ(toast_texts().back(), toast);
  }
  EXPECT_EQ(mt5::terminal()->positions_get()->size(), 2u);

  // The page's own orders are IOC only: the pair that refuses IOC stays
  // open, and the outcome says so.
  answers = {QStringLiteral("CLOSE ALL")};
  EXPECT_TRUE(p.close_all_positions());
  EXPECT_EQ(p.activity_label->text(), "Closing all positions...");
  ASSERT_TRUE(wait_until([&] { return log_has("❌ Error: GBPUSD: Unsupported filling mode"); }, 10000));
  EXPECT_TRUE(log_has("✅ Closed 1 position"));
  EXPECT_EQ(p.activity_label->text(), "Closed 1 position");
  EXPECT_EQ(toast_texts().back(), "⚠️ Closed 1 position, 1 error");
  EXPECT_TRUE(mt5::terminal()->initialize());
  ASSERT_EQ(mt5::terminal()->positions_get()->size(), 1u);
  EXPECT_EQ(mt5::terminal()->positions_get()->front().symbol, "GBPUSD");

  // No terminal at all: the failure is reported, never "nothing to close".
  mt5::set_terminal(nullptr);
  answers = {QStringLiteral("CLOSE ALL")};
  p.close_all_positions();
  ASSERT_TRUE(wait_until([&] { return log_has("❌ Error: MT5 module not available"); }, 10000));
  EXPECT_EQ(toast_texts().back(), "❌ Close all failed: 1 error");
}

TEST_F(Dashboard, EmergencyStopCancelledAtTheSecondQuestionSaysPositionsStayOpen) {
  DashboardFrame& p = page();
  answers = {QStringLiteral("EMERGENCY")};  // then Cancel at "CLOSE ALL"
  p.emergency_stop();
  EXPECT_EQ(prompts, (std::vector<std::string>{"🛑 EMERGENCY STOP", "⚠️ Confirm Close All Positions"}));
  EXPECT_TRUE(log_has("🛑 EMERGENCY STOP ACTIVATED"));
  EXPECT_TRUE(log_has("⏹️ EMERGENCY STOP"));
  const auto toasts = toast_texts();
  ASSERT_GE(toasts.size(), 2u);
  EXPECT_EQ(toasts[toasts.size() - 2], "❌ Close all cancelled");
  EXPECT_EQ(toasts.back(), "🛑 Trading stopped - positions left open");
  answers = {QStringLiteral("EMERGENCY ")};
  p.emergency_stop();
  EXPECT_EQ(toast_texts().back(), "❌ Emergency stop cancelled: type EMERGENCY exactly as shown, in capital letters");
}

TEST_F(Dashboard, EngineReportsReachTheCardsRowsLogAndToasts) {
  DashboardFrame& p = page();
  const auto position = [](std::int64_t ticket, double volume, double current, double pnl) {
    trading::OpenPosition p;
    p.ticket = ticket;
    p.symbol = "EURUSD";
    p.type = "BUY";
    p.volume = volume;
    p.entry = 1.1;
    p.current = current;
    p.pnl = pnl;
    return p;
  };
  auto running = [&](std::vector<trading::OpenPosition> positions) {
    // The day's P/L is the report's own figure, not what floats.
    trading::RunningStatus r;
    r.account = trading::RunningAccount{{{5}}, 10250.5, 10300.0, std::nullopt};
    r.positions = std::move(positions);
    r.mode = trading::BotMode::MONITORING;
    r.daily_trades = 16;
    r.max_trades_per_day = 20;
    r.daily_pl = -343.38;
    return trading::StatusUpdate{"running", std::nullopt, r, std::nullopt};
  };
  p._update_from_engine(running({position(1, 0.2, 1.1005, 10), position(2, 0.1, 1.1, -3)}));
  EXPECT_EQ(p.stats["Balance"]->text().toStdString(), "$10,250.50");
  EXPECT_EQ(p.stats["Today P/L"]->text(), "-$343.38");
  EXPECT_EQ(text_colour(p.stats["Today P/L"]), BRAND_ERROR);
  EXPECT_EQ(p.stats["Trades Today"]->text(), "16/20");
  EXPECT_EQ(text_colour(p.stats["Trades Today"]), BRAND_WARNING);
  EXPECT_EQ(p.stats["Positions"]->text(), "2");
  EXPECT_EQ(p.bot_mode_label->text(), "[MONITORING]");
  ASSERT_EQ(p.position_row_widgets.size(), 2u);
  QFrame* first_row = p.position_row_widgets[0].second.frame;

  // Same tickets: rows are updated in place, volume included.
  p._update_from_engine(running({position(1, 0.1, 1.1010, 20), position(2, 0.1, 1.1, -3)}));
  ASSERT_EQ(p.position_row_widgets.size(), 2u);
  EXPECT_EQ(p.position_row_widgets[0].second.frame, first_row);
  EXPECT_EQ(p.position_row_widgets[0].second.volume->text(), "0.10");
  EXPECT_EQ(p.position_row_widgets[0].second.current->text(), "1.10100");
  EXPECT_EQ(p.position_row_widgets[0].second.pnl->text(), "+$20.00");

  // set_connected keeps the number of positions the rows show, and the
  // day's P/L unless it brings the day's figure.
  p.set_connected(true, OrderedJson{{"login", 5}, {"balance", 5}, {"profit", 7.0}});
  EXPECT_EQ(p.stats["Positions"]->text(), "2");
  EXPECT_EQ(p.stats["Equity"]->text(), "$0.00");
  EXPECT_EQ(p.stats["Today P/L"]->text(), "-$343.38");
  p.set_connected(true, OrderedJson{{"login", 5}, {"balance", 5}, {"daily_pl", 12.5}});
  EXPECT_EQ(p.stats["Today P/L"]->text(), "+$12.50");
  p._update_from_engine(running({}));
  EXPECT_TRUE(p.position_row_widgets.empty());
  ASSERT_NE(p.positions_empty, nullptr);
  // A report whose day's trades cannot be told (an account's books not
  // read) shows them as not known, never as its last count or 0.
  auto trades_unknown = running({});
  trades_unknown.running->daily_trades.reset();
  p._update_from_engine(trades_unknown);
  EXPECT_EQ(p.stats["Trades Today"]->text(), "—/20");

  // The start report carries no account: the cards keep their values.
  p._update_from_engine(trading::StatusUpdate{"running", {}, {}, {}});
  EXPECT_EQ(p.stats["Balance"]->text().toStdString(), "$10,250.50");
  EXPECT_EQ(p.bot_mode_label->text(), "[TRADING]");

  p._update_from_engine(trading::StatusUpdate{"settings_updated", {}, {}, 3});
  EXPECT_EQ(p._last_engine_status, "settings_updated");
  p._update_from_engine(trading::StatusUpdate{"connected", {}, {}, {}});
  EXPECT_EQ(p.activity_label->text(), "Connected to MT5 (Unknown)");

  // Callbacks from another thread arrive on the GUI thread, line before toast.
  std::thread reporter([&] {
    p._on_engine_trade(trading::TradeEvent{
        std::nullopt, OrderedJson{{"type", "position_closed"}, {"ticket", 5}, {"symbol", "EURUSD"}, {"profit", 12.0}}});
    p._on_engine_error(trading::EngineError{"MT5 credentials not configured. Please configure in Settings.", nullptr});
    p._on_mode_change(trading::ModeChange{trading::BotMode::TRADING, "Active trading hours"});
  });
  reporter.join();
  ASSERT_TRUE(wait_until([&] { return log_has("📊 Mode: TRADING - Active trading hours"); }));
  EXPECT_TRUE(log_has("✅ #5 EURUSD closed @ 0.00000 (0.00 lots) P/L: +$12.00"));
  EXPECT_TRUE(log_has("❌ MT5 credentials not configured. Please configure in Settings."));
  EXPECT_EQ(toast_texts().back(), "Position closed: EURUSD +$12.00");
}

TEST_F(Dashboard, ScannerShowsEngineValuesDashesOrMarkedDemoDataNeverInventedLiveData) {
  configure_account();
  DashboardFrame& p = page();
  auto& eur = p.symbol_rows[0].second;
  // With an engine and no scanner values yet: nothing made up.
  p.toggle_trading();
  p._update_symbol_table_tick();
  EXPECT_EQ(p.scanner_status->text(), "● Waiting for market data");
  EXPECT_EQ(eur.price->text(), "-- / --");

  p._update_symbol_analysis(
      Scan{{"EURUSD.r", scan_line(1.5, 1.25, 29.9, 0.0012, "UP", "WAIT")}, {"USDCHF", scan_line(0.9, 0.91)}});
  EXPECT_EQ(eur.price->text(), "1.50000 / 1.25000");
  EXPECT_EQ(eur.rsi->text(), "29.9");
  EXPECT_EQ(text_colour(eur.rsi), BRAND_SUCCESS);
  EXPECT_EQ(eur.trend->text(), "▲ UP");
  EXPECT_EQ(eur.signal->text(), "●  LIVE");
  clock->advance(std::chrono::milliseconds(400));
  p._update_symbol_analysis(Scan{{"EURUSD", scan_line(0, 0, 70.1)}});
  EXPECT_EQ(eur.rsi->text(), "29.9") << "a report within a second is dropped";
  clock->advance(std::chrono::milliseconds(600));
  p._update_symbol_analysis(Scan{{"EURUSD", scan_line(0, 0, 70.1)}});
  EXPECT_EQ(eur.rsi->text(), "70.1");
  EXPECT_EQ(eur.price->text(), "1.50000 / 1.25000") << "an ask of 0 leaves the price";

  p._update_symbol_signal("EURUSD", "SELL", 0.6);
  EXPECT_EQ(eur.signal->text(), "🔴 SELL (60%)");
  EXPECT_EQ(p.scanner_status->text(), "● Signal: EURUSD");
  p._update_symbol_signal("USDCHF", "BUY", 0.9);
  EXPECT_EQ(p.scanner_status->text(), "● Signal: EURUSD") << "a pair without a row changes nothing";

  p._stop_trading();
  p._update_symbol_table_tick();
  EXPECT_EQ(p.scanner_status->text(), "● Idle");
  EXPECT_EQ(eur.signal->text(), "●  WAIT");
  EXPECT_EQ(eur.rsi->text(), "70.1");

  p.handle_account_change("disconnected", OrderedJson::object());
  EXPECT_EQ(eur.price->text(), "-- / --");
  EXPECT_EQ(p.stats["Today P/L"]->text(), "—") << "no account, no day to tell";
  EXPECT_EQ(p.signal_log_lines().size(), 1);
}

// Every configured pair has a row, and the row of a pair the account's own
// pairs leave out says it is not traded instead of keeping its last values.
TEST_F(Dashboard, EveryScannedPairHasARowAndAPairNotTradedSaysSo) {
  const std::vector<std::string> eight{"EURUSD", "GBPUSD", "USDJPY", "AUDUSD",
                                       "USDCAD", "NZDUSD", "EURJPY", "GBPJPY"};
  save_config(OrderedJson{{"symbols", eight}});
  DashboardFrame& p = page();
  std::vector<std::string> rows;
  for (const auto& [name, row] : p.symbol_rows) rows.push_back(name);
  ASSERT_EQ(rows, eight);
  auto& gbpjpy = p.symbol_rows[7].second;

  const auto report = [](const std::vector<std::string>& scanned, trading::ScannerSymbolData gbpjpy) {
    trading::RunningStatus r;
    r.symbols = scanned;
    r.symbols_data = {{"GBPJPY", gbpjpy}};
    return trading::StatusUpdate{"running", std::nullopt, r, std::nullopt};
  };
  p._update_from_engine(report(eight, scan_line(187.5, 187.54, 41.0, 0, "", "", 55)));
  EXPECT_EQ(gbpjpy.price->text(), "187.500 / 187.540");
  EXPECT_EQ(gbpjpy.signal->text(), "⏳ 55m");

  // The account's pairs now leave it out: nothing of the old scan stays,
  // and later values for it are not shown.
  clock->advance(std::chrono::seconds(2));
  p._update_from_engine(report({"EURUSD", "GBPUSD"}, scan_line(0, 0, 60.0, 0, "", "", 50)));
  EXPECT_EQ(gbpjpy.signal->text(), "○ NOT TRADED");
  EXPECT_EQ(gbpjpy.signal->toolTip(), "The account's own pairs leave this pair out: the bot does not scan it");
  EXPECT_EQ(gbpjpy.price->text(), "-- / --");
  EXPECT_EQ(gbpjpy.rsi->text(), "--");
  EXPECT_EQ(p.symbol_rows[0].second.signal->text(), "●  WAIT") << "a traded pair is untouched";

  // Scanned again: the row takes values again.
  clock->advance(std::chrono::seconds(2));
  p._update_from_engine(report(eight, scan_line(0, 0, 62.0)));
  EXPECT_EQ(gbpjpy.signal->text(), "●  WAIT");
  EXPECT_EQ(gbpjpy.rsi->text(), "62.0");
}

TEST_F(Dashboard, WithoutAnEngineTheScannerAndLogSayTheirDataIsSimulated) {
  DashboardFrame::set_engine_factory([](DashboardFrame&) -> std::shared_ptr<trading::TradingEngine> {
    throw std::runtime_error("no engine here");
  });
  save_config(OrderedJson::parse(R"({"symbols": ["USDJPY", "USDCHF"]})"));
  DashboardFrame& p = page();
  ASSERT_EQ(p.trading_engine(), nullptr);
  p.seed_demo_random(7);
  p.toggle_trading();
  EXPECT_EQ(p.activity_label->text().left(9), "Demo mode");
  p._update_symbol_table_tick();
  EXPECT_EQ(p.scanner_status->text(), "● Demo data (simulated)");
  const QStringList jpy = p.symbol_rows[0].second.price->text().split(" / ");
  ASSERT_EQ(jpy.size(), 2);
  EXPECT_NEAR(jpy[0].toDouble(), 148.48, 0.0015 + 1e-9);
  EXPECT_NEAR(jpy[1].toDouble() - jpy[0].toDouble(), 0.04, 1e-9);
  for (const QString& line : p.signal_log_lines())
    if (line.contains("Analysis") || line.contains("RSI") || line.contains("Spread") || line.contains("score")) {
      EXPECT_TRUE(line.contains("[Demo]")) << line.toStdString();
    }
}

TEST_F(Dashboard, TerminalCheckAndRefreshReadTheSimulatedTerminalOnWorkers) {
  save_config(OrderedJson::parse(R"({"mt5_account": {"login": "222"}})"));
  open_position("EURUSD", mt5::ORDER_TYPE_BUY, 0.1);  // logs the terminal in to the test account
  open_position("GBPUSD", mt5::ORDER_TYPE_SELL, 0.2);
  DashboardFrame& p = page();
  const std::string login = std::to_string(kLogin);
  p._check_mt5_connection_once();
  ASSERT_TRUE(wait_until([&] { return p.connection_text->text().contains("config"); }, 15000));
  EXPECT_EQ(p.connection_text->text().toStdString(), "MT5: " + login + " (config: 222)");
  EXPECT_EQ(text_colour(p.connection_dot), BRAND_WARNING);

  // The configured login as text matches the terminal's number.
  save_config(OrderedJson::parse(R"({"mt5_account": {"login": ")" + login + R"("}})"));
  p._check_mt5_connection_once();
  ASSERT_TRUE(wait_until([&] { return p.connection_text->text().toStdString() == "MT5: " + login + " · paper money"; },
                         15000))
      << p.connection_text->text().toStdString();
  EXPECT_EQ(p.current_mt5_login, login);
  EXPECT_TRUE(window->mt5_connected);

  p.refresh_bot_state();
  EXPECT_FALSE(p.refresh_btn->isEnabled());
  ASSERT_TRUE(wait_until([&] { return p.refresh_btn->isEnabled(); }, 15000));
  EXPECT_EQ(p.bot_status_text->text(), "Bot Ready");
  EXPECT_EQ(p.activity_label->text(), "Refreshed - ready to start");
  EXPECT_EQ(p.stats["Positions"]->text(), "2");
  EXPECT_EQ(p.position_row_widgets.size(), 2u);
  EXPECT_TRUE(log_has("✅ Refresh complete - 2 positions, Balance: $"));

  mt5::set_terminal(nullptr);
  p.refresh_bot_state();
  ASSERT_TRUE(wait_until([&] { return p.refresh_btn->isEnabled(); }, 15000));
  EXPECT_TRUE(log_has("❌ Refresh error: MT5 not available"));
  EXPECT_EQ(p.activity_label->text(), "Refresh failed");
  EXPECT_EQ(p.position_row_widgets.size(), 2u) << "a failed refresh changes nothing";
}

// A first start with nothing configured: the bot trades the simulated
// broker's account the terminal is logged in to. The chip names it as
// connected, on paper money, and the cards show its balance before Start.
TEST_F(Dashboard, NothingConfiguredTheTerminalsPaperAccountShowsAsConnectedBeforeStart) {
  ASSERT_TRUE(mt5::terminal()->initialize());
  const auto account = mt5::terminal()->account_info();  // the broker's own demo account
  ASSERT_TRUE(account);
  DashboardFrame& p = page();
  const std::string login = std::to_string(account->login);
  ASSERT_TRUE(wait_until([&] { return p.connection_text->text().toStdString() == "MT5: " + login + " · paper money"; },
                         15000))
      << p.connection_text->text().toStdString();
  EXPECT_EQ(text_colour(p.connection_dot), BRAND_SUCCESS);
  EXPECT_TRUE(p.connection_text->toolTip().contains("Simulated broker · paper money"));
  EXPECT_EQ(p.stats["Balance"]->text().toStdString(), common::money_text(account->balance));
  EXPECT_EQ(p.current_mt5_login, login);
  EXPECT_FALSE(p.is_trading());
}

TEST_F(Dashboard, SignalLogKeepsTheNewestFiftyLines) {
  DashboardFrame& p = page();
  for (int i = 1; i <= 49; ++i) p.add_signal_log("entry " + std::to_string(i));
  p.add_signal_log("two\nlines", "warning");
  EXPECT_EQ(p.signal_log_lines().size(), 50);
  EXPECT_TRUE(p.signal_log_lines().front().endsWith("entry 2"));
  EXPECT_EQ(p.signal_log_lines().back(), "lines");
  p.clear_signal_log();
  EXPECT_EQ(p.signal_log_lines(), QStringList{"Log cleared"});
  p.add_signal_log("after");
  EXPECT_EQ(p.signal_log_lines().size(), 1);
}

// ---------------------------------------------------------------------------
// The engine link and the manual order

TEST_F(Dashboard, OtherViewsReachTheDashboardsEngineThroughTheLink) {
  EXPECT_EQ(current_engine(), nullptr) << "no engine before the dashboard has made one";
  configure_account();
  DashboardFrame& p = page();
  auto engine = p.trading_engine();
  std::shared_ptr<EngineLink> link = current_engine();
  ASSERT_NE(link, nullptr) << "the dashboard registers the provider where it makes the engine";
  EXPECT_FALSE(link->is_connected());
  EXPECT_FALSE(link->account_balance());
  EXPECT_FALSE(link->predicts_with_ml());

  // What the Settings page and the configuration dialog hand over.
  const int version = engine->settings_version();
  link->reload_settings(OrderedJson{{"max_lot_size", 0.5}, {"max_positions", 4}});
  EXPECT_EQ(engine->settings_version(), version + 1);
  EXPECT_EQ(engine->settings()->get(common::keys::MAX_POSITIONS), 4);
  link->set_trading_mode("basic");
  EXPECT_EQ(engine->trading_mode(), trading::TradingMode::BASIC);

  p.toggle_trading();
  ASSERT_TRUE(wait_until([&] { return engine->is_running() && link->is_connected(); }, 20000));
  const auto quote = link->quote("EURUSD");
  ASSERT_TRUE(quote);
  EXPECT_GT(quote->bid, 0.0);
  EXPECT_GE(quote->ask, quote->bid);
  EXPECT_GT(link->account_balance().value_or(0), 0.0);

  // An order through the link fills on the simulated broker with its stop
  // and no target (0 means none), whatever filling mode the pair takes.
  const double stop = common::py_round(quote->bid - 0.0015, 5);
  const ManualOrderResult fill = current_engine()->send_market_order({"EURUSD", "BUY", 0.05, stop, 0.0});
  ASSERT_TRUE(fill.success) << fill.error;
  ASSERT_TRUE(fill.ticket);
  mt5::PositionFilter filter;
  filter.ticket = static_cast<std::uint64_t>(*fill.ticket);
  const auto opened = mt5::terminal()->positions_get(filter);
  ASSERT_TRUE(opened && opened->size() == 1u);
  EXPECT_DOUBLE_EQ(opened->front().volume, 0.05);
  EXPECT_NEAR(opened->front().sl, stop, 1e-9);
  EXPECT_EQ(opened->front().tp, 0.0);
  EXPECT_NEAR(fill.price.value_or(0), opened->front().price_open, 1e-9);
  const ManualOrderResult refused = current_engine()->send_market_order({"NOSUCH", "SELL", 0.01, 0.0, 0.0});
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.error, "Symbol NOSUCH not found");

  // Once the engine is gone the views have none; a new one is theirs.
  engine->stop();
  trading::reset_trading_engine();
  EXPECT_EQ(current_engine(), nullptr);
  auto fresh = trading::get_trading_engine();
  ASSERT_NE(current_engine(), nullptr);
  current_engine()->reload_settings(OrderedJson{{"max_positions", 2}});
  EXPECT_EQ(fresh->settings()->get(common::keys::MAX_POSITIONS), 2);
  EXPECT_NE(engine->settings()->get(common::keys::MAX_POSITIONS), 2) << "the old engine is left alone";
  // The registration goes with the dashboard: a later view (or test) finds
  // no engine although the process's engine lives on.
  window.reset();
  EXPECT_EQ(current_engine(), nullptr);

  // A provider installed before the dashboard (a test's own engine) stays.
  auto own = std::make_shared<FakeEngine>();
  set_engine_provider([own] { return std::static_pointer_cast<EngineLink>(own); });
  EXPECT_FALSE(offer_engine_provider(process_engine_provider()));
  EXPECT_EQ(current_engine(), own);
  set_engine_provider({});
}

TEST_F(Dashboard, ManualTradeSendsThroughThePagesEngineOnAWorkerAndReportsTheOutcome) {
  configure_account();
  DashboardFrame& p = page();
  auto engine = p.trading_engine();
  const OrderedJson signal{{"symbol", "EURUSD"}, {"action", "SELL"}, {"entry", 1.1},
                           {"confidence", 0.76}, {"regime", "trending"}};
  QPointer<ManualTradeDialog> dialog = p._show_manual_trade_dialog(signal);
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->windowTitle(), "Execute Trade - EURUSD");
  EXPECT_EQ(dialog->execute_btn->text(), "⚡ Execute SELL");
  EXPECT_EQ(dialog->lot_field->text(), "0.01");
  const auto finished = [&] { return dialog && !dialog->status_label->text().startsWith("⏳"); };
  const auto broker_positions = [&] {
    EXPECT_TRUE(mt5::terminal()->initialize());
    return mt5::terminal()->positions_get()->size();
  };

  // The engine exists but is not connected: refused, reported, nothing sent.
  dialog->execute_trade();
  ASSERT_TRUE(wait_until(finished, 10000));
  EXPECT_EQ(dialog->status_label->text(),
            "❌ The bot is not connected to MT5 yet: press ▶ Start on the Dashboard first");
  EXPECT_EQ(broker_positions(), 0u);

  p.toggle_trading();
  ASSERT_TRUE(wait_until([&] { return engine->is_running() && engine->is_connected(); }, 20000));
  const auto before = broker_positions();

  // Fields that cannot be sent are refused at once.
  struct Fields {
    const char *lot, *sl, *tp, *status;
  };
  for (const Fields& f : {Fields{"nan", "0", "0", "❌ Invalid numeric values"},
                          Fields{"0.01", "", "0", "❌ Invalid numeric values"},
                          Fields{"0", "0", "0", "❌ Lot size must be above 0"}}) {
    dialog->lot_field->setText(f.lot);
    dialog->sl_field->setText(f.sl);
    dialog->tp_field->setText(f.tp);
    dialog->execute_trade();
    EXPECT_EQ(dialog->status_label->text().toStdString(), f.status) << f.lot << "|" << f.sl;
  }
  // Above the maximum lot (0.15 by the start settings): nothing is sent,
  // and the window says why.
  dialog->lot_field->setText("0.5");
  dialog->sl_field->setText("0");
  dialog->execute_trade();
  ASSERT_TRUE(wait_until(finished, 10000));
  EXPECT_EQ(dialog->status_label->text(), "❌ Lot size 0.5 is above the maximum lot size 0.15");
  EXPECT_EQ(broker_positions(), before);
  EXPECT_FALSE(log_has("Manual trade"));

  // A real fill: the ticket is on the broker, the log has the line, the
  // window closes by its timer.
  dialog->lot_field->setText("0.05");
  dialog->execute_trade();
  EXPECT_EQ(dialog->status_label->text(), "⏳ Executing trade...") << "the order is sent off the GUI thread";
  ASSERT_TRUE(wait_until(finished, 10000));
  const QString status = dialog->status_label->text();
  ASSERT_TRUE(status.startsWith("✅ Trade executed! Ticket: ")) << status.toStdString();
  const std::uint64_t ticket = status.section(' ', 4, 4).toULongLong();
  mt5::PositionFilter filter;
  filter.ticket = ticket;
  const auto opened = mt5::terminal()->positions_get(filter);
  ASSERT_TRUE(opened && opened->size() == 1u) << status.toStdString();
  EXPECT_EQ(opened->front().type, mt5::POSITION_TYPE_SELL);
  EXPECT_DOUBLE_EQ(opened->front().volume, 0.05);
  EXPECT_TRUE(status.endsWith(QString::fromStdString(" @ " + common::format_fixed(opened->front().price_open, 5))));
  EXPECT_TRUE(log_has("✅ Manual trade: SELL EURUSD @ " + common::format_fixed(opened->front().price_open, 5) +
                      " (Lot: 0.05)"));
  EXPECT_TRUE(dialog->close_timer->isActive());
  EXPECT_EQ(dialog->close_timer->interval(), 2000);

  // Without an engine on the page nothing can be sent.
  DashboardFrame::set_engine_factory([](DashboardFrame&) { return nullptr; });
  window.reset();
  DashboardFrame& demo = page();
  QPointer<ManualTradeDialog> no_engine = demo._show_manual_trade_dialog(OrderedJson::object());
  EXPECT_EQ(no_engine->windowTitle(), "Execute Trade - UNKNOWN");
  no_engine->execute_trade();
  EXPECT_EQ(no_engine->status_label->text(), "❌ Trading engine not running");
}

// Each title of the scanner and of the positions panel sits over its values.
TEST_F(Dashboard, EachTitleSitsOverItsValues) {
  DashboardFrame& p = page();
  window->resize(1100, 800);
  window->show();
  trading::OpenPosition a;
  a.ticket = 1, a.symbol = "EURUSD", a.type = "BUY", a.volume = 0.1, a.entry = 1.1, a.current = 1.1005, a.pnl = -1.25;
  p._update_positions_display({a});
  QApplication::processEvents();
  auto centre = [&](QWidget* w) { return w->mapTo(window.get(), w->rect().center()).x(); };
  auto right = [&](QLabel* l) {
    const int text = l->fontMetrics().horizontalAdvance(l->text());
    const int edge = l->mapTo(window.get(), QPoint(l->width(), 0)).x();
    return (l->alignment() & Qt::AlignRight) ? edge : edge - l->width() + text;
  };

  const auto titles = p.findChild<QFrame*>(QStringLiteral("scanner_header"))->findChildren<QLabel*>();
  const auto cells = p.findChildren<QWidget*>(QStringLiteral("scanner_row")).front()->findChildren<QLabel*>();
  ASSERT_EQ(titles.size(), cells.size());
  for (qsizetype i = 1; i < titles.size(); ++i) {
    EXPECT_TRUE(titles[i]->alignment() & Qt::AlignHCenter) << titles[i]->text().toStdString();
    EXPECT_NEAR(centre(titles[i]), centre(cells[i]), 4) << titles[i]->text().toStdString();
  }

  QLabel* pnl_title = nullptr;
  for (QLabel* l : p.pos_header_frame->findChildren<QLabel*>())
    if (l->text() == QStringLiteral("P/L")) pnl_title = l;
  ASSERT_NE(pnl_title, nullptr);
  QLabel* pnl = p.position_row_widgets.front().second.pnl;
  EXPECT_NEAR(right(pnl_title), right(pnl), 6) << "P/L ends where its amounts end";
}

// ---------------------------------------------------------------------------
// The position window

TEST_F(Dashboard, PositionWindowUpdatesRowsInPlaceAndEditsStartFromCurrentLevels) {
  auto engine = trading::get_trading_engine();
  PositionManagementDialog dialog(nullptr, engine);
  ASSERT_TRUE(wait_until([&] { return !dialog.refresh_in_flight(); }));
  EXPECT_EQ(dialog.empty_label->text(), "⚠️ Not connected to MT5");
  // Nothing read: the summary says so, never a count or P/L of zero.
  EXPECT_EQ(dialog.total_positions_label->text(), "Pos: —");
  EXPECT_EQ(dialog.total_pnl_label->text(), "P/L: —");

  trading::OpenPosition a;
  a.ticket = 11, a.symbol = "EURUSD..", a.type = "BUY", a.volume = 0.2, a.entry = 1.1, a.current = 1.1005;
  a.sl = 1.09, a.tp = 1.12, a.pnl = 10;
  trading::OpenPosition b = a;
  b.ticket = 12, b.symbol = "GBPUSD_", b.type = "SELL", b.sl = 0, b.pnl = -12.5;
  dialog.apply_positions(true, {a, b});
  ASSERT_EQ(dialog.position_widgets.size(), 2u);
  const auto& row = dialog.position_widgets[0].second;
  EXPECT_EQ(row.symbol->text(), "EURUSD");
  EXPECT_EQ(dialog.position_widgets[1].second.sl->text(), "--");
  EXPECT_EQ(dialog.total_pnl_label->text(), "P/L: -$2.50");
  QFrame* frame = row.row;

  // The engine trails the stop and halves the position: the same row shows it.
  a.sl = 1.0995, a.volume = 0.1;
  dialog.apply_positions(true, {a, b});
  EXPECT_EQ(dialog.position_widgets[0].second.row, frame);
  EXPECT_EQ(dialog.position_widgets[0].second.sl->text(), "1.09950") << "a stop has the pair's digits";
  EXPECT_EQ(dialog.position_widgets[0].second.volume->text(), "0.10");
  dialog.select_for_edit(11);
  EXPECT_EQ(dialog.sl_entry->text(), "1.09950") << "the stop it has now, not the one of the row's first day";
  EXPECT_EQ(dialog.tp_entry->text(), "1.12000");

  struct Input {
    const char *ticket, *sl, *tp, *status;
  };
  for (const Input& in : {Input{"", "1", "", "❌ Invalid ticket number"}, Input{"11", "abc", "x", "❌ Invalid SL value"},
                          Input{"11", "nan", "", "❌ Invalid SL value"}, Input{"11", "", "inf", "❌ Invalid TP value"},
                          Input{" 11 ", "  ", "", "⚠️ Enter SL or TP to modify"}}) {
    dialog.ticket_entry->setText(in.ticket);
    dialog.sl_entry->setText(in.sl);
    dialog.tp_entry->setText(in.tp);
    dialog.apply_modification();
    EXPECT_EQ(dialog.status_label->text().toStdString(), in.status) << in.ticket << "|" << in.sl << "|" << in.tp;
  }

  // Disconnected, then back with the same prices: the rows come back.
  dialog.apply_positions(false, {});
  EXPECT_TRUE(dialog.position_widgets.empty());
  dialog.apply_positions(true, {a, b});
  EXPECT_EQ(dialog.position_widgets.size(), 2u);
}

TEST_F(Dashboard, PositionWindowReportsWhatTheEngineAnswered) {
  configure_account();
  DashboardFrame& p = page();
  auto engine = p.trading_engine();
  p.toggle_trading();
  ASSERT_TRUE(wait_until([&] { return engine->is_running(); }, 20000));
  const std::uint64_t ticket = open_position("EURUSD", mt5::ORDER_TYPE_BUY, 0.1);
  PositionManagementDialog dialog(nullptr, engine);
  ASSERT_TRUE(wait_until([&] { return dialog.position_widgets.size() == 1; }, 10000));

  const auto done = [&] { return !dialog.status_label->text().startsWith("⏳"); };
  const auto status = [&] { return dialog.status_label->text().toStdString(); };
  const std::string number = std::to_string(ticket);
  const auto on_broker = [&](std::uint64_t t) -> std::optional<mt5::TradePosition> {
    mt5::PositionFilter filter;
    filter.ticket = t;
    const auto found = mt5::terminal()->positions_get(filter);
    if (!found || found->empty()) return std::nullopt;
    return found->front();
  };

  // A stop set, then taken away: both reach the broker and are said so.
  const double stop = common::py_round(mt5::terminal()->symbol_info_tick("EURUSD")->bid - 0.005, 5);
  dialog.ticket_entry->setText(QString::number(ticket));
  dialog.sl_entry->setText(QString::fromStdString(common::format_fixed(stop, 5)));
  dialog.tp_entry->clear();
  dialog.apply_modification();
  ASSERT_TRUE(wait_until(done, 10000));
  EXPECT_EQ(status(), "✅ Position " + number + " modified: SL=" + common::float_repr(stop) + ", TP=unchanged");
  EXPECT_NEAR(on_broker(ticket)->sl, stop, 1e-9);
  dialog.ticket_entry->setText(QString::number(ticket));
  dialog.sl_entry->setText("0");
  dialog.tp_entry->clear();
  dialog.apply_modification();
  ASSERT_TRUE(wait_until(done, 10000));
  EXPECT_EQ(status(), "✅ Position " + number + " modified: SL=removed, TP=unchanged");
  EXPECT_EQ(on_broker(ticket)->sl, 0.0);
  // A stop above a buy's price is the broker's refusal, said once with the
  // side the stop must be on.
  dialog.ticket_entry->setText(QString::number(ticket));
  dialog.sl_entry->setText(QString::fromStdString(common::format_fixed(stop + 0.02, 5)));
  dialog.apply_modification();
  ASSERT_TRUE(wait_until(done, 10000));
  const std::string refused = "❌ Modify failed: Invalid stops (the stop loss " + common::format_fixed(stop + 0.02, 5) +
                              " of a BUY must be below the bid 1.";
  EXPECT_EQ(status().rfind(refused, 0), 0u) << status();

  // The lots the broker closed and their real share: half of 0.05 lots is
  // 0.03 at the broker's step.
  dialog.partial_close_position(static_cast<std::int64_t>(ticket), 50);
  ASSERT_TRUE(wait_until(done, 10000));
  EXPECT_EQ(status(), "✅ Closed 50% of position " + number + " (0.05 of 0.10 lots)");
  ASSERT_TRUE(on_broker(ticket));
  EXPECT_DOUBLE_EQ(on_broker(ticket)->volume, 0.05) << "the message matches the broker";
  dialog.partial_close_position(static_cast<std::int64_t>(ticket), 50);
  ASSERT_TRUE(wait_until(done, 10000));
  EXPECT_EQ(status(), "✅ Closed 60% of position " + number + " (0.03 of 0.05 lots)");
  ASSERT_TRUE(on_broker(ticket));
  EXPECT_DOUBLE_EQ(on_broker(ticket)->volume, 0.02);

  // Half of the smallest lot cannot be split: the engine closes it all, and
  // the window says so.
  const std::uint64_t small = open_position("GBPUSD", mt5::ORDER_TYPE_BUY, 0.01);
  dialog.partial_close_position(static_cast<std::int64_t>(small), 50);
  ASSERT_TRUE(wait_until(done, 10000));
  EXPECT_EQ(status(), "✅ Position " + std::to_string(small) + " closed in full (0.01 lots could not be split)");
  EXPECT_FALSE(on_broker(small));

  dialog.close_position(static_cast<std::int64_t>(ticket));
  ASSERT_TRUE(wait_until(done, 10000));
  EXPECT_EQ(status(), "✅ Position " + number + " closed successfully");
  EXPECT_FALSE(on_broker(ticket));
  dialog.close_position(static_cast<std::int64_t>(ticket));
  ASSERT_TRUE(wait_until(done, 10000));
  EXPECT_EQ(status(), "❌ Failed to close " + number + ": Position " + number + " not found");

  PositionManagementDialog::set_confirm([](QWidget*, const QString&, const QString&) { return false; });
  dialog.status_label->clear();
  dialog.close_all_positions();
  EXPECT_TRUE(dialog.status_label->text().isEmpty()) << "Cancel changes nothing";
}

// After a restart, before Start: the cards and the positions list show the
// account as the terminal holds it (the bot's trades of today, the position
// still open, the day's P/L), and a close the engine reports moves both at
// once, not at the next pass.
TEST_F(Dashboard, BeforeStartTheCardsAndTheListShowTheTerminalsDay) {
  configure_account();
  auto terminal = mt5::terminal();
  ASSERT_TRUE(terminal->initialize({kLogin, std::string(kPassword), std::string("Corvantis-Demo"), std::nullopt}));
  // Two trades of the bot (its magic number): one closed at a loss, one open.
  auto bot_order = [&](const char* symbol, int type, double volume, std::uint64_t position) {
    const std::uint64_t ticket = testsupport::send_market_order(*terminal, symbol, type, volume, position, 123456);
    EXPECT_NE(ticket, 0u) << symbol;
    return ticket;
  };
  const std::uint64_t closed = bot_order("EURUSD", mt5::ORDER_TYPE_BUY, 0.5, 0);
  clock->advance(std::chrono::minutes(5));
  bot_order("EURUSD", mt5::ORDER_TYPE_SELL, 0.5, closed);
  const std::uint64_t open = bot_order("GBPUSD", mt5::ORDER_TYPE_SELL, 0.2, 0);
  clock->advance(std::chrono::minutes(5));
  const auto day = ledger::read_day_pl(*terminal, common::now());
  ASSERT_TRUE(day);
  ASSERT_LT(*day, 0);

  DashboardFrame& p = page();
  ASSERT_TRUE(wait_until([&] { return p.stats["Positions"]->text() == "1"; }, 15000)) << p.stats["Positions"]->text().toStdString();
  EXPECT_EQ(p.stats["Trades Today"]->text(), "2/20");
  EXPECT_EQ(p.stats["Today P/L"]->text().toStdString(), common::signed_money_text(*day));
  EXPECT_EQ(p.stats["Equity"]->text().toStdString(), common::money_text(terminal->account_info()->equity));
  ASSERT_EQ(p.position_row_widgets.size(), 1u);
  EXPECT_EQ(p.position_row_widgets[0].first, static_cast<std::int64_t>(open));
  EXPECT_FALSE(p.is_trading());

  bot_order("GBPUSD", mt5::ORDER_TYPE_BUY, 0.2, open);
  p._on_engine_trade(trading::TradeEvent{
      std::nullopt, OrderedJson{{"type", "position_closed"}, {"ticket", open}, {"symbol", "GBPUSD"}, {"profit", -1.0}}});
  // At once, not at the page's next terminal check.
  ASSERT_TRUE(wait_until([&] { return p.stats["Positions"]->text() == "0"; }, 1500));
  EXPECT_TRUE(p.position_row_widgets.empty()) << "the list moves with the cards";
  EXPECT_EQ(p.stats["Balance"]->text().toStdString(), common::money_text(terminal->account_info()->balance));
}

// Gold is quoted with two digits, which its name does not tell: the list and
// the scanner show the terminal's digits, asked off the GUI thread, and draw
// again once it has told them.
TEST_F(Dashboard, LivePricesShowTheDigitsTheTerminalQuotes) {
  configure_account();
  const auto broker = mt5::terminal();
  auto watch = std::make_shared<OffGuiTerminal>(broker);
  mt5::set_terminal(watch);
  const std::uint64_t gold = open_position("XAUUSD", mt5::ORDER_TYPE_BUY, 0.1);
  const auto held = watch->positions_get(mt5::PositionFilter{});
  ASSERT_TRUE(held && held->size() == 1u);
  const std::string entry = common::format_fixed(held->front().price_open, 2);
  ASSERT_EQ(common::price_text("XAUUSD", held->front().price_open), entry + "000") << "the name's guess";
  const int asked_by_the_test = watch->calls_on_gui.load();

  DashboardFrame& p = page();
  ASSERT_TRUE(wait_until([&] {
    return p.position_row_widgets.size() == 1u && p.position_row_widgets[0].second.entry->text().toStdString() == entry;
  }, 15000));
  EXPECT_EQ(p.position_row_widgets[0].first, static_cast<std::int64_t>(gold));
  const QString current = p.position_row_widgets[0].second.current->text();
  EXPECT_EQ(current.size() - current.indexOf('.'), 3) << current.toStdString();

  // A scanner row drawn before the terminal has told its pair's digits: in
  // a new table, and in one whose digits an account change forgot, which
  // only the analysis feeding it can ask again. The gold position goes
  // first, so that the list's redraws no longer ask for its digits.
  ASSERT_NE(testsupport::send_market_order(*broker, "XAUUSD", mt5::ORDER_TYPE_SELL, 0.1, gold), 0u);
  ASSERT_TRUE(wait_until([&] { return p.position_row_widgets.empty(); }, 15000));
  pump(300);
  save_config(OrderedJson::parse(R"({"symbols": ["XAUUSD", "EURUSD"]})"));
  invalidate_config_cache();
  const Scan analysis{{"XAUUSD", scan_line(2301.254, 2301.5, {}, 1.2345)}, {"EURUSD", scan_line(1.08542, 1.08557)}};
  for (const bool new_table : {true, false}) {
    SCOPED_TRACE(new_table ? "a new table" : "after an account change");
    forget_price_digits();
    if (new_table) p.reinit_symbol_table();
    clock->advance(std::chrono::seconds(2));  // the scanner redraws at most once a second
    p._update_symbol_analysis(analysis);
    auto& row = p.symbol_rows[0].second;
    // The name's guess until the worker has told, which on a slow machine
    // may come before the row is drawn.
    EXPECT_TRUE(row.price->text() == "2301.25400 / 2301.50000" || row.price->text() == "2301.25 / 2301.50")
        << row.price->text().toStdString();
    ASSERT_TRUE(wait_until([&] { return row.price->text() == "2301.25 / 2301.50"; })) << row.price->text().toStdString();
    EXPECT_EQ(row.atr->text(), "1.23");
    EXPECT_EQ(p.symbol_rows[1].second.price->text(), "1.08542 / 1.08557");
  }
  EXPECT_EQ(watch->calls_on_gui.load(), asked_by_the_test) << "the page asked the terminal on the GUI thread";
}

// The windows opened over the page: the position window asks the digits on
// its worker before it draws, the trade window writes its prices again once
// the terminal has told them, except where the user has typed.
TEST_F(Dashboard, ThePositionAndTradeWindowsShowTheDigitsTheTerminalQuotes) {
  configure_account();
  DashboardFrame& p = page();
  auto engine = p.trading_engine();
  p.toggle_trading();
  ASSERT_TRUE(wait_until([&] { return engine->is_running() && engine->is_connected(); }, 20000));
  const std::uint64_t gold = open_position("XAUUSD", mt5::ORDER_TYPE_BUY, 0.1);
  mt5::PositionFilter filter;
  filter.ticket = gold;
  const double opened = mt5::terminal()->positions_get(filter)->front().price_open;
  forget_price_digits();

  PositionManagementDialog positions(nullptr, engine);
  ASSERT_TRUE(wait_until([&] { return positions.position_widgets.size() == 1u; }, 10000));
  EXPECT_EQ(positions.position_widgets[0].second.entry->text().toStdString(), common::format_fixed(opened, 2));

  forget_price_digits();
  ManualTradeDialog trade(nullptr,
                          OrderedJson{{"symbol", "XAUUSD"}, {"action", "BUY"}, {"entry", 2301.254},
                                      {"stop_loss", 2290.5}, {"take_profit", 2320.75}, {"confidence", 0.7}},
                          ManualTradeSetup{});
  EXPECT_EQ(trade.entry_field->text(), "2301.25400") << "the name's guess at first";
  QTest::keyClicks(trade.tp_field, "1");
  ASSERT_TRUE(wait_until([&] { return trade.entry_field->text() == "2301.25"; })) << trade.entry_field->text().toStdString();
  EXPECT_EQ(trade.sl_field->text(), "2290.50");
  EXPECT_EQ(trade.tp_field->text(), "2320.750001") << "what the user typed stays";
}

// ---------------------------------------------------------------------------
// Whose figures the cards show

class DashboardAccounts : public Dashboard {
 protected:
  static constexpr std::int64_t kOther = 7020002;
  static constexpr const char* kOtherPassword = "Dash-Other-Pw-2";

  // Registers the accounts (the terminal's test login first) as trading.
  void register_accounts(const std::vector<std::tuple<std::int64_t, std::string, double>>& accounts) {
    auto manager = window->multi_account_manager;
    ASSERT_TRUE(manager->wait_for_secrets());
    for (const auto& [login, password, equity] : accounts) {
      const auto r = manager->register_account(login, "Paper", "Corvantis-Demo", std::to_string(login), password, equity);
      ASSERT_TRUE(r.success) << r.message;
      manager->set_account_status(r.record->account_id, trading::AccountStatus::TRADING, "test");
    }
    window->update_account_selector();
  }
  struct Cards {
    std::string balance, positions, rows, source;
    bool operator==(const Cards&) const = default;
    friend void PrintTo(const Cards& c, std::ostream* os) {
      *os << "{" << c.balance << ", positions " << c.positions << ", rows " << c.rows << ", \"" << c.source << "\"}";
    }
  };
  static Cards cards(DashboardFrame& p) {
    return {p.stats["Balance"]->text().toStdString(), p.stats["Positions"]->text().toStdString(),
            std::to_string(p.position_row_widgets.size()), p.figures_source->text().toStdString()};
  }
};

// Two registered accounts in one cycle: the engine reports their sum, the
// connection stays on the first between cycles, and the page reads the
// terminal on its own (its check, a position's move). At no step do the
// cards, their title or the list show the first account alone.
TEST_F(DashboardAccounts, OverTwoAccountsTheCardsShowTheirSumAtEveryStep) {
  testsupport::add_test_account(*broker, kOther, kOtherPassword, 2500.0, "Paper Other");
  double other_balance = 0;
  {
    // One position on the second account only, opened on a connection of
    // its own: its equity floats away from its balance.
    auto session = std::make_shared<mt5::SimulatedTerminal>(broker);
    ASSERT_TRUE(session->initialize({kOther, std::string(kOtherPassword), std::string("Corvantis-Demo"), std::nullopt}));
    ASSERT_NE(testsupport::send_market_order(*session, "EURUSD", mt5::ORDER_TYPE_BUY, 0.1), 0u);
    other_balance = session->account_info()->balance;
    ASSERT_NE(session->account_info()->equity, other_balance);
  }
  DashboardFrame::set_engine_factory([](DashboardFrame& page) {
    trading::EngineArgs args;
    args.settings = common::make_settings({{"mt5_login", kLogin}, {"mt5_password", kPassword},
                                           {"mt5_server", "Corvantis-Demo"}, {"enable_pic", false},
                                           {"symbols", {"EURUSD"}}});
    const QPointer<QObject> guard(&page);
    args.on_status_change = [guard](const trading::StatusUpdate& u) { DashboardFrame::post_status(guard, u); };
    return std::make_shared<trading::TradingEngine>(std::move(args));
  });
  auto watch = std::make_shared<OffGuiTerminal>(mt5::terminal());
  mt5::set_terminal(watch);
  DashboardFrame& p = page();
  register_accounts({{kLogin, kPassword, 10000.0}, {kOther, kOtherPassword, 2500.0}});
  auto engine = p.trading_engine();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->initialize());
  const int asked_by_the_test = watch->calls_on_gui.load();

  const Cards sum{common::money_text(10000.0 + other_balance), "1", "1", "Sum of 2 accounts: " + std::to_string(kLogin) + " + " + std::to_string(kOther)};
  for (int step = 1; step <= 12; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    p._last_engine_status.clear();
    auto pass = std::async(std::launch::async, [&] {
      engine->_run_pass();
      return mt5::terminal()->account_info()->login;
    });
    ASSERT_TRUE(wait_until([&] { return p._last_engine_status == "running"; }, 15000));
    ASSERT_EQ(pass.get(), kLogin) << "the connection is back on the first account";
    EXPECT_EQ(cards(p), sum) << "after the engine's report";
    terminal_check(p);
    EXPECT_EQ(cards(p), sum) << "after the page's terminal check";
    p.refresh_positions();
    pump(50);
    EXPECT_EQ(cards(p), sum) << "after a refresh of the list";
  }
  EXPECT_EQ(watch->calls_on_gui.load(), asked_by_the_test) << "the page asked the terminal on the GUI thread";

  // Stopped, the cards are the terminal's account again, and say so.
  p._update_from_engine(trading::StatusUpdate{"stopped", {}, {}, {}});
  terminal_check(p);
  EXPECT_EQ(cards(p), (Cards{"$10,000.00", "0", "0", "Account " + std::to_string(kLogin)}));
}

// Two accounts, each with pairs of its own: the status line counts every
// pair the bot scans and the room of each account's own max positions,
// Trades Today sets the sum of the trades against the sum of the limits,
// the scanner scans the pair only the second account trades, and the feed
// names the account of each line; the same whichever account's limits the
// engine holds when the page reads the report.
TEST_F(DashboardAccounts, OverTwoAccountsTheStatusScannerAndFeedCountEachAccountsOwn) {
  save_config(OrderedJson{{"symbols", {"EURUSD", "USDJPY", "AUDUSD"}}});
  testsupport::add_test_account(*broker, kOther, kOtherPassword, 2500.0, "Paper Other");
  auto last = std::make_shared<std::optional<trading::StatusUpdate>>();
  DashboardFrame::set_engine_factory([last](DashboardFrame& page) {
    trading::EngineArgs args;
    args.settings = common::make_settings({{"mt5_login", kLogin},
                                           {"mt5_password", kPassword},
                                           {"mt5_server", "Corvantis-Demo"},
                                           {"enable_pic", false},
                                           {"symbols", {"EURUSD", "USDJPY", "AUDUSD"}},
                                           {"max_positions", 5},
                                           {"max_trades_per_day", 20},
                                           {"startup_warmup_seconds", 0},
                                           {"auto_mode_switch", false},
                                           {"mam_sync_interval", 1},
                                           {"hedge_ml_min", 100.0}});
    const QPointer<QObject> guard(&page);
    args.on_status_change = [guard, last](const trading::StatusUpdate& u) {
      if (u.running) *last = u;  // read on the GUI thread after the pass only
      DashboardFrame::post_status(guard, u);
    };
    args.on_trade = [guard](const trading::TradeEvent& e) { DashboardFrame::post_trade(guard, e); };
    return std::make_shared<trading::TradingEngine>(std::move(args));
  });
  DashboardFrame& p = page();
  register_accounts({{kLogin, kPassword, 10000.0}, {kOther, kOtherPassword, 2500.0}});
  auto manager = window->multi_account_manager;
  std::optional<trading::AccountConfig> other;
  for (const auto& record : manager->list_accounts()) {
    trading::AccountConfig edited;
    {
      std::scoped_lock hold(manager->lock());
      edited = *record;
    }
    const bool first = edited.account_number == kLogin;
    edited.enabled_pairs = first ? std::vector<std::string>{"EURUSD"} : std::vector<std::string>{"EURUSD", "USDJPY"};
    edited.max_positions = first ? 2 : 1;
    manager->update_account(edited);
    if (!first) other = edited;
  }
  auto engine = p.trading_engine();
  ASSERT_TRUE(engine && other);
  ASSERT_TRUE(engine->initialize());
  engine->set_mode(trading::BotMode::TRADING, "test");
  // A signal on the pair only the second account trades.
  engine->signal_source = [](const std::string& s) -> std::optional<trading::EngineSignal> {
    if (s != "USDJPY") return std::nullopt;
    const auto tick = mt5::terminal()->symbol_info_tick(s);
    trading::EngineSignal signal;
    signal.action = "BUY";
    signal.symbol = s;
    signal.confidence = 0.8;
    signal.original_confidence = 0.8;
    signal.entry = tick->ask;
    signal.stop_loss = tick->ask - 0.20;
    signal.take_profit = tick->ask + 0.40;
    signal.stop_loss_pips = 20;
    signal.regime = "trending_up";
    return signal;
  };
  auto pass = [&] {
    p._last_engine_status.clear();
    auto run = std::async(std::launch::async, [&] { engine->_run_pass(); });
    EXPECT_TRUE(wait_until([&] { return p._last_engine_status == "running"; }, 15000));
    run.get();
    pump(50);
  };
  auto row = [&](const std::string& pair) -> DashboardFrame::SymbolTableRow& {
    for (auto& [name, r] : p.symbol_rows)
      if (name == pair) return r;
    throw std::runtime_error("no row " + pair);
  };
  pass();  // warming up
  clock->advance(std::chrono::seconds(10));
  pass();  // the second account opens USDJPY
  clock->advance(std::chrono::seconds(10));
  pass();  // and the cycle reads it
  for (const bool limits_of_the_second : {false, true}) {
    SCOPED_TRACE(limits_of_the_second ? "the engine on the second account's limits" : "after the cycle");
    if (limits_of_the_second) {
      // As on the second account's turn of the next cycle.
      engine->apply_account_limits(*other);
      ASSERT_TRUE(*last);
      p._update_from_engine(**last);
    }
    EXPECT_TRUE(p.activity_label->text().contains(QStringLiteral("Open positions: 1/3 | Scanning 2 pairs")))
        << p.activity_label->text().toStdString();
    EXPECT_EQ(p.stats["Trades Today"]->text(), "1/40");
    EXPECT_NE(row("USDJPY").signal->text(), "○ NOT TRADED");
    EXPECT_NE(row("USDJPY").price->text(), "-- / --") << "its scanner line is shown";
    EXPECT_EQ(row("AUDUSD").signal->text(), "○ NOT TRADED") << "no account trades it";
  }
  const QStringList feed = p.signal_log_lines();
  EXPECT_TRUE(std::any_of(feed.begin(), feed.end(),
                          [](const QString& line) {
                            return line.contains(QStringLiteral("EXECUTED: BUY USDJPY")) &&
                                   line.endsWith(QStringLiteral(" · account ") + QString::number(kOther));
                          }))
      << "the fill, with its account, in the feed: " << feed.join(QStringLiteral("\n")).toStdString();
}

// Before Start, with the terminal on its own demo account: the selector
// holds a registered account of another number, and the cards show that
// account as the bot last read it, never the demo account's money.
TEST_F(DashboardAccounts, BeforeStartTheCardsShowTheSelectedAccountNotTheTerminalsOther) {
  constexpr std::int64_t kSelected = 7020003;
  testsupport::add_test_account(*broker, kSelected, "Dash-Sel-Pw-3", 10250.5, "Selected");
  ASSERT_TRUE(mt5::terminal()->initialize());  // the broker's own demo account
  const auto demo = mt5::terminal()->account_info();
  ASSERT_TRUE(demo && demo->login != kSelected);
  DashboardFrame& p = page();
  register_accounts({{kSelected, "Dash-Sel-Pw-3", 10250.5}});
  const std::string id = p.account_selector()->multi_account_manager->list_accounts().front()->account_id;
  // What the bot read of the account last: its balance, its equity beside.
  window->multi_account_manager->update_account_metrics(
      id, 10300.0, trading::AccountDay{trading::utc_day(common::now()), 49.5, 10250.5}, 1, 100, 10200, 10250.5);
  ASSERT_TRUE(mt5::terminal()->initialize());  // the registration's login left the terminal as it was
  ASSERT_EQ(mt5::terminal()->account_info()->login, demo->login);

  for (int check = 0; check < 3; ++check) {
    terminal_check(p);
    EXPECT_EQ(p.stats["Balance"]->text().toStdString(), "$10,250.50");
    EXPECT_EQ(p.stats["Equity"]->text().toStdString(), "$10,300.00");
    EXPECT_EQ(p.figures_source->text().toStdString(),
              "Account " + std::to_string(kSelected) + ", as the bot last read it");
    EXPECT_TRUE(p.position_row_widgets.empty()) << "the demo account's list is another account's";
  }
  EXPECT_TRUE(p.connection_text->text().contains(QString::number(demo->login))) << "the chip names the terminal's";
}

}  // namespace

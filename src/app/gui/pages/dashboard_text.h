#pragma once
// What the dashboard shows, worked out without widgets: money and
// confidence texts, the lines of trade events, the market-hours banner, the
// scanner's cell vocabulary, the terminal check's chip, and the settings the
// dashboard hands the engine when trading starts. Everything here is a pure
// function, so the views stay thin and the rules are tested as tables.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/common/json_file.h"
#include "app/common/pytext.h"
#include "app/common/time.h"
#include "app/gui/shell/cell.h"
#include "app/trading/config/bot_mode.h"

namespace corvantis::trading {
struct AccountConfig;
struct RunningStatus;
}

namespace corvantis::gui {

using common::OrderedJson;

// ---------------------------------------------------------------------------
// Numbers

// A confidence as a percentage: at most 1 is a fraction, above 1 a percentage.
double conf_pct(double confidence);
// The number of a JSON value (numbers and booleans); throws
// std::invalid_argument for anything else, naming `what`.
double number_of(const OrderedJson& value, const char* what);
// Member `key` of an object, or `fallback` when missing (a non-object holder
// reads as empty).
OrderedJson member_or(const OrderedJson& holder, const char* key, const OrderedJson& fallback);

using common::count_text;

// A typed confirmation: nothing when `typed` is exactly `word`, otherwise the
// toast saying why `action` did not run (cancelled, or typed otherwise, for
// example in small letters).
std::optional<std::string> confirmation_refusal(const std::optional<std::string>& typed, const std::string& word,
                                                const std::string& action);

// ---------------------------------------------------------------------------
// Trade events

struct TradeEventLines {
  std::string line;
  std::string tag;                   // "info", "signal", "trade", "warning"
  std::optional<std::string> toast;
  // A generated signal also marks its pair in the scanner.
  struct Mark {
    std::string symbol, action;
    double confidence = 0.0;
  };
  std::optional<Mark> scanner_mark;
};
// One log line (and maybe a toast and a scanner mark) per engine event.
// Throws std::invalid_argument when a field that must be a number is not.
TradeEventLines trade_event_lines(const OrderedJson& event);

// ---------------------------------------------------------------------------
// Market-hours banner

struct MarketStatus {
  std::string state;       // "weekend", "holiday", "early", "late", "active"
  std::string message;     // without an icon: the banner's icon label shows it
  std::string colour;      // text colour
  std::string background;
  std::string icon;
};
// What the engine's clock rule makes of a UTC time with these trading
// hours, in the banner's words: the banner never says the market is open
// while the engine takes no new trades, nor the reverse.
MarketStatus market_status(const common::DateTime& utc, const trading::TradingHours& hours);
// The trading hours of a settings document ("start_hour", "end_hour",
// "close_friday", "friday_close_hour", "allow_overnight"; the engine's
// defaults for missing or mistyped values).
trading::TradingHours trading_hours_of(const OrderedJson& settings);
// The banner's background and icon of a state name ("#3B82F6"/"⏰" for an
// unknown one).
std::string banner_background(const std::string& state);
std::string banner_icon(const std::string& state);

// ---------------------------------------------------------------------------
// Scanner cells and the bot mode

// The scanner's columns and their widths.
inline const std::vector<std::pair<std::string, int>>& scanner_columns() {
  static const std::vector<std::pair<std::string, int>> columns = {
      {"Symbol", 80}, {"Bid/Ask", 160}, {"RSI", 50}, {"ATR", 60}, {"Trend", 60}, {"Signal", 90}};
  return columns;
}
// "1.08542 / 1.08557" with the pair's digits.
std::string bid_ask_text(const std::string& symbol, double bid, double ask);
// Strict bounds: <30 success, >70 error, <40 or >60 warning, else white.
std::string rsi_colour(double rsi);
// "UP", "DOWN", anything else flat.
Cell trend_cell(const std::string& trend);
// The engine's hint: BUY, SELL, WATCH; anything else is a live pair.
Cell hint_cell(const std::string& hint);
// A generated signal: "🟢 BUY (72%)", "🔴 SELL (60%)", otherwise waiting.
Cell signal_mark_cell(const std::string& action, double confidence);
Cell wait_cell();
// A pair in its cooldown after a trade: "⏳ 42m".
Cell cooldown_cell(double minutes);
// Why a running bot opens no trade now, from its "running" report (mode,
// warm-up left, trade count, pairs in their cooldown) and the trading
// hours; nothing while it may trade.
std::optional<std::string> waiting_reason(const trading::RunningStatus& running, const trading::TradingHours& hours);
// The label colour of a bot mode ("trading", "paused", ...); gray otherwise.
std::string mode_colour(const std::string& mode);

// Indicators of one pair from its candles, oldest first (at least two).
struct CandleIndicators {
  double rsi = 50.0;
  double atr = 0.0;
  double trend_pct = 0.0;
};
CandleIndicators candle_indicators(const std::vector<double>& close, const std::vector<double>& high,
                                   const std::vector<double>& low);

// ---------------------------------------------------------------------------
// The terminal chip

// What a terminal check found (kind and payload, see the dashboard).
struct TerminalCheck {
  std::string kind;  // "mt5_unavailable", "not_running", "multi", "not_configured",
                     // "connected", "different_account", "not_logged_in", "error"
  OrderedJson payload;
};
struct ChipState {
  std::string colour;
  std::string text;
};
// The chip for a check result; `first_account_number` names the only
// registered account when the terminal names none.
ChipState terminal_chip(const TerminalCheck& check, const std::optional<std::int64_t>& first_account_number);
// Text of a login value (a number in its decimal form).
std::string login_text(const OrderedJson& login);
// The chip's text for the account the terminal is logged in to (keys
// "login", "paper"): "MT5: 1000001", "MT5: 1000001 · paper money" on the
// simulated broker.
std::string connected_chip_text(const OrderedJson& account, bool paper);

// ---------------------------------------------------------------------------
// Start settings

// The credentials of one registered account, shaped like the start
// settings' credential part, with the account's own limits.
OrderedJson account_credentials(const trading::AccountConfig& account);

// Everything the dashboard merges into the engine's settings at a start:
// credentials, pairs, risk, trailing, sessions, notifications and the chat
// peer. `accounts` are the registered accounts in the manager's order;
// `selected` the selector's account credentials (used when none is
// registered); `account_key` and `linked_telegram_id` the window's record of
// the account server. Every value is checked against its row, once: a limit
// or a protection the engine cannot use (a text for a number, 5.5 for a
// whole number, a value out of its row's range) throws
// std::invalid_argument naming the key, before anything is started; any
// other such value is replaced by its row's default, and `notes` (when
// given) gets a line for the window that says so.
OrderedJson engine_start_settings(const OrderedJson& config,
                                  const std::vector<std::shared_ptr<trading::AccountConfig>>& accounts,
                                  const std::optional<OrderedJson>& selected,
                                  const std::optional<std::string>& account_key,
                                  const std::optional<std::string>& linked_telegram_id,
                                  std::vector<std::string>* notes = nullptr);

// The trading mode's icon and name for the start line.
std::pair<std::string, std::string> trading_mode_display(const std::string& mode);

// Where the cards' figures come from: the engine's report, the terminal
// read now, the bot's last read of the account, or the account's record
// when the bot has read nothing of it yet.
enum class FiguresFrom { ENGINE, TERMINAL, LAST_READ, RECORD };
// The line under the cards that says whose figures they show: "Account
// 7020001", "Sum of 2 accounts: 7020001 + 7020002", "Account 7020001, as the
// bot last read it", "Account 7020001, from its record". `accounts` is how
// many accounts the figures stand for
// (more than `logins` when some could not be read).
std::string figures_source_text(const std::vector<std::int64_t>& logins, std::size_t accounts, FiguresFrom from);

}  // namespace corvantis::gui

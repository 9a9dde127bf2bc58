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
#include <vector>

#include "app/common/json_file.h"

namespace corvantis::trading {
struct AccountConfig;
}

namespace corvantis::gui {

using common::OrderedJson;

// ---------------------------------------------------------------------------
// Numbers

// "$1,234.56" (thousands separated, two decimals; "$-2.50" below zero).
std::string dollars(double amount);
// "+$1,234.56" at or above zero, "-$2.50" below (the magnitude after the sign).
std::string signed_dollars(double amount, bool thousands = true);
// A confidence as a percentage: at most 1 is a fraction, above 1 a percentage.
double conf_pct(double confidence);
// The number of a JSON value (numbers and booleans); throws
// std::invalid_argument for anything else, naming `what`.
double number_of(const OrderedJson& value, const char* what);
// Member `key` of an object, or `fallback` when missing (a non-object holder
// reads as empty).
OrderedJson member_or(const OrderedJson& holder, const char* key, const OrderedJson& fallback);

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
  std::string state;       // "weekend", "early", "late", "active"
  std::string message;
  std::string colour;      // text colour
  std::string background;
  std::string icon;
};
// From the UTC weekday (Monday 0) and hour.
MarketStatus market_status(int weekday, int hour);
// The banner's background and icon of a state name ("#3B82F6"/"⏰" for an
// unknown one).
std::string banner_background(const std::string& state);
std::string banner_icon(const std::string& state);

// ---------------------------------------------------------------------------
// Scanner cells and the bot mode

struct Cell {
  std::string text;
  std::string colour;
};
std::string price_text(double bid, double ask);
// Strict bounds: <30 success, >70 error, <40 or >60 warning, else white.
std::string rsi_colour(double rsi);
// "UP", "DOWN", anything else flat.
Cell trend_cell(const std::string& trend);
// The engine's hint: BUY, SELL, WATCH; anything else is a live pair.
Cell hint_cell(const std::string& hint);
// A generated signal: "🟢 BUY (72%)", "🔴 SELL (60%)", otherwise waiting.
Cell signal_mark_cell(const std::string& action, double confidence);
Cell wait_cell();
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
// the account server. Throws std::invalid_argument when a value the engine
// needs as a number is not one, before anything is started.
OrderedJson engine_start_settings(const OrderedJson& config,
                                  const std::vector<std::shared_ptr<trading::AccountConfig>>& accounts,
                                  const std::optional<OrderedJson>& selected,
                                  const std::optional<std::string>& account_key,
                                  const std::optional<std::string>& linked_telegram_id);

// The trading mode's icon and name for the start line.
std::pair<std::string, std::string> trading_mode_display(const std::string& mode);

}  // namespace corvantis::gui

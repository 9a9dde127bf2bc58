/*
 * Turns engine events, terminal checks and stored settings into what the dashboard shows or starts
 * with: log lines, toasts, coloured cells, the banner, the terminal chip and the engine's start
 * settings. The functions keep no state between calls, so a result follows from the arguments and
 * the defaults tables. Most read loosely typed JSON through member_or, and trade events also
 * through number_of, which throws on a value that is not a number. Display choices mostly fall
 * back to a neutral text for an unknown value, whereas engine_start_settings refuses the start
 * when a guarding limit is unusable.
 */
#include "app/gui/pages/dashboard_text.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "app/common/pytext.h"
#include "app/common/setting_keys.h"
#include "app/common/trading_settings.h"
#include "app/gui/model/trading_section.h"
#include "app/gui/shell/constants.h"
#include "app/gui/shell/paper_broker.h"
#include "app/trading/accounts/multi_account_manager.h"
#include "app/trading/engine/engine_events.h"

namespace corvantis::gui {

using common::format_fixed;
using common::py_str;

// ---------------------------------------------------------------------------
// Numbers

double conf_pct(double confidence) { return confidence <= 1.0 ? confidence * 100.0 : confidence; }

// Accepts booleans as 1 or 0 and any JSON number. Text such as "1.5" is not parsed, and null is
// refused as well; both throw with the field's name in the message, so a caller that allows null
// has to test for it first.
double number_of(const OrderedJson& value, const char* what) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  throw std::invalid_argument(std::string(what) + " is not a number: " + common::py_value_repr(value));
}

// The fallback stands in only for an absent key or a holder that is not an object. A key stored as
// null comes back as null, which is why callers test is_null() on the result where null has a
// meaning of its own.
OrderedJson member_or(const OrderedJson& holder, const char* key, const OrderedJson& fallback) {
  if (!holder.is_object()) return fallback;
  auto it = holder.find(key);
  return it == holder.end() ? fallback : *it;
}

// Nothing returned means the action may go ahead; any text is the reason to log instead. Only an
// exact match confirms: for the word "CLOSE ALL", typing "close all" is refused with the hint
// about capital letters, and typing "yes" with the last message.
std::optional<std::string> confirmation_refusal(const std::optional<std::string>& typed, const std::string& word,
                                                const std::string& action) {
  if (typed && *typed == word) return std::nullopt;
  if (!typed) return "❌ " + action + " cancelled";
  // Trims spaces and tabs and raises the case, only to choose the more helpful refusal; the folded
  // text never confirms anything. The cast to unsigned char is needed because toupper is undefined
  // for negative char values, which UTF-8 bytes can be.
  auto folded = [](std::string s) {
    const auto first = s.find_first_not_of(" \t"), last = s.find_last_not_of(" \t");
    s = first == std::string::npos ? std::string() : s.substr(first, last - first + 1);
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  if (typed->empty()) return "❌ " + action + " cancelled: nothing was typed (type " + word + " to confirm)";
  if (folded(*typed) == word) return "❌ " + action + " cancelled: type " + word + " exactly as shown, in capital letters";
  return "❌ " + action + " cancelled: the text typed was not " + word;
}

namespace {

// Counts the elements of an array or object but the bytes of a string. Null, numbers and booleans
// throw, so a scanning event with "symbols" set to null yields no line, while one without the key
// counts as 0 pairs.
std::size_t length_of(const OrderedJson& v) {
  if (v.is_array() || v.is_object()) return v.size();
  if (v.is_string()) return v.get<std::string>().size();
  throw std::invalid_argument("symbols has no length: " + common::py_value_repr(v));
}

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

// ---------------------------------------------------------------------------
// Trade events

TradeEventLines trade_event_lines(const OrderedJson& e) {
  // These three lookups read every field of the event. A missing key takes the fallback given at
  // the call, but a key present with null does not: num then throws, and text writes the null out.
  // An exception leaves the whole event without lines, so the caller has to expect one.
  auto field = [&](const char* key, const OrderedJson& fallback) { return member_or(e, key, fallback); };
  auto num = [&](const char* key, double fallback) { return number_of(field(key, fallback), key); };
  auto text = [&](const char* key, const char* fallback) { return py_str(field(key, fallback)); };
  // An event without a type is reported as an executed trade, so a sender of any other kind of
  // event must name it.
  const std::string type = text("type", "trade_executed");
  const std::string action = text("action", "TRADE");
  const std::string symbol = text("symbol", "UNKNOWN");
  TradeEventLines out;

  if (type == "scanning") {
    // Null while the account's books are not known.
    const OrderedJson trades = field("daily_trades", 0);
    out.line = "🔍 Scanning " + std::to_string(length_of(field("symbols", OrderedJson::array()))) +
               " pairs | Pos: " + text("positions", "0") + "/" +
               py_str(field("max_positions", common::trading_setting_default("max_positions"))) +
               " | Trades: " + (trades.is_null() ? "—" : py_str(trades)) + "/" +
               py_str(field("max_trades", common::trading_setting_default("max_trades_per_day"))) +
               " | Mode: " + text("mode", "trading");
    out.tag = "info";
  } else if (type == "signal_generated") {
    const OrderedJson confidence = field("confidence", 0);
    // The mark keeps the confidence on the scale the event used. conf_pct is applied only when
    // text is made, here and in signal_mark_cell, so 0.82 and 82 both read as 82%.
    out.scanner_mark = TradeEventLines::Mark{symbol, action, number_of(confidence, "confidence")};
    const OrderedJson regime = field("regime", "");
    // A signal made from indicators alone is not called a model's.
    const bool technical = py_str(field("signal_source", "ml")) == "technical";
    out.line = std::string(action == "BUY" ? "🟢" : "🔴") + (technical ? " Technical Signal: " : " ML Signal: ") +
               symbol + " " + action + " @ " +
               price_text(symbol, num("entry", 0)) + " | Conf: " + format_fixed(conf_pct(out.scanner_mark->confidence), 0) +
               "%";
    if (common::truthy(regime)) out.line += " | Regime: " + py_str(regime);
    out.tag = "signal";
  } else if (type == "signal_rejected") {
    out.line = "⚠️ " + symbol + " " + action + " rejected (" + format_fixed(conf_pct(num("confidence", 0)), 0) +
               "%): " + text("reason", "Risk check failed");
    out.tag = "warning";
  } else if (type == "position_modified") {
    const std::string reason = text("reason", "Modified");
    // The first match wins and the comparison is case-sensitive, so a reason naming both
    // "Breakeven" and "Trailing" gets the lock. The icons depend on the wording of the reason:
    // changing that text at its source changes the icon here.
    const char* icon = contains(reason, "Breakeven")     ? "🔒"
                       : contains(reason, "Profit lock") ? "💰"
                       : contains(reason, "Trailing")    ? "📈"
                                                         : "✏️";
    out.line = std::string(icon) + " #" + text("ticket", "") + " " + symbol + ": " + reason;
    // Zero stands for no new stop level, and the line then ends after the reason.
    const double new_sl = num("new_sl", 0);
    if (new_sl != 0) out.line += " (SL: " + price_text(symbol, new_sl) + ")";
    out.tag = "trade";
  } else if (type == "partial_close") {
    out.line = "📉 #" + text("ticket", "") + " " + symbol + ": Partial close " + format_fixed(num("volume", 0), 2) +
               " lots (" + text("reason", "Partial close") + ")";
    out.tag = "trade";
  } else if (type == "position_closed") {
    const double profit = num("profit", 0);
    const std::string profit_str = common::signed_money_text(profit);
    const std::string lots = format_fixed(num("volume", 0), 2);
    const OrderedJson remaining = field("remaining_volume", nullptr);
    // A close the engine did not send names what made it ("its stop loss").
    const OrderedJson closed_by = field("closed_by", nullptr);
    const std::string by = closed_by.is_string() ? " by " + closed_by.get<std::string>() : std::string();
    // Any value other than null, even 0, marks the close as partial; a full close must leave the
    // key out or send null. With volume 0.03 and remaining 0.07 the line says "0.03 lots, 0.07
    // lots still open".
    if (!remaining.is_null()) {
      // A part of the position: it is still open.
      out.line = "📉 #" + text("ticket", "") + " " + symbol + " partly closed" + by + " @ " +
                 price_text(symbol, num("price", 0)) + " (" + lots + " lots, " +
                 format_fixed(number_of(remaining, "remaining_volume"), 2) + " lots still open) P/L: " + profit_str;
      out.tag = "trade";
      // Results smaller than 1 in either direction are logged but raise no toast; the full close
      // below follows the same rule.
      if (std::fabs(profit) >= 1) out.toast = "Partial close: " + symbol + " " + lots + " lots " + profit_str;
      // Leaves here so that the full-close line and toast below do not overwrite the partial ones.
      return out;
    }
    // The icon follows the first character of the formatted amount rather than the raw number, so
    // it agrees with the amount as money_text writes it. A result without a minus sign, zero
    // included, gets the check mark.
    out.line = std::string(common::money_text(profit)[0] == '-' ? "❌" : "✅") + " #" + text("ticket", "") + " " +
               symbol + " closed" + by + " @ " + price_text(symbol, num("price", 0)) + " (" + lots +
               " lots) P/L: " + profit_str;
    out.tag = "trade";
    if (std::fabs(profit) >= 1) out.toast = "Position closed: " + symbol + " " + profit_str;
  } else if (type == "loss_limit_close") {
    const std::string profit_str = common::signed_money_text(num("profit", 0));
    out.line = "🛑 #" + text("ticket", "") + " " + symbol + " LOSS LIMIT: " + text("reason", "Loss limit") +
               " (P/L: " + profit_str + ")";
    out.tag = "warning";
    out.toast = "Loss limit: " + symbol + " " + profit_str;
  } else if (type == "reversal") {
    const double entry = num("entry", 0);
    const std::string lots = format_fixed(num("volume", 0.01), 2);
    out.line = "🔄 REVERSAL " + action + " " + symbol + (entry != 0 ? " @ " + price_text(symbol, entry) : "") + " (" +
               lots + " lots) [" + common::format_percent(num("confidence", 0), 0) + "]";
    out.tag = "trade";
    out.toast = "Reversal: " + action + " " + symbol + " (" + lots + " lots)";
  } else if (type == "signal_pending_confirmation") {
    // Nothing is traded yet: no lots are named.
    out.line = "⏳ " + symbol + " " + action + " waits for confirmation: " + text("reason", "pending");
    out.tag = "info";
  } else if (type == "hedge_created") {
    // The hedge's own side and lots (a long position is hedged by a sell).
    const std::string hedge = text("hedge_type", "");
    // An unknown hedge type names no side rather than a guessed one; the line then goes straight
    // to the symbol.
    const std::string side = hedge == "LONG_HEDGE" ? "SELL " : hedge == "SHORT_HEDGE" ? "BUY " : "";
    const OrderedJson ticket = field("ticket", nullptr);
    out.line = "🛡️ HEDGE " + side + symbol + (ticket.is_null() ? "" : " #" + py_str(ticket)) + " (" +
               format_fixed(num("size", 0), 2) +
               " lots) | Disagreement: " + format_fixed(num("disagreement_pct", 0), 0) + "%";
    out.tag = "trade";
  } else if (type == "trade_executed") {
    // All five numbers are read before a wording is chosen, so a malformed stop or target throws
    // even when the short line would not have shown it.
    const double volume = num("volume", 0.01), entry = num("entry", 0), confidence = num("confidence", 0);
    const double sl = num("sl", 0), tp = num("tp", 0);
    const std::string lots = format_fixed(volume, 2);
    const std::string conf = format_fixed(conf_pct(confidence), 0);
    // Zero means not known. The full line needs entry, stop and target together; if either level
    // is missing the line falls back to entry, lots and confidence, and without an entry it leaves
    // out the price as well.
    if (entry != 0 && sl != 0 && tp != 0)
      out.line = "✅ EXECUTED: " + action + " " + symbol + " @ " + price_text(symbol, entry) + " | Vol: " + lots +
                 " | SL: " + price_text(symbol, sl) + " | TP: " + price_text(symbol, tp);
    else if (entry != 0)
      out.line = "✅ EXECUTED: " + action + " " + symbol + " @ " + price_text(symbol, entry) + " (" + lots + " lots) [" +
                 conf + "%]";
    else
      out.line = "✅ EXECUTED: " + action + " " + symbol + " (" + lots + " lots) [" + conf + "%]";
    out.tag = "trade";
    out.toast = "Trade: " + action + " " + symbol + " (" + lots + " lots)";
  } else {
    const double volume = num("volume", 0.01);
    // Events of an unlisted type may carry their price under "entry" or "price"; "entry" wins
    // whenever the key is present, and with neither the price is left out.
    const double entry = number_of(field("entry", field("price", 0)), "entry");
    out.line = "📊 " + action + " " + symbol + (entry != 0 ? " @ " + price_text(symbol, entry) : "") + " (" +
               format_fixed(volume, 2) + " lots)";
    out.tag = "trade";
  }
  return out;
}

// ---------------------------------------------------------------------------
// Market-hours banner

namespace {

// The first day after `utc`'s whose start hour the engine's clock rule
// trades (weekends, holidays and the Friday close skipped); nothing when
// none does within two weeks (hours that never trade).
std::optional<common::DateTime> next_opening_day(const common::DateTime& utc, const trading::TradingHours& hours) {
  // Builds the start hour on the date of the given time, then steps whole days from there.
  // Stepping through a time point lets month and year ends carry over, and since the times are
  // UTC, 24 hours later is the same hour of the next day.
  common::DateTime start = utc;
  start.hour = hours.start_hour;
  start.minute = start.second = start.microsecond = 0;
  common::TimePoint t = common::from_utc(start);
  // Day 0 is left out because the caller asks only once today's session is over. The limit also
  // ends the search for hours that never trade, such as a start that is not before the end.
  for (int day = 1; day <= 14; ++day) {
    const common::DateTime d = common::to_utc(t + std::chrono::hours(24 * day));
    if (trading::clock_mode(d, hours).first == trading::BotMode::TRADING) return d;
  }
  return std::nullopt;
}

}  // namespace

// The engine's own clock rule is asked first, so the banner agrees with what the engine does at
// that time. Only when that rule gives neither a closed day nor trading do the later tests explain
// why, and their order matters because the first one that fits names the reason.
MarketStatus market_status(const common::DateTime& utc, const trading::TradingHours& hours) {
  auto at = [](int hour) { return (hour < 10 ? "0" : "") + std::to_string(hour) + ":00 UTC"; };
  auto make = [](const char* state, std::string message, const char* colour) {
    return MarketStatus{state, std::move(message), colour, banner_background(state), banner_icon(state)};
  };
  const auto [mode, reason] = trading::clock_mode(utc, hours);
  switch (mode) {
    case trading::BotMode::WEEKEND: return make("weekend", "Weekend - Markets Closed", BRAND_WARNING);
    case trading::BotMode::HOLIDAY: return make("holiday", "Holiday - Markets Closed", BRAND_WARNING);
    case trading::BotMode::TRADING: {
      // The session names split the UTC day at 8, 13, 16 and 21: 07:59 is Asian, 13:00 the
      // London/NY overlap, 21:00 Sydney. They only label the banner; whether trading is open was
      // already decided by clock_mode.
      const int h = utc.hour;
      const char* session = h < 8 ? "Asian" : h < 13 ? "London" : h < 16 ? "London/NY Overlap" : h < 21 ? "New York" : "Sydney";
      return make("active", std::string("Market Open - ") + session + " Session", BRAND_SUCCESS);
    }
    default: break;
  }
  // The Friday close has no mode of its own, so it is recognised by the start of clock_mode's
  // reason text. If that text stopped beginning with "Friday", this case would fall through to the
  // hour tests below.
  if (mode == trading::BotMode::MONITORING && reason.rfind("Friday", 0) == 0)
    return make("late", "Friday close (No new positions until Monday)", BRAND_ACCENT);
  // Comes before the comparison with the start hour, since with start and end both at 8 a reading
  // at 06:00 would otherwise promise trading at 08:00 that never begins.
  if (hours.start_hour >= hours.end_hour)
    return make("late", "No trading hours (start " + at(hours.start_hour) + " is not before end " + at(hours.end_hour) + ")",
                BRAND_ACCENT);
  if (utc.hour < hours.start_hour)
    return make("early", "Pre-Market (Trading starts at " + at(hours.start_hour) + ")", BRAND_ACCENT);
  // After hours the next session is tomorrow's, unless a weekend or a
  // holiday comes first: then the banner names the day.
  std::string until = at(hours.start_hour);
  // When no opening day is found the message keeps the bare start hour.
  if (const auto next = next_opening_day(utc, hours)) {
    const common::DateTime tomorrow = common::to_utc(common::from_utc(utc) + std::chrono::hours(24));
    static const char* const days[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
    // With a start at 07:00 and no holidays, Wednesday 22:00 finds Thursday, which is tomorrow,
    // and shows "07:00 UTC". Friday 22:00 skips Saturday and Sunday and finds Monday, which is not
    // tomorrow, and shows "Monday 07:00 UTC". The table needs weekday 0 to be Monday.
    if (next->day != tomorrow.day || next->month != tomorrow.month || next->year != tomorrow.year)
      until = std::string(days[next->weekday % 7]) + " " + until;
  }
  return make("late", "After-Hours (No new positions until " + until + ")", BRAND_ACCENT);
}

// Starts from the defaults of TradingHours and replaces each field only with a value of the right
// type, so a damaged entry costs that one setting and never throws. The result is not checked for
// a start before the end; market_status handles that case.
trading::TradingHours trading_hours_of(const OrderedJson& settings) {
  trading::TradingHours h;
  auto whole = [&](const char* key, int fallback) {
    const OrderedJson v = member_or(settings, key, fallback);
    if (!v.is_number()) return fallback;
    const double d = v.get<double>();
    // The range is tested before the cast because converting a double outside int's range is
    // undefined. Fractions are cut, so 7.9 becomes 7; -1 and 48 themselves pass, while 49,
    // infinity and NaN keep the default.
    return std::isfinite(d) && d >= -1 && d <= 48 ? static_cast<int>(d) : fallback;
  };
  auto flag = [&](const char* key, bool fallback) {
    const OrderedJson v = member_or(settings, key, fallback);
    // Only a real JSON boolean counts; 1 or "true" keeps the default.
    return v.is_boolean() ? v.get<bool>() : fallback;
  };
  h.start_hour = whole("start_hour", h.start_hour);
  h.end_hour = whole("end_hour", h.end_hour);
  h.close_friday = flag("close_friday", h.close_friday);
  h.friday_close_hour = whole("friday_close_hour", h.friday_close_hour);
  h.allow_overnight = flag("allow_overnight", h.allow_overnight);
  return h;
}

// Expects the state words market_status makes. A new state has to be added here and in
// banner_icon, or it shows the accent colour and the clock.
std::string banner_background(const std::string& state) {
  if (state == "weekend" || state == "holiday") return "#3D2020";
  if (state == "early" || state == "late") return "#1E3A5F";
  if (state == "active") return "#1A3D2A";
  return BRAND_ACCENT;
}

std::string banner_icon(const std::string& state) {
  if (state == "weekend" || state == "holiday") return "🛑";
  if (state == "early") return "💤";
  if (state == "late") return "🌙";
  if (state == "active") return "🟢";
  return "⏰";
}

// ---------------------------------------------------------------------------
// Scanner cells

std::string bid_ask_text(const std::string& symbol, double bid, double ask) {
  return price_text(symbol, bid) + " / " + price_text(symbol, ask);
}

// The outer limits are tested first so that the middle test catches only the bands between: 25 is
// success, 35 warning, 50 white, 65 warning, 75 error. The limits themselves belong to the milder
// side, so 30 and 70 are warnings and 40 and 60 are white.
std::string rsi_colour(double rsi) {
  if (rsi < 30) return BRAND_SUCCESS;
  if (rsi > 70) return BRAND_ERROR;
  if (rsi < 40 || rsi > 60) return BRAND_WARNING;
  return "white";
}

Cell trend_cell(const std::string& trend) {
  if (trend == "UP") return {"▲ UP", BRAND_SUCCESS};
  if (trend == "DOWN") return {"▼ DOWN", BRAND_ERROR};
  return {"― FLAT", "gray"};
}

// A hint other than the three named reads as LIVE, meaning the row has values but nothing to act
// on.
Cell hint_cell(const std::string& hint) {
  if (hint == "BUY") return {"🟢 BUY", BRAND_SUCCESS};
  if (hint == "SELL") return {"🔴 SELL", BRAND_ERROR};
  if (hint == "WATCH") return {"🟡 WATCH", BRAND_WARNING};
  return {"●  LIVE", BRAND_SUCCESS};
}

// An action other than BUY or SELL shows the plain wait cell, and its confidence is dropped.
Cell signal_mark_cell(const std::string& action, double confidence) {
  const std::string pct = format_fixed(conf_pct(confidence), 0);
  if (action == "BUY") return {"🟢 BUY (" + pct + "%)", BRAND_SUCCESS};
  if (action == "SELL") return {"🔴 SELL (" + pct + "%)", BRAND_ERROR};
  return wait_cell();
}

Cell wait_cell() { return {"●  WAIT", "gray"}; }

// Rounds up so that a running cooldown never reads as zero: 0.2 minutes shows "1m" and 4.1 shows
// "5m".
Cell cooldown_cell(double minutes) { return {"⏳ " + format_fixed(std::ceil(minutes), 0) + "m", BRAND_WARNING}; }

// Gives the first reason that holds, from the broadest to the narrowest: the mode stops
// everything, then the day's limits and the account's books, then warm-up, then cooldowns of
// single pairs. Nothing returned means none of these holds, so moving a test changes which reason
// the trader sees when several apply.
std::optional<std::string> waiting_reason(const trading::RunningStatus& running, const trading::TradingHours& hours) {
  auto at = [](int hour) { return (hour < 10 ? "0" : "") + std::to_string(hour) + ":00"; };
  const std::string mode = trading::to_string(running.mode);
  if (mode == "paused") return "⏸️ Paused: no new trades, open positions still managed";
  if (mode == "weekend" || mode == "holiday") return "🛑 Market closed (" + mode + "): no trading";
  if (mode == "overnight" || mode == "monitoring")
    return "🌙 Outside the trading hours (" + at(hours.start_hour) + "-" + at(hours.end_hour) +
           " UTC): open positions managed, no new trades";
  if (mode == "error") return "❌ Stopped trading after repeated failures (see the log)";
  if (mode == "starting" || mode == "maintenance") return "⏳ " + mode + ": no new trades yet";
  // The day's limit that stops openings, in the engine's words (trades, loss
  // in percent or in money, the account's own).
  if (running.daily_limit && !running.daily_limit->empty()) return "🛑 " + *running.daily_limit;
  const long long max_trades = running.max_trades_per_day;
  // No opening on an account whose books are not known yet.
  if (running.books_waiting_for)
    return "⏳ No new trades until the account's books are read: waiting for " + *running.books_waiting_for;
  // A maximum of zero or less switches this test off, and an unknown count cannot reach the limit.
  // The test uses at least, so 20 trades of 20 already stop new ones.
  if (const auto trades = running.daily_trades; max_trades > 0 && trades && *trades >= max_trades)
    return "🛑 Daily trade limit reached (" + std::to_string(*trades) + "/" + std::to_string(max_trades) +
           "): no new trades until 00:00 UTC";
  if (const double left = running.warmup_remaining; left > 0)
    return "⏳ Warming up: first trade possible in " + format_fixed(std::ceil(left), 0) + " s";
  std::string cooling;
  std::size_t cooling_count = 0;
  // Collects the pairs that report a cooldown, for example "EURUSD 5m, GBPUSD 12m", with minutes
  // rounded up as in cooldown_cell.
  for (const auto& [pair, data] : running.symbols_data) {
    if (!data.cooldown_minutes) continue;
    ++cooling_count;
    cooling += (cooling.empty() ? "" : ", ") + pair + " " + format_fixed(std::ceil(*data.cooldown_minutes), 0) + "m";
  }
  // The count must be above zero because an empty report would otherwise match 0 of 0 and claim
  // that every pair is cooling. With two of three pairs cooling, the milder sentence below is
  // used, since the third can still trade.
  if (cooling_count > 0 && cooling_count == running.symbols_data.size())
    return "⏳ Every pair is in its cooldown after a trade: " + cooling;
  if (cooling_count > 0) return "⏳ Cooldown after a trade: " + cooling;
  return std::nullopt;
}

// Covers the mode names that have a colour of their own; weekend, holiday, maintenance and unknown
// names stay gray.
std::string mode_colour(const std::string& mode) {
  if (mode == "trading") return BRAND_SUCCESS;
  if (mode == "monitoring" || mode == "paused") return BRAND_WARNING;
  if (mode == "overnight" || mode == "starting") return BRAND_ACCENT;
  if (mode == "error") return BRAND_ERROR;
  return "gray";
}

// Works on candles ordered oldest first, with the three lists of equal length. Fewer than two
// candles or unequal lists return the untouched defaults of CandleIndicators. RSI and ATR use
// plain averages of the last 14 changes, not Wilder's smoothing, so they can differ from a chart
// that smooths.
CandleIndicators candle_indicators(const std::vector<double>& close, const std::vector<double>& high,
                                   const std::vector<double>& low) {
  CandleIndicators out;
  const std::size_t n = close.size();
  if (n < 2 || high.size() != n || low.size() != n) return out;
  std::vector<double> gains, losses, ranges;
  // Starts at the second candle because each change needs the close before it, so the three lists
  // hold n - 1 entries.
  for (std::size_t i = 1; i < n; ++i) {
    const double change = close[i] - close[i - 1];
    gains.push_back(change > 0 ? change : 0.0);
    losses.push_back(change < 0 ? -change : 0.0);
    // The true range includes a gap from the previous close: high 12, low 11.5 and a previous
    // close of 10 give the largest of 0.5, 2 and 1.5, which is 2.
    ranges.push_back(std::max({high[i] - low[i], std::fabs(high[i] - close[i - 1]), std::fabs(low[i] - close[i - 1])}));
  }
  // Averages what there is when the history is shorter than the window. The list must not be
  // empty, or the division would be by zero; the check for two candles guarantees at least one
  // entry.
  auto tail_mean = [](const std::vector<double>& v, std::size_t window) {
    const std::size_t k = std::min(window, v.size());
    double sum = 0;
    for (std::size_t i = v.size() - k; i < v.size(); ++i) sum += v[i];
    return sum / static_cast<double>(k);
  };
  const double avg_gain = tail_mean(gains, 14), avg_loss = tail_mean(losses, 14);
  // Closes of 10, 11 and 10.5 give an average gain of 0.5 and loss of 0.25, a ratio of 2 and an
  // RSI of about 66.7. Without losses the ratio cannot be formed: gains alone give 100 and a flat
  // series the neutral 50.
  out.rsi = avg_loss > 0 ? 100.0 - 100.0 / (1.0 + avg_gain / avg_loss) : (avg_gain > 0 ? 100.0 : 50.0);
  out.atr = tail_mean(ranges, 14);
  // With fewer than 20 candles the last close stands in for the average, which makes the trend
  // exactly 0 instead of a figure from too short a history. Otherwise a close of 101 over an
  // average of 100 gives 1 percent.
  const double sma20 = n >= 20 ? tail_mean(close, 20) : close.back();
  out.trend_pct = sma20 != 0 ? (close.back() - sma20) / sma20 * 100.0 : 0.0;
  return out;
}

// ---------------------------------------------------------------------------
// The terminal chip

std::string login_text(const OrderedJson& login) {
  if (login.is_null()) return "";
  // JSON may hold a login as a float; a whole one such as 12345678.0 is written without its
  // decimals. Integers, text and fractional numbers go through py_str below.
  if (login.is_number_float()) {
    const double d = login.get<double>();
    // Within the range of a login; a larger number is written as it is
    // rather than wrapped through an integer.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e18) return std::to_string(static_cast<long long>(d));
  }
  return py_str(login);
}

std::string connected_chip_text(const OrderedJson& account, bool paper) {
  const OrderedJson login = member_or(account, "login", nullptr);
  // Either source is enough to add the paper-money tag: the caller's flag or the account record's
  // own "paper" field.
  paper = paper || common::truthy(member_or(account, "paper", false));
  return "MT5: " + (login.is_null() ? std::string("Unknown") : login_text(login)) +
         (paper ? std::string(" · ") + PAPER_MONEY_TAG : "");
}

// Chooses colour and text by the kind of check, and each kind reads its own payload keys. A
// missing key gives a zero count or "?" rather than an exception, and a kind not listed here ends
// as the error chip.
ChipState terminal_chip(const TerminalCheck& check, const std::optional<std::int64_t>& first_account_number) {
  const OrderedJson& p = check.payload;
  auto count_of = [&](const char* key) {
    // A count is a whole number within reach; anything else counts as none
    // rather than wrapping through an integer conversion.
    const OrderedJson v = member_or(p, key, 0);
    if (v.is_number_integer()) return v.get<long long>();
    const double d = v.is_number() ? v.get<double>() : 0.0;
    return std::isfinite(d) && std::fabs(d) < 1e15 ? static_cast<long long>(d) : 0LL;
  };
  // A holder that is missing or null also gives the fallback, because member_or returns its own
  // fallback for anything that is not an object. The nested "connected" and "configured" records
  // below rely on this.
  auto login_or = [&](const OrderedJson& holder, const char* fallback) {
    const OrderedJson v = member_or(holder, "login", nullptr);
    return v.is_null() ? std::string(fallback) : login_text(v);
  };
  if (check.kind == "multi") {
    const long long total = count_of("total"), active = count_of("active_count");
    const OrderedJson terminal_login = member_or(p, "terminal_login", nullptr);
    if (active > 0 && total == 1) {
      // The login the terminal reports is preferred over the registered number, since it is the
      // one actually in use; "?" remains when neither is known.
      const std::string name = !terminal_login.is_null() ? login_text(terminal_login)
                               : first_account_number   ? std::to_string(*first_account_number)
                                                        : "?";
      return {BRAND_SUCCESS, "MT5: " + name};
    }
    if (active > 0) return {BRAND_SUCCESS, "MT5: " + std::to_string(active) + "/" + std::to_string(total) + " accounts"};
    // From here no account is active. A terminal that is still logged in is named together with
    // the number configured; otherwise the chip says offline.
    if (!terminal_login.is_null())
      return {BRAND_WARNING, "MT5: " + login_text(terminal_login) + " (" + std::to_string(total) + " configured)"};
    return {BRAND_WARNING, "MT5: " + std::to_string(total) + " configured (offline)"};
  }
  const std::size_t accounts = member_or(p, "accounts", OrderedJson::array()).size();
  if (check.kind == "connected") return {BRAND_SUCCESS, connected_chip_text(p, false)};
  if (check.kind == "not_configured") return {"gray", "MT5: Not configured"};
  if (check.kind == "not_running")
    return {BRAND_WARNING, accounts ? "MT5: " + std::to_string(accounts) + " configured (offline)" : "MT5: Offline"};
  if (check.kind == "not_logged_in") return {BRAND_WARNING, "MT5: " + login_or(p, "?") + " (not logged in)"};
  if (check.kind == "different_account")
    return {BRAND_WARNING, "MT5: " + login_or(member_or(p, "connected", nullptr), "?") + " (config: " +
                               login_or(member_or(p, "configured", nullptr), "?") + ")"};
  if (check.kind == "mt5_unavailable") {
    const std::string label =
        accounts ? std::to_string(accounts) + " account" + (accounts == 1 ? "" : "s") : std::string("N/A");
    return {"gray", "MT5: " + label + " (module N/A)"};
  }
  return {BRAND_ERROR, "MT5: Error"};
}

// ---------------------------------------------------------------------------
// Start settings

OrderedJson account_credentials(const trading::AccountConfig& account) {
  // Has the same shape as the selector's credentials: login, password and server, with the
  // account's limits under "_trading_overrides". The limits carry the names of the trading
  // section, so max_daily_loss_pct is stored as "max_daily_loss".
  OrderedJson c = OrderedJson::object();
  c["login"] = account.account_number;
  c["password"] = account.password;
  c["server"] = account.server_name;
  c["_trading_overrides"] = OrderedJson{{"max_positions", account.max_positions},
                                        {"max_positions_per_pair", account.max_positions_per_pair},
                                        {"max_daily_loss", account.max_daily_loss_pct},
                                        {"min_lot_size", account.min_lot_size},
                                        {"max_lot_size", account.max_lot_size}};
  return c;
}

// Any mode other than "basic" and "hybrid", an unknown one included, is shown as ML Validated.
std::pair<std::string, std::string> trading_mode_display(const std::string& mode) {
  if (mode == "basic") return {"📊", "Basic Technical"};
  if (mode == "hybrid") return {"⚡", "Hybrid"};
  return {"🤖", "ML Validated"};
}

namespace {
// A key whose value a control of the trading dialog or the Settings page shows.
bool shown_by_a_view(const std::string& key) {
  // This key is accepted before the section table is consulted; every other key must be listed
  // there and have a control.
  if (key == "maturation_level") return true;
  for (const auto& k : model::TRADING_SECTION_KEYS())
    if (k.key == key) return model::has_control(key);
  return false;
}
}  // namespace

// Builds the engine's settings in a fixed order: pick the credentials, fill gaps in the trading
// section, collect values under their stored names, check them, then add the engine's names. It
// works on copies, so the configuration passed in stays as it was. It throws invalid_argument when
// a guarding value is unusable; lesser repairs are appended to notes, which may be null.
OrderedJson engine_start_settings(const OrderedJson& config,
                                  const std::vector<std::shared_ptr<trading::AccountConfig>>& accounts,
                                  const std::optional<OrderedJson>& selected,
                                  const std::optional<std::string>& account_key,
                                  const std::optional<std::string>& linked_telegram_id,
                                  std::vector<std::string>* notes) {
  OrderedJson trading = member_or(config, "trading", OrderedJson::object());
  if (!trading.is_object()) trading = OrderedJson::object();
  OrderedJson telegram = member_or(config, "telegram", OrderedJson::object());
  if (!telegram.is_object()) telegram = OrderedJson::object();
  OrderedJson credentials = member_or(config, "mt5_account", OrderedJson::object());
  if (!credentials.is_object()) credentials = OrderedJson::object();

  // Only fills gaps, so a value stored in the trading section wins over an account's limit. If the
  // section holds 5 positions and the account 3, the result is 5.
  auto fill = [&trading](const char* key, const OrderedJson& value) {
    if (!trading.contains(key)) trading[key] = value;
  };
  // Registered accounts take precedence over the selector's credentials, which are used only when
  // none is registered. The first account supplies the login, and with two or more its limits also
  // fill gaps in the trading section.
  if (accounts.size() >= 2 || accounts.size() == 1) {
    const trading::AccountConfig& first = *accounts.front();
    credentials = account_credentials(first);
    if (accounts.size() >= 2) {
      fill("max_positions", first.max_positions);
      fill("max_daily_loss", first.max_daily_loss_pct);
      fill("min_lot_size", first.min_lot_size);
      fill("max_lot_size", first.max_lot_size);
    }
  } else if (selected && selected->is_object()) {
    credentials = *selected;
    const OrderedJson overrides = member_or(*selected, "_trading_overrides", OrderedJson::object());
    if (overrides.is_object())
      for (auto it = overrides.begin(); it != overrides.end(); ++it) fill(it.key().c_str(), it.value());
  }

  // A setting missing from both takes its row's default.
  auto t_or_c = [&](const char* key) -> OrderedJson {
    if (trading.contains(key)) return trading[key];
    return member_or(config, key, common::trading_setting_default(key));
  };
  // Unlike t_or_c, this ignores a key at the top level of the configuration. Using the wrong one
  // of the two would either miss a value stored there or let it take effect unexpectedly.
  auto t = [&](const char* key) { return member_or(trading, key, common::trading_setting_default(key)); };
  auto tg = [&](const char* key, const common::SettingKey<nlohmann::json>& engine_key) {
    return member_or(telegram, key, OrderedJson(engine_key.held_fallback()));
  };

  // The settings under the names the file holds; the engine's own names
  // follow once every value is known to be usable.
  OrderedJson s = OrderedJson::object();
  // Without any credentials these three stay null; this function does not refuse a start for that
  // reason.
  s["mt5_login"] = member_or(credentials, "login", nullptr);
  s["mt5_password"] = member_or(credentials, "password", nullptr);
  s["mt5_server"] = member_or(credentials, "server", nullptr);
  s["symbols"] = member_or(config, "symbols", OrderedJson(common::DEFAULT_PAIRS()));
  for (const char* key :
       {"trading_mode", "risk_per_trade", "max_positions", "max_trades_per_day", "max_daily_loss",
        "max_positions_per_pair", "min_lot_size", "max_lot_size", "ml_enabled", "ml_confidence_threshold"})
    s[key] = t_or_c(key);
  for (const char* key : {"basic_min_confidence", "hybrid_basic_threshold", "sl_atr_multiplier", "tp_atr_multiplier"})
    s[key] = t(key);
  for (const char* key : {"enable_trailing", "trailing_start", "trailing_distance", "enable_breakeven",
                          "breakeven_trigger", "breakeven_lock", "enable_partial_close", "partial_close_pct",
                          "partial_trigger", "adaptive_sizing_enabled", "drawdown_protection"})
    s[key] = t_or_c(key);
  s["base_risk_percent"] = t("base_risk_percent");
  s["news_filter_enabled"] = t_or_c("news_filter_enabled");
  for (const char* key : {"news_blackout_before", "news_blackout_after"}) s[key] = t(key);
  for (const char* key : {"start_hour", "end_hour"}) s[key] = t_or_c(key);
  for (const char* key : {"close_friday", "friday_close_hour", "allow_overnight", "enable_smart_reversal",
                          "reversal_min_confidence", "reversal_cooldown_secs"})
    s[key] = t(key);
  s["telegram_token"] = tg("bot_token", common::keys::TELEGRAM_TOKEN);
  s["telegram_chat_id"] = tg("chat_id", common::keys::TELEGRAM_CHAT_ID);
  // The linked id wins over the one in the telegram section; an empty linked id counts as none.
  s["telegram_user_id"] = linked_telegram_id && !linked_telegram_id->empty()
                              ? OrderedJson(*linked_telegram_id)
                              : tg("user_id", common::keys::TELEGRAM_USER_ID);
  s["telegram_notify_trades"] = tg("notify_trades", common::keys::TELEGRAM_NOTIFY_TRADES);
  s["telegram_notify_signals"] = tg("notify_signals", common::keys::TELEGRAM_NOTIFY_SIGNALS);
  s["telegram_notify_errors"] = tg("notify_errors", common::keys::TELEGRAM_NOTIFY_ERRORS);
  s["account_key"] = account_key ? OrderedJson(*account_key) : OrderedJson();

  // Every other setting the engine reads: each one a dialog or the Settings
  // page shows, with the value shown there (stored, else the one default),
  // so that a restart trades as the dialogs show; any other from the trading
  // section only when it is there.
  for (const auto& row : common::TRADING_SETTINGS()) {
    // Keys already set above are skipped so that their own lookup rules stand, such as the
    // top-level fallback of t_or_c. Rows marked top_level or NotRead are not taken from the
    // trading section here.
    if (row.top_level || row.applies == common::SettingApplies::NotRead || s.contains(row.key)) continue;
    if (trading.contains(row.key))
      s[row.key] = trading[row.key];
    else if (shown_by_a_view(row.key))
      s[row.key] = row.default_value;
  }

  // Each value is checked here, once, where the file is read: a limit or a
  // protection the engine cannot use refuses the start; any other acts at
  // its default, and the window says so. No pass meets a value it cannot
  // read.
  std::string refused;
  // Faults of guarding settings are gathered first and thrown together, so one message names every
  // value to mend. Other faults are replaced on the spot, and this must happen before the engine's
  // names are written, because those are computed from the values held here.
  for (const auto& fault : common::setting_faults(s)) {
    if (fault.row->guards) {
      refused += (refused.empty() ? "" : "; ") + common::fault_text(fault);
      continue;
    }
    s[fault.key] = fault.row->default_value;
    if (notes)
      notes->push_back("⚠️ Setting " + common::fault_text(fault) + ": trading with its default " +
                       common::py_str(fault.row->default_value));
  }
  if (!refused.empty())
    throw std::invalid_argument("the trading settings hold " + refused +
                                ". A limit or a protection is never replaced by a default: mend config.json or save "
                                "the Trading Configuration");

  // The names the engine reads where they differ from the stored ones.
  for (const auto& row : common::TRADING_SETTINGS())
    if (!row.engine_key.empty() && s.contains(row.key))
      s[row.engine_key] = common::engine_value(s[row.key], row.engine_factor);
  return s;
}

// Says whose figures the cards add up. One login of one account gives "Account 101"; logins 101
// and 102 of three accounts give "Sum of 2 of 3 accounts: 101 + 102", which tells the trader that
// one is missing from the sum.
std::string figures_source_text(const std::vector<std::int64_t>& logins, std::size_t accounts, FiguresFrom from) {
  // With no login read, only a set of several accounts is worth a sentence; otherwise the label is
  // empty. The source suffix is not added in either case.
  if (logins.empty()) return accounts > 1 ? "No account of the " + std::to_string(accounts) + " read yet" : "";
  std::string names;
  for (const auto login : logins) names += (names.empty() ? "" : " + ") + std::to_string(login);
  std::string text;
  // A single login is called an account only when no others are registered. With three accounts it
  // reads "Sum of 1 of 3 accounts", so a partial figure is not taken for the whole.
  if (logins.size() == 1 && accounts <= 1)
    text = "Account " + names;
  else if (logins.size() >= accounts)
    text = "Sum of " + std::to_string(logins.size()) + " accounts: " + names;
  else
    text = "Sum of " + std::to_string(logins.size()) + " of " + std::to_string(accounts) + " accounts: " + names;
  if (from == FiguresFrom::LAST_READ) text += ", as the bot last read it";
  if (from == FiguresFrom::RECORD) text += ", from its record";
  return text;
}

}  // namespace corvantis::gui

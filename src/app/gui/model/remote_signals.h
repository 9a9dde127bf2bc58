#pragma once
// The remote signal service as the Signals page uses it: where it is, the
// four requests of one fetch, the display rules of its records, the demo
// data shown when it cannot be reached, and the CSV export of the signals.
//
// Records (all JSON objects, every key optional):
//   RemoteSignal  {symbol, action, entry, stop_loss, take_profit, confidence,
//                  quality_score, regime (text or {regime|name}), reasoning,
//                  timestamp}
//   SignalOutlook {session, high_quality_signals, overall_bias, service_mode,
//                  ml_available}
//   PairBias      {symbol, bias, strength}
//   SignalHistoryReply {signals: [RemoteSignal]}
// A value of the wrong kind reads as the key's default.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <vector>

#include "app/common/json_file.h"
#include "app/common/time.h"

namespace corvantis::http {
class Client;
}

namespace corvantis::gui::model {

using common::OrderedJson;

// The seven pairs of the demo data.
const std::vector<std::string>& SUPPORTED_PAIRS();
// "#RRGGBB" of a quality grade; BRAND_WARNING for a grade outside the table.
std::string grade_color(const std::string& grade);

// ---------------------------------------------------------------------------
// The service

// The header that carries the user's key to the product's servers.
inline constexpr const char* ACCOUNT_KEY_HEADER = "X-License-Key";

// The base URL of one fetch: the configuration's "signal_api_url" when the
// key is present (whatever its value), else the environment's
// SIGNAL_API_URL when set (also when empty), else `account_server`, the
// account server's address as the user set it: the user's key goes only to
// an address the user chose, or to the built-in one when none was chosen.
std::string signal_service_base_url(const OrderedJson& config, const char* environment_value,
                                    const std::string& account_server);

struct SignalServiceReply {
  OrderedJson signals = OrderedJson::array();   // [RemoteSignal]
  OrderedJson outlook = OrderedJson::object();  // SignalOutlook
  OrderedJson bias = OrderedJson::array();      // [PairBias]
  OrderedJson history = OrderedJson::object();  // SignalHistoryReply
};

// The four GETs of one fetch, one after the other: "/api/signals",
// "/api/signals/outlook", "/api/signals/bias", "/api/signals/history?hours=24",
// each appended to `base_url` as plain text. A reply with status 400 or
// above keeps that request's empty value. The key goes in
// ACCOUNT_KEY_HEADER when not empty, and only to https or loopback
// addresses (the HTTP layer refuses any other before sending). Throws
// std::exception with a text that names no secret when a request gets no
// reply, times out, is stopped, or answers with a body that is not JSON of
// the expected kind; the replies already received are then dropped.
SignalServiceReply fetch_signal_service(http::Client& client, const std::string& base_url,
                                        const std::string& account_key, std::chrono::milliseconds timeout,
                                        std::stop_token stop = {});

// ---------------------------------------------------------------------------
// Display rules

// A text value of `rec[key]`: the text itself, `fallback` when absent or null,
// the value's plain text form otherwise.
std::string record_text(const OrderedJson& rec, const std::string& key, const std::string& fallback);
// A numeric value of `rec[key]`; `fallback` when absent or not a finite number.
double record_number(const OrderedJson& rec, const std::string& key, double fallback);

// The confidence of a signal card and of the trade dialog, in percent: a
// value above 1 is a percentage already, one from 0 to 1 a fraction; a
// negative value shows 0.
double confidence_percent(double confidence);
// "Unknown" for an absent, empty or false value; a record's "regime", else
// its "name", else "Unknown"; any other value's text.
std::string regime_text(const OrderedJson& regime);
// Whether an action is a buy (exactly "BUY").
bool is_buy(const std::string& action);

// The time of a history item: "HH:MM" of an ISO 8601 text in its own offset
// (a "Z" reads as +00:00; a date alone is 00:00); the first 10 characters of
// a text that is no such time; the first 5 characters of a number's text.
std::string history_time_text(const OrderedJson& timestamp);

struct BiasStyle {
  std::string cell_color;  // "#RRGGBB"
  std::string icon;
  std::string text_color;
};
BiasStyle bias_style(const std::string& bias);
// "BULLISH (72%)".
std::string bias_line(const OrderedJson& item);
// Colour of the overall bias: BULLISH green, BEARISH red, MIXED amber, else white.
std::string overall_bias_color(const std::string& bias);
// "⚡ Service: LIVE | ML: ✅ Live" / "... | ML: Demo".
std::string service_status_text(const OrderedJson& outlook, bool ml_live);

// ---------------------------------------------------------------------------
// Demo data

// "A+" from 0.78, "A" from 0.70, "B+" from 0.65, else "B".
std::string demo_grade(double confidence);

// Two to four signals on distinct pairs of SUPPORTED_PAIRS, an outlook, a
// bias for every supported pair, and a history holding the same signals.
SignalServiceReply make_demo_data(std::mt19937_64& rng);

// ---------------------------------------------------------------------------
// CSV export

// "corvantis_signals_YYYYmmdd_HHMMSS.csv" for a local time.
std::string default_signals_csv_name(common::TimePoint t);
// The header and one row per signal (timestamp, symbol, action, entry,
// stop_loss, take_profit, confidence, quality, regime), each line ending in
// CR LF. Fields are quoted where needed and text that a spreadsheet would
// run as a formula is neutralised; a regime record is written as its name.
std::string signals_csv(const OrderedJson& signals);

}  // namespace corvantis::gui::model

/*
 * Connects a trading engine to a chat, through the Telegram Bot API or through an account server
 * that relays messages. A polling thread opens the session and then repeats tick(): fetch updates,
 * check the profit of open positions, then heartbeat, remote commands or reconnection. Outgoing
 * notifications enter a bounded queue that a separate sender thread empties, so callers do not
 * wait for the network. In HYBRID mode the route follows the last known state of the server.
 * mutex_ guards session, switches and back-off, outbox_mutex_ the queue, and lifecycle_mutex_ the
 * start and stop of the polling thread.
 */
#include "app/common/setting_keys.h"
#include "app/trading/chatbot/helvo_bot_client.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "account_server_client/account_server_client.h"
#include "app/common/logging.h"
#include "app/common/pytext.h"
#include "app/common/server_text.h"
#include "app/trading/chatbot/helvo_bot_text.h"

namespace corvantis::trading {

namespace {

std::shared_ptr<spdlog::logger> log() { return common::get_logger("app.trading.helvo_bot_client"); }

// An empty key, token or chat id counts as not configured, the same as an absent one.
bool present(const std::optional<std::string>& s) { return s && !s->empty(); }

std::string ticket_label(const std::string& ticket) { return ticket.empty() ? "N/A" : ticket; }

// The client whose polling loop runs on this thread, and that loop's stop
// source: a stop() called from the loop itself (a command's hook) ends its
// own loop without touching the members that start() and stop() replace.
thread_local const void* tl_polling_client = nullptr;
// Points at an object on the stack of polling_loop, so it is valid only while that function runs
// on this thread; the loop resets it before it returns.
thread_local std::stop_source* tl_polling_stop = nullptr;

// The JSON type decides, not the content: the text "1.1" counts as absent.
std::optional<double> number_at(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

double number_or(const nlohmann::json& j, const char* key, double fallback) {
  return number_at(j, key).value_or(fallback);
}

// Null counts as missing. Other types become text, so a ticket sent as the number 12345 or as
// "12345" gives the same result.
std::string text_or(const nlohmann::json& j, const char* key, const std::string& fallback) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  return chat_text::value_text(*it);
}

}  // namespace

// ---------------------------------------------------------------------------
// Text helpers

namespace chat_text {

const char* sign_marker(double amount) { return amount >= 0 ? "[+]" : "[-]"; }

std::string money(double amount) { return "$" + common::format_fixed(amount, 2); }

std::string money_grouped(double amount) { return "$" + common::format_thousands(amount, 2); }

// Local wall-clock time for the reader of the chat, unlike the UTC time in the heartbeat. Each
// part has two digits, as in "09:05:03".
std::string clock_text(common::TimePoint t) {
  const auto d = common::to_local(t);
  return fmt::format("{:02d}:{:02d}:{:02d}", d.hour, d.minute, d.second);
}

namespace {
// Returns a view into the caller's text, so that text must outlive the result. The casts are
// needed because isspace is undefined for negative char values.
std::string_view strip(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}
// The test for empty comes first, since all_of over nothing is true and an empty text would pass
// as a number.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}
}  // namespace

// Accepts an optional sign and digits, with white space around them: " +42 " gives 42 and "-7"
// gives -7, while "4.2", "+" and an empty text give nothing.
std::optional<std::int64_t> parse_whole(std::string_view text) {
  std::string_view s = strip(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    // The sign is taken off by hand because from_chars does not accept a plus. Its own minus is
    // shut out by the digit test below, so "--5" fails.
    s.remove_prefix(1);
  }
  if (!all_digits(s)) return std::nullopt;
  std::int64_t value = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // A number too large for 64 bits is refused, not clipped. What passes is at most
  // 9223372036854775807, so the negation below cannot overflow.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return negative ? -value : value;
}

// The form is checked by hand before the conversion, because from_chars would also accept words
// such as "inf" and "nan". "1.5e3" gives 1500, ".5" gives 0.5 and "5." gives 5, while ".", "1e"
// and "1.5x" give nothing.
std::optional<double> parse_decimal(std::string_view text) {
  std::string_view s = strip(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // digits [. digits] | . digits, then [e [sign] digits]
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough, but a lone point or a lone exponent is no
  // number.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double value = 0.0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (p != s.data() + s.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) return std::nullopt;
  if (ec == std::errc::result_out_of_range && std::abs(value) > 1.0) return std::nullopt;  // overflow
  if (!std::isfinite(value)) return std::nullopt;
  return negative ? -value : value;
}

// Whole numbers are written out in plain digits, because authorised() compares this text with the
// configured chat id. Unsigned values have their own branch, so one above the signed range does
// not turn negative.
std::string value_text(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return v.is_number_unsigned() ? std::to_string(v.get<std::uint64_t>())
                                                            : std::to_string(v.get<std::int64_t>());
  return common::py_str(v);
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace chat_text

// Messages go out in HTML mode, where a bare "<" in a symbol or an error text would be read as the
// start of a tag. The text is walked once, so the ampersand of an entity just written is not
// escaped again.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Digits, a colon, then letters, digits, "_" or "-": "123:AB_c" passes, while "123:a/b" and
// "123:a:b" do not. telegram_request puts the token into the address path, where a slash would
// change the path.
bool plausible_bot_token(std::string_view token) {
  const std::size_t colon = token.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == token.size() || token.size() > 256) return false;
  const auto head = token.substr(0, colon), tail = token.substr(colon + 1);
  return std::all_of(head.begin(), head.end(), [](unsigned char c) { return std::isdigit(c); }) &&
         std::all_of(tail.begin(), tail.end(), [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; });
}

// ---------------------------------------------------------------------------
// Enumerations and records

const char* to_string(ConnectionMode mode) {
  switch (mode) {
    case ConnectionMode::DIRECT: return "direct";
    case ConnectionMode::SERVER: return "server";
    case ConnectionMode::HYBRID: return "hybrid";
  }
  return "hybrid";
}

std::optional<ConnectionMode> parse_connection_mode(std::string_view text) {
  // Compares with the texts of to_string, so the match is exact: "hybrid" is found, "Hybrid" is
  // not.
  for (auto m : {ConnectionMode::DIRECT, ConnectionMode::SERVER, ConnectionMode::HYBRID})
    if (text == to_string(m)) return m;
  return std::nullopt;
}

// register_session sends this list to the account server. A command that is handled but not listed
// here stays unannounced.
const std::vector<std::string> SUPPORTED_COMMANDS = {
    "status", "get_status", "balance", "get_balance", "positions", "get_positions", "stats", "get_stats",
    "summary", "get_summary", "pause", "resume", "close", "close_position", "closeall", "close_all_positions",
    "modify_sl", "modify_tp", "mode", "trailing", "get_trailing_status", "set_trailing", "mlstatus",
    "get_ml_status", "alerts", "get_alerts", "set_alert_threshold", "news", "get_news_status"};

// Reads leniently: a field that is missing or of the wrong type gets its default, so an incomplete
// report still becomes an alert. A value that is no object gives an alert made of defaults.
TradeAlert TradeAlert::from_json(const nlohmann::json& j) {
  TradeAlert a;
  if (!j.is_object()) return a;
  a.symbol = text_or(j, "symbol", "N/A");
  a.action = text_or(j, "action", "N/A");
  // "entry" goes first, then "price", then 0. An entry of 0 is a number like others and does not
  // lead on to "price".
  a.entry = number_at(j, "entry").value_or(number_or(j, "price", 0.0));
  a.volume = number_or(j, "volume", 0.0);
  a.stop_loss = number_at(j, "stop_loss");
  a.take_profit = number_at(j, "take_profit");
  a.stop_loss_pips = number_or(j, "stop_loss_pips", 0.0);
  a.take_profit_pips = number_or(j, "take_profit_pips", 0.0);
  a.ticket = text_or(j, "ticket", "");
  a.confidence = number_or(j, "confidence", 0.0);
  a.ml_confidence = number_at(j, "ml_confidence");
  a.regime = text_or(j, "regime", "");
  a.strategy = text_or(j, "strategy", "");
  a.trading_session = text_or(j, "trading_session", "");
  // Left unset when there is no value, so format_trade_alert can leave out the whole line.
  if (j.contains("bias") && !j["bias"].is_null()) a.bias = text_or(j, "bias", "");
  // Each indicator may still be missing on its own; the formatter prints those it finds.
  if (auto it = j.find("indicators"); it != j.end() && it->is_object()) {
    a.indicators = TradeIndicators{number_at(*it, "rsi"), number_at(*it, "adx"), number_at(*it, "macd")};
  }
  return a;
}

CloseAlert CloseAlert::from_json(const nlohmann::json& j) {
  CloseAlert a;
  if (!j.is_object()) return a;
  a.symbol = text_or(j, "symbol", "N/A");
  a.action = text_or(j, "action", "N/A");
  a.entry = number_or(j, "entry", 0.0);
  // The closing price may come under either of two keys; "close_price" goes before "exit", and
  // without both it is 0.
  a.close_price = number_at(j, "close_price").value_or(number_or(j, "exit", 0.0));
  a.profit = number_or(j, "profit", 0.0);
  a.ticket = text_or(j, "ticket", "");
  a.reason = text_or(j, "reason", "SL/TP Hit");
  if (j.contains("duration") && !j["duration"].is_null()) a.duration = text_or(j, "duration", "");
  return a;
}

PositionUpdate PositionUpdate::from_json(const nlohmann::json& j) {
  PositionUpdate u;
  if (!j.is_object()) return u;
  u.ticket = text_or(j, "ticket", "");
  u.symbol = text_or(j, "symbol", "N/A");
  u.action = text_or(j, "action", "");
  // Stays unset unless it is a number, and the message then has no line for a new stop.
  u.new_sl = number_at(j, "new_sl");
  if (j.contains("reason") && !j["reason"].is_null()) u.reason = text_or(j, "reason", "");
  return u;
}

// ---------------------------------------------------------------------------
// Construction and fields

HelvoBotClient::HelvoBotClient(HelvoBotClientOptions o)
    : account_key_(std::move(o.account_key)),
      telegram_id_(o.telegram_id),
      bot_token_(std::move(o.bot_token)),
      chat_id_(std::move(o.chat_id)),
      config_(o.config ? o.config : common::make_settings()),
      mode_(o.mode),
      bot_api_url_(std::move(o.bot_api_url)),
      http_(o.http ? std::move(o.http) : http::default_client()),
      timings_(o.timings) {
  // An address in the options goes before the environment variable, which in turn goes before the
  // built-in default.
  if (present(o.server_url)) {
    server_url_ = *o.server_url;
  } else {
    server_url_ = account_server_client::server_url_from_env(
        "CORVANTIS_API_URL", account_server_client::DEFAULT_SERVER_URL, *log());
  }
  // The bot token travels in the Bot API's path: only https, or a server on
  // this machine.
  if (bot_api_url_.empty()) {
    bot_api_url_ = account_server_client::server_url_from_env("CORVANTIS_BOT_API_URL", DEFAULT_BOT_API_URL, *log(),
                                                                  "Bot API");
  } else if (auto why = http::url_refusal(bot_api_url_)) {
    // A refused address is replaced by the default with a warning, so construction goes on and the
    // reason can be found in the log.
    log()->warn("[WARN] Bot API address ignored: {}", *why);
    bot_api_url_ = DEFAULT_BOT_API_URL;
  }
  while (!bot_api_url_.empty() && bot_api_url_.back() == '/') bot_api_url_.pop_back();
  // Masked in every server text, also in views that hold no secret.
  for (const auto& secret : secrets()) common::remember_secret(secret);
  // Kept as a weak reference: the client does not keep the engine alive, and engine() gives null
  // once the engine is gone.
  engine_ = o.engine;
  state_.start_time = common::now();
  // The clock starts now, so the first profit check comes one full interval after construction and
  // not at the first tick.
  last_pnl_check_ = state_.start_time;
  // With false, a key missing from the settings gets its default; there is no earlier value worth
  // keeping yet.
  read_switches(false);
  log()->info("HelvoBotClient HTTP client initialized");
}

HelvoBotClient::~HelvoBotClient() {
  running_ = false;
  {
    std::lock_guard lifecycle(lifecycle_mutex_);
    poll_stop_.request_stop();
    if (poll_thread_.joinable()) {
      if (tl_polling_client == this)
        poll_thread_.detach();  // the last owner let go on the loop's own thread
      else
        poll_thread_.join();
    }
  }
  // No budget means no flush: messages still waiting are dropped, counted and named in a warning,
  // so destruction does not wait for a slow service.
  stop_sender(std::nullopt);
}

// Locked because set_engine may replace the reference at the same time. The caller must test for
// null, and the pointer it gets keeps the engine alive while in use.
std::shared_ptr<ChatEngine> HelvoBotClient::engine() const {
  std::lock_guard lock(mutex_);
  return engine_.lock();
}

void HelvoBotClient::set_engine(std::shared_ptr<ChatEngine> engine) {
  std::lock_guard lock(mutex_);
  engine_ = engine;
}

ClientState HelvoBotClient::state() const {
  std::lock_guard lock(mutex_);
  ClientState s = state_;
  // The atomic flag is the one that routing reads, so the copy takes its value and not the one
  // stored beside the other fields.
  s.connected_to_server = connected_to_server_.load();
  return s;
}

std::string HelvoBotClient::session_token() const {
  std::lock_guard lock(mutex_);
  return session_token_;
}

HelvoBotClient::Switches HelvoBotClient::switches() const {
  std::lock_guard lock(mutex_);
  return switches_;
}

bool HelvoBotClient::allow_status() const { return switches().allow_status; }
bool HelvoBotClient::allow_balance() const { return switches().allow_balance; }
bool HelvoBotClient::allow_positions() const { return switches().allow_positions; }
bool HelvoBotClient::allow_start_stop() const { return switches().allow_start_stop; }
bool HelvoBotClient::allow_close() const { return switches().allow_close; }
bool HelvoBotClient::notify_trades() const { return switches().notify_trades; }
bool HelvoBotClient::notify_signals() const { return switches().notify_signals; }
bool HelvoBotClient::notify_errors() const { return switches().notify_errors; }

double HelvoBotClient::pnl_alert_threshold() const {
  std::lock_guard lock(mutex_);
  return pnl_alert_threshold_;
}

// The hook runs on the thread that processes the server's commands, after the result of each
// command has been sent.
void HelvoBotClient::set_on_command_received(std::function<void(const nlohmann::json&)> hook) {
  std::lock_guard lock(mutex_);
  on_command_received_ = std::move(hook);
}

void HelvoBotClient::read_switches(bool keep_current) {
  const auto view = config_->view();
  std::lock_guard lock(mutex_);
  Switches& s = switches_;
  // Permissions are off unless configured; notifications on unless switched off.
  auto read = [&](const char* key, bool current, bool fallback) {
    // A key missing from the settings keeps its current value after update_config and takes the
    // fallback at construction. A key that is there is judged by its truth value, so 1 switches on
    // and 0 off.
    const nlohmann::json* v = view.find(key);
    if (!v) return keep_current ? current : fallback;
    return common::truthy(*v);
  };
  s.allow_status = read("allow_status", s.allow_status, false);
  s.allow_balance = read("allow_balance", s.allow_balance, false);
  s.allow_positions = read("allow_positions", s.allow_positions, false);
  s.allow_start_stop = read("allow_start_stop", s.allow_start_stop, false);
  // The settings key is longer than the name of the switch; a change under "allow_close" would
  // have no effect.
  s.allow_close = read("allow_close_positions", s.allow_close, false);
  s.notify_trades = read("notify_trades", s.notify_trades, true);
  s.notify_signals = read("notify_signals", s.notify_signals, true);
  s.notify_errors = read("notify_errors", s.notify_errors, true);
}

// Merges first and reads the switches afterwards, so they reflect the old and new settings
// together. Keys left out of the update change nothing, and an update that is no object is
// ignored.
void HelvoBotClient::update_config(const nlohmann::json& new_config) {
  if (!new_config.is_object()) return;
  config_->merge(new_config);
  read_switches(true);
}

// The relay needs the account key and a server address, the direct way a bot token and a chat id.
// With only a key, SERVER and HYBRID are enabled and DIRECT is not.
bool HelvoBotClient::enabled() const {
  const bool relay = present(account_key_) && !server_url_.empty();
  const bool direct = present(bot_token_) && present(chat_id_);
  switch (mode_) {
    case ConnectionMode::SERVER: return relay;
    case ConnectionMode::DIRECT: return direct;
    case ConnectionMode::HYBRID: return relay || direct;
  }
  return false;
}

bool HelvoBotClient::uses_server_session() const { return session_mode(); }

std::optional<ChannelTrouble> HelvoBotClient::sending_trouble() const {
  std::lock_guard lock(mutex_);
  return sending_trouble_;
}

void HelvoBotClient::note_sending(bool sent, const RequestOutcome& o, const char* service) {
  // Returns before the trouble is touched, so an abandoned send neither raises a warning nor
  // clears one that still holds.
  if (o.cancelled) return;  // abandoned by a stop: nothing was refused
  std::optional<ChannelTrouble> trouble;
  if (!sent) {
    ChannelTrouble t;
    // Marks the failures that waiting alone will not cure. A status of 500 or a missing answer
    // leaves it false.
    t.refused = o.bad_token || o.status == 401 || o.status == 403 || o.status == 404;
    // A status of 200 is left out, since the refusal then stands in the body and "HTTP 200" would
    // mislead. Status 403 with the description "blocked" reads "HTTP 403: blocked".
    std::string reason = o.status && o.status != 200 ? fmt::format("HTTP {}", o.status) : std::string();
    if (!o.description.empty()) reason += (reason.empty() ? "" : ": ") + o.description;
    if (o.bad_token)
      t.what = std::string(service) + " cannot be asked: the bot token is not in the form Telegram gives";
    else if (o.status == 0)
      t.what = std::string(service) + " does not answer: a notification was not sent";
    else
      t.what = fmt::format("{} refuses a notification ({})", service, reason.empty() ? "it answers with an error" : reason);
    trouble = std::move(t);
  }
  bool say = false, recovered = false;
  {
    std::lock_guard lock(mutex_);
    if (trouble) {
      // Only a new text is logged, so a hundred messages failing for the same reason leave one
      // warning.
      say = !sending_trouble_ || sending_trouble_->what != trouble->what;
      sending_trouble_ = trouble;
    } else {
      recovered = sending_trouble_.has_value();
      sending_trouble_.reset();
    }
  }
  // Whether to log is decided under the lock and done after it, so logging does not hold up other
  // users of mutex_.
  if (say) log()->warn("[WARN] {}", trouble->what);
  if (recovered) log()->info("[OK] Notifications go out again");
}

std::optional<ChannelTrouble> HelvoBotClient::bot_api_trouble() const {
  std::lock_guard lock(mutex_);
  return bot_api_backoff_.trouble;
}

std::optional<ChannelTrouble> HelvoBotClient::commands_trouble() const {
  std::lock_guard lock(mutex_);
  return commands_backoff_.trouble;
}

// In HYBRID mode the answer can change between two calls, because each health check and heartbeat
// sets the flag. Code that needs one consistent route should ask once.
bool HelvoBotClient::use_server() const {
  switch (mode_) {
    case ConnectionMode::DIRECT: return false;
    case ConnectionMode::SERVER: return true;
    case ConnectionMode::HYBRID: return connected_to_server_.load();
  }
  return false;
}

void HelvoBotClient::set_connected(bool connected) {
  connected_to_server_ = connected;
  std::lock_guard lock(mutex_);
  state_.connected_to_server = connected;
  // Moves only on success, so after a failure it still tells when the server last answered.
  if (connected) state_.last_server_ping = common::now();
}

// Locks mutex_ through session_token(), so it must be called with that mutex free.
std::vector<std::string> HelvoBotClient::secrets() const {
  std::vector<std::string> out;
  if (present(bot_token_)) out.push_back(*bot_token_);
  if (present(account_key_)) out.push_back(*account_key_);
  const std::string token = session_token();
  if (!token.empty()) out.push_back(token);
  return out;
}

// ---------------------------------------------------------------------------
// Requests

std::stop_token HelvoBotClient::request_stop_token(std::stop_token given) const {
  // A default token has no stop state and cannot be cancelled; only such a token is replaced
  // below.
  if (given.stop_possible()) return given;
  // Requests made without a token of their own (the health check, the
  // session, the heartbeat, a button's answer) end with the loop that made
  // them, or, from any other thread, with the next stop().
  if (tl_polling_client == this && tl_polling_stop) return tl_polling_stop->get_token();
  // stop() fires and replaces the source under this same lock. A request therefore gets either the
  // old source, which ends it, or the new one, which the next stop() will fire.
  std::lock_guard lock(requests_stop_mutex_);
  return requests_stop_.get_token();
}

namespace {
// Fills `outcome` from a reply (status, its description masked for the
// client's secrets, the Bot API's "retry_after").
template <typename Outcome>
void note_reply(Outcome* outcome, const http::Response& reply, const std::vector<std::string>& secrets) {
  if (!outcome) return;
  outcome->status = reply.status;
  // The details matter only for a refusal, and a body above 64 KiB is not parsed for them. The
  // status is already noted by then.
  if (reply.status == 200 || reply.body.size() > 65536) return;
  try {
    const auto body = reply.json();
    if (body.is_object())
      if (auto d = body.find("description"); d != body.end() && d->is_string())
        outcome->description = common::mask_server_text(d->get<std::string>(), secrets).substr(0, 200);
    // Zero and negative waits are ignored, and larger ones are limited to 86400 s before the cast,
    // because a double beyond the integer's range has no defined conversion. A value of 30 gives
    // 30 s, a value of 1e30 gives one day.
    if (const auto* p = body.is_object() && body.contains("parameters") ? &body["parameters"] : nullptr;
        p && p->is_object())
      if (auto it = p->find("retry_after"); it != p->end() && it->is_number() && it->get<double>() > 0)
        outcome->retry_after = std::chrono::seconds(static_cast<long long>(std::min(it->get<double>(), 86400.0)));
  } catch (const std::exception&) {
  }
}
}  // namespace

std::optional<nlohmann::json> HelvoBotClient::server_request(const std::string& endpoint, const std::string& method,
                                                             const std::optional<nlohmann::ordered_json>& data,
                                                             std::stop_token stop, RequestOutcome* outcome) {
  // Gives a body only for a 200 reply that parses. For the rest the result is empty, and the
  // outcome tells the cases apart: a status for a refusal, "cancelled" for a stop, status 0 when
  // no reply came.
  if (server_url_.empty()) return std::nullopt;
  http::Request r;
  try {
    r.method = method;
    r.url = server_url_ + endpoint;
    r.headers = {{"Content-Type", "application/json"}, {"X-License-Key", account_key_.value_or("")}};
    if (telegram_id_) r.headers.emplace_back("X-Telegram-ID", std::to_string(*telegram_id_));
    if (const std::string token = session_token(); !token.empty()) r.headers.emplace_back("X-Session-Token", token);
    // A request other than GET carries a JSON object even when there is no data. Invalid UTF-8 is
    // replaced, so a damaged text does not make the dump throw.
    if (method != "GET") r.body = data.value_or(nlohmann::ordered_json::object())
                                                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    r.timeout = timings_.request_timeout;
    r.stop = request_stop_token(stop);
    r.secrets = secrets();
    const auto reply = http_->send(r);
    note_reply(outcome, reply, r.secrets);
    if (reply.status != 200) {
      log()->debug("Server request failed: {}", reply.status);
      return std::nullopt;
    }
    auto body = reply.json();
    // Set after the parsing, so a 200 reply with an unreadable body does not count as an answer.
    if (outcome) outcome->answered = true;
    return body;
  } catch (const std::exception& e) {
    // The request is declared outside the try so that its token can be asked here. A stop is no
    // failure of the server, and the callers start no back-off for it.
    if (outcome) outcome->cancelled = r.stop.stop_requested();
    log()->debug("Server request error: {}", common::mask_server_text(e.what(), secrets()));
    return std::nullopt;
  }
}

std::optional<nlohmann::json> HelvoBotClient::telegram_request(const std::string& method,
                                                               const nlohmann::json& params,
                                                               std::stop_token stop,
                                                               std::optional<std::chrono::milliseconds> timeout,
                                                               RequestOutcome* outcome) {
  if (!present(bot_token_)) return std::nullopt;
  if (!plausible_bot_token(*bot_token_)) {
    // It would not be a token in the request's path, only text changing it.
    if (outcome) outcome->bad_token = true;
    return std::nullopt;
  }
  http::Request r;
  try {
    r.method = "POST";
    r.url = bot_api_url_ + "/bot" + *bot_token_ + "/" + method;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = params.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The request time-out applies unless the caller gives one.
    r.timeout = timeout.value_or(timings_.request_timeout);
    r.stop = request_stop_token(stop);
    r.secrets = secrets();
    const auto reply = http_->send(r);
    note_reply(outcome, reply, r.secrets);
    if (reply.status != 200) return std::nullopt;
    auto body = reply.json();
    // Means only that a 200 reply with readable JSON came. Whether the Bot API's "ok" is true is
    // for the caller to test.
    if (outcome) outcome->answered = true;
    return body;
  } catch (const std::exception& e) {
    if (outcome) outcome->cancelled = r.stop.stop_requested();
    log()->debug("Telegram API error: {}", common::mask_server_text(e.what(), secrets()));
    return std::nullopt;
  }
}

// ---------------------------------------------------------------------------
// Back-off of the services the polling loop asks on its own

bool HelvoBotClient::due(const Backoff& b, common::TimePoint now) const {
  std::lock_guard lock(mutex_);
  // Without failures the service may be asked at once; after one, not before the time that
  // failed() has set.
  return b.failures == 0 || now >= b.next;
}

void HelvoBotClient::answered(Backoff& b, const char* service) {
  bool recovered;
  {
    std::lock_guard lock(mutex_);
    // Noted before the reset, so the good news is logged once after trouble and not at each
    // answer.
    recovered = b.trouble.has_value();
    b.failures = 0;
    b.trouble.reset();
  }
  if (recovered) log()->info("[OK] {} answers again", service);
}

void HelvoBotClient::failed(Backoff& b, const RequestOutcome& o, std::chrono::milliseconds interval,
                            const char* service, const char* credential, common::TimePoint now) {
  ChannelTrouble t;
  // The same test as in note_sending, so both kinds of trouble mark a refusal alike.
  t.refused = o.bad_token || o.status == 401 || o.status == 403 || o.status == 404;
  if (o.bad_token)
    t.what = std::string(service) + " cannot be asked: the bot token is not in the form Telegram gives";
  else if (t.refused)
    t.what = fmt::format("{} refuses the {} (HTTP {})", service, credential, o.status);
  else if (o.status == 200)
    t.what = std::string(service) + " answers with an error";
  else if (o.status)
    t.what = fmt::format("{} answers HTTP {}", service, o.status);
  else
    t.what = std::string(service) + " does not answer";
  // Twice the wait of the last failure, from the usual interval, at most
  // max_backoff; flood control's own wait when it asks for more, up to
  // longest_flood_wait.
  std::chrono::milliseconds wait = interval;
  bool said, flood = false;
  {
    std::lock_guard lock(mutex_);
    // Each failure in a row doubles the wait: an interval of 5 s with a limit of 60 s gives 10,
    // 20, 40 and then 60 s. The count stops at 30 so that it cannot grow without end; the doubling
    // ends at the limit before or at that point.
    b.failures = std::min(b.failures + 1, 30);
    for (int i = 0; i < b.failures && wait < timings_.max_backoff; ++i) wait *= 2;
    wait = std::min(wait, timings_.max_backoff);
    // The longer of the two waits holds. With a back-off of 20 s, a requested 45 s makes it 45 and
    // a requested 5 s leaves it at 20. The request is limited first, so one reply cannot silence
    // the client beyond longest_flood_wait.
    const std::chrono::milliseconds asked = std::min<std::chrono::milliseconds>(o.retry_after, timings_.longest_flood_wait);
    flood = asked > wait;
    wait = std::max(wait, asked);
    t.retry_at = now + wait;
    b.next = t.retry_at;
    // Compared before the new trouble is stored. The text has no waiting time in it, so growing
    // waits with the same cause are not logged again.
    said = b.trouble && b.trouble->what == t.what;
    b.trouble = t;
  }
  // Flood control sets the wait itself, and may set it again at each reply.
  const auto seconds = [](std::chrono::milliseconds d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
  };
  if (!said && flood)
    log()->warn("[WARN] {}; asking again in {} s, the wait its flood control asks for", t.what, seconds(wait));
  else if (!said)
    log()->warn("[WARN] {}; asking again in {} s, then at most every {} s until it answers", t.what, seconds(wait),
                seconds(timings_.max_backoff));
}

// ---------------------------------------------------------------------------
// Transport

bool HelvoBotClient::send_message(const std::string& text, const std::optional<InlineKeyboard>& reply_markup,
                                  bool disable_notification) {
  // Sends on the caller's thread and waits for the answer; true means the service accepted the
  // message. Alerts use post_message instead, which only queues.
  try {
    if (!enabled()) return false;
    return use_server() ? send_via_server(text, reply_markup, disable_notification)
                        : send_direct(text, reply_markup, disable_notification);
  } catch (const std::exception& e) {
    log()->error("Send error: {}", common::mask_server_text(e.what(), secrets()));
    return false;
  }
}

bool HelvoBotClient::post_message(const std::string& text, const std::optional<InlineKeyboard>& reply_markup,
                                  bool disable_notification) {
  // True means queued, not delivered; outbox_stats() tells how the messages fared.
  if (!enabled()) return false;
  std::lock_guard lock(outbox_mutex_);
  // The newest message is kept at the expense of the oldest, as late news is worth less. The flag
  // limits the warning to one per jam; it is cleared when a message finds the queue empty again.
  if (outbox_.size() >= MAX_OUTBOX) {
    outbox_.pop_front();
    ++outbox_stats_.dropped;
    if (!outbox_overflowing_)
      log()->warn("[WARN] Chat messages are not going out; the oldest waiting ones are being dropped");
    outbox_overflowing_ = true;
  } else if (outbox_.empty()) {
    outbox_overflowing_ = false;
  }
  outbox_.push_back(Outgoing{text, reply_markup, disable_notification});
  // The first message starts the sender. After stop_sender has moved the handle away, the next
  // message starts a new one.
  if (!sender_thread_.joinable())
    sender_thread_ = std::jthread([this](std::stop_token stop) { sender_loop(stop); });
  // All waiters are woken because flush() waits on the same variable; a single wake-up might reach
  // flush() and leave the sender asleep.
  outbox_cv_.notify_all();
  return true;
}

void HelvoBotClient::sender_loop(std::stop_token stop) {
  while (true) {
    Outgoing message;
    {
      std::unique_lock lock(outbox_mutex_);
      // At a stop the wait returns whether the queue holds something, so the thread ends only with
      // an empty queue. That is why stop_sender clears the queue before it asks for the stop.
      if (!outbox_cv_.wait(lock, stop, [this] { return !outbox_.empty(); })) return;
      message = std::move(outbox_.front());
      outbox_.pop_front();
      // From here until the result is known the queue may be empty while a message is still on its
      // way. Without this flag flush() would report too early.
      outbox_busy_ = true;
    }
    bool ok = false;
    try {
      ok = deliver(message, stop);
    } catch (const std::exception& e) {
      log()->error("Send error: {}", common::mask_server_text(e.what(), secrets()));
    }
    {
      std::lock_guard lock(outbox_mutex_);
      outbox_busy_ = false;
      // A message that fails after a stop request counts as dropped, not as failed, since it was
      // abandoned. Neither kind is put back in the queue.
      ++(ok ? outbox_stats_.delivered : stop.stop_requested() ? outbox_stats_.dropped : outbox_stats_.failed);
    }
    // Wakes flush(), whose condition may hold now.
    outbox_cv_.notify_all();
  }
}

bool HelvoBotClient::deliver(const Outgoing& m, std::stop_token stop) {
  // The route is chosen when a message leaves the queue, not when it was posted. A HYBRID client
  // that has lost the server in between sends it through the Bot API.
  if (!enabled()) return false;
  if (use_server()) {
    RequestOutcome outcome;
    auto reply =
        server_request("/api/telegram/helvo/send", "POST", relay_body(m.text, m.markup, m.silent), stop, &outcome);
    const bool sent = relay_accepted(reply);
    note_sending(sent, outcome, "The account server");
    return sent;
  }
  return direct_send(m.text, m.markup, m.silent, stop);
}

bool HelvoBotClient::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(outbox_mutex_);
  // False when the limit passes first. The wait releases the mutex, so the sender can go on
  // emptying the queue.
  return outbox_cv_.wait_for(lock, limit, [this] { return outbox_.empty() && !outbox_busy_; });
}

OutboxStats HelvoBotClient::outbox_stats() const {
  std::lock_guard lock(outbox_mutex_);
  return outbox_stats_;
}

void HelvoBotClient::stop_sender(std::optional<std::chrono::milliseconds> budget) {
  // Must come before the queue is emptied below, or there would be nothing left to send.
  if (budget) flush(*budget);
  std::jthread sender;
  std::size_t left = 0;
  {
    std::lock_guard lock(outbox_mutex_);
    // The handle is moved out under the lock and joined outside it. The sender needs this mutex to
    // finish, so a join with the mutex held would wait forever.
    sender = std::move(sender_thread_);
    left = outbox_.size();
    outbox_stats_.dropped += static_cast<long long>(left);
    outbox_.clear();
  }
  if (sender.joinable()) {
    sender.request_stop();  // a request in flight is abandoned at once
    sender.join();
  }
  if (left) log()->warn("[WARN] {} chat message(s) were not sent before the client stopped", left);
}

nlohmann::ordered_json HelvoBotClient::relay_body(const std::string& text, const std::optional<InlineKeyboard>& reply_markup,
                                                  bool disable_notification) const {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  // Absent values are sent as null and not left out, so the server finds the same keys in each
  // body.
  body["license_key"] = account_key_ ? nlohmann::ordered_json(*account_key_) : nlohmann::ordered_json(nullptr);
  body["telegram_id"] = telegram_id_ ? nlohmann::ordered_json(*telegram_id_) : nlohmann::ordered_json(nullptr);
  body["message"] = text;
  body["parse_mode"] = "HTML";
  body["reply_markup"] = reply_markup ? *reply_markup : nlohmann::ordered_json(nullptr);
  body["disable_notification"] = disable_notification;
  return body;
}

// A status of 200 is not enough: the relay accepted the message only when "success" is true in the
// body.
bool HelvoBotClient::relay_accepted(const std::optional<nlohmann::json>& reply) {
  if (!reply || !reply->is_object()) return false;
  auto it = reply->find("success");
  return it != reply->end() && common::truthy(*it);
}

bool HelvoBotClient::send_via_server(const std::string& text, const std::optional<InlineKeyboard>& reply_markup,
                                     bool disable_notification) {
  // The empty token passed below lets request_stop_token choose: the polling loop's own, or the
  // one the next stop() fires.
  RequestOutcome outcome;
  const bool sent = relay_accepted(server_request("/api/telegram/helvo/send", "POST",
                                                  relay_body(text, reply_markup, disable_notification), {}, &outcome));
  note_sending(sent, outcome, "The account server");
  return sent;
}

bool HelvoBotClient::send_direct(const std::string& text, const std::optional<InlineKeyboard>& reply_markup,
                                 bool disable_notification) {
  return direct_send(text, reply_markup, disable_notification, {});
}

bool HelvoBotClient::direct_send(const std::string& text, const std::optional<InlineKeyboard>& reply_markup,
                                 bool disable_notification, std::stop_token stop) {
  if (!present(bot_token_) || !present(chat_id_)) return false;
  try {
    nlohmann::json params = {{"chat_id", *chat_id_},
                             {"text", text},
                             {"parse_mode", "HTML"},
                             {"disable_notification", disable_notification}};
    // The Bot API parameter takes the keyboard as JSON text, hence the dump inside an object that
    // is itself dumped later. An empty keyboard is left out.
    if (reply_markup && !reply_markup->empty()) params["reply_markup"] = reply_markup->dump();
    RequestOutcome outcome;
    auto reply = telegram_request("sendMessage", params, stop, std::nullopt, &outcome);
    bool sent = false;
    if (reply && reply->is_object()) {
      auto it = reply->find("ok");
      sent = it != reply->end() && common::truthy(*it);
      // note_reply skips the description of a 200 reply, so a refusal that arrives with status 200
      // and "ok" false gets its reason here.
      if (auto d = reply->find("description"); !sent && d != reply->end() && d->is_string())
        outcome.description = common::mask_server_text(d->get<std::string>(), secrets()).substr(0, 200);
    }
    note_sending(sent, outcome, "The Bot API");
    return sent;
  } catch (const std::exception& e) {
    log()->error("Direct send error: {}", common::mask_server_text(e.what(), secrets()));
    return false;
  }
}

void HelvoBotClient::answer_callback_query(const std::string& callback_id, const std::optional<std::string>& text) {
  // The result is not used: a lost answer changes nothing in the command itself.
  if (!enabled()) return;
  if (use_server() && !present(bot_token_)) return;  // the relay cannot answer a button press
  nlohmann::json params = {{"callback_query_id", callback_id},
                           {"text", text ? nlohmann::json(*text) : nlohmann::json(nullptr)}};
  telegram_request("answerCallbackQuery", params);
}

nlohmann::json HelvoBotClient::get_updates(std::optional<long long> offset) {
  if (!enabled()) return nlohmann::json::array();
  return use_server() ? get_updates_from_server(offset) : get_updates_direct(offset);
}

nlohmann::json HelvoBotClient::get_updates_from_server(std::optional<long long> offset) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["license_key"] = account_key_ ? nlohmann::ordered_json(*account_key_) : nlohmann::ordered_json(nullptr);
  body["telegram_id"] = telegram_id_ ? nlohmann::ordered_json(*telegram_id_) : nlohmann::ordered_json(nullptr);
  body["offset"] = offset ? nlohmann::ordered_json(*offset) : nlohmann::ordered_json(nullptr);
  auto reply = server_request("/api/telegram/helvo/updates", "POST", body);
  // No reply, an empty one and one without "updates" look alike to the caller: an empty list.
  if (!reply || !reply->is_object() || reply->empty() || !reply->contains("updates")) return nlohmann::json::array();
  return (*reply)["updates"];
}

nlohmann::json HelvoBotClient::get_updates_direct(std::optional<long long> offset) {
  // The empty token again leaves the choice of stop to request_stop_token.
  return fetch_direct_updates(offset, timings_.long_poll_seconds, {});
}

nlohmann::json HelvoBotClient::fetch_direct_updates(std::optional<long long> offset, int long_poll_seconds,
                                                    std::stop_token stop, RequestOutcome* outcome) {
  if (!present(bot_token_)) return nlohmann::json::array();
  try {
    // The long poll always asks the Bot API for less than the request's own
    // time-out, so an idle poll ends as an empty answer, not as an error.
    const auto limit = std::chrono::duration_cast<std::chrono::seconds>(timings_.request_timeout).count() - 1;
    // With a request time-out of 10 s the limit is 9, so a long poll of 25 s becomes 9 and one of
    // 5 stays 5. The lower bound of 0 catches time-outs below one second, whose limit would be -1.
    nlohmann::json params = {{"timeout", std::max<long long>(0, std::min<long long>(long_poll_seconds, limit))}};
    // 0 means that no update has been handled yet, so the Bot API is asked without an offset.
    if (offset && *offset != 0) params["offset"] = *offset;
    auto reply = telegram_request("getUpdates", params, stop, std::nullopt, outcome);
    if (reply && reply->is_object() && reply->contains("ok") && common::truthy((*reply)["ok"])) {
      auto it = reply->find("result");
      return it != reply->end() ? *it : nlohmann::json::array();
    }
    if (outcome) outcome->answered = false;  // a reply, but "ok" is not true
  } catch (const std::exception& e) {
    log()->debug("Get updates error: {}", common::mask_server_text(e.what(), secrets()));
  }
  return nlohmann::json::array();
}

// ---------------------------------------------------------------------------
// Lifecycle and the polling loop

bool HelvoBotClient::session_mode() const {
  // Without the user's key the account server has nothing to offer: it is
  // never asked.
  return mode_ != ConnectionMode::DIRECT && present(account_key_);
}

void HelvoBotClient::start() {
  if (tl_polling_client == this) return;  // asked from the running loop itself
  std::lock_guard lifecycle(lifecycle_mutex_);
  if (!enabled()) {
    log()->warn("HelvoBotClient not enabled - missing configuration");
    return;
  }
  // Tested under lifecycle_mutex_, so two callers cannot both start a loop. A loop that stopped
  // itself has cleared this flag but left its thread unjoined, which is the case handled next.
  if (running_) return;
  if (poll_thread_.joinable()) {
    poll_stop_.request_stop();  // a loop that stopped itself
    // Needed before the assignment below: assigning to a std::thread that is still joinable ends
    // the program.
    poll_thread_.join();
  }
  running_ = true;
  // The server's health check and the session are asked on the polling
  // thread: whoever starts the client (and whoever stops it meanwhile)
  // never waits for a silent server.
  poll_stop_ = std::stop_source();
  // The loop gets its own copy of the source, which shares the stop state with the member. A later
  // start can then replace the member without affecting this loop.
  poll_thread_ = std::thread([this, stop = poll_stop_] { polling_loop(stop); });
}

void HelvoBotClient::open_session(std::stop_token stop) {
  if (session_mode()) {
    // Registration is tried only with a healthy server; otherwise tick() tries again after an
    // interval.
    if (check_server_health() && !stop.stop_requested()) register_session();
    std::lock_guard lock(mutex_);
    // Set whether or not the registration worked, so the first heartbeat or the next attempt comes
    // a full interval later.
    last_reconnect_ = last_heartbeat_ = common::now();
  }
  if (stop.stop_requested()) return;
  // Comes after the session, because the greeting names the channel, and in HYBRID mode that
  // depends on whether the server has just answered.
  send_session_start();
  log()->info("HelvoBotClient started (mode: {}, server: {}, session: {})", to_string(mode_),
              common::py_bool(connected_to_server_.load()), common::py_bool(!session_token().empty()));
}

void HelvoBotClient::stop() {
  {
    // Whatever request of the client is on its way, on any thread, ends now.
    std::lock_guard lock(requests_stop_mutex_);
    requests_stop_.request_stop();
    // A fired stop source cannot be reset. Without a new one each later request that relies on it
    // would be cancelled at once.
    requests_stop_ = std::stop_source();
  }
  if (tl_polling_client == this) {
    // Asked from a command on the polling thread itself: the loop ends after
    // this tick, and whoever stops, starts or destroys the client next joins
    // it.
    running_ = false;
    // Only queues the farewell; the sender thread is still running and can deliver it after this
    // call returns.
    send_session_end();
    tl_polling_stop->request_stop();
    return;
  }
  std::lock_guard lifecycle(lifecycle_mutex_);
  // Takes the old value in the same step, so the closing log line appears only when a loop was
  // still marked as running.
  const bool was_running = running_.exchange(false);
  if (poll_thread_.joinable()) {
    poll_stop_.request_stop();  // a request in flight is abandoned at once
    // Joined before the sender is stopped, so that the last tick cannot add replies to a queue
    // that is already closed down.
    poll_thread_.join();
  }
  send_session_end();  // once per session: a second stop says nothing
  // The farewell is in the queue by now, and the budget is its chance to go out. What is still
  // waiting afterwards is dropped.
  stop_sender(timings_.stop_budget);
  if (was_running) log()->info("HelvoBotClient stopped");
}

void HelvoBotClient::polling_loop(std::stop_source source) {
  // Marks this thread as the client's own. start(), stop() and the destructor compare with it so
  // that they do not join the thread they run on.
  tl_polling_client = this;
  tl_polling_stop = &source;
  const std::stop_token stop = source.get_token();
  std::mutex wait_mutex;
  std::condition_variable_any wake;
  try {
    open_session(stop);
  } catch (const std::exception& e) {
    // A failed start of the session does not end the loop, since tick() can connect later.
    log()->error("Session start error: {}", common::mask_server_text(e.what(), secrets()));
  }
  while (!stop.stop_requested()) {
    auto pause = timings_.tick;
    try {
      tick(stop);
    } catch (const std::exception& e) {
      log()->error("Polling error: {}", common::mask_server_text(e.what(), secrets()));
      // An error that comes back at each tick is retried at this pause instead of the normal one.
      pause = timings_.error_pause;
    }
    std::unique_lock lock(wait_mutex);
    // The constant false makes the wait last the full pause unless a stop is requested, which
    // wakes it through the token.
    wake.wait_for(lock, stop, pause, [] { return false; });
  }
  tl_polling_client = nullptr;
  tl_polling_stop = nullptr;
}

void HelvoBotClient::poll_once() {
  // Runs on the caller's thread without a stop token of its own.
  tick({});
  // Waits until the replies of this tick have left the queue, for at most three request time-outs:
  // 30 s with a time-out of 10 s.
  flush(timings_.request_timeout * 3);
}

void HelvoBotClient::tick(std::stop_token stop) {
  const bool session_mode = this->session_mode();
  const bool has_session = session_mode && !session_token().empty();
  // While the server route is in use the Bot API is not polled, and commands come through the
  // session below. The back-off skips the poll, not the rest of the tick.
  if (!use_server() && due(bot_api_backoff_, common::now())) {
    long long offset;
    {
      // The offset is copied out because the poll may last many seconds, during which mutex_ must
      // stay free for other threads.
      std::lock_guard lock(mutex_);
      offset = state_.last_update_id;
    }
    // With a server session the loop must come back every few seconds for
    // the remote commands, so it does not wait at the Bot API then.
    const int long_poll = has_session ? 0 : timings_.long_poll_seconds;
    RequestOutcome outcome;
    const auto updates =
        fetch_direct_updates(offset ? std::optional<long long>(offset) : std::nullopt, long_poll, stop, &outcome);
    // Updates fetched but not handled are no loss: their ids were not taken, so the offset stays
    // and a later poll gets them again.
    if (stop.stop_requested()) return;
    if (outcome.answered) {
      answered(bot_api_backoff_, "The Bot API");
    } else if (!outcome.cancelled && present(bot_token_)) {
      failed(bot_api_backoff_, outcome, timings_.tick, "The Bot API", "bot token", common::now());
    }
    if (updates.is_array()) {
      for (const auto& update : updates) {
        // Tested before each update, because a command handled in this loop may itself stop the
        // client.
        if (stop.stop_requested()) return;
        handle_update(update);
      }
    }
  }
  if (stop.stop_requested()) return;
  const auto now = common::now();
  bool pnl_due;
  {
    std::lock_guard lock(mutex_);
    pnl_due = now - last_pnl_check_ >= timings_.pnl_check;
    // Moved before the check runs, so a check that fails also waits for the next interval.
    if (pnl_due) last_pnl_check_ = now;
  }
  if (pnl_due) check_pnl_alerts();
  if (!session_mode || stop.stop_requested()) return;
  // due() locks mutex_ itself, so it is asked before the block that holds it.
  const bool commands_allowed = due(commands_backoff_, now);
  bool heartbeat_due, commands_due, reconnect_due;
  {
    std::lock_guard lock(mutex_);
    heartbeat_due = has_session && now - last_heartbeat_ >= timings_.heartbeat;
    commands_due = has_session && commands_allowed && now - last_commands_ >= timings_.commands;
    // Heartbeat and reconnection exclude each other, as one needs a session and the other the lack
    // of one; that is why both can use the same interval.
    reconnect_due = !has_session && now - last_reconnect_ >= timings_.heartbeat;
    // The times are set before the requests, so a silent server is asked once per interval and not
    // at each tick.
    if (heartbeat_due) last_heartbeat_ = now;
    if (commands_due) last_commands_ = now;
    if (reconnect_due) last_reconnect_ = now;
  }
  if (heartbeat_due) send_heartbeat();
  if (commands_due && !stop.stop_requested()) process_server_commands(stop);
  // The stop is tested between the two requests too, so a stop during the health check does not
  // lead to a new session.
  if (reconnect_due && !stop.stop_requested() && check_server_health() && !stop.stop_requested()) register_session();
}

bool HelvoBotClient::authorised(const nlohmann::json& chat, const nlohmann::json& sender) const {
  // Compared as text, since the configured id is text and the update has a number: -100123 matches
  // "-100123". Without a configured chat nobody is accepted.
  if (!present(chat_id_) || chat.is_null() || chat_text::value_text(chat) != *chat_id_) return false;
  // The sender must be the configured user; in a private chat (a positive
  // chat id) that user is the chat itself.
  std::optional<std::int64_t> expected = telegram_id_;
  // With the chat id "12345" and no configured user, sender 12345 is expected. A group such as
  // "-100123" names no user, so without a configured one its commands are refused.
  if (!expected) {
    auto id = chat_text::parse_whole(*chat_id_);
    if (id && *id > 0) expected = id;
  }
  // Both ids must be known, so a message without a sender is refused even in the right chat.
  if (!expected || !sender.is_number_integer()) return false;
  return sender.get<std::int64_t>() == *expected;
}

bool HelvoBotClient::take_update_id(const nlohmann::json& update) {
  // An update without a usable id counts as id 0. Ids beyond the signed
  // 64-bit range count as its largest value, whose offset stays there.
  std::int64_t id = 0;
  if (auto it = update.find("update_id"); it != update.end() && it->is_number_integer()) {
    if (it->is_number_unsigned())
      id = it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(it->get<std::uint64_t>());
    else
      id = it->get<std::int64_t>();
  }
  std::lock_guard lock(mutex_);
  // After id 100, another 100 or a 99 is refused. An update without a usable id counts as 0 and so
  // passes only while no id of 0 or more has been taken.
  if (highest_update_id_ && id <= *highest_update_id_) return false;  // handled already, or sent again out of order
  highest_update_id_ = id;
  // Asking with offset 101 tells the Bot API that updates up to 100 are done. At the largest value
  // the addition would overflow, so the offset stays there.
  state_.last_update_id = id == std::numeric_limits<std::int64_t>::max() ? id : id + 1;
  return true;
}

bool HelvoBotClient::fresh(const nlohmann::json& date) const {
  // A missing or odd date counts as old, so a command whose age cannot be told is not run.
  if (!date.is_number()) return false;
  const double sent = date.get<double>();
  if (!std::isfinite(sent)) return false;
  // The date is in seconds since the epoch, so the current time is brought to the same unit as a
  // floating-point number.
  const double now = std::chrono::duration<double>(common::now().time_since_epoch()).count();
  return now - sent <= std::chrono::duration<double>(MAX_COMMAND_AGE).count();
}

void HelvoBotClient::handle_update(const nlohmann::json& update) {
  if (!update.is_object()) return;
  // The id is taken before anything else. Updates that are refused below, or whose command throws,
  // are therefore not fetched and run again.
  if (!take_update_id(update)) {
    log()->debug("Skipped an update at or below the highest id already handled");
    return;
  }
  static const nlohmann::json null_value;
  // Follows a path of keys and gives a shared null when a step is missing, so the callers need no
  // tests of their own. The reference points into the update, which must outlive it.
  auto at = [](const nlohmann::json& j, std::initializer_list<const char*> path) -> const nlohmann::json& {
    const nlohmann::json* cur = &j;
    for (const char* key : path) {
      if (!cur->is_object()) return null_value;
      auto it = cur->find(key);
      if (it == cur->end()) return null_value;
      cur = &*it;
    }
    return *cur;
  };
  // Ids from outside, shortened for the log.
  auto shown = [](const nlohmann::json& v) { return chat_text::value_text(v).substr(0, 40); };
  if (auto q = update.find("callback_query"); q != update.end() && q->is_object()) {
    const auto& chat = at(*q, {"message", "chat", "id"});
    // The sender is the one who pressed the button. The message under the button has a sender of
    // its own, the bot, so that one would be wrong here.
    const auto& sender = at(*q, {"from", "id"});
    if (!authorised(chat, sender)) {
      log()->warn("[WARN] Ignored a button press from chat {} sender {}: not the configured chat and user",
                  shown(chat), shown(sender));
      return;
    }
    const std::string id = chat_text::value_text(at(*q, {"id"}));
    if (!fresh(at(*q, {"message", "date"}))) {
      // A button under an old message acts on what the chat showed then.
      log()->info("Ignored a button press under a message older than {} minutes", MAX_COMMAND_AGE.count());
      answer_callback_query(id, "This button has expired - ask again");
      return;
    }
    const auto& data = at(*q, {"data"});
    auto reply = handle_callback(id, data.is_string() ? data.get<std::string>() : std::string());
    // Queued and not sent directly, so the loop goes on to the next update without waiting for
    // delivery.
    if (reply && !reply->text.empty()) post_message(reply->text, reply->keyboard);
    return;
  }
  const auto& text = at(update, {"message", "text"});
  // Updates without text, such as pictures, end here.
  if (!text.is_string()) return;
  const std::string message = text.get<std::string>();
  // Tested before the authorisation, so ordinary talk in a group does not fill the log with
  // warnings.
  if (message.rfind('/', 0) != 0) return;
  const auto& chat = at(update, {"message", "chat", "id"});
  const auto& sender = at(update, {"message", "from", "id"});
  // Comes before the age test and before the command is parsed: a stranger's message gets a log
  // line but no reply in the chat.
  if (!authorised(chat, sender)) {
    log()->warn("[WARN] Ignored a command from chat {} sender {}: not the configured chat and user", shown(chat),
                shown(sender));
    return;
  }
  if (!fresh(at(update, {"message", "date"}))) {
    log()->info("Ignored a chat command older than {} minutes (sent while the program was not listening)",
                MAX_COMMAND_AGE.count());
    return;
  }
  auto reply = process_command(message);
  if (!reply.text.empty()) post_message(reply.text, reply.keyboard);
}

// ---------------------------------------------------------------------------
// Server session

bool usable_session_token(const std::string& token) {
  // Allows visible ASCII without the space, from "!" (0x21) to "~" (0x7e), so line breaks, blanks
  // and non-ASCII bytes are out. An empty text passes, which is why register_session tests for
  // that first.
  if (token.size() > 1024) return false;
  return std::all_of(token.begin(), token.end(), [](unsigned char c) { return c >= 0x21 && c < 0x7f; });
}

bool HelvoBotClient::check_server_health() {
  auto reply = server_request("/api/health");
  const bool healthy = reply && reply->is_object() && reply->value("status", nlohmann::json()) == "healthy";
  // The result also sets the route in HYBRID mode: an unhealthy server moves later messages to the
  // Bot API.
  set_connected(healthy);
  return healthy;
}

bool HelvoBotClient::register_session() {
  if (!present(account_key_) || server_url_.empty()) return false;
  try {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["license_key"] = *account_key_;
    body["telegram_id"] = telegram_id_ ? nlohmann::ordered_json(*telegram_id_) : nlohmann::ordered_json(nullptr);
    body["hardware_id"] = config_->get(common::keys::HARDWARE_ID);
    body["connection_mode"] = to_string(mode_);
    auto engine = this->engine();
    // Without an engine the session is still registered, with null account fields, no open
    // positions and the mode "unknown".
    std::optional<AccountSnapshot> account;
    std::size_t open_positions = 0;
    std::string mode = "unknown";
    if (engine) {
      // The engine is asked without mutex_ held, since these calls may go to the terminal and take
      // their time.
      account = engine->get_account_info();
      open_positions = engine->get_positions().size();
      if (auto m = engine->current_mode()) mode = to_string(*m);
    }
    body["mt5_login"] = account ? nlohmann::ordered_json(account->login) : nlohmann::ordered_json(nullptr);
    body["mt5_server"] = account ? nlohmann::ordered_json(account->server) : nlohmann::ordered_json(nullptr);
    body["balance"] = account ? nlohmann::ordered_json(account->balance) : nlohmann::ordered_json(nullptr);
    body["equity"] = account ? nlohmann::ordered_json(account->equity) : nlohmann::ordered_json(nullptr);
    body["open_positions"] = open_positions;
    body["mode"] = mode;
    body["supported_commands"] = SUPPORTED_COMMANDS;
    auto reply = server_request("/api/helvo/session", "POST", body);
    std::string token;
    if (reply && reply->is_object())
      if (auto it = reply->find("session_token"); it != reply->end() && it->is_string()) token = it->get<std::string>();
    if (token.empty()) {
      log()->warn("Failed to register Helvo Bot session: {}", reply ? "no session token in the reply" : "no reply");
      return false;
    }
    if (!usable_session_token(token)) {
      // It goes back in a request header: a line break would add headers of
      // the server's choosing to every request.
      log()->warn("Failed to register Helvo Bot session: the session token is not a plain header value");
      return false;
    }
    {
      std::lock_guard lock(mutex_);
      // Reached only with a usable token; a failed attempt returns earlier and leaves the stored
      // one as it was. From now on server_request adds it to each request.
      session_token_ = token;
    }
    // From here on log texts that pass through the masking hide the session token too.
    common::remember_secret(token);
    set_connected(true);
    return true;
  } catch (const std::exception& e) {
    log()->warn("Failed to register Helvo Bot session: {}", common::mask_server_text(e.what(), secrets()));
    return false;
  }
}

bool HelvoBotClient::send_heartbeat() {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  {
    // Only the flag is read under the lock; the engine is asked after the lock is released.
    std::lock_guard lock(mutex_);
    body["trading_paused"] = state_.trading_paused;
  }
  auto engine = this->engine();
  std::string mode = "unknown";
  if (engine)
    if (auto m = engine->current_mode()) mode = to_string(*m);
  body["mode"] = mode;
  body["timestamp"] = common::iso_utc(common::now());
  auto reply = server_request("/api/helvo/heartbeat", "POST", body);
  // Any readable 200 reply keeps the server route. A failed heartbeat moves HYBRID mode to the Bot
  // API, but the session token stays, so the next heartbeat can bring the server back.
  set_connected(reply.has_value());
  return reply.has_value();
}

bool HelvoBotClient::process_server_commands(std::stop_token stop) {
  RequestOutcome outcome;
  auto reply = server_request("/api/helvo/commands", "GET", std::nullopt, stop, &outcome);
  // A stop is neither a success nor a failure, so the back-off is left alone.
  if (outcome.cancelled) return false;
  if (!outcome.answered) {
    failed(commands_backoff_, outcome, timings_.commands, "The account server", "account key or session",
           common::now());
    return false;
  }
  answered(commands_backoff_, "The account server");
  // "answered" is set only just before a body is returned, so the reply holds a value from here
  // on.
  const nlohmann::json* commands = nullptr;
  if (reply->is_object())
    if (auto it = reply->find("commands"); it != reply->end() && it->is_array()) commands = &*it;
  // An answer without a command list is still a good answer, hence true.
  if (!commands) return true;  // nothing to run
  for (const auto& cmd : *commands) {
    // Commands not reached are neither run nor reported.
    if (stop.stop_requested()) return true;
    if (!cmd.is_object()) continue;
    CommandResult result = execute_server_command(cmd);
    nlohmann::ordered_json report = nlohmann::ordered_json::object();
    auto id = cmd.find("id");
    // The id goes back unchanged, whatever its type, so the server can match the result to its
    // command; without one it is null.
    report["command_id"] = id == cmd.end() ? nlohmann::ordered_json() : nlohmann::ordered_json(*id);
    report["success"] = result.success;
    report["message"] = result.message;
    report["data"] = result.data;
    // Sent before the hook runs, so a hook that stops the client does not hold back the result.
    // The reply is not looked at, and a lost result is not sent again.
    server_request("/api/helvo/result", "POST", report, stop);
    std::function<void(const nlohmann::json&)> hook;
    {
      std::lock_guard lock(mutex_);
      // Copied out so that the hook runs without mutex_; it may call methods that lock it, or set
      // another hook.
      hook = on_command_received_;
    }
    if (hook) {
      try {
        hook(cmd);
      } catch (const std::exception& e) {
        // A failing hook is logged and the next command still runs.
        log()->debug("Command callback error: {}", common::mask_server_text(e.what(), secrets()));
      }
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Notifications

std::string HelvoBotClient::format_trade_alert(const TradeAlert& t, common::TimePoint at) {
  // Texts are escaped because the message is HTML; numbers are formatted here and cannot hold a
  // tag. A missing price shows as "-", while missing details lose their whole line.
  std::string s;
  s.reserve(512);
  s += "<b>[TRADE] TRADE EXECUTED</b>\n\n";
  s += "<b>Pair:</b> " + html_escape(t.symbol);
  s += "\n<b>Action:</b> " + html_escape(t.action);
  s += "\n<b>Entry:</b> " + common::format_fixed(t.entry, 5);
  s += "\n<b>Volume:</b> " + common::format_fixed(t.volume, 2) + " lots";
  s += "\n<b>Stop Loss:</b> " + (t.stop_loss ? common::format_fixed(*t.stop_loss, 5) : std::string("-")) + " (" +
       common::format_fixed(t.stop_loss_pips, 1) + " pips)";
  s += "\n<b>Take Profit:</b> " + (t.take_profit ? common::format_fixed(*t.take_profit, 5) : std::string("-")) +
       " (" + common::format_fixed(t.take_profit_pips, 1) + " pips)";
  s += "\n<b>Confidence:</b> " + common::format_percent(t.confidence, 1);
  if (t.ml_confidence) s += "\n<b>ML Confidence:</b> " + common::format_percent(*t.ml_confidence, 1);
  s += "\n<b>Ticket:</b> #" + html_escape(ticket_label(t.ticket));
  if (!t.regime.empty()) s += "\n<b>Regime:</b> " + html_escape(t.regime);
  if (!t.strategy.empty()) s += "\n<b>Strategy:</b> " + html_escape(t.strategy);
  if (!t.trading_session.empty()) s += "\n<b>Session:</b> " + html_escape(t.trading_session);
  if (t.bias) s += "\n<b>Bias:</b> " + html_escape(*t.bias);
  if (t.indicators) {
    // Collects the indicators that have a value, so the separator stands only between printed
    // parts. With none of them the line is left out.
    std::vector<std::string> parts;
    if (t.indicators->rsi) parts.push_back("RSI " + common::format_fixed(*t.indicators->rsi, 1));
    if (t.indicators->adx) parts.push_back("ADX " + common::format_fixed(*t.indicators->adx, 1));
    if (t.indicators->macd) parts.push_back("MACD " + common::format_fixed(*t.indicators->macd, 5));
    if (!parts.empty()) s += "\n<b>Indicators:</b> " + fmt::format("{}", fmt::join(parts, " | "));
  }
  s += "\n<b>Time:</b> " + chat_text::clock_text(at);
  return s;
}

std::string HelvoBotClient::format_close_alert(const CloseAlert& t, common::TimePoint at) {
  // A profit of exactly 0 is neither a win nor a loss and shows as "BE", although the marker
  // beside the amount is then "[+]".
  const char* result = t.profit > 0 ? "WIN" : (t.profit < 0 ? "LOSS" : "BE");
  std::string s = std::string("<b>[CLOSE] POSITION CLOSED - ") + result + "</b>\n\n";
  s += "<b>Pair:</b> " + html_escape(t.symbol);
  s += "\n<b>Type:</b> " + html_escape(t.action);
  s += "\n<b>Entry:</b> " + common::format_fixed(t.entry, 5);
  s += "\n<b>Exit:</b> " + common::format_fixed(t.close_price, 5);
  s += std::string("\n<b>Profit:</b> ") + chat_text::sign_marker(t.profit) + " " + chat_text::money(t.profit);
  s += "\n<b>Ticket:</b> #" + html_escape(ticket_label(t.ticket));
  s += "\n<b>Reason:</b> " + html_escape(t.reason);
  if (t.duration && !t.duration->empty()) s += "\n<b>Duration:</b> " + html_escape(*t.duration);
  s += "\n<b>Time:</b> " + chat_text::clock_text(at);
  return s;
}

std::string HelvoBotClient::format_position_update(const PositionUpdate& u) {
  // The first match decides, in the order below: an action with both "Breakeven" and "Trailing" in
  // it gets "[BE]". The search is case-sensitive, and an action that matches nothing keeps this
  // tag.
  const char* tag = "[UPDATE]";
  if (u.action.find("Breakeven") != std::string::npos) tag = "[BE]";
  else if (u.action.find("Profit lock") != std::string::npos) tag = "[LOCK]";
  else if (u.action.find("Trailing") != std::string::npos) tag = "[TRAIL]";
  else if (u.action.find("Partial") != std::string::npos) tag = "[PART]";
  std::string s = std::string("<b>") + tag + " Position Update</b>\n\n";
  s += "<b>Pair:</b> " + html_escape(u.symbol);
  if (!u.ticket.empty()) s += " #" + html_escape(u.ticket);
  s += "\n<b>Action:</b> " + html_escape(u.action);
  if (u.new_sl) s += "\n<b>New SL:</b> " + common::format_fixed(*u.new_sl, 5);
  if (u.reason && !u.reason->empty()) s += "\n<b>Reason:</b> " + html_escape(*u.reason);
  return s;
}

void HelvoBotClient::send_trade_alert(const TradeAlert& trade) {
  // Exceptions end here, so a failed alert cannot disturb the trade that caused it. The message is
  // only queued; the caller does not wait for the network.
  try {
    if (!enabled() || !notify_trades()) return;
    post_message(format_trade_alert(trade, common::now()));
  } catch (const std::exception& e) {
    log()->error("Trade alert error: {}", e.what());
  }
}

void HelvoBotClient::send_close_alert(const CloseAlert& trade) {
  try {
    if (!enabled() || !notify_trades()) return;
    post_message(format_close_alert(trade, common::now()));
  } catch (const std::exception& e) {
    log()->error("Close alert error: {}", e.what());
  }
}

void HelvoBotClient::send_position_update(const PositionUpdate& update) {
  try {
    if (!enabled() || !notify_trades()) return;
    // The last argument makes the message arrive silently.
    post_message(format_position_update(update), NO_KEYBOARD, true);
  } catch (const std::exception& e) {
    log()->error("Position update error: {}", e.what());
  }
}

void HelvoBotClient::send_error_alert(const std::string& error, const std::string& context) {
  try {
    // Errors have their own switch, so they can still arrive with the trade alerts turned off.
    if (!enabled() || !notify_errors()) return;
    std::string s = "<b>[ERROR] Corvantis Error</b>\n\n<b>Error:</b> " + html_escape(error);
    if (!context.empty()) s += "\n<b>Context:</b> " + html_escape(context);
    s += "\n<b>Time:</b> " + chat_text::clock_text(common::now());
    post_message(s);
  } catch (const std::exception& e) {
    log()->error("Error alert error: {}", e.what());
  }
}

void HelvoBotClient::send_mode_change(const std::string& old_mode, const std::string& new_mode) {
  try {
    // No switch is asked here: a change of mode is announced whenever the client is enabled.
    if (!enabled()) return;
    post_message("<b>[MODE] Mode Change</b>\n\n<b>From:</b> " + html_escape(old_mode) + "\n<b>To:</b> " +
                     html_escape(new_mode) + "\n<b>Time:</b> " + chat_text::clock_text(common::now()),
                 NO_KEYBOARD, true);
  } catch (const std::exception& e) {
    log()->error("Mode change alert error: {}", e.what());
  }
}

void HelvoBotClient::send_signal_alert(const nlohmann::json&) {
  // Locked because state() may copy the counter from another thread at the same time.
  std::lock_guard lock(mutex_);
  ++state_.total_signals_today;
}

void HelvoBotClient::check_pnl_alerts() {
  try {
    auto e = engine();
    if (!e || !enabled() || !notify_trades()) return;
    const double threshold = pnl_alert_threshold();
    std::vector<OpenPosition> due;
    // Read before mutex_ is locked, so a slow terminal does not block the threads that need it.
    const auto positions = e->get_positions();
    {
      std::lock_guard lock(mutex_);
      std::set<std::int64_t> still;
      for (const auto& p : positions) {
        // Gains and losses count alike. With a threshold of 100, a position at -120 alerts once
        // and stays silent at -130; at -80 it leaves the set, and at -105 it alerts again.
        if (std::abs(p.pnl) < threshold) continue;
        still.insert(p.ticket);
        if (!pnl_alerted_.count(p.ticket)) due.push_back(p);
      }
      pnl_alerted_ = std::move(still);  // closed or recovered positions may alert again
    }
    // Posted after the lock is released; only the choice of positions needs it.
    for (const auto& p : due) {
      post_message(fmt::format("<b>[ALERT] P/L Alert</b>\n\n<b>Pair:</b> {} #{}\n<b>P/L:</b> {} {}\n<b>Threshold:</b> {}",
                               html_escape(p.symbol), p.ticket, chat_text::sign_marker(p.pnl), chat_text::money(p.pnl),
                               chat_text::money(threshold)));
    }
  } catch (const std::exception& ex) {
    log()->error("P/L alert error: {}", ex.what());
  }
}

void HelvoBotClient::send_session_start() {
  if (!enabled()) return;
  // Set before the greeting is queued; send_session_end sends its farewell only when it finds this
  // flag set.
  session_open_ = true;
  post_message(std::string("<b>[BOT] Corvantis Helvo Bot Online</b>\n\nConnected to your Corvantis trading "
                           "system.\n<b>Channel:</b> ") +
               (use_server() ? "server relay" : "direct") + "\n\nType /help for available commands.");
}

void HelvoBotClient::send_session_end() {
  // The exchange lets just one caller through. After a stop from the polling thread, the later
  // stop that joins it finds the flag cleared and sends no second farewell.
  if (!enabled() || !session_open_.exchange(false)) return;
  post_message("<b>[BOT] Corvantis Helvo Bot Offline</b>\n\nRemote control has stopped.", NO_KEYBOARD, true);
}

}  // namespace corvantis::trading

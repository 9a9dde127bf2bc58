#pragma once
// The remote-control chat bot's desktop side: sends notifications to the
// user's chat and obeys chat commands and button presses, either through the
// account server's relay or straight through the Telegram Bot API with the
// user's own bot, and runs the remote commands that the account server
// queues for this session.
//
// Safety rules kept throughout:
// - a command or a button press is obeyed only when it comes from the
//   configured chat and from the configured user;
// - remote commands from the server pass the same permission switches as chat
//   commands, and a client built without configuration has every permission
//   off;
// - every outside text that goes into a chat message is HTML-escaped;
// - the bot token and the account key never appear in a log line;
// - a chat command older than MAX_COMMAND_AGE is not obeyed, and each
//   update is handled once: ids at or below the highest one seen are
//   skipped, however the server re-sends them;
// - notifications are queued and sent by the client's own sender thread,
//   so the trading thread never waits on the network;
// - stopping takes about a second at most, however silent the servers are:
//   every request the client makes, on any thread, is abandoned by stop();
// - a service that refuses the client or does not answer is asked less and
//   less often (up to `max_backoff` apart), and the reason is logged once.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/common/settings.h"
#include "app/common/time.h"
#include "app/trading/chatbot/chat_engine.h"
#include "platform/http/http_client.h"

namespace corvantis::trading {

// How the client reaches the chat.
enum class ConnectionMode { DIRECT, SERVER, HYBRID };
// "direct", "server", "hybrid".
const char* to_string(ConnectionMode mode);
std::optional<ConnectionMode> parse_connection_mode(std::string_view text);

// The client's permission and notification switches and its device
// identifier, shared with the engine: the engine's settings reloads merge
// into the same object. Keys: "allow_status", "allow_balance",
// "allow_positions", "allow_start_stop", "allow_close_positions",
// "notify_trades", "notify_signals", "notify_errors", "hardware_id".
using HelvoBotConfig = common::EngineSettings;

// The live state of one client.
struct ClientState {
  bool trading_paused = false;      // paused from the chat or the server
  long long last_update_id = 0;     // the next Bot API update offset (one past the highest id seen)
  common::TimePoint start_time{};   // when the client was built
  long long total_signals_today = 0;
  bool connected_to_server = false; // last health check or heartbeat answered
  std::optional<common::TimePoint> last_server_ping;
};

// An inline keyboard: {"inline_keyboard": [[{"text", "callback_data"}, ...], ...]}.
using InlineKeyboard = nlohmann::ordered_json;

// "No keyboard", as a default argument that needs no temporary.
inline const std::optional<InlineKeyboard> NO_KEYBOARD{};

// A chat command's answer: HTML text and an optional inline keyboard.
struct CommandReply {
  std::string text;
  std::optional<InlineKeyboard> keyboard;
};

// The outcome of a setting change or a remote command: (success, message,
// data), the triple that goes back to the account server.
struct CommandResult {
  bool success = false;
  std::string message;
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
};

// --- Notifications that the engine hands over ------------------------------

struct TradeIndicators {
  std::optional<double> rsi;
  std::optional<double> adx;
  std::optional<double> macd;
};

// A filled order.
struct TradeAlert {
  std::string symbol = "N/A";
  std::string action = "N/A";
  double entry = 0.0;
  double volume = 0.0;
  std::optional<double> stop_loss;
  std::optional<double> take_profit;
  double stop_loss_pips = 0.0;
  double take_profit_pips = 0.0;
  std::string ticket;            // empty: unknown
  double confidence = 0.0;       // fraction 0-1
  std::optional<double> ml_confidence;  // fraction 0-1
  std::string regime;
  std::string strategy;
  std::string trading_session;
  std::optional<std::string> bias;
  std::optional<TradeIndicators> indicators;

  // Reads the record's keys, each with its default ("entry", else "price").
  static TradeAlert from_json(const nlohmann::json& j);
};

// A closed position.
struct CloseAlert {
  std::string symbol = "N/A";
  std::string action = "N/A";  // shown as the type (BUY, SELL, LOSS_LIMIT, TIME_EXIT, ...)
  double entry = 0.0;
  double close_price = 0.0;
  double profit = 0.0;
  std::string ticket;          // empty: unknown
  std::string reason = "SL/TP Hit";
  std::optional<std::string> duration;

  // "close_price", else "exit"; the other keys with their defaults.
  static CloseAlert from_json(const nlohmann::json& j);
};

// A stop move or a partial close of an open position.
struct PositionUpdate {
  std::string ticket;          // empty: unknown
  std::string symbol = "N/A";
  std::string action;          // "Breakeven lock (1 pips)", "Partial close 0.05 lots", ...
  std::optional<double> new_sl;
  std::optional<std::string> reason;

  static PositionUpdate from_json(const nlohmann::json& j);
};

// The remote command names announced to the account server.
extern const std::vector<std::string> SUPPORTED_COMMANDS;

inline constexpr const char* DEFAULT_BOT_API_URL = "https://api.telegram.org";

// A chat command or button press older than this (by the date Telegram gives
// its message) is not obeyed: what was typed while the program was down is
// not carried out when it starts.
inline constexpr std::chrono::minutes MAX_COMMAND_AGE{5};
// Messages waiting for the sender thread; beyond this the oldest is dropped.
inline constexpr std::size_t MAX_OUTBOX = 100;

// What the sender thread has done since the client was built.
struct OutboxStats {
  long long delivered = 0;  // accepted by the Bot API or the relay
  long long failed = 0;     // refused, or no answer in time
  long long dropped = 0;    // never sent: the queue was full, or the client stopped
};
// Waits of the polling loop; tests shorten them.
struct PollTimings {
  std::chrono::milliseconds tick{1000};          // between two ticks
  std::chrono::milliseconds error_pause{5000};   // after a failed tick
  std::chrono::milliseconds commands{2000};      // server commands, while a session exists
  std::chrono::milliseconds heartbeat{30000};    // heartbeat, or reconnect attempt without a session
  int long_poll_seconds = 8;                     // asked of getUpdates; below the request time-out
  std::chrono::milliseconds request_timeout{10000};
  std::chrono::seconds confirmation_lifetime{60};  // a close-all confirmation button
  std::chrono::milliseconds pnl_check{30000};      // P/L alerts against the threshold
  std::chrono::milliseconds stop_budget{1000};     // how long stop() waits for queued messages
  // After a failed getUpdates or remote-command fetch the next one waits
  // twice as long as the one before (from the usual interval), never longer
  // than this unless flood control asks for more; a success brings the usual
  // interval back.
  std::chrono::milliseconds max_backoff{60000};
  // The Bot API's flood control may ask for a longer wait ("retry_after"):
  // it is kept, up to this bound, so that a client never falls silent for
  // longer than an hour on one reply.
  std::chrono::milliseconds longest_flood_wait{3600000};
};

// What keeps the polling loop from a service it asks on its own (the Bot
// API's updates, the account server's remote commands).
struct ChannelTrouble {
  bool refused = false;  // the service refuses the credential: a new token or key is needed
  std::string what;      // one line for the log and the views; never a secret
  common::TimePoint retry_at{};  // when the loop asks again
};

// Whether a text can be a Telegram bot token: the bot's number, ":", then
// letters, digits, "_" and "-" (the only form Telegram gives; anything else
// would change the request's path).
bool plausible_bot_token(std::string_view token);

struct HelvoBotClientOptions {
  std::optional<std::string> account_key;
  std::optional<std::string> server_url;  // empty: CORVANTIS_API_URL (https or loopback), else the built-in address
  std::optional<std::int64_t> telegram_id;
  std::optional<std::string> bot_token;
  std::optional<std::string> chat_id;
  std::shared_ptr<ChatEngine> engine;     // kept as a weak reference
  HelvoBotConfig config;                  // null: a new empty map
  ConnectionMode mode = ConnectionMode::HYBRID;
  // The Telegram Bot API's base address (https, or http to this machine);
  // empty: CORVANTIS_BOT_API_URL when usable, else Telegram's.
  std::string bot_api_url;
  std::shared_ptr<http::Client> http;     // null: the shared libcurl client
  PollTimings timings;
};

class HelvoBotClient {
 public:
  explicit HelvoBotClient(HelvoBotClientOptions options = {});
  ~HelvoBotClient();
  HelvoBotClient(const HelvoBotClient&) = delete;
  HelvoBotClient& operator=(const HelvoBotClient&) = delete;

  // --- Fields -------------------------------------------------------------
  const std::optional<std::string>& account_key() const { return account_key_; }
  const std::string& server_url() const { return server_url_; }
  const std::optional<std::int64_t>& telegram_id() const { return telegram_id_; }
  const std::optional<std::string>& chat_id() const { return chat_id_; }
  ConnectionMode mode() const { return mode_; }
  const HelvoBotConfig& config() const { return config_; }
  std::shared_ptr<ChatEngine> engine() const;
  // The engine replaces itself here when it finds the client running.
  void set_engine(std::shared_ptr<ChatEngine> engine);

  bool running() const { return running_.load(); }
  // Whether the client keeps a session with the account server (not DIRECT,
  // and a key to register with); without one it only talks to the Bot API.
  bool uses_server_session() const;
  // Why the Bot API's updates are not coming in; nothing while they are.
  std::optional<ChannelTrouble> bot_api_trouble() const;
  // Why the account server's remote commands are not coming in.
  std::optional<ChannelTrouble> commands_trouble() const;
  // Why the last notification did not go out (the Bot API or the account
  // server refused it, or did not answer); nothing once one goes out again.
  std::optional<ChannelTrouble> sending_trouble() const;
  ClientState state() const;
  // The account server's session token; empty without a session.
  std::string session_token() const;

  bool allow_status() const;
  bool allow_balance() const;
  bool allow_positions() const;
  bool allow_start_stop() const;
  bool allow_close() const;
  bool notify_trades() const;
  bool notify_signals() const;
  bool notify_errors() const;
  double pnl_alert_threshold() const;

  // Called with each remote command after it ran (on the polling thread).
  void set_on_command_received(std::function<void(const nlohmann::json&)> hook);

  // --- Configuration and channels ----------------------------------------
  // Configured well enough to run in its mode.
  bool enabled() const;
  // Messages go through the relay: SERVER always, DIRECT never, HYBRID while
  // connected to the account server.
  bool use_server() const;
  // Merges `new_config` into `config` and reads the eight switches again
  // (each keeping its value when its key is missing).
  void update_config(const nlohmann::json& new_config);

  // --- Transport ----------------------------------------------------------
  // Queues a message for the sender thread and returns at once: false when
  // the client is not enabled. Notifications and chat replies go this way.
  bool post_message(const std::string& text, const std::optional<InlineKeyboard>& reply_markup = NO_KEYBOARD,
                    bool disable_notification = false);
  // Waits until every queued message has been sent or given up; false when
  // `limit` passed first.
  bool flush(std::chrono::milliseconds limit = std::chrono::seconds(30));
  OutboxStats outbox_stats() const;
  // Sends one message now, on the calling thread.
  bool send_message(const std::string& text, const std::optional<InlineKeyboard>& reply_markup = NO_KEYBOARD,
                    bool disable_notification = false);
  bool send_via_server(const std::string& text, const std::optional<InlineKeyboard>& reply_markup = NO_KEYBOARD,
                       bool disable_notification = false);
  bool send_direct(const std::string& text, const std::optional<InlineKeyboard>& reply_markup = NO_KEYBOARD,
                   bool disable_notification = false);
  void answer_callback_query(const std::string& callback_id, const std::optional<std::string>& text = std::nullopt);
  nlohmann::json get_updates(std::optional<long long> offset = std::nullopt);
  nlohmann::json get_updates_from_server(std::optional<long long> offset = std::nullopt);
  nlohmann::json get_updates_direct(std::optional<long long> offset = std::nullopt);

  // --- Lifecycle, polling loop and server session -----------------------
  // Starts the polling thread and returns: the thread checks the server's
  // health and registers the session (unless DIRECT, and only with an
  // account key), sends the session-start message, then polls. Does
  // nothing when not enabled or already running.
  void start();
  // Ends the polling thread (an HTTP request in flight is abandoned at
  // once), queues the session-end message and gives the queue
  // `stop_budget` to go out; what is still queued then is dropped. A client
  // that is not running sends nothing, so a second stop is quiet. Safe from
  // any thread, the polling thread included, and against a concurrent
  // start() or stop().
  void stop();
  // One tick of the polling loop: chat updates (direct channel), then the
  // server session's due work, then waits until the replies are sent.
  // Public so that tests drive ticks themselves.
  void poll_once();
  // One Bot API update: routed to the command or button handler when it comes
  // from the configured chat and user; anything else is ignored and logged
  // without its text.
  void handle_update(const nlohmann::json& update);
  bool check_server_health();
  bool register_session();
  bool send_heartbeat();
  // False when the commands could not be fetched.
  bool process_server_commands(std::stop_token stop = {});
  CommandResult execute_server_command(const nlohmann::json& cmd);

  // --- Chat commands ------------------------------------------------------
  CommandReply process_command(const std::string& command);
  std::string cmd_start() const;
  std::string cmd_help() const;
  std::string cmd_status();
  std::string cmd_balance();
  CommandReply cmd_positions();
  std::string cmd_stats();
  std::string cmd_summary();
  std::string cmd_pause();
  std::string cmd_resume();
  std::string cmd_get_mode();
  std::string cmd_set_mode(const std::string& mode_name);
  std::string cmd_close(const std::string& ticket_str);
  CommandReply cmd_close_all();
  std::string cmd_modify_sl(const std::string& ticket_str, const std::string& price_str);
  std::string cmd_modify_tp(const std::string& ticket_str, const std::string& price_str);
  std::string cmd_trailing_status();
  CommandResult toggle_trailing(bool enabled);
  std::string cmd_alerts() const;
  CommandResult set_alert_threshold(const nlohmann::json& threshold);
  std::string cmd_news();
  std::string cmd_ml_status(const std::optional<std::string>& ticket = std::nullopt);
  // A button press; answers the press itself. The reply (text, and for the
  // close-all button a confirmation keyboard) is sent by the caller.
  std::optional<CommandReply> handle_callback(const std::string& callback_id, const std::string& data);

  // --- Notifications ------------------------------------------------------
  // Each sends one message when enabled and its switch is on; none throws,
  // and none waits on the network longer than the request time-out.
  void send_trade_alert(const TradeAlert& trade);
  void send_close_alert(const CloseAlert& trade);
  void send_position_update(const PositionUpdate& update);
  void send_error_alert(const std::string& error, const std::string& context = "");
  void send_mode_change(const std::string& old_mode, const std::string& new_mode);
  // Counts the signal; sends nothing.
  void send_signal_alert(const nlohmann::json& signal);
  // One P/L alert for each open position whose profit or loss has reached
  // the alert threshold (in either direction); a position alerts again only
  // after it went back below. Runs on the polling loop every `pnl_check`.
  void check_pnl_alerts();
  void send_session_start();
  void send_session_end();

  // The message texts, for the benchmarks and the tests.
  static std::string format_trade_alert(const TradeAlert& trade, common::TimePoint at);
  static std::string format_close_alert(const CloseAlert& trade, common::TimePoint at);
  static std::string format_position_update(const PositionUpdate& update);

 private:
  struct Switches {
    bool allow_status = false;
    bool allow_balance = false;
    bool allow_positions = false;
    bool allow_start_stop = false;
    bool allow_close = false;
    bool notify_trades = true;
    bool notify_signals = true;
    bool notify_errors = true;
  };

  // How one request ended, for the back-off.
  struct RequestOutcome {
    bool answered = false;  // a reply with status 200 and a JSON body
    long status = 0;        // 0: no reply
    bool cancelled = false; // abandoned by a stop
    bool bad_token = false; // the bot token cannot be used: nothing was sent
    std::chrono::seconds retry_after{0};  // asked by the service (Bot API flood control)
    std::string description;              // the Bot API's reason for a refusal, when it gives one
  };
  // Keeps (and logs once) why a notification did not go out, or clears it
  // when one went out; `service` names who refused.
  void note_sending(bool sent, const RequestOutcome& outcome, const char* service);
  // A service the polling loop asks on its own, and how it has answered.
  struct Backoff {
    int failures = 0;
    common::TimePoint next{};
    std::optional<ChannelTrouble> trouble;
  };

  Switches switches() const;
  void read_switches(bool keep_current);
  // The stop token a request carries: the caller's; on the polling thread,
  // its loop's; elsewhere the one stop() requests.
  std::stop_token request_stop_token(std::stop_token given) const;
  std::optional<nlohmann::json> server_request(const std::string& endpoint, const std::string& method = "GET",
                                               const std::optional<nlohmann::ordered_json>& data = std::nullopt,
                                               std::stop_token stop = {}, RequestOutcome* outcome = nullptr);
  std::optional<nlohmann::json> telegram_request(const std::string& method,
                                                 const nlohmann::json& params = nlohmann::json::object(),
                                                 std::stop_token stop = {},
                                                 std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                                                 RequestOutcome* outcome = nullptr);
  // Whether the service is due again; records how it answered.
  bool due(const Backoff& b, common::TimePoint now) const;
  void answered(Backoff& b, const char* service);
  void failed(Backoff& b, const RequestOutcome& outcome, std::chrono::milliseconds interval, const char* service,
              const char* credential, common::TimePoint now);
  nlohmann::ordered_json relay_body(const std::string& text, const std::optional<InlineKeyboard>& reply_markup,
                                    bool disable_notification) const;
  static bool relay_accepted(const std::optional<nlohmann::json>& reply);
  bool direct_send(const std::string& text, const std::optional<InlineKeyboard>& reply_markup,
                   bool disable_notification, std::stop_token stop);
  std::vector<std::string> secrets() const;
  bool authorised(const nlohmann::json& chat_id, const nlohmann::json& sender_id) const;
  void set_connected(bool connected);
  void tick(std::stop_token stop);
  nlohmann::json fetch_direct_updates(std::optional<long long> offset, int long_poll_seconds,
                                      std::stop_token stop, RequestOutcome* outcome = nullptr);
  void polling_loop(std::stop_source stop);
  struct Outgoing {
    std::string text;
    std::optional<InlineKeyboard> markup;
    bool silent = false;
  };
  void sender_loop(std::stop_token stop);
  // Ends the sender thread; with `budget`, first waits that long for the queue.
  void stop_sender(std::optional<std::chrono::milliseconds> budget);
  bool deliver(const Outgoing& message, std::stop_token stop);
  // False for an update whose id is at or below the highest one seen;
  // otherwise takes its id as the highest.
  bool take_update_id(const nlohmann::json& update);
  // The age check of a message's "date" (seconds since 1970).
  bool fresh(const nlohmann::json& date) const;
  void set_paused_flag(bool paused);
  std::string close_all_complete_text(const CloseAllResult& r) const;
  std::string new_confirmation();
  bool take_confirmation(const std::string& nonce);
  std::optional<std::string> refusal_for_server_command(const std::string& name, const nlohmann::json& args) const;
  // The control handlers with whether they did what was asked: the chat
  // shows their text, the account server gets the flag as well.
  CommandResult close_command(const std::string& ticket_str);
  CommandResult modify_command(const std::string& ticket_str, const std::string& price_str, bool stop_loss);
  CommandResult get_mode_command();
  CommandResult set_mode_command(const std::string& mode_name);
  bool session_mode() const;
  // The start of the polling thread: health check, session, start message.
  void open_session(std::stop_token stop);

  // Set at construction, never changed.
  std::optional<std::string> account_key_;
  std::string server_url_;
  std::optional<std::int64_t> telegram_id_;
  std::optional<std::string> bot_token_;
  std::optional<std::string> chat_id_;
  HelvoBotConfig config_;
  ConnectionMode mode_;
  std::string bot_api_url_;
  std::shared_ptr<http::Client> http_;
  PollTimings timings_;

  mutable std::mutex mutex_;  // everything below
  std::weak_ptr<ChatEngine> engine_;
  ClientState state_;
  Switches switches_;
  double pnl_alert_threshold_ = 50.0;
  std::string session_token_;
  std::function<void(const nlohmann::json&)> on_command_received_;
  std::string pending_close_all_;  // nonce of the live confirmation, empty when none
  common::TimePoint pending_close_all_expiry_{};
  common::TimePoint last_heartbeat_{};
  common::TimePoint last_commands_{};
  common::TimePoint last_reconnect_{};
  common::TimePoint last_pnl_check_{};
  std::set<std::int64_t> pnl_alerted_;  // tickets whose alert went out
  std::optional<std::int64_t> highest_update_id_;
  Backoff bot_api_backoff_;
  Backoff commands_backoff_;
  std::optional<ChannelTrouble> sending_trouble_;  // under mutex_

  std::atomic<bool> running_{false};
  std::atomic<bool> connected_to_server_{false};
  std::atomic<bool> session_open_{false};  // the start message went out, the end message not yet
  std::mutex lifecycle_mutex_;  // start/stop; guards the polling thread and its stop source
  std::thread poll_thread_;
  std::stop_source poll_stop_;
  mutable std::mutex requests_stop_mutex_;
  std::stop_source requests_stop_;  // requested by stop(), then replaced

  mutable std::mutex outbox_mutex_;  // the sender thread's queue and state
  std::condition_variable_any outbox_cv_;
  std::deque<Outgoing> outbox_;
  bool outbox_busy_ = false;  // a message is being sent
  bool outbox_overflowing_ = false;  // dropping since the queue was last empty
  OutboxStats outbox_stats_;
  std::jthread sender_thread_;
};

// The parameters of a remote command of the account server: its "args" (or
// "params", "parameters") as an object, or as JSON text holding one; an
// empty object otherwise.
nlohmann::json server_command_args(const nlohmann::json& cmd);

// A session token the server may hand out: printable ASCII without spaces,
// at most 1024 characters (it travels in a request header).
bool usable_session_token(const std::string& token);

// The HTML text of outside data put into a chat message.
std::string html_escape(std::string_view text);

}  // namespace corvantis::trading

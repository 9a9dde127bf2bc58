#pragma once
// The MetaTrader 5 terminal client interface as the program uses it.
//
// Records, fields and constants carry the terminal's own names and values, and
// every operation answers the way the terminal does: a value, or none (an
// empty optional, false) with the reason left for `last_error()`. Trading
// outcomes come back as an `OrderSendResult` whose `retcode` tells success
// (`TRADE_RETCODE_DONE`) from the broker's refusals.
//
// Times are whole seconds (or milliseconds for the *_msc fields) since
// 1970-01-01 in the trade server's time, which for the simulated broker is UTC.
//
// Every implementation is safe to call from several threads at once.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvantis::mt5 {

// ---------------------------------------------------------------------------
// Constants

// Timeframes.
inline constexpr int TIMEFRAME_M1 = 1;
inline constexpr int TIMEFRAME_M5 = 5;
inline constexpr int TIMEFRAME_M15 = 15;
inline constexpr int TIMEFRAME_M30 = 30;
inline constexpr int TIMEFRAME_H1 = 1 | 0x4000;
inline constexpr int TIMEFRAME_H4 = 4 | 0x4000;
inline constexpr int TIMEFRAME_D1 = 24 | 0x4000;

// Minutes in one bar of a timeframe; 0 for a value that is no timeframe
// supported here.
int timeframe_minutes(int timeframe);

// Order types (also the `type` of a request).
inline constexpr int ORDER_TYPE_BUY = 0;
inline constexpr int ORDER_TYPE_SELL = 1;
inline constexpr int ORDER_TYPE_BUY_LIMIT = 2;
inline constexpr int ORDER_TYPE_SELL_LIMIT = 3;
inline constexpr int ORDER_TYPE_BUY_STOP = 4;
inline constexpr int ORDER_TYPE_SELL_STOP = 5;

// Trade request actions.
inline constexpr int TRADE_ACTION_DEAL = 1;
inline constexpr int TRADE_ACTION_PENDING = 5;
inline constexpr int TRADE_ACTION_SLTP = 6;
inline constexpr int TRADE_ACTION_MODIFY = 7;
inline constexpr int TRADE_ACTION_REMOVE = 8;
inline constexpr int TRADE_ACTION_CLOSE_BY = 10;

// Filling policy of a request.
inline constexpr int ORDER_FILLING_FOK = 0;
inline constexpr int ORDER_FILLING_IOC = 1;
inline constexpr int ORDER_FILLING_RETURN = 2;
inline constexpr int ORDER_FILLING_BOC = 3;

// Filling modes a symbol allows (bits of `SymbolInfo::filling_mode`).
inline constexpr int SYMBOL_FILLING_FOK = 1;
inline constexpr int SYMBOL_FILLING_IOC = 2;
inline constexpr int SYMBOL_FILLING_BOC = 4;

// Order lifetime.
inline constexpr int ORDER_TIME_GTC = 0;
inline constexpr int ORDER_TIME_DAY = 1;
inline constexpr int ORDER_TIME_SPECIFIED = 2;
inline constexpr int ORDER_TIME_SPECIFIED_DAY = 3;

// Symbol trade modes (`SymbolInfo::trade_mode`).
inline constexpr int SYMBOL_TRADE_MODE_DISABLED = 0;
inline constexpr int SYMBOL_TRADE_MODE_LONGONLY = 1;
inline constexpr int SYMBOL_TRADE_MODE_SHORTONLY = 2;
inline constexpr int SYMBOL_TRADE_MODE_CLOSEONLY = 3;
inline constexpr int SYMBOL_TRADE_MODE_FULL = 4;

// Symbol profit and margin calculation modes (`SymbolInfo::trade_calc_mode`).
inline constexpr int SYMBOL_CALC_MODE_FOREX = 0;
inline constexpr int SYMBOL_CALC_MODE_CFD = 2;
inline constexpr int SYMBOL_CALC_MODE_CFDLEVERAGE = 4;

// How a symbol's market orders are executed (`SymbolInfo::trade_exemode`).
inline constexpr int SYMBOL_TRADE_EXECUTION_REQUEST = 0;
inline constexpr int SYMBOL_TRADE_EXECUTION_INSTANT = 1;
inline constexpr int SYMBOL_TRADE_EXECUTION_MARKET = 2;
inline constexpr int SYMBOL_TRADE_EXECUTION_EXCHANGE = 3;

// Position types.
inline constexpr int POSITION_TYPE_BUY = 0;
inline constexpr int POSITION_TYPE_SELL = 1;

// Why a position or deal came about.
inline constexpr int POSITION_REASON_CLIENT = 0;
inline constexpr int POSITION_REASON_MOBILE = 1;
inline constexpr int POSITION_REASON_WEB = 2;
inline constexpr int POSITION_REASON_EXPERT = 3;

inline constexpr int DEAL_REASON_CLIENT = 0;
inline constexpr int DEAL_REASON_MOBILE = 1;
inline constexpr int DEAL_REASON_WEB = 2;
inline constexpr int DEAL_REASON_EXPERT = 3;
inline constexpr int DEAL_REASON_SL = 4;
inline constexpr int DEAL_REASON_TP = 5;
inline constexpr int DEAL_REASON_SO = 6;

// Deal types and directions.
inline constexpr int DEAL_TYPE_BUY = 0;
inline constexpr int DEAL_TYPE_SELL = 1;
inline constexpr int DEAL_TYPE_BALANCE = 2;

inline constexpr int DEAL_ENTRY_IN = 0;
inline constexpr int DEAL_ENTRY_OUT = 1;
inline constexpr int DEAL_ENTRY_INOUT = 2;
inline constexpr int DEAL_ENTRY_OUT_BY = 3;

// States of an order (`TradeOrder::state`): in the order history a market
// order ends FILLED, or CANCELED, REJECTED or EXPIRED when the broker did not
// take it (PARTIAL: filled in part, the rest still working).
inline constexpr int ORDER_STATE_STARTED = 0;
inline constexpr int ORDER_STATE_PLACED = 1;
inline constexpr int ORDER_STATE_CANCELED = 2;
inline constexpr int ORDER_STATE_PARTIAL = 3;
inline constexpr int ORDER_STATE_FILLED = 4;
inline constexpr int ORDER_STATE_REJECTED = 5;
inline constexpr int ORDER_STATE_EXPIRED = 6;
inline constexpr int ORDER_STATE_REQUEST_ADD = 7;
inline constexpr int ORDER_STATE_REQUEST_MODIFY = 8;
inline constexpr int ORDER_STATE_REQUEST_CANCEL = 9;

// Why an order came about.
inline constexpr int ORDER_REASON_CLIENT = 0;
inline constexpr int ORDER_REASON_MOBILE = 1;
inline constexpr int ORDER_REASON_WEB = 2;
inline constexpr int ORDER_REASON_EXPERT = 3;
inline constexpr int ORDER_REASON_SL = 4;
inline constexpr int ORDER_REASON_TP = 5;
inline constexpr int ORDER_REASON_SO = 6;

// Account trade modes and margin modes.
inline constexpr int ACCOUNT_TRADE_MODE_DEMO = 0;
inline constexpr int ACCOUNT_TRADE_MODE_CONTEST = 1;
inline constexpr int ACCOUNT_TRADE_MODE_REAL = 2;

inline constexpr int ACCOUNT_MARGIN_MODE_RETAIL_NETTING = 0;
inline constexpr int ACCOUNT_MARGIN_MODE_EXCHANGE = 1;
inline constexpr int ACCOUNT_MARGIN_MODE_RETAIL_HEDGING = 2;

inline constexpr int ACCOUNT_STOPOUT_MODE_PERCENT = 0;

// Return codes of the trade server (`OrderSendResult::retcode`).
inline constexpr int TRADE_RETCODE_REQUOTE = 10004;
inline constexpr int TRADE_RETCODE_REJECT = 10006;
inline constexpr int TRADE_RETCODE_CANCEL = 10007;
inline constexpr int TRADE_RETCODE_PLACED = 10008;
inline constexpr int TRADE_RETCODE_DONE = 10009;
inline constexpr int TRADE_RETCODE_DONE_PARTIAL = 10010;
inline constexpr int TRADE_RETCODE_ERROR = 10011;
inline constexpr int TRADE_RETCODE_TIMEOUT = 10012;
inline constexpr int TRADE_RETCODE_INVALID = 10013;
inline constexpr int TRADE_RETCODE_INVALID_VOLUME = 10014;
inline constexpr int TRADE_RETCODE_INVALID_PRICE = 10015;
inline constexpr int TRADE_RETCODE_INVALID_STOPS = 10016;
inline constexpr int TRADE_RETCODE_TRADE_DISABLED = 10017;
inline constexpr int TRADE_RETCODE_MARKET_CLOSED = 10018;
inline constexpr int TRADE_RETCODE_NO_MONEY = 10019;
inline constexpr int TRADE_RETCODE_PRICE_CHANGED = 10020;
inline constexpr int TRADE_RETCODE_PRICE_OFF = 10021;
inline constexpr int TRADE_RETCODE_INVALID_EXPIRATION = 10022;
inline constexpr int TRADE_RETCODE_ORDER_CHANGED = 10023;
inline constexpr int TRADE_RETCODE_TOO_MANY_REQUESTS = 10024;
inline constexpr int TRADE_RETCODE_NO_CHANGES = 10025;
inline constexpr int TRADE_RETCODE_SERVER_DISABLES_AT = 10026;
inline constexpr int TRADE_RETCODE_CLIENT_DISABLES_AT = 10027;
inline constexpr int TRADE_RETCODE_LOCKED = 10028;
inline constexpr int TRADE_RETCODE_FROZEN = 10029;
inline constexpr int TRADE_RETCODE_INVALID_FILL = 10030;
inline constexpr int TRADE_RETCODE_CONNECTION = 10031;
inline constexpr int TRADE_RETCODE_ONLY_REAL = 10032;
inline constexpr int TRADE_RETCODE_LIMIT_ORDERS = 10033;
inline constexpr int TRADE_RETCODE_LIMIT_VOLUME = 10034;
inline constexpr int TRADE_RETCODE_INVALID_ORDER = 10035;
inline constexpr int TRADE_RETCODE_POSITION_CLOSED = 10036;
inline constexpr int TRADE_RETCODE_INVALID_CLOSE_VOLUME = 10038;
inline constexpr int TRADE_RETCODE_CLOSE_ORDER_EXIST = 10039;
inline constexpr int TRADE_RETCODE_LIMIT_POSITIONS = 10040;
inline constexpr int TRADE_RETCODE_REJECT_CANCEL = 10041;
inline constexpr int TRADE_RETCODE_LONG_ONLY = 10042;
inline constexpr int TRADE_RETCODE_SHORT_ONLY = 10043;
inline constexpr int TRADE_RETCODE_CLOSE_ONLY = 10044;
inline constexpr int TRADE_RETCODE_FIFO_CLOSE = 10045;

// The terminal's text for a return code ("Request executed", "Unsupported
// filling mode", ...); "Unknown return code" for others.
const char* retcode_description(int retcode);

// Codes of `last_error()`.
inline constexpr int RES_S_OK = 1;
inline constexpr int RES_E_FAIL = -1;
inline constexpr int RES_E_INVALID_PARAMS = -2;
inline constexpr int RES_E_NO_MEMORY = -3;
inline constexpr int RES_E_NOT_FOUND = -4;
inline constexpr int RES_E_INVALID_VERSION = -5;
inline constexpr int RES_E_AUTH_FAILED = -6;
inline constexpr int RES_E_UNSUPPORTED = -7;
inline constexpr int RES_E_AUTO_TRADING_DISABLED = -8;
inline constexpr int RES_E_INTERNAL_FAIL = -10000;
inline constexpr int RES_E_INTERNAL_FAIL_SEND = -10001;
inline constexpr int RES_E_INTERNAL_FAIL_RECEIVE = -10002;
inline constexpr int RES_E_INTERNAL_FAIL_INIT = -10003;
inline constexpr int RES_E_INTERNAL_FAIL_CONNECT = -10004;
inline constexpr int RES_E_INTERNAL_FAIL_TIMEOUT = -10005;

// ---------------------------------------------------------------------------
// Records

// The (code, description) pair of `last_error()`.
struct LastError {
  int code = RES_S_OK;
  std::string description = "Success";

  // The pair as the terminal's client prints it: "(-6, 'Terminal: Authorization failed')".
  std::string to_string() const;
  // The same for a person: "Terminal: Authorization failed (error -6)".
  std::string message() const;
  bool operator==(const LastError&) const = default;
};

struct TerminalInfo {
  bool community_account = false;
  bool community_connection = false;
  bool connected = false;          // connected to the trade server
  bool dlls_allowed = false;
  bool trade_allowed = false;      // algorithmic trading allowed in the terminal
  bool tradeapi_disabled = false;
  bool email_enabled = false;
  bool ftp_enabled = false;
  bool notifications_enabled = false;
  bool mqid = false;
  int build = 0;
  int maxbars = 0;
  int codepage = 0;
  int ping_last = 0;               // microseconds
  double community_balance = 0.0;
  double retransmission = 0.0;
  std::string company{};
  std::string name{};
  std::string language{};
  std::string path{};
  std::string data_path{};
  std::string commondata_path{};
};

struct AccountInfo {
  std::int64_t login = 0;
  int trade_mode = ACCOUNT_TRADE_MODE_DEMO;
  std::int64_t leverage = 0;
  int limit_orders = 0;
  int margin_so_mode = ACCOUNT_STOPOUT_MODE_PERCENT;
  bool trade_allowed = false;
  bool trade_expert = false;
  int margin_mode = ACCOUNT_MARGIN_MODE_RETAIL_HEDGING;
  int currency_digits = 2;
  bool fifo_close = false;
  double balance = 0.0;
  double credit = 0.0;
  double profit = 0.0;        // floating result of the open positions (swaps included)
  double equity = 0.0;
  double margin = 0.0;
  double margin_free = 0.0;
  double margin_level = 0.0;  // percent; 0 with no margin in use
  double margin_so_call = 0.0;
  double margin_so_so = 0.0;
  double margin_initial = 0.0;
  double margin_maintenance = 0.0;
  double assets = 0.0;
  double liabilities = 0.0;
  double commission_blocked = 0.0;
  std::string name{};
  std::string server{};
  std::string currency{};
  std::string company{};
};

struct SymbolInfo {
  std::string name{};
  bool custom = false;
  bool select = false;        // in Market Watch
  bool visible = false;       // shown in Market Watch
  bool spread_float = true;
  int digits = 5;
  int spread = 0;             // current spread, points
  int trade_calc_mode = SYMBOL_CALC_MODE_FOREX;
  int trade_mode = SYMBOL_TRADE_MODE_FULL;
  int trade_stops_level = 0;  // least distance of stops from the price, points
  int trade_freeze_level = 0;
  int trade_exemode = SYMBOL_TRADE_EXECUTION_MARKET;
  int swap_mode = 1;          // swaps in points
  int swap_rollover3days = 3; // Wednesday
  int expiration_mode = 15;
  int filling_mode = SYMBOL_FILLING_FOK | SYMBOL_FILLING_IOC;
  int order_mode = 127;
  std::int64_t time = 0;      // time of the last quote
  double bid = 0.0;
  double ask = 0.0;
  double point = 0.00001;
  double trade_tick_value = 0.0;  // value of one tick for one lot, account currency
  double trade_tick_size = 0.00001;
  double trade_contract_size = 100000.0;
  double volume_min = 0.01;
  double volume_max = 100.0;
  double volume_step = 0.01;
  double volume_limit = 0.0;
  double swap_long = 0.0;     // points per lot per night
  double swap_short = 0.0;
  double margin_initial = 0.0;
  // Contract units charged per lot of hedged volume (opposite positions of
  // one symbol on a hedging account), on each of the two legs.
  double margin_hedged = 0.0;
  bool margin_hedged_use_leg = false;
  std::string currency_base{};
  std::string currency_profit{};
  std::string currency_margin{};
  std::string description{};
  std::string path{};
};

struct Tick {
  std::int64_t time = 0;      // seconds
  double bid = 0.0;
  double ask = 0.0;
  double last = 0.0;
  std::uint64_t volume = 0;
  std::int64_t time_msc = 0;  // milliseconds
  std::uint32_t flags = 0;
  double volume_real = 0.0;
};

// One candle of `copy_rates_from_pos`.
struct Rate {
  std::int64_t time = 0;      // bar open time, seconds
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  std::int64_t tick_volume = 0;
  std::int32_t spread = 0;    // points
  std::int64_t real_volume = 0;

  bool operator==(const Rate&) const = default;
};

struct TradePosition {
  std::uint64_t ticket = 0;
  std::int64_t time = 0;           // opening time, seconds
  std::int64_t time_msc = 0;
  std::int64_t time_update = 0;
  std::int64_t time_update_msc = 0;
  int type = POSITION_TYPE_BUY;
  std::int64_t magic = 0;
  std::uint64_t identifier = 0;    // position id: the ticket of the order that opened it
  int reason = POSITION_REASON_CLIENT;
  double volume = 0.0;
  double price_open = 0.0;
  double sl = 0.0;                 // 0: none
  double tp = 0.0;                 // 0: none
  double price_current = 0.0;      // bid for a buy, ask for a sell
  double swap = 0.0;
  double profit = 0.0;             // floating profit, account currency, swap not included
  std::string symbol{};
  std::string comment{};
  std::string external_id{};
};

struct TradeDeal {
  std::uint64_t ticket = 0;
  std::uint64_t order = 0;
  std::int64_t time = 0;
  std::int64_t time_msc = 0;
  int type = DEAL_TYPE_BUY;
  int entry = DEAL_ENTRY_IN;
  std::int64_t magic = 0;
  std::uint64_t position_id = 0;
  int reason = DEAL_REASON_CLIENT;
  double volume = 0.0;
  double price = 0.0;
  double commission = 0.0;
  double swap = 0.0;
  double profit = 0.0;
  double fee = 0.0;
  std::string symbol{};
  std::string comment{};
  std::string external_id{};
};

// An order of the history: what the broker did with one request (or with a
// stop that fired), whether or not it made a deal.
struct TradeOrder {
  std::uint64_t ticket = 0;
  std::int64_t time_setup = 0;     // seconds
  std::int64_t time_setup_msc = 0;
  std::int64_t time_done = 0;      // when it was filled, cancelled, rejected or expired
  std::int64_t time_done_msc = 0;
  std::int64_t time_expiration = 0;
  int type = ORDER_TYPE_BUY;
  int type_time = ORDER_TIME_GTC;
  int type_filling = ORDER_FILLING_FOK;
  int state = ORDER_STATE_STARTED;
  std::int64_t magic = 0;
  std::uint64_t position_id = 0;   // the position it opened, closed or changed
  std::uint64_t position_by_id = 0;
  int reason = ORDER_REASON_CLIENT;
  double volume_initial = 0.0;     // lots asked for
  double volume_current = 0.0;     // lots not filled
  double price_open = 0.0;
  double sl = 0.0;
  double tp = 0.0;
  double price_current = 0.0;
  double price_stoplimit = 0.0;
  std::string symbol{};
  std::string comment{};
  std::string external_id{};
};

// What `order_send` is given. Unused fields stay at their zero values, as in
// the terminal (an `sl` or `tp` of 0 means none; in a TRADE_ACTION_SLTP
// request it removes that stop).
struct TradeRequest {
  int action = 0;
  std::int64_t magic = 0;
  std::uint64_t order = 0;
  std::string symbol{};
  double volume = 0.0;
  double price = 0.0;
  double stoplimit = 0.0;
  double sl = 0.0;
  double tp = 0.0;
  std::uint64_t deviation = 0;     // points
  int type = ORDER_TYPE_BUY;
  int type_filling = ORDER_FILLING_FOK;
  int type_time = ORDER_TIME_GTC;
  std::int64_t expiration = 0;
  std::string comment{};
  std::uint64_t position = 0;      // ticket of the position to close or change
  std::uint64_t position_by = 0;
};

struct OrderSendResult {
  int retcode = 0;
  std::uint64_t deal = 0;          // ticket of the deal made, 0 when none
  std::uint64_t order = 0;         // ticket of the order; for an opening deal also the new position's ticket
  double volume = 0.0;
  double price = 0.0;
  double bid = 0.0;
  double ask = 0.0;
  std::string comment{};
  std::uint32_t request_id = 0;
  int retcode_external = 0;
  TradeRequest request{};
};

// ---------------------------------------------------------------------------
// Arguments with the terminal's optional keywords

// initialize(login=, password=, server=, timeout=). Without login, password
// and server the terminal attaches to the account it is logged in to.
struct InitializeParams {
  std::optional<std::int64_t> login{};
  std::optional<std::string> password{};
  std::optional<std::string> server{};
  std::optional<int> timeout_ms{};
};

// positions_get(symbol=, group=, ticket=): no filter gives every open position.
struct PositionFilter {
  std::optional<std::string> symbol{};
  std::optional<std::string> group{};   // "*USD*,!EUR*" style symbol patterns
  std::optional<std::uint64_t> ticket{};
};

// history_deals_get(date_from, date_to, group=) or (ticket=) or (position=).
struct DealFilter {
  std::optional<std::chrono::system_clock::time_point> date_from{};
  std::optional<std::chrono::system_clock::time_point> date_to{};
  std::optional<std::string> group{};
  std::optional<std::uint64_t> ticket{};
  std::optional<std::uint64_t> position{};
};

// history_orders_get(date_from, date_to, group=) or (ticket=) or (position=);
// the dates bound the orders' setup times.
struct OrderFilter {
  std::optional<std::chrono::system_clock::time_point> date_from{};
  std::optional<std::chrono::system_clock::time_point> date_to{};
  std::optional<std::string> group{};
  std::optional<std::uint64_t> ticket{};
  std::optional<std::uint64_t> position{};
};

// ---------------------------------------------------------------------------
// The terminal

class Terminal {
 public:
  virtual ~Terminal() = default;

  // Connects the client to the terminal and, with credentials, logs in to
  // that account. False on failure, the reason in last_error().
  virtual bool initialize(const InitializeParams& params = {}) = 0;
  // Logs the connection in to another account.
  virtual bool login(std::int64_t login, const std::string& password, const std::string& server,
                     std::optional<int> timeout_ms = std::nullopt) = 0;
  virtual void shutdown() = 0;

  // None when the client is not connected to the terminal.
  virtual std::optional<TerminalInfo> terminal_info() = 0;
  // The last failure of a call made by the calling thread on this connection
  // (the connection's last failure when the thread has made none).
  virtual LastError last_error() = 0;
  // None when no account is logged in or the terminal cannot be reached.
  virtual std::optional<AccountInfo> account_info() = 0;

  // Open positions, possibly empty; none on failure.
  virtual std::optional<std::vector<TradePosition>> positions_get(const PositionFilter& filter = {}) = 0;
  // Deals of the history; possibly empty; none on failure.
  virtual std::optional<std::vector<TradeDeal>> history_deals_get(const DealFilter& filter) = 0;
  std::optional<std::vector<TradeDeal>> history_deals_get(std::chrono::system_clock::time_point date_from,
                                                          std::chrono::system_clock::time_point date_to) {
    DealFilter f;
    f.date_from = date_from;
    f.date_to = date_to;
    return history_deals_get(f);
  }
  // Orders of the history (those no longer working: filled, cancelled,
  // rejected, expired); possibly empty; none on failure, and from a backend
  // that keeps no order history.
  virtual std::optional<std::vector<TradeOrder>> history_orders_get(const OrderFilter& filter) {
    (void)filter;
    return std::nullopt;
  }
  std::optional<std::vector<TradeOrder>> history_orders_get(std::chrono::system_clock::time_point date_from,
                                                            std::chrono::system_clock::time_point date_to) {
    OrderFilter f;
    f.date_from = date_from;
    f.date_to = date_to;
    return history_orders_get(f);
  }

  // Every symbol the terminal knows, hidden ones included (or those matching
  // `group`); none on failure.
  virtual std::optional<std::vector<SymbolInfo>> symbols_get(const std::string& group = "") = 0;
  // None for a name the terminal does not know.
  virtual std::optional<SymbolInfo> symbol_info(const std::string& symbol) = 0;
  // Adds the symbol to (or with false removes it from) Market Watch.
  virtual bool symbol_select(const std::string& symbol, bool enable = true) = 0;
  virtual std::optional<Tick> symbol_info_tick(const std::string& symbol) = 0;
  // At most `count` bars ending `start_pos` bars before the current (forming)
  // bar, oldest first; none (or empty) on failure.
  virtual std::optional<std::vector<Rate>> copy_rates_from_pos(const std::string& symbol, int timeframe,
                                                               int start_pos, int count) = 0;

  // None when the request could not reach the trade server (see last_error);
  // otherwise the server's answer, successful or not.
  virtual std::optional<OrderSendResult> order_send(const TradeRequest& request) = 0;

  // A second, independent connection to the same terminal, with its own login
  // and last error: a connection test can log in there without taking over
  // the connection the trading engine uses. Null when the backend has only one.
  virtual std::shared_ptr<Terminal> open_session() { return nullptr; }

  // The lock of this connection's account. A backend takes it to change the
  // account (initialize, login, shutdown); work that must reach one account
  // only (the check of the logged-in account and the orders that follow it)
  // holds it from the check to its last call, so no other thread moves the
  // connection in between. Recursive: the holder may call the terminal, and
  // log in, itself. A terminal that forwards to another returns that one's.
  virtual std::recursive_mutex& session_mutex() { return session_mutex_; }

 private:
  std::recursive_mutex session_mutex_;
};

// ---------------------------------------------------------------------------
// The process-wide terminal

// The active backend. On first use, unless a backend was installed, this is
// the simulated terminal over the user's simulator folder. Null when the
// terminal client has been made unavailable with set_terminal(nullptr).
std::shared_ptr<Terminal> terminal();
// True when a terminal client is available (terminal() is not null).
bool terminal_available();
// Installs a backend (tests install their own); nullptr makes the terminal
// client unavailable.
void set_terminal(std::shared_ptr<Terminal> backend);
// Forgets the installed backend: the next terminal() creates the default one.
void reset_terminal();

}  // namespace corvantis::mt5

#pragma once
// Inside of the simulated broker, shared by its source files; not part of the
// public interface.
#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include "app/common/json_file.h"
#include "platform/mt5/simulated_terminal.h"

namespace corvantis::mt5 {

namespace simerr {
inline LastError ok() { return {RES_S_OK, "Success"}; }
inline LastError no_ipc() { return {RES_E_INTERNAL_FAIL_CONNECT, "No IPC connection"}; }
inline LastError ipc_init() { return {RES_E_INTERNAL_FAIL_INIT, "IPC initialize failed, terminal not responding"}; }
inline LastError timeout() { return {RES_E_INTERNAL_FAIL_TIMEOUT, "IPC timeout"}; }
inline LastError auth() { return {RES_E_AUTH_FAILED, "Terminal: Authorization failed"}; }
inline LastError not_found() { return {RES_E_NOT_FOUND, "Terminal: Not found"}; }
inline LastError params() { return {RES_E_INVALID_PARAMS, "Terminal: Invalid params"}; }
inline LastError failed() { return {RES_E_FAIL, "Terminal: Call failed"}; }
inline LastError internal() { return {RES_E_INTERNAL_FAIL, "Terminal: Internal error"}; }
}  // namespace simerr

struct PasswordVerifier {
  std::string salt;  // hex
  std::string hash;  // hex
  int iterations = 0;
};

struct SimAccount {
  std::int64_t login = 0;
  std::string server;
  std::string name;
  std::string currency = "USD";
  std::int64_t leverage = 100;
  int trade_mode = ACCOUNT_TRADE_MODE_DEMO;
  double balance = 0.0;
  PasswordVerifier password;
  std::vector<TradePosition> positions;  // symbol: standard name
  std::vector<TradeDeal> deals;          // symbol: standard name
  double processed_until = 0.0;          // stops and swaps handled up to here (unix seconds)
};

// An answer of the broker: a value or the terminal's error.
template <class T>
struct Answer {
  std::optional<T> value;
  LastError error = simerr::ok();
};

struct SimulatedBroker::Impl {
  explicit Impl(const SimulatorOptions& o);

  SimulatorOptions opt;
  std::mutex mutex;  // everything below up to the faults

  std::vector<sim::SymbolSpec> specs;
  std::unordered_map<std::string, std::size_t> by_broker_name;
  std::unordered_map<std::string, std::size_t> by_standard_name;
  std::vector<std::unique_ptr<sim::PriceModel>> models;
  std::vector<sim::ScriptedPrices> scripts;
  std::vector<bool> selected;

  std::map<std::int64_t, SimAccount> accounts;
  std::int64_t terminal_login = 0;
  std::int64_t demo_login = 0;
  std::string demo_password_in_file;  // only when no lasting secret store took it
  std::int64_t next_login = 51234501;
  std::uint64_t next_order = 100000001;
  std::uint64_t next_deal = 200000001;
  std::uint32_t next_request = 1;
  bool dirty = false;

  // --- faults (own lock, so that a delayed call does not hold the broker)
  std::mutex fault_mutex;
  std::condition_variable fault_cv;
  bool down = false;
  bool server_connected = true;
  int refuse_count = 0;
  int refuse_code = 0;
  std::string refuse_comment;
  std::chrono::milliseconds delay{0};
  bool closing = false;

  // --- persistence
  std::mutex write_mutex;
  std::condition_variable_any write_cv;
  std::mutex wake_mutex;
  bool wake = false;
  std::jthread writer;
  // Set at start-up when the state file could not be read or moved aside:
  // it is then never written over.
  bool state_file_kept = false;

  // Helpers below expect `mutex` held unless said otherwise.
  std::optional<std::size_t> find_broker(const std::string& name) const;
  std::optional<std::size_t> find_any(const std::string& name) const;
  std::string broker_name(std::size_t i) const;
  std::optional<Tick> tick(std::size_t i, double t);
  void path(std::size_t i, double from, double to, std::vector<sim::PathPoint>& out);
  std::optional<double> convert(double amount, const std::string& from, const std::string& to, double t);
  std::optional<double> position_profit(const TradePosition& p, double close_price, const std::string& ccy, double t);
  double position_margin(const SimAccount& a, const std::string& symbol, double volume, double t);
  TradePosition position_view(const SimAccount& a, const TradePosition& p, double t);
  AccountInfo account_view(SimAccount& a, double t);
  SymbolInfo symbol_view(std::size_t i, double t, const std::string& account_ccy);

  // Stops, swaps and stop-out from the account's last processed time to t.
  void process(SimAccount& a, double t);
  void check_stops(SimAccount& a, double from, double to);
  void rollover(SimAccount& a, double midnight);
  void stop_out(SimAccount& a, double t);
  // Books the closing deal of `volume` lots of the position at index `pos`.
  void close_volume(SimAccount& a, std::size_t pos, double volume, double price, double t, int reason,
                    const std::string& comment, std::int64_t magic, std::uint64_t order);

  OrderSendResult order_send(SimAccount& a, const TradeRequest& r, double t);
  OrderSendResult deal(SimAccount& a, const TradeRequest& r, double t, OrderSendResult res);
  OrderSendResult sltp(SimAccount& a, const TradeRequest& r, double t, OrderSendResult res);

  SimAccount& open_account(const AccountSpec& spec, double t);
  bool verify(std::int64_t login, const std::string& password, const std::optional<std::string>& server) const;

  // Persistence (state_store.cpp).
  common::OrderedJson snapshot() const;
  bool restore(const common::OrderedJson& doc);
  void load_or_create();
  void create_demo(double t);
  // Called after a change, outside `mutex`.
  void persist();
  void flush();
  void writer_loop(std::stop_token stop);

  // Waits out an injected delay; false when `timeout_ms` ran out first. Without `mutex`.
  bool wait_gate(std::optional<int> timeout_ms);
};

double now_seconds();
double round_money(double x);
PasswordVerifier make_verifier(const std::string& password);
bool check_verifier(const PasswordVerifier& v, const std::string& password);
std::string random_password(std::size_t length);

}  // namespace corvantis::mt5

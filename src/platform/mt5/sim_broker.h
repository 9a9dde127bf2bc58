#pragma once
// Inside of the simulated broker, shared by its source files; not part of the
// public interface.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include "app/common/json_file.h"
#include "platform/mt5/sim_store.h"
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
  bool operator==(const PasswordVerifier&) const = default;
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
  std::vector<TradeDeal> deals;          // symbol: standard name; only ever appended to
  double processed_until = 0.0;          // stops and swaps handled up to here (unix seconds)

  // Saving: whether anything but new deals changed since the last save, and
  // how many deals are saved.
  bool changed = true;
  std::size_t deals_saved = 0;
};

// One step of a currency conversion: times or divided by a symbol's bid.
struct ConversionStep {
  std::size_t symbol = 0;
  bool divide = false;
};
using ConversionPath = std::vector<ConversionStep>;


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
  std::string demo_password_in_file;  // the demo account's password, kept in the owner-only state file
  std::int64_t next_login = 51234501;
  std::uint64_t next_order = 100000001;
  std::uint64_t next_deal = 200000001;
  std::uint32_t next_request = 1;
  bool dirty = false;
  std::chrono::steady_clock::time_point dirty_since{};  // when the oldest unsaved change was made
  std::uint64_t changes = 0;  // changes made so far, numbered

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
  std::mutex write_mutex;  // one save at a time
  // The number of the last change in the file (written under write_mutex).
  std::atomic<std::uint64_t> saved_changes{0};
  std::unique_ptr<StateStore> store;
  // Set at start-up when the state file could not be read or moved aside, or
  // another program keeps it: it is then never written.
  bool state_file_kept = false;

  // Helpers below expect `mutex` held unless said otherwise.
  std::optional<std::size_t> find_broker(const std::string& name) const;
  std::optional<std::size_t> find_any(const std::string& name) const;
  std::string broker_name(std::size_t i) const;
  std::optional<Tick> tick(std::size_t i, double t);
  void path(std::size_t i, double from, double to, std::vector<sim::PathPoint>& out);

  // The quotes of one moment, each symbol's fetched once.
  struct Quotes {
    Impl& impl;
    double t;
    std::vector<std::optional<Tick>> ticks{};
    std::vector<bool> fetched{};
    const std::optional<Tick>& at(std::size_t i);
  };
  Quotes quotes(double t) { return Quotes{*this, t}; }

  // How an amount in one currency becomes another: through a symbol quoting
  // the two, or through two that quote each against the US dollar. None when
  // the broker lists no such symbols.
  std::optional<ConversionPath> conversion_path(const std::string& from, const std::string& to) const;
  // True when every symbol's margin and profit can be worked out in `ccy`.
  bool can_price(const std::string& ccy) const;
  std::optional<double> convert(double amount, const std::string& from, const std::string& to, Quotes& q);
  std::optional<double> convert(double amount, const std::string& from, const std::string& to, double t);
  std::optional<double> position_profit(const TradePosition& p, double close_price, const std::string& ccy, Quotes& q);
  std::optional<double> position_profit(const TradePosition& p, double close_price, const std::string& ccy, double t);
  // Margin of every open position, with `extra` as if it were open too; the
  // hedged volume of each symbol is charged at the symbol's hedged margin.
  // None when some figure cannot be converted to the account currency.
  std::optional<double> account_margin(const SimAccount& a, Quotes& q, const TradePosition* extra = nullptr);
  TradePosition position_view(const SimAccount& a, const TradePosition& p, Quotes& q);
  TradePosition position_view(const SimAccount& a, const TradePosition& p, double t);
  AccountInfo account_view(SimAccount& a, double t);
  SymbolInfo symbol_view(std::size_t i, double t, const std::string& account_ccy);

  // Stops, swaps and stop-out from the account's last processed time to t.
  void process(SimAccount& a, double t);
  // Stop loss, take profit and stop-out along the price path, in time order.
  void run_path(SimAccount& a, double from, double to);
  void rollover(SimAccount& a, double midnight);
  // Closes the largest losses at the prices of `q` while the margin level is
  // at or below the stop-out level.
  void stop_out(SimAccount& a, Quotes& q);
  // Marks a change to be saved.
  void mark_dirty();
  void touch(SimAccount& a) {
    a.changed = true;
    mark_dirty();
  }
  // Books the closing deal of `volume` lots of the position at index `pos`.
  void close_volume(SimAccount& a, std::size_t pos, double volume, double price, double t, int reason,
                    const std::string& comment, std::int64_t magic, std::uint64_t order);

  OrderSendResult order_send(SimAccount& a, const TradeRequest& r, double t);
  OrderSendResult deal(SimAccount& a, const TradeRequest& r, double t, OrderSendResult res);
  OrderSendResult sltp(SimAccount& a, const TradeRequest& r, double t, OrderSendResult res);

  SimAccount& open_account(const AccountSpec& spec, double t);
  // A password check takes milliseconds (PBKDF2), so logins check outside
  // `mutex`: checked_verifier takes `mutex` only to read the account's
  // verifier and returns it when `password` passes (nullopt: no such account
  // on `server`, or a wrong password); the login is granted under `mutex`
  // only if the account still has that verifier.
  std::optional<PasswordVerifier> checked_verifier(std::int64_t login, const std::string& password,
                                                   const std::optional<std::string>& server);
  bool still_has(std::int64_t login, const PasswordVerifier& v) const;
  // Password checks run so far (each one a PBKDF2 derivation).
  std::atomic<std::uint64_t> password_checks{0};

  // Persistence (sim_state.cpp, sim_store.cpp).
  // The broker-wide members of the state file.
  common::OrderedJson broker_fields() const;
  // Loads what `doc` holds; accounts whose records are damaged are left out
  // and named in `damaged`. False when the document is no state file at all.
  bool restore(const common::OrderedJson& doc, std::vector<std::string>& damaged);
  void load_or_create();
  void create_demo(double t);
  // Before a call answers what it did or saw: returns once change number
  // `seen` (and every change before it) is in the file, so that no answer
  // tells of a change a kill of the program would take back. Callers that
  // arrive while a save is under way are served together by the next one (a
  // group commit). With write-behind the syncer thread then syncs the file
  // to the disk; without it the save is synced before this returns. False
  // when the save failed. Without `mutex`.
  bool persist(std::uint64_t seen);
  // Saves every change made so far (a journal record, no history rewrite),
  // synced to the disk before it returns unless the syncer is left to do it;
  // false when the save failed. Nothing when change number `seen` is saved
  // already. Without `mutex`.
  bool flush(bool sync_now = true, std::uint64_t seen = std::numeric_limits<std::uint64_t>::max());
  // What a save carries, with `mutex` held: the changes since the last save
  // (or, `everything`, the whole state); marks them saved.
  SaveBatch collect(bool everything);

  // Waits out an injected delay; false when `timeout_ms` ran out first. Without `mutex`.
  bool wait_gate(std::optional<int> timeout_ms);
};

double now_seconds();
double round_money(double x);
PasswordVerifier make_verifier(const std::string& password);
bool check_verifier(const PasswordVerifier& v, const std::string& password);
// A keyed digest (HMAC-SHA256 under `key`) by which a connection recognises a
// password it has seen pass, without keeping the password itself.
using PasswordTag = std::array<unsigned char, 32>;
PasswordTag random_tag_key();
PasswordTag password_tag(const PasswordTag& key, const std::string& password);
bool same_tag(const PasswordTag& a, const PasswordTag& b);
std::string random_password(std::size_t length);

}  // namespace corvantis::mt5

#pragma once
// The simulated terminal: a paper broker that behaves like a MetaTrader 5
// terminal logged in to a demo account, so the application runs, and is
// tested, on a machine without a terminal.
//
// `SimulatedBroker` is the broker and the terminal program in one: accounts
// with their credentials, the symbol list, prices from a seeded model (or a
// test's script), orders, positions, the deal history, margin and swaps, the
// state file and the fault injection. `SimulatedTerminal` is one client
// connection to it (the `Terminal` the program calls); several connections
// can share one broker, each with its own login and last error.
//
// Deterministic: for a given seed, clock (`common::now()`) and sequence of
// calls the answers are always the same. Every public operation is safe to
// call from several threads at once.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/mt5/sim_market.h"
#include "platform/mt5/terminal.h"

namespace corvantis::mt5 {

struct SimulatorOptions {
  std::uint64_t seed = 20240101;
  // Where accounts, positions and the history are kept; empty keeps them in
  // memory only.
  std::filesystem::path state_file{};
  // Every call answers only once the changes its answer may tell of are in
  // the file, so that a kill of the program never takes back what a call
  // confirmed (calls arriving while a save is written are saved together by
  // the next). false: each save is also synced to the disk before the call
  // returns; true: a syncer thread syncs it right after, and no call waits
  // for the disk (a power cut may take back the last moments). A save writes
  // what changed, never the whole history again.
  bool write_behind = true;
  // The journal of changes is folded into a new snapshot of the whole state
  // once it is as large as the snapshot, and not before it holds this many
  // bytes.
  std::uint64_t journal_size_before_snapshot = 4u << 20;

  // Broker naming of the symbols: prefix + standard name + suffix.
  std::string symbol_prefix{};
  std::string symbol_suffix{};
  std::string server = "Corvantis-Demo";
  std::string company = "Corvantis Simulated Markets";
  // Instruments; empty means sim::default_symbols().
  std::vector<sim::SymbolSpec> symbols{};

  // The demo account created when the state holds no account.
  bool create_demo_account = true;
  double demo_balance = 10000.0;
  std::string demo_currency = "USD";
  std::int64_t demo_leverage = 100;

  double commission_per_lot = 3.5;  // account currency, charged on each deal
  double margin_call_level = 100.0;  // percent
  double stop_out_level = 50.0;      // percent
  int max_positions = 200;
  // Whether the demo password of a state that holds none (an older state
  // whose password went to the secret store) is looked up there, once, when
  // it is asked for. The demo password itself stays in the owner-only state
  // file: the broker's own paper account needs no keyring.
  bool use_secret_store = true;
};

struct AccountSpec {
  std::int64_t login = 0;  // 0: the next free number
  std::string password{};
  std::string server{};    // empty: the broker's server
  std::string name = "Demo Account";
  std::string currency = "USD";
  std::int64_t leverage = 100;
  double balance = 10000.0;
  int trade_mode = ACCOUNT_TRADE_MODE_DEMO;
};

struct Credentials {
  std::int64_t login = 0;
  std::string password{};
  std::string server{};
};

// Blocks every call until the delay is set back (see set_call_delay).
inline constexpr std::chrono::milliseconds kDelayForever = std::chrono::milliseconds::max();

class SimulatedBroker {
 public:
  explicit SimulatedBroker(SimulatorOptions options = {});
  ~SimulatedBroker();
  SimulatedBroker(const SimulatedBroker&) = delete;
  SimulatedBroker& operator=(const SimulatedBroker&) = delete;

  const SimulatorOptions& options() const { return options_; }

  // --- accounts
  // Opens an account; returns its login, or 0 when the login is taken, the
  // password is empty, the balance is no finite amount of 0 or more or the
  // leverage is below 1.
  std::int64_t add_account(const AccountSpec& spec);
  // Money paid in (above zero) or out (below zero) of an account, as the
  // broker's back office does: a balance deal. False for an unknown account,
  // no amount, or a withdrawal beyond the free margin.
  bool deposit(std::int64_t login, double amount, const std::string& comment = "");
  // Opens another demo account on the broker's server, as a real broker's
  // "open a demo account" form does: the number asked for (0: the next free
  // one), a first deposit of `balance` in the demo currency and the
  // leverage (100 means 1:100). The password is the broker's own choice,
  // told once here and kept nowhere but in the account's verifier. None
  // when the number is taken or out of range, the balance is not above 0
  // or the leverage is below 1.
  std::optional<Credentials> open_demo_account(std::int64_t login, double balance, std::int64_t leverage);
  // The first-start demo account with its password, when there is one.
  std::optional<Credentials> demo_credentials();
  // The account the terminal itself is logged in to (what initialize()
  // without credentials attaches to).
  std::int64_t terminal_login();

  // --- symbols
  std::string broker_name(const std::string& standard_name) const;
  // Changes a symbol's trading details (filling modes, trade mode, volumes...);
  // false for an unknown symbol. Takes a standard or broker name.
  bool update_symbol(const std::string& symbol, const std::function<void(sim::SymbolSpec&)>& change);

  // --- scripted prices (a test's own candles and ticks for a symbol; they
  // replace the model for that symbol). Names may be standard or broker names.
  bool script_rates(const std::string& symbol, int timeframe, std::vector<Rate> rates);
  bool script_ticks(const std::string& symbol, std::vector<Tick> ticks);
  void clear_script(const std::string& symbol);

  // --- faults
  // The terminal program stops answering: every call fails as with a lost
  // connection.
  void set_terminal_down(bool down);
  // The terminal loses the trade server: it answers, but orders come back
  // with TRADE_RETCODE_CONNECTION and terminal_info().connected is false.
  void set_trade_server_connected(bool connected);
  // The next `count` order_send calls are refused with `retcode`, nothing changed.
  void refuse_next_orders(int count, int retcode, std::string comment = "");
  // Every call waits this long before it is served (kDelayForever: until the
  // delay is set back to zero). An initialize() given a timeout gives up
  // after it with the terminal's time-out error.
  void set_call_delay(std::chrono::milliseconds delay);

  // Saves every change now (no-op without a state file).
  void flush();
  std::filesystem::path state_file() const { return options_.state_file; }

  // How saving keeps up, for benchmarks and diagnostics: the longest any
  // change waited between being made and being in the file and being synced
  // to the disk (what a power cut can lose), the number of saves and of
  // snapshots written, and the bytes of journal written.
  struct SaveStats {
    std::chrono::microseconds longest_wait{0};
    std::chrono::microseconds longest_sync_wait{0};
    std::uint64_t saves = 0;
    std::uint64_t snapshots = 0;
    std::uint64_t journal_bytes = 0;
  };
  SaveStats save_stats() const;
  void reset_save_stats();
  // Password checks (each a deliberately slow hash) the broker has run.
  std::uint64_t password_checks() const;

  struct Impl;  // the broker's inside (sim_broker.h)

 private:
  friend class SimulatedTerminal;
  SimulatorOptions options_;
  std::unique_ptr<Impl> impl_;
};

// One client connection to a SimulatedBroker.
namespace detail {
struct SimSession;
}

class SimulatedTerminal final : public Terminal {
 public:
  explicit SimulatedTerminal(std::shared_ptr<SimulatedBroker> broker, bool primary = true);
  ~SimulatedTerminal() override;

  const std::shared_ptr<SimulatedBroker>& broker() const { return broker_; }
  // The account this connection is logged in to (0 when none).
  std::int64_t logged_in_account() const;

  bool initialize(const InitializeParams& params = {}) override;
  bool login(std::int64_t login, const std::string& password, const std::string& server,
             std::optional<int> timeout_ms = std::nullopt) override;
  void shutdown() override;
  std::optional<TerminalInfo> terminal_info() override;
  LastError last_error() override;
  std::optional<AccountInfo> account_info() override;
  std::optional<std::vector<TradePosition>> positions_get(const PositionFilter& filter = {}) override;
  using Terminal::history_deals_get;
  std::optional<std::vector<TradeDeal>> history_deals_get(const DealFilter& filter) override;
  using Terminal::history_orders_get;
  // The orders that made the deals: this broker executes market orders at
  // once or refuses them unanswered by a ticket, so each of its orders ends
  // filled, with its deal.
  std::optional<std::vector<TradeOrder>> history_orders_get(const OrderFilter& filter) override;
  std::optional<std::vector<SymbolInfo>> symbols_get(const std::string& group = "") override;
  std::optional<SymbolInfo> symbol_info(const std::string& symbol) override;
  bool symbol_select(const std::string& symbol, bool enable = true) override;
  std::optional<Tick> symbol_info_tick(const std::string& symbol) override;
  std::optional<std::vector<Rate>> copy_rates_from_pos(const std::string& symbol, int timeframe, int start_pos,
                                                       int count) override;
  std::optional<OrderSendResult> order_send(const TradeRequest& request) override;
  std::shared_ptr<Terminal> open_session() override;

 private:
  std::shared_ptr<SimulatedBroker> broker_;
  std::unique_ptr<detail::SimSession> session_;
};

// The application's default backend: a broker keeping its state in the
// user's simulator folder (~/.corvantis/simulator), broker names with the
// suffix ".m", and the connection to it.
std::shared_ptr<SimulatedTerminal> make_default_simulated_terminal();

}  // namespace corvantis::mt5

#pragma once
// The trading engine: the one object of the process that connects to the
// terminal, builds every trading component, runs the trading thread, keeps
// the bot mode, reports to the views through four callbacks, trades several
// accounts over one terminal connection and starts the chat-bot client.
//
// Threads. The trading thread runs `_trading_loop`; it alone touches the
// position managers and the per-account working state. The day's books of
// each account (AccountBooks) and the orders in flight (OrderRoad) have
// locks of their own: every order of every thread takes the order road. The
// views (GUI thread and their workers) and the chat-bot client (its own
// thread) call the lifecycle operations, the mode operations and the
// queries. What those threads share is guarded here: flags and counters are
// atomic, the mode has its own mutex, components and callbacks are handed
// out as shared pointers under a mutex, the settings map merges atomically.
// Callbacks run on the thread that reports and must only hand the event on.
//
// Time. Every rule reads common::now(); every wait is a wait on `stop_event`
// with a deadline from that clock, so stop() ends any wait at once and tests
// drive the clock instead of sleeping.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <spdlog/spdlog.h>

#include "app/common/event.h"
#include "app/common/json_file.h"
#include "app/common/money.h"
#include "app/common/settings.h"
#include "app/common/time.h"
#include "app/ledger/day.h"
#include "app/trading/accounts/account_snapshot.h"
#include "app/trading/chatbot/chat_engine.h"
#include "app/trading/config/bot_mode.h"
#include "app/trading/accounts/multi_account_manager.h"
#include "app/trading/market/data_fetcher.h"
#include "app/trading/market/symbol_volume.h"
#include "app/trading/engine/engine_controls.h"
#include "app/trading/engine/engine_events.h"
#include "app/trading/positions/known_positions.h"
#include "app/trading/engine/order_execution.h"
#include "app/trading/engine/order_road.h"
#include "app/trading/risk/account_books.h"
#include "platform/mt5/terminal.h"
#include "app/trading/positions/open_position.h"
#include "app/trading/positions/position_state.h"
#include "app/trading/signals/signal_records.h"
#include "app/trading/positions/trade_results.h"

namespace corvantis::trading {

class DataFetcher;
class SignalGenerator;
class PositionManager;
class RiskValidator;
struct RiskVerdict;
class NewsFilter;
class CircuitBreaker;
class ConfigManager;
class LeverageOptimizer;
class HedgeManager;
class ModelLoader;
class HelvoBotClient;
class ChatEngine;
class PerformanceTracker;
struct TrackerStats;
namespace position_intelligence {
class PICCorvantisAdapter;
}
namespace placeholder {
class FeatureEngine;
}
namespace ml {
class ModelManagerV2;
class FeatureEngineV2;
}  // namespace ml

// ---------------------------------------------------------------------------
// The pairs traded when the settings name none: the table's own, those the
// Settings page shows ticked on a fresh install. Every other default is its
// row's, read through the typed keys (app/common/setting_keys.h).

const std::vector<std::string>& DEFAULT_SYMBOLS();

// A lot size fitted to the risk cap and the lot limits, or why there is none.
struct LotFit {
  std::optional<double> lots;
  std::string refusal;
};

// The final lot size of an automatic order. `adaptive_lots` is the size
// after every multiplier; `risk_cap_lots` the most lots whose loss at the
// stop is the money the user risks per trade. The result is at most the cap
// (multipliers may lower a size but never lift it past the cap), within the
// user's lot limits and the broker's volume limits, and a whole number of
// volume steps. A size below the least volume is lifted to it only while
// the cap allows; otherwise there is no size.
LotFit fit_lot_size(double adaptive_lots, double risk_cap_lots, double min_lot, double max_lot,
                    double volume_min, double volume_max, double volume_step);

// The stop distance a size is measured at when the order states none.
inline constexpr double DEFAULT_STOP_LOSS_PIPS = 50.0;

// What an order on a pair may hold now: the user's lot limits (an account's
// own where they are stricter), the broker's volume rules, and the most lots
// whose loss at the stop is the money the user risks per trade.
struct LotLimits {
  double min_lot = 0.0;
  double max_lot = 0.0;
  SymbolVolume broker;
  double risk_cap = 0.0;
  double stop_pips = 0.0;  // the stop distance the cap is measured at
};

// Why a lot the user typed cannot be sent as it stands (outside the limits,
// or no whole number of the broker's steps); nothing when it can. The lot is
// never changed for the user: what would be sent instead is only named.
// `stated_stop`: the order has a stop of its own (else the cap is measured
// at DEFAULT_STOP_LOSS_PIPS).
std::optional<std::string> manual_lot_refusal(double lots, const LotLimits& limits, double risk_percent,
                                              bool stated_stop);

// Whether the position-intelligence adapter can be used (it is linked in;
// tests switch it off).
bool PIC_AVAILABLE();
void set_pic_available(bool available);

// ---------------------------------------------------------------------------
// Trading modes (the signal generator's modes) and their display entries.

struct TradingModeEntry {
  std::string name;
  std::string description;
  std::string icon;
};

const TradingModeEntry& TRADING_MODE_INFO(TradingMode mode);
inline constexpr TradingMode ALL_TRADING_MODES[] = {TradingMode::BASIC, TradingMode::ML_VALIDATED,
                                                    TradingMode::HYBRID};

// ---------------------------------------------------------------------------
// Callbacks to the views, one record per kind of report (engine_events.h).
// Each is optional; each runs on the reporting thread inside a guard that
// logs its failure.

using StatusCallback = std::function<void(const StatusUpdate& update)>;
using TradeCallback = std::function<void(const TradeEvent& event)>;
using ErrorCallback = std::function<void(const EngineError& error)>;
using ModeChangeCallback = std::function<void(const ModeChange& change)>;

// The engine's model object: the prediction package's model manager, or the
// file-name model loader (the placeholder).
using EngineModelLoader =
    std::variant<std::monostate, std::shared_ptr<ml::ModelManagerV2>, std::shared_ptr<ModelLoader>>;
// Its feature engine: the package's, or the placeholder.
using EngineFeatureEngine =
    std::variant<std::monostate, std::shared_ptr<ml::FeatureEngineV2>, std::shared_ptr<placeholder::FeatureEngine>>;

// What construction takes; every member is optional.
struct EngineArgs {
  common::EngineSettings settings;
  StatusCallback on_status_change;
  TradeCallback on_trade;
  ErrorCallback on_error;
  ModeChangeCallback on_mode_change;
  std::optional<std::string> account_id;
  // The registry record of that account (credentials, starting equity).
  std::shared_ptr<AccountConfig> account_config;
};

// The multi-account manager holds it as its account's engine; an emergency
// halt closes its positions and stops it.
class TradingEngine : public AccountEngine, public PositionClosingEngine, public StoppableEngine {
 public:
  explicit TradingEngine(EngineArgs args = {});
  explicit TradingEngine(common::EngineSettings settings);
  ~TradingEngine() override;
  TradingEngine(const TradingEngine&) = delete;
  TradingEngine& operator=(const TradingEngine&) = delete;

  // ---- identity and settings
  const std::optional<std::string>& account_id() const { return account_id_; }
  // The engine's settings map (the caller's own map when it gave a
  // non-empty one), shared with every component initialization builds.
  const common::EngineSettings& settings() const { return settings_; }
  int settings_version() const { return settings_version_.load(); }

  // ---- mode properties (the current mode's row of BOT_MODE_CONFIG)
  BotMode current_mode() const;
  std::optional<BotMode> manual_mode() const;
  bool can_trade() const;
  bool can_manage_positions() const;
  int loop_interval() const;

  // ---- trading mode
  TradingMode trading_mode() const;
  // Stores the mode and hands it to the signal generator; an unchanged mode
  // does nothing.
  void set_trading_mode(TradingMode mode);
  // A value text ("basic", "ml_validated", "hybrid"); any other text logs
  // "Invalid trading mode '<mode>', using ML_VALIDATED" and takes that mode.
  void set_trading_mode(std::string_view mode);
  // What the signals rest on when it is not what the trading mode's name
  // says: with no model file found at the last initialisation, ML Validated
  // and Hybrid trade technical-indicator signals that no model confirms (or
  // ML Validated generates none); empty otherwise. For the views.
  std::string signal_source_note() const;
  // The current mode's display entry plus "value".
  common::OrderedJson get_trading_mode_info() const;
  // The signal generator's regime summary for the pair (all pairs when
  // empty); an empty object before initialization.
  common::OrderedJson get_regime_status(const std::string& symbol = "") const;

  // ---- initialization and the terminal login
  bool initialize();
  // Connects and logs in to the terminal on a worker thread and waits for it
  // at most `timeout_seconds` + 5 s on the injected clock. `login` is the
  // setting's value as given (a number or text); a value that is no whole
  // number never reaches the terminal. Without all three credentials the
  // terminal attaches to the account it holds. A failure is reported (and
  // its terminal error written to `error` when given).
  bool _init_mt5_with_timeout(int timeout_seconds = 15, const common::OrderedJson& login = nullptr,
                              const std::optional<std::string>& password = std::nullopt,
                              const std::optional<std::string>& server = std::nullopt, std::string* error = nullptr);

  // ---- lifecycle
  void start();
  void stop() override;
  void disconnect();
  void pause(const std::string& reason = "User requested");
  void resume();
  void set_mode(BotMode mode, const std::string& reason = "");
  // Decides the mode and sets it, unless a pause or resume came in the
  // meantime (then it decides again).
  void _update_mode();
  // The mode the rules give now, with its reason: the manual override, a run
  // of failures, else the clock.
  std::pair<BotMode, std::string> decided_mode() const;
  // The trading hours of the clock rule, from the settings as they stand.
  TradingHours trading_hours() const;
  void _init_daily_trades_from_history();

  bool is_running() const { return is_running_.load(); }
  bool is_connected() const { return is_connected_.load(); }
  bool is_initialized() const { return is_initialized_.load(); }
  // True while a trading thread is alive, also one that stop() gave up
  // waiting for and that is still finishing its pass.
  bool trading_thread_alive() const;
  // How long stop() waits for the trading thread, and start() for one that
  // is still finishing (5 s; tests shorten it).
  void set_thread_join_timeout(std::chrono::milliseconds timeout) { join_timeout_ = timeout; }

  // ---- reports and queries
  void update_status(StatusUpdate update);
  // A report that carries no data ("initializing", "stopped", ...).
  void update_status(const std::string& status);
  void report_error(const std::string& error, std::exception_ptr exception = nullptr);
  // Hands the event to the trade callback with the account the pass works
  // on (none outside a pass).
  void report_trade(common::OrderedJson trade_data);
  // The logged-in account; nothing when the terminal client is missing, the
  // engine is not connected, the terminal gives no account or reading fails.
  std::optional<AccountSnapshot> get_account_info();
  // Every open position of the logged-in account in the terminal's order;
  // empty in the same cases.
  std::vector<OpenPosition> get_positions() override;
  // The same, or nothing when the terminal could not tell them.
  std::optional<std::vector<OpenPosition>> read_positions();
  // The logged-in account's P/L since the trading day began: equity now
  // less equity at UTC midnight, deposits and withdrawals taken out
  // (ledger::read_day); nothing in the same cases or when the terminal
  // cannot tell.
  std::optional<ledger::DayFigures> read_day();
  std::optional<double> read_day_pl();
  // read_day as the account records keep it: its date, P/L and the base of
  // its percentage.
  static std::optional<AccountDay> account_day(const std::optional<ledger::DayFigures>& figures);

  // Callbacks: set at construction, replaced by get_trading_engine.
  void set_on_status_change(StatusCallback cb);
  void set_on_trade(TradeCallback cb);
  void set_on_error(ErrorCallback cb);
  void set_on_mode_change(ModeChangeCallback cb);

  // ---- settings reload
  bool reload_settings(const common::OrderedJson& new_settings);

  // ---- the chat-bot client
  // Builds and starts the client from the settings unless one runs; true
  // when a client runs afterwards. Overlapping calls build one client. It
  // needs the account key, or the user's own bot (token and chat id).
  bool start_helvobot_client();
  // Stops the client (quietly when it stopped already); it stays held.
  void stop_helvobot_client();
  // Stops and drops the client, then starts a new one.
  bool restart_helvobot_client();
  std::shared_ptr<HelvoBotClient> telegram_relay() const;
  // What the client may ask of this engine.
  const std::shared_ptr<ChatEngine>& chat_engine() const { return chat_adapter_; }

  // ---- the position-intelligence adapter: built from the settings at
  // construction and at initialization, rebuilt by a reload that changes
  // one of its settings, absent while "enable_pic" is off.
  std::shared_ptr<position_intelligence::PICCorvantisAdapter> pic_adapter() const;

  // ---- the account this engine trades for, in the multi-account registry
  const std::shared_ptr<AccountConfig>& account_config() const { return account_config_; }
  // From now on a pass with two or more accounts in TRADING or CONNECTED
  // runs the multi-account cycle.
  void set_multi_account_manager(std::shared_ptr<MultiAccountManager> manager);
  std::shared_ptr<MultiAccountManager> multi_account_manager() const;
  // (amount, percent) of the day's P/L (read_day) against the equity the
  // day began with; (0, 0) without a connection or when the terminal cannot
  // tell.
  std::pair<double, double> get_daily_pnl();
  // Maps an engine status ("connected", "trading", ...) to the account's
  // status and stores the record; nothing without a record and a manager.
  void _update_account_status(const std::string& new_status);
  // Writes the account's live figures into the manager's metrics and pauses
  // the engine at the account's daily loss limit.
  void update_daily_metrics();
  // The same with the day, the account and the positions the pass read
  // already.
  void update_daily_metrics(const std::optional<AccountDay>& day, const std::optional<AccountSnapshot>& account,
                            const std::vector<OpenPosition>& positions);
  // The limits of the registered account being traded (its pairs,
  // positions, lot sizes and daily loss) hold beside the trading
  // configuration's, the stricter of each acting, on every path that trades
  // it. The first form finds the record by the terminal's login and server;
  // without one the configuration's limits stand alone.
  void apply_account_limits(const std::optional<AccountSnapshot>& account);
  void apply_account_limits(const AccountConfig& record);
  // The single account's pass hands the registered account it trades its
  // day (the cycle does so on each account's turn): the registry flags the
  // account at its fixed share of the day's start.
  void record_registered_day(const std::optional<AccountSnapshot>& account, const std::optional<AccountDay>& day,
                             std::size_t positions);
  // The registry's loss flag of the account of `login` (found by its
  // number), as the day's stop of its openings: once raised today it holds
  // to the day's end, whatever the day does after.
  std::optional<std::string> registered_loss_stop(std::int64_t login);

  // ---- the multi-account cycle (trading thread)
  // Logs the process's terminal connection in to the account (a quick login,
  // else a full re-initialization) and checks that the terminal is on it.
  // The password is never logged.
  bool _switch_mt5_account(std::int64_t login, const std::string& password, const std::string& server);
  std::vector<std::shared_ptr<AccountConfig>> _get_trading_accounts();
  void _run_multi_account_cycle(const std::vector<std::shared_ptr<AccountConfig>>& accounts);

  // ---- day figures (read by the views and the chat-bot client)
  // The day's trades of the account the pass works on, as its books hold
  // them (0 while they are not known).
  int daily_trades() const;
  // The day's P/L as last read today (the sum of the cycle's accounts in a
  // multi-account cycle); nothing while the day cannot be told. Shown, never
  // read by a gate.
  std::optional<double> daily_pnl() const;
  // The day's figures of the last "running" report, of one account or the
  // sum over the accounts of a multi-account cycle, and whose they are: what
  // the dashboard's cards and the chat's /stats show, from one report.
  struct ReportedDay {
    FiguresOf of;
    std::optional<long long> trades;  // none while one account's count cannot be told
    std::optional<double> pnl;  // none while the day cannot be told
  };
  ReportedDay reported_day() const;
  double peak_balance() const { return peak_balance_.load(); }
  double start_balance() const { return start_balance_.load(); }
  int consecutive_failures() const { return consecutive_failures_.load(); }
  // Kept by the trading pass (0 after a completed pass, one more after a
  // failed one); settable for the pass and for tests.
  void set_consecutive_failures(int n) { consecutive_failures_ = n; }
  std::optional<std::string> last_error() const;
  bool warmup_complete() const { return warmup_complete_.load(); }

  // ---- components (none until initialization builds them)
  std::shared_ptr<DataFetcher> data_fetcher() const;
  std::shared_ptr<SignalGenerator> signal_generator() const;
  // The position manager of the engine's own account (the one initialize
  // logged in to); each other account has its own (position_manager_for).
  std::shared_ptr<PositionManager> position_manager() const;
  std::shared_ptr<RiskValidator> risk_validator() const;
  std::shared_ptr<NewsFilter> news_filter() const;
  std::shared_ptr<CircuitBreaker> circuit_breaker() const;
  std::shared_ptr<ConfigManager> config_manager() const;
  std::shared_ptr<LeverageOptimizer> leverage_optimizer() const;
  // The hedges' configuration as the engine took it (initialization, each
  // Start); the hedges themselves are each account's (hedges_for).
  std::shared_ptr<HedgeManager> hedge_manager() const;
  // The hedges of one terminal account, made on first use with the
  // configuration of hedge_manager(); none before initialization.
  std::shared_ptr<HedgeManager> hedges_for(std::int64_t login);
  std::shared_ptr<PerformanceTracker> performance_tracker() const;
  // The position manager sized for one terminal account, if one was made.
  std::shared_ptr<PositionManager> position_manager_for(std::int64_t login) const;
  // The books of one terminal account (made on first use): what every gate
  // reads of its day.
  std::shared_ptr<AccountBooks> books_for(std::int64_t login);
  // The road every order takes.
  OrderRoad& order_road() { return *road_; }
  // The trades of the day of one account as its books hold them; none
  // while they are not known.
  std::optional<int> trades_today(std::int64_t login);
  // The same count read from the terminal for the account it is on (the
  // engine's own opening deals since UTC midnight), whether or not an engine
  // trades it; none when the terminal gives no deal list. Blocking: the
  // views call it on a worker.
  static std::optional<int> read_trades_today(mt5::Terminal& terminal, common::TimePoint now);
  EngineModelLoader model_loader() const;
  // Whether signals come from the machine-learning package's models; the
  // file-name loader it falls back on predicts from technical indicators.
  bool predicts_with_ml() const;
  EngineFeatureEngine feature_engine() const;
  double current_leverage() const { return current_leverage_.load(); }

  // ---- values taken once at construction
  double startup_warmup_seconds() const { return startup_warmup_seconds_; }
  double market_scan_cooldown_seconds() const { return market_scan_cooldown_seconds_; }
  int multi_bar_confirmation_required() const { return multi_bar_confirmation_required_; }
  bool enable_stability_check() const { return enable_stability_check_; }
  int trade_cooldown_minutes() const { return trade_cooldown_minutes_; }

  // Set by stop(); the trading pass waits on it.
  common::Event stop_event;

  const std::shared_ptr<spdlog::logger>& logger() const { return logger_; }

  // ---- the trading pass (on the trading thread)
  void _trading_loop();
  // One pass; returns the seconds to wait before the next one. A failure
  // that escapes it goes through the loop's error path.
  double _run_pass();
  // Seconds of the warm-up still to run (0 once it is complete).
  double warmup_remaining() const;
  // A wait shortened so that the next pass comes when the warm-up ends, and
  // at the start of the next trading day (UTC midnight), where the day's
  // figures roll over and the account's equity then is read.
  double until_due(double wait) const;
  // (can_proceed, seconds_to_wait) of the scan cooldown; never waits.
  std::pair<bool, double> _apply_market_scan_cooldown();
  // A view's request for an immediate scan. The pairs are scanned by the
  // trading thread at its next pass; the answer says when, or why not.
  std::string scan_markets() const;

  // Position management, symbol analysis and the order operations; see
  // engine_trading.cpp.
  void _manage_positions(const std::vector<OpenPosition>& positions, const std::optional<AccountSnapshot>& account);
  void _analyze_symbol(const std::string& symbol, const std::optional<AccountSnapshot>& account,
                       const std::vector<OpenPosition>& positions);
  CloseResult close_position(std::int64_t ticket, std::optional<double> volume = std::nullopt);
  CloseAllResult close_all_positions() override;
  ModifyResult modify_position(std::int64_t ticket, std::optional<double> sl, std::optional<double> tp);

  // ---- the engine's trading work (order_execution.h and its sources)
  // The engine's signal for a pair, or none.
  std::optional<EngineSignal> _generate_signal(const std::string& symbol);
  // The generator's signal of `rates`, in the engine's terms.
  std::optional<EngineSignal> signal_of(const std::string& symbol, SignalGenerator& generator, DataFetcher& fetcher,
                                        const std::shared_ptr<const RatesArray>& rates, TradingMode mode);
  // When set, gives the engine's signals in place of the signal generator
  // (replays and tests of the gates).
  std::function<std::optional<EngineSignal>(const std::string& symbol)> signal_source;
  // When set, gives the decision for each open position in place of the
  // position manager (replays and tests of the management pass).
  std::function<PositionManagerDecision(const OpenPosition& position)> decision_source;
  // Replaces the position manager of the engine's own account; none runs the
  // plain breakeven and trailing stop there.
  void replace_position_manager(std::shared_ptr<PositionManager> pm);
  // (stable, reason) of the pair's recent candles; (true, ...) without data.
  std::pair<bool, std::string> _validate_market_stability(const std::string& symbol,
                                                          const std::optional<RatesArray>& rates);
  // (confirmed, reason): whether the direction has been seen on `required`
  // consecutive passes. `server` names the market looked at (the pair's
  // series on each broker's server is its own); in a multi-account cycle
  // the accounts on one server share the cycle's one sighting and its
  // answer.
  std::pair<bool, std::string> _check_signal_confirmation(const std::string& symbol, const std::string& signal_type,
                                                          int required = 1, const std::string& server = "");
  // Sizing: base lots, the adaptive lots, and the leverage refresh.
  double _calculate_position_size(const std::string& symbol, double balance, double risk_percent,
                                  double stop_loss_pips);
  double _calculate_adaptive_size(double base_volume, double confidence, double balance,
                                  double regime_size_mult = 1.0, double leverage_mult = 1.0);
  // The adaptive size fitted by fit_lot_size to the settings "risk_percent",
  // "min_lot_size" and "max_lot_size" and to the symbol's volume rules. The
  // stop distance is measured from the price the order fills at (the ask
  // for a buy, the bid for a sell) when the stop price is given, and never
  // taken shorter than `stop_loss_pips`.
  LotFit _fit_lot_size(const std::string& symbol, const std::string& action, std::optional<double> stop_loss,
                       double adaptive_lots, double balance, double risk_percent, double stop_loss_pips);
  // The limits _fit_lot_size fits to, measured the same way.
  LotLimits _lot_limits(const std::string& symbol, const std::string& action, std::optional<double> stop_loss,
                        double balance, double risk_percent, double stop_loss_pips);
  void _update_leverage_metrics(double signal_confidence = 50.0);
  // Account-currency value of one pip of one lot of the pair.
  double _pip_value_per_lot(const std::string& symbol);
  // Orders: the symbol's preferred filling mode; a market order opened
  // through the order road (the signal's opening; `kind` names another).
  int _get_filling_mode(const std::string& symbol);
  // Waits `pause` on the injected clock (at most as long in real time), or
  // within a trading pass until the engine is stopped.
  void pause_for(std::chrono::duration<double> pause);
  bool stopping() const;
  TradeResult _execute_trade(const std::string& symbol, const std::string& action, double volume,
                             std::optional<double> stop_loss = std::nullopt,
                             std::optional<double> take_profit = std::nullopt,
                             std::optional<double> signal_confidence = std::nullopt,
                             std::optional<std::string> entry_regime = std::nullopt,
                             std::optional<double> take_profit_pips = std::nullopt,
                             std::optional<double> stop_loss_pips = std::nullopt,
                             OrderKind kind = OrderKind::SIGNAL);
  // Position operations beyond close / modify.
  CloseResult partial_close(std::int64_t ticket, double percent = 50.0);
  bool _modify_position_sl_tp(std::int64_t ticket, std::optional<double> new_sl = std::nullopt,
                              std::optional<double> new_tp = std::nullopt);
  bool _modify_sl(std::int64_t ticket, double new_sl);
  // The day's limits of an account (that of the pass when none is given),
  // as its books hold them with the orders in flight counted: trades a
  // day, the drawdown from the day's peak, and the day's closing losses in
  // percent and in money (in the risk validator's words). The reason when
  // one is reached; the order road's gate asks it of every opening, and the
  // pass before the signal work.
  std::optional<std::string> _daily_limit_reached(double balance, std::optional<std::int64_t> login = std::nullopt);
  // The limit that stops the day's openings, as the views and the chat name
  // it ("Daily trade limit reached (20/20): no new trades until 00:00 UTC");
  // none while openings may go on. Kept by each trading pass (also in its
  // status record, as "daily_limit"); safe from any thread.
  std::optional<std::string> daily_limit_status() const;
  // Each account the last pass worked on: its login and the day's limit
  // that stops its openings there (in the words of daily_limit_status,
  // without the "until 00:00 UTC"), none while it may open. Nothing while
  // the engine does not run. Safe from any thread.
  struct WorkedAccount {
    std::int64_t login = 0;
    std::optional<std::string> day_stop;
  };
  std::vector<WorkedAccount> worked_accounts() const;
  // Each account of the last multi-account cycle as its turn last read it
  // (its record and positions, none while not read); empty while the engine
  // trades one account. Safe from any thread.
  std::vector<ChatEngine::AccountFigures> cycle_accounts() const;
  // A market order the user places by hand (a view's manual trade): the
  // bot mode must allow new positions, and the order passes the day's
  // limits, the lot limits with the risk per trade at its stop (at
  // DEFAULT_STOP_LOSS_PIPS without one) and the risk validator of the
  // account it goes to, like every opening; the gates of a signal
  // (confidence, cooldown, stability, confirmation) are not asked, as there
  // is none. The lot is the user's: one outside the limits is refused with
  // the reason, never changed. Blocks on the caller's thread.
  TradeResult execute_manual_trade(const std::string& symbol, const std::string& action, double volume,
                                   std::optional<double> stop_loss = std::nullopt,
                                   std::optional<double> take_profit = std::nullopt);
  std::optional<ReversalTrade> _check_smart_reversal(const std::string& symbol, const std::string& closed_direction);
  // The account a reversal goes to: the pass's, else the one it last worked on.
  std::int64_t reversal_login() const;
  bool _execute_reversal(const ReversalTrade& reversal);
  // Empties the list of orders filled in the current scan; the scan's
  // position limits count them.
  void _begin_scan();
  // The performance tracker's overall figures; none without a tracker.
  std::optional<TrackerStats> tracker_stats() const;

 private:
  struct LoginAttempt;

  // A limit of the day that stops openings: its name for the views and its
  // reason for a refused opening.
  struct DayStop {
    std::string status;
    std::string reason;
  };
  std::optional<DayStop> day_stop(double balance, std::optional<std::int64_t> login = std::nullopt);
  // One sighting of `signal_type` in the confirmation series `key` (a pair on
  // a server) of `symbol`, counted; the gate's answer.
  std::pair<bool, std::string> count_confirmation(const std::string& key, const std::string& symbol,
                                                  const std::string& signal_type, int required);
  // What the last pass found (daily_limit_status).
  void note_day_stop(std::optional<std::string> status);
  // What the last pass found of each account (pass_accounts).
  void note_worked_accounts(std::vector<WorkedAccount> accounts);
  void note_cycle_accounts(std::vector<ChatEngine::AccountFigures> accounts);
  // A position the terminal does not show may be another account's of the
  // cycle, the connection resting on one account between passes: the
  // error of a `what` ("closed", "changed") asked for it says whose it is.
  void say_whose_position(std::int64_t ticket, const std::string& what, std::string& error) const;
  mutable std::mutex day_stop_mutex_;
  std::optional<std::string> day_stop_status_;
  std::vector<WorkedAccount> worked_accounts_;
  std::vector<ChatEngine::AccountFigures> cycle_accounts_;

  // Whether `text` is news on `topic` of the account `login`: it is unless
  // it is what was said there last. A refusal that stands pass after pass
  // (a pair's day limit, an account's pairs that trade nothing) is said once.
  bool first_saying(std::int64_t login, const std::string& topic, const std::string& text);
  std::mutex said_mutex_;
  // The logins whose registry loss flag stopped their openings, with the day
  // and the day's percentage that raised it.
  std::mutex flagged_days_mutex_;
  std::map<std::int64_t, std::pair<std::string, double>> flagged_days_;
  std::map<std::pair<std::int64_t, std::string>, std::string> said_;

  // The mode decided from the override as it stood at `manual_seen`, set
  // unless a pause or resume has come since (false then); and the log line,
  // the chat's message and the views' callback of a change.
  bool commit_decided_mode(BotMode mode, const std::string& reason, std::uint64_t manual_seen);
  void announce_mode(BotMode old, BotMode mode, const std::string& reason);

  std::shared_ptr<PositionManager> make_position_manager(double equity, const std::string& context);

  // The terminal account to log in to: the engine's account record when it
  // has one, else the settings "mt5_login", "mt5_password", "mt5_server".
  // A registered account's password is the manager's (read again from the
  // secret store when it could not give it before).
  struct TerminalCredentials {
    common::OrderedJson login;  // as given: a number or text
    std::string password;
    std::string server;
    // Why there is no password although the account has one: a locked
    // keyring, a password never kept. No login is tried then.
    std::optional<std::string> missing_password;
  };
  TerminalCredentials terminal_credentials() const;
  std::optional<TerminalCredentials> account_credentials() const;
  // Logs in (or, without credentials, attaches to a demo account) and checks
  // that the terminal is on the expected account; reports and returns false
  // otherwise, with the status "login_failed".
  bool connect_verified(const TerminalCredentials& credentials);
  // Why the password of the registered account `login`@`server` is known to
  // be missing; nothing when the record holds it or no such account is
  // registered.
  std::optional<std::string> missing_password(std::int64_t login, const std::string& server) const;
  // Reports a login that failed or was not tried (`text`: why, for the
  // user) with the status "login_failed"; `reported`: the error went out
  // already. Returns false.
  bool login_failed(const std::string& text, bool reported = false);
  // A login of the multi-account cycle that failed (`failure`: why) or
  // worked (nothing): each new failure is told once, and a failure of the
  // engine's own account (`own`) and its end reach the views as
  // "login_failed" and "connected".
  void note_cycle_login(std::int64_t login, const std::optional<std::string>& failure, bool own);
  // Why the last _switch_mt5_account failed, and the failures told so far by
  // login (trading thread; emptied by start).
  std::string last_switch_failure_;
  std::map<std::int64_t, std::string> told_login_failures_;
  void build_performance_tracker();
  void after_initialize_account_status();
  // start(): the account record's starting equity, the registered accounts
  // switched to trading, the multi-account working state emptied.
  void set_starting_daily_equity(double balance);
  // Start and peak balance (and the account record's starting equity) from
  // the account's balance now, 0 when it cannot be read.
  void reset_day_balances();
  void enable_accounts_for_trading();
  void reset_per_account_state();
  void roll_per_account_day();
  void merge_relay_config(const common::OrderedJson& new_settings);
  class ChatAdapter;
  std::shared_ptr<ChatEngine> make_chat_adapter();
  void set_telegram_relay(std::shared_ptr<HelvoBotClient> client);
  // Builds the adapter the settings ask for, keeps the one there when it
  // already has that configuration, or drops it when they switch it off.
  void _init_pic_adapter();
  // The values the engine takes from its settings when it is built and again
  // when it starts (the warm-up, the scan cooldown, the confirmation count,
  // the stability filter).
  void read_start_values();
  // At each Start: the leverage range, the hedge manager's settings and the
  // signal generator's regime and multi-timeframe switches, from the
  // settings as they stand (the components themselves are built once, when
  // the engine connects).
  void take_start_components();
  std::pair<double, double> current_hedge_confidences(const std::string& pair, double stored_ml, double stored_tech);
  std::vector<std::string> configured_symbols() const;
  std::string startup_warmup_text_;
  // The login call on the terminal. The engine owns it: a call it stopped
  // waiting for is finished before the next login starts (two on one
  // connection would race) and before the engine goes away (a thread left
  // running past the engine would reach freed libraries at exit).
  std::mutex login_mutex_;  // one _init_mt5_with_timeout at a time
  std::thread login_worker_;
  std::shared_ptr<LoginAttempt> login_attempt_;
  void join_login_worker();

  // The steps of a pass on one account that follow its status report; see
  // engine_trading.cpp. Returns a wait when the scan cooldown deferred the
  // scan.
  std::optional<double> _single_account_trading_steps(const std::optional<AccountSnapshot>& account,
                                                      const std::vector<OpenPosition>& positions, double balance);
  // Before a scan: the daily-limit logs and the views' scanning event, each
  // rate-limited.
  void _report_scan_limits(std::size_t open_positions, double balance);
  // The pairs' scanner values for the status report: every pair that one of
  // `traders` (an account and the pairs it trades) trades and that has a
  // tick, in the order first named. A pair shows a cooldown while every
  // account that trades it waits on one (the shortest wait).
  using PairsOfAccount = std::pair<std::int64_t, std::vector<std::string>>;
  std::vector<std::pair<std::string, ScannerSymbolData>> _collect_scanner_values(
      const std::string& error_prefix, const std::vector<PairsOfAccount>& traders);
  // A "running" report's fields that come from the mode, the warm-up and
  // the settings, for a pass over `accounts` accounts.
  RunningStatus running_status_frame(std::size_t accounts) const;
  // Watches the active hedges of the account `login` (the one the
  // connection is on) and closes those whose triggers fire.
  void _monitor_hedges(std::int64_t login, const std::string& error_prefix, bool price_from_bid);
  // Resets the day figures when the UTC date has changed since the last pass.
  void _roll_trading_day_if_needed();

  // ---- the chat-bot client (engine_chatbot.cpp); each call is guarded by
  // its caller
  void relay_send_error_alert(const std::string& error);
  void relay_send_mode_change(const std::string& old_mode, const std::string& new_mode);
  void relay_stop();
  // initialize: starts the client unless one runs, else points it here.
  void start_relay_for_initialize();
  void register_relay_session();

  // One account's turn in the multi-account cycle.
  struct AccountTurn {
    std::int64_t login = 0;
    // Its balance and its positions were read in the turn: a turn without
    // them has no figures to add to a report.
    bool read = false;
    std::vector<OpenPosition> positions;
    double balance = 0.0;
    double equity = 0.0;
    std::optional<AccountDay> day;  // the account's day; nothing while it is not known
    bool traded = false;  // it opened a trade in this turn
    std::optional<std::string> day_stop;  // the day's limit that stops its openings
    // Its own limits as the turn applied them: the pairs it trades, its
    // positions and trades a day.
    std::vector<std::string> pairs;
    int max_positions = 0;
    int max_trades = 0;
    std::optional<AccountSnapshot> snapshot;  // the account as the turn read it
    common::TimePoint read_at{};
  };
  // `cycle_scan` is the cycle's one answer of the scan cooldown: asked by
  // the first turn that may scan, used by every turn of the cycle.
  AccountTurn work_account(AccountConfig& record, bool primary, std::optional<bool>& cycle_scan);
  // Swaps the working fields (last trade times, daily trades, peak balance)
  // in from and out to the account's entries.
  void load_account_state(const std::string& account_id);
  void store_account_state(const std::string& account_id);
  void ensure_position_manager(std::int64_t login, double equity);
  void return_to_primary(std::int64_t login, const std::string& password, const std::string& server);

  // ---- construction-time values
  std::optional<std::string> account_id_;
  std::shared_ptr<AccountConfig> account_config_;
  common::EngineSettings settings_;
  std::shared_ptr<spdlog::logger> logger_;
  // Taken from the settings at construction and at each start (read_start_values).
  double startup_warmup_seconds_ = 0;
  double market_scan_cooldown_seconds_ = 0;
  int multi_bar_confirmation_required_ = 0;
  bool enable_stability_check_ = false;
  int trade_cooldown_minutes_ = 60;

  std::shared_ptr<ChatEngine> chat_adapter_;
  std::recursive_mutex relay_start_mutex_;
  std::shared_ptr<position_intelligence::PICCorvantisAdapter> pic_adapter_;

  // ---- callbacks
  mutable std::mutex callbacks_mutex_;
  std::shared_ptr<const StatusCallback> on_status_change_;
  std::shared_ptr<const TradeCallback> on_trade_;
  std::shared_ptr<const ErrorCallback> on_error_;
  std::shared_ptr<const ModeChangeCallback> on_mode_change_;

  // ---- run state
  std::mutex lifecycle_mutex_;  // start, stop, disconnect: one at a time
  std::atomic<bool> is_running_{false};
  std::atomic<bool> is_connected_{false};
  std::atomic<bool> is_initialized_{false};
  std::atomic<int> settings_version_{0};
  std::mutex reload_mutex_;

  // The trading thread and whether it has finished its loop.
  mutable std::mutex thread_mutex_;
  std::condition_variable thread_cv_;
  std::thread trading_thread_;
  bool thread_finished_ = true;
  std::thread::id trading_thread_id_;
  std::chrono::milliseconds join_timeout_{5000};
  // When the trading thread begins its next pass.
  std::atomic<common::TimePoint> next_pass_at_{common::TimePoint{}};
  bool wait_for_thread(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout);

  // ---- modes
  mutable std::mutex mode_mutex_;
  BotMode current_mode_ = BotMode::STARTING;
  std::optional<BotMode> manual_mode_;
  // One more at every pause and resume: a mode decided from an older
  // override is not applied.
  std::uint64_t manual_changes_ = 0;
  TradingMode trading_mode_ = TradingMode::ML_VALIDATED;
  // Found at the last initialisation: no model file, and what the signals
  // rest on then (signal_source_note).
  enum class ModelFallback { None, Technical, NoSignals };
  std::atomic<ModelFallback> model_fallback_{ModelFallback::None};

  // ---- counters and day figures
  std::atomic<int> consecutive_failures_{0};
  mutable std::mutex last_error_mutex_;
  std::optional<std::string> last_error_;
  // The day's figures as the last report gave them, of the accounts in
  // `of`: the P/L as last read, with its date (it stands while a read of
  // the same accounts fails the same day, never past the day's roll nor for
  // other accounts), and the day's trades.
  mutable std::mutex known_day_mutex_;
  FiguresOf known_day_of_;
  std::optional<AccountDay> known_day_;
  std::optional<long long> known_day_trades_;
  // Keeps `read` as the day's P/L of the accounts `of` and `trades` as their
  // trades of the day (none while they cannot be told); nothing read: the
  // P/L kept, when of the same accounts and of today. Returns the P/L that
  // stands.
  std::optional<AccountDay> keep_day(const FiguresOf& of, const std::optional<AccountDay>& read,
                                     std::optional<long long> trades);
  std::atomic<double> peak_balance_{0.0};
  std::atomic<double> start_balance_{0.0};
  std::atomic<double> current_leverage_{50.0};
  std::optional<std::string> trading_day_;  // UTC date of the day figures, trading thread
  // The accounts of the pass under way (more than one in a multi-account
  // cycle): its trade events say so, and the views name their account.
  std::atomic<std::size_t> pass_accounts_{1};

  // ---- trading-pass state (trading thread)
 public:
  // The time of each account's last reversal of a pair, by (login, pair).
  std::map<std::pair<std::int64_t, std::string>, common::TimePoint> last_reversal_time;
  common::OrderedJson signal_confirmation_tracker = common::OrderedJson::object();
  std::optional<common::TimePoint> startup_time;
  std::optional<common::TimePoint> _last_scan_complete_time;
  std::optional<common::TimePoint> _last_warmup_log;
  // Rate limits of the daily-limit logs and of the scanning event.
  std::optional<common::TimePoint> _last_max_trades_log;
  std::optional<common::TimePoint> _last_max_loss_log;
  std::optional<common::TimePoint> _last_scan_report;
  // The multi-account cycle's working state per account id, emptied by start.
  std::map<std::string, double> _per_account_peak_balance;
  std::map<std::string, std::optional<std::string>> _per_account_day_stop;
  // What the cycle last read of each account, for the passes that do not
  // visit it; emptied by start and at the day's roll.
  std::map<std::string, AccountTurn> _last_turn_of;
  std::optional<std::int64_t> _active_mt5_login;  // the login the cycle last switched to
  // The account a multi-account cycle returns the connection to (0: no cycle
  // runs): between passes an order from a view or the chat is for it.
  std::atomic<std::int64_t> cycle_primary_{0};
  int _mam_sync_counter = 0;
  // The signals of the multi-account cycle under way, by pair and candles:
  // an account handed the very candles an earlier account of the cycle was
  // (on the same server, no tick since) gets that account's signal. The
  // signal is a function of the candles; the pair's regime and prediction
  // history then count one look at the market, not one per account.
  struct CycleSignal {
    std::string symbol;
    std::shared_ptr<const RatesArray> rates;  // held: no other candles take their place
    TradingMode mode;
    std::shared_ptr<const void> generator;  // held, as the candles
    std::optional<EngineSignal> signal;
  };
  // The confirmation gate's answer for a pair on one server: the cycle's
  // one look at that market counts once, whatever the number of accounts.
  struct CycleConfirmation {
    std::string signal_type;
    std::pair<bool, std::string> answer;
  };
  struct CycleSignals {
    std::thread::id owner;
    std::vector<CycleSignal> kept;
    std::map<std::string, CycleConfirmation> confirmations;  // by pair and server
  };
  std::mutex cycle_signals_mutex_;
  std::unique_ptr<CycleSignals> cycle_signals_;

 private:
  // ---- the engine's trading work (trading thread unless said otherwise)
  // Orders filled in the current scan: (pair, broker symbol).
  std::vector<std::pair<std::string, std::string>> scan_fills_;
  // Serialises the trade records (risk validator, failure breaker) between
  // the trading thread and the views' and chat client's closes.
  std::mutex trade_records_mutex_;
  // Positions the engine has seen open, per account login, so that a
  // position the broker closed (stop, target, stop-out) is recorded once;
  // saved across restarts (known_positions.h). The logins whose saved
  // positions this engine has taken over.
  std::map<std::int64_t, KnownPositions> known_positions_;
  std::set<std::int64_t> restored_logins_;
  std::mutex known_positions_mutex_;
  // Saves what is known of the account now (under known_positions_mutex_).
  void save_known(std::int64_t login);
  // Closing deals already in the performance history, per account, so that
  // none is booked twice, by one engine or across restarts; filled from the
  // history when the tracker is built.
  struct RecordedDeals;
  RecordedDeals& recorded_deals();
  std::once_flag recorded_deals_once_;
  std::shared_ptr<RecordedDeals> recorded_deals_;
  void note_recorded_deals(const PerformanceTracker& tracker);
  void note_recorded_deal(std::int64_t login, std::uint64_t deal);

  // ---- the books of each account (engine_books.cpp): filled from the
  // broker's deals at the first look at the account each day (and again at
  // each start), then kept up by the engine's own fills and closes, each
  // deal once.
  friend class OrderRoad;
  BooksRegistry books_;
  std::unique_ptr<OrderRoad> road_;
  // The account the pass works on (0 before any): the one daily_trades()
  // and _daily_limit_reached() speak of.
  std::atomic<std::int64_t> day_login_{0};
  // The position manager whose daily budget takes the account's closes.
  std::shared_ptr<PositionManager> budget_manager_for(std::int64_t login) const;
  // Makes sure the account's day is known in its books; `force` reads it
  // again from the deals. The connection must be held on `login`. False
  // while it is not known: the deals cannot be read, or they come back
  // empty while the program's own records say the day had trades.
  bool open_day_books(mt5::Terminal& terminal, std::int64_t login, bool force = false);
  // The day and the cooldowns both known (each read when it is not).
  bool ensure_books(mt5::Terminal& terminal, std::int64_t login);
  // Why an empty deal history of today cannot be believed, from the
  // program's own records of the account; nothing when none contradicts it.
  std::optional<std::string> empty_day_contradicted(mt5::Terminal& terminal, std::int64_t login);
  // The account's known positions: this engine's, and before its first look
  // at the account those the engine before it saved.
  KnownPositions known_of(std::int64_t login);
  // What the books show they wait for while the closing deals of a known
  // position that the list holds `listed` lots of are not in the history
  // (awaited since `since`; `readable`: its deals could be read).
  static std::string awaited_close_text(const KnownPosition& k, double listed, common::TimePoint since,
                                        bool readable);
  // The known positions that left the list or shrank, against the broker's
  // deals of each: those whose closes are awaited today (by position, with
  // what is awaited), or why the day's read (its deal tickets `day_deals`)
  // cannot be believed. The connection must be held on `login`.
  struct CloseCheck {
    std::map<std::uint64_t, std::string> awaited;
    std::optional<std::string> contradiction;
  };
  CloseCheck check_known_closes(mt5::Terminal& terminal, std::int64_t login, const std::set<std::uint64_t>& day_deals);
 public:
  // Whether the deal history of the account the terminal is on may be
  // believed for its day's start now: not while its books doubt it, nor
  // while a known position of ours left the list (or shrank) and its close
  // is not booked.
  bool day_history_believed(mt5::Terminal& terminal);

 private:
  // daily_trades() from now on speaks of `login`.
  void show_day_of(std::int64_t login);
  // A position of ours opened on `login` today: one more trade of the day,
  // unless it is counted already. The connection must be held on `login`.
  void count_trade_opened(mt5::Terminal& terminal, std::int64_t login, std::uint64_t position);
  // Notes a position just opened among the known ones, so that its close is
  // booked whoever makes it.
  void remember_opened(mt5::Terminal& terminal, std::int64_t login, std::uint64_t position);
  // The account orders must go to from outside a pass: the engine's own, or
  // in a multi-account run the cycle's primary.
  std::optional<std::int64_t> home_login() const;
  // Holds the terminal's connection on the account the work is for: a locked
  // session when the terminal is on it (its login in `login`), else an empty
  // one and `error` says why. Orders sent while it is held reach that account
  // and no other.
  std::unique_lock<std::recursive_mutex> hold_account(mt5::Terminal& terminal, std::string& error,
                                                      std::int64_t* login = nullptr);
  // Books one closing deal of `position` on account `login`: into the
  // performance history unless it is there already, then, when it fell on
  // this day, into the day's figures (the position manager's budget, the
  // risk validator's loss, the failure breaker) unless they hold it. What it
  // books is the trade's money: its own, and on the position's first close
  // the cost of the opening (`position_deals`, the position's deals). The
  // connection must be held on `login`.
  void book_closing_deal(mt5::Terminal& terminal, std::int64_t login, const mt5::TradePosition& position,
                         const mt5::TradeDeal& deal, const std::vector<mt5::TradeDeal>& position_deals);
  // A close the engine did not send (the broker's stop loss, take profit or
  // stop out, or one by hand), said to the feed when it is first booked.
  void report_close_without_engine(const mt5::TradePosition& position, const mt5::TradeDeal& deal, common::Money money);
  // Every closing deal of the position among `deals`, each booked once.
  void book_position_deals(mt5::Terminal& terminal, std::int64_t login, const mt5::TradePosition& position,
                           const std::vector<mt5::TradeDeal>& deals);
  // After a close the engine made: every closing deal of the position booked
  // (this one, and any earlier one whose answer was lost); returns the money
  // this close realised, or nothing when its deal cannot be read yet (the
  // next reconciliation books it from the broker's deals).
  std::optional<double> book_engine_close(mt5::Terminal& terminal, std::int64_t login,
                                          const mt5::TradePosition& position, const mt5::OrderSendResult& result);
  // At the first look at an account: the closes of positions of ours the
  // engine never knew (an order whose answer and record were both lost, a
  // damaged file), back to the account's last record in the performance
  // history, whatever day they fell on.
  void book_unknown_closes(mt5::Terminal& terminal, std::int64_t login);
 public:
  // Records, once, the positions of the account that closed without the
  // engine (stop loss, take profit, stop-out) and notes the open ones.
  void _reconcile_closed_positions(std::int64_t login);

 private:
  // The known positions against the list and the broker's deals: each
  // closing deal booked once, the ones still awaited named in the books,
  // the open ones noted. The connection must be held on `login`.
  void reconcile_positions(mt5::Terminal& terminal, std::int64_t login);

 private:
  // The per-pair cooldowns of the account the terminal is on, into its
  // books, from its opening deals of the last cooldown period; once per
  // account and start (false when the deals cannot be read: asked again).
  bool restore_cooldowns(mt5::Terminal& terminal, std::int64_t login);

  std::atomic<bool> warmup_complete_{false};

  // ---- components
  mutable std::mutex components_mutex_;
  std::shared_ptr<DataFetcher> data_fetcher_;
  std::shared_ptr<SignalGenerator> signal_generator_;
  std::shared_ptr<RiskValidator> risk_validator_;
  std::shared_ptr<NewsFilter> news_filter_;
  std::shared_ptr<CircuitBreaker> circuit_breaker_;
  std::shared_ptr<ConfigManager> config_manager_;
  std::shared_ptr<LeverageOptimizer> leverage_optimizer_;
  std::shared_ptr<HedgeManager> hedge_manager_;
  std::shared_ptr<MultiAccountManager> multi_account_manager_;
  std::shared_ptr<HelvoBotClient> telegram_relay_;
  std::shared_ptr<PerformanceTracker> performance_tracker_;
  EngineModelLoader model_loader_;
  EngineFeatureEngine feature_engine_;
  // One position manager per terminal account, sized from that account's
  // equity, and the login of the engine's own account; under
  // components_mutex_. Every close and every management step uses the
  // manager of the account it acts on: its daily budget and its hard stops
  // belong to that account alone.
  std::map<std::int64_t, std::shared_ptr<PositionManager>> position_managers_;
  std::optional<std::int64_t> own_login_;
  // Each account's hedges, by login (under components_mutex_): a hedge is
  // made, watched and closed on the account of the trade it protects.
  std::map<std::int64_t, std::shared_ptr<HedgeManager>> hedge_books_;
};

// ---------------------------------------------------------------------------
// The engine of the process

// Creates the engine on the first call with `args`; later calls return the
// same engine and only replace the callbacks that `args` gives non-empty.
std::shared_ptr<TradingEngine> get_trading_engine(EngineArgs args = {});
// The engine if one exists, without creating one.
std::shared_ptr<TradingEngine> engine_instance();
// Disconnects and forgets the engine; the next get_trading_engine builds a
// new one.
void reset_trading_engine();

// The engine's logger: level INFO, its lines going to standard error only.
std::shared_ptr<spdlog::logger> setup_logger(const std::string& name);

}  // namespace corvantis::trading

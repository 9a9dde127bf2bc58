#pragma once
// The strategy framework: one strategy object per broker symbol turns that
// symbol's candles into a trade proposal (`TradeSignal`) or nothing.
//
// No program path calls it yet: the engine takes its signals from the
// signal generator (signals/). It is kept, tested and benchmarked, for a
// host that runs per-pair strategies beside the engine (see README.md).
//
// A strategy reads its own candles, tick and account figures from the
// terminal, applies the rules of its kind (`generate_signal`), asks its own
// model manager for a confirming prediction, places stop loss and take
// profit from the average true range, sizes the volume from the account
// balance and returns one proposal. It keeps no files, starts no threads and
// sends no orders; every call runs on the caller's thread.
//
// The module's shared state (the settings ML_CONFIG and REGIME_CONFIG, the
// availability flags and the services a strategy draws on) is set up once by
// `init_base_strategy`, on first use unless start-up or a test calls it
// first. The settings are read key by key at the moment of use, each reader
// giving its own fallback.
#include <spdlog/spdlog.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/common/setting_keys.h"
#include "app/common/settings.h"
#include "app/common/time.h"
#include "app/trading/market/market_regime.h"
#include "app/trading/ml/prediction.h"
#include "app/trading/signals/signal_generator.h"
#include "platform/mt5/terminal.h"
#include "platform/ta/indicators.h"
#include "platform/ta/table.h"

namespace corvantis::trading::strategies {

using OrderedJson = nlohmann::ordered_json;

// The candles of one symbol and timeframe, oldest first, the last row being
// the bar still forming: time index (bar open time in epoch seconds) and the
// columns open, high, low, close, tick_volume, spread, real_volume. Rules add
// their indicator columns to it in place.
using StrategyFrame = ta::Table;

// What every `generate_signal` returns: "buy", "sell" or no action, a
// confidence 0-1 and the reasons in the order they were found. No signal is
// (none, 0.0, an empty list).
struct RuleSignal {
  std::optional<std::string> action;
  double confidence = 0.0;
  std::vector<std::string> reasons;
};

// A strategy's trade proposal.
struct TradeSignal {
  std::string symbol{};     // the broker symbol the strategy was given
  std::string action{};     // "buy" or "sell"
  double confidence = 0.0;  // fraction 0-1
  double entry_price = 0.0;
  double stop_loss = 0.0;
  double take_profit = 0.0;
  double position_size = 0.0;  // lots
  std::vector<std::string> reasons{};
  std::string strategy_name{};
  common::DateTime timestamp{};  // local wall-clock time, no zone
  std::optional<std::string> ml_signal{};
  std::optional<double> ml_confidence{};
  std::optional<std::string> htf_trend{};  // "bullish", "bearish", "neutral"

  // The thirteen fields in order, values unchanged; the timestamp as ISO
  // text without zone (microseconds only when not zero); none as null.
  OrderedJson to_dict() const;
};

// ---------------------------------------------------------------------------
// Services a strategy draws on

// A strategy asks its model manager as the signal generator does
// (PredictionModels). This builds one with (confidence_threshold,
// high_confidence_threshold).
using StrategyModelFactory =
    std::function<std::shared_ptr<PredictionModels>(double confidence_threshold, double high_confidence_threshold)>;

// Where a strategy gets its model manager: the prediction service first, then
// the class the imports service offers.
struct ModelManagerSources {
  // Empty when the prediction service cannot be loaded.
  StrategyModelFactory model_manager_v2;
  // False when the imports service itself cannot be loaded.
  bool imports_service_loadable = true;
  // The class the imports service offers at the moment it is asked; it
  // answers an empty factory when the service found no machine-learning
  // package.
  std::function<StrategyModelFactory()> imports_model_manager;
};

// What the analysis asks of the market-regime analyzer.
class RegimeService {
 public:
  virtual ~RegimeService() = default;
  virtual RegimeState analyze(const StrategyFrame& df, const std::string& pair) = 0;
  virtual TradePermission should_trade(const std::string& pair, const std::string& direction) = 0;
  virtual StrategyAdjustments get_strategy_adjustments(const RegimeState& state) = 0;
};

struct StrategyServices {
  ModelManagerSources model_managers;
  // The shared regime analyzer; empty when the market-regime service cannot
  // be loaded.
  std::function<std::shared_ptr<RegimeService>()> get_regime_analyzer;
  // The stored settings the module starts from.
  nlohmann::json ml_config = {{"min_confidence", 0.6}, {"high_confidence", 0.7}, {"enabled", true}};
  nlohmann::json regime_config = {{"enabled", false}};
};

// The program's own services: the machine-learning package's model manager,
// the imports step's offer and the process-wide regime analyzer.
StrategyServices default_strategy_services();

// The module's state, fixed by its set-up.
struct BaseStrategyModule {
  bool MT5_AVAILABLE = false;        // a terminal client was installed at set-up; nothing reads it
  bool HAS_REGIME_ANALYZER = false;  // the market-regime service could be loaded
  bool REGIME_ENABLED = false;       // REGIME_CONFIG "enabled" and HAS_REGIME_ANALYZER, at set-up
  StrategyServices services;
  std::shared_ptr<common::Settings> ml_config;
  std::shared_ptr<common::Settings> regime_config;
};

// Sets the module up with `services` (the program's own when none are given)
// unless it already is; logs "Market Regime Analyzer not available" at debug
// level when the regime service is missing.
void init_base_strategy(std::optional<StrategyServices> services = std::nullopt);
// The module's state, set up first when needed.
const BaseStrategyModule& base_strategy_module();
// Tests: forget the set-up, so that the next use runs it again.
void reset_base_strategy_module();

common::Settings& ML_CONFIG();
common::Settings& REGIME_CONFIG();

// The keys of ML_CONFIG, with their one default each.
const std::vector<common::OwnSetting>& ML_STRATEGY_SETTINGS();
namespace ml_keys {
extern const common::SettingKey<double> MIN_CONFIDENCE;
extern const common::SettingKey<double> HIGH_CONFIDENCE;
extern const common::SettingKey<bool> ALLOW_ML_ONLY_SIGNALS;
extern const common::SettingKey<double> ML_ONLY_THRESHOLD;
extern const common::SettingKey<bool> REQUIRE_CONFIRMATION;
extern const common::SettingKey<double> ML_STRONG_CONFIRM_BOOST;
extern const common::SettingKey<double> ML_CONFIRM_BOOST;
extern const common::SettingKey<double> ML_HOLD_PENALTY;
extern const common::SettingKey<bool> BLOCK_CONTRADICTIONS;
extern const common::SettingKey<double> CONTRADICTION_THRESHOLD;
extern const common::SettingKey<double> ML_CONTRADICT_PENALTY;
}  // namespace ml_keys

// The keys of REGIME_CONFIG.
const std::vector<common::OwnSetting>& REGIME_STRATEGY_SETTINGS();
namespace regime_keys {
extern const common::SettingKey<bool> ENABLED;
extern const common::SettingKey<bool> APPLY_CONFIDENCE_ADJUSTMENTS;
extern const common::SettingKey<bool> BLOCK_COUNTER_TREND;
extern const common::SettingKey<bool> APPLY_STOP_ADJUSTMENTS;
extern const common::SettingKey<bool> APPLY_SIZE_ADJUSTMENTS;
}  // namespace regime_keys

// ---------------------------------------------------------------------------
// Strategies

// The trading session of a UTC hour, the first match winning: 0-7 "asian",
// 8-15 "london", 16-21 "ny", else "off_hours".
std::string session_of_utc_hour(int hour);

// The base constructor's arguments beside the symbol.
struct StrategyOptions {
  std::optional<int> timeframe{};          // none or 0: the terminal's TIMEFRAME_M15
  double risk_percent = 0.02;              // fraction of the balance risked per trade
  std::optional<double> min_confidence{};  // none: ML_CONFIG "min_confidence" (0.6)
  bool use_ml = true;
};

// How a strategy turns the average true range into its stop and target.
struct StopRule {
  // The price of one pip: a fixed size, or the symbol's point × pip factor.
  std::optional<double> fixed_pip{};
  // With a point-based pip and no symbol record: clamp with this pip size
  // instead of leaving the distance unclamped.
  std::optional<double> pip_without_record{};
  // Limits in pips in place of `min_stop_pips` / `max_stop_pips`.
  std::optional<int> fixed_min_pips{};
  std::optional<int> fixed_max_pips{};
  // An ATR distance that is not a number becomes the largest distance (else
  // the smallest).
  bool missing_distance_to_largest = false;
  // Target = stop distance × this; none: × atr_tp_multiplier / atr_sl_multiplier.
  std::optional<double> reward_ratio{};
};

class BaseStrategy {
 public:
  BaseStrategy(std::string symbol, const StrategyOptions& options);
  virtual ~BaseStrategy() = default;
  BaseStrategy(const BaseStrategy&) = delete;
  BaseStrategy& operator=(const BaseStrategy&) = delete;

  // ---- attributes
  std::string symbol;        // broker symbol, as given
  std::string symbol_clean;  // every ".." removed, upper case: the pair name for models and regime
  int timeframe = mt5::TIMEFRAME_M15;
  double risk_percent = 0.02;
  double min_confidence = 0.6;
  bool use_ml = true;
  std::optional<mt5::SymbolInfo> _symbol_info;
  double _pip_factor = 10.0;
  // Strategy settings; subclasses overwrite them after this constructor.
  std::string strategy_name = "base";
  double atr_sl_multiplier = 2.0;
  double atr_tp_multiplier = 4.0;
  int min_stop_pips = 15;
  int max_stop_pips = 50;
  std::vector<std::string> preferred_sessions{"london", "ny"};

  // ---- market access
  // Reads the symbol record and sets the pip factor: 10 for 5 and 3 digits,
  // 1 for 4 and 2 digits, else unchanged.
  void _init_symbol_info();
  // The strategy's model manager, built on first use; null when `use_ml` is
  // off or no manager can be had (which turns `use_ml` off for good).
  PredictionModels* model_manager();
  std::string get_current_session() const;
  bool is_preferred_session() const;
  // More than 50 rows of the strategy's timeframe, or none.
  std::optional<StrategyFrame> get_data(int bars = 200) const;
  // More than 20 rows of `tf` (none: TIMEFRAME_H1), or none.
  std::optional<StrategyFrame> get_htf_data(std::optional<int> tf = std::nullopt, int bars = 100) const;
  // (bid, ask); (0.0, 0.0) without a tick.
  std::pair<double, double> get_current_price() const;
  double points_to_pips(double points) const { return points / _pip_factor; }
  double pips_to_points(double pips) const { return pips * _pip_factor; }
  // The price of one pip from the symbol record (point × pip factor), or none
  // without a record or with a point that is not a positive number.
  std::optional<double> symbol_pip_size() const;

  // ---- the rules of each strategy
  // Writes the rule's indicator columns into `df` (overwriting columns of the
  // same name), then reads the signal from its last rows.
  virtual RuleSignal generate_signal(StrategyFrame& df) {
    write_indicators(df);
    return read_signal(df);
  }
  virtual void write_indicators(StrategyFrame& df) const = 0;
  // The first setup that fires on the last rows; std::out_of_range when a
  // column the rule reads is missing or the table is too short for it.
  virtual RuleSignal read_signal(const StrategyFrame& df) const = 0;
  virtual double get_stop_loss(const std::string& action, double entry_price, double atr) const = 0;
  virtual double get_take_profit(const std::string& action, double entry_price, double stop_loss) const = 0;

  // ---- the analysis
  // One proposal from the current market, or none.
  std::optional<TradeSignal> analyze();
  struct Prediction {
    std::optional<std::string> signal;  // none when no prediction was made
    double confidence = 0.0;
    ml::MLDetails details;
  };
  Prediction get_ml_prediction(const StrategyFrame& df);
  double calculate_position_size(double entry_price, double stop_loss, double account_balance) const;

  // The ADX and Keltner computations of the rules; a rule whose indicator
  // fails falls back to its stated constants. Tests replace them to see that.
  virtual ta::Adx compute_adx(const StrategyFrame& df) const;
  struct Channel {
    ta::Column upper;
    ta::Column lower;
  };
  virtual Channel compute_keltner(const StrategyFrame& df) const;

 protected:
  // Stop and target of a strategy whose rule is `rule`.
  double stop_loss_by(const StopRule& rule, const std::string& action, double entry_price, double atr) const;
  double take_profit_by(const StopRule& rule, const std::string& action, double entry_price, double stop_loss) const;

 private:
  std::shared_ptr<PredictionModels> _model_manager;
};

// Follows trends: a crossover or alignment of the 10- and 50-bar exponential
// averages with trend strength, a middle RSI and the directional indicators.
class TrendStrategy : public BaseStrategy {
 public:
  explicit TrendStrategy(std::string symbol, const StrategyOptions& options = {});
  void write_indicators(StrategyFrame& df) const override;
  RuleSignal read_signal(const StrategyFrame& df) const override;
  double get_stop_loss(const std::string& action, double entry_price, double atr) const override;
  double get_take_profit(const std::string& action, double entry_price, double stop_loss) const override;
  static const StopRule STOP_RULE;
};

// Trades mean reversion: price at a Bollinger band, RSI at an extreme and the
// stochastic oscillator turning back.
class ReversalStrategy : public BaseStrategy {
 public:
  explicit ReversalStrategy(std::string symbol, const StrategyOptions& options = {});
  void write_indicators(StrategyFrame& df) const override;
  RuleSignal read_signal(const StrategyFrame& df) const override;
  double get_stop_loss(const std::string& action, double entry_price, double atr) const override;
  double get_take_profit(const std::string& action, double entry_price, double stop_loss) const override;
  static const StopRule STOP_RULE;
};

// The terminal's bars as a StrategyFrame.
StrategyFrame strategy_frame(const std::vector<mt5::Rate>& rates);

// Candles of `symbol` from the terminal as a StrategyFrame: none when the
// terminal gives `min_rows` rows or fewer; a failure is logged at error level
// as "<error_prefix><symbol>: <error>" and gives none.
std::optional<StrategyFrame> fetch_strategy_frame(const std::string& symbol, int timeframe, int bars,
                                                  std::size_t min_rows, const char* error_prefix,
                                                  const std::shared_ptr<spdlog::logger>& log);

// The terminal client, or std::runtime_error when none is installed (reading
// a terminal constant or calling the terminal needs it).
mt5::Terminal& require_terminal();

}  // namespace corvantis::trading::strategies

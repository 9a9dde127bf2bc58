#pragma once
// The signal generator: turns the candles of one pair into at most one trade
// signal per trading pass, in one of three trading modes:
//
//   basic         technical scoring of RSI, ADX, MACD and two EMAs;
//   ml_validated  the prediction package's ensemble prediction, or the
//                 file-name model loader's three model types;
//   hybrid        the machine-learning signal first, the technical one when
//                 that is missing or weak (boosted when both agree).
//
// Every mode that finds a direction passes it through the regime step, which
// asks the shared regime analyzer about the pair and scales confidence, lot
// size, stop and target (it blocks a direction only when the user switched
// direction blocking on). The generator also gives hedging a model-side and a
// technical opinion side by side, and the live scanner a quick read-out.
//
// Runs on the engine's trading thread; it takes no lock of its own, and only
// its trading mode may be set from another thread (each signal reads it
// once). Settings
// are read at each call, except "enable_market_regime" and
// "enable_multiframe_validation", taken at construction and again when
// trading starts (take_start_settings).
#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "app/common/settings.h"
#include "app/trading/market/data_fetcher.h"
#include "app/trading/market/market_regime.h"
#include "app/trading/ml/prediction.h"
#include "app/trading/ml/rates_frame.h"
#include "app/trading/signals/feature_engine.h"
#include "app/trading/signals/signal_records.h"

namespace corvantis::trading {

namespace ml {
class ModelManagerV2;
}
class ModelLoader;
class MultiFrameValidator;

// The prediction package's model manager as the generator asks it.
class PredictionModels {
 public:
  virtual ~PredictionModels() = default;
  // Whether it offers the regime-weighted ensemble prediction; without it
  // the single-model prediction is asked.
  virtual bool offers_ensemble_prediction() const = 0;
  virtual ml::MLPrediction get_ensemble_prediction(const std::string& pair, const ml::RatesFrame& df) = 0;
  // The ensemble prediction when the bars cannot change it (a pair without
  // models), so that no candle table is built for it; absent otherwise.
  virtual std::optional<ml::MLPrediction> ensemble_answer_without_bars(const std::string& /*pair*/) {
    return std::nullopt;
  }
  virtual ml::MLPrediction predict(const std::string& pair, const ml::RatesFrame& df) = 0;
};

// The package's model manager behind that interface.
std::shared_ptr<PredictionModels> prediction_models(std::shared_ptr<ml::ModelManagerV2> manager);

// The engine's model object: the prediction package's model manager, or the
// file-name model loader.
using ModelObject = std::variant<std::shared_ptr<PredictionModels>, std::shared_ptr<ModelLoader>>;

// Whether the model object is the prediction package's model manager (and
// not the file-name model loader); decides once which model path the
// machine-learning and hybrid modes take.
bool _is_quandro_model_manager(const ModelObject& model_loader);

// The candle table the prediction package reads: open, high, low, close,
// volume (tick volume) and spread_points, indexed by bar time. Nothing, with
// an error logged, when it cannot be built.
std::optional<ml::RatesFrame> _mt5_rates_to_dataframe(const RatesArray& rates);

// What the regime step returns: the direction (none when the regime blocks
// it), the confidence (percent), the stop and target prices, and the regime
// state and adjustments that were applied.
struct RegimeStepResult {
  std::optional<SignalType> signal_type;
  double confidence = 0.0;
  double stop_loss = 0.0;
  double take_profit = 0.0;
  RegimeState regime_state;
  StrategyAdjustments adjustments;
};

// The regime step once the analyzer has answered: `regime_state` and
// `adjustments` of the pair, `allowed` from should_trade, the analyzer's
// safeguards. Never blocks unless the adjustments ask for direction blocking;
// floors the confidence and lot-size reductions; scales the stop and target
// distances, placing them on the correct side of the entry for the
// direction. `confidence` is updated as the steps go, so a caller that
// catches a failure knows how far it got.
RegimeStepResult adjust_signal_for_regime(const std::string& symbol, SignalType signal_type, double& confidence,
                                          double stop_loss, double take_profit, double entry_price,
                                          RegimeState regime_state, StrategyAdjustments adjustments, bool allowed,
                                          const SafeguardsConfig& safeguards);

// ---- the decisions of the modes, apart from how their inputs are found

// Newest-bar values that the basic scoring reads.
struct BasicIndicators {
  double rsi = 50.0;
  double adx = 25.0;
  double macd_line = 0.0;
  double macd_signal = 0.0;
  double macd_hist = 0.0;
  double price = 0.0;
  double ema20 = 0.0;
  double ema50 = 0.0;
};

// Points and reasons of each side.
struct BasicScores {
  int buy_score = 0;
  int sell_score = 0;
  std::vector<std::string> reasons;  // buy side
  std::vector<std::string> sell_reasons;
};

// The point tables of RSI, ADX against EMA20, MACD and the EMA alignment.
BasicScores score_basic_signal(const BasicIndicators& in);
// BUY or SELL with its confidence (the score, at most 95) when that side
// has 50 points and more than 15 over the other; nothing otherwise.
std::optional<std::pair<SignalType, int>> decide_basic_signal(int buy_score, int sell_score);

// The vote of RSI extremes (30/70), the MACD line against its signal line
// and the Bollinger position (+-1.5): the majority's direction, with 90, 65,
// 40 or 25 for the size of the largest vote count.
std::pair<SignalType, double> tally_technical_votes(double rsi, double macd_line, double signal_line,
                                                    double bb_position);

// The hybrid choice: the machine-learning signal when its confidence reaches
// `ml_threshold` (percent); else the technical signal from `basic` (only
// then computed) when it reaches `basic_threshold`, boosted by
// min(10, 0.2 x the ML confidence), at most 95, when a machine-learning
// signal agrees with its direction; else nothing.
std::optional<TradeSignal> choose_hybrid_signal(const std::string& symbol, std::optional<TradeSignal> ml_signal,
                                                const std::function<std::optional<TradeSignal>()>& basic,
                                                double ml_threshold, double basic_threshold);

// The indicator set a mode reads: one already made, or one made by
// `make(names)` at the first read. The machine-learning and basic modes read
// it only for a signal that gets its stops, so for most pairs of most passes
// it is never computed, and the machine-learning mode reads the ATR alone,
// made by `make({"ATR"})` (each indicator of a set is computed by itself).
// A given set is only pointed to: it must outlive the call it is handed to.
// One signal's call reads it, on one thread.
class IndicatorSource {
 public:
  using Maker = std::function<IndicatorSet(const std::vector<std::string>& names)>;
  IndicatorSource() = default;  // the empty set
  IndicatorSource(const IndicatorSet& set) : given_(&set) {}  // NOLINT: a set stands for itself
  IndicatorSource(std::vector<std::string> names, Maker make) : names_(std::move(names)), make_(std::move(make)) {}

  const IndicatorSet& get() const;
  // The set's ATR; computed alone while the set is not made.
  std::optional<double> atr() const;

 private:
  const IndicatorSet* given_ = nullptr;
  std::vector<std::string> names_;
  Maker make_;
  mutable std::optional<IndicatorSet> made_;
  mutable std::optional<std::optional<double>> atr_;
};

// The stop-loss and take-profit multiples of the ATR.
struct AtrMultipliers {
  double sl = 2.0;
  double tp = 3.0;
  std::string sl_text = "2.0";  // as the settings give them, for log lines
  std::string tp_text = "3.0";
};

class SignalGenerator {
 public:
  // Builds the multi-timeframe validator and takes the process-wide regime
  // analyzer (created by the first generator with `settings`). A null
  // `settings` gives the generator an empty map of its own. Failures of the
  // analyzer or the validator reach the caller.
  SignalGenerator(ModelObject model_loader, std::shared_ptr<const placeholder::FeatureEngine> feature_engine,
                  std::shared_ptr<DataFetcher> data_fetcher, common::EngineSettings settings = nullptr);
  ~SignalGenerator();

  SignalGenerator(const SignalGenerator&) = delete;
  SignalGenerator& operator=(const SignalGenerator&) = delete;

  // ---- trading mode
  TradingMode trading_mode() const noexcept { return _trading_mode.load(); }
  // "sl_atr_multiplier" (2.0) and "tp_atr_multiplier" (3.0), the smaller one
  // for the stop; a take-profit multiple not above the stop-loss one is
  // warned about with `tag` and `symbol` (and `suffix` after "SWAPPING").
  AtrMultipliers atr_multipliers(const std::string& tag, const std::string& symbol,
                                 const std::string& suffix) const;
  void set_trading_mode(TradingMode mode);
  // A mode's value text, exact ("hybrid"); any other text logs a warning and
  // sets ML_VALIDATED.
  void set_trading_mode(std::string_view mode);

  // ---- signals
  // Absent (no trade), a signal, or a rejected signal that must not be
  // traded. Fewer than 20 candles give absent.
  std::optional<TradeSignal> generate_signal(const std::string& symbol, const RatesArray& rates,
                                             const IndicatorSource& indicators = {});
  std::optional<TradeSignal> generate_signal(const std::string& symbol, const std::optional<RatesArray>& rates,
                                             const IndicatorSource& indicators = {});
  // The signal of the current mode (NEUTRAL 0.0 when there is none; a
  // rejected record counts) beside the technical vote.
  DualSignals generate_dual_signals(const std::string& symbol, const RatesArray& rates,
                                    const IndicatorSource& indicators = {});
  // The live scanner's read-out from 50 fresh M15 candles; absent with fewer
  // than 20 or on any failure.
  std::optional<QuickIndicators> get_quick_indicators(const std::string& symbol);

  // ---- regime read-outs (failures reach the caller)
  std::optional<RegimeState> get_current_regime(const std::string& symbol) const;
  common::OrderedJson get_regime_summary(const std::string& symbol = "") const;

  // ---- mode functions
  std::optional<TradeSignal> _generate_signal_basic(const std::string& symbol, const RatesArray& rates,
                                                    const IndicatorSource& indicators, double current_price);
  std::optional<TradeSignal> _generate_signal_quandro(const std::string& symbol, const RatesArray& rates,
                                                      const IndicatorSource& indicators, double current_price);
  std::optional<TradeSignal> _generate_signal_placeholder(const std::string& symbol, const RatesArray& rates,
                                                          const IndicatorSource& indicators, double current_price);
  std::optional<TradeSignal> _generate_signal_hybrid(const std::string& symbol, const RatesArray& rates,
                                                     const IndicatorSource& indicators, double current_price);
  // The three-indicator vote (RSI extremes, MACD, Bollinger position):
  // (direction, 90/65/40/25), or (NEUTRAL, 0.0) for fewer than 30 candles.
  std::pair<SignalType, double> _generate_technical_signal(const std::string& symbol, const RatesArray& rates,
                                                           const IndicatorSource& indicators = {});

  // The regime step for candles as the terminal gives them, or as a table.
  RegimeStepResult _apply_regime_adjustments(const std::string& symbol, SignalType signal_type, double confidence,
                                             double stop_loss, double take_profit, double entry_price,
                                             const RatesArray& rates);
  RegimeStepResult _apply_regime_adjustments(const std::string& symbol, SignalType signal_type, double confidence,
                                             double stop_loss, double take_profit, double entry_price,
                                             const ml::RatesFrame& df);
  RegimeStepResult _apply_regime_adjustments(const std::string& symbol, SignalType signal_type, double confidence,
                                             double stop_loss, double take_profit, double entry_price,
                                             const std::shared_ptr<const ml::RatesFrame>& df);

  // ---- the generator's own indicator variants
  // RSI from simple means of the last `period` gains and losses (no Wilder
  // smoothing); 50 for fewer than period + 1 closes.
  static double _calculate_rsi(std::span<const double> closes, std::size_t period = 14);
  // One directional-movement index over the last `period` bars, no
  // smoothing; 25 for short input, no directional movement or a failure.
  static double _calculate_adx(std::span<const double> highs, std::span<const double> lows,
                               std::span<const double> closes, std::size_t period = 14);
  // (line, signal, histogram) with the line EMA12 - EMA26 and the signal
  // 0.9 times the line; zeros for fewer than 26 closes.
  static std::tuple<double, double, double> _calculate_macd(std::span<const double> closes);
  // EMA seeded with the mean of the first `period` values; the values from
  // index period - 1 on. Fewer values: one value, their mean.
  static std::vector<double> _ema(std::span<const double> data, std::size_t period);
  // (newest close - SMA) / (std_dev x population deviation) of the last
  // `period` closes; 0 for short input or no deviation.
  static double _calculate_bollinger_band_position(std::span<const double> closes, std::size_t period = 20,
                                                   double std_dev = 2);

  // ---- state
  const ModelObject& models() const noexcept { return models_; }
  const std::shared_ptr<const placeholder::FeatureEngine>& features_engine() const noexcept {
    return features_engine_;
  }
  const std::shared_ptr<DataFetcher>& data() const noexcept { return data_; }
  const common::EngineSettings& settings() const noexcept { return settings_; }
  bool using_quandro_ml() const noexcept { return using_quandro_ml_; }
  // Takes "enable_market_regime" and "enable_multiframe_validation" anew;
  // called by the engine's Start, while no pass runs.
  void take_start_settings();
  bool regime_enabled() const noexcept { return regime_enabled_; }
  bool multiframe_enabled() const noexcept { return multiframe_enabled_; }
  const std::shared_ptr<MarketRegimeAnalyzer>& regime_analyzer() const noexcept { return regime_analyzer_; }
  const std::shared_ptr<MultiFrameValidator>& multiframe_validator() const noexcept {
    return multiframe_validator_;
  }
  // NEUTRAL outcomes of the model-loader path per pair.
  const std::map<std::string, long long>& _neutral_log_count() const noexcept { return neutral_log_count_; }

 private:
  std::optional<TradeSignal> dispatch(const std::string& symbol, const RatesArray& rates,
                                      const IndicatorSource& indicators);
  template <class Candles>
  RegimeStepResult regime_step(const std::string& symbol, SignalType signal_type, double confidence,
                               double stop_loss, double take_profit, double entry_price, const Candles& candles);
  // A signal from the regime step's direction, confidence, prices, regime
  // and adjustments.
  static TradeSignal make_signal(const std::string& symbol, const RegimeStepResult& step, double entry_price,
                                 std::string reasoning, double original_confidence);

  ModelObject models_;
  std::shared_ptr<const placeholder::FeatureEngine> features_engine_;
  std::shared_ptr<DataFetcher> data_;
  common::EngineSettings settings_;
  // Set from a view's thread while a pass reads it.
  std::atomic<TradingMode> _trading_mode{TradingMode::ML_VALIDATED};
  bool using_quandro_ml_ = false;
  std::shared_ptr<MarketRegimeAnalyzer> regime_analyzer_;
  std::atomic<bool> regime_enabled_{false};  // read from the settings as the generator is built
  std::shared_ptr<MultiFrameValidator> multiframe_validator_;
  std::atomic<bool> multiframe_enabled_{false};  // the same
  std::map<std::string, long long> neutral_log_count_;
};

}  // namespace corvantis::trading

// Construction, trading mode, dispatch, the dual signals, the regime step
// and the regime read-outs of the signal generator.
#include "app/common/log_args.h"
#include "app/trading/signals/signal_generator.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "app/trading/market/multiframe_validator.h"
#include "app/trading/signals/model_loader.h"
#include "app/common/setting_keys.h"
#include "app/trading/signals/signal_support.h"

namespace corvantis::trading {

using signal_detail::fixed;
using signal_detail::logger;

// The null test matters: the variant can hold the package alternative with an empty pointer, and
// that must count as no package so that dispatch never picks the package path with nothing behind
// it.
bool _is_quandro_model_manager(const ModelObject& model_loader) {
  const auto* package = std::get_if<std::shared_ptr<PredictionModels>>(&model_loader);
  return package && *package;
}

SignalGenerator::SignalGenerator(ModelObject model_loader,
                                 std::shared_ptr<const placeholder::FeatureEngine> feature_engine,
                                 std::shared_ptr<DataFetcher> data_fetcher, common::EngineSettings settings)
    : models_(std::move(model_loader)),
      features_engine_(std::move(feature_engine)),
      data_(std::move(data_fetcher)),
      // The engine's own map is kept even when it is still empty, so that
      // settings merged into it later reach the mode functions.
      settings_(settings ? settings : common::make_settings()) {
  // Asks models_ rather than model_loader, which the initializer list has already moved from. The
  // answer is stored once here, and dispatch relies on it for every later ML_VALIDATED signal.
  using_quandro_ml_ = _is_quandro_model_manager(models_);
  regime_analyzer_ = get_regime_analyzer(settings);
  regime_enabled_ = signal_detail::flag_setting(*settings_, common::keys::ENABLE_MARKET_REGIME);
  // data_ and features_engine_ are passed because the constructor parameters of the same objects
  // were moved into these members and are empty by now.
  multiframe_validator_ = std::make_shared<MultiFrameValidator>(data_, features_engine_, settings);
  multiframe_enabled_ = signal_detail::flag_setting(*settings_, common::keys::ENABLE_MULTIFRAME_VALIDATION);

  if (using_quandro_ml_)
    logger()->info("[ML] SignalGenerator: Using REAL quandro ModelManager (3-model ensemble)");
  else
    logger()->info("[WARN] SignalGenerator: Using PLACEHOLDER ModelLoader");
  if (multiframe_enabled_)
    logger()->info("[MULTIFRAME] SignalGenerator: Multi-frame validation ENABLED");
  else
    logger()->info("[MULTIFRAME] SignalGenerator: Multi-frame validation DISABLED (default)");
}

SignalGenerator::~SignalGenerator() = default;

// Re-reads the two switches that the constructor stored, so a change made in the settings map
// after construction takes effect at the next start. The regime switch needs only its flag
// replaced, since regime_step tests it on each call, while the multi-frame switch may need a new
// validator.
void SignalGenerator::take_start_settings() {
  regime_enabled_ = signal_detail::flag_setting(*settings_, common::keys::ENABLE_MARKET_REGIME);
  const bool multiframe = signal_detail::flag_setting(*settings_, common::keys::ENABLE_MULTIFRAME_VALIDATION);
  // The validator takes the switch when it is built.
  if (multiframe != multiframe_enabled_)
    multiframe_validator_ = std::make_shared<MultiFrameValidator>(data_, features_engine_, settings_);
  // Stored only after the comparison above, which needs the previous value to notice a change.
  multiframe_enabled_ = multiframe;
}

void SignalGenerator::set_trading_mode(TradingMode mode) {
  _trading_mode = mode;
  logger()->info("[INFO] SignalGenerator: Trading mode set to {}", to_string(mode));
}

void SignalGenerator::set_trading_mode(std::string_view mode) {
  auto parsed = parse_trading_mode(mode);
  if (!parsed) {
    logger()->warn("Invalid trading mode '{}', using ML_VALIDATED", mode);
    parsed = TradingMode::ML_VALIDATED;
  }
  // Hands over to the enum overload, so a parsed mode and the fallback are stored and logged in
  // the same way.
  set_trading_mode(*parsed);
}

// ---------------------------------------------------------------------------
// Dispatch

const IndicatorSet& IndicatorSource::get() const {
  // A given set wins over everything else. Otherwise the maker runs at most once with the full
  // name list and its result stays in made_, so the returned reference is valid only as long as
  // this source, or the given set, lives. Without a maker the result is an empty set.
  if (given_) return *given_;
  if (!made_) made_ = make_ ? make_(names_) : IndicatorSet{};
  return *made_;
}

std::optional<double> IndicatorSource::atr() const {
  // With a given set, an already made one, or no maker at all, get() costs no new computation, so
  // the ATR is simply read from there.
  if (given_ || made_ || !make_) return get().atr;
  // The two optional layers mean different things: the outer one says whether the ATR was already
  // asked for, the inner one whether there is a value. An ATR that came back absent is therefore
  // remembered too and not computed again.
  if (!atr_) {
    // A name list without "ATR" gives an absent value and does not run the maker, so this shortcut
    // offers no indicator that the caller did not request.
    const bool named = std::find(names_.begin(), names_.end(), "ATR") != names_.end();
    atr_ = named ? make_({"ATR"}).atr : std::nullopt;
  }
  return *atr_;
}

std::optional<TradeSignal> SignalGenerator::generate_signal(const std::string& symbol,
                                                            const std::optional<RatesArray>& rates,
                                                            const IndicatorSource& indicators) {
  if (!rates) {
    logger()->debug("{}: Insufficient rates data ({})", symbol, common::py_none());
    return std::nullopt;
  }
  // Dereferencing selects the RatesArray overload, which does the length check and the error
  // handling; this is not a call back into the same function.
  return generate_signal(symbol, *rates, indicators);
}

std::optional<TradeSignal> SignalGenerator::generate_signal(const std::string& symbol, const RatesArray& rates,
                                                            const IndicatorSource& indicators) {
  // This minimum also protects dispatch, which takes the last candle without testing for an empty
  // array. Exactly 20 candles pass.
  if (rates.size() < 20) {
    logger()->debug("{}: Insufficient rates data ({})", symbol, rates.size());
    return std::nullopt;
  }
  // A standard exception from a mode function ends here as "no signal", so a failure on one pair
  // does not reach the caller. Code that needs to tell a failure from a quiet market has only the
  // log to go by.
  try {
    return dispatch(symbol, rates, indicators);
  } catch (const std::exception& e) {
    logger()->error("Error generating signal for {}: {}", symbol, e.what());
    logger()->error(ml::exception_trace(e));
    return std::nullopt;
  }
}

std::optional<TradeSignal> SignalGenerator::dispatch(const std::string& symbol, const RatesArray& rates,
                                                     const IndicatorSource& indicators) {
  // The entry price is the close of the last element, so the candles must be ordered oldest first.
  const double current_price = rates.back().close;
  const TradingMode mode = trading_mode();  // one mode for the whole signal
  logger()->debug("{}: generate_signal called, mode={}, price={}, using_quandro_ml={}", symbol, to_string(mode),
                  common::fixed_arg(current_price, 5), common::py_bool(using_quandro_ml_));
  switch (mode) {
    case TradingMode::BASIC:
      logger()->debug("{}: Using BASIC mode (technical indicators only)", symbol);
      return _generate_signal_basic(symbol, rates, indicators, current_price);
    case TradingMode::HYBRID:
      logger()->debug("{}: Using HYBRID mode", symbol);
      return _generate_signal_hybrid(symbol, rates, indicators, current_price);
    // ML_VALIDATED leaves the switch instead of returning, because its path still depends on which
    // kind of model object the generator was built with.
    case TradingMode::ML_VALIDATED:
      break;
  }
  if (using_quandro_ml_) {
    logger()->debug("{}: Using ML_VALIDATED mode with quandro ML", symbol);
    return _generate_signal_quandro(symbol, rates, indicators, current_price);
  }
  logger()->debug("{}: Using ML_VALIDATED mode with placeholder ML", symbol);
  return _generate_signal_placeholder(symbol, rates, indicators, current_price);
}

DualSignals SignalGenerator::generate_dual_signals(const std::string& symbol, const RatesArray& rates,
                                                   const IndicatorSource& indicators) {
  try {
    DualSignals dual;
    // generate_signal handles its own standard exceptions, so a failing mode leaves the model side
    // at its defaults and the technical vote is still taken.
    if (auto signal = generate_signal(symbol, rates, indicators)) {
      dual.ml_signal = signal->signal_type;
      dual.ml_confidence = signal->confidence;
    }
    std::tie(dual.tech_signal, dual.tech_confidence) = _generate_technical_signal(symbol, rates, indicators);
    logger()->debug("[DUAL SIGNALS] {}: ML={}({}%) Tech={}({}%)", symbol, to_string(dual.ml_signal),
                    common::fixed_arg(dual.ml_confidence, 0), to_string(dual.tech_signal), common::fixed_arg(dual.tech_confidence, 0));
    return dual;
  } catch (const std::exception& e) {
    logger()->error("Error in generate_dual_signals for {}: {}", symbol, e.what());
    // Reached when the technical vote throws, for example. A fresh record is returned, so a
    // model-side signal already found is dropped as well and the caller never sees a half-filled
    // pair.
    return DualSignals{};
  }
}

// ---------------------------------------------------------------------------
// Regime step

RegimeStepResult adjust_signal_for_regime(const std::string& symbol, SignalType signal_type, double& confidence,
                                          double stop_loss, double take_profit, double entry_price,
                                          RegimeState regime_state, StrategyAdjustments adjustments, bool allowed,
                                          const SafeguardsConfig& safeguards) {
  const char* regime = to_string(regime_state.regime);
  // Whatever is not BUY is handled as a sell, here and in the price step below, so callers must
  // settle on a direction before calling.
  const std::string direction = signal_type == SignalType::BUY ? "buy" : "sell";

  if (!allowed && adjustments.direction_blocking_enabled) {
    logger()->info("[BLOCKED] {}: {} blocked in {} regime", symbol, signal_detail::upper(direction), regime);
    // A blocked direction returns early with confidence, stop and target as they came in. The
    // empty signal type is what marks the block; make_signal turns it into NEUTRAL.
    return {std::nullopt, confidence, stop_loss, take_profit, regime_state, std::move(adjustments)};
  }
  if (!allowed) {
    if (safeguards.allow_counter_trend_trades) {
      logger()->debug("[REGIME] {}: {} not preferred in {} but allowed by safeguard", symbol, direction, regime);
    } else {
      // This cut comes before original_confidence is taken, so the cap on reductions below does
      // not undo it: a counter-trend 80 becomes 60, and the cap is then measured from 60.
      confidence *= 0.75;
      logger()->debug("[REGIME] {}: Counter-trend {} - confidence reduced to {}%", symbol, direction,
                      common::fixed_arg(confidence, 0));
    }
  }

  const double original_confidence = confidence;
  confidence *= adjustments.confidence_multiplier;
  // The floor is a share of the confidence, not a number of points. With 60, a multiplier of 0.5
  // and a maximum reduction of 0.3, the product 30 is below 60 x 0.7 = 42, so 42 is kept.
  // Multipliers above 1 are not limited here.
  const double min_allowed_conf = original_confidence * (1.0 - safeguards.max_confidence_reduction);
  if (confidence < min_allowed_conf) {
    confidence = min_allowed_conf;
    logger()->debug("[SAFEGUARD] {}: Confidence reduction capped - {}% -> {}%", symbol,
                    common::fixed_arg(original_confidence, 0), common::fixed_arg(confidence, 0));
  }

  // The same idea for the lot size, where the multiplier itself is floored: a maximum reduction of
  // 0.5 turns a multiplier of 0.3 into 0.5 and leaves 0.8 alone.
  const double size_floor = 1.0 - safeguards.max_size_reduction;
  double size_multiplier = adjustments.position_size_multiplier;
  if (size_multiplier < size_floor) {
    const double capped = std::max(size_multiplier, size_floor);
    logger()->debug("[SAFEGUARD] {}: Size reduction capped - {} -> {}", symbol, common::fixed_arg(size_multiplier, 2),
                    common::fixed_arg(capped, 2));
    size_multiplier = capped;
  }
  // Written back into the adjustments because make_signal takes both the size multiplier and the
  // exported adjustments from there; both must show the capped value.
  adjustments.position_size_multiplier = size_multiplier;

  // An override of zero counts as not set. The override is a fraction while confidence is a
  // percentage, so 0.65 is compared as 65. Falling short is only logged and changes nothing in the
  // result.
  if (adjustments.min_confidence_override && *adjustments.min_confidence_override != 0.0) {
    const double min_conf_pct = *adjustments.min_confidence_override * 100.0;
    if (confidence < min_conf_pct)
      logger()->debug("[REGIME] {}: Conf {}% below preferred min {}%, but trade still allowed (low risk)", symbol,
                      common::fixed_arg(confidence, 0), common::fixed_arg(min_conf_pct, 0));
  }

  // Distances, not signed offsets: whichever side the caller put the prices
  // on, a buy's stop ends below the entry and its target above it.
  const double sl_distance = std::abs(entry_price - stop_loss) * adjustments.stop_loss_multiplier;
  const double tp_distance = std::abs(take_profit - entry_price) * adjustments.take_profit_multiplier;
  const bool buy = signal_type == SignalType::BUY;
  // For a buy at 1.1000 with its stop at 1.0950 and a stop multiplier of 1.5, the distance 0.0050
  // grows to 0.0075 and the stop moves to 1.0925. A sell with the same distance gets 1.1075.
  const double adjusted_sl = buy ? entry_price - sl_distance : entry_price + sl_distance;
  const double adjusted_tp = buy ? entry_price + tp_distance : entry_price - tp_distance;
  logger()->debug("📊 {}: SL {} -> {}, TP {} -> {}", symbol, common::fixed_arg(stop_loss, 5), common::fixed_arg(adjusted_sl, 5),
                  common::fixed_arg(take_profit, 5), common::fixed_arg(adjusted_tp, 5));
  return {signal_type, confidence, adjusted_sl, adjusted_tp, regime_state, std::move(adjustments)};
}

// Shared body of the three _apply_regime_adjustments overloads, which differ only in the candle
// type passed to the analyzer. It gathers the analyzer's answers and leaves the arithmetic to
// adjust_signal_for_regime.
template <class Candles>
RegimeStepResult SignalGenerator::regime_step(const std::string& symbol, SignalType signal_type, double confidence,
                                              double stop_loss, double take_profit, double entry_price,
                                              const Candles& candles) {
  // With the switch off the inputs pass through unchanged, beside a default regime state and
  // default adjustments.
  if (!regime_enabled_) return {signal_type, confidence, stop_loss, take_profit, RegimeState{}, StrategyAdjustments{}};
  try {
    RegimeState state = regime_analyzer_->analyze(candles, symbol);
    StrategyAdjustments adjustments = regime_analyzer_->get_strategy_adjustments(state);
    logger()->debug("[REGIME] {} regime: {} (conf: {})", symbol, to_string(state.regime),
                    common::fixed_arg(state.confidence, 2));
    // should_trade receives only the pair and the direction, not the candles or the state, so it
    // is asked after analyze has handled this pair's candles.
    const bool allowed =
        regime_analyzer_->should_trade(symbol, signal_type == SignalType::BUY ? "buy" : "sell").allowed;
    return adjust_signal_for_regime(symbol, signal_type, confidence, stop_loss, take_profit, entry_price,
                                    state, std::move(adjustments), allowed,
                                    regime_analyzer_->safeguards());
  } catch (const std::exception& e) {
    logger()->error("Error applying regime adjustments for {}: {}", symbol, e.what());
    // A failure does not block the trade: the direction stays, with the original stop and target.
    // The confidence may already be partly scaled, because adjust_signal_for_regime changes this
    // function's own copy through a reference.
    return {signal_type, confidence, stop_loss, take_profit, RegimeState{}, StrategyAdjustments{}};
  }
}

RegimeStepResult SignalGenerator::_apply_regime_adjustments(const std::string& symbol, SignalType signal_type,
                                                            double confidence, double stop_loss,
                                                            double take_profit, double entry_price,
                                                            const RatesArray& rates) {
  return regime_step(symbol, signal_type, confidence, stop_loss, take_profit, entry_price, rates);
}

RegimeStepResult SignalGenerator::_apply_regime_adjustments(const std::string& symbol, SignalType signal_type,
                                                            double confidence, double stop_loss,
                                                            double take_profit, double entry_price,
                                                            const ml::RatesFrame& df) {
  return regime_step(symbol, signal_type, confidence, stop_loss, take_profit, entry_price, df);
}

RegimeStepResult SignalGenerator::_apply_regime_adjustments(const std::string& symbol, SignalType signal_type,
                                                            double confidence, double stop_loss,
                                                            double take_profit, double entry_price,
                                                            const std::shared_ptr<const ml::RatesFrame>& df) {
  // The pointer itself is forwarded, not the table behind it, so the analyzer's handling of a
  // shared table is the one chosen.
  return regime_step(symbol, signal_type, confidence, stop_loss, take_profit, entry_price, df);
}

AtrMultipliers SignalGenerator::atr_multipliers(const std::string& tag, const std::string& symbol,
                                                const std::string& suffix) const {
  auto sl = signal_detail::number_setting(*settings_, common::keys::SL_ATR_MULTIPLIER);
  auto tp = signal_detail::number_setting(*settings_, common::keys::TP_ATR_MULTIPLIER);
  if (tp.value <= sl.value) {
    logger()->warn("[{}] {}: TP multiplier ({}) <= SL multiplier ({}) - SWAPPING{}", tag, symbol, tp.text, sl.text,
                   suffix);
    // Whole settings are exchanged, so each log text stays with its number: a stop of 3.0 and a
    // target of 2.0 come back as 2.0 and 3.0. Equal multiples trigger the warning but remain as
    // they are.
    if (tp.value < sl.value) std::swap(sl, tp);
  }
  return {sl.value, tp.value, sl.text, tp.text};
}

TradeSignal SignalGenerator::make_signal(const std::string& symbol, const RegimeStepResult& step,
                                         double entry_price, std::string reasoning, double original_confidence) {
  TradeSignal signal;
  signal.symbol = symbol;
  // A blocked step has no direction and becomes NEUTRAL here, so callers that need to treat a
  // block differently must test the step before building the signal.
  signal.signal_type = step.signal_type.value_or(SignalType::NEUTRAL);
  signal.confidence = step.confidence;
  signal.entry_price = entry_price;
  signal.stop_loss = step.stop_loss;
  signal.take_profit = step.take_profit;
  signal.reasoning = std::move(reasoning);
  signal.regime = to_string(step.regime_state.regime);
  signal.regime_adjustments = step.adjustments.to_dict();
  // Kept beside the adjusted confidence so a reader of the signal can see how much the regime step
  // changed it; the caller must pass the value from before that step.
  signal.original_confidence = original_confidence;
  signal.position_size_multiplier = step.adjustments.position_size_multiplier;
  return signal;
}

// ---------------------------------------------------------------------------
// Regime read-outs

std::optional<RegimeState> SignalGenerator::get_current_regime(const std::string& symbol) const {
  // The pair is upper-cased before the lookup, so "eurusd" and "EURUSD" ask for the same entry.
  return regime_analyzer_->current_regime(signal_detail::upper(symbol));
}

common::OrderedJson SignalGenerator::get_regime_summary(const std::string& symbol) const {
  return regime_analyzer_->get_regime_summary(symbol);
}

}  // namespace corvantis::trading

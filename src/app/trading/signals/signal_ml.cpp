// The machine-learning side of the signal generator: the prediction
// package's ensemble signal, the file-name model loader's signal and the
// hybrid mode.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/common/log_args.h"
#include "app/common/pytext.h"
#include "app/trading/market/multiframe_validator.h"
#include "app/trading/ml/model_manager_v2.h"
#include "app/trading/signals/model_loader.h"
#include "app/trading/signals/signal_generator.h"
#include "app/common/setting_keys.h"
#include "app/trading/signals/signal_support.h"

namespace corvantis::trading {

using signal_detail::fixed;
using signal_detail::logger;

namespace {

// Adapts a shared ModelManagerV2 to the PredictionModels interface. The calls forward unchanged,
// and because offers_ensemble_prediction answers true, _generate_signal_quandro takes its ensemble
// branch for this package and not the single-model predict.
class ManagerModels final : public PredictionModels {
 public:
  explicit ManagerModels(std::shared_ptr<ml::ModelManagerV2> manager) : manager_(std::move(manager)) {}
  bool offers_ensemble_prediction() const override { return true; }
  ml::MLPrediction get_ensemble_prediction(const std::string& pair, const ml::RatesFrame& df) override {
    return manager_->get_ensemble_prediction(pair, df);
  }
  std::optional<ml::MLPrediction> ensemble_answer_without_bars(const std::string& pair) override {
    return manager_->ensemble_answer_without_bars(pair);
  }
  ml::MLPrediction predict(const std::string& pair, const ml::RatesFrame& df) override {
    return manager_->predict(pair, df);
  }

 private:
  // Shared ownership keeps the manager alive for as long as the adapter. The methods dereference
  // it unchecked, relying on prediction_models to build no adapter for a null manager.
  std::shared_ptr<ml::ModelManagerV2> manager_;
};

// Joins the parts with ", " for the reasoning text. The separator is added only once there is some
// output, so an empty list gives an empty string and {"a", "b"} gives "a, b".
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

// The candle table of `rates`. The accounts of a shared scan are handed the
// same candles, and the fetcher makes their table once.
std::shared_ptr<const ml::RatesFrame> rates_frame(DataFetcher* fetcher, const RatesArray& rates) {
  // The converter is handed over as a function so that the fetcher can run it only when it has no
  // table for these candles. Without a fetcher the table is made for this call alone, and a failed
  // conversion gives null.
  if (fetcher) return fetcher->candle_table(rates, &_mt5_rates_to_dataframe);
  auto made = _mt5_rates_to_dataframe(rates);
  return made ? std::make_shared<const ml::RatesFrame>(std::move(*made)) : nullptr;
}

}  // namespace

// A null manager gives a null package, not an adapter around nothing. _generate_signal_quandro
// turns a null package into a logged error and no signal.
std::shared_ptr<PredictionModels> prediction_models(std::shared_ptr<ml::ModelManagerV2> manager) {
  if (!manager) return nullptr;
  return std::make_shared<ManagerModels>(std::move(manager));
}

// Moves the candle columns into a named table. An exception on the way is logged and becomes an
// empty result, so a caller has to test for a missing table but need not catch.
std::optional<ml::RatesFrame> _mt5_rates_to_dataframe(const RatesArray& rates) {
  try {
    const std::size_t n = rates.size();
    RatesColumns c = rates_columns(rates);
    // The spread is summed before the columns are moved into the frame, because c.spread must not
    // be read after that. The sum serves only the log line.
    double spread_sum = 0.0;
    for (double s : c.spread) spread_sum += s;
    ml::RatesFrame frame = ml::make_rates_frame(std::move(c.time), std::move(c.open), std::move(c.high),
                                                std::move(c.low), std::move(c.close), std::move(c.volume),
                                                std::move(c.spread));
    // With no candles the average is logged as NaN, which avoids a division by zero.
    logger()->debug("[SPREAD] MT5 spread data preserved (avg: {} points)",
                    common::fixed_arg(n ? spread_sum / static_cast<double>(n) : std::nan(""), 1));
    logger()->debug("Converted {} MT5 rates to DataFrame: columns={}", n, common::py_list(frame.names()));
    return frame;
  } catch (const std::exception& e) {
    logger()->error("Error converting MT5 rates to DataFrame: {}", e.what());
    logger()->debug(ml::exception_trace(e));
    return std::nullopt;
  }
}

// ---------------------------------------------------------------------------
// Prediction package

std::optional<TradeSignal> SignalGenerator::_generate_signal_quandro(const std::string& symbol,
                                                                     const RatesArray& rates,
                                                                     const IndicatorSource& indicators,
                                                                     double current_price) {
  // The candle table has a row per candle; most pairs of a scan have no
  // model, and the ensemble refuses them without reading it.
  const auto* holder = std::get_if<std::shared_ptr<PredictionModels>>(&models_);
  // The package is null both when models_ holds another kind of model and when the held pointer is
  // null. Nothing is thrown yet, so a short history is still reported as insufficient data first.
  PredictionModels* package = holder ? holder->get() : nullptr;
  // Holds an ensemble answer that needed no candle table. It is asked for only from 200 candles
  // up, so a shorter history still ends at the row check below.
  std::optional<ml::MLPrediction> answered;
  if (rates.size() >= 200 && package && package->offers_ensemble_prediction())
    answered = package->ensemble_answer_without_bars(symbol);
  std::shared_ptr<const ml::RatesFrame> frame;
  // The table is built only when there is no early answer. A failed conversion leaves it null,
  // which counts as 0 rows and returns at the next check, so past that check either answered or
  // frame is set.
  if (!answered) frame = rates_frame(data_.get(), rates);
  const std::size_t rows = answered ? rates.size() : frame ? frame->rows() : 0;
  if (rows < 200) {
    logger()->warn("Insufficient data for {}: {} bars (need 200+)", symbol, rows);
    return std::nullopt;
  }
  try {
    // Thrown inside the try block, so a missing package is logged and gives no signal; the caller
    // sees no exception.
    if (!package) throw std::runtime_error("the model object is not the prediction package");
    // The setting is in percent while the prediction's confidence is a fraction, so 65 becomes
    // 0.65 before the two are compared.
    const double t = signal_detail::number_setting(*settings_, common::keys::ML_CONFIDENCE_THRESHOLD).value / 100.0;

    ml::MLPrediction prediction;
    if (package->offers_ensemble_prediction()) {
      // Dereferencing the frame relies on the row check above: without an early answer, 200 or
      // more rows can only have come from a table that exists.
      prediction = answered ? std::move(*answered) : package->get_ensemble_prediction(symbol, *frame);
      const std::size_t count =
          prediction.details.ensemble ? prediction.details.ensemble->model_predictions.size() : 0;
      logger()->info("[ML] {}: Ensemble prediction ({}/3 models) = {} @ {} (threshold: {})", symbol, count,
                     prediction.signal, common::percent_arg(prediction.confidence, 1),
                     common::percent_arg(t, 1));
    } else {
      prediction = package->predict(symbol, *frame);
      logger()->info("[ML] {}: Single-model prediction = {} @ {} (threshold: {})", symbol, prediction.signal,
                     common::percent_arg(prediction.confidence, 1), common::percent_arg(t, 1));
    }
    const std::string& signal = prediction.signal;
    const double confidence = prediction.confidence;

    // A hold ends here before the threshold test, so it gives no signal at all and not a rejected
    // one.
    if (signal == "hold") {
      logger()->debug("{}: ML says HOLD - no trade signal", symbol);
      return std::nullopt;
    }
    // The comparison is strict, so a confidence exactly at the threshold passes. With a threshold
    // of 0.65, 0.64 is rejected and 0.65 goes on.
    if (confidence < t) {
      logger()->info("[WARN] {}: Signal {} rejected - confidence {} < {} threshold", symbol, signal,
                     common::percent_arg(confidence, 1), common::percent_arg(t, 1));
      // The weak prediction is returned as a rejected record so that it can be reported with its
      // reason. It leaves before the ATR step, so stop loss and take profit keep their default of
      // 0.
      TradeSignal rejected;
      rejected.symbol = symbol;
      rejected.signal_type = signal == "buy" ? SignalType::BUY : SignalType::SELL;
      rejected.confidence = confidence * 100.0;
      rejected.entry_price = current_price;
      rejected.reasoning = "ML: " + signal + " @ " + common::format_percent(confidence, 1) + " (below " +
                           common::format_percent(t, 1) + " threshold)";
      rejected.rejected = true;
      rejected.rejection_reason = "Confidence " + common::format_percent(confidence, 1) + " below threshold " +
                                  common::format_percent(t, 1);
      return rejected;
    }
    logger()->info("[OK] {}: ML={} conf={}", symbol, signal, common::percent_arg(confidence, 0));

    // Past this point the direction is either BUY or SELL; another word from the model ends the
    // call without a signal.
    SignalType direction;
    if (signal == "buy")
      direction = SignalType::BUY;
    else if (signal == "sell")
      direction = SignalType::SELL;
    else
      return std::nullopt;

    // Only a refusal is answered without the bars, and it says hold.
    if (!frame) throw std::logic_error("a trade signal answered without the candles");

    // A missing ATR becomes 0.001 at once. A zero or non-finite one is replaced by an estimate
    // from the candles, since a zero distance would put both stops on the entry price.
    double atr = 0.001;
    atr = indicators.atr().value_or(0.001);
    if (atr == 0.0 || !std::isfinite(atr)) {
      const auto& high = frame->get("high");
      const auto& low = frame->get("low");
      const std::size_t n = frame->rows();
      double sum = 0.0;
      // Averages high minus low over the last 14 candles. The start index cannot wrap below zero
      // because the row check guarantees at least 200 rows. Ranges adding up to 0.028 give an ATR
      // of 0.002.
      for (std::size_t i = n - 14; i < n; ++i) sum += high[i] - low[i];
      const double range = sum / 14.0;
      // The test also fails for NaN, so flat or unusable candles end at 0.001 too.
      atr = range > 0 ? range : 0.001;
    }
    const AtrMultipliers mult = atr_multipliers("ML", symbol, " to ensure valid R/R ratio");
    // Both distances are multiples of the ATR. With an ATR of 0.002 and multipliers 1.5 and 3, a
    // buy at 1.1000 gets its stop at 1.0970 and its target at 1.1060; a sell mirrors them to
    // 1.1030 and 1.0940.
    const double sl_distance = atr * mult.sl;
    const double tp_distance = atr * mult.tp;
    logger()->debug("[ML] {}: ATR={}, SL_mult={}, TP_mult={}, SL_dist={}, TP_dist={}, R/R={}", symbol,
                    common::fixed_arg(atr, 6), mult.sl_text, mult.tp_text, common::fixed_arg(sl_distance, 6), common::fixed_arg(tp_distance, 6),
                    common::fixed_arg(mult.tp / mult.sl, 2));
    const bool buy = direction == SignalType::BUY;
    const double stop_loss = buy ? current_price - sl_distance : current_price + sl_distance;
    const double take_profit = buy ? current_price + tp_distance : current_price - tp_distance;

    // From here on confidence is in percent, the unit of TradeSignal. This value stays untouched
    // as the figure from before the regime step.
    const double base = confidence * 100.0;
    // The regime step may change the confidence and may veto the trade, which it shows by leaving
    // signal_type empty. That must be tested before signal_type is dereferenced below.
    RegimeStepResult step =
        _apply_regime_adjustments(symbol, direction, base, stop_loss, take_profit, current_price, frame);
    const std::string regime = to_string(step.regime_state.regime);
    if (!step.signal_type) {
      // The blocked record carries the direction, prices and confidence from before the regime
      // step, so the report shows the trade that was refused.
      TradeSignal blocked;
      blocked.symbol = symbol;
      blocked.signal_type = direction;
      blocked.confidence = base;
      blocked.entry_price = current_price;
      blocked.stop_loss = stop_loss;
      blocked.take_profit = take_profit;
      blocked.reasoning = "ML: " + signal + " blocked by " + regime + " regime";
      blocked.regime = regime;
      blocked.rejected = true;
      blocked.rejection_reason = "Direction blocked by " + regime + " regime";
      return blocked;
    }
    // This only logs; the signal goes on. With a base of 80, an adjusted confidence below 56 is
    // reported.
    if (step.confidence < 0.7 * base)
      logger()->info("[ML] {}: Post-adjustment confidence dropped significantly: {}% → {}% (regime: {})", symbol,
                     common::fixed_arg(base, 0), common::fixed_arg(step.confidence, 0), regime);

    // The order of the parts is the order of the reasoning text: model word, details of the
    // prediction, regime, then the multi-frame change if there is one.
    std::vector<std::string> parts{"quandro ML: " + signal};
    for (auto& part : prediction.details.reason_parts()) parts.push_back(std::move(part));
    parts.push_back("Regime: " + regime);

    if (multiframe_enabled_) {
      // The direction is taken from the regime step's result, not from the model's word, so the
      // validator judges the trade that will be sent on.
      const std::string word = *step.signal_type == SignalType::BUY ? "buy" : "sell";
      const double mtf = apply_multiframe_validation(multiframe_validator_.get(), symbol, word, step.confidence,
                                                     current_price)
                             .confidence;
      if (mtf != step.confidence) {
        // The text is built before step.confidence is overwritten, because it shows both values,
        // as in "MultiFrame: 72% -> 65%". The new value must be in step before make_signal
        // receives it.
        parts.push_back("MultiFrame: " + fixed(step.confidence, 0) + "% -> " + fixed(mtf, 0) + "%");
        step.confidence = mtf;
      }
    }

    TradeSignal result = make_signal(symbol, step, current_price, join(parts), base);
    logger()->info("[ML] quandro: {} {} @ {}, Conf: {}% (was {}%), Regime: {}", to_string(result.signal_type),
                   symbol, common::fixed_arg(current_price, 5), common::fixed_arg(result.confidence, 0), common::fixed_arg(base, 0), regime);
    return result;
  } catch (const std::exception& e) {
    // Exceptions from the prediction, regime and validation steps end here as no signal. In hybrid
    // mode the basic signal is therefore still tried after such a failure.
    logger()->error("Error in quandro ML prediction for {}: {}", symbol, e.what());
    logger()->debug(ml::exception_trace(e));
    return std::nullopt;
  }
}

// ---------------------------------------------------------------------------
// File-name model loader

std::optional<TradeSignal> SignalGenerator::_generate_signal_placeholder(const std::string& symbol,
                                                                         const RatesArray& rates,
                                                                         const IndicatorSource& indicators,
                                                                         double current_price) {
  // The throws of this method are not caught here, unlike those in _generate_signal_quandro. In
  // hybrid mode _generate_signal_hybrid catches them.
  if (!features_engine_) throw std::runtime_error("no feature engine");
  const auto* holder = std::get_if<std::shared_ptr<ModelLoader>>(&models_);
  if (!holder || !*holder) throw std::runtime_error("no model loader");
  ModelLoader& loader = **holder;

  const auto features = features_engine_->extract_features(rates, indicators.get());
  if (!features) {
    logger()->debug("Feature extraction failed for {}", symbol);
    return std::nullopt;
  }
  const std::vector<double>& vector = features->feature_values;
  // One flag per predict call, in the order trend, range, all. They start false, and one true flag
  // is enough for the signal to count as a model's.
  bool modelled[3] = {false, false, false};
  const double trend = loader.predict(symbol, "trend", vector, &modelled[0]);
  const double range = loader.predict(symbol, "range", vector, &modelled[1]);
  const double all = loader.predict(symbol, "all", vector, &modelled[2]);
  // Without a usable model of the pair every part is the technical
  // estimate: the signal is the indicators', and says so.
  const bool technical = !modelled[0] && !modelled[1] && !modelled[2];
  // The weights add up to 1, so the result stays on the scale of its parts. Trend 0.8, range 0.6
  // and all 0.7 give 0.32 + 0.18 + 0.21 = 0.71.
  const double combined = 0.4 * trend + 0.3 * range + 0.3 * all;

  const double t = signal_detail::number_setting(*settings_, common::keys::ML_CONFIDENCE_THRESHOLD).value / 100.0;
  // The two thresholds lie at equal distances from 0.5. A setting of 65 gives t = 0.65, so a buy
  // needs more than 0.65 and a sell less than 0.35; values on or between the two are neutral.
  const double buy_threshold = 0.5 + (t - 0.5);
  const double sell_threshold = 0.5 - (t - 0.5);
  logger()->debug("{}: trend={}, range={}, all={}, combined={}, buy_thresh={}, sell_thresh={}", symbol,
                  common::fixed_arg(trend, 3), common::fixed_arg(range, 3), common::fixed_arg(all, 3), common::fixed_arg(combined, 3), common::fixed_arg(buy_threshold, 3),
                  common::fixed_arg(sell_threshold, 3));

  SignalType direction;
  if (combined > buy_threshold) {
    direction = SignalType::BUY;
    logger()->info("[BUY] {}: BUY signal (conf={} > {})", symbol, common::fixed_arg(combined, 3), common::fixed_arg(buy_threshold, 3));
  } else if (combined < sell_threshold) {
    direction = SignalType::SELL;
    logger()->info("[SELL] {}: SELL signal (conf={} < {})", symbol, common::fixed_arg(combined, 3), common::fixed_arg(sell_threshold, 3));
  } else {
    // Counts the neutral results per symbol, starting from zero for a new one, and logs the 1st,
    // 21st, 41st and so on, so that a quiet pair does not fill the log.
    const long long count = ++neutral_log_count_[symbol];
    if (count % 20 == 1)
      logger()->debug("[NEUTRAL] {}: NEUTRAL (conf={} in range [{}, {}])", symbol, common::fixed_arg(combined, 3),
                      common::fixed_arg(sell_threshold, 3), common::fixed_arg(buy_threshold, 3));
    return std::nullopt;
  }

  const double atr = features->get("atr").value_or(0.001);
  const AtrMultipliers mult = atr_multipliers("PLACEHOLDER", symbol, "");
  const bool buy = direction == SignalType::BUY;
  const double stop_loss = buy ? current_price - atr * mult.sl : current_price + atr * mult.sl;
  const double take_profit = buy ? current_price + atr * mult.tp : current_price - atr * mult.tp;

  // The combined value is the probability of a rise: a sell is as sure as a
  // rise is unlikely.
  const double base = (buy ? combined : 1.0 - combined) * 100.0;
  // The raw candles are passed here, as this path builds no candle table.
  const RegimeStepResult step =
      _apply_regime_adjustments(symbol, direction, base, stop_loss, take_profit, current_price, rates);
  // A regime veto gives no signal at all here, whereas _generate_signal_quandro returns a rejected
  // record.
  if (!step.signal_type) return std::nullopt;

  const std::string regime = to_string(step.regime_state.regime);
  TradeSignal signal = make_signal(symbol, step, current_price,
                                   std::string(technical ? "Technical indicators (no model for the pair)"
                                                         : "Placeholder ML") +
                                       " - Trend: " + fixed(trend, 2) + ", Range: " + fixed(range, 2) +
                                       ", All: " + fixed(all, 2) + ", Regime: " + regime,
                                   base);
  signal.technical = technical;
  logger()->info("[WARN] Placeholder ML: {} {} @ {}, Conf: {}% (was {}%), Regime: {}", to_string(signal.signal_type),
                 symbol, common::fixed_arg(current_price, 5), common::fixed_arg(step.confidence, 0), common::fixed_arg(base, 0), regime);
  return signal;
}

// ---------------------------------------------------------------------------
// Hybrid

std::optional<TradeSignal> choose_hybrid_signal(const std::string& symbol, std::optional<TradeSignal> ml_signal,
                                                const std::function<std::optional<TradeSignal>()>& basic_signal,
                                                double ml_threshold, double basic_threshold) {
  // Confidences and thresholds are all in percent, and reaching a threshold exactly is enough. A
  // sufficient ML signal returns before basic_signal is called, so the technical signal is
  // computed only when it is needed.
  if (ml_signal && ml_signal->confidence >= ml_threshold) {
    logger()->info("[HYBRID] Using ML signal for {} (conf={}%)", symbol, common::fixed_arg(ml_signal->confidence, 0));
    return ml_signal;
  }
  std::optional<TradeSignal> basic = basic_signal();
  if (basic && basic->confidence >= basic_threshold) {
    if (ml_signal && ml_signal->signal_type == basic->signal_type) {
      // An ML signal too weak to win alone still supports a basic one of the same direction. It
      // adds a fifth of its confidence, at most 10 points, with the total held at 95: ML 40 lifts
      // basic 70 to 78, and ML 60 lifts basic 90 to 95.
      const double boost = std::min(10.0, ml_signal->confidence * 0.2);
      basic->confidence = std::min(95.0, basic->confidence + boost);
      basic->reasoning += " [ML aligned @ " + fixed(ml_signal->confidence, 0) + "%]";
      logger()->info("[HYBRID] Using boosted basic signal for {} (conf={}%)", symbol, common::fixed_arg(basic->confidence, 0));
    } else {
      // Without an ML signal, or with one of another direction, the basic signal keeps its own
      // confidence.
      logger()->info("[HYBRID] Using basic signal for {} (conf={}%)", symbol, common::fixed_arg(basic->confidence, 0));
    }
    return basic;
  }
  logger()->debug("[HYBRID] No signal for {} (ML={}%, Basic={}%)", symbol,
                  common::fixed_arg(ml_signal ? ml_signal->confidence : 0.0, 0), common::fixed_arg(basic ? basic->confidence : 0.0, 0));
  return std::nullopt;
}

std::optional<TradeSignal> SignalGenerator::_generate_signal_hybrid(const std::string& symbol,
                                                                    const RatesArray& rates,
                                                                    const IndicatorSource& indicators,
                                                                    double current_price) {
  try {
    std::optional<TradeSignal> ml_signal =
        using_quandro_ml_ ? _generate_signal_quandro(symbol, rates, indicators, current_price)
                          : _generate_signal_placeholder(symbol, rates, indicators, current_price);
    // The threshold stays in percent here, unlike in the two model methods, because it is compared
    // with TradeSignal confidences.
    const double t = signal_detail::number_setting(*settings_, common::keys::ML_CONFIDENCE_THRESHOLD).value;
    const double hb = signal_detail::number_setting(*settings_, common::keys::HYBRID_BASIC_THRESHOLD).value;
    // The basic signal is passed as a callback that captures by reference. That holds because
    // choose_hybrid_signal calls it before returning and does not store it.
    return choose_hybrid_signal(
        symbol, std::move(ml_signal),
        [&] { return _generate_signal_basic(symbol, rates, indicators, current_price); }, t, hb);
  } catch (const std::exception& e) {
    // An exception that leaves the model step ends the whole call before choose_hybrid_signal
    // runs, so no basic signal is tried in that case.
    logger()->error("Error in hybrid signal generation for {}: {}", symbol, e.what());
    logger()->debug(ml::exception_trace(e));
    return std::nullopt;
  }
}

}  // namespace corvantis::trading

// The analysis every strategy runs: session, candles, rules, the model's
// verdict, the minimum confidence, the optional regime step, entry, stops
// from the average true range, volume and the four-hour trend.
#include <algorithm>
#include <cmath>

#include "app/common/logging.h"
#include "app/common/pytext.h"
#include "app/trading/strategies/base_strategy.h"
#include "app/trading/strategies/strategy_rules.h"
#include "platform/ta/rolling.h"

namespace corvantis::trading::strategies {

namespace {

// Carries a strategy from the session check to a finished TradeSignal, or to nullopt as soon as a
// step rules the trade out. An action, a confidence and a list of reasons travel through
// analyze(): the rules create them, then the model step and the optional regime step may change
// them or stop the run. Prices, stops and volume are worked out only once the confidence has
// passed its last check. Size depends on the stop and the target is computed from it, so the stop
// has to come first.
std::shared_ptr<spdlog::logger> logger() {
  static auto log = common::get_logger("app.trading.strategies.base_strategy");
  return log;
}

std::string pct(double fraction) { return common::format_percent(fraction, 0); }

// A flag setting, read as the settings' truth value at the moment of use.
bool flag(const common::Settings& s, const common::SettingKey<bool>& key) { return common::truthy(s.held(key)); }

// Looks anywhere in the text, so a broker symbol with a suffix such as "EURJPY.." is recognised
// too.
bool has_jpy(const std::string& s) { return s.find("JPY") != std::string::npos; }

// The model's effect on the rule signal. Returns true when the model blocks
// the trade.
struct ModelStep {
  // These members refer to local variables of analyze(), so apply() edits them in place and the
  // object must not outlive that call.
  std::optional<std::string>& action;
  double& confidence;
  std::vector<std::string>& reasons;
  const std::string& symbol;

  bool apply(const BaseStrategy::Prediction& ml) {
    // The negated comparison also turns away a NaN confidence. A prediction that is switched off
    // or has failed carries no signal and ends here, which leaves the rule signal as it was.
    if (!ml.signal || !(ml.confidence > 0.0)) return false;
    const common::Settings& cfg = ML_CONFIG();
    const std::string& signal = *ml.signal;
    // A missing level counts as "low"; only "high" is treated differently below.
    const std::string level = ml.details.confidence_level().value_or("low");
    const std::string p = pct(ml.confidence);
    if (!action) {
      // Without a rule action the model may supply one, at a tenth less than its own confidence:
      // 0.80 becomes 0.72. If a condition fails, the action stays empty and analyze() ends the
      // run.
      if (flag(cfg, ml_keys::ALLOW_ML_ONLY_SIGNALS) && ml.confidence >= cfg.get(ml_keys::ML_ONLY_THRESHOLD) &&
          signal != "hold") {
        action = signal;
        confidence = ml.confidence * 0.9;
        reasons = {"ML-only signal: " + signal + " (" + p + ")", "Regime: " + ml.details.regime().value_or("unknown")};
        logger()->info("ML-only trade: {} {} @ {}", symbol, signal, p);
      }
      return false;
    }
    if (signal == *action) {
      // With confirmation switched off, an agreeing model neither raises the confidence nor adds a
      // reason.
      if (!flag(cfg, ml_keys::REQUIRE_CONFIRMATION)) return false;
      if (level == "high") {
        confidence = std::min(confidence * cfg.get(ml_keys::ML_STRONG_CONFIRM_BOOST), 1.0);
        reasons.push_back("ML strongly confirms (" + p + ")");
      } else {
        confidence = std::min(confidence * cfg.get(ml_keys::ML_CONFIRM_BOOST), 1.0);
        reasons.push_back("ML confirms (" + p + ")");
      }
      return false;
    }
    // Must come before the contradiction checks, because "hold" also differs from the action and
    // could otherwise block the trade.
    if (signal == "hold") {
      confidence *= cfg.get(ml_keys::ML_HOLD_PENALTY);
      reasons.push_back("ML neutral (" + p + ")");
      return false;
    }
    // The return value is needed besides the zero confidence: with a minimum confidence of 0, the
    // test 0 < 0 is false and the signal would pass.
    if (flag(cfg, ml_keys::BLOCK_CONTRADICTIONS) && ml.confidence >= cfg.get(ml_keys::CONTRADICTION_THRESHOLD)) {
      confidence = 0.0;
      reasons.push_back("ML BLOCKS (" + signal + " " + p + ")");
      logger()->warn("Trade blocked: ML contradicts with {} at {}", signal, p);
      return true;
    }
    // Reached when blocking is off or the model is below the blocking threshold. A contradiction
    // above 0.45 takes the configured penalty; a weaker one takes a fixed factor, so 0.65 falls to
    // 0.455.
    if (ml.confidence > 0.45) {
      confidence *= cfg.get(ml_keys::ML_CONTRADICT_PENALTY);
      reasons.push_back("ML contradicts (" + signal + " " + p + ")");
    } else {
      confidence *= 0.7;
      reasons.push_back("ML differs (" + signal + ")");
    }
    return false;
  }
};

// Sizes from the account rules: whole volume steps (halves to even), or two
// decimals when the broker gives no usable step; then the broker's limits,
// the lower one last.
double round_volume(double size, const std::optional<mt5::SymbolInfo>& info, bool apply_max) {
  if (info) {
    const double step = info->volume_step;
    // With a step of 0.5, a size of 1.25 is 2.5 steps, which rounds to 2 and gives 1.0. The test
    // for a positive, finite step prevents a division by zero.
    size = step > 0.0 && std::isfinite(step) ? std::nearbyint(size / step) * step : common::py_round(size, 2);
    if (apply_max) size = std::min(size, info->volume_max);
    // Applied last, so a size that rounds to nothing is still raised to the smallest volume the
    // broker accepts.
    return std::max(size, info->volume_min);
  }
  size = common::py_round(size, 2);
  if (apply_max) size = std::min(size, 1.0);
  return std::max(size, 0.01);
}

// nullopt means there was no frame. "neutral" covers equal averages and also a NaN, for which both
// comparisons are false.
std::optional<std::string> htf_trend_of(const std::optional<StrategyFrame>& htf) {
  if (!htf) return std::nullopt;
  const ta::Column& close = htf->get("close");
  const double fast = ta::ewm_mean_adjusted(close, ta::alpha_from_span(20)).back();
  const double slow = ta::ewm_mean_adjusted(close, ta::alpha_from_span(50)).back();
  if (fast > slow) return "bullish";
  if (fast < slow) return "bearish";
  return "neutral";
}

}  // namespace

std::optional<TradeSignal> BaseStrategy::analyze() {
  if (!is_preferred_session()) {
    logger()->debug("{}: Not in preferred session", symbol);
    return std::nullopt;
  }
  std::optional<StrategyFrame> df = get_data();
  // Exactly 50 rows are enough; 49 are not.
  if (!df || df->rows() < 50) {
    logger()->warn("{}: Insufficient data", symbol);
    return std::nullopt;
  }

  RuleSignal rule = generate_signal(*df);
  std::optional<std::string> action = std::move(rule.action);
  double confidence = rule.confidence;
  std::vector<std::string> reasons = std::move(rule.reasons);

  // Asked even when the rules gave no action, since the model step may create one by itself.
  const Prediction ml = get_ml_prediction(*df);
  // A signal the model blocked is never sent, whatever the minimum confidence.
  const bool blocked = ModelStep{action, confidence, reasons, symbol}.apply(ml);
  // From here on the action is known to be set, so the code below can dereference it. A confidence
  // equal to the minimum passes.
  if (!action || blocked || confidence < min_confidence) return std::nullopt;

  const BaseStrategyModule& module = base_strategy_module();
  std::optional<StrategyAdjustments> adjustments;
  const common::Settings& regime_cfg = *module.regime_config;
  if (module.REGIME_ENABLED) {
    const bool adjust_confidence = flag(regime_cfg, regime_keys::APPLY_CONFIDENCE_ADJUSTMENTS);
    // A regime failure does not cancel the trade. If one of the analyzer's calls throws,
    // adjustments stays empty and the later stop and size changes are skipped.
    try {
      std::shared_ptr<RegimeService> analyzer = module.services.get_regime_analyzer();
      const RegimeState state = analyzer->analyze(*df, symbol_clean);
      if (flag(regime_cfg, regime_keys::BLOCK_COUNTER_TREND)) {
        const TradePermission permission = analyzer->should_trade(symbol_clean, *action);
        if (!permission.allowed) {
          logger()->info("{}: Trade blocked by regime - {}", symbol, permission.reason);
          return std::nullopt;
        }
      }
      adjustments = analyzer->get_strategy_adjustments(state);
      if (adjust_confidence) {
        // A confidence is a fraction: the regime may raise it to 1, not past.
        confidence = std::min(confidence * adjustments->confidence_multiplier, 1.0);
      }
      // A floor of zero counts as none. It is compared with the confidence after the multiplier: a
      // floor of 0.70 stops a trade that has dropped to 0.65.
      const std::optional<double> floor = adjustments->min_confidence_override;
      if (floor && *floor != 0.0 && adjust_confidence && confidence < *floor) {
        logger()->info("{}: Confidence {} below regime threshold {}", symbol, pct(confidence), pct(*floor));
        return std::nullopt;
      }
      reasons.push_back(std::string("Regime: ") + to_string(state.regime) + " (" + pct(state.confidence) + ")");
      if (!adjustments->message.empty()) reasons.push_back(adjustments->message);
    } catch (const std::exception& e) {
      logger()->warn("Regime analysis failed: {}", e.what());
    }
  }
  // Checked again because the regime multiplier may have lowered the value: 0.65 × 0.8 = 0.52 no
  // longer meets a minimum of 0.6.
  if (confidence < min_confidence) return std::nullopt;

  const auto [bid, ask] = get_current_price();
  // A zero on either side is taken as no quote. The entry is the price the order would fill at:
  // the ask for a buy, the bid for a sell.
  if (bid == 0.0 || ask == 0.0) return std::nullopt;
  const double entry_price = *action == "buy" ? ask : bid;

  const bool adjust_stops = adjustments && flag(regime_cfg, regime_keys::APPLY_STOP_ADJUSTMENTS);
  double atr = ta::atr(df->get("high"), df->get("low"), df->get("close"), 14).back();
  // Scaled before the stop is computed, so the strategy's own stop rule works from the adjusted
  // range.
  if (adjust_stops) atr *= adjustments->stop_loss_multiplier;
  const double stop_loss = get_stop_loss(*action, entry_price, atr);
  double take_profit = get_take_profit(*action, entry_price, stop_loss);
  if (adjust_stops) {
    // Scales the distance and puts it back on the proper side of the entry. For a buy at 1.1000
    // with a target of 1.1040, a multiplier of 1.5 turns 0.0040 into 0.0060 and the target into
    // 1.1060.
    const double distance = std::abs(take_profit - entry_price) * adjustments->take_profit_multiplier;
    take_profit = *action == "buy" ? entry_price + distance : entry_price - distance;
  }

  const std::optional<mt5::AccountInfo> account = require_terminal().account_info();
  // Without account data the size is computed as if the balance were 10000.
  const double balance = account ? account->balance : 10000.0;
  double position_size = calculate_position_size(entry_price, stop_loss, balance);
  if (adjustments && flag(regime_cfg, regime_keys::APPLY_SIZE_ADJUSTMENTS)) {
    // Rounded once more because the product may fall between volume steps: 0.15 × 0.5 = 0.075 is
    // no multiple of 0.01.
    position_size = round_volume(position_size * adjustments->position_size_multiplier, _symbol_info, false);
  }

  // Only reported with the signal; it changes neither the action nor the confidence.
  const std::optional<std::string> htf_trend = htf_trend_of(get_htf_data(mt5::TIMEFRAME_H4));

  TradeSignal signal;
  signal.symbol = symbol;
  signal.action = *action;
  signal.confidence = confidence;
  signal.entry_price = entry_price;
  signal.stop_loss = stop_loss;
  signal.take_profit = take_profit;
  signal.position_size = position_size;
  signal.reasons = std::move(reasons);
  signal.strategy_name = strategy_name;
  signal.timestamp = common::to_local(common::now());
  signal.ml_signal = ml.signal;
  signal.ml_confidence = ml.confidence;
  signal.htf_trend = htf_trend;
  logger()->info("Signal generated: {} {} (conf: {}, SL: {}, TP: {})", symbol, rules::upper_case(signal.action),
                 pct(confidence), common::format_fixed(stop_loss, 5), common::format_fixed(take_profit, 5));
  return signal;
}

BaseStrategy::Prediction BaseStrategy::get_ml_prediction(const StrategyFrame& df) {
  if (!use_ml) return {};
  PredictionModels* manager = model_manager();
  if (!manager) return {};
  try {
    ml::MLPrediction p = manager->offers_ensemble_prediction() ? manager->get_ensemble_prediction(symbol_clean, df)
                                                               : manager->predict(symbol_clean, df);
    if (p.details.confidence_level() == "high")
      logger()->info("ML HIGH CONFIDENCE: {} {} ({})", symbol, p.signal, pct(p.confidence));
    // Moves the signal and the details out of p, so the log line that reads them has to come
    // before.
    return {std::move(p.signal), p.confidence, std::move(p.details)};
  } catch (const std::exception& e) {
    logger()->warn("ML prediction failed for {}: {}", symbol, e.what());
    // Carries only the error text and no signal, so the model step ignores it and the rule signal
    // stands.
    Prediction failed;
    failed.details.error = e.what();
    return failed;
  }
}

// Risks a fixed fraction of the balance. With 10000, a risk_percent of 0.01 and a stop 40 pips
// away at 10 per pip, the size is 100 / (40 × 10) = 0.25.
double BaseStrategy::calculate_position_size(double entry_price, double stop_loss, double account_balance) const {
  const double risk_amount = account_balance * risk_percent;
  const double stop_distance = std::abs(entry_price - stop_loss);
  double stop_pips = 0.0;
  if (symbol_pip_size()) {
    stop_pips = stop_distance / (_symbol_info->point * _pip_factor);
  } else {
    // Without the broker's record a pip is the pair's standard one: 0.01 on
    // yen pairs, 0.0001 on the others.
    stop_pips = stop_distance * (has_jpy(symbol_clean) ? 100.0 : 10000.0);
  }
  const double pip_value = has_jpy(symbol) ? 9.0 : 10.0;
  // An entry equal to its stop would divide by zero below, so the smallest size is returned
  // instead.
  if (stop_pips <= 0.0) return 0.01;
  const double size = risk_amount / (stop_pips * pip_value);
  return round_volume(size, _symbol_info, true);
}

}  // namespace corvantis::trading::strategies

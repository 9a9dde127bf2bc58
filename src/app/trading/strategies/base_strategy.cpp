/*
 * Holds what the per-pair strategies share: process-wide settings and services, conversion of
 * terminal bars into indicator tables, and the base class's market access, model loading and stop
 * and target arithmetic. One mutex-guarded module state is built on first use, and the settings
 * accessors and the model lookup go through it. A strategy's constructor fixes its timeframe and
 * confidence and then reads the symbol record, whose point and pip factor later bound the stop
 * distance. The target is in turn derived from the finished stop, so the stop has to be computed
 * first.
 */
#include "app/trading/strategies/base_strategy.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "app/common/logging.h"
#include "app/common/pytext.h"
#include "app/trading/market/data_fetcher.h"
#include "app/trading/ml/model_manager_v2.h"
#include "app/trading/signals/imports.h"
#include "app/trading/strategies/strategy_rules.h"

namespace corvantis::trading::strategies {

namespace {

// The function-local static delays creation to the first call, which keeps the logger out of
// static initialization order.
std::shared_ptr<spdlog::logger> logger() {
  static auto log = common::get_logger("app.trading.strategies.base_strategy");
  return log;
}

// Each call builds a new manager, so two strategies that both load one do not share it.
std::shared_ptr<PredictionModels> make_package_manager(double c, double h) {
  return prediction_models(std::make_shared<ml::ModelManagerV2>(std::nullopt, c, h));
}

// The process-wide regime analyzer behind the strategy's interface.
class SharedRegimeAnalyzer final : public RegimeService {
 public:
  explicit SharedRegimeAnalyzer(std::shared_ptr<MarketRegimeAnalyzer> analyzer) : analyzer_(std::move(analyzer)) {}
  RegimeState analyze(const StrategyFrame& df, const std::string& pair) override {
    return analyzer_->analyze(df, pair);
  }
  TradePermission should_trade(const std::string& pair, const std::string& direction) override {
    return analyzer_->should_trade(pair, direction);
  }
  StrategyAdjustments get_strategy_adjustments(const RegimeState& state) override {
    return analyzer_->get_strategy_adjustments(state);
  }

 private:
  // Shared ownership keeps the analyzer alive for as long as this adapter exists.
  std::shared_ptr<MarketRegimeAnalyzer> analyzer_;
};

// Guards the module_state pointer only; the settings and services reached through it are used
// after the lock has been released.
std::mutex module_mutex;
std::shared_ptr<BaseStrategyModule> module_state;

std::shared_ptr<BaseStrategyModule> make_module(StrategyServices services) {
  auto m = std::make_shared<BaseStrategyModule>();
  m->MT5_AVAILABLE = mt5::terminal_available();
  m->ml_config = std::make_shared<common::Settings>(services.ml_config);
  m->regime_config = std::make_shared<common::Settings>(services.regime_config);
  // Tests only whether a factory was supplied; no analyzer is built during set-up.
  m->HAS_REGIME_ANALYZER = static_cast<bool>(services.get_regime_analyzer);
  if (!m->HAS_REGIME_ANALYZER) logger()->debug("Market Regime Analyzer not available");
  // A snapshot: changing "enabled" in REGIME_CONFIG later does not alter this flag.
  m->REGIME_ENABLED = common::truthy(m->regime_config->held(regime_keys::ENABLED)) && m->HAS_REGIME_ANALYZER;
  // Moved last, because the lines above still read from services.
  m->services = std::move(services);
  return m;
}

}  // namespace

StrategyServices default_strategy_services() {
  StrategyServices s;
  // Since this factory is set, model_manager() takes it and does not reach the imports route below
  // when these defaults are in use.
  s.model_managers.model_manager_v2 = make_package_manager;
  s.model_managers.imports_model_manager = []() -> StrategyModelFactory {
    // Checked when the offer is requested, not when the services are assembled; the empty factory
    // tells model_manager() to switch machine learning off.
    if (!imports().ModelManager) return {};
    return make_package_manager;
  };
  // Each call wraps the shared analyzer in a fresh adapter; the analyzer itself is not requested
  // until then.
  s.get_regime_analyzer = [] { return std::make_shared<SharedRegimeAnalyzer>(get_regime_analyzer()); };
  return s;
}

void init_base_strategy(std::optional<StrategyServices> services) {
  std::lock_guard lock(module_mutex);
  // The first set-up wins: services passed to a later call are dropped, so custom ones must be
  // installed before anything reads the module.
  if (module_state) return;
  module_state = make_module(services ? std::move(*services) : default_strategy_services());
}

const BaseStrategyModule& base_strategy_module() {
  std::lock_guard lock(module_mutex);
  // Builds the state directly instead of calling init_base_strategy, which would lock the same
  // non-recursive mutex a second time.
  if (!module_state) module_state = make_module(default_strategy_services());
  return *module_state;
}

// References obtained earlier from base_strategy_module(), ML_CONFIG() or REGIME_CONFIG() must not
// be used after this, since the state that owns them may be gone.
void reset_base_strategy_module() {
  std::lock_guard lock(module_mutex);
  module_state.reset();
}

// The module is handed out as const, but that does not extend through the shared_ptr, so the
// settings stay writable after set-up.
common::Settings& ML_CONFIG() { return *base_strategy_module().ml_config; }

// A function-local static, so the table exists whenever the key constants below ask for it during
// static initialization.
const std::vector<common::OwnSetting>& ML_STRATEGY_SETTINGS() {
  static const std::vector<common::OwnSetting> table{
      {"min_confidence", 0.6, "strategies: the least model confidence"},
      {"high_confidence", 0.7, "strategies: a high model confidence"},
      {"allow_ml_only_signals", false, "strategies: the model trades alone when the rules give nothing"},
      {"ml_only_threshold", 0.75, "strategies: the model's confidence to trade alone"},
      {"require_confirmation", true, "strategies: a confirming model raises the confidence"},
      {"ml_strong_confirm_boost", 1.25, "strategies: factor of a highly confident confirmation"},
      {"ml_confirm_boost", 1.15, "strategies: factor of a confirmation"},
      {"ml_hold_penalty", 0.8, "strategies: factor of a model that holds"},
      {"block_contradictions", true, "strategies: a confident contradiction blocks the trade"},
      {"contradiction_threshold", 0.6, "strategies: the confidence of a blocking contradiction"},
      {"ml_contradict_penalty", 0.5, "strategies: factor of a contradiction"},
  };
  return table;
}

namespace ml_keys {
// The text must be a key of the table, and the type must suit that row's default. The constants
// have external linkage only because the header declares them extern.
#define CORVANTIS_ML_KEY(type, name, text) \
  const common::SettingKey<type> name = common::declare_setting_key<type>(text, ML_STRATEGY_SETTINGS())
CORVANTIS_ML_KEY(double, MIN_CONFIDENCE, "min_confidence");
CORVANTIS_ML_KEY(double, HIGH_CONFIDENCE, "high_confidence");
CORVANTIS_ML_KEY(bool, ALLOW_ML_ONLY_SIGNALS, "allow_ml_only_signals");
CORVANTIS_ML_KEY(double, ML_ONLY_THRESHOLD, "ml_only_threshold");
CORVANTIS_ML_KEY(bool, REQUIRE_CONFIRMATION, "require_confirmation");
CORVANTIS_ML_KEY(double, ML_STRONG_CONFIRM_BOOST, "ml_strong_confirm_boost");
CORVANTIS_ML_KEY(double, ML_CONFIRM_BOOST, "ml_confirm_boost");
CORVANTIS_ML_KEY(double, ML_HOLD_PENALTY, "ml_hold_penalty");
CORVANTIS_ML_KEY(bool, BLOCK_CONTRADICTIONS, "block_contradictions");
CORVANTIS_ML_KEY(double, CONTRADICTION_THRESHOLD, "contradiction_threshold");
CORVANTIS_ML_KEY(double, ML_CONTRADICT_PENALTY, "ml_contradict_penalty");
}  // namespace ml_keys

const std::vector<common::OwnSetting>& REGIME_STRATEGY_SETTINGS() {
  static const std::vector<common::OwnSetting> table{
      {"enabled", false, "strategies: the regime step runs (with a regime analyzer)"},
      {"apply_confidence_adjustments", true, "strategies: the regime scales the confidence"},
      {"block_counter_trend", false, "strategies: the regime blocks trades against its trend"},
      {"apply_stop_adjustments", true, "strategies: the regime scales the stops"},
      {"apply_size_adjustments", true, "strategies: the regime scales the volume"},
  };
  return table;
}

namespace regime_keys {
#define CORVANTIS_REGIME_KEY(name, text) \
  const common::SettingKey<bool> name = common::declare_setting_key<bool>(text, REGIME_STRATEGY_SETTINGS())
CORVANTIS_REGIME_KEY(ENABLED, "enabled");
CORVANTIS_REGIME_KEY(APPLY_CONFIDENCE_ADJUSTMENTS, "apply_confidence_adjustments");
CORVANTIS_REGIME_KEY(BLOCK_COUNTER_TREND, "block_counter_trend");
CORVANTIS_REGIME_KEY(APPLY_STOP_ADJUSTMENTS, "apply_stop_adjustments");
CORVANTIS_REGIME_KEY(APPLY_SIZE_ADJUSTMENTS, "apply_size_adjustments");
#undef CORVANTIS_REGIME_KEY
#undef CORVANTIS_ML_KEY
}  // namespace regime_keys
common::Settings& REGIME_CONFIG() { return *base_strategy_module().regime_config; }

// The JSON type keeps insertion order, so the order of these assignments is the order of the
// output.
OrderedJson TradeSignal::to_dict() const {
  OrderedJson j = OrderedJson::object();
  j["symbol"] = symbol;
  j["action"] = action;
  j["confidence"] = confidence;
  j["entry_price"] = entry_price;
  j["stop_loss"] = stop_loss;
  j["take_profit"] = take_profit;
  j["position_size"] = position_size;
  j["reasons"] = reasons;
  j["strategy_name"] = strategy_name;
  j["timestamp"] = common::iso_format(timestamp, false);
  // An unset optional still writes its key, with null as the value, so readers find the same set
  // of fields each time.
  j["ml_signal"] = ml_signal ? OrderedJson(*ml_signal) : OrderedJson();
  j["ml_confidence"] = ml_confidence ? OrderedJson(*ml_confidence) : OrderedJson();
  j["htf_trend"] = htf_trend ? OrderedJson(*htf_trend) : OrderedJson();
  return j;
}

// The local shared_ptr ends on return, so the reference is valid only while the installed client
// is kept alive elsewhere.
mt5::Terminal& require_terminal() {
  std::shared_ptr<mt5::Terminal> t = mt5::terminal();
  if (!t) throw std::runtime_error("the MetaTrader 5 terminal client is not available");
  return *t;
}

// The ranges overlap and the order of the tests settles it: hour 7 gives "asian" and hour 14 gives
// "london", although each also fits the next range.
std::string session_of_utc_hour(int hour) {
  if (0 <= hour && hour < 8) return "asian";
  if (7 <= hour && hour < 16) return "london";
  if (13 <= hour && hour < 22) return "ny";
  return "off_hours";
}

StrategyFrame strategy_frame(const std::vector<mt5::Rate>& rates) {
  RatesColumns c = rates_columns(rates);
  // Filled from the raw bars because the volume column of c is stored as tick_volume below.
  ta::Column real_volume(rates.size());
  std::transform(rates.begin(), rates.end(), real_volume.begin(),
                 [](const mt5::Rate& r) { return static_cast<double>(r.real_volume); });
  StrategyFrame df(std::move(c.time));
  df.set("open", std::move(c.open));
  df.set("high", std::move(c.high));
  df.set("low", std::move(c.low));
  df.set("close", std::move(c.close));
  df.set("tick_volume", std::move(c.volume));
  df.set("spread", std::move(c.spread));
  df.set("real_volume", std::move(real_volume));
  return df;
}

// The row limit is exclusive: with min_rows 50, 50 bars give none and 51 give a frame. Too few
// rows return none without a log entry; only exceptions are logged.
std::optional<StrategyFrame> fetch_strategy_frame(const std::string& symbol, int timeframe, int bars,
                                                  std::size_t min_rows, const char* error_prefix,
                                                  const std::shared_ptr<spdlog::logger>& log) {
  try {
    // Position 0 is the bar still forming, so the last row can change between two calls. A missing
    // terminal throws inside the try and therefore also ends as none.
    std::optional<std::vector<mt5::Rate>> rates = require_terminal().copy_rates_from_pos(symbol, timeframe, 0, bars);
    if (!rates || rates->size() <= min_rows) return std::nullopt;
    return strategy_frame(*rates);
  } catch (const std::exception& e) {
    log->error("{}{}: {}", error_prefix, symbol, e.what());
    return std::nullopt;
  }
}

// ---------------------------------------------------------------------------
// BaseStrategy

BaseStrategy::BaseStrategy(std::string symbol_, const StrategyOptions& options)
    : symbol(std::move(symbol_)), symbol_clean(ml::normalize_pair(symbol)) {
  // A timeframe of 0 is treated like none. With an explicit timeframe the constructor succeeds
  // even without a terminal, because _init_symbol_info catches that failure; the default path
  // throws.
  if (options.timeframe && *options.timeframe != 0) {
    timeframe = *options.timeframe;
  } else {
    require_terminal();  // the default timeframe is the terminal's constant
    timeframe = mt5::TIMEFRAME_M15;
  }
  risk_percent = options.risk_percent;
  min_confidence = options.min_confidence ? *options.min_confidence : ML_CONFIG().get(ml_keys::MIN_CONFIDENCE);
  use_ml = options.use_ml;
  // Needs symbol to be set already, which the initializer list has done.
  _init_symbol_info();
}

// On failure the strategy stays usable: no record is stored and the pip factor keeps its value,
// initially 10. An exception is logged, while a record the terminal simply does not have passes
// silently.
void BaseStrategy::_init_symbol_info() {
  try {
    _symbol_info = require_terminal().symbol_info(symbol);
    if (_symbol_info) {
      // A pip is ten points on 5- and 3-digit quotes and one point on 4- and
      // 2-digit quotes.
      switch (_symbol_info->digits) {
        // With 5 digits a point is 0.00001, so a pip is 0.0001; with 3 digits, 0.001 and 0.01.
        case 5:
        case 3:
          _pip_factor = 10.0;
          break;
        case 4:
        case 2:
          _pip_factor = 1.0;
          break;
        default:
          break;
      }
    }
  } catch (const std::exception& e) {
    logger()->warn("Could not get symbol info for {}: {}", symbol, e.what());
  }
}

PredictionModels* BaseStrategy::model_manager() {
  // A manager that was already built is returned even if use_ml has since been turned off.
  if (_model_manager || !use_ml) return _model_manager.get();
  const ModelManagerSources& sources = base_strategy_module().services.model_managers;
  // Both thresholds come from ML_CONFIG, so a min_confidence given in the strategy's options does
  // not reach the manager.
  const double confidence = ML_CONFIG().get(ml_keys::MIN_CONFIDENCE);
  const double high = ML_CONFIG().get(ml_keys::HIGH_CONFIDENCE);
  if (sources.model_manager_v2) {
    _model_manager = sources.model_manager_v2(confidence, high);
    logger()->debug("ModelManager loaded for {}", symbol);
    return _model_manager.get();
  }
  if (!sources.imports_service_loadable || !sources.imports_model_manager) {
    logger()->warn("Could not import ModelManager");
    // Clearing use_ml makes later calls return null at the top, so the lookup and its warning are
    // not repeated.
    use_ml = false;
    return nullptr;
  }
  StrategyModelFactory offered = sources.imports_model_manager();
  if (!offered) {
    logger()->warn("ModelManager not available");
    use_ml = false;
    return nullptr;
  }
  _model_manager = offered(confidence, high);
  return _model_manager.get();
}

std::string BaseStrategy::get_current_session() const {
  // Converted to UTC first because the session boundaries are UTC hours, whatever zone the host
  // runs in.
  return session_of_utc_hour(common::to_utc(common::now()).hour);
}

bool BaseStrategy::is_preferred_session() const {
  const std::string session = get_current_session();
  // Names are compared exactly, so preferred_sessions must use the spellings of
  // session_of_utc_hour. The default pair accepts UTC hours 8 to 21.
  return std::find(preferred_sessions.begin(), preferred_sessions.end(), session) != preferred_sessions.end();
}

std::optional<StrategyFrame> BaseStrategy::get_data(int bars) const {
  return fetch_strategy_frame(symbol, timeframe, bars, 50, "Error fetching data for ", logger());
}

std::optional<StrategyFrame> BaseStrategy::get_htf_data(std::optional<int> tf, int bars) const {
  if (!tf) {
    // Outside the try of fetch_strategy_frame: without a terminal this throws when tf is none,
    // whereas an explicit tf gives none and a log entry.
    require_terminal();
    tf = mt5::TIMEFRAME_H1;
  }
  return fetch_strategy_frame(symbol, *tf, bars, 20, "Error fetching HTF data for ", logger());
}

std::pair<double, double> BaseStrategy::get_current_price() const {
  std::optional<mt5::Tick> tick = require_terminal().symbol_info_tick(symbol);
  // Callers must check for the zero pair before using it as a price. A missing terminal throws
  // instead.
  if (!tick) return {0.0, 0.0};
  return {tick->bid, tick->ask};
}

std::optional<double> BaseStrategy::symbol_pip_size() const {
  // The negated comparison also rejects a point that is not a number, which a plain `point <= 0.0`
  // would let through.
  if (!_symbol_info || !(_symbol_info->point > 0.0) || !std::isfinite(_symbol_info->point)) return std::nullopt;
  return _symbol_info->point * _pip_factor;
}

ta::Adx BaseStrategy::compute_adx(const StrategyFrame& df) const {
  return ta::adx(df["high"], df["low"], df["close"], 14);
}

BaseStrategy::Channel BaseStrategy::compute_keltner(const StrategyFrame& df) const {
  return rules::keltner_classic(df["high"], df["low"], df["close"], 20);
}

// Example with the default settings and a pip of 0.0001: an ATR of 0.0012 gives 0.0024, inside the
// 0.0015 to 0.0050 limits, so a buy at 1.1000 stops at 1.0976. An ATR of 0.0005 gives 0.0010,
// which is raised to 0.0015, and the stop is 1.0985.
double BaseStrategy::stop_loss_by(const StopRule& rule, const std::string& action, double entry_price,
                                  double atr) const {
  double distance = atr * atr_sl_multiplier;
  const double low_pips = rule.fixed_min_pips ? *rule.fixed_min_pips : min_stop_pips;
  const double high_pips = rule.fixed_max_pips ? *rule.fixed_max_pips : max_stop_pips;
  std::optional<std::pair<double, double>> limits;
  // The pip size is chosen in order: the rule's fixed pip, the symbol record, then the rule's
  // fallback. If none applies, the ATR distance is used without limits.
  if (rule.fixed_pip) {
    limits = {low_pips * *rule.fixed_pip, high_pips * *rule.fixed_pip};
  } else if (symbol_pip_size()) {
    limits = {low_pips * _pip_factor * _symbol_info->point, high_pips * _pip_factor * _symbol_info->point};
  } else if (rule.pip_without_record) {
    limits = {low_pips * *rule.pip_without_record, high_pips * *rule.pip_without_record};
  }
  if (limits) {
    const auto [lowest, highest] = *limits;
    // Tested separately because the min/max clamp would turn a missing distance into the lower
    // limit, whatever the rule asks for.
    if (std::isnan(distance))
      distance = rule.missing_distance_to_largest ? highest : lowest;
    else
      distance = std::max(lowest, std::min(distance, highest));  // the lower limit wins if they cross
  }
  // Any action other than "buy" is priced as a sell, with the stop above the entry.
  return action == "buy" ? entry_price - distance : entry_price + distance;
}

// Works from the stop after clamping, so the ratio holds for the real risk. With multipliers 4 and
// 2, a buy at 1.1000 with its stop at 1.0976 risks 0.0024 and targets 1.1048. Without a
// reward_ratio, atr_sl_multiplier must not be zero.
double BaseStrategy::take_profit_by(const StopRule& rule, const std::string& action, double entry_price,
                                    double stop_loss) const {
  const double risk = std::abs(entry_price - stop_loss);
  const double reward = risk * (rule.reward_ratio ? *rule.reward_ratio : atr_tp_multiplier / atr_sl_multiplier);
  return action == "buy" ? entry_price + reward : entry_price - reward;
}

}  // namespace corvantis::trading::strategies

// The engine record: modes and their tables, construction, the mode and
// trading-mode properties, callbacks, component access and the process-wide
// engine.
#include "app/trading/engine/engine.h"
#include "app/common/setting_keys.h"

#include <algorithm>
#include <array>

#include "app/common/logging.h"
#include "app/common/pytext.h"
#include "app/common/trading_settings.h"
#include "app/trading/config/config_manager.h"
#include "app/trading/engine/engine_internal.h"
#include "app/trading/engine/engine_trading_internal.h"
#include "app/trading/market/data_fetcher.h"
#include "app/trading/market/news_filter.h"
#include "app/trading/ml/feature_engine_v2.h"
#include "app/trading/ml/model_manager_v2.h"
#include "app/trading/position_intelligence/pic_corvantis_adapter.h"
#include "app/trading/positions/hedge_manager.h"
#include "app/trading/positions/position_manager.h"
#include "app/trading/risk/circuit_breaker.h"
#include "app/trading/risk/leverage_optimizer.h"
#include "app/trading/risk/risk_validator.h"
#include "app/trading/signals/feature_engine.h"
#include "app/trading/signals/model_loader.h"
#include "app/trading/signals/signal_generator.h"

namespace corvantis::trading {

// Builds and tears down the trading engine, keeps its mode, account and callback state, and hands
// its components to other threads. Related members share one mutex: accessors lock it, copy the
// value or shared pointer out and let go, so a caller never works on a component under an engine
// lock. The constructor reads the settings first, because the trading mode, the PIC adapter and
// the leverage come from them. A trading-mode change is stored in the engine and then passed on to
// the signal generator. One engine per process is created on the first request; later requests
// only swap its callbacks until it is reset.
std::mutex& engine_detail::trading_mode_change_mutex() {
  static std::mutex m;
  return m;
}

const std::vector<std::string>& DEFAULT_SYMBOLS() { return common::DEFAULT_PAIRS(); }

// The entries are function-local statics, so the returned reference stays valid for the life of
// the program. ML_VALIDATED leaves the switch by `break` and shares the final return, which also
// serves a value outside the enum.
const TradingModeEntry& TRADING_MODE_INFO(TradingMode mode) {
  static const TradingModeEntry basic{
      "Basic Technical",
      "Uses RSI, ADX, MACD, EMA for signals. Trades more frequently without ML validation.", "📊"};
  static const TradingModeEntry validated{
      "ML Validated", "ML models validate all signals before execution. Higher confidence, fewer trades.", "🤖"};
  static const TradingModeEntry hybrid{
      "Hybrid", "Uses both ML and technical signals. ML validates when possible, technical as backup.", "⚡"};
  switch (mode) {
    case TradingMode::BASIC: return basic;
    case TradingMode::HYBRID: return hybrid;
    case TradingMode::ML_VALIDATED: break;
  }
  return validated;
}

std::shared_ptr<spdlog::logger> setup_logger(const std::string& name) { return common::get_stderr_logger(name); }

namespace {
// Process-wide rather than per engine. Clearing it does not drop an adapter an engine already
// holds: `_init_pic_adapter` looks at it only when it runs, and then returns before touching
// `pic_adapter_`.
std::atomic<bool> g_pic_available{true};
}
bool PIC_AVAILABLE() { return g_pic_available.load(); }
void set_pic_available(bool available) { g_pic_available = available; }

// The caller gets its own share of the adapter, which stays alive even if `_init_pic_adapter`
// replaces the member meanwhile. Null while PIC is switched off or after a failed build.
std::shared_ptr<position_intelligence::PICCorvantisAdapter> TradingEngine::pic_adapter() const {
  std::lock_guard lock(components_mutex_);
  return pic_adapter_;
}

namespace {
// The adapter settings a reload or a start may change.
bool same_pic_settings(const position_intelligence::PICIntegrationConfig& a,
                       const position_intelligence::PICIntegrationConfig& b) {
  // Compares just the five fields that `_init_pic_adapter` fills from settings; the flags it sets
  // to fixed values cannot differ. A further setting read there has to be compared here too, or a
  // change to it alone would keep the old adapter.
  return a.enable_pic_analysis == b.enable_pic_analysis && a.enable_pic_decisions == b.enable_pic_decisions &&
         a.integration_mode == b.integration_mode && a.min_pic_confidence == b.min_pic_confidence &&
         a.pic_decision_weight == b.pic_decision_weight;
}
}  // namespace

// Brings `pic_adapter_` in line with the settings and may run repeatedly: it drops the adapter
// when PIC is disabled, keeps it when nothing relevant changed, and otherwise builds a new one. A
// std::exception on the way is logged and leaves the engine without an adapter instead of reaching
// the caller.
void TradingEngine::_init_pic_adapter() {
  namespace pic = position_intelligence;
  if (!PIC_AVAILABLE()) {
    logger_->debug("PIC adapter not available (module import failed)");
    return;
  }
  try {
    const auto view = settings_->view();
    const bool enable = view.get(common::keys::ENABLE_PIC);
    if (!enable) {
      bool dropped = false;
      {
        std::lock_guard lock(components_mutex_);
        dropped = pic_adapter_ != nullptr;
        pic_adapter_ = nullptr;
      }
      logger_->debug(dropped ? "PIC adapter switched off in settings" : "PIC adapter disabled in settings");
      return;
    }
    pic::PICIntegrationConfig config;
    config.enable_pic_analysis = enable;
    config.enable_pic_decisions = view.get(common::keys::ENABLE_PIC_DECISIONS);
    config.min_pic_confidence = view.get(common::keys::PIC_CONFIDENCE_THRESHOLD);
    config.pic_decision_weight = view.get(common::keys::PIC_WEIGHT);
    // The dialog stores the mode by its member name ("BOTH_MUST_AGREE"); a
    // name that is none keeps the default.
    const std::string mode = view.get(common::keys::PIC_INTEGRATION_MODE);
    for (auto m : {pic::IntegrationMode::PIC_ENHANCED, pic::IntegrationMode::PM_PRIMARY,
                   pic::IntegrationMode::BOTH_MUST_AGREE, pic::IntegrationMode::PIC_FALLBACK})
      if (mode == engine_detail::integration_mode_member(m)) config.integration_mode = m;
    config.respect_pm_circuit_breaker = true;
    config.respect_maturation_gate = true;
    config.log_all_decisions = true;
    config.track_statistics = true;
    {
      std::lock_guard lock(components_mutex_);
      // With equal settings the present adapter stays, so a reload that touched other settings
      // does not reset it. Moving only the weight from 0.3 to 0.4 makes the comparison fail and
      // leads to a rebuild.
      if (pic_adapter_ && same_pic_settings(pic_adapter_->config(), config)) return;
    }
    // The process keeps one adapter, built with the configuration of the
    // call that creates it: a new configuration needs a new adapter. A pass
    // that holds the old one finishes with it.
    pic::reset_adapter();
    // Built without holding `components_mutex_`, so the component getters are not blocked
    // meanwhile; the lock is taken again just for the swap.
    auto adapter = pic::get_pic_corvantis_adapter(config);
    {
      std::lock_guard lock(components_mutex_);
      pic_adapter_ = adapter;
    }
    logger_->info("PIC adapter initialized: mode=IntegrationMode.{}, confidence_threshold={}",
                  engine_detail::integration_mode_member(config.integration_mode),
                  common::float_repr(config.min_pic_confidence));
  } catch (const std::exception& e) {
    // The lock guards of the try block are already released by unwinding here, so locking the same
    // mutex again cannot deadlock.
    logger_->error("Error initializing PIC adapter: {}", e.what());
    std::lock_guard lock(components_mutex_);
    pic_adapter_ = nullptr;
  }
}

// Copies settings into members, so a later change in the settings map has no effect on these
// values until this runs again. The warm-up is kept twice: as the typed number and as text made
// from the value the settings actually hold.
void TradingEngine::read_start_values() {
  const auto view = settings_->view();
  startup_warmup_seconds_ = view.get(common::keys::STARTUP_WARMUP_SECONDS);
  startup_warmup_text_ = common::py_str(common::OrderedJson(view.held(common::keys::STARTUP_WARMUP_SECONDS)));
  market_scan_cooldown_seconds_ = view.get(common::keys::MARKET_SCAN_COOLDOWN_SECONDS);
  multi_bar_confirmation_required_ = view.get(common::keys::MULTI_BAR_CONFIRMATION);
  enable_stability_check_ = view.get(common::keys::ENABLE_STABILITY_CHECK);
}

// ---------------------------------------------------------------------------
// Construction

TradingEngine::TradingEngine(EngineArgs args)
    : account_id_(std::move(args.account_id)), account_config_(std::move(args.account_config)) {
  road_ = std::make_unique<OrderRoad>(*this);
  // The caller's map is shared only when it holds something: an empty one
  // gives the engine a map of its own.
  settings_ = args.settings && !args.settings->snapshot().empty() ? args.settings : common::make_settings();

  // An empty callback is stored as a null pointer, so one pointer test tells whether there is
  // something to call. No lock is needed yet, as no other thread knows the engine.
  on_status_change_ = args.on_status_change ? std::make_shared<const StatusCallback>(args.on_status_change) : nullptr;
  on_trade_ = args.on_trade ? std::make_shared<const TradeCallback>(args.on_trade) : nullptr;
  on_error_ = args.on_error ? std::make_shared<const ErrorCallback>(args.on_error) : nullptr;
  on_mode_change_ =
      args.on_mode_change ? std::make_shared<const ModeChangeCallback>(args.on_mode_change) : nullptr;

  read_start_values();
  const auto view = settings_->view();
  // Text that names no mode falls back to ML_VALIDATED without a warning, unlike the text form of
  // `set_trading_mode`.
  trading_mode_ = parse_trading_mode(view.get(common::keys::TRADING_MODE)).value_or(TradingMode::ML_VALIDATED);

  // Has to be set before `_init_pic_adapter`, which writes to it.
  logger_ = setup_logger("CorvantisPro");
  logger_->info("TradingEngine instance created");

  chat_adapter_ = make_chat_adapter();
  _init_pic_adapter();
  current_leverage_ = view.get(common::keys::BASE_LEVERAGE);
}

namespace {
// Lets the settings-only constructor delegate to the main one. A null map may pass through: the
// main constructor then makes its own.
EngineArgs with_settings(common::EngineSettings settings) {
  EngineArgs args;
  args.settings = std::move(settings);
  return args;
}
}  // namespace

TradingEngine::TradingEngine(common::EngineSettings settings) : TradingEngine(with_settings(std::move(settings))) {}

TradingEngine::~TradingEngine() {
  // The chat client calls into this engine from its own thread: it stops
  // first.
  try {
    // Destructors are noexcept by default, so an exception escaping from here would end the
    // process; it is swallowed and the shutdown goes on.
    relay_stop();
  } catch (...) {
  }
  // Signalled before the join below, which would otherwise wait for a loop nobody has told to
  // stop.
  stop_event.set();
  {
    std::unique_lock lock(thread_mutex_);
    if (trading_thread_.joinable()) {
      // Released before joining: if the trading thread needed this mutex to finish, holding it
      // here would block both sides for good.
      lock.unlock();
      trading_thread_.join();
    }
  }
  // The threads must be finished before the destructor body ends, because the members they use are
  // destroyed right after it.
  join_login_worker();
}

// ---------------------------------------------------------------------------
// Modes

BotMode TradingEngine::current_mode() const {
  std::lock_guard lock(mode_mutex_);
  return current_mode_;
}

std::optional<std::string> TradingEngine::daily_limit_status() const {
  std::lock_guard lock(day_stop_mutex_);
  return day_stop_status_;
}

// An empty `status` clears the note. `day_stop_mutex_` also guards the worked and cycle account
// lists below.
void TradingEngine::note_day_stop(std::optional<std::string> status) {
  std::lock_guard lock(day_stop_mutex_);
  day_stop_status_ = std::move(status);
}

// Empty while the engine is not running, even though the last list is still stored.
// `cycle_accounts` has no such check and returns the last figures after a stop too.
std::vector<TradingEngine::WorkedAccount> TradingEngine::worked_accounts() const {
  if (!is_running()) return {};
  std::lock_guard lock(day_stop_mutex_);
  return worked_accounts_;
}

void TradingEngine::note_worked_accounts(std::vector<WorkedAccount> accounts) {
  std::lock_guard lock(day_stop_mutex_);
  worked_accounts_ = std::move(accounts);
}

std::vector<ChatEngine::AccountFigures> TradingEngine::cycle_accounts() const {
  std::lock_guard lock(day_stop_mutex_);
  return cycle_accounts_;
}

void TradingEngine::note_cycle_accounts(std::vector<ChatEngine::AccountFigures> accounts) {
  std::lock_guard lock(day_stop_mutex_);
  cycle_accounts_ = std::move(accounts);
}

// Replaces `error` only when another account is found to hold the ticket; otherwise the caller's
// text stands. With ticket 5501 held by account 200, orders going to account 100 and `what` =
// "closed", the text reads "Position 5501 belongs to account 200, not to account 100 that orders
// from here go to: it cannot be closed from here".
void TradingEngine::say_whose_position(std::int64_t ticket, const std::string& what, std::string& error) const {
  // The account the close would go to: the pass's, else where the
  // connection rests between passes.
  std::optional<std::int64_t> on = engine_detail::pass_login(*this);
  if (!on) on = home_login();
  for (const auto& a : cycle_accounts()) {
    // Skips accounts without a position list and the account the order would go to. When that
    // account is unknown, no login is skipped and the message leaves out the "not to account"
    // part.
    if (!a.positions || (on && a.login == *on)) continue;
    const bool theirs = std::any_of(a.positions->begin(), a.positions->end(),
                                    [&](const OpenPosition& p) { return p.ticket == ticket; });
    if (!theirs) continue;
    error = "Position " + std::to_string(ticket) + " belongs to account " + std::to_string(a.login) +
            (on ? ", not to account " + std::to_string(*on) + " that orders from here go to" : std::string()) +
            ": it cannot be " + what + " from here";
    return;
  }
}

std::optional<BotMode> TradingEngine::manual_mode() const {
  std::lock_guard lock(mode_mutex_);
  return manual_mode_;
}

// This and the next two each read the mode afresh, so two calls in a row may answer for different
// modes. Code that needs matching answers should take `current_mode()` once and look up its table
// entry.
bool TradingEngine::can_trade() const { return BOT_MODE_CONFIG(current_mode()).can_trade; }
bool TradingEngine::can_manage_positions() const { return BOT_MODE_CONFIG(current_mode()).can_manage; }
int TradingEngine::loop_interval() const { return BOT_MODE_CONFIG(current_mode()).interval; }

TradingMode TradingEngine::trading_mode() const {
  std::lock_guard lock(mode_mutex_);
  return trading_mode_;
}

void TradingEngine::set_trading_mode(TradingMode mode) {
  // Held for the whole change, so the engine and the generator end on the same mode. Without it,
  // one thread setting BASIC and another HYBRID could leave the engine on HYBRID and the generator
  // on BASIC. The mutex is not recursive: nothing called from here may come back into this method.
  std::lock_guard change(engine_detail::trading_mode_change_mutex());
  TradingMode old;
  {
    std::lock_guard lock(mode_mutex_);
    old = trading_mode_;
    // The generator is not told again when the mode is already the current one.
    if (old == mode) return;
    trading_mode_ = mode;
  }
  logger_->info("Trading mode changed: {} -> {} ({})", to_string(old), to_string(mode),
                TRADING_MODE_INFO(mode).description);
  // Runs after `mode_mutex_` is released, so readers of the mode do not wait for the generator.
  // Without a generator, the mode is just stored.
  if (auto generator = signal_generator()) generator->set_trading_mode(mode);
}

// Unknown text does not leave the mode as it was: a misspelt name given in BASIC moves the engine
// to ML_VALIDATED.
void TradingEngine::set_trading_mode(std::string_view mode) {
  auto parsed = parse_trading_mode(mode);
  if (!parsed) {
    logger_->warn("Invalid trading mode '{}', using ML_VALIDATED", mode);
    parsed = TradingMode::ML_VALIDATED;
  }
  set_trading_mode(*parsed);
}

common::OrderedJson TradingEngine::get_trading_mode_info() const {
  // Read once, so that the name, description, icon and value all belong to the same mode even if
  // it changes meanwhile.
  const TradingMode mode = trading_mode();
  const TradingModeEntry& entry = TRADING_MODE_INFO(mode);
  common::OrderedJson j = common::OrderedJson::object();
  j["name"] = entry.name;
  j["description"] = entry.description;
  j["icon"] = entry.icon;
  j["value"] = to_string(mode);
  return j;
}

common::OrderedJson TradingEngine::get_regime_status(const std::string& symbol) const {
  auto generator = signal_generator();
  if (!generator) return common::OrderedJson::object();
  return generator->get_regime_summary(symbol);
}

// An empty result means there is nothing to tell. Under NoSignals, ML Validated reports that it
// will not generate signals, while Hybrid reports technical-indicator signals; BASIC returns early
// because it uses no model.
std::string TradingEngine::signal_source_note() const {
  const TradingMode mode = trading_mode();
  if (mode == TradingMode::BASIC) return "";
  const std::string& name = TRADING_MODE_INFO(mode).name;
  ModelFallback fallback = model_fallback_.load();
  // Hybrid falls back to the indicators where ML Validated stays silent.
  if (fallback == ModelFallback::NoSignals && mode == TradingMode::HYBRID) fallback = ModelFallback::Technical;
  switch (fallback) {
    case ModelFallback::Technical:
      return "No ML model found: " + name + " trades technical-indicator signals (no model confirms them)";
    case ModelFallback::NoSignals:
      return "No ML model found: " + name + " will not generate signals";
    case ModelFallback::None:
      break;
  }
  return "";
}

std::optional<std::string> TradingEngine::last_error() const {
  std::lock_guard lock(last_error_mutex_);
  return last_error_;
}

// ---------------------------------------------------------------------------
// Callbacks and components

void TradingEngine::set_on_status_change(StatusCallback cb) {
  // Swaps the pointer instead of changing the stored function, so a thread that copied the old
  // pointer can finish its call, possibly after this returns. An empty `cb` removes the callback.
  // The three setters below work the same way.
  std::lock_guard lock(callbacks_mutex_);
  on_status_change_ = cb ? std::make_shared<const StatusCallback>(std::move(cb)) : nullptr;
}
void TradingEngine::set_on_trade(TradeCallback cb) {
  std::lock_guard lock(callbacks_mutex_);
  on_trade_ = cb ? std::make_shared<const TradeCallback>(std::move(cb)) : nullptr;
}
void TradingEngine::set_on_error(ErrorCallback cb) {
  std::lock_guard lock(callbacks_mutex_);
  on_error_ = cb ? std::make_shared<const ErrorCallback>(std::move(cb)) : nullptr;
}
void TradingEngine::set_on_mode_change(ModeChangeCallback cb) {
  std::lock_guard lock(callbacks_mutex_);
  on_mode_change_ = cb ? std::make_shared<const ModeChangeCallback>(std::move(cb)) : nullptr;
}

// `name##_` pastes the member name, so `data_fetcher` returns `data_fetcher_`. The result may be
// null, and callers have to test it, as `get_regime_status` does. Getters that need more than a
// locked copy are written out below.
#define CORVANTIS_COMPONENT_GETTER(type, name)        \
  std::shared_ptr<type> TradingEngine::name() const { \
    std::lock_guard lock(components_mutex_);          \
    return name##_;                                   \
  }
CORVANTIS_COMPONENT_GETTER(DataFetcher, data_fetcher)
CORVANTIS_COMPONENT_GETTER(SignalGenerator, signal_generator)
CORVANTIS_COMPONENT_GETTER(NewsFilter, news_filter)
CORVANTIS_COMPONENT_GETTER(CircuitBreaker, circuit_breaker)
CORVANTIS_COMPONENT_GETTER(ConfigManager, config_manager)
CORVANTIS_COMPONENT_GETTER(LeverageOptimizer, leverage_optimizer)
CORVANTIS_COMPONENT_GETTER(HedgeManager, hedge_manager)
#undef CORVANTIS_COMPONENT_GETTER

EngineModelLoader TradingEngine::model_loader() const {
  std::lock_guard lock(components_mutex_);
  return model_loader_;
}

bool TradingEngine::predicts_with_ml() const {
  std::lock_guard lock(components_mutex_);
  // `get_if` gives null when the variant holds another kind of loader. The second test is needed
  // because the variant may hold the right pointer type with nothing in it.
  const auto* manager = std::get_if<std::shared_ptr<ml::ModelManagerV2>>(&model_loader_);
  return manager && *manager;
}

EngineFeatureEngine TradingEngine::feature_engine() const {
  std::lock_guard lock(components_mutex_);
  return feature_engine_;
}

// Managers are kept per login; this returns the one for the engine's own login, or null when that
// login is not known yet or has no manager.
std::shared_ptr<PositionManager> TradingEngine::position_manager() const {
  std::lock_guard lock(components_mutex_);
  if (!own_login_) return nullptr;
  const auto it = position_managers_.find(*own_login_);
  return it == position_managers_.end() ? nullptr : it->second;
}

void TradingEngine::replace_position_manager(std::shared_ptr<PositionManager> pm) {
  std::optional<std::int64_t> login;
  {
    std::lock_guard lock(components_mutex_);
    login = own_login_;
  }
  if (!login) return;
  // The books are attached before the manager enters the map, so `position_manager()` cannot hand
  // it out without them.
  if (pm) pm->circuit_breaker().attach_books(books_for(*login));
  std::lock_guard lock(components_mutex_);
  if (pm)
    position_managers_[*own_login_] = std::move(pm);
  else
    position_managers_.erase(*own_login_);
}

// ---------------------------------------------------------------------------
// The engine of the process

namespace {
std::mutex g_engine_lock;
std::shared_ptr<TradingEngine> g_engine_instance;
}  // namespace

// Once the engine exists, the account and settings in `args` are ignored and only callbacks that
// are set replace the old ones, so an empty callback cannot clear one here. The first call
// constructs the engine under `g_engine_lock`; nothing the constructor runs may call
// `engine_instance()`, which takes the same lock.
std::shared_ptr<TradingEngine> get_trading_engine(EngineArgs args) {
  std::lock_guard lock(g_engine_lock);
  if (!g_engine_instance) {
    g_engine_instance = std::make_shared<TradingEngine>(std::move(args));
  } else {
    if (args.on_status_change) g_engine_instance->set_on_status_change(std::move(args.on_status_change));
    if (args.on_trade) g_engine_instance->set_on_trade(std::move(args.on_trade));
    if (args.on_error) g_engine_instance->set_on_error(std::move(args.on_error));
    if (args.on_mode_change) g_engine_instance->set_on_mode_change(std::move(args.on_mode_change));
  }
  return g_engine_instance;
}

// Never creates the engine: null before the first `get_trading_engine` and after a reset.
std::shared_ptr<TradingEngine> engine_instance() {
  std::lock_guard lock(g_engine_lock);
  return g_engine_instance;
}

void reset_trading_engine() {
  std::lock_guard lock(g_engine_lock);
  if (!g_engine_instance) return;
  // Disconnects explicitly because dropping the pointer may not destroy the engine: anyone still
  // holding a share keeps it alive, already disconnected. The next `get_trading_engine` builds a
  // fresh one.
  g_engine_instance->disconnect();
  g_engine_instance.reset();
}

}  // namespace corvantis::trading

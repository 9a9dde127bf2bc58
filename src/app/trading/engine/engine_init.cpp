// Initialization: every trading component built in a fixed order, the
// guarded terminal login, the check that the terminal really is on the
// expected account, and the broker's symbol names.
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "app/common/pytext.h"
#include "app/common/setting_keys.h"
#include "app/trading/config/config_manager.h"
#include "app/trading/engine/engine.h"
#include "app/trading/engine/engine_internal.h"
#include "app/trading/market/data_fetcher.h"
#include "app/trading/market/news_filter.h"
#include "app/trading/market/symbol_volume.h"
#include "app/trading/ml/feature_engine_v2.h"
#include "app/trading/ml/model_formats.h"
#include "app/trading/ml/model_manager_v2.h"
#include "app/trading/positions/hedge_manager.h"
#include "app/trading/positions/position_manager.h"
#include "app/trading/risk/circuit_breaker.h"
#include "app/trading/risk/leverage_optimizer.h"
#include "app/trading/risk/risk_validator.h"
#include "app/trading/signals/feature_engine.h"
#include "app/trading/signals/imports.h"
#include "app/trading/signals/model_loader.h"
#include "app/trading/signals/signal_generator.h"
#include "platform/mt5/terminal.h"
#include "platform/secrets/secret_store.h"

namespace corvantis::trading {

namespace fs = std::filesystem;
using common::OrderedJson;

namespace engine_detail {

// Accepts a whole number in any of the forms the settings may hold: 5001234, 5001234.0 and "
// +5001234 " all give 5001234. Anything else throws std::invalid_argument, so callers that can go
// on without a login catch it.
std::int64_t login_number(const OrderedJson& login) {
  if (login.is_number_integer()) return login.get<std::int64_t>();
  if (login.is_number_float()) {
    const double d = login.get<double>();
    // The bound of 9.0e18 lies below the largest 64-bit integer (about 9.22e18), so the cast
    // cannot overflow. A fraction such as 12.5, an infinity or a NaN goes on to the throw.
    if (std::isfinite(d) && d == std::trunc(d) && std::abs(d) < 9.0e18) return static_cast<std::int64_t>(d);
    throw std::invalid_argument("invalid login: " + common::float_repr(d));
  }
  if (login.is_string()) {
    const std::string text = login.get<std::string>();
    std::size_t b = text.find_first_not_of(" \t\r\n");
    std::size_t e = text.find_last_not_of(" \t\r\n");
    const std::string t = b == std::string::npos ? "" : text.substr(b, e - b + 1);
    // The index of the first digit: 1 after a sign, otherwise 0.
    std::size_t digits = t.empty() ? 0 : (t[0] == '+' || t[0] == '-') ? 1 : 0;
    // At least one digit must follow, so "" and "+" fail. At most 18 digits are taken, because
    // every 18-digit number fits in 64 bits and std::stoll then cannot go out of range.
    bool ok = digits < t.size() && t.size() - digits <= 18;
    for (std::size_t i = digits; ok && i < t.size(); ++i) ok = t[i] >= '0' && t[i] <= '9';
    if (!ok) throw std::invalid_argument("invalid literal for int() with base 10: " + common::py_repr(text));
    return std::stoll(t);
  }
  throw std::invalid_argument("login must be a whole number, got " + common::py_str(login));
}

// Only null and the empty string count as not given. A text of blanks counts as given and is
// refused later by login_number.
bool credential_given(const OrderedJson& v) {
  return !v.is_null() && !(v.is_string() && v.get<std::string>().empty());
}

}  // namespace engine_detail

namespace {

std::string rule(char c) { return std::string(60, c); }

// The leverage optimizer's and the hedge manager's settings, taken when the
// engine is built and again at each Start.
LeverageConfig leverage_config_from(const common::Settings::View& view) {
  LeverageConfig c;
  c.base_leverage = view.get(common::keys::BASE_LEVERAGE);
  c.min_leverage = view.get(common::keys::MIN_LEVERAGE);
  c.max_leverage = view.get(common::keys::MAX_LEVERAGE);
  return c;
}

// Read in one place for both initialize and take_start_components, so that a setting added here
// takes effect at construction and at each Start alike.
HedgeConfig hedge_config_from(const common::Settings::View& view) {
  const HedgeConfig defaults;
  HedgeConfig c;
  c.ml_confidence_min = view.get(common::keys::HEDGE_ML_MIN);
  c.tech_confidence_max = view.get(common::keys::HEDGE_TECH_MAX);
  c.disagreement_threshold = view.get(common::keys::HEDGE_DISAGREEMENT);
  c.hedge_size_pct = view.get(common::keys::HEDGE_SIZE_PCT);
  c.signal_realignment_threshold = view.get(common::keys::HEDGE_REALIGN);
  c.hedge_max_hours = view.get(common::keys::HEDGE_MAX_HOURS);
  c.max_hedges_per_account = view.get(common::keys::MAX_HEDGES);
  return c;
}

// A settings value as the summary prints it.
template <class T>
std::string shown(const common::Settings::View& view, const common::SettingKey<T>& key) {
  return common::py_str(OrderedJson(view.held(key)));
}

}  // namespace

// ---------------------------------------------------------------------------
// The guarded login

struct TradingEngine::LoginAttempt {
  // Guards the three results below. The attempt is held through a shared pointer by the worker and
  // the engine, so a worker that returns long after the time-out still has somewhere to write.
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool success = false;
  std::string error;
};

// Runs the terminal's initialize on a worker thread and waits for it up to a deadline, because
// that call can block. A failure is put in error_out and has also been passed to report_error on
// return, which is why connect_verified marks it as already reported.
bool TradingEngine::_init_mt5_with_timeout(int timeout_seconds, const OrderedJson& login,
                                           const std::optional<std::string>& password,
                                           const std::optional<std::string>& server, std::string* error_out) {
  // Five seconds more than the terminal is given: with 15 the wait ends after 20, so the
  // terminal's own time-out answer can arrive first. The deadline is set before the lock is taken,
  // so time spent queueing behind another login counts too.
  const auto deadline = common::now() + std::chrono::seconds(timeout_seconds + 5);
  const std::string timed_out =
      mt5::LastError{mt5::RES_E_INTERNAL_FAIL_TIMEOUT, "IPC timeout - MT5 not responding"}.to_string();
  // Held until the outcome is known, which keeps logins one at a time and protects login_worker_
  // and login_attempt_.
  std::unique_lock serial(login_mutex_);
  std::string error;

  // A call that an earlier time-out gave up on may still be inside the
  // terminal: it finishes first, within this call's time, or this call times
  // out as well without starting a second one.
  if (login_worker_.joinable()) {
    // The earlier attempt's own record tells whether its worker is through. Once done is set the
    // worker has only its notification left, so the join that follows is short.
    const auto previous = login_attempt_;
    bool finished;
    {
      std::unique_lock lock(previous->mutex);
      finished = common::wait_on_clock(previous->cv, lock, deadline, [&] { return previous->done; });
    }
    if (finished)
      login_worker_.join();
    else
      error = timed_out;
  }

  if (error.empty()) {
    // The worker shares the outcome and the terminal with this call; after a
    // time-out nobody reads what it writes.
    auto attempt = std::make_shared<LoginAttempt>();
    login_attempt_ = attempt;
    // All three parts are needed. If one is missing, none is passed on and initialize attaches to
    // whatever account the terminal is on.
    const bool with_credentials = engine_detail::credential_given(login) && password && !password->empty() &&
                                  server && !server->empty();
    // Everything is captured by value, because the worker may outlive this call; it uses neither
    // the caller's stack nor the engine. The earlier thread must have been joined by now:
    // assigning to a std::thread that is still joinable ends the program.
    login_worker_ = std::thread([attempt, terminal = mt5::terminal(), login, password, server, with_credentials,
                                 timeout_seconds] {
      bool success = false;
      std::string failure;
      try {
        if (!terminal) throw std::runtime_error("MetaTrader5 terminal client not available");
        try {
          // Closes the connection the terminal may already have before the new one is opened. An
          // error here is swallowed, as it says nothing about whether the login will work.
          terminal->shutdown();
        } catch (...) {
        }
        mt5::InitializeParams params;
        if (with_credentials) {
          // A login that is not a number throws here and is caught below, so it comes back as an
          // ordinary failure text.
          params.login = engine_detail::login_number(login);
          params.password = *password;
          params.server = *server;
          params.timeout_ms = timeout_seconds * 1000;
        }
        success = terminal->initialize(params);
        if (!success) failure = terminal->last_error().to_string();
      } catch (const std::exception& e) {
        // No exception may leave the thread function, since that would end the program. Each
        // becomes the attempt's error text.
        failure = e.what();
      } catch (...) {
        failure = "unknown error";
      }
      {
        // The three results are written under the lock that the waiting side holds while it tests
        // done, so the wake-up cannot be missed and success and error are complete once done is
        // seen.
        std::lock_guard lock(attempt->mutex);
        attempt->done = true;
        attempt->success = success;
        attempt->error = std::move(failure);
      }
      attempt->cv.notify_all();
    });

    std::unique_lock lock(attempt->mutex);
    // On a time-out the worker is left running and joinable. The next login or join_login_worker
    // picks it up; a finished worker is joined there as well.
    if (!common::wait_on_clock(attempt->cv, lock, deadline, [&] { return attempt->done; }))
      error = timed_out;
    else if (attempt->success)
      return true;
    else
      error = attempt->error;
  }
  // The report is made after the lock is released, so whatever it sets off does not hold up
  // another login.
  serial.unlock();
  if (error_out) *error_out = error;
  report_error("MT5 initialization failed: " + error);
  return false;
}

void TradingEngine::join_login_worker() {
  // Prevents a new login from starting while this one waits for the last worker. A worker that is
  // joinable has its record in login_attempt_, as both are set together.
  std::lock_guard serial(login_mutex_);
  if (!login_worker_.joinable()) return;
  bool done;
  {
    // The flag only decides whether the wait is worth a warning. The join below follows in either
    // case and has no limit of its own.
    std::lock_guard lock(login_attempt_->mutex);
    done = login_attempt_->done;
  }
  // A terminal call ends at its own time-out; until then the engine cannot
  // go away under it.
  if (!done) logger_->warn("Waiting for the terminal's login call to return before closing the engine");
  login_worker_.join();
}

// ---------------------------------------------------------------------------
// Position managers

std::shared_ptr<PositionManager> TradingEngine::make_position_manager(double equity, const std::string& context) {
  // A failure is logged and returned as a null pointer, so each caller must test the result before
  // using it.
  try {
    logger_->info("Account Equity: {} (will be used for account-sized hardstops){}", common::format_money(equity, 2),
                  context);
    auto pm = std::make_shared<PositionManager>(settings_, equity);
    pm->set_symbol_volume_lookup(terminal_symbol_volume_lookup());
    return pm;
  } catch (const std::exception& e) {
    logger_->error("Failed to initialize PositionManager with account equity: {}", e.what());
    return nullptr;
  }
}

// ---------------------------------------------------------------------------
// initialize

bool TradingEngine::initialize() {
  // Each component is built first and then stored under components_mutex_, so the lock is held
  // briefly and readers find a finished object or the previous one. Later steps use the local
  // pointers, such as fetcher and generator. The terminal login comes late, and is_initialized_
  // turns true only after everything has been set up.
  update_status("initializing");
  logger_->info(rule('='));
  logger_->info(">>> TRADING ENGINE INITIALIZATION STARTED");
  logger_->info(rule('='));

  if (!MT5_AVAILABLE()) {
    report_error(
        "MetaTrader5 module not installed. The program has no terminal client: start it with the "
        "simulated terminal (the default) or a MetaTrader 5 terminal backend.");
    is_initialized_ = false;
    return false;
  }

  try {
    const auto view = settings_->view();
    logger_->info("Initializing trading components...");

    auto fetcher = std::make_shared<DataFetcher>();
    {
      std::lock_guard lock(components_mutex_);
      data_fetcher_ = fetcher;
    }
    logger_->info("  [OK] DataFetcher initialized");

    // Trading mode, read again: the settings may have changed since
    // construction. A value that names no mode is warned about here.
    {
      // The raw value is read so that a wrong one can be named in the warning. Text that names no
      // mode and a value that is no text at all both end as ML_VALIDATED.
      const OrderedJson value(view.held(common::keys::TRADING_MODE));
      std::optional<TradingMode> mode;
      if (value.is_string()) mode = parse_trading_mode(value.get<std::string>());
      if (!mode) {
        logger_->warn("  [WARN] Invalid trading_mode '{}', defaulting to ML_VALIDATED", common::py_str(value));
        mode = TradingMode::ML_VALIDATED;
      }
      std::lock_guard lock(mode_mutex_);
      trading_mode_ = *mode;
    }
    const TradingMode mode = trading_mode();
    logger_->info("  [MODE] Trading Mode: {} - {}", TRADING_MODE_INFO(mode).name, TRADING_MODE_INFO(mode).description);
    // The start settings may have changed the adapter's settings since the
    // engine was built.
    _init_pic_adapter();

    // Configuration summary.
    const OrderedJson symbols_json = view.held(common::keys::SYMBOLS);
    // Throws if the list holds anything but texts, which the catch at the end turns into a failed
    // initialization.
    const auto symbols = symbols_json.get<std::vector<std::string>>();
    logger_->info(rule('-'));
    logger_->info("=== CONFIGURATION SUMMARY ===");
    logger_->info(rule('-'));
    logger_->info("  Trading Mode: {}", to_string(mode));
    logger_->info("  ML Enabled: {}", shown(view, common::keys::ML_ENABLED));
    // This threshold is a fraction, so 0.65 is printed as 65%. The ML threshold on the next line
    // is printed as held, without the factor of 100.
    logger_->info("  Confidence Threshold: {}%",
                  common::format_fixed(view.get(common::keys::CONFIDENCE_THRESHOLD) * 100, 0));
    logger_->info("  ML Confidence Threshold: {}%", shown(view, common::keys::ML_CONFIDENCE_THRESHOLD));
    logger_->info("  Timeframe: {}", shown(view, common::keys::TIMEFRAME));
    logger_->info("  Symbols: {}", common::py_value_repr(symbols_json));
    logger_->info("  Trading Hours: {}:00 - {}:00 UTC", shown(view, common::keys::START_HOUR), shown(view, common::keys::END_HOUR));
    logger_->info("  Allow Overnight: {}", shown(view, common::keys::ALLOW_OVERNIGHT));
    logger_->info("  Max Positions: {}", shown(view, common::keys::MAX_POSITIONS));
    logger_->info("  Max Daily Trades: {}", shown(view, common::keys::MAX_TRADES_PER_DAY));
    logger_->info(rule('-'));

    // The prediction pair: the machine-learning package's model manager and
    // feature engine, or the placeholders, never one of each.
    register_ml_package();
    const ImportsResult& imp = imports();
    EngineModelLoader models;
    EngineFeatureEngine features;
    // Sets both halves together. The std::get calls further down rely on it: a ModelLoader comes
    // with a placeholder::FeatureEngine.
    auto use_placeholders = [&] {
      features = std::make_shared<placeholder::FeatureEngine>();
      models = std::make_shared<ModelLoader>();
    };
    if (imp.status.ml_available && imp.ModelManager && imp.FeatureEngine) {
      logger_->info("Using REAL quandro ML modules for trading decisions");
      try {
        auto fe = imp.FeatureEngine();
        auto mm = imp.ModelManager();
        // Both objects are made and checked before either is assigned. A null one takes the same
        // way as an exception, back to the placeholder pair.
        if (!fe || !mm) throw std::runtime_error("the ML package returned no object");
        features = fe;
        models = mm;
        logger_->info("[OK] quandro ModelManager and FeatureEngine initialized (97 features)");
      } catch (const std::exception& e) {
        logger_->warn("Failed to initialize quandro ML: {}, using placeholders", e.what());
        use_placeholders();
        logger_->warn("[WARN] Using placeholder ML (17 features) - signals based on technical indicators");
      }
    } else {
      logger_->warn("[WARN] quandro ML not available, using placeholder models");
      logger_->warn("   Import status: {}", common::py_value_repr(imp.status.to_json()));
      logger_->warn("[WARN] Placeholder mode: Using technical indicator-based signals (17 features)");
      logger_->warn("   For full ML accuracy, quandro ML modules need to be bundled with the program");
      use_placeholders();
    }
    {
      std::lock_guard lock(components_mutex_);
      // Both are replaced under one lock, so a reader that takes the pair under that lock cannot
      // get a new feature engine with an old model loader.
      feature_engine_ = features;
      model_loader_ = models;
    }
    // Asks which loader was really chosen, not whether the package was found: a package that was
    // found but failed to build also ends with the placeholders.
    const bool placeholder_loader = std::holds_alternative<std::shared_ptr<ModelLoader>>(models);

    // Model files: logged, and what the signals then rest on kept for the views.
    {
      // Cleared first, because initialize may run again and an earlier run's finding must not
      // remain.
      model_fallback_ = ModelFallback::None;
      const auto models_path = get_models_path();
      std::error_code ec;
      // With the error code argument, a path that cannot be examined counts as no folder instead
      // of throwing and ending the initialization.
      if (models_path && fs::is_directory(*models_path, ec)) {
        const std::size_t count = ml::count_model_files(*models_path);
        logger_->info("[OK] ML Models found: {} at {}", count, models_path->string());
        if (count > 0 && placeholder_loader) {
          logger_->warn("[WARN] ML models exist but FeatureEngine generates only 17 features.");
          logger_->warn("   Models expect 97 features -> Using technical indicator fallback.");
        }
      } else if (placeholder_loader || mode == TradingMode::BASIC) {
        // The file-name loader answers every pair without a model from the
        // technical indicators: say so, rather than that nothing trades.
        logger_->warn("[WARN] NO ML MODELS FOUND - {} trades technical-indicator signals (no model confirms them)",
                      TRADING_MODE_INFO(mode).name);
        logger_->warn("   Searched for models but found none. Check that the models folder exists.");
        model_fallback_ = ModelFallback::Technical;
      } else {
        logger_->error("[ERROR] NO ML MODELS FOUND - {}",
                       mode == TradingMode::HYBRID ? "Hybrid trades technical-indicator signals only"
                                                   : "ML Validated will NOT generate signals");
        logger_->error("   Searched for models but found none. Check that the models folder exists.");
        // Reached with the package's models in a mode other than BASIC. HYBRID can still use the
        // technical indicators, while ML_VALIDATED has nothing left to confirm a signal and so
        // gives none.
        model_fallback_ = mode == TradingMode::HYBRID ? ModelFallback::Technical : ModelFallback::NoSignals;
      }
    }

    // The generator gets a feature engine in every case: the multi-timeframe
    // validation runs only with one, and on the package's path the
    // placeholder is what the generator's own types take.
    ModelObject generator_models;
    std::shared_ptr<placeholder::FeatureEngine> generator_features;
    // The generator's types do not match the package's, so the two cases are taken apart here. On
    // the placeholder path it shares the engine's own objects; on the other the models are adapted
    // by prediction_models and the feature engine is a separate one.
    if (placeholder_loader) {
      generator_models = std::get<std::shared_ptr<ModelLoader>>(models);
      generator_features = std::get<std::shared_ptr<placeholder::FeatureEngine>>(features);
    } else {
      generator_models = prediction_models(std::get<std::shared_ptr<ml::ModelManagerV2>>(models));
      generator_features = std::make_shared<placeholder::FeatureEngine>();
    }
    auto generator = std::make_shared<SignalGenerator>(generator_models, generator_features, fetcher, settings_);
    {
      // A mode changed by a view since it was read above reaches the
      // generator too.
      std::lock_guard change(engine_detail::trading_mode_change_mutex());
      // Setting the mode and storing the generator form one step under the change mutex. A mode
      // change that holds the same mutex comes either before, and is read here, or after, and
      // finds the new generator.
      generator->set_trading_mode(trading_mode());
      std::lock_guard lock(components_mutex_);
      signal_generator_ = generator;
    }
    logger_->info("  [OK] SignalGenerator initialized (mode: {})", to_string(mode));
    if (generator->using_quandro_ml())
      logger_->info("[OK] Signal generation: quandro ML (full 97-feature model)");
    else
      logger_->info("[WARN] Signal generation: Technical indicators (RSI, MACD, ADX, trend)");

    if (placeholder_loader) {
      auto loader = std::get<std::shared_ptr<ModelLoader>>(models);
      // The placeholder loader is asked for each configured pair now, whereas the package finds
      // its models when it predicts.
      for (const auto& pair : symbols) loader->load_models(pair);
    } else {
      logger_->info("[OK] quandro ModelManager uses auto-discovery (models loaded automatically when predicting)");
    }

    logger_->info("Initializing Phase 2: Position & Risk Management...");
    // The position manager is sized once the terminal is on the verified
    // account (after the login below), never from whatever account the
    // terminal happened to hold before.
    {
      auto validator = std::make_shared<RiskValidator>(settings_);
      auto news = std::make_shared<NewsFilter>(settings_);
      auto breaker = std::make_shared<CircuitBreaker>(settings_);
      std::lock_guard lock(components_mutex_);
      risk_validator_ = validator;
      news_filter_ = news;
      circuit_breaker_ = breaker;
    }

    logger_->info("Initializing Phase 3: Notifications & Tracking...");
    // The result is not looked at, so the engine initializes without a chat client too. It runs
    // ahead of the login, so the client can already pass on a login that fails; its session is
    // registered afterwards.
    start_relay_for_initialize();
    {
      auto config = std::make_shared<ConfigManager>(view.get(common::keys::CONFIG_FILE));
      std::lock_guard lock(components_mutex_);
      config_manager_ = config;
    }
    build_performance_tracker();
    logger_->info("[OK] Phase 3 components initialized");
    logger_->info("[OK] Phase 2 components initialized");

    logger_->info("Initializing Phase 5: Leverage Optimizer...");
    const LeverageConfig leverage_config = leverage_config_from(view);
    auto leverage = std::make_shared<LeverageOptimizer>(leverage_config);
    {
      std::lock_guard lock(components_mutex_);
      leverage_optimizer_ = leverage;
    }
    logger_->info("[OK] Leverage Optimizer initialized (1:{} base, 1:{}-1:{} range)",
                  common::format_fixed(leverage_config.base_leverage, 0),
                  common::format_fixed(leverage_config.min_leverage, 0),
                  common::format_fixed(leverage_config.max_leverage, 0));

    logger_->info("Initializing Phase 6: Hedge Manager...");
    const HedgeConfig hedge_config = hedge_config_from(view);
    auto hedges = std::make_shared<HedgeManager>(hedge_config);
    // The hedge manager gets the same volume lookup as the position managers, so both go by the
    // same source for a symbol's volumes.
    hedges->set_symbol_volume_lookup(terminal_symbol_volume_lookup());
    {
      std::lock_guard lock(components_mutex_);
      hedge_manager_ = hedges;
    }
    logger_->info("[OK] Hedge Manager initialized (disagreement threshold: {}%)",
                  common::format_fixed(hedge_config.disagreement_threshold, 0));

    // Credentials, the login and the account check.
    const TerminalCredentials credentials = terminal_credentials();
    // No report is needed here: every refusal in connect_verified goes through login_failed, which
    // has told the user and set the status.
    if (!connect_verified(credentials)) return false;
    is_connected_ = true;

    // Read only after the account has been verified, so the equity that sizes the position manager
    // belongs to the expected account.
    if (auto info = mt5::terminal() ? mt5::terminal()->account_info() : std::nullopt) {
      auto pm = make_position_manager(info->equity, "");
      // Its daily budget reads the account's books.
      if (pm) pm->circuit_breaker().attach_books(books_for(info->login));
      std::lock_guard lock(components_mutex_);
      // Managers from an earlier initialization may belong to another account, so they go before
      // the new one is entered. own_login_ is set even if no manager could be made, and the map
      // then stays empty.
      position_managers_.clear();
      own_login_ = info->login;
      if (pm) position_managers_[info->login] = pm;
    } else {
      // Not a reason to stop: initialization goes on, but without a position manager and without a
      // known own login.
      logger_->error("Cannot get MT5 account info - PositionManager will not be initialized");
      std::lock_guard lock(components_mutex_);
      position_managers_.clear();
      own_login_.reset();
    }

    // Broker symbol names.
    const auto symbol_map = fetcher->discover_broker_symbols(symbols);
    if (!symbol_map.empty()) {
      const std::string suffix = fetcher->get_broker_suffix();
      if (!suffix.empty()) logger_->info("Detected broker symbol suffix: '{}'", suffix);
      std::string text = "{";
      bool first = true;
      // Follows the order of the settings and leaves out pairs without a match. The text grows
      // like {'EURUSD': 'EURUSD.m', and so on; its closing brace comes from the doubled one in the
      // log format below.
      for (const auto& pair : symbols) {
        auto it = symbol_map.find(pair);
        if (it == symbol_map.end()) continue;
        if (!first) text += ", ";
        first = false;
        text += common::py_repr(it->first) + ": " + common::py_repr(it->second);
      }
      logger_->info("Symbol mapping: {}}}", text);
    } else {
      // Not a failure either: names are then looked up when a pair is first needed.
      logger_->warn("Could not auto-detect broker symbols, will resolve on-demand");
    }

    {
      update_status(StatusUpdate{"connected", get_account_info(), {}, {}});
    }

    register_relay_session();

    is_initialized_ = true;
    logger_->info(rule('='));
    logger_->info("TRADING ENGINE INITIALIZATION COMPLETE");
    logger_->info("   Mode: {} | Connected: {}", to_string(trading_mode()), common::py_bool(is_connected()));
    logger_->info(rule('='));

    after_initialize_account_status();
    return true;
  } catch (const std::exception& e) {
    // Components stored before the exception stay in place, so is_initialized_ is what tells a
    // complete engine from a partly built one. The exception itself goes along with the report for
    // the views.
    is_initialized_ = false;
    logger_->error("[ERROR] INITIALIZATION FAILED: {}", e.what());
    logger_->error("{}: {}", common::exception_type_name(e), e.what());
    report_error(std::string("Initialization failed: ") + e.what(), std::current_exception());
    return false;
  }
}

// ---------------------------------------------------------------------------
// The settings taken at each Start

void TradingEngine::take_start_components() {
  // Brings the leverage and hedge settings and the generator up to date without building the
  // engine anew. Components that do not exist yet are passed over.
  const auto view = settings_->view();
  const LeverageConfig leverage = leverage_config_from(view);
  {
    std::lock_guard lock(components_mutex_);
    if (leverage_optimizer_) {
      const LeverageConfig& now = leverage_optimizer_->config();
      // The optimizer is replaced only if one of its three figures differs; otherwise the same
      // object goes on. Whoever still holds the old one keeps it alive until done with it.
      if (now.base_leverage != leverage.base_leverage || now.min_leverage != leverage.min_leverage ||
          now.max_leverage != leverage.max_leverage)
        leverage_optimizer_ = std::make_shared<LeverageOptimizer>(leverage);
    }
  }
  // Goes back to the base at each Start, even when the optimizer was kept.
  current_leverage_ = leverage.base_leverage;
  // Unlike the optimizer, the hedge manager is the same object before and after; only its settings
  // change.
  if (const auto hedges = hedge_manager()) hedges->set_config(hedge_config_from(view));
  if (const auto generator = signal_generator()) generator->take_start_settings();
}

// ---------------------------------------------------------------------------
// Which account, and whether the terminal really is on it

namespace {
// Why the secret store gives no password for a reference to one.
std::optional<std::string> stored_password(const OrderedJson& ref, std::string& password) {
  // The caller must have checked is_secret_ref, because the member is read here without a test. On
  // success the password is filled in and nothing is returned; otherwise the returned text says
  // what the user can do or what failed.
  const std::string key = ref[SECRET_REF_MEMBER].get<std::string>();
  // One still on its way to the store counts as stored.
  if (auto pending = secrets::pending_secret(key)) {
    password = *pending;
    return std::nullopt;
  }
  const secrets::SecretRead read = secrets::get_secret_store()->read(key);
  switch (read.outcome) {
    case secrets::SecretRead::Outcome::Found: password = read.value; return std::nullopt;
    case secrets::SecretRead::Outcome::Locked: return "the keyring is locked: unlock it and start again";
    case secrets::SecretRead::Outcome::Failed: return "the secret store could not be read";
    // The one outcome that leaves the switch, so that the last line tells the user to enter the
    // password again.
    case secrets::SecretRead::Outcome::Absent: break;
  }
  return "no password is stored for it: enter it again in the account settings";
}
}  // namespace

TradingEngine::TerminalCredentials TradingEngine::terminal_credentials() const {
  // An engine tied to an account uses that account's credentials and does not look at the
  // settings. An empty password brings its reason along, which makes connect_verified refuse the
  // login.
  if (auto from_account = account_credentials()) {
    if (from_account->password.empty())
      from_account->missing_password = missing_password(account_config_->account_number, from_account->server);
    return *from_account;
  }
  TerminalCredentials c;
  const auto view = settings_->view();
  // Kept as the settings hold it, number or text, and turned into a number only where one is
  // needed. A server that is not text stays empty, which later counts as incomplete credentials.
  if (const auto* v = view.find("mt5_login")) c.login = *v;
  if (const auto* v = view.find("mt5_server"); v && v->is_string()) c.server = v->get<std::string>();
  if (const auto* v = view.find("mt5_password")) {
    // The setting holds either a reference into the secret store or the value itself. Only a
    // reference can yield a reason for a missing password.
    if (is_secret_ref(*v)) {
      c.missing_password = stored_password(*v, c.password);
    } else {
      c.password = reveal_secret(*v);
    }
  }
  // A registered account's password comes from the manager, which may have
  // read it since the view copied its record (a keyring unlocked meanwhile).
  const auto manager = multi_account_manager();
  // The manager is asked only if the password is still empty and there is a login to look up.
  if (!manager || !c.password.empty() || !engine_detail::credential_given(c.login)) return c;
  std::int64_t number = 0;
  try {
    // A login that is no number cannot name a registered account, so what has been gathered is
    // returned unchanged.
    number = engine_detail::login_number(c.login);
  } catch (const std::exception&) {
    return c;
  }
  // Looked up by number and server together, since two servers can use the same account number.
  const auto record = manager->account_for(number, c.server);
  if (!record) return c;
  manager->read_unread_passwords();
  // Waits up to 30 seconds for the store to answer. Running out of time is only logged, and
  // whatever the manager holds by then is used.
  if (!manager->wait_for_secrets(std::chrono::seconds(30)))
    logger_->warn("The secret store has not answered yet; the login goes without the password of {}",
                  record->account_id);
  // The manager's lock is held while the live record is read. The record found above dates from
  // before the wait and may still lack the password.
  std::scoped_lock hold(manager->lock());
  if (const auto live = manager->get_account_status(record->account_id)) c.password = live->password;
  if (c.password.empty()) c.missing_password = manager->password_problem(record->account_id);
  return c;
}

std::optional<std::string> TradingEngine::missing_password(std::int64_t login, const std::string& server) const {
  const auto manager = multi_account_manager();
  if (!manager) return std::nullopt;
  const auto record = manager->account_for(login, server);
  if (!record) return std::nullopt;
  // No result here means that no reason is known, not that a password exists: without a manager or
  // a registered account there is nobody to ask.
  return manager->password_problem(record->account_id);
}

bool TradingEngine::login_failed(const std::string& text, bool reported) {
  {
    // The lock covers only the text, so reporting and the status update run without it. With
    // reported set, the error has already gone to the user and only the "login_failed" status is
    // added. The constant false lets callers return this call directly.
    std::lock_guard lock(last_error_mutex_);
    last_error_ = text;
  }
  if (!reported) report_error(text);
  update_status(StatusUpdate{"login_failed", std::nullopt, std::nullopt, std::nullopt, text});
  return false;
}

void TradingEngine::note_cycle_login(std::int64_t login, const std::optional<std::string>& failure, bool own) {
  // Holds the last failure text told for each login. If three passes fail with the same text, the
  // user hears of it once; another text is told again, and a success removes the entry so that the
  // next failure counts as new.
  const auto told = told_login_failures_.find(login);
  if (!failure) {
    if (told == told_login_failures_.end()) return;
    told_login_failures_.erase(told);
    logger_->info("MT5 login to account #{} works again", login);
    // The engine's status follows its own account only. Another account of the cycle that works
    // again is just logged.
    if (own) update_status(StatusUpdate{"connected", get_account_info(), {}, {}});
    return;
  }
  const std::string text = "MT5 login to account #" + std::to_string(login) + " failed: " + *failure;
  // Told once, not at every pass that tries again.
  if (told != told_login_failures_.end() && told->second == text) return;
  told_login_failures_[login] = text;
  // For the own account the failure also becomes the last error and the "login_failed" status. For
  // another account it is reported, and the engine's status stays as it is.
  if (own) {
    login_failed(text);
  } else {
    report_error(text);
  }
}

bool TradingEngine::connect_verified(const TerminalCredentials& c) {
  // Logs in and then checks where the terminal really is; true means that the account may be
  // traded. Every refusal goes through the failed helper below, so the registered record, the last
  // error and the status agree.
  const std::string account = common::py_str(c.login) + "@" + c.server;
  // A registered account whose login failed is not connected, whatever its
  // record said before: its status says so in the views.
  auto failed = [&](const std::string& text, bool reported = false) {
    const auto manager = multi_account_manager();
    std::optional<AccountConfig> record;
    try {
      if (manager && engine_detail::credential_given(c.login))
        record = manager->account_for(engine_detail::login_number(c.login), c.server);
    } catch (const std::exception&) {
      // A login that is no number names no registered account.
    }
    // Only a record that claims to be connected or trading is set back. Any other status is left
    // as it stands.
    if (record && (record->status == AccountStatus::CONNECTED || record->status == AccountStatus::TRADING))
      manager->set_account_status(record->account_id, AccountStatus::CREATED, "Login failed");
    return login_failed(text, reported);
  };
  // A password known to be missing (a locked keyring, none stored) is never
  // replaced by none: that would log in to another account, or fail as a
  // wrong password would.
  if (c.missing_password) return failed("MT5 login not attempted for account " + account + ": " + *c.missing_password);
  // One missing part is enough to take the demo path, even if the other two are set.
  const bool complete = engine_detail::credential_given(c.login) && !c.password.empty() && !c.server.empty();
  if (!complete) {
    // Without credentials the engine may only use a demo account that the
    // terminal is already logged in to; anything else is refused.
    logger_->info("Connecting to MT5... (no credentials: attaching to the terminal's account)");
    std::string failure;
    // The null login makes the call attach without credentials. Its failure has already been
    // reported there, hence the true passed on to failed.
    if (!_init_mt5_with_timeout(15, nullptr, std::nullopt, std::nullopt, &failure))
      return failed("MT5 connection failed: " + failure, true);
    const auto info = mt5::terminal()->account_info();
    // An account that cannot be read is refused just like a real one, so trading without
    // credentials needs positive proof of a demo account.
    if (!info || info->trade_mode != mt5::ACCOUNT_TRADE_MODE_DEMO) {
      if (info)
        logger_->error("The terminal is on account {}@{}, which is not a demo account: refusing to trade it "
                       "without configured credentials",
                       info->login, info->server);
      return failed("MT5 credentials not configured. Please configure in Settings.");
    }
    logger_->warn("MT5 credentials not configured - trading on the terminal's demo account {}@{}", info->login,
                  info->server);
    return true;
  }

  logger_->info("Connecting to MT5... (account {})", account);
  std::string failure;
  if (!_init_mt5_with_timeout(15, c.login, c.password, c.server, &failure))
    return failed("MT5 login to account " + account + " failed: " + failure, true);
  // Cannot throw at this point: the worker has parsed the same value for the login that just
  // succeeded.
  const std::int64_t expected = engine_detail::login_number(c.login);
  const auto info = mt5::terminal()->account_info();
  // A successful login call is not taken as proof. Number and server must both match exactly: if
  // 1001@Demo-A is expected and the terminal is on 1001@Demo-B, the login is refused. The server's
  // name must match in upper and lower case too.
  if (!info || info->login != expected || info->server != c.server) {
    const std::string actual = info ? std::to_string(info->login) + "@" + info->server : "no account";
    return failed("MT5 login could not be verified: the terminal is on " + actual + ", expected account " +
                  std::to_string(expected) + "@" + c.server);
  }
  return true;
}

}  // namespace corvantis::trading

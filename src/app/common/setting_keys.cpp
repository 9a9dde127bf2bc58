/*
 * Holds the engine's own settings with their defaults, finds the default of a setting by name, and
 * defines the typed key objects that other code uses in place of bare names. The keys are
 * namespace-scope constants, so they are set up during static initialisation, and the registry
 * they are collected in is a function-local static that exists as soon as the first one needs it.
 * A default is looked for in the table the caller passes and, for the engine's table alone, in the
 * trading settings after that. Readers of the registry must wait until static initialisation is
 * over.
 */
#include "app/common/setting_keys.h"

#include <stdexcept>

namespace corvantis::common {

// Hands out the one table by reference. setting_key_default recognises the engine's table by its
// address, so passing a copy of it would cut off the search in the trading settings.
const std::vector<OwnSetting>& ENGINE_OWN_SETTINGS() {
  // Each row holds the key, its default and a note on what takes the value. The nullptr of the
  // first row becomes a JSON null, which sets "no account yet" apart from an empty text.
  static const std::vector<OwnSetting> table{
      {"mt5_login", nullptr, "engine: the account the order goes to (set when an account is selected)"},
      {"hardware_id", "", "engine: the chat bot's licence check (set from this machine's id)"},
      {"max_signal_age_minutes", 60, "position manager (taken when it is built)"},
      {"position_timeout_hours", 24, "position manager (taken when it is built)"},
      {"multiframe_min_bars", 50, "multi-timeframe validator (taken when it is built)"},
      {"multiframe_min_multiplier", 0.75, "multi-timeframe validator (taken when it is built)"},
      {"config_file", "trading_config.json", "engine: its trading configuration file (taken when it initialises)"},
      {"mt5_password", "", "engine: the terminal's password, a secret-store reference (from the start's credentials)"},
      {"mt5_server", "", "engine: the terminal's server (from the start's credentials)"},
      // The chat bot's, from the configuration's "telegram" section.
      {"telegram_token", "", "chat-bot client: the user's own bot, a secret-store reference"},
      {"telegram_user_id", "", "chat-bot client: the user's chat id"},
      {"telegram_notify_trades", true, "chat-bot client: trade notifications"},
      {"telegram_notify_signals", true, "chat-bot client: signal notifications"},
      {"telegram_notify_errors", true, "chat-bot client: error notifications"},
  };
  return table;
}

namespace {

// The ordered and the plain JSON are different types, so the value goes through its text. Objects
// come out sorted by name: {"b":1,"a":2} reads back with a before b.
nlohmann::json plain(const OrderedJson& j) { return nlohmann::json::parse(j.dump()); }

// Filled during static initialisation (one thread), read after it.
std::vector<DeclaredSettingKey>& registry() {
  // Built by the first call, whichever source file's keys are initialised first; a vector at
  // namespace scope might not be constructed by then. There is no lock, so registering from
  // several threads is not allowed.
  static std::vector<DeclaredSettingKey> keys;
  return keys;
}

}  // namespace

// The first match wins, and the passed table comes first: with the engine's table,
// "max_signal_age_minutes" gives 60 from its row even if a trading setting had the same name.
nlohmann::json setting_key_default(std::string_view name, const std::vector<OwnSetting>& own) {
  for (const auto& row : own)
    if (row.key == name) return plain(row.default_value);
  // The trading table's rows are keys of the engine's map only.
  if (&own != &ENGINE_OWN_SETTINGS())
    throw std::logic_error("the table of settings holds no row for '" + std::string(name) + "'");
  // The engine's name for a setting is tried before the setting's own name. Here the default
  // passes through engine_value with the row's factor, while the next lookup returns it as stored,
  // so swapping the two could change the result for a name that matches both.
  if (const TradingSetting* row = find_by_engine_key(name))
    return plain(engine_value(row->default_value, row->engine_factor));
  if (const TradingSetting* row = find_trading_setting(name)) return plain(row->default_value);
  // A misspelt name ends here instead of yielding a made-up default. Thrown while a
  // namespace-scope object is being initialised, the exception would end the program through
  // std::terminate.
  throw std::logic_error("no table of settings holds a row for '" + std::string(name) + "'");
}

namespace detail {
// Appends without looking for duplicates. Within one source file the keys arrive in the order they
// are written; between files that order is not fixed.
void register_setting_key(DeclaredSettingKey key) { registry().push_back(std::move(key)); }
}  // namespace detail

// This is the registry itself, not a copy: a key registered later may move the elements and leave
// a reader's iterators dangling.
const std::vector<DeclaredSettingKey>& declared_setting_keys() {
  // Keys are declared during static initialisation, before any reader asks.
  return registry();
}

namespace keys {

// The text must match the table's key exactly, case included. A const object at namespace scope is
// visible to other source files only if an extern declaration of it has been seen first, so a new
// key needs one as well as its line here.
#define CORVANTIS_KEY(type, name, text) const SettingKey<type> name = declare_setting_key<type>(text)

// These objects are constructed from top to bottom. An initialiser in another source file must not
// read them, since it may run earlier.
CORVANTIS_KEY(std::string, TRADING_MODE, "trading_mode");
CORVANTIS_KEY(bool, AUTO_MODE_SWITCH, "auto_mode_switch");
CORVANTIS_KEY(bool, CIRCUIT_BREAKER_ENABLED, "circuit_breaker_enabled");
CORVANTIS_KEY(int, FAILURE_THRESHOLD, "failure_threshold");
CORVANTIS_KEY(int, RECOVERY_THRESHOLD, "recovery_threshold");
CORVANTIS_KEY(int, RECOVERY_MINUTES, "recovery_minutes");
CORVANTIS_KEY(double, RISK_PERCENT, "risk_percent");
CORVANTIS_KEY(double, MAX_DAILY_LOSS, "max_daily_loss");
CORVANTIS_KEY(double, MAX_DAILY_LOSS_USD, "max_daily_loss_usd");
CORVANTIS_KEY(int, MAX_TRADES_PER_DAY, "max_trades_per_day");
CORVANTIS_KEY(int, MAX_POSITIONS, "max_positions");
CORVANTIS_KEY(int, MAX_POSITIONS_PER_PAIR, "max_positions_per_pair");
CORVANTIS_KEY(double, MIN_EQUITY_PERCENT, "min_equity_percent");
CORVANTIS_KEY(double, MIN_LOT_SIZE, "min_lot_size");
CORVANTIS_KEY(double, MAX_LOT_SIZE, "max_lot_size");
CORVANTIS_KEY(bool, ADAPTIVE_SIZING_ENABLED, "adaptive_sizing_enabled");
CORVANTIS_KEY(bool, DRAWDOWN_PROTECTION, "drawdown_protection");
CORVANTIS_KEY(bool, ALLOW_MULTIPLE, "allow_multiple");
// This type can be a macro argument because it contains no comma; std::map<std::string, int> would
// be split in two and would need an alias.
CORVANTIS_KEY(std::vector<std::string>, SYMBOLS, "symbols");
CORVANTIS_KEY(std::string, TIMEFRAME, "timeframe");
CORVANTIS_KEY(double, CONFIDENCE_THRESHOLD, "confidence_threshold");
CORVANTIS_KEY(double, ML_CONFIDENCE_THRESHOLD, "ml_confidence_threshold");
CORVANTIS_KEY(double, BASIC_MIN_CONFIDENCE, "basic_min_confidence");
CORVANTIS_KEY(double, HYBRID_BASIC_THRESHOLD, "hybrid_basic_threshold");
CORVANTIS_KEY(double, SL_ATR_MULTIPLIER, "sl_atr_multiplier");
CORVANTIS_KEY(double, TP_ATR_MULTIPLIER, "tp_atr_multiplier");
CORVANTIS_KEY(bool, ENABLE_MARKET_REGIME, "enable_market_regime");
CORVANTIS_KEY(bool, ENABLE_MULTIFRAME_VALIDATION, "enable_multiframe_validation");
CORVANTIS_KEY(int, MIN_STOP_PIPS, "min_stop_pips");
CORVANTIS_KEY(int, MAX_STOP_PIPS, "max_stop_pips");
CORVANTIS_KEY(double, MIN_REWARD_RISK_RATIO, "min_reward_risk_ratio");

CORVANTIS_KEY(int, START_HOUR, "start_hour");
CORVANTIS_KEY(int, END_HOUR, "end_hour");
CORVANTIS_KEY(bool, CLOSE_FRIDAY, "close_friday");
CORVANTIS_KEY(int, FRIDAY_CLOSE_HOUR, "friday_close_hour");
CORVANTIS_KEY(bool, ALLOW_OVERNIGHT, "allow_overnight");
CORVANTIS_KEY(bool, ML_ENABLED, "ml_enabled");

CORVANTIS_KEY(double, STARTUP_WARMUP_SECONDS, "startup_warmup_seconds");
CORVANTIS_KEY(double, MARKET_SCAN_COOLDOWN_SECONDS, "market_scan_cooldown_seconds");
CORVANTIS_KEY(int, MULTI_BAR_CONFIRMATION, "multi_bar_confirmation");
CORVANTIS_KEY(bool, ENABLE_STABILITY_CHECK, "enable_stability_check");
CORVANTIS_KEY(int, MAM_SYNC_INTERVAL, "mam_sync_interval");
CORVANTIS_KEY(double, BASE_LEVERAGE, "base_leverage");
CORVANTIS_KEY(double, MIN_LEVERAGE, "min_leverage");
CORVANTIS_KEY(double, MAX_LEVERAGE, "max_leverage");
CORVANTIS_KEY(double, HEDGE_ML_MIN, "hedge_ml_min");
CORVANTIS_KEY(double, HEDGE_TECH_MAX, "hedge_tech_max");
CORVANTIS_KEY(double, HEDGE_DISAGREEMENT, "hedge_disagreement");
CORVANTIS_KEY(double, HEDGE_SIZE_PCT, "hedge_size_pct");
CORVANTIS_KEY(double, HEDGE_REALIGN, "hedge_realign");
CORVANTIS_KEY(double, HEDGE_MAX_HOURS, "hedge_max_hours");
CORVANTIS_KEY(int, MAX_HEDGES, "max_hedges");
CORVANTIS_KEY(bool, ENABLE_PIC, "enable_pic");
CORVANTIS_KEY(bool, ENABLE_PIC_DECISIONS, "enable_pic_decisions");
// A plain text, so the key's type admits any spelling, and the code that reads it has to decide
// what an unknown one means.
CORVANTIS_KEY(std::string, PIC_INTEGRATION_MODE, "pic_integration_mode");
CORVANTIS_KEY(double, PIC_CONFIDENCE_THRESHOLD, "pic_confidence_threshold");
CORVANTIS_KEY(double, PIC_WEIGHT, "pic_weight");

CORVANTIS_KEY(bool, ENABLE_SMART_REVERSAL, "enable_smart_reversal");
CORVANTIS_KEY(double, REVERSAL_COOLDOWN_SECS, "reversal_cooldown_secs");
CORVANTIS_KEY(double, REVERSAL_MIN_CONFIDENCE, "reversal_min_confidence");
CORVANTIS_KEY(double, REVERSAL_LOT_FACTOR, "reversal_lot_factor");
CORVANTIS_KEY(double, LOT_SIZE, "lot_size");

CORVANTIS_KEY(bool, NEWS_FILTER_ENABLED, "news_filter_enabled");
CORVANTIS_KEY(double, NEWS_BLACKOUT_BEFORE, "news_blackout_before");
CORVANTIS_KEY(double, NEWS_BLACKOUT_AFTER, "news_blackout_after");
CORVANTIS_KEY(std::string, FILTER_IMPORTANCE, "filter_importance");

CORVANTIS_KEY(bool, ENABLE_BREAKEVEN, "enable_breakeven");
CORVANTIS_KEY(double, BREAKEVEN_TRIGGER, "breakeven_trigger");
CORVANTIS_KEY(double, BREAKEVEN_LOCK, "breakeven_lock");
CORVANTIS_KEY(bool, ENABLE_TRAILING, "enable_trailing");
CORVANTIS_KEY(double, TRAILING_START, "trailing_start");
CORVANTIS_KEY(double, TRAILING_DISTANCE, "trailing_distance");
CORVANTIS_KEY(bool, ENABLE_DAILY_CIRCUIT_BREAKER, "enable_daily_circuit_breaker");
CORVANTIS_KEY(bool, ENABLE_HARD_USD_STOP, "enable_hard_usd_stop");
CORVANTIS_KEY(bool, ENABLE_DYNAMIC_PIP_STOPS, "enable_dynamic_pip_stops");
CORVANTIS_KEY(double, PROFIT_THRESHOLD, "profit_threshold");
CORVANTIS_KEY(bool, ENABLE_PEAK_DETECTION, "enable_peak_detection");
CORVANTIS_KEY(bool, ENABLE_MOMENTUM_DETECTION, "enable_momentum_detection");
CORVANTIS_KEY(bool, EXIT_ON_PEAK_REVERSAL, "exit_on_peak_reversal");
CORVANTIS_KEY(bool, EXIT_ON_TIRED_PROFIT, "exit_on_tired_profit");
CORVANTIS_KEY(bool, ENABLE_PARTIAL_CLOSE, "enable_partial_close");
CORVANTIS_KEY(bool, ENABLE_SMART_PARTIAL, "enable_smart_partial");
CORVANTIS_KEY(bool, ENABLE_PROFIT_LOCK, "enable_profit_lock");
CORVANTIS_KEY(bool, ENABLE_CONFIDENCE_SCALING, "enable_confidence_scaling");
CORVANTIS_KEY(bool, ENABLE_POSITION_LIFECYCLE, "enable_position_lifecycle");
CORVANTIS_KEY(double, PARTIAL_TRIGGER, "partial_trigger");
CORVANTIS_KEY(double, PARTIAL_CLOSE_PCT, "partial_close_pct");
CORVANTIS_KEY(double, PEAK_REVERSION_THRESHOLD, "peak_reversion_threshold");
CORVANTIS_KEY(double, DEFAULT_PIP_STOP, "default_pip_stop");
CORVANTIS_KEY(std::string, VOLATILITY_MODE, "volatility_mode");
CORVANTIS_KEY(std::string, MATURATION_LEVEL, "maturation_level");
// Json leaves the shape of the value open: the compiler checks nothing about it, so code that uses
// these three keys must check the structure itself.
CORVANTIS_KEY(Json, PROFIT_LOCK_LEVELS, "profit_lock_levels");
CORVANTIS_KEY(Json, SMART_PARTIAL_LEVELS, "smart_partial_levels");
CORVANTIS_KEY(Json, PIP_STOPS_BY_LOT, "pip_stops_by_lot");
// The engine's table gives whole numbers for this key and the next, 60 and 24; as doubles they
// also admit fractions such as 1.5.
CORVANTIS_KEY(double, MAX_SIGNAL_AGE_MINUTES, "max_signal_age_minutes");
CORVANTIS_KEY(double, POSITION_TIMEOUT_HOURS, "position_timeout_hours");

CORVANTIS_KEY(int, MULTIFRAME_MIN_BARS, "multiframe_min_bars");
// A double because the table's default is 0.75, which an int would cut to 0.
CORVANTIS_KEY(double, MULTIFRAME_MIN_MULTIPLIER, "multiframe_min_multiplier");

CORVANTIS_KEY(Json, SAFEGUARDS, "safeguards");
CORVANTIS_KEY(std::string, CONFIG_FILE, "config_file");

CORVANTIS_KEY(Json, TELEGRAM_TOKEN, "telegram_token");
// ENGINE_OWN_SETTINGS has a row for telegram_user_id but none for this name, so
// setting_key_default can find it only among the trading settings.
CORVANTIS_KEY(Json, TELEGRAM_CHAT_ID, "telegram_chat_id");
CORVANTIS_KEY(Json, TELEGRAM_USER_ID, "telegram_user_id");
// Json although the default in the table is a plain true; the type alone does not promise a
// boolean for this key or the next two.
CORVANTIS_KEY(Json, TELEGRAM_NOTIFY_TRADES, "telegram_notify_trades");
CORVANTIS_KEY(Json, TELEGRAM_NOTIFY_SIGNALS, "telegram_notify_signals");
CORVANTIS_KEY(Json, TELEGRAM_NOTIFY_ERRORS, "telegram_notify_errors");

// The default is null until an account is selected, and an integer type could not hold that.
CORVANTIS_KEY(Json, MT5_LOGIN, "mt5_login");
CORVANTIS_KEY(Json, HARDWARE_ID, "hardware_id");

#undef CORVANTIS_KEY

}  // namespace keys

}  // namespace corvantis::common

#pragma once
// The typed keys of the engine's settings map. Each key names a row of a
// table of settings (the trading table, or ENGINE_OWN_SETTINGS for the keys
// the program itself puts in the map) and takes that row's one default, in
// the unit the engine reads: a key read under its engine name gets the
// row's default converted (ml_confidence_threshold 60 -> confidence_threshold
// 0.6). No reader states a default of its own.
#include <functional>
#include <string>
#include <vector>

#include "app/common/settings.h"
#include "app/common/trading_settings.h"

namespace corvantis::common {

// A row of a table of settings outside the trading table.
struct OwnSetting {
  std::string key;
  OrderedJson default_value;
  std::string reader;
};

// Keys the program writes into the engine's map itself, or that only a
// start configuration sets: no dialog, Settings page or settings file shows
// them, so the trading table holds no row for them.
const std::vector<OwnSetting>& ENGINE_OWN_SETTINGS();

// The default a reader of `name` receives, as the map would hold it: the
// row of `own`; for the engine's map (ENGINE_OWN_SETTINGS) also the trading
// row whose engine name is `name` (converted by its factor), else the one
// stored under `name`. Throws std::logic_error for a name no row holds.
nlohmann::json setting_key_default(std::string_view name, const std::vector<OwnSetting>& own = ENGINE_OWN_SETTINGS());

// Every key declared with declare_setting_key, in declaration order.
struct DeclaredSettingKey {
  std::string name;
  nlohmann::json fallback;  // as the map would hold it, when the map lacks the key
  const std::vector<OwnSetting>* own;  // the own table it was declared against
  // Reads the key from a map as its readers do, the typed value as JSON.
  std::function<nlohmann::json(const Settings::View&)> read;
};
const std::vector<DeclaredSettingKey>& declared_setting_keys();

// A key of the map, registered for the checks over the tables.
template <class T>
SettingKey<T> declare_setting_key(std::string_view name, const std::vector<OwnSetting>& own = ENGINE_OWN_SETTINGS());

namespace detail {
void register_setting_key(DeclaredSettingKey key);
}

template <class T>
SettingKey<T> declare_setting_key(std::string_view name, const std::vector<OwnSetting>& own) {
  SettingKey<T> key(std::string(name), setting_key_default(name, own));
  detail::register_setting_key({key.name(), key.held_fallback(), &own,
                                [key](const Settings::View& view) { return nlohmann::json(view.get(key)); }});
  return key;
}

namespace keys {
using Json = nlohmann::json;

// Signal mode, sizing and the daily limits.
extern const SettingKey<std::string> TRADING_MODE;
extern const SettingKey<bool> AUTO_MODE_SWITCH;
extern const SettingKey<bool> CIRCUIT_BREAKER_ENABLED;
extern const SettingKey<int> FAILURE_THRESHOLD;
extern const SettingKey<int> RECOVERY_THRESHOLD;
extern const SettingKey<int> RECOVERY_MINUTES;
extern const SettingKey<double> RISK_PERCENT;
extern const SettingKey<double> MAX_DAILY_LOSS;
extern const SettingKey<double> MAX_DAILY_LOSS_USD;
extern const SettingKey<int> MAX_TRADES_PER_DAY;
extern const SettingKey<int> MAX_POSITIONS;
extern const SettingKey<int> MAX_POSITIONS_PER_PAIR;
extern const SettingKey<double> MIN_EQUITY_PERCENT;
extern const SettingKey<double> MIN_LOT_SIZE;
extern const SettingKey<double> MAX_LOT_SIZE;
extern const SettingKey<bool> ADAPTIVE_SIZING_ENABLED;
extern const SettingKey<bool> DRAWDOWN_PROTECTION;
extern const SettingKey<bool> ALLOW_MULTIPLE;
extern const SettingKey<std::vector<std::string>> SYMBOLS;
extern const SettingKey<std::string> TIMEFRAME;
extern const SettingKey<double> CONFIDENCE_THRESHOLD;
extern const SettingKey<double> ML_CONFIDENCE_THRESHOLD;
extern const SettingKey<double> BASIC_MIN_CONFIDENCE;
extern const SettingKey<double> HYBRID_BASIC_THRESHOLD;
extern const SettingKey<double> SL_ATR_MULTIPLIER;
extern const SettingKey<double> TP_ATR_MULTIPLIER;
extern const SettingKey<bool> ENABLE_MARKET_REGIME;
extern const SettingKey<bool> ENABLE_MULTIFRAME_VALIDATION;
extern const SettingKey<int> MIN_STOP_PIPS;
extern const SettingKey<int> MAX_STOP_PIPS;
extern const SettingKey<double> MIN_REWARD_RISK_RATIO;

// Trading hours.
extern const SettingKey<int> START_HOUR;
extern const SettingKey<int> END_HOUR;
extern const SettingKey<bool> CLOSE_FRIDAY;
extern const SettingKey<int> FRIDAY_CLOSE_HOUR;
extern const SettingKey<bool> ALLOW_OVERNIGHT;
extern const SettingKey<bool> ML_ENABLED;

// The engine's start and its passes.
extern const SettingKey<double> STARTUP_WARMUP_SECONDS;
extern const SettingKey<double> MARKET_SCAN_COOLDOWN_SECONDS;
extern const SettingKey<int> MULTI_BAR_CONFIRMATION;
extern const SettingKey<bool> ENABLE_STABILITY_CHECK;
extern const SettingKey<int> MAM_SYNC_INTERVAL;
extern const SettingKey<double> BASE_LEVERAGE;
extern const SettingKey<double> MIN_LEVERAGE;
extern const SettingKey<double> MAX_LEVERAGE;
extern const SettingKey<double> HEDGE_ML_MIN;
extern const SettingKey<double> HEDGE_TECH_MAX;
extern const SettingKey<double> HEDGE_DISAGREEMENT;
extern const SettingKey<double> HEDGE_SIZE_PCT;
extern const SettingKey<double> HEDGE_REALIGN;
extern const SettingKey<double> HEDGE_MAX_HOURS;
extern const SettingKey<int> MAX_HEDGES;
extern const SettingKey<bool> ENABLE_PIC;
extern const SettingKey<bool> ENABLE_PIC_DECISIONS;
extern const SettingKey<std::string> PIC_INTEGRATION_MODE;
extern const SettingKey<double> PIC_CONFIDENCE_THRESHOLD;
extern const SettingKey<double> PIC_WEIGHT;

// Smart reversal.
extern const SettingKey<bool> ENABLE_SMART_REVERSAL;
extern const SettingKey<double> REVERSAL_COOLDOWN_SECS;
extern const SettingKey<double> REVERSAL_MIN_CONFIDENCE;
extern const SettingKey<double> REVERSAL_LOT_FACTOR;
extern const SettingKey<double> LOT_SIZE;

// News filter.
extern const SettingKey<bool> NEWS_FILTER_ENABLED;
extern const SettingKey<double> NEWS_BLACKOUT_BEFORE;
extern const SettingKey<double> NEWS_BLACKOUT_AFTER;
extern const SettingKey<std::string> FILTER_IMPORTANCE;

// Position management.
extern const SettingKey<bool> ENABLE_BREAKEVEN;
extern const SettingKey<double> BREAKEVEN_TRIGGER;
extern const SettingKey<double> BREAKEVEN_LOCK;
extern const SettingKey<bool> ENABLE_TRAILING;
extern const SettingKey<double> TRAILING_START;
extern const SettingKey<double> TRAILING_DISTANCE;
extern const SettingKey<bool> ENABLE_DAILY_CIRCUIT_BREAKER;
extern const SettingKey<bool> ENABLE_HARD_USD_STOP;
extern const SettingKey<bool> ENABLE_DYNAMIC_PIP_STOPS;
extern const SettingKey<double> PROFIT_THRESHOLD;
extern const SettingKey<bool> ENABLE_PEAK_DETECTION;
extern const SettingKey<bool> ENABLE_MOMENTUM_DETECTION;
extern const SettingKey<bool> EXIT_ON_PEAK_REVERSAL;
extern const SettingKey<bool> EXIT_ON_TIRED_PROFIT;
extern const SettingKey<bool> ENABLE_PARTIAL_CLOSE;
extern const SettingKey<bool> ENABLE_SMART_PARTIAL;
extern const SettingKey<bool> ENABLE_PROFIT_LOCK;
extern const SettingKey<bool> ENABLE_CONFIDENCE_SCALING;
extern const SettingKey<bool> ENABLE_POSITION_LIFECYCLE;
extern const SettingKey<double> PARTIAL_TRIGGER;
extern const SettingKey<double> PARTIAL_CLOSE_PCT;
extern const SettingKey<double> PEAK_REVERSION_THRESHOLD;
extern const SettingKey<double> DEFAULT_PIP_STOP;
extern const SettingKey<std::string> VOLATILITY_MODE;
extern const SettingKey<std::string> MATURATION_LEVEL;
// The structured ones, as the map holds them (their readers parse them).
extern const SettingKey<Json> PROFIT_LOCK_LEVELS;
extern const SettingKey<Json> SMART_PARTIAL_LEVELS;
extern const SettingKey<Json> PIP_STOPS_BY_LOT;
extern const SettingKey<double> MAX_SIGNAL_AGE_MINUTES;
extern const SettingKey<double> POSITION_TIMEOUT_HOURS;

// Multi-timeframe validation.
extern const SettingKey<int> MULTIFRAME_MIN_BARS;
extern const SettingKey<double> MULTIFRAME_MIN_MULTIPLIER;

// The regime analyzer's safeguards; the engine's configuration file.
extern const SettingKey<Json> SAFEGUARDS;
extern const SettingKey<std::string> CONFIG_FILE;

// The chat bot's (switches as truth values: the "telegram" section writes 1/0).
extern const SettingKey<Json> TELEGRAM_TOKEN;
extern const SettingKey<Json> TELEGRAM_CHAT_ID;
extern const SettingKey<Json> TELEGRAM_USER_ID;
extern const SettingKey<Json> TELEGRAM_NOTIFY_TRADES;
extern const SettingKey<Json> TELEGRAM_NOTIFY_SIGNALS;
extern const SettingKey<Json> TELEGRAM_NOTIFY_ERRORS;

// Written by the program.
extern const SettingKey<Json> MT5_LOGIN;
extern const SettingKey<Json> HARDWARE_ID;
}  // namespace keys

}  // namespace corvantis::common

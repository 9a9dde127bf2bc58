/*
 * Holds one table of the program's trading settings and derives from it the defaults, the value
 * checks and the translation between stored names and engine names. build_table fills the table
 * through the Row builder; TRADING_SETTINGS builds it on first use and keeps it for the rest of
 * the run, so lookups can hand out pointers into it. A stored configuration is tested by
 * setting_faults, which finds each key's row and calls check_setting_value. engine_settings_from
 * and stored_settings_from convert between the two sets of names and units through engine_value,
 * using the engine key and factor of the row.
 */
#include "app/common/trading_settings.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "app/common/pytext.h"

namespace corvantis::common {

namespace {

using K = SettingKind;
using A = SettingApplies;

// Readers, named once.
constexpr const char* kModeReader = "engine: signal mode (signal generator)";
// A reader's wording and the applies value of its rows have to agree, because both describe when a
// change takes effect. The kBotMode and kPic rows are all NextPass, and the kLeverage and kHedges
// rows are all NextStart, as their texts say.
constexpr const char* kBotMode = "engine: bot mode, decided at each trading pass";
constexpr const char* kBreaker = "engine: failure circuit breaker (symbol analysis gate; ERROR mode after failed passes)";
constexpr const char* kSizing = "engine: position sizing";
constexpr const char* kGates = "engine: symbol analysis gates and risk validator";
constexpr const char* kValidator = "risk validator";
constexpr const char* kSignals = "signal generator";
constexpr const char* kManager = "position manager";
constexpr const char* kNews = "news filter";
constexpr const char* kPic = "position-intelligence adapter, rebuilt when it changes";
constexpr const char* kReversal = "engine: smart reversal";
constexpr const char* kLeverage = "leverage optimizer (taken at each Start)";
constexpr const char* kHedges = "hedge manager (taken at each Start)";
// Rows with kAnalyzer, kStored or kNone are all marked NotRead, which makes setting_faults pass
// over them. A row that gains a real reader needs both its reader text and its applies value
// changed, or its bad values stay unreported.
constexpr const char* kAnalyzer = "settings analyzer (recommendation only)";
constexpr const char* kStored = "trading configuration file (stored only)";
constexpr const char* kNone = "none";

// Builder for one table entry. The constructor takes what every row needs, and each further method
// sets one aspect and returns the same Row so that calls can be chained. The conversion operator
// then copies the finished setting out within the same expression, while the temporary Row still
// exists.
struct Row {
  TradingSetting s;
  Row(std::string key, K kind, const char* default_json, const char* reader, A applies) {
    s.key = std::move(key);
    s.kind = kind;
    // The default is given as JSON text, so its JSON type is chosen by its spelling: "5" becomes
    // an integer, "2.0" a floating-point number, "null" a null. Malformed text makes the parse
    // throw while the table is being built, that is, on the first use of any setting.
    s.default_value = OrderedJson::parse(default_json);
    s.reader = reader;
    s.applies = applies;
  }
  // Inclusive bounds, in the stored unit. These are what check_number enforces and what its
  // message quotes.
  Row& range(double lo, double hi) {
    s.min = lo;
    s.max = hi;
    return *this;
  }
  // The span and step of the control, kept apart from the bounds: no check here looks at them.
  // risk_per_trade, for example, has a control from 0.5 to 4.0 in steps of 0.5, yet a file may
  // hold anything from 0.01 to 10.
  Row& slider(double from, double to, double step) {
    s.control = {from, to, step};
    return *this;
  }
  // The meaning depends on the kind. For a Text row these are the permitted values, and an empty
  // list permits any text; for a Levels row they are the member names that every level must carry.
  Row& choices(std::vector<std::string> c) {
    s.choices = std::move(c);
    return *this;
  }
  // Gives the engine's name for the setting and the factor from the stored unit to the engine's.
  // ml_confidence_threshold uses 0.01, so a stored 60 becomes 0.6 under confidence_threshold. The
  // way back multiplies by 1 / factor, so the factor must not be zero.
  Row& engine(std::string key, double factor = 1.0) {
    s.engine_key = std::move(key);
    s.engine_factor = factor;
    return *this;
  }
  // Does not exempt a row from checking: max_positions_per_pair is hidden but applies at once, so
  // setting_faults still reports a bad value in it.
  Row& hidden() {
    s.hidden = true;
    return *this;
  }
  // Keeps the row out of TRADING_SETTING_DEFAULTS. Its default is still available through
  // trading_setting_default and the row itself.
  Row& top_level() {
    s.top_level = true;
    return *this;
  }
  Row& environment(std::string variable) {
    s.environment = std::move(variable);
    return *this;
  }
  Row& never_imported() {
    s.never_imported = true;
    return *this;
  }
  // Changes only how the bounds are written in a message, with a dollar sign through money_text.
  // The value is compared like any other number.
  Row& money() {
    s.money = true;
    return *this;
  }
  Row& guards() {
    s.guards = true;
    return *this;
  }
  // Implicit on purpose of the table's syntax: the initializer list in build_table expects
  // TradingSetting elements, and this lets a chain of Row calls stand there directly.
  operator TradingSetting() const { return s; }  // NOLINT: rows become table entries
};

Row flag(std::string key, bool on, const char* reader, A applies) {
  return Row(std::move(key), K::Boolean, on ? "true" : "false", reader, applies);
}
// The default comes as JSON text rather than as a number, which lets a row start out as "null" and
// receive its default later, as the trading_start_hour row does. The default itself is not
// compared with lo and hi.
Row whole(std::string key, const char* d, double lo, double hi, const char* reader, A applies) {
  return Row(std::move(key), K::Integer, d, reader, applies).range(lo, hi);
}
Row real(std::string key, const char* d, double lo, double hi, const char* reader, A applies) {
  return Row(std::move(key), K::Number, d, reader, applies).range(lo, hi);
}
// The default must include its JSON quotes, hence the raw strings such as R"("M15")"; a bare M15
// would fail to parse.
Row text(std::string key, const char* d, std::vector<std::string> choices, const char* reader, A applies) {
  return Row(std::move(key), K::Text, d, reader, applies).choices(std::move(choices));
}

// Builds the table in three steps: the written rows, then the defaults borrowed from other rows,
// then the generated pip_stop_ rows. Searches run from the front and return the first match, so
// keys and engine names must be unique across the table. The order of the rows is also the order
// in which the defaults are inserted.
std::vector<TradingSetting> build_table() {
  std::vector<TradingSetting> t{
      // -------------------------------------------------------------------
      // The trading configuration dialog, tab by tab.
      text("trading_mode", R"("ml_validated")", {"basic", "ml_validated", "hybrid"}, kModeReader, A::Now),
      flag("auto_mode_switch", true, kBotMode, A::NextPass),
      flag("circuit_breaker_enabled", true, kBreaker, A::Now).guards(),
      whole("failure_threshold", "5", 1, 100, kBreaker, A::Now).slider(3, 10, 1).guards(),
      // The chat client's heartbeat runs every 30 s whatever this says.
      whole("heartbeat_interval_mins", "60", 1, 1440, kNone, A::NotRead).slider(30, 120, 15).hidden(),

      real("risk_per_trade", "2.0", 0.01, 10, kSizing, A::Now).slider(0.5, 4.0, 0.5).engine("risk_percent").guards(),
      real("max_daily_loss", "5.0", 0.1, 100, kGates, A::Now).slider(1.0, 10.0, 0.5).guards(),
      whole("max_trades_per_day", "20", 1, 1000, kGates, A::Now).slider(1, 30, 1).guards(),
      whole("max_positions", "5", 1, 100, kGates, A::Now).slider(1, 10, 1).guards(),
      // The engine opens no second position on a pair, so no value of this
      // limit (read by the risk validator) changes what it does.
      whole("max_positions_per_pair", "2", 1, 100, kValidator, A::Now).slider(1, 3, 1).hidden(),
      real("min_lot_size", "0.05", 0.01, 100, kSizing, A::Now).guards(),
      real("max_lot_size", "0.15", 0.01, 100, kSizing, A::Now).guards(),
      // The three switches of the Risk and Position Mgmt tabs that govern
      // the position manager's hard stop.
      flag("confidence_scaling", true, "position manager (hard stop scaled by signal confidence)", A::Now)
          .engine("enable_confidence_scaling")
          .guards(),
      flag("enable_daily_circuit_breaker", true,
           "position manager (daily loss budget: stops tighten, closes at the limit)", A::Now)
          .guards(),
      flag("enable_hard_usd_stop", true, "position manager (hard dollar stop)", A::Now).guards(),

      real("sl_atr_multiplier", "2.0", 0.1, 20, kSignals, A::Now).slider(1.0, 4.0, 0.5),
      real("tp_atr_multiplier", "3.0", 0.1, 20, kSignals, A::Now).slider(1.5, 5.0, 0.5),
      whole("min_stop_pips", "8", 1, 10000, kValidator, A::Now).slider(5, 20, 1).guards(),
      whole("max_stop_pips", "25", 1, 100000, kValidator, A::Now).slider(20, 100, 5).guards(),
      // No rule closes at a fixed pip distance of its own: the pip stops by
      // lot size (pip_stops_by_lot) do that.
      whole("emergency_sl_pips", "20", 1, 10000, kNone, A::NotRead).slider(15, 40, 5).hidden(),
      flag("enable_trailing", true, kManager, A::Now),
      whole("trailing_start", "8", 0, 10000, kManager, A::Now).slider(4, 15, 1),
      whole("trailing_distance", "4", 1, 10000, kManager, A::Now).slider(2, 10, 1),

      flag("enable_breakeven", true, kManager, A::Now),
      whole("breakeven_trigger", "4", 0, 10000, kManager, A::Now).slider(2, 10, 1),
      whole("breakeven_lock", "1", 0, 10000, kManager, A::Now).slider(0, 3, 1),
      flag("enable_partial_close", true, "position manager (the smart partial closes: unticked, none)", A::Now),
      // The partial closes are the smart ladder's (smart_partial_levels); no
      // rule closes a fixed share at a fixed profit.
      whole("partial_close_pct", "50", 1, 99, kNone, A::NotRead).slider(25, 75, 5).hidden(),
      whole("partial_trigger", "10", 0, 10000, kNone, A::NotRead).slider(5, 20, 1).hidden(),
      flag("enable_profit_lock", true, kManager, A::Now),

      whole("start_hour", "8", 0, 23, kBotMode, A::NextPass).slider(0, 23, 1),
      // The end hour is exclusive: 24 trades the last hour of the day.
      whole("end_hour", "21", 0, 24, kBotMode, A::NextPass).slider(0, 24, 1),
      flag("close_friday", false, kBotMode, A::NextPass),
      whole("friday_close_hour", "21", 0, 23, kBotMode, A::NextPass).slider(18, 23, 1),
      // Outside trading hours the engine manages and opens nothing either
      // way; only the mode's name differs, and no rule closes positions
      // before the night.
      flag("allow_overnight", true, "engine: name of the mode outside trading hours", A::NextPass).hidden(),
      whole("overnight_max_positions", "2", 0, 100, kNone, A::NotRead).slider(0, 5, 1).hidden(),

      // The trading mode decides whether models confirm signals.
      flag("ml_enabled", true, "engine: start-up summary line only", A::NotRead).hidden(),
      whole("ml_confidence_threshold", "60", 1, 100, "engine: confidence gate; signal generator (model thresholds)",
            A::Now)
          .slider(40, 75, 5)
          .engine("confidence_threshold", 0.01),
      whole("ml_high_confidence", "70", 1, 100, kNone, A::NotRead).slider(55, 80, 5).hidden(),
      whole("ml_only_threshold", "75", 1, 100, kNone, A::NotRead).slider(60, 85, 5).hidden(),
      flag("block_ml_contradictions", true, kNone, A::NotRead).hidden(),
      flag("adaptive_sizing_enabled", true, kSizing, A::Now),
      // Sizing risks the one percentage of risk_per_trade.
      real("base_risk_percent", "1.5", 0.01, 10, kNone, A::NotRead).slider(0.5, 4.0, 0.5).hidden(),
      real("min_risk_percent", "1.0", 0.01, 10, kNone, A::NotRead).slider(0.25, 2.0, 0.25).hidden(),
      real("max_risk_percent", "2.5", 0.01, 10, kNone, A::NotRead).slider(2.0, 6.0, 0.5).hidden(),
      flag("drawdown_protection", true, kSizing, A::Now).guards(),
      flag("news_filter_enabled", true, kNews, A::Now),
      whole("news_blackout_before", "30", 0, 1440, kNews, A::Now).slider(15, 60, 5),
      whole("news_blackout_after", "30", 0, 1440, kNews, A::Now).slider(15, 60, 5),

      flag("enable_pic", true, kPic, A::NextPass),
      text("pic_integration_mode", R"("PIC_ENHANCED")",
           {"PIC_ENHANCED", "PM_PRIMARY", "BOTH_MUST_AGREE", "PIC_FALLBACK"}, kPic, A::NextPass),
      real("pic_confidence_threshold", "0.6", 0, 1, kPic, A::NextPass).slider(0.4, 0.8, 0.05),
      real("pic_weight", "0.7", 0, 1, kPic, A::NextPass).slider(0.0, 1.0, 0.1),

      // -------------------------------------------------------------------
      // The Settings page.
      // How long the gate holds a young position's hard stop back.
      text("maturation_level", R"("MODERATE")", {"AGGRESSIVE", "MODERATE", "PATIENT", "DORMANT"},
           "trade maturation gate (position manager)", A::Now)
          .guards(),
      Row("symbols", K::Pairs, R"(["EURUSD", "USDJPY", "AUDUSD"])", "engine: trading pass (the pairs scanned)",
          A::NextPass)
          .top_level()
          .guards(),

      // -------------------------------------------------------------------
      // The addresses of the services: keys of the configuration file and
      // environment variables (no control), read when the chat bot starts.
      Row("api_server_url", K::Address, R"("https://api.corvantis.app")",
          "account-server client of the chat bot and of the program", A::NextStart)
          .top_level()
          .environment("CORVANTIS_ACCOUNT_SERVER")
          .never_imported(),
      Row("bot_api_url", K::Address, R"("https://api.telegram.org")", "chat-bot client (the Telegram Bot API)",
          A::NextStart)
          .engine("telegram_api_url")
          .top_level()
          .environment("CORVANTIS_BOT_API_URL")
          .never_imported(),

      // -------------------------------------------------------------------
      // Start settings and engine keys without a control.
      whole("basic_min_confidence", "50", 0, 100, "signal generator (basic mode)", A::Now),
      whole("hybrid_basic_threshold", "55", 0, 100, "signal generator (hybrid mode)", A::Now),
      flag("enable_smart_reversal", true, kReversal, A::Now),
      whole("reversal_min_confidence", "60", 0, 100, kReversal, A::Now),
      whole("reversal_cooldown_secs", "30", 0, 86400, kReversal, A::Now),
      real("reversal_lot_factor", "0.75", 0.01, 1.0, kReversal, A::Now),
      text("timeframe", R"("M15")", {"M1", "M5", "M15", "M30", "H1", "H4", "D1", "W1", "MN1"},
           "engine: candles of the analysis", A::Now),
      // An account's dollar limit follows its percentage of equities up to 1e12.
      real("max_daily_loss_usd", "75.0", 0, 1e12, kValidator, A::Now).money().guards(),
      real("min_equity_percent", "90.0", 0, 100, kValidator, A::Now).guards(),
      real("min_reward_risk_ratio", "1.5", 0, 100, kValidator, A::Now).guards(),
      whole("recovery_threshold", "3", 1, 1000, "failure circuit breaker", A::Now),
      whole("recovery_minutes", "30", 0, 100000, "failure circuit breaker", A::Now),
      text("filter_importance", R"("high")", {"all", "medium", "high"}, kNews, A::Now),
      // Older names of the blackout minutes: a file may hold them, but the
      // engine keeps news_blackout_before and news_blackout_after, which the
      // start always hands it.
      whole("block_minutes_before", "15", 0, 1440, kStored, A::NotRead),
      whole("block_minutes_after", "5", 0, 1440, kStored, A::NotRead),
      whole("startup_warmup_seconds", "90", 0, 86400, "engine: warm-up before the first trade", A::NextStart),
      whole("market_scan_cooldown_seconds", "5", 0, 86400, "engine: time between two scans", A::NextStart),
      whole("multi_bar_confirmation", "1", 0, 100, "engine: confirmation of technical signals", A::NextStart),
      flag("enable_stability_check", true, "engine: stability filter of technical signals", A::NextStart),
      flag("allow_multiple_positions_per_pair", false, kStored, A::NotRead),
      real("base_leverage", "50.0", 1, 10000, kLeverage, A::NextStart),
      real("min_leverage", "50.0", 1, 10000, kLeverage, A::NextStart),
      real("max_leverage", "500.0", 1, 10000, kLeverage, A::NextStart),
      // A second position on a pair the engine already holds.
      flag("allow_multiple", false, kGates, A::Now),
      // The base lots of a smart reversal (before its factor and the lot fitting).
      real("lot_size", "0.03", 0.01, 100, kReversal, A::Now),
      flag("enable_pic_decisions", true, kPic, A::NextPass),
      flag("enable_multiframe_validation", true, "signal generator (taken at each Start)", A::NextStart),
      whole("mam_sync_interval", "3", 1, 1000, "engine: multi-account cycle (secondaries every n passes)", A::NextPass),
      real("hedge_ml_min", "65.0", 0, 100, kHedges, A::NextStart),
      real("hedge_tech_max", "45.0", 0, 100, kHedges, A::NextStart),
      real("hedge_disagreement", "70.0", 0, 100, kHedges, A::NextStart),
      real("hedge_size_pct", "0.3", 0.01, 1, kHedges, A::NextStart),
      real("hedge_realign", "15.0", 0, 100, kHedges, A::NextStart),
      real("hedge_max_hours", "6.0", 0, 1000, kHedges, A::NextStart),
      whole("max_hedges", "5", 0, 100, kHedges, A::NextStart),
      // The regime analyzer is built once per run of the program.
      Row("safeguards", K::Object, "{}", "market regime analyzer (taken when the program first builds it)",
          A::NextLaunch),
      Row("profit_lock_levels", K::Levels,
          R"([{"trigger_pips": 15, "lock_pips": 10}, {"trigger_pips": 25, "lock_pips": 20},
              {"trigger_pips": 35, "lock_pips": 30}, {"trigger_pips": 50, "lock_pips": 45}])",
          kManager, A::Now)
          .choices({"trigger_pips", "lock_pips"}),
      Row("smart_partial_levels", K::Levels,
          R"([{"trigger_pips": 10, "close_pct": 5}, {"trigger_pips": 15, "close_pct": 25},
              {"trigger_pips": 25, "close_pct": 25}, {"trigger_pips": 40, "close_pct": 25}])",
          kManager, A::Now)
          .choices({"trigger_pips", "close_pct"}),
      flag("enable_smart_partial", true, kManager, A::Now),
      flag("enable_peak_detection", true, kManager, A::Now),
      flag("enable_momentum_detection", true, kManager, A::Now),
      flag("exit_on_peak_reversal", true, kManager, A::Now),
      flag("exit_on_tired_profit", true, kManager, A::Now),
      real("peak_reversion_threshold", "0.05", 0, 1, kManager, A::Now),
      whole("profit_threshold", "10", 0, 10000, kManager, A::Now),
      Row("pip_stops_by_lot", K::Object, R"({"0.01": 15, "0.03": 12, "0.05": 10, "0.10": 8, "0.20": 6, "0.50": 5})",
          kManager, A::Now)
          .guards(),
      flag("enable_dynamic_pip_stops", true, kManager, A::Now).guards(),
      whole("default_pip_stop", "7", 1, 10000, kManager, A::Now).guards(),
      // "calm" and "volatile" widen or narrow the volatility-adjusted exit
      // targets whatever the average true range says.
      text("volatility_mode", R"("normal")", {"calm", "normal", "volatile"}, kManager, A::Now),
      flag("enable_position_lifecycle", true, kManager, A::Now),

      // -------------------------------------------------------------------
      // The analyzer's recommendations and the trading configuration file's
      // own keys: accepted in files, read by no part of the engine.
      Row("hardstop_settings", K::Object,
          R"({"enable_dynamic_hardstop": true, "scale_with_account": true, "hardstop_percent": 0.05})", kAnalyzer,
          A::NotRead),
      whole("hard_stop_pips", "7", 1, 10000, kAnalyzer, A::NotRead),
      real("max_total_exposure", "2.5", 0.01, 1000, kAnalyzer, A::NotRead),
      whole("trailing_step", "1", 1, 100, kAnalyzer, A::NotRead),
      whole("overnight_max_loss_pips", "8", 1, 10000, kAnalyzer, A::NotRead),
      whole("recovery_time_seconds", "300", 0, 86400, kAnalyzer, A::NotRead),
      flag("enable_time_exit", false, kAnalyzer, A::NotRead),
      real("max_trade_hours", "24", 0.25, 1000, kAnalyzer, A::NotRead),
      flag("enable_market_regime", true, "signal generator (taken at each Start)", A::NextStart),
      flag("enable_pyramiding", true, kAnalyzer, A::NotRead),
      whole("pyramid_trigger_pips", "15", 1, 10000, kAnalyzer, A::NotRead),
      whole("pyramid_max_adds", "2", 0, 100, kAnalyzer, A::NotRead),
      real("pyramid_size_factor", "0.6", 0.01, 10, kAnalyzer, A::NotRead),
      text("ml_model_type", R"("xgboost")", {}, kStored, A::NotRead),
      text("signal_combination_method", R"("weighted")", {}, kStored, A::NotRead),
      Row("partial_close_levels", K::Fractions, "[0.5, 0.25]", kStored, A::NotRead),
      whole("profit_lock_distance", "3", 0, 10000, kStored, A::NotRead),
      Row("confidence_scale_factors", K::Object,
          R"({"0.50-0.55": 1.5, "0.55-0.60": 1.4, "0.60-0.65": 1.2, "0.65-0.70": 1.1, "0.70-0.80": 1.0, "0.80-1.00": 0.9})",
          kStored, A::NotRead),
      // The trading configuration file's names of the hours: the bot keeps
      // start_hour and end_hour, whose defaults these take (below).
      whole("trading_start_hour", "null", 0, 24, kStored, A::NotRead),
      whole("trading_end_hour", "null", 0, 24, kStored, A::NotRead),
      flag("telegram_enabled", false, kStored, A::NotRead),
      text("telegram_chat_id", R"("")", {}, "chat-bot client (from the chat-bot settings)", A::NotRead),
      flag("performance_tracking", true, kStored, A::NotRead),
      flag("track_trades_csv", true, kStored, A::NotRead),
      whole("mt5_timeout", "5000", 0, 600000, kStored, A::NotRead),
  };
  // A stored name of another row takes that row's default.
  const auto same_default = [&t](const char* key, const char* of) {
    // Both names must belong to rows already in the table, since the iterator found is
    // dereferenced directly. A renamed row therefore needs its name changed in the calls below as
    // well.
    auto row_of = [&t](const char* k) {
      return std::find_if(t.begin(), t.end(), [k](const TradingSetting& r) { return r.key == k; });
    };
    row_of(key)->default_value = row_of(of)->default_value;
  };
  // Replaces the "null" written in the two rows, giving 8 and 21 from start_hour and end_hour.
  // Changing a default in those rows carries over here without a second edit.
  same_default("trading_start_hour", "start_hour");
  same_default("trading_end_hour", "end_hour");
  // The analyzer's pip stop per lot size ("pip_stop_0.10").
  for (const char* lots : {"0.01", "0.02", "0.03", "0.05", "0.08", "0.10", "0.15", "0.20", "0.30", "0.40", "0.50"})
    t.push_back(whole(std::string("pip_stop_") + lots, "8", 1, 10000, kAnalyzer, A::NotRead));
  // The trading configuration file's name for the risk per trade, for the
  // confidence gate and for the hard stop's confidence scaling are engine
  // names of the rows above; the engine's defaults for them stand in those rows.
  return t;
}

// The finiteness test is needed because truncating an infinity gives the same infinity, which
// would otherwise count as whole.
bool is_whole(double d) { return std::isfinite(d) && d == std::trunc(d); }

// A bound as a trader reads it: its shortest digits, never an exponent,
// thousands grouped ("0.01", "100", "10,000", "1,000,000,000,000"); money
// with its dollar sign.
std::string bound_text(double d, bool money) {
  // Counts the decimals needed so that no digit of the bound is lost: 0.25 has the shortest form
  // "0.25", four characters with the point at index 1, so 4 - 1 - 1 = 2 decimals. A form with an
  // exponent, such as 5e-05, does not show its decimals, so ten are taken and the surplus zeros
  // are removed below.
  int decimals = 0;
  if (!is_whole(d)) {
    const std::string shortest = float_repr(d);
    const auto point = shortest.find('.');
    decimals = shortest.find_first_of("eE") == std::string::npos && point != std::string::npos
                   ? static_cast<int>(shortest.size() - point - 1)
                   : 10;
  }
  // Money returns before the zeros are trimmed, so an amount with cents keeps both digits, while a
  // whole amount shows none.
  if (money) return money_text(d, decimals == 0 ? 0 : 2);
  std::string text = format_thousands(d, decimals);
  // Only a text with decimals may be trimmed; without this test the zeros of a whole bound would
  // go too and "100" would become "1". The point is dropped when nothing is left behind it.
  if (decimals > 0) {
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.') text.pop_back();
  }
  return text;
}

std::string range_text(const TradingSetting& r) {
  return bound_text(r.min, r.money) + " and " + bound_text(r.max, r.money);
}

// Returns an empty text for an acceptable value, otherwise the reason. The tests build on each
// other: the type comes first because get<double> needs a number, and finiteness comes before the
// range because a NaN compares false with both bounds and would pass it.
std::string check_number(const TradingSetting& r, const OrderedJson& v) {
  if (!v.is_number() || v.is_boolean()) return "must be a number";
  const double d = v.get<double>();
  if (!std::isfinite(d)) return "must be a finite number";
  // Goes by the value and not by the JSON type, so an Integer row accepts 5.0 as well as 5 and
  // refuses 5.5.
  if (r.kind == K::Integer && !is_whole(d)) return "must be a whole number";
  if (d < r.min || d > r.max) return "must lie between " + range_text(r);
  return "";
}

// Checks a dictionary by the rules of its key. hardstop_settings has a fixed set of entries,
// safeguards is taken as it is, and the other Object rows map names to numbers of at least 0. An
// empty dictionary passes in each case, as no entry is required.
std::string check_object(const TradingSetting& r, const OrderedJson& v) {
  if (!v.is_object()) return "must be a dictionary";
  // The analyzer takes each bound it knows by name and ignores the rest.
  if (r.key == "safeguards") return "";
  if (r.key == "hardstop_settings") {
    // Entries may be missing but not unknown: a misspelled name is refused rather than silently
    // ignored.
    for (const auto& [k, inner] : v.items()) {
      if (k == "enable_dynamic_hardstop" || k == "scale_with_account") {
        if (!inner.is_boolean()) return "'" + k + "' must be true or false";
      } else if (k == "hardstop_percent") {
        // The range is written as a negated "inside" test so that a NaN, for which both
        // comparisons are false, is refused too.
        if (!inner.is_number() || inner.is_boolean() || !(inner.get<double>() >= 0.001 && inner.get<double>() <= 1.0))
          return "'" + k + "' must lie between 0.001 and 1";
      } else {
        return "holds an unknown entry '" + k + "'";
      }
    }
    return "";
  }
  // Lot size or confidence band to a number.
  for (const auto& [k, inner] : v.items()) {
    // The key appears in the message because the fault lies in one entry, while the caller knows
    // only the setting that contains it.
    if (!inner.is_number() || inner.is_boolean() || !std::isfinite(inner.get<double>()) || inner.get<double>() < 0)
      return "'" + k + "' must be a number of at least 0";
    // The position manager finds a position's pip stop by its lot size.
    if (r.key == "pip_stops_by_lot") {
      // The whole key must be read as a number above 0. from_chars stops at the first character it
      // cannot use, so comparing its end with the end of the key is what refuses "0.10 lots"; an
      // empty key already fails with an error code. The comparison with 0 also refuses a NaN.
      double lots = 0;
      const auto [end, ec] = std::from_chars(k.data(), k.data() + k.size(), lots);
      if (ec != std::errc() || end != k.data() + k.size() || !(lots > 0)) return "'" + k + "' is no lot size";
    }
  }
  return "";
}

// A value as a message quotes it: its JSON text, long ones cut short.
std::string quoted(const OrderedJson& v) {
  // The replace handler puts a substitute character for invalid UTF-8. The default handler would
  // throw, and the report of a bad value would fail on the value itself.
  std::string text = v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  // Anything over 40 bytes keeps its first 37 and gains three dots, so the quote never exceeds 40.
  if (text.size() > 40) text = text.substr(0, 37) + "...";
  return text;
}

}  // namespace

// Built once, on the first call, and constant afterwards. Pointers to its rows, as returned by the
// find functions and stored in a SettingFault, therefore stay valid until the program shuts down.
const std::vector<TradingSetting>& TRADING_SETTINGS() {
  static const std::vector<TradingSetting> table = build_table();
  return table;
}

// Looks up by the stored name only and returns null for an unknown key. An engine name such as
// risk_percent is not found here; find_by_engine_key is for those.
const TradingSetting* find_trading_setting(std::string_view key) {
  for (const auto& r : TRADING_SETTINGS())
    if (r.key == key) return &r;
  return nullptr;
}

// A row with an engine name of its own is found by that name alone; the others answer to their
// stored key. So "risk_percent" finds the risk_per_trade row, "risk_per_trade" finds nothing, and
// "min_lot_size" finds itself. A caller that must know whether a translation applies has to look
// at engine_key as well.
const TradingSetting* find_by_engine_key(std::string_view engine_key) {
  for (const auto& r : TRADING_SETTINGS())
    if ((r.engine_key.empty() ? r.key : r.engine_key) == engine_key) return &r;
  return nullptr;
}

// An unknown key gives a JSON null, which is a value and not an error, so a misspelled key shows
// up only where the result is used.
OrderedJson trading_setting_default(std::string_view key) {
  const TradingSetting* r = find_trading_setting(key);
  return r ? r->default_value : OrderedJson(nullptr);
}

// The defaults under their stored names and in stored units, without the top-level rows (the pairs
// and the service addresses). For the engine's names the result has to go through
// engine_settings_from.
const OrderedJson& TRADING_SETTING_DEFAULTS() {
  static const OrderedJson defaults = [] {
    OrderedJson d = OrderedJson::object();
    for (const auto& r : TRADING_SETTINGS())
      if (!r.top_level) d[r.key] = r.default_value;
    return d;
  }();
  return defaults;
}

// Tests one value, in the stored unit, against its row. An empty result means accepted; otherwise
// the text is worded to follow the key, as fault_text uses it. A null is refused by every kind, so
// a caller that treats null as "not set" must skip it beforehand, as setting_faults does.
std::string check_setting_value(const TradingSetting& r, const OrderedJson& v) {
  switch (r.kind) {
    case K::Boolean:
      return v.is_boolean() ? "" : "must be true or false";
    case K::Integer:
    case K::Number:
      return check_number(r, v);
    case K::Text: {
      if (!v.is_string()) return "must be a text";
      // Without listed choices any text is accepted, an empty one included.
      if (r.choices.empty()) return "";
      const auto s = v.get<std::string>();
      return std::find(r.choices.begin(), r.choices.end(), s) != r.choices.end() ? "" : "is not one of the known choices";
    }
    case K::Pairs: {
      // Demands at least one pair, and each must stand in APPROVED_PAIRS. A pair listed twice is
      // accepted.
      if (!v.is_array() || v.empty()) return "must be a non-empty list of pairs";
      for (const auto& p : v)
        if (!p.is_string() ||
            std::find(APPROVED_PAIRS().begin(), APPROVED_PAIRS().end(), p.get<std::string>()) == APPROVED_PAIRS().end())
        {
          std::string offered;
          for (const auto& pair : APPROVED_PAIRS()) offered += (offered.empty() ? "" : ", ") + pair;
          return "may hold only the pairs the Settings page offers: " + offered;
        }
      return "";
    }
    case K::Levels: {
      if (!v.is_array()) return "must be a list of levels";
      for (const auto& level : v) {
        if (!level.is_object()) return "must be a list of levels";
        // The row's choices name the members each level must have, such as trigger_pips and
        // lock_pips. Further members are ignored, the list may be empty, and the order of the
        // levels is not checked.
        for (const auto& member : r.choices) {
          auto it = level.find(member);
          if (it == level.end() || !it->is_number() || it->is_boolean() || !is_whole(it->get<double>()) ||
              it->get<double>() < 0)
            return "needs a whole number '" + member + "' of at least 0 in every level";
        }
      }
      return "";
    }
    case K::Fractions: {
      if (!v.is_array()) return "must be a list of numbers";
      for (const auto& f : v)
        if (!f.is_number() || f.is_boolean() || !(f.get<double>() >= 0 && f.get<double>() <= 1))
          return "must be a list of numbers between 0 and 1";
      return "";
    }
    case K::Object:
      return check_object(r, v);
    case K::Address:
      // Accepts any non-empty text; the form of the address is not examined.
      return v.is_string() && !v.get<std::string>().empty() ? "" : "must be an address";
  }
  return "";
}

// Collects the faults of a whole configuration, which may use stored names, engine names or both.
// Unknown keys are skipped, so a file may carry entries of its own. Settings that are no object
// give an empty list, the same result as settings without a fault.
std::vector<SettingFault> setting_faults(const OrderedJson& settings) {
  std::vector<SettingFault> faults;
  if (!settings.is_object()) return faults;
  for (const auto& [key, value] : settings.items()) {
    // A null counts as a setting left unset, not as a wrong value.
    if (value.is_null()) continue;
    const TradingSetting* row = find_trading_setting(key);
    OrderedJson stored = value;
    if (!row) {
      row = find_by_engine_key(key);
      if (!row || row->engine_key != key) continue;
      // The engine's unit back to the stored one: 0.55 is 55 percent.
      stored = engine_value(value, 1.0 / row->engine_factor);
      // Undoes the noise of the conversion, which would make the whole-number check refuse a good
      // value: 0.55 times 100 gives 55.00000000000001 and is rounded to 55. It also means that
      // 0.556 is judged as 56. Values that are not finite stay as they are for check_number to
      // refuse, as rounding them to an integer has no defined result.
      if (row->kind == K::Integer && stored.is_number_float() && std::isfinite(stored.get<double>()))
        stored = std::llround(stored.get<double>());
    }
    // A bad value in a setting that nothing reads cannot affect trading, so it is not reported.
    if (row->applies == A::NotRead || row->kind == K::Address) continue;
    std::string why;
    // Looser than check_setting_value: a name outside APPROVED_PAIRS and an empty list both pass
    // here, and only a value that is no list of non-empty texts is a fault.
    if (row->kind == K::Pairs) {
      // What the pass reads: a list of names (the Settings page offers the pairs).
      const bool names = value.is_array() && std::all_of(value.begin(), value.end(), [](const OrderedJson& p) {
                           return p.is_string() && !p.get<std::string>().empty();
                         });
      if (!names) why = "must be a list of pairs";
    } else {
      why = check_setting_value(*row, stored);
    }
    // Records the key and value as the settings hold them, not the converted ones, so that the
    // message shows what stands in the file. The bounds in the reason are still in the stored
    // unit.
    if (!why.empty()) faults.push_back({row, key, value, std::move(why)});
  }
  return faults;
}

// Joins the parts into one sentence, for example: 'max_trades_per_day' must lie between 1 and
// 1,000 (it holds 5000).
std::string fault_text(const SettingFault& fault) {
  return "'" + fault.key + "' " + fault.why + " (it holds " + quoted(fault.value) + ")";
}

// With a factor of 1 the value is returned untouched, so an integer stays an integer; any other
// factor yields a floating-point number. Values that are no numbers pass through unchanged, which
// leaves it to the checks to refuse them.
OrderedJson engine_value(const OrderedJson& v, double factor) {
  if (factor == 1.0 || !v.is_number()) return v;
  return v.get<double>() * factor;
}

// Adds the engine's names beside the stored ones instead of replacing them, so readers of either
// name find their value. Where the input already has both names, the one derived from the stored
// key overwrites the other. A value that is no object is returned as it is.
OrderedJson engine_settings_from(const OrderedJson& stored) {
  if (!stored.is_object()) return stored;
  OrderedJson out = stored;
  for (const auto& r : TRADING_SETTINGS()) {
    if (r.engine_key.empty()) continue;
    // Searches the input and not the copy being extended, so the iterator is unaffected by the
    // insertion in the next line.
    auto it = stored.find(r.key);
    if (it != stored.end()) out[r.engine_key] = engine_value(*it, r.engine_factor);
  }
  return out;
}

// The way back from engine names: each is replaced by its stored name and unit, and every other
// key is copied as it is. Unlike engine_settings_from, the result does not hold both names.
OrderedJson stored_settings_from(const OrderedJson& settings) {
  if (!settings.is_object()) return settings;
  OrderedJson out = OrderedJson::object();
  for (const auto& [k, v] : settings.items()) {
    const TradingSetting* r = find_by_engine_key(k);
    if (r && !r->engine_key.empty() && r->engine_key == k) {
      // When both names are present the stored one wins and the engine's is dropped, whichever
      // comes first. With risk_per_trade 2.0 and risk_percent 3.0, the result holds only
      // risk_per_trade 2.0.
      if (!settings.contains(r->key)) {
        OrderedJson back = engine_value(v, 1.0 / r->engine_factor);
        // 0.55 / 0.01 is 55.00000000000001 in binary.
        if (r->kind == K::Integer && back.is_number_float() && std::isfinite(back.get<double>()))
          back = static_cast<long long>(std::llround(back.get<double>()));
        out[r->key] = back;
      }
      continue;
    }
    out[k] = v;
  }
  return out;
}

// The pairs that check_setting_value accepts for a Pairs row. Its refusal message lists them in
// this order.
const std::vector<std::string>& APPROVED_PAIRS() {
  static const std::vector<std::string> pairs{"EURUSD", "USDJPY", "AUDUSD", "USDCAD", "NZDUSD", "EURJPY", "GBPJPY"};
  return pairs;
}

// None of these stands in APPROVED_PAIRS, so check_setting_value refuses them. Moving a pair from
// one list to the other means editing both.
const std::vector<std::string>& DISABLED_PAIRS() {
  static const std::vector<std::string> pairs{"GBPUSD", "EURGBP", "USDCHF"};
  return pairs;
}

// Taken from the default of the symbols row, so the list is written in one place only. The row
// must exist and its default must be a list of texts: the lookup result is dereferenced directly,
// and get throws for any other type.
const std::vector<std::string>& DEFAULT_PAIRS() {
  static const std::vector<std::string> pairs = [] {
    std::vector<std::string> p;
    for (const auto& v : find_trading_setting("symbols")->default_value) p.push_back(v.get<std::string>());
    return p;
  }();
  return pairs;
}

// The switch has no default branch, so a compiler that warns about unhandled enumerators can point
// out a new one. The empty text after it covers a value outside the enumeration.
const char* to_string(SettingApplies applies) {
  switch (applies) {
    case A::Now: return "at once";
    case A::NextPass: return "next trading pass";
    case A::NextStart: return "next Start";
    case A::NextLaunch: return "next launch of the program";
    case A::NotRead: return "not read";
  }
  return "";
}

}  // namespace corvantis::common

#pragma once
// The position-intelligence (PIC) engine: one snapshot per open position,
// updated tick by tick, the analyzers run over it, an equity protection layer
// with four tiers over the account, and a HOLD / EXIT / RECOVERY verdict per
// tick. It only advises: it sends no order and changes no position.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/common/time.h"
#include "app/trading/position_intelligence/capital_efficiency.h"
#include "app/trading/position_intelligence/ml_validator.h"
#include "app/trading/position_intelligence/multi_timeframe_analyzer.h"
#include "app/trading/position_intelligence/recovery_calculator.h"
#include "app/trading/position_intelligence/regime_detector.h"

namespace corvantis::trading::position_intelligence {

// Account figures as the equity protection reads them; absent figures are 0.
struct PICAccountState {
  double balance = 0.0;
  double equity = 0.0;
  double floating_pnl = 0.0;
  double margin_used = 0.0;
  double margin_available = 0.0;

  // margin_used / (margin_used + margin_available) x 100; nothing when the
  // sum is not above 0.
  std::optional<double> margin_share_pct() const;

  // Reads "balance", "equity", "floating_pnl", "margin_used" and
  // "margin_available"; where one of the last three is absent, the terminal
  // account's own name for the figure ("profit", "margin", "margin_free"), so
  // an account snapshot handed over whole gives every figure. Null reads as
  // empty; anything else that is not an object throws std::invalid_argument.
  static PICAccountState from_json(const nlohmann::json& account);
};

// The optional market data of a tick; absent entries take these defaults.
struct PICMarketData {
  // Whether the RSI, moving-average and recent-performance values below are
  // the market's. Without them there is no sentiment: their defaults would
  // read as a sell bias and favour every losing sell.
  bool technical_inputs = false;
  std::optional<OhlcData> ohlc_data;            // feeds the timeframe analysis
  std::optional<std::vector<double>> closes;    // with highs, lows and atr: the regime
  std::vector<double> highs;
  std::vector<double> lows;
  std::optional<double> atr;
  double rsi_1m = 50.0, rsi_15m = 50.0, rsi_1h = 50.0, rsi_4h = 50.0;
  bool close_above_sma_20 = false, close_above_sma_50 = false, close_above_ema_200 = false;
  double recent_avg_pnl_pips = 0.0;
  double win_rate_recent = 0.5;
  int consecutive_losses = 0;
  double margin_locked = 0.0;
  double total_margin = 1000.0;
};

// One tick of one position. Times are UTC instants.
struct PicTickInput {
  std::string ticket_id;
  std::string symbol;
  std::string direction;  // "BUY" or "SELL"
  double current_price = 0.0;
  double entry_price = 0.0;
  common::TimePoint entry_time;
  double position_size = 0.0;  // lots
  common::TimePoint timestamp;
  PICAccountState account_state;
  PICMarketData market;
};

struct PICTickDecision {
  std::string action;  // "HOLD", "EXIT" or "RECOVERY"
  std::string reason;  // empty for a plain hold
  double position_age_minutes = 0.0;  // 1 decimal
  double pnl_pips = 0.0;              // 1 decimal
  std::string state;
  double recovery_prob = 0.0;       // 2 decimals
  double capital_efficiency = 0.0;  // 2 decimals
  std::string epl_tier;

  nlohmann::ordered_json to_json() const;
};

enum class PicPositionState { OPEN, IN_PROFIT, IN_LOSS, RECOVERING, EXIT_SIGNALED, CLOSED };
std::string to_string(PicPositionState state);  // "open", "in_profit", ...

enum class EplTier { NORMAL, CAUTION, DEFENSIVE, EMERGENCY };
std::string to_string(EplTier tier);  // "normal", "caution", "defensive", "emergency"

// The equity protection's settings. The thresholds are where a tier begins;
// a tier is reached by either its drawdown or its margin share.
struct EplConfig {
  // The longest a position may stay in the negative and still be let recover
  // (the length of the recovery time curve).
  double max_recovery_time_allowed_seconds = 1800.0;
  // Recovery holds granted per position; each costs the next attempt 0.15
  // of recovery probability.
  int max_recovery_attempts = 2;
  // Floating loss as a share of the balance, in per cent. 2 % is the common
  // risk budget of one trade, so more than that in open losses asks for
  // caution; twice and three times that budget are defensive and emergency.
  double caution_drawdown_pct = 2.0;
  double defensive_drawdown_pct = 4.0;
  double emergency_drawdown_pct = 6.0;
  // Margin in use as a share of all margin, in per cent (used / equity): 50 %
  // is a margin level of 200 %, 70 % about 143 %, 85 % about 118 %, close to
  // the brokers' margin call at 100 %.
  double caution_margin_pct = 50.0;
  double defensive_margin_pct = 70.0;
  double emergency_margin_pct = 85.0;
  // In the defensive tier a losing position is let go unless its recovery is
  // at least this likely (the calculator's "strong enough" level).
  double defensive_min_recovery_prob = 0.45;

  // Reads the keys of the same names; absent keys keep the defaults.
  static EplConfig from_json(const nlohmann::json& j);
};

// The equity protection's view of the account and the open positions.
struct EplMetrics {
  PICAccountState account;
  double drawdown_pct = 0.0;
  std::optional<double> margin_share_pct;
  int open_positions = 0;
  int losing_positions = 0;
  double total_pnl_pips = 0.0;
};

class EquityProtectionLayer {
 public:
  explicit EquityProtectionLayer(EplConfig config = {}) : config_(config) {}

  // The tier the metrics call for.
  EplTier tier_for(const EplMetrics& metrics) const;
  // Takes new metrics; returns the transition text when the tier changed.
  std::optional<std::string> update(const EplMetrics& metrics);

  EplTier tier() const { return tier_; }
  const EplMetrics& metrics() const { return metrics_; }
  const EplConfig& config() const { return config_; }

 private:
  EplConfig config_;
  EplTier tier_ = EplTier::NORMAL;
  EplMetrics metrics_;
};

// Everything the engine knows of one position.
struct PositionSnapshot {
  std::string ticket_id;
  std::string symbol;
  std::string direction;
  double entry_price = 0.0;
  common::TimePoint entry_time;
  double position_size = 0.0;
  double current_price = 0.0;
  std::optional<common::TimePoint> last_update;

  double pnl_pips = 0.0;
  double age_seconds = 0.0;
  double max_profit_seen_pips = 0.0;
  double max_loss_seen_pips = 0.0;  // the deepest loss, as a positive number of pips
  double time_positive_seconds = 0.0;
  double time_negative_seconds = 0.0;
  std::optional<common::TimePoint> negative_since;  // start of the current losing stretch
  double time_in_negative_seconds = 0.0;             // length of that stretch so far

  double volatility_expansion_ratio = 1.0;
  std::string volatility_state = "normal";
  double multi_tf_alignment_score = 0.0;
  bool alignment_known = false;  // a timeframe analysis has been made
  BreakFlags break_flags{};      // this position's own, from its last timeframe analysis
  int break_events = 0;
  std::optional<common::TimePoint> last_break_time;
  double ml_sentiment_score = 0.0;
  double ml_confidence = 0.0;
  std::optional<common::TimePoint> ml_last_update;
  std::optional<common::TimePoint> last_heavy_analysis;

  double recovery_probability = 0.0;
  double capital_efficiency_score = 0.0;
  int recovery_attempts = 0;
  // The losing stretch (its negative_since) that used the last attempt: one
  // stretch is one attempt, whether or not it stays in recovery throughout.
  std::optional<common::TimePoint> recovery_stretch;
  PicPositionState state = PicPositionState::OPEN;
  std::string state_reason;
  std::optional<PICTickDecision> last_decision;
};

// A tick that ran past its deadline; nothing of it was kept.
class PicTickOverrun : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PositionIntelligenceCrawler {
 public:
  static constexpr double kHeavyAnalysisIntervalSeconds = 60.0;
  // A snapshot that no tick has touched for a day belongs to a position that
  // closed without word; it is dropped so the table cannot grow without end.
  static constexpr double kStaleSnapshotSeconds = 86400.0;
  static constexpr std::size_t kMaxSnapshots = 1000;

  // `enable_ml` off: no sentiment validation.
  explicit PositionIntelligenceCrawler(std::optional<EplConfig> epl_config = std::nullopt, bool enable_ml = true);

  // Runs one tick and returns the verdict. With a deadline, a tick still
  // running when the clock passes it stops with PicTickOverrun and changes no
  // snapshot. Throws std::invalid_argument for a direction other than "BUY"
  // or "SELL"; errors of the analyzers reach the caller.
  PICTickDecision process_tick(const PicTickInput& tick,
                               std::optional<common::TimePoint> deadline = std::nullopt);
  // False for an unknown ticket; otherwise the snapshot moves to the closed
  // state (and stays in the table) and the answer is true.
  bool close_position(const std::string& ticket_id);

  std::optional<PositionSnapshot> snapshot(const std::string& ticket_id) const;
  std::optional<PICTickDecision> decision(const std::string& ticket_id) const;
  std::size_t snapshot_count() const;
  EplTier epl_tier() const;
  EplMetrics epl_metrics() const;
  std::uint64_t decisions_made() const;
  std::uint64_t exits_recommended() const;
  std::uint64_t recovery_attempts() const;
  bool ml_enabled() const { return ml_validator_ != nullptr; }

 private:
  void run_heavy_analysis(PositionSnapshot& s, const PicTickInput& tick,
                          const std::optional<common::TimePoint>& deadline);
  PICTickDecision decide(PositionSnapshot& s);
  EplMetrics collect_metrics(const PositionSnapshot& current, const PICAccountState& account) const;
  void prune(const common::TimePoint& now, const std::string& keep);

  RecoveryProbabilityCalculator& recovery_calculator_;
  CapitalEfficiencyCalculator& capital_efficiency_;
  RegimeDetector& regime_detector_;
  MultiTimeframeAnalyzer& multi_tf_analyzer_;
  MLSentimentValidator* ml_validator_;

  mutable std::mutex mutex_;
  EquityProtectionLayer epl_;
  std::map<std::string, PositionSnapshot> snapshots_;
  std::uint64_t decisions_made_ = 0;
  std::uint64_t exits_recommended_ = 0;
  std::uint64_t recovery_attempts_ = 0;
};

// The process-wide engine; the arguments count only for the call that
// creates it.
PositionIntelligenceCrawler& get_pic_engine(std::optional<EplConfig> epl_config = std::nullopt,
                                            bool enable_ml = true);

}  // namespace corvantis::trading::position_intelligence

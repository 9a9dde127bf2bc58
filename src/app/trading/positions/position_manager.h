#pragma once
// Decides, pass by pass, what to do with each open position: stop moves,
// partial closes and closes. Every dollar limit is sized from the account
// equity (account_risk.h); young losing positions are held by the trade
// maturation gate. The manager never talks to the terminal: its caller carries
// the changes out and reports each confirmed close back through
// record_position_closed.
//
// Runs on the trading thread; get_circuit_breaker_status and
// get_risk_profile_info may be called from any thread.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/common/settings.h"
#include "app/common/time.h"
#include "app/trading/market/symbol_volume.h"
#include "app/trading/positions/open_position.h"
#include "app/trading/positions/position_state.h"
#include "app/trading/risk/account_risk.h"
#include "app/trading/risk/trade_maturation_gate.h"

namespace corvantis::trading {

// The hard stop never goes below this many dollars.
inline constexpr double MIN_EFFECTIVE_HARDSTOP = 20.0;

// Scales a hard stop by the confidence of the signal (and of the machine
// learning, when given): borderline signals get the most room, weak ones half.
double calculate_confidence_scaled_hardstop(double base_hardstop, std::optional<double> signal_confidence = std::nullopt,
                                            std::optional<double> ml_confidence = std::nullopt,
                                            bool enable_scaling = true);

struct PriceActionSignals {
  bool high_reversals = false;
  bool tired_profit = false;
  bool range_bound = false;
};

struct VolatilityExitTargets {
  std::string mode;
  std::vector<ProfitLockLevel> targets;
  double multiplier = 1.0;
  nlohmann::ordered_json to_json() const;
};

class PositionManager {
 public:
  using StateMap = std::map<std::int64_t, PositionState>;

  // Throws std::invalid_argument when the equity is absent, not above zero or
  // not finite: every hard stop is sized from it.
  PositionManager(common::EngineSettings settings, std::optional<double> account_equity);

  // The decision for one open position at `current_price`.
  PositionManagerDecision manage_position(const OpenPosition& position, double current_price,
                                          std::optional<double> signal_confidence = std::nullopt,
                                          std::optional<common::TimePoint> signal_timestamp = std::nullopt,
                                          const std::string& entry_regime = "unknown",
                                          std::optional<double> take_profit_pips = std::nullopt,
                                          std::optional<double> stop_loss_pips = std::nullopt);

  // A new equity gets a new profile and the breaker a new limit (the day's
  // counters stay). An equity that is not above zero or not finite is
  // refused with a warning and changes nothing.
  void update_account_equity(double new_equity);

  // Reports one confirmed close (whole or partial) with its realized P&L in
  // USD to the day's loss budget. The caller reports each close once, after
  // the terminal has done it; nothing is counted when a close is merely decided.
  void record_position_closed(double pnl);
  std::optional<CircuitBreakerStatus> get_circuit_breaker_status() const;
  std::optional<RiskProfileInfo> get_risk_profile_info() const;

  // Per-account bookkeeping over the tracking records.
  StateMap& get_positions_for_account();
  StateMap get_positions_for_account(const std::string& account_id) const;
  int count_open_positions(const std::optional<std::string>& account_id = std::nullopt) const;
  double calculate_total_pnl(const std::optional<std::string>& account_id = std::nullopt) const;
  bool set_position_account(std::int64_t ticket, const std::string& account_id);
  std::optional<std::string> get_position_account(std::int64_t ticket) const;

  // Where partial-close volumes find the broker's volume step and minimum.
  void set_symbol_volume_lookup(SymbolVolumeLookup lookup) { volume_lookup_ = std::move(lookup); }
  SymbolVolume symbol_volume(const std::string& symbol) const;

  // Effective hard stop in dollars; `unrealized_loss` is accepted and not used.
  double get_effective_hardstop(double unrealized_loss, std::optional<double> signal_confidence = std::nullopt,
                                std::optional<common::TimePoint> signal_timestamp = std::nullopt,
                                const OpenPosition* position = nullptr, PositionState* state = nullptr);
  // 1.0 / 0.9 / 0.7 / 0.5 by signal age; nothing when the signal is too old.
  std::optional<double> get_signal_freshness_multiplier(std::optional<common::TimePoint> signal_timestamp) const;
  double get_position_lifecycle_multiplier(PositionState& state, const OpenPosition& position);

  // Exit checks of the management pass.
  std::optional<PositionAction> _check_hard_usd_stop(std::int64_t ticket, const OpenPosition& position,
                                                     double unrealized_pnl, double pips,
                                                     std::optional<double> signal_confidence = std::nullopt,
                                                     std::optional<common::TimePoint> signal_timestamp = std::nullopt,
                                                     PositionState* state = nullptr);
  std::optional<PositionAction> _check_dynamic_pip_stop(std::int64_t ticket, const OpenPosition& position,
                                                        double pips, double volume);
  std::optional<PositionAction> _update_breakeven(std::int64_t ticket, const OpenPosition& position, double pips,
                                                  PositionState& state);
  std::optional<PositionAction> _update_trailing_stop(std::int64_t ticket, const OpenPosition& position,
                                                      double current_price, double pips, PositionState& state);
  std::optional<PositionAction> _check_profit_lock(std::int64_t ticket, const OpenPosition& position, double entry,
                                                   double current, double pips, PositionState& state);
  // A single partial close at a profit milestone; the pass uses the staged
  // smart partial closes instead.
  std::optional<PositionAction> _check_partial_close(std::int64_t ticket, const OpenPosition& position, double pips,
                                                     PositionState& state);

  // Detectors.
  std::optional<PositionAction> check_position_timeout(const OpenPosition& position);
  TableNumber get_dynamic_pip_stop(double volume) const;
  bool detect_peak_reversal(PositionState& state, const OpenPosition& position, double current_pips);
  bool detect_momentum_change(PositionState& state, double current_pips);
  PriceActionSignals detect_price_action_signals(const PositionState& state, double current_pips) const;
  std::optional<PositionAction> manage_smart_partial_closes(std::int64_t ticket, const OpenPosition& position,
                                                            double current_pips, PositionState& state);
  VolatilityExitTargets calculate_volatility_adjusted_exits(const std::string& symbol,
                                                            std::optional<double> atr = std::nullopt) const;

  // 0.01 for symbols containing "JPY", else 0.0001.
  static double pip_size(const std::string& symbol);
  // Profit in pips, positive in the trade's favour.
  static double position_pips(const OpenPosition& position, double price);

  const common::EngineSettings& settings() const { return settings_; }
  StateMap& position_states() { return position_states_; }
  // A copy: the profile is replaced whole on an equity update.
  AccountRiskProfile risk_profile() const;
  DailyCircuitBreaker& circuit_breaker() { return circuit_breaker_; }
  const DailyCircuitBreaker& circuit_breaker() const { return circuit_breaker_; }
  TradeMaturationGate& maturation_gate() { return *maturation_gate_; }
  // Puts the gate on the level of the setting "maturation_level" (a name
  // the gate does not know leaves it as it is).
  void sync_maturation_level();
  double max_signal_age_minutes() const { return max_signal_age_minutes_.value; }
  double position_timeout_hours() const { return position_timeout_hours_.value; }

 private:
  PositionState& track_position(const OpenPosition& position, double current_price,
                                std::optional<double> signal_confidence, const std::string& entry_regime,
                                std::optional<double> take_profit_pips, std::optional<double> stop_loss_pips);
  // Lots to close for `share_pct` percent of `volume`, whole steps of the
  // symbol's volume rules, and what stays open; nothing when the broker could
  // not take the close (below its minimum, or leaving less than the minimum open).
  struct PartialVolumes {
    double close;
    double remaining;
  };
  std::optional<PartialVolumes> partial_volumes(const std::string& symbol, double volume, double share_pct) const;

  // Within one management pass every rule reads the settings and the clock
  // as they stood when the pass began.
  common::Settings::View settings_view() const { return pass_view_ ? *pass_view_ : settings_->view(); }
  common::TimePoint clock_now() const { return pass_now_ ? *pass_now_ : common::now(); }
  double seconds_since(common::TimePoint t) const {
    return std::chrono::duration<double>(clock_now() - t).count();
  }

  common::EngineSettings settings_;
  std::optional<common::Settings::View> pass_view_;
  std::optional<common::TimePoint> pass_now_;
  StateMap position_states_;
  mutable std::mutex profile_mutex_;
  AccountRiskProfile risk_profile_;
  DailyCircuitBreaker circuit_breaker_;
  std::optional<TradeMaturationGate> maturation_gate_;  // built after the breaker, as the log tells
  TableNumber max_signal_age_minutes_;
  TableNumber position_timeout_hours_;
  SymbolVolumeLookup volume_lookup_;
};

}  // namespace corvantis::trading

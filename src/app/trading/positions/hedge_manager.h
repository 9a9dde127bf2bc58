#pragma once
// Records a smaller opposite hedge when the machine-learning and the technical
// signal of a pair disagree strongly, and tells the caller when to close it.
// The main trade follows the machine-learning signal; the hedge protects it
// against the technical signal being right. The manager places no orders: its
// caller sends them and writes ticket, entry_price and profit_loss on the
// shared records. One manager holds the hedges of one account (the engine
// keeps one per account). Used on the trading thread only.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/common/time.h"
#include "app/trading/market/symbol_volume.h"

namespace corvantis::trading {

// A signal direction as the hedge manager sees it; the same values as the
// signal generator's directions.
enum class HedgeSignalType : int { BUY = 1, SELL = -1, NEUTRAL = 0 };
std::string to_string(HedgeSignalType type);  // "BUY", "SELL", "NEUTRAL"

// Disagreement metrics between ML and Technical signals.
struct SignalDisagreement {
  std::string symbol;
  HedgeSignalType ml_signal = HedgeSignalType::NEUTRAL;
  double ml_confidence = 0.0;  // percent, clamped to 0..100
  HedgeSignalType tech_signal = HedgeSignalType::NEUTRAL;
  double tech_confidence = 0.0;
  double disagreement_level = 0.0;
  bool should_hedge = false;
  std::optional<HedgeSignalType> hedge_side;  // the technical direction when hedging
};

// Describes a hedge position.
struct HedgePosition {
  std::string symbol;
  std::optional<std::int64_t> ticket;  // set by the caller once its order is filled
  std::optional<std::string> hedge_type;  // "LONG_HEDGE" (hedge order sells) or "SHORT_HEDGE" (buys)
  double size = 0.0;         // lots
  double entry_price = 0.0;  // set by the caller: the hedge order's fill price
  common::TimePoint entry_time = common::now();
  HedgeSignalType ml_signal = HedgeSignalType::NEUTRAL;
  double ml_confidence = 0.0;
  HedgeSignalType tech_signal = HedgeSignalType::NEUTRAL;
  double tech_confidence = 0.0;
  std::string status = "ACTIVE";  // then "CLOSED"
  double profit_loss = 0.0;       // set by the caller before it closes the hedge
  std::optional<std::string> closure_reason;
  std::optional<common::TimePoint> closure_time;
};

using HedgePositionPtr = std::shared_ptr<HedgePosition>;

// Configuration for hedge manager.
struct HedgeConfig {
  double ml_confidence_min = 65.0;
  double tech_confidence_max = 45.0;  // despite the name, the lowest technical confidence that hedges
  double disagreement_threshold = 70.0;
  double hedge_size_pct = 0.3;  // fraction of the main trade's lots
  int max_hedges_per_symbol = 1;  // carried; one per symbol is what the map allows
  int max_hedges_per_account = 5;
  bool enable_auto_close = true;  // reported at start-up only
  double signal_realignment_threshold = 15.0;
  double hedge_max_hours = 6.0;
  double profit_take_pips = 20.0;
  double max_hedge_loss_pct = 1.0;  // carried
  bool enable_hedge_stopout = true;  // carried
};

struct HedgeStats {
  int total_hedges = 0;
  double avg_profit_loss = 0.0;
  int winning_hedges = 0;
  int losing_hedges = 0;
  double win_rate = 0.0;  // percent
  double avg_duration_hours = 0.0;
  nlohmann::ordered_json to_json() const;
};

class HedgeManager {
 public:
  static constexpr double MIN_HEDGE_LOTS = 0.01;
  static constexpr double MAX_HEDGE_LOTS = 10.0;

  explicit HedgeManager(std::optional<HedgeConfig> config = std::nullopt);

  SignalDisagreement calculate_disagreement(const std::string& symbol, HedgeSignalType ml_signal,
                                            HedgeSignalType tech_signal, double ml_confidence,
                                            double tech_confidence);
  // (created, the shared record or nothing). The size is a whole number of the
  // symbol's volume steps.
  std::pair<bool, HedgePositionPtr> create_hedge_position(const std::string& symbol, double signal_size,
                                                          const SignalDisagreement& disagreement);
  std::pair<bool, HedgePositionPtr> close_hedge(const std::string& symbol, const std::string& reason = "Unknown");
  std::pair<bool, std::optional<std::string>> check_hedge_closure_triggers(const std::string& symbol,
                                                                           double current_price,
                                                                           double ml_confidence,
                                                                           double tech_confidence) const;
  static double _get_pip_size(const std::string& symbol);
  // A new configuration for the hedges created and watched from now on; the
  // active hedges stay.
  void set_config(const HedgeConfig& config) { config_ = config; }
  HedgeStats get_hedge_stats() const;
  // Copies of the maps; the records in them are the manager's own.
  std::map<std::string, HedgePositionPtr> get_active_hedges() const { return hedge_positions_; }
  std::map<std::string, SignalDisagreement> get_disagreement_summary() const { return disagreement_cache_; }

  void set_symbol_volume_lookup(SymbolVolumeLookup lookup) { volume_lookup_ = std::move(lookup); }
  const SymbolVolumeLookup& symbol_volume_lookup() const { return volume_lookup_; }
  const HedgeConfig& config() const { return config_; }
  const std::vector<HedgePositionPtr>& hedge_history() const { return hedge_history_; }

 private:
  HedgeConfig config_;
  std::map<std::string, HedgePositionPtr> hedge_positions_;
  std::vector<HedgePositionPtr> hedge_history_;
  std::map<std::string, SignalDisagreement> disagreement_cache_;
  SymbolVolumeLookup volume_lookup_;
};

// The process-wide manager, created on the first call (a later config is
// ignored). The engine builds its own and does not need these.
std::shared_ptr<HedgeManager> get_hedge_manager(std::optional<HedgeConfig> config = std::nullopt);
void reset_hedge_manager();

}  // namespace corvantis::trading

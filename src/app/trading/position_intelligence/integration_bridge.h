#pragma once
// A bridge from a trading-side position record to the PIC engine: each
// position update becomes one engine tick, the verdict is kept per ticket as
// a PICDecision and counted, and an exit can be carried out through a
// position closer that the caller supplies. Without one, nothing is closed
// and nothing is reported as closed.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/common/time.h"
#include "app/trading/position_intelligence/pic_engine.h"

namespace corvantis::trading::position_intelligence {

struct CorvantisPosition {
  std::int64_t ticket = 0;
  std::string symbol;
  std::string type;  // "BUY" for a buy; anything else is a sell
  double volume = 0.0;
  double open_price = 0.0;
  common::TimePoint open_time;
  double current_price = 0.0;
  double pnl = 0.0;
  double swap = 0.0;
  double commission = 0.0;
  std::string comment;
};

struct PICDecision {
  std::string ticket_id;
  std::string action;  // "HOLD", "EXIT" or "RECOVERY"
  std::string reason;
  double confidence = 0.8;
  std::optional<double> suggested_exit_price;
  double recovery_probability = 0.0;
};

struct BridgeClosureRecord {
  std::int64_t ticket_id = 0;
  common::TimePoint close_time;
  std::string reason;
};

struct BridgeStats {
  double uptime_minutes = 0.0;
  std::uint64_t positions_processed = 0;
  std::uint64_t decisions_generated = 0;
  std::uint64_t exits_executed = 0;
  std::uint64_t recoveries_initiated = 0;
  std::size_t active_positions = 0;
  std::size_t pending_exits = 0;
  std::size_t in_recovery = 0;
  std::size_t closed_positions = 0;
};

// Closes a position in the terminal; true once the close is done.
using PositionCloser = std::function<bool(std::int64_t ticket, const std::string& reason)>;

// The candle series of a market-data mapping ("1m", "15m", "1h", "4h" to
// {"closes", "highs", "lows"}); absent parts are empty.
OhlcData ohlc_from_json(const nlohmann::json& ohlc);
// The market keywords of one tick from a market-data and an account mapping,
// every keyword present: "ohlc_data" {}, "closes"/"highs"/"lows" [], RSI 50,
// "atr" none, trend flags false, "margin_for_position" 0 as the margin
// locked, the account's "margin" as the total margin (`default_total_margin`
// when absent), win rate 0.5, no losses. Throws for a value of the wrong kind.
PICMarketData market_keywords(const nlohmann::json& market_data, const nlohmann::json& account_state,
                              double default_total_margin);

class CorvantisIntegrationBridge {
 public:
  // Tickets whose latest position and decision are kept, and closure
  // records; the oldest go first.
  static constexpr std::size_t kMaxTrackedTickets = 1000;
  static constexpr std::size_t kMaxClosureRecords = 1000;

  // No engine: the process-wide one.
  explicit CorvantisIntegrationBridge(PositionIntelligenceCrawler* pic_engine = nullptr);

  // One tick for the position; the verdict as a PICDecision (also for HOLD).
  // Errors of the engine reach the caller.
  PICDecision process_position_update(const CorvantisPosition& position, const nlohmann::json& account_state,
                                      const nlohmann::json& market_data);
  // EXIT: closes the position through `closer` and, once that is done, tells
  // the engine; without a closer nothing is sent and the answer is false.
  // RECOVERY and HOLD: true. Throws std::invalid_argument for a ticket text
  // that is no whole number.
  bool execute_decision(const PICDecision& decision, const PositionCloser& closer);
  bool _close_position(std::int64_t ticket_id, const PositionCloser& closer, const std::string& reason = "");

  std::vector<PICDecision> get_active_decisions() const;
  std::vector<PICDecision> get_pending_exits() const;
  std::vector<PICDecision> get_recovery_positions() const;
  BridgeStats get_bridge_stats() const;
  std::vector<BridgeClosureRecord> closed_positions() const;
  PositionIntelligenceCrawler& pic_engine() const { return *pic_engine_; }

 private:
  std::vector<PICDecision> decisions_with(const char* action) const;

  PositionIntelligenceCrawler* pic_engine_;
  common::TimePoint active_since_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::int64_t, CorvantisPosition>> corvantis_positions_;  // first-seen order
  std::vector<std::pair<std::string, PICDecision>> pic_decisions_;               // first-decided order
  std::vector<BridgeClosureRecord> closed_positions_;
  std::uint64_t positions_processed_ = 0;
  std::uint64_t decisions_generated_ = 0;
  std::uint64_t exits_executed_ = 0;
  std::uint64_t recoveries_initiated_ = 0;
};

// The process-wide bridge; the engine counts only for the call that creates it.
CorvantisIntegrationBridge& get_integration_bridge(PositionIntelligenceCrawler* pic_engine = nullptr);

}  // namespace corvantis::trading::position_intelligence

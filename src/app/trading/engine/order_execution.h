#pragma once
// The records of the engine's own trading work: the engine's signal for one
// pair, the outcome of an opening order and the trade a smart reversal
// proposes; and the pure rules of sizing and order volumes that the engine
// applies (kept free so that they can be checked on their own).
#include <cstdint>
#include <optional>
#include <string>

#include "app/common/json_file.h"

namespace corvantis::trading {

// The engine's signal for one pair; confidences are fractions 0-1. A rejected
// signal carries only the direction, confidence, reason, reasoning, regime and
// trading mode; it is reported, never traded.
struct EngineSignal {
  std::string action;  // "BUY" or "SELL"
  std::string symbol;
  double confidence = 0.0;
  std::optional<double> original_confidence;
  std::optional<double> entry;
  std::optional<double> stop_loss;
  std::optional<double> take_profit;
  std::optional<double> stop_loss_pips;
  std::optional<double> take_profit_pips;
  std::string reasoning;
  std::string regime = "unknown";
  common::OrderedJson regime_adjustments = common::OrderedJson::object();
  std::optional<double> position_size_multiplier;
  std::string trading_mode;
  bool rejected = false;
  std::optional<std::string> rejection_reason;
  // "ml" for a model's prediction, "technical" for indicators alone.
  std::string source = "ml";
  // The indicator read-out the chat alert shows, when the signal has one.
  common::OrderedJson indicators = nullptr;

  // The accepted form's thirteen keys, or the rejected form's eight.
  common::OrderedJson to_json() const;
};

// Outcome of an opening market order.
struct TradeResult {
  bool success = false;
  std::optional<std::uint64_t> ticket;  // the terminal's order number (the new position's ticket)
  std::optional<double> price;          // the fill price the terminal reports
  double volume = 0.0;                  // the volume the terminal reports
  std::string error;                    // on failure
  bool gated = false;                   // refused by the order road's gate: nothing was sent

  // {"success", "ticket", "price", "volume"} or {"success", "error"}.
  common::OrderedJson to_json() const;
};

// A trade the other way after a loss-limit close.
struct ReversalTrade {
  std::string action;
  std::string symbol;
  double confidence = 0.0;
  std::optional<double> entry;
  std::optional<double> stop_loss;
  std::optional<double> take_profit;
  double volume = 0.0;
  std::optional<double> stop_loss_pips;  // the signal's stop distance, where the risk is measured without a stop
  bool is_reversal = true;
  std::string reasoning;

  common::OrderedJson to_json() const;
};

// Pip size by the engine's convention: 0.01 for a name holding "JPY", else
// 0.0001.
double engine_pip_size(const std::string& symbol);

// Base lots for risking `risk_percent` % of `balance` over `stop_loss_pips`
// pips, at `pip_value` account-currency units per pip and lot: rounded to two
// decimals (half to even) and bounded to [0.01, 10]; 0 when the balance, the
// stop or the pip value is not above zero.
double base_lot_size(double balance, double risk_percent, double stop_loss_pips, double pip_value);

// The confidence factor (0.7 .. 1.2) and the drawdown factor (1.0 .. 0.5) of
// the adaptive lot size; drawdown in percent below the peak.
double confidence_size_factor(double confidence);
double drawdown_size_factor(double drawdown_pct);

// A requested volume fitted to a symbol's limits: bounded, snapped to whole
// steps (half to even) when the step is above zero, at least the minimum,
// rounded to two decimals.
double normalize_order_volume(double volume, double volume_min, double volume_max, double volume_step);

// Lots of a partial close of `percent` % of `position_volume`: two decimals,
// at least 0.01.
double partial_close_lots(double position_volume, double percent);

}  // namespace corvantis::trading

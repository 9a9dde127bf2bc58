#pragma once
// The records of the signal generator: a trade direction, the trading mode,
// one trade signal with its prices and regime adjustments, the two opinions
// that hedging compares, and the scanner's quick read-out of one pair.
#include <optional>
#include <string>
#include <string_view>

#include "app/common/json_file.h"

namespace corvantis::trading {

// Signal types; the integers are part of the record.
enum class SignalType : int { BUY = 1, SELL = -1, NEUTRAL = 0 };
// "BUY", "SELL", "NEUTRAL".
const char* to_string(SignalType type);

// Trading execution modes; the engine uses the same enumeration.
enum class TradingMode { BASIC, ML_VALIDATED, HYBRID };
// "basic", "ml_validated", "hybrid".
const char* to_string(TradingMode mode);
// The member of a value text, exact and case-sensitive; nothing otherwise.
std::optional<TradingMode> parse_trading_mode(std::string_view text);

// Trading signal with entry/SL/TP and regime adjustments. A rejected signal
// is reported, never traded.
struct TradeSignal {
  std::string symbol;
  SignalType signal_type = SignalType::NEUTRAL;
  double confidence = 0.0;  // percent, after the regime step; may exceed 100
  double entry_price = 0.0;
  double stop_loss = 0.0;
  double take_profit = 0.0;
  std::string reasoning;
  std::string regime = "unknown";
  common::OrderedJson regime_adjustments = common::OrderedJson::object();
  double original_confidence = 0.0;  // percent, before the regime step
  double position_size_multiplier = 1.0;
  bool rejected = false;
  std::string rejection_reason;
  // Made from technical indicators alone, not from a model's prediction
  // (basic mode, or a model mode whose pair has no usable model).
  bool technical = false;

  // The thirteen fields by name, in this order; signal_type as its integer.
  common::OrderedJson to_json() const;
};

// The model-side and the technical opinion of one pair, confidences in
// percent.
struct DualSignals {
  SignalType ml_signal = SignalType::NEUTRAL;
  double ml_confidence = 0.0;
  SignalType tech_signal = SignalType::NEUTRAL;
  double tech_confidence = 0.0;
};

// The live scanner's read-out of one pair.
struct QuickIndicators {
  double rsi = 50.0;        // rounded to 1 decimal
  double atr = 0.0;         // rounded to 6 decimals
  std::string trend;        // "UP", "DOWN" or "FLAT"
  double trend_pct = 0.0;   // rounded to 2 decimals
  std::string signal_hint;  // "BUY", "SELL", "WATCH" or "WAIT"

  // {"rsi", "atr", "trend", "trend_pct", "signal_hint"} in this order.
  common::OrderedJson to_json() const;
};

}  // namespace corvantis::trading

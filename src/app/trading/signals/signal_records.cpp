/*
 * Turns the signal generator's records into text and ordered JSON, and reads a trading mode back
 * from its text.
 */
#include "app/trading/signals/signal_records.h"

namespace corvantis::trading {

const char* to_string(SignalType type) {
  switch (type) {
    case SignalType::BUY:
      return "BUY";
    case SignalType::SELL:
      return "SELL";
    // Neutral shares the final return with integers outside the enumeration, so the result is
    // never null.
    case SignalType::NEUTRAL:
      break;
  }
  return "NEUTRAL";
}

const char* to_string(TradingMode mode) {
  switch (mode) {
    case TradingMode::BASIC:
      return "basic";
    case TradingMode::HYBRID:
      return "hybrid";
    case TradingMode::ML_VALIDATED:
      break;
  }
  return "ml_validated";
}

std::optional<TradingMode> parse_trading_mode(std::string_view text) {
  // Comparing with to_string keeps each spelling in one place. A new mode must be added to this
  // list too, or its text will not parse.
  for (TradingMode mode : {TradingMode::BASIC, TradingMode::ML_VALIDATED, TradingMode::HYBRID})
    if (text == to_string(mode)) return mode;
  return std::nullopt;
}

common::OrderedJson TradeSignal::to_json() const {
  // The keys keep the order of insertion, so moving a line changes the output. The technical flag
  // is not written.
  common::OrderedJson j = common::OrderedJson::object();
  j["symbol"] = symbol;
  j["signal_type"] = static_cast<int>(signal_type);
  j["confidence"] = confidence;
  j["entry_price"] = entry_price;
  j["stop_loss"] = stop_loss;
  j["take_profit"] = take_profit;
  j["reasoning"] = reasoning;
  j["regime"] = regime;
  j["regime_adjustments"] = regime_adjustments;
  j["original_confidence"] = original_confidence;
  j["position_size_multiplier"] = position_size_multiplier;
  j["rejected"] = rejected;
  j["rejection_reason"] = rejection_reason;
  return j;
}

common::OrderedJson QuickIndicators::to_json() const {
  common::OrderedJson j = common::OrderedJson::object();
  j["rsi"] = rsi;
  j["atr"] = atr;
  j["trend"] = trend;
  j["trend_pct"] = trend_pct;
  j["signal_hint"] = signal_hint;
  return j;
}

}  // namespace corvantis::trading

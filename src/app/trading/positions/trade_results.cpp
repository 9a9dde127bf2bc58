/*
 * Writes a close's outcome as JSON, with either the figures of the close or the error text, never
 * both.
 */
#include "app/trading/positions/trade_results.h"

namespace corvantis::trading {

common::OrderedJson CloseResult::to_json() const {
  common::OrderedJson j = common::OrderedJson::object();
  j["success"] = success;
  if (success) {
    j["ticket"] = ticket;
    j["volume"] = volume;
    j["price"] = price;
    j["profit"] = profit;
  } else {
    j["error"] = error;
  }
  return j;
}

}  // namespace corvantis::trading

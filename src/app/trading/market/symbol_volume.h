#pragma once
// The broker's volume rules for one symbol, and the rounding every lot size
// that position management asks for must go through: a volume that is not a
// whole number of steps is refused by the broker.
#include <functional>
#include <optional>
#include <string>

namespace corvantis::trading {

struct SymbolVolume {
  double volume_min = 0.01;
  double volume_step = 0.01;
  double volume_max = 100.0;

  // The largest whole number of steps not above `lots`, written with the
  // step's decimals (0.0175 -> 0.01, 0.075 -> 0.07). A lots value that is a
  // whole number of steps up to floating-point noise keeps that number.
  double round_down(double lots) const;
};

// The volume rules of a broker symbol, or nothing when they are not known
// (then the standard 0.01 / 0.01 rules apply).
using SymbolVolumeLookup = std::function<std::optional<SymbolVolume>(const std::string& symbol)>;

// Asks the process-wide terminal (mt5::terminal(), at each call) for the
// symbol's volume rules; nothing without a terminal or for an unknown symbol.
SymbolVolumeLookup terminal_symbol_volume_lookup();

}  // namespace corvantis::trading

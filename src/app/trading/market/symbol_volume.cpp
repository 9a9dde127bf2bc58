/*
 * Rounds lot sizes down to whole volume steps and supplies a symbol's volume rules from the MT5
 * terminal.
 */
#include "app/trading/market/symbol_volume.h"

#include <cmath>

#include "app/common/pytext.h"
#include "platform/mt5/terminal.h"

namespace corvantis::trading {

double SymbolVolume::round_down(double lots) const {
  // The negated test also catches a NaN step; volume_min and volume_max are not applied here.
  if (!(volume_step > 0.0) || !std::isfinite(lots) || lots <= 0.0) return 0.0;
  // The tolerance keeps 0.07 / 0.01 = 6.9999999999999991 at 7 steps.
  double steps = std::floor(lots / volume_step + 1e-9);
  int decimals = 0;
  // Counts the tenfold shifts that make the step whole, at most 8: 0.01, 0.1, 1 gives 2 decimals.
  for (double s = volume_step; decimals < 8 && std::fabs(s - std::round(s)) > 1e-9; s *= 10.0) ++decimals;
  return common::py_round(steps * volume_step, decimals);
}

SymbolVolumeLookup terminal_symbol_volume_lookup() {
  return [](const std::string& symbol) -> std::optional<SymbolVolume> {
    try {
      auto t = mt5::terminal();
      if (!t) return std::nullopt;
      auto info = t->symbol_info(symbol);
      // Without a positive step round_down would return 0 for every size.
      if (!info || !(info->volume_step > 0)) return std::nullopt;
      return SymbolVolume{info->volume_min, info->volume_step, info->volume_max};
    } catch (const std::exception&) {
      return std::nullopt;  // the standard rules serve
    }
  };
}

}  // namespace corvantis::trading

#pragma once
// The one entry through which a caller gets a ready strategy for a broker
// symbol: the broker's decorations are stripped to find the six-letter pair,
// whose dedicated strategy is built for the symbol as given; any other symbol
// gets the generic trend strategy.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/trading/strategies/base_strategy.h"

namespace corvantis::trading::strategies {

using StrategyMaker = std::function<std::unique_ptr<BaseStrategy>(const std::string& symbol, const StrategyOptions&)>;

struct StrategyMapEntry {
  std::string pair;
  std::string class_name;
  StrategyMaker make;
};

// The ten pairs with dedicated strategies, in order: EURUSD, GBPUSD, USDJPY,
// AUDUSD, USDCAD, NZDUSD, USDCHF, EURGBP, EURJPY, GBPJPY.
const std::vector<StrategyMapEntry>& STRATEGY_MAP();
const std::vector<std::string>& SUPPORTED_PAIRS();
// "trend" and "reversal" to the generic strategies.
const std::vector<StrategyMapEntry>& DEFAULT_STRATEGIES();

// The pair of a broker symbol: upper case, one of the prefixes M, X, I
// dropped when the symbol is longer than six characters, then one of the
// suffixes "...", "..", ".R", ".PRO", ".DAD", ".", "M", "_", "-" cut.
std::string _extract_base_pair(std::string_view symbol);

// Strategies in the order their symbols were first given; a symbol given
// twice keeps its place and gets the later strategy.
using StrategiesBySymbol = std::vector<std::pair<std::string, std::unique_ptr<BaseStrategy>>>;

class StrategyFactory {
 public:
  static std::unique_ptr<BaseStrategy> get_strategy(const std::string& symbol,
                                                    std::optional<int> timeframe = std::nullopt,
                                                    double risk_percent = 0.02, bool use_ml = true);
  static StrategiesBySymbol get_all_strategies(const std::vector<std::string>& symbols,
                                               std::optional<int> timeframe = std::nullopt, double risk_percent = 0.02,
                                               bool use_ml = true);
  // Pair -> class name, in the map's order.
  static std::vector<std::pair<std::string, std::string>> list_available_strategies();
};

}  // namespace corvantis::trading::strategies

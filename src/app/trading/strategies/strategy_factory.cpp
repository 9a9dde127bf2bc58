/*
 * Maps broker symbols to strategy objects through one table, STRATEGY_MAP, which pairs each
 * currency pair with a maker function. The supported-pairs list and the list of available
 * strategies are both derived from that table, so a pair added there shows up in them too.
 * get_strategy reduces the symbol to a pair, scans the table and calls the matching maker, and
 * get_all_strategies runs it once per requested symbol. The tables are function-local statics,
 * built on first use and then shared by reference.
 */
#include "app/trading/strategies/strategy_factory.h"

#include <algorithm>
#include <cctype>

#include "app/common/logging.h"
#include "app/trading/strategies/pair_strategies.h"

namespace corvantis::trading::strategies {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = common::get_logger("app.trading.strategies.strategy_factory");
  return log;
}

template <class Strategy>
std::unique_ptr<BaseStrategy> make(const std::string& symbol, const StrategyOptions& options) {
  return std::make_unique<Strategy>(symbol, options);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

const std::vector<StrategyMapEntry>& STRATEGY_MAP() {
  static const std::vector<StrategyMapEntry> map = [] {
    std::vector<StrategyMapEntry> m;
    const std::vector<std::pair<std::string_view, StrategyMaker>> makers = {
        {"EURUSD", make<EURUSDStrategy>}, {"GBPUSD", make<GBPUSDStrategy>}, {"USDJPY", make<USDJPYStrategy>},
        {"AUDUSD", make<AUDUSDStrategy>}, {"USDCAD", make<USDCADStrategy>}, {"NZDUSD", make<NZDUSDStrategy>},
        {"USDCHF", make<USDCHFStrategy>}, {"EURGBP", make<EURGBPStrategy>}, {"EURJPY", make<EURJPYStrategy>},
        {"GBPJPY", make<GBPJPYStrategy>}};
    m.reserve(makers.size());
    // The class name comes from the pair's own parameters instead of being typed again here, so
    // the two can't drift apart.
    for (const auto& [pair, make] : makers) m.push_back({std::string(pair), pair_parameters(pair).class_name(), make});
    return m;
  }();
  return map;
}

const std::vector<std::string>& SUPPORTED_PAIRS() {
  static const std::vector<std::string> pairs = [] {
    std::vector<std::string> p;
    for (const StrategyMapEntry& e : STRATEGY_MAP()) p.push_back(e.pair);
    return p;
  }();
  return pairs;
}

const std::vector<StrategyMapEntry>& DEFAULT_STRATEGIES() {
  static const std::vector<StrategyMapEntry> map = {{"trend", "TrendStrategy", make<TrendStrategy>},
                                                    {"reversal", "ReversalStrategy", make<ReversalStrategy>}};
  return map;
}

// At most one prefix and one suffix go, in that order: "mEURUSD.pro" becomes "MEURUSD.PRO", then
// "EURUSD.PRO", then "EURUSD".
std::string _extract_base_pair(std::string_view symbol) {
  std::string s(symbol);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  const std::size_t length = s.size();
  for (char prefix : {'M', 'X', 'I'}) {
    // The length test keeps a bare six-letter symbol whole: "XAUUSD" keeps its X.
    if (!s.empty() && s.front() == prefix && length > 6) {
      s.erase(0, 1);
      break;
    }
  }
  // ".PRO" is a common broker suffix ("EURUSD.pro").
  for (std::string_view suffix : {"...", "..", ".R", ".PRO", ".DAD", ".", "M", "_", "-"}) {
    // The first match ends the loop, so longer dot runs must stay ahead of shorter ones in the
    // list; with "." first, "EURUSD..." would keep two dots and match no pair.
    if (ends_with(s, suffix)) {
      s.resize(s.size() - suffix.size());
      break;
    }
  }
  return s;
}

std::unique_ptr<BaseStrategy> StrategyFactory::get_strategy(const std::string& symbol, std::optional<int> timeframe,
                                                            double risk_percent, bool use_ml) {
  const std::string pair = _extract_base_pair(symbol);
  const StrategyOptions options{.timeframe = timeframe, .risk_percent = risk_percent, .use_ml = use_ml};
  for (const StrategyMapEntry& entry : STRATEGY_MAP()) {
    if (entry.pair == pair) {
      logger()->info("Using specialized strategy for {} (symbol: {})", pair, symbol);
      return entry.make(symbol, options);
    }
  }
  // An empty symbol also ends up here, since no table entry has an empty pair.
  logger()->info("Using default TrendStrategy for {} (symbol: {})", pair, symbol);
  return std::make_unique<TrendStrategy>(symbol, options);
}

StrategiesBySymbol StrategyFactory::get_all_strategies(const std::vector<std::string>& symbols,
                                                       std::optional<int> timeframe, double risk_percent, bool use_ml) {
  StrategiesBySymbol out;
  for (const std::string& symbol : symbols) {
    std::unique_ptr<BaseStrategy> strategy = get_strategy(symbol, timeframe, risk_percent, use_ml);
    // Compares the symbols as given, not their pairs, so "EURUSD" and "EURUSD.pro" get separate
    // entries. For a repeated symbol, the assignment below destroys the strategy built earlier.
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == symbol; });
    if (it != out.end())
      it->second = std::move(strategy);
    else
      out.emplace_back(symbol, std::move(strategy));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> StrategyFactory::list_available_strategies() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const StrategyMapEntry& e : STRATEGY_MAP()) out.emplace_back(e.pair, e.class_name);
  return out;
}

}  // namespace corvantis::trading::strategies

/*
 * Turns a pair name into the broker's own symbol, reads candles and prices for it from the MT5
 * terminal, and computes indicators from the candles. Every price or candle request goes through
 * resolve_symbol first, which answers from a map filled by discovery or by live probes. While a
 * SharedScan is open, the thread that opened it reuses candles, derived tables and indicator sets,
 * once set_scan_server has named the server they belong to. One mutex guards the symbol map and
 * the scan's state, and it is released around terminal calls and calculations, so shared state is
 * looked up again after each of them. Failures are mostly logged and returned as an empty result.
 */
#include "app/trading/market/data_fetcher.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <typeinfo>
#include <unordered_set>

#include <fmt/format.h>

#include "app/common/logging.h"
#include "app/common/pytext.h"
#include "platform/ta/indicators.h"

namespace corvantis::trading {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = common::get_logger("app.trading.data_fetcher");
  return log;
}

// Process-wide switch between the indicator library and the simple fallbacks. It is atomic because
// it is read without the fetcher's mutex.
std::atomic<bool> g_ta_available{true};

template <class Field>
ta::Column column(const RatesArray& rates, Field field) {
  ta::Column out;
  out.reserve(rates.size());
  for (const auto& r : rates) out.push_back(r.*field);
  return out;
}

// The last value of an indicator column; a missing value (too few candles,
// or a gap in the prices) leaves the indicator out.
double last_value(const ta::Column& values, std::size_t needed) {
  // The caller states how many candles the indicator needs, so a short history gives a clear
  // message instead of a doubtful number. The exception is caught for each indicator in
  // compute_indicators, so the others are still calculated.
  if (values.size() < needed)
    throw std::runtime_error(fmt::format("needs at least {} candles, got {}", needed, values.size()));
  double v = values.back();
  if (std::isnan(v)) throw std::runtime_error("no value at the last candle");
  return v;
}

// Average true range as this program defines it: the first bar's true range
// is its high - low, the first average is the mean of the first `window` true
// ranges, and each later one is (previous × (window − 1) + true range) / window.
double wilder_atr_from_first_range(const RatesArray& rates, std::size_t window) {
  const std::size_t n = rates.size();
  if (n < window) throw std::runtime_error(fmt::format("needs at least {} candles, got {}", window, n));
  auto true_range = [&](std::size_t i) {
    const mt5::Rate& r = rates[i];
    double range = r.high - r.low;
    // The first bar has no previous close to measure a gap from.
    if (i == 0) return range;
    const double prev = rates[i - 1].close;
    return std::max({range, std::fabs(r.high - prev), std::fabs(r.low - prev)});
  };
  // With a window of 3 and true ranges 2, 4, 6 and 8, the first average is 12 / 3 = 4 and the next
  // is (4 × 2 + 8) / 3 = 5.33. With exactly `window` candles the second loop does not run and the
  // plain mean is the result.
  double atr = 0.0;
  for (std::size_t i = 0; i < window; ++i) atr += true_range(i);
  atr /= static_cast<double>(window);
  const double w = static_cast<double>(window);
  for (std::size_t i = window; i < n; ++i) atr = (atr * (w - 1.0) + true_range(i)) / w;
  // A NaN high or low makes its bar's range NaN, and the running average carries that to the end,
  // so one check here covers the whole series.
  if (std::isnan(atr)) throw std::runtime_error("no value at the last candle");
  return atr;
}

// The simple RSI used without the indicator library: plain means of the last
// 14 gains and losses (all of them when there are fewer).
double simple_rsi(const ta::Column& close) {
  if (close.size() < 2) throw std::runtime_error(fmt::format("needs at least 2 candles, got {}", close.size()));
  const std::size_t changes = close.size() - 1;
  // A change needs two closes, so 10 closes give 9 changes and k = 9. The loop below then starts
  // at index 1 at the earliest, which keeps close[i - 1] in range.
  const std::size_t k = std::min<std::size_t>(14, changes);
  double gain = 0.0, loss = 0.0;
  for (std::size_t i = close.size() - k; i < close.size(); ++i) {
    double change = close[i] - close[i - 1];
    if (change > 0) gain += change;
    if (change < 0) loss -= change;
  }
  gain /= static_cast<double>(k);
  loss /= static_cast<double>(k);
  // Avoids dividing by zero when no close fell. Flat prices end here too and read as 100.
  // Otherwise, a mean gain of 3 against a mean loss of 1 gives 100 - 100 / 4 = 75.
  if (loss == 0.0) return 100.0;
  return 100.0 - 100.0 / (1.0 + gain / loss);
}

// The simple ATR used without the indicator library: the mean high - low of
// the last 14 bars (all of them when there are fewer).
double simple_atr(const RatesArray& rates) {
  // An empty series would divide zero by zero at the end; calculate_indicators returns before that
  // for empty candles. Gaps between bars are not counted here, unlike in
  // wilder_atr_from_first_range.
  const std::size_t k = std::min<std::size_t>(14, rates.size());
  double sum = 0.0;
  for (std::size_t i = rates.size() - k; i < rates.size(); ++i) sum += rates[i].high - rates[i].low;
  return sum / static_cast<double>(k);
}

std::string map_text(const std::map<std::string, std::string, std::less<>>& m) {
  std::string out = "{";
  for (auto it = m.begin(); it != m.end(); ++it) {
    if (it != m.begin()) out += ", ";
    out += common::py_repr(it->first) + ": " + common::py_repr(it->second);
  }
  return out + "}";
}

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Records and flags

ta::Column close_column(const RatesArray& rates) { return column(rates, &mt5::Rate::close); }
ta::Column high_column(const RatesArray& rates) { return column(rates, &mt5::Rate::high); }
ta::Column low_column(const RatesArray& rates) { return column(rates, &mt5::Rate::low); }

// All columns are sized first and filled in one pass, so index i means the same bar in each of
// them.
RatesColumns rates_columns(const RatesArray& rates) {
  const std::size_t n = rates.size();
  RatesColumns c;
  c.time.resize(n);
  for (ta::Column* col : {&c.open, &c.high, &c.low, &c.close, &c.volume, &c.spread}) col->resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const mt5::Rate& r = rates[i];
    c.time[i] = r.time;
    c.open[i] = r.open;
    c.high[i] = r.high;
    c.low[i] = r.low;
    c.close[i] = r.close;
    // The volume column holds the tick count of the bar, not its real_volume.
    c.volume[i] = static_cast<double>(r.tick_volume);
    c.spread[i] = static_cast<double>(r.spread);
  }
  return c;
}

common::OrderedJson SymbolSpec::to_json() const {
  common::OrderedJson j = common::OrderedJson::object();
  j["name"] = name;
  j["point"] = point;
  j["digits"] = digits;
  j["spread"] = spread;
  j["trade_mode"] = trade_mode;
  j["volume_min"] = volume_min;
  j["volume_max"] = volume_max;
  j["volume_step"] = volume_step;
  return j;
}

common::OrderedJson TickInfo::to_json() const {
  common::OrderedJson j = common::OrderedJson::object();
  j["bid"] = bid;
  j["ask"] = ask;
  j["spread"] = spread;
  j["last"] = last;
  j["volume"] = volume;
  j["time"] = time;
  return j;
}

common::OrderedJson PriceQuote::to_json() const {
  common::OrderedJson j = common::OrderedJson::object();
  j["bid"] = bid;
  j["ask"] = ask;
  return j;
}

// An indicator that was not asked for, or could not be calculated, has no key at all, so readers
// must test for the key rather than for null.
common::OrderedJson IndicatorSet::to_json() const {
  common::OrderedJson j = common::OrderedJson::object();
  if (rsi) j["RSI"] = *rsi;
  if (macd) j["MACD"] = {{"macd", macd->macd}, {"signal", macd->signal}, {"histogram", macd->histogram}};
  if (bb)
    j["BB"] = {{"upper", bb->upper}, {"middle", bb->middle}, {"lower", bb->lower}, {"pband", bb->pband},
               {"wband", bb->wband}};
  if (atr) {
    // The same value is written under both spellings, so a change to one must be made to the
    // other.
    j["ATR"] = *atr;
    j["atr"] = *atr;
  }
  return j;
}

bool MT5_AVAILABLE() { return mt5::terminal_available(); }

bool TA_AVAILABLE() { return g_ta_available.load(); }

void set_ta_available(bool available) {
  // exchange returns the previous value, so the warning appears only on the change from available
  // to unavailable, not on repeated calls.
  if (g_ta_available.exchange(available) && !available)
    logger()->warn("TA library not available - indicators will be limited");
}

// The match is exact and case-sensitive, and any other name falls back to H1: "h4" gives hourly
// candles. Because fetch keys its kept candles by this constant, such a name also shares the entry
// of "H1".
int timeframe_constant(const std::string& name) {
  static const std::pair<const char*, int> table[] = {
      {"M1", mt5::TIMEFRAME_M1},   {"M5", mt5::TIMEFRAME_M5}, {"M15", mt5::TIMEFRAME_M15},
      {"M30", mt5::TIMEFRAME_M30}, {"H1", mt5::TIMEFRAME_H1}, {"H4", mt5::TIMEFRAME_H4},
      {"D1", mt5::TIMEFRAME_D1}};
  for (const auto& [n, tf] : table)
    if (name == n) return tf;
  return mt5::TIMEFRAME_H1;
}

// ---------------------------------------------------------------------------
// Symbol resolution

const std::vector<std::string>& DataFetcher::DEFAULT_SYMBOLS() {
  static const std::vector<std::string> symbols = {"EURUSD", "GBPUSD", "USDCAD", "USDJPY",
                                                   "AUDUSD", "NZDUSD", "USDCHF"};
  return symbols;
}

const std::vector<std::string>& DataFetcher::DEFAULT_INDICATORS() {
  // "BB" is calculated only when a caller names it.
  static const std::vector<std::string> names = {"RSI", "MACD", "ATR"};
  return names;
}

// Each pair is tried as an exact name, then with the known suffixes, then with the known prefixes,
// then as part of any broker name; the first hit wins. Results are merged into the map, and the
// whole map is returned, including entries from earlier calls. An empty result means the terminal
// could not be asked or the work failed.
std::map<std::string, std::string> DataFetcher::discover_broker_symbols(
    const std::optional<std::vector<std::string>>& standard_symbols) {
  auto term = mt5::terminal();
  if (!term) return {};
  const std::vector<std::string>& wanted = standard_symbols ? *standard_symbols : DEFAULT_SYMBOLS();
  try {
    auto listed = term->symbols_get();
    // Returning here leaves symbol_discovery_done_ as it was, so a terminal that has no list yet
    // does not count as discovered.
    if (!listed || listed->empty()) {
      logger()->warn("Could not get symbols from MT5");
      return {};
    }
    std::unordered_set<std::string> names;
    // Visibility matters for the log line only; hidden symbols can be matched as well.
    std::unordered_set<std::string> visible;
    for (const auto& s : *listed) {
      names.insert(s.name);
      if (s.visible) visible.insert(s.name);
    }
    logger()->info("Broker has {} visible symbols, {} total", visible.size(), names.size());

    // The search step takes the shortest broker name containing the pair,
    // then the first in text order, so the answer never depends on how the
    // terminal happened to list its symbols.
    std::vector<std::string> by_length(names.begin(), names.end());
    std::sort(by_length.begin(), by_length.end(), [](const std::string& a, const std::string& b) {
      return a.size() != b.size() ? a.size() < b.size() : a < b;
    });

    // Taken only now, after the terminal's list has been read and sorted, and held for all pairs
    // so that other threads do not see a half-updated map and suffix.
    std::lock_guard lock(mutex_);
    for (const std::string& pair : wanted) {
      if (names.count(pair)) {
        symbol_map_[pair] = pair;
        logger()->info("Symbol {} -> {} (exact match)", pair, pair);
        continue;
      }
      bool found = false;
      for (const char* suffix : COMMON_SUFFIXES) {
        std::string name = pair + suffix;
        if (names.count(name)) {
          symbol_map_[pair] = name;
          // The suffix is shared by all pairs, so the last pair found this way decides it. Exact
          // and prefix matches leave it alone.
          broker_suffix_ = suffix;
          logger()->info("Symbol {} -> {} (suffix: {})", pair, name, suffix);
          found = true;
          break;
        }
      }
      if (found) continue;
      for (const char* prefix : COMMON_PREFIXES) {
        std::string name = prefix + pair;
        if (names.count(name)) {
          symbol_map_[pair] = name;
          logger()->info("Symbol {} -> {} (prefix: {})", pair, name, prefix);
          found = true;
          break;
        }
      }
      if (found) continue;
      for (const std::string& name : by_length) {
        if (name.find(pair) == std::string::npos) continue;
        symbol_map_[pair] = name;
        // Only a name that begins with the pair reveals a suffix: "EURUSD.x" gives ".x", while
        // "xEURUSD" is mapped without touching it.
        if (starts_with(name, pair)) broker_suffix_ = name.substr(pair.size());
        logger()->info("Symbol {} -> {} (search match)", pair, name);
        found = true;
        break;
      }
      if (!found) logger()->warn("Could not find broker symbol for {}", pair);
    }
    // Set even when some pairs were not found. It allows resolve_symbol to try the suffix on pairs
    // outside the wanted list.
    symbol_discovery_done_ = true;
    logger()->info("Symbol discovery complete. Broker suffix: {}",
                   broker_suffix_ && !broker_suffix_->empty() ? *broker_suffix_ : "none");
    logger()->info("Symbol map: {}", map_text(symbol_map_));
    return {symbol_map_.begin(), symbol_map_.end()};
  } catch (const std::exception& e) {
    logger()->error("Error discovering broker symbols: {}", e.what());
    return {};
  }
}

// Answers from the map if it can, then tries the suffix learned by discovery with a single
// terminal request, and only then starts the longer live probing. The suffix is copied out under
// the lock so that the terminal is asked without holding it.
std::string DataFetcher::resolve_symbol(const std::string& symbol) {
  std::optional<std::string> suffix;
  {
    std::lock_guard lock(mutex_);
    auto it = symbol_map_.find(symbol);
    if (it != symbol_map_.end()) return it->second;
    if (symbol_discovery_done_ && broker_suffix_ && !broker_suffix_->empty()) suffix = broker_suffix_;
  }
  if (suffix) {
    if (auto term = mt5::terminal()) {
      try {
        std::string name = symbol + *suffix;
        auto info = term->symbol_info(name);
        if (info && !info->name.empty()) {
          {
            std::lock_guard lock(mutex_);
            symbol_map_[symbol] = name;
          }
          logger()->info("Resolved new symbol {} -> {}", symbol, name);
          return name;
        }
      } catch (const std::exception&) {
        // Probing is best effort: the live path below tries again.
      }
    }
  }
  return resolve_symbol_live(symbol);
}

// Tries the name as given, then each common suffix. It always returns a usable string: when
// nothing matches, or there is no terminal, the caller gets its own symbol back.
std::string DataFetcher::resolve_symbol_live(const std::string& symbol) {
  auto term = mt5::terminal();
  if (!term) return symbol;

  // A probe that finds nothing is a real "not known" only when the terminal
  // said so; when it failed or could not be reached the pair is not
  // remembered as unresolvable, so it is resolved again once the terminal is
  // back.
  std::optional<std::string> terminal_error;
  auto probe = [&](const std::string& name) {
    try {
      auto info = term->symbol_info(name);
      if (info && !info->name.empty()) return true;
      // An answer with an empty name is treated as not found and is not an error. Only a missing
      // answer makes the terminal's error code worth reading.
      if (!info) {
        mt5::LastError err = term->last_error();
        if (err.code != mt5::RES_E_NOT_FOUND && err.code != mt5::RES_S_OK) terminal_error = err.to_string();
      }
    } catch (const std::exception& e) {
      terminal_error = e.what();
    }
    return false;
  };

  if (probe(symbol)) {
    std::lock_guard lock(mutex_);
    symbol_map_[symbol] = symbol;
    return symbol;
  }
  for (const char* suffix : COMMON_SUFFIXES) {
    std::string name = symbol + suffix;
    if (!probe(name)) continue;
    {
      std::lock_guard lock(mutex_);
      symbol_map_[symbol] = name;
      // A single probe only fills in a missing suffix; it does not replace one already learned,
      // which other pairs may depend on.
      if (!broker_suffix_ || broker_suffix_->empty()) broker_suffix_ = suffix;
    }
    logger()->info("Resolved symbol {} -> {}", symbol, name);
    return name;
  }
  // One failed probe is enough to leave the pair out of the map, even if the other probes were
  // answered, because the failed name might have been the right one.
  if (terminal_error) {
    logger()->warn("Could not resolve symbol {} now ({}), using as-is", symbol, *terminal_error);
    return symbol;
  }
  logger()->warn("Could not resolve symbol {}, using as-is", symbol);
  // Remembering the plain name spares later calls the whole row of probes. It stays until
  // reset_symbols clears it or a later discovery maps the pair.
  std::lock_guard lock(mutex_);
  symbol_map_[symbol] = symbol;
  return symbol;
}

std::string DataFetcher::get_broker_suffix() const {
  std::lock_guard lock(mutex_);
  // Gives an empty string both for a broker without a suffix and for one not yet known;
  // broker_suffix() keeps the two apart.
  return broker_suffix_.value_or("");
}

std::optional<SymbolSpec> DataFetcher::get_symbol_info(const std::string& symbol) {
  auto term = mt5::terminal();
  if (!term) return std::nullopt;
  try {
    auto info = term->symbol_info(resolve_symbol(symbol));
    if (!info) return std::nullopt;
    return SymbolSpec{info->name,       info->point,      info->digits,     info->spread,
                      info->trade_mode, info->volume_min, info->volume_max, info->volume_step};
  } catch (const std::exception& e) {
    logger()->error("Error getting symbol info for {}: {}", symbol, e.what());
    return std::nullopt;
  }
}

std::map<std::string, std::string> DataFetcher::symbol_map() const {
  std::lock_guard lock(mutex_);
  return {symbol_map_.begin(), symbol_map_.end()};
}

std::optional<std::string> DataFetcher::broker_suffix() const {
  std::lock_guard lock(mutex_);
  return broker_suffix_;
}

bool DataFetcher::symbol_discovery_done() const {
  std::lock_guard lock(mutex_);
  return symbol_discovery_done_;
}

void DataFetcher::reset_symbols() {
  std::lock_guard lock(mutex_);
  // The three are cleared together: a suffix or finished flag left over from one broker would
  // steer resolve_symbol wrongly on the next.
  symbol_map_.clear();
  broker_suffix_.reset();
  symbol_discovery_done_ = false;
}

// ---------------------------------------------------------------------------
// The shared scan

struct DataFetcher::Shared {
  // One kept request, identified by server, broker symbol, timeframe and count together. Asking
  // for 100 and for 500 candles of a pair makes two entries.
  struct Candles {
    std::string server;
    std::string broker;
    int timeframe = 0;
    int count = 0;
    std::shared_ptr<const RatesArray> rates;  // never changed: replaced when a new bar comes
    // Tables built from `rates`, one for each maker. They must be dropped whenever `rates` is
    // replaced.
    std::vector<std::pair<CandleTableMaker, std::shared_ptr<const ta::Table>>> tables;
  };
  // One finished calculation with everything it depended on: whether the library was in use, the
  // names in the order asked, and the candles.
  struct Indicators {
    bool facility = true;
    std::vector<std::string> names;
    std::shared_ptr<const RatesArray> rates;
    IndicatorSet set;
  };
  // The kept candles `rates` is, or null. Kept candles are never changed,
  // so the same object means the same bars.
  Candles* keeping(const RatesArray& rates) {
    // Compares addresses, not contents. The copy handed out by fetch_candles is therefore not
    // found here, while the object from fetch_shared_candles is. The returned pointer points into
    // the vector, so it may be used only while the mutex is held.
    for (auto& c : candles)
      if (c.rates.get() == &rates) return &c;
    return nullptr;
  }
  // Only this thread takes part in the scan; others fetch and calculate as if no scan were open.
  std::thread::id owner;
  // Empty until set_scan_server names one, and nothing is shared until then.
  std::optional<std::string> server;
  // The symbols selected in Market Watch on the account of this turn.
  std::unordered_set<std::string> selected;
  std::vector<Candles> candles;
  std::vector<Indicators> indicators;
};

namespace {
// Bit for bit: a value that merely compares equal (0.0 and -0.0) may still
// give other indicator values.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Comparing bits also lets a bar with a NaN price equal itself, which an ordinary comparison would
// refuse. The volumes count too, so a new tick at an unchanged price still makes the bar
// different.
bool same_bar(const mt5::Rate& a, const mt5::Rate& b) {
  return a.time == b.time && same_bits(a.open, b.open) && same_bits(a.high, b.high) && same_bits(a.low, b.low) &&
         same_bits(a.close, b.close) && a.tick_volume == b.tick_volume && a.spread == b.spread &&
         a.real_volume == b.real_volume;
}

bool same_rates(const RatesArray& a, const RatesArray& b) {
  if (a.size() != b.size()) return false;
  // The newest bars differ first.
  for (std::size_t i = a.size(); i-- > 0;)
    if (!same_bar(a[i], b[i])) return false;
  return true;
}
}  // namespace

// Both are defined here, below Shared, because the owning pointer to it needs the complete type to
// destroy it.
DataFetcher::DataFetcher() = default;
DataFetcher::~DataFetcher() = default;

DataFetcher::SharedScan::SharedScan(DataFetcher& fetcher) : fetcher_(fetcher) {
  auto shared = std::make_unique<Shared>();
  shared->owner = std::this_thread::get_id();
  std::lock_guard lock(fetcher_.mutex_);
  // One scan at a time: a scan opened while another is open shares nothing.
  if (fetcher_.shared_) return;
  fetcher_.shared_ = std::move(shared);
  // Set only for the scan that installed the state, so the destructor of a nested one leaves the
  // open scan running.
  owner_ = true;
}

DataFetcher::SharedScan::~SharedScan() {
  if (!owner_) return;
  // Declared before the lock so that it is destroyed after it: the candles and tables are freed
  // once the mutex is released, and other threads do not wait for that.
  std::unique_ptr<Shared> done;
  std::lock_guard lock(fetcher_.mutex_);
  done = std::move(fetcher_.shared_);
}

void DataFetcher::set_scan_server(std::optional<std::string> server) {
  std::lock_guard lock(mutex_);
  if (shared_ && shared_->owner == std::this_thread::get_id()) {
    // Called at each account turn. The selected symbols are forgotten because they belong to the
    // previous account, while candles stay, since each entry carries its server and can serve
    // again when that server returns. Passing no server suspends sharing.
    shared_->server = std::move(server);
    shared_->selected.clear();
  }
}

// The caller must hold mutex_, and the pointer is good only until it is released. Null means that
// this call must work without sharing.
DataFetcher::Shared* DataFetcher::shared_for_caller() const {
  if (!shared_ || !shared_->server || shared_->owner != std::this_thread::get_id()) return nullptr;
  return shared_.get();
}

// ---------------------------------------------------------------------------
// Candles, indicators, ticks

std::optional<RatesArray> DataFetcher::fetch_candles(const std::string& symbol, const std::string& timeframe,
                                                     int count) {
  Fetched f = fetch(symbol, timeframe, count);
  // Kept candles are copied, so the caller may change its result without touching what the scan
  // shares.
  if (f.kept) return *f.kept;
  return std::move(f.own);
}

// Hands out the kept object itself without copying. It stays valid after the scan ends or the
// entry gets newer bars, because the caller holds a share of it. Null means the fetch failed.
std::shared_ptr<const RatesArray> DataFetcher::fetch_shared_candles(const std::string& symbol,
                                                                    const std::string& timeframe, int count) {
  Fetched f = fetch(symbol, timeframe, count);
  if (f.kept) return std::move(f.kept);
  if (f.own) return std::make_shared<const RatesArray>(std::move(*f.own));
  return nullptr;
}

// Returns candles in `kept` when the scan shares them, in `own` when they belong to the caller
// alone, and neither on failure. The lock is taken in short stretches between terminal calls, so
// the scan's state is looked up afresh each time instead of carrying a pointer across.
DataFetcher::Fetched DataFetcher::fetch(const std::string& symbol, const std::string& timeframe, int count) {
  auto term = mt5::terminal();
  if (!term) {
    logger()->error("MetaTrader5 not available");
    return {};
  }
  try {
    const std::string broker = resolve_symbol(symbol);
    // Selected once per account turn of a shared scan: the other timeframes
    // of the pair find it selected.
    bool selected = false;
    {
      std::lock_guard lock(mutex_);
      if (const Shared* shared = shared_for_caller()) selected = shared->selected.count(broker) > 0;
    }
    if (!selected) {
      // A refused selection is only a warning, and the candles are still requested. It is not
      // recorded, so the next fetch tries again.
      if (term->symbol_select(broker, true)) {
        std::lock_guard lock(mutex_);
        if (Shared* shared = shared_for_caller()) shared->selected.insert(broker);
      } else {
        logger()->warn("Could not select symbol {} in Market Watch", broker);
      }
    }
    const int tf = timeframe_constant(timeframe);
    // In a shared scan: the kept candles of this server, symbol, timeframe
    // and count, while the terminal's newest bar is still their last one.
    std::optional<std::string> server;
    // The first test also protects the last: a caller's scan has a server, so an empty `server`
    // differs from it and is never dereferenced.
    auto kept = [&](Shared& shared) -> Shared::Candles* {
      if (shared.server != server) return nullptr;
      for (auto& c : shared.candles)
        // The numbers first: most entries differ in them, and cost no text compare.
        if (c.timeframe == tf && c.count == count && c.broker == broker && c.server == *server) return &c;
      return nullptr;
    };
    bool known = false;
    {
      std::lock_guard lock(mutex_);
      if (Shared* shared = shared_for_caller()) {
        server = shared->server;
        known = kept(*shared) != nullptr;
      }
    }
    if (known) {
      // Position 0 is the bar still forming. Asking for it alone costs one bar instead of, say,
      // 500; if it equals the last kept bar bit for bit, the kept series is still current. Any
      // tick in between changes it and leads to the full request below.
      const auto newest = term->copy_rates_from_pos(broker, tf, 0, 1);
      if (newest && newest->size() == 1) {
        std::lock_guard lock(mutex_);
        Shared* shared = shared_for_caller();
        if (const Shared::Candles* c = shared ? kept(*shared) : nullptr;
            c && same_bar(c->rates->back(), newest->front())) {
          logger()->debug("Fetched {} {} candles for {} ({})", c->rates->size(), timeframe, symbol, broker);
          return {c->rates, std::nullopt};
        }
      }
    }
    auto rates = term->copy_rates_from_pos(broker, tf, 0, count);
    if (!rates || rates->empty()) {
      logger()->error("Failed to fetch candles for {} (requested: {}), error: {}", broker, symbol,
                      term->last_error().to_string());
      return {};
    }
    logger()->debug("Fetched {} {} candles for {} ({})", rates->size(), timeframe, symbol, broker);
    if (server) {
      std::lock_guard lock(mutex_);
      if (Shared* shared = shared_for_caller()) {
        auto fresh = std::make_shared<const RatesArray>(std::move(*rates));
        // The entry is updated in place so that one request keeps one entry. Its tables were built
        // from the old bars and go with them. Indicator sets need no clearing, as they are matched
        // against the candles they were made from.
        if (Shared::Candles* c = kept(*shared)) {
          c->rates = fresh;
          c->tables.clear();
          return {std::move(fresh), std::nullopt};
        }
        if (shared->server == server) {
          shared->candles.push_back({*server, broker, tf, count, fresh, {}});
          return {std::move(fresh), std::nullopt};
        }
        // Not kept: a copy of the shared, read-only rates for the only owner.
        return {nullptr, std::move(*fresh)};  // NOLINT(performance-move-const-arg)
      }
    }
    // Without a shared scan on this thread, the candles go to the caller and nothing is kept.
    return {nullptr, std::move(rates)};
  } catch (const std::exception& e) {
    logger()->error("Error fetching candles: {}", e.what());
    return {};
  }
}

// Reuses a table only if `rates` is the kept object itself and the same maker built it. For other
// candles the table is made anew on each call and belongs to the caller.
std::shared_ptr<const ta::Table> DataFetcher::candle_table(const RatesArray& rates, CandleTableMaker make) {
  {
    std::lock_guard lock(mutex_);
    if (Shared* s = shared_for_caller())
      if (Shared::Candles* c = s->keeping(rates))
        for (const auto& [maker, table] : c->tables)
          if (maker == make) return table;
  }
  // Runs without the lock, since building may be slow. A maker that yields nothing gives null and
  // is not remembered, so the next call tries again.
  auto made = make(rates);
  if (!made) return nullptr;
  auto table = std::make_shared<const ta::Table>(std::move(*made));
  std::lock_guard lock(mutex_);
  // Looked up again because the lock was released: the table is attached only if these candles are
  // still the kept ones.
  if (Shared* s = shared_for_caller())
    if (Shared::Candles* c = s->keeping(rates)) c->tables.emplace_back(make, table);
  return table;
}

IndicatorSet DataFetcher::calculate_indicators(const RatesArray& rates) const {
  return calculate_indicators(rates, DEFAULT_INDICATORS());
}

IndicatorSet DataFetcher::calculate_indicators(const std::optional<RatesArray>& rates) const {
  return calculate_indicators(rates, DEFAULT_INDICATORS());
}

IndicatorSet DataFetcher::calculate_indicators(const std::optional<RatesArray>& rates,
                                               const std::vector<std::string>& indicators) const {
  if (!rates) return {};
  return calculate_indicators(*rates, indicators);
}

IndicatorSet DataFetcher::calculate_indicators(const RatesArray& rates,
                                               const std::vector<std::string>& indicators) const {
  if (rates.empty()) return {};
  // Read once, so the whole set is calculated one way and stored under the matching flag even if
  // the switch is changed meanwhile.
  const bool facility = TA_AVAILABLE();
  bool shared = false;
  {
    std::lock_guard lock(mutex_);
    if (const Shared* s = shared_for_caller()) {
      shared = true;
      // The address is tried before the bars because it settles the common case at once; the full
      // comparison then catches equal copies. The order of names matters: RSI, ATR and ATR, RSI
      // are two entries.
      for (const auto& kept : s->indicators)
        if (kept.facility == facility && kept.names == indicators &&
            (kept.rates.get() == &rates || same_rates(*kept.rates, rates)))
          return kept.set;
    }
  }
  IndicatorSet out = compute_indicators(rates, indicators, facility);
  if (shared) {
    std::lock_guard lock(mutex_);
    if (Shared* s = shared_for_caller()) {
      // Kept candles are kept once; other candles are copied.
      const Shared::Candles* c = s->keeping(rates);
      // The entry must own its candles, as the caller's may be gone or changed by the next lookup.
      s->indicators.push_back(
          {facility, indicators, c ? c->rates : std::make_shared<const RatesArray>(rates), out});
    }
  }
  return out;
}

// Each name is handled in its own try block, so one failure leaves only that indicator out.
// Unknown names are skipped silently, as are MACD and BB when the library is off, because they
// have no fallback.
IndicatorSet DataFetcher::compute_indicators(const RatesArray& rates, const std::vector<std::string>& indicators,
                                             bool facility) {
  IndicatorSet out;
  try {
    const ta::Column close = close_column(rates);
    for (const std::string& name : indicators) {
      try {
        if (name == "RSI") {
          if (facility) {
            // Fourteen price changes need fifteen closes.
            out.rsi = last_value(ta::rsi(close, 14), 15);
            logger()->debug("[OK] RSI calculated");
          } else {
            out.rsi = simple_rsi(close);
            logger()->debug("✓ RSI calculated (fallback)");
          }
        } else if (name == "MACD" && facility) {
          ta::Macd m = ta::macd(close, 12, 26, 9);
          // The slow average first exists at candle 26 and the signal needs 9 MACD values, so 26 +
          // 9 - 1 = 34 candles. All three values are held to that count and assigned together, so
          // a partly filled MACD does not appear.
          MacdValues v{last_value(m.macd, 34), last_value(m.signal, 34), last_value(m.histogram, 34)};
          out.macd = v;
          logger()->debug("[OK] MACD calculated");
        } else if (name == "BB" && facility) {
          // The bands of the last bar depend on the last 20 closes only.
          if (close.size() < 20)
            throw std::runtime_error(fmt::format("needs at least 20 candles, got {}", close.size()));
          const ta::Column window(close.end() - 20, close.end());
          ta::Bollinger b = ta::bollinger(window, 20, 2.0);
          // pband is the place of the close between the bands: with a lower band of 1.00, an upper
          // of 1.20 and a close of 1.15 it is 0.15 / 0.20 = 0.75. It goes below 0 or above 1 when
          // the close lies outside them.
          BollingerValues v;
          v.upper = last_value(b.upper, 20);
          v.middle = last_value(b.middle, 20);
          v.lower = last_value(b.lower, 20);
          // Flat prices give bands of zero width: the close sits on all three
          // of them, which counts as the middle of the band.
          v.pband = v.upper == v.lower ? 0.5 : (close.back() - v.lower) / (v.upper - v.lower);
          // Stored as a percentage: a width of 0.02 becomes 2.0.
          v.wband = last_value(b.width, 20) * 100.0;
          out.bb = v;
          logger()->debug("[OK] Bollinger Bands calculated");
        } else if (name == "ATR") {
          if (facility) {
            // Uses this file's own average even with the library on, so 14 candles are enough. The
            // fallback is a plain mean of high - low and can give a different figure for the same
            // bars.
            out.atr = wilder_atr_from_first_range(rates, 14);
            logger()->debug("[OK] ATR calculated");
          } else {
            out.atr = simple_atr(rates);
            logger()->debug("✓ ATR calculated (fallback)");
          }
        }
      } catch (const std::exception& e) {
        logger()->warn("Could not calculate {}: {}", name, e.what());
        logger()->debug("{}: {}", common::exception_type_name(e), e.what());
      }
    }
  } catch (const std::exception& e) {
    logger()->error("Error calculating indicators: {}", e.what());
    return {};
  }
  return out;
}

std::optional<TickInfo> DataFetcher::get_tick(const std::string& symbol) {
  auto term = mt5::terminal();
  if (!term) return std::nullopt;
  try {
    const std::string broker = resolve_symbol(symbol);
    term->symbol_select(broker, true);
    auto tick = term->symbol_info_tick(broker);
    auto info = term->symbol_info(broker);
    if (!tick || !info) return std::nullopt;
    // The symbol's spread is counted in points, so it is multiplied by the point size to become a
    // price distance: 12 points of 0.00001 are 0.00012. It comes from the symbol record, not from
    // this tick's ask - bid. Both answers are therefore required.
    return TickInfo{tick->bid, tick->ask, info->spread * info->point, tick->last, tick->volume, tick->time};
  } catch (const std::exception& e) {
    logger()->debug("Error getting tick for {}: {}", symbol, e.what());
    return std::nullopt;
  }
}

// Needs only the tick, so it can still give a price when the symbol record is missing and get_tick
// returns nothing.
std::optional<PriceQuote> DataFetcher::get_current_price(const std::string& symbol) {
  auto term = mt5::terminal();
  if (!term) return std::nullopt;
  try {
    const std::string broker = resolve_symbol(symbol);
    term->symbol_select(broker, true);
    auto tick = term->symbol_info_tick(broker);
    if (!tick) return std::nullopt;
    return PriceQuote{tick->bid, tick->ask};
  } catch (const std::exception& e) {
    logger()->error("Error getting price for {}: {}", symbol, e.what());
    return std::nullopt;
  }
}

}  // namespace corvantis::trading

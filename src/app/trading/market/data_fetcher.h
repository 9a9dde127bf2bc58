#pragma once
// Market data from the terminal: the broker's names for the six-letter
// pairs, candles, the last-bar indicator set, ticks and prices.
//
// Every operation that calls the terminal first turns the standard pair into
// the broker's symbol with `resolve_symbol`. None of them raises: each
// answers absent or empty and logs why.
//
// The symbol map and the broker suffix are shared by the trading thread and
// the views' threads; every read and write of them is locked, and readers
// get copies.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/common/json_file.h"
#include "platform/mt5/terminal.h"
#include "platform/ta/column.h"
#include "platform/ta/table.h"

namespace corvantis::trading {

// Candles as the terminal gives them, oldest first; never empty.
using RatesArray = std::vector<mt5::Rate>;

// Whole columns of a RatesArray, oldest first.
ta::Column close_column(const RatesArray& rates);
ta::Column high_column(const RatesArray& rates);
ta::Column low_column(const RatesArray& rates);

// Every column of a RatesArray at once (volume is the tick volume).
struct RatesColumns {
  std::vector<std::int64_t> time;
  ta::Column open, high, low, close, volume, spread;
};
RatesColumns rates_columns(const RatesArray& rates);

// A broker symbol's trading details, copied from the terminal's record.
struct SymbolSpec {
  std::string name;
  double point = 0.0;
  int digits = 0;
  int spread = 0;  // points
  int trade_mode = 0;
  double volume_min = 0.0;
  double volume_max = 0.0;
  double volume_step = 0.0;

  common::OrderedJson to_json() const;
};

struct TickInfo {
  double bid = 0.0;
  double ask = 0.0;
  double spread = 0.0;  // the symbol's spread in price units: points times point value
  double last = 0.0;
  std::uint64_t volume = 0;
  std::int64_t time = 0;  // seconds since 1970

  common::OrderedJson to_json() const;
};

struct PriceQuote {
  double bid = 0.0;
  double ask = 0.0;

  common::OrderedJson to_json() const;
};

struct MacdValues {
  double macd = 0.0;
  double signal = 0.0;
  double histogram = 0.0;
};

struct BollingerValues {
  double upper = 0.0;
  double middle = 0.0;
  double lower = 0.0;
  double pband = 0.0;  // close inside the bands: 0 at the lower, 1 at the upper band
  double wband = 0.0;  // band width in percent of the middle band
};

// The last-bar values of the indicators asked for and computed.
struct IndicatorSet {
  std::optional<double> rsi;
  std::optional<MacdValues> macd;
  std::optional<BollingerValues> bb;
  std::optional<double> atr;

  bool empty() const { return !rsi && !macd && !bb && !atr; }
  // {"RSI", "MACD": {...}, "BB": {...}, "ATR", "atr"} with the entries present.
  common::OrderedJson to_json() const;
};

// Whether the terminal client interface is there (the active terminal
// backend); every market-data operation tests it first.
bool MT5_AVAILABLE();
// Whether the indicator library serves the indicator set. It is linked into
// the program, so this is true unless start-up or a test switches it off;
// switching it off logs the warning "TA library not available - indicators
// will be limited" and leaves only the simple RSI and ATR.
bool TA_AVAILABLE();
void set_ta_available(bool available);

class DataFetcher {
 public:
  static constexpr std::array<const char*, 12> COMMON_SUFFIXES = {
      "..", ".", "_", "-", ".i", ".e", ".r", ".s", "micro", "Micro", "mini", "Mini"};
  static constexpr std::array<const char*, 5> COMMON_PREFIXES = {"m", "i", "e", ".", "_"};
  // The pairs discovery looks for when given no list.
  static const std::vector<std::string>& DEFAULT_SYMBOLS();
  // "RSI", "MACD", "ATR".
  static const std::vector<std::string>& DEFAULT_INDICATORS();

  DataFetcher();
  ~DataFetcher();

  // A scan shared by the accounts of one pass. While it is open, the thread
  // that opened it fetches the candles of a (server, symbol, timeframe,
  // count) once: a later fetch asks the terminal for its newest bar only and
  // is served the kept candles while that bar is still the one they end
  // with. The indicator sets of identical candles are computed once too.
  // Fetches without a known server (see set_server), on other threads or
  // after the scan closed go to the terminal as always.
  class SharedScan {
   public:
    explicit SharedScan(DataFetcher& fetcher);
    ~SharedScan();
    SharedScan(const SharedScan&) = delete;
    SharedScan& operator=(const SharedScan&) = delete;

   private:
    DataFetcher& fetcher_;
    bool owner_ = false;
  };
  // For the shared scan the calling thread opened: the server of the account
  // the connection is on from now on; nullopt while that is not known
  // (between an account switch and its check).
  void set_scan_server(std::optional<std::string> server);

  // One scan of the broker's symbol list: maps each pair (exact name, then
  // pair + suffix, prefix + pair, then the shortest broker name containing
  // the pair) and returns the whole map, or an empty map on failure.
  std::map<std::string, std::string> discover_broker_symbols(
      const std::optional<std::vector<std::string>>& standard_symbols = std::nullopt);
  // The broker's symbol for a pair, or the pair unchanged. A known pair costs
  // no terminal call.
  std::string resolve_symbol(const std::string& symbol);
  // The known broker suffix, or "".
  std::string get_broker_suffix() const;
  std::optional<SymbolSpec> get_symbol_info(const std::string& symbol);

  // At most `count` candles of `timeframe` ("M1", "M5", "M15", "M30", "H1",
  // "H4", "D1"; any other name means H1), or nothing.
  std::optional<RatesArray> fetch_candles(const std::string& symbol, const std::string& timeframe = "H1",
                                          int count = 100);
  // The same candles, not copied: in a shared scan the ones it keeps, which
  // every account of the scan is handed as they are; null for nothing.
  std::shared_ptr<const RatesArray> fetch_shared_candles(const std::string& symbol,
                                                         const std::string& timeframe = "H1", int count = 100);
  // A table made of candles by `make`. Of candles this thread's shared scan
  // keeps (as fetch_shared_candles hands them out), made once per scan and
  // shared; of any others, made for this call. Null when `make` gives none.
  using CandleTableMaker = std::optional<ta::Table> (*)(const RatesArray&);
  std::shared_ptr<const ta::Table> candle_table(const RatesArray& rates, CandleTableMaker make);
  // The last-bar values of "RSI", "MACD", "BB" and "ATR" (other names are
  // skipped); an indicator that cannot be computed is left out.
  IndicatorSet calculate_indicators(const RatesArray& rates) const;
  IndicatorSet calculate_indicators(const RatesArray& rates, const std::vector<std::string>& indicators) const;
  IndicatorSet calculate_indicators(const std::optional<RatesArray>& rates) const;
  IndicatorSet calculate_indicators(const std::optional<RatesArray>& rates,
                                    const std::vector<std::string>& indicators) const;
  std::optional<TickInfo> get_tick(const std::string& symbol);
  std::optional<PriceQuote> get_current_price(const std::string& symbol);

  // Copies of the shared state.
  std::map<std::string, std::string> symbol_map() const;
  std::optional<std::string> broker_suffix() const;
  bool symbol_discovery_done() const;
  // Back to the initial state (empty map, no suffix, discovery not done), as
  // on a change of account.
  void reset_symbols();

 private:
  std::string resolve_symbol_live(const std::string& symbol);
  static IndicatorSet compute_indicators(const RatesArray& rates, const std::vector<std::string>& indicators,
                                         bool facility);
  struct Shared;
  // The open shared scan's store when the calling thread opened it and its
  // server is known; nullptr otherwise. Under mutex_.
  Shared* shared_for_caller() const;
  // Candles as fetched: the shared scan's kept ones, or the caller's own.
  struct Fetched {
    std::shared_ptr<const RatesArray> kept;
    std::optional<RatesArray> own;
  };
  Fetched fetch(const std::string& symbol, const std::string& timeframe, int count);

  mutable std::mutex mutex_;
  std::unique_ptr<Shared> shared_;
  std::map<std::string, std::string, std::less<>> symbol_map_;
  std::optional<std::string> broker_suffix_;
  bool symbol_discovery_done_ = false;
};

// The terminal's timeframe constant for a timeframe name; TIMEFRAME_H1 for
// a name that is not one of the seven.
int timeframe_constant(const std::string& name);

}  // namespace corvantis::trading

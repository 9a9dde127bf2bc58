#pragma once
// Market regime of each pair: classification of its recent candles, a
// persistence filter so the reported regime does not flip on every call, the
// strategy adjustments a regime asks for, and the history of confirmed
// regime changes kept in "regime_history.json".
//
// One analyzer is shared by the process (get_regime_analyzer). Its per-pair
// state is read by views on other threads, so every access to it takes the
// analyzer's lock and hands out copies.
#include <array>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/common/json_file.h"
#include "app/common/settings.h"
#include "app/common/time.h"
#include "app/trading/market/data_fetcher.h"
#include "app/trading/market/regime_records.h"
#include "platform/ta/table.h"

namespace corvantis::trading {

// ADX with its directional indicators, all in 0..100 for real prices.
struct DirectionalIndex {
  double adx = 20.0;
  double di_plus = 25.0;
  double di_minus = 25.0;
};

// Directional movement index of the single last window of `period` bars,
// from simple means of true range and directional movement (no Wilder
// smoothing, no averaging of the index over time). With fewer bars the window
// is what there is. A window with no true range gives both indicators 25; with
// no directional movement the index is 20. Values are not clipped.
DirectionalIndex single_window_dx(std::span<const double> high, std::span<const double> low,
                                  std::span<const double> close, std::size_t period);

// Mean of the last `count` values (all of them when there are fewer; NaN for
// none), exact when they are all equal.
double tail_mean(std::span<const double> values, std::size_t count);

// Exponentially weighted mean of the whole series at its last value, with
// alpha 2 / (span + 1) and weights normalised over every value seen (the
// "adjusted" form, not seeded). Missing values add nothing but age the
// weights. NaN for a series without numbers.
double adjusted_ewm_last(std::span<const double> values, double span);

// What a regime asks of a trade.
struct StrategyAdjustments {
  static std::vector<std::string> both_directions() { return {"buy", "sell"}; }

  double confidence_multiplier = 1.0;
  double position_size_multiplier = 1.0;
  double stop_loss_multiplier = 1.0;
  double take_profit_multiplier = 1.0;
  std::optional<double> min_confidence_override;  // fraction: 0.5 means 50 %
  // Lower-case directions the regime favours. (Set through a function: GCC 12
  // cannot aggregate-initialise this record inside a template when the list
  // is written here as a braced initializer.)
  std::vector<std::string> allowed_directions = both_directions();
  std::optional<int> max_trades_per_day;
  bool prefer_breakout = false;
  std::string message;
  bool direction_blocking_enabled = false;

  // The ten fields by name, in this order; absent optionals are null.
  common::OrderedJson to_dict() const;
};

struct TradePermission {
  bool allowed = true;
  std::string reason;
};

struct SafeguardResult {
  double confidence = 0.0;  // percent
  double size = 0.0;
  std::string reason;
};

// Limits of the classification rules.
struct RegimeThresholds {
  double adx_trending = 25;
  double adx_strong_trend = 35;  // read by nothing
  double adx_ranging = 20;
  double atr_volatile = 1.3;
  double atr_quiet = 0.7;
  double bb_squeeze = 0.6;
  int trend_ma_alignment = 3;
};

using RegimeCounters = std::array<int, kAllMarketRegimes.size()>;

class MarketRegimeAnalyzer {
 public:
  static constexpr int REGIME_CONFIRMATION_BARS = 8;

  static constexpr RegimeThresholds THRESHOLDS{};

  // Fewer rows than this give the not-classified state.
  static constexpr std::size_t kMinRows = 50;

  // Without `history_file` the history lives in ~/.corvantis/logs/
  // "regime_history.json" (the folder is created owner-only; a folder that
  // cannot be created is warned about and retried at every save). Only the
  // settings entry "safeguards" is read, once, here.
  explicit MarketRegimeAnalyzer(std::optional<std::filesystem::path> history_file = std::nullopt,
                                common::EngineSettings settings = nullptr);

  // Classifies the pair's candles and returns the state now reported for it
  // (a copy of the stored state), or the not-classified state, stored
  // nowhere, for absent input or fewer than 50 rows. A candle table must have
  // a "close" column (std::out_of_range otherwise, with nothing changed); its
  // optional per-bar columns "adx", "di_plus", "di_minus", "atr" and
  // "bb_width" are used in place of the analyzer's own calculations.
  RegimeState analyze(const ta::Table& df, const std::string& pair = "UNKNOWN");
  RegimeState analyze(const RatesArray& rates, const std::string& pair = "UNKNOWN");
  RegimeState analyze(const std::optional<RatesArray>& rates,
                      const std::string& pair = "UNKNOWN");
  // The same for a table that is never changed: handed the same table again
  // (the accounts of a cycle share one), the pair's indicators are not
  // worked out again; the state moves on as for any call.
  RegimeState analyze(const std::shared_ptr<const ta::Table>& df, const std::string& pair = "UNKNOWN");

  StrategyAdjustments get_strategy_adjustments(const RegimeState& regime_state) const;
  // `signal_direction` in any case; the reason quotes it as given.
  TradePermission should_trade(const std::string& pair, const std::string& signal_direction) const;
  // With a pair: {PAIR: state or null} plus "adjustments" when it has a
  // state. Without (or with ""): {PAIR: state} for every analysed pair.
  common::OrderedJson get_regime_summary(const std::string& pair = "") const;
  // Lifts the size multiplier to 1 - max_size_reduction at least and counts
  // the call in the pair's 24-hour window. The confidence (percent) is only
  // raised when `reference_confidence` is given and the confidence fell more
  // than max_confidence_reduction below it, or below 85 % of it while the
  // pair's daily minimum of trades is not met.
  SafeguardResult apply_safeguards(const std::string& pair, double confidence, double position_size,
                                   const StrategyAdjustments& adjustments,
                                   std::optional<double> reference_confidence = std::nullopt);

  // ---- state, as copies -----------------------------------------------
  // The stored state of the pair (looked up as given: keys are upper case).
  std::optional<RegimeState> current_regime(const std::string& pair) const;
  // Every stored state in the order the pairs were first classified.
  std::vector<std::pair<std::string, RegimeState>> current_regimes() const;
  std::optional<RegimeCounters> regime_counters(const std::string& pair) const;
  common::OrderedJson regime_history() const;
  const SafeguardsConfig& safeguards() const noexcept { return safeguards_; }
  const common::EngineSettings& settings() const noexcept { return settings_; }
  const std::filesystem::path& history_file() const noexcept { return history_file_; }

  // ---- the steps of analyze ---------------------------------------------
  // The candle table of the rows: open, high, low, close, volume (tick
  // volume), indexed by bar time. Nothing (with an error logged) on failure.
  static std::optional<ta::Table> convert_to_dataframe(const RatesArray& rates);
  static RegimeIndicators extract_indicators(const ta::Table& df);
  // These three never fail: ADX 20 / DI 25, ATR 0.001 and width 0.02 stand in.
  static DirectionalIndex calculate_adx(const ta::Table& df, std::size_t period = 14);
  static double calculate_atr(const ta::Table& df, std::size_t period = 14);
  static double calculate_bb_width(const ta::Table& df, std::size_t period = 20);
  static std::pair<MarketRegime, double> detect_regime(const RegimeIndicators& indicators);

 private:
  struct PairEntry {
    RegimeCounters counters{};
    std::optional<RegimeState> state;
  };

  RegimeState classify(const std::string& pair, const RegimeIndicators& indicators);
  MarketRegime apply_persistence_filter(PairEntry& entry, MarketRegime detected);
  void log_regime_change(const std::string& pair, const RegimeState* old_state,
                         const RegimeState& new_state);
  void load_history();
  void save_history();

  std::filesystem::path history_file_;
  bool private_folder_ = false;
  common::EngineSettings settings_;
  SafeguardsConfig safeguards_;

  mutable std::mutex mutex_;  // guards everything below
  std::map<std::string, PairEntry, std::less<>> pairs_;
  std::vector<std::string> pair_order_;  // pairs with a state, first classified first
  common::OrderedJson regime_history_ = common::OrderedJson::object();
  // An unreadable history file that could not be moved aside is kept, and
  // nothing is written over it.
  bool keep_unreadable_file_ = false;
  std::map<std::string, int, std::less<>> daily_trades_;
  common::TimePoint daily_reset_time_;
  // The indicators of the table each pair was last analysed on, the table
  // held so that no other can take its place.
  struct Extracted {
    std::shared_ptr<const ta::Table> table;
    RegimeIndicators indicators;
  };
  std::map<std::string, Extracted, std::less<>> extracted_;
};

// The process's shared analyzer, built on the first call with that call's
// settings and the default history file; later settings are ignored.
std::shared_ptr<MarketRegimeAnalyzer> get_regime_analyzer(common::EngineSettings settings = nullptr);
// Forgets the shared analyzer; holders of the old one keep it alive.
void reset_regime_analyzer();

}  // namespace corvantis::trading

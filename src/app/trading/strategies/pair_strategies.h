#pragma once
// The dedicated strategies of ten currency pairs: one family whose members
// differ by a row of PAIR_STRATEGY_PARAMETERS (name, stop multiples and
// limits, sessions, extra windows, how pips and targets are counted) and by
// their own rules (`generate_signal`, one source file per pair).
//
// A pair strategy is built with an optional broker symbol (the pair followed
// by ".." when none is given) and the base options; its row is laid over the
// base defaults afterwards, so a field of the row wins over an option of the
// same name (GBPJPY keeps a minimum confidence of 0.6).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/trading/strategies/base_strategy.h"

namespace corvantis::trading::strategies {

struct PairStrategyParameters {
  std::string_view pair;  // "AUDUSD"
  std::string_view strategy_name;
  double atr_sl_multiplier = 2.0;
  double atr_tp_multiplier = 4.0;
  int min_stop_pips = 15;
  int max_stop_pips = 50;
  std::vector<std::string> preferred_sessions;
  std::optional<double> min_confidence;
  // Windows and margins only some pairs have.
  std::optional<int> lookback_high, lookback_low, breakout_buffer;
  std::optional<int> fast_ema, slow_ema, trend_ema;
  StopRule stop;

  std::string default_symbol() const { return std::string(pair) + ".."; }
  // "AUDUSDStrategy".
  std::string class_name() const { return std::string(pair) + "Strategy"; }
};

// One row per pair, in the order of the factory's map.
const std::vector<PairStrategyParameters>& PAIR_STRATEGY_PARAMETERS();
// The row of a pair; std::out_of_range for a pair without one.
const PairStrategyParameters& pair_parameters(std::string_view pair);

// A pair strategy over `Base` (BaseStrategy, or TrendStrategy for EURUSD):
// the row's settings, stop and target.
template <class Base>
class PairStrategyOf : public Base {
 public:
  const PairStrategyParameters& parameters() const { return *row_; }
  double get_stop_loss(const std::string& action, double entry_price, double atr) const override {
    return this->stop_loss_by(row_->stop, action, entry_price, atr);
  }
  double get_take_profit(const std::string& action, double entry_price, double stop_loss) const override {
    return this->take_profit_by(row_->stop, action, entry_price, stop_loss);
  }

 protected:
  PairStrategyOf(std::string_view pair, std::optional<std::string> symbol, const StrategyOptions& options)
      : PairStrategyOf(pair_parameters(pair), std::move(symbol), options) {}

 private:
  PairStrategyOf(const PairStrategyParameters& row, std::optional<std::string> symbol, const StrategyOptions& options)
      : Base(symbol ? std::move(*symbol) : row.default_symbol(), options), row_(&row) {
    this->strategy_name = std::string(row.strategy_name);
    this->atr_sl_multiplier = row.atr_sl_multiplier;
    this->atr_tp_multiplier = row.atr_tp_multiplier;
    this->min_stop_pips = row.min_stop_pips;
    this->max_stop_pips = row.max_stop_pips;
    this->preferred_sessions = row.preferred_sessions;
    if (row.min_confidence) this->min_confidence = *row.min_confidence;
  }

  const PairStrategyParameters* row_;
};

using PairStrategy = PairStrategyOf<BaseStrategy>;

// Trend and range by ADX: EMA-stack trend entries, Bollinger/RSI/stochastic
// range entries.
class AUDUSDStrategy : public PairStrategy {
 public:
  explicit AUDUSDStrategy(std::optional<std::string> symbol = std::nullopt, const StrategyOptions& options = {});
  void write_indicators(StrategyFrame& df) const override;
  RuleSignal read_signal(const StrategyFrame& df) const override;
};

// Range reversals once three of four oscillators agree; rare trend entries.
class EURGBPStrategy : public PairStrategy {
 public:
  explicit EURGBPStrategy(std::optional<std::string> symbol = std::nullopt, const StrategyOptions& options = {});
  void write_indicators(StrategyFrame& df) const override;
  RuleSignal read_signal(const StrategyFrame& df) const override;
};

// Range breakouts and momentum continuations.
class EURJPYStrategy : public PairStrategy {
 public:
  explicit EURJPYStrategy(std::optional<std::string> symbol = std::nullopt, const StrategyOptions& options = {});
  void write_indicators(StrategyFrame& df) const override;
  RuleSignal read_signal(const StrategyFrame& df) const override;
  int lookback_high;
  int lookback_low;
};

// Three exponential averages confirmed by ADX, the directional indicators,
// RSI and MACD.
class EURUSDStrategy : public PairStrategyOf<TrendStrategy> {
 public:
  explicit EURUSDStrategy(std::optional<std::string> symbol = std::nullopt, const StrategyOptions& options = {});
  void write_indicators(StrategyFrame& df) const override;
  RuleSignal read_signal(const StrategyFrame& df) const override;
  int fast_ema;
  int slow_ema;
  int trend_ema;
};

// Strong momentum, else a breakout out of a Bollinger squeeze.
class GBPJPYStrategy : public PairStrategy {
 public:
  explicit GBPJPYStrategy(std::optional<std::string> symbol = std::nullopt, const StrategyOptions& options = {});
  void write_indicators(StrategyFrame& df) const override;
  RuleSignal read_signal(const StrategyFrame& df) const override;
};

// Breakouts of the recent range, else pullbacks to the 20-bar average.
class GBPUSDStrategy : public PairStrategy {
 public:
  explicit GBPUSDStrategy(std::optional<std::string> symbol = std::nullopt, const StrategyOptions& options = {});
  void write_indicators(StrategyFrame& df) const override;
  RuleSignal read_signal(const StrategyFrame& df) const override;
  int lookback_high;
  int lookback_low;
  int breakout_buffer;  // pips
};

// Momentum when trending, reversals at the band extremes otherwise.
class NZDUSDStrategy : public PairStrategy {
 public:
  explicit NZDUSDStrategy(std::optional<std::string> symbol = std::nullopt, const StrategyOptions& options = {});
  void write_indicators(StrategyFrame& df) const override;
  RuleSignal read_signal(const StrategyFrame& df) const override;
};

// Range reversals, squeeze breakouts through both channels, trend pullbacks.
class USDCADStrategy : public PairStrategy {
 public:
  explicit USDCADStrategy(std::optional<std::string> symbol = std::nullopt, const StrategyOptions& options = {});
  void write_indicators(StrategyFrame& df) const override;
  RuleSignal read_signal(const StrategyFrame& df) const override;
};

// Range reversals; pullbacks in a trend.
class USDCHFStrategy : public PairStrategy {
 public:
  explicit USDCHFStrategy(std::optional<std::string> symbol = std::nullopt, const StrategyOptions& options = {});
  void write_indicators(StrategyFrame& df) const override;
  RuleSignal read_signal(const StrategyFrame& df) const override;
};

// Crossover or alignment of three exponential averages with momentum.
class USDJPYStrategy : public PairStrategy {
 public:
  explicit USDJPYStrategy(std::optional<std::string> symbol = std::nullopt, const StrategyOptions& options = {});
  void write_indicators(StrategyFrame& df) const override;
  RuleSignal read_signal(const StrategyFrame& df) const override;
  int fast_ema;
  int slow_ema;
  int trend_ema;
};

// ---- rules two pairs share -----------------------------------------------

// The three-average trend entry of EURUSD and USDJPY.
struct EmaTrendRule {
  const char* bullish_reason;
  const char* bearish_reason;
  double buy_rsi_low, buy_rsi_high, sell_rsi_low, sell_rsi_high;
  // The MACD histogram's momentum: over the last three rows (else two).
  bool momentum_over_three_rows;
  const char* momentum_up_reason;
  const char* momentum_down_reason;
  // +0.05 for a close beyond the trend average ("Above 50 EMA").
  bool trend_average_bonus;
};
void write_ema_trend_indicators(StrategyFrame& df, const BaseStrategy& strategy, int fast, int slow, int trend);
RuleSignal read_ema_trend_signal(const StrategyFrame& df, int fast, int slow, const EmaTrendRule& rule);

}  // namespace corvantis::trading::strategies

#pragma once
// Helpers of the strategy tests: a terminal that serves chosen symbols, bars,
// ticks and an account; bar series built from closes and their mirror image
// (a falling market from a rising one); tables whose last rows hold chosen
// indicator values; a model manager that answers what the test says; a
// fixed clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/common/time.h"
#include "app/trading/strategies/base_strategy.h"
#include "platform/mt5/terminal.h"

namespace corvantis::trading::strategies::testing {

class StrategyTerminal final : public mt5::Terminal {
 public:
  std::map<std::string, mt5::SymbolInfo> symbols;
  std::map<std::pair<std::string, int>, std::vector<mt5::Rate>> bars;
  std::map<std::string, mt5::Tick> ticks;
  std::optional<mt5::AccountInfo> account;
  bool rates_throw = false;
  std::vector<std::tuple<std::string, int, int, int>> rate_requests;

  bool initialize(const mt5::InitializeParams&) override { return true; }
  bool login(std::int64_t, const std::string&, const std::string&, std::optional<int>) override { return true; }
  void shutdown() override {}
  std::optional<mt5::TerminalInfo> terminal_info() override { return std::nullopt; }
  mt5::LastError last_error() override { return {}; }
  std::optional<mt5::AccountInfo> account_info() override { return account; }
  std::optional<std::vector<mt5::TradePosition>> positions_get(const mt5::PositionFilter&) override {
    return std::vector<mt5::TradePosition>{};
  }
  using mt5::Terminal::history_deals_get;
  std::optional<std::vector<mt5::TradeDeal>> history_deals_get(const mt5::DealFilter&) override { return std::nullopt; }
  std::optional<std::vector<mt5::SymbolInfo>> symbols_get(const std::string&) override { return std::nullopt; }
  std::optional<mt5::SymbolInfo> symbol_info(const std::string& symbol) override {
    auto it = symbols.find(symbol);
    if (it == symbols.end()) return std::nullopt;
    return it->second;
  }
  bool symbol_select(const std::string&, bool) override { return true; }
  std::optional<mt5::Tick> symbol_info_tick(const std::string& symbol) override {
    auto it = ticks.find(symbol);
    if (it == ticks.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::vector<mt5::Rate>> copy_rates_from_pos(const std::string& symbol, int timeframe, int start,
                                                            int count) override {
    {
      std::lock_guard lock(mutex_);
      rate_requests.emplace_back(symbol, timeframe, start, count);
    }
    if (rates_throw) throw std::runtime_error("connection lost");
    auto it = bars.find({symbol, timeframe});
    if (it == bars.end()) return std::nullopt;
    const auto& all = it->second;
    const std::size_t n = std::min(all.size(), static_cast<std::size_t>(count));
    return std::vector<mt5::Rate>(all.end() - static_cast<std::ptrdiff_t>(n), all.end());
  }
  std::optional<mt5::OrderSendResult> order_send(const mt5::TradeRequest&) override { return std::nullopt; }

  // A symbol quoted with `digits` digits and a point of 10^-digits.
  void add_symbol(const std::string& name, int digits) {
    mt5::SymbolInfo info;
    info.name = name;
    info.digits = digits;
    info.point = std::pow(10.0, -digits);
    symbols[name] = info;
  }

 private:
  std::mutex mutex_;
};

// Closes from `start` along straight legs (`bars` bars of `step` each), with
// a wave of `amplitude` and `period` bars laid over them.
struct Leg {
  int bars;
  double step;
};
inline std::vector<double> path(double start, std::initializer_list<Leg> legs, double amplitude = 0.0,
                                double period = 1.0) {
  std::vector<double> closes;
  double level = start;
  for (const Leg& leg : legs) {
    for (int i = 0; i < leg.bars; ++i) {
      level += leg.step;
      const double t = static_cast<double>(closes.size());
      closes.push_back(level + amplitude * std::sin(2.0 * M_PI * t / period));
    }
  }
  return closes;
}

// Bars of 15 minutes from 2024-01-01 00:00 UTC: each opens at the previous
// close and reaches `wick` beyond its body on both sides.
inline std::vector<mt5::Rate> bars_from_closes(const std::vector<double>& closes, double wick) {
  std::vector<mt5::Rate> out;
  double open = closes.empty() ? 0.0 : closes.front();
  for (std::size_t i = 0; i < closes.size(); ++i) {
    mt5::Rate r;
    r.time = 1704067200 + static_cast<std::int64_t>(i) * 900;
    r.open = open;
    r.close = closes[i];
    r.high = std::max(open, r.close) + wick;
    r.low = std::min(open, r.close) - wick;
    r.tick_volume = 100 + static_cast<std::int64_t>(i % 7) * 10;
    r.spread = 10;
    out.push_back(r);
    open = r.close;
  }
  return out;
}

// The same bars reflected in the price `center`: rises become falls.
inline std::vector<mt5::Rate> mirrored(std::vector<mt5::Rate> bars, double center) {
  for (mt5::Rate& r : bars) {
    const double high = r.high;
    r.open = 2 * center - r.open;
    r.close = 2 * center - r.close;
    r.high = 2 * center - r.low;
    r.low = 2 * center - high;
  }
  return bars;
}

// A table of `rows` rows holding chosen values in its last rows: each column
// lists its values oldest first, ending at the last row; earlier rows repeat
// the first value given.
using ColumnValues = std::map<std::string, std::vector<double>>;
inline StrategyFrame rows_of(const ColumnValues& columns, std::size_t rows = 4) {
  StrategyFrame df(rows);
  for (const auto& [name, values] : columns) {
    // A table shorter than the values given keeps the last ones.
    const std::size_t kept = std::min(rows, values.size());
    ta::Column c(rows, values.front());
    std::copy(values.end() - static_cast<std::ptrdiff_t>(kept), values.end(),
              c.end() - static_cast<std::ptrdiff_t>(kept));
    df.set(name, c);
  }
  return df;
}
// `base` with some values replaced: "name" is the last row, "name@1" the row
// before it, and so on.
inline ColumnValues changed(ColumnValues base, const std::map<std::string, double>& changes) {
  for (const auto& [key, value] : changes) {
    const std::size_t at = key.find('@');
    const std::string name = key.substr(0, at);
    const std::size_t back = at == std::string::npos ? 0 : std::stoul(key.substr(at + 1));
    std::vector<double>& values = base.at(name);
    values.at(values.size() - 1 - back) = value;
  }
  return base;
}

// The indicator values of the mirror-image market (prices reflected in
// `center`): oscillators turn over, the directional indicators and the band
// edges swap, MACD changes sign; ADX, ATR and widths stay.
inline ColumnValues mirror_values(const ColumnValues& values, double center) {
  static const std::map<std::string, std::string> swapped = {{"high", "low"},
                                                             {"low", "high"},
                                                             {"bb_upper", "bb_lower"},
                                                             {"bb_lower", "bb_upper"},
                                                             {"kc_upper", "kc_lower"},
                                                             {"kc_lower", "kc_upper"},
                                                             {"di_plus", "di_minus"},
                                                             {"di_minus", "di_plus"},
                                                             {"recent_high", "recent_low"},
                                                             {"recent_low", "recent_high"},
                                                             {"r1", "s1"},
                                                             {"s1", "r1"},
                                                             {"resistance", "support"},
                                                             {"support", "resistance"},
                                                             {"high_20", "low_20"},
                                                             {"low_20", "high_20"}};
  ColumnValues out;
  for (const auto& [name, column] : values) {
    auto it = swapped.find(name);
    const std::string target = it == swapped.end() ? name : it->second;
    std::vector<double> v = column;
    for (double& x : v) {
      if (name == "rsi" || name.rfind("stoch_", 0) == 0)
        x = 100.0 - x;
      else if (name == "williams")
        x = -100.0 - x;
      else if (name == "bb_pct")
        x = 1.0 - x;
      else if (name.rfind("macd", 0) == 0)
        x = -x;
      else if (name == "adx" || name == "atr" || name == "bb_width" || name.rfind("di_", 0) == 0)
        ;
      else
        x = 2.0 * center - x;
    }
    out[target] = std::move(v);
  }
  return out;
}

// A model manager that answers the prediction it is given.
// (Unlike the signal tests' stand-in, it records which prediction was asked.)
class FakeModelManager final : public PredictionModels {
 public:
  explicit FakeModelManager(ml::MLPrediction answer, bool ensemble = true)
      : answer_(std::move(answer)), ensemble_(ensemble) {}
  bool offers_ensemble_prediction() const override { return ensemble_; }
  ml::MLPrediction get_ensemble_prediction(const std::string& pair, const StrategyFrame& df) override {
    return answer(pair, df, "ensemble");
  }
  ml::MLPrediction predict(const std::string& pair, const StrategyFrame& df) override {
    return answer(pair, df, "predict");
  }
  std::vector<std::string> calls;
  bool fail = false;

 private:
  ml::MLPrediction answer(const std::string& pair, const StrategyFrame&, const std::string& how) {
    calls.push_back(how + ":" + pair);
    if (fail) throw std::runtime_error("feature table failed");
    return answer_;
  }
  ml::MLPrediction answer_;
  bool ensemble_;
};

// A prediction with the manager's grading of its confidence and a regime label.
inline ml::MLPrediction prediction(const std::string& signal, double confidence, const std::string& level,
                                   const std::string& regime = "trend") {
  ml::MLPrediction p;
  p.signal = signal;
  p.confidence = confidence;
  ml::EnsembleDetails details;
  details.pair = "EURUSD";
  details.regime = regime;
  details.confidence_level = level;
  p.details.ensemble = details;
  return p;
}

// Services whose model manager answers `answer` and that have no regime
// analyzer; `built` counts the managers made.
inline StrategyServices services_answering(std::shared_ptr<ml::MLPrediction> answer, std::shared_ptr<int> built) {
  StrategyServices s;
  s.model_managers.model_manager_v2 = [answer, built](double, double) {
    ++*built;
    return std::make_shared<FakeModelManager>(*answer);
  };
  s.model_managers.imports_model_manager = [] { return StrategyModelFactory{}; };
  return s;
}

// The UTC time 2024-01-02 (a Tuesday) at `hour`:`minute`.
inline common::TimePoint utc(int hour, int minute = 0) {
  common::DateTime d;
  d.year = 2024;
  d.month = 1;
  d.day = 2;
  d.hour = hour;
  d.minute = minute;
  return common::from_utc(d);
}

}  // namespace corvantis::trading::strategies::testing

#pragma once
// Helpers of the trading-work tests: an engine logged in to the simulated
// test account in trading mode, a recorder of its trade events, signals made
// to order, and a terminal that records (and can refuse) what is sent.
#include <gtest/gtest.h>

#include <mutex>

#include "app/common/pytext.h"
#include "engine_test_support.h"
#include "support/recording_terminal.h"

namespace corvantis::trading::testing {

// Every trade event, in order, from any thread.
class TradeEvents {
 public:
  TradeCallback callback() {
    return [this](const TradeEvent& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e.data);
    };
  }
  std::vector<common::OrderedJson> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& e : all()) out.push_back(e["type"].get<std::string>());
    return out;
  }
  std::vector<common::OrderedJson> of(const std::string& type) const {
    std::vector<common::OrderedJson> out;
    for (const auto& e : all())
      if (e["type"] == type) out.push_back(e);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<common::OrderedJson> events_;
};

// A signal of the engine's accepted form at the pair's current price.
inline EngineSignal make_signal(mt5::Terminal& t, const std::string& symbol, const std::string& action,
                                double confidence, double stop_pips = 20.0, double target_pips = 40.0) {
  const auto tick = t.symbol_info_tick(symbol);
  const double pip = engine_pip_size(symbol);
  EngineSignal s;
  s.action = action;
  s.symbol = symbol;
  s.confidence = confidence;
  s.original_confidence = confidence;
  const bool buy = action == "BUY";
  const double entry = tick ? (buy ? tick->ask : tick->bid) : 1.0;
  s.entry = entry;
  s.stop_loss = buy ? entry - stop_pips * pip : entry + stop_pips * pip;
  s.take_profit = buy ? entry + target_pips * pip : entry - target_pips * pip;
  s.stop_loss_pips = stop_pips;
  s.reasoning = "test";
  s.regime = "trending_up";
  s.position_size_multiplier = 1.0;
  s.trading_mode = "ml_validated";
  return s;
}

using testsupport::RecordingTerminal;

// Limits out of the way of the tests about the sending itself (fills,
// filling modes, lost answers, the account held): many orders on one pair.
inline common::OrderedJson open_limits() {
  return {{"max_trades_per_day", 100000}, {"max_positions", 1000},      {"allow_multiple", true},
          {"max_positions_per_pair", 1000}, {"max_daily_loss_usd", 1e9}, {"max_daily_loss", 100.0},
          {"min_lot_size", 0.01}};
}

// An order by hand through the engine's order road: the gate without a
// signal's cooldown.
inline TradeResult open_order(TradingEngine& e, const std::string& symbol, const std::string& action, double lots,
                              std::optional<double> sl = std::nullopt, std::optional<double> tp = std::nullopt) {
  return e._execute_trade(symbol, action, lots, sl, tp, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                          OrderKind::MANUAL);
}

// An engine logged in to the test account, in trading mode, warm-up over,
// with its trade events recorded.
class TradingTest : public EngineTest {
 public:
  std::unique_ptr<TradingEngine> make_engine(common::OrderedJson extra = common::OrderedJson::object()) {
    common::OrderedJson base = {{"enable_pic", false}};
    for (const auto& [k, v] : extra.items()) base[k] = v;
    EngineArgs args = reports.args(credentials(base));
    args.on_trade = events.callback();
    auto engine = std::make_unique<TradingEngine>(std::move(args));
    EXPECT_TRUE(engine->initialize());
    engine->set_mode(BotMode::TRADING, "test");
    return engine;
  }

  AccountSnapshot account(TradingEngine& e) { return e.get_account_info().value_or(AccountSnapshot{}); }

  std::vector<mt5::TradePosition> open_positions() { return terminal->positions_get().value_or(std::vector<mt5::TradePosition>{}); }

  TradeEvents events;
};

}  // namespace corvantis::trading::testing

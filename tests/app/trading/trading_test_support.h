#pragma once
// Helpers of the trading-work tests: an engine logged in to the simulated
// test account in trading mode, a recorder of its trade events, signals made
// to order, and a terminal that records (and can refuse) what is sent.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "app/common/pytext.h"
#include "engine_test_support.h"

namespace corvantis::trading::testing {

// Every trade event, in order, from any thread.
class TradeEvents {
 public:
  TradeCallback callback() {
    return [this](const common::OrderedJson& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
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

// Forwards to another terminal, records every request sent and may answer
// order_send in its place.
class RecordingTerminal final : public mt5::Terminal {
 public:
  explicit RecordingTerminal(std::shared_ptr<mt5::Terminal> inner) : inner_(std::move(inner)) {}

  // Answers for the next sends: a return code, or nothing for "no result".
  std::deque<std::optional<int>> scripted;
  std::vector<mt5::TradeRequest> sent;
  std::function<void()> before_send;

  bool initialize(const mt5::InitializeParams& p) override { return inner_->initialize(p); }
  bool login(std::int64_t l, const std::string& pw, const std::string& s, std::optional<int> t) override {
    return inner_->login(l, pw, s, t);
  }
  void shutdown() override { inner_->shutdown(); }
  std::optional<mt5::TerminalInfo> terminal_info() override { return inner_->terminal_info(); }
  mt5::LastError last_error() override { return inner_->last_error(); }
  std::optional<mt5::AccountInfo> account_info() override { return inner_->account_info(); }
  std::optional<std::vector<mt5::TradePosition>> positions_get(const mt5::PositionFilter& f) override {
    return inner_->positions_get(f);
  }
  using Terminal::history_deals_get;
  std::optional<std::vector<mt5::TradeDeal>> history_deals_get(const mt5::DealFilter& f) override {
    return inner_->history_deals_get(f);
  }
  std::optional<std::vector<mt5::SymbolInfo>> symbols_get(const std::string& g) override {
    return inner_->symbols_get(g);
  }
  std::optional<mt5::SymbolInfo> symbol_info(const std::string& s) override { return inner_->symbol_info(s); }
  bool symbol_select(const std::string& s, bool e) override { return inner_->symbol_select(s, e); }
  std::optional<mt5::Tick> symbol_info_tick(const std::string& s) override { return inner_->symbol_info_tick(s); }
  std::optional<std::vector<mt5::Rate>> copy_rates_from_pos(const std::string& s, int tf, int start,
                                                            int count) override {
    return inner_->copy_rates_from_pos(s, tf, start, count);
  }
  std::optional<mt5::OrderSendResult> order_send(const mt5::TradeRequest& r) override {
    if (before_send) before_send();
    sent.push_back(r);
    if (!scripted.empty()) {
      const auto code = scripted.front();
      scripted.pop_front();
      if (!code) return std::nullopt;
      mt5::OrderSendResult refused;
      refused.retcode = *code;
      refused.comment = mt5::retcode_description(*code);
      return refused;
    }
    return inner_->order_send(r);
  }
  std::shared_ptr<mt5::Terminal> open_session() override { return inner_->open_session(); }

 private:
  std::shared_ptr<mt5::Terminal> inner_;
};

// An engine logged in to the test account, in trading mode, warm-up over,
// with its trade events recorded.
class TradingTest : public EngineTest {
 public:
  void SetUp() override {
    EngineTest::SetUp();
    // The performance history of these engines stays inside the test.
    ::setenv("HOME", home().c_str(), 1);
  }

  std::string home() const {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name)
      if (c == '/') c = '_';
    return (std::filesystem::temp_directory_path() / ("corvantis-trading-" + std::to_string(::getpid())) / name)
        .string();
  }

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

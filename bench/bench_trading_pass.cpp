// The trading pass on the simulated terminal: one whole pass over ten pairs
// in the ML mode (the prediction package on the fixture models) with three
// open positions managed; and the order path with its filling fallback.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include <stdlib.h>

#include "app/common/logging.h"
#include "app/common/time.h"
#include "app/trading/engine.h"
#include "app/trading/imports.h"
#include "app/trading/ml/feature_engine_v2.h"
#include "app/trading/ml/model_manager_v2.h"
#include "platform/mt5/simulated_terminal.h"

using namespace corvantis;
using namespace corvantis::trading;

namespace {

constexpr std::int64_t kLogin = 8200001;
constexpr const char* kPassword = "Bench-Pass-Pw-1";
// Tuesday 2024-06-18 12:00 UTC: market open, trading hours.
constexpr std::int64_t kNoon = 1718712000;

struct Setup {
  std::shared_ptr<common::ManualTimeSource> clock;
  std::shared_ptr<mt5::SimulatedBroker> broker;
  std::unique_ptr<TradingEngine> engine;

  explicit Setup(common::OrderedJson extra) {
    // The performance history the closes write stays out of the user's folder.
    const auto home = std::filesystem::temp_directory_path() / "corvantis-bench-trading-pass";
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    clock = std::make_shared<common::ManualTimeSource>(common::from_seconds(kNoon));
    common::set_time_source(clock);
    mt5::SimulatorOptions options;
    options.use_secret_store = false;
    options.write_behind = false;
    options.symbol_suffix = ".m";
    broker = std::make_shared<mt5::SimulatedBroker>(options);
    mt5::AccountSpec spec;
    spec.login = kLogin;
    spec.password = kPassword;
    broker->add_account(spec);
    mt5::set_terminal(std::make_shared<mt5::SimulatedTerminal>(broker));
    ImportsResult imp;
    imp.status.ml_available = true;
    const std::filesystem::path models = std::filesystem::path(CORVANTIS_FIXTURES) / "models";
    imp.ModelManager = [models] { return std::make_shared<ml::ModelManagerV2>(models); };
    imp.FeatureEngine = [] { return std::make_shared<ml::FeatureEngineV2>(); };
    set_imports_for_testing(imp);
    common::OrderedJson s = {{"mt5_login", kLogin}, {"mt5_password", kPassword}, {"mt5_server", "Corvantis-Demo"},
                             {"enable_pic", false}};
    for (const auto& [k, v] : extra.items()) s[k] = v;
    engine = std::make_unique<TradingEngine>(common::make_settings(nlohmann::json(s)));
    engine->logger()->set_level(spdlog::level::warn);
    common::set_log_level(spdlog::level::warn);
    if (!engine->initialize()) throw std::runtime_error("initialize failed");
  }
  ~Setup() {
    engine.reset();
    mt5::reset_terminal();
    reset_imports();
    common::set_time_source(nullptr);
  }
};

void BM_FullPass10Pairs(benchmark::State& state) {
  // Signals are computed for every pair and stopped at the threshold, so
  // each pass does the whole work and the positions stay three.
  Setup s({{"trading_mode", "ml_validated"},
           {"symbols", {"EURUSD", "GBPUSD", "USDJPY", "AUDUSD", "NZDUSD", "USDCAD", "EURJPY", "GBPJPY", "EURGBP",
                        "USDCHF"}},
           {"startup_warmup_seconds", 0},
           {"max_positions", 20},
           {"confidence_threshold", 1.01}});
  for (const char* pair : {"EURUSD", "GBPUSD", "USDJPY"})
    if (!s.engine->_execute_trade(pair, "BUY", 0.05).success) state.SkipWithError("could not open positions");
  s.engine->_run_pass();  // the warm-up starts
  s.clock->advance(std::chrono::seconds(31));
  for (auto _ : state) {
    s.engine->_run_pass();
    state.PauseTiming();
    s.clock->advance(std::chrono::seconds(30));
    state.ResumeTiming();
  }
  state.counters["positions"] = static_cast<double>(s.engine->get_positions().size());
}
BENCHMARK(BM_FullPass10Pairs)->Unit(benchmark::kMillisecond);

// An opening order whose first two filling modes are refused, then its close.
class RefusingTerminal final : public mt5::Terminal {
 public:
  explicit RefusingTerminal(std::shared_ptr<mt5::Terminal> inner) : inner_(std::move(inner)) {}
  int refuse = 0;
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
    if (refuse > 0) {
      --refuse;
      mt5::OrderSendResult refused;
      refused.retcode = mt5::TRADE_RETCODE_INVALID_FILL;
      return refused;
    }
    return inner_->order_send(r);
  }

 private:
  std::shared_ptr<mt5::Terminal> inner_;
};

void BM_OrderSendWithFillingFallback(benchmark::State& state) {
  Setup s(common::OrderedJson::object());
  auto refusing = std::make_shared<RefusingTerminal>(mt5::terminal());
  mt5::set_terminal(refusing);
  for (auto _ : state) {
    refusing->refuse = 2;
    const TradeResult r = s.engine->_execute_trade("EURUSD", "BUY", 0.01);
    if (!r.success) state.SkipWithError(r.error.c_str());
    if (!s.engine->close_position(static_cast<std::int64_t>(r.ticket.value_or(0))).success)
      state.SkipWithError("close failed");
  }
}
BENCHMARK(BM_OrderSendWithFillingFallback)->Unit(benchmark::kMicrosecond);

}  // namespace

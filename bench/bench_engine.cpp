// The engine's slow steps on the simulated terminal: a whole initialization
// (components, the prediction package on the fixture models, the guarded
// login, the account check, the broker's symbols), and one account switch of
// the multi-account cycle between two accounts of one broker.
#include <benchmark/benchmark.h>

#include <memory>

#include "app/common/logging.h"
#include "app/trading/engine/engine.h"
#include "app/trading/signals/imports.h"
#include "platform/mt5/simulated_terminal.h"
#include "support/simulated_broker.h"

using namespace corvantis;
using namespace corvantis::trading;

namespace {

constexpr std::int64_t kFirst = 8100001;
constexpr std::int64_t kSecond = 8100002;
constexpr const char* kPassword = "Bench-Account-Pw-1";

std::shared_ptr<mt5::SimulatedBroker> bench_broker() {
  auto broker = testsupport::make_test_broker();
  for (const auto login : {kFirst, kSecond}) testsupport::add_test_account(*broker, login, kPassword);
  testsupport::install_terminal(broker);
  return broker;
}

void quiet(TradingEngine& engine) {
  // The engine logs every step of its initialization; the benchmark measures
  // the work, not the console.
  engine.logger()->set_level(spdlog::level::warn);
  common::set_log_level(spdlog::level::warn);
}

void BM_InitializeWithFixtureModels(benchmark::State& state) {
  const auto broker = bench_broker();
  testsupport::use_ml_models();
  TradingEngine engine(common::make_settings(
      {{"mt5_login", kFirst}, {"mt5_password", kPassword}, {"mt5_server", "Corvantis-Demo"}}));
  quiet(engine);
  for (auto _ : state) {
    if (!engine.initialize()) state.SkipWithError("initialize failed");
  }
  mt5::reset_terminal();
  reset_imports();
}
BENCHMARK(BM_InitializeWithFixtureModels)->Unit(benchmark::kMillisecond);

void BM_AccountSwitchBetweenTwoAccounts(benchmark::State& state) {
  const auto broker = bench_broker();
  TradingEngine engine;
  quiet(engine);
  bool on_first = false;
  for (auto _ : state) {
    const std::int64_t login = on_first ? kSecond : kFirst;
    if (!engine._switch_mt5_account(login, kPassword, "Corvantis-Demo")) state.SkipWithError("switch failed");
    on_first = !on_first;
  }
  mt5::reset_terminal();
}
BENCHMARK(BM_AccountSwitchBetweenTwoAccounts)->Unit(benchmark::kMicrosecond);

}  // namespace

// The trading pass on the simulated terminal: one whole pass over ten pairs
// in the ML mode (the prediction package on the fixture models, which model
// three of the pairs) with three open positions managed; the multi-account
// cycle over 1, 5 and 10 accounts trading the same pairs; and the order path
// with its filling fallback.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>

#include <stdlib.h>

#include "app/common/logging.h"
#include "app/common/time.h"
#include "app/trading/accounts/multi_account_manager.h"
#include "app/trading/engine/engine.h"
#include "app/trading/ml/model_manager_v2.h"
#include "app/trading/signals/imports.h"
#include "platform/mt5/simulated_terminal.h"
#include "platform/secrets/secret_store.h"
#include "support/recording_terminal.h"
#include "support/simulated_broker.h"

using namespace corvantis;
using namespace corvantis::trading;

namespace {

constexpr std::int64_t kLogin = 8200001;
constexpr const char* kPassword = "Bench-Pass-Pw-1";

struct Setup {
  std::shared_ptr<common::ManualTimeSource> clock;
  std::shared_ptr<mt5::SimulatedBroker> broker;
  std::shared_ptr<mt5::SimulatedTerminal> terminal;
  std::unique_ptr<TradingEngine> engine;
  // Signals the pass reported (generated or rejected); a HOLD reports none.
  std::atomic<int> signal_events{0};
  // The same, by the account the connection was on when the pass reported
  // them (the callback runs on the pass's thread, in the account's turn).
  std::map<std::int64_t, int> signals_by_login;

  explicit Setup(common::OrderedJson extra) {
    // The files the engine writes (performance history) stay out of the
    // user's folder.
    const auto home = std::filesystem::temp_directory_path() / "corvantis-bench-trading-pass";
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    clock = std::make_shared<common::ManualTimeSource>(common::from_seconds(testsupport::kTuesdayNoonUtc));
    common::set_time_source(clock);
    broker = testsupport::make_test_broker(".m");
    testsupport::add_test_account(*broker, kLogin, kPassword);
    terminal = testsupport::install_terminal(broker);
    testsupport::use_ml_models();
    common::OrderedJson s = {{"mt5_login", kLogin}, {"mt5_password", kPassword}, {"mt5_server", "Corvantis-Demo"},
                             {"enable_pic", false}};
    for (const auto& [k, v] : extra.items()) s[k] = v;
    EngineArgs args;
    args.settings = common::make_settings(nlohmann::json(s));
    args.on_trade = [this](const TradeEvent& event) {
      if (event.type() != "signal_generated" && event.type() != "signal_rejected") return;
      ++signal_events;
      ++signals_by_login[terminal->logged_in_account()];
    };
    engine = std::make_unique<TradingEngine>(std::move(args));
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

constexpr const char* kHeld[] = {"EURUSD", "GBPUSD", "USDJPY"};

common::OrderedJson ten_pairs() {
  return {"EURUSD", "GBPUSD", "USDJPY", "AUDUSD", "NZDUSD", "USDCAD", "EURJPY", "GBPJPY", "EURGBP", "USDCHF"};
}

// Whether the pass just run asked the models of `pair`: its newest
// prediction was stamped at the pass's (pinned) time.
bool predicted_now(TradingEngine& engine, const char* pair) {
  const EngineModelLoader models = engine.model_loader();
  const auto* manager = std::get_if<std::shared_ptr<ml::ModelManagerV2>>(&models);
  if (!manager || !*manager) return false;
  const auto history = (*manager)->prediction_history(pair);
  return !history.empty() && history.back().timestamp == common::now();
}

// The bench's own positions are its fixture, not trades of the passes: the
// cooldown an opening gives its pair (an hour, which would keep a modelled
// pair out of the scan for 360 passes and refuse the next opening of the
// pair) is taken off again.
void clear_cooldowns(TradingEngine& engine) {
  const auto books = engine.books_for(engine.get_account_info()->login);
  books->clear_cooldowns();
  books->set_cooldowns_known(true);
}

// Opens positions on pairs not held until three are held: what a closed
// position left open again. False when an opening is refused.
bool hold_three(TradingEngine& engine) {
  for (const auto& pair : ten_pairs()) {
    const auto held = engine.get_positions();
    if (held.size() >= 3) return true;
    const std::string name = pair.get<std::string>();
    const bool taken =
        std::any_of(held.begin(), held.end(), [&](const auto& p) { return p.symbol.rfind(name, 0) == 0; });
    if (taken) continue;
    const bool opened = engine._execute_trade(name, "BUY", 0.05).success;
    clear_cooldowns(engine);
    if (!opened) return false;
  }
  return engine.get_positions().size() >= 3;
}

void BM_FullPass10Pairs(benchmark::State& state) {
  // The threshold above any confidence stops each signal after it is
  // computed, and pairs already held are analysed too (allow_multiple), so
  // every pass computes all ten signals and the positions stay three. The
  // day's limits of trades and losses stay out of the way of the positions
  // the bench opens again over the simulated hours.
  Setup s({{"trading_mode", "ml_validated"},
           {"symbols", ten_pairs()},
           {"startup_warmup_seconds", 0},
           {"max_positions", 20},
           {"allow_multiple", true},
           {"confidence_threshold", 100.0},
           {"max_trades_per_day", 1000},
           {"max_daily_loss", 100.0},
           {"max_daily_loss_usd", 1e9}});
  for (const char* pair : kHeld)
    if (!s.engine->_execute_trade(pair, "BUY", 0.05).success) state.SkipWithError("could not open positions");
  s.engine->_run_pass();  // the warm-up starts
  // The engine's first look at the account gives the three held pairs the
  // cooldown of their opening deals.
  clear_cooldowns(*s.engine);
  s.clock->advance(std::chrono::seconds(31));
  int passes = 0;
  std::size_t fewest = 3;
  s.signal_events = 0;
  for (auto _ : state) {
    s.engine->_run_pass();
    state.PauseTiming();
    // A pass that skipped a modelled pair would look faster: it fails the run.
    const char* skipped = nullptr;
    for (const char* pair : kHeld)
      if (!skipped && !predicted_now(*s.engine, pair)) skipped = pair;
    if (skipped) {
      state.SkipWithError((std::string("a pass did not predict ") + skipped).c_str());
      break;
    }
    ++passes;
    // Past the scan cool-down; the management pass may close a position over
    // the simulated hours: the next pass manages three again, or the run
    // fails (a pass over fewer positions would look faster).
    s.clock->advance(std::chrono::seconds(10));
    fewest = std::min(fewest, s.engine->get_positions().size());
    if (!hold_three(*s.engine)) {
      state.SkipWithError("a closed position could not be opened again: fewer than three held");
      break;
    }
    state.ResumeTiming();
  }
  state.counters["signals_per_pass"] = passes ? static_cast<double>(s.signal_events.load()) / passes : 0.0;
  state.counters["positions"] = static_cast<double>(s.engine->get_positions().size());
  // Below three when the management closed one in a pass (then opened again).
  state.counters["fewest_after_a_pass"] = static_cast<double>(fewest);
}
BENCHMARK(BM_FullPass10Pairs)->Unit(benchmark::kMillisecond);

// One cycle of the engine over `accounts` accounts of the registry (the
// first is the engine's own), each scanning the same ten pairs in the ML
// mode: every cycle switches the connection to each secondary and back.
// With one account the cycle is the single-account pass. Every account
// trades the same market with the same models, so each reports the same
// signals: a run in which an account reported fewer than the primary, or
// none, skipped it and fails.
void BM_MultiAccountCycle(benchmark::State& state) {
  const auto accounts = static_cast<int>(state.range(0));
  secrets::set_secret_store(std::make_shared<secrets::MemorySecretStore>());
  Setup s({{"trading_mode", "ml_validated"},
           {"symbols", ten_pairs()},
           {"startup_warmup_seconds", 0},
           {"max_positions", 20},
           {"allow_multiple", true},
           {"confidence_threshold", 100.0},
           {"mam_sync_interval", 1}});
  const auto dir = std::filesystem::temp_directory_path() / "corvantis-bench-trading-pass" / "accounts";
  auto manager = std::make_shared<MultiAccountManager>(dir);
  for (int i = 0; i < accounts; ++i) {
    const std::int64_t login = kLogin + i;
    const std::string password = i == 0 ? std::string(kPassword) : "Bench-Pass-Pw-" + std::to_string(login);
    if (i > 0) testsupport::add_test_account(*s.broker, login, password);
    const auto r = manager->register_account(login, "Sim", "Corvantis-Demo", "bench", password, 10000.0);
    if (!r.success) {
      state.SkipWithError(r.message.c_str());
      return;
    }
    manager->set_account_status(r.record->account_id, AccountStatus::TRADING, "bench");
  }
  s.engine->set_multi_account_manager(manager);
  // The warm-up starts; every account is visited once and its login
  // verified, so the timed cycles switch between verified logins: no
  // password hash is in the timed figure.
  s.engine->_run_pass();
  s.clock->advance(std::chrono::seconds(31));
  s.signals_by_login.clear();
  int cycles = 0;
  for (auto _ : state) {
    s.engine->_run_pass();
    state.PauseTiming();
    ++cycles;
    s.clock->advance(std::chrono::seconds(10));  // past the scan cool-down
    state.ResumeTiming();
  }
  if (mt5::terminal()->account_info()->login != kLogin) state.SkipWithError("the cycle left the primary account");
  const int primary = s.signals_by_login[kLogin];
  for (int i = 0; i < accounts; ++i) {
    const int got = s.signals_by_login[kLogin + i];
    if (got == 0 || got != primary) {
      const std::string why = "account " + std::to_string(kLogin + i) + " reported " + std::to_string(got) +
                              " signals, the primary " + std::to_string(primary) + ": it was skipped";
      state.SkipWithError(why.c_str());
      return;
    }
  }
  state.counters["accounts"] = accounts;
  state.counters["signals_per_account_cycle"] = cycles ? static_cast<double>(primary) / cycles : 0.0;
}
BENCHMARK(BM_MultiAccountCycle)->Arg(1)->Arg(5)->Arg(10)->Unit(benchmark::kMillisecond);

// An opening order whose first two filling modes are refused, then its close.
void BM_OrderSendWithFillingFallback(benchmark::State& state) {
  Setup s(common::OrderedJson::object());
  // Exchange execution takes all three filling modes: the third one fills.
  s.broker->update_symbol("EURUSD", [](mt5::sim::SymbolSpec& spec) {
    spec.trade_exemode = mt5::SYMBOL_TRADE_EXECUTION_EXCHANGE;
  });
  auto refusing = std::make_shared<testsupport::RecordingTerminal>(mt5::terminal());
  mt5::set_terminal(refusing);
  for (auto _ : state) {
    refusing->scripted = {mt5::TRADE_RETCODE_INVALID_FILL, mt5::TRADE_RETCODE_INVALID_FILL};
    const TradeResult r = s.engine->_execute_trade("EURUSD", "BUY", 0.01);
    if (!r.success) {
      state.SkipWithError(r.error.c_str());
      break;
    }
    if (!s.engine->close_position(static_cast<std::int64_t>(r.ticket.value_or(0))).success) {
      state.SkipWithError("close failed");
      break;
    }
    state.PauseTiming();
    refusing->sent.clear();
    // Every order is the day's first on the pair: neither the pair's
    // cooldown nor the day's count of trades refuses the next one.
    const auto books = s.engine->books_for(kLogin);
    books->reset_day(trading_day_of(common::now()));
    books->clear_cooldowns();
    books->set_cooldowns_known(true);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OrderSendWithFillingFallback)->Unit(benchmark::kMicrosecond);

}  // namespace

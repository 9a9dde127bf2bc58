#pragma once
// The paper broker of the engine's tests and benchmarks: a simulated broker
// that keeps nothing on disk or in the secret store, accounts opened on it,
// its connection installed as the process's terminal, and the machine
// learning package on the fixture models.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/trading/ml/feature_engine_v2.h"
#include "app/trading/ml/model_manager_v2.h"
#include "app/trading/signals/imports.h"
#include "platform/mt5/simulated_terminal.h"

namespace corvantis::testsupport {

// Tuesday 2024-06-18 12:00:00 UTC: market open, inside trading hours.
inline constexpr std::int64_t kTuesdayNoonUtc = 1718712000;

inline std::shared_ptr<mt5::SimulatedBroker> make_test_broker(std::string symbol_suffix = "",
                                                              std::uint64_t seed = mt5::SimulatorOptions{}.seed) {
  mt5::SimulatorOptions options;
  options.seed = seed;
  options.use_secret_store = false;
  options.write_behind = false;
  options.symbol_suffix = std::move(symbol_suffix);
  return std::make_shared<mt5::SimulatedBroker>(options);
}

// Opens the account; throws when the broker refuses it (login taken).
inline void add_test_account(mt5::SimulatedBroker& broker, std::int64_t login, const std::string& password,
                             double balance = 10000.0, const std::string& name = "Demo Account") {
  mt5::AccountSpec spec;
  spec.login = login;
  spec.password = password;
  spec.name = name;
  spec.balance = balance;
  if (broker.add_account(spec) != login) throw std::runtime_error("account " + std::to_string(login) + " refused");
}

// A connection to the broker, installed as the process's terminal.
inline std::shared_ptr<mt5::SimulatedTerminal> install_terminal(const std::shared_ptr<mt5::SimulatedBroker>& broker) {
  auto terminal = std::make_shared<mt5::SimulatedTerminal>(broker);
  mt5::set_terminal(terminal);
  return terminal;
}

// A market order at the current price, filled at the first filling mode the
// symbol takes; closes `position` when one is named. The order's ticket, or
// 0 when every filling mode was refused.
inline std::uint64_t send_market_order(mt5::Terminal& terminal, const std::string& symbol, int type, double volume,
                                       std::uint64_t position = 0, std::int64_t magic = 0) {
  const auto tick = terminal.symbol_info_tick(symbol);
  if (!tick) return 0;
  mt5::TradeRequest r;
  r.action = mt5::TRADE_ACTION_DEAL;
  r.symbol = symbol;
  r.volume = volume;
  r.type = type;
  r.price = type == mt5::ORDER_TYPE_BUY ? tick->ask : tick->bid;
  r.position = position;
  r.magic = magic;
  r.deviation = 20;
  for (int filling : {mt5::ORDER_FILLING_IOC, mt5::ORDER_FILLING_FOK, mt5::ORDER_FILLING_RETURN}) {
    r.type_filling = filling;
    if (const auto done = terminal.order_send(r); done && done->retcode == mt5::TRADE_RETCODE_DONE) return done->order;
  }
  return 0;
}

inline std::filesystem::path fixture_models() { return std::filesystem::path(CORVANTIS_FIXTURES) / "models"; }

// The machine learning package available, its models read from `models`.
inline void use_ml_models(const std::filesystem::path& models = fixture_models()) {
  trading::ImportsResult imp;
  imp.status.ml_available = true;
  imp.ModelManager = [models] { return std::make_shared<trading::ml::ModelManagerV2>(models); };
  imp.FeatureEngine = [] { return std::make_shared<trading::ml::FeatureEngineV2>(); };
  trading::set_imports_for_testing(imp);
}

}  // namespace corvantis::testsupport

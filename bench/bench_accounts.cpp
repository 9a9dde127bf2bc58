// The multi-account manager with ten registered accounts: one metrics report
// (the engine makes one per account it visits) and the system metrics (the
// account views ask for them on every refresh).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <fmt/format.h>

#include "app/common/logging.h"
#include "app/trading/accounts/multi_account_manager.h"
#include "platform/secrets/secret_store.h"

using namespace corvantis;
namespace fs = std::filesystem;

namespace {

// Times two calls on a manager already filled with ten accounts. ten_accounts() writes a registry
// file into a temporary folder, constructs the manager on that folder and then gives each account
// its metrics. Each benchmark calls it before its timed loop, so the set-up stays out of the
// figures and neither benchmark sees the other's manager.
std::shared_ptr<trading::MultiAccountManager> ten_accounts() {
  common::set_log_level(spdlog::level::off);
  secrets::set_secret_store(std::make_shared<secrets::MemorySecretStore>());
  // The process id in the folder name keeps two runs at the same time from deleting each other's
  // registry.
  const fs::path dir = fs::temp_directory_path() / fmt::format("corvantis_bench_accounts_{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  trading::OrderedJson doc = trading::OrderedJson::object();
  for (int i = 1; i <= 10; ++i) {
    trading::AccountConfig c;
    c.account_id = fmt::format("ACC_{:03d}", i);
    c.account_number = 5000000 + i;
    c.broker_name = "Broker";
    c.server_name = "Broker-Live";
    c.username = "trader";
    c.initial_equity = c.current_equity = 10000.0 * i;
    c.account_leverage = 50.0;
    c.enabled_pairs = {"EURUSD", "GBPUSD", "USDJPY"};
    // Accounts 3, 6 and 9 are paused and the other seven trade, so the manager holds both states.
    c.status = i % 3 ? trading::AccountStatus::TRADING : trading::AccountStatus::PAUSED;
    c.complete();
    doc[c.account_id] = c.to_json();
  }
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the manager is constructed on the folder.
  std::ofstream(dir / "account_registry.json") << doc.dump(2);
  auto m = std::make_shared<trading::MultiAccountManager>(dir);
  for (int i = 1; i <= 10; ++i)
    m->update_account_metrics(fmt::format("ACC_{:03d}", i), 10000.0 * i,
                              trading::AccountDay{trading::utc_day(common::now()), -50.0 * i, 10000.0 * i}, 3, 400.0,
                              9600.0);
  fs::remove_all(dir);
  return m;
}

void BM_UpdateAccountMetrics(benchmark::State& state) {
  auto m = ten_accounts();
  const std::string id = "ACC_010";
  trading::AccountDay day{trading::utc_day(common::now()), -120.0, 100000.0};
  for (auto _ : state) {
    benchmark::DoNotOptimize(m->update_account_metrics(id, 100250.0, day, 4, 500.0, 99750.0));
    // The profit alternates between -120 and 120, so no two calls in a row pass the same day.
    day.pnl = -day.pnl;
  }
}
BENCHMARK(BM_UpdateAccountMetrics);

void BM_GetSystemMetrics(benchmark::State& state) {
  auto m = ten_accounts();
  for (auto _ : state) {
    auto s = m->get_system_metrics();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_GetSystemMetrics);

}  // namespace

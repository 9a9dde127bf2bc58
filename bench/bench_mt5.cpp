// Speed of the simulated terminal on the calls the trading loop makes most.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "app/common/time.h"
#include "platform/mt5/simulated_terminal.h"

using namespace corvantis;
using namespace corvantis::mt5;

namespace {

constexpr double kTuesdayNoon = 1718712000.0;  // 2024-06-18 12:00 UTC

struct Setup {
  explicit Setup(std::filesystem::path state_file = {}) {
    clock = std::make_shared<common::ManualTimeSource>(common::from_seconds(kTuesdayNoon));
    common::set_time_source(clock);
    SimulatorOptions opt;
    opt.use_secret_store = false;
    opt.state_file = std::move(state_file);
    // Millions of round trips each pay the spread: an account that can afford them.
    opt.demo_balance = 1e12;
    broker = std::make_shared<SimulatedBroker>(opt);
    term = std::make_shared<SimulatedTerminal>(broker);
    term->initialize();
  }
  ~Setup() {
    term.reset();
    broker.reset();
    common::set_time_source(nullptr);
  }
  std::shared_ptr<common::ManualTimeSource> clock;
  std::shared_ptr<SimulatedBroker> broker;
  std::shared_ptr<SimulatedTerminal> term;
};

TradeRequest request(int type, std::uint64_t position = 0) {
  TradeRequest r;
  r.action = TRADE_ACTION_DEAL;
  r.symbol = "EURUSD";
  r.volume = 0.01;
  r.type = type;
  r.type_filling = ORDER_FILLING_IOC;
  r.deviation = 20;
  r.magic = 123456;
  r.comment = "bench";
  r.position = position;
  return r;
}

// One order_send that opens a position and one that closes it.
void round_trips(benchmark::State& state, Setup& s) {
  for (auto _ : state) {
    auto opened = s.term->order_send(request(ORDER_TYPE_BUY));
    auto closed = s.term->order_send(request(ORDER_TYPE_SELL, opened->order));
    benchmark::DoNotOptimize(closed);
    if (closed->retcode != TRADE_RETCODE_DONE) {
      state.SkipWithError(("order refused: " + std::to_string(opened->retcode) + " " + std::to_string(closed->retcode)).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * 2);
}

void BM_OrderSendRoundTrip(benchmark::State& state) {
  Setup s;
  round_trips(state, s);
}
BENCHMARK(BM_OrderSendRoundTrip);

// The same with the state file: each answer waits until its change is in
// the file, the sync to the disk follows behind (a history that grows by two
// deals per iteration).
void BM_OrderSendRoundTripWithStateFile(benchmark::State& state) {
  const auto file = std::filesystem::temp_directory_path() / "corvantis_bench_mt5_state.json";
  std::filesystem::remove(file);
  {
    Setup s(file);
    round_trips(state, s);
  }
  std::filesystem::remove(file);
}
BENCHMARK(BM_OrderSendRoundTripWithStateFile)->Iterations(2000);

// Four connections sending orders at once: the changes of calls that arrive
// while a save is written go into the file together with the next save
// (saves_per_order below one).
void BM_OrderSendFromFourThreadsWithStateFile(benchmark::State& state) {
  static std::unique_ptr<Setup> s;
  const auto file = std::filesystem::temp_directory_path() / "corvantis_bench_mt5_threads.json";
  if (state.thread_index() == 0) {
    std::filesystem::remove(file);
    s = std::make_unique<Setup>(file);
    s->broker->reset_save_stats();
  }
  std::shared_ptr<SimulatedTerminal> term;
  for (auto _ : state) {
    if (!term) {
      term = std::make_shared<SimulatedTerminal>(s->broker, false);
      term->initialize();
    }
    auto opened = term->order_send(request(ORDER_TYPE_BUY));
    auto closed = term->order_send(request(ORDER_TYPE_SELL, opened->order));
    benchmark::DoNotOptimize(closed);
  }
  state.SetItemsProcessed(state.iterations() * 2);
  term.reset();
  if (state.thread_index() == 0) {
    const auto stats = s->broker->save_stats();
    state.counters["saves_per_order"] =
        static_cast<double>(stats.saves) / static_cast<double>(std::max<std::int64_t>(1, state.iterations() * 2 * state.threads()));
    s.reset();
    std::filesystem::remove(file);
  }
}
BENCHMARK(BM_OrderSendFromFourThreadsWithStateFile)->Threads(4)->Iterations(500)->UseRealTime();

// A broker whose state file holds `round_trips` closed positions (two deals
// each, about 340 bytes a deal in the file).
std::unique_ptr<Setup> with_history(const std::filesystem::path& file, int round_trips) {
  std::filesystem::remove_all(file.parent_path());
  std::filesystem::create_directories(file.parent_path());
  auto s = std::make_unique<Setup>(file);
  for (int i = 0; i < round_trips; ++i) {
    auto opened = s->term->order_send(request(ORDER_TYPE_BUY));
    s->term->order_send(request(ORDER_TYPE_SELL, opened->order));
  }
  s->broker->flush();
  return s;
}

std::uintmax_t state_bytes(const std::filesystem::path& folder) {
  std::uintmax_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

// One change saved (journal record written and synced) after a history of
// 0.45 MB and of 10 MB: a save costs what changed, not the history.
void BM_SaveAfterHistory(benchmark::State& state) {
  const auto folder = std::filesystem::temp_directory_path() / "corvantis_bench_mt5_save";
  auto s = with_history(folder / "broker_state.json", static_cast<int>(state.range(0)));
  state.counters["history_MB"] = static_cast<double>(state_bytes(folder)) / 1e6;
  std::uint64_t position = 0;
  for (auto _ : state) {
    auto r = s->term->order_send(position ? request(ORDER_TYPE_SELL, position) : request(ORDER_TYPE_BUY));
    position = position ? 0 : r->order;
    s->broker->flush();
  }
  s.reset();
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_SaveAfterHistory)->Arg(650)->Arg(20000)->Unit(benchmark::kMicrosecond);

// Saving under load: about 1,300 orders a second for ten seconds on a 10 MB
// history, a snapshot of it written meanwhile. Reports the longest a change
// waited to be in the file (each answer waits for it) and to be synced to
// the disk (the most a power cut can lose), and the slowest order_send.
void BM_WriteBehindWindow(benchmark::State& state) {
  const auto folder = std::filesystem::temp_directory_path() / "corvantis_bench_mt5_window";
  auto s = with_history(folder / "broker_state.json", 20000);
  const double history = static_cast<double>(state_bytes(folder)) / 1e6;
  const auto interval = std::chrono::microseconds(1000000 / 1300);
  double slowest_ms = 0.0;
  std::vector<double> latencies;
  for (auto _ : state) {
    s->broker->reset_save_stats();
    latencies.clear();
    auto next = std::chrono::steady_clock::now();
    const auto end = next + std::chrono::seconds(10);
    std::uint64_t position = 0;
    while (next < end) {
      std::this_thread::sleep_until(next);
      const auto t0 = std::chrono::steady_clock::now();
      auto r = s->term->order_send(position ? request(ORDER_TYPE_SELL, position) : request(ORDER_TYPE_BUY));
      latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      position = position ? 0 : r->order;
      next += interval;
    }
    s->broker->flush();
  }
  std::sort(latencies.begin(), latencies.end());
  slowest_ms = latencies.empty() ? 0.0 : latencies.back();
  const auto stats = s->broker->save_stats();
  state.counters["history_MB"] = history;
  state.counters["orders"] = static_cast<double>(latencies.size());
  state.counters["longest_wait_ms"] = static_cast<double>(stats.longest_wait.count()) / 1000.0;
  state.counters["longest_sync_wait_ms"] = static_cast<double>(stats.longest_sync_wait.count()) / 1000.0;
  state.counters["saves"] = static_cast<double>(stats.saves);
  state.counters["snapshots"] = static_cast<double>(stats.snapshots);
  state.counters["order_p99_ms"] = latencies.empty() ? 0.0 : latencies[latencies.size() * 99 / 100];
  state.counters["order_max_ms"] = slowest_ms;
  s.reset();
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_WriteBehindWindow)->Iterations(1)->Unit(benchmark::kMillisecond);

// 500 M15 bars at a fixed time: finished bars come from the cache.
void BM_CopyRates500M15(benchmark::State& state) {
  Setup s;
  s.term->copy_rates_from_pos("EURUSD", TIMEFRAME_M15, 0, 500);
  for (auto _ : state) benchmark::DoNotOptimize(s.term->copy_rates_from_pos("EURUSD", TIMEFRAME_M15, 0, 500));
}
BENCHMARK(BM_CopyRates500M15);

// The trading loop's pattern: the clock moves on between calls.
void BM_CopyRates500M15ClockMoving(benchmark::State& state) {
  Setup s;
  for (auto _ : state) {
    s.clock->advance(std::chrono::seconds(30));
    benchmark::DoNotOptimize(s.term->copy_rates_from_pos("EURUSD", TIMEFRAME_M15, 0, 500));
  }
}
BENCHMARK(BM_CopyRates500M15ClockMoving);

// The first call for a symbol: every bar computed from its minutes.
void BM_CopyRates500M15Cold(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto s = std::make_unique<Setup>();
    state.ResumeTiming();
    benchmark::DoNotOptimize(s->term->copy_rates_from_pos("EURUSD", TIMEFRAME_M15, 0, 500));
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CopyRates500M15Cold)->Iterations(20);

void BM_SymbolInfoTick(benchmark::State& state) {
  Setup s;
  for (auto _ : state) {
    s.clock->advance(std::chrono::milliseconds(250));
    benchmark::DoNotOptimize(s.term->symbol_info_tick("EURUSD"));
  }
}
BENCHMARK(BM_SymbolInfoTick);

// The same call while another connection logs in over and over (a password
// check takes milliseconds): what a second account's logins cost this one.
void BM_SymbolInfoTickWhileAnotherConnectionLogsIn(benchmark::State& state) {
  Setup s;
  const auto creds = s.broker->demo_credentials();
  if (!creds) {
    state.SkipWithError("no demo account");
    return;
  }
  auto other = std::make_shared<SimulatedTerminal>(s.broker);
  other->initialize();
  std::atomic<bool> stop{false};
  std::thread logins([&] {
    while (!stop.load(std::memory_order_relaxed)) other->login(creds->login, creds->password, creds->server);
  });
  for (auto _ : state) {
    s.clock->advance(std::chrono::milliseconds(250));
    benchmark::DoNotOptimize(s.term->symbol_info_tick("EURUSD"));
  }
  stop = true;
  logins.join();
}
BENCHMARK(BM_SymbolInfoTickWhileAnotherConnectionLogsIn)->UseRealTime();

}  // namespace

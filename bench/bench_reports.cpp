// The report generator: the summary of a year of busy trading (in the order
// the ledger gives it, and with two trades out of order), each of the
// four report files of 1,000 trades, as the reports page exports them, the
// JSON file of 100,000 trades and the spreadsheet of 100,000 trades with the
// heap it leaves behind. The program links the indicator library, whose
// allocator setting keeps large freed blocks in the heap; so does this
// benchmark (main checks that the setting is in force).
#include <benchmark/benchmark.h>

#include <QGuiApplication>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "app/reports/reports.h"
#include "platform/ta/column.h"

using namespace corvantis;
using common::Money;
namespace fs = std::filesystem;

namespace {

std::vector<reports::Trade> make_trades(std::size_t n) {
  std::mt19937_64 rng(20250314);
  std::normal_distribution<double> profit(4.0, 60.0);
  std::vector<reports::Trade> out;
  out.reserve(n);
  auto t0 = common::TimePoint(std::chrono::seconds(1735689600));  // 2025-01-01
  const char* symbols[] = {"EURUSD", "GBPUSD", "USDJPY", "AUDUSD", "XAUUSD"};
  for (std::size_t i = 0; i < n; ++i) {
    reports::Trade t;
    t.ticket = 5000000 + i;
    t.symbol = symbols[i % 5];
    t.trade_type = i % 2 ? "SELL" : "BUY";
    t.volume = 0.01 * static_cast<double>(1 + i % 50);
    t.entry_price = 1.08 + 0.0001 * static_cast<double>(i % 97);
    t.exit_price = t.entry_price + 0.0003;
    t.entry_time = t0 + std::chrono::minutes(45 * i);
    t.exit_time = t.entry_time + std::chrono::minutes(30 + i % 200);
    t.profit = Money::from_dollars(profit(rng));
    t.swap = Money::from_dollars(-0.1 * static_cast<double>(i % 3));
    t.commission = Money::from_dollars(-0.7);
    t.comment = i % 10 ? "Corvantis" : "closed, by \"stop\"";
    out.push_back(std::move(t));
  }
  return out;
}

fs::path out_dir() {
  static const fs::path dir = fs::temp_directory_path() / "corvantis-bench-reports";
  fs::create_directories(dir);
  return dir;
}

void BM_Summary_10000Trades(benchmark::State& state) {
  const auto trades = make_trades(10000);
  for (auto _ : state) {
    reports::ReportGenerator g(trades);
    benchmark::DoNotOptimize(g.summary().sharpe_ratio);
  }
}
BENCHMARK(BM_Summary_10000Trades)->Unit(benchmark::kMillisecond);
// The same trades with the first two swapped: the generator sorts them, as
// it did every list before it looked whether they came sorted.
void BM_Summary_10000TradesOutOfOrder(benchmark::State& state) {
  auto trades = make_trades(10000);
  std::swap(trades[0], trades[1]);
  for (auto _ : state) {
    reports::ReportGenerator g(trades);
    benchmark::DoNotOptimize(g.summary().sharpe_ratio);
  }
}
BENCHMARK(BM_Summary_10000TradesOutOfOrder)->Unit(benchmark::kMillisecond);

template <typename Export>
void run_export(benchmark::State& state, const char* name, Export&& write, std::size_t trades = 1000) {
  const reports::ReportGenerator g(make_trades(trades));
  const auto path = (out_dir() / name).string();
  for (auto _ : state) benchmark::DoNotOptimize(write(g, path));
}

void BM_ExportCsv_1000Trades(benchmark::State& state) {
  run_export(state, "r.csv", [](const auto& g, const auto& p) { return g.export_csv(p); });
}
void BM_ExportJson_1000Trades(benchmark::State& state) {
  run_export(state, "r.json", [](const auto& g, const auto& p) { return g.export_json(p); });
}
// The largest history a trader exports: 34 MB of JSON.
void BM_ExportJson_100000Trades(benchmark::State& state) {
  run_export(
      state, "r100k.json", [](const auto& g, const auto& p) { return g.export_json(p); }, 100000);
}
void BM_ExportExcel_1000Trades(benchmark::State& state) {
  run_export(state, "r.xlsx", [](const auto& g, const auto& p) { return g.export_excel(p); });
}
// The largest workbook, and the memory the process holds after it: the
// workbook's cells (about 200 MB) are freed at its close and go back to the
// system, so the resident memory is that of the trades and the program.
void BM_ExportExcel_100000Trades(benchmark::State& state) {
  run_export(
      state, "r100k.xlsx", [](const auto& g, const auto& p) { return g.export_excel(p); }, 100000);
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  state.counters["resident_MB"] = static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}
// The heap once an export of 100,000 trades is over, as the reports page
// leaves it: on a worker thread of its own (the page's), the period's
// trades made (the page makes the period's books there), the report written,
// both dropped and the page's call that gives the freed heap back.
// `resident_MB` is what the process then holds, `trimmed_MB` what it holds
// once every free page that malloc_trim can give back has gone: the two are
// equal, and near `before_MB`, when the memory the export freed went back.
// Argument: 0 CSV, 1 JSON, 2 spreadsheet, 3 PDF.
double resident_mb() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}
void BM_HeapAfterExportOf100000Trades(benchmark::State& state) {
  static const char* const names[] = {"drop.csv", "drop.json", "drop.xlsx", "drop.pdf"};
  const auto format = state.range(0);
  const auto path = (out_dir() / names[format]).string();
  double before = 0, kept = 0, trimmed = 0;
  for (auto _ : state) {
    before = resident_mb();
    std::thread worker([&] {
      {
        const reports::ReportGenerator g(make_trades(100000));
        if (format == 0) g.export_csv(path);
        else if (format == 1) g.export_json(path);
        else if (format == 2) g.export_excel(path);
        else g.export_pdf(path);
      }
      reports::return_freed_heap();
    });
    worker.join();
    kept = resident_mb();
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
    trimmed = resident_mb();
  }
  state.counters["before_MB"] = before;
  state.counters["resident_MB"] = kept;
  state.counters["trimmed_MB"] = trimmed;
}
BENCHMARK(BM_HeapAfterExportOf100000Trades)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ExportPdf_1000Trades(benchmark::State& state) {
  run_export(state, "r.pdf", [](const auto& g, const auto& p) { return g.export_pdf(p); });
}
BENCHMARK(BM_ExportCsv_1000Trades)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportJson_1000Trades)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportJson_100000Trades)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportExcel_1000Trades)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportExcel_100000Trades)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ExportPdf_1000Trades)->Unit(benchmark::kMillisecond);

}  // namespace

// The PDF writer needs a QGuiApplication; the benchmark runs on the offscreen
// platform.
int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  int qt_argc = 1;
  QGuiApplication app(qt_argc, argv);
  if (!ta::large_blocks_kept()) {
    std::fprintf(stderr, "bench_reports: the allocator setting of the program is not in force\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(out_dir());
  return 0;
}

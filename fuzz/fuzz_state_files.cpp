// libFuzzer target: any bytes as one of the state files the program reads
// back at start, chosen by the first byte:
//   0  the engine's known positions (~/.corvantis/logs/known_positions.json)
//   1  the performance history (~/.corvantis/logs/performance_history.json)
//   2  the simulated terminal's state file
//   3  the simulated terminal's state file and the journal segment after it
//      (separated by a NUL byte)
// Every reader must end in a value or its own clear refusal (a file moved
// aside, an entry left out) and never crash, hang or throw out of a reader
// documented not to; what it read must then be usable (saved again, counted).

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "app/common/logging.h"
#include "app/trading/positions/known_positions.h"
#include "app/trading/positions/performance_tracker.h"
#include "platform/mt5/simulated_terminal.h"

namespace fs = std::filesystem;
using namespace corvantis;

namespace {

// The number of the first journal segment a state file names ("journal":N),
// so that a segment beside it is read; 1 when it names none.
std::string first_segment(std::string_view state) {
  const auto at = state.find("\"journal\":");
  std::string digits;
  for (auto i = at == std::string_view::npos ? state.size() : at + 10; i < state.size() && digits.size() < 18; ++i) {
    if (state[i] < '0' || state[i] > '9') break;
    digits += state[i];
  }
  return digits.empty() ? "1" : digits;
}

fs::path work_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("corvantis-fuzz-state-" + std::to_string(::getpid()));
    fs::create_directories(d);
    ::setenv("HOME", d.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): the first input's setup, before any thread
    common::set_log_level(spdlog::level::off);
    return d;
  }();
  return dir;
}

void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void simulated_broker(const fs::path& state_file) {
  mt5::SimulatorOptions opt;
  opt.state_file = state_file;
  opt.write_behind = false;
  opt.create_demo_account = false;
  auto broker = std::make_shared<mt5::SimulatedBroker>(opt);
  mt5::SimulatedTerminal terminal(broker, false);
  // Whatever was restored can be read and saved again.
  (void)terminal.account_info();
  (void)terminal.positions_get();
  broker->flush();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const fs::path home = work_dir();
  const fs::path dot = home / ".corvantis";
  std::error_code ec;
  fs::remove_all(dot, ec);
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      write_file(trading::known_positions_path(), bytes);
      for (const std::int64_t login : {7300001LL, 0LL, -1LL}) {
        const auto known = trading::load_known_positions(login);
        if (known) trading::save_known_positions(login, *known);
      }
      break;
    }
    case 1: {
      const fs::path file = dot / "logs" / "performance_history.json";
      write_file(file, bytes);
      trading::PerformanceTracker tracker(file);
      (void)tracker.get_stats();
      (void)tracker.closed_trades();
      break;
    }
    case 2: {
      const fs::path file = dot / "simulator" / "broker_state.json";
      write_file(file, bytes);
      simulated_broker(file);
      break;
    }
    default: {
      // The state file, a NUL byte, then the journal segment that follows it.
      const auto nul = bytes.find('\0');
      const std::string_view state = nul == std::string_view::npos ? std::string_view() : bytes.substr(0, nul);
      const std::string_view segment = nul == std::string_view::npos ? bytes : bytes.substr(nul + 1);
      const fs::path file = dot / "simulator" / "broker_state.json";
      write_file(file, state);
      fs::path journal = file;
      journal += ".journal-" + first_segment(state);
      write_file(journal, segment);
      simulated_broker(file);
      break;
    }
  }
  return 0;
}

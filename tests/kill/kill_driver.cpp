// The program the kill test kills: the real engine on the simulated terminal
// as the application runs it (the default backend, keeping its state under
// ~/.corvantis/simulator and saving behind the calls), trading two accounts
// and several pairs on the fixture models, its passes run one after another
// while a manual clock jumps over each wait.
//
//   kill_driver HOME RUN POINT REPORT
//
// HOME is the home folder every run shares. RUN numbers the run: its clock
// starts RUN x 20 minutes after 08:00 UTC on a Tuesday, and no run lasts
// longer, so time only moves on from one run to the next. POINT is where the
// run kills itself with SIGKILL, counting from the end of its first pass:
//   order:N        right after the N-th order_send of the run has its answer
//   journal:N      inside the N-th write of the broker's journal, half of the
//                  record written
//   save:FILE:N    in the middle of the N-th write of the file named FILE
//                  (the engine's known positions or performance history)
//   none           not at all: the run ends cleanly after its passes
// Once both accounts have been worked after the start (the first pass), the
// run writes to REPORT what it found: the performance history against the
// broker's closing deals, positions held twice, and the day's trade count
// against the day's opening deals (and the openings it holds in flight).
// Exit status 0 after a clean end, 3 when the run ended before reaching its
// point.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app/common/json_file.h"
#include "app/common/paths.h"
#include "app/common/time.h"
#include "app/trading/accounts/multi_account_manager.h"
#include "app/trading/engine/engine.h"
#include "app/trading/positions/performance_tracker.h"
#include "platform/mt5/sim_store.h"
#include "platform/mt5/simulated_terminal.h"
#include "platform/secrets/secret_store.h"
#include "support/file_secret_store.h"
#include "support/forwarding_terminal.h"
#include "support/simulated_broker.h"

namespace fs = std::filesystem;
using namespace corvantis;
using common::OrderedJson;

namespace {

constexpr std::int64_t kTuesdayEight = 1718697600;  // 2024-06-18 08:00:00 UTC
constexpr int kRunMinutes = 20;
constexpr int kMaxPasses = 40;
constexpr std::int64_t kMagic = 123456;
// Reached by each account a few runs before the last: the limit is then held
// across the kills and restarts that follow.
constexpr int kMaxTradesPerDay = 14;

struct AccountSeed {
  std::int64_t login;
  const char* password;
  double balance;
};
constexpr AccountSeed kAccounts[] = {{7300001, "Kill-Test-First-7", 10000.0}, {7300002, "Kill-Test-Second-3", 5000.0}};
constexpr const char* kServer = "Corvantis-Demo";

[[noreturn]] void die() {
  ::raise(SIGKILL);
  ::_exit(99);  // never reached
}

// The process's terminal: the simulated one, with the kill after an order.
class KillingTerminal final : public testsupport::ForwardingTerminal {
 public:
  explicit KillingTerminal(std::shared_ptr<mt5::Terminal> inner) : ForwardingTerminal(std::move(inner)) {}
  // Dies right after the answer of the n-th order from now.
  void kill_after(int n) {
    orders_ = 0;
    kill_after_ = n;
  }
  std::optional<mt5::OrderSendResult> order_send(const mt5::TradeRequest& r) override {
    auto result = inner().order_send(r);
    if (kill_after_ > 0 && ++orders_ == kill_after_) die();
    return result;
  }

 private:
  std::atomic<int> kill_after_{0};
  std::atomic<int> orders_{0};
};

struct Point {
  std::string kind = "none";
  std::string file;
  int n = 0;
};

Point parse_point(const std::string& text) {
  Point p;
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ':');) parts.push_back(part);
  if (parts.empty()) throw std::invalid_argument("no kill point");
  p.kind = parts[0];
  if (p.kind == "none" && parts.size() == 1) return p;
  if ((p.kind == "order" || p.kind == "journal") && parts.size() == 2) {
    p.n = std::stoi(parts[1]);
    return p;
  }
  if (p.kind == "save" && parts.size() == 3) {
    p.file = parts[1];
    p.n = std::stoi(parts[2]);
    return p;
  }
  throw std::invalid_argument("unknown kill point " + text);
}

void install_kill_hooks(const Point& point) {
  // The writers call a copy of the hook: the count lives outside it.
  static std::atomic<int> seen{0};
  seen = 0;
  if (point.kind == "journal") {
    mt5::test_hooks::set_journal_write_hook([n = point.n](int fd, const std::string& bytes) {
      if (++seen != n) return;
      const std::size_t half = bytes.size() / 2;
      if (half > 0 && ::write(fd, bytes.data(), half) < 0) std::perror("journal write");
      die();
    });
  } else if (point.kind == "save") {
    // The file half written is the one whose temporary of this process
    // exists beside it.
    common::test_hooks::set_partial_write_hook([point]() {
      const std::string prefix = point.file + ".tmp-" + std::to_string(::getpid()) + "-";
      bool ours = false;
      std::error_code ec;
      for (fs::recursive_directory_iterator it(common::user_dir(), ec), end; !ec && it != end && !ours;
           it.increment(ec))
        ours = it->path().filename().string().rfind(prefix, 0) == 0;
      if (ours && ++seen == point.n) die();
    });
  }
}

std::string trade_key(const std::string& symbol, double lots, double price, double money) {
  return fmt::format("{} {:.2f} lots @ {:.5f}: {:.2f}", symbol, lots, price, money);
}

// What this run found right after its start-up, for the kill test.
OrderedJson check_books(trading::TradingEngine& engine, const std::shared_ptr<mt5::SimulatedBroker>& broker,
                        std::int64_t daily_total) {
  OrderedJson report = OrderedJson::object();
  std::multiset<std::string> closing;
  OrderedJson twice = OrderedJson::array();
  OrderedJson opening_today = OrderedJson::object();
  OrderedJson in_flight = OrderedJson::object();
  common::DateTime midnight = common::to_utc(common::now());
  midnight.hour = midnight.minute = midnight.second = midnight.microsecond = 0;
  const auto day_start = common::from_utc(midnight);
  for (const auto& account : kAccounts) {
    // A connection of its own, which moves nobody else's account.
    mt5::SimulatedTerminal look(broker, false);
    mt5::InitializeParams params;
    params.login = account.login;
    params.password = account.password;
    params.server = kServer;
    if (!look.initialize(params)) throw std::runtime_error(fmt::format("account {} not reachable", account.login));
    const auto deals = look.history_deals_get(common::from_seconds(0), common::now() + std::chrono::hours(24));
    const auto positions = look.positions_get();
    if (!deals || !positions) throw std::runtime_error("the broker did not answer");
    int opened = 0;
    // Each close with its trade's money: its own, and on a position's first
    // close what the opening cost.
    std::map<std::uint64_t, double> opening;
    for (const auto& d : *deals) {
      if (d.type != mt5::DEAL_TYPE_BUY && d.type != mt5::DEAL_TYPE_SELL) continue;
      const double money = d.profit + d.swap + d.commission + d.fee;
      if (d.entry == mt5::DEAL_ENTRY_IN) opening[d.position_id] += money;
      if (d.entry == mt5::DEAL_ENTRY_OUT || d.entry == mt5::DEAL_ENTRY_OUT_BY)
        closing.insert(trade_key(d.symbol, d.volume, d.price, money + std::exchange(opening[d.position_id], 0.0)));
      if (d.entry == mt5::DEAL_ENTRY_IN && d.magic == kMagic && common::from_seconds(static_cast<double>(d.time)) >= day_start)
        ++opened;
    }
    opening_today[std::to_string(account.login)] = opened;
    // Openings the restart holds in flight: sent, by the record a killed run
    // left, but never shown by the broker (a kill inside the send).
    in_flight[std::to_string(account.login)] = engine.order_road().openings_in_flight(account.login);
    std::map<std::pair<std::string, int>, int> held;
    for (const auto& p : *positions)
      if (p.magic == kMagic && ++held[{p.symbol, p.type}] > 1)
        twice.push_back(fmt::format("account {}: {} {} held twice", account.login, p.symbol,
                                    p.type == mt5::POSITION_TYPE_BUY ? "BUY" : "SELL"));
  }
  std::multiset<std::string> recorded;
  for (const auto& t : engine.performance_tracker()->closed_trades())
    recorded.insert(trade_key(t.symbol, t.size, t.exit, t.profit.dollars()));
  OrderedJson lost = OrderedJson::array(), doubled = OrderedJson::array();
  for (auto it = closing.begin(); it != closing.end(); it = closing.upper_bound(*it)) {
    const auto want = closing.count(*it), have = recorded.count(*it);
    if (have < want) lost.push_back(fmt::format("{} (broker {}, history {})", *it, want, have));
  }
  for (auto it = recorded.begin(); it != recorded.end(); it = recorded.upper_bound(*it)) {
    const auto want = closing.count(*it), have = recorded.count(*it);
    if (have > want) doubled.push_back(fmt::format("{} (broker {}, history {})", *it, want, have));
  }
  report["closing_deals"] = closing.size();
  report["history_trades"] = recorded.size();
  report["lost"] = lost;
  report["doubled"] = doubled;
  report["held_twice"] = twice;
  report["opening_deals_today"] = opening_today;
  report["openings_in_flight"] = in_flight;
  report["daily_trades"] = daily_total;
  report["max_trades_per_day"] = kMaxTradesPerDay;
  return report;
}

int run(const fs::path& home, int run_number, const Point& point, const fs::path& report_file) {
  ::setenv("HOME", home.c_str(), 1);
  secrets::set_secret_store(std::make_shared<testsupport::FileSecretStore>(home / "secrets.json"));
  auto clock = std::make_shared<common::ManualTimeSource>(
      common::from_seconds(static_cast<double>(kTuesdayEight + run_number * kRunMinutes * 60)));
  common::set_time_source(clock);
  const auto end = clock->now() + std::chrono::minutes(kRunMinutes);

  auto sim = mt5::make_default_simulated_terminal();
  const auto broker = sim->broker();
  for (const auto& a : kAccounts) {
    mt5::AccountSpec spec;
    spec.login = a.login;
    spec.password = a.password;
    spec.balance = a.balance;
    broker->add_account(spec);  // 0 when it is there from an earlier run
  }
  auto killing = std::make_shared<KillingTerminal>(sim);
  mt5::set_terminal(killing);
  testsupport::use_ml_models();

  auto manager = std::make_shared<trading::MultiAccountManager>();
  if (manager->list_accounts().empty())
    for (const auto& a : kAccounts)
      if (!manager->register_account(a.login, "Corvantis", kServer, std::to_string(a.login), a.password, a.balance)
               .success)
        throw std::runtime_error(fmt::format("account {} not registered", a.login));

  OrderedJson settings = {{"mt5_login", kAccounts[0].login},
                          {"mt5_password", kAccounts[0].password},
                          {"mt5_server", kServer},
                          {"trading_mode", "ml_validated"},
                          {"symbols", {"EURUSD", "GBPUSD", "USDJPY", "AUDUSD"}},
                          {"max_positions", 4},
                          {"max_trades_per_day", kMaxTradesPerDay},
                          // Losses never stop the day: every run trades.
                          {"max_daily_loss_usd", 1e6},
                          {"max_daily_loss", 100},
                          {"confidence_threshold", 0.5},
                          {"enable_pic", false},
                          {"breakeven_trigger", 5},
                          {"breakeven_lock", 1},
                          {"trailing_start", 8},
                          {"trailing_distance", 4},
                          // Every pass works both accounts, so that the first
                          // pass after a start has seen them all.
                          {"mam_sync_interval", 1}};
  std::int64_t daily_total = -1;
  trading::EngineArgs args;
  args.settings = common::make_settings(nlohmann::json(settings));
  args.on_status_change = [&](const trading::StatusUpdate& update) {
    // -1 while the report cannot tell the day's trades.
    if (update.running) daily_total = update.running->daily_trades.value_or(-1);
  };
  auto engine = std::make_unique<trading::TradingEngine>(std::move(args));
  if (!engine->initialize()) throw std::runtime_error("the engine did not connect");
  engine->set_multi_account_manager(manager);
  engine->set_thread_join_timeout(std::chrono::milliseconds(60000));
  // start() takes the day's figures and starts the trading thread, which is
  // stopped at once: the passes run here, on the clock of this run.
  engine->start();
  engine->stop();
  engine->stop_event.clear();

  for (int pass = 1; pass <= kMaxPasses && clock->now() < end; ++pass) {
    double wait = 30.0;
    try {
      wait = engine->_run_pass();
      engine->set_consecutive_failures(0);
    } catch (const std::exception& e) {
      engine->set_consecutive_failures(engine->consecutive_failures() + 1);
    }
    if (pass == 1) {
      OrderedJson report = check_books(*engine, broker, daily_total);
      report["run"] = run_number;
      common::write_json_atomic(report_file, report);
      // The kill comes after the check: every restart is checked.
      install_kill_hooks(point);
      if (point.kind == "order") killing->kill_after(point.n);
    }
    clock->advance(std::chrono::milliseconds(static_cast<std::int64_t>(std::max(wait, 0.001) * 1000)));
  }
  engine.reset();
  mt5::reset_terminal();
  return point.kind == "none" ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: kill_driver HOME RUN POINT REPORT\n");
    return 2;
  }
  try {
    return run(argv[1], std::stoi(argv[2]), parse_point(argv[3]), argv[4]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kill_driver: %s\n", e.what());
    return 1;
  }
}

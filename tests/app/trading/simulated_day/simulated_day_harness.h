#pragma once
// Simulated trading days: the real engine with its real components (the
// fixture models, the position manager, the guards) on the simulated terminal
// with seeded prices, its passes run one after another on the test's thread
// while the injected clock jumps over each wait. A day replays exactly from
// its seed; the seed comes from SIMULATED_DAY_SEED when that is set.
//
// A terminal in front of the simulated one injects the day's faults: orders
// refused with broker codes, a connection lost in the middle of a pass,
// answers that never arrive (the order done, the answer lost), and a view
// moving the shared connection to another account.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "../engine_test_support.h"
#include "app/trading/multi_account_manager.h"
#include "app/trading/performance_tracker.h"
#include "app/trading/position_manager.h"
#include "support/forwarding_terminal.h"

namespace corvantis::trading::testing {

inline std::uint64_t simulated_day_seed() {
  if (const char* s = std::getenv("SIMULATED_DAY_SEED"); s && *s) return std::stoull(s);
  return 20240618;
}

class FaultyTerminal final : public testsupport::ForwardingTerminal {
 public:
  FaultyTerminal(std::shared_ptr<mt5::SimulatedTerminal> inner, std::uint64_t seed)
      : ForwardingTerminal(inner),
        inner_(std::move(inner)),
        rng_(seed),
        phase_(std::uniform_real_distribution<double>(0.05, 1.0)(rng_)) {}

  // Share of order_send calls refused with a broker code, nothing done.
  double refuse_rate = 0.0;
  // Share of order_send calls that are carried out but whose answer is lost.
  double lose_answer_rate = 0.0;
  // After this many more calls the terminal stops answering until `down` is
  // cleared (a connection lost in the middle of a pass).
  std::optional<int> down_after_calls;
  bool down = false;
  // Called when a price is read (the engine reads one just before each
  // order): a view that moves the shared connection.
  std::function<void()> on_tick_read;
  // The account the engine's pass is for, noted with each order.
  std::function<std::int64_t()> expected_login;

  struct Sent {
    mt5::TradeRequest request;
    std::int64_t login = 0;     // the account the connection was on
    std::int64_t expected = 0;  // the account the pass was for
    bool done = false;
  };
  std::vector<Sent> sent;
  int refused = 0, lost = 0;

  bool initialize(const mt5::InitializeParams& p) override { return !fail() && inner_->initialize(p); }
  bool login(std::int64_t l, const std::string& pw, const std::string& s, std::optional<int> t) override {
    return !fail() && inner_->login(l, pw, s, t);
  }
  std::optional<mt5::TerminalInfo> terminal_info() override {
    if (fail()) return std::nullopt;
    return inner_->terminal_info();
  }
  mt5::LastError last_error() override {
    if (down) return {mt5::RES_E_INTERNAL_FAIL_CONNECT, "No IPC connection"};
    return inner_->last_error();
  }
  std::optional<mt5::AccountInfo> account_info() override {
    if (fail()) return std::nullopt;
    return inner_->account_info();
  }
  std::optional<std::vector<mt5::TradePosition>> positions_get(const mt5::PositionFilter& f) override {
    if (fail()) return std::nullopt;
    return inner_->positions_get(f);
  }
  using Terminal::history_deals_get;
  std::optional<std::vector<mt5::TradeDeal>> history_deals_get(const mt5::DealFilter& f) override {
    if (fail()) return std::nullopt;
    return inner_->history_deals_get(f);
  }
  std::optional<std::vector<mt5::SymbolInfo>> symbols_get(const std::string& g) override {
    if (fail()) return std::nullopt;
    return inner_->symbols_get(g);
  }
  std::optional<mt5::SymbolInfo> symbol_info(const std::string& s) override {
    if (fail()) return std::nullopt;
    return inner_->symbol_info(s);
  }
  bool symbol_select(const std::string& s, bool e) override { return !fail() && inner_->symbol_select(s, e); }
  std::optional<mt5::Tick> symbol_info_tick(const std::string& s) override {
    if (fail()) return std::nullopt;
    if (on_tick_read) on_tick_read();
    return inner_->symbol_info_tick(s);
  }
  std::optional<std::vector<mt5::Rate>> copy_rates_from_pos(const std::string& s, int tf, int start,
                                                            int count) override {
    if (fail()) return std::nullopt;
    return inner_->copy_rates_from_pos(s, tf, start, count);
  }
  std::optional<mt5::OrderSendResult> order_send(const mt5::TradeRequest& r) override {
    if (fail()) return std::nullopt;
    Sent s{r, inner_->logged_in_account(), expected_login ? expected_login() : 0, false};
    // Faults at their rates, spread evenly from a seeded phase: one order in
    // ten refused is one in ten, whatever the day's count of orders.
    ++orders_;
    refuse_credit_ += refuse_rate;
    lose_credit_ += lose_answer_rate;
    if (refuse_credit_ >= phase_) {
      refuse_credit_ -= 1.0;
      static const int codes[] = {mt5::TRADE_RETCODE_REQUOTE, mt5::TRADE_RETCODE_REJECT, mt5::TRADE_RETCODE_NO_MONEY,
                                  mt5::TRADE_RETCODE_PRICE_OFF, mt5::TRADE_RETCODE_TOO_MANY_REQUESTS};
      mt5::OrderSendResult refusal;
      refusal.retcode = codes[rng_() % 5];
      refusal.comment = mt5::retcode_description(refusal.retcode);
      ++refused;
      sent.push_back(s);
      return refusal;
    }
    auto result = inner_->order_send(r);
    s.done = result && result->retcode == mt5::TRADE_RETCODE_DONE;
    sent.push_back(s);
    if (lose_credit_ >= phase_) {
      lose_credit_ -= 1.0;
      ++lost;
      return std::nullopt;  // carried out, but the answer timed out
    }
    return result;
  }
  const std::shared_ptr<mt5::SimulatedTerminal>& inner() const { return inner_; }

 private:
  bool fail() {
    if (down_after_calls) {
      if (*down_after_calls <= 0) {
        down = true;
        down_after_calls.reset();
      } else {
        --*down_after_calls;
      }
    }
    return down;
  }

  std::shared_ptr<mt5::SimulatedTerminal> inner_;
  std::mt19937_64 rng_;
  double phase_;
  int orders_ = 0;
  double refuse_credit_ = 0.0, lose_credit_ = 0.0;
};

class SimulatedDayTest : public EngineTest {
 public:
  // Tuesday 2024-06-18, 07:30 UTC: before the trading hours open at 08:00.
  static constexpr std::int64_t kDayStart = 1718695800;
  static constexpr std::int64_t kDayEnd = kDayStart + 14 * 3600;  // 21:30

  void SetUp() override {
    EngineTest::SetUp();
    clock->set(common::from_seconds(kDayStart));
    seed = simulated_day_seed();
    broker = testsupport::make_test_broker(".m", seed);
    testsupport::add_test_account(*broker, kLogin, kPassword, 10000.0, "Simulated Day");
    sim = std::make_shared<mt5::SimulatedTerminal>(broker);
    faults = std::make_shared<FaultyTerminal>(sim, seed ^ 0x5eedULL);
    mt5::set_terminal(faults);
    terminal = sim;
    testsupport::use_ml_models();

    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    home = std::filesystem::path(CORVANTIS_TEST_TMP) /
           ("simulated_day_" + std::string(info->name()) + "_" + std::to_string(seed));
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
  }

  common::OrderedJson day_settings(const std::string& mode) {
    return {{"trading_mode", mode},
            {"symbols", {"EURUSD", "GBPUSD", "USDJPY", "AUDUSD", "USDCAD"}},
            {"max_positions", 4},
            {"max_trades_per_day", 12},
            {"confidence_threshold", 0.5},
            {"enable_pic", false},
            // Stops that move within a day of M15 swings.
            {"breakeven_trigger", 5},
            {"breakeven_lock", 1},
            {"trailing_start", 8},
            {"trailing_distance", 4},
            {"auto_mode_switch", true}};
  }

  // An engine logged in to the day's account whose start-up has run: its
  // day figures come from the account and the deal history.
  std::unique_ptr<TradingEngine> start_engine(common::OrderedJson settings,
                                              std::shared_ptr<MultiAccountManager> manager = nullptr) {
    EngineArgs args = reports.args(credentials(settings));
    args.on_trade = [this](const common::OrderedJson& e) { trade_events.push_back(e); };
    auto engine = std::make_unique<TradingEngine>(std::move(args));
    EXPECT_TRUE(engine->initialize());
    if (manager) engine->set_multi_account_manager(manager);
    engine->set_thread_join_timeout(std::chrono::milliseconds(20000));
    // start() sets the day's balances and count; its thread is stopped at
    // once and the passes are run here, one after another.
    engine->start();
    engine->stop();
    engine->stop_event.clear();  // the passes below are not stopped
    install_decision_watch(*engine);
    return engine;
  }

  // Every close the position manager decides is noted, so that the day can
  // check none was lost.
  void install_decision_watch(TradingEngine& engine) {
    TradingEngine* e = &engine;
    engine.decision_source = [this, e](const OpenPosition& p) {
      // The manager of the account the pass is on (the connection is there).
      const auto on = mt5::terminal() ? mt5::terminal()->account_info() : std::nullopt;
      auto pm = on ? e->position_manager_for(on->login) : e->position_manager();
      PositionManagerDecision d = pm ? pm->manage_position(p, p.current) : PositionManagerDecision{};
      for (const auto& c : d.changes)
        if (c.closes_position()) close_decided.insert(static_cast<std::uint64_t>(p.ticket));
      return d;
    };
  }

  // Runs passes until the clock reaches `until`; after each pass `check`.
  void run_until(TradingEngine& engine, std::int64_t until, const std::function<void()>& check = {}) {
    while (common::to_seconds(common::now()) < static_cast<double>(until)) {
      double wait = 30.0;
      try {
        wait = engine._run_pass();
        engine.set_consecutive_failures(0);
      } catch (const std::exception& e) {
        ++failed_passes;
        engine.set_consecutive_failures(engine.consecutive_failures() + 1);
      }
      ++passes;
      if (check) check();
      clock->advance(std::chrono::milliseconds(static_cast<std::int64_t>(std::max(wait, 0.001) * 1000)));
    }
  }

  // The engine's own open positions (magic 123456) on the logged-in account.
  std::vector<mt5::TradePosition> own_positions() {
    std::vector<mt5::TradePosition> out;
    for (const auto& p : sim->positions_get().value_or(std::vector<mt5::TradePosition>{}))
      if (p.magic == 123456) out.push_back(p);
    return out;
  }

  // No pair is held twice on one side (a hedge holds the other side).
  void expect_no_position_twice() {
    std::map<std::pair<std::string, int>, int> held;
    for (const auto& p : own_positions())
      if (++held[{p.symbol, p.type}] > 1)
        ADD_FAILURE() << p.symbol << " held twice on one side at " << common::iso_utc(common::now());
  }

  std::vector<mt5::TradeDeal> day_deals() {
    return sim->history_deals_get(common::from_seconds(kDayStart - 1), common::now() + std::chrono::hours(1))
        .value_or(std::vector<mt5::TradeDeal>{});
  }

  // What every day must leave behind.
  void expect_books_agree(TradingEngine& engine, double start_balance) {
    double deals_money = 0.0, closing_money = 0.0;
    int closing = 0;
    for (const auto& d : day_deals()) {
      if (d.type != mt5::DEAL_TYPE_BUY && d.type != mt5::DEAL_TYPE_SELL) continue;
      const double m = d.profit + d.swap + d.commission + d.fee;
      deals_money += m;
      if (d.entry == mt5::DEAL_ENTRY_OUT || d.entry == mt5::DEAL_ENTRY_OUT_BY) {
        ++closing;
        closing_money += m;
      }
    }
    const auto account = sim->account_info();
    ASSERT_TRUE(account);
    EXPECT_NEAR(account->balance, start_balance + deals_money, 0.005) << "balance = start + deals";
    const auto stats = engine.performance_tracker()->get_stats();
    EXPECT_EQ(stats.total_trades, closing) << "every closing deal is one trade of the history";
    EXPECT_NEAR(stats.total_pnl, closing_money, 0.005);
    // Every close the manager decided was carried out.
    std::set<std::uint64_t> open;
    for (const auto& p : own_positions()) open.insert(p.ticket);
    for (auto ticket : close_decided) EXPECT_EQ(open.count(ticket), 0u) << "close decision lost for " << ticket;
  }

  std::size_t events_of(const std::string& type) const {
    std::size_t n = 0;
    for (const auto& e : trade_events) n += e["type"] == type;
    return n;
  }

  std::uint64_t seed = 0;
  std::filesystem::path home;
  std::shared_ptr<mt5::SimulatedTerminal> sim;
  std::shared_ptr<FaultyTerminal> faults;
  std::vector<common::OrderedJson> trade_events;
  std::set<std::uint64_t> close_decided;
  int passes = 0, failed_passes = 0;
};

}  // namespace corvantis::trading::testing

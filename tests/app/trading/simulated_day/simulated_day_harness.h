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

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "app/common/setting_keys.h"
#include "app/trading/engine_test_support.h"
#include "app/trading/accounts/multi_account_manager.h"
#include "app/trading/positions/known_positions.h"
#include "app/trading/positions/performance_tracker.h"
#include "app/trading/positions/position_manager.h"
#include "app/trading/risk/risk_validator.h"
#include "support/forwarding_terminal.h"
#include "support/local_zone.h"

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
  // The next this many market orders are carried out and their answers lost,
  // whatever the rate says: a lost answer the day is sure to meet.
  int lose_next = 0;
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
  int lost_opening = 0, lost_closing = 0;  // answers lost of orders the broker filled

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
    const bool planned = lose_next > 0 && r.action == mt5::TRADE_ACTION_DEAL;
    if (planned || lose_credit_ >= phase_) {
      if (planned)
        --lose_next;
      else
        lose_credit_ -= 1.0;
      ++lost;
      if (s.done) ++(r.position != 0 ? lost_closing : lost_opening);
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
  // The day's books are checked against deals counted from UTC midnight,
  // and the position manager's budget counts the local day: the two are the
  // same day only in UTC.
  testsupport::LocalZone zone_{"UTC"};

 public:
  // Tuesday 2024-06-18, 07:30 UTC: before the trading hours open at 08:00.
  static constexpr std::int64_t kDayStart = 1718695800;
  static constexpr std::int64_t kDayEnd = kDayStart + 14 * 3600;  // 21:30

  // The seed of the day's prices and faults.
  virtual std::uint64_t day_seed() const { return simulated_day_seed(); }

  void SetUp() override {
    EngineTest::SetUp();
    clock->set(common::from_seconds(kDayStart));
    seed = day_seed();
    broker = testsupport::make_test_broker(".m", seed);
    testsupport::add_test_account(*broker, kLogin, kPassword, 10000.0, "Simulated Day");
    sim = std::make_shared<mt5::SimulatedTerminal>(broker);
    faults = std::make_shared<FaultyTerminal>(sim, seed ^ 0x5eedULL);
    mt5::set_terminal(faults);
    terminal = sim;
    testsupport::use_ml_models();

    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info->name();
    std::replace(name.begin(), name.end(), '/', '_');
    home = std::filesystem::path(CORVANTIS_TEST_TMP) / ("simulated_day_" + name + "_" + std::to_string(seed));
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
    args.on_trade = [this](const TradeEvent& e) { trade_events.push_back(e.data); };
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

  std::vector<mt5::TradeDeal> day_deals() { return deals_of(*sim); }

  // The account's deals since the day's UTC midnight, read on `terminal`.
  static std::vector<mt5::TradeDeal> deals_of(mt5::Terminal& terminal) {
    return terminal
        .history_deals_get(common::from_seconds(kDayStart - kDayStart % 86400), common::now() + std::chrono::hours(1))
        .value_or(std::vector<mt5::TradeDeal>{});
  }

  // A connection of its own to one account, beside the engine's.
  std::shared_ptr<mt5::Terminal> session_on(std::int64_t login, const std::string& password) {
    auto session = sim->open_session();
    mt5::InitializeParams p;
    p.login = login;
    p.password = password;
    EXPECT_TRUE(session->initialize(p)) << login;
    return session;
  }

  static double money_of(const mt5::TradeDeal& d) { return d.profit + d.swap + d.commission + d.fee; }
  static bool is_trade(const mt5::TradeDeal& d) {
    return d.type == mt5::DEAL_TYPE_BUY || d.type == mt5::DEAL_TYPE_SELL;
  }
  static bool is_close(const mt5::TradeDeal& d) {
    return is_trade(d) && (d.entry == mt5::DEAL_ENTRY_OUT || d.entry == mt5::DEAL_ENTRY_OUT_BY);
  }
  static int our_openings(const std::vector<mt5::TradeDeal>& deals) {
    int n = 0;
    for (const auto& d : deals) n += is_trade(d) && d.entry == mt5::DEAL_ENTRY_IN && d.magic == 123456;
    return n;
  }

  // Every record the engine keeps of one account, held against the broker's
  // deals of the day on that account: the performance history holds each
  // closing deal once with its trade's money; the day's trades are our opening
  // deals; the position manager's budget, its breaker and the risk
  // validator's loss counted every close once; the engine knows every
  // position still open.
  void expect_books_of(TradingEngine& engine, std::int64_t login, const std::string& password) {
    SCOPED_TRACE("account " + std::to_string(login) + " at " + common::iso_utc(common::now()));
    auto session = session_on(login, password);
    std::vector<mt5::TradeDeal> deals = deals_of(*session);
    std::sort(deals.begin(), deals.end(), [](const auto& a, const auto& b) { return a.time_msc < b.time_msc; });
    const auto account = session->account_info();
    ASSERT_TRUE(account);

    // What each close books for its trade: its own money, and on a
    // position's first close what the opening cost.
    std::map<std::uint64_t, double> closes;   // deal -> money
    std::map<std::uint64_t, double> opening;  // position -> opening costs not booked yet
    double profits = 0.0, losses = 0.0, loss_pct = 0.0;
    double balance = account->balance;
    for (auto d = deals.rbegin(); d != deals.rend(); ++d) balance -= money_of(*d);  // the day's opening balance
    for (const auto& d : deals) {
      const double m = money_of(d);
      if (is_trade(d) && d.entry == mt5::DEAL_ENTRY_IN) opening[d.position_id] += m;
      if (is_close(d)) {
        const double trade = m + std::exchange(opening[d.position_id], 0.0);
        closes[d.ticket] = trade;
        (trade < 0 ? losses : profits) += std::abs(trade);
        if (trade < 0) loss_pct += -trade / balance * 100.0;
      }
      balance += m;
    }

    std::map<std::uint64_t, double> booked;
    int booked_twice = 0, unticketed = 0;
    for (const auto& t : engine.performance_tracker()->closed_trades()) {
      if (t.account != login) continue;
      if (!t.deal) {
        ++unticketed;
        continue;
      }
      booked_twice += booked.count(*t.deal) > 0;
      booked[*t.deal] += t.profit.dollars();
    }
    EXPECT_EQ(unticketed, 0) << "every close is booked from its deal";
    EXPECT_EQ(booked_twice, 0) << "a closing deal booked twice";
    EXPECT_EQ(booked.size(), closes.size()) << "closing deals in the performance history";
    for (const auto& [deal, money] : closes) {
      const auto it = booked.find(deal);
      if (it == booked.end())
        ADD_FAILURE() << "closing deal " << deal << " (" << money << ") not in the performance history";
      else
        EXPECT_NEAR(it->second, money, 0.005) << "deal " << deal;
    }

    const int openings = our_openings(deals);
    EXPECT_EQ(engine.trades_today(login).value_or(-1), openings) << "the day's trades";
    const auto counters = engine.books_for(login)->tally();
    EXPECT_TRUE(counters.known) << "the account's books";
    EXPECT_EQ(counters.trades, openings) << "the books' trades";
    EXPECT_NEAR(counters.losses.dollars(), losses, 0.005) << "the books' loss";
    // Each loss in percent of the balance it was made on, as the engine read
    // it when it booked the close: a close found a pass later may be read on
    // a balance a few dollars off.
    EXPECT_NEAR(counters.loss_pct, loss_pct, 0.01 * loss_pct + 1e-6) << "the books' loss %";
    const auto pm = engine.position_manager_for(login);
    ASSERT_TRUE(pm);
    const auto budget = pm->get_circuit_breaker_status();
    ASSERT_TRUE(budget);
    EXPECT_EQ(budget->positions_closed_today, static_cast<int>(closes.size())) << "the daily breaker's closes";
    EXPECT_NEAR(budget->realized_loss, losses, 0.005) << "the position manager's budget";
    EXPECT_NEAR(budget->realized_profit, profits, 0.005) << "the position manager's budget";

    const auto known = load_known_positions(login).value_or(KnownPositions{});
    for (const auto& p : session->positions_get().value_or(std::vector<mt5::TradePosition>{})) {
      const auto it = known.find(p.ticket);
      if (it == known.end())
        ADD_FAILURE() << "position " << p.ticket << " open, unknown to the engine";
      else
        EXPECT_NEAR(it->second.position.volume, p.volume, 1e-9) << "position " << p.ticket;
    }
  }

  // A trade a view or the chat bot asks the engine for, outside its passes;
  // the broker refuses none of it. It goes through the order road's gate,
  // with room beside the positions the day's signals hold.
  std::uint64_t manual_trade(TradingEngine& engine, const std::string& symbol, const std::string& side,
                             double lots) {
    const double refusals = std::exchange(faults->refuse_rate, 0.0);
    const common::OrderedJson max_positions = engine.settings()->held(common::keys::MAX_POSITIONS);
    engine.settings()->merge({{"max_positions", 100}});
    const TradeResult r = engine._execute_trade(symbol, side, lots, std::nullopt, std::nullopt, std::nullopt,
                                                std::nullopt, std::nullopt, std::nullopt, OrderKind::MANUAL);
    engine.settings()->merge({{"max_positions", max_positions}});
    faults->refuse_rate = refusals;
    EXPECT_TRUE(r.success) << symbol << " " << side << ": " << r.error;
    return r.ticket.value_or(0);
  }

  // Every close the position manager decided was carried out.
  void expect_decided_closes_carried_out() {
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

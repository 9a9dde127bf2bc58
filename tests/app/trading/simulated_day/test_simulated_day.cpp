// Whole trading days of the real engine on the simulated terminal: one in
// each trading mode, one with faults injected and a restart (on several
// seeds), one that reaches its daily trade limit, and one with two accounts
// on the multi-account cycle. After each, every book the engine keeps of each
// account is held against the broker's deals. Replay a seed with
// SIMULATED_DAY_SEED=<n> ctest -L simulated-day.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "simulated_day_harness.h"

using namespace corvantis;
using namespace corvantis::trading;
using namespace corvantis::trading::testing;
using common::OrderedJson;

namespace {

constexpr std::int64_t kHour = 3600;

class TradingDayInMode : public SimulatedDayTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(TradingDayInMode, OrdersOpenPositionsAreManagedAndTheBooksAgree) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  auto engine = start_engine(day_settings(GetParam()));
  run_until(*engine, kDayEnd, [&] { expect_no_position_twice(); });

  EXPECT_EQ(failed_passes, 0);
  EXPECT_GT(events_of("trade_executed"), 0u) << "orders open; passes " << passes;
  RecordProperty("stop_moves", static_cast<int>(events_of("position_modified")));
  EXPECT_LE(our_openings(day_deals()), 12) << "the daily limit holds";
  expect_books_of(*engine, kLogin, kPassword);
  expect_decided_closes_carried_out();
}

INSTANTIATE_TEST_SUITE_P(Modes, TradingDayInMode, ::testing::Values("ml_validated", "basic", "hybrid"),
                         [](const auto& info) { return std::string(info.param); });

// The fault day runs on several seeds: the seed SIMULATED_DAY_SEED names, or
// a handful that once found faults.
std::vector<std::uint64_t> fault_day_seeds() {
  if (const char* s = std::getenv("SIMULATED_DAY_SEED"); s && *s) return {std::stoull(s)};
  return {5, 13, 29, 38, 40, 20240618};
}

class FaultDay : public SimulatedDayTest, public ::testing::WithParamInterface<std::uint64_t> {
 public:
  std::uint64_t day_seed() const override { return GetParam(); }
};

TEST_P(FaultDay, LosesNothingOpensNothingTwiceAndKeepsItsBooks) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  const OrderedJson settings = day_settings("ml_validated");
  auto engine = start_engine(settings);
  auto check = [&] { expect_no_position_twice(); };

  // One order in ten refused all day; in the morning a quarter of the
  // answers are lost to time-outs while the orders are carried out.
  faults->refuse_rate = 0.10;
  faults->lose_answer_rate = 0.25;
  run_until(*engine, kDayStart + 1 * kHour, check);
  // The chat bot opens both sides of NZDUSD (a position the day's prices
  // are sure to move into profit, so the manager works on it); the buy's
  // answer is lost. A minute later half of it is closed from the position
  // dialog, and that answer is lost too.
  const int lost_openings = faults->lost_opening;
  faults->lose_next = 1;
  const auto buy = manual_trade(*engine, "NZDUSD", "BUY", 0.10);
  EXPECT_EQ(faults->lost_opening, lost_openings + 1) << "the buy's answer was lost";
  manual_trade(*engine, "NZDUSD", "SELL", 0.10);
  run_until(*engine, kDayStart + 1 * kHour + 60, check);
  const int lost_closings = faults->lost_closing;
  faults->lose_next = 1;
  const double refusals = std::exchange(faults->refuse_rate, 0.0);
  const CloseResult half = engine->partial_close(static_cast<std::int64_t>(buy), 50.0);
  faults->refuse_rate = refusals;
  EXPECT_TRUE(half.success) << half.error;
  EXPECT_EQ(faults->lost_closing, lost_closings + 1) << "the partial close's answer was lost";
  run_until(*engine, kDayStart + 4 * kHour, check);
  faults->lose_answer_rate = 0.0;
  // The connection drops in the middle of a pass and comes back later.
  faults->down_after_calls = 40;
  run_until(*engine, kDayStart + 4 * kHour + 600, check);
  EXPECT_TRUE(faults->down);
  faults->down = false;
  run_until(*engine, kDayStart + 6 * kHour, check);
  expect_books_of(*engine, kLogin, kPassword);

  // Stopped and started again: a new engine object, as after a restart.
  engine->disconnect();
  engine = start_engine(settings);
  expect_books_of(*engine, kLogin, kPassword);
  run_until(*engine, kDayEnd - kHour, check);
  // The last hour without faults: every decided close gets carried out.
  faults->refuse_rate = 0.0;
  run_until(*engine, kDayEnd, check);

  EXPECT_GT(faults->refused, 0) << faults->sent.size() << " orders sent";
  EXPECT_GT(events_of("position_modified") + close_decided.size(), 0u) << "positions are managed";
  EXPECT_LE(our_openings(day_deals()), 12) << "the daily limit holds across the restart";
  expect_books_of(*engine, kLogin, kPassword);
  expect_decided_closes_carried_out();
}

INSTANTIATE_TEST_SUITE_P(Seeds, FaultDay, ::testing::ValuesIn(fault_day_seeds()),
                         [](const auto& info) { return "seed_" + std::to_string(info.param); });

// A day whose trade limit is reached: the chat bot's two trades count toward
// it like the engine's own, a restart counts them all again from the deals,
// and no trade of ours opens beyond the limit.
TEST_F(SimulatedDayTest, TheDailyTradeLimitIsReachedAndHoldsAcrossARestart) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  constexpr int kLimit = 4;
  OrderedJson settings = day_settings("ml_validated");
  settings["max_trades_per_day"] = kLimit;
  auto engine = start_engine(settings);
  bool beyond = false;
  auto check = [&] {
    expect_no_position_twice();
    if (!beyond && our_openings(day_deals()) > kLimit) {
      beyond = true;
      ADD_FAILURE() << "a trade beyond the limit at " << common::iso_utc(common::now());
    }
  };
  // As the trading hours open (a trade by hand waits for them as the
  // engine's own do), the chat bot's trades.
  run_until(*engine, kDayStart + kHour / 2, check);
  manual_trade(*engine, "NZDUSD", "BUY", 0.05);
  manual_trade(*engine, "NZDUSD", "SELL", 0.05);
  run_until(*engine, kDayStart + 6 * kHour, check);
  expect_books_of(*engine, kLogin, kPassword);
  engine->disconnect();
  engine = start_engine(settings);
  // Late in the day the chat bot tops the count up to the limit should the
  // signals have left it short: the rest of the day is then traded at it.
  run_until(*engine, kDayEnd - 2 * kHour, check);
  const int short_of_limit = kLimit - our_openings(day_deals());
  for (int i = 0; i < short_of_limit; ++i) manual_trade(*engine, i % 2 ? "EURJPY" : "USDCHF", "BUY", 0.05);
  run_until(*engine, kDayEnd, check);

  EXPECT_EQ(our_openings(day_deals()), kLimit);
  EXPECT_EQ(engine->daily_trades(), kLimit);
  expect_books_of(*engine, kLogin, kPassword);
}

TEST_F(SimulatedDayTest, TwoAccountsKeepTheirOwnBooksAndNeverReceiveEachOthersOrders) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  constexpr std::int64_t kSecond = 7200002;
  constexpr int kLimit = 5;
  mt5::AccountSpec second;
  second.login = kSecond;
  second.password = "Second-Account-Pw-9";
  second.balance = 5000.0;
  ASSERT_EQ(broker->add_account(second), kSecond);
  auto manager = std::make_shared<MultiAccountManager>(home / "accounts");
  ASSERT_TRUE(manager->register_account(kLogin, "Sim", kServer, "a", kPassword, 10000).success);
  ASSERT_TRUE(manager->register_account(kSecond, "Sim", kServer, "b", second.password, 5000).success);

  OrderedJson settings = day_settings("ml_validated");
  settings["mam_sync_interval"] = 4;
  settings["max_trades_per_day"] = kLimit;
  auto engine = start_engine(settings, manager);
  faults->expected_login = [&] { return engine->_active_mt5_login.value_or(0); };
  // Now and then a view on its own thread moves the shared connection to the
  // other account just as an order is about to go out (the engine reads a
  // price right before each order), racing the engine's check and send; it
  // puts the connection back after the pass.
  std::mt19937_64 rng(seed);
  int moved = 0;
  std::mutex view_mutex;
  std::condition_variable view_cv;
  int requested = 0, served = 0;
  bool quit = false;
  std::jthread view([&] {
    std::unique_lock lock(view_mutex);
    while (true) {
      view_cv.wait(lock, [&] { return quit || requested > served; });
      if (quit) return;
      lock.unlock();
      const std::int64_t other = sim->logged_in_account() == kLogin ? kSecond : kLogin;
      sim->login(other, other == kLogin ? kPassword : second.password, kServer);
      lock.lock();
      ++served;
      view_cv.notify_all();
    }
  });
  faults->on_tick_read = [&] {
    if (rng() % 40 != 0) return;
    ++moved;
    std::lock_guard lock(view_mutex);
    ++requested;
    view_cv.notify_all();
  };
  auto after_pass = [&] {
    {
      std::unique_lock lock(view_mutex);
      view_cv.wait(lock, [&] { return served == requested; });
    }
    // The view puts the connection back where the cycle left it.
    if (engine->_active_mt5_login && sim->logged_in_account() != *engine->_active_mt5_login) {
      const std::int64_t back = *engine->_active_mt5_login;
      sim->login(back, back == kLogin ? kPassword : second.password, kServer);
    }
  };
  auto openings_of = [&](std::int64_t login, const std::string& password) {
    return our_openings(deals_of(*session_on(login, password)));
  };
  run_until(*engine, kDayStart + 7 * kHour, after_pass);
  // A restart in the middle of the day: each account's count of the day
  // comes back from its own deals, and its limit still holds.
  engine->disconnect();
  engine = start_engine(settings, manager);
  run_until(*engine, kDayEnd, after_pass);
  {
    std::lock_guard lock(view_mutex);
    quit = true;
  }
  view_cv.notify_all();
  view.join();

  EXPECT_GT(moved, 0);
  std::map<std::int64_t, int> done_per_account;
  int refused_elsewhere = 0;
  for (const auto& s : faults->sent) {
    if (s.login != s.expected) ++refused_elsewhere;
    if (!s.done) continue;
    EXPECT_EQ(s.login, s.expected) << "an order reached account " << s.login << " during the pass for "
                                   << s.expected;
    ++done_per_account[s.login];
  }
  EXPECT_EQ(refused_elsewhere, 0) << "no request is even sent to the other account";
  EXPECT_GT(done_per_account[kLogin], 0);
  EXPECT_GT(done_per_account[kSecond], 0);
  EXPECT_LE(openings_of(kLogin, kPassword), kLimit);
  EXPECT_LE(openings_of(kSecond, second.password), kLimit);
  expect_books_of(*engine, kLogin, kPassword);
  expect_books_of(*engine, kSecond, second.password);
}

}  // namespace

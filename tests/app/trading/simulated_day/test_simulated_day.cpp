// Whole trading days of the real engine on the simulated terminal: one in
// each trading mode, one with faults injected and a restart, and one with two
// accounts on the multi-account cycle. Replay a seed with
// SIMULATED_DAY_SEED=<n> ctest -L simulated-day.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "simulated_day_harness.h"

using namespace corvantis;
using namespace corvantis::trading;
using namespace corvantis::trading::testing;
using common::OrderedJson;

namespace {

class TradingDayInMode : public SimulatedDayTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(TradingDayInMode, OrdersOpenPositionsAreManagedAndTheBooksAgree) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  auto engine = start_engine(day_settings(GetParam()));
  const double start_balance = sim->account_info()->balance;
  run_until(*engine, kDayEnd, [&] { expect_no_position_twice(); });

  EXPECT_EQ(failed_passes, 0);
  EXPECT_GT(events_of("trade_executed"), 0u) << "orders open; passes " << passes;
  EXPECT_LE(engine->daily_trades(), 12) << "the daily limit holds";
  // The position manager works on every position: stops move, or its exits
  // close them (some seeds give a mode no position that runs far enough in
  // profit for a stop to move).
  EXPECT_GT(events_of("position_modified") + events_of("position_closed"), 0u) << "positions are managed";
  RecordProperty("stop_moves", static_cast<int>(events_of("position_modified")));
  std::size_t closes = 0;
  for (const auto& d : day_deals()) closes += d.entry == mt5::DEAL_ENTRY_OUT;
  EXPECT_GT(closes, 0u) << "closes happen";
  expect_books_agree(*engine, start_balance);
}

INSTANTIATE_TEST_SUITE_P(Modes, TradingDayInMode, ::testing::Values("ml_validated", "basic", "hybrid"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(SimulatedDayTest, ADayWithFaultsLosesNothingAndOpensNothingTwice) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  const OrderedJson settings = day_settings("ml_validated");
  auto engine = start_engine(settings);
  const double start_balance = sim->account_info()->balance;
  auto check = [&] { expect_no_position_twice(); };

  // One order in ten refused all day; in the morning a quarter of the
  // answers are lost to time-outs while the orders are carried out.
  faults->refuse_rate = 0.10;
  faults->lose_answer_rate = 0.25;
  run_until(*engine, kDayStart + 4 * 3600, check);
  faults->lose_answer_rate = 0.0;
  // The connection drops in the middle of a pass and comes back later.
  faults->down_after_calls = 40;
  run_until(*engine, kDayStart + 4 * 3600 + 600, check);
  EXPECT_TRUE(faults->down);
  faults->down = false;
  run_until(*engine, kDayStart + 6 * 3600, check);

  // Stopped and started again: a new engine object, as after a restart.
  const std::size_t morning_trades = events_of("trade_executed");
  engine->disconnect();
  engine = start_engine(settings);
  run_until(*engine, kDayEnd - 3600, check);
  // The last hour without faults: every decided close gets carried out.
  faults->refuse_rate = 0.0;
  run_until(*engine, kDayEnd, check);

  EXPECT_GT(faults->refused, 0) << faults->sent.size() << " orders sent";
  EXPECT_GT(faults->lost, 0);
  EXPECT_GT(events_of("trade_executed"), 0u);
  // Daily limit across the restart: the second engine counted the morning's
  // trades from the deal history.
  EXPECT_LE(events_of("trade_executed"), 12u);
  EXPECT_GE(static_cast<std::size_t>(engine->daily_trades()), morning_trades);
  // Every position still open is one the engine manages.
  EXPECT_EQ(engine->get_positions().size(), own_positions().size());
  expect_books_agree(*engine, start_balance);
}

TEST_F(SimulatedDayTest, TwoAccountsNeverReceiveEachOthersOrders) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  constexpr std::int64_t kSecond = 7200002;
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
  run_until(*engine, kDayEnd, [&] {
    {
      std::unique_lock lock(view_mutex);
      view_cv.wait(lock, [&] { return served == requested; });
    }
    // The view puts the connection back where the cycle left it.
    if (engine->_active_mt5_login && sim->logged_in_account() != *engine->_active_mt5_login) {
      const std::int64_t back = *engine->_active_mt5_login;
      sim->login(back, back == kLogin ? kPassword : second.password, kServer);
    }
  });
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
}

}  // namespace

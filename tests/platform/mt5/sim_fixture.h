/*
 * Gives each terminal test a manual clock, an in-memory broker and a connection to it. SetUp
 * installs the clock as the common time source, but broker and term stay null until the test calls
 * start(). From then on time moves only through the clock, by set_time or advance, so prices and
 * bars can be checked exactly. The static helpers build requests and ticks and need no running
 * terminal.
 */
#pragma once
// A simulated terminal on a manual clock, for the terminal tests.
#include <gtest/gtest.h>

#include <memory>

#include "app/common/time.h"
#include "platform/mt5/simulated_terminal.h"

namespace corvantis::mt5::testing {

// Tuesday 2024-06-18 12:00:00 UTC, market open.
inline constexpr double kTuesdayNoon = 1718712000.0;
// In seconds, to be added to kTuesdayNoon: kTuesdayNoon + 4 * kDay is Saturday noon.
inline constexpr double kHour = 3600.0;
inline constexpr double kDay = 86400.0;

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock = std::make_shared<common::ManualTimeSource>(common::from_seconds(kTuesdayNoon));
    common::set_time_source(clock);
  }
  void TearDown() override {
    // The connection goes before the broker it uses, and both are released while the manual clock
    // is still installed.
    term.reset();
    broker.reset();
    common::set_time_source(nullptr);
  }

  // A broker kept in memory, and a connection attached to its demo account.
  void start(SimulatorOptions opt = {}) {
    // Overrides whatever the caller set, so the tests do not use the secret store.
    opt.use_secret_store = false;
    broker = std::make_shared<SimulatedBroker>(std::move(opt));
    term = std::make_shared<SimulatedTerminal>(broker);
    // An ASSERT in a helper leaves the helper alone; the calling test goes on.
    ASSERT_TRUE(term->initialize());
  }

  void set_time(double unix_seconds) { clock->set(common::from_seconds(unix_seconds)); }
  void advance(double seconds) {
    // Truncates to whole microseconds: 95.5 s becomes 95500000.
    clock->advance(std::chrono::microseconds(static_cast<long long>(seconds * 1e6)));
  }
  double now() const { return common::to_seconds(clock->now()); }

  static TradeRequest market(const std::string& symbol, int type, double volume, int filling = ORDER_FILLING_FOK) {
    TradeRequest r;
    r.action = TRADE_ACTION_DEAL;
    r.symbol = symbol;
    r.volume = volume;
    r.type = type;
    r.type_filling = filling;
    r.deviation = 20;
    r.magic = 123456;
    r.comment = "test";
    return r;
  }
  static TradeRequest close_of(const TradePosition& p, double volume = 0.0, int filling = ORDER_FILLING_FOK) {
    // A position is closed by a deal of the opposite side that names its ticket. Volume 0 means
    // the full position.
    TradeRequest r = market(p.symbol, p.type == POSITION_TYPE_BUY ? ORDER_TYPE_SELL : ORDER_TYPE_BUY,
                            volume > 0.0 ? volume : p.volume, filling);
    r.position = p.ticket;
    r.comment = "close";
    return r;
  }
  // Sends an order that must succeed; returns the result.
  OrderSendResult send_ok(const TradeRequest& r) {
    auto res = term->order_send(r);
    EXPECT_TRUE(res.has_value());
    // EXPECT does not stop the function, and ASSERT cannot be used where a value is returned, so
    // an empty result is caught here before it is dereferenced.
    if (!res) return {};
    EXPECT_EQ(res->retcode, TRADE_RETCODE_DONE) << res->comment;
    return *res;
  }
  TradePosition position(std::uint64_t ticket) {
    PositionFilter f;
    f.ticket = ticket;
    auto ps = term->positions_get(f);
    EXPECT_TRUE(ps && ps->size() == 1);
    // Falls back to an empty record after the failed check, so callers never read from an empty
    // list.
    return ps && !ps->empty() ? ps->front() : TradePosition{};
  }
  static Tick tick_at(double t, double bid, double ask) {
    Tick k;
    // Both times come from the same t: 10.5 gives time 10 and time_msc 10500.
    k.time = static_cast<std::int64_t>(t);
    k.time_msc = static_cast<std::int64_t>(t * 1000.0);
    k.bid = bid;
    k.ask = ask;
    return k;
  }

  std::shared_ptr<common::ManualTimeSource> clock;
  std::shared_ptr<SimulatedBroker> broker;
  std::shared_ptr<SimulatedTerminal> term;
};

}  // namespace corvantis::mt5::testing

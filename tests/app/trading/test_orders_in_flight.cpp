// The orders in flight on disk: each account's own, read back by the next
// process as they were written, in an owner-only file; a file that cannot be
// read is set aside and holds nothing, and an order whose record cannot be
// written is not kept.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/common/paths.h"
#include "app/trading/engine/orders_in_flight.h"

namespace corvantis::trading::testing {
namespace {

namespace fs = std::filesystem;

class OrdersInFlightTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("corvantis-in-flight-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(home_); }

  static OrderInFlight opening(std::int64_t login) {
    OrderInFlight o;
    o.id = OrdersInFlight::new_id();
    o.login = login;
    o.pair = "EURUSD";
    o.request.action = mt5::TRADE_ACTION_DEAL;
    o.request.symbol = "EURUSD.m";
    o.request.volume = 0.1;
    o.request.type = mt5::ORDER_TYPE_SELL;
    o.request.type_filling = mt5::ORDER_FILLING_IOC;
    o.request.magic = 123456;
    o.request.sl = 1.0912;
    o.request.comment = "Corvantis Dad";
    o.sent_at = common::TimePoint(std::chrono::milliseconds(1718712000250));
    o.deals_before = std::set<std::uint64_t>{200000001, 200000007};
    o.positions_before = std::set<std::uint64_t>{};
    // The order history could not be read before the send.
    return o;
  }
  static OrderInFlight close_of(std::int64_t login, std::uint64_t position) {
    OrderInFlight o = opening(login);
    o.pair.clear();
    o.request.position = position;
    o.volume_before = 0.3;
    return o;
  }

  fs::path home_;
};

TEST_F(OrdersInFlightTest, WhatIsWrittenIsReadBackByTheNextProcessAccountByAccount) {
  OrderInFlight mine = opening(7001);
  const OrderInFlight other = close_of(7002, 100000005);
  {
    OrdersInFlight records;
    ASSERT_TRUE(records.put(mine));
    ASSERT_TRUE(records.put(other));
    // Filled, its position not listed yet: the same order, changed.
    mine.filled = 100000009;
    ASSERT_TRUE(records.put(mine));
    ASSERT_EQ(records.of(7001).size(), 1u);
  }
  OrdersInFlight next;  // another process
  const auto read = next.of(7001);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].to_json(), mine.to_json());
  EXPECT_EQ(read[0].sent_at, mine.sent_at) << "to the millisecond";
  EXPECT_FALSE(read[0].orders_before) << "a history not read stays not read, never empty";
  ASSERT_EQ(next.of(7002).size(), 1u);
  EXPECT_EQ(next.of(7002)[0].what(), "close of position 100000005 (0.10 lots)");
  EXPECT_EQ(read[0].what(), "EURUSD SELL 0.10 lots");
  EXPECT_EQ(fs::status(orders_in_flight_path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  next.erase(7001, mine.id);
  OrdersInFlight third;
  EXPECT_TRUE(third.of(7001).empty());
  EXPECT_EQ(third.logins(), std::vector<std::int64_t>{7002});
}

TEST_F(OrdersInFlightTest, AFileThatCannotBeReadIsSetAsideAndAnOrderThatCannotBeWrittenIsNotKept) {
  { std::ofstream(orders_in_flight_path()) << "{\"7001\": [{\"id\": "; }
  OrdersInFlight records;
  EXPECT_TRUE(records.of(7001).empty());
  bool aside = false;
  for (const auto& f : fs::directory_iterator(orders_in_flight_path().parent_path()))
    aside = aside || f.path().filename().string().rfind("orders_in_flight.json.corrupt-", 0) == 0;
  EXPECT_TRUE(aside) << "the unreadable file is kept beside, never written over";

  // Its folder replaced by a file: nothing can be written there.
  const fs::path logs = orders_in_flight_path().parent_path();
  fs::remove_all(logs);
  std::ofstream(logs) << "not a folder";
  OrdersInFlight unwritable;
  EXPECT_FALSE(unwritable.put(opening(7001)));
  EXPECT_TRUE(unwritable.of(7001).empty());
}

}  // namespace
}  // namespace corvantis::trading::testing

#pragma once
// Shared by the report tests: a fixed local zone and clock, trades built in
// one line, a private folder per test and whole-file reads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "app/common/time.h"
#include "app/reports/generator.h"

namespace corvantis::reports::testing {

namespace fs = std::filesystem;

inline common::TimePoint local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  common::DateTime dt;
  dt.year = y, dt.month = mo, dt.day = d, dt.hour = h, dt.minute = mi, dt.second = s;
  return common::from_local(dt);
}

inline Trade make_trade(std::uint64_t ticket, double profit, common::TimePoint entry,
                        common::TimePoint exit = common::TimePoint{}) {
  Trade t;
  t.ticket = ticket;
  t.symbol = "EURUSD";
  t.trade_type = "BUY";
  t.volume = 0.1;
  t.entry_price = 1.1;
  t.exit_price = 1.2;
  t.entry_time = entry;
  t.exit_time = exit == common::TimePoint{} ? entry + std::chrono::hours(1) : exit;
  t.profit = common::Money::from_dollars(profit);
  return t;
}

// Trades one hour apart from 2025-03-01 09:00 local time, with these profits.
inline std::vector<Trade> trades_with(const std::vector<double>& profits) {
  std::vector<Trade> out;
  for (std::size_t i = 0; i < profits.size(); ++i)
    out.push_back(make_trade(1000 + i, profits[i], local(2025, 3, 1, 9) + std::chrono::hours(i)));
  return out;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Central European time, a clock at 2025-03-31 18:30:15 local time, and an
// empty folder of the test's own.
class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    clock = std::make_shared<common::ManualTimeSource>(local(2025, 3, 31, 18, 30, 15));
    common::set_time_source(clock);
    dir = fs::path(CORVANTIS_TEST_TMP) /
          ("reports_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    common::set_time_source(nullptr);
    set_has_pdf_writer(true);
    set_has_spreadsheet_writer(true);
    unsetenv("TZ");
    tzset();
  }

  std::shared_ptr<common::ManualTimeSource> clock;
  fs::path dir;
};

}  // namespace corvantis::reports::testing

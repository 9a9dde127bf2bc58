#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/ta/csv.h"
#include "platform/ta/table.h"

namespace ta = corvantis::ta;

namespace {

TEST(Table, ColumnsKeepTheirOrderAndLength) {
  ta::Table t;
  t.set("close", {1, 2, 3});
  t.set("open", {0, 1, 2});
  t.set("high", {5, 5, 5});
  t.set("close", {7, 8, 9});  // replaced in place
  EXPECT_EQ(t.names(), (std::vector<std::string>{"close", "open", "high"}));
  EXPECT_EQ(t.rows(), 3u);
  EXPECT_EQ(t["close"][2], 9.0);
  EXPECT_THROW(t.set("low", {1, 2}), std::invalid_argument);

  EXPECT_TRUE(t.drop("open"));
  EXPECT_FALSE(t.drop("open"));
  EXPECT_EQ(t.names(), (std::vector<std::string>{"close", "high"}));
  EXPECT_EQ(t.get("high")[0], 5.0);  // lookups survive a drop
  EXPECT_FALSE(t.has("open"));
  EXPECT_THROW(t.get("open"), std::out_of_range);
  EXPECT_EQ(t.find("open"), nullptr);
  EXPECT_EQ(t.find("high"), &t.get("high"));

  t.get("high")[1] = 6.0;
  EXPECT_EQ(t["high"][1], 6.0);

  // A wide table (its index grows several times, and room for 40 columns is
  // made after the first ten), then every other column dropped: each name
  // still finds its own column, and only its own.
  ta::Table wide(1);
  for (int i = 0; i < 300; ++i) {
    if (i == 10) {
      wide.reserve(40);
      EXPECT_EQ(wide["c3"][0], 3.0) << "found once the room is made";
    }
    wide.set("c" + std::to_string(i), {static_cast<double>(i)});
  }
  for (int i = 0; i < 300; i += 2) EXPECT_TRUE(wide.drop("c" + std::to_string(i)));
  ASSERT_EQ(wide.names().size(), 150u);
  for (int i = 0; i < 300; ++i) {
    const std::string name = "c" + std::to_string(i);
    ASSERT_EQ(wide.has(name), i % 2 == 1) << name;
    if (i % 2 == 1) {
      EXPECT_EQ(wide[name][0], i) << name;
    }
  }
  EXPECT_FALSE(wide.has(""));
}

TEST(Table, DestroyedTablesLendTheirBuffersToReusableColumns) {
  // On a fresh thread, so that no other test has filled its pool.
  std::thread([] {
    ta::Column first = ta::reusable_column(8);
    ASSERT_EQ(first.size(), 8u);
    const double* buffer = first.data();
    {
      ta::Table t;
      t.set("x", std::move(first));
    }
    ta::Column again = ta::reusable_column(5);
    EXPECT_EQ(again.data(), buffer);
    EXPECT_EQ(again.size(), 5u);
    // A buffer too short for the column asked for is not handed out.
    ta::recycle(again);
    EXPECT_TRUE(again.empty());
    const ta::Column longer = ta::reusable_column(100);
    EXPECT_EQ(longer.size(), 100u);
    EXPECT_NE(longer.data(), buffer);
    // A replaced column's buffer is offered as well.
    ta::Table t;
    t.set("x", ta::Column(3, 1.0));
    const double* replaced = t["x"].data();
    t.set("x", ta::Column(3, 2.0));
    EXPECT_EQ(t["x"], ta::Column(3, 2.0));
    EXPECT_EQ(ta::reusable_column(3).data(), replaced);
  }).join();
}

TEST(Table, TimeIndexAndInfinities) {
  ta::Table t(ta::TimeIndex{10, 20});
  EXPECT_TRUE(t.has_time_index());
  EXPECT_EQ(t.rows(), 2u);
  EXPECT_THROW(t.set("x", {1, 2, 3}), std::invalid_argument);
  t.set("x", {INFINITY, -INFINITY});
  EXPECT_THROW(t.set_time_index({1, 2, 3}), std::invalid_argument);
  t.replace_infinite();
  EXPECT_TRUE(std::isnan(t["x"][0]) && std::isnan(t["x"][1]));

  // An infinity on any row of columns of every length up to 17, among
  // finite, missing and largest finite values, is cleared, and only it.
  const double big = std::numeric_limits<double>::max();
  for (std::size_t n = 1; n <= 17; ++n) {
    for (std::size_t at = 0; at < n; ++at) {
      ta::Table w(n);
      ta::Column c(n, 1.5);
      c[0] = (at == 0) ? c[0] : -big;
      if (n > 1 && at != n - 1) c[n - 1] = ta::kNaN;
      c[at] = (at % 2 == 0) ? INFINITY : -INFINITY;
      ta::Column expected = c;
      expected[at] = ta::kNaN;
      w.set("x", c);
      w.replace_infinite();
      for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(expected[i])) EXPECT_TRUE(std::isnan(w["x"][i])) << n << " " << at << " " << i;
        else EXPECT_EQ(w["x"][i], expected[i]) << n << " " << at << " " << i;
      }
    }
  }
  t.clear_time_index();
  EXPECT_FALSE(t.has_time_index());
  EXPECT_THROW(t.time_index(), std::logic_error);
}

TEST(Table, CalendarPartsOfBarTimes) {
  struct Case {
    std::int64_t t;
    double hour, weekday, month;
  };
  const Case cases[] = {
      {0, 0, 3, 1},                    // 1970-01-01 00:00, Thursday
      {1735689600, 0, 2, 1},           // 2025-01-01 00:00, Wednesday
      {1735689600 + 7 * 3600 + 3540, 7, 2, 1},  // 07:59 is hour 7
      {1709164800 + 86399, 23, 3, 2},  // 2024-02-29 23:59:59, Thursday (leap day)
      {1735257600, 0, 4, 12},          // 2024-12-27, Friday
      {1735430400, 0, 6, 12},          // 2024-12-29, Sunday
      {-1, 23, 2, 12},                 // 1969-12-31 23:59:59, Wednesday
  };
  for (const auto& c : cases) {
    const ta::TimeIndex idx{c.t};
    EXPECT_EQ(ta::hour_of(idx)[0], c.hour) << c.t;
    EXPECT_EQ(ta::weekday_of(idx)[0], c.weekday) << c.t;
    EXPECT_EQ(ta::month_of(idx)[0], c.month) << c.t;
  }
  // The same times in one index, each followed by a time of the same day and
  // out of order: every row still gets its own date.
  ta::TimeIndex all;
  for (const auto& c : cases) {
    all.push_back(c.t);
    all.push_back(c.t - static_cast<std::int64_t>(c.hour) * 3600);
  }
  const ta::Column hour = ta::hour_of(all), weekday = ta::weekday_of(all), month = ta::month_of(all);
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    for (std::size_t r : {2 * k, 2 * k + 1}) {
      EXPECT_EQ(weekday[r], cases[k].weekday) << r;
      EXPECT_EQ(month[r], cases[k].month) << r;
    }
    EXPECT_EQ(hour[2 * k], cases[k].hour);
    EXPECT_EQ(hour[2 * k + 1], 0.0);
  }
}

TEST(Csv, ReadsBarsWithTimeIndexAndMissingCells) {
  std::istringstream in("time,open,close\r\n100,1.5,\n200,nan,2.25\n\n");
  const ta::Table t = ta::read_csv(in);
  EXPECT_EQ(t.time_index(), (ta::TimeIndex{100, 200}));
  EXPECT_EQ(t.names(), (std::vector<std::string>{"open", "close"}));
  EXPECT_EQ(t["open"][0], 1.5);
  EXPECT_TRUE(std::isnan(t["open"][1]));
  EXPECT_TRUE(std::isnan(t["close"][0]));
  EXPECT_EQ(t["close"][1], 2.25);
}

TEST(Csv, RejectsMalformedFilesWithTheLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "no header"},
      {"a,b\n1\n", "line 2"},
      {"a,b\n1,x\n", "not a number"},
      {"a,a\n1,2\n", "repeated"},
      {"a,,b\n1,2,3\n", "empty column name"},
      {"time,a\n1.5,2\n", "whole seconds"},
      {"time,a\n1e300,2\n", "whole seconds"},
  };
  for (const auto& [text, message] : cases) {
    std::istringstream in(text);
    try {
      ta::read_csv(in);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(ta::read_csv_file("/nonexistent/bars.csv"), std::runtime_error);
}

TEST(Csv, WriteReadsBackToTheSameDoubles) {
  ta::Table t(ta::TimeIndex{1735689600, 1735690500});
  t.set("a", {0.1 + 0.2, ta::kNaN});
  t.set("b", {421, -1.0843037500000001});
  std::ostringstream out;
  ta::write_csv(out, t);
  EXPECT_EQ(out.str(),
            "time,a,b\n"
            "1735689600,0.30000000000000004,421\n"
            "1735690500,,-1.0843037500000001\n");
  std::istringstream back(out.str());
  const ta::Table r = ta::read_csv(back);
  EXPECT_EQ(r["a"][0], t["a"][0]);
  EXPECT_EQ(r["b"][1], t["b"][1]);

  // One column without times: a missing value is a whole line of its own.
  ta::Table lone;
  lone.set("close", {1.5, ta::kNaN, 2.5});
  std::ostringstream lone_out;
  ta::write_csv(lone_out, lone);
  std::istringstream lone_back(lone_out.str());
  const ta::Table l = ta::read_csv(lone_back);
  ASSERT_EQ(l.rows(), 3u) << lone_out.str();
  EXPECT_EQ(l["close"][0], 1.5);
  EXPECT_TRUE(std::isnan(l["close"][1]));
  EXPECT_EQ(l["close"][2], 2.5);
}

}  // namespace

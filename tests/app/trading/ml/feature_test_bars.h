#pragma once
// Small bar tables whose feature values can be worked out by hand.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/trading/ml/feature_engine_v2.h"
#include "app/trading/ml/rates_frame.h"

namespace feature_test {

using corvantis::trading::ml::Column;
using corvantis::trading::ml::FeatureTable;
using corvantis::trading::ml::RatesFrame;
using corvantis::trading::ml::TimeIndex;

inline const double NaN = std::nan("");

// 2025-01-06 00:00 on the broker's clock, a Monday.
constexpr std::int64_t kMonday = 1736121600;
constexpr std::int64_t kHour = 3600;

inline TimeIndex quarter_hours(std::size_t n, std::int64_t start = kMonday) {
  TimeIndex t(n);
  for (std::size_t i = 0; i < n; ++i) t[i] = start + static_cast<std::int64_t>(i) * 900;
  return t;
}

struct Bar {
  double open, high, low, close;
};

// Bars from explicit prices, 15 minutes apart, volume 100, no spread.
inline RatesFrame bars(const std::vector<Bar>& rows) {
  Column o, h, l, c;
  for (const Bar& b : rows) {
    o.push_back(b.open);
    h.push_back(b.high);
    l.push_back(b.low);
    c.push_back(b.close);
  }
  return corvantis::trading::ml::make_rates_frame(quarter_hours(rows.size()), o, h, l, c,
                                                  Column(rows.size(), 100.0));
}

// Bars around the given closes: high = close + 0.5, low = close - 0.5,
// open = close - 0.2.
inline RatesFrame bars_at(const std::vector<double>& closes) {
  std::vector<Bar> rows;
  for (double c : closes) rows.push_back({c - 0.2, c + 0.5, c - 0.5, c});
  return bars(rows);
}

// close = 100 + t: every rolling statistic of a linear series has a closed
// form (an n-bar average lags (n - 1) / 2 behind the close).
inline RatesFrame linear_bars(std::size_t n) {
  std::vector<double> closes(n);
  for (std::size_t i = 0; i < n; ++i) closes[i] = 100.0 + static_cast<double>(i);
  return bars_at(closes);
}

inline RatesFrame flat_bars(std::size_t n, double price = 1.1) {
  return bars(std::vector<Bar>(n, Bar{price, price, price, price}));
}

// Rows [from, to) of a column are all missing / all numbers.
inline bool all_missing(const Column& c, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (!std::isnan(c[i])) return false;
  }
  return true;
}
inline bool all_numbers(const Column& c, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (std::isnan(c[i])) return false;
  }
  return true;
}
inline bool all_equal(const Column& c, std::size_t from, std::size_t to, double v) {
  for (std::size_t i = from; i < to; ++i) {
    if (c[i] != v) return false;
  }
  return true;
}

inline FeatureTable features(const RatesFrame& df) {
  return corvantis::trading::ml::FeatureEngineV2().calculate_all_features(df);
}

// The column is missing on rows [0, first) and equals value(t), within a
// relative 1e-9, from `first` to the end.
inline void expect_from(const FeatureTable& t, const std::string& name, std::size_t first,
                        const std::function<double(double)>& value) {
  const Column& c = t[name];
  EXPECT_TRUE(all_missing(c, 0, first)) << name;
  for (std::size_t i = first; i < c.size(); ++i) {
    const double want = value(static_cast<double>(i));
    ASSERT_NEAR(c[i], want, 1e-9 * std::max(1.0, std::abs(want))) << name << " row " << i;
  }
}

}  // namespace feature_test

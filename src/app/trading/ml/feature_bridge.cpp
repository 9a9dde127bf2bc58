#include "app/trading/ml/feature_bridge.h"

#include <array>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>

#include "app/trading/ml/feature_math.h"
#include "platform/ta/ta.h"

namespace corvantis::trading::ml {

using detail::copy_of;
using detail::flag;
using detail::into;
using detail::kNaN;
using detail::or_fill;
using detail::per_row;
using detail::Working;

namespace {

// a / b with a zero divisor taken as missing, so that a zero never produces
// an infinity; the result's missing values then take `fill`.
double ratio_or(double a, double b, double fill) { return or_fill(b == 0.0 ? kNaN : a / b, fill); }

bool has_all(const FeatureTable& df, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (!df.has(n)) return false;
  }
  return true;
}

// Stores `make()` under `name` when the column is absent and every input is
// present; `make` runs only then.
template <class F>
void add_if_absent(FeatureTable& df, const std::string& name,
                   std::initializer_list<std::string_view> inputs, F make) {
  if (df.has(name) || !has_all(df, inputs)) return;
  Column values = make();
  df.set(name, std::move(values));
}

// Each row of a over the same row of b, by ratio_or. Written without
// branches, so that the rows run two to an instruction.
Column ratio_column(const Column& a, const Column& b, double fill) {
  const std::size_t n = a.size();
  Column out = ta::reusable_column(n);
  const double* x = a.data();
  const double* y = b.data();
  double* r = out.data();
  for (std::size_t i = 0; i < n; ++i) {
    const double q = x[i] / y[i];
    r[i] = ((y[i] != 0.0) & (q == q)) ? q : fill;
  }
  return out;
}

}  // namespace

FeatureTable& _apply_feature_bridge(FeatureTable& df) {
  for (const auto& [training, engine] : FEATURE_ALIASES) {
    if (!df.has(training) && df.has(engine)) df.set(std::string(training), copy_of(df[engine]));
  }
  const std::size_t n = df.rows();
  // The 20-bar extremes serve two steps each; computed once, when first needed.
  std::optional<Working> highest, lowest;
  const auto highest_high = [&]() -> const Column& {
    if (!highest) highest.emplace(into(ta::rolling_max_into, df["high"], 20));
    return *highest;
  };
  const auto lowest_low = [&]() -> const Column& {
    if (!lowest) lowest.emplace(into(ta::rolling_min_into, df["low"], 20));
    return *lowest;
  };

  // The four rolling means of the steps below, computed side by side for the
  // columns that will be added (no step adds an input or a name of another).
  const auto will_add = [&](std::string_view name, std::initializer_list<std::string_view> inputs) {
    return !df.has(name) && has_all(df, inputs);
  };
  Working sma_10 = ta::reusable_column(n), sma_20 = ta::reusable_column(n);
  Working atr_mean = ta::reusable_column(n), range = ta::reusable_column(n);
  Working range_mean = ta::reusable_column(n);
  std::array<ta::RollingMeanJob, 4> means{};
  std::size_t mean_count = 0;
  if (will_add("price_to_sma10", {"close"})) means[mean_count++] = {df["close"], 10, sma_10.out()};
  if (will_add("price_to_sma20", {"close"})) means[mean_count++] = {df["close"], 20, sma_20.out()};
  if (will_add("atr_expansion", {"atr"})) means[mean_count++] = {df["atr"], 20, atr_mean.out()};
  // Its own high - low, whatever a daily_range column holds.
  if (will_add("range_expansion", {"high", "low"})) {
    const Column &high = df["high"], &low = df["low"];
    const std::span<double> r = range.out();
    for (std::size_t i = 0; i < n; ++i) r[i] = high[i] - low[i];
    means[mean_count++] = {range, 20, range_mean.out()};
  }
  ta::rolling_means_into(std::span(means.data(), mean_count));

  add_if_absent(df, "bb_middle", {"bb_upper", "bb_lower"}, [&] {
    const Column &upper = df["bb_upper"], &lower = df["bb_lower"];
    return per_row(n, [&](std::size_t i) { return (upper[i] + lower[i]) / 2.0; });
  });
  // Falls back to the 21-bar EMA when the 8-bar one is absent; the name stays.
  if (df.has("ema_8") || df.has("ema_21")) {
    const std::string_view average = df.has("ema_8") ? "ema_8" : "ema_21";
    add_if_absent(df, "close_to_ema9_ratio", {"close", average},
                  [&] { return ratio_column(df["close"], df[average], 1.0); });
  }
  add_if_absent(df, "ema9_ema21_ratio", {"ema_8", "ema_21"},
                [&] { return ratio_column(df["ema_8"], df["ema_21"], 1.0); });
  add_if_absent(df, "daily_range", {"high", "low"}, [&] {
    const Column &high = df["high"], &low = df["low"];
    return per_row(n, [&](std::size_t i) { return high[i] - low[i]; });
  });
  // A fraction of the close, not a percentage.
  add_if_absent(df, "daily_range_pct", {"high", "low", "close"}, [&] {
    const Column &high = df["high"], &low = df["low"], &close = df["close"];
    return per_row(n, [&](std::size_t i) { return ratio_or(high[i] - low[i], close[i], 0.0); });
  });
  add_if_absent(df, "high_low_ratio", {"high", "low"},
                [&] { return ratio_column(df["high"], df["low"], 1.0); });
  add_if_absent(df, "momentum_ratio", {"return_5", "return_10"},
                [&] { return ratio_column(df["return_5"], df["return_10"], 0.0); });
  add_if_absent(df, "price_to_sma10", {"close"}, [&] { return ratio_column(df["close"], sma_10, 1.0); });
  add_if_absent(df, "price_to_sma20", {"close"}, [&] { return ratio_column(df["close"], sma_20, 1.0); });
  add_if_absent(df, "price_to_high_20", {"close", "resistance_20"},
                [&] { return ratio_column(df["close"], df["resistance_20"], 1.0); });
  // Exact equality with the 20-bar extreme; an incomplete window is unequal.
  add_if_absent(df, "n_periods_high_20", {"high"}, [&] {
    const Column &high = df["high"], &top = highest_high();
    return per_row(n, [&](std::size_t i) { return flag(high[i] == top[i]); });
  });
  add_if_absent(df, "n_periods_low_20", {"low"}, [&] {
    const Column &low = df["low"], &bottom = lowest_low();
    return per_row(n, [&](std::size_t i) { return flag(low[i] == bottom[i]); });
  });
  add_if_absent(df, "recent_high_ratio", {"close", "high"},
                [&] { return ratio_column(df["close"], highest_high(), 1.0); });
  add_if_absent(df, "recent_low_ratio", {"close", "low"},
                [&] { return ratio_column(df["close"], lowest_low(), 1.0); });
  add_if_absent(df, "atr_ratio_change", {"atr_ratio"}, [&] {
    const Column& atr_ratio = df["atr_ratio"];
    return per_row(n, [&](std::size_t i) { return or_fill(detail::change(atr_ratio, i, 1), 0.0); });
  });
  add_if_absent(df, "atr_expansion", {"atr"}, [&] { return ratio_column(df["atr"], atr_mean, 1.0); });
  add_if_absent(df, "range_expansion", {"high", "low"},
                [&] { return ratio_column(range, range_mean, 1.0); });
  add_if_absent(df, "price_to_kc_mid", {"keltner_upper", "keltner_lower", "close"}, [&] {
    const Column &upper = df["keltner_upper"], &lower = df["keltner_lower"], &close = df["close"];
    return per_row(n, [&](std::size_t i) {
      return ratio_or(close[i], (upper[i] + lower[i]) / 2.0, 1.0);
    });
  });
  return df;
}

}  // namespace corvantis::trading::ml

#include "app/trading/ml/feature_bridge.h"

#include <initializer_list>
#include <string>

#include "platform/ta/ta.h"

namespace corvantis::trading::ml {

using namespace ta::ops;

namespace {

// a / b with every zero divisor taken as missing, so that a zero never
// produces an infinity.
Column safe_div(const Column& a, const Column& b) {
  return a / ta::where(ta::eq(b, 0.0), ta::kNaN, b);
}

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

}  // namespace

FeatureTable& _apply_feature_bridge(FeatureTable& df) {
  for (const auto& [training, engine] : FEATURE_ALIASES) {
    if (!df.has(training) && df.has(engine)) df.set(std::string(training), Column(df[engine]));
  }

  add_if_absent(df, "bb_middle", {"bb_upper", "bb_lower"},
                [&] { return (df["bb_upper"] + df["bb_lower"]) / 2.0; });
  // Falls back to the 21-bar EMA when the 8-bar one is absent; the name stays.
  if (df.has("ema_8") || df.has("ema_21")) {
    const std::string_view average = df.has("ema_8") ? "ema_8" : "ema_21";
    add_if_absent(df, "close_to_ema9_ratio", {"close", average},
                  [&] { return ta::fill_missing(safe_div(df["close"], df[average]), 1.0); });
  }
  add_if_absent(df, "ema9_ema21_ratio", {"ema_8", "ema_21"},
                [&] { return ta::fill_missing(safe_div(df["ema_8"], df["ema_21"]), 1.0); });
  add_if_absent(df, "daily_range", {"high", "low"}, [&] { return df["high"] - df["low"]; });
  // A fraction of the close, not a percentage.
  add_if_absent(df, "daily_range_pct", {"high", "low", "close"}, [&] {
    return ta::fill_missing(safe_div(df["high"] - df["low"], df["close"]), 0.0);
  });
  add_if_absent(df, "high_low_ratio", {"high", "low"},
                [&] { return ta::fill_missing(safe_div(df["high"], df["low"]), 1.0); });
  add_if_absent(df, "momentum_ratio", {"return_5", "return_10"},
                [&] { return ta::fill_missing(safe_div(df["return_5"], df["return_10"]), 0.0); });
  add_if_absent(df, "price_to_sma10", {"close"}, [&] {
    const Column& close = df["close"];
    return ta::fill_missing(safe_div(close, ta::rolling_mean(close, 10)), 1.0);
  });
  add_if_absent(df, "price_to_sma20", {"close"}, [&] {
    const Column& close = df["close"];
    return ta::fill_missing(safe_div(close, ta::rolling_mean(close, 20)), 1.0);
  });
  add_if_absent(df, "price_to_high_20", {"close", "resistance_20"},
                [&] { return ta::fill_missing(safe_div(df["close"], df["resistance_20"]), 1.0); });
  // Exact equality with the 20-bar extreme; an incomplete window is unequal.
  add_if_absent(df, "n_periods_high_20", {"high"}, [&] {
    const Column& high = df["high"];
    return ta::to_flags(ta::eq(high, ta::rolling_max(high, 20)));
  });
  add_if_absent(df, "n_periods_low_20", {"low"}, [&] {
    const Column& low = df["low"];
    return ta::to_flags(ta::eq(low, ta::rolling_min(low, 20)));
  });
  add_if_absent(df, "recent_high_ratio", {"close", "high"}, [&] {
    return ta::fill_missing(safe_div(df["close"], ta::rolling_max(df["high"], 20)), 1.0);
  });
  add_if_absent(df, "recent_low_ratio", {"close", "low"}, [&] {
    return ta::fill_missing(safe_div(df["close"], ta::rolling_min(df["low"], 20)), 1.0);
  });
  add_if_absent(df, "atr_ratio_change", {"atr_ratio"},
                [&] { return ta::fill_missing(ta::diff(df["atr_ratio"], 1), 0.0); });
  add_if_absent(df, "atr_expansion", {"atr"}, [&] {
    const Column& atr = df["atr"];
    return ta::fill_missing(safe_div(atr, ta::rolling_mean(atr, 20)), 1.0);
  });
  // Its own high - low, whatever a daily_range column holds.
  add_if_absent(df, "range_expansion", {"high", "low"}, [&] {
    const Column range = df["high"] - df["low"];
    return ta::fill_missing(safe_div(range, ta::rolling_mean(range, 20)), 1.0);
  });
  add_if_absent(df, "price_to_kc_mid", {"keltner_upper", "keltner_lower", "close"}, [&] {
    const Column middle = (df["keltner_upper"] + df["keltner_lower"]) / 2.0;
    return ta::fill_missing(safe_div(df["close"], middle), 1.0);
  });
  return df;
}

}  // namespace corvantis::trading::ml

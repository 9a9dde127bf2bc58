/*
 * Computes a fixed set of indicator columns from one table of bars and lists their names. The
 * input columns are looked up through a checking helper, then each indicator runs with its periods
 * written into the call, and its result is stored under a name that repeats them. The name list
 * and the table builder are separate and nothing here ties them together, so a column added,
 * renamed or moved in one needs the same change in the other.
 */
#include "platform/ta/reference.h"

#include <stdexcept>

#include "platform/ta/indicators.h"

namespace corvantis::ta {

namespace {

const Column& column(const Table& bars, const std::string& name) {
  if (!bars.has(name)) throw std::invalid_argument("bars have no column " + name);
  return bars.get(name);
}

}  // namespace

const std::vector<std::string>& reference_column_names() {
  // Built on the first call, which C++ makes thread-safe, and shared afterwards, so the returned
  // reference stays valid until the program ends.
  static const std::vector<std::string> names = {
      "ema_8",         "ema_21",        "sma_50",       "sma_200",      "rsi_14",
      "stochf_k_14",   "stochf_d_14_3", "macd_12_26",   "macd_signal_9", "macd_hist",
      "roc_5",         "roc_10",        "roc_20",       "cci_20",       "willr_14",
      "atr_14",        "bb_upper_20_2", "bb_middle_20", "bb_lower_20_2", "adx_14",
      "plus_di_14",    "minus_di_14",   "obv",          "mfi_14",       "donchian_upper_20",
      "donchian_lower_20", "awesome_osc_5_34"};
  return names;
}

Table reference_columns(const Table& bars) {
  // All inputs are looked up before anything is computed, so a missing column throws before any
  // indicator runs.
  const Column& high = column(bars, "high");
  const Column& low = column(bars, "low");
  const Column& close = column(bars, "close");
  // With both volume columns present, "tick_volume" wins; with neither, the exception names
  // "volume".
  const Column& volume = bars.has("tick_volume") ? bars.get("tick_volume") : column(bars, "volume");

  Table out(bars.rows());
  if (bars.has_time_index()) out.set_time_index(bars.time_index());
  out.set("ema_8", ema(close, 8));
  out.set("ema_21", ema(close, 21));
  out.set("sma_50", sma(close, 50));
  out.set("sma_200", sma(close, 200));
  out.set("rsi_14", rsi(close, 14));
  // One call yields both columns; they are moved out because `st` is not used again, as with the
  // other grouped results below.
  Stochastic st = stochastic(high, low, close, 14, 3);
  out.set("stochf_k_14", std::move(st.k));
  out.set("stochf_d_14_3", std::move(st.d));
  Macd m = macd(close, 12, 26, 9);
  out.set("macd_12_26", std::move(m.macd));
  out.set("macd_signal_9", std::move(m.signal));
  out.set("macd_hist", std::move(m.histogram));
  out.set("roc_5", roc(close, 5));
  out.set("roc_10", roc(close, 10));
  out.set("roc_20", roc(close, 20));
  out.set("cci_20", cci(high, low, close, 20));
  out.set("willr_14", williams_r(high, low, close, 14));
  out.set("atr_14", atr(high, low, close, 14));
  Bollinger bb = bollinger(close, 20, 2.0);
  out.set("bb_upper_20_2", std::move(bb.upper));
  out.set("bb_middle_20", std::move(bb.middle));
  out.set("bb_lower_20_2", std::move(bb.lower));
  Adx a = adx(high, low, close, 14);
  out.set("adx_14", std::move(a.adx));
  out.set("plus_di_14", std::move(a.plus_di));
  out.set("minus_di_14", std::move(a.minus_di));
  out.set("obv", obv(close, volume));
  out.set("mfi_14", mfi(high, low, close, volume, 14));
  Donchian dc = donchian(high, low, 20);
  out.set("donchian_upper_20", std::move(dc.upper));
  out.set("donchian_lower_20", std::move(dc.lower));
  out.set("awesome_osc_5_34", awesome_oscillator(high, low, 5, 34));
  return out;
}

}  // namespace corvantis::ta

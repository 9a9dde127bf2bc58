#pragma once
// Technical indicators in their standard definitions, computed as TA-Lib
// computes them (same seeding of exponential and Wilder averages, same first
// filled row). Each returns columns aligned with its inputs; the warm-up rows
// before the first value are missing.
//
// Bad input:
// - Input columns of different lengths, a window of 0, or fast >= slow in
//   MACD and the awesome oscillator throw std::invalid_argument.
// - Fewer bars than the warm-up give columns that are entirely missing.
// - A missing or infinite input value splits the bars: each stretch of rows
//   in which every input holds a number is computed on its own, as if it were
//   a series of its own (with its own warm-up); the split rows are missing.
// - A ratio whose divisor is zero (flat prices: no range in the window, no
//   deviation, no true range, no money flow, a previous price of 0) is
//   missing, never infinite. The exception is RSI, which is 100 when the
//   average loss is 0 (flat prices included).
//
// Choices where the standard leaves room:
// - Bollinger width is a fraction of the middle band, (upper - lower) /
//   middle, not a percentage; %B is (close - lower) / (upper - lower).
//   The bands use the population standard deviation (divisor n), computed
//   with a numerically stable method; TA-Lib's shortcut formula differs from
//   it by about 1e-11 relative.
// - Keltner channel: middle = EMA(window) of the close, bands = middle ±
//   multiplier × ATR(atr_window), with atr_window 10 and multiplier 2.
// - CCI uses the constant 0.015 and the typical price (high + low + close) / 3.
// - The awesome oscillator is SMA(5) - SMA(34) of the median price
//   (high + low) / 2.
// - Stochastic %K and %D are filled from the same row, the first row where %D
//   exists (row window + smooth_window - 2).
// - The MACD line and the signal line are filled from the same row (row
//   slow + signal - 2); the fast average is seeded where the slow one is.
#include <cstddef>
#include <span>

#include "platform/ta/column.h"

namespace corvantis::ta {

// Simple moving average; first value at row window - 1.
Column sma(const Column& close, std::size_t window);
// Exponential moving average, alpha 2 / (window + 1), seeded with the simple
// average of the first window values; first value at row window - 1.
Column ema(const Column& close, std::size_t window);

// Relative strength index with Wilder's smoothing; first value at row window.
Column rsi(const Column& close, std::size_t window = 14);

// Fast stochastic oscillator: %K = 100 (close - lowest low) / (highest high -
// lowest low) over `window` bars, %D = SMA(smooth_window) of %K.
struct Stochastic {
  Column k;
  Column d;
};
Stochastic stochastic(const Column& high, const Column& low, const Column& close,
                      std::size_t window = 14, std::size_t smooth_window = 3);

// MACD line = EMA(fast) - EMA(slow), signal = EMA(signal) of the line,
// histogram = line - signal.
struct Macd {
  Column macd;
  Column signal;
  Column histogram;
};
Macd macd(const Column& close, std::size_t fast = 12, std::size_t slow = 26,
          std::size_t signal = 9);

// Rate of change in percent: (close / close `window` rows earlier - 1) × 100.
Column roc(const Column& close, std::size_t window = 10);

// Commodity channel index: (tp - SMA(tp)) / (constant × mean absolute
// deviation of tp), tp the typical price; first value at row window - 1.
Column cci(const Column& high, const Column& low, const Column& close, std::size_t window = 20,
           double constant = 0.015);

// Williams %R: -100 (highest high - close) / (highest high - lowest low) over
// `lookback` bars, between -100 and 0; first value at row lookback - 1.
Column williams_r(const Column& high, const Column& low, const Column& close,
                  std::size_t lookback = 14);

// Awesome oscillator: SMA(fast) - SMA(slow) of the median price; first value
// at row slow - 1.
Column awesome_oscillator(const Column& high, const Column& low, std::size_t fast = 5,
                          std::size_t slow = 34);

// True range of each bar (missing on row 0, which has no previous close).
Column true_range(const Column& high, const Column& low, const Column& close);
// Average true range with Wilder's smoothing, seeded with the mean of the
// first `window` true ranges; first value at row window.
Column atr(const Column& high, const Column& low, const Column& close, std::size_t window = 14);

// Bollinger bands: middle = SMA(window), upper/lower = middle ± num_std ×
// population standard deviation; width and %B as stated above.
struct Bollinger {
  Column upper;
  Column middle;
  Column lower;
  Column width;
  Column percent_b;
};
Bollinger bollinger(const Column& close, std::size_t window = 20, double num_std = 2.0);

// Keltner channel, as stated above; first value at row max(window - 1,
// atr_window).
struct Keltner {
  Column upper;
  Column middle;
  Column lower;
};
Keltner keltner(const Column& high, const Column& low, const Column& close,
                std::size_t window = 20, std::size_t atr_window = 10, double multiplier = 2.0);

// Donchian channel: highest high and lowest low of the last `window` bars,
// middle halfway between; first value at row window - 1.
struct Donchian {
  Column upper;
  Column middle;
  Column lower;
};
Donchian donchian(const Column& high, const Column& low, std::size_t window = 20);

// Average directional index with +DI and -DI (Wilder). +DI and -DI are filled
// from row window, ADX from row 2 × window - 1.
struct Adx {
  Column adx;
  Column plus_di;
  Column minus_di;
};
Adx adx(const Column& high, const Column& low, const Column& close, std::size_t window = 14);

// On-balance volume: starts at the first bar's volume, then adds the volume
// of each bar that closes higher and subtracts that of each bar that closes
// lower than the bar before.
Column obv(const Column& close, const Column& volume);

// Money flow index over `window` bars of typical-price money flow: 100 ×
// positive flow / (positive + negative flow); first value at row window.
Column mfi(const Column& high, const Column& low, const Column& close, const Column& volume,
           std::size_t window = 14);

// ---- buffer forms -------------------------------------------------------------
// The same indicators written into buffers the caller keeps, for callers
// that compute them over and over (no allocation per call). Each output
// span must have the length of the inputs and must not overlap them; every
// row of every output is written. Errors as for the column forms, and a
// std::invalid_argument for an output of the wrong length.
void sma_into(std::span<const double> close, std::size_t window, std::span<double> out);
void ema_into(std::span<const double> close, std::size_t window, std::span<double> out);
void rsi_into(std::span<const double> close, std::size_t window, std::span<double> out);
void stochastic_into(std::span<const double> high, std::span<const double> low, std::span<const double> close,
                     std::size_t window, std::size_t smooth_window, std::span<double> k, std::span<double> d);
void macd_into(std::span<const double> close, std::size_t fast, std::size_t slow, std::size_t signal,
               std::span<double> macd, std::span<double> signal_line, std::span<double> histogram);
void roc_into(std::span<const double> close, std::size_t window, std::span<double> out);
void cci_into(std::span<const double> high, std::span<const double> low, std::span<const double> close,
              std::size_t window, double constant, std::span<double> out);
void williams_r_into(std::span<const double> high, std::span<const double> low, std::span<const double> close,
                     std::size_t lookback, std::span<double> out);
void awesome_oscillator_into(std::span<const double> high, std::span<const double> low, std::size_t fast,
                             std::size_t slow, std::span<double> out);
void true_range_into(std::span<const double> high, std::span<const double> low, std::span<const double> close,
                     std::span<double> out);
void atr_into(std::span<const double> high, std::span<const double> low, std::span<const double> close,
              std::size_t window, std::span<double> out);
void bollinger_into(std::span<const double> close, std::size_t window, double num_std, std::span<double> upper,
                    std::span<double> middle, std::span<double> lower, std::span<double> width,
                    std::span<double> percent_b);
void keltner_into(std::span<const double> high, std::span<const double> low, std::span<const double> close,
                  std::size_t window, std::size_t atr_window, double multiplier, std::span<double> upper,
                  std::span<double> middle, std::span<double> lower);
void donchian_into(std::span<const double> high, std::span<const double> low, std::size_t window,
                   std::span<double> upper, std::span<double> middle, std::span<double> lower);
void adx_into(std::span<const double> high, std::span<const double> low, std::span<const double> close,
              std::size_t window, std::span<double> adx, std::span<double> plus_di, std::span<double> minus_di);
void obv_into(std::span<const double> close, std::span<const double> volume, std::span<double> out);
void mfi_into(std::span<const double> high, std::span<const double> low, std::span<const double> close,
              std::span<const double> volume, std::size_t window, std::span<double> out);

}  // namespace corvantis::ta

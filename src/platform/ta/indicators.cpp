#include "platform/ta/indicators.h"

namespace corvantis::ta {

Column sma(const Column& close, std::size_t) { return nan_column(close.size()); }
Column ema(const Column& close, std::size_t) { return nan_column(close.size()); }
Column rsi(const Column& close, std::size_t) { return nan_column(close.size()); }
Stochastic stochastic(const Column&, const Column&, const Column& close, std::size_t, std::size_t) {
  return {nan_column(close.size()), nan_column(close.size())};
}
Macd macd(const Column& close, std::size_t, std::size_t, std::size_t) {
  return {nan_column(close.size()), nan_column(close.size()), nan_column(close.size())};
}
Column roc(const Column& close, std::size_t) { return nan_column(close.size()); }
Column cci(const Column&, const Column&, const Column& close, std::size_t, double) { return nan_column(close.size()); }
Column williams_r(const Column&, const Column&, const Column& close, std::size_t) { return nan_column(close.size()); }
Column awesome_oscillator(const Column& high, const Column&, std::size_t, std::size_t) { return nan_column(high.size()); }
Column true_range(const Column&, const Column&, const Column& close) { return nan_column(close.size()); }
Column atr(const Column&, const Column&, const Column& close, std::size_t) { return nan_column(close.size()); }
Bollinger bollinger(const Column& close, std::size_t, double) {
  const auto n = close.size();
  return {nan_column(n), nan_column(n), nan_column(n), nan_column(n), nan_column(n)};
}
Keltner keltner(const Column&, const Column&, const Column& close, std::size_t, std::size_t, double) {
  const auto n = close.size();
  return {nan_column(n), nan_column(n), nan_column(n)};
}
Donchian donchian(const Column& high, const Column&, std::size_t) {
  const auto n = high.size();
  return {nan_column(n), nan_column(n), nan_column(n)};
}
Adx adx(const Column&, const Column&, const Column& close, std::size_t) {
  const auto n = close.size();
  return {nan_column(n), nan_column(n), nan_column(n)};
}
Column obv(const Column& close, const Column&) { return nan_column(close.size()); }
Column mfi(const Column&, const Column&, const Column& close, const Column&, std::size_t) {
  return nan_column(close.size());
}

}  // namespace corvantis::ta

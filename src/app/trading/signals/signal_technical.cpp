// The technical side of the signal generator: its own indicator variants,
// the basic scoring mode, the three-indicator vote and the scanner read-out.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/common/pytext.h"
#include "app/trading/signals/signal_generator.h"
#include "app/common/setting_keys.h"
#include "app/trading/signals/signal_support.h"

namespace corvantis::trading {

using signal_detail::fixed;
using signal_detail::logger;

namespace {

// Mean of the `count` values from `first` on, exact when they are all equal
// (a flat series must give a flat average, not one off by a rounding step).
double window_mean(std::span<const double> values, std::size_t first, std::size_t count) {
  // The subspan is cut to exactly count values, so the tail that is averaged is the whole window.
  // first + count must not pass the end of values, because subspan does not check it.
  return tail_mean(values.subspan(first, count), count);
}

// True range of bar i against the close of bar i - 1.
double true_range(std::span<const double> highs, std::span<const double> lows, std::span<const double> closes,
                  std::size_t i) {
  // Needs i of at least 1. The two close terms count a gap between bars: high 1.1020, low 1.1010
  // and previous close 1.1000 give 0.0010, 0.0020 and 0.0010, so the range is 0.0020.
  return std::max({highs[i] - lows[i], std::abs(highs[i] - closes[i - 1]), std::abs(lows[i] - closes[i - 1])});
}

std::string join(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (const auto& p : parts) {
    // The test is on the text so far, not on the position, so empty leading parts bring no
    // separator.
    if (!out.empty()) out += separator;
    out += p;
  }
  return out;
}

// The stop distance unit of the basic mode: the indicator set's "atr"
// (0.001 without one); a zero, or an unusable value, falls back on the mean
// high-low range of the last 14 bars.
double basic_atr(const IndicatorSet& indicators, std::span<const double> highs, std::span<const double> lows) {
  double atr = 0.001;
  if (!indicators.empty()) atr = indicators.atr.value_or(0.001);
  // A missing "atr" has become 0.001 by now and returns here. Only a value that is present but
  // zero, infinite or NaN goes on to the bar ranges.
  if (atr != 0.0 && std::isfinite(atr)) return atr;
  const std::size_t n = highs.size();
  // Guards n - 14 below, which would wrap around for an unsigned size.
  if (n < 14) return 0.001;
  double sum = 0.0;
  for (std::size_t i = n - 14; i < n; ++i) sum += highs[i] - lows[i];
  return sum / 14.0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Indicator variants

double SignalGenerator::_calculate_rsi(std::span<const double> closes, std::size_t period) {
  // period changes need period + 1 closes; with fewer, the neutral middle value is returned.
  if (period == 0 || closes.size() < period + 1) return 50.0;
  const std::size_t first = closes.size() - period;
  double gains = 0.0, losses = 0.0;
  // Plain sums over the last period changes, without smoothing, so older closes have no effect.
  // first is at least 1 here, which keeps i - 1 in range.
  for (std::size_t i = first; i < closes.size(); ++i) {
    const double d = closes[i] - closes[i - 1];
    if (d > 0) gains += d;
    if (d < 0) losses -= d;
  }
  const double avg_gain = gains / static_cast<double>(period);
  const double avg_loss = losses / static_cast<double>(period);
  // Without losses the ratio below would divide by zero: a window with gains only gives 100, a
  // flat one 50.
  if (avg_loss == 0.0) return avg_gain > 0.0 ? 100.0 : 50.0;
  // Average gain 0.0006 and average loss 0.0002 give a ratio of 3, so 100 - 100 / 4 = 75.
  return 100.0 - 100.0 / (1.0 + avg_gain / avg_loss);
}

// Gives the directional index of one window of period bars, not a smoothed average of several.
// Every fallback is 25, which passes the "> 20" tests of score_basic_signal but not the "> 25"
// ones.
double SignalGenerator::_calculate_adx(std::span<const double> highs, std::span<const double> lows,
                                       std::span<const double> closes, std::size_t period) {
  const std::size_t n = closes.size();
  if (period == 0 || n < period + 1) return 25.0;
  // The loop indexes all three series with the same i, so they must be equally long.
  if (highs.size() != n || lows.size() != n) return 25.0;
  double tr_sum = 0.0, plus_sum = 0.0, minus_sum = 0.0;
  for (std::size_t i = n - period; i < n; ++i) {
    tr_sum += true_range(highs, lows, closes, i);
    const double up = highs[i] - highs[i - 1];
    const double down = lows[i - 1] - lows[i];
    // Only the larger of the two moves counts, and equal moves count for neither side. With up = 3
    // and down = 1 the plus side gains 3; with up = -1 and down = -2 the larger move is still
    // negative and adds 0.
    if (up > down) plus_sum += std::max(up, 0.0);
    if (down > up) minus_sum += std::max(down, 0.0);
  }
  const double p = static_cast<double>(period);
  const double atr = tr_sum / p;
  double plus_di = 0.0, minus_di = 0.0;
  // With no range at all both sides stay 0, and the zero sum below then returns the fallback
  // instead of dividing.
  if (atr > 0.0) {
    plus_di = 100.0 * (plus_sum / p) / atr;
    minus_di = 100.0 * (minus_sum / p) / atr;
  }
  const double di_sum = plus_di + minus_di;
  if (di_sum == 0.0) return 25.0;
  // Plus 30 and minus 10 give 100 * 20 / 40 = 50; a move in one direction only gives 100.
  const double dx = 100.0 * std::abs(plus_di - minus_di) / di_sum;
  return std::isfinite(dx) ? dx : 25.0;
}

std::tuple<double, double, double> SignalGenerator::_calculate_macd(std::span<const double> closes) {
  // The slow average needs 26 closes. Three zeros make line and signal equal, which scores and
  // votes for neither side.
  if (closes.size() < 26) return {0.0, 0.0, 0.0};
  const double line = _ema(closes, 12).back() - _ema(closes, 26).back();
  // The signal is a fixed share of the line, so the line is above it exactly when the line is
  // positive, and the histogram is a tenth of the line. A line of 0.0010 gives 0.0009 and 0.0001,
  // one of -0.0010 gives -0.0009 and -0.0001. The line and histogram tests in the scoring
  // therefore point the same way.
  const double signal = 0.9 * line;
  return {line, signal, line - signal};
}

// The first result belongs to data[period - 1], so the output is period - 1 values shorter than
// the input. It holds at least one value in every case, which lets callers take back() directly.
std::vector<double> SignalGenerator::_ema(std::span<const double> data, std::size_t period) {
  if (period == 0) throw std::invalid_argument("EMA period must be positive");
  // Too little data gives a single value, the plain mean of what there is.
  if (data.size() < period) return {window_mean(data, 0, data.size())};
  const double k = 2.0 / (static_cast<double>(period) + 1.0);
  std::vector<double> out;
  out.reserve(data.size() - period + 1);
  // The average is seeded with the mean of the first period values. For 1, 2, 3, 4 and period 3
  // the seed is 2 and k is 0.5, so the next value is (4 - 2) * 0.5 + 2 = 3.
  double ema = window_mean(data, 0, period);
  out.push_back(ema);
  for (std::size_t i = period; i < data.size(); ++i) {
    ema = (data[i] - ema) * k + ema;
    out.push_back(ema);
  }
  return out;
}

// Tells how far the last close lies from the mean, in units of the band's half width: -1 is the
// lower band, 0 the middle, 1 the upper band, and values beyond are not clamped. Mean 100,
// deviation 2 and std_dev 2 put a close of 103 at 3 / 4 = 0.75.
double SignalGenerator::_calculate_bollinger_band_position(std::span<const double> closes, std::size_t period,
                                                           double std_dev) {
  if (period == 0 || closes.size() < period) return 0.0;
  const std::size_t first = closes.size() - period;
  const double sma = window_mean(closes, first, period);
  double sq = 0.0;
  for (std::size_t i = first; i < closes.size(); ++i) sq += (closes[i] - sma) * (closes[i] - sma);
  // Divides by period, not period - 1, so this is the population deviation.
  const double std = std::sqrt(sq / static_cast<double>(period));
  if (std == 0.0) return 0.0;
  const double position = (closes.back() - sma) / (std_dev * std);
  // A std_dev of 0 would give an infinity or NaN here, which is returned as the middle of the
  // band.
  return std::isfinite(position) ? position : 0.0;
}

// ---------------------------------------------------------------------------
// Basic scoring mode

BasicScores score_basic_signal(const BasicIndicators& in) {
  // All three comparisons are strict, so a price equal to an average counts as not above it and
  // falls to the sell side's tests. The same holds for two equal averages.
  const bool price_above_ema20 = in.price > in.ema20;
  const bool price_above_ema50 = in.price > in.ema50;
  const bool ema_bullish = in.ema20 > in.ema50;
  // The texts are rounded, the tests below use the raw values: an RSI of 34.96 prints as "35.0"
  // and still counts as oversold.
  const std::string rsi = fixed(in.rsi, 1);
  const std::string adx = fixed(in.adx, 1);
  BasicScores s;
  // Points and their reason are added together, so the reasons of a side explain its whole score.
  auto buy = [&](int points, std::string reason) {
    s.buy_score += points;
    s.reasons.push_back(std::move(reason));
  };
  auto sell = [&](int points, std::string reason) {
    s.sell_score += points;
    s.sell_reasons.push_back(std::move(reason));
  };

  // The two RSI steps exclude each other. The highest buy score is 30 + 20 + 15 + 10 + 15 = 90,
  // and the sell side below has the same limit.
  if (in.rsi < 35)
    buy(30, "RSI oversold (" + rsi + ")");
  else if (in.rsi < 45)
    buy(15, "RSI low (" + rsi + ")");
  // Above 25 both sides score the trend: the side the price is on fully,
  // the other through "Strong trend".
  if (in.adx > 20 && price_above_ema20)
    buy(20, "ADX trending (" + adx + "), above EMA20");
  else if (in.adx > 25)
    buy(10, "Strong trend (" + adx + ")");
  if (in.macd_line > in.macd_signal) buy(15, "MACD bullish");
  if (in.macd_hist > 0) buy(10, "MACD histogram positive");
  if (ema_bullish && price_above_ema50) buy(15, "EMA bullish alignment");

  // Mirrors the buy steps around 50; an RSI from 45 to 55 scores for neither side.
  if (in.rsi > 65)
    sell(30, "RSI overbought (" + rsi + ")");
  else if (in.rsi > 55)
    sell(15, "RSI high (" + rsi + ")");
  // With ADX 30 and the price above EMA20 the buy side has 20 and this side gets 10; with ADX 22
  // this side gets nothing.
  if (in.adx > 20 && !price_above_ema20)
    sell(20, "ADX trending (" + adx + "), below EMA20");
  else if (in.adx > 25)
    sell(10, "Strong trend (" + adx + ")");
  if (in.macd_line < in.macd_signal) sell(15, "MACD bearish");
  if (in.macd_hist < 0) sell(10, "MACD histogram negative");
  if (!ema_bullish && !price_above_ema50) sell(15, "EMA bearish alignment");
  return s;
}

std::optional<std::pair<SignalType, int>> decide_basic_signal(int buy_score, int sell_score) {
  // A side needs 50 points and a lead of more than 15: 60 against 45 gives no signal, 65 against
  // 45 gives a buy with confidence 65. Both conditions cannot hold at once.
  if (buy_score >= 50 && buy_score > sell_score + 15) return std::pair{SignalType::BUY, std::min(buy_score, 95)};
  if (sell_score >= 50 && sell_score > buy_score + 15) return std::pair{SignalType::SELL, std::min(sell_score, 95)};
  return std::nullopt;
}

std::optional<TradeSignal> SignalGenerator::_generate_signal_basic(const std::string& symbol,
                                                                   const RatesArray& rates,
                                                                   const IndicatorSource& indicators,
                                                                   double current_price) {
  try {
    // Must come before the averages below, since back() on an empty column is undefined. The catch
    // at the end turns this into no signal.
    if (rates.empty()) throw std::invalid_argument("no candles");
    const ta::Column closes = close_column(rates);
    const ta::Column highs = high_column(rates);
    const ta::Column lows = low_column(rates);

    const double rsi = _calculate_rsi(closes);
    const double adx = _calculate_adx(highs, lows, closes);
    const auto [macd_line, macd_signal, macd_hist] = _calculate_macd(closes);
    // With fewer bars than the period the last close stands in for the average. Under 20 bars both
    // averages are equal, so the alignment is not bullish.
    const double ema20 = closes.size() >= 20 ? _ema(closes, 20).back() : closes.back();
    const double ema50 = closes.size() >= 50 ? _ema(closes, 50).back() : closes.back();
    const BasicScores scores =
        score_basic_signal({rsi, adx, macd_line, macd_signal, macd_hist, current_price, ema20, ema50});
    const auto decision = decide_basic_signal(scores.buy_score, scores.sell_score);
    if (!decision) {
      logger()->debug("[SIGNAL] {} BASIC: No signal (buy={}, sell={})", symbol, scores.buy_score,
                      scores.sell_score);
      return std::nullopt;
    }
    const auto [direction, confidence] = *decision;
    const bool buy = direction == SignalType::BUY;
    logger()->info("[SIGNAL] {} BASIC {}: score={}, conf={}%", symbol, to_string(direction),
                   buy ? scores.buy_score : scores.sell_score, confidence);
    const std::vector<std::string>& reasons = buy ? scores.reasons : scores.sell_reasons;

    // The same unit sets both distances. A unit of 0.0010 and a stop multiplier of 2 put the stop
    // 0.0020 from the price, below it for a buy and above it for a sell.
    const double atr = basic_atr(indicators.get(), highs, lows);
    const AtrMultipliers mult = atr_multipliers("BASIC", symbol, "");
    const double sl_distance = atr * mult.sl;
    const double tp_distance = atr * mult.tp;
    const double stop_loss = buy ? current_price - sl_distance : current_price + sl_distance;
    const double take_profit = buy ? current_price + tp_distance : current_price - tp_distance;

    // The score's confidence is kept beside the one the regime step returns, because make_signal
    // takes both.
    const double original_confidence = confidence;
    const RegimeStepResult step = _apply_regime_adjustments(symbol, direction, original_confidence, stop_loss,
                                                            take_profit, current_price, rates);
    // A regime step that returns no direction vetoes the trade.
    if (!step.signal_type) return std::nullopt;

    // The minimum is tested after the regime step, so a strong score can still fail once it has
    // been adjusted. A confidence equal to the minimum passes.
    const auto min_conf = signal_detail::number_setting(*settings_, common::keys::BASIC_MIN_CONFIDENCE);
    if (step.confidence < min_conf.value) {
      logger()->debug("[SIGNAL] {} BASIC: Rejected (conf {}% < {}%)", symbol, fixed(step.confidence, 0),
                      min_conf.text);
      return std::nullopt;
    }

    TradeSignal signal =
        make_signal(symbol, step, current_price, "BASIC Technical: " + join(reasons, ", "), original_confidence);
    signal.technical = true;
    logger()->info("[SIGNAL] BASIC: {} {} @ {}, Conf: {}%, Regime: {}", to_string(signal.signal_type), symbol,
                   fixed(current_price, 5), fixed(signal.confidence, 0), signal.regime);
    return signal;
  } catch (const std::exception& e) {
    logger()->error("Error in basic signal generation for {}: {}", symbol, e.what());
    logger()->debug(ml::exception_trace(e));
    return std::nullopt;
  }
}

// ---------------------------------------------------------------------------
// Technical vote

std::pair<SignalType, double> tally_technical_votes(double rsi, double macd_line, double signal_line,
                                                    double bb_position) {
  auto vote = [](bool buy, bool sell) { return buy ? SignalType::BUY : sell ? SignalType::SELL : SignalType::NEUTRAL; };
  // RSI and band position vote only at their extremes, while MACD votes whenever line and signal
  // differ. Values exactly on a limit, such as an RSI of 30, are neutral.
  const SignalType votes[] = {vote(rsi < 30, rsi > 70), vote(macd_line > signal_line, macd_line < signal_line),
                              vote(bb_position < -1.5, bb_position > 1.5)};
  const auto buy_count = std::count(std::begin(votes), std::end(votes), SignalType::BUY);
  const auto sell_count = std::count(std::begin(votes), std::end(votes), SignalType::SELL);
  const SignalType direction = buy_count > sell_count   ? SignalType::BUY
                               : sell_count > buy_count ? SignalType::SELL
                                                        : SignalType::NEUTRAL;
  const auto largest = std::max(buy_count, sell_count);
  // Confidence follows the larger count even in a tie: one buy, one sell and one neutral give
  // NEUTRAL with 40, two buys and one sell give BUY with 65. Three neutral votes give 25.
  const double confidence = largest == 3 ? 90.0 : largest == 2 ? 65.0 : largest == 1 ? 40.0 : 25.0;
  return {direction, confidence};
}

std::pair<SignalType, double> SignalGenerator::_generate_technical_signal(const std::string& symbol,
                                                                          const RatesArray& rates,
                                                                          const IndicatorSource& /*indicators*/) {
  try {
    // 30 bars cover the 26 that MACD needs and the 20 of the bands, so neither falls back on its
    // default. A confidence of 0 sets this case and the error case apart from a real neutral vote,
    // which has at least 25.
    if (rates.size() < 30) return {SignalType::NEUTRAL, 0.0};
    const ta::Column closes = close_column(rates);
    const double rsi = _calculate_rsi(closes);
    const auto [macd_line, signal_line, histogram] = _calculate_macd(closes);
    const double bb_position = _calculate_bollinger_band_position(closes, 20, 2);

    const auto [direction, confidence] = tally_technical_votes(rsi, macd_line, signal_line, bb_position);
    logger()->debug("[TECH SIGNAL] {}: RSI={}, MACD={}, BB={} → {} ({}%)", symbol, fixed(rsi, 0),
                    fixed(macd_line, 4), fixed(bb_position, 2), to_string(direction), fixed(confidence, 0));
    return {direction, confidence};
  } catch (const std::exception& e) {
    logger()->error("Error in _generate_technical_signal for {}: {}", symbol, e.what());
    return {SignalType::NEUTRAL, 0.0};
  }
}

// ---------------------------------------------------------------------------
// Scanner read-out

std::optional<QuickIndicators> SignalGenerator::get_quick_indicators(const std::string& symbol) {
  try {
    if (!data_) throw std::runtime_error("no data fetcher");
    const auto rates = data_->fetch_candles(symbol, "M15", 50);
    // The 20-bar mean needs the most history; 20 bars also cover the 15 closes that the RSI and
    // the true ranges read.
    if (!rates || rates->size() < 20) return std::nullopt;
    const ta::Column closes = close_column(*rates);
    const ta::Column highs = high_column(*rates);
    const ta::Column lows = low_column(*rates);
    const std::size_t n = closes.size();

    // Simple means of the last 14 close-to-close changes, as the scoring's RSI.
    const double rsi = _calculate_rsi(closes, 14);

    double tr_sum = 0.0;
    for (std::size_t i = n - 14; i < n; ++i) tr_sum += true_range(highs, lows, closes, i);
    const double atr = tr_sum / 14.0;

    const double sma20 = window_mean(closes, n - 20, 20);
    // A mean of 1.1000 and a close of 1.1022 give 0.2 percent, which is "UP"; anything from -0.1
    // to 0.1 is "FLAT".
    const double trend_pct = sma20 > 0 ? (closes.back() - sma20) / sma20 * 100.0 : 0.0;
    const char* trend = trend_pct > 0.1 ? "UP" : trend_pct < -0.1 ? "DOWN" : "FLAT";

    std::string hint = "WAIT";
    // A buy or sell hint needs an RSI extreme against the trend's direction. An RSI of 25 in a
    // falling or flat market therefore ends as "WATCH", and 35 to 65 stays "WAIT".
    if (rsi < 30 && std::string_view(trend) == "UP")
      hint = "BUY";
    else if (rsi > 70 && std::string_view(trend) == "DOWN")
      hint = "SELL";
    else if (rsi < 35 || rsi > 65)
      hint = "WATCH";

    // Rounding comes last, so trend and hint rest on the full values: a trend of 0.104 percent
    // shows as 0.1 and is still "UP".
    return QuickIndicators{common::py_round(rsi, 1), common::py_round(atr, 6), trend,
                           common::py_round(trend_pct, 2), hint};
  } catch (const std::exception& e) {
    logger()->debug("Error getting quick indicators for {}: {}", symbol, e.what());
    return std::nullopt;
  }
}

}  // namespace corvantis::trading

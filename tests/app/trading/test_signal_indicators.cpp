// The generator's own indicator variants, the basic point tables and
// decision, and the three-indicator vote, on hand-worked values.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "app/trading/signals/signal_generator.h"

using namespace corvantis::trading;
using G = SignalGenerator;

namespace {

std::vector<double> rising(std::size_t n, double start = 1.0, double step = 0.01) {
  std::vector<double> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back(start + step * static_cast<double>(i));
  return v;
}

}  // namespace

TEST(SignalIndicators, RsiUsesSimpleMeansOfTheLastWindow) {
  // Short input is neutral; flat input has neither gains nor losses.
  EXPECT_EQ(G::_calculate_rsi(rising(14)), 50.0);
  EXPECT_EQ(G::_calculate_rsi(std::vector<double>(30, 1.1)), 50.0);
  EXPECT_EQ(G::_calculate_rsi(rising(15)), 100.0);
  EXPECT_EQ(G::_calculate_rsi(rising(15, 2.0, -0.01)), 0.0);

  // Only the last 15 closes count: 7 rises of 2 and 7 falls of 1 give
  // average gain 1, average loss 0.5, RS 2. Wilder smoothing would differ.
  std::vector<double> closes = {50, 10, 90, 30};  // ignored history
  double c = 100;
  closes.push_back(c);
  for (int i = 0; i < 7; ++i) {
    closes.push_back(c += 2);
    closes.push_back(c -= 1);
  }
  EXPECT_NEAR(G::_calculate_rsi(closes), 100.0 - 100.0 / 3.0, 1e-12);
}

TEST(SignalIndicators, AdxIsOneDirectionalIndexOverTheWindow) {
  // Hand-worked, period 2: TR 2.5 and 3.5; +DM 1 then 0; -DM 0 then 1.5.
  // +DI = 100 * 0.5 / 3, -DI = 100 * 0.75 / 3, DX = 100 * |+DI - -DI| / sum = 20.
  const std::vector<double> high = {10, 11, 10.5}, low = {8, 8.5, 7}, close = {9, 10, 8};
  EXPECT_NEAR(G::_calculate_adx(high, low, close, 2), 20.0, 1e-9);

  // Equal up and down moves count for neither side.
  const std::vector<double> h2 = {10, 11, 12}, l2 = {9, 8, 7}, c2 = {9.5, 9.5, 9.5};
  EXPECT_EQ(G::_calculate_adx(h2, l2, c2, 2), 25.0);

  // A clean rise is all +DM: 100.
  const auto c3 = rising(20);
  std::vector<double> h3, l3;
  for (double v : c3) h3.push_back(v + 0.005), l3.push_back(v - 0.005);
  EXPECT_NEAR(G::_calculate_adx(h3, l3, c3), 100.0, 1e-9);

  // Neutral 25: short input, flat bars, mismatched columns.
  EXPECT_EQ(G::_calculate_adx(h3, l3, std::vector<double>(c3.begin(), c3.begin() + 14)), 25.0);
  const std::vector<double> flat(20, 1.1);
  EXPECT_EQ(G::_calculate_adx(flat, flat, flat), 25.0);
  EXPECT_EQ(G::_calculate_adx(std::vector<double>(19, 1.0), l3, c3), 25.0);
}

TEST(SignalIndicators, EmaIsSeededWithTheSimpleMean) {
  EXPECT_EQ(G::_ema(std::vector<double>{1, 2, 3, 4, 5}, 3), (std::vector<double>{2, 3, 4}));
  EXPECT_EQ(G::_ema(std::vector<double>{1, 2, 6}, 5), (std::vector<double>{3}));
  EXPECT_EQ(G::_ema(std::vector<double>(40, 1.1), 20).back(), 1.1);
}

TEST(SignalIndicators, MacdSignalIsNineTenthsOfTheLine) {
  EXPECT_EQ(G::_calculate_macd(rising(25)), std::make_tuple(0.0, 0.0, 0.0));
  EXPECT_EQ(G::_calculate_macd(std::vector<double>(60, 1.1)), std::make_tuple(0.0, 0.0, 0.0));

  const auto closes = rising(60);
  const auto [line, signal, hist] = G::_calculate_macd(closes);
  EXPECT_DOUBLE_EQ(line, G::_ema(closes, 12).back() - G::_ema(closes, 26).back());
  EXPECT_GT(line, 0.0);
  EXPECT_DOUBLE_EQ(signal, 0.9 * line);
  EXPECT_DOUBLE_EQ(hist, line - signal);
}

TEST(SignalIndicators, BollingerPositionInPopulationDeviations) {
  std::vector<double> closes(10, 1.0);
  closes.insert(closes.end(), 10, 3.0);  // mean 2, population deviation 1
  EXPECT_DOUBLE_EQ(G::_calculate_bollinger_band_position(closes), 0.5);
  EXPECT_DOUBLE_EQ(G::_calculate_bollinger_band_position(closes, 20, 1), 1.0);

  // 19 zeros and a spike: (19x/20) / (2 * x/20 * sqrt(19)) = sqrt(19) / 2.
  std::vector<double> spike(19, 0.0);
  spike.push_back(0.5);
  EXPECT_NEAR(G::_calculate_bollinger_band_position(spike), std::sqrt(19.0) / 2.0, 1e-12);

  EXPECT_EQ(G::_calculate_bollinger_band_position(std::vector<double>(19, 1.0)), 0.0);
  EXPECT_EQ(G::_calculate_bollinger_band_position(std::vector<double>(25, 1.1)), 0.0);
}

TEST(SignalIndicators, BasicPointTables) {
  struct Case {
    const char* name;
    BasicIndicators in;
    int buy;
    int sell;
    std::vector<std::string> reasons;
    std::vector<std::string> sell_reasons;
  } cases[] = {
      {"oversold pullback in an uptrend",
       {30, 22, 0.01, 0.009, 0.001, 1.2, 1.1, 1.0},
       90,
       0,
       {"RSI oversold (30.0)", "ADX trending (22.0), above EMA20", "MACD bullish", "MACD histogram positive",
        "EMA bullish alignment"},
       {}},
      {"overbought in a downtrend",
       {71.34, 30, -0.01, -0.009, -0.001, 1.0, 1.1, 1.2},
       10,
       90,
       {"Strong trend (30.0)"},
       {"RSI overbought (71.3)", "ADX trending (30.0), below EMA20", "MACD bearish", "MACD histogram negative",
        "EMA bearish alignment"}},
      // 20 < ADX <= 25 scores only the side the price is on; a price equal
      // to EMA20 is below it.
      {"price on EMA20, ADX 25", {50, 25, 0, 0, 0, 1.1, 1.1, 1.1}, 0, 35, {}, {"ADX trending (25.0), below EMA20", "EMA bearish alignment"}},
      {"RSI low band", {44.9, 20, 0, 0, 0, 1.1, 1.2, 1.15}, 15, 0, {"RSI low (44.9)"}, {}},
      {"RSI high band", {55.1, 20, 0, 0, 0, 1.1, 1.2, 1.15}, 0, 15, {}, {"RSI high (55.1)"}},
      // EMA50 at the price (fewer than 50 closes): never B7; S7 when EMA20 is not above EMA50.
      {"EMA50 at the price", {50, 10, 0, 0, 0, 1.1, 1.05, 1.1}, 0, 15, {}, {"EMA bearish alignment"}},
  };
  for (const auto& c : cases) {
    const BasicScores s = score_basic_signal(c.in);
    EXPECT_EQ(s.buy_score, c.buy) << c.name;
    EXPECT_EQ(s.sell_score, c.sell) << c.name;
    EXPECT_EQ(s.reasons, c.reasons) << c.name;
    EXPECT_EQ(s.sell_reasons, c.sell_reasons) << c.name;
  }
}

TEST(SignalIndicators, BasicDecisionNeedsFiftyPointsAndMoreThanFifteenAhead) {
  using D = std::optional<std::pair<SignalType, int>>;
  struct Case {
    int buy, sell;
    D expected;
  } cases[] = {
      {50, 35, std::nullopt},
      {50, 30, D({SignalType::BUY, 50})},
      {90, 10, D({SignalType::BUY, 90})},
      {45, 0, std::nullopt},
      {30, 50, D({SignalType::SELL, 50})},
      {35, 50, std::nullopt},
      {60, 60, std::nullopt},
      {120, 0, D({SignalType::BUY, 95})},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_basic_signal(c.buy, c.sell), c.expected) << c.buy << "/" << c.sell;
}

TEST(SignalIndicators, VoteOutcomes) {
  using R = std::pair<SignalType, double>;
  struct Case {
    double rsi, macd, signal, bb;
    R expected;
  } cases[] = {
      {25, 1, 0.9, -1.6, {SignalType::BUY, 90.0}},
      {50, 1, 0.9, -1.6, {SignalType::BUY, 65.0}},
      {75, 1, 0.9, -1.6, {SignalType::BUY, 65.0}},
      {25, 1, 0.9, 1.6, {SignalType::BUY, 65.0}},
      {50, 1, 0.9, 0, {SignalType::BUY, 40.0}},
      {25, -1, -0.9, 0, {SignalType::NEUTRAL, 40.0}},
      {50, 0, 0, 0, {SignalType::NEUTRAL, 25.0}},
      {30, 0, 0, 1.5, {SignalType::NEUTRAL, 25.0}},  // every bound is strict
      {70, 0, 0, -1.5, {SignalType::NEUTRAL, 25.0}},
      {71, -1, -0.9, 1.6, {SignalType::SELL, 90.0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tally_technical_votes(c.rsi, c.macd, c.signal, c.bb), c.expected) << c.rsi << " " << c.bb;
}

// The technical vote on candles, and the scanner's read-out of fresh M15
// candles from the simulated terminal.
#include <gtest/gtest.h>

#include <cmath>

#include "captured_log.h"
#include "platform/mt5/simulated_terminal.h"
#include "signal_test_support.h"

using namespace corvantis;
using namespace corvantis::trading;
using namespace corvantis::trading::testing;

namespace {

class SignalVoteTest : public SignalTest {
 protected:
  void TearDown() override {
    mt5::reset_terminal();
    SignalTest::TearDown();
  }

  // A simulated terminal whose EURUSD M15 candles are the given closes,
  // ending before now.
  std::unique_ptr<SignalGenerator> scanner(const std::vector<double>& closes, double half_range = 0.0005) {
    mt5::SimulatorOptions options;
    options.use_secret_store = false;
    auto broker = std::make_shared<mt5::SimulatedBroker>(options);
    auto terminal = std::make_shared<mt5::SimulatedTerminal>(broker);
    EXPECT_TRUE(terminal->initialize());
    mt5::set_terminal(terminal);
    const auto n = static_cast<std::int64_t>(closes.size());
    EXPECT_TRUE(broker->script_rates("EURUSD", mt5::TIMEFRAME_M15,
                                     bars(closes, half_range, 900, kTuesdayNoon - (n + 1) * 900)));
    return generator(std::shared_ptr<ModelLoader>{}, {}, std::make_shared<DataFetcher>());
  }
};

}  // namespace

TEST_F(SignalVoteTest, VoteNeedsThirtyCandles) {
  auto g = basic_generator();
  const auto closes = trend_with_pullback(60, 0.0005, 0.0001);
  EXPECT_EQ(g->_generate_technical_signal("EURUSD", bars({closes.begin(), closes.begin() + 29})),
            std::pair(SignalType::NEUTRAL, 0.0));
  EXPECT_NE(g->_generate_technical_signal("EURUSD", bars({closes.begin(), closes.begin() + 30})).second, 0.0);

  // Flat closes: RSI 50, MACD 0, band 0, three neutral votes.
  testsupport::CapturedLog logs;
  EXPECT_EQ(g->_generate_technical_signal("EURUSD", bars(std::vector<double>(40, 1.1))),
            std::pair(SignalType::NEUTRAL, 25.0));
  EXPECT_TRUE(logs.contains("[TECH SIGNAL] EURUSD: RSI=50, MACD=0.0000, BB=0.00 → NEUTRAL (25%)"));

  // A pullback in an uptrend: RSI 0 (buy), MACD up (buy), close under the
  // 20-bar band's middle but inside it.
  EXPECT_EQ(g->_generate_technical_signal("EURUSD", bars(closes)), std::pair(SignalType::BUY, 65.0));
}

TEST_F(SignalVoteTest, ScannerReadsFiftyFreshCandles) {
  // 40 closes rising 2 pips a bar: RSI 100, ATR the 10-pip bar range, the
  // close 19 pips (0.17 %) above its 20-bar mean.
  const auto closes = line(40, 1.1, 0.0002);
  auto g = scanner(closes);
  const auto q = g->get_quick_indicators("EURUSD");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->rsi, 100.0);
  EXPECT_DOUBLE_EQ(q->atr, 0.001);
  EXPECT_EQ(q->trend, "UP");
  double sma = 0;
  for (std::size_t i = 20; i < 40; ++i) sma += closes[i];
  sma /= 20;
  EXPECT_DOUBLE_EQ(q->trend_pct, common::py_round((closes.back() - sma) / sma * 100, 2));
  EXPECT_EQ(q->signal_hint, "WATCH");
  EXPECT_EQ(q->to_json().dump(), common::OrderedJson({{"rsi", 100.0}, {"atr", 0.001}, {"trend", "UP"},
                                                      {"trend_pct", q->trend_pct}, {"signal_hint", "WATCH"}})
                                     .dump());
}

TEST_F(SignalVoteTest, ScannerHints) {
  struct Case {
    const char* name;
    std::vector<double> closes;
    const char* trend;
    const char* hint;
  } cases[] = {
      // Falling under a rising mean: oversold, but below the mean.
      {"oversold, trend down", trend_with_pullback(40, 0.0001, 0.0004), "DOWN", "WATCH"},
      // Far above the mean after a spike, then one bar of losses: RSI < 30, trend up.
      {"oversold, trend up", [] {
         std::vector<double> v(25, 1.1);
         for (int i = 0; i < 2; ++i) v.push_back(v.back() + 0.01);
         for (int i = 0; i < 14; ++i) v.push_back(v.back() - 0.0001);
         return v;
       }(),
       "UP", "BUY"},
      {"flat", std::vector<double>(30, 1.1), "FLAT", "WAIT"},
  };
  for (const auto& c : cases) {
    auto g = scanner(c.closes);
    const auto q = g->get_quick_indicators("EURUSD");
    ASSERT_TRUE(q) << c.name;
    EXPECT_EQ(q->trend, c.trend) << c.name;
    EXPECT_EQ(q->signal_hint, c.hint) << c.name << " rsi " << q->rsi;
    mt5::reset_terminal();
  }
}

TEST_F(SignalVoteTest, ScannerWantsTwentyCandlesAndAFetcher) {
  auto g = scanner(line(19, 1.1, 0.0001));
  EXPECT_FALSE(g->get_quick_indicators("EURUSD"));
  g = scanner(line(20, 1.1, 0.0001));
  EXPECT_TRUE(g->get_quick_indicators("EURUSD"));

  auto without = basic_generator();
  testsupport::CapturedLog logs;
  EXPECT_FALSE(without->get_quick_indicators("EURUSD"));
  EXPECT_TRUE(logs.contains("Error getting quick indicators for EURUSD: no data fetcher"));
}

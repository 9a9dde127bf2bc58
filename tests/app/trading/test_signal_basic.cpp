// The basic technical mode end to end: candles in, a signal (or none) out,
// with its ATR stops, multiplier swap, regime step and minimum confidence.
#include <gtest/gtest.h>

#include "captured_log.h"
#include "signal_test_support.h"

using namespace corvantis;
using namespace corvantis::trading;
using namespace corvantis::trading::testing;

namespace {

class SignalBasicTest : public SignalTest {};

// A rise of 5 pips a bar with a 14-bar pullback of 1 pip a bar: RSI 0 under
// an intact uptrend, buy 90 against sell 10. Mirrored for the sell side.
const RatesArray kBuySetup = bars(trend_with_pullback(120, 0.0005, 0.0001));
// Both steps change sign, giving a fall with a small rise at its end, so the sell score can be
// compared with the buy score point for point.
const RatesArray kSellSetup = bars(trend_with_pullback(120, -0.0005, -0.0001));

// The key must be present, because reading a const JSON object with [] does not insert a missing
// one.
double regime_factor(const TradeSignal& s, const char* key) { return s.regime_adjustments[key].get<double>(); }

}  // namespace

TEST_F(SignalBasicTest, PullbackInAnUptrendIsABuy) {
  // The regime step stays on here, so the checks below multiply by the recorded factors instead of
  // expecting fixed distances.
  auto g = basic_generator();
  testsupport::CapturedLog logs;
  const auto s = g->generate_signal("EURUSD", kBuySetup);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->symbol, "EURUSD");
  EXPECT_EQ(s->signal_type, SignalType::BUY);
  // This is the score before the regime step; the adjusted confidence is not pinned down.
  EXPECT_EQ(s->original_confidence, 90);
  EXPECT_EQ(s->entry_price, kBuySetup.back().close);
  EXPECT_EQ(s->reasoning,
            "BASIC Technical: RSI oversold (0.0), ADX trending (100.0), above EMA20, MACD bullish, "
            "MACD histogram positive, EMA bullish alignment");
  EXPECT_FALSE(s->rejected);
  EXPECT_TRUE(logs.contains("[SIGNAL] EURUSD BASIC BUY: score=90, conf=90%"));

  // The regime step's record: its regime, its factors on the 2/3 x ATR
  // (0.001 without an indicator set) distances, the floored size factor.
  ASSERT_TRUE(g->get_current_regime("EURUSD"));
  // The signal must carry the same regime that the generator remembers for the symbol.
  EXPECT_EQ(s->regime, to_string(g->get_current_regime("EURUSD")->regime));
  EXPECT_NEAR(s->entry_price - s->stop_loss, 0.002 * regime_factor(*s, "stop_loss_multiplier"), 1e-12);
  EXPECT_NEAR(s->take_profit - s->entry_price, 0.003 * regime_factor(*s, "take_profit_multiplier"), 1e-12);
  EXPECT_GE(s->position_size_multiplier, 0.85);
  EXPECT_EQ(s->position_size_multiplier, regime_factor(*s, "position_size_multiplier"));
}

TEST_F(SignalBasicTest, MirroredSetupIsASellWithOnlySellReasons) {
  // With the regime step off nothing scales the result, so confidence is the raw score of 90 and
  // the stops are plain 2 and 3 times 0.001.
  auto g = basic_generator({{"enable_market_regime", false}});
  const auto s = g->generate_signal("EURUSD", kSellSetup);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->signal_type, SignalType::SELL);
  EXPECT_EQ(s->confidence, 90);
  EXPECT_EQ(s->reasoning,
            "BASIC Technical: RSI overbought (100.0), ADX trending (100.0), below EMA20, MACD bearish, "
            "MACD histogram negative, EMA bearish alignment");
  EXPECT_DOUBLE_EQ(s->stop_loss, s->entry_price + 0.002);
  EXPECT_DOUBLE_EQ(s->take_profit, s->entry_price - 0.003);
  EXPECT_EQ(s->regime, "unknown");
  EXPECT_EQ(s->position_size_multiplier, 1.0);
}

TEST_F(SignalBasicTest, AtrComesFromTheIndicatorSetOrTheBarRanges) {
  auto g = basic_generator({{"enable_market_regime", false}});
  // The second argument is half a bar's range: 0.00075 on either side makes 0.0015. That differs
  // from the fixed 0.001, so the fallback in use can be told from the distance.
  const RatesArray wide = bars(trend_with_pullback(120, 0.0005, 0.0001), 0.00075);  // ranges of 15 pips
  struct Case {
    const char* name;
    IndicatorSet indicators;
    double atr;
  } cases[] = {
      {"no indicator set", {}, 0.001},
      {"set without atr", IndicatorSet{50.0, std::nullopt, std::nullopt, std::nullopt}, 0.001},
      {"atr given", IndicatorSet{std::nullopt, std::nullopt, std::nullopt, 0.0042}, 0.0042},
      {"atr zero: mean range of the last 14 bars", IndicatorSet{std::nullopt, std::nullopt, std::nullopt, 0.0}, 0.0015},
  };
  // A missing ATR and an ATR of zero take different paths: the first gives a stop distance of
  // 0.002, the second measures the bars and gives 0.003.
  for (const auto& c : cases) {
    const auto s = g->generate_signal("EURUSD", wide, c.indicators);
    ASSERT_TRUE(s) << c.name;
    EXPECT_NEAR(s->entry_price - s->stop_loss, 2 * c.atr, 1e-12) << c.name;
    EXPECT_NEAR(s->take_profit - s->entry_price, 3 * c.atr, 1e-12) << c.name;
  }
}

TEST_F(SignalBasicTest, TheIndicatorSetIsMadeOnlyForASignal) {
  auto g = basic_generator({{"enable_market_regime", false}});
  int made = 0;
  // Each call builds a new source around the shared counter, so the count covers both
  // generate_signal calls.
  auto lazy = [&] {
    return IndicatorSource({"RSI", "ATR"}, [&](const std::vector<std::string>& names) {
      ++made;
      EXPECT_EQ(names, (std::vector<std::string>{"RSI", "ATR"})) << "the whole set";
      return IndicatorSet{std::nullopt, std::nullopt, std::nullopt, 0.0042};
    });
  };
  // Sixty equal closes score too low for a signal, and the function is then never asked for
  // indicators.
  EXPECT_FALSE(g->generate_signal("EURUSD", bars(std::vector<double>(60, 1.1)), lazy()));
  EXPECT_EQ(made, 0) << "no signal, no indicators";
  const auto s = g->generate_signal("EURUSD", kBuySetup, lazy());
  ASSERT_TRUE(s);
  EXPECT_EQ(made, 1);
  EXPECT_NEAR(s->entry_price - s->stop_loss, 2 * 0.0042, 1e-12);
}

TEST_F(SignalBasicTest, TakeProfitMultipleNotAboveStopIsSwapped) {
  struct Case {
    // The multiples are kept as JSON because the warning prints them as stored: 2.0 for a decimal,
    // 2 for an integer.
    nlohmann::json sl, tp;
    double sl_mult, tp_mult;
    const char* warning;
  } cases[] = {
      {3.0, 2.0, 2.0, 3.0, "[BASIC] EURUSD: TP multiplier (2.0) <= SL multiplier (3.0) - SWAPPING"},
      {2, 2, 2.0, 2.0, "[BASIC] EURUSD: TP multiplier (2) <= SL multiplier (2) - SWAPPING"},
      {1.5, 4.0, 1.5, 4.0, nullptr},
  };
  // Equal multiples also count as a swap and are warned about, although exchanging 2 and 2 changes
  // nothing; only a target multiple above the stop's stays silent.
  for (const auto& c : cases) {
    auto g = basic_generator({{"enable_market_regime", false}, {"sl_atr_multiplier", c.sl}, {"tp_atr_multiplier", c.tp}});
    testsupport::CapturedLog logs;
    const auto s = g->generate_signal("EURUSD", kBuySetup);
    ASSERT_TRUE(s);
    EXPECT_NEAR(s->entry_price - s->stop_loss, 0.001 * c.sl_mult, 1e-12);
    EXPECT_NEAR(s->take_profit - s->entry_price, 0.001 * c.tp_mult, 1e-12);
    // Only warnings are compared, and as a whole list, so an extra one would fail the row too.
    const auto warnings = logs.texts(spdlog::level::warn);
    if (c.warning)
      EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
    else
      EXPECT_TRUE(warnings.empty());
  }
}

TEST_F(SignalBasicTest, ConfidenceBelowTheMinimumAfterTheRegimeStepIsDropped) {
  // A minimum of 120 is out of reach for a setup that scores 90, so the signal is built and then
  // dropped.
  auto g = basic_generator({{"basic_min_confidence", 120}});
  testsupport::CapturedLog logs;
  EXPECT_FALSE(g->generate_signal("EURUSD", kBuySetup));
  // Only fragments are matched, since the number between them depends on the regime factor.
  EXPECT_TRUE(logs.mentions("[SIGNAL] EURUSD BASIC: Rejected (conf "));
  EXPECT_TRUE(logs.mentions("% < 120%)"));

  // Reading the key at each call: a merged change takes effect at once.
  settings->merge({{"basic_min_confidence", 50}});
  EXPECT_TRUE(g->generate_signal("EURUSD", kBuySetup));
}

TEST_F(SignalBasicTest, FlatOrShortInputGivesNoSignal) {
  auto g = basic_generator();
  testsupport::CapturedLog logs;
  // Flat: RSI 50, ADX 25 on the sell side, the EMA bearish alignment: 35 points.
  EXPECT_FALSE(g->generate_signal("EURUSD", bars(std::vector<double>(60, 1.1))));
  // The scores are logged even without a signal, which shows that the flat series was scored
  // rather than turned away for its length.
  EXPECT_TRUE(logs.contains("[SIGNAL] EURUSD BASIC: No signal (buy=0, sell=35)"));
  // A candle array with nothing in it fails inside the guard.
  EXPECT_FALSE(g->_generate_signal_basic("EURUSD", {}, {}, 1.1));
  // The mode function is called directly because generate_signal stops short input before any
  // mode; the exception becomes a log line and an empty result.
  EXPECT_TRUE(logs.contains("Error in basic signal generation for EURUSD: no candles"));
}

// The prediction-package path: the candle table, the 200-row minimum, the
// threshold, the three record forms, ATR stops, and the regime and
// multi-timeframe steps.
#include <gtest/gtest.h>

#include "app/trading/signals/feature_engine.h"
#include "app/trading/signals/model_loader.h"
#include "captured_log.h"
#include "platform/mt5/simulated_terminal.h"
#include "signal_test_support.h"

using namespace corvantis;
using namespace corvantis::trading;
using namespace corvantis::trading::testing;

namespace {

// Drives the prediction-package path of the generator with a fake package whose answer each test
// sets before the call. The generator and the test hold the same package object, so one generator
// can be asked again and again with different answers. The tests compare the returned record and
// the captured log lines. The regime analyzer and the terminal live outside the generator, so a
// test that needs another analyzer resets it before building its generator, and a terminal that a
// test installs is taken away in the teardown.
class SignalMlTest : public SignalTest {
 protected:
  // The terminal set with mt5::set_terminal is shared by the whole process. Without the reset, the
  // simulated broker of the timeframe test would still be installed for whichever test runs next.
  void TearDown() override {
    mt5::reset_terminal();
    SignalTest::TearDown();
  }

  // The default settings switch the regime step off, so confidence and stops come out unscaled.
  // Settings passed in replace that default as a whole and are not merged with it: a caller that
  // passes other keys gets the regime step back unless it repeats enable_market_regime.
  std::unique_ptr<SignalGenerator> ml_generator(nlohmann::json settings = {{"enable_market_regime", false}}) {
    return generator(std::static_pointer_cast<PredictionModels>(package), std::move(settings));
  }

  // Buy at 0.8 clears the 60% threshold, so a test that sets no answer of its own gets a tradable
  // signal at 80.
  std::shared_ptr<FakePredictionModels> package =
      std::make_shared<FakePredictionModels>(ensemble_answer("buy", 0.8));
  // Enough bars for the 200-row minimum. The steady rise matters too: the analyzer reads it as
  // trending_up, which the blocked sell relies on.
  const RatesArray rates = bars(line(250, 1.1, 0.0002));
  // Initialised from rates, so it must stay declared after it; members are built in declaration
  // order.
  const double price = rates.back().close;
};

}  // namespace

TEST(SignalRatesFrame, CandlesBecomeTheTableThePackageReads) {
  testsupport::CapturedLog logs;
  RatesArray rates = bars({1.1, 1.2, 1.3});
  // The odd spread and the odd volume sit in different rows, so a swapped column or a shifted row
  // would show. The spreads 12, 12 and 18 also give the logged average of 14.0.
  rates[2].spread = 18;
  rates[1].tick_volume = 7;
  const auto frame = _mt5_rates_to_dataframe(rates);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->names(), (std::vector<std::string>{"open", "high", "low", "close", "volume", "spread_points"}));
  EXPECT_EQ(frame->time_index(), (ta::TimeIndex{kTuesdayNoon, kTuesdayNoon + 3600, kTuesdayNoon + 7200}));
  EXPECT_EQ(frame->get("close"), (ta::Column{1.1, 1.2, 1.3}));
  // Each bar opens at the close before it, and the first at its own close.
  EXPECT_EQ(frame->get("open"), (ta::Column{1.1, 1.1, 1.2}));
  EXPECT_EQ(frame->get("volume"), (ta::Column{100, 7, 100}));
  EXPECT_EQ(frame->get("spread_points"), (ta::Column{12, 12, 18}));
  EXPECT_TRUE(logs.contains("[SPREAD] MT5 spread data preserved (avg: 14.0 points)"));
  EXPECT_TRUE(logs.contains(
      "Converted 3 MT5 rates to DataFrame: columns=['open', 'high', 'low', 'close', 'volume', 'spread_points']"));
}

// Checks both sides of the bound: 199 bars are refused and 200 are accepted.
TEST_F(SignalMlTest, NeedsTwoHundredBars) {
  auto g = ml_generator();
  testsupport::CapturedLog logs;
  EXPECT_FALSE(g->_generate_signal_quandro("EURUSD", bars(line(199, 1.1, 0.0001)), {}, 1.1));
  EXPECT_TRUE(logs.contains("Insufficient data for EURUSD: 199 bars (need 200+)"));
  // The count is refused before the package is asked, so a short history costs no prediction.
  EXPECT_EQ(package->calls, 0);
  EXPECT_TRUE(g->_generate_signal_quandro("EURUSD", bars(line(200, 1.1, 0.0001)), {}, 1.1));
  EXPECT_EQ(package->last_rows, 200u);
}

// A hold gives no record at all, unlike a buy or sell under the threshold, which comes back marked
// as rejected. At 0.95 the confidence cannot be the reason for the missing signal.
TEST_F(SignalMlTest, HoldIsNoSignalWhateverItsConfidence) {
  package->answer = ensemble_answer("hold", 0.95);
  auto g = ml_generator();
  testsupport::CapturedLog logs;
  EXPECT_FALSE(g->_generate_signal_quandro("EURUSD", rates, {}, price));
  EXPECT_TRUE(logs.contains("[ML] EURUSD: Ensemble prediction (3/3 models) = hold @ 95.0% (threshold: 60.0%)"));
  EXPECT_TRUE(logs.contains("EURUSD: ML says HOLD - no trade signal"));
}

// Takes one path through its three results: an accepted signal, one rejected for its confidence
// and one rejected by the regime. The two rejected forms differ in what they carry: the first has
// no stops, the second has the stops worked out before the regime step.
TEST_F(SignalMlTest, ThreeRecordForms) {
  // Normal: at the threshold exactly.
  package->answer = ensemble_answer("buy", 0.60);
  auto g = ml_generator();
  auto s = g->_generate_signal_quandro("EURUSD", rates, {}, price);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->rejected);
  EXPECT_EQ(s->signal_type, SignalType::BUY);
  // The package answers in fractions and the record holds percent, so 0.60 becomes 60.0. Equal to
  // the threshold is enough.
  EXPECT_DOUBLE_EQ(s->confidence, 60.0);
  EXPECT_DOUBLE_EQ(s->original_confidence, 60.0);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. The
  // text of the single model predictions is left open, and the tail is checked on its own. The
  // regime named here comes from the prediction; the one at the end comes from the switched-off
  // regime step and is therefore unknown.
  EXPECT_EQ(s->reasoning.rfind("quandro ML: buy, pair: EURUSD, regime: trend, ensemble_probabilities: "
                               "{'sell': 0.1, 'hold': 0.2, 'buy': 0.7}, model_predictions: {",
                               0),
            0u)
      << s->reasoning;
  EXPECT_TRUE(s->reasoning.ends_with(", confidence_level: high, Regime: unknown")) << s->reasoning;

  // Below the threshold: reported, not traded.
  for (const char* word : {"buy", "sell"}) {
    package->answer = ensemble_answer(word, 0.5999);
    testsupport::CapturedLog logs;
    s = g->_generate_signal_quandro("EURUSD", rates, {}, price);
    ASSERT_TRUE(s) << word;
    EXPECT_TRUE(s->rejected);
    EXPECT_EQ(s->signal_type, std::string(word) == "buy" ? SignalType::BUY : SignalType::SELL);
    // The record keeps the exact 59.99 and the comparison uses it. The messages round to one
    // decimal, which is why they read 60.0% below 60.0%.
    EXPECT_DOUBLE_EQ(s->confidence, 59.99);
    EXPECT_EQ(s->entry_price, price);
    // Zero stands for no stop: the rejection comes before stops are worked out.
    EXPECT_EQ(s->stop_loss, 0.0);
    EXPECT_EQ(s->take_profit, 0.0);
    EXPECT_EQ(s->regime, "unknown");
    EXPECT_EQ(s->reasoning, std::string("ML: ") + word + " @ 60.0% (below 60.0% threshold)");
    EXPECT_EQ(s->rejection_reason, "Confidence 60.0% below threshold 60.0%");
    EXPECT_TRUE(logs.contains(std::string("[WARN] EURUSD: Signal ") + word +
                              " rejected - confidence 60.0% < 60.0% threshold"));
  }

  // Blocked by the regime: the unadjusted direction, confidence and prices.
  package->answer = ensemble_answer("sell", 0.8);
  reset_regime_analyzer();  // the next generator creates it with its safeguards
  // These settings do not name enable_market_regime, so the step runs, and the rising bars make it
  // refuse the sell.
  auto blocking = ml_generator({{"safeguards", {{"direction_blocking_enabled", true}}}});
  s = blocking->_generate_signal_quandro("EURUSD", rates, {}, price);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->rejected);
  EXPECT_EQ(s->signal_type, SignalType::SELL);
  EXPECT_DOUBLE_EQ(s->confidence, 80.0);
  // No ATR was given, so 0.001 is used: the stop is 2 x 0.001 above the price and the target 3 x
  // 0.001 below it.
  EXPECT_DOUBLE_EQ(s->stop_loss, price + 0.002);
  EXPECT_DOUBLE_EQ(s->take_profit, price - 0.003);
  EXPECT_EQ(s->regime, "trending_up");
  EXPECT_EQ(s->reasoning, "ML: sell blocked by trending_up regime");
  EXPECT_EQ(s->rejection_reason, "Direction blocked by trending_up regime");
  EXPECT_EQ(s->regime_adjustments, common::OrderedJson::object());
}

// Runs each ATR source for a buy and a sell. The order tried is the given ATR, then for a given 0
// the mean range of the last 14 bars, then 0.001 if that is 0 as well. A missing ATR goes straight
// to 0.001.
TEST_F(SignalMlTest, StopsAreAtrMultiplesAroundThePrice) {
  auto g = ml_generator();
  // A half range of 0.00075 makes bars 0.0015 high, so the result differs from the 0.001 fallback.
  RatesArray wide = bars(line(250, 1.1, 0.0002), 0.00075);
  RatesArray flat_tail = rates;
  // Flattens exactly the last 14 bars. A longer averaging window would reach bars with a range and
  // give a nonzero ATR.
  for (std::size_t i = flat_tail.size() - 14; i < flat_tail.size(); ++i) flat_tail[i].high = flat_tail[i].low;
  // An ATR that is present but 0, which the code treats differently from an absent one.
  const IndicatorSet zero{std::nullopt, std::nullopt, std::nullopt, 0.0};
  struct Case {
    const char* name;
    // A reference, so the rates named in the table must outlive it; they are locals of this test
    // and a member of the fixture.
    const RatesArray& rates;
    IndicatorSet indicators;
    double atr;
  } cases[] = {
      {"no atr", rates, {}, 0.001},
      {"atr given", rates, {std::nullopt, std::nullopt, std::nullopt, 0.0010}, 0.0010},
      {"atr 0: last 14 ranges", wide, zero, 0.0015},
      {"atr 0, flat ranges", flat_tail, zero, 0.001},
  };
  for (const auto& c : cases) {
    const double p = c.rates.back().close;
    package->answer = ensemble_answer("buy", 0.8);
    auto s = g->_generate_signal_quandro("EURUSD", c.rates, c.indicators, p);
    ASSERT_TRUE(s) << c.name;
    EXPECT_NEAR(p - s->stop_loss, 2 * c.atr, 1e-12) << c.name;
    EXPECT_NEAR(s->take_profit - p, 3 * c.atr, 1e-12) << c.name;
    package->answer = ensemble_answer("sell", 0.8);
    s = g->_generate_signal_quandro("EURUSD", c.rates, c.indicators, p);
    ASSERT_TRUE(s) << c.name;
    EXPECT_NEAR(s->stop_loss - p, 2 * c.atr, 1e-12) << c.name;
    EXPECT_NEAR(p - s->take_profit, 3 * c.atr, 1e-12) << c.name;
  }

  package->answer = ensemble_answer("buy", 0.8);
  // The target multiplier is set below the stop multiplier on purpose. The two are exchanged, so
  // 3.0 and 2.0 act as 2.0 and 3.0, and the stop lies 0.002 away instead of 0.003.
  auto swapped = ml_generator({{"enable_market_regime", false}, {"sl_atr_multiplier", 3.0}, {"tp_atr_multiplier", 2.0}});
  testsupport::CapturedLog logs;
  const auto s = swapped->_generate_signal_quandro("EURUSD", rates, {}, price);
  ASSERT_TRUE(s);
  EXPECT_NEAR(price - s->stop_loss, 0.002, 1e-12);
  EXPECT_TRUE(logs.contains(
      "[ML] EURUSD: TP multiplier (2.0) <= SL multiplier (3.0) - SWAPPING to ensure valid R/R ratio"));
  EXPECT_TRUE(logs.contains("[ML] EURUSD: ATR=0.001000, SL_mult=2.0, TP_mult=3.0, SL_dist=0.002000, "
                            "TP_dist=0.003000, R/R=1.50"));
}

// Indicators are handed over as a source that is called on demand. Counting the calls shows that
// the three outcomes without stops never pay for them.
TEST_F(SignalMlTest, TheIndicatorSetIsMadeOnlyForASignalThatGetsItsStops) {
  auto g = ml_generator();
  struct Case {
    const char* name;
    ml::MLPrediction answer;
    int made;
  } cases[] = {
      {"hold", ensemble_answer("hold", 0.95), 0},
      {"no model of the pair", ml::MLPrediction::refusal("No valid model predictions"), 0},
      {"below the threshold", ensemble_answer("sell", 0.5), 0},
      {"a signal", ensemble_answer("sell", 0.8), 1},
  };
  for (const auto& c : cases) {
    package->answer = c.answer;
    int made = 0;
    std::vector<std::string> asked;
    // The source is told which indicators it can make; the callback receives the names really
    // wanted and records them for the check below.
    const IndicatorSource indicators({"RSI", "MACD", "BB", "ATR"}, [&](const std::vector<std::string>& names) {
      ++made;
      asked = names;
      return IndicatorSet{0.5, std::nullopt, std::nullopt, 0.0004};
    });
    const auto s = g->_generate_signal_quandro("EURUSD", rates, indicators, price);
    EXPECT_EQ(made, c.made) << c.name;
    if (!c.made) continue;
    EXPECT_EQ(asked, std::vector<std::string>{"ATR"}) << "the stops read the ATR alone";
    ASSERT_TRUE(s && !s->rejected) << c.name;
    // 0.0004 is neither the fallback nor the range of the bars, so this distance can only come
    // from the set the callback returned.
    EXPECT_NEAR(s->stop_loss - price, 2 * 0.0004, 1e-12) << "the ATR of the set it made";
    EXPECT_NEAR(price - s->take_profit, 3 * 0.0004, 1e-12);
  }
}

// The empty settings leave the regime step on. The expected confidence is built from the
// multiplier stored in the record, so the test does not depend on how large it is.
TEST_F(SignalMlTest, RegimeStepScalesAndKeepsTheOriginal) {
  auto g = ml_generator(nlohmann::json::object());
  const auto s = g->_generate_signal_quandro("EURUSD", rates, {}, price);
  ASSERT_TRUE(s);
  // The state is dereferenced on the next line, so its presence is asserted first.
  ASSERT_TRUE(g->get_current_regime("EURUSD"));
  EXPECT_EQ(s->regime, to_string(g->get_current_regime("EURUSD")->regime));
  EXPECT_DOUBLE_EQ(s->original_confidence, 80.0);
  EXPECT_DOUBLE_EQ(s->confidence, 80.0 * s->regime_adjustments["confidence_multiplier"].get<double>());
  EXPECT_TRUE(s->reasoning.ends_with("Regime: " + s->regime));
}

// The third argument of the answer is the number of models that took part, shown as 1/3. With the
// regime step off, the confidence before and after it is the same, hence 80% (was 80%).
TEST_F(SignalMlTest, PredictionAnnouncements) {
  testsupport::CapturedLog logs;
  package->answer = ensemble_answer("buy", 0.8, 1);
  auto g = ml_generator();
  g->_generate_signal_quandro("EURUSD", rates, {}, price);
  EXPECT_TRUE(logs.contains("[ML] EURUSD: Ensemble prediction (1/3 models) = buy @ 80.0% (threshold: 60.0%)"));
  EXPECT_TRUE(logs.contains("[OK] EURUSD: ML=buy conf=80%"));
  EXPECT_TRUE(logs.contains("[ML] quandro: BUY EURUSD @ " + common::format_fixed(price, 5) +
                            ", Conf: 80% (was 80%), Regime: unknown"));

  package->ensemble = false;
  g->_generate_signal_quandro("EURUSD", rates, {}, price);
  EXPECT_TRUE(logs.contains("[ML] EURUSD: Single-model prediction = buy @ 80.0% (threshold: 60.0%)"));

  // A package that fails gives no signal and no rejected record.
  package->fail = true;
  // Emptied so that the error list below holds the lines of the failing call alone.
  logs.clear();
  EXPECT_FALSE(g->_generate_signal_quandro("EURUSD", rates, {}, price));
  EXPECT_EQ(logs.texts(spdlog::level::err),
            std::vector<std::string>{"Error in quandro ML prediction for EURUSD: no column: volume"});
}

// The fetcher reads through the installed terminal, so the terminal is initialised, installed and
// given its bars before a signal is asked for.
TEST_F(SignalMlTest, HigherTimeframesScaleTheConfidence) {
  // H1, H4 and D1 all rising on the simulated terminal: PERFECT, x1.3.
  mt5::SimulatorOptions options;
  options.use_secret_store = false;
  auto broker = std::make_shared<mt5::SimulatedBroker>(options);
  auto terminal = std::make_shared<mt5::SimulatedTerminal>(broker);
  ASSERT_TRUE(terminal->initialize());
  mt5::set_terminal(terminal);
  // Starting 61 intervals before Tuesday noon, the last of the 60 bars opens two intervals before
  // noon and is complete by then, on each timeframe.
  for (auto [tf, seconds] : {std::pair{mt5::TIMEFRAME_H1, 3600}, {mt5::TIMEFRAME_H4, 14400}, {mt5::TIMEFRAME_D1, 86400}})
    ASSERT_TRUE(broker->script_rates("EURUSD", tf, bars(line(60, 1.1, 0.001), 0.0005, seconds,
                                                        kTuesdayNoon - 61 * static_cast<std::int64_t>(seconds))));

  auto fetcher = std::make_shared<DataFetcher>();
  auto features = std::make_shared<placeholder::FeatureEngine>();
  auto on = generator(std::static_pointer_cast<PredictionModels>(package),
                      {{"enable_market_regime", false}, {"enable_multiframe_validation", true}}, fetcher, features);
  auto s = on->_generate_signal_quandro("EURUSD", rates, {}, price);
  ASSERT_TRUE(s);
  // 80 x 1.3 = 104: the result is not held to 100, and the original confidence stays at 80.
  EXPECT_NEAR(s->confidence, 104.0, 1e-9);
  EXPECT_DOUBLE_EQ(s->original_confidence, 80.0);
  EXPECT_TRUE(s->reasoning.ends_with("Regime: unknown, MultiFrame: 80% -> 104%")) << s->reasoning;

  // Same fetcher and features but no enable_multiframe_validation. The confidence stays at 80, so
  // it is the setting that turns the step on and not the presence of its helpers.
  auto off = generator(std::static_pointer_cast<PredictionModels>(package), {{"enable_market_regime", false}},
                       fetcher, features);
  s = off->_generate_signal_quandro("EURUSD", rates, {}, price);
  ASSERT_TRUE(s);
  EXPECT_DOUBLE_EQ(s->confidence, 80.0);
  EXPECT_EQ(s->reasoning.find("MultiFrame"), std::string::npos);
}

// Construction, the trading mode, the dispatch of generate_signal, the dual
// signals and the regime read-outs.
#include <gtest/gtest.h>

#include "app/trading/signals/feature_engine.h"
#include "app/trading/signals/model_loader.h"
#include "captured_log.h"
#include "signal_test_support.h"

using namespace corvantis;
using namespace corvantis::trading;
using namespace corvantis::trading::testing;

namespace {

class SignalDispatchTest : public SignalTest {
 protected:
  // The fake counts its calls, which lets the tests prove whether a mode consulted the models; its
  // answer can be replaced between calls.
  std::shared_ptr<FakePredictionModels> package =
      std::make_shared<FakePredictionModels>(ensemble_answer("buy", 0.8));
  // 250 bars are enough for the prediction path, which wants 200.
  const RatesArray rising = bars(line(250, 1.1, 0.0002));
};

}  // namespace

TEST_F(SignalDispatchTest, ConstructionLogsTheModelPathAndKeepsTheEngineSettings) {
  testsupport::CapturedLog logs;
  auto shared = common::make_settings();
  // The null pointer is typed because the constructor is overloaded: its type picks the file-name
  // loader rather than the prediction package.
  SignalGenerator g(std::shared_ptr<ModelLoader>{}, nullptr, nullptr, shared);
  EXPECT_FALSE(g.using_quandro_ml());
  EXPECT_EQ(g.trading_mode(), TradingMode::ML_VALIDATED);
  EXPECT_TRUE(g.regime_enabled());
  EXPECT_TRUE(g.multiframe_enabled());
  // The engine's map, even empty, is the one read: later merges reach the generator.
  EXPECT_EQ(g.settings(), shared);
  EXPECT_TRUE(logs.contains("[WARN] SignalGenerator: Using PLACEHOLDER ModelLoader"));
  EXPECT_TRUE(logs.contains("[MULTIFRAME] SignalGenerator: Multi-frame validation ENABLED"));

  // Clearing first keeps the first generator's lines from satisfying the checks on the second.
  logs.clear();
  SignalGenerator p(std::static_pointer_cast<PredictionModels>(package), nullptr, nullptr,
                    common::make_settings({{"enable_multiframe_validation", false}}));
  EXPECT_TRUE(p.using_quandro_ml());
  EXPECT_FALSE(p.multiframe_enabled());
  EXPECT_TRUE(logs.contains("[ML] SignalGenerator: Using REAL quandro ModelManager (3-model ensemble)"));
  EXPECT_TRUE(logs.contains("[MULTIFRAME] SignalGenerator: Multi-frame validation DISABLED (default)"));

  // Given no settings, a generator makes an empty map of its own, so settings() is never null
  // here.
  SignalGenerator own(std::shared_ptr<ModelLoader>{}, nullptr, nullptr);
  ASSERT_TRUE(own.settings());
  EXPECT_EQ(own.settings()->snapshot(), nlohmann::json::object());
}

TEST_F(SignalDispatchTest, ModeIsSetFromItsExactValueText) {
  auto g = generator(std::shared_ptr<ModelLoader>{});
  testsupport::CapturedLog logs;
  g->set_trading_mode("hybrid");
  EXPECT_EQ(g->trading_mode(), TradingMode::HYBRID);
  g->set_trading_mode(TradingMode::HYBRID);  // the same mode again still logs
  // Two lines are expected: one from the text and one from the enum value, though the second
  // changed nothing.
  EXPECT_EQ(logs.count("[INFO] SignalGenerator: Trading mode set to hybrid"), 2u);

  // Matching is case-sensitive and takes no numbers, so even "BASIC" is refused.
  for (const char* bad : {"BASIC", "Hybrid", "2"}) {
    // Starting from BASIC makes the fallback visible: the mode must change to ML_VALIDATED, not
    // merely stay as it was. The log is cleared afterwards to drop this call's own line.
    g->set_trading_mode(TradingMode::BASIC);
    logs.clear();
    g->set_trading_mode(bad);
    EXPECT_EQ(g->trading_mode(), TradingMode::ML_VALIDATED) << bad;
    EXPECT_EQ(logs.texts(), (std::vector<std::string>{std::string("Invalid trading mode '") + bad +
                                                          "', using ML_VALIDATED",
                                                      "[INFO] SignalGenerator: Trading mode set to ml_validated"}));
  }
}

TEST_F(SignalDispatchTest, TooFewCandlesNeverReachAMode) {
  auto g = generator(std::static_pointer_cast<PredictionModels>(package));
  testsupport::CapturedLog logs;
  // 19 is one candle short of the 20 that generate_signal asks for.
  EXPECT_FALSE(g->generate_signal("EURUSD", bars(line(19, 1.1, 0.0001))));
  EXPECT_TRUE(logs.contains("EURUSD: Insufficient rates data (19)"));
  // An absent array is handled like a short one, but logged as None instead of a count.
  EXPECT_FALSE(g->generate_signal("EURUSD", std::optional<RatesArray>{}));
  EXPECT_TRUE(logs.contains("EURUSD: Insufficient rates data (None)"));
  EXPECT_EQ(package->calls, 0);

  // 20 candles reach the mode function (which wants 200 for a prediction).
  logs.clear();
  // Two minimums apply in turn: 20 bars to reach a mode, then 200 for a prediction. This input
  // passes the first and stops at the second.
  EXPECT_FALSE(g->generate_signal("EURUSD", bars(line(20, 1.1, 0.0001))));
  EXPECT_TRUE(logs.contains("EURUSD: Using ML_VALIDATED mode with quandro ML"));
  EXPECT_TRUE(logs.contains("Insufficient data for EURUSD: 20 bars (need 200+)"));
}

TEST_F(SignalDispatchTest, EachModeGoesToItsFunction) {
  auto g = generator(std::static_pointer_cast<PredictionModels>(package), {{"enable_market_regime", false}});
  testsupport::CapturedLog logs;
  auto s = g->generate_signal("EURUSD", rising);
  ASSERT_TRUE(s);
  // The call count is followed through the three modes: 1 after the prediction, still 1 after
  // BASIC, 2 after HYBRID.
  EXPECT_EQ(package->calls, 1);
  EXPECT_EQ(s->reasoning.rfind("quandro ML: buy", 0), 0u);
  EXPECT_TRUE(logs.contains("EURUSD: generate_signal called, mode=ml_validated, price=" +
                            common::format_fixed(rising.back().close, 5) + ", using_quandro_ml=True"));

  g->set_trading_mode(TradingMode::BASIC);
  g->generate_signal("EURUSD", rising);
  EXPECT_TRUE(logs.contains("EURUSD: Using BASIC mode (technical indicators only)"));
  EXPECT_EQ(package->calls, 1);

  g->set_trading_mode("hybrid");
  s = g->generate_signal("EURUSD", rising);
  EXPECT_TRUE(logs.contains("EURUSD: Using HYBRID mode"));
  EXPECT_EQ(package->calls, 2);
  ASSERT_TRUE(s);
  // The model's 0.8 is reported as 80 percent, unchanged because the regime step is off.
  EXPECT_TRUE(logs.contains("[HYBRID] Using ML signal for EURUSD (conf=80%)"));
}

TEST_F(SignalDispatchTest, FileNameLoaderAlwaysTakesThePlaceholderPath) {
  const auto dir = std::filesystem::path(CORVANTIS_TEST_TMP) / "dispatch_models";
  std::filesystem::create_directories(dir);
  // The loader is real but the feature engine is null, so the placeholder path is chosen and then
  // fails for want of features.
  auto g = generator(std::make_shared<ModelLoader>(dir), {}, nullptr);
  testsupport::CapturedLog logs;
  // Without a feature engine the placeholder path fails, and the failure
  // is caught by the dispatch guard with its trace.
  EXPECT_FALSE(g->generate_signal("EURUSD", rising));
  EXPECT_TRUE(logs.contains("EURUSD: Using ML_VALIDATED mode with placeholder ML"));
  const auto errors = logs.texts(spdlog::level::err);
  // One failure writes two error lines, the message and then the exception's type with its text;
  // the caller sees only an empty result.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "Error generating signal for EURUSD: no feature engine");
  EXPECT_EQ(errors[1], "std::runtime_error: no feature engine");
}

TEST_F(SignalDispatchTest, DualSignalsPutTheModeSignalBesideTheVote) {
  auto g = generator(std::static_pointer_cast<PredictionModels>(package), {{"enable_market_regime", false}});
  DualSignals d = g->generate_dual_signals("EURUSD", rising);
  EXPECT_EQ(d.ml_signal, SignalType::BUY);
  EXPECT_DOUBLE_EQ(d.ml_confidence, 80.0);
  // The technical half must equal a direct call of the vote on the same bars, so it does not
  // depend on the model's answer.
  EXPECT_EQ(std::pair(d.tech_signal, d.tech_confidence), g->_generate_technical_signal("EURUSD", rising));

  // A rejected record still counts with its direction and confidence.
  package->answer = ensemble_answer("sell", 0.5);
  // At 0.5 the model signal comes back marked as rejected, yet the comparison still shows SELL at
  // 50 rather than NEUTRAL.
  d = g->generate_dual_signals("EURUSD", rising);
  EXPECT_EQ(d.ml_signal, SignalType::SELL);
  EXPECT_DOUBLE_EQ(d.ml_confidence, 50.0);

  // No signal: NEUTRAL 0.
  package->answer = ensemble_answer("hold", 0.9);
  d = g->generate_dual_signals("EURUSD", rising);
  EXPECT_EQ(d.ml_signal, SignalType::NEUTRAL);
  EXPECT_EQ(d.ml_confidence, 0.0);

  // In BASIC mode both halves are technical.
  g->set_trading_mode(TradingMode::BASIC);
  // The rising line is replaced by the pullback setup, whose buy score of 90 is known, so the
  // first half can be checked exactly.
  const RatesArray pullback = bars(trend_with_pullback(120, 0.0005, 0.0001));
  d = g->generate_dual_signals("EURUSD", pullback);
  EXPECT_EQ(d.ml_signal, SignalType::BUY);
  EXPECT_DOUBLE_EQ(d.ml_confidence, 90.0);
  // Buy, sell and hold made one call each; the BASIC run added none.
  EXPECT_EQ(package->calls, 3);
}

TEST_F(SignalDispatchTest, RegimeReadOutsBeforeAnyAnalysis) {
  auto g = generator(std::shared_ptr<ModelLoader>{});
  EXPECT_FALSE(g->get_current_regime("eurusd"));
  // The symbol is given in lower case and reported in upper case, with null standing for a regime
  // not analysed yet.
  EXPECT_EQ(g->get_regime_summary("eurusd"), common::OrderedJson({{"EURUSD", nullptr}}));
  // Without a symbol only analysed ones are listed, so the result is an empty object, and the
  // query above has left no entry behind.
  EXPECT_EQ(g->get_regime_summary(), common::OrderedJson::object());
}

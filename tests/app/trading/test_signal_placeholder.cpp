// The file-name model loader's signal (three model types blended) and the
// hybrid choice between the machine-learning and the technical signal.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "app/trading/signals/feature_engine.h"
#include "app/trading/signals/model_loader.h"
#include "captured_log.h"
#include "ml/ml_test_models.h"
#include "signal_test_support.h"

using namespace corvantis;
using namespace corvantis::trading;
using namespace corvantis::trading::testing;
namespace fs = std::filesystem;

namespace {

// A models folder with a trend, a range and an all model for EURUSD whose
// buy probabilities the test sets.
class SignalPlaceholderTest : public SignalTest {
 protected:
  // The folder name holds the process id and the test name, so tests running side by side do not
  // share files. Clearing it first removes what an earlier run with the same id may have left.
  void SetUp() override {
    SignalTest::SetUp();
    dir = fs::path(CORVANTIS_TEST_TMP) / ("placeholder_" + std::to_string(::getpid()) + "_" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Pair and model type are read from the file name. The text inside does not matter, because
    // the reader in placeholder_generator never opens the file.
    for (const char* type : {"trend", "range", "all"})
      std::ofstream(dir / (std::string("EURUSD_") + type + "_model_v1.lgb.txt")) << "stand-in";
  }
  void TearDown() override {
    fs::remove_all(dir);
    SignalTest::TearDown();
  }

  // Must run before the models are loaded: the reader copies the probability into the fake model,
  // so a later change does not reach a model already built. Without this call the map is empty and
  // the lookup throws.
  void answers(double trend, double range, double all) { buy = {{"trend", trend}, {"range", range}, {"all", all}}; }

  // Builds a generator over the real folder scan but with a reader that returns fake models. The
  // reader keeps a pointer to this fixture, so the generator must not outlive it. The feature
  // names come from the engine itself, which keeps the columns of the model and of the features
  // the same.
  std::unique_ptr<SignalGenerator> placeholder_generator(nlohmann::json settings = {{"enable_market_regime", false}}) {
    auto names = std::make_shared<std::vector<std::string>>(placeholder::FeatureEngine().feature_names());
    auto loader = std::make_shared<ModelLoader>(dir, [this, names](const fs::path& path) {
      // Skips the 7 characters of "EURUSD_" and stops at "_model". In
      // EURUSD_trend_model_v1.lgb.txt that text starts at 12, so 12 - 7 = 5 characters give
      // "trend". It works for six-letter pairs only.
      const std::string type = path.filename().string().substr(7, path.filename().string().find("_model") - 7);
      const double p = buy.at(type);
      ml::ModelFileContent content;
      // Buy is the last class and the other two share the rest, so the three add up to 1: p = 0.9
      // gives 0.05, 0.05 and 0.9.
      content.model = std::make_shared<ml::BoostedClassifier>(std::make_shared<ml::testing::FakeModel>(
          "lightgbm", *names, std::vector<double>{(1 - p) / 2, (1 - p) / 2, p}));
      return content;
    });
    return generator(loader, std::move(settings), nullptr, std::make_shared<placeholder::FeatureEngine>());
  }

  fs::path dir;
  // Buy probability by model type, read by the loader's reader.
  std::map<std::string, double> buy;
  // 60 bars are enough here; the 200-row minimum belongs to the package path.
  const RatesArray rates = bars(line(60, 1.1, 0.0002));
  // Built from rates, so it has to stay below it.
  const double price = rates.back().close;
};

// Fills just the fields the hybrid choice and its checks look at. The rest keep their defaults,
// and the blocked case sets its rejected mark itself.
TradeSignal record(SignalType type, double confidence, std::string reasoning = "r") {
  TradeSignal s;
  s.symbol = "EURUSD";
  s.signal_type = type;
  s.confidence = confidence;
  s.reasoning = std::move(reasoning);
  return s;
}

}  // namespace

TEST_F(SignalPlaceholderTest, BlendOfThreeModelsAgainstTheThresholds) {
  struct Case {
    double trend, range, all;
    std::optional<SignalType> direction;
    double base;
  } cases[] = {
      {0.9, 0.5, 0.5, SignalType::BUY, 66},
      // A sell is as sure as a rise is unlikely: 0.29 gives 71, not 29.
      {0.2, 0.3, 0.4, SignalType::SELL, 71},
      {0.6, 0.6, 0.6, std::nullopt, 0},  // both tests are strict
      {0.4, 0.4, 0.4, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    answers(c.trend, c.range, c.all);
    // A new generator for each case, so that its models are built from the probabilities just set.
    auto g = placeholder_generator();
    const auto s = g->_generate_signal_placeholder("EURUSD", rates, {}, price);
    ASSERT_EQ(s.has_value(), c.direction.has_value()) << c.trend;
    if (!s) continue;
    EXPECT_EQ(s->signal_type, *c.direction);
    EXPECT_NEAR(s->original_confidence, c.base, 1e-9);
    EXPECT_NEAR(s->confidence, c.base, 1e-9);
    EXPECT_EQ(s->entry_price, price);
    EXPECT_EQ(s->reasoning, "Placeholder ML - Trend: " + common::format_fixed(c.trend, 2) + ", Range: " +
                                common::format_fixed(c.range, 2) + ", All: " + common::format_fixed(c.all, 2) +
                                ", Regime: unknown");
    // ATR from the features: the mean high-low range of the candles, 0.001.
    const double sign = *c.direction == SignalType::BUY ? 1 : -1;
    // The sign turns a sell around, so one check covers both directions: the stop is 2 x 0.001 on
    // the losing side and the target 3 x 0.001 on the winning side.
    EXPECT_NEAR(sign * (s->entry_price - s->stop_loss), 0.002, 1e-12);
    EXPECT_NEAR(sign * (s->take_profit - s->entry_price), 0.003, 1e-12);
  }
}

// Without a model of the pair the loader answers from the indicators: the
// signal says so, so that no view calls it a model's.
TEST_F(SignalPlaceholderTest, APairWithoutAModelTradesOnIndicatorsAndSaysSo) {
  answers(0.9, 0.9, 0.9);
  // At 40 a blend above 0.40 is a buy and the rest are sells, so the second pair gives a signal
  // whatever its indicators say.
  auto g = placeholder_generator({{"enable_market_regime", false}, {"ml_confidence_threshold", 40}});
  const auto modelled = g->_generate_signal_placeholder("EURUSD", rates, {}, price);
  ASSERT_TRUE(modelled);
  EXPECT_FALSE(modelled->technical);
  // The folder holds models for EURUSD only, so this pair takes the indicator answer even though
  // the candles are the same.
  const auto other = g->_generate_signal_placeholder("GBPJPY", rates, {}, price);
  ASSERT_TRUE(other) << "a threshold of 40 leaves no neutral band";
  EXPECT_TRUE(other->technical);
  EXPECT_EQ(other->reasoning.rfind("Technical indicators (no model for the pair) - Trend: ", 0), 0u) << other->reasoning;
}

// With the threshold at 40 the buy range (above 0.40) and the sell range (below 0.60) overlap. Buy
// wins in the overlap: 0.45 and 0.41 would fit both and come out as buys, while 0.40 is not above
// the bound and becomes a sell.
TEST_F(SignalPlaceholderTest, LowThresholdLeavesNoNeutralBand) {
  for (double p : {0.45, 0.41, 0.40, 0.2}) {
    answers(p, p, p);
    auto g = placeholder_generator({{"enable_market_regime", false}, {"ml_confidence_threshold", 40}});
    const auto s = g->_generate_signal_placeholder("EURUSD", rates, {}, price);
    ASSERT_TRUE(s) << p;
    EXPECT_EQ(s->signal_type, p > 0.4 + 1e-12 ? SignalType::BUY : SignalType::SELL) << p;
  }
}

// 21 neutral answers in a row leave two log lines, while the counter of the pair goes up on each
// call. The logged range is the threshold of 60 and its mirror, 0.400 to 0.600.
TEST_F(SignalPlaceholderTest, NeutralOutcomesAreLoggedOnceInTwenty) {
  answers(0.5, 0.5, 0.5);
  auto g = placeholder_generator();
  testsupport::CapturedLog logs;
  for (int i = 0; i < 21; ++i) EXPECT_FALSE(g->_generate_signal_placeholder("EURUSD", rates, {}, price));
  EXPECT_EQ(logs.count("[NEUTRAL] EURUSD: NEUTRAL (conf=0.500 in range [0.400, 0.600])"), 2u);
  EXPECT_EQ(g->_neutral_log_count().at("EURUSD"), 21);
}

TEST_F(SignalPlaceholderTest, RegimeAndZeroAtr) {
  // A zero ATR in the indicator set puts stop and target on the price.
  answers(0.9, 0.9, 0.9);
  auto g = placeholder_generator();
  // This path takes a given 0 as it is. The package path would replace it with the range of the
  // candles or with 0.001.
  const IndicatorSet zero_atr{std::nullopt, std::nullopt, std::nullopt, 0.0};
  auto s = g->_generate_signal_placeholder("EURUSD", rates, zero_atr, price);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->stop_loss, price);
  EXPECT_EQ(s->take_profit, price);

  // A direction the regime blocks gives no signal at all (no rejected record).
  reset_regime_analyzer();
  answers(0.1, 0.1, 0.1);
  // The analyzer was reset above so that this generator creates it anew with blocking on; an
  // analyzer left from before would keep its old safeguards.
  auto blocking = placeholder_generator({{"safeguards", {{"direction_blocking_enabled", true}}}});
  // A steady rise that is classed as trending_up, against which the blend of 0.1 asks for a sell.
  const RatesArray trend = bars(line(120, 1.1, 0.0005));
  testsupport::CapturedLog logs;
  EXPECT_FALSE(blocking->_generate_signal_placeholder("EURUSD", trend, {}, trend.back().close));
  EXPECT_TRUE(logs.contains("[BLOCKED] EURUSD: SELL blocked in trending_up regime"));
}

// An exception on the machine-learning side is logged and ends the call with no signal. It is not
// treated as "no opinion", so the technical signal is not asked for as a substitute.
TEST_F(SignalPlaceholderTest, HybridFailureOnThePlaceholderPathEndsTheEvaluation) {
  // Built without a feature engine, which this path needs; that is what makes it fail.
  auto g = generator(std::make_shared<ModelLoader>(dir), {{"enable_market_regime", false}});
  g->set_trading_mode(TradingMode::HYBRID);
  testsupport::CapturedLog logs;
  EXPECT_FALSE(g->generate_signal("EURUSD", bars(trend_with_pullback(120, 0.0005, 0.0001))));
  EXPECT_TRUE(logs.contains("Error in hybrid signal generation for EURUSD: no feature engine"));
  EXPECT_FALSE(logs.mentions("BASIC"));
}

// The last two arguments of choose_hybrid_signal are the machine-learning threshold (60) and the
// technical one (55); both count as reached when equal. An agreeing but weaker ML signal raises
// the technical one. The boosts fit a fifth of the ML confidence, at most 10: 30 adds 6, while 58
// would add 11.6 and adds 10. The technical threshold is tested before the boost, so 54 is refused
// although the boost would lift it over 55.
TEST(SignalHybrid, ChoiceTable) {
  struct Case {
    const char* name;
    std::optional<TradeSignal> ml;
    std::optional<TradeSignal> basic;
    std::optional<double> confidence;  // of the result; none: no signal
    const char* chosen;                // "ml" or "basic"
    std::string reasoning_suffix;
    // Whether the technical signal was worked out at all; an ML signal that reaches its threshold
    // makes that unnecessary.
    bool basic_asked;
  } cases[] = {
      {"ML at 65", record(SignalType::BUY, 65), record(SignalType::BUY, 80), 65, "ml", "", false},
      {"ML exactly at the threshold", record(SignalType::BUY, 60), std::nullopt, 60, "ml", "", false},
      {"agreeing ML boosts", record(SignalType::BUY, 58), record(SignalType::BUY, 60), 70, "basic",
       " [ML aligned @ 58%]", true},
      {"disagreeing ML does not", record(SignalType::BUY, 58), record(SignalType::SELL, 60), 60, "basic", "", true},
      {"weak basic", record(SignalType::BUY, 58), record(SignalType::BUY, 54), std::nullopt, nullptr, "", true},
      {"basic exactly at its threshold", std::nullopt, record(SignalType::SELL, 55), 55, "basic", "", true},
      {"small ML boost", record(SignalType::SELL, 30), record(SignalType::SELL, 60), 66, "basic",
       " [ML aligned @ 30%]", true},
      {"boost capped at 95", record(SignalType::BUY, 50), record(SignalType::BUY, 97), 95, "basic",
       " [ML aligned @ 50%]", true},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, nullptr, "", true},
  };
  for (const auto& c : cases) {
    bool asked = false;
    // Passed as a function so that the choice decides whether it runs; the flag records it.
    auto basic = [&] {
      asked = true;
      return c.basic;
    };
    const auto r = choose_hybrid_signal("EURUSD", c.ml, basic, 60, 55);
    EXPECT_EQ(asked, c.basic_asked) << c.name;
    ASSERT_EQ(r.has_value(), c.confidence.has_value()) << c.name;
    // Rows without a result have a null chosen name, which must not reach the string built below.
    if (!r) continue;
    EXPECT_DOUBLE_EQ(r->confidence, *c.confidence) << c.name;
    const auto& source = std::string(c.chosen) == "ml" ? *c.ml : *c.basic;
    EXPECT_EQ(r->signal_type, source.signal_type) << c.name;
    EXPECT_EQ(r->reasoning, source.reasoning + c.reasoning_suffix) << c.name;
  }

  // Capturing starts after the table, so the list below holds the lines of these three calls
  // alone. A missing signal is logged as 0%.
  testsupport::CapturedLog logs;
  choose_hybrid_signal("EURUSD", record(SignalType::BUY, 58), [] { return record(SignalType::BUY, 54); }, 60, 55);
  choose_hybrid_signal("EURUSD", std::nullopt, [] { return std::optional<TradeSignal>(); }, 60, 55);
  choose_hybrid_signal("EURUSD", record(SignalType::BUY, 58), [] { return record(SignalType::BUY, 60); }, 60, 55);
  EXPECT_EQ(logs.texts(), (std::vector<std::string>{"[HYBRID] No signal for EURUSD (ML=58%, Basic=54%)",
                                                    "[HYBRID] No signal for EURUSD (ML=0%, Basic=0%)",
                                                    "[HYBRID] Using boosted basic signal for EURUSD (conf=70%)"}));

  // A record the regime rejected for its direction keeps the package
  // confidence and is what the hybrid returns.
  TradeSignal blocked = record(SignalType::SELL, 72, "ML: sell blocked by trending_up regime");
  // The 72 is over the ML threshold, so the record is chosen like an accepted one. Whoever takes a
  // hybrid result must look at its rejected mark before trading on it.
  blocked.rejected = true;
  const auto r = choose_hybrid_signal("EURUSD", blocked, [] { return std::optional<TradeSignal>(); }, 60, 55);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->rejected);
  EXPECT_EQ(r->confidence, 72);
}

// The trade and close answers built on the manager's filtered and ensemble
// predictions.
#include <gtest/gtest.h>

#include "app/trading/ml/ml_signal_generator.h"
#include "ml_test_models.h"

namespace corvantis::trading::ml {
namespace {

using namespace testing;

// The fake model reads answer at each prediction through the captured this, so a test changes the
// next prediction by assigning to it. The probabilities run sell, neither, buy: {0.1, 0.2, 0.7} is
// a buy at 0.7.
class SignalGenerator : public ::testing::Test {
 protected:
  void SetUp() override {
    fm.add("EURUSD_all.lgb.txt", std::make_shared<FakeModel>("lightgbm", FeatureNames{"rsi"}, 3,
                                                              [this](const auto&) { return answer; }));
  }
  std::unique_ptr<MLSignalGeneratorV2> generator(int consistency = 2) {
    auto g = std::make_unique<MLSignalGeneratorV2>(fm.dir.path(), 0.45, 0.55, consistency);
    g->model_manager().set_model_reader(fm.reader.fn());
    return g;
  }
  const RatesFrame& bars() { return bars_in_regime("all"); }

  FakeModels fm;
  std::vector<double> answer = {0.1, 0.2, 0.7};
};

// The calls share one generator and their order matters: each adds a prediction to its history, so
// the second buy is the one that confirms the first.
TEST_F(SignalGenerator, TradesAConfirmedSignalUnlessAlreadyInIt) {
  auto g = generator();
  auto t = g->get_trading_signal("EURUSD", bars());
  EXPECT_FALSE(t.should_trade);
  EXPECT_FALSE(t.action.has_value());
  EXPECT_DOUBLE_EQ(t.confidence, 0.7);
  EXPECT_EQ(t.details.filtered_reason, "Not enough history for consistency check") << "two predictions must agree";
  EXPECT_FALSE(t.details.note.has_value());

  t = g->get_trading_signal("EURUSD", bars(), "BUY");
  EXPECT_FALSE(t.should_trade);
  EXPECT_EQ(t.details.note, "Already in position");

  // An opposite position, an empty string and no value all leave the confirmed buy free to trade.
  for (const std::optional<std::string>& held : {std::optional<std::string>("sell"), std::optional<std::string>(""),
                                                 std::optional<std::string>()}) {
    t = g->get_trading_signal("EURUSD", bars(), held);
    EXPECT_TRUE(t.should_trade) << held.value_or("none");
    EXPECT_EQ(t.action, "buy");
  }

  // The last two predictions are now buy and sell, which disagree. A new generator with
  // consistency 0 trades on its very first prediction.
  answer = {0.5, 0.3, 0.2};
  EXPECT_EQ(g->get_trading_signal("EURUSD", bars()).details.filtered_reason, "Inconsistent signals: ['buy', 'sell']");
  EXPECT_TRUE(generator(0)->get_trading_signal("EURUSD", bars()).should_trade) << "no consistency check";
}

TEST_F(SignalGenerator, ClosesOnAStrongOpposingPrediction) {
  struct Case {
    std::vector<double> proba;
    const char* held;
    bool close;
  };
  // An opposing 0.55 closes and 0.54 does not. A dominant middle class, a prediction in the held
  // direction and the unknown side "long" never close, however high the probability.
  for (const auto& c : {Case{{0.55, 0.25, 0.2}, "Buy", true}, Case{{0.2, 0.26, 0.54}, "sell", false},
                        Case{{0.2, 0.2, 0.6}, "SELL", true}, Case{{0.1, 0.8, 0.1}, "buy", false},
                        Case{{0.1, 0.1, 0.8}, "buy", false}, Case{{0.8, 0.1, 0.1}, "long", false}}) {
    answer = c.proba;
    // With a new generator per case there is only one prediction, so closing does not wait for the
    // agreement that opening needs.
    auto g = generator();
    const auto r = g->should_close_position("EURUSD", bars(), c.held);
    EXPECT_EQ(r.should_close, c.close) << c.held << " " << c.proba[0];
    EXPECT_EQ(r.details.close_reason.has_value(), c.close);
    if (c.close) {
      EXPECT_EQ(r.details.close_reason, "Strong opposing signal");
    }
    // Confidence is the largest of the three probabilities, also when the position stays open.
    EXPECT_DOUBLE_EQ(r.confidence, *std::max_element(c.proba.begin(), c.proba.end()));
  }
}

}  // namespace
}  // namespace corvantis::trading::ml

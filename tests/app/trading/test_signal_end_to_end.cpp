// The three trading modes end to end: the fixture's EURUSD M15 bars served
// by the simulated terminal, fetched by the data fetcher as the clock walks
// through them, and turned into signals with the fixture models (the
// prediction package's model manager, or the file-name model loader).
#include <gtest/gtest.h>

#include <map>

#include "app/trading/ml/model_manager_v2.h"
#include "app/trading/signals/feature_engine.h"
#include "app/trading/signals/model_loader.h"
#include "captured_log.h"
#include "ml/ml_test_models.h"
#include "platform/mt5/simulated_terminal.h"
#include "signal_test_support.h"

using namespace corvantis;
using namespace corvantis::trading;
using namespace corvantis::trading::testing;
namespace fs = std::filesystem;

namespace {

class SignalEndToEndTest : public SignalTest {
 protected:
  void SetUp() override {
    SignalTest::SetUp();
    mt5::SimulatorOptions options;
    options.use_secret_store = false;
    broker = std::make_shared<mt5::SimulatedBroker>(options);
    auto terminal = std::make_shared<mt5::SimulatedTerminal>(broker);
    ASSERT_TRUE(terminal->initialize());
    mt5::set_terminal(terminal);

    for (const mt5::Rate& r : ml::testing::fixture_rates()) {
      times.push_back(r.time);
      fixture.push_back(r);
    }
    ASSERT_TRUE(broker->script_rates("EURUSD", mt5::TIMEFRAME_M15, fixture));
  }
  void TearDown() override {
    mt5::reset_terminal();
    SignalTest::TearDown();
  }

  struct Tally {
    int signals = 0;
    int rejected = 0;
    std::map<SignalType, int> by_direction;
  };

  // Walks the clock through the last 500 bars, 5 bars at a time; at each
  // step the generator gets the newest 500 candles and their indicator set
  // from the data fetcher. Every signal must be well formed.
  Tally walk(SignalGenerator& g) {
    DataFetcher fetcher;
    Tally tally;
    for (std::size_t end = times.size() - 500; end < times.size(); end += 5) {
      clock->set(common::from_seconds(static_cast<double>(times[end] + 60)));
      const auto rates = fetcher.fetch_candles("EURUSD", "M15", 500);
      EXPECT_TRUE(rates && rates->size() == 500);
      if (!rates) continue;
      EXPECT_EQ(rates->back().time, times[end]);
      const auto signal = g.generate_signal("EURUSD", *rates, fetcher.calculate_indicators(*rates));
      if (!signal) continue;
      check(*signal, rates->back().close);
      ++tally.signals;
      if (signal->rejected) ++tally.rejected;
      ++tally.by_direction[signal->signal_type];
    }
    return tally;
  }

  static void check(const TradeSignal& s, double price) {
    EXPECT_EQ(s.symbol, "EURUSD");
    EXPECT_EQ(s.entry_price, price);
    ASSERT_NE(s.signal_type, SignalType::NEUTRAL);
    EXPECT_GT(s.confidence, 0.0);
    if (s.rejected) return;
    EXPECT_GT(s.original_confidence, 0.0);
    EXPECT_GE(s.position_size_multiplier, 0.85);
    const double side = s.signal_type == SignalType::BUY ? 1.0 : -1.0;
    EXPECT_GT(side * (price - s.stop_loss), 0.0) << s.reasoning;
    EXPECT_GT(side * (s.take_profit - price), side * (price - s.stop_loss)) << s.reasoning;
    EXPECT_FALSE(s.reasoning.empty());
    EXPECT_NE(s.regime_adjustments, common::OrderedJson::object());
  }

  std::shared_ptr<mt5::SimulatedBroker> broker;
  RatesArray fixture;
  std::vector<std::int64_t> times;
};

}  // namespace

TEST_F(SignalEndToEndTest, BasicMode) {
  auto g = generator(std::shared_ptr<ModelLoader>{});
  g->set_trading_mode("basic");
  const Tally t = walk(*g);
  EXPECT_GT(t.signals, 0);
  EXPECT_EQ(t.rejected, 0);
}

TEST_F(SignalEndToEndTest, PredictionPackageModes) {
  auto manager = std::make_shared<ml::ModelManagerV2>(ml::testing::TempDir::models_fixture());
  auto g = generator(prediction_models(manager));
  ASSERT_TRUE(g->using_quandro_ml());
  const Tally ml = walk(*g);
  EXPECT_GT(ml.signals - ml.rejected, 0);

  g->set_trading_mode("hybrid");
  const Tally hybrid = walk(*g);
  EXPECT_GT(hybrid.signals, 0);
}

TEST_F(SignalEndToEndTest, ModelLoaderModes) {
  // The fixture classifiers under this loader's names; they take the 106
  // package features, so the 17 simple ones get the technical estimate.
  ml::testing::TempDir dir;
  const fs::path gbdt = fs::path(CORVANTIS_FIXTURES) / "gbdt";
  fs::copy_file(gbdt / "lgbm_multiclass.txt", dir.path() / "EURUSD_trend_model_v3.lgb.txt");
  fs::copy_file(gbdt / "xgb_multiclass.json", dir.path() / "EURUSD_range_model_v3.xgb.json");
  fs::copy_file(gbdt / "lgbm_multiclass.txt", dir.path() / "EURUSD_all_model_v3.lgb.txt");
  auto loader = std::make_shared<ModelLoader>(dir.path());
  ASSERT_TRUE(loader->load_models("EURUSD"));

  auto g = generator(loader, {}, nullptr, std::make_shared<placeholder::FeatureEngine>());
  ASSERT_FALSE(g->using_quandro_ml());
  const Tally ml = walk(*g);
  EXPECT_GT(ml.signals, 0);

  g->set_trading_mode(TradingMode::HYBRID);
  const Tally hybrid = walk(*g);
  EXPECT_GE(hybrid.signals, ml.signals);
}

// The per-pair history of successful predictions and its statistics.
#include <gtest/gtest.h>

#include "app/common/time.h"
#include "app/trading/ml/prediction_history.h"

namespace corvantis::trading::ml {
namespace {

// Only the ensemble part is engaged. The single-model part stays unset, so a stored record can
// take its regime from here but finds no model name.
MLDetails ensemble_details(const std::string& regime) {
  MLDetails d;
  d.ensemble = EnsembleDetails{};
  d.ensemble->regime = regime;
  return d;
}

TEST(PredictionHistory, KeepsTheNewest100RecordsPerPair) {
  auto clock = std::make_shared<common::ManualTimeSource>(common::from_seconds(1718712000.0));
  common::set_time_source(clock);
  PredictionHistory h;
  // 101 stores against a cap of 100 push out exactly one record. The entry for i = 0, confidence
  // 0.0, goes first, which leaves i = 1 at the front with 1 / 100.0 = 0.01.
  for (int i = 0; i < 101; ++i) {
    clock->advance(std::chrono::seconds(1));
    h.store("EURUSD", "buy", i / 100.0, ensemble_details("trend"));
  }
  const auto* records = h.find("EURUSD");
  ASSERT_EQ(records->size(), 100u);
  EXPECT_DOUBLE_EQ(records->front().confidence, 0.01) << "the oldest record was dropped";
  EXPECT_EQ(records->back().timestamp, clock->now());
  EXPECT_EQ(records->back().regime, "trend");
  EXPECT_FALSE(records->back().model_used.has_value()) << "ensemble details name no model";
  // The lower-case spelling has to reach the history stored under "EURUSD".
  EXPECT_EQ(h.stats("eurusd", 0.55).total_predictions, 100u);
  common::set_time_source(nullptr);

  MLDetails single;
  single.single = PredictionDetails{};
  single.single->regime = "range";
  single.single->model_used = "volatility";
  h.store("GBPUSD", "sell", 0.5, single);
  EXPECT_EQ(h.find("GBPUSD")->back().to_json()["model_used"], "volatility");
}

TEST(PredictionHistory, SummarisesAPair) {
  PredictionHistory h;
  // A pair without records yields an error object instead of zeroed statistics.
  EXPECT_EQ(h.stats("EURUSD", 0.55).to_json(), (OrderedJson{{"error", "No prediction history"}}));

  // Among the first three rows 0.55 equals the threshold and still counts as high confidence,
  // giving 2 of 3.
  const std::pair<const char*, double> rows[] = {{"buy", 0.5}, {"buy", 0.55}, {"hold", 0.6}, {"sell", 0.3},
                                                 {"buy", 0.5}, {"hold", 0.5}, {"sell", 0.5}};
  // Three records are fewer than the five recent signals reported, so all come back. With seven,
  // the first two drop out and the rest stay oldest first.
  for (int n : {3, 7}) {
    PredictionHistory hist;
    for (int i = 0; i < n; ++i) hist.store("EURUSD", rows[i].first, rows[i].second, MLDetails{});
    const auto s = hist.stats("eur..usd", 0.55);
    EXPECT_EQ(s.pair, "EURUSD");
    EXPECT_EQ(s.total_predictions, static_cast<std::size_t>(n));
    if (n == 3) {
      EXPECT_EQ(s.recent_signals, (std::vector<std::string>{"buy", "buy", "hold"}));
      EXPECT_DOUBLE_EQ(s.high_confidence_pct, 2.0 / 3.0 * 100.0);
    } else {
      EXPECT_EQ(s.to_json()["signal_distribution"], (OrderedJson{{"buy", 3}, {"hold", 2}, {"sell", 2}}));
      EXPECT_EQ(s.recent_signals, (std::vector<std::string>{"hold", "sell", "buy", "hold", "sell"}));
    }
  }

  PredictionHistory four;
  // 0.55 and 0.6 reach the threshold, 2 of 4, hence 50 percent. The mean is 1.95 / 4 = 0.4875.
  for (double c : {0.5, 0.55, 0.6, 0.3}) four.store("EURUSD", "buy", c, MLDetails{});
  const auto s = four.stats("EURUSD", 0.55);
  EXPECT_DOUBLE_EQ(s.high_confidence_pct, 50.0);
  EXPECT_DOUBLE_EQ(s.avg_confidence, (0.5 + 0.55 + 0.6 + 0.3) / 4);
  std::vector<std::string> keys;
  const auto j = s.to_json();
  // Collecting the keys in iteration order makes the comparison cover their sequence as well as
  // their presence.
  for (const auto& [k, _] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"pair", "total_predictions", "signal_distribution", "avg_confidence",
                                            "high_confidence_pct", "recent_signals"}));
}

}  // namespace
}  // namespace corvantis::trading::ml

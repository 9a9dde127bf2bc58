// The manager's predictions: the regime choice, the single-model refusal
// ladder and fallback chain, the feature row every model is fed, the
// regime-weighted ensemble and the filtered signal; stand-in models give
// exact probabilities, the fixture models run end to end on bars from the
// simulated terminal.
#include <gtest/gtest.h>

#include <cmath>

#include "app/common/pytext.h"
#include "app/trading/captured_log.h"
#include "app/trading/ml/model_manager_v2.h"
#include "ml_test_models.h"
#include "platform/mt5/simulated_terminal.h"

namespace corvantis::trading::ml {
namespace {

using namespace testing;
using testsupport::CapturedLog;

// An empty optional leaves the column out of the table altogether, which is a different case from
// a column full of NaN.
FeatureTable regime_table(std::size_t rows, std::optional<double> adx, std::optional<double> atr_ratio) {
  FeatureTable t(rows);
  if (adx) t.set("adx", Column(rows, *adx));
  if (atr_ratio) t.set("atr_ratio", Column(rows, *atr_ratio));
  return t;
}

TEST(MarketRegime, ReadsAdxAndAtrRatioOfTheNewestRow) {
  const double nan = std::nan("");
  struct Case {
    std::size_t rows;
    std::optional<double> adx, atr;
    const char* regime;
  };
  // The cases sit on the limits. 19 rows are too few and 20 enough. Trend needs an adx above 25
  // and an atr_ratio above 1.0: 25 with 1.5 and 30 with 1.0 both give "all". Range is met at 15
  // with 0.7, while 19.9 with 0.8 gives "all", so its ratio must lie below 0.8. A NaN or a missing
  // column also ends in "all".
  for (const auto& c : {Case{19, 30, 1.2, "all"}, Case{20, 30, 1.2, "trend"}, Case{20, 25, 1.5, "all"},
                        Case{20, 30, 1.0, "all"}, Case{20, 15, 0.7, "range"}, Case{20, 19.9, 0.8, "all"},
                        Case{20, nan, 2.0, "all"}, Case{20, std::nullopt, 0.7, "all"}, Case{20, 30, nan, "all"},
                        Case{20, 30, std::nullopt, "all"}, Case{20, 15, std::nullopt, "all"}}) {
    EXPECT_EQ(ModelManagerV2::get_market_regime(regime_table(c.rows, c.adx, c.atr)), c.regime)
        << c.rows << " rows, adx " << c.adx.value_or(-1) << ", atr_ratio " << c.atr.value_or(-1);
  }
}

// ---- single-model prediction ------------------------------------------------

TEST(Predict, RefusesWithTheReason) {
  FakeModels fm;
  fm.add("EURUSD_all.lgb.txt", answering({0.2, 0.3, 0.5}));
  // The file is written, so GBPUSD is catalogued, but reading it fails. That takes the pair past
  // "No models for" to the later refusal for want of a usable model.
  fm.reader.fail("GBPUSD_all.lgb.txt", "broken");
  fm.dir.write("GBPUSD_all.lgb.txt");
  auto m = fm.manager(false);

  // Puts a refusal into one line so that signal, confidence and reason are compared together;
  // std::to_string writes six decimals, hence "0.000000".
  auto refusal = [](const MLPrediction& p) { return p.signal + "|" + std::to_string(p.confidence) + "|" + p.details.error.value_or("-"); };
  {
    CapturedLog log;
    EXPECT_EQ(refusal(m->predict("chfjpy", bars_in_regime("all"))), "hold|0.000000|No models for CHFJPY");
    EXPECT_TRUE(log.contains("[ML] Pair CHFJPY has no models - returning 0.0 confidence. Available pairs: ['EURUSD', 'GBPUSD']"));
  }
  RatesFrame no_close = bar_slice(300, 300);
  no_close.drop("close");
  EXPECT_EQ(refusal(m->predict("EURUSD", no_close)), "hold|0.000000|Feature calculation failed: Missing required column: close");
  // 49 bars are one fewer than the row check asks for.
  EXPECT_EQ(refusal(m->predict("EURUSD", bar_slice(300, 49))), "hold|0.000000|Insufficient data: 49 rows");
  EXPECT_EQ(m->predict("EURUSD", bar_slice(300, 50)).signal, "buy") << "50 rows pass the row check";

  // A newest bar without prices leaves most features missing.
  RatesFrame gap = bar_slice(300, 300);
  // Only the newest bar loses its prices. The older rows stay complete, so the refusal shows that
  // the newest row alone is judged.
  for (const char* col : {"open", "high", "low", "close"}) gap.get(col).back() = std::nan("");
  const auto f = features_of(gap);
  std::size_t valid = 0;
  for (const auto& n : f.names()) valid += !std::isnan(f.get(n).back());
  // Fewer than half of the features must be valid for this refusal. The fixture is checked first,
  // so a change in the features cannot quietly turn the case into another one.
  ASSERT_LT(valid * 2, f.names().size());
  EXPECT_EQ(refusal(m->predict("EURUSD", gap)),
            "hold|0.000000|Insufficient feature data: " + std::to_string(valid) + "/" + std::to_string(f.names().size()) +
                " features valid");

  CapturedLog log;
  EXPECT_EQ(refusal(m->predict("GBPUSD", bars_in_regime("all"))), "hold|0.000000|No model available for GBPUSD");
  EXPECT_TRUE(log.contains("[ML] GBPUSD: No model available after trying all fallbacks"));
  EXPECT_TRUE(log.contains("[ML] Available models for GBPUSD: ['all']"));
  EXPECT_TRUE(m->prediction_history("GBPUSD").empty());
  // EURUSD was refused three times and answered once, so one entry shows that refusals leave no
  // trace.
  EXPECT_EQ(m->prediction_history("EURUSD").size(), 1u) << "only the successful prediction is recorded";
}

TEST(Predict, TurnsTheProbabilityRowIntoSignalConfidenceAndLevel) {
  struct Case {
    std::vector<double> proba;
    const char* signal;
    double confidence;
    const char* level;
    std::optional<ClassProbabilities> probabilities;
  };
  // Two values mean sell and buy, with hold set to 0. A tie goes to the first class, so 0.4
  // against 0.4 is "sell". The levels include their limits: 0.55 is "high" and 0.45 "medium". A
  // row of zeros is still a prediction, "sell" at 0. With four values the largest stands fourth
  // and gives "hold", and no class probabilities are reported.
  const Case cases[] = {
      {{0.3, 0.7}, "buy", 0.7, "high", ClassProbabilities{0.3, 0.0, 0.7}},
      {{0.2, 0.5, 0.3}, "hold", 0.5, "medium", ClassProbabilities{0.2, 0.5, 0.3}},
      {{0.4, 0.2, 0.4}, "sell", 0.4, "low", ClassProbabilities{0.4, 0.2, 0.4}},
      {{0.2, 0.25, 0.55}, "buy", 0.55, "high", ClassProbabilities{0.2, 0.25, 0.55}},
      {{0.45, 0.3, 0.25}, "sell", 0.45, "medium", ClassProbabilities{0.45, 0.3, 0.25}},
      {{0.0, 0.0, 0.0}, "sell", 0.0, "low", ClassProbabilities{0, 0, 0}},
      {{0.1, 0.2, 0.3, 0.4}, "hold", 0.4, "low", std::nullopt},
  };
  for (const auto& c : cases) {
    FakeModels fm;
    fm.add("EURUSD_all.lgb.txt", answering(c.proba));
    auto m = fm.manager(false);
    CapturedLog log;
    // The bars are in a trend, but the manager is built with regime models off, so the "all" model
    // answers while the regime is still worked out.
    const auto p = m->predict("eurusd", bars_in_regime("trend"));
    ASSERT_FALSE(p.is_refusal()) << *p.details.error;
    EXPECT_EQ(p.signal, c.signal);
    EXPECT_DOUBLE_EQ(p.confidence, c.confidence);
    const auto& d = *p.details.single;
    EXPECT_EQ(d.confidence_level, c.level);
    EXPECT_EQ(d.pair, "EURUSD");
    EXPECT_EQ(d.model_used, "all");
    EXPECT_EQ(d.regime, "trend") << "the regime is reported even when regime models are off";
    EXPECT_EQ(d.features_calculated, 3);
    EXPECT_EQ(d.probabilities.has_value(), c.probabilities.has_value());
    if (c.probabilities) {
      EXPECT_EQ(d.probabilities->to_json(), c.probabilities->to_json());
    }
    // Compared with a condition, so the warning must appear for the row of zeros and must be
    // absent for the others.
    EXPECT_EQ(log.mentions("[ML] EURUSD: Invalid confidence 0.0 from predict_proba: [0.0, 0.0, 0.0]"), c.confidence == 0.0);
    EXPECT_EQ(m->prediction_history("EURUSD").size(), 1u);
  }
}

TEST(Predict, WalksTheFallbackChainFromTheRegimeModel) {
  FakeModels fm;
  fm.add("EURUSD_range.lgb.txt", answering({0.1, 0.1, 0.8}));
  fm.add("GBPUSD_volatility.lgb.txt", answering({0.8, 0.1, 0.1}));
  fm.add("GBPUSD_trend.lgb.txt", answering({0.1, 0.8, 0.1}));
  auto m = fm.manager();
  CapturedLog log;
  auto p = m->predict("EURUSD", bars_in_regime("trend"));
  EXPECT_EQ(p.details.single->model_used, "range");
  // The regime asks for "trend", which EURUSD does not have, so the chain goes on to the one type
  // that exists.
  EXPECT_TRUE(log.contains("[ML] EURUSD trend not available, using range"));
  EXPECT_EQ(fm.reader.reads("EURUSD_range.lgb.txt"), 1);

  // GBPUSD has no "all" model, so the regime's own choice is missing and the order of the chain
  // decides between the other two.
  p = m->predict("GBPUSD", bars_in_regime("all"));
  EXPECT_EQ(p.details.single->model_used, "volatility") << "volatility comes first in the chain";
  p = m->predict("GBPUSD", bars_in_regime("trend"));
  // The regime's own model is tried before the chain, which is why "volatility" does not win here.
  EXPECT_EQ(p.details.single->model_used, "trend");
  EXPECT_EQ(p.signal, "hold");
}

TEST(Predict, AClassifierThatFailsIsARefusalWithItsContext) {
  FakeModels fm;
  fm.add("EURUSD_all.lgb.txt", std::make_shared<FakeModel>("lightgbm", FeatureNames{"rsi"}, 3,
                                                            [](const auto&) -> std::vector<double> {
                                                              throw std::runtime_error("tree walk failed");
                                                            }));
  // This model would answer, yet it is not used: the chain replaces models that cannot be loaded,
  // not one that fails while predicting.
  fm.add("EURUSD_trend.lgb.txt", answering({0.2, 0.2, 0.6}));
  auto m = fm.manager(false);
  CapturedLog log;
  const auto p = m->predict("EURUSD", bars_in_regime("all"));
  EXPECT_EQ(p.details.error, "Prediction failed: tree walk failed");
  // The complete list of error lines is compared in order, so the context lines must follow the
  // exception.
  EXPECT_EQ(log.texts(spdlog::level::err),
            (std::vector<std::string>{"[ML] EURUSD: CRITICAL - Prediction exception: tree walk failed",
                                      "[ML] EURUSD: Traceback:\nstd::runtime_error: tree walk failed",
                                      "[ML] EURUSD: Model type: LGBMClassifier, model_type_used: all",
                                      "[ML] EURUSD: Input shape: (1, 1)", "[ML] EURUSD: Input columns: ['rsi']"}));
  EXPECT_TRUE(m->prediction_history("EURUSD").empty());

  // Scoring every type keeps the ones that answer.
  FakeModels all;
  all.add("EURUSD_all.lgb.txt", answering({0.3, 0.7}));
  all.add("EURUSD_range.lgb.txt", answering({0.6, 0.3, 0.1}));
  all.add("EURUSD_trend.lgb.txt", std::make_shared<FakeModel>("lightgbm", FeatureNames{"rsi", "adx", "atr"}, 3,
                                                               [](const auto&) -> std::vector<double> {
                                                                 throw std::runtime_error("bad");
                                                               }));
  auto m2 = all.manager(false);
  // The last argument asks for the scores of every type beside the prediction itself.
  const auto q = m2->predict("EURUSD", bars_in_regime("all"), true);
  const auto& scores = *q.details.single->all_model_predictions;
  // The trend model throws and is left out, without spoiling the prediction or the other two
  // scores.
  ASSERT_EQ(scores.size(), 2u);
  EXPECT_EQ(scores.at("range").signal, "sell");
  EXPECT_EQ(scores.at("all").probabilities.to_json(), (ClassProbabilities{0.3, 0.0, 0.7}.to_json()));
  // The map keeps the order of scoring. Sorted by name, "all" would stand first.
  EXPECT_EQ(scores.begin()->first, "range");
}

// ---- the feature row ------------------------------------------------------

TEST(FeatureRow, FollowsOneOrderRuleForEveryPrediction) {
  const auto& bars = bars_in_regime("all");
  const auto f = features_of(bars);
  // Models are fed from the newest row, so the last value of each column is what is expected.
  auto last = [&](const char* name) { return f.get(name).back(); };

  // A cached order wins over the names the classifier carries; a name the
  // table has only as a bridged column is found; a missing one is 0.0.
  FakeModels fm;
  auto model = answering({0.1, 0.1, 0.8});
  ModelFileContent wrapped;
  wrapped.model = std::make_shared<BoostedClassifier>(model);
  wrapped.wrapped = true;
  // The order has three names like the model has features, but two of them are not the model's
  // own: one exists only as a bridged column and one nowhere.
  wrapped.feature_names = FeatureNames{"adx_14", "not_a_feature", "rsi"};
  fm.add("EURUSD_all.model.json", wrapped);
  auto m = fm.manager(false);
  CapturedLog log;
  const auto p = m->predict("EURUSD", bars);
  // "adx_14" is given the table's "adx", the unknown name becomes 0.0, and each keeps its place.
  // Leaving out the missing value would shift "rsi" onto another feature.
  EXPECT_EQ(model->last_row(), (std::vector<double>{last("adx"), 0.0, last("rsi")}));
  // The missing feature is counted too: this is the length of the row, not the number of values
  // found.
  EXPECT_EQ(p.details.single->features_calculated, 3);
  EXPECT_TRUE(log.contains("[ML] EURUSD: Using cached features (3 features)"));
  EXPECT_TRUE(log.contains("[ML] EURUSD: 1/3 expected features MISSING - filling with 0.0: ['not_a_feature']"));

  // The ensemble feeds the same row to the same model.
  m->get_ensemble_prediction("EURUSD", bars);
  // The model keeps each row it is given, so two entries show that the ensemble asked it again and
  // the rows can be compared.
  EXPECT_EQ(model->rows().size(), 2u);
  EXPECT_EQ(model->rows()[1], model->rows()[0]);
}

TEST(FeatureRow, FallsBackToTheCatalogueAndZeroesMissingValues) {
  // A model without names gets the 106 catalogue features; the nine
  // multi-timeframe ones are never computed, a value still warming up is
  // missing: both reach the model as 0.0.
  FakeModels fm;
  auto model = FakeModel::unnamed("lightgbm", 106, {0.2, 0.2, 0.6});
  fm.add("EURUSD_all.lgb.txt", model);
  auto m = fm.manager(false);
  const auto bars = bar_slice(400, 150);  // too short for the 200-bar average
  CapturedLog log;
  m->predict("EURUSD", bars);
  EXPECT_TRUE(log.contains("[ML] EURUSD: No model feature names found, using ML_FEATURES_V2 (106 features) - may cause shape mismatch!"));
  // The nine missing are the multi-timeframe names. Only the first five are listed, then "...";
  // columns that exist but hold NaN are not counted here.
  EXPECT_TRUE(log.contains("[ML] EURUSD: 9/106 expected features MISSING - filling with 0.0: ['H1_trend', 'H1_roc', 'H1_position', 'H4_trend', 'H4_roc']..."));
  const auto row = model->last_row();
  ASSERT_EQ(row.size(), 106u);
  const auto f = features_of(bars);
  for (std::size_t i = 0; i < 106; ++i) {
    const std::string name(ML_FEATURES_V2[i]);
    // Works out each value afresh from the feature table: the newest one if the column exists and
    // is finite, otherwise 0.0.
    const double want = f.has(name) && std::isfinite(f.get(name).back()) ? f.get(name).back() : 0.0;
    EXPECT_EQ(row[i], want) << name;
  }
  // With 150 bars the 200-bar average has no value yet, which proves that the loop above did meet
  // a NaN turned into 0.0.
  EXPECT_TRUE(std::isnan(f.get("sma_200").back()));

  // Exactly five missing names are listed without "...".
  FakeModels five;
  five.add("EURUSD_all.lgb.txt", std::make_shared<FakeModel>(
                                     "lightgbm", FeatureNames{"rsi", "m1", "m2", "m3", "m4", "m5"}, std::vector<double>{1, 0, 0}));
  CapturedLog log5;
  five.manager(false)->predict("EURUSD", bars);
  EXPECT_TRUE(log5.contains("[ML] EURUSD: 5/6 expected features MISSING - filling with 0.0: ['m1', 'm2', 'm3', 'm4', 'm5']"));
}

// ---- ensemble prediction ---------------------------------------------------------

struct Blend {
  const char* regime;
  std::map<std::string, std::vector<double>> answers;  // model type -> probabilities
  // In the order sell, hold, buy, after the division by the weights of the members that answered.
  std::vector<double> probabilities;
  const char* signal;
  const char* level;
  // The weights as the regime's row gives them, before that division.
  std::map<std::string, double> weights;
};

TEST(EnsemblePrediction, BlendsTheRegimeRowOverTheMembersThatAnswer) {
  // First case: sell is 0.15*0.2 + 0.40*0.1 + 0.45*0.6 = 0.34. Second: without volatility the
  // weights add up to 0.60, so sell is (0.03 + 0.27) / 0.60 = 0.50. With only an "all" model, none
  // of the weighted types is there and it answers alone with weight 1.0. In the last case sell and
  // buy tie at 0.45 and sell is taken.
  const Blend cases[] = {
      {"trend", {{"trend", {0.2, 0.3, 0.5}}, {"volatility", {0.1, 0.2, 0.7}}, {"range", {0.6, 0.3, 0.1}}},
       {0.34, 0.26, 0.40}, "buy", "low", {{"trend", 0.15}, {"volatility", 0.40}, {"range", 0.45}}},
      {"trend", {{"trend", {0.2, 0.3, 0.5}}, {"range", {0.6, 0.3, 0.1}}},
       {0.50, 0.30, 0.20}, "sell", "medium", {{"trend", 0.15}, {"range", 0.45}}},
      {"range", {{"volatility", {0.1, 0.2, 0.7}}}, {0.1, 0.2, 0.7}, "buy", "high", {{"volatility", 0.35}}},
      {"all", {{"trend", {0.3, 0.7}}, {"range", {0.3, 0.7}}, {"volatility", {0.3, 0.7}}},
       {0.3, 0.0, 0.7}, "buy", "high", {{"trend", 0.10}, {"range", 0.45}, {"volatility", 0.45}}},
      {"range", {{"all", {0.1, 0.2, 0.7}}}, {0.1, 0.2, 0.7}, "buy", "high", {{"all", 1.0}}},
      {"all", {{"range", {0.45, 0.1, 0.45}}}, {0.45, 0.1, 0.45}, "sell", "medium", {{"range", 0.45}}},
  };
  for (const auto& c : cases) {
    FakeModels fm;
    for (const auto& [type, p] : c.answers) fm.add("EURUSD_" + type + ".lgb.txt", answering(p));
    auto m = fm.manager();
    const auto p = m->get_ensemble_prediction("eurusd..", bars_in_regime(c.regime));
    ASSERT_FALSE(p.is_refusal());
    const auto& d = *p.details.ensemble;
    SCOPED_TRACE(std::string(c.regime) + " with " + std::to_string(c.answers.size()) + " models");
    EXPECT_EQ(d.pair, "EURUSD");
    EXPECT_EQ(d.regime, c.regime);
    // A small tolerance is needed because weighted sums in floating point need not hit the decimal
    // value exactly.
    EXPECT_NEAR(d.ensemble_probabilities.sell, c.probabilities[0], 1e-12);
    EXPECT_NEAR(d.ensemble_probabilities.hold, c.probabilities[1], 1e-12);
    EXPECT_NEAR(d.ensemble_probabilities.buy, c.probabilities[2], 1e-12);
    EXPECT_EQ(p.signal, c.signal);
    EXPECT_EQ(d.confidence_level, c.level);
    // The sizes must agree as well, or a member that should not have voted would go unnoticed by
    // the loop below.
    ASSERT_EQ(d.model_predictions.size(), c.weights.size());
    for (const auto& [type, w] : c.weights) EXPECT_EQ(d.model_predictions.at(type).weight, w) << type;
    const auto history = m->prediction_history("EURUSD");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].regime, c.regime);
    // The vote is recorded once and names no model, since no single one gave the answer.
    EXPECT_FALSE(history[0].model_used.has_value());
  }
}

TEST(EnsemblePrediction, KeepsMembersApartAndRefusesWhenNoneAnswers) {
  FakeModels fm;
  fm.add("EURUSD_trend.lgb.txt", answering({0.2, 0.3, 0.5}));
  fm.add("EURUSD_range.lgb.txt", std::make_shared<FakeModel>("lightgbm", FeatureNames{"rsi"}, 3,
                                                              [](const auto&) -> std::vector<double> {
                                                                throw std::runtime_error("no tree");
                                                              }));
  auto m = fm.manager();
  CapturedLog log;
  const auto p = m->get_ensemble_prediction("EURUSD", bars_in_regime("trend"));
  EXPECT_TRUE(log.contains("[ML] EURUSD: range ensemble prediction failed: no tree"));
  // The trend weight is 0.15, so buy is 0.15*0.5 / 0.15 = 0.5. Without the division it would be
  // 0.075.
  EXPECT_NEAR(p.confidence, 0.5, 1e-12) << "normalised over the trend model's weight only";
  EXPECT_EQ(p.details.ensemble->model_predictions.size(), 1u);

  FakeModels none;
  none.add("EURUSD_volatility.lgb.txt", answering({0.5, 0.5}, "lightgbm"));
  // The file stays in the catalogue but can no longer be read, so the pair has models and still
  // nobody to vote.
  none.reader.fail("EURUSD_volatility.lgb.txt", "broken file");
  auto m2 = none.manager();
  const auto r = m2->get_ensemble_prediction("EURUSD", bars_in_regime("range"));
  EXPECT_EQ(r.signal, "hold");
  EXPECT_EQ(r.confidence, 0.0);
  EXPECT_EQ(r.details.to_json(), (OrderedJson{{"error", "No valid model predictions"}}));
  EXPECT_TRUE(m2->prediction_history("EURUSD").empty());

  // A failing feature computation reaches the caller.
  RatesFrame no_close = bar_slice(300, 300);
  no_close.drop("close");
  // Here the exception is passed on, whereas predict turns the same missing column into a refusal.
  // Callers of the ensemble have to be ready for it.
  EXPECT_THROW(m->get_ensemble_prediction("EURUSD", no_close), std::invalid_argument);
  // A pair without any model file is refused before its features are
  // computed: the same frame costs it nothing and throws nothing.
  const auto unmodelled = m->get_ensemble_prediction("GBPUSD", no_close);
  EXPECT_EQ(unmodelled.details.to_json(), (OrderedJson{{"error", "No valid model predictions"}}));
  EXPECT_TRUE(m->prediction_history("GBPUSD").empty());
  // The signal generator asks for that answer first and builds no candle
  // table for it; a pair with models has no answer without its bars.
  const auto without_bars = m->ensemble_answer_without_bars("GBPUSD");
  ASSERT_TRUE(without_bars);
  EXPECT_EQ(without_bars->signal, "hold");
  EXPECT_EQ(without_bars->details.to_json(), unmodelled.details.to_json());
  // No value means that the question cannot be settled without bars, not that the pair is refused.
  EXPECT_FALSE(m->ensemble_answer_without_bars("EURUSD"));
}

// In a scan shared by several accounts, bars identical to bars featured
// before get the same features; bars that differ in any value, even only in
// the newest close, get features of their own.
TEST(EnsemblePrediction, ASharedScanReusesTheFeaturesOfIdenticalBarsOnly) {
  FakeModels fm;
  auto trend = answering({0.2, 0.3, 0.5});
  fm.add("EURUSD_trend.lgb.txt", trend);
  fm.add("EURUSD_all.lgb.txt", answering({0.2, 0.3, 0.5}));
  auto m = fm.manager();
  const RatesFrame& a = bars_in_regime("trend");
  RatesFrame b = a;
  b.get("close").back() += 0.0004;
  // The raised close may pass the old high, so the high is lifted with it to keep the bar
  // consistent.
  b.get("high").back() = std::max(b.get("high").back(), b.get("close").back());
  // What each bar table's features are, outside any shared scan.
  m->get_ensemble_prediction("EURUSD", a);
  const auto row_a = trend->last_row();
  m->get_ensemble_prediction("EURUSD", b);
  const auto row_b = trend->last_row();
  // The two rows must differ, or features reused for the wrong bars could not be noticed below.
  ASSERT_NE(row_a, row_b);

  {
    ModelManagerV2::SharedFeatures shared(*m);
    // The tables alternate, so each is asked for again after the other. Keeping the first features
    // for the pair, whatever the bars, would fail at the second step.
    const RatesFrame* const order[] = {&a, &b, &a, &b};
    for (const RatesFrame* bars : order) {
      m->get_ensemble_prediction("EURUSD", *bars);
      EXPECT_EQ(trend->last_row(), bars == &a ? row_a : row_b);
    }
  }
  // With the model files checked for the scan as well, the answer itself is
  // shared: the model is asked once for each set of bars, and every call is
  // still recorded.
  ModelManagerV2::FileCheck files(*m);
  ModelManagerV2::SharedFeatures shared(*m);
  // Both counts are taken here because the calls above have already added to them.
  const std::size_t asked = trend->rows().size(), recorded = m->prediction_history("EURUSD").size();
  const auto first_a = m->get_ensemble_prediction("EURUSD", a);
  const auto first_b = m->get_ensemble_prediction("EURUSD", b);
  EXPECT_EQ(m->get_ensemble_prediction("EURUSD", a).details.to_json(), first_a.details.to_json());
  EXPECT_EQ(m->get_ensemble_prediction("EURUSD", b).details.to_json(), first_b.details.to_json());
  // Four calls, but only two new rows: the second answers for "a" and "b" come from memory.
  EXPECT_EQ(trend->rows().size(), asked + 2);
  // The history grows by four, so a shared answer still counts as a prediction for the caller that
  // asked.
  EXPECT_EQ(m->prediction_history("EURUSD").size(), recorded + 4);
}

// ---- filtered signal ----------------------------------------------------------------

TEST(FilteredSignal, WithholdsWeakInconsistentAndHoldSignals) {
  FakeModels fm;
  std::vector<double> answer = {0.2, 0.3, 0.5};
  fm.add("EURUSD_all.lgb.txt", std::make_shared<FakeModel>("lightgbm", FeatureNames{"rsi"}, 3,
                                                            [&answer](const auto&) { return answer; }));
  auto m = fm.manager();
  const auto& bars = bars_in_regime("all");
  // Each call also adds its signal to the history, so the consistency checks below depend on the
  // order of all the calls before them.
  auto filtered = [&](std::vector<double> p, bool high = false, int consistency = 0) {
    answer = std::move(p);
    return m->get_filtered_signal("EURUSD", bars, high, consistency);
  };

  auto r = filtered({0.2, 0.38, 0.42});
  EXPECT_FALSE(r.signal.has_value());
  EXPECT_DOUBLE_EQ(r.confidence, 0.42) << "the confidence is kept";
  EXPECT_EQ(r.details.filtered_reason, "Confidence 0.42 < threshold 0.45");
  // The same 0.50 that passes the normal threshold of 0.45 is below the one for high confidence,
  // 0.55.
  EXPECT_EQ(filtered({0.2, 0.3, 0.5}, true).details.filtered_reason, "Confidence 0.50 < threshold 0.55");
  r = filtered({0.2, 0.35, 0.45});
  EXPECT_EQ(r.signal, "buy") << "a confidence equal to the threshold passes";
  EXPECT_FALSE(r.details.filtered_reason.has_value());
  // A consistency below zero switches the check off, as zero does.
  EXPECT_EQ(filtered({0.2, 0.3, 0.5}, false, -1).signal, "buy");
  // 0.6 passes the confidence filter, so it is the hold itself that is withheld.
  EXPECT_EQ(filtered({0.1, 0.6, 0.3}).details.filtered_reason, "Hold signal");

  EXPECT_EQ(filtered({0.6, 0.3, 0.1}).signal, "sell");
  // The newest two signals are compared, the present one included: the sell of the call before and
  // this buy.
  EXPECT_EQ(filtered({0.1, 0.3, 0.6}, false, 2).details.filtered_reason, "Inconsistent signals: ['sell', 'buy']");
  // The withheld buy was recorded all the same, so the last two are now both buys and the same
  // request passes.
  EXPECT_EQ(filtered({0.1, 0.3, 0.6}, false, 2).signal, "buy");
  // Far fewer than 101 predictions have been made, and too short a history withholds the signal
  // instead of letting it through.
  EXPECT_EQ(filtered({0.1, 0.3, 0.6}, false, 101).details.filtered_reason,
            "Not enough history for consistency check");
  // A hold in the history breaks agreement like any other signal.
  filtered({0.1, 0.6, 0.3});
  EXPECT_EQ(filtered({0.1, 0.3, 0.6}, false, 2).details.filtered_reason, "Inconsistent signals: ['hold', 'buy']");

  FakeModels fresh;
  fresh.add("EURUSD_all.lgb.txt", answering({0.1, 0.3, 0.6}));
  auto m2 = fresh.manager();
  EXPECT_EQ(m2->get_filtered_signal("EURUSD", bars, false, 3).details.filtered_reason,
            "Not enough history for consistency check");
  // The signal was withheld, but the prediction behind it is in the history and counts towards the
  // next check.
  EXPECT_EQ(m2->prediction_history("EURUSD").size(), 1u);

  // A refusal is withheld by the confidence filter and keeps its error.
  const auto refused = m2->get_filtered_signal("GBPUSD", bars);
  EXPECT_EQ(refused.details.to_json(),
            (OrderedJson{{"error", "No valid model predictions"}, {"filtered_reason", "Confidence 0.00 < threshold 0.45"}}));
}

// ---- end to end ---------------------------------------------------------------------

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock is set to a fixed moment before the broker is made, so the simulated bars do not
    // depend on when the test runs.
    common::set_time_source(std::make_shared<common::ManualTimeSource>(common::from_seconds(1718712000.0)));
    mt5::SimulatorOptions opt;
    opt.use_secret_store = false;
    broker_ = std::make_shared<mt5::SimulatedBroker>(opt);
    mt5::SimulatedTerminal term(broker_);
    ASSERT_TRUE(term.initialize());
    for (const char* pair : {"EURUSD", "USDJPY"}) {
      const auto rates = term.copy_rates_from_pos(pair, mt5::TIMEFRAME_M15, 0, 500);
      // A failed check in SetUp keeps the test body from running, so the tests can rely on 500
      // bars for both pairs.
      ASSERT_TRUE(rates && rates->size() == 500);
      TimeIndex t;
      Column o, h, l, c, v, s;
      for (const auto& r : *rates) {
        t.push_back(r.time);
        o.push_back(r.open);
        h.push_back(r.high);
        l.push_back(r.low);
        c.push_back(r.close);
        // The volume is a whole number at the terminal, while the columns of the frame hold
        // doubles.
        v.push_back(static_cast<double>(r.tick_volume));
        s.push_back(r.spread);
      }
      bars_[pair] = make_rates_frame(t, o, h, l, c, v, s);
    }
  }
  // The time source is shared by the whole process; left in place, the manual clock would reach
  // the tests that follow.
  void TearDown() override { common::set_time_source(nullptr); }

  std::shared_ptr<mt5::SimulatedBroker> broker_;
  std::map<std::string, RatesFrame> bars_;
};

TEST_F(EndToEnd, FixtureModelsVoteOnSimulatedBars) {
  const auto& bars = bars_["EURUSD"];
  ModelManagerV2 m(TempDir::models_fixture());
  const auto p = m.get_ensemble_prediction("EURUSD", bars);
  ASSERT_FALSE(p.is_refusal()) << *p.details.error;

  // The same vote worked out directly from the model files.
  const auto f = features_of(bars);
  std::vector<double> row;
  for (auto name : ML_FEATURES_V2) {
    const std::string n(name);
    const double v = f.has(n) ? f.get(n).back() : 0.0;
    // The same rule as for every model's row: a missing or non-finite value becomes 0.0.
    row.push_back(std::isfinite(v) ? v : 0.0);
  }
  const auto dir = TempDir::models_fixture();
  const auto lgb = gbdt::load_model(dir / "EURUSD_all.lgb.txt")->predict_proba(row);
  const auto xgb = gbdt::load_model(dir / "EURUSD_range_v2.xgb.json")->predict_proba(row);
  const auto bin = gbdt::load_model(dir / "members/lgbm_binary.lgb.txt")->predict_proba(row);
  // Rebuilds what each catalogued model answers: trend is the 0.6 and 0.4 blend of the two files,
  // range the XGBoost file alone, and volatility the two-class model with hold set to 0.
  std::map<std::string, std::vector<double>> answer = {
      {"trend", {0.6 * lgb[0] + 0.4 * xgb[0], 0.6 * lgb[1] + 0.4 * xgb[1], 0.6 * lgb[2] + 0.4 * xgb[2]}},
      {"range", xgb},
      {"volatility", {bin[0], 0.0, bin[1]}}};
  const std::string regime = ModelManagerV2::get_market_regime(f);
  std::vector<double> blend(3, 0.0);
  // There is no division by the sum of weights. That matches the manager only because all three
  // types answer and the row adds up to 1, as 0.15 + 0.40 + 0.45 does for trend.
  for (const auto& w : regime_ensemble_weights(regime))
    for (int i = 0; i < 3; ++i) blend[i] += w.weight * answer[std::string(w.model_type)][i];
  const auto& d = *p.details.ensemble;
  EXPECT_EQ(d.regime, regime);
  EXPECT_EQ(d.model_predictions.size(), 3u);
  EXPECT_NEAR(d.ensemble_probabilities.sell, blend[0], 1e-12);
  EXPECT_NEAR(d.ensemble_probabilities.hold, blend[1], 1e-12);
  EXPECT_NEAR(d.ensemble_probabilities.buy, blend[2], 1e-12);
  EXPECT_NEAR(p.confidence, *std::max_element(blend.begin(), blend.end()), 1e-12);

  // The single-model prediction answers from the regime's model.
  const auto single = m.predict("EURUSD", bars);
  ASSERT_FALSE(single.is_refusal()) << *single.details.error;
  // EURUSD has a model for each regime, so the fallback chain is not needed and the regime names
  // the model.
  EXPECT_EQ(single.details.single->model_used, regime == "all" ? "all" : regime);
  // The ensemble vote and the single prediction share one history, which is found under the
  // lower-case name too.
  EXPECT_EQ(m.get_prediction_stats("eurusd").total_predictions, 2u);

  // The malformed USDJPY trend model is reported and skipped; its "all"
  // model answers alone.
  CapturedLog log;
  const auto jpy = m.get_ensemble_prediction("USDJPY", bars_["USDJPY"]);
  EXPECT_TRUE(log.mentions("[ModelManager] Failed to load USDJPY trend model"));
  ASSERT_FALSE(jpy.is_refusal());
  EXPECT_EQ(jpy.details.ensemble->model_predictions.size(), 1u);
  EXPECT_EQ(jpy.details.ensemble->model_predictions.begin()->first, "all");
  // USDJPY has none of the weighted types left, so "all" stands in with full weight.
  EXPECT_EQ(jpy.details.ensemble->model_predictions.begin()->second.weight, 1.0);
}

TEST_F(EndToEnd, QuickPredictionUsesAManagerOfItsOwn) {
  const auto& bars = bars_["EURUSD"];
  const auto dir = TempDir::models_fixture();
  const auto quick = model_manager_v2::get_ml_prediction("EURUSD", bars, dir, false);
  ModelManagerV2 m(dir);
  const auto direct = m.predict("EURUSD", bars);
  EXPECT_EQ(quick.signal, direct.signal);
  // Exact equality is right here: both managers read the same files and feed them the same bars.
  EXPECT_EQ(quick.confidence, direct.confidence);
  auto a = quick.details.to_json(), b = direct.details.to_json();
  // The timestamp says when a prediction was made, not what it was, so it is left out of the
  // comparison.
  a.erase("timestamp");
  b.erase("timestamp");
  EXPECT_EQ(a, b);
  // Without the last argument the quick call takes the ensemble; the false above chose the single
  // model.
  EXPECT_EQ(model_manager_v2::get_ml_prediction("EURUSD", bars, dir).confidence, m.get_ensemble_prediction("EURUSD", bars).confidence);
}

// A signal's reason lists the details as their map prints: the texts made
// without the map are the map's, key for key, for every shape of details.
TEST(MLDetailsText, ReasonPartsAreTheMapAsStrPrintsIt) {
  const double nan = std::nan("");
  PredictionDetails single;
  single.pair = "EURUSD";
  single.timestamp = "2024-07-02T10:15:00.000001";
  single.model_used = "trend";
  single.probabilities = ClassProbabilities{0.1, 0.2, 0.7};
  single.confidence_level = "high";
  single.features_calculated = 42;
  NamedMap<ModelTypePrediction> all;
  all["trend"] = {"buy", 0.7, {0.1, 0.2, 0.7}};
  // Values that are awkward to print: a quote inside a string, NaN, a small exponent, a double
  // that needs 17 digits and a negative zero. Both ways of making the text must write them alike.
  all["range"] = {"it's", nan, {1e-05, 0.30000000000000004, -0.0}};
  EnsembleDetails ensemble;
  ensemble.pair = "GBPUSD";
  ensemble.regime = "range";
  ensemble.ensemble_probabilities = {0.25, 0.5, 0.25};
  ensemble.model_predictions["range"] = {"hold", 0.5, 0.6};
  ensemble.model_predictions["all"] = {"sell", 1.0 / 3.0, 0.4};
  ensemble.confidence_level = "medium";

  std::vector<MLDetails> cases(6);
  cases[0].error = "No valid model predictions";
  cases[1].single = single;  // regime unknown, no all-model scoring
  cases[2].single = single;
  cases[2].single->probabilities.reset();
  // With the optional fields empty, this case checks how absent values print or drop out, together
  // with the scores of every type.
  cases[2].single->model_used.reset();
  cases[2].single->all_model_predictions = all;
  cases[3].ensemble = ensemble;
  cases[4].ensemble = ensemble;
  cases[4].ensemble->model_predictions = {};
  cases[5].single = single;  // both: the ensemble's keys replace the single's in place
  cases[5].single->regime = "trend";
  cases[5].ensemble = ensemble;
  cases[5].filtered_reason = "Confidence 0.40 < threshold 0.60";
  cases[5].note = "Already in position";
  cases[5].close_reason = "Strong \"opposing\" signal";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<std::string> from_map;
    const OrderedJson map = cases[i].to_json();
    // A float at the top level is written with three decimals; everything else, floats inside
    // nested maps included, goes through py_str. The order of the map is kept, so the parts must
    // come in the same order.
    for (const auto& [key, value] : map.items())
      from_map.push_back(key + ": " +
                         (value.is_number_float() ? common::format_fixed(value.get<double>(), 3) : common::py_str(value)));
    EXPECT_EQ(cases[i].reason_parts(), from_map) << "case " << i;
  }
  // One text is spelled out in full. The loop only compares two ways of printing with each other,
  // and a change common to both would pass it.
  EXPECT_EQ(cases[3].reason_parts()[2], "ensemble_probabilities: {'sell': 0.25, 'hold': 0.5, 'buy': 0.25}");
}

}  // namespace
}  // namespace corvantis::trading::ml

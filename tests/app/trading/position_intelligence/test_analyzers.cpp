// The five position analyzers: recovery probability, capital efficiency,
// regime, multi-timeframe swing structure and technical sentiment.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/trading/captured_log.h"
#include "pic_test_support.h"
#include "app/common/pytext.h"
#include "app/common/time.h"
#include "app/trading/position_intelligence/capital_efficiency.h"
#include "app/trading/position_intelligence/ml_validator.h"
#include "app/trading/position_intelligence/multi_timeframe_analyzer.h"
#include "app/trading/position_intelligence/recovery_calculator.h"
#include "app/trading/position_intelligence/regime_detector.h"

using namespace corvantis;
using testsupport::at_utc;

namespace {
// Fixes the default spread at 2, which the worked swing numbers below rely on. The call must stay
// qualified: an unqualified `bars` in here would find this function again and recurse without end.
trading::position_intelligence::OhlcSeries bars(const std::vector<double>& closes, double spread = 2) {
  return testsupport::bars(closes, spread);
}
}  // namespace
using namespace corvantis::trading::position_intelligence;

namespace {

// Installs a clock that moves when a test advances it, so a time stored during a calculation can
// be compared for equality with `common::now()` afterwards. With a running clock the two reads
// would differ.
class ManualClock : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<common::ManualTimeSource>(at_utc(2026, 3, 2, 12));
    common::set_time_source(clock_);
  }
  // The time source is set for the whole program, not for one test, so it is taken out again here
  // to keep the fixed time from reaching later tests.
  void TearDown() override { common::set_time_source(nullptr); }
  std::shared_ptr<common::ManualTimeSource> clock_;
};

// ---------------------------------------------------------------- recovery

using RecoveryTest = ManualClock;

// With default factors the breakdown adds up as 0.3 * 1.0 + 0.15 = 0.45, with the volatility, ML
// and attempt terms at zero. The log capture is created before the calculation so that the debug
// line falls inside it.
TEST_F(RecoveryTest, DefaultsAtTheStartOfALossGiveTheWorkedBreakdownAndDebugLine) {
  testsupport::CapturedLog log;
  RecoveryProbabilityCalculator calc;
  auto [p, b] = calc.compute_recovery_probability(RecoveryFactors{});
  EXPECT_NEAR(p, 0.45, 1e-12);
  // The whole text is compared, so key order, quoting and number formatting are part of the
  // contract, and the log check below reuses the same text.
  EXPECT_EQ(b.to_text(),
            "{'time_decay': 0.3, 'alignment_penalty': 1.0, 'support_bonus': 0.15, 'volatility_penalty': 0.0, "
            "'ml_bonus': 0.0, 'attempt_penalty': 0.0, 'final_probability': 0.45}");
  EXPECT_TRUE(log.contains("Recovery probability: " + b.to_text()));
  // ASSERT rather than EXPECT, since the next line dereferences the optional and must not run when
  // it is empty.
  ASSERT_TRUE(calc.last_computed_time());
  EXPECT_EQ(*calc.last_computed_time(), common::now());
  // Moving the clock between the two calculations is what proves that the second one replaces the
  // stored time; without it the old value would pass as well.
  clock_->advance(std::chrono::seconds(5));
  RecoveryFactors f;
  f.recovery_attempts = 1;
  calc.compute_recovery_probability(f);
  EXPECT_EQ(calc.last_computed_factors()->recovery_attempts, 1);
  EXPECT_EQ(*calc.last_computed_time(), common::now());
}

// The values fit a bell in x = t / limit, 0.65 * exp(-(x - 0.4)^2 / 0.0288). It peaks at 720 /
// 1800 = 0.4 and is symmetric, so 540 and 900 both give 0.459. A floor of 0.1 holds at 1242 (x =
// 0.69) and is gone at 1260 (x = 0.7), where the bare bell gives 0.029. A time of exactly 0 is a
// special case with 0.3.
TEST(Recovery, TimeDecayFollowsTheBellWithItsFloorAndItsDropAtSeventyPerCent) {
  struct Case {
    double t, decay3;
  } cases[] = {{0, 0.3},     {0.001, 0.1}, {360, 0.162}, {540, 0.459}, {720, 0.65}, {900, 0.459},
               {1080, 0.162}, {1242, 0.1}, {1260, 0.029}, {1440, 0.003}, {1800, 0.0}, {5000, 0.0}};
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(common::py_round(RecoveryProbabilityCalculator::_compute_time_decay(c.t, 1800), 3), c.decay3)
        << "t=" << c.t;
  // A limit of zero or below gives 0.0, so there is no division by it.
  EXPECT_EQ(RecoveryProbabilityCalculator::_compute_time_decay(5, 0), 0.0);
  EXPECT_EQ(RecoveryProbabilityCalculator::_compute_time_decay(5, -10), 0.0);
}

// Starts from the default 0.45 and changes one factor at a time, so a wrong result points at a
// single term.
TEST(Recovery, ProbabilityCompositionAndItsLimits) {
  RecoveryProbabilityCalculator calc;
  // Builds fresh factors for each call, so a setting from one case cannot leak into the next.
  auto prob = [&](auto set) {
    RecoveryFactors f;
    set(f);
    return calc.compute_recovery_probability(f);
  };
  // In these four cases the result is the time decay plus the unchanged support bonus of 0.15: 0.1
  // + 0.15, 0.65 + 0.15, about 0.029 + 0.15, and 0 + 0.15. The third has a wider tolerance because
  // its decay is written rounded.
  EXPECT_NEAR(prob([](RecoveryFactors& f) { f.time_in_negative_seconds = 1; }).first, 0.25, 1e-12);
  EXPECT_NEAR(prob([](RecoveryFactors& f) { f.time_in_negative_seconds = 720; }).first, 0.8, 1e-12);
  EXPECT_NEAR(prob([](RecoveryFactors& f) { f.time_in_negative_seconds = 1260; }).first, 0.179, 1e-3);
  EXPECT_NEAR(prob([](RecoveryFactors& f) { f.time_in_negative_seconds = 1800; }).first, 0.15, 1e-12);
  // A full alignment score lowers the result here, from 0.45 to 0.36.
  EXPECT_NEAR(prob([](RecoveryFactors& f) { f.tf_alignment_score = 1.0; }).first, 0.36, 1e-12);
  EXPECT_NEAR(prob([](RecoveryFactors& f) { f.recovery_attempts = 2; }).first, 0.15, 1e-12);
  // Four attempts cost 0.6, and 0.45 - 0.6 would be -0.15, so the probability stops at 0. The
  // breakdown still reports the full penalty.
  auto four = prob([](RecoveryFactors& f) { f.recovery_attempts = 4; });
  EXPECT_EQ(four.first, 0.0);
  EXPECT_EQ(four.second.attempt_penalty, 0.6);
  auto everything = prob([](RecoveryFactors& f) {
    f.time_in_negative_seconds = 720;
    f.ml_confidence = 0.9;
    f.ml_sentiment_score = 0.9;
  });
  // Peak decay, support and ML bonus together: 0.65 + 0.15 + 0.09 = 0.89.
  EXPECT_NEAR(everything.first, 0.89, 1e-12);

  // A ratio up to 1 costs nothing. The penalty then reaches 0.15 at a ratio of 2 and is capped at
  // 0.2, which a ratio of 3 shows: twice the excess would otherwise cost 0.3.
  struct Vol {
    double ratio, penalty;
  } vols[] = {{0.5, 0.0}, {1.0, 0.0}, {2.0, 0.15}, {3.0, 0.2}};
  for (const auto& v : vols)
    EXPECT_EQ(prob([&](RecoveryFactors& f) { f.volatility_ratio = v.ratio; }).second.volatility_penalty, v.penalty);

  // Both conditions have to hold: a confidence of 0.6 or a sentiment of 0.3 is not enough. The
  // bonus is a tenth of the confidence, capped at 0.1, so 1.5 gives 0.1 and not 0.15.
  struct Ml {
    double confidence, sentiment, bonus;
  } mls[] = {{0.6, 0.5, 0.0}, {0.9, 0.3, 0.0}, {0.9, 0.5, 0.09}, {1.5, 0.5, 0.1}};
  for (const auto& m : mls)
    EXPECT_EQ(prob([&](RecoveryFactors& f) {
                f.ml_confidence = m.confidence;
                f.ml_sentiment_score = m.sentiment;
              }).second.ml_bonus,
              m.bonus)
        << m.confidence << " " << m.sentiment;
}

TEST(Recovery, StatusTextAndDecisionAtTheirBorders) {
  using C = RecoveryProbabilityCalculator;
  // Probabilities of exactly 0.6, 0.45 and 0.3 belong to the MODERATE, WEAK and CRITICAL texts,
  // the lower side of each border. The time is given in seconds, and 750 s, which is 12.5 minutes,
  // is printed as 12min.
  EXPECT_EQ(C::get_recovery_status_message(0.65, 750), "🟢 STRONG recovery setup (65% prob) - Hold 12min");
  EXPECT_EQ(C::get_recovery_status_message(0.6, 60), "🟡 MODERATE recovery prob (60%) - Monitor 1min");
  EXPECT_EQ(C::get_recovery_status_message(0.45, 60), "🟠 WEAK recovery chance (45%) - Consider exit 1min");
  EXPECT_EQ(C::get_recovery_status_message(0.3, 60), "🔴 CRITICAL - Recovery prob 30%, exit NOW");

  // The checks have an order. Passing the time limit forces an exit even at a probability of 0.9,
  // but 1800 of 1800 seconds is still within it. Next come a probability below 0.25 and an
  // alignment below 0.3, both of which exit. What remains is HOLD from 0.45 upwards and MONITOR
  // below that.
  struct Case {
    double p, t, limit, alignment;
    bool allow;
    const char *action, *reason;
  } cases[] = {
      {0.9, 1800.5, 1800, 1.0, false, "EXIT", "Time limit exceeded"},
      {0.9, 1800, 1800, 1.0, true, "HOLD", "Recovery probability strong enough"},
      {0.2499, 60, 1800, 1.0, false, "EXIT", "Recovery probability too low"},
      {0.25, 60, 1800, 0.29, false, "EXIT", "Multi-timeframe alignment broken"},
      {0.25, 60, 1800, 0.3, true, "MONITOR", "Weak recovery signal, monitor closely"},
      {0.45, 60, 1800, 0.3, true, "HOLD", "Recovery probability strong enough"},
  };
  for (const auto& c : cases) {
    auto d = C::get_recovery_decision(c.p, c.t, c.limit, c.alignment);
    EXPECT_EQ(d.allow_recovery, c.allow) << c.reason;
    EXPECT_EQ(d.suggested_action, c.action) << c.reason;
    EXPECT_EQ(d.reasoning, c.reason);
    EXPECT_EQ(d.recovery_probability, c.p);
  }
  EXPECT_EQ(C::get_recovery_decision(0.5, 90, 1800, 1).time_in_negative_minutes, 1.5);
}

// ----------------------------------------------------------- capital efficiency

CapitalMetrics winner(double margin_locked) {
  // A position 5 pips up after a best of 6, in profit for all of its 600 seconds. The locked
  // margin is a parameter because it drives two components at once, return on margin and margin
  // use.
  CapitalMetrics m;
  m.position_size_lots = 0.1;
  m.entry_price = 1.1;
  m.current_price = 1.1005;
  m.current_pnl_pips = 5;
  m.position_age_seconds = 600;
  m.time_positive_seconds = 600;
  m.max_profit_seen_pips = 6;
  m.margin_locked = margin_locked;
  m.total_account_margin = 1000;
  return m;
}

TEST(CapitalEfficiency, WorkedPositionsGiveTheirComponentsAndTotals) {
  CapitalEfficiencyCalculator calc;
  auto [score, b] = calc.compute_efficiency_score(winner(0.0));
  EXPECT_NEAR(score, 0.624, 1e-12);
  // With no margin locked there is nothing to relate the profit to, so ROI scores 0.0 while margin
  // use still scores a full 1.0.
  EXPECT_EQ(b.roi_score, 0.0);
  EXPECT_EQ(b.time_efficiency, 0.83);
  EXPECT_EQ(b.risk_reward, 0.7);
  EXPECT_EQ(b.volatility_impact, 1.0);
  EXPECT_EQ(b.margin_utilization, 1.0);
  EXPECT_EQ(b.final_efficiency, 0.624);
  EXPECT_EQ(calc.last_score(), score);

  auto with_margin = calc.compute_efficiency_score(winner(100.0));
  // 5 pips on 0.1 lot earn 5 on a margin of 100, a 5 % return that scores 1.0. Using 10 % of the
  // account margin gives 1 - 0.2 * 5 / 15, about 0.933. The returned score keeps its precision,
  // whereas the breakdown holds three decimals, hence 0.867 below.
  EXPECT_NEAR(with_margin.first, 0.8673, 1e-4);
  EXPECT_EQ(with_margin.second.roi_score, 1.0);
  EXPECT_EQ(with_margin.second.margin_utilization, 0.933);
  EXPECT_EQ(calc.last_breakdown()->final_efficiency, 0.867);

  CapitalMetrics loser = winner(100.0);
  loser.current_pnl_pips = -5;
  loser.max_profit_seen_pips = 0;
  loser.time_positive_seconds = 0;
  auto [l, lb] = calc.compute_efficiency_score(loser);
  // The sum is 0.25 * 0.05 + 0.3 * 0.68 + 0 + 0.1 + 0.1 * 0.933, about 0.4098. The time component
  // falls from 0.83 to 0.68 because no time was spent in profit.
  EXPECT_NEAR(l, 0.41, 1e-3);
  EXPECT_EQ(lb.roi_score, 0.05);
  EXPECT_EQ(lb.time_efficiency, 0.68);
  EXPECT_EQ(lb.risk_reward, 0.0);
}

// Calls the component functions directly, since the weighted total would hide which curve moved.
TEST(CapitalEfficiency, EachCurveAtItsBoundaries) {
  using C = CapitalEfficiencyCalculator;
  auto roi = [](double roi_pct) {
    CapitalMetrics m;
    m.position_size_lots = 1;
    m.margin_locked = 100;
    m.current_pnl_pips = roi_pct / 10;  // 1 pip on 1 lot is 10 on a margin of 100: 10 %
    return C::_compute_roi_score(m);
  };
  // The curve is not monotonic around zero: a return of 0 scores 0.0, but a loss scores 0.05.
  // Above zero it climbs to 0.75 at 2 % and to its ceiling of 1.0 at 5 %.
  EXPECT_EQ(roi(0), 0.0);
  EXPECT_EQ(roi(-1), 0.05);
  EXPECT_NEAR(roi(1), 0.375, 1e-12);
  EXPECT_NEAR(roi(2), 0.75, 1e-12);
  EXPECT_NEAR(roi(5), 1.0, 1e-12);
  EXPECT_EQ(roi(20), 1.0);

  auto time = [](double age, double positive = 0) {
    CapitalMetrics m;
    m.position_age_seconds = age;
    m.time_positive_seconds = positive;
    return C::_compute_time_efficiency(m);
  };
  // The base rises from 0.3 to 0.6 at five minutes and to 1.0 at thirty, falls to 0.4 at two
  // hours, then drops to 0.1. The share of time in profit adds up to 0.15: at 60 of 60 seconds the
  // base is 0.3 + 0.3 * 60 / 300 = 0.36, and 0.15 more makes 0.51.
  EXPECT_EQ(time(0), 0.3);
  EXPECT_NEAR(time(299.4), 0.599, 1e-3);
  EXPECT_NEAR(time(300), 0.6, 1e-12);
  EXPECT_NEAR(time(1800), 1.0, 1e-12);
  EXPECT_NEAR(time(7200), 0.4, 1e-12);
  EXPECT_EQ(time(7260), 0.1);
  EXPECT_NEAR(time(60, 60), 0.51, 1e-12);

  auto rr = [](double pnl, double best, double vol = 1.0) {
    CapitalMetrics m;
    m.current_pnl_pips = pnl;
    m.max_profit_seen_pips = best;
    m.volatility_expansion_ratio = vol;
    return C::_compute_risk_reward(m);
  };
  // The score depends on how much of the best profit is still there. Exactly 80 % gives 0.5 and 90
  // % gives 0.7, so the upper step starts above 0.8. A best of 0 takes the fixed 0.2 instead of a
  // division, and a losing position gets 0 even when volatility is high.
  EXPECT_NEAR(rr(8, 10), 0.5, 1e-12);
  EXPECT_NEAR(rr(9, 10), 0.7, 1e-12);
  EXPECT_NEAR(rr(5, 10), 0.3, 1e-12);
  EXPECT_NEAR(rr(5, 0), 0.2, 1e-12);
  EXPECT_EQ(rr(9, 10, 0.0), 0.8);
  EXPECT_EQ(rr(-5, 0, 3.0), 0.0);

  // Straight pieces with a steeper start: 1.25 gives 0.75, then the score falls by 0.6 per unit
  // from 1.5 to 2.0 and by 0.05 per unit after that. The floor of 0.05 is reached at 5 and still
  // holds at 10.
  struct Vol {
    double v, score;
  } vols[] = {{0.5, 1.0}, {1.25, 0.75}, {1.5, 0.5}, {1.75, 0.35}, {2.0, 0.2}, {2.5, 0.175}, {5.0, 0.05}, {10, 0.05}};
  for (const auto& c : vols) {
    CapitalMetrics m;
    m.volatility_expansion_ratio = c.v;
    EXPECT_NEAR(C::_compute_volatility_impact(m), c.score, 1e-12) << c.v;
  }

  // The score follows locked / total and stays at 1.0 up to 5 %. An account total of 0 has no
  // ratio and takes the neutral 0.5.
  struct Margin {
    double locked, total, score;
  } margins[] = {{49, 1000, 1.0}, {50, 1000, 1.0}, {200, 1000, 0.8}, {400, 1000, 0.6},
                 {600, 1000, 0.3}, {800, 1000, 0.1}, {900, 1000, 0.1}, {100, 0, 0.5}};
  for (const auto& c : margins) {
    CapitalMetrics m;
    m.margin_locked = c.locked;
    m.total_account_margin = c.total;
    EXPECT_NEAR(C::_compute_margin_utilization(m), c.score, 1e-12) << c.locked;
  }

  // The lower border of each band belongs to that band, so 0.2 is still WEAK and 0.19 is POOR.
  EXPECT_EQ(C::get_efficiency_recommendation(0.8), "🟢 EXCELLENT - Hold and let profit run");
  EXPECT_EQ(C::get_efficiency_recommendation(0.6), "🟢 GOOD - Position performing well");
  EXPECT_EQ(C::get_efficiency_recommendation(0.4), "🟡 FAIR - Consider timing to exit");
  EXPECT_EQ(C::get_efficiency_recommendation(0.2), "🟠 WEAK - Consider closing");
  EXPECT_EQ(C::get_efficiency_recommendation(0.19), "🔴 POOR - Close position and free capital");
}

// ----------------------------------------------------------------- regime

std::vector<double> line(int n, double start, double step) {
  // Computes each point from the start instead of adding the step repeatedly, so rounding errors
  // do not build up along the series.
  std::vector<double> v;
  for (int i = 0; i < n; ++i) v.push_back(start + step * i);
  return v;
}

// Fifteen closes are too few for an analysis, so the answer is fixed at RANGING with 0.3. It
// leaves neither a history entry nor a log line, which keeps an unready symbol from counting as a
// regime change. Levels come from whatever highs and lows exist, and empty ones leave the level
// unset.
TEST(Regime, ShortSeriesGiveTheFixedAnswerAndChangeNothing) {
  testsupport::CapturedLog log;
  RegimeDetector d;
  auto m = d.analyze(line(15, 1.1, 0.001), line(15, 1.2, 0.001), line(15, 1.0, 0.001));
  EXPECT_EQ(m.regime, MarketRegime::RANGING);
  EXPECT_EQ(m.confidence, 0.3);
  EXPECT_EQ(m.trend_direction, TrendDirection::NEUTRAL);
  EXPECT_EQ(m.atr_expansion_ratio, 1.0);
  EXPECT_DOUBLE_EQ(*m.support_level, 1.005);     // lowest of the last 10 lows
  EXPECT_DOUBLE_EQ(*m.resistance_level, 1.214);  // highest of the last 10 highs
  EXPECT_FALSE(d.analyze({1, 2, 3}, {}, {}).support_level);
  EXPECT_TRUE(d.regime_history().empty());
  EXPECT_TRUE(log.texts().empty());
}

TEST(Regime, LinesAndFlatSeries) {
  RegimeDetector d;
  // 20-29 closes: no volatility, no range test, no levels.
  auto short_line = d.analyze(line(25, 1.1, 0.001), line(25, 1.1, 0.001), line(25, 1.1, 0.001));
  EXPECT_EQ(short_line.regime, MarketRegime::TRENDING);
  EXPECT_EQ(short_line.confidence, 1.0);
  EXPECT_EQ(short_line.trend_direction, TrendDirection::UP);
  EXPECT_FALSE(short_line.support_level);

  auto rising = line(60, 1.1, 0.001);
  auto r = d.analyze(rising, rising, rising);
  EXPECT_EQ(r.regime, MarketRegime::TRENDING);
  EXPECT_EQ(r.trend_strength, 1.0);
  // High, low and close are equal here, so a bar's range is just its 0.001 step from the previous
  // close. The first bar of a window has no previous close and counts as 0, which leaves 19 steps
  // over 20 bars against 49 over 50, a ratio of about 0.97.
  EXPECT_NEAR(r.atr_expansion_ratio, (19 * 0.001 / 20) / (49 * 0.001 / 50), 1e-12);
  EXPECT_EQ(volatility_state_name(r.atr_expansion_ratio), "normal");
  // Support is the lowest of the last 50 lows. Of 60 rising values, that window starts at index
  // 10.
  EXPECT_DOUBLE_EQ(*r.support_level, rising[10]);

  std::vector<double> flat(60, 1.25);
  auto f = d.analyze(flat, flat, flat);
  EXPECT_EQ(f.regime, MarketRegime::RANGING);
  EXPECT_EQ(f.confidence, 0.8);
  EXPECT_EQ(f.trend_strength, 0.0);
  EXPECT_EQ(f.trend_direction, TrendDirection::NEUTRAL);
  // A flat series has a baseline range of 0; the ratio is then 1.0 and not the result of 0 / 0.
  EXPECT_EQ(f.atr_expansion_ratio, 1.0);
  EXPECT_EQ(d.current_regime(), MarketRegime::RANGING);
  EXPECT_EQ(d.get_regime_description(), "\u2194\uFE0F Oscillating in range - Mean reversion possible");
}

// Below fifty closes there is no baseline, so even a large supplied ATR is ignored and nothing is
// stored. With fifty, 0.01 / 0.00098 is a ratio of about 10.2, which makes the regime VOLATILE.
TEST(Regime, SuppliedAtrCountsOnlyFromFiftyCloses) {
  RegimeDetector d;
  auto closes = line(49, 1.0, 0.001);
  EXPECT_EQ(d.analyze(closes, closes, closes, 0.5).atr_expansion_ratio, 1.0);
  EXPECT_TRUE(d.atr_history().empty());
  closes = line(50, 1.0, 0.001);
  double baseline = 49 * 0.001 / 50;
  auto m = d.analyze(closes, closes, closes, 0.01);
  EXPECT_NEAR(m.atr_expansion_ratio, 0.01 / baseline, 1e-9);
  EXPECT_EQ(m.regime, MarketRegime::VOLATILE);
  EXPECT_EQ(m.confidence, 1.0);
}

TEST(Regime, HistoryLogsChangesOnlyAndStaysBounded) {
  testsupport::CapturedLog log;
  RegimeDetector d;
  auto up = line(25, 1.1, 0.001);
  std::vector<double> wavy;
  // Alternating closes around 1.1 have no net trend, which gives the 50% ranging answer that
  // contrasts with the rising series.
  for (int i = 0; i < 25; ++i) wavy.push_back(1.1 + ((i % 2) ? 0.001 : -0.001));
  d.analyze(wavy, wavy, wavy);  // the first complete analysis records even RANGING
  EXPECT_EQ(log.texts(), std::vector<std::string>{"[REGIME] ranging (confidence: 50%)"});
  d.analyze(wavy, wavy, wavy);
  EXPECT_EQ(d.regime_history().size(), 1u);
  d.analyze(up, up, up);
  EXPECT_EQ(log.texts().back(), "[REGIME] trending (confidence: 100%)");
  // Positions on two symbols taking turns change the shared regime on every
  // call; the history keeps the newest changes only.
  for (int i = 0; i < 1100; ++i) d.analyze(i % 2 ? up : wavy, up, up);
  // The last call before the loop left the detector trending and the loop starts with the wavy
  // series, so each of the 1100 calls is a change and the cap is reached.
  EXPECT_EQ(d.regime_history().size(), RegimeDetector::kMaxRegimeHistory);

  auto closes = line(60, 1.0, 0.001);
  // The runs above had 25 closes and stored no ratio, so these 101 are the only entries. With room
  // for 100, the ratio for 0.0001 drops out and the one for 0.0002 becomes the oldest.
  for (int i = 0; i < 101; ++i) d.analyze(closes, closes, closes, 0.0001 * (i + 1));
  auto atr = d.atr_history();
  ASSERT_EQ(atr.size(), 100u);
  EXPECT_NEAR(atr.front(), 0.0002 / (49 * 0.001 / 50), 1e-9);  // the first one is gone
}

// A failing call is not rolled back. With 55 closes the ATR ratio is stored before the missing
// highs raise the exception, while the regime history is still untouched. Empty lows fail the same
// way.
TEST(Regime, EmptyHighsWithThirtyClosesFailAfterTheRatioIsKept) {
  RegimeDetector d;
  auto closes = line(55, 1.0, 0.001);
  EXPECT_THROW(d.analyze(closes, {}, closes), std::invalid_argument);
  EXPECT_EQ(d.atr_history().size(), 1u);
  EXPECT_TRUE(d.regime_history().empty());
  EXPECT_THROW(d.analyze(line(30, 1.0, 0.001), line(30, 1.0, 0.001), {}), std::invalid_argument);
}

// Rows are grouped by the order of the rules. An extreme state or a large expansion wins over a
// strong trend. Then come compressed with a strength below 0.2, ranging below 0.2, expanding below
// 0.6, and a trend above 0.6 outside a range, whose confidence is its strength. A strength of
// exactly 0.6 fits neither of the last two and falls through to RANGING with 0.5.
TEST(Regime, DecisionTableBoundaries) {
  struct Case {
    double strength;
    bool ranging;
    double expansion;
    const char* state;
    MarketRegime regime;
    double confidence;
  } cases[] = {
      {0.9, false, 2.5, "extreme", MarketRegime::VOLATILE, 1.0},
      {0.0, true, 2.2, "extreme", MarketRegime::VOLATILE, 1.0},
      {0.0, false, 3.0, "normal", MarketRegime::VOLATILE, 1.0},
      {0.19, false, 0.5, "compressed", MarketRegime::CHOPPY, 0.8},
      {0.2, false, 0.5, "compressed", MarketRegime::RANGING, 0.5},
      {0.19, true, 1.0, "normal", MarketRegime::RANGING, 0.8},
      {0.19, false, 1.0, "normal", MarketRegime::RANGING, 0.5},
      {0.3, false, 1.6, "expanding", MarketRegime::TRANSITIONING, 0.7},
      {0.59, true, 1.6, "expanding", MarketRegime::TRANSITIONING, 0.7},
      {0.6, false, 1.6, "expanding", MarketRegime::RANGING, 0.5},
      {0.6, true, 1.6, "expanding", MarketRegime::RANGING, 0.5},
      {0.61, false, 1.3, "elevated", MarketRegime::TRENDING, 0.61},
      {0.9, true, 1.0, "normal", MarketRegime::RANGING, 0.5},
  };
  for (const auto& c : cases) {
    // Calling the rule directly allows the state name and the ratio to be combined freely, such as
    // 3.0 with "normal", which shows that the ratio alone is enough.
    auto [regime, confidence] = RegimeDetector::_determine_regime(c.strength, c.ranging, c.expansion, c.state);
    EXPECT_EQ(regime, c.regime) << c.strength << " " << c.state;
    EXPECT_DOUBLE_EQ(confidence, c.confidence) << c.strength << " " << c.state;
  }
  EXPECT_EQ(volatility_state_name(2.01), "extreme");
  EXPECT_EQ(volatility_state_name(2.0), "expanding");
  EXPECT_EQ(volatility_state_name(1.2), "normal");
  EXPECT_EQ(volatility_state_name(0.69), "compressed");
}

// The detector is created by the first call and the lookback of later calls is ignored. The
// expected 100 therefore also depends on no earlier code in the same process having asked for
// another value.
TEST(Regime, TheSharedDetectorKeepsItsFirstLookback) {
  RegimeDetector& first = get_regime_detector();
  EXPECT_EQ(&get_regime_detector(50), &first);
  EXPECT_EQ(first.lookback_bars(), 100);
}

// ----------------------------------------------------- multi-timeframe swings

TEST(MultiTimeframe, RisingAndFallingBarsGiveTheWorkedCalls) {
  auto rising = bars(line(20, 100, 1));
  auto a = MultiTimeframeAnalyzer::_analyze_single_tf(rising, "1h");
  EXPECT_EQ(a.signal, SignalType::BUY);
  // The swing window is the last 10 bars: closes 110 to 119 with a spread of 2 give a low of 108
  // and a high of 121. The newest close sits at (119 - 108) / (121 - 108) = 11 / 13 of that range.
  // Support at 98 comes from the older bars as well.
  EXPECT_DOUBLE_EQ(a.strength, 11.0 / 13.0);
  EXPECT_EQ(a.recent_swing_high, 121);
  EXPECT_EQ(a.recent_swing_low, 108);
  EXPECT_EQ(a.support_level, 98);
  EXPECT_EQ(a.resistance_level, 121);
  EXPECT_FALSE(a.structural_break_detected);

  auto falling = bars(line(20, 119, -1));
  auto f = MultiTimeframeAnalyzer::_analyze_single_tf(falling, "1h");
  EXPECT_EQ(f.signal, SignalType::SELL);
  // For a sell, strength is measured from the top of the swing: (111 - 100) / (111 - 98) = 11 /
  // 13, the mirror of the rising case.
  EXPECT_DOUBLE_EQ(f.strength, 11.0 / 13.0);

  auto ten = MultiTimeframeAnalyzer::_analyze_single_tf(bars(line(10, 100, 1)), "1m");
  EXPECT_EQ(ten.signal, SignalType::NEUTRAL);
  // The close is as high in its range as in the twenty-bar case, 11 / 13, yet the signal is
  // neutral, so position alone does not make a buy. A neutral strength is the distance from the
  // middle, |2 * 11 / 13 - 1| = 9 / 13.
  EXPECT_DOUBLE_EQ(ten.strength, 9.0 / 13.0);

  auto empty = MultiTimeframeAnalyzer::_analyze_single_tf(bars({1, 2, 3, 4}), "4h");
  EXPECT_EQ(empty.signal, SignalType::NEUTRAL);
  EXPECT_EQ(empty.strength, 0.0);
  EXPECT_EQ(empty.support_level + empty.resistance_level + empty.recent_swing_high + empty.recent_swing_low, 0.0);

  // Newest close at exactly 0.65 of the swing range, short average above long.
  auto edge = line(20, 30, 1);
  edge.back() = 65;
  OhlcSeries s{edge, std::vector<double>(20, 50), std::vector<double>(20, 40)};
  s.highs.back() = 100;
  s.lows.back() = 0;
  auto e = MultiTimeframeAnalyzer::_analyze_single_tf(s, "15m");
  // A buy needs a position above 0.65, so 65 in a range of 0 to 100 stays neutral, with a strength
  // of |2 * 0.65 - 1| = 0.3.
  EXPECT_EQ(e.signal, SignalType::NEUTRAL);
  EXPECT_NEAR(e.strength, 0.3, 1e-12);
}

// An agreeing timeframe adds 0.25, a neutral one 0.075 and an opposing one nothing: three agreeing
// and one neutral make 0.75 + 0.075 = 0.825. The texts show that exactly 0.75 is still MODERATE,
// exactly 0.5 is WEAK, and 0.3 is enough for WEAK.
TEST(MultiTimeframe, AlignmentTableWithItsRecommendations) {
  struct Row {
    int agreeing, neutral;
    double score;
    const char* text;
  } rows[] = {
      {4, 0, 1.0, "🟢 STRONG ALIGNMENT - Hold"},          {3, 1, 0.825, "🟢 STRONG ALIGNMENT - Hold"},
      {3, 0, 0.75, "🟡 MODERATE ALIGNMENT - Monitor"},    {2, 2, 0.65, "🟡 MODERATE ALIGNMENT - Monitor"},
      {2, 1, 0.575, "🟡 MODERATE ALIGNMENT - Monitor"},   {2, 0, 0.5, "🟠 WEAK ALIGNMENT - Consider exit"},
      {1, 3, 0.475, "🟠 WEAK ALIGNMENT - Consider exit"}, {1, 2, 0.4, "🟠 WEAK ALIGNMENT - Consider exit"},
      {1, 1, 0.325, "🟠 WEAK ALIGNMENT - Consider exit"}, {1, 0, 0.25, "🔴 NO ALIGNMENT - Exit position"},
      {0, 4, 0.3, "🟠 WEAK ALIGNMENT - Consider exit"},   {0, 3, 0.225, "🔴 NO ALIGNMENT - Exit position"},
      {0, 2, 0.15, "🔴 NO ALIGNMENT - Exit position"},    {0, 1, 0.075, "🔴 NO ALIGNMENT - Exit position"},
      {0, 0, 0.0, "🔴 NO ALIGNMENT - Exit position"},
  };
  for (const auto& r : rows) {
    // Both directions run through the same rows, so a rule that favours buys over sells would show
    // up.
    for (const char* direction : {"BUY", "SELL"}) {
      SignalType agree = std::string(direction) == "BUY" ? SignalType::BUY : SignalType::SELL;
      SignalType oppose = agree == SignalType::BUY ? SignalType::SELL : SignalType::BUY;
      std::array<TimeframeAnalysis, 4> a;
      for (int i = 0; i < 4; ++i)
        a[i].signal = i < r.agreeing ? agree : i < r.agreeing + r.neutral ? SignalType::NEUTRAL : oppose;
      double score = MultiTimeframeAnalyzer::_calculate_alignment({&a[0], &a[1], &a[2], &a[3]}, direction);
      EXPECT_NEAR(score, r.score, 1e-12) << r.agreeing << "/" << r.neutral;
      EXPECT_EQ(MultiTimeframeAnalyzer::_get_recommendation(score, BreakFlags{}), r.text)
          << r.agreeing << "/" << r.neutral;
    }
  }
  // The flags run from the shortest timeframe to the longest: 1m, 15m, 1h, 4h. A 4h or 1h break
  // overrides even a perfect score, whereas a 15m break alone leaves the recommendation as it was.
  BreakFlags h4{false, false, false, true}, h1{false, false, true, false}, m15{false, true, false, false};
  EXPECT_EQ(MultiTimeframeAnalyzer::_get_recommendation(1.0, h4), "🔴 STRUCTURAL BREAK 4H - EXIT IMMEDIATELY");
  EXPECT_EQ(MultiTimeframeAnalyzer::_get_recommendation(1.0, h1), "🟠 STRUCTURAL BREAK 1H - EXIT SOON");
  EXPECT_EQ(MultiTimeframeAnalyzer::_get_recommendation(1.0, m15), "🟢 STRONG ALIGNMENT - Hold");
}

// A query covers the named timeframe and the longer ones, so a 15m break is seen from 1m but not
// from 1h. An unknown name such as "daily" starts at the bottom and matches a break anywhere.
TEST(MultiTimeframe, BreakQueryWalksTheHierarchy) {
  BreakFlags only_15m{false, true, false, false}, only_4h{false, false, false, true};
  EXPECT_FALSE(has_structural_break(only_15m, "1h"));
  EXPECT_FALSE(has_structural_break(only_15m, "4h"));
  EXPECT_TRUE(has_structural_break(only_15m, "15m"));
  EXPECT_TRUE(has_structural_break(only_15m, "1m"));
  EXPECT_TRUE(has_structural_break(only_15m, "daily"));
  for (const char* tf : {"1m", "15m", "1h", "4h", "weekly"}) EXPECT_TRUE(has_structural_break(only_4h, tf)) << tf;
  EXPECT_FALSE(has_structural_break(BreakFlags{}, "1m"));
}

TEST(MultiTimeframe, BreaksAreJudgedAgainstTheLevelsOfAnEarlierStretch) {
  MultiTimeframeAnalyzer mtf;
  auto rising = bars(line(30, 100, 1));
  // A sell against a market that rose through the highs of its earlier bars
  // has lost its structure; a buy in the same market has not.
  auto sell = mtf.analyze_timeframes(rising, rising, rising, rising, "SELL");
  EXPECT_EQ(sell.structural_breaks, (BreakFlags{true, true, true, true}));
  EXPECT_EQ(sell.recommendation, "🔴 STRUCTURAL BREAK 4H - EXIT IMMEDIATELY");
  auto buy = mtf.analyze_timeframes(rising, rising, rising, rising, "BUY");
  EXPECT_EQ(buy.structural_breaks, BreakFlags{});
  EXPECT_EQ(buy.alignment_score, 1.0);
  EXPECT_EQ(buy.recommendation, "🟢 STRONG ALIGNMENT - Hold");

  // A buy whose market held a floor and then fell through it.
  std::vector<double> closes(40, 100.0);
  // The floor is the low of the 100 closes, 99 with a spread of 1. The last five closes run from
  // 96 down to 92 and so lie below it.
  for (int i = 0; i < 40; ++i) closes[i] = 100 + (i % 3);
  for (int i = 35; i < 40; ++i) closes[i] = 96 - (i - 35);
  auto fell = bars(closes, 1);
  auto broke = mtf.analyze_timeframes({}, {}, fell, {}, "BUY");
  EXPECT_EQ(broke.structural_breaks, (BreakFlags{false, false, true, false}));
  EXPECT_TRUE(mtf.has_structural_break("1h"));
  EXPECT_EQ(broke.recommendation, "🟠 STRUCTURAL BREAK 1H - EXIT SOON");
  // Too short an earlier stretch sets no level: never a break.
  auto few = bars(line(12, 100, -1));
  EXPECT_EQ(mtf.analyze_timeframes(few, few, few, few, "BUY").structural_breaks, BreakFlags{});
  // "buy" in lower case, or no direction, is scored and tested as a sell.
  EXPECT_EQ(mtf.analyze_timeframes(rising, rising, rising, rising, "buy").alignment_score, 0.0);
  EXPECT_EQ(mtf.analyze_timeframes(rising, rising, rising, rising).structural_breaks[3], true);
}

TEST(MultiTimeframe, NoDataStrongestSignalAndFailure) {
  MultiTimeframeAnalyzer mtf;
  EXPECT_EQ(mtf.get_strongest_signal(), (std::pair<std::string, double>{"1m", 0.0}));
  auto none = mtf.analyze_timeframes({}, {}, {}, {}, "BUY");
  // Four timeframes without data are neutral, not opposing: 4 * 0.075 = 0.3, which is just enough
  // for the WEAK text.
  EXPECT_NEAR(none.alignment_score, 0.3, 1e-12);
  EXPECT_EQ(none.recommendation, "🟠 WEAK ALIGNMENT - Consider exit");
  for (auto s : none.signals) EXPECT_EQ(to_string(s), "neutral");
  EXPECT_EQ(none.structural_breaks, BreakFlags{});

  auto rising = bars(line(20, 100, 1));
  mtf.analyze_timeframes({}, rising, rising, {}, "BUY");
  EXPECT_EQ(mtf.get_strongest_signal().first, "15m");  // a tie keeps the earlier timeframe

  auto sell = bars(line(30, 100, 1));
  mtf.analyze_timeframes(sell, sell, sell, sell, "SELL");
  auto flags = mtf.structural_break_flags();
  // Six closes get past the empty answer that four bars receive, so the missing highs are actually
  // read and raise the exception.
  OhlcSeries no_highs{line(6, 1, 1), {}, line(6, 1, 1)};
  EXPECT_THROW(mtf.analyze_timeframes({}, {}, no_highs, {}, "BUY"), std::invalid_argument);
  // The results are replaced as a whole or not at all. After the failure the flags and the 4h
  // signal still come from the previous call; a partial update would have turned that signal
  // neutral.
  EXPECT_EQ(mtf.structural_break_flags(), flags);
  EXPECT_EQ(mtf.last_analysis()->at(3).signal, SignalType::BUY);
}

// ----------------------------------------------------------------- sentiment

MLFeatures neutral_features(int hour = 12) {
  // The default hour of 12 lies inside the 8 to 16 span that earns the small positive time term.
  MLFeatures f;
  f.hour_of_day = hour;
  return f;
}

TEST(Sentiment, DefaultsAndExtremesGiveTheWorkedPairs) {
  // With no moving-average flag set the trend term is -0.3, and the time term adds 0.005. The sum
  // is divided by the total weight of 0.95, giving about -0.3105. At normal volatility the
  // confidence is 0.5 + 0.4 times the size of the sentiment.
  auto [s12, c12] = MLSentimentValidator::_fallback_technical_model(neutral_features(12));
  EXPECT_NEAR(s12, (-0.3 + 0.005) / 0.95, 1e-12);
  EXPECT_NEAR(c12, 0.5 + 0.4 * 0.3105263157894737, 1e-12);
  auto [s20, c20] = MLSentimentValidator::_fallback_technical_model(neutral_features(20));
  EXPECT_NEAR(s20, -0.305 / 0.95, 1e-12);
  EXPECT_NEAR(c20, 0.6284, 1e-4);

  MLFeatures bull;
  bull.rsi_1m = bull.rsi_15m = bull.rsi_1h = bull.rsi_4h = 75;
  bull.close_above_sma_20 = bull.close_above_sma_50 = bull.close_above_ema_200 = true;
  bull.win_rate_recent = 0.7;
  bull.recent_pnl_pips = 60;
  bull.hour_of_day = 10;
  auto [sb, cb] = MLSentimentValidator::_fallback_technical_model(bull);
  // The 0.62 is made up of 0.24 from RSI, 0.3 from trend, 0.045 from win rate, 0.03 from recent
  // pips and 0.005 from the hour. The bearish case below is its exact negative.
  EXPECT_NEAR(sb, 0.62 / 0.95, 1e-12);
  EXPECT_NEAR(cb, 0.7610, 1e-4);
  EXPECT_EQ(MLSentimentValidator::get_sentiment_description(sb), "🟢 STRONG BUY signal");

  MLFeatures bear;
  bear.rsi_1m = bear.rsi_15m = bear.rsi_1h = bear.rsi_4h = 20;
  bear.win_rate_recent = 0.3;
  bear.recent_pnl_pips = -60;
  bear.hour_of_day = 3;
  bear.atr_expansion_ratio = 2.0;
  auto [sr, cr] = MLSentimentValidator::_fallback_technical_model(bear);
  EXPECT_NEAR(sr, -0.62 / 0.95, 1e-12);
  // An ATR ratio above 1.5 leaves the sentiment alone but switches the confidence to the lower
  // line, 0.4 + 0.3 times its size.
  EXPECT_NEAR(cr, 0.4 + 0.3 * 0.62 / 0.95, 1e-12);
}

TEST(Sentiment, EachComponentAtItsBorders) {
  auto sentiment = [](auto set) {
    MLFeatures f = neutral_features();
    set(f);
    return MLSentimentValidator::_fallback_technical_model(f).first;
  };
  // RSI mean -> its signal; the other components stay at -0.3 + 0.005.
  struct Rsi {
    double mean, signal;
  } rsis[] = {{29.99, -0.8}, {30, -0.4}, {40, 0.0}, {59.99, 0.0}, {60, 0.4}, {70, 0.8}};
  // The borders belong to the band above them: 30 is already -0.4, 40 is neutral, 60 is 0.4 and 70
  // is 0.8.
  for (const auto& r : rsis)
    EXPECT_NEAR(sentiment([&](MLFeatures& f) { f.rsi_1m = f.rsi_15m = f.rsi_1h = f.rsi_4h = r.mean; }),
                (r.signal * 0.3 - 0.3 + 0.005) / 0.95, 1e-12)
        << r.mean;
  auto one_flag = MLSentimentValidator::_fallback_technical_model([] {
    MLFeatures f = neutral_features();
    f.close_above_sma_20 = true;
    return f;
  }());
  // One flag of three gives a trend of 2 / 3 - 1 = -1 / 3, so the total is (-0.1 + 0.005) / 0.95 =
  // -0.1. Two flags give +1 / 3.
  EXPECT_NEAR(one_flag.first, -0.1, 1e-12);
  EXPECT_NEAR(one_flag.second, 0.54, 1e-12);
  EXPECT_NEAR(sentiment([](MLFeatures& f) { f.close_above_sma_20 = f.close_above_sma_50 = true; }), 0.105 / 0.95,
              1e-12);
  double base = sentiment([](MLFeatures&) {});
  // The borders differ by side: a win rate of 0.6 earns nothing yet, but 0.4 already costs 0.045.
  // For recent pips, 50 and -50 are both still neutral.
  EXPECT_EQ(sentiment([](MLFeatures& f) { f.win_rate_recent = 0.6; }), base);
  EXPECT_NEAR(sentiment([](MLFeatures& f) { f.win_rate_recent = 0.4; }), base - 0.045 / 0.95, 1e-12);
  EXPECT_EQ(sentiment([](MLFeatures& f) { f.recent_pnl_pips = 50; }), base);
  EXPECT_EQ(sentiment([](MLFeatures& f) { f.recent_pnl_pips = -50; }), base);
  EXPECT_EQ(sentiment([](MLFeatures& f) { f.hour_of_day = 8; }), base);
  EXPECT_EQ(sentiment([](MLFeatures& f) { f.hour_of_day = 16; }), base);
  EXPECT_NEAR(sentiment([](MLFeatures& f) { f.hour_of_day = 7; }), base - 0.01 / 0.95, 1e-12);
  EXPECT_NEAR(sentiment([](MLFeatures& f) { f.hour_of_day = 17; }), base - 0.01 / 0.95, 1e-12);
  // Weekday and losing streak have no effect on the sentiment, and the ATR ratio acts on the
  // confidence alone, as the next checks show.
  EXPECT_EQ(sentiment([](MLFeatures& f) {
              f.day_of_week = 6;
              f.consecutive_losses = 9;
              f.atr_expansion_ratio = 4.0;
            }),
            base);
  auto conf = [](double atr) {
    MLFeatures f = neutral_features();
    f.atr_expansion_ratio = atr;
    return MLSentimentValidator::_fallback_technical_model(f).second;
  };
  EXPECT_NEAR(conf(1.5), 0.5 + 0.4 * std::fabs(base), 1e-12);
  EXPECT_NEAR(conf(1.51), 0.4 + 0.3 * std::fabs(base), 1e-12);
}

TEST(Sentiment, DescriptionsConfirmationAndEntryConfidence) {
  using V = MLSentimentValidator;
  // The borders are not symmetric. On the positive side 0.6 and 0.3 fall into the weaker text, on
  // the negative side -0.3 and -0.6 into the stronger one.
  EXPECT_EQ(V::get_sentiment_description(0.6), "🟢 BUY bias");
  EXPECT_EQ(V::get_sentiment_description(0.3), "⚪ NEUTRAL");
  EXPECT_EQ(V::get_sentiment_description(-0.3), "🔴 SELL bias");
  EXPECT_EQ(V::get_sentiment_description(-0.6), "🔴 STRONG SELL signal");

  // A mild sentiment of 0.2 needs the higher recovery probability, 0.6 but not 0.5, while 0.5 gets
  // by with 0.40. A confidence of 0.54 blocks even a probability of 0.9, and so does a negative
  // sentiment.
  struct Confirm {
    double sentiment, confidence, probability;
    bool confirmed;
  } confirms[] = {{0.2, 0.9, 0.5, false}, {0.2, 0.9, 0.6, true},  {-0.2, 0.9, 0.9, false},
                  {0.5, 0.55, 0.40, true}, {0.5, 0.54, 0.9, false}, {0.5, 0.9, 0.39, false}};
  for (const auto& c : confirms)
    EXPECT_EQ(V::should_confirm_recovery(c.sentiment, c.confidence, c.probability), c.confirmed)
        << c.sentiment << " " << c.confidence << " " << c.probability;

  EXPECT_NEAR(V::get_entry_confidence(1.0, 1.0, 1.0), 0.76, 1e-12);
  EXPECT_NEAR(V::get_entry_confidence(-0.4, 0.8, 0.5), 0.34, 1e-12);
  EXPECT_NEAR(V::get_entry_confidence(-0.1, 1.0, 0.0), 0.268, 1e-12);
  EXPECT_EQ(V::get_entry_confidence(-0.5, 1.0, -1.0), 0.0);
}

TEST(Sentiment, HistoryIsBoundedAndStatisticsCoverTheLastHundred) {
  testsupport::CapturedLog log;
  MLSentimentValidator v;
  EXPECT_FALSE(v.get_prediction_stats());
  auto [s, c] = v.compute_sentiment(neutral_features(), true);  // no outside model: the heuristic, no warning
  EXPECT_EQ(s, MLSentimentValidator::_fallback_technical_model(neutral_features()).first);
  EXPECT_FALSE(log.mentions("External ML model"));
  EXPECT_TRUE(log.contains("ML sentiment: -0.31 (confidence: 62%)"));

  MLFeatures bull = neutral_features();
  bull.close_above_sma_20 = bull.close_above_sma_50 = bull.close_above_ema_200 = true;
  // Together with the neutral call above this makes 1001 answers, so the oldest one has to leave
  // the history.
  for (int i = 0; i < 1000; ++i) v.compute_sentiment(bull);
  EXPECT_EQ(v.history_size(), 1000u);
  auto stats = *v.get_prediction_stats();
  EXPECT_EQ(stats.predictions_count, 1000u);
  EXPECT_NEAR(stats.avg_sentiment, MLSentimentValidator::_fallback_technical_model(bull).first, 1e-12);
  EXPECT_EQ(stats.recent_bias, "bullish");
  for (int i = 0; i < 50; ++i) v.compute_sentiment(neutral_features());
  stats = *v.get_prediction_stats();
  EXPECT_EQ(stats.predictions_count, 1000u);
  // The average covers the last hundred answers, now fifty bullish and fifty neutral, so it is the
  // midpoint of the two. The count next to it still refers to the whole history of 1000.
  EXPECT_NEAR(stats.avg_sentiment, (MLSentimentValidator::_fallback_technical_model(bull).first + s) / 2, 1e-12);

  // Two answers that cancel out exactly read as bearish.
  MLSentimentValidator balanced;
  MLFeatures up = neutral_features(12), down = neutral_features(3);
  up.rsi_1m = up.rsi_15m = up.rsi_1h = up.rsi_4h = 65;  // +0.4 RSI, -1/3 trend, +0.1 time
  up.close_above_sma_20 = true;
  down.rsi_1m = down.rsi_15m = down.rsi_1h = down.rsi_4h = 35;  // -0.4 RSI, +1/3 trend, -0.1 time
  down.close_above_sma_20 = down.close_above_sma_50 = true;
  // The terms are 0.12 - 0.1 + 0.005 = 0.025 before the division, a small positive value. Checking
  // its sign makes sure that the zero average below comes from cancelling and not from two zero
  // answers.
  EXPECT_GT(balanced.compute_sentiment(up).first, 0);
  balanced.compute_sentiment(down);
  EXPECT_EQ(balanced.get_prediction_stats()->avg_sentiment, 0.0);
  EXPECT_EQ(balanced.get_prediction_stats()->recent_bias, "bearish");
}

}  // namespace

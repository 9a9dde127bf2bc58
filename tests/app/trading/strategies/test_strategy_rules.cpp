// The rules of the generic and the ten pair strategies: signals from bar
// series of typical markets (and their mirror images), the edges of each
// setup on chosen indicator values, the indicator fallbacks, and the stops
// and targets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "app/trading/strategies/pair_strategies.h"
#include "app/trading/strategies/strategy_factory.h"
#include "platform/ta/indicators.h"
#include "strategy_test_support.h"

namespace corvantis::trading::strategies {
namespace {

using namespace testing;

// Stands for an indicator that has no value yet or a missing range. A comparison with NaN is
// false, so the cases that use it pin down which branch a rule takes when its test cannot hold.
constexpr double kNaN = ta::kNaN;

// The field order matters, because the tables below fill it by position. A bare {} means that no
// signal may come: no action and a confidence of 0.
struct Expect {
  std::optional<std::string> action;
  double confidence = 0.0;
  // Left empty beside an action, it means the reasons are not compared: {"buy", 0.5} checks the
  // action and confidence alone.
  std::vector<std::string> reasons = {};
};

// Shared check of the signal tests. The name goes into each message because many cases run through
// the same lines, and the line number alone would not tell which one failed.
void expect_signal(const RuleSignal& s, const Expect& e, const std::string& name) {
  EXPECT_EQ(s.action, e.action) << name;
  // Confidences are sums of steps such as 0.1 and 0.15, which have no exact binary form, so they
  // are compared within 1e-9.
  EXPECT_NEAR(s.confidence, e.confidence, 1e-9) << name;
  // A rule that finds no setup must also return no leftover reasons; this is checked even though
  // the case lists none.
  if (!e.action) {
    EXPECT_TRUE(s.reasons.empty()) << name;
  } else if (!e.reasons.empty()) {
    // Compares text and order, so a rule that adds its reasons in another order, or rounds a
    // number in them differently, fails here.
    EXPECT_EQ(s.reasons, e.reasons) << name;
  }
}

// Gives each test its own terminal and a fixed clock. Both are installed as process-wide state, so
// TearDown has to take them out again.
class StrategyRules : public ::testing::Test {
 protected:
  // The terminal gets its symbols before it is installed. The fixture keeps a pointer to it, so a
  // test can still change symbols, bars and ticks afterwards.
  void SetUp() override {
    terminal = std::make_shared<StrategyTerminal>();
    // Yen pairs are quoted with 3 digits and the others with 5. The digits fix the size of a pip,
    // and through it the limits of the stops.
    for (const PairStrategyParameters& row : PAIR_STRATEGY_PARAMETERS())
      terminal->add_symbol(row.default_symbol(), row.pair.find("JPY") != std::string_view::npos ? 3 : 5);
    mt5::set_terminal(terminal);
    common::set_time_source(std::make_shared<common::ManualTimeSource>(utc(10)));
    // Done here as well as in TearDown, so that a test starts from the same module state whatever
    // ran before it.
    reset_base_strategy_module();
  }
  // Undoes SetUp: strategy state, then clock, then terminal, so that nothing from this test is
  // still installed when the next one starts.
  void TearDown() override {
    reset_base_strategy_module();
    common::set_time_source(nullptr);
    mt5::reset_terminal();
  }
  // The two generic strategies belong to no pair and are run on EURUSD here. Any other kind is
  // taken as a pair name and given the ".." suffix that the symbols carry in these tests. The
  // machine-learning part of the generic ones is switched off.
  static std::unique_ptr<BaseStrategy> make(const std::string& kind) {
    if (kind == "trend") return std::make_unique<TrendStrategy>("EURUSD..", StrategyOptions{.use_ml = false});
    if (kind == "reversal") return std::make_unique<ReversalStrategy>("EURUSD..", StrategyOptions{.use_ml = false});
    return StrategyFactory::get_strategy(kind + "..", std::nullopt, 0.02, false);
  }
  struct RuleCase {
    const char* name;
    // A plain column name changes the last row, and a name ending in "@1" the row before it. With
    // {"ema_10@1", 1.1000} the previous fast average moves and the current one stays.
    std::map<std::string, double> changes;
    Expect expect;
  };
  // Each case reads the setup's values with some of them changed.
  static void expect_rules(const BaseStrategy& s, const ColumnValues& base, std::size_t rows,
                           std::initializer_list<RuleCase> cases) {
    // Each case changes a fresh copy of the base values, so cases do not build on one another and
    // can be reordered. read_signal gets finished columns, which lets a threshold be hit exactly
    // without finding bars that produce it.
    for (const RuleCase& c : cases)
      expect_signal(s.read_signal(rows_of(changed(base, c.changes), rows)), c.expect, c.name);
  }
  // The same object that is installed as the terminal, so edits made through it reach the
  // strategies.
  std::shared_ptr<StrategyTerminal> terminal;
};

// ---------------------------------------------------------------------------
// Markets made of bars

// A market drawn as straight legs with a wave over them.
struct Market {
  // Used in failure messages next to the strategy's kind.
  const char* name;
  // An initializer_list does not own its elements. The markets below are constants filled directly
  // from braces, which keeps the array alive as long as they live; a copy of a Market would still
  // point at the original's array.
  std::initializer_list<Leg> legs;
  // The amplitude of the wave and the wick are prices at scale 1, and the period is counted in
  // bars.
  double amplitude, period, wick;
  // Adds up the legs from the base price, lays a sine wave over them and turns the closes into
  // bars. Steps, wave and wick are all multiplied by the scale, so a yen market has the same shape
  // in pips: a step of 0.00012 is 1.2 pips at 1.1, and 0.012 is 1.2 pips at 150.
  std::vector<mt5::Rate> bars(double base, double scale) const {
    std::vector<Leg> scaled;
    for (const Leg& l : legs) scaled.push_back({l.bars, l.step * scale});
    std::vector<double> closes;
    double level = base;
    for (const Leg& leg : scaled)
      for (int i = 0; i < leg.bars; ++i) {
        // The step comes before the close, so the first close already lies one step from the base.
        level += leg.step;
        // The size is read before the new close is added, so it is this bar's index counted from
        // 0, and the wave starts at zero. It runs on across the legs without restarting.
        closes.push_back(level +
                         amplitude * scale * std::sin(2.0 * M_PI * static_cast<double>(closes.size()) / period));
      }
    // The wick is scaled like the closes; otherwise a yen market would have bars with almost no
    // range and a tiny true range.
    return bars_from_closes(closes, wick * scale);
  }
};

// Without the wave, the level goes from 1.1 up by 165 * 0.00012 = 0.0198, down by 0.00406 and up
// again by 0.00318, to 1.11892. Like the other markets here it has 200 bars, so an average over
// 200 bars has just enough data for the last row.
const Market kRallyAfterDip{"rally after a dip", {{165, 0.00012}, {29, -0.00014}, {6, 0.00053}}, 0.0008, 23, 0.00046};
// The two middle legs have the same step and act as one of 75 bars. The market climbs about 196
// pips and then loses 34 in its last 12 bars, which leaves the oscillators oversold at the end.
const Market kLateSellOff{
    "late sell-off", {{113, 0.00014}, {35, 0.00005}, {40, 0.00005}, {12, -0.00028}}, 0.0008, 10, 0.00042};
// A fall of about 285 pips, a sharp rise of 73 and a drift back of 4. The final drift is what
// brings the price near its short average for a pullback.
const Market kRecoveryPause{
    "recovery, then a pause", {{178, -0.00016}, {14, 0.00052}, {8, -0.00005}}, 0.0011, 17, 0.00027};
// Falls about 726 pips and wins back 44 in the last 12 bars, so the final closes leave the recent
// range while the ADX is still high from the fall.
const Market kVReversal{"V-shaped reversal", {{150, -0.00037}, {38, -0.00045}, {12, 0.00037}}, 0.0006, 9, 0.00033};
// The drop of about 97 pips turns the short averages over, and the last 12 bars turn them back, so
// that the crossover falls on the final bars.
const Market kTrendResumes{"trend resumes after a shake-out",
                           {{161, 0.00042}, {10, -0.00008}, {17, -0.00057}, {12, 0.00036}},
                           0.0003,
                           15,
                           0.0002};
// The last 10 bars fall 27 pips and regain 15, which sets the MACD histogram rising on the final
// rows.
const Market kChoppyRebound{
    "choppy rebound", {{177, -0.00019}, {13, 0.00022}, {6, -0.00045}, {4, 0.00038}}, 0.0007, 27, 0.00014};
// Falls by about 274 pips with hardly a pause, which pushes the RSI down to 7 for the reversal
// case.
const Market kSlide{"slow slide", {{147, -0.00015}, {16, -0.00001}, {37, -0.00014}}, 0.0005, 18, 0.00049};
// The wave is just 1 pip high, so the legs alone shape the indicators: up 434 pips, down 95, then
// up 46 into a breakout.
const Market kStrongRally{"strong rally", {{167, 0.00026}, {17, -0.00056}, {16, 0.00029}}, 0.0001, 35, 0.00024};
// Rises 20 pips over 200 bars, with a wave of 1 pip. The test below expects no strategy to signal
// on it.
const Market kQuiet{"quiet drift", {{200, 0.00001}}, 0.0001, 50, 0.0001};

// Runs each pair of strategy and market from bars to proposal. The bars must give the listed buy,
// their mirror image a sell of the same confidence, and the quiet market nothing; then analyze()
// reads the same bars through the terminal and its stop and target are checked.
TEST_F(StrategyRules, EachStrategyBuysTypicalMarketsAndSellsTheirMirrorImages) {
  struct Case {
    const char* kind;
    // A reference is enough, since the markets are constants that outlive the table.
    const Market& market;
    // The sell on mirrored bars is compared with this by confidence but not by reasons, whose
    // wording differs between the sides.
    Expect buy;
  };
  // USDCAD and USDCHF are listed twice because they trade two kinds of setup: a reversal from an
  // oversold range and an entry with the trend. One market cannot reach both, as the ADX decides
  // between them.
  const Case cases[] = {
      {"trend", kRallyAfterDip, {"buy", 0.75, {"Bullish MA alignment", "MA crossover", "Strong trend (ADX: 36)"}}},
      {"reversal", kSlide, {"buy", 0.55, {"Price at BB lower", "RSI oversold (7)", "Stochastic turning up"}}},
      {"AUDUSD",
       kRallyAfterDip,
       {"buy", 0.85, {"Bullish trend (EMA aligned)", "MACD bullish", "Strong trend (ADX: 36)", "Pullback to EMA21"}}},
      {"EURGBP", kLateSellOff, {"buy", 0.85, {"Oversold (4/4 indicators)", "RSI: 24", "Stoch: 9", "At Keltner lower"}}},
      {"EURJPY",
       kVReversal,
       {"buy",
        0.9,
        {"Bullish breakout above range", "BB squeeze breakout", "Strong momentum (ADX: 61)", "MACD bullish"}}},
      {"EURUSD",
       kTrendResumes,
       {"buy",
        0.95,
        {"Bullish EMA alignment", "EMA 8/21 crossover", "Strong trend (ADX: 44)", "MACD bullish",
         "MACD momentum increasing", "Above 50 EMA"}}},
      {"GBPJPY",
       kStrongRally,
       {"buy", 0.85, {"Strong bullish momentum", "Strong trend (ADX: 35)", "MACD bullish", "Breakout above range"}}},
      {"GBPUSD",
       kVReversal,
       {"buy",
        0.85,
        {"Bullish breakout above recent high", "BB squeeze breakout", "Strong momentum (ADX: 61)",
         "Breaking BB upper"}}},
      {"NZDUSD",
       kChoppyRebound,
       {"buy", 0.8, {"Bullish momentum building", "Price above fast EMA", "MACD bullish", "Strong trend (ADX: 37)"}}},
      {"USDCAD",
       kLateSellOff,
       {"buy",
        0.65,
        {"Oversold at BB lower", "RSI: 24", "Williams %R oversold", "Stochastic reversing", "At Keltner lower",
         "At S1 pivot"}}},
      {"USDCAD",
       kRallyAfterDip,
       {"buy", 0.75, {"BB/KC breakout bullish", "After squeeze", "ADX momentum (36)", "EMA aligned bullish"}}},
      {"USDCHF",
       kRecoveryPause,
       {"buy", 0.75, {"Bullish trend alignment", "Strong trend (ADX: 44)", "Pullback to EMA20"}}},
      {"USDCHF",
       kLateSellOff,
       {"buy",
        0.7,
        {"Oversold at BB lower", "RSI: 24", "Williams %R oversold", "At Keltner lower", "Stochastic bullish cross"}}},
      {"USDJPY",
       kRallyAfterDip,
       {"buy",
        0.9,
        {"Bullish trend alignment", "EMA 9/21 crossover", "Strong trend (ADX: 36)", "MACD bullish",
         "MACD momentum rising"}}},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(c.kind) + " on a " + c.market.name;
    std::unique_ptr<BaseStrategy> s = make(c.kind);
    // Taken from the strategy's symbol and not from the kind, since the generic strategies run on
    // EURUSD and carry no pair in their kind.
    const bool yen = s->symbol.find("JPY") != std::string::npos;
    const double base = yen ? 150.0 : 1.1, scale = yen ? 100.0 : 1.0;
    const std::vector<mt5::Rate> bars = c.market.bars(base, scale);

    // A new frame for each run, because generate_signal writes its indicator columns into the
    // frame it is given.
    StrategyFrame df = strategy_frame(bars);
    expect_signal(s->generate_signal(df), c.buy, name);
    // Reflected about the starting price, so a rise of 10 pips becomes a fall of 10 pips. A
    // threshold that is not symmetric between buy and sell shows up as a missing sell or another
    // confidence.
    StrategyFrame mirror = strategy_frame(mirrored(bars, base));
    const RuleSignal sell = s->generate_signal(mirror);
    EXPECT_EQ(sell.action, "sell") << name;
    EXPECT_NEAR(sell.confidence, c.buy.confidence, 1e-9) << name;
    StrategyFrame quiet = strategy_frame(kQuiet.bars(base, scale));
    expect_signal(s->generate_signal(quiet), {}, std::string(c.kind) + " on a quiet market");

    // The whole analysis: the proposal's stop keeps within the strategy's
    // band of pips, its target on the profit side.
    terminal->bars[{s->symbol, mt5::TIMEFRAME_M15}] = bars;
    // The bid is the last close and the ask lies 2 pips above it, on yen pairs too thanks to the
    // scale.
    terminal->ticks[s->symbol] = mt5::Tick{.bid = bars.back().close, .ask = bars.back().close + 0.0002 * scale};
    // Takes the confidence limit out of play, so that even the weakest case, at 0.55, has to lead
    // to a proposal.
    s->min_confidence = 0.0;
    std::optional<TradeSignal> proposal = s->analyze();
    // An ASSERT, because the lines below dereference the proposal. A failure ends the test and
    // skips the remaining cases.
    ASSERT_TRUE(proposal) << name;
    EXPECT_EQ(proposal->action, "buy") << name;
    const double pip = yen ? 0.01 : 0.0001;
    // The generic reversal keeps its stop between 10 and 30 pips whatever the min_stop_pips and
    // max_stop_pips fields say, so those numbers are written out here.
    const bool fixed_band = std::string(c.kind) == "reversal";
    // Positive for a buy, whose stop lies below the entry. A stop on the wrong side gives a
    // negative distance and fails the lower bound.
    const double distance = (proposal->entry_price - proposal->stop_loss) / pip;
    // The slack of 1e-6 pips is for stops that sit exactly on a limit and come out of the division
    // a hair beside it.
    EXPECT_GE(distance, (fixed_band ? 10 : s->min_stop_pips) - 1e-6) << name;
    EXPECT_LE(distance, (fixed_band ? 30 : s->max_stop_pips) + 1e-6) << name;
    EXPECT_GT(proposal->take_profit, proposal->entry_price) << name;
  }
}

// The indicator columns a rule writes stay in the caller's table, and a
// second call writes the same values again.
TEST_F(StrategyRules, RulesWriteTheirColumnsIntoTheCallersTable) {
  const std::vector<mt5::Rate> bars = kLateSellOff.bars(1.1, 1.0);
  std::unique_ptr<BaseStrategy> usdcad = make("USDCAD");
  StrategyFrame df = strategy_frame(bars);
  const RuleSignal first = usdcad->generate_signal(df);
  // Seven columns come with the bars and 22 are written by the rule. The exact count means that
  // adding or dropping a column in this strategy has to be matched here.
  EXPECT_EQ(df.names().size(), 7u + 22u);
  EXPECT_TRUE(df.has("sma_200") && df.has("pivot") && df.has("kc_lower"));
  // Taken between the two calls, so that the value from the first is at hand when the second has
  // written the column again.
  const ta::Column rsi = df["rsi"];
  const RuleSignal second = usdcad->generate_signal(df);
  // The same count after a second call shows that the columns are replaced and not added again
  // under other names.
  EXPECT_EQ(df.names().size(), 7u + 22u);
  // Exact equality is right here: the same bars go through the same arithmetic twice.
  EXPECT_EQ(df["rsi"].back(), rsi.back());
  EXPECT_EQ(second.reasons, first.reasons);

  // The last two bars alone are too few for the rule, and it must throw instead of reporting that
  // there is no signal.
  StrategyFrame two_rows = strategy_frame(std::vector<mt5::Rate>(bars.end() - 2, bars.end()));
  EXPECT_THROW(usdcad->generate_signal(two_rows), std::out_of_range);
  StrategyFrame no_high = strategy_frame(bars);
  // A missing price column is an error as well; the generic reversal must not fall back to some
  // other column.
  no_high.drop("high");
  EXPECT_THROW(make("reversal")->generate_signal(no_high), std::out_of_range);
}

// Strategies whose ADX or Keltner computation fails.
template <class Strategy>
class FailingIndicators final : public Strategy {
 public:
  // Passes no symbol, so the base must be a strategy whose constructor accepts that, as the pair
  // strategies do.
  FailingIndicators() : Strategy(std::nullopt, StrategyOptions{.use_ml = false}) {}
  // Throws in place of the calculation. The rules that call it are expected to catch this and
  // carry on with substitute columns, which the test below inspects.
  ta::Adx compute_adx(const StrategyFrame&) const override { throw std::runtime_error("too few bars"); }
  // Fails together with the ADX, so one run of a strategy that uses both covers both fallbacks.
  BaseStrategy::Channel compute_keltner(const StrategyFrame&) const override {
    throw std::runtime_error("too few bars");
  }
};

// Checks what a rule puts in the frame when an indicator throws, and what that does to its setups.
// The substitute differs by pair: most of the pairs listed use an ADX of 25, EURGBP uses 20.
TEST_F(StrategyRules, FailedIndicatorsFallBackToTheirConstants) {
  // With ADX, +DI and -DI at 25 no trend setup can fire.
  const std::vector<mt5::Rate> rally = kRallyAfterDip.bars(1.1, 1.0);
  // Each wrapped strategy is a type of its own, so they are held through their common base.
  std::vector<std::unique_ptr<BaseStrategy>> quiet_without_adx;
  quiet_without_adx.push_back(std::make_unique<FailingIndicators<AUDUSDStrategy>>());
  quiet_without_adx.push_back(std::make_unique<FailingIndicators<EURUSDStrategy>>());
  quiet_without_adx.push_back(std::make_unique<FailingIndicators<GBPUSDStrategy>>());
  quiet_without_adx.push_back(std::make_unique<FailingIndicators<NZDUSDStrategy>>());
  quiet_without_adx.push_back(std::make_unique<FailingIndicators<USDCADStrategy>>());
  quiet_without_adx.push_back(std::make_unique<FailingIndicators<USDCHFStrategy>>());
  for (const auto& s : quiet_without_adx) {
    StrategyFrame df = strategy_frame(rally);
    // The rally gives several of these pairs a buy when the ADX works. With it failing, +DI equals
    // -DI, which satisfies neither side's test that one lead the other, while an ADX of 25 is too
    // high for the range setups.
    expect_signal(s->generate_signal(df), {}, s->strategy_name);
    // The fallback has to fill the whole column and not just the last row, so each column is
    // compared in full with a constant one.
    for (const char* name : {"adx", "di_plus", "di_minus"})
      EXPECT_EQ(df[name], ta::constant(df.rows(), 25.0)) << s->strategy_name << " " << name;
  }

  // EURGBP counts a failed ADX as 20, a ranging market: its reversals still fire.
  FailingIndicators<EURGBPStrategy> eurgbp;
  StrategyFrame sell_off = strategy_frame(kLateSellOff.bars(1.1, 1.0));
  // The late sell-off is the market that gives EURGBP its buy with working indicators. An ADX of
  // 20 is under the limit of 30 for a range, so the same action must come out.
  EXPECT_EQ(eurgbp.generate_signal(sell_off).action, "buy");
  // Together with the check on +DI below it shows that the ADX falls back to 20 while the
  // directional lines still fall back to 25.
  EXPECT_EQ(sell_off["adx"].front(), 20.0);
  EXPECT_EQ(sell_off["di_plus"].back(), 25.0);
  // Without a Keltner channel the Keltner tests read the Bollinger bands.
  const auto same = [](const ta::Column& a, const ta::Column& b) {
    // The bands are NaN during their warm-up, and NaN does not equal itself, so a plain comparison
    // of the columns would fail even when they match. This form of std::equal also returns false
    // for different lengths.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); });
  };
  EXPECT_TRUE(same(sell_off["kc_lower"], sell_off["bb_lower"]));
  EXPECT_TRUE(same(sell_off["kc_upper"], sell_off["bb_upper"]));

  // GBPJPY keeps its squeeze breakouts, whose only ADX test is at least 25.
  FailingIndicators<GBPJPYStrategy> gbpjpy;
  // Leaves the squeeze breakout as the one way to a buy. The histogram is flat at 0.1 and the
  // averages stand in falling order, so the momentum setup cannot fire, while the close of 191.0
  // is above the recent high of 190.8 on the row before.
  const ColumnValues squeeze = {{"close", {191.0}},      {"ema_10", {190.0}},  {"ema_20", {190.2}},
                                {"ema_50", {190.5}},     {"macd", {0.1}},      {"macd_signal", {0.05}},
                                {"macd_hist", {0.1}},    {"rsi", {60}},        {"adx", {25}},
                                {"di_plus", {25}},       {"di_minus", {25}},   {"recent_high", {190.5, 190.8, 190.9}},
                                {"recent_low", {189.0}}, {"bb_width", {0.004}}};
  std::vector<double> widths(30, 0.004);
  // The last width is half of the 29 before it, well under their average, which is what makes it a
  // squeeze.
  widths.back() = 0.002;
  // The change helper sets single values; a whole series has to be put into a copy.
  ColumnValues narrowing = squeeze;
  narrowing["bb_width"] = widths;
  // 40 rows leave room for the 30 widths and the history that the squeeze test looks back on.
  expect_signal(gbpjpy.read_signal(rows_of(narrowing, 40)),
                {"buy", 0.8, {"BB squeeze bullish breakout", "MACD confirms", "RSI bullish"}}, "GBPJPY squeeze");
}

// ---------------------------------------------------------------------------
// The edges of each setup, on chosen indicator values

TEST_F(StrategyRules, TrendStrategyEdges) {
  // The edge tests call read_signal and never analyze(), so neither bars nor ticks are needed.
  TrendStrategy s("EURUSD..");
  // The last number in a list belongs to the last row and the one before it to the previous row.
  // The fast average is already above the slow one on both rows, so the base case is an alignment
  // without a crossover.
  const ColumnValues up = {{"ema_10", {1.1010, 1.1020}},
                           {"ema_50", {1.1000, 1.1000}},
                           {"close", {1.1030}},
                           {"rsi", {50}},
                           {"adx", {28}},
                           {"di_plus", {30}},
                           {"di_minus", {20}}};
  // The alignment gives 0.5, a crossover adds 0.15 and an ADX over 30 another 0.1, so the third
  // case reaches 0.75. The setup needs an ADX above 25 but takes an RSI of exactly 45 or 65. The
  // ADX is rounded for the text alone: 31.6 prints as 32.
  expect_rules(s, up, 4,
               {{"alignment", {}, {"buy", 0.5, {"Bullish MA alignment"}}},
                {"crossover from equal averages, close below the fast one",
                 {{"ema_10@1", 1.1000}, {"close", 1.1015}},
                 {"buy", 0.65, {"Bullish MA alignment", "MA crossover"}}},
                {"crossover in a strong trend",
                 {{"ema_10@1", 1.1000}, {"adx", 31.6}},
                 {"buy", 0.75, {"Bullish MA alignment", "MA crossover", "Strong trend (ADX: 32)"}}},
                {"ADX 25 is not strong", {{"adx", 25}}, {}},
                {"ADX 25.01 is", {{"adx", 25.01}}, {"buy", 0.5}},
                {"ADX 30 earns nothing", {{"adx", 30}}, {"buy", 0.5}},
                {"RSI 45", {{"rsi", 45}}, {"buy", 0.5}},
                {"RSI 65", {{"rsi", 65}}, {"buy", 0.5}},
                {"RSI above 65", {{"rsi", 65.01}}, {}},
                {"DI equal", {{"di_plus", 20}}, {}},
                {"warm-up", {{"ema_50", kNaN}}, {}}});
  // Prices are reflected about 1.1, the RSI about 50, and the directional lines change places. The
  // buying range of 45 to 65 thus becomes 35 to 55 for selling, and both ends are tested.
  expect_rules(s, mirror_values(up, 1.1), 4,
               {{"mirror", {}, {"sell", 0.5, {"Bearish MA alignment"}}},
                {"RSI 35", {{"rsi", 35}}, {"sell", 0.5}},
                {"RSI 55", {{"rsi", 55}}, {"sell", 0.5}}});
}

TEST_F(StrategyRules, ReversalStrategyEdges) {
  ReversalStrategy s("EURUSD..");
  // The close lies exactly on the lower band, and %K rises from 10 to 15 while still below 20.
  const ColumnValues low = {
      {"close", {1.0990}}, {"bb_lower", {1.0990}}, {"bb_upper", {1.1100}}, {"rsi", {28.4}}, {"stoch_k", {10, 15}}};
  // The close may be up to 0.1 % above the band: 1.0990 * 1.001 is about 1.1001 and passes, 1.1002
  // does not. RSI and %K must be strictly below 30 and 20, and %K must be higher than on the row
  // before.
  expect_rules(
      s, low, 4,
      {{"at the lower band", {}, {"buy", 0.55, {"Price at BB lower", "RSI oversold (28)", "Stochastic turning up"}}},
       {"0.1 % above the band", {{"close", 1.0990 * 1.001}}, {"buy", 0.55}},
       {"further above", {{"close", 1.1002}}, {}},
       {"RSI 30", {{"rsi", 30}}, {}},
       {"%K 20", {{"stoch_k", 20}}, {}},
       {"%K flat", {{"stoch_k", 10}}, {}}});
  // An RSI of 28.4 becomes 71.6 and prints as 72. Exactly 70 gives nothing, just as 30 does on the
  // buying side.
  expect_rules(s, mirror_values(low, 1.1), 4,
               {{"mirror", {}, {"sell", 0.55, {"Price at BB upper", "RSI overbought (72)", "Stochastic turning down"}}},
                {"RSI 70", {{"rsi", 70}}, {}}});
}

TEST_F(StrategyRules, AUDUSDEdges) {
  AUDUSDStrategy s;
  // The averages stand in rising order, the low of 0.6540 touches the 21-bar average and the close
  // of 0.6545 is back above it, which makes it a pullback.
  const ColumnValues trend = {
      {"close", {0.6545}},  {"low", {0.6540}},  {"high", {0.6560}},        {"ema_10", {0.6550}}, {"ema_21", {0.6540}},
      {"ema_50", {0.6500}}, {"macd", {0.0005}}, {"macd_signal", {0.0003}}, {"rsi", {55}},        {"adx", {31.6}},
      {"di_plus", {30}},    {"di_minus", {20}}, {"stoch_k", {20, 22}},     {"stoch_d", {21}},    {"bb_pct", {0.5}}};
  // The trend gives 0.5, the MACD 0.1, an ADX over 30 another 0.1 and the pullback 0.15, in total
  // 0.85. An ADX of 25 is enough to count as a trend, yet earns no step of its own until it passes
  // 30. The RSI range of 45 to 70 includes both ends.
  expect_rules(
      s, trend, 4,
      {{"trend with every confirmation",
        {},
        {"buy", 0.85, {"Bullish trend (EMA aligned)", "MACD bullish", "Strong trend (ADX: 32)", "Pullback to EMA21"}}},
       {"no confirmation",
        {{"macd", 0.0002}, {"adx", 28}, {"low", 0.6560}},
        {"buy", 0.5, {"Bullish trend (EMA aligned)"}}},
       {"ADX 25 trends", {{"adx", 25}}, {"buy", 0.75}},
       {"ADX 30 earns nothing", {{"adx", 30}}, {"buy", 0.75}},
       {"close on EMA21 is no pullback", {{"close", 0.6540}}, {"buy", 0.7}},
       {"RSI 45", {{"rsi", 45}}, {"buy", 0.85}},
       {"RSI 70", {{"rsi", 70}}, {"buy", 0.85}},
       {"RSI above 70", {{"rsi", 70.1}}, {}},
       {"averages out of order", {{"ema_21", 0.6555}}, {}},
       {"ADX 24.9 ranges", {{"adx", 24.9}}, {}},
       {"no ADX", {{"adx", kNaN}}, {}}});
  // Same columns with the ADX at 20, which moves the rule from its trend branch to its range
  // branch. %K goes from 20 to 22 and ends above %D at 21, so the crossover is there as well.
  const ColumnValues range = changed(trend, {{"adx", 20}, {"bb_pct", 0.1}, {"rsi", 27.4}});
  // The crossover over %D adds 0.1 to 0.5, while a rising %K is required. %B may be exactly 0.15,
  // but RSI and %K must stay below 35 and 25. At an ADX of 25 the trend branch takes over, and the
  // RSI of 27.4 keeps it from buying.
  expect_rules(s, range, 4,
               {{"oversold", {}, {"buy", 0.6, {"Oversold at BB lower", "RSI: 27", "Stochastic bullish crossover"}}},
                {"%B 0.15", {{"bb_pct", 0.15}}, {"buy", 0.6}},
                {"%K below %D", {{"stoch_d", 23}}, {"buy", 0.5, {"Oversold at BB lower", "RSI: 27"}}},
                {"RSI 35", {{"rsi", 35}}, {}},
                {"%K 25", {{"stoch_k", 25}}, {}},
                {"%K flat", {{"stoch_k", 20}}, {}},
                {"ADX 25 trends", {{"adx", 25}}, {}}});
  expect_rules(s, mirror_values(trend, 0.65), 4,
               {{"mirror",
                 {},
                 {"sell",
                  0.85,
                  {"Bearish trend (EMA aligned)", "MACD bearish", "Strong trend (ADX: 32)", "Pullback to EMA21"}}}});
  // The limits turn over with the values: %B 0.15 becomes 0.85 and is still accepted, and %K 25
  // becomes 75 and is still refused.
  expect_rules(s, mirror_values(range, 0.65), 4,
               {{"mirror", {}, {"sell", 0.6, {"Overbought at BB upper", "RSI: 73", "Stochastic bearish crossover"}}},
                {"%B 0.85", {{"bb_pct", 0.85}}, {"sell", 0.6}},
                {"%K 75", {{"stoch_k", 75}}, {}}});
}

TEST_F(StrategyRules, EURGBPEdges) {
  EURGBPStrategy s;
  // Many more rows than the tests of the last values need, because the squeeze compares the band
  // width with its own past.
  const std::size_t rows = 60;
  // Three of the four oversold votes are cast: RSI 24.6, %K 12.2 and %B 0.05. The fourth, Williams
  // %R, stays out at -70.
  const ColumnValues oversold = {{"close", {0.8540}},    {"ema_10", {0.8560}},  {"ema_20", {0.8570}},
                                 {"ema_50", {0.8580}},   {"rsi", {24, 24.6}},   {"adx", {20}},
                                 {"di_plus", {20}},      {"di_minus", {30}},    {"stoch_k", {10, 12.2}},
                                 {"williams", {-70}},    {"bb_pct", {0.05}},    {"bb_width", {0.002, 0.002}},
                                 {"kc_lower", {0.8545}}, {"kc_upper", {0.8600}}};
  // Three votes are needed and a fourth adds nothing; the Keltner band adds 0.1 and a squeeze
  // 0.05. With %R at -80 and %B at 0.1 just RSI and %K count, so neither of those limits is
  // inclusive. A turn in either %K or RSI is enough. The range setup needs an ADX below 30 and the
  // trend setup one above it, so exactly 30 gives nothing.
  expect_rules(s, oversold, rows,
               {{"three of four, at the Keltner band",
                 {},
                 {"buy", 0.85, {"Oversold (3/4 indicators)", "RSI: 25", "Stoch: 12", "At Keltner lower"}}},
                {"exactly at the Keltner band", {{"kc_lower", 0.8540}}, {"buy", 0.85}},
                {"inside the channel",
                 {{"kc_lower", 0.8530}},
                 {"buy", 0.75, {"Oversold (3/4 indicators)", "RSI: 25", "Stoch: 12"}}},
                {"inside the channel, in a squeeze",
                 {{"kc_lower", 0.8530}, {"bb_width", 0.0013}},
                 {"buy", 0.8, {"Oversold (3/4 indicators)", "RSI: 25", "Stoch: 12", "BB squeeze"}}},
                {"four of four",
                 {{"williams", -85}},
                 {"buy", 0.85, {"Oversold (4/4 indicators)", "RSI: 25", "Stoch: 12", "At Keltner lower"}}},
                {"two of four", {{"rsi", 30}}, {}},
                {"%R -80 does not count", {{"williams", -80}, {"bb_pct", 0.1}}, {}},
                {"%K falling, RSI rising", {{"stoch_k", 9}}, {"buy", 0.85}},
                {"both flat", {{"stoch_k", 10}, {"rsi", 24}}, {}},
                {"ADX 29.9 ranges", {{"adx", 29.9}}, {"buy", 0.85}},
                {"ADX 30 is neither", {{"adx", 30}}, {}},
                {"no ADX", {{"adx", kNaN}}, {}}});
  // The close stays at 0.8540, below all three averages, and the buy still comes: this setup goes
  // by the order of the averages and not by where the price stands.
  const ColumnValues trend = changed(oversold, {{"adx", 34.6},
                                                {"ema_10", 0.8600},
                                                {"ema_20", 0.8590},
                                                {"ema_50", 0.8550},
                                                {"di_plus", 30},
                                                {"di_minus", 20},
                                                {"rsi", 50}});
  expect_rules(s, trend, rows,
               {{"rare trend", {}, {"buy", 0.5, {"Rare bullish trend", "ADX: 35"}}},
                {"RSI 65", {{"rsi", 65}}, {"buy", 0.5}},
                {"ADX 30", {{"adx", 30}}, {}}});
  expect_rules(
      s, mirror_values(oversold, 0.86), rows,
      {{"mirror", {}, {"sell", 0.85, {"Overbought (3/4 indicators)", "RSI: 75", "Stoch: 88", "At Keltner upper"}}}});
  expect_rules(s, mirror_values(trend, 0.86), rows, {{"mirror", {}, {"sell", 0.5, {"Rare bearish trend", "ADX: 35"}}}});
}

TEST_F(StrategyRules, EURJPYEdges) {
  EURJPYStrategy s;
  // The average of these 20 widths is 0.001975, and the last one, 0.0015, is about three quarters
  // of it, which counts as a squeeze.
  std::vector<double> widths(20, 0.002);
  widths.back() = 0.0015;
  // The recent high rises with the newest bars, up to the last close itself at 150.2. A breakout
  // is therefore measured against the 150.0 of two rows before, which the newer closes have not
  // yet raised.
  const ColumnValues breakout = {{"close", {149.9, 150.0, 150.2}},
                                 {"recent_high", {150.0, 150.1, 150.2}},
                                 {"recent_low", {149.0}},
                                 {"ema_9", {150.1}},
                                 {"ema_21", {149.9}},
                                 {"ema_50", {149.5}},
                                 {"macd", {0.05}},
                                 {"macd_signal", {0.03}},
                                 {"macd_hist", {0.01, 0.02, 0.03}},
                                 {"rsi", {60}},
                                 {"adx", {31.6}},
                                 {"di_plus", {30}},
                                 {"di_minus", {20}},
                                 {"bb_width", widths}};
  const std::size_t rows = 30;
  // A breakout needs more than 0.05 over 150.0, so 150.05 falls through to the continuation setup,
  // and so does a series whose previous close was already above the range. The continuation needs
  // an ADX of at least 28 and a histogram higher than on the row before. A breakout alone gives
  // 0.55, with all four confirmations 0.95.
  expect_rules(
      s, breakout, rows,
      {{"breakout with every confirmation",
        {},
        {"buy",
         0.95,
         {"Bullish breakout above range", "BB squeeze breakout", "Strong momentum (ADX: 32)", "MACD bullish",
          "EMA aligned bullish"}}},
       {"no confirmation",
        {{"bb_width", 0.002}, {"adx", 25}, {"macd", 0.0}, {"ema_50", 150.0}},
        {"buy", 0.55, {"Bullish breakout above range"}}},
       // Within the margin: the continuation setup decides.
       {"close 0.05 above the range", {{"close", 150.0 + 0.05}}, {"buy", 0.5, {"Bullish momentum continuation"}}},
       {"row before already above", {{"close@1", 150.01}}, {"buy", 0.6}},
       {"RSI 70", {{"rsi", 70}}, {"buy", 0.95}},
       {"RSI above 70", {{"rsi", 70.1}}, {}},
       {"continuation in a strong trend",
        {{"close", 150.0}, {"adx", 36}},
        {"buy", 0.6, {"Bullish momentum continuation", "Strong trend (ADX: 36)"}}},
       {"ADX 28 continues", {{"close", 150.0}, {"adx", 28}}, {"buy", 0.5}},
       {"ADX 27.9 does not", {{"close", 150.0}, {"adx", 27.9}}, {}},
       {"flat histogram", {{"close", 150.0}, {"macd_hist", 0.02}}, {}}});
  // Reflected about 150.0, where a close of exactly 150.0 stays in place. It breaks no range
  // there, which leaves the continuation at 0.5.
  expect_rules(s, mirror_values(breakout, 150.0), rows,
               {{"mirror",
                 {},
                 {"sell",
                  0.95,
                  {"Bearish breakout below range", "BB squeeze breakout", "Strong momentum (ADX: 32)", "MACD bearish",
                   "EMA aligned bearish"}}},
                {"continuation", {{"close", 150.0}}, {"sell", 0.5, {"Bearish momentum continuation"}}}});
}

TEST_F(StrategyRules, EURUSDAndUSDJPYEdges) {
  EURUSDStrategy eurusd;
  // The averages are equal on the row before and apart on the last one, and equality counts as the
  // state before a crossover.
  const ColumnValues cross = {{"ema_fast", {1.1000, 1.1010}},
                              {"ema_slow", {1.1000, 1.1005}},
                              {"ema_trend", {1.1000}},
                              {"close", {1.1020}},
                              {"rsi", {55}},
                              {"adx", {31.6}},
                              {"di_plus", {30}},
                              {"di_minus", {20}},
                              {"macd", {0.0005}},
                              {"macd_signal", {0.0003}},
                              {"macd_hist", {0.0001, 0.0002, 0.0003}}};
  // Losing either the strong trend or the MACD step takes 0.1 from the full 0.95. The trend
  // average is a bonus and no condition: a close below it still buys. An ADX of 25 and an RSI of
  // 60 are accepted, while equal directional lines are not.
  expect_rules(eurusd, cross, 4,
               {{"everything",
                 {},
                 {"buy",
                  0.95,
                  {"Bullish EMA alignment", "EMA 8/21 crossover", "Strong trend (ADX: 32)", "MACD bullish",
                   "MACD momentum increasing", "Above 50 EMA"}}},
                {"crossover below the trend average",
                 {{"close", 1.0990}, {"adx", 26}, {"macd", 0.0002}, {"macd_hist", 0.0002}},
                 {"buy", 0.65, {"Bullish EMA alignment", "EMA 8/21 crossover"}}},
                {"alignment only",
                 {{"ema_fast@1", 1.1006}, {"adx", 26}, {"macd", 0.0002}, {"macd_hist", 0.0002}},
                 {"buy", 0.55, {"Bullish EMA alignment", "Above 50 EMA"}}},
                {"ADX 25", {{"adx", 25}}, {"buy", 0.85}},
                {"ADX 24.9", {{"adx", 24.9}}, {}},
                {"RSI 60", {{"rsi", 60}}, {"buy", 0.95}},
                {"RSI above 60", {{"rsi", 60.01}}, {}},
                {"DI equal", {{"di_minus", 30}}, {}},
                {"MACD on its signal", {{"macd", 0.0003}}, {"buy", 0.85}}});
  expect_rules(eurusd, mirror_values(cross, 1.1), 4,
               {{"mirror",
                 {},
                 {"sell",
                  0.95,
                  {"Bearish EMA alignment", "EMA 8/21 crossover", "Strong trend (ADX: 32)", "MACD bearish",
                   "MACD momentum decreasing", "Below 50 EMA"}}},
                {"RSI 40", {{"rsi", 40}}, {"sell", 0.95}}});
  // The columns are given ready-made, so the new period changes no value. It must appear in the
  // reason, which shows that the text is built from the field and not fixed at 8.
  eurusd.fast_ema = 5;
  expect_signal(eurusd.read_signal(rows_of(cross)),
                {"buy",
                 0.95,
                 {"Bullish EMA alignment", "EMA 5/21 crossover", "Strong trend (ADX: 32)", "MACD bullish",
                  "MACD momentum increasing", "Above 50 EMA"}},
                "five-bar fast average");

  USDJPYStrategy usdjpy;
  // The histogram dips to 0.01 and returns to 0.02. Comparing the last two rows is enough for it
  // to count as rising; three rising rows are not required.
  const ColumnValues yen = {{"ema_fast", {150.0, 150.1}},
                            {"ema_slow", {150.0, 150.05}},
                            {"ema_trend", {149.5}},
                            {"close", {150.2}},
                            {"rsi", {55}},
                            {"adx", {32}},
                            {"di_plus", {30}},
                            {"di_minus", {20}},
                            {"macd", {0.05}},
                            {"macd_signal", {0.03}},
                            {"macd_hist", {0.02, 0.01, 0.02}}};
  // A missing trend average leaves the confidence at 0.9, so this strategy does not depend on it.
  // The RSI may be anywhere from 40 to 65 with both ends included. An ADX of 25 still lets the
  // setup fire, 0.1 lower.
  expect_rules(usdjpy, yen, 4,
               {{"crossover",
                 {},
                 {"buy",
                  0.9,
                  {"Bullish trend alignment", "EMA 9/21 crossover", "Strong trend (ADX: 32)", "MACD bullish",
                   "MACD momentum rising"}}},
                {"warm-up of the trend average", {{"ema_trend", kNaN}}, {"buy", 0.9}},
                {"RSI 40", {{"rsi", 40}}, {"buy", 0.9}},
                {"RSI 39.9", {{"rsi", 39.9}}, {}},
                {"RSI 65", {{"rsi", 65}}, {"buy", 0.9}},
                {"ADX 25 earns nothing", {{"adx", 25}}, {"buy", 0.8}}});
  expect_rules(usdjpy, mirror_values(yen, 150.0), 4,
               {{"mirror",
                 {},
                 {"sell",
                  0.9,
                  {"Bearish trend alignment", "EMA 9/21 crossover", "Strong trend (ADX: 32)", "MACD bearish",
                   "MACD momentum falling"}}},
                {"RSI 60", {{"rsi", 60}}, {"sell", 0.9}}});
}

TEST_F(StrategyRules, GBPJPYEdges) {
  GBPJPYStrategy s;
  // The histogram rises on each of the four rows given, which the momentum setup depends on. The
  // close of 191.0 is compared with the recent high of the row before, 190.9.
  const ColumnValues momentum = {{"close", {191.0}},
                                 {"ema_10", {190.5}},
                                 {"ema_20", {190.2}},
                                 {"ema_50", {189.5}},
                                 {"macd", {0.1}},
                                 {"macd_signal", {0.05}},
                                 {"macd_hist", {0.01, 0.02, 0.03, 0.04}},
                                 {"rsi", {60}},
                                 {"adx", {36.4}},
                                 {"di_plus", {30}},
                                 {"di_minus", {20}},
                                 {"recent_high", {190.5, 190.9, 191.0}},
                                 {"recent_low", {189.0}},
                                 {"bb_width", {0.004}}};
  // An ADX of 30 is enough to fire and gives 0.75; 35 adds 0.1 and anything above it 0.15. A close
  // level with the recent high loses the breakout's 0.1. Setting the previous histogram value to
  // 0.02 makes it equal to the one before, and one flat step is enough to stop the signal.
  expect_rules(
      s, momentum, 40,
      {{"strong momentum",
        {},
        {"buy",
         0.9,
         {"Strong bullish momentum", "Very strong trend (ADX: 36)", "MACD bullish", "Breakout above range"}}},
       {"ADX 35",
        {{"adx", 35}},
        {"buy", 0.85, {"Strong bullish momentum", "Strong trend (ADX: 35)", "MACD bullish", "Breakout above range"}}},
       {"ADX 30", {{"adx", 30}}, {"buy", 0.75, {"Strong bullish momentum", "MACD bullish", "Breakout above range"}}},
       {"close at the recent high", {{"close", 190.9}}, {"buy", 0.8}},
       {"RSI 50", {{"rsi", 50}}, {"buy", 0.9}},
       {"histogram flat once", {{"macd_hist@1", 0.02}}, {}},
       {"ADX 29.9 and no squeeze", {{"adx", 29.9}}, {}}});
  // About 190.0 the close becomes 189.0 and the high of 190.9 a low of 189.1, so the breakout
  // points down by the same 0.1.
  expect_rules(
      s, mirror_values(momentum, 190.0), 40,
      {{"mirror",
        {},
        {"sell",
         0.9,
         {"Strong bearish momentum", "Very strong trend (ADX: 36)", "MACD bearish", "Breakout below range"}}}});
}

TEST_F(StrategyRules, GBPUSDEdges) {
  GBPUSDStrategy s;  // five-digit quotes: a margin of 5 pips
  std::vector<double> widths(20, 0.002);
  widths.back() = 0.0015;
  // The level to break is 1.2600, the recent high of two rows before, and the previous close sits
  // exactly on it. The last close is 10 pips above, beyond the margin of 5.
  const ColumnValues breakout = {{"close", {1.2590, 1.2600, 1.2610}},
                                 {"recent_high", {1.2600, 1.2605, 1.2610}},
                                 {"recent_low", {1.2500}},
                                 {"ema_20", {1.2580}},
                                 {"ema_50", {1.2550}},
                                 {"rsi", {58}},
                                 {"adx", {38}},
                                 {"di_plus", {30}},
                                 {"di_minus", {20}},
                                 {"bb_width", widths},
                                 {"bb_upper", {1.2605}},
                                 {"bb_lower", {1.2500}}};
  // The margin case computes its close with the strategy's own kind of expression, so that it
  // lands on the limit and not a rounding error beside it. At 1.2605 the close is 25 pips over the
  // 20-bar average and still near enough for a pullback; at 1.2610 it is 30 pips away, so a
  // refused breakout leaves nothing.
  expect_rules(s, breakout, 30,
               {{"breakout with every confirmation",
                 {},
                 {"buy",
                  0.9,
                  {"Bullish breakout above recent high", "BB squeeze breakout", "Strong momentum (ADX: 38)",
                   "EMA trend aligned", "Breaking BB upper"}}},
                // Not beyond the margin: a close this near the average is a pullback.
                {"close at the margin",
                 {{"close", 1.2600 + 5 * 10.0 * std::pow(10.0, -5)}},
                 {"buy", 0.6, {"Bullish pullback to 20 EMA", "DI+ leading"}}},
                {"row before already above", {{"close@1", 1.2601}}, {}},
                {"ADX 30", {{"adx", 30}}, {"buy", 0.85}},
                {"ADX 29.9", {{"adx", 29.9}}, {}},
                {"RSI 65", {{"rsi", 65}}, {"buy", 0.9}},
                {"RSI 65.1", {{"rsi", 65.1}}, {}}});
  // The close of 1.2593 is below the recent high and 13 pips above the average, so no breakout
  // competes with the pullback.
  const ColumnValues pullback = changed(breakout, {{"close", 1.2593}, {"adx", 27}, {"rsi", 52}});
  // A leading +DI adds 0.1 but is not required: with -DI at 35 the buy remains at 0.5. The close
  // must be strictly above the average and the ADX strictly above 25, although breakouts accept
  // their own ADX limit of 30.
  expect_rules(s, pullback, 30,
               {{"pullback", {}, {"buy", 0.6, {"Bullish pullback to 20 EMA", "DI+ leading"}}},
                {"-DI leading", {{"di_minus", 35}}, {"buy", 0.5, {"Bullish pullback to 20 EMA"}}},
                {"close on the average", {{"close", 1.2580}}, {}},
                {"ADX 25", {{"adx", 25}}, {}},
                {"RSI 60.1", {{"rsi", 60.1}}, {}}});
  expect_rules(s, mirror_values(breakout, 1.26), 30,
               {{"mirror",
                 {},
                 {"sell",
                  0.9,
                  {"Bearish breakout below recent low", "BB squeeze breakout", "Strong momentum (ADX: 38)",
                   "EMA trend aligned", "Breaking BB lower"}}}});
  expect_rules(s, mirror_values(pullback, 1.26), 30,
               {{"mirror", {}, {"sell", 0.6, {"Bearish pullback to 20 EMA", "DI- leading"}}}});
}

TEST_F(StrategyRules, NZDUSDEdges) {
  NZDUSDStrategy s;
  // Serves as the base for the reversal below too, which is why it has %K and %B columns that the
  // momentum cases leave alone.
  const ColumnValues momentum = {{"close", {0.6020}},
                                 {"ema_8", {0.6010}},
                                 {"ema_21", {0.6000}},
                                 {"macd", {0.0005}},
                                 {"macd_signal", {0.0003}},
                                 {"macd_hist", {0.0001, 0.0002, 0.0003}},
                                 {"rsi", {55}},
                                 {"adx", {34}},
                                 {"di_plus", {30}},
                                 {"di_minus", {20}},
                                 {"stoch_k", {50, 55}},
                                 {"bb_pct", {0.6}}};
  // Three confirmations worth 0.1 each are added to 0.5. An ADX of 30.4 prints as 30 and still
  // earns its step, because the limit is tested on the unrounded value.
  expect_rules(
      s, momentum, 4,
      {{"momentum",
        {},
        {"buy",
         0.5 + 0.1 + 0.1 + 0.1,
         {"Bullish momentum building", "Price above fast EMA", "MACD bullish", "Strong trend (ADX: 34)"}}},
       {"ADX 25 trends", {{"adx", 25}}, {"buy", 0.7}},
       {"ADX 30.4",
        {{"adx", 30.4}},
        {"buy", 0.8, {"Bullish momentum building", "Price above fast EMA", "MACD bullish", "Strong trend (ADX: 30)"}}},
       {"flat histogram", {{"macd_hist@1", 0.0003}}, {}},
       {"RSI 65", {{"rsi", 65}}, {"buy", 0.8}},
       {"RSI 65.1", {{"rsi", 65.1}}, {}}});
  // Both stochastic rows are set, since the reversal wants %K rising from the row before: 10, then
  // 15.
  const ColumnValues reversal =
      changed(momentum, {{"adx", 20}, {"bb_pct", 0.1}, {"rsi", 29.6}, {"stoch_k@1", 10}, {"stoch_k", 15}});
  // A missing ADX counts as no trend here and the reversal still fires, unlike in EURGBP, USDCAD
  // and USDCHF, where it blocks the signal. An RSI of 29.6 passes the limit of 30 although the
  // reason shows it as 30.
  expect_rules(s, reversal, 4,
               {{"oversold", {}, {"buy", 0.5, {"Oversold reversal", "RSI: 30"}}},
                {"no ADX is no trend", {{"adx", kNaN}}, {"buy", 0.5}},
                {"ADX 25 trends", {{"adx", 25}}, {}},
                {"RSI 30", {{"rsi", 30}}, {}},
                {"%K 20", {{"stoch_k", 20}}, {}},
                {"%K flat", {{"stoch_k", 10}}, {}}});
  expect_rules(s, mirror_values(momentum, 0.6), 4,
               {{"mirror",
                 {},
                 {"sell",
                  0.8,
                  {"Bearish momentum building", "Price below fast EMA", "MACD bearish", "Strong trend (ADX: 34)"}}}});
  expect_rules(s, mirror_values(reversal, 0.6), 4,
               {{"mirror", {}, {"sell", 0.5, {"Overbought reversal", "RSI: 70"}}},
                {"%B 0.9", {{"bb_pct", 0.9}}, {"sell", 0.5}}});
}

TEST_F(StrategyRules, USDCADEdges) {
  USDCADStrategy s;
  const std::size_t rows = 60;
  // The close of 1.3500 is below the Keltner band at 1.3510 and the pivot support at 1.3520, so
  // both location bonuses apply.
  const ColumnValues range = {{"close", {1.3500}},    {"ema_10", {1.3520}},   {"ema_20", {1.3530}},
                              {"ema_50", {1.3540}},   {"rsi", {31}},          {"adx", {18}},
                              {"di_plus", {20}},      {"di_minus", {30}},     {"stoch_k", {12, 15}},
                              {"williams", {-85}},    {"bb_pct", {0.05}},     {"bb_upper", {1.3600}},
                              {"bb_lower", {1.3505}}, {"kc_upper", {1.3590}}, {"kc_lower", {1.3510}},
                              {"bb_width", {0.002}},  {"s1", {1.3520}},       {"r1", {1.3560}}};
  // The Keltner band adds 0.1 and the support 0.05 to a base of 0.5. The band's tolerance is 0.2
  // %, tested at its very end, with the support moved down to 1.3 so that it cannot help. %B may
  // equal 0.1, while RSI, %R and %K must be strictly past 35, -80 and 20.
  expect_rules(s, range, rows,
               {{"oversold at both levels",
                 {},
                 {"buy",
                  0.65,
                  {"Oversold at BB lower", "RSI: 31", "Williams %R oversold", "Stochastic reversing",
                   "At Keltner lower", "At S1 pivot"}}},
                {"away from the levels", {{"kc_lower", 1.3400}, {"s1", 1.3400}}, {"buy", 0.5}},
                {"exactly 0.2 % above the Keltner band",
                 {{"kc_lower", 1.3400}, {"close", 1.3400 * 1.002}, {"s1", 1.3}},
                 {"buy", 0.6}},
                {"%B 0.1", {{"bb_pct", 0.1}}, {"buy", 0.65}},
                {"RSI 35", {{"rsi", 35}}, {}},
                {"%R -80", {{"williams", -80}}, {}},
                {"%K 20", {{"stoch_k", 20}}, {}},
                {"%K flat", {{"stoch_k", 12}}, {}},
                {"ADX 25 trends", {{"adx", 25}}, {}},
                {"no ADX", {{"adx", kNaN}}, {}}});
  // The 50 widths average 0.001988 and the last is about 70 % of that, so the breakout comes out
  // of a squeeze.
  std::vector<double> narrowing(50, 0.002);
  narrowing.back() = 0.0014;
  // The close of 1.3600 clears both upper bands, at 1.3590 and 1.3595. It is not const because the
  // width series is put in afterwards.
  ColumnValues breakout = changed(range, {{"adx", 30},
                                          {"close", 1.3600},
                                          {"bb_upper", 1.3590},
                                          {"kc_upper", 1.3595},
                                          {"di_plus", 30},
                                          {"di_minus", 20},
                                          {"rsi", 60},
                                          {"ema_10", 1.3560},
                                          {"ema_20", 1.3550},
                                          {"ema_50", 1.3500}});
  breakout["bb_width"] = narrowing;
  // Both channels must be broken: with the Keltner band at 1.3610 the Bollinger break alone gives
  // nothing. An ADX of 25 still allows the setup but loses 0.1.
  expect_rules(
      s, breakout, rows,
      {{"squeeze breakout",
        {},
        {"buy", 0.75, {"BB/KC breakout bullish", "After squeeze", "ADX momentum (30)", "EMA aligned bullish"}}},
       {"ADX 25 earns nothing", {{"adx", 25}}, {"buy", 0.65}},
       {"inside the Keltner channel", {{"kc_upper", 1.3610}}, {}},
       {"RSI 70", {{"rsi", 70}}, {"buy", 0.75}},
       {"RSI 70.1", {{"rsi", 70.1}}, {}}});
  // The close is 10 pips above the 20-bar average and far below the upper bands, so the pullback
  // is tested without a breakout in the way.
  const ColumnValues pullback = changed(range, {{"adx", 30},
                                                {"ema_10", 1.3510},
                                                {"ema_20", 1.3500},
                                                {"ema_50", 1.3450},
                                                {"di_plus", 30},
                                                {"di_minus", 20},
                                                {"close", 1.3510},
                                                {"rsi", 52},
                                                {"stoch_k@1", 25},
                                                {"stoch_k", 35}});
  // The stochastic bonus of 0.1 needs %K above 30 as well as rising: a move from 25 to 30 earns
  // nothing. A close 40 pips above the average is too far away, and one exactly on it is refused
  // too.
  expect_rules(
      s, pullback, rows,
      {{"pullback", {}, {"buy", 0.6, {"Bullish trend pullback", "Near 20 EMA support", "Stochastic turning up"}}},
       {"%K 30 earns nothing", {{"stoch_k", 30}}, {"buy", 0.5}},
       {"too far from the average", {{"close", 1.3540}}, {}},
       {"on the average", {{"close", 1.3500}}, {}}});
  // The support of 1.3520 turns into a resistance of 1.3480, so selling is tested against the
  // other pivot column.
  expect_rules(s, mirror_values(range, 1.35), rows,
               {{"mirror",
                 {},
                 {"sell",
                  0.65,
                  {"Overbought at BB upper", "RSI: 69", "Williams %R overbought", "Stochastic reversing",
                   "At Keltner upper", "At R1 pivot"}}}});
  expect_rules(
      s, mirror_values(breakout, 1.35), rows,
      {{"mirror",
        {},
        {"sell", 0.75, {"BB/KC breakout bearish", "After squeeze", "ADX momentum (30)", "EMA aligned bearish"}}}});
  expect_rules(
      s, mirror_values(pullback, 1.35), rows,
      {{"mirror", {}, {"sell", 0.6, {"Bearish trend pullback", "Near 20 EMA resistance", "Stochastic turning down"}}}});
}

TEST_F(StrategyRules, USDCHFEdges) {
  USDCHFStrategy s;
  // The close sits on the lower Keltner band and %K crosses above %D: 10, then 15, against 12.
  const ColumnValues range = {
      {"close", {0.9000}},  {"low", {0.8990}},    {"high", {0.9010}},     {"ema_10", {0.9020}},
      {"ema_20", {0.9030}}, {"ema_50", {0.9040}}, {"rsi", {28.5}},        {"adx", {20}},
      {"di_plus", {20}},    {"di_minus", {30}},   {"stoch_k", {10, 15}},  {"stoch_d", {12}},
      {"williams", {-85}},  {"bb_pct", {0.05}},   {"kc_lower", {0.9000}}, {"kc_upper", {0.9100}}};
  // The RSI of 28.5 must print as 28, since a tie is rounded to the even digit; 32.6 prints as 33.
  // %K has to be strictly above %D for its 0.1. The Keltner tolerance of 0.2 % is inclusive, so a
  // close of 0.9018 still counts.
  expect_rules(
      s, range, 4,
      {{"oversold",
        {},
        {"buy",
         0.7,
         {"Oversold at BB lower", "RSI: 28", "Williams %R oversold", "At Keltner lower", "Stochastic bullish cross"}}},
       {"RSI 32.6",
        {{"rsi", 32.6}},
        {"buy",
         0.7,
         {"Oversold at BB lower", "RSI: 33", "Williams %R oversold", "At Keltner lower", "Stochastic bullish cross"}}},
       {"%K on %D", {{"stoch_d", 15}}, {"buy", 0.6}},
       {"exactly 0.2 % above the Keltner band", {{"close", 0.9000 * 1.002}}, {"buy", 0.7}},
       {"%B 0.1", {{"bb_pct", 0.1}}, {"buy", 0.7}},
       {"RSI 35", {{"rsi", 35}}, {}},
       {"%R -80", {{"williams", -80}}, {}},
       {"%K flat", {{"stoch_k", 10}}, {}},
       {"no ADX", {{"adx", kNaN}}, {}}});
  // The low of 0.9001 comes within a pip of the 20-bar average at 0.9000, and the close of 0.9005
  // is above it.
  const ColumnValues trend = changed(range, {{"adx", 30.4},
                                             {"ema_10", 0.9010},
                                             {"ema_20", 0.9000},
                                             {"ema_50", 0.8950},
                                             {"di_plus", 30},
                                             {"di_minus", 20},
                                             {"rsi", 50},
                                             {"close", 0.9005},
                                             {"low", 0.9001}});
  // The trend gives 0.5, an ADX over 30 adds 0.1 and the pullback 0.15. Raising the low to 0.9030
  // takes the pullback away and leaves 0.6. The ADX that separates trend from range is 25, which
  // itself belongs to the trend.
  expect_rules(s, trend, 4,
               {{"trend pullback",
                 {},
                 {"buy", 0.75, {"Bullish trend alignment", "Strong trend (ADX: 30)", "Pullback to EMA20"}}},
                {"ADX 30", {{"adx", 30}}, {"buy", 0.65}},
                {"low well above the average", {{"low", 0.9030}}, {"buy", 0.6}},
                {"RSI 60", {{"rsi", 60}}, {"buy", 0.75}},
                {"RSI 60.1", {{"rsi", 60.1}}, {}},
                {"ADX 25 trends", {{"adx", 25}}, {"buy", 0.65}}});
  expect_rules(s, mirror_values(range, 0.9), 4,
               {{"mirror",
                 {},
                 {"sell",
                  0.7,
                  {"Overbought at BB upper", "RSI: 72", "Williams %R overbought", "At Keltner upper",
                   "Stochastic bearish cross"}}}});
  expect_rules(
      s, mirror_values(trend, 0.9), 4,
      {{"mirror", {}, {"sell", 0.75, {"Bearish trend alignment", "Strong trend (ADX: 30)", "Pullback to EMA20"}}}});
}

// ---------------------------------------------------------------------------
// Stops and targets

TEST_F(StrategyRules, StopsKeepWithinEachStrategysBandOfPips) {
  // The first row traced: a range of 0.0010 doubled is a stop of 20 pips, 1.09800, and the target
  // lies twice that distance away, 1.10400. The pairs differ in factor, limits and reward. On
  // AUDUSD an action of "BUY" gets the stop and target of a sell, because the match is exact and
  // anything else is treated as selling.
  struct Case {
    const char* kind;
    // Pips come from the digits, so without them the generic trend, EURUSD and USDCAD rows keep
    // their full distance: 80 pips stay 80. AUDUSD still raises its stop to 12 pips.
    std::optional<int> digits;  // none: no symbol record
    const char* action;
    double entry, atr;
    double stop, target;
  } cases[] = {
      {"trend", 5, "buy", 1.10000, 0.0010, 1.09800, 1.10400},
      {"trend", 5, "buy", 1.10000, 0.0005, 1.09850, 1.10300},  // 10 pips raised to 15
      {"trend", 5, "buy", 1.10000, 0.0040, 1.09500, 1.11000},  // 80 pips cut to 50
      {"trend", std::nullopt, "buy", 1.10000, 0.0040, 1.09200, 1.11600},
      {"trend", 5, "sell", 1.10000, 0.0010, 1.10200, 1.09600},
      {"reversal", 5, "buy", 1.10000, 0.0010, 1.09850, 1.10225},
      {"reversal", 5, "buy", 1.10000, 0.0040, 1.09700, 1.10450},  // 60 pips cut to 30
      {"reversal", 5, "buy", 1.10000, 0.0005, 1.09900, 1.10150},  // 7.5 pips raised to 10
      {"reversal", 2, "buy", 150.00, 0.05, 149.90, 150.15},       // a pip is one point on 2 digits
      {"reversal", 5, "sell", 1.10000, 0.0010, 1.10150, 1.09775},
      {"AUDUSD", 5, "buy", 0.65000, 0.0004, 0.64880, 0.65210},
      {"AUDUSD", 5, "buy", 0.65000, 0.0030, 0.64550, 0.65000 + 0.0045 * 1.75},
      {"AUDUSD", std::nullopt, "buy", 0.65000, 0.0004, 0.64880, 0.65210},
      {"AUDUSD", 4, "buy", 0.6500, 0.0004, 0.6488, 0.6521},  // 4 digits: still 12 pips, not 120
      {"AUDUSD", 5, "BUY", 0.65000, 0.0004, 0.65120, 0.64790},
      {"EURGBP", 5, "buy", 0.85000, 0.0010, 0.84820, 0.85000 + 0.0018 * 2.5 / 1.8},
      {"EURJPY", 3, "buy", 160.000, 0.20, 159.560, 160.800},
      {"GBPJPY", 3, "sell", 190.000, 0.05, 190.250, 189.500},
      {"EURUSD", std::nullopt, "sell", 1.10000, 0.0100, 1.12000, 1.06000},
      {"EURUSD", 5, "buy", 1.10000, 0.0030, 1.09600, 1.10800},  // 60 pips cut to 40
      {"GBPUSD", 5, "buy", 1.25000, 0.0005, 1.24820, 1.25360},
      {"GBPUSD", 5, "buy", 1.25000, 0.0020, 1.24560, 1.25880},
      {"GBPUSD", 5, "sell", 1.25000, 0.0040, 1.25600, 1.23800},
      {"GBPUSD", 5, "buy", 1.25000, kNaN, 1.24820, 1.25360},  // a missing range takes the smallest stop
      {"NZDUSD", 5, "buy", 0.60000, 0.0005, 0.59850, 0.60000 + 0.0015 * 3.5 / 2.2},
      {"NZDUSD", 5, "sell", 0.60000, 0.0030, 0.60500, 0.60000 - 0.0050 * 3.5 / 2.2},
      {"NZDUSD", 5, "buy", 0.60000, kNaN, 0.59500, 0.60000 + 0.0050 * 3.5 / 2.2},  // or the largest
      {"USDCAD", 5, "buy", 1.35000, 0.0005, 1.34850, 1.35225},
      {"USDCAD", 5, "buy", 1.35000, 0.0012, 1.34760, 1.35360},
      {"USDCAD", 5, "sell", 1.35000, 0.0030, 1.35400, 1.34400},
      {"USDCAD", std::nullopt, "buy", 1.35000, 0.0030, 1.34400, 1.35900},
      {"USDCHF", 5, "buy", 0.90000, 0.0010, 0.89800, 0.90300},
      {"USDCHF", 5, "buy", 0.90000, 0.0004, 0.89880, 0.90180},
      {"USDCHF", 5, "buy", 0.90000, 0.0025, 0.89600, 0.90600},
      {"USDCHF", 5, "buy", 0.90000, kNaN, 0.89600, 0.90600},
      {"USDJPY", 3, "buy", 150.00, 0.05, 149.85, 150.30},
      {"USDJPY", 3, "buy", 150.00, 0.20, 149.60, 150.80},
      {"USDJPY", 3, "sell", 150.00, 0.40, 150.60, 148.80},
      {"USDJPY", 3, "buy", 150.00, kNaN, 149.40, 151.20},
  };
  for (const Case& c : cases) {
    // The kind is a char pointer, so one side is made a std::string to compare the text and not
    // the addresses.
    const std::string symbol =
        std::string(c.kind == std::string("trend") || c.kind == std::string("reversal") ? "EURUSD" : c.kind) + "..";
    // The previous row may have left this symbol with other digits. Removing it first also
    // produces the rows that must have no record.
    terminal->symbols.erase(symbol);
    if (c.digits) terminal->add_symbol(symbol, *c.digits);
    // Created after the symbol record is settled, so it sees this row's digits at whatever point
    // it reads them.
    std::unique_ptr<BaseStrategy> s = make(c.kind);
    const std::string name = std::string(c.kind) + " " + c.action + " atr " + std::to_string(c.atr);
    const double stop = s->get_stop_loss(c.action, c.entry, c.atr);
    EXPECT_NEAR(stop, c.stop, 1e-9) << name;
    // Works from the stop just returned, so the target follows the distance after clamping: a stop
    // cut from 60 pips to 40 gives 80 pips of profit and not 120.
    EXPECT_NEAR(s->get_take_profit(c.action, c.entry, stop), c.target, 1e-9) << name;
  }
  // Without a symbol record a point-based stop is not clamped at all.
  terminal->symbols.erase("GBPUSD..");
  // With a record the same call gives the smallest stop, 18 pips. Without one the NaN comes
  // through, so a caller has to expect it.
  EXPECT_TRUE(std::isnan(make("GBPUSD")->get_stop_loss("buy", 1.25, kNaN)));
  // A take profit for a stop at the entry is the entry; a stop on the wrong
  // side still gives a target on the profit side.
  std::unique_ptr<BaseStrategy> gbpusd = make("GBPUSD");
  // A distance of zero stays zero whatever it is multiplied by.
  EXPECT_DOUBLE_EQ(gbpusd->get_take_profit("buy", 1.25, 1.25), 1.25);
  // The distance is taken without its sign: the stop is 10 pips above a buy's entry, and twice
  // that goes on the profit side, 1.2520.
  EXPECT_NEAR(gbpusd->get_take_profit("buy", 1.25, 1.2510), 1.2520, 1e-12);
}

}  // namespace
}  // namespace corvantis::trading::strategies

// The enhanced-signal functions: the indicator set of each strategy kind, the
// H1/H4 trends and their confirmation, the base rules of the five kinds, the
// quality checks and the score at its threshold.
#include <gtest/gtest.h>

#include <cmath>

#include "app/trading/captured_log.h"
#include "app/trading/strategies/enhanced_signals.h"
#include "app/trading/strategies/strategy_rules.h"
#include "platform/ta/indicators.h"
#include "platform/ta/rolling.h"
#include "strategy_test_support.h"

namespace corvantis::trading::strategies::enhanced_signals {
namespace {

using namespace testing;
using testsupport::CapturedLog;

// Stands for a value that is not there yet, such as an average still short of bars. A comparison
// with NaN is false, which is why the tests below need std::isnan or same() to recognise one.
constexpr double kNaN = ta::kNaN;

// The first close is already one step on, so rising(50) runs from 1.1005 to 1.125 and falling(100)
// ends at 1.05. The first bar opens at its own close and so has no body, just its wicks.
std::vector<mt5::Rate> rising(int n) { return bars_from_closes(path(1.1, {{n, 0.0005}}), 0.0003); }
std::vector<mt5::Rate> falling(int n) { return bars_from_closes(path(1.1, {{n, -0.0005}}), 0.0003); }
// With no step and no wick, open, high, low and close are all 1.25. The bars have no range at all,
// which makes this the market without direction or strength.
std::vector<mt5::Rate> flat(int n) { return bars_from_closes(path(1.25, {{n, 0.0}}), 0.0); }

// Compares columns that may hold NaN in their first rows: two NaNs at the same row count as equal,
// which plain == would deny. Both ends are passed to std::equal, so columns of different length
// differ instead of being read past the end.
bool same(const ta::Column& a, const ta::Column& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); });
}

// The code under test reaches the terminal and the optimized settings through globals. The fixture
// therefore installs a fresh terminal for each test and undoes both globals afterwards, so a test
// may remove the terminal or set a threshold without affecting the next one.
class EnhancedSignals : public ::testing::Test {
 protected:
  void SetUp() override {
    terminal = std::make_shared<StrategyTerminal>();
    // Five digits give a point of 0.00001. The base rules look the symbol up and measure ATR in
    // its points, so a symbol that was not added here gets no signal.
    terminal->add_symbol("EURUSD..", 5);
    mt5::set_terminal(terminal);
    // Without this setting the score is held against the default threshold of 0.6, which the
    // expected scores and log texts rely on. It is erased before the test as well as after, so a
    // value left from elsewhere does not count.
    OPTIMIZED_ML_CONFIG().erase("min_confidence");
  }
  void TearDown() override {
    OPTIMIZED_ML_CONFIG().erase("min_confidence");
    mt5::reset_terminal();
  }
  // Replaces both series together, so a test cannot keep an old H4 by accident. An empty vector
  // still leaves an entry: the terminal then answers with zero bars, not with the nullopt it gives
  // for an unknown series.
  void higher_timeframes(std::vector<mt5::Rate> h1, std::vector<mt5::Rate> h4) {
    terminal->bars[{"EURUSD..", mt5::TIMEFRAME_H1}] = std::move(h1);
    terminal->bars[{"EURUSD..", mt5::TIMEFRAME_H4}] = std::move(h4);
  }
  std::shared_ptr<StrategyTerminal> terminal;
};

// ---------------------------------------------------------------------------
// Indicators

TEST_F(EnhancedSignals, IndicatorColumnsFollowTheStrategyKind) {
  // 60 bars are enough for the 50-bar average to have values in the last rows and too few for the
  // 200-bar one, so both situations appear in one table.
  const StrategyFrame bars = strategy_frame(bars_from_closes(path(1.1, {{60, 0.0002}}, 0.001, 9), 0.0003));
  const ta::Column& close = bars["close"];
  struct Case {
    const char* kind;
    // The expected fast and slow averages; nullopt means the kind must not add the two columns at
    // all.
    std::optional<std::pair<ta::Column, ta::Column>> averages;
    bool momentum_columns;
  } cases[] = {{"trend", std::pair{ta::ema(close, 10), ta::sma(close, 50)}, false},
               {"scalping", std::pair{ta::ema(close, 5), ta::ema(close, 13)}, false},
               {"momentum", std::nullopt, true},
               {"breakout", std::nullopt, false},
               {"reversal", std::nullopt, false}};
  for (const Case& c : cases) {
    // The calculation writes its columns into the table it is given, so each kind starts from its
    // own copy. Otherwise the averages of "trend" would still be there when "momentum" is checked
    // for having none.
    StrategyFrame df = bars;
    StrategyFrame& out = calculate_enhanced_indicators(df, c.kind);
    EXPECT_EQ(&out, &df) << c.kind;
    EXPECT_EQ(df.has("fast_ma"), c.averages.has_value()) << c.kind;
    if (c.averages) {
      EXPECT_TRUE(same(df["fast_ma"], c.averages->first)) << c.kind;
      EXPECT_TRUE(same(df["slow_ma"], c.averages->second)) << c.kind;
    } else {
      // With the averages missing, both trend questions answer false instead of failing on the
      // absent column.
      EXPECT_FALSE(is_bullish_trend(df) || is_bearish_trend(df)) << c.kind;
    }
    EXPECT_EQ(df.has("high_20") && df.has("low_20") && df.has("ma_5"), c.momentum_columns) << c.kind;
  }

  StrategyFrame df = bars;
  calculate_enhanced_indicators(df, "trend");
  const std::size_t n = df.rows(), last = n - 1;
  // The column exists although 60 bars cannot fill it; its rows are all NaN, so code that reads it
  // has to expect that.
  EXPECT_TRUE(std::all_of(df["sma_200"].begin(), df["sma_200"].end(), [](double v) { return std::isnan(v); }));
  // The 50-bar average has its first value at row 49. The rows 0 to 48 before it must read 0, no
  // direction, and not NaN.
  EXPECT_TRUE(std::all_of(df["trend_direction"].begin(), df["trend_direction"].begin() + 49,
                          [](double v) { return v == 0.0; }));
  EXPECT_DOUBLE_EQ(df["momentum"][last], close[last] - close[last - 10]);
  // The small constant added to the divisor is part of the result: at a price near 1.1 it shifts
  // the value by about one part in 100,000, far more than EXPECT_DOUBLE_EQ allows. A change to it
  // in the calculation must be repeated here and in the volatility below.
  EXPECT_DOUBLE_EQ(df["roc"][last], (close[last] - close[last - 12]) / (close[last - 12] + 0.00001) * 100);
  EXPECT_DOUBLE_EQ(df["volatility"][last],
                   ta::rolling_std(close, 20, 1)[last] / (ta::rolling_mean(close, 20)[last] + 0.00001));
  EXPECT_DOUBLE_EQ(df["upper_wick"][last], df["high"][last] - std::max(df["open"][last], close[last]));
  EXPECT_DOUBLE_EQ(df["bullish_candle"][last], close[last] > df["open"][last] ? 1.0 : 0.0);
  EXPECT_DOUBLE_EQ(df["prev_close"][last], close[last - 1]);
  EXPECT_TRUE(std::isnan(df["prev_close"][0]));
  EXPECT_TRUE(df.has("volume_ma"));

  // Without tick volume every bar counts as normal volume.
  StrategyFrame no_volume = bars;
  no_volume.drop("tick_volume");
  calculate_enhanced_indicators(no_volume, "trend");
  EXPECT_FALSE(no_volume.has("volume_ma"));
  EXPECT_EQ(no_volume["volume_ratio"], ta::constant(n, 1.0));
  EXPECT_EQ(no_volume["volume_spike"], ta::constant(n, 0.0));
}

// The last argument replaces the ADX function, so the failure can be forced without finding bars
// that cause it. All three directional columns take the value 25 from the single failure, and it
// is logged once, not once a column.
TEST_F(EnhancedSignals, FailedAdxIsWarnedAboutOnceAndReadsAs25) {
  CapturedLog log;
  StrategyFrame df = strategy_frame(rising(60));
  calculate_enhanced_indicators(df, "trend",
                                [](const ta::Column&, const ta::Column&, const ta::Column&, std::size_t) -> ta::Adx {
                                  throw std::runtime_error("too short");
                                });
  EXPECT_EQ(log.count("ADX calculation failed: too short"), 1u);
  for (const char* name : {"adx", "di_plus", "di_minus"}) EXPECT_EQ(df[name], ta::constant(60, 25.0)) << name;
  // The failure costs the table none of its other columns; these two stand for the rest.
  EXPECT_TRUE(df.has("stoch_d") && df.has("prev_low"));
}

// ---------------------------------------------------------------------------
// Higher timeframes

TEST_F(EnhancedSignals, HigherTimeframeTrendFromTheLatestHundredBars) {
  CapturedLog log;
  // 49 bars are one short of what a trend needs. H4 has plenty, so the neutral answer also shows
  // that the call without a timeframe looks at H1, as the recorded request confirms.
  higher_timeframes(rising(49), rising(100));
  EXPECT_EQ(get_htf_trend("EURUSD.."), HtfTrend{});
  EXPECT_TRUE(log.contains("Insufficient HTF data for EURUSD.."));
  EXPECT_EQ(terminal->rate_requests.back(), std::make_tuple(std::string("EURUSD.."), mt5::TIMEFRAME_H1, 0, 100));

  // The terminal serves what it has when asked for 100 bars, so this is the shortest history that
  // still gives a trend. The strength must be the last 14-bar ADX of exactly these bars.
  const std::vector<mt5::Rate> up = rising(50);
  higher_timeframes(up, rising(100));
  const StrategyFrame df = strategy_frame(up);
  const double adx = ta::adx(df["high"], df["low"], df["close"], 14).adx.back();
  EXPECT_EQ(get_h1_trend("EURUSD.."), (HtfTrend{1, adx}));
  EXPECT_EQ(get_h4_trend("EURUSD..").direction, 1);
  higher_timeframes(falling(100), flat(100));
  EXPECT_EQ(get_h1_trend("EURUSD..").direction, -1);
  EXPECT_EQ(get_h4_trend("EURUSD.."), HtfTrend{});

  // A rebound above the fast average while it still lies below the slow one
  // is neutral, with the strength measured.
  higher_timeframes(bars_from_closes(path(1.1, {{99, -0.0005}, {1, 0.02}}), 0.0003), {});
  // The close falls to 1.0505 over 99 bars and then jumps to 1.0705 in one. Price and averages now
  // disagree, so there is no direction, yet the strength is above zero; a neutral result from
  // missing data or from flat bars equals a default HtfTrend instead.
  const HtfTrend rebound = get_h1_trend("EURUSD..");
  EXPECT_EQ(rebound.direction, 0);
  EXPECT_GT(rebound.strength, 0.0);

  // The bars are still in place, but the request itself now throws. The error ends in the log and
  // the caller sees a neutral trend.
  terminal->rates_throw = true;
  EXPECT_EQ(get_h4_trend("EURUSD.."), HtfTrend{});
  EXPECT_TRUE(log.contains("HTF trend analysis failed for EURUSD..: connection lost"));

  // Without a terminal client the default timeframe cannot even be read.
  mt5::set_terminal(nullptr);
  EXPECT_THROW(get_htf_trend("EURUSD.."), std::runtime_error);
  // With the timeframe named, the same missing client gives a neutral result instead of an
  // exception.
  EXPECT_EQ(get_htf_trend("EURUSD..", mt5::TIMEFRAME_H4), HtfTrend{});
}

TEST_F(EnhancedSignals, ConfirmationNeedsOneTimeframeAlignedAndNoneOpposed) {
  higher_timeframes(rising(100), rising(100));
  // The expected texts are built from the measured strength, so they do not break when the bars or
  // the ADX change. H1 and H4 get identical series here, so one text serves for both.
  const std::string up = "aligned (" + rules::whole(get_h1_trend("EURUSD..").strength) + ")";
  higher_timeframes(falling(100), falling(100));
  const std::string down = "aligned (" + rules::whole(get_h1_trend("EURUSD..").strength) + ")";
  // The trade needs at least one timeframe in its direction, and one against it is a veto: H1
  // rising with H4 falling does not confirm a buy. The opposed timeframe leaves no text of its
  // own, so that case lists H1 alone, while a neutral one is named.
  struct Case {
    std::vector<mt5::Rate> h1, h4;
    std::string action;
    bool confirmed;
    std::vector<std::string> texts;
  } cases[] = {
      {rising(100), flat(100), "buy", true, {"H1 " + up, "H4 neutral"}},
      {flat(100), rising(100), "buy", true, {"H1 neutral", "H4 " + up}},
      {rising(100), rising(100), "buy", true, {"H1 " + up, "H4 " + up}},
      {falling(100), rising(100), "sell", false, {"H1 " + down}},
      {flat(100), flat(100), "buy", false, {"H1 neutral", "H4 neutral"}},
      {rising(100), falling(100), "buy", false, {"H1 " + up}},
      {falling(100), rising(100), "buy", false, {"H4 " + up}},
      // Anything but "buy" sells.
      {falling(100), falling(100), "SELL", true, {"H1 " + down, "H4 " + down}},
      {falling(100), flat(100), "", true, {"H1 " + down, "H4 neutral"}},
  };
  for (const Case& c : cases) {
    higher_timeframes(c.h1, c.h4);
    const MtfConfirmation m = multi_timeframe_confirmation("EURUSD..", c.action);
    EXPECT_EQ(m.is_confirmed, c.confirmed) << c.action << " " << ::testing::PrintToString(c.texts);
    EXPECT_EQ(m.confirmations, c.texts);
  }

  // A check that cannot be made confirms nothing.
  CapturedLog log;
  mt5::set_terminal(nullptr);
  const MtfConfirmation failed = multi_timeframe_confirmation("EURUSD..", "buy");
  EXPECT_FALSE(failed.is_confirmed);
  EXPECT_EQ(failed.confirmations, std::vector<std::string>{"MTF check failed"});
  EXPECT_TRUE(log.mentions("MTF confirmation failed for EURUSD..: "));
}

TEST_F(EnhancedSignals, CrossoversAndTrendsNeedEveryValue) {
  // Starting level counts as a crossing: 1.0 against 1.0 followed by 1.1 against 1.0 is bullish.
  // Remaining level does not, and a NaN on either side rules a crossing out.
  EXPECT_TRUE(is_bullish_crossover(1.0, 1.0, 1.1, 1.0));
  EXPECT_FALSE(is_bullish_crossover(1.0, 1.0, 1.0, 1.0));
  EXPECT_FALSE(is_bullish_crossover(kNaN, 1.0, 1.1, 1.0));
  EXPECT_TRUE(is_bearish_crossover(1.0, 1.0, 0.9, 1.0));
  EXPECT_FALSE(is_bearish_crossover(1.0, 1.0, 0.9, kNaN));
  EXPECT_TRUE(is_bullish_trend(rows_of({{"fast_ma", {1.1}}, {"slow_ma", {1.0}}, {"close", {1.2}}})));
  EXPECT_FALSE(is_bullish_trend(rows_of({{"fast_ma", {1.1}}, {"slow_ma", {kNaN}}, {"close", {1.2}}})));
  // A table without the averages answers false; it does not throw for the missing columns.
  EXPECT_FALSE(is_bearish_trend(rows_of({{"close", {1.0}}})));
}

TEST_F(EnhancedSignals, SummaryOfTheLastRowAndBothTimeframes) {
  // The two timeframes point in opposite ways so that a mix-up of H1 and H4 in the summary would
  // show.
  higher_timeframes(rising(100), falling(100));
  StrategyFrame df = strategy_frame(rising(60));
  const OrderedJson summary = get_signal_summary("EURUSD..", df, "trend");
  std::vector<std::string> keys;
  for (const auto& [key, value] : summary.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"symbol", "strategy", "indicators", "htf", "volume_ratio"}));
  // The summary adds the indicator columns to the caller's table, which is why the test can read
  // the expected values from df after the call.
  EXPECT_EQ(summary["indicators"]["rsi"], df["rsi"].back());
  EXPECT_EQ(summary["indicators"]["trend_direction"], 1);
  EXPECT_EQ(summary["htf"]["h1"][0], 1);
  EXPECT_EQ(summary["htf"]["h4"][0], -1);
  EXPECT_EQ(summary["volume_ratio"], df["volume_ratio"].back());

  // Too few rows and a missing column both come back as an object with an "error" entry. The
  // caller gets no exception and has to look for that key.
  StrategyFrame one = strategy_frame(rising(1));
  EXPECT_EQ(get_signal_summary("EURUSD..", one, "trend"), (OrderedJson{{"error", "Insufficient data"}}));
  StrategyFrame no_close = strategy_frame(rising(60));
  no_close.drop("close");
  EXPECT_EQ(get_signal_summary("EURUSD..", no_close, "trend"), (OrderedJson{{"error", "no column: close"}}));
}

// ---------------------------------------------------------------------------
// Base rules

struct RuleCase {
  const char* name;
  // Keys as changed() reads them: "rsi" is the last row, "fast_ma@1" the row before it. A key must
  // name a column of the base and a row whose value the base lists, or at() throws.
  std::map<std::string, double> changes;
  // nullopt expects no signal, and then no reasons either.
  std::optional<std::string> action;
  // Left empty for a case with an action, the reasons are not compared.
  std::vector<std::string> reasons = {};
};

// Applies each case's changes to its own copy of the base values, builds the table and compares
// the signal. The base must trigger the rule by itself, so that a case expecting nothing shows its
// one change to be what blocks it.
void expect_base(const ColumnValues& base, std::string_view kind, std::initializer_list<RuleCase> cases,
                 std::size_t rows = 4) {
  for (const RuleCase& c : cases) {
    const BaseSignal s = get_base_signal(rows_of(changed(base, c.changes), rows), kind, "EURUSD..");
    EXPECT_EQ(s.has_signal, c.action.has_value()) << kind << ": " << c.name;
    EXPECT_EQ(s.action, c.action) << kind << ": " << c.name;
    if (!c.reasons.empty() || !c.action) {
      EXPECT_EQ(s.reasons, c.reasons) << kind << ": " << c.name;
    }
  }
}

TEST_F(EnhancedSignals, BaseRulesOfTheFiveKinds) {
  // The ATR limits count in points. The base tables use 0.0001, which is 10 points, and the limits
  // themselves are refused: 5 points for a trend, 8 for a breakout.
  const double point = std::pow(10.0, -5);
  // Fast against slow, oldest first: 1.0995 under 1.1000, level at 1.1000, then 1.1010 over
  // 1.1005, a crossing on the last bar. The close of 1.1020 also lies above the previous high of
  // 1.1015, which the cases without a crossing depend on.
  const ColumnValues trend = {{"fast_ma", {1.0995, 1.1000, 1.1010}},
                              {"slow_ma", {1.1000, 1.1000, 1.1005}},
                              {"close", {1.1020}},
                              {"high", {1.1000, 1.1015, 1.1025}},
                              {"low", {1.0990}},
                              {"rsi", {52.34}},
                              {"adx", {27.3}},
                              {"atr", {0.0001}}};
  // Raising the three fast values to 1.1010, 1.1012 and 1.1015 keeps the fast average above the
  // slow one in all rows, so nothing crosses. The buy then rests on the close of 1.1020 beating
  // the previous high; with that high at 1.1020 too, it is gone.
  expect_base(trend, "trend",
              {{"crossover", {}, "buy", {"Bullish MA crossover", "RSI: 52.3", "ADX: 27.3"}},
               {"crossover a bar earlier", {{"fast_ma@1", 1.1002}}, "buy"},
               {"trend and a higher close",
                {{"fast_ma@2", 1.1010}, {"fast_ma@1", 1.1012}, {"fast_ma", 1.1015}},
                "buy",
                {"Bullish MA crossover", "RSI: 52.3", "ADX: 27.3"}},
               {"trend without a higher close",
                {{"fast_ma@2", 1.1010}, {"fast_ma@1", 1.1012}, {"fast_ma", 1.1015}, {"high@1", 1.1020}},
                std::nullopt},
               {"RSI 45", {{"rsi", 45}}, "buy"},
               {"RSI 65", {{"rsi", 65}}, "buy"},
               {"RSI 65.1", {{"rsi", 65.1}}, std::nullopt},
               {"ADX 20", {{"adx", 20}}, std::nullopt},
               {"ATR of exactly 5 points", {{"atr", 5 * point}}, std::nullopt},
               {"no slow average yet", {{"slow_ma", kNaN}}, std::nullopt}});
  // Reflected in 1.1 the close becomes 1.0980 and the previous low 1.0985, so the same rule must
  // answer with a sell. An edit to one side of a rule that forgets the other fails here.
  expect_base(mirror_values(trend, 1.1), "trend",
              {{"mirror", {{"rsi", 47.66}}, "sell", {"Bearish MA crossover", "RSI: 47.7", "ADX: 27.3"}}});

  // The close of 1.1010 beats the 1.1000 of the row before but not the 1.1030 of its own row, so
  // the signal proves which level is used. The last row's level must still exist: replacing it
  // with NaN stops the signal.
  const ColumnValues breakout = {{"close", {1.0990, 1.1010}},
                                 {"resistance", {1.1000, 1.1030}},
                                 {"support", {1.0950}},
                                 {"rsi", {55}},
                                 {"adx", {30}},
                                 {"atr", {0.0001}}};
  expect_base(breakout, "breakout",
              {{"above the row before's high", {}, "buy", {"Resistance breakout", "RSI: 55.0"}},
               {"at it", {{"close", 1.1000}}, std::nullopt},
               {"row before already above", {{"close@1", 1.1001}}, std::nullopt},
               {"no level yet", {{"resistance", kNaN}}, std::nullopt},
               {"ATR of 8 points", {{"atr", 8 * point}}, std::nullopt}});
  expect_base(mirror_values(breakout, 1.1), "breakout", {{"mirror", {}, "sell", {"Support breakdown", "RSI: 45.0"}}});

  // The averages are level in the row before and cross on the last one, with %K at 60 above %D at
  // 55. When %D is missing both read 50, and 50 is not above 50.
  const ColumnValues scalping = {{"fast_ma", {1.1000, 1.1010}},
                                 {"slow_ma", {1.1000, 1.1005}},
                                 {"rsi", {50}},
                                 {"stoch_k", {60}},
                                 {"stoch_d", {55}},
                                 {"atr", {0.0001}}};
  expect_base(scalping, "scalping",
              {{"crossover", {}, "buy", {"Scalp buy crossover", "Stoch: 60.0"}},
               {"no %D: both read 50", {{"stoch_d", kNaN}}, std::nullopt},
               {"%K 80", {{"stoch_k", 80}}, std::nullopt},
               {"crossover a bar earlier only counts for trends", {{"fast_ma@1", 1.1002}}, std::nullopt}});

  // As with the breakout, the close of 1.1010 lies between the previous row's high of 1.1000 and
  // its own row's 1.1020, so comparing with the wrong row would give no signal.
  const ColumnValues momentum = {{"close", {1.1010}}, {"high_20", {1.1000, 1.1020}}, {"low_20", {1.0900}},
                                 {"rsi", {60}},       {"momentum", {0.00123}},       {"adx", {30}},
                                 {"atr", {0.0001}}};
  expect_base(momentum, "momentum",
              {{"above the row before's 20-bar high", {}, "buy", {"20-bar high breakout", "Momentum: 0.00123"}},
               {"momentum flat", {{"momentum", 0.0}}, std::nullopt}});
  // mirror_values knows no rule for "momentum" and would reflect it like a price, to about
  // 2.19877. The change puts in the value a falling market has.
  expect_base(mirror_values(momentum, 1.1), "momentum",
              {{"mirror", {{"momentum", -0.00123}}, "sell", {"20-bar low breakdown", "Momentum: -0.00123"}}});

  // The close equals the lower band, which is enough, and %K turns up from 15 to 20. If the
  // earlier %K is missing it reads 50, the move to 20 is a fall, and the signal goes.
  const ColumnValues reversal = {{"close", {1.0990}},    {"sma_50", {1.1000}}, {"bb_lower", {1.0990}},
                                 {"bb_upper", {1.1100}}, {"rsi", {30}},        {"stoch_k", {15, 20}},
                                 {"atr", {0.0001}}};
  expect_base(reversal, "reversal",
              {{"at the lower band", {}, "buy", {"Oversold reversal at BB lower", "RSI: 30.0"}},
               {"no 50-bar average yet", {{"sma_50", kNaN}}, std::nullopt},
               {"no %K before: it reads 50", {{"stoch_k@1", kNaN}}, std::nullopt},
               {"RSI 35", {{"rsi", 35}}, std::nullopt}});
  // Close and band are reflected by the same calculation, so they stay exactly equal and the touch
  // of the band survives the rounding.
  expect_base(mirror_values(reversal, 1.1), "reversal",
              {{"mirror", {}, "sell", {"Overbought reversal at BB upper", "RSI: 70.0"}}});

  // Other kinds, unknown symbols and short tables give nothing.
  expect_base(trend, "TREND", {{"upper-case kind", {}, std::nullopt}});
  // The same table gives a buy for the known symbol, so the unknown symbol alone is the reason
  // here.
  EXPECT_FALSE(get_base_signal(rows_of(trend), "trend", "XAUEUR").has_signal);
  mt5::set_terminal(nullptr);
  EXPECT_FALSE(get_base_signal(rows_of(trend, 2), "trend", "EURUSD..").has_signal);  // before asking the terminal
  // Three rows are the least the rules work with. At that length the symbol is looked up, and a
  // missing client is thrown to the caller, not turned into an empty signal.
  EXPECT_THROW(get_base_signal(rows_of(trend, 3), "trend", "EURUSD.."), std::runtime_error);
}

// ---------------------------------------------------------------------------
// Quality checks and the score

TEST_F(EnhancedSignals, QualityChecksOfTheLastBar) {
  // Missing or NaN data passes each check with a text saying so; a check fails on a bad value
  // only. The volatility limits 0.02 and 0.5 are themselves accepted. The texts round: 0.0199
  // fails although it prints as 0.020%.
  struct Case {
    std::function<QualityCheck(const StrategyFrame&)> check;
    ColumnValues row;
    bool ok;
    std::string text;
  } cases[] = {
      {volume_confirmation, {{"close", {1.1}}}, true, "No volume data"},
      {volume_confirmation, {{"volume_ratio", {kNaN}}}, true, "Volume N/A"},
      {volume_confirmation, {{"volume_ratio", {2.0}}}, true, "High volume (2.0x)"},
      {volume_confirmation, {{"volume_ratio", {1.2}}}, true, "Normal volume (1.2x)"},
      {volume_confirmation, {{"volume_ratio", {0.8}}}, false, "Low volume (0.8x)"},
      {volatility_check, {{"atr_pct", {0.5}}, {"volatility", {0.001}}}, true, "Good volatility (0.500%)"},
      {volatility_check, {{"atr_pct", {0.02}}, {"volatility", {0.001}}}, true, "Good volatility (0.020%)"},
      {volatility_check, {{"atr_pct", {0.0199}}, {"volatility", {0.001}}}, false, "Too low volatility (0.020%)"},
      {volatility_check, {{"atr_pct", {0.51}}, {"volatility", {0.001}}}, false, "Too high volatility (0.510%)"},
      {volatility_check, {{"atr_pct", {0.1}}, {"volatility", {kNaN}}}, true, "Volatility N/A"},
      {[](const StrategyFrame& df) { return price_position_check(df, "buy"); },
       {{"bb_pct", {0.453}}},
       true,
       "Good buy zone (BB: 45.3%)"},
      {[](const StrategyFrame& df) { return price_position_check(df, "buy"); },
       {{"bb_pct", {0.7}}},
       false,
       "Buying high (BB: 70.0%)"},
      {[](const StrategyFrame& df) { return price_position_check(df, "SELL"); },
       {{"bb_pct", {0.3}}},
       false,
       "Selling low (BB: 30.0%)"},
      {[](const StrategyFrame& df) { return price_position_check(df, ""); },
       {{"bb_pct", {1.02}}},
       true,
       "Good sell zone (BB: 102.0%)"},
      {[](const StrategyFrame& df) { return price_position_check(df, "buy"); },
       {{"bb_pct", {kNaN}}},
       true,
       "BB position N/A"},
  };
  for (const Case& c : cases) {
    // One row is enough because the checks read the last bar alone.
    const QualityCheck q = c.check(rows_of(c.row, 1));
    EXPECT_EQ(q.ok, c.ok) << c.text;
    EXPECT_EQ(q.text, c.text);
  }
}

TEST_F(EnhancedSignals, ScoreAddsUpTheChecksAndIsAcceptedAtTheThreshold) {
  // Volume, volatility and position pass for a buy, while -DI at 20 leads +DI at 10. A buy
  // therefore gets nothing from the directional indicators until a case raises di_plus to 30.
  const ColumnValues passing = {{"volume_ratio", {1.0}}, {"atr_pct", {0.1}}, {"volatility", {0.001}}, {"bb_pct", {0.5}},
                                {"adx", {20}},           {"di_plus", {10}},  {"di_minus", {20}}};
  const BaseSignal buy{true, "buy", {"Resistance breakout", "RSI: 55.0"}};
  // The weights can be read from the differences: with the volume failed the score is 0.80, losing
  // volatility as well takes 0.20 (0.60), losing the position instead takes 0.15 (0.65), and
  // losing both leaves 0.45. A changed weight has to be carried through all these rows.
  struct Case {
    const char* name;
    bool confirmed;
    std::map<std::string, double> changes;
    double score;
    bool accepted;
  } cases[] = {
      {"only the volume fails", true, {{"volume_ratio", 0.5}}, 0.80, true},
      {"every check fails", true, {{"volume_ratio", 0.5}, {"atr_pct", 0.01}, {"bb_pct", 0.8}}, 0.45, false},
      {"volume and position fail", true, {{"volume_ratio", 0.5}, {"bb_pct", 0.8}}, 0.65, true},
      {"exactly at the threshold", true, {{"volume_ratio", 0.5}, {"atr_pct", 0.01}}, 0.6, true},
      {"capped at 1", true, {{"adx", 35}, {"di_plus", 30}}, 1.0, true},
      {"not confirmed, every other term", false, {{"adx", 27}, {"di_plus", 30}}, 0.65, true},
      {"not confirmed", false, {}, 0.55, false},
  };
  CapturedLog log;
  for (const Case& c : cases) {
    // Unconfirmed means both timeframes fall against the buy, not that they are flat.
    higher_timeframes(c.confirmed ? rising(100) : falling(100), c.confirmed ? rising(100) : falling(100));
    const EnhancedSignal s =
        score_enhanced_signal("EURUSD..", rows_of(changed(passing, c.changes), 1), "breakout", buy);
    EXPECT_NEAR(s.score, c.score, 1e-9) << c.name;
    EXPECT_EQ(s.has_signal, c.accepted) << c.name;
    // A rejected signal keeps its score but loses its action, so a caller cannot trade on the
    // direction of a refused one.
    EXPECT_EQ(s.action, c.accepted ? std::optional<std::string>("buy") : std::nullopt) << c.name;
  }
  EXPECT_TRUE(log.contains("Signal for EURUSD.. (breakout): BUY (Score: 1.00)"));
  EXPECT_TRUE(log.contains("\u2713 Signal ACCEPTED for EURUSD..: BUY (Score: 0.80 >= 0.6)"));
  EXPECT_TRUE(log.contains("\u2717 Signal REJECTED for EURUSD..: score 0.45 < 0.6"));
  EXPECT_TRUE(log.contains("  Concerns: Low volume (0.5x), Too low volatility (0.010%), Buying high (BB: 80.0%)"));
  // The unconfirmed cases pass the three quality checks, so the missing alignment is their one
  // concern.
  EXPECT_TRUE(log.contains("  Concerns: HTF not aligned"));

  // The threshold is an optional setting, used only when it is a fraction.
  higher_timeframes(rising(100), rising(100));
  // This row scores 0.65, between the default of 0.6 and the 0.7 set next, so the threshold alone
  // decides the outcome.
  const StrategyFrame volume_and_position = rows_of(changed(passing, {{"volume_ratio", 0.5}, {"bb_pct", 0.8}}), 1);
  OPTIMIZED_ML_CONFIG().set("min_confidence", 0.7);
  EXPECT_FALSE(score_enhanced_signal("EURUSD..", volume_and_position, "breakout", buy).has_signal);
  EXPECT_TRUE(log.contains("\u2717 Signal REJECTED for EURUSD..: score 0.65 < 0.7"));
  // 7 is no fraction, so it is reported and the default of 0.6 applies again. Used as it stands,
  // it would refuse every signal, since the score is capped at 1.
  OPTIMIZED_ML_CONFIG().set("min_confidence", 7);
  EXPECT_TRUE(score_enhanced_signal("EURUSD..", volume_and_position, "breakout", buy).has_signal);
  EXPECT_TRUE(log.mentions("Ignoring the optimized min_confidence 7"));

  // A sell is helped by -DI leading.
  const BaseSignal sell{true, "sell", {"Support breakdown"}};
  higher_timeframes(falling(100), falling(100));
  EXPECT_NEAR(score_enhanced_signal("EURUSD..", rows_of(passing, 1), "breakout", sell).score, 0.65 + 0.3 + 0.05, 1e-9);
  EXPECT_TRUE(log.mentions("DI- > DI+"));
}

TEST_F(EnhancedSignals, EnhancedSignalFromCandlesOrNothing) {
  CapturedLog log;
  // 49 bars are one too few for a signal. The indicators are calculated before the length is
  // checked, so even this refusal leaves its columns behind.
  StrategyFrame short_table = strategy_frame(rising(49));
  const EnhancedSignal none = get_enhanced_signal("EURUSD..", short_table, "trend");
  EXPECT_FALSE(none.has_signal);
  EXPECT_EQ(none.score, 0.0);
  EXPECT_TRUE(log.contains("Insufficient data for EURUSD..: 49 bars"));
  EXPECT_TRUE(short_table.has("rsi"));  // the columns stay in the caller's table

  StrategyFrame no_close = strategy_frame(rising(60));
  no_close.drop("close");
  // The exception for the missing column does not reach the caller, who gets an empty signal. The
  // log has the message once for the symbol and once with the exception's type.
  EXPECT_FALSE(get_enhanced_signal("EURUSD..", no_close, "trend").has_signal);
  EXPECT_TRUE(log.contains("Error generating enhanced signal for EURUSD..: no column: close"));
  EXPECT_TRUE(log.contains("std::out_of_range: no column: close"));

  // Markets whose last bars trigger a rule, with H1 and H4 rising (for the
  // mirror images, falling).
  struct Case {
    // Each market has 200 bars. The one for "trend" drifts from 1.1 down to 1.09463 in 179 bars
    // and up to 1.10177 in the last 21, with the wave laid over it. Steps, wave and wick act
    // together to trigger the rule on the last bar, so changing one of them can lose the signal or
    // alter the score.
    const char* kind;
    std::initializer_list<Leg> legs;
    double amplitude, period, wick, score;
  } cases[] = {
      {"trend", {{179, -0.00003}, {21, 0.00034}}, 0.0015, 8, 0.00045, 0.85},
      {"breakout", {{189, -0.00035}, {11, 0.00035}}, 0.0014, 24, 0.00015, 0.95},
      {"momentum", {{153, 0.00021}, {12, 0.00041}, {35, 0.00014}}, 0.0006, 6, 0.00029, 0.95},
  };
  for (const Case& c : cases) {
    const std::vector<mt5::Rate> bars = bars_from_closes(path(1.1, c.legs, c.amplitude, c.period), c.wick);
    higher_timeframes(rising(100), rising(100));
    StrategyFrame df = strategy_frame(bars);
    const EnhancedSignal buy = get_enhanced_signal("EURUSD..", df, c.kind);
    EXPECT_TRUE(buy.has_signal) << c.kind;
    EXPECT_EQ(buy.action, "buy") << c.kind;
    EXPECT_NEAR(buy.score, c.score, 1e-9) << c.kind;
    higher_timeframes(falling(100), falling(100));
    // The candles are reflected and the higher timeframes turned round, so the sell must reach the
    // same score as the buy. This covers the indicators calculated from the bars too, where the
    // base-rule tests start from given values.
    StrategyFrame mirror = strategy_frame(mirrored(bars, 1.1));
    const EnhancedSignal sell = get_enhanced_signal("EURUSD..", mirror, c.kind);
    EXPECT_EQ(sell.action, "sell") << c.kind;
    EXPECT_NEAR(sell.score, c.score, 1e-9) << c.kind;
  }

  terminal->bars[{"EURUSD..", mt5::TIMEFRAME_M5}] = rising(50);
  // 50 bars are refused and 51 accepted, one more than the higher-timeframe trend asks for. The
  // table keeps all 51 rows.
  EXPECT_FALSE(get_data("EURUSD..", mt5::TIMEFRAME_M5));
  terminal->bars[{"EURUSD..", mt5::TIMEFRAME_M5}] = rising(51);
  EXPECT_EQ(get_data("EURUSD..", mt5::TIMEFRAME_M5)->rows(), 51u);
}

}  // namespace
}  // namespace corvantis::trading::strategies::enhanced_signals

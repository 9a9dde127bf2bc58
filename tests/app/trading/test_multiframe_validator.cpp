/*
 * Checks how a trade signal's confidence is scaled by the trend direction of the H1, H4 and D1
 * candles. The static helpers are tested on literal values, while the fixture tests run whole
 * signals through a data fetcher that reads from a fake terminal. Each fixture test fills the
 * terminal's closes, builds a validator and then compares the returned confidence, and often the
 * exact log text as well. The fake is installed as the process-wide terminal before each fixture
 * test and removed afterwards, so candles must be set before the call that reads them.
 */
#include "app/trading/market/multiframe_validator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "captured_log.h"

using namespace corvantis;
using trading::MultiFrameValidator;
using trading::TimeframeAlignment;

namespace {

// A terminal that only has candles: closes per timeframe, served as the
// newest `count` bars. Every other call answers nothing.
class CandleTerminal final : public mt5::Terminal {
 public:
  std::map<int, std::vector<double>> closes;
  // Lets a test prove that no candles were requested at all, not just that the result was
  // unchanged.
  std::atomic<int> rate_calls{0};

  bool initialize(const mt5::InitializeParams&) override { return true; }
  bool login(std::int64_t, const std::string&, const std::string&, std::optional<int>) override { return true; }
  void shutdown() override {}
  std::optional<mt5::TerminalInfo> terminal_info() override { return std::nullopt; }
  mt5::LastError last_error() override { return {}; }
  std::optional<mt5::AccountInfo> account_info() override { return std::nullopt; }
  std::optional<std::vector<mt5::TradePosition>> positions_get(const mt5::PositionFilter&) override {
    return std::nullopt;
  }
  using mt5::Terminal::history_deals_get;
  // The using declaration above keeps the base class's other overloads of this name visible, which
  // this override would otherwise hide.
  std::optional<std::vector<mt5::TradeDeal>> history_deals_get(const mt5::DealFilter&) override {
    return std::nullopt;
  }
  std::optional<std::vector<mt5::SymbolInfo>> symbols_get(const std::string&) override {
    return std::vector<mt5::SymbolInfo>{};
  }
  std::optional<mt5::SymbolInfo> symbol_info(const std::string&) override { return std::nullopt; }
  bool symbol_select(const std::string&, bool) override { return true; }
  std::optional<mt5::Tick> symbol_info_tick(const std::string&) override { return std::nullopt; }
  std::optional<std::vector<mt5::Rate>> copy_rates_from_pos(const std::string&, int timeframe, int,
                                                            int count) override {
    // Counted before the lookup, so a request for a timeframe without candles also shows up.
    ++rate_calls;
    auto it = closes.find(timeframe);
    if (it == closes.end()) return std::nullopt;
    const auto& c = it->second;
    std::vector<mt5::Rate> out;
    // Starts at the newest count bars and copies them oldest first: with 60 closes and a count of
    // 50 it begins at index 10. The min keeps the unsigned subtraction from wrapping when fewer
    // bars exist, so 40 closes with a count of 50 begin at index 0. The start position argument is
    // ignored.
    for (std::size_t i = c.size() - std::min<std::size_t>(c.size(), static_cast<std::size_t>(count)); i < c.size(); ++i) {
      mt5::Rate r;
      r.close = r.open = r.high = r.low = c[i];
      out.push_back(r);
    }
    return out;
  }
  std::optional<mt5::OrderSendResult> order_send(const mt5::TradeRequest&) override { return std::nullopt; }
};

// Straight line of closes from 1.0, oldest first. A positive step reads as buy and a negative one
// as sell. The default of 60 bars leaves room for the 50-bar average; trend(0.001) ends at 1.059.
std::vector<double> trend(double step, std::size_t n = 60) {
  std::vector<double> c;
  for (std::size_t i = 0; i < n; ++i) c.push_back(1.0 + step * static_cast<double>(i));
  return c;
}

class ValidatorTest : public ::testing::Test {
 protected:
  void SetUp() override { mt5::set_terminal(terminal); }
  void TearDown() override { mt5::reset_terminal(); }

  // The default empty object leaves every setting at the validator's own default. Each call also
  // creates a new fetcher, so validators in one test share only the terminal and the engine
  // pointer.
  MultiFrameValidator make(nlohmann::json settings = nlohmann::json::object()) {
    return MultiFrameValidator(std::make_shared<trading::DataFetcher>(), engine,
                               common::make_settings(settings));
  }

  std::shared_ptr<CandleTerminal> terminal = std::make_shared<CandleTerminal>();
  std::shared_ptr<const void> engine = std::make_shared<int>(0);  // any feature engine will do
};

}  // namespace

TEST(AlignmentLevels, FramesAndMatches) {
  using O = std::optional<std::string>;
  // An empty optional is a timeframe without a direction. It drops out of the total instead of
  // counting as a mismatch, so a single agreeing frame is 1 of 1 and PERFECT, while no frames at
  // all gives MODERATE.
  struct Case {
    O h1, h4, d1;
    const char* base;
    TimeframeAlignment level;
  } cases[] = {
      {{}, {}, {}, "buy", TimeframeAlignment::MODERATE},
      {"buy", {}, {}, "buy", TimeframeAlignment::PERFECT},
      {{}, "sell", {}, "buy", TimeframeAlignment::CONTRARY},
      {"buy", {}, "buy", "buy", TimeframeAlignment::PERFECT},
      {"buy", "sell", {}, "buy", TimeframeAlignment::MODERATE},
      {"sell", {}, "sell", "buy", TimeframeAlignment::CONTRARY},
      {"sell", "sell", "sell", "sell", TimeframeAlignment::PERFECT},
      {"sell", "buy", "sell", "sell", TimeframeAlignment::MODERATE},  // 2/3 is below 0.67
      {"sell", "buy", "buy", "sell", TimeframeAlignment::WEAK},
      {"buy", "buy", "buy", "sell", TimeframeAlignment::CONTRARY},
      {"buy", "buy", "buy", "BUY", TimeframeAlignment::CONTRARY},  // exact text only
  };
  for (const Case& c : cases) {
    auto counted = MultiFrameValidator::count_alignment(c.base, c.h1, c.h4, c.d1);
    EXPECT_EQ(MultiFrameValidator::get_alignment_level(counted), c.level)
        << c.base << " " << counted.first << "/" << counted.second;
  }
  // The plain integer overload takes matches out of three, so 2 is again MODERATE.
  EXPECT_EQ(MultiFrameValidator::get_alignment_level(2), TimeframeAlignment::MODERATE);
  EXPECT_EQ(MultiFrameValidator::get_alignment_level(3), TimeframeAlignment::PERFECT);
  // Three known frames can't give a ratio between 0.67 and 1, so STRONG is reached here with a
  // hand-made 3 of 4, or 0.75.
  EXPECT_EQ(MultiFrameValidator::get_alignment_level(std::pair{3, 4}), TimeframeAlignment::STRONG);
  EXPECT_EQ(trading::alignment_multiplier(TimeframeAlignment::STRONG), 1.15);
}

TEST(AlignmentLevels, SmaSeededAverage) {
  // Seeded with the mean of 1, 2, 3 (= 2), then 4 and 5 with k = 0.5.
  EXPECT_DOUBLE_EQ(MultiFrameValidator::calculate_ema(std::vector<double>{1, 2, 3, 4, 5}, 3), 4.0);
  // With fewer values than the period, the result is the plain mean: (1 + 2 + 3) / 3 = 2.
  EXPECT_DOUBLE_EQ(MultiFrameValidator::calculate_ema(std::vector<double>{1, 2, 3}, 5), 2.0);
  const auto fifty = trend(0.001, 50);
  // Exactly 50 values leave only the seed, the mean 1.0 + 0.001 x 24.5. The tolerance absorbs
  // rounding in the sum.
  EXPECT_NEAR(MultiFrameValidator::calculate_ema(fifty, 50), 1.0245, 1e-12);
}

TEST_F(ValidatorTest, AllAgreeLiftsAboveHundred) {
  terminal->closes = {{mt5::TIMEFRAME_H1, trend(0.001)},
                      {mt5::TIMEFRAME_H4, trend(0.002)},
                      {mt5::TIMEFRAME_D1, trend(0.003)}};
  // Must exist before make(), because the constructor writes the "Validator initialized" line
  // checked below.
  testsupport::CapturedLog log;
  auto v = make();
  auto r = v.validate_signal("EURUSD", "buy", 80, 1.1);
  EXPECT_EQ(r.direction, "buy");
  // 80 x 1.3, deliberately not capped at 100.
  EXPECT_DOUBLE_EQ(r.confidence, 104);
  EXPECT_TRUE(log.contains("[MULTIFRAME] Validator initialized (enabled=True)"));
  EXPECT_TRUE(log.contains(
      "[MULTIFRAME] EURUSD: M15=BUY (H1=buy, H4=buy, D1=buy) Alignment=PERFECT Conf: 80% x 1.3 = 104%"));
  // The logged price is the newest close, not the 1.1 passed in. On a straight line the averages
  // trail by 9.5 and 24.5 steps, giving 1.0495 and 1.0345. Momentum compares with the fifth-newest
  // close: (1.059 - 1.055) / 1.055 = 0.0038.
  EXPECT_TRUE(log.contains("[MULTIFRAME] EURUSD H1: Price 1.05900 vs EMA20 1.04950, EMA50 1.03450, "
                           "Momentum 0.0038, Signal: buy"));
}

TEST_F(ValidatorTest, MixedAndMissingFrames) {
  // The last case shows two ways to have no direction: H1 has too few bars, and H4 is flat, so its
  // price equals both averages.
  struct Case {
    std::map<int, std::vector<double>> closes;
    const char* direction;
    double confidence;
    const char* line;
  } cases[] = {
      {{{mt5::TIMEFRAME_H1, trend(0.001)}, {mt5::TIMEFRAME_H4, trend(-0.001)}, {mt5::TIMEFRAME_D1, trend(0.001)}},
       "buy", 80, "[MULTIFRAME] EURUSD: M15=BUY (H1=buy, H4=sell, D1=buy) Alignment=MODERATE Conf: 80% x 1.0 = 80%"},
      {{{mt5::TIMEFRAME_H4, trend(-0.001)}}, "sell", 104,
       "[MULTIFRAME] EURUSD: M15=SELL (H1=None, H4=sell, D1=None) Alignment=PERFECT Conf: 80% x 1.3 = 104%"},
      {{{mt5::TIMEFRAME_D1, trend(0.001)}}, "sell", 64,
       "[MULTIFRAME] EURUSD: M15=SELL (H1=None, H4=None, D1=buy) Alignment=CONTRARY Conf: 80% x 0.8 = 64%"},
      {{{mt5::TIMEFRAME_H1, trend(0.001, 40)}, {mt5::TIMEFRAME_H4, std::vector<double>(60, 1.2)}}, "buy", 80,
       "[MULTIFRAME] EURUSD: M15=BUY (H1=None, H4=None, D1=None) Alignment=MODERATE Conf: 80% x 1.0 = 80%"},
  };
  for (const Case& c : cases) {
    terminal->closes = c.closes;
    // A new capture for each case, so a line logged by an earlier one can't satisfy the check.
    testsupport::CapturedLog log;
    auto r = make().validate_signal("EURUSD", c.direction, 80, 0);
    EXPECT_DOUBLE_EQ(r.confidence, c.confidence) << c.line;
    EXPECT_TRUE(log.contains(c.line)) << c.line;
  }
  // The 40-bar H1 series above is too short for 50 bars.
  terminal->closes = {{mt5::TIMEFRAME_H1, trend(0.001, 40)}};
  testsupport::CapturedLog log;
  make().validate_signal("EURUSD", "buy", 80, 0);
  EXPECT_TRUE(log.contains("[MULTIFRAME] EURUSD H1: Insufficient data"));
}

TEST_F(ValidatorTest, MinimumMultiplier) {
  terminal->closes = {{mt5::TIMEFRAME_H1, trend(-0.001)}, {mt5::TIMEFRAME_H4, trend(-0.001)},
                      {mt5::TIMEFRAME_D1, trend(0.001)}};
  // The setting is a floor on the multiplier: it raises lower values to 0.95, giving 80 x 0.95 =
  // 76, and leaves higher ones alone.
  auto v = make({{"multiframe_min_multiplier", 0.95}});
  EXPECT_DOUBLE_EQ(v.validate_signal("EURUSD", "buy", 80, 0).confidence, 76);  // WEAK 0.9 -> 0.95
  EXPECT_DOUBLE_EQ(v.validate_signal("EURUSD", "sell", 80, 0).confidence, 80);  // MODERATE stays
  // Without D1, both remaining frames say sell, so a buy matches 0 of 2.
  terminal->closes.erase(mt5::TIMEFRAME_D1);
  EXPECT_DOUBLE_EQ(v.validate_signal("EURUSD", "buy", 80, 0).confidence, 76);  // CONTRARY 0.8 -> 0.95
}

TEST_F(ValidatorTest, SwitchedOffOrWithoutCollaborators) {
  terminal->closes = {{mt5::TIMEFRAME_H1, trend(0.001)}};
  // A numeric 0 must switch validation off just as false would.
  auto off = make({{"enable_multiframe_validation", 0}});
  EXPECT_FALSE(off.enabled());
  auto r = trading::apply_multiframe_validation(&off, "EURUSD", "buy", 80, 0);
  EXPECT_EQ(r.confidence, 80);
  EXPECT_EQ(off.validate_signal("EURUSD", "buy", 80, 0).confidence, 80);
  r = trading::apply_multiframe_validation(nullptr, "EURUSD", "sell", 70, 0);
  EXPECT_EQ(r.direction, "sell");
  EXPECT_EQ(r.confidence, 70);

  MultiFrameValidator no_engine(std::make_shared<trading::DataFetcher>(), nullptr, nullptr);
  EXPECT_EQ(no_engine.validate_signal("EURUSD", "buy", 80, 0).confidence, 80);
  // Covers every call above, so a disabled validator and one without an engine both return before
  // fetching candles.
  EXPECT_EQ(terminal->rate_calls, 0);
}

TEST_F(ValidatorTest, TrendEdgeCases) {
  auto v = make();
  // A fifth-newest close of 0 gives momentum 0; the rising tail still reads as buy.
  auto rising = trend(0.01);
  // This close is the divisor in the momentum formula, so zero must be handled apart. The dip
  // pulls the averages down to about 1.40 and 1.29, still in rising order below the last close of
  // 1.59.
  rising[rising.size() - 5] = 0.0;
  testsupport::CapturedLog log;
  EXPECT_EQ(v.calculate_trend_direction(rising, "EURUSD", "H4"), "buy");
  EXPECT_TRUE(log.mentions("Momentum 0.0000"));

  EXPECT_EQ(v.calculate_trend_direction(std::vector<double>(50, 1.1), "EURUSD", "H1"), std::nullopt);
  // One bar short of the 20-bar average.
  EXPECT_EQ(v.calculate_trend_direction(trend(0.001, 19), "EURUSD", "H1"), std::nullopt);

  // Fewer bars wanted than the trend needs: no direction and no "Insufficient data".
  terminal->closes = {{mt5::TIMEFRAME_H1, trend(0.001)}};
  auto few = make({{"multiframe_min_bars", 10}});
  // Drops what the earlier calls and the constructor logged, so the check below sees only
  // get_signal.
  log.clear();
  EXPECT_EQ(few.get_signal("EURUSD", "H1"), std::nullopt);
  EXPECT_FALSE(log.mentions("Insufficient data"));
}

// The strategy framework: the proposal record, the module's set-up, the base
// strategy's market access and model manager, the analysis pipeline with its
// model step, regime step and sizing, and the factory.
#include <gtest/gtest.h>

#include <cmath>

#include "app/trading/captured_log.h"
#include "app/common/time.h"
#include "app/trading/strategies/pair_strategies.h"
#include "app/trading/strategies/strategies.h"
#include "strategy_test_support.h"

namespace corvantis::trading::strategies {
namespace {

using namespace testing;
using testsupport::CapturedLog;

// Gives each test a small complete market: one five-digit symbol with a tick, an account of 10000
// and 200 M15 bars, a clock the test can turn, and a model manager whose answer the test picks.
// Terminal, time source and strategy module are process-wide, so SetUp replaces all three and
// TearDown undoes them. A test then changes the terminal's maps, the clock or the installed
// services, and builds its strategies afterwards, because symbol record and defaults are read at
// construction.
class StrategyFramework : public ::testing::Test {
 protected:
  void SetUp() override {
    terminal = std::make_shared<StrategyTerminal>();
    terminal->add_symbol("EURUSD..", 5);
    terminal->ticks["EURUSD.."] = mt5::Tick{.bid = 1.1000, .ask = 1.1002};
    mt5::AccountInfo account;
    account.balance = 10000;
    terminal->account = account;
    // 200 rising bars are well above the 50 rows that an analysis refuses, so a test that leaves
    // them alone never stops at the data check.
    terminal->bars[{"EURUSD..", mt5::TIMEFRAME_M15}] = bars_from_closes(path(1.1, {{200, 0.0001}}), 0.0003);
    mt5::set_terminal(terminal);
    // Ten o'clock UTC falls in the london session, which the default preferences include, so
    // analyses get past the session check unless a test moves the clock.
    clock = std::make_shared<common::ManualTimeSource>(utc(10));
    common::set_time_source(clock);
    reset_base_strategy_module();
    // A hold with zero confidence leaves the rule's confidence as it is, so tests that are not
    // about the model see their own numbers come through unchanged.
    install(prediction("hold", 0.0, "low"));
  }
  void TearDown() override {
    // The module goes first, while the terminal and clock it was set up with are still in place;
    // none of the three may reach the next test.
    reset_base_strategy_module();
    common::set_time_source(nullptr);
    mt5::reset_terminal();
  }
  // The model manager of every strategy answers `p`.
  void install(ml::MLPrediction p, StrategyServices services = {}) {
    *answer = std::move(p);
    // Only the two regime members of `services` are carried over. Model factories passed in are
    // ignored in favour of the canned answer, so a test that needs its own factory calls reset and
    // init itself.
    StrategyServices s = services_answering(answer, built);
    s.get_regime_analyzer = services.get_regime_analyzer;
    s.regime_config = services.regime_config;
    reset_base_strategy_module();
    init_base_strategy(std::move(s));
  }

  std::shared_ptr<StrategyTerminal> terminal;
  std::shared_ptr<common::ManualTimeSource> clock;
  // Shared with the installed services, so it is assigned through the pointer rather than
  // replaced: a new pointer would not be the one the services were given.
  std::shared_ptr<ml::MLPrediction> answer = std::make_shared<ml::MLPrediction>();
  // Counts the managers built, which is how a test tells a cached manager from a second build.
  std::shared_ptr<int> built = std::make_shared<int>(0);
};

// A strategy whose rules say what the test wants; stops 20 pips away, targets
// at twice that.
class RuleStub final : public BaseStrategy {
 public:
  RuleStub(RuleSignal rule, StrategyOptions options = {}) : BaseStrategy("EURUSD..", options), rule_(std::move(rule)) {}
  // No columns are added, since the rule below is fixed and reads nothing from the frame.
  void write_indicators(StrategyFrame&) const override {}
  RuleSignal read_signal(const StrategyFrame&) const override { return rule_; }
  // The last argument is ignored, so stops do not move with the bars: a buy at 1.1002 gets 1.0982,
  // a sell at 1.1000 gets 1.1020.
  double get_stop_loss(const std::string& action, double entry, double) const override {
    return action == "buy" ? entry - 0.0020 : entry + 0.0020;
  }
  // The distance is taken from the stop it is given, not from the constant above. A buy at 1.1002
  // with its stop at 1.0982 gives 1.1042.
  double get_take_profit(const std::string& action, double entry, double stop) const override {
    return action == "buy" ? entry + 2 * (entry - stop) : entry - 2 * (stop - entry);
  }

 private:
  RuleSignal rule_;
};

// The single fixed reason makes it easy to see in a reason list what the later steps have
// appended.
RuleSignal rule(const char* action, double confidence) {
  return RuleSignal{std::string(action), confidence, {"Rule reason"}};
}

// ---------------------------------------------------------------------------
// The record and the module

TEST(TradeSignal, DictKeepsEveryValueAndWritesTheTimeWithoutZone) {
  TradeSignal s{.symbol = "EURUSD..",
                .action = "buy",
                .confidence = 0.123456789,
                .entry_price = 1.1,
                .stop_loss = 1.098,
                .take_profit = 1.104,
                .position_size = 0.07,
                .reasons = {"a", "b"},
                .strategy_name = "trend"};
  s.timestamp = common::DateTime{.year = 2024, .month = 1, .day = 2, .hour = 3, .minute = 4, .second = 5};
  OrderedJson d = s.to_dict();
  // Comparing the dumped text rather than single keys also pins the key order, the unrounded
  // confidence, and null for the optional values that were not set.
  EXPECT_EQ(d.dump(),
            R"({"symbol":"EURUSD..","action":"buy","confidence":0.123456789,"entry_price":1.1,"stop_loss":1.098,)"
            R"("take_profit":1.104,"position_size":0.07,"reasons":["a","b"],"strategy_name":"trend",)"
            R"("timestamp":"2024-01-02T03:04:05","ml_signal":null,"ml_confidence":null,"htf_trend":null})");
  // A time on a whole second is written without a fraction; 120 microseconds is written with six
  // digits, zeros in front.
  s.timestamp.microsecond = 120;
  s.ml_signal = "hold";
  s.ml_confidence = 0.0;
  EXPECT_EQ(s.to_dict()["timestamp"], "2024-01-02T03:04:05.000120");
  EXPECT_EQ(s.to_dict()["ml_signal"], "hold");
}

// Runs without the fixture, so it installs its own terminal and has to reset both the terminal and
// the module at the end.
TEST(StrategyModule, RegimeStepNeedsTheStoredSwitchAndTheService) {
  mt5::set_terminal(std::make_shared<StrategyTerminal>());
  struct Case {
    bool service;
    // `has` follows the service alone, while `regime_enabled` needs service and switch together;
    // the four rows are all combinations of the two.
    bool enabled;
    bool has, regime_enabled;
  } cases[] = {
      {true, false, true, false}, {false, false, false, false}, {true, true, true, true}, {false, true, false, false}};
  for (const Case& c : cases) {
    CapturedLog log;
    StrategyServices s;
    // The factory hands back a null pointer, yet the service counts as present: the flag depends
    // on a factory being set, not on what it returns.
    if (c.service) s.get_regime_analyzer = [] { return std::shared_ptr<RegimeService>(); };
    s.regime_config = {{"enabled", c.enabled}};
    reset_base_strategy_module();
    init_base_strategy(s);
    const BaseStrategyModule& m = base_strategy_module();
    EXPECT_EQ(m.HAS_REGIME_ANALYZER, c.has);
    EXPECT_EQ(m.REGIME_ENABLED, c.regime_enabled);
    // The warning depends on the missing service only, so it also appears when the switch is off.
    EXPECT_EQ(log.count("Market Regime Analyzer not available"), c.service ? 0u : 1u);
    // The switch is read once: changing it later changes nothing.
    REGIME_CONFIG().set("enabled", !c.enabled);
    EXPECT_EQ(base_strategy_module().REGIME_ENABLED, c.regime_enabled);
  }
  // No init follows this reset, so the next access makes the module set itself up with its
  // defaults instead of a test's services.
  reset_base_strategy_module();
  EXPECT_FALSE(base_strategy_module().REGIME_ENABLED);  // the program's own set-up
  EXPECT_TRUE(base_strategy_module().HAS_REGIME_ANALYZER);
  EXPECT_TRUE(base_strategy_module().MT5_AVAILABLE);
  reset_base_strategy_module();
  mt5::reset_terminal();
}

// ---------------------------------------------------------------------------
// The base strategy

TEST_F(StrategyFramework, ConstructionReadsTheSymbolAndTheOptions) {
  // A pair of dots is removed and the rest is put in upper case. Three dots leave one behind, and
  // a suffix such as .m stays; stripping broker suffixes is left to the factory's
  // _extract_base_pair.
  const std::pair<const char*, const char*> names[] = {
      {"EURUSD..", "EURUSD"}, {"eurusd", "EURUSD"}, {"EURUSD.m", "EURUSD.M"}, {"GBPJPY...", "GBPJPY."}};
  for (const auto& [given, clean] : names) EXPECT_EQ(TrendStrategy(given).symbol_clean, clean) << given;

  TrendStrategy plain("EURUSD..");
  EXPECT_EQ(plain.timeframe, mt5::TIMEFRAME_M15);
  EXPECT_DOUBLE_EQ(plain.min_confidence, 0.6);
  EXPECT_DOUBLE_EQ(plain.risk_percent, 0.02);
  EXPECT_EQ(plain.strategy_name, "trend");
  EXPECT_EQ(plain.preferred_sessions, (std::vector<std::string>{"london", "ny"}));
  // A minimum of 0.0 is a real choice and must not be mistaken for an option left out, which would
  // bring back 0.6.
  TrendStrategy chosen("EURUSD..", {.timeframe = mt5::TIMEFRAME_H1, .risk_percent = 0.01, .min_confidence = 0.0});
  EXPECT_EQ(chosen.timeframe, mt5::TIMEFRAME_H1);
  EXPECT_DOUBLE_EQ(chosen.min_confidence, 0.0);
  EXPECT_DOUBLE_EQ(chosen.risk_percent, 0.01);
  // The default minimum is looked up in ML_CONFIG when a strategy is constructed, so one built
  // after the change picks up 0.55.
  ML_CONFIG().set("min_confidence", 0.55);
  EXPECT_DOUBLE_EQ(TrendStrategy("EURUSD..").min_confidence, 0.55);

  ReversalStrategy reversal("EURUSD..");
  EXPECT_EQ(reversal.strategy_name, "reversal");
  EXPECT_DOUBLE_EQ(reversal.atr_sl_multiplier, 1.5);
  EXPECT_DOUBLE_EQ(reversal.atr_tp_multiplier, 2.0);
  EXPECT_EQ(reversal.min_stop_pips, 15);
  EXPECT_EQ(reversal.max_stop_pips, 50);

  // Without a terminal client the default timeframe cannot be read.
  mt5::set_terminal(nullptr);
  EXPECT_THROW(TrendStrategy("EURUSD.."), std::runtime_error);
  // Naming the timeframe avoids the lookup that throws above. Construction then succeeds without a
  // terminal, only with no symbol record.
  EXPECT_FALSE(TrendStrategy("EURUSD..", {.timeframe = mt5::TIMEFRAME_H1})._symbol_info);
}

TEST_F(StrategyFramework, PipFactorFollowsTheQuoteDigits) {
  // Four-digit quotes count one point per pip, like two-digit ones.
  const std::pair<int, double> cases[] = {{5, 10.0}, {3, 10.0}, {4, 1.0}, {2, 1.0}, {1, 10.0}};
  // The symbol is registered again and a new strategy built for each digit count, since the factor
  // is worked out for the strategy from its symbol's record.
  for (const auto& [digits, factor] : cases) {
    terminal->add_symbol("EURUSD..", digits);
    EXPECT_DOUBLE_EQ(TrendStrategy("EURUSD..")._pip_factor, factor) << digits;
  }
  CapturedLog log;
  // A symbol the terminal does not know is no error: the record stays empty, nothing is logged and
  // the factor falls back to 10, so 15 points make 1.5 pips.
  TrendStrategy unknown("XAUEUR");
  EXPECT_FALSE(unknown._symbol_info);
  EXPECT_DOUBLE_EQ(unknown._pip_factor, 10.0);
  EXPECT_TRUE(log.texts().empty());
  EXPECT_DOUBLE_EQ(unknown.points_to_pips(15), 1.5);
  EXPECT_DOUBLE_EQ(unknown.pips_to_points(1.5), 15.0);
}

TEST_F(StrategyFramework, SessionsFollowTheUtcHour) {
  // The hours sit on both sides of each boundary: asian runs to 7, london from 8 to 15, ny from 16
  // to 21, and 22 and 23 belong to no session.
  const std::pair<int, const char*> hours[] = {{0, "asian"},   {7, "asian"},      {8, "london"},
                                               {13, "london"}, {15, "london"},    {16, "ny"},
                                               {21, "ny"},     {22, "off_hours"}, {23, "off_hours"}};
  TrendStrategy london_ny("EURUSD..");
  // Built on the same symbol as the other strategy, which shows that preferred sessions come from
  // the class and not from the symbol name.
  AUDUSDStrategy asian_london("EURUSD..");
  for (const auto& [hour, session] : hours) {
    // Minute 59 shows that only the hour counts: 7:59 is still asian and 21:59 still ny.
    clock->set(utc(hour, 59));
    EXPECT_EQ(london_ny.get_current_session(), session) << hour;
  }
  clock->set(utc(10));
  EXPECT_TRUE(london_ny.is_preferred_session());
  clock->set(utc(3));
  EXPECT_FALSE(london_ny.is_preferred_session());
  EXPECT_TRUE(asian_london.is_preferred_session());
}

TEST_F(StrategyFramework, CandleTablesNeedMoreThanTheLeastRows) {
  TrendStrategy s("EURUSD..");
  // The limit is strict: 50 rows give no table, 51 do. The higher timeframe below has the same
  // kind of limit at 20.
  terminal->bars[{"EURUSD..", mt5::TIMEFRAME_M15}] = bars_from_closes(path(1.1, {{50, 0.0001}}), 0.0003);
  EXPECT_FALSE(s.get_data());
  terminal->bars[{"EURUSD..", mt5::TIMEFRAME_M15}] = bars_from_closes(path(1.1, {{51, 0.0001}}), 0.0003);
  std::optional<StrategyFrame> df = s.get_data();
  ASSERT_TRUE(df);
  EXPECT_EQ(df->rows(), 51u);
  EXPECT_EQ(df->names(),
            (std::vector<std::string>{"open", "high", "low", "close", "tick_volume", "spread", "real_volume"}));
  const auto& served = terminal->bars[{"EURUSD..", mt5::TIMEFRAME_M15}];
  EXPECT_EQ(df->time_index().back(), served.back().time);
  // The request asks for 200 bars from position 0, whatever number the terminal can then serve.
  EXPECT_EQ(terminal->rate_requests.back(), std::make_tuple(std::string("EURUSD.."), mt5::TIMEFRAME_M15, 0, 200));

  terminal->bars[{"EURUSD..", mt5::TIMEFRAME_H1}] = bars_from_closes(path(1.1, {{20, 0.0001}}), 0.0003);
  EXPECT_FALSE(s.get_htf_data());
  // Without an argument the higher timeframe is H1, with 100 bars requested. The trend in a
  // proposal is read from H4 instead, as the proposal test shows.
  EXPECT_EQ(terminal->rate_requests.back(), std::make_tuple(std::string("EURUSD.."), mt5::TIMEFRAME_H1, 0, 100));
  terminal->bars[{"EURUSD..", mt5::TIMEFRAME_H1}] = bars_from_closes(path(1.1, {{21, 0.0001}}), 0.0003);
  EXPECT_EQ(s.get_htf_data()->rows(), 21u);

  CapturedLog log;
  // An exception from the terminal must not leave these getters. It becomes an empty result plus a
  // log line, and the caller handles it like a table that is too short.
  terminal->rates_throw = true;
  EXPECT_FALSE(s.get_data());
  EXPECT_FALSE(s.get_htf_data(mt5::TIMEFRAME_H4));
  EXPECT_TRUE(log.contains("Error fetching data for EURUSD..: connection lost"));
  EXPECT_TRUE(log.contains("Error fetching HTF data for EURUSD..: connection lost"));

  // A missing tick is reported as a pair of zeros, not as an exception or an empty value, so
  // callers have to check for zero before they use a price.
  terminal->ticks.clear();
  EXPECT_EQ(s.get_current_price(), std::make_pair(0.0, 0.0));
}

TEST_F(StrategyFramework, ModelManagerIsBuiltOnceFromTheFirstServiceThatLoads) {
  CapturedLog log;
  TrendStrategy s("EURUSD..");
  // The manager is built on first use and then kept: the second call returns the same pointer, and
  // both the build count and the log line stay at one.
  PredictionModels* first = s.model_manager();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(s.model_manager(), first);
  EXPECT_EQ(*built, 1);
  EXPECT_EQ(log.count("ModelManager loaded for EURUSD.."), 1u);

  TrendStrategy off("EURUSD..", {.use_ml = false});
  EXPECT_EQ(off.model_manager(), nullptr);
  EXPECT_EQ(*built, 1);

  // The prediction service is missing: the imports service's class, its
  // absence, or the service itself missing.
  struct Case {
    bool loadable;
    bool offers;
    const char* warning;
  } cases[] = {{true, true, nullptr},
               {true, false, "ModelManager not available"},
               {false, false, "Could not import ModelManager"}};
  for (const Case& c : cases) {
    StrategyServices services;
    services.model_managers.imports_service_loadable = c.loadable;
    // An empty factory stands for a service that loads but lacks the class. model_manager_v2 is
    // left unset in these cases, so the imports service is the one consulted.
    services.model_managers.imports_model_manager = [&c, this]() -> StrategyModelFactory {
      if (!c.offers) return {};
      return [this](double confidence, double high) {
        // The factory receives the confidence threshold first and the high-confidence threshold
        // second; both are doubles, so swapping them would still compile.
        EXPECT_DOUBLE_EQ(confidence, 0.6);
        EXPECT_DOUBLE_EQ(high, 0.7);
        ++*built;
        return std::make_shared<FakeModelManager>(*answer);
      };
    };
    reset_base_strategy_module();
    init_base_strategy(services);
    log.clear();
    TrendStrategy t("EURUSD..");
    // When nothing is found, this first call also turns use_ml off. The later call then returns
    // null without searching again, which is why the log holds exactly one warning.
    EXPECT_EQ(t.model_manager() != nullptr, c.offers);
    EXPECT_EQ(t.use_ml, c.offers);
    EXPECT_EQ(t.model_manager() != nullptr, c.offers);
    if (c.warning)
      EXPECT_EQ(log.texts(), std::vector<std::string>{c.warning});
    else
      EXPECT_TRUE(log.texts().empty());
  }

  // A manager that fails to build leaves use_ml on, so the next use tries again.
  StrategyServices failing;
  int attempts = 0;
  failing.model_managers.model_manager_v2 = [&attempts](double, double) -> std::shared_ptr<PredictionModels> {
    ++attempts;
    throw std::runtime_error("models folder unreadable");
  };
  reset_base_strategy_module();
  init_base_strategy(failing);
  TrendStrategy retry("EURUSD..");
  EXPECT_THROW(retry.model_manager(), std::runtime_error);
  EXPECT_TRUE(retry.use_ml);
  EXPECT_THROW(retry.model_manager(), std::runtime_error);
  EXPECT_EQ(attempts, 2);
}

// ---------------------------------------------------------------------------
// The analysis

TEST_F(StrategyFramework, ModelVerdictConfirmsWeakensBlocksOrReplacesTheRuleSignal) {
  // Multipliers behind the expected numbers: confirming 1.15 (0.7 to 0.805), strongly confirming
  // 1.25 (0.7 to 0.875), neutral 0.8 (0.7 to 0.56), contradicting 0.5 (0.9 to 0.45), differing 0.7
  // (0.9 to 0.63), model-only 0.9 (0.8 to 0.72). An opposite answer differs at 45%, contradicts at
  // 50% and blocks at 60%.
  struct Case {
    const char* name;
    std::optional<std::string> action;
    double confidence;
    ml::MLPrediction model;
    nlohmann::json settings;
    // Compared with the confidence after the model step, not the rule's own: a neutral model turns
    // 0.7 into 0.56, which fails at 0.6. Rows with 0.0 let weakened signals through so their
    // numbers can be seen, and show that a block does not depend on the minimum.
    double min_confidence;
    std::optional<std::string> traded;  // action of the proposal, none for no trade
    double final_confidence;
    std::vector<std::string> reasons;
  } cases[] = {
      {"agreeing",
       "buy",
       0.7,
       prediction("buy", 0.65, "medium"),
       {},
       0.6,
       "buy",
       0.805,
       {"Rule reason", "ML confirms (65%)"}},
      {"agreeing strongly",
       "buy",
       0.7,
       prediction("buy", 0.75, "high"),
       {},
       0.6,
       "buy",
       0.875,
       {"Rule reason", "ML strongly confirms (75%)"}},
      {"boost capped at 1",
       "buy",
       0.9,
       prediction("buy", 0.75, "high"),
       {},
       0.6,
       "buy",
       1.0,
       {"Rule reason", "ML strongly confirms (75%)"}},
      {"neutral model", "buy", 0.7, prediction("hold", 0.6, "medium"), {}, 0.6, std::nullopt, 0, {}},
      {"neutral model, low bar",
       "buy",
       0.7,
       prediction("hold", 0.6, "medium"),
       {},
       0.0,
       "buy",
       0.56,
       {"Rule reason", "ML neutral (60%)"}},
      {"blocking", "buy", 0.9, prediction("sell", 0.60, "medium"), {}, 0.6, std::nullopt, 0, {}},
      {"blocking whatever the minimum", "buy", 0.9, prediction("sell", 0.60, "medium"), {}, 0.0, std::nullopt, 0, {}},
      {"contradicting",
       "buy",
       0.9,
       prediction("sell", 0.50, "low"),
       {},
       0.0,
       "buy",
       0.45,
       {"Rule reason", "ML contradicts (sell 50%)"}},
      {"differing",
       "buy",
       0.9,
       prediction("sell", 0.45, "low"),
       {},
       0.6,
       "buy",
       0.63,
       {"Rule reason", "ML differs (sell)"}},
      {"contradictions do not block",
       "buy",
       0.9,
       prediction("sell", 0.9, "high"),
       {{"block_contradictions", false}},
       0.0,
       "buy",
       0.45,
       {"Rule reason", "ML contradicts (sell 90%)"}},
      {"confirmation off",
       "buy",
       0.7,
       prediction("buy", 0.9, "high"),
       {{"require_confirmation", false}},
       0.6,
       "buy",
       0.7,
       {"Rule reason"}},
      {"model without confidence", "sell", 0.7, prediction("buy", 0.0, "low"), {}, 0.6, "sell", 0.7, {"Rule reason"}},
      {"minimum is inclusive", "sell", 0.6, prediction("hold", 0.0, "low"), {}, 0.6, "sell", 0.6, {"Rule reason"}},
      {"no rule, model-only off", std::nullopt, 0.0, prediction("sell", 0.9, "high"), {}, 0.6, std::nullopt, 0, {}},
      {"model-only",
       std::nullopt,
       0.0,
       prediction("sell", 0.8, "high"),
       {{"allow_ml_only_signals", true}},
       0.6,
       "sell",
       0.72,
       {"ML-only signal: sell (80%)", "Regime: trend"}},
      {"model-only too weak",
       std::nullopt,
       0.0,
       prediction("sell", 0.74, "high"),
       {{"allow_ml_only_signals", true}},
       0.6,
       std::nullopt,
       0,
       {}},
      {"model-only hold",
       std::nullopt,
       0.0,
       prediction("hold", 0.9, "high"),
       {{"allow_ml_only_signals", true}},
       0.6,
       std::nullopt,
       0,
       {}},
  };
  for (const Case& c : cases) {
    // Installed anew for each row before its settings are written, so every row starts from a
    // freshly set-up module.
    install(c.model);
    for (const auto& [key, value] : c.settings.items()) ML_CONFIG().set(key, value);
    RuleStub s(RuleSignal{c.action, c.confidence,
                          c.action ? std::vector<std::string>{"Rule reason"} : std::vector<std::string>{}},
               {.min_confidence = c.min_confidence});
    // In the row "model-only too weak", 0.74 times 0.9 is 0.666 and would pass the minimum of 0.6.
    // It is refused because the model's own confidence has to reach a separate, higher bar.
    std::optional<TradeSignal> out = s.analyze();
    // Whether there is a proposal is settled first, so that the checks below never read an empty
    // optional.
    ASSERT_EQ(out.has_value(), c.traded.has_value()) << c.name;
    if (!out) continue;
    EXPECT_EQ(out->action, *c.traded) << c.name;
    EXPECT_NEAR(out->confidence, c.final_confidence, 1e-12) << c.name;
    EXPECT_EQ(out->reasons, c.reasons) << c.name;
    // The model's answer is recorded on the proposal even where it had no influence, as with
    // confirmation switched off or a confidence of zero.
    EXPECT_EQ(out->ml_signal, c.model.signal) << c.name;
    EXPECT_EQ(out->ml_confidence, c.model.confidence) << c.name;
  }
}

TEST_F(StrategyFramework, ModelStepLogsAndFallsBackOnFailure) {
  CapturedLog log;
  install(prediction("sell", 0.6, "medium"));
  EXPECT_FALSE(RuleStub(rule("buy", 0.9)).analyze());
  EXPECT_TRUE(log.contains("Trade blocked: ML contradicts with sell at 60%"));

  install(prediction("buy", 0.8, "high"));
  ML_CONFIG().set("allow_ml_only_signals", true);
  // An empty rule signal has no action, so the trade can only come from the model, and only
  // because the setting above allows it.
  RuleStub model_only(RuleSignal{});
  ASSERT_TRUE(model_only.analyze());
  EXPECT_TRUE(log.contains("ML-only trade: EURUSD.. buy @ 80%"));
  EXPECT_TRUE(log.contains("ML HIGH CONFIDENCE: EURUSD.. buy (80%)"));

  // A manager without an ensemble is asked for its single prediction.
  RuleStub single(rule("buy", 0.7));
  auto fake = std::make_shared<FakeModelManager>(prediction("buy", 0.65, "medium"), false);
  StrategyServices services;
  services.model_managers.model_manager_v2 = [fake](double, double) { return fake; };
  reset_base_strategy_module();
  init_base_strategy(services);
  ASSERT_TRUE(single.analyze());
  // The model is asked for the cleaned pair name, not for the broker's symbol with its dots.
  EXPECT_EQ(fake->calls, std::vector<std::string>{"predict:EURUSD"});

  // The strategy already holds this manager, so changing the shared object makes its next
  // prediction fail without building anything new.
  fake->fail = true;
  BaseStrategy::Prediction failed = single.get_ml_prediction(*single.get_data());
  EXPECT_FALSE(failed.signal);
  EXPECT_EQ(failed.details.error, "feature table failed");
  EXPECT_TRUE(log.contains("ML prediction failed for EURUSD..: feature table failed"));
  // A failed prediction neither blocks nor weakens: the rule's 0.7 stands and no model signal is
  // recorded.
  std::optional<TradeSignal> unconfirmed = single.analyze();
  ASSERT_TRUE(unconfirmed);
  EXPECT_DOUBLE_EQ(unconfirmed->confidence, 0.7);
  EXPECT_FALSE(unconfirmed->ml_signal);

  RuleStub no_models(rule("buy", 0.7), {.use_ml = false});
  std::optional<TradeSignal> plain = no_models.analyze();
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->ml_signal);
  // After an analysis without models the confidence is a set 0.0 and not empty, while the signal
  // is empty. Code that asks whether a model answered has to look at the signal.
  EXPECT_EQ(plain->ml_confidence, 0.0);
}

TEST_F(StrategyFramework, ProposalTakesEntryStopsVolumeAndTrendFromTheMarket) {
  CapturedLog log;
  // The trend is read from H4 bars: a steady rise gives bullish, flat closes give neutral, and no
  // bars at all leave it unset without stopping the trade.
  terminal->bars[{"EURUSD..", mt5::TIMEFRAME_H4}] = bars_from_closes(path(1.1, {{100, 0.0005}}), 0.0003);
  std::optional<TradeSignal> buy = RuleStub(rule("buy", 0.8)).analyze();
  ASSERT_TRUE(buy);
  EXPECT_EQ(buy->symbol, "EURUSD..");
  // A buy enters at the ask and a sell at the bid; stop and target are then measured from that
  // entry, not from a mid price.
  EXPECT_DOUBLE_EQ(buy->entry_price, 1.1002);
  EXPECT_DOUBLE_EQ(buy->stop_loss, 1.0982);
  EXPECT_DOUBLE_EQ(buy->take_profit, 1.1042);
  EXPECT_NEAR(buy->position_size, 1.0, 1e-12);  // 2 % of 10000 over 20 pips
  EXPECT_EQ(buy->htf_trend, "bullish");
  EXPECT_EQ(buy->strategy_name, "base");
  EXPECT_TRUE(log.contains("Signal generated: EURUSD.. BUY (conf: 80%, SL: 1.09820, TP: 1.10420)"));
  // The timestamp comes from the installed time source and is held as local time, so the expected
  // text is converted from UTC in the same way.
  EXPECT_EQ(common::iso_format(buy->timestamp, false), common::iso_local(utc(10)));

  terminal->bars[{"EURUSD..", mt5::TIMEFRAME_H4}] = bars_from_closes(path(1.1, {{100, 0.0}}), 0.0003);
  // With no account information the volume is worked out from a balance of 10000, which is why the
  // sell has the same size as the buy.
  terminal->account.reset();
  std::optional<TradeSignal> sell = RuleStub(rule("sell", 0.8)).analyze();
  ASSERT_TRUE(sell);
  EXPECT_DOUBLE_EQ(sell->entry_price, 1.1000);
  EXPECT_EQ(sell->htf_trend, "neutral");
  EXPECT_NEAR(sell->position_size, 1.0, 1e-12);  // from a balance of 10000

  terminal->bars.erase({"EURUSD..", mt5::TIMEFRAME_H4});
  EXPECT_EQ(RuleStub(rule("buy", 0.8)).analyze()->htf_trend, std::nullopt);

  // A zero bid stops even a buy, which would enter at the ask. The bid stays at zero for the rest
  // of this test.
  terminal->ticks["EURUSD.."].bid = 0.0;
  EXPECT_FALSE(RuleStub(rule("buy", 0.9)).analyze());

  log.clear();
  clock->set(utc(3));
  EXPECT_FALSE(RuleStub(rule("buy", 0.9)).analyze());
  // The exact list shows that the session check comes first: neither the model step nor the zero
  // bid has logged anything.
  EXPECT_EQ(log.texts(), std::vector<std::string>{"EURUSD..: Not in preferred session"});
  clock->set(utc(10));
  // 50 bars is the largest count still refused. That the log names the data although the bid is
  // zero as well shows that the bars are checked before the price.
  terminal->bars[{"EURUSD..", mt5::TIMEFRAME_M15}].resize(50);
  EXPECT_FALSE(RuleStub(rule("buy", 0.9)).analyze());
  EXPECT_TRUE(log.contains("EURUSD..: Insufficient data"));
}

// Volume is balance times 2 %, divided by stop pips times pip value, then rounded to the step and
// limited. At 10000 the risk is 200; a yen stop of 0.300 is 30 pips at 9 each, so 200 / 270 gives
// 0.74.
TEST_F(StrategyFramework, VolumeRisksTheShareOfTheBalanceOverTheStop) {
  struct Case {
    const char* name;
    const char* symbol;
    std::optional<mt5::SymbolInfo> info;
    double balance, entry, stop, lots;
  };
  auto record = [](double point, int digits, double step = 0.01, double min = 0.01, double max = 100.0) {
    mt5::SymbolInfo i;
    i.point = point;
    i.digits = digits;
    i.volume_step = step;
    i.volume_min = min;
    i.volume_max = max;
    return std::optional<mt5::SymbolInfo>(i);
  };
  // In the minimum and maximum row the computed 1.0 is first cut to 0.2 and then raised to 0.5, so
  // the minimum is applied last. In the rounding row 50 / 200 is 0.25, or 2.5 steps of 0.1, which
  // goes to the even 2. With no record the limit is one lot: 50000 would give 5.
  const Case cases[] = {
      {"5 digits, 20 pips", "EURUSD..", record(0.00001, 5), 10000, 1.10000, 1.09800, 1.0},
      {"yen pair at 9 per pip", "USDJPY..", record(0.001, 3), 10000, 150.000, 149.700, 0.74},
      {"no record", "EURUSD..", std::nullopt, 10000, 1.1000, 1.0980, 1.0},
      {"no record, capped at 1", "EURUSD..", std::nullopt, 50000, 1.1000, 1.0980, 1.0},
      // Without a record a yen pip is 0.01, not 0.0001.
      {"yen pair, no record", "USDJPY..", std::nullopt, 10000, 150.000, 149.700, 0.74},
      {"stop at the entry", "EURUSD..", record(0.00001, 5), 10000, 1.1, 1.1, 0.01},
      {"minimum beats maximum", "EURUSD..", record(0.00001, 5, 0.01, 0.5, 0.2), 10000, 1.1, 1.098, 0.5},
      {"step rounding, half to even", "EURUSD..", record(0.00001, 5, 0.1), 2500, 1.1, 1.098, 0.2},
      // A broken record never divides by zero.
      {"zero point", "EURUSD..", record(0.0, 5), 10000, 1.1000, 1.0980, 1.0},
      {"zero step", "EURUSD..", record(0.00001, 5, 0.0), 3700, 1.1, 1.098, 0.37},
  };
  for (const Case& c : cases) {
    // Removed first so that a row without a record really has none, rather than one left by the
    // fixture or an earlier row.
    terminal->symbols.erase(c.symbol);
    if (c.info) terminal->symbols[c.symbol] = *c.info;
    TrendStrategy s(c.symbol);
    EXPECT_NEAR(s.calculate_position_size(c.entry, c.stop, c.balance), c.lots, 1e-12) << c.name;
  }
}

// A regime analyzer that answers chosen adjustments.
class FakeRegime final : public RegimeService {
 public:
  StrategyAdjustments adjustments;
  TradePermission permission;
  bool fail = false;
  RegimeState analyze(const StrategyFrame&, const std::string& pair) override {
    // Noted before the possible throw, so failed analyses are listed too.
    pairs.push_back(pair);
    if (fail) throw std::runtime_error("no regime");
    RegimeState state;
    state.regime = MarketRegime::VOLATILE;
    state.confidence = 0.8;
    return state;
  }
  TradePermission should_trade(const std::string&, const std::string&) override { return permission; }
  StrategyAdjustments get_strategy_adjustments(const RegimeState&) override { return adjustments; }
  std::vector<std::string> pairs;
};

TEST_F(StrategyFramework, RegimeStepScalesConfidenceStopsTargetAndVolume) {
  auto regime = std::make_shared<FakeRegime>();
  StrategyServices services;
  // Every strategy gets this same object, so the test can change its answers between analyses
  // without installing again.
  services.get_regime_analyzer = [regime] { return regime; };
  services.regime_config = {{"enabled", true}};
  install(prediction("hold", 0.0, "low"), services);
  CapturedLog log;

  // 0.95 times 1.1 is 1.045, which has to be cut back to 1.
  regime->adjustments.confidence_multiplier = 1.1;
  regime->adjustments.message = "Volatile market";
  std::optional<TradeSignal> capped = RuleStub(rule("buy", 0.95)).analyze();
  ASSERT_TRUE(capped);
  EXPECT_DOUBLE_EQ(capped->confidence, 1.0);  // never above 1
  EXPECT_EQ(capped->reasons, (std::vector<std::string>{"Rule reason", "Regime: volatile (80%)", "Volatile market"}));
  // One analysis asks the regime service once, and with the cleaned pair name.
  EXPECT_EQ(regime->pairs, std::vector<std::string>{"EURUSD"});

  // Stops widen with the range; the target is re-spaced from the entry.
  regime->adjustments = {};
  regime->adjustments.take_profit_multiplier = 1.5;
  std::optional<TradeSignal> spaced = RuleStub(rule("buy", 0.8)).analyze();
  // The usual target lies 0.0040 above the entry of 1.1002. Only that distance is scaled, to
  // 0.0060, which gives 1.1062.
  EXPECT_DOUBLE_EQ(spaced->take_profit, 1.1002 + 0.0040 * 1.5);

  // Sizes re-rounded to whole steps, halves to even.
  regime->adjustments = {};
  regime->adjustments.position_size_multiplier = 0.5;
  // 500 gives 0.05 lots, halved to 0.025 or 2.5 steps, which rounds down to 0.02. 1100 gives 0.11,
  // halved to 0.055 or 5.5 steps, which rounds up to 0.06. One balance alone could not tell half
  // to even from always up or always down.
  for (auto [balance, lots] : {std::pair{500.0, 0.02}, std::pair{1100.0, 0.06}}) {
    terminal->account->balance = balance;
    EXPECT_NEAR(RuleStub(rule("buy", 0.8)).analyze()->position_size, lots, 1e-12) << balance;
  }

  regime->adjustments = {};
  // 0.8 clears the strategy's own minimum of 0.6, so it is the override that refuses the trade.
  regime->adjustments.min_confidence_override = 0.85;
  EXPECT_FALSE(RuleStub(rule("buy", 0.8)).analyze());
  EXPECT_TRUE(log.contains("EURUSD..: Confidence 80% below regime threshold 85%"));

  regime->adjustments = {};
  REGIME_CONFIG().set("block_counter_trend", true);
  regime->permission = {false, "Direction buy not recommended in volatile regime"};
  EXPECT_FALSE(RuleStub(rule("buy", 0.8)).analyze());
  EXPECT_TRUE(log.contains("EURUSD..: Trade blocked by regime - Direction buy not recommended in volatile regime"));

  // The refusal set above is still in place, yet the trade goes through: when the analysis throws,
  // the whole regime step is skipped, block included, and the rule's signal stands.
  regime->fail = true;
  std::optional<TradeSignal> despite = RuleStub(rule("buy", 0.8)).analyze();
  ASSERT_TRUE(despite);
  EXPECT_EQ(despite->reasons, std::vector<std::string>{"Rule reason"});
  EXPECT_TRUE(log.contains("Regime analysis failed: no regime"));
}

// ---------------------------------------------------------------------------
// The factory

TEST(StrategyFactoryNames, BrokerDecorationsAreStrippedOnce) {
  // One suffix is taken off, not a chain of them: EURUSDm.. loses its dots and keeps the M. A
  // prefix letter can go together with a suffix, as in mEURUSDm, but the M of a plain six-letter
  // name such as MXNJPY stays.
  const std::pair<const char*, const char*> cases[] = {
      {"EURUSD", "EURUSD"},     {"EURUSD..", "EURUSD"},   {"EURUSD...", "EURUSD"},   {"eurusd.r", "EURUSD"},
      {"EURUSD.pro", "EURUSD"}, {"EURUSD.", "EURUSD"},    {"EURUSDm", "EURUSD"},     {"EURUSD_", "EURUSD"},
      {"EURUSD-", "EURUSD"},    {"mEURUSD", "EURUSD"},    {"xEURUSD", "EURUSD"},     {"iEURUSD..", "EURUSD"},
      {"mEURUSDm", "EURUSD"},   {"EURUSDm..", "EURUSDM"}, {"EURUSD.R.", "EURUSD.R"}, {"MXNJPY", "MXNJPY"},
      {"XAUUSD", "XAUUSD"},     {"XAUUSD..", "AUUSD"},    {"EURUSD_i", "EURUSD_I"},  {"", ""},
  };
  for (const auto& [symbol, pair] : cases) EXPECT_EQ(_extract_base_pair(symbol), pair) << symbol;
}

TEST_F(StrategyFramework, FactoryBuildsTheDedicatedStrategyForTheBrokerSymbol) {
  CapturedLog log;
  std::unique_ptr<BaseStrategy> gbpjpy = StrategyFactory::get_strategy("GBPJPY..");
  ASSERT_TRUE(dynamic_cast<GBPJPYStrategy*>(gbpjpy.get()));
  // The stripped name only selects the class. The strategy keeps the broker's symbol, which it
  // needs for its requests to the terminal.
  EXPECT_EQ(gbpjpy->symbol, "GBPJPY..");
  EXPECT_DOUBLE_EQ(gbpjpy->risk_percent, 0.02);
  EXPECT_TRUE(gbpjpy->use_ml);
  EXPECT_TRUE(log.contains("Using specialized strategy for GBPJPY (symbol: GBPJPY..)"));
  EXPECT_TRUE(dynamic_cast<EURUSDStrategy*>(StrategyFactory::get_strategy("EURUSD.pro").get()));

  std::unique_ptr<BaseStrategy> gold = StrategyFactory::get_strategy("XAUUSD", mt5::TIMEFRAME_H1, 0.01, false);
  // Compares the exact type, because a cast to TrendStrategy would also succeed for a dedicated
  // class derived from it, such as EURUSDStrategy.
  EXPECT_EQ(typeid(*gold), typeid(TrendStrategy));
  EXPECT_EQ(gold->timeframe, mt5::TIMEFRAME_H1);
  EXPECT_FALSE(gold->use_ml);
  EXPECT_TRUE(log.contains("Using default TrendStrategy for XAUUSD (symbol: XAUUSD)"));
  // Follows from the single stripping: the name becomes EURUSDM, which matches no supported pair,
  // so the default is used.
  EXPECT_EQ(typeid(*StrategyFactory::get_strategy("EURUSDm..")), typeid(TrendStrategy));

  // A repeated symbol gives one entry, and the entries keep the order in which the symbols first
  // appear.
  StrategiesBySymbol all = StrategyFactory::get_all_strategies({"EURUSD..", "USDJPY..", "EURUSD.."});
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].first, "EURUSD..");
  EXPECT_TRUE(dynamic_cast<EURUSDStrategy*>(all[0].second.get()));
  EXPECT_EQ(all[1].first, "USDJPY..");
  EXPECT_TRUE(dynamic_cast<USDJPYStrategy*>(all[1].second.get()));
  EXPECT_TRUE(StrategyFactory::get_all_strategies({}).empty());

  EXPECT_EQ(SUPPORTED_PAIRS(), (std::vector<std::string>{"EURUSD", "GBPUSD", "USDJPY", "AUDUSD", "USDCAD", "NZDUSD",
                                                         "USDCHF", "EURGBP", "EURJPY", "GBPJPY"}));
  const auto available = StrategyFactory::list_available_strategies();
  EXPECT_EQ(available.front(), std::make_pair(std::string("EURUSD"), std::string("EURUSDStrategy")));
  EXPECT_EQ(available.back(), std::make_pair(std::string("GBPJPY"), std::string("GBPJPYStrategy")));
  // Every class of the map is the one its name says.
  for (const StrategyMapEntry& e : STRATEGY_MAP()) {
    std::unique_ptr<BaseStrategy> s = e.make(e.pair + "..", {});
    EXPECT_EQ(s->symbol, e.pair + "..");
    // The text of typeid names differs between compilers and may carry extra characters, so the
    // class name is searched for within it rather than compared.
    EXPECT_NE(std::string(typeid(*s).name()).find(e.class_name), std::string::npos) << e.class_name;
  }
}

TEST_F(StrategyFramework, PairRowsWinOverTheBaseDefaultsAndOptions) {
  // This pair has its own minimum of 0.6, which wins over the option of 0.8. AUDUSD below sets
  // none, so there the option holds. With no symbol given, the pair's name with two dots is used.
  GBPJPYStrategy gbpjpy(std::nullopt, {.min_confidence = 0.8});
  EXPECT_EQ(gbpjpy.symbol, "GBPJPY..");
  EXPECT_DOUBLE_EQ(gbpjpy.min_confidence, 0.6);
  EXPECT_EQ(gbpjpy.preferred_sessions, std::vector<std::string>{"london"});
  AUDUSDStrategy audusd("AUDUSD.pro", {.min_confidence = 0.8});
  EXPECT_EQ(audusd.symbol, "AUDUSD.pro");
  EXPECT_DOUBLE_EQ(audusd.min_confidence, 0.8);
  EXPECT_EQ(audusd.strategy_name, "audusd_hybrid");
  EURUSDStrategy eurusd;
  EXPECT_EQ(eurusd.strategy_name, "eurusd_trend");
  EXPECT_EQ(eurusd.min_stop_pips, 12);
  EXPECT_EQ(eurusd.max_stop_pips, 40);
  EXPECT_TRUE(dynamic_cast<TrendStrategy*>(&eurusd));
  EXPECT_EQ(std::make_tuple(eurusd.fast_ema, eurusd.slow_ema, eurusd.trend_ema), std::make_tuple(8, 21, 50));
  GBPUSDStrategy gbpusd;
  EXPECT_EQ(std::make_tuple(gbpusd.lookback_high, gbpusd.lookback_low, gbpusd.breakout_buffer),
            std::make_tuple(20, 20, 5));
  // The order of the sessions is compared as well: this pair lists ny first, unlike the base
  // default.
  EXPECT_EQ(USDJPYStrategy().preferred_sessions, (std::vector<std::string>{"ny", "london"}));
}

}  // namespace
}  // namespace corvantis::trading::strategies

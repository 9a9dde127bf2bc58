// Balance tiers, recommended settings, risk score, validation rules, health
// score, the comparison of two settings dictionaries, and the texts the
// analyzer dialog composes from them.
#include "app/gui/model/settings_analyzer.h"
#include "app/gui/model/analyzer_texts.h"
#include "app/common/trading_settings.h"

#include <cmath>
#include <limits>

#include <algorithm>

#include <gtest/gtest.h>

#include "app/trading/captured_log.h"

using namespace corvantis;
using gui::model::AccountTier;
using gui::model::OrderedJson;
using gui::model::SettingsAnalyzer;
using gui::model::SettingsExporter;
using gui::model::SettingsIssue;

namespace {

// Turns a JSON literal into the ordered document the analyzer takes. Keys keep the order they are
// written in, which matters for the tests below that compare key sequences.
OrderedJson J(const char* text) { return OrderedJson::parse(text); }

// Flattens issues to "severity: title" in the order they were raised, so one vector comparison
// checks severity, title, number and order together. An unexpected extra issue fails a case just
// as a missing one does.
std::vector<std::string> titles(const std::vector<SettingsIssue>& issues) {
  std::vector<std::string> out;
  for (const auto& i : issues) out.push_back(i.severity + ": " + i.title);
  return out;
}

}  // namespace

// Each limit belongs to the tier above it: 499.99 is still MICRO and 500 is already MINI. A
// negative balance and NaN come out as BIG instead of throwing, so a BIG result alone does not
// prove a large balance; callers that need a real balance must check it first.
TEST(SettingsTiers, BoundariesIncludeTheirLowerEnd) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::pair<double, AccountTier> cases[] = {
      {0, AccountTier::MICRO},        {499.99, AccountTier::MICRO},  {500, AccountTier::MINI},
      {1999.99, AccountTier::MINI},   {2000, AccountTier::SMALL},    {4999.99, AccountTier::SMALL},
      {5000, AccountTier::MEDIUM},    {24999.99, AccountTier::MEDIUM}, {25000, AccountTier::LARGE},
      {99999.99, AccountTier::LARGE}, {100000, AccountTier::BIG},    {1e12, AccountTier::BIG},
      {-1, AccountTier::BIG},         {nan, AccountTier::BIG},
  };
  for (const auto& [balance, tier] : cases)
    EXPECT_EQ(SettingsAnalyzer::get_account_tier(balance), tier) << balance;
}

// The tables must agree in their keys and in the order of those keys, since the key vectors are
// compared element by element. A setting added to one tier has to be added to the other five at
// the same position.
TEST(SettingsTiers, RecommendationsHoldTheirKeysInOrder) {
  const auto& table = SettingsAnalyzer::TIER_RECOMMENDATIONS();
  std::vector<std::string> first;
  for (const auto& [k, v] : table.at("micro").items()) first.push_back(k);
  EXPECT_EQ(first.front(), "risk_per_trade");
  EXPECT_EQ(first.back(), "auto_mode_switch");
  for (const char* tier : {"micro", "mini", "small", "medium", "large", "big"}) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : table.at(tier).items()) keys.push_back(k);
    EXPECT_EQ(keys, first) << tier << ": every tier recommends the same settings";
    // The validator reports hard_stop_usd as an error, so a tier that recommended it would hand
    // out settings that fail their own check.
    EXPECT_FALSE(table.at(tier).contains("hard_stop_usd"));
  }
  // Values that do not grow with the tier, and the number kinds.
  EXPECT_EQ(table.at("big").at("max_daily_loss_usd"), 300.0);
  // Large allows 500 while big allows 300, so the dollar cap falls again at the top tier. Code
  // that assumes it rises with the balance would be wrong.
  EXPECT_EQ(table.at("large").at("max_daily_loss_usd"), 500.0);
  EXPECT_EQ(table.at("large").at("min_stop_pips"), 7);
  EXPECT_EQ(table.at("big").at("default_pip_stop"), 7);
  // JSON equality treats 5 and 5.0 as the same number, so the value checks above would miss a
  // changed kind. The kind shows in the dialog, where a float keeps its decimal ("0.0") and an
  // integer does not ("2").
  EXPECT_TRUE(table.at("micro").at("risk_per_trade").is_number_float());
  EXPECT_TRUE(table.at("micro").at("max_positions").is_number_integer());
  EXPECT_EQ(table.at("micro").at("close_friday"), false);
}

// The seven balances reach all six tiers, with 100 and 499 both in micro. A change to a
// recommended value or to the score's steps that pulls a tier below the ceiling shows up here.
TEST(SettingsTiers, EveryTierRecommendsItsOwnMostConservativeScore) {
  SettingsAnalyzer analyzer;
  for (double balance : {100.0, 499.0, 1000.0, 3000.0, 10000.0, 50000.0, 250000.0}) {
    const auto rec = analyzer.get_recommended_settings(balance);
    EXPECT_EQ(rec.risk_score, 100.0) << balance;
    EXPECT_EQ(rec.score, 100.0) << balance;
    EXPECT_EQ(rec.balance, balance);
  }
}

// The returned settings must be a copy of the tier table. The table is reached through a static
// call, so an edit leaking into it would change what later calls see.
TEST(SettingsTiers, ChangingAResultLeavesTheTableAlone) {
  SettingsAnalyzer analyzer;
  auto rec = analyzer.get_recommended_settings(10000);
  rec.settings["risk_per_trade"] = 9.0;
  rec.settings.erase("max_positions");
  EXPECT_EQ(SettingsAnalyzer::TIER_RECOMMENDATIONS().at("medium").at("risk_per_trade"), 1.5);
  // The second call covers the other route to the data: the table is read directly above, and here
  // a fresh result must again hold both the overwritten and the erased key.
  const auto again = analyzer.get_recommended_settings(10000);
  EXPECT_EQ(again.settings.at("risk_per_trade"), 1.5);
  EXPECT_EQ(again.settings.at("max_positions"), 5);
}

TEST(SettingsTiers, BalanceOfZeroOrLessIsRefused) {
  SettingsAnalyzer analyzer;
  // NaN compares false with any number, so a plain "balance <= 0" test would let it through, and
  // infinity would pass it too. Both have to be refused along with zero and the negative value,
  // although get_account_tier accepts NaN and -1.
  for (double bad : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(analyzer.get_recommended_settings(bad), std::invalid_argument) << bad;
    // An empty settings object is valid input at a usable balance, so the exception here can come
    // only from the balance.
    EXPECT_THROW(analyzer.validate_settings(OrderedJson::object(), bad), std::invalid_argument) << bad;
    EXPECT_THROW(SettingsAnalyzer::_calculate_risk_score(OrderedJson::object(), bad), std::invalid_argument) << bad;
  }
}

// The percentages are worked out on the balance: 1.5% of 10000 is 150.00 and 3.0% is 300.00. The
// dollar limit of 187.50 is a recommendation of its own and not the 3.0% figure restated.
TEST(SettingsTiers, RationaleTextsOfTheMediumTier) {
  const auto rec = SettingsAnalyzer().get_recommended_settings(10000);
  const std::pair<const char*, const char*> texts[] = {
      {"risk_per_trade", "Risk 1.5% per trade = $150.00 per trade"},
      {"max_daily_loss", "Daily loss limit: 3.0% = $300.00 max"},
      {"max_daily_loss_usd", "Daily loss limit in USD: $187.50"},
      {"sl_atr_multiplier", "Stop loss 2.0x ATR for volatility adaptation"},
      {"tp_atr_multiplier", "Take profit 3.0x ATR for favorable reward/risk"},
      {"reversal_lot_factor", "Reversal position 75% of original size"},
      {"start_hour", "Start trading at 08:00 UTC"},
      {"friday_close_hour", "No new trades from 21:00 UTC on Friday"},
      {"close_friday", "Stop new trades on Friday before the weekend (open positions stay managed)"},
      {"max_positions", "Maximum concurrent positions for medium account"},
  };
  for (const auto& [key, text] : texts) EXPECT_EQ(rec.rationale.at(key), text) << key;
}

// The sum is clamped only at the end. The first two rows add up to 145 and 115 and both give 100,
// so they cannot tell steps apart; the rows that land between the bounds do that. Turning off the
// nine switches costs 62 points, which takes the 59 of the row before to -3 and then to 0. The
// last row passes switches as a number, a string and an empty array, which must be read as on or
// off and not throw.
TEST(SettingsRiskScore, StepsInOrderClampedToZeroToHundred) {
  struct Case {
    const char* settings;
    double balance;
    double score;
  } cases[] = {
      // Absent keys read as their rows' defaults: every switch on.
      {"{}", 10000, 100},  // 50 + 5 + 15 + 8 + 62 + 5
      {"{}", 1, 100},      // 50 + 5 - 15 + 8 + 62 + 5
      {R"({"risk_per_trade": 2.5, "max_daily_loss_usd": 400, "max_lot_size": 0.3, "sl_atr_multiplier": 1.0,
           "ml_confidence_threshold": 55, "max_positions": 10, "max_trades_per_day": 30})",
       10000, 99},
      {R"({"risk_per_trade": 3.0, "max_daily_loss_usd": 600, "max_lot_size": 0.5, "sl_atr_multiplier": 1.0,
           "ml_confidence_threshold": 55, "max_positions": 10, "max_trades_per_day": 30})",
       10000, 59},
      {R"({"risk_per_trade": 3.0, "max_daily_loss_usd": 600, "max_lot_size": 0.5, "sl_atr_multiplier": 1.0,
           "ml_confidence_threshold": 55, "max_positions": 10, "max_trades_per_day": 30, "enable_trailing": false,
           "enable_breakeven": false, "enable_partial_close": false, "enable_profit_lock": false,
           "drawdown_protection": false, "adaptive_sizing_enabled": false, "circuit_breaker_enabled": false,
           "news_filter_enabled": false, "enable_smart_reversal": false})",
       10000, 0},  // -3
      {R"({"risk_per_trade": 2.0, "max_daily_loss_usd": 250, "max_lot_size": 0.3, "tp_atr_multiplier": 2.5})",
       10000, 100},
      {R"({"risk_per_trade": 2.6, "max_daily_loss_usd": 400, "max_lot_size": 0.5, "sl_atr_multiplier": 1.4,
           "ml_confidence_threshold": 59, "max_positions": 9, "max_trades_per_day": 26,
           "enable_trailing": 1, "enable_breakeven": "on", "enable_smart_reversal": true, "enable_partial_close": []})",
       10000, 81},
  };
  // The doubles are compared exactly. That works because the expected scores are whole numbers,
  // which a double holds without rounding.
  for (const auto& c : cases)
    EXPECT_EQ(SettingsAnalyzer::_calculate_risk_score(J(c.settings), c.balance), c.score) << c.settings;
}

// An absent key falls back to its default, but a key that is present with null or text throws.
// Treating null as absent would score a broken file as if it were in order.
TEST(SettingsRiskScore, AValueThatIsNoNumberFailsTheWholeScore) {
  for (const char* bad : {R"({"risk_per_trade": "high"})", R"({"max_lot_size": null})"})
    EXPECT_THROW(SettingsAnalyzer::_calculate_risk_score(J(bad), 10000), std::invalid_argument) << bad;
  // A flag compares as 1 or 0.
  EXPECT_EQ(SettingsAnalyzer::_calculate_risk_score(J(R"({"risk_per_trade": true})"), 10000), 100);
}

// Cases stand on both sides of a limit where they can. Risk 2.5 passes and 2.6 warns; 10 positions
// pass and 11 warn; blackouts of 90 + 90 = 180 minutes pass and 120 + 90 = 210 are noted. For
// pairs that must differ, equality already fires: lots of 0.1 and 0.1, stops of 25 and 25,
// trailing values of 8 and 8.
TEST(SettingsValidation, RulesFireAtTheirBoundaries) {
  struct Case {
    const char* settings;
    double balance;
    std::vector<std::string> expected;
  } cases[] = {
      {"{}", 10000, {}},
      {"{}", 1500, {}},  // the default daily loss of 75 is exactly 5 %
      {"{}", 1499, {"error: Daily Loss Limit Too High"}},
      {R"({"min_lot_size": 0.005})", 10000, {"warning: Min Lot Too Small"}},
      {R"({"max_lot_size": 0.44})", 10000, {}},
      {R"({"max_lot_size": 0.46})", 10000, {"warning: Max Lot Size High Risk for Account"}},
      {R"({"min_lot_size": 0.1, "max_lot_size": 0.1})", 10000, {"error: Lot Size Misconfigured"}},
      {R"({"risk_per_trade": 2.5})", 10000, {}},
      {R"({"risk_per_trade": 2.6})", 10000, {"warning: Risk Per Trade Too High"}},
      {R"({"max_trades_per_day": 31})", 10000, {"warning: High Daily Trade Limit"}},
      {R"({"max_positions": 1})", 10000, {"info: Low Max Positions"}},
      {R"({"max_positions": 2})", 10000, {}},
      {R"({"max_positions": 10})", 10000, {}},
      {R"({"max_positions": 11})", 10000, {"warning: Too Many Max Positions"}},
      {R"({"sl_atr_multiplier": 0.9})", 10000, {"warning: SL ATR Multiplier Too Low"}},
      {R"({"sl_atr_multiplier": 2.0, "tp_atr_multiplier": 1.5})", 10000, {"warning: TP ATR Less Than SL ATR"}},
      {R"({"min_stop_pips": 25, "max_stop_pips": 25})", 10000, {"error: Stop Pips Misconfigured"}},
      {R"({"trailing_start": 8, "trailing_distance": 8})", 10000, {"warning: Trailing Stop Config Risky"}},
      // A switch that is off skips its rule without reading its keys.
      {R"({"enable_trailing": false, "trailing_start": "x", "trailing_distance": 8})", 10000, {}},
      {R"({"enable_breakeven": false, "breakeven_trigger": null})", 10000, {}},
      {R"({"breakeven_trigger": 1})", 10000, {"info: Breakeven Trigger Very Tight"}},
      {R"({"ml_confidence_threshold": 76})", 10000, {"info: Very High ML Threshold"}},
      {R"({"news_blackout_before": 90, "news_blackout_after": 90})", 10000, {}},
      {R"({"news_blackout_before": 120, "news_blackout_after": 90})", 10000, {"info: Long News Blackout Window"}},
      {R"({"enable_market_regime": true})", 10000, {"info: Market Regime Enabled"}},
      {R"({"circuit_breaker_enabled": false})", 10000, {"warning: Circuit Breaker Disabled"}},
      {R"({"enable_pyramiding": true, "pyramid_trigger_pips": 1, "pyramid_max_adds": 50})", 10000, {}},
  };
  SettingsAnalyzer analyzer;
  for (const auto& c : cases) {
    // The regime step is on by default; its note would stand in every case.
    OrderedJson settings = J(c.settings);
    // Filled in only where the case does not set the key itself, so the case that switches the
    // regime on still gets its note.
    if (!settings.contains("enable_market_regime")) settings["enable_market_regime"] = false;
    EXPECT_EQ(titles(analyzer.validate_settings(settings, c.balance)), c.expected) << c.settings;
  }
  // The settings go in here without the filler used above, which pins the default: an empty
  // document counts as having the regime on.
  EXPECT_EQ(titles(analyzer.validate_settings(J("{}"), 10000)), std::vector<std::string>{"info: Market Regime Enabled"});
}

// Only settings the program acts on are recommended, explained or graded:
// a value nothing reads would claim a stop or an exit the program never
// makes (the hard stop's pips, the overnight loss, the pip stops by lot
// size, the partial close's share and trigger, the time exit, pyramiding).
TEST(SettingsValidation, OnlyWhatTheProgramActsOnIsRecommendedOrGraded) {
  SettingsAnalyzer analyzer;
  // One balance for each of the six tiers, in rising order, so every recommendation table goes
  // through the checks below.
  for (double balance : {300.0, 1000.0, 3000.0, 10000.0, 50000.0, 200000.0}) {
    const auto rec = analyzer.get_recommended_settings(balance);
    // Without this an empty result would pass, because the loops below would have nothing to
    // check.
    ASSERT_FALSE(rec.settings.empty());
    for (const auto& [key, value] : rec.settings.items()) {
      // Each recommended key must have a row in the shared settings table. The assertion on the
      // next line ends the test on a null pointer, before the row is read.
      const common::TradingSetting* row = common::find_trading_setting(key);
      ASSERT_NE(row, nullptr) << key;
      EXPECT_NE(row->applies, common::SettingApplies::NotRead) << key << " recommended at $" << balance;
      EXPECT_FALSE(row->hidden) << key << ": the dialogs hide it, no value of it changes what the engine does";
      EXPECT_TRUE(rec.rationale.contains(key)) << key << " recommended without a reason";
    }
    // The loop above checks that each setting has a reason; this one checks that each reason has a
    // setting. Together they make the two key sets equal, so a text left behind after a setting is
    // dropped is caught.
    for (const auto& [key, text] : rec.rationale.items())
      EXPECT_TRUE(rec.settings.contains(key)) << key << " explained but not recommended at $" << balance;
  }
  // The values are deliberately extreme, such as a minimum risk of 5.0 above a maximum of 0.5, so
  // that a rule still looking at one of these keys would be likely to fire.
  const OrderedJson once_graded = J(R"({"partial_close_pct": 99, "partial_trigger": 0, "ml_high_confidence": 90,
      "ml_only_threshold": 10, "base_risk_percent": 9.0, "min_risk_percent": 5.0, "max_risk_percent": 0.5,
      "emergency_sl_pips": 1, "overnight_max_positions": 100, "ml_enabled": false,
      "hardstop_settings": {"enable_dynamic_hardstop": false, "scale_with_account": false, "hardstop_percent": 0.001},
      "enable_time_exit": true, "max_trade_hours": 0.5, "enable_pyramiding": true, "pyramid_max_adds": 50})");
  // Checks the premise of this test: each key is still marked as not read. Once the program starts
  // to act on one of them this fails, and the key has to leave the list.
  for (const auto& [key, value] : once_graded.items())
    EXPECT_EQ(common::find_trading_setting(key)->applies, common::SettingApplies::NotRead) << key;
  OrderedJson without_regime = once_graded;
  without_regime["enable_market_regime"] = false;  // its note would stand otherwise
  EXPECT_EQ(titles(analyzer.validate_settings(without_regime, 10000)), std::vector<std::string>{});
  // Below the score's ceiling, so that any point they moved would show.
  OrderedJson risky = once_graded;
  risky["risk_per_trade"] = 3.0;
  EXPECT_EQ(SettingsAnalyzer::_calculate_risk_score(risky, 10000),
            SettingsAnalyzer::_calculate_risk_score(J(R"({"risk_per_trade": 3.0})"), 10000));
  // The Partial Close box governs the partial closes the engine makes: it
  // still counts.
  OrderedJson below_ceiling = J(R"({"risk_per_trade": 3.0, "drawdown_protection": false,
      "adaptive_sizing_enabled": false, "circuit_breaker_enabled": false, "enable_trailing": false})");
  // The two documents differ in one key. Where it is absent the switch reads as on, so the gap
  // between the scores can come only from turning partial closing off.
  OrderedJson partial_off = below_ceiling;
  partial_off["enable_partial_close"] = false;
  // The strict comparison works only if the clamp does not swallow the step. Two sums above 100
  // would both read as 100 and compare equal, which is why four other switches are turned off
  // first.
  EXPECT_GT(SettingsAnalyzer::_calculate_risk_score(below_ceiling, 10000),
            SettingsAnalyzer::_calculate_risk_score(partial_off, 10000));
}

TEST(SettingsValidation, IssueTextsAndValues) {
  SettingsAnalyzer analyzer;
  // Expects exactly one issue and returns it. The size check does not stop the test, so an empty
  // result yields a default issue: the text checks then fail normally and front() is not called on
  // an empty vector.
  auto one = [&](const char* settings, double balance) {
    OrderedJson read = J(settings);
    if (!read.contains("enable_market_regime")) read["enable_market_regime"] = false;
    auto issues = analyzer.validate_settings(read, balance);
    EXPECT_EQ(issues.size(), 1u) << settings;
    return issues.empty() ? SettingsIssue{} : issues.front();
  };
  // The default daily loss of 75 is 7.5% of 1000. The text names a 3% limit, but the rule starts
  // above 5%: 75 at a balance of 1500 raises nothing. The two figures have to be maintained
  // separately.
  auto daily = one("{}", 1000);
  EXPECT_EQ(daily.message, "$75.00 (7.5%) exceeds safe 3% limit");
  EXPECT_EQ(daily.category, "risk");
  EXPECT_EQ(daily.current_value, 75);
  EXPECT_EQ(daily.recommended_value, 20.0);
  // The equality above would also accept an integer 20, so the kind is checked on its own.
  EXPECT_TRUE(daily.recommended_value.is_number_float());

  auto news = one(R"({"news_blackout_before": 120, "news_blackout_after": 90})", 10000);
  EXPECT_EQ(news.message, "Total blackout (120+90=210 mins) may reduce opportunities");
  // The sum of two integer minutes must stay an integer, or the dialog would show it with a
  // decimal.
  EXPECT_TRUE(news.current_value.is_number_integer());
  EXPECT_EQ(news.current_value, 210);
  EXPECT_EQ(news.recommended_value, 60);

  // The rule fires above 10 positions, while the recommended value of 5 is the medium tier's. The
  // text shows the tier's figure and not the limit that was crossed.
  auto positions = one(R"({"max_positions": 11})", 10000);
  EXPECT_EQ(positions.message, "11 positions is high risk - recommended max is 5");
  auto lots = one(R"({"max_lot_size": 0.5})", 10000);
  // The balance as the dialog's header writes it ("Account: $10,000.00").
  EXPECT_EQ(lots.message, "0.50 lots exceeds safe limit for $10,000.00 account");
  EXPECT_EQ(lots.recommended_value, 0.3);
  auto ratio = one(R"({"sl_atr_multiplier": 2.0, "tp_atr_multiplier": 1.5})", 10000);
  EXPECT_EQ(ratio.message, "TP ratio (1.5x) should be higher than SL ratio (2.0x)");
  // The integer 3 is shown as "3.0%", so the format fixes one decimal whatever kind of number the
  // file holds.
  auto risk = one(R"({"risk_per_trade": 3})", 10000);
  EXPECT_EQ(risk.message, "3.0% exceeds safe limit (recommended: 1.5%)");
  // The issue carries the switch as it was read and not as it was written: "yes" becomes true here
  // and 0 becomes false below. JSON does not count the number 0 as equal to false, so the
  // conversion has to happen before the value is stored.
  auto regime = one(R"({"enable_market_regime": "yes"})", 10000);
  EXPECT_EQ(regime.current_value, true);
  EXPECT_EQ(regime.recommended_value, false);
  auto breaker = one(R"({"circuit_breaker_enabled": 0})", 10000);
  EXPECT_EQ(breaker.current_value, false);
  EXPECT_EQ(breaker.recommended_value, true);
}

TEST(SettingsValidation, LegacyDollarStopIsLoggedAndValidationGoesOn) {
  // The capture has to exist before validate_settings runs, since the log line is written during
  // that call.
  testsupport::CapturedLog log;
  SettingsAnalyzer analyzer;
  const auto issues = analyzer.validate_settings(J(R"({"hard_stop_usd": 5.0, "circuit_breaker_enabled": false, "enable_market_regime": false})"), 10000);
  // Stops the test if the count is wrong, because the two issues are then read by index. The
  // legacy issue comes first and the breaker warning after it, which shows that the remaining
  // rules still ran.
  ASSERT_EQ(issues.size(), 2u);
  EXPECT_EQ(issues[0].title, "\U0001F534 CRITICAL: Legacy hard_stop_usd field found - Remove immediately");
  EXPECT_EQ(issues[0].message,
            "The legacy \"hard_stop_usd\" field (value: $5.0) must be removed from config. Hardstops are now ALWAYS "
            "calculated from account size. Delete config.json to reset.");
  EXPECT_EQ(issues[0].recommended_value, "REMOVE THIS FIELD");
  EXPECT_EQ(issues[1].title, "Circuit Breaker Disabled");
  // Filters by error level and expects a single line, so the legacy field may not be logged twice
  // in one run.
  const auto errors = log.texts(spdlog::level::err);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "\U0001F534 CRITICAL: Found legacy 'hard_stop_usd' field in settings. This must be removed.");
}

TEST(SettingsValidation, BadInputFailsAndEachRunReplacesTheIssues) {
  SettingsAnalyzer analyzer;
  // The document must be an object, and numbers must be real numbers. Even the text "30" is
  // refused here, although the comparison rows of the dialog do read "0.1" as a number.
  for (const char* bad : {R"([1, 2])", R"({"risk_per_trade": "high"})", R"({"max_positions": null})",
                          R"({"news_blackout_before": "30"})"})
    EXPECT_THROW(analyzer.validate_settings(J(bad), 10000), std::invalid_argument) << bad;

  // The two results are held as separate copies. After the second run the first must still say
  // "Low Max Positions", while the analyzer's own list holds the second run's issue and nothing of
  // the first.
  const auto first = analyzer.validate_settings(J(R"({"max_positions": 1, "enable_market_regime": false})"), 10000);
  const auto second =
      analyzer.validate_settings(J(R"({"circuit_breaker_enabled": false, "enable_market_regime": false})"), 10000);
  EXPECT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].title, "Low Max Positions");
  ASSERT_EQ(analyzer.issues.size(), 1u);
  EXPECT_EQ(analyzer.issues[0].title, "Circuit Breaker Disabled");
  EXPECT_EQ(second[0].title, "Circuit Breaker Disabled");
}

// The rows fit a score of 100 less 20 for an error, 5 for a warning and 1 for an info: 1 error and
// 2 warnings give 100 - 20 - 10 = 70, and 3 warnings with 5 infos give 100 - 15 - 5 = 80. In the
// last row hardstop_settings adds nothing; its four errors come from the other keys.
TEST(SettingsHealth, ScoreAndStatusFromTheCounts) {
  struct Case {
    const char* settings;
    int score, errors, warnings, infos;
    bool healthy;
    const char* status;
  } cases[] = {
      {"{}", 100, 0, 0, 0, true, "Excellent"},
      {R"({"circuit_breaker_enabled": false, "risk_per_trade": 3, "min_stop_pips": 30})", 70, 1, 2, 0, false, "Fair"},
      {R"({"circuit_breaker_enabled": false, "risk_per_trade": 3, "max_trades_per_day": 31,
           "sl_atr_multiplier": 2.0, "tp_atr_multiplier": 1.5})",
       80, 0, 4, 0, true, "Good"},
      {R"({"circuit_breaker_enabled": false, "risk_per_trade": 3, "max_trades_per_day": 31, "max_positions": 1,
           "breakeven_trigger": 1, "ml_confidence_threshold": 76,
           "enable_market_regime": true, "news_blackout_before": 120, "news_blackout_after": 90})",
       80, 0, 3, 5, true, "Good"},
      {R"({"hard_stop_usd": 1, "min_stop_pips": 30, "max_daily_loss_usd": 600})", 40, 3, 0, 0, false, "Poor"},
      {R"({"hard_stop_usd": 1, "hardstop_settings": {"scale_with_account": false, "hardstop_percent": 0.001},
           "min_lot_size": 0.1, "max_lot_size": 0.1, "max_daily_loss_usd": 600, "min_stop_pips": 30})",
       20, 4, 0, 0, false, "Critical"},
  };
  SettingsAnalyzer analyzer;
  for (const auto& c : cases) {
    OrderedJson settings = J(c.settings);
    // Without this each case that leaves the key out would carry one more info and lose a point,
    // so the empty document would score 99.
    if (!settings.contains("enable_market_regime")) settings["enable_market_regime"] = false;
    const auto h = analyzer.get_health_score(settings, 10000);
    EXPECT_EQ(h.score, c.score) << c.settings;
    EXPECT_EQ(h.errors, c.errors) << c.settings;
    EXPECT_EQ(h.warnings, c.warnings) << c.settings;
    EXPECT_EQ(h.infos, c.infos) << c.settings;
    EXPECT_EQ(h.is_healthy, c.healthy) << c.settings;
    EXPECT_EQ(h.status, c.status) << c.settings;
  }
  // Compares the dumped text, so the key order is part of what is checked. The default loss of 75
  // is 7.5% of 1000, which is one error and a score of 80. The settings still count as healthy, so
  // is_healthy does not mean free of errors.
  EXPECT_EQ(analyzer.get_health_score(J(R"({"enable_market_regime": false})"), 1000).to_json().dump(),
            R"({"score":80,"errors":1,"warnings":0,"infos":0,"is_healthy":true,"status":"Good"})");
}

// The change is measured against the current value: 4 to 6 is 50% and passes, 4 to 7 is 75% and
// gives an info, 4 to 8 is 100% and gives a warning. Risk is held tighter, with 40% already
// reported. A current value that is zero, negative, null or absent gives no base for a percentage
// and is skipped.
TEST(SettingsCompare, LargeChangesOnly) {
  struct Case {
    const char* current;
    const char* imported;
    std::vector<std::string> expected;  // severity: message
  } cases[] = {
      {R"({"max_positions": 4})", R"({"max_positions": 6})", {}},
      {R"({"max_positions": 4})", R"({"max_positions": 7})", {"info: Max Positions changing from 4 to 7 (75% change)"}},
      {R"({"max_positions": 4})", R"({"max_positions": 8})", {"warning: Max Positions changing from 4 to 8 (100% change)"}},
      {R"({"risk_per_trade": 1.0})", R"({"risk_per_trade": 1.4})", {"info: Risk % changing from 1.0 to 1.4 (40% change)"}},
      {R"({"risk_per_trade": 0})", R"({"risk_per_trade": 4})", {}},
      {R"({"max_lot_size": -1})", R"({"max_lot_size": 5})", {}},
      {R"({})", R"({"max_lot_size": 5})", {}},
      {R"({"max_lot_size": null})", R"({"max_lot_size": 5})", {}},
  };
  SettingsAnalyzer analyzer;
  for (const auto& c : cases) {
    std::vector<std::string> got;
    // The balance of 0 is accepted here, although validate_settings refuses it.
    for (const auto& i : analyzer.compare_settings(J(c.current), J(c.imported), 0)) {
      got.push_back(i.severity + ": " + i.message);
      EXPECT_EQ(i.category, "import");
    }
    EXPECT_EQ(got, c.expected) << c.current << " -> " << c.imported;
  }
  // Null is passed over, but text in place of a number throws.
  EXPECT_THROW(analyzer.compare_settings(J(R"({"max_lot_size": "a"})"), J(R"({"max_lot_size": 1})"), 0),
               std::invalid_argument);
  // The findings go back through the return value alone; the list that validate_settings fills
  // stays empty.
  EXPECT_TRUE(analyzer.issues.empty());
}

// ---------------------------------------------------------------------------
// The analyzer dialog's texts.

namespace model = gui::model;

TEST(AnalyzerTexts, HeaderLinesAndColours) {
  EXPECT_EQ(model::apply_info_text(AccountTier::BIG), "\u2728 One-Click Optimization for BIG Account");
  common::DateTime at;
  // Month, day, hour and minute all have one digit, so the expected text shows that each is padded
  // to two.
  at.year = 2026, at.month = 3, at.day = 9, at.hour = 7, at.minute = 5;
  EXPECT_EQ(model::account_info_text(AccountTier::BIG, 100000, at), "Account: $100,000.00 (Big) | Generated: 2026-03-09 07:05");
  EXPECT_EQ(model::account_info_text(AccountTier::MICRO, 2.5, at), "Account: $2.50 (Micro) | Generated: 2026-03-09 07:05");
  SettingsAnalyzer analyzer;
  const auto health = analyzer.get_health_score(J(R"({"enable_market_regime": false})"), 10000);
  EXPECT_EQ(model::score_text(health), "100/100");
  EXPECT_EQ(model::issue_counts_text(health), "\u274C 0 Errors | \u26A0\uFE0F 0 Warnings | \u2139\uFE0F 0 Infos");
  gui::model::HealthScore one;
  // With a count of one the words lose their plural "s"; the zero counts above keep it.
  one.errors = one.warnings = one.infos = 1;
  EXPECT_EQ(model::issue_counts_text(one), "\u274C 1 Error | \u26A0\uFE0F 1 Warning | \u2139\uFE0F 1 Info");
  // A status outside the five known ones falls back to grey, the same colour an unknown severity
  // gets below.
  const std::pair<const char*, const char*> colours[] = {{"Critical", "#EF4444"}, {"Poor", "#DC2626"},
                                                         {"Fair", "#F59E0B"},     {"Good", "#8B5CF6"},
                                                         {"Excellent", "#10B981"}, {"Unknown", "#9CA3AF"}};
  for (const auto& [status, colour] : colours) EXPECT_EQ(model::status_color(status), colour) << status;
  EXPECT_EQ(model::severity_look("warning"), (std::pair<std::string, std::string>{"\u26A0\uFE0F", "#F59E0B"}));
  EXPECT_EQ(model::severity_look("note"), (std::pair<std::string, std::string>{"\u2022", "#9CA3AF"}));

  SettingsIssue issue{"warning", "risk", "T", "M", 2, 1.5};
  EXPECT_EQ(model::issue_detail_text(issue), "Current: 2 \u2192 Recommended: 1.5");
  // Booleans are written with a capital, as "False", and the float 0.0 keeps its decimal.
  issue.current_value = false;
  issue.recommended_value = 0.0;
  EXPECT_EQ(model::issue_detail_text(issue), "Current: False \u2192 Recommended: 0.0");
  // Without a recommended value there is no text at all, not an arrow pointing at nothing, so the
  // caller must test the result before using it.
  issue.recommended_value = nullptr;
  EXPECT_FALSE(model::issue_detail_text(issue));
  EXPECT_EQ(model::title_case("micro"), "Micro");
  // Letters inside a word are lowered, and a hyphen starts a new word just as a space does.
  EXPECT_EQ(model::title_case("bIG tier-two"), "Big Tier-Two");
}

TEST(AnalyzerTexts, ComparisonRows) {
  const auto rec = SettingsAnalyzer().get_recommended_settings(10000).settings;
  // Joins a row into "label: current -> recommended". The current part is unset when the key is
  // absent or its value equals the recommendation, and the arrow is then left out.
  auto rows_of = [&](const char* current) {
    std::vector<std::string> out;
    for (const auto& r : model::comparison_rows(J(current), rec))
      out.push_back(r.label + ": " + (r.current ? *r.current + " -> " : "") + r.recommended);
    return out;
  };
  EXPECT_EQ(rows_of("{}"), (std::vector<std::string>{"Risk Per Trade: 1.5%", "Max Positions: 5 concurrent",
                                                     "Min Lot Size: 0.05 lots", "Max Lot Size: 0.30 lots",
                                                     "Daily Loss Limit: $187.50", "Trailing Start: 6 pips",
                                                     "ML Confidence Threshold: 55%"}));
  // Equality is judged on the values and not on the shown text: 5.0 equals 5 and loses its arrow,
  // while 55.9 differs from 55 and is still cut to "55%", which gives "55% -> 55%". The text "0.1"
  // is read as a number. "lots" cannot be, so it is shown as it stands without a unit. The legacy
  // stop adds no row.
  EXPECT_EQ(rows_of(R"({"hard_stop_usd": 5, "risk_per_trade": 2, "max_positions": 5.0, "min_lot_size": "0.1",
                        "max_lot_size": "lots", "max_daily_loss_usd": 7.5, "trailing_start": 8,
                        "ml_confidence_threshold": 55.9})"),
            (std::vector<std::string>{"Risk Per Trade: 2.0% -> 1.5%", "Max Positions: 5 concurrent",
                                      "Min Lot Size: 0.10 lots -> 0.05 lots", "Max Lot Size: lots -> 0.30 lots",
                                      "Daily Loss Limit: $7.50 -> $187.50", "Trailing Start: 8 pips -> 6 pips",
                                      "ML Confidence Threshold: 55% -> 55%"}));
  EXPECT_EQ(rows_of(R"({"max_positions": 4})")[1], "Max Positions: 4 concurrent -> 5 concurrent");
  // Values too large for any integer are shown as what they are, never
  // wrapped into a negative count.
  const auto huge = rows_of(R"({"max_positions": 1e300, "trailing_start": -1e19, "ml_confidence_threshold": 9.3e18})");
  EXPECT_EQ(huge[1], "Max Positions: 1e+300 concurrent -> 5 concurrent");
  EXPECT_EQ(huge[5], "Trailing Start: -1e+19 pips -> 6 pips");
  EXPECT_EQ(huge[6], "ML Confidence Threshold: 9.3e+18% -> 55%");
  // This value fits 64 bits but not 32, so it must appear with all its digits.
  EXPECT_EQ(rows_of(R"({"max_positions": 999999999999999})")[1],
            "Max Positions: 999999999999999 concurrent -> 5 concurrent");
}

TEST(AnalyzerTexts, ImportPreview) {
  // Sends the literal through the real import first, so the preview gets what the importer lets
  // through and not the raw file.
  const auto from_file = [](const char* doc) { return SettingsExporter::import_settings(J(doc)); };
  // An all-accounts file: no tier, balance or health; empty settings.
  EXPECT_EQ(model::import_preview_text(from_file(R"({"metadata": {"export_type": "multi_account"}})"), 2500.5, J("{}")),
            "Import Settings File\n\nAccount Information:\n  Tier: Unknown\n  Balance: $0.00\n  Health: Unknown\n\n"
            "Current Balance: $2,500.50\n\nIssues Detected:\n  \u26A0\uFE0F Market Regime Enabled\n\n"
            "Do you want to import these settings?");

  // The issues are expected in the validator's order and not the file's: risk comes first although
  // the file starts with max_positions. The password is dropped and reported by name without its
  // value. The file's balance of 12345.678 is rounded to cents and shown apart from the current
  // one.
  const auto imported = from_file(R"({"metadata": {"account_tier": "medium", "account_balance": 12345.678,
      "health_score": {"status": "Fair"}}, "settings": {"max_positions": 1, "circuit_breaker_enabled": false,
      "mt5_password": "x", "risk_per_trade": 3.0}})");
  // A drop counts by its size, so 5 to 1 is an 80% change. The preview uses one icon for each
  // line, even for "Low Max Positions", which is only an info.
  EXPECT_EQ(model::import_preview_text(imported, 1000, J(R"({"risk_per_trade": 1.0, "max_positions": 5})")),
            "Import Settings File\n\nAccount Information:\n  Tier: Medium\n  Balance: $12,345.68\n  Health: Fair\n\n"
            "Current Balance: $1,000.00\n\nIssues Detected:\n"
            "  \u26A0\uFE0F Risk Per Trade Too High\n  \u26A0\uFE0F Low Max Positions\n"
            "  \u26A0\uFE0F Market Regime Enabled\n  \u26A0\uFE0F Circuit Breaker Disabled\n"
            "  \u26A0\uFE0F Setting left out: mt5_password holds account credentials, which an import never sets\n"
            "\nLarge Changes:\n  \u26A0\uFE0F Risk % changing from 1.0 to 3.0 (200% change)\n"
            "  \u26A0\uFE0F Max Positions changing from 5 to 1 (80% change)\n"
            "\nDo you want to import these settings?");

  // Missing metadata is shown as "Unknown", but metadata of the wrong type fails. The import is
  // inside the checked expression, so either step may be the one that throws.
  for (const char* bad : {R"({"metadata": {"account_tier": 3}})", R"({"metadata": {"health_score": "good"}})"})
    EXPECT_THROW(model::import_preview_text(from_file(bad), 1000, J("{}")), std::invalid_argument) << bad;

  // A file of any size gives a question a screen can hold, and names every
  // value that moves a lot, also one the current settings do not hold.
  OrderedJson huge = J(R"({"metadata": {"account_tier": "medium", "account_balance": 1e308},
      "settings": {"max_daily_loss_usd": 999999999, "risk_per_trade": 1.1}})");
  // With 20000 unknown keys, one line for each would far exceed the bound of 60 line breaks below,
  // so the preview has to shorten its list.
  for (int i = 0; i < 20000; ++i) huge["settings"]["unknown_" + std::to_string(i)] = i;
  const std::string text = model::import_preview_text(SettingsExporter::import_settings(huge), 1000,
                                                      J(R"({"risk_per_trade": 1.0})"));
  EXPECT_LT(std::count(text.begin(), text.end(), '\n'), 60) << text;
  // Written out in full, 1e308 would take 309 digits, so a balance of this size must switch to the
  // short form.
  EXPECT_NE(text.find("  Balance: $1e+308\n"), std::string::npos) << text;
  // The shortened list has to say that entries were left out, so the user does not take it for the
  // complete one.
  EXPECT_NE(text.find(" more\n"), std::string::npos) << text;
  // The current settings lack this key, so its default of 75.0 serves as the base: 999999999 / 75
  // is about 13,333,333. For a jump of this size the text gives a factor instead of a percentage.
  // It must appear in spite of the thousands of unknown keys.
  EXPECT_NE(text.find("  \u26A0\uFE0F max_daily_loss_usd changing from 75.0 to 999999999 (x13,333,333)\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("risk_per_trade changing"), std::string::npos) << "a 10% step is no large change";
}

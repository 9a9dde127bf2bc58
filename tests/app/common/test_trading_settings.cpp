// The one table of trading settings: defaults that fit their own rules and
// controls, and the one translation between stored and engine names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "app/common/trading_settings.h"

using namespace corvantis::common;

namespace {

TEST(TradingSettings, EveryDefaultPassesItsOwnRuleAndSitsOnItsSlider) {
  for (const auto& row : TRADING_SETTINGS()) {
    EXPECT_EQ(check_setting_value(row, row.default_value), "") << row.key;
    EXPECT_FALSE(row.reader.empty()) << row.key;
    if (row.control.step > 0) {
      const double d = row.default_value.get<double>();
      EXPECT_GE(d, row.control.from) << row.key;
      EXPECT_LE(d, row.control.to) << row.key;
      const double steps = (d - row.control.from) / row.control.step;
      EXPECT_NEAR(steps, std::round(steps), 1e-9) << "off the slider's steps: " << row.key;
      // What a file may hold covers what the slider can set.
      EXPECT_LE(row.min, row.control.from) << row.key;
      EXPECT_GE(row.max, row.control.to) << row.key;
    }
    // A switch hidden from the dialogs is one the engine does nothing with
    // that its caption names; one it does not read at all has no control.
    if (row.applies == SettingApplies::NotRead && row.control.step > 0) {
      EXPECT_TRUE(row.hidden) << row.key;
    }
  }
  EXPECT_EQ(find_trading_setting("nonsense"), nullptr);
  EXPECT_TRUE(trading_setting_default("nonsense").is_null());
  EXPECT_FALSE(TRADING_SETTING_DEFAULTS().contains("symbols")) << "the pairs live outside the trading section";
}

TEST(TradingSettings, ValuesAFileMayHold) {
  struct Case {
    const char* key;
    OrderedJson value;
    bool ok;
  };
  const Case cases[] = {
      {"max_positions", 7, true},
      {"max_positions", 7.5, false},
      {"max_positions", 0, false},
      {"max_positions", "7", false},
      {"risk_per_trade", 0.75, true},
      {"risk_per_trade", 50, false},
      {"enable_trailing", "yes", false},
      {"trading_mode", "turbo", false},
      {"pic_integration_mode", "PM_PRIMARY", true},
      {"symbols", OrderedJson::array({"EURUSD", "USDJPY"}), true},
      {"symbols", OrderedJson::array({"EURUSD", "GBPUSD"}), false},  // a pair the page shows as failing
      {"symbols", OrderedJson::array(), false},
      {"profit_lock_levels", OrderedJson::parse(R"([{"trigger_pips": 12, "lock_pips": 4}])"), true},
      {"profit_lock_levels", OrderedJson::parse(R"([{"trigger_pips": 12}])"), false},
      {"hardstop_settings", OrderedJson::parse(R"({"hardstop_percent": 2})"), false},
      {"pip_stops_by_lot", OrderedJson::parse(R"({"0.10": 8})"), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_setting_value(*find_trading_setting(c.key), c.value).empty(), c.ok) << c.key << " " << c.value;
}

// A value out of range is refused in words a trader reads: plain numbers,
// no exponents, no trailing ".0", thousands grouped, money as money.
TEST(TradingSettings, RangeMessagesWriteTheirBoundsPlainly) {
  struct Case {
    const char* key;
    OrderedJson value;
    const char* message;
  };
  const Case cases[] = {
      {"max_daily_loss_usd", -1.0, "must lie between $0 and $1,000,000,000,000"},
      {"min_lot_size", 1e308, "must lie between 0.01 and 100"},
      {"risk_per_trade", 0.001, "must lie between 0.01 and 10"},
      {"pic_weight", 1.5, "must lie between 0 and 1"},
      {"max_leverage", 20000.0, "must lie between 1 and 10,000"},
      {"trailing_start", -1, "must lie between 0 and 10,000"},
      {"reversal_lot_factor", 0.0, "must lie between 0.01 and 1"},
      {"hardstop_settings", OrderedJson::parse(R"({"hardstop_percent": 2})"),
       "'hardstop_percent' must lie between 0.001 and 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_setting_value(*find_trading_setting(c.key), c.value), c.message) << c.key;
  for (const auto& row : TRADING_SETTINGS()) {
    if (row.kind != SettingKind::Integer && row.kind != SettingKind::Number) continue;
    const std::string why = check_setting_value(row, row.max + std::max(1.0, row.max));
    ASSERT_EQ(why.rfind("must lie between ", 0), 0u) << row.key << ": " << why;
    const std::string bounds = why.substr(17);
    EXPECT_EQ(bounds.find_first_of("eE+"), std::string::npos) << row.key << ": " << why;
    EXPECT_EQ(bounds.find(".0 "), std::string::npos) << row.key << ": " << why;
    EXPECT_NE(bounds.substr(bounds.size() - 2), ".0") << row.key << ": " << why;
  }
}

TEST(TradingSettings, StoredAndEngineNamesTranslateOnceEachWay) {
  const OrderedJson engine = engine_settings_from(
      OrderedJson{{"risk_per_trade", 1.25}, {"ml_confidence_threshold", 65}, {"confidence_scaling", false}, {"max_positions", 4}});
  EXPECT_EQ(engine["risk_percent"], 1.25);
  EXPECT_DOUBLE_EQ(engine["confidence_threshold"].get<double>(), 0.65);
  EXPECT_EQ(engine["enable_confidence_scaling"], false);
  EXPECT_EQ(engine["risk_per_trade"], 1.25) << "the stored names stay";
  EXPECT_EQ(engine["max_positions"], 4);
  // A stored name wins over the engine's name beside it.
  EXPECT_EQ(engine_settings_from(OrderedJson{{"risk_per_trade", 1.0}, {"risk_percent", 3.0}})["risk_percent"], 1.0);

  // The trading configuration file holds the engine's names.
  const OrderedJson stored = stored_settings_from(
      OrderedJson{{"risk_percent", 2.0}, {"confidence_threshold", 0.55}, {"enable_confidence_scaling", true}});
  EXPECT_EQ(stored, (OrderedJson{{"risk_per_trade", 2.0}, {"ml_confidence_threshold", 55}, {"confidence_scaling", true}}));
  EXPECT_TRUE(stored["ml_confidence_threshold"].is_number_integer());
  EXPECT_EQ(stored_settings_from(OrderedJson{{"risk_per_trade", 1.0}, {"risk_percent", 3.0}}),
            (OrderedJson{{"risk_per_trade", 1.0}}));
}

TEST(TradingSettings, OneDefaultPairListThatThePageOffers) {
  for (const auto& p : DEFAULT_PAIRS())
    EXPECT_NE(std::find(APPROVED_PAIRS().begin(), APPROVED_PAIRS().end(), p), APPROVED_PAIRS().end()) << p;
  for (const auto& p : DISABLED_PAIRS())
    EXPECT_EQ(std::find(APPROVED_PAIRS().begin(), APPROVED_PAIRS().end(), p), APPROVED_PAIRS().end()) << p;
  EXPECT_EQ(DEFAULT_PAIRS(), (std::vector<std::string>{"EURUSD", "USDJPY", "AUDUSD"}));
}

}  // namespace

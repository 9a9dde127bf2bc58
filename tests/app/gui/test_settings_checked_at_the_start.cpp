// A value of the wrong kind or out of its row's range in config.json is
// caught once, where the start reads the file, with its key named: a limit
// or a protection refuses the start; any other setting acts at its row's
// default, and the window and the trading dialog say so. Either way no pass
// meets a value it cannot read: a pass over a losing and a winning position
// closes the loser at its stop and moves the winner's stop. A running
// engine takes no such value either.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QLabel>
#include <QSlider>

#include "app/common/pytext.h"
#include "app/common/setting_keys.h"
#include "app/common/trading_settings.h"
#include "app/gui/dialogs/trading_config.h"
#include "app/gui/pages/dashboard_text.h"
#include "app/trading/captured_log.h"
#include "app/trading/engine/engine.h"
#include "app/trading/positions/position_state.h"
#include "saved_settings_engine.h"

using namespace corvantis;
using namespace corvantis::gui;
using namespace corvantis::gui::testing;
using common::OrderedJson;

namespace {

constexpr std::int64_t kLogin = 7004403;
constexpr const char* kPassword = "Checked-At-Start-3";

class SettingsCheckedAtTheStart : public SavedSettingsEngineTest {
 public:
  // The start settings of the file as it stands, or why the start refuses it.
  struct Start {
    std::optional<OrderedJson> settings;
    std::vector<std::string> notes;
    std::string refusal;
  };
  Start start_settings() {
    invalidate_config_cache();
    Start s;
    try {
      s.settings = engine_start_settings(load_config(), {}, std::nullopt, std::nullopt, std::nullopt, &s.notes);
    } catch (const std::invalid_argument& e) {
      s.refusal = e.what();
    }
    return s;
  }

  // Two lots bought and two sold on EURUSD, then the clock moved on until
  // the price has gone 20 pips from the entries: one of them loses about
  // $400, the other wins as much. The tickets as (loser, winner).
  std::pair<std::uint64_t, std::uint64_t> a_loser_and_a_winner() {
    const std::uint64_t buy = testsupport::send_market_order(*terminal, "EURUSD", mt5::ORDER_TYPE_BUY, 2.0);
    const std::uint64_t sell = testsupport::send_market_order(*terminal, "EURUSD", mt5::ORDER_TYPE_SELL, 2.0);
    EXPECT_TRUE(buy && sell);
    const double entry = terminal->symbol_info_tick("EURUSD")->bid;
    double moved = 0;
    for (int minute = 0; minute < 8 * 60 && std::fabs(moved) < 20; ++minute) {
      clock->advance(std::chrono::minutes(1));
      moved = (terminal->symbol_info_tick("EURUSD")->bid - entry) / 0.0001;
    }
    EXPECT_GE(std::fabs(moved), 20) << "the price did not move 20 pips in a day";
    return moved < 0 ? std::pair{buy, sell} : std::pair{sell, buy};
  }

  std::optional<mt5::TradePosition> open_position(std::uint64_t ticket) {
    for (const auto& p : terminal->positions_get().value_or(std::vector<mt5::TradePosition>{}))
      if (p.ticket == ticket) return p;
    return std::nullopt;
  }
};

struct Case {
  const char* key;
  OrderedJson value;
  const char* why;  // said with the key
  bool refused;     // a limit or a protection: the start never trades on a default for it
};

std::string case_name(const Case& c) { return std::string(c.key) + " = " + c.value.dump(); }

const std::vector<Case>& cases() {
  static const std::vector<Case> table{
      // A text for a flag, a text for a number, 5.5 for a whole number, out of range.
      {"enable_hard_usd_stop", "yes", "must be true or false", true},
      {"max_daily_loss", "5", "must be a number", true},
      {"max_positions", 5.5, "must be a whole number", true},
      {"max_positions", "5", "must be a number", true},
      {"max_lot_size", 500.0, "must lie between 0.01 and 100", true},
      {"symbols", "EURUSD", "must be a list of pairs", true},
      {"enable_trailing", "true", "must be true or false", false},
      {"breakeven_trigger", "4", "must be a number", false},
      {"trailing_start", 5.5, "must be a whole number", false},
      {"trailing_distance", 0, "must lie between 1 and 10,000", false},
      {"smart_partial_levels", OrderedJson::parse(R"([{"trigger_pips": 10}])"),
       "needs a whole number 'close_pct' of at least 0 in every level", false},
  };
  return table;
}

TEST_F(SettingsCheckedAtTheStart, AValueNoReaderCanUseRefusesTheStartOrActsAtItsDefault) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(case_name(c));
    new_paper_account(kLogin, kPassword, OrderedJson{{c.key, c.value}});
    const std::string named = "'" + std::string(c.key) + "' " + c.why;
    const common::TradingSetting& row = *common::find_trading_setting(c.key);

    // The trading dialog shows what acts: the default, and why (the pairs
    // are the Settings page's).
    if (!row.top_level) {
      TradingConfigDialog dialog(nullptr);
      EXPECT_NE(dialog.status_label->text().toStdString().find(named), std::string::npos)
          << dialog.status_label->text().toStdString();
      if (const auto* slider = dialog.slider_for(c.key)) {
        EXPECT_DOUBLE_EQ(slider->value, row.default_value.get<double>());
      }
      if (std::string(c.key) == "enable_trailing") {
        EXPECT_TRUE(dialog.check_boxes.at("trailing_var")->isChecked());
      }
    }

    const Start start = start_settings();
    if (c.refused) {
      EXPECT_FALSE(start.settings) << "a limit or a protection it cannot read refuses the start";
      EXPECT_NE(start.refusal.find(named), std::string::npos) << start.refusal;
      continue;
    }
    ASSERT_TRUE(start.settings) << start.refusal;
    const std::string note = start.notes.size() == 1 ? start.notes[0] : "";
    EXPECT_NE(note.find(named), std::string::npos) << "the window says which value was not taken";
    EXPECT_NE(note.find("trading with its default"), std::string::npos) << note;
    EXPECT_EQ((*start.settings)[c.key], row.default_value);

    // A pass with an open loser and winner: every protection still acts.
    trading::EngineArgs args;
    args.settings = common::make_settings(nlohmann::json(*start.settings));
    auto engine = started(std::move(args));
    const auto [loser, winner] = a_loser_and_a_winner();
    testsupport::CapturedLog log;
    engine->_run_pass();
    EXPECT_FALSE(open_position(loser)) << "the losing position was closed at its stop";
    const auto kept = open_position(winner);
    ASSERT_TRUE(kept);
    EXPECT_NE(kept->sl, 0.0) << "the winner's stop moved (breakeven, trailing)";
    EXPECT_FALSE(log.mentions("Error managing position")) << "no setting throws in the pass";
    EXPECT_FALSE(log.mentions("should be")) << "no setting throws in the pass";
  }
}

// What a running engine is handed takes the same check: a reload that holds
// a value no reader can use changes nothing, and says why.
TEST_F(SettingsCheckedAtTheStart, ARunningEngineTakesNoValueItCannotUse) {
  new_paper_account(kLogin, kPassword, OrderedJson::object());
  auto engine = started(start_args());
  for (const Case& c : cases()) {
    SCOPED_TRACE(case_name(c));
    const nlohmann::json before = engine->settings()->snapshot();
    const int version = engine->settings_version();
    testsupport::CapturedLog log;
    EXPECT_FALSE(engine->reload_settings(OrderedJson{{c.key, c.value}, {"max_trades_per_day", 7}}));
    EXPECT_EQ(engine->settings()->snapshot(), before) << "nothing of the reload is applied";
    EXPECT_EQ(engine->settings_version(), version);
    EXPECT_TRUE(log.mentions("'" + std::string(c.key) + "' " + c.why)) << "the log names the key";
  }
  // Under the engine's own name, in its unit: 0.6 is 60 percent, 1.5 is out of range.
  EXPECT_TRUE(engine->reload_settings(OrderedJson{{"confidence_threshold", 0.65}}));
  EXPECT_FALSE(engine->reload_settings(OrderedJson{{"confidence_threshold", 1.5}}));
  EXPECT_DOUBLE_EQ(engine->settings()->get(common::keys::CONFIDENCE_THRESHOLD), 0.65);
}

// Every row the engine reads, with each kind of value it cannot use: the
// start refuses it with the key named, or hands the engine the row's default,
// over which every reader (the structured ones parsed as the position
// manager parses them) reads without a throw.
TEST_F(SettingsCheckedAtTheStart, EveryRowWithAValueItCannotUseIsRefusedOrReadsAsItsDefault) {
  using K = common::SettingKind;
  new_paper_account(kLogin, kPassword, OrderedJson::object());
  const OrderedJson file = load_config();
  for (const auto& row : common::TRADING_SETTINGS()) {
    if (row.applies == common::SettingApplies::NotRead || row.kind == K::Address) continue;
    // An empty list or mapping is a structured row's own "none".
    const bool structured =
        row.kind == K::Pairs || row.kind == K::Levels || row.kind == K::Fractions || row.kind == K::Object;
    std::vector<OrderedJson> wrong = {"x", structured ? OrderedJson(5) : OrderedJson::array()};
    if (!structured) wrong.push_back(OrderedJson::object());
    if (row.kind == K::Integer || row.kind == K::Number) {
      for (const OrderedJson& v : {OrderedJson(true), OrderedJson(row.min - 1), OrderedJson(row.max * 10 + 1),
                                   OrderedJson(common::py_str(row.default_value))})
        wrong.push_back(v);
      if (row.kind == K::Integer) wrong.push_back(row.min + 0.5);
    }
    if (row.kind == K::Boolean) wrong.insert(wrong.end(), {OrderedJson(1), OrderedJson("true")});
    if (row.kind == K::Levels) wrong.push_back(OrderedJson::array({OrderedJson::object()}));
    for (const OrderedJson& value : wrong) {
      SCOPED_TRACE(row.key + " = " + value.dump());
      OrderedJson config = file;
      (row.top_level ? config : config["trading"])[row.key] = value;
      save_config(config);
      const Start start = start_settings();
      if (!start.settings) {
        EXPECT_NE(start.refusal.find("'" + row.key + "' "), std::string::npos) << start.refusal;
        continue;
      }
      EXPECT_EQ((*start.settings)[row.key], row.default_value);
      const common::Settings settings{nlohmann::json(*start.settings)};
      for (const auto& key : common::declared_setting_keys()) {
        if (key.own != &common::ENGINE_OWN_SETTINGS()) continue;
        EXPECT_NO_THROW(key.read(settings.view())) << key.name;
      }
      EXPECT_NO_THROW(trading::parse_profit_lock_levels(settings.get(common::keys::PROFIT_LOCK_LEVELS)));
      EXPECT_NO_THROW(trading::parse_smart_partial_levels(settings.get(common::keys::SMART_PARTIAL_LEVELS)));
      EXPECT_NO_THROW(trading::parse_pip_stops_by_lot(settings.get(common::keys::PIP_STOPS_BY_LOT)));
    }
  }
}

}  // namespace

#pragma once
// A paper account on the simulated terminal, a configuration file holding it,
// and engines built from that file as the dashboard's Start builds them: the
// ground on which a test saves a setting through a view and reads what the
// running engine or the broker then does. The program's clock stands at a
// Tuesday noon (the paper broker refuses orders at the weekend).
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QLineEdit>

#include "app/common/setting_keys.h"
#include "app/common/pytext.h"
#include "app/gui/dialogs/trading_config.h"
#include "app/gui/model/trading_section.h"
#include "app/gui/pages/dashboard_text.h"
#include "app/gui/shell/utils.h"
#include "app/trading/engine/engine.h"
#include "app/trading/accounts/multi_account_manager.h"
#include "app/trading/positions/known_positions.h"
#include "app/trading/signals/imports.h"
#include "gui_test_support.h"
#include "support/simulated_broker.h"

namespace corvantis::gui::testing {

class SavedSettingsEngineTest : public GuiTest {
 public:
  void SetUp() override {
    GuiTest::SetUp();
    clock = std::make_shared<common::ManualTimeSource>(common::from_seconds(testsupport::kTuesdayNoonUtc));
    common::set_time_source(clock);
    WorkerPool::instance().reopen();
    trading::set_imports_for_testing(trading::ImportsResult{});
  }
  void TearDown() override {
    WorkerPool::instance().shutdown();
    WorkerPool::instance().reopen();
    engines.clear();
    mt5::reset_terminal();
    trading::reset_imports();
    common::set_time_source(nullptr);
    GuiTest::TearDown();
  }

  static common::TimePoint noon() { return common::from_seconds(testsupport::kTuesdayNoonUtc); }

  // A new paper broker with the account `login` (10,000 USD) opened
  // `opened_before` noon, and a configuration file holding its login, no
  // warm-up and `trading` in its trading section (a "symbols" member goes
  // to the top level). The clock then stands at noon. The positions the
  // program saw at the broker before were that broker's: their record goes
  // with it (a position the new one never shows would be awaited).
  void new_paper_account(std::int64_t login, const std::string& password, const common::OrderedJson& trading,
                         std::chrono::seconds opened_before = {}) {
    engines.clear();
    std::filesystem::remove(trading::known_positions_path());
    clock->set(noon() - opened_before);
    broker = testsupport::make_test_broker();
    testsupport::add_test_account(*broker, login, password, 10000.0, "Paper Test");
    clock->set(noon());
    terminal = testsupport::install_terminal(broker);
    common::OrderedJson config = {
        {"mt5_account", {{"login", login}, {"password", password}, {"server", "Corvantis-Demo"}}},
        {"trading", {{"startup_warmup_seconds", 0}}}};
    for (const auto& [k, v] : trading.items()) {
      if (k == "symbols")
        config[k] = v;
      else
        config["trading"][k] = v;
    }
    save_config(config);
    invalidate_config_cache();
  }

  // A new paper account with `given` in its file, then `saved` set on the
  // trading configuration dialog's controls and saved by its Save.
  void save_through_dialog(std::int64_t login, const std::string& password, const common::OrderedJson& given,
                           const common::OrderedJson& saved) {
    new_paper_account(login, password, given);
    TradingConfigDialog dialog(nullptr);
    for (const auto& [key, value] : saved.items()) {
      if (const auto* row = model::find_slider_row(key)) {
        ASSERT_NE(dialog.slider_for(key), nullptr) << key;
        dialog.move_slider(key, model::slider_position_of(*row, value.get<double>()));
        ASSERT_DOUBLE_EQ(dialog.slider_for(key)->value, value.get<double>()) << key;
      } else {
        ASSERT_TRUE(dialog.entries.count(key)) << key;
        dialog.entries.at(key)->setText(QString::fromStdString(common::py_str(value)));
      }
    }
    ASSERT_TRUE(dialog.save_config());
    invalidate_config_cache();
  }

  // The engine's arguments from the start settings of the file as it stands
  // and the registered `accounts`.
  trading::EngineArgs start_args(const std::vector<std::shared_ptr<trading::AccountConfig>>& accounts = {}) {
    invalidate_config_cache();
    const common::OrderedJson start =
        engine_start_settings(load_config(), accounts, std::nullopt, std::nullopt, std::nullopt);
    trading::EngineArgs args;
    args.settings = common::make_settings(nlohmann::json(start));
    return args;
  }

  // The engine built from `args` (over `manager`'s accounts when one is
  // given), logged in, in trading mode, with no signal of its own; kept
  // until the test ends.
  std::shared_ptr<trading::TradingEngine> started(trading::EngineArgs args,
                                                  std::shared_ptr<trading::MultiAccountManager> manager = nullptr) {
    auto engine = std::make_shared<trading::TradingEngine>(std::move(args));
    engine->set_trading_mode(engine->settings()->view().get(common::keys::TRADING_MODE));
    if (manager) engine->set_multi_account_manager(manager);
    EXPECT_TRUE(engine->initialize());
    engine->set_mode(trading::BotMode::TRADING, "test");
    engine->signal_source = [](const std::string&) { return std::nullopt; };
    engines.push_back(engine);
    return engine;
  }

  // A signal to `action` ("BUY" or "SELL") `pair` at its current price,
  // with its stop `stop_pips` away and its target twice as far.
  trading::EngineSignal signal(const std::string& pair, const std::string& action, double confidence,
                               double stop_pips) {
    const auto tick = terminal->symbol_info_tick(pair);
    const double pip = trading::engine_pip_size(pair);
    const double sign = action == "BUY" ? 1.0 : -1.0;
    const double entry = action == "BUY" ? tick->ask : tick->bid;
    trading::EngineSignal s;
    s.action = action;
    s.symbol = pair;
    s.confidence = s.original_confidence.emplace(confidence);
    s.entry = entry;
    s.stop_loss = entry - sign * stop_pips * pip;
    s.take_profit = entry + sign * 2 * stop_pips * pip;
    s.stop_loss_pips = stop_pips;
    s.regime = "trending_up";
    s.position_size_multiplier = 1.0;
    return s;
  }

  std::shared_ptr<common::ManualTimeSource> clock;
  std::shared_ptr<mt5::SimulatedBroker> broker;
  std::shared_ptr<mt5::SimulatedTerminal> terminal;
  std::vector<std::shared_ptr<trading::TradingEngine>> engines;
};

// A fixture's order by hand through the engine's order road, its lot limits
// lifted for the fixture's sake only (five lots closed at once lose the
// spread and the commissions).
inline trading::TradeResult open_past_the_lot_limits(trading::TradingEngine& e, const std::string& symbol,
                                                     const std::string& action, double lots) {
  const common::OrderedJson max_lot = e.settings()->held(common::keys::MAX_LOT_SIZE);
  const common::OrderedJson risk = e.settings()->held(common::keys::RISK_PERCENT);
  e.settings()->merge({{"max_lot_size", lots}, {"risk_percent", 100.0}});
  const auto opened = e._execute_trade(symbol, action, lots, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                       std::nullopt, std::nullopt, trading::OrderKind::MANUAL);
  e.settings()->merge({{"max_lot_size", max_lot}, {"risk_percent", risk}});
  return opened;
}

}  // namespace corvantis::gui::testing

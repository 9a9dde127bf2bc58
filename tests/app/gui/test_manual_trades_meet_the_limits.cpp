// A trade the user places by hand meets the limits every opening meets. Each
// case saves its settings through the trading configuration dialog's Save,
// builds an engine from the saved file as the dashboard's Start does, presses
// the manual trade dialog's Execute and reads the dialog's status line and
// what reached the broker. A lot outside the limits is refused with the
// reason, never changed.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>

#include "app/common/pytext.h"
#include "app/gui/dialogs/manual_trade_dialog.h"
#include "app/gui/shell/engine_access.h"
#include "app/trading/accounts/multi_account_manager.h"
#include "app/trading/engine/engine.h"
#include "platform/secrets/secret_store.h"
#include "saved_settings_engine.h"

using namespace corvantis;
using namespace corvantis::gui;
using namespace corvantis::gui::testing;
using common::OrderedJson;
using trading::TradingEngine;

namespace {

constexpr std::int64_t kLogin = 7004611;
constexpr const char* kPassword = "Manual-Limits-3";

class ManualTradesMeetTheLimits : public SavedSettingsEngineTest {
 public:
  void SetUp() override {
    SavedSettingsEngineTest::SetUp();
    secrets::set_secret_store(std::make_shared<secrets::MemorySecretStore>());
  }
  void TearDown() override {
    set_engine_provider({});
    manager.reset();
    SavedSettingsEngineTest::TearDown();
  }

  // The broker's positions as "PAIR SIDE lots", in ticket order.
  std::string broker_positions() {
    std::string out;
    const auto open = terminal->positions_get();
    for (const auto& p : *open)
      out += (out.empty() ? "" : ", ") + p.symbol + (p.type == mt5::POSITION_TYPE_BUY ? " BUY " : " SELL ") +
             common::float_repr(p.volume);
    return out.empty() ? "none" : out;
  }

  // A EURUSD buy of `lot` with its stop and target that many pips from the
  // price (0: none), through the dialog's Execute; its status line after.
  std::string execute(const std::string& lot, double stop_pips, double target_pips) {
    const double ask = terminal->symbol_info_tick("EURUSD")->ask;
    const OrderedJson signal{{"symbol", "EURUSD"}, {"action", "BUY"}, {"entry", ask}, {"confidence", 0.8}};
    ManualTradeDialog dialog(nullptr, signal, false);
    auto price = [](double v) { return QString::fromStdString(common::format_fixed(v, 5)); };
    dialog.lot_field->setText(QString::fromStdString(lot));
    dialog.sl_field->setText(stop_pips > 0 ? price(ask - stop_pips * 0.0001) : QStringLiteral("0"));
    dialog.tp_field->setText(target_pips > 0 ? price(ask + target_pips * 0.0001) : QStringLiteral("0"));
    QSignalSpy finished(&dialog, &ManualTradeDialog::order_finished);
    dialog.execute_btn->click();
    EXPECT_TRUE(finished.wait(10000));
    return dialog.status_label->text().toStdString();
  }

  // Money lost today: five lots of EURUSD bought and sold at once lose the
  // spread and the commissions.
  static void lose_money(TradingEngine& e) {
    const auto opened = open_past_the_lot_limits(e, "EURUSD", "BUY", 5.0);
    ASSERT_TRUE(opened.success) << opened.error;
    ASSERT_TRUE(e.close_position(static_cast<std::int64_t>(*opened.ticket)).success);
  }

  // The terminal's account registered with its own maximum lot.
  void register_account(TradingEngine& e, double max_lot) {
    trading::AccountConfig r;
    r.account_id = "ACC_MANUAL";
    r.account_number = kLogin;
    r.broker_name = "Paper";
    r.server_name = "Corvantis-Demo";
    r.username = std::to_string(kLogin);
    r.initial_equity = r.current_equity = 10000.0;
    r.min_lot_size = 0.01;
    r.max_lot_size = max_lot;
    r.complete();
    const std::filesystem::path dir = CONFIG_DIR() / "accounts";
    common::write_json_atomic(dir / "account_registry.json", OrderedJson{{r.account_id, r.to_json()}});
    manager = std::make_shared<trading::MultiAccountManager>(dir);
    manager->wait_for_secrets();
    e.set_multi_account_manager(manager);
  }

  std::shared_ptr<trading::MultiAccountManager> manager;
};

using T = ManualTradesMeetTheLimits;

TEST_F(ManualTradesMeetTheLimits, AManualTradeIsSentOnlyWithinTheLimitsAndTheDialogSaysWhyNot) {
  struct Case {
    std::string name;
    OrderedJson given;  // in the file beforehand
    OrderedJson saved;  // through the configuration dialog
    std::function<void(T&, TradingEngine&)> before;
    std::string lot;
    double stop_pips, target_pips;
    std::string status;  // the dialog's status line begins so
    std::string broker;  // what the broker holds after
  };
  const OrderedJson none = OrderedJson::object();
  const auto nothing = [](T&, TradingEngine&) {};
  const std::vector<Case> cases = {
      {"within the limits", none, {{"min_lot_size", 0.05}, {"max_lot_size", 0.15}}, nothing, "0.1", 15, 30,
       "✅ Trade executed! Ticket: ", "EURUSD BUY 0.1"},
      {"above the maximum lot", none, {{"max_lot_size", 0.12}}, nothing, "0.15", 15, 30,
       "❌ Lot size 0.15 is above the maximum lot size 0.12", "none"},
      {"below the minimum lot", none, {{"min_lot_size", 0.1}}, nothing, "0.05", 15, 30,
       "❌ Lot size 0.05 is below the minimum lot size 0.1", "none"},
      {"between the broker's volume steps", none, none, nothing, "0.125", 15, 30,
       "❌ Lot size 0.125 is not a whole number of the broker's volume step 0.01 (0.12 is)", "none"},
      {"losing more than the risk per trade at its stop", none, {{"risk_per_trade", 0.5}, {"max_lot_size", 0.5}},
       nothing, "0.3", 20, 40,
       "❌ Lot size 0.3 would lose more than the risk per trade (0.5% of the balance) at its stop 20 pips away: at "
       "most 0.2",
       "none"},
      {"with no stop, measured at the usual stop distance", none, {{"risk_per_trade", 0.5}, {"max_lot_size", 0.5}},
       nothing, "0.15", 0, 0,
       "❌ Lot size 0.15 would lose more than the risk per trade (0.5% of the balance) at the stop assumed without "
       "one, 50 pips away: at most 0.1",
       "none"},
      {"an account's own maximum lot", none, none, [](T& t, TradingEngine& e) { t.register_account(e, 0.08); }, "0.1",
       15, 30, "❌ Lot size 0.1 is above the maximum lot size 0.08", "none"},
      {"after the daily loss limit in percent", OrderedJson{{"max_daily_loss", 0.1}}, none,
       [](T&, TradingEngine& e) {
         e._run_pass();  // the day's peak balance
         lose_money(e);
       },
       "0.1", 15, 30, "❌ Max daily loss reached (", "none"},
      {"after the daily loss limit in dollars", none, {{"max_daily_loss_usd", 20}},
       [](T&, TradingEngine& e) { lose_money(e); }, "0.1", 15, 30, "❌ Daily USD loss $20", "none"},
      {"at the position limit", none, {{"max_positions", 1}},
       [](T&, TradingEngine& e) { ASSERT_TRUE(e._execute_trade("USDJPY", "BUY", 0.05).success); }, "0.1", 15, 30,
       "❌ Max positions 1 reached (1)", "USDJPY BUY 0.05"},
      {"a stop nearer than the risk validator allows", none, none, nothing, "0.1", 5, 30,
       "❌ SL 5 pips below min 8", "none"},
      {"while the bot is paused", none, none, [](T&, TradingEngine& e) { e.pause("test"); }, "0.1", 15, 30,
       "❌ No new positions while the bot is in PAUSED mode", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    save_through_dialog(kLogin, kPassword, c.given, c.saved);
    auto engine = started(start_args());
    set_engine_provider([engine] { return make_engine_link(engine); });
    c.before(*this, *engine);
    const std::string status = execute(c.lot, c.stop_pips, c.target_pips);
    EXPECT_EQ(status.rfind(c.status, 0), 0u) << status;
    EXPECT_EQ(broker_positions(), c.broker);
    set_engine_provider({});
  }
}

// While the bot trades two registered accounts in one cycle, a manual trade
// between cycles goes to the engine's own account and meets that account's
// limits and day, not those of the account the cycle visited last (which
// lost more today than the dollar limit allows).
TEST_F(ManualTradesMeetTheLimits, BetweenCyclesOverTwoAccountsAManualTradeMeetsTheLimitsOfItsOwnAccount) {
  save_through_dialog(kLogin, kPassword, OrderedJson{{"mam_sync_interval", 1}, {"max_daily_loss_usd", 20}},
                      OrderedJson{{"max_lot_size", 0.5}});
  constexpr std::int64_t kOther = 7004612;
  testsupport::add_test_account(*broker, kOther, "Manual-Other-4", 10000.0, "Paper Other");
  {
    // Five lots bought and sold at once on the other account, on a
    // connection of its own, under the engine's magic number.
    auto session = terminal->open_session();
    mt5::InitializeParams p;
    p.login = kOther;
    p.password = "Manual-Other-4";
    ASSERT_TRUE(session->initialize(p));
    mt5::TradeRequest r;
    r.action = mt5::TRADE_ACTION_DEAL;
    r.symbol = "EURUSD";
    r.volume = 5.0;
    r.magic = 123456;
    r.type_filling = mt5::ORDER_FILLING_IOC;
    r.type = mt5::ORDER_TYPE_BUY;
    r.price = session->symbol_info_tick("EURUSD")->ask;
    const auto opened = session->order_send(r);
    ASSERT_TRUE(opened && opened->retcode == mt5::TRADE_RETCODE_DONE) << (opened ? opened->comment : "no answer");
    r.type = mt5::ORDER_TYPE_SELL;
    r.position = opened->order;
    r.price = session->symbol_info_tick("EURUSD")->bid;
    const auto closed = session->order_send(r);
    ASSERT_TRUE(closed && closed->retcode == mt5::TRADE_RETCODE_DONE);
  }
  manager = std::make_shared<trading::MultiAccountManager>(CONFIG_DIR() / "accounts");
  manager->wait_for_secrets();
  for (const auto& [login, password, max_lot] :
       {std::tuple<std::int64_t, std::string, double>{kLogin, kPassword, 0.3}, {kOther, "Manual-Other-4", 0.05}}) {
    const auto r = manager->register_account(login, "Paper", "Corvantis-Demo", std::to_string(login), password, 10000.0);
    ASSERT_TRUE(r.success) << r.message;
    trading::AccountConfig record = *r.record;
    record.max_lot_size = max_lot;
    manager->update_account(record);
    manager->set_account_status(record.account_id, trading::AccountStatus::TRADING, "test");
  }
  auto engine = started(start_args(), manager);
  set_engine_provider([engine] { return make_engine_link(engine); });
  std::atomic<int> cycles = 0;
  engine->set_on_status_change([&cycles](const trading::StatusUpdate& update) {
    if (update.running && update.running->multi_account) ++cycles;
  });
  engine->start();
  ASSERT_TRUE(wait_until([&] { return cycles.load() > 0; }, 15000));
  ASSERT_EQ(terminal->account_info()->login, kLogin) << "the cycle ends on the engine's own account";

  EXPECT_EQ(execute("0.4", 15, 30), "❌ Lot size 0.4 is above the maximum lot size 0.3");
  EXPECT_EQ(execute("0.2", 15, 30).rfind("✅ Trade executed! Ticket: ", 0), 0u);
  EXPECT_EQ(broker_positions(), "EURUSD BUY 0.2");
  engine->stop();
  set_engine_provider({});
}

// What the limits stop is new positions: the user still moves a stop,
// closes part of a position and closes the rest.
TEST_F(ManualTradesMeetTheLimits, PastTheLimitsOpenPositionsAreStillManagedByHand) {
  save_through_dialog(kLogin, kPassword, OrderedJson{{"max_daily_loss", 0.1}}, OrderedJson::object());
  auto engine = started(start_args());
  set_engine_provider([engine] { return make_engine_link(engine); });
  const auto opened = engine->_execute_trade("EURUSD", "BUY", 0.1);
  ASSERT_TRUE(opened.success) << opened.error;
  const auto ticket = static_cast<std::int64_t>(*opened.ticket);
  engine->_run_pass();
  lose_money(*engine);
  engine->pause("test");
  ASSERT_EQ(execute("0.1", 15, 30).rfind("❌ ", 0), 0u);

  const double bid = terminal->symbol_info_tick("EURUSD")->bid;
  EXPECT_TRUE(engine->modify_position(ticket, common::py_round(bid - 0.0020, 5), std::nullopt).success);
  EXPECT_TRUE(engine->partial_close(ticket, 50).success);
  EXPECT_EQ(broker_positions(), "EURUSD BUY 0.05");
  EXPECT_TRUE(engine->close_position(ticket).success);
  EXPECT_EQ(broker_positions(), "none");
}

}  // namespace

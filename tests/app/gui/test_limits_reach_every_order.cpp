// The user's limits hold for every order the engine sends, whatever sends
// it: the signal's entry, the smart reversal after a loss-limit close and the
// hedge against a disagreeing technical signal. Each case saves its setting
// through the trading configuration dialog's own Save, starts an engine from
// the saved file as the dashboard does, and reads what reached the broker.
// Beside them: the per-pair cooldown across a restart, and orders whose
// answer was lost while the broker's books show the outcome late.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QLineEdit>

#include "app/common/setting_keys.h"
#include "app/common/pytext.h"
#include "app/gui/dialogs/trading_config.h"
#include "app/gui/model/trading_section.h"
#include "app/trading/engine/engine.h"
#include "app/trading/market/data_fetcher.h"
#include "app/trading/positions/hedge_manager.h"
#include "app/trading/positions/position_state.h"
#include "app/trading/risk/leverage_optimizer.h"
#include "app/trading/signals/signal_generator.h"
#include "saved_settings_engine.h"
#include "app/trading/captured_log.h"
#include "support/recording_terminal.h"

using namespace corvantis;
using namespace corvantis::gui;
using namespace corvantis::gui::testing;
using common::OrderedJson;
using trading::BotMode;
using trading::TradingEngine;

namespace {

constexpr std::int64_t kLogin = 7004402;
constexpr const char* kPassword = "Limits-Every-Order-7";

class LimitsReachEveryOrder : public SavedSettingsEngineTest {
 public:
  void save_through_dialog(const OrderedJson& given, const OrderedJson& saved) {
    SavedSettingsEngineTest::save_through_dialog(kLogin, kPassword, given, saved);
  }

  std::shared_ptr<TradingEngine> start_engine() { return started(start_args()); }

  void signal_is(TradingEngine& e, const std::string& action, double confidence, double stop_pips) {
    e.signal_source = [=, this](const std::string& s) -> std::optional<trading::EngineSignal> {
      return signal(s, action, confidence, stop_pips);
    };
  }

  // The positions the broker holds, as "SIDE lots" in ticket order, with
  // each one's lots and loss at its stop checked against the saved limits.
  std::string broker_positions(TradingEngine& e) {
    const auto open = terminal->positions_get();
    std::string out;
    const auto view = e.settings()->view();
    const double min_lot = view.get(common::keys::MIN_LOT_SIZE), max_lot = view.get(common::keys::MAX_LOT_SIZE);
    const double risk_money = 10000.0 * view.get(common::keys::RISK_PERCENT) / 100.0;
    for (const auto& p : *open) {
      out += (out.empty() ? "" : ", ") + std::string(p.type == mt5::POSITION_TYPE_BUY ? "BUY " : "SELL ") +
             common::float_repr(p.volume);
      EXPECT_GE(p.volume, min_lot - 1e-9) << p.symbol << " " << p.volume;
      EXPECT_LE(p.volume, max_lot + 1e-9) << p.symbol << " " << p.volume;
      if (p.sl > 0) {
        const auto info = terminal->symbol_info(p.symbol);
        const double loss = std::abs(p.price_open - p.sl) / info->trade_tick_size * info->trade_tick_value * p.volume;
        EXPECT_LE(loss, risk_money * 1.05) << p.symbol << ": the stop loses more than the risk per trade";
      }
    }
    return out.empty() ? "none" : out;
  }

  // ---- what sends the orders

  // The pass's entry for EURUSD on a BUY signal.
  std::string entry(TradingEngine& e, double confidence, double stop_pips) {
    signal_is(e, "BUY", confidence, stop_pips);
    e._begin_scan();
    e._analyze_symbol("EURUSD", e.get_account_info(), e.get_positions());
    return broker_positions(e);
  }

  // A EURUSD buy of `lots` closed on its loss limit by the management pass
  // (its spread and commission lost), with a SELL signal standing for the
  // reversal.
  std::string reversal(TradingEngine& e, double confidence, double stop_pips, double lots = 0.10) {
    e._run_pass();  // the day's peak balance: 10,000
    const auto opened = open_past_the_lot_limits(e, "EURUSD", "BUY", lots);
    EXPECT_TRUE(opened.success) << opened.error;
    e.decision_source = [](const trading::OpenPosition& p) {
      trading::PositionManagerDecision d;
      d.changes.push_back(
          trading::PositionAction::close(trading::PositionActionType::CLOSE_LOSS_LIMIT, p.ticket, "loss limit"));
      return d;
    };
    signal_is(e, "SELL", confidence, stop_pips);
    e._manage_positions(e.get_positions(), e.get_account_info());
    e.decision_source = nullptr;
    return broker_positions(e);
  }

  // A BUY or SELL entry against the technical signal of the first pair whose
  // technical signal is not neutral: the hedge the other way follows.
  std::string hedge(TradingEngine& e, double confidence, double stop_pips) {
    const auto fetcher = e.data_fetcher();
    for (const std::string pair : {"EURUSD", "USDJPY", "AUDUSD", "USDCAD", "NZDUSD"}) {
      const auto rates = fetcher->fetch_candles(pair, "M15", 500);
      if (!rates || rates->size() < 200) continue;
      const auto dual = e.signal_generator()->generate_dual_signals(
          pair, *rates, fetcher->calculate_indicators(*rates, {"RSI", "MACD", "BB", "ATR"}));
      if (dual.tech_signal == trading::SignalType::NEUTRAL) continue;
      signal_is(e, static_cast<int>(dual.tech_signal) > 0 ? "SELL" : "BUY", confidence, stop_pips);
      e._begin_scan();
      e._analyze_symbol(pair, e.get_account_info(), e.get_positions());
      return broker_positions(e);
    }
    ADD_FAILURE() << "no pair has a technical signal to hedge against";
    return "";
  }

};

using T = LimitsReachEveryOrder;
using E = TradingEngine;

TEST_F(LimitsReachEveryOrder, EveryOrderIsSizedWithinTheSavedLimitsAndPassesTheGates) {
  struct Case {
    std::string name;
    OrderedJson given;  // in the file beforehand
    OrderedJson saved;  // through the dialog
    std::function<std::string(T&, E&)> send;
    std::string broker;  // what the broker holds after
    std::string said = "";  // why an order was not sent, as the log says it
  };
  const OrderedJson none = OrderedJson::object();
  // Hedges whenever the technical signal points the other way.
  const OrderedJson eager_hedges = {{"hedge_ml_min", 0}, {"hedge_tech_max", 0}, {"hedge_disagreement", 0}};
  auto entry = [](double c, double stop) { return [=](T& t, E& e) { return t.entry(e, c, stop); }; };
  auto reversal = [](double c, double stop, double lots = 0.10) {
    return [=](T& t, E& e) { return t.reversal(e, c, stop, lots); };
  };
  auto hedge = [](double c, double stop) { return [=](T& t, E& e) { return t.hedge(e, c, stop); }; };
  const std::vector<Case> cases = {
      // The signal's entry: the reference the other paths are held to.
      {"entry within the lot limits", none, {{"min_lot_size", 0.05}, {"max_lot_size", 0.12}}, entry(0.8, 20),
       "BUY 0.12"},
      // Reversals: lifted to the minimum lot, cut to the maximum, refused
      // when the risk at the stop cannot carry the minimum.
      {"reversal lifted to the minimum lot", none, {{"min_lot_size", 0.1}}, reversal(0.8, 20), "SELL 0.1"},
      {"reversal cut to the maximum lot", none, {{"min_lot_size", 0.01}, {"max_lot_size", 0.01}}, reversal(0.8, 20),
       "SELL 0.01"},
      {"reversal the risk cannot carry", OrderedJson{{"max_stop_pips", 100}},
       {{"min_lot_size", 0.1}, {"risk_per_trade", 0.5}}, reversal(0.8, 80), "none",
       "Reversal on EURUSD skipped: No lot size: 0.0625 lots would lose the risk per trade at the stop"},
      {"reversal below the user's minimum confidence", none, {{"ml_confidence_threshold", 75}}, reversal(0.65, 20),
       "none", "EURUSD: Reversal signal confidence too low (65% < 75%)"},
      {"reversal at the user's minimum confidence", none, {{"ml_confidence_threshold", 75}}, reversal(0.75, 20),
       "SELL 0.05"},
      // Five lots closed lose the spread: more than 0.1 % of the balance.
      {"reversal after the daily loss limit", OrderedJson{{"max_daily_loss", 0.1}}, {{"min_lot_size", 0.05}},
       reversal(0.8, 20, 5.0), "none", "Reversal on EURUSD skipped: Max daily loss reached"},
      {"reversal the risk validator refuses", none, {{"min_stop_pips", 15}}, reversal(0.8, 12), "none",
       "Reversal on EURUSD skipped: SL 12 pips below min 15"},
      // Hedges: 30 % of the entry, never lifted to the minimum lot.
      {"hedge below the minimum lot", eager_hedges, {{"min_lot_size", 0.05}, {"max_lot_size", 0.15}}, hedge(0.8, 20),
       "<entry> 0.15", "not sent: below the minimum lot size 0.05"},
      {"hedge within the lot limits", eager_hedges, {{"min_lot_size", 0.01}, {"max_lot_size", 0.15}}, hedge(0.8, 20),
       "<entry> 0.15, <hedge> 0.04"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    save_through_dialog(c.given, c.saved);
    auto engine = start_engine();
    testsupport::CapturedLog log;
    std::string held = c.send(*this, *engine);
    if (!c.said.empty()) {
      EXPECT_TRUE(log.mentions(c.said)) << c.said;
    }
    // A hedge's sides depend on the pair's technical signal.
    if (c.broker.rfind("<entry>", 0) == 0 && !held.empty()) {
      const std::string side = held.substr(0, held.find(' '));
      std::string expected = c.broker;
      const std::string other = side == "BUY" ? "SELL" : "BUY";
      expected.replace(0, 7, side);
      if (const auto at = expected.find("<hedge>"); at != std::string::npos) expected.replace(at, 7, other);
      EXPECT_EQ(held, expected);
    } else {
      EXPECT_EQ(held, c.broker);
    }
  }
}

// A restart within the hour after a pair's trade keeps the pair waiting: the
// cooldown comes back from the day's opening deals, and ends on time.
TEST_F(LimitsReachEveryOrder, ThePairCooldownOutlivesARestart) {
  save_through_dialog(OrderedJson::object(), OrderedJson{{"min_lot_size", 0.05}});
  auto first = start_engine();
  ASSERT_EQ(entry(*first, 0.8, 20), "BUY 0.15");
  const auto ticket = static_cast<std::int64_t>(terminal->positions_get()->front().ticket);
  clock->advance(std::chrono::minutes(2));
  ASSERT_TRUE(first->close_position(ticket).success);
  clock->advance(std::chrono::minutes(5));

  auto scans = [&](TradingEngine& e) {
    e.signal_source = [this](const std::string& s) -> std::optional<trading::EngineSignal> {
      if (s != "EURUSD") return std::nullopt;
      return signal(s, "BUY", 0.8, 20);
    };
    e._run_pass();  // starts the warm-up (0 s): the next pass scans
    clock->advance(std::chrono::seconds(10));
    e._run_pass();
    return broker_positions(e);
  };
  auto restarted = start_engine();
  EXPECT_EQ(scans(*restarted), "none") << "EURUSD traded 7 minutes before the restart";

  clock->set(common::from_seconds(testsupport::kTuesdayNoonUtc) + std::chrono::minutes(61));
  auto later = start_engine();
  EXPECT_EQ(scans(*later), "BUY 0.15") << "the hour is over";
}

// The settings the table says a Start takes reach a connected engine at its
// next Start, without a new connection.
TEST_F(LimitsReachEveryOrder, StartSettingsApplyAtTheNextStart) {
  save_through_dialog(OrderedJson::object(), OrderedJson::object());
  auto engine = start_engine();
  auto taken = [&] {
    return common::float_repr(engine->leverage_optimizer()->config().base_leverage) + "-" +
           common::float_repr(engine->leverage_optimizer()->config().max_leverage) +
           (engine->signal_generator()->regime_enabled() ? " regime" : "") +
           (engine->signal_generator()->multiframe_enabled() ? " multiframe" : "") + " hedge " +
           common::float_repr(engine->hedge_manager()->config().hedge_size_pct);
  };
  const std::string connected = taken();
  engine->settings()->merge({{"base_leverage", 100.0},
                             {"max_leverage", 300.0},
                             {"enable_market_regime", false},
                             {"enable_multiframe_validation", false},
                             {"hedge_size_pct", 0.5}});
  EXPECT_EQ(taken(), connected) << "a running engine keeps what it took";
  engine->start();
  engine->stop();
  EXPECT_EQ(taken(), "100.0-300.0 hedge 0.5");
}

// A send whose answer is lost while the broker's books show its outcome a
// read or two late: one order, one position, one count of the day's trades.
TEST_F(LimitsReachEveryOrder, ALostAnswerIsLookedUpUntilTheBrokerShowsIt) {
  struct Case {
    std::string name;
    int deal_late, position_late;
    bool partial;  // a 50 % partial close of a 0.10 position, else the entry
    std::string broker;
  };
  const std::vector<Case> cases = {
      {"entry: the deal one read late", 1, 0, false, "BUY 0.15"},
      {"entry: deal and position two reads late", 2, 2, false, "BUY 0.15"},
      {"partial close: the deal one read late", 1, 0, true, "BUY 0.05"},
      {"partial close: the deal three reads late", 3, 0, true, "BUY 0.05"},
      {"partial close: only the position shows it", 100, 0, true, "BUY 0.05"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    save_through_dialog(OrderedJson::object(), OrderedJson{{"min_lot_size", 0.05}});
    auto engine = start_engine();
    std::int64_t ticket = 0;
    if (c.partial) {
      const auto opened = engine->_execute_trade("EURUSD", "BUY", 0.10);
      ASSERT_TRUE(opened.success) << opened.error;
      ticket = static_cast<std::int64_t>(*opened.ticket);
    }
    auto recording = std::make_shared<testsupport::RecordingTerminal>(terminal);
    recording->lose_answers = 1;
    recording->deal_late_reads = c.deal_late;
    recording->position_late_reads = c.position_late;
    mt5::set_terminal(recording);
    const int trades_before = engine->daily_trades();
    if (c.partial)
      EXPECT_TRUE(engine->partial_close(ticket, 50).success);
    else
      entry(*engine, 0.8, 20);
    EXPECT_EQ(recording->sent.size(), 1u) << "sent again";
    EXPECT_EQ(broker_positions(*engine), c.broker);
    if (!c.partial) {
      EXPECT_EQ(engine->daily_trades(), trades_before + 1);
    }
    mt5::set_terminal(terminal);
  }

  // A stop ends the look of a pass, and what the broker did is then not
  // known: nothing is sent again on a guess.
  save_through_dialog(OrderedJson::object(), OrderedJson::object());
  auto engine = start_engine();
  auto recording = std::make_shared<testsupport::RecordingTerminal>(terminal);
  recording->scripted = {std::nullopt, std::nullopt, std::nullopt};
  mt5::set_terminal(recording);
  engine->stop_event.set();
  EXPECT_EQ(entry(*engine, 0.8, 20), "none");
  EXPECT_EQ(recording->sent.size(), 1u);
  mt5::set_terminal(terminal);
}

}  // namespace

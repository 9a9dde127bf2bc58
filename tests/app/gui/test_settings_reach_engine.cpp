// Every control of the trading configuration dialog and of the Settings page
// changes what it names in a real engine on the simulated terminal: once at
// Save (the running engine reloads), and again after a restart (a fresh
// engine built from the start settings of the saved file). Each row is one
// control, the value saved, a probe that makes the engine act, and what the
// engine does before and after.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>

#include "app/common/setting_keys.h"
#include "app/common/pytext.h"
#include "app/common/trading_settings.h"
#include "app/gui/pages/dashboard_text.h"
#include "app/gui/shell/engine_access.h"
#include "app/gui/model/trading_section.h"
#include "app/gui/pages/settings_frame.h"
#include "app/gui/dialogs/trading_config.h"
#include "app/gui/shell/utils.h"
#include "app/trading/risk/circuit_breaker.h"
#include "app/trading/engine/engine.h"
#include "app/trading/signals/imports.h"
#include "app/trading/market/news_filter.h"
#include "app/trading/position_intelligence/pic_corvantis_adapter.h"
#include "app/trading/positions/position_manager.h"
#include "app/trading/signals/signal_generator.h"
#include "gui_test_support.h"
#include "support/simulated_broker.h"
#include "saved_settings_engine.h"

using namespace corvantis;
using namespace corvantis::gui;
using namespace corvantis::gui::testing;
using common::OrderedJson;
using trading::BotMode;
using trading::TradingEngine;

namespace {

constexpr std::int64_t kLogin = 7004401;
constexpr const char* kPassword = "Reach-Engine-Pw-9";
constexpr double kPip = 0.0001;

// What the engine reported through its trade callback.
struct Events {
  std::mutex mutex;
  std::vector<OrderedJson> all;
  void add(const OrderedJson& e) {
    std::lock_guard lock(mutex);
    all.push_back(e);
  }
  // The outcome of the last analysis: the lots of a filled order, the
  // rejection's reason, or that nothing was sent.
  std::string outcome() {
    std::lock_guard lock(mutex);
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      const std::string type = (*it)["type"].get<std::string>();
      if (type == "trade_executed") return "traded " + common::float_repr((*it)["volume"].get<double>());
      if (type == "signal_rejected") return "rejected: " + (*it)["reason"].get<std::string>();
    }
    return "no order";
  }
};

class SettingsReachTheEngine : public SavedSettingsEngineTest {
 public:
  void TearDown() override {
    set_engine_provider({});
    SavedSettingsEngineTest::TearDown();
  }

  // A new paper broker and a configuration file holding its account and
  // the row's preconditions.
  void fresh_start(const OrderedJson& given) {
    set_engine_provider({});
    new_paper_account(kLogin, kPassword, given);
  }

  // An engine as the dashboard's Start makes it: built from the start
  // settings of the file as it stands, logged in, in trading mode.
  std::shared_ptr<TradingEngine> start_engine() {
    auto events = std::make_shared<Events>();
    trading::EngineArgs args = start_args();
    args.on_trade = [events](const trading::TradeEvent& e) { events->add(e.data); };
    auto engine = started(std::move(args));
    event_log[engine.get()] = events;
    return engine;
  }

  // ---- what the probes make the engine do

  std::string trade(TradingEngine& e, const std::string& pair, double confidence = 0.8, double stop_pips = 20,
                    const std::vector<trading::OpenPosition>& held = {}, std::optional<double> balance = {}) {
    e.signal_source = [&](const std::string& s) -> std::optional<trading::EngineSignal> {
      return signal(s, "BUY", confidence, stop_pips);
    };
    e._begin_scan();
    auto account = e.get_account_info();
    if (balance) account->balance = *balance;
    // The probes before this one left their positions and their pair's
    // cooldown (a new engine reads it from the deals): each probe starts
    // without either.
    if (held.empty())
      for (const auto& p : terminal->positions_get().value_or(std::vector<mt5::TradePosition>{}))
        testsupport::send_market_order(*terminal, p.symbol,
                                       p.type == mt5::POSITION_TYPE_BUY ? mt5::ORDER_TYPE_SELL : mt5::ORDER_TYPE_BUY,
                                       p.volume, p.ticket);
    if (account) {
      e.books_for(account->login)->clear_cooldowns();
      e.books_for(account->login)->set_cooldowns_known(true);
    }
    event_log[&e]->all.clear();
    e._analyze_symbol(pair, account, held);
    e.signal_source = [](const std::string&) { return std::nullopt; };
    return event_log[&e]->outcome();
  }

  trading::OpenPosition held(const std::string& pair) {
    trading::OpenPosition p;
    p.ticket = ++next_ticket;
    p.symbol = pair;
    p.type = "BUY";
    p.volume = 0.1;
    p.entry = terminal->symbol_info_tick(pair)->ask;
    p.current = p.entry;
    p.time = common::now();
    return p;
  }

  // A EURUSD buy of `lots` at `pips` of profit (a loss when negative), open
  // for `minutes`, handed to the engine's position manager once.
  std::vector<trading::PositionAction> manage(TradingEngine& e, double pips, double lots = 1.0, int minutes = 5) {
    trading::OpenPosition p;
    p.ticket = ++next_ticket;
    p.symbol = "EURUSD";
    p.type = "BUY";
    p.volume = lots;
    p.entry = 1.08500;
    p.current = p.entry + pips * kPip;
    p.sl = p.entry - 30 * kPip;
    p.tp = p.entry + 60 * kPip;
    p.pnl = pips * 10.0 * lots;
    p.time = common::now() - std::chrono::minutes(minutes);
    return e.position_manager()->manage_position(p, p.current).changes;
  }
  // The changes as "kind" words: the first word of a stop move's reason
  // ("Breakeven", "Trailing", "Profit"), "partial <lots>", or the close.
  std::string changes(const std::vector<trading::PositionAction>& actions) {
    std::string out;
    for (const auto& a : actions) {
      std::string word;
      if (a.action == trading::PositionActionType::MODIFY_SL)
        word = a.reason.substr(0, a.reason.find(' '));
      else if (a.action == trading::PositionActionType::CLOSE_PARTIAL)
        word = "partial " + common::float_repr(*a.volume);
      else
        word = trading::to_string(a.action);
      out += (out.empty() ? "" : ", ") + word;
    }
    return out.empty() ? "none" : out;
  }
  std::string has(const std::vector<trading::PositionAction>& actions, const std::string& word) {
    return changes(actions).find(word) != std::string::npos ? "yes" : "no";
  }
  // The pips between the entry and the stop a rule moved to.
  std::string moved_stop(const std::vector<trading::PositionAction>& actions, const std::string& word, double from) {
    for (const auto& a : actions)
      if (a.action == trading::PositionActionType::MODIFY_SL && a.reason.rfind(word, 0) == 0)
        return common::format_fixed((*a.new_sl - from) / kPip, 1);
    return "none";
  }

  std::string mode_at(TradingEngine& e, int weekday_offset_days, int hour, int minute) {
    clock->set(common::from_seconds(testsupport::kTuesdayNoonUtc) + std::chrono::hours(24 * weekday_offset_days) +
               std::chrono::hours(hour - 12) + std::chrono::minutes(minute));
    e._update_mode();
    const std::string mode = trading::to_string(e.current_mode());
    clock->set(common::from_seconds(testsupport::kTuesdayNoonUtc));
    return mode;
  }

  std::string news_at(TradingEngine& e, int event_minutes_from_now) {
    const auto at = common::now() + std::chrono::minutes(event_minutes_from_now);
    e.news_filter()->update_calendar(nlohmann::json::array(
        {{{"time", common::iso_utc(at)}, {"symbol", "EURUSD"}, {"title", "Rate decision"}, {"importance", "high"}}}));
    const auto verdict = e.news_filter()->can_trade("EURUSD", common::now());
    return verdict.allowed ? "allowed" : "blocked";
  }

  std::map<TradingEngine*, std::shared_ptr<Events>> event_log;
  std::int64_t next_ticket = 900000;
};

// One control: where it is, the value saved, the preconditions saved
// beforehand, the probe, and what the engine does with the stored default
// and with the saved value.
struct Row {
  std::string control;  // "dialog" key or "page" key
  std::string key;
  OrderedJson value;
  OrderedJson given;
  std::function<std::string(SettingsReachTheEngine&, TradingEngine&)> probe;
  std::string before;
  std::string after;
};

// Sets the dialog's control of `key` as the user would.
void set_dialog_control(TradingConfigDialog& dialog, const std::string& key, const OrderedJson& value) {
  for (const auto& k : model::TRADING_SECTION_KEYS()) {
    if (k.key != key) continue;
    switch (k.control) {
      case model::SectionControl::Slider: {
        const auto* row = model::find_slider_row(key);
        ASSERT_NE(dialog.slider_for(key), nullptr) << key;
        dialog.move_slider(key, model::slider_position_of(*row, value.get<double>()));
        ASSERT_DOUBLE_EQ(dialog.slider_for(key)->value, value.get<double>()) << key << " is off the slider's steps";
        return;
      }
      case model::SectionControl::Entry:
        dialog.entries.at(key)->setText(QString::fromStdString(common::py_str(value)));
        return;
      case model::SectionControl::CheckBox:
        ASSERT_TRUE(dialog.check_boxes.count(k.variable)) << key;
        dialog.check_boxes.at(k.variable)->setChecked(value.get<bool>());
        return;
      case model::SectionControl::Choice:
        if (key == "trading_mode")
          dialog.set_trading_mode(value.get<std::string>());
        else
          dialog.set_pic_mode(value.get<std::string>());
        return;
    }
  }
  FAIL() << key << " is no control of the dialog";
}

void set_page_control(SettingsFrame& page, const std::string& key, const OrderedJson& value) {
  if (key == "risk_per_trade") {
    page.risk_slider->setValue(static_cast<int>(std::lround((value.get<double>() - 0.5) / 0.5)));
  } else if (key == "max_daily_loss") {
    page.daily_loss_slider->setValue(static_cast<int>(std::lround(value.get<double>() - 1.0)));
  } else if (key == "max_positions") {
    page.max_positions->setCurrentText(QString::fromStdString(common::py_str(value)));
  } else if (key == "maturation_level") {
    page.maturation_buttons.at(value.get<std::string>())->click();
  } else if (key == "symbols") {
    for (const auto& [pair, box] : page.symbol_checkboxes)
      if (box->isEnabled()) box->setChecked(std::find(value.begin(), value.end(), pair) != value.end());
  } else {
    FAIL() << key << " is no control of the Settings page";
  }
}

using T = SettingsReachTheEngine;
using E = TradingEngine;

std::vector<Row> rows() {
  auto trips = [](T&, E& e) {
    int n = 0;
    while (e.circuit_breaker()->can_trade() && n < 50) {
      e.circuit_breaker()->record_trade(false);
      ++n;
    }
    int m = 1;
    for (; m < 50; ++m) {
      e.set_consecutive_failures(m);
      e._update_mode();
      if (e.current_mode() == BotMode::ERROR) break;
    }
    e.set_consecutive_failures(0);
    return "breaker trips at " + std::to_string(n) + ", ERROR after " + std::to_string(m) + " failed passes";
  };
  auto trade_eurusd = [](double confidence, double stop) {
    return [=](T& t, E& e) { return t.trade(e, "EURUSD", confidence, stop); };
  };
  auto drawdown = [](T& t, E& e) {
    e._run_pass();  // the peak balance: 10,000
    return t.trade(e, "EURUSD", 0.8, 20, {}, 9750.0);
  };
  auto positions_cap = [](T& t, E& e) {
    return t.trade(e, "GBPJPY", 0.8, 20, {t.held("EURUSD"), t.held("USDJPY"), t.held("AUDUSD")});
  };
  auto hard_stop = [](int minutes) {
    return [=](T& t, E& e) { return t.changes(t.manage(e, -3, 10.0, minutes)); };
  };
  auto pic = [](T&, E& e) -> std::string {
    const auto adapter = e.pic_adapter();
    if (!adapter) return "no adapter";
    const auto& c = adapter->config();
      return std::string(c.integration_mode == trading::position_intelligence::IntegrationMode::BOTH_MUST_AGREE
                           ? std::string("BOTH_MUST_AGREE")
                           : to_string(c.integration_mode)) +
           " conf " + common::float_repr(c.min_pic_confidence) + " weight " + common::float_repr(c.pic_decision_weight);
  };
  const std::string default_pic = "pic_enhanced conf 0.6 weight 0.7";
  const std::string traded = "traded 0.15";  // the default maximum lot size caps the default risk
  const OrderedJson none = OrderedJson::object();
  // A 40-pip stop at 2 % would risk 0.5 lots; the default maximum of 0.15 caps it.
  const OrderedJson wide_stops = OrderedJson{{"max_stop_pips", 100}};

  return {
      // ---- Bot Mode
      {"dialog", "trading_mode", "hybrid", none,
       [](T&, E& e) {
         return std::string(to_string(e.trading_mode())) + "/" + to_string(e.signal_generator()->trading_mode());
       },
       "ml_validated/ml_validated", "hybrid/hybrid"},
      {"dialog", "auto_mode_switch", false, none,
       [](T& t, E& e) {
         t.clock->set(common::from_seconds(testsupport::kTuesdayNoonUtc) + std::chrono::hours(10));  // 22:00
         e._run_pass();
         t.clock->set(common::from_seconds(testsupport::kTuesdayNoonUtc));
         return to_string(e.current_mode());
       },
       "overnight", "trading"},
      {"dialog", "circuit_breaker_enabled", false, none,
       [](T& t, E& e) {
         while (e.circuit_breaker()->can_trade()) e.circuit_breaker()->record_trade(false);
         return t.trade(e, "EURUSD");
       },
       "no order", traded},
      {"dialog", "failure_threshold", 7, none, trips, "breaker trips at 5, ERROR after 5 failed passes",
       "breaker trips at 7, ERROR after 7 failed passes"},
      // ---- Risk
      {"dialog", "confidence_scaling", false, none,
       [](T&, E& e) {
         auto& pm = *e.position_manager();
         return pm.get_effective_hardstop(0, 0.95) != pm.get_effective_hardstop(0) ? "scaled by confidence" : "not scaled";
       },
       "scaled by confidence", "not scaled"},
      {"dialog", "enable_daily_circuit_breaker", false, none,
       [](T&, E& e) {
         auto& pm = *e.position_manager();
         const double before = pm.get_effective_hardstop(0);
         // A day that lost $2,000, as the account's books hold it.
         e.books_for(e.get_account_info()->login)
             ->load_day(trading::trading_day_of(common::now()), {},
                        {{1, common::Money::from_dollars(-2000.0), std::nullopt}}, std::nullopt);
         return pm.get_effective_hardstop(0) < before ? "stops tighten after the day's losses" : "stops unchanged";
       },
       "stops tighten after the day's losses", "stops unchanged"},
      {"dialog", "risk_per_trade", 0.5, wide_stops, trade_eurusd(0.8, 40), traded, "traded 0.12"},
      {"dialog", "max_daily_loss", 2.0, none, drawdown, traded,
       "rejected: Max daily loss reached (2.5%). Trading paused for today."},
      // The refusals at this limit, as the Risk tab names it, are rows of
      // test_limits_reach_engine.cpp; here: the value the validator reads.
      {"dialog", "max_daily_loss_usd", 40.0, none,
       [](T&, E& e) { return common::float_repr(e.settings()->get(common::keys::MAX_DAILY_LOSS_USD)); }, "75.0",
       "40.0"},
      {"dialog", "max_trades_per_day", 5, none,
       [](T& t, E& e) {
         for (const char* pair : {"EURUSD", "USDJPY", "AUDUSD", "USDCAD", "NZDUSD"}) t.trade(e, pair);
         std::string answer = t.trade(e, "EURJPY");
         // The day's count is the account's opening deals, so the trades of
         // earlier rows count too: what matters is the limit it is held to.
         const std::string head = "rejected: Max trades reached (";
         if (answer.rfind(head, 0) == 0 && answer.find('/') != std::string::npos)
           answer = head + "n" + answer.substr(answer.find('/'));
         return answer;
       },
       traded, "rejected: Max trades reached (n/5). Increase limit in Settings to continue."},
      {"dialog", "max_positions", 3, none, positions_cap, traded, "no order"},
      {"dialog", "min_lot_size", 0.1, OrderedJson{{"risk_per_trade", 0.5}, {"max_stop_pips", 100}},
       trade_eurusd(0.8, 80), "traded 0.06",
       "rejected: No lot size: 0.0625 lots would lose the risk per trade at the stop, below the minimum lot size 0.10"},
      {"dialog", "max_lot_size", 0.1, none, trade_eurusd(0.8, 20), traded, "traded 0.1"},
      // ---- SL/TP
      {"dialog", "sl_atr_multiplier", 1.5, none,
       [](T&, E& e) { return common::float_repr(e.signal_generator()->atr_multipliers("TEST", "EURUSD", "").sl); },
       "2.0", "1.5"},
      {"dialog", "tp_atr_multiplier", 4.0, none,
       [](T&, E& e) { return common::float_repr(e.signal_generator()->atr_multipliers("TEST", "EURUSD", "").tp); },
       "3.0", "4.0"},
      {"dialog", "min_stop_pips", 15, none, trade_eurusd(0.8, 12), traded, "rejected: SL 12 pips below min 15"},
      {"dialog", "max_stop_pips", 60, none, trade_eurusd(0.8, 45), "rejected: SL 45 pips exceeds max 25", traded},
      {"dialog", "enable_trailing", false, none, [](T& t, E& e) { return t.has(t.manage(e, 20), "Trailing"); }, "yes",
       "no"},
      {"dialog", "trailing_start", 12, none, [](T& t, E& e) { return t.has(t.manage(e, 10), "Trailing"); }, "yes",
       "no"},
      {"dialog", "trailing_distance", 6, none,
       [](T& t, E& e) { return t.moved_stop(t.manage(e, 20), "Trailing", 1.08500 + 20 * kPip); }, "-4.0", "-6.0"},
      // ---- Position Mgmt
      {"dialog", "enable_hard_usd_stop", false, none, hard_stop(60), "CLOSE_LOSS_LIMIT", "none"},
      {"dialog", "enable_breakeven", false, none, [](T& t, E& e) { return t.has(t.manage(e, 5), "Breakeven"); }, "yes",
       "no"},
      {"dialog", "breakeven_trigger", 6, none, [](T& t, E& e) { return t.has(t.manage(e, 5), "Breakeven"); }, "yes",
       "no"},
      {"dialog", "breakeven_lock", 3, none,
       [](T& t, E& e) { return t.moved_stop(t.manage(e, 5), "Breakeven", 1.08500); }, "1.0", "3.0"},
      // The box switches the smart ladder (its first step: 5 % at 10 pips).
      {"dialog", "enable_partial_close", false, none, [](T& t, E& e) { return t.changes(t.manage(e, 16)); },
       "partial 0.05, Breakeven, Trailing", "Breakeven, Trailing"},
      {"dialog", "enable_profit_lock", false, OrderedJson{{"enable_trailing", false}},
       [](T& t, E& e) { return t.has(t.manage(e, 16), "Profit"); }, "yes", "no"},
      // ---- Hours (Tuesday 12:30, Friday = 3 days on)
      {"dialog", "start_hour", 13, none, [](T& t, E& e) { return t.mode_at(e, 0, 12, 30); }, "trading", "overnight"},
      {"dialog", "end_hour", 12, none, [](T& t, E& e) { return t.mode_at(e, 0, 12, 30); }, "trading", "overnight"},
      {"dialog", "close_friday", true, none, [](T& t, E& e) { return t.mode_at(e, 3, 21, 30); }, "overnight",
       "monitoring"},
      {"dialog", "friday_close_hour", 19, OrderedJson{{"close_friday", true}},
       [](T& t, E& e) { return t.mode_at(e, 3, 19, 30); }, "trading", "monitoring"},
      // ---- ML/Sizing
      {"dialog", "ml_confidence_threshold", 75, none, trade_eurusd(0.7, 20), traded,
       "rejected: Confidence 70% below threshold 75%. Adjust in Settings > ML > Min confidence."},
      {"dialog", "adaptive_sizing_enabled", false, none,
       [](T&, E& e) { return common::float_repr(e._calculate_adaptive_size(1.0, 0.9, 10000)); }, "1.2", "1.0"},
      {"dialog", "drawdown_protection", false, none,
       [](T&, E& e) {
         e._run_pass();  // the peak balance: 10,000
         return common::float_repr(e._calculate_adaptive_size(1.0, 0.6, 9400));
       },
       "0.5", "1.0"},
      {"dialog", "news_filter_enabled", false, none, [](T& t, E& e) { return t.news_at(e, 10); }, "blocked", "allowed"},
      {"dialog", "news_blackout_before", 60, none, [](T& t, E& e) { return t.news_at(e, 45); }, "allowed", "blocked"},
      {"dialog", "news_blackout_after", 60, none, [](T& t, E& e) { return t.news_at(e, -45); }, "allowed", "blocked"},
      // ---- PIC
      {"dialog", "enable_pic", false, none, pic, default_pic, "no adapter"},
      {"dialog", "pic_integration_mode", "BOTH_MUST_AGREE", none, pic, default_pic,
       "BOTH_MUST_AGREE conf 0.6 weight 0.7"},
      {"dialog", "pic_confidence_threshold", 0.75, none, pic, default_pic, "pic_enhanced conf 0.75 weight 0.7"},
      {"dialog", "pic_weight", 0.3, none, pic, default_pic, "pic_enhanced conf 0.6 weight 0.3"},
      // ---- the Settings page
      {"page", "risk_per_trade", 0.5, wide_stops, trade_eurusd(0.8, 40), traded, "traded 0.12"},
      {"page", "max_positions", 3, none, positions_cap, traded, "no order"},
      {"page", "max_daily_loss", 2.0, none, drawdown, traded,
       "rejected: Max daily loss reached (2.5%). Trading paused for today."},
      {"page", "maturation_level", "PATIENT", none, hard_stop(45), "CLOSE_LOSS_LIMIT", "none"},
      {"page", "symbols", OrderedJson::array({"NZDUSD", "GBPJPY"}), none,
       [](T& t, E& e) {
         std::string scanned;
         e.signal_source = [&](const std::string& s) -> std::optional<trading::EngineSignal> {
           scanned += (scanned.empty() ? "" : ",") + s;
           return std::nullopt;
         };
         e._run_pass();  // starts the warm-up (0 s): the next pass scans
         t.clock->advance(std::chrono::seconds(10));
         e._run_pass();
         t.clock->set(common::from_seconds(testsupport::kTuesdayNoonUtc));
         e.signal_source = [](const std::string&) { return std::nullopt; };
         return scanned;
       },
       "EURUSD,USDJPY,AUDUSD", "NZDUSD,GBPJPY"},
  };
}

TEST_F(SettingsReachTheEngine, EveryControlActsInTheRunningEngineAfterSaveAndAfterARestart) {
  const auto table = rows();
  for (const Row& row : table) {
    SCOPED_TRACE(row.control + " " + row.key + " = " + row.value.dump());
    fresh_start(row.given);

    // The stored default, as a fresh install trades it.
    auto baseline = start_engine();
    EXPECT_EQ(row.probe(*this, *baseline), row.before) << "before";

    // Save while a bot runs: the running engine acts on the value at once.
    auto running = start_engine();
    set_engine_provider([running] { return make_engine_link(running); });
    const int version = running->settings_version();
    if (row.control == "dialog") {
      TradingConfigDialog dialog(nullptr);
      set_dialog_control(dialog, row.key, row.value);
      ASSERT_TRUE(dialog.save_config());
    } else {
      SettingsFrame page(nullptr, nullptr);
      set_page_control(page, row.key, row.value);
      ASSERT_TRUE(page.save_settings());
    }
    ASSERT_TRUE(wait_until([&] { return running->settings_version() > version; }));
    EXPECT_EQ(row.probe(*this, *running), row.after) << "after Save";
    set_engine_provider({});

    // A restart: a fresh engine from the start settings of the saved file.
    auto restarted = start_engine();
    EXPECT_EQ(row.probe(*this, *restarted), row.after) << "after a restart";
  }

  // No control of the dialogs is left out of the table.
  for (const auto& k : model::TRADING_SECTION_KEYS()) {
    if (!model::has_control(k.key)) continue;
    EXPECT_TRUE(std::any_of(table.begin(), table.end(), [&](const Row& r) { return r.control == "dialog" && r.key == k.key; }))
        << k.key;
  }
}

// The Position Mgmt tab's note names the profit locks the engine makes:
// its own levels, or the stored ones in the order of their triggers. A buy
// just past each trigger the note names has its stop moved to the lock the
// note gives.
TEST_F(SettingsReachTheEngine, TheProfitLockNoteNamesTheLocksTheEngineMakes) {
  struct Case {
    OrderedJson given;
    std::vector<std::pair<int, int>> locks;  // (trigger, lock) pips, as the note lists them
  };
  const Case cases[] = {
      {OrderedJson::object(), {{15, 10}, {25, 20}, {35, 30}, {50, 45}}},
      {OrderedJson{{"profit_lock_levels", OrderedJson::parse(R"([{"trigger_pips": 30, "lock_pips": 12},
                                                                 {"trigger_pips": 8, "lock_pips": 2}])")}},
       {{8, 2}, {30, 12}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.dump());
    new_paper_account(kLogin, kPassword, c.given);
    std::string named;
    for (const auto& [trigger, lock] : c.locks)
      named += (named.empty() ? "" : ", ") + std::to_string(trigger) + "→" + std::to_string(lock);
    {
      TradingConfigDialog dialog(nullptr);
      auto* note = dialog.findChild<QLabel*>(QStringLiteral("profit_lock_note"));
      ASSERT_NE(note, nullptr);
      EXPECT_EQ(note->text().toStdString(), "Auto-moves SL to lock profits at: " + named + " pips");
    }
    auto engine = started(start_args());
    auto manager = engine->position_manager();
    ASSERT_NE(manager, nullptr);
    for (const auto& [trigger, lock] : c.locks) {
      trading::OpenPosition buy;
      buy.ticket = 5001, buy.symbol = "EURUSD", buy.type = "BUY", buy.volume = 0.1;
      buy.entry = 1.1, buy.current = 1.1 + (trigger + 0.5) * kPip, buy.tp = 1.2;
      trading::PositionState state;
      const auto moved = manager->_check_profit_lock(buy.ticket, buy, buy.entry, buy.current, trigger + 0.5, state);
      ASSERT_TRUE(moved) << trigger;
      EXPECT_NEAR(*moved->new_sl, 1.1 + lock * kPip, 1e-9) << trigger;
    }
  }
}

// The minimum stop does not widen a nearer stop: the engine refuses the
// trade ("SL 12 pips below min 15" in the table above), and the control
// says so right below its slider.
TEST_F(SettingsReachTheEngine, TheMinimumStopSaysItRefusesTradesWithANearerStop) {
  TradingConfigDialog dialog(nullptr);
  auto* note = dialog.findChild<QLabel*>(QStringLiteral("min_stop_note"));
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->text(), "↳ A trade whose stop is nearer than this is refused, not widened to it");
  auto* slider = dialog.slider_for("min_stop_pips");
  ASSERT_NE(slider, nullptr);
  QWidget* row = slider->slider;
  while (row && row->parentWidget() != note->parentWidget()) row = row->parentWidget();
  ASSERT_NE(row, nullptr);
  auto* column = note->parentWidget()->layout();
  EXPECT_EQ(column->indexOf(note), column->indexOf(row) + 1) << "the note stands right below the slider";
}

TEST_F(SettingsReachTheEngine, SwitchesTheEngineDoesNotActOnAreNotShown) {
  TradingConfigDialog dialog(nullptr);
  for (const auto& row : common::TRADING_SETTINGS()) {
    if (!row.hidden) continue;
    EXPECT_EQ(dialog.slider_for(row.key), nullptr) << row.key;
    for (const auto& k : model::TRADING_SECTION_KEYS())
      if (k.key == row.key && !k.variable.empty()) {
        EXPECT_FALSE(dialog.check_boxes.count(k.variable)) << row.key;
      }
  }
  EXPECT_FALSE(dialog.check_boxes.count("dynamic_hardstop_var")) << "the hard stop is always account-sized";
  // Saving writes no value for a control that is not there, and keeps a stored one.
  save_config(OrderedJson{{"trading", {{"ml_high_confidence", 65}}}});
  invalidate_config_cache();
  TradingConfigDialog again(nullptr);
  ASSERT_TRUE(again.save_config());
  invalidate_config_cache();
  const OrderedJson section = load_config()["trading"];
  EXPECT_EQ(section["ml_high_confidence"], 65);
  EXPECT_FALSE(section.contains("heartbeat_interval_mins"));
  EXPECT_TRUE(section.contains("enable_hard_usd_stop"));
}

}  // namespace

// The limits that stop trading, saved through the views that show them and
// acting in a real engine on the simulated terminal: the two daily loss
// limits of the trading configuration as its Risk tab shows them, and the
// limits of a registered account whenever the engine trades that account
// alone. Each row saves one value, then looks at what the engine does
// before, after Save while it runs, and after a restart.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>

#include "support/simulated_broker.h"
#include "account_view_support.h"
#include "app/common/pytext.h"
#include "app/gui/dialogs/mt5_account_dialog.h"
#include "app/gui/dialogs/trading_config.h"
#include "app/gui/model/settings_analyzer.h"
#include "app/gui/model/trading_section.h"
#include "app/gui/pages/dashboard_text.h"
#include "app/gui/shell/engine_access.h"
#include "app/trading/engine/engine.h"
#include "app/trading/signals/imports.h"
#include "saved_settings_engine.h"

using namespace corvantis;
using namespace corvantis::gui;
using namespace corvantis::gui::testing;
using common::OrderedJson;
using trading::TradingEngine;

namespace {

constexpr std::int64_t kLogin = 7004501;
constexpr const char* kPassword = "Limits-Pw-4";

class LimitsReachTheEngine : public SavedSettingsEngineTest {
 protected:
  void SetUp() override {
    SavedSettingsEngineTest::SetUp();
    secrets::set_secret_store(store);
  }
  void TearDown() override {
    for (QWidget* w : QApplication::topLevelWidgets()) w->close();
    pump(20);
    set_engine_provider({});
    SavedSettingsEngineTest::TearDown();
    secrets::set_secret_store(std::make_shared<secrets::MemorySecretStore>());
  }

  // A new broker with the account, logged in, and a configuration naming it
  // with the row's trading settings. The account is opened (its deposit
  // booked) before the day's trades.
  void fresh_start(const OrderedJson& trading) {
    set_engine_provider({});
    new_paper_account(kLogin, kPassword, trading, std::chrono::hours(1));
    mt5::InitializeParams p;
    p.login = kLogin;
    p.password = kPassword;
    p.server = kServer;
    ASSERT_TRUE(terminal->initialize(p));
    manager.reset();
  }

  // The account registered for the terminal's login, with the record's
  // default limits.
  void register_account(std::optional<double> own_dollar_limit = std::nullopt,
                        std::vector<std::string> saved_pairs = {}) {
    trading::AccountConfig r = account("ACC_001", kLogin, trading::AccountStatus::CONNECTED);
    r.password = kPassword;
    if (own_dollar_limit) r.max_daily_loss_usd = *own_dollar_limit;
    r.enabled_pairs = std::move(saved_pairs);  // as an older program wrote them
    r.complete();
    const std::filesystem::path dir = CONFIG_DIR() / "accounts";
    std::filesystem::remove_all(dir);
    common::write_json_atomic(dir / "account_registry.json", OrderedJson{{r.account_id, r.to_json()}});
    store->store(trading::terminal_password_key(OrderedJson(kLogin), kServer), kPassword);
    manager = std::make_shared<trading::MultiAccountManager>(dir);
    manager->wait_for_secrets();
  }

  // The manager a restart builds: the registry file as the editor left it.
  void register_account_from_file() {
    manager = std::make_shared<trading::MultiAccountManager>(CONFIG_DIR() / "accounts");
    manager->wait_for_secrets();
  }

  // An order sent straight to the terminal (not the engine's).
  std::uint64_t send(const std::string& symbol, int type, double volume, std::uint64_t position = 0) {
    const std::uint64_t ticket = testsupport::send_market_order(*terminal, symbol, type, volume, position);
    EXPECT_NE(ticket, 0u) << "order refused: " << symbol;
    return ticket;
  }

  // A losing trade closed earlier today: about `dollars` lost, spread
  // included (commissions come on top).
  void book_loss(double dollars) {
    const auto t0 = noon() - std::chrono::minutes(10), t1 = noon() - std::chrono::minutes(9);
    auto tick = [](common::TimePoint t, double bid, double ask) {
      mt5::Tick k;
      k.time = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
      k.time_msc = k.time * 1000;
      k.bid = bid;
      k.ask = ask;
      return k;
    };
    const double drop = (dollars - 10.0) / 1e5;  // 1.00 lot: $10 a pip, one pip of spread
    ASSERT_TRUE(broker->script_ticks("NZDUSD", {tick(t0, 0.60000, 0.60010), tick(t1, 0.60000 - drop, 0.60010 - drop)}));
    clock->set(t0);
    const std::uint64_t ticket = send("NZDUSD", mt5::ORDER_TYPE_BUY, 1.0);
    clock->set(t1);
    send("NZDUSD", mt5::ORDER_TYPE_SELL, 1.0, ticket);
    clock->set(noon());
  }

  // An engine as the dashboard's Start makes it, from the file as it stands
  // and the registered accounts.
  std::shared_ptr<TradingEngine> start_engine() {
    std::vector<std::shared_ptr<trading::AccountConfig>> accounts;
    if (manager) accounts = manager->list_accounts();
    trading::EngineArgs args = start_args(accounts);
    args.on_trade = [this](const trading::TradeEvent& e) {
      std::lock_guard lock(events_mutex);
      events.push_back(e.data);
    };
    args.on_status_change = [this](const trading::StatusUpdate& update) {
      std::lock_guard lock(events_mutex);
      if (update.status == "running" && update.running) last_running = update.running;
    };
    args.on_error = [this](const trading::EngineError& e) {
      std::lock_guard lock(events_mutex);
      errors.push_back(e.error);
    };
    return started(std::move(args), manager);
  }

  // Two trading passes with a buy signal for every pair scanned: what the
  // engine did with each ("EURUSD 0.15", "USDJPY rejected: ..."), in order.
  // The positions it opened are closed again afterwards, and the clock moves
  // past the pairs' cooldown.
  std::string passes(TradingEngine& e, double stop_pips = 20, double confidence = 0.8) {
    {
      std::lock_guard lock(events_mutex);
      events.clear();
    }
    e.signal_source = [this, stop_pips, confidence](const std::string& s) -> std::optional<trading::EngineSignal> {
      return signal(s, "BUY", confidence, stop_pips);
    };
    e._run_pass();
    clock->advance(std::chrono::seconds(10));
    e._run_pass();
    e.signal_source = [](const std::string&) { return std::nullopt; };
    std::string out;
    std::lock_guard lock(events_mutex);
    for (const auto& ev : events) {
      const std::string type = ev.value("type", "");
      std::string line;
      if (type == "trade_executed")
        line = ev["symbol"].get<std::string>() + " " + common::float_repr(ev["volume"].get<double>());
      else if (type == "signal_rejected")
        line = ev["symbol"].get<std::string>() + " rejected: " + ev["reason"].get<std::string>();
      else
        continue;
      out += (out.empty() ? "" : "; ") + line;
    }
    const auto held = terminal->positions_get();
    for (const auto& p : held.value_or(std::vector<mt5::TradePosition>{}))
      if (p.magic != 0) send(p.symbol, p.type == mt5::POSITION_TYPE_BUY ? mt5::ORDER_TYPE_SELL : mt5::ORDER_TYPE_BUY,
                             p.volume, p.ticket);
    // The next engine starts after the pair's hour of cooldown: a restart
    // rebuilds it from the opening deals, and this test is about the limits.
    clock->advance(std::chrono::minutes(61));
    return out.empty() ? "no order" : out;
  }

  // A figure in a reason ("($83.50)", "(0.84%)") depends on the broker's
  // commissions: only the limit's words are compared.
  static std::string without_figures(std::string s) {
    for (std::size_t open = s.find("reached ("); open != std::string::npos; open = s.find("reached (", open + 1)) {
      const std::size_t close = s.find(')', open);
      s.replace(open + 9, close - open - 9, "…");
    }
    return s;
  }

  std::shared_ptr<secrets::MemorySecretStore> store = std::make_shared<secrets::MemorySecretStore>();
  std::shared_ptr<trading::MultiAccountManager> manager;
  std::mutex events_mutex;
  std::vector<OrderedJson> events;
  std::vector<std::string> errors;                     // what the feed shows as errors
  std::optional<trading::RunningStatus> last_running;  // the last pass's status record
};

// ---------------------------------------------------------------------------
// The daily loss limits of the Risk tab

struct DailyLossRow {
  double percent;          // the slider
  std::string dollars;     // the entry, as typed
  double lost;             // booked before the day's first pass
  std::string acts;        // the limit the tab's note names on this account's balance
  std::string after;       // what the engine does after Save and after a restart
};

TEST_F(LimitsReachTheEngine, TheDailyLossLimitThatActsFirstIsTheOneTheRiskTabNames) {
  const OrderedJson one_pair = {{"symbols", {"EURUSD"}}};
  const std::vector<DailyLossRow> rows = {
      // $75 of $10,000 is far below 5 %: the dollar limit stops the day.
      {5.0, "75", 90, "$75.00",
       "EURUSD rejected: Daily USD loss $75.00 reached (…)"},
      // 1 % of the balance comes before $500.
      {1.0, "500", 150, "1.0%",
       "EURUSD rejected: Daily loss limit 1.0% reached (…)"},
      // Neither is reached: the day goes on.
      {5.0, "500", 150, "5.0%", "EURUSD 0.15"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("percent " + common::float_repr(row.percent) + ", $" + row.dollars);
    fresh_start(one_pair);
    book_loss(row.lost);
    const double balance = terminal->account_info()->balance;

    // The defaults: $75 a day.
    auto baseline = start_engine();
    const std::string before = without_figures(passes(*baseline));
    EXPECT_EQ(before, row.lost >= 75 ? "EURUSD rejected: Daily USD loss $75.00 reached (…)" : "EURUSD 0.15");

    auto running = start_engine();
    set_engine_provider([running] { return make_engine_link(running); });
    const int version = running->settings_version();
    {
      TradingConfigDialog dialog(nullptr);
      dialog.move_slider("max_daily_loss",
                         model::slider_position_of(*model::find_slider_row("max_daily_loss"), row.percent));
      dialog.entries.at("max_daily_loss_usd")->setText(QString::fromStdString(row.dollars));
      // The note names the balance it was worked out on and the limit a
      // losing day meets first.
      ASSERT_TRUE(wait_until([&] { return dialog.account_balance.has_value(); }));
      EXPECT_EQ(*dialog.account_balance, balance);
      const std::string note = dialog.daily_loss_note->text().toStdString();
      EXPECT_NE(note.find(": the " + row.acts + " limit acts first."), std::string::npos) << note;
      EXPECT_NE(note.find("On the balance of " + common::money_text(balance) + ", " +
                          common::format_fixed(row.percent, 1) + "% is " +
                          common::money_text(common::py_round(balance * row.percent / 100, 2))),
                std::string::npos)
          << note;
      ASSERT_TRUE(dialog.save_config());
    }
    ASSERT_TRUE(wait_until([&] { return running->settings_version() > version; }));
    EXPECT_EQ(without_figures(passes(*running)), row.after) << "after Save";
    set_engine_provider({});

    auto restarted = start_engine();
    EXPECT_EQ(without_figures(passes(*restarted)), row.after) << "after a restart";
  }
}

TEST_F(LimitsReachTheEngine, TheDollarEntryTakesTheTablesRangeAndTheNoteFollowsItWithoutABalance) {
  TradingConfigDialog dialog(nullptr);
  EXPECT_EQ(dialog.entries.at("max_daily_loss_usd")->text(), "75.0");
  EXPECT_EQ(dialog.daily_loss_note->text().toStdString(),
            "New trades stop for the day once the day's losses reach 5.0% of the balance or $75.00, whichever comes "
            "first.");
  dialog.entries.at("max_daily_loss_usd")->setText(QStringLiteral("-5"));
  EXPECT_FALSE(dialog.save_config());
  EXPECT_EQ(dialog.status_label->text().toStdString(),
            "❌ Max daily loss ($) must lie between $0 and $1,000,000,000,000");
  // $0 sets no dollar limit (as in an account record), and the note says so.
  dialog.entries.at("max_daily_loss_usd")->setText(QStringLiteral("0"));
  EXPECT_EQ(dialog.daily_loss_note->text().toStdString(),
            "New trades stop for the day once the day's losses reach 5.0% of the balance. $0 sets no dollar limit.");
  dialog.entries.at("max_daily_loss_usd")->setText(QStringLiteral("x"));
  EXPECT_EQ(dialog.daily_loss_note->text().toStdString(),
            "New trades stop for the day once the day's losses reach either limit.");
  // A value Save refuses is named as refused, not written out in 300 digits.
  dialog.entries.at("max_daily_loss_usd")->setText(QStringLiteral("1e308"));
  EXPECT_FALSE(dialog.save_config());
  EXPECT_EQ(dialog.daily_loss_note->text().toStdString(),
            "New trades stop for the day once the day's losses reach either limit; Max daily loss ($) must lie "
            "between $0 and $1,000,000,000,000.");
}

TEST(RiskTabNote, NamesTheLimitTheGateMeetsFirstAndATradeThatCanPassIt) {
  using model::DailyLossLimits;
  struct Case {
    DailyLossLimits limits;
    std::optional<double> balance;
    std::string note;
  };
  const std::string opening = "New trades stop for the day once the day's losses reach ";
  const std::vector<Case> cases = {
      // An account's own 2% / $200 stand over the configuration's 5% / $500.
      {{5.0, 500, 2.0, 200.0, 0.5}, 12000.0,
       opening + "2.0% (the account's own) of the balance or $200.00 (the account's own). On the balance of "
                 "$12,000.00, 2.0% is $240.00: the account's own $200.00 limit acts first."},
      // Its own percentage alone is stricter; it has no dollar limit of its own.
      {{5.0, 500, 1.0, std::nullopt, 0.5}, 10000.0,
       opening + "1.0% (the account's own) of the balance or $500.00. On the balance of $10,000.00, 1.0% is "
                 "$100.00: the account's own 1.0% limit acts first."},
      // A looser limit of the account's changes nothing.
      {{1.0, 500, 3.0, 900.0, 0.5}, 10000.0,
       opening + "1.0% of the balance or $500.00. On the balance of $10,000.00, 1.0% is $100.00: the 1.0% limit "
                 "acts first."},
      // One stop at 0.5% of $10,000 loses $50 against a $30 day.
      {{5.0, 30, std::nullopt, std::nullopt, 0.5}, 10000.0,
       opening + "5.0% of the balance or $30.00. On the balance of $10,000.00, 5.0% is $500.00: the $30.00 limit "
                 "acts first. One trade stopped out at the 0.5% risk per trade loses $50.00, more than the day's "
                 "$30.00: the day can end past its limit."},
      {{2.0, 200, std::nullopt, std::nullopt, 2.0}, 10000.0,
       opening + "2.0% of the balance or $200.00. On the balance of $10,000.00, 2.0% is $200.00: both limits act "
                 "at the same loss."},
      // Without a balance only the percentages compare.
      {{5.0, 75, std::nullopt, std::nullopt, 6.0}, std::nullopt,
       opening + "5.0% of the balance or $75.00, whichever comes first. One trade stopped out at the 6.0% risk "
                 "per trade loses more than the day's 5.0%: the day can end past its limit."},
      {{5.0, 1e308, std::nullopt, std::nullopt, 0.5}, 10000.0,
       opening + "either limit; Max daily loss ($) must lie between $0 and $1,000,000,000,000."},
      // $0 sets no dollar limit: the account's own acts, or none does.
      {{5.0, 0, std::nullopt, 30.0, 0.1}, 10000.0,
       opening + "5.0% of the balance or $30.00 (the account's own). On the balance of $10,000.00, 5.0% is "
                 "$500.00: the account's own $30.00 limit acts first."},
      {{5.0, 0, std::nullopt, std::nullopt, 0.5}, 10000.0,
       opening + "5.0% of the balance. $0 sets no dollar limit."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(model::daily_loss_note(c.limits, c.balance), c.note);
  }
}

TEST_F(LimitsReachTheEngine, TheRiskNoteReadsTheTerminalAccountsOwnLimits) {
  fresh_start(OrderedJson{{"symbols", {"EURUSD"}}, {"max_daily_loss_usd", 500}});
  register_account(40.0);
  TradingConfigDialog dialog(nullptr, manager);
  ASSERT_TRUE(wait_until([&] { return dialog.account_balance.has_value(); }));
  const std::string note = dialog.daily_loss_note->text().toStdString();
  EXPECT_NE(note.find("or $40.00 (the account's own)"), std::string::npos) << note;
  EXPECT_NE(note.find(": the account's own $40.00 limit acts first."), std::string::npos) << note;
  // Beside the limits the sliders set, the rule that flags a registered
  // account and stops its openings whatever they say.
  auto* pause = dialog.findChild<QLabel*>(QStringLiteral("account_pause_note"));
  ASSERT_NE(pause, nullptr);
  EXPECT_EQ(pause->text().toStdString(),
            "The bot also opens no new trade on a registered account once its day's loss reaches 2.0% of the "
            "day's start equity, until 00:00 UTC, whatever these limits say.");
}

// What the dialog saves, the program's own import takes back: each entry
// holds the values the settings files may hold, and the sliders of the
// hours and of the day's trades reach the ends those files may hold.
TEST_F(LimitsReachTheEngine, TheDialogSavesOnlyWhatItsOwnImportTakesBack) {
  struct Case {
    const char* key;
    const char* typed;
    std::string refused;  // the status line, "" when it is saved
  };
  const std::vector<Case> cases = {
      {"min_lot_size", "1e308", "❌ Min lot size must lie between 0.01 and 100"},
      {"min_lot_size", "0.005", "❌ Min lot size must lie between 0.01 and 100"},
      {"max_lot_size", "100.5", "❌ Max lot size must lie between 0.01 and 100"},
      {"max_daily_loss_usd", "-1", "❌ Max daily loss ($) must lie between $0 and $1,000,000,000,000"},
      {"min_lot_size", "0.01", ""},
      {"max_lot_size", "100", ""},
      {"max_daily_loss_usd", "0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.typed);
    save_config(OrderedJson::object());
    invalidate_config_cache();
    TradingConfigDialog dialog(nullptr);
    dialog.entries.at(c.key)->setText(QString::fromLatin1(c.typed));
    dialog.move_slider("end_hour", dialog.slider_for("end_hour")->slider->maximum());
    dialog.move_slider("max_trades_per_day", 0);
    EXPECT_EQ(dialog.save_config(), c.refused.empty());
    if (!c.refused.empty()) {
      EXPECT_EQ(dialog.status_label->text().toStdString(), c.refused);
      continue;
    }
    invalidate_config_cache();
    const OrderedJson section = load_config()["trading"];
    EXPECT_EQ(section["end_hour"], 24) << "trading until midnight";
    EXPECT_EQ(section["max_trades_per_day"], 1);
    const auto imported = model::SettingsExporter::import_settings(model::SettingsExporter::export_settings(section, 10000));
    for (const auto& issue : imported.validation_issues)
      EXPECT_NE(issue.category, "import") << issue.title << ": " << issue.message;
    EXPECT_EQ(imported.settings[c.key], section[c.key]);
  }
}

// ---------------------------------------------------------------------------
// The day's limits before the signal's own gates

TEST_F(LimitsReachTheEngine, ADaysLimitStopsEachPairBeforeItsSignalIsJudgedAndIsNamedInTheStatus) {
  // A weak signal: any gate that judges it would refuse it for its
  // confidence; the day's limit must come first and name itself.
  struct Row {
    OrderedJson trading;
    std::optional<double> account_dollars;  // a registered account's own limit
    double lost;
    double confidence;
    std::string engine;  // what the passes do
    std::string status;  // the day's limit the last pass names
  };
  const OrderedJson one = {"EURUSD"};
  const std::vector<Row> rows = {
      {{{"symbols", one}}, std::nullopt, 90, 0.3, "EURUSD rejected: Daily USD loss $75.00 reached (…)",
       "Daily USD loss $75.00 reached (…): no new trades until 00:00 UTC"},
      {{{"symbols", one}, {"max_daily_loss", 0.5}, {"max_daily_loss_usd", 500}}, std::nullopt, 90, 0.3,
       "EURUSD rejected: Daily loss limit 0.5% reached (…)",
       "Daily loss limit 0.5% reached (…): no new trades until 00:00 UTC"},
      // The account's own $40 stands over the configuration's $500.
      {{{"symbols", one}, {"max_daily_loss_usd", 500}}, 40.0, 60, 0.3,
       "EURUSD rejected: Daily USD loss $40.00 reached (…)",
       "Daily USD loss $40.00 reached (…): no new trades until 00:00 UTC"},
      // A trade of the day's one made first (lost < 0 stands for it); the
      // limit is said once, not at each of the two scans.
      {{{"symbols", one}, {"max_trades_per_day", 1}}, std::nullopt, -1, 0.3,
       "EURUSD rejected: Max trades reached (…). Increase limit in Settings to continue.",
       "Daily trade limit reached (…): no new trades until 00:00 UTC"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.trading.dump());
    fresh_start(row.trading);
    if (row.account_dollars) register_account(row.account_dollars);
    if (row.lost > 0) book_loss(row.lost);
    auto engine = start_engine();
    if (row.lost < 0) {
      ASSERT_EQ(passes(*engine), "EURUSD 0.15");
    }
    EXPECT_EQ(without_figures(passes(*engine, 20, row.confidence)), row.engine);
    std::optional<trading::RunningStatus> status;
    {
      std::lock_guard lock(events_mutex);
      status = last_running;
    }
    ASSERT_TRUE(status && status->daily_limit);
    const std::string named = *status->daily_limit;
    EXPECT_EQ(without_figures(named), row.status);
    EXPECT_EQ(engine->daily_limit_status(), named) << "what the chat's /status says";
    EXPECT_EQ(waiting_reason(*status, trading::TradingHours{}).value_or(""), "🛑 " + named)
        << "the dashboard's status line";
  }
}

// ---------------------------------------------------------------------------
// A registered account's limits on the single-account path

struct AccountRow {
  std::string field;    // the account editor's field
  std::string typed;
  OrderedJson trading;  // the trading configuration of the row
  double lost = 0;      // booked before the first pass
  bool hold_one = false;  // a position of another program open on GBPJPY
  double stop_pips = 20;
  std::string before;   // the record's default limits beside the configuration's
  std::string after;
};

TEST_F(LimitsReachTheEngine, AnAccountsOwnLimitsActWhenTheEngineTradesItAlone) {
  const OrderedJson three = {{"symbols", {"EURUSD", "USDJPY", "AUDUSD"}}};
  const std::string all = "EURUSD 0.15; USDJPY 0.15; AUDUSD 0.15";
  const std::vector<AccountRow> rows = {
      {"enabled_pairs", "EURUSD", three, 0, false, 20, all, "EURUSD 0.15"},
      {"max_positions", "2", three, 0, true, 20, all, "EURUSD 0.15"},
      {"max_lot_size", "0.1", three, 0, false, 20, all, "EURUSD 0.1; USDJPY 0.1; AUDUSD 0.1"},
      {"min_lot_size", "0.1", OrderedJson{{"symbols", {"EURUSD"}}, {"risk_per_trade", 0.5}, {"max_stop_pips", 100}}, 0,
       false, 80, "EURUSD 0.06",
       "EURUSD rejected: No lot size: 0.0625 lots would lose the risk per trade at the stop, below the minimum lot size "
       "0.10"},
      {"max_daily_loss_usd", "30", OrderedJson{{"symbols", {"EURUSD"}}}, 45, false, 20, "EURUSD 0.15",
       "EURUSD rejected: Daily USD loss $30.00 reached (…)"},
      {"max_daily_loss_pct", "0.3", OrderedJson{{"symbols", {"EURUSD"}}}, 45, false, 20, "EURUSD 0.15",
       "EURUSD rejected: Daily loss limit 0.3% reached (…)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.field + " = " + row.typed);
    fresh_start(row.trading);
    register_account();
    if (row.lost > 0) book_loss(row.lost);
    if (row.hold_one) send("GBPJPY", mt5::ORDER_TYPE_BUY, 0.01);

    auto baseline = start_engine();
    EXPECT_EQ(without_figures(passes(*baseline, row.stop_pips)), row.before) << "before";

    auto running = start_engine();
    {
      MT5AccountDialog window(nullptr, manager);
      QDialog* editor = window._edit_account_settings("ACC_001");
      ASSERT_NE(editor, nullptr);
      editor->findChild<QLineEdit*>(QString::fromStdString(row.field))->setText(QString::fromStdString(row.typed));
      editor->findChild<QPushButton*>(QStringLiteral("save"))->click();
      ASSERT_TRUE(wait_until([&] { return label_text(editor, "status").rfind("✅", 0) == 0; })) << label_text(editor, "status");
      editor->close();
    }
    // The running engine takes the account's record at its next pass.
    EXPECT_EQ(without_figures(passes(*running, row.stop_pips)), row.after) << "after Save";

    // A restart reads the registry again.
    register_account_from_file();
    auto restarted = start_engine();
    EXPECT_EQ(without_figures(passes(*restarted, row.stop_pips)), row.after) << "after a restart";
  }
}

// A day's limit refuses every signal until the day ends: the feed says it
// once for each pair, not at every scan.
TEST_F(LimitsReachTheEngine, TheDaysLimitIsSaidOnceForEachPairNotAtEveryScan) {
  fresh_start(OrderedJson{{"symbols", {"EURUSD", "USDJPY"}}});
  book_loss(90);
  auto engine = start_engine();
  {
    std::lock_guard lock(events_mutex);
    events.clear();
  }
  engine->signal_source = [this](const std::string& s) -> std::optional<trading::EngineSignal> {
    return signal(s, "BUY", 0.8, 20);
  };
  for (int scan = 0; scan < 4; ++scan) {
    engine->_run_pass();
    clock->advance(std::chrono::minutes(2));  // past the scans' cooldown
  }
  engine->signal_source = [](const std::string&) { return std::nullopt; };
  std::vector<std::string> said;
  std::lock_guard lock(events_mutex);
  for (const auto& e : events)
    if (e.value("type", "") == "signal_rejected")
      said.push_back(without_figures(e["symbol"].get<std::string>() + ": " + e["reason"].get<std::string>()));
  EXPECT_EQ(said, (std::vector<std::string>{"EURUSD: Daily USD loss $75.00 reached (…)",
                                            "USDJPY: Daily USD loss $75.00 reached (…)"}));
}

// A record saved before pairs were checked trades the pairs it names, in any
// case or under a broker's name; part of a name trades nothing, and the feed
// says so once, not at every pass.
TEST_F(LimitsReachTheEngine, ASavedRecordsPairsAreReadAsThePairsTheyNameOrSaidToTradeNothing) {
  const OrderedJson three = {{"symbols", {"EURUSD", "USDJPY", "AUDUSD"}}};
  const std::string number = std::to_string(kLogin);
  struct Row {
    std::vector<std::string> saved;
    std::string trades;
    std::vector<std::string> said;
  };
  const std::vector<Row> rows = {
      {{"EURUSD.r", "usdjpy"}, "EURUSD 0.15; USDJPY 0.15", {}},
      {{"EUR"},
       "no order",
       {"Account #" + number +
        " trades no pair: its own pairs (EUR) are none of the pairs the bot scans. Edit its "
        "pairs in the Accounts window."}},
      {{"mAUDUSD", "USD"},
       "AUDUSD 0.15",
       {"Account #" + number +
        ": its pairs USD name no pair and are not traded. Edit its pairs in the Accounts "
        "window."}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.saved));
    fresh_start(three);
    register_account(std::nullopt, row.saved);
    {
      std::lock_guard lock(events_mutex);
      errors.clear();
    }
    auto engine = start_engine();
    EXPECT_EQ(passes(*engine), row.trades);
    passes(*engine);
    std::lock_guard lock(events_mutex);
    EXPECT_EQ(errors, row.said);
  }
}

// An account's $0 means what the configuration's means, and the field says so.
TEST_F(LimitsReachTheEngine, AnAccountsZeroDollarLimitSaysItSetsNoneOfItsOwn) {
  fresh_start(OrderedJson::object());
  register_account();
  MT5AccountDialog window(nullptr, manager);
  QDialog* editor = window._edit_account_settings("ACC_001");
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(label_text(editor, "max_daily_loss_usd_hint"), model::DAILY_LOSS_USD_ZERO_ACCOUNT);
}

TEST_F(LimitsReachTheEngine, APairTheTerminalDoesNotKnowIsRefusedWhereItIsTyped) {
  fresh_start(OrderedJson{{"symbols", {"EURUSD", "XXXYYY"}}});
  register_account();
  const std::string before = manager->get_account_status("ACC_001")->to_json().dump();
  MT5AccountDialog window(nullptr, manager);
  QDialog* editor = window._edit_account_settings("ACC_001");
  ASSERT_NE(editor, nullptr);
  editor->findChild<QLineEdit*>(QStringLiteral("enabled_pairs"))->setText(QStringLiteral("eurusd, XXXYYY, USD"));
  editor->findChild<QPushButton*>(QStringLiteral("save"))->click();
  ASSERT_TRUE(wait_until([&] { return label_text(editor, "status").rfind("❌", 0) == 0; })) << label_text(editor, "status");
  EXPECT_EQ(label_text(editor, "status"), "❌ Not a configured pair: USD (the bot scans EURUSD, XXXYYY); Unknown pair on this terminal: XXXYYY: nothing was saved");
  EXPECT_EQ(manager->get_account_status("ACC_001")->to_json().dump(), before);

  // The add form refuses it before anything is registered.
  window.new_account_num->setText(QStringLiteral("7004599"));
  window.new_server->setText(QString::fromLatin1(kServer));
  window.new_password->setText(QStringLiteral("pw"));
  window.new_equity->setText(QStringLiteral("5000"));
  window.new_pairs->setText(QStringLiteral("EURUSD,XXXYYY"));
  window._register_new_account();
  ASSERT_TRUE(wait_until([&] { return !window._is_registering; }));
  EXPECT_EQ(window.add_status_label->text().toStdString(), "❌ Unknown pair on this terminal: XXXYYY");
  EXPECT_EQ(manager->list_accounts().size(), 1u);
}

}  // namespace

// The one table of trading defaults, the Settings page, the trading
// configuration dialog, the settings export and import, and the settings
// analyzer's launch and write-backs.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QCheckBox>
#include <QTimer>
#include <QStackedWidget>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QApplication>
#include <QSlider>
#include <QTest>
#include <QWheelEvent>

#include "app/gui/shell/corvantis_app.h"
#include "app/common/trading_settings.h"
#include "app/gui/model/settings_page.h"
#include "app/gui/model/trading_section.h"
#include "app/gui/shell/prompts.h"
#include "app/gui/pages/settings_frame.h"
#include "app/gui/dialogs/trading_config.h"
#include "app/gui/pages/dashboard_text.h"
#include "app/common/setting_keys.h"
#include "app/trading/positions/position_manager.h"
#include "app/gui/shell/utils.h"
#include "app/gui/shell/view_kit.h"
#include "app/trading/config/config_manager.h"
#include "app/trading/signals/imports.h"
#include "app/trading/accounts/multi_account_manager.h"
#include "gui_test_support.h"
#include "platform/secrets/secret_store.h"
#include "support/waiting_secret_store.h"
#include "platform/http/http_client.h"
#include "platform/mt5/terminal.h"
#include "support/local_http_server.h"

using namespace corvantis;
using namespace corvantis::gui;
using namespace corvantis::gui::testing;
using common::OrderedJson;
namespace fs = std::filesystem;

namespace {

// Drops the cached configuration before loading, so a test compares against what was written to
// config.json and not against a copy held in memory. A file without a trading section gives an
// empty object, so contains() and count() work on the result without a check first.
OrderedJson trading_on_disk() {
  invalidate_config_cache();
  return load_config().value("trading", OrderedJson::object());
}

// ---------------------------------------------------------------------------
// The one table

TEST(TradingDefaults, OneTableServesEveryReaderAndFitsTheDialog) {
  // A default must lie inside its slider's range and on its grid: turned into a position and back
  // it must come out equal. On a slider from 1.0 in steps of 0.5, 3.0 is position 4 and comes back
  // as 3.0, while 3.2 has no position and would come back as a different number, so merely opening
  // and saving could change it.
  for (const auto& row : model::SLIDER_ROWS()) {
    const OrderedJson d = model::trading_default(row.key);
    // An assertion that ends the test, because get<double>() on a text or a list throws and the
    // failure would then not name the row.
    ASSERT_TRUE(d.is_number()) << row.key;
    const double v = d.get<double>();
    EXPECT_GE(v, row.from) << row.key;
    EXPECT_LE(v, row.to) << row.key;
    EXPECT_DOUBLE_EQ(model::slider_position_value(row, model::slider_position_of(row, v)), v) << "on the grid: " << row.key;
    // The JSON kind counts as well as the number: 5 and 5.0 compare equal but are written
    // differently. A whole-number row needs an integer default, a fractional row a floating one;
    // the dialog test below relies on this when it expects max_trades_per_day to be saved as an
    // integer.
    EXPECT_EQ(d.is_number_float(), row.fractional) << row.key;
  }
  for (const auto& k : model::TRADING_SECTION_KEYS()) {
    const OrderedJson d = model::trading_default(k.key);
    // The section's declared type is held against the kind of the default in the table. An Integer
    // key accepts 2 but not 2.0, and a Number key accepts 2.0 but not 2, so a default typed
    // without its decimal point fails here with its key named.
    switch (k.type) {
      case model::SectionType::Boolean: EXPECT_TRUE(d.is_boolean()) << k.key; break;
      case model::SectionType::Text: EXPECT_TRUE(d.is_string()) << k.key; break;
      case model::SectionType::Integer: EXPECT_TRUE(d.is_number_integer()) << k.key; break;
      case model::SectionType::Number: EXPECT_TRUE(d.is_number_float()) << k.key; break;
    }
  }
  // A fixed count, so adding or removing a slider row has to be matched here.
  EXPECT_EQ(model::SLIDER_ROWS().size(), 32u);
  for (const auto& p : model::DEFAULT_SYMBOLS())
    EXPECT_NE(std::find(model::APPROVED_PAIRS().begin(), model::APPROVED_PAIRS().end(), p), model::APPROVED_PAIRS().end())
        << "a default pair the page shows as failing: " << p;

  // What a save hands the engine when the file has no lot sizes is what the
  // engine is started with: the table's values.
  const OrderedJson update = model::settings_page_update(OrderedJson::object());
  EXPECT_EQ(update["min_lot_size"], model::trading_default("min_lot_size"));
  EXPECT_EQ(update["max_lot_size"], model::trading_default("max_lot_size"));
  EXPECT_EQ(update["risk_per_trade"], model::trading_default("risk_per_trade"));
  // Compared as JSON arrays, so the order of the default pairs counts as well as their names.
  EXPECT_EQ(update["symbols"], OrderedJson(model::DEFAULT_SYMBOLS()));
}

TEST(TradingDefaults, SliderIntervalsAndLabelRules) {
  // The result is the number of steps between the two ends, one less than the number of positions:
  // (0.8 - 0.4) / 0.05 gives 8, so positions run from 0 to 8. A step wider than the whole range, 5
  // over 0 to 3, still gives 1, which leaves the slider two ends to move between.
  EXPECT_EQ(model::slider_intervals(0.4, 0.8, 0.05), 8);
  EXPECT_EQ(model::slider_intervals(1.0, 10.0, 0.5), 18);
  EXPECT_EQ(model::slider_intervals(0, 3, 5), 1);
  // Values far off a slider from a file: they sit at its ends and their
  // labels say the number, never one wrapped through an integer.
  const auto& trades_row = *model::find_slider_row("max_trades_per_day");
  // The position has to be limited while it is still a double, since converting a double outside
  // an int's range is undefined in C++. 1e308 lands on the last position and -1e308 on 0.
  EXPECT_EQ(model::slider_position_of(trades_row, 1e308), model::slider_intervals(trades_row.from, trades_row.to, trades_row.step));
  EXPECT_EQ(model::slider_position_of(trades_row, -1e308), 0);
  // 1e19 is above the largest signed 64-bit integer, about 9.2e18, so this label comes out right
  // only if the number is never put through such an integer. The next line does the same below
  // zero.
  EXPECT_EQ(model::loaded_slider_label(OrderedJson(1e19), " trades"), "10000000000000000000 trades");
  EXPECT_EQ(model::moved_slider_label(trades_row, -1e19), "-10000000000000000000 trades");
  const auto& pic = *model::find_slider_row("pic_confidence_threshold");
  EXPECT_EQ(model::moved_slider_label(pic, 0.5), "0.5 (40-80%)");
  // The range in brackets is the row's own fixed text and not worked out from the value: the
  // number is put in front of it as it stands, here 0.7 and not 70%.
  EXPECT_EQ(model::moved_slider_label(*model::find_slider_row("pic_weight"), 0.7), "0.7 (0.0-1.0)");
  EXPECT_EQ(model::moved_slider_label(*model::find_slider_row("min_stop_pips"), 12.0), "12 pips");
  // Every count has its unit, apart from the number, in the singular for one.
  EXPECT_EQ(model::moved_slider_label(*model::find_slider_row("overnight_max_positions"), 3.0), "3 positions");
  EXPECT_EQ(model::moved_slider_label(*model::find_slider_row("max_positions"), 1.0), "1 position");
  EXPECT_EQ(model::moved_slider_label(*model::find_slider_row("trailing_start"), 1.0), "1 pip profit");
  EXPECT_EQ(model::moved_slider_label(*model::find_slider_row("max_trades_per_day"), 20.0), "20 trades");
  // A step finer than a tenth keeps its second decimal.
  EXPECT_EQ(model::moved_slider_label(pic, 0.55), "0.55 (40-80%)");
  EXPECT_EQ(model::moved_slider_label(*model::find_slider_row("min_risk_percent"), 0.25), "0.25%");
  EXPECT_EQ(model::loaded_slider_label(0.75, "%"), "0.75%");
  EXPECT_EQ(model::loaded_slider_label(2.5, "%"), "2.5%");
  // A loaded label drops zeros that say nothing: 2.0 becomes 2%, while 0.75 and 2.5 keep their
  // digits.
  EXPECT_EQ(model::loaded_slider_label(2.0, "%"), "2%");
  EXPECT_EQ(model::loaded_slider_label(30, " mins"), "30 mins");
  EXPECT_EQ(model::initial_slider_label(20, " trades"), "20 trades");
  EXPECT_EQ(model::initial_slider_label(1, " positions"), "1 position");
  // Here the label differs from a loaded one: a floating default keeps its decimal, so 2.0 reads
  // 2.0% where loaded_slider_label gives 2%. The singular rule is the same for both, as the 1
  // position above shows.
  EXPECT_EQ(model::initial_slider_label(2.0, "% of equity"), "2.0% of equity");
  // Rows are looked up by the key used in config.json, and row_key can be another name. Code that
  // holds a row_key cannot pass it to find_slider_row and count on finding the row.
  EXPECT_EQ(model::find_slider_row("friday_close_hour")->row_key, "friday_close");
}

TEST(SettingsText, StatusSummaryConfirmationAndTitleCase) {
  using model::AccountLine;
  EXPECT_EQ(model::mt5_status_text({{"456", "Demo-1", "Pepperstone"}}, {}).text, "Account: 456 @ Demo-1 (Pepperstone)");
  std::vector<AccountLine> seven;
  // Seven accounts are more than the text lists. Six line breaks make seven lines: one line on
  // top, five accounts, and the closing line that counts the other two.
  for (int i = 0; i < 7; ++i) seven.push_back({std::to_string(100 + i), "S", "B"});
  const auto many = model::mt5_status_text(seven, {});
  EXPECT_TRUE(many.configured);
  EXPECT_EQ(std::count(many.text.begin(), many.text.end(), '\n'), 6);
  EXPECT_NE(many.text.find("\n  … and 2 more"), std::string::npos);
  // With no registered account the text falls back to mt5_account in the configuration. A server
  // that is not stored reads as Unknown and the account as demo. A login of 0 counts as no account
  // at all, which the next case checks through both the text and the configured flag.
  EXPECT_EQ(model::mt5_status_text({}, OrderedJson{{"mt5_account", {{"login", 777}}}}).text, "Account: 777 @ Unknown (demo)");
  const auto none = model::mt5_status_text({}, OrderedJson{{"mt5_account", {{"login", 0}}}});
  EXPECT_EQ(none.text, "No accounts configured");
  EXPECT_FALSE(none.configured);
  // Keys missing from the section show their defaults, here the 2.0% risk and the 3.0x target. The
  // stored integer 2 still prints as 2.0x, so the line looks the same whichever way the number was
  // saved.
  EXPECT_EQ(model::trading_summary_text(OrderedJson{{"trading", {{"sl_atr_multiplier", 2}, {"max_positions", 7}}}}),
            "Risk: 2.0% | SL: 2.0x ATR | TP: 3.0x ATR | Max 7 positions");
  EXPECT_EQ(model::trading_summary_text(OrderedJson{{"trading", {{"max_positions", 1}}}}),
            "Risk: 2.0% | SL: 2.0x ATR | TP: 3.0x ATR | Max 1 position");
  EXPECT_EQ(model::title_case("micro"), "Micro");
  // The rest of each word is put in lower case, and a hyphen starts a new word just as a space
  // does.
  EXPECT_EQ(model::title_case("very LARGE-tier"), "Very Large-Tier");

  // The two amounts are different things: 2500 is the balance recorded in the imported file,
  // 100000 that of the account now. A null old value stands for a key not stored yet and prints as
  // (not set), which keeps it apart from a stored zero or empty text.
  const std::string text = model::import_confirmation_text(
      "small", 2500, 100000, {{"error", "Risk too high"}, {"info", "Note"}},
      {{"risk_per_trade", 2.0, 3.5}, {"maturation_level", nullptr, "PATIENT"}, {"block_minutes_before", nullptr, 20}});
  EXPECT_NE(text.find("Account Tier: Small\n  Account Balance: $2,500.00"), std::string::npos);
  EXPECT_NE(text.find("Current Balance: $100,000.00"), std::string::npos);
  EXPECT_NE(text.find("\n  ❌ Risk too high\n  ℹ️ Note\n"), std::string::npos);
  EXPECT_NE(text.find("  risk_per_trade: 2.0 → 3.5\n  maturation_level: (not set) → PATIENT\n"
                      "  block_minutes_before: (not set) → 20 (stored only: the bot does not read it)\n"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("\nSettings will be applied. Continue?"));
  EXPECT_NE(model::import_confirmation_text("Unknown", 0, 1, {}, {}).find("  ✓ No issues detected\n"), std::string::npos);
  // However much the file holds, the question stays a screen high and names
  // every large change.
  std::vector<model::ImportIssue> many_issues(20000, model::ImportIssue{"error", "Setting left out: x"});
  // These values are 5000 characters each, so one of them printed whole would already break the
  // limit of 4000 below. The text must therefore shorten long values as well as long lists.
  std::vector<model::SettingChange> many_changes(5000, model::SettingChange{"note", "a", std::string(5000, 'b')});
  // The two large changes are put last, behind 5000 harmless ones, so a text that listed just the
  // first few changes would miss them. With no old value the comparison starts from 75.0:
  // 999999999 / 75 gives the factor 13,333,333. A drop from 5 to 1 is told as a division, /5.0.
  many_changes.push_back({"max_daily_loss_usd", nullptr, 999999999});
  many_changes.push_back({"max_positions", 5, 1});
  const std::string bounded = model::import_confirmation_text("small", 1e308, 1000, many_issues, many_changes);
  EXPECT_LT(std::count(bounded.begin(), bounded.end(), '\n'), 60);
  EXPECT_LT(bounded.size(), 4000u);
  // An amount this large is printed in exponent form; written out with its thousands separators it
  // would fill several lines.
  EXPECT_NE(bounded.find("  Account Balance: $1e+308\n"), std::string::npos);
  // 20,000 issues less the 19,990 counted here leaves ten that are listed.
  EXPECT_NE(bounded.find("  … and 19,990 more\n"), std::string::npos) << bounded;
  EXPECT_NE(bounded.find("max_daily_loss_usd changing from 75.0 to 999999999 (x13,333,333)"), std::string::npos);
  EXPECT_NE(bounded.find("max_positions changing from 5 to 1 (/5.0)"), std::string::npos) << bounded;

  // The result holds b, whose value differs, and c, which the second object alone has; a is left
  // out because nlohmann compares numbers by value across integer and floating kinds. The order of
  // the keys is kept, so b comes first.
  const auto changes = model::settings_changes(OrderedJson{{"a", 2}, {"b", true}}, OrderedJson{{"a", 2.0}, {"b", false}, {"c", 1}});
  ASSERT_EQ(changes.size(), 2u) << "2 and 2.0 are the same value";
  EXPECT_EQ(changes[0].key, "b");
}

TEST(MaturationSync, ThePutCarriesTheLevelNumberAndOnlyGoesWithAToken) {
  testsupport::LocalHttpServer server;
  int status = 200;
  // The handler holds status by reference, so assigning 404 further down changes the answer to the
  // next request without registering the route again.
  server.on("PUT", "/api/settings/maturation", [&](const auto&, httplib::Response& res) { res.status = status; });
  CapturedLog log;
  auto http = http::make_curl_client();
  // An empty token stops the call before any request is made, which the empty request list
  // confirms. The request read by at(0) below is therefore the first one sent with a token.
  EXPECT_FALSE(model::sync_maturation_level(*http, server.base_url(), "", "PATIENT", std::chrono::seconds(2)).sent);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(model::sync_maturation_level(*http, server.base_url(), "tok", "PATIENT", std::chrono::seconds(2)).status, 200);
  const auto r = server.requests().at(0);
  EXPECT_EQ(r.header("Authorization"), "Bearer tok");
  EXPECT_EQ(r.json(), nlohmann::json({{"level", 3}}));
  status = 404;
  model::sync_maturation_level(*http, server.base_url(), "tok", "SLOW", std::chrono::seconds(2));
  EXPECT_EQ(server.requests().at(1).json()["level"], 2) << "an unknown level is sent as 2";
  const std::string text = log.text();
  EXPECT_NE(text.find("Synced maturation level PATIENT (#3) to server"), std::string::npos);
  EXPECT_NE(text.find("Failed to sync maturation to server: 404"), std::string::npos);
  // The search is for these three letters anywhere in the log, so a log message that merely
  // contained the word token would fail it too.
  EXPECT_EQ(text.find("tok"), std::string::npos) << "the token is never logged";
}

// ---------------------------------------------------------------------------
// The page and the dialog over a real window, with a recording engine

class SettingsViews : public GuiTest {
 protected:
  // Replaces the dialogs that would wait for a user with handlers that record what was asked and
  // answer at once. It also opens the worker pool and puts an empty import result in place. Tests
  // may change yes and chosen_path at any time, since the handlers read them when they are called.
  void SetUp() override {
    GuiTest::SetUp();
    WorkerPool::instance().reopen();
    trading::set_imports_for_testing(trading::ImportsResult{});
    PromptHandlers h;
    h.message = [this](QWidget*, MessageKind, const QString& title, const QString& text) {
      messages.push_back(title.toStdString() + ": " + text.toStdString());
    };
    // The answer is given inside the call, so code that asks a question goes on before ask_yes_no
    // returns. The question is recorded first, which lets a test check its wording whatever the
    // answer.
    h.ask_yes_no = [this](QWidget*, const QString& title, const QString& text, std::function<void(bool)> answer) {
      questions.push_back(title.toStdString() + ": " + text.toStdString());
      answer(yes);
    };
    // An unset chosen_path plays the user who cancels the file dialog: the callback still runs,
    // with no path.
    h.choose_file = [this](QWidget*, const FileRequest& r, std::function<void(std::optional<QString>)> chosen) {
      requests.push_back(r);
      chosen(chosen_path ? std::optional<QString>(QString::fromStdString(*chosen_path)) : std::nullopt);
    };
    set_prompt_handlers(h);
  }
  // The handlers hold this fixture's address, so they are cleared first. The rest goes from user
  // to used: the page pointer, the window that owns the page, the worker pool, then the installed
  // engine and the terminal. The pool is opened again at the end of its shutdown so that the next
  // test does not meet a closed one.
  void TearDown() override {
    set_prompt_handlers({});
    set_settings_analyzer_opener({});
    page = nullptr;
    window.reset();
    WorkerPool::instance().shutdown();
    WorkerPool::instance().reopen();
    installed.reset();
    trading::reset_imports();
    mt5::reset_terminal();
    GuiTest::TearDown();
  }
  // Writes accounts ACC_001, ACC_002 and so on, numbered from 5001, straight into the registry
  // file. Call it before make_page(), which creates the account manager. A current_equity of 0
  // stands for an equity not known yet, and the analyzer test expects the initial equity to be
  // used then. The id has a fixed prefix of two zeros, so it keeps three digits up to nine
  // accounts.
  void seed_accounts(int n, double current_equity = 0, double initial_equity = 5000) {
    OrderedJson registry = OrderedJson::object();
    for (int i = 1; i <= n; ++i) {
      trading::AccountConfig r;
      r.account_id = "ACC_00" + std::to_string(i);
      r.account_number = 5000 + i;
      r.broker_name = "Broker" + std::to_string(i);
      r.server_name = "Srv-" + std::to_string(i);
      r.username = "u";
      r.initial_equity = initial_equity;
      r.current_equity = current_equity;
      r.max_daily_loss_pct = 3.0;
      r.complete();
      registry[r.account_id] = r.to_json();
    }
    common::write_json_atomic(CONFIG_DIR() / "accounts" / "account_registry.json", registry);
  }
  // Builds a real window with its own account manager and the server address set to the local
  // machine, then a settings page inside it. Save the configuration a test needs before calling
  // this. A second call builds the new window before the assignment destroys the old one, so tests
  // that need two clear page and window in between.
  SettingsFrame& make_page() {
    CorvantisApp::Options options;
    options.ready_delay_ms = -1;
    options.api_url = "http://127.0.0.1:9";
    options.multi_account_manager = std::make_shared<trading::MultiAccountManager>();
    window = std::make_unique<CorvantisApp>(options);
    page = new SettingsFrame(window->main_frame, window.get());
    return *page;
  }
  // The returned reference is good until installed is reset or filled again. Tests that want the
  // state with no engine running simply do not call this, or call it after the page exists.
  FakeEngine& make_engine() {
    installed.emplace();
    return *installed->engine;
  }
  // The pairs come in the order the check boxes are stored in, not the order they were ticked; the
  // expected lists below are alphabetical for that reason.
  std::vector<std::string> ticked() const {
    std::vector<std::string> out;
    for (const auto& [p, b] : page->symbol_checkboxes)
      if (b->isChecked()) out.push_back(p);
    return out;
  }

  // Optional, because having no engine at all is a case of its own for the balance, the export and
  // the analyzer.
  std::optional<InstalledEngine> installed;
  std::unique_ptr<CorvantisApp> window;
  SettingsFrame* page = nullptr;
  // Each entry is the title, a colon and the text, so one comparison checks both.
  std::vector<std::string> messages, questions;
  std::vector<FileRequest> requests;
  std::optional<std::string> chosen_path;
  bool yes = true;
};

TEST_F(SettingsViews, AFreshPageShowsTheDefaults) {
  make_page();
  EXPECT_EQ(page->trading_summary->text(), "Risk: 2.0% | SL: 2.0x ATR | TP: 3.0x ATR | Max 5 positions");
  EXPECT_EQ(page->risk_label->text(), "2.0%");
  EXPECT_EQ(page->max_positions->currentText(), "5");
  EXPECT_EQ(page->daily_loss_label->text(), "5.0%");
  EXPECT_EQ(ticked(), (std::vector<std::string>{"AUDUSD", "EURUSD", "USDJPY"}));
  EXPECT_EQ(page->symbol_count_label->text(), "Selected: 3/7 validated pairs");
  EXPECT_EQ(page->mt5_status->text(), "No accounts configured");
  const auto failed = page->findChildren<QLabel*>(QStringLiteral("validation_failed"));
  // A single label names all the refused pairs; one label for each of them would make this count
  // 3. The assertion also guards the read of failed[0] below.
  ASSERT_EQ(failed.size(), 1);
  EXPECT_EQ(
      failed[0]->text().toStdString(),
      "(Validation Failed) GBPUSD, EURGBP and USDCHF are not among the validated pairs: they cannot be ticked and "
      "the bot never trades them");
  // The account server the chat bot and the Signals page ask, and why.
  const auto* server = page->findChild<QLabel*>(QStringLiteral("account_server_label"));
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->text().toStdString(), "Account server: https://api.corvantis.app (built in)");
  for (const char* p : {"GBPUSD", "EURGBP", "USDCHF"}) EXPECT_FALSE(page->symbol_checkboxes[p]->isEnabled()) << p;
  EXPECT_TRUE(page->maturation_buttons["MODERATE"]->property("selected").toBool());
}

// An account server set where the program cannot use it is not used: the
// page says which one is and why, not the log alone.
TEST_F(SettingsViews, TheAccountServerInUseIsNamedWithTheReasonAnAddressSetIsNot) {
  // Set before the page is built and removed right after, ahead of the first assertion that could
  // end the test, so no other test inherits it. The label keeps the text it was given when the
  // page was built.
  setenv("CORVANTIS_ACCOUNT_SERVER", "http://10.1.2.3:8080", 1);
  save_config(OrderedJson{{"api_server_url", "https://127.0.0.1:9"}});
  make_page();
  unsetenv("CORVANTIS_ACCOUNT_SERVER");
  const auto* server = page->findChild<QLabel*>(QStringLiteral("account_server_label"));
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->text().toStdString(),
            "Account server: https://127.0.0.1:9 (setting api_server_url)\n⚠️ CORVANTIS_ACCOUNT_SERVER "
            "(http://10.1.2.3:8080) is not used: Plain http is refused for 10.1.2.3: use https");
}

// Follows one file with damaged values through the page, a save and the reload. Readable values
// survive, even off the slider's grid; unreadable ones become the default the page showed. The old
// risk section holds 9.0 and 1 so that a page reading from it would show at once.
TEST_F(SettingsViews, BadValuesInTheFileStillOpenThePageAndASaveKeepsWhatItDidNotTouch) {
  save_config(OrderedJson::parse(R"({
    "trading": {"risk_per_trade": "high", "max_positions": 7.9, "max_daily_loss": 4.5,
                "maturation_level": "SLOW", "sl_atr_multiplier": 1.75, "min_lot_size": 0.02, "custom": [1]},
    "symbols": ["GBPUSD", "XAUUSD", "NZDUSD"],
    "risk": {"risk_per_trade": 9.0, "max_positions": 1, "max_daily_loss": 9.0},
    "mt5_account": {"login": 777}})"));
  FakeEngine& engine = make_engine();
  make_page();
  EXPECT_EQ(page->risk_label->text(), "2.0%") << "a value that is no number reads as the default";
  EXPECT_EQ(page->max_positions->currentText(), "5") << "7.9 positions is none the start takes: the default";
  EXPECT_EQ(page->daily_loss_label->text(), "4.5%") << "the stored value, though the slider has no such step";
  // GBPUSD is among the refused pairs and XAUUSD has no check box on the page, so of the three
  // stored pairs just NZDUSD can be ticked.
  EXPECT_EQ(ticked(), std::vector<std::string>{"NZDUSD"});
  EXPECT_EQ(page->mt5_status->text(), "Account: 777 @ Unknown (demo)");
  for (const auto& [level, b] : page->maturation_buttons) EXPECT_FALSE(b->property("selected").toBool()) << level;

  page->symbol_checkboxes["EURJPY"]->setChecked(true);
  ASSERT_TRUE(page->save_settings());
  const OrderedJson trading = trading_on_disk();
  // The stored text could not be read, so the save writes the 2.0 that the page displayed in its
  // place. This is the opposite of max_daily_loss below, which was readable and stays at 4.5.
  EXPECT_EQ(trading["risk_per_trade"], 2.0);
  EXPECT_EQ(trading["max_positions"], 5);
  EXPECT_EQ(trading["max_daily_loss"], 4.5) << "untouched, so unchanged";
  EXPECT_EQ(trading["maturation_level"], "SLOW");
  EXPECT_EQ(trading["sl_atr_multiplier"], 1.75);
  EXPECT_EQ(trading["custom"], OrderedJson::array({1}));
  invalidate_config_cache();
  const OrderedJson config = load_config();
  // The save does not write the pairs in the order ticked() lists them: NZDUSD stands before
  // EURJPY. The two pairs the page could not tick are gone from the file.
  EXPECT_EQ(config["symbols"], OrderedJson::array({"NZDUSD", "EURJPY"}));
  EXPECT_FALSE(config.contains("risk")) << "no second copy of the trading values to go stale";

  // What the running engine then does with the saved values: see
  // test_settings_reach_engine.cpp, over a real engine.
  ASSERT_TRUE(wait_until([&] { return engine.locked([&] { return engine.reloads.size() == 1; }); }));
  // The running engine gets what the page saved, and nothing it would refuse
  // the whole reload for: the level no engine knows stays out, so it keeps
  // its own.
  const OrderedJson reload = engine.locked([&] { return engine.reloads[0]; });
  EXPECT_TRUE(common::setting_faults(reload).empty()) << reload.dump();
  EXPECT_FALSE(reload.contains("maturation_level"));
  EXPECT_EQ(reload["max_positions"], 5);
  EXPECT_EQ(reload["risk_per_trade"], 2.0);
  EXPECT_EQ(reload["min_lot_size"], 0.02);
  EXPECT_EQ(reload["symbols"], OrderedJson::array({"NZDUSD", "EURJPY"}));
}

// A file from an older version holds a terminal password and the bot token
// in the clear. Opening the page and saving move them to the secret store;
// a keyring waiting for its password keeps neither the page nor the window
// waiting, and the file never holds them in the clear again.
TEST_F(SettingsViews, PlainSecretsOfAnOlderFileGoToTheKeyringWithoutTheWindowWaiting) {
  // The file is written directly and not through save_config(), so the two secrets really stand in
  // it as plain text, as an older version left them. The cache has to be dropped afterwards
  // because it was not told of the write.
  common::JsonWriteOptions plain;
  plain.indent = 2;
  common::write_json_atomic(CONFIG_FILE(), OrderedJson::parse(R"({
    "mt5_account": {"login": 777, "server": "Srv-1", "password": "PLAIN-PW-7"},
    "telegram": {"chat_id": "5", "bot_token": "123:PLAIN-TOKEN", "configured": true}})"), plain);
  invalidate_config_cache();
  // Kept for two uses: the waiting store passes on to it, so the values must turn up there after
  // the release, and it is put back at the end because the store is shared by the whole process.
  const auto previous = secrets::get_secret_store();
  // Unreleased, the keyring lets a caller on only by its giving up.
  auto waiting = std::make_shared<testsupport::WaitingSecretStore>(previous, std::chrono::seconds(30));
  secrets::set_secret_store(waiting);
  const auto gui_thread = std::this_thread::get_id();

  make_page();
  EXPECT_EQ(page->mt5_status->text(), "Account: 777 @ Srv-1 (demo)");
  ASSERT_TRUE(page->save_settings());
  // A caller stuck in the store proves that the move to the keyring has begun. Without this wait
  // the checks that follow could pass simply because nothing had tried the keyring yet. None of
  // the callers may have run out the 30 seconds by then, which would mean a blocked window.
  ASSERT_TRUE(wait_until([&] { return waiting->waiting() > 0; }));
  EXPECT_EQ(waiting->gave_up(), 0) << "the page waited for the keyring";
  EXPECT_TRUE(event_handled_while([&] { return waiting->holds(); })) << "the GUI stopped while the keyring waited";

  // Reads the raw text of the file and not the parsed configuration, so a secret left under any
  // key would be found.
  const std::string file = read_text(CONFIG_FILE());
  EXPECT_EQ(file.find("PLAIN-PW-7"), std::string::npos);
  EXPECT_EQ(file.find("PLAIN-TOKEN"), std::string::npos);
  invalidate_config_cache();
  const AppConfig config = load_config();
  // Readable at once, before the keyring has taken them.
  EXPECT_EQ(trading::reveal_secret(config["telegram"]["bot_token"]), "123:PLAIN-TOKEN");
  EXPECT_EQ(trading::reveal_secret(config["mt5_account"]["password"]), "PLAIN-PW-7");

  // Lets the held writes go through. They finish on another thread, so the wait has to come before
  // the lookups in the underlying store; the thread check after them shows that the window's
  // thread never called the waiting store.
  waiting->release();
  ASSERT_TRUE(secrets::wait_for_background_writes(std::chrono::seconds(5)));
  EXPECT_EQ(previous->lookup(trading::TELEGRAM_TOKEN_KEY), "123:PLAIN-TOKEN");
  EXPECT_EQ(previous->lookup(trading::terminal_password_key(OrderedJson(777), OrderedJson("Srv-1"))), "PLAIN-PW-7");
  EXPECT_FALSE(waiting->called_from(gui_thread));
  secrets::set_secret_store(previous);
}

TEST_F(SettingsViews, PairsMaturationAndAFailedWrite) {
  make_page();
  for (const auto& p : model::APPROVED_PAIRS()) page->symbol_checkboxes[p]->setChecked(true);
  EXPECT_EQ(page->symbol_count_label->text(), "Selected: 7/7 validated pairs");
  // With every pair ticked the count turns amber, and with none it turns gray, so both ends of the
  // range are marked apart from an ordinary choice.
  EXPECT_EQ(label_color(page->symbol_count_label), "#F59E0B");
  for (const auto& p : model::APPROVED_PAIRS()) page->symbol_checkboxes[p]->setChecked(false);
  EXPECT_EQ(label_color(page->symbol_count_label), "gray");
  page->maturation_buttons["PATIENT"]->click();
  for (const auto& [level, b] : page->maturation_buttons) {
    EXPECT_EQ(b->property("selected").toBool(), level == "PATIENT") << level;
    EXPECT_EQ(b->font().bold(), level == "PATIENT") << level << ": bold marks only the chosen level";
  }
  EXPECT_TRUE(page->maturation_desc->text().startsWith("🧘 PATIENT (60 min)"));
  EXPECT_EQ(trading_on_disk().count("maturation_level"), 0u) << "a click alone writes nothing";
  // 5 is a position on the slider and not a percentage; the label shows the value it stands for,
  // 3.0%.
  page->risk_slider->setValue(5);
  EXPECT_EQ(page->risk_label->text(), "3.0%");
  ASSERT_TRUE(page->save_settings());
  invalidate_config_cache();
  EXPECT_EQ(load_config()["symbols"], OrderedJson::array({"EURUSD"})) << "nothing ticked stores EURUSD";
  EXPECT_EQ(trading_on_disk()["maturation_level"], "PATIENT");
  EXPECT_EQ(trading_on_disk()["risk_per_trade"], 3.0);

  // A file that cannot be written: an error, no toast, nothing reported as saved.
  fs::remove(CONFIG_FILE());
  fs::create_directories(CONFIG_FILE());
  invalidate_config_cache();
  QSignalSpy saved(page, &SettingsFrame::settings_saved);
  // The successful save above may have left a toast behind, so the count is compared with the one
  // before the failing save and not with zero.
  const auto toasts_before = window->findChildren<QWidget*>(QStringLiteral("toast")).size();
  EXPECT_FALSE(page->save_settings());
  ASSERT_EQ(saved.count(), 1);
  EXPECT_FALSE(saved.at(0).at(0).toBool());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rfind("Save Error: Failed to save settings: ", 0), 0u);
  EXPECT_EQ(window->findChildren<QWidget*>(QStringLiteral("toast")).size(), toasts_before) << "no new toast";
}

TEST_F(SettingsViews, TheConfigurationDialogLoadsBadValuesKeyByKeySavesFiftyKeysAndResets) {
  save_config(OrderedJson::parse(R"({"trading": {
    "failure_threshold": "five", "risk_per_trade": 2.5, "friday_close_hour": 20, "trading_mode": "turbo",
    "pic_integration_mode": "pic_enhanced", "min_lot_size": 0.01, "max_risk_percent": 1.0, "max_stop_pips": 120,
    "enable_trailing": "yes", "news_filter_enabled": false, "maturation_level": "DORMANT", "custom_key": 7}})"));
  FakeEngine& engine = make_engine();
  make_page();
  ::testing::internal::CaptureStdout();
  // The stored values are loaded while the dialog is built, and each key that cannot be taken is
  // named on standard output. The capture therefore surrounds just this call. One bad key does not
  // stop the ones after it, as the checks below show.
  TradingConfigDialog* dialog = page->configure_trading();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("Could not set failure_threshold: "), std::string::npos);
  EXPECT_NE(printed.find("Could not set enable_trailing: "), std::string::npos);
  EXPECT_EQ(dialog->slider_for("failure_threshold")->slider->value(), 2) << "stays at its default 5";
  EXPECT_EQ(dialog->slider_for("risk_per_trade")->label->text(), "2.5%");
  EXPECT_EQ(dialog->slider_for("friday_close_hour")->slider->value(), 2);
  EXPECT_EQ(dialog->slider_for("friday_close_hour")->label->text(), "20:00 UTC");
  EXPECT_EQ(dialog->slider_for("max_stop_pips")->label->text(), "120 pips");
  EXPECT_EQ(dialog->slider_for("max_risk_percent"), nullptr) << "no control for a value sizing does not use";
  // A mode the dialog does not know falls back to ml_validated. The PIC mode next to it is
  // recognised although the file has it in lower case.
  EXPECT_EQ(dialog->trading_mode(), "ml_validated");
  EXPECT_EQ(dialog->pic_mode(), "PIC_ENHANCED");
  EXPECT_EQ(dialog->entries["min_lot_size"]->text(), "0.01");
  EXPECT_FALSE(dialog->check_boxes["news_filter_var"]->isChecked());
  EXPECT_EQ(dialog->slider_for("max_trades_per_day")->label->text(), "20 trades");

  // A lot size that is no number: nothing is written.
  dialog->entries["max_lot_size"]->setText("0,1");
  // A decimal comma is refused and not read as 0 or 1. The save stops before writing anything,
  // which the unrepaired text in failure_threshold proves: a successful save would have replaced
  // it with 5. Blanks around a number are allowed, as the next entry shows.
  EXPECT_FALSE(dialog->save_config());
  EXPECT_EQ(dialog->status_label->text(), "❌ Max lot size must be a number");
  EXPECT_EQ(trading_on_disk()["failure_threshold"], "five");
  dialog->entries["max_lot_size"]->setText(" 0.3 ");

  dialog->move_slider("sl_atr_multiplier", 4);  // 1.0 + 4 * 0.5
  EXPECT_EQ(dialog->slider_for("sl_atr_multiplier")->label->text(), "3.0x");
  dialog->set_trading_mode("hybrid");
  QSignalSpy saved(dialog, &TradingConfigDialog::saved);
  ASSERT_TRUE(dialog->save_config());
  EXPECT_EQ(saved.count(), 1);
  EXPECT_EQ(dialog->status_label->text(), "✅ Configuration saved!");
  // The dialog closes by a timer and not at once, so the user can read the message, and this test
  // can go on using the same dialog for the reset.
  EXPECT_TRUE(dialog->close_timer->isActive());
  const OrderedJson t = trading_on_disk();
  // Exactly the keys with a control must be in the file, plus max_risk_percent, which was there
  // before. A section key that has no control and was not stored must not appear, or a save would
  // write settings the user never saw.
  for (const auto& k : model::TRADING_SECTION_KEYS())
    EXPECT_EQ(t.contains(k.key), model::has_control(k.key) || k.key == "max_risk_percent") << k.key;
  EXPECT_EQ(t["maturation_level"], "DORMANT");
  EXPECT_EQ(t["custom_key"], 7);
  EXPECT_EQ(t["failure_threshold"], 5);
  EXPECT_EQ(t["risk_per_trade"], 2.5);
  EXPECT_EQ(t["max_risk_percent"], 1.0) << "a value without a control stays as stored";
  EXPECT_EQ(t["max_stop_pips"], 120) << "a value off the slider is kept when the slider is not moved";
  EXPECT_EQ(t["sl_atr_multiplier"], 3.0);
  EXPECT_EQ(t["friday_close_hour"], 20);
  EXPECT_EQ(t["min_lot_size"], 0.01);
  EXPECT_EQ(t["max_lot_size"], 0.3);
  EXPECT_EQ(t["trading_mode"], "hybrid");
  // The stored text was no flag, so the box stayed at its default and the save writes a real true
  // in its place.
  EXPECT_EQ(t["enable_trailing"], true);
  EXPECT_TRUE(t["max_trades_per_day"].is_number_integer());
  ASSERT_TRUE(wait_until([&] { return engine.locked([&] { return !engine.modes.empty(); }); }));
  // The page shows what the dialog saved.
  EXPECT_EQ(page->risk_label->text(), "2.5%");
  EXPECT_EQ(page->trading_summary->text(), "Risk: 2.5% | SL: 3.0x ATR | TP: 3.0x ATR | Max 5 positions");

  // Reset: the table's values, seven check boxes, nothing stored.
  dialog->check_boxes["trailing_var"]->setChecked(false);
  dialog->check_boxes["news_filter_var"]->setChecked(false);
  dialog->reset_defaults();
  EXPECT_EQ(dialog->slider_for("risk_per_trade")->label->text(), "2%");
  EXPECT_EQ(dialog->slider_for("friday_close_hour")->slider->value(), 3);
  EXPECT_EQ(dialog->entries["min_lot_size"]->text(), "0.05");
  EXPECT_TRUE(dialog->check_boxes["trailing_var"]->isChecked());
  EXPECT_FALSE(dialog->check_boxes["news_filter_var"]->isChecked()) << "not one Reset restores";
  EXPECT_EQ(dialog->trading_mode(), "ml_validated");
  EXPECT_EQ(dialog->status_label->text(), "🔄 Reset to optimized defaults");
  // The reset changes the widgets alone: the file still has the mode saved earlier, and it would
  // take another save to replace it.
  EXPECT_EQ(trading_on_disk()["trading_mode"], "hybrid");
  dialog->close();
}

TEST_F(SettingsViews, NoCaptionOfTheConfigurationIsCut) {
  make_page();
  TradingConfigDialog* dialog = page->configure_trading();
  ASSERT_NE(dialog, nullptr);
  dialog->show();
  // The layout has to run before widths mean anything; until the pending events are handled the
  // labels have no final size.
  QApplication::processEvents();
  int captions = 0;
  for (QLabel* l : dialog->findChildren<QLabel*>()) {
    // Equal minimum and maximum widths are how a fixed-width label is recognised. Such a label
    // cannot grow with its text, so a longer caption would lose its end; a label that wraps or
    // stretches has no such limit.
    if (l->wordWrap() || l->minimumWidth() != l->maximumWidth()) continue;  // only fixed-width captions
    ++captions;
    EXPECT_LE(l->fontMetrics().horizontalAdvance(l->text()), l->width()) << l->text().toStdString();
  }
  // Guards the filter above: if no label matched it, the loop would check nothing and still pass.
  EXPECT_GT(captions, 20);
  dialog->close();
}

TEST_F(SettingsViews, TheWheelScrollsPastASliderThatHasNoFocus) {
  make_page();
  TradingConfigDialog* dialog = page->configure_trading();
  ASSERT_NE(dialog, nullptr);
  dialog->show();
  QSlider* slider = dialog->slider_for("max_trades_per_day")->slider;
  const int before = slider->value();
  auto wheel = [&] {
    // An angle delta of -120 is one notch of an ordinary wheel, turned towards the user.
    // sendEvent() delivers it before returning, so the slider's value can be compared straight
    // away.
    QWheelEvent event(QPointF(5, 5), slider->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(slider, &event);
  };
  wheel();
  EXPECT_EQ(slider->value(), before) << "scrolling the tab moved the slider";
  EXPECT_EQ(dialog->slider_for("max_trades_per_day")->label->text(), "20 trades");
  dialog->activateWindow();
  slider->setFocus();
  // Some platforms, such as one without a display, do not make a window active or give it the
  // focus. The second half runs where they do and is passed over elsewhere, while the first half,
  // the one about scrolling, is checked on each platform.
  if (QTest::qWaitForWindowActive(dialog) && slider->hasFocus()) {
    wheel();
    EXPECT_NE(slider->value(), before) << "a slider the user chose still takes the wheel";
  }
  dialog->close();
}

TEST_F(SettingsViews, ExportAndImportRoundTripWithBadAndUnknownKeys) {
  save_config(OrderedJson::parse(R"({"trading": {"risk_per_trade": 1.5, "max_positions": 4}})"));
  // No terminal either: the window's first check would log in to the
  // simulated broker's demo account, whose balance is a known one.
  mt5::set_terminal(nullptr);
  make_page();
  const std::string file = (CONFIG_DIR().parent_path() / "shared.json").string();
  chosen_path = file;
  QSignalSpy exported(page, &SettingsFrame::exported);
  // No balance known (no bot has run, no account registered): nothing is
  // exported under a made-up balance.
  page->_export_settings();
  // The signal may have come before _export_settings() returned, and wait() would then sit out its
  // five seconds for a second one. Hence the count is looked at first. The same pattern follows
  // each export and import below.
  ASSERT_TRUE(exported.count() == 1 || exported.wait(5000));
  EXPECT_FALSE(exported.at(0).at(0).toBool());
  EXPECT_EQ(messages.back().rfind("Export Settings: The account balance is not known yet.", 0), 0u) << messages.back();
  EXPECT_FALSE(fs::exists(file));
  messages.clear();

  FakeEngine& engine = make_engine();
  engine.connected = true;
  engine.balance = 25000;
  page->_export_settings();
  // The spy still holds the failed export, so this one is the second signal, read at index 1.
  ASSERT_TRUE(exported.count() == 2 || exported.wait(5000));
  ASSERT_TRUE(exported.at(1).at(0).toBool());
  EXPECT_TRUE(requests.back().proposed_name.startsWith("corvantis_settings_"));
  OrderedJson doc = OrderedJson::parse(read_text(file));
  EXPECT_EQ(doc["settings"]["max_positions"], 4);
  EXPECT_EQ(doc["settings"]["symbols"], OrderedJson(model::DEFAULT_SYMBOLS())) << "the pairs travel with the settings";
  EXPECT_EQ(doc["metadata"]["account_balance"], 25000);

  // Someone edits the shared file: a new value, one out of range, one of the
  // wrong kind and one the program does not know.
  doc["settings"]["risk_per_trade"] = 3.5;
  doc["settings"]["max_positions"] = 500;
  doc["settings"]["ml_enabled"] = "maybe";
  doc["settings"]["run_shell"] = "rm -rf /";
  doc["settings"]["symbols"] = OrderedJson::array({"NZDUSD"});
  doc["metadata"]["account_tier"] = "small";
  doc["metadata"]["account_balance"] = 2500;
  common::write_text_atomic(file, doc.dump(2));
  QSignalSpy imported(page, &SettingsFrame::imported);
  page->_import_settings();
  ASSERT_TRUE(imported.count() == 1 || imported.wait(5000));
  EXPECT_TRUE(imported.at(0).at(0).toBool());
  ASSERT_EQ(questions.size(), 1u);
  const std::string& q = questions[0];
  EXPECT_NE(q.find("Account Tier: Small"), std::string::npos);
  EXPECT_NE(q.find("Account Balance: $2,500.00"), std::string::npos);
  EXPECT_NE(q.find("risk_per_trade: 1.5 → 3.5"), std::string::npos);
  // The refused value must be mentioned as left out, but not listed as a change from 4 to 500,
  // which the later check rules out. The user is thus told about it without being asked to agree
  // to it.
  EXPECT_NE(q.find("max_positions"), std::string::npos) << "its refusal is listed";
  EXPECT_NE(q.find("❌ Setting left out: run_shell is not a trading setting of this program"), std::string::npos)
      << "with the reason";
  EXPECT_EQ(q.find("max_positions: 4 → 500"), std::string::npos);
  const OrderedJson t = trading_on_disk();
  EXPECT_EQ(t["risk_per_trade"], 3.5);
  EXPECT_EQ(t["max_positions"], 4);
  EXPECT_FALSE(t.contains("run_shell"));
  EXPECT_FALSE(t.contains("ml_enabled"));
  EXPECT_EQ(messages, (std::vector<std::string>{"Success: Settings imported successfully!"})) << "said once";
  EXPECT_EQ(page->risk_label->text(), "3.5%") << "the page shows what was imported";
  invalidate_config_cache();
  // The pairs are stored at the top level of the configuration, while the shared file carries them
  // among the settings. The import has to move them; a copy left in the trading section would be a
  // second list that nothing keeps in step.
  EXPECT_EQ(load_config()["symbols"], OrderedJson::array({"NZDUSD"})) << "the pairs, where the page keeps them";
  EXPECT_FALSE(t.contains("symbols"));
  EXPECT_EQ(ticked(), std::vector<std::string>{"NZDUSD"});

  // Files that are not settings.
  messages.clear();
  common::write_text_atomic(file, "not json");
  page->_import_settings();
  // No wait is needed here: a file that cannot be parsed is reported before _import_settings()
  // returns.
  EXPECT_EQ(messages.back(), "Import Error: Invalid settings file. Must be valid JSON.");
  // Valid JSON of the wrong shape, a list where an object is needed, gets a different message from
  // text that is no JSON at all.
  common::write_text_atomic(file, "[1, 2]");
  page->_import_settings();
  EXPECT_EQ(messages.back().rfind("Import Error: Failed to import settings: ", 0), 0u);
  // 100,000 nested lists, far past the limit of 256 levels. The message names the file without its
  // folder.
  common::write_text_atomic(file, R"({"settings": )" + std::string(100000, '[') + std::string(100000, ']') + "}");
  page->_import_settings();
  EXPECT_EQ(messages.back(),
            "Import Error: Failed to import settings: shared.json: JSON nested deeper than 256 levels; no such file is ours");
  EXPECT_EQ(trading_on_disk()["risk_per_trade"], 3.5) << "nothing changed";
  chosen_path.reset();
  messages.clear();
  page->_import_settings();
  EXPECT_TRUE(messages.empty()) << "a cancelled dialog shows nothing";
}

// A fresh home exports the settings it trades with, not only its pairs; a
// file the import takes nothing from says so, asks nothing and changes
// nothing.
TEST_F(SettingsViews, AFreshHomeExportsItsDefaultsAndAnImportThatTakesNothingSaysSo) {
  mt5::set_terminal(nullptr);
  make_page();
  FakeEngine& engine = make_engine();
  engine.connected = true;
  engine.balance = 10000;
  const std::string file = (CONFIG_DIR().parent_path() / "fresh.json").string();
  chosen_path = file;
  QSignalSpy exported(page, &SettingsFrame::exported);
  page->_export_settings();
  ASSERT_TRUE(exported.count() == 1 || exported.wait(5000));
  ASSERT_TRUE(exported.at(0).at(0).toBool());
  const OrderedJson doc = OrderedJson::parse(read_text(file));
  for (const auto& row : common::TRADING_SETTINGS()) {
    // These rows are not expected among the exported defaults here: a top-level row has its place
    // outside the trading section, and a never_imported row would be of no use to whoever receives
    // the file.
    if (row.top_level || row.never_imported) continue;
    if (row.applies == common::SettingApplies::NotRead) {
      EXPECT_FALSE(doc["settings"].contains(row.key)) << row.key << ": nothing reads it";
      continue;
    }
    // Has to end the test on a missing key, because operator[] on a constant JSON object with no
    // such key is undefined in nlohmann.
    ASSERT_TRUE(doc["settings"].contains(row.key)) << row.key;
    EXPECT_EQ(doc["settings"][row.key], row.default_value) << row.key;
  }

  const OrderedJson before = load_config();
  struct Case {
    const char* settings;
    const char* said;
  } cases[] = {
      {"{}", "Import Settings: Nothing was imported: the file holds no settings. Your settings stay as they are."},
      {R"({"run_shell": "rm -rf /", "max_positions": 500})",
       "Import Settings: Nothing was imported: every value in the file was left out. Your settings stay as they are."
       "\n\n  ❌ Setting left out: run_shell is not a trading setting of this program"
       "\n  ❌ Setting left out: max_positions must lie between 1 and 100"},
  };
  QSignalSpy imported(page, &SettingsFrame::imported);
  for (const auto& c : cases) {
    messages.clear();
    questions.clear();
    // The recorded balance equals the engine's 10000, so the messages below are about the settings
    // alone and not about a difference in account size.
    common::write_text_atomic(file, std::string(R"({"metadata": {"account_balance": 10000}, "settings": )") +
                                        c.settings + "}");
    page->_import_settings();
    ASSERT_TRUE(wait_until([&] { return !messages.empty(); })) << c.settings;
    EXPECT_EQ(messages, std::vector<std::string>{c.said}) << c.settings;
    EXPECT_TRUE(questions.empty()) << c.settings;
    // takeLast() needs a non-empty list, so this must hold first. Taking the entry out also
    // empties the spy, and the next case cannot mistake this signal for its own.
    ASSERT_FALSE(imported.isEmpty());
    EXPECT_FALSE(imported.takeLast().at(0).toBool()) << c.settings;
  }
  invalidate_config_cache();
  EXPECT_EQ(load_config(), before);
}

// A fresh home's own export, imported again, changes nothing the program
// does: row by row, the engine reads each setting's default before and after,
// and the smart ladder closes the same parts of a winner.
TEST_F(SettingsViews, AFreshHomesOwnExportImportedAgainChangesNothing) {
  mt5::set_terminal(nullptr);
  make_page();
  FakeEngine& engine = make_engine();
  engine.connected = true;
  engine.balance = 10000;
  const std::string file = (CONFIG_DIR().parent_path() / "own.json").string();
  chosen_path = file;
  // Builds the settings the way an engine start does, from the file as it is at that moment. The
  // first call has to come before the import, or there would be nothing to compare with.
  auto start = [] {
    invalidate_config_cache();
    return engine_start_settings(load_config(), {}, std::nullopt, std::nullopt, std::nullopt);
  };
  const OrderedJson before = start();
  QSignalSpy exported(page, &SettingsFrame::exported);
  page->_export_settings();
  ASSERT_TRUE(exported.count() == 1 || exported.wait(5000));
  QSignalSpy imported(page, &SettingsFrame::imported);
  page->_import_settings();
  ASSERT_TRUE(imported.count() == 1 || imported.wait(5000));
  ASSERT_TRUE(imported.at(0).at(0).toBool());
  const OrderedJson after = start();

  const common::Settings was{nlohmann::json(before)}, is{nlohmann::json(after)};
  for (const auto& row : common::TRADING_SETTINGS()) {
    if (row.applies == common::SettingApplies::NotRead || row.never_imported) continue;
    // The engine may know a row under another name and in another unit, as with
    // confidence_threshold, where 0.6 stands for 60 percent. The default is therefore scaled with
    // engine_factor before it is compared.
    const std::string name = row.engine_key.empty() ? row.key : row.engine_key;
    const nlohmann::json acting(common::engine_value(row.default_value, row.engine_factor));
    // A key that is not there counts as its default, since that is what the engine acts on. The
    // import writes values out that the fresh file did not have, and this must not look like a
    // change.
    auto read = [&](const common::Settings& s) { return s.get_json(name).value_or(acting); };
    EXPECT_EQ(read(is), read(was)) << name;
    EXPECT_EQ(read(is), acting) << name << ": the row's default";
  }
  // The same comparison through the typed readers the engine itself uses, which would also catch a
  // value that is equal as JSON at first sight but kept under a name no reader asks for.
  for (const auto& key : common::declared_setting_keys()) {
    if (key.own != &common::ENGINE_OWN_SETTINGS()) continue;
    EXPECT_EQ(key.read(is.view()), key.read(was.view())) << key.name;
  }

  // A buy 10.5 pips up: the ladder's first step (5% at 10 pips) acts on both.
  auto ladder = [](const OrderedJson& settings) {
    trading::PositionManager pm(common::make_settings(nlohmann::json(settings)), 10000);
    trading::OpenPosition buy;
    buy.ticket = 4242, buy.symbol = "EURUSD", buy.type = "BUY", buy.volume = 1.0;
    buy.entry = 1.1, buy.current = 1.1 + 10.5 * 0.0001, buy.pnl = 105.0;
    buy.time = common::now() - std::chrono::hours(1);
    std::string partials;
    for (const auto& change : pm.manage_position(buy, buy.current).changes)
      if (change.action == trading::PositionActionType::CLOSE_PARTIAL) partials += change.reason + ";";
    return partials;
  };
  EXPECT_EQ(ladder(after), ladder(before));
  // Needed beside the comparison above, which would also hold if neither run closed anything.
  EXPECT_EQ(ladder(before), "Smart partial at 10p (close 5%);");
}

TEST_F(SettingsViews, AnAnalyzerThatCannotOpenSaysSoWhileAnEngineRuns) {
  // With an engine the balance is asked on a worker, so the analyzer opens
  // after the click has returned; its failure must still reach the user.
  set_settings_analyzer_opener([](QWidget*, const OrderedJson&, double, AnalyzerApply) {
    throw std::runtime_error("no tier for this balance");
  });
  FakeEngine& engine = make_engine();
  engine.connected = true;
  engine.balance = 10000.0;
  make_page();
  page->_open_analyzer();
  ASSERT_TRUE(wait_until([&] { return !messages.empty(); }));
  EXPECT_EQ(messages, std::vector<std::string>{"Error: Could not open analyzer: no tier for this balance"});

  // The same from the picker's Global Settings.
  messages.clear();
  // The old window has to be gone before another is built, and page would otherwise point at a
  // destroyed widget. The accounts are seeded in between because the new account manager is
  // created in make_page().
  page = nullptr;
  window.reset();
  WorkerPool::instance().reopen();
  seed_accounts(2);
  make_page();
  page->_open_analyzer();
  ASSERT_TRUE(page->picker);
  page->picker->findChild<QPushButton*>(QStringLiteral("analyze_global"))->click();
  ASSERT_TRUE(wait_until([&] { return !messages.empty(); }));
  EXPECT_EQ(messages, std::vector<std::string>{"Error: Could not open analyzer: no tier for this balance"});
}

// Nothing tells the account's size (no bot, no account, no terminal to ask):
// the analyzer does not grade the settings for an account size it invents.
TEST_F(SettingsViews, TheAnalyzerWithoutAKnownBalanceSaysSoAndGradesNothing) {
  int opened = 0;
  set_settings_analyzer_opener([&](QWidget*, const OrderedJson&, double, AnalyzerApply) { ++opened; });
  mt5::set_terminal(nullptr);
  make_page();
  page->_open_analyzer();
  // Waits for either outcome, so an analyzer that does open ends the wait at once and then fails
  // the checks below, instead of running into the time limit.
  ASSERT_TRUE(wait_until([&] { return !messages.empty() || opened > 0; }));
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front().rfind("Settings Analyzer: The account balance is not known yet.", 0), 0u) << messages.front();
  EXPECT_EQ(opened, 0);
}

TEST_F(SettingsViews, TheAnalyzerGetsTheRightSettingsAndBalanceAndItsWriteBacksAreChecked) {
  struct Opened {
    OrderedJson settings;
    double balance;
    AnalyzerApply apply;
  };
  std::vector<Opened> opened;
  // Keeps what the page hands over, including the callback, so the test can write results back
  // later as an analyzer would.
  set_settings_analyzer_opener([&](QWidget*, const OrderedJson& s, double b, AnalyzerApply a) {
    opened.push_back({s, b, std::move(a)});
  });
  save_config(OrderedJson::parse(R"({"trading": {"risk_per_trade": 1.0, "ml_confidence_threshold": 65}})"));

  // One account with no current equity: its initial equity is the balance.
  seed_accounts(1, 0, 5000);
  make_page();
  page->_open_analyzer();
  ASSERT_TRUE(wait_until([&] { return opened.size() == 1; }));
  EXPECT_EQ(opened[0].balance, 5000);
  EXPECT_EQ(opened[0].settings["ml_confidence_threshold"], 65);
  const std::size_t told = messages.size();
  // Just two keys are applied, and the rest of the section must stay as stored: the write-back is
  // merged into it and does not replace it.
  opened[0].apply(OrderedJson{{"risk_per_trade", 0.5}, {"max_positions", 2}});
  EXPECT_EQ(trading_on_disk()["risk_per_trade"], 0.5);
  EXPECT_EQ(trading_on_disk()["ml_confidence_threshold"], 65) << "keys the record lacks stay";
  EXPECT_EQ(page->max_positions->currentText(), "2") << "the page shows the applied values";
  EXPECT_EQ(messages.size(), told) << "the analyzer says it worked, once; the page adds nothing";

  // Two accounts: the picker; one account's analysis and write-back.
  page = nullptr;
  window.reset();
  WorkerPool::instance().reopen();
  seed_accounts(2, 12345.6, 5000);
  make_page();
  page->_open_analyzer();
  ASSERT_TRUE(page->picker);
  const auto buttons = page->picker->findChildren<QPushButton*>(QStringLiteral("analyze_account"));
  ASSERT_EQ(buttons.size(), 2);
  // The button shows the equity rounded to whole dollars, 12345.6 as 12,346, while the analyzer is
  // given the exact number, as the balance check below shows.
  EXPECT_EQ(buttons[0]->text(), "🏦 Broker1 #5001 — $12,346");
  buttons[1]->click();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[1].balance, 12345.6);
  // Worked out from the account and not taken from the global section, which has 0.5 by now: the
  // limit of 3.0 halved is 1.5. The confidence threshold, which the account does not have, still
  // comes from the global section.
  EXPECT_EQ(opened[1].settings["risk_per_trade"], 1.5) << "half the account's daily loss limit";
  EXPECT_EQ(opened[1].settings["max_daily_loss"], 3.0);
  EXPECT_EQ(opened[1].settings["ml_confidence_threshold"], 65);
  // The first value is valid and the second is not. All of them have to be checked before one is
  // stored, or the daily loss limit would already be 2.0 when the exception is thrown.
  EXPECT_THROW(opened[1].apply(OrderedJson{{"max_daily_loss", 2.0}, {"max_positions", "lots"}}), std::invalid_argument);
  auto account = window->multi_account_manager->get_account_status("ACC_002");
  {
    // The account is shared with the manager, which may change it on another thread, so its fields
    // are read while holding the manager's lock. The inner block releases it before apply() is
    // called again.
    std::scoped_lock hold(window->multi_account_manager->lock());
    EXPECT_EQ(account->max_daily_loss_pct, 3.0) << "a refused write-back changes nothing";
  }
  // The risk of 9 is there to show where it does not go: the account takes the loss limit and the
  // position count, and the global section keeps its 0.5.
  opened[1].apply(OrderedJson{{"max_daily_loss", 2.0}, {"max_positions", 3}, {"risk_per_trade", 9}});
  {
    std::scoped_lock hold(window->multi_account_manager->lock());
    EXPECT_EQ(account->max_daily_loss_pct, 2.0);
    EXPECT_EQ(account->max_positions, 3);
  }
  EXPECT_EQ(trading_on_disk()["risk_per_trade"], 0.5)
      << "an account's analysis never writes the global section (0.5 is the earlier global apply)";
}

}  // namespace

// The settings analyzer dialog on the offscreen platform: what it shows,
// apply, and export and import with files that carry credentials and bad
// values.
#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>

#include "app/gui/dialogs/settings_analyzer_ui.h"
#include "app/gui/model/settings_analyzer.h"
#include "app/gui/model/trading_section.h"
#include "app/gui/shell/constants.h"
#include "app/trading/positions/position_manager.h"
#include "gui_test_support.h"

using namespace corvantis;
using namespace corvantis::gui;
namespace gt = corvantis::gui::testing;
namespace fs = std::filesystem;
using common::OrderedJson;

namespace {

OrderedJson J(const char* text) { return OrderedJson::parse(text); }

// A missing label yields a placeholder with its name, not a null dereference, so the comparison
// fails with a message that says which label was not found.
std::string text_of(QWidget* root, const char* name) {
  auto* l = root->findChild<QLabel*>(QString::fromLatin1(name));
  return l ? l->text().toStdString() : "<missing " + std::string(name) + ">";
}

// What the dialog asked and told, with scripted answers.
struct Script {
  std::vector<std::string> told;   // "title: text"
  std::vector<std::string> asked;  // "title: text"
  // The reply to yes/no questions. It starts as yes, so a test that wants a refusal must set it to
  // false first.
  bool answer = true;
  // Index into the options the export chooser offers; nullopt stands for a chooser closed without
  // a choice.
  std::optional<int> choice = 0;
  QStringList offered;
  // An empty path, here or in open_from, stands for a file dialog that was cancelled.
  QString save_to;
  QString open_from;
  QString initial_name;

  // The lambdas capture this, so the Script must outlive the dialog and stay at the same address.
  // Assigning a fresh value to it, as one test does, keeps the address and changes just the
  // recorded text and the answers.
  void attach(SettingsAnalyzerDialog& d) {
    d.prompts.ask_yes_no = [this](QWidget*, const QString& t, const QString& x) {
      asked.push_back((t + ": " + x).toStdString());
      return answer;
    };
    d.prompts.tell = [this](QWidget*, QMessageBox::Icon, const QString& t, const QString& x) {
      told.push_back((t + ": " + x).toStdString());
    };
    d.prompts.save_path = [this](QWidget*, const QString& initial) {
      initial_name = initial;
      return save_to;
    };
    d.prompts.open_path = [this](QWidget*) { return open_from; };
    d.prompts.choose_export = [this](QWidget*, const QStringList& options) {
      offered = options;
      return choice;
    };
  }
};

// Owns the scripted prompts and a scratch directory. Dialogs are created without a parent, so
// those a test leaves open are deleted in TearDown, while the script their prompts point to still
// exists.
class AnalyzerDialogTest : public gt::GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    // The process id keeps test processes that run side by side out of each other's files. An
    // earlier run may have had the same id, so leftovers are removed before the directory is
    // created.
    dir = fs::path(CORVANTIS_TEST_TMP) / ("analyzer-dialog-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    // topLevelWidgets returns a list by value, so deleting dialogs inside the loop does not
    // disturb the iteration. This happens before the base class tears down and before the script
    // member is destroyed.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (qobject_cast<SettingsAnalyzerDialog*>(w)) delete w;
    fs::remove_all(dir);
    GuiTest::TearDown();
  }
  // The prompts are replaced after construction, so the script sees what is asked or told from
  // then on, not during the constructor. The result is a raw pointer; a test in which the dialog
  // may close holds it in a QPointer to notice the deletion.
  SettingsAnalyzerDialog* open(const OrderedJson& settings, double balance,
                               SettingsAnalyzerDialog::ApplyCallback cb = {}) {
    auto* d = new SettingsAnalyzerDialog(nullptr, settings, balance, std::move(cb));
    script.attach(*d);
    return d;
  }
  // QPointer turns null when the object is destroyed, so this checks for deletion and not just for
  // a hidden window. The deletion may need the event loop, hence a wait of up to two seconds
  // instead of a direct check.
  static bool closed(const QPointer<SettingsAnalyzerDialog>& d) {
    return gt::wait_until([&] { return d.isNull(); }, 2000);
  }

  Script script;
  fs::path dir;
};

}  // namespace

TEST_F(AnalyzerDialogTest, HealthReportIssuesAndKeySettings) {
  // The regime step (on by default) would add its note.
  auto* clean = open(J(R"({"enable_market_regime": false})"), 10000);
  EXPECT_TRUE(clean->isVisible());
  EXPECT_LE(clean->height(), 700) << "opens at the height it asks for";
  EXPECT_EQ(clean->windowModality(), Qt::ApplicationModal);
  EXPECT_EQ(clean->windowTitle(), QStringLiteral("\u2699\uFE0F Settings Analyzer & Optimizer"));
  EXPECT_EQ(text_of(clean, "apply_info"), "\u2728 One-Click Optimization for MEDIUM Account");
  // rfind with position 0 can match at the start alone, which makes it a prefix test. The text
  // ends in the generation time, so the comparison stops after the first two digits of the year.
  EXPECT_EQ(text_of(clean, "account_info").rfind("Account: $10,000.00 (Medium) | Generated: 20", 0), 0u);
  EXPECT_EQ(text_of(clean, "score_label"), "100/100");
  EXPECT_EQ(text_of(clean, "score_status"), "Status: Excellent");
  EXPECT_TRUE(clean->findChild<QLabel*>(QStringLiteral("score_label"))->styleSheet().contains("#10B981"));
  EXPECT_EQ(text_of(clean, "issues_label"), "\u274C 0 Errors | \u26A0\uFE0F 0 Warnings | \u2139\uFE0F 0 Infos");
  EXPECT_EQ(text_of(clean, "no_issues"), "\u2705 No issues detected!");
  EXPECT_EQ(clean->findChild<QScrollArea*>(QStringLiteral("scroll_frame")), nullptr);
  std::vector<std::string> recommended;
  for (auto* l : clean->findChildren<QLabel*>(QStringLiteral("recommended_value"))) recommended.push_back(l->text().toStdString());
  EXPECT_EQ(recommended, (std::vector<std::string>{"1.5%", "5 concurrent", "0.05 lots", "0.30 lots", "$187.50", "6 pips", "55%"}));
  // The settings passed in hold none of the seven recommended values, so there is nothing current
  // to set against them.
  EXPECT_TRUE(clean->findChildren<QLabel*>(QStringLiteral("current_value")).isEmpty());

  // Five values each trip one rule: the breaker is off, risk is 3, daily trades are 31, the
  // take-profit multiplier 1.5 is below the stop multiplier 2.0, and hard_stop_usd is present. The
  // market regime is switched off again so that its note does not join the list.
  auto* flawed = open(J(R"({"circuit_breaker_enabled": false, "risk_per_trade": 3, "max_trades_per_day": 31,
                            "sl_atr_multiplier": 2.0, "tp_atr_multiplier": 1.5, "hard_stop_usd": 5,
                            "enable_market_regime": false})"),
                      10000);
  std::vector<std::string> titles;
  for (auto* l : flawed->findChildren<QLabel*>(QStringLiteral("issue_title"))) titles.push_back(l->text().toStdString());
  // The critical issue comes first although hard_stop_usd stands near the end of the input, so the
  // order is not that of the settings.
  EXPECT_EQ(titles, (std::vector<std::string>{"\U0001F534 CRITICAL: Legacy hard_stop_usd field found - Remove immediately",
                                              "Risk Per Trade Too High", "High Daily Trade Limit",
                                              "TP ATR Less Than SL ATR", "Circuit Breaker Disabled"}));
  EXPECT_EQ(text_of(flawed, "score_status"), "Status: Fair");  // 100 - 20 - 4 x 5
  EXPECT_TRUE(flawed->findChild<QLabel*>(QStringLiteral("score_status"))->styleSheet().contains("#F59E0B"));
  std::vector<std::string> changed;
  for (auto* l : flawed->findChildren<QLabel*>(QStringLiteral("current_value"))) changed.push_back(l->text().toStdString());
  // Of the flawed settings just risk_per_trade gets a current value label, with 3 shown as 3.0%
  // against the recommended 1.5%. The other flawed keys appear as issues without such a label.
  EXPECT_EQ(changed, std::vector<std::string>{"3.0%"});
}

// What the analyzer and the Risk tab say the confidence scaling does is what
// the position manager does with a signal's confidence: its hard stop, not
// the lot size, by band.
TEST(ConfidenceScalingText, SaysWhatTheHardStopDoes) {
  const std::string text = model::SettingsAnalyzer().get_recommended_settings(10000).rationale.at("confidence_scaling");
  EXPECT_EQ(text, model::CONFIDENCE_SCALING_TEXT);
  // Each row ties a confidence inside a band to the factor on the stop and to the words the text
  // must contain. With a base of 100, confidence 0.60 must give 150 and 0.90 must give 90. The
  // samples lie inside the bands, so the exact edges are not pinned here.
  const struct {
    double confidence, factor;
    const char* said;
  } bands[] = {{0.50, 0.5, "half below 55%"},
               {0.60, 1.5, "1.5x the room at 55-65%"},
               {0.70, 1.2, "1.2x at 65-75%"},
               {0.80, 1.0, "1x at 75-85%"},
               {0.90, 0.9, "0.9x from 85%"}};
  for (const auto& b : bands) {
    EXPECT_DOUBLE_EQ(trading::calculate_confidence_scaled_hardstop(100.0, b.confidence, std::nullopt, true),
                     100.0 * b.factor)
        << b.confidence;
    EXPECT_NE(text.find(b.said), std::string::npos) << b.said;
  }
  EXPECT_NE(text.find("hard dollar stop"), std::string::npos);
}

TEST_F(AnalyzerDialogTest, ABalanceOfZeroOpensNothing) {
  // A constructor that throws must leave no window behind. The top-level widgets are counted
  // before the attempts and again after the event loop has run, so that pending deletions have had
  // their turn.
  const auto before = QApplication::topLevelWidgets().size();
  EXPECT_THROW(SettingsAnalyzerDialog(nullptr, J("{}"), 0), std::invalid_argument);
  // A text where a number belongs throws the same exception type as a zero balance, although this
  // balance is valid.
  EXPECT_THROW(SettingsAnalyzerDialog(nullptr, J(R"({"max_positions": "many"})"), 1000), std::invalid_argument);
  gt::pump(20);
  EXPECT_EQ(QApplication::topLevelWidgets().size(), before);
}

TEST_F(AnalyzerDialogTest, ApplyHandsTheRecommendationToTheCaller) {
  // Without a callback the click is answered with a message before the confirmation question is
  // reached, so nothing is asked and the dialog stays open.
  QPointer<SettingsAnalyzerDialog> without = open(J("{}"), 1000);
  without->findChild<QPushButton*>(QStringLiteral("apply_btn"))->click();
  EXPECT_EQ(script.told, std::vector<std::string>{"No Callback: Settings apply callback not configured"});
  EXPECT_TRUE(script.asked.empty());
  EXPECT_FALSE(without.isNull());

  std::vector<OrderedJson> applied;
  bool fail = true;
  // The callback records its argument before it throws, so the size of applied counts attempts,
  // including failed ones. It captures locals by reference, which is why they are declared before
  // the dialog.
  QPointer<SettingsAnalyzerDialog> d = open(J("{}"), 1000, [&](const OrderedJson& s) {
    applied.push_back(s);
    if (fail) throw std::runtime_error("config.json is read-only");
  });
  // Clears what the first dialog recorded, so the checks below see the second dialog's prompts.
  script = {};
  script.attach(*d);
  script.answer = false;
  d->_apply_recommendations();
  EXPECT_TRUE(applied.empty());
  EXPECT_EQ(script.asked.back(), "Apply Recommendations: Apply all recommended settings? Current settings will be overwritten.");

  script.answer = true;
  d->_apply_recommendations();
  ASSERT_EQ(applied.size(), 1u);
  // A balance of 1000 falls in the mini tier, and the callback gets that tier's table unchanged.
  EXPECT_EQ(applied[0], model::SettingsAnalyzer::TIER_RECOMMENDATIONS().at("mini"));
  EXPECT_EQ(script.told.back(), "Error: Failed to apply settings: config.json is read-only");
  // A failed apply reports the exception's text and keeps the dialog open, so the same dialog can
  // try again below.
  EXPECT_FALSE(d.isNull());

  fail = false;
  d->_apply_recommendations();
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(applied[1], applied[0]);
  EXPECT_EQ(script.told.back(), "Success: Recommended settings applied successfully!");
  // Success is the one outcome in this test that closes the dialog; a refusal and a failed apply
  // both leave it open.
  EXPECT_TRUE(closed(d));
}

TEST_F(AnalyzerDialogTest, ExportsCarryNoCredentialAndChooseAccountsById) {
  // Credentials are planted in several places: the telegram section, the single account, both
  // listed accounts and, further down, the dialog's own settings. The two accounts share a name,
  // so a lookup by name could not tell them apart.
  save_config(J(R"({
      "trading": {"risk_per_trade": 1.0, "max_positions": 4},
      "telegram": {"bot_token": "123456:SECRET-BOT", "chat_id": "998877"},
      "mt5_account": {"login": 7001001, "password": "pw-single", "server": "Srv-Single"},
      "accounts": [
        {"id": 1, "name": "Same", "login": 5001, "password": "pw-first", "server": "Srv-A", "overrides": {"max_positions": 2}},
        {"id": 2, "name": "Same", "login": 5002, "password": "pw-second", "server": "Srv-B", "overrides": {"max_positions": 3}}
      ]})"));
  auto* d = open(J(R"({"risk_per_trade": 1.0, "mt5_password": "pw-dialog", "mt5_login": 42})"), 100000);
  script.save_to = QString::fromStdString((dir / "global.json").string());
  d->_export_settings();
  // The position in this list is what the script's choice selects: 0 for the global settings, 1
  // and 2 for the accounts in config order, 3 for everything together.
  EXPECT_EQ(script.offered, (QStringList{QStringLiteral("Global Settings Only"), QStringLiteral("Account: Same"),
                                         QStringLiteral("Account: Same"), QStringLiteral("All Accounts + Global")}));
  // The tier for a balance of 100000 is big, and it goes into the suggested file name.
  EXPECT_EQ(script.initial_name, QStringLiteral("corvantis_settings_big.json"));
  EXPECT_EQ(script.told.back(), "Export Success: Settings exported to:\nglobal.json");
  const auto global = common::load_json_file(dir / "global.json").doc;
  // The global export takes the settings handed to the dialog, without the mt5 keys. The saved
  // config's max_positions of 4 does not appear, which shows that its trading section is not
  // merged in.
  EXPECT_EQ(global["settings"], J(R"({"risk_per_trade": 1.0})"));
  EXPECT_EQ(global["metadata"]["account_name"], "Global Settings");

  // The second of two accounts with one name exports the second account.
  script.choice = 2;
  script.save_to = QString::fromStdString((dir / "second.json").string());
  d->_export_settings();
  const auto second = common::load_json_file(dir / "second.json").doc;
  // The account's override of 3 wins over the 4 in the trading section; the first account would
  // have given 2.
  EXPECT_EQ(second["settings"]["max_positions"], 3);
  EXPECT_EQ(second["metadata"]["account_name"], "Same");

  script.choice = 3;
  script.save_to = QString::fromStdString((dir / "all.json").string());
  d->_export_settings();
  const std::string all = gt::read_text(dir / "all.json");
  EXPECT_NE(all.find("\"export_type\": \"multi_account\""), std::string::npos);
  for (const auto& file : {dir / "global.json", dir / "second.json", dir / "all.json"}) {
    const std::string content = gt::read_text(file);
    // The whole file text is searched, so a leak into metadata would show as well as one into
    // settings. The short prefixes cover several planted values at once: "pw-" matches the four
    // passwords and "Srv-" the three servers.
    for (const char* secret : {"pw-", "SECRET-BOT", "998877", "7001001", "5001", "5002", "Srv-", "secret_store"})
      EXPECT_EQ(content.find(secret), std::string::npos) << file << " holds " << secret;
  }

  // Closing the chooser or the save dialog writes nothing and says nothing.
  const auto told = script.told.size();
  script.choice = std::nullopt;
  d->_export_settings();
  script.choice = 0;
  script.save_to.clear();
  d->_export_settings();
  EXPECT_EQ(script.told.size(), told);

  // A directory at the chosen path makes the write fail. Just the start of the message is
  // compared, since the rest depends on the error.
  fs::create_directories(dir / "blocked");
  script.save_to = QString::fromStdString((dir / "blocked").string());
  d->_export_settings();
  EXPECT_EQ(script.told.back().rfind("Export Error: Failed to export settings: ", 0), 0u) << script.told.back();
}

// An account of a fresh install (no trading section: the trading
// configuration file's defaults stand in) exported and read back: every
// setting comes back, none is refused, and the pairs travel too.
TEST_F(AnalyzerDialogTest, AnAccountExportReadsBackWithoutRefusals) {
  save_config(J(R"({"accounts": [
      {"id": 1, "name": "First", "login": 5001, "password": "pw-first", "server": "Srv-A"},
      {"id": 2, "name": "Second", "login": 5002, "password": "pw-second", "server": "Srv-B", "overrides": {"max_positions": 3}}]})"));
  auto* d = open(J("{}"), 10000);
  // Index 1 is the first account, which has no overrides, so its exported values come from the
  // defaults alone.
  script.choice = 1;
  script.save_to = QString::fromStdString((dir / "first.json").string());
  d->_export_settings();
  const auto doc = common::load_json_file(dir / "first.json").doc;
  ASSERT_TRUE(doc["settings"].is_object());
  // More than 40 keys shows that the defaults were written out in full, although the config holds
  // no trading value for this account.
  EXPECT_GT(doc["settings"].size(), 40u);
  EXPECT_EQ(doc["settings"]["symbols"], OrderedJson(model::DEFAULT_SYMBOLS()));
  const auto imported = model::SettingsExporter::import_settings(doc);
  for (const auto& issue : imported.validation_issues)
    EXPECT_EQ(issue.title.rfind("Setting left out", 0), std::string::npos) << issue.title << ": " << issue.message;
  // The export writes the risk as risk_percent and the import returns it as risk_per_trade, so the
  // same value is compared under two names.
  EXPECT_EQ(imported.settings["risk_per_trade"], doc["settings"]["risk_percent"]) << "under the name the page keeps";
  EXPECT_EQ(imported.settings["symbols"], doc["settings"]["symbols"]);
}

TEST_F(AnalyzerDialogTest, ImportShowsWhatWouldChangeAndAppliesOnlyCheckedSettings) {
  const fs::path file = dir / "incoming.json";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the import reads it. The content mixes settings to keep with ones to refuse: two
  // credentials, a lot size above the limit of 100 and a text where true or false belongs.
  std::ofstream(file) << R"({
    "metadata": {"version": "1.0", "account_tier": "small", "account_balance": 2500,
                 "health_score": {"score": 95, "status": "Excellent"}},
    "settings": {"risk_per_trade": 3.5, "max_positions": 3, "mt5_password": "hunter2", "mt5_login": 5001,
                 "max_lot_size": 500, "enable_trailing": "yes", "symbols": ["EURUSD"], "min_lot_size": 0.05}})";
  std::vector<OrderedJson> applied;
  QPointer<SettingsAnalyzerDialog> d =
      open(J(R"({"risk_per_trade": 1.0, "max_positions": 5})"), 10000, [&](const OrderedJson& s) { applied.push_back(s); });
  script.open_from = QString::fromStdString(file.string());
  // Answering no first lets the preview be inspected and shows that looking at it applies nothing.
  script.answer = false;
  d->_import_settings();
  ASSERT_EQ(script.asked.size(), 1u);
  const std::string& preview = script.asked[0];
  // The first "Import Settings: " is the prompt's title, which the script puts before the text.
  // Tier, balance and health come from the file, while the current balance is the one given to the
  // dialog.
  EXPECT_EQ(preview.rfind("Import Settings: Import Settings File\n\nAccount Information:\n  Tier: Small\n"
                          "  Balance: $2,500.00\n  Health: Excellent\n\nCurrent Balance: $10,000.00\n\nIssues Detected:\n",
                          0),
            0u)
      << preview;
  for (const char* line :
       {"  \u26A0\uFE0F Risk Per Trade Too High\n",
        "  \u26A0\uFE0F Setting left out: mt5_password holds account credentials, which an import never sets\n",
        "  \u26A0\uFE0F Setting left out: max_lot_size must lie between 0.01 and 100\n",
        "  \u26A0\uFE0F Setting left out: enable_trailing must be true or false\n",
        "  \u26A0\uFE0F Risk % changing from 1.0 to 3.5 (250% change)\n"})
    EXPECT_NE(preview.find(line), std::string::npos) << line;
  // The preview names the refused password setting but must not show its value.
  EXPECT_EQ(preview.find("hunter2"), std::string::npos);
  EXPECT_EQ(preview.find("Setting left out: symbols"), std::string::npos) << "the pairs are a setting";
  EXPECT_TRUE(applied.empty());

  script.answer = true;
  d->_import_settings();
  ASSERT_EQ(applied.size(), 1u);
  // Four of the eight settings survive. Both mt5 keys, max_lot_size and enable_trailing are
  // missing rather than replaced by defaults.
  EXPECT_EQ(applied[0], J(R"({"risk_per_trade": 3.5, "max_positions": 3, "symbols": ["EURUSD"], "min_lot_size": 0.05})"))
      << "the pairs come in with the settings";
  EXPECT_EQ(script.told.back(), "Success: Settings imported successfully!");
  EXPECT_TRUE(closed(d));
}

TEST_F(AnalyzerDialogTest, ImportFailuresAndFilesWithoutSettings) {
  auto* d = open(J("{}"), 10000);  // no callback: yes does nothing
  const fs::path broken = dir / "broken.json";
  // The object is cut off after a key, so parsing fails. The user gets a fixed sentence for this
  // case.
  std::ofstream(broken) << "{\"metadata\": ";
  script.open_from = QString::fromStdString(broken.string());
  d->_import_settings();
  EXPECT_EQ(script.told.back(), "Import Error: Invalid settings file. Must be valid JSON.") << "not the parser's words";

  const fs::path odd = dir / "odd.json";
  // This is valid JSON with a number where the tier's name belongs, so it passes the parser and
  // fails on the content. Here the message gives the specific reason.
  std::ofstream(odd) << R"({"metadata": {"account_tier": 7}, "settings": {}})";
  script.open_from = QString::fromStdString(odd.string());
  d->_import_settings();
  EXPECT_EQ(script.told.back(), "Import Error: Failed to load settings file: the file's account tier is not a text");

  // An all-accounts file imports as empty settings: nothing to ask about.
  const fs::path all = dir / "all.json";
  std::ofstream(all) << common::dump_json(model::make_multi_account_export(J(R"({"trading": {"max_positions": 4}})")));
  script.open_from = QString::fromStdString(all.string());
  // The count before the import shows that no confirmation was requested. The script would have
  // answered yes, so an unwanted question would otherwise go unnoticed.
  const auto asked = script.asked.size();
  d->_import_settings();
  EXPECT_EQ(script.told.back(),
            "Import Settings: Nothing was imported: the file holds no settings. Your settings stay as they are.");
  EXPECT_EQ(script.asked.size(), asked);
  EXPECT_TRUE(d->isVisible());

  // An empty path means the open dialog was cancelled, which must not produce a message.
  script.open_from.clear();
  const auto told = script.told.size();
  d->_import_settings();
  EXPECT_EQ(script.told.size(), told);
}

TEST_F(AnalyzerDialogTest, AnImportThatNestsTooDeepOrCannotBeStoredIsReportedAndClaimsNothing) {
  std::vector<OrderedJson> applied;
  bool refuse = false;
  QPointer<SettingsAnalyzerDialog> d = open(J("{}"), 10000, [&](const OrderedJson& s) {
    applied.push_back(s);
    if (refuse) throw std::runtime_error("config.json is read-only");
  });
  const fs::path deep = dir / "deep.json";
  // The brackets balance, so the text is well-formed JSON and the refusal comes from the depth
  // limit of 256 rather than from a syntax error. A nesting of 100000 could exhaust the stack of a
  // recursive reader.
  std::ofstream(deep) << R"({"settings": )" << std::string(100000, '[') << std::string(100000, ']') << "}";
  script.open_from = QString::fromStdString(deep.string());
  d->_import_settings();
  EXPECT_EQ(script.told.back(),
            "Import Error: Failed to load settings file: deep.json: JSON nested deeper than 256 levels; no such file is ours");
  EXPECT_TRUE(script.asked.empty());

  const fs::path good = dir / "good.json";
  std::ofstream(good) << R"({"metadata": {"account_tier": "small"}, "settings": {"max_positions": 3}})";
  script.open_from = QString::fromStdString(good.string());
  // The script still answers yes, so the import gets as far as the callback, which records the
  // settings and then throws. One entry in applied therefore means one attempt, not one success.
  refuse = true;
  d->_import_settings();
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(script.told.back(), "Import Error: Failed to apply imported settings: config.json is read-only");
  // Checks the whole record and not just the last message, so a success claimed before the error
  // would be caught too.
  for (const auto& told : script.told) EXPECT_EQ(told.find("Success"), std::string::npos) << told;
  // Running the event loop gives a pending deletion the chance to happen; without it the next
  // check could pass on a dialog that is about to vanish.
  gt::pump(20);
  EXPECT_FALSE(d.isNull()) << "the dialog stays open for another try";
}

TEST_F(AnalyzerDialogTest, ExportImportPanelCallsItsCallbacks) {
  int exports = 0, imports = 0;
  // The counters are declared before the panel, so they outlive the callbacks that refer to them.
  // One export click against two import clicks makes swapped buttons show up as wrong counts.
  SettingsExportImportPanel panel(nullptr, [&] { ++exports; }, [&] { ++imports; });
  panel.findChild<QPushButton*>(QStringLiteral("export_btn"))->click();
  panel.findChild<QPushButton*>(QStringLiteral("import_btn"))->click();
  panel.findChild<QPushButton*>(QStringLiteral("import_btn"))->click();
  EXPECT_EQ(exports, 1);
  EXPECT_EQ(imports, 2);
  // Both callbacks are left at their defaults, and the click must still return without throwing.
  SettingsExportImportPanel bare(nullptr);
  bare.findChild<QPushButton*>(QStringLiteral("export_btn"))->click();  // nothing to call
}

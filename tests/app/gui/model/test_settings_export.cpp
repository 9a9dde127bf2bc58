// The settings export document, the checks of an import, and the
// all-accounts export without credentials.
#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "app/common/time.h"
#include "app/gui/model/settings_analyzer.h"

using namespace corvantis;
using gui::model::OrderedJson;
using gui::model::SettingsExporter;

namespace {

OrderedJson J(const char* text) { return OrderedJson::parse(text); }

// Tests here run on a clock held at 9:26:53 local time on 14 March 2025, so export dates can be
// compared as fixed text. The source is set through a free function and outlives the fixture, so
// TearDown has to clear it.
class SettingsExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<common::ManualTimeSource>(common::from_local({2025, 3, 14, 9, 26, 53, 0}));
    common::set_time_source(clock_);
  }
  void TearDown() override { common::set_time_source(nullptr); }

  std::shared_ptr<common::ManualTimeSource> clock_;
};

// Settings without "enable_market_regime" are graded at its default: on.
const char* const kRegimeNote = "performance/info: Market Regime Enabled";

// Joins category, severity and title into one line per issue and keeps their order. Comparing the
// whole vector thus also catches an extra, missing or moved issue. Message and current_value are
// not in the line and need checks of their own.
std::vector<std::string> issue_lines(const std::vector<gui::model::SettingsIssue>& issues) {
  std::vector<std::string> out;
  for (const auto& i : issues) out.push_back(i.category + "/" + i.severity + ": " + i.title);
  return out;
}

}  // namespace

TEST_F(SettingsExportTest, DocumentLayoutAndTiers) {
  // The balance goes in as an integer and has to stay one: 100000, not 100000.0. The score of 99
  // goes with the single info, the market regime note.
  const auto doc = SettingsExporter::export_settings(OrderedJson::object(), 100000);
  // The text is compared whole, so key order, the indent of two spaces and the missing final line
  // break are all part of the format.
  EXPECT_EQ(SettingsExporter::to_file_text(doc),
            "{\n"
            "  \"metadata\": {\n"
            "    \"version\": \"1.0\",\n"
            "    \"export_date\": \"2025-03-14T09:26:53\",\n"
            "    \"account_tier\": \"big\",\n"
            "    \"account_balance\": 100000,\n"
            "    \"account_name\": \"\",\n"
            "    \"health_score\": {\n"
            "      \"score\": 99,\n"
            "      \"errors\": 0,\n"
            "      \"warnings\": 0,\n"
            "      \"infos\": 1,\n"
            "      \"is_healthy\": true,\n"
            "      \"status\": \"Excellent\"\n"
            "    }\n"
            "  },\n"
            "  \"settings\": {}\n"
            "}");

  // A tier starts at its lower bound: 499.99 is still micro, 500 is already mini.
  EXPECT_EQ(SettingsExporter::export_settings(J("{}"), 499.99, "A")["metadata"]["account_tier"], "micro");
  EXPECT_EQ(SettingsExporter::export_settings(J("{}"), 500, "A")["metadata"]["account_tier"], "mini");
  const auto real = SettingsExporter::export_settings(J("{}"), 2500.5, "Global Settings");
  EXPECT_TRUE(real["metadata"]["account_balance"].is_number_float());
  EXPECT_EQ(real["metadata"]["account_name"], "Global Settings");
  EXPECT_EQ(real["metadata"]["health_score"]["status"], "Excellent");

  // The fraction shows up only when there is one: at a full second the date ends in :53, after
  // 123456 microseconds in :53.123456.
  clock_->advance(std::chrono::microseconds(123456));
  EXPECT_EQ(SettingsExporter::export_settings(J("{}"), 500)["metadata"]["export_date"], "2025-03-14T09:26:53.123456");
  // A balance has to be a number above zero. The text "1000" is refused as well, not converted.
  for (const OrderedJson& bad : {OrderedJson(0), OrderedJson(-5), OrderedJson("1000")})
    EXPECT_THROW(SettingsExporter::export_settings(J("{}"), bad), std::invalid_argument) << bad.dump();
}

TEST_F(SettingsExportTest, CredentialsStayOutOfTheFileAndTheCallersSettingsStayWhole) {
  // The account entries stand between ordinary settings, so the comparison below also covers what
  // follows a removed entry. The raw string leaves the Unicode escapes to the JSON parser, so the
  // note in memory holds the real characters.
  const OrderedJson settings = J(R"({"risk_per_trade": 1.0, "mt5_account": {"login": 5551234}, "mt5_login": 5551234,
      "mt5_password": "hunter2", "mt5_server": "Broker-Live", "telegram_token": "123:ABC", "note": "Z\u00fcrich \ud83d\ude80",
      "max_positions": 4})");
  const OrderedJson before = settings;
  const auto doc = SettingsExporter::export_settings(settings, 10000, "Global Settings");
  EXPECT_EQ(settings, before);
  EXPECT_EQ(doc["settings"], J(R"({"risk_per_trade": 1.0, "note": "Z\u00fcrich \ud83d\ude80", "max_positions": 4})"));
  const std::string text = SettingsExporter::to_file_text(doc);
  for (const char* secret : {"hunter2", "5551234", "Broker-Live", "123:ABC"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  // Here the raw string means the escapes literally: backslash, u and four hex digits in lower
  // case have to stand in the file.
  EXPECT_NE(text.find(R"("note": "Z\u00fcrich \ud83d\ude80")"), std::string::npos);
  // The loop variable must be unsigned. Where plain char is signed, a byte above 127 would be
  // negative, compare as less than 128 and pass.
  for (unsigned char c : text) EXPECT_LT(c, 128);
}

TEST_F(SettingsExportTest, ImportValidatesAtTheFilesBalance) {
  const auto empty = SettingsExporter::import_settings(J("{}"));
  EXPECT_EQ(empty.settings, J("{}"));
  EXPECT_EQ(empty.metadata, J("{}"));
  // Empty settings at 100000: the defaults, whose regime step is on.
  EXPECT_EQ(issue_lines(empty.validation_issues), std::vector<std::string>{kRegimeNote});

  // 0.31 lots is too much for the small tier (2500), not for 10000.
  const auto small = SettingsExporter::import_settings(
      J(R"({"metadata": {"version": "2.0", "account_balance": 2500}, "settings": {"max_lot_size": 0.31}})"));
  EXPECT_EQ(issue_lines(small.validation_issues),
            (std::vector<std::string>{"lot_size/warning: Max Lot Size High Risk for Account", kRegimeNote}));
  const auto medium = SettingsExporter::import_settings(
      J(R"({"metadata": {"account_balance": 10000}, "settings": {"max_lot_size": 0.31}})"));
  EXPECT_EQ(issue_lines(medium.validation_issues), std::vector<std::string>{kRegimeNote});

  // A document of the wrong shape or with an unusable balance fails as a whole. A single bad
  // setting does not: it is left out and reported as an issue, as a later test shows. A missing
  // balance is no error either and counts as 100000.
  for (const char* bad : {R"([1])", R"({"metadata": "x"})", R"({"settings": [1, 2]})",
                          R"({"metadata": {"account_balance": "1000"}})", R"({"metadata": {"account_balance": 0}})",
                          R"({"metadata": {"account_balance": -10}})"})
    EXPECT_THROW(SettingsExporter::import_settings(J(bad)), std::invalid_argument) << bad;
}

TEST_F(SettingsExportTest, RoundTripGivesTheSameSettings) {
  // The values have to pass the import's own checks as well; one refused entry would be left out
  // and break the equality below. The key with a dot in it and the nested object are part of the
  // trip.
  const OrderedJson settings = J(R"({"trading_mode": "hybrid", "risk_per_trade": 1.5, "max_positions": 4,
      "enable_trailing": true, "trailing_start": 8, "maturation_level": "PATIENT", "pip_stop_0.10": 8,
      "hardstop_settings": {"enable_dynamic_hardstop": true, "scale_with_account": true, "hardstop_percent": 0.05}})");
  const auto doc = SettingsExporter::export_settings(settings, 10000, "Global Settings");
  const auto back = SettingsExporter::import_settings(OrderedJson::parse(SettingsExporter::to_file_text(doc)));
  EXPECT_EQ(back.settings, settings);
  EXPECT_EQ(back.metadata["account_tier"], "medium");
  EXPECT_EQ(issue_lines(back.validation_issues), std::vector<std::string>{kRegimeNote});
}

TEST_F(SettingsExportTest, ImportLeavesOutCredentialsUnknownKeysAndBadValues) {
  const auto imported = SettingsExporter::import_settings(J(R"({
      "metadata": {"account_balance": 10000},
      "settings": {
        "risk_per_trade": 1.0,
        "mt5_password": "hunter2",
        "mt5_account": {"login": 1, "password": "hunter2"},
        "api_token": "hunter2",
        "symbols": ["GBPUSD"],
        "max_positions": "5",
        "max_trades_per_day": 5.5,
        "failure_threshold": 5.0,
        "max_lot_size": 250,
        "risk_per_trade_x": 1,
        "enable_trailing": 1,
        "close_friday": false,
        "maturation_level": "EXTREME",
        "trading_mode": "basic",
        "hardstop_settings": {"hardstop_percent": 0.05, "run": "rm -rf"},
        "min_lot_size": 0.01,
        "bot_api_url": "https://bot-api.example",
        "telegram_api_url": "https://other.example",
        "api_server_url": "https://accounts.example"
      }})"));
  // Good settings survive between refused ones, in the file's order. Types are not converted: "5"
  // is no number and 1 is no true. In hardstop_settings the unknown entry run takes the whole
  // object with it, so hardstop_percent 0.05 goes too.
  EXPECT_EQ(imported.settings,
            J(R"({"risk_per_trade": 1.0, "failure_threshold": 5.0, "close_friday": false, "trading_mode": "basic",
                  "min_lot_size": 0.01})"));
  // The analyzer's note comes first, then the refusals in the order of the file. No lot_size line
  // appears for max_lot_size 250: the refused value is reported by the import only.
  EXPECT_EQ(issue_lines(imported.validation_issues),
            (std::vector<std::string>{
                kRegimeNote,
                // Each with its reason: the import's question lists only titles.
                "import/error: Setting left out: mt5_password holds account credentials, which an import never sets",
                "import/error: Setting left out: mt5_account holds account credentials, which an import never sets",
                "import/error: Setting left out: api_token holds account credentials, which an import never sets",
                "import/error: Setting left out: symbols may hold only the pairs the Settings page offers: EURUSD, "
                "USDJPY, AUDUSD, USDCAD, NZDUSD, EURJPY, GBPJPY",
                "import/error: Setting left out: max_positions must be a number",
                "import/error: Setting left out: max_trades_per_day must be a whole number",
                "import/error: Setting left out: max_lot_size must lie between 0.01 and 100",
                "import/error: Setting left out: risk_per_trade_x is not a trading setting of this program",
                "import/error: Setting left out: enable_trailing must be true or false",
                "import/error: Setting left out: maturation_level is not one of the known choices",
                "import/error: Setting left out: hardstop_settings holds an unknown entry 'run'",
                // Where the account key and the bot token go is never taken from a file.
                "import/error: Setting left out: bot_api_url is set only in the configuration file or the environment, "
                "never by an import",
                "import/error: Setting left out: api_server_url is set only in the configuration file or the environment, "
                "never by an import",
            }));
  // Two more fields could carry the refused value. Dumping current_value to text searches nested
  // objects as well, such as mt5_account with its inner password.
  for (const auto& i : imported.validation_issues) {
    EXPECT_EQ(i.message.find("hunter2"), std::string::npos) << i.title;
    EXPECT_EQ(i.current_value.dump().find("hunter2"), std::string::npos) << i.title;
  }
  // Index 7 is max_lot_size: the regime note is 0, the three credentials are 1 to 3, then come
  // symbols, max_positions and max_trades_per_day. A refusal added ahead of it in the file moves
  // the index.
  EXPECT_EQ(imported.validation_issues[7].message, "'max_lot_size' must lie between 0.01 and 100; the current value is kept.");
  // A refused value that is no credential stays in the issue, as the number it was.
  EXPECT_EQ(imported.validation_issues[7].current_value, 250);
}

TEST_F(SettingsExportTest, AllAccountsExportCarriesNoCredential) {
  // Credentials sit at several depths: in a section, in the single account, in the accounts list,
  // in an account's overrides and in an object within an array there. One password is a reference
  // to a secret store, others are plain text, and both forms have to go.
  const OrderedJson config = J(R"({
      "trading": {"risk_per_trade": 1.0, "mt5_password": "pw-trading", "telegram_token": "tok-trading"},
      "risk": {"risk_per_trade": 1.0, "max_positions": 5, "max_daily_loss": 3.0},
      "symbols": ["EURUSD", "GBPUSD"],
      "mt5_account": {"login": 7001001, "password": "pw-single", "server": "Srv-Single", "type": "live"},
      "accounts": [
        {"id": 1, "name": "Main", "login": 7002002, "password": {"secret_store": "mt5/Srv-A/7002002/password"},
         "server": "Srv-A", "type": "demo", "broker": "Pepperstone", "username": "trader-a",
         "overrides": {"risk_per_trade": 0.5, "api_key": "key-a", "nested": [{"password": "pw-deep"}]}},
        {"id": 2, "name": "Second", "password": "pw-b", "server": "Srv-B"}
      ],
      "telegram": {"bot_token": "bot-123", "chat_id": "chat-987", "user_id": "user-654", "enabled": true},
      "signal_api_url": "https://signals.example/?auth=url-secret",
      "last_update_check": "2025-03-01T10:00:00"
  })");
  const OrderedJson before = config;
  const auto doc = gui::model::make_multi_account_export(config);
  EXPECT_EQ(config, before);
  const std::string text = SettingsExporter::to_file_text(doc);
  for (const char* secret : {"pw-trading", "tok-trading", "pw-single", "7001001", "Srv-Single", "7002002", "Srv-A",
                             "trader-a", "key-a", "pw-deep", "pw-b", "Srv-B", "bot-123", "chat-987", "user-654",
                             "url-secret", "secret_store"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;

  const auto& meta = doc["metadata"];
  EXPECT_EQ(meta["version"], "1.0");
  EXPECT_EQ(meta["export_date"], "2025-03-14T09:26:53");
  EXPECT_EQ(meta["export_type"], "multi_account");
  // What tells the accounts apart stays: id, name, type and broker. Login, password, server and
  // username go. An object emptied by the removal keeps its place in its array, hence nested is
  // [{}] and not [].
  EXPECT_EQ(meta["config"]["accounts"][0],
            J(R"({"id": 1, "name": "Main", "type": "demo", "broker": "Pepperstone",
                  "overrides": {"risk_per_trade": 0.5, "nested": [{}]}})"));
  EXPECT_EQ(meta["config"]["symbols"], J(R"(["EURUSD", "GBPUSD"])"));
  EXPECT_EQ(meta["config"]["trading"], J(R"({"risk_per_trade": 1.0})"));
  EXPECT_FALSE(meta["config"].contains("risk")) << "the stale copy of the trading values stays behind";
  // The configuration lies under metadata, so there is no settings member for an import to take
  // up.
  EXPECT_FALSE(doc.contains("settings"));

  // Nothing reads it back as settings: it imports as empty settings at 100000.
  const auto imported = SettingsExporter::import_settings(OrderedJson::parse(text));
  EXPECT_EQ(imported.settings, J("{}"));
  EXPECT_EQ(issue_lines(imported.validation_issues), std::vector<std::string>{kRegimeNote});
}

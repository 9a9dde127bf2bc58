/*
 * Checks the trading configuration store and the functions that work out one account's settings
 * from a shared JSON document. In the store, values come from a file or the defaults, change in
 * memory through update, set and import, and are written out by save and export, which put
 * references to the secret store in place of credentials. The account functions take the document
 * as an argument: they choose a mode, lay overrides and then credentials over the base settings,
 * and turn the single-account layout into a list. The working directory, HOME and the secret store
 * are process-wide, so these tests cannot share a process with others running at the same time.
 */
#include "app/trading/config/config_manager.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/common/trading_settings.h"
#include "captured_log.h"
#include "platform/secrets/secret_store.h"

using namespace corvantis;
using trading::AccountMode;
using trading::ConfigManager;
using trading::CredentialAccess;
using trading::OrderedJson;
namespace fs = std::filesystem;

namespace {

// Every test runs in a fresh working directory with a fresh home folder and
// an in-memory secret store.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::path(CORVANTIS_TEST_TMP) /
          ("config_manager_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // The folder is named after the test and emptied first, since a config.json left by an earlier
    // run would be loaded where a test expects the defaults.
    fs::remove_all(dir);
    fs::create_directories(dir / "work");
    fs::create_directories(dir / "home");
    old_cwd = fs::current_path();
    fs::current_path(dir / "work");
    const char* h = std::getenv("HOME");
    // Copied before setenv, because the pointer from getenv may stop being valid once the variable
    // changes.
    old_home = h ? h : "";
    setenv("HOME", (dir / "home").c_str(), 1);
    store = std::make_shared<secrets::MemorySecretStore>();
    secrets::set_secret_store(store);
  }
  void TearDown() override {
    // The fixture restores directory, HOME and store but not the clock, so a test that installs a
    // time source has to clear it itself.
    fs::current_path(old_cwd);
    setenv("HOME", old_home.c_str(), 1);
    secrets::set_secret_store(nullptr);
  }

  static void write(const fs::path& p, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // caller goes on. Binary mode keeps the bytes as given.
    std::ofstream(p, std::ios::binary) << text;
  }
  // A file that cannot be opened reads as empty text, in which every search for a forbidden string
  // comes up empty. Tests that look for absent text therefore assert first that the save
  // succeeded.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Lists the top-level keys in document order, which lets tests check positions as well as
  // values.
  static std::vector<std::string> keys(const OrderedJson& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
  }

  fs::path dir, old_cwd;
  std::string old_home;
  std::shared_ptr<secrets::MemorySecretStore> store;
};

}  // namespace

// ---------------------------------------------------------------------------
// Trading configuration store

TEST_F(ConfigTest, DefaultsWhenNoFile) {
  // Must exist before the manager, whose constructor already logs where the configuration came
  // from.
  testsupport::CapturedLog logs;
  ConfigManager cm;
  EXPECT_EQ(cm.config_file(), fs::path("config.json"));
  auto cfg = cm.config();
  // Fatal on a mismatch, because the fixed positions 22 and 48 below are read without a bounds
  // check.
  ASSERT_EQ(cfg.size(), 75u);
  EXPECT_EQ(cfg, trading::DEFAULT_CONFIG());
  auto k = keys(cfg);
  EXPECT_EQ(k.front(), "symbols");
  EXPECT_EQ(k[22], "profit_lock_levels");
  EXPECT_EQ(k[48], "confidence_scale_factors");
  EXPECT_EQ(k.back(), "allow_multiple_positions_per_pair");
  EXPECT_EQ(cfg["profit_lock_levels"][0].dump(), R"({"trigger_pips":15,"lock_pips":10})");
  // The kind of number is part of the default: a risk of 2.0 is written as a decimal, while a
  // count of positions stays whole.
  EXPECT_TRUE(cfg["risk_percent"].is_number_float());
  EXPECT_TRUE(cfg["max_positions"].is_number_integer());
  EXPECT_EQ(logs.texts(), std::vector<std::string>{"Using default configuration"});

  // The defaults pass every rule but this one, so a fresh install is reported as invalid until a
  // login is set.
  EXPECT_EQ(cm.validate(), std::make_pair(false, std::string("MT5 login not configured")));
  auto st = cm.get_status().to_json();
  EXPECT_EQ(st["version"], 1);
  EXPECT_EQ(st["is_valid"], false);
  EXPECT_EQ(st["symbols_count"], 3);
  EXPECT_EQ(st["features"].dump(),
            R"({"adaptive_sizing":true,"drawdown_protection":true,"telegram":false,"performance_tracking":true})");
}

// An account exported from a fresh install carries these defaults: every
// one must be a setting the program knows, in a form it accepts back, and
// the pairs must be the one default list.
TEST_F(ConfigTest, EveryDefaultIsASettingOfTheOneTable) {
  const OrderedJson stored = common::stored_settings_from(trading::DEFAULT_CONFIG());
  // The loop runs over a named object because items() only refers to its JSON value; called on a
  // temporary, it would be left pointing at a destroyed one.
  for (const auto& [key, value] : stored.items()) {
    if (key.rfind("mt5_", 0) == 0 || key == "telegram_token") continue;  // credentials never travel in a file
    const common::TradingSetting* row = common::find_trading_setting(key);
    // Stops the test at an unknown key and names it, since the next checks dereference the row.
    ASSERT_NE(row, nullptr) << key;
    // An empty message means that the value is accepted.
    EXPECT_EQ(common::check_setting_value(*row, value), "") << key << " = " << value;
    EXPECT_EQ(value, row->default_value) << key << ": a fresh file must trade as the readers' defaults do";
  }
  EXPECT_EQ(trading::DEFAULT_CONFIG()["symbols"], OrderedJson(common::DEFAULT_PAIRS()));
  // The file's names of the trading hours say the hours the bot keeps.
  EXPECT_EQ(trading::DEFAULT_CONFIG()["trading_start_hour"], common::trading_setting_default("start_hour"));
  EXPECT_EQ(trading::DEFAULT_CONFIG()["trading_end_hour"], common::trading_setting_default("end_hour"));
}

TEST_F(ConfigTest, MalformedFileGivesDefaultsAndIsKeptAside) {
  write("config.json", "{not json");
  testsupport::CapturedLog logs;
  ConfigManager cm;
  EXPECT_EQ(cm.config(), trading::DEFAULT_CONFIG());
  // Only warnings from the manager's own logger are counted, so one from another component, such
  // as whatever moves the file, would not upset the count of one.
  std::vector<std::string> warnings;
  for (const auto& l : logs.lines())
    if (l.logger == "app.trading.config_manager" && l.level == spdlog::level::warn) warnings.push_back(l.text);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("Failed to load config: ", 0), 0u);
  EXPECT_TRUE(logs.contains("Using default configuration"));
  EXPECT_FALSE(fs::exists("config.json")) << "the unreadable file was moved aside, not left to be overwritten";
  // The text after the prefix is left open, so the folder is searched for a name that begins with
  // it; rfind with position 0 can match only at the start.
  bool kept = false;
  for (const auto& e : fs::directory_iterator("."))
    kept |= e.path().filename().string().rfind("config.json.corrupt-", 0) == 0;
  EXPECT_TRUE(kept);

  // Valid JSON whose top level is a list cannot hold settings and leads to the defaults as well.
  write("list.json", "[1, 2]");
  ConfigManager not_object("list.json");
  EXPECT_EQ(not_object.config(), trading::DEFAULT_CONFIG());
}

TEST_F(ConfigTest, FileIsTakenWholeWithoutDefaults) {
  write("trading_config.json", R"({"risk_percent": 1})");
  testsupport::CapturedLog logs;
  // A file that loads replaces the defaults instead of being laid over them. With risk_percent
  // alone, symbols and max_positions are missing and break their rules, and the messages come in a
  // fixed order joined by semicolons.
  ConfigManager cm("trading_config.json");
  EXPECT_TRUE(logs.contains("Config loaded from trading_config.json"));
  EXPECT_EQ(cm.config().dump(), R"({"risk_percent":1})");
  EXPECT_FALSE(cm.get("symbols"));
  EXPECT_EQ(cm.get("symbols", OrderedJson::array({"X"})), OrderedJson::array({"X"}));
  EXPECT_EQ(cm.validate().second, "No symbols configured; Max positions must be positive; MT5 login not configured");
}

TEST_F(ConfigTest, ValidationRules) {
  struct Case {
    const char* change;  // merged over a configuration that passes every rule
    const char* message;
  } cases[] = {
      {R"({})", "Config valid"},
      {R"({"confidence_threshold": 0})", "Config valid"},
      {R"({"confidence_threshold": 1})", "Config valid"},
      {R"({"confidence_threshold": 1.01})", "Confidence threshold must be between 0 and 1"},
      {R"({"confidence_threshold": -0.1})", "Confidence threshold must be between 0 and 1"},
      {R"({"symbols": "EURUSD"})", "Symbols must be a list"},
      {R"({"symbols": []})", "No symbols configured"},
      {R"({"mt5_login": "abc"})", "Config valid"},
      {R"({"mt5_login": ""})", "MT5 login not configured"},
      {R"({"mt5_login": 0})", "MT5 login not configured"},
      {R"({"risk_percent": 0, "max_positions": -1})", "Risk percent must be positive; Max positions must be positive"},
  };
  // The threshold's limits are inclusive: 0 and 1 pass while 1.01 and -0.1 do not. A login only
  // has to be present, so "abc" passes, but empty text and 0 count as not configured.
  for (const auto& c : cases) {
    ConfigManager cm;
    // Removes the one complaint the defaults give, so each row shows the effect of its own change.
    cm.update({{"mt5_login", 123}});
    cm.update(OrderedJson::parse(c.change));
    EXPECT_EQ(cm.validate().second, c.message) << c.change;
    EXPECT_EQ(cm.validate().first, std::string(c.message) == "Config valid") << c.change;
  }
  // A missing threshold is accepted, unlike a missing max_positions, which fails its rule.
  write("no_threshold.json", R"({"symbols": ["EURUSD"], "risk_percent": 1, "max_positions": 1, "mt5_login": 5})");
  EXPECT_EQ(ConfigManager("no_threshold.json").validate().second, "Config valid");

  ConfigManager cm;
  // set takes a value of any kind; the wrong type comes to light in validate, as an exception and
  // not as one more message.
  cm.set("risk_percent", "high");
  EXPECT_THROW(cm.validate(), std::invalid_argument);
  // The status runs the same rules, and fails the same way even for text
  // that is no valid UTF-8.
  EXPECT_THROW(cm.get_status(), std::invalid_argument);
  // The byte FF cannot occur in UTF-8, and JSON libraries commonly throw their own error when
  // asked to print such text. The exception type must stay the same even if the message quotes the
  // value.
  cm.set("risk_percent", std::string("hoch\xFF"));
  EXPECT_THROW(cm.get_status(), std::invalid_argument);
}

TEST_F(ConfigTest, DeeplyNestedFilesAreRefusedNamingTheFile) {
  // Builds 100,000 objects inside one another and closes them all, plus the outer one. The text is
  // well-formed, so its depth is the only ground for refusing it.
  std::string deep = "{\"risk_percent\": ";
  for (int i = 0; i < 100000; ++i) deep += "{\"a\":";
  deep += "1";
  deep += std::string(100000, '}');
  deep += "}";
  write("trading_config.json", deep);
  testsupport::CapturedLog logs;
  ConfigManager cm("trading_config.json");
  EXPECT_EQ(cm.config(), trading::DEFAULT_CONFIG());
  EXPECT_TRUE(logs.mentions("trading_config.json: JSON nested deeper"));

  write("import.json", deep);
  // An import reports refusal by returning false and keeps the current values, where the
  // constructor falls back to the defaults.
  EXPECT_FALSE(cm.import_config("import.json"));
  EXPECT_TRUE(logs.mentions("Import failed: import.json: JSON nested deeper"));
  EXPECT_EQ(cm.config(), trading::DEFAULT_CONFIG());
}

TEST_F(ConfigTest, ChangesMergeInPlaceAndWriteNothing) {
  ConfigManager cm;
  auto before = cm.last_modified();
  testsupport::CapturedLog logs;
  EXPECT_TRUE(cm.update(OrderedJson::object()));
  EXPECT_TRUE(logs.contains("Config updated with 0 changes"));

  // Two keys exist and one is new. The 75 defaults fill positions 0 to 74, so the new key lands at
  // 75.
  EXPECT_TRUE(cm.update(OrderedJson::parse(R"({"timeframe": "M15", "extra_b": 1, "risk_percent": 1.5})")));
  auto k = keys(cm.config());
  EXPECT_EQ(k[1], "timeframe") << "a replaced key keeps its place";
  EXPECT_EQ(k[75], "extra_b") << "a new key is appended";
  EXPECT_EQ(cm.get("timeframe"), OrderedJson("M15"));

  EXPECT_TRUE(cm.set("nothing", nullptr));
  EXPECT_EQ(cm.get("nothing", 5), OrderedJson(nullptr)) << "a null member is returned, not the fallback";
  EXPECT_TRUE(logs.contains("Config updated: nothing = None"));

  // A list has no keys to merge; the call logs the failure and returns false instead of throwing.
  EXPECT_FALSE(cm.update(OrderedJson::array({1})));
  EXPECT_TRUE(logs.mentions("Failed to update config: "));

  EXPECT_TRUE(cm.reset_to_defaults());
  EXPECT_EQ(cm.config(), trading::DEFAULT_CONFIG()) << "extra keys are dropped";
  // Not a strict comparison, because this test runs on the real clock and both readings may fall
  // on the same instant.
  EXPECT_GE(cm.last_modified(), before);
  EXPECT_TRUE(fs::is_empty(".")) << "only save_config and export_config write";
}

TEST_F(ConfigTest, ImportMergesAndExportLeavesLastModified) {
  // The manual clock makes each change of last_modified exact: built at 10:00:00, imported at
  // 10:00:05, saved at 10:00:10.
  auto clock = std::make_shared<common::ManualTimeSource>(common::from_utc({2026, 5, 4, 10, 0, 0}));
  common::set_time_source(clock);
  ConfigManager cm;
  write("subset.json", R"({"max_positions": 2, "new_key": [1, 2]})");
  clock->advance(std::chrono::seconds(5));
  EXPECT_TRUE(cm.import_config("subset.json"));
  EXPECT_EQ(cm.get_status().last_modified, "2026-05-04T10:00:05");
  auto k = keys(cm.config());
  EXPECT_EQ(k[4], "max_positions");
  EXPECT_EQ(cm.get("max_positions"), OrderedJson(2));
  EXPECT_EQ(k.back(), "new_key");

  write("array.json", "[1]");
  write("broken.json", "{");
  // The three failures below have different causes, a list at the top level, text that does not
  // parse and a file that is not there, and none may leave a partly merged configuration.
  auto snapshot = cm.config();
  EXPECT_FALSE(cm.import_config("array.json"));
  EXPECT_FALSE(cm.import_config("broken.json"));
  EXPECT_FALSE(cm.import_config("missing.json"));
  EXPECT_EQ(cm.config(), snapshot);
  EXPECT_TRUE(fs::exists("broken.json")) << "a file the user picked is never moved";

  clock->advance(std::chrono::seconds(5));
  // Runs at 10:00:10 yet leaves the time at 10:00:05, since an export only makes a copy. The save
  // that follows at the same moment does move it.
  EXPECT_TRUE(cm.export_config(dir / "exported.json"));
  EXPECT_EQ(cm.get_status().last_modified, "2026-05-04T10:00:05");
  EXPECT_TRUE(cm.save_config());
  EXPECT_EQ(cm.get_status().last_modified, "2026-05-04T10:00:10");
  common::set_time_source(nullptr);
}

TEST_F(ConfigTest, SavedFileReadsBackEqual) {
  {
    ConfigManager cm("trading_config.json");
    cm.set("note", "café");
    ASSERT_TRUE(cm.save_config());
  }
  std::string text = read("trading_config.json");
  // These 18 characters run from the opening brace into the second line of the list, which fixes
  // the two-space indent and symbols as the first key.
  EXPECT_EQ(text.substr(0, 18), "{\n  \"symbols\": [\n ");
  EXPECT_NE(text.find("\n  \"risk_percent\": 2.0,\n"), std::string::npos) << "decimals stay decimals";
  EXPECT_NE(text.find("caf\\u00e9"), std::string::npos);
  EXPECT_EQ(text.back(), '}') << "no final newline";
  // Version and modification time are reported by get_status but are not settings, so they stay
  // out of the file.
  EXPECT_EQ(text.find("\"version\""), std::string::npos);
  EXPECT_EQ(text.find("\"last_modified\""), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat("trading_config.json", &st), 0);
  // Only the owner may read or write the file. The mask drops the file type bits that st_mode also
  // carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ConfigManager again("trading_config.json");
  auto expected = trading::DEFAULT_CONFIG();
  expected["note"] = "café";
  EXPECT_EQ(again.config(), expected);
  EXPECT_EQ(keys(again.config()), keys(expected));
}

// Credentials go to the secret store; the files hold references only.
TEST_F(ConfigTest, CredentialsNeverReachTheFileOrTheLog) {
  const std::string password = "correct-horse-battery";
  const std::string token = "123456:ABCdefGhIJKlmNoPQRstuVWxyz";
  // Capture begins before the first change because set logs the value it is given, which for these
  // two keys must not be the clear text.
  testsupport::CapturedLog logs;
  {
    ConfigManager cm("trading_config.json");
    cm.update({{"mt5_login", 5551234}});
    cm.set("mt5_password", password);
    cm.set("telegram_token", token);
    ASSERT_TRUE(cm.save_config());
    ASSERT_TRUE(cm.export_config(dir / "export.json"));
    EXPECT_EQ(cm.get("mt5_password"), OrderedJson(password)) << "in memory the store keeps the clear value";
  }
  for (const fs::path& f : {fs::path("trading_config.json"), dir / "export.json"}) {
    std::string text = read(f);
    EXPECT_EQ(text.find(password), std::string::npos) << f;
    EXPECT_EQ(text.find(token), std::string::npos) << f;
    auto doc = OrderedJson::parse(text);
    // The name is built from server, login and purpose. No server is configured here, so its part
    // is empty and two slashes meet.
    EXPECT_EQ(doc["mt5_password"].dump(), R"({"secret_store":"mt5//5551234/password"})");
    EXPECT_EQ(doc["telegram_token"].dump(), R"({"secret_store":"telegram/token"})");
  }
  EXPECT_EQ(store->lookup("mt5//5551234/password"), password);
  EXPECT_EQ(store->lookup("telegram/token"), token);
  for (const auto& line : logs.texts()) {
    EXPECT_EQ(line.find(password), std::string::npos) << line;
    EXPECT_EQ(line.find(token), std::string::npos) << line;
  }

  // Loading resolves the references, so callers of get see the clear values again and need not
  // know about the store.
  ConfigManager loaded("trading_config.json");
  EXPECT_EQ(loaded.get("mt5_password"), OrderedJson(password));
  EXPECT_EQ(loaded.get("telegram_token"), OrderedJson(token));

  // A plain value written by hand is accepted (with a warning) and moves to
  // the store at the next save.
  write("plain.json", R"({"mt5_login": 7, "mt5_password": "typed-in-by-hand"})");
  logs.clear();
  ConfigManager plain("plain.json");
  EXPECT_EQ(plain.get("mt5_password"), OrderedJson("typed-in-by-hand"));
  EXPECT_TRUE(logs.mentions("mt5_password is stored in the clear in plain.json"));
  // With login 7 and no server the password goes to mt5//7/password, the entry removed further
  // down.
  ASSERT_TRUE(plain.save_config());
  EXPECT_EQ(read("plain.json").find("typed-in-by-hand"), std::string::npos);

  // A reference whose secret is gone loads as an empty credential.
  store->remove("mt5//7/password");
  EXPECT_EQ(ConfigManager("plain.json").get("mt5_password"), OrderedJson(""));
}

TEST_F(ConfigTest, ConfigFileMustStayInsideTheWorkingOrUserFolder) {
  fs::create_directories("sub");
  fs::create_directories(dir / "home" / ".corvantis");
  // Relative paths may go below the working folder, and absolute ones may point into it or into
  // .corvantis under the home folder. The home folder itself is not enough, which is why
  // other.json there is refused.
  struct Case {
    std::optional<std::string> requested;
    fs::path used;
  } cases[] = {
      {std::nullopt, "config.json"},
      {"", "config.json"},
      {"trading_config.json", "trading_config.json"},
      {"sub/mine.json", "sub/mine.json"},
      {(dir / "work" / "abs.json").string(), dir / "work" / "abs.json"},
      {(dir / "home" / ".corvantis" / "t.json").string(), dir / "home" / ".corvantis" / "t.json"},
      {"../outside.json", "config.json"},
      {"/etc/passwd", "config.json"},
      {(dir / "home" / "other.json").string(), "config.json"},
  };
  for (const auto& c : cases) {
    testsupport::CapturedLog logs;
    ConfigManager cm(c.requested);
    EXPECT_EQ(cm.config_file(), c.used) << c.requested.value_or("<none>");
    // Falling back to config.json is worth a warning only if another path was asked for; no path
    // and an empty path both choose it silently.
    EXPECT_EQ(logs.mentions("lies outside the working directory"), c.used == "config.json" && c.requested && !c.requested->empty())
        << c.requested.value_or("<none>");
  }
}

// ---------------------------------------------------------------------------
// Per-account configuration

TEST_F(ConfigTest, AccountModes) {
  struct Case {
    const char* doc;
    AccountMode mode;
  } cases[] = {
      {R"({})", AccountMode::MultiAccountDisabled},
      {R"({"mt5_account": {"login": 1}})", AccountMode::SingleAccount},
      {R"({"mt5_account": {}})", AccountMode::MultiAccountDisabled},
      {R"({"mt5_account": {"login": 1}, "accounts": [{"id": 1}]})", AccountMode::SingleAccount},
      {R"({"accounts": [{"id": 1}]})", AccountMode::MultiAccountDisabled},
      {R"({"accounts": []})", AccountMode::MultiAccountDisabled},
      {R"({"accounts": [{"id": 1}, {"id": 2}]})", AccountMode::MultiAccountEnabled},
      {R"({"mt5_account": {"login": 1}, "accounts": [{"id": 1}, {"id": 2}]})", AccountMode::MultiAccountEnabled},
      {R"({"accounts": 5})", AccountMode::SingleAccount},  // a failure
  };
  // Two list entries are needed for the multi-account mode, and they win over mt5_account. With
  // fewer, a filled mt5_account means a single account, and an empty one counts as absent. One
  // entry alone therefore leaves the mode disabled.
  for (const auto& c : cases) EXPECT_EQ(trading::detect_account_mode(OrderedJson::parse(c.doc)), c.mode) << c.doc;
  EXPECT_STREQ(trading::to_string(AccountMode::MultiAccountEnabled), "multi_account_enabled");
  EXPECT_EQ(trading::parse_account_mode("single_account"), AccountMode::SingleAccount);
}

TEST_F(ConfigTest, EmptyDocumentUsesTheDefaults) {
  OrderedJson doc = OrderedJson::object();
  EXPECT_TRUE(trading::get_all_account_ids(doc).empty());
  EXPECT_EQ(trading::get_account_name(doc, 3), "Account #3");
  EXPECT_EQ(trading::load_account_config(doc), trading::DEFAULT_CONFIG());
  testsupport::CapturedLog logs;
  // An unknown id is no error: the caller gets the global settings, which are the defaults when
  // the document has no trading section.
  EXPECT_EQ(trading::load_account_config(doc, OrderedJson(3)), trading::DEFAULT_CONFIG());
  EXPECT_TRUE(logs.contains("Account 3 not found, using global config"));
}

TEST_F(ConfigTest, SingleAccountDocument) {
  auto doc = OrderedJson::parse(
      R"({"trading": {"risk_percent": 1.0}, "mt5_account": {"login": 42, "password": "pw-single-account", "server": "S"}})");
  // A copy to compare with later, since loading moves the password into the secret store and must
  // do so without touching the caller's document.
  const auto original = doc;
  // The only account has the fixed id 1, whatever its login; here the login is 42.
  EXPECT_EQ(trading::get_all_account_ids(doc), std::vector<OrderedJson>{1});
  EXPECT_EQ(trading::get_account_name(doc, 9), "Account #1");

  // Id 9 does not exist, but a single-account document ignores the id it is asked for.
  auto merged = trading::load_account_config(doc, OrderedJson(9));
  EXPECT_EQ(merged["risk_percent"], 1.0);
  EXPECT_EQ(merged["mt5_account"]["login"], 42);
  EXPECT_EQ(merged["mt5_account"]["password"].dump(), R"({"secret_store":"mt5/S/42/password"})");
  EXPECT_EQ(doc, original) << "the document is never changed";

  // By default the result carries a reference. Code that has to log in asks for Revealed to get
  // the clear password.
  auto for_login = trading::load_account_config(doc, std::nullopt, CredentialAccess::Revealed);
  EXPECT_EQ(for_login["mt5_account"]["password"], "pw-single-account");
}

TEST_F(ConfigTest, OneLoginAtTwoBrokersKeepsTwoPasswords) {
  auto doc = OrderedJson::parse(R"({"accounts": [
      {"id": 1, "login": 1001, "server": "Broker-Demo", "password": "demo-password"},
      {"id": 2, "login": 1001, "server": "Broker-Live", "password": "live-password"}]})");
  // Each load keeps its account's password; a later load of the other
  // account must not change what the first one reveals.
  auto demo = trading::load_account_config(doc, OrderedJson(1));
  auto live = trading::load_account_config(doc, OrderedJson(2));
  // The references differ because the server is part of the name. With the login 1001 alone both
  // accounts would share one entry, and the second load would replace the first password.
  EXPECT_NE(demo["mt5_password"], live["mt5_password"]);
  EXPECT_EQ(trading::reveal_secret(demo["mt5_password"]), "demo-password");
  EXPECT_EQ(trading::reveal_secret(live["mt5_password"]), "live-password");
  EXPECT_EQ(trading::load_account_config(doc, OrderedJson(1), CredentialAccess::Revealed)["mt5_password"],
            "demo-password");
}

TEST_F(ConfigTest, AccountMergePrecedence) {
  auto doc = OrderedJson::parse(R"({
    "trading": {"risk_percent": 2.0, "mt5_server": "Base-Server", "max_positions": 5},
    "accounts": [
      {"id": 1, "name": "Main", "login": "", "server": "Entry-Server", "password": "entry-password-1",
       "overrides": {"risk_percent": null, "mt5_server": "Override-Server", "max_positions": 3,
                     "mt5_password": "override-password"}},
      {"id": 2, "login": 99},
      {"id": 1, "name": "Shadowed"}
    ]})");
  testsupport::CapturedLog logs;
  // Layers apply in the order base, overrides, credentials. The server goes from Base-Server to
  // Override-Server to Entry-Server, while max_positions goes from 5 to 3 and has no third layer.
  auto merged = trading::load_account_config(doc, OrderedJson(1));
  EXPECT_EQ(merged["risk_percent"], 2.0) << "a null override keeps the base value";
  EXPECT_EQ(merged["max_positions"], 3);
  EXPECT_EQ(merged["mt5_server"], "Entry-Server") << "a credential wins over an override";
  EXPECT_EQ(merged["mt5_login"], "") << "an empty login is still copied";
  // The name uses the merged server and the empty login, which again leaves two slashes side by
  // side.
  EXPECT_EQ(merged["mt5_password"].dump(), R"({"secret_store":"mt5/Entry-Server//password"})");
  // A credential missing from the entry is not invented, and the entry's own fields such as id
  // stay out of the settings.
  EXPECT_FALSE(merged.contains("mt5_type"));
  EXPECT_FALSE(merged.contains("id"));
  EXPECT_TRUE(logs.contains("Applied override for account 1: max_positions = 3"));
  for (const auto& line : logs.texts()) {
    EXPECT_EQ(line.find("override-password"), std::string::npos) << line;
    EXPECT_EQ(line.find("entry-password-1"), std::string::npos) << line;
  }

  auto revealed = trading::load_account_config(doc, OrderedJson(1), CredentialAccess::Revealed);
  EXPECT_EQ(revealed["mt5_password"], "entry-password-1");

  auto second = trading::load_account_config(doc, OrderedJson(2));
  EXPECT_EQ(second["mt5_login"], 99);
  EXPECT_EQ(second["mt5_server"], "Base-Server") << "no overrides: the base plus the credentials it has";

  EXPECT_EQ(trading::get_account_name(doc, 1), "Main") << "the first of two entries with one id";
  // Ids are compared as JSON values, so number and text differ even though both give the same
  // generated name.
  EXPECT_EQ(trading::get_account_name(doc, "1"), "Account #1") << "the text \"1\" is not the id 1";
  logs.clear();
  EXPECT_EQ(trading::load_account_config(doc, OrderedJson("1")), doc["trading"]);
  // The log shows the text id without quotes, so this line reads the same as it would for the
  // number 1.
  EXPECT_TRUE(logs.contains("Account 1 not found, using global config"));
}

TEST_F(ConfigTest, BrokenDocumentsFallBack) {
  auto doc = OrderedJson::parse(R"({"trading": {"risk_percent": 3.0},
    "accounts": [{"id": 1, "overrides": [1]}, {"id": 2}, "x"]})");
  testsupport::CapturedLog logs;
  // Overrides must be a mapping. The list makes the merge fail, and the base settings are returned
  // instead of an exception.
  EXPECT_EQ(trading::load_account_config(doc, OrderedJson(1)), doc["trading"]);
  EXPECT_TRUE(logs.mentions("Error loading account config: "));
  // The entry "x" has no fields to read, so the whole collection fails and gives the fallback of
  // id 1, not the ids 1 and 2 that come before it.
  EXPECT_EQ(trading::get_all_account_ids(doc), std::vector<OrderedJson>{1});
  EXPECT_TRUE(logs.mentions("Error getting account IDs: "));
  EXPECT_EQ(trading::get_account_name(doc, 5), "Account #5");
}

TEST_F(ConfigTest, SaveAccountOverrides) {
  auto doc = OrderedJson::parse(R"({"accounts": [{"id": 4, "overrides": {"old_key": 1}}]})");
  testsupport::CapturedLog logs;
  // The new set replaces the old overrides as a whole, so old_key goes away. A null means no
  // override and is dropped, which is why one is counted and not two.
  trading::save_account_config(doc, 4, OrderedJson::parse(R"({"risk_percent": 1.0, "max_positions": null})"));
  EXPECT_EQ(doc["accounts"][0]["overrides"].dump(), R"({"risk_percent":1.0})");
  EXPECT_TRUE(logs.contains("Saved 1 overrides for account 4"));

  // Replaces the overrides once more. The token goes to the store under a name with the account
  // id, so each account can have its own.
  trading::save_account_config(doc, 4, {{"telegram_token", "secret-bot-token-123"}});
  EXPECT_EQ(doc["accounts"][0]["overrides"]["telegram_token"].dump(),
            R"({"secret_store":"account/4/telegram_token"})");
  EXPECT_EQ(trading::load_account_config(doc, OrderedJson(4), CredentialAccess::Revealed)["telegram_token"],
            "secret-bot-token-123");

  OrderedJson bare = OrderedJson::object();
  // For an unknown account no entry is created, though the document does gain an empty accounts
  // list.
  trading::save_account_config(bare, 2, OrderedJson::object());
  EXPECT_EQ(bare.dump(), R"({"accounts":[]})");
  EXPECT_TRUE(logs.contains("Account 2 not found"));
}

TEST_F(ConfigTest, MigrationOfASingleAccount) {
  auto clock = std::make_shared<common::ManualTimeSource>(common::from_utc({2026, 1, 2, 3, 4, 5}));
  common::set_time_source(clock);
  auto doc = OrderedJson::parse(
      R"({"theme": "dark", "mt5_account": {"login": 777, "password": "migrated-secret", "server": "Demo-1"}})");
  testsupport::CapturedLog logs;
  trading::auto_migrate_single_to_multi(doc);
  EXPECT_FALSE(doc.contains("mt5_account"));
  // The raw strings use the delimiter x because the text contains a closing bracket followed by a
  // quote, after DEMO, which would end a plain raw string there. Fields the old account lacks are
  // filled in, among them type demo, status disconnected and empty overrides.
  EXPECT_EQ(doc["accounts"].dump(),
            R"x([{"id":1,"name":"Account #777 (DEMO)","login":777,"password":{"secret_store":"mt5/Demo-1/777/password"},)x"
            R"x("server":"Demo-1","type":"demo","broker":"Pepperstone","username":"","status":"disconnected","overrides":{}}])x");
  EXPECT_EQ(store->lookup("mt5/Demo-1/777/password"), "migrated-secret");
  EXPECT_EQ(doc["migration_timestamp"], "2026-01-02T03:04:05");
  EXPECT_EQ(doc["migration_note"], "Auto-migrated from single to multi-account format on 2026-01-02 03:04:05");
  EXPECT_EQ(logs.texts(spdlog::level::info),
            (std::vector<std::string>{"Auto-migrating single-account configuration to multi-account format...",
                                      "Migrated old account: Account #777 (DEMO)",
                                      "Migration complete: 1 account(s) migrated"}));
  // Migration yields one entry, and the multi-account mode starts at two, so the mode is still
  // disabled.
  EXPECT_EQ(trading::detect_account_mode(doc), AccountMode::MultiAccountDisabled);

  logs.clear();
  // A filled accounts list marks the document as migrated. A second run must leave everything
  // alone, including the timestamp.
  auto before = doc;
  trading::auto_migrate_single_to_multi(doc);
  EXPECT_EQ(doc, before);
  EXPECT_TRUE(logs.contains("Configuration already in multi-account format, no migration needed"));
  common::set_time_source(nullptr);
}

TEST_F(ConfigTest, MigrationEdgeCases) {
  auto no_login = OrderedJson::parse(R"({"mt5_account": {"server": "S"}})");
  trading::auto_migrate_single_to_multi(no_login);
  // Without a login the name falls back to the new id 1, while the login field itself is kept as
  // empty text.
  EXPECT_EQ(no_login["accounts"][0]["name"], "Account #1 (DEMO)");
  EXPECT_EQ(no_login["accounts"][0]["login"], "");

  // A live account is labelled as live, never as demo.
  auto live = OrderedJson::parse(R"({"mt5_account": {"login": 5, "type": "live"}})");
  trading::auto_migrate_single_to_multi(live);
  EXPECT_EQ(live["accounts"][0]["name"], "Account #5 (LIVE)");
  EXPECT_EQ(live["accounts"][0]["type"], "live");

  testsupport::CapturedLog logs;
  // With no account to move, the migration still adds the empty list and the timestamp.
  OrderedJson empty = OrderedJson::object();
  trading::auto_migrate_single_to_multi(empty);
  EXPECT_EQ(empty["accounts"], OrderedJson::array());
  EXPECT_TRUE(empty.contains("migration_timestamp"));
  EXPECT_TRUE(logs.contains("Migration complete: 0 account(s) migrated"));
  logs.clear();
  trading::auto_migrate_single_to_multi(empty);
  EXPECT_TRUE(logs.contains("Migration complete: 0 account(s) migrated")) << "an empty list migrates again";

  // Text in place of the account mapping makes the migration fail. The document must then be as it
  // was, without a half-built list or a timestamp.
  auto broken = OrderedJson::parse(R"({"mt5_account": "not a mapping"})");
  auto before = broken;
  trading::auto_migrate_single_to_multi(broken);
  EXPECT_EQ(broken, before);
  EXPECT_TRUE(logs.mentions("Error during auto-migration: "));
}

TEST_F(ConfigTest, AccountIdsFallBackToPositions) {
  auto doc = OrderedJson::parse(R"({"accounts": [{"id": 7}, {"name": "no id"}, {"id": 3}]})");
  // An entry without an id gets its position counted from one, so the second entry becomes 2
  // between the given ids 7 and 3.
  EXPECT_EQ(trading::get_all_account_ids(doc), (std::vector<OrderedJson>{7, 2, 3}));
  EXPECT_EQ(trading::get_account_name(doc, 3), "Account #3") << "an entry without a name";
}

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <stdexcept>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "app/common/logging.h"
#include "app/common/paths.h"
#include "app/common/server_text.h"

using namespace corvantis::common;
namespace fs = std::filesystem;

TEST(Logging, LineFormatAndUpperCaseLevels) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  add_log_sink(sink);
  set_log_level(spdlog::level::debug);
  auto log = get_logger("CorvantisPro");
  log->debug("d");
  log->info("[OK] started");
  log->warn("w");
  log->error("e");
  log->critical("c");
  remove_log_sink(sink);
  std::string text = out.str();
  std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - CorvantisPro - INFO - \[OK\] started)");
  EXPECT_TRUE(std::regex_search(text, line)) << text;
  for (const char* lvl : {" - DEBUG - d", " - WARNING - w", " - ERROR - e", " - CRITICAL - c"})
    EXPECT_NE(text.find(lvl), std::string::npos) << lvl;
}

TEST(Logging, DebugFromTheEnvironment) {
  for (const char* v : {"1", "true", "YES", "True"}) {
    setenv("CORVANTIS_DEBUG", v, 1);
    EXPECT_EQ(default_log_level(), spdlog::level::debug) << v;
  }
  setenv("CORVANTIS_DEBUG", "0", 1);
  // A development build logs at DEBUG regardless.
  EXPECT_EQ(default_log_level(), is_installed() ? spdlog::level::info : spdlog::level::debug);
  unsetenv("CORVANTIS_DEBUG");
}

TEST(Logging, SecretsAreMasked) {
  EXPECT_EQ(mask_secret(""), "****");
  EXPECT_EQ(mask_secret("short"), "****");
  EXPECT_EQ(mask_secret("123456789:ABCDEFGHIJ"), "1234****");
  EXPECT_EQ(mask_secrets_in("login 42 password hunter2 and hunter2", {"hunter2", ""}),
            "login 42 password **** and ****");
}

// A server's text may hold a secret percent-encoded, JSON-escaped, broken
// over lines by an error page, or in part (cut short, or a bot token's part
// after its colon): twelve characters in a row of it are masked, fewer are
// left.
TEST(Logging, SecretsAreMaskedInEveryFormAServerWrites) {
  const std::string token = "123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw";
  const std::string key = "Zk9vYmFy/QmF6cXV4+eHl6MTIz/NDU2Nzg5";  // a key with slashes
  const struct {
    std::string text, masked;
  } cases[] = {
      {"POST /bot" + token + "/sendMessage", "POST /bot1234****/sendMessage"},
      {"POST /bot123456789%3AAAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw/x", "POST /bot1234****/x"},
      {"POST /bot123456789%3aAAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw/x", "POST /bot1234****/x"},
      {"POST /bot123456789:AAHdqTcvCH1v", "POST /bot****"},
      {"token AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw refused", "token **** refused"},
      {"bot 123456789 and AAHdqTcvCH1 stay", "bot 123456789 and AAHdqTcvCH1 stay"},
      {"50% of 100%: no escape", "50% of 100%: no escape"},
      // An error page that breaks the long line of the path, near its end.
      {"<pre>POST /bot123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDs\r\naw/sendMessage</pre>",
       "<pre>POST /bot1234****/sendMessage</pre>"},
      {"POST /bot123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5P<BR />ALDsaw/x", "POST /bot1234****/x"},
      {R"({"path": "\/bot123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDs\naw\/x"})", R"({"path": "\/bot1234****\/x"})"},
      // The key echoed in the request's body, its slashes JSON-escaped.
      {R"(echo {"license_key":"Zk9vYmFy\/QmF6cXV4+eHl6MTIz\/NDU2Nzg5"})", R"(echo {"license_key":"Zk9v****"})"},
      {"line one\nline two<br>three", "line one\nline two<br>three"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secrets_in(c.text, {token, key}), c.masked) << c.text;
}

// A secret of the run is masked in any server text, also where the code at
// hand holds none (the updater's banner), and in every text of a document.
TEST(Logging, RememberedSecretsAreMaskedInServerTexts) {
  remember_secret("KEY-remembered-0001");
  remember_secret("abc");  // no secret: "abc" stays in every text
  EXPECT_EQ(mask_server_text("key KEY-remembered-0001, abc"), "key KEY-****, abc");
  EXPECT_EQ(mask_server_text("also other-secret-42", {"other-secret-42"}), "also othe****");
  nlohmann::ordered_json doc = {{"notes", "see KEY-remembered-0001"},
                                {"KEY-remembered-0001", {1, "x other-secret-42"}}};
  mask_server_json(doc, {"other-secret-42"});
  EXPECT_EQ(doc, nlohmann::ordered_json({{"notes", "see KEY-****"}, {"KEY-****", {1, "x othe****"}}}));
}

TEST(Logging, ExceptionTypeNames) {
  EXPECT_EQ(exception_type_name(std::out_of_range("x")), "std::out_of_range");
  const std::exception& base = std::invalid_argument("y");
  EXPECT_EQ(exception_type_name(base), "std::invalid_argument");
}

TEST(Paths, UserFolderIsOwnerOnly) {
  fs::path home = fs::path(CORVANTIS_TEST_TMP) / "paths_home";
  fs::remove_all(home);
  fs::create_directories(home);
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  setenv("HOME", home.c_str(), 1);
  fs::path logs = user_subdir("logs");
  EXPECT_EQ(logs, home / ".corvantis" / "logs");
  for (const auto& p : {home / ".corvantis", logs})
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
  // A folder that is there but was opened up is made private again.
  fs::permissions(logs, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read);
  user_subdir("logs");
  EXPECT_EQ(fs::status(logs).permissions() & fs::perms::mask, fs::perms::owner_all);
  setenv("HOME", saved.c_str(), 1);

  // A deeper folder asked for first: the folders made on the way are private
  // as well, one that existed before keeps its permissions.
  fs::permissions(home, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  ensure_private_dir(home / "other" / "deeper" / "logs");
  for (const auto& p : {home / "other", home / "other" / "deeper", home / "other" / "deeper" / "logs"})
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
  EXPECT_EQ(fs::status(home).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

TEST(Paths, PlainNamesAndContainment) {
  for (const char* ok : {"config.json", "trading_config.json", ".hidden"}) EXPECT_TRUE(is_plain_file_name(ok)) << ok;
  for (const char* bad : {"", ".", "..", "../x.json", "/etc/passwd", "a/b.json", "a\\b.json"})
    EXPECT_FALSE(is_plain_file_name(bad)) << bad;
  EXPECT_TRUE(is_inside("/srv/models/EURUSD.txt", "/srv/models"));
  EXPECT_TRUE(is_inside("/srv/models/sub/../EURUSD.txt", "/srv/models"));
  EXPECT_FALSE(is_inside("/srv/models/../secrets.txt", "/srv/models"));
  EXPECT_FALSE(is_inside("/srv/models2/x", "/srv/models"));
}

/*
 * Exercises the account-server client, mostly against a local HTTP server: a test scripts the
 * reply for a method and path, makes the call, then checks the result and, where it matters, the
 * request the server recorded. The account key is expected in a header on reads and in the JSON
 * body on updates and deletes. Bad replies and dead connections must come back as empty or failed
 * results. Two tests change process-wide state, an environment variable and the secret store, and
 * replace or unset it before they end.
 */
#include "account_server_client/account_server_client.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "app/trading/captured_log.h"
#include "support/local_http_server.h"
#include "platform/secrets/secret_store.h"

namespace asc = corvantis::account_server_client;
using corvantis::testsupport::CapturedLog;
using corvantis::testsupport::LocalHttpServer;
using json = nlohmann::json;

namespace {

const char* const kPath = "/api/telegram-config";

// Later tests spell out this default key in expected bodies and its masked form in expected texts,
// so a change here must be made there too.
std::unique_ptr<asc::AccountServerClient> client_for(const LocalHttpServer& server,
                                                     const std::string& key = "KEY-123456789") {
  auto c = std::make_unique<asc::AccountServerClient>(server.base_url(), nullptr, "hw-test");
  c->set_account_key(key);
  return c;
}

}  // namespace

TEST(AccountServerClient, WithoutAKeyNothingIsSent) {
  LocalHttpServer server;
  // The server stands ready with a good reply, so an empty result below can only come from the
  // client's own check for a key.
  server.on("GET", kPath, LocalHttpServer::reply(200, {{"configured", true}}));
  auto c = client_for(server, "");

  EXPECT_FALSE(c->get_telegram_config().has_value());
  auto upd = c->update_telegram_config({{"chat_id", "42"}});
  EXPECT_FALSE(upd.success);
  EXPECT_EQ(upd.message, asc::NO_ACCOUNT_KEY_TEXT);
  auto del = c->delete_telegram_config();
  EXPECT_FALSE(del.success);
  EXPECT_EQ(del.message, asc::NO_ACCOUNT_KEY_TEXT);
  // Covers the read, the update and the delete together: none of them reached the network.
  EXPECT_TRUE(server.requests().empty());
}

TEST(AccountServerClient, ReadSendsTheKeyInAHeaderAndAppliesFieldDefaults) {
  LocalHttpServer server;
  // The flags arrive as true, false, 1, 0 and "yes", so the client has to judge them by truthiness
  // and cannot insist on JSON booleans. Three flags are left out to show their defaults.
  server.on("GET", kPath,
            LocalHttpServer::reply(200, {{"configured", 1}, {"chat_id", 987654}, {"bot_token_set", true},
                                         {"notify_trades", false}, {"allow_status", "yes"},
                                         {"allow_close_positions", 0}, {"error", "limited"}}));
  auto c = client_for(server);

  auto cfg = c->get_telegram_config();
  ASSERT_TRUE(cfg.has_value());
  EXPECT_TRUE(cfg->configured);
  // Compared as JSON, so the number must stay a number; the text "987654" would not be equal.
  EXPECT_EQ(cfg->chat_id, json(987654));
  EXPECT_TRUE(cfg->bot_token_set);
  EXPECT_FALSE(cfg->notify_trades);
  EXPECT_TRUE(cfg->notify_signals);        // absent: true
  EXPECT_TRUE(cfg->notify_daily_summary);  // absent: true
  EXPECT_TRUE(cfg->allow_status);
  EXPECT_FALSE(cfg->allow_balance);  // absent: false
  EXPECT_FALSE(cfg->allow_close_positions);
  EXPECT_EQ(cfg->error, "limited");

  auto reqs = server.requests();
  // ASSERT ends the test here if the count is wrong, before reqs[0] is read.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("X-License-Key"), "KEY-123456789");
  EXPECT_EQ(reqs[0].query, "");  // never in the URL
}

TEST(AccountServerClient, ReadGivesNothingForUnusableReplies) {
  struct Case {
    int status;
    std::string body;
  };
  // One case for each barrier: an error status despite a well-formed body, a body that is not
  // JSON, and JSON that is not an object.
  for (const Case& c : std::vector<Case>{{404, R"({"configured": true})"}, {200, "<html>"}, {200, "[1, 2]"}}) {
    LocalHttpServer server;
    server.on("GET", kPath, LocalHttpServer::reply_text(c.status, c.body));
    EXPECT_FALSE(client_for(server)->get_telegram_config().has_value()) << c.status << " " << c.body;
  }
  // Nothing listens there.
  asc::AccountServerClient offline("http://127.0.0.1:1", nullptr, "hw");
  // The key is needed: without one the client returns nothing before it tries to connect, and the
  // failed connection would go untested.
  offline.set_account_key("k");
  EXPECT_FALSE(offline.get_telegram_config().has_value());
}

TEST(AccountServerClient, WriteAddsTheKeyLastAndReadsTheReply) {
  struct Case {
    int status;
    std::string reply;
    bool success;
    std::string message;
  };
  // The expected text is the reply's message or error. With neither it is "Unknown error", even on
  // success, or the access-denied text for a 403. The last row shows that a 403 is a failure even
  // when the body claims success.
  const std::vector<Case> cases = {
      {200, R"({"success": true})", true, "Unknown error"},
      {200, R"({"success": true, "message": "Saved"})", true, "Saved"},
      {200, R"({"success": 1, "error": "odd"})", true, "odd"},
      {200, R"({})", false, "Unknown error"},
      {500, R"({"error": "database down"})", false, "database down"},
      {403, R"({})", false, asc::ACCESS_DENIED_TEXT},
      {403, R"({"success": true, "error": "Not your account"})", false, "Not your account"},
  };
  for (const auto& c : cases) {
    LocalHttpServer server;
    server.on("POST", kPath, LocalHttpServer::reply_text(c.status, c.reply));
    auto client = client_for(server);
    // An ordered object keeps its keys as inserted, which lets the body be compared as exact text
    // below; plain json would sort them. The numbers 1 and 0 must also go out as numbers, not as
    // booleans.
    nlohmann::ordered_json body = {{"chat_id", "42"}, {"notify_trades", 1}, {"allow_close_positions", 0}};
    auto result = client->update_telegram_config(body);
    EXPECT_EQ(result.success, c.success) << c.status << " " << c.reply;
    EXPECT_EQ(result.message, c.message) << c.status << " " << c.reply;
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body,
              R"({"chat_id":"42","notify_trades":1,"allow_close_positions":0,"license_key":"KEY-123456789"})");
  }
}

// What the server says back is shown in the Telegram settings and on the
// dashboard: the key and the bot token the call carried never show in it.
TEST(AccountServerClient, NoReplyTextTellsTheKeyOrTheBotToken) {
  // The colon matters: the part after it must be masked even when it appears without the digits
  // before it.
  const std::string token = "123456:TEST-bot-token-secret";
  struct Case {
    int status;
    json reply;
    std::string message;
  };
  // Three forms are covered: key and token verbatim, the key with its hyphen percent-encoded as
  // %2D, and the second part of the token alone. The key keeps its first four characters (KEY-),
  // the whole token keeps 1234, and the lone part keeps none.
  const std::vector<Case> cases = {
      {200,
       {{"success", true}, {"message", "Saved for KEY-123456789 with bot " + token}},
       "Saved for KEY-**** with bot 1234****"},
      {403, {{"error", "key KEY%2D123456789 refused"}}, "key KEY-**** refused"},
      {500, {{"error", "bot TEST-bot-token-secret is unknown"}}, "bot **** is unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    LocalHttpServer server;
    server.on("POST", kPath, LocalHttpServer::reply(c.status, c.reply));
    auto result = client_for(server)->update_telegram_config({{"chat_id", "42"}, {"bot_token", token}});
    EXPECT_EQ(result.message, c.message);
  }
  LocalHttpServer server;
  // Reads are masked as well, and not just in the error text: a key echoed in chat_id is covered
  // too.
  server.on("GET", kPath,
            LocalHttpServer::reply(200, {{"error", "KEY-123456789 expired"}, {"chat_id", "KEY-123456789"}}));
  const auto cfg = client_for(server)->get_telegram_config();
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->error, "KEY-**** expired");
  EXPECT_EQ(cfg->chat_id, json("KEY-****"));
}

TEST(AccountServerClient, KeyAlreadyInTheBodyIsReplacedInPlace) {
  LocalHttpServer server;
  server.on("POST", kPath, LocalHttpServer::reply(200, {{"success", true}}));
  auto client = client_for(server);
  // The stale key is placed first on purpose. The expected body has the new value in that same
  // first place, whereas a body without the key gets it appended at the end.
  nlohmann::ordered_json body = {{"license_key", "stale"}, {"chat_id", "7"}};
  client->update_telegram_config(body);
  EXPECT_EQ(server.requests().at(0).body, R"({"license_key":"KEY-123456789","chat_id":"7"})");
}

TEST(AccountServerClient, DeleteSendsOnlyTheKeyAndReportsFailures) {
  LocalHttpServer server;
  server.on("DELETE", kPath, LocalHttpServer::reply(403, {{"error", "Forbidden"}}));
  auto client = client_for(server);
  auto result = client->delete_telegram_config();
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "Forbidden");
  EXPECT_EQ(server.requests().at(0).body, R"({"license_key":"KEY-123456789"})");

  LocalHttpServer not_json;
  // A success status is not enough: a body that is not JSON makes the delete fail, under the same
  // prefix as a dead connection.
  not_json.on("DELETE", kPath, LocalHttpServer::reply_text(200, "ok"));
  auto garbled = client_for(not_json)->delete_telegram_config();
  EXPECT_FALSE(garbled.success);
  // rfind with position 0 looks at the start of the text only, so this tests for a prefix and
  // leaves the rest of the wording free.
  EXPECT_EQ(garbled.message.rfind("Connection error: ", 0), 0u) << garbled.message;

  asc::AccountServerClient offline("http://127.0.0.1:1", nullptr, "hw");
  offline.set_account_key("KEY-123456789");
  auto down = offline.delete_telegram_config();
  EXPECT_FALSE(down.success);
  EXPECT_EQ(down.message.rfind("Connection error: ", 0), 0u) << down.message;
  // The failed request carried the key in its body, and the error text must not repeat it.
  EXPECT_EQ(down.message.find("KEY-123456789"), std::string::npos);
}

TEST(AccountServerClient, ServerAddressFromTheEnvironmentOnlyWhenSafe) {
  CapturedLog log;
  auto logger = corvantis::common::get_logger("account_server_client");
  const char* var = "CORVANTIS_TEST_SERVER_URL";
  struct Case {
    const char* value;  // nullptr: unset
    std::string expected;
  };
  const std::string fallback = "https://api.default.example";
  // An https address is taken as given and plain http is taken for the loopback host. Plain http
  // to a remote host, an empty value and a value without a scheme all give the fallback.
  const std::vector<Case> cases = {
      {nullptr, fallback},
      {"https://staging.example", "https://staging.example"},
      {"http://127.0.0.1:8000", "http://127.0.0.1:8000"},
      {"http://attacker.example", fallback},
      {"", fallback},
      {"staging.example", fallback},
  };
  for (const auto& c : cases) {
    // A null value has to go to unsetenv, since setenv needs a string; this keeps "unset" and "set
    // but empty" as separate cases.
    if (c.value) setenv(var, c.value, 1);
    else unsetenv(var);
    EXPECT_EQ(asc::server_url_from_env(var, fallback, *logger), c.expected) << (c.value ? c.value : "unset");
  }
  unsetenv(var);
  // One captured log spans all the cases. A refused address must not be reported as the host in
  // use, while an accepted one is, and a refusal names the variable.
  EXPECT_TRUE(log.mentions("Account server host: attacker.example") == false);
  EXPECT_TRUE(log.contains("Account server host: staging.example"));
  EXPECT_TRUE(log.mentions("CORVANTIS_TEST_SERVER_URL ignored"));
}

TEST(AccountServerClient, HardwareIdIsStableAndOpaqueAndTheGetterIsOneClient) {
  const std::string a = asc::compute_hardware_id();
  EXPECT_EQ(a, asc::compute_hardware_id());
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Compares addresses, so both calls must return the same object and not merely equal ones.
  EXPECT_EQ(&asc::get_account_server_client(), &asc::get_account_server_client());
  EXPECT_EQ(asc::get_account_server_client().hardware_id(), a);
}

TEST(AccountServerClient, TheKeyIsKeptInTheSecretStoreAndTheAddressIsSettable) {
  // Installed before any client is created, so that saving and loading go to this store. The test
  // keeps its own pointer to look inside it.
  auto store = std::make_shared<corvantis::secrets::MemorySecretStore>();
  corvantis::secrets::set_secret_store(store);
  LocalHttpServer server;
  server.on("GET", "/api/telegram-config", LocalHttpServer::reply(200, {{"configured", true}}));
  asc::AccountServerClient client("https://unused.example", nullptr, "hw");
  EXPECT_FALSE(client.load_account_key());
  // Surrounding blanks and the line end are trimmed, so KEY-9 is what is held and stored.
  EXPECT_TRUE(client.save_account_key("  KEY-9 \n"));
  EXPECT_EQ(client.account_key(), "KEY-9");
  EXPECT_EQ(store->lookup(asc::ACCOUNT_KEY_SECRET), "KEY-9");
  // Stands for a restarted program: it shares nothing with the first client but the store.
  asc::AccountServerClient next("https://unused.example", nullptr, "hw");
  EXPECT_TRUE(next.load_account_key()) << "a later start finds it";
  EXPECT_EQ(next.account_key(), "KEY-9");
  // A line break inside the key is refused, unlike one at the end, because it would start a new
  // header line. The check after it shows that the earlier key stays in place.
  EXPECT_FALSE(client.save_account_key("KEY\r\nX-Injected: 1")) << "it travels in a header";
  EXPECT_EQ(client.account_key(), "KEY-9");

  EXPECT_FALSE(next.set_server_url("http://remote.example")) << "the key never goes out in the clear";
  EXPECT_TRUE(next.set_server_url(server.base_url()));
  EXPECT_TRUE(next.get_telegram_config().has_value());
  // The header proves that the key loaded from the store is the one sent, and that the request
  // went to the newly set address.
  EXPECT_EQ(server.requests().at(0).header("X-License-Key"), "KEY-9");

  EXPECT_TRUE(client.save_account_key(""));
  EXPECT_FALSE(store->lookup(asc::ACCOUNT_KEY_SECRET).has_value()) << "an empty key removes the stored one";
  // Leaves an empty store behind, so later tests in this process do not see this one's.
  corvantis::secrets::set_secret_store(std::make_shared<corvantis::secrets::MemorySecretStore>());
}

// The chat-bot client against servers that keep it waiting or turn it away:
// how soon stop() returns with each kind of request on its way, and how often
// the client asks a service that refuses it, and what it says of a refusal.
#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/common/time.h"
#include "app/trading/chatbot/helvo_bot_client.h"
#include "captured_log.h"
#include "chat_test_support.h"

namespace ts = corvantis::testsupport;
using namespace corvantis;
using namespace corvantis::trading;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

const std::string kBot = std::string("/bot") + ts::kBotToken;

// The account server and the Bot API on one local server. Every path answers
// as a working service would, except `silent`, which from its `silent_from`-th
// request on does not answer until the test ends, and `refusing`, which
// answers with `refusal_status` and `refusal_body`. The time of each request
// on the program's clock is kept.
class Services {
 public:
  Services() {
    route("GET", "/api/health");
    route("POST", "/api/helvo/session");
    route("POST", "/api/helvo/heartbeat");
    route("GET", "/api/helvo/commands");
    route("POST", "/api/helvo/result");
    route("POST", "/api/telegram/helvo/send");
    route("POST", kBot + "/getUpdates");
    route("POST", kBot + "/sendMessage");
    route("POST", kBot + "/answerCallbackQuery");
  }

  std::string url() const { return server.base_url(); }
  // Waits (without polling) until `path` has had `n` requests.
  bool wait_for(const std::string& path, std::size_t n = 1) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (true) {
      const std::size_t seen = server.requests().size();  // before the look: a request in between still wakes us
      if (server.requests_to(path).size() >= n) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      server.wait_for_requests(seen + 1, left);
    }
  }
  std::vector<common::TimePoint> times(const std::string& path) {
    std::lock_guard lock(mutex_);
    return times_[path];
  }

  std::string silent;
  std::size_t silent_from = 1;
  // `path` answers `status` with `body` from now on.
  void refuse(const std::string& path, int status, json body) {
    refusing = path;
    refusal_status = status;
    refusal_body = std::move(body);
  }
  std::string refusing;
  int refusal_status = 401;
  json refusal_body = {{"ok", false}, {"error_code", 401}, {"description", "Unauthorized"}};
  json session_reply = {{"session_token", "sess-1"}};
  json commands = json::array();  // handed out once, by the next commands request
  json updates = json::array();   // handed out once, by the next getUpdates request

 private:
  void route(const char* method, const std::string& path) {
    server.on(method, path, [this, path](const ts::RecordedRequest&, httplib::Response& res) {
      std::size_t n;
      json reply;
      {
        std::lock_guard lock(mutex_);
        times_[path].push_back(common::now());
        n = times_[path].size();
        if (path == "/api/health") reply = {{"status", "healthy"}};
        else if (path == "/api/helvo/session") reply = session_reply;
        else if (path == "/api/helvo/commands") reply = {{"commands", std::exchange(commands, json::array())}};
        else if (path == kBot + "/getUpdates") reply = {{"ok", true}, {"result", std::exchange(updates, json::array())}};
        else if (path.rfind("/bot", 0) == 0) reply = {{"ok", true}, {"result", true}};
        else reply = {{"success", true}};
      }
      if (path == silent && n >= silent_from) server.hold(30s);
      if (path == refusing) {
        res.status = refusal_status;
        reply = refusal_body;
      }
      res.set_content(reply.dump(), "application/json");
    });
  }
  std::mutex mutex_;
  std::map<std::string, std::vector<common::TimePoint>> times_;

 public:
  // Last, so that it goes first: a held reply still reads the fields above.
  ts::LocalHttpServer server;
};

class ChatClientLimits : public ts::ChatTest {
 protected:
  HelvoBotClientOptions options(const Services& services, ConnectionMode mode) {
    HelvoBotClientOptions o;
    if (mode != ConnectionMode::DIRECT) o.account_key = ts::kAccountKey;
    if (mode != ConnectionMode::SERVER) {
      o.bot_token = ts::kBotToken;
      o.chat_id = ts::kChatId;
    }
    o.server_url = services.url();
    o.bot_api_url = services.url();
    o.telegram_id = ts::kUserId;
    o.engine = engine;
    o.config = ts::full_permissions();
    o.mode = mode;
    o.timings.tick = 20ms;
    // Far beyond the bound below: a request that stop() does not end keeps
    // stop() waiting until the server gives up holding it.
    o.timings.request_timeout = 60s;
    return o;
  }
};

}  // namespace

TEST_F(ChatClientLimits, StopEndsEveryKindOfRequestOnItsWay) {
  struct Case {
    const char* what;
    ConnectionMode mode;
    std::string path;
    std::size_t silent_from;
    std::function<void(Services&)> before;                   // before start()
    std::function<void(HelvoBotClient&, Services&)> after;  // brings the request on its way
  };
  // The session is open (its start message went out): the loop ticks.
  const auto session_open = [](Services& s) { ASSERT_TRUE(s.wait_for("/api/telegram/helvo/send")); };
  std::future<bool> other_thread;
  const std::vector<Case> cases = {
      {"the health check at start", ConnectionMode::SERVER, "/api/health", 1, {}, {}},
      {"the session registration at start", ConnectionMode::SERVER, "/api/helvo/session", 1, {}, {}},
      {"the remote commands", ConnectionMode::SERVER, "/api/helvo/commands", 1, {}, {}},
      {"a command's result", ConnectionMode::SERVER, "/api/helvo/result", 1,
       [](Services& s) { s.commands = {{{"id", "c1"}, {"command", "alerts"}}}; }, {}},
      {"the heartbeat", ConnectionMode::SERVER, "/api/helvo/heartbeat", 1, {},
       [&](HelvoBotClient&, Services& s) {
         session_open(s);
         clock->advance(30s);
       }},
      {"a reconnection's health check", ConnectionMode::SERVER, "/api/health", 2,
       [](Services& s) { s.session_reply = json::object(); },  // no session: tried again later
       [&](HelvoBotClient&, Services& s) {
         session_open(s);
         clock->advance(30s);
       }},
      {"a long poll of the Bot API", ConnectionMode::DIRECT, kBot + "/getUpdates", 1, {}, {}},
      {"a button press's answer", ConnectionMode::DIRECT, kBot + "/answerCallbackQuery", 1,
       [](Services& s) { s.updates = json::array({ts::callback_update(1, "cancel_close_all")}); }, {}},
      {"the engine's session update from its own thread", ConnectionMode::SERVER, "/api/helvo/session", 2, {},
       [&](HelvoBotClient& c, Services& s) {
         session_open(s);
         other_thread = std::async(std::launch::async, [&c] { return c.register_session(); });
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Services services;
    services.silent = k.path;
    services.silent_from = k.silent_from;
    if (k.before) k.before(services);
    HelvoBotClient c(options(services, k.mode));
    c.start();
    if (k.after) k.after(c, services);
    ASSERT_TRUE(services.wait_for(k.path, k.silent_from)) << "the request never left";
    ASSERT_TRUE(services.server.wait_for_holding(1));
    c.stop();
    // Nothing releases the silent reply, and the requests wait longer than
    // the server holds it: a start or stop that waited for it would see the
    // hold end first.
    EXPECT_GE(services.server.holding(), 1) << "start() or stop() waited for the silent server";
    EXPECT_FALSE(c.running());
    if (other_thread.valid()) {
      EXPECT_EQ(other_thread.wait_for(5s), std::future_status::ready) << "the other thread still waits";
      EXPECT_FALSE(other_thread.get());
    }
  }
}

TEST_F(ChatClientLimits, ARefusingServiceIsAskedLessAndLessOftenAndSaidSoOnce) {
  struct Case {
    const char* what;
    ConnectionMode mode;
    std::string path;  // the path whose requests are counted
    int status;
    json body;
    bool refused;
    std::string warning;  // the one line logged, up to "; asking again"
    std::chrono::seconds min_gap;  // the shortest gap after the first failures (flood control)
  };
  const std::string updates = kBot + "/getUpdates";
  const std::vector<Case> cases = {
      {"the Bot API refuses the token", ConnectionMode::DIRECT, updates, 401,
       {{"ok", false}, {"error_code", 401}, {"description", "Unauthorized"}}, true,
       "[WARN] The Bot API refuses the bot token (HTTP 401)", 0s},
      {"the Bot API knows no such bot", ConnectionMode::DIRECT, updates, 404,
       {{"ok", false}, {"error_code", 404}, {"description", "Not Found"}}, true,
       "[WARN] The Bot API refuses the bot token (HTTP 404)", 0s},
      {"the Bot API fails", ConnectionMode::DIRECT, updates, 502, json::object(), false,
       "[WARN] The Bot API answers HTTP 502", 0s},
      {"the Bot API answers with an error", ConnectionMode::DIRECT, updates, 200, {{"ok", false}}, false,
       "[WARN] The Bot API answers with an error", 0s},
      {"the Bot API's flood control", ConnectionMode::DIRECT, updates, 429,
       {{"ok", false}, {"error_code", 429}, {"parameters", {{"retry_after", 45}}}}, false,
       "[WARN] The Bot API answers HTTP 429", 45s},
      {"the account server refuses the session", ConnectionMode::SERVER, "/api/helvo/commands", 401,
       {{"error", "session revoked"}}, true,
       "[WARN] The account server refuses the account key or session (HTTP 401)", 0s},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    ts::CapturedLog log;
    Services services;
    services.refusing = k.path;
    services.refusal_status = k.status;
    services.refusal_body = k.body;
    auto o = options(services, k.mode);
    o.timings.tick = 1s;  // the program's own tick, from which the waits grow
    HelvoBotClient c(o);
    if (k.mode == ConnectionMode::SERVER) {
      ASSERT_TRUE(c.register_session());
    }
    const auto start = clock->now();
    // Ten minutes of the polling loop's ticks, one a second.
    for (int second = 0; second < 600; ++second) {
      c.poll_once();
      clock->advance(1s);
    }
    const auto times = services.times(k.path);
    ASSERT_GE(times.size(), 8u);
    EXPECT_LE(times.size(), 16u) << "about once a minute once backed off, not every tick";
    for (std::size_t i = 1; i < times.size(); ++i) {
      EXPECT_LE(times[i] - times[i - 1], 61s) << "the interval is bounded";
      if (i >= 2) {
        EXPECT_GE(times[i] - times[i - 1], k.min_gap) << "flood control's wait is kept";
      }
    }
    EXPECT_GE(times.back() - start, 540s) << "still asking at the end";
    auto warnings = log.texts(spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
    EXPECT_EQ(warnings[0].substr(0, k.warning.size()), k.warning);
    const auto trouble = k.mode == ConnectionMode::SERVER ? c.commands_trouble() : c.bot_api_trouble();
    ASSERT_TRUE(trouble);
    EXPECT_EQ(trouble->refused, k.refused);
    EXPECT_EQ("[WARN] " + trouble->what, k.warning);

    // Once it answers again, the usual interval is back and that is said once.
    services.refusing.clear();
    const std::size_t before = services.times(k.path).size();
    for (int second = 0; second < 120; ++second) {
      c.poll_once();
      clock->advance(1s);
    }
    EXPECT_GE(services.times(k.path).size() - before, 25u);
    EXPECT_FALSE(k.mode == ConnectionMode::SERVER ? c.commands_trouble() : c.bot_api_trouble());
    EXPECT_EQ(log.count(k.mode == ConnectionMode::SERVER ? "[OK] The account server answers again"
                                                         : "[OK] The Bot API answers again"),
              1u);
  }
}

TEST_F(ChatClientLimits, ATokenTelegramNeverGivesIsNotSentAtAll) {
  ts::CapturedLog log;
  Services services;
  for (const char* token : {"123456:has space", "123456:../../other", "no-colon", ":abc", "12a:abc"}) {
    SCOPED_TRACE(token);
    EXPECT_FALSE(plausible_bot_token(token));
    auto o = options(services, ConnectionMode::DIRECT);
    o.bot_token = token;
    HelvoBotClient c(o);
    c.poll_once();
    EXPECT_FALSE(c.send_message("x"));
    const auto trouble = c.bot_api_trouble();
    ASSERT_TRUE(trouble);
    EXPECT_TRUE(trouble->refused);
  }
  EXPECT_TRUE(services.server.requests().empty());
  EXPECT_TRUE(log.mentions("[WARN] The Bot API cannot be asked: the bot token is not in the form Telegram gives"));
  EXPECT_TRUE(plausible_bot_token(ts::kBotToken));
  EXPECT_TRUE(plausible_bot_token("7123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw_-"));
}

// Flood control's wait is kept however long it is, up to the client's bound
// of an hour; the usual back-off never waits that long on its own.
TEST_F(ChatClientLimits, FloodControlsWaitIsKeptUpToAnHour) {
  const std::string updates = kBot + "/getUpdates";
  for (const auto& [asked, kept] : {std::pair{300s, 300s}, std::pair{7200s, 3600s}}) {
    SCOPED_TRACE(asked.count());
    ts::CapturedLog log;
    Services services;
    services.refuse(updates, 429, {{"ok", false}, {"error_code", 429}, {"parameters", {{"retry_after", asked.count()}}}});
    auto o = options(services, ConnectionMode::DIRECT);
    o.timings.tick = 1s;
    HelvoBotClient c(o);
    c.poll_once();
    ASSERT_EQ(services.times(updates).size(), 1u);
    // The warning says the wait that is kept, not the usual back-off's.
    EXPECT_EQ(log.texts(spdlog::level::warn),
              std::vector<std::string>{
                  fmt::format("[WARN] The Bot API answers HTTP 429; asking again in {} s, the wait "
                              "its flood control asks for",
                              kept.count())});
    const auto trouble = c.bot_api_trouble();
    ASSERT_TRUE(trouble);
    EXPECT_EQ(trouble->retry_at - services.times(updates)[0], kept);
    clock->advance(kept - 1s);
    c.poll_once();
    EXPECT_EQ(services.times(updates).size(), 1u) << "asked again before the wait was over";
    clock->advance(1s);
    c.poll_once();
    EXPECT_EQ(services.times(updates).size(), 2u);
  }
}

// A notification the service refuses is logged once with its reason and
// kept for the views until one goes out again.
TEST_F(ChatClientLimits, ARefusedNotificationIsSaidOnceAndClearedWhenOneGoesOut) {
  struct Case {
    const char* what;
    ConnectionMode mode;
    std::string path;
    int status;
    json body;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"the Bot API refuses the chat", ConnectionMode::DIRECT, kBot + "/sendMessage", 400,
       {{"ok", false}, {"error_code", 400}, {"description", "Bad Request: chat not found"}},
       "[WARN] The Bot API refuses a notification (HTTP 400: Bad Request: chat not found)"},
      {"the Bot API answers with an error", ConnectionMode::DIRECT, kBot + "/sendMessage", 200,
       {{"ok", false}, {"description", "Forbidden: bot was blocked by the user"}},
       "[WARN] The Bot API refuses a notification (Forbidden: bot was blocked by the user)"},
      {"the account server refuses the relay", ConnectionMode::SERVER, "/api/telegram/helvo/send", 403,
       {{"success", false}, {"error", "not allowed"}}, "[WARN] The account server refuses a notification (HTTP 403)"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    ts::CapturedLog log;
    Services services;
    services.refuse(k.path, k.status, k.body);
    HelvoBotClient c(options(services, k.mode));
    EXPECT_FALSE(c.send_message("one"));
    EXPECT_FALSE(c.send_message("two"));
    EXPECT_EQ(log.texts(spdlog::level::warn), std::vector<std::string>{k.warning});
    const auto trouble = c.sending_trouble();
    ASSERT_TRUE(trouble);
    EXPECT_EQ("[WARN] " + trouble->what, k.warning);

    services.refusing.clear();
    EXPECT_TRUE(c.send_message("three"));
    EXPECT_FALSE(c.sending_trouble());
    EXPECT_EQ(log.count("[OK] Notifications go out again"), 1u);
  }
}

namespace {

// Whether a text tells twelve or more characters in a row of the bot token
// or the account key, as written or percent-encoded.
bool tells_a_secret(const std::string& text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      decoded += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  for (const std::string secret : {ts::kBotToken, ts::kAccountKey})
    for (std::size_t at = 0; at + 12 <= secret.size(); ++at)
      if (decoded.find(secret.substr(at, 12)) != std::string::npos) return true;
  return false;
}

}  // namespace

// A refusal whose text echoes what was sent (a proxy's error page shows the
// request path, which holds the bot token; a server quotes the key): neither
// reaches the log nor the views, whole, percent-encoded or in part.
TEST_F(ChatClientLimits, NoRefusalTextTellsTheTokenOrTheKey) {
  const std::string token = ts::kBotToken, key = ts::kAccountKey;
  const std::string encoded_token = "123456%3ATEST-bot-token-secret";
  struct Case {
    const char* what;
    ConnectionMode mode;
    std::string path;
    int status;
    std::string description;
    std::string shown;  // what the warning keeps of it
  };
  const std::string send = kBot + "/sendMessage", relay = "/api/telegram/helvo/send";
  const std::vector<Case> cases = {
      {"the path echoed", ConnectionMode::DIRECT, send, 404, "Not Found: POST /bot" + token + "/sendMessage",
       "Not Found: POST /bot1234****/sendMessage"},
      {"the path percent-encoded", ConnectionMode::DIRECT, send, 502, "Bad Gateway: POST /bot" + encoded_token + "/x",
       "Bad Gateway: POST /bot1234****/x"},
      {"the token cut short by the page", ConnectionMode::DIRECT, send, 400, "Bad Request: /bot123456:TEST-bot-tok",
       "Bad Request: /bot****"},
      {"the token cut short by the client", ConnectionMode::DIRECT, send, 400,
       std::string(183, '.') + " /bot" + token + "/sendMessage", std::string(183, '.') + " /bot1234****/sendMessage"},
      {"the token's secret part alone", ConnectionMode::DIRECT, send, 401, "Unauthorized: TEST-bot-token-secret",
       "Unauthorized: ****"},
      {"the key quoted by the account server", ConnectionMode::SERVER, relay, 403, "key " + key + " may not relay",
       "key ACCO**** may not relay"},
      {"the key percent-encoded", ConnectionMode::SERVER, relay, 403, "GET /x?k=ACCOUNT%2DKEY%2D0123456789",
       "GET /x?k=ACCO****"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    ts::CapturedLog log;
    Services services;
    services.refuse(k.path, k.status, {{"ok", false}, {"success", false}, {"description", k.description}});
    HelvoBotClient c(options(services, k.mode));
    EXPECT_FALSE(c.send_message("one"));
    ASSERT_TRUE(services.wait_for(k.path));
    const auto trouble = c.sending_trouble();
    ASSERT_TRUE(trouble);
    EXPECT_NE(trouble->what.find(k.shown.substr(0, 150)), std::string::npos) << trouble->what;
    EXPECT_FALSE(tells_a_secret(trouble->what)) << trouble->what;
    for (const auto& line : log.texts()) EXPECT_FALSE(tells_a_secret(line)) << line;
    EXPECT_FALSE(log.texts(spdlog::level::warn).empty());
  }
}

// Replies no honest server sends (nested a few hundred thousand levels deep,
// larger than any reply of ours, a small gzip body that unpacks to a huge
// one, values of the wrong types, no answer at all), against each client that
// reads them: the chat-bot client on both channels, the account-server
// client and the exit-decision client. Each case runs in a child process, so
// a crash is reported as the case that caused it; the child checks that the
// client came back with nothing acted upon.
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/local_http_server.h"
#include "account_server_client/account_server_client.h"
#include "app/trading/chatbot/exit_engine_client.h"
#include "app/trading/chatbot/helvo_bot_client.h"
#include "chat_test_support.h"

namespace ts = corvantis::testsupport;
using namespace corvantis;
using namespace corvantis::trading;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

struct Hostile {
  const char* name;
  // Answers one request; the bodies are made in the child that needs them.
  std::function<void(ts::LocalHttpServer&, httplib::Response&)> answer;
  bool unreadable = true;  // no value can be read from it
  bool silent = false;     // never answers: only for clients with a short time-out
};

// The same reply to every request, whatever its path; `make` runs once.
std::function<void(ts::LocalHttpServer&, httplib::Response&)> body(std::function<std::string()> make,
                                                                   bool gzipped = false) {
  auto made = std::make_shared<std::string>();
  auto once = std::make_shared<std::once_flag>();
  return [make = std::move(make), made, once, gzipped](ts::LocalHttpServer&, httplib::Response& res) {
    std::call_once(*once, [&] { *made = make(); });
    if (gzipped) {
      // A type the server would not compress again on its own.
      res.set_header("Content-Encoding", "gzip");
      res.set_content(*made, "application/octet-stream");
    } else {
      res.set_content(*made, "application/json");
    }
  };
}

std::vector<Hostile> hostile_replies() {
  return {
      {"nested 200000 levels", body([] { return nested(200000); })},  // 400 KB
      {"nested inside the expected members",
       body([] {
         const std::string deep = nested(200000);
         return "{\"ok\": true, \"success\": true, \"session_token\": \"t\", \"result\": " + deep +
                ", \"updates\": " + deep + ", \"commands\": " + deep + ", \"decisions\": " + deep +
                ", \"error\": " + deep + "}";
       })},
      {"20 MiB", body([] { return "{\"ok\": true, \"result\": [], \"pad\": \"" + std::string(20u << 20, 'x') + "\"}"; })},
      {"a small gzip body unpacking to 32 MiB",
       body(
           [] {
             return ts::gzip("{\"ok\": true, \"success\": true, \"result\": [], \"updates\": [], \"pad\": \"" +
                         std::string(32u << 20, ' ') + "\"}");
           },
           true)},
      {"wrong types everywhere",
       body([] {
         return R"({"ok": {"x": 1}, "success": [1], "status": 5, "session_token": 42, "configured": "yes",
                "chat_id": [1], "message": {"a": 1}, "error": [null],
                "result": [1, "x", null, {"update_id": "7", "message": {"chat": {"id": [1]}, "from": {"id": {}},
                            "text": 7, "date": "x"}, "callback_query": "y"}],
                "updates": {"a": 1}, "commands": [1, {"command": {"x": 1}, "args": [1], "id": {"z": 2}}],
                "decisions": [{"position_id": 5, "action": ["CLOSE"], "symbol": {"s": 1}}, "x"]})";
       }),
       false},
      {"a list", body([] { return std::string("[1, 2, 3]"); })},
      {"a number beyond 64 bits", body([] { return std::string("18446744073709551616"); })},
      {"not JSON", body([] { return std::string("<html>hello</html>"); })},
      {"never answering",
       [](ts::LocalHttpServer& server, httplib::Response& res) {
         server.hold(std::chrono::seconds(10));
         res.set_content("{}", "application/json");
       },
       true, true},
  };
}

// Runs `client_case` in a child process against a server that answers with
// `reply`, and expects the child to exit normally with 0.
void run_in_child(const Hostile& reply, const std::function<std::string(const std::string& url)>& client_case) {
  EXPECT_EXIT(
      {
        ts::LocalHttpServer server;
        for (const char* method : {"GET", "POST", "DELETE"})
          server.on(method, ".*", [&server, &reply](const ts::RecordedRequest&, httplib::Response& res) {
            reply.answer(server, res);
          });
        const std::string problem = client_case(server.base_url());
        if (!problem.empty()) std::fprintf(stderr, "%s\n", problem.c_str());
        std::fflush(stderr);
        std::_Exit(problem.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "")
      << reply.name;
}

class HostileReplies : public ts::ChatTest {
 protected:
  void SetUp() override {
    ts::ChatTest::SetUp();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

}  // namespace

TEST_F(HostileReplies, ChatClientOnTheBotApi) {
  for (const auto& reply : hostile_replies()) {
    run_in_child(reply, [&](const std::string& url) -> std::string {
      HelvoBotClientOptions o;
      o.bot_token = ts::kBotToken;
      o.chat_id = ts::kChatId;
      o.telegram_id = ts::kUserId;
      o.engine = engine;
      o.config = ts::full_permissions();
      o.mode = ConnectionMode::DIRECT;
      o.bot_api_url = url;
      o.timings.request_timeout = 500ms;
      HelvoBotClient c(o);
      c.poll_once();
      c.send_trade_alert(TradeAlert{});
      c.flush(5s);
      if (reply.unreadable && c.send_direct("x")) return "a send counted as delivered";
      if (!engine->calls().empty()) return "the engine was called";
      return "";
    });
  }
}

TEST_F(HostileReplies, ChatClientOnTheAccountServer) {
  for (const auto& reply : hostile_replies()) {
    run_in_child(reply, [&](const std::string& url) -> std::string {
      HelvoBotClientOptions o;
      o.account_key = ts::kAccountKey;
      o.server_url = url;
      o.telegram_id = ts::kUserId;
      o.engine = engine;
      o.config = ts::full_permissions();
      o.mode = ConnectionMode::SERVER;
      o.timings.request_timeout = 500ms;
      HelvoBotClient c(o);
      c.check_server_health();
      c.register_session();
      c.send_heartbeat();
      c.process_server_commands();
      c.get_updates(5);
      c.send_via_server("x");
      if (!engine->calls().empty()) return "the engine was called";
      return "";
    });
  }
}

TEST_F(HostileReplies, AccountServerClient) {
  for (const auto& reply : hostile_replies()) {
    if (reply.silent) continue;  // its time-outs are 15 and 30 s
    run_in_child(reply, [&](const std::string& url) -> std::string {
      account_server_client::AccountServerClient client(url, nullptr, "hw");
      client.set_account_key(ts::kAccountKey);
      const auto config = client.get_telegram_config();
      client.update_telegram_config({{"chat_id", "1"}});
      client.delete_telegram_config();
      if (reply.unreadable && config) return "a reply that is no record counted as a configuration";
      return "";
    });
  }
}

TEST_F(HostileReplies, ExitDecisionClient) {
  for (const auto& reply : hostile_replies()) {
    if (reply.silent) continue;  // its time-out is 10 s
    run_in_child(reply, [&](const std::string& url) -> std::string {
      ExitEngineClient client(url, ts::kAccountKey, nullptr);
      if (!client.check_for_decisions().empty()) return "a decision was carried out";
      return "";
    });
  }
}

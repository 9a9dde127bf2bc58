/*
 * Lets a test script what the chat-bot client sees and then read back what the client did. Engine
 * answers come from plain fields and the commands it receives are logged as strings, while the two
 * HTTP fakes answer from values a test may change mid-run and give back the recorded request
 * bodies as JSON. What the server threads read is atomic, wrapped in Shared, or a list under a
 * mutex; the fake engine locks only its call log. The update builders date messages by the
 * program's clock, so the fixture's SetUp has to install the manual clock before an update is
 * built.
 */
#pragma once
// A fake trading engine for the chat-bot client, and real local servers that
// play the Telegram Bot API and the account server.
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/local_http_server.h"
#include "app/common/time.h"
#include "app/trading/chatbot/chat_engine.h"
#include "app/trading/chatbot/helvo_bot_client.h"

namespace corvantis::testsupport {

// Part of the URL path of each FakeBotApi route, so a client configured with another token asks
// for paths that have no handler there.
inline constexpr const char* kBotToken = "123456:TEST-bot-token-secret";
inline constexpr const char* kAccountKey = "ACCOUNT-KEY-0123456789";
inline constexpr std::int64_t kUserId = 5550001;
// The same number as kUserId, as text. Change the two together, because the update builders use
// kUserId as the default chat too.
inline constexpr const char* kChatId = "5550001";

class FakeChatEngine : public trading::ChatEngine {
 public:
  FakeChatEngine() : settings_(common::make_settings()) {}

  // What the test sets.
  bool running = false;
  // These fields have no lock, so set them while no other thread is calling the engine.
  bool connected = false;
  // Not only an input: pause() and set_mode() overwrite it, and current_mode() then reports the
  // new value.
  std::optional<trading::BotMode> mode = trading::BotMode::STARTING;
  long long trades_today = 0;
  std::optional<double> pnl_today = 0.0;
  std::optional<std::string> day_limit;
  bool news_filter = false;
  bool ml_models = false;
  std::optional<trading::TradingMode> signal_mode = trading::TradingMode::ML_VALIDATED;
  std::optional<trading::TrackerStats> stats;
  std::optional<trading::AccountSnapshot> account;
  std::vector<trading::OpenPosition> positions;
  std::map<std::int64_t, trading::CloseResult> close_results;  // default: success
  trading::CloseAllResult close_all_result{};
  trading::ModifyResult modify_result{true, ""};
  common::EngineSettings settings_;
  bool null_settings = false;

  // What the client did, in order: "pause:<reason>", "resume", "set_mode:<mode>:<reason>",
  // "close:<ticket>", "close_all", "modify:<ticket>:sl=<v|none>:tp=<v|none>".
  std::vector<std::string> calls() const {
    // Returns a copy made under the lock, so a test can walk the list while the client is still
    // adding calls.
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  bool is_running() const override { return running; }
  bool is_connected() const override { return connected; }
  std::optional<trading::BotMode> current_mode() const override { return mode; }
  std::optional<long long> daily_trades() const override { return trades_today; }
  std::optional<double> daily_pnl() const override { return pnl_today; }
  std::optional<std::string> daily_limit() const override { return day_limit; }
  common::EngineSettings settings() const override { return null_settings ? nullptr : settings_; }
  bool has_news_filter() const override { return news_filter; }
  bool predicts_with_ml() const override { return ml_models; }
  std::optional<trading::TradingMode> trading_mode() const override { return signal_mode; }
  std::optional<trading::TrackerStats> performance_stats() const override { return stats; }
  std::optional<trading::AccountSnapshot> get_account_info() override { return account; }
  std::vector<trading::OpenPosition> get_positions() override { return positions; }
  void pause(const std::string& reason) override {
    record("pause:" + reason);
    mode = trading::BotMode::PAUSED;
  }
  // Only logs the call. After pause() the mode stays PAUSED until set_mode() or the test changes
  // it.
  void resume() override { record("resume"); }
  void set_mode(trading::BotMode m, const std::string& reason) override {
    record(std::string("set_mode:") + trading::to_string(m) + ":" + reason);
    mode = m;
  }
  // The second argument is ignored and left out of the log, so calls() cannot show it. With no
  // entry in close_results, ticket 42 logs "close:42" and returns a success carrying ticket 42.
  trading::CloseResult close_position(std::int64_t ticket, std::optional<double>) override {
    record("close:" + std::to_string(ticket));
    auto it = close_results.find(ticket);
    if (it != close_results.end()) return it->second;
    return {true, ticket, 0.1, 1.1, 5.0, ""};
  }
  // Leaves `positions` as it is, so get_positions() still lists them until the test clears the
  // field.
  trading::CloseAllResult close_all_positions() override {
    record("close_all");
    return close_all_result;
  }
  trading::ModifyResult modify_position(std::int64_t ticket, std::optional<double> sl,
                                        std::optional<double> tp) override {
    // fmt prints the shortest text that reads back as the same double, so 1.0850 appears as 1.085.
    // Ticket 7 with that stop and no target logs "modify:7:sl=1.085:tp=none".
    auto text = [](std::optional<double> v) { return v ? fmt::format("{}", *v) : std::string("none"); };
    record(fmt::format("modify:{}:sl={}:tp={}", ticket, text(sl), text(tp)));
    return modify_result;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

inline trading::OpenPosition position(std::int64_t ticket, const std::string& symbol, const std::string& type,
                                      double volume, double entry, double current, double pnl) {
  trading::OpenPosition p;
  p.ticket = ticket;
  p.symbol = symbol;
  p.type = type;
  p.volume = volume;
  p.entry = entry;
  p.current = current;
  p.pnl = pnl;
  return p;
}

// A value the test sets while the server's threads read it.
template <class T>
class Shared {
 public:
  Shared() = default;
  // Each assignment replaces the whole value. Calling get(), editing the copy and assigning it
  // back is not one atomic step.
  Shared& operator=(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
    return *this;
  }
  // Hands out a copy, so the lock is not held while a handler uses the value or waits on it.
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  // Value-initialised: an unset shared_future is not valid(), which is how sendMessage knows there
  // is no gate.
  T value_{};
};

// The Telegram Bot API for the token kBotToken: sendMessage,
// answerCallbackQuery, and getUpdates over the updates the test queues (an
// offset confirms, and so removes, every update below it, as Telegram does).
class FakeBotApi {
 public:
  FakeBotApi() {
    send_reply = {{"ok", true}, {"result", nlohmann::json::object()}};
    const std::string base = std::string("/bot") + kBotToken;
    server.on("POST", base + "/sendMessage", [this](const RecordedRequest&, httplib::Response& res) {
      // The flag is read once per request, so clearing it later affects only sends that arrive
      // afterwards.
      if (hold_sends) server.hold();
      // Gives up after 30 seconds and answers anyway, so a gate that is never opened delays the
      // test but does not hang it. Status and reply are read after the wait, so a test can still
      // change them while the send is blocked.
      if (const auto gate = send_gate.get(); gate.valid()) gate.wait_for(std::chrono::seconds(30));
      res.status = send_status;
      res.set_content(send_reply.get().dump(), "application/json");
    });
    server.on("POST", base + "/answerCallbackQuery", LocalHttpServer::reply(200, {{"ok", true}, {"result", true}}));
    server.on("POST", base + "/getUpdates", [this](const RecordedRequest& r, httplib::Response& res) {
      const auto params = r.json();
      const long long offset = params.value("offset", 0LL);
      nlohmann::json result = nlohmann::json::array();
      {
        // An offset confirms every update below it: Telegram forgets them.
        std::lock_guard lock(mutex_);
        // With updates 10, 11 and 12 queued, offset 12 erases 10 and 11 and delivers 12. A call
        // without an offset confirms nothing.
        if (params.contains("offset"))
          std::erase_if(updates_, [&](const nlohmann::json& u) { return u.value("update_id", 0LL) < offset; });
        // Delivered updates stay queued, so the same ones come back on each poll until a higher
        // offset confirms them.
        for (const auto& u : updates_) result.push_back(u);
      }
      // A long poll with nothing to deliver: held until the test ends.
      if (hold_updates && result.empty()) server.hold();
      res.set_content(nlohmann::json({{"ok", true}, {"result", result}}).dump(), "application/json");
    });
  }

  std::string url() const { return server.base_url(); }
  void queue(nlohmann::json update) {
    std::lock_guard lock(mutex_);
    updates_.push_back(std::move(update));
  }
  std::vector<nlohmann::json> bodies(const std::string& method) const {
    std::vector<nlohmann::json> out;
    for (const auto& r : server.requests_to(std::string("/bot") + kBotToken + "/" + method)) out.push_back(r.json());
    return out;
  }
  std::vector<std::string> sent_texts() const {
    std::vector<std::string> out;
    for (const auto& b : bodies("sendMessage")) out.push_back(b.value("text", ""));
    return out;
  }
  // Waits (without polling) until a getUpdates call confirmed every update
  // below `offset`.
  bool wait_for_offset(long long offset, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    // Uses the steady clock because the program's clock may be a manual one that stands still
    // during the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      // Counted before the bodies are scanned, so no request is missed. If 5 were seen and a sixth
      // lands during the scan, the wait below asks for 6 and returns at once.
      const std::size_t seen = server.requests().size();
      for (const auto& b : bodies("getUpdates"))
        if (b.value("offset", 0LL) >= offset) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Checked after the scan, so even a zero limit looks at the requests once.
      if (left.count() <= 0) return false;
      server.wait_for_requests(seen + 1, left);
    }
  }
  // Waits (without polling) until `count` messages beginning with `prefix`
  // were sent.
  bool wait_for_sent(const std::string& prefix, std::size_t count = 1,
                     std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      const std::size_t seen = server.requests().size();
      // Counted afresh over the whole history on each turn, so messages sent before this call
      // count too, as do sends that were answered with an error status.
      std::size_t found = 0;
      for (const auto& t : sent_texts())
        if (t.rfind(prefix, 0) == 0) ++found;
      if (found >= count) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      server.wait_for_requests(seen + 1, left);
    }
  }

  // Sets only the HTTP status. The body still comes from send_reply, so a realistic failure needs
  // both.
  std::atomic<int> send_status = 200;
  Shared<nlohmann::json> send_reply;
  // Matters only when a poll finds nothing. An update queued while that poll is held is not in its
  // answer, because the result was already built.
  std::atomic<bool> hold_updates = false;
  std::atomic<bool> hold_sends = false;        // sendMessage never answers (until the test ends)
  Shared<std::shared_future<void>> send_gate;  // when set, sendMessage answers only once it is ready

 private:
  std::mutex mutex_;
  std::vector<nlohmann::json> updates_;

 public:
  // Last, so that it goes first: its threads end before the fields they read.
  LocalHttpServer server;
};

// The account server's chat-bot paths.
class FakeAccountServer {
 public:
  FakeAccountServer() {
    session_reply = {{"session_token", "sess-token-42"}};
    relay_reply = {{"success", true}};
    server.on("GET", "/api/health", [this](const RecordedRequest&, httplib::Response& res) {
      // Read once, so the status and the body agree even if the test flips the flag in between.
      const bool up = healthy;
      res.status = up ? 200 : 503;
      res.set_content(nlohmann::json({{"status", up ? "healthy" : "down"}}).dump(), "application/json");
    });
    server.on("POST", "/api/helvo/session", [this](const RecordedRequest&, httplib::Response& res) {
      res.set_content(session_reply.get().dump(), "application/json");
    });
    server.on("POST", "/api/helvo/heartbeat", [this](const RecordedRequest&, httplib::Response& res) {
      // The body reports success whatever the status is, so an error in heartbeat_status reaches
      // the client through the status alone.
      res.status = heartbeat_status;
      res.set_content("{\"success\": true}", "application/json");
    });
    server.on("GET", "/api/helvo/commands", [this](const RecordedRequest&, httplib::Response& res) {
      nlohmann::json list = nlohmann::json::array();
      {
        std::lock_guard lock(mutex_);
        // Hands each command out once, oldest first. Unlike getUpdates there is no confirming, so
        // the next poll gets an empty list unless more were queued.
        while (!commands_.empty()) {
          list.push_back(commands_.front());
          commands_.pop_front();
        }
      }
      res.set_content(nlohmann::json({{"commands", list}}).dump(), "application/json");
    });
    server.on("POST", "/api/helvo/result", LocalHttpServer::reply(200, {{"success", true}}));
    server.on("POST", "/api/telegram/helvo/send", [this](const RecordedRequest&, httplib::Response& res) {
      // Status and body are set separately, so a test can also pair a 200 with a reply that says
      // the relay failed.
      res.status = relay_status;
      res.set_content(relay_reply.get().dump(), "application/json");
    });
    server.on("POST", "/api/telegram/helvo/updates", LocalHttpServer::reply(200, {{"updates", nlohmann::json::array()}}));
  }

  std::string url() const { return server.base_url(); }
  void queue_command(nlohmann::json cmd) {
    std::lock_guard lock(mutex_);
    commands_.push_back(std::move(cmd));
  }
  // Takes the full path, unlike FakeBotApi::bodies, which takes only the method name.
  std::vector<nlohmann::json> bodies(const std::string& path) const {
    std::vector<nlohmann::json> out;
    for (const auto& r : server.requests_to(path)) out.push_back(r.json());
    return out;
  }
  std::vector<std::string> relayed_texts() const {
    std::vector<std::string> out;
    for (const auto& b : bodies("/api/telegram/helvo/send")) out.push_back(b.value("message", ""));
    return out;
  }

  Shared<nlohmann::json> session_reply;
  std::atomic<bool> healthy = true;
  std::atomic<int> heartbeat_status = 200;
  std::atomic<int> relay_status = 200;
  Shared<nlohmann::json> relay_reply;

 private:
  std::mutex mutex_;
  std::deque<nlohmann::json> commands_;

 public:
  // Last, so that it goes first: its threads end before the fields they read.
  LocalHttpServer server;
};

// The program's clock in whole seconds since 1970, as Telegram dates messages.
inline long long unix_now() {
  // Follows the installed time source and drops fractions of a second. At the start of a ChatTest
  // it gives 1772445600.
  return std::chrono::duration_cast<std::chrono::seconds>(common::now().time_since_epoch()).count();
}

// A Bot API update carrying a text message from `sender` in `chat`, sent
// `age` seconds ago.
inline nlohmann::json message_update(long long update_id, const std::string& text, long long chat = kUserId,
                                     long long sender = kUserId, long long age = 0) {
  // The date is fixed when the update is built, so advancing the clock afterwards makes the
  // message older still. Update 7 gets message id 70, which keeps message ids distinct as long as
  // update ids are.
  return {{"update_id", update_id},
          {"message", {{"message_id", update_id * 10}, {"from", {{"id", sender}}}, {"chat", {{"id", chat}}},
                       {"date", unix_now() - age}, {"text", text}}}};
}

// A button press under a message sent `age` seconds ago.
inline nlohmann::json callback_update(long long update_id, const std::string& data, long long chat = kUserId,
                                      long long sender = kUserId, long long age = 0) {
  // The press has no date of its own; `age` dates the message that holds the button. Update 7 gets
  // the callback id "cb7".
  return {{"update_id", update_id},
          {"callback_query", {{"id", "cb" + std::to_string(update_id)}, {"from", {{"id", sender}}},
                              {"message", {{"message_id", 1}, {"date", unix_now() - age}, {"chat", {{"id", chat}}}}},
                              {"data", data}}}};
}

// A fake engine and the injected clock at Monday 2026-03-02 10:00 UTC.
class ChatTest : public ::testing::Test {
 protected:
  // A derived fixture that overrides this must call it before building updates, or they are dated
  // by another clock.
  void SetUp() override {
    clock = std::make_shared<common::ManualTimeSource>(common::from_utc({2026, 3, 2, 10, 0, 0, 0, 0, 0}));
    common::set_time_source(clock);
    engine = std::make_shared<FakeChatEngine>();
  }
  // The time source is shared by the whole process, so leaving it installed would carry this
  // test's clock into the next one.
  void TearDown() override { common::set_time_source(nullptr); }

  std::shared_ptr<common::ManualTimeSource> clock;
  std::shared_ptr<FakeChatEngine> engine;
};

// All five permissions on.
inline trading::HelvoBotConfig full_permissions() {
  // The keys are plain strings, so the compiler does not notice a misspelt or renamed permission.
  return common::make_settings({{"allow_status", true}, {"allow_balance", true}, {"allow_positions", true},
                                {"allow_start_stop", true}, {"allow_close_positions", true}});
}

}  // namespace corvantis::testsupport

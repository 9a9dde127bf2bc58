// The chat-bot client's channels, polling loop, server session and
// notifications, against real local servers playing the Bot API and the
// account server.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <limits>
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

// Clients in these tests are locals of the test body, so they are destroyed before the two fake
// servers and the engine held by the fixture. A client whose polling thread still runs at the end
// of a test therefore shuts down while its servers are still up.
class ChatClient : public ts::ChatTest {
 protected:
  // The relay and direct flags each leave out one set of credentials, while both server addresses
  // and the Telegram user id are filled in regardless. A case with relay=false thus differs by the
  // account key alone.
  HelvoBotClientOptions options(ConnectionMode mode, bool relay = true, bool direct = true) {
    HelvoBotClientOptions o;
    if (relay) o.account_key = ts::kAccountKey;
    o.server_url = server.url();
    o.telegram_id = ts::kUserId;
    if (direct) {
      o.bot_token = ts::kBotToken;
      o.chat_id = ts::kChatId;
    }
    // The engine is shared, not copied per client: tests with several clients read one combined
    // call list from it, so counts add up across clients.
    o.engine = engine;
    o.config = ts::full_permissions();
    o.mode = mode;
    o.bot_api_url = api.url();
    return o;
  }

  ts::FakeBotApi api;
  ts::FakeAccountServer server;
};

}  // namespace

// Each mode looks at its own credentials: SERVER needs the account key and ignores a bot token,
// DIRECT is the reverse, and HYBRID is satisfied by either one but not by neither.
TEST_F(ChatClient, EnabledDependsOnTheModeAndItsCredentials) {
  struct Case {
    ConnectionMode mode;
    bool relay, direct, enabled;
  };
  const std::vector<Case> cases = {
      {ConnectionMode::SERVER, true, false, true},   {ConnectionMode::SERVER, false, true, false},
      {ConnectionMode::DIRECT, false, true, true},   {ConnectionMode::DIRECT, true, false, false},
      {ConnectionMode::HYBRID, false, true, true},   {ConnectionMode::HYBRID, true, false, true},
      {ConnectionMode::HYBRID, false, false, false},
  };
  for (const auto& c : cases) {
    HelvoBotClient client(options(c.mode, c.relay, c.direct));
    // On failure the message ends in two digits, relay then direct, so 01 means a bot token
    // without an account key.
    EXPECT_EQ(client.enabled(), c.enabled) << to_string(c.mode) << c.relay << c.direct;
  }
  // DIRECT with a key but no chat id.
  auto o = options(ConnectionMode::DIRECT);
  o.chat_id = "";
  EXPECT_FALSE(HelvoBotClient(o).enabled());
}

// The variable belongs to the whole process, so the order of the steps matters: each expectation
// depends on the value left by the step before, and the final unsetenv also keeps it from reaching
// later tests.
TEST_F(ChatClient, ServerAddressComesFromTheArgumentOrASafeEnvironmentValue) {
  auto o = options(ConnectionMode::SERVER);
  setenv("CORVANTIS_API_URL", "https://relay.example", 1);
  // The variable is already set here, which shows that an address given in the options wins over
  // it.
  EXPECT_EQ(HelvoBotClient(o).server_url(), server.url());
  o.server_url = "";
  EXPECT_EQ(HelvoBotClient(o).server_url(), "https://relay.example");
  o.server_url.reset();
  // The last argument 1 makes setenv overwrite. With 0 the https value set above would stay and
  // the fallback to the built-in address would not be exercised.
  setenv("CORVANTIS_API_URL", "http://relay.example", 1);  // would carry the key in the clear
  EXPECT_EQ(HelvoBotClient(o).server_url(), "https://api.corvantis.app");
  unsetenv("CORVANTIS_API_URL");
  EXPECT_EQ(HelvoBotClient(o).server_url(), "https://api.corvantis.app");
}

// The two routes encode the same message differently. The Bot API request carries reply_markup as
// a string of JSON and drops an empty keyboard; the relay request nests the keyboard as an object
// and keeps an empty one as {}.
TEST_F(ChatClient, DirectSendCarriesTheKeyboardAsTextAndTheRelayAsAnObject) {
  HelvoBotClient direct(options(ConnectionMode::DIRECT));
  // The nested braces build one row with one button: the outer two levels of the value become
  // arrays, rows and then buttons, and the two pairs inside form the button object.
  const InlineKeyboard keyboard = {{"inline_keyboard", {{{{"text", "Yes"}, {"callback_data", "y"}}}}}};
  // The third argument asks for a silent message and shows up below as disable_notification true;
  // the relay call further down leaves it out and gets false.
  EXPECT_TRUE(direct.send_message("<b>hi</b>", keyboard, true));
  EXPECT_TRUE(direct.send_direct("plain", InlineKeyboard::object()));
  auto sent = api.bodies("sendMessage");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], json({{"chat_id", ts::kChatId}, {"text", "<b>hi</b>"}, {"parse_mode", "HTML"},
                           {"disable_notification", true}, {"reply_markup", keyboard.dump()}}));
  EXPECT_FALSE(sent[1].contains("reply_markup"));
  // Here the refusal is in the body alone: ok=false has to fail the send even though the HTTP
  // exchange itself worked.
  api.send_reply = {{"ok", false}, {"description", "Bad Request"}};
  EXPECT_FALSE(direct.send_message("x"));
  api.send_status = 500;
  EXPECT_FALSE(direct.send_message("x"));

  HelvoBotClient relay(options(ConnectionMode::SERVER));
  EXPECT_TRUE(relay.send_message("hello", keyboard));
  EXPECT_TRUE(relay.send_via_server("empty", InlineKeyboard::object()));
  auto relayed = server.server.requests_to("/api/telegram/helvo/send");
  ASSERT_EQ(relayed.size(), 2u);
  // The body is compared as dumped text from an ordered_json, so the order of the fields is
  // checked as well as their values. Adding or moving a field in the relay request breaks this
  // expectation.
  EXPECT_EQ(relayed[0].body, nlohmann::ordered_json({{"license_key", ts::kAccountKey},
                                                     {"telegram_id", ts::kUserId},
                                                     {"message", "hello"},
                                                     {"parse_mode", "HTML"},
                                                     {"reply_markup", keyboard},
                                                     {"disable_notification", false}})
                                 .dump());
  EXPECT_EQ(relayed[0].header("X-License-Key"), ts::kAccountKey);
  EXPECT_EQ(relayed[0].header("X-Telegram-ID"), std::to_string(ts::kUserId));
  EXPECT_EQ(relayed[1].json()["reply_markup"], json::object());
  // A reply counts as success through "success": true. The second reply has the Bot API's shape,
  // which the relay must not be mistaken for, and the third is an array, where looking up a key as
  // in an object would throw.
  for (json reply : {json({{"success", false}}), json({{"ok", true}}), json::array()}) {
    server.relay_reply = reply;
    EXPECT_FALSE(relay.send_message("x")) << reply;
  }
  // The body is made good again so that the next failure can come from the status alone: 201 is
  // refused even with success=true.
  server.relay_reply = {{"success", true}};
  server.relay_status = 201;
  EXPECT_FALSE(relay.send_message("x"));
}

// An offset of 0 is treated like no offset and left out of the request; 42 is sent as it is. The
// default long poll of 8 s already lies below the cap, so it goes out unchanged.
TEST_F(ChatClient, UpdatesAreFetchedWithAnOffsetAndAShorterLongPollThanTheRequest) {
  HelvoBotClient c(options(ConnectionMode::DIRECT));
  c.get_updates_direct();
  c.get_updates_direct(0);
  c.get_updates_direct(42);
  auto calls = api.bodies("getUpdates");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], json({{"timeout", 8}}));
  EXPECT_EQ(calls[1], json({{"timeout", 8}}));
  EXPECT_EQ(calls[2], json({{"offset", 42}, {"timeout", 8}}));
  // Asked for 30 s with a 10 s request: the client asks for 9 at most.
  auto o = options(ConnectionMode::DIRECT);
  o.timings.long_poll_seconds = 30;
  // The cap is the request time-out less one second: min(30, 10 - 1) = 9. Without that margin the
  // request could time out just as an empty long poll was about to be answered.
  HelvoBotClient(o).get_updates_direct();
  EXPECT_EQ(api.bodies("getUpdates").back(), json({{"timeout", 9}}));

  HelvoBotClient relay(options(ConnectionMode::SERVER));
  // The relay takes the same offset, but in a body that also carries the account key and the user
  // id, and an empty result comes back as an empty array.
  EXPECT_EQ(relay.get_updates(5), json::array());
  EXPECT_EQ(server.bodies("/api/telegram/helvo/updates").at(0),
            json({{"license_key", ts::kAccountKey}, {"telegram_id", ts::kUserId}, {"offset", 5}}));
}

// Both the chat and the sender have to match. Updates 2 and 4 come from the right chat with a
// wrong sender, update 3 from a wrong chat, and update 5 passes both checks but is no command, so
// just 1 and 6 reach the engine.
TEST_F(ChatClient, CommandsAreObeyedOnlyFromTheConfiguredChatAndUser) {
  ts::CapturedLog log;
  HelvoBotClient c(options(ConnectionMode::DIRECT));
  // Telegram gives groups negative ids, so a group's id cannot equal a user's id and the sender
  // must be checked separately.
  const long long group = -100777;
  api.queue(ts::message_update(1, "/pause"));                           // the user, in the chat
  api.queue(ts::message_update(2, "/closeall", ts::kUserId, 999));      // someone else's sender id
  api.queue(ts::message_update(3, "/resume SECRET-TEXT", 4242, 4242));  // another chat
  api.queue(ts::callback_update(4, "close_5", ts::kUserId, 999));       // a forged button press
  api.queue(ts::message_update(5, "hello"));                            // not a command
  api.queue(ts::callback_update(6, "close_6"));                         // the user's press
  c.poll_once();

  EXPECT_EQ(engine->calls(), (std::vector<std::string>{"pause:Paused via Telegram", "close:6"}));
  EXPECT_EQ(api.sent_texts(),
            (std::vector<std::string>{"<b>[PAUSE] Trading Paused</b>\n\nNew signals will be ignored.\nUse /resume to continue.",
                                      "[OK] Position #6 closed"}));
  // last_update_id holds the next offset to ask for, the highest id seen plus one: 6 + 1 = 7.
  // Ignored updates move it too, or they would be delivered again on every poll.
  EXPECT_EQ(c.state().last_update_id, 7);
  // A refused command is logged by its chat and sender ids without its text, since a stranger can
  // type anything there.
  EXPECT_FALSE(log.mentions("SECRET-TEXT"));
  EXPECT_FALSE(log.mentions("/closeall"));
  EXPECT_TRUE(log.mentions("Ignored a command from chat 4242 sender 4242"));
  EXPECT_TRUE(log.mentions("Ignored a button press from chat 5550001 sender 999"));

  // The next poll confirms what was taken and gets nothing again.
  c.poll_once();
  EXPECT_EQ(api.bodies("getUpdates").back()["offset"], 7);
  EXPECT_EQ(engine->calls().size(), 2u) << ::testing::PrintToString(engine->calls());

  // A group chat needs the configured user as sender; without a configured
  // user nothing from a group is obeyed.
  auto o = options(ConnectionMode::DIRECT);
  o.chat_id = std::to_string(group);
  HelvoBotClient in_group(o);
  // handle_update is called directly, which runs the same checks without a round trip through the
  // fake server.
  in_group.handle_update(ts::message_update(10, "/resume", group, ts::kUserId));
  in_group.handle_update(ts::message_update(11, "/pause", group, 31337));
  o.telegram_id.reset();
  HelvoBotClient no_user(o);
  // The sender is the right user, yet the client has no configured id to compare with, so it
  // refuses. Of these three group updates one is obeyed, which brings the engine's total from 2 to
  // 3.
  no_user.handle_update(ts::message_update(12, "/pause", group, ts::kUserId));
  EXPECT_EQ(engine->calls().back(), "resume");
  EXPECT_EQ(engine->calls().size(), 3u);
}

// The route is chosen anew for each message from the connected flag. A health check or a heartbeat
// sets or clears that flag, so the four numbered messages trace its changes: off, on, off, on.
TEST_F(ChatClient, HybridUsesTheRelayWhileConnectedAndFallsBackToTheBotApi) {
  HelvoBotClient c(options(ConnectionMode::HYBRID));
  EXPECT_FALSE(c.use_server());
  c.send_message("one");
  EXPECT_TRUE(c.check_server_health());
  EXPECT_TRUE(c.use_server());
  c.send_message("two");
  server.heartbeat_status = 500;
  // A failed heartbeat is enough to drop the relay, without another health check; the next good
  // one brings it back and records the ping time.
  EXPECT_FALSE(c.send_heartbeat());
  EXPECT_FALSE(c.use_server());
  c.send_message("three");
  server.heartbeat_status = 200;
  EXPECT_TRUE(c.send_heartbeat());
  EXPECT_TRUE(c.state().last_server_ping.has_value());
  c.send_message("four");
  EXPECT_EQ(api.sent_texts(), (std::vector<std::string>{"one", "three"}));
  EXPECT_EQ(server.relayed_texts(), (std::vector<std::string>{"two", "four"}));

  // Button presses are answered through the Bot API even while messages go
  // through the relay; without a bot token the relay cannot answer them.
  c.answer_callback_query("q1", "ok");
  EXPECT_EQ(api.bodies("answerCallbackQuery").at(0), json({{"callback_query_id", "q1"}, {"text", "ok"}}));
  HelvoBotClient relay_only(options(ConnectionMode::SERVER, true, false));
  relay_only.answer_callback_query("q2");
  // The count stays at 1, the answer to q1: the relay-only client lets q2 go without a request to
  // the Bot API.
  EXPECT_EQ(api.bodies("answerCallbackQuery").size(), 1u);

  server.healthy = false;
  EXPECT_FALSE(c.check_server_health());
  EXPECT_FALSE(c.use_server());
}

// The test has two phases. First the client's own thread registers and ticks once; then, after
// stop(), the test calls poll_once() itself so that each request can be counted against the
// injected clock.
TEST_F(ChatClient, SessionRunsRemoteCommandsWithPermissionsAndKeepsItsHeartbeat) {
  engine->account = AccountSnapshot{12345678, 1000.0, 990.0, -10.0, 20.0, 970.0, 4950.0, 100, "USD", "Demo-1", "T"};
  engine->positions = {ts::position(31, "EURUSD", "BUY", 0.1, 1.1, 1.1, -10.0)};
  auto o = options(ConnectionMode::SERVER);
  // Of the permissions only allow_status is granted, so the closeall command sent later must be
  // refused, although the position above gives it something to close.
  o.config = common::make_settings({{"allow_status", true}, {"hardware_id", "hw-abc"}});
  o.timings.tick = std::chrono::hours(1);  // the loop's own thread ticks once
  HelvoBotClient c(o);
  std::vector<json> seen;
  // The vector needs no lock: commands are queued after stop(), so the callback runs inside the
  // test's own poll_once().
  c.set_on_command_received([&](const json& cmd) { seen.push_back(cmd); });
  c.start();
  ASSERT_TRUE(c.running());
  // The loop registers first, then ticks once (a request still on its way
  // would be counted after the clear below).
  for (std::size_t seen = server.server.requests().size(); server.server.requests_to("/api/helvo/commands").empty();
       seen = server.server.requests().size())
    ASSERT_TRUE(server.server.wait_for_requests(seen + 1));
  EXPECT_EQ(c.session_token(), "sess-token-42");
  EXPECT_TRUE(c.state().connected_to_server);
  auto reg = server.server.requests_to("/api/helvo/session").at(0);
  auto body = reg.json();
  EXPECT_EQ(body["license_key"], ts::kAccountKey);
  EXPECT_EQ(body["hardware_id"], "hw-abc");
  EXPECT_EQ(body["mt5_login"], 12345678);
  EXPECT_EQ(body["open_positions"], 1);
  EXPECT_EQ(body["mode"], "starting");
  EXPECT_EQ(body["supported_commands"], json(SUPPORTED_COMMANDS));
  // Messages wait in an outbox, so flush() has to finish before the relay's list can be read.
  ASSERT_TRUE(c.flush());
  // rfind with position 0 is a starts-with check; the rest of the start message is left open.
  EXPECT_EQ(server.relayed_texts().at(0).rfind("<b>[BOT] Corvantis Helvo Bot Online</b>", 0), 0u);
  c.stop();  // the test drives the ticks itself from here
  server.server.clear();

  server.queue_command({{"id", "c1"}, {"command", "status"}});
  server.queue_command({{"id", "c2"}, {"command", "closeall"}});
  // The first tick already asked for commands at the clock's present time, so the next request is
  // due only after the 2 s interval.
  clock->advance(2s);
  c.poll_once();
  auto results = server.bodies("/api/helvo/result");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["command_id"], "c1");
  EXPECT_EQ(results[0]["success"], true);
  // A remote status command returns the very text that the local status command produces.
  EXPECT_EQ(results[0]["message"], c.cmd_status());
  EXPECT_EQ(results[1], json({{"command_id", "c2"}, {"success", false},
                              {"message", "[X] Close commands not enabled for this bot"}, {"data", json::object()}}));
  EXPECT_TRUE(engine->calls().empty());
  // The callback sees the refused command as well, because it reports what was received and not
  // what was carried out.
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(server.server.requests_to("/api/helvo/commands").at(0).header("X-Session-Token"), "sess-token-42");

  // Commands every 2 s, heartbeat every 30 s, both on the injected clock.
  c.poll_once();
  EXPECT_EQ(server.server.requests_to("/api/helvo/commands").size(), 1u);
  EXPECT_TRUE(server.server.requests_to("/api/helvo/heartbeat").empty());
  // A jump of 30 s covers fifteen command intervals but causes a single request: missed ticks are
  // not made up. The heartbeat falls due too, 32 s after the start.
  clock->advance(30s);
  c.poll_once();
  EXPECT_EQ(server.server.requests_to("/api/helvo/commands").size(), 2u);
  EXPECT_EQ(server.server.requests_to("/api/helvo/heartbeat").size(), 1u);
  EXPECT_TRUE(api.server.requests().empty());  // SERVER mode never calls the Bot API
}

// Registration is tried again from the polling tick, so a client that started without the server
// gets its session later without a restart.
TEST_F(ChatClient, WithoutTheServerAtStartTheClientReconnectsLater) {
  server.healthy = false;
  HelvoBotClient c(options(ConnectionMode::HYBRID));
  c.start();
  c.stop();
  EXPECT_EQ(c.session_token(), "");
  EXPECT_FALSE(c.use_server());
  server.healthy = true;
  clock->advance(30s);
  // poll_once() also works on a stopped client, which lets the test run the retry on its own
  // thread once the clock has passed the retry interval.
  c.poll_once();
  EXPECT_EQ(c.session_token(), "sess-token-42");
  EXPECT_TRUE(c.use_server());
}

TEST_F(ChatClient, StopCutsTheLongPollShort) {
  api.hold_updates = true;
  auto o = options(ConnectionMode::DIRECT);
  // Beyond the server's hold: a stop that waited for the long poll would
  // end only once the reply came.
  o.timings.request_timeout = 60s;
  HelvoBotClient c(o);
  c.start();
  ASSERT_TRUE(api.server.wait_for_requests(2));  // the start message and a held getUpdates
  // Counting requests is not enough: the stop has to meet a long poll that the server is really
  // holding, or the test would pass without interrupting anything.
  ASSERT_TRUE(api.server.wait_for_holding(1));
  c.stop();
  // The fake is still holding the request after stop() returned, which proves the point without
  // measuring time.
  EXPECT_GE(api.server.holding(), 1) << "the stop waited for the long poll's reply";
  EXPECT_FALSE(c.running());
  // The goodbye still goes out after the long poll was cut off, so stopping must not abort the
  // outbox along with the polling request.
  EXPECT_EQ(api.sent_texts().back(), "<b>[BOT] Corvantis Helvo Bot Offline</b>\n\nRemote control has stopped.");
}

// These texts are compared in full, so spacing, decimals and line order are all fixed here.
// Missing numbers print as zero, a missing stop or target as a dash, and lines such as ML
// Confidence, Regime and Indicators vanish when their field is absent. Values are HTML-escaped
// because the messages use HTML parse mode.
TEST_F(ChatClient, NotificationTexts) {
  TradeAlert t = TradeAlert::from_json({{"symbol", "EURUSD"},
                                        {"action", "BUY"},
                                        {"volume", 0.1},
                                        {"price", 1.085},
                                        {"stop_loss", 1.083},
                                        {"take_profit", 1.089},
                                        {"stop_loss_pips", 20},
                                        {"take_profit_pips", 40},
                                        {"ticket", 123456},
                                        {"confidence", 0.725},
                                        {"ml_confidence", 0.7},
                                        {"regime", "trending"},
                                        {"strategy", "trading"},
                                        {"bias", "BUY"},
                                        {"indicators", {{"rsi", 55.24}, {"adx", 30.1}, {"macd", 0.00012}}}});
  const auto at = clock->now();
  // The expected time is built from the same instant in local time, so the test does not depend on
  // the machine's time zone.
  const std::string time = fmt::format("{:02d}:{:02d}:{:02d}", common::to_local(at).hour, common::to_local(at).minute,
                                       common::to_local(at).second);
  EXPECT_EQ(HelvoBotClient::format_trade_alert(t, at),
            "<b>[TRADE] TRADE EXECUTED</b>\n\n<b>Pair:</b> EURUSD\n<b>Action:</b> BUY\n<b>Entry:</b> 1.08500\n"
            "<b>Volume:</b> 0.10 lots\n<b>Stop Loss:</b> 1.08300 (20.0 pips)\n<b>Take Profit:</b> 1.08900 (40.0 pips)\n"
            "<b>Confidence:</b> 72.5%\n<b>ML Confidence:</b> 70.0%\n<b>Ticket:</b> #123456\n<b>Regime:</b> trending\n"
            "<b>Strategy:</b> trading\n<b>Bias:</b> BUY\n<b>Indicators:</b> RSI 55.2 | ADX 30.1 | MACD 0.00012\n"
            "<b>Time:</b> " + time);
  // A record with almost nothing in it.
  EXPECT_EQ(HelvoBotClient::format_trade_alert(TradeAlert::from_json({{"symbol", "<b>X"}}), at),
            "<b>[TRADE] TRADE EXECUTED</b>\n\n<b>Pair:</b> &lt;b&gt;X\n<b>Action:</b> N/A\n<b>Entry:</b> 0.00000\n"
            "<b>Volume:</b> 0.00 lots\n<b>Stop Loss:</b> - (0.0 pips)\n<b>Take Profit:</b> - (0.0 pips)\n"
            "<b>Confidence:</b> 0.0%\n<b>Ticket:</b> #N/A\n<b>Time:</b> " + time);

  struct CloseCase {
    double profit;
    std::string head, money;
  };
  // Zero profit has its own heading, BE, but shares the plus marker with gains. A loss shows its
  // minus twice, in the marker and in the amount: [-] $-3.00.
  for (const auto& cc : std::vector<CloseCase>{{12.5, "WIN", "[+] $12.50"}, {-3, "LOSS", "[-] $-3.00"}, {0, "BE", "[+] $0.00"}}) {
    auto text = HelvoBotClient::format_close_alert(
        CloseAlert::from_json({{"symbol", "GBPUSD"}, {"action", "LOSS_LIMIT"}, {"exit", 1.25}, {"profit", cc.profit},
                               {"ticket", 9}}),
        at);
    // The record has no entry price and no reason, so the text falls back to 0.00000 and "SL/TP
    // Hit".
    EXPECT_EQ(text, "<b>[CLOSE] POSITION CLOSED - " + cc.head + "</b>\n\n<b>Pair:</b> GBPUSD\n<b>Type:</b> LOSS_LIMIT\n"
                    "<b>Entry:</b> 0.00000\n<b>Exit:</b> 1.25000\n<b>Profit:</b> " + cc.money +
                    "\n<b>Ticket:</b> #9\n<b>Reason:</b> SL/TP Hit\n<b>Time:</b> " + time);
  }

  struct UpdateCase {
    std::string action, tag;
  };
  // The tag is picked by words in the action and the match is case-sensitive: lower-case
  // "breakeven" ends up with the general [UPDATE]. The 3 added to the tag's length is the length
  // of "<b>".
  for (const auto& uc : std::vector<UpdateCase>{{"Breakeven lock (1 pips)", "[BE]"}, {"Profit lock 50%", "[LOCK]"},
                                                {"Trailing stop", "[TRAIL]"}, {"Partial close 0.05 lots", "[PART]"},
                                                {"breakeven", "[UPDATE]"}})
    EXPECT_EQ(HelvoBotClient::format_position_update(PositionUpdate::from_json({{"action", uc.action}})).substr(0, 3 + uc.tag.size()),
              "<b>" + uc.tag)
        << uc.action;
  EXPECT_EQ(HelvoBotClient::format_position_update(
                PositionUpdate::from_json({{"ticket", 5}, {"symbol", "EURUSD"}, {"action", "Trailing"}, {"new_sl", 1.1}})),
            "<b>[TRAIL] Position Update</b>\n\n<b>Pair:</b> EURUSD #5\n<b>Action:</b> Trailing\n<b>New SL:</b> 1.10000");
}

TEST_F(ChatClient, NotificationsFollowTheirSwitchesAndNeverThrow) {
  auto o = options(ConnectionMode::DIRECT);
  // This switch silences trades, closes, position updates and signals, but not errors or mode
  // changes, which are sent below by the same client.
  o.config = common::make_settings({{"notify_trades", false}});
  HelvoBotClient quiet(o);
  quiet.send_trade_alert(TradeAlert{});
  quiet.send_close_alert(CloseAlert{});
  quiet.send_position_update(PositionUpdate{});
  quiet.send_signal_alert(json::object());
  ASSERT_TRUE(quiet.flush());
  EXPECT_TRUE(api.sent_texts().empty());
  // The day's signal count goes up even though the alert itself was suppressed.
  EXPECT_EQ(quiet.state().total_signals_today, 1);
  quiet.send_error_alert("Order <failed> & retried", "EURUSD");
  quiet.send_mode_change("trading", "paused");
  ASSERT_TRUE(quiet.flush());
  auto sent = api.bodies("sendMessage");
  ASSERT_EQ(sent.size(), 2u);
  // Only the start of the text is compared, because the time of sending follows it.
  EXPECT_EQ(sent[0]["text"].get<std::string>().rfind(
                "<b>[ERROR] Corvantis Error</b>\n\n<b>Error:</b> Order &lt;failed&gt; &amp; retried\n<b>Context:</b> EURUSD\n<b>Time:</b> ",
                0),
            0u);
  EXPECT_EQ(sent[1]["text"].get<std::string>().rfind("<b>[MODE] Mode Change</b>\n\n<b>From:</b> trading\n<b>To:</b> paused\n<b>Time:</b> ", 0), 0u);
  EXPECT_EQ(sent[1]["disable_notification"], true);

  // Nobody listening: the trading thread gets control back, no exception.
  ts::CapturedLog log;
  auto down = options(ConnectionMode::HYBRID);
  down.bot_api_url = "http://127.0.0.1:1";
  down.server_url = "http://127.0.0.1:1";
  HelvoBotClient offline(down);
  EXPECT_NO_THROW(offline.send_trade_alert(TradeAlert{}));
  EXPECT_NO_THROW(offline.send_error_alert("x"));
  EXPECT_FALSE(offline.send_message("x"));
  // The whole life cycle runs with both servers unreachable: start, tick and stop must each return
  // without an exception.
  offline.start();
  offline.poll_once();
  offline.stop();
  // The Bot API carries the token in the request path, so a connection error that quoted its URL
  // would put it in the log. Every line captured since the client was created is searched for both
  // credentials.
  for (const auto& line : log.texts()) {
    EXPECT_EQ(line.find("TEST-bot-token-secret"), std::string::npos) << line;
    EXPECT_EQ(line.find(ts::kAccountKey), std::string::npos) << line;
  }
}

TEST_F(ChatClient, ProfitAndLossAlertsFireOncePerCrossingOfTheThreshold) {
  HelvoBotClient c(options(ConnectionMode::DIRECT));
  // The two values sit on either side of the default $50 threshold: 49.99 stays quiet, while
  // -50.00 fires, since the size of the loss is compared and the limit itself counts.
  engine->positions = {ts::position(1, "EURUSD", "BUY", 0.1, 1, 1, 49.99), ts::position(2, "GBPUSD", "SELL", 0.1, 1, 1, -50.0)};
  c.poll_once();  // the first check comes one interval after the start
  EXPECT_TRUE(api.sent_texts().empty());
  clock->advance(30s);
  c.poll_once();
  c.check_pnl_alerts();  // still beyond: no second alert
  ASSERT_TRUE(c.flush());
  EXPECT_EQ(api.sent_texts(), std::vector<std::string>{"<b>[ALERT] P/L Alert</b>\n\n<b>Pair:</b> GBPUSD #2\n"
                                                       "<b>P/L:</b> [-] $-50.00\n<b>Threshold:</b> $50.00"});
  engine->positions[0].pnl = 75.0;
  engine->positions[1].pnl = -10.0;
  // This check has to see -10 so that position 2 is armed again. Without it the later -60 would
  // look like the same crossing and raise no alert. It also fires for position 1, now at 75.
  c.check_pnl_alerts();
  engine->positions[1].pnl = -60.0;  // back beyond after it recovered
  // At 55 both positions are still beyond the limit, but position 1 has already been reported. A
  // new threshold does not arm it again, so only position 2 adds a text, three in all.
  c.set_alert_threshold(55);
  c.check_pnl_alerts();
  ASSERT_TRUE(c.flush());
  auto texts = api.sent_texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_NE(texts[1].find("EURUSD #1\n<b>P/L:</b> [+] $75.00"), std::string::npos);
  EXPECT_NE(texts[2].find("GBPUSD #2\n<b>P/L:</b> [-] $-60.00\n<b>Threshold:</b> $55.00"), std::string::npos);

  auto o = options(ConnectionMode::DIRECT);
  o.config = common::make_settings({{"notify_trades", false}});
  // A new client has no memory of earlier alerts and both positions are beyond its default
  // threshold, so the switch alone keeps the count at 3.
  HelvoBotClient quiet(o);
  quiet.check_pnl_alerts();
  ASSERT_TRUE(quiet.flush());
  EXPECT_EQ(api.sent_texts().size(), 3u);
}

TEST_F(ChatClient, StopFromTheClientsOwnThreadEndsTheLoopWithoutAJoinOnItself) {
  HelvoBotClient c(options(ConnectionMode::SERVER));
  std::promise<void> stopped;
  // The callback runs on the polling thread, and a thread that joins itself fails or hangs. stop()
  // must therefore only mark the end here and leave the join to a later call. One command is
  // queued because a second set_value() would throw.
  c.set_on_command_received([&](const json&) {
    c.stop();
    stopped.set_value();
  });
  server.queue_command({{"id", "x"}, {"command", "alerts"}});
  c.start();
  // The limited wait turns a deadlock in stop() into a test failure instead of a hang.
  ASSERT_EQ(stopped.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(c.running());
  c.start();  // joins the old loop, runs a new one
  EXPECT_TRUE(c.running());
  c.stop();
}

// One client goes through all the cases in order, since each depends on the offset left by the one
// before. Dropped updates still move the offset, for instance 12 to 13, so that a stale command is
// not fetched again.
TEST_F(ChatClient, EachUpdateIsTakenOnceByItsIdAndOnlyWhileFresh) {
  ts::CapturedLog log;
  HelvoBotClient c(options(ConnectionMode::DIRECT));
  const long long max = std::numeric_limits<long long>::max();
  json dated_1970 = ts::message_update(13, "/pause");
  dated_1970["message"]["date"] = 0;
  json undated = ts::message_update(14, "/pause");
  undated["message"].erase("date");
  json beyond = ts::message_update(0, "/pause");
  // This id does not fit in a signed 64-bit integer; converted carelessly it would turn into -1.
  // The update must be ignored and the offset left alone.
  beyond["update_id"] = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* what;
    json update;
    bool obeyed;
    long long next_offset;
  };
  // The age limit is 300 s, tested at 299 and 301. For the largest id the offset cannot be id + 1,
  // so it stays at that id. Comparing with the offset alone would then let the repeat through, and
  // the client has to remember separately that it was taken.
  const std::vector<Case> cases = {
      {"a fresh command", ts::message_update(10, "/pause"), true, 11},
      {"the same id again", ts::message_update(10, "/pause"), false, 11},
      {"an id going backwards (a server sending again)", ts::message_update(7, "/resume"), false, 11},
      {"typed more than five minutes ago", ts::message_update(12, "/resume", ts::kUserId, ts::kUserId, 301), false, 13},
      {"dated 1970", dated_1970, false, 14},
      {"without a date", undated, false, 15},
      {"a button under a ten-minute-old message", ts::callback_update(16, "close_5", ts::kUserId, ts::kUserId, 600),
       false, 17},
      {"typed just under five minutes ago", ts::message_update(18, "/resume", ts::kUserId, ts::kUserId, 299), true, 19},
      {"the largest id", ts::message_update(max, "/pause"), true, max},
      {"the largest id again", ts::message_update(max, "/pause"), false, max},
      {"an id beyond 64 bits", beyond, false, max},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Clearing the list makes the check below speak for this case alone.
    engine->clear_calls();
    c.handle_update(k.update);
    EXPECT_EQ(!engine->calls().empty(), k.obeyed) << ::testing::PrintToString(engine->calls());
    EXPECT_EQ(c.state().last_update_id, k.next_offset);
  }
  // An expired button press is not obeyed but is still answered, so the user learns why nothing
  // happened.
  EXPECT_EQ(api.bodies("answerCallbackQuery").at(0)["text"], "This button has expired - ask again");
  EXPECT_TRUE(log.mentions("Ignored a chat command older than 5 minutes"));

  // The offset asked of the Bot API stays at the largest id: no overflow.
  c.poll_once();
  EXPECT_EQ(api.bodies("getUpdates").back()["offset"], max);
}

// The token is sent back in the X-Session-Token header, where a line break would end that header
// and begin another. Such a token fails the registration as a whole and none of it is kept.
TEST_F(ChatClient, ASessionTokenThatIsNoPlainHeaderValueIsRefused) {
  for (const char* token : {"abc\r\nX-Injected: 1", "abc\ndef", "has space", "tab\there"}) {
    SCOPED_TRACE(token);
    server.session_reply = {{"session_token", token}};
    HelvoBotClient c(options(ConnectionMode::SERVER));
    EXPECT_FALSE(c.register_session());
    EXPECT_EQ(c.session_token(), "");
  }
  // Length is limited too: 1025 plain characters are refused.
  EXPECT_FALSE(usable_session_token(std::string(1025, 'a')));
  EXPECT_TRUE(usable_session_token("sess-token-42"));
  // The requests of all the clients above are searched, to show that no part of a refused token
  // reached the wire as a header.
  for (const auto& r : server.server.requests()) EXPECT_FALSE(r.has_header("X-Injected"));
}

TEST_F(ChatClient, StopIsBoundedWithSilentServersAndSaysOfflineOnce) {
  {
    // Neither getUpdates nor sendMessage ever answers: a synchronous
    // goodbye would hold stop() for the whole request time-out.
    ts::FakeBotApi silent;
    silent.hold_updates = true;
    silent.hold_sends = true;
    auto o = options(ConnectionMode::DIRECT);
    o.bot_api_url = silent.url();
    // Beyond the server's hold: a stop that waited for a request would end
    // only once its reply came.
    o.timings.request_timeout = 60s;
    HelvoBotClient c(o);
    c.start();
    // Both requests are held at the same time, which is possible only because messages and long
    // polls do not wait for each other.
    ASSERT_TRUE(silent.server.wait_for_holding(2));  // the start message and a long poll
    c.stop();
    EXPECT_GE(silent.server.holding(), 2) << "the stop waited for a held reply";
    EXPECT_FALSE(c.running());
    // A message that cannot be delivered in time is given up and counted as dropped, which is the
    // price of a bounded stop.
    EXPECT_GE(c.outbox_stats().dropped, 1);
    // The count is taken after the first stop, so any request made by the second one would show as
    // a difference.
    const auto requests = silent.server.requests().size();
    c.stop();
    EXPECT_EQ(silent.server.requests().size(), requests) << "a second stop sends nothing";
  }
  HelvoBotClient c(options(ConnectionMode::DIRECT));
  c.start();
  // The start message has to arrive first; a stop that came sooner could overtake it, and the
  // goodbye would then be counted for a client that was not yet online.
  ASSERT_TRUE(api.wait_for_sent("<b>[BOT] Corvantis Helvo Bot Online</b>"));
  c.stop();
  c.stop();
  const auto texts = api.sent_texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "<b>[BOT] Corvantis Helvo Bot Offline</b>\n\nRemote control has stopped."), 1);
}

TEST_F(ChatClient, StartAndStopFromSeveralThreadsAtOnce) {
  // Run under ThreadSanitizer: start() and stop() replace the polling thread
  // while other callers look at it.
  HelvoBotClient c(options(ConnectionMode::DIRECT));
  // The flag holds the threads back until all of them exist, so that their calls really overlap.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 20; ++i) {
        // Adding the thread number shifts the pattern: at the same i, two threads call start()
        // while the other two call stop().
        if ((i + t) % 2) c.start();
        else c.stop();
      }
    });
  }
  threads.emplace_back([&] {
    while (!go) std::this_thread::yield();
    // Alerts are handed over throughout, so the outbox is used while the polling thread is being
    // replaced.
    for (int i = 0; i < 40; ++i) c.send_error_alert("tick " + std::to_string(i));
  });
  go = true;
  for (auto& t : threads) t.join();
  // Which call came last is a matter of timing, so this stop() puts the client into a known state
  // before the check.
  c.stop();
  EXPECT_FALSE(c.running());
  // The client must still be usable after the contention. It is left running on purpose of the
  // last check, so its destructor has to end the loop.
  c.start();
  EXPECT_TRUE(c.running());
}

TEST_F(ChatClient, NotificationsLeaveFromTheClientsOwnThread) {
  // The Bot API answers only after the caller got control back: a caller
  // that waited for the answer would see its request time out first.
  std::promise<void> returned;
  // The future is shared because several send requests wait on the same gate.
  api.send_gate = returned.get_future().share();
  auto o = options(ConnectionMode::DIRECT);
  o.timings.request_timeout = 3s;
  HelvoBotClient c(o);
  c.send_trade_alert(TradeAlert::from_json({{"symbol", "EURUSD"}, {"action", "BUY"}}));
  c.send_error_alert("Order failed");
  c.send_mode_change("trading", "paused");
  // The gate opens after all three calls have returned. Had one of them waited for its reply, it
  // would have run into the 3 s time-out and be counted as failed below.
  returned.set_value();
  ASSERT_TRUE(c.flush());
  EXPECT_EQ(c.outbox_stats().delivered, 3);
  EXPECT_EQ(c.outbox_stats().failed, 0);
  const auto texts = api.sent_texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0].rfind("<b>[TRADE] TRADE EXECUTED</b>", 0), 0u) << "in the order they were handed over";
  EXPECT_EQ(texts[2].rfind("<b>[MODE] Mode Change</b>", 0), 0u);
}

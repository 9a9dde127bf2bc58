// Chat commands, button presses and remote commands of the chat-bot client,
// against a fake engine (and a local Bot API where presses are answered).
#include <gtest/gtest.h>

#include <cstring>

#include "app/common/setting_keys.h"
#include "app/common/time.h"
#include "app/trading/chatbot/helvo_bot_client.h"
#include "chat_test_support.h"

namespace ts = corvantis::testsupport;
using namespace corvantis;
using namespace corvantis::trading;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// Drives the client through its three entries, process_command for typed text, handle_callback for
// presses, and execute_server_command or process_server_commands for remote JSON, then compares
// the reply with the calls the fake engine recorded. The engine and clock come from the base
// fixture and are shared by the clients a test builds, so a second client sees the positions,
// settings and calls left by the first. Steps inside a test therefore depend on their order, and
// the call list is cleared where an exact list is expected later. Clients from offline() serve
// checks on replies alone; those from direct() also let a test read what was posted to
// answerCallbackQuery.
class ChatCommands : public ts::ChatTest {
 protected:
  // A client that talks to nobody (not enabled); commands still work.
  std::unique_ptr<HelvoBotClient> offline(HelvoBotConfig config = ts::full_permissions(), bool with_engine = true) {
    HelvoBotClientOptions o;
    // A null engine selects the "not connected" and "not available" replies, which differ from
    // refusals and from engine failures.
    o.engine = with_engine ? engine : nullptr;
    o.config = std::move(config);
    o.server_url = "https://unused.example";
    return std::make_unique<HelvoBotClient>(o);
  }
  // A direct-mode client on the local Bot API, so that presses are answered.
  std::unique_ptr<HelvoBotClient> direct(ts::FakeBotApi& api, HelvoBotConfig config = ts::full_permissions()) {
    // The client only gets the address of the fake API, so tests declare the API before the
    // client; locals are destroyed in reverse order and the API then outlives it.
    HelvoBotClientOptions o;
    o.bot_token = ts::kBotToken;
    o.chat_id = ts::kChatId;
    o.telegram_id = ts::kUserId;
    o.engine = engine;
    o.config = std::move(config);
    o.mode = ConnectionMode::DIRECT;
    o.bot_api_url = api.url();
    return std::make_unique<HelvoBotClient>(o);
  }

};

// Keys not listed are absent rather than false, so the client's own defaults fill them:
// permissions off, notifications on. That makes only({}) a client that refuses each guarded
// command.
HelvoBotConfig only(std::initializer_list<const char*> keys) {
  // Starting from an explicit object matters for an empty list: a default-constructed json would
  // stay null instead of becoming {}.
  json j = json::object();
  for (const char* k : keys) j[k] = true;
  return common::make_settings(j);
}

}  // namespace

// Known commands are compared with the direct cmd_ call on the same client, which pins the routing
// and leaves the wording to other tests. The status text shows the time to the second, so this
// equality needs a clock that stands still between the two calls.
TEST_F(ChatCommands, DispatchFoldsCaseSplitsWordsAndRejectsUnknownWords) {
  auto c = offline();
  EXPECT_EQ(c->process_command("/STATUS").text, c->cmd_status());
  EXPECT_EQ(c->process_command("  /help  ").text, c->cmd_help());
  // Extra words after a command that takes no argument are ignored.
  EXPECT_EQ(c->process_command("/start now please").text, c->cmd_start());
  // The whole first word is the command name. An "@name" suffix is not stripped, so it makes the
  // word unknown, and the reply shows the lower-case form that was looked up.
  EXPECT_EQ(c->process_command("/Status@CorvantisBot").text,
            "[?] Unknown command: /status@corvantisbot\nType /help for available commands");
  EXPECT_EQ(c->process_command("/foo bar").text, "[?] Unknown command: /foo\nType /help for available commands");
  // Typed text reaches chat HTML escaped.
  EXPECT_EQ(c->process_command("/<b>x&").text, "[?] Unknown command: /&lt;b&gt;x&amp;\nType /help for available commands");
  EXPECT_FALSE(c->process_command("/status").keyboard.has_value());
}

// The same malformed command is sent with and without its switch: "/close" gives the refusal under
// only({}) and the usage line once allow_close_positions is set. A usage line in the first case
// would mean that arguments were read before the permission.
TEST_F(ChatCommands, PermissionIsTestedBeforeUsageAndEachSwitchGuardsItsCommands) {
  struct Case {
    std::string command;
    HelvoBotConfig config;
    std::string reply;  // exact, or "" for "not a refusal"
  };
  const std::string close_refusal = "[X] Close commands not enabled for this bot";
  const std::string start_stop_refusal = "[X] Start/stop commands not enabled for this bot";
  // Some rows grant a neighbouring switch instead of none, such as "/trailing on" with
  // allow_close_positions, to show that one permission does not open another's commands.
  const std::vector<Case> cases = {
      {"/status", only({}), "[X] Status command not enabled for this bot"},
      {"/balance", only({}), "[X] Balance command not enabled for this bot"},
      {"/positions", only({}), "[X] Positions command not enabled for this bot"},
      {"/pause", only({}), start_stop_refusal},
      {"/resume", only({}), start_stop_refusal},
      {"/mode paused", only({}), start_stop_refusal},
      {"/trailing on", only({"allow_close_positions"}), start_stop_refusal},
      {"/close", only({}), close_refusal},
      {"/close 123", only({"allow_start_stop"}), close_refusal},
      {"/closeall", only({}), close_refusal},
      {"/sl", only({}), "[X] Position modification not enabled"},
      {"/tp 1 1.2", only({}), "[X] Position modification not enabled"},
      {"/close", only({"allow_close_positions"}), "[X] Usage: /close [ticket] or /close all"},
      {"/sl 123", only({"allow_close_positions"}), "[X] Usage: /sl [ticket] [price]"},
      {"/tp", only({"allow_close_positions"}), "[X] Usage: /tp [ticket] [price]"},
      {"/alerts 100", only({"allow_status", "allow_close_positions"}), start_stop_refusal},
  };
  for (const auto& c : cases) {
    // The switches are given at construction, so each row needs its own client; the engine is
    // shared, so one check after the loop covers all rows.
    auto client = offline(c.config);
    EXPECT_EQ(client->process_command(c.command).text, c.reply) << c.command;
  }
  EXPECT_TRUE(engine->calls().empty());

  // Reading the mode, the statistics and the feature status needs no switch.
  auto none = offline(only({}));
  // rfind with position 0 can match only at index 0, so a result of 0 means "starts with" and a
  // miss gives npos. The same idiom is used throughout these tests.
  EXPECT_EQ(none->process_command("/mode").text.rfind("<b>[MODE] Current Mode: STARTING</b>", 0), 0u);
  EXPECT_EQ(none->process_command("/stats").text.rfind("<b>[STATS]", 0), 0u);
  // The reply names the missing tracker, not a permission, which shows that the command got past
  // the switches.
  EXPECT_EQ(none->process_command("/summary").text, "[X] Performance tracker not available");
  EXPECT_EQ(none->process_command("/trailing").text.rfind("<b>[TRAILING] Trailing Stop Status", 0), 0u);
  // The argument is matched as typed: "ON" is not "on", so the command falls back to showing the
  // status. Had it been taken as a change, this client would have been refused.
  EXPECT_EQ(none->process_command("/trailing ON").text.rfind("<b>[TRAILING] Trailing Stop Status", 0), 0u);
  EXPECT_EQ(none->process_command("/alerts").text.rfind("<b>[ALERTS] Alert Configuration", 0), 0u);
  EXPECT_DOUBLE_EQ(none->pnl_alert_threshold(), 50.0);
  EXPECT_TRUE(engine->calls().empty());
}

TEST_F(ChatCommands, ANewClientWithoutConfigurationHasEveryPermissionOff) {
  HelvoBotClient c;
  // Joined with "or", so a single permission that is on by default fails the check; the
  // notifications below are joined with "and" for the opposite default.
  EXPECT_FALSE(c.allow_status() || c.allow_balance() || c.allow_positions() || c.allow_start_stop() ||
               c.allow_close());
  EXPECT_TRUE(c.notify_trades() && c.notify_signals() && c.notify_errors());
  EXPECT_EQ(c.mode(), ConnectionMode::HYBRID);
  // Having a mode is not enough to be enabled: the default client is HYBRID and still off.
  EXPECT_FALSE(c.enabled());
  EXPECT_FALSE(c.running());
  EXPECT_DOUBLE_EQ(c.pnl_alert_threshold(), 50.0);
  // Only "allow_close_positions" opens the close commands.
  HelvoBotClientOptions legacy_options;
  legacy_options.config = common::make_settings({{"allow_close", true}});
  HelvoBotClient legacy(legacy_options);
  EXPECT_FALSE(legacy.allow_close());
  // update_config reads the switches again, keeping those it does not name.
  auto c2 = offline(only({"allow_status"}));
  // The integer 1 counts as true for a switch, so values need not be JSON booleans. allow_status
  // is not named here and must survive the merge.
  c2->update_config({{"allow_close_positions", 1}, {"notify_trades", false}});
  EXPECT_TRUE(c2->allow_status());
  EXPECT_TRUE(c2->allow_close());
  EXPECT_FALSE(c2->notify_trades());
}

TEST_F(ChatCommands, HelpListsTheSectionsThePermissionsAllow) {
  const std::string control = "<b>--- Control ---</b>";
  const std::string management = "<b>--- Position Management ---</b>";
  struct Case {
    HelvoBotConfig config;
    bool has_control, has_management;
  };
  // Each of the two switches is tried alone as well as together, so a section tied to the wrong
  // switch would show up.
  for (const auto& c : std::vector<Case>{{only({}), false, false},
                                         {only({"allow_start_stop"}), true, false},
                                         {only({"allow_close_positions"}), false, true},
                                         {ts::full_permissions(), true, true}}) {
    const std::string help = offline(c.config)->cmd_help();
    // The information section comes first whatever the permissions, even when its commands would
    // be refused.
    EXPECT_EQ(help.rfind("<b>[HELP] Corvantis Dad Commands</b>\n\n<b>--- Information ---</b>\n/status", 0), 0u);
    EXPECT_EQ(help.find(control) != std::string::npos, c.has_control);
    EXPECT_EQ(help.find(management) != std::string::npos, c.has_management);
    // The alerts section must run straight into the italic footer, so a section added between them
    // breaks this match.
    EXPECT_NE(help.find("<b>--- Alerts &amp; News ---</b>\n/alerts - View active alerts\n/news - Market news filter\n\n<i>"),
              std::string::npos);
    // Four is the length of "</i>": nothing may follow the footer.
    EXPECT_EQ(help.substr(help.size() - 4), "</i>");
  }
}

// One client carries its state through the whole sequence, and the recorded calls are compared
// once at the end, so adding or moving a command changes the expected list.
TEST_F(ChatCommands, PauseResumeAndModeChangesHold) {
  auto c = offline();
  EXPECT_EQ(c->process_command("/pause").text,
            "<b>[PAUSE] Trading Paused</b>\n\nNew signals will be ignored.\nUse /resume to continue.");
  EXPECT_TRUE(c->state().trading_paused);
  EXPECT_EQ(c->process_command("/resume").text, "<b>[RESUME] Trading Resumed</b>\n\nBot is now processing signals.");
  EXPECT_FALSE(c->state().trading_paused);
  // "paused" pauses the engine, so the next pass cannot overwrite it.
  EXPECT_EQ(c->process_command("/mode Paused").text, "[OK] Mode changed to: PAUSED");
  EXPECT_TRUE(c->state().trading_paused);
  // "trading" lifts that pause before changing the mode.
  EXPECT_EQ(c->process_command("/mode trading").text, "[OK] Mode changed to: TRADING");
  // Unlike "trading", this mode lifts no pause first: it adds a single set_mode call.
  EXPECT_EQ(c->process_command("/mode monitoring").text, "[OK] Mode changed to: MONITORING");
  // Five commands give six calls, because "/mode trading" resumes and then sets the mode. The
  // reason text separates "/pause" ("Paused via Telegram") from "/mode Paused" ("Changed via
  // Telegram").
  EXPECT_EQ(engine->calls(), (std::vector<std::string>{"pause:Paused via Telegram", "resume",
                                                       "pause:Changed via Telegram", "resume",
                                                       "set_mode:trading:Changed via Telegram",
                                                       "set_mode:monitoring:Changed via Telegram"}));
  EXPECT_FALSE(c->state().trading_paused);
  // A refused mode is echoed as it was typed, while an accepted one is matched in any case and
  // printed in capitals. The two refused modes leave the engine on MONITORING, as the next reading
  // shows.
  EXPECT_EQ(c->process_command("/mode OVERNIGHT").text, "[X] Unknown mode: OVERNIGHT");
  EXPECT_EQ(c->process_command("/mode <i>x").text, "[X] Unknown mode: &lt;i&gt;x");
  EXPECT_EQ(c->process_command("/mode").text.rfind("<b>[MODE] Current Mode: MONITORING</b>\n\nAvailable modes:", 0), 0u);
  // The engine's mode is optional; an empty one reads as UNKNOWN rather than as a default mode.
  engine->mode.reset();
  EXPECT_EQ(c->cmd_get_mode().rfind("<b>[MODE] Current Mode: UNKNOWN</b>", 0), 0u);

  // Without an engine the wish is kept for the server's session, but
  // nothing was paused, and the answer says so.
  auto no_engine = offline(ts::full_permissions(), false);
  EXPECT_EQ(no_engine->process_command("/pause").text, "[X] Trading engine not connected");
  EXPECT_TRUE(no_engine->state().trading_paused);
  EXPECT_EQ(no_engine->process_command("/mode trading").text, "[X] Trading engine not connected");
}

TEST_F(ChatCommands, CloseAndModifyReadTicketsAndPricesStrictly) {
  auto c = offline();
  // Results are preset by ticket, and a ticket without one closes successfully, as 7 does below.
  // The angle brackets check that text coming from the engine is escaped too, not just what the
  // user typed.
  engine->close_results[8] = {false, 8, 0, 0, 0, "Position 8 not found <gone>"};
  // Leading zeros are dropped and the number is read as decimal, so "007" closes ticket 7.
  EXPECT_EQ(c->process_command("/close 007").text, "[OK] Position #7 closed");
  EXPECT_EQ(c->process_command("/close 8").text, "[X] Failed to close #8: Position 8 not found &lt;gone&gt;");
  // A looser parser would take part of these, 12 from "12.5" or 1 from "1_000", and close the
  // wrong position. The whole text must be a plain number. The empty string is passed directly,
  // since "/close" without an argument ends at the usage line.
  for (const char* bad : {"abc", "12.5", "1_000", "0x10", ""})
    EXPECT_EQ(c->cmd_close(bad), "[X] Invalid ticket number") << bad;
  // Ticket 8 is listed although its close failed, while none of the malformed tickets reached the
  // engine.
  EXPECT_EQ(engine->calls(), (std::vector<std::string>{"close:7", "close:8"}));
  engine->clear_calls();

  struct PriceCase {
    std::string command;
    std::string reply;
  };
  // Accepted prices are echoed in their shortest form with at least one decimal: 1.10 becomes 1.1
  // and 150 becomes 150.0. An exponent is allowed and words after the price are ignored. "nan" and
  // "inf" are refused although they can be read as floating-point values, 1e400 exceeds the range
  // of a double, and zero or a negative price is refused as well.
  const std::vector<PriceCase> prices = {
      {"/sl 123 1.10", "[OK] Stop loss modified for #123: 1.1"},
      {"/tp 123 150", "[OK] Take profit modified for #123: 150.0"},
      {"/sl 123 1.2e0 extra", "[OK] Stop loss modified for #123: 1.2"},
      {"/sl 123 x", "[X] Invalid ticket or price"},
      {"/sl x 1.1", "[X] Invalid ticket or price"},
      {"/sl 123 nan", "[X] Invalid ticket or price"},
      {"/tp 123 inf", "[X] Invalid ticket or price"},
      {"/tp 123 1e400", "[X] Invalid ticket or price"},
      {"/sl 123 0", "[X] Invalid ticket or price"},
      {"/sl 123 -1.1", "[X] Invalid ticket or price"},
  };
  for (const auto& p : prices) EXPECT_EQ(c->process_command(p.command).text, p.reply) << p.command;
  // Three calls for ten commands. The level that was not asked for is passed as none, so moving a
  // stop loss does not carry a take profit value, and the reverse.
  EXPECT_EQ(engine->calls(), (std::vector<std::string>{"modify:123:sl=1.1:tp=none", "modify:123:sl=none:tp=150",
                                                       "modify:123:sl=1.2:tp=none"}));
  engine->modify_result = {false, "Modify failed: Invalid stops"};
  EXPECT_EQ(c->cmd_modify_tp("5", "1.3"), "[X] Failed: Modify failed: Invalid stops");
  EXPECT_EQ(offline(ts::full_permissions(), false)->cmd_modify_sl("5", "1.3"),
            "[X] Position modification not available");
}

// The engine starts without account, statistics or a running state, and later steps fill them in
// one by one, so the "could not fetch" replies have to be checked first.
TEST_F(ChatCommands, InformationRepliesAgainstHandWorkedFigures) {
  auto c = offline();
  // Built, not started: the state before the user presses Start.
  const auto local = common::to_local(clock->now());
  EXPECT_EQ(c->cmd_status(),
            fmt::format("<b>[STATUS] Corvantis Dad Status</b>\n\n<b>Status:</b> [--] STOPPED\n<b>MT5:</b> [X] "
                        "Disconnected\n<b>Server:</b> [!] Offline\n<b>Mode:</b> STARTING\n<b>Uptime:</b> 0h 0m\n"
                        "<b>Updated:</b> {:02d}:{:02d}:{:02d}",
                        local.hour, local.minute, local.second));
  EXPECT_EQ(c->cmd_balance(), "[X] Could not fetch account info");
  // No account read: its positions are not known, never "none".
  EXPECT_EQ(c->cmd_positions().text, "[X] Could not fetch positions");
  // A result of zero takes the [+] mark.
  EXPECT_EQ(c->cmd_stats(), "<b>[STATS] Today's Statistics</b>\n\n<b>Trades:</b> 0\n<b>P/L:</b> [+] $0.00\n<b>Signals:</b> 0");

  // At 1h 59m 59s the seconds are cut off, not rounded up to 2h 0m. Adding 23h 1s gives exactly
  // 25h, which is shown as hours without wrapping into days.
  clock->advance(1h + 59min + 59s);
  EXPECT_NE(c->cmd_status().find("<b>Uptime:</b> 1h 59m\n"), std::string::npos);
  clock->advance(23h + 1s);
  EXPECT_NE(c->cmd_status().find("<b>Uptime:</b> 25h 0m\n"), std::string::npos);
  // A running bot that a day's limit stops names the limit; a stopped one
  // trades nothing anyway.
  engine->day_limit = "Daily USD loss $75.00 reached ($80.00): no new trades until 00:00 UTC";
  EXPECT_EQ(c->cmd_status().find("Day limit"), std::string::npos);
  // The limit text was already set for the check above, so the running flag alone makes the line
  // appear, between the mode and the uptime.
  engine->running = true;
  EXPECT_NE(c->cmd_status().find("<b>Mode:</b> STARTING\n<b>Day limit:</b> [!] Daily USD loss $75.00 reached ($80.00): "
                                 "no new trades until 00:00 UTC\n<b>Uptime:</b>"),
            std::string::npos)
      << c->cmd_status();
  engine->running = false;

  AccountSnapshot a;
  a.balance = 2345678.5;
  a.equity = 2345000;
  a.profit = -2.5;
  a.margin = 1000;
  a.margin_free = 2344000;
  a.margin_level = 234500.04;
  a.leverage = 500;
  a.login = 51234501;
  engine->account = a;
  // Money has thousands separators and two decimals, with the minus after the dollar sign: -2.5
  // becomes $-2.50. The margin level has one decimal and no separators, so 234500.04 becomes
  // 234500.0%.
  EXPECT_EQ(c->cmd_balance(),
            "<b>[BALANCE] Account Balance</b>\n\n<b>Account:</b> 51234501\n<b>Balance:</b> "
            "$2,345,678.50\n<b>Equity:</b> $2,345,000.00\n"
            "<b>Profit:</b> [-] $-2.50\n<b>Free Margin:</b> $2,344,000.00\n<b>Margin Used:</b> $1,000.00\n"
            "<b>Margin Level:</b> 234500.0%\n<b>Leverage:</b> 1:500");

  // Until these are set the summary replies that no tracker is available. The win rate is rounded
  // to one decimal, 33.33333 to 33.3%.
  engine->stats = TrackerStats{3, 33.33333, 2.0, 4.0, -2.0};
  EXPECT_EQ(c->cmd_summary(),
            "<b>[SUMMARY] Performance Summary</b>\n\n<b>Total Trades:</b> 3\n<b>Win Rate:</b> 33.3%\n<b>Total "
            "P/L:</b> [+] $2.00\n<b>Avg Win:</b> $4.00\n<b>Avg Loss:</b> $-2.00");
  engine->trades_today = 4;
  // Three decimals on purpose, to show the rounding to cents: -12.345 is printed as $-12.35.
  engine->pnl_today = -12.345;
  EXPECT_EQ(c->cmd_stats(), "<b>[STATS] Today's Statistics</b>\n\n<b>Trades:</b> 4\n<b>P/L:</b> [-] $-12.35\n<b>Signals:</b> 0");
  // A day the terminal cannot tell is not shown as a number.
  engine->pnl_today.reset();
  EXPECT_EQ(c->cmd_stats(), "<b>[STATS] Today's Statistics</b>\n\n<b>Trades:</b> 4\n<b>P/L:</b> —\n<b>Signals:</b> 0");
}

TEST_F(ChatCommands, PositionsListEveryPositionButOffersSixCloseButtons) {
  engine->positions.push_back(ts::position(1001, "EURUSD", "BUY", 0.1, 1.085, 1.0862, 1200.0));
  engine->positions.push_back(ts::position(1002, "USDJPY<x>", "SELL", 0.25, 150.12, 150.3, -1.5));
  // Adds tickets 1003 to 1008 with zero profit, for eight positions in all and a total of 1200.00
  // - 1.50 = 1198.50.
  for (int i = 3; i <= 8; ++i) engine->positions.push_back(ts::position(1000 + i, "GBPUSD", "BUY", 0.01, 1.2, 1.2, 0.0));
  // An account must be present even when positions exist; without one the reply is "Could not
  // fetch positions".
  engine->account = AccountSnapshot{};
  engine->account->login = 51234501;
  auto reply = offline()->cmd_positions();
  // The total has a thousands separator but the line of a position has not: $1,198.50 against
  // $1200.00. Prices are printed with five decimals even for USDJPY, and the arrow is escaped
  // along with the symbol.
  EXPECT_EQ(reply.text.rfind(
                "<b>[POSITIONS] Open Positions (8)</b>\n<b>Account:</b> 51234501\nTotal P/L: [+] <b>$1,198.50</b>\n\n"
                "<b>EURUSD</b> #1001\n[BUY] | 0.10 lots\nEntry: 1.08500 -&gt; 1.08620\nP/L: [+] $1200.00\n"
                "---------------\n<b>USDJPY&lt;x&gt;</b> #1002\n[SELL] | 0.25 lots\nEntry: 150.12000 -&gt; "
                "150.30000\nP/L: [-] $-1.50\n---------------\n",
                0),
            0u)
      << reply.text;
  // The text is not shortened with the buttons: the eighth position is still listed.
  EXPECT_NE(reply.text.find("#1008"), std::string::npos);
  ASSERT_TRUE(reply.keyboard.has_value());
  const auto& rows = (*reply.keyboard)["inline_keyboard"];
  // Six close buttons, one to a row, plus the row that closes all. Index 5 is ticket 1006, so 1007
  // and 1008 have no button.
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[0][0]["text"], "[X] Close #1001");
  EXPECT_EQ(rows[0][0]["callback_data"], "close_1001");
  EXPECT_EQ(rows[5][0]["callback_data"], "close_1006");
  EXPECT_EQ(rows[6][0]["text"], "[!] CLOSE ALL");
  EXPECT_EQ(rows[6][0]["callback_data"], "close_all");
  // Seeing the positions does not include closing them: without the close permission the list
  // comes with no keyboard at all.
  EXPECT_FALSE(offline(only({"allow_positions"}))->process_command("/positions").keyboard.has_value());
}

TEST_F(ChatCommands, FeatureStatusAndToggles) {
  auto c = offline();
  EXPECT_EQ(c->cmd_trailing_status(),
            "<b>[TRAILING] Trailing Stop Status</b>\n\n<b>Enabled:</b> [OK] Enabled\n<b>Start:</b> 8 pips profit\n"
            "<b>Distance:</b> 4 pips\n\n<b>Commands:</b>\n- /trailing on - Enable trailing stops\n- /trailing off - "
            "Disable trailing stops");
  auto off = c->toggle_trailing(false);
  EXPECT_TRUE(off.success);
  // The call sets the given value rather than flipping it, and "was" is the value before the call:
  // true here, false when the same call is repeated below.
  EXPECT_EQ(off.data, nlohmann::ordered_json({{"enabled", false}, {"was", true}}));
  EXPECT_EQ(engine->settings_->get(common::keys::ENABLE_TRAILING), false);
  EXPECT_EQ(c->toggle_trailing(false).data["was"], false);
  // Distances are printed by their JSON type: the integer 8 appeared as "8" above, while the float
  // 8.0 keeps its decimal.
  engine->settings_->merge({{"trailing_start", 8.0}, {"trailing_distance", 2.5}});
  EXPECT_NE(c->cmd_trailing_status().find("[--] Disabled\n<b>Start:</b> 8.0 pips profit\n<b>Distance:</b> 2.5 pips"),
            std::string::npos);
  EXPECT_EQ(c->process_command("/trailing on").text,
            "<b>[TRAILING] Trailing Stops [OK] ENABLED</b>\n\nTrailing stops have been enabled.\n\nAll profitable "
            "positions will now be protected with trailing stops.");
  // The engine is there but hands out no settings, a separate case from having no engine. It must
  // be switched back, as the later checks read the settings again.
  engine->null_settings = true;
  EXPECT_EQ(c->toggle_trailing(true).message, "[X] Settings not available");
  engine->null_settings = false;

  EXPECT_EQ(c->set_alert_threshold("7.5").message,
            "<b>[ALERTS] Threshold Updated</b>\n\n<b>New Threshold:</b> $7.50\n<b>Previous:</b> $50.00\n\nYou'll "
            "receive alerts when P/L exceeds this threshold.");
  // Text is accepted when it holds a usable number, as "7.5" did above. Empty text, null, "nan"
  // and "inf" do not, and the refused values leave 7.5 in place.
  for (json bad : {json("abc"), json(""), json(nullptr), json("nan"), json("inf")}) {
    auto r = c->set_alert_threshold(bad);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, "[X] Invalid threshold value");
  }
  EXPECT_DOUBLE_EQ(c->pnl_alert_threshold(), 7.5);
  // At zero or below every open position would alert at once.
  for (json bad : {json(-2), json(0), json("0"), json("-0.0")}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_EQ(c->set_alert_threshold(bad).message, "[X] The threshold must be above zero");
  }
  // Below a cent every alert would read "$0.00"; the threshold acts as it
  // is shown, in whole cents.
  for (json bad : {json(0.001), json("0.0049")}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_EQ(c->set_alert_threshold(bad).message, "[X] The threshold must be at least $0.01");
  }
  EXPECT_DOUBLE_EQ(c->pnl_alert_threshold(), 7.5);
  EXPECT_NE(c->process_command("/alerts 12.345678").text.find("<b>New Threshold:</b> $12.35"), std::string::npos);
  // The stored threshold is the rounded one, not just the text: 12.345678 is kept as 12.35.
  EXPECT_DOUBLE_EQ(c->pnl_alert_threshold(), 12.35);
  // One cent is the smallest accepted value.
  EXPECT_TRUE(c->set_alert_threshold(0.01).success);
  // The threshold belongs to the client, not to the engine or its settings. This new client shows
  // the default of $50.00 while the first one stands at $0.01, and it can answer without an
  // engine.
  EXPECT_EQ(offline(only({}), false)->cmd_alerts(),
            "<b>[ALERTS] Alert Configuration</b>\n\n<b>P/L Alert Threshold:</b> $50.00\n<b>Trade Alerts:</b> "
            "[OK]\n<b>Error Alerts:</b> [OK]\n\n<b>To change threshold:</b>\n/alerts [amount]\nExample: /alerts 100");
  EXPECT_NE(c->cmd_alerts().find("$0.01"), std::string::npos);

  // News: before the filter exists, the switch decides; once built, the feature list.
  EXPECT_NE(c->cmd_news().find("<b>Status:</b> [OK] Active\n\n<b>Features:</b>"), std::string::npos);
  engine->settings_->set("news_filter_enabled", false);
  EXPECT_NE(c->cmd_news().find("News filter is not enabled in settings."), std::string::npos);
  // The switch is still false from the step before, so the full layout now appears with the status
  // Disabled.
  engine->news_filter = true;
  EXPECT_NE(c->cmd_news().find("<b>Status:</b> [--] Disabled\n\n<b>Features:</b>"), std::string::npos);

  EXPECT_NE(c->cmd_ml_status().find("<b>Models:</b> [X] Not loaded\n<b>Mode:</b> ML_VALIDATED\n<b>Status:</b> "
                                    "Fallback to technical"),
            std::string::npos);
  // With models present and a ticket given, the reply describes that one position, so the position
  // has to be in the engine's list.
  engine->ml_models = true;
  engine->positions.push_back(ts::position(123, "EURUSD", "BUY", 0.1, 1.1, 1.1, -3.25));
  EXPECT_EQ(c->cmd_ml_status("123"),
            "<b>[ML] Position Analysis #123</b>\n\n<b>Symbol:</b> EURUSD\n<b>P/L:</b> [-] $-3.25\n<b>Mode:</b> "
            "ML_VALIDATED\n<b>ML Active:</b> [OK] Yes\n\n<i>ML continuously monitors exit conditions.</i>");
  EXPECT_EQ(c->cmd_ml_status("999"), "[X] Position #999 not found");
  // A ticket typed in chat is ignored by this command: although position 123 exists, the general
  // status comes back.
  EXPECT_NE(c->process_command("/mlstatus 123").text.find("<b>[ML] ML Model Status</b>"), std::string::npos);
}

TEST_F(ChatCommands, CloseAllConfirmationWorksOnceAndExpires) {
  ts::FakeBotApi api;
  auto c = direct(api);
  // The profits cancel out, 10 - 2.5 - 7.5 = 0, which puts the zero case and its [+] mark into the
  // question.
  engine->positions = {ts::position(1, "EURUSD", "BUY", 0.1, 1, 1, 10.0), ts::position(2, "EURUSD", "BUY", 0.1, 1, 1, -2.5),
                       ts::position(3, "EURUSD", "BUY", 0.1, 1, 1, -7.5)};
  // Closed, failed and total profit, as the engine will report them; the total is not worked out
  // from the positions above.
  engine->close_all_result = {2, 1, -3.5};

  // "all" is matched in any case and leads to the question, not to a close.
  auto ask = c->process_command("/close ALL");
  EXPECT_EQ(ask.text, "<b>[!] Close All Positions?</b>\n\nYou have 3 open position(s)\nCurrent P/L: [+] $0.00\n\nAre "
                      "you sure you want to close ALL positions?");
  ASSERT_TRUE(ask.keyboard.has_value());
  const auto row = (*ask.keyboard)["inline_keyboard"][0];
  EXPECT_EQ(row[0]["text"], "[OK] Yes, Close All");
  EXPECT_EQ(row[1], nlohmann::ordered_json({{"text", "[X] Cancel"}, {"callback_data", "cancel_close_all"}}));
  const std::string yes = row[0]["callback_data"];
  // The part after the colon ties a press to one question, so tests take the data from the
  // keyboard instead of writing it out.
  ASSERT_EQ(yes.rfind("confirm_close_all:", 0), 0u);

  // This press is the first step that reaches the engine; asking the question closed nothing.
  auto done = c->handle_callback("cb1", yes);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->text,
            "<b>[CLOSEALL] Close All Incomplete</b>\n\n<b>Closed:</b> 2\n<b>Failed:</b> 1\n<b>Total P/L:</b> [-] $-3.50\n\n"
            "[!] 1 position is still open: see /positions");
  // The same button again, a forged plain one, and an expired one close nothing.
  EXPECT_EQ(c->handle_callback("cb2", yes)->text, "[X] Confirmation expired - send /closeall again");
  EXPECT_EQ(c->handle_callback("cb3", "confirm_close_all")->text, "[X] Confirmation expired - send /closeall again");
  // A new question, so the refusal below comes from its age and not from an earlier press.
  const std::string later = (*c->cmd_close_all().keyboard)["inline_keyboard"][0][0]["callback_data"];
  clock->advance(61s);
  EXPECT_EQ(c->handle_callback("cb4", later)->text, "[X] Confirmation expired - send /closeall again");
  // Four presses so far, one close.
  EXPECT_EQ(engine->calls(), std::vector<std::string>{"close_all"});
  // Every close done: complete, and nothing is said to be left.
  engine->close_all_result = {3, 0, 12.5};
  const std::string again = (*c->cmd_close_all().keyboard)["inline_keyboard"][0][0]["callback_data"];
  EXPECT_EQ(c->handle_callback("cb4b", again)->text,
            "<b>[CLOSEALL] Close All Complete</b>\n\n<b>Closed:</b> 3\n<b>Failed:</b> 0\n<b>Total P/L:</b> [+] $12.50");

  // Cancel works whatever the switches, and retires the pending confirmation.
  const std::string pending = (*c->cmd_close_all().keyboard)["inline_keyboard"][0][0]["callback_data"];
  // A second client on the same API, so the answers of both land in one list in the order of the
  // presses.
  auto no_close = direct(api, only({}));
  EXPECT_EQ(no_close->handle_callback("cb5", "cancel_close_all")->text, "[X] Close all cancelled");
  // This cancel goes to the client that asked the pending question, and its old button is then
  // refused like an expired one.
  EXPECT_EQ(c->handle_callback("cb6", "cancel_close_all")->text, "[X] Close all cancelled");
  EXPECT_EQ(c->handle_callback("cb7", pending)->text, "[X] Confirmation expired - send /closeall again");
  // The permission is tested before the confirmation: this data was already used up, yet the press
  // is answered with "Close not allowed" and not with "expired". No chat reply follows.
  EXPECT_FALSE(no_close->handle_callback("cb8", yes).has_value());

  // Nine presses give nine answers, refused ones included. A Telegram app shows a button as busy
  // until its press is answered, so each path has to send one.
  std::vector<std::pair<std::string, json>> answers;
  for (const auto& b : api.bodies("answerCallbackQuery")) answers.emplace_back(b["callback_query_id"], b["text"]);
  EXPECT_EQ(answers, (std::vector<std::pair<std::string, json>>{{"cb1", "Closing all positions"},
                                                                {"cb2", "Confirmation expired"},
                                                                {"cb3", "Confirmation expired"},
                                                                {"cb4", "Confirmation expired"},
                                                                {"cb4b", "Closing all positions"},
                                                                {"cb5", "Cancelled"},
                                                                {"cb6", "Cancelled"},
                                                                {"cb7", "Confirmation expired"},
                                                                {"cb8", "Close not allowed"}}));
}

TEST_F(ChatCommands, PositionButtonsNeedTheClosePermission) {
  ts::FakeBotApi api;
  auto c = direct(api);
  // The reason set here does not appear in the button's reply, which ends at the ticket, while the
  // typed /close appends it.
  engine->close_results[22] = {false, 22, 0, 0, 0, "gone"};
  EXPECT_EQ(c->handle_callback("a", "close_21")->text, "[OK] Position #21 closed");
  EXPECT_EQ(c->handle_callback("b", "close_22")->text, "[X] Failed to close #22");
  // Data that is not recognised gives no chat reply, but the press is still answered, with a null
  // notice.
  EXPECT_FALSE(c->handle_callback("c", "something_else").has_value());
  EXPECT_FALSE(c->handle_callback("d", "").has_value());
  // The close-all button under the list leads to the confirmation.
  engine->positions = {ts::position(21, "EURUSD", "BUY", 0.1, 1, 1, 1.0)};
  // "close_all" shares its prefix with the buttons for tickets and must not be read as a ticket.
  auto confirm = c->handle_callback("e", "close_all");
  ASSERT_TRUE(confirm.has_value() && confirm->keyboard.has_value());
  EXPECT_EQ(confirm->text.rfind("<b>[!] Close All Positions?</b>", 0), 0u);

  // A button stays in the chat after its message was sent, so the permission is tested at the
  // press and not just when the keyboard is built.
  auto locked = direct(api, only({"allow_positions"}));
  EXPECT_FALSE(locked->handle_callback("f", "close_21").has_value());
  EXPECT_FALSE(locked->handle_callback("g", "close_all").has_value());
  // The press on "close_all" left no call here: it only asked the question.
  EXPECT_EQ(engine->calls(), (std::vector<std::string>{"close:21", "close:22"}));

  // Kept as json because three presses are answered without text: the two unknown ones and the one
  // whose reply is the question itself.
  std::vector<json> notices;
  for (const auto& b : api.bodies("answerCallbackQuery")) notices.push_back(b["text"]);
  EXPECT_EQ(notices, (std::vector<json>{"Position closed", "Failed to close", nullptr, nullptr, nullptr,
                                        "Close not allowed", "Close not allowed"}));
}

// Each command runs twice, first with no switch and then with just its own one, so the test shows
// both that the switch is needed and that it is enough. The rows also mix aliases and number
// formats: "position_id" for a ticket, and tickets and prices sent as text or as numbers.
TEST_F(ChatCommands, ServerCommandsPassTheSamePermissionSwitches) {
  struct Case {
    json cmd;
    const char* switch_key;
    std::string engine_call;  // what the command does when allowed ("" for a read)
  };
  const std::vector<Case> cases = {
      {{{"command", "status"}}, "allow_status", ""},
      {{{"command", "get_balance"}}, "allow_balance", ""},
      {{{"command", "positions"}}, "allow_positions", ""},
      {{{"command", "pause"}}, "allow_start_stop", "pause:Paused via Telegram"},
      {{{"command", "resume"}}, "allow_start_stop", "resume"},
      {{{"command", "mode"}, {"args", {{"mode", "monitoring"}}}}, "allow_start_stop",
       "set_mode:monitoring:Changed via Telegram"},
      {{{"command", "set_trailing"}, {"args", {{"enabled", false}}}}, "allow_start_stop", ""},
      {{{"command", "set_alert_threshold"}, {"args", {{"threshold", 20}}}}, "allow_start_stop", ""},
      {{{"command", "close"}, {"args", {{"ticket", 77}}}}, "allow_close_positions", "close:77"},
      {{{"command", "close_position"}, {"args", {{"position_id", "78"}}}}, "allow_close_positions", "close:78"},
      {{{"command", "closeall"}}, "allow_close_positions", "close_all"},
      {{{"command", "modify_sl"}, {"args", {{"ticket", 5}, {"price", 1.25}}}}, "allow_close_positions",
       "modify:5:sl=1.25:tp=none"},
      {{{"command", "modify_tp"}, {"args", {{"ticket", "5"}, {"price", "1.5"}}}}, "allow_close_positions",
       "modify:5:sl=none:tp=1.5"},
  };
  // Without an account, the balance and positions commands would fail even when allowed, and the
  // success check could not tell that from a refusal.
  engine->account = trading::AccountSnapshot{};
  for (const auto& c : cases) {
    // The engine is shared by all rows; without this, a call from the row before would look like
    // one made by a refused command.
    engine->clear_calls();
    auto refused = offline(only({}))->execute_server_command(c.cmd);
    EXPECT_FALSE(refused.success) << c.cmd;
    EXPECT_EQ(refused.message.rfind("[X] ", 0), 0u) << c.cmd;
    EXPECT_TRUE(engine->calls().empty()) << c.cmd;

    auto allowed = offline(only({c.switch_key}))->execute_server_command(c.cmd);
    EXPECT_TRUE(allowed.success) << c.cmd << " " << allowed.message;
    // Rows without an expected call are judged by their success flag alone. Changing the trailing
    // switch or the threshold makes no engine call.
    if (!c.engine_call.empty()) {
      EXPECT_EQ(engine->calls(), std::vector<std::string>{c.engine_call}) << c.cmd;
    }
  }
  // The trailing row writes to the settings instead, so its effect is looked up there after the
  // loop.
  EXPECT_EQ(engine->settings_->get(common::keys::ENABLE_TRAILING), false);
}

// Follows commands through the whole route: queued on the fake server, fetched and run by a
// client, then reported back with a success flag. The flag must be false wherever nothing was read
// or done, even if a readable message is sent with it.
TEST_F(ChatCommands, AFailedRemoteCommandIsReportedToTheServerAsFailed) {
  ts::FakeAccountServer server;
  HelvoBotClientOptions o;
  o.account_key = ts::kAccountKey;
  o.server_url = server.url();
  o.engine = engine;
  o.config = ts::full_permissions();
  o.mode = ConnectionMode::SERVER;
  HelvoBotClient c(o);
  // The session has to exist before commands are fetched, so a failure stops the test here.
  ASSERT_TRUE(c.register_session());
  // A copy that differs only in the engine: both clients use the same account key and report to
  // the same server.
  auto no_engine_options = o;
  no_engine_options.engine = nullptr;
  HelvoBotClient without_engine(no_engine_options);
  ASSERT_TRUE(without_engine.register_session());
  engine->close_results[8] = {false, 8, 0, 0, 0, "Position 8 not found"};
  engine->modify_result = {false, "Modify failed: Invalid stops"};
  engine->close_all_result = {2, 1, -3.5};
  struct Case {
    // Points at one of the two clients above, which are declared earlier and so outlive the table.
    HelvoBotClient* client;
    json cmd;
    std::string message;
  };
  // Reports are matched to rows by position, and the data check at the end expects the failed
  // close-all at index 5. New rows belong after it, or that index must change.
  const std::vector<Case> cases = {
      {&c, {{"command", "close"}, {"args", {{"ticket", 8}}}}, "[X] Failed to close #8: Position 8 not found"},
      {&c, {{"command", "close"}, {"args", {{"ticket", "8.5"}}}}, "[X] Invalid ticket number"},
      {&c, {{"command", "modify_sl"}, {"args", {{"ticket", 5}, {"price", 1.3}}}}, "[X] Failed: Modify failed: Invalid stops"},
      {&c, {{"command", "modify_tp"}, {"args", {{"ticket", 5}, {"price", -1}}}}, "[X] Invalid ticket or price"},
      {&c, {{"command", "mode"}, {"args", {{"mode", "overnight"}}}}, "[X] Unknown mode: overnight"},
      {&c, {{"command", "closeall"}},
       "<b>[CLOSEALL] Close All Incomplete</b>\n\n<b>Closed:</b> 2\n<b>Failed:</b> 1\n<b>Total P/L:</b> [-] $-3.50\n\n"
       "[!] 1 position is still open: see /positions"},
      {&c, {{"command", "set_alert_threshold"}, {"args", {{"threshold", -5}}}}, "[X] The threshold must be above zero"},
      {&c, {{"command", "set_alert_threshold"}, {"args", {{"threshold", "lots"}}}}, "[X] Invalid threshold value"},
      {&without_engine, {{"command", "close"}, {"args", {{"ticket", 1}}}}, "[X] Close function not available"},
      {&without_engine, {{"command", "modify_sl"}, {"args", {{"ticket", 1}, {"price", 1.1}}}},
       "[X] Position modification not available"},
      {&without_engine, {{"command", "mode"}, {"args", {{"mode", "trading"}}}}, "[X] Trading engine not connected"},
      {&without_engine, {{"command", "mode"}}, "[X] Trading engine not connected"},
      {&without_engine, {{"command", "closeall"}}, "[X] Trading engine not connected"},
      // Nothing read or done without an engine, or with nothing to read.
      {&without_engine, {{"command", "status"}}, "[X] Trading engine not connected"},
      {&without_engine, {{"command", "get_balance"}}, "[X] Trading engine not connected"},
      {&without_engine, {{"command", "positions"}}, "[X] Trading engine not connected"},
      {&without_engine, {{"command", "get_stats"}}, "[X] Trading engine not connected"},
      {&without_engine, {{"command", "summary"}}, "[X] Trading engine not connected"},
      {&without_engine, {{"command", "get_trailing_status"}}, "[X] Trading engine not connected"},
      {&without_engine, {{"command", "news"}}, "[X] Trading engine not connected"},
      {&without_engine, {{"command", "mlstatus"}}, "[X] Trading engine not connected"},
      {&without_engine, {{"command", "pause"}}, "[X] Trading engine not connected"},
      {&without_engine, {{"command", "resume"}}, "[X] Trading engine not connected"},
      {&c, {{"command", "balance"}}, "[X] Could not fetch account info"},
      {&c, {{"command", "get_summary"}}, "[X] Performance tracker not available"},
      {&c, {{"command", "get_ml_status"}, {"args", {{"ticket", 404}}}}, "[X] Position #404 not found"},
  };
  int id = 0;
  for (const auto& k : cases) {
    json cmd = k.cmd;
    cmd["id"] = ++id;
    // One command is queued and fetched at a time, so it goes to the client named in its row.
    server.queue_command(cmd);
    // The return value is true although each of these commands fails: it does not carry the
    // command's own outcome, which is in the report.
    ASSERT_TRUE(k.client->process_server_commands());
  }
  const auto reports = server.bodies("/api/helvo/result");
  // Must stop the test on a mismatch, since the loop indexes the reports by row number.
  ASSERT_EQ(reports.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].cmd.dump());
    // Command ids start at 1 and rows at 0.
    EXPECT_EQ(reports[i]["command_id"], i + 1);
    EXPECT_EQ(reports[i]["success"], false);
    EXPECT_EQ(reports[i]["message"], cases[i].message);
  }
  // An incomplete close still sends its figures, so the server can see that two positions were
  // closed despite the failure.
  EXPECT_EQ(reports[5]["data"], json({{"closed", 2}, {"failed", 1}, {"total_pnl", -3.5}}));
  // The two refused thresholds, -5 and "lots", left the default in place.
  EXPECT_DOUBLE_EQ(c.pnl_alert_threshold(), 50.0);
}

TEST_F(ChatCommands, ServerCommandsAnswersAndArguments) {
  auto c = offline();
  // An empty account is enough for the positions to count as known, so the reply is an empty list
  // and not a failure.
  engine->account = AccountSnapshot{};
  auto positions = c->execute_server_command({{"command", "get_positions"}});
  EXPECT_EQ(positions.message, c->cmd_positions().text);
  // Buttons are not sent with a remote answer; has_markup only tells whether the chat reply would
  // have had some. No position means no buttons, and one position turns it true below.
  EXPECT_EQ(positions.data, nlohmann::ordered_json({{"has_markup", false}}));
  engine->positions = {ts::position(9, "EURUSD", "BUY", 0.1, 1, 1, 1.0)};
  EXPECT_EQ(c->execute_server_command({{"command", "positions"}}).data["has_markup"], true);

  // A missing "enabled" is taken as true.
  auto trailing = c->execute_server_command({{"command", "set_trailing"}});
  EXPECT_EQ(trailing.data, nlohmann::ordered_json({{"enabled", true}, {"was", true}}));
  c->set_alert_threshold(10);
  // A missing threshold puts back the default of 50, and "was" reports the 10 set just before.
  EXPECT_EQ(c->execute_server_command({{"command", "set_alert_threshold"}}).data,
            nlohmann::ordered_json({{"threshold", 50.0}, {"was", 10.0}}));

  EXPECT_EQ(c->execute_server_command({{"command", "close"}}).message, "No ticket specified");
  // Closing with the target "all" returns the question and closes nothing. The texts can be
  // compared because the part that differs between two questions is in the button, not in the
  // text.
  EXPECT_EQ(c->execute_server_command({{"command", "close"}, {"args", {{"target", "all"}}}}).message,
            c->cmd_close_all().text);
  // A missing price has its own message, apart from the one for a price that cannot be read.
  EXPECT_EQ(c->execute_server_command({{"command", "modify_sl"}, {"args", {{"ticket", 1}}}}).message,
            "Missing ticket or price");
  EXPECT_EQ(c->execute_server_command({{"command", "mode"}}).message, c->cmd_get_mode());
  EXPECT_EQ(c->execute_server_command({{"command", "mlstatus"}, {"args", {{"ticket", 9}}}}).message,
            c->cmd_ml_status("9"));
  // Unlike the target "all", this command closes at once without a question. The figures are the
  // engine's own result: one position is listed, yet it reports zero closed.
  auto closeall = c->execute_server_command({{"command", "close_all_positions"}});
  EXPECT_EQ(closeall.data, nlohmann::ordered_json({{"closed", 0}, {"failed", 0}, {"total_pnl", 0.0}}));
  auto unknown = c->execute_server_command({{"command", "launch_missiles"}});
  EXPECT_FALSE(unknown.success);
  EXPECT_EQ(unknown.message, "Unknown command: launch_missiles");
  // A command that is not a JSON object must come back as a failed result instead of throwing.
  EXPECT_FALSE(c->execute_server_command(json::array()).success);
}

TEST_F(ChatCommands, ServerCommandParametersAreReadUnderTheNamesAServerUses) {
  auto c = offline();
  struct Case {
    json cmd;
    std::string engine_call;  // "" when nothing may happen
  };
  // Arguments are accepted under "args", "params" or "parameters", as an object or as JSON text.
  // An array has no named ticket and closes nothing, and a null "args" does not hide a filled
  // "params". The 100000 brackets check that deeply nested text is turned down without exhausting
  // the stack.
  const std::vector<Case> cases = {
      {{{"command", "close"}, {"args", {{"ticket", 5}}}}, "close:5"},
      {{{"command", "close"}, {"args", "{\"ticket\": 6}"}}, "close:6"},  // stored as JSON text
      {{{"command", "close"}, {"params", {{"ticket", 7}}}}, "close:7"},
      {{{"command", "close"}, {"parameters", {{"ticket", "8"}}}}, "close:8"},
      {{{"command", "close"}, {"args", json::array({9})}}, ""},
      {{{"command", "close"}, {"args", "not json"}}, ""},
      {{{"command", "close"}, {"args", std::string(100000, '[')}}, ""},
      {{{"command", "close"}, {"args", nullptr}, {"params", {{"ticket", 10}}}}, "close:10"},
  };
  for (const auto& k : cases) {
    engine->clear_calls();
    // The result is ignored on purpose: what counts is which ticket, if any, reached the engine.
    c->execute_server_command(k.cmd);
    // The message is cut to 80 characters because one row would otherwise print all its brackets.
    EXPECT_EQ(engine->calls(), k.engine_call.empty() ? std::vector<std::string>{} : std::vector<std::string>{k.engine_call})
        << k.cmd.dump().substr(0, 80);
  }
}

// Every reply is HTML the Bot API accepts: only <b> and <i>, closed in
// order, and "&" only as the start of an entity.
TEST_F(ChatCommands, EveryReplyIsWellFormedChatHtml) {
  // Returns an empty string for good text and a description of the first problem otherwise, so a
  // failed comparison prints the cause by itself.
  auto well_formed = [](const std::string& s) -> std::string {
    // A stack of open tags. "<b><i></i></b>" pushes b and i, then pops i and b; "<b><i></b>" stops
    // with "</b> out of order" because i is on top.
    std::vector<std::string> open;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '&') {
        bool entity = false;
        for (const char* e : {"&amp;", "&lt;", "&gt;", "&quot;"})
          if (s.compare(i, std::strlen(e), e) == 0) entity = true;
        if (!entity) return "a bare & at " + std::to_string(i);
      } else if (s[i] == '<') {
        const auto end = s.find('>', i);
        if (end == std::string::npos) return "an unclosed tag";
        std::string tag = s.substr(i + 1, end - i - 1);
        const bool closing = !tag.empty() && tag[0] == '/';
        if (closing) tag = tag.substr(1);
        // The full text between the brackets is compared, so a tag with an attribute is refused as
        // well.
        if (tag != "b" && tag != "i") return "the tag <" + tag + ">";
        if (closing) {
          if (open.empty() || open.back() != tag) return "</" + tag + "> out of order";
          open.pop_back();
        } else {
          open.push_back(tag);
        }
        // Moves to the closing bracket, which the loop then steps over. The branch below therefore
        // sees just a ">" that stands outside a tag.
        i = end;
      } else if (s[i] == '>') {
        return "a bare > at " + std::to_string(i);
      }
    }
    return open.empty() ? "" : "<" + open.back() + "> left open";
  };
  engine->account = AccountSnapshot{1, 1000.0, 990.0, -10.0, 20.0, 970.0, 4950.0, 100, "USD", "S", "N"};
  // Markup characters in the symbol make the position list prove its escaping.
  engine->positions = {ts::position(1, "EUR<USD>&", "BUY", 0.1, 1.1, 1.2, -3.5)};
  // Statistics full of zeros are enough for the summary to print its table instead of the short
  // error.
  engine->stats = trading::TrackerStats{};
  auto c = offline();
  // Accepted, refused and malformed forms are mixed so that error replies go through the same
  // check, several with markup in their arguments. They run on one client in this order, but only
  // the form of each reply is tested, not its meaning.
  for (const char* command : {"/start", "/help", "/status", "/balance", "/positions", "/stats", "/summary", "/pause",
                              "/resume", "/mode", "/mode paused", "/mode <x>", "/close 1", "/close x&y", "/closeall",
                              "/sl 1 1.2", "/tp 1 x", "/trailing", "/trailing on", "/alerts", "/alerts 7",
                              "/alerts <b>", "/news", "/mlstatus", "/nope<&>"}) {
    const std::string reply = c->process_command(command).text;
    EXPECT_EQ(well_formed(reply), "") << command << ": " << reply;
  }
}

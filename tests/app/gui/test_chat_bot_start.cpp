// The program's own way to its chat bot: the account key and the user's bot
// typed in the Telegram settings, the main window's start-up hook, the
// dashboard's engine and its chat-bot client, against a local Bot API and a
// local account server that the configuration file names; and the same
// after the program has been closed and started again.
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>

#include <thread>

#include "app/trading/chat_test_support.h"
#include "account_server_client/account_server_client.h"
#include "app/gui/dialogs/telegram_dialog.h"
#include "app/gui/pages/dashboard.h"
#include "app/gui/pages/settings_frame.h"
#include "app/gui/shell/app_page.h"
#include "app/gui/shell/corvantis_app.h"
#include "app/gui/shell/utils.h"
#include "app/trading/engine/engine.h"
#include "gui_test_support.h"
#include "platform/secrets/secret_store.h"
#include "support/waiting_secret_store.h"

using namespace corvantis;
using namespace corvantis::gui;
using namespace corvantis::gui::testing;
using common::OrderedJson;
namespace ts = corvantis::testsupport;

namespace {

// The text the chat bot must send in answer to /status. A test waits for it with a count: 1 after
// the first command, 2 after the same command in the restarted program.
const char* const kStatus = "<b>[STATUS] Corvantis Dad Status</b>";

// Runs the real window against two local servers held by the fixture. The server client, the
// engine, the secret store, the worker pool and the cached configuration belong to the process and
// not to the window, so SetUp, close_program() and TearDown each put back the ones they touch.
class ChatBotStart : public GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    // The pool outlives any one window, so it is reopened before each run in case an earlier one
    // closed it.
    WorkerPool::instance().reopen();
    register_default_pages();
    // The account server keeps what the dialog saves; it reports no health,
    // so the client talks to the Bot API itself.
    account.on("GET", "/api/health", ts::LocalHttpServer::reply(503, {{"status", "down"}}));
    account.on("POST", "/api/telegram-config", ts::LocalHttpServer::reply(200, {{"success", true}}));
    // With nothing configured on the server, a bot that runs after a restart cannot have got its
    // settings from here.
    account.on("GET", "/api/telegram-config", ts::LocalHttpServer::reply(200, {{"configured", false}}));
    // A fresh program: no key held, none stored.
    server_client().set_account_key("");
    secrets::get_secret_store()->remove(account_server_client::ACCOUNT_KEY_SECRET);
    // Written before any window exists, because the addresses are read at start. No bot is named
    // yet: a test types one in the dialog or saves its own configuration.
    save_config(OrderedJson{{"api_server_url", account.base_url()}, {"bot_api_url", api.url()}});
  }
  void TearDown() override {
    // The window goes first, while the engine and both servers still exist. The client then gets
    // its default address back, since this test's server ends with the fixture.
    window.reset();
    trading::reset_trading_engine();
    server_client().set_account_key("");
    server_client().set_server_url(API_URL);
    WorkerPool::instance().reopen();
    GuiTest::TearDown();
  }
  static account_server_client::AccountServerClient& server_client() {
    return account_server_client::get_account_server_client();
  }
  // Returns without waiting for the chat bot; use running_client() for that. The reference holds
  // only until the next start_program() or close_program().
  CorvantisApp& start_program() {
    window.reset();
    WorkerPool::instance().reopen();
    CorvantisApp::Options options;
    options.ready_delay_ms = 0;
    window = std::make_unique<CorvantisApp>(options);
    return *window;
  }
  // Closing the window ends the program's run; the next one starts with
  // nothing in memory but what it reads from its files and secret store.
  void close_program() {
    window->close();
    window.reset();
    trading::reset_trading_engine();
    // A key left in the process-wide client would let the next start succeed without reading the
    // secret store, and the restart would prove nothing. The same goes for the cached
    // configuration below.
    server_client().set_account_key("");
    invalidate_config_cache();
  }
  // Asks for the engine anew at each poll, because it may not exist yet or may not have its
  // client. The shared pointer keeps the client alive after the engine is reset, so a test can
  // still ask it running() once the program is closed.
  std::shared_ptr<trading::HelvoBotClient> running_client() {
    std::shared_ptr<trading::HelvoBotClient> client;
    wait_until(
        [&] {
          auto engine = trading::engine_instance();
          client = engine ? engine->telegram_relay() : nullptr;
          return client && client->running();
        },
        15000);
    return client;
  }

  ts::FakeBotApi api;
  ts::LocalHttpServer account;
  std::unique_ptr<CorvantisApp> window;
};

}  // namespace

TEST_F(ChatBotStart, TheOwnersStatusIsAnsweredWithTheKeyFromTheDialogAndAgainAfterARestart) {
  CorvantisApp& w = start_program();
  w.show_settings();
  auto* settings = dynamic_cast<SettingsFrame*>(w.page("Settings"));
  ASSERT_TRUE(settings);
  TelegramConfigDialog* dialog = settings->configure_telegram();
  // An empty loading label marks the end of the dialog's first load. Typing starts only then, so
  // that no late answer can touch the fields.
  ASSERT_TRUE(wait_until([&] { return dialog->loading_label->text().isEmpty(); }, 15000)) << "loaded first";
  dialog->account_key_entry->setText("OWNER-KEY-1");
  dialog->token_entry->setText(QString::fromLatin1(ts::kBotToken));
  dialog->chat_entry->setText(QString::fromLatin1(ts::kChatId));
  dialog->save_to_server();
  ASSERT_TRUE(wait_until([&] { return dialog->status_label->text() == "✅ Saved to server!"; }, 15000))
      << dialog->status_label->text().toStdString();
  // at(0) is the first request recorded for this path, so the typed key must already be in that
  // one.
  EXPECT_EQ(account.requests_to("/api/telegram-config").at(0).json()["license_key"], "OWNER-KEY-1");

  // No restart in between: saving in the dialog must be enough to start the bot in the running
  // program.
  auto client = running_client();
  ASSERT_TRUE(client) << "the saved settings start the chat bot";
  EXPECT_EQ(client->account_key(), std::optional<std::string>("OWNER-KEY-1"));
  api.queue(ts::message_update(1, "/status"));
  EXPECT_TRUE(api.wait_for_sent(kStatus, 1));
  // The Bot API takes an offset of the last update id plus one as confirmation, so update 1 is
  // confirmed by offset 2. Closing before that could have update 1 delivered again after the
  // restart, and its second answer would pass for the answer to update 2.
  ASSERT_TRUE(api.wait_for_offset(2)) << "the command is confirmed to the Bot API";

  close_program();
  EXPECT_FALSE(client->running()) << "the chat bot stops with the program";
  start_program();
  client = running_client();
  ASSERT_TRUE(client) << "the next start finds the key and the bot again";
  EXPECT_EQ(client->account_key(), std::optional<std::string>("OWNER-KEY-1"));
  // The id must be above the confirmed one: with offset 2, update 1 would count as already
  // handled.
  api.queue(ts::message_update(2, "/status"));
  EXPECT_TRUE(api.wait_for_sent(kStatus, 2));
  // The restart found both values, yet neither may stand in the configuration file as plain text.
  EXPECT_EQ(read_text(CONFIG_FILE()).find("OWNER-KEY-1"), std::string::npos);
  EXPECT_EQ(read_text(CONFIG_FILE()).find(ts::kBotToken), std::string::npos);
}

// A keyring that waits for its password keeps neither the window nor the
// user waiting at start: the key is read on a worker, and the chat bot
// starts with it once the keyring answers.
TEST_F(ChatBotStart, TheKeyInALockedKeyringIsReadOffTheGuiThreadAndTheBotWaitsForIt) {
  const auto previous = secrets::get_secret_store();
  // Stored before the waiting store is put in front, so that this call on the GUI thread does not
  // wait itself.
  previous->store(account_server_client::ACCOUNT_KEY_SECRET, "OWNER-KEY-2");
  auto waiting = std::make_shared<ts::WaitingSecretStore>(previous);
  secrets::set_secret_store(waiting);
  const auto gui_thread = std::this_thread::get_id();
  QElapsedTimer clock;
  clock.start();
  start_program();
  // release() comes later on this same thread, so a key read on the GUI thread during the start
  // could not be answered by it and would hold the window up here.
  EXPECT_LT(clock.elapsed(), 2000) << "the window waited for the keyring";
  // Makes sure a read is really pending. Without this, the check below that no bot runs could pass
  // just because the start had not got that far.
  ASSERT_TRUE(wait_until([&] { return waiting->waiting() > 0; }));
  bool fired = false;
  // The timer fires only if the event loop turns, which shows that the GUI thread is free while
  // the worker waits.
  QTimer::singleShot(50, [&] { fired = true; });
  EXPECT_TRUE(wait_until([&] { return fired; }, 1000)) << "the GUI timer did not fire while the keyring waited";
  EXPECT_FALSE(trading::engine_instance() && trading::engine_instance()->telegram_relay())
      << "the chat bot started without waiting for the key";

  waiting->release();
  auto client = running_client();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->account_key(), std::optional<std::string>("OWNER-KEY-2"));
  EXPECT_EQ(window->account_key, std::optional<std::string>("OWNER-KEY-2"));
  // Asked last, so that it covers the start, the wait and the bot's own start.
  EXPECT_FALSE(waiting->called_from(gui_thread));
  secrets::set_secret_store(previous);
}

// SetUp has cleared the key from both the client and the secret store, so the bot token and chat
// id in the configuration are all the bot has.
TEST_F(ChatBotStart, TheUsersOwnBotAnswersWithoutAnyAccountKey) {
  save_config(OrderedJson{{"api_server_url", account.base_url()},
                          {"bot_api_url", api.url()},
                          {"telegram", {{"chat_id", ts::kChatId}, {"bot_token", ts::kBotToken}, {"configured", true}}}});
  start_program();
  auto client = running_client();
  ASSERT_TRUE(client);
  EXPECT_FALSE(client->account_key().has_value());
  api.queue(ts::message_update(1, "/status"));
  EXPECT_TRUE(api.wait_for_sent(kStatus, 1));
  // rfind(prefix, 0) != 0 means "does not start with": a path such as /api/helvo/x gives 0 and
  // fails, while /api/telegram-config gives npos and passes.
  for (const auto& r : account.requests())
    EXPECT_TRUE(r.path.rfind("/api/helvo", 0) != 0 && r.path != "/api/health")
        << r.path << ": without a key the chat bot never asks the account server";
  // No session is coming: the chip says the bot works, not "Registering...".
  auto* dashboard = static_cast<DashboardFrame*>(window->dashboard());
  // The check is called directly instead of waiting for the page's own round. The label is read
  // straight after, so it must be set by the time the call returns.
  dashboard->_check_helvobot_status_once();
  EXPECT_EQ(dashboard->helvobot_status_text->text(), "Helvo Bot: ✓ Direct");
}

// Commands come in, but the Bot API refuses the notifications: the chip
// says so, not "✓ Direct".
TEST_F(ChatBotStart, RefusedNotificationsAreSaidOnTheDashboard) {
  // Polling succeeds with an empty list and only sending fails, so the client keeps running. The
  // paths are patterns because the Bot API carries the token in the path.
  ts::LocalHttpServer bot;
  bot.on("POST", "/bot.*/getUpdates", ts::LocalHttpServer::reply(200, {{"ok", true}, {"result", nlohmann::json::array()}}));
  bot.on("POST", "/bot.*/sendMessage",
         ts::LocalHttpServer::reply(400, {{"ok", false}, {"error_code", 400}, {"description", "Bad Request: chat not found"}}));
  save_config(OrderedJson{{"api_server_url", account.base_url()},
                          {"bot_api_url", bot.base_url()},
                          {"telegram", {{"chat_id", ts::kChatId}, {"bot_token", ts::kBotToken}, {"configured", true}}}});
  start_program();
  auto client = running_client();
  ASSERT_TRUE(client);
  // This refused message gives the chip its trouble to report: the code 400 and the description
  // from the reply both reappear in the tooltip.
  EXPECT_FALSE(client->send_message("a trade alert"));
  auto* dashboard = static_cast<DashboardFrame*>(window->dashboard());
  dashboard->_check_helvobot_status_once();
  EXPECT_EQ(dashboard->helvobot_status_text->text(), "Helvo Bot: Messages not sent");
  EXPECT_EQ(dashboard->helvobot_status_text->toolTip(),
            "The Bot API refuses a notification (HTTP 400: Bad Request: chat not found)");
  EXPECT_EQ(dashboard->helvobot_status_text->property("text_colour").toString(), BRAND_ERROR);
}

TEST_F(ChatBotStart, ABotApiThatRefusesTheTokenIsSaidOnTheDashboard) {
  ts::LocalHttpServer refusing;
  // One pattern answers for every bot method, so here fetching commands fails as well as sending.
  refusing.on("POST", "/bot.*", ts::LocalHttpServer::reply(401, {{"ok", false}, {"error_code", 401},
                                                                  {"description", "Unauthorized"}}));
  save_config(OrderedJson{{"api_server_url", account.base_url()},
                          {"bot_api_url", refusing.base_url()},
                          {"telegram", {{"chat_id", ts::kChatId}, {"bot_token", ts::kBotToken}, {"configured", true}}}});
  start_program();
  auto client = running_client();
  ASSERT_TRUE(client);
  // The client may count as running before its first refusal has come back, so the chip is checked
  // only once the trouble is recorded.
  ASSERT_TRUE(wait_until([&] { return client->bot_api_trouble().has_value(); }, 15000));
  auto* dashboard = static_cast<DashboardFrame*>(window->dashboard());
  dashboard->_check_helvobot_status_once();
  EXPECT_EQ(dashboard->helvobot_status_text->text(), "Helvo Bot: Token refused");
  // Only the start of the tooltip is fixed here; whatever follows the HTTP code is left open.
  EXPECT_TRUE(dashboard->helvobot_status_text->toolTip().startsWith("The Bot API refuses the bot token (HTTP 401)"));
  EXPECT_EQ(dashboard->helvobot_status_text->property("text_colour").toString(), BRAND_ERROR);
}

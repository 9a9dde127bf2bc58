// The chat-bot setup dialog against a local account server and a local Bot
// API: loading, the test message, saving (with the token in the secret
// store) and removing, with their time-outs.
#include <thread>

#include <QCheckBox>
#include <QClipboard>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPushButton>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTimer>

#include "account_server_client/account_server_client.h"
#include "app/gui/shell/prompts.h"
#include "app/gui/dialogs/telegram_dialog.h"
#include "app/gui/shell/corvantis_app.h"
#include "app/gui/shell/constants.h"
#include "app/gui/shell/utils.h"
#include "app/gui/shell/view_kit.h"
#include "app/trading/config/config_manager.h"
#include "gui_test_support.h"
#include "platform/http/http_client.h"
#include "platform/secrets/secret_store.h"
#include "support/local_http_server.h"
#include "support/waiting_secret_store.h"

using namespace corvantis;
using namespace corvantis::gui;
using namespace corvantis::gui::testing;
using common::OrderedJson;
using testsupport::LocalHttpServer;

namespace {

// A table of pure cases: no dialog and no server take part. telegram_test_outcome gets the parsed
// reply, or no reply plus the transport's error text, and returns the status kind and the sentence
// to show.
TEST(TelegramRules, TestRepliesBecomePlainWords) {
  struct Case {
    // Left empty when no reply came; the outcome is then worded from error instead.
    std::optional<OrderedJson> reply;
    std::string error;
    std::string status;
    std::string message;
  };
  // Shared by two rows below: code 400 with an unrelated description, and "chat not found" with no
  // code at all. Either sign alone is enough.
  const std::string chat_not_found =
      "Chat not found! Please:\n  1. Send /start to your bot first\n  2. Verify your Chat ID is correct";
  // 403 and 401 have fixed sentences. A code without one, such as 429, falls back to "Failed: "
  // plus the description, or "Unknown error" when there is none. The last row turns 250 characters
  // into 200 and an ellipsis; the "Error: " prefix does not count towards the 200.
  const std::vector<Case> cases{
      {OrderedJson{{"ok", true}}, "", "success", "Test message sent!"},
      {OrderedJson{{"ok", false}, {"error_code", 400}, {"description", "anything"}}, "", "error", chat_not_found},
      {OrderedJson{{"ok", false}, {"description", "Bad Request: chat not found"}}, "", "error", chat_not_found},
      {OrderedJson{{"ok", false}, {"error_code", 403}, {"description", "Forbidden: bot was blocked by the user"}}, "",
       "error", "Bot was blocked by user. Unblock and try again."},
      {OrderedJson{{"ok", false}, {"error_code", 401}}, "", "error", "Invalid Bot Token. Check with @BotFather."},
      {OrderedJson{{"ok", false}, {"error_code", 429}, {"description", "Too Many Requests"}}, "", "error",
       "Failed: Too Many Requests"},
      {OrderedJson{{"ok", false}}, "", "error", "Failed: Unknown error"},
      // An address in the error is shown whole; only a text past the status
      // line's room is cut, and the cut says so.
      {std::nullopt, "Failed to connect to bot-api.internal.example.com port 443 after 10002 ms: Timeout was reached", "error",
       "Error: Failed to connect to bot-api.internal.example.com port 443 after 10002 ms: Timeout was reached"},
      {std::nullopt, std::string(250, 'x'), "error", "Error: " + std::string(200, 'x') + "…"},
  };
  for (const auto& c : cases) {
    const auto [status, message] = telegram_test_outcome(c.reply, c.error);
    // The streamed text names the failing row, by its reply or, without one, by its error.
    EXPECT_EQ(status, c.status) << (c.reply ? c.reply->dump() : c.error);
    EXPECT_EQ(message, c.message);
  }
}

// Checks the two builders side by side: one makes the body for the account server, the other the
// section for the local file. Both must recognise the mask as "token unchanged" and not as a
// token.
TEST(TelegramRules, TheSaveBodyAndTheLocalSectionCarryTheTokenOnlyWhenTyped) {
  TelegramForm f;
  f.chat_id = "-100123";
  f.token = TOKEN_MASK;
  f.notify_daily = false;
  f.allow_close = true;
  const OrderedJson body = telegram_save_body(f);
  EXPECT_FALSE(body.contains("bot_token"));
  // The switches travel as the numbers 0 and 1, not as JSON booleans, so false must arrive as 0.
  EXPECT_EQ(body["notify_daily_summary"], 0);
  EXPECT_EQ(body["allow_close_positions"], 1);
  // OrderedJson keeps insertion order, so the first key shows that chat_id was written first.
  EXPECT_EQ(body.begin().key(), "chat_id");
  const OrderedJson ref = {{"secret_store", "telegram/token"}};
  // The second argument is the section already on disk. With the mask in the form its token
  // reference is carried over unchanged, while user_id, which the form does not know, is dropped.
  const OrderedJson kept = telegram_local_section(f, OrderedJson{{"bot_token", ref}, {"user_id", "9"}});
  EXPECT_EQ(kept["bot_token"], ref);
  EXPECT_FALSE(kept.contains("user_id"));
  EXPECT_EQ(kept["configured"], true);
  f.token = "";
  EXPECT_EQ(telegram_local_section(f, OrderedJson::object())["bot_token"], "");
  f.token = "123:NEW";
  EXPECT_EQ(telegram_save_body(f)["bot_token"], "123:NEW");
}

// The handlers read the fixture's fields when a request arrives, so a test changes a server's
// answer by assigning a field before it acts, with no need to register the handler again.
class TelegramDialogTest : public GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    WorkerPool::instance().reopen();
    client = std::make_unique<account_server_client::AccountServerClient>(account_server.base_url(),
                                                                           http::make_curl_client(), "hw-1");
    // With a key set, saving, loading and removing go through the account server. Tests of the
    // path without a key clear it first.
    client->set_account_key("key-42");
    account_server.on("GET", "/api/telegram-config", [this](const auto&, httplib::Response& res) {
      // A held request stays unanswered until release(), which is how the time-out tests make a
      // slow server.
      if (hold_get) account_server.hold();
      res.set_content(stored.dump(), "application/json");
    });
    account_server.on("POST", "/api/telegram-config", [this](const auto&, httplib::Response& res) {
      if (hold_post) account_server.hold();
      res.status = post_status;
      res.set_content(post_reply.dump(), "application/json");
    });
    account_server.on("DELETE", "/api/telegram-config", [this](const auto&, httplib::Response& res) {
      res.status = delete_status;
      // The error text is sent even with status 200 and success true, so a successful removal also
      // proves that the dialog does not take the mere presence of "error" for a failure.
      res.set_content(OrderedJson{{"success", delete_status == 200}, {"error", delete_error}}.dump(), "application/json");
    });
    // The Bot API carries the token in the path, so the pattern has to match whatever token a test
    // types.
    bot_api.on("POST", "/bot.*/sendMessage", [this](const auto&, httplib::Response& res) {
      res.status = telegram_status;
      res.set_content(telegram_reply.dump(), "application/json");
    });
    PromptHandlers h;
    // Answers at once in place of a real prompt, which would wait for a user. The title is
    // recorded, and yes is read at the time of the question, so a test can change its mind between
    // two calls.
    h.ask_yes_no = [this](QWidget*, const QString& title, const QString&, std::function<void(bool)> answer) {
      questions.push_back(title.toStdString());
      answer(yes);
    };
    set_prompt_handlers(h);
  }
  // The order matters: held requests are let go first so that no handler stays blocked, and the
  // prompt handlers, which capture this fixture, are dropped before it dies. The pool is shut down
  // while client and both servers still exist, then reopened for the next test.
  void TearDown() override {
    account_server.release();
    set_prompt_handlers({});
    // The pointer must be null or point to a live dialog here, so a test that deletes the dialog
    // has to open another or set the pointer to null.
    delete dialog;
    WorkerPool::instance().shutdown();
    WorkerPool::instance().reopen();
    GuiTest::TearDown();
  }
  // One value serves all four time-outs. The default of 5 seconds leaves room for normal replies;
  // the time-out tests pass 0.3 to finish quickly.
  TelegramConfigDialog& open(double timeouts = 5) {
    TelegramConfigDialog::Options o;
    o.server_client = client.get();
    o.bot_api_url = bot_api.base_url();
    o.load_timeout_s = o.test_timeout_s = o.save_timeout_s = o.remove_timeout_s = timeouts;
    // The tests call load_server_config themselves. A load started by the dialog would add a
    // request to the server's list and upset the checks that it is empty.
    o.load_delay_ms = -1;
    dialog = new TelegramConfigDialog(nullptr, o);
    // The fixture owns the dialog. A successful save starts the close timer, and a dialog that
    // deleted itself on closing would leave the pointer dangling for later checks and for
    // TearDown.
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    return *dialog;
  }
  // The spy sees only signals emitted after it is made, so this suits outcomes that arrive later
  // through the event loop. Texts set inside the call itself, such as refusals and "Saving to
  // server...", are read from the label directly. The 8 seconds outlast the default time-out of 5.
  QString wait_status() {
    QSignalSpy spy(dialog, &TelegramConfigDialog::status_shown);
    EXPECT_TRUE(spy.wait(8000));
    return dialog->status_label->text();
  }

  LocalHttpServer account_server;
  LocalHttpServer bot_api;
  std::unique_ptr<account_server_client::AccountServerClient> client;
  TelegramConfigDialog* dialog = nullptr;
  OrderedJson stored = {{"configured", false}};
  // The HTTP status is set apart from the body, so a test can make the two disagree.
  int post_status = 200, delete_status = 200, telegram_status = 200;
  OrderedJson post_reply = {{"success", true}, {"message", "stored"}};
  OrderedJson telegram_reply = {{"ok", true}};
  bool hold_get = false, hold_post = false, yes = true;
  std::string delete_error = "not yours";
  std::vector<std::string> questions;
};

TEST_F(TelegramDialogTest, LoadingFillsTheFieldsFromTheServerOrSaysWhyNot) {
  open();
  dialog->load_server_config();
  EXPECT_EQ(wait_status(), "ℹ️ Not configured yet");
  EXPECT_TRUE(dialog->loading_label->text().isEmpty());
  // The reply held nothing but "configured": false, so this is the default for a switch the server
  // did not mention.
  EXPECT_TRUE(dialog->notify_errors->isChecked());
  // Loading sends the account key in a header; saving puts it in the body as license_key.
  EXPECT_EQ(account_server.requests().at(0).header("X-License-Key"), "key-42");
  delete dialog;

  // The chat ID comes as a JSON number and has to end up as the text "-100987". For the token the
  // server reports only that one is set, and the field shows the mask in its place.
  stored = OrderedJson{{"configured", true}, {"chat_id", -100987}, {"bot_token_set", true}, {"notify_signals", false},
                       {"allow_balance", true}};
  open();
  dialog->load_server_config();
  EXPECT_EQ(wait_status(), "✅ Loaded from server");
  EXPECT_EQ(dialog->chat_entry->text(), "-100987");
  EXPECT_EQ(dialog->token_entry->text(), QString::fromUtf8(TOKEN_MASK));
  EXPECT_EQ(dialog->token_entry->echoMode(), QLineEdit::Password);
  dialog->show_token->setChecked(true);
  EXPECT_EQ(dialog->token_entry->echoMode(), QLineEdit::Normal);
  EXPECT_FALSE(dialog->notify_signals->isChecked());
  EXPECT_TRUE(dialog->notify_errors->isChecked()) << "a missing notification switch is on";
  EXPECT_TRUE(dialog->allow_balance->isChecked());
  EXPECT_FALSE(dialog->allow_start_stop->isChecked()) << "a missing permission is off";

  // The test refuses the mask and sends nothing.
  dialog->test_telegram();
  // Refused inside the call, so the label already holds the answer and there is no signal to wait
  // for.
  EXPECT_EQ(dialog->status_label->text(), "❌ Please enter bot token to test");
  EXPECT_TRUE(bot_api.requests().empty());
  delete dialog;

  hold_get = true;
  // The GET is held, so the 0.3 second limit runs out. The dialog then falls back to its setup
  // hint and does not report an error.
  open(0.3);
  dialog->load_server_config();
  EXPECT_TRUE(wait_status().startsWith("✅ Use @"));
  EXPECT_TRUE(dialog->chat_entry->text().isEmpty()) << "a late reply is never applied";
  account_server.release();
}

TEST_F(TelegramDialogTest, TheTestMessageGoesToTheBotApiAndRefusalsReadAsPlainWords) {
  open();
  // Spaces alone count as an empty chat ID. The token is well formed, so the chat ID is the one
  // reason left for the refusal.
  dialog->chat_entry->setText("  ");
  dialog->token_entry->setText("123:ABC");
  dialog->test_telegram();
  EXPECT_EQ(dialog->status_label->text(), "❌ Please enter chat ID");
  dialog->chat_entry->setText(" 555 ");
  dialog->test_telegram();
  // The progress text is set before the call returns; wait_status then picks up the outcome that
  // replaces it.
  EXPECT_EQ(dialog->status_label->text(), "Sending test message...");
  EXPECT_EQ(wait_status(), "✅ Test message sent!");
  const auto sent = bot_api.requests().at(0);
  EXPECT_EQ(sent.path, "/bot123:ABC/sendMessage");
  EXPECT_EQ(sent.json()["chat_id"], "555") << "sent as text, trimmed";
  EXPECT_EQ(sent.json()["parse_mode"], "HTML");
  EXPECT_NE(sent.json()["text"].get<std::string>().find("Corvantis Test Message"), std::string::npos);

  // A refusal still has a JSON body, and its wording must come from that body, not from a general
  // transport error.
  telegram_status = 403;
  telegram_reply = {{"ok", false}, {"error_code", 403}, {"description", "Forbidden: bot was blocked by the user"}};
  dialog->test_telegram();
  EXPECT_EQ(wait_status(), "❌ Bot was blocked by user. Unblock and try again.");
  EXPECT_EQ(label_color(dialog->status_label), "#EF4444");

  // No Bot API at all: the transport's own words, whole (the address
  // included, never cut in its middle), never the token.
  delete dialog;
  // The options are built by hand because open() points at the running bot_api. Nothing is
  // expected to listen on this port, so the connection itself fails.
  TelegramConfigDialog::Options o;
  o.server_client = client.get();
  o.bot_api_url = "http://127.0.0.1:9";
  o.load_delay_ms = -1;
  dialog = new TelegramConfigDialog(nullptr, o);
  dialog->setAttribute(Qt::WA_DeleteOnClose, false);
  dialog->chat_entry->setText("1");
  dialog->token_entry->setText("999:SECRET");
  dialog->test_telegram();
  const QString text = wait_status();
  EXPECT_TRUE(text.startsWith("❌ Error: "));
  EXPECT_FALSE(text.endsWith("…")) << text.toStdString();
  // The token is part of the request path, so an error text that quoted the full URL would show it
  // on screen.
  EXPECT_FALSE(text.contains("SECRET"));
}

TEST_F(TelegramDialogTest, SavingStoresOnTheServerThenLocallyWithTheTokenInTheSecretStore) {
  // The starting section holds a token to be kept and a user_id to be dropped; "symbols" stands
  // outside it and must survive the save untouched.
  save_config(OrderedJson::parse(R"({"telegram": {"chat_id": "1", "bot_token": "OLD:TOKEN", "user_id": "77"},
                                     "symbols": ["EURUSD"]})"));
  open();
  dialog->save_to_server();
  EXPECT_EQ(dialog->status_label->text(), "❌ Chat ID is required");
  dialog->chat_entry->setText("555");
  // The mask in the field means "keep the stored token", as after loading a saved configuration.
  dialog->token_entry->setText(QString::fromUtf8(TOKEN_MASK));
  dialog->notify_daily->setChecked(false);

  post_status = 403;
  // The body claims success while the status is 403. The status decides, and the body's error
  // gives the text to show.
  post_reply = {{"success", true}, {"error", "Account suspended"}};
  dialog->save_to_server();
  EXPECT_EQ(dialog->status_label->text(), "Saving to server...");
  EXPECT_EQ(wait_status(), "❌ Account suspended");
  // A refused save must leave the dialog open so the user can correct it.
  EXPECT_FALSE(dialog->close_timer->isActive());

  post_status = 200;
  post_reply = {{"success", true}};
  dialog->save_to_server();
  EXPECT_EQ(wait_status(), "✅ Saved to server!");
  EXPECT_TRUE(dialog->close_timer->isActive());
  // The refused save was recorded too, so the last request is the one that succeeded.
  const OrderedJson body = account_server.requests().back().json();
  EXPECT_FALSE(body.contains("bot_token")) << "the mask is never sent";
  EXPECT_EQ(body["license_key"], "key-42");
  EXPECT_EQ(body["notify_daily_summary"], 0);

  // Without this, load_config could answer from memory and the checks would say nothing about the
  // file.
  invalidate_config_cache();
  const OrderedJson config = load_config();
  const OrderedJson section = config["telegram"];
  EXPECT_EQ(section["chat_id"], "555");
  EXPECT_TRUE(trading::is_secret_ref(section["bot_token"])) << "the token is never in the file in the clear";
  // Follows the reference into the secret store. The file began with the plain token, so the save
  // moved it there without the user typing it again.
  EXPECT_EQ(trading::reveal_secret(section["bot_token"]), "OLD:TOKEN") << "carried over";
  EXPECT_FALSE(section.contains("user_id"));
  EXPECT_EQ(section["configured"], true);
  EXPECT_EQ(config["symbols"], OrderedJson::array({"EURUSD"}));
  // Searches the raw file, so a copy of the token under a different key would be found as well.
  EXPECT_EQ(read_text(CONFIG_FILE()).find("OLD:TOKEN"), std::string::npos);

  // A new token replaces the stored one; a slow server times out.
  dialog->token_entry->setText("654321:NEW-TOKEN");
  dialog->save_to_server();
  EXPECT_EQ(wait_status(), "✅ Saved to server!");
  invalidate_config_cache();
  EXPECT_EQ(trading::reveal_secret(load_config()["telegram"]["bot_token"]), "654321:NEW-TOKEN");
  delete dialog;
  // The POST is held past the 0.3 second limit of the dialog opened next.
  hold_post = true;
  open(0.3);
  dialog->chat_entry->setText("555");
  dialog->save_to_server();
  EXPECT_EQ(wait_status(), "⏱️ Save timed out");
  account_server.release();
}

TEST_F(TelegramDialogTest, RemovingAsksFirstAndReportsEveryOutcome) {
  save_config(OrderedJson::parse(R"({"telegram": {"chat_id": "1", "bot_token": "TOKEN:1"}, "symbols": ["EURUSD"]})"));
  invalidate_config_cache();
  // Copied now because the section will be gone after the removal, and the reference is needed
  // then to look up whether the secret went too.
  const OrderedJson ref = load_config()["telegram"]["bot_token"];
  ASSERT_TRUE(trading::is_secret_ref(ref));
  open();
  dialog->chat_entry->setText("1");
  yes = false;
  dialog->remove_config();
  EXPECT_EQ(questions, std::vector<std::string>{"Remove Telegram Configuration"});
  // Declining must stop before the network, not merely ignore the server's answer.
  EXPECT_TRUE(account_server.requests().empty());

  yes = true;
  delete_status = 403;
  dialog->remove_config();
  EXPECT_EQ(dialog->status_label->text(), "Removing...");
  EXPECT_EQ(wait_status(), "❌ not yours");
  // The fields are cleared only after the server agrees; a refusal leaves them as they were.
  EXPECT_EQ(dialog->chat_entry->text(), "1");

  delete_status = 200;
  dialog->remove_config();
  EXPECT_EQ(wait_status(), "✅ Configuration removed");
  EXPECT_TRUE(dialog->chat_entry->text().isEmpty());
  invalidate_config_cache();
  const OrderedJson config = load_config();
  EXPECT_FALSE(config.contains("telegram"));
  EXPECT_EQ(config["symbols"], OrderedJson::array({"EURUSD"}));
  // Polled, because the secret is removed on a worker and may still be there when the status
  // appears.
  EXPECT_TRUE(wait_until(
      [&] { return !secrets::get_secret_store()->lookup(ref["secret_store"].get<std::string>()); }))
      << "the token's secret goes with it";

  // An account server that cannot be reached: an error, not "Removing..." forever.
  delete dialog;
  account_server_client::AccountServerClient unreachable("http://127.0.0.1:9", http::make_curl_client(), "hw");
  unreachable.set_account_key("key");
  TelegramConfigDialog::Options o;
  o.server_client = &unreachable;
  o.load_delay_ms = -1;
  dialog = new TelegramConfigDialog(nullptr, o);
  dialog->setAttribute(Qt::WA_DeleteOnClose, false);
  // yes is still true from above, so the removal passes the question and reaches the connection
  // that fails.
  dialog->remove_config();
  EXPECT_TRUE(wait_status().startsWith("❌ Connection error: "));
}

// Test and Save must each apply the same checks. The refusals are set inside the calls, so the
// labels are read at once, and both request lists must stay empty.
TEST_F(TelegramDialogTest, TheChatIdIsCheckedBeforeAnyNetworkCall) {
  open();
  dialog->token_entry->setText("123:ABC");
  // Not just letters fail: "0" is a number but no chat, "-" has no digits, "@ab" is too short for
  // a name, "@bad name" has a space, and the last has 19 digits.
  for (const char* bad : {"abc", "12a", "1.5", "0", "-", "@ab", "@bad name", "1234567890123456789"}) {
    SCOPED_TRACE(bad);
    dialog->chat_entry->setText(bad);
    dialog->test_telegram();
    EXPECT_TRUE(dialog->status_label->text().startsWith("❌ Chat ID must be a number"));
    dialog->save_to_server();
    EXPECT_TRUE(dialog->status_label->text().startsWith("❌ Chat ID must be a number"));
  }
  EXPECT_TRUE(account_server.requests().empty());
  EXPECT_TRUE(bot_api.requests().empty());
  // A false result means no problem was found: a plain number, a negative one and an @name are all
  // accepted.
  for (const char* good : {"555", "-100987654321", "@corvantis_alerts"}) EXPECT_FALSE(chat_id_problem(good)) << good;

  // A token the chat bot could not use is refused by Save as by Test.
  dialog->chat_entry->setText("555");
  // A space, letters before the colon, nothing after it, a slash, which would split the request
  // path the token is put into, and no colon at all.
  for (const char* bad : {"123456:has space", "ABC:def", "123456:", "123456:a/b", "no-colon"}) {
    SCOPED_TRACE(bad);
    dialog->token_entry->setText(bad);
    dialog->test_telegram();
    EXPECT_TRUE(dialog->status_label->text().startsWith("❌ The bot token must look like 123456789:"));
    dialog->save_to_server();
    EXPECT_TRUE(dialog->status_label->text().startsWith("❌ The bot token must look like 123456789:"));
  }
  EXPECT_TRUE(account_server.requests().empty());
  EXPECT_TRUE(bot_api.requests().empty());
  // The mask passes this check because it means an unchanged token. The test message refuses it
  // separately, having no real token to send.
  for (const char* good : {"123:ABC", "7123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw_-", "", TOKEN_MASK})
    EXPECT_FALSE(bot_token_problem(good)) << good;
}

// A hostile or broken server's text is read and shown only in part: the
// dialog answers at once, with one line a trader can read.
TEST_F(TelegramDialogTest, LongRepliesFromTheServersAreCutShort) {
  // The two sizes lie on either side of the 65536-byte limit. 60 * 1024 - 100 is 61340 characters,
  // so with its JSON around it the reply still fits, is parsed and is then cut to 200 characters.
  // The 10 MB one is given up before parsing.
  const std::string huge(10 * 1024 * 1024, 'x'), long_text(60 * 1024 - 100, 'y');
  struct Case {
    const char* what;
    std::function<void()> act;
    QString shown;
  };
  // The actions capture by reference and run later in the loop, so dialog in them means the one
  // opened for that round.
  const std::vector<Case> cases = {
      {"a 10 MB refusal of the save",
       [&] {
         // An oversized reply is reported as a connection error, although the server did answer
         // with 403, because its text was never read to the end.
         post_status = 403;
         post_reply = {{"error", huge}};
         dialog->chat_entry->setText("555");
         dialog->save_to_server();
       },
       "❌ Connection error: Reply larger than 65536 bytes"},
      {"a 60 KB refusal of the save",
       [&] {
         post_status = 403;
         post_reply = {{"error", long_text}};
         dialog->chat_entry->setText("555");
         dialog->save_to_server();
       },
       "❌ " + QString(200, 'y') + "…"},
      {"a 10 MB refusal of the removal",
       [&] {
         // The long text for this case comes from delete_error, set just before the loop.
         delete_status = 500;
         dialog->remove_config();
       },
       "❌ Connection error: Reply larger than 65536 bytes"},
      {"a 10 MB description from the Bot API",
       [&] {
         telegram_status = 400;
         telegram_reply = {{"ok", false}, {"description", huge}};
         dialog->chat_entry->setText("555");
         dialog->token_entry->setText("123:ABC");
         dialog->test_telegram();
       },
       "❌ Error: Reply larger than 65536 bytes"},
      {"a 60 KB description from the Bot API",
       [&] {
         // 500 has no sentence of its own, so the description is shown after "Failed: ", and the
         // cut applies to the description alone.
         telegram_status = 500;
         telegram_reply = {{"ok", false}, {"error_code", 500}, {"description", long_text}};
         dialog->chat_entry->setText("555");
         dialog->token_entry->setText("123:ABC");
         dialog->test_telegram();
       },
       "❌ Failed: " + QString(200, 'y') + "…"},
  };
  delete_error = huge;
  // The server fields keep their values between rounds, so each case sets the ones it depends on,
  // and a new dialog keeps the fields and status of one case out of the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    open();
    c.act();
    EXPECT_EQ(wait_status(), c.shown);
    delete dialog;
    // TearDown deletes the pointer again after the last round, which is harmless only when it is
    // null.
    dialog = nullptr;
  }
}

TEST_F(TelegramDialogTest, TheLinksSayWhereToGoWhenNoBrowserOpens) {
  std::vector<QString> opened;
  bool browser = true;
  // The opener is shared by the whole application, and this one refers to two locals of the test.
  // It reports success or failure through browser, which the test switches between clicks.
  CorvantisApp::set_url_opener([&](const QUrl& url) {
    opened.push_back(url.toString());
    return browser;
  });
  open();
  // The buttons are found by object name, which gives null if the name changes; the assertion
  // below stops the test before such a pointer is used.
  auto* helvo = dialog->findChild<QPushButton*>("open_helvo_btn");
  auto* guide = dialog->findChild<QPushButton*>("guide_btn");
  ASSERT_TRUE(helvo && guide);
  helvo->click();
  EXPECT_TRUE(dialog->status_label->text().isEmpty()) << "a browser opened: nothing to say";
  browser = false;
  helvo->click();
  EXPECT_EQ(dialog->status_label->text(),
            "⚠️ No browser could be opened. The address was copied: https://t.me/" + QString(HELVO_BOT_USERNAME));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "https://t.me/" + QString(HELVO_BOT_USERNAME));
  guide->click();
  EXPECT_TRUE(dialog->status_label->text().endsWith(QString(WEBSITE_URL) + "/guide#telegram-byob"));
  // One click with a browser and two without: the opener is tried each time, and copying the
  // address comes only after it fails.
  EXPECT_EQ(opened.size(), 3u);
  // Puts a working opener back before opened and browser go out of scope, or a later click would
  // reach dead locals.
  CorvantisApp::set_url_opener([](const QUrl& url) { return QDesktopServices::openUrl(url); });

  // The hosted bot needs the account key: no text says otherwise.
  for (auto* label : dialog->findChildren<QLabel*>()) {
    const QString t = label->text().toLower();
    EXPECT_FALSE(t.contains("no setup") || t.contains("no config")) << label->text().toStdString();
  }
}

TEST_F(TelegramDialogTest, TheAccountKeyTypedInTheDialogIsKeptInTheSecretStore) {
  // The key lives in the client and in the secret store, so both are cleared to start without one.
  client->set_account_key("");
  secrets::get_secret_store()->remove(account_server_client::ACCOUNT_KEY_SECRET);
  open();
  EXPECT_TRUE(dialog->account_key_entry->text().isEmpty());
  EXPECT_EQ(dialog->account_key_entry->echoMode(), QLineEdit::Password);
  // The spaces around the key must be trimmed before it is used or stored, as the checks below
  // expect.
  dialog->account_key_entry->setText("  NEW-KEY-7  ");
  dialog->chat_entry->setText("555");
  QSignalSpy saved(dialog, &TelegramConfigDialog::saved);
  dialog->save_to_server();
  EXPECT_EQ(wait_status(), "✅ Saved to server!");
  EXPECT_EQ(saved.count(), 1);
  EXPECT_EQ(client->account_key(), "NEW-KEY-7");
  EXPECT_EQ(secrets::get_secret_store()->lookup(account_server_client::ACCOUNT_KEY_SECRET), "NEW-KEY-7");
  // The save that brings the key already uses it, so the client must take the new key before the
  // request is built.
  EXPECT_EQ(account_server.requests().back().json()["license_key"], "NEW-KEY-7");
  EXPECT_EQ(read_text(CONFIG_FILE()).find("NEW-KEY-7"), std::string::npos);

  // A later opening shows that a key is held, without showing it, and keeps it.
  delete dialog;
  // Clearing the client and loading again imitates a fresh start, where the key can come only from
  // the secret store.
  client->set_account_key("");
  ASSERT_TRUE(client->load_account_key());
  open();
  EXPECT_EQ(dialog->account_key_entry->text(), QString::fromUtf8(TOKEN_MASK));
  dialog->chat_entry->setText("556");
  dialog->save_to_server();
  EXPECT_EQ(wait_status(), "✅ Saved to server!");
  // The field held the mask during this save. Had it been taken as typed text, it would have
  // replaced the real key.
  EXPECT_EQ(client->account_key(), "NEW-KEY-7");
}

TEST_F(TelegramDialogTest, WithoutAnAccountKeyTheOwnBotIsKeptOnThisComputerAndTheServerIsNotAsked) {
  client->set_account_key("");
  secrets::get_secret_store()->remove(account_server_client::ACCOUNT_KEY_SECRET);
  open();
  dialog->token_entry->setText("123:OWN");
  dialog->chat_entry->setText("555");
  dialog->notify_errors->setChecked(false);
  QSignalSpy saved(dialog, &TelegramConfigDialog::saved);
  // No request is made, yet the outcome still arrives after the call returns, so it is waited for.
  dialog->save_to_server();
  EXPECT_EQ(wait_status(), "✅ Saved on this computer");
  EXPECT_EQ(saved.count(), 1);
  EXPECT_TRUE(dialog->close_timer->isActive());
  invalidate_config_cache();
  const OrderedJson section = load_config()["telegram"];
  EXPECT_EQ(section["chat_id"], "555");
  EXPECT_EQ(trading::reveal_secret(section["bot_token"]), "123:OWN");
  // The local section uses the same 0 and 1 form for switches as the body sent to the server.
  EXPECT_EQ(section["notify_errors"], 0);

  // Opened again, the fields come from this computer.
  delete dialog;
  open();
  dialog->load_server_config();
  EXPECT_EQ(wait_status(), "✅ Loaded from this computer");
  EXPECT_EQ(dialog->chat_entry->text(), "555");
  EXPECT_EQ(dialog->token_entry->text(), QString::fromUtf8(TOKEN_MASK));
  EXPECT_FALSE(dialog->notify_errors->isChecked());

  // Removing without a key removes this computer's copy only.
  dialog->remove_config();
  // Read directly, unlike a removal through the server, which first shows "Removing..." and ends
  // later.
  EXPECT_EQ(dialog->status_label->text(), "✅ Configuration removed");
  invalidate_config_cache();
  EXPECT_FALSE(load_config().contains("telegram"));
  // Covers the save, the load and the removal above, since the list is not cleared between them.
  EXPECT_TRUE(account_server.requests().empty()) << "no key: the account server is never asked";
}

// A keyring that waits for its password keeps neither the window nor the
// dialog waiting: the token and the account key are stored on a worker.
TEST_F(TelegramDialogTest, SavingWhileTheKeyringWaitsLeavesTheWindowResponsive) {
  const auto previous = secrets::get_secret_store();
  // Wraps the earlier store, so once released the secrets really land there and can be checked.
  auto waiting = std::make_shared<testsupport::WaitingSecretStore>(previous);
  secrets::set_secret_store(waiting);
  client->set_account_key("");
  open();
  dialog->account_key_entry->setText("KEY-9");
  dialog->token_entry->setText("123:WAIT");
  dialog->chat_entry->setText("555");
  QElapsedTimer clock;
  clock.start();
  dialog->save_to_server();
  // Times the call alone. A store call made on this thread would block here, since nothing has
  // released the store yet.
  EXPECT_LT(clock.elapsed(), 1000) << "the save waited for the keyring on the GUI thread";
  EXPECT_EQ(dialog->status_label->text(), "Saving to server...");
  // Makes sure a store call is really blocked; otherwise the timer check below would prove
  // nothing.
  EXPECT_TRUE(wait_until([&] { return waiting->waiting() > 0; }));
  bool fired = false;
  // This timer can fire only if the GUI thread is running its event loop, so it stands in for a
  // window that still responds.
  QTimer::singleShot(50, [&] { fired = true; });
  EXPECT_TRUE(wait_until([&] { return fired; }, 1000)) << "the GUI timer did not fire while the keyring waited";
  waiting->release();
  EXPECT_EQ(wait_status(), "✅ Saved to server!");
  // The test runs on the GUI thread, so its own id is the one that must not appear among the
  // callers.
  EXPECT_FALSE(waiting->called_from(std::this_thread::get_id()));
  // Asks the inner store directly: a lookup through the waiting one would itself count as a call
  // from the GUI thread and spoil the later check.
  EXPECT_EQ(previous->lookup(account_server_client::ACCOUNT_KEY_SECRET), "KEY-9");

  // Removing: the token's secret goes on a worker as well.
  dialog->remove_config();
  EXPECT_EQ(wait_status(), "✅ Configuration removed");
  // The status may appear before the secret is removed. Shutting the pool down first lets the
  // following check cover that worker's call too; reopening makes the pool usable again.
  WorkerPool::instance().shutdown();
  WorkerPool::instance().reopen();
  EXPECT_FALSE(waiting->called_from(std::this_thread::get_id()));
  // The store is shared by the whole process, so the original goes back for the tests that follow.
  secrets::set_secret_store(previous);
}

}  // namespace

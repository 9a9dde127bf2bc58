// The update check against a local account server, the banner, Skip, and
// the verified installer download.
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <QCryptographicHash>
#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "support/local_http_server.h"

#include "app/gui/shell/auto_updater.h"
#include "app/gui/shell/corvantis_app.h"
#include "app/gui/shell/utils.h"
#include "gui_test_support.h"

namespace fs = std::filesystem;
using namespace corvantis;
using namespace corvantis::gui;
using namespace corvantis::gui::testing;
using common::OrderedJson;
using namespace std::chrono_literals;

namespace {

// The account server: answers the version check with `reply` and serves the
// installer bytes in pieces of 64 KiB (slowly when asked).
struct AccountServer {
  testsupport::LocalHttpServer http;
  // The handlers run on the server's threads while the test changes the fields. They copy the
  // replies out under this lock, and what a running transfer polls or counts is atomic, so a long
  // download does not hold the lock.
  std::mutex mutex;
  std::string reply = R"({"update_available": false})";
  int status = 200;
  bool reply_gzipped = false;  // `reply` is gzip bytes, sent as such
  std::string installer;
  int installer_status = 200;
  bool send_length = true;
  bool installer_gzipped = false;  // `installer` is gzip bytes, sent as such
  std::atomic<bool> slow{false};
  std::atomic<bool> closing{false};
  std::atomic<std::size_t> served{0};  // installer bytes handed to the connection

  AccountServer() {
    http.on("GET", "/api/desktop/version-check", [this](const testsupport::RecordedRequest&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      res.status = status;
      if (reply_gzipped) {
        res.set_header("Content-Encoding", "gzip");
        res.set_content(reply, "application/octet-stream");
      } else {
        res.set_content(reply, "application/json");
      }
    });
    http.on("GET", "/files/installer", [this](const testsupport::RecordedRequest&, httplib::Response& res) {
      std::string body;
      {
        // The lock lasts just for the copy. The transfer then works on its own `body`, so a later
        // change of `installer` does not reach a download already under way.
        std::lock_guard lock(mutex);
        body = installer;
        res.status = installer_status;
        if (installer_gzipped) res.set_header("Content-Encoding", "gzip");
      }
      // Sends one piece starting at `offset` and reports through `last` whether it reached the
      // end. It holds `body` by value because the library calls the content provider after this
      // handler has returned, when a reference to the local string would dangle.
      auto piece = [this, body](size_t offset, httplib::DataSink& sink, bool& last) {
        // When slow, a piece waits 200 times 5 ms, at least one second, so 1 MiB in 16 pieces
        // takes at least 16 seconds. Looking at `closing` at every step keeps the server's end
        // from having to wait that long.
        if (slow)
          for (int i = 0; i < 200 && !closing; ++i) std::this_thread::sleep_for(5ms);
        // The last piece is what remains: 200000 bytes go out as three pieces of 65536 and one of
        // 3392.
        const size_t n = std::min<size_t>(65536, body.size() - offset);
        if (!sink.write(body.data() + offset, n)) return false;
        // Counted after the write succeeded. The figure says what the connection took, which can
        // be more than the client has read, since the socket buffers hold some of it.
        served += n;
        last = offset + n == body.size();
        return !closing.load();
      };
      if (send_length) {
        // With a length given, the library stops asking once that many bytes are written, so
        // `last` is not needed here.
        res.set_content_provider(body.size(), "application/octet-stream",
                                 [piece](size_t offset, size_t, httplib::DataSink& sink) {
                                   bool last = false;
                                   return piece(offset, sink, last);
                                 });
      } else {
        res.set_chunked_content_provider("application/octet-stream", [piece](size_t offset, httplib::DataSink& sink) {
          bool last = false;
          const bool ok = piece(offset, sink, last);
          // A chunked reply has no length to end it. Without done() the provider would be asked
          // again at an offset equal to the body's size.
          if (ok && last) sink.done();
          return ok;
        });
      }
    });
  }
  // The body of the destructor runs before the members are destroyed. A piece still waiting sees
  // the flag within a step, and its false result ends the transfer.
  ~AccountServer() { closing = true; }
  std::string base() const { return http.base_url(); }
  int port() const { return http.port(); }
  std::vector<testsupport::RecordedRequest> checks() const { return http.requests_to("/api/desktop/version-check"); }
};

// The digest as 64 hexadecimal digits in lower case, the form the offers carry except where a test
// changes it.
std::string sha256_hex(const std::string& bytes) {
  return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256).toHex().toStdString();
}

// Each test gets a window whose updater talks to the local server. A test either sets
// `server.reply` and runs check(), or puts an offer straight into the updater with offer() and
// opens the download dialog. The server, `launched` and `launch_ok` belong to the fixture object,
// so they outlast a TearDown() and SetUp() made inside a test, while the window and its updater
// are made anew.
class Updater : public GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    WorkerPool::instance().reopen();
    // Stands in for starting the installer: it records the path, starts no process, and answers
    // with `launch_ok`, giving an error text on failure.
    AutoUpdater::set_launcher([this](const fs::path& path, std::string& error) {
      launched.push_back(path);
      if (!launch_ok) error = "no such program";
      return launch_ok;
    });
    CorvantisApp::Options options;
    options.ready_delay_ms = -1;
    options.api_url = server.base();
    window = std::make_unique<CorvantisApp>(options);
    // Borrowed from the window, so it is valid until TearDown() resets the window and is set again
    // by the next SetUp().
    updater = window->auto_updater.get();
  }
  void TearDown() override {
    window.reset();
    WorkerPool::instance().reopen();
    // The launcher is static and its lambda holds this fixture's `this`, so it must be taken out
    // before the fixture is gone.
    AutoUpdater::set_launcher(nullptr);
    GuiTest::TearDown();
  }
  // Runs one check to its end.
  void check() {
    updater->check_in_background();
    // A failed ASSERT in a helper leaves the helper and not the test, so a check that hangs is
    // recorded as a failure and the test goes on from there.
    ASSERT_TRUE(wait_until([] { return WorkerPool::instance().running() == 0; }));
    // An idle pool tells that the worker has finished, not that the window has shown its result;
    // the event loop needs a turn for that.
    pump(20);
  }
  QFrame* banner() const { return window->findChild<QFrame*>(QStringLiteral("update_banner")); }
  // Gives an empty text for a label that does not exist, so a comparison with text fails instead
  // of following a null pointer.
  std::string banner_text(const char* name) const {
    auto* label = window->findChild<QLabel*>(QString::fromLatin1(name));
    return label ? label->text().toStdString() : "";
  }
  // Null when no dialog is open. The tests wait for that after reject() before they open the next
  // one, so that a status read later belongs to the new dialog.
  QDialog* dialog() const { return updater->download_dialog.data(); }
  std::string dialog_status() const {
    return dialog() ? dialog()->findChild<QLabel*>(QStringLiteral("update_status"))->text().toStdString() : "";
  }
  // Sets the offer without asking the server, so a download test does not depend on the version
  // check or on the stored time.
  void offer(const std::string& url, const std::string& checksum, const std::string& version = "3.2.1",
             double size_mb = 1.0) {
    updater->update_info = OrderedJson{{"update_available", true}, {"latest_version", version},
                                       {"download_url", url}, {"checksum_sha256", checksum}, {"file_size_mb", size_mb}};
  }

  AccountServer server;
  std::unique_ptr<CorvantisApp> window;
  AutoUpdater* updater = nullptr;
  std::vector<fs::path> launched;
  bool launch_ok = true;
};

}  // namespace

TEST(UpdaterTexts, ProgressAndInstallerNames) {
  // A MB is 1048576 bytes here. 65536 of them are 0.0625 MB, shown as 0.1, and 6.25 percent, shown
  // as 6.
  EXPECT_EQ(AutoUpdater::progress_text(65536, 1048576), "Downloading… 0.1 / 1.0 MB (6%)");
  EXPECT_EQ(AutoUpdater::progress_text(13107200, 52428800), "Downloading… 12.5 / 50.0 MB (25%)");
  EXPECT_EQ(AutoUpdater::progress_text(131072, 1048576), "Downloading… 0.1 / 1.0 MB (12%)") << "halves to even";
  EXPECT_EQ(AutoUpdater::platform_name(), "linux");
  EXPECT_EQ(AutoUpdater::installer_file_name("3.2.1"), "Corvantis-Setup-3.2.1.AppImage");
  // The version comes from the server and becomes part of a file name. Path separators, a missing
  // or empty value, a number and a letter outside ASCII all give the fixed name "update", so
  // "../../bin/x" cannot lead out of the folder.
  for (const OrderedJson& v : {OrderedJson("../../bin/x"), OrderedJson("3.2/1"), OrderedJson(), OrderedJson(""),
                              OrderedJson(3), OrderedJson("3.2.1é")})
    EXPECT_EQ(AutoUpdater::installer_file_name(v), "Corvantis-Setup-update.AppImage") << v.dump();
}

TEST_F(Updater, ChecksAtMostEveryTwelveHours) {
  // With the time standing still, the limit can be tested exactly: 11 hours 59 minutes is too
  // early, and exactly 12 hours asks again.
  ManualClock clock;
  const common::TimePoint now = clock.now();
  struct Case {
    std::optional<std::string> stored;
    bool asks;
  };
  const Case cases[] = {
      {std::nullopt, true},
      {common::iso_local(now - 12h + 1min), false},
      {common::iso_local(now - 12h), true},
      {common::iso_local(now + 1h), false},  // the clock was set back
      {"not a time", true},
      {"2026-03-10T08:00:00+00:00", true},  // a zone cannot be compared with local time
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("none"));
    // Replaces the whole configuration, so the time stored by the previous case does not decide
    // this one.
    save_config(c.stored ? AppConfig{{"last_update_check", *c.stored}} : AppConfig::object());
    // The server keeps the requests of all cases, so each case is judged by how many it adds.
    const auto before = server.checks().size();
    check();
    EXPECT_EQ(server.checks().size() - before, c.asks ? 1u : 0u);
  }
  const auto last = server.checks().back();
  EXPECT_EQ(last.target, "/api/desktop/version-check?version=3.2.0&platform=linux");
  EXPECT_EQ(last.header("User-Agent"), "Corvantis/3.2.0");
  EXPECT_EQ(load_config(true)["last_update_check"], common::iso_local(now))
      << "the time is stored even when no update is offered";
}

TEST_F(Updater, AFailedCheckStoresNothingAndSaysSo) {
  server.status = 500;
  ::testing::internal::CaptureStdout();
  // check() waits for the worker, so what the worker prints falls between the start and the end of
  // the capture.
  check();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[AutoUpdater] Version check failed: HTTP Error 500"), std::string::npos) << out;
  // With no time stored the next check asks at once instead of waiting twelve hours, as the first
  // case of the interval test shows.
  EXPECT_FALSE(load_config(true).contains("last_update_check"));
  EXPECT_EQ(banner(), nullptr);
}

TEST_F(Updater, WhatTheReplyAndTheSkippedVersionShow) {
  struct Case {
    std::string reply;
    std::optional<std::string> skipped;
    bool banner;
    bool skip_button;
    std::string title;
  };
  // A skipped version hides its banner unless the update is forced, and a forced one has no Skip
  // button. An offer without a version is dropped, but when forced it is shown with "?" in its
  // place.
  const Case cases[] = {
      {R"({"update_available": true, "latest_version": "3.3.0"})", std::nullopt, true, true, "🚀 v3.3.0 available!"},
      {R"({"update_available": true, "latest_version": "3.3.0"})", "3.3.0", false, false, ""},
      {R"({"update_available": true, "latest_version": "3.3.0", "force_update": true})", "3.3.0", true, false,
       "🚀 v3.3.0 available!"},
      {R"({"update_available": true})", std::nullopt, false, false, ""},
      {R"({"update_available": true, "force_update": true})", std::nullopt, true, false, "🚀 v? available!"},
      {R"({"update_available": false, "latest_version": "3.3.0"})", std::nullopt, false, false, ""},
      {R"([1, 2])", std::nullopt, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // The framework has already run SetUp(), so it is undone first. Each case needs a new window
    // and no stored check time, or the time left by one case would keep the next from asking.
    TearDown();
    SetUp();
    server.reply = c.reply;
    if (c.skipped) save_config(AppConfig{{"skipped_version", *c.skipped}});
    check();
    ASSERT_EQ(banner() != nullptr, c.banner);
    // Any reply that arrives with status 200 counts as a check, even the list [1, 2], which offers
    // nothing. Compare the HTTP 500 test, where no time is stored.
    EXPECT_TRUE(load_config(true).contains("last_update_check"));
    if (!c.banner) continue;
    EXPECT_EQ(banner_text("update_title"), c.title);
    EXPECT_EQ(window->findChild<QPushButton*>(QStringLiteral("update_skip")) != nullptr, c.skip_button);
    // The version is text from the server; as plain text, any markup in it is displayed and not
    // interpreted.
    EXPECT_EQ(window->findChild<QLabel*>(QStringLiteral("update_title"))->textFormat(), Qt::PlainText);
  }
}

TEST_F(Updater, ReleaseNotesAreCutAtEightyCharacters) {
  for (int length : {80, 81}) {
    TearDown();
    SetUp();
    // "é" is one character but two bytes in UTF-8, so the 80 characters of the first round are 81
    // bytes. A cut that counted bytes would shorten them.
    const std::string notes = std::string(static_cast<std::size_t>(length) - 1, 'n') + "é";
    updater->update_info = OrderedJson{{"update_available", true}, {"latest_version", "3.3.0"}, {"release_notes", notes}};
    updater->_show_update_banner();
    const std::string shown = banner_text("update_notes");
    if (length == 80)
      EXPECT_EQ(shown, notes);
    else
      EXPECT_EQ(shown, std::string(80, 'n') + "…");
  }
}

TEST_F(Updater, SkipRemembersTheVersionAndRemovesTheBanner) {
  server.reply = R"({"update_available": true, "latest_version": "3.3.0"})";
  check();
  ASSERT_NE(banner(), nullptr);
  window->findChild<QPushButton*>(QStringLiteral("update_skip"))->click();
  EXPECT_EQ(load_config(true)["skipped_version"], "3.3.0");
  // The choice is already saved when click() returns, but the banner may go later in the event
  // loop, hence the wait. The offer itself stays in `update_info`.
  ASSERT_TRUE(wait_until([&] { return banner() == nullptr; }));
  EXPECT_TRUE(updater->update_info.has_value());
}

TEST_F(Updater, AVerifiedDownloadIsNamedMadeExecutableStartedAndClosesTheProgram) {
  server.installer = std::string(1048576, 'x');
  std::string upper = sha256_hex(server.installer);
  // toupper() is undefined for negative values, which a plain char can hold, so the character goes
  // through unsigned char.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  offer(server.base() + "/files/installer", upper);  // a digest in capitals matches too
  updater->_open_download_dialog();
  ASSERT_NE(dialog(), nullptr);
  EXPECT_TRUE(dialog()->isModal());
  EXPECT_EQ(dialog()->windowTitle().toStdString(), "Update Corvantis to v3.2.1");
  ASSERT_TRUE(wait_until([&] { return dialog_status() == "✅ Download complete — launching installer…"; }));
  EXPECT_EQ(dialog()->findChild<QProgressBar*>()->value(), 1000);
  EXPECT_EQ(dialog()->findChild<QPushButton*>(QStringLiteral("update_cancel"))->text(), "Close");
  const fs::path installer = CONFIG_DIR() / "updates" / "Corvantis-Setup-3.2.1.AppImage";
  ASSERT_TRUE(fs::exists(installer));
  EXPECT_EQ(read_text(installer), server.installer);
  struct stat st {};
  ::stat(installer.c_str(), &st);
  // The owner may read, write and run the installer, and nobody else has any access.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The window closes some time after the installer has started, so the test waits for it instead
  // of looking at once.
  ASSERT_TRUE(wait_until([&] { return window->is_shut_down(); }, 4000));
  EXPECT_EQ(launched, std::vector<fs::path>{installer});
}

TEST_F(Updater, AFileThatDoesNotMatchItsChecksumIsNeitherKeptNorStarted) {
  server.installer = std::string(200000, 'y');
  server.send_length = false;
  // An offer with an empty checksum is treated like a wrong one: a file that cannot be verified is
  // not started.
  for (const std::string& checksum : {sha256_hex("something else"), std::string()}) {
    SCOPED_TRACE(checksum);
    offer(server.base() + "/files/installer", checksum);
    updater->_open_download_dialog();
    ASSERT_TRUE(wait_until([&] { return dialog_status() == "⚠️ Checksum mismatch — download may be corrupt"; }));
    dialog()->reject();
    ASSERT_TRUE(wait_until([&] { return dialog() == nullptr; }));
  }
  // A start may come some time after the status is shown. Waiting before the checks gives a
  // wrongly planned start the chance to appear in `launched`.
  pump(1700);
  EXPECT_TRUE(launched.empty());
  EXPECT_TRUE(fs::is_empty(CONFIG_DIR() / "updates"));
  EXPECT_FALSE(window->is_shut_down());
}

TEST_F(Updater, DownloadAddressesOutsideTheAccountServerAreRefused) {
  struct Case {
    std::string url;
    std::string status;
  };
  // The address must match the account server in host and port as written. "localhost" is refused
  // although it reaches the same machine, and so is the next port. The last case passes this rule
  // and fails on the server's own 404.
  const Case cases[] = {
      {"", "Error: No download URL"},
      {"https://downloads.example.net/setup", "❌ Download failed: the download address is not on the account server (downloads.example.net)"},
      {"http://localhost:" + std::to_string(server.port()) + "/files/installer",
       "❌ Download failed: the download address is not on the account server (localhost)"},
      {"http://127.0.0.1:" + std::to_string(server.port() + 1) + "/files/installer",
       "❌ Download failed: the download address is not on the account server (127.0.0.1)"},
      {"ftp://127.0.0.1/files/installer", "❌ Download failed: "},
      {server.base() + "/no/such/file", "❌ Download failed: HTTP Error 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    offer(c.url, sha256_hex(""));
    updater->_open_download_dialog();
    ASSERT_TRUE(wait_until([&] { return dialog_status() != "Starting download…"; }));
    // rfind() with position 0 looks at the start of the text alone, so this tests for a prefix;
    // the ftp case leaves the rest of its message open.
    EXPECT_EQ(dialog_status().rfind(c.status, 0), 0u) << dialog_status();
    // Counted in code points, since bytes or UTF-16 units would count some characters more than
    // once. The status may have at most 100.
    EXPECT_LE(QString::fromStdString(dialog_status()).toUcs4().size(), 20 + 80);
    dialog()->reject();
    ASSERT_TRUE(wait_until([&] { return dialog() == nullptr; }));
  }
  EXPECT_TRUE(launched.empty());
}

TEST_F(Updater, ClosingTheDialogCancelsTheDownloadAndLeavesNothing) {
  server.installer = std::string(1048576, 'z');
  // At one second or more for each of the 16 pieces, the dialog is closed well before the download
  // could finish by itself.
  server.slow = true;
  offer(server.base() + "/files/installer", sha256_hex(server.installer));
  updater->_open_download_dialog();
  ASSERT_TRUE(wait_until([&] { return dialog_status().rfind("Downloading…", 0) == 0; }));
  dialog()->close();  // the title bar's close button
  // Three seconds are far less than the rest of the download needs, so the worker can be idle by
  // then only if the cancel reached it.
  ASSERT_TRUE(wait_until([] { return WorkerPool::instance().running() == 0; }, 3000));
  pump(1700);
  EXPECT_TRUE(launched.empty());
  EXPECT_TRUE(fs::is_empty(CONFIG_DIR() / "updates"));
}

TEST_F(Updater, AnInstallerThatCannotStartIsReportedAndTheProgramKeepsRunning) {
  launch_ok = false;
  // The file need not exist, because the replaced launcher refuses without looking at it.
  updater->_launch_installer(CONFIG_DIR() / "updates" / "x");
  auto* box = window->findChild<QWidget*>(QStringLiteral("update_error"));
  ASSERT_NE(box, nullptr);
  // Leaves time for a delayed close, which must not follow a failed start.
  pump(700);
  EXPECT_FALSE(window->is_shut_down());
}

TEST_F(Updater, DownloadsStopAtTheAnnouncedSizeAndAnErrorReplyLeavesNothing) {
  const std::string url = server.base() + "/files/installer";
  struct Case {
    const char* what;
    std::string body;
    int status;
    bool length, gzipped;
    double size_mb;
    std::string outcome;
  };
  const std::string three_mib(3u << 20, 'q');
  const Case cases[] = {
      {"3 MiB for an announced 1 MB", three_mib, 200, true, false, 1.0, "❌ Download failed: Reply larger than"},
      // Large enough that the loopback socket's buffers cannot take all of
      // it before the client stops reading.
      {"the same without a length", std::string(32u << 20, 'n'), 200, false, false, 1.0,
       "❌ Download failed: Reply larger than"},
      {"a small gzip reply unpacking to 8 MiB", testsupport::gzip(std::string(8u << 20, 'g')), 200, false, true, 1.0,
       "❌ Download failed: Reply larger than"},
      {"a 404 with a 32 MiB body", std::string(32u << 20, 'e'), 404, true, false, 1.0,
       "❌ Download failed: HTTP Error 404"},
      {"an announcement beyond any installer", "x", 200, true, false, 4096.0,
       "❌ Download failed: the announced installer is larger than any installer of ours"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lock(server.mutex);
      server.installer = c.body;
      server.installer_status = c.status;
      server.installer_gzipped = c.gzipped;
    }
    server.send_length = c.length;
    server.served = 0;
    // The checksum fits the bytes that are sent, so a refusal comes from the size or the status
    // and not from a mismatch.
    offer(url, sha256_hex(c.body), "3.2.1", c.size_mb);
    updater->_open_download_dialog();
    // Waits for either kind of failure, so a wrong one is reported with its text by the next check
    // instead of running into the time limit.
    ASSERT_TRUE(wait_until([&] { return dialog_status().rfind("❌", 0) == 0 || dialog_status().rfind("⚠️", 0) == 0; },
                           15000))
        << dialog_status();
    EXPECT_EQ(dialog_status().rfind(c.outcome, 0), 0u) << dialog_status();
    // The gzip reply is left out because it is small enough to be sent whole before the client has
    // unpacked too much. For the one-byte body the limit is 1, so `served` must be 0: the 4096 MB
    // announcement is refused before any installer byte is sent.
    if (!c.gzipped) {
      EXPECT_LT(server.served.load(), std::max<std::size_t>(c.body.size(), 1)) << "the client stopped reading early";
    }
    EXPECT_TRUE(fs::is_empty(CONFIG_DIR() / "updates")) << "nothing of it stays on the disk";
    dialog()->reject();
    ASSERT_TRUE(wait_until([&] { return dialog() == nullptr; }));
  }
  EXPECT_TRUE(launched.empty());
}

TEST_F(Updater, HostileVersionRepliesEndTheCheckWithoutABanner) {
  // In this style the child starts the test program afresh and runs this test up to its case, so
  // it has its own server with running threads. A plain fork would copy the calling thread alone,
  // and the child's server could not answer.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    std::function<std::string()> reply;  // made in the child that runs the case
    bool gzipped;
  };
  // Every bracket is closed, so the text is valid JSON and the depth is the one difficulty. A
  // parser that calls itself for each level could use up the stack.
  const auto deep = [] { return std::string(200000, '[') + std::string(200000, ']'); };
  const Case cases[] = {
      {"nested 200000 levels", deep, false},
      {"nested inside the offer",
       [deep] { return R"({"update_available": true, "latest_version": )" + deep() + "}"; }, false},
      {"20 MiB", [] { return R"({"update_available": false, "pad": ")" + std::string(20u << 20, 'x') + "\"}"; },
       false},
      {"gzip unpacking to 32 MiB",
       [] { return testsupport::gzip(R"({"update_available": true, "pad": ")" + std::string(32u << 20, ' ') + "\"}"); }, true},
      {"wrong types",
       [] {
         return std::string(R"({"update_available": "yes", "latest_version": {"a": [1]}, "force_update": [],
                                "release_notes": 5, "download_url": 7, "file_size_mb": "big"})");
       },
       false},
      {"not JSON", [] { return std::string("<html></html>"); }, false},
  };
  for (const auto& c : cases) {
    // The case passes when the child reaches _Exit(0); a crash or an escaping exception ends it
    // differently. The inner block gives back `server.mutex` before the check, because the handler
    // needs it to answer. _Exit skips destructors and other cleanup, so the exit code speaks for
    // the check and the banner alone.
    EXPECT_EXIT(
        {
          {
            std::lock_guard lock(server.mutex);
            server.reply = c.reply();
            server.reply_gzipped = c.gzipped;
          }
          std::stop_source stop;
          const auto offer = updater->_check_version(stop.get_token());
          if (offer) {
            // An offer the check lets through is shown as plain text.
            updater->update_info = offer;
            updater->_show_update_banner();
          }
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << c.what;
  }
}

// The GUI foundation: the configuration file and its cache, fonts, queued
// workers, the timed call, images, the exception guard of the event loop and
// the digits of the prices the views show.
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

#include <QElapsedTimer>
#include <QImage>
#include <QRadioButton>
#include <QTimer>
#include <QWidget>

#include "support/simulated_broker.h"
#include "app/trading/config/config_manager.h"
#include "app/gui/shell/constants.h"
#include "app/gui/shell/price_digits.h"
#include "app/gui/shell/utils.h"
#include "gui_test_support.h"
#include "off_gui_terminal.h"

namespace fs = std::filesystem;
using namespace corvantis;
using namespace corvantis::gui;
using namespace corvantis::gui::testing;
using namespace std::chrono_literals;

namespace {

// Writes straight to disk, so the cache of load_config is not told about the change; the tests use
// it to play another program. The temporary stream closes at the end of the statement, so the
// bytes are in the file before the next read.
void write_raw(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The search result 0 means the name starts with the prefix. The error code keeps a missing folder
// from throwing: the loop then has nothing to visit and the list is empty.
std::vector<fs::path> corrupt_copies() {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(CONFIG_DIR(), ec))
    if (e.path().filename().string().rfind("config.json.corrupt-", 0) == 0) out.push_back(e.path());
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Configuration file

using ConfigFile = GuiTest;

TEST_F(ConfigFile, MissingFileReadsEmptyAndCreatesNothingThenSaveWritesExactBytesPrivately) {
  EXPECT_EQ(load_config(), AppConfig::object());
  // Reading must not leave a folder behind, so this check has to come before the first save.
  EXPECT_FALSE(fs::exists(CONFIG_DIR()));

  AppConfig doc = AppConfig::parse(R"({"trading": {"trading_mode": "hybrid", "max_positions": 5},
      "symbols": ["EURUSD", "USDJPY"], "risk": {}, "accounts": [], "note": "café 🚀"})");
  save_config(doc);
  // The whole text is compared, which fixes the two-space indent, the keys in the order they came
  // in, empty containers on one line and no newline at the end. Characters beyond ASCII are
  // escaped; the rocket, U+1F680, needs the surrogate pair d83d de80.
  EXPECT_EQ(read_text(CONFIG_FILE()),
            "{\n"
            "  \"trading\": {\n"
            "    \"trading_mode\": \"hybrid\",\n"
            "    \"max_positions\": 5\n"
            "  },\n"
            "  \"symbols\": [\n"
            "    \"EURUSD\",\n"
            "    \"USDJPY\"\n"
            "  ],\n"
            "  \"risk\": {},\n"
            "  \"accounts\": [],\n"
            "  \"note\": \"caf\\u00e9 \\ud83d\\ude80\"\n"
            "}");
  // The mask 0777 drops the file type bits of st_mode and leaves the permissions: owner only, 0700
  // for the folder and 0600 for the file.
  struct stat st {};
  ASSERT_EQ(::stat(CONFIG_DIR().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(CONFIG_FILE().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Without this the comparison could be answered from memory and would say nothing about the
  // file.
  invalidate_config_cache();
  EXPECT_EQ(load_config(), doc);
}

TEST_F(ConfigFile, CacheIsFreshForStrictlyLessThanTwoSecondsUnlessForcedOrInvalidated) {
  // The age of the cache follows this clock, so the limit can be tested to the millisecond without
  // sleeping.
  ManualClock clock;
  save_config(AppConfig{{"v", 1}});
  write_raw(CONFIG_FILE(), R"({"v": 2})");  // another program changes the file

  clock.advance(1999ms);
  EXPECT_EQ(load_config()["v"], 1) << "a read right after a save is served from the cache";
  // The forced read also starts a new two-second period. It happens at 1999 ms, so the next read
  // at 3998 ms still gets 2, and only at 3999 ms is the age 2000 ms and the file read again.
  EXPECT_EQ(load_config(true)["v"], 2) << "force reads the file";
  write_raw(CONFIG_FILE(), R"({"v": 3})");
  clock.advance(1999ms);
  EXPECT_EQ(load_config()["v"], 2);
  clock.advance(1ms);  // exactly 2.0 s after the forced read
  EXPECT_EQ(load_config()["v"], 3);

  write_raw(CONFIG_FILE(), R"({"v": 4})");
  // The read just before renewed the cache and the clock has not moved, so only the invalidation
  // can make the 4 visible.
  invalidate_config_cache();
  EXPECT_EQ(load_config()["v"], 4);
}

TEST_F(ConfigFile, AFailedReadIsCachedSoAFileWrittenJustAfterIsSeenOnlyOnceTheCacheIsStale) {
  ManualClock clock;
  // The empty answer for the missing file is cached at time 0. At 1500 ms it still hides the new
  // file; at 2000 ms it is stale and the file is read.
  EXPECT_EQ(load_config(), AppConfig::object());
  write_raw(CONFIG_FILE(), R"({"v": 1})");
  clock.advance(1500ms);
  EXPECT_EQ(load_config(), AppConfig::object());
  clock.advance(500ms);
  EXPECT_EQ(load_config()["v"], 1);
}

TEST_F(ConfigFile, ReturnedDocumentsAreDeepCopies) {
  save_config(AppConfig{{"trading", {{"max_positions", 5}, {"pairs", {"EURUSD"}}}}});
  AppConfig a = load_config();
  // Changes a nested value, a nested list and the top level in turn, so that sharing at any depth
  // would show in the second document.
  a["trading"]["max_positions"] = 9;
  a["trading"]["pairs"].push_back("GBPUSD");
  a.erase("trading");
  AppConfig b = load_config();
  EXPECT_EQ(b["trading"]["max_positions"], 5);
  EXPECT_EQ(b["trading"]["pairs"].size(), 1u);
}

TEST_F(ConfigFile, UnusableContentIsMovedAsideAndNeverLostWhenTheNextSaveWrites) {
  // One truncated document and two that are valid JSON but not an object; all three count as
  // unusable.
  for (const std::string bad : {"{\"trading\": {\"max_positions\": 5", "[1, 2]", "\"just text\""}) {
    SCOPED_TRACE(bad);
    // Each round needs a clean start: an old copy would make the count below 2, and the cached
    // document of the last round would hide the bad file.
    fs::remove_all(CONFIG_DIR());
    invalidate_config_cache();
    write_raw(CONFIG_FILE(), bad);
    // The load itself moves the bad file aside, so the copy must exist before anything is saved.
    EXPECT_EQ(load_config(), AppConfig::object());
    auto copies = corrupt_copies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_text(copies[0]), bad);
    save_config(AppConfig{{"v", 1}});
    EXPECT_EQ(read_text(copies[0]), bad);
    invalidate_config_cache();
    EXPECT_EQ(load_config()["v"], 1);
  }
}

TEST_F(ConfigFile, AFileThatCannotBeReadInPlaceIsNeverWrittenOver) {
  fs::create_directories(CONFIG_FILE());  // a folder where the file should be
  // The file inside shows at the end whether the folder was emptied or replaced on the way.
  write_raw(CONFIG_FILE() / "keep", "x");
  EXPECT_EQ(load_config(), AppConfig::object());
  EXPECT_THROW(save_config(AppConfig{{"v", 1}}), std::runtime_error);
  // The callback returns true, which asks for a save, so the refusal has to come out of
  // update_config as well and not be swallowed there.
  EXPECT_THROW(update_config([](AppConfig& c) {
                 c["v"] = 1;
                 return true;
               }),
               std::runtime_error);
  EXPECT_TRUE(fs::is_directory(CONFIG_FILE()));
  EXPECT_TRUE(fs::exists(CONFIG_FILE() / "keep"));
  // The refused documents held v = 1; neither may have entered the cache, or the program would go
  // on with settings that are not on disk.
  EXPECT_EQ(load_config(), AppConfig::object()) << "the cache keeps what it held";
}

TEST_F(ConfigFile, CredentialsGoToTheSecretStoreAndNeverReachTheFile) {
  // Puts a secret in each place this test covers: the single account, an entry of the account
  // list, an override nested inside that entry, and the bot token. Ordinary values sit beside them
  // to show that these are left alone.
  AppConfig doc = AppConfig::parse(R"({
    "mt5_account": {"login": "5012345", "password": "single-pass-1", "server": "Demo-1"},
    "accounts": [{"id": 1, "login": "111", "password": "multi-pass-2", "server": "Live-2",
                  "overrides": {"mt5_password": "override-pass-3", "risk_per_trade": 1.5}}],
    "telegram": {"bot_token": "123456:bot-token-4", "chat_id": "42"}})");
  save_config(doc);
  // Searches the raw text and not the parsed document, so a secret would be found under whatever
  // key it was written.
  const std::string text = read_text(CONFIG_FILE());
  for (const char* secret : {"single-pass-1", "multi-pass-2", "override-pass-3", "bot-token-4"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;

  // Forced, so that the passwords are recovered from what the file holds and not from the document
  // still in memory.
  AppConfig back = load_config(true);
  EXPECT_EQ(trading::reveal_secret(back["mt5_account"]["password"]), "single-pass-1");
  EXPECT_EQ(trading::reveal_secret(back["accounts"][0]["password"]), "multi-pass-2");
  EXPECT_EQ(trading::reveal_secret(back["accounts"][0]["overrides"]["mt5_password"]), "override-pass-3");
  EXPECT_EQ(trading::reveal_secret(back["telegram"]["bot_token"]), "123456:bot-token-4");
  EXPECT_EQ(back["accounts"][0]["overrides"]["risk_per_trade"], 1.5);
  EXPECT_EQ(back["telegram"]["chat_id"], "42");
}

TEST_F(ConfigFile, ConcurrentLoadChangeSaveCyclesKeepEveryKeyAndReadersNeverSeeAnEmptyDocument) {
  save_config(AppConfig{{"base", true}});
  std::atomic<bool> stop{false};
  std::atomic<int> empty_reads{0};
  std::thread reader([&] {
    // Each read is forced to go to the file, because a cached answer would hide a moment in which
    // the file is empty or half written.
    while (!stop) {
      if (!load_config(true).contains("base")) ++empty_reads;
    }
  });
  // Each change runs inside update_config, which must hold load, change and save together. With a
  // separate load and save, two writers could start from the same document and the later save
  // would drop the other's key.
  auto writer = [](const std::string& prefix) {
    for (int i = 0; i < 40; ++i)
      update_config([&](AppConfig& c) {
        c[prefix + std::to_string(i)] = i;
        return true;
      });
  };
  std::thread a(writer, "a"), b(writer, "b");
  a.join();
  b.join();
  // The reader is stopped only after both writers are joined, so it runs alongside the writes to
  // their end.
  stop = true;
  reader.join();
  AppConfig doc = load_config(true);
  // The key base plus 40 keys from each of the two writers makes 81; a smaller number means a lost
  // update.
  EXPECT_EQ(doc.size(), 81u);
  EXPECT_EQ(empty_reads.load(), 0);
  // A callback that returns false reports that there is nothing to save, and update_config passes
  // that on.
  EXPECT_FALSE(update_config([](AppConfig&) { return false; }));
}

// The addresses of the services: the environment variable, then the key of
// the configuration, then the built-in address; anything but https or http
// to this machine is skipped.
TEST_F(ConfigFile, ServiceAddressesComeFromTheEnvironmentTheFileOrTheDefaultAndOnlyHttpsOrLoopback) {
  struct Case {
    const char* env;  // nullptr: unset
    const char* stored;
    const char* expected_account_server;
  };
  const Case cases[] = {
      {nullptr, nullptr, API_URL},
      {nullptr, "http://127.0.0.1:8123", "http://127.0.0.1:8123"},
      {nullptr, "https://accounts.example", "https://accounts.example"},
      {nullptr, "http://accounts.example", API_URL},     // plain http to another machine
      {nullptr, "ftp://127.0.0.1", API_URL},
      {"http://localhost:9000", "https://accounts.example", "http://localhost:9000"},
      {"http://10.0.0.5", "https://accounts.example", "https://accounts.example"},  // refused: the file's is next
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.env ? c.env : "-") + " / " + (c.stored ? c.stored : "-"));
    AppConfig config = AppConfig::object();
    // Both services get the same stored value, so one table covers both lookups.
    if (c.stored) config["api_server_url"] = c.stored, config["bot_api_url"] = c.stored;
    if (c.env) {
      ::setenv("CORVANTIS_ACCOUNT_SERVER", c.env, 1);
      ::setenv("CORVANTIS_BOT_API_URL", c.env, 1);
    }
    // Both addresses are taken while the variables are set. These are then removed before the next
    // row, which may expect them to be unset.
    const std::string account = account_server_address(config);
    const std::string bot_api = bot_api_address(config);
    ::unsetenv("CORVANTIS_ACCOUNT_SERVER");
    ::unsetenv("CORVANTIS_BOT_API_URL");
    EXPECT_EQ(account, c.expected_account_server);
    // The two services differ only in their built-in address, so a row that ends at API_URL must
    // end at the Telegram address for the bot.
    EXPECT_EQ(bot_api, std::string(c.expected_account_server) == API_URL ? "https://api.telegram.org"
                                                                          : c.expected_account_server);
  }
}

// Fusion draws radio indicators in the window's own near-black; on the dark
// theme an unchosen option vanished and a chosen one was a faint dot.
TEST(Theme, RadioIndicatorsStandOutFromTheDarkBackground) {
  QWidget host;
  host.setStyleSheet(QStringLiteral("background: %1;").arg(QLatin1String(BRAND_DARK)));
  auto* off = new QRadioButton(QStringLiteral("Demo"), &host);
  auto* on = new QRadioButton(QStringLiteral("Live"), &host);
  // Moves the second button below the first; without a layout both would sit at the top left and
  // cover each other in the picture.
  on->move(0, 40);
  on->setChecked(true);
  host.resize(120, 80);
  const QImage image = host.grab().toImage();
  // The lightest pixel of the indicator square at the left of each button.
  auto brightest = [&](const QRadioButton* b) {
    // Starting from the background colour means that an indicator which cannot be told from it
    // leaves a low lightness, and the check fails.
    QColor best(BRAND_DARK);
    for (int x = b->x(); x < b->x() + 20; ++x)
      for (int y = b->y(); y < b->y() + b->height(); ++y) {
        const QColor c = image.pixelColor(x, y);
        if (c.lightness() > best.lightness()) best = c;
      }
    return best;
  };
  EXPECT_GT(brightest(off).lightness(), 120) << "an unchosen option shows its ring";
  const QColor dot = brightest(on);
  const QColor primary(BRAND_PRIMARY);
  EXPECT_LT(std::abs(dot.hue() - primary.hue()), 10) << "a chosen option shows the brand colour";
  // The hue of a nearly grey pixel says little, so the colour must also be strong for the hue
  // check to mean anything.
  EXPECT_GT(dot.saturation(), 150);
}

TEST(Fonts, OneSharedFontPerRequest) {
  const QFont& a = get_font(13);
  // Compares addresses, not values: equal requests must return the same object, and leaving out
  // the weight equals asking for "normal".
  EXPECT_EQ(&a, &get_font(13, "normal"));
  EXPECT_NE(&a, &get_font(13, "bold"));
  EXPECT_TRUE(get_font(13, "bold").bold());
  EXPECT_EQ(get_font(13).pixelSize(), 13);
  // An empty family resolves to the same family as the default but is kept as a separate entry, so
  // the request as written decides which object is shared.
  const QFont& empty_family = get_font(13, "normal", QString());
  EXPECT_NE(&empty_family, &a);
  EXPECT_EQ(empty_family.family(), a.family());
}

// ---------------------------------------------------------------------------
// Queued workers

namespace {
struct Probe {
  std::vector<std::string> results;
  int timeouts = 0;
};
}  // namespace

TEST(QueuedWorker, DeliversTheFirstResultOnlyOnAPollOneIntervalLater) {
  QWidget widget;
  auto queue = std::make_shared<ResultQueue<std::string>>();
  // Two results wait before polling starts, so the test can tell a poll that takes one from a poll
  // that drains the queue.
  queue->push("ok");
  queue->push("second");
  Probe probe;
  // A long interval, measured from before the call, so that a loaded
  // machine can only make the delivery later, never make it look early.
  constexpr int kInterval = 500;
  QElapsedTimer since_call;
  since_call.start();
  // Stays negative unless a delivery happens, so it cannot pass for a valid time.
  qint64 delivered_after = -1;
  poll_queue_with_timeout<std::string>(
      &widget, queue,
      [&](std::string r) {
        // The time is taken inside the callback, so a delay in the waiting loop is not counted as
        // a delay of the delivery.
        if (probe.results.empty()) delivered_after = since_call.elapsed();
        probe.results.push_back(r);
      },
      30, kInterval, [&] { ++probe.timeouts; });
  QCoreApplication::processEvents();
  EXPECT_TRUE(probe.results.empty()) << "the first poll never runs at once";
  ASSERT_TRUE(wait_until([&] { return !probe.results.empty(); }, 10 * kInterval));
  EXPECT_GE(delivered_after, kInterval) << "delivered before the first interval had passed";
  pump(kInterval + 200);  // a further poll would have run by now
  EXPECT_EQ(probe.results, std::vector<std::string>{"ok"});
  EXPECT_EQ(probe.timeouts, 0);
  EXPECT_EQ(queue->size(), 1u) << "further results stay in the queue";
}

TEST(QueuedWorker, AResultThatArrivesLateStillBeatsTheTimeLimitAtThePoll) {
  ManualClock clock;
  QWidget widget;
  auto queue = std::make_shared<ResultQueue<std::string>>();
  Probe probe;
  poll_queue_with_timeout<std::string>(
      &widget, queue, [&](std::string r) { probe.results.push_back(r); }, 10, 20,
      [&] { ++probe.timeouts; });
  // The polls run on real timers, about every 20 ms, while the time limit follows the manual
  // clock; that is why they can be moved separately.
  pump(60);  // polls find nothing; the clock has not moved
  clock.advance(11s);
  // Pushed after the clock has passed the 10 s limit but before the event loop runs again. The
  // next poll finds both an expired limit and a result, and must look at the queue first.
  queue->push("late");
  // Waits for either outcome, so a wrong time-out ends the wait at once and is reported by the
  // checks below.
  ASSERT_TRUE(wait_until([&] { return !probe.results.empty() || probe.timeouts; }));
  EXPECT_EQ(probe.results, std::vector<std::string>{"late"});
  EXPECT_EQ(probe.timeouts, 0);
}

TEST(QueuedWorker, TimesOutAtTheFirstPollAtOrAfterTheLimit) {
  // A limit of 0 has passed at the first poll without the clock moving. The limit of 10 is
  // advanced by exactly 10 s, which shows that reaching the limit is enough.
  for (double limit : {0.0, 10.0}) {
    ManualClock clock;
    QWidget widget;
    auto queue = std::make_shared<ResultQueue<std::string>>();
    Probe probe;
    poll_queue_with_timeout<std::string>(
        &widget, queue, [&](std::string r) { probe.results.push_back(r); }, limit, 20,
        [&] { ++probe.timeouts; });
    if (limit > 0) {
      pump(60);
      EXPECT_EQ(probe.timeouts, 0);
      clock.advance(10s);
    }
    ASSERT_TRUE(wait_until([&] { return probe.timeouts > 0; }));
    // Runs the loop past further intervals to show that polling ended with the time-out and does
    // not report it again.
    pump(60);
    EXPECT_EQ(probe.timeouts, 1);
    EXPECT_TRUE(probe.results.empty());
  }
}

TEST(QueuedWorker, NothingRunsOnceTheWidgetIsGone) {
  auto widget = std::make_unique<QWidget>();
  auto queue = std::make_shared<ResultQueue<std::string>>();
  Probe probe;
  // With a limit of 0.0 the first poll would report a time-out if polling were still alive, so a
  // count of zero shows that it ended with the widget.
  run_queued_worker<std::string>(
      widget.get(),
      [](std::stop_token) {
        // Keeps the worker busy past the widget's destruction; the 120 ms pump below then gives
        // its result time to arrive wrongly.
        std::this_thread::sleep_for(30ms);
        return std::string("done");
      },
      [&](std::string r) { probe.results.push_back(r); }, 0.0, 10, [&] { ++probe.timeouts; });
  widget.reset();
  pump(120);
  EXPECT_TRUE(probe.results.empty());
  EXPECT_EQ(probe.timeouts, 0);
}

TEST(QueuedWorker, AWorkerResultReachesTheCallbackAndACallbackErrorEndsThePollingQuietly) {
  QWidget widget;
  Probe probe;
  run_queued_worker<std::string>(
      &widget, [](std::stop_token) { return std::string("from worker"); },
      [&](std::string r) {
        probe.results.push_back(r);
        // Thrown after the result is recorded, so the test sees the delivery and can then check
        // that the error neither escapes nor causes a second one.
        throw std::runtime_error("callback failed");
      },
      5, 10);
  ASSERT_TRUE(wait_until([&] { return !probe.results.empty(); }));
  pump(50);
  EXPECT_EQ(probe.results.size(), 1u);
}

TEST(Background, ResultIsPostedToTheContextAndDroppedWhenTheContextIsGone) {
  QWidget kept;
  auto gone = std::make_unique<QWidget>();
  std::atomic<bool> release{false};
  std::vector<int> got;
  run_in_background<int>(&kept, [](std::stop_token) { return 7; }, [&](int v) { got.push_back(v); });
  run_in_background<int>(
      gone.get(),
      [&](std::stop_token) {
        while (!release) std::this_thread::sleep_for(1ms);
        return 8;
      },
      [&](int v) { got.push_back(v); });
  // The order matters: the context is destroyed while its worker is still held, so the 8 is
  // produced only when there is nobody left to receive it.
  gone.reset();
  release = true;
  // An empty pool means that the second worker has also finished; the pump after it gives a call
  // posted by mistake the chance to show up.
  ASSERT_TRUE(wait_until([&] { return WorkerPool::instance().running() == 0 && !got.empty(); }));
  pump(30);
  EXPECT_EQ(got, std::vector<int>{7});
}

TEST(Background, PostedCallsRunOnceEachInTheOrderPostedAlsoAcrossANestedEventLoop) {
  QWidget context;
  const QPointer<QObject> guard(&context);
  std::vector<int> order;
  std::thread worker([&] {
    for (int i = 0; i < 6; ++i)
      post_to_gui(guard, [&order, i] {
        order.push_back(i);
        if (i == 1) pump(30);  // a modal dialog: its loop runs the later calls
      });
  });
  // No event is handled during the join, so all six calls are waiting before the first one runs.
  worker.join();
  ASSERT_TRUE(wait_until([&] { return order.size() >= 6; }));
  // A call that ran a second time, once in the nested loop and once in the outer one, would appear
  // here as a duplicate.
  pump(30);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(TimedCall, ResultsErrorsAndTimeOut) {
  // The outer optional tells whether the call delivered a value, the inner one is the value
  // itself. A function that answers "nothing" in time is a success, not a failure.
  auto none = run_mt5_with_timeout<std::optional<int>>([] { return std::optional<int>(); }, 2);
  EXPECT_TRUE(none.ok);
  ASSERT_TRUE(none.value.has_value());
  EXPECT_FALSE(none.value->has_value());

  struct Case {
    std::function<int()> fn;
    std::string error;
  };
  // The second row has an empty message, so callers must look at ok and not at the error text to
  // recognise a failure.
  const Case cases[] = {
      {[]() -> int { throw std::runtime_error("terminal refused"); }, "terminal refused"},
      {[]() -> int { throw std::runtime_error(""); }, ""},
      {[] {
         std::this_thread::sleep_for(300ms);
         return 1;
       },
       "MT5 operation timed out"},
  };
  for (const auto& c : cases) {
    // The limit is 0.05 s: the two throwing functions end well within it, while the one that
    // sleeps for 300 ms exceeds it.
    auto r = run_mt5_with_timeout<int>(c.fn, 0.05);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
  }
  EXPECT_EQ(run_mt5_with_timeout<int>([] { return 5; }, 2).value, 5);
}

TEST(Workers, ShutdownStopsAndJoinsEveryTaskAndRefusesNewOnes) {
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(WorkerPool::instance().submit([&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      // Reached only after the stop request, so the exact count of 3 straight after shutdown shows
      // that the tasks were both told to stop and waited for.
      ++finished;
    }));
  WorkerPool::instance().shutdown();
  EXPECT_EQ(finished.load(), 3);
  EXPECT_EQ(WorkerPool::instance().running(), 0u);
  EXPECT_FALSE(WorkerPool::instance().submit([](std::stop_token) {}));
  // The pool is one object shared by the whole process; left closed, it would refuse the tasks of
  // tests that run later.
  WorkerPool::instance().reopen();
  EXPECT_TRUE(WorkerPool::instance().submit([](std::stop_token) {}));
}

// ---------------------------------------------------------------------------
// Images and the event-loop guard

TEST(Images, DevelopmentBuildFindsTheLogoInTheSourceTree) {
  auto logo = get_logo_path();
  ASSERT_TRUE(logo.has_value());
  EXPECT_EQ(*logo, app_base() / "app" / "gui" / "logo.png");
  // An image that cannot be read or decoded is null, so this checks the content and not just the
  // path.
  EXPECT_FALSE(QImage(QString::fromStdString(logo->string())).isNull());
}

TEST(Images, EmojiIconIsCentredOnATransparentSquare) {
  auto icon = create_emoji_icon(QStringLiteral("🌾"), 64);
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->size(), QSize(64, 64));
  // A corner must stay fully transparent, as the emoji is drawn in the middle of the square.
  EXPECT_EQ(qAlpha(icon->pixel(0, 0)), 0);
  // Counts the pixels with some opacity in the middle 32 by 32 area, 1024 in all; each comparison
  // adds 0 or 1.
  int inked = 0;
  for (int y = 16; y < 48; ++y)
    for (int x = 16; x < 48; ++x) inked += qAlpha(icon->pixel(x, y)) > 0;
  EXPECT_GT(inked, 100);
  EXPECT_FALSE(create_emoji_icon(QStringLiteral("🌾"), 0).has_value());
}

TEST(EventLoopGuard, AnExceptionFromATimerIsLoggedAndGoesNoFurther) {
  CapturedLog log;
  bool after = false;
  QTimer::singleShot(0, [] { throw std::runtime_error("boom in a timer"); });
  // Fires after the throwing timer, so it runs only if the event loop survived the exception.
  QTimer::singleShot(5, [&] { after = true; });
  ASSERT_TRUE(wait_until([&] { return after; }));
  EXPECT_NE(log.text().find("boom in a timer"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Prices with the digits the terminal quotes

// A broker whose names carry a suffix, and a gold symbol whose two digits
// its name does not tell.
TEST(PriceDigits, TheTerminalsDigitsByTheBrokersNameOrThePairsAndTheNamesGuessUntilItTells) {
  // Learnt digits outlive a single test, so they are cleared here and again at the end.
  forget_price_digits();
  auto broker = testsupport::make_test_broker(".m");
  testsupport::add_test_account(*broker, 7031001, "Digits-Pw-1");
  auto inner = std::make_shared<mt5::SimulatedTerminal>(broker);
  auto terminal = std::make_shared<OffGuiTerminal>(inner);

  EXPECT_EQ(price_text("XAUUSD", 2301.254), "2301.25400") << "the name's guess until the terminal tells";
  EXPECT_FALSE(learn_price_digits(*terminal, {"XAUUSD"})) << "a terminal that is not running is not started";
  // Checks the simulated terminal itself, to prove that the question did not start it.
  EXPECT_FALSE(inner->terminal_info());
  EXPECT_FALSE(known_price_digits("XAUUSD"));

  ASSERT_TRUE(inner->initialize({7031001, std::string("Digits-Pw-1"), std::string("Corvantis-Demo"), std::nullopt}));
  // The unknown name and the empty one must not keep the others from being learnt.
  EXPECT_TRUE(learn_price_digits(*terminal, {"XAUUSD.m", "XAUUSD", "USDJPY", "EURUSD", "FOOBAR", ""}));
  struct Case {
    const char* symbol;
    const char* shown;
  };
  // The same price, 2301.254, is shown with two digits as 2301.25, with three as 2301.254 and with
  // five as 2301.25400.
  const Case cases[] = {
      {"XAUUSD.m", "2301.25"},  // the broker's own name
      {"XAUUSD", "2301.25"},    // the pair: the broker's symbol of the same currencies
      {"USDJPY", "2301.254"},
      {"EURUSD", "2301.25400"},
      {"FOOBAR", "2301.25400"},  // unknown to the terminal: the name's guess
  };
  for (const auto& c : cases) EXPECT_EQ(price_text(c.symbol, 2301.254), c.shown) << c.symbol;
  // Showing a guess must not record it as known.
  EXPECT_FALSE(known_price_digits("FOOBAR"));

  // The count is taken before the second request, which must return false and leave it unchanged.
  const int lookups = terminal->symbol_lookups.load();
  EXPECT_FALSE(learn_price_digits(*terminal, {"XAUUSD", "USDJPY"}));
  EXPECT_EQ(terminal->symbol_lookups.load(), lookups) << "a known symbol is asked once per run";
  forget_price_digits();
}

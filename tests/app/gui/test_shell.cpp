// The main window: construction, navigation with lazy pages, toasts,
// account events, the start-up hook and shutdown.
#include <atomic>
#include <stdexcept>
#include <thread>

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>

#include "app/gui/shell/account_selector.h"
#include "app/gui/shell/app_page.h"
#include "app/gui/shell/corvantis_app.h"
#include "app/gui/shell/prompts.h"
#include "app/gui/pages/dashboard_page.h"
#include "app/gui/shell/utils.h"
#include "app/trading/engine/engine.h"
#include "app/trading/signals/imports.h"
#include "app/trading/accounts/multi_account_manager.h"
#include "platform/mt5/simulated_terminal.h"
#include "gui_test_support.h"

using namespace corvantis;
using namespace corvantis::gui;
using namespace corvantis::gui::testing;
using common::OrderedJson;

namespace {

// Every hook call of every recording page, in order: "Signals+" shown,
// "Signals-" hidden, "Signals*" built.
std::vector<std::string> g_events;
// How many of the next RecordingPage constructions throw. SetUp sets it back to 0, so a failure
// armed by one test does not reach the next.
int g_failures_left = 0;

// A page that writes its hook calls to g_events instead of showing content. It shares that list
// with RecordingDashboard, so a test sees the order of calls across pages and not just within one.
class RecordingPage : public AppPage {
 public:
  RecordingPage(const std::string& name, QWidget* parent, CorvantisApp* app) : AppPage(parent, app), name_(name) {
    // The count drops before the throw, so a failure is used up by the attempt it spoils: with 1,
    // the first construction throws and the second succeeds. The "*" event is written after this
    // check, so a failed construction leaves no trace in g_events.
    if (g_failures_left > 0) {
      --g_failures_left;
      throw std::runtime_error("page construction failed");
    }
    g_events.push_back(name_ + "*");
  }
  void on_shown() override { g_events.push_back(name_ + "+"); }
  void on_hidden() override { g_events.push_back(name_ + "-"); }
  void initial_load() override { g_events.push_back(name_ + " load"); }

 private:
  std::string name_;
};

// A dashboard that writes down what the window asks of it.
std::shared_ptr<trading::TradingEngine> g_engine;  // what the recording dashboard holds

// Overrides the calls the window makes on its dashboard and keeps them in `calls`, in order, with
// their arguments as text. The show and hide hooks go to g_events instead, to be compared with
// those of the other pages. Construction writes no event, so no "Dashboard*" appears in the
// expected lists.
class RecordingDashboard : public DashboardPage {
 public:
  RecordingDashboard(QWidget* parent, CorvantisApp* app) : DashboardPage(parent, app) {}
  // Null unless a test fills g_engine, so by default the window finds no engine behind the
  // dashboard.
  std::shared_ptr<trading::TradingEngine> trading_engine() const override { return g_engine; }
  bool trading = false;
  std::vector<std::string> calls;
  bool is_trading() const override { return trading; }
  // Clears the flag as well as recording the call, so is_trading() answers no from then on, as it
  // would after a real stop.
  void stop_trading(const std::string& reason) override {
    trading = false;
    calls.push_back("stop: " + reason);
  }
  void add_signal_log(const std::string& message, const std::string& type) override {
    calls.push_back("log[" + type + "]: " + message);
  }
  void handle_account_change(const std::string& event, const common::OrderedJson&) override {
    calls.push_back("account: " + event);
  }
  void set_connected(bool connected, const std::optional<common::OrderedJson>&) override {
    calls.push_back(connected ? "connected" : "disconnected");
  }
  void check_mt5_connection_status() override { calls.push_back("check"); }
  void set_connection_indicator(const QString& dot, const QString& text) override {
    calls.push_back("indicator: " + dot.toStdString() + " " + text.toStdString());
  }
  void set_current_mt5_login(const std::optional<std::string>& login) override {
    calls.push_back("login: " + login.value_or("none"));
  }
  void on_shown() override { g_events.push_back("Dashboard+"); }
  void on_hidden() override { g_events.push_back("Dashboard-"); }
};

// Gives each test a window whose Dashboard, Signals, Settings and Reports are recording pages.
// Page registrations, the worker pool, the prompt handlers and g_engine live outside the window,
// so SetUp and TearDown put them back around each test.
class Shell : public GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    g_events.clear();
    g_failures_left = 0;
    // Destroying a window shuts the shared pool down, so it is opened again before a test hands it
    // work.
    WorkerPool::instance().reopen();
    // The defaults go in first and the recording pages then replace four of them by name. In the
    // other order the defaults would take the names back and dash() would cast the wrong type.
    register_default_pages();
    for (const char* name : {"Signals", "Settings", "Reports"})
      register_page(name, [name](QWidget* p, CorvantisApp* a) { return new RecordingPage(name, p, a); });
    register_page("Dashboard", [](QWidget* p, CorvantisApp* a) { return new RecordingDashboard(p, a); });
    // Help links end up in `opened` instead of starting a browser. The returned flag is what the
    // window takes as success, so a test sets browser_opens to false to reach the clipboard path.
    CorvantisApp::set_url_opener([this](const QUrl& url) {
      opened.push_back(url.toString().toStdString());
      return browser_opens;
    });
  }
  void TearDown() override {
    // The window goes first, because it can still ask the dashboard for the engine and call the
    // prompt handlers while it is being destroyed. Then the fixture's handle on the engine is
    // dropped, and after it the shared engine.
    window.reset();
    set_prompt_handlers({});
    g_engine.reset();
    trading::reset_trading_engine();
    register_default_pages();
    for (const char* name : {"Signals", "Settings", "Reports"}) register_page(name, nullptr);
    WorkerPool::instance().reopen();
    GuiTest::TearDown();
  }
  // Builds the window under test and replaces an earlier one, so a test may call it in a loop. The
  // old window must be gone before the pool is reopened and the new one constructed: a plain
  // assignment would build the new window first and then destroy the old one, which would shut
  // down the pool the new window uses. Tests of the start-up hook pass a delay of 0 or more.
  CorvantisApp& make_window(int ready_delay_ms = -1) {
    CorvantisApp::Options options;
    options.ready_delay_ms = ready_delay_ms;
    options.api_url = "http://127.0.0.1:9";  // nothing listens there
    window.reset();  // an earlier window shuts the workers down as it goes
    WorkerPool::instance().reopen();
    window = std::make_unique<CorvantisApp>(options);
    return *window;
  }
  // The cast is unchecked and holds only while "Dashboard" is registered as RecordingDashboard. A
  // test that brings the default pages back must use window->dashboard() instead.
  RecordingDashboard& dash() { return *static_cast<RecordingDashboard*>(window->dashboard()); }
  // Names of the pages built so far, in the order they were first built.
  std::vector<std::string> frame_names() const {
    std::vector<std::string> out;
    for (const auto& [n, p] : window->frames) out.push_back(n);
    return out;
  }
  // Returns a list rather than one name, so that two buttons marked at once, or none, show up in a
  // comparison.
  std::vector<std::string> highlighted() const {
    std::vector<std::string> out;
    for (const auto& [n, b] : window->nav_buttons)
      if (b->property("selected").toBool()) out.push_back(n);
    return out;
  }
  // Finds the toasts by object name among the window's children. A toast that has expired drops
  // out once it is deleted, and callers take the last entry as the newest.
  std::vector<QWidget*> toasts() const {
    std::vector<QWidget*> out;
    for (QWidget* w : window->findChildren<QWidget*>(QStringLiteral("toast"))) out.push_back(w);
    return out;
  }

  std::unique_ptr<CorvantisApp> window;
  std::vector<std::string> opened;
  bool browser_opens = true;
};

}  // namespace

TEST_F(Shell, ConstructionBuildsOnlyTheDashboardShowsItAndHidesTheBadge) {
  CorvantisApp& w = make_window();
  EXPECT_EQ(w.windowTitle().toStdString(), "Corvantis Dad v3.2.0");
  EXPECT_EQ(w.size(), QSize(1100, 800));
  EXPECT_EQ(w.minimumSize(), QSize(900, 650));
  EXPECT_EQ(frame_names(), std::vector<std::string>{"Dashboard"});
  EXPECT_EQ(highlighted(), std::vector<std::string>{"Dashboard"});
  // Showing a page first hides the pages already built, the target included, and then shows the
  // target. That is why the very first page gets a hide before its show.
  EXPECT_EQ(g_events, (std::vector<std::string>{"Dashboard-", "Dashboard+"}));
  ASSERT_NE(w.signal_badge, nullptr);
  // isHidden() is used because the window itself is not shown here: isVisible() would be false for
  // the badge whether or not it had been hidden.
  EXPECT_TRUE(w.signal_badge->isHidden());
  EXPECT_EQ(w.signal_badge->text(), "0");
  std::vector<std::string> names;
  for (const auto& [n, b] : w.nav_buttons) names.push_back(n);
  // "Accounts" has a button like the others but no page behind it: it opens a dialog and leaves
  // the current page in place.
  EXPECT_EQ(names, (std::vector<std::string>{"Dashboard", "Signals", "Accounts", "Settings", "Reports"}));
  auto* logo = w.findChild<QLabel*>(QStringLiteral("sidebar_logo"));
  ASSERT_NE(logo, nullptr);
  EXPECT_FALSE(logo->pixmap().isNull()) << "the logo of the source tree is shown";
  EXPECT_NE(w.multi_account_manager, nullptr);
}

TEST_F(Shell, NavigationBuildsEachPageOnceInFirstVisitOrderAndTellsEveryPage) {
  CorvantisApp& w = make_window();
  g_events.clear();
  w.show_signals();
  w.show_reports();
  w.show_dashboard();
  EXPECT_EQ(frame_names(), (std::vector<std::string>{"Dashboard", "Signals", "Reports"}));
  // On a first visit the order is hide, build, show: Signals is built after "Dashboard-" and so
  // gets no "Signals-" of its own. The third visit builds nothing, so it is three hides and one
  // show.
  EXPECT_EQ(g_events, (std::vector<std::string>{"Dashboard-", "Signals*", "Signals+",  //
                                                "Dashboard-", "Signals-", "Reports*", "Reports+",
                                                "Dashboard-", "Signals-", "Reports-", "Dashboard+"}));
  g_events.clear();
  w.show_dashboard();
  // Asking for the page already on view runs the same sequence again. Page hooks must therefore
  // bear a hide without an earlier show, and a repeated show.
  EXPECT_EQ(g_events, (std::vector<std::string>{"Dashboard-", "Signals-", "Reports-", "Dashboard+"}));
  EXPECT_EQ(highlighted(), std::vector<std::string>{"Dashboard"});

  AppPage* signals = w.page("Signals");
  w.show_signals();
  EXPECT_EQ(w.page("Signals"), signals) << "a second visit shows the same page";
  EXPECT_EQ(w.main_frame->currentWidget(), signals);
}

TEST_F(Shell, AFailedPageIsRetriedAndAnUnknownNameShowsNothing) {
  CorvantisApp& w = make_window();
  g_failures_left = 1;
  EXPECT_THROW(w.show_settings(), std::runtime_error);
  EXPECT_EQ(w.page("Settings"), nullptr);
  // The button is marked before the page is built, so the mark stays on Settings although the
  // construction threw. The failed page is not stored, which is what lets the next visit try
  // again.
  EXPECT_EQ(highlighted(), std::vector<std::string>{"Settings"});
  EXPECT_FALSE(w.main_frame->currentWidget()->inherits("corvantis::gui::AppPage")) << "the content area is empty";
  w.show_settings();
  ASSERT_NE(w.page("Settings"), nullptr);
  EXPECT_EQ(w.main_frame->currentWidget(), w.page("Settings"));

  w.show_frame("Accounts");
  // show_frame() takes page names, and "Accounts" is not one, so no button is marked even though a
  // button has that label. The two frames left are Dashboard and the Settings page built on the
  // second try.
  EXPECT_TRUE(highlighted().empty());
  EXPECT_EQ(frame_names().size(), 2u);
  EXPECT_FALSE(w.main_frame->currentWidget()->inherits("corvantis::gui::AppPage"));
}

TEST_F(Shell, PagesWithoutAViewSayThatTheyAreNotBuilt) {
  // A null factory replaces the recording page from SetUp. The window then makes a page of its own
  // that holds the "not_built" label, so page() is still not null.
  register_page("Reports", nullptr);
  CorvantisApp& w = make_window();
  w.show_reports();
  ASSERT_NE(w.page("Reports"), nullptr);
  EXPECT_NE(w.page("Reports")->findChild<QLabel*>(QStringLiteral("not_built")), nullptr);
}

TEST_F(Shell, TheAccountsButtonOpensOneDialogAndLeavesThePageAlone) {
  CorvantisApp& w = make_window();
  w.show();
  for (const auto& [n, b] : w.nav_buttons)
    if (n == "Accounts") b->click();
  // Kept as a plain pointer for comparison: a second request while the dialog is open must return
  // this same object.
  QWidget* first = w.multi_account_dialog;
  ASSERT_NE(first, nullptr);
  w.show_multi_accounts();
  EXPECT_EQ(w.multi_account_dialog.data(), first);
  EXPECT_EQ(highlighted(), std::vector<std::string>{"Dashboard"});
  first->close();
  // Closing may delete the dialog or just hide it, and both count as closed. `first` may dangle
  // from here on, so it is not used again.
  ASSERT_TRUE(wait_until([&] { return w.multi_account_dialog.isNull() || !w.multi_account_dialog->isVisible(); }));
  w.show_multi_accounts();
  ASSERT_NE(w.multi_account_dialog, nullptr);
  EXPECT_TRUE(w.multi_account_dialog->isVisible());
}

TEST_F(Shell, HelpLinksOpenTheirTargets) {
  CorvantisApp& w = make_window();
  // The buttons are clicked in the order the window created them, so the expected list also fixes
  // the order of the links in the sidebar.
  for (QPushButton* b : w.findChildren<QPushButton*>())
    if (b->objectName().startsWith(QStringLiteral("link_"))) b->click();
  EXPECT_EQ(opened, (std::vector<std::string>{"https://corvantis.app/guide", "https://corvantis.app",
                                              "https://t.me/corvantis", "mailto:support@corvantis.app"}));
  // Joins the text of the newest toast's labels, so the checks do not depend on which label
  // carries the message. Gives an empty string when there is no toast.
  auto last_toast = [&] {
    const auto all = toasts();
    QString text;
    if (!all.empty())
      for (QLabel* l : all.back()->findChildren<QLabel*>()) text += l->text();
    return text.toStdString();
  };
  EXPECT_NE(last_toast().find("Opening support@corvantis.app"), std::string::npos) << last_toast();

  // No browser: the user is told, and the address is on the clipboard.
  browser_opens = false;
  for (QPushButton* b : w.findChildren<QPushButton*>())
    if (b->property("target").toString() == QLatin1String("https://corvantis.app/guide")) b->click();
  EXPECT_NE(last_toast().find("No browser could be opened. The address was copied: https://corvantis.app/guide"),
            std::string::npos)
      << last_toast();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "https://corvantis.app/guide");
}

TEST_F(Shell, AToastSitsAtTheBottomRightCornerAndGoesAfterThreeSeconds) {
  CorvantisApp& w = make_window();
  w.move(100, 50);
  w.show();
  w.show_notification(QStringLiteral("<b>not markup</b>"));
  w.show_notification(QStringLiteral("second"));
  auto shown = toasts();
  ASSERT_EQ(shown.size(), 2u);
  for (QWidget* t : shown) {
    // The window's right edge is at 100 + 1100 = 1200 and its bottom edge at 50 + 800 = 850. A 350
    // by 70 toast at (830, 750) thus keeps 20 pixels to the right and 30 below. Both toasts have
    // the same position, so the newer one covers the older.
    EXPECT_EQ(t->pos(), QPoint(830, 750));
    EXPECT_EQ(t->size(), QSize(350, 70));
    EXPECT_TRUE(t->windowFlags() & Qt::FramelessWindowHint);
  }
  auto* text = shown[0]->findChild<QLabel*>(QStringLiteral("toast_text"));
  // Plain text keeps the "<b>" of the message as characters. With Qt's automatic format it would
  // be taken as markup.
  EXPECT_EQ(text->textFormat(), Qt::PlainText);
  auto* life = shown[0]->findChild<QTimer*>(QStringLiteral("toast_life"));
  ASSERT_NE(life, nullptr);
  EXPECT_EQ(life->interval(), 3000);
  EXPECT_TRUE(life->isActive());
  // Restarting the timer with 0 ms lets the first toast expire at the next turn of the event loop.
  // The second keeps its three seconds, so one toast is left.
  life->start(0);
  ASSERT_TRUE(wait_until([&] { return toasts().size() == 1; }));
}

TEST_F(Shell, AccountEventsDriveTheDashboardAndTellTheUser) {
  struct Case {
    std::string event;
    std::string data;
    bool trading;
    std::vector<std::string> calls;
    std::string toast;
  };
  // With trading on, "cleared" and "changed" stop the bot and log before they report the
  // disconnection. "changed" names the login from new_login and falls back to login when that is
  // empty, as in the 333 row. "saved" touches neither the bot nor the connection, and shows no
  // toast without a login. The last row is an event the window does not handle: nothing happens,
  // even while trading.
  const Case cases[] = {
      {"logout", "{}", false,
       {"disconnected", "account: disconnected", "indicator: gray MT5: Not configured", "login: none"},
       "🔓 MT5 account logged out"},
      {"cleared", "{}", true,
       {"stop: MT5 account logged out", "log[warning]: 🔌 MT5 account disconnected", "disconnected",
        "account: disconnected", "indicator: gray MT5: Not configured", "login: none"},
       "🔓 MT5 account logged out"},
      {"changed", R"({"old_login": 111, "new_login": 222})", true,
       {"stop: Account changed from 111 to 222", "log[warning]: 🔄 Account switched: 111 → 222", "disconnected",
        "account: changed", "check"},
       "🔄 Account changed to 222"},
      {"changed", R"({"new_login": "", "login": 333})", false, {"disconnected", "account: changed", "check"},
       "🔄 Account changed to 333"},
      {"saved", R"({"login": 5012345})", false, {"account: updated", "check"}, "✅ MT5 account 5012345 configured"},
      {"saved", "{}", false, {"account: updated", "check"}, ""},
      {"disconnected", R"({"login": 1})", true, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event + " " + c.data);
    // A new window for each row starts with no recorded calls and no toasts, so the exact
    // comparisons below see one event's effects.
    CorvantisApp& w = make_window();
    // Set to true first, so that the false expected further down can only come from the handler.
    w.mt5_connected = true;
    dash().trading = c.trading;
    w.handle_mt5_account_change(c.event, common::OrderedJson::parse(c.data));
    pump(600);  // the connection check comes 500 ms later
    EXPECT_EQ(dash().calls, c.calls);
    auto shown = toasts();
    if (c.toast.empty()) {
      EXPECT_TRUE(shown.empty());
    } else {
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_EQ(shown[0]->findChild<QLabel*>(QStringLiteral("toast_text"))->text().toStdString(), c.toast);
    }
    if (c.event != "saved" && c.event != "disconnected") {
      EXPECT_FALSE(w.mt5_connected);
    }
  }
}

TEST_F(Shell, AccountInformationWithoutASelectorAndAccountChangeLogLine) {
  save_config(AppConfig::parse(R"({"trading": {"max_positions": 3}})"));
  CorvantisApp& w = make_window();
  // The recording dashboard offers no account to choose, so the window answers with account 1 and
  // a default name, and takes account_config from the "trading" section of the saved file.
  EXPECT_EQ(w.get_current_account_info(),
            common::OrderedJson::parse(
                R"({"account_id": 1, "account_name": "Default Account", "account_config": {"max_positions": 3}})"));
  CapturedLog log;
  // The event carries no account name, which is why the log line says "Unknown".
  w._on_account_changed(common::OrderedJson{{"account_id", 5}});
  EXPECT_NE(log.text().find("[UI] Account changed: Unknown (ID 5)"), std::string::npos);
}

TEST_F(Shell, TheDashboardSelectorListsTheRegisteredAccountsAndAnswersForTheWindow) {
  register_default_pages();  // the dashboard that has an account selector
  OrderedJson registry = OrderedJson::object();
  for (auto [id, number] : {std::pair{"ACC_001", 5012345}, std::pair{"ACC_002", 5012346}}) {
    trading::AccountConfig r;
    r.account_id = id;
    r.account_number = number;
    r.broker_name = "Demo Broker";
    r.server_name = "Demo-1";
    r.username = "trader";
    r.initial_equity = 1000;
    r.complete();
    registry[id] = r.to_json();
  }
  // The registry and the configuration must be on disk before the window is built, since the
  // selector is checked right after construction with no reload in between.
  common::write_json_atomic(CONFIG_DIR() / "accounts" / "account_registry.json", registry);
  save_config(AppConfig::parse(R"({"trading": {"max_positions": 3}})"));

  CorvantisApp& w = make_window();
  AccountSelectorFrame* selector = w.dashboard()->account_selector();
  ASSERT_NE(selector, nullptr);
  // The window is not shown, so isVisible() would be false here. isVisibleTo() asks whether the
  // selector would appear if the window did.
  EXPECT_TRUE(selector->isVisibleTo(&w));
  EXPECT_EQ(selector->mode, "multi_account");
  auto info = w.get_current_account_info();
  // The window reports the broker's account number of the first entry, not its registry key
  // "ACC_001".
  EXPECT_EQ(info["account_id"], 5012345);
  EXPECT_EQ(info["account_name"], "Demo Broker #5012345");
  EXPECT_EQ(info["account_config"]["max_positions"], 3);

  // Hands over a configuration that is not written to the file. The 7 therefore comes from the
  // selector's updated copy, while the file still says 3.
  w.update_account_selector(AppConfig::parse(R"({"trading": {"max_positions": 7}})"));
  EXPECT_EQ(w.get_current_account_info()["account_config"]["max_positions"], 7);
}

TEST_F(Shell, StartUpHookLoadsABuiltSignalsPage) {
  // The 50 ms run in the event loop, which does not turn until wait_until(). The Signals page thus
  // exists when the hook fires, and the hook loads a page that is already built.
  CorvantisApp& w = make_window(50);
  w.show_signals();
  ASSERT_TRUE(wait_until([] {
    return std::find(g_events.begin(), g_events.end(), "Signals load") != g_events.end();
  }));
}

TEST_F(Shell, ThreadSafeCallRunsOnTheGuiThreadAndIsDroppedOnceTheWindowIsGone) {
  CorvantisApp& w = make_window();
  std::atomic<bool> ran{false};
  const auto gui_thread = std::this_thread::get_id();
  // The call is queued from another thread, and join() blocks the GUI thread, so it cannot run
  // there before wait_until() turns the event loop. The lambda stores the result of the thread
  // comparison, so running on the wrong thread leaves `ran` false and the wait fails.
  std::thread other([&] { w.thread_safe_call([&] { ran = std::this_thread::get_id() == gui_thread; }); });
  other.join();
  ASSERT_TRUE(wait_until([&] { return ran.load(); }));

  bool late = false;
  std::thread again([&] { w.thread_safe_call([&] { late = true; }); });
  again.join();
  // The second call is already queued but not yet run when the window goes. pump() then gives the
  // event loop the chance to run it, and `late` stays false only if it was dropped with the
  // window.
  window.reset();
  pump(30);
  EXPECT_FALSE(late);
}

TEST_F(Shell, ClosingTheWindowStopsPagesAndJoinsEveryWorker) {
  CorvantisApp& w = make_window();
  std::atomic<bool> stopped{false};
  // A worker that ends only when its stop token is set. It writes to a local of this test, which
  // holds because close() has joined it by the time it returns.
  WorkerPool::instance().submit([&](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stopped = true;
  });
  w.show();
  w.close();
  EXPECT_TRUE(w.is_shut_down());
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(WorkerPool::instance().running(), 0u);
}

TEST_F(Shell, ClosingEndsWithinASecondWhateverABackgroundCallWaitsOn) {
  CorvantisApp& w = make_window();
  // A call that cannot be cut short: it ignores its stop token, as a keyring
  // waiting for its password or a server that never answers does.
  auto release = std::make_shared<std::atomic<bool>>(false);
  // Both flags are shared and captured by value because the pool gives this task up while it still
  // runs. It may outlive the close, and even the test body if an assertion ends the test early.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  WorkerPool::instance().submit([release, finished](std::stop_token) {
    // A limit of its own lets the thread end even when the test fails before it sets `release`.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!*release && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    *finished = true;
  });
  // The pool is shared by the whole process and its count may already be above zero, so the test
  // compares the difference.
  const std::size_t abandoned_before = WorkerPool::instance().abandoned();
  CapturedLog log;
  w.show();
  const auto asked = std::chrono::steady_clock::now();
  w.close();
  // The wait for workers is 1.0 s, as the log line below says. Six seconds leave time for the rest
  // of the close and are still far below the task's 30, so a close that waited for the task would
  // fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(6));
  EXPECT_TRUE(w.is_shut_down());
  EXPECT_FALSE(finished->load());
  EXPECT_EQ(WorkerPool::instance().abandoned(), abandoned_before + 1);
  EXPECT_NE(log.text().find("1 background task(s) still waiting after 1.0 s; not waiting for them any longer"),
            std::string::npos)
      << log.text();
  *release = true;
  // Waits for the abandoned thread to finish its work, so that it does not run on into the next
  // test.
  EXPECT_TRUE(wait_until([&] { return finished->load(); }));
}

TEST_F(Shell, TheStartUpHookHandsTheBotSessionToTheEngineAndStartsItsClientOffTheGuiThread) {
  save_config(AppConfig::parse(R"({"telegram": {"user_id": 4242, "chat_id": "9"}})"));
  // Must come before make_window(): the hook runs with a delay of 0 and reaches the engine through
  // the recording dashboard, which hands out g_engine.
  g_engine = trading::get_trading_engine();
  // One key the hook must leave alone and one it must overwrite. The number 4242 from the file
  // replaces "old" and arrives as text.
  g_engine->settings()->merge(nlohmann::json{{"symbols", {"EURUSD"}}, {"telegram_user_id", "old"}});
  CapturedLog log;
  CorvantisApp& w = make_window(0);
  // The client is started on a worker, so its outcome is seen in the log and may take a while. By
  // the time that line is there, the settings have been merged and can be read.
  ASSERT_TRUE(wait_until([&] { return log.text().find("Helvo Bot client") != std::string::npos; }, 15000));
  const nlohmann::json settings = g_engine->settings()->snapshot();
  EXPECT_TRUE(settings["account_key"].is_null()) << "no key: the engine refuses to start the client";
  EXPECT_EQ(settings["api_server_url"], API_URL);
  EXPECT_EQ(settings["telegram_user_id"], "4242");
  EXPECT_FALSE(settings["hardware_id"].get<std::string>().empty());
  EXPECT_EQ(settings["symbols"], nlohmann::json({"EURUSD"})) << "other keys stay";
  EXPECT_NE(log.text().find("[WARN] Helvo Bot client did not start"), std::string::npos);

  w.linked_telegram_id = "";
  // A linked id wins over the one in the file, but only when it is not empty: "" gives 4242 from
  // the file, "777" gives 777.
  EXPECT_EQ(w.bot_session_settings()["telegram_user_id"], "4242") << "an empty linked id does not count";
  w.linked_telegram_id = "777";
  w.account_key = "KEY-1";
  EXPECT_EQ(w.bot_session_settings()["telegram_user_id"], "777");
  EXPECT_EQ(w.bot_session_settings()["account_key"], "KEY-1");
}

TEST_F(Shell, ClosingWhileTheEngineTradesAsksThenStopsItOffTheGuiThreadAndClosesWhenItHasStopped) {
  mt5::SimulatorOptions options;
  options.use_secret_store = false;
  options.write_behind = false;
  auto broker = std::make_shared<mt5::SimulatedBroker>(options);
  mt5::AccountSpec spec;
  spec.login = 7005001;
  spec.password = "Shell-Test-Pw-1";
  spec.name = "Shell Test";
  spec.balance = 10000.0;
  ASSERT_EQ(broker->add_account(spec), spec.login);
  // The terminal and the imports are set before the engine is made and started, so its login with
  // the settings below goes to the simulated broker.
  mt5::set_terminal(std::make_shared<mt5::SimulatedTerminal>(broker));
  trading::set_imports_for_testing(trading::ImportsResult{});

  trading::EngineArgs args;
  args.settings = common::make_settings(nlohmann::json{
      {"mt5_login", spec.login}, {"mt5_password", spec.password}, {"mt5_server", "Corvantis-Demo"}});
  g_engine = trading::get_trading_engine(args);
  // Where the engine's stop ran: its "stopped" status comes from that thread.
  auto stopped = std::make_shared<std::atomic<int>>(0);  // 1: on a worker, 2: on the GUI thread
  g_engine->set_on_status_change([stopped](const trading::StatusUpdate& update) {
    if (update.status == "stopped") *stopped = QThread::currentThread() == QCoreApplication::instance()->thread() ? 2 : 1;
  });
  std::vector<std::string> asked;
  bool yes = false;
  PromptHandlers prompts;
  // Answers inside the call, so the answer is known before close() returns. `yes` is captured by
  // reference, and changing it later changes the answer without installing new handlers.
  prompts.ask_yes_no = [&](QWidget*, const QString&, const QString& text, std::function<void(bool)> answer) {
    asked.push_back(text.toStdString());
    answer(yes);
  };
  set_prompt_handlers(prompts);
  CorvantisApp& w = make_window();
  g_engine->start();
  // Waits for the flag and the thread, as the checks after the stop look at both. The dashboard's
  // own trading flag stays false here, so the question on closing comes from the running engine.
  ASSERT_TRUE(wait_until([&] { return g_engine->is_running() && g_engine->trading_thread_alive(); }, 20000));
  w.show();

  // No: the window stays and the bot trades on.
  w.close();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].find("The bot is trading"), std::string::npos) << asked[0];
  EXPECT_TRUE(w.isVisible());
  EXPECT_FALSE(w.is_shut_down());
  EXPECT_TRUE(g_engine->is_running());
  EXPECT_EQ(*stopped, 0);

  // Yes: the window stays up and says what it waits for while the engine
  // stops on a worker; a second close meanwhile asks nothing more.
  yes = true;
  w.close();
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_TRUE(w.isVisible());
  EXPECT_FALSE(w.is_shut_down());
  auto* notice = w.findChild<QLabel*>(QStringLiteral("closing_notice"));
  ASSERT_NE(notice, nullptr);
  EXPECT_TRUE(notice->isVisible());
  EXPECT_FALSE(w.centralWidget()->isEnabled()) << "nothing can start the bot again meanwhile";
  w.close();
  EXPECT_EQ(asked.size(), 2u);
  // The stop finishes on a worker and the window then closes from the event loop, which
  // wait_until() keeps turning. Waiting here without events would not get that far.
  ASSERT_TRUE(wait_until([&] { return w.is_shut_down(); }, 20000));
  EXPECT_EQ(*stopped, 1) << "the engine stopped on a worker, never on the GUI thread";
  EXPECT_FALSE(w.isVisible());
  EXPECT_FALSE(g_engine->is_running());
  EXPECT_FALSE(g_engine->trading_thread_alive());
  EXPECT_EQ(WorkerPool::instance().running(), 0u);

  // The callback is removed and the engine released before the terminal and the imports it works
  // with are put back.
  g_engine->set_on_status_change(nullptr);
  g_engine.reset();
  trading::reset_trading_engine();
  mt5::reset_terminal();
  trading::reset_imports();
}

TEST_F(Shell, AStopSignalClosesWithoutAskingButStopsTheBotFirst) {
  int asked = 0;
  PromptHandlers prompts;
  // Counts the question but gives no answer, so a close that did ask would be left waiting and not
  // shut down.
  prompts.ask_yes_no = [&](QWidget*, const QString&, const QString&, std::function<void(bool)>) { ++asked; };
  set_prompt_handlers(prompts);
  CorvantisApp& w = make_window();
  w.show();
  // No engine is set, so the bot counts as trading through the dashboard's flag alone, and the
  // stop goes to the dashboard's stop_trading(). It is recorded by the time close_without_asking()
  // returns, while the shutdown itself may follow later.
  dash().trading = true;
  w.close_without_asking();
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(dash().calls, (std::vector<std::string>{"stop: Bot stopped: Corvantis is closing"}));
  ASSERT_TRUE(wait_until([&] { return w.is_shut_down(); }));
  EXPECT_FALSE(w.isVisible());
}

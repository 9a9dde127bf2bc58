// The Signals page: the signal service's address and its four requests
// against a local server, the display rules, the cards updated in place,
// the demo data on failures, the refresh cycle, the CSV export read back,
// and the manual trade dialog's refusals.
#include <atomic>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QLayout>
#include <QStackedWidget>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTimer>

#include "app/common/pytext.h"
#include "app/gui/shell/corvantis_app.h"
#include "app/gui/pages/dashboard.h"
#include "app/gui/dialogs/manual_trade_dialog.h"
#include "app/gui/model/remote_signals.h"
#include "app/gui/shell/prompts.h"
#include "app/gui/pages/signals_dashboard.h"
#include "app/gui/shell/utils.h"
#include "app/gui/shell/view_kit.h"
#include "app/trading/engine/engine.h"
#include "app/trading/signals/imports.h"
#include "gui_test_support.h"
#include "off_gui_terminal.h"
#include "platform/http/http_client.h"
#include "support/local_http_server.h"
#include "support/simulated_broker.h"

using namespace corvantis;
using namespace corvantis::gui;
using namespace corvantis::gui::testing;
using common::OrderedJson;
using testsupport::LocalHttpServer;

namespace {

OrderedJson signal(const std::string& symbol, const std::string& action, double entry, double confidence,
                   OrderedJson regime = "Trending Up") {
  return OrderedJson{{"symbol", symbol},       {"action", action},
                     {"entry", entry},         {"stop_loss", entry - 0.002},
                     {"take_profit", entry + 0.003}, {"confidence", confidence},
                     {"quality_score", "A"},   {"regime", regime},
                     {"timestamp", "2024-05-01T14:32:10Z"}};
}

// A signal service whose four replies the test sets.
struct Service {
  // The handlers read these replies anew at each request, so a test changes the next fetch by
  // assigning a field. The fields have no lock: assign them while no fetch is running.
  OrderedJson signals = OrderedJson::array();
  OrderedJson outlook = {{"session", "London"}, {"high_quality_signals", 2}, {"overall_bias", "BEARISH"},
                         {"service_mode", "live"}, {"ml_available", false}};
  OrderedJson bias = OrderedJson::array();
  OrderedJson history = {{"signals", OrderedJson::array()}};
  int signals_status = 200;
  std::string signals_body_override;  // sent as is when set
  // Atomic because the bias handler reads it on a server thread while the test may write it on its
  // own.
  std::atomic<bool> hold_bias = false;
  // Last, so that it stops (and its handlers end) before the replies above go.
  LocalHttpServer server;

  Service() {
    // The handlers keep a pointer to this object, so a Service has to stay where it was built for
    // as long as its server runs.
    server.on("GET", "/api/signals", [this](const auto&, httplib::Response& res) {
      res.status = signals_status;
      // The override goes out byte for byte, which lets a test send a body that is not JSON at
      // all. An empty override means none is set, so an empty body cannot be sent this way.
      res.set_content(signals_body_override.empty() ? signals.dump() : signals_body_override, "application/json");
    });
    server.on("GET", "/api/signals/outlook", [this](const auto&, httplib::Response& res) {
      res.set_content(outlook.dump(), "application/json");
    });
    server.on("GET", "/api/signals/bias", [this](const auto&, httplib::Response& res) {
      // Leaves the third request unanswered until the test calls release(). The fetch then sits
      // between its second and fourth requests, or runs into its time limit.
      if (hold_bias) server.hold();
      res.set_content(bias.dump(), "application/json");
    });
    server.on("GET", "/api/signals/history", [this](const auto&, httplib::Response& res) {
      res.set_content(history.dump(), "application/json");
    });
  }
};

// Reads back one CSV line as a spreadsheet would (quoted fields, "" inside).
std::vector<std::string> csv_fields(const std::string& line) {
  // Starts with one empty field, so a line always gives one field more than it has commas outside
  // quotes. For example a,"b,c" gives the two fields a and b,c.
  std::vector<std::string> out(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      // Inside quotes a doubled quote stands for one quote character. The second one is skipped
      // here, or the next round would take it for the end of the field: "x""y" reads as x"y.
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        out.back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        out.back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      // A field is opened at the comma, not at its first character, so a line ending in a comma
      // still has an empty last field. The record without a regime relies on this for its ninth
      // field.
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

// Splits at each CR LF without regard to quotes, so it suits only texts whose fields hold no line
// break, as in these tests. A text that ends in CR LF gives no extra empty line, because the loop
// stops when start reaches the size.
std::vector<std::string> csv_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find("\r\n", start);
    // When no further CR LF is found, end is npos and the length is far too large; substr cuts it
    // to what is left, so an unfinished last line is kept whole.
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return lines;
}

// ---------------------------------------------------------------------------
// Pure rules

TEST(SignalRules, TheBaseUrlComesFromTheConfigurationThenTheEnvironmentThenTheServer) {
  const std::string api = "https://accounts.example";  // the account server's address
  EXPECT_EQ(model::signal_service_base_url(OrderedJson{{"signal_api_url", ""}}, "https://env", api), "")
      << "a present key wins even when empty";
  EXPECT_EQ(model::signal_service_base_url(OrderedJson{{"signal_api_url", "https://cfg"}}, "https://env", api),
            "https://cfg");
  // The second argument follows std::getenv: "" is a variable set to nothing and nullptr is a
  // variable that is not set. Only the second lets the account server's address through.
  EXPECT_EQ(model::signal_service_base_url(OrderedJson::object(), "", api), "") << "a set variable wins even when empty";
  EXPECT_EQ(model::signal_service_base_url(OrderedJson::object(), "https://env", api), "https://env");
  EXPECT_EQ(model::signal_service_base_url(OrderedJson::object(), nullptr, api), api);
}

TEST(SignalRules, DisplayRulesOfCardsBiasAndHistory) {
  struct Conf {
    double in;
    const char* shown;
  };
  // Values up to 1 are taken as fractions and multiplied by 100, larger ones as percentages
  // already: 0.8 gives 80, 1.0 gives 100, 85 stays 85. So 1.2 is 1.2 percent and shows as 1, not
  // 120. A negative value shows as 0.
  for (const Conf& c : {Conf{0.8, "80"}, Conf{1.0, "100"}, Conf{85, "85"}, Conf{1.2, "1"}, Conf{-0.3, "0"}, Conf{0, "0"}})
    EXPECT_EQ(common::format_fixed(model::confidence_percent(c.in), 0), c.shown) << c.in;

  // A regime may come as a record or as plain text. In a record "regime" goes before "name"; an
  // empty record, an empty text and null all end as Unknown.
  EXPECT_EQ(model::regime_text(OrderedJson{{"regime", "Trend"}, {"name", "N"}}), "Trend");
  EXPECT_EQ(model::regime_text(OrderedJson{{"name", "Range"}}), "Range");
  EXPECT_EQ(model::regime_text(OrderedJson::object()), "Unknown");
  EXPECT_EQ(model::regime_text(""), "Unknown");
  EXPECT_EQ(model::regime_text(nullptr), "Unknown");
  EXPECT_EQ(model::regime_text("Ranging"), "Ranging");

  struct Time {
    OrderedJson ts;
    const char* shown;
  };
  // The hour and minute are shown as written, with no change of time zone: 14:32 stays 14:32 with
  // +02:00 and with -05:30. A date alone counts as midnight. Text that is no valid time, such as
  // one with month 13, is cut to its first ten characters, and the number shows its first five
  // digits.
  for (const Time& t : {Time{"2024-05-01T14:32:10Z", "14:32"}, Time{"2024-05-01T14:32:10+02:00", "14:32"},
                        Time{"2024-05-01T14:32:10.123456-05:30", "14:32"}, Time{"2024-05-01", "00:00"},
                        Time{"2024-05-01 09:05", "09:05"}, Time{"not-a-date-at-all", "not-a-date"},
                        Time{"2024-13-01T10:00:00", "2024-13-01"}, Time{1714574000, "17145"}})
    EXPECT_EQ(model::history_time_text(t.ts), t.shown) << t.ts.dump();

  EXPECT_EQ(model::grade_color("A+"), "#22C55E");
  EXPECT_EQ(model::grade_color("B"), "#FCD34D");
  EXPECT_EQ(model::grade_color("D"), "#F59E0B");
  EXPECT_EQ(model::bias_line(OrderedJson{{"bias", "BULLISH"}, {"strength", 0.72}}), "BULLISH (72%)");
  // An empty record falls back to NEUTRAL and a strength of one half, hence 50%.
  EXPECT_EQ(model::bias_line(OrderedJson::object()), "NEUTRAL (50%)");
  EXPECT_EQ(model::bias_style("bullish").icon, "➖") << "case-sensitive";
  EXPECT_EQ(model::overall_bias_color("NEUTRAL"), "white");
  // The mode comes from the outlook in upper case, or UNKNOWN when it is missing. Whether machine
  // learning is live is a separate argument, not read from the record.
  EXPECT_EQ(model::service_status_text(OrderedJson{{"service_mode", "live"}}, true), "⚡ Service: LIVE | ML: ✅ Live");
  EXPECT_EQ(model::service_status_text(OrderedJson::object(), false), "⚡ Service: UNKNOWN | ML: Demo");
}

TEST(SignalRules, DemoDataStaysWithinItsRules) {
  EXPECT_EQ(model::demo_grade(0.78), "A+");
  EXPECT_EQ(model::demo_grade(0.70), "A");
  EXPECT_EQ(model::demo_grade(0.65), "B+");
  // The lower limit belongs to the better grade: 0.65 is still B+, and a value just under it drops
  // to B.
  EXPECT_EQ(model::demo_grade(0.6499), "B");
  std::set<std::size_t> counts;
  // Fixed seeds make every run the same, and sixty of them are enough for each list length from 2
  // to 4 to turn up, which the check after the loop demands.
  for (std::uint64_t seed = 1; seed <= 60; ++seed) {
    std::mt19937_64 rng(seed);
    const model::SignalServiceReply demo = model::make_demo_data(rng);
    counts.insert(demo.signals.size());
    ASSERT_GE(demo.signals.size(), 2u);
    ASSERT_LE(demo.signals.size(), 4u);
    std::set<std::string> pairs;
    int high = 0;
    for (const auto& s : demo.signals) {
      const std::string pair = s["symbol"];
      pairs.insert(pair);
      // Distances are compared in pips, and a pip is a hundred times larger on yen pairs: 0.30 on
      // USDJPY and 0.0030 on EURUSD are both 30 pips.
      const double pip = pair.find("JPY") != std::string::npos ? 0.01 : 0.0001;
      const double entry = s["entry"], sl = s["stop_loss"], tp = s["take_profit"];
      // The subtraction is turned round for a sell, so risk and reward come out positive only when
      // the stop and the target lie on the proper sides of the entry. A stop on the wrong side
      // would give a negative risk and fail the lower bound.
      const double risk = (s["action"] == "BUY" ? entry - sl : sl - entry) / pip;
      const double reward = (s["action"] == "BUY" ? tp - entry : entry - tp) / pip;
      // The small margin absorbs rounding: a distance meant to be exactly 20 pips may come out a
      // hair under 20 after the subtraction and division.
      EXPECT_GE(risk, 20 - 1e-6);
      EXPECT_LE(risk, 40 + 1e-6);
      EXPECT_GE(reward, 30 - 1e-6);
      EXPECT_LE(reward, 60 + 1e-6);
      const double c = s["confidence"];
      EXPECT_GE(c, 0.6);
      EXPECT_LE(c, 0.82);
      EXPECT_EQ(s["quality_score"], model::demo_grade(c));
      // Adds 1 for a grade of A+ or A. The outlook has to state this same number, so the summary
      // agrees with the cards beside it.
      high += s["quality_score"] == "A+" || s["quality_score"] == "A";
      EXPECT_FALSE(s.contains("timestamp"));
    }
    EXPECT_EQ(pairs.size(), demo.signals.size()) << "distinct pairs";
    EXPECT_EQ(demo.outlook["high_quality_signals"], high);
    EXPECT_EQ(demo.outlook["service_mode"], "demo");
    ASSERT_EQ(demo.bias.size(), 7u);
    // The demo history repeats the demo signals themselves, so no second set of invented records
    // appears on the page.
    EXPECT_EQ(demo.history["signals"], demo.signals);
  }
  EXPECT_EQ(counts, (std::set<std::size_t>{2, 3, 4}));
}

TEST(SignalRules, CsvQuotesFieldsAndNeutralisesFormulas) {
  OrderedJson signals = OrderedJson::array();
  // The regime is a record whose name holds a comma. Written without quotes it would split in two
  // and give the line ten fields instead of nine.
  signals.push_back(signal("EURUSD", "BUY", 1.0851, 0.78, OrderedJson{{"regime", "Trend, strong"}}));
  // This symbol starts with = and holds quote marks, so one field needs both rules at once: an
  // apostrophe in front, and quoting that csv_fields can undo.
  OrderedJson hostile = signal("=HYPERLINK(\"x\")", "SELL", 150, 85);
  hostile.erase("regime");
  hostile.erase("timestamp");
  // signal() stores these as floating-point values, so the integers are put in afterwards.
  hostile["entry"] = 150;  // integers as the service sends them
  hostile["confidence"] = 85;
  hostile["quality_score"] = "@SUM(A1)";
  signals.push_back(hostile);
  const std::vector<std::string> lines = csv_lines(model::signals_csv(signals));
  // A stop here rather than a plain check, because the lines are indexed below and a missing one
  // would be read out of bounds.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "timestamp,symbol,action,entry,stop_loss,take_profit,confidence,quality,regime");
  const auto first = csv_fields(lines[1]);
  ASSERT_EQ(first.size(), 9u);
  EXPECT_EQ(first[0], "2024-05-01T14:32:10Z");
  EXPECT_EQ(first[3], "1.0851");
  EXPECT_EQ(first[8], "Trend, strong") << "a regime record is written as its name, quoted";
  const auto second = csv_fields(lines[2]);
  ASSERT_EQ(second.size(), 9u);
  // A missing timestamp or regime leaves an empty cell; the line keeps its nine columns, so the
  // later values do not slide to the left.
  EXPECT_EQ(second[0], "");
  EXPECT_EQ(second[1], "'=HYPERLINK(\"x\")");
  EXPECT_EQ(second[3], "150") << "an integer keeps no decimals";
  EXPECT_EQ(second[6], "85");
  EXPECT_EQ(second[7], "'@SUM(A1)");
  EXPECT_EQ(second[8], "");
}

// ---------------------------------------------------------------------------
// The four requests

TEST(SignalService, FourRequestsInOrderWithTheKeyOnlyWhenThereIsOne) {
  Service s;
  s.signals.push_back(signal("EURUSD", "BUY", 1.1, 0.7));
  s.signals.push_back(42);  // not a record: dropped
  s.outlook = OrderedJson{{"session", "Tokyo"}};
  auto http = http::make_curl_client();
  // The fetch blocks until all four requests are done, so the server's list is complete on the
  // next line.
  const auto reply = model::fetch_signal_service(*http, s.server.base_url(), "key-123", std::chrono::seconds(5));
  const auto requests = s.server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].path, "/api/signals");
  EXPECT_EQ(requests[1].path, "/api/signals/outlook");
  EXPECT_EQ(requests[2].path, "/api/signals/bias");
  // target includes the query string, so this also checks that a history of 24 hours is asked for.
  EXPECT_EQ(requests[3].target, "/api/signals/history?hours=24");
  for (const auto& r : requests) EXPECT_EQ(r.header(model::ACCOUNT_KEY_HEADER), "key-123");
  EXPECT_EQ(reply.signals.size(), 1u);
  EXPECT_EQ(reply.outlook["session"], "Tokyo");

  // Forgets the requests recorded so far; the key sent with the first fetch would otherwise fail
  // the loop below.
  s.server.clear();
  // The handler still sends a list with a good record in it, so an empty result shows that the
  // status decides, not the body.
  s.signals_status = 404;
  const auto anonymous = model::fetch_signal_service(*http, s.server.base_url(), "", std::chrono::seconds(5));
  for (const auto& r : s.server.requests()) EXPECT_FALSE(r.has_header(model::ACCOUNT_KEY_HEADER));
  EXPECT_TRUE(anonymous.signals.empty()) << "a refused request keeps its empty value";
  EXPECT_EQ(anonymous.outlook["session"], "Tokyo") << "the others go on";

  // A base URL ending in "/" is joined as plain text: "//api/..." is no path
  // of the service, so every request is refused and keeps its empty value.
  s.server.clear();
  s.signals_status = 200;
  const auto doubled = model::fetch_signal_service(*http, s.server.base_url() + "/", "", std::chrono::seconds(5));
  EXPECT_TRUE(s.server.requests().empty());
  EXPECT_TRUE(doubled.signals.empty());
  EXPECT_TRUE(doubled.outlook.empty());
}

// Every text of the replies may be shown on the page: the key the service
// was asked with shows in none, whole, percent-encoded or in part.
TEST(SignalService, NoTextOfTheRepliesTellsTheKey) {
  Service s;
  const std::string key = "KEY-signals-0123456789";
  // The key is hidden in three forms. The whole key and its percent-encoded form, where %2D is the
  // hyphen, keep their first four letters and become KEY-****. The outlook below carries only the
  // key's first 17 characters, and such a part becomes **** with nothing left of it.
  s.signals.push_back(signal("EURUSD", "BUY", 1.1, 0.7, "echo " + key));
  s.outlook = OrderedJson{{"session", "London " + key}, {"overall_bias", "KEY-signals-01234"}};
  s.history = {{"signals", OrderedJson::array({signal("GBPUSD", "SELL", 1.2, 0.6, "KEY%2Dsignals%2D0123456789")})}};
  auto http = http::make_curl_client();
  const auto reply = model::fetch_signal_service(*http, s.server.base_url(), key, std::chrono::seconds(5));
  ASSERT_EQ(reply.signals.size(), 1u);
  EXPECT_EQ(reply.signals[0]["regime"], "echo KEY-****");
  EXPECT_EQ(reply.outlook["session"], "London KEY-****");
  EXPECT_EQ(reply.outlook["overall_bias"], "****");
  EXPECT_EQ(reply.history["signals"][0]["regime"], "KEY-****");
}

TEST(SignalService, BadRepliesAndTimeOutsFailTheWholeFetchWithoutTheKey) {
  Service s;
  auto http = http::make_curl_client();
  // The status is still 200 here. A body that cannot be read fails the whole fetch, unlike a
  // refused status, which only leaves its own part empty.
  s.signals_body_override = "<html>gateway</html>";
  EXPECT_THROW(model::fetch_signal_service(*http, s.server.base_url(), "secret-key", std::chrono::seconds(5)),
               std::exception);
  // This is valid JSON, but a record where a list is expected: the shape is checked as well as the
  // syntax.
  s.signals_body_override = R"({"not": "a list"})";
  EXPECT_THROW(model::fetch_signal_service(*http, s.server.base_url(), "secret-key", std::chrono::seconds(5)),
               std::exception);
  // Without this the fetch would already fail on the first reply and never reach the held bias
  // request.
  s.signals_body_override.clear();
  s.hold_bias = true;
  // Caught by hand instead of with EXPECT_THROW, because the message has to be looked at: it may
  // reach the page or a log and must not carry the key.
  try {
    model::fetch_signal_service(*http, s.server.base_url(), "secret-key", std::chrono::milliseconds(300));
    ADD_FAILURE() << "a time-out must fail the fetch";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).find("secret-key"), std::string::npos);
  }
  // Lets the held handler finish, so that the server can stop when the test ends.
  s.server.release();
  // A plain-http service on another machine never gets the key.
  EXPECT_THROW(model::fetch_signal_service(*http, "http://signals.example.com", "secret-key", std::chrono::seconds(1)),
               http::Error);
}

// ---------------------------------------------------------------------------
// The page

class SignalsPage : public GuiTest {
 protected:
  // The window is built before the configuration is saved, and the page comes only with
  // make_page(), so a test can still replace the configuration or the service's replies first.
  void SetUp() override {
    GuiTest::SetUp();
    WorkerPool::instance().reopen();
    // Puts a fixed imports result in place for the whole process; TearDown takes it back with
    // reset_imports().
    trading::set_imports_for_testing(trading::ImportsResult{});
    CorvantisApp::Options options;
    options.ready_delay_ms = -1;
    options.api_url = "http://127.0.0.1:9";
    window = std::make_unique<CorvantisApp>(options);
    window->account_key = "page-key";
    save_config(OrderedJson{{"signal_api_url", service.server.base_url()}});
  }
  // The order matters. The prompt handlers go first, since they may refer to local variables of a
  // test body that has already ended. The window goes next and takes the page with it, then the
  // worker pool is closed and opened again for the next test. The service is a member and outlives
  // them all.
  void TearDown() override {
    set_prompt_handlers({});
    page = nullptr;
    window.reset();
    WorkerPool::instance().shutdown();
    WorkerPool::instance().reopen();
    trading::reset_imports();
    GuiTest::TearDown();
  }
  // The page is a child of the window's main frame, which owns it under Qt's rules; the plain
  // pointer kept here must not be deleted directly while the window may still use it.
  SignalsDashboardFrame& make_page(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    SignalsDashboardFrame::Options o;
    // The tests start each load themselves. A load started by the page would add requests and
    // displays to the ones they count.
    o.first_load_delay_ms = -1;
    o.request_timeout = timeout;
    // A fixed seed gives the same demo signals in every run.
    o.demo_seed = 7;
    page = new SignalsDashboardFrame(window->main_frame, window.get(), o);
    return *page;
  }
  // Runs one refresh to its display.
  void refresh() {
    // The spy is set up before the refresh so that no display is missed. Its wait() runs the event
    // loop, through which the worker's result comes back to the page, and its 8 seconds outlast
    // the default limit of 5 seconds per request. A failed ASSERT leaves only this helper; the
    // calling test goes on.
    QSignalSpy shown(page, &SignalsDashboardFrame::displayed);
    page->refresh_data();
    ASSERT_TRUE(shown.wait(8000));
  }
  // The cards are stored by symbol, which says nothing about their place on the screen. The order
  // is taken from each card's index in the layout: the pairs of index and symbol are sorted by
  // index, then the symbols are read off.
  std::vector<std::string> card_order() const {
    std::vector<std::pair<int, std::string>> placed;
    auto* layout = page->signals_container->layout();
    for (const auto& [symbol, card] : page->_signal_cards) placed.emplace_back(layout->indexOf(card.card), symbol);
    std::sort(placed.begin(), placed.end());
    std::vector<std::string> out;
    for (auto& p : placed) out.push_back(p.second);
    return out;
  }

  // Declared before the window, so it is destroyed after it and a page can never outlive the
  // server it asks.
  Service service;
  std::unique_ptr<CorvantisApp> window;
  SignalsDashboardFrame* page = nullptr;
};

TEST_F(SignalsPage, ALiveFetchFillsEverySectionAndLaterFetchesUpdateCardsInPlace) {
  for (auto [sym, act] : {std::pair{"EURUSD", "BUY"}, {"USDJPY", "SELL"}, {"AUDUSD", "BUY"}})
    service.signals.push_back(signal(sym, act, 1.2, 0.8));
  for (int i = 0; i < 7; ++i) service.bias.push_back(OrderedJson{{"symbol", "P" + std::to_string(i)}, {"bias", "BULLISH"}});
  // More entries than the page lists, so the total and the number of rows can be told apart: the
  // label says 25 while only ten rows are built.
  for (int i = 0; i < 25; ++i) service.history["signals"].push_back(signal("EURUSD", "SELL", 1.1, 0.85));
  make_page();
  // isVisibleTo() tells whether the frame would show if the page did, so the check works without a
  // window on the screen.
  EXPECT_FALSE(page->content_frame->isVisibleTo(page));
  QSignalSpy shown(page, &SignalsDashboardFrame::displayed);
  page->initial_load();
  ASSERT_TRUE(shown.wait(8000));
  EXPECT_TRUE(page->content_frame->isVisibleTo(page));
  EXPECT_EQ(service.server.requests().at(0).header("X-License-Key"), "page-key");

  EXPECT_EQ(page->session_value->text(), "London");
  EXPECT_EQ(page->active_signals_value->text(), "3");
  EXPECT_EQ(page->signals_count_label->text(), "(3 signals)");
  // This 2 comes from the outlook's own count. It is not worked out from the cards, which are
  // three and all of grade A.
  EXPECT_EQ(page->high_quality_value->text(), "2");
  EXPECT_EQ(label_color(page->overall_bias_value), "#EF4444");
  EXPECT_EQ(page->history_count_label->text(), "(25 signals)");
  EXPECT_EQ(page->history_container->findChildren<QWidget*>(QStringLiteral("history_item")).size(), 10);
  EXPECT_EQ(page->bias_container->findChildren<QWidget*>(QStringLiteral("bias_cell")).size(), 7);
  EXPECT_EQ(page->service_status_label->text(), "⚡ Service: LIVE | ML: Demo");
  EXPECT_TRUE(page->last_update_label->text().startsWith("Last updated: "));
  EXPECT_FALSE(page->last_update_label->text().contains("Demo"));
  EXPECT_EQ(window->signal_badge->text(), "3");
  EXPECT_TRUE(window->signal_badge->isVisibleTo(window.get()));
  EXPECT_EQ(page->no_signals_label, nullptr);
  EXPECT_EQ(card_order(), (std::vector<std::string>{"EURUSD", "USDJPY", "AUDUSD"}));
  EXPECT_TRUE(page->_signal_cards["USDJPY"].trade_btn->isEnabled());
  EXPECT_EQ(page->_signal_cards["EURUSD"].conf_label->text(), "Confidence: 80%");
  EXPECT_EQ(page->_signal_cards["EURUSD"].entry_label->text(), "Entry: 1.20000");

  // Kept only to compare addresses after the next fetch: the same pointer means the card was
  // updated, a different one that it was rebuilt.
  QWidget* eurusd = page->_signal_cards["EURUSD"].card;
  QWidget* audusd = page->_signal_cards["AUDUSD"].card;
  // Next fetch: a new order, a changed record, one pair gone and one new.
  service.signals = OrderedJson::array();
  // One fetch tries every change at once. AUDUSD turns to a sell and gives its confidence as 72,
  // already a percentage; NZDUSD is new; EURUSD moves last with its action in small letters;
  // USDJPY is left out.
  service.signals.push_back(signal("AUDUSD", "SELL", 0.65, 72));
  service.signals.push_back(signal("NZDUSD", "BUY", 0.59, 0.7));
  service.signals.push_back(signal("EURUSD", "buy", 1.3, 0.9));
  refresh();
  EXPECT_EQ(page->_signal_cards["EURUSD"].card, eurusd) << "updated in place, not rebuilt";
  EXPECT_EQ(page->_signal_cards["AUDUSD"].card, audusd);
  EXPECT_EQ(page->_signal_cards.count("USDJPY"), 0u);
  EXPECT_EQ(card_order(), (std::vector<std::string>{"EURUSD", "AUDUSD", "NZDUSD"})) << "kept places; the new pair last";
  EXPECT_EQ(page->_signal_cards["EURUSD"].symbol_label->text(), "🔴 EURUSD") << "only exactly BUY is a buy";
  EXPECT_EQ(page->_signal_cards["AUDUSD"].conf_label->text(), "Confidence: 72%");
  EXPECT_EQ(page->_signal_cards["EURUSD"].signal["entry"], 1.3) << "the trade button opens the newest record";

  // An empty list: no card, the notice once; the badge hides.
  service.signals = OrderedJson::array();
  refresh();
  EXPECT_TRUE(page->_signal_cards.empty());
  ASSERT_NE(page->no_signals_label, nullptr);
  EXPECT_FALSE(window->signal_badge->isVisibleTo(window.get()));
  wait_until([&] { return page->signals_container->findChildren<QLabel*>(QStringLiteral("no_signals_label")).size() == 1; });
}

// A card shows its pair's prices with the digits the terminal quotes it in,
// asked on the fetch's worker: gold has two, which its name does not tell,
// on a broker whose names carry a suffix.
// With no address of its own, the page asks the account server the user set
// (and sends the key there), never the built-in host.
TEST_F(SignalsPage, WithoutItsOwnAddressThePageAsksTheAccountServerTheUserSet) {
  // Replaces what SetUp saved. The key has to be absent and not just empty, since a present but
  // empty address would win.
  save_config(OrderedJson::object());
  const char* kept = std::getenv("SIGNAL_API_URL");
  // Copied into a string because the pointer from getenv need not stay valid once the environment
  // is changed.
  const std::optional<std::string> signal_env = kept ? std::optional<std::string>(kept) : std::nullopt;
  // A value set on the machine that runs the tests would go before the account server and hide
  // what is tested here.
  unsetenv("SIGNAL_API_URL");
  setenv("CORVANTIS_ACCOUNT_SERVER", service.server.base_url().c_str(), 1);
  service.signals.push_back(signal("EURUSD", "BUY", 1.2, 0.8));
  make_page();
  refresh();
  // The environment is put back before the first ASSERT of this body; a failure there leaves the
  // test at once and would pass the changed variables on to later tests.
  unsetenv("CORVANTIS_ACCOUNT_SERVER");
  if (signal_env) setenv("SIGNAL_API_URL", signal_env->c_str(), 1);
  ASSERT_FALSE(service.server.requests_to("/api/signals").empty());
  EXPECT_EQ(service.server.requests_to("/api/signals")[0].header("X-License-Key"), "page-key");
  EXPECT_EQ(page->_signal_cards.count("EURUSD"), 1u) << "live data, not the demo cards";
}

TEST_F(SignalsPage, CardsShowThePricesWithTheDigitsTheTerminalQuotes) {
  auto broker = testsupport::make_test_broker(".m");
  testsupport::add_test_account(*broker, 7005003, "Signals-Test-Pw-2");
  auto inner = std::make_shared<mt5::SimulatedTerminal>(broker);
  ASSERT_TRUE(inner->initialize({7005003, std::string("Signals-Test-Pw-2"), std::string("Corvantis-Demo"), std::nullopt}));
  // Stands between the page and the terminal and counts the calls that arrive on the GUI thread,
  // where a slow terminal would freeze the window.
  auto watch = std::make_shared<OffGuiTerminal>(inner);
  mt5::set_terminal(watch);
  service.signals.push_back(signal("XAUUSD", "BUY", 2301.254, 0.8));
  service.signals.push_back(signal("EURUSD", "SELL", 1.2, 0.7));
  make_page();
  refresh();
  const auto& gold = page->_signal_cards["XAUUSD"];
  // With two digits 2301.254 shows as 2301.25. The stop, 2301.252, rounds to the same text, and
  // the target, 2301.257, rounds up to 2301.26.
  EXPECT_EQ(gold.entry_label->text(), "Entry: 2301.25");
  EXPECT_EQ(gold.sl_label->text(), "SL: 2301.25");
  EXPECT_EQ(gold.tp_label->text(), "  TP: 2301.26");
  EXPECT_EQ(page->_signal_cards["EURUSD"].entry_label->text(), "Entry: 1.20000");
  EXPECT_EQ(watch->calls_on_gui.load(), 0) << "the terminal was asked on the GUI thread";
  mt5::reset_terminal();
}

// The footer says whether machine learning answers, not whether the bot has
// started: the same replies read the same before and after an engine starts
// on its technical-indicator stand-in.
TEST_F(SignalsPage, TheMlStatusStaysPutOnTheSameRepliesWhenTheBotStartsWithoutModels) {
  auto broker = testsupport::make_test_broker();
  testsupport::add_test_account(*broker, 7005002, "Signals-Test-Pw-1");
  testsupport::install_terminal(broker);
  trading::EngineArgs args;
  args.settings = common::make_settings(
      nlohmann::json{{"mt5_login", 7005002}, {"mt5_password", "Signals-Test-Pw-1"}, {"mt5_server", "Corvantis-Demo"}});
  auto engine = trading::get_trading_engine(args);
  // Lets the page reach the process's engine, so that its start could influence the footer if the
  // page looked at it.
  set_engine_provider(process_engine_provider());
  make_page();
  refresh();
  // Read once before the engine starts and once after, on the same replies, so any difference
  // could only come from the engine.
  EXPECT_EQ(page->service_status_label->text(), "⚡ Service: LIVE | ML: Demo");
  ASSERT_TRUE(engine->initialize());
  refresh();
  EXPECT_EQ(page->service_status_label->text(), "⚡ Service: LIVE | ML: Demo");
  // Only this flag in the service's reply changes the footer's text.
  service.outlook["ml_available"] = true;
  refresh();
  EXPECT_EQ(page->service_status_label->text(), "⚡ Service: LIVE | ML: ✅ Live");

  // Taken down from the user inwards: first the GUI loses its way to the engine, then the local
  // handle and the process's own engine go, and the terminal the engine works with goes last.
  set_engine_provider({});
  engine.reset();
  trading::reset_trading_engine();
  mt5::reset_terminal();
}

TEST_F(SignalsPage, FailuresShowDemoDataThatCannotBeTradedUntilTheServiceAnswers) {
  // One unreadable reply is enough: the whole fetch fails and the page falls back to demo data in
  // every section, even though the other three replies are good.
  service.signals_body_override = "not json";
  make_page();
  page->initial_load();
  ASSERT_TRUE(QSignalSpy(page, &SignalsDashboardFrame::displayed).wait(8000));
  EXPECT_TRUE(page->showing_demo);
  EXPECT_TRUE(page->last_update_label->text().endsWith(" (Demo)"));
  // Marked at the top, on each card and in the counts; never counted by the badge.
  EXPECT_TRUE(page->demo_banner->isVisibleTo(page));
  EXPECT_TRUE(page->demo_banner->text().startsWith("⚠️ DEMO DATA: the signal service could not be reached"));
  EXPECT_TRUE(page->signals_count_label->text().contains("made-up demo signals"));
  EXPECT_TRUE(page->active_signals_value->text().endsWith(" demo"));
  for (auto& [symbol, card] : page->_signal_cards) EXPECT_TRUE(card.symbol_label->text().endsWith("[DEMO]")) << symbol;
  EXPECT_FALSE(window->signal_badge->isVisibleTo(window.get())) << "demo signals are no news";
  EXPECT_EQ(page->service_status_label->text(), "⚠️ API unavailable - showing demo data");
  EXPECT_EQ(label_color(page->service_status_label), "#F59E0B");
  EXPECT_GE(page->_signal_cards.size(), 2u);
  for (auto& [symbol, card] : page->_signal_cards) EXPECT_FALSE(card.trade_btn->isEnabled()) << symbol;
  EXPECT_EQ(page->bias_container->findChildren<QWidget*>(QStringLiteral("bias_cell")).size(), 7);
  EXPECT_FALSE(page->refresh_in_progress());

  // The dialog opened from a demo card sends nothing either.
  page->_show_manual_trade_dialog(page->_signal_cards.begin()->second.signal);
  ASSERT_TRUE(page->trade_dialog);
  EXPECT_FALSE(page->trade_dialog->execute_btn->isEnabled());
  page->trade_dialog->close();

  // A time-out on the third request gives demo data as well.
  service.signals_body_override.clear();
  service.hold_bias = true;
  // The old page is deleted when the event loop next runs. The member points to the new page at
  // once, so nothing below touches the old one.
  page->deleteLater();
  // The short limit runs out on the held bias request; the two requests before it are answered
  // normally.
  make_page(std::chrono::milliseconds(300));
  QSignalSpy shown(page, &SignalsDashboardFrame::displayed);
  page->refresh_data();
  ASSERT_TRUE(shown.wait(8000));
  EXPECT_TRUE(page->showing_demo);
  // The held handler has to be let go before the next fetch, which needs the same service to
  // answer.
  service.server.release();

  // The service answers again: live data replaces the demo data.
  service.hold_bias = false;
  service.signals.push_back(signal("EURUSD", "BUY", 1.1, 0.8));
  refresh();
  EXPECT_FALSE(page->showing_demo);
  EXPECT_FALSE(page->last_update_label->text().contains("Demo"));
  EXPECT_FALSE(page->demo_banner->isVisibleTo(page));
  // The badge counts again with live data, so it returns without any further action.
  EXPECT_EQ(window->signal_badge->text(), "1");
  EXPECT_EQ(page->_signal_cards.size(), 1u);
  EXPECT_TRUE(page->_signal_cards["EURUSD"].trade_btn->isEnabled());
}

// A trade placed from a signal card is written to the dashboard's signal
// activity, like the trades the bot makes.
TEST_F(SignalsPage, AManualTradeFromASignalIsLoggedInTheSignalActivity) {
  service.signals.push_back(signal("USDJPY", "SELL", 148.512, 0.8));
  make_page();
  refresh();
  ASSERT_FALSE(page->showing_demo);
  InstalledEngine installed;
  // The quotes and the connection flag are set under the engine's lock, because the dialog's order
  // reads them from a worker thread. locked() hands back what the lambda returns; the 0 has no use
  // here.
  installed.engine->locked([&] {
    installed.engine->connected = true;
    installed.engine->quotes["USDJPY"] = EngineQuote{148.512, 148.526};
    return 0;
  });
  page->_show_manual_trade_dialog(page->_signal_cards["USDJPY"].signal);
  ASSERT_TRUE(page->trade_dialog);
  ManualTradeDialog* dialog = page->trade_dialog;
  EXPECT_EQ(dialog->entry_field->text(), "148.512") << "a yen price keeps its three digits";
  // A 0 means no stop and no target. The values from the card, 148.510 and 148.515, are the wrong
  // way round for a sell at 148.512, so the order would be refused before it was sent.
  dialog->sl_field->setText(QStringLiteral("0"));
  dialog->tp_field->setText(QStringLiteral("0"));
  QSignalSpy finished(dialog, &ManualTradeDialog::order_finished);
  dialog->execute_trade();
  ASSERT_TRUE(finished.wait(5000));
  auto* dashboard = dynamic_cast<DashboardFrame*>(window->dashboard());
  ASSERT_NE(dashboard, nullptr);
  bool logged = false;
  // The log may hold other lines as well, so all are searched. The price after the @ is left out
  // of the comparison.
  for (const QString& line : dashboard->signal_log_lines())
    logged = logged || line.contains(QStringLiteral("✅ Manual trade: SELL USDJPY @ "));
  EXPECT_TRUE(logged) << dashboard->signal_log_lines().join(QStringLiteral("\n")).toStdString();
  dialog->close();
}

TEST_F(SignalsPage, OneFetchAtATimeAndTheRefreshTimersFollowTheSwitch) {
  // Holding the third request keeps the fetch running for as long as the test needs it.
  service.hold_bias = true;
  make_page();
  page->refresh_data();
  // Signals, outlook and bias have now been asked for. History is asked only after bias is
  // answered, so the count stays at 3 until release() unless a second fetch begins.
  ASSERT_TRUE(service.server.wait_for_requests(3));
  EXPECT_TRUE(page->refresh_in_progress());
  EXPECT_TRUE(page->refresh_timer->isActive());
  EXPECT_EQ(page->refresh_timer->interval(), 30000);

  // With a fetch already running this starts no new one, but the button still locks for its two
  // seconds.
  page->manual_refresh();
  EXPECT_FALSE(page->refresh_btn->isEnabled());
  EXPECT_EQ(page->refresh_btn->text(), "⏳...");
  EXPECT_TRUE(page->refresh_unlock_timer->isActive());
  EXPECT_EQ(page->refresh_unlock_timer->interval(), 2000);
  // An interval of 0 fires the timer on the next turn of the event loop instead of after 30
  // seconds.
  page->refresh_timer->start(0);  // the automatic refresh comes while the fetch still runs
  pump(100);
  EXPECT_EQ(service.server.requests().size(), 3u) << "no second fetch";
  EXPECT_TRUE(page->refresh_timer->isActive()) << "the timer is renewed";

  page->auto_refresh_switch->setChecked(false);
  EXPECT_FALSE(page->refresh_timer->isActive());
  QSignalSpy shown(page, &SignalsDashboardFrame::displayed);
  service.server.release();
  ASSERT_TRUE(shown.wait(8000)) << "a fetch already running still shows its result";
  // Showing a result must not start the timer again once the switch is off.
  EXPECT_FALSE(page->refresh_timer->isActive());
  // Cuts the two-second lock short, so the test need not wait for it.
  page->refresh_unlock_timer->start(0);
  ASSERT_TRUE(wait_until([&] { return page->refresh_btn->isEnabled(); }));
  EXPECT_EQ(page->refresh_btn->text(), "🔄 Refresh");

  page->auto_refresh_switch->setChecked(true);
  EXPECT_TRUE(page->refresh_timer->isActive()) << "the switch arms the timer without fetching";
  EXPECT_FALSE(page->refresh_in_progress());
}

TEST_F(SignalsPage, ExportWritesTheShownSignalsAndReadsBack) {
  std::vector<std::string> messages;
  std::optional<QString> answer;
  int dialogs = 0;
  PromptHandlers h;
  // The handlers refer to local variables of this test, so they must not be called after it;
  // TearDown removes them before anything else.
  h.message = [&](QWidget*, MessageKind, const QString& title, const QString& text) {
    messages.push_back(title.toStdString() + ": " + text.toStdString());
  };
  h.choose_file = [&](QWidget*, const FileRequest& r, std::function<void(std::optional<QString>)> chosen) {
    ++dialogs;
    EXPECT_TRUE(r.proposed_name.startsWith("corvantis_signals_"));
    EXPECT_EQ(r.default_suffix, "csv");
    // The choice is handed back at once, within the call, so export_signals() has finished its
    // work when it returns and no waiting is needed below.
    chosen(answer);
  };
  set_prompt_handlers(h);
  make_page();
  // Nothing has been loaded yet, so the page gives the notice and asks for no file.
  page->export_signals();
  EXPECT_EQ(messages, std::vector<std::string>{"Export: No signals to export."});
  EXPECT_EQ(dialogs, 0);

  service.signals.push_back(signal("EURUSD", "BUY", 1.0851, 0.78, OrderedJson{{"name", "Range, quiet"}}));
  // A leading minus can start a formula in a spreadsheet too, so this symbol has to come back with
  // an apostrophe in front.
  service.signals.push_back(signal("-USDJPY", "SELL", 150.25, 0.7));
  refresh();
  page->export_signals();  // cancelled
  EXPECT_EQ(dialogs, 1);
  // Cancelling adds no message: the one counted here is still the notice about the empty list.
  EXPECT_EQ(messages.size(), 1u);

  const std::string path = (CONFIG_DIR().parent_path() / "signals.csv").string();
  answer = QString::fromStdString(path);
  QSignalSpy done(page, &SignalsDashboardFrame::exported);
  page->export_signals();
  ASSERT_EQ(done.count(), 1);
  EXPECT_EQ(messages.back(), "Export Complete: Signals exported to:\n" + path);
  const auto lines = csv_lines(read_text(path));
  ASSERT_EQ(lines.size(), 3u);
  const auto first = csv_fields(lines[1]), second = csv_fields(lines[2]);
  EXPECT_EQ(first[1], "EURUSD");
  EXPECT_EQ(first[8], "Range, quiet");
  EXPECT_EQ(second[1], "'-USDJPY");
  EXPECT_EQ(second[3], "150.25");

  // Made-up demo data is never exported as signals.
  page->update_with_demo_data("service unreachable");
  ASSERT_TRUE(page->showing_demo);
  page->export_signals();
  // The two are the cancelled dialog and the one that saved; the refusal comes before a third is
  // opened.
  EXPECT_EQ(dialogs, 2) << "no file is asked for";
  // rfind with position 0 looks only at the start of the text, so 0 means the message begins with
  // these words, whatever follows them.
  EXPECT_EQ(messages.back().rfind("Export: Nothing to export: the signal service could not be reached", 0), 0u)
      << messages.back();
}

// ---------------------------------------------------------------------------
// The manual trade dialog

TEST(ManualTrade, FieldsThatCannotBeSentAreRefused) {
  struct Case {
    const char* lot;
    const char* sl;
    const char* tp;
    const char* error;
  };
  // "nan" and "inf" would pass as numbers in many parsers and 1e400 is too large for a double; all
  // three are refused as not finite. An empty field is not taken as 0, and a comma is no decimal
  // point. Blanks around a number and a leading plus are accepted. A lot of 0 is refused, while a
  // stop of 0 is allowed.
  for (const Case& c : {Case{"abc", "1.1", "1.2", "❌ Invalid numeric values"}, Case{"0.01", "", "1.2", "❌ Invalid numeric values"},
                        Case{"nan", "1.1", "1.2", "❌ Invalid numeric values"}, Case{"0.01", "inf", "1.2", "❌ Invalid numeric values"},
                        Case{"1e400", "1.1", "1.2", "❌ Invalid numeric values"}, Case{"0,1", "1.1", "1.2", "❌ Invalid numeric values"},
                        Case{"0", "1.1", "1.2", "❌ Lot size must be above 0"}, Case{"-0.1", "1.1", "1.2", "❌ Lot size must be above 0"},
                        Case{"0.01", "-1", "1.2", "❌ Stop loss and take profit cannot be negative"},
                        Case{" +0.02 ", "0", " 1.2", ""}}) {
    const ParsedOrderFields f = parse_order_fields(c.lot, c.sl, c.tp);
    EXPECT_EQ(f.error, c.error) << c.lot << " " << c.sl << " " << c.tp;
  }
  EXPECT_EQ(parse_order_fields(" +0.02 ", "0", " 1.2").volume, 0.02);
}

class ManualTradeEngine : public GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    WorkerPool::instance().reopen();
  }
  void TearDown() override {
    WorkerPool::instance().shutdown();
    WorkerPool::instance().reopen();
    GuiTest::TearDown();
  }
};

TEST_F(ManualTradeEngine, TheDialogRefusesWithoutAConnectionAndChecksStopsBeforeSending) {
  OrderedJson sig = signal("EURUSD", "BUY", 1.1, 0.8);
  // Without a parent no widget owns the dialog, so the test deletes it itself.
  auto* dialog = new ManualTradeDialog(nullptr, sig, false);
  // With no engine the refusal comes at once on the calling thread, so there is no order_finished
  // to wait for.
  dialog->execute_trade();
  EXPECT_EQ(dialog->status_label->text(), "❌ Trading engine not initialized");
  delete dialog;

  InstalledEngine installed;
  FakeEngine& engine = *installed.engine;
  dialog = new ManualTradeDialog(nullptr, sig, false);
  {
    // The block ends the spy before its dialog is deleted, and frees the name for the spy further
    // down.
    QSignalSpy finished(dialog, &ManualTradeDialog::order_finished);
    dialog->execute_trade();
    ASSERT_TRUE(finished.wait(5000));
    EXPECT_EQ(dialog->status_label->text(),
              "❌ The bot is not connected to MT5 yet: press ▶ Start on the Dashboard first");
    // A refused order gives the button back, so the user can start the bot and try again in the
    // same dialog.
    EXPECT_TRUE(dialog->execute_btn->isEnabled());
  }
  delete dialog;

  // The spread is 0.00012 and each stop or target below is at least 0.001 away, so the cases come
  // out the same whether they are measured from the bid or from the ask.
  const double ask = 1.10012, bid = 1.10000;
  engine.locked([&] {
    engine.connected = true;
    engine.quotes["EURUSD"] = EngineQuote{bid, ask};
    return 0;
  });
  struct Case {
    std::string action;
    double volume, sl, tp;
    std::string error;  // empty: sent
  };
  // Each refused case breaks a single rule. The second has a good stop at 1.09812, so only its
  // target, 1.09912, is at fault for a buy near 1.10012. In the last case both levels are 0, which
  // means none, and nothing is checked against the price.
  const std::vector<Case> cases{
      {"BUY", 0.1, ask + 0.001, 0, "Stop loss must be below the price"},
      {"BUY", 0.1, ask - 0.002, ask - 0.001, "Take profit must be above the price"},
      {"SELL", 0.1, bid - 0.001, 0, "Stop loss must be above the price"},
      {"SELL", 0.1, bid + 0.002, bid + 0.001, "Take profit must be below the price"},
      {"BUY", 0.1, ask - 0.002, ask + 0.003, ""},
      {"SELL", 0.5, 0, 0, ""},
  };
  for (const Case& c : cases) {
    // Called directly, without the dialog or a worker, so the result is there on the next line.
    const ManualOrderResult r = place_manual_order(engine, ManualOrder{"EURUSD", c.action, c.volume, c.sl, c.tp});
    if (c.error.empty()) {
      EXPECT_TRUE(r.success) << r.error;
    } else {
      EXPECT_FALSE(r.success);
      // Only the beginning is compared, so the message may go on after these words.
      EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << r.error;
    }
  }
  EXPECT_FALSE(place_manual_order(engine, ManualOrder{"GBPUSD", "BUY", 0.1, 0, 0}).success) << "no price, no order";
  // Of the seven attempts just the two valid ones reached the engine, in the order they were made;
  // the refusals stopped before anything was sent.
  ASSERT_EQ(engine.locked([&] { return engine.orders.size(); }), 2u);
  EXPECT_EQ(engine.locked([&] { return engine.orders[1].action; }), "SELL");

  // Through the dialog: the order runs on a worker and the result comes back.
  dialog = new ManualTradeDialog(nullptr, sig, false);
  // The same levels as the buy accepted above, 1.09812 and 1.10312, written with five digits as a
  // user would type them.
  dialog->sl_field->setText(QString::number(ask - 0.002, 'f', 5));
  dialog->tp_field->setText(QString::number(ask + 0.003, 'f', 5));
  QSignalSpy finished(dialog, &ManualTradeDialog::order_finished);
  dialog->execute_trade();
  // Checked before wait(), because the result can reach the dialog only when the event loop runs;
  // until then the text and the locked button are sure to be in place.
  EXPECT_EQ(dialog->status_label->text(), "⏳ Executing trade...");
  EXPECT_FALSE(dialog->execute_btn->isEnabled()) << "no second order while one is under way";
  ASSERT_TRUE(finished.wait(5000));
  // Ticket and price come from the engine's answer, which is why the price differs from the quoted
  // 1.10012.
  EXPECT_EQ(dialog->status_label->text(), "✅ Trade executed! Ticket: 4242 @ 1.23456");
  // After a success the dialog closes itself in two seconds; the test checks that the timer is
  // armed and deletes the dialog without waiting.
  EXPECT_TRUE(dialog->close_timer->isActive());
  EXPECT_EQ(dialog->close_timer->interval(), 2000);
  delete dialog;
}

}  // namespace

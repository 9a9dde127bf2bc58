// The exit-decision client against a local account server and a terminal
// that lists chosen positions.
#include <future>

#include <gtest/gtest.h>

#include "support/local_http_server.h"
#include "app/common/time.h"
#include "app/trading/chatbot/exit_engine_client.h"
#include "captured_log.h"

namespace ts = corvantis::testsupport;
using namespace corvantis;
using namespace corvantis::trading;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// Lists the positions the test gives it; the filtered query can be made to fail.
class PositionsTerminal final : public mt5::Terminal {
 public:
  std::vector<mt5::TradePosition> positions;
  bool symbol_query_fails = false;

  // Without a symbol filter this returns the whole list, and with one it returns the matching
  // entries. The two paths are separate so that a test can break the filtered query alone and
  // leave the unfiltered one working.
  std::optional<std::vector<mt5::TradePosition>> positions_get(const mt5::PositionFilter& f) override {
    if (!f.symbol) return positions;
    // An empty optional stands for a failed query, which differs from an empty list, the answer
    // for a symbol that has no open positions.
    if (symbol_query_fails) return std::nullopt;
    std::vector<mt5::TradePosition> out;
    for (const auto& p : positions)
      if (p.symbol == *f.symbol) out.push_back(p);
    return out;
  }
  bool initialize(const mt5::InitializeParams&) override { return true; }
  bool login(std::int64_t, const std::string&, const std::string&, std::optional<int>) override { return true; }
  void shutdown() override {}
  std::optional<mt5::TerminalInfo> terminal_info() override { return std::nullopt; }
  mt5::LastError last_error() override { return {}; }
  std::optional<mt5::AccountInfo> account_info() override { return std::nullopt; }
  std::optional<std::vector<mt5::TradeDeal>> history_deals_get(const mt5::DealFilter&) override { return {}; }
  std::optional<std::vector<mt5::SymbolInfo>> symbols_get(const std::string&) override { return {}; }
  std::optional<mt5::SymbolInfo> symbol_info(const std::string&) override { return std::nullopt; }
  bool symbol_select(const std::string&, bool) override { return true; }
  std::optional<mt5::Tick> symbol_info_tick(const std::string&) override { return std::nullopt; }
  std::optional<std::vector<mt5::Rate>> copy_rates_from_pos(const std::string&, int, int, int) override { return {}; }
  // Any order sent fails the running test at once, whichever test it is, so the rule that exit
  // decisions place no orders is checked throughout.
  std::optional<mt5::OrderSendResult> order_send(const mt5::TradeRequest&) override {
    ADD_FAILURE() << "the exit client must send no order";
    return std::nullopt;
  }
};

// Builds a position with the fields these tests compare. The volume and the current price come
// back in the reported details, as "volume" and, for CLOSE_EARLY, as "limit_price".
mt5::TradePosition pos(std::uint64_t ticket, const std::string& symbol, int type = mt5::POSITION_TYPE_BUY,
                       double volume = 0.1, double current = 1.0853) {
  mt5::TradePosition p;
  p.ticket = ticket;
  p.symbol = symbol;
  p.type = type;
  p.volume = volume;
  p.price_current = current;
  return p;
}

const char* const kKey = "LICENSE-KEY-12345678";  // 20 characters

// Joins a fixed clock, a terminal with chosen positions and a local server whose decision list can
// be changed between polls. The list handler reads list_status and list_body while answering a
// request, so both sides take the mutex.
class ExitClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock stands still with a microsecond part, so timestamps can be compared as whole
    // strings such as "2026-03-02T10:00:00.123456".
    clock = std::make_shared<common::ManualTimeSource>(common::from_utc({2026, 3, 2, 10, 0, 0, 123456, 0, 0}));
    common::set_time_source(clock);
    terminal = std::make_shared<PositionsTerminal>();
    server.on("GET", "/api/exit/all", [this](const ts::RecordedRequest&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      res.status = list_status;
      res.set_content(list_body, "application/json");
    });
    // The pattern accepts a report for whatever position id, so a wrong path shows up in the
    // recorded requests and not as a failed POST.
    server.on("POST", "/api/exit/decision/.*", ts::LocalHttpServer::reply(200, {{"success", true}}));
  }
  // The time source is process-wide, so this fixture's clock must not stay installed for the tests
  // that follow.
  void TearDown() override { common::set_time_source(nullptr); }

  // Replaces the body that the next list request gets. It leaves list_status alone, so a test that
  // changed the status has to set it back itself.
  void decisions(const json& list) {
    std::lock_guard lock(mutex);
    list_body = json({{"success", true}, {"decisions", list}}).dump();
  }
  // Picks the POSTs out of everything the server has recorded since the test began. The counts
  // therefore add up over several polls and over several clients.
  std::vector<ts::RecordedRequest> reports() const {
    std::vector<ts::RecordedRequest> out;
    for (const auto& r : server.requests())
      if (r.method == "POST") out.push_back(r);
    return out;
  }
  // Each call makes a new client with an empty record of executed decisions. Tests about repeated
  // decisions must keep one client and poll it again.
  ExitEngineClient client(const std::string& suffix = "") {
    return ExitEngineClient(server.base_url() + suffix, kKey, terminal);
  }

  std::shared_ptr<common::ManualTimeSource> clock;
  std::shared_ptr<PositionsTerminal> terminal;
  ts::LocalHttpServer server;
  std::mutex mutex;
  int list_status = 200;
  std::string list_body = R"({"success": true, "decisions": []})";
};

}  // namespace

TEST_F(ExitClient, ADecisionIsCarriedOutAndReportedOnce) {
  terminal->positions = {pos(202, "EURUSD")};
  // The id reads as account, symbol and ticket joined by underscores; its last part, 202, is what
  // leads to the position listed above.
  decisions({{{"position_id", "acc_EURUSD_202"}, {"id", 7}, {"action", "HOLD"}, {"symbol", "EURUSD"}}});
  auto c = client("//");  // trailing slashes are trimmed
  auto first = c.check_for_decisions();
  EXPECT_EQ(first, nlohmann::ordered_json::parse(R"([{"action": "HOLD", "executed": true}])"));
  EXPECT_TRUE(c.check_for_decisions().empty());  // the same (position, id) again

  auto posts = reports();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, "/api/exit/decision/acc_EURUSD_202");
  // The body is compared as raw text, which fixes the order of the fields as well as their values.
  // HOLD has no price to report, so executed_price is null.
  EXPECT_EQ(posts[0].body, R"({"executed_action":"HOLD","executed_price":null,"timestamp":"2026-03-02T10:00:00.123456",)"
                           R"("success":true,"details":{"action":"HOLD","executed":true}})");
  for (const auto& r : server.requests()) {
    // "Bearer " with its trailing blank, which HTTP readers trim.
    EXPECT_EQ(r.header("Authorization"), "Bearer");
    EXPECT_EQ(r.header("X-License-Key"), kKey);
    // With "//" left on the base address the path would start with more than one slash, so this is
    // the check that the trimming worked.
    EXPECT_EQ(r.path.rfind("/api/", 0), 0u);
  }
  // A new id for the same position runs again and replaces the record.
  decisions({{{"position_id", "acc_EURUSD_202"}, {"id", 8}, {"action", "HOLD"}, {"symbol", "EURUSD"}}});
  EXPECT_EQ(c.check_for_decisions().size(), 1u);
  // The record has one entry per position id, so decision 8 takes the place of 7 and the count
  // stays at 1 although two decisions were carried out.
  EXPECT_EQ(c.get_status()["decisions_executed"], 1);
  EXPECT_EQ(c.executed_decisions().at("acc_EURUSD_202").decision_id, 8);
  // No id at all: carried out once, then two absent ids count as equal.
  decisions({{{"position_id", "acc_EURUSD_202"}, {"action", "HOLD"}, {"symbol", "EURUSD"}}});
  // The record still holds id 8, and an absent id differs from it, so this decision runs.
  EXPECT_EQ(c.check_for_decisions().size(), 1u);
  EXPECT_TRUE(c.check_for_decisions().empty());
}

// Sends five actions in one poll and checks that each is returned, reported with success false and
// then recorded, with no order placed.
TEST_F(ExitClient, ActionsItDoesNotCarryOutAreReportedAsNotExecuted) {
  terminal->positions = {pos(11, "EURUSD", mt5::POSITION_TYPE_BUY, 0.3, 1.0853), pos(12, "GBPUSD", mt5::POSITION_TYPE_SELL)};
  struct Case {
    json decision;
    std::string details;  // the ExitActionResult as reported
  };
  const std::string note = R"("note":"Not executed: this client sends no orders for exit decisions")";
  // The details mix three sources. Volume 0.3 and limit price 1.0853 come from the position, 7.5
  // pips comes from the decision, and the 15 minutes and -5 pips are defaults used when the
  // decision gives no value.
  const std::vector<Case> cases = {
      {{{"action", "CLOSE_IMMEDIATELY"}, {"symbol", "EURUSD"}, {"position_id", "a_b_11"}},
       R"({"action":"CLOSE_IMMEDIATELY","executed":false,"symbol":"EURUSD","volume":0.3,"close_type":"market",)" + note + "}"},
      {{{"action", "CLOSE_EARLY"}, {"symbol", "EURUSD"}, {"position_id", "a_c_11"}},
       R"({"action":"CLOSE_EARLY","executed":false,"symbol":"EURUSD","volume":0.3,"close_type":"limit","limit_price":1.0853,)" + note + "}"},
      {{{"action", "WAIT_RECOVERY"}, {"symbol", "EURUSD"}, {"position_id", "a_d_11"}},
       R"({"action":"WAIT_RECOVERY","executed":false,"symbol":"EURUSD","wait_minutes":15,"sl_adjustment_pips":-5,)" + note + "}"},
      {{{"action", "EXTEND_TP"}, {"symbol", "GBPUSD"}, {"position_id", "a_e_12"}, {"tp_adjustment", 7.5}},
       R"({"action":"EXTEND_TP","executed":false,"symbol":"GBPUSD","tp_adjustment_pips":7.5,)" + note + "}"},
      {{{"action", "TIGHTEN_SL"}, {"symbol", "GBPUSD"}, {"position_id", "a_f_12"}},
       R"({"action":"TIGHTEN_SL","executed":false,"symbol":"GBPUSD","sl_adjustment_pips":-5,)" + note + "}"},
  };
  json list = json::array();
  // Three of the decisions concern ticket 11 but have different position ids. The record is keyed
  // by the whole id, so none of them hides another.
  for (const auto& c : cases) list.push_back(c.decision);
  decisions(list);
  ts::CapturedLog log;
  auto c = client();
  EXPECT_EQ(c.check_for_decisions().size(), cases.size());
  auto posts = reports();
  ASSERT_EQ(posts.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto body = posts[i].json();
    EXPECT_EQ(body["success"], false) << i;
    EXPECT_EQ(body["executed_price"], nullptr) << i;
    // The search text "details": is 10 characters long, so the substring starts at the details
    // object. That object is the last field, which leaves the closing brace of the whole body to
    // be added to the expected text.
    EXPECT_EQ(posts[i].body.substr(posts[i].body.find("\"details\":") + 10), cases[i].details + "}") << i;
  }
  // Type 1 is a sell, the side that closes the buy position with ticket 11.
  EXPECT_TRUE(log.contains("Would close EURUSD position immediately: 0.3 lots, type=1"));
  EXPECT_TRUE(log.contains("Extending TP on GBPUSD: +7.5 pips"));
  // Recorded, so the same decisions are not reported again.
  EXPECT_TRUE(c.check_for_decisions().empty());
  EXPECT_EQ(reports().size(), cases.size());
}

// A decision needs a three-part id whose ticket is open under the decision's own symbol. Of the
// seven below only the first passes, and the others fail in different ways without ending the
// poll.
TEST_F(ExitClient, OnlyThePositionWithTheNamedTicketIsUsed) {
  terminal->positions = {pos(301, "EURUSD"), pos(302, "EURUSD"), pos(303, "USDJPY")};
  decisions({{{"position_id", "acct_EURUSD_302"}, {"action", "HOLD"}, {"symbol", "EURUSD"}},
             {{"position_id", "EURUSD_301"}, {"action", "HOLD"}, {"symbol", "EURUSD"}},          // two parts
             {{"position_id", "acct_EURUSD_abc"}, {"action", "HOLD"}, {"symbol", "EURUSD"}},     // no ticket
             {{"position_id", "acct_EURUSD_999"}, {"action", "HOLD"}, {"symbol", "EURUSD"}},     // gone
             {{"position_id", "acct_USDJPY_302"}, {"action", "HOLD"}, {"symbol", "USDJPY"}},     // other symbol
             {{"position_id", "acct_USDJPY_303"}, {"action", "close_immediately"}, {"symbol", "USDJPY"}},
             {{"position_id", 303}, {"action", "HOLD"}, {"symbol", "USDJPY"}}});
  ts::CapturedLog log;
  auto c = client();
  // Decisions without a matching position or with an unknown action are neither returned nor
  // reported, unlike the known but unexecuted actions of the test above.
  EXPECT_EQ(c.check_for_decisions().size(), 1u);
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(reports()[0].path, "/api/exit/decision/acct_EURUSD_302");
  for (const char* id : {"EURUSD_301", "acct_EURUSD_abc", "acct_EURUSD_999", "acct_USDJPY_302"})
    EXPECT_TRUE(log.contains(std::string("MT5 position not found for ") + id)) << id;
  // Action names are case-sensitive: position 303 is found here, but the lower-case name matches
  // no action.
  EXPECT_TRUE(log.contains("Unknown exit action: close_immediately"));
  // A numeric id raises an error inside the position lookup. It is caught for that decision alone,
  // so the poll still returns the HOLD carried out before it.
  EXPECT_TRUE(log.mentions("Error finding MT5 position for 303: "));
  // What was not carried out is tried again.
  log.clear();
  // Ticket 302 is skipped now because it was recorded. The log was cleared first, so the message
  // below can only come from this second attempt.
  EXPECT_TRUE(c.check_for_decisions().empty());
  EXPECT_TRUE(log.contains("MT5 position not found for acct_EURUSD_999"));

  // The filtered query failing: all positions are asked for and filtered.
  terminal->symbol_query_fails = true;
  decisions({{{"position_id", "x_USDJPY_303"}, {"action", "HOLD"}, {"symbol", "USDJPY"}}});
  EXPECT_EQ(c.check_for_decisions().size(), 1u);
  // No terminal: nothing is ever found.
  ExitEngineClient blind(server.base_url(), kKey, nullptr);
  // The server still offers the decision that worked two lines earlier and this client's record is
  // empty, so only the absent terminal explains the empty result.
  EXPECT_TRUE(blind.check_for_decisions().empty());
}

TEST_F(ExitClient, FailedPollsAreLoggedAndLeaveTheLastPollTime) {
  ts::CapturedLog log;
  auto c = client();
  struct Case {
    int status;
    std::string body;
    std::string line;
  };
  // Only status 200 is accepted, even 201 being an error. A falsy success such as 0 counts as a
  // refusal, and a refusal without an error text is logged as "None". An empty line marks a body
  // that ends in the general error handler instead.
  const std::vector<Case> cases = {
      {201, R"({"success": true})", "Failed to get exit decisions: 201"},
      {200, R"({"success": false})", "Server error: None"},
      {200, R"({"success": 0, "error": "maintenance"})", "Server error: maintenance"},
      {200, R"(not json)", ""},
      {200, R"({"success": true, "decisions": {"a": 1}})", ""},
  };
  for (const auto& cs : cases) {
    {
      // The inner block releases the mutex before the poll. Held any longer, it would block the
      // server's handler, which needs the same mutex to answer.
      std::lock_guard lock(mutex);
      list_status = cs.status;
      list_body = cs.body;
    }
    log.clear();
    EXPECT_TRUE(c.check_for_decisions().empty()) << cs.body;
    if (!cs.line.empty()) EXPECT_TRUE(log.contains(cs.line)) << cs.body;
    else EXPECT_TRUE(log.mentions("Unexpected error in check_for_decisions: ")) << cs.body;
  }
  // Five polls have been made by now, so this shows that a failed one leaves the time unset.
  EXPECT_TRUE(c.get_status()["last_poll_time"].is_null());
  {
    std::lock_guard lock(mutex);
    list_status = 200;
    list_body = R"({"success": true})";
  }
  // A successful reply without a "decisions" member counts as an empty list, so this poll is good
  // and sets the time.
  EXPECT_TRUE(c.check_for_decisions().empty());
  EXPECT_EQ(c.get_status()["last_poll_time"], "2026-03-02T10:00:00.123456");

  // A bad second element: the first is carried out and reported, the poll ends.
  terminal->positions = {pos(5, "EURUSD")};
  decisions({{{"position_id", "a_b_5"}, {"action", "HOLD"}, {"symbol", "EURUSD"}}, "junk"});
  log.clear();
  // The result is empty although one decision was carried out: an error in mid-list drops the
  // results gathered so far, while the report already sent stands.
  EXPECT_TRUE(c.check_for_decisions().empty());
  EXPECT_EQ(reports().size(), 1u);
  EXPECT_TRUE(log.mentions("Unexpected error in check_for_decisions: "));

  // No server is expected on this port, so the connection itself fails. That is logged as a
  // network error, apart from the unexpected errors above.
  ExitEngineClient offline("http://127.0.0.1:1", kKey, terminal);
  log.clear();
  EXPECT_TRUE(offline.check_for_decisions().empty());
  EXPECT_TRUE(log.mentions("Network error fetching exit decisions: "));
  // The license key goes out with each request, so the error text must not repeat it.
  EXPECT_FALSE(log.mentions(kKey));
}

TEST_F(ExitClient, StatusMasksTheKeyToItsLastFourCharacters) {
  auto status = client().get_status();
  EXPECT_EQ(status, nlohmann::ordered_json::parse(R"({"running": false, "last_poll_time": null,
      "poll_interval_seconds": 60, "decisions_executed": 0, "account_key_masked": "****5678"})"));
  // A 12-character key shows none of its characters, while the 20-character one shows four. An
  // empty key is reported as "unknown", so a key that was never set can be told from a short one.
  EXPECT_EQ(ExitEngineClient("https://x", "123456789012", nullptr).get_status()["account_key_masked"], "****");
  EXPECT_EQ(ExitEngineClient("https://x", "", nullptr).get_status()["account_key_masked"], "unknown");
}

TEST_F(ExitClient, OnePollingThreadThatStopsAtOnce) {
  // A slow server: the list request is held until the test ends.
  std::promise<void> arrived;
  // Setting a promise twice throws, so only the first request may do it. Both variables are
  // declared before the server and so outlive it, which keeps the handler's references valid.
  bool first = true;
  ts::LocalHttpServer slow;
  slow.on("GET", "/api/exit/all", [&](const ts::RecordedRequest&, httplib::Response& res) {
    if (first) {
      first = false;
      arrived.set_value();
    }
    // Shorter than the client's own 10 s time-out: only a stop that cuts
    // the request short ends it while the reply is held.
    slow.hold(std::chrono::seconds(8));
    res.set_content(R"({"success": true})", "application/json");
  });
  ts::CapturedLog log;
  ExitEngineClient c(slow.base_url(), kKey, terminal);
  c.start_polling_thread();
  // The second start must change nothing but the log; the single recorded request at the end
  // confirms that no second thread polled.
  c.start_polling_thread();
  EXPECT_EQ(log.count("Exit engine polling already running"), 1u);
  EXPECT_TRUE(c.get_status()["running"]);
  // The stop has to land in the middle of a request. The promise shows that the request arrived,
  // and the wait below that its reply is really being held, because the handler sets the promise
  // first.
  ASSERT_EQ(arrived.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(slow.wait_for_holding(1));
  c.stop_polling();
  // The reply is still held after stop_polling has returned, so the stop cut the request short and
  // did not wait out the 8 seconds.
  EXPECT_EQ(slow.holding(), 1) << "the stop waited for the held reply";
  EXPECT_FALSE(c.running());
  EXPECT_EQ(slow.requests().size(), 1u);
}

TEST_F(ExitClient, APositionIdIsSentAsOnePercentEncodedSegment) {
  terminal->positions = {pos(77, "EURUSD")};
  // The slash and the blank lie in the account part, so splitting at the underscores still gives
  // three parts and ticket 77.
  decisions({{{"position_id", "acc/1 x_EURUSD_77"}, {"action", "HOLD"}, {"symbol", "EURUSD"}}});
  client().check_for_decisions();
  ASSERT_EQ(reports().size(), 1u);
  // Sent raw, the slash would split the id into two path segments. The target is compared because
  // it keeps the encoded form.
  EXPECT_EQ(reports()[0].target, "/api/exit/decision/acc%2F1%20x_EURUSD_77");
}

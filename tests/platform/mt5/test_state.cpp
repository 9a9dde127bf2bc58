// The simulated broker's state file: restarts, damaged files, credentials.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/mt5/sim_store.h"
#include "platform/secrets/secret_store.h"
#include "sim_fixture.h"

namespace corvantis::mt5::testing {
namespace {

namespace fs = std::filesystem;

// A file that is missing or cannot be opened gives an empty string and no error, so copy_files()
// asks fs::exists() first and treats "not there" as empty content on purpose.
std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A secret store that keeps its secrets "across runs" (for the test's life).
class LastingStore final : public secrets::SecretStore {
 public:
  bool store(const std::string& k, const std::string& v) override { return inner.store(k, v); }
  std::optional<std::string> lookup(const std::string& k) override { return inner.lookup(k); }
  bool remove(const std::string& k) override { return inner.remove(k); }
  bool persistent() const override { return true; }
  std::string backend_name() const override { return "test"; }
  secrets::MemorySecretStore inner;
};

// Each test has a folder of its own with one state file in it. A test starts a broker there,
// trades, then either restarts on the same files or opens a copy of them, and compares what comes
// back with what it noted before.
class State : public SimTest {
 protected:
  // The folder carries the test's name, so tests running at once do not share files. It is emptied
  // first because a run that died before TearDown() leaves its files behind, and a broker would
  // load them as its state.
  void SetUp() override {
    SimTest::SetUp();
    dir = fs::path(CORVANTIS_TEST_TMP) / ("mt5_state_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    file = dir / "broker_state.json";
  }
  // The secret store is global to the process, so one that a test installed is taken out here, or
  // the next test would start with it.
  void TearDown() override {
    SimTest::TearDown();
    secrets::set_secret_store(nullptr);
    fs::remove_all(dir);
  }
  // With write_behind false a change is on disk by the time the call returns, so a test can copy
  // or edit the files without a flush(). The secret store is off by default, so tests do not
  // depend on one being installed.
  SimulatorOptions options(bool write_behind = true) {
    SimulatorOptions o;
    o.state_file = file;
    o.write_behind = write_behind;
    o.use_secret_store = false;
    return o;
  }
  // The old pair has to be gone before start() opens the file again: a broker that finds the file
  // held by another reads it but saves nothing. Both pointers are dropped because the terminal is
  // built over the broker.
  void restart(const SimulatorOptions& o) {
    term.reset();
    broker.reset();
    start(o);
  }
  // Another broker over a copy of the files as they are now on disk: what a
  // kill of this process at this moment would leave.
  struct Copy {
    // Assigning {} to a Copy closes both. Do that before its folder is copied into again, since
    // copy_files() deletes the folder it is about to fill.
    std::shared_ptr<SimulatedBroker> broker;
    std::shared_ptr<SimulatedTerminal> term;
  };
  // The snapshot writer runs beside the calls and may still be replacing the
  // snapshot and removing the journal segments it holds after flush()
  // returns; a copy taken across such a change is no state the disk was
  // ever in, so it is taken again.
  fs::path copy_files(const std::string& name = "copy") {
    // The copy lies beside the test's folder and not inside it, or the loop over dir below would
    // meet its own output.
    const fs::path to = dir.parent_path() / (dir.filename().string() + "_" + name);
    for (;;) {
      // The snapshot's text is read before and after the copying. Equal texts mean that the
      // snapshot was not replaced in between; a snapshot not yet written counts as empty both
      // times.
      const std::string snapshot = fs::exists(file) ? read_all(file) : std::string();
      fs::remove_all(to);
      fs::create_directories(to);
      // A journal segment can vanish between being listed and being copied. The error_code form
      // reports that without throwing, and once it is set the remaining files are skipped and the
      // round starts over.
      std::error_code gone;
      // Lock files stay out of the copy: it stands for what a dead process leaves, and such a
      // process no longer holds anything.
      for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() != ".lock" && !gone) fs::copy_file(e.path(), to / e.path().filename(), gone);
      if (!gone && snapshot == (fs::exists(file) ? read_all(file) : std::string())) return to;
    }
  }
  // Opens a broker and a terminal on a folder made by copy_files(), writing each change at once so
  // that nothing is pending when the copy is closed. The check is an EXPECT because gtest's fatal
  // assertions work only in functions that return void.
  Copy open_at(const fs::path& folder) {
    SimulatorOptions o = options(false);
    o.state_file = folder / "broker_state.json";
    Copy c;
    c.broker = std::make_shared<SimulatedBroker>(o);
    c.term = std::make_shared<SimulatedTerminal>(c.broker);
    EXPECT_TRUE(c.term->initialize());
    return c;
  }
  // Uses the same folder name each time, so close the Copy from an earlier call before calling
  // this again.
  Copy load_copy() { return open_at(copy_files()); }
  // Finds only files set aside as ".invalid-", which is JSON that parsed but did not hold up as a
  // state. Text that is not JSON at all goes to ".corrupt-" and is not listed here.
  std::vector<fs::path> kept_aside(const fs::path& folder) const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().filename().string().find(".invalid-") != std::string::npos) out.push_back(e.path());
    return out;
  }
  fs::path dir, file;
};

TEST_F(State, BalancesPositionsAndHistorySurviveARestart) {
  start(options());
  const std::int64_t demo = term->account_info()->login;
  const Tick t = *term->symbol_info_tick("EURUSD");
  // This position has to be open still after the 600 seconds below, so its stop sits 0.004 under
  // the bid; the second position is closed by hand to give the history a finished trade.
  TradeRequest r = market("EURUSD", ORDER_TYPE_BUY, 0.3);
  r.sl = t.bid - 0.004;
  const std::uint64_t kept = send_ok(r).order;
  const std::uint64_t closed = send_ok(market("USDJPY", ORDER_TYPE_SELL, 0.2, ORDER_FILLING_IOC)).order;
  advance(600);
  send_ok(close_of(position(closed), 0.0, ORDER_FILLING_IOC));
  ASSERT_TRUE(term->symbol_select("EURCHF", true));
  const auto positions = *term->positions_get();
  // The range runs from 1970 to 4e9 seconds, which falls in 2096, so it takes in every deal the
  // test makes.
  const auto deals = *term->history_deals_get(common::from_seconds(0), common::from_seconds(4e9));
  const double balance = term->account_info()->balance;

  restart(options());
  EXPECT_EQ(term->account_info()->login, demo);
  // Balances and prices are compared exactly, not within a tolerance: a double written to the file
  // has to read back as the same double, or small errors would build up over restarts.
  EXPECT_EQ(term->account_info()->balance, balance);
  auto after = *term->positions_get();
  // The size is asserted before any indexing, since after[0] on an empty list would be undefined
  // behaviour and not a failed test.
  ASSERT_EQ(after.size(), positions.size());
  EXPECT_EQ(after[0].ticket, kept);
  EXPECT_EQ(after[0].sl, positions[0].sl);
  EXPECT_EQ(after[0].price_open, positions[0].price_open);
  EXPECT_EQ(after[0].time_msc, positions[0].time_msc);
  auto deals_after = *term->history_deals_get(common::from_seconds(0), common::from_seconds(4e9));
  ASSERT_EQ(deals_after.size(), deals.size());
  for (std::size_t i = 0; i < deals.size(); ++i) {
    EXPECT_EQ(deals_after[i].ticket, deals[i].ticket);
    EXPECT_EQ(deals_after[i].profit, deals[i].profit);
    EXPECT_EQ(deals_after[i].price, deals[i].price);
  }
  // The choice of visible symbols is saved as well; EURCHF was selected before the restart only to
  // have something to look for here.
  EXPECT_TRUE(term->symbol_info("EURCHF")->visible);
  // New tickets continue after the old ones.
  EXPECT_GT(send_ok(market("EURUSD", ORDER_TYPE_BUY, 0.1)).order, closed);

  // The file is for the user only. (With the secret store switched off, as
  // here, the demo password is kept in the file; with a store it is not.)
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto demo_creds = broker->demo_credentials();
  ASSERT_TRUE(demo_creds);
  // A second terminal logs in with number, password and server spelled out. That start() got a
  // session does not show that the stored password still fits.
  SimulatedTerminal again(broker);
  InitializeParams p;
  p.login = demo_creds->login;
  p.password = demo_creds->password;
  p.server = demo_creds->server;
  EXPECT_TRUE(again.initialize(p)) << "the demo password works after a restart";
}

// Demo accounts opened as a broker opens them (a number, a deposit, a
// leverage) are the broker's own: each logs in with the password it was
// given and keeps its figures across a restart; a number taken or figures
// no account can have open nothing.
TEST_F(State, DemoAccountsOpenedLaterAreKeptLikeTheFirst) {
  start(options());
  const std::int64_t demo = term->account_info()->login;
  // A login of 0 lets the broker pick the number, and it picks the one after the demo account's.
  // Any other value asks for exactly that number.
  const auto asked = broker->open_demo_account(0, 2500.5, 30);
  const auto chosen = broker->open_demo_account(7777777, 5000, 500);
  ASSERT_TRUE(asked && chosen);
  EXPECT_EQ(asked->login, demo + 1) << "the next free number";
  EXPECT_EQ(chosen->login, 7777777);
  EXPECT_NE(asked->password, chosen->password);
  EXPECT_FALSE(broker->open_demo_account(7777777, 1000, 100)) << "a number is never given twice";
  // A deposit of 0 and a leverage of 0 are each refused on their own; the other figure in the call
  // is a good one, so the refusal can come from nothing else.
  EXPECT_FALSE(broker->open_demo_account(0, 0, 100));
  EXPECT_FALSE(broker->open_demo_account(0, 1000, 0));

  restart(options());
  struct Kept {
    Credentials login;
    double balance;
    std::int64_t leverage;
  } kept[] = {{*asked, 2500.5, 30}, {*chosen, 5000, 500}};
  for (const auto& k : kept) {
    // Each account gets its own session, so the balance and leverage read below belong to the
    // login just made and not to the one the fixture's terminal holds.
    SimulatedTerminal session(broker, false);
    InitializeParams p;
    p.login = k.login.login;
    p.password = k.login.password;
    p.server = k.login.server;
    ASSERT_TRUE(session.initialize(p)) << k.login.login;
    EXPECT_EQ(session.account_info()->balance, k.balance);
    EXPECT_EQ(session.account_info()->leverage, k.leverage);
  }
  EXPECT_EQ(broker->demo_credentials()->login, demo) << "the first demo account stays the terminal's own";
}

TEST_F(State, WritesEachChangeBeforeReturningWhenAsked) {
  // Without write-behind the copy below needs no flush(): once send_ok() has returned, the
  // position must be on disk already.
  start(options(false));
  const std::uint64_t ticket = send_ok(market("EURUSD", ORDER_TYPE_BUY, 0.1)).order;
  // What a kill right now would leave on disk holds the position.
  auto after_kill = load_copy();
  auto positions = *after_kill.term->positions_get();
  ASSERT_EQ(positions.size(), 1u);
  EXPECT_EQ(positions[0].ticket, ticket);
  after_kill = {};
  // A clean stop leaves it all in the one file, in the form earlier
  // versions read.
  restart(options(false));
  // This stops a broker that loaded its state from disk, so the file checked below is written from
  // loaded data and not from the session that made the trade.
  term.reset();
  broker.reset();
  const auto doc = nlohmann::json::parse(read_all(file));
  EXPECT_EQ(doc["format"], "corvantis-simulated-broker");
  EXPECT_EQ(doc["version"], 1);
  ASSERT_EQ(doc["accounts"][0]["positions"].size(), 1u);
  EXPECT_EQ(doc["accounts"][0]["positions"][0]["ticket"], ticket);
  // The order made one deal; the other was there from the opening of the account.
  EXPECT_EQ(doc["accounts"][0]["deals"].size(), 2u);
  // A clean stop folds the journal into the snapshot, so a segment still lying here would mean
  // that part of the state is outside the one file.
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_EQ(e.path().filename().string().find(".journal-"), std::string::npos) << e.path();
}

TEST_F(State, StopsThatFireWhileTheProgramIsAwayAreApplied) {
  start(options());
  const Tick t = *term->symbol_info_tick("GBPUSD");
  TradeRequest r = market("GBPUSD", ORDER_TYPE_SELL, 0.1);
  // Adding 0.0008 in binary can leave a tail beyond the fifth decimal, so the sum is rounded to
  // the symbol's digits: an ask of 1.26543 gives a stop of 1.26623. That is close enough for a
  // week of prices to reach.
  r.sl = std::round((t.ask + 0.0008) * 1e5) / 1e5;
  const std::uint64_t ticket = send_ok(r).order;
  restart(options());
  // The test itself does not read the account between moving the clock and restarting, so nothing
  // it asks for prompts the broker to look at the stop.
  advance(7 * kDay);
  restart(options());
  EXPECT_TRUE(term->positions_get()->empty());
  // The filter leaves only this position's deals, so back() is the one that closed it. Its reason
  // tells a stop from any other way of closing.
  DealFilter f;
  f.position = ticket;
  EXPECT_EQ(term->history_deals_get(f)->back().reason, DEAL_REASON_SL);
}

TEST_F(State, DamagedFilesAreMovedAsideNotLost) {
  struct Case {
    const char* name;
    const char* content;
    const char* aside_marker;
  };
  // The marker shows how far loading came: ".corrupt-" when the text does not parse, ".invalid-"
  // when it parses but the contents are refused. The longer cases are complete states with one bad
  // value each, so that value alone decides.
  for (const Case& c : {Case{"not JSON", "{ this is not json", ".corrupt-"},
                        Case{"not a state file", "{\"accounts\": 3}", ".invalid-"},
                        Case{"position on an unknown symbol",
                             R"({"format":"corvantis-simulated-broker","version":1,"terminal_login":1,"demo_login":1,
                                 "next_login":2,"next_order":1,"next_deal":1,"accounts":[{"login":1,"server":"S","name":"N",
                                 "currency":"USD","leverage":100,"trade_mode":0,"balance":5,"processed_until":0,
                                 "password":{"salt":"00","hash":"00","iterations":1},"deals":[],
                                 "positions":[{"ticket":1,"time_msc":0,"time_update_msc":0,"type":0,"magic":0,"identifier":1,
                                 "reason":0,"volume":1,"price_open":1,"sl":0,"tp":0,"swap":0,"symbol":"FOO","comment":""}]}]})",
                             ".invalid-"},
                        Case{"a counter beyond 2^64",
                             R"({"format":"corvantis-simulated-broker","version":1,"terminal_login":1,"demo_login":1,
                                 "next_login":2,"next_order":1,"next_deal":1e20,"accounts":[]})",
                             ".invalid-"}}) {
    // The broker of the previous case has to be gone before the folder is emptied, or its last
    // save could land among the files of this case.
    term.reset();
    broker.reset();
    fs::remove_all(dir);
    fs::create_directories(dir);
    { std::ofstream(file) << c.content; }
    start(options());
    bool kept = false;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().find(c.aside_marker) != std::string::npos) {
        kept = true;
        // The file set aside must hold the very bytes it had, so that somebody can still repair it
        // by hand.
        EXPECT_EQ(read_all(e.path()), c.content) << c.name;
      }
    }
    EXPECT_TRUE(kept) << c.name;
    EXPECT_EQ(term->account_info()->balance, 10000.0) << c.name << ": a fresh demo account";
    // Saving runs behind the calls here, so the new state file is only certain to exist after a
    // flush().
    broker->flush();
    EXPECT_TRUE(fs::exists(file)) << c.name;
  }
}

TEST_F(State, AStateFileThatCannotBeReadIsNotWrittenOver) {
  // The path exists but cannot be read as a file. That differs from a missing file, which may
  // simply be created, and from a damaged one, which is moved aside.
  fs::create_directories(file / "inner");  // a folder in the state file's place
  start(options(false));
  EXPECT_EQ(term->account_info()->balance, 10000.0);
  // The trade gives the broker something to save; without it, the checks below could pass merely
  // because there was nothing to write.
  send_ok(market("EURUSD", ORDER_TYPE_BUY, 0.1));
  broker->flush();
  EXPECT_TRUE(fs::is_directory(file / "inner"));
  // The folder standing in for the state file and the lock file are the only entries allowed, so a
  // temporary file, a journal segment or a set-aside copy fails the test.
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() != ".lock") {
      EXPECT_EQ(e.path(), file) << "nothing moved or written beside it";
    }
}

TEST_F(State, EachInvalidFileMovedAsideKeepsItsOwnCopy) {
  // The two starts follow each other at once, so a set-aside name made from the clock alone could
  // be the same twice and the second file would replace the first. The contents differ to show
  // which one survived.
  for (const char* content : {"{\"accounts\": 1}", "{\"accounts\": 2}"}) {
    term.reset();
    broker.reset();
    { std::ofstream(file) << content; }
    start(options());
  }
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().find(".invalid-") != std::string::npos) kept.push_back(read_all(e.path()));
  }
  // A directory is listed in no fixed order, so the texts are sorted before they are compared.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"{\"accounts\": 1}", "{\"accounts\": 2}"}));
}

TEST_F(State, StopsFarAwayButHeldAtTheDigitsSurviveARestart) {
  start(options());
  TradeRequest sell = market("EURUSD", ORDER_TYPE_SELL, 0.1);
  // A sell is stopped above the price and a buy takes its profit above it, so both levels are
  // valid however far off. The second has 14 significant digits, which a double holds, so it must
  // come back exactly.
  sell.sl = 1e9;
  TradeRequest buy = market("EURUSD", ORDER_TYPE_BUY, 0.1);
  buy.tp = 123456789.12345;
  const std::uint64_t s1 = send_ok(sell).order;
  const std::uint64_t b1 = send_ok(buy).order;
  restart(options());
  EXPECT_EQ(position(s1).sl, 1e9);
  EXPECT_EQ(position(b1).tp, 123456789.12345);
  // Nothing set aside means that the loader took these large levels as they are and did not
  // mistake them for damage.
  EXPECT_TRUE(kept_aside(dir).empty());
}

TEST_F(State, ADamagedAccountCostsThatAccountAlone) {
  // Each case changes one value in one account's JSON. The lambdas index positions[0] and
  // deals[0], so that account must have an open position and a deal before they run.
  struct Case {
    const char* name;
    std::function<void(nlohmann::json& account)> damage;
  };
  const Case cases[] = {
      // What a stop that overflowed to infinity once left in the file.
      {"a stop loss of null", [](nlohmann::json& a) { a["positions"][0]["sl"] = nullptr; }},
      // Processed up to a time that would hang the catch-up, charge swaps for
      // every night since 1970, or never come.
      {"processed far in the past", [](nlohmann::json& a) { a["processed_until"] = -1e20; }},
      {"processed from 1970", [](nlohmann::json& a) { a["processed_until"] = 0; }},
      {"processed in the future", [](nlohmann::json& a) { a["processed_until"] = 1e20; }},
      {"a deal without its profit", [](nlohmann::json& a) { a["deals"][0].erase("profit"); }},
      // Beyond 2^64 the reader holds a float, whose cast to a ticket is
      // undefined; at the counter's end the next ticket wraps round.
      {"a deal ticket beyond 2^64", [](nlohmann::json& a) { a["deals"][0]["ticket"] = 1e20; }},
      {"a position ticket at the counter's end",
       [](nlohmann::json& a) { a["positions"][0]["ticket"] = std::numeric_limits<std::uint64_t>::max(); }},
      {"a position type beyond an int", [](nlohmann::json& a) { a["positions"][0]["type"] = 4294967296.0; }},
      // A password check against it would hold every login for hours.
      {"a verifier of endless rounds", [](nlohmann::json& a) { a["password"]["iterations"] = 2147483647; }},
  };
  // Every case builds its state from nothing, because the damaged file and the copy set aside by
  // the case before would upset the count of kept files at the end.
  for (const Case& c : cases) {
    term.reset();
    broker.reset();
    fs::remove_all(dir);
    fs::create_directories(dir);
    start(options());
    const std::int64_t demo = term->account_info()->login;
    AccountSpec spec;
    spec.password = "second-pass-1";
    const std::int64_t second = broker->add_account(spec);
    ASSERT_NE(second, 0);
    // This goes to the demo account, which is damaged later; the GBPUSD order below goes to the
    // second account, which must come through untouched.
    send_ok(market("EURUSD", ORDER_TYPE_BUY, 0.5));
    ASSERT_TRUE(term->login(second, "second-pass-1", "Corvantis-Demo"));
    const std::uint64_t kept = send_ok(market("GBPUSD", ORDER_TYPE_SELL, 0.2)).order;
    const double kept_balance = term->account_info()->balance;
    // A clean stop puts the whole state into the one file. With records still in a journal, the
    // edit below would not be the last word on the account.
    term.reset();
    broker.reset();

    auto doc = nlohmann::json::parse(read_all(file));
    for (auto& a : doc["accounts"])
      if (a["login"] == demo) c.damage(a);
    // The text is kept in a variable because the file set aside is compared with it byte for byte
    // at the end.
    const std::string damaged = doc.dump(2);
    { std::ofstream(file) << damaged; }

    start(options());
    // The second account is reached by an explicit login on a separate terminal, so the result
    // does not hang on which account start() ends up in once the demo account is left out.
    SimulatedTerminal other(broker);
    InitializeParams p;
    p.login = second;
    p.password = "second-pass-1";
    ASSERT_TRUE(other.initialize(p)) << c.name;
    EXPECT_EQ(other.account_info()->balance, kept_balance) << c.name;
    auto positions = *other.positions_get();
    ASSERT_EQ(positions.size(), 1u) << c.name;
    EXPECT_EQ(positions[0].ticket, kept) << c.name;
    // The broker may offer no demo account or a new one with another number; both pass. Only the
    // damaged number turning up again is a failure.
    EXPECT_FALSE(broker->demo_credentials() && broker->demo_credentials()->login == demo) << c.name << ": left out";
    const auto aside = kept_aside(dir);
    ASSERT_EQ(aside.size(), 1u) << c.name;
    EXPECT_EQ(read_all(aside[0]), damaged) << c.name << ": the file as it was is kept";
  }
}

TEST_F(State, AJournalCutShortByAKillLoadsUpToItsLastWholeRecord) {
  start(options(false));
  const std::int64_t demo = term->account_info()->login;
  // Each round opens a position and all but GBPUSD close it again, so the journal holds openings
  // and closings: four and three, seven deals in all.
  for (const char* symbol : {"EURUSD", "GBPUSD", "AUDUSD", "EURUSD"}) {
    const std::uint64_t t = send_ok(market(symbol, ORDER_TYPE_BUY, 0.1, ORDER_FILLING_FOK)).order;
    advance(60);
    if (std::string(symbol) != "GBPUSD") send_ok(close_of(position(t)));
  }
  const std::size_t live_deals = term->history_deals_get(common::from_seconds(0), common::from_seconds(4e9))->size();
  const fs::path copy = copy_files("kill");
  fs::path segment;
  for (const auto& e : fs::directory_iterator(copy))
    if (e.path().filename().string().find(".journal-") != std::string::npos) segment = e.path();
  ASSERT_FALSE(segment.empty());
  const std::string journal = read_all(segment);
  std::size_t last_deals = 0;
  // About 40 cuts are tried whatever the length: 8,030 bytes give steps of 200. The lower bound of
  // 1 keeps a journal under 40 bytes from giving a step of 0, with which the loop would never move
  // on.
  const std::size_t step = std::max<std::size_t>(1, journal.size() / 40);
  // The step is clamped so that the full length is tried as well: with 8,030 bytes the cuts run 0,
  // 200, ... 8,000, 8,030. From there cut + 1 exceeds the size and ends the loop.
  for (std::size_t cut = 0; cut <= journal.size(); cut = cut < journal.size() ? std::min(cut + step, journal.size()) : cut + 1) {
    const fs::path at = dir.parent_path() / (dir.filename().string() + "_cut");
    fs::remove_all(at);
    fs::create_directories(at);
    // Everything but the segment is copied whole, and then the segment is written as its first
    // bytes only, as if the process had died in the middle of an append.
    for (const auto& e : fs::directory_iterator(copy))
      if (e.path().filename() != segment.filename()) fs::copy_file(e.path(), at / e.path().filename());
    { std::ofstream(at / segment.filename(), std::ios::binary) << journal.substr(0, cut); }
    Copy c = open_at(at);
    EXPECT_EQ(c.term->account_info()->login, demo) << "cut at " << cut;
    const std::size_t deals = c.term->history_deals_get(common::from_seconds(0), common::from_seconds(4e9))->size();
    // Most cuts fall inside a record, which must then be dropped as a whole. A longer journal may
    // add deals but must not lose any that a shorter one had.
    EXPECT_GE(deals, last_deals) << "cut at " << cut;
    last_deals = deals;
    // The broker is closed before the folder is looked through, so anything it does while stopping
    // is covered by the check, and the next round can delete the folder.
    c = {};
    EXPECT_TRUE(kept_aside(at).empty()) << "cut at " << cut << ": a cut-short record is no damage";
  }
  // This folder is opened only now because a broker running in it would change the files that the
  // loop copies from.
  Copy whole = open_at(copy);
  EXPECT_EQ(whole.term->history_deals_get(common::from_seconds(0), common::from_seconds(4e9))->size(), live_deals);
}

TEST_F(State, AJournalRecordWithACounterOutOfRangeEndsTheReplayThere) {
  start(options(false));
  const std::uint64_t first = send_ok(market("EURUSD", ORDER_TYPE_BUY, 0.1)).order;
  send_ok(market("GBPUSD", ORDER_TYPE_BUY, 0.1));
  const fs::path copy = copy_files("counter");
  fs::path segment;
  for (const auto& e : fs::directory_iterator(copy))
    if (e.path().filename().string().find(".journal-") != std::string::npos) segment = e.path();
  ASSERT_FALSE(segment.empty());
  std::string journal = read_all(segment);
  ASSERT_FALSE(journal.empty());
  // Records end in a newline, so the search starts before the final one. For "A\nB\n" it starts at
  // 2, finds the newline at 1 and gives 2, where B begins. With a single record rfind() gives
  // npos, and adding 1 wraps to 0, the start of the text.
  const std::size_t last = journal.rfind('\n', journal.size() - 2) + 1;
  const std::size_t at = journal.find("\"next_deal\":", last);
  ASSERT_NE(at, std::string::npos);
  // The value runs to the next comma or closing brace, so the replacement fits whether or not
  // next_deal is the last field of its object, and the line stays valid JSON. Only the range of
  // the number is wrong.
  const std::size_t end = journal.find_first_of(",}", at);
  journal.replace(at, end - at, "\"next_deal\":1e20");
  { std::ofstream(segment, std::ios::binary) << journal; }

  Copy c = open_at(copy);
  const auto positions = *c.term->positions_get();
  // The second order's record carries the bad counter, so it is dropped as a whole: its position
  // must not appear merely because that part of the record was readable.
  ASSERT_EQ(positions.size(), 1u) << "the records before it are applied, it and those after not";
  EXPECT_EQ(positions[0].ticket, first);
  c = {};
  EXPECT_FALSE(kept_aside(copy).empty()) << "the journal as it was is kept";
}

TEST_F(State, StateFilesOfEarlierVersionsLoadAsTheyAre) {
  start(options());
  const std::uint64_t ticket = send_ok(market("USDJPY", ORDER_TYPE_SELL, 0.3, ORDER_FILLING_IOC)).order;
  const double balance = term->account_info()->balance;
  term.reset();
  broker.reset();
  // The file as the previous version wrote it: indented, without a journal.
  auto doc = nlohmann::ordered_json::parse(read_all(file));
  // The document is read as ordered_json, which keeps the keys in the order of the file; the plain
  // json type would sort them on writing, and the test would load a layout that no broker wrote.
  doc.erase("journal");
  { std::ofstream(file) << doc.dump(2); }
  start(options());
  EXPECT_EQ(term->account_info()->balance, balance);
  EXPECT_EQ(position(ticket).volume, 0.3);
  EXPECT_TRUE(kept_aside(dir).empty());
}

TEST_F(State, ASaveWritesWhatChangedNotTheHistory) {
  SimulatorOptions o = options();
  // Every round trip below can lose a little, so the balance is set high enough that a thousand of
  // them cannot run the account short and have an order refused.
  o.demo_balance = 1e9;
  start(o);
  for (int i = 0; i < 1000; ++i) {
    const std::uint64_t t = send_ok(market("EURUSD", ORDER_TYPE_BUY, 0.01)).order;
    send_ok(close_of(position(t)));
  }
  // The saves of the thousand round trips are finished before the counters are cleared, or one
  // still pending would be counted with the single order below.
  broker->flush();
  broker->reset_save_stats();
  send_ok(market("EURUSD", ORDER_TYPE_BUY, 0.01));
  broker->flush();
  const auto stats = broker->save_stats();
  EXPECT_EQ(stats.saves, 1u);
  EXPECT_LT(stats.journal_bytes, 3000u) << "one position and one deal, not 2,000 deals";
}

TEST_F(State, SnapshotsWrittenWhileSavesGoOnLoseNothing) {
  SimulatorOptions o = options();
  // A limit of 8 KiB is passed many times in the loop, so new snapshots are begun while orders are
  // still adding to the journal.
  o.journal_size_before_snapshot = 8 * 1024;
  start(o);
  std::vector<std::uint64_t> open;
  for (int i = 0; i < 300; ++i) {
    const std::uint64_t t = send_ok(market(i % 2 ? "EURUSD" : "GBPUSD", ORDER_TYPE_BUY, 0.01)).order;
    // Every third position is closed, which makes 100 closed and 200 left open. A lost record
    // shows in the number of positions, in the number of deals or in both.
    if (i % 3 == 0) send_ok(close_of(position(t)));
    else open.push_back(t);
    if (i % 25 == 0) broker->flush();  // saves of their own beside the writer's, each past the snapshot size
  }
  broker->flush();
  EXPECT_GE(broker->save_stats().snapshots, 2u);
  const std::size_t deals = term->history_deals_get(common::from_seconds(0), common::from_seconds(4e9))->size();
  // What a kill would leave, and what a clean stop leaves.
  Copy killed = load_copy();
  EXPECT_EQ(killed.term->positions_get()->size(), open.size());
  EXPECT_EQ(killed.term->history_deals_get(common::from_seconds(0), common::from_seconds(4e9))->size(), deals);
  killed = {};
  restart(options());
  EXPECT_EQ(term->positions_get()->size(), open.size());
  EXPECT_EQ(term->history_deals_get(common::from_seconds(0), common::from_seconds(4e9))->size(), deals);
  EXPECT_TRUE(kept_aside(dir).empty());
}

TEST_F(State, WhatAnAnswerConfirmsSurvivesAKill) {
  start(options());  // write-behind, as the program runs it
  const Tick t = *term->symbol_info_tick("GBPUSD");
  TradeRequest r = market("GBPUSD", ORDER_TYPE_SELL, 0.1);
  r.sl = std::round((t.ask + 0.0008) * 1e5) / 1e5;
  const std::uint64_t stopped = send_ok(r).order;
  const std::uint64_t closed = send_ok(market("EURUSD", ORDER_TYPE_BUY, 0.2)).order;
  // Each answer is checked against what a kill right after it would leave.
  auto deals_on_disk = [&] {
    // The copy is closed when the lambda returns, so the next call can fill the same folder again.
    // The result is the number of open positions and the ids of those with a closing deal.
    Copy c = load_copy();
    std::set<std::uint64_t> out;
    const auto deals = c.term->history_deals_get(common::from_seconds(0), common::from_seconds(4e9));
    for (const auto& d : deals.value_or(std::vector<TradeDeal>{}))
      if (d.entry == DEAL_ENTRY_OUT) out.insert(d.position_id);
    return std::make_pair(c.term->positions_get()->size(), out);
  };
  EXPECT_EQ(deals_on_disk(), std::make_pair(std::size_t{2}, std::set<std::uint64_t>{}));
  // There is no flush() between this answer and the check after it: with write-behind on, the
  // answer itself has to wait until the closing deal is on disk.
  send_ok(close_of(position(closed)));
  EXPECT_EQ(deals_on_disk(), std::make_pair(std::size_t{1}, std::set<std::uint64_t>{closed}));
  // A stop the broker fills while time passes, first seen by a read.
  advance(7 * kDay);
  ASSERT_TRUE(term->positions_get()->empty());
  EXPECT_EQ(deals_on_disk(), std::make_pair(std::size_t{0}, std::set<std::uint64_t>{closed, stopped}));
}

TEST_F(State, AnAnswerWaitsForItsSaveAndMarketDataDoesNot) {
  start(options());
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  // The hook stops the journal write where it is. cv.wait() gives up the mutex while it waits, so
  // the test can still take it to see entered and to set release.
  test_hooks::set_journal_write_hook([&](int, const std::string&) {
    std::unique_lock lk(m);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  });
  // The disk holds the order's save: the order is carried out, but neither
  // its answer nor a read that would show the position comes before the save.
  auto order = std::async(std::launch::async, [&] { return term->order_send(market("EURUSD", ORDER_TYPE_BUY, 0.1)); });
  {
    // The read must not start before the save is held up, or it could be answered before the order
    // exists and show nothing about waiting.
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return entered; }));
  }
  auto read = std::async(std::launch::async, [&] { return term->positions_get()->size(); });
  // A timeout is the wanted result: the call has not returned while the write is held. The read
  // was started before this wait and has had the same 200 ms, so one more millisecond is enough
  // for it.
  const bool order_waited = order.wait_for(std::chrono::milliseconds(200)) == std::future_status::timeout;
  const bool read_waited = read.wait_for(std::chrono::milliseconds(1)) == std::future_status::timeout;
  // Prices come all the same.
  auto prices = std::async(std::launch::async, [&] {
    return term->symbol_info_tick("GBPUSD").has_value() &&
           term->copy_rates_from_pos("GBPUSD", TIMEFRAME_M15, 0, 50).has_value();
  });
  const bool prices_came = prices.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  {
    // The write is let go before the results are asserted. A future from std::async blocks in its
    // destructor until its task ends, so an assertion that left the test with the hook still
    // holding would hang it.
    std::lock_guard lk(m);
    release = true;
  }
  cv.notify_all();
  test_hooks::set_journal_write_hook(nullptr);
  EXPECT_TRUE(order_waited);
  EXPECT_TRUE(read_waited);
  ASSERT_TRUE(prices_came);
  EXPECT_TRUE(prices.get());
  const auto answer = order.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->retcode, TRADE_RETCODE_DONE);
  // The read was held back until the save was done, and then it shows the position; an answer of 0
  // would mean that it was taken from before the order.
  EXPECT_EQ(read.get(), 1u);
}

TEST_F(State, AnOrderWhoseSaveFailsIsAnsweredAsTimedOut) {
  start(options());
  test_hooks::set_journal_write_hook([](int, const std::string&) { throw std::runtime_error("disk full"); });
  const auto lost = term->order_send(market("EURUSD", ORDER_TYPE_BUY, 0.1));
  // The hook is removed before the next read, since that read has to wait for a save too and would
  // meet the same failure.
  test_hooks::set_journal_write_hook(nullptr);
  EXPECT_FALSE(lost) << "an outcome the file does not hold is unknown, never DONE";
  EXPECT_EQ(term->last_error().code, RES_E_INTERNAL_FAIL_TIMEOUT);
  // The next save carries it: the position is there, after a restart too.
  const auto positions = *term->positions_get();
  ASSERT_EQ(positions.size(), 1u);
  restart(options());
  EXPECT_EQ(term->positions_get()->size(), 1u);
}

TEST_F(State, ASecondBrokerOnTheSameFileSavesNothing) {
  start(options(false));
  send_ok(market("EURUSD", ORDER_TYPE_BUY, 0.1));
  {
    SimulatorOptions o = options(false);
    o.use_secret_store = false;
    // The first broker is still running and holds the file, so this one works from what it read at
    // the start.
    auto second = std::make_shared<SimulatedBroker>(o);
    SimulatedTerminal t2(second);
    ASSERT_TRUE(t2.initialize());
    EXPECT_EQ(t2.positions_get()->size(), 1u) << "it reads the state";
    auto r = market("GBPUSD", ORDER_TYPE_BUY, 0.1);
    // The order is answered as done within the second broker, though nothing of it reaches the
    // file. Its absence is checked after the restart.
    EXPECT_EQ(t2.order_send(r)->retcode, TRADE_RETCODE_DONE);
  }
  // The second broker is closed by now. This order shows that its coming and going did not take
  // the file from the first one.
  send_ok(market("AUDUSD", ORDER_TYPE_BUY, 0.1));
  restart(options(false));
  std::vector<std::string> symbols;
  const auto positions = *term->positions_get();
  for (const auto& p : positions) symbols.push_back(p.symbol);
  EXPECT_EQ(symbols, (std::vector<std::string>{"EURUSD", "AUDUSD"}));
}

TEST_F(State, TheDemoPasswordStaysInTheOwnerOnlyFileAndNeedsNoKeyring) {
  // A keyring that keeps secrets across runs (and would ask the user for its
  // password first): the broker's own paper account never needs it.
  struct CountingStore final : secrets::SecretStore {
    // The comma operator counts the call first and then returns what the inner store says. Only
    // calls that touch secrets are counted; asking for the name or for persistent() is free.
    bool store(const std::string& k, const std::string& v) override { return ++calls, inner.store(k, v); }
    std::optional<std::string> lookup(const std::string& k) override { return ++calls, inner.lookup(k); }
    bool remove(const std::string& k) override { return ++calls, inner.remove(k); }
    bool persistent() const override { return true; }
    std::string backend_name() const override { return "counting"; }
    secrets::MemorySecretStore inner;
    int calls = 0;
  };
  auto store = std::make_shared<CountingStore>();
  secrets::set_secret_store(store);
  SimulatorOptions o = options();
  o.use_secret_store = true;
  broker = std::make_shared<SimulatedBroker>(o);
  const auto creds = broker->demo_credentials();
  ASSERT_TRUE(creds);
  // Stopping the broker writes the file that is read next.
  broker.reset();
  EXPECT_EQ(store->calls, 0) << "the first start asked the keyring";
  EXPECT_NE(read_all(file).find(creds->password), std::string::npos);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A state from the time the password went to the keyring: it is read there
  // once and kept in the file from then on.
  auto doc = nlohmann::json::parse(read_all(file));
  doc.erase("demo_password");
  { std::ofstream(file) << doc.dump(); }
  const std::string key = "mt5-simulator/" + std::to_string(creds->login) + "/password";
  // The password is put in through inner, past the counter, so that every call counted below was
  // made by the broker.
  store->inner.store(key, creds->password);
  broker = std::make_shared<SimulatedBroker>(o);
  ASSERT_TRUE(broker->demo_credentials());
  EXPECT_EQ(broker->demo_credentials()->password, creds->password);
  // One lookup and nothing else: the broker neither writes the password back to the store nor
  // removes it there.
  EXPECT_EQ(store->calls, 1);
  broker.reset();
  broker = std::make_shared<SimulatedBroker>(o);
  EXPECT_EQ(broker->demo_credentials()->password, creds->password);
  EXPECT_EQ(store->calls, 1) << "kept in the file after the one read";

  // Told not to look in the keyring, such a state offers no demo password.
  broker.reset();
  { std::ofstream(file) << doc.dump(); }
  // The file is again the one without a password, and the store still holds it. Without leave to
  // look there, the broker must report no credentials, and the count staying at 1 shows that it
  // did not look.
  o.use_secret_store = false;
  broker = std::make_shared<SimulatedBroker>(o);
  EXPECT_FALSE(broker->demo_credentials());
  EXPECT_EQ(store->calls, 1);
}

TEST_F(State, TheDefaultBackendKeepsItsStateInTheUsersFolder) {
  // The value is copied into a string because the pointer from getenv() may not outlast the
  // setenv() below.
  const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", dir.c_str(), 1);
  // A store in memory keeps the test away from the keyring of the user who runs it.
  secrets::set_secret_store(std::make_shared<secrets::MemorySecretStore>());
  // The terminal is shared by the process, so one made earlier would still use the former home
  // folder; dropping it makes terminal() build a new one under the changed HOME.
  reset_terminal();
  auto t = terminal();
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->initialize());
  EXPECT_TRUE(t->account_info());
  EXPECT_TRUE(t->symbol_info("EURUSD.m")) << "broker names carry a suffix";
  const fs::path state = dir / ".corvantis" / "simulator" / "broker_state.json";
  ASSERT_TRUE(fs::exists(state));
  EXPECT_EQ(fs::status(state).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The folder is closed to others as well as the file, so the names of the files in it cannot be
  // listed by them either.
  EXPECT_EQ(fs::status(state.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  // The terminal is dropped before HOME is put back and before TearDown() deletes the folder, so
  // no broker is left running on files that are about to go.
  reset_terminal();
  ::setenv("HOME", old_home.c_str(), 1);
}

}  // namespace
}  // namespace corvantis::mt5::testing

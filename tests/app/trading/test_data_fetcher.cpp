/*
 * Exercises DataFetcher against an in-process simulated terminal, from finding broker symbol names
 * through candles, ticks and prices to indicator values. The fixture installs a manual clock, and
 * start() builds a simulated broker and puts a counting wrapper in front of its terminal, so a
 * test can check both an answer and the terminal calls it cost. Clock, terminal and TA flag are
 * process-wide state, which TearDown puts back between tests. Most indicator tests skip the broker
 * and feed hand-built bars whose results can be worked out on paper. The shared-scan tests in the
 * middle depend on order: the scan is opened, a server is set, and the recorded requests are taken
 * after each step.
 */
#include "app/trading/market/data_fetcher.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "app/common/time.h"
#include "captured_log.h"
#include "platform/mt5/simulated_terminal.h"
#include "platform/ta/indicators.h"

using namespace corvantis;
using trading::DataFetcher;
using trading::RatesArray;

namespace {

// Tuesday 2024-06-18 12:00:00 UTC, market open.
constexpr double kTuesdayNoon = 1718712000.0;

// Passes every call to the simulated terminal and counts them; can hide the
// symbol records to play a terminal that has a tick but no record.
class CountingTerminal final : public mt5::Terminal {
 public:
  explicit CountingTerminal(std::shared_ptr<mt5::Terminal> inner) : inner_(std::move(inner)) {}
  // Atomic because the two-thread test reaches the terminal from both threads at once.
  std::atomic<int> calls{0};
  std::atomic<bool> hide_symbol_info{false};

  // The comma expression counts first and then returns the inner terminal's answer, so a failed
  // call is counted too. The other overrides use the same form.
  bool initialize(const mt5::InitializeParams& p) override { return ++calls, inner_->initialize(p); }
  bool login(std::int64_t l, const std::string& pw, const std::string& s, std::optional<int> t) override {
    return ++calls, inner_->login(l, pw, s, t);
  }
  void shutdown() override { ++calls, inner_->shutdown(); }
  std::optional<mt5::TerminalInfo> terminal_info() override { return ++calls, inner_->terminal_info(); }
  // Left out of the count, so reading the error after a failure does not disturb a test's call
  // total.
  mt5::LastError last_error() override { return inner_->last_error(); }
  std::optional<mt5::AccountInfo> account_info() override { return ++calls, inner_->account_info(); }
  std::optional<std::vector<mt5::TradePosition>> positions_get(const mt5::PositionFilter& f) override {
    return ++calls, inner_->positions_get(f);
  }
  using mt5::Terminal::history_deals_get;
  std::optional<std::vector<mt5::TradeDeal>> history_deals_get(const mt5::DealFilter& f) override {
    return ++calls, inner_->history_deals_get(f);
  }
  std::optional<std::vector<mt5::SymbolInfo>> symbols_get(const std::string& g) override {
    return ++calls, inner_->symbols_get(g);
  }
  std::optional<mt5::SymbolInfo> symbol_info(const std::string& s) override {
    // Counted before the hiding check: a hidden record still costs the caller one call.
    ++calls;
    if (hide_symbol_info) return std::nullopt;
    return inner_->symbol_info(s);
  }
  bool symbol_select(const std::string& s, bool e) override {
    // Selections get their own counter besides the general one, because a fetch also makes other
    // calls and the total could not show how often a pair was selected.
    ++selects;
    return ++calls, inner_->symbol_select(s, e);
  }
  std::atomic<int> selects{0};
  std::optional<mt5::Tick> symbol_info_tick(const std::string& s) override {
    return ++calls, inner_->symbol_info_tick(s);
  }
  std::optional<std::vector<mt5::Rate>> copy_rates_from_pos(const std::string& s, int tf, int pos, int n) override {
    {
      // The lock covers the push alone and is released before the inner terminal is called, so a
      // slow candle request does not hold up another thread.
      std::lock_guard lock(asked_mutex);
      bars_asked.push_back(n);
    }
    return ++calls, inner_->copy_rates_from_pos(s, tf, pos, n);
  }
  // How many bars each candle request asked for; cleared by taking them.
  std::vector<int> take_bars_asked() {
    std::lock_guard lock(asked_mutex);
    // Returns the recorded list and leaves an empty one behind in one step under the lock, so each
    // check sees just the requests made since the previous one.
    return std::exchange(bars_asked, {});
  }
  // Guards bars_asked, which is written from whichever thread fetches candles.
  std::mutex asked_mutex;
  std::vector<int> bars_asked;
  std::optional<mt5::OrderSendResult> order_send(const mt5::TradeRequest& r) override {
    return ++calls, inner_->order_send(r);
  }

 private:
  std::shared_ptr<mt5::Terminal> inner_;
};

// Holds the simulated world of one test. GoogleTest builds a new fixture object per test, but the
// clock, terminal and TA flag live outside it, so SetUp and TearDown must manage them.
class DataFetcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Time stands still at this instant until a test advances the clock, which is why two fetches
    // in a row can be compared for equality.
    clock = std::make_shared<common::ManualTimeSource>(common::from_seconds(kTuesdayNoon));
    common::set_time_source(clock);
  }
  void TearDown() override {
    mt5::reset_terminal();
    common::set_time_source(nullptr);
    // Needed after the test that switches the library off; without it later tests in the same
    // process would get the fallback formulas.
    trading::set_ta_available(true);
  }

  // A simulated broker listing the given broker names (each a copy of its
  // standard pair's trading details); with no names, the default instruments
  // named prefix + pair + suffix.
  void start(std::vector<std::pair<std::string, bool>> names = {}, std::string prefix = "",
             std::string suffix = "") {
    mt5::SimulatorOptions opt;
    opt.use_secret_store = false;
    opt.symbol_prefix = prefix;
    opt.symbol_suffix = suffix;
    for (const auto& [name, visible] : names) {
      mt5::sim::SymbolSpec spec;
      // A broker name takes its details from the standard pair it contains, so "mEURUSD" and
      // "EURUSD.r" both copy EURUSD. There is no break: if several matched, the last would win,
      // and a name containing no standard pair keeps the default spec.
      for (const auto& s : mt5::sim::default_symbols())
        if (name.find(s.name) != std::string::npos) spec = s;
      // Must follow the copy above, which overwrites the whole spec including its name.
      spec.name = name;
      spec.visible = visible;
      opt.symbols.push_back(spec);
    }
    broker = std::make_shared<mt5::SimulatedBroker>(opt);
    auto sim = std::make_shared<mt5::SimulatedTerminal>(broker);
    // Initialized directly on the simulated terminal, before the wrapper exists, so the call
    // counter starts at zero for the test. A failed assertion here returns from start() and does
    // not end the calling test by itself.
    ASSERT_TRUE(sim->initialize());
    term = std::make_shared<CountingTerminal>(sim);
    mt5::set_terminal(term);
  }

  // The same object is installed as the time source, so advancing it here moves time for the code
  // under test.
  std::shared_ptr<common::ManualTimeSource> clock;
  // Kept so that a test can take the terminal down or script bars while the fetcher is using it.
  std::shared_ptr<mt5::SimulatedBroker> broker;
  // Also installed as the process-wide terminal; the tests read its counters and set its hiding
  // flag through this pointer.
  std::shared_ptr<CountingTerminal> term;
};

// Builds hourly bars whose open equals their close, with high and low half_range to either side.
// The default gives a high - low of 0.001 on each bar. An empty list gives an empty array.
RatesArray bars(const std::vector<double>& closes, double half_range = 0.0005) {
  RatesArray out;
  for (std::size_t i = 0; i < closes.size(); ++i) {
    mt5::Rate r;
    r.time = static_cast<std::int64_t>(kTuesdayNoon) + static_cast<std::int64_t>(i) * 3600;
    r.open = r.close = closes[i];
    r.high = closes[i] + half_range;
    r.low = closes[i] - half_range;
    out.push_back(r);
  }
  return out;
}

std::vector<double> line(std::size_t n, double start, double step) {
  std::vector<double> v;
  // Multiplies the step instead of adding it up, so rounding errors do not accumulate along the
  // series.
  for (std::size_t i = 0; i < n; ++i) v.push_back(start + step * static_cast<double>(i));
  return v;
}

}  // namespace

// ---------------------------------------------------------------------------
// Symbol discovery and resolution

TEST_F(DataFetcherTest, DiscoveryOverBrokerSymbolSets) {
  // One broker listing with the outcome expected from it. The broker column pairs a name with its
  // visible flag, map holds standard pair to broker name, and suffix is what discovery should
  // remember afterwards. In the shortest-name case, XEURUSDPRO with 10 characters beats
  // EURUSD_LONG_NAME with 16.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, bool>> broker;
    std::vector<std::string> pairs;
    std::map<std::string, std::string> map;
    const char* suffix;
  } cases[] = {
      {"exact beats suffix", {{"EURUSD", true}, {"EURUSD.", true}}, {"EURUSD"}, {{"EURUSD", "EURUSD"}}, ""},
      {"'..' before '.'", {{"EURUSD..", true}, {"EURUSD.", true}}, {"EURUSD"}, {{"EURUSD", "EURUSD.."}}, ".."},
      {"micro before mini", {{"EURUSDmini", true}, {"EURUSDmicro", true}}, {"EURUSD"}, {{"EURUSD", "EURUSDmicro"}}, "micro"},
      {"case-sensitive suffixes, then search", {{"EURUSDMICRO", true}}, {"EURUSD"}, {{"EURUSD", "EURUSDMICRO"}}, "MICRO"},
      {"prefix leaves the suffix", {{"mEURUSD", true}}, {"EURUSD"}, {{"EURUSD", "mEURUSD"}}, ""},
      {"hidden symbols match", {{"EURUSD.r", false}}, {"EURUSD"}, {{"EURUSD", "EURUSD.r"}}, ".r"},
      {"last suffix wins", {{"EURUSD.", true}, {"GBPUSD.i", true}}, {"EURUSD", "GBPUSD"},
       {{"EURUSD", "EURUSD."}, {"GBPUSD", "GBPUSD.i"}}, ".i"},
      {"search takes the shortest name", {{"EURUSD_LONG_NAME", true}, {"XEURUSDPRO", true}}, {"EURUSD"},
       {{"EURUSD", "XEURUSDPRO"}}, ""},
      {"equal lengths: text order", {{"EURUSDpro.x", true}, {"EURUSD.pro", true}}, {"EURUSD"},
       {{"EURUSD", "EURUSD.pro"}}, ".pro"},
      {"unknown pair is left out", {{"EURUSD.", true}}, {"EURUSD", "NZDUSD"}, {{"EURUSD", "EURUSD."}}, "."},
  };
  for (const auto& c : cases) {
    start(c.broker);
    // A new fetcher per case, because the map, the suffix and the done flag would otherwise carry
    // over from the case before.
    DataFetcher f;
    EXPECT_EQ(f.discover_broker_symbols(c.pairs), c.map) << c.name;
    EXPECT_EQ(f.get_broker_suffix(), c.suffix) << c.name;
    EXPECT_TRUE(f.symbol_discovery_done()) << c.name;
  }
}

TEST_F(DataFetcherTest, DiscoveryLogsCountsAndTheSummary) {
  // One hidden name among three gives the "2 visible, 3 total" line. The set also covers a
  // prefixed name, an exact match and, with AUDUSD, a pair the broker lacks.
  start({{"mEURUSD", true}, {"GBPUSD", false}, {"USDJPY", true}});
  testsupport::CapturedLog logs;
  DataFetcher f;
  f.discover_broker_symbols(std::vector<std::string>{"EURUSD", "GBPUSD", "AUDUSD"});
  // Compares the whole captured log, so an extra, missing or reordered message fails the test.
  EXPECT_EQ(logs.texts(), (std::vector<std::string>{
                              "Broker has 2 visible symbols, 3 total",
                              "Symbol EURUSD -> mEURUSD (prefix: m)",
                              "Symbol GBPUSD -> GBPUSD (exact match)",
                              "Could not find broker symbol for AUDUSD",
                              "Symbol discovery complete. Broker suffix: none",
                              "Symbol map: {'EURUSD': 'mEURUSD', 'GBPUSD': 'GBPUSD'}",
                          }));
  EXPECT_EQ(term->calls, 1) << "discovery makes one terminal call";
}

TEST_F(DataFetcherTest, DiscoveryWithoutAnswers) {
  start({}, "", ".m");
  DataFetcher f;
  EXPECT_TRUE(f.discover_broker_symbols(std::vector<std::string>{}).empty());
  EXPECT_TRUE(f.symbol_discovery_done()) << "an empty list still completes a pass";

  // Discovery against a terminal that is down must leave the done flag unset; the same fetcher is
  // used again below to show that a later pass succeeds.
  DataFetcher down;
  broker->set_terminal_down(true);
  testsupport::CapturedLog logs;
  EXPECT_TRUE(down.discover_broker_symbols().empty());
  EXPECT_TRUE(logs.contains("Could not get symbols from MT5"));
  EXPECT_FALSE(down.symbol_discovery_done());
  broker->set_terminal_down(false);

  EXPECT_EQ(down.discover_broker_symbols().size(), 7u) << "the default list of seven pairs";
  EXPECT_EQ(down.resolve_symbol("USDCHF"), "USDCHF.m");

  // With no terminal installed, discovery returns empty without logging, unlike the outage above,
  // which reports that the symbols could not be read.
  mt5::set_terminal(nullptr);
  DataFetcher none;
  logs.clear();
  EXPECT_TRUE(none.discover_broker_symbols().empty());
  EXPECT_FALSE(none.symbol_discovery_done());
  EXPECT_TRUE(logs.texts().empty());
  // The requested name comes back unchanged, so callers get a usable string even when nothing can
  // be looked up.
  EXPECT_EQ(none.resolve_symbol("EURUSD"), "EURUSD");
  EXPECT_TRUE(none.symbol_map().empty()) << "nothing is cached without a terminal";
}

TEST_F(DataFetcherTest, ResolutionCachesAndProbesTheKnownSuffixFirst) {
  start({{"EURUSD.", true}, {"GBPUSD.", true}, {"USDJPY.", true}});
  DataFetcher f;
  // Discovers EURUSD alone. That teaches the fetcher the suffix "." while GBPUSD and USDJPY stay
  // out of the map, so resolving GBPUSD next has to take the live path.
  f.discover_broker_symbols(std::vector<std::string>{"EURUSD"});

  int before = term->calls;
  EXPECT_EQ(f.resolve_symbol("EURUSD"), "EURUSD.");
  EXPECT_EQ(term->calls, before) << "a known pair costs no terminal call";

  testsupport::CapturedLog logs;
  before = term->calls;
  EXPECT_EQ(f.resolve_symbol("GBPUSD"), "GBPUSD.");
  // One call is enough because GBPUSD plus the known "." is right at the first try; trying the
  // bare name or another suffix first would cost more.
  EXPECT_EQ(term->calls, before + 1) << "the known suffix is probed first";
  EXPECT_TRUE(logs.contains("Resolved new symbol GBPUSD -> GBPUSD."));
  EXPECT_EQ(f.symbol_map().at("GBPUSD"), "GBPUSD.");

  // A pair the broker does not list: warned once, then answered from the map.
  logs.clear();
  EXPECT_EQ(f.resolve_symbol("AUDUSD"), "AUDUSD");
  EXPECT_EQ(f.resolve_symbol("AUDUSD"), "AUDUSD");
  // Two requests but one warning: the first stored AUDUSD under its own name, and the second was
  // answered from that entry.
  EXPECT_EQ(logs.count("Could not resolve symbol AUDUSD, using as-is"), 1u);

  // A reset drops the map, the done flag and the suffix together, so a suffix learned from one
  // broker is not probed first on the next.
  f.reset_symbols();
  EXPECT_TRUE(f.symbol_map().empty());
  EXPECT_FALSE(f.symbol_discovery_done());
  EXPECT_EQ(f.get_broker_suffix(), "");
}

TEST_F(DataFetcherTest, LiveResolutionBeforeDiscovery) {
  start({{"EURUSD", true}, {"GBPUSDmicro", true}});
  DataFetcher f;
  testsupport::CapturedLog logs;
  EXPECT_EQ(f.resolve_symbol("EURUSD"), "EURUSD");
  // An exact match is stored quietly; the log line below appears when the broker name differs from
  // the requested one.
  EXPECT_TRUE(logs.texts().empty());
  EXPECT_EQ(f.resolve_symbol("GBPUSD"), "GBPUSDmicro");
  EXPECT_TRUE(logs.contains("Resolved symbol GBPUSD -> GBPUSDmicro"));
  EXPECT_EQ(f.get_broker_suffix(), "micro") << "the live path records a suffix when none is known";
  EXPECT_EQ(f.symbol_map(), (std::map<std::string, std::string>{{"EURUSD", "EURUSD"}, {"GBPUSD", "GBPUSDmicro"}}));
}

// A terminal that is down says nothing about the pair, so the pair is not
// remembered as unresolvable: once the terminal is back it resolves.
TEST_F(DataFetcherTest, TerminalOutageIsNotCachedAsUnresolvable) {
  start({}, "", ".r");
  DataFetcher f;
  broker->set_terminal_down(true);
  testsupport::CapturedLog logs;
  EXPECT_EQ(f.resolve_symbol("EURUSD"), "EURUSD");
  // Matched up to the opening bracket because the error detail that follows comes from the
  // terminal.
  EXPECT_TRUE(logs.mentions("Could not resolve symbol EURUSD now ("));
  EXPECT_TRUE(f.symbol_map().empty());
  broker->set_terminal_down(false);
  EXPECT_EQ(f.resolve_symbol("EURUSD"), "EURUSD.r");
}

TEST_F(DataFetcherTest, SymbolInfo) {
  start({}, "", ".r");
  DataFetcher f;
  auto spec = f.get_symbol_info("USDJPY");
  ASSERT_TRUE(spec);
  // The record carries the broker's name, not the requested pair, which shows that the lookup went
  // through resolution.
  EXPECT_EQ(spec->name, "USDJPY.r");
  EXPECT_EQ(spec->digits, 3);
  // Agrees with the 3 digits above: one point is 10^-3.
  EXPECT_DOUBLE_EQ(spec->point, 0.001);
  EXPECT_EQ(spec->volume_min, 0.01);
  EXPECT_EQ(spec->trade_mode, mt5::SYMBOL_TRADE_MODE_FULL);
  EXPECT_EQ(spec->to_json().size(), 8u);
  EXPECT_FALSE(f.get_symbol_info("XAGUSD"));
}

// The dashboard resets the map from a view's thread while the trading thread
// resolves; every answer stays a broker name.
TEST_F(DataFetcherTest, ResolutionAndResetFromTwoThreads) {
  start({}, "", ".r");
  DataFetcher f;
  // Both threads may write this flag. They record a failure here, and the check itself runs on the
  // test's thread after both have been joined.
  std::atomic<bool> bad{false};
  std::thread trading([&] {
    for (int i = 0; i < 300; ++i)
      if (f.resolve_symbol(i % 2 ? "EURUSD" : "GBPUSD").find(".r") == std::string::npos) bad = true;
  });
  std::thread view([&] {
    for (int i = 0; i < 300; ++i) {
      // Clearing the map on each pass makes the other thread's lookups keep switching between
      // cached answers and live resolution.
      f.reset_symbols();
      if (f.resolve_symbol("USDJPY") != "USDJPY.r") bad = true;
    }
  });
  trading.join();
  view.join();
  EXPECT_FALSE(bad);
}

// ---------------------------------------------------------------------------
// Candles, ticks, prices

TEST_F(DataFetcherTest, CandlesOfEveryTimeframeName) {
  start({}, "", ".r");
  DataFetcher f;
  auto h1 = f.fetch_candles("EURUSD", "H1", 50);
  ASSERT_TRUE(h1);
  EXPECT_EQ(h1->size(), 50u);
  // The distance between the last two bars shows the timeframe really used: 3600 seconds for H1,
  // and 900 for M15 below.
  EXPECT_EQ(h1->back().time - (*h1)[h1->size() - 2].time, 3600);
  auto m15 = f.fetch_candles("EURUSD", "M15", 10);
  ASSERT_TRUE(m15);
  EXPECT_EQ(m15->back().time - (*m15)[8].time, 900);

  testsupport::CapturedLog logs;
  // Names that fetch_candles does not accept, including a known one in lower case, fall back to
  // H1. The log line keeps the name as requested, so the fallback cannot be seen there.
  for (const char* name : {"W1", "h1"}) {
    auto other = f.fetch_candles("EURUSD", name, 50);
    ASSERT_TRUE(other) << name;
    EXPECT_EQ(*other, *h1) << name << " means H1";
    EXPECT_TRUE(logs.contains(std::string("Fetched 50 ") + name + " candles for EURUSD (EURUSD.r)"));
  }
  EXPECT_EQ(trading::timeframe_constant("D1"), mt5::TIMEFRAME_D1);
  EXPECT_EQ(trading::timeframe_constant("M30"), mt5::TIMEFRAME_M30);
}

// A scan shared by the accounts of a cycle: the candles of a server, symbol,
// timeframe and count are fetched once and served again only while the
// terminal's newest bar is still their last one; the indicator sets of
// identical candles are computed once.
TEST_F(DataFetcherTest, ASharedScanServesKeptCandlesOnlyWhileTheirNewestBarIsCurrent) {
  start();
  DataFetcher f;
  DataFetcher reference;  // fetches outside any shared scan
  using Asked = std::vector<int>;
  {
    // The scan lasts as long as this object. The enclosing braces end it before the last fetch of
    // the test, which must then go to the terminal in full.
    DataFetcher::SharedScan scan(f);
    f.fetch_candles("EURUSD", "M1", 50);
    f.fetch_candles("EURUSD", "M1", 50);
    EXPECT_EQ(term->take_bars_asked(), (Asked{50, 50})) << "no server known yet: nothing is kept";

    f.set_scan_server("Corvantis-Demo");
    const auto first = f.fetch_candles("EURUSD", "M1", 50);
    const auto again = f.fetch_candles("EURUSD", "M1", 50);
    ASSERT_TRUE(first && again);
    EXPECT_EQ(*again, *first);
    // The 50 is the first, full fetch. The 1 is the check of the newest bar, which still matched,
    // so the kept candles were served.
    EXPECT_EQ(term->take_bars_asked(), (Asked{50, 1})) << "the second fetch asks for the newest bar only";
    f.fetch_candles("EURUSD", "M1", 40);
    f.fetch_candles("EURUSD", "M5", 50);
    f.fetch_candles("GBPUSD", "M1", 50);
    // Three full requests with no single-bar check before them, because nothing was kept under
    // these keys.
    EXPECT_EQ(term->take_bars_asked(), (Asked{40, 50, 50})) << "count, timeframe and symbol are part of the key";

    // The forming bar moves on: the kept candles are stale and fetched anew.
    clock->advance(std::chrono::seconds(20));
    const auto moved = f.fetch_candles("EURUSD", "M1", 50);
    // The check for one bar finds a changed close, so a full fetch follows. Twenty seconds is less
    // than a minute, so it is the forming bar that changed, not the number of bars.
    EXPECT_EQ(term->take_bars_asked(), (Asked{1, 50}));
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, *reference.fetch_candles("EURUSD", "M1", 50));
    EXPECT_NE(moved->back().close, first->back().close);
    // The reference fetcher uses the same counting terminal, so its request is thrown away here to
    // keep it out of the next check.
    term->take_bars_asked();

    // Another server's account fetches its own; the first server's candles
    // are still there for its accounts.
    f.set_scan_server("Other-Live");
    f.fetch_candles("EURUSD", "M1", 50);
    f.set_scan_server("Corvantis-Demo");
    f.fetch_candles("EURUSD", "M1", 50);
    // The 50 belongs to the other server and the 1 to the return to the first. The clock has not
    // moved in between, so the first server's candles pass the newest-bar check.
    EXPECT_EQ(term->take_bars_asked(), (Asked{50, 1}));
    // Between an account switch and its check nothing is shared.
    f.set_scan_server(std::nullopt);
    f.fetch_candles("EURUSD", "M1", 50);
    EXPECT_EQ(term->take_bars_asked(), (Asked{50}));
    // Nor on another thread.
    f.set_scan_server("Corvantis-Demo");
    // Joined at once, so the request is recorded before it is checked. A full 50 and no single-bar
    // check show that the scan does not apply to a thread other than the one that opened it.
    std::thread([&] { f.fetch_candles("EURUSD", "M1", 50); }).join();
    EXPECT_EQ(term->take_bars_asked(), (Asked{50}));

    // Indicator sets: identical candles give the kept set, any change in
    // them a set of their own.
    const std::vector<std::string> names = {"RSI", "MACD", "BB", "ATR"};
    auto rates = bars(line(60, 1.1, 0.0007));
    const auto shared = f.calculate_indicators(rates, names);
    EXPECT_EQ(f.calculate_indicators(rates, names).to_json(), shared.to_json());
    // Changes the bar furthest from the end. A key built from the newest bar or the length alone
    // would miss this and hand back the old set.
    rates.front().close -= 0.002;  // the oldest bar alone
    EXPECT_EQ(f.calculate_indicators(rates, names).to_json(), reference.calculate_indicators(rates, names).to_json());
    rates.back().close += 0.002;
    const auto changed = f.calculate_indicators(rates, names);
    EXPECT_EQ(changed.to_json(), reference.calculate_indicators(rates, names).to_json());
    EXPECT_NE(changed.to_json(), shared.to_json());
  }
  f.fetch_candles("EURUSD", "M1", 50);
  EXPECT_EQ(term->take_bars_asked(), (Asked{50})) << "the scan is closed";
}

// Each account's turn selects a pair in Market Watch once, whatever number
// of its timeframes the turn fetches; the next account selects it again.
TEST_F(DataFetcherTest, ASharedScanSelectsAPairOncePerAccountTurn) {
  start();
  DataFetcher f;
  auto fetch_three = [&] {
    // An assertion failing inside this lambda leaves the lambda and not the test, which then goes
    // on to the counter checks.
    for (const char* tf : {"M15", "H1", "H4"}) ASSERT_TRUE(f.fetch_shared_candles("EURUSD", tf, 50));
  };
  fetch_three();
  // exchange(0) reads the count and resets it, so each check below covers one turn.
  EXPECT_EQ(term->selects.exchange(0), 3) << "outside a shared scan every fetch selects";
  DataFetcher::SharedScan scan(f);
  f.set_scan_server("Corvantis-Demo");
  fetch_three();
  fetch_three();
  // Six fetches over three timeframes, but one selection: the pair is remembered for the turn, not
  // per timeframe.
  EXPECT_EQ(term->selects.exchange(0), 1);
  // The server set afterwards is the same one, so it is the switch itself, not a new server name,
  // that starts a new turn.
  f.set_scan_server(std::nullopt);  // the switch to the next account
  f.set_scan_server("Corvantis-Demo");
  fetch_three();
  EXPECT_EQ(term->selects.exchange(0), 1);
}

namespace {
// A table of the candles' closes, counting how often one is made.
int tables_made = 0;
// Passed to candle_table as the function that builds a table, so the counter shows when a kept
// table was handed out instead of a new one.
std::optional<ta::Table> closes_table(const RatesArray& rates) {
  ++tables_made;
  ta::Table t(rates.size());
  t.set("close", trading::close_column(rates));
  return t;
}
}  // namespace

TEST_F(DataFetcherTest, ASharedScanHandsEveryAccountTheSameCandlesAndOneTableOfThem) {
  start();
  DataFetcher f;
  DataFetcher reference;
  // The counter is a global and would carry over if the test were repeated in the same process.
  tables_made = 0;
  DataFetcher::SharedScan scan(f);
  f.set_scan_server("Corvantis-Demo");
  const auto first = f.fetch_shared_candles("EURUSD", "M1", 50);
  const RatesArray as_fetched = *first;
  ASSERT_TRUE(first);
  // Compares the handles, not the bars: both accounts must hold the very same candles.
  EXPECT_EQ(f.fetch_shared_candles("EURUSD", "M1", 50), first) << "not copied for the next account";
  const auto table = f.candle_table(*first, &closes_table);
  EXPECT_EQ(f.candle_table(*first, &closes_table), table);
  EXPECT_EQ(tables_made, 1) << "made once for every account";
  EXPECT_EQ(table->get("close"), trading::close_column(as_fetched));

  // Candles equal to the kept ones but not them are the caller's own: their
  // table is made for them.
  const RatesArray copy = *first;
  // The copy has equal bars at another address. A kept table is matched to the candles object
  // handed out, not to its contents.
  EXPECT_NE(f.candle_table(copy, &closes_table), table);
  f.candle_table(copy, &closes_table);
  // One table for the shared candles and two for the copy: a table of the caller's own candles is
  // not kept, so asking twice builds it twice.
  EXPECT_EQ(tables_made, 3);

  // Another server's accounts are handed their own candles.
  f.set_scan_server("Other-Live");
  const auto other = f.fetch_shared_candles("EURUSD", "M1", 50);
  EXPECT_NE(other, first);
  EXPECT_NE(f.candle_table(*other, &closes_table), table);
  f.set_scan_server("Corvantis-Demo");

  // A new bar: new candles and a new table, while those handed out before
  // stay as they were.
  clock->advance(std::chrono::seconds(20));
  const auto moved = f.fetch_shared_candles("EURUSD", "M1", 50);
  ASSERT_TRUE(moved);
  EXPECT_NE(moved, first);
  EXPECT_EQ(*moved, *reference.fetch_candles("EURUSD", "M1", 50));
  const auto moved_table = f.candle_table(*moved, &closes_table);
  EXPECT_EQ(moved_table->get("close"), trading::close_column(*moved));
  EXPECT_NE(moved_table->get("close"), table->get("close"));
  // Refreshing must put new candles in place and leave the old ones untouched, because an earlier
  // account may still be reading them. The by-value copy taken at the start is the proof.
  EXPECT_EQ(*first, as_fetched);
  EXPECT_EQ(table->get("close"), trading::close_column(as_fetched));
}

TEST_F(DataFetcherTest, CandleFailures) {
  start({}, "", ".r");
  DataFetcher f;
  testsupport::CapturedLog logs;
  EXPECT_FALSE(f.fetch_candles("XAGUSD", "H1", 10));
  EXPECT_TRUE(logs.contains("Could not select symbol XAGUSD in Market Watch"));
  auto errors = logs.texts(spdlog::level::err);
  ASSERT_EQ(errors.size(), 1u);
  // rfind with position 0 tests for a prefix; the error code and text after the bracket are left
  // open. XAGUSD appears twice because an unresolved pair is used under its own name.
  EXPECT_EQ(errors[0].rfind("Failed to fetch candles for XAGUSD (requested: XAGUSD), error: (", 0), 0u);

  // A terminal with no bars yet (its only scripted bar lies in the future)
  // answers zero rows; a terminal that is down answers nothing.
  mt5::Rate later;
  // One day after the test's clock, so the bar exists but has not begun yet.
  later.time = static_cast<std::int64_t>(kTuesdayNoon) + 86400;
  later.open = later.high = later.low = later.close = 1.1;
  ASSERT_TRUE(broker->script_rates("EURUSD", mt5::TIMEFRAME_H1, {later}));
  // Zero rows and no answer at all must look alike to the caller: no candles and exactly one error
  // line, this time with both the broker name and the requested one.
  for (bool down : {false, true}) {
    broker->set_terminal_down(down);
    logs.clear();
    EXPECT_FALSE(f.fetch_candles("EURUSD", "H1", 10)) << down;
    errors = logs.texts(spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u) << down;
    EXPECT_EQ(errors[0].rfind("Failed to fetch candles for EURUSD.r (requested: EURUSD), error: (", 0), 0u) << errors[0];
  }
  broker->set_terminal_down(false);

  mt5::set_terminal(nullptr);
  logs.clear();
  EXPECT_FALSE(f.fetch_candles("EURUSD"));
  // Checked before the calls below, so it covers the message from fetch_candles alone.
  EXPECT_EQ(logs.texts(), std::vector<std::string>{"MetaTrader5 not available"});
  EXPECT_FALSE(f.get_tick("EURUSD"));
  EXPECT_FALSE(f.get_current_price("EURUSD"));
  EXPECT_FALSE(f.get_symbol_info("EURUSD"));
}

TEST_F(DataFetcherTest, TickAndPrice) {
  start({}, "", ".r");
  DataFetcher f;
  auto tick = f.get_tick("USDJPY");
  ASSERT_TRUE(tick);
  // Asked of the terminal directly, which does no name resolution, so the broker's own name is
  // needed.
  auto record = term->symbol_info("USDJPY.r");
  ASSERT_TRUE(record);
  EXPECT_DOUBLE_EQ(tick->spread, record->spread * record->point) << "the record's spread, not ask - bid";
  EXPECT_GT(tick->ask, tick->bid);
  EXPECT_GT(tick->time, 0);
  auto price = f.get_current_price("USDJPY");
  ASSERT_TRUE(price);
  EXPECT_EQ(price->bid, tick->bid);
  EXPECT_EQ(price->ask, tick->ask);
  EXPECT_EQ(price->to_json().dump(), (trading::PriceQuote{price->bid, price->ask}.to_json().dump()));

  EXPECT_FALSE(f.get_tick("XAGUSD"));
  EXPECT_FALSE(f.get_current_price("XAGUSD"));

  // A tick without a symbol record is no tick.
  term->hide_symbol_info = true;
  // The tick needs the record for its spread, while the plain price below is served from bid and
  // ask and still works.
  EXPECT_FALSE(f.get_tick("USDJPY"));
  EXPECT_TRUE(f.get_current_price("USDJPY"));
}

// ---------------------------------------------------------------------------
// Indicator set

TEST_F(DataFetcherTest, IndicatorSetWithTheLibrary) {
  DataFetcher f;
  testsupport::CapturedLog logs;
  // Both a failed fetch and an empty one give an empty set without a log line, so the result of
  // fetch_candles can be passed on unchecked.
  EXPECT_TRUE(f.calculate_indicators(std::optional<RatesArray>{}).empty());
  EXPECT_TRUE(f.calculate_indicators(RatesArray{}).empty());
  EXPECT_TRUE(logs.texts().empty());

  // On a straight line every exponential average trails the close by
  // step × (n − 1) / 2, so MACD = 7 steps with its signal equal to it.
  auto rising = bars(line(60, 1.1000, 0.001));
  auto set = f.calculate_indicators(rising);
  // Three indicators make four entries because ATR is written under two keys, "ATR" and "atr".
  EXPECT_EQ(set.to_json().size(), 4u) << set.to_json().dump();
  EXPECT_FALSE(set.bb) << "BB is not in the default list";
  // No close falls, so there is no loss to set against the gains and RSI sits at its upper end;
  // the falling series below gives 0.
  EXPECT_EQ(*set.rsi, 100.0);
  EXPECT_NEAR(set.macd->macd, 0.007, 1e-12);
  EXPECT_NEAR(set.macd->signal, 0.007, 1e-12);
  EXPECT_NEAR(set.macd->histogram, 0.0, 1e-12);
  EXPECT_EQ(*f.calculate_indicators(bars(line(60, 1.2, -0.001)), {"RSI"}).rsi, 0.0);

  // Bollinger over 20 closes alternating 1.0 / 1.2: middle 1.1, population
  // deviation 0.1.
  std::vector<double> alternating;
  for (int i = 0; i < 20; ++i) alternating.push_back(i % 2 ? 1.2 : 1.0);
  auto bb = f.calculate_indicators(bars(alternating), {"BB", "rsi"});
  ASSERT_TRUE(bb.bb);
  EXPECT_FALSE(bb.rsi) << "names are case-sensitive";
  EXPECT_NEAR(bb.bb->middle, 1.1, 1e-12);
  // The bands lie two deviations from the middle: 1.1 + 2 × 0.1 = 1.3 above and 0.9 below.
  EXPECT_NEAR(bb.bb->upper, 1.3, 1e-12);
  EXPECT_NEAR(bb.bb->lower, 0.9, 1e-12);
  // The last close is 1.2, as index 19 is odd, and (1.2 - 0.9) / (1.3 - 0.9) = 0.75.
  EXPECT_NEAR(bb.bb->pband, 0.75, 1e-12);
  EXPECT_NEAR(bb.bb->wband, 0.4 / 1.1 * 100.0, 1e-9) << "width in percent of the middle band";

  // Flat prices: bands of zero width put the close in the middle, never NaN.
  auto flat = f.calculate_indicators(bars(std::vector<double>(30, 1.25)), {"BB", "RSI"});
  // With upper equal to lower the position formula would divide zero by zero, so a fixed 0.5 is
  // expected.
  EXPECT_EQ(flat.bb->pband, 0.5);
  EXPECT_EQ(flat.bb->wband, 0.0);
  EXPECT_EQ(*flat.rsi, 100.0);
}

// ATR: the first bar's true range is its high - low and the first average the
// mean of the first 14 true ranges.
TEST_F(DataFetcherTest, AtrSeededFromTheFirstBar) {
  DataFetcher f;
  // Closes rise by 0.01 per bar, each bar 0.01 high: true range 0.01 on the
  // first bar and 0.015 on every later one.
  auto rising = bars(line(16, 1.0, 0.01), 0.005);
  double first = (0.01 + 13 * 0.015) / 14.0;
  // Sixteen bars are the 14 of the first average plus two smoothing steps, each (previous × 13 +
  // range) / 14. The values run from about 0.014643 over 0.014668 to 0.014692.
  double want = ((first * 13 + 0.015) / 14.0 * 13 + 0.015) / 14.0;
  auto set = f.calculate_indicators(rising, {"ATR"});
  ASSERT_TRUE(set.atr);
  EXPECT_NEAR(*set.atr, want, 1e-15);
  EXPECT_EQ(set.to_json()["atr"], set.to_json()["ATR"]);
  EXPECT_NEAR(*f.calculate_indicators(bars(line(14, 1.0, 0.01), 0.005), {"ATR"}).atr, first, 1e-15)
      << "14 bars are enough";
}

TEST_F(DataFetcherTest, ShortSeriesLeaveAnIndicatorOutAndKeepTheOthers) {
  DataFetcher f;
  testsupport::CapturedLog logs;
  // Twenty candles meet the needs of RSI (15), ATR (14) and Bollinger (20) but not the 34 of MACD,
  // so one indicator drops out and the rest must survive.
  auto set = f.calculate_indicators(bars(line(20, 1.1, 0.0001)), {"RSI", "MACD", "ATR", "BB"});
  EXPECT_TRUE(set.rsi);
  EXPECT_FALSE(set.macd);
  EXPECT_TRUE(set.atr);
  EXPECT_TRUE(set.bb);
  EXPECT_TRUE(logs.contains("Could not calculate MACD: needs at least 34 candles, got 20"));
  auto few = f.calculate_indicators(bars(line(5, 1.1, 0.0001)), {"RSI", "ATR"});
  EXPECT_TRUE(few.empty());
  EXPECT_TRUE(logs.contains("Could not calculate RSI: needs at least 15 candles, got 5"));
}

TEST_F(DataFetcherTest, IndicatorSetWithoutTheLibrary) {
  // The capture has to start before the switch, because the warning is logged by set_ta_available
  // itself.
  testsupport::CapturedLog logs;
  trading::set_ta_available(false);
  EXPECT_TRUE(logs.contains("TA library not available - indicators will be limited"));
  EXPECT_FALSE(trading::TA_AVAILABLE());
  DataFetcher f;

  auto set = f.calculate_indicators(bars(line(40, 1.1, 0.001)), {"RSI", "MACD", "BB", "ATR"});
  // MACD and Bollinger have no fallback and are left out, though 40 candles would be enough for
  // them.
  EXPECT_EQ(set.to_json().size(), 3u) << "only RSI, ATR and atr";
  EXPECT_EQ(*set.rsi, 100.0) << "rising closes";
  // The step is 0.001 here, so a true range against the previous close would give 0.0015. The
  // expected 0.001 shows that the fallback ignores gaps between bars.
  EXPECT_NEAR(*set.atr, 0.001, 1e-15) << "high - low of each bar";
  EXPECT_TRUE(logs.contains("✓ RSI calculated (fallback)"));

  EXPECT_EQ(*f.calculate_indicators(bars(line(10, 1.1, -0.001)), {"RSI"}).rsi, 0.0);
  // Flat prices have no losses, which counts as 100 and not as a neutral 50. In the mixed series
  // after this, the average gain 0.0015 over the average loss 0.001 gives a ratio of 1.5 and an
  // RSI of 60.
  EXPECT_EQ(*f.calculate_indicators(bars(std::vector<double>(10, 1.1)), {"RSI"}).rsi, 100.0);
  // 3 gains of 0.002 and 1 loss of 0.004 over the last 4 changes.
  EXPECT_NEAR(*f.calculate_indicators(bars(std::vector<double>{1.0, 1.002, 1.004, 1.006, 1.002}), {"RSI"}).rsi,
              100.0 - 100.0 / (1.0 + (0.006 / 4) / (0.004 / 4)), 1e-9);
  EXPECT_FALSE(f.calculate_indicators(bars({1.1}), {"RSI"}).rsi) << "one candle has no change to average";

  // ATR: all ranges up to 14 bars, the last 14 beyond.
  RatesArray ten = bars(line(10, 1.1, 0.0));
  // Gives bar i a range of i + 1 thousandths. The ten ranges 0.001 to 0.010 then average 0.0055.
  for (std::size_t i = 0; i < ten.size(); ++i) ten[i].high = ten[i].low + 0.001 * static_cast<double>(i + 1);
  EXPECT_NEAR(*f.calculate_indicators(ten, {"ATR"}).atr, 0.0055, 1e-15);
  RatesArray thirty = bars(line(30, 1.1, 0.0));
  // The ranges differ on every bar, so averaging the wrong 14 bars would show: the last 14 give
  // (17 + 30) / 2 = 23.5 thousandths.
  for (std::size_t i = 0; i < thirty.size(); ++i) thirty[i].high = thirty[i].low + 0.001 * static_cast<double>(i + 1);
  EXPECT_NEAR(*f.calculate_indicators(thirty, {"ATR"}).atr, 0.0235, 1e-15) << "mean of ranges 17..30 (x 0.001)";
}

TEST_F(DataFetcherTest, IndicatorsOfSimulatedCandlesMatchTheLibrary) {
  start({}, "", ".r");
  DataFetcher f;
  auto rates = f.fetch_candles("GBPUSD", "M15", 500);
  ASSERT_TRUE(rates);
  auto set = f.calculate_indicators(rates, {"RSI", "MACD", "BB", "ATR"});
  auto close = trading::close_column(*rates);
  // Exact equality, because the set must carry the library's own last value. ATR below gets a
  // tolerance, as its first average is seeded differently.
  EXPECT_EQ(*set.rsi, ta::rsi(close).back());
  EXPECT_EQ(set.macd->signal, ta::macd(close).signal.back());
  EXPECT_NEAR(set.bb->upper, ta::bollinger(close).upper.back(), 1e-12);
  EXPECT_GT(*set.atr, 0.0);
  // Each smoothing step keeps 13/14 of a seeding difference. After some 486 steps about 2e-16 of
  // it remains, far below the tolerance of one part in a million.
  EXPECT_NEAR(*set.atr, ta::atr(trading::high_column(*rates), trading::low_column(*rates), close).back(),
              *set.atr * 1e-6) << "after 500 bars the seeding no longer shows";
}

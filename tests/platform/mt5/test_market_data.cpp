// Symbols, ticks and candles of the simulated terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "platform/mt5/sim_market.h"
#include "sim_fixture.h"

namespace corvantis::mt5::testing {
namespace {

// Day 0 of Unix time was a Thursday, hence the 3. For 2024-06-18, day 19892, (19892 + 3) % 7 is 1,
// a Tuesday.
int weekday_of(std::int64_t t) { return static_cast<int>(((t / 86400) + 3) % 7); }  // Monday 0

// The aggregate of the M1 bars whose open time lies in [from, to).
Rate aggregate(const std::vector<Rate>& m1, std::int64_t from, std::int64_t to) {
  // The first bar in range supplies the open and the starting values, and the last one the close,
  // so m1 has to be in ascending time. With no bar in range the result is a default Rate.
  Rate agg;
  bool first = true;
  for (const Rate& r : m1) {
    // The end is exclusive, so a minute on the border of two larger bars is counted in the later
    // one alone.
    if (r.time < from || r.time >= to) continue;
    if (first) {
      agg = r;
      // The aggregate carries the start of its period, even if the first minute found is a later
      // one.
      agg.time = from;
      first = false;
      continue;
    }
    agg.high = std::max(agg.high, r.high);
    agg.low = std::min(agg.low, r.low);
    // The spread of a larger bar is the smallest of its minutes, not their mean or the last one.
    agg.spread = std::min(agg.spread, r.spread);
    agg.close = r.close;
    agg.tick_volume += r.tick_volume;
  }
  return agg;
}

using MarketData = SimTest;

TEST_F(MarketData, SymbolListCarriesTheBrokerNamingAndTheRecordFields) {
  SimulatorOptions opt;
  opt.symbol_suffix = ".m";
  start(opt);
  auto all = term->symbols_get();
  ASSERT_TRUE(all);
  std::set<std::string> names;
  int hidden = 0;
  for (const SymbolInfo& s : *all) {
    names.insert(s.name);
    hidden += s.visible ? 0 : 1;
  }
  for (const char* pair : {"EURUSD", "GBPUSD", "USDJPY", "USDCHF", "USDCAD", "AUDUSD", "NZDUSD", "EURGBP", "EURJPY",
                           "GBPJPY", "EURCHF", "XAUUSD"})
    EXPECT_TRUE(names.count(std::string(pair) + ".m")) << pair;
  EXPECT_GT(hidden, 0) << "hidden symbols are listed too";

  EXPECT_FALSE(term->symbol_info("EURUSD")) << "only broker names are known";
  EXPECT_EQ(term->last_error().code, RES_E_NOT_FOUND);

  auto eur = term->symbol_info("EURUSD.m");
  ASSERT_TRUE(eur);
  EXPECT_EQ(eur->digits, 5);
  EXPECT_DOUBLE_EQ(eur->point, 0.00001);
  EXPECT_DOUBLE_EQ(eur->trade_contract_size, 100000.0);
  EXPECT_DOUBLE_EQ(eur->volume_min, 0.01);
  EXPECT_DOUBLE_EQ(eur->volume_max, 100.0);
  EXPECT_DOUBLE_EQ(eur->volume_step, 0.01);
  EXPECT_EQ(eur->filling_mode, SYMBOL_FILLING_FOK | SYMBOL_FILLING_IOC);
  EXPECT_EQ(eur->trade_mode, SYMBOL_TRADE_MODE_FULL);
  // The spread is in whole points: ask 1.10008 and bid 1.10000 give 8. Rounding is needed because
  // the floating-point quotient may fall just below 8, which a plain cast would turn into 7.
  EXPECT_EQ(eur->spread, static_cast<int>(std::lround((eur->ask - eur->bid) / eur->point)));
  EXPECT_NEAR(eur->trade_tick_value, 1.0, 1e-12);  // one point of one lot is one dollar

  auto jpy = term->symbol_info("USDJPY.m");
  ASSERT_TRUE(jpy);
  EXPECT_EQ(jpy->digits, 3);
  EXPECT_DOUBLE_EQ(jpy->point, 0.001);
  EXPECT_EQ(jpy->filling_mode, SYMBOL_FILLING_IOC);
  EXPECT_EQ(term->symbol_info("GBPUSD.m")->filling_mode, SYMBOL_FILLING_FOK);

  auto jpy_group = term->symbols_get("*JPY*");
  ASSERT_TRUE(jpy_group);
  for (const SymbolInfo& s : *jpy_group) EXPECT_NE(s.name.find("JPY"), std::string::npos);
  EXPECT_GE(jpy_group->size(), 5u);
  // The exclusion removes exactly one name, USDJPY.m; the suffix does not get in the way, as the
  // pattern ends in a star.
  EXPECT_EQ(term->symbols_get("*JPY*,!USD*")->size(), jpy_group->size() - 1);
}

TEST_F(MarketData, PrefixNamingAndMarketWatchSelection) {
  SimulatorOptions opt;
  opt.symbol_prefix = "m";
  start(opt);
  auto hidden = term->symbol_info("mEURCHF");
  ASSERT_TRUE(hidden);
  // A symbol outside Market Watch can still be queried by name; selecting it changes its visible
  // flag.
  EXPECT_FALSE(hidden->visible);
  EXPECT_TRUE(term->symbol_select("mEURCHF", true));
  EXPECT_TRUE(term->symbol_info("mEURCHF")->visible);
  EXPECT_TRUE(term->symbol_select("mEURCHF", false));
  EXPECT_FALSE(term->symbol_info("mEURCHF")->visible);
  // The bare name is unknown once the broker uses a prefix.
  EXPECT_FALSE(term->symbol_select("EURCHF", true));
}

TEST_F(MarketData, TicksMoveWithTheClockInsideTheCurrentBar) {
  start();
  auto first = term->symbol_info_tick("EURUSD");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->time, static_cast<std::int64_t>(kTuesdayNoon));
  EXPECT_GT(first->ask, first->bid);

  // Moves to 12:01:35.5, so the forming minute opened at 12:01. The whole-second time drops the
  // half second and time_msc keeps it.
  advance(95.5);
  auto later = term->symbol_info_tick("EURUSD");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->time, static_cast<std::int64_t>(kTuesdayNoon) + 95);
  EXPECT_EQ(later->time_msc, static_cast<std::int64_t>(kTuesdayNoon) * 1000 + 95500);

  // The tick is the close of the forming M1 bar, within its range.
  auto m1 = term->copy_rates_from_pos("EURUSD", TIMEFRAME_M1, 0, 1);
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1->back().time, static_cast<std::int64_t>(kTuesdayNoon) + 60);
  // Bars are built from bid prices, so the forming bar closes at the bid and not at the ask.
  EXPECT_DOUBLE_EQ(m1->back().close, later->bid);
  EXPECT_LE(m1->back().low, later->bid);
  EXPECT_GE(m1->back().high, later->bid);

  // Many ticks over a day: prices move, the spread stays positive.
  std::set<double> bids;
  // 200 steps of 433 s make 86600 s, a little over a day. As 433 is no multiple of 60, the samples
  // fall on different seconds of the minute.
  for (int i = 0; i < 200; ++i) {
    advance(433.0);
    auto t = term->symbol_info_tick("EURUSD");
    ASSERT_TRUE(t);
    EXPECT_GT(t->ask, t->bid);
    bids.insert(t->bid);
  }
  EXPECT_GT(bids.size(), 100u);
}

TEST_F(MarketData, CandlesOfEveryTimeframeAggregateTheirMinutes) {
  start();
  // Wednesday 15:37:20, so that every timeframe has a forming bar.
  set_time(kTuesdayNoon + kDay + 3 * kHour + 37 * 60 + 20);
  // Needs this-> because the new variable already hides the member function of that name in its
  // own initializer.
  const auto now = static_cast<std::int64_t>(this->now());
  // Enough M1 bars to cover the current D1 bar (from Wednesday 00:00).
  auto m1 = term->copy_rates_from_pos("EURUSD", TIMEFRAME_M1, 0, 2000);
  ASSERT_TRUE(m1);
  // 2000 minutes reach back 33 hours 19 minutes from 15:37, to Tuesday 06:18. Wednesday's daily
  // bar is therefore covered in full and Tuesday's is not.
  ASSERT_EQ(m1->size(), 2000u);
  for (std::size_t i = 1; i < m1->size(); ++i) {
    // Steps of exactly 60 s hold because the window lies within the trading week; across a weekend
    // there would be a gap.
    EXPECT_EQ((*m1)[i].time - (*m1)[i - 1].time, 60);
    EXPECT_DOUBLE_EQ((*m1)[i].open, (*m1)[i - 1].close) << "minutes join up";
  }
  for (const Rate& r : *m1) {
    EXPECT_LE(r.low, std::min(r.open, r.close));
    EXPECT_GE(r.high, std::max(r.open, r.close));
    EXPECT_GT(r.tick_volume, 0);
  }
  EXPECT_EQ(m1->back().time, now - now % 60);

  struct Tf {
    int tf;
    std::int64_t seconds;
  };
  for (Tf tf : {Tf{TIMEFRAME_M5, 300}, Tf{TIMEFRAME_M15, 900}, Tf{TIMEFRAME_M30, 1800}, Tf{TIMEFRAME_H1, 3600},
                Tf{TIMEFRAME_H4, 14400}, Tf{TIMEFRAME_D1, 86400}}) {
    auto bars = term->copy_rates_from_pos("EURUSD", tf.tf, 0, 3);
    ASSERT_TRUE(bars) << tf.tf;
    ASSERT_EQ(bars->size(), 3u);
    // Periods are aligned to Unix time: at 15:37:20 the M15 bar opened at 15:30, the H4 bar at
    // 12:00 and the D1 bar at midnight.
    EXPECT_EQ(bars->back().time, now - now % tf.seconds) << "the newest bar is the forming one";
    for (const Rate& bar : *bars) {
      // Such a bar would be compared with just a part of its minutes, or none, and fail for no
      // reason. This skips the daily bars of Monday and Tuesday.
      if (bar.time < m1->front().time) continue;  // older than the M1 window
      const Rate expected = aggregate(*m1, bar.time, bar.time + tf.seconds);
      EXPECT_EQ(bar, expected) << "timeframe " << tf.tf << " bar " << bar.time;
    }
  }
  // Asking again later gives the same finished bars.
  advance(7200);
  // At 17:37:20 position 0 is the 17:00 bar, so position 3 is the 14:00 bar. It was already
  // finished when m1 was read, so its 60 minutes are all there to compare.
  auto h1_again = term->copy_rates_from_pos("EURUSD", TIMEFRAME_H1, 3, 1);
  ASSERT_TRUE(h1_again);
  EXPECT_EQ(h1_again->back().time, now - now % 3600 - 3600);
  EXPECT_EQ(h1_again->back(), aggregate(*m1, h1_again->back().time, h1_again->back().time + 3600));
}

TEST_F(MarketData, KeptBarsEqualAFreshTerminalsAsTheClockMoves) {
  // The terminal keeps the bars it has finished; whatever it was asked
  // before, it must answer what a terminal asked for the first time answers.
  start();
  struct Step {
    double time;
    int tf;
    int start_pos;
    int count;
  };
  const double t0 = kTuesdayNoon + 20;
  // The order is part of the test: term carries its kept bars from one step to the next, so moving
  // or removing a step changes what the later ones start from.
  const Step steps[] = {
      {t0, TIMEFRAME_H1, 0, 500},
      {t0, TIMEFRAME_H4, 0, 100},
      {t0, TIMEFRAME_M15, 0, 50},
      {t0 + 10, TIMEFRAME_H1, 0, 500},             // the forming bar moved on
      {t0 + kHour, TIMEFRAME_H1, 0, 500},          // it is finished now
      {t0 + kHour, TIMEFRAME_H4, 0, 100},          // built from kept and new hours
      {t0 + kHour, TIMEFRAME_H1, 200, 800},        // older history than kept
      {t0 + kHour, TIMEFRAME_D1, 0, 60},
      {t0 + 400 * kDay, TIMEFRAME_H1, 0, 300},     // far away: kept again from there
      {t0 + kHour + 30, TIMEFRAME_H1, 0, 500},     // and back
      {kTuesdayNoon + 4 * kDay, TIMEFRAME_H1, 0, 100},  // Saturday: Friday's last bar is finished
      {kTuesdayNoon + 4 * kDay, TIMEFRAME_M30, 0, 100},
      {kTuesdayNoon + 6 * kDay + 60, TIMEFRAME_M30, 0, 100},  // Monday's first minute
  };
  SimulatorOptions opt;
  opt.use_secret_store = false;
  for (const Step& step : steps) {
    set_time(step.time);
    const auto kept = term->copy_rates_from_pos("USDJPY", step.tf, step.start_pos, step.count);
    // A new broker and connection for each step have nothing kept. They read the same manual clock
    // and use the same options as start(), so only the history of requests differs.
    SimulatedTerminal fresh(std::make_shared<SimulatedBroker>(opt));
    ASSERT_TRUE(fresh.initialize());
    const auto first = fresh.copy_rates_from_pos("USDJPY", step.tf, step.start_pos, step.count);
    ASSERT_TRUE(kept && first);
    // Rules out that both answers agree merely because both were cut short.
    ASSERT_EQ(kept->size(), static_cast<std::size_t>(step.count));
    EXPECT_EQ(*kept, *first) << "timeframe " << step.tf << " at " << static_cast<std::int64_t>(step.time);
  }
}

TEST_F(MarketData, WeekendsAreClosedAndHistoryIsDeepOnEveryTimeframe) {
  start();
  // Saturday noon: the last bars are Friday's; ticks do not move.
  set_time(kTuesdayNoon + 4 * kDay);
  auto sat = term->symbol_info_tick("GBPUSD");
  set_time(kTuesdayNoon + 5 * kDay);
  auto sun = term->symbol_info_tick("GBPUSD");
  ASSERT_TRUE(sat && sun);
  EXPECT_EQ(sat->bid, sun->bid);
  EXPECT_EQ(sat->time, sun->time);
  // Day 4 is Friday: on Sunday noon the latest tick is still the one from before the Friday close.
  EXPECT_EQ(weekday_of(sat->time), 4);
  EXPECT_LT(sat->time % 86400, 22 * 3600);

  // The clock still stands on Sunday noon, so each timeframe is asked while the market is closed.
  for (int tf : {TIMEFRAME_M1, TIMEFRAME_M5, TIMEFRAME_M15, TIMEFRAME_M30, TIMEFRAME_H1, TIMEFRAME_H4, TIMEFRAME_D1}) {
    auto bars = term->copy_rates_from_pos("GBPUSD", tf, 0, 1000);
    ASSERT_TRUE(bars) << tf;
    ASSERT_EQ(bars->size(), 1000u) << tf;
    for (std::size_t i = 0; i < bars->size(); ++i) {
      const Rate& r = (*bars)[i];
      ASSERT_LT(weekday_of(r.time), 5) << "no bar opens at a weekend, timeframe " << tf;
      if (weekday_of(r.time) == 4) {
        ASSERT_LT(r.time % 86400, 22 * 3600) << "Friday closes at 22:00";
      }
      if (i > 0) {
        // Only ascending order can be required here, because weekends leave gaps larger than the
        // timeframe.
        ASSERT_GT(r.time, (*bars)[i - 1].time);
      }
    }
    EXPECT_EQ(weekday_of(bars->back().time), 4) << "the newest bar is Friday's";
  }
  // The daily bars look like a currency: a plausible range and daily moves.
  auto d1 = term->copy_rates_from_pos("GBPUSD", TIMEFRAME_D1, 0, 1000);
  double sum2 = 0.0;
  for (std::size_t i = 1; i < d1->size(); ++i) {
    // Log returns make a rise and the equal fall back the same size, so their squares can be
    // summed without bias.
    const double r = std::log((*d1)[i].close / (*d1)[i - 1].close);
    sum2 += r * r;
    EXPECT_GT((*d1)[i].close, 0.8);
    EXPECT_LT((*d1)[i].close, 1.8);
  }
  // 1000 closes give 999 returns, hence size() - 1. The mean return is taken as zero. If each
  // return were 0.005, sum2 would be 0.024975 and the result 0.005, inside the limits of 0.2% and
  // 1% a day.
  const double daily_vol = std::sqrt(sum2 / static_cast<double>(d1->size() - 1));
  EXPECT_GT(daily_vol, 0.002);
  EXPECT_LT(daily_vol, 0.01);
}

TEST_F(MarketData, PricesAreDeterministicForSeedAndClock) {
  SimulatorOptions opt;
  opt.seed = 7;
  start(opt);
  auto a = term->copy_rates_from_pos("EURJPY", TIMEFRAME_M15, 0, 300);
  auto tick_a = term->symbol_info_tick("EURJPY");

  // Built separately with its own broker, so equal prices can come only from the seed and the
  // clock, not from shared state.
  SimulatedTerminal same(std::make_shared<SimulatedBroker>(opt));
  ASSERT_TRUE(same.initialize());
  EXPECT_EQ(*same.copy_rates_from_pos("EURJPY", TIMEFRAME_M15, 0, 300), *a);
  EXPECT_EQ(same.symbol_info_tick("EURJPY")->bid, tick_a->bid);

  SimulatorOptions other = opt;
  other.seed = 8;
  SimulatedTerminal different(std::make_shared<SimulatedBroker>(other));
  ASSERT_TRUE(different.initialize());
  // Guards against a model that ignores the seed, which would pass the checks above.
  EXPECT_NE(*different.copy_rates_from_pos("EURJPY", TIMEFRAME_M15, 0, 300), *a);
}

TEST_F(MarketData, BadRequestsGetTheTerminalsAnswer) {
  start();
  struct Case {
    const char* symbol;
    int tf;
    int start;
    int count;
    int code;
  };
  // Three kinds of failure are told apart: arguments that are never valid, a symbol that does not
  // exist, and a valid request that starts before the beginning of history.
  for (const Case& c : {Case{"EURUSD", 12345, 0, 10, RES_E_INVALID_PARAMS}, Case{"EURUSD", TIMEFRAME_H1, -1, 10, RES_E_INVALID_PARAMS},
                        Case{"EURUSD", TIMEFRAME_H1, 0, 0, RES_E_INVALID_PARAMS}, Case{"NOPE", TIMEFRAME_H1, 0, 10, RES_E_NOT_FOUND},
                        Case{"EURUSD", TIMEFRAME_D1, 1000000, 10, RES_E_FAIL}}) {
    EXPECT_FALSE(term->copy_rates_from_pos(c.symbol, c.tf, c.start, c.count)) << c.symbol << " " << c.tf;
    EXPECT_EQ(term->last_error().code, c.code) << c.symbol << " " << c.tf;
  }
  EXPECT_FALSE(term->symbol_info_tick(""));
  EXPECT_EQ(term->last_error().code, RES_E_NOT_FOUND);

  // A window reaching before the first bar is cut at the first bar.
  set_time(sim::kCalendarEpoch + 3 * 86400 + 7200.5);
  auto early = term->copy_rates_from_pos("EURUSD", TIMEFRAME_D1, 0, 50);
  ASSERT_TRUE(early);
  // The clock is two hours into the fourth day, so of the 50 daily bars asked for there are four,
  // for days 0 to 3, the forming one included.
  EXPECT_EQ(early->size(), 4u);
  EXPECT_EQ(early->front().time, sim::kCalendarEpoch);
  // Ten seconds before the first bar there is nothing to cut down to, so the calls fail instead of
  // returning an empty list.
  set_time(sim::kCalendarEpoch - 10);
  EXPECT_FALSE(term->copy_rates_from_pos("EURUSD", TIMEFRAME_D1, 0, 50));
  EXPECT_FALSE(term->symbol_info_tick("EURUSD"));
}

TEST_F(MarketData, ScriptedCandlesAndTicksReplaceTheModel) {
  start();
  const auto t0 = static_cast<std::int64_t>(kTuesdayNoon);
  std::vector<Rate> m15;
  for (int i = 0; i < 8; ++i) {
    Rate r;
    // Bars 0 to 3 open at 11:00, 11:15, 11:30 and 11:45, bar 4 at noon, and bars 5 to 7 lie in the
    // future and must stay hidden.
    r.time = t0 - 4 * 900 + i * 900;
    // Prices rise from bar to bar, so the hourly high has to come from the last quarter and the
    // low from the first; mixing them up would show.
    r.open = 1.1 + i * 0.001;
    r.close = r.open + 0.0005;
    r.high = r.close + 0.0002;
    r.low = r.open - 0.0003;
    r.tick_volume = 10 + i;
    r.spread = 8;
    m15.push_back(r);
  }
  ASSERT_TRUE(broker->script_rates("EURUSD", TIMEFRAME_M15, m15));
  // Bars up to the clock: four before noon and the one opening at noon.
  auto got = term->copy_rates_from_pos("EURUSD", TIMEFRAME_M15, 0, 100);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 5u);
  // The bar opening at noon is returned exactly as scripted, although the clock stands at its
  // first second.
  EXPECT_EQ(got->back(), m15[4]);
  // Position 0 is the noon bar, so starting at 1 gives the two bars before it, oldest first.
  EXPECT_EQ(*term->copy_rates_from_pos("EURUSD", TIMEFRAME_M15, 1, 2), (std::vector<Rate>{m15[2], m15[3]}));
  // Larger bars come from the scripted ones.
  auto h1 = term->copy_rates_from_pos("EURUSD", TIMEFRAME_H1, 0, 5);
  ASSERT_TRUE(h1);
  // The 11:00 bar is made of bars 0 to 3, and the noon bar of bar 4 alone.
  ASSERT_EQ(h1->size(), 2u);
  EXPECT_EQ(h1->front().time, t0 - 3600);
  EXPECT_DOUBLE_EQ(h1->front().open, m15[0].open);
  EXPECT_DOUBLE_EQ(h1->front().close, m15[3].close);
  EXPECT_DOUBLE_EQ(h1->front().high, m15[3].high);
  EXPECT_DOUBLE_EQ(h1->front().low, m15[0].low);
  EXPECT_EQ(h1->front().tick_volume, 10 + 11 + 12 + 13);
  // Without ticks the price is the last bar's close; scripted ticks take over.
  EXPECT_DOUBLE_EQ(term->symbol_info_tick("EURUSD")->bid, m15[4].close);
  // Both ticks are later than the clock. After 15 s the first one holds, and after 25 s the
  // second.
  ASSERT_TRUE(broker->script_ticks("EURUSD", {tick_at(kTuesdayNoon + 10, 1.2, 1.2001), tick_at(kTuesdayNoon + 20, 1.3, 1.3002)}));
  advance(15);
  EXPECT_DOUBLE_EQ(term->symbol_info_tick("EURUSD")->bid, 1.2);
  advance(10);
  EXPECT_DOUBLE_EQ(term->symbol_info_tick("EURUSD")->ask, 1.3002);
  broker->clear_script("EURUSD");
  // With the script gone the price no longer is the last scripted bid.
  EXPECT_NE(term->symbol_info_tick("EURUSD")->bid, 1.3);
}

TEST(SymbolGroups, MatchLikeTheTerminal) {
  EXPECT_TRUE(sim::group_matches("", "EURUSD"));
  EXPECT_TRUE(sim::group_matches("*", "EURUSD"));
  EXPECT_TRUE(sim::group_matches("EUR*", "EURUSD.m"));
  EXPECT_FALSE(sim::group_matches("EUR*", "GBPUSD"));
  // An exclusion wins over a match elsewhere in the list: EURUSD fits *USD* but is dropped by
  // !EUR*.
  EXPECT_TRUE(sim::group_matches("*USD*,!EUR*", "GBPUSD"));
  EXPECT_FALSE(sim::group_matches("*USD*,!EUR*", "EURUSD"));
  EXPECT_FALSE(sim::group_matches("!EUR*", "EURGBP"));
  // A list of exclusions alone starts from every symbol, so a name that is not excluded matches.
  EXPECT_TRUE(sim::group_matches("!EUR*", "GBPJPY"));
}

}  // namespace
}  // namespace corvantis::mt5::testing

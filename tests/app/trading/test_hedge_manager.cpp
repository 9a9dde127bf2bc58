/*
 * Checks the life of a hedge: two signals are compared, a strong enough disagreement opens a
 * hedge, triggers say when to close it, and closed hedges feed the statistics. A hedge can be
 * created only from a disagreement result that asks for one, so the tests call
 * calculate_disagreement first. The manager hands out the hedge object it holds itself, which lets
 * a test fill in the entry price or the profit afterwards. Ages come from the test clock, which
 * moves only when a test advances it. The last test covers the manager shared by the whole
 * process.
 */
#include "app/trading/positions/hedge_manager.h"

#include <gtest/gtest.h>

#include "position_test_support.h"

using namespace corvantis;
using trading::HedgeManager;
using trading::HedgeSignalType;
using BUY_SELL = HedgeSignalType;

class HedgeTest : public test_support::ClockAndLogTest {
 protected:
  // The shared manager outlives a single test, so it is dropped here; otherwise its settings and
  // hedges would carry over into the next one.
  void TearDown() override {
    trading::reset_hedge_manager();
    ClockAndLogTest::TearDown();
  }
  // Returns a disagreement that calls for a hedge: opposite sides at 85 and 75 average 80, above
  // the threshold of 70.
  trading::SignalDisagreement hedge_for(HedgeManager& m, const std::string& symbol, HedgeSignalType ml = BUY_SELL::BUY) {
    auto other = ml == BUY_SELL::BUY ? BUY_SELL::SELL : BUY_SELL::BUY;
    return m.calculate_disagreement(symbol, ml, other, 85, 75);
  }
};

TEST_F(HedgeTest, DisagreementBoundsIncludeEquality) {
  HedgeManager m;
  EXPECT_TRUE(logged("  Disagreement threshold: 70.0%"));
  EXPECT_TRUE(logged("  Hedge size: 30% of signal"));
  EXPECT_TRUE(logged("  Auto-close enabled: True"));
  // Opposite sides give the mean of the two confidences, (85 + 75) / 2 = 80. Otherwise the level
  // is their difference, 75 - 30 = 45 against NEUTRAL. Confidences are first limited to 0 to 100,
  // so 150 and -5 give 50. A level of exactly 70 triggers, but only for opposite sides: BUY 90
  // against BUY 20 also reaches 70 and does not.
  struct Case {
    HedgeSignalType ml;
    double ml_conf;
    HedgeSignalType tech;
    double tech_conf;
    double level;
    bool hedge;
  } cases[] = {{BUY_SELL::BUY, 85, BUY_SELL::SELL, 75, 80, true},
               {BUY_SELL::BUY, 75, BUY_SELL::NEUTRAL, 30, 45, false},
               {BUY_SELL::BUY, 60, BUY_SELL::SELL, 68, 64, false},
               {BUY_SELL::SELL, 70, BUY_SELL::BUY, 70, 70, true},
               {BUY_SELL::BUY, 90, BUY_SELL::BUY, 20, 70, false},
               {BUY_SELL::BUY, 150, BUY_SELL::SELL, -5, 50, false},
               {BUY_SELL::SELL, 65, BUY_SELL::BUY, 45, 55, false}};
  for (const auto& c : cases) {
    auto d = m.calculate_disagreement("EURUSD", c.ml, c.tech, c.ml_conf, c.tech_conf);
    EXPECT_EQ(d.disagreement_level, c.level) << c.ml_conf << "/" << c.tech_conf;
    EXPECT_EQ(d.should_hedge, c.hedge);
    EXPECT_EQ(d.hedge_side.has_value(), c.hedge);
    if (c.hedge) {
      // The hedge takes the side of the technical signal, the one that opposes the ML signal.
      EXPECT_EQ(*d.hedge_side, c.tech);
    }
  }
  auto clamped = m.get_disagreement_summary().at("EURUSD");  // the last evaluation stays
  EXPECT_EQ(clamped.ml_confidence, 65.0);
  auto big = m.calculate_disagreement("GBPUSD", BUY_SELL::BUY, BUY_SELL::SELL, 150, -5);
  EXPECT_EQ(big.ml_confidence, 100.0);
  EXPECT_EQ(big.tech_confidence, 0.0);
  EXPECT_TRUE(logged("INFO - [DISAGREEMENT] EURUSD: ML=BUY(85%) vs Tech=SELL(75%) \u2192 HEDGE TRIGGERED (level: 80%)"));
  // Evaluations without a hedge are logged at debug level only, and the line shows the limited
  // confidences, not the 150 and -5 passed in.
  EXPECT_TRUE(logged("DEBUG - [DISAGREEMENT] GBPUSD: ML=BUY(100%) vs Tech=SELL(0%) \u2192 No hedge (level: 50%)"));
}

TEST_F(HedgeTest, CreationRefusalsAndSizesInVolumeSteps) {
  HedgeManager m;
  auto [created, hedge] = m.create_hedge_position("EURUSD", 0.10, hedge_for(m, "EURUSD"));
  ASSERT_TRUE(created);
  // The type is named after the ML side that is trusted, not after the hedge's own side, which is
  // SELL here. Such a hedge therefore gains when the price falls.
  EXPECT_EQ(*hedge->hedge_type, "LONG_HEDGE");
  EXPECT_EQ(hedge->size, 0.03);
  EXPECT_EQ(hedge->entry_time, now());
  EXPECT_EQ(hedge->status, "ACTIVE");
  EXPECT_TRUE(logged("[HEDGE CREATED] EURUSD: LONG_HEDGE 0.03 lot (hedging against Tech SELL) while trusting ML BUY"));

  // A symbol can have one active hedge at a time, however strong the new disagreement is.
  EXPECT_FALSE(m.create_hedge_position("EURUSD", 0.10, hedge_for(m, "EURUSD")).first);
  EXPECT_TRUE(logged("WARNING - [HEDGE] EURUSD: Already has active hedge, skipping"));
  // Opposite sides at 60 and 50 give only 55, so should_hedge is false and creation is refused.
  auto calm = m.calculate_disagreement("GBPUSD", BUY_SELL::BUY, BUY_SELL::SELL, 60, 50);
  EXPECT_FALSE(m.create_hedge_position("GBPUSD", 0.1, calm).first);

  // The hedge is 30% of the given size, rounded down to a step and kept within the limits. 0.01
  // gives 0.003, raised to the minimum of 0.01; 50 gives 15, cut to 10; 0.07 gives 0.021, rounded
  // down to 0.02.
  const std::pair<const char*, double> sizes[] = {{"AUDUSD", 0.01}, {"NZDUSD", 50}, {"USDCAD", 0.05}, {"USDCHF", 0.07}};
  const double expected[] = {0.01, 10.0, 0.01, 0.02};  // 0.015 and 0.021 are not whole steps
  for (int i = 0; i < 4; ++i) {
    auto [ok, h] = m.create_hedge_position(sizes[i].first, sizes[i].second, hedge_for(m, sizes[i].first, BUY_SELL::SELL));
    ASSERT_TRUE(ok);
    EXPECT_EQ(h->size, expected[i]) << sizes[i].first;
    EXPECT_EQ(*h->hedge_type, "SHORT_HEDGE");
  }
  // EURUSD and the four pairs above make five active hedges, so the sixth is refused.
  EXPECT_FALSE(m.create_hedge_position("EURJPY", 0.1, hedge_for(m, "EURJPY")).first);
  EXPECT_TRUE(logged("WARNING - [HEDGE] Max hedges per account reached (5)"));

  // The limit counts the hedges of one manager, so a new one starts with free places.
  HedgeManager gold;
  gold.set_symbol_volume_lookup([](const std::string&) { return std::optional<trading::SymbolVolume>({0.1, 0.1, 50}); });
  EXPECT_EQ(gold.create_hedge_position("XAUUSD", 1.0, hedge_for(gold, "XAUUSD")).second->size, 0.3);
  // 30% of 0.1 is 0.03, below the 0.1 that the lookup gives as the smallest volume, so the size is
  // raised to it.
  EXPECT_EQ(gold.create_hedge_position("XAGUSD", 0.1, hedge_for(gold, "XAGUSD")).second->size, 0.1);
}

TEST_F(HedgeTest, ClosureTriggersInOrder) {
  HedgeManager m;
  EXPECT_EQ(m.check_hedge_closure_triggers("EURUSD", 1.1, 80, 50), std::make_pair(false, std::optional<std::string>()));
  EXPECT_FALSE(m.close_hedge("EURUSD").first);
  auto hedge = m.create_hedge_position("EURUSD", 0.1, hedge_for(m, "EURUSD")).second;
  auto check = [&](double price, double ml, double tech) { return m.check_hedge_closure_triggers("EURUSD", price, ml, tech); };
  // Closing looks at the difference between the confidences, not at the level used for opening.
  // Below 15 the signals count as realigned: 70 against 55 keeps the hedge, 70 against 56 closes
  // it.
  EXPECT_EQ(check(1.1, 85, 75).second, "Signals realigned (disagreement dropped to 10%)");
  EXPECT_FALSE(check(1.1, 70, 55).first);
  EXPECT_EQ(check(1.1, 70, 56).second, "Signals realigned (disagreement dropped to 14%)");
  EXPECT_FALSE(check(1.0, 80, 50).first);  // entry price never filled in: no profit target
  hedge->entry_price = 1.1;  // the caller's fill, seen by the manager
  // The price fell by 0.0021, which is 21 pips of 0.0001 in favour of a hedge on the sell side.
  // The 15 pips at 1.0985 are not enough.
  EXPECT_EQ(check(1.0979, 80, 50).second, "Profit target hit (21.0 pips)");
  EXPECT_FALSE(check(1.0985, 80, 50).first);
  advance_seconds(6 * 3600);
  EXPECT_FALSE(check(1.0985, 80, 50).first);  // exactly 6.0 h
  // Another 360 seconds make 6.1 hours. The limit must be exceeded, not just reached.
  advance_seconds(360);
  // The profit target is met at this price too, so the reason shows that duration is tested before
  // profit. The next line shows that realignment is tested before both.
  EXPECT_EQ(check(1.0979, 80, 50).second, "Max hedge duration exceeded (6.1h > 6.0h)");
  EXPECT_EQ(check(1.0979, 80, 70).second, "Signals realigned (disagreement dropped to 10%)");

  // This hedge is created after the clock was advanced, so its age is zero and cannot trigger a
  // close. It is on the buy side and gains as the price rises: 0.25 is 25 pips of 0.01.
  auto yen = m.create_hedge_position("USDJPY", 0.1, hedge_for(m, "USDJPY", BUY_SELL::SELL)).second;
  yen->entry_price = 150.0;
  EXPECT_EQ(m.check_hedge_closure_triggers("USDJPY", 150.25, 80, 50).second, "Profit target hit (25.0 pips)");
  EXPECT_FALSE(m.check_hedge_closure_triggers("USDJPY", 150.15, 80, 50).first);

  // Case and separators in the symbol do not matter. Yen pairs and gold use 0.01, and a pair like
  // EURUSD 0.0001.
  EXPECT_EQ(HedgeManager::_get_pip_size("usd_jpy"), 0.01);
  EXPECT_EQ(HedgeManager::_get_pip_size("XAUUSD"), 0.01);
  EXPECT_EQ(HedgeManager::_get_pip_size("eur.usd"), 0.0001);
}

TEST_F(HedgeTest, CloseHistoryAndStats) {
  HedgeManager m;
  // With no closed hedges the averages and the win rate are zeros, so no division by the count
  // takes place.
  EXPECT_EQ(m.get_hedge_stats().to_json().dump(),
            R"({"total_hedges":0,"avg_profit_loss":0.0,"winning_hedges":0,"losing_hedges":0,"win_rate":0.0,)"
            R"("avg_duration_hours":0.0})");
  const std::pair<const char*, double> results[] = {{"EURUSD", 5}, {"GBPUSD", -2}, {"AUDUSD", 0}};
  // The profit is written through the returned hedge, and the manager uses it when the hedge is
  // closed.
  for (auto [symbol, pl] : results) m.create_hedge_position(symbol, 0.1, hedge_for(m, symbol)).second->profit_loss = pl;
  // Closing takes a hedge out of the manager's active ones, so the loop walks a copy taken
  // beforehand.
  auto active = m.get_active_hedges();
  advance_seconds(2 * 3600);
  for (auto& [symbol, hedge] : active) {
    auto [closed, h] = m.close_hedge(symbol, "Test");
    EXPECT_TRUE(closed);
    EXPECT_EQ(h, hedge);
    EXPECT_EQ(h->status, "CLOSED");
    EXPECT_EQ(h->closure_reason, "Test");
  }
  EXPECT_TRUE(m.get_active_hedges().empty());
  EXPECT_EQ(active.size(), 3u);  // the copy the caller walked is untouched
  EXPECT_TRUE(logged("[HEDGE CLOSED] GBPUSD: LONG_HEDGE closed. Reason: Test | P&L: -2.00%"));
  EXPECT_TRUE(logged("[HEDGE CLOSED] EURUSD: LONG_HEDGE closed. Reason: Test | P&L: +5.00%"));
  auto stats = m.get_hedge_stats();
  EXPECT_EQ(stats.total_hedges, 3);
  EXPECT_EQ(stats.winning_hedges, 1);
  EXPECT_EQ(stats.losing_hedges, 1);
  // A result of 0 is neither a win nor a loss but still counts in the total, so one win in three
  // gives 33.3%. The average is (5 - 2 + 0) / 3 = 1.
  EXPECT_DOUBLE_EQ(stats.win_rate, 100.0 / 3);
  EXPECT_DOUBLE_EQ(stats.avg_profit_loss, 1.0);
  EXPECT_DOUBLE_EQ(stats.avg_duration_hours, 2.0);
  // A closed pair may be hedged again.
  EXPECT_TRUE(m.create_hedge_position("EURUSD", 0.1, hedge_for(m, "EURUSD")).first);
}

TEST_F(HedgeTest, ProcessWideManager) {
  trading::HedgeConfig c;
  c.max_hedges_per_account = 2;
  // The first call creates the manager with the settings it is given, so whoever needs special
  // settings must call before anyone else does.
  auto first = trading::get_hedge_manager(c);
  EXPECT_EQ(first->config().max_hedges_per_account, 2);
  EXPECT_EQ(trading::get_hedge_manager(), first);  // a later config is ignored
  trading::reset_hedge_manager();
  EXPECT_NE(trading::get_hedge_manager(), first);
  // The call in the line above created a new manager without settings, so the limit is back at its
  // default of 5.
  EXPECT_EQ(trading::get_hedge_manager()->config().max_hedges_per_account, 5);
}

// Profit protection (breakeven, trailing stop, profit lock, partial closes),
// the exit detectors and the volume rounding of partial closes.
#include <gtest/gtest.h>

#include "app/trading/market/symbol_volume.h"
#include "platform/mt5/terminal.h"
#include "position_manager_fixture.h"

using namespace corvantis;
using trading::OpenPosition;
using trading::PositionActionType;
using trading::PositionState;
using trading::SymbolVolume;

class ExitRulesTest : public test_support::PositionManagerTest {
 protected:
  // Takes the position by value, so the caller's copy keeps its stops. A level of 0 stands for
  // none set.
  OpenPosition with_stops(OpenPosition p, double sl, double tp) {
    p.sl = sl;
    p.tp = tp;
    return p;
  }
};

// Two traps of binary fractions are covered. 0.3 / 0.1 comes out just below 3, so a bare floor
// would lose a step and give 0.2. And since the results are compared exactly, 3 * 0.1, which is
// 0.30000000000000004, would not pass for 0.3 either. Less than one step and negative input give
// 0.
TEST(SymbolVolume, RoundsDownToWholeSteps) {
  struct Case {
    double lots, step, expected;
  } cases[] = {{0.0175, 0.01, 0.01}, {0.075, 0.01, 0.07}, {0.07, 0.01, 0.07}, {0.1 * 0.3, 0.01, 0.03},
               {0.025, 0.01, 0.02},  {0.3, 0.1, 0.3},     {0.25, 0.1, 0.2},   {1.23456, 0.001, 1.234},
               {0.0025, 0.01, 0.0},  {-1, 0.01, 0.0},     {7, 1, 7}};
  for (const auto& c : cases) {
    SymbolVolume v;
    v.volume_step = c.step;
    EXPECT_EQ(v.round_down(c.lots), c.expected) << c.lots << " by " << c.step;
  }
}

// A terminal that knows one symbol, for the volume rules.
class OneSymbolTerminal : public mt5::Terminal {
 public:
  bool initialize(const mt5::InitializeParams&) override { return true; }
  bool login(std::int64_t, const std::string&, const std::string&, std::optional<int>) override { return true; }
  void shutdown() override {}
  std::optional<mt5::TerminalInfo> terminal_info() override { return std::nullopt; }
  mt5::LastError last_error() override { return {}; }
  std::optional<mt5::AccountInfo> account_info() override { return std::nullopt; }
  // Returning empty braces yields an empty optional, not an empty list, so this and the other list
  // queries report no answer.
  std::optional<std::vector<mt5::TradePosition>> positions_get(const mt5::PositionFilter&) override { return {}; }
  std::optional<std::vector<mt5::TradeDeal>> history_deals_get(const mt5::DealFilter&) override { return {}; }
  std::optional<std::vector<mt5::SymbolInfo>> symbols_get(const std::string&) override { return {}; }
  std::optional<mt5::SymbolInfo> symbol_info(const std::string& symbol) override {
    if (symbol != "US30.cash") return std::nullopt;
    mt5::SymbolInfo info;
    info.volume_min = 0.5;
    info.volume_step = 0.5;
    info.volume_max = 20;
    return info;
  }
  bool symbol_select(const std::string&, bool) override { return true; }
  std::optional<mt5::Tick> symbol_info_tick(const std::string&) override { return std::nullopt; }
  std::optional<std::vector<mt5::Rate>> copy_rates_from_pos(const std::string&, int, int, int) override { return {}; }
  std::optional<mt5::OrderSendResult> order_send(const mt5::TradeRequest&) override { return std::nullopt; }
};

TEST_F(ExitRulesTest, VolumeRulesFromTheTerminal) {
  // The lookup is made before the terminal is installed, yet it must answer from it: the terminal
  // is fetched at each call, not captured. Setting it to null at the end makes the same lookup
  // return nothing.
  auto lookup = trading::terminal_symbol_volume_lookup();
  mt5::set_terminal(std::make_shared<OneSymbolTerminal>());
  auto rules = lookup("US30.cash");
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->volume_step, 0.5);
  EXPECT_EQ(rules->volume_min, 0.5);
  EXPECT_FALSE(lookup("EURUSD"));
  auto& pm = manager();
  pm.set_symbol_volume_lookup(lookup);
  PositionState s;
  OpenPosition index = position("BUY", 40000, 40020, 4.0, 0, "US30.cash");
  // 20 pips reach the 15-pip level; a quarter of 4.0 lots is 1.0, two broker steps of 0.5.
  EXPECT_EQ(*pm.manage_smart_partial_closes(index.ticket, index, 20, s)->volume, 1.0);
  mt5::set_terminal(nullptr);
  EXPECT_FALSE(lookup("US30.cash"));
  mt5::reset_terminal();
}

TEST_F(ExitRulesTest, NoPartialCloseOfNothingWhenTheBrokerHasNoMinimum) {
  auto& pm = manager();
  pm.set_symbol_volume_lookup([](const std::string&) {
    SymbolVolume v;
    // With a minimum of 0, a rounded volume of 0 would pass a test against the minimum alone, so
    // zero needs a refusal of its own.
    v.volume_min = 0.0;
    v.volume_step = 0.5;
    return std::optional<SymbolVolume>(v);
  });
  PositionState s;
  OpenPosition small = position("BUY", 40000, 40020, 0.5, 0, "US30.cash");
  // A quarter of 0.5 lots in 0.5 steps rounds down to nothing: no action, and the
  // level stays open for a larger position.
  EXPECT_FALSE(pm.manage_smart_partial_closes(small.ticket, small, 20, s));
  OpenPosition larger = position("BUY", 40000, 40020, 2.0, 0, "US30.cash");
  // The state is the one from the refused call, which did not spend the 15-pip level. A quarter of
  // 2.0 lots is 0.5, exactly one step.
  EXPECT_EQ(*pm.manage_smart_partial_closes(larger.ticket, larger, 20, s)->volume, 0.5);
}

TEST_F(ExitRulesTest, BreakevenOnceAndNeverLooser) {
  auto& pm = manager();
  PositionState s;
  OpenPosition buy = position("BUY", 1.1, 1.10152);
  // The stop goes one pip beyond the entry, 1.1000 + 0.0001. The 15.2 pips appear as 15 in the
  // reason. Once the flag is set, even 40 pips bring no second action.
  auto be = pm._update_breakeven(buy.ticket, buy, 15.2, s);
  ASSERT_TRUE(be);
  EXPECT_NEAR(*be->new_sl, 1.1001, 1e-12);
  EXPECT_EQ(be->reason, "Breakeven lock (15 pips)");
  EXPECT_TRUE(logged("Position 1001: Breakeven locked at 1.10010"));
  EXPECT_TRUE(s.breakeven_triggered);
  EXPECT_FALSE(pm._update_breakeven(buy.ticket, buy, 40, s));

  PositionState j;
  // For a JPY pair a pip is 0.01, and a sell locks below its entry: 150.00 - 0.01 = 149.99.
  OpenPosition sell = position("SELL", 150.0, 149.8, 0.1, 0.0, "USDJPY");
  EXPECT_NEAR(*pm._update_breakeven(sell.ticket, sell, 20, j)->new_sl, 149.99, 1e-9);

  // Without the key the rule itself acts from 4 pips.
  PositionState low;
  EXPECT_TRUE(pm._update_breakeven(buy.ticket, buy, 4, low));
  PositionState lower;
  EXPECT_FALSE(pm._update_breakeven(buy.ticket, buy, 3.9, lower));

  // A stop already 5 pips beyond the entry is better than breakeven: kept.
  PositionState better;
  // Moving to 1.1001 would loosen this stop, so no action is returned, but the flag is set and the
  // rule is finished for the position.
  EXPECT_FALSE(pm._update_breakeven(buy.ticket, with_stops(buy, 1.1005, 0), 20, better));
  EXPECT_TRUE(better.breakeven_triggered);
}

TEST_F(ExitRulesTest, TrailingOnlyTightens) {
  auto& pm = manager();
  PositionState s;
  OpenPosition buy = position("BUY", 1.1, 1.1025);
  // The trail follows the price at 4 pips: 1.1025 - 0.0004 = 1.1021. A stop at 1.1020 is therefore
  // raised and one at 1.1022 left alone; the 7.9 pips below are too little profit to start.
  EXPECT_NEAR(*pm._update_trailing_stop(buy.ticket, buy, 1.1025, 25, s)->new_sl, 1.1021, 1e-12);
  EXPECT_TRUE(pm._update_trailing_stop(buy.ticket, with_stops(buy, 1.102, 0), 1.1025, 25, s));
  EXPECT_FALSE(pm._update_trailing_stop(buy.ticket, with_stops(buy, 1.1022, 0), 1.1025, 25, s));
  EXPECT_FALSE(pm._update_trailing_stop(buy.ticket, buy, 1.1025, 7.9, s));
  OpenPosition sell = position("SELL", 1.101, 1.1);
  // For a sell the stop sits above the price, 1.1000 + 0.0004, and tightening means moving down,
  // so 1.1003 is already better.
  auto t = pm._update_trailing_stop(sell.ticket, sell, 1.1, 10, s);
  ASSERT_TRUE(t);
  EXPECT_NEAR(*t->new_sl, 1.1004, 1e-12);
  EXPECT_EQ(t->reason, "Trailing stop (10 pips)");
  EXPECT_FALSE(pm._update_trailing_stop(sell.ticket, with_stops(sell, 1.1003, 0), 1.1, 10, s));
}

TEST_F(ExitRulesTest, ProfitLockLevels) {
  auto& pm = manager();
  PositionState s;
  OpenPosition buy = with_stops(position("BUY", 1.1, 1.1016), 1.098, 1.106);
  // The lock counts from the entry: 16 pips pass the 15-pip trigger and secure 10, so 1.1000 +
  // 0.0010. The state then remembers level 1, and 18 pips give nothing because the next trigger is
  // 25.
  auto l1 = pm._check_profit_lock(buy.ticket, buy, 1.1, 1.1016, 16, s);
  ASSERT_TRUE(l1);
  EXPECT_NEAR(*l1->new_sl, 1.101, 1e-12);
  EXPECT_EQ(l1->reason, "Profit lock +15p -> lock 10p");
  EXPECT_TRUE(logged("Position 1001: Profit locked at 1.10100 (15->10p)"));
  EXPECT_EQ(s.profit_lock_level, 1);
  EXPECT_FALSE(pm._check_profit_lock(buy.ticket, buy, 1.1, 1.1018, 18, s));
  auto l2 = pm._check_profit_lock(buy.ticket, buy, 1.1, 1.1026, 26, s);
  ASSERT_TRUE(l2);
  EXPECT_NEAR(*l2->new_sl, 1.102, 1e-12);
  EXPECT_EQ(l2->reason, "Profit lock +25p -> lock 20p");

  PositionState jump;
  // From no level straight to 60 pips: the highest trigger reached, 50, is applied in one step.
  auto l4 = pm._check_profit_lock(buy.ticket, buy, 1.1, 1.106, 60, jump);
  EXPECT_NEAR(*l4->new_sl, 1.1045, 1e-12);
  EXPECT_EQ(l4->reason, "Profit lock +50p -> lock 45p");
  EXPECT_FALSE(pm._check_profit_lock(buy.ticket, buy, 1.1, 1.1036, 36, jump));  // skipped levels stay skipped

  PositionState no_tp;
  EXPECT_FALSE(pm._check_profit_lock(buy.ticket, with_stops(buy, 1.098, 0), 1.1, 1.103, 30, no_tp));
  PositionState ahead;
  EXPECT_FALSE(pm._check_profit_lock(buy.ticket, with_stops(buy, 1.1015, 1.106), 1.1, 1.1016, 16, ahead));
  EXPECT_EQ(ahead.profit_lock_level, 1);  // taken though no move was due

  PositionState sell_state;
  // A stop of 0 has to be read as none. Taken as a price, it would look tighter than 1.099 for a
  // sell and block the lock.
  OpenPosition sell = with_stops(position("SELL", 1.1, 1.0984), 0, 1.094);
  EXPECT_NEAR(*pm._check_profit_lock(sell.ticket, sell, 1.1, 1.0984, 16, sell_state)->new_sl, 1.099, 1e-12);
  PositionState jpy;
  OpenPosition yen = with_stops(position("BUY", 150.0, 150.16, 0.1, 0, "USDJPY"), 0, 151);
  EXPECT_NEAR(*pm._check_profit_lock(yen.ticket, yen, 150.0, 150.16, 16, jpy)->new_sl, 150.1, 1e-9);

  // The levels stand in descending order, and 12 pips must still find the 10-pip one. The reason
  // repeats each number as it was written: 30.0 keeps its decimal, 10 has none.
  settings->set("profit_lock_levels", nlohmann::json::array({{{"trigger_pips", 30.0}, {"lock_pips", 12}},
                                                              {{"trigger_pips", 10}, {"lock_pips", 2}}}));
  PositionState custom;
  EXPECT_EQ(pm._check_profit_lock(buy.ticket, buy, 1.1, 1.1012, 12, custom)->reason, "Profit lock +10p -> lock 2p");
  EXPECT_EQ(pm._check_profit_lock(buy.ticket, buy, 1.1, 1.1031, 31, custom)->reason,
            "Profit lock +30.0p -> lock 12p");
  // A level without a trigger raises an error instead of being skipped.
  settings->set("profit_lock_levels", nlohmann::json::array({{{"lock_pips", 2}}}));
  PositionState broken;
  EXPECT_THROW(pm._check_profit_lock(buy.ticket, buy, 1.1, 1.1031, 31, broken), std::invalid_argument);
}

TEST_F(ExitRulesTest, SinglePartialCloseInWholeSteps) {
  auto& pm = manager();
  PositionState s;
  OpenPosition p = position("BUY", 1.1, 1.101, 0.1);
  // Half of 0.10 lots is 0.05, a whole number of steps. This close happens once per position: the
  // call at 30 pips with the used state returns nothing.
  auto a = pm._check_partial_close(p.ticket, p, 10.0, s);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a->volume, 0.05);
  EXPECT_EQ(a->reason, "Partial close at 10 pips");
  EXPECT_TRUE(logged("Position 1001: Close partial 0.05 (50%) at 10 pips"));
  EXPECT_FALSE(pm._check_partial_close(p.ticket, p, 30.0, s));

  PositionState odd;
  OpenPosition three = position("BUY", 1.1, 1.101, 0.03);
  EXPECT_EQ(*pm._check_partial_close(three.ticket, three, 10.0, odd)->volume, 0.01);  // not 0.015
  PositionState tiny;
  OpenPosition one = position("BUY", 1.1, 1.101, 0.01);
  EXPECT_FALSE(pm._check_partial_close(one.ticket, one, 10.0, tiny));  // 0.005 cannot be sent
  // A refused close leaves the flag unset, so it does not use up the position's one chance.
  EXPECT_FALSE(tiny.partial_triggered);
}

TEST_F(ExitRulesTest, SmartPartialsOneLevelPerCallInBrokerSteps) {
  auto& pm = manager();
  PositionState s;
  s.ticket = 1001;
  OpenPosition p = position("BUY", 1.1, 1.103, 0.1);
  // At 30 pips both the 15 and the 25 level are due, but one call handles one level, lowest first.
  // The next pass takes the other, and the third finds nothing left.
  auto first = pm.manage_smart_partial_closes(p.ticket, p, 30, s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->reason, "Smart partial at 15p (close 25%)");
  EXPECT_EQ(*first->volume, 0.02);  // 25 % of 0.10 is 0.025: two steps
  EXPECT_EQ(*first->remaining_volume, 0.08);
  EXPECT_TRUE(logged("Position 1001: Smart partial close at 15p - closing 25% (0.020 lots)"));
  EXPECT_EQ(first->to_json().dump(),
            R"j({"action":"CLOSE_PARTIAL","volume":0.02,"reason":"Smart partial at 15p (close 25%)","remaining_volume":0.08})j");
  // The caller has to bring the reduced volume: the remaining 0.06 of the next close is counted
  // from this 0.08.
  p.volume = 0.08;  // the terminal now shows the reduced volume
  auto second = pm.manage_smart_partial_closes(p.ticket, p, 30, s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->reason, "Smart partial at 25p (close 25%)");
  EXPECT_EQ(*second->volume, 0.02);
  EXPECT_EQ(*second->remaining_volume, 0.06);
  EXPECT_FALSE(pm.manage_smart_partial_closes(p.ticket, p, 30, s));
  EXPECT_EQ(*s.partial_closes_completed, (std::vector<double>{15, 25}));
  EXPECT_EQ(*s.volumes_closed, (std::vector<double>{0.02, 0.02}));

  // 0.01 lots cannot be split: no level is spent on it.
  PositionState small;
  OpenPosition one = position("BUY", 1.1, 1.103, 0.01);
  EXPECT_FALSE(pm.manage_smart_partial_closes(one.ticket, one, 45, small));
  EXPECT_TRUE(small.partial_closes_completed->empty());

  // The broker's own step and minimum decide.
  pm.set_symbol_volume_lookup([](const std::string& symbol) -> std::optional<SymbolVolume> {
    if (symbol == "XAUUSD") return SymbolVolume{0.1, 0.1, 50};
    return std::nullopt;
  });
  PositionState gold;
  OpenPosition g = position("BUY", 2000, 2001, 1.0, 0, "XAUUSD");
  auto ga = pm.manage_smart_partial_closes(g.ticket, g, 20, gold);
  EXPECT_EQ(*ga->volume, 0.2);
  EXPECT_EQ(*ga->remaining_volume, 0.8);

  settings->set("smart_partial_levels", nlohmann::json::array({{{"trigger_pips", 10}}}));
  PositionState broken;
  EXPECT_THROW(pm.manage_smart_partial_closes(p.ticket, p, 30, broken), std::invalid_argument);
}

TEST_F(ExitRulesTest, TimeoutReadsTheRecordsOpenTimeAndProfit) {
  auto& pm = manager();
  OpenPosition p = position("SELL", 150.0, 150.3, 0.05, -12.3, "USDJPY", 24 * 60);
  EXPECT_FALSE(pm.check_position_timeout(p));  // exactly 24.0 h is not over
  // Six minutes are 0.1 h, which lifts the age from the limit itself to 24.1 hours.
  advance_seconds(360);
  auto t = pm.check_position_timeout(p);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->action, PositionActionType::CLOSE_TIMEOUT);
  EXPECT_EQ(t->reason, "position_open_24.1_hours");
  EXPECT_EQ(*t->pnl, -12.3);
  EXPECT_FALSE(t->ticket);
  EXPECT_TRUE(logged("WARNING - Position 1001 open for 24.1h (max: 24h), auto-closing with PnL: $-12.30"));
  // Without an open time no age can be worked out, so the position does not time out.
  p.time.reset();
  EXPECT_FALSE(pm.check_position_timeout(p));
}

TEST_F(ExitRulesTest, PeakMomentumAndPriceAction) {
  auto& pm = manager();
  OpenPosition p = position("BUY", 1.1, 1.104);
  PositionState s;
  s.ticket = 1001;
  // The first positive profit becomes the peak. From 40 pips the limit is a give-back of 5%: 38.1
  // is 4.75% down and passes, 38 is exactly 5% and counts.
  EXPECT_FALSE(pm.detect_peak_reversal(s, p, 40));
  EXPECT_EQ(s.peak_price_time, now());
  EXPECT_FALSE(pm.detect_peak_reversal(s, p, 38.1));
  EXPECT_TRUE(pm.detect_peak_reversal(s, p, 38));
  EXPECT_EQ(s.reversal_pips_down, 2.0);
  EXPECT_TRUE(s.price_reversing);
  EXPECT_TRUE(logged("Position 1001: Peak reversal detected! Peak was 40p, now 38p (5.0% of the peak given back)"));
  // The passes that follow still see the reversal, and say nothing more.
  clear_logs();
  EXPECT_TRUE(pm.detect_peak_reversal(s, p, 37));
  // Rising from 37 to 37.5 does not end the reversal: measured from the same peak of 40, the
  // profit is still more than 5% down.
  EXPECT_TRUE(pm.detect_peak_reversal(s, p, 37.5));
  EXPECT_FALSE(logged("Peak reversal detected!"));
  PositionState small;
  small.ticket = 1002;
  EXPECT_FALSE(pm.detect_peak_reversal(small, p, 1));
  // 14 pips lost from a peak of 1 would be 1400%, so once the profit is below the entry the text
  // gives pips instead of a percentage.
  EXPECT_TRUE(pm.detect_peak_reversal(small, p, -13));
  EXPECT_TRUE(logged("Position 1002: Peak reversal detected! Peak was 1p, now -13p (14p given back, below the entry)"))
      << "no '1400.0% down'";
  // Fractions of a pip: the three figures add up ("Peak was 0p, now -2p (3p" did not).
  PositionState fraction;
  fraction.ticket = 1003;
  EXPECT_FALSE(pm.detect_peak_reversal(fraction, p, 0.44));
  EXPECT_TRUE(pm.detect_peak_reversal(fraction, p, -2.36));
  EXPECT_TRUE(logged("Position 1003: Peak reversal detected! Peak was 0.4p, now -2.4p (2.8p given back, below the entry)"));
  // 41 beats the old peak of 40, which clears the reversal and lets the next one be logged; 38.9
  // is then 2.1 pips down from 41, about 5.1%.
  EXPECT_FALSE(pm.detect_peak_reversal(s, p, 41));
  EXPECT_FALSE(s.price_reversing);
  // A new peak, then a new reversal: said again.
  clear_logs();
  EXPECT_TRUE(pm.detect_peak_reversal(s, p, 38.9));
  EXPECT_TRUE(logged("Position 1001: Peak reversal detected! Peak was 41p, now 38.9p"));
  PositionState never;
  // A position that was never in profit has no peak to fall from.
  EXPECT_FALSE(pm.detect_peak_reversal(never, p, -10));

  PositionState m;
  m.ticket = 1001;
  // The first reading sets a direction without counting a change, as there is no earlier one. Then
  // +0.4 is sideways, -2.4 down and +1.0 up, which makes the 3 changes below.
  EXPECT_FALSE(pm.detect_momentum_change(m, 5.0));
  EXPECT_EQ(m.momentum_direction, "up");
  EXPECT_TRUE(pm.detect_momentum_change(m, 5.4));  // up -> sideways counts
  EXPECT_EQ(m.momentum_direction, "sideways");
  EXPECT_TRUE(pm.detect_momentum_change(m, 3.0));
  EXPECT_TRUE(pm.detect_momentum_change(m, 4.0));
  EXPECT_EQ(m.momentum_changes, 3);
  EXPECT_TRUE(logged("DEBUG - Position 1001: Momentum changed from down to up"));
  EXPECT_TRUE(pm.detect_momentum_change(m, 0.0));
  EXPECT_FALSE(pm.detect_momentum_change(m, -3.0));  // a stored 0.0 starts over
  EXPECT_EQ(m.momentum_direction, "down");
  EXPECT_EQ(m.momentum_changes, 4);

  PositionState t;
  t.momentum_changes = 3;
  t.momentum_direction = "sideways";
  t.time_in_profit = ago_seconds(601);
  // tired_profit needs both more than 600 seconds in profit and more than 10 pips: 601 s with 16
  // pips holds, but exactly 10 pips or exactly 600 s does not.
  auto a = pm.detect_price_action_signals(t, 16);
  EXPECT_TRUE(a.high_reversals && a.tired_profit && a.range_bound);
  EXPECT_FALSE(pm.detect_price_action_signals(t, 10).tired_profit);
  t.time_in_profit = ago_seconds(600);
  EXPECT_FALSE(pm.detect_price_action_signals(t, 10.5).tired_profit);
}

TEST_F(ExitRulesTest, VolatilityAdjustedTargets) {
  auto& pm = manager();
  auto targets = [](const trading::VolatilityExitTargets& v) {
    std::vector<std::pair<double, double>> out;
    for (const auto& t : v.targets) out.emplace_back(t.trigger_pips.value, t.lock_pips.value);
    return out;
  };
  using Levels = std::vector<std::pair<double, double>>;
  auto none = pm.calculate_volatility_adjusted_exits("EURUSD");
  EXPECT_EQ(none.mode, "normal");
  EXPECT_EQ(none.multiplier, 1.0);
  // The mode stays as configured while the multiplier follows the measured volatility, so "normal"
  // goes together with 0.85 here.
  auto calm = pm.calculate_volatility_adjusted_exits("EURUSD", 0.002);
  EXPECT_EQ(calm.mode, "normal");
  EXPECT_EQ(calm.multiplier, 0.85);
  // Each number is multiplied and cut, not rounded: 15 * 0.85 = 12.75 gives 12, and 10 * 0.85 =
  // 8.5 gives 8. At 1.3 the 50-pip trigger becomes 65 and its lock of 45 becomes 58, from 58.5.
  EXPECT_EQ(targets(calm), (Levels{{12, 8}, {21, 17}, {29, 25}, {42, 38}}));
  EXPECT_EQ(pm.calculate_volatility_adjusted_exits("EURUSD", 0.005).multiplier, 1.0);
  auto hot = pm.calculate_volatility_adjusted_exits("EURUSD", 0.009);
  EXPECT_EQ(targets(hot), (Levels{{19, 13}, {32, 26}, {45, 39}, {65, 58}}));
  // A calm measurement wins over the setting "volatile", while the setting "calm" wins over a high
  // reading of 0.02: calm applies if either says so.
  settings->set("volatility_mode", "volatile");
  EXPECT_EQ(pm.calculate_volatility_adjusted_exits("EURUSD", 0.002).multiplier, 0.85);  // calm test first
  settings->set("volatility_mode", "calm");
  EXPECT_EQ(pm.calculate_volatility_adjusted_exits("EURUSD", 0.02).multiplier, 0.85);
}

/*
 * Checks the pre-trade risk check against each of its limits, and the account books that supply
 * its daily figures. The validator takes a signal, account figures, open position counts and
 * optionally a day tally, and answers with a verdict whose reason text is compared word for word.
 * Books are filled by hand: a day is loaded first, openings and closes are added to it, and the
 * resulting tally is passed to the validator. Settings are shared by pointer, so a limit merged
 * halfway through a test applies to the validator already built.
 */
#include "app/trading/risk/risk_validator.h"

#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/common/pytext.h"

#include "captured_log.h"

using namespace corvantis;
using trading::AccountFigures;
using trading::RiskSignal;
using trading::RiskValidator;

namespace {

// Balance first, then equity: 1000 of 1000 is 100 percent, so the equity rule stays silent
// wherever a test is about another limit.
const AccountFigures kAccount{1000.0, 1000.0};

// The defaults describe an account with no open positions, so a test names only the figures that
// it wants to push towards a limit.
trading::RiskVerdict validate(const RiskValidator& v, const RiskSignal& signal,
                              const AccountFigures& account = kAccount, int open = 0,
                              const std::map<std::string, int>& by_symbol = {}) {
  // No day tally is passed here, so the daily limits have to be tested by calling validate_trade
  // directly with one.
  return v.validate_trade(signal, account, open, by_symbol);
}

}  // namespace

TEST(RiskValidator, DefaultsPassAPlainSignalAndLogIt) {
  // The capture has to exist before the validation runs, or the line asserted at the end would be
  // missed.
  testsupport::CapturedLog logs;
  RiskValidator v(common::make_settings());
  auto verdict = validate(v, RiskSignal{"EURUSD"});
  EXPECT_TRUE(verdict.is_valid);
  EXPECT_EQ(verdict.reason, "");
  EXPECT_TRUE(logs.contains("Trade validation passed: EURUSD"));
}

// Each limit at its boundary: the value that just passes and the one that
// just fails, with the exact reason text.
TEST(RiskValidator, LimitBoundaries) {
  // Each row moves one figure and leaves the others harmless, so the expected text holds a single
  // reason. A second limit tripped by accident would be joined on with a semicolon and fail the
  // row.
  struct Case {
    const char* name;
    RiskSignal signal;
    AccountFigures account;
    int open;
    std::map<std::string, int> by_symbol;
    const char* reason;  // "" = valid
  } cases[] = {
      {"positions below max", {"EURUSD"}, kAccount, 4, {}, ""},
      {"positions at max", {"EURUSD"}, kAccount, 5, {}, "Max positions 5 reached (5)"},
      {"pair below max", {"EURUSD"}, kAccount, 0, {{"EURUSD", 1}}, ""},
      {"pair at max", {"EURUSD"}, kAccount, 0, {{"EURUSD", 2}}, "Max EURUSD positions 2 reached (2)"},
      {"other pair's count is not read", {"EURUSD"}, kAccount, 0, {{"GBPUSD", 9}}, ""},
      {"equity exactly at minimum", {"EURUSD"}, {1000.0, 900.0}, 0, {}, ""},
      {"equity below minimum", {"EURUSD"}, {1000.0, 899.0}, 0, {}, "Equity 89.9% below minimum 90.0%"},
      {"zero balance counts as 100 percent", {"EURUSD"}, {0.0, 5.0}, 0, {}, ""},
      {"negative balance counts as 100 percent", {"EURUSD"}, {-10.0, -50.0}, 0, {}, ""},
      {"no figures: balance 1, equity 1", {"EURUSD"}, {}, 0, {}, ""},
      {"stop too close", {"EURUSD", 1.10000, 1.09950}, kAccount, 0, {}, "SL 5 pips below min 8"},
      {"stop too far (JPY pip)", {"USDJPY", 150.000, 149.000}, kAccount, 0, {}, "SL 100 pips exceeds max 25"},
      {"JPY inside a broker name", {"USDJPY.m", 150.000, 149.920}, kAccount, 0, {}, ""},
      {"lower-case jpy uses 0.0001", {"usdjpy", 150.000, 149.920}, kAccount, 0, {}, "SL 800 pips exceeds max 25"},
      {"stop equal to entry skips R/R", {"EURUSD", 1.1, 1.1, 1.2}, kAccount, 0, {}, "SL 0 pips below min 8"},
      {"R/R 1.4995 passes", {"USDJPY", 150.000, 149.800, 150.2999}, kAccount, 0, {}, ""},
      {"R/R 1.49 fails", {"USDJPY", 150.000, 149.800, 150.298}, kAccount, 0, {}, "R/R ratio 1.49 below 1.5"},
      {"no take-profit, no R/R test", {"EURUSD", 1.1000, 1.0980, 0.0}, kAccount, 0, {}, ""},
      {"no symbol: pip 0.0001, count 0", {"", 1.1000, 1.0980}, kAccount, 0, {}, ""},
  };
  // One validator on default settings serves all rows, which is why the table can spell out 5
  // positions, 2 per pair, 90 percent equity, stops of 8 to 25 pips and a ratio of 1.5. A changed
  // default has to be changed in the table as well.
  RiskValidator v(common::make_settings());
  for (const auto& c : cases) {
    auto verdict = validate(v, c.signal, c.account, c.open, c.by_symbol);
    // Validity and reason are tied together: a verdict is valid exactly when its text is empty.
    EXPECT_EQ(verdict.is_valid, std::string(c.reason).empty()) << c.name;
    EXPECT_EQ(verdict.reason, c.reason) << c.name;
  }
}

// A stop of exactly a limit passes, whatever binary fractions its prices
// carry (1.2345 - 1.2340 is 4.999999999999449 pips in doubles); one beyond a
// limit says its distance with the digits that show it beyond.
TEST(RiskValidator, StopDistanceAtEitherLimitPassesAndBeyondItSaysByHowMuch) {
  // The rows cover both pip sizes: 1.10000 - 1.09900 is 10 pips of 0.0001, and 150.000 - 149.950
  // is 5 pips of 0.01.
  struct Case {
    RiskSignal signal;
    int pips;
  } exact[] = {{{"EURUSD", 1.10000, 1.09900}, 10}, {{"EURUSD", 1.2345, 1.2340}, 5}, {{"USDJPY", 150.000, 149.950}, 5}};
  for (const auto& c : exact) {
    SCOPED_TRACE(c.signal.stop_loss);
    // With minimum and maximum set to the same number only that exact distance can pass, so one
    // validation tests both edges. A plain comparison would refuse the 4.999999999999449 pip stop
    // as below 5.
    auto settings = common::make_settings({{"min_stop_pips", c.pips}, {"max_stop_pips", c.pips}});
    RiskValidator v(settings);
    EXPECT_TRUE(validate(v, c.signal).is_valid) << validate(v, c.signal).reason;
    // Raising the minimum by one turns the same stop into a refusal, and the text must give the
    // whole number: "SL 5 pips below min 6", not 4.9. The maximum moves to 50 so that it stays
    // above the new minimum.
    settings->merge({{"min_stop_pips", c.pips + 1}, {"max_stop_pips", 50}});
    EXPECT_EQ(validate(v, c.signal).reason, fmt::format("SL {} pips below min {}", c.pips, c.pips + 1));
  }
  RiskValidator v(common::make_settings({{"min_stop_pips", 5}, {"max_stop_pips", 50}}));
  // The distance is 4.96 pips. Rounded to one digit it would read "5.0 pips below min 5", so the
  // text cuts it down to 4.9.
  EXPECT_EQ(validate(v, {"EURUSD", 1.10000, 1.099504}).reason, "SL 4.9 pips below min 5");
  EXPECT_EQ(validate(v, {"EURUSD", 1.10000, 1.09500}).reason, "");
  // Here the distance is 50.04 pips and the digit goes up to 50.1, since 50.0 would not look
  // beyond a maximum of 50.
  EXPECT_EQ(validate(v, {"EURUSD", 1.10000, 1.094996}).reason, "SL 50.1 pips exceeds max 50");
  // A whole distance is printed without decimals.
  EXPECT_EQ(validate(v, {"EURUSD", 1.10000, 1.09300}).reason, "SL 70 pips exceeds max 50");
}

// The day's figures come from the account's books, as the gate hands them
// over; the validator keeps no count of its own.
TEST(RiskValidator, TheDayFromTheBooksTripsTheDailyLimitsAndAllReasonsAreJoinedInOrder) {
  // Only two daily limits are set; the percentage limit keeps its default of 5.0 until it is
  // merged further down.
  auto settings = common::make_settings({{"max_trades_per_day", 2}, {"max_daily_loss_usd", 50}});
  RiskValidator v(settings);
  trading::AccountBooks books;
  // The day starts with one opening, number 1, no closes and no known balance.
  books.load_day("2026-03-10", {1}, {}, std::nullopt);
  EXPECT_TRUE(v.validate_trade({"EURUSD"}, kAccount, 0, {}, books.tally()).is_valid)
      << "one below the trade limit passes";
  // The second opening brings the count to 2, and reaching the limit is enough to refuse.
  books.add_opening("2026-03-10", 2);
  // 60 of 1500 is 4 percent, under the default 5, so the first verdict names the dollar loss but
  // no percentage.
  books.add_close("2026-03-10", {7, common::Money::from_dollars(-60.0), 1500.0});  // 4 percent, $60

  testsupport::CapturedLog logs;
  // Seven open positions add a third reason, which shows the order: daily trades, daily loss, then
  // positions.
  auto verdict = v.validate_trade({"EURUSD"}, kAccount, 7, {}, books.tally());
  EXPECT_FALSE(verdict.is_valid);
  EXPECT_EQ(verdict.reason,
            "Daily trades limit 2 reached (2); Daily USD loss $50.00 reached (losing closes today $60.00); "
            "Max positions 5 reached (7)");
  EXPECT_TRUE(logs.contains("Risk validation failed for EURUSD: " + verdict.reason));

  // A limit merged into the shared settings is seen at the next validation.
  settings->merge({{"max_daily_loss", 4.0}});
  // The loss of 4 percent now equals the limit and counts as reached. No positions are open in
  // this call, so that reason is gone, and the percentage stands before the dollar amount.
  EXPECT_EQ(v.validate_trade({"EURUSD"}, kAccount, 0, {}, books.tally()).reason,
            "Daily trades limit 2 reached (2); Daily loss limit 4.0% reached (4.00%); "
            "Daily USD loss $50.00 reached (losing closes today $60.00)");

  // A loss of exactly the dollar limit, to the cent, reaches it.
  settings->merge({{"max_daily_loss_usd", 60.0}, {"max_trades_per_day", 20}, {"max_daily_loss", 5.0}});
  // Trades (2 of 20) and percentage (4 of 5) are back under their limits, which leaves the dollar
  // limit alone to refuse.
  EXPECT_EQ(v.validate_trade({"EURUSD"}, kAccount, 0, {}, books.tally()).reason,
            "Daily USD loss $60.00 reached (losing closes today $60.00)");
  // A winner is not set against the losses, and the text says what it counts.
  books.add_close("2026-03-10", {8, common::Money::from_dollars(24.59), 1440.0});
  // Netted, the day would stand at 60.00 - 24.59 = 35.41 lost and the trade would pass; the
  // refusal proves that only losing closes are summed.
  EXPECT_EQ(v.validate_trade({"EURUSD"}, kAccount, 0, {}, books.tally()).reason,
            "Daily USD loss $60.00 reached (losing closes today $60.00)");
  // Moving to the next day empties the counts, so the limits that refused a moment ago let the
  // same signal through.
  books.reset_day("2026-03-11");
  EXPECT_TRUE(v.validate_trade({"EURUSD"}, kAccount, 0, {}, books.tally()).is_valid);
}

// The books' arithmetic: each deal once, a loss in percent of the balance it
// was made on, profits never offsetting the losses the limits read, a loss
// without a usable balance counted in money only.
TEST(AccountBooks, EachDealOnceAndEachLossInPercentOfItsBalance) {
  trading::AccountBooks books(42);
  const std::string day = "2026-03-10";
  EXPECT_FALSE(books.tally().known) << "never read: unknown, not zero";
  EXPECT_FALSE(books.add_opening(day, 1)) << "nothing is counted into a day the books do not hold";
  // Loading the day is what makes it countable: the same opening that was refused above is
  // accepted below. The balance of 1500 is the base for the running balance checked at the end.
  books.load_day(day, {}, {}, common::Money::from_dollars(1500.0));
  EXPECT_TRUE(books.add_opening(day, 1));
  EXPECT_FALSE(books.add_opening(day, 1));
  EXPECT_TRUE(books.add_close(day, {10, common::Money::from_dollars(25.0), 1000.0}));
  EXPECT_TRUE(books.add_close(day, {11, common::Money::from_dollars(-30.0), 1500.0}));
  EXPECT_FALSE(books.add_close(day, {11, common::Money::from_dollars(-30.0), 1500.0})) << "a deal counts once";
  // Without a balance there is nothing to take a percentage of, so these 10 dollars enter the
  // money total but leave the percentage alone.
  EXPECT_TRUE(books.add_close(day, {12, common::Money::from_dollars(-10.0), std::nullopt}));
  // The books hold one day at a time, and a deal dated otherwise is refused, so its 5 dollars
  // appear in no figure below.
  EXPECT_FALSE(books.add_close("2026-03-11", {13, common::Money::from_dollars(-5.0), 1000.0}));
  const trading::DayTally t = books.tally();
  EXPECT_TRUE(t.known);
  EXPECT_EQ(t.trades, 1);
  EXPECT_EQ(t.closes, 3);
  // 30.00 + 10.00 is 40.00, or 4000 cents; the repeated deal 11 is not added again.
  EXPECT_EQ(t.losses, common::Money::from_cents(4000)) << "profits never offset losses";
  EXPECT_EQ(t.profits, common::Money::from_cents(2500));
  // Only deal 11 has a share: 30 / 1500 is 2 percent.
  EXPECT_DOUBLE_EQ(t.loss_pct, 2.0);
  // The balance does follow profits: 1500 + 25 - 30 - 10 = 1485.
  EXPECT_EQ(books.balance(), common::Money::from_dollars(1485.0));

  // Marking the day unknown withdraws it, and the given text becomes part of what the books say
  // they are waiting for.
  books.mark_day_unknown(day, "the account's deals of the day (the read failed)");
  EXPECT_FALSE(books.holds_day(day));
  EXPECT_EQ(books.waiting_for(), "the account's deals of the day (the read failed); the pairs' recent openings");
}

// $0 sets no dollar limit, as in an account record; the percentage limit
// still stops the day.
TEST(RiskValidator, AZeroDollarLimitSetsNoneAndThePercentageStillActs) {
  // Read as an ordinary limit, 0 would be reached by a loss of 0 and refuse each trade from the
  // start.
  RiskValidator v(common::make_settings({{"max_daily_loss_usd", 0}}));
  trading::AccountBooks books(42);
  const std::string day = "2026-03-10";
  books.load_day(day, {}, {}, common::Money::from_dollars(1000.0));
  EXPECT_TRUE(v.validate_trade({"EURUSD"}, kAccount, 0, {}, books.tally()).is_valid) << "nothing lost yet";
  books.add_close(day, {1, common::Money::from_dollars(-60.0), std::nullopt});  // $60, no percentage
  const auto after_money = v.validate_trade({"EURUSD"}, kAccount, 0, {}, books.tally());
  EXPECT_TRUE(after_money.is_valid) << after_money.reason;
  // 60 of 1000 is 6 percent, over the default 5. The day has lost 120 dollars by now, yet the
  // reason names the percentage alone.
  books.add_close(day, {2, common::Money::from_dollars(-60.0), 1000.0});  // 6 percent
  EXPECT_EQ(v.validate_trade({"EURUSD"}, kAccount, 0, {}, books.tally()).reason,
            "Daily loss limit 5.0% reached (6.00%)");

}

// The bad value is accepted when the settings and the validator are built; it fails on being read
// during validation, and the exception is passed on rather than turned into a verdict.
TEST(RiskValidator, NonNumericSettingReachesTheCaller) {
  auto settings = common::make_settings({{"max_positions", "five"}});
  RiskValidator v(settings);
  EXPECT_THROW(validate(v, {"EURUSD"}), common::SettingsTypeError);
}

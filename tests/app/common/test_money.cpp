/*
 * Checks that money is counted in whole cents, so that sums of broker amounts given as doubles
 * come out exact. Each amount is rounded to cents when converted, and only then added.
 */
#include "app/common/money.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace corvantis::common {
namespace {

TEST(Money, SumsOfBrokerAmountsAreExactWhereDoublesDrift) {
  // A trade whose deals net to nothing, and sums whose double text has a tail.
  struct Case {
    std::vector<double> amounts;
    std::int64_t cents;
    const char* text;
  };
  // In the second case 86.10 becomes 8610 and 0.05 becomes 5, together 8615. In the last, -0.004
  // is already 0 cents when added.
  const Case cases[] = {
      {{-0.10, 0.30, -0.10, -0.10}, 0, "0.00"},
      {{86.10, 0.05}, 8615, "86.15"},
      {{10000.0, -4.89}, 999511, "9995.11"},
      {{0.1, 0.2}, 30, "0.30"},
      {{-0.05}, -5, "-0.05"},
      {{-12.5, -0.004}, -1250, "-12.50"},
  };
  for (const auto& c : cases) {
    Money sum;
    for (double a : c.amounts) sum += Money::from_dollars(a);
    EXPECT_EQ(sum.cents(), c.cents) << c.text;
    EXPECT_EQ(sum.plain_text(), c.text);
  }
  EXPECT_TRUE((Money::from_dollars(0.30) - Money::from_dollars(0.10) - Money::from_dollars(0.10) -
               Money::from_dollars(0.10))
                  .is_zero());
}

TEST(Money, NonFiniteAmountsAreRefusedAndPercentRoundsToTheCent) {
  EXPECT_FALSE(Money::try_from_dollars(std::nan("")).has_value());
  EXPECT_FALSE(Money::try_from_dollars(std::numeric_limits<double>::infinity()).has_value());
  // Finite, but far more cents than 64 bits can hold.
  EXPECT_FALSE(Money::try_from_dollars(1e300).has_value());
  EXPECT_EQ(Money::from_dollars(10000).percent(2.0).cents(), 20000);
  EXPECT_EQ(Money::from_dollars(10.01).percent(50).cents(), 501);  // 5.005 -> 5.01
  // The smallest 64-bit value has no positive counterpart, so the text cannot be made by negating
  // the cents.
  EXPECT_EQ(Money::from_cents(std::numeric_limits<std::int64_t>::min()).plain_text().substr(0, 1), "-");
  EXPECT_LT(Money::from_dollars(-0.01), Money());
}

}  // namespace
}  // namespace corvantis::common

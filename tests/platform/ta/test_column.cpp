/*
 * Pins how columns of doubles, with NaN as the missing value, behave under arithmetic, comparison,
 * masking, clipping and reduction, using small inputs worked by hand. Column results go through
 * expect_column, which compares exactly, without a tolerance; masks and single numbers are
 * compared directly. The tests share only constants and that helper, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "platform/ta/column.h"

namespace ta = corvantis::ta;

namespace {

constexpr double N = ta::kNaN;
constexpr double Inf = std::numeric_limits<double>::infinity();

// Equal element by element, NaN matching NaN.
void expect_column(const ta::Column& got, const ta::Column& want) {
  // A length mismatch leaves only this helper, before got is indexed past its end; the calling
  // test carries on.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    // NaN compares unequal even to itself, so missing rows need their own check.
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << "row " << i << " is " << got[i];
    } else {
      EXPECT_EQ(got[i], want[i]) << "row " << i;
    }
  }
}

TEST(Column, ArithmeticKeepsMissingAndIeeeDivision) {
  using namespace ta::ops;
  const ta::Column a{1, 2, N, 0, 0};
  const ta::Column b{2, 0, 1, 0, 1e-10};
  expect_column(a + b, {3, 2, N, 0, 1e-10});
  expect_column(a - 1.0, {0, 1, N, -1, -1});
  expect_column(10.0 - a, {9, 8, N, 10, 10});
  expect_column(a * b, {2, 0, N, 0, 0});
  // x / 0 is infinite and 0 / 0 missing, as IEEE says; 0 / 1e-10 is 0.
  expect_column(a / b, {0.5, Inf, N, N, 0});
  // The check cannot tell -0.0 from 0.0, since the two compare equal, so the sign of zero is not
  // pinned here.
  expect_column(-a, {-1, -2, N, -0.0, -0.0});
  expect_column(ta::abs(ta::Column{-1.5, N, 2}), {1.5, N, 2});
}

TEST(Column, MismatchedLengthsThrow) {
  const ta::Column a{1, 2, 3}, b{1, 2};
  EXPECT_THROW(ta::add(a, b), std::invalid_argument);
  EXPECT_THROW(ta::gt(a, b), std::invalid_argument);
  EXPECT_THROW(ta::where(ta::Mask{1, 0}, a, 0.0), std::invalid_argument);
  EXPECT_THROW(ta::rowwise_max({a, b}), std::invalid_argument);
  // The first two lengths agree, so comparing only that pair would miss the third.
  EXPECT_THROW(ta::require_same_length({a, a, b}), std::invalid_argument);
}

TEST(Column, ComparisonsAreFalseAgainstMissingExceptInequality) {
  const ta::Column a{1, 2, N, 3, N};
  // Against a, the rows are in turn less, equal, missing on the left, missing on the right and
  // missing on both sides.
  const ta::Column b{2, 2, 1, N, N};
  struct Case {
    const char* name;
    ta::Mask got;
    ta::Mask want;
  };
  const Case cases[] = {
      {"gt", ta::gt(a, b), {0, 0, 0, 0, 0}},   {"ge", ta::ge(a, b), {0, 1, 0, 0, 0}},
      {"lt", ta::lt(a, b), {1, 0, 0, 0, 0}},   {"le", ta::le(a, b), {1, 1, 0, 0, 0}},
      {"eq", ta::eq(a, b), {0, 1, 0, 0, 0}},   {"ne", ta::ne(a, b), {1, 0, 1, 1, 1}},
      {"gt scalar", ta::gt(a, 1.5), {0, 1, 0, 1, 0}},
      {"ne scalar", ta::ne(a, 2.0), {1, 0, 1, 1, 1}},
      {"le scalar", ta::le(a, 2.0), {1, 1, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Column, MasksCombineAndBecomeFlags) {
  const ta::Mask a{1, 1, 0, 0}, b{1, 0, 1, 0};
  EXPECT_EQ(ta::logical_and(a, b), (ta::Mask{1, 0, 0, 0}));
  EXPECT_EQ(ta::logical_or(a, b), (ta::Mask{1, 1, 1, 0}));
  EXPECT_EQ(ta::logical_not(a), (ta::Mask{0, 0, 1, 1}));
  EXPECT_EQ(ta::missing(ta::Column{1, N, Inf}), (ta::Mask{0, 1, 0}));
  expect_column(ta::to_flags(a), {1.0, 1.0, 0.0, 0.0});
}

TEST(Column, WhereSignClipFillAndInfinity) {
  const ta::Mask m{1, 0, 1};
  const ta::Column a{1, 2, N}, b{10, N, 30};
  // Only the chosen side counts: row 1 takes the NaN of b although a holds 2, and row 2 takes the
  // NaN of a although b holds 30.
  expect_column(ta::where(m, a, b), {1, N, N});
  expect_column(ta::where(m, a, -1.0), {1, -1, N});
  expect_column(ta::where(m, -1.0, b), {-1, N, -1});
  expect_column(ta::where(m, 1.0, 0.0), {1, 0, 1});

  expect_column(ta::sign(ta::Column{-3, 0, 2, N, -0.0}), {-1, 0, 1, N, 0});
  expect_column(ta::clip(ta::Column{-1, 0.5, 7, N}, 0, 5), {0, 0.5, 5, N});
  // An infinite bound leaves that side open: -1 stays, 9 becomes 5.
  expect_column(ta::clip(ta::Column{-1, 9}, -Inf, 5), {-1, 5});
  EXPECT_THROW(ta::clip(a, 2, 1), std::invalid_argument);
  expect_column(ta::fill_missing(ta::Column{N, 1, N}, 0.0), {0, 1, 0});
  expect_column(ta::replace_infinite(ta::Column{Inf, -Inf, 1, N}), {N, N, 1, N});
}

TEST(Column, RowwiseMaxAndMinSkipMissing) {
  const ta::Column a{1, N, 5, N}, b{2, 3, 4, N}, c{0, N, 6, N};
  expect_column(ta::rowwise_max({a, b, c}), {2, 3, 6, N});
  expect_column(ta::rowwise_min({a, b, c}), {0, 3, 4, N});
  EXPECT_TRUE(ta::rowwise_max({}).empty());
}

TEST(Column, ReductionsSkipMissing) {
  EXPECT_EQ(ta::sum(ta::Column{1, N, 2}), 3.0);
  EXPECT_EQ(ta::sum(ta::Column{N, N}), 0.0);
  EXPECT_EQ(ta::sum(ta::Column{}), 0.0);
  // A correction term computed from an infinite total would be Inf - Inf, which is NaN; the sum
  // must still be Inf.
  EXPECT_EQ(ta::sum(ta::Column{Inf, 1}), Inf);
  EXPECT_EQ(ta::mean(ta::Column{1, N, 2}), 1.5);
  EXPECT_TRUE(std::isnan(ta::mean(ta::Column{N})));
  EXPECT_EQ(ta::count_valid(ta::Column{1, N, Inf}), 2u);
  // The compensated sum does not lose the small terms.
  ta::Column many(1000, 0.1);
  // Near 1e8 doubles lie about 1.5e-8 apart, so adding 0.1 a thousand times after it would round
  // at each step and drift from the exact total.
  many.insert(many.begin(), 1e8);
  EXPECT_EQ(ta::sum(many), 1e8 + 100.0);
}

}  // namespace

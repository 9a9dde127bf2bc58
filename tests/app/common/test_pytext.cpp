/*
 * Compares number and value texts with the ones Python would give, along with the app's own money
 * and price formats. Most tests run a table of inputs through one or two functions. The rounding
 * cases matter most: they depend on the exact binary value of a double, which is often not the
 * decimal number in the source.
 */
#include "app/common/pytext.h"
#include "app/common/log_args.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace corvantis::common;

// The text is the shortest one that reads back as the same double. Exponents start at 1e16 and
// below 0.0001, have at least two digits, and whole numbers keep ".0".
TEST(FloatRepr, MatchesPythonRepr) {
  struct Case {
    double x;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},       {75.0, "75.0"},       {0.1, "0.1"},          {1e-05, "1e-05"},
      {0.0001, "0.0001"}, {1e16, "1e+16"},      {1.5e16, "1.5e+16"},   {123456789012345.0, "123456789012345.0"},
      {-0.0, "-0.0"},     {-2.5, "-2.5"},       {0.30000000000000004, "0.30000000000000004"},
      {1e22, "1e+22"},    {2.675, "2.675"},     {1.23e-7, "1.23e-07"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_repr(c.x), c.text) << c.text;
  EXPECT_EQ(float_repr(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(float_repr(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(float_repr(std::nan("")), "nan");
}

// Only a true tie goes to the even digit: 0.125 is exact in binary and gives 0.12. 2.675 is stored
// slightly below its decimal value, so it is no tie and gives 2.67. Negative digits round left of
// the point: 1250 is a tie and goes to 1200, 1350 to 1400.
TEST(PyRound, HalfToEvenOnTheExactBinaryValue) {
  struct Case {
    double x;
    int nd;
    double want;
  } cases[] = {
      {0.125, 2, 0.12},  {0.375, 2, 0.38}, {2.675, 2, 2.67},  {2.5, 0, 2.0},   {3.5, 0, 4.0},
      {-2.5, 0, -2.0},   {1.005, 2, 1.0},  {0.5, 0, 0.0},     {1234.5678, 2, 1234.57},
      {1234.0, -2, 1200.0}, {1250.0, -2, 1200.0}, {1350.0, -2, 1400.0}, {1e300, 2, 1e300},
  };
  for (const auto& c : cases) EXPECT_EQ(py_round(c.x, c.nd), c.want) << c.x << " " << c.nd;
  EXPECT_TRUE(std::isnan(py_round(std::nan(""), 2)));
  EXPECT_EQ(py_round_int(2.5), 2);
  EXPECT_EQ(py_round_int(3.5), 4);
  EXPECT_EQ(py_round_int(-0.5), 0);
  // NaN has no integer value, so this throws, while py_round above passes NaN through.
  EXPECT_THROW(py_round_int(std::nan("")), std::domain_error);
}

TEST(NumberFormats, FixedThousandsMoneyPercent) {
  EXPECT_EQ(format_fixed(0.125, 2), "0.12");
  EXPECT_EQ(format_fixed(2.675, 2), "2.67");
  EXPECT_EQ(format_fixed(std::nan(""), 2), "nan");
  EXPECT_EQ(format_money(10250.5), "$10,250.50");
  // Here the sign follows the dollar; money_text, tested further down, puts it in front.
  EXPECT_EQ(format_money(-12.5), "$-12.50");
  EXPECT_EQ(format_money(12345.6, 0), "$12,346");
  EXPECT_EQ(format_money(0.0), "$0.00");
  // Rounding comes before grouping: 999.999 first becomes 1000.00 and only then gets its comma.
  EXPECT_EQ(format_money(999.999), "$1,000.00");
  EXPECT_EQ(format_thousands(-1234567.891, 1), "-1,234,567.9");
  EXPECT_EQ(format_thousands(100, 0), "100");
  EXPECT_EQ(format_percent(0.1234, 1), "12.3%");
  EXPECT_EQ(format_percent(0.5, 0), "50%");
  // The input is a fraction: -0.0625 is exactly -6.25 percent, a tie that goes to the even 6.2.
  EXPECT_EQ(format_percent(-0.0625, 1), "-6.2%");
}

// A log line's number made when the line is written reads as the text made
// before the call did.
TEST(NumberFormats, LogArgumentsWriteTheTextsOfTheirEagerForms) {
  const double inf = std::numeric_limits<double>::infinity();
  // Covers zero with both signs, the non-finite values, and 1e300, whose fixed text has 301 digits
  // before the point.
  for (const double x : {0.125, 2.675, -0.0625, 1.08542, 1e-05, 123456.789, -0.0, 0.0, 1e300, inf, -inf, std::nan("")})
    for (const int decimals : {0, 1, 2, 5}) {
      EXPECT_EQ(fmt::format("{}", fixed_arg(x, decimals)), format_fixed(x, decimals)) << x << " " << decimals;
      EXPECT_EQ(fmt::format("<{}>", percent_arg(x, decimals)), "<" + format_percent(x, decimals) + ">") << x;
      EXPECT_EQ(fmt::format("{}", repr_arg(x)), float_repr(x)) << x;
    }
}

TEST(NumberFormats, MoneyOfTheViewsPutsTheSignBeforeTheDollar) {
  struct Case {
    double amount;
    int decimals;
    const char* plain;
    const char* with_sign;
  } cases[] = {
      {10250.5, 2, "$10,250.50", "+$10,250.50"},
      {-35.77, 2, "-$35.77", "-$35.77"},
      {-1234567.891, 0, "-$1,234,568", "-$1,234,568"},
      {0.0, 2, "$0.00", "+$0.00"},
      // A loss that rounds to nothing is no loss on screen.
      {-0.004, 2, "$0.00", "+$0.00"},
      {-0.0, 2, "$0.00", "+$0.00"},
      {-0.005001, 2, "-$0.01", "-$0.01"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(money_text(c.amount, c.decimals), c.plain) << c.amount;
    EXPECT_EQ(signed_money_text(c.amount, c.decimals), c.with_sign) << c.amount;
  }
}

// Pairs with the yen show three decimals, the others here five. Zeros at the end are kept, so a
// price of 0 is still 0.00000.
TEST(NumberFormats, PricesKeepTheirPairsDigits) {
  EXPECT_EQ(price_text("EURUSD", 1.085423), "1.08542");
  EXPECT_EQ(price_text("USDJPY", 148.5126), "148.513");
  EXPECT_EQ(price_text("eurjpy.m", 160.5), "160.500") << "broker names and case keep the yen rule";
  EXPECT_EQ(price_text("GBPUSD", 0), "0.00000");
}

TEST(PyText, BoolNoneAndLists) {
  EXPECT_EQ(py_bool(true), "True");
  EXPECT_EQ(py_bool(false), "False");
  // py_none returns a C string, so the characters have to be compared and not the pointers.
  EXPECT_STREQ(py_none(), "None");
  EXPECT_EQ(py_list({}), "[]");
  EXPECT_EQ(py_list({"a", "b"}), "['a', 'b']");
  // As in Python, a text with a single quote in it is put in double quotes instead of being
  // escaped.
  EXPECT_EQ(py_list({"it's"}), "[\"it's\"]");
  // The input holds one backslash and the output two, since list items are written in their repr
  // form.
  EXPECT_EQ(py_list({"C:\\models"}), "['C:\\\\models']");
}

TEST(Truthy, FollowsPythonTruthiness) {
  using nlohmann::json;
  for (const json& v : {json(), json(false), json(0), json(0.0), json(""), json::array(), json::object()})
    EXPECT_FALSE(truthy(v)) << v.dump();
  // The text "0" is true because it is not empty, and a list or object counts by having members,
  // whatever their values.
  for (const json& v : {json(true), json(1), json(-0.5), json("0"), json::array({0}), json{{"a", 0}}})
    EXPECT_TRUE(truthy(v)) << v.dump();
  EXPECT_FALSE(truthy(nlohmann::ordered_json::object()));
}

TEST(PyStr, JsonValuesPrintAsPythonDoes) {
  using nlohmann::json;
  // The two forms differ only for a text on its own: str leaves it bare, repr quotes it. Inside a
  // list or object texts are quoted in both.
  struct Case {
    json v;
    const char* str;
    const char* repr;
  } cases[] = {
      {json(20), "20", "20"},
      {json(5.0), "5.0", "5.0"},
      {json(1.5), "1.5", "1.5"},
      {json(-3), "-3", "-3"},
      {json(true), "True", "True"},
      {json(), "None", "None"},
      {json("abc"), "abc", "'abc'"},
      {json::array({"a", 1, 2.0, nullptr}), "['a', 1, 2.0, None]", "['a', 1, 2.0, None]"},
      {json{{"k", false}}, "{'k': False}", "{'k': False}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(py_str(c.v), c.str) << c.v.dump();
    EXPECT_EQ(py_value_repr(c.v), c.repr) << c.v.dump();
  }
  // Plain json sorts its names, ordered_json keeps the order of insertion, so "z" has to stay
  // before "a" in the text.
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["z"] = 1;
  o["a"] = "x";
  EXPECT_EQ(py_str(o), "{'z': 1, 'a': 'x'}");
}

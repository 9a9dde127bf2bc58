#pragma once
// Money as a whole number of cents. The broker books every deal in cents;
// doubles summed from those amounts carry noise (0.30 - 0.10 - 0.10 - 0.10 is
// -2.8e-17, 86.15 is 86.15000000000001 after a few additions) that turns a
// break-even trade into a loss, a zero into a divisor and a file's figure
// into a long tail. Every sum, comparison and written figure of money goes
// through this type; a double enters once, rounded to the nearest cent, and
// leaves only for a ratio or a display.
#include <cmath>
#include <compare>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

namespace corvantis::common {

class Money {
 public:
  constexpr Money() = default;
  // The amount of `cents` whole cents.
  static constexpr Money from_cents(std::int64_t cents) { return Money(cents); }
  // A broker's or a user's amount in dollars, to the nearest cent (half away
  // from zero). Not finite: nothing.
  static std::optional<Money> try_from_dollars(double dollars);
  // The same for an amount that is known to be finite (a broker's deal);
  // one that is not counts as zero.
  static Money from_dollars(double dollars) { return try_from_dollars(dollars).value_or(Money()); }

  constexpr std::int64_t cents() const { return cents_; }
  // For ratios and displays only; never summed again.
  constexpr double dollars() const { return static_cast<double>(cents_) / 100.0; }

  constexpr bool is_zero() const { return cents_ == 0; }
  constexpr bool is_negative() const { return cents_ < 0; }
  constexpr bool is_positive() const { return cents_ > 0; }
  constexpr int sign() const { return cents_ > 0 ? 1 : (cents_ < 0 ? -1 : 0); }
  constexpr Money abs() const { return Money(cents_ < 0 ? -cents_ : cents_); }

  constexpr Money operator-() const { return Money(-cents_); }
  constexpr Money& operator+=(Money other) {
    cents_ += other.cents_;
    return *this;
  }
  constexpr Money& operator-=(Money other) {
    cents_ -= other.cents_;
    return *this;
  }
  friend constexpr Money operator+(Money a, Money b) { return Money(a.cents_ + b.cents_); }
  friend constexpr Money operator-(Money a, Money b) { return Money(a.cents_ - b.cents_); }
  friend constexpr auto operator<=>(Money a, Money b) = default;
  friend constexpr bool operator==(Money a, Money b) = default;

  // `percent` % of the amount, to the nearest cent (a limit of 2 % of a
  // balance, for example).
  Money percent(double percent) const;
  // The ratio of two amounts (profit factor, a loss against a limit); the
  // caller decides what a zero divisor means.
  constexpr double ratio(Money divisor) const {
    return static_cast<double>(cents_) / static_cast<double>(divisor.cents_);
  }

  // "86.15", "-0.10", "0.00": exact, with no float text. The form the files
  // write.
  std::string plain_text() const;

 private:
  constexpr explicit Money(std::int64_t cents) : cents_(cents) {}
  std::int64_t cents_ = 0;
};

// Written as plain_text() (test failures and logs).
std::ostream& operator<<(std::ostream& out, Money m);

// Amounts written in dollars where they are constants: 86.15_usd, 10000_usd.
namespace money_literals {
inline Money operator""_usd(long double dollars) { return Money::from_dollars(static_cast<double>(dollars)); }
constexpr Money operator""_usd(unsigned long long dollars) {
  return Money::from_cents(static_cast<std::int64_t>(dollars) * 100);
}
}  // namespace money_literals

}  // namespace corvantis::common

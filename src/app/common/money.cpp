#include "app/common/money.h"

#include <limits>
#include <ostream>

namespace corvantis::common {

std::optional<Money> Money::try_from_dollars(double dollars) {
  if (!std::isfinite(dollars)) return std::nullopt;
  // Amounts beyond 2^62 cents are no account's money; refusing them keeps
  // every sum of such amounts clear of overflow.
  const double cents = std::round(dollars * 100.0);
  constexpr double kMax = 4.0e18;
  if (cents > kMax || cents < -kMax) return std::nullopt;
  return Money(static_cast<std::int64_t>(cents));
}

Money Money::percent(double percent) const {
  const double cents = std::round(static_cast<double>(cents_) * percent / 100.0);
  if (!std::isfinite(cents)) return Money();
  return Money(static_cast<std::int64_t>(cents));
}

std::string Money::plain_text() const {
  const bool negative = cents_ < 0;
  // Two's complement minimum has no positive twin: work in unsigned.
  const std::uint64_t magnitude =
      negative ? static_cast<std::uint64_t>(-(cents_ + 1)) + 1 : static_cast<std::uint64_t>(cents_);
  std::string text = std::to_string(magnitude / 100);
  const auto rest = static_cast<unsigned>(magnitude % 100);
  text += '.';
  text += static_cast<char>('0' + rest / 10);
  text += static_cast<char>('0' + rest % 10);
  return negative ? "-" + text : text;
}

std::ostream& operator<<(std::ostream& out, Money m) { return out << m.plain_text(); }

}  // namespace corvantis::common

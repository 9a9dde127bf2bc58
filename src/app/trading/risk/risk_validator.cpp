/*
 * Checks a candidate trade against limits read afresh from the settings and turns the failures
 * into one verdict. The day's limits come first, then open position counts, equity, stop distance
 * and reward against risk; failing checks append a sentence to a shared list, and an empty list
 * means a valid trade. Both public methods go through the same day check, so they word a reached
 * day limit alike. Between calls only the settings handle is kept, so a result depends on the
 * arguments and on the settings at that moment.
 */
#include "app/trading/risk/risk_validator.h"

#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "app/common/logging.h"
#include "app/common/setting_keys.h"
#include "app/common/pytext.h"

namespace corvantis::trading {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = common::get_logger("app.trading.risk_validator");
  return log;
}

// A limit's value, and its text as the setting holds it ("20", "5.0") for
// the message of a limit reached: most checks pass and write none.
struct Limit {
  double value;
  nlohmann::json held;
  std::string text() const { return common::py_str(held); }
};

// The number is taken out before the JSON value is moved into the result; the other order would
// read a moved-from value. Text and booleans are not JSON numbers, so they throw here rather than
// being converted.
template <class T>
Limit read_limit(const common::Settings& settings, const common::SettingKey<T>& key) {
  nlohmann::json v = settings.held(key);
  if (!v.is_number()) common::detail::throw_type_error(key.name(), v, "a number");
  const double value = v.get<double>();
  return {value, std::move(v)};
}

// Looks for JPY anywhere in the symbol, so prefixed or suffixed names match too. A move of 0.05 is
// 5 pips on a JPY pair, while on other symbols 0.0005 is 5 pips.
double pip_size(const std::string& symbol) {
  return symbol.find("JPY") != std::string::npos ? 0.01 : 0.0001;
}

// A stop distance in pips against a limit, as the message of a limit passed
// shows it: whole pips when that tells the truth, else tenths rounded away
// from the limit, so that a stop of 4.96 pips reads "4.9" below 5, never "5".
std::string pips_text(double pips, bool below_limit) {
  // The 1e-9 keeps a value already on a tenth from slipping to the next one through binary error.
  // Above a limit of 50, 50.04 gives ceil(500.4) = 501 and reads "50.1", so the message never
  // shows a figure equal to the limit it passed.
  const double tenths = below_limit ? std::floor(pips * 10.0 + 1e-9) : std::ceil(pips * 10.0 - 1e-9);
  return common::format_fixed(tenths / 10.0, std::fmod(tenths, 10.0) == 0.0 ? 0 : 1);
}

}  // namespace

RiskValidator::RiskValidator(common::EngineSettings settings) : settings_(std::move(settings)) {
  // The methods dereference the handle without a test, so a null one is replaced here.
  if (!settings_) settings_ = common::make_settings();
}

RiskVerdict RiskValidator::validate_trade(const RiskSignal& signal, const AccountFigures& account_info,
                                          int open_positions,
                                          const std::map<std::string, int>& open_positions_by_symbol,
                                          const DayTally& day) const {
  const common::Settings& s = *settings_;
  const std::string& symbol = signal.symbol;
  std::vector<std::string> errors;

  add_day_limit_errors(errors, day);

  Limit max_positions = read_limit(s, common::keys::MAX_POSITIONS);
  // Count limits fail on equality, because the new trade would come on top: with a limit of 3 and
  // 3 open, the fourth is refused.
  if (open_positions >= max_positions.value)
    errors.push_back(fmt::format("Max positions {} reached ({})", max_positions.text(), open_positions));

  auto it = open_positions_by_symbol.find(symbol);
  // A symbol missing from the map has no open positions.
  int symbol_positions = it == open_positions_by_symbol.end() ? 0 : it->second;
  Limit max_per_pair = read_limit(s, common::keys::MAX_POSITIONS_PER_PAIR);
  if (symbol_positions >= max_per_pair.value)
    errors.push_back(fmt::format("Max {} positions {} reached ({})", symbol, max_per_pair.text(),
                                 symbol_positions));

  double balance = account_info.balance.value_or(1.0);
  double equity = account_info.equity.value_or(balance);
  // With neither figure given this is 1 / 1, or 100%. A zero or negative balance also counts as
  // 100%, which avoids the division. Equity of 850 on a balance of 1000 gives 85%.
  double equity_pct = balance > 0 ? equity / balance * 100.0 : 100.0;
  Limit min_equity = read_limit(s, common::keys::MIN_EQUITY_PERCENT);
  if (equity_pct < min_equity.value)
    errors.push_back(fmt::format("Equity {}% below minimum {}%", common::format_fixed(equity_pct, 1),
                                 min_equity.text()));

  const double entry = signal.entry;
  const double stop_loss = signal.stop_loss;
  // Both stop limits are read before the prices are looked at, so a setting of the wrong type
  // throws even for a signal without a stop.
  Limit min_stop = read_limit(s, common::keys::MIN_STOP_PIPS);
  Limit max_stop = read_limit(s, common::keys::MAX_STOP_PIPS);
  if (entry > 0 && stop_loss > 0) {
    // Rid of the binary fractions of the prices: 1.2345 - 1.2340 is a stop
    // of 5 pips, not of 4.999999999999449.
    const double sl_pips = std::round(std::fabs(entry - stop_loss) / pip_size(symbol) * 1e6) / 1e6;
    // Both bounds are inclusive: a stop of exactly the minimum or maximum passes.
    if (sl_pips < min_stop.value)
      errors.push_back(fmt::format("SL {} pips below min {}", pips_text(sl_pips, true), min_stop.text()));
    if (sl_pips > max_stop.value)
      errors.push_back(fmt::format("SL {} pips exceeds max {}", pips_text(sl_pips, false), max_stop.text()));
  }

  const double take_profit = signal.take_profit;
  if (entry > 0 && stop_loss > 0 && take_profit > 0) {
    double pip = pip_size(symbol);
    double sl_distance = std::fabs(entry - stop_loss) / pip;
    double tp_distance = std::fabs(entry - take_profit) / pip;
    Limit min_rr = read_limit(s, common::keys::MIN_REWARD_RISK_RATIO);
    // A stop at the entry price has no distance to divide by, so the ratio is skipped; the minimum
    // stop check above deals with that distance.
    if (sl_distance > 0) {
      double rr_ratio = tp_distance / sl_distance;
      // The 0.001 absorbs rounding in the price differences. With a minimum of 1.5, a 20 pip stop
      // and a 30 pip target pass even if the quotient comes out a hair below 1.5.
      if (rr_ratio < min_rr.value - 0.001)
        errors.push_back(fmt::format("R/R ratio {} below {}", common::format_fixed(rr_ratio, 2), min_rr.text()));
    }
  }

  if (!errors.empty()) {
    std::string reason;
    for (std::size_t i = 0; i < errors.size(); ++i) reason += (i ? "; " : "") + errors[i];
    logger()->warn("Risk validation failed for {}: {}", symbol, reason);
    return {false, reason};
  }
  logger()->debug("Trade validation passed: {}", symbol);
  return {true, ""};
}

// Appends in a fixed order: trade count, loss in percent, loss in money. day_limit_reached reports
// the first entry, so reordering these checks changes which reason its callers get.
void RiskValidator::add_day_limit_errors(std::vector<std::string>& errors, const DayTally& day) const {
  const common::Settings& s = *settings_;
  Limit max_trades = read_limit(s, common::keys::MAX_TRADES_PER_DAY);
  if (day.trades >= max_trades.value)
    errors.push_back(fmt::format("Daily trades limit {} reached ({})", max_trades.text(), day.trades));

  Limit max_loss = read_limit(s, common::keys::MAX_DAILY_LOSS);
  if (day.loss_pct >= max_loss.value)
    errors.push_back(fmt::format("Daily loss limit {}% reached ({}%)", max_loss.text(),
                                 common::format_fixed(day.loss_pct, 2)));

  // In whole cents: a loss of exactly the limit reaches it. $0 sets no
  // dollar limit, as in an account record: the percentage above still stops
  // the day.
  Limit max_loss_usd = read_limit(s, common::keys::MAX_DAILY_LOSS_USD);
  const auto limit_usd = common::Money::try_from_dollars(max_loss_usd.value);
  // An empty conversion result skips the check, as do zero and negative amounts. The comparison is
  // between Money values, not doubles.
  if (limit_usd && limit_usd->is_positive() && day.losses >= *limit_usd)
    errors.push_back(fmt::format("Daily USD loss ${} reached (losing closes today ${})", limit_usd->plain_text(),
                                 day.losses.plain_text()));
}

std::optional<std::string> RiskValidator::day_limit_reached(const DayTally& day) const {
  std::vector<std::string> errors;
  add_day_limit_errors(errors, day);
  if (errors.empty()) return std::nullopt;
  return errors.front();
}

}  // namespace corvantis::trading

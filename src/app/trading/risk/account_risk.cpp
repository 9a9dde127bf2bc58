/*
 * Sizes an account's dollar limits from its equity and measures the day's realized closes against
 * the daily one. The profile picks its tier row once, at construction, and derives its figures
 * from that row. The daily budget keeps only a limit and a date; the closes stay in the account
 * books and are looked up by that date on each read. The date moves only in reset_daily, so a
 * caller checks is_new_day and resets before using a new day's figures. The budget's mutex is
 * taken before the books' own, never the other way round.
 */
#include "app/trading/risk/account_risk.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "app/common/logging.h"
#include "app/common/pytext.h"
#include "app/common/time.h"

namespace corvantis::trading {

namespace {

spdlog::logger& logger() {
  static auto log = common::get_logger("app.trading.position_manager");
  return *log;
}

}  // namespace

std::string to_string(AccountTier tier) {
  switch (tier) {
    case AccountTier::NANO: return "nano";
    case AccountTier::MICRO: return "micro";
    case AccountTier::MINI: return "mini";
    case AccountTier::STANDARD: return "standard";
    case AccountTier::PROFESSIONAL: return "professional";
  }
  return "professional";
}

std::optional<AccountTier> parse_account_tier(std::string_view value) {
  // The match is exact and in lower case: "micro" is found, "Micro" gives nullopt.
  for (const auto& row : ACCOUNT_RISK_TIERS)
    if (to_string(row.tier) == value) return row.tier;
  return std::nullopt;
}

const AccountTierConfig& account_tier_config(AccountTier tier) {
  for (const auto& row : ACCOUNT_RISK_TIERS)
    if (row.tier == tier) return row.config;
  return ACCOUNT_RISK_TIERS.back().config;
}

// The order matters: _get_tier reads equity_, and the row lookup needs tier_. The pointer goes
// into the constant table, so it stays valid for the program's life and copies of a profile may
// share it.
AccountRiskProfile::AccountRiskProfile(double account_equity) : equity_(account_equity) {
  tier_ = _get_tier();
  tier_config_ = &account_tier_config(tier_);
}

AccountTier AccountRiskProfile::_get_tier() const {
  // Ranges are half open, so neighbouring rows never both match: 9,999.99 is NANO and 10,000 is
  // MICRO. NaN fails both comparisons in every row.
  for (const auto& row : ACCOUNT_RISK_TIERS)
    if (row.config.range_min <= equity_ && equity_ < row.config.range_max) return row.tier;
  return AccountTier::PROFESSIONAL;
}

double AccountRiskProfile::get_position_hardstop() const {
  // The floor matters for small accounts: 1,000 x 0.025 is 25, so the NANO floor of 50 stands,
  // while 4,000 gives 100.
  return std::max(equity_ * tier_config_->position_loss_pct, tier_config_->min_hardstop);
}

// The limit can fall as equity crosses into a higher tier: 99,000 x 0.06 is 5,940, but 100,000 x
// 0.05 is 5,000.
double AccountRiskProfile::get_daily_loss_limit() const { return equity_ * tier_config_->daily_loss_pct; }

int AccountRiskProfile::get_max_positions() const { return tier_config_->position_count_max; }

std::string AccountRiskProfile::to_string() const {
  return fmt::format("AccountRiskProfile(equity=${}, tier={}, hardstop=${}, daily_limit=${})",
                     common::format_thousands(equity_, 0), trading::to_string(tier_),
                     common::format_fixed(get_position_hardstop(), 0), common::format_fixed(get_daily_loss_limit(), 0));
}

TradingDate trading_date_today() {
  auto d = common::to_utc(common::now());
  return {d.year, d.month, d.day};
}

DailyCircuitBreaker::DailyCircuitBreaker(double daily_loss_limit)
    : daily_loss_limit_(daily_loss_limit), daily_date_(trading_date_today()), books_(std::make_shared<AccountBooks>()) {
  // Own books start empty and known for today, so the first reads find a day to match.
  books_->reset_day(trading_day_of(common::now()));
}

void DailyCircuitBreaker::attach_books(std::shared_ptr<AccountBooks> books) {
  // A null pointer leaves the present books in place. Otherwise the pointer and own_books_ change
  // under one lock, because record_position_closed chooses its path by the flag. Closes held in
  // the former books are not carried over.
  if (!books) return;
  std::lock_guard lock(mutex_);
  books_ = std::move(books);
  own_books_ = false;
}

// The caller holds mutex_. Dates are compared as zero-padded text, the form the books use; books
// that stand on another day yield a tally of zeros with known false.
DayTally DailyCircuitBreaker::today_locked() const {
  DayTally t = books_->tally();
  const std::string day = fmt::format("{:04d}-{:02d}-{:02d}", daily_date_.year, daily_date_.month, daily_date_.day);
  if (t.day == day) return t;
  DayTally none;
  none.day = day;
  return none;
}

double DailyCircuitBreaker::daily_loss_limit() const {
  std::lock_guard lock(mutex_);
  return daily_loss_limit_;
}

void DailyCircuitBreaker::set_daily_loss_limit(double limit) {
  std::lock_guard lock(mutex_);
  daily_loss_limit_ = limit;
}

TradingDate DailyCircuitBreaker::daily_date() const {
  std::lock_guard lock(mutex_);
  return daily_date_;
}

double DailyCircuitBreaker::realized_losses() const {
  std::lock_guard lock(mutex_);
  return today_locked().losses.dollars();
}

double DailyCircuitBreaker::realized_profits() const {
  std::lock_guard lock(mutex_);
  return today_locked().profits.dollars();
}

int DailyCircuitBreaker::positions_closed() const {
  std::lock_guard lock(mutex_);
  return today_locked().closes;
}

bool DailyCircuitBreaker::is_new_day() const {
  TradingDate today = trading_date_today();
  std::lock_guard lock(mutex_);
  return !(today == daily_date_);
}

void DailyCircuitBreaker::reset_daily() {
  TradingDate today = trading_date_today();
  double limit;
  {
    std::lock_guard lock(mutex_);
    daily_date_ = today;
    // Only own books are emptied; clearing attached ones would wipe figures that other readers of
    // the account share.
    if (own_books_) books_->reset_day(trading_day_of(common::now()));
    limit = daily_loss_limit_;
  }
  logger().info("Daily circuit breaker reset. Limit: ${}", common::format_fixed(limit, 0));
}

void DailyCircuitBreaker::record_position_closed(double pnl) {
  DayTally day;
  {
    std::lock_guard lock(mutex_);
    // The close goes to the budget's date, not the clock's: one reported after midnight but before
    // reset_daily still belongs to the old day.
    const std::string today =
        fmt::format("{:04d}-{:02d}-{:02d}", daily_date_.year, daily_date_.month, daily_date_.day);
    if (own_books_)
      books_->add_untracked_close(today, common::Money::from_dollars(pnl));
    else
      books_->add_close(today, {0, common::Money::from_dollars(pnl), std::nullopt});
    day = today_locked();
  }
  if (logger().should_log(spdlog::level::debug))
    logger().debug("Position closed: ${:+.2f} | Daily: -{} / +{}", pnl, common::format_fixed(day.losses.dollars(), 0),
                   common::format_fixed(day.profits.dollars(), 0));
}

double DailyCircuitBreaker::get_daily_net_loss() const {
  std::lock_guard lock(mutex_);
  return net_loss_locked();
}

double DailyCircuitBreaker::get_remaining_budget() const {
  std::lock_guard lock(mutex_);
  // A day in profit has a negative net loss and widens the budget: limit 500 with 200 net profit
  // leaves 700.
  return std::max(0.0, daily_loss_limit_ - net_loss_locked());
}

double DailyCircuitBreaker::loss_ratio_locked() const {
  // Avoids dividing by zero. The ratio is negative on a day in profit.
  if (daily_loss_limit_ == 0) return 0.0;
  return net_loss_locked() / daily_loss_limit_;
}

double DailyCircuitBreaker::get_loss_ratio() const {
  std::lock_guard lock(mutex_);
  return loss_ratio_locked();
}

// The open loss is passed as a positive amount. Reaching the limit is enough: 300 realized plus
// 200 open against 500 returns true.
bool DailyCircuitBreaker::should_close_for_daily_limit(double unrealized_loss) const {
  double net, limit;
  {
    std::lock_guard lock(mutex_);
    net = net_loss_locked();
    limit = daily_loss_limit_;
  }
  if (net + unrealized_loss >= limit) {
    logger().warn("Daily loss limit would be exceeded: ${} + ${} >= ${}", common::format_fixed(net, 0),
                  common::format_fixed(unrealized_loss, 0), common::format_fixed(limit, 0));
    return true;
  }
  return false;
}

bool DailyCircuitBreaker::should_pause_trading() const { return get_loss_ratio() >= 0.75; }

bool DailyCircuitBreaker::should_hard_stop_trading() const { return get_loss_ratio() >= 1.0; }

double DailyCircuitBreaker::get_adaptive_hardstop_multiplier() const {
  // The ratio is read once, so all tests judge the same moment, and they run from the highest down
  // because 0.95 would pass each of them.
  double ratio = get_loss_ratio();
  if (ratio >= 0.9) return 0.2;
  if (ratio >= 0.75) return 0.3;
  if (ratio >= 0.5) return 0.5;
  return 1.0;
}

nlohmann::ordered_json CircuitBreakerStatus::to_json() const {
  nlohmann::ordered_json j;
  j["enabled"] = enabled;
  j["daily_limit"] = daily_limit;
  j["net_daily_loss"] = net_daily_loss;
  j["realized_loss"] = realized_loss;
  j["realized_profit"] = realized_profit;
  j["remaining_budget"] = remaining_budget;
  j["loss_ratio"] = loss_ratio;
  j["is_paused"] = is_paused;
  j["is_hard_stopped"] = is_hard_stopped;
  j["positions_closed_today"] = positions_closed_today;
  return j;
}

nlohmann::ordered_json RiskProfileInfo::to_json() const {
  nlohmann::ordered_json j;
  j["account_equity"] = account_equity;
  j["account_tier"] = account_tier;
  j["position_hardstop"] = position_hardstop;
  j["daily_loss_limit"] = daily_loss_limit;
  j["max_positions"] = max_positions;
  j["position_loss_pct"] = position_loss_pct;
  j["daily_loss_pct"] = daily_loss_pct;
  return j;
}

}  // namespace corvantis::trading

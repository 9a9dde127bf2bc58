#pragma once
// Account size tiers and the day's loss budget of the position manager.
// Every dollar limit of position management is sized from the account equity:
// the tier's row fixes what one position may lose, what the account may lose
// in one local calendar day, and how many positions the tier allows.
#include <array>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/trading/risk/account_books.h"

namespace corvantis::trading {

enum class AccountTier { NANO, MICRO, MINI, STANDARD, PROFESSIONAL };

std::string to_string(AccountTier tier);  // "nano" ... "professional"
std::optional<AccountTier> parse_account_tier(std::string_view value);

struct AccountTierConfig {
  double range_min;  // USD, inclusive
  double range_max;  // USD, exclusive
  double position_loss_pct;
  double daily_loss_pct;
  double min_hardstop;  // USD
  int position_count_max;  // reported only; no gate enforces it
  bool confidence_scaling;  // carried; the hard stop's scaling is a setting
};

struct AccountTierRow {
  AccountTier tier;
  AccountTierConfig config;
};

// In the order the tier choice walks them.
inline constexpr std::array<AccountTierRow, 5> ACCOUNT_RISK_TIERS{{
    {AccountTier::NANO, {0, 10000, 0.025, 0.08, 50, 2, true}},
    {AccountTier::MICRO, {10000, 25000, 0.015, 0.07, 100, 3, true}},
    {AccountTier::MINI, {25000, 100000, 0.012, 0.06, 150, 4, true}},
    {AccountTier::STANDARD, {100000, 500000, 0.008, 0.05, 750, 5, true}},
    {AccountTier::PROFESSIONAL, {500000, std::numeric_limits<double>::infinity(), 0.006, 0.04, 1500, 6, true}},
}};

const AccountTierConfig& account_tier_config(AccountTier tier);

// The risk parameters of one account equity; a new equity means a new profile.
class AccountRiskProfile {
 public:
  explicit AccountRiskProfile(double account_equity);

  double equity() const { return equity_; }
  AccountTier tier() const { return tier_; }
  const AccountTierConfig& tier_config() const { return *tier_config_; }

  // max(equity x position_loss_pct, min_hardstop), USD.
  double get_position_hardstop() const;
  // equity x daily_loss_pct, USD, full precision.
  double get_daily_loss_limit() const;
  int get_max_positions() const;
  // "AccountRiskProfile(equity=$12,346, tier=micro, hardstop=$185, daily_limit=$864)"
  std::string to_string() const;

  // The first row whose range holds the equity; PROFESSIONAL when none does
  // (a negative, infinite or not-a-number equity).
  AccountTier _get_tier() const;

 private:
  double equity_;
  AccountTier tier_;
  const AccountTierConfig* tier_config_;
};

// A calendar date of the trading day: the UTC date, the day every daily
// limit and every view counts, whatever the computer's time zone.
struct TradingDate {
  int year = 1970, month = 1, day = 1;
  bool operator==(const TradingDate&) const = default;
};
TradingDate trading_date_today();

// One trading day's realized results measured against the day's loss
// limit. The day rolls lazily: the position manager resets the counters on the
// first managed position of a new trading day (midnight UTC). Safe to read from any thread.
// The day's loss budget reads the closes of the account's books: those of
// the account it is attached to (the engine's), else books of its own that
// take the closes reported to it.
class DailyCircuitBreaker {
 public:
  explicit DailyCircuitBreaker(double daily_loss_limit);

  // From now on the budget reads `books`, whose closes the engine keeps.
  void attach_books(std::shared_ptr<AccountBooks> books);

  double daily_loss_limit() const;
  void set_daily_loss_limit(double limit);
  TradingDate daily_date() const;
  double realized_losses() const;
  double realized_profits() const;
  int positions_closed() const;

  // True when today's trading date differs from daily_date, later or earlier.
  bool is_new_day() const;
  // Today's date; the budget's own books start the day empty (attached
  // books are the account's and stay as they are). The limit stays.
  void reset_daily();

  // A result below 0 adds its absolute value to the losses, any other result
  // to the profits; one more close counted, in the budget's books (a close
  // without a deal ticket: the engine books its closes by their deals).
  void record_position_closed(double pnl);
  double get_daily_net_loss() const;       // losses - profits
  double get_remaining_budget() const;     // max(0, limit - net loss)
  double get_loss_ratio() const;           // net loss / limit; 0.0 with limit 0
  bool should_close_for_daily_limit(double unrealized_loss) const;
  bool should_pause_trading() const;       // ratio >= 0.75
  bool should_hard_stop_trading() const;   // ratio >= 1.0
  double get_adaptive_hardstop_multiplier() const;  // 1.0 / 0.5 / 0.3 / 0.2

 private:
  // The day's closes the books hold for the budget's day (none of another).
  DayTally today_locked() const;
  double net_loss_locked() const { return today_locked().net_loss().dollars(); }
  double loss_ratio_locked() const;

  mutable std::mutex mutex_;
  double daily_loss_limit_;
  TradingDate daily_date_;
  std::shared_ptr<AccountBooks> books_;
  bool own_books_ = true;
};

// The day's budget for display.
struct CircuitBreakerStatus {
  bool enabled = true;
  double daily_limit = 0.0;
  double net_daily_loss = 0.0;
  double realized_loss = 0.0;
  double realized_profit = 0.0;
  double remaining_budget = 0.0;
  double loss_ratio = 0.0;
  bool is_paused = false;
  bool is_hard_stopped = false;
  int positions_closed_today = 0;
  nlohmann::ordered_json to_json() const;
};

// The risk profile for display.
struct RiskProfileInfo {
  double account_equity = 0.0;
  std::string account_tier;
  double position_hardstop = 0.0;
  double daily_loss_limit = 0.0;
  int max_positions = 0;
  double position_loss_pct = 0.0;
  double daily_loss_pct = 0.0;
  nlohmann::ordered_json to_json() const;
};

}  // namespace corvantis::trading

#pragma once
// The last gate before an order: nine limits read from the engine's settings
// at the moment each test runs, every failing reason collected, plus the
// running counters (trades, loss in percent and in money) that three of the
// limits read.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/common/json_file.h"
#include "app/common/settings.h"

namespace corvantis::trading {

// What the validator reads of a candidate trade. Prices are absolute prices;
// 0 means "not given".
struct RiskSignal {
  std::string symbol;
  double entry = 0.0;
  double stop_loss = 0.0;
  double take_profit = 0.0;
};

// The account figures the equity test reads. A missing balance counts as 1,
// a missing equity as the balance.
struct AccountFigures {
  std::optional<double> balance;
  std::optional<double> equity;
};

// The outcome of one trade, fed to `record_trade`. `balance` is only read
// for a loss.
struct TradeOutcome {
  double profit = 0.0;
  std::optional<double> balance;
};

struct RiskVerdict {
  bool is_valid = true;
  std::string reason;  // empty when valid; else every failing reason joined by "; "
};

struct RiskCounterStatus {
  int daily_trades = 0;
  double daily_loss_pct = 0.0;
  double daily_loss_usd = 0.0;

  common::OrderedJson to_json() const;
};

class RiskValidator {
 public:
  // Keeps the engine's settings: a value merged into them later is seen by
  // the next validation.
  explicit RiskValidator(common::EngineSettings settings);

  // Runs every test, whatever the earlier ones gave. Changes nothing. A
  // setting that is not a number raises common::SettingsTypeError.
  RiskVerdict validate_trade(const RiskSignal& signal, const AccountFigures& account_info,
                             int open_positions,
                             const std::map<std::string, int>& open_positions_by_symbol) const;

  // Counts the trade; a loss adds to both loss counters (profits never
  // offset earlier losses).
  void record_trade(const TradeOutcome& trade_result);
  // The first of the day's limits (trades, loss in percent, loss in money)
  // its counters have reached, in the words of `validate_trade`; none while
  // the day may still open trades. A setting that is not a number raises
  // common::SettingsTypeError.
  std::optional<std::string> day_limit_reached() const;
  // A close of a position already counted when it opened: only its loss
  // counts (a profit never offsets earlier losses).
  void record_close(const TradeOutcome& close_result);
  void reset_daily_counters();
  // The day's counters as the account's deals give them (a start, a new
  // look at the account): they replace what was counted.
  void restore_daily_counters(const RiskCounterStatus& day);
  RiskCounterStatus get_status() const;

 private:
  void add_loss(const TradeOutcome& trade_result);
  void add_day_limit_errors(std::vector<std::string>& errors) const;
  common::EngineSettings settings_;
  int daily_trade_count_ = 0;
  double daily_loss_pct_ = 0.0;
  double daily_loss_usd_ = 0.0;
};

}  // namespace corvantis::trading

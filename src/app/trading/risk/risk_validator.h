#pragma once
// The last test of the order road's gate: nine limits read from the engine's
// settings at the moment each test runs, every failing reason collected.
// Three of them read the account's day (trades, loss in percent and in
// money) from the tally of its books the caller hands in: the validator keeps
// no counters of its own.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/common/json_file.h"
#include "app/common/settings.h"
#include "app/trading/risk/account_books.h"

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

struct RiskVerdict {
  bool is_valid = true;
  std::string reason;  // empty when valid; else every failing reason joined by "; "
};

class RiskValidator {
 public:
  // Keeps the engine's settings: a value merged into them later is seen by
  // the next validation.
  explicit RiskValidator(common::EngineSettings settings);

  // Runs every test, whatever the earlier ones gave, against the account's
  // day as `day` tells it. Changes nothing. A setting that is not a number
  // raises common::SettingsTypeError.
  RiskVerdict validate_trade(const RiskSignal& signal, const AccountFigures& account_info,
                             int open_positions,
                             const std::map<std::string, int>& open_positions_by_symbol,
                             const DayTally& day = {}) const;
  // The first of the day's limits (trades, loss in percent, loss in money)
  // `day` has reached, in the words of `validate_trade`; none while the day
  // may still open trades. A setting that is not a number raises
  // common::SettingsTypeError.
  std::optional<std::string> day_limit_reached(const DayTally& day) const;

 private:
  void add_day_limit_errors(std::vector<std::string>& errors, const DayTally& day) const;
  common::EngineSettings settings_;
};

}  // namespace corvantis::trading

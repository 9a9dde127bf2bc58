#pragma once
// The books of one terminal account: what every gate reads about the
// account's trading day, in one place. The day's openings of ours, its
// closing deals with their money in whole cents (and each loss in percent of
// the balance it was made on), the balance as the books last knew it, the
// pairs' last openings (their cooldowns) and the positions last seen open;
// and whether each of these is known. A figure that was never read is
// unknown, not zero: the day's figures are known only once the account's
// deals of the day were read and believed and no position of ours that left
// the list waits for its closing deal; the cooldowns once its recent
// openings were. (The day's start equity is the ledger's, ledger/day.h.)
//
// The engine fills the books from the broker's deals and its own fills and
// closes, each deal once (keyed by its ticket). The order road's gate, the
// position manager's daily budget, the risk validator (through the tally the
// gate hands it) and the multi-account cycle read them; none keeps a copy.
//
// Any thread. One mutex, a leaf: nothing is called out while it is held.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/common/money.h"
#include "app/common/time.h"

namespace corvantis::trading {

// The UTC date (YYYY-MM-DD) of the trading day `t` falls on.
std::string trading_day_of(common::TimePoint t);

// The day's figures at one moment.
struct DayTally {
  std::string day;            // the UTC date they are for
  bool known = false;         // read from the deals and believed
  int trades = 0;             // openings of ours that day
  common::Money losses;       // the losing closes, as a positive sum
  common::Money profits;      // the winning closes
  double loss_pct = 0.0;      // each loss in percent of the balance it was made on
  int closes = 0;
  common::Money net_loss() const { return losses - profits; }
};

class AccountBooks {
 public:
  explicit AccountBooks(std::int64_t login = 0) : login_(login) {}
  AccountBooks(const AccountBooks&) = delete;
  AccountBooks& operator=(const AccountBooks&) = delete;

  std::int64_t login() const { return login_; }

  // One closing deal. `deal` 0: a close without a ticket (counted each time).
  // `balance_before`: the balance it was made on, when known (a loss
  // without one counts in money only).
  struct Close {
    std::uint64_t deal = 0;
    common::Money money;
    std::optional<double> balance_before;
  };

  // The day's figures as the deals give them; they replace what was held
  // (the day's openings already counted stay among its openings) and are
  // known from now on.
  void load_day(const std::string& day, const std::set<std::uint64_t>& opened, const std::vector<Close>& closes,
                std::optional<common::Money> balance);
  // The day's figures cannot be believed now (the read failed, or came back
  // empty while the program's own records say otherwise): unknown, and why.
  void mark_day_unknown(const std::string& day, std::string waiting_for);
  // Whether the books hold `day`'s figures, read and believed (closes may
  // still be awaited).
  bool holds_day(const std::string& day) const;

  // The positions of ours that left the broker's list (or shrank) on `day`
  // while its history does not show their closing deals yet, each with what
  // is awaited of it: until none is left the day is not known (its losses
  // may be short of a close). `await_closes` replaces the whole set,
  // `await_close` adds one.
  void await_closes(const std::string& day, std::map<std::uint64_t, std::string> awaited);
  void await_close(const std::string& day, std::uint64_t position, std::string what);
  // `day` read and believed, and no close awaited.
  bool knows_day(const std::string& day) const;
  // Whether the books hold that the deal history of `day` cannot be
  // believed now: its read failed, or came back empty against the program's
  // records, or a close of ours is awaited. (Books of another day doubt
  // nothing of this one.)
  bool doubts_history(const std::string& day) const;

  // One more opening of the day, unless it is counted already or the books
  // do not hold `day`. True when it was added.
  bool add_opening(const std::string& day, std::uint64_t position);
  // A closing deal of `day`, once. True when it was added; the balance the
  // books know moves by its money.
  bool add_close(const std::string& day, const Close& close);
  // A close counted by the daily budget without the deals (a budget that is
  // not attached to an account's deals); always added to `day`, which the
  // books then hold.
  void add_untracked_close(const std::string& day, common::Money money);
  // Empties the day's figures for `day`, known (a budget's own reset).
  void reset_day(const std::string& day);

  std::optional<common::Money> balance() const;
  DayTally tally() const;
  // What the books wait for before the day is known, once a read of it was
  // tried ("" when it is known, or not asked yet).
  std::string waiting_for() const;

  // The pairs' last openings. An opening at `at` starts the pair's cooldown;
  // the later of two stands.
  void note_opening(const std::string& pair, common::TimePoint at);
  std::optional<common::TimePoint> last_opening(const std::string& pair) const;
  void set_cooldowns_known(bool known);
  bool cooldowns_known() const;
  void clear_cooldowns();

 private:
  const std::int64_t login_;
  mutable std::mutex mutex_;
  std::string day_;
  bool day_known_ = false;
  std::string waiting_for_ = "the account's deals of the day";
  std::set<std::uint64_t> opened_;
  std::set<std::uint64_t> close_deals_;
  common::Money losses_, profits_;
  double loss_pct_ = 0.0;
  int closes_ = 0;
  std::optional<common::Money> balance_;
  std::map<std::string, common::TimePoint> last_openings_;
  bool cooldowns_known_ = false;
  bool asked_ = false;  // a read of the day was tried
  std::map<std::uint64_t, std::string> awaited_closes_;  // of day_, by position

  void clear_day_locked(const std::string& day);
  void add_close_locked(const Close& close);
};

// The books of every account the engine works on, made on first use.
class BooksRegistry {
 public:
  std::shared_ptr<AccountBooks> books_for(std::int64_t login);
  // Every account's books, for the views' totals.
  std::vector<std::shared_ptr<AccountBooks>> all() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::int64_t, std::shared_ptr<AccountBooks>> books_;
};

}  // namespace corvantis::trading

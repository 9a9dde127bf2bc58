/*
 * Keeps each account's tally for one trading day (openings, closes, profits, losses), its running
 * balance and the last opening time of each pair. The tally accepts openings and closes only while
 * its day is known, which load_day, reset_day or add_untracked_close brings about; closes still
 * awaited make the day count as not known to readers. Public methods take the mutex, and the
 * helpers ending in _locked expect it to be held already. BooksRegistry hands out one shared
 * AccountBooks per login.
 */
#include "app/trading/risk/account_books.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

namespace corvantis::trading {

std::string trading_day_of(common::TimePoint t) {
  // Asked for every pair of every account's turn, nearly always of the same
  // day: the text of the last day asked is kept (a UTC day is 86,400 s of
  // Unix time).
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // Division truncates toward zero, so times before 1970 need one day less: -1 s gives 0 with
  // remainder -1, hence day -1.
  const auto day = seconds / 86400 - (seconds % 86400 < 0 ? 1 : 0);
  // One kept day per thread, so no lock is needed.
  thread_local std::optional<std::pair<std::int64_t, std::string>> kept;
  if (!kept || kept->first != day) kept.emplace(day, common::iso_date(common::to_utc(t)));
  return kept->second;
}

// Leaves balance_, the pairs' openings and the flags alone; each caller must set day_known_ to
// suit.
void AccountBooks::clear_day_locked(const std::string& day) {
  day_ = day;
  opened_.clear();
  close_deals_.clear();
  losses_ = profits_ = common::Money();
  loss_pct_ = 0.0;
  closes_ = 0;
  awaited_closes_.clear();
}

// Each loss is measured against the balance just before it and the percentages are summed: 50 lost
// at 1000 adds 5.0, then 19 lost at 950 adds 2.0, making 7.0. Without a positive balance the money
// counts but the percentage does not. A close at exactly zero goes to the profit side.
void AccountBooks::add_close_locked(const Close& close) {
  ++closes_;
  if (close.money.is_negative()) {
    losses_ += close.money.abs();
    if (close.balance_before && *close.balance_before > 0)
      loss_pct_ += close.money.abs().dollars() / *close.balance_before * 100.0;
  } else {
    profits_ += close.money;
  }
  if (balance_) *balance_ += close.money;
}

// Replaces the day's figures by the history given. It also drops the awaited closes, so a caller
// still waiting for some must announce them after this call.
void AccountBooks::load_day(const std::string& day, const std::set<std::uint64_t>& opened,
                            const std::vector<Close>& closes, std::optional<common::Money> balance) {
  std::lock_guard lock(mutex_);
  // The openings of ours counted on the broker's word (a fill's answer)
  // stay: a history that trails the fill does not undo it.
  std::set<std::uint64_t> counted = day_ == day ? std::move(opened_) : std::set<std::uint64_t>{};
  clear_day_locked(day);
  // Empty during the replay, so that add_close_locked does not add the day's closes to it; the
  // balance given is stored as it stands afterwards.
  balance_.reset();
  opened_ = opened;
  opened_.insert(counted.begin(), counted.end());
  for (const auto& c : closes) {
    // Remembered so that a later add_close of the same deal is refused. Deal 0 carries no identity
    // and is not recorded.
    if (c.deal != 0) close_deals_.insert(c.deal);
    add_close_locked(c);
  }
  balance_ = balance;
  day_known_ = true;
  asked_ = true;
  waiting_for_.clear();
}

// On the same day the figures and awaited closes stay, but openings and closes are refused until
// the day is known again.
void AccountBooks::mark_day_unknown(const std::string& day, std::string waiting_for) {
  std::lock_guard lock(mutex_);
  if (day_ != day) clear_day_locked(day);
  day_known_ = false;
  asked_ = true;
  waiting_for_ = std::move(waiting_for);
}

// Ignores awaited closes, unlike knows_day, which also requires that there be none.
bool AccountBooks::holds_day(const std::string& day) const {
  std::lock_guard lock(mutex_);
  return day_known_ && day_ == day;
}

// Replaces the whole list, so an empty map ends the waiting; await_close adds or overwrites a
// single entry.
void AccountBooks::await_closes(const std::string& day, std::map<std::uint64_t, std::string> awaited) {
  std::lock_guard lock(mutex_);
  if (day_ != day) {
    clear_day_locked(day);
    day_known_ = false;
  }
  awaited_closes_ = std::move(awaited);
}

void AccountBooks::await_close(const std::string& day, std::uint64_t position, std::string what) {
  std::lock_guard lock(mutex_);
  if (day_ != day) {
    clear_day_locked(day);
    day_known_ = false;
  }
  awaited_closes_[position] = std::move(what);
}

bool AccountBooks::knows_day(const std::string& day) const {
  std::lock_guard lock(mutex_);
  return day_known_ && day_ == day && awaited_closes_.empty();
}

// A day that was never asked for is unknown but not in doubt, unless a close is awaited.
bool AccountBooks::doubts_history(const std::string& day) const {
  std::lock_guard lock(mutex_);
  return day_ == day && ((asked_ && !day_known_) || !awaited_closes_.empty());
}

bool AccountBooks::add_opening(const std::string& day, std::uint64_t position) {
  std::lock_guard lock(mutex_);
  if (!day_known_ || day_ != day) return false;
  // Keyed by position, so a second report of the same position returns false and leaves the trade
  // count as it was.
  return opened_.insert(position).second;
}

bool AccountBooks::add_close(const std::string& day, const Close& close) {
  std::lock_guard lock(mutex_);
  if (!day_known_ || day_ != day) return false;
  // Checked before anything is added, so a deal reported twice counts once. Closes with deal 0
  // skip the check.
  if (close.deal != 0 && !close_deals_.insert(close.deal).second) return false;
  add_close_locked(close);
  return true;
}

void AccountBooks::add_untracked_close(const std::string& day, common::Money money) {
  std::lock_guard lock(mutex_);
  if (day_ != day) clear_day_locked(day);
  day_known_ = true;
  waiting_for_.clear();
  // With no balance before the close, a loss here raises losses_ but not loss_pct_.
  add_close_locked(Close{0, money, std::nullopt});
}

void AccountBooks::reset_day(const std::string& day) {
  std::lock_guard lock(mutex_);
  clear_day_locked(day);
  day_known_ = true;
  waiting_for_.clear();
}

std::optional<common::Money> AccountBooks::balance() const {
  std::lock_guard lock(mutex_);
  return balance_;
}

DayTally AccountBooks::tally() const {
  std::lock_guard lock(mutex_);
  DayTally t;
  t.day = day_;
  // The figures below are filled in even when this is false, so readers must look at it first.
  t.known = day_known_ && awaited_closes_.empty();
  t.trades = static_cast<int>(opened_.size());
  t.losses = losses_;
  t.profits = profits_;
  t.loss_pct = loss_pct_;
  t.closes = closes_;
  return t;
}

std::string AccountBooks::waiting_for() const {
  std::lock_guard lock(mutex_);
  if (!asked_ && awaited_closes_.empty()) return "";
  // The parts are joined by "; " and the stored reason is used only while the day is unknown.
  std::string what = day_known_ ? std::string() : waiting_for_;
  for (const auto& [position, close] : awaited_closes_) what += std::string(what.empty() ? "" : "; ") + close;
  if (!cooldowns_known_) what += std::string(what.empty() ? "" : "; ") + "the pairs' recent openings";
  return what;
}

void AccountBooks::note_opening(const std::string& pair, common::TimePoint at) {
  std::lock_guard lock(mutex_);
  auto [it, added] = last_openings_.emplace(pair, at);
  // Reports may come out of order: 10:05 followed by 10:00 keeps 10:05.
  if (!added) it->second = std::max(it->second, at);
}

// Nothing means no opening was noted, which proves there was none only while cooldowns_known()
// holds.
std::optional<common::TimePoint> AccountBooks::last_opening(const std::string& pair) const {
  std::lock_guard lock(mutex_);
  const auto it = last_openings_.find(pair);
  if (it == last_openings_.end()) return std::nullopt;
  return it->second;
}

void AccountBooks::set_cooldowns_known(bool known) {
  std::lock_guard lock(mutex_);
  cooldowns_known_ = known;
}

bool AccountBooks::cooldowns_known() const {
  std::lock_guard lock(mutex_);
  return cooldowns_known_;
}

void AccountBooks::clear_cooldowns() {
  std::lock_guard lock(mutex_);
  last_openings_.clear();
  cooldowns_known_ = false;
}

std::shared_ptr<AccountBooks> BooksRegistry::books_for(std::int64_t login) {
  std::lock_guard lock(mutex_);
  // Looked up and filled under one lock, so two threads asking for a new login get the same books.
  auto& b = books_[login];
  if (!b) b = std::make_shared<AccountBooks>(login);
  return b;
}

std::vector<std::shared_ptr<AccountBooks>> BooksRegistry::all() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<AccountBooks>> out;
  for (const auto& [login, b] : books_) out.push_back(b);
  return out;
}

}  // namespace corvantis::trading

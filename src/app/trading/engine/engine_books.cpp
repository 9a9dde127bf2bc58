// The engine's books of each account, kept from the broker's deals: the
// day's trades (positions of ours opened since UTC midnight), the day's
// closes in the position manager's budget, the risk validator's counters and
// the failure breaker, and every closing deal in the performance history.
// What a close books is its trade's money, as in the reports: its own deal
// and, on a position's first close, what the opening cost (the broker
// charges commission on both deals).
//
// The deals are the truth; everything here is a cache of them. At the first
// look at an account each day, and at every start, the day's figures are
// built from its deals; afterwards each fill and each closing deal is counted
// once, keyed by its position or deal ticket, whichever thread made it and
// whether the engine or the broker closed the position.
//
// Write order: a close goes into the performance history (saved with its
// deal ticket) before the known positions forget the position, so a process
// that dies in between leaves a record from which the next start completes
// the books, never a close that is known done and booked nowhere.
#include <algorithm>
#include <set>

#include "app/common/log_args.h"
#include "app/common/pytext.h"
#include "app/ledger/books.h"
#include "app/ledger/day.h"
#include "app/ledger/trades.h"
#include "app/trading/engine/engine.h"
#include "app/trading/engine/engine_trading_internal.h"
#include "app/trading/positions/known_positions.h"
#include "app/trading/positions/performance_tracker.h"
#include "app/trading/positions/position_manager.h"
#include "app/trading/risk/account_risk.h"
#include "app/trading/risk/circuit_breaker.h"
#include "app/trading/risk/risk_validator.h"
#include "platform/mt5/terminal.h"

namespace corvantis::trading {

struct TradingEngine::RecordedDeals {
  std::mutex mutex;
  std::set<std::pair<std::int64_t, std::uint64_t>> deals;  // (account, deal)
  // Trades of the history written without their deal: closes up to the
  // latest of them are taken as booked.
  std::optional<common::TimePoint> unticketed_until;

  // True when the deal was not recorded yet (it is now).
  bool add(std::int64_t login, std::uint64_t deal) {
    std::lock_guard lock(mutex);
    return deals.emplace(login, deal).second;
  }
  bool before_unticketed(common::TimePoint t) {
    std::lock_guard lock(mutex);
    return unticketed_until && t <= *unticketed_until;
  }
};

TradingEngine::RecordedDeals& TradingEngine::recorded_deals() {
  std::call_once(recorded_deals_once_, [this] { recorded_deals_ = std::make_shared<RecordedDeals>(); });
  return *recorded_deals_;
}

void TradingEngine::note_recorded_deals(const PerformanceTracker& tracker) {
  auto& recorded = recorded_deals();
  std::lock_guard lock(recorded.mutex);
  for (const auto& t : tracker.closed_trades()) {
    if (t.deal && t.account)
      recorded.deals.emplace(*t.account, *t.deal);
    else if (!recorded.unticketed_until || t.close_time > *recorded.unticketed_until)
      recorded.unticketed_until = t.close_time;
  }
}

void TradingEngine::note_recorded_deal(std::int64_t login, std::uint64_t deal) { recorded_deals().add(login, deal); }

namespace {

// The books take a deal's money and kind from the ledger, like every other
// money figure of the program.
using ledger::deal_money;
using ledger::is_trade_deal;

bool is_closing_deal(const mt5::TradeDeal& d) {
  return (d.entry == mt5::DEAL_ENTRY_OUT || d.entry == mt5::DEAL_ENTRY_OUT_BY) && is_trade_deal(d);
}

bool is_our_opening_deal(const mt5::TradeDeal& d) {
  return d.entry == mt5::DEAL_ENTRY_IN && is_trade_deal(d) && d.magic == engine_detail::kOrderMagic;
}

using ledger::deal_time;
using ledger::trading_day_start;

// The position a deal list tells of: its opening deal's side, price, time,
// symbol and magic number.
std::optional<mt5::TradePosition> position_from_deals(std::uint64_t id, const std::vector<mt5::TradeDeal>& deals) {
  for (const auto& d : deals) {
    if (d.position_id != id || d.entry != mt5::DEAL_ENTRY_IN || !is_trade_deal(d)) continue;
    mt5::TradePosition p;
    p.ticket = p.identifier = id;
    p.symbol = d.symbol;
    p.type = d.type == mt5::DEAL_TYPE_BUY ? mt5::POSITION_TYPE_BUY : mt5::POSITION_TYPE_SELL;
    p.volume = d.volume;
    p.price_open = d.price;
    p.time = d.time;
    p.time_msc = d.time_msc;
    p.magic = d.magic;
    return p;
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------
// The books of each account

std::shared_ptr<AccountBooks> TradingEngine::books_for(std::int64_t login) { return books_.books_for(login); }

std::shared_ptr<RiskValidator> TradingEngine::risk_validator() const {
  std::lock_guard lock(components_mutex_);
  return risk_validator_;
}

std::shared_ptr<PositionManager> TradingEngine::budget_manager_for(std::int64_t login) const {
  if (auto pm = position_manager_for(login)) return pm;
  return position_manager();
}

int TradingEngine::daily_trades() const {
  const std::int64_t login = day_login_.load();
  if (login == 0) return 0;
  const DayTally day = const_cast<BooksRegistry&>(books_).books_for(login)->tally();
  return day.known && day.day == trading_day_of(common::now()) ? day.trades : 0;
}

std::optional<int> TradingEngine::trades_today(std::int64_t login) {
  const DayTally day = books_for(login)->tally();
  if (!day.known || day.day != trading_day_of(common::now())) return std::nullopt;
  return day.trades;
}

void TradingEngine::show_day_of(std::int64_t login) { day_login_ = login; }

// ---------------------------------------------------------------------------
// The day's books

std::optional<std::string> TradingEngine::empty_day_contradicted(mt5::Terminal& terminal, std::int64_t login) {
  const common::TimePoint now = common::now();
  const common::TimePoint from = trading_day_start(now);
  // A close of the account booked today.
  if (const auto tracker = performance_tracker())
    for (const auto& t : tracker->closed_trades())
      if (t.account == login && t.close_time >= from) return "the performance history has closes of today";
  // Positions of ours open now, or known, that opened today: their opening
  // deals must be in the history. (A known one that left the list is asked
  // about on its own: its closes are awaited until its deals show them.)
  if (const auto open = terminal.positions_get())
    for (const auto& p : *open)
      if (p.magic == engine_detail::kOrderMagic && common::from_seconds(static_cast<double>(p.time)) >= from)
        return "a position of ours opened today is open";
  for (const auto& [ticket, k] : known_of(login))
    if (k.position.magic == engine_detail::kOrderMagic &&
        common::from_seconds(static_cast<double>(k.position.time)) >= from)
      return "a position of ours known to have opened today";
  // The day's start record: the balance then, which only a deal moves.
  if (const auto info = terminal.account_info(); info && info->login == login)
    if (const auto then = ledger::recorded_day_start_balance(*info, trading_day_of(now));
        then && common::Money::from_dollars(*then) != common::Money::from_dollars(info->balance))
      return "the balance moved since the day began";
  return std::nullopt;
}

KnownPositions TradingEngine::known_of(std::int64_t login) {
  std::lock_guard lock(known_positions_mutex_);
  KnownPositions known;
  if (const auto it = known_positions_.find(login); it != known_positions_.end()) known = it->second;
  // Before this engine's first look at the account: with those the engine
  // before it saved.
  if (!restored_logins_.count(login))
    if (const auto saved = load_known_positions(login))
      for (const auto& [ticket, k] : *saved) known.emplace(ticket, k);
  return known;
}

namespace {

constexpr double kLotTolerance = 1e-9;

std::string utc_clock_text(common::TimePoint t) {
  const common::DateTime d = common::to_utc(t);
  return fmt::format("{:02d}:{:02d}:{:02d} UTC", d.hour, d.minute, d.second);
}

}  // namespace

std::string TradingEngine::awaited_close_text(const KnownPosition& k, double listed, common::TimePoint since,
                                              bool readable) {
  std::string what = "the closing deal of position " + std::to_string(k.position.ticket) + " (" + k.position.symbol +
                     ", " +
                     (listed > kLotTolerance ? common::float_repr(common::py_round(k.position.volume - listed, 8)) +
                                                   " lots closed"
                                             : std::string("gone from the list")) +
                     " since " + utc_clock_text(since);
  if (!readable) what += "; its deals cannot be read";
  return what + ")";
}

TradingEngine::CloseCheck TradingEngine::check_known_closes(mt5::Terminal& terminal, std::int64_t login,
                                                            const std::set<std::uint64_t>& day_deals) {
  CloseCheck out;
  const KnownPositions known = known_of(login);
  if (known.empty()) return out;
  const auto open = terminal.positions_get();
  if (!open) {
    out.contradiction = "the account's positions (the read failed)";
    return out;
  }
  std::map<std::uint64_t, double> listed;
  for (const auto& p : *open) listed[p.ticket] = p.volume;
  const common::TimePoint now = common::now();
  const common::TimePoint from = trading_day_start(now);
  for (const auto& [ticket, k] : known) {
    const auto it = listed.find(ticket);
    const double volume = it != listed.end() ? it->second : 0.0;
    if (it != listed.end() && volume >= k.position.volume - kLotTolerance) continue;
    const common::TimePoint since =
        k.close_awaited_since ? common::from_seconds(static_cast<double>(*k.close_awaited_since)) : now;
    mt5::DealFilter filter;
    filter.position = ticket;
    const auto deals = terminal.history_deals_get(filter);
    const ClosesShown shown = deals ? closes_shown(k, *deals, volume) : ClosesShown::AWAITED;
    if (shown == ClosesShown::OTHER_POSITION) continue;
    if (shown == ClosesShown::AWAITED) {
      // One that left the list before today holds no figure of today.
      if (since >= from) out.awaited[ticket] = awaited_close_text(k, volume, since, deals.has_value());
      continue;
    }
    // Its closes shown: those of today must be in the day's read.
    for (const auto& d : *deals)
      if (is_closing_deal(d) && deal_time(d) >= from && !day_deals.count(d.ticket)) {
        out.contradiction = "position " + std::to_string(ticket) + "'s closing deal " + std::to_string(d.ticket) +
                            " of today is missing from it";
        return out;
      }
  }
  return out;
}

bool TradingEngine::open_day_books(mt5::Terminal& terminal, std::int64_t login, bool force) {
  const common::TimePoint now = common::now();
  const std::string day = trading_day_of(now);
  const auto books = books_for(login);
  if (!force && books->holds_day(day)) return true;
  const common::TimePoint from = trading_day_start(now);
  const auto account = terminal.account_info();
  if (!account || account->login != login) return false;
  // With the opening deals of positions that opened before the day: a
  // trade's money is all of its deals.
  auto history = ledger::read_history(terminal, from, now + std::chrono::hours(24));
  if (!history || !history->balance) {
    logger_->warn("Account {}: the day's deals cannot be read; no new positions until they can (asked again)",
                  login);
    books->mark_day_unknown(day, "the account's deals of the day (the read failed)");
    return false;
  }
  auto& deals = history->deals;
  bool any_today = false;
  for (const auto& d : deals) any_today = any_today || deal_time(d) >= from;
  if (!any_today) {
    // A terminal that has just connected can show an empty history while it
    // synchronises: an empty day is believed only when nothing the program
    // knows of the account says otherwise.
    if (const auto why = empty_day_contradicted(terminal, login)) {
      logger_->warn("Account {}: the day's deals came back empty, but {}: read again before trading", login, *why);
      books->mark_day_unknown(day, "the account's deals of the day (the history came back empty, but " + *why + ")");
      return false;
    }
  }
  // The known positions of ours that left the list or shrank: their closes
  // are awaited until the history shows them, and a close of today that it
  // shows by the position but not in the day's read makes the read one that
  // trails.
  std::set<std::uint64_t> day_deals;
  for (const auto& d : deals) day_deals.insert(d.ticket);
  CloseCheck known_closes = check_known_closes(terminal, login, day_deals);
  if (known_closes.contradiction) {
    logger_->warn("Account {}: the day's deals cannot be believed yet ({}): read again before trading", login,
                  *known_closes.contradiction);
    books->mark_day_unknown(day, "the account's deals of the day (" + *known_closes.contradiction + ")");
    return false;
  }
  std::stable_sort(deals.begin(), deals.end(), [](const mt5::TradeDeal& a, const mt5::TradeDeal& b) {
    return deal_time(a) < deal_time(b);
  });
  const auto trade_money = ledger::close_money(deals);

  std::set<std::uint64_t> opened;
  std::vector<AccountBooks::Close> closes;
  // The balance each deal was made on, walking back from the balance now.
  double balance = *history->balance;
  for (auto d = deals.rbegin(); d != deals.rend(); ++d) {
    const common::TimePoint at = deal_time(*d);
    if (at < from) break;  // an earlier deal of a position closed today
    balance -= deal_money(*d).dollars();
    if (is_our_opening_deal(*d)) opened.insert(d->position_id);
    if (!is_closing_deal(*d)) continue;
    closes.push_back({d->ticket, trade_money.at(d->ticket), balance > 0 ? std::optional<double>(balance) : std::nullopt});
  }
  std::reverse(closes.begin(), closes.end());
  books->load_day(day, opened, closes, common::Money::from_dollars(*history->balance));
  books->await_closes(day, std::move(known_closes.awaited));
  if (const auto pm = budget_manager_for(login)) pm->circuit_breaker().attach_books(books);
  return true;
}

bool TradingEngine::ensure_books(mt5::Terminal& terminal, std::int64_t login) {
  const auto books = books_for(login);
  // The recent openings are believed from a history whose day is.
  if (!open_day_books(terminal, login)) return false;
  if (!books->cooldowns_known() && restore_cooldowns(terminal, login)) books->set_cooldowns_known(true);
  // A known position of ours that left the list (or shrank) since the
  // books last looked, a stop-out between two passes: its deals are read
  // now, its close booked or awaited, before anything opens.
  if (const auto open = terminal.positions_get(); open && close_unbooked(known_of(login), *open, common::now()))
    reconcile_positions(terminal, login);
  // A close of ours awaited from the history keeps the day unknown.
  return books->cooldowns_known() && books->knows_day(trading_day_of(common::now()));
}

bool TradingEngine::day_history_believed(mt5::Terminal& terminal) {
  std::lock_guard session(terminal.session_mutex());
  const auto account = terminal.account_info();
  if (!account) return false;
  if (books_for(account->login)->doubts_history(trading_day_of(common::now()))) return false;
  // A known position of ours that left the list or shrank, its close not
  // booked yet: the history may trail the list (the next look tells).
  const KnownPositions known = known_of(account->login);
  if (known.empty()) return true;
  const auto open = terminal.positions_get();
  return open && !close_unbooked(known, *open, common::now());
}

void TradingEngine::count_trade_opened(mt5::Terminal& terminal, std::int64_t login, std::uint64_t position) {
  // The day's trades so far come from the deals when the account has no
  // books of today yet; this one may already be among them.
  if (!open_day_books(terminal, login)) logger_->warn("Trade count of account {}: deals not readable", login);
  if (day_login_.load() == 0) day_login_ = login;
  books_for(login)->add_opening(trading_day_of(common::now()), position);
}

void TradingEngine::remember_opened(mt5::Terminal& terminal, std::int64_t login, std::uint64_t position) {
  try {
    std::optional<mt5::TradePosition> opened;
    mt5::PositionFilter filter;
    filter.ticket = position;
    if (const auto open = terminal.positions_get(filter); open && !open->empty()) {
      opened = open->front();
    } else {
      // Closed already (a stop hit at once): known from its deals, so that
      // the next pass books its close.
      mt5::DealFilter deals_filter;
      deals_filter.position = position;
      if (const auto deals = terminal.history_deals_get(deals_filter)) opened = position_from_deals(position, *deals);
    }
    if (!opened) return;  // the next pass finds it among the open positions
    std::lock_guard lock(known_positions_mutex_);
    known_positions_[login][opened->ticket].position = *opened;
    save_known(login);
  } catch (const std::exception& e) {
    logger_->debug("Position {} not noted: {}", position, e.what());
  }
}

// ---------------------------------------------------------------------------
// Closes

void TradingEngine::book_closing_deal(mt5::Terminal& terminal, std::int64_t login, const mt5::TradePosition& position,
                                      const mt5::TradeDeal& deal, const std::vector<mt5::TradeDeal>& position_deals) {
  open_day_books(terminal, login);
  // What the close books for its trade: its own money, and on the
  // position's first close what the opening cost.
  const auto trade_money = ledger::close_money(position_deals);
  const auto own = trade_money.find(deal.ticket);
  const common::Money money = own != trade_money.end() ? own->second : deal_money(deal);
  const common::TimePoint now = common::now();
  const common::TimePoint at = deal.time > 0 ? deal_time(deal) : now;

  // The history first: it is what the next start reads to know the close is
  // booked.
  if (deal.ticket == 0 || recorded_deals().add(login, deal.ticket)) {
    if (const auto tracker = performance_tracker()) {
      auto trade = performance_tracker::closed_trade_from_position(position, deal.volume, deal.price, money, at);
      trade.account = login;
      if (deal.ticket != 0) trade.deal = deal.ticket;
      tracker->record_closed_trade(trade);
    }
    report_close_without_engine(position, deal, money);
  }

  // Then the day's figures, once per deal; a close of an earlier day (found
  // at a start) is in none of them. The balance it was made on: read from
  // the account, or as the books know it when the account cannot be read
  // (the connection dropped right after the deals were read).
  if (at < trading_day_start(now)) return;
  const auto books = books_for(login);
  std::optional<double> balance;
  if (const auto account = terminal.account_info(); account && account->login == login)
    balance = account->balance - deal_money(deal).dollars();
  else if (const auto known = books->balance(); known && known->is_positive())
    balance = known->dollars();
  if (!books->add_close(trading_day_of(now), {deal.ticket, money, balance})) return;
  std::lock_guard records(trade_records_mutex_);
  if (const auto breaker = circuit_breaker()) breaker->record_trade(!money.is_negative());
}

void TradingEngine::report_close_without_engine(const mt5::TradePosition& position, const mt5::TradeDeal& deal,
                                                common::Money money) {
  // The engine's own closes say themselves when they are sent.
  const char* by = deal.reason == mt5::DEAL_REASON_SL       ? "its stop loss"
                   : deal.reason == mt5::DEAL_REASON_TP     ? "its take profit"
                   : deal.reason == mt5::DEAL_REASON_SO     ? "a stop out"
                   : deal.reason == mt5::DEAL_REASON_EXPERT ? nullptr
                                                            : "hand";
  if (!by) return;
  common::OrderedJson e = common::OrderedJson::object();
  e["type"] = "position_closed";
  e["symbol"] = position.symbol;
  e["ticket"] = position.ticket;
  e["action"] = position.type == mt5::POSITION_TYPE_BUY ? "BUY" : "SELL";
  e["volume"] = deal.volume;
  e["price"] = deal.price;
  e["profit"] = money.dollars();
  e["closed_by"] = by;
  if (deal.volume < position.volume - 1e-9) e["remaining_volume"] = common::py_round(position.volume - deal.volume, 8);
  e["timestamp"] = common::iso_utc(deal.time > 0 ? deal_time(deal) : common::now());
  report_trade(std::move(e));
}

void TradingEngine::book_position_deals(mt5::Terminal& terminal, std::int64_t login,
                                        const mt5::TradePosition& position,
                                        const std::vector<mt5::TradeDeal>& deals) {
  std::vector<mt5::TradeDeal> closes;
  for (const auto& d : deals)
    if (is_closing_deal(d) && d.position_id == position.ticket) closes.push_back(d);
  std::stable_sort(closes.begin(), closes.end(),
                   [](const mt5::TradeDeal& a, const mt5::TradeDeal& b) { return deal_time(a) < deal_time(b); });
  for (const auto& d : closes) book_closing_deal(terminal, login, position, d, deals);
}

std::optional<double> TradingEngine::book_engine_close(mt5::Terminal& terminal, std::int64_t login,
                                                       const mt5::TradePosition& position,
                                                       const mt5::OrderSendResult& result) {
  try {
    mt5::DealFilter filter;
    filter.position = position.ticket;
    if (const auto deals = terminal.history_deals_get(filter)) {
      const auto own = std::find_if(deals->begin(), deals->end(),
                                    [&](const mt5::TradeDeal& d) { return d.ticket == result.deal; });
      if (result.deal != 0 && own != deals->end()) {
        book_position_deals(terminal, login, position, *deals);
        const auto trade_money = ledger::close_money(*deals);
        const auto money = trade_money.find(own->ticket);
        return (money != trade_money.end() ? money->second : deal_money(*own)).dollars();
      }
    }
  } catch (const std::exception& e) {
    logger_->debug("Closing deal {} not readable: {}", result.deal, e.what());
  }
  // Not booked from a guess: an estimate would stand in the books for good
  // under the deal's ticket, a few cents or dollars off the broker's money.
  logger_->warn("Position {}: closing deal {} not readable now; booked from the broker's deals on the next pass",
                position.ticket, result.deal);
  return std::nullopt;
}

namespace {

// How far back a start looks for closes the performance history lacks: from
// a day before the account's last record (the history's times are local
// clock text, and a close the engine never saw open may precede that
// record), and a week back when the history holds nothing of the account.
constexpr auto kBeforeLastRecord = std::chrono::hours(24);
constexpr auto kWithoutRecords = std::chrono::hours(24 * 7);

}  // namespace

void TradingEngine::book_unknown_closes(mt5::Terminal& terminal, std::int64_t login) {
  const common::TimePoint now = common::now();
  std::optional<common::TimePoint> last;
  if (const auto tracker = performance_tracker())
    for (const auto& t : tracker->closed_trades())
      if (t.account == login && (!last || t.close_time > *last)) last = t.close_time;
  const common::TimePoint from = last ? std::min(*last - kBeforeLastRecord, trading_day_start(now)) : now - kWithoutRecords;
  const auto deals = terminal.history_deals_get(from, now + std::chrono::hours(24));
  if (!deals) return;
  auto& recorded = recorded_deals();
  for (const auto& d : *deals) {
    if (!is_closing_deal(d)) continue;
    {
      std::lock_guard lock(recorded.mutex);
      if (recorded.deals.count({login, d.ticket})) continue;
    }
    if (recorded.before_unticketed(deal_time(d))) continue;
    // The position's deals: those of the window when its opening is among
    // them, else all of them from the terminal.
    std::vector<mt5::TradeDeal> own;
    for (const auto& o : *deals)
      if (o.position_id == d.position_id) own.push_back(o);
    auto position = position_from_deals(d.position_id, own);
    if (!position) {
      mt5::DealFilter filter;
      filter.position = d.position_id;
      if (const auto all = terminal.history_deals_get(filter)) {
        own = *all;
        position = position_from_deals(d.position_id, own);
      }
    }
    // Ours: opened with our magic number, or closed by an order of ours.
    if (!position || (position->magic != engine_detail::kOrderMagic && d.magic != engine_detail::kOrderMagic)) continue;
    const auto money = ledger::close_money(own);
    logger_->info("Position {} on {}: close of {} lots at {} not in the history, booked now (P/L {})", d.position_id,
                  d.symbol, common::repr_arg(d.volume), common::iso_utc(deal_time(d)),
                  (money.count(d.ticket) ? money.at(d.ticket) : deal_money(d)).plain_text());
    book_closing_deal(terminal, login, *position, d, own);
  }
}

}  // namespace corvantis::trading

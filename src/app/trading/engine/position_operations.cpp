// Operations on open positions (close, partial close, close all, stop
// changes), called by the trading thread, the views' workers and the chat-bot
// client; and the watch over positions that close without the engine (stop
// loss, take profit, stop-out, a close by hand), whose deals go into the
// books (engine_books.cpp) once each.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "app/common/pytext.h"
#include "app/ledger/day.h"
#include "app/trading/engine/engine.h"
#include "app/trading/engine/engine_trading_internal.h"
#include "app/trading/positions/performance_tracker.h"
#include "app/trading/positions/position_manager.h"
#include "app/trading/risk/circuit_breaker.h"
#include "app/trading/risk/risk_validator.h"
#include "platform/mt5/terminal.h"

namespace corvantis::trading {

using common::OrderedJson;

namespace {

// The terminal, the account held on it and the open position `ticket`
// there; else none, with the error the operation reports.
struct PositionOnTerminal {
  std::shared_ptr<mt5::Terminal> terminal;
  std::unique_lock<std::recursive_mutex> session;
  mt5::TradePosition position;
};
// `hold` takes the connection on the checked account (empty when it is on
// another). The account is held from the look-up on: a position read while
// another thread has the connection elsewhere would look gone, or be read
// from the wrong account.
template <class Hold>
std::optional<PositionOnTerminal> find_open_position(bool connected, std::int64_t ticket, std::string& error,
                                                     Hold&& hold) {
  if (!connected) {
    error = "Not connected to MT5";
    return std::nullopt;
  }
  auto terminal = mt5::terminal();
  if (!terminal) throw std::runtime_error("no terminal client");
  auto session = hold(*terminal);
  if (!session) return std::nullopt;
  mt5::PositionFilter filter;
  filter.ticket = static_cast<std::uint64_t>(ticket);
  const auto found = terminal->positions_get(filter);
  if (!found || found->empty()) {
    error = "Position " + std::to_string(ticket) + " not found";
    return std::nullopt;
  }
  return PositionOnTerminal{std::move(terminal), std::move(session), found->front()};
}

// Why the broker refused the stops of `request` for `position`: which level
// stands on the wrong side of the price the position closes at (a BUY at
// the bid, a SELL at the ask), or, when neither can be told, that rule.
std::string invalid_stops_text(mt5::Terminal& terminal, const mt5::TradePosition& position,
                               const mt5::TradeRequest& request) {
  const bool buy = position.type == mt5::POSITION_TYPE_BUY;
  const char* side = buy ? "BUY" : "SELL";
  const auto info = terminal.symbol_info(position.symbol);
  const auto tick = terminal.symbol_info_tick(position.symbol);
  if (!tick)
    return std::string(" (a ") + side + "'s stop loss goes " + (buy ? "below" : "above") +
           " the price it closes at, its take profit " + (buy ? "above" : "below") + " it)";
  const int digits = info ? info->digits : 5;
  const double price = buy ? tick->bid : tick->ask;
  const double gap = info && info->trade_stops_level > 0 ? info->trade_stops_level * info->point : 0.0;
  const std::string at = std::string(buy ? "the bid " : "the ask ") + common::format_fixed(price, digits);
  const std::string by = gap > 0 ? " by at least " + std::to_string(info->trade_stops_level) + " points" : "";
  auto level = [&](const char* name, double value, bool above) {
    return std::string("the ") + name + " " + common::format_fixed(value, digits) + " of a " + side + " must be " +
           (above ? "above " : "below ") + at + by;
  };
  std::vector<std::string> wrong;
  if (request.sl > 0 && (buy ? request.sl >= price - gap : request.sl <= price + gap))
    wrong.push_back(level("stop loss", request.sl, !buy));
  if (request.tp > 0 && (buy ? request.tp <= price + gap : request.tp >= price - gap))
    wrong.push_back(level("take profit", request.tp, buy));
  if (wrong.empty())
    return " (a " + std::string(side) + "'s stop loss goes " + (buy ? "below " : "above ") + at + ", its take profit " +
           (buy ? "above" : "below") + " it" + by + ")";
  std::string text;
  for (const auto& w : wrong) text += (text.empty() ? "" : "; ") + w;
  return " (" + text + ")";
}

}  // namespace

// ---------------------------------------------------------------------------
// Positions closed without the engine

void TradingEngine::save_known(std::int64_t login) {
  auto& known = known_positions_[login];
  // Before the first look at the account the file holds the positions the
  // engine before this one saved: they are kept, not written over.
  if (!restored_logins_.count(login))
    if (const auto saved = load_known_positions(login))
      for (const auto& [ticket, k] : *saved) known.emplace(ticket, k);
  save_known_positions(login, known);
}

bool TradingEngine::restore_cooldowns(mt5::Terminal& terminal, std::int64_t login) {
  // The pair's last opening of ours, from the broker's deals: a restart in
  // the hour after a trade keeps the pair waiting out the rest of the hour,
  // the user's trades by hand as the engine's (a running engine starts the
  // cooldown at both).
  const common::TimePoint now = common::now();
  const auto deals = terminal.history_deals_get(now - std::chrono::minutes(trade_cooldown_minutes_),
                                                now + std::chrono::hours(24));
  if (!deals) return false;
  const auto books = books_for(login);
  for (const auto& d : *deals) {
    if (d.entry != mt5::DEAL_ENTRY_IN || d.magic != engine_detail::kOrderMagic) continue;
    const common::TimePoint at = std::min(
        now, d.time_msc > 0 ? common::TimePoint(std::chrono::milliseconds(d.time_msc))
                            : common::TimePoint(std::chrono::seconds(d.time)));
    for (const auto& pair : configured_symbols()) {
      if (!position_in_pair(d.symbol, pair)) continue;
      books->note_opening(pair, at);
    }
  }
  return true;
}

void TradingEngine::_reconcile_closed_positions(std::int64_t login) {
  try {
    auto terminal = MT5_AVAILABLE() && is_connected() ? mt5::terminal() : nullptr;
    if (!terminal) return;
    // Positions and deals are read on `login` only: the connection stays on
    // it until the books are done.
    std::lock_guard session(terminal->session_mutex());
    const auto info = terminal->account_info();
    if (!info || info->login != login) return;
    ensure_books(*terminal, login);
    road_->settle(*terminal, login);
    reconcile_positions(*terminal, login);
  } catch (const std::exception& e) {
    logger_->debug("Error reconciling closed positions: {}", e.what());
  }
}

void TradingEngine::reconcile_positions(mt5::Terminal& terminal, std::int64_t login) {
  const auto open = terminal.positions_get();
  if (!open) return;
  std::map<std::uint64_t, mt5::TradePosition> now_open;
  for (const auto& p : *open) now_open[p.ticket] = p;

  // On this engine's first look at the account, the positions the engine
  // before it saved: those closed while no engine ran are found gone below.
  bool first_restore;
  {
    std::lock_guard lock(known_positions_mutex_);
    first_restore = !restored_logins_.count(login);
  }
  const std::optional<KnownPositions> saved = first_restore ? load_known_positions(login) : std::nullopt;

  // The positions whose deals are read: those gone or smaller than known,
  // and at the first look every known one (a close may have been made
  // just before the last engine stopped, its record not written).
  std::vector<KnownPosition> to_read;
  std::vector<mt5::TradePosition> unannounced;
  bool first_look;
  {
    std::lock_guard lock(known_positions_mutex_);
    first_look = restored_logins_.insert(login).second;
    auto& known = known_positions_[login];
    if (first_look && saved) {
      for (const auto& [ticket, k] : *saved) {
        known.emplace(ticket, k);
        // Closes booked by an engine that kept them here, not in the history.
        for (auto deal : k.recorded_deals) note_recorded_deal(login, deal);
      }
    }
    for (const auto& [ticket, k] : known) {
      const auto it = now_open.find(ticket);
      if (first_look || it == now_open.end() || it->second.volume < k.position.volume - 1e-9) to_read.push_back(k);
    }
    for (const auto& [ticket, p] : now_open)
      if (!known.count(ticket) && p.magic == engine_detail::kOrderMagic) unannounced.push_back(p);
  }
  // An order of ours whose answer never came (a time-out) but that the
  // broker carried out: a trade of the day like any other, counted once.
  // At the first look these are usually positions the last engine opened.
  const common::TimePoint day_start = ledger::trading_day_start(common::now());
  const auto books = books_for(login);
  for (const auto& p : unannounced) {
    if (common::from_seconds(static_cast<double>(p.time)) >= day_start) count_trade_opened(terminal, login, p.ticket);
    if (first_look) continue;
    logger_->warn("Position {} on {} is open without a confirmed order (its answer was lost): counted and managed",
                  p.ticket, p.symbol);
    for (const auto& pair : configured_symbols())
      if (position_in_pair(p.symbol, pair)) books->note_opening(pair, common::now());
  }
  // Every closing deal of those positions goes into the books once, with
  // its own money; the known positions are saved after, so that a close is
  // never forgotten before it is booked. One that left the list (or shrank)
  // while the history does not show the deals that account for it yet
  // stays known, its close awaited: the history can trail the list by
  // minutes (an answer lost, a stop-out), and the day is not known until
  // the deal is read.
  std::set<std::uint64_t> unresolved, awaiting;
  std::map<std::uint64_t, bool> readable;  // of those awaited
  for (const auto& k : to_read) {
    const std::uint64_t ticket = k.position.ticket;
    const auto listed = now_open.find(ticket);
    const double volume = listed != now_open.end() ? listed->second.volume : 0.0;
    const bool left = listed == now_open.end() || volume < k.position.volume - 1e-9;
    mt5::DealFilter filter;
    filter.position = ticket;
    const auto deals = terminal.history_deals_get(filter);
    if (!deals) {
      unresolved.insert(ticket);  // asked again on the next pass
      if (left) {
        awaiting.insert(ticket);
        readable[ticket] = false;
      }
      continue;
    }
    const ClosesShown shown = closes_shown(k, *deals, volume);
    if (shown == ClosesShown::OTHER_POSITION) {
      logger_->warn("Position {} ({}) known from before is not in account {}'s history: left out", ticket,
                    k.position.symbol, login);
      continue;
    }
    book_position_deals(terminal, login, k.position, *deals);
    if (shown == ClosesShown::AWAITED && left) {
      unresolved.insert(ticket);
      awaiting.insert(ticket);
      readable[ticket] = true;
      if (!k.close_awaited_since)
        logger_->warn("Position {} on {} {} but the history does not show its closing deal yet: booked when it does; "
                      "no new positions on account {} until then",
                      ticket, k.position.symbol, listed == now_open.end() ? "left the list" : "shrank", login);
      continue;
    }
    if (listed == now_open.end())
      logger_->info("Position {} on {} closed without the engine (stop, target or by hand): booking its deals",
                    ticket, k.position.symbol);
  }
  if (first_look) book_unknown_closes(terminal, login);
  const common::TimePoint now = common::now();
  std::map<std::uint64_t, std::string> awaited;
  bool resolved = false;  // a close awaited is booked now
  {
    std::lock_guard lock(known_positions_mutex_);
    auto& known = known_positions_[login];
    bool changed = first_restore;
    for (auto it = known.begin(); it != known.end();) {
      if (now_open.count(it->first) || unresolved.count(it->first)) {
        ++it;
      } else {
        resolved = resolved || it->second.close_awaited_since.has_value();
        it = known.erase(it);
        changed = true;
      }
    }
    for (const auto& [ticket, p] : now_open) {
      const auto it = known.find(ticket);
      // One that shrank keeps the volume its deals account for until they
      // show the rest.
      const bool keep_volume = awaiting.count(ticket) && it != known.end();
      changed = changed || it == known.end() || (!keep_volume && it->second.position.volume != p.volume);
      const double volume = keep_volume ? it->second.position.volume : p.volume;
      known[ticket].position = p;
      known[ticket].position.volume = volume;
    }
    for (auto& [ticket, k] : known) {
      if (!awaiting.count(ticket)) {
        resolved = resolved || k.close_awaited_since.has_value();
        changed = changed || k.close_awaited_since.has_value();
        k.close_awaited_since.reset();
        continue;
      }
      if (!k.close_awaited_since) {
        k.close_awaited_since = static_cast<std::int64_t>(common::to_seconds(now));
        changed = true;
      }
      const common::TimePoint since = common::from_seconds(static_cast<double>(*k.close_awaited_since));
      // Awaited since before today: the day it left the list on was held
      // for it; today's figures are not its. It is still watched, and
      // booked once when its deal shows.
      if (since >= ledger::trading_day_start(now)) {
        const auto listed = now_open.find(ticket);
        awaited[ticket] = awaited_close_text(k, listed != now_open.end() ? listed->second.volume : 0.0, since,
                                             readable[ticket]);
      } else if (!k.never_seen_logged) {
        k.never_seen_logged = true;
        logger_->warn("Position {} on {}: the history has not shown its closing deal since {}; today's books no "
                      "longer wait for it (it is booked if it shows)",
                      ticket, k.position.symbol, common::iso_utc(since));
      }
    }
    if (changed) save_known(login);
  }
  // The day read while a close was awaited trailed the broker: read again
  // from the deals, which now show it.
  if (resolved) open_day_books(terminal, login, true);
  books->await_closes(trading_day_of(now), std::move(awaited));
}

// ---------------------------------------------------------------------------
// Closes

CloseResult TradingEngine::close_position(std::int64_t ticket, std::optional<double> volume) {
  CloseResult failure;
  failure.ticket = ticket;
  try {
    std::int64_t account = 0;
    auto found = find_open_position(MT5_AVAILABLE() && is_connected(), ticket, failure.error,
                                    [&](mt5::Terminal& t) { return hold_account(t, failure.error, &account); });
    if (!found) {
      say_whose_position(ticket, "closed", failure.error);
      return failure;
    }
    const auto& terminal = found->terminal;
    auto& session = found->session;
    const mt5::TradePosition& position = found->position;
    const double lots = volume && *volume != 0 ? *volume : position.volume;
    const bool buy = position.type == mt5::POSITION_TYPE_BUY;
    const auto tick = terminal->symbol_info_tick(position.symbol);
    if (!tick) {
      failure.error = "Could not get tick for " + position.symbol;
      return failure;
    }
    mt5::TradeRequest request = engine_detail::market_order(
        position.symbol, lots, buy ? mt5::ORDER_TYPE_SELL : mt5::ORDER_TYPE_BUY, buy ? tick->bid : tick->ask,
        "Corvantis Close");
    request.position = position.ticket;
    const SendOutcome sent = road_->close(*terminal, account, request, position.volume);
    if (!sent.done) {
      failure.error = sent.in_flight ? "Close in flight: no answer from the terminal; not sent again"
                                     : "Close failed: " + (sent.result ? sent.result->comment
                                                                       : std::string("Unknown error"));
      return failure;
    }
    const auto& result = sent.result;
    logger_->info("Position {} closed: {} lots @ {}", ticket, common::float_repr(lots),
                  common::float_repr(request.price));
    // Booked first (the history is saved with the deal), then forgotten or
    // shrunk among the known positions: a process that dies in between
    // leaves the position known, and the next start finds its deal booked.
    // A deal that cannot be read yet leaves the position known as it was
    // before the close, its close awaited: the day is not known, and the
    // next reconciliation finds it gone or smaller and books the deal from
    // the broker when the history shows it.
    const std::optional<double> booked = book_engine_close(*terminal, account, position, *result);
    const double realised =
        booked.value_or(position.volume > 0 ? position.profit * (lots / position.volume) : position.profit);
    {
      std::lock_guard lock(known_positions_mutex_);
      auto& known = known_positions_[account];
      const auto it = known.find(position.ticket);
      // A close awaited from before (an earlier part whose deal the history
      // does not show yet) waits on, with this one: the known volume stays
      // what the booked deals account for until the history shows the rest.
      const bool awaited_before = it != known.end() && it->second.close_awaited_since;
      if (!booked || awaited_before) {
        auto& k = known[position.ticket];
        const double volume = awaited_before ? std::max(k.position.volume, position.volume) : position.volume;
        k.position = position;
        k.position.volume = volume;
        const common::TimePoint now = common::now();
        if (!k.close_awaited_since) k.close_awaited_since = static_cast<std::int64_t>(common::to_seconds(now));
        save_known(account);
        const double left = lots >= position.volume - 1e-9 ? 0.0 : common::py_round(position.volume - lots, 2);
        books_for(account)->await_close(
            trading_day_of(now), position.ticket,
            awaited_close_text(k, left, common::from_seconds(static_cast<double>(*k.close_awaited_since)), true));
      } else if (lots >= position.volume - 1e-9) {
        if (it != known.end()) {
          known.erase(it);
          save_known(account);
        }
      } else {
        auto& k = known[position.ticket];
        k.position = position;
        k.position.volume = common::py_round(position.volume - lots, 2);
        save_known(account);
      }
    }
    session.unlock();

    OrderedJson e = OrderedJson::object();
    e["type"] = "position_closed";
    e["symbol"] = position.symbol;
    e["ticket"] = ticket;
    e["action"] = buy ? "BUY" : "SELL";
    e["volume"] = lots;
    e["price"] = request.price;
    e["profit"] = realised;
    // A part of the position: what stays open is said with the close.
    if (lots < position.volume) e["remaining_volume"] = common::py_round(position.volume - lots, 8);
    e["timestamp"] = common::iso_utc(common::now());
    {
      // A close asked between passes (the chat, a view) names its account
      // as the pass's own closes do.
      engine_detail::PassAccountScope whose(*this, account);
      report_trade(e);
    }

    CloseResult done;
    done.success = true;
    done.ticket = ticket;
    done.volume = lots;
    done.price = request.price;
    done.profit = realised;
    return done;
  } catch (const std::exception& e) {
    logger_->error("Error closing position {}: {}", ticket, e.what());
    failure.error = e.what();
    return failure;
  }
}

CloseResult TradingEngine::partial_close(std::int64_t ticket, double percent) {
  CloseResult failure;
  failure.ticket = ticket;
  try {
    std::optional<PositionOnTerminal> found = find_open_position(
        MT5_AVAILABLE() && is_connected(), ticket, failure.error,
        [&](mt5::Terminal& t) { return hold_account(t, failure.error); });
    if (!found) {
      say_whose_position(ticket, "closed", failure.error);
      return failure;
    }
    const double volume = found->position.volume;
    const double lots = partial_close_lots(volume, percent);
    // The close checks the account again; it is not asked for with the
    // session held, as the check may wait for the account manager's lock.
    found.reset();
    if (lots >= volume) return close_position(ticket);
    return close_position(ticket, lots);
  } catch (const std::exception& e) {
    failure.error = e.what();
    return failure;
  }
}

CloseAllResult TradingEngine::close_all_positions() {
  CloseAllResult out;
  for (const auto& p : get_positions()) {
    const CloseResult r = close_position(p.ticket);
    if (r.success) {
      ++out.closed;
      out.total_pnl += r.profit;
    } else {
      ++out.failed;
    }
  }
  logger_->info("Close all: {} closed, {} failed, P/L: ${}", out.closed, out.failed,
                common::format_fixed(out.total_pnl, 2));
  return out;
}

// ---------------------------------------------------------------------------
// Stop changes

ModifyResult TradingEngine::modify_position(std::int64_t ticket, std::optional<double> sl, std::optional<double> tp) {
  ModifyResult failure;
  try {
    const auto found = find_open_position(MT5_AVAILABLE() && is_connected(), ticket, failure.error,
                                          [&](mt5::Terminal& t) { return hold_account(t, failure.error); });
    if (!found) {
      say_whose_position(ticket, "changed", failure.error);
      return failure;
    }
    const auto& terminal = found->terminal;
    const mt5::TradePosition& position = found->position;
    mt5::TradeRequest request;
    request.action = mt5::TRADE_ACTION_SLTP;
    request.position = position.ticket;
    request.symbol = position.symbol;
    request.sl = sl ? *sl : position.sl;
    request.tp = tp ? *tp : position.tp;
    const auto result = road_->change_stops(*terminal, request);
    if (result && result->retcode == mt5::TRADE_RETCODE_DONE) {
      logger_->info("Position {} modified: SL={}, TP={}", ticket, common::float_repr(request.sl),
                    common::float_repr(request.tp));
      ModifyResult done;
      done.success = true;
      done.ticket = ticket;
      done.sl = request.sl;
      done.tp = request.tp;
      return done;
    }
    failure.error = "Modify failed: " + (result ? result->comment : std::string("Unknown error"));
    if (result && result->retcode == mt5::TRADE_RETCODE_INVALID_STOPS)
      failure.error += invalid_stops_text(*terminal, position, request);
    return failure;
  } catch (const std::exception& e) {
    logger_->error("Error modifying position {}: {}", ticket, e.what());
    failure.error = e.what();
    return failure;
  }
}

bool TradingEngine::_modify_position_sl_tp(std::int64_t ticket, std::optional<double> new_sl,
                                           std::optional<double> new_tp) {
  return modify_position(ticket, new_sl, new_tp).success;
}

bool TradingEngine::_modify_sl(std::int64_t ticket, double new_sl) {
  if (!MT5_AVAILABLE() || !is_connected()) return false;
  try {
    // The terminal keeps a position's take profit only when the request
    // names it, so a stop change is sent only for a position read: one sent
    // blind would clear the target.
    std::string error;
    const auto found = find_open_position(true, ticket, error,
                                          [&](mt5::Terminal& t) { return hold_account(t, error); });
    if (!found) {
      logger_->debug("Stop of position {} not changed: {}", ticket, error);
      return false;
    }
    mt5::TradeRequest request;
    request.action = mt5::TRADE_ACTION_SLTP;
    request.position = found->position.ticket;
    request.symbol = found->position.symbol;
    request.sl = new_sl;
    request.tp = found->position.tp;
    const auto result = road_->change_stops(*found->terminal, request);
    if (!result) throw std::runtime_error("no result from the terminal");
    return result->retcode == mt5::TRADE_RETCODE_DONE;
  } catch (const std::exception& e) {
    logger_->error("Error modifying SL: {}", e.what());
    return false;
  }
}

}  // namespace corvantis::trading

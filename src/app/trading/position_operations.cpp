// Operations on open positions (close, partial close, close all, stop
// changes), called by the trading thread, the views' workers and the chat-bot
// client; and the bookkeeping of every close: the money a close realised is
// reported once to the position manager, the risk validator, the failure
// breaker and the performance tracker, whether the engine closed the position
// or the broker did (stop loss, take profit, stop-out).
#include <algorithm>
#include <deque>
#include <set>

#include "app/common/pytext.h"
#include "app/trading/circuit_breaker.h"
#include "app/trading/engine.h"
#include "app/trading/engine_trading_internal.h"
#include "app/trading/performance_tracker.h"
#include "app/trading/position_manager.h"
#include "app/trading/risk_validator.h"
#include "platform/mt5/terminal.h"

namespace corvantis::trading {

using common::OrderedJson;

// Closing deals already recorded, so that no close counts twice. Bounded: the
// oldest entries go first.
struct TradingEngine::RecordedDeals {
  std::mutex mutex;
  std::set<std::uint64_t> set;
  std::deque<std::uint64_t> order;

  // True when the deal was not recorded yet (it is now).
  bool add(std::uint64_t deal) {
    std::lock_guard lock(mutex);
    if (!set.insert(deal).second) return false;
    order.push_back(deal);
    if (order.size() > 20000) {
      set.erase(order.front());
      order.pop_front();
    }
    return true;
  }
};

TradingEngine::RecordedDeals& TradingEngine::recorded_deals() {
  std::call_once(recorded_deals_once_, [this] { recorded_deals_ = std::make_shared<RecordedDeals>(); });
  return *recorded_deals_;
}

namespace {

double deal_money(const mt5::TradeDeal& d) { return d.profit + d.swap + d.commission + d.fee; }

bool is_closing_deal(const mt5::TradeDeal& d) {
  return (d.entry == mt5::DEAL_ENTRY_OUT || d.entry == mt5::DEAL_ENTRY_OUT_BY) &&
         (d.type == mt5::DEAL_TYPE_BUY || d.type == mt5::DEAL_TYPE_SELL);
}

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

}  // namespace

// ---------------------------------------------------------------------------
// Bookkeeping of closes

void TradingEngine::record_close_money(std::int64_t login, const mt5::TradePosition& position, double lots,
                                       double price, double money) {
  if (const auto pm = position_manager_for(login)) pm->record_position_closed(money);
  {
    std::lock_guard records(trade_records_mutex_);
    if (const auto validator = risk_validator()) {
      const auto account = get_account_info();
      std::optional<double> balance;
      if (account) balance = account->balance - money;  // the balance the loss was made on
      validator->record_close(TradeOutcome{money, balance});
    }
    if (const auto breaker = circuit_breaker()) breaker->record_trade(money >= 0);
  }
  if (const auto tracker = performance_tracker())
    tracker->record_closed_trade(
        performance_tracker::closed_trade_from_position(position, lots, price, money, common::now()));
}

double TradingEngine::record_confirmed_close(std::int64_t login, const mt5::TradePosition& position, double lots,
                                             double price, const mt5::OrderSendResult& result) {
  double money = position.volume > 0 ? position.profit * (lots / position.volume) : position.profit;
  double closed_lots = lots;
  double close_price = price;
  bool from_deal = false;
  if (result.deal != 0) {
    if (!recorded_deals().add(result.deal)) return money;
    try {
      if (auto terminal = mt5::terminal()) {
        mt5::DealFilter filter;
        filter.ticket = result.deal;
        if (const auto deals = terminal->history_deals_get(filter); deals && !deals->empty()) {
          const auto& d = deals->front();
          money = deal_money(d);
          closed_lots = d.volume;
          close_price = d.price;
          from_deal = true;
        }
      }
    } catch (const std::exception& e) {
      logger_->debug("Closing deal {} not readable: {}", result.deal, e.what());
    }
  }
  if (!from_deal)
    logger_->warn("Position {}: closing deal not found in the history, recording its floating profit {}",
                  position.ticket, common::format_fixed(money, 2));
  record_close_money(login, position, closed_lots, close_price, money);
  return money;
}

void TradingEngine::save_known(std::int64_t login) { save_known_positions(login, known_positions_[login]); }

namespace {

// The deals are those of the position as it was known: same pair, opened at
// the same second. A saved position whose ticket the history gives to another
// position (a file from another broker or account) is not ours to record.
bool deals_of(const mt5::TradePosition& position, const std::vector<mt5::TradeDeal>& deals) {
  for (const auto& d : deals) {
    if (d.symbol != position.symbol) return false;
    if (d.entry == mt5::DEAL_ENTRY_IN && d.time != position.time) return false;
  }
  return true;
}

}  // namespace

void TradingEngine::_reconcile_closed_positions(std::int64_t login) {
  try {
    auto terminal = MT5_AVAILABLE() && is_connected() ? mt5::terminal() : nullptr;
    if (!terminal) return;
    // Positions and deals are read on `login` only: the connection stays on
    // it until the books are done.
    std::lock_guard session(terminal->session_mutex());
    const auto info = terminal->account_info();
    if (!info || info->login != login) return;
    const auto open = terminal->positions_get();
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

    std::map<std::uint64_t, KnownPosition> gone;
    std::vector<mt5::TradePosition> unannounced;
    {
      std::lock_guard lock(known_positions_mutex_);
      // Positions of ours open at the first look were counted from the day's
      // history at start.
      const bool first_look = restored_logins_.insert(login).second;
      auto& known = known_positions_[login];
      if (first_look && saved) {
        for (const auto& [ticket, k] : *saved) {
          auto [it, added] = known.emplace(ticket, k);
          if (!added)
            for (auto deal : k.recorded_deals)
              if (!it->second.recorded(deal)) it->second.recorded_deals.push_back(deal);
        }
      }
      for (const auto& [ticket, k] : known)
        if (!now_open.count(ticket)) gone[ticket] = k;
      if (!first_look)
        for (const auto& [ticket, p] : now_open)
          if (!known.count(ticket) && p.magic == engine_detail::kOrderMagic) unannounced.push_back(p);
    }
    // An order of ours whose answer never came (a time-out) but that the
    // broker carried out: it is a trade of the day like any other.
    for (const auto& p : unannounced) {
      logger_->warn("Position {} on {} is open without a confirmed order (its answer was lost): counted and managed",
                    p.ticket, p.symbol);
      ++daily_trades_;
      for (const auto& pair : configured_symbols())
        if (position_in_pair(p.symbol, pair)) last_trade_time[pair] = common::now();
    }
    std::set<std::uint64_t> unresolved;
    std::vector<std::pair<mt5::TradePosition, mt5::TradeDeal>> closes;
    for (const auto& [ticket, k] : gone) {
      mt5::DealFilter filter;
      filter.position = ticket;
      const auto deals = terminal->history_deals_get(filter);
      if (!deals) {
        unresolved.insert(ticket);  // asked again on the next pass
        continue;
      }
      if (!deals_of(k.position, *deals)) {
        logger_->warn("Position {} ({}) known from before is not in account {}'s history: left out", ticket,
                      k.position.symbol, login);
        continue;
      }
      for (const auto& d : *deals)
        if (is_closing_deal(d) && !k.recorded(d.ticket) && recorded_deals().add(d.ticket))
          closes.emplace_back(k.position, d);
    }
    {
      // What is known is saved before the closes go into the books: a close
      // recorded is never found again, even when the program stops between.
      std::lock_guard lock(known_positions_mutex_);
      auto& known = known_positions_[login];
      bool changed = first_restore;
      for (auto it = known.begin(); it != known.end();) {
        if (now_open.count(it->first) || unresolved.count(it->first)) {
          ++it;
        } else {
          it = known.erase(it);
          changed = true;
        }
      }
      for (const auto& [ticket, p] : now_open) {
        changed = changed || !known.count(ticket);
        known[ticket].position = p;
      }
      if (changed) save_known(login);
    }
    for (const auto& [position, d] : closes) {
      logger_->info("Position {} on {} closed by the broker: {} lots @ {}, P/L {}", position.ticket, d.symbol,
                    common::float_repr(d.volume), common::float_repr(d.price), common::format_fixed(deal_money(d), 2));
      record_close_money(login, position, d.volume, d.price, deal_money(d));
    }
  } catch (const std::exception& e) {
    logger_->debug("Error reconciling closed positions: {}", e.what());
  }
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
    if (!found) return failure;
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
    const auto [result, ok] = _send_order_with_retry(request);
    if (!ok) {
      failure.error = "Close failed: " + (result ? result->comment : std::string("Unknown error"));
      return failure;
    }
    logger_->info("Position {} closed: {} lots @ {}", ticket, common::float_repr(lots),
                  common::float_repr(request.price));
    {
      // Saved before the books take the close: a later engine must not find
      // it again.
      std::lock_guard lock(known_positions_mutex_);
      auto& known = known_positions_[account];
      if (lots >= position.volume) {
        if (known.erase(position.ticket)) save_known(account);
      } else if (result->deal != 0) {
        auto& k = known[position.ticket];
        k.position = position;
        k.recorded_deals.push_back(result->deal);
        save_known(account);
      }
    }
    // The money this close realised, from its deal (read on the same
    // account): a partial close realises its share, not the whole position's
    // floating profit.
    const double realised = record_confirmed_close(account, position, lots, request.price, *result);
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
    report_trade(e);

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
    if (!found) return failure;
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
    if (!found) return failure;
    const auto& terminal = found->terminal;
    const mt5::TradePosition& position = found->position;
    mt5::TradeRequest request;
    request.action = mt5::TRADE_ACTION_SLTP;
    request.position = position.ticket;
    request.symbol = position.symbol;
    request.sl = sl ? *sl : position.sl;
    request.tp = tp ? *tp : position.tp;
    const auto result = terminal->order_send(request);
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
    const auto result = found->terminal->order_send(request);
    if (!result) throw std::runtime_error("no result from the terminal");
    return result->retcode == mt5::TRADE_RETCODE_DONE;
  } catch (const std::exception& e) {
    logger_->error("Error modifying SL: {}", e.what());
    return false;
  }
}

}  // namespace corvantis::trading

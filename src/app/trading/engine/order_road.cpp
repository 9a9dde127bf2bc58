// The order road: the gate of every opening and every send to the terminal
// (see order_road.h).
#include "app/trading/engine/order_road.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/common/pytext.h"
#include "app/common/setting_keys.h"
#include "app/trading/engine/engine.h"
#include "app/trading/engine/engine_trading_internal.h"
#include "app/trading/market/data_fetcher.h"
#include "app/trading/risk/account_books.h"
#include "app/trading/risk/risk_validator.h"

namespace corvantis::trading {

const char* to_string(OrderKind kind) {
  switch (kind) {
    case OrderKind::SIGNAL: return "Signal";
    case OrderKind::REVERSAL: return "Reversal";
    case OrderKind::HEDGE: return "Hedge";
    case OrderKind::MANUAL: return "Manual";
  }
  return "Signal";
}

OrderRoad::OrderRoad(TradingEngine& engine) : engine_(engine) {}

void OrderRoad::set_pause(std::function<void(std::chrono::milliseconds)> pause) {
  std::lock_guard lock(mutex_);
  pause_ = std::move(pause);
}

void OrderRoad::wait(std::chrono::milliseconds pause) {
  std::function<void(std::chrono::milliseconds)> p;
  {
    std::lock_guard lock(mutex_);
    p = pause_;
  }
  if (p)
    p(pause);
  else
    engine_.pause_for(pause);
}

void OrderRoad::clear() {
  std::lock_guard lock(mutex_);
  in_flight_.clear();
  fills_.clear();
}

// ---------------------------------------------------------------------------
// What the broker's books show of a send

namespace {

// The deals the broker's answer to `request` could be among: those of the
// position a closing order closes, or the account's deals around now for an
// opening order (a wide window: the trade server's clock may be hours off
// ours). None when the broker cannot be asked.
std::optional<std::vector<mt5::TradeDeal>> deals_around(mt5::Terminal& terminal, const mt5::TradeRequest& request) {
  mt5::DealFilter filter;
  if (request.position != 0) {
    filter.position = request.position;
  } else {
    const auto now = common::now();
    filter.date_from = now - std::chrono::hours(24);
    filter.date_to = now + std::chrono::hours(24);
  }
  return terminal.history_deals_get(filter);
}

// Whether the deal is one the broker could have made for `request`: its
// side, at most its volume (a fill may be partial), and its position for a
// close, or its symbol and magic number for an opening.
bool deal_for_request(const mt5::TradeDeal& d, const mt5::TradeRequest& request) {
  const int side = request.type == mt5::ORDER_TYPE_BUY ? mt5::DEAL_TYPE_BUY : mt5::DEAL_TYPE_SELL;
  if (d.type != side || d.volume > request.volume + 1e-9) return false;
  if (request.position != 0)
    return d.position_id == request.position &&
           (d.entry == mt5::DEAL_ENTRY_OUT || d.entry == mt5::DEAL_ENTRY_OUT_BY);
  return d.entry == mt5::DEAL_ENTRY_IN && d.symbol == request.symbol && d.magic == request.magic;
}

// The answer the broker would have given for the deal it made.
mt5::OrderSendResult answer_from_deal(const mt5::TradeDeal& d, const mt5::TradeRequest& request) {
  mt5::OrderSendResult r;
  r.retcode = mt5::TRADE_RETCODE_DONE;
  r.comment = mt5::retcode_description(mt5::TRADE_RETCODE_DONE);
  r.deal = d.ticket;
  // An opening order's number is the new position's ticket.
  r.order = request.position != 0 ? d.order : d.position_id;
  r.volume = d.volume;
  r.price = d.price;
  r.request = request;
  return r;
}

// The open positions the broker's answer to `request` could show in: the
// position a closing order closes, or those on the order's symbol.
std::optional<std::vector<mt5::TradePosition>> positions_around(mt5::Terminal& terminal,
                                                                const mt5::TradeRequest& request) {
  mt5::PositionFilter filter;
  if (request.position != 0)
    filter.ticket = request.position;
  else
    filter.symbol = request.symbol;
  return terminal.positions_get(filter);
}

std::string order_text(const mt5::TradeRequest& request) {
  return request.symbol + " " + common::float_repr(request.volume) + " lots" +
         (request.position != 0 ? " (close of position " + std::to_string(request.position) + ")" : "");
}

}  // namespace

OrderRoad::Before OrderRoad::books_before(mt5::Terminal& terminal, const mt5::TradeRequest& request) {
  Before before;
  if (const auto deals = deals_around(terminal, request)) {
    before.deals.emplace();
    for (const auto& d : *deals) before.deals->insert(d.ticket);
  }
  if (const auto open = positions_around(terminal, request)) {
    before.positions.emplace();
    for (const auto& p : *open) {
      before.positions->insert(p.ticket);
      if (p.ticket == request.position) before.volume = p.volume;
    }
  }
  return before;
}

OrderRoad::Look OrderRoad::look_for(mt5::Terminal& terminal, const mt5::TradeRequest& request, const Before& before) {
  Look look;
  const auto deals = deals_around(terminal, request);
  if (deals) {
    for (const auto& d : *deals) {
      if (before.deals->count(d.ticket) || !deal_for_request(d, request)) continue;
      look.done = answer_from_deal(d, request);
      look.readable = true;
      return look;
    }
  }
  // The deal history can lag the positions: a position that appeared (an
  // opening) or shrank or went (a close) tells of the deal before it shows.
  const auto open = positions_around(terminal, request);
  if (open) {
    mt5::OrderSendResult r;
    r.retcode = mt5::TRADE_RETCODE_DONE;
    r.comment = mt5::retcode_description(mt5::TRADE_RETCODE_DONE);
    r.request = request;
    r.price = request.price;
    if (request.position != 0) {
      double left = 0.0;
      for (const auto& p : *open)
        if (p.ticket == request.position) left = p.volume;
      if (before.volume > 0 && left < before.volume - 1e-9) {
        r.order = 0;
        r.volume = common::py_round(before.volume - left, 8);
        look.done = r;
      }
    } else {
      const int side = request.type == mt5::ORDER_TYPE_BUY ? mt5::POSITION_TYPE_BUY : mt5::POSITION_TYPE_SELL;
      for (const auto& p : *open) {
        if (before.positions->count(p.ticket) || p.magic != request.magic || p.type != side ||
            p.volume > request.volume + 1e-9)
          continue;
        r.order = p.ticket;
        r.volume = p.volume;
        r.price = p.price_open;
        look.done = r;
        break;
      }
    }
  }
  look.readable = deals && open;
  return look;
}

// ---------------------------------------------------------------------------
// Sends

std::optional<mt5::OrderSendResult> OrderRoad::send_once(mt5::Terminal& terminal, const mt5::TradeRequest& request) {
  return terminal.order_send(request);
}

SendOutcome OrderRoad::send(mt5::Terminal& terminal, std::int64_t login, mt5::TradeRequest& request) {
  SendOutcome out;
  const std::string what = order_text(request);
  if (request.position != 0 && close_in_flight(login, request.position)) {
    engine_.logger()->warn("{}: an earlier close of the position is in flight; not sent again", what);
    out.in_flight = true;
    return out;
  }
  std::vector<int> modes{engine_._get_filling_mode(request.symbol)};
  for (int m : {mt5::ORDER_FILLING_FOK, mt5::ORDER_FILLING_IOC, mt5::ORDER_FILLING_RETURN})
    if (std::find(modes.begin(), modes.end(), m) == modes.end()) modes.push_back(m);
  // The deals and positions there before the send: one that appears after a
  // send whose answer was lost is that send's.
  const Before before = books_before(terminal, request);
  for (int mode : modes) {
    request.type_filling = mode;
    auto result = terminal.order_send(request);
    if (result && result->retcode == mt5::TRADE_RETCODE_DONE) {
      out.result = std::move(result);
      out.done = true;
      return out;
    }
    if (result) {
      out.result = std::move(result);
      // Only the broker's refusal of the filling mode is worth another mode.
      if (out.result->retcode != mt5::TRADE_RETCODE_INVALID_FILL) return out;
      continue;
    }
    // No answer is not a refusal: the broker may have carried the order
    // out. It is looked for in its books, a short while; if they do not
    // show it, it is in flight and never sent again.
    out.result.reset();
    if (before.deals && before.positions) {
      for (int read = 0; read < kLostAnswerReads; ++read) {
        if (read > 0) wait(kLostAnswerPause);
        Look look = look_for(terminal, request, before);
        if (look.done) {
          if (look.done->deal != 0)
            engine_.logger()->warn("{}: the answer was lost, the broker made deal {} ({} lots @ {})", what,
                                   look.done->deal, common::float_repr(look.done->volume),
                                   common::float_repr(look.done->price));
          else
            engine_.logger()->warn("{}: the answer was lost, the broker's positions show it done ({} lots; its deal "
                                   "not yet in the history)",
                                   what, common::float_repr(look.done->volume));
          out.result = std::move(look.done);
          out.done = true;
          return out;
        }
        if (engine_.stop_event.is_set()) break;
      }
    }
    InFlight f;
    f.login = login;
    f.request = request;
    f.before = before;
    f.sent_at = common::now();
    if (request.position == 0) {
      const auto fetcher = engine_.data_fetcher();
      for (const auto& pair : engine_.configured_symbols())
        if (request.symbol == (fetcher ? fetcher->resolve_symbol(pair) : pair) ||
            position_in_pair(request.symbol, pair))
          f.pair = pair;
      if (f.pair.empty()) f.pair = request.symbol;
    }
    {
      std::lock_guard lock(mutex_);
      in_flight_.push_back(std::move(f));
    }
    engine_.logger()->warn("{}: no answer from the terminal and its books do not show the order yet: in flight, "
                           "not sent again",
                           what);
    out.in_flight = true;
    return out;
  }
  return out;
}

void OrderRoad::adopt_opening(mt5::Terminal& terminal, std::int64_t login, const std::string& pair,
                              const std::string& broker_symbol, std::uint64_t ticket, common::TimePoint at) {
  engine_.count_trade_opened(terminal, login, ticket);
  engine_.remember_opened(terminal, login, ticket);
  // Every opening starts its pair's cooldown, the user's too: the engine's
  // signals wait it out after a trade by hand as after their own, whether or
  // not the engine restarted since (the cooldowns a start restores come from
  // the same opening deals).
  engine_.books_for(login)->note_opening(pair, at);
  // A fill the broker's positions do not show yet (its books lag) keeps its
  // place in the positions' count until they do.
  mt5::PositionFilter f;
  f.ticket = ticket;
  // (A read that fails tells nothing: the position is counted where it is
  // seen.)
  if (const auto shown = terminal.positions_get(f); !shown || !shown->empty()) return;
  std::lock_guard lock(mutex_);
  fills_.push_back(Fill{login, ticket, pair, broker_symbol, at});
}

void OrderRoad::settle(mt5::Terminal& terminal, std::int64_t login) {
  std::vector<InFlight> mine;
  {
    std::lock_guard lock(mutex_);
    for (auto it = in_flight_.begin(); it != in_flight_.end();) {
      if (it->login == login) {
        mine.push_back(std::move(*it));
        it = in_flight_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::vector<InFlight> still;
  for (auto& f : mine) {
    const std::string what = order_text(f.request);
    if (!f.before.deals || !f.before.positions) {
      // What was there before is not known: a position of ours on the
      // order's symbol and side, opened since the send, is its outcome.
      bool adopted = false;
      if (f.request.position == 0) {
        mt5::PositionFilter pf;
        pf.symbol = f.request.symbol;
        const int side = f.request.type == mt5::ORDER_TYPE_BUY ? mt5::POSITION_TYPE_BUY : mt5::POSITION_TYPE_SELL;
        for (const auto& p : terminal.positions_get(pf).value_or(std::vector<mt5::TradePosition>{})) {
          const auto opened = p.time_msc > 0 ? common::TimePoint(std::chrono::milliseconds(p.time_msc))
                                             : common::from_seconds(static_cast<double>(p.time));
          if (p.magic != f.request.magic || p.type != side || p.volume > f.request.volume + 1e-9 ||
              opened < f.sent_at - std::chrono::seconds(1))
            continue;
          engine_.logger()->warn("{}: the order in flight turned up among the positions: adopted", what);
          adopt_opening(terminal, login, f.pair, f.request.symbol, p.ticket, f.sent_at);
          adopted = true;
          break;
        }
      }
      if (!adopted && common::now() - f.sent_at < kInFlightPatience) still.push_back(std::move(f));
      continue;
    }
    const Look look = look_for(terminal, f.request, f.before);
    if (look.done) {
      engine_.logger()->warn("{}: the order in flight turned up in the broker's books: adopted", what);
      if (f.request.position == 0 && look.done->order != 0)
        adopt_opening(terminal, login, f.pair, f.request.symbol, look.done->order, f.sent_at);
      continue;
    }
    if (common::now() - f.sent_at >= kInFlightPatience) {
      engine_.logger()->warn("{}: the broker's books never showed the order in flight; decided anew", what);
      continue;
    }
    still.push_back(std::move(f));
  }
  std::lock_guard lock(mutex_);
  for (auto& f : still) in_flight_.push_back(std::move(f));
}

int OrderRoad::unseen_openings(std::int64_t login, const std::vector<mt5::TradePosition>& positions,
                               const std::string& pair) const {
  std::set<std::uint64_t> seen;
  for (const auto& p : positions) seen.insert(p.ticket);
  const common::TimePoint now = common::now();
  std::lock_guard lock(mutex_);
  int n = 0;
  for (const auto& f : in_flight_)
    if (f.login == login && f.request.position == 0 && (pair.empty() || f.pair == pair)) ++n;
  // A fill the positions do not show yet (a broker whose books lag) still
  // holds its place, a while.
  for (const auto& f : fills_)
    if (f.login == login && !seen.count(f.ticket) && now - f.at < kInFlightPatience &&
        (pair.empty() || f.pair == pair))
      ++n;
  return n;
}

int OrderRoad::openings_in_flight(std::int64_t login) const {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (const auto& f : in_flight_)
    if (f.login == login && f.request.position == 0) ++n;
  return n;
}

bool OrderRoad::close_in_flight(std::int64_t login, std::uint64_t position) const {
  std::lock_guard lock(mutex_);
  for (const auto& f : in_flight_)
    if (f.login == login && f.request.position == position) return true;
  return false;
}

OrderRoad::UnattendedClose OrderRoad::close_all_unattended(mt5::Terminal& terminal) {
  UnattendedClose out;
  std::lock_guard session(terminal.session_mutex());
  const auto positions = terminal.positions_get();
  if (!positions) {
    out.errors.push_back("The positions cannot be read");
    return out;
  }
  for (const auto& p : *positions) {
    const auto tick = terminal.symbol_info_tick(p.symbol);
    if (!tick) {
      out.errors.push_back(p.symbol + ": no price");
      continue;
    }
    const bool buy = p.type == mt5::POSITION_TYPE_BUY;
    mt5::TradeRequest r = engine_detail::market_order(p.symbol, p.volume, buy ? mt5::ORDER_TYPE_SELL : mt5::ORDER_TYPE_BUY,
                                                      buy ? tick->bid : tick->ask, "Corvantis Close All");
    r.position = p.ticket;
    // Immediate or cancel, as a view without an engine has always sent it:
    // a pair that refuses the mode stays open, and the outcome says so.
    r.type_filling = mt5::ORDER_FILLING_IOC;
    const auto result = terminal.order_send(r);
    if (!result)
      out.errors.push_back(p.symbol + ": no answer from the terminal (not sent again)");
    else if (result->retcode == mt5::TRADE_RETCODE_DONE)
      ++out.closed;
    else
      out.errors.push_back(p.symbol + ": " + result->comment);
  }
  return out;
}

// ---------------------------------------------------------------------------
// The gate

std::optional<std::string> OrderRoad::gate(mt5::Terminal& terminal, std::int64_t login, const OpeningOrder& order,
                                           const std::vector<mt5::TradePosition>& open, double& volume) {
  const auto books = engine_.books_for(login);
  if (!engine_.ensure_books(terminal, login))
    return "No new positions on account " + std::to_string(login) + " until its books are known (waiting for " +
           books->waiting_for() + ")";
  const std::string& pair = order.symbol;
  {
    std::lock_guard lock(mutex_);
    for (const auto& f : in_flight_)
      if (f.login == login && f.request.position == 0 && f.pair == pair)
        return "An order for " + pair + " is in flight (its answer was lost): nothing more is sent for it until "
               "the broker's books show it";
  }
  {
    // Fills the positions show now are counted there.
    std::lock_guard lock(mutex_);
    std::erase_if(fills_, [&](const Fill& f) {
      return f.login == login && std::any_of(open.begin(), open.end(),
                                             [&](const mt5::TradePosition& p) { return p.ticket == f.ticket; });
    });
  }
  const auto account = terminal.account_info();
  const double balance = account ? account->balance : 0.0;
  if (const auto reached = engine_._daily_limit_reached(balance, login)) return *reached;

  const auto view = engine_.settings()->view();
  const auto fetcher = engine_.data_fetcher();
  const std::string broker = fetcher ? fetcher->resolve_symbol(pair) : pair;
  auto in_pair = [&](const std::string& s) { return s == broker || position_in_pair(s, pair); };
  std::map<std::string, int> by_symbol;
  int pair_positions = 0;
  for (const auto& p : open) {
    ++by_symbol[p.symbol];
    if (in_pair(p.symbol)) ++pair_positions;
  }
  pair_positions += unseen_openings(login, open, pair);
  // The positions with the orders in flight and the fills not yet shown:
  // the risk validator holds them to the max positions below.
  const int positions = static_cast<int>(open.size()) + unseen_openings(login, open);
  // One position a pair for the signals unless the user allows more; the
  // user's own orders, a hedge (a second position by design) and a reversal
  // are held by the validator's count per pair.
  if (order.kind == OrderKind::SIGNAL && pair_positions > 0 && !view.get(common::keys::ALLOW_MULTIPLE))
    return "Already have a position on " + pair;
  // The pair's cooldown holds the signals; a reversal has a cooldown of its
  // own, a hedge belongs to the trade it protects, the user decides alone.
  if (order.kind == OrderKind::SIGNAL) {
    if (const auto last = books->last_opening(pair)) {
      const double minutes = std::chrono::duration<double>(common::now() - *last).count() / 60.0;
      if (minutes < engine_.trade_cooldown_minutes())
        return "Trade cooldown active for " + pair + ", " +
               common::format_fixed(engine_.trade_cooldown_minutes() - minutes, 0) + "min remaining";
    }
  }

  // The lot, with the risk per trade at the order's stop.
  const double risk = view.get(common::keys::RISK_PERCENT);
  const double stop_pips = order.stop_loss_pips.value_or(DEFAULT_STOP_LOSS_PIPS);
  if (order.kind == OrderKind::MANUAL) {
    const bool has_stop = order.stop_loss && *order.stop_loss > 0;
    const LotLimits limits = engine_._lot_limits(pair, order.action, has_stop ? order.stop_loss : std::nullopt,
                                                 balance, risk, has_stop ? 0.0 : DEFAULT_STOP_LOSS_PIPS);
    if (const auto why = manual_lot_refusal(order.volume, limits, risk, has_stop)) return *why;
    volume = order.volume;
  } else if (order.kind == OrderKind::HEDGE) {
    // Never lifted to the least lot, which would make the hedge outweigh
    // its share of the trade.
    const LotFit fit = engine_._fit_lot_size(pair, order.action, std::nullopt, order.volume, balance, risk, stop_pips);
    if (!fit.lots) return fit.refusal;
    if (*fit.lots > order.volume + 1e-9) return "below the minimum lot size " + common::format_fixed(*fit.lots, 2);
    volume = *fit.lots;
  } else {
    const LotFit fit = engine_._fit_lot_size(pair, order.action, order.stop_loss, order.volume, balance, risk, stop_pips);
    if (!fit.lots) return fit.refusal;
    volume = *fit.lots;
  }

  // The risk validator: the day as the books hold it (the orders in flight
  // among its trades), the positions, the equity, the stop's distance and
  // the reward against the risk.
  if (const auto validator = engine_.risk_validator()) {
    by_symbol[pair] = std::max(by_symbol[pair], pair_positions);
    DayTally day = books->tally();
    day.trades += openings_in_flight(login);
    RiskSignal rs{pair, order.entry.value_or(0.0), order.stop_loss.value_or(0.0), order.take_profit.value_or(0.0)};
    AccountFigures figures;
    if (account) {
      figures.balance = account->balance;
      figures.equity = account->equity;
    }
    const RiskVerdict verdict = validator->validate_trade(rs, figures, positions, by_symbol, day);
    if (!verdict.is_valid) return verdict.reason;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Openings

std::optional<std::string> OrderRoad::check(const OpeningOrder& order, double& volume) {
  if (!MT5_AVAILABLE() || !engine_.is_connected()) return std::string("Not connected to MT5");
  auto terminal = mt5::terminal();
  if (!terminal) return std::string("no terminal client");
  std::string error;
  std::int64_t login = 0;
  const auto session = engine_.hold_account(*terminal, error, &login);
  if (!session) return error;
  settle(*terminal, login);
  const auto open = terminal->positions_get();
  if (!open) return std::string("The account's positions cannot be read");
  volume = order.volume;
  return gate(*terminal, login, order, *open, volume);
}

TradeResult OrderRoad::open(const OpeningOrder& order) {
  TradeResult failure;
  const std::string side = order.action == "BUY" ? "BUY" : "SELL";
  if (!MT5_AVAILABLE() || !engine_.is_connected()) {
    failure.error = "Not connected to MT5";
    return failure;
  }
  try {
    auto terminal = mt5::terminal();
    if (!terminal) throw std::runtime_error("no terminal client");
    const auto fetcher = engine_.data_fetcher();
    const std::string broker = fetcher ? fetcher->resolve_symbol(order.symbol) : order.symbol;
    const auto info = terminal->symbol_info(broker);
    if (!info) {
      failure.error = "Symbol " + broker + " not found";
      return failure;
    }
    if (!info->visible && !terminal->symbol_select(broker, true)) {
      failure.error = "Failed to select " + broker;
      return failure;
    }
    const auto tick = terminal->symbol_info_tick(broker);
    if (!tick) {
      failure.error = "Failed to get price";
      return failure;
    }
    // Held from the gate to the fill: the order goes to the account whose
    // books passed it.
    std::int64_t login = 0;
    const auto session = engine_.hold_account(*terminal, failure.error, &login);
    if (!session) return failure;
    settle(*terminal, login);
    const auto open = terminal->positions_get();
    if (!open) {
      failure.error = "The account's positions cannot be read";
      return failure;
    }
    // The user's own lot, or the one the gate fits (none until it has).
    double lots = order.kind == OrderKind::MANUAL ? order.volume : std::numeric_limits<double>::quiet_NaN();
    if (const auto refusal = gate(*terminal, login, order, *open, lots)) {
      // The lots as they would have gone out (fitted, to the broker's step),
      // or none when the gate refused before it fitted them.
      const std::string size =
          std::isnan(lots) ? std::string()
                           : " " +
                                 common::format_fixed(normalize_order_volume(lots, info->volume_min, info->volume_max,
                                                                             info->volume_step),
                                                      2) +
                                 " lots";
      engine_.logger()->warn("{} {} {}{} not sent: {}", to_string(order.kind), side, order.symbol, size, *refusal);
      failure.error = *refusal;
      failure.gated = true;
      return failure;
    }
    const bool buy = order.action == "BUY";
    const double v = normalize_order_volume(lots, info->volume_min, info->volume_max, info->volume_step);
    if (v != lots)
      engine_.logger()->debug("{}: Volume adjusted {} -> {} (min={}, step={})", order.symbol,
                              common::format_fixed(lots, 2), common::format_fixed(v, 2),
                              common::float_repr(info->volume_min), common::float_repr(info->volume_step));
    mt5::TradeRequest request = engine_detail::market_order(
        broker, v, buy ? mt5::ORDER_TYPE_BUY : mt5::ORDER_TYPE_SELL, buy ? tick->ask : tick->bid, "Corvantis Dad");
    if (order.stop_loss && *order.stop_loss != 0) request.sl = *order.stop_loss;
    if (order.take_profit && *order.take_profit != 0) request.tp = *order.take_profit;

    const SendOutcome sent = send(*terminal, login, request);
    if (sent.done) {
      const auto& result = *sent.result;
      TradeResult done;
      done.success = true;
      done.ticket = result.order;
      done.price = result.price;
      done.volume = result.volume;
      engine_.logger()->info("Order filled: {} {} {} lots @ {} (ticket {})", side, broker,
                             common::float_repr(result.volume), common::float_repr(result.price), result.order);
      adopt_opening(*terminal, login, order.symbol, broker, result.order, common::now());
      return done;
    }
    if (sent.in_flight)
      failure.error = "Order in flight: no answer from the terminal; not sent again";
    else
      failure.error = "Order failed: " + (sent.result ? std::to_string(sent.result->retcode) + " - " +
                                                            sent.result->comment
                                                      : std::string("No result"));
    engine_.logger()->debug("{}: {} (request {} {} lots)", order.symbol, failure.error, broker, common::float_repr(v));
    return failure;
  } catch (const std::exception& e) {
    failure.error = e.what();
    return failure;
  }
}

}  // namespace corvantis::trading

// The order road: the gate of every opening and every send to the terminal
// (see order_road.h).
#include "app/trading/engine/order_road.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <tuple>

#include <fmt/format.h>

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

// ---------------------------------------------------------------------------
// What the broker's books show of a send

namespace {

constexpr double kLots = 1e-9;

common::TimePoint time_of(std::int64_t msc, std::int64_t seconds) {
  return msc > 0 ? common::TimePoint(std::chrono::milliseconds(msc))
                 : common::from_seconds(static_cast<double>(seconds));
}

// The history an order's outcome could be in: that of the position a
// closing order closes, or the account's around now for an opening order (a
// wide window: the trade server's clock may be hours off ours).
template <class Filter>
Filter history_around(const mt5::TradeRequest& request) {
  Filter filter;
  if (request.position != 0) {
    filter.position = request.position;
  } else {
    const auto now = common::now();
    filter.date_from = now - std::chrono::hours(24);
    filter.date_to = now + std::chrono::hours(24);
  }
  return filter;
}

std::optional<std::vector<mt5::TradeDeal>> deals_around(mt5::Terminal& terminal, const mt5::TradeRequest& request) {
  return terminal.history_deals_get(history_around<mt5::DealFilter>(request));
}

std::optional<std::vector<mt5::TradeOrder>> orders_around(mt5::Terminal& terminal, const mt5::TradeRequest& request) {
  return terminal.history_orders_get(history_around<mt5::OrderFilter>(request));
}

// The open positions the broker's answer to `request` could show in: the
// position a closing order closes, or those on the order's symbol.
std::optional<std::vector<mt5::TradePosition>> positions_around(mt5::Terminal& terminal,
                                                                const mt5::TradeRequest& request) {
  mt5::PositionFilter filter;
  if (request.position != 0) filter.ticket = request.position;
  else filter.symbol = request.symbol;
  return terminal.positions_get(filter);
}

// Whether the deal is one the broker could have made for `request`: its
// side, at most its volume (a fill may be partial), and its position for a
// close, or its symbol and magic number for an opening.
bool deal_for_request(const mt5::TradeDeal& d, const mt5::TradeRequest& request) {
  const int side = request.type == mt5::ORDER_TYPE_BUY ? mt5::DEAL_TYPE_BUY : mt5::DEAL_TYPE_SELL;
  if (d.type != side || d.volume > request.volume + kLots) return false;
  if (request.position != 0)
    return d.position_id == request.position &&
           (d.entry == mt5::DEAL_ENTRY_OUT || d.entry == mt5::DEAL_ENTRY_OUT_BY);
  return d.entry == mt5::DEAL_ENTRY_IN && d.symbol == request.symbol && d.magic == request.magic;
}

// Whether the order of the history is one the broker could have made of
// `request`: its type and lots, and its position for a close, or its symbol
// and magic number for an opening.
bool order_for_request(const mt5::TradeOrder& o, const mt5::TradeRequest& request) {
  if (o.type != request.type || o.volume_initial > request.volume + kLots) return false;
  if (request.position != 0) return o.position_id == request.position;
  return o.symbol == request.symbol && o.magic == request.magic;
}

double filled_lots(const mt5::TradeOrder& o) { return std::max(0.0, o.volume_initial - o.volume_current); }

// The broker's own record that it did not take the order: ended without a
// fill.
bool ended_untaken(const mt5::TradeOrder& o) {
  return (o.state == mt5::ORDER_STATE_CANCELED || o.state == mt5::ORDER_STATE_REJECTED ||
          o.state == mt5::ORDER_STATE_EXPIRED) &&
         filled_lots(o) < kLots;
}

const char* state_text(int state) {
  switch (state) {
    case mt5::ORDER_STATE_CANCELED: return "cancelled";
    case mt5::ORDER_STATE_REJECTED: return "rejected";
    case mt5::ORDER_STATE_EXPIRED: return "expired";
    default: return "ended";
  }
}

mt5::OrderSendResult done_result(const mt5::TradeRequest& request) {
  mt5::OrderSendResult r;
  r.retcode = mt5::TRADE_RETCODE_DONE;
  r.comment = mt5::retcode_description(mt5::TRADE_RETCODE_DONE);
  r.request = request;
  r.price = request.price;
  return r;
}

// The answer the broker would have given for the deal it made.
mt5::OrderSendResult answer_from_deal(const mt5::TradeDeal& d, const mt5::TradeRequest& request) {
  mt5::OrderSendResult r = done_result(request);
  r.deal = d.ticket;
  // An opening order's number is the new position's ticket.
  r.order = request.position != 0 ? d.order : d.position_id;
  r.volume = d.volume;
  r.price = d.price;
  return r;
}

// The same from the broker's record of the order, its deal not yet shown.
mt5::OrderSendResult answer_from_order(const mt5::TradeOrder& o, const mt5::TradeRequest& request) {
  mt5::OrderSendResult r = done_result(request);
  r.order = request.position != 0 ? o.ticket : (o.position_id != 0 ? o.position_id : o.ticket);
  r.volume = filled_lots(o);
  if (o.price_current > 0) r.price = o.price_current;
  return r;
}

// "12:00:05 UTC"
std::string utc_clock(common::TimePoint t) {
  const auto d = common::to_utc(t);
  return fmt::format("{:02}:{:02}:{:02} UTC", d.hour, d.minute, d.second);
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

void OrderRoad::books_before(mt5::Terminal& terminal, OrderInFlight& order) {
  const mt5::TradeRequest& request = order.request;
  if (const auto deals = deals_around(terminal, request)) {
    order.deals_before.emplace();
    for (const auto& d : *deals) order.deals_before->insert(d.ticket);
  }
  if (const auto orders = orders_around(terminal, request)) {
    order.orders_before.emplace();
    for (const auto& o : *orders) order.orders_before->insert(o.ticket);
  }
  if (const auto open = positions_around(terminal, request)) {
    order.positions_before.emplace();
    for (const auto& p : *open) {
      order.positions_before->insert(p.ticket);
      if (p.ticket == request.position) order.volume_before = p.volume;
    }
  }
}

OrderRoad::Look OrderRoad::look_for(mt5::Terminal& terminal, const OrderInFlight& order) {
  Look look;
  const mt5::TradeRequest& request = order.request;
  // A deal, order or position is the send's when it was not there before
  // the send; where that could not be read, when it is of the send's time
  // or later.
  auto since_send = [&](const std::optional<std::set<std::uint64_t>>& before, std::uint64_t ticket,
                        common::TimePoint at) {
    return before ? !before->count(ticket) : at >= order.sent_at - std::chrono::seconds(1);
  };
  if (const auto deals = deals_around(terminal, request)) {
    for (const auto& d : *deals) {
      if (!deal_for_request(d, request) || !since_send(order.deals_before, d.ticket, time_of(d.time_msc, d.time)))
        continue;
      look.done = answer_from_deal(d, request);
      return look;
    }
  }
  if (const auto orders = orders_around(terminal, request)) {
    for (const auto& o : *orders) {
      if (!order_for_request(o, request) ||
          !since_send(order.orders_before, o.ticket, time_of(o.time_setup_msc, o.time_setup)))
        continue;
      if (filled_lots(o) > kLots) {
        look.done = answer_from_order(o, request);
        return look;
      }
      // Only a record known to be new since the send proves anything.
      if (order.orders_before && ended_untaken(o)) look.not_taken = o;
    }
  }
  // The deal history can lag the positions: a position that appeared (an
  // opening) or shrank or went (a close) tells of the deal before it shows.
  if (const auto open = positions_around(terminal, request)) {
    mt5::OrderSendResult r = done_result(request);
    if (request.position != 0) {
      std::optional<double> left;
      for (const auto& p : *open)
        if (p.ticket == request.position) left = p.volume;
      if (!left || (order.volume_before > 0 && *left < order.volume_before - kLots)) {
        r.volume = common::py_round(order.volume_before - left.value_or(0.0), 8);
        if (r.volume <= 0) r.volume = request.volume;
        look.done = r;
      }
    } else {
      const int side = request.type == mt5::ORDER_TYPE_BUY ? mt5::POSITION_TYPE_BUY : mt5::POSITION_TYPE_SELL;
      for (const auto& p : *open) {
        if (p.magic != request.magic || p.type != side || p.volume > request.volume + kLots ||
            !since_send(order.positions_before, p.ticket, time_of(p.time_msc, p.time)))
          continue;
        r.order = p.ticket;
        r.volume = p.volume;
        r.price = p.price_open;
        look.done = r;
        break;
      }
    }
  }
  if (look.done) look.not_taken.reset();
  return look;
}

// ---------------------------------------------------------------------------
// Sends

std::optional<mt5::OrderSendResult> OrderRoad::change_stops(mt5::Terminal& terminal, const mt5::TradeRequest& request) {
  if (request.action != mt5::TRADE_ACTION_SLTP || request.position == 0)
    throw std::invalid_argument("only a stop change of a position is sent as one");
  return terminal.order_send(request);
}

SendOutcome OrderRoad::close(mt5::Terminal& terminal, std::int64_t login, mt5::TradeRequest& request, double listed) {
  if (request.action != mt5::TRADE_ACTION_DEAL || request.position == 0)
    throw std::invalid_argument("a close names the position it closes");
  const bool whole = request.volume >= listed - kLots;
  if (close_in_flight(login, request.position)) {
    // A close by ticket of what the broker lists cannot close more than the
    // position holds, whatever the earlier one did; a part could.
    if (!whole) {
      engine_.logger()->warn(
          "Position {}: an earlier close is in flight; no part of it is closed again until the broker's books show "
          "its volume after that close",
          request.position);
      SendOutcome out;
      out.in_flight = true;
      return out;
    }
    engine_.logger()->warn("Position {}: an earlier close is in flight; closed again whole, {} lots as listed",
                           request.position, common::float_repr(request.volume));
  }
  SendOutcome out = send(terminal, login, request);
  // Closed whole by the broker's answer: every close of it has done its work.
  if (out.done && whole)
    for (const auto& o : orders_.of(login))
      if (o.is_close() && o.request.position == request.position) orders_.erase(login, o.id);
  return out;
}

SendOutcome OrderRoad::send(mt5::Terminal& terminal, std::int64_t login, mt5::TradeRequest& request) {
  SendOutcome out;
  std::vector<int> modes{engine_._get_filling_mode(request.symbol)};
  for (int m : {mt5::ORDER_FILLING_FOK, mt5::ORDER_FILLING_IOC, mt5::ORDER_FILLING_RETURN})
    if (std::find(modes.begin(), modes.end(), m) == modes.end()) modes.push_back(m);
  OrderInFlight record;
  record.id = OrdersInFlight::new_id();
  record.login = login;
  record.request = request;
  if (request.position == 0) {
    const auto fetcher = engine_.data_fetcher();
    for (const auto& pair : engine_.configured_symbols())
      if (request.symbol == (fetcher ? fetcher->resolve_symbol(pair) : pair) || position_in_pair(request.symbol, pair))
        record.pair = pair;
    if (record.pair.empty()) record.pair = request.symbol;
  }
  const std::string what = record.what();
  // The deals, orders and positions there before the send: one that appears
  // after a send whose answer was lost is that send's.
  books_before(terminal, record);
  auto settled = [&] { orders_.erase(login, record.id); };
  for (int mode : modes) {
    request.type_filling = mode;
    record.request = request;
    record.sent_at = common::now();
    // On disk before it goes: a kill from here on leaves it in flight for
    // the next start. An opening or a part of a position is not sent
    // unrecorded; a whole close goes anyway (it cannot double, and a hard
    // stop must not wait for the disk).
    if (!orders_.put(record)) {
      const bool whole_close =
          request.position != 0 && request.volume >= record.volume_before - kLots && record.volume_before > 0;
      if (!whole_close) {
        engine_.logger()->error("{}: not sent, its record of orders in flight could not be written", what);
        mt5::OrderSendResult refused;
        refused.retcode = mt5::TRADE_RETCODE_ERROR;
        refused.comment = "Not sent: its record of orders in flight could not be written";
        out.result = std::move(refused);
        return out;
      }
      engine_.logger()->error("{}: its record of orders in flight could not be written; a whole close is sent anyway",
                              what);
    }
    auto result = terminal.order_send(request);
    if (result && result->retcode == mt5::TRADE_RETCODE_DONE) {
      out.result = std::move(result);
      out.done = true;
      out.record = record;
      // An opening stays recorded until adopt_opening sees it listed.
      if (request.position != 0) settled();
      return out;
    }
    if (result) {
      settled();
      out.result = std::move(result);
      // Only the broker's refusal of the filling mode is worth another mode.
      if (out.result->retcode != mt5::TRADE_RETCODE_INVALID_FILL) return out;
      continue;
    }
    // No answer is not a refusal: the broker may have carried the order
    // out. It is looked for in its books, a short while; if they do not
    // show it, it is in flight and never sent again.
    out.result.reset();
    if (record.deals_before && record.positions_before) {
      for (int read = 0; read < kLostAnswerReads; ++read) {
        if (read > 0) wait(kLostAnswerPause);
        Look look = look_for(terminal, record);
        if (look.done) {
          if (look.done->deal != 0)
            engine_.logger()->warn("{}: the answer was lost, the broker made deal {} ({} lots @ {})", what,
                                   look.done->deal, common::float_repr(look.done->volume),
                                   common::float_repr(look.done->price));
          else
            engine_.logger()->warn(
                "{}: the answer was lost, the broker's books show it done ({} lots; its deal "
                "not yet in the history)",
                what, common::float_repr(look.done->volume));
          out.result = std::move(look.done);
          out.done = true;
          out.record = record;
          if (request.position != 0) settled();
          return out;
        }
        if (look.not_taken) {
          engine_.logger()->warn("{}: the answer was lost, the broker's order {} was {}: not taken", what,
                                 look.not_taken->ticket, state_text(look.not_taken->state));
          settled();
          mt5::OrderSendResult refused;
          refused.retcode = look.not_taken->state == mt5::ORDER_STATE_REJECTED ? mt5::TRADE_RETCODE_REJECT
                                                                               : mt5::TRADE_RETCODE_CANCEL;
          refused.comment = std::string("Order ") + state_text(look.not_taken->state) + " by the broker";
          refused.request = request;
          out.result = std::move(refused);
          return out;
        }
        if (engine_.stop_event.is_set()) break;
      }
    }
    engine_.logger()->warn("{}: no answer from the terminal and its books do not show the order yet: in flight, "
                           "not sent again",
                           what);
    out.in_flight = true;
    return out;
  }
  return out;
}

void OrderRoad::adopt_opening(mt5::Terminal& terminal, OrderInFlight order, std::uint64_t ticket) {
  const std::int64_t login = order.login;
  // A trade of the day it was sent on: one found after midnight is not one
  // of the new day's.
  if (trading_day_of(order.sent_at) == trading_day_of(common::now()))
    engine_.count_trade_opened(terminal, login, ticket);
  engine_.remember_opened(terminal, login, ticket);
  // Every opening starts its pair's cooldown, the user's too: the engine's
  // signals wait it out after a trade by hand as after their own, whether or
  // not the engine restarted since (the cooldowns a start restores come from
  // the same opening deals).
  engine_.books_for(login)->note_opening(order.pair, order.sent_at);
  {
    std::lock_guard lock(mutex_);
    adopted_.insert(order.id);
  }
  // A fill the broker's positions do not list yet (its books lag) keeps its
  // place in the positions' count until they do. (A read that fails tells
  // nothing: it stays counted.)
  mt5::PositionFilter f;
  f.ticket = ticket;
  if (const auto shown = terminal.positions_get(f); shown && !shown->empty()) {
    orders_.erase(login, order.id);
    return;
  }
  if (order.filled == ticket) return;
  order.filled = ticket;
  if (!orders_.put(order))
    engine_.logger()->error("{}: filled as position {}, not yet listed; its record could not be written", order.what(),
                            ticket);
}

void OrderRoad::settle(mt5::Terminal& terminal, std::int64_t login) {
  for (const auto& order : orders_.of(login)) {
    const std::string what = order.what();
    if (common::now() >= order.day_end()) {
      engine_.logger()->warn(
          "{}, sent {} {}: never seen in the broker's books by the end of its trading day; no "
          "longer counted (should it turn up, its position is adopted then)",
          what, trading_day_of(order.sent_at), utc_clock(order.sent_at));
      orders_.erase(login, order.id);
      continue;
    }
    if (order.filled != 0) {
      bool adopted;
      {
        std::lock_guard lock(mutex_);
        adopted = adopted_.count(order.id) > 0;
      }
      // Read back at a start: counted, noted and cooling its pair again.
      if (!adopted) {
        adopt_opening(terminal, order, order.filled);
        continue;
      }
      mt5::PositionFilter f;
      f.ticket = order.filled;
      if (const auto shown = terminal.positions_get(f); shown && !shown->empty()) {
        orders_.erase(login, order.id);
        continue;
      }
      // Closed before the positions ever listed it: the reconciliation
      // books its close.
      mt5::DealFilter deals;
      deals.position = order.filled;
      const auto history = terminal.history_deals_get(deals);
      if (history && std::any_of(history->begin(), history->end(), [](const mt5::TradeDeal& d) {
            return d.entry == mt5::DEAL_ENTRY_OUT || d.entry == mt5::DEAL_ENTRY_OUT_BY;
          })) {
        engine_.logger()->info("{}: position {} closed before the positions listed it", what, order.filled);
        orders_.erase(login, order.id);
      }
      continue;
    }
    const Look look = look_for(terminal, order);
    if (look.done) {
      engine_.logger()->warn("{}: the order in flight turned up in the broker's books: adopted", what);
      if (order.is_close()) orders_.erase(login, order.id);
      else adopt_opening(terminal, order, look.done->order);
    } else if (look.not_taken) {
      engine_.logger()->warn("{}: the broker's order {} was {}: not taken, no longer counted", what,
                             look.not_taken->ticket, state_text(look.not_taken->state));
      orders_.erase(login, order.id);
    }
  }
}

// ---------------------------------------------------------------------------
// What is in flight

int OrderRoad::unseen_openings(std::int64_t login, const std::vector<mt5::TradePosition>& positions,
                               const std::string& pair) {
  std::set<std::uint64_t> seen;
  for (const auto& p : positions) seen.insert(p.ticket);
  int n = 0;
  for (const auto& o : orders_.of(login))
    if (!o.is_close() && (pair.empty() || o.pair == pair) && (o.answer_lost() || !seen.count(o.filled))) ++n;
  return n;
}

int OrderRoad::openings_in_flight(std::int64_t login) {
  int n = 0;
  for (const auto& o : orders_.of(login))
    if (!o.is_close() && o.answer_lost()) ++n;
  return n;
}

bool OrderRoad::close_in_flight(std::int64_t login, std::uint64_t position) {
  for (const auto& o : orders_.of(login))
    if (o.is_close() && o.request.position == position) return true;
  return false;
}

std::vector<std::string> OrderRoad::waiting(const std::vector<std::int64_t>& logins) {
  std::vector<std::string> lines;
  for (const std::int64_t login : logins) {
    const std::string account = logins.size() > 1 ? "Account " + std::to_string(login) + ": " : "";
    for (const auto& o : orders_.of(login)) {
      const std::string since = utc_clock(o.sent_at);
      std::string line = account;
      line += o.what();
      if (o.filled != 0)
        line += " filled at " + since + " as position " + std::to_string(o.filled) +
                ": counted until the positions list it";
      else if (o.is_close())
        line += ": no answer since " + since + "; no part closed again until the broker's books show it";
      else line += ": no answer since " + since + "; counted until the broker's books show it (00:00 UTC at most)";
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

std::vector<std::string> OrderRoad::waiting_everywhere() { return waiting(orders_.logins()); }

void OrderRoad::reload() {
  orders_.reload();
  std::lock_guard lock(mutex_);
  adopted_.clear();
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
  // The bot mode in force: a pause clicked while an entry is sent stops the
  // hedge after it. The user's order on a stopped bot meets the mode its
  // next pass would take (a stopped bot keeps the mode it last had); every
  // other opening comes from a pass, which set the mode it works in.
  BotMode mode = engine_.current_mode();
  std::string reason;
  if (mode == BotMode::STARTING || (order.kind == OrderKind::MANUAL && !engine_.is_running()))
    std::tie(mode, reason) = engine_.decided_mode();
  if (!BOT_MODE_CONFIG(mode).can_trade)
    return "No new positions while the bot is in " + upper(to_string(mode)) + " mode" +
           (reason.empty() || engine_.manual_mode() ? std::string() : " (" + reason + ")");
  const auto books = engine_.books_for(login);
  if (!engine_.ensure_books(terminal, login))
    return "No new positions on account " + std::to_string(login) + " until its books are known (waiting for " +
           books->waiting_for() + ")";
  const std::string& pair = order.symbol;
  for (const auto& o : orders_.of(login))
    if (!o.is_close() && o.answer_lost() && o.pair == pair)
      return "An order for " + pair + " is in flight (no answer since " + utc_clock(o.sent_at) +
             "): nothing more is sent for it until the broker's books show it";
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
      adopt_opening(*terminal, *sent.record, result.order);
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

// Prices, money and orders of the simulated broker.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "app/common/time.h"
#include "platform/mt5/sim_broker.h"

namespace corvantis::mt5 {

namespace {

constexpr std::size_t kCommentLimit = 31;  // the terminal keeps 31 characters of a comment

bool is_finite_nonneg(double x) { return std::isfinite(x) && x >= 0.0; }

// Stops of a position of `type` valid against the current prices: on the
// right side of the price the position closes at, at least `level` points away.
bool stops_valid(int type, double bid, double ask, double sl, double tp, int level, double point) {
  if (!is_finite_nonneg(sl) || !is_finite_nonneg(tp)) return false;
  const double min_dist = level * point - point * 0.5;
  if (type == POSITION_TYPE_BUY) {
    if (sl > 0.0 && !(sl < bid && bid - sl >= min_dist)) return false;
    if (tp > 0.0 && !(tp > bid && tp - bid >= min_dist)) return false;
  } else {
    if (sl > 0.0 && !(sl > ask && sl - ask >= min_dist)) return false;
    if (tp > 0.0 && !(tp < ask && ask - tp >= min_dist)) return false;
  }
  return true;
}

bool volume_valid(double v, const sim::SymbolSpec& s) {
  if (!std::isfinite(v) || v <= 0.0) return false;
  if (v < s.volume_min - 1e-9 || v > s.volume_max + 1e-9) return false;
  if (s.volume_step > 0.0) {
    const double n = v / s.volume_step;
    if (std::abs(n - std::round(n)) > 1e-6) return false;
  }
  return true;
}

double normalize_volume(double v, const sim::SymbolSpec& s) {
  if (s.volume_step > 0.0) v = std::round(v / s.volume_step) * s.volume_step;
  return sim::round_to_digits(v, 8);
}

std::string truncate_comment(const std::string& c) { return c.size() > kCommentLimit ? c.substr(0, kCommentLimit) : c; }

std::int64_t to_msc(double t) { return static_cast<std::int64_t>(std::floor(t * 1000.0)); }

}  // namespace

double now_seconds() { return common::to_seconds(common::now()); }

double round_money(double x) { return std::round(x * 100.0) / 100.0; }

SimulatedBroker::Impl::Impl(const SimulatorOptions& o) : opt(o) {
  specs = opt.symbols.empty() ? sim::default_symbols() : opt.symbols;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    by_standard_name[specs[i].name] = i;
    by_broker_name[opt.symbol_prefix + specs[i].name + opt.symbol_suffix] = i;
    models.push_back(std::make_unique<sim::PriceModel>(opt.seed, specs[i]));
    selected.push_back(specs[i].visible);
  }
  scripts.resize(specs.size());
}

std::optional<std::size_t> SimulatedBroker::Impl::find_broker(const std::string& name) const {
  auto it = by_broker_name.find(name);
  if (it == by_broker_name.end()) return std::nullopt;
  return it->second;
}

std::optional<std::size_t> SimulatedBroker::Impl::find_any(const std::string& name) const {
  if (auto i = find_broker(name)) return i;
  auto it = by_standard_name.find(name);
  if (it == by_standard_name.end()) return std::nullopt;
  return it->second;
}

std::string SimulatedBroker::Impl::broker_name(std::size_t i) const {
  return opt.symbol_prefix + specs[i].name + opt.symbol_suffix;
}

std::optional<Tick> SimulatedBroker::Impl::tick(std::size_t i, double t) {
  if (!scripts[i].empty()) return scripts[i].tick_at(t, specs[i].spread_points * specs[i].point());
  return models[i]->tick_at(t);
}

void SimulatedBroker::Impl::path(std::size_t i, double from, double to, std::vector<sim::PathPoint>& out) {
  if (!scripts[i].empty()) {
    const double spread = specs[i].spread_points * specs[i].point();
    if (auto start = scripts[i].tick_at(from, spread)) out.push_back({from, start->bid, start->ask, false});
    scripts[i].path(from, to, spread, out);
    return;
  }
  models[i]->path(from, to, out);
}

std::optional<double> SimulatedBroker::Impl::convert(double amount, const std::string& from, const std::string& to,
                                                     double t) {
  if (from == to) return amount;
  if (auto i = by_standard_name.find(from + to); i != by_standard_name.end()) {
    if (auto tk = tick(i->second, t); tk && tk->bid > 0.0) return amount * tk->bid;
    return std::nullopt;
  }
  if (auto i = by_standard_name.find(to + from); i != by_standard_name.end()) {
    if (auto tk = tick(i->second, t); tk && tk->bid > 0.0) return amount / tk->bid;
    return std::nullopt;
  }
  if (from != "USD" && to != "USD") {
    if (auto usd = convert(amount, from, "USD", t)) return convert(*usd, "USD", to, t);
  }
  return std::nullopt;
}

std::optional<double> SimulatedBroker::Impl::position_profit(const TradePosition& p, double close_price,
                                                             const std::string& ccy, double t) {
  auto i = by_standard_name.find(p.symbol);
  if (i == by_standard_name.end()) return std::nullopt;
  const sim::SymbolSpec& s = specs[i->second];
  const double diff = p.type == POSITION_TYPE_BUY ? close_price - p.price_open : p.price_open - close_price;
  auto money = convert(diff * p.volume * s.contract_size, s.currency_profit, ccy, t);
  if (!money) return std::nullopt;
  return round_money(*money);
}

double SimulatedBroker::Impl::position_margin(const SimAccount& a, const std::string& symbol, double volume, double t) {
  auto i = by_standard_name.find(symbol);
  if (i == by_standard_name.end()) return 0.0;
  const sim::SymbolSpec& s = specs[i->second];
  const double leverage = static_cast<double>(std::max<std::int64_t>(1, a.leverage));
  auto m = convert(volume * s.contract_size / leverage, s.currency_base, a.currency, t);
  return m ? round_money(*m) : 0.0;
}

TradePosition SimulatedBroker::Impl::position_view(const SimAccount& a, const TradePosition& p, double t) {
  TradePosition v = p;
  if (auto i = by_standard_name.find(p.symbol); i != by_standard_name.end()) {
    v.symbol = broker_name(i->second);
    if (auto tk = tick(i->second, t)) {
      v.price_current = p.type == POSITION_TYPE_BUY ? tk->bid : tk->ask;
      v.profit = position_profit(p, v.price_current, a.currency, t).value_or(0.0);
    }
  }
  return v;
}

AccountInfo SimulatedBroker::Impl::account_view(SimAccount& a, double t) {
  AccountInfo info;
  info.login = a.login;
  info.trade_mode = a.trade_mode;
  info.leverage = a.leverage;
  info.limit_orders = opt.max_positions;
  info.trade_allowed = true;
  info.trade_expert = true;
  info.margin_mode = ACCOUNT_MARGIN_MODE_RETAIL_HEDGING;
  info.currency_digits = 2;
  info.balance = a.balance;
  double floating = 0.0;
  double margin = 0.0;
  for (const TradePosition& p : a.positions) {
    const TradePosition v = position_view(a, p, t);
    floating += v.profit + v.swap;
    margin += position_margin(a, p.symbol, p.volume, t);
  }
  info.profit = round_money(floating);
  info.equity = round_money(a.balance + floating);
  info.margin = round_money(margin);
  info.margin_free = round_money(info.equity - info.margin);
  info.margin_level = margin > 0.0 ? std::round(info.equity / margin * 100.0 * 100.0) / 100.0 : 0.0;
  info.margin_so_call = opt.margin_call_level;
  info.margin_so_so = opt.stop_out_level;
  info.margin_initial = 0.0;
  info.margin_maintenance = 0.0;
  info.assets = 0.0;
  info.liabilities = 0.0;
  info.name = a.name;
  info.server = a.server;
  info.currency = a.currency;
  info.company = opt.company;
  return info;
}

SymbolInfo SimulatedBroker::Impl::symbol_view(std::size_t i, double t, const std::string& account_ccy) {
  const sim::SymbolSpec& s = specs[i];
  SymbolInfo info;
  info.name = broker_name(i);
  info.select = selected[i];
  info.visible = selected[i];
  info.digits = s.digits;
  info.point = s.point();
  info.trade_calc_mode = s.currency_base == "XAU" ? SYMBOL_CALC_MODE_CFD : SYMBOL_CALC_MODE_FOREX;
  info.trade_mode = s.trade_mode;
  info.trade_stops_level = s.stops_level;
  info.filling_mode = s.filling_mode;
  info.trade_tick_size = s.point();
  info.trade_contract_size = s.contract_size;
  info.volume_min = s.volume_min;
  info.volume_max = s.volume_max;
  info.volume_step = s.volume_step;
  info.swap_long = s.swap_long;
  info.swap_short = s.swap_short;
  info.currency_base = s.currency_base;
  info.currency_profit = s.currency_profit;
  info.currency_margin = s.currency_base;
  info.description = s.description;
  info.path = (s.currency_base == "XAU" ? "Metals\\" : "Forex\\") + info.name;
  info.spread = s.spread_points;
  if (auto tk = tick(i, t)) {
    info.bid = tk->bid;
    info.ask = tk->ask;
    info.time = tk->time;
    info.spread = static_cast<int>(std::lround((tk->ask - tk->bid) / s.point()));
    info.trade_tick_value = convert(s.point() * s.contract_size, s.currency_profit, account_ccy, t).value_or(0.0);
  }
  return info;
}

// ---------------------------------------------------------------------------
// Time passing: stops, swaps, stop-out

void SimulatedBroker::Impl::process(SimAccount& a, double t) {
  if (a.positions.empty() || !(t > a.processed_until)) {
    a.processed_until = std::max(a.processed_until, t);
    return;
  }
  double cursor = a.processed_until;
  while (cursor < t && !a.positions.empty()) {
    const double midnight = (std::floor(cursor / 86400.0) + 1.0) * 86400.0;
    const double end = std::min(t, midnight);
    check_stops(a, cursor, end);
    if (end == midnight) rollover(a, midnight);
    cursor = end;
  }
  a.processed_until = t;
  stop_out(a, t);
}

void SimulatedBroker::Impl::check_stops(SimAccount& a, double from, double to) {
  struct Hit {
    double time;
    std::uint64_t ticket;
    double price;
    int reason;
  };
  std::vector<Hit> hits;
  std::vector<sim::PathPoint> pts;
  std::map<std::string, std::vector<const TradePosition*>> by_symbol;
  for (const TradePosition& p : a.positions)
    if (p.sl > 0.0 || p.tp > 0.0) by_symbol[p.symbol].push_back(&p);

  for (const auto& [symbol, positions] : by_symbol) {
    const std::size_t i = by_standard_name.at(symbol);
    const int digits = specs[i].digits;
    pts.clear();
    path(i, from, to, pts);
    if (pts.size() < 2) continue;
    for (const TradePosition* p : positions) {
      const bool buy = p->type == POSITION_TYPE_BUY;
      const double start = static_cast<double>(p->time_msc) / 1000.0;
      auto value = [&](const sim::PathPoint& q) { return buy ? q.bid : q.ask; };
      // Which stop (if any) the price stands at or beyond.
      auto beyond = [&](double v) -> int {
        if (p->sl > 0.0 && (buy ? v <= p->sl : v >= p->sl)) return DEAL_REASON_SL;
        if (p->tp > 0.0 && (buy ? v >= p->tp : v <= p->tp)) return DEAL_REASON_TP;
        return 0;
      };
      for (std::size_t k = 1; k < pts.size(); ++k) {
        const sim::PathPoint& q0 = pts[k - 1];
        const sim::PathPoint& q1 = pts[k];
        if (q1.time <= start) continue;
        const double v0 = value(q0), v1 = value(q1);
        if (q1.jump || q0.time < start) {
          if (int reason = beyond(v1)) {
            hits.push_back({q1.time, p->ticket, sim::round_to_digits(v1, digits), reason});
            break;
          }
          continue;
        }
        if (int reason = beyond(v0)) {
          hits.push_back({q0.time, p->ticket, sim::round_to_digits(v0, digits), reason});
          break;
        }
        if (int reason = beyond(v1)) {
          const double level = reason == DEAL_REASON_SL ? p->sl : p->tp;
          const double f = v1 == v0 ? 1.0 : std::clamp((level - v0) / (v1 - v0), 0.0, 1.0);
          hits.push_back({q0.time + (q1.time - q0.time) * f, p->ticket, level, reason});
          break;
        }
      }
    }
  }
  std::sort(hits.begin(), hits.end(), [](const Hit& x, const Hit& y) { return x.time < y.time; });
  for (const Hit& h : hits) {
    auto it = std::find_if(a.positions.begin(), a.positions.end(),
                           [&](const TradePosition& p) { return p.ticket == h.ticket; });
    if (it == a.positions.end()) continue;
    const std::size_t i = by_standard_name.at(it->symbol);
    const std::string comment =
        fmt::format("[{} {:.{}f}]", h.reason == DEAL_REASON_SL ? "sl" : "tp", h.reason == DEAL_REASON_SL ? it->sl : it->tp,
                    specs[i].digits);
    close_volume(a, static_cast<std::size_t>(it - a.positions.begin()), it->volume, h.price, h.time, h.reason, comment,
                 it->magic, next_order++);
  }
}

void SimulatedBroker::Impl::rollover(SimAccount& a, double midnight) {
  // Monday 0 .. Sunday 6 (1970-01-01 was a Thursday).
  const auto day = static_cast<std::int64_t>(std::floor(midnight / 86400.0));
  const int weekday = static_cast<int>(((day + 3) % 7 + 7) % 7);
  // Nights from Monday to Thursday are charged; Wednesday night three times
  // for the weekend.
  if (weekday < 1 || weekday > 4) return;
  const double nights = weekday == 3 ? 3.0 : 1.0;
  for (TradePosition& p : a.positions) {
    const std::size_t i = by_standard_name.at(p.symbol);
    const sim::SymbolSpec& s = specs[i];
    const double points = p.type == POSITION_TYPE_BUY ? s.swap_long : s.swap_short;
    auto money = convert(points * s.point() * s.contract_size * p.volume * nights, s.currency_profit, a.currency, midnight);
    if (money) p.swap = round_money(p.swap + *money);
  }
  dirty = true;
}

void SimulatedBroker::Impl::stop_out(SimAccount& a, double t) {
  while (!a.positions.empty()) {
    const AccountInfo info = account_view(a, t);
    if (info.margin <= 0.0 || info.margin_level >= opt.stop_out_level) return;
    std::size_t worst = 0;
    double worst_profit = 0.0;
    for (std::size_t k = 0; k < a.positions.size(); ++k) {
      const double pr = position_view(a, a.positions[k], t).profit;
      if (k == 0 || pr < worst_profit) {
        worst = k;
        worst_profit = pr;
      }
    }
    const TradePosition v = position_view(a, a.positions[worst], t);
    close_volume(a, worst, v.volume, v.price_current, t, DEAL_REASON_SO, fmt::format("[so {:.2f}%]", info.margin_level),
                 v.magic, next_order++);
  }
}

void SimulatedBroker::Impl::close_volume(SimAccount& a, std::size_t pos, double volume, double price, double t,
                                         int reason, const std::string& comment, std::int64_t magic,
                                         std::uint64_t order) {
  TradePosition& p = a.positions[pos];
  const std::size_t i = by_standard_name.at(p.symbol);
  const bool whole = volume >= p.volume - 1e-9;
  TradePosition part = p;
  part.volume = whole ? p.volume : volume;

  TradeDeal d;
  d.ticket = next_deal++;
  d.order = order;
  d.time_msc = to_msc(t);
  d.time = d.time_msc / 1000;
  d.type = p.type == POSITION_TYPE_BUY ? DEAL_TYPE_SELL : DEAL_TYPE_BUY;
  d.entry = DEAL_ENTRY_OUT;
  d.magic = magic;
  d.position_id = p.identifier;
  d.reason = reason;
  d.volume = part.volume;
  d.price = price;
  d.commission = -round_money(opt.commission_per_lot * part.volume);
  d.swap = whole ? p.swap : round_money(p.swap * part.volume / p.volume);
  d.profit = position_profit(part, price, a.currency, t).value_or(0.0);
  d.symbol = p.symbol;
  d.comment = truncate_comment(comment);
  a.deals.push_back(d);
  a.balance = round_money(a.balance + d.profit + d.swap + d.commission);

  if (whole) {
    a.positions.erase(a.positions.begin() + static_cast<std::ptrdiff_t>(pos));
  } else {
    p.swap = round_money(p.swap - d.swap);
    p.volume = normalize_volume(p.volume - part.volume, specs[i]);
    p.time_update_msc = d.time_msc;
    p.time_update = d.time;
  }
  dirty = true;
}

// ---------------------------------------------------------------------------
// Orders

OrderSendResult SimulatedBroker::Impl::order_send(SimAccount& a, const TradeRequest& r, double t) {
  OrderSendResult res;
  res.request = r;
  res.request_id = next_request++;
  auto refuse = [&](int code) {
    res.retcode = code;
    res.comment = retcode_description(code);
    return res;
  };
  {
    std::lock_guard lk(fault_mutex);
    if (!server_connected) return refuse(TRADE_RETCODE_CONNECTION);
    if (refuse_count > 0) {
      --refuse_count;
      refuse(refuse_code);
      if (!refuse_comment.empty()) res.comment = refuse_comment;
      return res;
    }
  }
  switch (r.action) {
    case TRADE_ACTION_DEAL:
      return deal(a, r, t, res);
    case TRADE_ACTION_SLTP:
      return sltp(a, r, t, res);
    case TRADE_ACTION_PENDING:
    case TRADE_ACTION_MODIFY:
    case TRADE_ACTION_REMOVE:
    case TRADE_ACTION_CLOSE_BY:
      // This broker executes market deals only.
      return refuse(TRADE_RETCODE_INVALID_ORDER);
    default:
      return refuse(TRADE_RETCODE_INVALID);
  }
}

OrderSendResult SimulatedBroker::Impl::deal(SimAccount& a, const TradeRequest& r, double t, OrderSendResult res) {
  auto refuse = [&](int code) {
    res.retcode = code;
    res.comment = retcode_description(code);
    return res;
  };
  // A close may name its position and leave the symbol out.
  TradePosition* target = nullptr;
  if (r.position != 0) {
    auto it = std::find_if(a.positions.begin(), a.positions.end(),
                           [&](const TradePosition& p) { return p.ticket == r.position; });
    if (it != a.positions.end()) target = &*it;
  }
  std::optional<std::size_t> si;
  if (!r.symbol.empty()) {
    si = find_broker(r.symbol);
  } else if (target) {
    si = by_standard_name.at(target->symbol);
  } else if (r.position != 0) {
    return refuse(TRADE_RETCODE_POSITION_CLOSED);
  }
  if (!si) return refuse(TRADE_RETCODE_INVALID);
  const std::size_t i = *si;
  const sim::SymbolSpec& s = specs[i];
  const auto tk = tick(i, t);
  if (tk) {
    res.bid = tk->bid;
    res.ask = tk->ask;
  }
  if (r.type != ORDER_TYPE_BUY && r.type != ORDER_TYPE_SELL) return refuse(TRADE_RETCODE_INVALID_ORDER);
  if (!std::isfinite(r.price) || r.price < 0.0) return refuse(TRADE_RETCODE_INVALID_PRICE);
  if (!tk || !sim::market_open_at(t)) return refuse(TRADE_RETCODE_MARKET_CLOSED);

  const bool closing = r.position != 0;
  if (s.trade_mode == SYMBOL_TRADE_MODE_DISABLED) return refuse(TRADE_RETCODE_TRADE_DISABLED);
  if (!closing) {
    if (s.trade_mode == SYMBOL_TRADE_MODE_CLOSEONLY) return refuse(TRADE_RETCODE_CLOSE_ONLY);
    if (s.trade_mode == SYMBOL_TRADE_MODE_LONGONLY && r.type == ORDER_TYPE_SELL) return refuse(TRADE_RETCODE_LONG_ONLY);
    if (s.trade_mode == SYMBOL_TRADE_MODE_SHORTONLY && r.type == ORDER_TYPE_BUY) return refuse(TRADE_RETCODE_SHORT_ONLY);
  }
  if (!volume_valid(r.volume, s)) return refuse(TRADE_RETCODE_INVALID_VOLUME);
  const bool fill_ok = (r.type_filling == ORDER_FILLING_FOK && (s.filling_mode & SYMBOL_FILLING_FOK)) ||
                       (r.type_filling == ORDER_FILLING_IOC && (s.filling_mode & SYMBOL_FILLING_IOC)) ||
                       (r.type_filling == ORDER_FILLING_RETURN &&
                        (s.filling_mode & (SYMBOL_FILLING_FOK | SYMBOL_FILLING_IOC)) == 0);
  if (!fill_ok) return refuse(TRADE_RETCODE_INVALID_FILL);

  const double volume = normalize_volume(r.volume, s);
  const double price = r.type == ORDER_TYPE_BUY ? tk->ask : tk->bid;

  if (closing) {
    if (!target) return refuse(TRADE_RETCODE_POSITION_CLOSED);
    if (target->symbol != s.name) return refuse(TRADE_RETCODE_INVALID);
    const int closing_type = target->type == POSITION_TYPE_BUY ? ORDER_TYPE_SELL : ORDER_TYPE_BUY;
    if (r.type != closing_type) return refuse(TRADE_RETCODE_INVALID);
    if (volume > target->volume + 1e-9) return refuse(TRADE_RETCODE_INVALID_CLOSE_VOLUME);
    const std::uint64_t order = next_order++;
    const std::uint64_t deal_ticket = next_deal;
    const int reason = r.magic != 0 ? DEAL_REASON_EXPERT : DEAL_REASON_CLIENT;
    close_volume(a, static_cast<std::size_t>(target - a.positions.data()), volume, price, t, reason, r.comment, r.magic,
                 order);
    res.retcode = TRADE_RETCODE_DONE;
    res.comment = retcode_description(TRADE_RETCODE_DONE);
    res.order = order;
    res.deal = deal_ticket;
    res.volume = volume;
    res.price = price;
    return res;
  }

  const int ptype = r.type == ORDER_TYPE_BUY ? POSITION_TYPE_BUY : POSITION_TYPE_SELL;
  if (!stops_valid(ptype, tk->bid, tk->ask, r.sl, r.tp, s.stops_level, s.point()))
    return refuse(TRADE_RETCODE_INVALID_STOPS);
  if (static_cast<int>(a.positions.size()) >= opt.max_positions) return refuse(TRADE_RETCODE_LIMIT_POSITIONS);
  const AccountInfo info = account_view(a, t);
  const double needed = position_margin(a, s.name, volume, t);
  if (needed > info.margin_free) return refuse(TRADE_RETCODE_NO_MONEY);

  const std::uint64_t order = next_order++;
  TradePosition p;
  p.ticket = order;
  p.identifier = order;
  p.time_msc = to_msc(t);
  p.time = p.time_msc / 1000;
  p.time_update = p.time;
  p.time_update_msc = p.time_msc;
  p.type = ptype;
  p.magic = r.magic;
  p.reason = r.magic != 0 ? POSITION_REASON_EXPERT : POSITION_REASON_CLIENT;
  p.volume = volume;
  p.price_open = price;
  p.sl = r.sl > 0.0 ? sim::round_to_digits(r.sl, s.digits) : 0.0;
  p.tp = r.tp > 0.0 ? sim::round_to_digits(r.tp, s.digits) : 0.0;
  p.symbol = s.name;
  p.comment = truncate_comment(r.comment);
  a.positions.push_back(p);

  TradeDeal d;
  d.ticket = next_deal++;
  d.order = order;
  d.time = p.time;
  d.time_msc = p.time_msc;
  d.type = r.type == ORDER_TYPE_BUY ? DEAL_TYPE_BUY : DEAL_TYPE_SELL;
  d.entry = DEAL_ENTRY_IN;
  d.magic = r.magic;
  d.position_id = order;
  d.reason = r.magic != 0 ? DEAL_REASON_EXPERT : DEAL_REASON_CLIENT;
  d.volume = volume;
  d.price = price;
  d.commission = -round_money(opt.commission_per_lot * volume);
  d.symbol = s.name;
  d.comment = p.comment;
  a.deals.push_back(d);
  a.balance = round_money(a.balance + d.commission);
  selected[i] = true;
  dirty = true;

  res.retcode = TRADE_RETCODE_DONE;
  res.comment = retcode_description(TRADE_RETCODE_DONE);
  res.order = order;
  res.deal = d.ticket;
  res.volume = volume;
  res.price = price;
  return res;
}

OrderSendResult SimulatedBroker::Impl::sltp(SimAccount& a, const TradeRequest& r, double t, OrderSendResult res) {
  auto refuse = [&](int code) {
    res.retcode = code;
    res.comment = retcode_description(code);
    return res;
  };
  if (r.position == 0) return refuse(TRADE_RETCODE_INVALID);
  auto it = std::find_if(a.positions.begin(), a.positions.end(),
                         [&](const TradePosition& p) { return p.ticket == r.position; });
  if (it == a.positions.end()) return refuse(TRADE_RETCODE_POSITION_CLOSED);
  const std::size_t i = by_standard_name.at(it->symbol);
  if (!r.symbol.empty() && find_broker(r.symbol) != std::optional<std::size_t>(i)) return refuse(TRADE_RETCODE_INVALID);
  const sim::SymbolSpec& s = specs[i];
  const auto tk = tick(i, t);
  if (tk) {
    res.bid = tk->bid;
    res.ask = tk->ask;
  }
  if (!tk || !sim::market_open_at(t)) return refuse(TRADE_RETCODE_MARKET_CLOSED);
  if (s.trade_mode == SYMBOL_TRADE_MODE_DISABLED) return refuse(TRADE_RETCODE_TRADE_DISABLED);
  if (!stops_valid(it->type, tk->bid, tk->ask, r.sl, r.tp, s.stops_level, s.point()))
    return refuse(TRADE_RETCODE_INVALID_STOPS);
  const double sl = r.sl > 0.0 ? sim::round_to_digits(r.sl, s.digits) : 0.0;
  const double tp = r.tp > 0.0 ? sim::round_to_digits(r.tp, s.digits) : 0.0;
  if (sl == it->sl && tp == it->tp) return refuse(TRADE_RETCODE_NO_CHANGES);
  it->sl = sl;
  it->tp = tp;
  it->time_update_msc = to_msc(t);
  it->time_update = it->time_update_msc / 1000;
  dirty = true;
  res.retcode = TRADE_RETCODE_DONE;
  res.comment = retcode_description(TRADE_RETCODE_DONE);
  return res;
}

}  // namespace corvantis::mt5

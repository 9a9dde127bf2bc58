// Prices, money and orders of the simulated broker.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "app/common/time.h"
#include "platform/mt5/sim_broker.h"

namespace corvantis::mt5 {

namespace {

// Runs trading accounts against simulated prices: it moves an account forward in time, executes
// market deals and stop changes, and works out profit, margin and the views handed to clients.
// process walks the price path in run_path, charges swaps in rollover and checks stop_out.
// order_send leads to deal or sltp, and every closing, by request, stop or stop-out, is booked in
// close_volume. Quotes caches the ticks of one moment, so figures computed together share the same
// prices. Positions and deals store the standard symbol name, which the views of symbols and
// positions replace by the broker's.
constexpr std::size_t kCommentLimit = 31;  // the terminal keeps 31 characters of a comment

// Stops of a position of `type` valid against the current prices: on the
// right side of the price the position closes at, at least `level` points
// away. 0 means no stop.
bool stops_valid(int type, double bid, double ask, double sl, double tp, int level, double point) {
  // Half a point is taken off so that binary rounding cannot refuse a stop at exactly the allowed
  // distance. With level 10 and point 0.00001 the minimum is 0.000095: a buy at bid 1.10000
  // accepts 1.09990 and refuses 1.09991. At level 0 the minimum is negative, and the strict
  // comparison with the price alone decides.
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

// A requested stop as the position keeps it: 0 for none, else the price at
// the symbol's digits. None for a value that is no stop at all: negative,
// not a number, beyond what a price can hold, or a positive request that
// rounds to nothing.
std::optional<double> kept_stop(double requested, int digits) {
  // An empty result means a bad request, while a result holding 0.0 means no stop, so callers must
  // test the optional itself before its value.
  if (!std::isfinite(requested) || requested < 0.0) return std::nullopt;
  if (requested == 0.0) return 0.0;
  const double price = sim::round_to_digits(requested, digits);
  // Without this test a tiny request would turn into "no stop" unnoticed: at 2 digits, 0.004
  // rounds to 0.00 and is refused here.
  if (!(price > 0.0)) return std::nullopt;
  return price;
}

// Whether a market order may use the filling policy `filling`. Request and
// instant execution fill or kill; market and exchange execution take the
// symbol's FOK and IOC flags, and exchange execution also RETURN.
bool filling_allowed(const sim::SymbolSpec& s, int filling) {
  switch (s.trade_exemode) {
    case SYMBOL_TRADE_EXECUTION_REQUEST:
    case SYMBOL_TRADE_EXECUTION_INSTANT:
      return filling == ORDER_FILLING_FOK;
    case SYMBOL_TRADE_EXECUTION_EXCHANGE:
      if (filling == ORDER_FILLING_RETURN) return true;
      // Exchange execution goes on to the same FOK and IOC flag tests as market execution; RETURN
      // has already been accepted above.
      [[fallthrough]];
    case SYMBOL_TRADE_EXECUTION_MARKET:
      return (filling == ORDER_FILLING_FOK && (s.filling_mode & SYMBOL_FILLING_FOK)) ||
             (filling == ORDER_FILLING_IOC && (s.filling_mode & SYMBOL_FILLING_IOC));
    default:
      return false;
  }
}

// Contract units a symbol's margin is charged on: the volume that is not
// hedged at the full contract, and each leg of the hedged volume at the
// hedged contract.
double margin_units(const sim::SymbolSpec& s, double buy_volume, double sell_volume) {
  // The smaller side is fully hedged. Buying 1.0 and selling 0.4 leaves 0.6 open and 0.4 hedged on
  // both legs; with a contract of 100000 and a hedged contract of 50000 that makes 60000 + 40000 =
  // 100000 units.
  const double hedged = std::min(buy_volume, sell_volume);
  const double open = buy_volume + sell_volume - 2.0 * hedged;
  return open * s.contract_size + 2.0 * hedged * s.hedged_contract();
}

// Accepts a finite, positive volume within the symbol's limits that is a whole number of steps.
// Steps are counted from zero, not from volume_min, and a step of 0 or less turns the step test
// off.
bool volume_valid(double v, const sim::SymbolSpec& s) {
  if (!std::isfinite(v) || v <= 0.0) return false;
  if (v < s.volume_min - 1e-9 || v > s.volume_max + 1e-9) return false;
  if (s.volume_step > 0.0) {
    const double n = v / s.volume_step;
    // The quotient is rarely exact in binary: 0.3 / 0.1 gives slightly less than 3, which must
    // pass, while 0.25 / 0.1 = 2.5 must not.
    if (std::abs(n - std::round(n)) > 1e-6) return false;
  }
  return true;
}

// Snaps a volume to the nearest step, then rounds to 8 digits because the multiplication brings
// back binary residue: 3 * 0.1 is 0.30000000000000004 until it is rounded to 0.3.
double normalize_volume(double v, const sim::SymbolSpec& s) {
  if (s.volume_step > 0.0) v = std::round(v / s.volume_step) * s.volume_step;
  return sim::round_to_digits(v, 8);
}

std::string truncate_comment(const std::string& c) { return c.size() > kCommentLimit ? c.substr(0, kCommentLimit) : c; }

// Rounds down, so a stored time is never later than the moment it came from: 1.2345 s becomes 1234
// ms.
std::int64_t to_msc(double t) { return static_cast<std::int64_t>(std::floor(t * 1000.0)); }

}  // namespace

double now_seconds() { return common::to_seconds(common::now()); }

// Rounds to two decimals whatever the currency, with halves going away from zero: 0.125 becomes
// 0.13 and -0.125 becomes -0.13.
double round_money(double x) { return std::round(x * 100.0) / 100.0; }

// One index identifies a symbol in specs, models, selected, scripts and both name maps, so these
// must stay the same length and order. If two specs share a name, the maps lead to the later one.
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

// Matches the full broker name only, prefix and suffix included. Trade requests are resolved
// through this, so a bare standard name is refused when the broker decorates its names.
std::optional<std::size_t> SimulatedBroker::Impl::find_broker(const std::string& name) const {
  auto it = by_broker_name.find(name);
  if (it == by_broker_name.end()) return std::nullopt;
  return it->second;
}

// The broker's name has precedence, in case a decorated name of one symbol equals the standard
// name of another.
std::optional<std::size_t> SimulatedBroker::Impl::find_any(const std::string& name) const {
  if (auto i = find_broker(name)) return i;
  auto it = by_standard_name.find(name);
  if (it == by_standard_name.end()) return std::nullopt;
  return it->second;
}

std::string SimulatedBroker::Impl::broker_name(std::size_t i) const {
  return opt.symbol_prefix + specs[i].name + opt.symbol_suffix;
}

// A symbol with a script takes its prices from the script alone; the model is not a fallback, so a
// script without a tick at `t` gives no price at all.
std::optional<Tick> SimulatedBroker::Impl::tick(std::size_t i, double t) {
  if (!scripts[i].empty()) return scripts[i].tick_at(t, specs[i].spread_points * specs[i].point());
  return models[i]->tick_at(t);
}

void SimulatedBroker::Impl::path(std::size_t i, double from, double to, std::vector<sim::PathPoint>& out) {
  if (!scripts[i].empty()) {
    const double spread = specs[i].spread_points * specs[i].point();
    // The script's price in force at `from` is put in front, so that the first segment starts at
    // the beginning of the interval and not at the script's first change within it.
    if (auto start = scripts[i].tick_at(from, spread)) out.push_back({from, start->bid, start->ask, false});
    scripts[i].path(from, to, spread, out);
    return;
  }
  models[i]->path(from, to, out);
}

// Fetches a symbol's tick on first use and keeps it for the life of the object. The vectors are
// sized once, on the first call, so references returned earlier stay valid while other symbols are
// fetched.
const std::optional<Tick>& SimulatedBroker::Impl::Quotes::at(std::size_t i) {
  if (ticks.empty()) {
    ticks.resize(impl.specs.size());
    fetched.assign(impl.specs.size(), false);
  }
  // A separate flag is needed because an empty tick is a valid answer: it is remembered too and
  // not asked for again.
  if (!fetched[i]) {
    ticks[i] = impl.tick(i, t);
    fetched[i] = true;
  }
  return ticks[i];
}

// Finds the symbols that lead from one currency to another. An empty path means the currencies are
// equal, and no value means there is no way. A direct pair multiplies, a reversed pair divides,
// and otherwise two legs through USD are joined.
std::optional<ConversionPath> SimulatedBroker::Impl::conversion_path(const std::string& from,
                                                                     const std::string& to) const {
  if (from == to) return ConversionPath{};
  if (auto i = by_standard_name.find(from + to); i != by_standard_name.end()) return ConversionPath{{i->second, false}};
  if (auto i = by_standard_name.find(to + from); i != by_standard_name.end()) return ConversionPath{{i->second, true}};
  // This condition also ends the recursion: both inner calls have USD on one side and cannot split
  // again. EUR to CHF with only EURUSD and USDCHF listed becomes two multiplying steps.
  if (from != "USD" && to != "USD") {
    auto first = conversion_path(from, "USD");
    auto second = conversion_path("USD", to);
    if (first && second) {
      first->insert(first->end(), second->begin(), second->end());
      return first;
    }
  }
  return std::nullopt;
}

bool SimulatedBroker::Impl::can_price(const std::string& ccy) const {
  // A currency that some symbol quotes; symbols it has no conversion for
  // refuse to open positions on such an account.
  return std::any_of(specs.begin(), specs.end(),
                     [&](const sim::SymbolSpec& s) { return s.currency_base == ccy || s.currency_profit == ccy; });
}

// Applies the path step by step at the bid, in both directions, without rounding. 15000 JPY to USD
// with USDJPY at 150 divides to 100. One missing quote on the way makes the whole result empty.
std::optional<double> SimulatedBroker::Impl::convert(double amount, const std::string& from, const std::string& to,
                                                     Quotes& q) {
  auto steps = conversion_path(from, to);
  if (!steps) return std::nullopt;
  for (const ConversionStep& step : *steps) {
    const auto& tk = q.at(step.symbol);
    // Written as a negated comparison so that NaN is refused along with zero and negative bids,
    // before a division by it.
    if (!tk || !(tk->bid > 0.0)) return std::nullopt;
    amount = step.divide ? amount / tk->bid : amount * tk->bid;
  }
  return amount;
}

// Builds a cache for this one call. Code that converts several amounts for the same moment should
// share one Quotes and use the other overload.
std::optional<double> SimulatedBroker::Impl::convert(double amount, const std::string& from, const std::string& to,
                                                     double t) {
  Quotes q = quotes(t);
  return convert(amount, from, to, q);
}

std::optional<double> SimulatedBroker::Impl::position_profit(const TradePosition& p, double close_price,
                                                             const std::string& ccy, Quotes& q) {
  auto i = by_standard_name.find(p.symbol);
  if (i == by_standard_name.end()) return std::nullopt;
  const sim::SymbolSpec& s = specs[i->second];
  const double diff = p.type == POSITION_TYPE_BUY ? close_price - p.price_open : p.price_open - close_price;
  auto money = convert(diff * p.volume * s.contract_size, s.currency_profit, ccy, q);
  if (!money) return std::nullopt;
  return round_money(*money);
}

std::optional<double> SimulatedBroker::Impl::position_profit(const TradePosition& p, double close_price,
                                                             const std::string& ccy, double t) {
  Quotes q = quotes(t);
  return position_profit(p, close_price, ccy, q);
}

// Computes margin per symbol, not per position, because opposite positions on one symbol hedge
// each other. `extra` adds a position the account does not hold, which lets deal price an order
// before opening it. One missing quote or conversion empties the whole result rather than
// understating the total.
std::optional<double> SimulatedBroker::Impl::account_margin(const SimAccount& a, Quotes& q, const TradePosition* extra) {
  // Buy and sell volume of each symbol.
  std::vector<std::tuple<std::size_t, double, double>> legs;
  auto add = [&](const TradePosition& p) {
    // at() throws for an unknown name, so account positions must hold the standard name; a copy
    // made by position_view may not be put back into the account.
    const std::size_t i = by_standard_name.at(p.symbol);
    auto it = std::find_if(legs.begin(), legs.end(), [&](const auto& l) { return std::get<0>(l) == i; });
    if (it == legs.end()) it = legs.insert(legs.end(), {i, 0.0, 0.0});
    (p.type == POSITION_TYPE_BUY ? std::get<1>(*it) : std::get<2>(*it)) += p.volume;
  };
  for (const TradePosition& p : a.positions) add(p);
  if (extra) add(*extra);
  // A leverage below 1 counts as 1, which also rules out a division by zero.
  const double leverage = static_cast<double>(std::max<std::int64_t>(1, a.leverage));
  double total = 0.0;
  for (const auto& [i, buy, sell] : legs) {
    const sim::SymbolSpec& s = specs[i];
    double amount = margin_units(s, buy, sell) / leverage;
    // In this mode the margin depends on the price, so units are multiplied by the bid. In the
    // other modes units divided by leverage are already an amount of the margin currency.
    if (s.calc_mode == SYMBOL_CALC_MODE_CFDLEVERAGE) {
      const auto& tk = q.at(i);
      if (!tk) return std::nullopt;
      amount *= tk->bid;
    }
    auto m = convert(amount, s.currency_margin(), a.currency, q);
    if (!m) return std::nullopt;
    total += round_money(*m);
  }
  return round_money(total);
}

// Works on a copy and leaves the stored position alone. The current price is the one the position
// would close at: bid for a buy, ask for a sell. Without a tick, price and profit keep their
// stored values; without a conversion, profit becomes 0.
TradePosition SimulatedBroker::Impl::position_view(const SimAccount& a, const TradePosition& p, Quotes& q) {
  TradePosition v = p;
  if (auto i = by_standard_name.find(p.symbol); i != by_standard_name.end()) {
    v.symbol = broker_name(i->second);
    if (const auto& tk = q.at(i->second)) {
      v.price_current = p.type == POSITION_TYPE_BUY ? tk->bid : tk->ask;
      v.profit = position_profit(p, v.price_current, a.currency, q).value_or(0.0);
    }
  }
  return v;
}

TradePosition SimulatedBroker::Impl::position_view(const SimAccount& a, const TradePosition& p, double t) {
  Quotes q = quotes(t);
  return position_view(a, p, q);
}

// Computes all figures from one set of quotes, so profit, equity and margin agree with each other.
// It does not advance the account: stops and swaps due by `t` show only after process has run.
AccountInfo SimulatedBroker::Impl::account_view(SimAccount& a, double t) {
  Quotes q = quotes(t);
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
  for (const TradePosition& p : a.positions) {
    const TradePosition v = position_view(a, p, q);
    floating += v.profit + v.swap;
  }
  // A margin that cannot be computed is shown as 0, unlike in deal, which refuses an order in that
  // case.
  const double margin = account_margin(a, q).value_or(0.0);
  info.profit = round_money(floating);
  info.equity = round_money(a.balance + floating);
  info.margin = margin;
  info.margin_free = round_money(info.equity - info.margin);
  // The level is a percentage with two decimals: equity 10000 on margin 300 gives 3333.33. A level
  // of 0 stands for an account without margin, not for one about to be stopped out.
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
  info.trade_calc_mode = s.calc_mode;
  info.trade_exemode = s.trade_exemode;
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
  info.currency_margin = s.currency_margin();
  info.margin_hedged = s.hedged_contract();
  info.margin_hedged_use_leg = false;
  info.description = s.description;
  info.path = (s.currency_base == "XAU" ? "Metals\\" : "Forex\\") + info.name;
  info.spread = s.spread_points;
  // The configured spread set above stays only when there is no tick; otherwise the actual one
  // replaces it.
  if (auto tk = tick(i, t)) {
    info.bid = tk->bid;
    info.ask = tk->ask;
    info.time = tk->time;
    // Needs rounding, not truncation: (1.10012 - 1.10000) / 0.00001 may come out just under 12.
    info.spread = static_cast<int>(std::lround((tk->ask - tk->bid) / s.point()));
    info.trade_tick_value = convert(s.point() * s.contract_size, s.currency_profit, account_ccy, t).value_or(0.0);
  }
  return info;
}

// ---------------------------------------------------------------------------
// Time passing: stops, swaps, stop-out

void SimulatedBroker::Impl::process(SimAccount& a, double t) {
  // An account without positions only has its clock moved, and an earlier or equal `t` does
  // nothing. max keeps processed_until from going back, which would replay prices and charge a
  // night twice.
  if (a.positions.empty() || !(t > a.processed_until)) {
    a.processed_until = std::max(a.processed_until, t);
    return;
  }
  // Nothing can happen to an account before its oldest open position, so
  // the catch-up never starts earlier than that.
  double oldest = t;
  for (const TradePosition& p : a.positions) oldest = std::min(oldest, static_cast<double>(p.time_msc) / 1000.0);
  double cursor = std::max(a.processed_until, oldest);
  while (cursor < t && !a.positions.empty()) {
    // The next midnight strictly after the cursor. A run that stopped exactly at midnight has
    // already charged that night, and the next run starts with the following one.
    const double midnight = (std::floor(cursor / 86400.0) + 1.0) * 86400.0;
    const double end = std::min(t, midnight);
    // Stops come before the swap, so a position closed before midnight is not charged. From
    // Tuesday 22:00 to Wednesday 03:00, the path runs to midnight, the swap is booked, and the
    // path goes on to 03:00.
    run_path(a, cursor, end);
    // The exact comparison is sound because `end` is a copy of one of the two values.
    if (end == midnight) rollover(a, midnight);
    cursor = end;
  }
  a.processed_until = t;
  Quotes q = quotes(t);
  // When `t` is itself midnight, the swap was booked after the last check in run_path, so the
  // level is tested once more.
  stop_out(a, q);
}

namespace {

// The open positions of an account summed up per symbol, so that equity and
// margin at a moment cost one quote per symbol rather than one per position.
struct Exposure {
  struct Symbol {
    // The sums let profit be read off in one step: buy_units * bid - buy_cost for buys and
    // sell_cost - sell_units * ask for sells. Volumes are kept apart by side because margin_units
    // needs both.
    std::size_t i = 0;
    double buy_units = 0.0, buy_cost = 0.0;    // contract units bought, and their opening value
    double sell_units = 0.0, sell_cost = 0.0;
    double buy_volume = 0.0, sell_volume = 0.0;
  };
  std::vector<Symbol> symbols;
  double fixed = 0.0;  // balance plus swaps
  std::size_t positions = 0;
};

}  // namespace

// Plays the account through one stretch of prices within a day. It first finds at most one stop
// hit per position, as if nothing else closed it, then walks all price times in order, applying
// hits and checking for a stop-out between them.
void SimulatedBroker::Impl::run_path(SimAccount& a, double from, double to) {
  struct Hit {
    double time;
    std::uint64_t ticket;
    double price;
    int reason;
  };
  // The price path of every symbol with an open position.
  std::vector<std::pair<std::size_t, std::vector<sim::PathPoint>>> paths;
  for (const TradePosition& p : a.positions) {
    const std::size_t i = by_standard_name.at(p.symbol);
    if (std::none_of(paths.begin(), paths.end(), [&](const auto& e) { return e.first == i; })) {
      paths.emplace_back(i, std::vector<sim::PathPoint>{});
      path(i, from, to, paths.back().second);
    }
  }
  auto points_of = [&](std::size_t i) -> const std::vector<sim::PathPoint>& {
    return std::find_if(paths.begin(), paths.end(), [&](const auto& e) { return e.first == i; })->second;
  };

  // Where each stop loss or take profit is first reached.
  std::vector<Hit> hits;
  for (const TradePosition& pos : a.positions) {
    if (!(pos.sl > 0.0 || pos.tp > 0.0)) continue;
    const TradePosition* p = &pos;
    const std::size_t i = by_standard_name.at(p->symbol);
    const int digits = specs[i].digits;
    const std::vector<sim::PathPoint>& pts = points_of(i);
    if (pts.size() < 2) continue;
    const bool buy = p->type == POSITION_TYPE_BUY;
    const double start = static_cast<double>(p->time_msc) / 1000.0;
    // A position is judged by the price it closes at, bid for a buy and ask for a sell.
    auto value = [&](const sim::PathPoint& q) { return buy ? q.bid : q.ask; };
    // Which stop (if any) the price stands at or beyond.
    auto beyond = [&](double v) -> int {
      // The stop loss is tested first and wins if both levels are met.
      if (p->sl > 0.0 && (buy ? v <= p->sl : v >= p->sl)) return DEAL_REASON_SL;
      if (p->tp > 0.0 && (buy ? v >= p->tp : v <= p->tp)) return DEAL_REASON_TP;
      return 0;
    };
    for (std::size_t k = 1; k < pts.size(); ++k) {
      const sim::PathPoint& q0 = pts[k - 1];
      const sim::PathPoint& q1 = pts[k];
      // Segments that end before the position was opened, or just as it was, cannot trigger its
      // stops.
      if (q1.time <= start) continue;
      const double v0 = value(q0), v1 = value(q1);
      // Over a jump the price never trades in between, and when the position opened inside the
      // segment, q0 is from before its time. Only the end point counts, and the fill is at that
      // price: a buy with its stop at 1.1000 and a jump from 1.1020 to 1.0980 closes at 1.0980.
      if (q1.jump || q0.time < start) {
        if (int reason = beyond(v1)) {
          hits.push_back({q1.time, p->ticket, sim::round_to_digits(v1, digits), reason});
          break;
        }
        continue;
      }
      // The segment already begins beyond the stop, so it closes there at the price found and not
      // at the level.
      if (int reason = beyond(v0)) {
        hits.push_back({q0.time, p->ticket, sim::round_to_digits(v0, digits), reason});
        break;
      }
      if (int reason = beyond(v1)) {
        const double level = reason == DEAL_REASON_SL ? p->sl : p->tp;
        // Price is taken as moving in a straight line, which gives the time of the crossing. From
        // 1.1000 at 100 s to 1.0980 at 110 s, a stop at 1.0990 has f = 0.5 and closes at 105 s, at
        // the level itself.
        const double f = v1 == v0 ? 1.0 : std::clamp((level - v0) / (v1 - v0), 0.0, 1.0);
        hits.push_back({q0.time + (q1.time - q0.time) * f, p->ticket, level, reason});
        break;
      }
    }
  }
  // Hits at the same instant keep the order of the positions, which keeps the order and deal
  // numbers reproducible.
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& x, const Hit& y) { return x.time < y.time; });
  auto apply = [&](const Hit& h) {
    // Hits carry tickets, not indices, because each closing removes an element and shifts those
    // after it.
    auto it = std::find_if(a.positions.begin(), a.positions.end(),
                           [&](const TradePosition& p) { return p.ticket == h.ticket; });
    if (it == a.positions.end()) return;  // stopped out before
    const std::size_t i = by_standard_name.at(it->symbol);
    // The text shows the level that was set, such as "[sl 1.09900]", even if a jump made the fill
    // price differ. It is built before close_volume, which erases the position.
    const std::string comment =
        fmt::format("[{} {:.{}f}]", h.reason == DEAL_REASON_SL ? "sl" : "tp", h.reason == DEAL_REASON_SL ? it->sl : it->tp,
                    specs[i].digits);
    close_volume(a, static_cast<std::size_t>(it - a.positions.begin()), it->volume, h.price, h.time, h.reason, comment,
                 it->magic, next_order++);
  };

  // The account is looked at for a stop-out at every point of the paths, in
  // time order, with the stops that fired before applied first.
  std::vector<double> instants{from, to};
  for (const auto& [i, pts] : paths)
    for (const sim::PathPoint& q : pts)
      if (q.time > from && q.time < to) instants.push_back(q.time);
  // Symbols may have points at the same time; sorting and removing duplicates leaves one check per
  // moment.
  std::sort(instants.begin(), instants.end());
  instants.erase(std::unique(instants.begin(), instants.end()), instants.end());

  Exposure ex;
  // Rebuilds the sums from the account. This must follow every closing, since balance, swaps and
  // volumes change with it, and may_stop_out reads only these sums.
  auto build = [&] {
    ex = Exposure{};
    ex.fixed = a.balance;
    ex.positions = a.positions.size();
    for (const TradePosition& p : a.positions) {
      const std::size_t i = by_standard_name.at(p.symbol);
      auto it = std::find_if(ex.symbols.begin(), ex.symbols.end(), [&](const auto& e) { return e.i == i; });
      if (it == ex.symbols.end()) {
        ex.symbols.push_back({});
        it = std::prev(ex.symbols.end());
        it->i = i;
      }
      const double units = p.volume * specs[i].contract_size;
      if (p.type == POSITION_TYPE_BUY) {
        it->buy_units += units;
        it->buy_cost += units * p.price_open;
        it->buy_volume += p.volume;
      } else {
        it->sell_units += units;
        it->sell_cost += units * p.price_open;
        it->sell_volume += p.volume;
      }
      ex.fixed += p.swap;
    }
  };
  // True when the margin level at `q` may be at or below the stop-out level.
  // Each figure of the account is rounded to the cent; the bound allows for
  // that rounding, and the exact figures decide.
  const double leverage = static_cast<double>(std::max<std::int64_t>(1, a.leverage));
  // A cheap filter in front of stop_out, which values each position again. It may answer true
  // needlessly but must not miss a case, so a missing quote or conversion also answers true.
  auto may_stop_out = [&](Quotes& q) {
    double equity = ex.fixed;
    double margin = 0.0;
    for (const Exposure::Symbol& e : ex.symbols) {
      const sim::SymbolSpec& sp = specs[e.i];
      const auto& tk = q.at(e.i);
      if (!tk) return true;
      auto profit = convert(e.buy_units * tk->bid - e.buy_cost + e.sell_cost - e.sell_units * tk->ask,
                            sp.currency_profit, a.currency, q);
      double amount = margin_units(sp, e.buy_volume, e.sell_volume) / leverage;
      if (sp.calc_mode == SYMBOL_CALC_MODE_CFDLEVERAGE) amount *= tk->bid;
      auto m = convert(amount, sp.currency_margin(), a.currency, q);
      if (!profit || !m) return true;
      equity += *profit;
      margin += *m;
    }
    // One cent for each position and symbol and two more. For one position on one symbol slack is
    // 0.04: with margin 100 and a stop-out level of 50, equity up to 50.06 is passed on to the
    // exact check.
    const double slack = 0.01 * static_cast<double>(ex.positions + ex.symbols.size() + 2);
    return margin + slack > 0.0 && equity - slack <= (margin + slack) * opt.stop_out_level / 100.0;
  };

  std::size_t next_hit = 0;
  build();
  for (double when : instants) {
    bool changed = false;
    // Stops reached up to and including this moment go first, so a position its stop has closed no
    // longer counts in the margin level.
    for (; next_hit < hits.size() && hits[next_hit].time <= when; ++next_hit, changed = true) apply(hits[next_hit]);
    if (a.positions.empty()) break;
    if (changed) build();
    Quotes q = quotes(when);
    if (!may_stop_out(q)) continue;
    const std::size_t before = a.positions.size();
    stop_out(a, q);
    if (a.positions.size() != before) build();
  }
  // If the loop ended because no position was left, the remaining tickets are not found and apply
  // does nothing.
  for (; next_hit < hits.size(); ++next_hit) apply(hits[next_hit]);
}

// Adds the night's swap to each open position. The money stays on the position, where it counts
// towards equity, and reaches the balance only when close_volume books it.
void SimulatedBroker::Impl::rollover(SimAccount& a, double midnight) {
  // Monday 0 .. Sunday 6 (1970-01-01 was a Thursday) of the day that ends here.
  const auto day = static_cast<std::int64_t>(std::floor(midnight / 86400.0)) - 1;
  // Day 0 gives 3, a Thursday. Adding 7 and taking the remainder again keeps the result in 0 to 6
  // for days before 1970, where % alone can be negative.
  const int weekday = static_cast<int>(((day + 3) % 7 + 7) % 7);
  // The nights of the five trading days are charged, Wednesday's three times
  // for the weekend: seven nights a week.
  if (weekday > 4) return;
  const double nights = weekday == 2 ? 3.0 : 1.0;
  Quotes q = quotes(midnight);
  for (TradePosition& p : a.positions) {
    const std::size_t i = by_standard_name.at(p.symbol);
    const sim::SymbolSpec& s = specs[i];
    const double points = p.type == POSITION_TYPE_BUY ? s.swap_long : s.swap_short;
    // The rate is in points per lot and night: -7 points at 0.00001, contract 100000, 0.5 lots and
    // three nights make -10.50 in the profit currency. Without a conversion the swap stays as it
    // was.
    auto money = convert(points * s.point() * s.contract_size * p.volume * nights, s.currency_profit, a.currency, q);
    if (money) p.swap = round_money(p.swap + *money);
  }
  touch(a);
}

// Closes whole positions one at a time, the largest loss first, until the margin level is above
// the stop-out level. Everything is recomputed after each closing, since balance and hedging
// change. Each round removes a position, so the loop ends.
void SimulatedBroker::Impl::stop_out(SimAccount& a, Quotes& q) {
  while (!a.positions.empty()) {
    double equity = a.balance;
    std::size_t worst = 0;
    double worst_profit = 0.0;
    for (std::size_t k = 0; k < a.positions.size(); ++k) {
      const TradePosition v = position_view(a, a.positions[k], q);
      equity += v.profit + v.swap;
      // Swap is left out of the choice, though it counts in equity. The strict comparison keeps
      // the earlier of two equal positions.
      if (k == 0 || v.profit < worst_profit) {
        worst = k;
        worst_profit = v.profit;
      }
    }
    const auto margin = account_margin(a, q);
    // No margin, or one that cannot be computed, means there is no level to judge, and nothing is
    // closed.
    if (!margin || !(*margin > 0.0)) return;
    const double level = round_money(equity) / *margin * 100.0;
    // A level exactly equal to the limit still stops the account out.
    if (level > opt.stop_out_level) return;
    const TradePosition v = position_view(a, a.positions[worst], q);
    close_volume(a, worst, v.volume, v.price_current, q.t, DEAL_REASON_SO, fmt::format("[so {:.2f}%]", level), v.magic,
                 next_order++);
  }
}

// Books a full or partial closing: it writes the deal, moves profit, swap and commission into the
// balance, and then removes or shrinks the position. It checks nothing about market or stops; that
// is the caller's part. A full closing erases the element, so pointers and indices into positions
// are stale afterwards.
void SimulatedBroker::Impl::close_volume(SimAccount& a, std::size_t pos, double volume, double price, double t,
                                         int reason, const std::string& comment, std::int64_t magic,
                                         std::uint64_t order) {
  TradePosition& p = a.positions[pos];
  const std::size_t i = by_standard_name.at(p.symbol);
  // The tolerance makes a volume short by binary residue count as a full closing, instead of
  // leaving a position of nearly nothing.
  const bool whole = volume >= p.volume - 1e-9;
  // A copy with only the closed volume, so that position_profit computes the profit of that part.
  TradePosition part = p;
  part.volume = whole ? p.volume : volume;

  TradeDeal d;
  d.ticket = next_deal++;
  d.order = order;
  d.time_msc = to_msc(t);
  d.time = d.time_msc / 1000;
  // A buy position is closed by selling, so the deal has the opposite direction.
  d.type = p.type == POSITION_TYPE_BUY ? DEAL_TYPE_SELL : DEAL_TYPE_BUY;
  d.entry = DEAL_ENTRY_OUT;
  d.magic = magic;
  d.position_id = p.identifier;
  d.reason = reason;
  d.volume = part.volume;
  d.price = price;
  d.commission = -round_money(opt.commission_per_lot * part.volume);
  // A partial closing takes its share of the swap: with -6.00 on 0.3 lots, closing 0.1 books
  // -2.00.
  d.swap = whole ? p.swap : round_money(p.swap * part.volume / p.volume);
  d.profit = position_profit(part, price, a.currency, t).value_or(0.0);
  d.symbol = p.symbol;
  d.comment = truncate_comment(comment);
  a.deals.push_back(d);
  a.balance = round_money(a.balance + d.profit + d.swap + d.commission);

  if (whole) {
    a.positions.erase(a.positions.begin() + static_cast<std::ptrdiff_t>(pos));
  } else {
    // The rest is found by subtraction, not by a second proportion, so the booked shares and the
    // remainder add up to the cent. Ticket, opening price and stops stay unchanged.
    p.swap = round_money(p.swap - d.swap);
    p.volume = normalize_volume(p.volume - part.volume, specs[i]);
    p.time_update_msc = d.time_msc;
    p.time_update = d.time;
  }
  touch(a);
}

// Keeps the time of the first change since the flag was last clear, while `changes` counts each
// one. The steady clock is used because adjusting the system time does not affect it.
void SimulatedBroker::Impl::mark_dirty() {
  if (!dirty) dirty_since = std::chrono::steady_clock::now();
  dirty = true;
  ++changes;
}

// ---------------------------------------------------------------------------
// Orders

OrderSendResult SimulatedBroker::Impl::order_send(SimAccount& a, const TradeRequest& r, double t) {
  OrderSendResult res;
  res.request = r;
  // Refused requests use up an id as well.
  res.request_id = next_request++;
  auto refuse = [&](int code) {
    res.retcode = code;
    res.comment = retcode_description(code);
    return res;
  };
  {
    // The lock covers only the simulated faults and is released before the order is executed. A
    // lost connection is answered first and does not use up one of the counted refusals.
    std::lock_guard lk(fault_mutex);
    if (!server_connected) return refuse(TRADE_RETCODE_CONNECTION);
    if (refuse_count > 0) {
      --refuse_count;
      // Called for its effect on `res`; the configured text then replaces the standard
      // description.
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

// Executes a market deal: a nonzero r.position closes that position, wholly or in part, and zero
// opens a new one. All checks come before the first change, so a refused request leaves the
// account untouched. `res` arrives with the request and its id filled in.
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
    // Points into a.positions and holds only until that vector changes, which on this path happens
    // in close_volume.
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
  // Set before the checks that follow, so their refusals also report the current prices.
  if (tk) {
    res.bid = tk->bid;
    res.ask = tk->ask;
  }
  if (r.type != ORDER_TYPE_BUY && r.type != ORDER_TYPE_SELL) return refuse(TRADE_RETCODE_INVALID_ORDER);
  // The requested price is only checked for being a price; execution always takes the current bid
  // or ask.
  if (!std::isfinite(r.price) || r.price < 0.0) return refuse(TRADE_RETCODE_INVALID_PRICE);
  if (!tk || !sim::market_open_at(t)) return refuse(TRADE_RETCODE_MARKET_CLOSED);

  const bool closing = r.position != 0;
  if (s.trade_mode == SYMBOL_TRADE_MODE_DISABLED) return refuse(TRADE_RETCODE_TRADE_DISABLED);
  // Close-only and one-sided modes restrict new positions, so that existing ones can still be
  // closed.
  if (!closing) {
    if (s.trade_mode == SYMBOL_TRADE_MODE_CLOSEONLY) return refuse(TRADE_RETCODE_CLOSE_ONLY);
    if (s.trade_mode == SYMBOL_TRADE_MODE_LONGONLY && r.type == ORDER_TYPE_SELL) return refuse(TRADE_RETCODE_LONG_ONLY);
    if (s.trade_mode == SYMBOL_TRADE_MODE_SHORTONLY && r.type == ORDER_TYPE_BUY) return refuse(TRADE_RETCODE_SHORT_ONLY);
  }
  if (!volume_valid(r.volume, s)) return refuse(TRADE_RETCODE_INVALID_VOLUME);
  if (!filling_allowed(s, r.type_filling)) return refuse(TRADE_RETCODE_INVALID_FILL);

  const double volume = normalize_volume(r.volume, s);
  const double price = r.type == ORDER_TYPE_BUY ? tk->ask : tk->bid;

  if (closing) {
    if (!target) return refuse(TRADE_RETCODE_POSITION_CLOSED);
    // Guards against a request that names a position together with another symbol.
    if (target->symbol != s.name) return refuse(TRADE_RETCODE_INVALID);
    const int closing_type = target->type == POSITION_TYPE_BUY ? ORDER_TYPE_SELL : ORDER_TYPE_BUY;
    if (r.type != closing_type) return refuse(TRADE_RETCODE_INVALID);
    if (volume > target->volume + 1e-9) return refuse(TRADE_RETCODE_INVALID_CLOSE_VOLUME);
    const std::uint64_t order = next_order++;
    // close_volume takes its deal number from the same counter, so the value read here is the
    // ticket it will use.
    const std::uint64_t deal_ticket = next_deal;
    const int reason = r.magic != 0 ? DEAL_REASON_EXPERT : DEAL_REASON_CLIENT;
    // `target` must not be read after this call, since a full closing erases the element it points
    // to.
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
  const auto sl = kept_stop(r.sl, s.digits);
  const auto tp = kept_stop(r.tp, s.digits);
  if (!sl || !tp || !stops_valid(ptype, tk->bid, tk->ask, *sl, *tp, s.stops_level, s.point()))
    return refuse(TRADE_RETCODE_INVALID_STOPS);
  if (static_cast<int>(a.positions.size()) >= opt.max_positions) return refuse(TRADE_RETCODE_LIMIT_POSITIONS);

  // account_margin needs only type, volume and symbol, so the rest is filled in once the order is
  // accepted.
  TradePosition p;
  p.type = ptype;
  p.volume = volume;
  p.symbol = s.name;
  // Margin and profit of the position must be expressible in the account's
  // currency; without a quote to convert them the order cannot be priced.
  Quotes q = quotes(t);
  const auto margin_now = account_margin(a, q);
  const auto margin_after = account_margin(a, q, &p);
  if (!margin_now || !margin_after || !conversion_path(s.currency_profit, a.currency))
    return refuse(TRADE_RETCODE_PRICE_OFF);
  // A hedging order can lower the margin; only an increase needs free margin.
  const AccountInfo info = account_view(a, t);
  // Selling 1 lot against an open buy of 1 lot, with contract 100000 and hedged contract 50000,
  // keeps 100000 units before and after: the increase is 0, and the order passes whatever margin
  // is free.
  const double increase = *margin_after - *margin_now;
  if (increase > 0.0 && increase > info.margin_free + 1e-9) return refuse(TRADE_RETCODE_NO_MONEY);

  const std::uint64_t order = next_order++;
  // The order number doubles as ticket and identifier; closing deals refer back to it through
  // position_id.
  p.ticket = order;
  p.identifier = order;
  p.time_msc = to_msc(t);
  p.time = p.time_msc / 1000;
  p.time_update = p.time;
  p.time_update_msc = p.time_msc;
  p.magic = r.magic;
  p.reason = r.magic != 0 ? POSITION_REASON_EXPERT : POSITION_REASON_CLIENT;
  p.price_open = price;
  p.sl = *sl;
  p.tp = *tp;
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
  // Commission is taken at opening and, in close_volume, again at closing, each time for the
  // volume dealt.
  a.balance = round_money(a.balance + d.commission);
  // Opening a position also selects its symbol, which symbol_view then reports as visible.
  selected[i] = true;
  touch(a);

  res.retcode = TRADE_RETCODE_DONE;
  res.comment = retcode_description(TRADE_RETCODE_DONE);
  res.order = order;
  res.deal = d.ticket;
  res.volume = volume;
  res.price = price;
  return res;
}

// Replaces both stops of a position at once. A request that means to change one must repeat the
// other, because 0 removes it.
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
  // The symbol is optional, but if given it must be the position's own, under the broker's name.
  if (!r.symbol.empty() && find_broker(r.symbol) != std::optional<std::size_t>(i)) return refuse(TRADE_RETCODE_INVALID);
  const sim::SymbolSpec& s = specs[i];
  const auto tk = tick(i, t);
  if (tk) {
    res.bid = tk->bid;
    res.ask = tk->ask;
  }
  if (!tk || !sim::market_open_at(t)) return refuse(TRADE_RETCODE_MARKET_CLOSED);
  if (s.trade_mode == SYMBOL_TRADE_MODE_DISABLED) return refuse(TRADE_RETCODE_TRADE_DISABLED);
  const auto sl = kept_stop(r.sl, s.digits);
  const auto tp = kept_stop(r.tp, s.digits);
  if (!sl || !tp || !stops_valid(it->type, tk->bid, tk->ask, *sl, *tp, s.stops_level, s.point()))
    return refuse(TRADE_RETCODE_INVALID_STOPS);
  // Exact comparison works because stored and requested values went through the same rounding: at
  // 5 digits, 1.099001 equals a stored 1.09900.
  if (*sl == it->sl && *tp == it->tp) return refuse(TRADE_RETCODE_NO_CHANGES);
  it->sl = *sl;
  it->tp = *tp;
  it->time_update_msc = to_msc(t);
  it->time_update = it->time_update_msc / 1000;
  touch(a);
  res.retcode = TRADE_RETCODE_DONE;
  res.comment = retcode_description(TRADE_RETCODE_DONE);
  return res;
}

}  // namespace corvantis::mt5

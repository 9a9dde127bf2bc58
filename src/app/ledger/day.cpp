#include "app/ledger/day.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>

#include "app/common/logging.h"
#include "app/common/paths.h"
#include "app/ledger/books.h"

namespace corvantis::ledger {

namespace {

std::shared_ptr<spdlog::logger> logger() { return common::get_logger("app.ledger.day"); }

// Balances are whole cents: anything below half a cent is nothing.
constexpr double kNothing = 0.005;
constexpr double kVolumeTolerance = 1e-8;

// How long after midnight the account's own equity still stands for the
// equity at the day's start: the engine's pass at the roll reads it within
// this time, and prices hardly move in it.
constexpr auto kRollReading = std::chrono::seconds(5);


std::int64_t whole_seconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

TimePoint position_time(const mt5::TradePosition& p) {
  if (p.time_msc != 0 && p.time_msc / 1000 == p.time) return TimePoint(std::chrono::milliseconds(p.time_msc));
  return TimePoint(std::chrono::seconds(p.time));
}

std::uint64_t position_id(const mt5::TradePosition& p) { return p.identifier != 0 ? p.identifier : p.ticket; }

struct Quote {
  double bid = 0.0;
  double ask = 0.0;
};

// Prices, symbols and conversions at one past minute, each read once.
class PricesAt {
 public:
  PricesAt(mt5::Terminal& terminal, TimePoint at, TimePoint now) : terminal_(terminal), at_(whole_seconds(at)) {
    // Enough M1 bars to reach back past `at`: there is at most one a minute.
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(now - at).count();
    bars_ = static_cast<int>(std::clamp<std::int64_t>(minutes + 2, 2, 100000));
  }

  std::optional<mt5::SymbolInfo> symbol(const std::string& name) {
    if (auto it = infos_.find(name); it != infos_.end()) return it->second;
    return infos_[name] = terminal_.symbol_info(name);
  }

  // The bid and ask at the minute: the opening of its M1 bar, or the close
  // of the last bar before it when the market was shut then. A bar's spread
  // gives the ask.
  std::optional<Quote> quote(const mt5::SymbolInfo& s) {
    if (auto it = quotes_.find(s.name); it != quotes_.end()) return it->second;
    std::optional<Quote> q;
    auto bars = terminal_.copy_rates_from_pos(s.name, mt5::TIMEFRAME_M1, 0, bars_);
    // A pair outside Market Watch (one only used to convert) may need adding.
    if ((!bars || bars->empty()) && terminal_.symbol_select(s.name, true))
      bars = terminal_.copy_rates_from_pos(s.name, mt5::TIMEFRAME_M1, 0, bars_);
    if (bars) {
      const mt5::Rate* last_before = nullptr;
      const mt5::Rate* at = nullptr;
      for (const auto& r : *bars) {
        if (r.time == at_) at = &r;
        if (r.time < at_ && (!last_before || r.time > last_before->time)) last_before = &r;
      }
      // A history that does not reach back before the minute cannot tell
      // the price in a gap.
      if (at || last_before) {
        const mt5::Rate& r = at ? *at : *last_before;
        const double bid = at ? r.open : r.close;
        q = Quote{bid, round_price(bid + r.spread * s.point, s.digits)};
      }
    }
    return quotes_[s.name] = q;
  }

  // `amount` of `from` in `to` at the minute, worked out as the broker
  // does: multiplied by the bid of a pair FROM/TO or divided by the bid of
  // TO/FROM, through the dollar when the terminal lists neither.
  std::optional<double> convert(double amount, const std::string& from, const std::string& to,
                                const mt5::SymbolInfo& traded) {
    if (from == to) return amount;
    const auto steps = path(from, to);
    if (steps.empty()) {
      // No pair to go through: at the rate the symbol's tick value holds now.
      if (traded.currency_profit != from || !(traded.trade_tick_value > 0) || !(traded.trade_tick_size > 0) ||
          !(traded.trade_contract_size > 0))
        return std::nullopt;
      return amount * (traded.trade_tick_value / traded.trade_tick_size / traded.trade_contract_size);
    }
    for (const auto& [info, divide] : steps) {
      const auto q = quote(info);
      if (!q || !(q->bid > 0)) return std::nullopt;
      amount = divide ? amount / q->bid : amount * q->bid;
    }
    return amount;
  }

 private:
  using Step = std::pair<mt5::SymbolInfo, bool>;  // (pair, divide by its bid)

  std::optional<Step> pair_of(const std::string& from, const std::string& to) {
    if (!symbols_) symbols_ = terminal_.symbols_get().value_or(std::vector<mt5::SymbolInfo>{});
    for (const auto& s : *symbols_)
      if (s.currency_base == from && s.currency_profit == to) return Step{s, false};
    for (const auto& s : *symbols_)
      if (s.currency_base == to && s.currency_profit == from) return Step{s, true};
    return std::nullopt;
  }

  std::vector<Step> path(const std::string& from, const std::string& to) {
    if (auto s = pair_of(from, to)) return {*s};
    if (from != "USD" && to != "USD") {
      auto a = pair_of(from, "USD");
      auto b = pair_of("USD", to);
      if (a && b) return {*a, *b};
    }
    return {};
  }

  mt5::Terminal& terminal_;
  std::int64_t at_;
  int bars_;
  std::map<std::string, std::optional<mt5::SymbolInfo>> infos_;
  std::map<std::string, std::optional<Quote>> quotes_;
  std::optional<std::vector<mt5::SymbolInfo>> symbols_;
};

// A position as it stood at the day's start.
struct HeldThen {
  std::string symbol;
  bool buy = true;
  double volume = 0.0;
  double price_open = 0.0;
  double swap = 0.0;
};

// The positions open at `day_start`, from the positions open now and the
// deals since then (`deals`); nothing when the deals of a position closed
// since cannot be read.
std::optional<std::vector<HeldThen>> held_at(mt5::Terminal& terminal, const std::vector<mt5::TradePosition>& open,
                                            const std::vector<mt5::TradeDeal>& deals, TimePoint day_start) {
  struct Since {
    double in = 0.0, out = 0.0, out_swap = 0.0;
    bool opened = false;  // an opening deal since the day's start
  };
  std::map<std::uint64_t, Since> since;
  for (const auto& d : deals) {
    if (!is_trade_deal(d) || deal_time(d) < day_start) continue;
    Since& s = since[d.position_id];
    if (is_closing(d)) {
      s.out += d.volume;
      s.out_swap += d.swap;  // the swap it carried at the day's start goes out with it
    } else {
      s.in += d.volume;
      s.opened = true;
    }
  }

  std::vector<HeldThen> out;
  std::set<std::uint64_t> open_ids;
  for (const auto& p : open) {
    const std::uint64_t id = position_id(p);
    open_ids.insert(id);
    if (position_time(p) >= day_start) continue;
    const Since s = since.count(id) ? since.at(id) : Since{};
    HeldThen h{p.symbol, p.type == mt5::POSITION_TYPE_BUY, p.volume - s.in + s.out, p.price_open, p.swap + s.out_swap};
    if (h.volume > kVolumeTolerance) out.push_back(std::move(h));
  }
  for (const auto& [id, s] : since) {
    // Closed since the day began; one opened since then was not held at its start.
    if (open_ids.count(id) || s.opened || s.out <= 0) continue;
    mt5::DealFilter f;
    f.position = id;
    const auto all = terminal.history_deals_get(f);
    if (!all) return std::nullopt;
    HeldThen h;
    double in_value = 0.0, in_volume = 0.0, out_volume = 0.0;
    const mt5::TradeDeal* first_in = nullptr;
    for (const auto& d : *all) {
      if (d.position_id != id || !is_trade_deal(d) || deal_time(d) >= day_start) continue;
      if (is_closing(d)) {
        out_volume += d.volume;
      } else {
        if (!first_in || deal_time(d) < deal_time(*first_in)) first_in = &d;
        in_volume += d.volume;
        in_value += d.volume * d.price;
      }
    }
    if (!first_in || in_volume <= 0) continue;  // its opening is not in the history: nothing to price
    h.symbol = first_in->symbol;
    h.buy = first_in->type == mt5::DEAL_TYPE_BUY;
    h.volume = in_volume - out_volume;
    h.price_open = in_volume == first_in->volume ? first_in->price : in_value / in_volume;
    h.swap = s.out_swap;
    if (h.volume > kVolumeTolerance) out.push_back(std::move(h));
  }
  return out;
}

double balance_at(const mt5::AccountInfo& account, const std::vector<mt5::TradeDeal>& deals, TimePoint t) {
  double since = 0.0;
  for (const auto& d : deals)
    if (deal_time(d) >= t) since += deal_money(d).dollars();
  return account.balance - since;
}

// What the account held at the day's start, with its record and deals of
// one moment.
struct Holdings {
  mt5::AccountInfo account;
  std::vector<mt5::TradeDeal> deals;  // since the day's start
  std::vector<HeldThen> held;
};

// Read under the connection's lock, so that all of it is of one account;
// the positions are read again when one opened or closed in between.
std::optional<Holdings> read_holdings(mt5::Terminal& terminal, TimePoint day_start, TimePoint to) {
  auto same = [](const std::vector<mt5::TradePosition>& a, const std::vector<mt5::TradePosition>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (a[i].ticket != b[i].ticket || a[i].volume != b[i].volume) return false;
    return true;
  };
  std::lock_guard session(terminal.session_mutex());
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto before = terminal.positions_get();
    AccountDeals books = read_account_deals(terminal, day_start, to);
    const auto after = terminal.positions_get();
    if (!before || !after || !books.account || !books.deals) return std::nullopt;
    if (!same(*before, *after)) continue;
    auto held = held_at(terminal, *after, *books.deals, day_start);
    if (!held) return std::nullopt;
    return Holdings{*books.account, std::move(*books.deals), std::move(*held)};
  }
  return std::nullopt;
}

std::optional<double> equity_at(mt5::Terminal& terminal, const Holdings& h, TimePoint day_start, TimePoint now) {
  PricesAt prices(terminal, day_start, now);
  double floating = 0.0;
  for (const auto& p : h.held) {
    const auto s = prices.symbol(p.symbol);
    if (!s) {
      logger()->warn("Day's start: {} not known to the terminal; the equity then cannot be told", p.symbol);
      return std::nullopt;
    }
    const auto q = prices.quote(*s);
    if (!q) {
      logger()->warn("Day's start: no M1 price of {} at {}", p.symbol, common::iso_utc(day_start));
      return std::nullopt;
    }
    const double diff = p.buy ? q->bid - p.price_open : p.price_open - q->ask;
    const auto money =
        prices.convert(diff * p.volume * s->trade_contract_size, s->currency_profit, h.account.currency, *s);
    if (!money) {
      logger()->warn("Day's start: no rate from {} to {} at {}", s->currency_profit, h.account.currency,
                     common::iso_utc(day_start));
      return std::nullopt;
    }
    floating += cents(*money) + p.swap;
  }
  return cents(balance_at(h.account, h.deals, day_start) + floating);
}

// ---------------------------------------------------------------------------
// The record of the day's start

struct DayStartRecord {
  std::string day;
  double balance = 0.0;
  double equity = 0.0;
};

std::string account_key(const mt5::AccountInfo& a) { return std::to_string(a.login); }

std::optional<DayStartRecord> load_record(const mt5::AccountInfo& account, const std::string& day) {
  try {
    const auto path = day_start_equity_path();
    common::JsonLoadResult loaded;
    {
      std::lock_guard lock(common::file_mutex(path));
      loaded = common::load_json_file(path);
    }
    if (!loaded.ok() || !loaded.doc.is_object()) return std::nullopt;
    const auto it = loaded.doc.find(account_key(account));
    if (it == loaded.doc.end() || !it->is_object()) return std::nullopt;
    const auto& r = *it;
    if (r.value("server", std::string()) != account.server || r.value("day", std::string()) != day) return std::nullopt;
    if (!r.contains("balance") || !r["balance"].is_number() || !r.contains("equity") || !r["equity"].is_number())
      return std::nullopt;
    return DayStartRecord{day, r["balance"].get<double>(), r["equity"].get<double>()};
  } catch (const std::exception& e) {
    logger()->warn("Equity at the day's start of account {} not read: {}", account.login, e.what());
    return std::nullopt;
  }
}

void save_record(const mt5::AccountInfo& account, const DayStartRecord& r, const char* how) {
  try {
    common::update_json_file(day_start_equity_path(), [&](common::OrderedJson& doc) {
      if (!doc.is_object()) doc = common::OrderedJson::object();
      common::OrderedJson entry = common::OrderedJson::object();
      entry["server"] = account.server;
      entry["day"] = r.day;
      entry["balance"] = r.balance;
      entry["equity"] = r.equity;
      entry["read"] = how;
      doc[account_key(account)] = entry;
      return true;
    });
  } catch (const std::exception& e) {
    logger()->warn("Equity at the day's start of account {} not saved: {}", account.login, e.what());
  }
}

}  // namespace

TimePoint trading_day_start(TimePoint now) {
  common::DateTime d = common::to_utc(now);
  d.hour = d.minute = d.second = d.microsecond = 0;
  return common::from_utc(d);
}

double cash_moved_since(const std::vector<mt5::TradeDeal>& deals, TimePoint from) {
  double moved = 0.0;
  for (const auto& d : deals)
    if (!is_trade_deal(d) && deal_time(d) >= from) moved += deal_money(d).dollars();
  return moved;
}

double day_pl(const std::vector<mt5::TradeDeal>& deals, TimePoint day_start, double equity,
              double day_start_equity) {
  return equity - day_start_equity - cash_moved_since(deals, day_start);
}

std::filesystem::path day_start_equity_path() { return common::user_subdir("logs") / "day_start_equity.json"; }

std::optional<double> work_out_day_start_equity(mt5::Terminal& terminal, TimePoint day_start, TimePoint now) {
  const auto h = read_holdings(terminal, day_start, now + std::chrono::hours(24));
  if (!h) return std::nullopt;
  return equity_at(terminal, *h, day_start, now);
}

std::optional<DayFigures> read_day(mt5::Terminal& terminal, TimePoint now) {
  const TimePoint start = trading_day_start(now);
  const TimePoint to = now + std::chrono::hours(24);
  AccountDeals s = read_account_deals(terminal, start, to);
  if (!s.deals || !s.account) return std::nullopt;
  const std::string day = common::iso_date(common::to_utc(start));

  DayFigures f;
  f.cash_moved = cash_moved_since(*s.deals, start);
  // A record fits when the deals still give the balance it was made on: one
  // of another account of the same number, or from before a deal the
  // terminal had not shown yet, is made again.
  const double balance = balance_at(*s.account, *s.deals, start);
  const auto recorded = load_record(*s.account, day);
  if (recorded && std::fabs(recorded->balance - balance) < kNothing) {
    f.start_equity = recorded->equity;
  } else if (now - start <= kRollReading) {
    f.start_equity = cents(s.account->equity - f.cash_moved);
    save_record(*s.account, {day, balance, f.start_equity}, "at the roll");
  } else {
    const auto h = read_holdings(terminal, start, to);
    if (!h || h->account.login != s.account->login) return std::nullopt;
    const auto equity = equity_at(terminal, *h, start, now);
    if (!equity) return std::nullopt;
    s.account = h->account;
    f.cash_moved = cash_moved_since(h->deals, start);
    f.start_equity = *equity;
    save_record(h->account, {day, balance_at(h->account, h->deals, start), f.start_equity}, "from the prices");
    logger()->info("Equity of account {} at the start of {} worked out from the prices then: {:.2f}",
                   h->account.login, day, f.start_equity);
  }
  f.pl = s.account->equity - f.start_equity - f.cash_moved;
  return f;
}

std::optional<double> read_day_pl(mt5::Terminal& terminal, TimePoint now) {
  const auto f = read_day(terminal, now);
  if (!f) return std::nullopt;
  return f->pl;
}

}  // namespace corvantis::ledger

#include "app/ledger/day.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include <sys/stat.h>

#include "app/common/json_file.h"
#include "app/common/logging.h"
#include "app/common/money.h"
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
    // A position whose close the day's deals show but whose own read shows
    // nothing of it: that read cannot be believed.
    if (!all || all->empty()) return std::nullopt;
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
  return balance_before(account.balance, deals, t).dollars();
}

// What the trades since `from` cost the account beside their prices:
// commissions and fees, which leave the equity when charged (a close's profit
// and swap were in the equity already, floating).
common::Money costs_since(const std::vector<mt5::TradeDeal>& deals, TimePoint from) {
  common::Money costs;
  for (const auto& d : deals)
    if (is_trade_deal(d) && deal_time(d) >= from)
      costs += common::Money::from_dollars(d.commission) + common::Money::from_dollars(d.fee);  // as deal_money
  return costs;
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

// The records file as last read or written. Every pass of every account
// asks for its record; the disk is read again only when the file is another
// (replaced, grown, shrunk or touched since).
class RecordFile {
 public:
  static RecordFile& instance() {
    static RecordFile file;
    return file;
  }

  // The account's entry, or null.
  common::OrderedJson entry(const std::filesystem::path& path, const std::string& key) {
    std::lock_guard hold(mutex_);
    Kept& kept = kept_[path];
    const auto now = stamp_of(path);
    if (!kept.read || !(now == kept.stamp)) {
      common::JsonLoadResult loaded;
      {
        std::lock_guard lock(common::file_mutex(path));
        // Taken before the read: a change while reading is seen next time.
        kept.stamp = stamp_of(path);
        loaded = common::load_json_file(path);
      }
      kept.doc = loaded.ok() ? std::move(loaded.doc) : common::OrderedJson();
      kept.read = true;
    }
    if (!kept.doc.is_object()) return nullptr;
    const auto it = kept.doc.find(key);
    return it == kept.doc.end() ? common::OrderedJson() : *it;
  }

  // Writes `entry` as the account's into the file at `path` (the same file
  // as `kept_as`, its folders made sure of) and keeps the file as written.
  void save(const std::filesystem::path& kept_as, const std::filesystem::path& path, const std::string& key,
            const common::OrderedJson& entry) {
    std::lock_guard hold(mutex_);
    common::OrderedJson written;
    const bool changed = common::update_json_file(path, [&](common::OrderedJson& doc) {
      if (!doc.is_object()) doc = common::OrderedJson::object();
      doc[key] = entry;
      written = doc;
      return true;
    });
    Kept& kept = kept_[kept_as];
    kept.read = false;
    if (!changed) return;
    kept.stamp = stamp_of(path);
    kept.doc = std::move(written);
    kept.read = true;
  }

 private:
  // What tells one state of the file from another: a write replaces it (a
  // new inode), an edit in place changes its size or its times.
  struct Stamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0, changed_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  static Stamp stamp_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
    return {true, st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
  }
  struct Kept {
    bool read = false;
    Stamp stamp;
    common::OrderedJson doc;
  };
  std::mutex mutex_;
  std::map<std::filesystem::path, Kept> kept_;
};

// The records file's path as read on every pass: without the look at its
// folders that making it takes (day_start_equity_path, on a write).
std::filesystem::path record_path() { return common::home_dir() / ".corvantis" / "logs" / "day_start_equity.json"; }

std::optional<DayStartRecord> load_record(const mt5::AccountInfo& account, const std::string& day) {
  try {
    const auto r = RecordFile::instance().entry(record_path(), account_key(account));
    if (!r.is_object()) return std::nullopt;
    if (r.value("server", std::string()) != account.server || r.value("day", std::string()) != day) return std::nullopt;
    // A figure that is no finite number is no record: NaN would stand for
    // the day's P/L all day and hide every loss.
    auto finite = [&](const char* key) { return r.contains(key) && r[key].is_number() && std::isfinite(r[key].get<double>()); };
    if (!finite("balance") || !finite("equity")) return std::nullopt;
    return DayStartRecord{day, r["balance"].get<double>(), r["equity"].get<double>()};
  } catch (const std::exception& e) {
    logger()->warn("Equity at the day's start of account {} not read: {}", account.login, e.what());
    return std::nullopt;
  }
}

void save_record(const mt5::AccountInfo& account, const DayStartRecord& r, const char* how) {
  try {
    common::OrderedJson entry = common::OrderedJson::object();
    entry["server"] = account.server;
    entry["day"] = r.day;
    entry["balance"] = r.balance;
    entry["equity"] = r.equity;
    entry["read"] = how;
    RecordFile::instance().save(record_path(), day_start_equity_path(), account_key(account), entry);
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
  common::Money moved;
  for (const auto& d : deals)
    if (!is_trade_deal(d) && deal_time(d) >= from) moved += deal_money(d);
  return moved.dollars();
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

std::optional<DayFigures> read_day(mt5::Terminal& terminal, TimePoint now, bool history_believed) {
  const TimePoint start = trading_day_start(now);
  const TimePoint to = now + std::chrono::hours(24);
  AccountDeals s = read_account_deals(terminal, start, to);
  if (!s.deals || !s.account) return std::nullopt;
  const std::string day = common::iso_date(common::to_utc(start));

  DayFigures f;
  f.day = day;
  f.cash_moved = cash_moved_since(*s.deals, start);
  // A record fits when the deals still give the balance it was made on: one
  // of another account of the same number, or from before a deal the
  // terminal had not shown yet, is made again.
  const double balance = balance_at(*s.account, *s.deals, start);
  const auto recorded = load_record(*s.account, day);
  if (recorded && std::fabs(recorded->balance - balance) < kNothing) {
    f.start_equity = recorded->equity;
  } else if (!history_believed || (recorded && s.deals->empty())) {
    // A start from this read would stand for the day: a history that trails
    // (its deals short of what moved the balance) would put the day's start
    // where the balance is now. An empty one against the record of the day
    // is the read in doubt, not the record.
    return std::nullopt;
  } else if (now - start <= kRollReading) {
    // The account's equity less what moved since midnight: the money paid
    // in or out and the costs of the deals since (a stop filled at 00:00:00
    // is the new day's, as the prices' rule below counts it).
    f.start_equity =
        (common::Money::from_dollars(s.account->equity) - common::Money::from_dollars(f.cash_moved) -
         costs_since(*s.deals, start))
            .dollars();
    save_record(*s.account, {day, balance, f.start_equity}, "at the roll");
  } else {
    const auto h = read_holdings(terminal, start, to);
    if (!h || h->account.login != s.account->login) return std::nullopt;
    // Two reads that give the day another start balance: one of them is
    // short of a deal, and nothing is worked out from either.
    if (std::fabs(balance_at(h->account, h->deals, start) - balance) >= kNothing) return std::nullopt;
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

std::optional<double> day_pl_base(const DayFigures& f) {
  const double base = f.start_equity > 0 ? f.start_equity : f.start_equity + f.cash_moved;
  if (!(base > 0) || !std::isfinite(base)) return std::nullopt;
  return base;
}

std::optional<double> day_pl_percent(const DayFigures& f) {
  const auto base = day_pl_base(f);
  if (!base || !std::isfinite(f.pl)) return std::nullopt;
  return f.pl / *base * 100.0;
}

std::optional<double> recorded_day_start_balance(const mt5::AccountInfo& account, const std::string& day) {
  const auto r = load_record(account, day);
  return r ? std::optional(r->balance) : std::nullopt;
}

std::optional<double> read_day_pl(mt5::Terminal& terminal, TimePoint now, bool history_believed) {
  const auto f = read_day(terminal, now, history_believed);
  if (!f) return std::nullopt;
  return f->pl;
}

}  // namespace corvantis::ledger

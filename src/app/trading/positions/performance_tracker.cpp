/*
 * Keeps closed trades in memory, derives statistics from them and mirrors them to a JSON history
 * file. Construction loads that file; each recorded trade then updates the list, its day and the
 * runs under one lock, and the whole file is written anew after that lock is released. Day counts
 * are not stored but rebuilt from the trades on loading, while the runs are stored and read back.
 * Overall, symbol and month figures are computed from the list on request. A history that could
 * not be preserved blocks further saves, so that the old file survives.
 */
#include "app/trading/positions/performance_tracker.h"

#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "app/common/csv_text.h"
#include "app/common/logging.h"
#include "app/common/paths.h"
#include "app/common/pytext.h"
#include "platform/mt5/terminal.h"

namespace fs = std::filesystem;

namespace corvantis::trading {

using common::OrderedJson;

namespace {

std::shared_ptr<spdlog::logger> logger() { return common::get_logger("app.trading.performance_tracker"); }

// The local calendar date is the key of the day counts. A close at 23:30 UTC falls on the next day
// where local time is two hours ahead (01:30).
std::chrono::year_month_day local_day(common::TimePoint t) {
  auto d = common::to_local(t);
  return std::chrono::year_month_day{std::chrono::year{d.year}, std::chrono::month{static_cast<unsigned>(d.month)},
                                     std::chrono::day{static_cast<unsigned>(d.day)}};
}

// Zero-padded, so 5 March 2024 gives "2024-03-05" and the texts sort in date order.
std::string date_text(std::chrono::year_month_day d) {
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

// `whole` must not be 0; the callers check for trades first. 1 of 3 gives about 33.33.
double percent_of(int part, int whole) { return static_cast<double>(part) / static_cast<double>(whole) * 100.0; }

// A stored field: missing is a malformed record (skipped); present with the
// wrong kind is a damaged file (the load ends).
struct MissingKey : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The reference points into `record`, so it is valid only while the parsed document lives.
const OrderedJson& field(const OrderedJson& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end()) throw MissingKey(fmt::format("'{}'", key));
  return *it;
}

// A price, size or profit that is not a number cannot be counted: such a
// record is skipped like one that lacks the key.
double number_field(const OrderedJson& record, const char* key) {
  const auto& v = field(record, key);
  if (!v.is_number()) throw MissingKey(fmt::format("'{}' is not a number", key));
  return v.get<double>();
}

// A profit to the cent (a file written before profits were kept in cents
// may hold 1e-17 for a trade that made nothing); one beyond any account's
// money is skipped.
Money money_field(const OrderedJson& record, const char* key) {
  const auto money = Money::try_from_dollars(number_field(record, key));
  if (!money) throw MissingKey(fmt::format("'{}' is no amount of money", key));
  return *money;
}

// Reads zone-less text as local time because to_dict writes it that way; reading it as UTC would
// move trades to other days. Text that does not parse costs only this record.
common::TimePoint time_field(const OrderedJson& record, const char* key) {
  const auto& v = field(record, key);
  // Text of the wrong kind is a damaged file; get<> throws a type error.
  const auto& text = v.get_ref<const std::string&>();
  auto parsed = common::parse_iso(text, common::ZonelessAs::Local);
  if (!parsed) throw MissingKey(fmt::format("Invalid isoformat string: '{}'", text));
  return parsed->time;
}

}  // namespace

// ---------------------------------------------------------------------------
// Trade

namespace performance_tracker {

// The duration is computed from the parameters, so it does not depend on the order in which the
// members are initialised. A trade open for 1500 ms gets 1.5.
Trade::Trade(std::string symbol_, std::string action_, double entry_, double exit_, double size_, Money profit_,
             common::TimePoint open_time_, common::TimePoint close_time_)
    : symbol(std::move(symbol_)),
      action(std::move(action_)),
      entry(entry_),
      exit(exit_),
      size(size_),
      profit(profit_),
      open_time(open_time_),
      close_time(close_time_),
      duration(std::chrono::duration<double>(close_time_ - open_time_).count()) {}

// The inverse of the record reading in load_from_disk: a key renamed here must be renamed there,
// or saved trades are skipped at the next start. "duration_seconds" is for other readers, as
// loading computes it again from the two times.
OrderedJson Trade::to_dict() const {
  OrderedJson o = OrderedJson::object();
  o["symbol"] = symbol;
  o["action"] = action;
  o["entry"] = entry;
  o["exit"] = exit;
  o["size"] = size;
  o["profit"] = profit.dollars();
  o["open_time"] = common::iso_local(open_time);
  o["close_time"] = common::iso_local(close_time);
  o["duration_seconds"] = duration;
  // Left out rather than written as null when unknown; loading takes a missing key as unknown.
  if (account) o["account"] = *account;
  if (deal) o["deal"] = *deal;
  return o;
}

// The size is the closed part, not the position's volume: closing 0.40 of 1.00 lots gives a trade
// of 0.40.
Trade closed_trade_from_position(const mt5::TradePosition& position, double closed_volume, double close_price,
                                 Money realized_profit, common::TimePoint close_time) {
  // The millisecond time is preferred, as it keeps the fraction in the duration; 0 there means it
  // was not filled in, and whole seconds have to do.
  common::TimePoint opened = position.time_msc > 0
                                 ? common::TimePoint(std::chrono::milliseconds(position.time_msc))
                                 : common::TimePoint(std::chrono::seconds(position.time));
  return Trade(position.symbol, position.type == mt5::POSITION_TYPE_BUY ? "BUY" : "SELL", position.price_open,
               close_price, closed_volume, realized_profit, opened, close_time);
}

}  // namespace performance_tracker

// ---------------------------------------------------------------------------
// Result records

OrderedJson PerformanceStats::to_json() const {
  // Money fields go out as dollars. The averages are plain doubles already, since a mean need not
  // be a whole number of cents.
  OrderedJson o = OrderedJson::object();
  o["total_trades"] = total_trades;
  o["winning_trades"] = winning_trades;
  o["losing_trades"] = losing_trades;
  o["win_rate"] = win_rate;
  o["total_pnl"] = total_pnl.dollars();
  o["avg_win"] = avg_win;
  o["avg_loss"] = avg_loss;
  o["profit_factor"] = profit_factor;
  o["largest_win"] = largest_win.dollars();
  o["largest_loss"] = largest_loss.dollars();
  return o;
}

OrderedJson DailySummary::to_json() const {
  OrderedJson o = OrderedJson::object();
  o["date"] = date;
  o["trades"] = trades;
  o["wins"] = wins;
  o["losses"] = losses;
  o["win_rate"] = win_rate;
  o["pnl"] = pnl.dollars();
  return o;
}

OrderedJson SymbolStats::to_json() const {
  OrderedJson o = OrderedJson::object();
  o["symbol"] = symbol;
  o["trades"] = trades;
  // Without trades a rate or an average has no meaning, so those keys are left out instead of
  // being shown as 0.
  if (trades == 0) return o;
  o["wins"] = wins;
  o["losses"] = losses;
  o["win_rate"] = win_rate;
  o["total_pnl"] = total_pnl.dollars();
  o["avg_pnl"] = avg_pnl;
  return o;
}

OrderedJson MonthlySummary::to_json() const {
  OrderedJson o = OrderedJson::object();
  o["year"] = year;
  o["month"] = month;
  o["trades"] = trades;
  if (trades == 0) return o;
  o["wins"] = wins;
  o["losses"] = losses;
  o["win_rate"] = win_rate;
  o["total_pnl"] = total_pnl.dollars();
  return o;
}

// ---------------------------------------------------------------------------
// PerformanceTracker

namespace {
fs::path resolve_persist_path(const std::optional<fs::path>& given) {
  if (given && !given->empty()) return *given;
  return common::user_dir() / PerformanceTracker::PERSIST_FILE;
}
}  // namespace

PerformanceTracker::PerformanceTracker(std::optional<fs::path> persist_path)
    : persist_path_(resolve_persist_path(persist_path)) {
  load_from_disk();
}

// The caller must hold mutex_, as both recording and loading do. A day's entry is created with
// zeros on its first trade. Each trade raises exactly one of wins and losses, which keeps trades
// == wins + losses.
void PerformanceTracker::count_into_day(const Trade& trade) {
  auto& day = daily_stats_[local_day(trade.close_time)];
  day.trades += 1;
  day.pnl += trade.profit;
  if (trade.profit.is_positive())
    day.wins += 1;
  else
    day.losses += 1;
}

void PerformanceTracker::record_closed_trade(const Trade& trade) {
  {
    // The list, the day and the runs change under one lock, so a reader cannot see the trade in
    // one and not in the others.
    std::lock_guard lock(mutex_);
    closed_trades_.push_back(trade);
    count_into_day(trade);
    // A trade of exactly 0.00 ends a winning run and lengthens the losing one. Profits 5, 3, 0, -2
    // leave a current win run of 0, a loss run of 2, and longest runs of 2 and 2.
    if (trade.profit.is_positive()) {
      ++current_win_streak_;
      current_loss_streak_ = 0;
      max_win_streak_ = std::max(max_win_streak_, current_win_streak_);
    } else {
      ++current_loss_streak_;
      current_win_streak_ = 0;
      max_loss_streak_ = std::max(max_loss_streak_, current_loss_streak_);
    }
  }
  logger()->info("Trade recorded: {} {} {:+.2f}", trade.symbol, trade.action, trade.profit.dollars());
  // Must come after the block above has released mutex_: save_to_disk takes it again, and a
  // std::mutex locked twice by one thread can deadlock.
  save_to_disk();
}

int PerformanceTracker::win_streak() const {
  std::lock_guard lock(mutex_);
  return current_win_streak_;
}

int PerformanceTracker::loss_streak() const {
  std::lock_guard lock(mutex_);
  return current_loss_streak_;
}

int PerformanceTracker::max_win_streak() const {
  std::lock_guard lock(mutex_);
  return max_win_streak_;
}

int PerformanceTracker::max_loss_streak() const {
  std::lock_guard lock(mutex_);
  return max_loss_streak_;
}

// Returns a copy, so the caller can walk the trades without the lock while others are being
// recorded.
std::vector<PerformanceTracker::Trade> PerformanceTracker::closed_trades() const {
  std::lock_guard lock(mutex_);
  return closed_trades_;
}

std::map<std::chrono::year_month_day, DailyStats> PerformanceTracker::daily_stats() const {
  std::lock_guard lock(mutex_);
  return daily_stats_;
}

// Profits 30, -10 and 0 give 3 trades, 1 win and 1 loss, a win rate of 33.3, an average win of 30
// and an average loss of -10. The day counts show 2 losses for the same trades, because there a
// zero counts as a loss.
PerformanceStats PerformanceTracker::get_overall_stats() const {
  std::lock_guard lock(mutex_);
  PerformanceStats s;
  if (closed_trades_.empty()) return s;
  Money total, win_sum, loss_sum;
  for (const auto& t : closed_trades_) {
    total += t.profit;
    if (t.profit.is_positive()) {
      s.largest_win = s.winning_trades == 0 ? t.profit : std::max(s.largest_win, t.profit);
      win_sum += t.profit;
      ++s.winning_trades;
    } else if (t.profit.is_negative()) {
      s.largest_loss = s.losing_trades == 0 ? t.profit : std::min(s.largest_loss, t.profit);
      loss_sum += t.profit;
      ++s.losing_trades;
    }
  }
  // The total includes zero-profit trades, so they lower the win rate and winning plus losing may
  // be less than the total.
  s.total_trades = static_cast<int>(closed_trades_.size());
  s.win_rate = percent_of(s.winning_trades, s.total_trades);
  s.total_pnl = total;
  s.avg_win = s.winning_trades ? win_sum.dollars() / s.winning_trades : 0.0;
  s.avg_loss = s.losing_trades ? loss_sum.dollars() / s.losing_trades : 0.0;
  // The losses are summed as a negative amount; their absolute value makes the factor positive.
  // The zero check avoids a division by zero when nothing was lost.
  s.profit_factor = loss_sum.is_zero() ? 0.0 : win_sum.ratio(loss_sum.abs());
  return s;
}

DailySummary PerformanceTracker::get_daily_summary(std::optional<std::chrono::year_month_day> summary_date) const {
  const auto day = summary_date ? *summary_date : local_day(common::now());
  DailySummary out;
  // Set before the lookup, so a day without trades still carries its date.
  out.date = date_text(day);
  std::lock_guard lock(mutex_);
  // find() rather than operator[], which would insert an empty day and cannot be used on a const
  // map.
  auto it = daily_stats_.find(day);
  if (it == daily_stats_.end()) return out;
  const auto& d = it->second;
  out.trades = d.trades;
  out.wins = d.wins;
  out.losses = d.losses;
  out.win_rate = d.trades > 0 ? percent_of(d.wins, d.trades) : 0.0;
  out.pnl = d.pnl;
  return out;
}

SymbolStats PerformanceTracker::get_symbol_stats(const std::string& symbol) const {
  SymbolStats out;
  out.symbol = symbol;
  std::lock_guard lock(mutex_);
  for (const auto& t : closed_trades_) {
    if (t.symbol != symbol) continue;
    ++out.trades;
    if (t.profit.is_positive()) ++out.wins;
    out.total_pnl += t.profit;
  }
  if (out.trades == 0) return out;
  // Counted as the rest, so zero-profit trades land here as in the day counts: profits 4, 0, -1
  // give 1 win and 2 losses.
  out.losses = out.trades - out.wins;
  out.win_rate = percent_of(out.wins, out.trades);
  // Not rounded to cents: 10.00 over 3 trades gives 3.333...
  out.avg_pnl = out.total_pnl.dollars() / out.trades;
  return out;
}

MonthlySummary PerformanceTracker::get_monthly_summary(int year, int month) const {
  const std::chrono::year_month_day first{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                          std::chrono::day{1}};
  // The month is tested first in the message too: month 13 of year 0 is reported as a wrong month.
  // Checking before the lock and the loop keeps an impossible month from looking like one without
  // trades.
  if (month < 1 || month > 12 || !first.ok() || year < 1 || year > 9999)
    throw std::invalid_argument(month < 1 || month > 12 ? "month must be in 1..12"
                                                        : fmt::format("year {} is out of range", year));
  MonthlySummary out;
  out.year = year;
  out.month = month;
  std::lock_guard lock(mutex_);
  for (const auto& t : closed_trades_) {
    // The same local date as in the day counts, so a trade belongs to the month that holds its
    // day.
    auto d = common::to_local(t.close_time);
    if (d.year != year || d.month != month) continue;
    ++out.trades;
    if (t.profit.is_positive()) ++out.wins;
    out.total_pnl += t.profit;
  }
  if (out.trades == 0) return out;
  out.losses = out.trades - out.wins;
  out.win_rate = percent_of(out.wins, out.trades);
  return out;
}

// ---------------------------------------------------------------------------
// History file and CSV export

void PerformanceTracker::load_from_disk() {
  auto loaded = common::load_json_file(persist_path_);
  // A missing file is no failure: the tracker starts empty and saving stays allowed, so the first
  // recorded trade creates it.
  if (loaded.status == common::JsonLoadStatus::Missing) return;
  if (!loaded.ok()) {
    // Not valid JSON: load_json_file has moved it aside (and said so); the
    // tracker starts empty and the next save writes a new file. A file that
    // could not even be read is still in place: never write over it.
    if (loaded.moved_to.empty()) {
      persist_blocked_ = true;
      logger()->warn("Failed to load performance data: {}; the file is left as it is and not written",
                        loaded.error);
    } else {
      logger()->warn("Failed to load performance data: {}", loaded.error);
    }
    return;
  }

  // count_into_day expects this lock to be held.
  std::lock_guard lock(mutex_);
  bool lost_records = false;
  // Two levels of failure: the inner catch drops one record and goes on, the outer one ends the
  // load. Trades added before the load ended stay, and both cases set lost_records so that the
  // file is copied below.
  try {
    const OrderedJson& doc = loaded.doc;
    if (!doc.is_object()) throw std::runtime_error("the history is not a JSON object");
    auto trades_it = doc.find("trades");
    if (trades_it != doc.end()) {
      if (!trades_it->is_array()) throw std::runtime_error("'trades' is not a list");
      for (const auto& record : *trades_it) {
        // Thrown outside the inner try, so it ends the load instead of skipping the entry.
        if (!record.is_object()) throw std::runtime_error("a trade record is not an object");
        try {
          // Everything required is read into locals before the trade is added, so a skipped record
          // leaves nothing behind in the list or the day counts. A missing key skips the record; a
          // symbol or action that is not text throws a JSON type error, which goes to the outer
          // catch.
          const auto& symbol = field(record, "symbol").get_ref<const std::string&>();
          const auto& action = field(record, "action").get_ref<const std::string&>();
          double entry = number_field(record, "entry");
          double exit = number_field(record, "exit");
          double size = number_field(record, "size");
          Money profit = money_field(record, "profit");
          auto open_time = time_field(record, "open_time");
          auto close_time = time_field(record, "close_time");
          Trade t(symbol, action, entry, exit, size, profit, open_time, close_time);
          // The account and the deal are optional: one that is missing or of another kind is left
          // unset and the trade still counts.
          if (auto a = record.find("account"); a != record.end() && a->is_number_integer())
            t.account = a->get<std::int64_t>();
          if (auto d = record.find("deal"); d != record.end() && d->is_number_unsigned())
            t.deal = d->get<std::uint64_t>();
          closed_trades_.push_back(t);
          count_into_day(t);
        } catch (const MissingKey& e) {
          lost_records = true;
          logger()->debug("Skipping malformed trade record: {}", e.what());
        }
      }
    }
    // A missing "streaks" object or key reads as 0, while a value of the wrong kind throws and
    // ends the load.
    auto streak = [&doc](const char* key) {
      auto s = doc.find("streaks");
      if (s == doc.end()) return 0;
      if (!s->is_object()) throw std::runtime_error("'streaks' is not an object");
      auto v = s->find(key);
      return v == s->end() ? 0 : v->get<int>();
    };
    // The runs are taken as saved, not replayed from the trades, so a skipped record does not
    // alter them. If the load ended within the trades, these lines are not reached and the runs
    // stay 0.
    current_win_streak_ = streak("current_win");
    current_loss_streak_ = streak("current_loss");
    max_win_streak_ = streak("max_win");
    max_loss_streak_ = streak("max_loss");
    logger()->info("Loaded {} trades from disk", closed_trades_.size());
  } catch (const std::exception& e) {
    lost_records = true;
    logger()->warn("Failed to load performance data: {}", e.what());
  }

  // The next save writes only what was loaded: keep the whole file beside it
  // first, so records that could not be read are not lost.
  if (lost_records) {
    std::error_code ec;
    fs::path aside = common::aside_path(persist_path_);
    // Copied, not moved, so the history stays in place until a save replaces it. With the error
    // code a failure does not throw; it blocks saving instead, since a save would then destroy the
    // only whole copy.
    fs::copy_file(persist_path_, aside, ec);
    if (ec) {
      persist_blocked_ = true;
      logger()->warn("[WARN] {} could not be copied aside ({}); it is not written over",
                        persist_path_.string(), ec.message());
    } else {
      logger()->warn("[WARN] {} was not read whole; a copy is kept as {}", persist_path_.string(),
                        aside.filename().string());
    }
  }
}

void PerformanceTracker::save_to_disk() {
  // Held from the snapshot to the end of the write. Otherwise a thread with a snapshot of 10
  // trades could write after one with 11, and the file would lose the last trade. The order is
  // save_mutex_ first, then mutex_; taking them the other way round elsewhere could deadlock.
  std::lock_guard save_lock(save_mutex_);
  try {
    OrderedJson doc = OrderedJson::object();
    {
      // Only the building of the document needs this lock. It is released before the disk is
      // touched, so a slow write does not hold up readers.
      std::lock_guard lock(mutex_);
      if (persist_blocked_) {
        logger()->warn("Failed to persist performance data: {} could not be read and is not written over",
                       persist_path_.string());
        return;
      }
      OrderedJson trades = OrderedJson::array();
      for (const auto& t : closed_trades_) trades.push_back(t.to_dict());
      doc["trades"] = std::move(trades);
      OrderedJson streaks = OrderedJson::object();
      streaks["current_win"] = current_win_streak_;
      streaks["current_loss"] = current_loss_streak_;
      streaks["max_win"] = max_win_streak_;
      streaks["max_loss"] = max_loss_streak_;
      doc["streaks"] = std::move(streaks);
    }
    // Information for whoever opens the file; loading does not read it.
    doc["saved_at"] = common::iso_local(common::now());
    std::lock_guard file_lock(common::file_mutex(persist_path_));
    fs::path dir = persist_path_.parent_path();
    // Only the user's own logs folder is prepared here. The folder of a path given by the caller
    // is left alone and must exist already.
    if (!dir.empty() && dir == common::user_dir() / "logs") common::ensure_private_dir(dir);
    common::write_json_atomic(persist_path_, doc);
  } catch (const std::exception& e) {
    // The trade stays in memory, and as each save writes the full list, the next one that succeeds
    // includes it.
    logger()->warn("Failed to persist performance data: {}", e.what());
  }
}

bool PerformanceTracker::export_trades_csv(const fs::path& filepath) const {
  try {
    // Opening truncates an existing file. Binary mode keeps the line ends as csv_row made them,
    // without the translation Windows does in text mode.
    std::ofstream out(filepath, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error(fmt::format("cannot open {} for writing", filepath.string()));
    out << common::csv_row(
        {"symbol", "action", "entry", "exit", "size", "profit", "open_time", "close_time", "duration_seconds"});
    // Iterates over a copy taken under the lock, so trades recorded during the export are not in
    // the file and do not disturb the loop.
    for (const auto& t : closed_trades()) {
      using common::float_repr;
      out << common::csv_row({common::spreadsheet_text(t.symbol), common::spreadsheet_text(t.action),
                              float_repr(t.entry), float_repr(t.exit), float_repr(t.size), float_repr(t.profit.dollars()),
                              common::iso_local(t.open_time), common::iso_local(t.close_time),
                              float_repr(t.duration)});
    }
    // Closed before the check because the stream buffers: a full disk may show only when the last
    // bytes are flushed, and without this the export would report success.
    out.close();
    if (!out) throw std::runtime_error(fmt::format("cannot write {}", filepath.string()));
    logger()->info("Trades exported to {}", filepath.string());
    return true;
  } catch (const std::exception& e) {
    logger()->error("Export error: {}", e.what());
    return false;
  }
}

}  // namespace corvantis::trading

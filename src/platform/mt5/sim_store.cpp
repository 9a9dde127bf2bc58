// The simulated broker's snapshot and journal (see sim_store.h).
#include "platform/mt5/sim_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unordered_map>

#include <fmt/format.h>

#include "app/common/errno_text.h"
#include "app/common/logging.h"

namespace corvantis::mt5 {

namespace fs = std::filesystem;
using common::OrderedJson;

namespace {

// Guards the hook below, which write_pending() copies out under this mutex before calling it, so
// the hook itself runs with the lock released.
std::mutex g_hook_mutex;
std::function<void(int, const std::string&)> g_journal_write_hook;

std::shared_ptr<spdlog::logger> logger() { return common::get_logger("platform.mt5.simulated_terminal"); }

// Indent -1 keeps the text on one line, and line breaks inside strings come out escaped, so a
// journal record ends at its own '\n'. With the replace handler, invalid UTF-8 in a name or
// comment becomes a replacement character instead of an exception in the middle of a save.
std::string text_of(const OrderedJson& j) { return j.dump(-1, ' ', true, OrderedJson::error_handler_t::replace); }

// `object` (compact JSON text of an object) with `tail` added as its last
// members: {"a":1} + "\"b\":[...]" -> {"a":1,"b":[...]}.
void append_members(std::string& out, const std::string& object, const std::string& tail) {
  out.append(object, 0, object.size() - 1);
  // An empty object "{}" has size 2 and gets no comma, since "{," would not parse.
  if (object.size() > 2) out += ',';
  out += tail;
  out += '}';
}

// The account's members without its positions and deals. Those two keys must stay out of here:
// append_members() adds them behind this text in the snapshot, and apply_record() copies each
// header key over the saved account, which would overwrite its lists.
OrderedJson header_json(const SavedAccount& a) {
  OrderedJson j;
  j["login"] = a.login;
  j["server"] = a.server;
  j["name"] = a.name;
  j["currency"] = a.currency;
  j["leverage"] = a.leverage;
  j["trade_mode"] = a.trade_mode;
  j["balance"] = a.balance;
  j["processed_until"] = a.processed_until;
  j["password"] = {{"salt", a.password_salt}, {"hash", a.password_hash}, {"iterations", a.password_iterations}};
  return j;
}

std::string errno_text() { return common::errno_text(errno); }

// A number of up to 18 digits always fits in 64 bits, so std::stoull in list_segments() cannot
// overflow; kMaxSegment is the largest such number.
constexpr std::size_t kSegmentDigits = 18;
constexpr std::uint64_t kMaxSegment = 999'999'999'999'999'999ULL;

// Journal segments beside `file`, by number.
std::vector<std::pair<std::uint64_t, fs::path>> list_segments(const fs::path& file) {
  // Sorted by number and not by name, so that journal-10 comes after journal-9 and replay keeps
  // the order of the saves. A name with anything but digits after the prefix is skipped, and a
  // folder that cannot be listed gives an empty result.
  std::vector<std::pair<std::uint64_t, fs::path>> out;
  const std::string prefix = file.filename().string() + ".journal-";
  std::error_code ec;
  const fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string digits = name.substr(prefix.size());
    if (digits.empty() || digits.size() > kSegmentDigits ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    out.emplace_back(std::stoull(digits), it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Applies one journal record to a state document.
void apply_record(OrderedJson& doc, const OrderedJson& rec) {
  broker_counters(rec.at("broker"));  // a damaged record goes no further
  for (const auto& [key, value] : rec.at("broker").items()) {
    // These keys belong to the snapshot itself or are merged separately below; a record must not
    // replace them.
    if (key == "format" || key == "version" || key == "journal" || key == "accounts") continue;
    doc[key] = value;
  }
  // On an object without this key, operator[] inserts a null, which the array check then rejects.
  OrderedJson& accounts = doc["accounts"];
  if (!accounts.is_array()) throw std::invalid_argument("the state holds no account list");
  for (const OrderedJson& entry : rec.at("accounts")) {
    const OrderedJson& header = entry.at("header");
    const auto login = saved_integer<std::int64_t>(header, "login", 1, kMaxLogin);
    auto it = std::find_if(accounts.begin(), accounts.end(), [&](const OrderedJson& a) {
      // `a` is const here, and reading a missing key of a const object is undefined behaviour, so
      // contains() has to come first.
      return a.is_object() && a.contains("login") && a["login"] == login;
    });
    if (it == accounts.end()) {
      // An account's first record creates it with empty lists, so its deals_from has to be 0 to
      // pass the check below.
      OrderedJson fresh = header;
      fresh["positions"] = OrderedJson::array();
      fresh["deals"] = OrderedJson::array();
      accounts.push_back(std::move(fresh));
      it = std::prev(accounts.end());
    } else {
      for (const auto& [key, value] : header.items()) (*it)[key] = value;
    }
    OrderedJson& positions = (*it)["positions"];
    for (const OrderedJson& p : entry.at("positions")) {
      auto same = std::find_if(positions.begin(), positions.end(),
                               [&](const OrderedJson& q) { return q.at("ticket") == p.at("ticket"); });
      // A known ticket is replaced where it stands, which keeps the order of the positions; a new
      // one goes to the end.
      if (same != positions.end()) *same = p;
      else positions.push_back(p);
    }
    for (const OrderedJson& ticket : entry.at("closed")) {
      auto gone = std::find_if(positions.begin(), positions.end(),
                               [&](const OrderedJson& q) { return q.at("ticket") == ticket; });
      if (gone != positions.end()) positions.erase(gone);
    }
    OrderedJson& deals = (*it)["deals"];
    // Deals are only ever added, so a record must start exactly where the saved history ends. With
    // 40 deals saved, a record with deals_from 40 and 2 deals leads to 42, and the next must say
    // 42. A repeated or skipped record is caught here instead of doubling or losing deals.
    if (saved_integer<std::size_t>(entry, "deals_from") != deals.size())
      throw std::invalid_argument(
          fmt::format("the record of account {} does not follow its saved history", login));
    for (const OrderedJson& d : entry.at("deals")) deals.push_back(d);
  }
}

}  // namespace

// Reads the counters and checks their ranges in one go. apply_record() calls it for the check
// alone and drops the result, before it copies anything into the document.
BrokerCounters broker_counters(const OrderedJson& doc) {
  BrokerCounters c;
  c.terminal_login = saved_integer<std::int64_t>(doc, "terminal_login");
  c.demo_login = saved_integer<std::int64_t>(doc, "demo_login");
  c.next_login = saved_integer<std::int64_t>(doc, "next_login", std::numeric_limits<std::int64_t>::min(), kMaxLogin);
  c.next_order = saved_integer<std::uint64_t>(doc, "next_order", 0, kMaxTicket);
  c.next_deal = saved_integer<std::uint64_t>(doc, "next_deal", 0, kMaxTicket);
  return c;
}

// record() compares this text with the one last saved to decide whether a position changed, so
// each member here that changes causes the whole position to be journalled again. The members keep
// their insertion order, which makes equal positions give equal texts.
OrderedJson position_json(const TradePosition& p) {
  OrderedJson j;
  j["ticket"] = p.ticket;
  j["time_msc"] = p.time_msc;
  j["time_update_msc"] = p.time_update_msc;
  j["type"] = p.type;
  j["magic"] = p.magic;
  j["identifier"] = p.identifier;
  j["reason"] = p.reason;
  j["volume"] = p.volume;
  j["price_open"] = p.price_open;
  j["sl"] = p.sl;
  j["tp"] = p.tp;
  j["swap"] = p.swap;
  j["symbol"] = p.symbol;
  j["comment"] = p.comment;
  return j;
}

// Unlike positions, deals are not compared with an earlier text: record() writes each deal of the
// batch once and appends it to the history.
OrderedJson deal_json(const TradeDeal& d) {
  OrderedJson j;
  j["ticket"] = d.ticket;
  j["order"] = d.order;
  j["time_msc"] = d.time_msc;
  j["type"] = d.type;
  j["entry"] = d.entry;
  j["magic"] = d.magic;
  j["position_id"] = d.position_id;
  j["reason"] = d.reason;
  j["volume"] = d.volume;
  j["price"] = d.price;
  j["commission"] = d.commission;
  j["swap"] = d.swap;
  j["profit"] = d.profit;
  j["fee"] = d.fee;
  j["symbol"] = d.symbol;
  j["comment"] = d.comment;
  return j;
}

StateStore::StateStore(fs::path file, std::uint64_t compact_at_least)
    : file_(std::move(file)), compact_at_least_(compact_at_least) {}

// The order matters. The compactor finishes a job already queued before it stops, the syncer
// drains its list, and sync_written() covers the case where no syncer was started. The lock goes
// last, so that another process cannot take over the files while this one still writes them.
StateStore::~StateStore() {
  if (compactor_.joinable()) {
    compactor_.request_stop();
    compact_cv_.notify_all();
    compactor_.join();
  }
  if (syncer_.joinable()) {
    syncer_.request_stop();
    sync_cv_.notify_all();
    syncer_.join();
  }
  sync_written();
  segment_file_.reset();
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

fs::path StateStore::segment_path(std::uint64_t n) const {
  fs::path p = file_;
  p += ".journal-" + std::to_string(n);
  return p;
}

// The lock belongs to the open descriptor, so the kernel drops it when the process dies and a
// leftover .lock file blocks nobody. LOCK_NB makes a second holder fail at once instead of
// waiting. An error from creating the folder is ignored here because the open then fails as well.
bool StateStore::lock() {
  std::error_code ec;
  if (!file_.parent_path().empty()) fs::create_directories(file_.parent_path(), ec);
  fs::path lock_path = file_;
  lock_path += ".lock";
  lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd_ < 0) return false;
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
    return false;
  }
  return true;
}

StateStore::Loaded StateStore::load() {
  Loaded out;
  out.snapshot = common::load_json_file(file_);
  const auto segments = list_segments(file_);
  // New saves go to a fresh segment, not behind what an earlier run left: with segments 3 and 4
  // present, writing starts at 5.
  if (!segments.empty()) segment_ = segments.back().first + 1;
  // Segments hold changes only, so without a loaded snapshot there is nothing to apply them to;
  // they are handed back to the caller untouched.
  if (!out.snapshot.ok()) {
    for (const auto& [n, path] : segments) out.not_applied.push_back(path);
    return out;
  }
  out.doc = std::move(out.snapshot.doc);
  const OrderedJson* journal = out.doc.is_object() && out.doc.contains("journal") ? &out.doc["journal"] : nullptr;
  // Segment names carry at most 18 digits; a larger number names none.
  if (!journal || !journal->is_number_unsigned() || journal->get<std::uint64_t>() > kMaxSegment) {
    // A snapshot written by a program that keeps no journal holds everything
    // it knew; segments beside it are older than it.
    for (const auto& [n, path] : segments) out.superseded.push_back(path);
    return out;
  }
  const auto first = journal->get<std::uint64_t>();
  // The snapshot's number can be beyond the last file found, for instance when it says 7 and no
  // segment is left. Writing below 7 would make the next load treat the new segment as superseded.
  if (segment_ <= first) segment_ = first;
  bool stopped = false;
  for (const auto& [n, path] : segments) {
    // The snapshot already contains these changes. Such files remain when the program ends after
    // writing a snapshot but before removing the old segments.
    if (n < first) {
      out.superseded.push_back(path);
      continue;
    }
    // Later segments build on the record that failed, so applying them would leave a gap in the
    // history.
    if (stopped) {
      out.not_applied.push_back(path);
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    const std::string text = buf.str();
    if (!in) {
      out.problems.push_back(fmt::format("{} cannot be read", path.filename().string()));
      out.not_applied.push_back(path);
      stopped = true;
      continue;
    }
    std::size_t pos = 0;
    int line_no = 0;
    while (pos < text.size()) {
      const std::size_t end = text.find('\n', pos);
      ++line_no;
      // A record without its line end was cut short by a crash: the save
      // never completed, and nothing after it was saved either.
      if (end == std::string::npos) break;
      try {
        const std::string_view line(text.data() + pos, end - pos);
        common::check_json_depth(line, path.string());
        apply_record(out.doc, OrderedJson::parse(line));
      } catch (const std::exception& e) {
        out.problems.push_back(fmt::format("{} record {}: {}", path.filename().string(), line_no, e.what()));
        stopped = true;
        break;
      }
      pos = end + 1;
    }
    out.applied.push_back(path);
  }
  return out;
}

// Turns a batch into one journal line by comparing it with the shadow, the texts of what was last
// recorded. With tickets 1 and 2 in the shadow and a batch of a changed 2 and a new 3, the line
// gets positions 2 and 3 and closed 1. The shadow moves on at once, before anything is written, so
// the returned line must reach the journal or a snapshot; a repeated call would not report the
// same changes again.
std::string StateStore::record(const SaveBatch& batch) {
  std::lock_guard lk(shadow_mutex_);
  broker_text_ = text_of(batch.broker);
  std::string line = "{\"broker\":" + broker_text_ + ",\"accounts\":[";
  bool first_account = true;
  for (const SavedAccount& a : batch.accounts) {
    ShadowAccount& sh = shadow_[a.login];
    sh.header = text_of(header_json(a));

    // Positions opened or changed since the last save, and those closed.
    std::unordered_map<std::uint64_t, const std::string*> before;
    // The map points at texts inside sh.positions, so that list must stay untouched until the
    // closed tickets are collected.
    for (const auto& [ticket, text] : sh.positions) before[ticket] = &text;
    std::vector<std::pair<std::uint64_t, std::string>> now;
    now.reserve(a.positions.size());
    std::string changed;
    for (const TradePosition& p : a.positions) {
      std::string text = text_of(position_json(p));
      auto it = before.find(p.ticket);
      if (it == before.end() || *it->second != text) {
        if (!changed.empty()) changed += ',';
        changed += text;
      }
      // What remains in `before` after this loop is no longer open and goes into the closed list.
      if (it != before.end()) before.erase(it);
      now.emplace_back(p.ticket, std::move(text));
    }
    std::string closed;
    // Walks the old list and not the map, whose order is unspecified, so closed tickets come out
    // in the order they were held.
    for (const auto& [ticket, text] : sh.positions) {
      if (!before.count(ticket)) continue;
      if (!closed.empty()) closed += ',';
      closed += std::to_string(ticket);
    }
    sh.positions = std::move(now);

    std::string deals;
    for (const TradeDeal& d : a.deals) {
      if (!deals.empty()) deals += ',';
      deals += text_of(deal_json(d));
    }
    if (a.deals_from != sh.deals)
      logger()->error("[ERROR] Simulated terminal save: account {} has {} deals saved, the save starts at {}", a.login,
                      sh.deals, a.deals_from);
    if (!deals.empty()) {
      // A chunk is the comma-joined deals without brackets, shared and immutable, so that freeze()
      // can hand the history to the compactor by pointer.
      sh.deal_chunks.push_back(std::make_shared<const std::string>(deals));
      sh.deals = a.deals_from + a.deals.size();
    }

    if (!first_account) line += ',';
    first_account = false;
    fmt::format_to(std::back_inserter(line), R"({{"header":{},"positions":[{}],"closed":[{}],"deals_from":{},"deals":[{}]}})",
                   sh.header, changed, closed, a.deals_from, deals);
  }
  line += "]}\n";
  return line;
}

// Writes all of pending_ to the current segment, opening it if needed. On failure it throws with
// pending_ still intact, so the next append() writes the unsaved records first and then its own.
void StateStore::write_pending(std::chrono::steady_clock::time_point oldest_change) {
  if (!segment_file_) {
    const fs::path p = segment_path(segment_);
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error(fmt::format("cannot open {}: {}", p.string(), errno_text()));
    segment_file_ = std::make_shared<SegmentFile>(fd);
    struct stat st {};
    // A segment that already has content counts with its present length, because a failed write is
    // cut back to good_size_.
    good_size_ = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    // The segment's name must survive a crash as well as its records.
    common::sync_folder(file_.parent_path());
  }
  const int fd = segment_file_->fd;
  {
    std::function<void(int, const std::string&)> hook;
    {
      std::lock_guard lk(g_hook_mutex);
      hook = g_journal_write_hook;
    }
    if (hook) hook(fd, pending_);
  }
  auto fail = [&](const std::string& why) {
    // Whatever part reached the file is cut off again, so that the next
    // record does not follow a broken one.
    if (::ftruncate(fd, static_cast<off_t>(good_size_)) != 0) {
      segment_file_.reset();
      ++segment_;  // never append after a record that could not be removed
    }
    throw std::runtime_error(fmt::format("cannot save to {}: {}", segment_path(segment_).string(), why));
  };
  std::size_t done = 0;
  // write() may take less than asked: if 4096 of 10000 bytes go out, the next call starts at byte
  // 4096. A signal before any byte was written just repeats the call.
  while (done < pending_.size()) {
    const ssize_t n = ::write(fd, pending_.data() + done, pending_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno_text());
    }
    done += static_cast<std::size_t>(n);
  }
  // Moves forward only once the whole text is in the file, so good_size_ always ends on a complete
  // record.
  good_size_ += pending_.size();
  {
    std::lock_guard lk(stats_mutex_);
    stats_.journal_bytes += pending_.size();
  }
  pending_.clear();
  // In the file now, so a kill of the program loses nothing; the syncer
  // makes it survive a power cut as well.
  {
    std::lock_guard lk(sync_mutex_);
    // The shared pointer keeps the descriptor open after a rotation resets segment_file_, until
    // the sync is done. Repeated writes to one segment need a single entry.
    if (to_sync_.empty() || to_sync_.back() != segment_file_) to_sync_.push_back(segment_file_);
    // A time_point of zero means that no change is waiting; otherwise the earliest one is kept, so
    // the measured wait is the longest.
    if (oldest_change != std::chrono::steady_clock::time_point{} &&
        (unsynced_since_ == std::chrono::steady_clock::time_point{} || oldest_change < unsynced_since_))
      unsynced_since_ = oldest_change;
  }
  sync_cv_.notify_all();
}

// Takes the list and its start time out under the lock and syncs afterwards, so a slow disk does
// not hold up write_pending() on sync_mutex_.
void StateStore::sync_written() {
  std::vector<std::shared_ptr<SegmentFile>> files;
  std::chrono::steady_clock::time_point since{};
  {
    std::lock_guard lk(sync_mutex_);
    files.swap(to_sync_);
    std::swap(since, unsynced_since_);
  }
  for (const auto& f : files)
    if (::fdatasync(f->fd) != 0)
      logger()->error("[ERROR] Simulated terminal journal could not be synced to disk ({}); the last changes may not "
                      "survive a power cut",
                      errno_text());
  if (since != std::chrono::steady_clock::time_point{}) {
    const auto waited =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - since);
    std::lock_guard lk(stats_mutex_);
    stats_.longest_sync_wait = std::max(stats_.longest_sync_wait, waited);
  }
}

void StateStore::syncer_loop(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lk(sync_mutex_);
      // Returns on a stop request too, but a list that still has entries is synced before the loop
      // ends. Writes that arrive during a sync are gathered into the next one.
      sync_cv_.wait(lk, stop, [&] { return !to_sync_.empty(); });
      if (to_sync_.empty()) return;  // stopping, nothing left
    }
    sync_written();
  }
}

// Records, writes and, if asked, syncs one save. pending_, segment_, segment_file_ and good_size_
// are used without a lock, so calls to append() and compact() must not overlap. If the sync
// throws, the record is already in the file and is not written again.
void StateStore::append(const SaveBatch& batch, bool sync_now) {
  pending_ += record(batch);
  write_pending(batch.oldest_change);
  {
    std::lock_guard lk(stats_mutex_);
    ++stats_.saves;
    if (batch.oldest_change != std::chrono::steady_clock::time_point{}) {
      const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                                batch.oldest_change);
      stats_.longest_wait = std::max(stats_.longest_wait, waited);
    }
  }
  // Synced here and now, whatever the syncer thread is doing.
  if (sync_now && ::fdatasync(segment_file_->fd) != 0)
    throw std::runtime_error(fmt::format("cannot sync {}: {}", segment_path(segment_).string(), errno_text()));
  // Waiting until the journal is as large as the last snapshot keeps the cost of rewriting in
  // proportion to what was saved. With a snapshot of 5,000,000 bytes and a minimum of 1,000,000,
  // compaction starts at 5,000,000.
  if (good_size_ >= std::max<std::uint64_t>(compact_at_least_, snapshot_bytes_.load())) rotate_and_compact(false);
}

// Must follow the step to the next segment: the number stored here tells load() where replay
// begins, and the shadow holds everything recorded before it.
StateStore::Frozen StateStore::freeze() {
  std::lock_guard lk(shadow_mutex_);
  Frozen f;
  f.broker = broker_text_;
  f.accounts = shadow_;  // texts and shared chunks: no deal is copied
  f.journal = segment_;
  return f;
}

// Closes the current segment and has a snapshot written, on the calling thread if `wait` is set or
// no compactor runs, otherwise in the background. If the snapshot fails, the old one still names
// an earlier segment and none is removed: with the old one at 5 and writing now at 6, load()
// replays 5 and then 6.
void StateStore::rotate_and_compact(bool wait) {
  {
    std::unique_lock lk(compact_mutex_);
    if (wait) compact_cv_.wait(lk, [&] { return !compacting_; });
    // A compaction is still running, so the current segment simply grows on and a later append()
    // tries again.
    if (compacting_) return;
    compacting_ = true;
  }
  // New saves go to the next segment; the snapshot holds everything before it.
  segment_file_.reset();
  ++segment_;
  good_size_ = 0;
  Frozen f = freeze();
  if (wait || !compactor_.joinable()) {
    // The snapshot holds whatever a failed save still has to write.
    if (write_snapshot(f)) pending_.clear();
    std::lock_guard lk(compact_mutex_);
    compacting_ = false;
    compact_cv_.notify_all();
    return;
  }
  {
    std::lock_guard lk(compact_mutex_);
    job_ = std::move(f);
  }
  compact_cv_.notify_all();
}

// Joins the saved texts into one document without parsing them again, replaces the file, and only
// then removes the segments it covers. Removing them first could lose saves in a crash. Runs on
// the compactor or on the caller, one at a time through compacting_.
bool StateStore::write_snapshot(const Frozen& f) {
  try {
    OrderedJson head;
    head["format"] = kStateFormat;
    head["version"] = kStateVersion;
    std::string text;
    std::size_t size = 256 + f.broker.size();
    for (const auto& [login, a] : f.accounts) {
      size += a.header.size() + 64;
      for (const auto& [t, p] : a.positions) size += p.size() + 1;
      for (const auto& c : a.deal_chunks) size += c->size() + 2;
    }
    text.reserve(size);
    std::string members = text_of(head);
    // Drops the closing brace so that the broker's members and the account list can follow in the
    // same object.
    members.pop_back();
    text += members;
    text += ',';
    text.append(f.broker, 1, f.broker.size() - 2);  // the broker's members
    if (f.broker.size() > 2) text += ',';
    text += "\"journal\":" + std::to_string(f.journal) + ",\"accounts\":[";
    std::map<std::int64_t, std::shared_ptr<const std::string>> merged;
    bool first = true;
    for (const auto& [login, a] : f.accounts) {
      text += first ? "\n" : ",\n";
      first = false;
      std::string tail = "\"positions\":[";
      for (std::size_t k = 0; k < a.positions.size(); ++k) {
        if (k) tail += ',';
        tail += a.positions[k].second;
      }
      tail += "],\"deals\":[";
      std::string deals;
      for (const auto& c : a.deal_chunks) {
        if (!deals.empty()) deals += ",\n";
        deals += *c;
      }
      tail += deals;
      tail += ']';
      append_members(text, a.header, tail);
      if (a.deal_chunks.size() > 1) merged[login] = std::make_shared<const std::string>(std::move(deals));
    }
    text += "\n]}";
    common::write_text_atomic(file_, text);
    remove_segments_before(f.journal);
    // The deals written as one piece are kept as one piece from now on.
    {
      std::lock_guard lk(shadow_mutex_);
      for (auto& [login, chunk] : merged) {
        auto sh = shadow_.find(login);
        // Saves made during the write have added chunks behind the first n, so exactly those n are
        // replaced by the merged text. With 3 chunks frozen and 1 added since, 2 remain.
        const std::size_t n = f.accounts.at(login).deal_chunks.size();
        if (sh == shadow_.end() || sh->second.deal_chunks.size() < n) continue;
        auto& chunks = sh->second.deal_chunks;
        chunks.erase(chunks.begin(), chunks.begin() + static_cast<std::ptrdiff_t>(n));
        chunks.insert(chunks.begin(), chunk);
      }
    }
    snapshot_bytes_ = text.size();
    std::lock_guard lk(stats_mutex_);
    ++stats_.snapshots;
    return true;
  } catch (const std::exception& e) {
    logger()->error("[ERROR] Could not write the simulated terminal snapshot: {}", e.what());
    return false;
  }
}

void StateStore::remove_segments_before(std::uint64_t n) {
  std::error_code ec;
  for (const auto& [k, path] : list_segments(file_))
    if (k < n) fs::remove(path, ec);
}

// Holds at most one job, which is enough because compacting_ stays set from the rotation until the
// snapshot is finished. That flag is cleared after a failure as well, or compact() would wait
// forever.
void StateStore::compactor_loop(std::stop_token stop) {
  for (;;) {
    Frozen f;
    {
      std::unique_lock lk(compact_mutex_);
      compact_cv_.wait(lk, stop, [&] { return job_.has_value(); });
      if (!job_) return;  // stopping
      f = std::move(*job_);
      job_.reset();
    }
    write_snapshot(f);
    std::lock_guard lk(compact_mutex_);
    compacting_ = false;
    compact_cv_.notify_all();
  }
}

// Fills the shadow from the full state and writes it as the first snapshot; the journal line is
// dropped because the snapshot says the same. After load() has set segment_ past the segments
// found, a successful snapshot removes them all, including those not applied, so the caller must
// deal with them beforehand.
bool StateStore::start(const SaveBatch& everything) {
  {
    std::lock_guard lk(shadow_mutex_);
    shadow_.clear();
  }
  record(everything);
  const bool ok = write_snapshot(freeze());
  compactor_ = std::jthread([this](std::stop_token st) { compactor_loop(st); });
  syncer_ = std::jthread([this](std::stop_token st) { syncer_loop(st); });
  return ok;
}

void StateStore::compact() {
  {
    std::unique_lock lk(compact_mutex_);
    // A running compaction may be about to remove segments, so the check below has to wait for it.
    compact_cv_.wait(lk, [&] { return !compacting_; });
  }
  // Nothing was journalled since the last snapshot and no segment is left, so a new snapshot would
  // add nothing.
  if (good_size_ == 0 && !segment_file_ && list_segments(file_).empty()) return;
  rotate_and_compact(true);
}

SimulatedBroker::SaveStats StateStore::stats() const {
  std::lock_guard lk(stats_mutex_);
  return stats_;
}

void StateStore::reset_stats() {
  std::lock_guard lk(stats_mutex_);
  stats_ = {};
}

namespace test_hooks {
// The hook gets the segment's descriptor and the pending text just before they are written; an
// empty function turns it off.
void set_journal_write_hook(std::function<void(int, const std::string&)> hook) {
  std::lock_guard lk(g_hook_mutex);
  g_journal_write_hook = std::move(hook);
}
}  // namespace test_hooks

}  // namespace corvantis::mt5

#pragma once
// How the simulated broker keeps its state on disk: a snapshot plus an
// append-only journal. Inside of the simulated broker; not part of the public
// interface.
//
// The state file ("broker_state.json") is a whole snapshot in the form every
// earlier version wrote and reads. Changes made after it go to journal
// segments beside it ("broker_state.json.journal-<n>"), one JSON line per
// save: the broker's own members, and for each changed account its header,
// the positions opened, changed or closed and the deals booked since the last
// save. A save therefore costs what changed, however long the history is, and
// it counts as saved once it is synced. When a segment has grown as large as
// the snapshot, a compactor thread writes a new snapshot (atomically, while
// saves go on into the next segment) and removes the segments it holds.
//
// A snapshot names the first segment it does not hold ("journal"); loading
// replays the segments from there on, up to a record that a crash cut short.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <stdexcept>
#include <utility>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "app/common/json_file.h"
#include "platform/mt5/simulated_terminal.h"

namespace corvantis::mt5 {

// What the state file says it is: its writer and its reader must agree.
inline constexpr const char* kStateFormat = "corvantis-simulated-broker";
inline constexpr int kStateVersion = 1;

// One account as a save carries it.
struct SavedAccount {
  std::int64_t login = 0;
  std::string server;
  std::string name;
  std::string currency;
  std::int64_t leverage = 0;
  int trade_mode = 0;
  double balance = 0.0;
  double processed_until = 0.0;
  std::string password_salt;
  std::string password_hash;
  int password_iterations = 0;
  std::vector<TradePosition> positions;  // every open position
  std::size_t deals_from = 0;            // place of deals[0] in the account's history
  std::vector<TradeDeal> deals;          // booked since the last save
};

struct SaveBatch {
  common::OrderedJson broker = common::OrderedJson::object();  // the broker's own members
  std::vector<SavedAccount> accounts;
  std::chrono::steady_clock::time_point oldest_change{};
};

common::OrderedJson position_json(const TradePosition& p);

// A whole-number member of a saved record within [lo, hi]. A number with a
// fraction, out of range or of another type is damage: converting it would be
// undefined, or wrap a counter round to tickets already given.
template <class T>
T saved_integer(const common::OrderedJson& j, const char* key, T lo = std::numeric_limits<T>::min(),
                T hi = std::numeric_limits<T>::max()) {
  const common::OrderedJson& v = j.at(key);
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (std::in_range<T>(u) && static_cast<T>(u) >= lo && static_cast<T>(u) <= hi) return static_cast<T>(u);
  } else if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (std::in_range<T>(i) && static_cast<T>(i) >= lo && static_cast<T>(i) <= hi) return static_cast<T>(i);
  }
  throw std::invalid_argument(std::string(key) + " is not a whole number in range");
}
// Ticket and login counters never reach their type's maximum, so that the
// next one is always one more.
inline constexpr std::uint64_t kMaxTicket = std::numeric_limits<std::uint64_t>::max() - 1;
inline constexpr std::int64_t kMaxLogin = std::numeric_limits<std::int64_t>::max() - 1;

// The broker's counters and logins as a snapshot or a journal record holds
// them; throws std::invalid_argument when one is missing or out of range.
struct BrokerCounters {
  std::int64_t terminal_login = 0;
  std::int64_t demo_login = 0;
  std::int64_t next_login = 0;
  std::uint64_t next_order = 0;
  std::uint64_t next_deal = 0;
};
BrokerCounters broker_counters(const common::OrderedJson& doc);
common::OrderedJson deal_json(const TradeDeal& d);

class StateStore {
 public:
  // A segment is compacted into a new snapshot once it is as large as the
  // snapshot, and never below `compact_at_least` bytes.
  StateStore(std::filesystem::path file, std::uint64_t compact_at_least);
  ~StateStore();
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  // Takes the state file for this broker; false when another program (or
  // another broker of this one) has it.
  bool lock();

  struct Loaded {
    common::JsonLoadResult snapshot;                  // as load_json_file left it
    common::OrderedJson doc;                          // the snapshot with the journal applied (snapshot.doc moved here)
    std::vector<std::string> problems;                // journal records that could not be applied
    std::vector<std::filesystem::path> applied;       // segments replayed into `doc`
    std::vector<std::filesystem::path> not_applied;   // segments left out (no snapshot to apply them to, or damaged)
    std::vector<std::filesystem::path> superseded;    // segments the snapshot already holds
  };
  Loaded load();

  // Starts saving: `everything` (deals_from 0, the whole history) is written
  // as the new snapshot before this returns, and every journal segment
  // before it is removed (move aside first what must be kept). False when the
  // snapshot could not be written; saves then go on into the journal after
  // the old files.
  bool start(const SaveBatch& everything);
  // True while a save that failed still waits to be written.
  bool has_pending() const { return !pending_.empty(); }
  // Appends one save to the journal: once this returns it is in the file
  // (a kill of the program loses nothing of it); it is synced to the disk
  // before this returns with `sync_now`, else by the syncer thread at once.
  // Throws std::runtime_error when it could not be written; it is then
  // written with the next.
  void append(const SaveBatch& batch, bool sync_now);
  // Writes a snapshot of everything saved when the journal holds anything
  // (at shutdown), waiting for a compaction under way.
  void compact();

  SimulatedBroker::SaveStats stats() const;
  void reset_stats();

 private:
  struct ShadowAccount {
    std::string header;  // compact JSON object of the header members
    std::vector<std::pair<std::uint64_t, std::string>> positions;
    std::vector<std::shared_ptr<const std::string>> deal_chunks;  // deals as "d,d,d", oldest first
    std::size_t deals = 0;
  };
  // What a snapshot is written from: the shadow as it stood at a rotation.
  struct Frozen {
    std::string broker;
    std::map<std::int64_t, ShadowAccount> accounts;
    std::uint64_t journal = 0;
  };

  std::filesystem::path segment_path(std::uint64_t n) const;
  struct SegmentFile {
    explicit SegmentFile(int f) : fd(f) {}
    ~SegmentFile() { ::close(fd); }
    SegmentFile(const SegmentFile&) = delete;
    SegmentFile& operator=(const SegmentFile&) = delete;
    int fd;
  };

  std::string record(const SaveBatch& batch);  // updates the shadow
  void write_pending(std::chrono::steady_clock::time_point oldest_change);
  void sync_written();
  void syncer_loop(std::stop_token stop);
  void rotate_and_compact(bool wait);
  bool write_snapshot(const Frozen& f);
  Frozen freeze();
  void compactor_loop(std::stop_token stop);
  void remove_segments_before(std::uint64_t n);

  std::filesystem::path file_;
  std::uint64_t compact_at_least_;
  int lock_fd_ = -1;

  // Used by the saving thread (one at a time: the broker serialises saves).
  std::uint64_t segment_ = 1;
  std::shared_ptr<SegmentFile> segment_file_;  // the segment saves go to, once opened
  std::uint64_t good_size_ = 0;  // bytes of the current segment known to be synced
  std::string pending_;          // records not yet written
  std::atomic<std::size_t> snapshot_bytes_{0};  // written by the compactor

  mutable std::mutex shadow_mutex_;
  std::string broker_text_;
  std::map<std::int64_t, ShadowAccount> shadow_;

  std::mutex compact_mutex_;
  std::condition_variable_any compact_cv_;
  std::optional<Frozen> job_;
  bool compacting_ = false;
  std::jthread compactor_;

  // Segments written to since their last sync, and the oldest change in them.
  std::mutex sync_mutex_;
  std::condition_variable_any sync_cv_;
  std::vector<std::shared_ptr<SegmentFile>> to_sync_;
  std::chrono::steady_clock::time_point unsynced_since_{};
  std::jthread syncer_;

  mutable std::mutex stats_mutex_;
  SimulatedBroker::SaveStats stats_;
};

namespace test_hooks {
// Called before each journal write with the segment's file descriptor and
// the bytes about to be written; a test blocks in it to play a slow disk, or
// writes part of the bytes itself and ends the process to play a kill in the
// middle of the write.
void set_journal_write_hook(std::function<void(int fd, const std::string& bytes)> hook);
}  // namespace test_hooks

}  // namespace corvantis::mt5

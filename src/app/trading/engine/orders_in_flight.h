#pragma once
// The orders in flight of each account, kept on disk beside the known
// positions: an order is written here before it is sent, and leaves only
// when the broker's books settle it (its position listed, its deal in the
// history, or the broker's own record of the order), or when its trading
// day is over. A restart, or a new process after a kill, reads them back,
// so that an order whose answer the last process never had is still
// counted against the limits of its pair and account, and is never sent
// again.
//
// Any thread. One mutex, a leaf: nothing is called out while it is held but
// the file's own writes.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/common/json_file.h"
#include "app/common/time.h"
#include "platform/mt5/terminal.h"

namespace corvantis::trading {

struct OrderInFlight {
  std::string id;  // unique among the orders in flight of every account
  std::int64_t login = 0;
  std::string pair;           // an opening's pair as the settings name it ("" for a close)
  mt5::TradeRequest request;  // as sent (with the filling mode last tried)
  common::TimePoint sent_at;
  // What the broker's books held just before the send, to tell the order's
  // own deal, position and order record from those before it; none where
  // the books could not be read.
  std::optional<std::set<std::uint64_t>> deals_before;
  std::optional<std::set<std::uint64_t>> positions_before;
  std::optional<std::set<std::uint64_t>> orders_before;
  double volume_before = 0.0;  // a close: the position's volume before it (0: not read)
  // An opening the broker filled whose position the positions do not list
  // yet: that position's ticket. 0 while the answer is not known.
  std::uint64_t filled = 0;

  bool is_close() const { return request.position != 0; }
  bool answer_lost() const { return filled == 0; }
  // "EURUSD BUY 0.10 lots", "close of position 100000123 (0.05 lots)".
  std::string what() const;
  // The UTC midnight that ends the order's trading day.
  common::TimePoint day_end() const;

  common::OrderedJson to_json() const;
  // Throws nlohmann::json::exception for an entry of the wrong form.
  static OrderInFlight from_json(const common::OrderedJson& j);
};

// ~/.corvantis/logs/orders_in_flight.json: {"<login>": [order, ...], ...}.
std::filesystem::path orders_in_flight_path();

class OrdersInFlight {
 public:
  // The account's orders in flight in the order they were sent, read from
  // the file at the first use.
  std::vector<OrderInFlight> of(std::int64_t login);
  // The order, new or changed (the same id), written to the file first and
  // then kept; false, with nothing kept, when the file could not be written.
  bool put(const OrderInFlight& order);
  // The accounts with orders in flight, in memory or in the file.
  std::vector<std::int64_t> logins();
  // Forgets the order, in the file too (a failed write is logged: the next
  // start reads the order again, and the broker's books settle it again).
  void erase(std::int64_t login, const std::string& id);
  // Forgets what is held; each account is read again from the file at its
  // next use (a start).
  void reload();
  // A new id for an order.
  static std::string new_id();

 private:
  std::mutex mutex_;
  std::map<std::int64_t, std::vector<OrderInFlight>> orders_;
  std::vector<OrderInFlight>& loaded_locked(std::int64_t login);
  bool save_locked(std::int64_t login, const std::vector<OrderInFlight>& orders);
};

}  // namespace corvantis::trading

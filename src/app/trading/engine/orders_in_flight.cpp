/*
 * Holds the unsettled orders of each account in memory and mirrors them in one JSON file, as a
 * list under each login. An account's list is read from the file at its first use; after that
 * lookups are answered from memory, and each change writes that account's whole list back. A new
 * or changed order reaches the file before memory, while a forgotten one leaves memory first. The
 * public methods of the store take its mutex and the helpers ending in `_locked` expect it held;
 * the file's own lock is taken inside it, never the other way round.
 */
#include "app/trading/engine/orders_in_flight.h"

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "app/common/logging.h"
#include "app/common/paths.h"
#include "app/common/pytext.h"
#include "app/ledger/day.h"

namespace corvantis::trading {

using common::OrderedJson;

namespace {

std::shared_ptr<spdlog::logger> logger() { return common::get_logger("app.trading.orders_in_flight"); }

// Whatever is finer than a millisecond is cut off, so a send time read back from the file can be
// slightly earlier than the one first held in memory.
std::int64_t to_ms(common::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Null means the books could not be read, an empty array that they were read and held nothing. The
// two must stay apart in the file, as an order can be told from earlier ones only against books
// that were read.
OrderedJson tickets_json(const std::optional<std::set<std::uint64_t>>& tickets) {
  if (!tickets) return nullptr;
  return OrderedJson(std::vector<std::uint64_t>(tickets->begin(), tickets->end()));
}

// A missing key reads like null. A value of the wrong form throws, which makes `loaded_locked`
// leave out that entry alone.
std::optional<std::set<std::uint64_t>> tickets_from(const OrderedJson& j, const char* key) {
  if (!j.contains(key) || j.at(key).is_null()) return std::nullopt;
  const auto list = j.at(key).get<std::vector<std::uint64_t>>();
  return std::set<std::uint64_t>(list.begin(), list.end());
}

OrderedJson request_json(const mt5::TradeRequest& r) {
  OrderedJson j = OrderedJson::object();
  j["action"] = r.action;
  j["magic"] = r.magic;
  j["symbol"] = r.symbol;
  j["volume"] = r.volume;
  j["price"] = r.price;
  j["sl"] = r.sl;
  j["tp"] = r.tp;
  j["deviation"] = r.deviation;
  j["type"] = r.type;
  j["type_filling"] = r.type_filling;
  j["type_time"] = r.type_time;
  j["comment"] = r.comment;
  j["position"] = r.position;
  return j;
}

// The fields read with `at` have no usable default: without one of them the entry throws and is
// left out. The others fall back to a default when the key is absent.
mt5::TradeRequest request_from(const OrderedJson& j) {
  mt5::TradeRequest r;
  r.action = j.at("action").get<int>();
  r.magic = j.at("magic").get<std::int64_t>();
  r.symbol = j.at("symbol").get<std::string>();
  r.volume = j.at("volume").get<double>();
  r.price = j.value("price", 0.0);
  r.sl = j.value("sl", 0.0);
  r.tp = j.value("tp", 0.0);
  r.deviation = j.value("deviation", std::uint64_t{0});
  r.type = j.at("type").get<int>();
  r.type_filling = j.value("type_filling", mt5::ORDER_FILLING_FOK);
  r.type_time = j.value("type_time", mt5::ORDER_TIME_GTC);
  r.comment = j.value("comment", std::string());
  r.position = j.at("position").get<std::uint64_t>();
  return r;
}

}  // namespace

std::string OrderInFlight::what() const {
  const std::string lots = common::format_fixed(request.volume, 2) + " lots";
  if (is_close()) return "close of position " + std::to_string(request.position) + " (" + lots + ")";
  return (pair.empty() ? request.symbol : pair) + (request.type == mt5::ORDER_TYPE_BUY ? " BUY " : " SELL ") + lots;
}

// An order sent at 23:50 UTC has ten minutes left of its day, one sent at 00:10 nearly the whole
// of it.
common::TimePoint OrderInFlight::day_end() const { return ledger::trading_day_start(sent_at) + std::chrono::hours(24); }

// The login is not in the entry, since it is the key the list stands under; `loaded_locked` puts
// it back after `from_json`.
OrderedJson OrderInFlight::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["id"] = id;
  j["pair"] = pair;
  j["sent_at_ms"] = to_ms(sent_at);
  j["request"] = request_json(request);
  j["deals_before"] = tickets_json(deals_before);
  j["positions_before"] = tickets_json(positions_before);
  j["orders_before"] = tickets_json(orders_before);
  j["volume_before"] = volume_before;
  j["filled"] = filled;
  return j;
}

OrderInFlight OrderInFlight::from_json(const OrderedJson& j) {
  OrderInFlight o;
  o.id = j.at("id").get<std::string>();
  o.pair = j.value("pair", std::string());
  o.sent_at = common::TimePoint(std::chrono::milliseconds(j.at("sent_at_ms").get<std::int64_t>()));
  o.request = request_from(j.at("request"));
  o.deals_before = tickets_from(j, "deals_before");
  o.positions_before = tickets_from(j, "positions_before");
  o.orders_before = tickets_from(j, "orders_before");
  o.volume_before = j.value("volume_before", 0.0);
  o.filled = j.value("filled", std::uint64_t{0});
  return o;
}

std::filesystem::path orders_in_flight_path() { return common::user_subdir("logs") / "orders_in_flight.json"; }

// The generator is shared by the whole process and is not thread-safe by itself, hence a mutex of
// its own. The id is padded to 16 hex digits: 255 gives "00000000000000ff".
std::string OrdersInFlight::new_id() {
  static std::mutex mutex;
  static std::mt19937_64 random{std::random_device{}()};
  std::lock_guard lock(mutex);
  return fmt::format("{:016x}", random());
}

std::vector<OrderInFlight>& OrdersInFlight::loaded_locked(std::int64_t login) {
  if (const auto it = orders_.find(login); it != orders_.end()) return it->second;
  // The empty list is entered before the file is read, so an account with no file, no key or a
  // failed read counts as loaded and is not read again until `reload`. The reference returned
  // stays valid while other accounts are added, as a std::map does not move its elements.
  auto& orders = orders_[login];
  try {
    const auto path = orders_in_flight_path();
    std::lock_guard file(common::file_mutex(path));
    const auto loaded = common::load_json_file(path);
    if (!loaded.ok()) {
      if (loaded.status == common::JsonLoadStatus::Unreadable)
        logger()->error(
            "Orders in flight not readable ({}; moved to {}): an order sent before the restart whose "
            "answer was lost is not counted",
            loaded.error, loaded.moved_to.string());
      return orders;
    }
    const std::string key = std::to_string(login);
    if (!loaded.doc.is_object() || !loaded.doc.contains(key) || !loaded.doc[key].is_array()) return orders;
    for (const auto& entry : loaded.doc[key]) {
      // Each entry has its own try, so a malformed one does not cost the account its other orders.
      try {
        auto o = OrderInFlight::from_json(entry);
        o.login = login;
        orders.push_back(std::move(o));
      } catch (const std::exception& e) {
        logger()->error("An order in flight of account {} left out: {}", login, e.what());
      }
    }
    if (!orders.empty()) logger()->info("Account {}: {} order(s) in flight read back", login, orders.size());
  } catch (const std::exception& e) {
    logger()->error("Orders in flight of account {} not read: {}", login, e.what());
  }
  return orders;
}

bool OrdersInFlight::save_locked(std::int64_t login, const std::vector<OrderInFlight>& orders) {
  try {
    OrderedJson list = OrderedJson::array();
    for (const auto& o : orders) list.push_back(o.to_json());
    common::update_json_file(orders_in_flight_path(), [&](OrderedJson& doc) {
      if (!doc.is_object()) doc = OrderedJson::object();
      // An account with nothing in flight loses its key; the lists of the other accounts in the
      // file stay as they are.
      if (list.empty()) doc.erase(std::to_string(login));
      else doc[std::to_string(login)] = list;
      return true;
    });
    return true;
  } catch (const std::exception& e) {
    logger()->error("Orders in flight of account {} not saved: {}", login, e.what());
    return false;
  }
}

std::vector<OrderInFlight> OrdersInFlight::of(std::int64_t login) {
  std::lock_guard lock(mutex_);
  return loaded_locked(login);
}

bool OrdersInFlight::put(const OrderInFlight& order) {
  std::lock_guard lock(mutex_);
  // A copy, not a reference: if the save fails, memory still holds what it held before the call.
  // An order with a known id is replaced in its place, which keeps the list in the order of
  // sending.
  auto orders = loaded_locked(order.login);
  const auto it = std::find_if(orders.begin(), orders.end(), [&](const OrderInFlight& o) { return o.id == order.id; });
  if (it != orders.end()) *it = order;
  else orders.push_back(order);
  if (!save_locked(order.login, orders)) return false;
  orders_[order.login] = std::move(orders);
  return true;
}

void OrdersInFlight::erase(std::int64_t login, const std::string& id) {
  std::lock_guard lock(mutex_);
  auto& orders = loaded_locked(login);
  // An unknown id ends here without a write to the file.
  if (std::erase_if(orders, [&](const OrderInFlight& o) { return o.id == id; }) == 0) return;
  save_locked(login, orders);
}

std::vector<std::int64_t> OrdersInFlight::logins() {
  std::set<std::int64_t> out;
  std::lock_guard lock(mutex_);
  for (const auto& [login, orders] : orders_)
    if (!orders.empty()) out.insert(login);
  try {
    const auto path = orders_in_flight_path();
    std::lock_guard file(common::file_mutex(path));
    const auto doc = common::load_json_or(path, OrderedJson::object());
    if (doc.is_object())
      for (const auto& [key, orders] : doc.items())
        if (orders.is_array() && !orders.empty()) out.insert(std::stoll(key));
  } catch (const std::exception& e) {
    logger()->debug("Orders in flight not listed: {}", e.what());
  }
  // The file's lock was released with the block above, which matters because `loaded_locked` takes
  // it for an account not loaded yet. For a loaded account memory decides: one whose last order
  // was erased is dropped here even if the file still lists it.
  std::erase_if(out, [&](std::int64_t login) { return loaded_locked(login).empty(); });
  return {out.begin(), out.end()};
}

void OrdersInFlight::reload() {
  std::lock_guard lock(mutex_);
  orders_.clear();
}

}  // namespace corvantis::trading

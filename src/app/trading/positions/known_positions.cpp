/*
 * Remembers, by account login, which positions were open, so that closes made while no engine ran
 * can still be noticed. save_known_positions writes an account's map to a JSON file and
 * load_known_positions reads it back. close_unbooked compares that map with the positions open
 * now, and saved_closes_settled runs this comparison against a live terminal. closes_shown answers
 * the separate question of whether a list of deals already accounts for the volume that has gone.
 * File errors caught here are logged rather than passed on to the caller.
 */
#include "app/trading/positions/known_positions.h"

#include <algorithm>

#include "app/common/logging.h"
#include "app/common/paths.h"

namespace corvantis::trading {

using common::OrderedJson;

namespace {
std::shared_ptr<spdlog::logger> logger() { return common::get_logger("app.trading.known_positions"); }
}  // namespace

bool KnownPosition::recorded(std::uint64_t deal) const {
  return std::find(recorded_deals.begin(), recorded_deals.end(), deal) != recorded_deals.end();
}

OrderedJson KnownPosition::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["ticket"] = position.ticket;
  j["symbol"] = position.symbol;
  j["type"] = position.type;
  j["volume"] = position.volume;
  j["price_open"] = position.price_open;
  j["sl"] = position.sl;
  j["tp"] = position.tp;
  j["time"] = position.time;
  j["magic"] = position.magic;
  j["recorded_deals"] = recorded_deals;
  // Written just when set, because from_json takes the key's presence to mean that a close is
  // awaited.
  if (close_awaited_since) j["close_awaited_since"] = *close_awaited_since;
  return j;
}

// The fields read with at() are required and throw when missing, which makes the loader drop the
// entry; the others fall back to defaults.
KnownPosition KnownPosition::from_json(const OrderedJson& j) {
  KnownPosition k;
  k.position.ticket = j.at("ticket").get<std::uint64_t>();
  // The identifier is not stored, so it is rebuilt from the ticket.
  k.position.identifier = k.position.ticket;
  k.position.symbol = j.at("symbol").get<std::string>();
  k.position.type = j.at("type").get<int>();
  k.position.volume = j.at("volume").get<double>();
  k.position.price_open = j.at("price_open").get<double>();
  k.position.sl = j.value("sl", 0.0);
  k.position.tp = j.value("tp", 0.0);
  k.position.time = j.at("time").get<std::int64_t>();
  k.position.magic = j.value("magic", std::int64_t{0});
  k.recorded_deals = j.value("recorded_deals", std::vector<std::uint64_t>{});
  if (j.contains("close_awaited_since")) k.close_awaited_since = j.at("close_awaited_since").get<std::int64_t>();
  return k;
}

// Adds up the position's opening and closing deals and compares the remainder with the volume
// still listed. With 0.30 in and 0.10 out, 0.20 remains: COMPLETE if 0.20 is listed, AWAITED if
// nothing is, since a closing deal has yet to appear.
ClosesShown closes_shown(const KnownPosition& known, const std::vector<mt5::TradeDeal>& deals, double listed) {
  // Absorbs floating-point error in the summed lots.
  constexpr double kLot = 1e-9;
  double in = 0.0, out = 0.0;
  for (const auto& d : deals) {
    if (d.position_id != known.position.ticket) continue;
    // The same ticket with another symbol, or below with another opening time, means the deals
    // belong to a different position.
    if (d.symbol != known.position.symbol) return ClosesShown::OTHER_POSITION;
    if (d.type != mt5::DEAL_TYPE_BUY && d.type != mt5::DEAL_TYPE_SELL) continue;
    if (d.entry == mt5::DEAL_ENTRY_IN) {
      if (d.time != known.position.time) return ClosesShown::OTHER_POSITION;
      in += d.volume;
    } else if (d.entry == mt5::DEAL_ENTRY_OUT || d.entry == mt5::DEAL_ENTRY_OUT_BY) {
      out += d.volume;
    }
  }
  // Without an opening deal the history is incomplete, so no conclusion is drawn from it yet.
  if (in <= kLot || in - out > listed + kLot) return ClosesShown::AWAITED;
  return ClosesShown::COMPLETE;
}

std::filesystem::path known_positions_path() { return common::user_subdir("logs") / "known_positions.json"; }

std::optional<KnownPositions> load_known_positions(std::int64_t login) {
  try {
    const auto path = known_positions_path();
    std::lock_guard lock(common::file_mutex(path));
    const auto loaded = common::load_json_file(path);
    if (!loaded.ok()) {
      if (loaded.status == common::JsonLoadStatus::Unreadable)
        logger()->warn("Known positions not readable ({}): closes made while no engine ran cannot be found",
                          loaded.error);
      // An empty optional means no list could be read for the account, unlike an empty map, which
      // means a list holding no usable entry.
      return std::nullopt;
    }
    const std::string key = std::to_string(login);
    if (!loaded.doc.is_object() || !loaded.doc.contains(key) || !loaded.doc[key].is_array()) return std::nullopt;
    KnownPositions out;
    for (const auto& entry : loaded.doc[key]) {
      // Caught per entry, so one malformed position does not cost the account the rest.
      try {
        auto k = KnownPosition::from_json(entry);
        out[k.position.ticket] = std::move(k);
      } catch (const std::exception& e) {
        logger()->warn("Known position of account {} left out: {}", login, e.what());
      }
    }
    return out;
  } catch (const std::exception& e) {
    logger()->warn("Known positions of account {} not loaded: {}", login, e.what());
    return std::nullopt;
  }
}

bool close_unbooked(const KnownPositions& known, const std::vector<mt5::TradePosition>& open, common::TimePoint now) {
  // The UTC day of a Unix time (the trading day).
  auto day_of = [](std::int64_t seconds) { return seconds / 86400 - (seconds % 86400 < 0 ? 1 : 0); };
  // Division cuts toward zero, so day_of subtracts one for a negative remainder: second -1 falls
  // on day -1, second 86400 on day 1.
  const std::int64_t today = day_of(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  for (const auto& [ticket, k] : known) {
    if (k.close_awaited_since) {
      // An awaited close counts on the UTC day its wait began; after that it is passed over
      // without looking at the open list.
      if (day_of(*k.close_awaited_since) == today) return true;
      continue;
    }
    // A plain copy, because a C++17 lambda cannot portably capture a structured binding.
    const std::uint64_t id = ticket;
    const auto it = std::find_if(open.begin(), open.end(), [id](const auto& p) { return p.ticket == id; });
    // A smaller volume is a partial close: 0.30 saved and 0.20 open returns true, while a larger
    // volume does not.
    if (it == open.end() || it->volume < k.position.volume - 1e-9) return true;
  }
  return false;
}

bool saved_closes_settled(mt5::Terminal& terminal) {
  // Held to the end, so the login and the open positions are read under one lock.
  std::lock_guard session(terminal.session_mutex());
  const auto account = terminal.account_info();
  if (!account) return false;
  const auto saved = load_known_positions(account->login);
  if (!saved || saved->empty()) return true;
  const auto open = terminal.positions_get();
  // A failed query gives false, whereas a successful but empty list is still compared.
  return open && !close_unbooked(*saved, *open, common::now());
}

// Replaces the account's whole list, so positions absent from the map are forgotten, while other
// logins in the document stay as they were.
void save_known_positions(std::int64_t login, const KnownPositions& positions) {
  try {
    OrderedJson list = OrderedJson::array();
    for (const auto& [ticket, k] : positions) list.push_back(k.to_json());
    common::update_json_file(known_positions_path(), [&](OrderedJson& doc) {
      // A document such as an array cannot be indexed by login, so it is replaced with an empty
      // object.
      if (!doc.is_object()) doc = OrderedJson::object();
      doc[std::to_string(login)] = list;
      return true;
    });
  } catch (const std::exception& e) {
    logger()->warn("Known positions of account {} not saved: {}", login, e.what());
  }
}

}  // namespace corvantis::trading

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
  return j;
}

KnownPosition KnownPosition::from_json(const OrderedJson& j) {
  KnownPosition k;
  k.position.ticket = j.at("ticket").get<std::uint64_t>();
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
  return k;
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
      return std::nullopt;
    }
    const std::string key = std::to_string(login);
    if (!loaded.doc.is_object() || !loaded.doc.contains(key) || !loaded.doc[key].is_array()) return std::nullopt;
    KnownPositions out;
    for (const auto& entry : loaded.doc[key]) {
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

void save_known_positions(std::int64_t login, const KnownPositions& positions) {
  try {
    OrderedJson list = OrderedJson::array();
    for (const auto& [ticket, k] : positions) list.push_back(k.to_json());
    common::update_json_file(known_positions_path(), [&](OrderedJson& doc) {
      if (!doc.is_object()) doc = OrderedJson::object();
      doc[std::to_string(login)] = list;
      return true;
    });
  } catch (const std::exception& e) {
    logger()->warn("Known positions of account {} not saved: {}", login, e.what());
  }
}

}  // namespace corvantis::trading

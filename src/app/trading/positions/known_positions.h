#pragma once
// The positions an engine has seen open on each account, kept across
// restarts. A position the broker closes while no engine runs (its stop, its
// target, a stop-out) is found gone by the next engine's first look at the
// account, and its close is recorded then. With each position go the
// closing deals already recorded for it (partial closes), so that no close
// is recorded twice, by one engine or across restarts.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "app/common/json_file.h"
#include "platform/mt5/terminal.h"

namespace corvantis::trading {

struct KnownPosition {
  mt5::TradePosition position;                // as last seen open
  std::vector<std::uint64_t> recorded_deals;  // its closing deals already recorded

  bool recorded(std::uint64_t deal) const;
  // Ticket, symbol, side, volume, prices, opening time, magic and the
  // recorded deals; what the bookkeeping of a close needs.
  common::OrderedJson to_json() const;
  // Throws nlohmann::json::exception for an entry of the wrong form.
  static KnownPosition from_json(const common::OrderedJson& j);
};

// By position ticket.
using KnownPositions = std::map<std::uint64_t, KnownPosition>;

// ~/.corvantis/logs/known_positions.json: {"<login>": [position, ...], ...}.
std::filesystem::path known_positions_path();

// The positions saved for the account; none when nothing was ever saved for
// it. A file that cannot be read is moved aside (and reads as nothing saved);
// an entry of the wrong form is left out.
std::optional<KnownPositions> load_known_positions(std::int64_t login);

// Replaces what is saved for the account. Never throws: a failure is logged
// and the engine goes on with what it holds in memory.
void save_known_positions(std::int64_t login, const KnownPositions& positions);

}  // namespace corvantis::trading

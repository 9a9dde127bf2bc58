#pragma once
// The positions an engine has seen open on each account, kept across
// restarts. A position the broker closes while no engine runs (its stop, its
// target, a stop-out) is found gone by the next engine's first look at the
// account, and its close is recorded then. With each position go the
// closing deals already recorded for it (partial closes), so that no close
// is recorded twice, by one engine or across restarts.
//
// A position that left the list (or shrank) stays known until the broker's
// deal history shows the closing deals that account for it: the history may
// trail the list by minutes (a close whose answer was lost, a stop-out), and
// until it shows them the account's day is not known.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "app/common/json_file.h"
#include "app/common/time.h"
#include "platform/mt5/terminal.h"

namespace corvantis::trading {

struct KnownPosition {
  mt5::TradePosition position;                // as last seen open
  std::vector<std::uint64_t> recorded_deals;  // its closing deals already recorded
  // When the list first showed less of it than its deals account for (gone,
  // or smaller): since then a closing deal is awaited. Unix seconds.
  std::optional<std::int64_t> close_awaited_since;
  // Said once in the log that a day passed without the deal (not saved).
  bool never_seen_logged = false;

  bool recorded(std::uint64_t deal) const;
  // Ticket, symbol, side, volume, prices, opening time, magic and the
  // recorded deals; what the bookkeeping of a close needs.
  common::OrderedJson to_json() const;
  // Throws nlohmann::json::exception for an entry of the wrong form.
  static KnownPosition from_json(const common::OrderedJson& j);
};

// By position ticket.
using KnownPositions = std::map<std::uint64_t, KnownPosition>;

// What the broker's deals of a known position (read by its ticket) show of
// its closes, against the volume the list holds of it now (0 when it left
// the list).
enum class ClosesShown {
  OTHER_POSITION,  // the deals tell of another position (a file of another broker or account)
  AWAITED,         // they do not account for the volume it lost: a closing deal is still to come
  COMPLETE,        // its opening and its closes add up to what the list holds
};
// The deals are the position's as it was known when they name its pair and
// its opening second. An empty list shows nothing: a history that does not
// show the opening of a position of ours is one that trails.
ClosesShown closes_shown(const KnownPosition& known, const std::vector<mt5::TradeDeal>& deals, double listed);

// ~/.corvantis/logs/known_positions.json: {"<login>": [position, ...], ...}.
std::filesystem::path known_positions_path();

// The positions saved for the account; none when nothing was ever saved for
// it. A file that cannot be read is moved aside (and reads as nothing saved);
// an entry of the wrong form is left out.
std::optional<KnownPositions> load_known_positions(std::int64_t login);

// Whether a close of the known positions may be missing from the deal
// history of the trading day of `now`: one of them left `open` (the list)
// or shrank there, or its close is awaited since that day began. (One
// awaited since an earlier day is that day's.)
bool close_unbooked(const KnownPositions& known, const std::vector<mt5::TradePosition>& open, common::TimePoint now);

// Whether the account the terminal is logged in to has no saved position
// of ours that left the list (or shrank) with its close not yet booked: a
// deal history read now may trail the list otherwise. For readers without
// an engine's books (the views); false when the positions cannot be read.
bool saved_closes_settled(mt5::Terminal& terminal);

// Replaces what is saved for the account. Never throws: a failure is logged
// and the engine goes on with what it holds in memory.
void save_known_positions(std::int64_t login, const KnownPositions& positions);

}  // namespace corvantis::trading

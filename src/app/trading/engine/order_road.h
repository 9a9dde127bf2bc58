#pragma once
// The order road: the one way from the program to the terminal for every
// order that changes the account. Each opening (a signal's, a reversal's, a
// hedge's, the user's by hand) passes one gate here against the bot mode and
// the account's books, with the orders in flight counted; each close and
// partial close is sent from here, and each stop change. Nothing else in
// the program calls `order_send` (a layout test holds it).
//
// An order is in flight from just before its send until the broker's books
// settle it: it is written to disk first (`OrdersInFlight`), so that a
// restart, or a new process after a kill, still knows it. An order whose
// answer is lost is looked for in the broker's books for at most about two
// seconds (the terminal stays held that long), then once more at every pass.
// What settles it is the broker's evidence alone, never the time it has
// waited: its position listed, its deal in the history, or the broker's own
// record of the order (filled; or cancelled, rejected or expired, which
// proves it was not taken). That the books do not show it proves nothing: a
// terminal's books can trail an order by minutes. Until then an opening
// counts as a position and a trade of its pair and account, and nothing more
// is sent for its pair; a partial close is not repeated, while a full close,
// which cannot close more than the position holds, is sent again when asked
// again. An order the books never show stays counted for the rest of its
// trading day (UTC), and is then logged as never seen; should it turn up
// later, the reconciliation adopts its position like any position of ours.
// An opening the broker filled whose position the positions do not list yet
// counts as a position the same way, until they list it or its close shows.
// Another filling mode is tried only when the broker refuses the mode.
//
// Any thread; the caller holds nothing. The records of the orders in flight
// have a lock of their own (docs/DESIGN.md has the order of the locks); a
// look at one account's orders runs with the connection held on it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/common/time.h"
#include "app/trading/engine/order_execution.h"
#include "app/trading/engine/orders_in_flight.h"
#include "app/trading/positions/trade_results.h"
#include "platform/mt5/terminal.h"

namespace corvantis::trading {

class TradingEngine;
class AccountBooks;

// Who asks for an opening.
enum class OrderKind { SIGNAL, REVERSAL, HEDGE, MANUAL };
const char* to_string(OrderKind kind);

// An opening as its caller asks for it. A signal's, a reversal's and a
// hedge's lots are fitted to the limits and the risk at the stop (a hedge is
// never lifted to the least lot); the user's lots are sent as typed or
// refused with the reason.
struct OpeningOrder {
  OrderKind kind = OrderKind::SIGNAL;
  std::string symbol;  // the pair
  std::string action;  // "BUY" or anything else for a sell
  double volume = 0.0;
  std::optional<double> stop_loss;
  std::optional<double> take_profit;
  std::optional<double> stop_loss_pips;  // the distance the risk is measured at without a stop price
  std::optional<double> entry;           // the signal's price, for the validator's distances
};

// What one send came to.
struct SendOutcome {
  std::optional<mt5::OrderSendResult> result;  // the broker's answer, or the one its books show
  bool done = false;
  bool in_flight = false;  // the answer was lost and the books do not show it yet
  // An opening carried out: its record in flight, kept until the positions
  // list what it opened.
  std::optional<OrderInFlight> record;
};

class OrderRoad {
 public:
  explicit OrderRoad(TradingEngine& engine);

  // After a send with no answer, the broker's books are read this many
  // times, this far apart (the terminal held at most ~2 s).
  static constexpr int kLostAnswerReads = 8;
  static constexpr std::chrono::milliseconds kLostAnswerPause{250};

  // An opening: the gate, then the order, on the account the work is for.
  TradeResult open(const OpeningOrder& order);
  // What the gate says of the opening now, without sending it: why not,
  // or nothing with `volume` set to the lots it would send.
  std::optional<std::string> check(const OpeningOrder& order, double& volume);
  // A close of `request.position` (a market deal against it) for
  // `request.volume` lots, with the filling fallback and the lost-answer
  // rule; `listed` is the position's volume as the positions list it now.
  // While an earlier close of the position is in flight, a close of the
  // whole listed volume is sent again and a partial one is not. The
  // connection must be held on `login`. Throws std::invalid_argument for a
  // request that closes nothing.
  SendOutcome close(mt5::Terminal& terminal, std::int64_t login, mt5::TradeRequest& request, double listed);
  // A stop change (TRADE_ACTION_SLTP) of an open position, sent once; the
  // terminal's answer, or none. Throws std::invalid_argument for any other
  // request.
  std::optional<mt5::OrderSendResult> change_stops(mt5::Terminal& terminal, const mt5::TradeRequest& request);
  // Looks once more for the orders in flight on `login`: what the broker's
  // books show is adopted (an opening counted, noted and its pair's cooldown
  // started), what its records prove not taken is dropped, what outlived its
  // trading day is logged as never seen. The connection must be held on it.
  void settle(mt5::Terminal& terminal, std::int64_t login);

  // Openings in flight or filled but not yet among the positions of
  // `positions`, on `login` (on `pair` when given).
  int unseen_openings(std::int64_t login, const std::vector<mt5::TradePosition>& positions,
                      const std::string& pair = "");
  // Openings on `login` whose answer was lost: trades of the day not yet in
  // the books.
  int openings_in_flight(std::int64_t login);
  bool close_in_flight(std::int64_t login, std::uint64_t position);
  // What waits for the broker's books on these accounts, a line per order:
  // which order, since when, and what it holds back.
  std::vector<std::string> waiting(const std::vector<std::int64_t>& logins);
  // The same on every account that has orders in flight.
  std::vector<std::string> waiting_everywhere();
  // A start: the orders in flight are read back from disk.
  void reload();

  // Closes every position of the account the terminal is on, for a view
  // that has no engine (the dashboard before the bot was ever started): one
  // immediate-or-cancel market order each, none sent twice. The closes and
  // the errors, per position.
  struct UnattendedClose {
    int closed = 0;
    std::vector<std::string> errors;
  };
  static UnattendedClose close_all_unattended(mt5::Terminal& terminal);

  // How the lost-answer look waits between reads (the engine's pause on the
  // injected clock; tests replace it).
  void set_pause(std::function<void(std::chrono::milliseconds)> pause);

 private:
  TradingEngine& engine_;
  OrdersInFlight orders_;
  // The orders read back from disk that this process has not adopted yet
  // (an opening filled before a restart is counted again once).
  std::mutex mutex_;
  std::set<std::string> adopted_;
  std::function<void(std::chrono::milliseconds)> pause_;

  // Why the account's books, limits and the bot mode refuse the opening
  // now; nothing when they allow it. The connection must be held on
  // `login`; `open` are the account's positions now. `volume` is set to the
  // lots to send.
  std::optional<std::string> gate(mt5::Terminal& terminal, std::int64_t login, const OpeningOrder& order,
                                  const std::vector<mt5::TradePosition>& open, double& volume);
  // One request with the filling fallback and the lost-answer rule, its
  // record in flight written before each send. The connection must be held
  // on `login`.
  SendOutcome send(mt5::Terminal& terminal, std::int64_t login, mt5::TradeRequest& request);
  void wait(std::chrono::milliseconds pause);
  // An opening that filled: counted, noted among the known positions, its
  // pair's cooldown started; kept in flight while the positions do not
  // list it.
  void adopt_opening(mt5::Terminal& terminal, OrderInFlight order, std::uint64_t ticket);
  static void books_before(mt5::Terminal& terminal, OrderInFlight& order);
  // What the broker's books say of an order in flight now.
  struct Look {
    std::optional<mt5::OrderSendResult> done;  // carried out
    std::optional<mt5::TradeOrder> not_taken;  // the broker's record that it was not
  };
  static Look look_for(mt5::Terminal& terminal, const OrderInFlight& order);
};

}  // namespace corvantis::trading

#pragma once
// The order road: the one way from the program to the terminal for every
// order that changes the account. Each opening (a signal's, a reversal's, a
// hedge's, the user's by hand) passes one gate here against the account's
// books, with the orders in flight counted; each close, partial close and
// stop change is sent from here. Nothing else in the program calls
// `order_send` (a layout test holds it).
//
// An order whose answer is lost is looked for in the broker's books for at
// most about two seconds (the terminal stays held that long). If they do not
// show it, it is in flight: it is never sent again, with this filling mode or
// another; it counts as a position and a trade of its pair, and no other
// order goes for its pair (or, for a close, its position) until a later look
// adopts what turned up, or until the books have shown nothing for
// `kInFlightPatience`, after which the pass decides anew. Another filling
// mode is tried only when the broker refuses the mode.
//
// Any thread; the caller holds nothing. Its own lock guards the orders in
// flight and the fills not yet seen among the positions (docs/DESIGN.md has
// the order of the locks).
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
};

class OrderRoad {
 public:
  explicit OrderRoad(TradingEngine& engine);

  // After a send with no answer, the broker's books are read this many
  // times, this far apart (the terminal held at most ~2 s).
  static constexpr int kLostAnswerReads = 8;
  static constexpr std::chrono::milliseconds kLostAnswerPause{250};
  // How long an order in flight waits for the books to show it before the
  // pass decides anew.
  static constexpr std::chrono::minutes kInFlightPatience{2};

  // An opening: the gate, then the order, on the account the work is for.
  TradeResult open(const OpeningOrder& order);
  // What the gate says of the opening now, without sending it: why not,
  // or nothing with `volume` set to the lots it would send.
  std::optional<std::string> check(const OpeningOrder& order, double& volume);
  // Why the account's books and limits refuse the opening now; nothing when
  // they allow it. The connection must be held on `login`; `open` are the
  // account's positions now. `volume` is set to the lots to send.
  std::optional<std::string> gate(mt5::Terminal& terminal, std::int64_t login, const OpeningOrder& order,
                                  const std::vector<mt5::TradePosition>& open, double& volume);
  // One request with the filling fallback and the lost-answer rule. The
  // connection must be held on `login`.
  SendOutcome send(mt5::Terminal& terminal, std::int64_t login, mt5::TradeRequest& request);
  // A request that names no filling mode (a stop change): sent once.
  std::optional<mt5::OrderSendResult> send_once(mt5::Terminal& terminal, const mt5::TradeRequest& request);
  // Looks once more for the orders in flight on `login`: what turned up is
  // adopted (an opening counted, noted and its pair's cooldown started),
  // what waited too long is given up. The connection must be held on it.
  void settle(mt5::Terminal& terminal, std::int64_t login);

  // Openings in flight or filled but not yet among the positions of
  // `positions`, on `login` (on `pair` when given).
  int unseen_openings(std::int64_t login, const std::vector<mt5::TradePosition>& positions,
                      const std::string& pair = "") const;
  int openings_in_flight(std::int64_t login) const;
  bool close_in_flight(std::int64_t login, std::uint64_t position) const;
  // Forgets every order in flight (a start, where the books are read anew).
  void clear();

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
  struct Before {
    std::optional<std::set<std::uint64_t>> deals;
    std::optional<std::set<std::uint64_t>> positions;
    double volume = 0.0;
  };
  struct InFlight {
    std::int64_t login = 0;
    std::string pair;  // an opening's pair ("" for a close)
    mt5::TradeRequest request;
    Before before;
    common::TimePoint sent_at;
  };
  struct Fill {
    std::int64_t login = 0;
    std::uint64_t ticket = 0;
    std::string pair;
    std::string broker_symbol;
    common::TimePoint at;
  };

  TradingEngine& engine_;
  mutable std::mutex mutex_;
  std::vector<InFlight> in_flight_;
  std::vector<Fill> fills_;
  std::function<void(std::chrono::milliseconds)> pause_;

  void wait(std::chrono::milliseconds pause);
  // An opening that filled: counted, noted among the known positions, its
  // pair's cooldown started.
  void adopt_opening(mt5::Terminal& terminal, std::int64_t login, const std::string& pair,
                     const std::string& broker_symbol, std::uint64_t ticket, common::TimePoint at);
  static Before books_before(mt5::Terminal& terminal, const mt5::TradeRequest& request);
  struct Look {
    std::optional<mt5::OrderSendResult> done;
    bool readable = false;
  };
  static Look look_for(mt5::Terminal& terminal, const mt5::TradeRequest& request, const Before& before);
};

}  // namespace corvantis::trading

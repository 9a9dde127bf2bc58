// The management of every open position on each pass: the position manager's
// decision, logged beside the position-intelligence adapter's verdict, and
// carried out (stop moves, partial closes, whole closes), each change reported
// to the views and the chat; a smart reversal may follow a loss-limit close.
// Without a position manager a plain breakeven and trailing stop run.
//
// Stops only ever tighten: a move that would give a position more room than
// its current stop is not sent.
#include <cmath>

#include "app/common/pytext.h"
#include "app/common/setting_keys.h"
#include "app/trading/chatbot/helvo_bot_client.h"
#include "app/trading/engine/engine.h"
#include "app/trading/engine/engine_trading_internal.h"
#include "app/trading/position_intelligence/pic_corvantis_adapter.h"
#include "app/trading/positions/position_manager.h"

namespace corvantis::trading {

using common::OrderedJson;

namespace {

// Whether `new_sl` gives the position less room than `current_sl` (0: none).
bool tightens(bool buy, double current_sl, double new_sl) {
  // Without a stop any new one limits the risk, so it counts as tighter on either side.
  if (current_sl == 0.0) return true;
  // The comparison is strict, so an unchanged stop is not sent again. A buy's stop tightens
  // upwards, from 1.0950 to 1.0960; a sell's downwards, from 1.1050 to 1.1040.
  return buy ? new_sl > current_sl : new_sl < current_sl;
}

// The chat's name for the kind of a whole close.
const char* close_alert_action(PositionActionType kind) {
  switch (kind) {
    case PositionActionType::CLOSE_LOSS_LIMIT: return "LOSS_LIMIT";
    case PositionActionType::CLOSE_DAILY_LIMIT: return "DAILY_LIMIT";
    case PositionActionType::CLOSE_PEAK_REVERSAL: return "PEAK_REVERSAL";
    case PositionActionType::CLOSE_TIRED_PROFIT: return "TIRED_PROFIT";
    case PositionActionType::CLOSE_TIMEOUT: return "TIME_EXIT";
    // A kind without a case of its own reaches the chat as a plain "CLOSE".
    default: return "CLOSE";
  }
}

// The log's name for it: "Loss limit", "Daily limit", ...
const char* close_log_name(PositionActionType kind) {
  switch (kind) {
    case PositionActionType::CLOSE_LOSS_LIMIT: return "Loss limit";
    case PositionActionType::CLOSE_DAILY_LIMIT: return "Daily limit";
    case PositionActionType::CLOSE_PEAK_REVERSAL: return "Peak reversal";
    case PositionActionType::CLOSE_TIRED_PROFIT: return "Tired profit";
    case PositionActionType::CLOSE_TIMEOUT: return "Time exit";
    default: return "Managed";
  }
}

}  // namespace

// Each position goes one of two ways: the plain stops from the settings, or a decision whose
// changes are carried out in their order. The prices, volumes and profits used are those of the
// list passed in, not read again between changes; only the stop is followed as it moves.
void TradingEngine::_manage_positions(const std::vector<OpenPosition>& positions,
                                      const std::optional<AccountSnapshot>& account) {
  // Declared before the loop so that it lasts until the function returns and covers every call
  // made for the positions. Without account figures it is given no login.
  engine_detail::PassAccountScope scope(*this,
                                        account ? std::optional<std::int64_t>(account->login) : std::nullopt);
  // The manager of the account these positions are on: its hard stops are
  // sized for that account's equity and its budget counts that account's
  // closes.
  const auto pm = account ? position_manager_for(account->login) : position_manager();
  // The adapter and the relay are fetched once for the pass; either can be null, so each use below
  // tests it first.
  const auto adapter = pic_adapter();
  const auto relay = telegram_relay();
  for (const auto& position : positions) {
    try {
      const std::int64_t ticket = position.ticket;
      const bool buy = position.is_buy();
      const double pip = engine_pip_size(position.symbol);
      // Positive means profit on both sides. With a pip of 0.0001, an entry at 1.1000 and a price
      // of 1.1025, a buy stands at 25 pips and a sell at -25.
      const double pips = buy ? (position.current - position.entry) / pip : (position.entry - position.current) / pip;
      // A working copy, moved on after each stop change that succeeds. `position.sl` keeps its
      // value from before the pass, so comparing a second change with it could let through a stop
      // looser than the one just set.
      double current_sl = position.sl;

      // A `decision_source` alone is enough to skip the plain stops, even when there is no
      // manager.
      if (!pm && !decision_source) {
        // Fallback stops from the settings.
        const auto view = settings_->view();
        if (view.get(common::keys::ENABLE_BREAKEVEN)) {
          const double trigger = view.get(common::keys::BREAKEVEN_TRIGGER);
          const double lock = view.get(common::keys::BREAKEVEN_LOCK);
          // The lock puts the stop on the profit side of the entry: with 2 pips and an entry at
          // 1.1000, a buy's stop goes to 1.1002 and a sell's to 1.0998.
          const double stop = buy ? position.entry + lock * pip : position.entry - lock * pip;
          // The send stands last in the condition, so it happens only when the trigger is reached
          // and the stop would tighten. On later passes the stop already set is no longer tighter
          // than itself, so it is not repeated. A stop exactly at the entry is left to the
          // trailing.
          if (pips >= trigger && current_sl != position.entry && tightens(buy, current_sl, stop) &&
              _modify_sl(ticket, stop)) {
            logger_->info("Breakeven set for {}", ticket);
            current_sl = stop;
          }
        }
        if (view.get(common::keys::ENABLE_TRAILING)) {
          const double start = view.get(common::keys::TRAILING_START);
          const double distance = view.get(common::keys::TRAILING_DISTANCE);
          if (pips >= start) {
            // Measured against the stop the breakeven may just have set. With a distance of 15
            // pips, a buy at 1.1030 gets a stop at 1.1015; if the price falls back to 1.1025 the
            // result would be 1.1010, which does not tighten and is not sent.
            const double stop = buy ? position.current - distance * pip : position.current + distance * pip;
            if (tightens(buy, current_sl, stop) && _modify_sl(ticket, stop)) current_sl = stop;
          }
        }
        // Must stay: the code below calls the manager when there is no `decision_source`, and this
        // branch is where both are missing.
        continue;
      }

      // When both exist `decision_source` wins and the manager is not asked.
      const PositionManagerDecision decision =
          decision_source ? decision_source(position) : pm->manage_position(position, position.current);

      // The merged verdict is only logged; the changes carried out below are those of `decision`.
      // The inner try keeps a failure of the adapter from costing the position its own decision.
      if (adapter && adapter->config().enable_pic_analysis) {
        try {
          std::optional<position_intelligence::AccountFigures> figures;
          if (account)
            figures = position_intelligence::AccountFigures{account->balance, account->equity, account->profit,
                                                            account->margin, account->margin_free};
          const auto merged = adapter->enhance_position_management(position, position.current, decision, figures);
          if (merged.final_action && !merged.final_action->empty())
            logger_->debug("PIC enhanced {}: {} (PIC influenced: {})", ticket, *merged.final_action,
                           merged.pic_influenced ? common::py_bool(*merged.pic_influenced) : "None");
        } catch (const std::exception& e) {
          logger_->debug("PIC enhancement failed for {}: {}", ticket, e.what());
        }
      }

      // Within this loop `continue` gives up one change and goes on to the next, while `break`
      // ends the position's turn.
      for (const auto& change : decision.changes) {
        const std::string& reason = change.reason;
        if (change.action == PositionActionType::MODIFY_SL) {
          // Zero stands for no stop here and has to be caught before `tightens`: for a sell with a
          // stop at 1.1050, 0 is the lower number and would pass as tighter.
          if (!change.new_sl || *change.new_sl == 0.0) continue;
          const double new_sl = *change.new_sl;
          if (!tightens(buy, current_sl, new_sl)) {
            logger_->debug("Position {}: SL {} would loosen the stop {}, not sent ({})", ticket,
                           common::format_fixed(new_sl, 5), common::format_fixed(current_sl, 5), reason);
            continue;
          }
          // After a failure `current_sl` stays as it was, so the next change is still compared
          // with the last stop known to be set.
          if (!_modify_position_sl_tp(ticket, new_sl)) {
            logger_->warn("Position {}: Failed to modify SL ({})", ticket, reason);
            continue;
          }
          current_sl = new_sl;
          logger_->info("Position {}: SL modified to {} ({})", ticket, common::format_fixed(new_sl, 5), reason);
          OrderedJson e = OrderedJson::object();
          e["type"] = "position_modified";
          e["symbol"] = position.symbol;
          e["ticket"] = ticket;
          e["action"] = "MODIFY_SL";
          e["reason"] = reason;
          e["new_sl"] = new_sl;
          e["pips"] = pips;
          report_trade(engine_detail::stamped(std::move(e)));
          // The chat hears only of stop moves whose reason contains one of these words, matched by
          // case; the rest go to the log and the views alone. Rewording a reason where it is made
          // can therefore silence its message.
          if (relay && (reason.find("Breakeven") != std::string::npos ||
                        reason.find("Profit lock") != std::string::npos ||
                        reason.find("Trailing") != std::string::npos)) {
            PositionUpdate update;
            update.ticket = std::to_string(ticket);
            update.symbol = position.symbol;
            update.action = reason;
            update.new_sl = new_sl;
            relay->send_position_update(update);
          }
        } else if (change.action == PositionActionType::CLOSE_PARTIAL) {
          const double lots = change.volume.value_or(0.0);
          // Written as a negation so that a NaN is refused too. The volume is tested because the
          // next step divides by it.
          if (!(lots > 0) || !(position.volume > 0)) continue;
          // The decision gives lots but `partial_close` takes a percentage: 0.03 lots of a 0.10
          // lot position is sent as 30.
          const CloseResult r = partial_close(ticket, lots / position.volume * 100.0);
          if (!r.success) continue;
          logger_->info("Position {}: Partial close {} lots ({})", ticket, common::float_repr(lots), reason);
          OrderedJson e = OrderedJson::object();
          e["type"] = "partial_close";
          e["symbol"] = position.symbol;
          e["ticket"] = ticket;
          e["action"] = "PARTIAL_CLOSE";
          e["volume"] = lots;
          e["reason"] = reason;
          report_trade(engine_detail::stamped(std::move(e)));
          if (relay) {
            PositionUpdate update;
            update.ticket = std::to_string(ticket);
            update.symbol = position.symbol;
            update.action = "Partial close " + common::float_repr(lots) + " lots";
            update.reason = reason;
            relay->send_position_update(update);
          }
          // A partial close that took the whole position ends its turn.
          if (r.volume >= position.volume) break;
        } else {
          // Every other kind closes the whole position; a close decided and
          // not carried out would leave the position unmanaged at its risk.
          const std::string closed_side = position.type;
          // If the close fails, the following changes in the list still get their turn, and
          // nothing is reported.
          const CloseResult r = close_position(ticket);
          if (!r.success) continue;
          const bool loss_limit = change.action == PositionActionType::CLOSE_LOSS_LIMIT;
          if (loss_limit)
            logger_->warn("Position {}: Loss limit close ({})", ticket, reason);
          else
            logger_->info("Position {}: {} close ({})", ticket, close_log_name(change.action), reason);
          if (loss_limit) {
            OrderedJson e = OrderedJson::object();
            e["type"] = "loss_limit_close";
            e["symbol"] = position.symbol;
            e["ticket"] = ticket;
            e["action"] = "LOSS_LIMIT";
            e["reason"] = reason;
            // The profit as it stood in the list passed in, before the close; the chat alert below
            // carries the one the close returned, so the two can differ.
            e["profit"] = position.pnl;
            report_trade(engine_detail::stamped(std::move(e)));
          }
          if (relay) {
            CloseAlert alert;
            alert.ticket = std::to_string(ticket);
            alert.symbol = position.symbol;
            alert.action = close_alert_action(change.action);
            alert.reason = reason;
            alert.entry = position.entry;
            alert.close_price = r.price;
            alert.profit = r.profit;
            relay->send_close_alert(alert);
          }
          // Reached only after a close that succeeded, so a reversal is not opened against a
          // position that is still there. It is given the side that was closed, and an empty
          // answer means that no reversal follows.
          if (loss_limit || change.action == PositionActionType::CLOSE_TIMEOUT) {
            if (const auto reversal = _check_smart_reversal(position.symbol, closed_side))
              _execute_reversal(*reversal);
          }
          break;  // the position is gone: no further change applies
        }
      }
    } catch (const std::exception& e) {
      // Caught per position, so one that throws does not leave those after it unmanaged. Changes
      // already carried out for it stand.
      logger_->error("Error managing position {}: {}", position.ticket, e.what());
    }
  }
}

}  // namespace corvantis::trading

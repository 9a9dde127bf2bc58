#pragma once
// A terminal that records every request sent and may answer order_send in
// place of the terminal behind it: broker refusals, or no answer at all (the
// order never reached the broker); or it may carry an order out and lose the
// answer, as a time-out after the broker filled it, and then show what the
// order did late: its deal (a deal history that lags the positions) and, of
// an opening, its position. The order history trails with the deals: it
// cannot be read while they cannot, and leaves out a late deal's order as
// long as the deal history leaves out the deal.
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "support/forwarding_terminal.h"

namespace corvantis::testsupport {

class RecordingTerminal final : public ForwardingTerminal {
 public:
  using ForwardingTerminal::ForwardingTerminal;

  // Answers for the next sends: a return code, or nothing for "no result".
  std::deque<std::optional<int>> scripted;
  // The next this many orders are carried out and their answers lost.
  int lose_answers = 0;
  // While set, the deal history (and the order history) cannot be read.
  bool deals_unreadable = false;
  // After an answer is lost, this many reads of the deal history leave out
  // the order's deal, and this many reads of the positions leave out the
  // position an opening order opened.
  int deal_late_reads = 0;
  int position_late_reads = 0;
  std::vector<mt5::TradeRequest> sent;
  std::function<void()> before_send;

  using Terminal::history_deals_get;
  std::optional<std::vector<mt5::TradeDeal>> history_deals_get(const mt5::DealFilter& f) override {
    if (deals_unreadable) return std::nullopt;
    auto deals = ForwardingTerminal::history_deals_get(f);
    if (deals && late_deal_ && deal_reads_left_ > 0) {
      --deal_reads_left_;
      std::erase_if(*deals, [&](const mt5::TradeDeal& d) { return d.ticket == late_deal_; });
    }
    return deals;
  }
  using Terminal::history_orders_get;
  std::optional<std::vector<mt5::TradeOrder>> history_orders_get(const mt5::OrderFilter& f) override {
    if (deals_unreadable) return std::nullopt;
    auto orders = ForwardingTerminal::history_orders_get(f);
    if (orders && late_order_ && order_reads_left_ > 0) {
      --order_reads_left_;
      std::erase_if(*orders, [&](const mt5::TradeOrder& o) { return o.ticket == late_order_; });
    }
    return orders;
  }
  std::optional<std::vector<mt5::TradePosition>> positions_get(const mt5::PositionFilter& f) override {
    auto open = ForwardingTerminal::positions_get(f);
    if (open && late_position_ && position_reads_left_ > 0) {
      --position_reads_left_;
      std::erase_if(*open, [&](const mt5::TradePosition& p) { return p.ticket == late_position_; });
    }
    return open;
  }

  std::optional<mt5::OrderSendResult> order_send(const mt5::TradeRequest& r) override {
    if (before_send) before_send();
    sent.push_back(r);
    if (!scripted.empty()) {
      const auto code = scripted.front();
      scripted.pop_front();
      if (!code) return std::nullopt;
      mt5::OrderSendResult refused;
      refused.retcode = *code;
      refused.comment = mt5::retcode_description(*code);
      return refused;
    }
    auto result = ForwardingTerminal::order_send(r);
    if (lose_answers > 0) {
      --lose_answers;
      if (result && result->retcode == mt5::TRADE_RETCODE_DONE) {
        late_deal_ = result->deal;
        deal_reads_left_ = deal_late_reads;
        late_order_ = result->order;
        order_reads_left_ = deal_late_reads;
        late_position_ = r.position == 0 ? result->order : 0;
        position_reads_left_ = position_late_reads;
      }
      return std::nullopt;
    }
    return result;
  }

 private:
  std::uint64_t late_deal_ = 0, late_position_ = 0, late_order_ = 0;
  int deal_reads_left_ = 0, position_reads_left_ = 0, order_reads_left_ = 0;
};

}  // namespace corvantis::testsupport

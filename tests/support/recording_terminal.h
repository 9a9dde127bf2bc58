#pragma once
// A terminal that records every request sent and may answer order_send in
// place of the terminal behind it: broker refusals, or no answer at all (the
// order never reached the broker); or it may carry an order out and lose the
// answer, as a time-out after the broker filled it.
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
  // While set, the deal history cannot be read.
  bool deals_unreadable = false;
  std::vector<mt5::TradeRequest> sent;
  std::function<void()> before_send;

  using Terminal::history_deals_get;
  std::optional<std::vector<mt5::TradeDeal>> history_deals_get(const mt5::DealFilter& f) override {
    if (deals_unreadable) return std::nullopt;
    return ForwardingTerminal::history_deals_get(f);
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
      return std::nullopt;
    }
    return result;
  }
};

}  // namespace corvantis::testsupport

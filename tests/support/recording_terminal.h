#pragma once
// A terminal that records every request sent and may answer order_send in
// place of the terminal behind it: broker refusals, or no answer at all.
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
  std::vector<mt5::TradeRequest> sent;
  std::function<void()> before_send;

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
    return ForwardingTerminal::order_send(r);
  }
};

}  // namespace corvantis::testsupport

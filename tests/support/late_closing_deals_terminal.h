#pragma once
// A terminal whose deal history trails its position list on closes: a
// position leaves the list (or shrinks) the moment the broker closes it, by
// an order or by itself (a stop-out, a stop or target hit), but its closing
// deal shows in the history only `close_lag` after it was made, on the
// program's clock. The answers of closing orders can be lost (the order
// carried out), and the history can come back empty for a number of reads
// (all of them, or those of a span of time only).
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "app/common/time.h"
#include "support/forwarding_terminal.h"

namespace corvantis::testsupport {

class LateClosingDealsTerminal : public ForwardingTerminal {
 public:
  using ForwardingTerminal::ForwardingTerminal;

  std::chrono::milliseconds close_lag{0};
  // The next this many closing orders are carried out and their answers lost.
  std::atomic<int> lose_close_answers{0};
  // The next this many reads of the deal history come back empty; of
  // `empty_day_reads`, only those of a span of time (a position's deals
  // still show).
  std::atomic<int> empty_reads{0};
  std::atomic<int> empty_day_reads{0};

  std::optional<mt5::OrderSendResult> order_send(const mt5::TradeRequest& r) override {
    auto result = inner().order_send(r);
    if (r.position != 0 && result && result->retcode == mt5::TRADE_RETCODE_DONE && lose_close_answers.load() > 0) {
      --lose_close_answers;
      return std::nullopt;
    }
    return result;
  }

  using ForwardingTerminal::history_deals_get;
  std::optional<std::vector<mt5::TradeDeal>> history_deals_get(const mt5::DealFilter& f) override {
    if (empty_reads.load() > 0) {
      --empty_reads;
      return std::vector<mt5::TradeDeal>{};
    }
    if (!f.position && !f.ticket && empty_day_reads.load() > 0) {
      --empty_day_reads;
      return std::vector<mt5::TradeDeal>{};
    }
    auto deals = inner().history_deals_get(f);
    if (!deals) return deals;
    const common::TimePoint now = common::now();
    std::erase_if(*deals, [&](const mt5::TradeDeal& d) {
      const bool closing = d.entry == mt5::DEAL_ENTRY_OUT || d.entry == mt5::DEAL_ENTRY_OUT_BY;
      return closing && common::TimePoint(std::chrono::milliseconds(d.time_msc)) + close_lag > now;
    });
    return deals;
  }
};

}  // namespace corvantis::testsupport

#pragma once
// A terminal whose books trail, fail or come back empty: an order is carried
// out but its answer is lost and the broker's books show it only `lag` after
// the send (on the program's clock); the deal history can fail or come back
// empty for a number of reads, as a real terminal's can while it
// synchronises after a connect.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "app/common/time.h"
#include "support/forwarding_terminal.h"

namespace corvantis::testsupport {

class LaggingBooksTerminal : public ForwardingTerminal {
 public:
  using ForwardingTerminal::ForwardingTerminal;

  // The next `n` orders the broker carries out lose their answers, and the
  // books show them `lag` after each send.
  void lose_answers(int n, std::chrono::milliseconds lag) {
    std::lock_guard lock(mutex_);
    lose_ = n;
    lag_ = lag;
  }
  // The next `n` reads of the deal history fail / come back empty.
  std::atomic<int> failing_reads{0};
  std::atomic<int> empty_reads{0};
  int sends() const { return sends_.load(); }

  std::optional<mt5::OrderSendResult> order_send(const mt5::TradeRequest& r) override {
    ++sends_;
    double volume_before = 0.0;
    if (r.position != 0) {
      mt5::PositionFilter f;
      f.ticket = r.position;
      if (const auto p = inner().positions_get(f); p && !p->empty()) volume_before = p->front().volume;
    }
    auto result = inner().order_send(r);
    std::lock_guard lock(mutex_);
    if (lose_ <= 0 || !result || result->retcode != mt5::TRADE_RETCODE_DONE) return result;
    --lose_;
    hidden_.push_back({common::now() + lag_, result->deal, r.position == 0 ? result->order : 0, r.position,
                       volume_before});
    return std::nullopt;
  }

  using ForwardingTerminal::history_deals_get;
  std::optional<std::vector<mt5::TradeDeal>> history_deals_get(const mt5::DealFilter& f) override {
    if (failing_reads.load() > 0) {
      --failing_reads;
      return std::nullopt;
    }
    if (empty_reads.load() > 0) {
      --empty_reads;
      return std::vector<mt5::TradeDeal>{};
    }
    auto deals = inner().history_deals_get(f);
    if (!deals) return deals;
    std::lock_guard lock(mutex_);
    std::erase_if(*deals, [&](const mt5::TradeDeal& d) {
      return std::any_of(hidden_.begin(), hidden_.end(),
                         [&](const Hidden& h) { return h.shows_at > common::now() && h.deal == d.ticket; });
    });
    return deals;
  }

  std::optional<std::vector<mt5::TradePosition>> positions_get(const mt5::PositionFilter& f) override {
    auto positions = inner().positions_get(f);
    if (!positions) return positions;
    std::lock_guard lock(mutex_);
    for (const auto& h : hidden_) {
      if (h.shows_at <= common::now()) continue;
      if (h.opened) std::erase_if(*positions, [&](const mt5::TradePosition& p) { return p.ticket == h.opened; });
      if (h.closed)
        for (auto& p : *positions)
          if (p.ticket == h.closed) p.volume = h.volume_before;
    }
    return positions;
  }

 private:
  struct Hidden {
    common::TimePoint shows_at;
    std::uint64_t deal = 0;
    std::uint64_t opened = 0;  // the position an opening made
    std::uint64_t closed = 0;  // the position a close was for
    double volume_before = 0.0;
  };
  mutable std::mutex mutex_;
  int lose_ = 0;
  std::chrono::milliseconds lag_{0};
  std::vector<Hidden> hidden_;
  std::atomic<int> sends_{0};
};

}  // namespace corvantis::testsupport

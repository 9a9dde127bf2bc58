#pragma once
// A terminal whose books trail, fail or come back empty: an order is carried
// out, its answer lost or not, and the broker's books (positions, deals and
// order history) show it only `lag` after the send (on the program's clock);
// or a request is lost before it reaches the broker, and the order history
// may then, `lag` after the send, hold the broker's record that it was not
// taken. The deal history can fail or come back empty for a number of
// reads, as a real terminal's can while it synchronises after a connect.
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
  // The next `n` orders the broker carries out keep their answers, but the
  // books list what they did only `lag` after each send.
  void show_late(int n, std::chrono::milliseconds lag) {
    std::lock_guard lock(mutex_);
    late_ = n;
    lag_ = lag;
  }
  // The next `n` requests never reach the broker (no answer). With a state
  // (ORDER_STATE_CANCELED, ..._REJECTED, ..._EXPIRED), the order history
  // lists each, `lag` after its send, as an order the broker ended so.
  void lose_requests(int n, std::optional<int> recorded_state = std::nullopt,
                     std::chrono::milliseconds lag = std::chrono::milliseconds(0)) {
    std::lock_guard lock(mutex_);
    drop_ = n;
    drop_state_ = recorded_state;
    lag_ = lag;
  }
  // The next `n` reads of the deal history fail / come back empty.
  std::atomic<int> failing_reads{0};
  std::atomic<int> empty_reads{0};
  // While set, the order history cannot be read (a terminal that keeps none).
  std::atomic<bool> orders_unreadable{false};
  int sends() const { return sends_.load(); }

  std::optional<mt5::OrderSendResult> order_send(const mt5::TradeRequest& r) override {
    ++sends_;
    {
      std::lock_guard lock(mutex_);
      if (drop_ > 0) {
        --drop_;
        if (drop_state_) {
          mt5::TradeOrder o;
          o.ticket = next_refused_++;
          const auto ms =
              std::chrono::duration_cast<std::chrono::milliseconds>(common::now().time_since_epoch()).count();
          o.time_setup_msc = o.time_done_msc = ms;
          o.time_setup = o.time_done = ms / 1000;
          o.type = r.type;
          o.type_filling = r.type_filling;
          o.state = *drop_state_;
          o.magic = r.magic;
          o.position_id = r.position;
          o.volume_initial = o.volume_current = r.volume;
          o.price_open = r.price;
          o.symbol = r.symbol;
          o.comment = r.comment;
          refused_.push_back({common::now() + lag_, o});
        }
        return std::nullopt;
      }
    }
    std::optional<mt5::TradePosition> before;
    if (r.position != 0) {
      mt5::PositionFilter f;
      f.ticket = r.position;
      if (const auto p = inner().positions_get(f); p && !p->empty()) before = p->front();
    }
    auto result = inner().order_send(r);
    std::lock_guard lock(mutex_);
    if ((lose_ <= 0 && late_ <= 0) || !result || result->retcode != mt5::TRADE_RETCODE_DONE) return result;
    hidden_.push_back(
        {common::now() + lag_, result->deal, result->order, r.position == 0 ? result->order : 0, r.position, before});
    if (lose_ <= 0) {
      --late_;
      return result;
    }
    --lose_;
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

  using ForwardingTerminal::history_orders_get;
  std::optional<std::vector<mt5::TradeOrder>> history_orders_get(const mt5::OrderFilter& f) override {
    if (orders_unreadable.load()) return std::nullopt;
    auto orders = inner().history_orders_get(f);
    if (!orders) return orders;
    std::lock_guard lock(mutex_);
    std::erase_if(*orders, [&](const mt5::TradeOrder& o) {
      return std::any_of(hidden_.begin(), hidden_.end(),
                         [&](const Hidden& h) { return h.shows_at > common::now() && h.order == o.ticket; });
    });
    for (const auto& [shows_at, o] : refused_) {
      if (shows_at > common::now()) continue;
      if (f.ticket && o.ticket != *f.ticket) continue;
      if (f.position && o.position_id != *f.position) continue;
      if (!f.ticket && !f.position && f.date_from && f.date_to &&
          (common::from_seconds(static_cast<double>(o.time_setup)) < *f.date_from ||
           common::from_seconds(static_cast<double>(o.time_setup)) > *f.date_to))
        continue;
      orders->push_back(o);
    }
    return orders;
  }

  std::optional<std::vector<mt5::TradePosition>> positions_get(const mt5::PositionFilter& f) override {
    auto positions = inner().positions_get(f);
    if (!positions) return positions;
    std::lock_guard lock(mutex_);
    for (const auto& h : hidden_) {
      if (h.shows_at <= common::now()) continue;
      if (h.opened) std::erase_if(*positions, [&](const mt5::TradePosition& p) { return p.ticket == h.opened; });
      if (!h.closed || !h.before) continue;
      // A close not shown yet: the position as it was before it, whole.
      const auto it = std::find_if(positions->begin(), positions->end(),
                                   [&](const mt5::TradePosition& p) { return p.ticket == h.closed; });
      if (it != positions->end()) it->volume = h.before->volume;
      else if ((!f.ticket || *f.ticket == h.closed) && (!f.symbol || *f.symbol == h.before->symbol) && !f.group)
        positions->push_back(*h.before);
    }
    return positions;
  }

 private:
  struct Hidden {
    common::TimePoint shows_at;
    std::uint64_t deal = 0;
    std::uint64_t order = 0;
    std::uint64_t opened = 0;  // the position an opening made
    std::uint64_t closed = 0;  // the position a close was for
    std::optional<mt5::TradePosition> before;  // and that position before the close
  };
  struct Refused {
    common::TimePoint shows_at;
    mt5::TradeOrder order;
  };
  mutable std::mutex mutex_;
  int lose_ = 0;
  int late_ = 0;
  int drop_ = 0;
  std::optional<int> drop_state_;
  std::chrono::milliseconds lag_{0};
  std::vector<Hidden> hidden_;
  std::vector<Refused> refused_;
  std::uint64_t next_refused_ = 990000001;
  std::atomic<int> sends_{0};
};

}  // namespace corvantis::testsupport

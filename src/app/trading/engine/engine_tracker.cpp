// The engine's performance tracker: built by initialization, read by the
// views and the chat bot's summary.
#include "app/trading/chatbot/chat_engine.h"
#include "app/trading/engine/engine.h"
#include "app/trading/positions/performance_tracker.h"

namespace corvantis::trading {

void TradingEngine::build_performance_tracker() {
  auto tracker = std::make_shared<PerformanceTracker>();
  note_recorded_deals(*tracker);
  std::lock_guard lock(components_mutex_);
  performance_tracker_ = std::move(tracker);
}

std::shared_ptr<PerformanceTracker> TradingEngine::performance_tracker() const {
  std::lock_guard lock(components_mutex_);
  return performance_tracker_;
}

std::optional<TrackerStats> TradingEngine::tracker_stats() const {
  const auto tracker = performance_tracker();
  if (!tracker) return std::nullopt;
  const PerformanceStats s = tracker->get_overall_stats();
  return TrackerStats{s.total_trades, s.win_rate, s.total_pnl.dollars(), s.avg_win, s.avg_loss};
}

}  // namespace corvantis::trading

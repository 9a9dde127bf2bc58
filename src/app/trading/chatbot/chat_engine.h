#pragma once
// What the chat-bot client asks of the trading engine: the few reads and
// actions behind the chat and server commands and the session registration.
//
// The engine implements this interface (directly or through an adapter) and
// hands itself to `HelvoBotClient`; tests use a fake. Every operation is
// called from the chat-bot client's polling thread while the trading thread
// runs, so an implementation must be safe to call from any thread, must not
// throw (failures come back in the results) and must answer in the time an
// order takes at most.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/common/settings.h"
#include "app/common/time.h"
#include "app/trading/accounts/account_snapshot.h"
#include "app/trading/config/bot_mode.h"
#include "app/trading/positions/open_position.h"
#include "app/trading/positions/trade_results.h"
#include "app/trading/signals/signal_records.h"

namespace corvantis::trading {

// The performance tracker's overall figures that /summary shows. `win_rate`
// is a percentage (0-100); `avg_loss` is negative or zero.
struct TrackerStats {
  long long total_trades = 0;
  double win_rate = 0.0;
  double total_pnl = 0.0;
  double avg_win = 0.0;
  double avg_loss = 0.0;
};

class ChatEngine {
 public:
  virtual ~ChatEngine() = default;

  // --- State, read on every status command --------------------------------
  virtual bool is_running() const = 0;    // the trading thread runs
  virtual bool is_connected() const = 0;  // connected to the terminal
  // The current bot mode; none when the engine has none.
  virtual std::optional<BotMode> current_mode() const = 0;
  // Trades opened today; nothing while they cannot be told.
  virtual std::optional<long long> daily_trades() const = 0;
  // Today's profit and loss (since 00:00 UTC, open positions included);
  // nothing while the day cannot be told.
  virtual std::optional<double> daily_pnl() const = 0;
  // The day's trades and P/L as one report gave them, and the accounts they
  // are of: one account's own, or the sum over several (none named before
  // the engine reported any). Either is none while it cannot be told.
  struct Day {
    std::vector<std::int64_t> of;
    std::optional<long long> trades;
    std::optional<double> pnl;
  };
  virtual Day day() const { return {{}, daily_trades(), daily_pnl()}; }
  // The day's limit that stops new trades, as a sentence ("Daily trade limit
  // reached (20/20): no new trades until 00:00 UTC"); none while trades may
  // still open.
  virtual std::optional<std::string> daily_limit() const { return std::nullopt; }
  // The orders that wait for the broker's books, a line each ("EURUSD BUY
  // 0.10 lots: no answer since 12:00:05 UTC; ..."); empty when none does.
  virtual std::vector<std::string> orders_in_flight() const { return {}; }
  // The engine's live settings map (the same object the trading pass reads);
  // null when the engine has none. The client reads "enable_trailing",
  // "trailing_start", "trailing_distance", "news_filter_enabled" and writes
  // "enable_trailing".
  virtual common::EngineSettings settings() const = 0;
  virtual bool has_news_filter() const = 0;   // the news filter is built
  // The machine-learning package's models make the signals (the
  // technical-indicator stand-in an engine falls back on does not count).
  virtual bool predicts_with_ml() const = 0;
  // The signal mode; none when the engine has none.
  virtual std::optional<TradingMode> trading_mode() const = 0;
  // The performance tracker's overall figures; none when there is no tracker.
  virtual std::optional<TrackerStats> performance_stats() const = 0;

  // --- Terminal queries ---------------------------------------------------
  // None when not connected, without an account record, or on any error.
  virtual std::optional<AccountSnapshot> get_account_info() = 0;
  // The open positions in the terminal's order; empty when not connected or
  // on any error.
  virtual std::vector<OpenPosition> get_positions() = 0;
  // Each account the engine works for, with what was read of it: its
  // account record and its open positions, each none while not read, and
  // when they were read (none: read now, from the terminal). One account
  // while the engine trades alone; every account of a multi-account cycle
  // as its turn last read it (the connection moves between them, so no
  // single read of the terminal tells them). Empty when nothing is known.
  struct AccountFigures {
    std::int64_t login = 0;
    std::optional<AccountSnapshot> account;
    std::optional<std::vector<OpenPosition>> positions;
    std::optional<common::TimePoint> read_at;
  };
  virtual std::vector<AccountFigures> accounts() {
    auto account = get_account_info();
    if (!account) return {};
    return {AccountFigures{account->login, account, get_positions(), std::nullopt}};
  }

  // --- Control ------------------------------------------------------------
  // Sets the manual PAUSED mode (no new trades, open positions still
  // managed) until resume().
  virtual void pause(const std::string& reason) = 0;
  // Clears the manual mode and decides the mode again from the clock.
  virtual void resume() = 0;
  // Records a new mode; it holds until the trading pass decides again.
  virtual void set_mode(BotMode mode, const std::string& reason) = 0;
  // Closes the position (all of it when no volume is given).
  virtual CloseResult close_position(std::int64_t ticket, std::optional<double> volume = std::nullopt) = 0;
  virtual CloseAllResult close_all_positions() = 0;
  // Sends one stop-loss / take-profit change; an absent level keeps the
  // position's current value.
  virtual ModifyResult modify_position(std::int64_t ticket, std::optional<double> sl,
                                       std::optional<double> tp) = 0;
};

}  // namespace corvantis::trading

#pragma once
// What the engine reports to the views: one record per kind of report. A
// record that carries money says whose it is, one account's or the sum over
// the accounts of a multi-account cycle, so that a view can say which it
// shows and never mixes the two in one card.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/common/json_file.h"
#include "app/trading/accounts/account_snapshot.h"
#include "app/trading/config/bot_mode.h"
#include "app/trading/positions/open_position.h"
#include "app/trading/signals/signal_records.h"

namespace corvantis::trading {

// One pair's line of the live scanner.
struct ScannerSymbolData {
  double bid = 0.0;
  double ask = 0.0;
  double spread = 0.0;
  std::string last_update;  // UTC, ISO-8601
  // Whole minutes left of the pair's cooldown after a trade; none when the
  // pair may be traded.
  std::optional<double> cooldown_minutes;
  // The signal generator's read-out, when it gave one.
  std::optional<QuickIndicators> indicators;
};

// Whose money a report carries: the accounts it is of, in the order the
// engine worked on them. One login is that account's own figures; more are
// their sum.
struct FiguresOf {
  std::vector<std::int64_t> logins;

  bool operator==(const FiguresOf&) const = default;
};

// The money of one "running" report.
struct RunningAccount {
  FiguresOf of;
  double balance = 0.0;
  double equity = 0.0;
  // (The day's P/L is the report's `daily_pl`, known or not.)
  // The account as the terminal gave it; none for a sum.
  std::optional<AccountSnapshot> snapshot;
};

// The data of the "running" report that ends every pass.
struct RunningStatus {
  // None when the terminal gave no account in this pass.
  std::optional<RunningAccount> account;
  // The open positions of the accounts in `account.of`: the ones read in
  // this pass, and for an account not visited in it the ones the engine
  // read last.
  std::vector<OpenPosition> positions;
  BotMode mode = BotMode::STARTING;
  bool can_trade = false;
  bool warmup_complete = false;   // "ready", else "warming up"
  double warmup_remaining = 0.0;  // seconds
  int max_positions = 5;          // over all the accounts of the report, each its own
  // The trades of the day over all the accounts of the report; none while
  // one of them cannot be told (its books are not known).
  std::optional<long long> daily_trades = 0;
  int max_trades_per_day = 20;    // over all the accounts of the report, each its own
  // The day's P/L of the accounts of the report; none when it cannot be told.
  std::optional<double> daily_pl;
  // Every pair one of the accounts of the report trades (each account's own
  // pairs where it has them), in the order first named.
  std::vector<std::string> symbols;
  // The scanner values of those pairs that have a tick.
  std::vector<std::pair<std::string, ScannerSymbolData>> symbols_data;
  // The day's limit that stops openings, in the engine's words ("...: no
  // new trades until 00:00 UTC"); none while openings may go on.
  std::optional<std::string> daily_limit;
  // What the account's books wait for before it may open anything (its
  // day's deals, its pairs' recent openings); none once they are known.
  std::optional<std::string> books_waiting_for;
  // The orders that wait for the broker's books (an answer lost, a fill not
  // yet listed), a line each: which order, since when, what it holds back.
  std::vector<std::string> orders_in_flight;
  bool multi_account = false;
  std::size_t account_count = 1;
  std::string timestamp;  // UTC, ISO-8601

  std::string warmup_status() const { return warmup_complete ? "ready" : "warming up"; }
};

// One status report: its name and the data of that kind.
struct StatusUpdate {
  // "initializing", "connected", "login_failed", "running", "stopped",
  // "disconnected" or "settings_updated".
  std::string status;
  // "connected": the account logged in to, none when the terminal gave none.
  std::optional<AccountSnapshot> account;
  // "running" from a pass; none from start().
  std::optional<RunningStatus> running;
  // "settings_updated": the settings version the reload made.
  std::optional<int> settings_version;
  // "login_failed": why the login to the engine's account failed or was not
  // tried, in the user's words.
  std::string detail{};  // (initialised: the callers that name the first four members leave it out)
};

// A trade event: its type, the keys of that type as the trading operations
// build them (they also go to the chat client and the log), the account the
// engine was working on when it happened (none outside a pass) and how many
// accounts that pass works on (more than one in a multi-account cycle, where
// a view names the account; 0 outside a pass).
struct TradeEvent {
  std::optional<std::int64_t> login;
  common::OrderedJson data = common::OrderedJson::object();
  std::size_t pass_accounts = 0;

  std::string type() const;
};

// An error meant for the user, with the failure behind it (or none).
struct EngineError {
  std::string error;
  std::exception_ptr exception;
};

// The bot mode that came into force, and why.
struct ModeChange {
  BotMode mode = BotMode::STARTING;
  std::string reason;
};

}  // namespace corvantis::trading

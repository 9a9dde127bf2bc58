/*
 * Turns the terminal's numeric codes into minutes and text, and holds the one backend the whole
 * process shares. The backend lives in a registry behind a mutex: terminal() creates the default
 * on first use, unless set_terminal() has already put one there, and reset_terminal() returns to
 * that starting state. Callers get shared ownership, so a backend they hold outlives its
 * replacement here.
 */
#include "platform/mt5/terminal.h"

#include <mutex>

#include "app/common/pytext.h"

namespace corvantis::mt5 {

// The constants cannot serve as minutes themselves: from one hour up they carry the 0x4000 bit, so
// TIMEFRAME_H4 is 16388 but gives 240. Check for 0 before dividing by the result.
int timeframe_minutes(int timeframe) {
  switch (timeframe) {
    case TIMEFRAME_M1: return 1;
    case TIMEFRAME_M5: return 5;
    case TIMEFRAME_M15: return 15;
    case TIMEFRAME_M30: return 30;
    case TIMEFRAME_H1: return 60;
    case TIMEFRAME_H4: return 240;
    case TIMEFRAME_D1: return 1440;
    default: return 0;
  }
}

// Returns string literals, so the pointer is never null, stays valid and must not be freed. Codes
// without a constant, such as 0 or 10037, reach the default.
const char* retcode_description(int retcode) {
  switch (retcode) {
    case TRADE_RETCODE_REQUOTE: return "Requote";
    case TRADE_RETCODE_REJECT: return "Request rejected";
    case TRADE_RETCODE_CANCEL: return "Request canceled by trader";
    case TRADE_RETCODE_PLACED: return "Order placed";
    case TRADE_RETCODE_DONE: return "Request executed";
    case TRADE_RETCODE_DONE_PARTIAL: return "Request executed partially";
    case TRADE_RETCODE_ERROR: return "Request processing error";
    case TRADE_RETCODE_TIMEOUT: return "Request canceled by timeout";
    case TRADE_RETCODE_INVALID: return "Invalid request";
    case TRADE_RETCODE_INVALID_VOLUME: return "Invalid volume";
    case TRADE_RETCODE_INVALID_PRICE: return "Invalid price";
    case TRADE_RETCODE_INVALID_STOPS: return "Invalid stops";
    case TRADE_RETCODE_TRADE_DISABLED: return "Trade disabled";
    case TRADE_RETCODE_MARKET_CLOSED: return "Market closed";
    case TRADE_RETCODE_NO_MONEY: return "No money";
    case TRADE_RETCODE_PRICE_CHANGED: return "Price changed";
    case TRADE_RETCODE_PRICE_OFF: return "Off quotes";
    case TRADE_RETCODE_INVALID_EXPIRATION: return "Invalid expiration";
    case TRADE_RETCODE_ORDER_CHANGED: return "Order state changed";
    case TRADE_RETCODE_TOO_MANY_REQUESTS: return "Too many requests";
    case TRADE_RETCODE_NO_CHANGES: return "No changes";
    case TRADE_RETCODE_SERVER_DISABLES_AT: return "Autotrading disabled by server";
    case TRADE_RETCODE_CLIENT_DISABLES_AT: return "Autotrading disabled by client";
    case TRADE_RETCODE_LOCKED: return "Request locked for processing";
    case TRADE_RETCODE_FROZEN: return "Order or position frozen";
    case TRADE_RETCODE_INVALID_FILL: return "Unsupported filling mode";
    case TRADE_RETCODE_CONNECTION: return "No connection with the trade server";
    case TRADE_RETCODE_ONLY_REAL: return "Operation allowed only for live accounts";
    case TRADE_RETCODE_LIMIT_ORDERS: return "Pending orders limit reached";
    case TRADE_RETCODE_LIMIT_VOLUME: return "Volume limit reached";
    case TRADE_RETCODE_INVALID_ORDER: return "Invalid or prohibited order type";
    case TRADE_RETCODE_POSITION_CLOSED: return "Position doesn't exist";
    case TRADE_RETCODE_INVALID_CLOSE_VOLUME: return "Close volume exceeds the current position volume";
    case TRADE_RETCODE_CLOSE_ORDER_EXIST: return "A close order already exists";
    case TRADE_RETCODE_LIMIT_POSITIONS: return "Positions limit reached";
    case TRADE_RETCODE_REJECT_CANCEL: return "Pending order activation rejected";
    case TRADE_RETCODE_LONG_ONLY: return "Only long positions are allowed";
    case TRADE_RETCODE_SHORT_ONLY: return "Only short positions are allowed";
    case TRADE_RETCODE_CLOSE_ONLY: return "Only position closing is allowed";
    case TRADE_RETCODE_FIFO_CLOSE: return "Position closing allowed only by FIFO rule";
    default: return "Unknown return code";
  }
}

std::string LastError::to_string() const {
  return "(" + std::to_string(code) + ", " + common::py_repr(description) + ")";
}

// An empty description still gives readable text: code -1 becomes "Unknown terminal error (error
// -1)".
std::string LastError::message() const {
  return (description.empty() ? std::string("Unknown terminal error") : description) + " (error " +
         std::to_string(code) + ")";
}

namespace {
// The mutex guards both fields. A null backend alone is ambiguous; the flag tells "made
// unavailable" from "not created yet".
struct Registry {
  std::mutex mutex;
  std::shared_ptr<Terminal> backend;
  bool installed = false;  // set_terminal was called (possibly with nullptr)
};
// Never destroyed: a backend may run threads and write files, which must not
// happen while the program's other statics are being torn down at exit.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}
}  // namespace

std::shared_ptr<Terminal> make_default_terminal();

std::shared_ptr<Terminal> terminal() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Creation runs under the lock, so threads racing on first use share one backend. The mutex is
  // not recursive: the factory must not call terminal(). If it throws, the flag stays false and
  // the next call tries again.
  if (!r.installed) {
    r.backend = make_default_terminal();
    r.installed = true;
  }
  return r.backend;
}

// On first use this creates the default backend, as terminal() does.
bool terminal_available() { return terminal() != nullptr; }

void set_terminal(std::shared_ptr<Terminal> backend) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // The old backend may be destroyed here with the lock held, so its destructor must not call
  // these functions.
  r.backend = std::move(backend);
  r.installed = true;
}

void reset_terminal() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.backend.reset();
  // Without this, terminal() would return null instead of creating a new default.
  r.installed = false;
}

}  // namespace corvantis::mt5

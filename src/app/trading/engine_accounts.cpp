// The engine and the multi-account registry: the account this engine trades
// for, the multi-account cycle over several accounts on one terminal
// connection, and the per-account metrics.
#include "app/trading/data_fetcher.h"
#include "app/trading/engine.h"
#include "app/trading/engine_internal.h"
#include "platform/mt5/terminal.h"

namespace corvantis::trading {

namespace {
// Whether the terminal's account is the one asked for.
bool on_account(mt5::Terminal& terminal, std::int64_t login, const std::string& server) {
  // An account that cannot be read counts as the wrong one. The server is compared as well as the
  // login, since the number alone does not say which broker it belongs to.
  const auto info = terminal.account_info();
  return info && info->login == login && info->server == server;
}
}  // namespace

// Tries the cheap way first, a login over the running connection, and falls back to a shutdown and
// a full initialize. Neither call's own success is enough: true is returned only after on_account
// has read the account back from the terminal.
bool TradingEngine::_switch_mt5_account(std::int64_t login, const std::string& password, const std::string& server) {
  if (!MT5_AVAILABLE()) return false;
  try {
    auto terminal = mt5::terminal();
    if (!terminal) return false;
    if (terminal->terminal_info()) {
      if (terminal->login(login, password, server)) {
        if (on_account(*terminal, login, server)) return true;
        logger_->warn("[MAM] Login to {}@{} reported success but the terminal is on another account", login, server);
      } else {
        logger_->debug("[MAM] Fast login switch failed for {}@{}, trying full init: {}", login, server,
                       terminal->last_error().to_string());
      }
    }
    // Reached when the terminal gives no information, refuses the login or lands on another
    // account. A failed shutdown is ignored because the initialize below decides the result.
    try {
      terminal->shutdown();
    } catch (...) {
    }
    mt5::InitializeParams params;
    params.login = login;
    params.password = password;
    params.server = server;
    params.timeout_ms = 15000;
    // The earlier session was shut down above, so a false from here does not mean that the
    // previous account is still connected. Callers must not go on trading as if it were.
    if (terminal->initialize(params) && on_account(*terminal, login, server)) return true;
    logger_->warn("[MAM] Full init failed for {}@{}: {}", login, server, terminal->last_error().to_string());
    return false;
  } catch (const std::exception& e) {
    logger_->error("[MAM] Account switch error: {}", e.what());
    return false;
  }
}

std::optional<TradingEngine::TerminalCredentials> TradingEngine::account_credentials() const { return std::nullopt; }
void TradingEngine::after_initialize_account_status() {}
void TradingEngine::set_starting_daily_equity(double) {}
void TradingEngine::enable_accounts_for_trading() {}
void TradingEngine::reset_per_account_state() {}
void TradingEngine::roll_per_account_day() {}
void TradingEngine::_update_account_status(const std::string&) {}
void TradingEngine::update_daily_metrics() {}
void TradingEngine::build_performance_tracker() {}
std::vector<std::shared_ptr<AccountConfig>> TradingEngine::_get_trading_accounts() { return {}; }
void TradingEngine::_run_multi_account_cycle(const std::vector<std::shared_ptr<AccountConfig>>&) {}

}  // namespace corvantis::trading

#pragma once
// What the files of the account management window share.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "app/gui/shell/account_figures.h"
#include "app/trading/accounts/multi_account_manager.h"

namespace corvantis::gui::account_view {

// The "CorvantisPro" logger.
std::shared_ptr<spdlog::logger> logger();

// Copies taken under the manager's lock (none for an unknown id), so that a
// view never reads a record while another thread writes it (the metrics'
// copy, `metrics_copy`, and `margin_use` are in account_figures.h).
std::optional<trading::AccountConfig> record_copy(const trading::MultiAccountManager& manager, const std::string& id);

// "TRADING", ...
std::string status_text(trading::AccountStatus status);
// The colour of a status word: waiting in amber, live in green, disabled in
// red, closed in grey.
const char* status_colour(trading::AccountStatus status);

// The check of typed pairs against the configured ones and the running
// terminal's symbols (pairs_refusal). Blocking: never on the GUI thread.
struct PairCheck {
  std::optional<std::string> refusal;  // why a pair cannot be traded
  bool terminal_asked = false;         // false: pairs typed, but no terminal runs or it lists no symbol
};
PairCheck check_pairs_with_terminal(const std::vector<std::string>& pairs);

// Whether the engine tied to an account is trading it: a trading engine
// while it runs; an engine of another kind always counts as trading.
bool engine_is_trading(const std::shared_ptr<trading::AccountEngine>& engine);

// Whether an account of the configuration file logs in with the password of
// a removed account (true too when the file cannot tell), so that removing
// the account must leave the password in the secret store. Reads the file:
// the manager asks it on its keeper's thread.
bool password_used_by_configuration(const trading::AccountConfig& removed);

}  // namespace corvantis::gui::account_view

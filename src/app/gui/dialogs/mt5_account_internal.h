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

// Deletes the secret-store password of a removed account unless another
// account of the configuration file or of the manager still uses it. Calls
// the secret store, which may wait for the user: never on the GUI thread.
void forget_password_if_unused(const trading::AccountConfig& removed, const trading::MultiAccountManager* manager);

}  // namespace corvantis::gui::account_view

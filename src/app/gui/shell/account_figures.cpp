#include "app/gui/shell/account_figures.h"

#include <exception>
#include <mutex>

#include "app/common/logging.h"
#include "app/common/time.h"
#include "app/gui/shell/paper_broker.h"
#include "app/ledger/day.h"
#include "app/trading/accounts/multi_account_manager.h"
#include "platform/mt5/terminal.h"

namespace corvantis::gui {

std::optional<TerminalAccount> read_terminal_account() {
  try {
    auto terminal = mt5::terminal();
    if (!terminal || !terminal->terminal_info()) return std::nullopt;
    const auto info = terminal->account_info();
    if (!info) return std::nullopt;
    TerminalAccount t;
    t.login = info->login;
    t.balance = info->balance;
    t.equity = info->equity;
    t.profit = info->profit;
    t.margin = info->margin;
    t.margin_free = info->margin_free;
    t.leverage = info->leverage;
    if (const auto positions = terminal->positions_get()) t.positions = static_cast<int>(positions->size());
    t.day_pl = ledger::read_day_pl(*terminal, common::now());
    t.paper = trading_on_paper();
    return t;
  } catch (const std::exception& e) {
    common::get_logger("CorvantisPro")->debug("Terminal account read failed: {}", e.what());
    return std::nullopt;
  }
}

namespace account_view {

std::optional<trading::AccountMetrics> metrics_copy(const trading::MultiAccountManager& manager,
                                                    const std::string& id) {
  std::scoped_lock hold(manager.lock());
  auto metrics = manager.get_account_metrics(id);
  if (!metrics) return std::nullopt;
  return *metrics;
}

double margin_use(const std::optional<trading::AccountMetrics>& m) {
  if (!m) return 0.0;
  const double sum = m->margin_used + m->margin_free;
  return sum > 0 ? m->margin_used / sum * 100.0 : 0.0;
}

}  // namespace account_view

double terminal_day_pl(const TerminalAccount& t) { return t.day_pl.value_or(t.profit); }

AccountFigures account_figures(const trading::AccountConfig& a, const std::optional<TerminalAccount>& terminal,
                               const trading::MultiAccountManager& manager) {
  AccountFigures f;
  if (terminal && terminal->login == a.account_number) {
    const TerminalAccount& t = *terminal;
    const double sum = t.margin + t.margin_free;
    f.balance = t.balance;
    f.equity = t.equity;
    f.margin_pct = sum > 0 ? t.margin / sum * 100.0 : 0.0;
    f.positions = t.positions;
    f.leverage = static_cast<double>(t.leverage);
    f.day_pl = terminal_day_pl(t);
    f.day_pl_pct = a.initial_equity > 0 ? f.day_pl / a.initial_equity * 100.0 : 0.0;
    f.from = AccountFigures::From::TERMINAL;
    return f;
  }
  f.leverage = a.account_leverage;
  if (const auto m = account_view::metrics_copy(manager, a.account_id)) {
    f.balance = m->balance;
    f.equity = m->equity;
    f.margin_pct = account_view::margin_use(m);
    f.positions = m->open_positions;
    f.day_pl = m->daily_pnl;
    f.day_pl_pct = m->daily_pnl_pct;
    f.from = AccountFigures::From::LAST_READ;
    return f;
  }
  f.balance = f.equity = a.current_equity;
  f.day_pl = a.daily_pnl;
  f.day_pl_pct = a.daily_pnl_pct;
  return f;
}

}  // namespace corvantis::gui

/*
 * Turns a terminal's live state, the bot's last pass and the stored account record into the
 * figures and status text an account view shows. read_accounts gathers the terminal and bot halves
 * as plain values; account_figures and card_status then combine them with one record.
 * account_figures tries its sources in a fixed order (live terminal, the manager's metrics, the
 * record) and stops at the first that fits. The day's result, its base and its percentage go
 * through set_day, so they stay consistent with each other. Both readers catch standard exceptions
 * and log them at debug level, so a failed read does not reach the caller as an exception.
 */
#include "app/gui/shell/account_figures.h"

#include <exception>
#include <mutex>

#include "app/common/logging.h"
#include "app/common/money.h"
#include "app/common/pytext.h"
#include "app/common/time.h"
#include "app/gui/shell/account_forms.h"
#include "app/gui/shell/paper_broker.h"
#include "app/ledger/day.h"
#include "app/trading/accounts/multi_account_manager.h"
#include "app/trading/engine/engine.h"
#include "app/trading/positions/known_positions.h"
#include "platform/mt5/terminal.h"

namespace corvantis::gui {

std::optional<TerminalAccount> read_terminal_account() {
  try {
    auto terminal = mt5::terminal();
    if (!terminal || !terminal->terminal_info()) return std::nullopt;
    TerminalAccount t;
    {
      // The bot moves this connection from account to account in its
      // cycle; while the session is held it stays where it is, so the
      // account, its positions and its day are of one login.
      std::lock_guard session(terminal->session_mutex());
      // The login and server noted here are what the second account_info() below is compared with,
      // so this call must come first and the second one last.
      const auto info = terminal->account_info();
      if (!info) return std::nullopt;
      t.login = info->login;
      t.server = info->server;
      t.balance = info->balance;
      t.equity = info->equity;
      t.profit = info->profit;
      t.margin = info->margin;
      t.margin_free = info->margin_free;
      t.leverage = info->leverage;
      // A failed positions read leaves the count at 0 and does not drop the whole reading.
      if (const auto positions = terminal->positions_get()) t.positions = static_cast<int>(positions->size());
      // When the day cannot be read, day_pl stays empty while the balance and margin figures are
      // still returned. A day without a base gives 0.0, which set_day later takes as "no
      // percentage".
      if (const auto day = ledger::read_day(*terminal, common::now(), trading::saved_closes_settled(*terminal))) {
        t.day_pl = day->pl;
        t.day_base = ledger::day_pl_base(*day).value_or(0.0);
      }
      // A terminal that moved all the same (one that does not keep its
      // session for every change of account): these figures may be of two
      // accounts, and are shown for neither.
      const auto after = terminal->account_info();
      // Login and server are both compared, because the same account number can exist on two
      // brokers' servers.
      if (!after || after->login != t.login || after->server != t.server) {
        common::get_logger("CorvantisPro")
            ->debug("Terminal account read dropped: the connection moved from #{} during the read", t.login);
        return std::nullopt;
      }
    }
    // Asked only after the inner block has ended, so the session lock is already released here.
    t.paper = trading_on_paper();
    return t;
  } catch (const std::exception& e) {
    common::get_logger("CorvantisPro")->debug("Terminal account read failed: {}", e.what());
    return std::nullopt;
  }
}

BotAccounts read_bot_accounts() {
  BotAccounts out;
  try {
    const auto engine = trading::engine_instance();
    if (!engine || !engine->is_running()) return out;
    out.running = true;
    out.can_trade = engine->can_trade();
    out.mode = trading::to_string(engine->current_mode());
    for (const auto& a : engine->worked_accounts()) out.worked[a.login] = a.day_stop;
  } catch (const std::exception& e) {
    common::get_logger("CorvantisPro")->debug("Bot account read failed: {}", e.what());
  }
  return out;
}

AccountsRead read_accounts() { return {read_terminal_account(), read_bot_accounts()}; }

// Decides in order: the bot's view if it works on an enabled account, then a TRADING record the
// bot does not work on, then the record's own status. For example, a TRADING record missing from
// `worked` reads "NOT TRADED" while the bot runs and "BOT STOPPED" when it does not.
CardStatus card_status(const trading::AccountConfig& a, const BotAccounts& bot) {
  using Kind = CardStatus::Kind;
  using trading::AccountStatus;
  CardStatus s;
  const auto worked = bot.running ? bot.worked.find(a.account_number) : bot.worked.end();
  s.worked = worked != bot.worked.end();
  // A record the user paused, disabled or closed keeps its word, whatever
  // the bot's last pass did (it ends at the next one).
  const bool enabled =
      a.status == AccountStatus::CREATED || a.status == AccountStatus::CONNECTED || a.status == AccountStatus::TRADING;
  if (s.worked && enabled) {
    // The day's limit is tested before the mode, so an account that reached its limit under a
    // paused bot reads "STOPPED FOR TODAY", not "BOT PAUSED".
    if (worked->second) {
      s.kind = Kind::STOPPED_FOR_TODAY;
      s.text = "STOPPED FOR TODAY";
      s.day_stop = worked->second;
    } else if (!bot.can_trade) {
      s.kind = Kind::BOT_NOT_TRADING;
      s.text = "BOT " + to_upper(bot.mode);
    } else {
      s.kind = Kind::TRADING;
      s.text = "TRADING";
    }
    return s;
  }
  if (a.status == AccountStatus::TRADING) {
    s.kind = bot.running ? Kind::NOT_TRADED : Kind::BOT_STOPPED;
    s.text = bot.running ? "NOT TRADED" : "BOT STOPPED";
    return s;
  }
  s.kind = Kind::RECORD;
  s.text = to_upper(trading::to_string(a.status));
  return s;
}

namespace account_view {

std::optional<trading::AccountMetrics> metrics_copy(const trading::MultiAccountManager& manager,
                                                    const std::string& id) {
  std::scoped_lock hold(manager.lock());
  auto metrics = manager.get_account_metrics(id);
  if (!metrics) return std::nullopt;
  // The copy is made while `hold` is still alive; handing out what the manager returned would let
  // the caller read it after the lock is gone.
  return *metrics;
}

double margin_use(const std::optional<trading::AccountMetrics>& m) {
  if (!m) return 0.0;
  const double sum = m->margin_used + m->margin_free;
  // 200 used and 800 free give 20.0; the test on the sum avoids a division by zero.
  return sum > 0 ? m->margin_used / sum * 100.0 : 0.0;
}

}  // namespace account_view

namespace {

// Without a result the base is reset to 0 and there is no percentage. With a result but no
// positive base the amount stands alone. 50 on a base of 10000 gives 0.5 percent.
void set_day(AccountFigures& f, std::optional<double> pl, double base) {
  f.day_pl = pl;
  f.day_base = pl ? base : 0.0;
  f.day_pl_pct = pl && base > 0 ? std::optional(*pl / base * 100.0) : std::nullopt;
}

}  // namespace

std::string day_text(const AccountFigures& f, int decimals) {
  if (!f.day_pl) return "—";
  std::string text = common::signed_money_text(*f.day_pl, decimals);
  if (f.day_pl_pct) text += " (" + signed_fixed(*f.day_pl_pct, 1) + "%)";
  return text;
}

AccountFigures sum_of_days(const std::vector<AccountFigures>& figures) {
  AccountFigures sum;
  common::Money pl;
  double base = 0.0;
  // An empty list counts as unknown, so its day shows as a dash and not as zero.
  bool known = !figures.empty();
  for (const auto& f : figures) {
    sum.balance += f.balance;
    sum.equity += f.equity;
    sum.positions += f.positions;
    known = known && f.day_pl;
    if (f.day_pl) pl += common::Money::from_dollars(*f.day_pl);
    base += f.day_base;
  }
  // The percentage comes from the summed amounts, not from averaging percentages: +10 on 1000 and
  // -30 on 3000 give -20 on 4000, which is -0.5 percent.
  if (known) set_day(sum, pl.dollars(), base);
  return sum;
}

AccountFigures account_figures(const trading::AccountConfig& a, const std::optional<TerminalAccount>& terminal,
                               const trading::MultiAccountManager& manager) {
  AccountFigures f;
  if (terminal && terminal->login == a.account_number && iequals(terminal->server, a.server_name)) {
    const TerminalAccount& t = *terminal;
    const double sum = t.margin + t.margin_free;
    f.balance = t.balance;
    f.equity = t.equity;
    f.margin_pct = sum > 0 ? t.margin / sum * 100.0 : 0.0;
    f.positions = t.positions;
    f.leverage = static_cast<double>(t.leverage);
    set_day(f, t.day_pl, t.day_base);
    f.from = AccountFigures::From::TERMINAL;
    return f;
  }
  // Set before the next two sources are tried, since both take the leverage from the record.
  f.leverage = a.account_leverage;
  if (const auto m = account_view::metrics_copy(manager, a.account_id)) {
    f.balance = m->balance;
    f.equity = m->equity;
    f.margin_pct = account_view::margin_use(m);
    f.positions = m->open_positions;
    // The bot's last reading stands for its own day only.
    if (m->day && m->day->of_day(common::now())) set_day(f, m->day->pnl, m->day->base);
    f.from = AccountFigures::From::LAST_READ;
    return f;
  }
  f.balance = f.equity = a.current_equity;
  if (const auto day = a.day_of(common::now())) set_day(f, day->pnl, day->base);
  return f;
}

}  // namespace corvantis::gui

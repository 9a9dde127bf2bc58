// The Reports page's accounts: each account's deals read on a connection
// that is on that account, and the figures of one account or of all of them.
#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>

#include "app/common/logging.h"
#include "app/gui/model/reports_model.h"
#include "platform/mt5/terminal.h"

namespace corvantis::gui::model {

namespace {

constexpr auto kYear = std::chrono::hours(24 * 365);

bool is_on(const std::optional<mt5::AccountInfo>& info, const ReportAccount& a) {
  return info && info->login == a.login && info->server == a.server;
}

ReportAccount without_password(ReportAccount a) {
  a.password.clear();
  return a;
}

AccountHistory read(const ReportAccount& a, std::optional<DealHistory> history, const char* why_not) {
  AccountHistory out;
  out.account = without_password(a);
  if (history) out.history = std::make_shared<const DealHistory>(std::move(*history));
  else out.message = why_not;
  return out;
}

AccountHistory not_read(const ReportAccount& a, std::string why) {
  AccountHistory out;
  out.account = without_password(a);
  out.message = std::move(why);
  return out;
}

// The deals of the connection as it stands, or none when it gives no list
// (a terminal that gives no deal list has none to give).
std::optional<DealHistory> deals_here(mt5::Terminal& t, common::TimePoint now) {
  auto history = ledger::read_history(t, now - kYear, now);
  if (!history) history = ledger::make_history({}, std::nullopt, std::nullopt, now - kYear, now);
  return history;
}

// From the moment the connection is moved off its account until the read
// ends, however it ends (a refused login, a failed read, a throw): the
// connection logged in to its account again and checked, from scratch when
// a quick login does not bring it back. The engine trades on whatever
// account the connection is on.
class GivenBack {
 public:
  GivenBack(mt5::Terminal& term, const ReportAccount& back, const ReportAccount& read)
      : term_(term), back_(back), read_(read) {}
  GivenBack(const GivenBack&) = delete;
  GivenBack& operator=(const GivenBack&) = delete;
  ~GivenBack() {
    try {
      if (give_back()) return;
      common::get_logger("CorvantisPro")
          ->error("Reports: the terminal could not be logged in to #{} again after reading #{}: {}", back_.login,
                  read_.login, term_.last_error().to_string());
    } catch (const std::exception& e) {
      common::get_logger("CorvantisPro")
          ->error("Reports: the terminal could not be logged in to #{} again after reading #{}: {}", back_.login,
                  read_.login, e.what());
    } catch (...) {
    }
  }

 private:
  bool give_back() {
    if (term_.login(back_.login, back_.password, back_.server) && is_on(term_.account_info(), back_)) return true;
    term_.shutdown();
    mt5::InitializeParams params;
    params.login = back_.login;
    params.password = back_.password;
    params.server = back_.server;
    params.timeout_ms = 15000;
    return term_.initialize(params) && is_on(term_.account_info(), back_);
  }

  mt5::Terminal& term_;
  const ReportAccount& back_;
  const ReportAccount& read_;
};

AccountHistory read_account(mt5::Terminal& term, const ReportAccount& a, const std::vector<ReportAccount>& known) {
  const auto now = common::now();
  mt5::InitializeParams params;
  params.login = a.login;
  params.password = a.password;
  params.server = a.server;
  params.timeout_ms = 15000;
  std::shared_ptr<mt5::Terminal> side = a.login != 0 && !a.password.empty() ? term.open_session() : nullptr;
  if (side) {
    // A connection of its own, logged in to the account: the engine's is
    // neither moved nor held while a year of deals is read.
    if (!side->initialize(params)) return not_read(a, "could not log in (" + side->last_error().to_string() + ")");
    struct Ended {
      mt5::Terminal& t;
      ~Ended() { t.shutdown(); }
    } ended{*side};
    std::lock_guard session(side->session_mutex());
    if (!is_on(side->account_info(), a)) return not_read(a, "the terminal logged in to another account");
    return read(a, deals_here(*side, now), "");
  }

  // The terminal's own connection, held from the check of its account to
  // the last read, so that the engine's cycle cannot move it in between.
  std::lock_guard session(term.session_mutex());
  const auto was = term.account_info();
  if (a.login == 0 || is_on(was, a)) return read(a, deals_here(term, now), "");
  if (a.password.empty()) return not_read(a, "no password is known for it");

  // One connection only: moved to the account and given back, as the
  // engine's cycle moves it between its accounts.
  const auto back = std::find_if(known.begin(), known.end(),
                                 [&](const ReportAccount& k) { return was && is_on(was, k) && !k.password.empty(); });
  if (back == known.end())
    return not_read(a, "the terminal has one connection, on another account it could not be given back to");
  GivenBack given_back(term, *back, a);
  if (!term.login(a.login, a.password, a.server) || !is_on(term.account_info(), a))
    return not_read(a, "could not log in (" + term.last_error().to_string() + ")");
  return read(a, deals_here(term, now), "");
}

Money sum(const std::vector<PeriodBooks>& all, Money PeriodBooks::*field) {
  Money total;
  for (const auto& b : all) total += b.*field;
  return total;
}

// The accounts' books as one: each figure the sum, the trades in order of
// exit (an account's own list as it stands).
PeriodBooks added_up(std::vector<PeriodBooks> each) {
  if (each.size() == 1) return std::move(each.front());
  PeriodBooks out;
  if (each.empty()) return out;
  out.from = each.front().from;
  out.until = each.front().until;
  for (auto& b : each) {
    out.from = std::min(out.from, b.from);
    out.until = std::max(out.until, b.until);
    out.trades.insert(out.trades.end(), std::make_move_iterator(b.trades.begin()),
                      std::make_move_iterator(b.trades.end()));
  }
  std::stable_sort(out.trades.begin(), out.trades.end(),
                   [](const Trade& x, const Trade& y) { return x.exit_time < y.exit_time; });
  for (auto field :
       {&PeriodBooks::initial_balance, &PeriodBooks::final_balance, &PeriodBooks::net, &PeriodBooks::deposits,
        &PeriodBooks::withdrawals, &PeriodBooks::cash_moved, &PeriodBooks::booked_on_open, &PeriodBooks::booked_before})
    out.*field = sum(each, field);
  return out;
}

}  // namespace

std::string account_name(const ReportAccount& a) {
  if (a.login == 0) return "the terminal's account";
  return "#" + std::to_string(a.login) + (a.server.empty() ? "" : " (" + a.server + ")");
}

AccountsLoad load_account_histories(std::vector<ReportAccount> accounts) {
  AccountsLoad out;
  try {
    auto term = mt5::terminal();
    if (!term) {
      out.message = "MT5 not available";
      return out;
    }
    if (!term->initialize()) {
      out.message = "MT5 not connected";
      return out;
    }
    std::optional<mt5::AccountInfo> info;
    {
      std::lock_guard session(term->session_mutex());
      info = term->account_info();
    }
    const bool listed =
        std::any_of(accounts.begin(), accounts.end(), [&](const ReportAccount& a) { return is_on(info, a); });
    if (!listed && (accounts.empty() || (info && info->login != 0))) {
      ReportAccount own;
      if (info) {
        own.login = info->login;
        own.server = info->server;
      }
      accounts.insert(accounts.begin(), own);
    }
    for (const auto& a : accounts) {
      try {
        out.accounts.push_back(read_account(*term, a, accounts));
      } catch (const std::exception& e) {
        out.accounts.push_back(not_read(a, std::string("Error: ") + first_chars(e.what(), 50)));
      }
    }
    out.ok = true;
  } catch (const std::exception& e) {
    out = AccountsLoad{};
    out.message = "Error: " + first_chars(e.what(), 50);
  } catch (...) {
    out = AccountsLoad{};
    out.message = "Error: unknown failure";
  }
  return out;
}

std::string ReportScope::whose() const {
  if (accounts.empty()) return "";
  auto names = [&] {
    std::string text;
    for (const auto& a : accounts) text += (text.empty() ? "" : ", ") + account_name(a);
    return text;
  };
  if (accounts.size() == 1 && not_read.empty()) {
    if (accounts.front().login == 0) return "The terminal's account";
    return "Account " + account_name(accounts.front());
  }
  if (!not_read.empty()) return "Accounts read: " + names();
  return "All " + std::to_string(accounts.size()) + " accounts: " + names();
}

ReportScope report_scope(const std::vector<AccountHistory>& loaded, std::optional<std::size_t> one) {
  ReportScope scope;
  scope.all = !one;
  for (std::size_t i = 0; i < loaded.size(); ++i) {
    if (one && i != *one) continue;
    const auto& a = loaded[i];
    if (!a.history) {
      if (!one) scope.not_read.push_back(account_name(a.account) + ": " + a.message);
      continue;
    }
    const std::size_t index = scope.accounts.size();
    scope.histories.push_back(a.history);
    scope.accounts.push_back(a.account);
    scope.trades.insert(scope.trades.end(), a.history->trades.begin(), a.history->trades.end());
    scope.account_of.insert(scope.account_of.end(), a.history->trades.size(), index);
  }
  if (scope.accounts.size() > 1) {
    std::vector<std::size_t> order(scope.trades.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
      return scope.trades[x].exit_time < scope.trades[y].exit_time;
    });
    std::vector<Trade> trades;
    std::vector<std::size_t> account_of;
    trades.reserve(order.size());
    account_of.reserve(order.size());
    for (std::size_t i : order) {
      trades.push_back(std::move(scope.trades[i]));
      account_of.push_back(scope.account_of[i]);
    }
    scope.trades = std::move(trades);
    scope.account_of = std::move(account_of);
  }
  return scope;
}

PeriodBooks scope_books(const ReportScope& scope, common::TimePoint from, common::TimePoint until) {
  std::vector<PeriodBooks> each;
  for (const auto& h : scope.histories) each.push_back(ledger::period_books(*h, from, until));
  return added_up(std::move(each));
}

PeriodBooks scope_loaded_books(const ReportScope& scope) {
  std::vector<PeriodBooks> each;
  for (const auto& h : scope.histories) each.push_back(loaded_books(*h));
  return added_up(std::move(each));
}

PeriodBooks export_books(const ReportScope& scope, const std::string& period, const std::string& from_text,
                         const std::string& to_text, common::TimePoint now) {
  std::vector<PeriodBooks> each;
  for (const auto& h : scope.histories) each.push_back(export_books(*h, period, from_text, to_text, now));
  if (each.empty()) {
    const auto [from, until] = export_range(period, from_text, to_text, now, now - kYear);
    PeriodBooks empty;
    empty.from = from;
    empty.until = until;
    return empty;
  }
  return added_up(std::move(each));
}

}  // namespace corvantis::gui::model

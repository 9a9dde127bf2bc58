// Client connections to the simulated broker.
#include "platform/mt5/simulated_terminal.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <thread>
#include <unordered_map>

#include "app/common/logging.h"
#include "app/common/paths.h"
#include "app/common/time.h"
#include "platform/mt5/sim_broker.h"

namespace corvantis::mt5 {

namespace {
constexpr int kMaxBars = 100000;
}

struct detail::SimSession {
  bool primary = true;
  mutable std::mutex mutex;
  bool initialized = false;
  std::int64_t account = 0;
  // The logins this connection has verified: the verifier that passed and a
  // keyed digest of the password that passed it (never the password). A
  // switch back to such an account with the same password, while the
  // account still has that verifier, needs no new password hash.
  struct Verified {
    PasswordVerifier verifier;
    PasswordTag tag{};
  };
  const PasswordTag tag_key = random_tag_key();
  std::unordered_map<std::int64_t, Verified> verified;
  // The last error of each calling thread, so that a thread reads its own.
  std::unordered_map<std::thread::id, LastError> errors;
  LastError last_any;

  void set_error(const LastError& e) {
    std::lock_guard lk(mutex);
    if (errors.size() > 1024) errors.clear();
    errors[std::this_thread::get_id()] = e;
    last_any = e;
  }
  LastError error() const {
    std::lock_guard lk(mutex);
    auto it = errors.find(std::this_thread::get_id());
    return it != errors.end() ? it->second : last_any;
  }
  std::pair<bool, std::int64_t> state() const {
    std::lock_guard lk(mutex);
    return {initialized, account};
  }
  void set_state(bool init, std::int64_t acc) {
    std::lock_guard lk(mutex);
    initialized = init;
    account = acc;
  }
};

SimulatedTerminal::SimulatedTerminal(std::shared_ptr<SimulatedBroker> broker, bool primary)
    : broker_(std::move(broker)), session_(std::make_unique<detail::SimSession>()) {
  session_->primary = primary;
}

SimulatedTerminal::~SimulatedTerminal() = default;

std::int64_t SimulatedTerminal::logged_in_account() const { return session_->state().second; }

std::shared_ptr<Terminal> SimulatedTerminal::open_session() {
  return std::make_shared<SimulatedTerminal>(broker_, false);
}

namespace {

// Runs one call: waits out injected delays, refuses when the terminal is down
// or the connection is not initialized, then runs `body(account)` under the
// broker's lock. It answers once every change the answer may tell of is in
// the state file; when that save fails, the call answers as one that timed
// out: its outcome is unknown to the caller, as with a real terminal.
// Calls that tell nothing of the accounts (`Shows::market`: prices, symbols,
// the terminal) wait only for changes of their own.
enum class Shows { accounts, market };
template <class T, Shows shows = Shows::accounts, class Body>
std::optional<T> serve(SimulatedBroker::Impl& impl, detail::SimSession& session, Body&& body) {
  if (!impl.wait_gate(std::nullopt)) {
    session.set_error(simerr::timeout());
    return std::nullopt;
  }
  {
    std::lock_guard lk(impl.fault_mutex);
    if (impl.down) {
      session.set_error(simerr::no_ipc());
      return std::nullopt;
    }
  }
  const auto [initialized, account] = session.state();
  if (!initialized) {
    session.set_error(simerr::no_ipc());
    return std::nullopt;
  }
  Answer<T> answer;
  std::uint64_t seen = 0;
  try {
    std::lock_guard lk(impl.mutex);
    const std::uint64_t before = impl.changes;
    answer = body(account);
    if (shows == Shows::accounts || impl.changes != before) seen = impl.changes;
  } catch (const std::exception& e) {
    // Whatever goes wrong inside, the caller gets the terminal's kind of answer.
    common::get_logger("platform.mt5.simulated_terminal")->error("[ERROR] Simulated terminal call failed: {}", e.what());
    answer = Answer<T>{};
    answer.error = simerr::internal();
  }
  if (!impl.persist(seen)) {
    session.set_error(simerr::timeout());
    return std::nullopt;
  }
  session.set_error(answer.error);
  return std::move(answer.value);
}

// The verifier of `login` when `password` passes it (and the account is on
// `server`, when given): the connection's memory of the login when the same
// password passed the account's current verifier before, else a full check.
std::optional<PasswordVerifier> verified_login(SimulatedBroker::Impl& impl, detail::SimSession& session,
                                               std::int64_t login, const std::string& password,
                                               const std::optional<std::string>& server) {
  const PasswordTag tag = password_tag(session.tag_key, password);
  std::optional<PasswordVerifier> known;
  {
    std::lock_guard lk(session.mutex);
    auto it = session.verified.find(login);
    if (it != session.verified.end() && same_tag(it->second.tag, tag)) known = it->second.verifier;
  }
  if (known) {
    std::lock_guard lk(impl.mutex);
    auto it = impl.accounts.find(login);
    if (it != impl.accounts.end() && (!server || *server == it->second.server) && it->second.password == *known)
      return known;
  }
  auto v = impl.checked_verifier(login, password, server);
  if (v) {
    std::lock_guard lk(session.mutex);
    session.verified[login] = {*v, tag};
  }
  return v;
}

}  // namespace

bool SimulatedTerminal::initialize(const InitializeParams& params) {
  auto& impl = *broker_->impl_;
  if (!impl.wait_gate(params.timeout_ms)) {
    session_->set_error(simerr::timeout());
    return false;
  }
  std::lock_guard moving(session_mutex());
  {
    std::lock_guard lk(impl.fault_mutex);
    if (impl.down) {
      session_->set_state(false, 0);
      session_->set_error(simerr::ipc_init());
      return false;
    }
  }
  std::optional<PasswordVerifier> verifier;
  if (params.login && params.password)
    verifier = verified_login(impl, *session_, *params.login, *params.password, params.server);
  std::int64_t account = 0;
  bool ok = true;
  std::uint64_t seen = 0;
  {
    std::lock_guard lk(impl.mutex);
    if (params.login && params.password) {
      ok = verifier && impl.still_has(*params.login, *verifier);
      account = *params.login;
    } else if (params.login) {
      // Without a password only the account the terminal is logged in to (its
      // saved credentials) can be attached.
      auto saved = impl.accounts.find(impl.terminal_login);
      ok = *params.login == impl.terminal_login &&
           (!params.server || (saved != impl.accounts.end() && saved->second.server == *params.server));
      account = *params.login;
    } else {
      account = impl.terminal_login;
    }
    if (ok && session_->primary && params.login && impl.terminal_login != account) {
      impl.terminal_login = account;
      impl.mark_dirty();
    }
    if (ok && impl.accounts.count(account)) impl.process(impl.accounts.at(account), now_seconds());
    seen = impl.changes;
  }
  impl.persist(seen);  // a failed save is logged, and made again with the next call
  if (!ok) {
    session_->set_state(false, 0);
    session_->set_error(simerr::auth());
    return false;
  }
  session_->set_state(true, account);
  session_->set_error(simerr::ok());
  return true;
}

bool SimulatedTerminal::login(std::int64_t login, const std::string& password, const std::string& server,
                              std::optional<int> timeout_ms) {
  auto& impl = *broker_->impl_;
  if (!impl.wait_gate(timeout_ms)) {
    session_->set_error(simerr::timeout());
    return false;
  }
  std::lock_guard moving(session_mutex());
  {
    std::lock_guard lk(impl.fault_mutex);
    if (impl.down) {
      session_->set_error(simerr::no_ipc());
      return false;
    }
  }
  if (!session_->state().first) {
    session_->set_error(simerr::no_ipc());
    return false;
  }
  const auto verifier = verified_login(impl, *session_, login, password, server);
  bool ok = false;
  std::uint64_t seen = 0;
  {
    std::lock_guard lk(impl.mutex);
    ok = verifier && impl.still_has(login, *verifier);
    if (ok && session_->primary && impl.terminal_login != login) {
      impl.terminal_login = login;
      impl.mark_dirty();
    }
    seen = impl.changes;
  }
  impl.persist(seen);  // a failed save is logged, and made again with the next call
  if (!ok) {
    // A refused login leaves the connection without an account, never on the
    // previous one.
    session_->set_state(true, 0);
    session_->set_error(simerr::auth());
    return false;
  }
  session_->set_state(true, login);
  session_->set_error(simerr::ok());
  return true;
}

void SimulatedTerminal::shutdown() {
  broker_->impl_->wait_gate(std::nullopt);
  std::lock_guard moving(session_mutex());
  session_->set_state(false, 0);
}

LastError SimulatedTerminal::last_error() { return session_->error(); }

std::optional<TerminalInfo> SimulatedTerminal::terminal_info() {
  auto& impl = *broker_->impl_;
  return serve<TerminalInfo, Shows::market>(*broker_->impl_, *session_, [&](std::int64_t account_) {
    Answer<TerminalInfo> a;
    TerminalInfo info;
    {
      std::lock_guard lk(impl.fault_mutex);
      info.connected = impl.server_connected && account_ != 0;
    }
    info.trade_allowed = true;
    info.build = 4755;
    info.maxbars = kMaxBars;
    info.codepage = 0;
    info.ping_last = 25000;
    info.community_balance = 0.0;
    info.retransmission = 0.0;
    info.company = impl.opt.company;
    info.name = "Corvantis Simulated Terminal";
    info.language = "English";
    const auto dir = impl.opt.state_file.empty() ? std::filesystem::path() : impl.opt.state_file.parent_path();
    info.path = dir.string();
    info.data_path = dir.string();
    info.commondata_path = dir.string();
    a.value = info;
    return a;
  });
}

std::optional<AccountInfo> SimulatedTerminal::account_info() {
  auto& impl = *broker_->impl_;
  return serve<AccountInfo>(*broker_->impl_, *session_, [&](std::int64_t account_) {
    Answer<AccountInfo> a;
    auto it = impl.accounts.find(account_);
    if (it == impl.accounts.end()) {
      a.error = simerr::failed();
      return a;
    }
    const double t = now_seconds();
    impl.process(it->second, t);
    a.value = impl.account_view(it->second, t);
    return a;
  });
}

std::optional<std::vector<TradePosition>> SimulatedTerminal::positions_get(const PositionFilter& filter) {
  auto& impl = *broker_->impl_;
  return serve<std::vector<TradePosition>>(*broker_->impl_, *session_, [&](std::int64_t account_) {
    Answer<std::vector<TradePosition>> a;
    auto it = impl.accounts.find(account_);
    if (it == impl.accounts.end()) {
      a.error = simerr::failed();
      return a;
    }
    const double t = now_seconds();
    impl.process(it->second, t);
    std::vector<TradePosition> out;
    for (const TradePosition& p : it->second.positions) {
      if (filter.ticket && p.ticket != *filter.ticket) continue;
      TradePosition v = impl.position_view(it->second, p, t);
      if (filter.symbol && v.symbol != *filter.symbol) continue;
      if (filter.group && !sim::group_matches(*filter.group, v.symbol)) continue;
      out.push_back(std::move(v));
    }
    a.value = std::move(out);
    return a;
  });
}

namespace {

// What part of an account's history a request asks for: the deals or
// orders of one ticket or position, or those of the seconds from..to. None
// when it names neither (the terminal's invalid-parameters error).
struct HistoryRange {
  bool by_id = false;
  std::int64_t from = 0, to = 0;
  bool holds(std::int64_t t) const { return by_id || (t >= from && t <= to); }
};
template <class Filter>
std::optional<HistoryRange> history_range(const Filter& filter) {
  HistoryRange r;
  r.by_id = filter.ticket || filter.position;
  if (r.by_id) return r;
  if (!(filter.date_from && filter.date_to)) return std::nullopt;
  r.from = static_cast<std::int64_t>(std::floor(common::to_seconds(*filter.date_from)));
  r.to = static_cast<std::int64_t>(std::floor(common::to_seconds(*filter.date_to)));
  return r;
}

// The account whose history a request reads (its stops and swaps brought up
// to now) and the part asked for; none, with the terminal's error, for an
// account that is not there or a request that names no part.
template <class Filter>
SimAccount* history_of(SimulatedBroker::Impl& impl, std::int64_t login, const Filter& filter, HistoryRange& range,
                       LastError& error) {
  auto it = impl.accounts.find(login);
  if (it == impl.accounts.end()) {
    error = simerr::failed();
    return nullptr;
  }
  const auto asked = history_range(filter);
  if (!asked) {
    error = simerr::params();
    return nullptr;
  }
  range = *asked;
  impl.process(it->second, now_seconds());
  return &it->second;
}

}  // namespace

std::optional<std::vector<TradeDeal>> SimulatedTerminal::history_deals_get(const DealFilter& filter) {
  auto& impl = *broker_->impl_;
  return serve<std::vector<TradeDeal>>(*broker_->impl_, *session_, [&](std::int64_t account_) {
    Answer<std::vector<TradeDeal>> a;
    HistoryRange range;
    SimAccount* account = history_of(impl, account_, filter, range, a.error);
    if (!account) return a;
    std::vector<TradeDeal> out;
    for (const TradeDeal& d : account->deals) {
      if (filter.ticket && d.ticket != *filter.ticket) continue;
      if (filter.position && d.position_id != *filter.position) continue;
      if (!range.holds(d.time)) continue;
      TradeDeal v = d;
      if (auto i = impl.by_standard_name.find(d.symbol); i != impl.by_standard_name.end())
        v.symbol = impl.broker_name(i->second);
      if (filter.group && !sim::group_matches(*filter.group, v.symbol)) continue;
      out.push_back(std::move(v));
    }
    std::stable_sort(out.begin(), out.end(), [](const TradeDeal& x, const TradeDeal& y) { return x.time_msc < y.time_msc; });
    a.value = std::move(out);
    return a;
  });
}

std::optional<std::vector<TradeOrder>> SimulatedTerminal::history_orders_get(const OrderFilter& filter) {
  auto& impl = *broker_->impl_;
  return serve<std::vector<TradeOrder>>(*broker_->impl_, *session_, [&](std::int64_t account_) {
    Answer<std::vector<TradeOrder>> a;
    HistoryRange range;
    SimAccount* account = history_of(impl, account_, filter, range, a.error);
    if (!account) return a;
    // One order per order ticket of the trading deals, in the order made.
    std::vector<TradeOrder> out;
    std::map<std::uint64_t, std::size_t> at;
    for (const TradeDeal& d : account->deals) {
      if (d.order == 0 || (d.type != DEAL_TYPE_BUY && d.type != DEAL_TYPE_SELL)) continue;
      if (filter.ticket && d.order != *filter.ticket) continue;
      if (filter.position && d.position_id != *filter.position) continue;
      if (!range.holds(d.time)) continue;
      if (const auto seen = at.find(d.order); seen != at.end()) {
        TradeOrder& o = out[seen->second];
        o.volume_initial += d.volume;
        o.time_done = d.time;
        o.time_done_msc = d.time_msc;
        o.price_current = d.price;
        continue;
      }
      TradeOrder o;
      o.ticket = d.order;
      o.time_setup = o.time_done = d.time;
      o.time_setup_msc = o.time_done_msc = d.time_msc;
      o.type = d.type == DEAL_TYPE_BUY ? ORDER_TYPE_BUY : ORDER_TYPE_SELL;
      o.state = ORDER_STATE_FILLED;
      o.magic = d.magic;
      o.position_id = d.position_id;
      o.reason = d.reason;  // the deal reasons share the order reasons' values
      o.volume_initial = d.volume;
      o.price_open = o.price_current = d.price;
      o.symbol = d.symbol;
      if (auto i = impl.by_standard_name.find(d.symbol); i != impl.by_standard_name.end())
        o.symbol = impl.broker_name(i->second);
      o.comment = d.comment;
      if (filter.group && !sim::group_matches(*filter.group, o.symbol)) continue;
      at[o.ticket] = out.size();
      out.push_back(std::move(o));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const TradeOrder& x, const TradeOrder& y) { return x.time_setup_msc < y.time_setup_msc; });
    a.value = std::move(out);
    return a;
  });
}

std::optional<std::vector<SymbolInfo>> SimulatedTerminal::symbols_get(const std::string& group) {
  auto& impl = *broker_->impl_;
  return serve<std::vector<SymbolInfo>, Shows::market>(*broker_->impl_, *session_, [&](std::int64_t account_) {
    Answer<std::vector<SymbolInfo>> a;
    const double t = now_seconds();
    auto acc = impl.accounts.find(account_);
    const std::string ccy = acc != impl.accounts.end() ? acc->second.currency : "USD";
    std::vector<SymbolInfo> out;
    for (std::size_t i = 0; i < impl.specs.size(); ++i) {
      if (!group.empty() && !sim::group_matches(group, impl.broker_name(i))) continue;
      out.push_back(impl.symbol_view(i, t, ccy));
    }
    a.value = std::move(out);
    return a;
  });
}

std::optional<SymbolInfo> SimulatedTerminal::symbol_info(const std::string& symbol) {
  auto& impl = *broker_->impl_;
  return serve<SymbolInfo, Shows::market>(*broker_->impl_, *session_, [&](std::int64_t account_) {
    Answer<SymbolInfo> a;
    auto i = impl.find_broker(symbol);
    if (!i) {
      a.error = simerr::not_found();
      return a;
    }
    auto acc = impl.accounts.find(account_);
    a.value = impl.symbol_view(*i, now_seconds(), acc != impl.accounts.end() ? acc->second.currency : "USD");
    return a;
  });
}

bool SimulatedTerminal::symbol_select(const std::string& symbol, bool enable) {
  auto& impl = *broker_->impl_;
  auto r = serve<bool, Shows::market>(*broker_->impl_, *session_, [&](std::int64_t) {
    Answer<bool> a;
    auto i = impl.find_broker(symbol);
    if (!i) {
      a.error = simerr::not_found();
      return a;
    }
    if (!enable) {
      // A symbol with open positions stays in Market Watch.
      for (const auto& [login, acc] : impl.accounts)
        for (const TradePosition& p : acc.positions)
          if (p.symbol == impl.specs[*i].name) {
            a.error = simerr::failed();
            return a;
          }
    }
    if (impl.selected[*i] != enable) {
      impl.selected[*i] = enable;
      impl.mark_dirty();
    }
    a.value = true;
    return a;
  });
  return r.value_or(false);
}

std::optional<Tick> SimulatedTerminal::symbol_info_tick(const std::string& symbol) {
  auto& impl = *broker_->impl_;
  return serve<Tick, Shows::market>(*broker_->impl_, *session_, [&](std::int64_t) {
    Answer<Tick> a;
    auto i = impl.find_broker(symbol);
    if (!i) {
      a.error = simerr::not_found();
      return a;
    }
    a.value = impl.tick(*i, now_seconds());
    if (!a.value) a.error = simerr::failed();
    return a;
  });
}

std::optional<std::vector<Rate>> SimulatedTerminal::copy_rates_from_pos(const std::string& symbol, int timeframe,
                                                                        int start_pos, int count) {
  auto& impl = *broker_->impl_;
  return serve<std::vector<Rate>, Shows::market>(*broker_->impl_, *session_, [&](std::int64_t) {
    Answer<std::vector<Rate>> a;
    const int tf = timeframe_minutes(timeframe);
    if (tf == 0 || start_pos < 0 || count <= 0) {
      a.error = simerr::params();
      return a;
    }
    auto i = impl.find_broker(symbol);
    if (!i) {
      a.error = simerr::not_found();
      return a;
    }
    count = std::min(count, kMaxBars);
    const double t = now_seconds();
    std::vector<Rate> out;
    if (!impl.scripts[*i].empty()) {
      std::vector<Rate> all = impl.scripts[*i].rates(tf, t);
      const auto n = static_cast<std::int64_t>(all.size());
      const std::int64_t hi = n - start_pos;  // one past the newest wanted
      const std::int64_t lo = std::max<std::int64_t>(0, hi - count);
      if (hi > 0) out.assign(all.begin() + lo, all.begin() + hi);
    } else {
      const sim::MarketTime mt = sim::market_time(t);
      if (!mt.before_history) {
        const std::int64_t current = sim::bar_index_of_minute(tf, mt.minute);
        const std::int64_t hi = current - start_pos;
        const std::int64_t lo = std::max<std::int64_t>(0, hi - count + 1);
        out.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, hi - lo + 1)));
        impl.models[*i]->bars(tf, lo, hi, mt.minute, mt.frac, out);
      }
    }
    if (out.empty()) {
      a.error = simerr::failed();
      return a;
    }
    a.value = std::move(out);
    return a;
  });
}

std::optional<OrderSendResult> SimulatedTerminal::order_send(const TradeRequest& request) {
  auto& impl = *broker_->impl_;
  return serve<OrderSendResult>(*broker_->impl_, *session_, [&](std::int64_t account_) {
    Answer<OrderSendResult> a;
    auto it = impl.accounts.find(account_);
    if (it == impl.accounts.end()) {
      a.error = simerr::failed();
      return a;
    }
    const double t = now_seconds();
    impl.process(it->second, t);
    a.value = impl.order_send(it->second, request, t);
    return a;
  });
}

std::shared_ptr<SimulatedTerminal> make_default_simulated_terminal() {
  SimulatorOptions opt;
  opt.symbol_suffix = ".m";
  try {
    opt.state_file = common::user_subdir("simulator") / "broker_state.json";
  } catch (const std::exception& e) {
    common::get_logger("platform.mt5.simulated_terminal")
        ->warn("[WARN] No simulator folder ({}); the simulated terminal keeps its state in memory only", e.what());
  }
  auto broker = std::make_shared<SimulatedBroker>(std::move(opt));
  // Whatever is still unsaved (a save that failed) is tried again when the
  // program exits.
  static auto* last = new std::weak_ptr<SimulatedBroker>();
  *last = broker;
  static const bool at_exit = [] {
    common::get_logger("platform.mt5.simulated_terminal");  // outlives the handler below
    return std::atexit([] {
             if (auto b = last->lock()) b->flush();
           }) == 0;
  }();
  (void)at_exit;
  return std::make_shared<SimulatedTerminal>(std::move(broker));
}

}  // namespace corvantis::mt5

// Market orders to the terminal: the filling mode a symbol prefers, the
// fallback over the three filling modes, the opening order with its volume
// fitted to the symbol, and the check that the terminal is on the account the
// order is for.
#include <cmath>
#include <set>
#include <thread>

#include "app/common/pytext.h"
#include "app/common/setting_keys.h"
#include "app/common/time.h"
#include "app/trading/engine/engine.h"
#include "app/trading/engine/engine_internal.h"
#include "app/trading/engine/engine_trading_internal.h"
#include "app/trading/engine/order_execution.h"
#include "app/trading/market/data_fetcher.h"
#include "platform/mt5/terminal.h"

namespace corvantis::trading {

using common::OrderedJson;

namespace {
OrderedJson optional_json(const std::optional<double>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }
}  // namespace

// ---------------------------------------------------------------------------
// Records

OrderedJson EngineSignal::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["action"] = action;
  j["symbol"] = symbol;
  j["confidence"] = confidence;
  if (rejected) {
    j["rejected"] = true;
    j["rejection_reason"] = rejection_reason.value_or("Unknown");
    j["reasoning"] = reasoning;
    j["regime"] = regime;
    j["trading_mode"] = trading_mode;
    return j;
  }
  j["original_confidence"] = original_confidence.value_or(confidence);
  j["entry"] = optional_json(entry);
  j["stop_loss"] = optional_json(stop_loss);
  j["take_profit"] = optional_json(take_profit);
  j["stop_loss_pips"] = optional_json(stop_loss_pips);
  j["reasoning"] = reasoning;
  j["regime"] = regime;
  j["regime_adjustments"] = regime_adjustments;
  j["position_size_multiplier"] = position_size_multiplier.value_or(1.0);
  j["trading_mode"] = trading_mode;
  return j;
}

OrderedJson TradeResult::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["success"] = success;
  if (!success) {
    j["error"] = error;
    return j;
  }
  j["ticket"] = ticket ? OrderedJson(*ticket) : OrderedJson(nullptr);
  j["price"] = optional_json(price);
  j["volume"] = volume;
  return j;
}

OrderedJson ReversalTrade::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["action"] = action;
  j["symbol"] = symbol;
  j["confidence"] = confidence;
  j["entry"] = optional_json(entry);
  j["stop_loss"] = optional_json(stop_loss);
  j["take_profit"] = optional_json(take_profit);
  j["volume"] = volume;
  j["is_reversal"] = is_reversal;
  j["reasoning"] = reasoning;
  return j;
}

// ---------------------------------------------------------------------------
// Pure rules

double engine_pip_size(const std::string& symbol) {
  return symbol.find("JPY") != std::string::npos ? 0.01 : 0.0001;
}

double normalize_order_volume(double volume, double volume_min, double volume_max, double volume_step) {
  double v = std::max(volume_min, std::min(volume, volume_max));
  if (volume_step > 0) {
    // A count a hair below a whole number of steps is that number: 0.3/0.1
    // is 2.9999999999999996 in binary.
    const double steps = v / volume_step;
    const double near = std::round(steps);
    const double n = std::abs(steps - near) < 1e-9 ? near : static_cast<double>(common::py_round_int(steps));
    v = n * volume_step;
    v = std::max(volume_min, v);
  }
  return common::py_round(v, 2);
}

double partial_close_lots(double position_volume, double percent) {
  return std::max(0.01, common::py_round(position_volume * (percent / 100.0), 2));
}

// ---------------------------------------------------------------------------
// The account an order is for

std::optional<std::int64_t> TradingEngine::home_login() const {
  OrderedJson login;
  if (account_config_) {
    const auto manager = multi_account_manager();
    std::unique_lock<std::recursive_mutex> hold;
    if (manager) hold = std::unique_lock(manager->lock());
    login = account_config_->account_number;
  } else {
    login = settings_->held(common::keys::MT5_LOGIN);
  }
  if (login.is_number_integer()) return login.get<std::int64_t>();
  if (login.is_string()) {
    const std::string text = login.get<std::string>();
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
      try {
        return std::stoll(text);
      } catch (...) {
      }
    }
  }
  return std::nullopt;  // attached to the terminal's own demo account
}

namespace {
// The login the current trading pass works on, for the thread running it.
thread_local const TradingEngine* t_pass_engine = nullptr;
thread_local std::optional<std::int64_t> t_pass_login;
}  // namespace

namespace engine_detail {
PassAccountScope::PassAccountScope(const TradingEngine& engine, std::optional<std::int64_t> login)
    : active_(t_pass_engine == nullptr) {
  if (!active_) return;
  t_pass_engine = &engine;
  t_pass_login = login;
}
PassAccountScope::~PassAccountScope() {
  if (!active_) return;
  t_pass_engine = nullptr;
  t_pass_login.reset();
}
std::optional<std::int64_t> pass_login(const TradingEngine& engine) {
  return t_pass_engine == &engine ? t_pass_login : std::nullopt;
}
}  // namespace engine_detail

std::unique_lock<std::recursive_mutex> TradingEngine::hold_account(mt5::Terminal& terminal, std::string& error,
                                                                   std::int64_t* login) {
  // The expected account is read before the session is taken: a view holding
  // the account manager's lock may be waiting for the session.
  std::optional<std::int64_t> expected;
  if (t_pass_engine == this)
    expected = t_pass_login;
  else
    expected = home_login();
  std::unique_lock session(terminal.session_mutex());
  const auto info = terminal.account_info();
  if (!info) {
    error = "No account logged in";
    return {};
  }
  if (expected && info->login != *expected) {
    logger_->error("Order refused: the terminal is on account {}, the order is for account {}", info->login,
                   *expected);
    error = "Terminal is on account " + std::to_string(info->login) + ", not on account " + std::to_string(*expected);
    return {};
  }
  if (login) *login = info->login;
  return session;
}

// ---------------------------------------------------------------------------
// Orders

common::OrderedJson engine_detail::stamped(common::OrderedJson event) {
  event["timestamp"] = common::iso_utc(common::now());
  return event;
}

mt5::TradeRequest engine_detail::market_order(const std::string& symbol, double volume, int type, double price,
                                              const std::string& comment) {
  mt5::TradeRequest request;
  request.action = mt5::TRADE_ACTION_DEAL;
  request.symbol = symbol;
  request.volume = volume;
  request.type = type;
  request.price = price;
  request.deviation = 20;
  request.magic = kOrderMagic;
  request.comment = comment;
  request.type_time = mt5::ORDER_TIME_GTC;
  return request;
}

int TradingEngine::_get_filling_mode(const std::string& symbol) {
  auto terminal = mt5::terminal();
  if (!terminal) throw std::runtime_error("no terminal client");
  const auto info = terminal->symbol_info(symbol);
  if (!info) return mt5::ORDER_FILLING_RETURN;
  const int mask = info->filling_mode;
  if (mask & mt5::SYMBOL_FILLING_IOC) return mt5::ORDER_FILLING_IOC;
  if (mask & mt5::SYMBOL_FILLING_FOK) return mt5::ORDER_FILLING_FOK;
  return mt5::ORDER_FILLING_RETURN;
}

namespace {

// The deals the broker's answer to `request` could be among: those of the
// position a closing order closes, or the account's deals around now for an
// opening order (a wide window: the trade server's clock may be hours off
// ours). None when the broker cannot be asked.
std::optional<std::vector<mt5::TradeDeal>> deals_around(mt5::Terminal& terminal, const mt5::TradeRequest& request) {
  mt5::DealFilter filter;
  if (request.position != 0) {
    filter.position = request.position;
  } else {
    const auto now = common::now();
    filter.date_from = now - std::chrono::hours(24);
    filter.date_to = now + std::chrono::hours(24);
  }
  return terminal.history_deals_get(filter);
}

// Whether the deal is one the broker could have made for `request`: its
// side, at most its volume (a fill may be partial), and its position for a
// close, or its symbol and magic number for an opening.
bool deal_for_request(const mt5::TradeDeal& d, const mt5::TradeRequest& request) {
  const int side = request.type == mt5::ORDER_TYPE_BUY ? mt5::DEAL_TYPE_BUY : mt5::DEAL_TYPE_SELL;
  if (d.type != side || d.volume > request.volume + 1e-9) return false;
  if (request.position != 0)
    return d.position_id == request.position &&
           (d.entry == mt5::DEAL_ENTRY_OUT || d.entry == mt5::DEAL_ENTRY_OUT_BY);
  return d.entry == mt5::DEAL_ENTRY_IN && d.symbol == request.symbol && d.magic == request.magic;
}

// The answer the broker would have given for the deal it made.
mt5::OrderSendResult answer_from_deal(const mt5::TradeDeal& d, const mt5::TradeRequest& request) {
  mt5::OrderSendResult r;
  r.retcode = mt5::TRADE_RETCODE_DONE;
  r.comment = mt5::retcode_description(mt5::TRADE_RETCODE_DONE);
  r.deal = d.ticket;
  // An opening order's number is the new position's ticket.
  r.order = request.position != 0 ? d.order : d.position_id;
  r.volume = d.volume;
  r.price = d.price;
  r.request = request;
  return r;
}

// The open positions the broker's answer to `request` could show in: the
// position a closing order closes, or those on the order's symbol.
std::optional<std::vector<mt5::TradePosition>> positions_around(mt5::Terminal& terminal,
                                                                const mt5::TradeRequest& request) {
  mt5::PositionFilter filter;
  if (request.position != 0)
    filter.ticket = request.position;
  else
    filter.symbol = request.symbol;
  return terminal.positions_get(filter);
}

// What the broker's books held before the first send: the deals and
// positions that are not that send's, and the volume of the position a close
// is for.
struct BeforeSend {
  std::optional<std::set<std::uint64_t>> deals;
  std::optional<std::set<std::uint64_t>> positions;
  double volume = 0.0;
};

BeforeSend books_before(mt5::Terminal& terminal, const mt5::TradeRequest& request) {
  BeforeSend before;
  if (const auto deals = deals_around(terminal, request)) {
    before.deals.emplace();
    for (const auto& d : *deals) before.deals->insert(d.ticket);
  }
  if (const auto open = positions_around(terminal, request)) {
    before.positions.emplace();
    for (const auto& p : *open) {
      before.positions->insert(p.ticket);
      if (p.ticket == request.position) before.volume = p.volume;
    }
  }
  return before;
}

// What one read of the broker's books tells of a send whose answer was lost.
struct LostAnswerLook {
  std::optional<mt5::OrderSendResult> done;  // the broker carried it out
  bool readable = false;                     // the deals and the positions could both be read
};

LostAnswerLook look_for_lost_answer(mt5::Terminal& terminal, const mt5::TradeRequest& request,
                                    const BeforeSend& before) {
  LostAnswerLook look;
  const auto deals = deals_around(terminal, request);
  if (deals) {
    for (const auto& d : *deals) {
      if (before.deals->count(d.ticket) || !deal_for_request(d, request)) continue;
      look.done = answer_from_deal(d, request);
      look.readable = true;
      return look;
    }
  }
  // The deal history can lag the positions: a position that appeared (an
  // opening) or shrank or went (a close) tells of the deal before it shows.
  const auto open = positions_around(terminal, request);
  if (open) {
    mt5::OrderSendResult r;
    r.retcode = mt5::TRADE_RETCODE_DONE;
    r.comment = mt5::retcode_description(mt5::TRADE_RETCODE_DONE);
    r.request = request;
    r.price = request.price;
    if (request.position != 0) {
      double left = 0.0;
      for (const auto& p : *open)
        if (p.ticket == request.position) left = p.volume;
      if (before.volume > 0 && left < before.volume - 1e-9) {
        r.order = 0;
        r.volume = common::py_round(before.volume - left, 8);
        look.done = r;
      }
    } else {
      const int side = request.type == mt5::ORDER_TYPE_BUY ? mt5::POSITION_TYPE_BUY : mt5::POSITION_TYPE_SELL;
      for (const auto& p : *open) {
        if (before.positions->count(p.ticket) || p.magic != request.magic || p.type != side ||
            p.volume > request.volume + 1e-9)
          continue;
        r.order = p.ticket;
        r.volume = p.volume;
        r.price = p.price_open;
        look.done = r;
        break;
      }
    }
  }
  look.readable = deals && open;
  return look;
}

}  // namespace

void TradingEngine::pause_for(std::chrono::duration<double> pause) {
  // On the injected clock, and never longer than `pause` of real time
  // either: a test clock that only moves between passes must not hold the
  // trading thread. A stop ends the pause at once.
  const common::TimePoint until = common::now() + std::chrono::duration_cast<common::Clock::duration>(pause);
  const auto real_until = std::chrono::steady_clock::now() + pause;
  while (!stop_event.is_set() && common::now() < until && std::chrono::steady_clock::now() < real_until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

std::pair<std::optional<mt5::OrderSendResult>, bool> TradingEngine::_send_order_with_retry(
    mt5::TradeRequest& request) {
  auto terminal = mt5::terminal();
  if (!terminal) throw std::runtime_error("no terminal client");
  std::vector<int> modes{_get_filling_mode(request.symbol)};
  for (int m : {mt5::ORDER_FILLING_FOK, mt5::ORDER_FILLING_IOC, mt5::ORDER_FILLING_RETURN})
    if (std::find(modes.begin(), modes.end(), m) == modes.end()) modes.push_back(m);
  // The deals and positions there before the first send: one that appears
  // after a send whose answer was lost is that send's.
  const BeforeSend before = books_before(*terminal, request);
  std::optional<mt5::OrderSendResult> last;
  for (int mode : modes) {
    request.type_filling = mode;
    auto result = terminal->order_send(request);
    if (result && result->retcode == mt5::TRADE_RETCODE_DONE) return {std::move(result), true};
    if (!result) {
      // No answer is not a refusal: the broker may have carried the order
      // out. What it did is found out before anything is sent again.
      const std::string what = request.symbol + " " + common::float_repr(request.volume) + " lots";
      if (!before.deals || !before.positions) {
        logger_->warn("{}: no answer from the terminal and its deals or positions cannot be read; not sent again",
                      what);
        return {std::nullopt, false};
      }
      LostAnswerLook look;
      for (int read = 0; read < kLostAnswerReads; ++read) {
        if (read > 0) pause_for(kLostAnswerPause);
        look = look_for_lost_answer(*terminal, request, before);
        if (look.done || stop_event.is_set()) break;
      }
      if (look.done) {
        if (look.done->deal != 0)
          logger_->warn("{}: the answer was lost, the broker made deal {} ({} lots @ {})", what, look.done->deal,
                        common::float_repr(look.done->volume), common::float_repr(look.done->price));
        else
          logger_->warn("{}: the answer was lost, the broker's positions show it done ({} lots; its deal not yet "
                        "in the history)",
                        what, common::float_repr(look.done->volume));
        return {std::move(look.done), true};
      }
      if (!look.readable || stop_event.is_set()) {
        // Whatever the broker did shows on a later pass, which adopts it.
        logger_->warn("{}: no answer, and what the broker did cannot be told; not sent again", what);
        return {std::nullopt, false};
      }
      logger_->warn("{}: no answer, and the broker made no deal and holds no position for it", what);
      last.reset();
      continue;  // nothing was done: the next filling mode may be tried
    }
    last = std::move(result);
    // Only a refused filling mode is worth another mode.
    if (last->retcode != mt5::TRADE_RETCODE_INVALID_FILL) break;
  }
  return {std::move(last), false};
}

TradeResult TradingEngine::_execute_trade(const std::string& symbol, const std::string& action, double volume,
                                          std::optional<double> stop_loss, std::optional<double> take_profit,
                                          std::optional<double> signal_confidence,
                                          std::optional<std::string> entry_regime,
                                          std::optional<double> take_profit_pips,
                                          std::optional<double> stop_loss_pips) {
  (void)signal_confidence;
  (void)entry_regime;
  (void)take_profit_pips;
  (void)stop_loss_pips;
  TradeResult failure;
  if (!MT5_AVAILABLE() || !is_connected()) {
    failure.error = "Not connected to MT5";
    return failure;
  }
  try {
    auto terminal = mt5::terminal();
    if (!terminal) throw std::runtime_error("no terminal client");
    const auto fetcher = data_fetcher();
    const std::string broker = fetcher ? fetcher->resolve_symbol(symbol) : symbol;
    const auto info = terminal->symbol_info(broker);
    if (!info) {
      failure.error = "Symbol " + broker + " not found";
      return failure;
    }
    if (!info->visible && !terminal->symbol_select(broker, true)) {
      failure.error = "Failed to select " + broker;
      return failure;
    }
    const auto tick = terminal->symbol_info_tick(broker);
    if (!tick) {
      failure.error = "Failed to get price";
      return failure;
    }
    const bool buy = action == "BUY";
    const double v = normalize_order_volume(volume, info->volume_min, info->volume_max, info->volume_step);
    if (v != volume)
      logger_->debug("{}: Volume adjusted {} -> {} (min={}, step={})", symbol, common::format_fixed(volume, 2),
                     common::format_fixed(v, 2), common::float_repr(info->volume_min),
                     common::float_repr(info->volume_step));

    mt5::TradeRequest request = engine_detail::market_order(
        broker, v, buy ? mt5::ORDER_TYPE_BUY : mt5::ORDER_TYPE_SELL, buy ? tick->ask : tick->bid, "Corvantis Dad");
    if (stop_loss && *stop_loss != 0) request.sl = *stop_loss;
    if (take_profit && *take_profit != 0) request.tp = *take_profit;

    std::int64_t login = 0;
    const auto session = hold_account(*terminal, failure.error, &login);
    if (!session) return failure;
    const auto [result, ok] = _send_order_with_retry(request);
    if (ok) {
      TradeResult done;
      done.success = true;
      done.ticket = result->order;
      done.price = result->price;
      done.volume = result->volume;
      logger_->info("Order filled: {} {} {} lots @ {} (ticket {})", action == "BUY" ? "BUY" : "SELL", broker,
                    common::float_repr(result->volume), common::float_repr(result->price), result->order);
      count_trade_opened(*terminal, login, result->order);
      remember_opened(*terminal, login, result->order);
      return done;
    }
    failure.error = "Order failed: " + (result ? std::to_string(result->retcode) + " - " + result->comment
                                               : std::string("No result"));
    logger_->debug("{}: {} (request {} {} lots)", symbol, failure.error, broker, common::float_repr(v));
    return failure;
  } catch (const std::exception& e) {
    failure.error = e.what();
    return failure;
  }
}

}  // namespace corvantis::trading

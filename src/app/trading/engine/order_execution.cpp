// Market orders to the terminal: the filling mode a symbol prefers, the
// fallback over the three filling modes, the opening order with its volume
// fitted to the symbol, and the check that the terminal is on the account the
// order is for.
#include <cmath>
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
  // Between the passes of a multi-account run the connection rests on the
  // cycle's primary, whatever account the engine was started with.
  if (const std::int64_t primary = cycle_primary_.load()) return primary;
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

void TradingEngine::pause_for(std::chrono::duration<double> pause) {
  // On the injected clock, and never longer than `pause` of real time
  // either: a test clock that only moves between passes must not hold the
  // trading thread. A stop ends the pause at once.
  const common::TimePoint until = common::now() + std::chrono::duration_cast<common::Clock::duration>(pause);
  const auto real_until = std::chrono::steady_clock::now() + pause;
  while (!stop_event.is_set() && common::now() < until && std::chrono::steady_clock::now() < real_until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TradeResult TradingEngine::_execute_trade(const std::string& symbol, const std::string& action, double volume,
                                          std::optional<double> stop_loss, std::optional<double> take_profit,
                                          std::optional<double> signal_confidence,
                                          std::optional<std::string> entry_regime,
                                          std::optional<double> take_profit_pips,
                                          std::optional<double> stop_loss_pips, OrderKind kind) {
  (void)signal_confidence;
  (void)entry_regime;
  (void)take_profit_pips;
  OpeningOrder order;
  order.kind = kind;
  order.symbol = symbol;
  order.action = action;
  order.volume = volume;
  order.stop_loss = stop_loss;
  order.take_profit = take_profit;
  order.stop_loss_pips = stop_loss_pips;
  return road_->open(order);
}

}  // namespace corvantis::trading

// Lot sizes: the base lots from the money risked over the stop distance, the
// adaptive factors (confidence, drawdown, regime, leverage), and the leverage
// the optimizer yields from the account's figures.
#include <algorithm>
#include <cmath>

#include "app/common/pytext.h"
#include "app/common/setting_keys.h"
#include "app/common/trading_settings.h"
#include "app/trading/market/symbol_volume.h"
#include "app/trading/market/data_fetcher.h"
#include "app/trading/engine/engine.h"
#include "app/trading/risk/leverage_optimizer.h"
#include "app/trading/engine/order_execution.h"
#include "app/trading/positions/performance_tracker.h"
#include "platform/mt5/terminal.h"

namespace corvantis::trading {

// Turns money at risk into an order volume. The base size comes from balance, risk and stop
// distance; _calculate_adaptive_size scales it by confidence, drawdown, regime and leverage; and
// _fit_lot_size brings the result within the risk cap, the user's limits and the broker's volume
// rules, or refuses with a reason. Lots typed by hand go through the same fit, but are refused
// instead of adjusted. Apart from this, _update_leverage_metrics gathers account, market and
// performance figures for the optimizer and stores the leverage it yields.
double base_lot_size(double balance, double risk_percent, double stop_loss_pips, double pip_value) {
  // Written as negated comparisons so that NaN is turned away along with zero and negative values.
  if (!(balance > 0) || !(stop_loss_pips > 0) || !(pip_value > 0)) return 0.0;
  const double risk_amount = balance * (risk_percent / 100.0);
  // Example: 10000 at 1% risks 100; over 20 pips at 10 per pip a lot would lose 200, which gives
  // 0.5 lots.
  const double size = common::py_round(risk_amount / (stop_loss_pips * pip_value), 2);
  // The floor can lift a size above what the risk allows: 0.002 lots rounds to 0 and comes out as
  // 0.01. The cap in _lot_limits is neither rounded nor lifted, so the later fit can still refuse
  // it.
  return std::max(0.01, std::min(size, 10.0));
}

// Takes a fraction, not a percentage. Each bound belongs to the lower step: 0.55 gives 0.85 and
// 0.56 gives 1.0.
double confidence_size_factor(double c) {
  if (c <= 0.3) return 0.7;
  if (c <= 0.55) return 0.85;
  if (c <= 0.75) return 1.0;
  if (c <= 0.85) return 1.1;
  return 1.2;
}

// Takes the drawdown in percent as a positive number. The deepest step is tested first, as a
// drawdown of 6 would also satisfy the milder ones.
double drawdown_size_factor(double d) {
  if (d >= 5.0) return 0.5;
  if (d >= 3.0) return 0.7;
  if (d >= 2.0) return 0.85;
  return 1.0;
}

// The money one pip of one lot makes or loses, in the account's currency.
// The terminal's tick value already is in that currency (a yen pair's pip is
// worth about 6.7 USD on a USD account at 150, not 1000); without it the
// common 10 per pip (1 for gold) stands in, which for a yen pair errs towards
// smaller lots.
double TradingEngine::_pip_value_per_lot(const std::string& symbol) {
  std::string name;
  // Dots and underscores are dropped and letters raised, so "eur_usd" is looked up as "EURUSD".
  for (char c : symbol)
    if (c != '.' && c != '_') name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const double pip = engine_pip_size(name);
  try {
    if (auto terminal = MT5_AVAILABLE() ? mt5::terminal() : nullptr) {
      const auto fetcher = data_fetcher();
      // The symbol as given is tried before its stripped form.
      for (const std::string& candidate : {symbol, name}) {
        const std::string broker = fetcher ? fetcher->resolve_symbol(candidate) : candidate;
        if (const auto info = terminal->symbol_info(broker)) {
          // The tick's value is scaled to a pip: 0.67 per tick of 0.001 with a pip of 0.01 gives
          // 6.7.
          if (info->trade_tick_value > 0 && info->trade_tick_size > 0 && std::isfinite(info->trade_tick_value))
            return info->trade_tick_value / info->trade_tick_size * pip;
          // The first name the terminal knows settles the search; if its tick figures are
          // unusable, the fixed values below apply.
          break;
        }
      }
    }
  } catch (const std::exception& e) {
    logger_->debug("{}: pip value from the terminal failed: {}", symbol, e.what());
  }
  // Yen is ruled out first, so gold quoted in yen gets 10 and not 1.
  if (name.find("JPY") == std::string::npos && name.find("XAU") != std::string::npos) return 1.0;
  return 10.0;
}

double TradingEngine::_calculate_position_size(const std::string& symbol, double balance, double risk_percent,
                                               double stop_loss_pips) {
  // Repeats part of base_lot_size's test so that the terminal is not asked for a pip value that
  // could not be used.
  if (!(balance > 0) || !(stop_loss_pips > 0)) return 0.0;
  return base_lot_size(balance, risk_percent, stop_loss_pips, _pip_value_per_lot(symbol));
}

double TradingEngine::_calculate_adaptive_size(double base_volume, double confidence, double balance,
                                               double regime_size_mult, double leverage_mult) {
  const auto view = settings_->view();
  // With adaptive sizing off, the regime and leverage multipliers still apply, but the limits of
  // 0.01 and 10 lots do not.
  if (!view.get(common::keys::ADAPTIVE_SIZING_ENABLED)) return base_volume * regime_size_mult * leverage_mult;
  const double confidence_factor = confidence_size_factor(confidence);
  double drawdown_factor = 1.0;
  const double peak = peak_balance_.load();
  // Without a known peak the factor stays 1.0. A balance above the peak gives a negative drawdown,
  // which also yields 1.0.
  if (view.get(common::keys::DRAWDOWN_PROTECTION) && peak > 0)
    drawdown_factor = drawdown_size_factor((peak - balance) / peak * 100.0);
  // Example: 0.5 base lots at confidence 0.8 (1.1) and 4% below the peak (0.7), with both
  // multipliers at 1, give 0.385. The volume step is applied later, in fit_lot_size.
  const double size = base_volume * confidence_factor * drawdown_factor * regime_size_mult * leverage_mult;
  return std::max(0.01, std::min(size, 10.0));
}

// Returns either lots or a refusal, never both. Sizes that are too large are cut silently; one
// that is too small is lifted only while the risk cap and the maximums permit it.
LotFit fit_lot_size(double adaptive_lots, double risk_cap_lots, double min_lot, double max_lot, double volume_min,
                    double volume_max, double volume_step) {
  LotFit fit;
  const SymbolVolume rules{volume_min, volume_step, volume_max};
  auto lots_text = [](double v) { return common::format_fixed(v, 2); };
  if (!(risk_cap_lots > 0) || !std::isfinite(risk_cap_lots)) {
    fit.refusal = "No lot size: the stop distance or the risk per trade leaves no money to risk";
    return fit;
  }
  if (min_lot > max_lot) {
    fit.refusal = "No lot size: the minimum lot size " + lots_text(min_lot) + " is above the maximum " +
                  lots_text(max_lot);
    return fit;
  }
  // The most the order may hold: the risk cap, the user's maximum and the
  // broker's; the least: the user's minimum and the broker's.
  const double most = std::min({risk_cap_lots, max_lot, volume_max});
  const double least = std::max(min_lot, volume_min);
  // Rounding goes down so that the step cannot push the size over the cap: 0.385 with a step of
  // 0.01 becomes 0.38.
  double lots = rules.round_down(std::min(adaptive_lots, most));
  // The 1e-9 here and below absorbs floating-point noise, so that a size equal to a limit is not
  // taken for one beyond it.
  if (lots < least - 1e-9) {
    // The least volume in whole steps, if the cap and the maximum allow it.
    double lifted = rules.round_down(least);
    // If the minimum lies between two steps, rounding down falls short and the next step is taken:
    // 0.15 with a step of 0.1 first gives 0.1, then 0.2.
    if (lifted < least - 1e-9) lifted = rules.round_down(least + volume_step);
    // Example: a cap of 0.004 lots against a minimum of 0.01 is refused, because lifting would
    // risk more than allowed.
    if (lifted > most + 1e-9) {
      fit.refusal = "No lot size: " + common::format_fixed(risk_cap_lots, 4) +
                    " lots would lose the risk per trade at the stop, below the minimum lot size " + lots_text(least);
      return fit;
    }
    lots = lifted;
  }
  fit.lots = lots;
  return fit;
}

// Gathers what fit_lot_size needs. If the terminal cannot be read, the user's limits and the given
// stop distance still hold, and the risk cap is worked out from those.
LotLimits TradingEngine::_lot_limits(const std::string& symbol, const std::string& action,
                                     std::optional<double> stop_loss, double balance, double risk_percent,
                                     double stop_loss_pips) {
  const auto view = settings_->view();
  LotLimits limits;
  limits.min_lot = view.get(common::keys::MIN_LOT_SIZE);
  limits.max_lot = view.get(common::keys::MAX_LOT_SIZE);
  limits.stop_pips = stop_loss_pips;
  // The money a pip of one lot is worth at the stop: a pair quoted against
  // the account's currency converts at the stop's price, which for a loss
  // there is the dearer rate.
  double at_stop = 1.0;
  try {
    const auto terminal = MT5_AVAILABLE() ? mt5::terminal() : nullptr;
    const auto fetcher = data_fetcher();
    const std::string broker = fetcher ? fetcher->resolve_symbol(symbol) : symbol;
    if (terminal) {
      if (const auto info = terminal->symbol_info(broker)) {
        if (info->volume_step > 0) limits.broker = SymbolVolume{info->volume_min, info->volume_step, info->volume_max};
        const auto tick = terminal->symbol_info_tick(broker);
        // A BUY fills at the ask and anything else at the bid; without a tick the 0 skips the stop
        // correction below.
        const double fill = tick ? (action == "BUY" ? tick->ask : tick->bid) : 0.0;
        if (stop_loss && *stop_loss > 0 && fill > 0) {
          // The wider distance wins: a signal with 20 pips whose stop is now 25 pips from the
          // market is sized for 25, while a narrower one leaves the 20.
          limits.stop_pips = std::max(limits.stop_pips, std::abs(fill - *stop_loss) / engine_pip_size(symbol));
          // Applies to pairs whose base is the account's currency. On a USD account, buying USDJPY
          // at 150 with a stop at 148.5 gives about 1.01; for a sell the ratio is below 1 and is
          // held at 1.0.
          const auto account = terminal->account_info();
          if (account && !account->currency.empty() && info->currency_base == account->currency &&
              info->currency_profit != account->currency)
            at_stop = std::max(1.0, fill / *stop_loss);
        }
      }
    }
  } catch (const std::exception& e) {
    logger_->debug("{}: volume rules from the terminal failed: {}", symbol, e.what());
  }
  const double pip_value = _pip_value_per_lot(symbol) * at_stop;
  const double risk_money = balance * risk_percent / 100.0;
  // Example: 100 at risk over 25 pips at 10 per pip caps the order at 0.4 lots. A cap of 0 stands
  // for unusable input, and fit_lot_size refuses it.
  limits.risk_cap = limits.stop_pips > 0 && pip_value > 0 ? risk_money / (limits.stop_pips * pip_value) : 0.0;
  return limits;
}

LotFit TradingEngine::_fit_lot_size(const std::string& symbol, const std::string& action,
                                    std::optional<double> stop_loss, double adaptive_lots, double balance,
                                    double risk_percent, double stop_loss_pips) {
  const LotLimits l = _lot_limits(symbol, action, stop_loss, balance, risk_percent, stop_loss_pips);
  LotFit fit = fit_lot_size(adaptive_lots, l.risk_cap, l.min_lot, l.max_lot, l.broker.volume_min,
                            l.broker.volume_max, l.broker.volume_step);
  if (fit.lots && *fit.lots != adaptive_lots)
    logger_->info("{}: lot size {} -> {} (risk {}% caps {} lots; limits {}-{})", symbol,
                  common::format_fixed(adaptive_lots, 4), common::float_repr(*fit.lots),
                  common::float_repr(risk_percent), common::format_fixed(l.risk_cap, 4), common::float_repr(l.min_lot),
                  common::float_repr(l.max_lot));
  return fit;
}

// Runs the typed size through the automatic fit and accepts it only if it comes back unchanged;
// otherwise it looks for the limit that changed it. An empty result means accepted.
std::optional<std::string> manual_lot_refusal(double lots, const LotLimits& limits, double risk_percent,
                                              bool stated_stop) {
  const SymbolVolume& broker = limits.broker;
  const LotFit fit = fit_lot_size(lots, limits.risk_cap, limits.min_lot, limits.max_lot, broker.volume_min,
                                  broker.volume_max, broker.volume_step);
  // No size at all would fit, so the fit's own reason is passed on.
  if (!fit.lots) return fit.refusal;
  if (std::abs(*fit.lots - lots) <= 1e-9) return std::nullopt;
  const auto text = [](double v) { return common::float_repr(v); };
  const std::string asked = "Lot size " + text(lots);
  // The order of these tests decides which reason is shown when several apply: minimums, then
  // maximums, then risk. A size that passes them all can only have been changed by the volume
  // step.
  if (lots < limits.min_lot - 1e-9) return asked + " is below the minimum lot size " + text(limits.min_lot);
  if (lots < broker.volume_min - 1e-9) return asked + " is below the broker's minimum volume " + text(broker.volume_min);
  if (lots > limits.max_lot + 1e-9) return asked + " is above the maximum lot size " + text(limits.max_lot);
  if (lots > broker.volume_max + 1e-9) return asked + " is above the broker's maximum volume " + text(broker.volume_max);
  if (lots > limits.risk_cap + 1e-9)
    return asked + " would lose more than the risk per trade (" + text(risk_percent) + "% of the balance) at " +
           (stated_stop ? "its stop " : "the stop assumed without one, ") + common::format_fixed(limits.stop_pips, 0) +
           " pips away: at most " + text(*fit.lots) + " lots";
  return asked + " is not a whole number of the broker's volume step " + text(broker.volume_step) + " (" +
         text(*fit.lots) + " is)";
}

void TradingEngine::_update_leverage_metrics(double signal_confidence) {
  const auto optimizer = leverage_optimizer();
  if (!optimizer) return;
  try {
    const auto account = get_account_info();
    const auto positions = get_positions();
    const double balance = account ? account->balance : 1000.0;
    const double start = start_balance_.load();
    const double peak = peak_balance_.load();
    // Negative below the peak, the opposite sign to the drawdown in _calculate_adaptive_size: 9500
    // against a peak of 10000 gives -5.
    const double drawdown = start > 0 && peak > 0 ? (balance - peak) / peak * 100.0 : 0.0;
    const double daily_pct = start > 0 ? (balance - start) / start * 100.0 : 0.0;

    double volatility = 1.0;
    if (const auto fetcher = data_fetcher()) {
      try {
        const auto symbols = configured_symbols();
        // The first configured pair stands for the whole market; the result is not per symbol.
        const std::string pair = symbols.empty() ? "EURUSD" : symbols.front();
        const auto rates = fetcher->fetch_candles(pair, settings_->get(common::keys::TIMEFRAME), 20);
        if (rates && rates->size() >= 14) {
          const IndicatorSet set = fetcher->calculate_indicators(*rates, {"ATR"});
          const double atr = set.atr.value_or(0.0);
          // Held between 0.3 and 2.0, so an ATR of 0.0015 gives 1.5 and 0.005 gives 2.0. Too few
          // bars or no positive ATR leave 1.0.
          if (atr > 0) volatility = std::min(2.0, std::max(0.3, atr / 0.001));
        }
      } catch (...) {
        // The ratio stays at its normal value.
      }
    }

    double win_rate = 50.0;
    int wins = 0, losses = 0;
    if (const auto tracker = performance_tracker()) {
      const PerformanceStats stats = tracker->get_stats();
      // Without any trades the rate stays at a neutral 50, which also avoids a division by zero.
      if (stats.total_trades > 0)
        win_rate = static_cast<double>(stats.winning_trades) / static_cast<double>(stats.total_trades) * 100.0;
      wins = tracker->win_streak();
      losses = tracker->loss_streak();
    }

    // Confidence is in percent here, unlike the fraction _calculate_adaptive_size takes. The
    // values are matched to the fields by position, so their order must follow the struct's.
    LeverageMetrics metrics{std::clamp(signal_confidence, 0.0, 100.0),
                            volatility,
                            drawdown,
                            win_rate,
                            daily_trades() + static_cast<int>(positions.size()),
                            wins,
                            losses,
                            daily_pct};
    const double leverage = optimizer->calculate_leverage(metrics);
    // Set only after the calculation succeeded; if anything before this throws, the previous
    // leverage stays in force.
    current_leverage_ = leverage;
    optimizer->update_leverage_history("*", leverage);
    optimizer->record_metrics(metrics);
    if (leverage != optimizer->config().base_leverage)
      logger_->debug("[Leverage] Confidence: {}% | Volatility: {} | DD: {}% | WR: {}% → Leverage: 1:{}",
                     common::format_fixed(signal_confidence, 0), common::format_fixed(volatility, 2),
                     common::format_fixed(drawdown, 1), common::format_fixed(win_rate, 0),
                     common::format_fixed(leverage, 0));
  } catch (const std::exception& e) {
    logger_->debug("Error updating leverage metrics: {}", e.what());
  }
}

}  // namespace corvantis::trading

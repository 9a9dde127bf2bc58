// The engine's signal for one pair, and the two gates of the technical modes:
// market stability and confirmation over consecutive passes.
#include <algorithm>
#include <cmath>

#include "app/common/log_args.h"
#include "app/common/logging.h"
#include "app/common/setting_keys.h"
#include "app/common/pytext.h"
#include "app/trading/engine/engine.h"
#include "app/trading/market/data_fetcher.h"
#include "app/trading/signals/signal_generator.h"

namespace corvantis::trading {

using common::OrderedJson;

// Produces one pair's signal and decides whether a technical signal may pass. Shared candles go
// through the generator, and the result is turned into the engine's own units: confidence as a
// fraction and distances in pips. During a multi-account cycle, results are kept in cycle_signals_
// under cycle_signals_mutex_ and used only by the thread that owns the cycle, so later accounts
// reuse both the signal and the confirmation answer. The stability gate lets a pair through when
// it cannot judge it, whereas the confirmation gate holds a signal back until it has been seen
// often enough.
std::optional<EngineSignal> TradingEngine::_generate_signal(const std::string& symbol) {
  // A set signal_source replaces everything below, including the cycle's memory and the try block,
  // so its exceptions reach the caller.
  if (signal_source) return signal_source(symbol);
  const auto generator = signal_generator();
  if (!generator) {
    logger_->debug("{}: No signal_generator available", symbol);
    return std::nullopt;
  }
  try {
    const std::string timeframe = settings_->get(common::keys::TIMEFRAME);
    const auto fetcher = data_fetcher();
    if (!fetcher) throw std::runtime_error("no data fetcher");
    // Not copied: in a multi-account cycle every account is handed the same candles.
    const auto rates = fetcher->fetch_shared_candles(symbol, timeframe, 500);
    if (!rates) {
      logger_->warn("{}: No candle data available from MT5", symbol);
      return std::nullopt;
    }
    // 500 bars are requested but 200 are enough, so a shorter history still gives a signal.
    if (rates->size() < 200) {
      logger_->warn("{}: Insufficient candle data ({} bars, need 200+)", symbol, rates->size());
      return std::nullopt;
    }
    // Read once, so that the lookup, the generator's result and the kept entry all carry the same
    // mode even if a reload changes it meanwhile.
    const TradingMode mode = trading_mode();
    logger_->debug("{}: Fetched {} candles, mode={}", symbol, rates->size(), to_string(mode));
    // Within a multi-account cycle, the signal of the same candles is the
    // one an earlier account of the cycle got.
    auto same_candles = [&](const CycleSignal& k) {
      // Candles are compared by pointer, not by content: only the very same shared array counts.
      // Mode and generator are part of the match because a change of either could give another
      // signal for the same bars.
      return k.rates == rates && k.symbol == symbol && k.mode == mode && k.generator == generator;
    };
    {
      // Held for the lookup only. The generator runs without the lock, so a slow signal does not
      // block other users of the mutex.
      std::lock_guard hold(cycle_signals_mutex_);
      if (cycle_signals_ && cycle_signals_->owner == std::this_thread::get_id())
        for (const CycleSignal& k : cycle_signals_->kept)
          if (same_candles(k)) {
            logger_->debug("{}: the signal of the same candles earlier in this cycle", symbol);
            return k.signal;
          }
    }
    auto out = signal_of(symbol, *generator, *fetcher, rates, mode);
    std::lock_guard hold(cycle_signals_mutex_);
    // Checked again because the lock was released while the signal was made. An empty result is
    // kept as well, which spares later accounts the same fruitless run; a thrown error is not
    // kept, so the next account tries again.
    if (cycle_signals_ && cycle_signals_->owner == std::this_thread::get_id())
      cycle_signals_->kept.push_back({symbol, rates, mode, generator, out});
    return out;
  } catch (const std::exception& e) {
    logger_->error("Signal generation error for {}: {}", symbol, e.what());
    logger_->debug("{}: {}", common::exception_type_name(e), e.what());
    return std::nullopt;
  }
}

// Maps the generator's result to an EngineSignal. Nothing and NEUTRAL both become nullopt, and a
// rejected signal is returned early with its reason.
std::optional<EngineSignal> TradingEngine::signal_of(const std::string& symbol, SignalGenerator& generator,
                                                     DataFetcher& fetcher,
                                                     const std::shared_ptr<const RatesArray>& rates,
                                                     TradingMode mode) {
  // RSI, MACD, Bollinger bands and ATR, computed when the generator first
  // reads them: most signals end before they would.
  const IndicatorSource indicators({"RSI", "MACD", "BB", "ATR"}, [&](const std::vector<std::string>& names) {
    return fetcher.calculate_indicators(*rates, names);
  });
  logger_->debug("{}: Calling signal_generator.generate_signal() with {} rates", symbol, rates->size());
  const auto signal = generator.generate_signal(symbol, *rates, indicators);
  if (!signal) {
    logger_->debug("{}: signal_generator returned None", symbol);
    return std::nullopt;
  }
  logger_->debug("{}: signal_generator returned: type={}, conf={}", symbol, static_cast<int>(signal->signal_type),
                 common::repr_arg(signal->confidence));
  if (signal->signal_type == SignalType::NEUTRAL) {
    logger_->debug("{}: Signal is NEUTRAL, skipping", symbol);
    return std::nullopt;
  }
  EngineSignal out;
  // The sign of the type gives the direction; NEUTRAL has already left above.
  out.action = static_cast<int>(signal->signal_type) > 0 ? "BUY" : "SELL";
  out.symbol = signal->symbol;
  // The generator counts in percent and the engine in fractions: 75 becomes 0.75.
  out.confidence = signal->confidence / 100.0;
  out.reasoning = signal->reasoning;
  out.regime = signal->regime;
  out.trading_mode = to_string(mode);
  out.source = signal->technical ? "technical" : "ml";
  // A rejected signal leaves here without entry, stop, target or pip distances, so a reader has to
  // look at rejected before using those fields.
  if (signal->rejected) {
    out.rejected = true;
    out.rejection_reason = signal->rejection_reason;
    return out;
  }
  // Zero means that no earlier confidence was given, and the final one then stands for both.
  out.original_confidence =
      signal->original_confidence != 0.0 ? signal->original_confidence / 100.0 : out.confidence;
  out.entry = signal->entry_price;
  out.stop_loss = signal->stop_loss;
  out.take_profit = signal->take_profit;
  // An absolute distance, the same for BUY and SELL: entry 1.1000 and stop 1.0980 with a pip of
  // 0.0001 give 20 pips.
  out.stop_loss_pips = std::abs(signal->entry_price - signal->stop_loss) / engine_pip_size(symbol);
  // The target in pips too: the trade alert and the position's record
  // give both distances.
  if (signal->take_profit > 0)
    out.take_profit_pips = std::abs(signal->take_profit - signal->entry_price) / engine_pip_size(symbol);
  out.regime_adjustments = signal->regime_adjustments;
  out.position_size_multiplier = signal->position_size_multiplier;
  return out;
}

namespace {
// Population standard deviation of the last `n` values.
double tail_pstdev(const std::vector<double>& v, std::size_t n) {
  // Needs 0 < n <= v.size(): a larger n would wrap this unsigned subtraction.
  const std::size_t start = v.size() - n;
  double mean = 0.0;
  for (std::size_t i = start; i < v.size(); ++i) mean += v[i];
  mean /= static_cast<double>(n);
  double sq = 0.0;
  for (std::size_t i = start; i < v.size(); ++i) sq += (v[i] - mean) * (v[i] - mean);
  return std::sqrt(sq / static_cast<double>(n));
}
}  // namespace

std::pair<bool, std::string> TradingEngine::_validate_market_stability(const std::string& symbol,
                                                                       const std::optional<RatesArray>& rates) {
  // Too little data counts as stable. The 50 bars are also what the longer of the two deviations
  // below needs.
  if (!rates || rates->size() < 50) return {true, "Insufficient data"};
  try {
    std::vector<double> ranges;
    ranges.reserve(rates->size());
    for (const auto& r : *rates) {
      if (!(r.close != 0.0)) throw std::runtime_error("candle with a zero close");
      // The range is taken relative to the close, so the deviations do not depend on the pair's
      // price level.
      ranges.push_back((r.high - r.low) / r.close);
    }
    const double recent = tail_pstdev(ranges, 20);
    const double historical = tail_pstdev(ranges, 50);
    // The last 20 bars are compared with the last 50, which include them. With 0.0012 over 50 bars
    // the limit is 0.0018, so a recent 0.0020 is refused.
    if (recent > historical * 1.5)
      return {false, "🌊 Market choppy (" + common::format_fixed(recent, 4) + " > " +
                         common::format_fixed(historical, 4) + " * 1.5)"};
    double high = -HUGE_VAL, low = HUGE_VAL;
    for (std::size_t i = rates->size() - 20; i < rates->size(); ++i) {
      high = std::max(high, (*rates)[i].high);
      low = std::min(low, (*rates)[i].low);
    }
    const double current = rates->back().close;
    // Where the close lies in the 20-bar range, 0 at the low and 1 at the high. From 1.1000 to
    // 1.1100 a close of 1.1090 gives 0.9 and is refused; a range without height counts as the
    // middle.
    const double position = high - low > 0 ? (current - low) / (high - low) : 0.5;
    if (position < 0.15 || position > 0.85)
      return {false, "📍 Price near extremes (" + common::format_percent(position, 1) + " of recent range)"};
    return {true, "✅ Market stable"};
  } catch (const std::exception& e) {
    logger_->debug("[STABILITY] Error checking {}: {}", symbol, e.what());
    // A failed check does not hold up trading; the pair passes as if stable.
    return {true, "Stability check skipped"};
  }
}

std::pair<bool, std::string> TradingEngine::_check_signal_confirmation(const std::string& symbol,
                                                                       const std::string& signal_type, int required,
                                                                       const std::string& server) {
  if (required <= 1) return {true, "No confirmation required"};
  // A pair's series on each server; the market of one server is looked at
  // once a cycle, so that every account on it shares the sighting and its
  // answer (counted once, confirmed for all).
  const std::string key = server.empty() ? symbol : symbol + " @ " + server;
  // Held through count_confirmation too, because that method changes signal_confirmation_tracker
  // without taking a lock itself.
  std::lock_guard hold(cycle_signals_mutex_);
  // Outside a cycle, or on a thread that does not own it, cycle is null and each call counts as a
  // sighting of its own.
  CycleSignals* cycle =
      cycle_signals_ && cycle_signals_->owner == std::this_thread::get_id() ? cycle_signals_.get() : nullptr;
  if (cycle)
    if (const auto seen = cycle->confirmations.find(key); seen != cycle->confirmations.end()) {
      if (seen->second.signal_type == signal_type) return seen->second.answer;
      // A later turn saw the pair turn within the cycle: not a sighting of
      // its own, and no confirmation.
      return {false, "Signal turned to " + signal_type + " within the cycle (" + seen->second.signal_type +
                         " seen first): not counted"};
    }
  auto answer = count_confirmation(key, symbol, signal_type, required);
  // The answer is kept with its type, so a confirmation that has just cleared the counter still
  // reaches the cycle's other accounts.
  if (cycle) cycle->confirmations[key] = {signal_type, answer};
  return answer;
}

// Counts sightings of one direction in a row. With required = 2, the first sighting stores a count
// of 1 and is refused, and a second within 180 seconds makes it 2 and confirms. The key names the
// series; the symbol serves only the log.
std::pair<bool, std::string> TradingEngine::count_confirmation(const std::string& key, const std::string& symbol,
                                                               const std::string& signal_type, int required) {
  const common::TimePoint now = common::now();
  auto fresh = [&] {
    OrderedJson e = OrderedJson::object();
    e["signal_type"] = signal_type;
    e["count"] = 1;
    e["timestamp"] = common::iso_utc(now);
    return e;
  };
  OrderedJson& entry = signal_confirmation_tracker[key];
  if (!entry.is_object()) entry = OrderedJson::object();
  if (entry.contains("signal_type") && entry["signal_type"] == signal_type) {
    // Stays 0 when the stored time is missing or unreadable, so such an entry counts as recent.
    double elapsed = 0.0;
    if (entry.contains("timestamp") && entry["timestamp"].is_string())
      if (const auto t = common::parse_iso(entry["timestamp"].get<std::string>()))
        elapsed = std::chrono::duration<double>(now - t->time).count();
    // The gap is measured from the last sighting, not the first, since each counted one renews the
    // timestamp. Sightings 170 seconds apart therefore keep a series alive.
    if (elapsed < 180.0) {
      const int count = entry.value("count", 0) + 1;
      entry["count"] = count;
      entry["timestamp"] = common::iso_utc(now);
      if (count >= required) {
        // Emptied on success, so the next trade in the same direction has to be confirmed from the
        // start.
        entry = OrderedJson::object();
        logger_->info("✅ [CONFIRM] {} {} confirmed after {} bars", symbol, signal_type, count);
        return {true, "Confirmed after " + std::to_string(count) + " bars"};
      }
      return {false, "Pending confirmation (" + std::to_string(count) + "/" + std::to_string(required) + " bars)"};
    }
    entry = fresh();
    return {false, "Signal stale, counter reset"};
  }
  // A first sighting, or a change of direction, drops the old series and starts another at one.
  entry = fresh();
  return {false, "New signal (" + signal_type + "), confirmation pending (0/" + std::to_string(required) + " bars)"};
}

}  // namespace corvantis::trading

/*
 * Weighs a machine-learning signal against a technical one, records a hedge when they conflict
 * strongly, and reports when that hedge has served its purpose. The result of
 * calculate_disagreement is passed to create_hedge_position, which sizes a record and stores it by
 * symbol. check_hedge_closure_triggers then reads the record against fresh prices and confidences
 * but changes nothing; the caller acts on its answer through close_hedge, which moves the same
 * record into the history that the statistics are computed from. The class takes no lock of its
 * own; the mutex at the end guards just the process-wide instance.
 */
#include "app/trading/positions/hedge_manager.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <fmt/format.h>

#include "app/common/logging.h"
#include "app/common/pytext.h"

namespace corvantis::trading {

namespace {

spdlog::logger& logger() {
  // The static pointer looks the logger up once and keeps it alive, so the returned reference
  // stays valid.
  static auto log = common::get_logger("app.trading.hedge_manager.HedgeManager");
  return *log;
}

double hours_between(common::TimePoint from, common::TimePoint to) {
  // A floating-point duration keeps the fraction: 90 minutes give 1.5, not 1.
  return std::chrono::duration<double>(to - from).count() / 3600.0;
}

}  // namespace

std::string to_string(HedgeSignalType type) {
  switch (type) {
    case HedgeSignalType::BUY: return "BUY";
    case HedgeSignalType::SELL: return "SELL";
    case HedgeSignalType::NEUTRAL: return "NEUTRAL";
  }
  // Reached just when an integer outside the three enumerators was cast to the type.
  return "NEUTRAL";
}

nlohmann::ordered_json HedgeStats::to_json() const {
  nlohmann::ordered_json j;
  j["total_hedges"] = total_hedges;
  j["avg_profit_loss"] = avg_profit_loss;
  j["winning_hedges"] = winning_hedges;
  j["losing_hedges"] = losing_hedges;
  j["win_rate"] = win_rate;
  j["avg_duration_hours"] = avg_duration_hours;
  return j;
}

HedgeManager::HedgeManager(std::optional<HedgeConfig> config) : config_(config.value_or(HedgeConfig{})) {
  logger().info("[HedgeManager] Initialized with config:");
  logger().info("  Disagreement threshold: {}%", common::float_repr(config_.disagreement_threshold));
  logger().info("  Hedge size: {}% of signal", common::format_fixed(config_.hedge_size_pct * 100, 0));
  logger().info("  Auto-close enabled: {}", common::py_bool(config_.enable_auto_close));
}

// Scores the conflict on two scales. Opposite directions score the mean of both confidences, so
// BUY 80 against SELL 60 gives 70 and, with the default limits, a hedge. Other pairs score the gap
// between the confidences, which is informative but can't trigger a hedge however large it is.
SignalDisagreement HedgeManager::calculate_disagreement(const std::string& symbol, HedgeSignalType ml_signal,
                                                        HedgeSignalType tech_signal, double ml_confidence,
                                                        double tech_confidence) {
  double ml_conf = std::max(0.0, std::min(100.0, ml_confidence));
  double tech_conf = std::max(0.0, std::min(100.0, tech_confidence));
  // The directions are 1, -1 and 0, so the product is negative just for BUY against SELL; a
  // NEUTRAL on either side makes it 0.
  bool opposite = static_cast<int>(ml_signal) * static_cast<int>(tech_signal) < 0;
  double level = opposite ? std::min(100.0, (ml_conf + tech_conf) / 2.0) : std::fabs(ml_conf - tech_conf);
  bool should_hedge = ml_conf >= config_.ml_confidence_min && tech_conf >= config_.tech_confidence_max &&
                      level >= config_.disagreement_threshold && opposite;
  SignalDisagreement d{symbol,    ml_signal,    ml_conf, tech_signal, tech_conf, level, should_hedge,
                       should_hedge ? std::optional<HedgeSignalType>(tech_signal) : std::nullopt};
  // Stored whether or not a hedge follows, replacing the symbol's previous result, so the summary
  // shows the latest comparison.
  disagreement_cache_[symbol] = d;
  using common::format_fixed;
  if (should_hedge) {
    logger().info("[DISAGREEMENT] {}: ML={}({}%) vs Tech={}({}%) \u2192 HEDGE TRIGGERED (level: {}%)", symbol,
                  to_string(ml_signal), format_fixed(ml_conf, 0), to_string(tech_signal), format_fixed(tech_conf, 0),
                  format_fixed(level, 0));
  } else if (logger().should_log(spdlog::level::debug)) {
    // The level is tested first so that the strings are not formatted when debug output is off.
    logger().debug("[DISAGREEMENT] {}: ML={}({}%) vs Tech={}({}%) \u2192 No hedge (level: {}%)", symbol,
                   to_string(ml_signal), format_fixed(ml_conf, 0), to_string(tech_signal), format_fixed(tech_conf, 0),
                   format_fixed(level, 0));
  }
  return d;
}

// Turns a triggered disagreement into an active record. A refusal returns false with a null
// pointer and leaves the map untouched, so callers must test the flag before using the record.
std::pair<bool, HedgePositionPtr> HedgeManager::create_hedge_position(const std::string& symbol, double signal_size,
                                                                      const SignalDisagreement& disagreement) {
  if (!disagreement.should_hedge) return {false, nullptr};
  if (hedge_positions_.count(symbol)) {
    logger().warn("[HEDGE] {}: Already has active hedge, skipping", symbol);
    return {false, nullptr};
  }
  // The cast keeps the comparison signed, so a limit of 0 or below refuses every new hedge instead
  // of wrapping to a huge unsigned number.
  if (static_cast<int>(hedge_positions_.size()) >= config_.max_hedges_per_account) {
    logger().warn("[HEDGE] Max hedges per account reached ({})", config_.max_hedges_per_account);
    return {false, nullptr};
  }
  // The name follows the main trade being protected, not the hedge order: ML BUY gives LONG_HEDGE,
  // whose order sells.
  std::string hedge_type;
  if (disagreement.ml_signal == HedgeSignalType::BUY)
    hedge_type = "LONG_HEDGE";
  else if (disagreement.ml_signal == HedgeSignalType::SELL)
    hedge_type = "SHORT_HEDGE";
  else
    return {false, nullptr};

  // The broker takes whole volume steps only: 30 % of 0.05 lots is 0.01, not 0.015.
  SymbolVolume rules;
  // Without a lookup, an answer or a positive step, the default volume rules stay in force.
  if (volume_lookup_) {
    if (auto r = volume_lookup_(symbol); r && r->volume_step > 0) rules = *r;
  }
  // Limits the raw size first: 50 lots at 0.3 would be 15 and becomes 10.
  double size = std::max(MIN_HEDGE_LOTS, std::min(MAX_HEDGE_LOTS, signal_size * config_.hedge_size_pct));
  // Rounding down can fall below the smallest tradable size, even to zero, so the minimum is
  // applied again afterwards. With a symbol minimum of 0.1, a computed 0.06 ends as 0.1, a larger
  // share than configured.
  size = std::max(rules.round_down(size), std::max(MIN_HEDGE_LOTS, rules.volume_min));

  auto hedge = std::make_shared<HedgePosition>();
  hedge->symbol = symbol;
  hedge->hedge_type = hedge_type;
  hedge->size = size;
  hedge->entry_time = common::now();
  hedge->ml_signal = disagreement.ml_signal;
  hedge->ml_confidence = disagreement.ml_confidence;
  hedge->tech_signal = disagreement.tech_signal;
  hedge->tech_confidence = disagreement.tech_confidence;
  // The map and the caller share this record. Its entry_price is still 0 here, which keeps the
  // profit check off until the caller writes the fill price.
  hedge_positions_[symbol] = hedge;
  logger().info("[HEDGE CREATED] {}: {} {} lot (hedging against Tech {}) while trusting ML {}", symbol, hedge_type,
                common::format_fixed(size, 2), to_string(disagreement.tech_signal),
                to_string(disagreement.ml_signal));
  return {true, hedge};
}

std::pair<bool, HedgePositionPtr> HedgeManager::close_hedge(const std::string& symbol, const std::string& reason) {
  auto it = hedge_positions_.find(symbol);
  if (it == hedge_positions_.end()) return {false, nullptr};
  // Takes a share of the record before the erase, which destroys the map's pointer.
  HedgePositionPtr hedge = it->second;
  hedge_positions_.erase(it);
  hedge->status = "CLOSED";
  hedge->closure_reason = reason;
  hedge->closure_time = common::now();
  hedge_history_.push_back(hedge);
  // Reads the result as the caller left it, so profit_loss has to be written before this call. A
  // plus sign is added unless the text already starts with a minus.
  std::string pl = common::format_fixed(hedge->profit_loss, 2);
  if (pl[0] != '-') pl = "+" + pl;
  logger().info("[HEDGE CLOSED] {}: {} closed. Reason: {} | P&L: {}%", symbol, hedge->hedge_type.value_or("None"),
                reason, pl);
  return {true, hedge};
}

// Tests realignment, then age, then profit, and returns the reason of the first that applies. It
// closes nothing itself, so a hedge keeps triggering until close_hedge is called.
std::pair<bool, std::optional<std::string>> HedgeManager::check_hedge_closure_triggers(const std::string& symbol,
                                                                                       double current_price,
                                                                                       double ml_confidence,
                                                                                       double tech_confidence) const {
  auto it = hedge_positions_.find(symbol);
  if (it == hedge_positions_.end()) return {false, std::nullopt};
  const HedgePosition& hedge = *it->second;
  double gap = std::fabs(ml_confidence - tech_confidence);
  if (gap < config_.signal_realignment_threshold)
    return {true, fmt::format("Signals realigned (disagreement dropped to {}%)", common::format_fixed(gap, 0))};
  double hours = hours_between(hedge.entry_time, common::now());
  if (hours > config_.hedge_max_hours)
    return {true, fmt::format("Max hedge duration exceeded ({}h > {}h)", common::format_fixed(hours, 1),
                              common::float_repr(config_.hedge_max_hours))};
  // An entry price of 0 means no fill is known yet, and a distance measured from it would be
  // meaningless.
  if (hedge.entry_price > 0) {
    double pip = _get_pip_size(symbol);
    // A LONG_HEDGE sells, so it gains as the price falls: entry 1.1000 and price 1.0975 at a pip
    // of 0.0001 are 25 pips, past the default target of 20.
    double pips = hedge.hedge_type == "LONG_HEDGE" ? (hedge.entry_price - current_price) / pip
                                                   : (current_price - hedge.entry_price) / pip;
    if (pips >= config_.profit_take_pips)
      return {true, fmt::format("Profit target hit ({} pips)", common::format_fixed(pips, 1))};
  }
  return {false, std::nullopt};
}

// Separators and case are removed before the search, so "usd.jpy" is matched as USDJPY and gets
// 0.01.
double HedgeManager::_get_pip_size(const std::string& symbol) {
  std::string s;
  s.reserve(symbol.size());
  for (char c : symbol)
    if (c != '.' && c != '_') s += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return (s.find("JPY") != std::string::npos || s.find("XAU") != std::string::npos) ? 0.01 : 0.0001;
}

HedgeStats HedgeManager::get_hedge_stats() const {
  HedgeStats stats;
  // Returns zeros for an empty history, which also keeps the divisions below from dividing by
  // zero.
  if (hedge_history_.empty()) return stats;
  double sum = 0.0, duration_sum = 0.0;
  int durations = 0;
  for (const auto& h : hedge_history_) {
    sum += h->profit_loss;
    // A result of exactly zero is neither a win nor a loss but still counts in the total: two
    // wins, one loss and one zero give a win rate of 50.
    if (h->profit_loss > 0) ++stats.winning_hedges;
    if (h->profit_loss < 0) ++stats.losing_hedges;
    if (h->closure_time) {
      duration_sum += hours_between(h->entry_time, *h->closure_time);
      ++durations;
    }
  }
  stats.total_hedges = static_cast<int>(hedge_history_.size());
  stats.avg_profit_loss = sum / stats.total_hedges;
  stats.avg_duration_hours = durations ? duration_sum / durations : 0.0;
  stats.win_rate = static_cast<double>(stats.winning_hedges) / stats.total_hedges * 100.0;
  return stats;
}

namespace {
// Function-local statics are built on first use, so these work even when called during another
// file's static initialisation.
std::mutex& instance_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<HedgeManager>& instance() {
  static std::shared_ptr<HedgeManager> p;
  return p;
}
}  // namespace

std::shared_ptr<HedgeManager> get_hedge_manager(std::optional<HedgeConfig> config) {
  std::lock_guard lock(instance_mutex());
  if (!instance()) instance() = std::make_shared<HedgeManager>(config);
  return instance();
}

// Drops just this function's share: a caller still holding the old manager keeps it alive, while
// the next get_hedge_manager call builds a new one with the config it is given.
void reset_hedge_manager() {
  std::lock_guard lock(instance_mutex());
  instance().reset();
}

}  // namespace corvantis::trading

/*
 * Turns each price tick of a position into a HOLD, EXIT or RECOVERY verdict. process_tick works on
 * a copy of the ticket's snapshot: it updates price and time figures, refreshes the slower market
 * analysis when due, scores recovery and capital efficiency, then feeds the account into the
 * equity protection layer and lets decide choose. Only then is the copy stored, so a tick that
 * throws along the way leaves the stored snapshot as it was. One mutex guards the snapshot table,
 * the protection tier and the counters. The tier has to be updated before decide runs, since
 * decide reads it.
 */
#include "app/trading/position_intelligence/pic_engine.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "app/common/logging.h"
#include "app/common/pytext.h"
#include "app/trading/positions/position_manager.h"

namespace corvantis::trading::position_intelligence {

namespace {

const char* kLogger = "app.trading.position_intelligence.pic_engine";

// The result is signed: it is negative when `to` lies before `from`, which is why callers that add
// up or store a duration clamp it at 0.
double seconds_between(common::TimePoint from, common::TimePoint to) {
  return std::chrono::duration<double>(to - from).count();
}

// The fallback key is read only when the main key is absent. A main key that is present but null
// is not skipped: get<double> throws on it.
double number_or(const nlohmann::json& j, const char* key, const char* fallback_key, double def) {
  if (j.contains(key)) return j.at(key).get<double>();
  if (fallback_key && j.contains(fallback_key)) return j.at(fallback_key).get<double>();
  return def;
}

// The deadline is only noticed where this is called, so a long analyzer call runs to its end
// first. It is compared with the current clock, not with the tick's timestamp, and without a
// deadline nothing is checked.
void check_deadline(const std::optional<common::TimePoint>& deadline, const std::string& ticket,
                    const char* stage) {
  if (deadline && common::now() > *deadline)
    throw PicTickOverrun(fmt::format("PIC tick for {} ran past its deadline ({})", ticket, stage));
}

}  // namespace

// --- records -------------------------------------------------------------------

std::optional<double> PICAccountState::margin_share_pct() const {
  // For example, 300 used and 700 available give 30 %. The test on the sum also keeps an account
  // without figures from dividing by zero.
  double total = margin_used + margin_available;
  if (total > 0) return margin_used / total * 100;
  return std::nullopt;
}

PICAccountState PICAccountState::from_json(const nlohmann::json& j) {
  PICAccountState a;
  if (j.is_null()) return a;
  if (!j.is_object()) throw std::invalid_argument("account_state must be a mapping, not " + std::string(j.type_name()));
  a.balance = number_or(j, "balance", nullptr, 0.0);
  a.equity = number_or(j, "equity", nullptr, 0.0);
  a.floating_pnl = number_or(j, "floating_pnl", "profit", 0.0);
  a.margin_used = number_or(j, "margin_used", "margin", 0.0);
  a.margin_available = number_or(j, "margin_available", "margin_free", 0.0);
  return a;
}

nlohmann::ordered_json PICTickDecision::to_json() const {
  return {{"action", action},
          {"reason", reason},
          {"position_age_minutes", position_age_minutes},
          {"pnl_pips", pnl_pips},
          {"state", state},
          {"recovery_prob", recovery_prob},
          {"capital_efficiency", capital_efficiency},
          {"epl_tier", epl_tier}};
}

std::string to_string(PicPositionState state) {
  switch (state) {
    case PicPositionState::OPEN: return "open";
    case PicPositionState::IN_PROFIT: return "in_profit";
    case PicPositionState::IN_LOSS: return "in_loss";
    case PicPositionState::RECOVERING: return "recovering";
    case PicPositionState::EXIT_SIGNALED: return "exit_signaled";
    case PicPositionState::CLOSED: return "closed";
  }
  // Reached only by a value outside the enum; the switch has no default, so a compiler can warn
  // when a new state is left out.
  return "open";
}

std::string to_string(EplTier tier) {
  switch (tier) {
    case EplTier::NORMAL: return "normal";
    case EplTier::CAUTION: return "caution";
    case EplTier::DEFENSIVE: return "defensive";
    case EplTier::EMERGENCY: return "emergency";
  }
  return "normal";
}

EplConfig EplConfig::from_json(const nlohmann::json& j) {
  EplConfig c;
  if (j.is_null()) return c;
  if (!j.is_object()) throw std::invalid_argument("epl_config must be a mapping");
  // Each call passes the field's present value as the default, so the defaults live only in the
  // struct. A key of the wrong type throws. The thresholds are not checked for rising order.
  c.max_recovery_time_allowed_seconds = j.value("max_recovery_time_allowed_seconds", c.max_recovery_time_allowed_seconds);
  c.max_recovery_attempts = j.value("max_recovery_attempts", c.max_recovery_attempts);
  c.caution_drawdown_pct = j.value("caution_drawdown_pct", c.caution_drawdown_pct);
  c.defensive_drawdown_pct = j.value("defensive_drawdown_pct", c.defensive_drawdown_pct);
  c.emergency_drawdown_pct = j.value("emergency_drawdown_pct", c.emergency_drawdown_pct);
  c.caution_margin_pct = j.value("caution_margin_pct", c.caution_margin_pct);
  c.defensive_margin_pct = j.value("defensive_margin_pct", c.defensive_margin_pct);
  c.emergency_margin_pct = j.value("emergency_margin_pct", c.emergency_margin_pct);
  c.defensive_min_recovery_prob = j.value("defensive_min_recovery_prob", c.defensive_min_recovery_prob);
  return c;
}

// --- equity protection ------------------------------------------------------------

EplTier EquityProtectionLayer::tier_for(const EplMetrics& m) const {
  // An unknown margin share counts as 0, which leaves the tier to the drawdown alone under the
  // default thresholds.
  double margin = m.margin_share_pct.value_or(0.0);
  auto reached = [&](double drawdown_at, double margin_at) {
    return m.drawdown_pct >= drawdown_at || margin >= margin_at;
  };
  // Tested from the worst tier down, so the first match is the highest tier reached. With the
  // defaults, a drawdown of 1 % and a margin share of 72 % miss emergency (6 and 85) but reach
  // defensive through the margin.
  if (reached(config_.emergency_drawdown_pct, config_.emergency_margin_pct)) return EplTier::EMERGENCY;
  if (reached(config_.defensive_drawdown_pct, config_.defensive_margin_pct)) return EplTier::DEFENSIVE;
  if (reached(config_.caution_drawdown_pct, config_.caution_margin_pct)) return EplTier::CAUTION;
  return EplTier::NORMAL;
}

std::optional<std::string> EquityProtectionLayer::update(const EplMetrics& m) {
  // Kept even when the tier stays the same, because decide quotes the drawdown from these metrics.
  metrics_ = m;
  EplTier next = tier_for(m);
  if (next == tier_) return std::nullopt;
  // The text has to be built before tier_ is overwritten, as it names both the old and the new
  // tier.
  std::string reason = fmt::format(
      "{} -> {} (drawdown {}%, margin {})", to_string(tier_), to_string(next), common::format_fixed(m.drawdown_pct, 2),
      m.margin_share_pct ? common::format_fixed(*m.margin_share_pct, 1) + "%" : std::string("n/a"));
  tier_ = next;
  return reason;
}

// --- the engine -----------------------------------------------------------------------

PositionIntelligenceCrawler::PositionIntelligenceCrawler(std::optional<EplConfig> epl_config, bool enable_ml)
    : recovery_calculator_(get_recovery_calculator()),
      capital_efficiency_(get_efficiency_calculator()),
      regime_detector_(get_regime_detector()),
      multi_tf_analyzer_(get_multi_tf_analyzer()),
      ml_validator_(enable_ml ? &get_ml_validator() : nullptr),
      epl_(epl_config.value_or(EplConfig{})) {}

PICTickDecision PositionIntelligenceCrawler::process_tick(const PicTickInput& tick,
                                                          std::optional<common::TimePoint> deadline) {
  if (tick.direction != "BUY" && tick.direction != "SELL")
    throw std::invalid_argument(fmt::format("direction must be BUY or SELL, not '{}'", tick.direction));
  // Held for the whole tick, analyzers included, so ticks of different positions run one after
  // another. The private helpers called below rely on this lock and must not take it again:
  // std::mutex is not recursive.
  std::lock_guard lock(mutex_);

  // 1. The snapshot, worked on as a copy: nothing is kept of a tick that
  // fails or runs out of time.
  PositionSnapshot s;
  if (auto it = snapshots_.find(tick.ticket_id); it != snapshots_.end()) {
    s = it->second;
  } else {
    s.ticket_id = tick.ticket_id;
  }
  s.symbol = tick.symbol;
  s.direction = tick.direction;
  s.entry_price = tick.entry_price;
  s.entry_time = tick.entry_time;
  s.position_size = tick.position_size;

  // 2. Price and time. The interval since the last tick counts towards the
  // side the position was on during it.
  double pip = PositionManager::pip_size(tick.symbol);
  // Positive means profit for both directions. With a pip of 0.0001, a BUY from 1.1000 to 1.1025
  // is +25 pips and a SELL over the same move is -25.
  double pnl = tick.direction == "BUY" ? (tick.current_price - tick.entry_price) / pip
                                       : (tick.entry_price - tick.current_price) / pip;
  if (s.last_update) {
    // s.pnl_pips still holds the previous tick's value here, so this has to run before it is
    // overwritten. If the last tick stood at -5 pips and 30 seconds have passed, those 30 seconds
    // count as negative even if the price is now in profit. A tick older than the last one adds 0.
    double elapsed = std::max(0.0, seconds_between(*s.last_update, tick.timestamp));
    if (s.pnl_pips > 0) s.time_positive_seconds += elapsed;
    else if (s.pnl_pips < 0) s.time_negative_seconds += elapsed;
  }
  s.current_price = tick.current_price;
  s.pnl_pips = pnl;
  s.last_update = tick.timestamp;
  s.age_seconds = std::max(0.0, seconds_between(tick.entry_time, tick.timestamp));
  // Both extremes start at 0 and only grow, so a position that was never in profit keeps a best
  // profit of 0.
  s.max_profit_seen_pips = std::max(s.max_profit_seen_pips, pnl);
  s.max_loss_seen_pips = std::max(s.max_loss_seen_pips, -pnl);
  if (pnl < 0) {
    // Set on the first losing tick only, so that tick has a stretch of 0 seconds. A tick at or
    // above 0 ends the stretch, and the next loss starts a new one.
    if (!s.negative_since) s.negative_since = tick.timestamp;
    s.time_in_negative_seconds = std::max(0.0, seconds_between(*s.negative_since, tick.timestamp));
  } else {
    s.negative_since.reset();
    s.time_in_negative_seconds = 0.0;
  }
  check_deadline(deadline, tick.ticket_id, "position update");

  // 3. Heavy analysis, at most once a minute per position.
  if (!s.last_heavy_analysis ||
      seconds_between(*s.last_heavy_analysis, tick.timestamp) >= kHeavyAnalysisIntervalSeconds)
    run_heavy_analysis(s, tick, deadline);

  // 4. Recovery probability (losing positions only) and capital efficiency.
  const EplConfig& cfg = epl_.config();
  // Only a loss has something to recover from. The time in the negative is that of the current
  // stretch, not the total in time_negative_seconds.
  if (pnl < 0) {
    RecoveryFactors f;
    f.time_in_negative_seconds = s.time_in_negative_seconds;
    f.max_recovery_time_allowed_seconds = cfg.max_recovery_time_allowed_seconds;
    f.tf_alignment_score = s.multi_tf_alignment_score;
    f.has_structural_support = true;
    f.volatility_ratio = s.volatility_expansion_ratio;
    // Sentiment counts for a recovery when it points the position's way: a
    // bullish market helps a losing buy back, not a losing sell.
    f.ml_sentiment_score = s.direction == "BUY" ? s.ml_sentiment_score : -s.ml_sentiment_score;
    f.ml_confidence = s.ml_confidence;
    f.drawdown_pips = -pnl;
    f.recovery_attempts = s.recovery_attempts;
    s.recovery_probability = recovery_calculator_.compute_recovery_probability(f).first;
  } else {
    // These are fixed values, not calculated ones: 0.5 at exactly break-even, 0.0 in profit. A 0.0
    // here is no bad sign, since decide bases a verdict on the probability only for losing
    // positions.
    s.recovery_probability = pnl == 0 ? 0.5 : 0.0;
  }
  CapitalMetrics m;
  m.position_size_lots = tick.position_size;
  m.entry_price = tick.entry_price;
  m.current_price = tick.current_price;
  m.current_pnl_pips = pnl;
  m.position_age_seconds = s.age_seconds;
  m.margin_locked = tick.market.margin_locked;
  m.total_account_margin = tick.market.total_margin;
  m.max_profit_seen_pips = s.max_profit_seen_pips;
  m.max_loss_seen_pips = s.max_loss_seen_pips;
  m.time_positive_seconds = s.time_positive_seconds;
  m.time_negative_seconds = s.time_negative_seconds;
  m.direction = tick.direction;
  m.volatility_expansion_ratio = s.volatility_expansion_ratio;
  s.capital_efficiency_score = capital_efficiency_.compute_efficiency_score(m).first;
  // The last deadline check comes before the first change to shared state. Pruning, the tier
  // update and the counters follow it, so an overrun leaves them all untouched.
  check_deadline(deadline, tick.ticket_id, "scores");

  // 5. Equity protection over the account and every open position.
  prune(tick.timestamp, tick.ticket_id);
  auto log = common::get_logger(kLogger);
  // Pruning has already run, so stale snapshots do not weigh in. The working copy is passed along
  // because the table still holds this ticket's previous values, or nothing for a new ticket.
  if (auto transition = epl_.update(collect_metrics(s, tick.account_state)))
    log->warn("[EPL] Tier transition: {}", *transition);

  // 6-7. Decide and keep.
  PICTickDecision d = decide(s);
  // Stored inside the snapshot before the move; s must not be read after the next line, which is
  // why the log and the return use d.
  s.last_decision = d;
  snapshots_[tick.ticket_id] = std::move(s);

  // 8-9. Count and tell.
  ++decisions_made_;
  // Counts ticks, not positions: a position that is told to exit on five ticks in a row adds five.
  if (d.action == "EXIT") ++exits_recommended_;
  log->info("[PIC] {}: {} | {}", tick.ticket_id, d.action, d.reason);
  return d;
}

void PositionIntelligenceCrawler::run_heavy_analysis(PositionSnapshot& s, const PicTickInput& tick,
                                                     const std::optional<common::TimePoint>& deadline) {
  // Without candles the earlier alignment and break flags stay in force.
  if (tick.market.ohlc_data) {
    auto result = multi_tf_analyzer_.analyze_timeframes(*tick.market.ohlc_data, tick.direction);
    s.multi_tf_alignment_score = result.alignment_score;
    s.alignment_known = true;
    // These flags are kept between analyses, so a break found now goes on driving decide's verdict
    // on the ticks until a later timeframe analysis replaces them.
    s.break_flags = result.structural_breaks;
    if (has_structural_break(s.break_flags, "1h")) {
      ++s.break_events;
      s.last_break_time = tick.timestamp;
      common::get_logger(kLogger)->warn("[PIC] {}: structural break on 1H+ against the {} position ({})",
                                        tick.ticket_id, tick.direction, result.recommendation);
    }
    check_deadline(deadline, tick.ticket_id, "timeframe analysis");
  }
  if (tick.market.closes) {
    // Runs before the sentiment step, which takes the new expansion ratio as one of its inputs.
    auto regime = regime_detector_.analyze(*tick.market.closes, tick.market.highs, tick.market.lows, tick.market.atr);
    s.volatility_expansion_ratio = regime.atr_expansion_ratio;
    s.volatility_state = volatility_state_name(regime.atr_expansion_ratio);
    check_deadline(deadline, tick.ticket_id, "regime analysis");
  }
  if (ml_validator_ && !tick.market.technical_inputs) {
    // Nothing to read a sentiment from.
    s.ml_sentiment_score = 0.0;
    s.ml_confidence = 0.0;
  } else if (ml_validator_) {
    const auto& md = tick.market;
    common::DateTime utc = common::to_utc(tick.timestamp);
    // Filled by position, so the order here must match the field order of MLFeatures; swapping two
    // values of the same type would still compile.
    MLFeatures f{md.rsi_1m,
                 md.rsi_15m,
                 md.rsi_1h,
                 md.rsi_4h,
                 md.close_above_sma_20,
                 md.close_above_sma_50,
                 md.close_above_ema_200,
                 s.volatility_expansion_ratio,
                 utc.hour,
                 utc.weekday,
                 md.recent_avg_pnl_pips,
                 md.win_rate_recent,
                 md.consecutive_losses};
    auto [sentiment, confidence] = ml_validator_->compute_sentiment(f);
    s.ml_sentiment_score = sentiment;
    s.ml_confidence = confidence;
    s.ml_last_update = tick.timestamp;
    check_deadline(deadline, tick.ticket_id, "sentiment");
  }
  // Stamped whether or not the tick carried market data, and only after every step went through.
  s.last_heavy_analysis = tick.timestamp;
}

// Tries the rules from most to least urgent, and the first that fits decides. It also changes the
// snapshot's state, reason and attempt count, so process_tick calls it once per tick, before
// storing the snapshot.
PICTickDecision PositionIntelligenceCrawler::decide(PositionSnapshot& s) {
  const EplConfig& cfg = epl_.config();
  const EplTier tier = epl_.tier();
  const bool losing = s.pnl_pips < 0;
  const std::string probability = common::format_percent(s.recovery_probability, 0);
  std::string action = "HOLD";
  std::string reason;

  // Comes ahead of the probability tests, so in an emergency a loss is let go however likely its
  // recovery. Positions at or above 0 are not closed by the tier.
  if (losing && tier == EplTier::EMERGENCY) {
    action = "EXIT";
    reason = fmt::format("EPL emergency: losing position let go to protect equity (drawdown {}%)",
                         common::format_fixed(epl_.metrics().drawdown_pct, 2));
  } else if (losing && tier == EplTier::DEFENSIVE && s.recovery_probability < cfg.defensive_min_recovery_prob) {
    // With the default minimum of 0.45, a probability of 0.40 exits here, while 0.45 goes on to
    // the rules below.
    action = "EXIT";
    reason = fmt::format("EPL defensive: recovery probability {} too weak to hold a loss", probability);
  } else if (has_structural_break(s.break_flags, "1h")) {
    // The only exit that does not ask for a loss: a position in profit is let go on a break too.
    action = "EXIT";
    reason = "Structural break on 1H+ - Thesis invalidated";
  } else if (losing) {
    // Without a timeframe analysis the alignment is unknown, which is not
    // the same as broken: the alignment test then does not apply.
    double alignment = s.alignment_known ? s.multi_tf_alignment_score : 1.0;
    // The stretch length and the allowed maximum are both in seconds; the answer gives the time
    // back in minutes for the reason text.
    auto rd = RecoveryProbabilityCalculator::get_recovery_decision(
        s.recovery_probability, s.time_in_negative_seconds, cfg.max_recovery_time_allowed_seconds, alignment);
    if (rd.suggested_action == "EXIT") {
      action = "EXIT";
      reason = fmt::format("{} ({} min in loss, recovery {})", rd.reasoning,
                           common::format_fixed(rd.time_in_negative_minutes, 1), probability);
    } else if (rd.suggested_action == "MONITOR") {
      // The action stays HOLD; only the reason tells this case from a plain hold.
      reason = rd.reasoning;
    } else if (s.time_in_negative_seconds > 0 && tier == EplTier::NORMAL) {
      // A recovery is granted only once the loss has lasted beyond its first
      // tick and while the account needs no protection; a losing stretch
      // counts one attempt, however often it moves between recovery and
      // monitoring.
      bool continuing = s.state == PicPositionState::RECOVERING ||
                        (s.recovery_stretch && s.negative_since == s.recovery_stretch);
      // A stretch that already has its attempt goes on even when the limit is reached. With a
      // limit of 2, the first two stretches granted a recovery use attempts 1 and 2, and a third
      // gets HOLD with the reason below.
      if (continuing || s.recovery_attempts < cfg.max_recovery_attempts) {
        if (!continuing) {
          // This count belongs to the position and limits it; the one below is the engine's total.
          // The probability of this tick is already computed, so the new count first affects the
          // next tick's.
          ++s.recovery_attempts;
          ++recovery_attempts_;
          s.recovery_stretch = s.negative_since;
        }
        action = "RECOVERY";
        reason = fmt::format("{} ({}), attempt {} of {}", rd.reasoning, probability, s.recovery_attempts,
                             cfg.max_recovery_attempts);
      } else {
        reason = "Recovery attempts used up, monitor closely";
      }
    }
  }

  // The verdict goes before the sign of the profit: a losing position under EXIT is stored as
  // EXIT_SIGNALED, not IN_LOSS. The RECOVERING state set here is what the next tick reads as a
  // continuing recovery.
  if (action == "EXIT") s.state = PicPositionState::EXIT_SIGNALED;
  else if (action == "RECOVERY") s.state = PicPositionState::RECOVERING;
  else if (s.pnl_pips > 0) s.state = PicPositionState::IN_PROFIT;
  else if (s.pnl_pips < 0) s.state = PicPositionState::IN_LOSS;
  else s.state = PicPositionState::OPEN;
  s.state_reason = reason;

  PICTickDecision d;
  d.action = action;
  d.reason = reason;
  // Rounding applies to the returned decision only; the snapshot keeps full precision, so rounding
  // errors do not build up over ticks.
  d.position_age_minutes = common::py_round(s.age_seconds / 60.0, 1);
  d.pnl_pips = common::py_round(s.pnl_pips, 1);
  d.state = to_string(s.state);
  d.recovery_prob = common::py_round(s.recovery_probability, 2);
  d.capital_efficiency = common::py_round(s.capital_efficiency_score, 2);
  d.epl_tier = to_string(tier);
  return d;
}

EplMetrics PositionIntelligenceCrawler::collect_metrics(const PositionSnapshot& current,
                                                        const PICAccountState& account) const {
  EplMetrics m;
  m.account = account;
  if (account.balance > 0) {
    // The worse of the two views of the open loss: equity below balance, or
    // the floating profit reported for the positions.
    double loss = std::max(0.0, -account.floating_pnl);
    // An equity of 0 is taken as not reported, since absent figures read as 0; otherwise it would
    // look like a total loss. With balance 10000, equity 9700 and floating profit -250, the loss
    // is the larger of 250 and 300, which makes a drawdown of 3 %.
    if (account.equity > 0) loss = std::max(loss, account.balance - account.equity);
    m.drawdown_pct = loss / account.balance * 100;
  }
  m.margin_share_pct = account.margin_share_pct();
  // Closed snapshots stay in the table for a while but no longer count as open positions.
  auto count = [&](const PositionSnapshot& s) {
    if (s.state == PicPositionState::CLOSED) return;
    ++m.open_positions;
    if (s.pnl_pips < 0) ++m.losing_positions;
    m.total_pnl_pips += s.pnl_pips;
  };
  // The stored copy of the current ticket is skipped and the fresh one counted instead, so it is
  // not counted twice.
  for (const auto& [id, s] : snapshots_)
    if (id != current.ticket_id) count(s);
  count(current);
  return m;
}

// Expects the caller to hold mutex_. The ticket in `keep` is dropped by neither pass, however old
// its last tick is.
void PositionIntelligenceCrawler::prune(const common::TimePoint& now, const std::string& keep) {
  for (auto it = snapshots_.begin(); it != snapshots_.end();) {
    bool stale = it->first != keep && it->second.last_update &&
                 seconds_between(*it->second.last_update, now) > kStaleSnapshotSeconds;
    // erase returns the next valid iterator; advancing the erased one would be undefined
    // behaviour.
    it = stale ? snapshots_.erase(it) : std::next(it);
  }
  // Room for the ticket of this tick: closed positions go first, then the
  // one left alone longest.
  while (snapshots_.size() >= kMaxSnapshots && !snapshots_.count(keep)) {
    auto victim = std::min_element(snapshots_.begin(), snapshots_.end(), [](const auto& a, const auto& b) {
      bool ac = a.second.state == PicPositionState::CLOSED, bc = b.second.state == PicPositionState::CLOSED;
      // When only one of the two is closed, it sorts as smaller, so min_element picks it first;
      // otherwise the older last_update decides.
      if (ac != bc) return ac;
      return a.second.last_update < b.second.last_update;
    });
    snapshots_.erase(victim);
  }
}

bool PositionIntelligenceCrawler::close_position(const std::string& ticket_id) {
  std::lock_guard lock(mutex_);
  auto it = snapshots_.find(ticket_id);
  if (it == snapshots_.end()) return false;
  // Only the state and its reason change. The profit stays that of the last tick, and it is this
  // figure the log reports as final.
  it->second.state = PicPositionState::CLOSED;
  it->second.state_reason = "Position closed by execution layer";
  common::get_logger(kLogger)->info("[CLOSED] {} | Final P&L: {}pip", ticket_id,
                                    common::format_fixed(it->second.pnl_pips, 1));
  return true;
}

std::optional<PositionSnapshot> PositionIntelligenceCrawler::snapshot(const std::string& ticket_id) const {
  std::lock_guard lock(mutex_);
  auto it = snapshots_.find(ticket_id);
  if (it == snapshots_.end()) return std::nullopt;
  // Returned as a copy made under the lock, so the caller can read it while further ticks run.
  return it->second;
}

std::optional<PICTickDecision> PositionIntelligenceCrawler::decision(const std::string& ticket_id) const {
  std::lock_guard lock(mutex_);
  auto it = snapshots_.find(ticket_id);
  if (it == snapshots_.end()) return std::nullopt;
  // Nothing can mean an unknown ticket or a snapshot without a decision; the caller cannot tell
  // the two apart here.
  return it->second.last_decision;
}

std::size_t PositionIntelligenceCrawler::snapshot_count() const {
  std::lock_guard lock(mutex_);
  return snapshots_.size();
}

EplTier PositionIntelligenceCrawler::epl_tier() const {
  std::lock_guard lock(mutex_);
  return epl_.tier();
}

// Gives the figures of the last tick that reached the tier update. They are not recalculated here,
// so a position closed since then still counts in them.
EplMetrics PositionIntelligenceCrawler::epl_metrics() const {
  std::lock_guard lock(mutex_);
  return epl_.metrics();
}

std::uint64_t PositionIntelligenceCrawler::decisions_made() const {
  std::lock_guard lock(mutex_);
  return decisions_made_;
}

std::uint64_t PositionIntelligenceCrawler::exits_recommended() const {
  std::lock_guard lock(mutex_);
  return exits_recommended_;
}

// The total over all positions since the engine was created; it does not shrink when snapshots are
// dropped.
std::uint64_t PositionIntelligenceCrawler::recovery_attempts() const {
  std::lock_guard lock(mutex_);
  return recovery_attempts_;
}

PositionIntelligenceCrawler& get_pic_engine(std::optional<EplConfig> epl_config, bool enable_ml) {
  static std::mutex mutex;
  static std::unique_ptr<PositionIntelligenceCrawler> engine;
  // Covers the test and the creation together, so two threads calling first cannot build two
  // engines. If the constructor throws, the pointer stays empty and the next call tries again.
  std::lock_guard lock(mutex);
  if (!engine) engine = std::make_unique<PositionIntelligenceCrawler>(epl_config, enable_ml);
  return *engine;
}

}  // namespace corvantis::trading::position_intelligence

/*
 * Decides, for one open trading position at a time, whether to close it, close part of it or move
 * its stop, and returns those decisions for the caller to carry out. A pass first looks for a
 * reason to close fully (age, dollar loss, pip loss, reversed or stale profit) and ends at the
 * first one; otherwise it may collect one partial close and stop moves that only tighten.
 * Per-ticket records carry peaks, one-shot flags and reached levels between passes, while the risk
 * profile, circuit breaker and maturation gate are shared by the positions. Realized results must
 * be reported back for the daily budget to move.
 */
#include "app/trading/positions/position_manager.h"
#include "app/common/setting_keys.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "app/common/logging.h"
#include "app/common/pytext.h"

namespace corvantis::trading {

namespace {

using common::format_fixed;

// The static keeps the handle alive for the life of the program, so the returned reference stays
// valid and the lookup by name happens once.
spdlog::logger& logger() {
  static auto log = common::get_logger("app.trading.position_manager");
  return *log;
}

// "{:+.2f}"
std::string signed_fixed2(double x) {
  // A value without a sign gets a plus: 3.5 becomes "+3.50", -3.5 stays "-3.50" and zero reads
  // "+0.00".
  std::string s = format_fixed(x, 2);
  return (s[0] == '-' || s[0] == '+') ? s : "+" + s;
}

// Runs inside the constructor's initializer list, so a missing or unusable equity throws before a
// risk profile or a daily limit is derived from it.
double checked_equity(std::optional<double> equity) {
  // Written as a negated "greater than" so that NaN, which fails every comparison, is refused too;
  // isfinite then catches infinity.
  if (!equity || !(*equity > 0) || !std::isfinite(*equity)) {
    throw std::invalid_argument(
        "PositionManager REQUIRES account_equity > 0 (got " + (equity ? common::float_repr(*equity) : "None") +
        "). This is MANDATORY to prevent hardstop from being hardcoded to $5 or other fixed amounts. Hardstop MUST "
        "ALWAYS be calculated relative to account size.");
  }
  return *equity;
}

// A numeric setting together with its text as the settings hold it.
template <class T>
TableNumber number_setting(const common::Settings::View& settings, const common::SettingKey<T>& key) {
  // Reads the held JSON instead of a converted value so that messages can quote the number as it
  // was entered: 4 prints as "4" and 4.0 as "4.0". Anything but a JSON number throws, strings
  // holding digits included.
  const nlohmann::json& v = settings.held(key);
  if (!v.is_number())
    throw common::SettingsTypeError("setting '" + key.name() + "' is not a number: " + v.dump());
  return {v.get<double>(), v.dump()};
}

// A stop move is only worth sending when it tightens the stop in force
// (a stop of 0 is none, so any stop tightens it).
bool tightens(bool is_buy, double current_sl, double new_sl) {
  // Both comparisons are strict, so an unchanged stop is not sent again. For a buy with its stop
  // at 1.1000, a move to 1.1010 passes and one to 1.0990 is dropped; for a sell it is the other
  // way round.
  return current_sl == 0.0 || (is_buy ? new_sl > current_sl : new_sl < current_sl);
}

// Packs the open time and pips into the form the maturation gate takes. An unknown open time
// leaves the view's default in place.
MaturityPosition gate_view(const OpenPosition& position, double profit_pips) {
  MaturityPosition view;
  if (position.time) view.time = *position.time;
  view.profit_pips = profit_pips;
  return view;
}

}  // namespace

// Scales the dollar stop by the average of the two confidences, or by the one that is given. With
// a base of 100 and confidences of 0.80 and 0.60 the average is 0.70, the factor 1.2 and the
// result 120. With no confidence at all, or with scaling off, the base comes back unchanged.
double calculate_confidence_scaled_hardstop(double base_hardstop, std::optional<double> signal_confidence,
                                            std::optional<double> ml_confidence, bool enable_scaling) {
  if (!enable_scaling || (!signal_confidence && !ml_confidence)) return base_hardstop;
  double combined;
  if (signal_confidence && ml_confidence)
    combined = (*signal_confidence + *ml_confidence) / 2.0;
  else
    combined = signal_confidence ? *signal_confidence : *ml_confidence;
  // The bands are tested from the top and include their lower bound, so 0.75 gives 1.0. The factor
  // does not run in one direction: it widens the stop from 0.9 up to 1.5 as confidence falls to
  // 0.55, then halves it below that.
  double factor;
  if (combined >= 0.85)
    factor = 0.9;
  else if (combined >= 0.75)
    factor = 1.0;
  else if (combined >= 0.65)
    factor = 1.2;
  else if (combined >= 0.55)
    factor = 1.5;
  else
    factor = 0.5;
  return base_hardstop * factor;
}

// The ordered JSON type keeps the keys in the order they are added here. Pip values are cut to
// whole numbers by the casts, so 12.7 would be written as 12.
nlohmann::ordered_json VolatilityExitTargets::to_json() const {
  nlohmann::ordered_json j;
  j["mode"] = mode;
  j["targets"] = nlohmann::ordered_json::array();
  for (const auto& t : targets)
    j["targets"].push_back({{"trigger_pips", static_cast<long long>(t.trigger_pips.value)},
                            {"lock_pips", static_cast<long long>(t.lock_pips.value)}});
  j["multiplier"] = multiplier;
  return j;
}

// --- construction and account -------------------------------------------------

PositionManager::PositionManager(common::EngineSettings settings, std::optional<double> account_equity)
    : settings_(settings ? std::move(settings) : common::make_settings()),
      risk_profile_(checked_equity(account_equity)),
      circuit_breaker_(risk_profile_.get_daily_loss_limit()) {
  // Members are initialized in the order the class declares them, not in the order of the list
  // above, so risk_profile_ has to stay declared ahead of circuit_breaker_, which takes its limit
  // from it.
  logger().info("Position Manager initialized (HARDSTOP ACCOUNT-SIZED): {}", risk_profile_.to_string());
  logger().info("Daily circuit breaker initialized: ${} loss limit",
                common::format_thousands(circuit_breaker_.daily_loss_limit(), 0));
  maturation_gate_.emplace();
  logger().info("Trade maturation gate initialized: {} level ({}min)", maturation_gate_->config.get_level_name(),
                maturation_gate_->min_age_minutes);
  // Read once: later changes of these two settings do not reach the manager.
  auto read_once = [&](const common::SettingKey<double>& key) {
    // A standard exception raised while reading, such as for a value that is not a number, costs
    // only a warning here: the key's fallback is used and construction goes on.
    try {
      return number_setting(settings_->view(), key);
    } catch (const std::exception& e) {
      // The fallback's text is kept beside its number because later messages print the text while
      // the comparisons use the value.
      const std::string fallback = key.held_fallback().dump();
      logger().warn("[WARN] {}; using {}", e.what(), fallback);
      return TableNumber{key.fallback(), fallback};
    }
  };
  max_signal_age_minutes_ = read_once(common::keys::MAX_SIGNAL_AGE_MINUTES);
  position_timeout_hours_ = read_once(common::keys::POSITION_TIMEOUT_HOURS);
}

// Hands out a copy made under the lock, so a caller can go on using it while an equity update
// replaces the stored profile.
AccountRiskProfile PositionManager::risk_profile() const {
  std::lock_guard lock(profile_mutex_);
  return risk_profile_;
}

// Unlike the constructor, which throws, this refuses a bad equity with a warning and leaves the
// profile and the daily limit as they were.
void PositionManager::update_account_equity(double new_equity) {
  if (!(new_equity > 0) || !std::isfinite(new_equity)) {
    // risk_profile() takes profile_mutex_ itself, so it must be called with the lock not held, as
    // here.
    logger().warn("[WARN] Account equity update to {} refused: equity must be above 0. Keeping {}",
                  common::float_repr(new_equity), risk_profile().to_string());
    return;
  }
  // The new profile is worked out before the lock is taken, which keeps the locked section down to
  // one assignment.
  AccountRiskProfile profile(new_equity);
  {
    std::lock_guard lock(profile_mutex_);
    risk_profile_ = profile;
  }
  // The breaker holds its own copy of the limit from construction, so it has to be told; otherwise
  // the daily loss would still be judged against the former account size.
  circuit_breaker_.set_daily_loss_limit(profile.get_daily_loss_limit());
  logger().info("Account equity updated: {}", profile.to_string());
}

void PositionManager::record_position_closed(double pnl) { circuit_breaker_.record_position_closed(pnl); }

// An empty result means the breaker is switched off in the settings, which differs from a breaker
// that is on and has counted no losses.
std::optional<CircuitBreakerStatus> PositionManager::get_circuit_breaker_status() const {
  if (!settings_->view().get(common::keys::ENABLE_DAILY_CIRCUIT_BREAKER)) return std::nullopt;
  const auto& b = circuit_breaker_;
  CircuitBreakerStatus s;
  s.enabled = true;
  s.daily_limit = b.daily_loss_limit();
  s.net_daily_loss = b.get_daily_net_loss();
  s.realized_loss = b.realized_losses();
  s.realized_profit = b.realized_profits();
  s.remaining_budget = b.get_remaining_budget();
  s.loss_ratio = b.get_loss_ratio();
  s.is_paused = b.should_pause_trading();
  s.is_hard_stopped = b.should_hard_stop_trading();
  s.positions_closed_today = b.positions_closed();
  return s;
}

// Works from one copy of the profile, so the figures belong together even if the equity is updated
// meanwhile.
std::optional<RiskProfileInfo> PositionManager::get_risk_profile_info() const {
  AccountRiskProfile p = risk_profile();
  RiskProfileInfo info;
  info.account_equity = p.equity();
  info.account_tier = to_string(p.tier());
  info.position_hardstop = p.get_position_hardstop();
  info.daily_loss_limit = p.get_daily_loss_limit();
  info.max_positions = p.get_max_positions();
  info.position_loss_pct = p.tier_config().position_loss_pct;
  info.daily_loss_pct = p.tier_config().daily_loss_pct;
  return info;
}

// --- bookkeeping ---------------------------------------------------------------

PositionManager::StateMap& PositionManager::get_positions_for_account() { return position_states_; }

// Returns copies, so changes to the result do not reach the tracking records, whereas the overload
// without an argument hands out the live map. A record with no account assigned matches no id.
PositionManager::StateMap PositionManager::get_positions_for_account(const std::string& account_id) const {
  StateMap out;
  for (const auto& [ticket, state] : position_states_)
    if (state.account_id && *state.account_id == account_id) out.emplace(ticket, state);
  return out;
}

// Without an account id every tracked record counts, including those with no account assigned;
// with one, only records carrying that id do. The figure counts records held here, not positions
// at the broker.
int PositionManager::count_open_positions(const std::optional<std::string>& account_id) const {
  if (!account_id) return static_cast<int>(position_states_.size());
  return static_cast<int>(std::count_if(position_states_.begin(), position_states_.end(), [&](const auto& e) {
    return e.second.account_id && *e.second.account_id == *account_id;
  }));
}

double PositionManager::calculate_total_pnl(const std::optional<std::string>&) const {
  // A tracking record carries no profit figure.
  return 0.0;
}

// Works only once the ticket is tracked: the record is created by a management pass, so a call
// made before the first one returns false and stores nothing.
bool PositionManager::set_position_account(std::int64_t ticket, const std::string& account_id) {
  auto it = position_states_.find(ticket);
  if (it == position_states_.end()) return false;
  it->second.account_id = account_id;
  return true;
}

// An untracked ticket and a tracked one without an account both give an empty result, so the
// caller cannot tell them apart from this alone.
std::optional<std::string> PositionManager::get_position_account(std::int64_t ticket) const {
  auto it = position_states_.find(ticket);
  if (it == position_states_.end()) return std::nullopt;
  return it->second.account_id;
}

// Rules without a positive volume step are treated like no rules, since volumes have to be cut to
// whole steps. The default SymbolVolume then applies, as it does when no lookup is installed.
SymbolVolume PositionManager::symbol_volume(const std::string& symbol) const {
  if (volume_lookup_) {
    if (auto rules = volume_lookup_(symbol); rules && rules->volume_step > 0) return *rules;
  }
  return SymbolVolume{};
}

// --- prices and pips -------------------------------------------------------------

double PositionManager::pip_size(const std::string& symbol) {
  auto up = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
  // Looks for the three letters anywhere and in either case, so "usdjpy.x" gets 0.01 as well.
  // Writing the bound as i + 3 <= size avoids an unsigned wrap-around for symbols shorter than
  // three characters.
  for (std::size_t i = 0; i + 3 <= symbol.size(); ++i)
    if (up(symbol[i]) == 'J' && up(symbol[i + 1]) == 'P' && up(symbol[i + 2]) == 'Y') return 0.01;
  return 0.0001;
}

// Positive means profit on either side: a sell entered at 1.1050 with the price at 1.1020 stands
// at about +30 pips.
double PositionManager::position_pips(const OpenPosition& position, double price) {
  double pip = pip_size(position.symbol);
  return position.is_buy() ? (price - position.entry) / pip : (position.entry - price) / pip;
}

// --- the management pass ---------------------------------------------------------

PositionState& PositionManager::track_position(const OpenPosition& position, double current_price,
                                               std::optional<double> signal_confidence,
                                               const std::string& entry_regime, std::optional<double> take_profit_pips,
                                               std::optional<double> stop_loss_pips) {
  // Entry price, regime, take profit and stop loss are taken only when the record is created; what
  // later passes hand in for them is ignored. Only the signal confidence and the price extremes
  // are refreshed afterwards.
  auto it = position_states_.find(position.ticket);
  if (it == position_states_.end()) {
    PositionState s;
    s.ticket = position.ticket;
    s.entry_price = position.entry;
    s.entry_time = position.time;
    s.highest_price = current_price;
    s.lowest_price = current_price;
    s.signal_confidence = signal_confidence;
    s.entry_regime = entry_regime;
    s.take_profit_pips = take_profit_pips;
    s.stop_loss_pips = stop_loss_pips;
    // The ratio is set only when both distances are known and the stop is above zero, which also
    // rules out dividing by zero. A 60 pip target with a 20 pip stop gives 3.0.
    if (take_profit_pips && stop_loss_pips && *take_profit_pips != 0 && *stop_loss_pips > 0)
      s.risk_reward_ratio = *take_profit_pips / *stop_loss_pips;
    // Without an open time from the terminal, the position's age for the lifecycle rules counts
    // from the pass that first tracked it.
    s.position_opened_time = position.time ? *position.time : clock_now();
    it = position_states_.emplace(position.ticket, std::move(s)).first;
  }
  PositionState& state = it->second;
  // A pass without a confidence keeps the last one known instead of clearing it.
  if (signal_confidence) state.signal_confidence = signal_confidence;
  if (current_price > state.highest_price) state.highest_price = current_price;
  if (current_price < state.lowest_price) state.lowest_price = current_price;
  return state;
}

PositionManagerDecision PositionManager::manage_position(const OpenPosition& position, double current_price,
                                                         std::optional<double> signal_confidence,
                                                         std::optional<common::TimePoint> signal_timestamp,
                                                         const std::string& entry_regime,
                                                         std::optional<double> take_profit_pips,
                                                         std::optional<double> stop_loss_pips) {
  // Fixes one settings view and one time for the whole pass, so rules cannot disagree because a
  // setting or the clock moved halfway. The destructor drops both on every way out. Passes on one
  // manager must not nest or overlap: the inner one's end would clear the view that the outer
  // one's "settings" still refers to.
  struct PassScope {
    PositionManager& pm;
    PassScope(PositionManager& m) : pm(m) {
      pm.pass_view_.emplace(pm.settings_->view());
      pm.pass_now_ = common::now();
    }
    ~PassScope() {
      pm.pass_view_.reset();
      pm.pass_now_.reset();
    }
  } scope(*this);
  // The day change has to be handled before the loss checks, or yesterday's losses would still
  // count against today's budget.
  if (circuit_breaker_.is_new_day()) circuit_breaker_.reset_daily();
  // Done ahead of the stop rules because both loss exits ask the gate for permission, and the
  // answer should follow the level now set.
  sync_maturation_level();
  const std::int64_t ticket = position.ticket;
  PositionManagerDecision decision{ticket, {}};
  const common::Settings::View& settings = *pass_view_;
  // A standard exception from any rule below ends the pass and is logged, but changes collected
  // before it are still returned to the caller.
  try {
    // An old signal only loses its freshness factor in the hard stop: the
    // position keeps every stop.
    if (auto timeout = check_position_timeout(position)) {
      // The age check needs no tracking record, so it comes first and a position past its limit is
      // closed without one being created or updated.
      decision.changes.push_back(std::move(*timeout));
      return decision;
    }

    PositionState& state =
        track_position(position, current_price, signal_confidence, entry_regime, take_profit_pips, stop_loss_pips);
    const double pips = position_pips(position, current_price);

    if (settings.get(common::keys::ENABLE_HARD_USD_STOP)) {
      if (auto action = _check_hard_usd_stop(ticket, position, position.pnl, pips, signal_confidence,
                                             signal_timestamp, &state)) {
        decision.changes.push_back(std::move(*action));
        return decision;
      }
    }
    // Reached only when the dollar stop is off or did not fire. It looks at losses in pips, so a
    // position at or above its entry skips it.
    if (settings.get(common::keys::ENABLE_DYNAMIC_PIP_STOPS) && pips < 0) {
      if (auto action = _check_dynamic_pip_stop(ticket, position, pips, position.volume)) {
        decision.changes.push_back(std::move(*action));
        return decision;
      }
    }

    // Stamped the first time the profit reaches the threshold; a later dip does not restart it
    // here. The tired-profit exit measures its hold from this moment.
    if (pips >= settings.get(common::keys::PROFIT_THRESHOLD) && !state.time_in_profit)
      state.time_in_profit = clock_now();

    bool reversal = settings.get(common::keys::ENABLE_PEAK_DETECTION) && detect_peak_reversal(state, position, pips);
    // Has to run before the price action signals, which read the momentum direction and the change
    // count it updates.
    if (settings.get(common::keys::ENABLE_MOMENTUM_DETECTION)) detect_momentum_change(state, pips);
    PriceActionSignals signals = detect_price_action_signals(state, pips);

    // With a peak of 40 pips and 24 left, the position has given back 40% and closes if the
    // threshold is 0.4 or lower; at 18 pips it is under the floor of 20 and stays open. The
    // detector keeps answering true while the retracement lasts, so a close that was not carried
    // out is asked for again at the next pass.
    if (reversal && pips >= 20 && settings.get(common::keys::EXIT_ON_PEAK_REVERSAL)) {
      logger().warn("Position {}: Exiting on peak reversal - captured {}p before {}p loss", ticket,
                    format_fixed(pips, 0), format_fixed(state.reversal_pips_down, 0));
      auto a = PositionAction::close(PositionActionType::CLOSE_PEAK_REVERSAL, ticket,
                                           fmt::format("Peak reversal: {}p profit protected before retracement", format_fixed(pips, 0)));
      decision.changes.push_back(std::move(a));
      return decision;
    }
    if (signals.tired_profit && settings.get(common::keys::EXIT_ON_TIRED_PROFIT) && pips >= 15) {
      logger().info("Position {}: Exiting tired profit ({}p after long hold)", ticket, format_fixed(pips, 0));
      // time_in_profit holds a value here because tired_profit is only set when it does.
      double minutes = seconds_since(*state.time_in_profit) / 60.0;
      auto a = PositionAction::close(PositionActionType::CLOSE_TIRED_PROFIT, ticket,
                                           fmt::format("Tired profit: {}p after {} min hold", format_fixed(pips, 0), format_fixed(minutes, 0)));
      decision.changes.push_back(std::move(a));
      return decision;
    }

    // The staged partial closes of the smart ladder are the only partial
    // closes a position gets; "enable_partial_close" (the user's box)
    // switches them off with the ladder's own switch.
    if (settings.get(common::keys::ENABLE_PARTIAL_CLOSE) && settings.get(common::keys::ENABLE_SMART_PARTIAL) &&
        pips > 10) {
      // Does not end the pass: stop moves for the volume that stays open can follow in the same
      // decision.
      if (auto partial = manage_smart_partial_closes(ticket, position, pips, state))
        decision.changes.push_back(std::move(*partial));
    }

    // Each stop rule sees the stop as the moves already decided in this pass
    // left it, so a later rule never hands back a looser stop.
    std::optional<OpenPosition> moved;
    const OpenPosition* view = &position;
    // Applies a proposed stop to a private copy of the position and points the next rule at that
    // copy; the caller's record is untouched. If breakeven moves a buy's stop to 1.1002, trailing
    // must then propose something higher. One pass can therefore return several stop moves, each
    // tighter than the one before.
    auto take_stop_move = [&](std::optional<PositionAction> action) {
      if (!action) return;
      if (!moved) moved = position;
      moved->sl = *action->new_sl;
      view = &*moved;
      decision.changes.push_back(std::move(*action));
    };
    // The order of the three rules decides which sees which stop. Profit lock has no pip condition
    // here because its own table of levels supplies the triggers.
    if (settings.get(common::keys::ENABLE_BREAKEVEN) && pips >= settings.get(common::keys::BREAKEVEN_TRIGGER))
      take_stop_move(_update_breakeven(ticket, *view, pips, state));
    if (settings.get(common::keys::ENABLE_TRAILING) && pips >= settings.get(common::keys::TRAILING_START))
      take_stop_move(_update_trailing_stop(ticket, *view, current_price, pips, state));
    if (settings.get(common::keys::ENABLE_PROFIT_LOCK))
      take_stop_move(_check_profit_lock(ticket, *view, position.entry, current_price, pips, state));
  } catch (const std::exception& e) {
    logger().error("Error managing position {}: {}", ticket, e.what());
  }
  return decision;
}

void PositionManager::sync_maturation_level() {
  const auto level = server::parse_maturation_level(settings_view().get(common::keys::MATURATION_LEVEL));
  // A level that cannot be parsed leaves the gate as it is, and so does an unchanged one. The
  // update starts from a copy of the current config so that its other fields survive.
  if (!level || *level == maturation_gate_->config.level) return;
  TradeMaturationConfig config = maturation_gate_->config;
  config.level = *level;
  maturation_gate_->update_config(config);
}

// --- effective hard stop -----------------------------------------------------------

double PositionManager::get_effective_hardstop(double, std::optional<double> signal_confidence,
                                               std::optional<common::TimePoint> signal_timestamp,
                                               const OpenPosition* position, PositionState* state) {
  // Starts from the profile's dollar stop, raises it to the minimum, then multiplies by
  // confidence, freshness, lifecycle and breaker factors in turn. A base of 100 with confidence
  // 0.70 becomes 120, a 20 minute old signal makes that 108, and a lifecycle factor of 0.85 brings
  // it to 91.8 before the breaker's factor.
  const common::Settings::View settings = settings_view();
  double hardstop = risk_profile().get_position_hardstop();
  if (hardstop < MIN_EFFECTIVE_HARDSTOP) {
    logger().warn("Calculated hardstop ${} is < $20 minimum. Account equity is very low. Using minimum.",
                  format_fixed(hardstop, 2));
    hardstop = MIN_EFFECTIVE_HARDSTOP;
  }
  if (settings.get(common::keys::ENABLE_CONFIDENCE_SCALING))
    hardstop = calculate_confidence_scaled_hardstop(hardstop, signal_confidence, std::nullopt, true);
  // Without a timestamp this step is skipped, so the 0.5 that the callee gives for a missing one
  // does not apply here. An empty answer, meaning a signal past its age limit, leaves the stop
  // unscaled.
  if (signal_timestamp) {
    if (auto factor = get_signal_freshness_multiplier(signal_timestamp)) hardstop *= *factor;
  }
  // Not a plain query: the call also records the best pips and whether the trade was ever in
  // profit, so computing the stop updates the tracking record.
  if (settings.get(common::keys::ENABLE_POSITION_LIFECYCLE) && position && state)
    hardstop *= get_position_lifecycle_multiplier(*state, *position);
  if (settings.get(common::keys::ENABLE_DAILY_CIRCUIT_BREAKER))
    hardstop *= circuit_breaker_.get_adaptive_hardstop_multiplier();
  // The minimum is applied a second time because factors below one add up: 100 x 0.5 x 0.5 x 0.4
  // would leave a stop of 10.
  if (hardstop < MIN_EFFECTIVE_HARDSTOP) {
    logger().warn(
        "Hardstop multipliers reduced to ${} (< $20 minimum). Using minimum to prevent micro-stops. (favorable={} )",
        format_fixed(hardstop, 2), state ? common::py_bool(state->ever_favorable) : std::string("unknown"));
    hardstop = MIN_EFFECTIVE_HARDSTOP;
  }
  return hardstop;
}

std::optional<double> PositionManager::get_signal_freshness_multiplier(
    std::optional<common::TimePoint> signal_timestamp) const {
  if (!signal_timestamp) return 0.5;
  double age = seconds_since(*signal_timestamp);
  // The limit is checked before the bands and can cut them short: with a limit of 30 minutes, a 40
  // minute old signal gives no value instead of 0.7.
  if (age > max_signal_age_minutes_.value * 60.0) {
    logger().warn("Signal too old ({} min > {} min), not executing", format_fixed(age / 60.0, 1),
                  max_signal_age_minutes_.text);
    return std::nullopt;
  }
  double minutes = age / 60.0;
  // Each band excludes its upper bound, so exactly 15 minutes already gives 0.9.
  if (minutes < 15) return 1.0;
  if (minutes < 30) return 0.9;
  if (minutes < 45) return 0.7;
  return 0.5;
}

// Returns the factor by which age and past behavior stretch or shrink the dollar stop, and keeps
// the record's favorable-move fields up to date on the way. An error gives the neutral 1.0, so
// this step alone cannot stop the hard stop from being checked.
double PositionManager::get_position_lifecycle_multiplier(PositionState& state, const OpenPosition& position) {
  if (!state.position_opened_time) return 1.0;
  try {
    double age = seconds_since(*state.position_opened_time);
    // The record's own current price; without one the position is measured
    // at its entry.
    double price = position.current > 0 ? position.current : state.entry_price;
    double pip = pip_size(position.symbol);
    double pips = position.is_buy() ? (price - state.entry_price) / pip : (state.entry_price - price) / pip;
    // ever_favorable is set once and not taken back here, so a trade that was ahead even briefly
    // stays on the milder set of factors below.
    if (pips > state.max_favorable_pips) {
      state.max_favorable_pips = pips;
      if (pips > 0) state.ever_favorable = true;
    }
    // The first seconds' move, kept for analysis: within a pip either way is
    // no direction yet.
    if (!state.initial_direction && age < 10) {
      state.initial_direction = pips >= 1.0 ? "with_signal" : (pips <= -1.0 ? "against_signal" : "sideways");
      state.initial_spike_pips = std::fabs(pips);
    }
    double volume = position.volume;
    // Larger positions get longer phases. At 0.1 lots the size factor is 1.2, so the phases end at
    // 720, 1440 and 2160 seconds instead of 600, 1200 and 1800.
    double size = volume < 0.02 ? 1.0 : volume < 0.05 ? 1.1 : volume < 0.2 ? 1.2 : 1.3;
    double g1 = 600 * size, g2 = 1200 * size, g3 = 1800 * size;
    // Stands after the tracking above on purpose: a position in profit gets the neutral factor,
    // but its best move must already be recorded for the time when it turns to a loss.
    if (position.pnl >= 0) return 1.0;
    // A losing trade that was once ahead keeps most of its stop: at 0.1 lots and 800 seconds old
    // it gets 0.95, and from 1440 seconds on 0.85.
    if (state.ever_favorable) {
      if (age < g1) return 1.0;
      if (age < g2) return 0.95;
      return 0.85;
    }
    // A trade that was never ahead starts with more room and then loses it quickly. At 0.1 lots
    // the factor is 1.2 at 200 seconds, 0.9 x 1.2 = 1.08 at 500, 1.0 at 1000, 0.6 at 2000 and 0.4
    // from 2160. The first 300 seconds do not stretch with size.
    if (age < 300) return 1.2;
    if (age < g1) return 0.9 * size;
    if (age < g2) return 1.0;
    if (age < g3) return 0.6;
    return 0.4;
  } catch (const std::exception& e) {
    logger().error("Error calculating position lifecycle multiplier: {}", e.what());
    return 1.0;
  }
}

// --- loss exits ------------------------------------------------------------------------

std::optional<PositionAction> PositionManager::_check_hard_usd_stop(std::int64_t ticket, const OpenPosition& position,
                                                                    double unrealized_pnl, double pips,
                                                                    std::optional<double> signal_confidence,
                                                                    std::optional<common::TimePoint> signal_timestamp,
                                                                    PositionState* state) {
  // Losing is judged by the account currency figure, not by pips, since the two can differ in
  // sign. When the position is not losing, the gate is told zero pips.
  const bool losing = unrealized_pnl < 0;
  // The gate measures losses in pips: it gets the position's pips.
  MaturityPosition view = gate_view(position, losing ? pips : 0.0);
  TradeMaturationGate& gate = *maturation_gate_;
  auto verdict = gate.should_allow_phase1_exit(view, "HARDSTOP", losing);
  // A refusal returns before the effective stop is worked out, so on such a pass neither the daily
  // limit nor the lifecycle tracking is touched.
  if (!verdict.allowed) {
    logger().info("Position {}: Hardstop BLOCKED - {}", ticket, verdict.reason);
    if (auto suggestion = gate.get_suggested_action_if_blocked(view, "HARDSTOP"))
      logger().info("Position {}: Suggested action: {}", ticket, suggestion->action);
    return std::nullopt;
  }

  double hardstop = get_effective_hardstop(unrealized_pnl, signal_confidence, signal_timestamp, &position, state);

  // Only a losing position can use up the day's loss budget.
  if (losing && settings_view().get(common::keys::ENABLE_DAILY_CIRCUIT_BREAKER) &&
      circuit_breaker_.should_close_for_daily_limit(-unrealized_pnl)) {
    // This check comes ahead of the position's own stop, so a loss still inside that stop can
    // close the position when the day's budget would not bear it. The breaker is given the loss as
    // a positive amount.
    double limit = circuit_breaker_.daily_loss_limit();
    logger().warn("Position {}: Would breach daily loss limit. Current limit: ${}, Remaining: ${}", ticket,
                  format_fixed(limit, 0), format_fixed(circuit_breaker_.get_remaining_budget(), 0));
    auto a = PositionAction::close(PositionActionType::CLOSE_DAILY_LIMIT, ticket,
                                         fmt::format("Daily loss limit protection (would exceed ${})", format_fixed(limit, 0)));
    return a;
  }

  // The hard stop is a positive amount and the loss a negative one: with a stop of 108, a result
  // of -108 or worse closes the position.
  if (unrealized_pnl <= -hardstop) {
    double loss = std::fabs(unrealized_pnl);
    // Adds the note only when a record exists and shows that the trade was never ahead; without a
    // record nothing is claimed.
    const char* note = (state && !state->ever_favorable) ? " (trade never moved in our favor, lifecycle triggered)" : "";
    logger().warn(
        "Position {}: Hard USD stop triggered. Loss: ${} >= Hardstop: ${} (equity-aware, scaled by signal confidence, "
        "freshness, and position lifecycle){}",
        ticket, format_fixed(loss, 2), format_fixed(hardstop, 2), note);
    // The day's budget counts this loss when the caller reports the close as
    // done (record_position_closed), not now.
    auto a = PositionAction::close(PositionActionType::CLOSE_LOSS_LIMIT, ticket,
                                         fmt::format("Hard USD stop (loss: ${} >= ${})", format_fixed(loss, 2), format_fixed(hardstop, 2)));
    return a;
  }
  return std::nullopt;
}

std::optional<PositionAction> PositionManager::_check_dynamic_pip_stop(std::int64_t ticket,
                                                                       const OpenPosition& position, double pips,
                                                                       double volume) {
  // Asks the gate under its own exit name, separately from the dollar stop, and with the actual
  // pips.
  const bool losing = pips < 0;
  auto verdict = maturation_gate_->should_allow_phase1_exit(gate_view(position, pips), "DYNAMIC_PIP_STOP", losing);
  if (!verdict.allowed) {
    logger().info("Position {}: Dynamic pip stop BLOCKED - {}", ticket, verdict.reason);
    return std::nullopt;
  }
  TableNumber stop = get_dynamic_pip_stop(volume);
  // The table holds stops as positive distances: with a stop of 25, -25 pips closes the position
  // and -24.9 does not.
  if (pips <= -stop.value) {
    std::string loss = format_fixed(std::fabs(pips), 0);
    logger().warn("Position {}: Dynamic pip stop triggered (loss: {}p >= {}p for {} lots)", ticket, loss, stop.text,
                  common::float_repr(volume));
    auto a = PositionAction::close(PositionActionType::CLOSE_LOSS_LIMIT, ticket,
                                         fmt::format("Dynamic pip stop ({}p >= {}p for {} lots)", loss, stop.text, format_fixed(volume, 2)));
    return a;
  }
  return std::nullopt;
}

// Picks the table entry whose lot size is nearest to the volume, without interpolating. With
// entries for 0.01 and 0.10 lots, a volume of 0.04 uses the 0.01 entry, being 0.03 away against
// 0.06. On a tie the earlier entry wins because the comparison is strict. An empty table falls
// back to the default setting.
TableNumber PositionManager::get_dynamic_pip_stop(double volume) const {
  const common::Settings::View settings = settings_view();
  const std::vector<PipStopEntry> table = parse_pip_stops_by_lot(settings.get(common::keys::PIP_STOPS_BY_LOT));
  if (table.empty()) return number_setting(settings, common::keys::DEFAULT_PIP_STOP);
  const PipStopEntry* closest = &table.front();
  for (const PipStopEntry& e : table)
    if (std::fabs(e.lots - volume) < std::fabs(closest->lots - volume)) closest = &e;
  return closest->pips;
}

// --- profit protection -----------------------------------------------------------------

std::optional<PositionAction> PositionManager::_update_breakeven(std::int64_t ticket, const OpenPosition& position,
                                                                 double pips, PositionState& state) {
  // Gives at most one stop move per tracking record; after that, trailing and profit lock are what
  // move the stop further.
  if (state.breakeven_triggered) return std::nullopt;
  double trigger = settings_view().get(common::keys::BREAKEVEN_TRIGGER);
  double lock = settings_view().get(common::keys::BREAKEVEN_LOCK);
  if (pips < trigger) return std::nullopt;
  double pip = pip_size(position.symbol);
  bool buy = position.is_buy();
  // Places the stop slightly on the profit side of the entry: with a lock of 2 pips, a buy at
  // 1.1000 gets 1.1002 and a sell gets 1.0998.
  double new_sl = buy ? position.entry + lock * pip : position.entry - lock * pip;
  // Set before the comparison with the current stop, so the rule counts as finished even when no
  // move is sent.
  state.breakeven_triggered = true;
  // A stop already beyond the breakeven price has done the job.
  if (!tightens(buy, position.sl, new_sl)) return std::nullopt;
  logger().info("Position {}: Breakeven locked at {}", ticket, format_fixed(new_sl, 5));
  auto a = PositionAction::modify_sl(new_sl, fmt::format("Breakeven lock ({} pips)", format_fixed(pips, 0)));
  return a;
}

std::optional<PositionAction> PositionManager::_update_trailing_stop(std::int64_t ticket,
                                                                     const OpenPosition& position,
                                                                     double current_price, double pips,
                                                                     PositionState&) {
  // Keeps nothing in the record: the stop is recomputed from the current price on every pass and
  // tightens() makes it a ratchet. With a distance of 15 pips, a buy at 1.1050 gets 1.1035; when
  // the price falls to 1.1040 the new 1.1025 is looser and is dropped.
  double start = settings_view().get(common::keys::TRAILING_START);
  double distance = settings_view().get(common::keys::TRAILING_DISTANCE);
  if (pips < start) return std::nullopt;
  double pip = pip_size(position.symbol);
  bool buy = position.is_buy();
  double new_sl = buy ? current_price - distance * pip : current_price + distance * pip;
  if (!tightens(buy, position.sl, new_sl)) return std::nullopt;
  logger().info("Position {}: Trailing SL to {}", ticket, format_fixed(new_sl, 5));
  auto a = PositionAction::modify_sl(new_sl, fmt::format("Trailing stop ({} pips)", format_fixed(pips, 0)));
  return a;
}

std::optional<PositionAction> PositionManager::_check_profit_lock(std::int64_t ticket, const OpenPosition& position,
                                                                  double entry, double, double pips,
                                                                  PositionState& state) {
  // A take profit of 0 means none is set, and this rule then does not apply.
  if (position.tp == 0) return std::nullopt;
  bool buy = position.is_buy();
  double pip = pip_size(position.symbol);
  // Levels are numbered 1, 2, ... in rising order of their trigger.
  std::vector<ProfitLockLevel> levels = parse_profit_lock_levels(settings_view().get(common::keys::PROFIT_LOCK_LEVELS));
  // The count of reached levels below relies on rising triggers. The stable sort keeps entries
  // with equal triggers in their configured order, and the last of them is the one that takes
  // effect.
  std::stable_sort(levels.begin(), levels.end(),
                   [](const auto& a, const auto& b) { return a.trigger_pips.value < b.trigger_pips.value; });
  int reached = 0;
  // Finds the highest level reached. With triggers at 20, 40 and 60, a profit of 45 pips gives 2;
  // a jump past several levels goes straight to the highest and skips the ones between.
  for (std::size_t i = 0; i < levels.size(); ++i)
    if (pips >= levels[i].trigger_pips.value) reached = static_cast<int>(i) + 1;
  // Levels only climb, so a profit that falls back and rises again does not repeat a lock. The
  // stored number is a rank in the sorted table, not a pip value.
  if (reached == 0 || reached <= state.profit_lock_level) return std::nullopt;
  state.profit_lock_level = reached;
  const ProfitLockLevel& level = levels[reached - 1];
  // The lock is measured from the entry, not from the current price: a buy at 1.1000 with a lock
  // of 10 pips gets its stop at 1.1010. The rank is stored above even if the stop in force is
  // already tighter.
  double new_sl = buy ? entry + level.lock_pips.value * pip : entry - level.lock_pips.value * pip;
  if (!tightens(buy, position.sl, new_sl)) return std::nullopt;
  logger().info("Position {}: Profit locked at {} ({}->{}p)", ticket, format_fixed(new_sl, 5), level.trigger_pips.text,
                level.lock_pips.text);
  auto a = PositionAction::modify_sl(new_sl, fmt::format("Profit lock +{}p -> lock {}p", level.trigger_pips.text, level.lock_pips.text));
  return a;
}

std::optional<PositionManager::PartialVolumes> PositionManager::partial_volumes(const std::string& symbol,
                                                                                double volume,
                                                                                double share_pct) const {
  // Works out how a position can be split under the symbol's volume rules, or gives nothing if it
  // cannot. With a step and minimum of 0.01, 30% of 0.05 lots is 0.015, which rounds down to 0.01
  // and leaves 0.04; half of 0.01 lots rounds down to nothing and is refused.
  SymbolVolume rules = symbol_volume(symbol);
  double close = rules.round_down(volume * share_pct / 100.0);
  // Rounding to eight places removes the binary noise of the subtraction, which could otherwise
  // look like a tiny volume left open.
  double remaining = common::py_round(volume - close, 8);
  constexpr double eps = 1e-9;
  // Nothing to close (a broker that reports no minimum) is no partial close.
  if (close <= eps || close < rules.volume_min - eps) return std::nullopt;
  // What remains must be either nothing, which is a full close, or at least the minimum volume.
  // The small tolerance keeps a volume equal to the minimum from failing through floating point
  // error.
  if (remaining > eps && remaining < rules.volume_min - eps) return std::nullopt;
  return PartialVolumes{close, remaining};
}

std::optional<PositionAction> PositionManager::_check_partial_close(std::int64_t ticket,
                                                                    const OpenPosition& position, double pips,
                                                                    PositionState& state) {
  if (state.partial_triggered) return std::nullopt;
  double trigger = settings_view().get(common::keys::PARTIAL_TRIGGER);
  TableNumber share = number_setting(settings_view(), common::keys::PARTIAL_CLOSE_PCT);
  if (pips < trigger) return std::nullopt;
  auto volumes = partial_volumes(position.symbol, position.volume, share.value);
  if (!volumes) return std::nullopt;
  // Set only once a workable split has been found, so a position too small to split stays
  // eligible.
  state.partial_triggered = true;
  logger().info("Position {}: Close partial {} ({}%) at {} pips", ticket, common::float_repr(volumes->close),
                share.text, format_fixed(pips, 0));
  return PositionAction::partial(volumes->close, fmt::format("Partial close at {} pips", format_fixed(pips, 0)));
}

// --- detectors -------------------------------------------------------------------------

std::optional<PositionAction> PositionManager::check_position_timeout(const OpenPosition& position) {
  // Without an open time the age is unknown, and the position does not time out.
  if (!position.time) return std::nullopt;
  double hours_open = seconds_since(*position.time) / 3600.0;
  // A position exactly at the limit stays open. The limit is the one read at construction, so a
  // changed setting does not alter it.
  if (!(hours_open > position_timeout_hours_.value)) return std::nullopt;
  // The terminal's own profit figure, right in every quote currency.
  double pnl = position.pnl;
  std::string hours = format_fixed(hours_open, 1);
  logger().warn("Position {} open for {}h (max: {}h), auto-closing with PnL: ${}", position.ticket, hours,
                position_timeout_hours_.text, signed_fixed2(pnl));
  return PositionAction::timeout(fmt::format("position_open_{}_hours", hours), pnl);
}

bool PositionManager::detect_peak_reversal(PositionState& state, const OpenPosition&, double current_pips) {
  double threshold = settings_view().get(common::keys::PEAK_REVERSION_THRESHOLD);
  // Each new high moves the peak and clears the reversal mark, which lets the next fall be logged
  // again.
  if (current_pips > state.peak_price_pips) {
    state.peak_price_pips = current_pips;
    state.peak_price_time = clock_now();
    state.price_reversing = false;
    return false;
  }
  // Requiring a positive peak avoids dividing by zero and means that a position which was never in
  // profit cannot report a reversal.
  if (state.peak_price_pips > 0) {
    // The share of the peak that was given back: from 40 pips down to 24 it is 16 / 40 = 0.4.
    // Below the entry it exceeds 1, as with a peak of 0.4 and now -2.4, where it is about 7.
    double retracement = (state.peak_price_pips - current_pips) / state.peak_price_pips;
    state.reversal_pips_down = state.peak_price_pips - current_pips;
    if (retracement >= threshold) {
      // Said once per reversal from a peak, not at every pass that still
      // sees the price below it; a new peak starts the next one.
      if (state.price_reversing) return true;
      // A share of the peak while the position is still in profit; beyond
      // the whole peak a percentage means nothing ("1400% down"): pips.
      // Pips to a tenth, the pips given back worked out from the figures
      // shown, so that the line adds up ("Peak was 0.4p, now -2.4p (2.8p").
      const auto tenth = [](double pips) { return std::round(pips * 10.0) / 10.0 + 0.0; };  // never "-0"
      const auto pips_text = [](double pips) { return format_fixed(pips, std::fmod(pips, 1.0) == 0.0 ? 0 : 1); };
      const double peak_shown = tenth(state.peak_price_pips), now_shown = tenth(current_pips);
      logger().info("Position {}: Peak reversal detected! Peak was {}p, now {}p ({})", state.ticket,
                    pips_text(peak_shown), pips_text(now_shown),
                    retracement <= 1.0 ? format_fixed(retracement * 100, 1) + "% of the peak given back"
                                       : pips_text(tenth(peak_shown - now_shown)) + "p given back, below the entry");
      state.price_reversing = true;
      return true;
    }
  }
  return false;
}

bool PositionManager::detect_momentum_change(PositionState& state, double current_pips) {
  // A last price of 0.0 stands for no reading yet: the pass only sets the baseline and reports no
  // change.
  if (state.last_price == 0.0) {
    state.last_price = current_pips;
    state.momentum_direction = current_pips > 0 ? "up" : (current_pips < 0 ? "down" : "sideways");
    return false;
  }
  // Moves of up to half a pip count as sideways. From 10.0 pips, 10.4 is sideways and 10.6 is up.
  const char* direction = current_pips > state.last_price + 0.5   ? "up"
                          : current_pips < state.last_price - 0.5 ? "down"
                                                                  : "sideways";
  // Changes into and out of "sideways" count too, while leaving "unknown" does not, as there was
  // no direction to change from.
  bool changed = state.momentum_direction != direction && state.momentum_direction != "unknown";
  if (changed) {
    logger().debug("Position {}: Momentum changed from {} to {}", state.ticket, state.momentum_direction, direction);
    ++state.momentum_changes;
  }
  // The baseline follows every pass, so the comparison is from one pass to the next and a slow
  // drift reads as sideways however far it goes in total.
  state.last_price = current_pips;
  state.momentum_direction = direction;
  return changed;
}

// Only reads the record; its answers are as fresh as the momentum and time-in-profit fields
// updated earlier in the same pass.
PriceActionSignals PositionManager::detect_price_action_signals(const PositionState& state,
                                                                double current_pips) const {
  PriceActionSignals s;
  s.high_reversals = state.momentum_changes >= 3;
  // Needs more than ten minutes since the profit threshold was first reached and more than 10 pips
  // now. The caller demands at least 15 pips before it closes on this.
  s.tired_profit = state.time_in_profit && seconds_since(*state.time_in_profit) > 600 && current_pips > 10;
  s.range_bound = state.momentum_direction == "sideways" && current_pips > 15;
  return s;
}

std::optional<PositionAction> PositionManager::manage_smart_partial_closes(std::int64_t ticket,
                                                                           const OpenPosition& position,
                                                                           double current_pips,
                                                                           PositionState& state) {
  // Both lists are created together on first use, so the later access to volumes_closed can rely
  // on this one check.
  if (!state.partial_closes_completed) {
    state.partial_closes_completed.emplace();
    state.volumes_closed.emplace();
  }
  const std::vector<SmartPartialLevel> levels =
      parse_smart_partial_levels(settings_view().get(common::keys::SMART_PARTIAL_LEVELS));
  const SmartPartialLevel* begin = levels.data();
  const SmartPartialLevel* end = begin + levels.size();
  auto& done = *state.partial_closes_completed;
  for (const SmartPartialLevel* level = begin; level != end; ++level) {
    // A level is recognized by its trigger value, not by its place in the table, so reordering the
    // setting does not repeat a level already taken.
    if (std::find(done.begin(), done.end(), level->trigger_pips.value) != done.end()) continue;
    if (!(current_pips >= level->trigger_pips.value)) continue;
    // The share applies to the volume now open, not to the original one: 30% of 1.00 lots closes
    // 0.30, and a later 30% level then takes about 0.21 of the remaining 0.70.
    auto volumes = partial_volumes(position.symbol, position.volume, level->close_pct.value);
    if (!volumes) {
      // Too small to split in whole volume steps; the level stays open.
      if (logger().should_log(spdlog::level::debug))
        logger().debug("Position {}: Smart partial at {}p skipped: {} lots cannot be split by {}%", ticket,
                       level->trigger_pips.text, common::float_repr(position.volume), level->close_pct.text);
      continue;
    }
    done.push_back(level->trigger_pips.value);
    state.volumes_closed->push_back(volumes->close);
    logger().info("Position {}: Smart partial close at {}p - closing {}% ({} lots)", ticket, level->trigger_pips.text,
                  level->close_pct.text, format_fixed(volumes->close, 3));
    // At most one level is taken per pass, in the table's order. If the price jumps past 20 and 40
    // pips at once, the first of the two listed is closed now and the other at a later pass, if
    // the profit still reaches it.
    return PositionAction::partial(
        volumes->close,
        fmt::format("Smart partial at {}p (close {}%)", level->trigger_pips.text, level->close_pct.text),
        volumes->remaining);
  }
  return std::nullopt;
}

VolatilityExitTargets PositionManager::calculate_volatility_adjusted_exits(const std::string& symbol,
                                                                           std::optional<double> atr) const {
  const std::vector<ProfitLockLevel> base =
      parse_profit_lock_levels(settings_view().get(common::keys::PROFIT_LOCK_LEVELS));
  // Without a volatility figure the configured levels are returned unscaled and labeled "normal",
  // whatever mode is set.
  if (!atr) return {"normal", base, 1.0};
  std::string mode = settings_view().get(common::keys::VOLATILITY_MODE);
  double multiplier = 1.0;
  // The calm test comes first, so a volatility figure below 0.003 gives 0.85 even when the mode is
  // "volatile". A figure between 0.003 and 0.008 with neither mode set keeps 1.0.
  if (mode == "calm" || *atr < 0.003)
    multiplier = 0.85;
  else if (mode == "volatile" || *atr > 0.008)
    multiplier = 1.3;
  std::vector<ProfitLockLevel> targets;
  for (const auto& level : base) {
    // Scaled pips are cut to whole numbers, not rounded: 25 x 1.3 = 32.5 becomes 32. The text is
    // rebuilt from the cut value so that messages show the number in use.
    auto trigger = static_cast<long long>(level.trigger_pips.value * multiplier);
    auto lock = static_cast<long long>(level.lock_pips.value * multiplier);
    targets.push_back({{static_cast<double>(trigger), std::to_string(trigger)},
                       {static_cast<double>(lock), std::to_string(lock)}});
  }
  logger().debug("{}: Volatility mode={}, multiplier={}", symbol, mode, format_fixed(multiplier, 2));
  // The mode returned is the configured one even where the volatility figure decided the
  // multiplier, so the multiplier tells what was applied.
  return {mode, std::move(targets), multiplier};
}

}  // namespace corvantis::trading

/*
 * Carries position updates to the decision engine and its verdicts to a closer supplied by the
 * caller. `process_position_update` turns a position and two JSON mappings into a tick, asks the
 * engine and stores the decision; `execute_decision` then acts on a decision, and an EXIT is
 * reported back to the engine only once the closer has succeeded. Positions, decisions and closure
 * records live in bounded lists behind one mutex. Malformed input surfaces as an exception, while
 * an exception thrown during closing is logged and turned into false.
 */
#include "app/trading/position_intelligence/integration_bridge.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "app/common/logging.h"
#include "app/common/pytext.h"

namespace corvantis::trading::position_intelligence {

namespace {

const char* kLogger = "app.trading.position_intelligence.integration_bridge";

std::shared_ptr<spdlog::logger> logger() { return common::get_logger(kLogger); }

// Only an absent key gives an empty list; a null or a value that is not a list of numbers makes
// the JSON library throw.
std::vector<double> numbers(const nlohmann::json& j, const char* key) {
  if (!j.contains(key)) return {};
  return j.at(key).get<std::vector<double>>();
}

// An absent timeframe becomes an empty series, but one that is present as null is refused, unlike
// a null for the whole `ohlc_data`.
OhlcSeries series_from_json(const nlohmann::json& j, const char* timeframe) {
  if (!j.contains(timeframe)) return {};
  const auto& s = j.at(timeframe);
  if (!s.is_object()) throw std::invalid_argument(fmt::format("ohlc_data['{}'] must be a mapping", timeframe));
  return OhlcSeries{numbers(s, "closes"), numbers(s, "highs"), numbers(s, "lows")};
}

// The default covers absence only: null or text under the key throws. Number types are converted,
// so a fractional value read as an int loses its fraction.
template <typename T>
T value_or(const nlohmann::json& j, const char* key, T def) {
  return j.contains(key) ? j.at(key).get<T>() : def;
}

bool flag_or_false(const nlohmann::json& j, const char* key) { return j.contains(key) && common::truthy(j.at(key)); }

// A ticket text as a whole number, as int() reads it: blanks around an
// optionally signed run of digits.
std::int64_t parse_ticket(const std::string& text) {
  std::size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  std::string core = text.substr(b, e - b);
  std::size_t digits_from = (!core.empty() && (core[0] == '+' || core[0] == '-')) ? 1 : 0;
  // The size test rejects an empty text and a lone sign, which `all_of` would accept because it is
  // true for an empty range. " +42 " passes as 42, while "4 2" fails on the inner blank.
  bool ok = core.size() > digits_from &&
            std::all_of(core.begin() + static_cast<std::ptrdiff_t>(digits_from), core.end(),
                        [](unsigned char c) { return std::isdigit(c); });
  if (ok) {
    try {
      // A run of digits too long for the type throws `out_of_range`; the empty handler lets it
      // fall through to the error below, so callers meet one exception type for each bad ticket.
      return std::stoll(core);
    } catch (const std::out_of_range&) {
    }
  }
  throw std::invalid_argument(fmt::format("invalid literal for int() with base 10: {}", common::py_repr(text)));
}

}  // namespace

OhlcData ohlc_from_json(const nlohmann::json& j) {
  if (j.is_null()) return {};
  if (!j.is_object()) throw std::invalid_argument("ohlc_data must be a mapping");
  return OhlcData{series_from_json(j, "1m"), series_from_json(j, "15m"), series_from_json(j, "1h"),
                  series_from_json(j, "4h")};
}

PICMarketData market_keywords(const nlohmann::json& market, const nlohmann::json& account,
                              double default_total_margin) {
  // Gives the two references an object to bind to when the input is null, so the lookups below
  // need no null case. It is static so that the references never point at a temporary.
  static const nlohmann::json kEmpty = nlohmann::json::object();
  const nlohmann::json& md = market.is_null() ? kEmpty : market;
  const nlohmann::json& acc = account.is_null() ? kEmpty : account;
  // `contains` answers false on anything but an object, so without these checks an array would
  // pass as a mapping with each field at its default.
  if (!md.is_object()) throw std::invalid_argument("market_data must be a mapping");
  if (!acc.is_object()) throw std::invalid_argument("account_state must be a mapping");
  PICMarketData m;
  m.ohlc_data = md.contains("ohlc_data") ? ohlc_from_json(md.at("ohlc_data")) : OhlcData{};
  m.closes = numbers(md, "closes");
  m.highs = numbers(md, "highs");
  m.lows = numbers(md, "lows");
  // Null counts as absent here, whereas null in the number fields below throws.
  if (md.contains("atr") && !md.at("atr").is_null()) m.atr = md.at("atr").get<double>();
  // Notes whether at least one of these keys was sent, whatever its value. Once the defaults are
  // filled in, a sent RSI of 50.0 could no longer be told from a missing one.
  for (const char* key : {"rsi_1m", "rsi_15m", "rsi_1h", "rsi_4h", "close_above_sma_20", "close_above_sma_50",
                          "close_above_ema_200", "recent_avg_pnl_pips", "win_rate_recent", "consecutive_losses"})
    m.technical_inputs = m.technical_inputs || md.contains(key);
  m.rsi_1m = value_or(md, "rsi_1m", 50.0);
  m.rsi_15m = value_or(md, "rsi_15m", 50.0);
  m.rsi_1h = value_or(md, "rsi_1h", 50.0);
  m.rsi_4h = value_or(md, "rsi_4h", 50.0);
  m.close_above_sma_20 = flag_or_false(md, "close_above_sma_20");
  m.close_above_sma_50 = flag_or_false(md, "close_above_sma_50");
  m.close_above_ema_200 = flag_or_false(md, "close_above_ema_200");
  m.margin_locked = value_or(md, "margin_for_position", 0.0);
  // The account's margin comes from the account mapping, while the margin of the single position
  // comes from the market mapping under "margin_for_position".
  m.total_margin = value_or(acc, "margin", default_total_margin);
  m.recent_avg_pnl_pips = value_or(md, "recent_avg_pnl_pips", 0.0);
  m.win_rate_recent = value_or(md, "win_rate_recent", 0.5);
  m.consecutive_losses = value_or(md, "consecutive_losses", 0);
  return m;
}

// A null engine selects the shared one. Only a raw pointer is kept, so an engine passed in must
// outlive the bridge.
CorvantisIntegrationBridge::CorvantisIntegrationBridge(PositionIntelligenceCrawler* pic_engine)
    : pic_engine_(pic_engine ? pic_engine : &get_pic_engine()), active_since_(common::now()) {
  logger()->info("Corvantis Integration Bridge initialized");
}

PICDecision CorvantisIntegrationBridge::process_position_update(const CorvantisPosition& position,
                                                                const nlohmann::json& account_state,
                                                                const nlohmann::json& market_data) {
  // Held through the engine call to the end, so updates run one at a time and each decision is
  // stored before the next update begins.
  std::lock_guard lock(mutex_);
  auto known = std::find_if(corvantis_positions_.begin(), corvantis_positions_.end(),
                            [&](const auto& p) { return p.first == position.ticket; });
  if (known != corvantis_positions_.end()) {
    known->second = position;
  } else {
    // An update in place keeps its slot, so a full list drops the ticket that was added first,
    // even if it was updated a moment ago.
    if (corvantis_positions_.size() >= kMaxTrackedTickets) corvantis_positions_.erase(corvantis_positions_.begin());
    corvantis_positions_.emplace_back(position.ticket, position);
  }
  ++positions_processed_;

  PicTickInput tick;
  tick.ticket_id = std::to_string(position.ticket);
  tick.symbol = position.symbol;
  // Anything but an exact "BUY" goes to the engine as "SELL".
  tick.direction = position.type == "BUY" ? "BUY" : "SELL";
  tick.current_price = position.current_price;
  tick.entry_price = position.open_price;
  tick.entry_time = position.open_time;
  tick.position_size = position.volume;
  tick.timestamp = common::now();
  tick.account_state = PICAccountState::from_json(account_state);
  tick.market = market_keywords(market_data, account_state, 0.0);
  PICTickDecision verdict = pic_engine_->process_tick(tick);

  // Action, reason and recovery probability come from the engine; the 0.8 and the empty optional
  // are the same for each decision.
  PICDecision decision{tick.ticket_id, verdict.action, verdict.reason, 0.8, std::nullopt, verdict.recovery_prob};
  // Keeps one decision per ticket, the latest, with the same rule for a full list as for
  // positions.
  auto stored = std::find_if(pic_decisions_.begin(), pic_decisions_.end(),
                             [&](const auto& d) { return d.first == decision.ticket_id; });
  if (stored != pic_decisions_.end()) {
    stored->second = decision;
  } else {
    if (pic_decisions_.size() >= kMaxTrackedTickets) pic_decisions_.erase(pic_decisions_.begin());
    pic_decisions_.emplace_back(decision.ticket_id, decision);
  }
  ++decisions_generated_;
  // Counts verdicts as they are issued, independently of what `execute_decision` later does with
  // them; a ticket that gets EXIT on two updates counts twice.
  if (decision.action == "EXIT") ++exits_executed_;
  else if (decision.action == "RECOVERY") ++recoveries_initiated_;

  std::string pnl = common::format_fixed(position.pnl, 2);
  // Gives gains an explicit sign, so that they stand out from losses in the log.
  if (pnl[0] != '-') pnl.insert(0, "+");
  logger()->debug("[BRIDGE] {} [{}]: {} ({} pnl) - {}", position.symbol, position.ticket, decision.action, pnl,
                  decision.reason);
  return decision;
}

bool CorvantisIntegrationBridge::execute_decision(const PICDecision& decision, const PositionCloser& closer) {
  // Parsed before the action is looked at, so an unreadable ticket throws even for actions that
  // send nothing.
  std::int64_t ticket = parse_ticket(decision.ticket_id);
  if (decision.action == "EXIT") {
    bool success = _close_position(ticket, closer, decision.reason);
    if (success) {
      // Comes after the closer's success, so a refused or failed close is not reported to the
      // engine.
      pic_engine_->close_position(decision.ticket_id);
      logger()->info("[EXECUTED] {}: EXIT - {}", ticket, decision.reason);
    }
    return success;
  }
  if (decision.action == "RECOVERY") {
    logger()->info("[RECOVERY] {}: Allowing recovery attempt (prob: {})", ticket,
                   common::format_percent(decision.recovery_probability, 0));
    return true;
  }
  // Actions other than EXIT need no order, so they count as carried out.
  return true;
}

bool CorvantisIntegrationBridge::_close_position(std::int64_t ticket_id, const PositionCloser& closer,
                                                 const std::string& reason) {
  try {
    logger()->info("Closing ticket {}: {}", ticket_id, reason);
    if (!closer) {
      logger()->warn("[NOT EXECUTED] {}: no position closer was given; nothing was sent", ticket_id);
      return false;
    }
    // Called without holding `mutex_`, so a slow closer does not block updates or the getters.
    if (!closer(ticket_id, reason)) {
      logger()->warn("[NOT EXECUTED] {}: the close was not done", ticket_id);
      return false;
    }
    std::lock_guard lock(mutex_);
    // Drops the oldest record when full, so the number of closures reported in the stats stops
    // growing at `kMaxClosureRecords`.
    if (closed_positions_.size() >= kMaxClosureRecords) closed_positions_.erase(closed_positions_.begin());
    closed_positions_.push_back({ticket_id, common::now(), reason});
    return true;
  } catch (const std::exception& e) {
    logger()->error("Failed to close {}: {}", ticket_id, e.what());
    return false;
  }
}

// A null `action` means no filter. The result is a copy, which callers can use after the lock is
// released.
std::vector<PICDecision> CorvantisIntegrationBridge::decisions_with(const char* action) const {
  std::lock_guard lock(mutex_);
  std::vector<PICDecision> out;
  for (const auto& [id, d] : pic_decisions_)
    if (!action || d.action == action) out.push_back(d);
  return out;
}

std::vector<PICDecision> CorvantisIntegrationBridge::get_active_decisions() const { return decisions_with(nullptr); }
std::vector<PICDecision> CorvantisIntegrationBridge::get_pending_exits() const { return decisions_with("EXIT"); }
std::vector<PICDecision> CorvantisIntegrationBridge::get_recovery_positions() const {
  return decisions_with("RECOVERY");
}

BridgeStats CorvantisIntegrationBridge::get_bridge_stats() const {
  BridgeStats s;
  // These two getters lock `mutex_` themselves, so they run before this function takes it. Their
  // counts may therefore be slightly older than the figures read below.
  s.pending_exits = get_pending_exits().size();
  s.in_recovery = get_recovery_positions().size();
  std::lock_guard lock(mutex_);
  double seconds = std::chrono::duration<double>(common::now() - active_since_).count();
  s.uptime_minutes = common::py_round(seconds / 60, 2);
  // The counters are totals since construction, whereas the two sizes below describe what the
  // lists hold now.
  s.positions_processed = positions_processed_;
  s.decisions_generated = decisions_generated_;
  s.exits_executed = exits_executed_;
  s.recoveries_initiated = recoveries_initiated_;
  s.active_positions = corvantis_positions_.size();
  s.closed_positions = closed_positions_.size();
  return s;
}

std::vector<BridgeClosureRecord> CorvantisIntegrationBridge::closed_positions() const {
  std::lock_guard lock(mutex_);
  return closed_positions_;
}

CorvantisIntegrationBridge& get_integration_bridge(PositionIntelligenceCrawler* pic_engine) {
  static std::mutex mutex;
  static std::unique_ptr<CorvantisIntegrationBridge> bridge;
  std::lock_guard lock(mutex);
  // The engine argument matters only in the call that creates the bridge; later calls get the
  // existing one whatever they pass. The lock keeps two first callers from each creating one.
  if (!bridge) bridge = std::make_unique<CorvantisIntegrationBridge>(pic_engine);
  return *bridge;
}

}  // namespace corvantis::trading::position_intelligence

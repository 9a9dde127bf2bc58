/*
 * Combines a position manager's decision for one open position with the PIC engine's verdict, and
 * keeps the manager's decision when the engine is missing, switched off or fails.
 * enhance_position_management has _get_pic_decision build a tick and ask the engine, passes the
 * verdict to _merge_decisions, and gives the result to _log_decision if logging is on. One mutex
 * guards the last verdict, the two counters and the history; the engine call and the audit file
 * write run outside it. The methods that touch this state take the lock themselves, so none of
 * them may be called with it held. Configuration and engine pointer are set in the constructor and
 * only read afterwards.
 */
#include "app/trading/standalone/pic_corvantis_adapter.h"

#include <cmath>

#include <fmt/format.h>

#include "app/common/logging.h"
#include "app/common/pytext.h"
#include "app/trading/position_intelligence/json_lines.h"

namespace corvantis::trading::standalone {

namespace pi = position_intelligence;
using nlohmann::ordered_json;

namespace {

const char* kLogger = "app.trading.pic_corvantis_adapter";

std::shared_ptr<spdlog::logger> logger() { return common::get_logger(kLogger); }

// A missing key, a value that is not a mapping and a falsy entry all count as not set, so callers
// need no checks of their own.
bool is_set(const ordered_json& mapping, const char* key) {
  return mapping.is_object() && mapping.contains(key) && common::truthy(mapping.at(key));
}

std::string ticket_text(const ordered_json& position, const char* absent) {
  if (!position.contains("ticket")) return absent;
  return common::py_str(position.at("ticket"));
}

}  // namespace

PICCorvantisAdapter::PICCorvantisAdapter(std::optional<PICIntegrationConfig> config, EngineSource engine_source)
    : config_(config.value_or(PICIntegrationConfig{})) {
  // Must run before the weight is used or logged. A config that changes only pic_decision_weight,
  // say to 0.3, goes back to pic_weight's 0.7 here.
  config_.sync_weights();
  try {
    pic_engine_ = engine_source ? engine_source() : &pi::get_pic_engine();
    // A source that returns null takes the same path as one that throws. The adapter keeps a plain
    // pointer and never deletes the engine, so the engine must outlive it.
    if (!pic_engine_) throw PicPackageUnavailable("no PIC engine");
    integration_bridge_ = &pi::get_integration_bridge(pic_engine_);
    // Set only once both engine and bridge are there. Any exception other than
    // PicPackageUnavailable leaves the constructor.
    pic_available_ = true;
    logger()->info("✅ PIC Engine integration available");
  } catch (const PicPackageUnavailable& e) {
    logger()->warn("⚠️ PIC not available: {}. Using PositionManager only.", e.what());
    pic_engine_ = nullptr;
    pic_available_ = false;
  }
  logger()->info("PIC-Corvantis Adapter initialized\n  - PIC Available: {}\n  - Decisions Enabled: {}\n  - PIC Weight: {}%",
                 common::py_bool(pic_available_), common::py_bool(config_.enable_pic_decisions),
                 common::format_fixed(config_.pic_decision_weight * 100, 0));
}

ordered_json PICCorvantisAdapter::enhance_position_management(const OpenPosition& position, double current_price,
                                                              const PositionManagerDecision& pm_decision,
                                                              const ordered_json& account_state,
                                                              const ordered_json& market_data) {
  return enhance_position_management(position.to_json(), current_price, pm_decision.to_json(), account_state,
                                     market_data);
}

ordered_json PICCorvantisAdapter::enhance_position_management(const ordered_json& position, double current_price,
                                                              const ordered_json& pm_decision,
                                                              const ordered_json& account_state,
                                                              const ordered_json& market_data) {
  // Stands outside the try block, so a position of the wrong shape reaches the caller as an
  // exception, while later failures return the manager's decision.
  if (!position.is_object()) throw std::invalid_argument("position must be a mapping");
  std::string ticket = ticket_text(position, "unknown");
  // Returns the decision untouched, without even a "pic_available" key.
  if (!pic_available_ || !config_.enable_pic_analysis) return pm_decision;
  try {
    // An engine failure does not throw here but comes back as "pic_available" false. The merge
    // then still runs, and the decision is still logged, with "N/A" as the PIC action.
    ordered_json recommendation = _get_pic_decision(position, current_price, account_state, market_data);
    ordered_json merged = _merge_decisions(pm_decision, recommendation, position);
    if (config_.log_all_decisions) _log_decision(ticket, pm_decision, recommendation, merged);
    return merged;
  } catch (const std::exception& e) {
    logger()->error("Error in PIC enhancement for {}: {}. Falling back to PositionManager decision.", ticket,
                    e.what());
    return pm_decision;
  }
}

ordered_json PICCorvantisAdapter::_get_pic_decision(const ordered_json& position, double current_price,
                                                    const ordered_json& account_state,
                                                    const ordered_json& market_data) {
  if (!pic_engine_) return ordered_json{{"pic_available", false}};
  try {
    std::string direction = "BUY";
    if (position.contains("type")) {
      // Text is passed on as it stands. A number other than 0 or 1 makes get<std::string> throw,
      // and the catch below reports PIC as unavailable for this call.
      const auto& type = position.at("type");
      if (type.is_number() && type.get<double>() == 0) direction = "BUY";
      else if (type.is_number() && type.get<double>() == 1) direction = "SELL";
      else direction = type.get<std::string>();
    }
    pi::PicTickInput tick;
    tick.ticket_id = ticket_text(position, "None");
    // The defaults apply only to absent keys; a key that holds the wrong type throws and ends in
    // the catch below.
    tick.symbol = position.value("symbol", std::string());
    tick.direction = direction;
    tick.current_price = current_price;
    tick.entry_price = position.value("entry", 0.0);
    // A position without a time passes a null, which _parse_time turns into the current time.
    tick.entry_time = _parse_time(position.contains("time") ? position.at("time") : ordered_json());
    tick.position_size = position.value("volume", 0.1);
    tick.timestamp = common::now();
    // The account's figures under the engine's names; the terminal's names
    // ("profit", "margin", "margin_free") count where the engine's are absent.
    tick.account_state = pi::PICAccountState::from_json(account_state);
    tick.market = pi::market_keywords(market_data, account_state, 1000.0);
    pi::PICTickDecision verdict = pic_engine_->process_tick(tick);
    ordered_json details = verdict.to_json();
    {
      // Locked only for the assignment, after the engine has answered, so a slow tick does not
      // hold up readers of the statistics.
      std::lock_guard lock(mutex_);
      last_pic_decision_ = details;
    }
    // The confidence is a constant, not a figure from the verdict; the merge uses it only in its
    // log line.
    return ordered_json{{"pic_available", true},
                        {"pic_action", verdict.action},
                        {"pic_reason", verdict.reason},
                        {"pic_confidence", 0.8},
                        {"pic_details", details}};
  } catch (const std::exception& e) {
    logger()->warn("PIC decision failed: {}", e.what());
    return ordered_json{{"pic_available", false}, {"pic_error", e.what()}};
  }
}

std::string PICCorvantisAdapter::_extract_pm_action(const ordered_json& pm) {
  // Closing outranks changing: a decision with both "should_close" and "changes" counts as EXIT.
  if (is_set(pm, "should_close")) return "EXIT";
  if (is_set(pm, "changes")) return "MODIFY";
  return "HOLD";
}

ordered_json PICCorvantisAdapter::_merge_decisions(const ordered_json& pm, const ordered_json& pic,
                                                   const ordered_json& /*position*/) {
  if (!pm.is_object()) throw std::invalid_argument("the position manager's decision must be a mapping");
  // Starts from a full copy, so each key of the manager's decision that is not overwritten below
  // reaches the caller unchanged.
  ordered_json merged = pm;
  if (!is_set(pic, "pic_available")) {
    merged["pic_available"] = false;
    return merged;
  }
  std::string pm_action = _extract_pm_action(pm);
  ordered_json pic_action = pic.contains("pic_action") ? pic.at("pic_action") : ordered_json("HOLD");
  std::string pic_action_text = common::py_str(pic_action);
  std::string pm_reason = pm.contains("reason") ? common::py_str(pm.at("reason")) : std::string();

  // Both gates come before the comparison and return early, so a gated decision changes neither
  // counter and the engine cannot override it. If both are set, the circuit breaker's reason is
  // the one given.
  if (config_.respect_pm_circuit_breaker && is_set(pm, "circuit_broken")) {
    logger()->warn("PM circuit breaker triggered - respecting over PIC. (PM: {}, PIC: {})", pm_action,
                   pic_action_text);
    merged["pic_influenced"] = false;
    merged["reason"] = "PM circuit breaker active. " + pm_reason;
    return merged;
  }
  if (config_.respect_maturation_gate && is_set(pm, "blocked_by_maturation")) {
    logger()->info("PM maturation gate active - position too young. (PM: {}, PIC: {})", pm_action, pic_action_text);
    merged["pic_influenced"] = false;
    merged["reason"] = "Maturation gate active. " + pm_reason;
    return merged;
  }

  // Held to the end of the function, because each path below changes one of the counters.
  std::lock_guard lock(mutex_);
  std::string pic_reason_text = pic.contains("pic_reason") ? common::py_str(pic.at("pic_reason")) : "None";
  // Compares JSON values, so only the exact same text agrees; a PIC action that is not a string
  // counts as a disagreement.
  if (pic_action == ordered_json(pm_action)) {
    ++agreement_count_;
    merged["pic_influenced"] = true;
    merged["agreement"] = true;
    merged["confidence_boost"] = 0.1;
    double confidence = pic.contains("pic_confidence") ? pic.at("pic_confidence").get<double>() : 0.7;
    logger()->info("[AGREEMENT] PM & PIC both recommend {} (confidence: {})", pm_action,
                   common::format_percent(confidence, 0));
  } else if (config_.require_both_confirmation) {
    ++disagreement_count_;
    merged["pic_influenced"] = false;
    merged["agreement"] = false;
    logger()->info(
        "[DISAGREEMENT] PM recommends {}, PIC recommends {}. Requiring both confirmation - holding position.",
        pm_action, pic_action_text);
    merged["action"] = "HOLD";
  } else {
    // The weight is a switch, not a blend, and exactly 0.5 does not override. At 0.7, a manager's
    // HOLD and a PIC EXIT give EXIT; a manager's EXIT and a PIC HOLD leave the manager's decision
    // as it was.
    if (config_.pic_decision_weight > 0.5) {
      if (pic_action == ordered_json("EXIT")) {
        merged["action"] = "EXIT";
        merged["pic_influenced"] = true;
        merged["reason"] = pic.contains("pic_reason") ? pic.at("pic_reason") : ordered_json("PIC: " + pic_action_text);
        logger()->warn("[PIC OVERRIDE] PIC recommends exit (reason: {}), PM suggested {}. Exiting.", pic_reason_text,
                       pm_action);
      }
    } else {
      // At the lower weight the verdict is only attached for information and the action stays the
      // manager's.
      merged["pic_influenced"] = true;
      merged["pic_analysis"] = pic;
      if (pic_action == ordered_json("EXIT"))
        logger()->info("[PIC WARNING] PIC flagged exit ({}), but PM says {} - monitoring.", pic_reason_text,
                       pm_action);
    }
    ++disagreement_count_;
  }
  merged["pic_available"] = true;
  merged["pic_decision"] = pic;
  return merged;
}

common::TimePoint PICCorvantisAdapter::_parse_time(const ordered_json& v) {
  if (v.is_string()) {
    std::string text = v.get<std::string>();
    // Rewrites each "Z" as an offset, so "10:00:00Z" becomes "10:00:00+00:00". The search goes on
    // 6 characters later, past the text just inserted.
    for (std::size_t i = text.find('Z'); i != std::string::npos; i = text.find('Z', i + 6)) text.replace(i, 1, "+00:00");
    if (auto parsed = common::parse_iso(text, common::ZonelessAs::Utc)) return parsed->time;
    return common::now();
  }
  if (v.is_number()) {
    double seconds = v.get<double>();
    // The lower bound is included, the upper one is not, and NaN or an infinity fails as well.
    // Unlike unreadable text, such a number throws, which _get_pic_decision reports as PIC being
    // unavailable.
    if (std::isfinite(seconds) && seconds >= -62135596800.0 && seconds < 253402300800.0)
      return common::from_seconds(seconds);
    throw std::out_of_range(fmt::format("timestamp out of range: {}", common::py_str(v)));
  }
  return common::now();
}

void PICCorvantisAdapter::_log_decision(const std::string& ticket_id, const ordered_json& pm,
                                        const ordered_json& pic, const ordered_json& merged) {
  // Taken once, so that the record's timestamp and the daily file it goes into agree even around
  // midnight.
  common::TimePoint now = common::now();
  // The merge writes "action" only when it overrides or holds. Otherwise the final action is
  // derived from the merged keys, so an agreed exit shows as EXIT through "should_close".
  ordered_json record{
      {"timestamp", common::iso_naive_utc(now)},
      {"ticket_id", ticket_id},
      {"pm_action", _extract_pm_action(pm)},
      {"pic_action", pic.contains("pic_action") ? pic.at("pic_action") : ordered_json("N/A")},
      {"final_action", merged.contains("action") ? merged.at("action") : ordered_json(_extract_pm_action(merged))},
      {"pic_reason", pic.contains("pic_reason") ? pic.at("pic_reason") : ordered_json("")},
      {"pm_reason", pm.contains("reason") ? pm.at("reason") : ordered_json("")}};
  {
    std::lock_guard lock(mutex_);
    decision_history_.push_back(record);
    // One record is added per call, so dropping one from the front is enough to keep the limit;
    // the oldest goes first.
    if (decision_history_.size() > kMaxDecisionHistory) decision_history_.pop_front();
  }
  // The history in memory is kept even when the audit file is switched off.
  if (!config_.save_decision_audit_trail) return;
  try {
    auto folder = pi::log_folder(config_.audit_trail_path);
    pi::append_line(pi::daily_file(folder, "pic_decisions.jsonl", now), pi::json_line(record));
  } catch (const std::exception& e) {
    // The error stops here. If it went further, enhance_position_management would discard the
    // finished merge and return the manager's decision.
    logger()->error("Failed to save audit trail: {}", e.what());
  }
}

ordered_json PICCorvantisAdapter::get_integration_stats() const {
  std::lock_guard lock(mutex_);
  // Counts compared decisions only; gated ones and those without a PIC verdict are not in it.
  std::size_t total = agreement_count_ + disagreement_count_;
  // 3 agreements and 1 disagreement give "75.0%". With nothing compared yet the text is "N/A",
  // which avoids dividing by zero.
  std::string rate = total == 0 ? "N/A"
                                : common::format_fixed(static_cast<double>(agreement_count_) /
                                                           static_cast<double>(total) * 100,
                                                       1) + "%";
  return ordered_json{{"pic_available", pic_available_},
                      {"total_decisions", total},
                      {"agreements", agreement_count_},
                      {"disagreements", disagreement_count_},
                      {"agreement_rate", rate},
                      {"last_pic_decision", last_pic_decision_ ? *last_pic_decision_ : ordered_json()},
                      {"decision_history_length", decision_history_.size()}};
}

std::deque<ordered_json> PICCorvantisAdapter::decision_history() const {
  std::lock_guard lock(mutex_);
  // The copy is made before the lock is released, so the caller can walk through it while new
  // decisions come in.
  return decision_history_;
}

std::shared_ptr<PICCorvantisAdapter> get_pic_corvantis_adapter(std::optional<PICIntegrationConfig> config) {
  static std::mutex mutex;
  static std::shared_ptr<PICCorvantisAdapter> adapter;
  std::lock_guard lock(mutex);
  // The lock makes sure that two first calls at once create only one adapter. If the constructor
  // throws, the pointer stays empty and the next call tries again.
  if (!adapter) adapter = std::make_shared<PICCorvantisAdapter>(std::move(config));
  return adapter;
}

}  // namespace corvantis::trading::standalone

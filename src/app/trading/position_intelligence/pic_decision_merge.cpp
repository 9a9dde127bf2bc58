// How the adapter merges the position manager's decision with the PIC verdict.
#include <fmt/format.h>

#include "app/common/logging.h"
#include "app/common/pytext.h"
#include "app/trading/position_intelligence/pic_corvantis_adapter.h"

namespace corvantis::trading::position_intelligence {

namespace {

const char* kLogger = "app.trading.position_intelligence.pic_corvantis_adapter";

}  // namespace

// Either close signal is enough and both go before changes: should_close true with the action HOLD
// still gives EXIT. An absent should_close counts as false.
std::string PICCorvantisAdapter::_extract_pm_action(const PmDecision& pm) {
  if (pm.should_close.value_or(false) || pm.action == std::optional<std::string>("EXIT")) return "EXIT";
  // The changes are not looked into: a close among them still reads MODIFY.
  if (!pm.decision.changes.empty()) return "MODIFY";
  return "HOLD";
}

// A constraint holds only when its config switch is on and the PM's flag is present and true; an
// absent flag counts as not blocked.
bool PICCorvantisAdapter::_check_hard_constraints(const PmDecision& pm) const {
  if (config_.respect_pm_circuit_breaker && pm.circuit_broken.value_or(false)) return true;
  if (config_.respect_maturation_gate && pm.blocked_by_maturation.value_or(false)) return true;
  return false;
}

MergedDecision PICCorvantisAdapter::_merge_decisions(const PmDecision& pm, const PICRecommendation& pic,
                                                     const OpenPosition& /*position*/) {
  std::string pm_action = _extract_pm_action(pm);
  std::optional<std::string> pic_action;
  // No value means PIC gave no verdict, while an available PIC without an action counts as HOLD.
  // The difference matters below: HOLD can agree with a PM that holds, no value agrees with
  // nothing.
  if (pic.pic_available) pic_action = pic.pic_action.value_or("HOLD");

  // Tested before the mode is looked at, so an active constraint passes the PM decision through
  // whatever the mode. This path returns without the timestamp and version that are set at the
  // end.
  if (_check_hard_constraints(pm)) {
    common::get_logger(kLogger)->debug("Hard constraint active (CB/MG) - using PM decision");
    ++stats_.pm_constraint_blocks;
    MergedDecision m{pm};
    m.pic_influenced = false;
    m.constraint_blocked = true;
    return m;
  }

  MergedDecision m;
  switch (config_.integration_mode) {
    case IntegrationMode::PM_PRIMARY:
      m.entries = pm;
      m.pic_influenced = false;
      break;
    case IntegrationMode::BOTH_MUST_AGREE:
      m = _merge_both_must_agree(pm, pm_action, pic_action);
      break;
    case IntegrationMode::PIC_ENHANCED:
    case IntegrationMode::PIC_FALLBACK:
      m = _merge_pic_enhanced(pm, pic, pm_action, pic_action);
      break;
  }
  m.merge_timestamp = common::iso_naive_utc(common::now());
  m.merger_version = "1.0";
  return m;
}

MergedDecision PICCorvantisAdapter::_merge_pic_enhanced(const PmDecision& pm, const PICRecommendation& pic,
                                                        const std::string& pm_action,
                                                        const std::optional<std::string>& pic_action) {
  MergedDecision m{pm};
  double confidence = pic.pic_confidence;
  // A confidence equal to the minimum still counts. Below it the PM decision stays as it came, and
  // neither final_action nor merge_mode is filled in.
  if (!pic.pic_available || confidence < config_.min_pic_confidence) {
    m.pic_influenced = false;
    m.reason_for_pm = "PIC not available or low confidence";
    return m;
  }
  bool agreement = pic_action && *pic_action == pm_action;
  std::string final_action;
  std::string reason;
  if (agreement) {
    final_action = pm_action;
    reason = fmt::format("Both PM and PIC agree on {}", pm_action);
  } else {
    // The recommendation's own weight goes before the configured one. The weight is a switch and
    // not a blend: at 0.5 PIC's action is taken, at 0.49 the PM's stays.
    double weight = pic.pic_decision_weight.value_or(config_.pic_decision_weight);
    if (weight >= 0.5) {
      final_action = (pic_action && !pic_action->empty()) ? *pic_action : pm_action;
      reason = fmt::format("PIC overrides PM: {} (confidence: {})", pic_action.value_or(common::py_none()),
                           common::format_fixed(confidence, 2));
      ++stats_.pic_overrides;
    } else {
      final_action = pm_action;
      reason = fmt::format("PM takes precedence: {}", pm_action);
    }
  }
  m.entries.action = final_action;
  m.final_action = final_action;
  m.pic_influenced = true;
  m.agreement = agreement;
  m.pm_action = pm_action;
  m.pic_action = pic_action;
  m.pic_confidence = confidence;
  m.merge_reason = reason;
  m.merge_mode = "pic_enhanced";
  return m;
}

// PIC's confidence plays no part in this mode. A PIC without a verdict counts as disagreement, so
// a PM EXIT with no PIC action beside it becomes HOLD.
MergedDecision PICCorvantisAdapter::_merge_both_must_agree(const PmDecision& pm, const std::string& pm_action,
                                                           const std::optional<std::string>& pic_action) {
  MergedDecision m{pm};
  m.merge_mode = "both_must_agree";
  if (pic_action && *pic_action == pm_action) {
    m.entries.action = pm_action;
    m.pic_influenced = true;
    m.agreement = true;
    m.merge_reason = fmt::format("Both agree on {}", pm_action);
  } else {
    m.entries.action = "HOLD";
    // Cleared together with the action, because _extract_pm_action reads should_close first: left
    // true, this HOLD would still read as EXIT.
    m.entries.should_close = false;
    m.pic_influenced = false;
    m.agreement = false;
    m.merge_reason = fmt::format("Disagreement (PM: {}, PIC: {}) - holding", pm_action,
                                 pic_action.value_or(common::py_none()));
  }
  return m;
}

}  // namespace corvantis::trading::position_intelligence

/*
 * Blocks trading after a run of failed trades. Each result lengthens its own run and zeroes the
 * other, so only unbroken runs reach a threshold. A trip ends through enough recorded successes or
 * through can_trade once the wait is over; no timer runs, so an expired trip stays until one of
 * these calls. The state has no lock, so calls must not overlap.
 */
#include "app/trading/risk/circuit_breaker.h"

#include <algorithm>

#include "app/common/logging.h"
#include "app/common/setting_keys.h"
#include "app/common/pytext.h"

namespace corvantis::trading {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = common::get_logger("app.trading.circuit_breaker");
  return log;
}

// A threshold as held in the settings (30 prints "30", 30.0 prints "30.0").
template <class T>
nlohmann::json read_number(const common::Settings& settings, const common::SettingKey<T>& key) {
  nlohmann::json v = settings.held(key);
  if (!v.is_number()) common::detail::throw_type_error(key.name(), v, "a number");
  return v;
}

}  // namespace

common::OrderedJson FailureBreakerStatus::to_json() const {
  common::OrderedJson j = common::OrderedJson::object();
  j["is_broken"] = is_broken;
  j["failure_count"] = failure_count;
  j["success_count"] = success_count;
  j["broken_since"] = broken_since ? common::OrderedJson(common::iso_naive_utc(*broken_since)) : nullptr;
  // Left out altogether, not null, when there is no countdown.
  if (minutes_until_auto_recovery) j["minutes_until_auto_recovery"] = *minutes_until_auto_recovery;
  return j;
}

CircuitBreaker::CircuitBreaker(common::EngineSettings settings) : settings_(std::move(settings)) {
  // Later reads dereference settings_, so an empty one is replaced here.
  if (!settings_) settings_ = common::make_settings();
}

void CircuitBreaker::record_trade(bool success) {
  if (success) {
    ++success_count_;
    failure_count_ = 0;
    // The failure that tripped the breaker zeroed success_count_, so only successes after the trip
    // count towards recovery.
    if (is_broken_ && success_count_ >= read_number(*settings_, common::keys::RECOVERY_THRESHOLD).get<double>())
      recover();
  } else {
    ++failure_count_;
    success_count_ = 0;
    // Failures during a trip still count but do not trip again, which would restart the wait.
    if (!is_broken_ && failure_count_ >= read_number(*settings_, common::keys::FAILURE_THRESHOLD).get<double>())
      trip();
  }
}

bool CircuitBreaker::can_trade() {
  if (!is_broken_) return true;
  nlohmann::json recovery_minutes = read_number(*settings_, common::keys::RECOVERY_MINUTES);
  // broken_since_ is tested first because minutes_since_trip dereferences it. The wait is read
  // now, so a changed setting applies to a trip already running.
  if (broken_since_ && minutes_since_trip() >= recovery_minutes.get<double>()) {
    logger()->info("Auto-recovery after {} minutes", common::py_str(recovery_minutes));
    recover();
    return true;
  }
  return false;
}

FailureBreakerStatus CircuitBreaker::get_status() const {
  FailureBreakerStatus status{is_broken_, failure_count_, success_count_, broken_since_, std::nullopt};
  if (is_broken_) {
    double recovery_minutes = read_number(*settings_, common::keys::RECOVERY_MINUTES).get<double>();
    if (broken_since_)
      status.minutes_until_auto_recovery = std::max(0.0, recovery_minutes - minutes_since_trip());
  }
  return status;
}

void CircuitBreaker::trip() {
  is_broken_ = true;
  broken_since_ = common::now();
  logger()->error("CIRCUIT BREAKER TRIPPED: {} consecutive failures", failure_count_);
}

// Both runs restart at zero, so the next trip needs a full run of failures.
void CircuitBreaker::recover() {
  is_broken_ = false;
  broken_since_.reset();
  failure_count_ = 0;
  success_count_ = 0;
  logger()->info("CIRCUIT BREAKER RECOVERED");
}

double CircuitBreaker::minutes_since_trip() const {
  return std::chrono::duration<double>(common::now() - *broken_since_).count() / 60.0;
}

}  // namespace corvantis::trading

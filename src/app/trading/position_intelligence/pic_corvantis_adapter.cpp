// The adapter's construction, entry flow, PIC analysis step, time parsing
// and the process-wide instance. The merge and the decision log are in
// pic_decision_merge.cpp and pic_decision_log.cpp.
#include "app/trading/position_intelligence/pic_corvantis_adapter.h"

#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "app/common/logging.h"
#include "app/common/pytext.h"
#include "app/trading/position_intelligence/json_lines.h"

namespace corvantis::trading::position_intelligence {

namespace {

// Runs one position through the adapter: the entry takes the lock, loads the engine on first need,
// turns the position into a tick, and passes the verdict on to the merge, the log and the
// statistics. The engine pointer, the availability flag, the statistics and the history are shared
// between calls and guarded by one mutex, which the entry holds for the whole call. The underscore
// steps take no lock themselves and rely on the entry's. When the analysis is off, the engine is
// absent or the tick overruns, the position manager's decision comes back unmerged. Open times in
// several forms are reduced to one time point on the way.
const char* kLogger = "app.trading.position_intelligence.pic_corvantis_adapter";

std::shared_ptr<spdlog::logger> logger() { return common::get_logger(kLogger); }

// "YYYY-M-D H:M:S" with fields that may lack their leading zeros; nothing
// for any other text or an impossible date.
std::optional<common::TimePoint> parse_plain_time(const std::string& text) {
  // The two lambdas below share this cursor and move it forward, so the order of the && chain is
  // the grammar itself. "2026-3-1 9:05:07" passes; "2026-03-011 9:05:07" fails, because the day
  // takes two digits and the third is not the expected space.
  const char* p = text.c_str();
  const char* end = p + text.size();
  auto number = [&](int min_digits, int max_digits, int& out) {
    int n = 0, v = 0;
    while (p < end && n < max_digits && *p >= '0' && *p <= '9') {
      v = v * 10 + (*p - '0');
      ++p;
      ++n;
    }
    out = v;
    return n >= min_digits;
  };
  auto expect = [&](char c) {
    if (p < end && *p == c) {
      ++p;
      return true;
    }
    return false;
  };
  common::DateTime d;
  if (!(number(4, 4, d.year) && expect('-') && number(1, 2, d.month) && expect('-') && number(1, 2, d.day) &&
        expect(' ') && number(1, 2, d.hour) && expect(':') && number(1, 2, d.minute) && expect(':') &&
        number(1, 2, d.second) && p == end))
    return std::nullopt;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Must precede the kDays lookup, which would read outside the array for month 0 or 13. A second
  // of 60 is rejected too.
  if (d.year < 1 || d.month < 1 || d.month > 12 || d.hour > 23 || d.minute > 59 || d.second > 59) return std::nullopt;
  // The Gregorian rule: 2024 and 2000 give February 29 days, 1900 gives it 28.
  bool leap = (d.year % 4 == 0 && d.year % 100 != 0) || d.year % 400 == 0;
  int days = kDays[d.month - 1] + (d.month == 2 && leap ? 1 : 0);
  if (d.day < 1 || d.day > days) return std::nullopt;
  return common::from_utc(d);
}

// Seconds since the epoch as a time, for the years 1 to 9999.
std::optional<common::TimePoint> from_epoch_seconds(double seconds) {
  // The bounds are 0001-01-01 and 10000-01-01 UTC, the upper one excluded. NaN needs the isfinite
  // test, since it compares false with both bounds and would slip through.
  if (!std::isfinite(seconds) || seconds < -62135596800.0 || seconds >= 253402300800.0) return std::nullopt;
  return common::from_seconds(seconds);
}

}  // namespace

// --- records -------------------------------------------------------------------

std::string to_string(IntegrationMode mode) {
  switch (mode) {
    case IntegrationMode::PIC_ENHANCED: return "pic_enhanced";
    case IntegrationMode::PM_PRIMARY: return "pm_primary";
    case IntegrationMode::BOTH_MUST_AGREE: return "both_agree";
    case IntegrationMode::PIC_FALLBACK: return "pic_fallback";
  }
  return "pic_enhanced";
}

// Matches the texts of to_string exactly, case included, so BOTH_MUST_AGREE is read from
// "both_agree". A new mode has to be added to this list as well as to the switch, or its text
// parses to nothing.
std::optional<IntegrationMode> parse_integration_mode(const std::string& text) {
  for (auto m : {IntegrationMode::PIC_ENHANCED, IntegrationMode::PM_PRIMARY, IntegrationMode::BOTH_MUST_AGREE,
                 IntegrationMode::PIC_FALLBACK})
    if (to_string(m) == text) return m;
  return std::nullopt;
}

std::string to_string(DecisionAction action) {
  switch (action) {
    case DecisionAction::HOLD: return "HOLD";
    case DecisionAction::EXIT: return "EXIT";
    case DecisionAction::MODIFY: return "MODIFY";
    case DecisionAction::UNKNOWN: return "UNKNOWN";
  }
  return "UNKNOWN";
}

// Anything but a JSON object gives all zeros. An absent key reads as 0, but a key that is present
// with null or text makes value() throw a type error.
AccountFigures AccountFigures::from_json(const nlohmann::json& j) {
  AccountFigures a;
  if (!j.is_object()) return a;
  a.balance = j.value("balance", 0.0);
  a.equity = j.value("equity", 0.0);
  a.profit = j.value("profit", 0.0);
  a.margin = j.value("margin", 0.0);
  a.margin_free = j.value("margin_free", 0.0);
  return a;
}

// Filled by position, so the order here has to follow the member order of PICAccountState.
PICAccountState AccountFigures::to_pic_account_state() const {
  return PICAccountState{balance, equity, profit, margin, margin_free};
}

// --- construction ------------------------------------------------------------------

PICCorvantisAdapter::PICCorvantisAdapter(std::optional<PICIntegrationConfig> config, EngineSource engine_source)
    : config_(config.value_or(PICIntegrationConfig{})),
      engine_source_(engine_source ? std::move(engine_source) : EngineSource([] { return &get_pic_engine(); })),
      log_dir_(log_folder(config_.log_directory)) {
  stats_.timestamp = common::now();
}

std::filesystem::path PICCorvantisAdapter::decision_log_path(common::TimePoint when) const {
  return daily_file(log_dir_, config_.decision_log_file, when);
}

// False until a call has loaded the engine. It waits for the mutex, so it can block for as long as
// a running tick takes.
bool PICCorvantisAdapter::pic_available() const {
  std::lock_guard lock(mutex_);
  return pic_available_;
}

// --- the entry ---------------------------------------------------------------------

MergedDecision PICCorvantisAdapter::enhance_position_management(const OpenPosition& position, double current_price,
                                                                const PmDecision& pm_decision,
                                                                const std::optional<AccountFigures>& account_state) {
  return enhance_position_management(std::to_string(position.ticket), position.symbol, position, pm_decision,
                                     current_price, account_state);
}

// Holds the mutex from here through the tick, the merge and the log write, so calls for different
// positions run one after another. The mutex is not recursive: a step called from here must not
// use pic_available(), get_integration_stats() or decision_history(), which lock it again.
MergedDecision PICCorvantisAdapter::enhance_position_management(const std::string& ticket_id,
                                                                const std::string& symbol,
                                                                const OpenPosition& position,
                                                                const PmDecision& pm_actions, double current_price,
                                                                const std::optional<AccountFigures>& account_info) {
  std::lock_guard lock(mutex_);
  try {
    if (!config_.enable_pic_analysis) {
      logger()->debug("PIC analysis disabled in config");
      // Leaves before any counter or log entry, so positions handled while the analysis is off do
      // not show in the statistics.
      return MergedDecision{pm_actions};
    }
    // Tried again on each call while there is no engine, so one that comes up later is picked up
    // without a new adapter.
    if (!pic_engine_) _ensure_pic_engine_loaded();
    if (!pic_available_ || !pic_engine_) {
      logger()->debug("PIC not available, using PM decision");
      ++stats_.pic_unavailable_fallbacks;
      return MergedDecision{pm_actions};
    }
    PICRecommendation recommendation = _get_pic_decision(ticket_id, symbol, position, current_price, account_info);
    // A failed recommendation still goes through the merge, with its error set and no action; only
    // an exception skips the merge.
    MergedDecision merged = _merge_decisions(pm_actions, recommendation, position);
    _log_decision(ticket_id, pm_actions, recommendation, merged);
    if (config_.track_statistics) _update_stats(recommendation, merged);
    // An overrun is answered with the position manager's decision even when fallback_on_error is
    // off; that setting governs the handler below.
    return merged;
  } catch (const PicTickOverrun& e) {
    // Not a failure of the decision: the tick took too long for this pass.
    logger()->warn("PIC tick for {} abandoned after its {} s budget ({}); the position manager's decision stands",
                      ticket_id, common::float_repr(config_.pic_time_budget_seconds), e.what());
    return MergedDecision{pm_actions};
  } catch (const std::exception& e) {
    logger()->error("Error in enhance_position_management: {}", e.what());
    if (!config_.fallback_on_error) throw;
    return MergedDecision{pm_actions};
  }
}

// Turns both a throwing source and a null engine into "not available" instead of letting them
// reach the caller. The pointer is not owned and is kept once set, so the engine has to outlive
// the adapter.
void PICCorvantisAdapter::_ensure_pic_engine_loaded() {
  if (pic_engine_) return;
  try {
    PositionIntelligenceCrawler* engine = engine_source_();
    if (!engine) throw std::runtime_error("no PIC engine");
    pic_engine_ = engine;
    pic_available_ = true;
    logger()->info("PIC Engine loaded successfully");
  } catch (const std::exception& e) {
    logger()->debug("PIC Engine not available: {}", e.what());
    pic_available_ = false;
  }
}

PICRecommendation PICCorvantisAdapter::_get_pic_decision(const std::string& ticket_id, const std::string& symbol,
                                                         const OpenPosition& position, double current_price,
                                                         const std::optional<AccountFigures>& account_info) {
  PICRecommendation r;
  if (!pic_available_ || !pic_engine_) {
    r.error = "PIC not available";
    return r;
  }
  try {
    // Errors the analysis step catches itself arrive as a HOLD with confidence 0, so pic_available
    // is true for them and the cause is in the reason text.
    PICAnalysisResult analysis = _run_pic_analysis(ticket_id, symbol, position, current_price, account_info);
    r.pic_available = true;
    r.pic_action = analysis.action;
    r.pic_reason = analysis.reason;
    r.pic_confidence = analysis.confidence;
    // Moves the analysis away, so the copies of its action and reason have to be taken first.
    r.pic_analysis = std::move(analysis);
    // Passed on untouched so that the entry can tell an abandoned tick from a failed analysis; the
    // general handler would turn it into an error text.
    return r;
  } catch (const PicTickOverrun&) {
    throw;
  } catch (const std::exception& e) {
    logger()->warn("PIC analysis failed: {}", e.what());
    PICRecommendation failed;
    failed.error = e.what();
    return failed;
  }
}

PICAnalysisResult PICCorvantisAdapter::_run_pic_analysis(const std::string& ticket_id, const std::string& symbol,
                                                         const OpenPosition& position, double current_price,
                                                         const std::optional<AccountFigures>& account_info) {
  try {
    if (!pic_engine_) {
      _ensure_pic_engine_loaded();
      if (!pic_engine_) return PICAnalysisResult{"HOLD", "PIC engine unavailable", 0.0, std::nullopt};
    }
    PicTickInput tick;
    tick.ticket_id = ticket_id;
    tick.symbol = symbol;
    tick.direction = position.type.empty() ? "BUY" : position.type;
    tick.current_price = current_price;
    tick.entry_price = position.entry;
    // With no open time the position counts as opened now.
    tick.entry_time = position.time ? _parse_time(*position.time) : _parse_time(std::monostate{});
    // A volume of zero or less is replaced by 0.01, so the engine gets a positive size.
    tick.position_size = position.volume > 0 ? position.volume : 0.01;
    tick.timestamp = common::now();
    // The snapshot's figures under the names the engine reads: its floating
    // profit, margin in use and free margin would otherwise count as 0.
    if (account_info) tick.account_state = account_info->to_pic_account_state();
    std::optional<common::TimePoint> deadline;
    // The budget runs from the tick's own timestamp: with 0.1 the deadline lies 100 ms after it. A
    // budget of 0 or less leaves the deadline empty, which means no limit.
    if (config_.pic_time_budget_seconds > 0)
      deadline = tick.timestamp + std::chrono::duration_cast<common::Clock::duration>(
                                      std::chrono::duration<double>(config_.pic_time_budget_seconds));
    PICTickDecision verdict = pic_engine_->process_tick(tick, deadline);
    // The engine's verdict carries no confidence of its own.
    return PICAnalysisResult{verdict.action, verdict.reason, 0.5, verdict};
  } catch (const PicTickOverrun&) {
    throw;
  } catch (const std::exception& e) {
    logger()->error("_run_pic_analysis error: {}", e.what());
    return PICAnalysisResult{"HOLD", fmt::format("PIC error: {}", e.what()), 0.0, std::nullopt};
  }
}

common::TimePoint PICCorvantisAdapter::_parse_time(const TimeValue& v) {
  if (const auto* t = std::get_if<common::TimePoint>(&v)) return *t;
  if (const auto* s = std::get_if<std::string>(&v)) {
    std::string text = *s;
    // Searching on from i + 6 steps over the six characters just inserted: "2026-03-01T10:00:00Z"
    // becomes "2026-03-01T10:00:00+00:00".
    for (std::size_t i = text.find('Z'); i != std::string::npos; i = text.find('Z', i + 6)) text.replace(i, 1, "+00:00");
    if (auto parsed = common::parse_iso(text, common::ZonelessAs::Utc)) return parsed->time;
    // Reads the original text, not the rewritten copy.
    if (auto plain = parse_plain_time(*s)) return *plain;
    logger()->warn("Could not parse time string: {}", *s);
    return common::now();
  }
  if (const auto* i = std::get_if<std::int64_t>(&v)) {
    // The number is taken as seconds. 1772323200 is 2026-03-01, while the same moment in
    // milliseconds, 1772323200000, lies past the year 9999 and yields the current time with a
    // warning.
    if (auto t = from_epoch_seconds(static_cast<double>(*i))) return *t;
    logger()->warn("Could not parse timestamp: {}", *i);
    return common::now();
  }
  if (const auto* d = std::get_if<double>(&v)) {
    if (auto t = from_epoch_seconds(*d)) return *t;
    logger()->warn("Could not parse timestamp: {}", common::float_repr(*d));
    return common::now();
  }
  return common::now();
}

// --- the process-wide adapter --------------------------------------------------------

namespace {
// Guards the pointer below, not the adapter behind it, which has its own mutex.
std::mutex g_adapter_mutex;
std::shared_ptr<PICCorvantisAdapter> g_adapter;
}  // namespace

std::shared_ptr<PICCorvantisAdapter> get_pic_corvantis_adapter(std::optional<PICIntegrationConfig> config) {
  std::lock_guard lock(g_adapter_mutex);
  // If the constructor throws, the pointer stays empty and the next call tries again with its own
  // config.
  if (!g_adapter) g_adapter = std::make_shared<PICCorvantisAdapter>(std::move(config));
  return g_adapter;
}

// Callers that still hold the old shared pointer keep a working adapter with its own history and
// statistics, apart from the next one.
void reset_adapter() {
  std::lock_guard lock(g_adapter_mutex);
  g_adapter.reset();
}

}  // namespace corvantis::trading::position_intelligence

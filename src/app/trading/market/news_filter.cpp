/*
 * Decides from a stored event calendar whether a pair may trade at a given moment. update_calendar
 * fills `events_`, and can_trade scans it and, on a hit, records the end of the window in
 * `blocked_until_`. Later calls for that pair are answered from the record until it expires, even
 * if the calendar or the blackout minutes have changed since. get_upcoming_events only reads the
 * calendar and ignores both the blocks and the settings.
 */
#include "app/common/setting_keys.h"
#include "app/trading/market/news_filter.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "app/common/logging.h"
#include "app/common/pytext.h"

namespace corvantis::trading {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = common::get_logger("app.trading.news_filter");
  return log;
}

// A text field of a calendar entry; other values keep their printed form.
std::string text_field(const nlohmann::json& entry, const char* key, const char* fallback) {
  auto it = entry.find(key);
  // The fallback covers a missing key only; a key that is present with null goes through py_str
  // like other values that are not text.
  if (it == entry.end()) return fallback;
  return it->is_string() ? it->get<std::string>() : common::py_str(*it);
}

std::optional<common::TimePoint> event_time(const NewsEvent& e) {
  if (!e.time) return std::nullopt;
  // A text without a zone is taken as UTC. Missing or unreadable times give nothing, and both
  // callers then skip the event.
  auto parsed = common::parse_iso(*e.time, common::ZonelessAs::Utc);
  if (!parsed) return std::nullopt;
  return parsed->time;
}

// Minutes as a time span, to the microsecond.
common::Clock::duration minutes_span(double minutes) {
  // The floating-point minutes keep fractions until the rounding: 7.5 becomes exactly 450 seconds.
  return std::chrono::round<common::Micros>(std::chrono::duration<double, std::ratio<60>>(minutes));
}

// A blackout setting, as the map holds it (else its row's default). It is
// read now but only has to be a number once an event is measured with it.
struct BlackoutSetting {
  std::string key;
  nlohmann::json value;

  static BlackoutSetting read(const common::Settings& s, const common::SettingKey<double>& key) {
    return {key.name(), s.held(key)};
  }
  common::Clock::duration span() const {
    // The check sits here and not in read(), so a bad value goes unnoticed as long as no event
    // needs measuring.
    if (!value.is_number()) common::detail::throw_type_error(key, value, "a number");
    return minutes_span(value.get<double>());
  }
};

}  // namespace

common::OrderedJson UpcomingNewsEvent::to_json() const {
  common::OrderedJson j = common::OrderedJson::object();
  j["time"] = time;
  j["title"] = title;
  j["importance"] = importance;
  return j;
}

std::string naive_utc_text(common::TimePoint t) {
  std::string s = common::iso_naive_utc(t);
  if (auto pos = s.find('T'); pos != std::string::npos) s[pos] = ' ';
  return s;
}

NewsFilter::NewsFilter(common::EngineSettings settings)
    : settings_(settings ? std::move(settings) : common::make_settings()) {}

void NewsFilter::update_calendar(const nlohmann::json& events) {
  if (!events.is_array()) throw std::invalid_argument("the calendar must be a list of events");
  // Entries are gathered apart and swapped in after the last one passes, so a throw midway leaves
  // `events_` untouched.
  std::vector<NewsEvent> fresh;
  fresh.reserve(events.size());
  for (const nlohmann::json& entry : events) {
    if (!entry.is_object())
      throw std::invalid_argument("calendar entry is not a mapping: " + common::py_value_repr(entry));
    NewsEvent e;
    // An entry whose time is missing or not text is still stored, but without a time it can
    // neither block nor be listed.
    if (auto it = entry.find("time"); it != entry.end() && it->is_string()) e.time = it->get<std::string>();
    e.symbol = text_field(entry, "symbol", "");
    e.title = text_field(entry, "title", "");
    e.importance = text_field(entry, "importance", "medium");
    fresh.push_back(std::move(e));
  }
  events_ = std::move(fresh);
  logger()->info("Calendar updated with {} events", events_.size());
}

std::vector<std::string> NewsFilter::importance_levels(const std::string& level) {
  if (level == "all") return {"high", "medium", "low"};
  if (level == "medium") return {"high", "medium"};
  return {"high"};
}

NewsVerdict NewsFilter::can_trade(const std::string& symbol, common::TimePoint current_time) {
  const common::Settings& s = *settings_;
  // Switching the filter off bypasses recorded blocks without erasing them; one that has not
  // expired applies again once the filter is back on.
  if (!common::truthy(s.held(common::keys::NEWS_FILTER_ENABLED))) return {true, ""};

  if (auto it = blocked_until_.find(symbol); it != blocked_until_.end()) {
    if (current_time < it->second) return {false, "Trading blocked until " + naive_utc_text(it->second)};
    // The record is dropped at its exact end, but the scan below includes that instant, so an
    // event still in the calendar refuses once more.
    blocked_until_.erase(it);
  }
  // Most pairs have no event: their check reads no window.
  if (std::none_of(events_.begin(), events_.end(), [&](const NewsEvent& e) { return e.symbol == symbol; }))
    return {true, ""};

  const BlackoutSetting before = BlackoutSetting::read(s, common::keys::NEWS_BLACKOUT_BEFORE);
  const BlackoutSetting after = BlackoutSetting::read(s, common::keys::NEWS_BLACKOUT_AFTER);
  // A value that is no text keeps the default rather than stopping the check.
  const nlohmann::json importance = s.held(common::keys::FILTER_IMPORTANCE);
  const std::string filter =
      importance.is_string() ? importance.get<std::string>() : common::keys::FILTER_IMPORTANCE.fallback();
  const std::vector<std::string> levels = importance_levels(filter);

  for (const NewsEvent& e : events_) {
    if (e.symbol != symbol) continue;
    if (std::find(levels.begin(), levels.end(), e.importance) == levels.end()) continue;
    const std::optional<common::TimePoint> at = event_time(e);
    if (!at) continue;
    // Measuring comes after the pair, importance and time tests, so a bad blackout setting throws
    // only for an event that could block.
    const common::TimePoint start = *at - before.span();
    const common::TimePoint end = *at + after.span();
    // Both ends count: an event at 14:30 with 30 minutes before and 15 after refuses from 14:00
    // through 14:45.
    if (start <= current_time && current_time <= end) {
      // The first hit in calendar order wins. An overlapping event that ends later is measured on
      // its own once this block has run out.
      blocked_until_[symbol] = end;
      return {false, "High impact event: " + e.title};
    }
  }
  return {true, ""};
}

std::vector<UpcomingNewsEvent> NewsFilter::get_upcoming_events(const std::string& symbol,
                                                               double hours) const {
  const common::TimePoint now = common::now();
  // Going through minutes allows fractional hours, so 1.5 means 90 minutes. A negative value puts
  // the cutoff before now and lists nothing.
  const common::TimePoint cutoff = now + minutes_span(hours * 60.0);
  std::vector<UpcomingNewsEvent> out;
  for (const NewsEvent& e : events_) {
    if (e.symbol != symbol) continue;
    const std::optional<common::TimePoint> at = event_time(e);
    if (!at || *at < now || *at > cutoff) continue;
    // Reading `*e.time` is valid because event_time gives a value only when the text exists.
    // Results keep calendar order and are not sorted by time.
    out.push_back({*e.time, e.title, e.importance});
  }
  return out;
}

}  // namespace corvantis::trading

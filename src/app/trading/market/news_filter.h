#pragma once
// Refuses trading in a pair during a blackout window around each important
// calendar event of that pair. Every time here is UTC; the blackout minutes
// and the importance filter are read from the engine's settings at each call.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/common/json_file.h"
#include "app/common/settings.h"
#include "app/common/time.h"

namespace corvantis::trading {

// One calendar event, stored as given; its time is parsed where it is used.
struct NewsEvent {
  std::optional<std::string> time;  // ISO 8601, UTC; none when the entry had none
  std::string symbol;               // matched exactly, case included
  std::string title;
  std::string importance;           // "low", "medium" or "high"; other text never blocks
};

struct NewsVerdict {
  bool allowed = true;
  std::string reason;  // empty when allowed
};

// An event as get_upcoming_events lists it.
struct UpcomingNewsEvent {
  std::string time;  // the text as stored
  std::string title;
  std::string importance;

  common::OrderedJson to_json() const;  // {"time", "title", "importance"}
};

class NewsFilter {
 public:
  explicit NewsFilter(common::EngineSettings settings);

  // Replaces the calendar with the given mappings ("time", "symbol", "title",
  // "importance"; missing importance is "medium"). Throws
  // std::invalid_argument, keeping the old calendar, when `events` is not a
  // list or one entry is not a mapping. Recorded blocks stay.
  void update_calendar(const nlohmann::json& events);

  // Whether the pair may trade at `current_time`. Throws
  // common::SettingsTypeError when a blackout setting is not a number and an
  // event has to be measured with it.
  NewsVerdict can_trade(const std::string& symbol, common::TimePoint current_time);

  // Events of the pair between now and `hours` hours later, both ends
  // included, whatever their importance.
  std::vector<UpcomingNewsEvent> get_upcoming_events(const std::string& symbol, double hours = 24) const;

  // The importances that block for a `filter_importance` value.
  static std::vector<std::string> importance_levels(const std::string& level);

  const std::vector<NewsEvent>& events() const noexcept { return events_; }
  const std::map<std::string, common::TimePoint>& blocked_until() const noexcept { return blocked_until_; }

 private:
  common::EngineSettings settings_;
  std::vector<NewsEvent> events_;
  std::map<std::string, common::TimePoint> blocked_until_;
};

// A UTC time as "YYYY-MM-DD HH:MM:SS" with ".ffffff" when the microseconds
// are not zero.
std::string naive_utc_text(common::TimePoint t);

}  // namespace corvantis::trading

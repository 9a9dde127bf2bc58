#pragma once
// The short in-memory history of a model manager's successful predictions,
// per pair, and its statistics. Never written to a file.
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/time.h"
#include "app/trading/ml/prediction.h"

namespace corvantis::trading::ml {

struct PredictionRecord {
  common::TimePoint timestamp;  // when the record was stored
  std::string signal;
  double confidence = 0.0;
  std::optional<std::string> regime;
  std::optional<std::string> model_used;  // never set by an ensemble prediction
  OrderedJson to_json() const;            // timestamp as local ISO text
};

struct PredictionStats {
  std::optional<std::string> error;  // "No prediction history"
  std::string pair;
  std::size_t total_predictions = 0;
  int buy = 0, hold = 0, sell = 0;  // signal_distribution
  double avg_confidence = 0.0;
  double high_confidence_pct = 0.0;
  std::vector<std::string> recent_signals;  // newest five, oldest first
  OrderedJson to_json() const;
};

// Not locked: the model manager that owns it serialises access.
class PredictionHistory {
 public:
  static constexpr std::size_t kMaxRecords = 100;

  // Appends a record stamped with the current time and keeps the newest 100.
  void store(const std::string& pair, const std::string& signal, double confidence,
             const MLDetails& details);
  // The pair's records, oldest first (the key is used as given).
  const std::deque<PredictionRecord>* find(const std::string& pair) const;
  // Statistics of the pair's records (the pair is normalised first);
  // "No prediction history" when it has none. `high_threshold` counts a
  // confidence at or above it as high.
  PredictionStats stats(std::string_view pair, double high_threshold) const;

 private:
  std::map<std::string, std::deque<PredictionRecord>, std::less<>> by_pair_;
};

}  // namespace corvantis::trading::ml

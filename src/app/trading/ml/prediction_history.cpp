/*
 * Keeps recent predictions per pair in memory and summarises them. store appends at the back of a
 * pair's deque and drops from the front, so records stay oldest first, and stats relies on that
 * order for its recent signals. stats normalises the pair it is given but store does not, so
 * records must be stored under the normalised name to be found by it.
 */
#include "app/trading/ml/prediction_history.h"

namespace corvantis::trading::ml {

OrderedJson PredictionRecord::to_json() const {
  return OrderedJson{{"timestamp", common::iso_local(timestamp)},
                     {"signal", signal},
                     {"confidence", confidence},
                     {"regime", regime ? OrderedJson(*regime) : OrderedJson()},
                     {"model_used", model_used ? OrderedJson(*model_used) : OrderedJson()}};
}

// With an error set, the other fields are left out, the pair included.
OrderedJson PredictionStats::to_json() const {
  if (error) return OrderedJson{{"error", *error}};
  return OrderedJson{{"pair", pair},
                     {"total_predictions", total_predictions},
                     {"signal_distribution", OrderedJson{{"buy", buy}, {"hold", hold}, {"sell", sell}}},
                     {"avg_confidence", avg_confidence},
                     {"high_confidence_pct", high_confidence_pct},
                     {"recent_signals", recent_signals}};
}

void PredictionHistory::store(const std::string& pair, const std::string& signal, double confidence,
                              const MLDetails& details) {
  // Creates an empty deque the first time a pair is seen.
  auto& records = by_pair_[pair];
  records.push_back(PredictionRecord{common::now(), signal, confidence, details.regime(), details.model_used()});
  while (records.size() > kMaxRecords) records.pop_front();
}

// The pointer refers into the map. Later inserts of other pairs do not move it, but a later store
// for the same pair changes the records behind it.
const std::deque<PredictionRecord>* PredictionHistory::find(const std::string& pair) const {
  auto it = by_pair_.find(pair);
  return it == by_pair_.end() ? nullptr : &it->second;
}

PredictionStats PredictionHistory::stats(std::string_view pair, double high_threshold) const {
  PredictionStats s;
  s.pair = normalize_pair(pair);
  const auto* records = find(s.pair);
  // Returning here also keeps the divisions by n below from dividing by zero.
  if (!records || records->empty()) {
    s.error = "No prediction history";
    return s;
  }
  double sum = 0.0;
  std::size_t high = 0;
  for (const auto& r : *records) {
    // A signal other than these three words still counts in the total, the average and the high
    // share, so the three counts may add up to less than the total.
    if (r.signal == "buy") ++s.buy;
    else if (r.signal == "hold") ++s.hold;
    else if (r.signal == "sell") ++s.sell;
    sum += r.confidence;
    if (r.confidence >= high_threshold) ++high;
  }
  const auto n = records->size();
  s.total_predictions = n;
  s.avg_confidence = sum / static_cast<double>(n);
  // A percentage: 3 high records of 4 give 75.0.
  s.high_confidence_pct = static_cast<double>(high) / static_cast<double>(n) * 100.0;
  // With n = 7 this starts at index 2 and takes 2 to 6. The test keeps the unsigned subtraction
  // from wrapping when there are fewer than 5 records.
  for (std::size_t i = n > 5 ? n - 5 : 0; i < n; ++i) s.recent_signals.push_back((*records)[i].signal);
  return s;
}

}  // namespace corvantis::trading::ml

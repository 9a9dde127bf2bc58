#pragma once
// What a machine-learning prediction answers: the signal word, a confidence
// between 0 and 1, and the details of how it was reached (one model, the
// regime-weighted ensemble, or a refusal with its reason).
#include <algorithm>
#include <array>
#include <cstddef>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/trading/ml/train_models_v3.h"

namespace corvantis::trading::ml {

using OrderedJson = nlohmann::ordered_json;

// A map from names to values that keeps its entries in insertion order (the
// order the details and the catalogue report them in). Small: look-ups scan.
template <class T>
class NamedMap {
 public:
  using value_type = std::pair<std::string, T>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

  iterator find(std::string_view key) {
    return std::find_if(items_.begin(), items_.end(), [&](const value_type& v) { return v.first == key; });
  }
  const_iterator find(std::string_view key) const {
    return std::find_if(items_.begin(), items_.end(), [&](const value_type& v) { return v.first == key; });
  }
  bool contains(std::string_view key) const { return find(key) != end(); }
  // The value of `key`, added at the end with its default when missing.
  T& operator[](std::string_view key) {
    auto it = find(key);
    if (it != end()) return it->second;
    return items_.emplace_back(std::string(key), T{}).second;
  }
  // Throws std::out_of_range for a missing key.
  T& at(std::string_view key) {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("no entry " + std::string(key));
    return it->second;
  }
  const T& at(std::string_view key) const {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("no entry " + std::string(key));
    return it->second;
  }
  // Adds the entry unless the key is present; false when it was.
  bool emplace(std::string key, T value) {
    if (contains(key)) return false;
    items_.emplace_back(std::move(key), std::move(value));
    return true;
  }
  bool operator==(const NamedMap&) const = default;

 private:
  std::vector<value_type> items_;
};

// Class index -> signal word; the probability columns of every model.
inline constexpr std::array<std::string_view, 3> SIGNAL_MAP = {"sell", "hold", "buy"};
// The word of a class index; "hold" for an index outside SIGNAL_MAP.
std::string signal_for_class(std::size_t index);

// The pair key of every look-up: upper case, every ".." removed left to
// right ("eurusd.." -> "EURUSD", "EURUSD..." -> "EURUSD.").
std::string normalize_pair(std::string_view pair);

// The type and text of a caught exception, "std::invalid_argument: text": what
// the log shows where a full trace is wanted.
std::string exception_trace(const std::exception& e);

// "high" from `high`, "medium" from `medium`, else "low"; bounds included.
std::string confidence_level(double confidence, double medium, double high);

struct ClassProbabilities {
  double sell = 0.0;
  double hold = 0.0;
  double buy = 0.0;
  OrderedJson to_json() const;
};

// One model type's answer in the all-model scoring.
struct ModelTypePrediction {
  std::string signal;
  double confidence = 0.0;
  ClassProbabilities probabilities;
  OrderedJson to_json() const;
};

// One member's answer inside an ensemble prediction.
struct EnsembleMemberPrediction {
  std::string signal;
  double confidence = 0.0;
  double weight = 0.0;
  OrderedJson to_json() const;
};

// Details of a single-model prediction.
struct PredictionDetails {
  std::string pair;
  std::string timestamp;  // local time, ISO 8601 without zone
  std::optional<std::string> model_used;
  std::optional<std::string> regime;
  std::optional<ClassProbabilities> probabilities;  // absent: the classifier gave no 3-class row
  std::string confidence_level = "low";
  int features_calculated = 0;
  std::optional<NamedMap<ModelTypePrediction>> all_model_predictions;
};

// Details of an ensemble prediction.
struct EnsembleDetails {
  std::string pair;
  std::string regime;
  ClassProbabilities ensemble_probabilities;
  NamedMap<EnsembleMemberPrediction> model_predictions;
  std::string confidence_level;
};

// The details of any prediction, with the keys callers add on the way.
struct MLDetails {
  std::optional<std::string> error;  // a refusal
  std::optional<PredictionDetails> single;
  std::optional<EnsembleDetails> ensemble;
  std::optional<std::string> filtered_reason;  // the filter withheld the signal
  std::optional<std::string> note;             // "Already in position"
  std::optional<std::string> close_reason;     // "Strong opposing signal"

  std::optional<std::string> regime() const;
  std::optional<std::string> model_used() const;
  // "high", "medium" or "low"; nothing for a refusal.
  std::optional<std::string> confidence_level() const;
  // The details as a map, keys in their documented order.
  OrderedJson to_json() const;
  // The same entries as "key: value" texts, in the same order, each value as
  // Python's str() prints it ("regime: trend", "ensemble_probabilities:
  // {'sell': 0.1, 'hold': 0.2, 'buy': 0.7}"): a signal's reason lists them.
  std::vector<std::string> reason_parts() const;
};

struct MLPrediction {
  std::string signal = "hold";  // "buy", "sell" or "hold"
  double confidence = 0.0;
  MLDetails details;

  // ("hold", 0.0, {"error": text}).
  static MLPrediction refusal(std::string error);
  bool is_refusal() const { return details.error.has_value(); }
};

// The answer of the filtered signal: no signal when a filter withheld it.
struct FilteredSignal {
  std::optional<std::string> signal;
  double confidence = 0.0;
  MLDetails details;
};

}  // namespace corvantis::trading::ml

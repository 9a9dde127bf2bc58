#include "app/trading/ml/prediction.h"

#include <cctype>

#include "app/common/logging.h"

namespace corvantis::trading::ml {

std::string signal_for_class(std::size_t index) {
  return index < SIGNAL_MAP.size() ? std::string(SIGNAL_MAP[index]) : std::string("hold");
}

std::string normalize_pair(std::string_view pair) {
  std::string upper;
  upper.reserve(pair.size());
  for (char c : pair) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  std::string out;
  out.reserve(upper.size());
  for (std::size_t i = 0; i < upper.size();) {
    if (upper.compare(i, 2, "..") == 0) {
      i += 2;
    } else {
      out.push_back(upper[i++]);
    }
  }
  return out;
}

std::string exception_trace(const std::exception& e) {
  return common::exception_type_name(e) + ": " + e.what();
}

std::string confidence_level(double confidence, double medium, double high) {
  if (confidence >= high) return "high";
  if (confidence >= medium) return "medium";
  return "low";
}

OrderedJson ClassProbabilities::to_json() const {
  return OrderedJson{{"sell", sell}, {"hold", hold}, {"buy", buy}};
}

OrderedJson ModelTypePrediction::to_json() const {
  return OrderedJson{{"signal", signal}, {"confidence", confidence}, {"probabilities", probabilities.to_json()}};
}

OrderedJson EnsembleMemberPrediction::to_json() const {
  return OrderedJson{{"signal", signal}, {"confidence", confidence}, {"weight", weight}};
}

std::optional<std::string> MLDetails::regime() const {
  if (single) return single->regime;
  if (ensemble) return ensemble->regime;
  return std::nullopt;
}

std::optional<std::string> MLDetails::model_used() const {
  if (single) return single->model_used;
  return std::nullopt;
}

std::optional<std::string> MLDetails::confidence_level() const {
  if (single) return single->confidence_level;
  if (ensemble) return ensemble->confidence_level;
  return std::nullopt;
}

OrderedJson MLDetails::to_json() const {
  OrderedJson j = OrderedJson::object();
  if (error) j["error"] = *error;
  if (single) {
    const auto& d = *single;
    j["pair"] = d.pair;
    j["timestamp"] = d.timestamp;
    j["model_used"] = d.model_used ? OrderedJson(*d.model_used) : OrderedJson();
    j["regime"] = d.regime ? OrderedJson(*d.regime) : OrderedJson();
    j["probabilities"] = d.probabilities ? d.probabilities->to_json() : OrderedJson::object();
    j["confidence_level"] = d.confidence_level;
    j["features_calculated"] = d.features_calculated;
    if (d.all_model_predictions) {
      OrderedJson all = OrderedJson::object();
      for (const auto& [type, p] : *d.all_model_predictions) all[type] = p.to_json();
      j["all_model_predictions"] = std::move(all);
    }
  }
  if (ensemble) {
    const auto& d = *ensemble;
    j["pair"] = d.pair;
    j["regime"] = d.regime;
    j["ensemble_probabilities"] = d.ensemble_probabilities.to_json();
    OrderedJson members = OrderedJson::object();
    for (const auto& [type, p] : d.model_predictions) members[type] = p.to_json();
    j["model_predictions"] = std::move(members);
    j["confidence_level"] = d.confidence_level;
  }
  if (filtered_reason) j["filtered_reason"] = *filtered_reason;
  if (note) j["note"] = *note;
  if (close_reason) j["close_reason"] = *close_reason;
  return j;
}

MLPrediction MLPrediction::refusal(std::string error) {
  MLPrediction p;
  p.details.error = std::move(error);
  return p;
}

}  // namespace corvantis::trading::ml

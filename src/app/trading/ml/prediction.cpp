/*
 * Turns raw prediction results into the words, JSON and reason texts that callers report. Small
 * helpers map class indexes and confidences to words and bring pair names to one form. MLDetails
 * then gives its contents in two shapes, to_json as a map and reason_parts as a list of texts.
 * Both walk the same fields in the same order (error, single, ensemble, then the keys added
 * later), so a field added to one has to be added to the other.
 */
#include "app/trading/ml/prediction.h"

#include <algorithm>
#include <cctype>

#include "app/common/logging.h"
#include "app/common/pytext.h"

namespace corvantis::trading::ml {

std::string signal_for_class(std::size_t index) {
  return index < SIGNAL_MAP.size() ? std::string(SIGNAL_MAP[index]) : std::string("hold");
}

// Works in one pass over the upper-cased text. A dot is copied just when no second dot follows it,
// so the result holds no ".." and normalising it again changes nothing.
std::string normalize_pair(std::string_view pair) {
  std::string upper;
  upper.reserve(pair.size());
  // The cast matters because std::toupper is undefined for negative values, which a plain char can
  // hold.
  for (char c : pair) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  std::string out;
  out.reserve(upper.size());
  for (std::size_t i = 0; i < upper.size();) {
    // At the last character compare sees one character against two, which is unequal, so the scan
    // does not run past the end.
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

// The high bound is tested first, so it wins if the two bounds are equal or swapped. With bounds
// 0.6 and 0.8, 0.8 gives "high", 0.6 gives "medium" and 0.59 gives "low". A NaN confidence fails
// both tests and gives "low".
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

// The single-model details take precedence if both kinds are set.
std::optional<std::string> MLDetails::regime() const {
  if (single) return single->regime;
  if (ensemble) return ensemble->regime;
  return std::nullopt;
}

// An ensemble has no one model to name, so it gives nothing here, the same as a refusal.
std::optional<std::string> MLDetails::model_used() const {
  if (single) return single->model_used;
  return std::nullopt;
}

std::optional<std::string> MLDetails::confidence_level() const {
  if (single) return single->confidence_level;
  if (ensemble) return ensemble->confidence_level;
  return std::nullopt;
}

// If single and ensemble are both set, the ensemble's "pair", "regime" and "confidence_level"
// replace the earlier values but keep their earlier positions.
OrderedJson MLDetails::to_json() const {
  // Starting from an object makes empty details come out as {} and not as null.
  OrderedJson j = OrderedJson::object();
  if (error) j["error"] = *error;
  if (single) {
    const auto& d = *single;
    j["pair"] = d.pair;
    j["timestamp"] = d.timestamp;
    // Absence is shown in three ways: model and regime become null, missing probabilities become
    // an empty object, and missing all-model predictions leave their key out.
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

namespace {

// Entries by key in the order first set; setting a key again replaces its
// text in place, as an ordered map does.
class Parts {
 public:
  // Scans all entries for the key, which mirrors how assigning to a key of the ordered JSON
  // behaves and keeps the two outputs alike.
  void set(std::string_view key, std::string value) {
    for (auto& [k, v] : items_)
      if (k == key) {
        v = std::move(value);
        return;
      }
    items_.emplace_back(std::string(key), std::move(value));
  }
  // Callable on an expiring object alone, because it builds each text inside the stored key and
  // moves it out, leaving the entries spent.
  std::vector<std::string> texts() && {
    std::vector<std::string> out;
    out.reserve(items_.size());
    for (auto& [k, v] : items_) {
      k += ": ";
      k += v;
      out.push_back(std::move(k));
    }
    return out;
  }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// A map's text as str() prints it: "{'key': value, ...}".
class MapText {
 public:
  // The value is appended exactly as given, so it must already be printed text. That lets one
  // finished map be nested in another without quotes; plain strings go through add_text instead.
  MapText& add(std::string_view key, std::string_view value) {
    // The text starts as "{", so a length above 1 means an entry is already there and a comma is
    // due.
    text_ += text_.size() > 1 ? ", " : "";
    // A key of letters, digits and underscores is quoted as it is.
    if (!key.empty() && std::all_of(key.begin(), key.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; }))
      text_.append("'").append(key).append("'");
    else
      text_ += common::py_repr(std::string(key));
    text_ += ": ";
    text_ += value;
    return *this;
  }
  // The number is printed first and then handed to the text overload, so it appears unquoted.
  MapText& add(std::string_view key, double value) {
    std::string number;
    common::append_float_repr(number, value);
    return add(key, std::string_view(number));
  }
  MapText& add_text(std::string_view key, const std::string& value) { return add(key, common::py_repr(value)); }
  // Moves the text out, so a builder can be finished once. With no entries the result is "{}".
  std::string done() { return std::move(text_) + "}"; }

 private:
  std::string text_ = "{";
};

std::string probabilities_text(const ClassProbabilities& p) {
  return MapText().add("sell", p.sell).add("hold", p.hold).add("buy", p.buy).done();
}

// The text counterpart of the null that to_json writes for an absent value.
std::string optional_text(const std::optional<std::string>& v) { return v ? *v : common::py_none(); }

}  // namespace

// Uses Parts rather than a plain list so that a key set by both single and ensemble appears once,
// with the ensemble's value, as in to_json.
std::vector<std::string> MLDetails::reason_parts() const {
  Parts parts;
  if (error) parts.set("error", *error);
  if (single) {
    const auto& d = *single;
    parts.set("pair", d.pair);
    parts.set("timestamp", d.timestamp);
    parts.set("model_used", optional_text(d.model_used));
    parts.set("regime", optional_text(d.regime));
    // "{}" matches the empty object to_json gives when there are no probabilities.
    parts.set("probabilities", d.probabilities ? probabilities_text(*d.probabilities) : "{}");
    parts.set("confidence_level", d.confidence_level);
    parts.set("features_calculated", std::to_string(d.features_calculated));
    if (d.all_model_predictions) {
      MapText all;
      // Each inner map is finished to text before it is added, giving {'type': {'signal': ...,
      // 'confidence': ...}}.
      for (const auto& [type, p] : *d.all_model_predictions)
        all.add(type, MapText()
                          .add_text("signal", p.signal)
                          .add("confidence", p.confidence)
                          .add("probabilities", probabilities_text(p.probabilities))
                          .done());
      parts.set("all_model_predictions", all.done());
    }
  }
  if (ensemble) {
    const auto& d = *ensemble;
    parts.set("pair", d.pair);
    parts.set("regime", d.regime);
    parts.set("ensemble_probabilities", probabilities_text(d.ensemble_probabilities));
    MapText members;
    for (const auto& [type, p] : d.model_predictions)
      members.add(type,
                  MapText().add_text("signal", p.signal).add("confidence", p.confidence).add("weight", p.weight).done());
    parts.set("model_predictions", members.done());
    parts.set("confidence_level", d.confidence_level);
  }
  if (filtered_reason) parts.set("filtered_reason", *filtered_reason);
  if (note) parts.set("note", *note);
  if (close_reason) parts.set("close_reason", *close_reason);
  return std::move(parts).texts();
}

// Signal and confidence keep their defaults, "hold" and 0.0; the error text is what makes
// is_refusal true.
MLPrediction MLPrediction::refusal(std::string error) {
  MLPrediction p;
  p.details.error = std::move(error);
  return p;
}

}  // namespace corvantis::trading::ml

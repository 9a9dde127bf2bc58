// The model manager's predictions: the regime choice, the single-model
// prediction with its fallback chain, the feature row every model is fed,
// the all-model scoring, the regime-weighted ensemble and the filtered
// signal.
#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "app/common/logging.h"
#include "app/common/pytext.h"
#include "app/common/time.h"
#include "app/trading/ml/feature_bridge.h"
#include "app/trading/ml/model_manager_v2.h"

namespace corvantis::trading::ml {
namespace {

// The function-local static looks the logger up once, on first use, and that initialisation is
// thread-safe. The channel carries the manager's name, so lines logged here appear beside those of
// the rest of the class.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = common::get_logger("app.trading.ml.model_manager_v2");
  return logger;
}

// Each of the three rows adds up to 1.0, but the ensemble divides by the weight of the members
// that answered, so the sum is not relied on. The order within a row is the order in which members
// are loaded and asked.
constexpr std::array<RegimeWeight, 3> kTrendWeights = {{{"trend", 0.15}, {"volatility", 0.40}, {"range", 0.45}}};
constexpr std::array<RegimeWeight, 3> kRangeWeights = {{{"range", 0.55}, {"volatility", 0.35}, {"trend", 0.10}}};
constexpr std::array<RegimeWeight, 3> kOtherWeights = {{{"trend", 0.10}, {"range", 0.45}, {"volatility", 0.45}}};

// The min keeps the end iterator inside the vector when it holds fewer than n names.
std::vector<std::string> first_n(const std::vector<std::string>& v, std::size_t n) {
  return {v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(n, v.size()))};
}

std::string values_text(const std::vector<double>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + common::float_repr(v[i]);
  return out + "]";
}

// The first row of a classifier's answer, a two-class row widened to
// (sell, 0.0, buy).
std::vector<double> first_row(const ModelClassifier& model, const FeatureFrame& X) {
  // The probabilities come back as one flat vector, so the first num_classes() values are the
  // answer for the first row of X. The min guards against an answer shorter than one row; an empty
  // answer gives an empty row, which predict refuses.
  const auto all = model.predict_proba(X);
  const std::size_t k = std::min(model.num_classes(), all.size());
  std::vector<double> row(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k));
  // With the zero in the middle, class indexes mean the same for two-class and three-class models:
  // {0.3, 0.7} becomes {0.3, 0.0, 0.7}, and the larger value sits at index 2 instead of index 1.
  if (row.size() == 2) row = {row[0], 0.0, row[1]};
  return row;
}

// A member of the blend must answer the three classes.
std::vector<double> three_class_row(const ModelClassifier& model, const FeatureFrame& X) {
  auto row = first_row(model, X);
  // The blend adds up indexes 0 to 2, so a row of another length must not get that far. The
  // callers catch the exception for each model and carry on with the remaining ones.
  if (row.size() != 3)
    throw std::invalid_argument(fmt::format("{} answered {} class probabilities, expected 2 or 3",
                                            model.type_name(), row.size()));
  return row;
}

}  // namespace

// A regime other than "trend" or "range", such as "all", gets the third row. The reference is to
// static storage, so it stays valid after the call.
const std::array<RegimeWeight, 3>& regime_ensemble_weights(std::string_view regime) {
  if (regime == "trend") return kTrendWeights;
  if (regime == "range") return kRangeWeights;
  return kOtherWeights;
}

// Judges the newest row alone: adx 30 with atr_ratio 1.2 is "trend", adx 15 with 0.7 is "range",
// adx 22 is "all" whatever the ratio. The names returned double as model types, and predict uses
// them as such.
std::string ModelManagerV2::get_market_regime(const FeatureTable& df) {
  // Besides asking for enough history, this makes sure the columns read below have a last element.
  if (df.rows() < 20) return "all";
  // 25 lies in the neutral band, neither above 25 nor below 20, so a missing or NaN adx leads to
  // "all".
  double adx = 25.0;
  if (df.has("adx")) {
    const double v = df.get("adx").back();
    if (!std::isnan(v)) adx = v;
  }
  // A missing column reads as 1.0, which passes neither test below. A NaN ratio ends in "all" too,
  // since comparisons with NaN are false.
  const double atr_ratio = df.has("atr_ratio") ? df.get("atr_ratio").back() : 1.0;
  if (adx > 25 && atr_ratio > 1.0) return "trend";
  if (adx < 20 && atr_ratio < 0.8) return "range";
  return "all";
}

namespace {
// Comparing bytes lets a NaN cell match the same NaN, which == would not, so bars with gaps can
// still be recognised as identical. The price is that 0.0 and -0.0 count as different. The empty
// test keeps a possibly null data pointer away from memcmp.
bool same_column(const ta::Column& a, const ta::Column& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Bit for bit the same bars: names, columns and times.
bool same_frame(const RatesFrame& a, const RatesFrame& b) {
  // The cheap checks come first, and equal name lists are what allow the loop below to look up
  // each name of a in b.
  if (a.rows() != b.rows() || a.names() != b.names() || a.has_time_index() != b.has_time_index()) return false;
  if (a.has_time_index() && a.time_index() != b.time_index()) return false;
  for (const auto& name : a.names())
    if (!same_column(a.get(name), b.get(name))) return false;
  return true;
}
}  // namespace

ModelManagerV2::SharedFeatures::SharedFeatures(ModelManagerV2& manager) : manager_(manager) {
  std::lock_guard lock(manager_.mutex_);
  // A count, not a flag, so scans may nest or overlap; features_of and the ensemble keep results
  // for reuse while it is above zero.
  ++manager_.feature_shares_;
}

ModelManagerV2::SharedFeatures::~SharedFeatures() {
  std::lock_guard lock(manager_.mutex_);
  // The last scan to close empties both stores; an earlier one leaves them for those still open. A
  // caller still holding a table keeps it alive through its shared pointer.
  if (--manager_.feature_shares_ == 0) {
    manager_.shared_features_.clear();
    manager_.shared_answers_.clear();
  }
}

// Expects the caller to hold mutex_, because it reads and extends the mutable shared_features_
// although it is const. For identical bars in an open scan it returns the very same pointer, and
// the ensemble relies on that to recognise a repeated question.
std::shared_ptr<const FeatureTable> ModelManagerV2::features_of(const RatesFrame& df) const {
  if (feature_shares_ > 0)
    for (const auto& [bars, table] : shared_features_)
      if (same_frame(bars, df)) return table;
  auto features = std::make_shared<FeatureTable>(feature_engine_.calculate_all_features(df));
  _apply_feature_bridge(*features);
  // Stored after the bridge has been applied, so a reused table is complete, and a calculation
  // that throws leaves nothing behind.
  if (feature_shares_ > 0) shared_features_.emplace_back(df, features);
  return features;
}

// The order matters as much as the names, because feature_row lays the values out in exactly this
// sequence. Sources are tried from the most specific to the most general, and an empty list counts
// as no answer.
FeatureNames ModelManagerV2::expected_features(const std::string& pair, const std::string& feature_key,
                                               const ModelClassifier& model, bool log_details) const {
  const auto& L = log();
  auto say = [&](const char* source, std::size_t n) {
    if (log_details) L->debug("[ML] {}: Using {} ({} features)", pair, source, n);
  };
  // The key has the form "<PAIR>_<type>", as feature_row builds it. A cached but empty list falls
  // through to the classifier's own names.
  if (auto it = model_features_.find(feature_key); it != model_features_.end()) {
    say("cached features", it->second.size());
    if (!it->second.empty()) return it->second;
  }
  if (const auto* xgb = model.xgb_model(); xgb && !xgb->feature_names().empty()) {
    say("XGBoost feature_names_in_", xgb->feature_names().size());
    return xgb->feature_names();
  }
  if (const auto* lgb = model.lgb_model(); lgb && !lgb->feature_names().empty()) {
    say("LightGBM feature_name_", lgb->feature_names().size());
    return lgb->feature_names();
  }
  if (auto own = model.feature_names_in(); own && !own->empty()) {
    say("model feature_names_in_", own->size());
    return *own;
  }
  // Last resort: the general feature list, which may differ in length or order from what the
  // classifier was trained on, hence the warning.
  FeatureNames catalogue(ML_FEATURES_V2.begin(), ML_FEATURES_V2.end());
  if (log_details)
    L->warn("[ML] {}: No model feature names found, using ML_FEATURES_V2 ({} features) - may cause shape mismatch!",
            pair, catalogue.size());
  return catalogue;
}

// Builds a single row by walking the expected names, not the table's columns, so the width matches
// the expected list even when the table lacks some of them. Extra columns in the table are
// ignored.
FeatureFrame ModelManagerV2::feature_row(const std::string& pair, const std::string& model_type,
                                         const ModelClassifier& model, const FeatureTable& df_features,
                                         bool log_details) const {
  const auto& L = log();
  FeatureFrame X;
  X.columns = expected_features(pair, pair + "_" + model_type, model, log_details);
  X.values.reserve(X.columns.size());
  std::vector<std::string> missing;
  for (const auto& name : X.columns) {
    double v = 0.0;
    if (const Column* col = df_features.find(name)) {
      // An empty column yields NaN, which the finite test below turns into 0.0 without listing the
      // name as missing.
      v = col->empty() ? std::nan("") : col->back();
    } else {
      missing.push_back(name);
    }
    // Infinite and missing cells reach the model as 0.
    X.values.push_back(std::isfinite(v) ? v : 0.0);
  }
  if (log_details) {
    if (!missing.empty())
      L->warn("[ML] {}: {}/{} expected features MISSING - filling with 0.0: {}{}", pair, missing.size(),
              X.columns.size(), common::py_list(first_n(missing, 5)), missing.size() > 5 ? "..." : "");
    L->debug("[ML] {}: Feature vector shape {}, {} columns, has column names: {}", pair, X.shape_text(),
             X.columns.size(), common::py_bool(!X.columns.empty()));
  }
  return X;
}

// ---- single-model prediction ------------------------------------------------

MLPrediction ModelManagerV2::predict(std::string_view pair_in, const RatesFrame& df, bool return_all_models) {
  // The lock is held for the whole prediction. The mutex is recursive, so
  // _get_all_model_predictions can take it again from inside this call.
  std::lock_guard lock(mutex_);
  const auto& L = log();
  const std::string pair = normalize_pair(pair_in);
  PredictionDetails details;
  details.pair = pair;
  details.timestamp = common::iso_local(common::now());

  // Checked before the features are built, so an uncatalogued pair is refused cheaply. It also
  // means the lookup by pair in the failure branch further down finds an existing entry.
  if (model_metadata_.find(pair) == model_metadata_.end()) {
    std::vector<std::string> pairs;
    for (const auto& [p, _] : model_metadata_) pairs.push_back(p);
    L->error("[ML] Pair {} has no models - returning 0.0 confidence. Available pairs: {}", pair,
             common::py_list(pairs));
    L->debug("[ML] This means _discover_models() didn't find models for {}. Check model_dir: {}", pair,
             model_dir_ ? model_dir_->string() : common::py_none());
    return MLPrediction::refusal("No models for " + pair);
  }

  std::shared_ptr<const FeatureTable> shared_features;
  try {
    shared_features = features_of(df);
  } catch (const std::exception& e) {
    L->error("[ML] Feature calculation failed for {}: {}", pair, e.what());
    L->error("[ML] {}", exception_trace(e));
    return MLPrediction::refusal(std::string("Feature calculation failed: ") + e.what());
  }
  const FeatureTable& df_features = *shared_features;

  const std::size_t rows = df_features.rows();
  const std::size_t total = df_features.names().size();
  // Counted on the feature table, not on the bars passed in. Passing this test also guarantees a
  // newest row for the NaN count and the regime choice.
  if (rows < 50) {
    L->error("[ML] Insufficient features calculated for {}: {} rows (need 50+). Columns: {}", pair, rows, total);
    return MLPrediction::refusal(fmt::format("Insufficient data: {} rows", rows));
  }
  std::size_t valid = 0;
  for (const auto& name : df_features.names())
    if (!std::isnan(df_features.get(name).back())) ++valid;
  // Counts columns whose newest cell is not NaN; infinite cells count as valid here and become 0
  // later. With 100 columns, 49 valid ones are refused and 50 pass.
  if (static_cast<double>(valid) < 0.5 * static_cast<double>(total)) {
    L->error("[ML] Too many NaN features for {}: {}/{} valid", pair, valid, total);
    return MLPrediction::refusal(fmt::format("Insufficient feature data: {}/{} features valid", valid, total));
  }

  const std::string regime = get_market_regime(df_features);
  details.regime = regime;
  // The regime is recorded in the details even when regime models are switched off and the "all"
  // model is asked for.
  std::string model_type = use_regime_models_ ? regime : "all";

  if (!ensure_loaded_locked(pair, model_type)) {
    bool found = false;
    // The first type that loads wins. For regime "trend" the tries are "volatility", "range", then
    // "all", since "trend" itself has just failed and is skipped.
    for (const auto fallback : fallback_chain) {
      if (fallback == model_type) continue;
      if (ensure_loaded_locked(pair, fallback)) {
        L->debug("[ML] {} {} not available, using {}", pair, model_type, fallback);
        model_type = fallback;
        found = true;
        break;
      }
    }
    if (!found) {
      std::vector<std::string> types;
      for (const auto& [t, _] : model_metadata_[pair]) types.push_back(t);
      L->error("[ML] {}: No model available after trying all fallbacks", pair);
      L->error("[ML] Available models for {}: {}", pair, common::py_list(types));
      return MLPrediction::refusal("No model available for " + pair);
    }
  }

  // The shared pointer keeps the classifier alive for the rest of the call. It must be fetched
  // after the loop above, which may have changed model_type and loaded the file.
  const auto model = model_locked(pair, model_type);
  details.model_used = model_type;
  const FeatureFrame X = feature_row(pair, model_type, *model, df_features, true);
  details.features_calculated = static_cast<int>(X.columns.size());

  try {
    L->debug("[ML] {}: Calling predict_proba with X shape {}, columns {}", pair, X.shape_text(),
             common::py_list(first_n(X.columns, 5)));
    const auto proba = first_row(*model, X);
    L->debug("[ML] {}: predict_proba returned {}", pair, values_text(proba));
    if (proba.empty()) {
      L->error("[ML] {}: predict_proba returned invalid result", pair);
      return MLPrediction::refusal("predict_proba returned invalid result");
    }
    // Two-class answers were widened by first_row, so they fill this too. A classifier with
    // another number of classes still gives a signal, but without the three named probabilities.
    if (proba.size() == 3) details.probabilities = ClassProbabilities{proba[0], proba[1], proba[2]};
    const auto [pred_class, confidence] = arg_max(proba);
    if (confidence <= 0.0)
      L->error("[ML] {}: Invalid confidence {} from predict_proba: {}", pair, common::float_repr(confidence),
               values_text(proba));
    const std::string signal = signal_for_class(pred_class);
    details.confidence_level = confidence_level(confidence, confidence_threshold_, high_confidence_threshold_);
    if (return_all_models) details.all_model_predictions = _get_all_model_predictions(pair, X, X.columns);

    MLPrediction result;
    result.signal = signal;
    result.confidence = confidence;
    // details is moved away here, so everything that fills it has to come before this line.
    result.details.single = std::move(details);
    _store_prediction(pair, result.signal, result.confidence, result.details);
    return result;
  } catch (const std::exception& e) {
    L->error("[ML] {}: CRITICAL - Prediction exception: {}", pair, e.what());
    L->error("[ML] {}: Traceback:\n{}", pair, exception_trace(e));
    L->error("[ML] {}: Model type: {}, model_type_used: {}", pair, model->type_name(), model_type);
    L->error("[ML] {}: Input shape: {}", pair, X.shape_text());
    L->error("[ML] {}: Input columns: {}", pair, common::py_list(first_n(X.columns, 10)));
    return MLPrediction::refusal(std::string("Prediction failed: ") + e.what());
  }
}

// Asks each of the four types in turn. One that cannot be loaded or that throws is left out of the
// result, so a failure here does not spoil the caller's own prediction.
NamedMap<ModelTypePrediction> ModelManagerV2::_get_all_model_predictions(const std::string& pair,
                                                                         const FeatureFrame& X,
                                                                         const FeatureNames& /*features*/) {
  std::lock_guard lock(mutex_);
  NamedMap<ModelTypePrediction> out;
  for (const char* type : {"trend", "range", "volatility", "all"}) {
    if (!ensure_loaded_locked(pair, type)) continue;
    const auto model = model_locked(pair, type);
    try {
      const auto proba = three_class_row(*model, X);
      const auto [idx, conf] = arg_max(proba);
      out[type] = ModelTypePrediction{signal_for_class(idx), conf, {proba[0], proba[1], proba[2]}};
    } catch (const std::exception& e) {
      log()->warn("[ML] {}: {} prediction failed in _get_all_model_predictions: {}", pair, type, e.what());
    }
  }
  return out;
}

// ---- ensemble prediction ------------------------------------------------------

namespace {
// Carries the same text as the refusal at the end of the ensemble, so a caller that skips building
// bars gets the answer it would have got with them.
MLPrediction unmodelled_refusal() { return MLPrediction::refusal("No valid model predictions"); }
}  // namespace

std::optional<MLPrediction> ModelManagerV2::ensemble_answer_without_bars(std::string_view pair) const {
  std::lock_guard lock(mutex_);
  // Tests the same condition as the ensemble's early exit, and the two must stay in step. Both
  // look in models_ before anything is loaded, so the ensemble depends on a pair having an entry
  // there ahead of its first load.
  if (models_.find(normalize_pair(pair)) == models_.end()) return unmodelled_refusal();
  return std::nullopt;
}

MLPrediction ModelManagerV2::get_ensemble_prediction(std::string_view pair_in, const RatesFrame& df) {
  std::lock_guard lock(mutex_);
  const auto& L = log();
  const std::string pair = normalize_pair(pair_in);
  // A pair without a model file gets no answer from any member: its feature
  // table, the costliest step of the prediction, is never built.
  if (models_.find(pair) == models_.end()) return unmodelled_refusal();
  const auto shared_features = features_of(df);
  // In a shared scan whose model files were looked at as it opened, the
  // accounts asking about the same bars get the answer the first one got.
  const bool share_answer = feature_shares_ > 0 && file_checks_ > 0;
  if (share_answer)
    for (const SharedAnswer& a : shared_answers_)
      if (a.pair == pair && a.features == shared_features && a.models_version == models_version_) {
        // Recorded again so that the history, which the consistency check of get_filtered_signal
        // reads, has an entry for this call as well.
        _store_prediction(pair, a.result.signal, a.result.confidence, a.result.details);
        return a.result;
      }
  const FeatureTable& df_features = *shared_features;
  const std::string regime = get_market_regime(df_features);

  double sum[3] = {0.0, 0.0, 0.0};
  double total_weight = 0.0;
  NamedMap<EnsembleMemberPrediction> members;
  // The steps that can fail on a bad model come first: if the row or the probabilities throw,
  // neither sum nor total_weight has been touched, and the member drops out of the blend cleanly.
  auto ask = [&](const std::string& type, double weight) {
    const auto model = model_locked(pair, type);
    const auto proba = three_class_row(*model, feature_row(pair, type, *model, df_features, false));
    for (int i = 0; i < 3; ++i) sum[i] += proba[i] * weight;
    total_weight += weight;
    const auto [idx, conf] = arg_max(proba);
    members[type] = EnsembleMemberPrediction{signal_for_class(idx), conf, weight};
  };

  for (const auto& [type_view, weight] : regime_ensemble_weights(regime)) {
    const std::string type(type_view);
    if (!ensure_loaded_locked(pair, type)) continue;
    try {
      ask(type, weight);
    } catch (const std::exception& e) {
      L->warn("[ML] {}: {} ensemble prediction failed: {}", pair, type, e.what());
    }
  }
  // Comparing with exactly 0.0 works because the weights are positive constants, so any member
  // that answered has moved the total off zero.
  if (total_weight == 0.0 && ensure_loaded_locked(pair, "all")) {
    try {
      ask("all", 1.0);
    } catch (const std::exception& e) {
      L->warn("[ML] {}: 'all' fallback prediction failed: {}", pair, e.what());
    }
  }
  if (total_weight == 0.0) return MLPrediction::refusal("No valid model predictions");

  // Dividing by the weight that answered rescales the blend. In a "range" regime without a trend
  // model the total is 0.90, so range counts 0.55/0.90 = 0.61 and volatility 0.39. Rows {0.2, 0.5,
  // 0.3} and {0.1, 0.3, 0.6} then give about {0.16, 0.42, 0.42}, the middle one slightly ahead at
  // 0.422 against 0.417.
  const std::vector<double> blend = {sum[0] / total_weight, sum[1] / total_weight, sum[2] / total_weight};
  const auto [idx, confidence] = arg_max(blend);
  EnsembleDetails details;
  details.pair = pair;
  details.regime = regime;
  details.ensemble_probabilities = {blend[0], blend[1], blend[2]};
  details.model_predictions = std::move(members);
  details.confidence_level = confidence_level(confidence, confidence_threshold_, high_confidence_threshold_);

  MLPrediction result;
  result.signal = signal_for_class(idx);
  result.confidence = confidence;
  result.details.ensemble = std::move(details);
  _store_prediction(pair, result.signal, result.confidence, result.details);
  // Uses the version as it stands now, after the loads this call may have triggered; the version
  // from the start of the call would not match on the next request. Refusals return earlier and
  // are not kept.
  if (share_answer) shared_answers_.push_back({pair, shared_features, models_version_, result});
  return result;
}

// ---- filtered signal ------------------------------------------------------------

FilteredSignal ModelManagerV2::get_filtered_signal(std::string_view pair, const RatesFrame& df,
                                                   bool require_high_confidence, int require_consistency) {
  // Held across the ensemble call and the history check, so no other thread can record a
  // prediction for the pair in between.
  std::lock_guard lock(mutex_);
  MLPrediction p = get_ensemble_prediction(pair, df);
  // The confidence and details are passed on even when the signal is withheld, so a caller can see
  // what was filtered and why.
  FilteredSignal out{std::nullopt, p.confidence, std::move(p.details)};
  const double threshold = require_high_confidence ? high_confidence_threshold_ : confidence_threshold_;
  // A confidence equal to the threshold passes. This test comes first, so its reason is the one
  // reported when several would apply.
  if (p.confidence < threshold) {
    out.details.filtered_reason = fmt::format("Confidence {} < threshold {}", common::format_fixed(p.confidence, 2),
                                              common::format_fixed(threshold, 2));
    return out;
  }
  if (require_consistency > 0) {
    const auto* records = prediction_history_.find(normalize_pair(pair));
    const auto n = static_cast<std::size_t>(require_consistency);
    // Also keeps the iterator arithmetic below from stepping before the start of the records.
    if (!records || records->size() < n) {
      out.details.filtered_reason = "Not enough history for consistency check";
      return out;
    }
    std::vector<std::string> recent;
    // The ensemble records its answer before returning, so the window includes the current
    // prediction: a requirement of 3 means this one and the two before it. "buy, buy, buy" passes,
    // "sell, buy, buy" is withheld, and a requirement of 1 compares the prediction with itself.
    for (auto it = records->end() - static_cast<std::ptrdiff_t>(n); it != records->end(); ++it)
      recent.push_back(it->signal);
    const bool all_same = std::all_of(recent.begin(), recent.end(), [&](const auto& s) { return s == recent[0]; });
    if (!all_same || recent.back() != p.signal) {
      out.details.filtered_reason = "Inconsistent signals: " + common::py_list(recent);
      return out;
    }
  }
  // Tested last, so a "hold" that is too weak or inconsistent is reported with that reason
  // instead.
  if (p.signal == "hold") {
    out.details.filtered_reason = "Hold signal";
    return out;
  }
  out.signal = p.signal;
  return out;
}

}  // namespace corvantis::trading::ml

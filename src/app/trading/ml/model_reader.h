#pragma once
// Reads one model file of the models folder into a classifier. Model files
// are data only: LightGBM text models and XGBoost JSON models (read by
// platform/gbdt), and model manifests, JSON documents that stand for a
// wrapped model or a two-model ensemble:
//
//   wrapper   {"model": <classifier>, "feature_names": [...],
//              "scaler": ..., "accuracy": 0.61, "f1": 0.58}
//   ensemble  {"type": "ensemble", "lgb_model": "<file>", "xgb_model": "<file>",
//              "weights": [0.6, 0.4], "feature_names": [...]}
//
// where <classifier> is the file name of a LightGBM or XGBoost model, or an
// ensemble object as above. Member files are named relative to the
// manifest's folder and must lie inside it; either member may be null.
// Everything is checked before anything is returned, so a caller gets a
// complete, usable model or an exception naming the file and the problem.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "app/trading/ml/train_models_v3.h"

namespace corvantis::trading::ml {

// A model file or manifest that cannot be used; the text names the file.
class ModelFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ModelFileContent {
  std::shared_ptr<const ModelClassifier> model;
  bool wrapped = false;                        // a wrapper manifest
  std::optional<FeatureNames> feature_names;   // the wrapper's feature order
  std::optional<nlohmann::ordered_json> scaler;
  std::optional<nlohmann::ordered_json> accuracy;
  std::optional<nlohmann::ordered_json> f1;
};

// Reads one LightGBM or XGBoost file. The model manager passes one that
// shares the files it has already read.
using TreeModelLoader =
    std::function<std::shared_ptr<const gbdt::Classifier>(const std::filesystem::path&)>;

// Reads a model manifest (by its extension, see model_formats.h) or a
// LightGBM or XGBoost tree model (recognised by content); tree models are
// read with `load_tree`, gbdt::load_model when it is empty. Throws ModelFileError (or gbdt::ModelError
// for a broken tree model) when the file cannot be used.
ModelFileContent read_model_file(const std::filesystem::path& path, const TreeModelLoader& load_tree = {});

// Checks a feature order that a manifest or sidecar gives for `model`: a list
// of distinct names, as many as a bare model takes. Throws ModelFileError
// naming `source` otherwise. An ensemble lines its input up by name, so any
// list of distinct names serves it.
FeatureNames check_feature_order(const nlohmann::ordered_json& names, const ModelClassifier& model,
                                 const std::string& source);

}  // namespace corvantis::trading::ml

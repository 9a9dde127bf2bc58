#pragma once
// The machine-learning package's entry for the rest of the program: whether
// machine learning is usable, factories for the model manager and the feature
// engine, and the models folder, decided once by the package's set-up.
//
// Machine learning counts as available only when the models folder holds at
// least one model file the catalogue can use; otherwise `is_available()` is
// false and the status's "error" says why, so that callers fall back to
// technical signals instead of answering "hold" on every scan.
//
// Start-up registers the four accessors with the module registry of
// app/trading/signals/imports.h under "app.trading.ml".
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/trading/ml/feature_engine_v2.h"
#include "app/trading/ml/model_formats.h"
#include "app/trading/ml/model_manager_v2.h"

namespace corvantis::trading::ml {

// Each makes a new object with no arguments.
using ModelManagerFactory = std::function<std::shared_ptr<ModelManagerV2>()>;
using FeatureEngineFactory = std::function<std::shared_ptr<FeatureEngineV2>()>;

// ML_STATUS: the outcome of the set-up.
struct MlStatus {
  bool available = false;
  ModelManagerFactory model_manager;    // empty unless available
  FeatureEngineFactory feature_engine;  // empty unless available
  std::optional<std::string> models_path;
  std::optional<std::string> error;
  std::optional<bool> is_compiled;  // set once the set-up ran its search

  // {"available", "model_manager", "feature_engine", "models_path", "error"
  // [, "is_compiled"]}, the factories written as the names of what they make.
  OrderedJson to_json() const;
};

// The set-up step: finds the models folder (the one search of
// model_formats.h), checks that its catalogue is usable and fills `status`.
// True when it completed (even with machine learning unavailable), false
// when it caught a failure, whose text is then in "error".
bool _setup_ml(MlStatus& status, const ModelSearchRoots& roots = ModelSearchRoots::of_this_build());
// The models folder as the set-up logs it: the first candidate holding a
// model file, with a warning for each candidate before it that exists
// without one.
std::optional<std::filesystem::path> _get_models_path(const ModelSearchRoots& roots);

// Runs the set-up once for this process; the accessors run it too when
// start-up has not.
void init_ml();
MlStatus ML_STATUS();

bool is_available();
// Empty unless machine learning is available.
ModelManagerFactory get_model_manager();
FeatureEngineFactory get_feature_engine();
std::optional<std::string> get_models_path();

// Tests: replace the process-wide status, or forget it so that the next
// accessor runs the set-up again.
void set_ml_status_for_testing(MlStatus status);
void reset_ml_status();

}  // namespace corvantis::trading::ml

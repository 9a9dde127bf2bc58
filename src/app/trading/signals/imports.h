#pragma once
// Where the program's machine-learning components come from, decided once at
// start-up, and where the trained model files lie.
//
// Components are looked up by dotted module name in the start-up registry
// (`module_registry()`): start-up code registers the machine-learning package
// under "app.trading.ml" before anything reads the outcome. No code is ever
// loaded from disk: an in-house module pair counts only when it is linked
// into the program and registered as "ml.model_manager_v2" and
// "ml.feature_engine_v2".
//
// The outcome (`imports()`): the status record IMPORTS_STATUS and the two
// selected factories `ModelManager` and `FeatureEngine`, each made with no
// arguments by the engine.
#include <any>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/common/json_file.h"
#include "app/trading/ml/model_formats.h"

namespace corvantis::trading {

namespace ml {
class ModelManagerV2;
class FeatureEngineV2;
}  // namespace ml

using ModelManagerFactory = std::function<std::shared_ptr<ml::ModelManagerV2>()>;
using FeatureEngineFactory = std::function<std::shared_ptr<ml::FeatureEngineV2>()>;

// ---------------------------------------------------------------------------
// Start-up registry of named modules

// A lookup of a name nobody registered, or of an entry a module lacks.
class ModuleLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ModuleRegistry {
 public:
  template <class Module>
  void add(const std::string& name, Module module) {
    std::lock_guard lock(mutex_);
    modules_[name] = std::move(module);
  }
  // The module registered under `name` as a `Module`; ModuleLoadError
  // "No module named '<name>'" when there is none.
  template <class Module>
  Module load(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = modules_.find(name);
    if (it == modules_.end()) throw ModuleLoadError("No module named '" + name + "'");
    if (const Module* m = std::any_cast<Module>(&it->second)) return *m;
    throw ModuleLoadError("module '" + name + "' is not of the expected kind");
  }
  void remove(const std::string& name);
  void clear();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::any> modules_;
};

ModuleRegistry& module_registry();

// What the machine-learning package offers under "app.trading.ml": its four
// accessors. An entry left empty is missing from the module.
struct MlPackageModule {
  std::function<bool()> is_available;
  std::function<ModelManagerFactory()> get_model_manager;
  std::function<FeatureEngineFactory()> get_feature_engine;
  std::function<std::optional<std::string>()> get_models_path;
};

inline constexpr const char* ML_PACKAGE_MODULE = "app.trading.ml";
// In-house modules: a ModelManagerFactory and a FeatureEngineFactory.
inline constexpr const char* IN_HOUSE_MODEL_MANAGER_MODULE = "ml.model_manager_v2";
inline constexpr const char* IN_HOUSE_FEATURE_ENGINE_MODULE = "ml.feature_engine_v2";

// Registers the program's machine-learning package under "app.trading.ml",
// running its set-up (ml::init_ml) first. The first imports() calls it
// before its discovery; a package already registered under that name is
// left as it is.
void register_ml_package(ModuleRegistry& registry = module_registry());

// ---------------------------------------------------------------------------
// The outcome

// IMPORTS_STATUS. The last three members exist only once written
// (`to_json` leaves them out until then).
struct ImportsStatus {
  bool quandro_available = false;  // either source was taken
  bool ml_available = false;       // either source was taken
  std::optional<std::string> quandro_path;  // "compiled" when the in-house modules are linked in
  std::vector<std::string> errors;          // only when no source was taken
  std::optional<bool> quandro_compiled;
  std::optional<bool> bundled_ml;           // true: the package; false: the in-house modules
  bool has_models_path = false;             // written when the package was taken
  std::optional<std::string> models_path;   // the package's model folder, or null

  // Keys in the order they are written.
  common::OrderedJson to_json() const;
};

struct ImportsResult {
  ImportsStatus status;
  ModelManagerFactory ModelManager;    // empty until a source is taken
  FeatureEngineFactory FeatureEngine;  // empty until a source is taken
};

// The loading step: the package first, then linked-in in-house modules.
// Never throws: any failure is recorded in `errors` and logged.
ImportsResult load_imports(const ModuleRegistry& registry = module_registry(),
                           const ml::ModelSearchRoots& roots = ml::ModelSearchRoots::of_this_build());

// The process-wide outcome: `load_imports` runs on the first call, once,
// after `register_ml_package`, whoever calls first.
const ImportsResult& imports();
ImportsStatus IMPORTS_STATUS();
// Tests replace the outcome, or forget it so the next `imports()` runs the
// step again.
void set_imports_for_testing(ImportsResult result);
void reset_imports();

// The folder of trained model files, or nothing. Installed: the folders next
// to the executable. Development: the package's folder in the sources, then
// the package's own models folder from `status`, then the server's.
std::optional<std::filesystem::path> get_models_path(const ImportsStatus& status,
                                                     const ml::ModelSearchRoots& roots);
std::optional<std::filesystem::path> get_models_path();

}  // namespace corvantis::trading

/*
 * Decides where the two machine-learning factories come from and which folder holds the model
 * files. The first call of imports() registers the program's package, runs load_imports and keeps
 * the result in one mutex-guarded state that later calls read. load_imports tries the registered
 * package first, then the in-house pair, and turns failures into status entries instead of
 * exceptions. The registry has a lock of its own, and get_models_path works from the finished
 * status and a list of candidate folders.
 */
#include "app/trading/signals/imports.h"

#include <system_error>

#include "app/common/logging.h"
#include "app/common/pytext.h"
#include "app/trading/ml/ml.h"

namespace fs = std::filesystem;

namespace corvantis::trading {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = common::get_logger("app.trading.imports");
  return log;
}

// An empty std::function tests false, which is how an accessor left out of a module is noticed
// here and not later at its call. The result refers to the argument itself, so the argument has to
// outlive it.
template <class Entry>
const Entry& entry(const Entry& e, const char* name, const char* module) {
  if (!e) throw ModuleLoadError(std::string("cannot import name '") + name + "' from '" + module + "'");
  return e;
}

// Makes linked-in in-house modules reachable. There is deliberately no
// folder fallback (a "quandro" folder beside the program put on a module
// search path): code is never loaded from a folder anyone could write to.
bool setup_in_house_modules(const ModuleRegistry& registry, const ml::ModelSearchRoots& roots,
                            ImportsStatus& status) {
  logger()->info("[imports] is_compiled={}, exe_dir={}", common::py_bool(roots.installed),
                 roots.executable_dir.string());
  try {
    // The loaded factory is dropped, as the call only probes that the name is registered with the
    // right kind. The feature engine is not probed, so load_imports can still fail after this
    // function returned true.
    registry.load<ModelManagerFactory>(IN_HOUSE_MODEL_MANAGER_MODULE);
  } catch (const ModuleLoadError&) {
    return false;
  }
  status.quandro_path = "compiled";
  status.quandro_compiled = true;
  logger()->info("[imports] ML modules are COMPILED into binary (protected)");
  return true;
}

// The optional tells "not run yet" apart from "ran and found nothing", which is a filled result
// with empty factories.
struct ImportsState {
  std::mutex mutex;
  std::optional<ImportsResult> result;
};

ImportsState& state() {
  // A function-local static is built on first use, and the language makes that first use
  // thread-safe.
  static ImportsState s;
  return s;
}

}  // namespace

// Erasing a name that is not registered does nothing. Modules already handed out by load are
// copies and are not affected.
void ModuleRegistry::remove(const std::string& name) {
  std::lock_guard lock(mutex_);
  modules_.erase(name);
}

void ModuleRegistry::clear() {
  std::lock_guard lock(mutex_);
  modules_.clear();
}

ModuleRegistry& module_registry() {
  static ModuleRegistry registry;
  return registry;
}

void register_ml_package(ModuleRegistry& registry) {
  try {
    // Used as a probe. A name held by a module of another kind throws as well, so that entry is
    // replaced by the add below.
    registry.load<MlPackageModule>(ML_PACKAGE_MODULE);
    return;
  } catch (const ModuleLoadError&) {
  }
  // Runs before the package is added: if it throws, nothing is registered and a later call tries
  // again.
  ml::init_ml();
  // The lambdas call into ml when they are run, so load_imports sees the state of that moment and
  // not of the registration.
  MlPackageModule package;
  package.is_available = [] { return ml::is_available(); };
  package.get_model_manager = [] { return ModelManagerFactory(ml::get_model_manager()); };
  package.get_feature_engine = [] { return FeatureEngineFactory(ml::get_feature_engine()); };
  package.get_models_path = [] { return ml::get_models_path(); };
  registry.add(ML_PACKAGE_MODULE, std::move(package));
}

common::OrderedJson ImportsStatus::to_json() const {
  common::OrderedJson j = common::OrderedJson::object();
  j["quandro_available"] = quandro_available;
  j["ml_available"] = ml_available;
  // This key is written in every case, as null when unset, while quandro_compiled and bundled_ml
  // are left out until they have a value.
  j["quandro_path"] = quandro_path ? common::OrderedJson(*quandro_path) : nullptr;
  j["errors"] = errors;
  if (quandro_compiled) j["quandro_compiled"] = *quandro_compiled;
  if (bundled_ml) j["bundled_ml"] = *bundled_ml;
  // The flag is needed because a null models_path has two meanings: without the flag the key is
  // absent, with it the key is present and null.
  if (has_models_path) j["models_path"] = models_path ? common::OrderedJson(*models_path) : nullptr;
  return j;
}

// An unavailable package or a ModuleLoadError leads on to the in-house modules. Any other
// std::exception goes to the outer handler and skips them.
ImportsResult load_imports(const ModuleRegistry& registry, const ml::ModelSearchRoots& roots) {
  ImportsResult result;
  ImportsStatus& status = result.status;
  std::vector<std::string> failures;
  try {
    // The program's own package.
    try {
      auto package = registry.load<MlPackageModule>(ML_PACKAGE_MODULE);
      // These four names refer into the local package copy. All four are checked before the first
      // is called, so an incomplete package is rejected before any of its code runs.
      const auto& is_available = entry(package.is_available, "is_available", ML_PACKAGE_MODULE);
      const auto& get_model_manager = entry(package.get_model_manager, "get_model_manager", ML_PACKAGE_MODULE);
      const auto& get_feature_engine = entry(package.get_feature_engine, "get_feature_engine", ML_PACKAGE_MODULE);
      const auto& get_models_path = entry(package.get_models_path, "get_models_path", ML_PACKAGE_MODULE);
      if (is_available()) {
        ModelManagerFactory manager = get_model_manager();
        FeatureEngineFactory engine = get_feature_engine();
        // Both factories are required. If one is empty, control falls through to the in-house step
        // without adding to failures.
        if (manager && engine) {
          // Fetched before result is touched, so an exception here leaves no half-filled outcome.
          std::optional<std::string> models_path = get_models_path();
          result.ModelManager = std::move(manager);
          result.FeatureEngine = std::move(engine);
          status.ml_available = true;
          status.quandro_available = true;
          status.bundled_ml = true;
          status.has_models_path = true;
          status.models_path = std::move(models_path);
          logger()->info("[OK] BUNDLED ML modules loaded (app.trading.ml)");
          return result;
        }
      }
    } catch (const ModuleLoadError& e) {
      failures.push_back(std::string("Bundled ML import error: ") + e.what());
      logger()->debug("Bundled ML not available: {}", e.what());
    }

    // In-house modules linked into the program.
    if (setup_in_house_modules(registry, roots, status)) {
      try {
        auto manager = registry.load<ModelManagerFactory>(IN_HOUSE_MODEL_MANAGER_MODULE);
        auto engine = registry.load<FeatureEngineFactory>(IN_HOUSE_FEATURE_ENGINE_MODULE);
        result.ModelManager = entry(manager, "ModelManagerV2", IN_HOUSE_MODEL_MANAGER_MODULE);
        result.FeatureEngine = entry(engine, "FeatureEngineV2", IN_HOUSE_FEATURE_ENGINE_MODULE);
        status.ml_available = true;
        status.quandro_available = true;
        status.bundled_ml = false;
        logger()->info("[OK] ML modules imported from quandro (dev fallback)");
        return result;
      } catch (const ModuleLoadError& e) {
        // The manager is assigned before the engine is checked, so an empty engine entry would
        // otherwise leave a manager without its engine.
        result.ModelManager = nullptr;
        result.FeatureEngine = nullptr;
        failures.push_back(std::string("quandro ML modules: ") + e.what());
        logger()->warn("quandro ML modules not available: {}", e.what());
      }
    }
  } catch (const std::exception& e) {
    // A failure of the package's own set-up must not stop the program: it is
    // recorded like a module that could not be loaded.
    result.ModelManager = nullptr;
    result.FeatureEngine = nullptr;
    failures.push_back(std::string("ML set-up failed: ") + e.what());
    logger()->error("[ERROR] ML set-up failed: {}", e.what());
  }

  status.ml_available = false;
  status.quandro_available = false;
  // The list can be empty here, for instance when the package loaded but reported itself
  // unavailable and no in-house manager is registered. The general text then keeps errors from
  // being empty.
  status.errors = failures.empty() ? std::vector<std::string>{"No ML modules available"} : failures;
  logger()->warn("[WARN] No ML modules available - signals will use technical indicators only");
  return result;
}

const ImportsResult& imports() {
  ImportsState& s = state();
  // Held through the whole first load, so concurrent first callers wait for one result. Code run
  // during the load must not call imports(), because this mutex cannot be taken twice by one
  // thread.
  std::lock_guard lock(s.mutex);
  if (!s.result) {
    // Whoever asks first (a view's status line, or the engine as it starts)
    // gets the answer the engine trades on: without the program's own
    // package registered, an early view would leave the engine on the
    // technical-indicator stand-in for the rest of the run.
    register_ml_package();
    // Stored only once both steps have returned. An exception from the registration leaves the
    // state empty, and the next call starts over.
    s.result = load_imports();
  }
  // The reference points into the shared state and is used after the lock is released, so it holds
  // only until reset_imports destroys the result.
  return *s.result;
}

ImportsStatus IMPORTS_STATUS() { return imports().status; }

// With a result in place, imports() runs neither the registration nor the loading.
void set_imports_for_testing(ImportsResult result) {
  ImportsState& s = state();
  std::lock_guard lock(s.mutex);
  s.result = std::move(result);
}

void reset_imports() {
  ImportsState& s = state();
  std::lock_guard lock(s.mutex);
  s.result.reset();
}

std::optional<fs::path> get_models_path(const ImportsStatus& status, const ml::ModelSearchRoots& roots) {
  std::vector<fs::path> candidates = ml::models_dir_candidates(roots);
  if (roots.installed) {
    logger()->info("[imports] Compiled mode - checking for models at: {}", ml::folder_list_text(candidates));
  } else {
    // Relies on at least one candidate, the first being the folder in the sources.
    const fs::path bundled = candidates.front();
    if (ml::count_model_files(bundled) > 0) {
      logger()->info("[imports] Dev mode - found bundled models at: {}", bundled.string());
      return bundled;
    }
    std::error_code ec;
    // This folder is accepted because it exists, without counting its model files. The error_code
    // form makes an unreadable path count as absent instead of throwing.
    if (status.models_path && !status.models_path->empty() && fs::exists(*status.models_path, ec))
      return fs::path(*status.models_path);
    // The first folder was just found to hold no model files, so only the others are left to
    // check.
    candidates.erase(candidates.begin());
  }
  for (const auto& dir : candidates) {
    std::size_t n = ml::count_model_files(dir);
    if (n > 0) {
      logger()->info("[imports] Found {} models at: {}", n, dir.string());
      return dir;
    }
  }
  logger()->warn("[imports] No models found! Checked: {}", ml::folder_list_text(candidates));
  return std::nullopt;
}

std::optional<fs::path> get_models_path() {
  // Goes through imports(), so calling this first also triggers the loading step.
  return get_models_path(imports().status, ml::ModelSearchRoots::of_this_build());
}

}  // namespace corvantis::trading

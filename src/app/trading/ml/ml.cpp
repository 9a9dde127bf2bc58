/*
 * Decides once per process whether machine learning can be used, and hands the outcome to callers
 * as a status with two factories. The set-up finds a models folder, checks that its files name at
 * least one pair, and fills the status, turning a caught exception into an unavailable status with
 * an error text. The accessors go through one function that runs the set-up on first use and then
 * returns a copy of the stored status. That status is shared between threads and is read and
 * written under its mutex.
 */
#include "app/trading/ml/ml.h"

#include <algorithm>
#include <mutex>

#include "app/common/logging.h"
#include "app/common/pytext.h"

namespace corvantis::trading::ml {
namespace fs = std::filesystem;

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = common::get_logger("app.trading.ml");
  return logger;
}

// The first `n` entry names of a folder in name order; empty when it cannot
// be listed (a file, say).
std::vector<std::string> entry_names(const fs::path& dir, std::size_t n, bool folders_only) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code overloads keep an unreadable folder from throwing, which would turn a mere log
  // line into a failed set-up. An error part way through ends the loop and keeps the names read so
  // far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!folders_only || it->is_directory(type_ec)) names.push_back(it->path().filename().string());
  }
  // Directory order is unspecified, so the sort must come before the cut for the result to be the
  // first names.
  std::sort(names.begin(), names.end());
  if (names.size() > n) names.resize(n);
  return names;
}

struct Process {
  std::mutex mutex;
  // Empty until the set-up has run; init_ml uses this to tell whether there is work to do.
  std::optional<MlStatus> status;
};

Process& process() {
  static Process p;
  return p;
}

}  // namespace

OrderedJson MlStatus::to_json() const {
  auto opt = [](const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(); };
  OrderedJson j{{"available", available},
                {"model_manager", model_manager ? OrderedJson("ModelManagerV2") : OrderedJson()},
                {"feature_engine", feature_engine ? OrderedJson("FeatureEngineV2") : OrderedJson()},
                {"models_path", opt(models_path)},
                {"error", opt(error)}};
  // The key is left out, not written as null, when the search never ran.
  if (is_compiled) j["is_compiled"] = *is_compiled;
  return j;
}

std::optional<fs::path> _get_models_path(const ModelSearchRoots& roots) {
  const auto& L = log();
  const auto found = find_models_dir(roots);
  if (roots.installed)
    L->info("[ML] Compiled mode - searching for models in: {}", folder_list_text(found.candidates));
  // The search is already done; this pass replays its candidates in order so that the log explains
  // each one passed over. With no folder found, every existing candidate gets a warning and the
  // result is empty.
  for (const auto& dir : found.candidates) {
    if (found.folder && dir == *found.folder) {
      if (!roots.installed && dir == found.candidates.front())
        L->info("[ML] Dev mode - found bundled models at: {}", dir.string());
      else
        L->info("[ML] Found {} model files at: {}", found.model_count, dir.string());
      return dir;
    }
    std::error_code ec;
    if (fs::exists(dir, ec))
      L->warn("[ML] Path exists but no model files: {} (contents: {})", dir.string(),
              common::py_list(entry_names(dir, 5, false)));
  }
  L->warn("[ML] No model directory found! Searched: {}", folder_list_text(found.candidates));
  if (roots.installed) {
    L->warn("[ML] exe_dir={}", roots.executable_dir.string());
    L->warn("[ML] Directories in exe_dir: {}", common::py_list(entry_names(roots.executable_dir, 10, true)));
  }
  return std::nullopt;
}

bool _setup_ml(MlStatus& status, const ModelSearchRoots& roots) {
  const auto& L = log();
  if (roots.installed) L->info("[ML] Compiled mode detected, using exe dir: {}", roots.executable_dir.string());
  try {
    const auto dir = _get_models_path(roots);
    if (!dir) {
      L->error("[ML] CRITICAL: No models path found! ML predictions will fail.");
      L->error("[ML] is_compiled={}, exe_dir={}", common::py_bool(roots.installed), roots.executable_dir.string());
    } else {
      L->info("[ML] Found {} model files at: {}", count_model_files(*dir), dir->string());
    }
    // Set before the catalogue check, so a folder whose files name no pair is still reported as
    // the path, next to the error.
    status.models_path = dir ? std::optional<std::string>(dir->string()) : std::nullopt;
    status.is_compiled = roots.installed;

    // A folder whose files name no pair gives an empty catalogue: every
    // prediction would be "hold", so machine learning is not offered.
    const std::size_t pairs = dir ? discover_model_files(dir, true).size() : 0;
    if (pairs == 0) {
      status.available = false;
      status.model_manager = nullptr;
      status.feature_engine = nullptr;
      status.error = dir ? "No usable model files in " + dir->string()
                         : "No models directory found (searched: " +
                               folder_list_text(models_dir_candidates(roots)) + ")";
      L->warn("[ML] Machine learning unavailable: {}", *status.error);
      // An unusable folder is a completed set-up, not a failure; false is kept for a caught
      // exception.
      return true;
    }
    status.available = true;
    // Managers load from the folder this status reports, never from another.
    status.model_manager = [folder = *dir] { return std::make_shared<ModelManagerV2>(folder); };
    status.feature_engine = [] { return std::make_shared<FeatureEngineV2>(); };
    status.error.reset();
    L->info("[OK] Bundled ML modules loaded (models at: {})", dir->string());
    return true;
  } catch (const std::exception& e) {
    // The exception may come after the path was stored, so models_path and is_compiled can still
    // hold values here.
    status.available = false;
    status.model_manager = nullptr;
    status.feature_engine = nullptr;
    status.error = e.what();
    L->error("Failed to initialize bundled ML: {}", e.what());
    L->error("{}", exception_trace(e));
    return false;
  }
}

void init_ml() {
  auto& p = process();
  std::lock_guard lock(p.mutex);
  // A failed or unavailable outcome is stored too, so the search is not repeated until the status
  // is reset.
  if (p.status) return;
  MlStatus status;
  _setup_ml(status);
  p.status = std::move(status);
}

MlStatus ML_STATUS() {
  // Must run before the lock below is taken: init_ml locks the same mutex, which is not recursive.
  init_ml();
  auto& p = process();
  std::lock_guard lock(p.mutex);
  return *p.status;
}

bool is_available() { return ML_STATUS().available; }

ModelManagerFactory get_model_manager() {
  const auto s = ML_STATUS();
  return s.available ? s.model_manager : nullptr;
}

FeatureEngineFactory get_feature_engine() {
  const auto s = ML_STATUS();
  return s.available ? s.feature_engine : nullptr;
}

std::optional<std::string> get_models_path() { return ML_STATUS().models_path; }

void set_ml_status_for_testing(MlStatus status) {
  auto& p = process();
  std::lock_guard lock(p.mutex);
  p.status = std::move(status);
}

void reset_ml_status() {
  auto& p = process();
  std::lock_guard lock(p.mutex);
  p.status.reset();
}

}  // namespace corvantis::trading::ml

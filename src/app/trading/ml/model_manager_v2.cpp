// Model manager: set-up, the models folder, discovery of model files,
// loading, diagnostics and the shared instance. The predictions are in
// model_prediction.cpp.
#include "app/trading/ml/model_manager_v2.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "app/common/json_file.h"
#include "app/common/logging.h"
#include "app/common/paths.h"
#include "app/common/pytext.h"
#include "app/trading/ml/model_formats.h"

namespace corvantis::trading::ml {
namespace fs = std::filesystem;

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = common::get_logger("app.trading.ml.model_manager_v2");
  return logger;
}

std::string dir_text(const std::optional<fs::path>& dir) { return dir ? dir->string() : common::py_none(); }

// Throws when the file cannot be examined, for instance because it vanished after being listed;
// discovery does not catch this, so it reaches whoever builds the manager.
double mtime_seconds(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0)
    throw fs::filesystem_error("cannot read the modification time", p,
                               std::error_code(errno, std::generic_category()));
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
}

// Empty parts are kept and the result has at least one element: "EURUSD_trend_v3" gives three
// parts, "EURUSD" one, and "" one empty part. Discovery can therefore read parts[0] once it has
// checked the count.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto pos = s.find(sep, start);
    parts.emplace_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) return parts;
    start = pos + 1;
  }
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// Joins the table's extensions for log text, giving ".model.json/.lgb.txt/.xgb.json".
std::string extension_list() {
  std::vector<std::string> ext;
  for (const auto& f : MODEL_FILE_FORMATS) ext.emplace_back(f.extension);
  std::string out;
  for (std::size_t i = 0; i < ext.size(); ++i) out += (i ? "/" : "") + ext[i];
  return out;
}

// The folder of this component: the executable's folder when installed, the
// package's source folder in a development build.
fs::path module_folder() {
  const auto roots = ModelSearchRoots::of_this_build();
  return roots.installed ? roots.executable_dir : roots.source_root / "app" / "trading" / "ml";
}

std::optional<fs::path> find_models_dir_logged() {
  const auto& L = log();
  const auto roots = ModelSearchRoots::of_this_build();
  const auto found = find_models_dir(roots);
  if (found.folder) {
    L->info("[ModelManager] Found {} models at: {}", found.model_count, found.folder->string());
    return found.folder;
  }
  L->error("[ModelManager] CRITICAL: No models found!");
  L->error("[ModelManager]   - Searched: {}", folder_list_text(found.candidates));
  L->error("[ModelManager]   - Executable dir: {}", roots.executable_dir.string());
  L->error("[ModelManager]   - Is compiled: {}", common::py_bool(roots.installed));
  L->error("[ModelManager] This will cause all ML predictions to return 0.0% confidence");
  return std::nullopt;
}

// A sidecar document, read without ever touching the file.
OrderedJson read_side_file(const fs::path& path) {
  // Both failure kinds below, too deep and not valid JSON, leave as ModelFileError with the path
  // in the text, so the loader's log names the file at fault. The depth check has to come before
  // the parse result is handed to any code that walks it.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ModelFileError(fmt::format("side file \"{}\": cannot be opened", path.string()));
  std::ostringstream buf;
  buf << in.rdbuf();
  try {
    // Side files travel with model files that users hand each other: one
    // nested deep enough to exhaust the stack of whatever walks it later is
    // refused here.
    common::check_json_depth(buf.str(), fmt::format("side file \"{}\"", path.string()));
  } catch (const std::runtime_error& e) {
    throw ModelFileError(e.what());
  }
  try {
    return OrderedJson::parse(buf.str());
  } catch (const OrderedJson::exception& e) {
    throw ModelFileError(fmt::format("side file \"{}\": not valid JSON: {}", path.string(), e.what()));
  }
}

// The modification time a stamp read, in seconds since the epoch, as
// discovery reads it.
double mtime_seconds(const FileStamp& s) {
  // Rounds towards minus infinity, so that the nanosecond rest is never negative, as in a
  // timespec. A stamp of -1 ns gives sec = -1 and a rest of 999,999,999 ns; plain division would
  // give 0 and -1.
  const std::int64_t sec = s.mtime_ns >= 0 ? s.mtime_ns / 1'000'000'000 : -((-s.mtime_ns + 999'999'999) / 1'000'000'000);
  return static_cast<double>(sec) + static_cast<double>(s.mtime_ns - sec * 1'000'000'000) * 1e-9;
}

}  // namespace

// ---- records ------------------------------------------------------------------

OrderedJson ModelFileRecord::to_json() const {
  // The optional values are left out when absent, not written as null, so a record that has not
  // been loaded shows just the five fields set here.
  OrderedJson j{{"path", path.string()},
                {"version", version},
                {"mtime", mtime},
                {"score", OrderedJson::array({score.format_flag, score.mtime, score.version})},
                {"loaded", loaded}};
  if (scaler) j["scaler"] = *scaler;
  if (accuracy) j["accuracy"] = *accuracy;
  if (f1) j["f1"] = *f1;
  if (info) j["info"] = *info;
  return j;
}

OrderedJson ModelDiagnostics::to_json() const {
  OrderedJson loaded = OrderedJson::object();
  // A pair without a loaded model still appears, with an empty list.
  for (const auto& [pair, types] : models_loaded) loaded[pair] = types;
  return OrderedJson{{"model_dir", model_dir ? OrderedJson(model_dir->string()) : OrderedJson()},
                     {"model_dir_exists", model_dir_exists},
                     {"models_discovered", models_discovered},
                     {"pairs_available", pairs_available},
                     {"models_loaded", std::move(loaded)},
                     {"is_compiled", is_compiled},
                     {"executable_folder", executable_folder.string()},
                     {"module_folder", module_folder.string()}};
}

// ---- file-name grammar and discovery ----------------------------------------

std::string model_type_of(std::string_view stem) {
  // The whole stem is searched without regard to case, and the first match in this order wins:
  // "EURUSD_range_trend" is a "trend" model. A stem that names no type serves as "all".
  const std::string s = lower(stem);
  for (const char* type : {"trend", "range", "volatility"})
    if (s.find(type) != std::string::npos) return type;
  return "all";
}

int model_version_of(std::string_view stem) {
  // The search is case-sensitive and looks for the higher version first, so a stem holding both
  // "v3" and "v2" counts as 3, and one with neither counts as 1.
  if (stem.find("v3") != std::string_view::npos) return 3;
  if (stem.find("v2") != std::string_view::npos) return 2;
  return 1;
}

// Builds the catalogue pair -> type -> best file from names and modification times alone; no model
// is read here. With no folder, a missing folder or no model files the result is an empty
// catalogue, which the constructor accepts.
ModelFileCatalog discover_model_files(const std::optional<fs::path>& dir, bool quiet) {
  // A logger without sinks swallows the messages, so the quiet path runs the same code as the
  // logged one.
  static const auto silent = std::make_shared<spdlog::logger>("silent");
  const auto& L = quiet ? silent : log();
  ModelFileCatalog catalog;
  if (!dir) {
    L->error("[ModelManager] model_dir is None - models WILL NOT be discovered");
    return catalog;
  }
  if (!fs::exists(*dir)) {
    L->error("[ModelManager] model_dir does not exist: {}", dir->string());
    L->error("[ModelManager] This will cause predict() to return 0.0% confidence for all pairs");
    return catalog;
  }
  // Bare models first, then manifests, each in name order: between files of
  // equal score the first one met stays.
  auto files = list_model_files(*dir);
  // Dereferencing the format is valid because list_model_files returns only names that have one.
  // The partition must be stable to keep the name order inside each group.
  std::stable_partition(files.begin(), files.end(),
                        [](const fs::path& f) { return !model_file_format(f)->preferred; });
  L->info("[ModelManager] Found {} model files in {}", files.size(), dir->string());
  if (files.empty()) {
    L->error("[ModelManager] CRITICAL: No {} files in {}", extension_list(), dir->string());
    return catalog;
  }

  NamedMap<std::vector<std::string>> types_seen;
  for (const auto& file : files) {
    const std::string stem = model_file_stem(file);
    const auto parts = split(stem, '_');
    // A name needs at least a pair and one more part: "EURUSD.lgb.txt" has the stem "EURUSD" and
    // is skipped.
    if (parts.size() < 2) {
      L->debug("[ModelManager] Skipping file with insufficient parts: {}", stem);
      continue;
    }
    const std::string pair = upper(parts[0]);
    auto& records = catalog[pair];
    const std::string type = model_type_of(stem);
    ModelFileRecord rec;
    rec.path = file;
    rec.version = model_version_of(stem);
    rec.mtime = mtime_seconds(file);
    rec.score = {model_file_format(file)->preferred, rec.mtime, rec.version};
    auto it = records.find(type);
    if (it == records.end()) records.emplace(type, std::move(rec));
    else if (rec.score > it->second.score) it->second = std::move(rec);
    // Types are noted in the order met, even when the file itself loses to a better one; this list
    // serves the log lines below only.
    auto& seen = types_seen[pair];
    if (std::find(seen.begin(), seen.end(), type) == seen.end()) seen.push_back(type);
  }

  L->info("[ModelManager] Discovered models for {} pairs", catalog.size());
  std::vector<std::string> pairs;
  for (const auto& [pair, _] : catalog) pairs.push_back(pair);
  std::sort(pairs.begin(), pairs.end());
  for (const auto& pair : pairs) L->info("[ModelManager]   {}: {}", pair, common::py_list(types_seen[pair]));
  return catalog;
}

// ---- construction ------------------------------------------------------------

ModelManagerV2::ModelManagerV2(std::optional<fs::path> model_dir, double confidence_threshold,
                               double high_confidence_threshold, bool use_regime_models, bool prefer_v3)
    : model_dir_(model_dir ? std::move(model_dir) : find_models_dir_logged()),
      confidence_threshold_(confidence_threshold),
      high_confidence_threshold_(high_confidence_threshold),
      use_regime_models_(use_regime_models),
      prefer_v3_(prefer_v3),
      feature_engine_(true),
      reader_([this](const fs::path& p) {
        // Tree models are fetched through tree_model, which caches them and adds their stamps to
        // files_read_. The lambdas capture this, so the manager must stay at its address while the
        // reader is in use.
        return read_model_file(p, [this](const fs::path& tree) { return tree_model(tree); });
      }) {
  const auto& L = log();
  // An empty path passed in counts as no folder. It does not start the search, which runs only
  // when no path was given.
  if (model_dir_ && model_dir_->empty()) model_dir_.reset();
  if (model_dir_ && fs::is_directory(*model_dir_)) {
    L->info("[ModelManager] Model directory: {} ({} model files)", model_dir_->string(),
            count_model_files(*model_dir_));
  } else {
    L->error("[ModelManager] CRITICAL: Model directory not found! model_dir={}", dir_text(model_dir_));
  }
  model_metadata_ = discover_model_files(model_dir_);
  // Each catalogued pair gets an empty entry up front, because ensure_loaded_locked takes presence
  // in models_ to mean that the pair is known.
  for (const auto& [pair, _] : model_metadata_) models_[pair];
}

// Returns a copy made under the lock, since loading and dropping models rewrite the records'
// loaded flag, times and extra values.
ModelFileCatalog ModelManagerV2::model_metadata() const {
  std::lock_guard lock(mutex_);
  return model_metadata_;
}

// Affects later loads only: models already held stay until one of their files changes.
void ModelManagerV2::set_model_reader(ModelFileReader reader) {
  std::lock_guard lock(mutex_);
  reader_ = std::move(reader);
}

// ---- loading -------------------------------------------------------------------

bool ModelManagerV2::ensure_loaded(std::string_view pair, std::string_view model_type) {
  std::lock_guard lock(mutex_);
  return ensure_loaded_locked(normalize_pair(pair), model_type);
}

// Goes straight to the loader, so an unknown pair produces a warning, while ensure_loaded returns
// false for it without one.
bool ModelManagerV2::load_model(std::string_view pair, std::string_view model_type) {
  std::lock_guard lock(mutex_);
  const std::string p = normalize_pair(pair);
  if (file_checks_ == 0) look_at_files_locked(p + "_" + std::string(model_type));
  return load_model_locked(p, model_type);
}

// The caller holds mutex_, as for the other methods ending in _locked. The look at the files must
// come before the lookup: it may set a stale model to null, and the lookup then falls through to a
// fresh load. While a FileCheck exists the look is skipped.
bool ModelManagerV2::ensure_loaded_locked(const std::string& pair, std::string_view model_type) {
  if (models_.find(pair) == models_.end()) return false;
  if (file_checks_ == 0) look_at_files_locked(pair + "_" + std::string(model_type));
  auto& types = models_[pair];
  auto m = types.find(model_type);
  if (m != types.end() && m->second) return true;
  return load_model_locked(pair, model_type);
}

// Looks at the files of all loaded models once, when the outermost check begins. Nested or
// overlapping checks only raise the counter, so model uses inside the span do not examine the
// files again and a change on disk waits until the counter is back at zero.
ModelManagerV2::FileCheck::FileCheck(ModelManagerV2& manager) : manager_(manager) {
  std::lock_guard lock(manager_.mutex_);
  if (manager_.file_checks_++ == 0) manager_.look_at_all_files_locked();
}

ModelManagerV2::FileCheck::~FileCheck() {
  std::lock_guard lock(manager_.mutex_);
  --manager_.file_checks_;
}

void ModelManagerV2::look_at_all_files_locked() {
  // The keys are copied first because look_at_files_locked erases from loaded_files_, which would
  // invalidate the iterator of a direct loop.
  std::vector<std::string> keys;
  for (const auto& [key, _] : loaded_files_) keys.push_back(key);
  for (const auto& key : keys) look_at_files_locked(key);
}

// Compares the stamps taken at the last load with the files now and forgets that load at the first
// difference. Nothing is reloaded here; the next use does that. A key that was never loaded has no
// entry and returns at once.
void ModelManagerV2::look_at_files_locked(const std::string& key) {
  auto it = loaded_files_.find(key);
  if (it == loaded_files_.end()) return;
  LoadedFiles& read = it->second;
  const auto now = std::chrono::system_clock::now();
  for (auto& [file, stamp] : read.files) {
    if (still_the_same(stamp, file, now)) continue;
    log()->info("[ModelManager] {} changed: the {} {} model is read again at its next use", file.string(),
                read.pair, read.type);
    // A failed load never put a model in place, so there is nothing to undo: dropping its entry is
    // enough to allow another try.
    if (!read.failed) {
      // Only this manager's reference is released; a caller that still holds the shared pointer
      // keeps a working model. The version counter goes up on both drop and load, so it marks each
      // change of the model set.
      models_[read.pair][read.type] = nullptr;
      ++models_version_;
      model_features_.erase(key);
      // The record must exist, since load_model_locked reaches the point of storing an entry only
      // through it. Clearing loaded is essential, because the loader returns early while it is
      // true, and clearing the extra values keeps them from being paired with the next model.
      ModelFileRecord& rec = model_metadata_.at(read.pair).at(read.type);
      rec.loaded = false;
      rec.scaler.reset();
      rec.accuracy.reset();
      rec.f1.reset();
      rec.info.reset();
    }
    // Must come last: read, file and stamp refer into this entry, and the loop's iterators end
    // with it, hence the return.
    loaded_files_.erase(it);
    return;
  }
}

// Loads the catalogued file for a pair and type, and returns true also when it is already loaded.
// Problems with the files end as a log entry and false, not as an exception. The pair must already
// be normalised, as it is used directly as a key.
bool ModelManagerV2::load_model_locked(const std::string& pair, std::string_view model_type_view) {
  const auto& L = log();
  const std::string model_type(model_type_view);
  // The catalogue never changes: a refusal is said once.
  auto pit = model_metadata_.find(pair);
  if (pit == model_metadata_.end()) {
    // The set remembers pair and type together; an empty type marks the refusal of the whole pair,
    // apart from refusals of single types.
    if (refusals_logged_.emplace(pair, "").second) L->warn("[ModelManager] No metadata for pair {}", pair);
    return false;
  }
  auto rit = pit->second.find(model_type);
  if (rit == pit->second.end()) {
    if (refusals_logged_.emplace(pair, model_type).second)
      L->warn("[ModelManager] No {} model metadata for {}", model_type, pair);
    return false;
  }
  ModelFileRecord& rec = rit->second;
  if (rec.loaded) return true;

  const std::string key = pair + "_" + model_type;
  const fs::path path = rec.path;
  // A load that failed is tried again only once a file it read changed.
  if (auto f = loaded_files_.find(key); f != loaded_files_.end() && f->second.failed) {
    L->debug("[ModelManager] Not loading {} again: it failed to load and has not changed", path.string());
    return false;
  }
  // Each file is stamped before it is read: a change during the read shows
  // as a change next time.
  const fs::path side = model_side_file(path);
  const auto now = std::chrono::system_clock::now();
  // The list starts with the model and its side file, and tree_model appends whatever the reader
  // fetches through it. The side file is stamped even if it does not exist, so the entry covers
  // that path too.
  files_read_ = {{path, stamp_file(path, now)}, {side, stamp_file(side, now)}};
  // A copy, because files_read_ can grow during the read and is moved away before the end.
  const FileStamp model_stamp = files_read_.front().second;
  // Keeps the stamps with the failed mark, so repeated calls return early until
  // look_at_files_locked sees one of these files change.
  auto failed = [&] {
    loaded_files_[key] = LoadedFiles{std::move(files_read_), pair, model_type, true};
    return false;
  };
  L->info("[ModelManager] Loading model: {}", path.string());
  if (!model_stamp.exists) {
    L->error("[ModelManager] Model file does not exist: {}", path.string());
    return failed();
  }

  try {
    // Everything is read and checked first; the manager changes only once
    // the model, its feature order and its side file are all usable.
    ModelFileContent content = reader_(path);
    if (!content.model) throw ModelFileError(fmt::format("model file \"{}\": holds no model", path.string()));
    // The model file's own feature order is the default; a non-null "feature_names" in the side
    // file replaces it after being checked against the model.
    std::optional<FeatureNames> order = content.feature_names;
    std::optional<OrderedJson> info;
    if (fs::exists(side)) {
      info = read_side_file(side);
      if (info->is_object() && info->contains("feature_names") && !(*info)["feature_names"].is_null())
        order = check_feature_order((*info)["feature_names"], *content.model,
                                    fmt::format("side file \"{}\"", side.string()));
    }

    // From here on the manager's state changes, so steps that can reject the files belong above
    // this line. A rejection up there leaves models_, the features and the record as they were.
    models_[pair][model_type] = content.model;
    ++models_version_;
    if (content.wrapped) {
      if (content.feature_names)
        L->info("[ModelManager] Dict-wrapped model: cached {} features for {}", content.feature_names->size(), key);
      if (content.scaler) rec.scaler = content.scaler;
      if (content.accuracy) rec.accuracy = content.accuracy;
      if (content.f1) rec.f1 = content.f1;
      L->info("[ModelManager] Unwrapped dict model for {} {}: {}", pair, model_type, content.model->type_name());
    }
    // With no order from either file no entry is made, and model_features then returns nothing for
    // this key.
    if (order) model_features_[key] = std::move(*order);
    if (info) rec.info = std::move(info);
    // The record tells of the file read, also when it changed since discovery.
    rec.mtime = mtime_seconds(model_stamp);
    // The score carries its own copy of the time, so both are set together to keep the record
    // consistent.
    rec.score.mtime = rec.mtime;
    rec.loaded = true;
    loaded_files_[key] = LoadedFiles{std::move(files_read_), pair, model_type, false};
    L->info("[ModelManager] Successfully loaded {} {} model", pair, model_type);
    return true;
  } catch (const std::exception& e) {
    // Errors from the reader, the side file and the file system all arrive here, so one broken
    // model does not stop the others from being used.
    L->error("[ModelManager] Failed to load {} {} model: {}", pair, model_type, e.what());
    L->error("[ModelManager] {}", exception_trace(e));
    return failed();
  }
}

// Returns a cached tree model while its file is unchanged, so that several manifests naming the
// same file share one object. It runs inside a load, with mutex_ held by the loader.
std::shared_ptr<const gbdt::Classifier> ModelManagerV2::tree_model(const fs::path& path) {
  // Stamped before reading: a change during the read shows as a change next time.
  FileStamp stamp = stamp_file(path);
  // Noted even when the cache answers: each model built on this tree must list the file, or a
  // later change to it would go unnoticed for that model.
  files_read_.emplace_back(path, stamp);
  // Purely textual: "m/x/../a.lgb.txt" and "m/a.lgb.txt" share an entry, but symbolic links are
  // not resolved.
  const fs::path key = path.lexically_normal();
  if (auto it = tree_models_.find(key); it != tree_models_.end() && still_the_same(it->second.stamp, path))
    return it->second.model;
  std::shared_ptr<const gbdt::Classifier> model = gbdt::load_model(path);
  // Reached only after a successful read, so an exception leaves the old entry alone. Models built
  // on a replaced tree keep it alive through their own pointer.
  tree_models_[key] = TreeModel{std::move(stamp), model};
  return model;
}

// Looks up without loading: null means an unknown pair, a type not loaded yet, or a model dropped
// after a file change.
std::shared_ptr<const ModelClassifier> ModelManagerV2::model_locked(const std::string& pair,
                                                                     std::string_view type) const {
  auto it = models_.find(pair);
  if (it == models_.end()) return nullptr;
  auto m = it->second.find(std::string(type));
  return m == it->second.end() ? nullptr : m->second;
}

std::shared_ptr<const ModelClassifier> ModelManagerV2::loaded_model(std::string_view pair,
                                                                     std::string_view model_type) const {
  std::lock_guard lock(mutex_);
  return model_locked(normalize_pair(pair), model_type);
}

// The key is the normalised pair, an underscore and the type, such as "EURUSD_trend", exactly as
// the loader builds it; it is not normalised here.
std::optional<FeatureNames> ModelManagerV2::model_features(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = model_features_.find(key);
  if (it == model_features_.end()) return std::nullopt;
  return it->second;
}

// ---- history, diagnostics, information ----------------------------------------

void ModelManagerV2::_store_prediction(const std::string& pair, const std::string& signal, double confidence,
                                       const MLDetails& details) {
  std::lock_guard lock(mutex_);
  prediction_history_.store(pair, signal, confidence, details);
}

std::vector<PredictionRecord> ModelManagerV2::prediction_history(std::string_view pair) const {
  std::lock_guard lock(mutex_);
  // The pair is looked up as given, without normalising, so it must be spelled as it was when
  // stored. The records are copied out because the pointer is valid only under the lock.
  const auto* records = prediction_history_.find(std::string(pair));
  if (!records) return {};
  return {records->begin(), records->end()};
}

PredictionStats ModelManagerV2::get_prediction_stats(std::string_view pair) const {
  std::lock_guard lock(mutex_);
  return prediction_history_.stats(pair, high_confidence_threshold_);
}

ModelDiagnostics ModelManagerV2::get_diagnostics() const {
  std::lock_guard lock(mutex_);
  ModelDiagnostics d;
  d.model_dir = model_dir_;
  std::error_code ec;
  // The error-code form reports a folder that cannot be examined as absent, so diagnostics do not
  // throw because of it.
  d.model_dir_exists = model_dir_ && fs::exists(*model_dir_, ec);
  d.models_discovered = model_metadata_.size();
  for (const auto& [pair, _] : model_metadata_) d.pairs_available.push_back(pair);
  std::sort(d.pairs_available.begin(), d.pairs_available.end());
  for (const auto& [pair, types] : models_) {
    // Taking the list first creates it for every known pair, and the null test below leaves out
    // models dropped after a file change.
    auto& list = d.models_loaded[pair];
    for (const auto& [type, model] : types)
      if (model) list.push_back(type);
  }
  const auto roots = ModelSearchRoots::of_this_build();
  d.is_compiled = roots.installed;
  d.executable_folder = roots.executable_dir;
  d.module_folder = module_folder();
  return d;
}

// The names come in the map's own order, unlike those in get_diagnostics, which are sorted.
std::vector<std::string> ModelManagerV2::get_available_pairs() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> pairs;
  for (const auto& [pair, _] : model_metadata_) pairs.push_back(pair);
  return pairs;
}

OrderedJson ModelManagerV2::get_model_info(std::optional<std::string_view> pair) const {
  std::lock_guard lock(mutex_);
  // An empty pair is treated like none and gives the summary. An unknown pair gives an object with
  // "error", so callers must test for that key before reading "models".
  if (pair && !pair->empty()) {
    const std::string key = normalize_pair(*pair);
    auto it = model_metadata_.find(key);
    if (it == model_metadata_.end()) return OrderedJson{{"error", "No models for " + key}};
    OrderedJson models = OrderedJson::object();
    for (const auto& [type, rec] : it->second) models[type] = rec.to_json();
    return OrderedJson{{"pair", key}, {"models", std::move(models)}};
  }
  std::vector<std::string> pairs;
  for (const auto& [p, _] : model_metadata_) pairs.push_back(p);
  return OrderedJson{{"pairs", pairs},
                     {"confidence_threshold", confidence_threshold_},
                     {"high_confidence_threshold", high_confidence_threshold_}};
}

// ---- shared instance and quick prediction --------------------------------------

namespace model_manager_v2 {
namespace {
std::mutex g_shared_mutex;
std::shared_ptr<ModelManagerV2> g_shared;
}  // namespace

std::shared_ptr<ModelManagerV2> get_model_manager(bool force_reload) {
  // Held during construction too, so simultaneous first calls build one manager and the later ones
  // wait for it.
  std::lock_guard lock(g_shared_mutex);
  if (!g_shared || force_reload) {
    try {
      auto manager = std::make_shared<ModelManagerV2>();
      // Assigned only after construction succeeded: a failed forced reload returns null for that
      // call but leaves the previous manager for later ones. Holders of a replaced manager keep it
      // alive.
      g_shared = manager;
      log()->info("Model manager initialized with models: {}", common::py_list(manager->get_available_pairs()));
    } catch (const std::exception& e) {
      log()->error("Failed to initialize model manager: {}", e.what());
      return nullptr;
    }
  }
  return g_shared;
}

MLPrediction get_ml_prediction(std::string_view pair, const RatesFrame& df, std::optional<fs::path> model_dir,
                               bool use_ensemble) {
  // A new manager is built for each call, so discovery and loading are repeated and its models and
  // history vanish on return; get_model_manager suits repeated use better.
  ModelManagerV2 manager(std::move(model_dir));
  return use_ensemble ? manager.get_ensemble_prediction(pair, df) : manager.predict(pair, df);
}
}  // namespace model_manager_v2

}  // namespace corvantis::trading::ml

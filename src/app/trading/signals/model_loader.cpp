/*
 * Finds trained model files by name, loads the best ones for a currency pair and turns a row of
 * features into a single number. The constructor settles the folder and catalogues it. load_models
 * then picks entries from that catalog, or tries fixed legacy names when none of them loads, and
 * stores the models under "PAIR_type" keys. predict loads a pair on demand and falls back to a
 * rule-based score whenever no usable model answer exists. The maps are shared under one mutex,
 * which nested calls on the same thread take again, so it has to be a recursive one.
 */
#include "app/trading/signals/model_loader.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <regex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/common/logging.h"
#include "app/common/paths.h"
#include "app/common/pytext.h"
#include "app/trading/ml/model_formats.h"

namespace corvantis::trading {

namespace fs = std::filesystem;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = common::get_logger("app.trading.model_loader");
  return log;
}

std::string upper(std::string text) {
  // The cast to unsigned char is required: std::toupper is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Centuries count only when divisible by 400: 2024 and 2000 are leap years, 1900 is not.
bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// "YYYYMMDD" of a calendar date as local midnight; throws for any other text.
common::TimePoint parse_name_date(const std::string& text) {
  // Expects eight digits, which the name patterns in _catalog_model_file guarantee. "20240229"
  // splits into 2024, 2 and 29.
  const int year = std::stoi(text.substr(0, 4));
  const int month = std::stoi(text.substr(4, 2));
  const int day = std::stoi(text.substr(6, 2));
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it is used as an index into kDays. For 20240229 the limit is 28 +
  // 1 and the date passes; for 20230229 it is 28 and the text is rejected.
  if (year < 1 || month < 1 || month > 12 || day < 1 ||
      day > kDays[month - 1] + (month == 2 && is_leap(year) ? 1 : 0))
    throw std::invalid_argument(fmt::format("time data '{}' does not match format '%Y%m%d'", text));
  common::DateTime d;
  d.year = year;
  d.month = month;
  d.day = day;
  return common::from_local(d);
}

std::string date_text(common::TimePoint t) {
  // Uses local time like parse_name_date, so dates from names and from files are on the same
  // footing.
  const common::DateTime d = common::to_local(t);
  return fmt::format("{:04}{:02}{:02}", d.year, d.month, d.day);
}

common::TimePoint modification_time(const fs::path& path) {
  const auto ft = fs::last_write_time(path);  // throws when it cannot be read
  // The file clock may count from another epoch than the system clock, so the value has to be
  // converted before it can be compared with dates taken from names.
  return std::chrono::time_point_cast<common::Clock::duration>(std::chrono::file_clock::to_sys(ft));
}

// Whether a format stands for the older bare-model files, which discovery
// lists before the other model files.
bool replaces_bare_model(const ml::ModelFileFormat& format) { return std::string_view(format.replaces) == ".pkl"; }

// The model formats in discovery order: bare models, then the rest.
std::vector<ml::ModelFileFormat> formats_in_discovery_order() {
  std::vector<ml::ModelFileFormat> formats(std::begin(ml::MODEL_FILE_FORMATS), std::end(ml::MODEL_FILE_FORMATS));
  // The stable form keeps the table's own order inside each of the two groups.
  std::stable_partition(formats.begin(), formats.end(), replaces_bare_model);
  return formats;
}

// Answers of one classifier for one row of values, in its class order.
std::vector<double> ask_classifier(const ml::ModelClassifier& model, std::span<const double> row) {
  // An ensemble takes the raw row and its width, so no named frame has to be built for it.
  if (const auto* ensemble = dynamic_cast<const ml::EnsembleClassifier*>(&model))
    return ensemble->predict_proba(row, row.size());
  ml::FeatureFrame frame;
  // The model's own names are used only when there is one for each value; otherwise columns and
  // values would not line up.
  if (auto names = model.feature_names_in(); names && names->size() == row.size()) {
    frame.columns = std::move(*names);
  } else {
    frame.columns.reserve(row.size());
    for (std::size_t i = 0; i < row.size(); ++i) frame.columns.push_back("f" + std::to_string(i));
  }
  frame.values.assign(row.begin(), row.end());
  return model.predict_proba(frame);
}

// The number of features a model expects: a wrapper's feature order, the
// names the classifier carries, a bare model's input width, else the width of
// an ensemble's LightGBM member, then of its XGBoost member.
std::optional<std::size_t> expected_feature_count(const LoadedModel& loaded) {
  // Empty name lists are passed over, so the next source gets its turn. With no source left the
  // result is nullopt, and predict then skips its width check.
  if (loaded.feature_names && !loaded.feature_names->empty()) return loaded.feature_names->size();
  const ml::ModelClassifier& model = *loaded.model;
  if (auto names = model.feature_names_in(); names && !names->empty()) return names->size();
  if (const auto* bare = dynamic_cast<const ml::BoostedClassifier*>(&model)) return bare->model().num_features();
  if (const auto* lgb = model.lgb_model()) return lgb->num_features();
  if (const auto* xgb = model.xgb_model()) return xgb->num_features();
  return std::nullopt;
}

}  // namespace

common::OrderedJson ModelCatalogEntry::to_json() const {
  common::OrderedJson j = common::OrderedJson::object();
  j["pair"] = pair;
  j["type"] = type;
  j["version"] = version;
  j["date"] = date;
  // Written as ISO text in local time, while "date" stays the eight-digit form.
  j["date_obj"] = common::iso_local(date_obj);
  j["filename"] = filename;
  j["path"] = path.string();
  j["extension"] = extension;
  return j;
}

common::OrderedJson LoadedModelMetadata::to_json() const {
  common::OrderedJson j = common::OrderedJson::object();
  j["version"] = version;
  j["date"] = date;
  j["filename"] = filename;
  j["loaded_at"] = loaded_at;
  return j;
}

// ---------------------------------------------------------------------------
// Construction and catalog

ModelLoader::ModelLoader(std::optional<fs::path> models_dir, ModelFileReader reader)
    : reader_(std::move(reader)) {
  // A folder given by the caller is taken as it is: no search is made and no other folder is
  // tried, even if it holds no models.
  if (models_dir) {
    models_dir_ = *models_dir;
  } else {
    const ml::ModelsDirSearch search = ml::find_models_dir();
    if (search.folder) {
      models_dir_ = *search.folder;
      logger()->info("[OK] Found ML models at: {}", models_dir_.string());
    } else {
      // Only the program's own folders are candidates; the first one is the
      // place the models are expected.
      models_dir_ = search.candidates.empty() ? fs::path() : search.candidates.front();
      if (common::is_installed())
        logger()->warn("[WARN] No ML models found in compiled app! Expected at: {}", models_dir_.string());
      else
        logger()->warn("[WARN] No ML models found! Tried: {}", ml::folder_list_text(search.candidates));
    }
  }
  logger()->info("Model directory: {}", models_dir_.string());
  // Has to come last, as the scan reads models_dir_.
  _discover_models();
}

// Fills available_models_ by appending and takes no lock itself. A missing folder leaves the
// catalog empty, which later calls treat as "no model for this pair".
void ModelLoader::_discover_models() {
  std::error_code ec;
  if (!fs::exists(models_dir_, ec)) {
    logger()->warn("Models directory does not exist: {}", models_dir_.string());
    return;
  }
  try {
    std::vector<fs::path> files = ml::list_model_files(models_dir_);
    // The order matters beyond the log: _get_best_model sorts stably, so among entries equal in
    // version and date the one catalogued first wins. Dereferencing the format relies on
    // list_model_files returning only files of a known format.
    std::stable_partition(files.begin(), files.end(),
                          [](const fs::path& f) { return replaces_bare_model(*ml::model_file_format(f)); });
    for (const auto& file : files) {
      // One file that cannot be catalogued (an impossible date in its name,
      // an unreadable modification time) must not hide the files after it.
      try {
        _catalog_model_file(file);
      } catch (const std::exception& e) {
        logger()->error("Error discovering models: {} (skipped {})", e.what(), file.filename().string());
      }
    }
    for (const auto& [pair, entries] : available_models_) {
      logger()->info("📦 {}: {} model(s) discovered", pair, entries.size());
      for (std::size_t i = 0; i < entries.size() && i < 3; ++i)
        logger()->debug("   - {} (v{}, {})", entries[i].filename, entries[i].version, entries[i].date);
    }
  } catch (const std::exception& e) {
    logger()->error("Error discovering models: {}", e.what());
  }
}

void ModelLoader::_catalog_model_file(const fs::path& file_path) {
  // "eurusd_all_model_v3_20240131" gives pair eurusd, type all, version 3 and date 20240131. The
  // type may itself contain underscores. The date is optional but must have eight digits, so a
  // stem ending in "_v3_2024" matches neither pattern and the file is passed over silently.
  static const std::regex kModelName(R"(^([A-Z]{6})_(\w+)_model_v(\d+)(?:_(\d{8}))?$)", std::regex::icase);
  static const std::regex kEnsembleName(R"(^([A-Z]{6})_ensemble_v(\d+)(?:_(\d{8}))?$)", std::regex::icase);

  const auto format = ml::model_file_format(file_path);
  if (!format) return;
  const std::string filename = file_path.filename().string();
  // Kept in a named string because the match results hold iterators into it.
  const std::string stem = ml::model_file_stem(file_path);

  std::smatch m;
  std::string pair, type, version, date;
  if (std::regex_match(stem, m, kModelName)) {
    pair = m[1];
    type = m[2];
    version = m[3];
    // A group that took no part in the match yields an empty string, which below means "use the
    // modification time".
    date = m[4];
  } else if (std::regex_match(stem, m, kEnsembleName)) {
    pair = m[1];
    version = m[2];
    date = m[3];
  } else {
    return;
  }

  ModelCatalogEntry entry;
  entry.pair = upper(pair);
  // The file name decides first, so any name containing "ensemble" gets that type whatever stands
  // in the type position. This also covers the second pattern, which captures no type.
  entry.type = lower(filename).find("ensemble") != std::string::npos ? "ensemble" : lower(type);
  // A number too large for the type throws, and _discover_models then skips this one file.
  entry.version = std::stoll(version);
  // Read even when the name carries a date, so a file whose time cannot be read is skipped in both
  // cases.
  const common::TimePoint modified = modification_time(file_path);
  if (!date.empty()) {
    entry.date = date;
    // An impossible date throws here, before anything was added to the catalog.
    entry.date_obj = parse_name_date(date);
  } else {
    entry.date = date_text(modified);
    entry.date_obj = modified;
  }
  entry.filename = filename;
  entry.path = models_dir_ / filename;
  // Stored without the leading dot, the form _load_model_file compares against.
  entry.extension = std::string(format->extension).substr(1);

  // The catalog is a list of pairs searched in order, so pairs stay in the order in which they
  // were first found.
  auto it = std::find_if(available_models_.begin(), available_models_.end(),
                         [&](const auto& p) { return p.first == entry.pair; });
  if (it == available_models_.end()) it = available_models_.insert(available_models_.end(), {entry.pair, {}});
  // The move comes last because the lookup above still needs entry.pair.
  it->second.push_back(std::move(entry));
}

// Narrows by type in steps: the requested type, then "all", then every entry of the pair. It stops
// at the first step that finds something, so with an "all" model v2 and an "ensemble" v5 a request
// for a third type returns the v2. "any" goes straight to every entry.
std::optional<ModelCatalogEntry> ModelLoader::_get_best_model(const std::string& symbol,
                                                              const std::string& model_type) const {
  std::lock_guard lock(mutex_);
  const std::string pair = upper(symbol);
  auto it = std::find_if(available_models_.begin(), available_models_.end(),
                         [&](const auto& p) { return p.first == pair; });
  if (it == available_models_.end()) return std::nullopt;
  const auto& entries = it->second;

  // Compares exactly, and catalogued types are lower case, so a type passed in capitals finds
  // nothing at this step.
  auto of_type = [&](const std::string& type) {
    std::vector<const ModelCatalogEntry*> out;
    for (const auto& e : entries)
      if (e.type == type) out.push_back(&e);
    return out;
  };
  std::vector<const ModelCatalogEntry*> candidates;
  if (model_type != "any") candidates = of_type(model_type);
  if (model_type != "any" && candidates.empty()) candidates = of_type("all");
  if (candidates.empty())
    for (const auto& e : entries) candidates.push_back(&e);
  if (candidates.empty()) return std::nullopt;

  // The version outranks the date: v4 of January beats v3 of March, and between two v3 files the
  // later date wins.
  std::stable_sort(candidates.begin(), candidates.end(), [](const ModelCatalogEntry* a, const ModelCatalogEntry* b) {
    if (a->version != b->version) return a->version > b->version;
    return a->date_obj > b->date_obj;
  });
  // Returned as a copy, since the pointers lead into the catalog, which the lock protects only
  // until this return.
  return *candidates.front();
}

common::OrderedJson ModelLoader::get_model_info(const std::string& symbol) const {
  std::lock_guard lock(mutex_);
  common::OrderedJson info = common::OrderedJson::object();
  // An empty symbol asks for the loader as a whole; any other value gives the view of one pair,
  // including the catalogued files that are not loaded.
  if (symbol.empty()) {
    info["loaded_symbols"] = loaded_symbols_;
    common::OrderedJson metadata = common::OrderedJson::object();
    for (const auto& [key, meta] : model_metadata_) metadata[key] = meta.to_json();
    info["metadata"] = std::move(metadata);
    info["models_dir"] = models_dir_.string();
    return info;
  }
  const std::string pair = upper(symbol);
  info["loaded"] = is_loaded(pair);
  common::OrderedJson metadata = common::OrderedJson::object();
  // Keys have the form "PAIR_type", so comparing the start collects every type of the pair.
  for (const auto& [key, meta] : model_metadata_)
    if (key.starts_with(pair)) metadata[key] = meta.to_json();
  info["metadata"] = std::move(metadata);
  common::OrderedJson available = common::OrderedJson::array();
  for (const auto& [p, entries] : available_models_)
    if (p == pair)
      for (const auto& e : entries) available.push_back(e.to_json());
  info["available"] = std::move(available);
  return info;
}

std::vector<std::string> ModelLoader::get_available_pairs() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> pairs;
  for (const auto& [pair, entries] : available_models_) pairs.push_back(pair);
  return pairs;
}

std::vector<std::pair<std::string, std::vector<ModelCatalogEntry>>> ModelLoader::available_models() const {
  std::lock_guard lock(mutex_);
  // Hands out a copy, so the caller can go through it without the lock.
  return available_models_;
}

// ---------------------------------------------------------------------------
// Loading

ml::ModelFileContent ModelLoader::read(const fs::path& path) const {
  // A reader passed to the constructor replaces the file reading completely, for catalogued and
  // legacy files alike.
  return reader_ ? reader_(path) : ml::read_model_file(path);
}

// Takes no lock and does not change case: get_model_info, load_models_locked and predict hold the
// mutex and pass the pair in capitals.
bool ModelLoader::is_loaded(const std::string& pair) const {
  return std::find(loaded_symbols_.begin(), loaded_symbols_.end(), pair) != loaded_symbols_.end();
}

// The type is ignored because load_models goes through all catalog types of a pair at once.
bool ModelLoader::ensure_loaded(const std::string& pair, const std::string& /*model_type*/) {
  return load_models(pair);
}

bool ModelLoader::load_models(const std::string& symbol) {
  std::lock_guard lock(mutex_);
  return load_models_locked(symbol);
}

// Expects mutex_ to be held. A pair counts as loaded as soon as one type could be read. A pair for
// which nothing loads is entered in failed_loads_ with the folder's time, which predict uses to
// decide on another attempt.
bool ModelLoader::load_models_locked(const std::string& symbol_in) {
  const std::string symbol = upper(symbol_in);
  try {
    // This early return also keeps a pair from being listed twice in loaded_symbols_.
    if (is_loaded(symbol)) {
      logger()->debug("Models for {} already loaded", symbol);
      return true;
    }
    bool loaded_any = false;
    for (std::string_view type : CATALOG_TYPES) {
      const auto entry = _get_best_model(symbol, std::string(type));
      // A file that cannot be read returns false instead of throwing, so the remaining types are
      // still tried.
      if (entry && _load_model_file(*entry)) {
        loaded_any = true;
        logger()->info("[OK] Loaded {}_{}: {} (v{}, {})", symbol, type, entry->filename, entry->version,
                       entry->date);
      }
    }
    if (loaded_any) {
      loaded_symbols_.push_back(symbol);
      failed_loads_.erase(symbol);
      return true;
    }
    // Reached only when no catalogued file loaded. These names are looked up on disk at each call,
    // not in the catalog, so a file added after discovery can be found here.
    for (std::string_view type : LEGACY_TYPES)
      if (_load_single_model_legacy(symbol, std::string(type))) loaded_any = true;
    if (loaded_any) {
      loaded_symbols_.push_back(symbol);
      failed_loads_.erase(symbol);
      logger()->info("Loaded models for {} (legacy format)", symbol);
      return true;
    }
    logger()->warn("No models found for {}", symbol);
  } catch (const std::exception& e) {
    logger()->error("Error loading models for {}: {}", symbol, e.what());
  }
  // Reached by both the empty search and the exception path, so either one holds back further
  // attempts from predict.
  failed_loads_[symbol] = folder_stamp();
  return false;
}

bool ModelLoader::_load_model_file(const ModelCatalogEntry& model_info) {
  std::lock_guard lock(mutex_);
  try {
    // The type comes from the entry, so a file catalogued as "all" is stored under "EURUSD_all"
    // whichever type was asked for.
    const std::string key = model_info.pair + "_" + model_info.type;
    const auto format = ml::model_file_format(model_info.path);
    // The path must still have the format recorded in the catalog entry; a mismatch counts as not
    // loaded.
    if (!format || std::string(format->extension).substr(1) != model_info.extension) return false;
    ml::ModelFileContent content = read(model_info.path);
    // Checked before the maps are written, so a file without a model never puts a null pointer
    // into models_, which predict dereferences.
    if (!content.model) throw ml::ModelFileError("model file \"" + model_info.path.string() + "\": no model");
    models_[key] = LoadedModel{std::move(content.model), std::move(content.feature_names)};
    model_metadata_[key] = LoadedModelMetadata{model_info.version, model_info.date, model_info.filename,
                                               common::iso_local(common::now())};
    return true;
  } catch (const std::exception& e) {
    logger()->error("Error loading model {}: {}", model_info.filename.empty() ? "unknown" : model_info.filename,
                    e.what());
    return false;
  }
}

// Builds a fixed name such as "EURUSD_all_model_v3" and tries it with each known extension, the
// bare-model formats first. The first file that can be read wins; one that fails is logged and the
// next extension is tried.
bool ModelLoader::_load_single_model_legacy(const std::string& symbol, const std::string& model_type) {
  std::lock_guard lock(mutex_);
  const std::string model_name = symbol + "_" + model_type + "_model_v3";
  const std::string key = symbol + "_" + model_type;
  for (const auto& format : formats_in_discovery_order()) {
    const std::string filename = model_name + format.extension;
    // The pair comes from the settings: a name that would leave the models
    // folder is never opened.
    if (!common::is_plain_file_name(filename) || !common::is_inside(models_dir_ / filename, models_dir_)) {
      logger()->warn("Refusing model name outside the models folder: {}", filename);
      // Ends the whole attempt instead of going on, since the pair and type are the same for each
      // extension.
      return false;
    }
    const fs::path path = models_dir_ / filename;
    std::error_code ec;
    if (!fs::exists(path, ec)) continue;
    try {
      ml::ModelFileContent content = read(path);
      if (!content.model) throw ml::ModelFileError("model file \"" + path.string() + "\": no model");
      // Only the model is stored. No metadata entry is written, so model_metadata has nothing to
      // report from this load.
      models_[key] = LoadedModel{std::move(content.model), std::move(content.feature_names)};
      logger()->debug("[OK] Loaded {}{} (legacy)", model_name, format.extension);
      return true;
    } catch (const std::exception& e) {
      logger()->error("Error loading {}: {}", path.string(), e.what());
    }
  }
  return false;
}

// A folder's time changes when files are added, removed or renamed, and usually not when an
// existing file is rewritten in place. An unreadable time becomes nullopt, and two nullopt values
// compare equal, so a folder that stays unreadable does not set off new attempts.
std::optional<fs::file_time_type> ModelLoader::folder_stamp() const {
  std::error_code ec;
  const auto t = fs::last_write_time(models_dir_, ec);
  if (ec) return std::nullopt;
  return t;
}

// ---------------------------------------------------------------------------
// Prediction

double ModelLoader::predict(const std::string& symbol, const std::string& model_type,
                            std::span<const double> features, bool* from_model) {
  // Held through the model's answer as well, so predictions run one at a time and the entry found
  // in models_ stays valid while it is used.
  std::lock_guard lock(mutex_);
  // Cleared first, so each fallback return below reports that no model was used.
  if (from_model) *from_model = false;
  const std::string pair = upper(symbol);
  const std::string key = pair + "_" + model_type;

  if (!is_loaded(pair)) {
    // A pair that found nothing is looked for again only when the folder has
    // changed since, not on every prediction.
    auto failed = failed_loads_.find(pair);
    // Tries to load when the pair has no recorded failure or the folder's time differs from the
    // recorded one. The result is not needed, because the lookup below decides.
    if (failed == failed_loads_.end() || failed->second != folder_stamp()) load_models_locked(pair);
  }

  auto it = models_.find(key);
  if (it == models_.end()) {
    logger()->debug("Model {} not loaded, using technical prediction", key);
    return _technical_prediction(features);
  }
  try {
    const LoadedModel& loaded = it->second;
    const auto expected = expected_feature_count(loaded);
    // An unknown width or a width of 0 skips the check. Otherwise the counts must be equal: a
    // model built for 50 features that gets 12 is not asked at all.
    if (expected && *expected != 0 && features.size() != *expected) {
      // insert reports true only the first time a key is added, so a mismatch is logged once per
      // model and not on each prediction.
      if (feature_mismatch_warned_.insert(key).second)
        logger()->warn(
            "⚠️ Feature mismatch for {}: model expects {} features, got {}. Using technical indicators instead. "
            "For full ML accuracy, use quandro FeatureEngineV2.",
            key, *expected, features.size());
      return _technical_prediction(features);
    }
    const std::vector<double> proba = ask_classifier(*loaded.model, features);
    const std::size_t classes = loaded.model->num_classes();
    // Thrown to reach the handler below, which turns it into the technical score.
    if (classes < 2) throw std::out_of_range("index 1 is out of bounds for axis 1 with size " +
                                             std::to_string(classes));
    // Takes index 2 from three or more classes and index 1 from two: {0.2, 0.3, 0.5} gives 0.5 and
    // {0.4, 0.6} gives 0.6. A shorter answer than the class count promises makes at() throw, which
    // also ends in the technical score.
    const double p = classes >= 3 ? proba.at(2) : proba.at(1);
    if (from_model) *from_model = true;
    return p;
  } catch (const std::exception& e) {
    logger()->warn("ML prediction failed for {}: {}, using technical prediction", key, e.what());
    return _technical_prediction(features);
  }
}

// Starts from a neutral 0.5, adds signed signals and keeps the sum within 0.15 to 0.85. Fewer than
// five values give the neutral 0.5.
double ModelLoader::_technical_prediction(std::span<const double> features) {
  if (features.size() < 5) return 0.5;
  // Rows of five or more values may still lack the later positions, which then take a default. The
  // default of 20 for adx lies between the limits 18 and 25 and so leaves the trend multiplier at
  // 1.0.
  auto at = [&](std::size_t i, double fallback) { return features.size() > i ? features[i] : fallback; };
  const double rsi = features[0];
  const double macd = features[1];
  const double trend = at(5, 0.0);
  const double momentum = at(7, 0.0);
  const double adx = at(9, 20.0);
  const double di_plus = at(10, 25.0);
  const double di_minus = at(11, 25.0);

  // The outer limits must be tested before the inner ones, or 0.2 would be caught by the test for
  // 0.45. A value of 0.3 gives 0.15, and 0.45 to 0.55 gives nothing.
  double rsi_signal = 0.0;
  if (rsi < 0.25)
    rsi_signal = 0.25;
  else if (rsi > 0.75)
    rsi_signal = -0.25;
  else if (rsi < 0.35)
    rsi_signal = 0.15;
  else if (rsi > 0.65)
    rsi_signal = -0.15;
  else if (rsi < 0.45)
    rsi_signal = 0.05;
  else if (rsi > 0.55)
    rsi_signal = -0.05;

  double trend_signal = std::clamp(trend * 0.15, -0.15, 0.15);
  const double momentum_signal = std::clamp(momentum * 0.1, -0.1, 0.1);
  // The limit is reached at 0.0125: a macd of 0.005 gives 0.04, while 0.02 would give 0.16 and is
  // cut to 0.1.
  const double macd_signal = std::clamp(macd * 8, -0.1, 0.1);

  double trend_multiplier = 1.0;
  // The tests run from the highest limit down, so 35 takes the first branch only. Values from 18
  // to 25 change nothing.
  if (adx > 30) {
    trend_multiplier = 1.4;
    rsi_signal += di_plus > di_minus ? 0.05 : -0.05;
  } else if (adx > 25) {
    trend_multiplier = 1.2;
  } else if (adx < 18) {
    trend_multiplier = 0.6;
    // With a low adx the weight moves from the trend to the rsi part: 0.15 becomes 0.195, while a
    // trend signal of 0.03 drops to 0.018.
    rsi_signal *= 1.3;
  }
  // Applied after the clamp, so the trend part can reach 0.15 * 1.4 = 0.21.
  trend_signal *= trend_multiplier;

  // With rsi 0.3, macd 0.005, trend 0.2, momentum 0.5 and adx 20 the sum is 0.5 + 0.15 + 0.03 +
  // 0.05 + 0.04 = 0.77. Strong signals on one side can pass 1, hence the final clamp.
  const double combined = 0.5 + rsi_signal + trend_signal + momentum_signal + macd_signal;
  return std::clamp(combined, 0.15, 0.85);
}

// ---------------------------------------------------------------------------
// State

std::vector<std::string> ModelLoader::loaded_symbols() const {
  std::lock_guard lock(mutex_);
  return loaded_symbols_;
}

std::vector<std::string> ModelLoader::model_keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> keys;
  for (const auto& [key, model] : models_) keys.push_back(key);
  return keys;
}

std::optional<LoadedModelMetadata> ModelLoader::model_metadata(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = model_metadata_.find(key);
  // Empty for an unknown key and also for a model loaded under a legacy name, since that path
  // records no metadata.
  if (it == model_metadata_.end()) return std::nullopt;
  return it->second;
}

}  // namespace corvantis::trading

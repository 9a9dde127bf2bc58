#pragma once
// The file-name model loader: the engine's model object when it does not use
// the prediction package's model manager. It catalogues the model files of
// its models folder by their names, loads the best file of each model type
// for a pair, and answers a buy probability for a feature vector, with a
// technical estimate from the vector itself when no model can answer.
//
// File names follow "<PAIR>_<type>_model_v<version>[_<YYYYMMDD>]" or
// "<PAIR>_ensemble_v<version>[_<YYYYMMDD>]" (case ignored), followed by one
// of the model extensions of the one mapping in ml/model_formats.h; older
// models without a catalogued name are found as
// "<PAIR>_<type>_model_v3<extension>". Model files are data only.
//
// The operations lock the loader, so views may read it while the trading
// thread predicts.
#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/json_file.h"
#include "app/common/time.h"
#include "app/trading/ml/model_reader.h"
#include "app/trading/ml/prediction.h"

namespace corvantis::trading {

// One catalogued model file.
struct ModelCatalogEntry {
  std::string pair;       // upper case, "EURUSD"
  std::string type;       // lower case: "trend", "range", "all", "ensemble", ...
  long long version = 0;
  std::string date;       // "YYYYMMDD": the name's date, else the file's local modification date
  common::TimePoint date_obj;  // the name's date at local midnight, else the modification time
  std::string filename;
  std::filesystem::path path;
  std::string extension;  // the model extension without its leading dot: "lgb.txt", "model.json"

  // {"pair", "type", "version", "date", "date_obj" (zone-less local ISO text),
  // "filename", "path", "extension"}.
  common::OrderedJson to_json() const;
};

// The record of one load from the catalog.
struct LoadedModelMetadata {
  long long version = 0;
  std::string date;
  std::string filename;
  std::string loaded_at;  // local ISO time of the load

  common::OrderedJson to_json() const;
};

// A model as the loader keeps it.
struct LoadedModel {
  std::shared_ptr<const ml::ModelClassifier> model;
  std::optional<ml::FeatureNames> feature_names;  // a wrapper manifest's feature order
};

class ModelLoader {
 public:
  // Classifier class index -> signal word; the probability columns of a
  // three-class model.
  static constexpr std::array<std::string_view, 3> SIGNAL_MAP = ml::SIGNAL_MAP;
  // Model types of the loading passes.
  static constexpr std::array<std::string_view, 4> CATALOG_TYPES = {"trend", "range", "all", "ensemble"};
  static constexpr std::array<std::string_view, 3> LEGACY_TYPES = {"trend", "range", "all"};

  using ModelFileReader = std::function<ml::ModelFileContent(const std::filesystem::path&)>;

  // `models_dir` absent: the program's models folder is searched for (the
  // one search of ml/model_formats.h). Catalogues the folder's model files
  // once; a missing or empty folder gives an empty catalog. `reader` reads
  // one model file (ml::read_model_file unless given).
  explicit ModelLoader(std::optional<std::filesystem::path> models_dir = std::nullopt,
                       ModelFileReader reader = {});

  ModelLoader(const ModelLoader&) = delete;
  ModelLoader& operator=(const ModelLoader&) = delete;

  // ---- catalog
  const std::filesystem::path& models_dir() const noexcept { return models_dir_; }
  // The best catalogued file of the pair for `model_type` ("any": of every
  // type); falls back on the "all" files, then on any file of the pair.
  // Highest version first, then the latest date; ties keep catalog order.
  std::optional<ModelCatalogEntry> _get_best_model(const std::string& symbol,
                                                   const std::string& model_type = "all") const;
  // With a pair: {"loaded", "metadata" (its keys), "available" (its
  // entries)}. Without (or ""): {"loaded_symbols", "metadata", "models_dir"}.
  common::OrderedJson get_model_info(const std::string& symbol = "") const;
  std::vector<std::string> get_available_pairs() const;
  // The catalog: pair -> entries, both in discovery order.
  std::vector<std::pair<std::string, std::vector<ModelCatalogEntry>>> available_models() const;

  // ---- loading
  // Loads the best catalogued file of each model type, or else the legacy
  // files. True when this or an earlier call loaded a model of the pair.
  bool load_models(const std::string& symbol);
  // The result of load_models(pair); `model_type` is not used.
  bool ensure_loaded(const std::string& pair, const std::string& model_type = "all");
  // Loads one catalogued file under "<pair>_<type>" of the entry itself.
  bool _load_model_file(const ModelCatalogEntry& model_info);
  // Loads the first readable "<symbol>_<model_type>_model_v3" file.
  bool _load_single_model_legacy(const std::string& symbol, const std::string& model_type);

  // ---- prediction
  // The buy probability of the pair's model of `model_type` for one feature
  // vector, or the technical estimate when there is no such model, its
  // feature count differs, or it fails. `from_model`, when given, says
  // whether a model gave the answer.
  double predict(const std::string& symbol, const std::string& model_type, std::span<const double> features,
                 bool* from_model = nullptr);
  // 0.15..0.85 from rsi (0), macd (1), trend (5), momentum (7), adx (9),
  // di_plus (10) and di_minus (11) of the vector; 0.5 for fewer than 5 values.
  static double _technical_prediction(std::span<const double> features);

  // ---- state (copies)
  std::vector<std::string> loaded_symbols() const;
  std::vector<std::string> model_keys() const;
  std::optional<LoadedModelMetadata> model_metadata(const std::string& key) const;

 private:
  void _discover_models();
  void _catalog_model_file(const std::filesystem::path& file_path);
  bool load_models_locked(const std::string& symbol);
  bool is_loaded(const std::string& pair) const;
  ml::ModelFileContent read(const std::filesystem::path& path) const;
  std::optional<std::filesystem::file_time_type> folder_stamp() const;

  mutable std::recursive_mutex mutex_;
  std::filesystem::path models_dir_;
  ModelFileReader reader_;
  std::map<std::string, LoadedModel> models_;
  std::map<std::string, LoadedModelMetadata> model_metadata_;
  std::vector<std::string> loaded_symbols_;
  std::vector<std::pair<std::string, std::vector<ModelCatalogEntry>>> available_models_;
  std::set<std::string> feature_mismatch_warned_;
  // Pairs whose load found nothing, with the folder's modification time then:
  // a prediction tries them again only once the folder has changed.
  std::map<std::string, std::optional<std::filesystem::file_time_type>> failed_loads_;
};

}  // namespace corvantis::trading

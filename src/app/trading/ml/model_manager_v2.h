#pragma once
// The model manager: the object through which the rest of the program gets
// machine-learning predictions for a currency pair. It owns the models
// folder, the catalogue of model files (one chosen file per pair and model
// type), the classifiers loaded from them on first use with their expected
// feature order, and the history of its predictions.
//
// A manager is safe to share between threads: one lock serialises its
// operations (predictions run one at a time per manager).
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/trading/ml/feature_engine_v2.h"
#include "app/trading/ml/file_stamp.h"
#include "app/trading/ml/model_reader.h"
#include "app/trading/ml/prediction.h"
#include "app/trading/ml/prediction_history.h"
#include "app/trading/ml/train_models_v3.h"

namespace corvantis::trading::ml {

// The ranking key of a model file: manifests above bare models, then the
// later modification time, then the higher version.
struct ModelFileScore {
  bool format_flag = false;
  double mtime = 0.0;
  int version = 1;
  auto operator<=>(const ModelFileScore&) const = default;
};

// The chosen model file of one pair and model type.
struct ModelFileRecord {
  std::filesystem::path path;
  int version = 1;
  double mtime = 0.0;  // seconds since the epoch
  ModelFileScore score;
  bool loaded = false;
  // Added by loading when the file gives them.
  std::optional<OrderedJson> scaler;
  std::optional<OrderedJson> accuracy;
  std::optional<OrderedJson> f1;
  std::optional<OrderedJson> info;  // the sidecar document

  OrderedJson to_json() const;
};

// pair -> model type -> record, both in the order discovery first met them.
using ModelFileCatalog = NamedMap<NamedMap<ModelFileRecord>>;

// The catalogue of a models folder: every model file whose stem names a pair
// ("<PAIR>_..."), one record per pair and model type, the best score winning.
// Logs under the manager's channel. An empty, missing or absent folder gives
// an empty catalogue after its error lines.
// `quiet` leaves the log alone (a status check, not the manager's set-up).
ModelFileCatalog discover_model_files(const std::optional<std::filesystem::path>& dir, bool quiet = false);

// The model type a file stem names: "trend", "range", "volatility" or "all".
std::string model_type_of(std::string_view stem);
// The version a file stem names: 3 for "v3", 2 for "v2", else 1 (lower case
// only).
int model_version_of(std::string_view stem);

struct ModelDiagnostics {
  std::optional<std::filesystem::path> model_dir;
  bool model_dir_exists = false;
  std::size_t models_discovered = 0;  // pairs, not files
  std::vector<std::string> pairs_available;  // sorted
  NamedMap<std::vector<std::string>> models_loaded;
  bool is_compiled = false;
  std::filesystem::path executable_folder;
  std::filesystem::path module_folder;
  OrderedJson to_json() const;
};

class ModelManagerV2 {
 public:
  // Reads one model file; tests and tools may replace it.
  using ModelFileReader = std::function<ModelFileContent(const std::filesystem::path&)>;

  // Model types in the regime fallback order.
  static constexpr std::array<std::string_view, 4> fallback_chain = {"volatility", "trend", "range", "all"};

  // `model_dir` absent: the models folder is searched for; given (even
  // empty or missing): taken as it is. Lists the folder and catalogues its
  // model files; reads no model file.
  explicit ModelManagerV2(std::optional<std::filesystem::path> model_dir = std::nullopt,
                          double confidence_threshold = 0.45, double high_confidence_threshold = 0.55,
                          bool use_regime_models = true, bool prefer_v3 = true);

  ModelManagerV2(const ModelManagerV2&) = delete;
  ModelManagerV2& operator=(const ModelManagerV2&) = delete;

  // ---- models folder and catalogue
  const std::optional<std::filesystem::path>& model_dir() const { return model_dir_; }
  double confidence_threshold() const { return confidence_threshold_; }
  double high_confidence_threshold() const { return high_confidence_threshold_; }
  bool use_regime_models() const { return use_regime_models_; }
  bool prefer_v3() const { return prefer_v3_; }
  const FeatureEngineV2& feature_engine() const { return feature_engine_; }
  ModelFileCatalog model_metadata() const;

  // ---- loading
  // True when the model of the pair and type is ready, loading it first when
  // it is catalogued and not yet loaded.
  bool ensure_loaded(std::string_view pair, std::string_view model_type = "all");
  // Reads the catalogued file, its manifest entries and its sidecar. All or
  // nothing: a file that fails leaves no trace but the failure, which is
  // remembered so that the file is read again only after it changes.
  bool load_model(std::string_view pair, std::string_view model_type = "all");
  // The files a model was read from (the model file, its side file, a
  // manifest's members) are watched: once one of them has changed (its
  // modification or change time or its size, or, for a file changed
  // just before it was read, its bytes), the model is read again at its next
  // use, and a model whose read failed is tried again. Each refusal and
  // failure is logged once, not again until its files change.
  //
  // Without a check open, every request looks at the files of the model it
  // asks for. While one is open (a trading pass opens one for all of its
  // accounts), the files were looked at once when it opened and requests
  // look at none.
  class FileCheck {
   public:
    explicit FileCheck(ModelManagerV2& manager);
    ~FileCheck();
    FileCheck(const FileCheck&) = delete;
    FileCheck& operator=(const FileCheck&) = delete;

   private:
    ModelManagerV2& manager_;
  };
  // The loaded classifier, or null.
  std::shared_ptr<const ModelClassifier> loaded_model(std::string_view pair, std::string_view model_type) const;
  // The cached expected feature order of "<PAIR>_<type>".
  std::optional<FeatureNames> model_features(const std::string& key) const;
  void set_model_reader(ModelFileReader reader);

  // ---- predictions
  // "trend", "range" or "all" from the newest row's adx and atr_ratio.
  static std::string get_market_regime(const FeatureTable& df);
  // One classifier: the regime's model type or the first loadable one of the
  // fallback chain.
  MLPrediction predict(std::string_view pair, const RatesFrame& df, bool return_all_models = false);
  // The trend, range and volatility models blended with the regime's
  // weights; the "all" model alone when none of them answers.
  MLPrediction get_ensemble_prediction(std::string_view pair, const RatesFrame& df);
  // The ensemble's answer when the bars cannot change it (a pair without a
  // model file: the refusal), so a caller need not build them; absent when
  // the pair has models.
  std::optional<MLPrediction> ensemble_answer_without_bars(std::string_view pair) const;
  // The ensemble prediction, withheld (no signal, "filtered_reason") when it
  // is under the threshold, disagrees with the pair's last predictions or is
  // "hold".
  FilteredSignal get_filtered_signal(std::string_view pair, const RatesFrame& df,
                                     bool require_high_confidence = false, int require_consistency = 0);
  // Scores the row with every loadable model type of the pair.
  NamedMap<ModelTypePrediction> _get_all_model_predictions(const std::string& pair, const FeatureFrame& X,
                                                           const FeatureNames& features);

  // While a scan shared by several accounts is open, the feature table of
  // bars identical to bars already featured in it (every column and the
  // times, bit for bit) is computed once, and, while a file check is open
  // too, so is the ensemble answer for them (each call still records its
  // prediction); closing the scan drops both.
  class SharedFeatures {
   public:
    explicit SharedFeatures(ModelManagerV2& manager);
    ~SharedFeatures();
    SharedFeatures(const SharedFeatures&) = delete;
    SharedFeatures& operator=(const SharedFeatures&) = delete;

   private:
    ModelManagerV2& manager_;
  };

  // ---- history, diagnostics and information
  void _store_prediction(const std::string& pair, const std::string& signal, double confidence,
                         const MLDetails& details);
  std::vector<PredictionRecord> prediction_history(std::string_view pair) const;
  PredictionStats get_prediction_stats(std::string_view pair) const;
  ModelDiagnostics get_diagnostics() const;
  std::vector<std::string> get_available_pairs() const;
  // {"error": ...}, {"pair", "models"} or the overview {"pairs",
  // "confidence_threshold", "high_confidence_threshold"}.
  OrderedJson get_model_info(std::optional<std::string_view> pair = std::nullopt) const;

 private:
  bool ensure_loaded_locked(const std::string& pair, std::string_view model_type);
  bool load_model_locked(const std::string& pair, std::string_view model_type);
  std::shared_ptr<const ModelClassifier> model_locked(const std::string& pair, std::string_view type) const;
  // The expected feature order of a classifier, one rule for every
  // prediction: the cached order of `feature_key` when it is not empty, else
  // the XGBoost member's names, else the LightGBM member's, else the
  // classifier's own, else the catalogue.
  FeatureNames expected_features(const std::string& pair, const std::string& feature_key,
                                 const ModelClassifier& model, bool log_details) const;
  // The feature row of the newest bar for `model`, in its expected order.
  FeatureFrame feature_row(const std::string& pair, const std::string& model_type, const ModelClassifier& model,
                           const FeatureTable& df_features, bool log_details) const;
  std::shared_ptr<const FeatureTable> features_of(const RatesFrame& df) const;

  // What the last load of a model saw of the files it read, each stamped
  // before it was read, and whether that load failed.
  struct LoadedFiles {
    std::vector<std::pair<std::filesystem::path, FileStamp>> files;
    std::string pair;
    std::string type;
    bool failed = false;
  };
  // Forgets the model of `key` ("<PAIR>_<type>") once one of the files its
  // last load read has changed: a loaded model is dropped, a failure
  // forgotten, so that the next request reads the files again.
  void look_at_files_locked(const std::string& key);
  // Every watched model, as a check opens.
  void look_at_all_files_locked();
  // Reads a tree model once per manager, however many manifests name it,
  // and again once the file has changed.
  std::shared_ptr<const gbdt::Classifier> tree_model(const std::filesystem::path& path);

  mutable std::recursive_mutex mutex_;
  std::optional<std::filesystem::path> model_dir_;
  double confidence_threshold_;
  double high_confidence_threshold_;
  bool use_regime_models_;
  bool prefer_v3_;
  FeatureEngineV2 feature_engine_;
  NamedMap<NamedMap<std::shared_ptr<const ModelClassifier>>> models_;
  ModelFileCatalog model_metadata_;
  PredictionHistory prediction_history_;
  std::map<std::string, FeatureNames> model_features_;
  std::map<std::string, LoadedFiles> loaded_files_;  // by "<PAIR>_<type>"
  int file_checks_ = 0;  // checks open
  // The refusals already logged: (pair, "") for a pair without a catalogue
  // entry, (pair, type) for a type the pair has no file of.
  std::set<std::pair<std::string, std::string>> refusals_logged_;
  struct TreeModel {
    FileStamp stamp;
    std::shared_ptr<const gbdt::Classifier> model;
  };
  std::map<std::filesystem::path, TreeModel> tree_models_;
  std::vector<std::pair<std::filesystem::path, FileStamp>> files_read_;  // by the load under way
  // The open shared scans, and the tables featured in them.
  int feature_shares_ = 0;
  mutable std::vector<std::pair<RatesFrame, std::shared_ptr<const FeatureTable>>> shared_features_;
  // The ensemble answers given in them, by pair, feature table and the
  // models as they were (models_version_ moves whenever a classifier is
  // stored or dropped).
  struct SharedAnswer {
    std::string pair;
    std::shared_ptr<const FeatureTable> features;
    std::uint64_t models_version = 0;
    MLPrediction result;
  };
  std::vector<SharedAnswer> shared_answers_;
  std::uint64_t models_version_ = 0;
  ModelFileReader reader_;
};

using ModelManager = ModelManagerV2;

// Conveniences of the manager's module, apart from the package accessors of
// the same names (ml.h).
namespace model_manager_v2 {
// The process-wide manager, built on first use (or again with
// `force_reload`); null when building it fails.
std::shared_ptr<ModelManagerV2> get_model_manager(bool force_reload = false);
// One prediction from a manager built for this call alone.
MLPrediction get_ml_prediction(std::string_view pair, const RatesFrame& df,
                               std::optional<std::filesystem::path> model_dir = std::nullopt,
                               bool use_ensemble = true);
}  // namespace model_manager_v2

// The regime weight rows of the ensemble prediction, in trying order.
struct RegimeWeight {
  std::string_view model_type;
  double weight;
};
const std::array<RegimeWeight, 3>& regime_ensemble_weights(std::string_view regime);

}  // namespace corvantis::trading::ml

#pragma once
// Model files and the models folder.
//
// Trained models are data only: a LightGBM text model, an XGBoost JSON
// model, or a JSON model manifest that wraps a model (with its feature names,
// scaler, accuracy and f1) or describes an ensemble of models. Nothing in a
// models folder is ever run as code.
//
// The file-name grammar of the models folder (pair, model type, version) is
// applied to the stem: the file name without the model extension below. A
// model's side file of extra information is "<stem>.json" in the same
// folder; because every model extension is a double one, a side file can
// never be mistaken for a model.
//
// MODEL_FILE_FORMATS is the one mapping from the older serialized formats to
// ours, and every search for model files goes through it:
//
//   older format   ours            content
//   ".joblib"      ".model.json"   model manifest (wrapper or ensemble)
//   ".pkl"         ".lgb.txt"      LightGBM text model
//   ".pkl"         ".xgb.json"     XGBoost JSON model
//
// Where files of one pair and model type compete, a ".joblib" file used to
// outrank a ".pkl" one; a manifest now outranks a bare model (`preferred`).
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvantis::trading::ml {

enum class ModelFileKind { Manifest, LightGbmText, XgboostJson };

struct ModelFileFormat {
  const char* extension;  // ours, with its leading dot
  ModelFileKind kind;
  const char* replaces;   // the older extension it stands for
  bool preferred;         // outranks the non-preferred formats
};

inline constexpr ModelFileFormat MODEL_FILE_FORMATS[] = {
    {".model.json", ModelFileKind::Manifest, ".joblib", true},
    {".lgb.txt", ModelFileKind::LightGbmText, ".pkl", false},
    {".xgb.json", ModelFileKind::XgboostJson, ".pkl", false},
};

// The format of a file, from its name alone (exact, case-sensitive suffix
// with a non-empty stem before it); nothing for any other file.
std::optional<ModelFileFormat> model_file_format(const std::filesystem::path& file);
// The file name without its model extension ("EURUSD_trend_v3" for
// "EURUSD_trend_v3.lgb.txt"); the plain stem for other files.
std::string model_file_stem(const std::filesystem::path& file);
// "<stem>.json" beside the model file.
std::filesystem::path model_side_file(const std::filesystem::path& model_file);

// The model files directly inside `dir` (regular files, sub-folders not
// searched), sorted by file name so every search sees the same order.
// Empty when `dir` is not a readable folder.
std::vector<std::filesystem::path> list_model_files(const std::filesystem::path& dir);
std::size_t count_model_files(const std::filesystem::path& dir);

// Where the program looks for its models folder. The candidates lie inside
// the program's own folders only: next to the installed executable, or in
// the source tree of a development build. Never a parent folder, never a
// folder beside the program.
struct ModelSearchRoots {
  bool installed = false;
  std::filesystem::path executable_dir;
  std::filesystem::path source_root;  // the folder holding `app` (development)

  // The roots of this build: common::is_installed(), the running
  // executable's folder and <source tree>/src.
  static ModelSearchRoots of_this_build();
};

// Installed: <exe>/ml/models, <exe>/app/trading/ml/models.
// Development: <src>/app/trading/ml/models, <src>/server/ml/models.
std::vector<std::filesystem::path> models_dir_candidates(const ModelSearchRoots& roots);

struct ModelsDirSearch {
  std::optional<std::filesystem::path> folder;  // the first candidate holding a model file
  std::size_t model_count = 0;                  // model files in it
  std::vector<std::filesystem::path> candidates;
};
// The models folder: the first candidate that holds at least one model file.
ModelsDirSearch find_models_dir(const ModelSearchRoots& roots = ModelSearchRoots::of_this_build());

// Folders as a bracketed list of quoted texts, the form log lines use:
// ['/a', '/b'].
std::string folder_list_text(const std::vector<std::filesystem::path>& folders);

}  // namespace corvantis::trading::ml

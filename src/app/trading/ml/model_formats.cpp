/*
 * Recognises model files by their name endings and finds the folder that holds them. The format
 * table drives everything: the listing keeps names that match it, counting uses the listing, and
 * the folder search takes the first candidate with a count above zero. File contents are not
 * opened here.
 */
#include "app/trading/ml/model_formats.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "app/common/paths.h"
#include "app/common/pytext.h"

namespace fs = std::filesystem;

namespace corvantis::trading::ml {

namespace {

bool ends_with(const std::string& s, const char* suffix) {
  std::size_t n = std::strlen(suffix);
  // The strict comparison demands a stem: a file named just ".lgb.txt" is no model file.
  return s.size() > n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

std::optional<ModelFileFormat> model_file_format(const fs::path& file) {
  const std::string name = file.filename().string();
  for (const auto& format : MODEL_FILE_FORMATS)
    if (ends_with(name, format.extension)) return format;
  return std::nullopt;
}

std::string model_file_stem(const fs::path& file) {
  const std::string name = file.filename().string();
  // For "EURUSD_trend_v3.lgb.txt" the last 8 characters go, whereas the plain stem would still end
  // in ".lgb".
  if (auto format = model_file_format(file)) return name.substr(0, name.size() - std::strlen(format->extension));
  return file.stem().string();
}

fs::path model_side_file(const fs::path& model_file) {
  return model_file.parent_path() / (model_file_stem(model_file) + ".json");
}

std::vector<fs::path> list_model_files(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  // The error-code forms keep a missing or unreadable folder from throwing; an error midway ends
  // the loop with the files gathered so far.
  for (; !ec && it != end; it.increment(ec)) {
    // A separate error code, so that one entry whose type cannot be read is skipped without ending
    // the whole listing.
    std::error_code type_ec;
    if (it->is_regular_file(type_ec) && model_file_format(it->path())) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  return files;
}

std::size_t count_model_files(const fs::path& dir) { return list_model_files(dir).size(); }

ModelSearchRoots ModelSearchRoots::of_this_build() {
  ModelSearchRoots roots;
  roots.installed = common::is_installed();
  roots.executable_dir = common::executable_dir();
  roots.source_root = common::app_dir() / "src";
  return roots;
}

std::vector<fs::path> models_dir_candidates(const ModelSearchRoots& roots) {
  if (roots.installed)
    return {roots.executable_dir / "ml" / "models", roots.executable_dir / "app" / "trading" / "ml" / "models"};
  return {roots.source_root / "app" / "trading" / "ml" / "models", roots.source_root / "server" / "ml" / "models"};
}

ModelsDirSearch find_models_dir(const ModelSearchRoots& roots) {
  ModelsDirSearch result;
  result.candidates = models_dir_candidates(roots);
  // Candidate order is priority: a later folder is not looked at once an earlier one holds a
  // model, even if it holds more.
  for (const auto& dir : result.candidates) {
    std::size_t n = count_model_files(dir);
    if (n > 0) {
      result.folder = dir;
      result.model_count = n;
      break;
    }
  }
  return result;
}

std::string folder_list_text(const std::vector<fs::path>& folders) {
  std::vector<std::string> texts;
  texts.reserve(folders.size());
  for (const auto& f : folders) texts.push_back(f.string());
  return common::py_list(texts);
}

}  // namespace corvantis::trading::ml

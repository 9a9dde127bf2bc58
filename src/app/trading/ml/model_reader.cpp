/*
 * Turns a path into a ready classifier, or throws. A path whose format is not a manifest goes
 * straight to the tree-model loader. A manifest is read as text, checked for nesting depth,
 * parsed, and handed to a ManifestReader, which loads the member files it names and checks that
 * weights, feature names and feature counts fit together. Problems found in a manifest surface as
 * ModelFileError, while exceptions from the tree-model loader pass through unchanged.
 */
#include "app/trading/ml/model_reader.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "app/common/json_file.h"
#include "app/common/paths.h"
#include "app/trading/ml/model_formats.h"
#include "platform/gbdt/classifier.h"

namespace corvantis::trading::ml {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Binary mode keeps the bytes as they are on disk. An empty file gives an empty string rather than
// an error here.
std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ModelFileError(fmt::format("model file \"{}\": cannot be opened", path.string()));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) throw ModelFileError(fmt::format("model file \"{}\": cannot be read", path.string()));
  return buf.str();
}

// The checks below rely on this never returning: the code after a failed check indexes or
// dereferences what the check has just ruled on.
[[noreturn]] void bad_manifest(const fs::path& path, const std::string& problem) {
  throw ModelFileError(fmt::format("model manifest \"{}\": {}", path.string(), problem));
}

// A member file named in a manifest: relative to the manifest's folder and
// inside it, so a manifest can never reach files elsewhere.
fs::path member_path(const fs::path& manifest, const Json& name, const char* key) {
  // A null name is handled by tree_model before this call, so a null never arrives here from
  // there.
  if (!name.is_string() || name.get<std::string>().empty())
    bad_manifest(manifest, fmt::format("\"{}\" must be the file name of a model", key));
  const fs::path rel(name.get<std::string>());
  const fs::path folder = manifest.parent_path();
  // The absolute test is needed because joining a folder with an absolute path drops the folder.
  // With manifest "models/a.json", the name "sub/x.txt" becomes "models/sub/x.txt".
  if (rel.is_absolute() || !common::is_inside(folder / rel, folder))
    bad_manifest(manifest, fmt::format("\"{}\" names \"{}\", which is not inside the models folder", key,
                                       rel.string()));
  return folder / rel;
}

// An empty std::function tests false, which selects the plain gbdt reader.
std::shared_ptr<const gbdt::Classifier> load_tree_model(const fs::path& path, const TreeModelLoader& load_tree) {
  if (load_tree) return load_tree(path);
  return gbdt::load_model(path);
}

// Holds references, so it must not outlive the path and the loader it was built from;
// read_model_file uses it within a single expression.
struct ManifestReader {
  const fs::path& manifest;
  const TreeModelLoader& load_tree;

  // Null gives a null pointer instead of an error, which is how an ensemble says that it lacks one
  // of its two members.
  std::shared_ptr<const gbdt::Classifier> tree_model(const Json& name, const char* key) const {
    if (name.is_null()) return nullptr;
    return load_tree_model(member_path(manifest, name, key), load_tree);
  }
  std::shared_ptr<const ModelClassifier> classifier_from(const Json& j, const char* key) const;
  ModelFileContent read(const Json& doc) const;
};

// A string is a tree-model file, an object is an ensemble. Ensemble members go through tree_model
// and not back through here, so ensembles cannot be nested.
std::shared_ptr<const ModelClassifier> ManifestReader::classifier_from(const Json& j, const char* key) const {
  if (j.is_string()) return std::make_shared<BoostedClassifier>(tree_model(j, key));
  // The contains test must come before j["type"], because reading a missing key of a const JSON
  // object is undefined.
  if (!j.is_object() || !j.contains("type"))
    bad_manifest(manifest, fmt::format("\"{}\" must be a model file name or an object with \"type\"", key));
  if (j["type"] != "ensemble")
    bad_manifest(manifest, fmt::format("unknown classifier type {}", j["type"].dump()));

  // A missing key is given the same meaning as an explicit null: no such member.
  auto lgb = tree_model(j.value("lgb_model", Json()), "lgb_model");
  auto xgb = tree_model(j.value("xgb_model", Json()), "xgb_model");
  // Applies when "weights" is missing, LightGBM first. An explicit null is not treated as missing
  // and fails the array test below.
  std::pair<double, double> weights{0.6, 0.4};
  if (j.contains("weights")) {
    const auto& w = j["weights"];
    // The size is tested before the elements, so w[0] and w[1] exist when they are looked at.
    if (!w.is_array() || w.size() != 2 || !w[0].is_number() || !w[1].is_number())
      bad_manifest(manifest, "\"weights\" must be a list of two numbers");
    weights = {w[0].get<double>(), w[1].get<double>()};
  }
  // Stays unset when the list is missing or null; an empty list is passed on as a list that was
  // given.
  std::optional<FeatureNames> names;
  if (j.contains("feature_names") && !j["feature_names"].is_null()) {
    names = FeatureNames{};
    if (!j["feature_names"].is_array()) bad_manifest(manifest, "\"feature_names\" must be a list of names");
    for (const auto& n : j["feature_names"]) {
      if (!n.is_string()) bad_manifest(manifest, "\"feature_names\" must be a list of names");
      names->push_back(n.get<std::string>());
    }
  }
  std::shared_ptr<EnsembleClassifier> ens;
  // The constructor's own complaints are rethrown as manifest errors, so the caller learns which
  // file is at fault.
  try {
    ens = std::make_shared<EnsembleClassifier>(std::move(lgb), std::move(xgb), weights, std::move(names));
  } catch (const std::invalid_argument& e) {
    bad_manifest(manifest, e.what());
  }
  if (!ens->lgb_model() && !ens->xgb_model()) bad_manifest(manifest, "the ensemble has no model");
  // Members are fed the ensemble's columns by position.
  const auto order = ens->peek_feature_names();
  std::set<std::string> distinct(order.begin(), order.end());
  // With a, b, a the set holds 2 names against 3 in the order, and the manifest is refused.
  if (distinct.size() != order.size()) bad_manifest(manifest, "\"feature_names\" names a feature twice");
  // A null member is skipped. A member that takes 4 features is refused against an order of 3
  // names, as its columns could not line up.
  for (const auto* m : {ens->lgb_model(), ens->xgb_model()})
    if (m && m->num_features() != order.size())
      bad_manifest(manifest, fmt::format("its {} model takes {} features, its feature order has {} names",
                                         m->kind(), m->num_features(), order.size()));
  return ens;
}

// "model" is looked for first, so a document with both "model" and "type" is read as a wrapper.
// For a bare ensemble, feature_names stays unset in the result and the order lives in the
// classifier.
ModelFileContent ManifestReader::read(const Json& doc) const {
  const fs::path& path = manifest;
  ModelFileContent out;
  if (!doc.is_object()) bad_manifest(path, "not a JSON object");
  if (doc.contains("model")) {
    out.wrapped = true;
    out.model = classifier_from(doc["model"], "model");
    if (doc.contains("feature_names") && !doc["feature_names"].is_null())
      out.feature_names = check_feature_order(doc["feature_names"], *out.model,
                                              fmt::format("model manifest \"{}\"", path.string()));
    // These three values are copied without a check of their type, and a JSON null counts as
    // given, unlike a null "feature_names".
    if (doc.contains("scaler")) out.scaler = doc["scaler"];
    if (doc.contains("accuracy")) out.accuracy = doc["accuracy"];
    if (doc.contains("f1")) out.f1 = doc["f1"];
    return out;
  }
  if (!doc.contains("type")) bad_manifest(path, "neither \"model\" nor \"type\" is given");
  out.model = classifier_from(doc, "type");
  return out;
}

}  // namespace

ModelFileContent read_model_file(const fs::path& path, const TreeModelLoader& load_tree) {
  const auto format = model_file_format(path);
  // A path with no known format also lands here and is tried as a tree model.
  if (!format || format->kind != ModelFileKind::Manifest) {
    // A tree model; the reader recognises LightGBM or XGBoost by content.
    ModelFileContent out;
    out.model = std::make_shared<BoostedClassifier>(load_tree_model(path, load_tree));
    return out;
  }
  const std::string text = read_whole(path);
  try {
    // A manifest nested deep enough to exhaust the stack of whatever walks
    // it (its scaler is copied whole) is refused before it is parsed.
    common::check_json_depth(text, fmt::format("model manifest \"{}\"", path.string()));
  } catch (const std::runtime_error& e) {
    // Rethrown as ModelFileError so that callers meet the same type as for other manifest
    // problems.
    throw ModelFileError(e.what());
  }
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const Json::exception& e) {
    bad_manifest(path, std::string("not valid JSON: ") + e.what());
  }
  return ManifestReader{path, load_tree}.read(doc);
}

FeatureNames check_feature_order(const Json& names, const ModelClassifier& model, const std::string& source) {
  // Throws on each call, so the code after a failed check does not run.
  auto fail = [&](const std::string& problem) {
    throw ModelFileError(fmt::format("{}: \"feature_names\" {}", source, problem));
  };
  if (!names.is_array()) fail("must be a list of names");
  FeatureNames out;
  // Finds repeats while `out` keeps the given order, which a set alone would lose.
  std::set<std::string> seen;
  for (const auto& n : names) {
    if (!n.is_string()) fail("must be a list of names");
    if (!seen.insert(n.get<std::string>()).second) fail(fmt::format("names \"{}\" twice", n.get<std::string>()));
    out.push_back(n.get<std::string>());
  }
  // The cast gives null for an ensemble, so the count is checked just for a bare model: 2 names
  // for a model of 3 features throw.
  if (const auto* bare = dynamic_cast<const BoostedClassifier*>(&model);
      bare && out.size() != bare->model().num_features())
    fail(fmt::format("has {} names, the model takes {} features", out.size(), bare->model().num_features()));
  return out;
}

}  // namespace corvantis::trading::ml

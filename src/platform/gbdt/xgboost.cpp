// XGBoost's JSON model format (as written by save_model("*.json")): the
// learner's objective and parameters, and the trees of a gbtree booster as
// parallel arrays per tree.

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/gbdt/forest.h"
#include "platform/gbdt/readers.h"

namespace corvantis::gbdt::detail {

namespace {

// XGBoost keeps every stored number in single precision: reading the JSON
// numbers straight into floats gives exactly its values.
using Json = nlohmann::basic_json<std::map, std::vector, std::string, bool, std::int64_t, std::uint64_t, float>;

// A JSON value with the path that led to it, for error messages.
class Node {
public:
  // Keeps a reference to the value, so the parsed document must outlive the node. Child nodes
  // refer to the document and not to their parent, which is why chained lookups through
  // temporaries work.
  Node(const Json& j, std::string path) : j_(j), path_(std::move(path)) {}

  const Json& json() const { return j_; }
  const std::string& path() const { return path_; }

  // False for anything that is not an object, so optional keys can be tested without a type check
  // first.
  bool has(const char* key) const { return j_.is_object() && j_.contains(key); }

  Node operator[](const char* key) const {
    if (!j_.is_object()) fail("is not an object");
    auto it = j_.find(key);
    if (it == j_.end()) throw FormatError(fmt::format("'{}' is missing", join(key)));
    return Node(*it, join(key));
  }

  // Does no checking of its own: call array() first and keep i below the size.
  Node at(std::size_t i) const { return Node(j_[i], fmt::format("{}[{}]", path_, i)); }

  // The largest size_t stands for "any length". With a size given, the caller may index up to it
  // without looking again.
  const Json& array(std::size_t expected_size = std::numeric_limits<std::size_t>::max()) const {
    if (!j_.is_array()) fail("is not an array");
    if (expected_size != std::numeric_limits<std::size_t>::max() && j_.size() != expected_size)
      fail(fmt::format("has {} values, expected {}", j_.size(), expected_size));
    return j_;
  }

  std::string string() const {
    if (!j_.is_string()) fail("is not a string");
    return j_.get<std::string>();
  }

  // XGBoost writes its parameters as strings: "3", "5E-1".
  template <typename T>
  T number_text(T low, T high) const {
    const std::string s = string();
    T value{};
    // The range test is negated so that nan, which fails every comparison, is refused as well.
    if (!parse_number(std::string_view(s), value) || !(value >= low && value <= high))
      fail(fmt::format("is '{}', not a number from {} to {}", s.substr(0, 40), low, high));
    return value;
  }

  // Being noreturn, it lets the checks above carry on as if the condition held, with no return
  // value to invent.
  [[noreturn]] void fail(const std::string& what) const { throw FormatError(fmt::format("'{}' {}", path_, what)); }

private:
  // The root has an empty path, so its children start without a dot: "learner", then
  // "learner.objective".
  std::string join(const char* key) const { return path_.empty() ? key : path_ + "." + key; }
  const Json& j_;
  std::string path_;
};

// Accepts JSON booleans as 0 and 1, but refuses a number with a fraction part such as 1.0. The
// node and index serve only the error message; the bounds are inclusive.
std::int64_t integer(const Json& j, const Node& where, std::size_t i, std::int64_t low, std::int64_t high) {
  std::int64_t v = 0;
  if (j.is_number_integer()) v = j.get<std::int64_t>();
  else if (j.is_boolean()) v = j.get<bool>() ? 1 : 0;
  else where.fail(fmt::format("[{}] is not an integer", i));
  if (v < low || v > high) where.fail(fmt::format("[{}] is {}, outside {} to {}", i, v, low, high));
  return v;
}

// Integers are accepted too and converted to single precision.
float number(const Json& j, const Node& where, std::size_t i) {
  if (!j.is_number()) where.fail(fmt::format("[{}] is not a number", i));
  return j.get<float>();
}

enum class Output { binary, softmax };

class XgBoostClassifier final : public ForestClassifier {
public:
  // trees_of_group_ is sized from base_margin_ after the argument was moved into it. That works
  // because members are initialised in declaration order, so the two fields must keep their order.
  XgBoostClassifier(Forest forest, Output output, std::vector<float> base_margin, std::size_t num_features,
                    std::vector<std::string> names, std::vector<double> importances)
      : ForestClassifier(std::move(forest), num_features, std::move(names), std::move(importances)),
        output_(output),
        base_margin_(std::move(base_margin)),
        trees_of_group_(base_margin_.size()) {
    const auto& groups = forest_.groups();
    // Relies on build having checked each group against the number of groups; otherwise this would
    // index past the end.
    for (std::size_t t = 0; t < groups.size(); ++t) trees_of_group_[groups[t]].push_back(static_cast<std::uint32_t>(t));
  }

  std::string_view kind() const noexcept override { return "xgboost"; }
  // The binary case has one margin but reports two probabilities.
  std::size_t num_classes() const noexcept override { return output_ == Output::binary ? 2 : base_margin_.size(); }

protected:
  // Uses out for the margins first and the probabilities afterwards, so it needs num_classes()
  // slots. Keep the casts to float: without them the intermediate results would be rounded
  // differently.
  void do_predict_proba(const double* row, double* out) const override {
    const auto leaves = forest_.leaves(row);
    const std::size_t n = base_margin_.size();
    // Margins are summed in single precision, tree by tree, as XGBoost does;
    // `out` holds floats until the end. One group at a time keeps its sum in
    // a register rather than in `out`, where every addition would wait for
    // the previous one's store.
    for (std::size_t g = 0; g < n; ++g) {
      float sum = base_margin_[g];
      for (const std::uint32_t t : trees_of_group_[g]) sum += static_cast<float>(leaves[t]);
      out[g] = sum;
    }

    if (output_ == Output::binary) {
      const float p = sigmoid(static_cast<float>(out[0]));
      // p has to be computed first, since this overwrites the margin.
      out[0] = 1.0f - p;
      out[1] = p;
      return;
    }
    float top = static_cast<float>(out[0]);
    // With the largest margin taken off, the largest exponent is 0 and exp cannot overflow.
    // Margins 1 and 2 become 0.368 and 1, giving about 0.269 and 0.731.
    for (std::size_t g = 1; g < n; ++g) top = std::fmax(static_cast<float>(out[g]), top);
    double sum = 0.0;
    for (std::size_t g = 0; g < n; ++g) {
      out[g] = std::exp(static_cast<float>(out[g]) - top);
      sum += out[g];
    }
    for (std::size_t g = 0; g < n; ++g) out[g] = static_cast<float>(out[g]) / static_cast<float>(sum);
  }

private:
  static float sigmoid(float x) {
    // exp overflows a float just above 88.72, so the cap keeps e finite. A margin of -200 is
    // treated like -88.7 and gives about 3e-39.
    const float e = std::exp(std::min(-x, 88.7f));
    return 1.0f / (e + 1.0f + 1e-16f);
  }

  Output output_;
  // These are margins, not probabilities: build has already converted a binary base_score. The
  // length also defines the number of output groups.
  std::vector<float> base_margin_;  // one per output group
  std::vector<std::vector<std::uint32_t>> trees_of_group_;  // in tree order
};

// base_score is "5E-1", or in newer versions "[5E-1]" or one value per class.
std::vector<float> parse_base_score(const Node& node, std::size_t groups) {
  std::string text = node.string();
  // The brackets are stripped so that one loop serves both forms; a plain number is then a list of
  // one.
  const bool list = text.size() >= 2 && text.front() == '[' && text.back() == ']';
  if (list) text = text.substr(1, text.size() - 2);
  std::vector<float> values;
  std::size_t pos = 0;
  // The <= lets the loop see an empty last piece, so "" and "0.5," fail in parse_number instead of
  // passing unnoticed.
  while (pos <= text.size()) {
    std::size_t end = text.find(',', pos);
    if (end == std::string::npos) end = text.size();
    float v = 0.0f;
    if (!parse_number(std::string_view(text).substr(pos, end - pos), v) || !std::isfinite(v))
      node.fail(fmt::format("is '{}', not a number", node.string().substr(0, 40)));
    values.push_back(v);
    if (values.size() > groups) node.fail(fmt::format("has more than {} values", groups));
    pos = end + 1;
  }
  // A single score applies to every group: "5E-1" with 3 groups gives 0.5 three times.
  if (values.size() == 1) values.resize(groups, values[0]);
  if (values.size() != groups) node.fail(fmt::format("has {} values, expected 1 or {}", values.size(), groups));
  return values;
}

// The model in a parsed document.
std::unique_ptr<Classifier> build(const Json& doc) {
  const Node root(doc, "");
  if (!doc.is_object()) root.fail("is not a JSON object");
  const Node learner = root["learner"];

  const std::string objective = learner["objective"]["name"].string();
  // Both multi: objectives map to softmax, so a multi:softmax model returns probabilities here as
  // well, not a class number.
  Output output;
  if (objective == "binary:logistic") output = Output::binary;
  else if (objective == "multi:softprob" || objective == "multi:softmax") output = Output::softmax;
  else
    throw FormatError(fmt::format("objective '{}' is not supported (binary:logistic, multi:softprob or multi:softmax)",
                                  objective.substr(0, 40)));

  const Node params = learner["learner_model_param"];
  const auto num_features = params["num_feature"].number_text<std::size_t>(1, kMaxFeatures);
  const auto num_class = params["num_class"].number_text<std::size_t>(0, kMaxClasses);
  // A missing num_target, 0 and 1 all mean a single target.
  if (params.has("num_target") && params["num_target"].number_text<std::size_t>(0, kMaxClasses) > 1)
    throw FormatError("models with several targets are not supported");
  std::size_t groups = 1;
  // A binary model may state num_class as 0 or 1 and has one group either way; a multiclass model
  // has one group per class.
  if (output == Output::binary) {
    if (num_class > 1) throw FormatError(fmt::format("binary:logistic with num_class {}", num_class));
  } else {
    if (num_class < 2) throw FormatError(fmt::format("{} needs num_class of at least 2, not {}", objective, num_class));
    groups = num_class;
  }
  std::vector<float> base_margin = parse_base_score(params["base_score"], groups);
  if (output == Output::binary) {
    // The logistic objective stores base_score as a probability.
    for (float& b : base_margin) {
      // The bounds are strict because 0 or 1 would give an infinite margin.
      if (!(b > 0.0f && b < 1.0f))
        throw FormatError(fmt::format("base_score {} must lie between 0 and 1 for binary:logistic", b));
      // The inverse of the sigmoid, stored in place: 0.5 becomes 0 and 0.8 becomes -log(0.25),
      // about 1.386. Trees can then be added straight onto it.
      b = -std::log(1.0f / b - 1.0f);
    }
  }

  std::vector<std::string> names;
  if (learner.has("feature_names")) {
    const Node fn = learner["feature_names"];
    const Json& a = fn.array();
    // An empty list counts as having no names. Otherwise there must be one per feature, since
    // names are matched by position.
    if (!a.empty()) {
      fn.array(num_features);
      for (std::size_t i = 0; i < a.size(); ++i) names.push_back(fn.at(i).string());
    }
  }

  const Node booster = learner["gradient_booster"];
  const std::string booster_name = booster["name"].string();
  if (booster_name != "gbtree")
    throw FormatError(fmt::format("booster '{}' is not supported (gbtree)", booster_name.substr(0, 40)));
  const Node model = booster["model"];
  const auto num_trees = model["gbtree_model_param"]["num_trees"].number_text<std::size_t>(0, 1u << 30);
  // Number of trees grown per group in one iteration; 1 when the file does not say.
  const auto parallel = model["gbtree_model_param"].has("num_parallel_tree")
                            ? model["gbtree_model_param"]["num_parallel_tree"].number_text<std::size_t>(1, 1u << 20)
                            : 1;
  const Node trees_node = model["trees"];
  // Both arrays must have the declared length, because the tree loop indexes them side by side.
  trees_node.array(num_trees);
  const Node info_node = model["tree_info"];
  const Json& tree_info = info_node.array(num_trees);

  // Like the scikit-learn classifier, predict with the trees up to the best
  // iteration that early stopping recorded.
  std::size_t used_trees = num_trees;
  if (learner.has("attributes") && learner["attributes"].has("best_iteration")) {
    const auto best = learner["attributes"]["best_iteration"].number_text<std::size_t>(0, 1u << 30);
    const std::size_t per_iteration = groups * parallel;
    // best_iteration counts from 0, hence the + 1. With 3 groups, 1 parallel tree and 30 trees
    // there are 10 iterations; a best of 7 uses 8 of them, which is 24 trees. The check keeps
    // used_trees within num_trees.
    if ((best + 1) > num_trees / per_iteration)
      throw FormatError(fmt::format("best_iteration {} is beyond the {} trees of the model", best, num_trees));
    used_trees = (best + 1) * per_iteration;
  }

  std::vector<SourceTree> trees;
  trees.reserve(used_trees);
  std::vector<double> gain(num_features, 0.0);
  std::vector<double> splits(num_features, 0.0);
  // Runs over all trees, including those past used_trees, so a malformed tree is reported even if
  // it would not take part in predictions.
  for (std::size_t t = 0; t < num_trees; ++t) {
    const Node tn = trees_node.at(t);
    const auto nodes = tn["tree_param"]["num_nodes"].number_text<std::size_t>(1, 1u << 30);
    if (tn["tree_param"].has("size_leaf_vector") &&
        tn["tree_param"]["size_leaf_vector"].number_text<std::size_t>(0, 1u << 20) > 1)
      throw FormatError(fmt::format("tree {}: vector leaves are not supported", t));
    const Node left_n = tn["left_children"];
    const Node right_n = tn["right_children"];
    const Node index_n = tn["split_indices"];
    const Node cond_n = tn["split_conditions"];
    const Node dflt_n = tn["default_left"];
    const Json& left = left_n.array(nodes);
    const Json& right = right_n.array(nodes);
    const Json& index = index_n.array(nodes);
    const Json& cond = cond_n.array(nodes);
    const Json& dflt = dflt_n.array(nodes);
    const Json* loss = nullptr;
    // A Node has a reference member and cannot be assigned, so the optional builds it in place. It
    // is kept for error messages, while loss points into the document and is null when the file
    // has no gains.
    std::optional<Node> loss_n;
    if (tn.has("loss_changes")) {
      loss_n.emplace(tn["loss_changes"]);
      loss = &loss_n->array(nodes);
    }
    if (tn.has("split_type")) {
      const Node st = tn["split_type"];
      const Json& types = st.array(nodes);
      for (std::size_t i = 0; i < nodes; ++i)
        if (integer(types[i], st, i, 0, 255) != 0)
          throw FormatError(fmt::format("tree {}: categorical splits are not supported", t));
    }

    SourceTree tree;
    // The range check matters later: the classifier uses the group as an index into its list of
    // trees per group.
    tree.group = static_cast<std::uint32_t>(integer(tree_info[t], info_node, t, 0, static_cast<std::int64_t>(groups) - 1));
    tree.nodes.resize(nodes);
    const auto last = static_cast<std::int64_t>(nodes) - 1;
    for (std::size_t i = 0; i < nodes; ++i) {
      SourceNode& n = tree.nodes[i];
      const std::int64_t l = integer(left[i], left_n, i, -1, last);
      const std::int64_t r = integer(right[i], right_n, i, -1, last);
      // The same array holds the threshold of a split and the output of a leaf, so it is read
      // before the two are told apart.
      n.value = number(cond[i], cond_n, i);
      // -1 marks a missing child, and a leaf has both missing. The integer calls above have
      // already limited other values to existing nodes.
      if (l == -1 || r == -1) {
        if (l != r) throw FormatError(fmt::format("tree {}: node {} has only one child", t, i));
        n.leaf = true;
        // Leaves skip the rest, so their split index and default direction are not examined and
        // they add nothing to the importances.
        continue;
      }
      n.leaf = false;
      n.left = static_cast<std::uint32_t>(l);
      n.right = static_cast<std::uint32_t>(r);
      n.feature = static_cast<std::uint32_t>(
          integer(index[i], index_n, i, 0, static_cast<std::int64_t>(num_features) - 1));
      n.rule.kind = SplitRule::Kind::xgboost_numeric;
      n.rule.default_left = integer(dflt[i], dflt_n, i, 0, 1) != 0;
      // Without loss_changes neither sum grows, and all importances stay 0.
      if (loss) {
        gain[n.feature] += number((*loss)[i], *loss_n, i);
        splits[n.feature] += 1.0;
      }
    }
    // Trees past the best iteration are dropped here, after their gains have been counted.
    if (t < used_trees) trees.push_back(std::move(tree));
  }

  // Importance: mean gain per split of each feature, scaled to sum 1.
  std::vector<double> importances(num_features, 0.0);
  double total = 0.0;
  for (std::size_t f = 0; f < num_features; ++f) {
    // Features that are never split on stay at 0 and avoid a division by zero. A gain of 30 over 3
    // splits gives 10 and a gain of 5 over one split gives 5; scaled, that is 0.667 and 0.333.
    if (splits[f] > 0) importances[f] = gain[f] / splits[f];
    total += importances[f];
  }
  // With no gain at all there is nothing to scale, and dividing would turn the zeros into nan.
  if (total > 0)
    for (double& v : importances) v /= total;

  // The category words are empty because categorical splits were refused above.
  Forest forest(std::move(trees), {}, static_cast<std::uint32_t>(num_features), InputRule::xgboost);
  return std::make_unique<XgBoostClassifier>(std::move(forest), output, std::move(base_margin), num_features,
                                             std::move(names), std::move(importances));
}

}  // namespace

// Parses the whole document first and then builds the classifier from it. doc lives until build
// returns, as the nodes refer into it, and the classifier keeps its own copies. JSON library
// errors from either step are rethrown as FormatError.
std::unique_ptr<Classifier> read_xgboost(std::string_view text) {
  Json doc;
  try {
    doc = Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    // nlohmann's text: "[json.exception.parse_error.101] parse error at line 3, column 7: ...",
    // or out_of_range.406 for a number beyond single precision.
    std::string what = e.what();
    // Drops the library's bracketed error id and keeps the readable part; a message without one is
    // passed on whole.
    if (auto p = what.find("] "); p != std::string::npos) what = what.substr(p + 2);
    throw FormatError("not valid JSON: " + what);
  }
  try {
    return build(doc);
  } catch (const Json::exception& e) {
    // Every access is checked first; this only keeps a missed case an error.
    throw FormatError(std::string("unexpected content: ") + e.what());
  }
}

}  // namespace corvantis::gbdt::detail

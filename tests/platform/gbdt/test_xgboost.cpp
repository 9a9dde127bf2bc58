// XGBoost JSON models: single-precision splits, missing values, base score,
// the objectives, the best iteration and the malformed-file errors.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "model_text.h"
#include "platform/gbdt/classifier.h"

namespace corvantis::gbdt {
namespace {

using nlohmann::json;
using testing::xgboost_model;
using testing::xgboost_stump;

// Marks a missing value in a row.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The second argument is only the name used for the model; the content comes from the string.
std::unique_ptr<Classifier> load(const std::string& text) { return load_model_from_string(text, "test.json"); }
std::unique_ptr<Classifier> load(const json& model) { return load(model.dump()); }

// p(class 1) of a binary model whose leaves are -1 (left) and +1 (right).
float right_probability() { return 1.0f / (std::exp(-1.0f) + 1.0f); }

struct SplitCase {
  const char* what;
  // Kept as text so that the loader parses exactly these digits, without a detour through a double
  // in the test.
  std::string threshold;  // JSON number text
  int default_left;
  double x;
  // The expected branch, also for missing values.
  bool left;
};

class XgBoostSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(XgBoostSplit, RoutesTheValueAsXgBoostDoes) {
  const SplitCase& c = GetParam();
  // 12345.0 is a placeholder that the dump writes as the seven characters replaced below. The
  // search takes the first match, so this text must not occur earlier in the model.
  std::string text = xgboost_model({xgboost_stump(12345.0, c.default_left)}, {0}).dump();
  text.replace(text.find("12345.0"), 7, c.threshold);
  const double x[] = {c.x};
  const auto p = load(text)->predict_proba(x);
  // Right gives 1 / (1 + e^-1), about 0.731, and left gives the rest, about 0.269.
  EXPECT_NEAR(p[1], c.left ? 1.0f - right_probability() : right_probability(), 1e-7) << c.what;
}

// Where it matters, the default direction is opposite to the expected one, so that a value wrongly
// treated as missing shows up. For example, 1e300 becomes +inf in single precision and must go
// right of 3e38 although missing values would go left. In the case of 0.1 against
// 0.10000000149011612, a comparison in double precision would go left; rounding the row value
// first makes both sides equal, and equal goes right.
INSTANTIATE_TEST_SUITE_P(
    Cases, XgBoostSplit,
    ::testing::Values(
        SplitCase{"below", "0.5", 0, 0.25, true},
        SplitCase{"at the threshold goes right", "0.5", 1, 0.5, false},
        SplitCase{"missing, default right", "0.5", 0, kNaN, false},
        SplitCase{"missing, default left", "0.5", 1, kNaN, true},
        // The row is single precision: 0.1 becomes 0.1f, which is not below 0.1f.
        SplitCase{"rounded to the threshold", "0.10000000149011612", 0, 0.1, false},
        SplitCase{"just below in single precision", "0.10000000149011612", 0, 0.0999999, true},
        SplitCase{"overflows to +inf", "3e38", 1, 1e300, false},
        SplitCase{"overflows to -inf", "-3e38", 0, -1e300, true},
        SplitCase{"infinite value", "0.5", 1, -kInf, true},
        SplitCase{"largest float threshold, +inf value", "3.4028234663852886e38", 1, kInf, false},
        SplitCase{"largest float threshold, large value", "3.4028234663852886e38", 0, 1e38, true},
        SplitCase{"lowest float threshold, -inf value", "-3.4028234663852886e38", 0, -kInf, true},
        SplitCase{"lowest float threshold, itself", "-3.4028234663852886e38", 1, -3.4028234663852886e38, false}));

TEST(XgBoostModel, BaseScoreIsTheStartingProbability) {
  // Trees whose leaves are all 0: the probability is the base score.
  const json zero = xgboost_stump(0.5, 0, 0, 0.0, 0.0);
  const double x[] = {1.0};
  // The base score may be a plain number or a list with one element, and both must read as 0.3.
  for (const char* base : {"3E-1", "[3E-1]"}) {
    const auto p = load(xgboost_model({zero}, {0}, "binary:logistic", 0, 1, base))->predict_proba(x);
    // The base score is a probability here, so it is turned into a margin, log(0.3 / 0.7) or about
    // -0.847, and the final sigmoid brings it back to 0.3.
    EXPECT_NEAR(p[1], 0.3, 1e-7) << base;
    EXPECT_NEAR(p[0], 0.7, 1e-7) << base;
  }
  // For softmax classes a base score per class shifts the margins.
  const auto m = load(xgboost_model({zero, zero, zero}, {0, 1, 2}, "multi:softprob", 3, 1, "[0,0,1E0]"))
                     ->predict_proba(x);
  // The margins are 0, 0 and 1, used as they are and not as probabilities. Softmax then gives e /
  // (2 + e), about 0.576, for the last class and 1 / (2 + e), about 0.212, for each of the others.
  const double e = std::exp(1.0);
  EXPECT_NEAR(m[2], e / (2 + e), 1e-7);
  EXPECT_NEAR(m[0], 1 / (2 + e), 1e-7);
}

TEST(XgBoostModel, SoftmaxObjectiveGivesTheSoftprobProbabilities) {
  std::vector<json> trees;
  // Each class has its own pair of leaves, for example -0.6 and 0.4 for class 2, so a mix-up of
  // classes or branches would change the result.
  for (int k = 0; k < 3; ++k) trees.push_back(xgboost_stump(0.5, 0, 0, -0.3 * k, 0.2 * k));
  const auto prob = load(xgboost_model(trees, {0, 1, 2}, "multi:softprob", 3));
  const auto max = load(xgboost_model(trees, {0, 1, 2}, "multi:softmax", 3));
  ASSERT_EQ(max->num_classes(), 3u);
  // These take the left branch, the right branch and the default branch.
  for (double v : {0.0, 1.0, kNaN}) {
    const double x[] = {v};
    // Exact equality: the two objectives must share the same computation.
    EXPECT_EQ(prob->predict_proba(x), max->predict_proba(x)) << v;
  }
}

TEST(XgBoostModel, PredictsWithTheTreesUpToTheBestIteration) {
  // Three rounds of one tree: +0.1, +0.2, +0.4 on every row.
  std::vector<json> trees;
  for (double v : {0.1, 0.2, 0.4}) trees.push_back(xgboost_stump(0.5, 0, 0, v, v));
  json model = xgboost_model(trees, {0, 0, 0});
  const double x[] = {0.0};
  // Undoes the sigmoid, so the checks can compare plain sums of leaf values.
  auto margin = [&](const json& m) {
    const double p = load(m)->predict_proba(x)[1];
    return std::log(p / (1 - p));
  };
  EXPECT_NEAR(margin(model), 0.7, 1e-6);
  // The best iteration counts from 0 and is itself included: "1" keeps the first two rounds, 0.1 +
  // 0.2 = 0.3.
  model["learner"]["attributes"]["best_iteration"] = "1";
  EXPECT_NEAR(margin(model), 0.3, 1e-6);
  // Three rounds have the indices 0 to 2, so 3 must be refused rather than cut down to the last
  // round.
  model["learner"]["attributes"]["best_iteration"] = "3";
  EXPECT_THROW(load(model), ModelError);
}

TEST(XgBoostModel, ImportancesAreTheMeanGainScaledToOne) {
  // Feature 0: one split of gain 2; feature 1: splits of gain 2 and 6; feature 2 unused.
  json t0 = xgboost_stump(0.5, 0, 0), t1 = xgboost_stump(0.5, 0, 1), t2 = xgboost_stump(0.5, 0, 1);
  // Entry 0 belongs to the root, the only split of a stump.
  t2["loss_changes"][0] = 6.0;
  const auto model = load(xgboost_model({t0, t1, t2}, {0, 0, 0}, "binary:logistic", 0, 3));
  // There is one entry per declared feature, including those that no tree uses.
  const auto imp = model->feature_importances();
  ASSERT_EQ(imp.size(), 3u);
  // The mean gains are 2 for feature 0 and (2 + 6) / 2 = 4 for feature 1, and dividing by their
  // sum of 6 gives 1/3 and 2/3. Total gains would give 2/10 and 8/10 instead, so the test tells
  // the two apart.
  EXPECT_NEAR(imp[0], 2.0 / 6.0, 1e-12);
  EXPECT_NEAR(imp[1], 4.0 / 6.0, 1e-12);
  EXPECT_EQ(imp[2], 0.0);
}

TEST(XgBoostModel, FeatureNamesAreOptional) {
  json model = xgboost_model({xgboost_stump(0.5, 0, 1)}, {0}, "binary:logistic", 0, 2);
  // An empty list and a missing key must both load as a model without names.
  model["learner"]["feature_names"] = json::array();
  const auto m = load(model);
  EXPECT_TRUE(m->feature_names().empty());
  // With no names to count, the number of features has to come from the model parameters.
  EXPECT_EQ(m->num_features(), 2u);
  model["learner"].erase("feature_names");
  EXPECT_TRUE(load(model)->feature_names().empty());
}

TEST(XgBoostModel, UnreachableDeletedNodesAreIgnored) {
  // Pruning leaves deleted nodes behind in the arrays; nothing points at them.
  json tree = xgboost_stump(0.5, 0);
  // A stump has the nodes 0 to 2. Each per-node array grows by one entry for node 3, because the
  // loader checks array lengths against num_nodes.
  for (const char* key : {"base_weights", "loss_changes", "split_conditions", "sum_hessian"}) tree[key].push_back(9.0);
  for (const char* key : {"default_left", "split_type"}) tree[key].push_back(0);
  tree["left_children"].push_back(-1);
  tree["right_children"].push_back(-1);
  tree["parents"].push_back(2147483647);
  // Far outside the single feature of this model. It would be an error in a node that the tree
  // uses, so the range check must skip nodes that cannot be reached from the root.
  tree["split_indices"].push_back(2147483647);
  tree["tree_param"]["num_nodes"] = "4";
  tree["tree_param"]["num_deleted"] = "1";
  const double x[] = {0.0};
  // 0.0 is below 0.5, so the row reaches the left leaf just as it does without the extra node.
  EXPECT_NEAR(load(xgboost_model({tree}, {0}))->predict_proba(x)[1], 1.0f - right_probability(), 1e-7);
}

// A valid two-class, two-tree model, broken one way per case.
struct Broken {
  const char* what;
  // Edits the good model in place.
  std::function<void(json&)> change;
  // Must occur somewhere in the error text; it need not be the whole message.
  std::string message;
};

class XgBoostMalformed : public ::testing::TestWithParam<Broken> {};

// Both trees split on the single feature of a binary model. The threshold 0.25 is also searched
// for as text in a test below, so change the two together.
json good_model() { return xgboost_model({xgboost_stump(0.5, 0), xgboost_stump(0.25, 1)}, {0, 0}); }
// These helpers return references, so an assignment through them changes the model itself.
// Indexing with a key that is absent adds it, which lets a case set a value that the good model
// lacks.
json& learner(json& m) { return m["learner"]; }
json& tree(json& m, int i) { return m["learner"]["gradient_booster"]["model"]["trees"][i]; }

TEST_P(XgBoostMalformed, GivesAClearError) {
  const Broken& b = GetParam();
  // Built anew for each case, so that one broken model cannot affect the next.
  json model = good_model();
  b.change(model);
  try {
    // Nothing is read from disk: the path is only a label, which the message must repeat in quotes
    // at its start.
    load_model_from_string(model.dump(), "models/EURUSD_range.json");
    FAIL() << b.what << ": no error";
  } catch (const ModelError& e) {
    const std::string m = e.what();
    EXPECT_EQ(m.rfind("model file \"models/EURUSD_range.json\": ", 0), 0u) << m;
    EXPECT_NE(m.find(b.message), std::string::npos) << b.what << ": " << m;
  }
}

// Each case makes a small change to the good model, and several expected messages depend on its
// size. Its trees have 3 nodes, so a child index may run from -1, for no child, to 2, and 3 is
// refused. With two classes there is a single margin, so tree_info may hold only 0. Two trees make
// two rounds, 0 and 1, so a best iteration of 2 is too high. Its num_class is too small for
// softmax, so switching the objective alone is enough to break it.
INSTANTIATE_TEST_SUITE_P(
    Cases, XgBoostMalformed,
    ::testing::Values(
        Broken{"no learner", [](json& m) { m.erase("learner"); }, "'learner' is missing"},
        Broken{"learner not an object", [](json& m) { m["learner"] = 3; }, "'learner' is not an object"},
        Broken{"regression objective",
               [](json& m) { learner(m)["objective"]["name"] = "reg:squarederror"; },
               "objective 'reg:squarederror' is not supported"},
        Broken{"dart booster", [](json& m) { learner(m)["gradient_booster"]["name"] = "dart"; },
               "booster 'dart' is not supported"},
        Broken{"class count of a softmax",
               [](json& m) { learner(m)["objective"]["name"] = "multi:softprob"; },
               "needs num_class of at least 2"},
        Broken{"number of features not a number",
               [](json& m) { learner(m)["learner_model_param"]["num_feature"] = "many"; },
               "'learner.learner_model_param.num_feature' is 'many', not a number"},
        Broken{"base score outside (0, 1)",
               [](json& m) { learner(m)["learner_model_param"]["base_score"] = "1E0"; },
               "must lie between 0 and 1"},
        Broken{"base score not a number",
               [](json& m) { learner(m)["learner_model_param"]["base_score"] = "half"; }, "is 'half', not a number"},
        Broken{"several targets", [](json& m) { learner(m)["learner_model_param"]["num_target"] = "2"; },
               "several targets"},
        Broken{"tree count",
               [](json& m) { learner(m)["gradient_booster"]["model"]["gbtree_model_param"]["num_trees"] = "3"; },
               "'learner.gradient_booster.model.trees' has 2 values, expected 3"},
        Broken{"tree_info count",
               [](json& m) { learner(m)["gradient_booster"]["model"]["tree_info"] = {0}; },
               "'learner.gradient_booster.model.tree_info' has 1 values, expected 2"},
        Broken{"class of a tree", [](json& m) { learner(m)["gradient_booster"]["model"]["tree_info"][1] = 1; },
               "tree_info' [1] is 1, outside 0 to 0"},
        Broken{"node count", [](json& m) { tree(m, 1)["tree_param"]["num_nodes"] = "4"; },
               "trees[1].left_children' has 3 values, expected 4"},
        Broken{"child outside the tree", [](json& m) { tree(m, 0)["right_children"][0] = 3; },
               "right_children' [0] is 3, outside -1 to 2"},
        Broken{"a node reached twice", [](json& m) { tree(m, 0)["right_children"][0] = 1; },
               "node 1 is reached twice"},
        Broken{"a cycle", [](json& m) { tree(m, 0)["left_children"][0] = 0; }, "node 0 is reached twice"},
        Broken{"one child", [](json& m) { tree(m, 0)["right_children"][0] = -1; }, "node 0 has only one child"},
        Broken{"unknown feature", [](json& m) { tree(m, 0)["split_indices"][0] = 1; },
               "split_indices' [0] is 1, outside 0 to 0"},
        Broken{"threshold not a number", [](json& m) { tree(m, 0)["split_conditions"][0] = "0.5"; },
               "split_conditions' [0] is not a number"},
        Broken{"default direction not 0 or 1", [](json& m) { tree(m, 0)["default_left"][0] = 2; },
               "default_left' [0] is 2"},
        Broken{"categorical split", [](json& m) { tree(m, 0)["split_type"][0] = 1; },
               "categorical splits are not supported"},
        Broken{"vector leaves", [](json& m) { tree(m, 0)["tree_param"]["size_leaf_vector"] = "3"; },
               "vector leaves are not supported"},
        Broken{"best iteration beyond the trees", [](json& m) { learner(m)["attributes"]["best_iteration"] = "2"; },
               "best_iteration 2 is beyond"},
        Broken{"feature names of another model",
               [](json& m) { learner(m)["feature_names"] = {"a", "b"}; },
               "'learner.feature_names' has 2 values, expected 1"},
        Broken{"feature name not text", [](json& m) { learner(m)["feature_names"] = {7}; },
               "'learner.feature_names[0]' is not a string"},
        Broken{"top level an array", [](json& m) { m = json::array({m}); }, "not a LightGBM text model or an XGBoost"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(XgBoostModel, EveryTruncationIsAnError) {
  const std::string text = good_model().dump();
  // The whole text has to load first; otherwise the loop below would pass for the wrong reason.
  ASSERT_NO_THROW(load(text));
  // Starts with the empty string and stops one character short of the full text. Each prefix lacks
  // at least the last closing brace, and the error must be a ModelError, not an exception from the
  // JSON library.
  for (std::size_t n = 0; n < text.size(); ++n) EXPECT_THROW(load(text.substr(0, n)), ModelError) << n;
}

TEST(XgBoostModel, NumbersBeyondSinglePrecisionAreAnError) {
  std::string text = good_model().dump();
  // Replaces the threshold of the second tree. 1e39 is valid JSON and fits a double but exceeds
  // the largest float, about 3.4e38. A row value of that size becomes infinite instead, as the
  // split cases show, but in a model it is refused.
  text.replace(text.find("0.25"), 4, "1e39");
  EXPECT_THROW(load(text), ModelError);
}

TEST(XgBoostModel, InvalidJsonSaysWhere) {
  try {
    // The explicit std::string picks the text overload of load; a bare literal would convert
    // equally well to a json value, and the call would be ambiguous.
    load(std::string("{\"learner\": {\"objective\": ]}"));
    FAIL();
  } catch (const ModelError& e) {
    // Columns count from 1: the stray bracket follows 26 characters, so it stands at column 27.
    EXPECT_NE(std::string(e.what()).find("not valid JSON: parse error at line 1, column 27"), std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace corvantis::gbdt

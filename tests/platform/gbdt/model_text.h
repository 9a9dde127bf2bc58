/*
 * Builds small LightGBM text models and XGBoost JSON models in memory, so that a test can state
 * the exact tree it wants. A stump function makes one tree with a single split, and its result
 * goes into the `trees` list of the model function for the same library, which wraps it in the
 * model-wide fields. Arguments are written as given and not checked, so a test can also produce a
 * broken model. The caller keeps the feature and class counts in step with the trees.
 */
#pragma once

// Small hand-written models for the gbdt tests.

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace corvantis::gbdt::testing {

// A LightGBM text model: header, the given "Tree=" blocks, trailer.
inline std::string lightgbm_model(const std::vector<std::string>& trees, int num_features = 1,
                                  const std::string& objective = "binary sigmoid:1", int num_class = 1) {
  std::string names;
  for (int i = 0; i < num_features; ++i) names += (i ? " f" : "f") + std::to_string(i);
  // num_class is also written as num_tree_per_iteration, so a three-class model takes its trees in
  // groups of three. max_feature_idx is the last index, not the count: two features give 1 and the
  // names "f0 f1".
  std::string text = fmt::format(
      "tree\nversion=v4\nnum_class={}\nnum_tree_per_iteration={}\nlabel_index=0\nmax_feature_idx={}\n"
      "objective={}\nfeature_names={}\nfeature_infos=none\ntree_sizes=\n\n",
      num_class, num_class, num_features - 1, objective, names);
  for (std::size_t i = 0; i < trees.size(); ++i) text += fmt::format("Tree={}\n{}\n\n", i, trees[i]);
  return text + "end of trees\n\nfeature_importances:\n\nparameters:\nend of parameters\n\npandas_categorical:null\n";
}

// One split on `feature`: left leaf -1, right leaf +1 unless given.
inline std::string lightgbm_stump(const std::string& threshold, int decision_type, int feature = 0,
                                  const std::string& extra = "", double left = -1.0, double right = 1.0) {
  // A negative child is a leaf, written as -(leaf + 1): -1 is leaf 0 and -2 is leaf 1. A non-empty
  // `extra` declares one category set, and `threshold` is then the index of that set. `extra` must
  // end with a newline because is_linear follows it directly.
  return fmt::format(
      "num_leaves=2\nnum_cat={}\nsplit_feature={}\nsplit_gain=1\nthreshold={}\ndecision_type={}\n"
      "left_child=-1\nright_child=-2\nleaf_value={} {}\nleaf_weight=1 1\nleaf_count=1 1\ninternal_value=0\n"
      "internal_weight=0\ninternal_count=2\n{}is_linear=0\nshrinkage=1",
      extra.empty() ? 0 : 1, feature, threshold, decision_type, left, right, extra);
}

// An XGBoost JSON model; `trees` are tree objects, `tree_info` their classes.
inline nlohmann::json xgboost_model(const std::vector<nlohmann::json>& trees, const std::vector<int>& tree_info,
                                    const std::string& objective = "binary:logistic", int num_class = 0,
                                    int num_feature = 1, const std::string& base_score = "5E-1") {
  nlohmann::json names = nlohmann::json::array();
  for (int i = 0; i < num_feature; ++i) names.push_back("f" + std::to_string(i));
  // The double braces around "name" make an object; single ones would make an array of two
  // strings.
  return {{"learner",
           {{"attributes", nlohmann::json::object()},
            {"feature_names", names},
            {"feature_types", nlohmann::json::array()},
            {"gradient_booster",
             {{"model",
               {{"gbtree_model_param",
                 {{"num_parallel_tree", "1"}, {"num_trees", std::to_string(trees.size())}}},
                {"tree_info", tree_info},
                {"trees", trees}}},
              {"name", "gbtree"}}},
            {"learner_model_param",
             {{"base_score", base_score},
              {"boost_from_average", "1"},
              {"num_class", std::to_string(num_class)},
              {"num_feature", std::to_string(num_feature)},
              {"num_target", "1"}}},
            {"objective", {{"name", objective}}}}},
          {"version", {1, 7, 4}}};
}

// One split `x < threshold` on `feature`: left leaf -1, right leaf +1 unless given.
inline nlohmann::json xgboost_stump(double threshold, int default_left, int feature = 0, double left = -1.0,
                                    double right = 1.0) {
  // In the three-element arrays entry i belongs to node i: 0 is the split, 1 and 2 are its leaves,
  // marked by children of -1. split_conditions holds the threshold for node 0 and the leaf values
  // for the other two.
  return {{"base_weights", {0, left, right}},
          {"categories", nlohmann::json::array()},
          {"categories_nodes", nlohmann::json::array()},
          {"categories_segments", nlohmann::json::array()},
          {"categories_sizes", nlohmann::json::array()},
          {"default_left", {default_left, 0, 0}},
          {"id", 0},
          {"left_children", {1, -1, -1}},
          {"loss_changes", {2.0, 0.0, 0.0}},
          {"parents", {2147483647, 0, 0}},
          {"right_children", {2, -1, -1}},
          {"split_conditions", {threshold, left, right}},
          {"split_indices", {feature, 0, 0}},
          {"split_type", {0, 0, 0}},
          {"sum_hessian", {2, 1, 1}},
          {"tree_param", {{"num_deleted", "0"}, {"num_feature", "1"}, {"num_nodes", "3"}, {"size_leaf_vector", "0"}}}};
}

}  // namespace corvantis::gbdt::testing

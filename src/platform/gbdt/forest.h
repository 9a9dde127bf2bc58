#pragma once

// Internal: the evaluated form of a tree ensemble, shared by the LightGBM and
// XGBoost readers. Not part of the public interface.

#include <bit>
#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/gbdt/classifier.h"

namespace corvantis::gbdt::detail {

// A problem with a model's content; the loader adds the file name.
class FormatError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// How a node decides, in the terms of the library that wrote the model.
struct SplitRule {
  enum class Kind : std::uint8_t {
    lightgbm_numeric,      // x <= threshold in double precision
    lightgbm_categorical,  // category bit set: left
    xgboost_numeric,       // x < threshold in single precision
  };
  // LightGBM's missing-value types: none (NaN counts as 0), zero (0 and NaN
  // take the default direction), nan (NaN takes the default direction).
  enum class Missing : std::uint8_t { none, zero, nan };

  Kind kind = Kind::lightgbm_numeric;
  Missing missing = Missing::nan;
  bool default_left = false;
  // Categorical splits: the words [cat_begin, cat_end) of Forest's bit sets.
  std::uint32_t cat_begin = 0;
  std::uint32_t cat_end = 0;
};

// A tree as a reader found it. nodes[0] is the root; children are indices
// into nodes. The forest builder checks the structure.
struct SourceNode {
  bool leaf = true;
  double value = 0.0;  // leaf value, or split threshold
  std::uint32_t feature = 0;
  std::uint32_t left = 0;
  std::uint32_t right = 0;
  SplitRule rule;
};

struct SourceTree {
  std::vector<SourceNode> nodes;
  std::uint32_t group = 0;  // output column (class) the tree adds to
};

enum class InputRule : std::uint8_t {
  // LightGBM's predictor drops values with |x| <= 1e-35 from a row, so they
  // count as 0.
  lightgbm,
  // XGBoost stores rows in single precision.
  xgboost,
};

// The walk compares integers: order_key maps doubles to unsigned integers in
// the same order (-0 as +0), a NaN threshold to 0 (it passes nothing) and
// cell_key a missing value to the largest (no threshold passes it). An
// integer compare is shorter on the walk's critical path than a
// floating-point one.
inline constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;
inline constexpr std::uint64_t kNaNKey = ~std::uint64_t{0};
inline std::uint64_t order_key(double x) {
  if (std::isnan(x)) return 0;
  const auto bits = std::bit_cast<std::uint64_t>(x + 0.0);  // -0 as +0
  return bits & kSignBit ? ~bits : bits | kSignBit;
}
inline std::uint64_t cell_key(double x) { return std::isnan(x) ? kNaNKey : order_key(x); }

// Trees flattened into one array of nodes. Every node's children are stored
// side by side (right child = left child + 1), so that a step is a compare
// whose carry picks the child, without branches. Every split of either format
// becomes such comparisons: rules that one comparison cannot express
// (category sets without a cell of their own, zero counted as missing against
// the threshold's side) become a few nodes. Several walks run side by side,
// each through a chain of trees.
class Forest {
public:
  static constexpr std::size_t kLanes = 10;  // walks side by side

  Forest(std::vector<SourceTree> trees, std::vector<std::uint32_t> category_bits,
         std::uint32_t num_features, InputRule input_rule);

  std::size_t num_trees() const noexcept { return groups_.size(); }
  const std::vector<std::uint32_t>& groups() const noexcept { return groups_; }

  // The leaf each tree gives a row: leaves[t] is tree t's value.
  struct Leaves {
    const std::uint64_t* node;   // per tree, the node that ended its walk
    const std::uint64_t* nodes;  // the forest's node records
    double operator[](std::size_t tree) const { return std::bit_cast<double>(nodes[node[tree] + kLeafWord]); }
  };
  // For `row` (num_features values). The nodes live in a per-thread buffer
  // that the next call on the same thread overwrites.
  Leaves leaves(const double* row) const;

private:
  // Nodes are stored in pairs, left and right child side by side, as one
  // record of eight words (a cache line): the two nodes' thresholds, then
  // their links, their arrival slots and their leaf values. Node i is word i
  // of its record (i = 8 * pair + side), so that a step reads a node's words
  // at i, i + 2, i + 4 and i + 6 from one base. A link holds in its high half
  // the input cell the node compares and in its low half its left child
  // (right child = left + 1).
  static constexpr std::uint32_t kLinkWord = 2, kArrivalWord = 4, kLeafWord = 6;
  static std::uint64_t link(std::uint32_t slot, std::uint32_t child) {
    return static_cast<std::uint64_t>(slot) << 32 | child;
  }
  void set_node(std::uint32_t i, double threshold, std::uint32_t slot, std::uint32_t child) {
    nodes_[i] = order_key(threshold);
    nodes_[i + kLinkWord] = link(slot, child);
  }
  // A new record; returns its left node.
  std::uint32_t add_pair();

  // The cells a row is compared through, by block of num_features: 0 the row
  // with missing values as -inf (for splits that send them left), 1 the row
  // with missing values as NaN (no comparison holds: they go right); where a
  // model counts zero as missing against a threshold, 2 and 3 the same with
  // zero also as missing; then the category cells; last, one NaN (leaves).
  // LightGBM rows get |x| <= 1e-35 as 0, XGBoost rows single precision.
  // Cells hold the values' cell_key.
  enum Cells : std::uint32_t { missing_low = 0, missing_high = 1, zero_low = 2, zero_high = 3 };
  std::uint32_t slot(Cells block, std::uint32_t feature) const { return block * num_features_ + feature; }
  void prepare(const double* row, std::uint64_t* cells) const;

  // Node `at` sends the row on to `left` or `right` (= left + 1) by the
  // split; returns the most steps that takes.
  std::uint32_t build_split(std::uint32_t at, const SourceNode& s, std::uint32_t left, std::size_t tree,
                            std::uint32_t src_node);
  // Node `at` always steps to `target`.
  void set_forward(std::uint32_t at, std::uint32_t feature, std::uint32_t target);
  // Node `at` sends a value that is missing in cell block `block` (NaN there)
  // to `left`, every other to left + 1.
  std::uint32_t build_only_missing_left(std::uint32_t at, Cells block, std::uint32_t feature, std::uint32_t left);
  std::uint32_t build_categories(std::uint32_t at, const SplitRule& rule, std::uint32_t feature, std::uint32_t left);
  // The category sets that get a cell of their own: the words of a set
  // without its trailing zero words, with the split's feature.
  struct CategoryKey {
    std::uint32_t feature;
    std::vector<std::uint32_t> words;
    auto operator<=>(const CategoryKey&) const = default;
  };
  CategoryKey category_key(const SplitRule& rule, std::uint32_t feature) const;
  void choose_category_cells(const std::vector<SourceTree>& trees);

  std::uint32_t num_features_;
  InputRule input_rule_;
  bool zero_cells_ = false;
  std::uint32_t nan_slot_ = 0;
  // Category sets tested through a cell of their own, filled for every row
  // with the key of 0 (in the set: left) or 1 (right); sets beyond them
  // become search trees over the value. Cell j is at member_slot_ + j.
  struct CategoryCell {
    std::uint32_t feature;
    std::uint32_t first_word;  // in category_bits_
    double end;                // values from here on are in no category of the set
  };
  std::vector<CategoryCell> category_cells_;
  // Cells 0 to narrow_cells_ - 1: sets within the first 64 categories, as
  // one word each (padded to whole groups of eight); category_cells_ follow.
  std::size_t narrow_cells_ = 0;
  std::vector<std::int32_t> narrow_feature_;
  std::vector<double> narrow_end_;
  std::vector<std::uint64_t> narrow_word_;
  std::map<CategoryKey, std::uint32_t> category_cell_of_;
  std::uint32_t member_slot_ = 0;
  // Records start on a cache line.
  template <class T>
  struct LineAllocator {
    using value_type = T;
    LineAllocator() = default;
    template <class U>
    LineAllocator(const LineAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{64})); }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, std::align_val_t{64}); }
    bool operator==(const LineAllocator&) const noexcept { return true; }
  };
  std::vector<std::uint64_t, LineAllocator<std::uint64_t>> nodes_;
  std::vector<std::uint32_t> groups_;
  // Each lane walks a chain of trees: a leaf of one tree is the next tree's
  // root as well. Stepping from node i notes i as the arrival node of tree
  // t into cells[arrival], a slot below the cells (arrival = t - num_trees()
  // - 1; nodes that end no tree note into a spare slot), and i's leaf value
  // is then the leaf value of tree t.
  std::uint64_t lane_roots_[kLanes] = {};  // node 0: the lane has no trees
  struct Constant {
    std::uint32_t tree;
    std::uint32_t node;  // its root, whose arrival value is the leaf's
  };
  std::vector<Constant> constants_;  // single-leaf trees: no walk
  std::vector<std::uint32_t> category_bits_;
};

// What the two kinds of classifier share.
class ForestClassifier : public Classifier {
public:
  ForestClassifier(Forest forest, std::size_t num_features, std::vector<std::string> names,
                   std::vector<double> importances)
      : forest_(std::move(forest)),
        num_features_(num_features),
        names_(std::move(names)),
        importances_(std::move(importances)) {}

  std::size_t num_features() const noexcept override { return num_features_; }
  const std::vector<std::string>& feature_names() const noexcept override { return names_; }
  std::vector<double> feature_importances() const override { return importances_; }

protected:
  Forest forest_;

private:
  std::size_t num_features_;
  std::vector<std::string> names_;
  std::vector<double> importances_;
};

}  // namespace corvantis::gbdt::detail
